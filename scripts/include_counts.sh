#!/usr/bin/env bash
# How the top folders depend on each other: the number of #include lines in
# each top folder's sources (tests, fuzz and bench left out) that name a
# public header of another top folder, one line per pair, and the pairs that
# run both ways (a cycle).
#   bash scripts/include_counts.sh
set -euo pipefail
cd "$(dirname "$0")/.."
# Which top folder owns each public header folder tevo/<name>.
declare -A owner=()
while read -r dir; do
  owner[$(basename "$dir")]="${dir%%/*}"
done < <(git ls-files | grep -oE '^([^/]+/)+include/tevo/[^/]+/' | sed 's|/$||' | sort -u)
declare -A count=()
while IFS=: read -r file _ line; do
  from="${file%%/*}"
  name="$(sed -nE 's|.*#include +"tevo/([^/]+)/.*|\1|p' <<<"$line")"
  to="${owner[$name]:-}"
  [ -n "$to" ] && [ "$to" != "$from" ] && count["$from -> $to"]=$(( ${count["$from -> $to"]:-0} + 1 ))
done < <(git grep -n '#include "tevo/' -- '*.cpp' '*.hpp' '*.h' ':!tests' ':!fuzz' ':!bench')
for k in "${!count[@]}"; do printf '%5d  %s\n' "${count[$k]}" "$k"; done | sort -k2
for k in "${!count[@]}"; do
  from="${k%% -> *}"; to="${k##* -> }"
  [[ "$from" < "$to" ]] && [ -n "${count["$to -> $from"]:-}" ] && echo "cycle: $from <-> $to"
done
exit 0
