#!/usr/bin/env bash
# Peak memory of the page's fs.read_file of a 16 MiB file, as a multiple of
# the file: the shell's plugin against the way it once answered (one JSON
# value per byte), alternating the two in one script, for one read and for
# eight at once. Prints each run, the medians and their ratio.
#
#   bench/page_read_bench.sh [BUILD_DIR]
#   env: RUNS (5), WORK
set -euo pipefail
. "$(dirname "$0")/lib.sh" "$@"
runs="${RUNS:-5}"
work="$(scratch_dir bench-page-read)"
file="$work/16mib.bin"
[ -f "$file" ] || head -c $((16 << 20)) /dev/urandom >"$file"

for parallel in 1 8; do
  new=() ref=() new_cpu=() ref_cpu=()
  for ((i = 0; i < runs; i++)); do
    out="$("$bench" page-read "$file" --parallel "$parallel" --reference)"
    ref+=("$(field peak_per_file <<<"$out")") ref_cpu+=("$(field cpu_seconds <<<"$out")")
    out="$("$bench" page-read "$file" --parallel "$parallel")"
    new+=("$(field peak_per_file <<<"$out")") new_cpu+=("$(field cpu_seconds <<<"$out")")
    echo "run $i, $parallel at once: reference ${ref[-1]} x, plugin ${new[-1]} x the file"
  done
  r="$(printf '%s\n' "${ref[@]}" | median)" n="$(printf '%s\n' "${new[@]}" | median)"
  rc="$(printf '%s\n' "${ref_cpu[@]}" | median)" nc="$(printf '%s\n' "${new_cpu[@]}" | median)"
  echo "$parallel at once: peak memory median reference $r x, plugin $n x the file (plugin/reference $(awk "BEGIN {printf \"%.3f\", $n / $r}")); CPU seconds median reference $rc, plugin $nc"
done
