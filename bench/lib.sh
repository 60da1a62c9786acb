# The lines the benchmark scripts share. Source it with the script's
# arguments, after `set -euo pipefail`:
#   . "$(dirname "$0")/lib.sh" "$@"
# Sets root (the source tree), build (the first argument, else build/), bench
# (tevo-bench there), oracle (env ORACLE, else build/oracle) and points (env
# POINTS, else 10 M).
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
bench="$build/bench/tevo-bench"
oracle="${ORACLE:-$root/build/oracle}"
points="${POINTS:-10000000}"

# field KEY: the number under KEY in the last result line on stdin (the JSON
# line that tevo-bench prints, starting {"what").
field() { grep '^{"what"' | tail -1 | sed -E "s/.*\"$1\":([0-9.]+).*/\1/"; }

# The median of the numbers on stdin, one a line.
median() { sort -g | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

# scratch_dir NAME: the scratch folder (env WORK, else NAME in the build
# folder), made if missing.
scratch_dir() {
  local dir="${WORK:-$build/$1}"
  mkdir -p "$dir"
  echo "$dir"
}

# generate FILE FORMAT: `points` generated points of FORMAT in FILE (a .las or
# .laz), made once and kept for later runs.
generate() {
  [ -f "$1" ] || "$bench" gen --points "$points" --format "$2" --out "$1" >&2
}
