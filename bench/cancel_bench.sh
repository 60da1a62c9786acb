#!/usr/bin/env bash
# Cancel benchmark: how long a conversion takes to end once it is cancelled
# during the COPC write, against the time the same write's close takes when
# it is not cancelled, measured in the same run. A cancel at 95 % comes as the
# last point is placed, when close still has every buffered node to compress;
# one at 55 % comes while points are placed.
#
#   bench/cancel_bench.sh [BUILD_DIR]    env: POINTS (10000000), RUNS (3), WORK (scratch dir)
set -euo pipefail
. "$(dirname "$0")/lib.sh" "$@"
runs="${RUNS:-3}"
work="$(scratch_dir bench-cancel)"
input="$work/gen-$points-f7.laz"
output="$work/out.copc.laz"
generate "$input" 7

echo "load at start: $(uptime | sed 's/.*load average: //')"
close_s=(); late_s=(); mid_s=()
for _ in $(seq "$runs"); do
  close_s+=("$("$bench" convert "$input" "$output" | field closeSeconds)")
  late_s+=("$("$bench" convert-cancel "$input" "$output" 95 | field cancelSeconds)")
  mid_s+=("$("$bench" convert-cancel "$input" "$output" 55 | field cancelSeconds)")
done
rm -f "$output"
echo "load at end: $(uptime | sed 's/.*load average: //')"
close=$(printf '%s\n' "${close_s[@]}" | median)
late=$(printf '%s\n' "${late_s[@]}" | median)
mid=$(printf '%s\n' "${mid_s[@]}" | median)
awk -v n="$points" -v closing="$close" -v late="$late" -v mid="$mid" 'BEGIN {
  printf "input: %d points, format 7 LAZ\n", n
  printf "close of an uncancelled write:  median %.3f s (reference)\n", closing
  printf "cancel at the last point (95%%): median %.3f s to the answer, %.3fx the close\n", late, late / closing
  printf "cancel while placing (55%%):     median %.3f s to the answer, %.3fx the close\n", mid, mid / closing
}'
