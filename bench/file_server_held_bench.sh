#!/usr/bin/env bash
# The file server's answer time for a new request while 600 idle connections
# and 520 clients that asked for a large file and stopped reading hold it,
# against the same request with nothing held. With OLD_BUILD_DIR, that
# build's server is measured too, alternating with this one. Loopback only.
#   bench/file_server_held_bench.sh [BUILD_DIR] [OLD_BUILD_DIR] [ROUNDS]
set -euo pipefail
. "$(dirname "$0")/lib.sh" "$@"
old_bench="${2:+$2/bench/tevo-bench}"
rounds="${3:-3}"
[ -x "$bench" ] || { echo "no $bench (build first)" >&2; exit 2; }

work="$(mktemp -d /tmp/tevo-held-bench.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

file="$work/big.bin"
truncate -s 1G "$file"

# start NAME BENCH: a server of that build serving the file; its URL in $work/NAME.url
start() {
  "$2" serve "$file" > "$work/$1.url" 2> /dev/null &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/$1.url" ] && break; sleep 0.05; done
}
start new "$bench"
[ -n "$old_bench" ] && start old "$old_bench"

ms() { sed -n "s/.*\"$1\":\([0-9.]*\).*/\1/p"; }
echo "600 idle + 520 stalled clients, median of $rounds rounds each (alone and held alternate within a round)"
printf '%-6s %12s %12s %8s\n' build "alone ms" "held ms" ratio
builds=(new)
[ -n "$old_bench" ] && builds+=(old)
for name in "${builds[@]}"; do : > "$work/$name.a"; : > "$work/$name.h"; done
for _ in $(seq "$rounds"); do
  # The builds alternate round by round, so that load from elsewhere on the
  # machine falls on both alike.
  for name in "${builds[@]}"; do
    out="$("$bench" serve-held "$(head -n1 "$work/$name.url")" --rounds 1 2>/dev/null || echo '{}')"
    echo "$out" | ms median_alone_ms >> "$work/$name.a"
    echo "$out" | ms median_held_ms >> "$work/$name.h"
  done
done
for name in "${builds[@]}"; do
  a="$(median < "$work/$name.a")"; h="$(median < "$work/$name.h")"
  printf '%-6s %12s %12s %8s\n' "$name" "$a" "$h" "$(python3 -c "print(f'{$h/$a:.1f}')" 2>/dev/null || echo -)"
done
