#!/usr/bin/env bash
# Damaged-input benchmark: for point formats 0, 1, 3 (pointwise LAZ) and 6, 7,
# 8 (layered LAZ), FLIPS single-byte flips of a generated corridor file, each
# converted by the tevo-bench of a reference commit (REF, main by default,
# built here from `git archive`) and by the one of BUILD_DIR (format 0, which
# the COPC writer refuses, is copied by the same reader instead); prints, per
# format and converter, the share of damaged inputs whose output keeps a
# point the input never held, how the other runs ended, and the median
# conversion times with their ratio to the reference.
#
#   bench/flips_bench.sh [BUILD_DIR]    env: REF (main), FLIPS (1000), POINTS (120000), JOBS (2), WORK
set -euo pipefail
. "$(dirname "$0")/lib.sh" "$@"
ref="${REF:-main}"
flips="${FLIPS:-1000}"
points="${POINTS:-120000}"
jobs="${JOBS:-2}"
work="$(scratch_dir bench-flips)"

# The reference build, once per commit.
commit="$(git -C "$root" rev-parse --short "$ref")"
ref_src="$work/ref-$commit/src"
ref_build="$work/ref-$commit/build"
if [ ! -x "$ref_build/bench/tevo-bench" ]; then
  rm -rf "$ref_src" && mkdir -p "$ref_src"
  git -C "$root" archive "$ref" | tar -x -C "$ref_src"
  cmake -S "$ref_src" -B "$ref_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEVO_BUILD_SHELL=OFF >&2
  nice cmake --build "$ref_build" --parallel 4 --target tevo-bench >&2
fi

results=()
for format in 0 1 3 6 7 8; do
  results+=("$("$bench" flips --format "$format" --points "$points" --flips "$flips" --jobs "$jobs" \
      --work "$work/f$format" --run "ref-$commit=$ref_build/bench/tevo-bench" --run "this=$bench")")
  echo "${results[-1]}"
done

python3 - "$commit" "${results[@]}" <<'PY'
import json, sys
commit, rows = sys.argv[1], [json.loads(r) for r in sys.argv[2:]]
ref = f"ref-{commit}"
print(f"\nformat path          garbage kept: {ref:>12} {'this':>8}   this: loss warned / silent / failed / intact   time ratio damaged / intact")
for r in rows:
    a, b = r["converters"][ref], r["converters"]["this"]
    print(f"{r['format']:>6} {r['path']:<13} {a['garbageShare']:>26.1%} {b['garbageShare']:>8.1%}   "
          f"{b['lossWithWarning']:>10} / {b['silentLoss']} / {b['failed']} / {b['intact']}   "
          f"{b['medianSecondsRatioTo_' + ref]:>17.2f} / {b['intactMedianSecondsRatioTo_' + ref]:.2f}")
PY
