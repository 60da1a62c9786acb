#!/usr/bin/env bash
# Many runs at once: RUNS_AT_ONCE conversions (64) of one generated file
# started together through the dispatcher, while validate_epsg and a
# cancel_conversion for every run are timed; with the process's peak memory
# and how many runs still wrote their output after their cancel. With a
# reference build (one whose bench/ holds cmd_runs.cpp too), the two binaries
# take turns round by round, and the script prints the medians of each and
# their ratios.
#
#   bench/runs_bench.sh [BUILD_DIR] [REFERENCE_BUILD_DIR]
#   env: POINTS (200000), RUNS (3), RUNS_AT_ONCE (64), WORK (scratch dir)
set -euo pipefail
POINTS="${POINTS:-200000}"
. "$(dirname "$0")/lib.sh" "$@"
reference="${2:-}"
rounds="${RUNS:-3}"
at_once="${RUNS_AT_ONCE:-64}"
work="$(scratch_dir bench-runs)"
input="$work/gen-$points-f6.las"
generate "$input" 6

keys=(validateSeconds cancelFirstSeconds cancelAllSeconds allEndedSeconds writtenAfterCancel peakRssMiB)
declare -A got
binaries=("$bench")
[ -n "$reference" ] && binaries+=("$reference/bench/tevo-bench")

echo "load at start: $(uptime | sed 's/.*load average: //')"
for _ in $(seq "$rounds"); do
  for b in "${binaries[@]}"; do
    line="$("$b" runs "$input" "$work" "$at_once" | grep '^{"what"')"
    for k in "${keys[@]}"; do
      got[$b,$k]+="$(echo "$line" | field "$k") "
    done
  done
done
echo "load at end: $(uptime | sed 's/.*load average: //')"

echo "input: $points points, format 6 LAS; $at_once conversions at once; medians of $rounds rounds"
for k in "${keys[@]}"; do
  new=$(printf '%s\n' ${got[$bench,$k]} | median)
  if [ -n "$reference" ]; then
    old=$(printf '%s\n' ${got[$reference/bench/tevo-bench,$k]} | median)
    awk -v k="$k" -v n="$new" -v o="$old" 'BEGIN {
      printf "%-20s this build %10.3f   reference %10.3f   ratio %s\n", k, n, o, (o > 0 ? sprintf("%.3f", n / o) : "-") }'
  else
    printf "%-20s %10.3f\n" "$k" "$new"
  fi
done
