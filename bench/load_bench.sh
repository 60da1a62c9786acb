#!/usr/bin/env bash
# Conversion on a busy machine: a generated LAZ file (format 7, 10 M points by
# default) converted end to end through convert_file, alone and beside BUSY
# processes that keep the cores busy at the script's own priority, taking
# turns: quiet, loaded, quiet, loaded, ... for RUNS rounds. The busy processes
# are started by the script for each loaded run and ended by it, whatever
# becomes of the run. When REF_BENCH names another tevo-bench (an older
# build), it converts the same file in the same rounds, under the same load.
#
# Prints medians of each case and the ratio loaded / quiet per binary. A run
# that waits for threads of its own gets, against BUSY processes on N cores,
# about a fair share: (BUSY + run's threads) / run's threads of the quiet time
# at worst, 3x for 16 busy processes beside a run that keeps 8 cores busy.
#
#   bench/load_bench.sh [BUILD_DIR]
#   env: POINTS (10000000), RUNS (3), BUSY (16), WORK (scratch dir),
#        REF_BENCH (optional)
set -euo pipefail
. "$(dirname "$0")/lib.sh" "$@"
runs="${RUNS:-3}"
busy="${BUSY:-16}"
ref="${REF_BENCH:-}"
work="$(scratch_dir bench-load)"
input="$work/gen-$points-f7.laz"
output="$work/out.copc.laz"
generate "$input" 7

busy_pids=()
start_busy() {
  for _ in $(seq "$busy"); do
    bash -c 'while :; do :; done' &
    busy_pids+=("$!")
  done
}
stop_busy() {
  for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy_pids=()
}
trap stop_busy EXIT

declare -A s=()
# measure CASE BINARY: one conversion, its wall time kept under CASE.
measure() {
  local line
  rm -f "$output"
  line="$("$2" convert "$input" "$output" | grep '^{"what"' | tail -1)"
  s[$1]+="$(field seconds <<<"$line") "
  printf '  run: %-10s %s\n' "$1" "$line"
}

echo "cores usable: $(nproc); busy processes: $busy at nice $(nice); load at start: $(uptime | sed 's/.*load average: //')"
for ((i = 1; i <= runs; i++)); do
  for who in new ref; do
    [ "$who" = new ] && bin="$bench" || bin="$ref"
    [ -n "$bin" ] || continue
    measure "quiet_$who" "$bin"
    start_busy
    measure "loaded_$who" "$bin"
    stop_busy
  done
done
rm -f "$output"

med() { tr ' ' '\n' <<<"$1" | grep . | median; }
echo "medians over $runs rounds, $points points:"
for who in new ref; do
  [ -n "${s[quiet_$who]:-}" ] || continue
  awk -v who="$who" -v q="$(med "${s[quiet_$who]}")" -v l="$(med "${s[loaded_$who]}")" -v n="$points" 'BEGIN {
    printf "  %-4s quiet %8.2f s (%.2f Mpts/s)  loaded %8.2f s (%.2f Mpts/s)  loaded / quiet %.2fx\n",
      who, q, n / q / 1e6, l, n / l / 1e6, l / q
  }'
done
echo "target: loaded / quiet at most 4x beside 16 busy processes on 8 cores"
echo "load at end: $(uptime | sed 's/.*load average: //')"
