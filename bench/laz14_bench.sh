#!/usr/bin/env bash
# Layered LAZ codec benchmark: bench/laz_bench.sh on point format 7 (Point14
# and RGB14 items) by default; see there for what it measures and prints.
#
#   bench/laz14_bench.sh [BUILD_DIR]    env: POINTS (10000000), RUNS (5), FORMAT (7), WORK, ORACLE
set -euo pipefail
here="$(dirname "$0")"
. "$here/lib.sh" "$@"
FORMAT="${FORMAT:-7}" WORK="${WORK:-$build/bench-laz14}" exec "$here/laz_bench.sh" "$@"
