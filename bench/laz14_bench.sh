#!/usr/bin/env bash
# Layered LAZ codec benchmark (point format 7, LAS 1.4 items): single-thread
# compression and decompression of `tevo-bench gen` points with tevo-bench laz,
# and in the same run laz-perf's decode of the same LAZ file through the oracle
# (bench-laz.mjs) as the reference. Prints medians and ratios; the codec*
# figures time the chunk codecs alone, in memory, without the file layer.
#
#   bench/laz14_bench.sh [BUILD_DIR]    env: POINTS (10000000), RUNS (5), FORMAT (7), WORK, ORACLE
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
bench="$build/bench/tevo-bench"
oracle="${ORACLE:-$root/build/oracle}"
points="${POINTS:-10000000}"
runs="${RUNS:-5}"
format="${FORMAT:-7}"
work="${WORK:-$build/bench-laz14}"
mkdir -p "$work"
input="$work/gen-$points-f$format.las"
output="$work/gen-$points-f$format.laz"

if [ ! -f "$input" ]; then
  "$bench" gen --points "$points" --format "$format" --out "$input" >&2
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
    "points": ours["points"],
    "pointFormat": ours["pointFormat"],
    "lazBytes": ours["lazBytes"],
    "compressMptsPerSec": comp,
    "decompressMptsPerSec": dec,
    "oracleDecodeMptsPerSec": round(ref_mpts, 3),
    "decodeRatioToOracle": round(dec / ref_mpts, 3),
    "codecCompressMptsPerSec": ours["codecCompressMptsPerSec"],
    "codecDecompressMptsPerSec": ours["codecDecompressMptsPerSec"],
    "codecDecodeRatioToOracle": round(ours["codecDecompressMptsPerSec"] / ref_mpts, 3),
    "loadAverage": os.getloadavg(),
    "targets": {"decode>=8": dec >= 8, "compress>=5": comp >= 5},
}, indent=2))
PY
