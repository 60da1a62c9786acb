#!/usr/bin/env bash
# Conversion benchmark: converts a generated LAZ file (format 7, 10 M points
# by default) end to end through convert_file, and measures in the same run
# the references: one decode of the same file with our reader, and laz-perf's
# decode through the oracle (bench-laz.mjs). Prints medians and ratios. The
# reference decode runs on one thread; the conversion decodes its LAZ input on
# every usable core (run the script under taskset to compare).
#
#   bench/convert_bench.sh [BUILD_DIR]    env: POINTS (10000000), RUNS (3), WORK (scratch dir)
set -euo pipefail
. "$(dirname "$0")/lib.sh" "$@"
runs="${RUNS:-3}"
work="$(scratch_dir bench-convert)"
input="$work/gen-$points-f7.laz"
output="$work/out.copc.laz"
generate "$input" 7

echo "load at start: $(uptime | sed 's/.*load average: //')"
decode_s=(); decode_mib=(); convert_s=(); convert_mib=(); scan_s=(); write_s=(); verify_s=()
for _ in $(seq "$runs"); do
  line="$("$bench" convert-decode "$input")"
  decode_s+=("$(echo "$line" | field seconds)"); decode_mib+=("$(echo "$line" | field peakRssMiB)")
  line="$("$bench" convert "$input" "$output")"
  convert_s+=("$(echo "$line" | field seconds)"); convert_mib+=("$(echo "$line" | field peakRssMiB)")
  scan_s+=("$(echo "$line" | field scanSeconds)"); write_s+=("$(echo "$line" | field writeSeconds)")
  verify_s+=("$(echo "$line" | field verifySeconds)")
done
rm -f "$output"
echo "load at end: $(uptime | sed 's/.*load average: //')"
scan=$(printf '%s\n' "${scan_s[@]}" | median)
write=$(printf '%s\n' "${write_s[@]}" | median)
verify=$(printf '%s\n' "${verify_s[@]}" | median)
dec=$(printf '%s\n' "${decode_s[@]}" | median)
dec_mib=$(printf '%s\n' "${decode_mib[@]}" | median)
conv=$(printf '%s\n' "${convert_s[@]}" | median)
conv_mib=$(printf '%s\n' "${convert_mib[@]}" | median)

laz_perf_pps=""
if [ -d "$oracle/node_modules/laz-perf" ]; then
  laz_perf_pps=$(node "$oracle/bench-laz.mjs" --runs="$runs" "$input" | tr -d '\n ' | sed -E 's/.*"decodeOnly":\{[^}]*"median":([0-9.]+).*/\1/')
fi

awk -v n="$points" -v dec="$dec" -v decm="$dec_mib" -v conv="$conv" -v convm="$conv_mib" -v lp="$laz_perf_pps" \
    -v scan="$scan" -v write="$write" -v verify="$verify" 'BEGIN {
  printf "input: %d points, format 7 LAZ\n", n
  printf "our decode:      median %.3f s  %.2f Mpts/s  peak %.1f MiB\n", dec, n / dec / 1e6, decm
  if (lp != "") printf "laz-perf decode: median %.3f s  %.2f Mpts/s (oracle, WASM)\n", n / lp, lp / 1e6
  printf "convert_file:    median %.3f s  %.2f Mpts/s  peak %.1f MiB\n", conv, n / conv / 1e6, convm
  printf "  phases (medians): scan %.3f s, COPC write %.3f s, verification %.3f s\n", scan, write, verify
  printf "ratio convert / our decode:      time %.2fx  memory %.2fx (target: time within 4x)\n", conv / dec, convm / decm
  if (lp != "") printf "ratio convert / laz-perf decode: time %.2fx\n", conv / (n / lp)
}'
