#!/usr/bin/env bash
# Scale benchmark of the conversion: generated LAZ files (format 7) converted
# end to end through convert_file on every core, on one core (taskset), and,
# when REF_BENCH names an older tevo-bench (for example one built before the
# writer placed points on several threads), with that binary, all in the same
# run so that the ratios share the machine's load. Also one decode of the
# input with our reader on every core and on one. Prints medians (wall time,
# Mpts/s, peak RSS) and ratios.
#
#   bench/scale_bench.sh [BUILD_DIR]
#   env: SIZES ("10000000"; e.g. "10000000 100000000"), RUNS (3), CORE (0: the
#        core of the one-core runs), WORK (scratch dir), REF_BENCH (optional)
set -euo pipefail
. "$(dirname "$0")/lib.sh" "$@"
sizes="${SIZES:-10000000}"
runs="${RUNS:-3}"
core="${CORE:-0}"
work="$(scratch_dir bench-scale)"
ref="${REF_BENCH:-}"

echo "cores usable: $(nproc); load at start: $(uptime | sed 's/.*load average: //')"
for n in $sizes; do
  input="$work/gen-$n-f7.laz"
  output="$work/out-$n.copc.laz"
  if [ ! -f "$input" ]; then
    "$bench" gen --points "$n" --format 7 --out "$input" >&2
  fi
  declare -A s=() m=()
  record() {  # name, JSON line
    s[$1]+="$(echo "$2" | field seconds) "
    m[$1]+="$(echo "$2" | field peakRssMiB) "
  }
  for _ in $(seq "$runs"); do
    record decode_all "$("$bench" convert-decode "$input" 0)"
    record decode_one "$(taskset -c "$core" "$bench" convert-decode "$input" 0)"
    record convert_all "$("$bench" convert "$input" "$output")"
    record convert_one "$(taskset -c "$core" "$bench" convert "$input" "$output")"
    if [ -n "$ref" ]; then record convert_ref "$("$ref" convert "$input" "$output")"; fi
  done
  rm -f "$output"
  med() { printf '%s\n' ${1} | median; }
  echo "input: $n points, format 7 LAZ, $runs runs each (medians)"
  for k in decode_all decode_one convert_all convert_one convert_ref; do
    [ -n "${s[$k]:-}" ] || continue
    awk -v k="$k" -v n="$n" -v t="$(med "${s[$k]}")" -v mem="$(med "${m[$k]}")" \
      'BEGIN { printf "  %-12s %9.3f s  %6.2f Mpts/s  peak %8.1f MiB\n", k, t, n / t / 1e6, mem }'
  done
  awk -v a="$(med "${s[convert_all]}")" -v o="$(med "${s[convert_one]}")" \
      -v da="$(med "${s[decode_all]}")" -v do1="$(med "${s[decode_one]}")" -v n="$n" 'BEGIN {
    printf "  ratio convert one core / all cores: %.2fx (target >= 2.5x at 10 M)\n", o / a
    printf "  convert on all cores: %.2f Mpts/s (target >= 3)\n", n / a / 1e6
    printf "  ratio decode one core / all cores:  %.2fx\n", do1 / da
  }'
  if [ -n "${s[convert_ref]:-}" ]; then
    awk -v a="$(med "${s[convert_all]}")" -v r="$(med "${s[convert_ref]}")" 'BEGIN {
      printf "  ratio before (REF_BENCH) / all cores: %.2fx\n", r / a }'
  fi
  unset s m
done
echo "load at end: $(uptime | sed 's/.*load average: //')"
