#!/usr/bin/env bash
# LAZ codec benchmark (point format 3, pointwise items): single-thread
# compression and decompression of generated points with tevo-bench laz, and
# in the same run laz-perf's decode of the same LAZ file through the oracle
# (bench-laz.mjs) as the reference. Prints medians and ratios; the codec*
# figures time the chunk codecs alone, in memory, without the file layer.
#
#   bench/laz_bench.sh [BUILD_DIR]    env: POINTS (10000000), RUNS (5), WORK (scratch dir), ORACLE
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
bench="$build/bench/tevo-bench"
oracle="${ORACLE:-$root/build/oracle}"
points="${POINTS:-10000000}"
runs="${RUNS:-5}"
work="${WORK:-$build/bench-laz}"
mkdir -p "$work"
input="$work/gen-$points-f3.las"
output="$work/gen-$points-f3.laz"

if [ ! -f "$input" ]; then
  "$bench" gen --points "$points" --format 3 --out "$input" >&2
fi

ours="$("$bench" laz --in "$input" --out "$output" --runs "$runs")"
ref="$(node "$oracle/bench-laz.mjs" --runs="$runs" "$output")"

python3 - "$ours" "$ref" <<'PY'
import json, os, sys
ours = json.loads(sys.argv[1])
ref = json.loads(sys.argv[2])
ref_mpts = ref["decodeOnly"]["median"] / 1e6
dec = ours["decompressMptsPerSec"]
comp = ours["compressMptsPerSec"]
print(json.dumps({
    "note": "rates are wall-clock medians; *PerCpuSec count this thread's CPU time only (the oracle reports wall clock)",
    "points": ours["points"],
    "pointFormat": ours["pointFormat"],
    "lazBytes": ours["lazBytes"],
    "compressMptsPerSec": comp,
    "decompressMptsPerSec": dec,
    "compressMptsPerCpuSec": ours["compressMptsPerCpuSec"],
    "decompressMptsPerCpuSec": ours["decompressMptsPerCpuSec"],
    "oracleDecodeMptsPerSec": round(ref_mpts, 3),
    "decodeRatioToOracle": round(dec / ref_mpts, 3),
    "codecCompressMptsPerSec": ours["codecCompressMptsPerSec"],
    "codecDecompressMptsPerSec": ours["codecDecompressMptsPerSec"],
    "codecDecodeRatioToOracle": round(ours["codecDecompressMptsPerSec"] / ref_mpts, 3),
    "loadAverage": os.getloadavg(),
    "targets": {"decode>=1.5x oracle": dec >= 1.5 * ref_mpts, "decode>=8": dec >= 8, "compress>=5": comp >= 5},
}, indent=2))
PY
