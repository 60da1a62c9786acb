#!/usr/bin/env bash
# A change of shape must not change a byte of what is written: generated
# inputs of formats 1, 3 and 7 (POINTS, 10 M by default) are written through
# the COPC writer in file order (tevo-bench copc-write) by REF_BENCH and by
# this build, with the writer's own memory budget and with a small one that
# spills (SPILL_MIB), on one core and on every core, and the files compared.
# Exits 1 when any pair differs.
#
#   REF_BENCH=/path/to/older/tevo-bench bench/identical_output.sh [BUILD_DIR]
#   env: POINTS (10000000), SPILL_MIB (64), WORK (scratch dir)
set -euo pipefail
. "$(dirname "$0")/lib.sh" "$@"
ref="${REF_BENCH:?set REF_BENCH to the tevo-bench to compare against}"
spill="${SPILL_MIB:-64}"
work="$(scratch_dir bench-identical)"

# write BINARY OUTPUT INPUT BUDGET CORES: one file, its JSON line on stdout.
write() {
  local args=("$3" "$2")
  [ "$4" = default ] || args+=(--budget-mib "$4")
  if [ "$5" = one ]; then taskset -c 0 "$1" copc-write "${args[@]}" --threads 1; else "$1" copc-write "${args[@]}"; fi
}

status=0
echo "load at start: $(uptime | sed 's/.*load average: //')"
for format in 1 3 7; do
  input="$work/gen-$points-f$format.laz"
  [ -f "$input" ] || "$bench" gen --points "$points" --format "$format" --epsg 32610 --out "$input" >&2
  for budget in default "$spill"; do
    for cores in one all; do
      write "$ref" "$work/ref.copc.laz" "$input" "$budget" "$cores" >/dev/null
      line="$(write "$bench" "$work/new.copc.laz" "$input" "$budget" "$cores")"
      if cmp -s "$work/ref.copc.laz" "$work/new.copc.laz"; then verdict=same; else verdict=DIFFERENT; status=1; fi
      printf 'format %s, budget %-7s MiB, %-3s core(s): %-9s (%s bytes spilled, %s bytes written)\n' \
        "$format" "$budget" "$cores" "$verdict" "$(echo "$line" | field spilledBytes)" \
        "$(stat -c %s "$work/new.copc.laz")"
    done
  done
done
rm -f "$work/ref.copc.laz" "$work/new.copc.laz"
exit $status
