#!/usr/bin/env bash
# A model vertex far outside the file: a primary wire of the generated
# corridor's model gets one more vertex at longitude 0, latitude 0 (a common
# default) and, in a second model, at longitude -60. Each model is classified
# through `tevo-bench invoke classify_from_model` (the window's code path)
# under an address-space cap, beside the unchanged model as the reference of
# the same run. Prints medians of wall time and peak RSS, their ratios to the
# reference, whether each far model stays within 10 s and 300 MB, and the
# oracle's digest of the reference output (compared with REF_BENCH's, an
# older tevo-bench, when given).
#
#   bench/classify_far_vertex.sh [BUILD_DIR]
#   env: POINTS (100000), RUNS (3), CAP_MIB (2048: the address-space cap),
#        WORK (scratch dir), ORACLE, REF_BENCH (optional)
set -euo pipefail
POINTS="${POINTS:-100000}"
. "$(dirname "$0")/lib.sh" "$@"
runs="${RUNS:-3}"
cap_mib="${CAP_MIB:-2048}"
ref="${REF_BENCH:-}"
work="$(scratch_dir bench-far-vertex)"

scene="$work/scene-$points.copc.laz"
if [ ! -f "$scene" ]; then
  "$bench" gen --points "$points" --format 6 --out "$work/scene-$points.las" --model "$work/model-$points.json" >&2
  "$bench" convert "$work/scene-$points.las" "$scene" >/dev/null
fi
# The three models as invoke arguments.
node - "$work/model-$points.json" "$scene" "$work" <<'JS'
const fs = require('fs');
const [model, scene, work] = process.argv.slice(2);
for (const [name, lon] of [['normal', null], ['far0', 0], ['far60', -60]]) {
  const m = JSON.parse(fs.readFileSync(model, 'utf8'));
  m.inputPath = scene;
  m.outputPath = `${work}/${name}.copc.laz`;
  if (lon !== null) {
    const wire = m.primaryWires[0];
    wire.push([lon, 0, wire[wire.length - 1][2]]);
  }
  fs.writeFileSync(`${work}/${name}.json`, JSON.stringify({ input: m }));
}
JS

# One run: "<seconds> <peak KiB> <answer>" of BENCH classifying MODEL.
run() {
  local bin="$1" model="$2" answer
  answer="$( { /usr/bin/time -f '%e %M' -o "$work/time" \
      prlimit --as=$((cap_mib * 1024 * 1024)) timeout 120 \
      "$bin" invoke classify_from_model "@$work/$model.json" 2>/dev/null || true; } | tail -1)"
  case "$answer" in
    '{"ok"'*) answer=ok ;;
    '{"err"'*) answer="error" ;;
    *) answer="died" ;;
  esac
  echo "$(tail -1 "$work/time") $answer"
}

echo "points: $points; cap: $cap_mib MiB; cores: $(nproc); load at start: $(uptime | sed 's/.*load average: //')"
declare -A secs=() kib=() answers=()
for _ in $(seq "$runs"); do
  for model in normal far0 far60; do
    read -r s k a <<<"$(run "$bench" "$model")"
    secs[$model]+="$s "; kib[$model]+="$k "; answers[$model]+="$a "
  done
done
med() { printf '%s\n' ${1} | median; }
ref_s="$(med "${secs[normal]}")"; ref_k="$(med "${kib[normal]}")"
status=0
for model in normal far0 far60; do
  s="$(med "${secs[$model]}")"; k="$(med "${kib[$model]}")"
  awk -v m="$model" -v s="$s" -v k="$k" -v rs="$ref_s" -v rk="$ref_k" -v a="${answers[$model]}" 'BEGIN {
    printf "  %-7s %7.2f s (%.2fx)  peak %7.1f MiB (%.2fx)  answers: %s\n", m, s, s / rs, k / 1024, k / rk, a }'
  if [ "$model" != normal ]; then
    if awk -v s="$s" -v k="$k" 'BEGIN { exit !(s <= 10 && k <= 300 * 1024) }' && [[ "${answers[$model]}" != *died* ]]; then
      echo "  $model: within 10 s and 300 MB, answered"
    else
      echo "  $model: OUTSIDE 10 s / 300 MB, or the process died"
      status=1
    fi
  fi
done

if [ -f "$oracle/digest-las.mjs" ]; then
  digest() { node "$oracle/digest-las.mjs" "$1" | node -e 'let t="";process.stdin.on("data",d=>t+=d).on("end",()=>console.log(JSON.parse(t).points.digest.id))'; }
  ours="$(digest "$work/normal.copc.laz")"
  echo "  digest of the normal model's output: $ours"
  if [ -n "$ref" ]; then
    run "$ref" normal >/dev/null
    theirs="$(digest "$work/normal.copc.laz")"
    echo "  digest with REF_BENCH: $theirs ($([ "$ours" = "$theirs" ] && echo equal || echo DIFFERENT))"
    [ "$ours" = "$theirs" ] || status=1
  fi
fi
echo "load at end: $(uptime | sed 's/.*load average: //')"
exit $status
