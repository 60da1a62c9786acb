#!/usr/bin/env bash
# Installs what is needed, builds, and starts Tevo Desktop.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
app="$root/build/src/tevo-desktop"
if [ ! -x "$app" ]; then
  echo "The window shell is not built yet; nothing to start."
  exit 0
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display. Run it under Xvfb: xvfb-run -a $app" >&2
  exit 1
fi
exec "$app" "$@"
