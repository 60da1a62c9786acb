#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the full suite in the
# normal build, then the library tests again under ASan + UBSan.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh

jobs="$(nproc)"
shared="$(cd "$root/.." && pwd)/shared"

# The oracle lives in the read-only shared folder; install a copy in the build tree.
oracle="$root/build/oracle"
if [ -d "$shared/tools/oracle" ]; then
  mkdir -p "$oracle"
  cp -r "$shared/tools/oracle/." "$oracle/"
  chmod -R u+w "$oracle"
  (cd "$oracle" && npm ci --silent --no-audit --no-fund >/dev/null)
fi

bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEVO_WERROR=ON \
  -DTEVO_SHARED_DIR="$shared" -DTEVO_ORACLE_DIR="$oracle"

# The shell tests need a display; start a private X server when there is none.
xvfb_pid=""
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null 2>&1; then
  display=":$((90 + RANDOM % 100))"
  Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY="$display"
  trap '[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true' EXIT
fi
export GSETTINGS_BACKEND=memory

status=0
(cd build && ctest --output-on-failure -j "$jobs" --timeout 900) || status=1

# Every test labelled lib is built here but the window shell's own; the scene
# generator the whole-run tests need is built with the tests (tests/scene).
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DTEVO_SANITIZE=ON \
  -DTEVO_BUILD_SHELL=OFF -DTEVO_BUILD_BENCH=OFF \
  -DTEVO_SHARED_DIR="$shared" -DTEVO_ORACLE_DIR="$oracle"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs" -L lib --timeout 900) || status=1

exit $status
