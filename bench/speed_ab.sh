#!/usr/bin/env bash
# Speed of this build against an older tevo-bench, alternating the two in one
# script so that both see the same machine: the conversion of a format-7 LAZ
# (all cores), LAZ decoding of formats 3 and 7 (one thread and all cores) and
# a classification run (classify-bench, its whole run). Prints each run and
# the medians, and this build's median over the reference's.
#
#   REF_BENCH=/path/to/older/tevo-bench bench/speed_ab.sh [BUILD_DIR]
#   env: POINTS (10000000), CLASSIFY_POINTS (3000000), RUNS (6, made even), WORK,
#        CASES (a space-separated subset of the cases below; all by default),
#        FILES (LAZ files: each adds a case decode-1:FILE, its decode on one
#        thread pinned to CPU, env CPU, 0 by default)
set -euo pipefail
. "$(dirname "$0")/lib.sh" "$@"
ref="${REF_BENCH:?set REF_BENCH to the tevo-bench to compare against}"
# The first run of a round is often the slower one: an even count lets each
# binary go first as often as the other.
runs="${RUNS:-6}"
((runs % 2 == 0)) || runs=$((runs + 1))
classify_points="${CLASSIFY_POINTS:-3000000}"
work="$(scratch_dir bench-speed-ab)"

for format in 3 7; do
  input="$work/gen-$points-f$format.laz"
  [ -f "$input" ] || "$bench" gen --points "$points" --format "$format" --epsg 32610 --out "$input" >&2
done

# measure BINARY CASE: the seconds of one run of CASE.
measure() {
  case "$2" in
    convert-f7) "$1" convert "$work/gen-$points-f7.laz" "$work/out.copc.laz" | field seconds ;;
    decode-f3-1) "$1" convert-decode "$work/gen-$points-f3.laz" 1 | field seconds ;;
    decode-f7-1) "$1" convert-decode "$work/gen-$points-f7.laz" 1 | field seconds ;;
    decode-f3-all) "$1" convert-decode "$work/gen-$points-f3.laz" 0 | field seconds ;;
    decode-f7-all) "$1" convert-decode "$work/gen-$points-f7.laz" 0 | field seconds ;;
    decode-1:*) taskset -c "${CPU:-0}" "$1" convert-decode "${2#decode-1:}" 1 | field seconds ;;
    classify)
      mkdir -p "$work/classify"
      "$1" classify-bench --points "$classify_points" --runs 1 --dir "$work/classify" |
        sed -nE 's/^median whole run: ([0-9.]+) s.*/\1/p'
      ;;
  esac
}

read -r -a cases <<<"${CASES:-convert-f7 decode-f3-1 decode-f7-1 decode-f3-all decode-f7-all classify}"
for f in ${FILES:-}; do cases+=("decode-1:$f"); done
declare -A times
echo "load at start: $(uptime | sed 's/.*load average: //')"
for ((i = 1; i <= runs; i++)); do
  # Who goes first changes every round, so neither always meets a warm or a
  # cold page cache.
  order=(ref new)
  ((i % 2)) || order=(new ref)
  for c in "${cases[@]}"; do
    for who in "${order[@]}"; do
      binary="$bench"
      [ "$who" = ref ] && binary="$ref"
      times[$c-$who]+="$(measure "$binary" "$c") "
    done
  done
done
echo "load at end: $(uptime | sed 's/.*load average: //')"
for c in "${cases[@]}"; do
  r=$(tr ' ' '\n' <<<"${times[$c-ref]}" | grep . | median)
  n=$(tr ' ' '\n' <<<"${times[$c-new]}" | grep . | median)
  printf '%-14s ref [%s] median %s s; new [%s] median %s s; new/ref %s\n' "$c" "${times[$c-ref]% }" "$r" \
    "${times[$c-new]% }" "$n" "$(awk -v a="$n" -v b="$r" 'BEGIN { printf "%.3f", a / b }')"
done
rm -rf "$work/out.copc.laz" "$work/classify"
