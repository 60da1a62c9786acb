#!/usr/bin/env bash
# LAZ codec benchmark: single-thread compression and decompression of
# generated points with tevo-bench laz (point format 3 by default, pointwise
# items; formats 6-10 use the layered LAS 1.4 items), and in the same run
# laz-perf's decode of the same LAZ file through the oracle (bench-laz.mjs) as
# the reference. Prints medians and ratios; the codec* figures time the chunk
# codecs alone, in memory, without the file layer.
#
#   bench/laz_bench.sh [BUILD_DIR]    env: POINTS (10000000), RUNS (5), FORMAT (3), WORK (scratch dir), ORACLE
set -euo pipefail
. "$(dirname "$0")/lib.sh" "$@"
runs="${RUNS:-5}"
format="${FORMAT:-3}"
work="$(scratch_dir bench-laz)"
input="$work/gen-$points-f$format.las"
output="$work/gen-$points-f$format.laz"
generate "$input" "$format"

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
