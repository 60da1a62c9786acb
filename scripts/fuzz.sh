#!/usr/bin/env bash
# Coverage-guided fuzzing of the readers of outside files (fuzz/).
#
#   scripts/fuzz.sh [SECONDS]     each target runs SECONDS (default 60), all at once;
#                                 a grown corpus is read through once before that
#
# Builds with clang and libFuzzer in $TEVO_FUZZ_DIR (default build-fuzz beside
# this script's repository), writes the seed corpora with our own writers, adds
# the small fixture files, then runs every target. The growing corpora stay in
# $TEVO_FUZZ_DIR/corpus/<target>, findings in $TEVO_FUZZ_DIR/findings/<target>
# (crash-*, leak-*, timeout-*, oom-*), logs in $TEVO_FUZZ_DIR/findings/<target>.log.
# TEVO_FUZZ_TARGETS picks targets (default: all three). Exit status 1 when
# anything was found.
set -euo pipefail

SECONDS_EACH="${1:-60}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
DIR="${TEVO_FUZZ_DIR:-$ROOT/build-fuzz}"
SHARED="${TEVO_SHARED_DIR:-$ROOT/../shared}"
FIXTURES="$SHARED/fixtures"
TARGETS="${TEVO_FUZZ_TARGETS:-laz_chunk_fuzz las_reader_fuzz copc_reader_fuzz}"
CLANGXX="${CLANGXX:-clang++-14}"
CLANG="${CLANG:-clang-14}"

bash "$ROOT/scripts/install-deps.sh"

# Assertions stay on (no NDEBUG): a broken invariant is a finding too.
cmake -S "$ROOT" -B "$DIR" -G Ninja \
  -DCMAKE_C_COMPILER="$CLANG" -DCMAKE_CXX_COMPILER="$CLANGXX" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" \
  -DTEVO_FUZZ=ON -DTEVO_BUILD_SHELL=OFF -DTEVO_BUILD_BENCH=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$DIR" -j"$(nproc)" --target $TARGETS tevo_fuzz_seeds

rm -rf "$DIR/seeds"
"$DIR/fuzz/tevo_fuzz_seeds" "$DIR/seeds"
# Other software's small files; the big ones slow every mutation down.
if [ -d "$FIXTURES" ]; then
  while IFS= read -r f; do
    name="$(echo "${f#"$FIXTURES"/}" | tr / _)"
    case "$f" in
      *.copc.laz) cp "$f" "$DIR/seeds/copc_reader/$name" ;;
    esac
    cp "$f" "$DIR/seeds/las_reader/$name"
  done < <(find "$FIXTURES" -type f \( -name '*.las' -o -name '*.laz' \) -size -65k)
fi

max_len() {
  case "$1" in
    laz_chunk_fuzz) echo 16384 ;;
    *) echo 65536 ;;
  esac
}

pids=()
for t in $TARGETS; do
  seeds="$DIR/seeds/${t%_fuzz}"
  corpus="$DIR/corpus/$t"
  out="$DIR/findings/$t"
  mkdir -p "$corpus" "$out"
  dict=()
  [ "$t" != laz_chunk_fuzz ] && dict=(-dict="$ROOT/fuzz/files.dict")
  echo "== $t: ${SECONDS_EACH}s, log $out.log"
  "$DIR/fuzz/$t" "$corpus" "$seeds" "${dict[@]}" \
    -max_len="$(max_len "$t")" -rss_limit_mb=2048 -timeout=10 \
    -max_total_time="$SECONDS_EACH" -print_final_stats=1 \
    -artifact_prefix="$out/" >"$out.log" 2>&1 &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || true; done

found=0
for t in $TARGETS; do
  out="$DIR/findings/$t"
  echo "== $t"
  grep -E '^#[0-9]+.*cov: ' "$out.log" | tail -1 || true
  grep -E '^Done [0-9]+ runs|^stat::peak_rss_mb|^stat::slowest_unit_time_sec' "$out.log" || true
  grep -E '^==[0-9]+==ERROR|SUMMARY: |runtime error:|ALARM: working on the last Unit' "$out.log" | head -5 || true
  for f in "$out"/crash-* "$out"/leak-* "$out"/timeout-* "$out"/oom-* "$out"/slow-unit-*; do
    [ -e "$f" ] || continue
    echo "found: $f"
    found=1
  done
done
exit "$found"
