#!/usr/bin/env bash
# Range throughput of the loopback file server against nginx serving the same
# file in the same run: 1 MiB ranges, one connection per request, 1 and 32
# clients at once. Loopback only.
#   bench/file_server_bench.sh [BUILD_DIR] [FILE_MIB]
set -euo pipefail
. "$(dirname "$0")/lib.sh" "$@"
file_mib="${2:-512}"
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
[ -x "$bench" ] || { echo "no $bench (build first)" >&2; exit 2; }
[ -x "$nginx_bin" ] || { echo "nginx not installed (Debian package nginx-light)" >&2; exit 2; }

work="$(mktemp -d /tmp/tevo-serve-bench.XXXXXX)"
chmod 755 "$work"
serve_pid=""; nginx_pid=""
cleanup() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

file="$work/data.bin"
head -c "$((file_mib * 1024 * 1024))" /dev/urandom > "$file"
chmod 644 "$file"
size="$(stat -c %s "$file")"
cat "$file" > /dev/null  # both servers read from the page cache

# nginx as it is usually tuned for static files.
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
mkdir -p "$work/nginx/logs"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 0;
  client_body_temp_path $work/nginx/body;
  server {
    listen 127.0.0.1:$port;
    root $work;
    location / { }
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!

"$bench" serve "$file" > "$work/url" &
serve_pid=$!
for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.05; done
ours="$(head -n1 "$work/url")"
nginx_url="http://127.0.0.1:$port/data.bin"
for _ in $(seq 100); do curl -sf -o /dev/null -r 0-0 "$nginx_url" && break; sleep 0.05; done

mib() { sed -n 's/.*"median_mib_s":\([0-9.]*\).*/\1/p'; }
rounds=7
echo "file: $file_mib MiB, 1 MiB ranges, one connection per request; median of $rounds alternating rounds"
printf '%-8s %14s %14s %8s\n' clients "tevo MiB/s" "nginx MiB/s" ratio
for clients in 1 32; do
  requests=$((clients == 1 ? 512 : 2048))
  args=(--size "$size" --clients "$clients" --requests "$requests" --range 1048576 --runs 1)
  "$bench" serve-load "$nginx_url" "${args[@]}" > /dev/null  # warm-up
  "$bench" serve-load "$ours" "${args[@]}" > /dev/null
  : > "$work/t"; : > "$work/n"
  # Rounds alternate between the servers so that load from elsewhere on the
  # machine falls on both alike.
  for _ in $(seq "$rounds"); do
    "$bench" serve-load "$ours" "${args[@]}" | mib >> "$work/t"
    "$bench" serve-load "$nginx_url" "${args[@]}" | mib >> "$work/n"
  done
  t="$(median < "$work/t")"; n="$(median < "$work/n")"
  printf '%-8s %14s %14s %8s\n' "$clients" "$t" "$n" "$(python3 -c "print(f'{$t/$n:.2f}')")"
done
