#!/usr/bin/env bash
# Cross-builds Framewarden.exe and unit_tests.exe into build-win/ and runs the Windows suite
# under Wine: a private X server, a fresh Wine prefix, and one persistent wineserver that knows
# the display (a server started without one never creates windows). Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
start=$SECONDS

scripts/install-deps.sh --windows
scripts/build-windows-deps.sh

scratch="$(mktemp -d /tmp/fw-wine-XXXXXX)"
xvfb_pid=""
cleanup() {
    WINEPREFIX="$scratch/prefix" wineserver -k 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

display=90
while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >"$scratch/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done

export DISPLAY=":$display"
export WINEPREFIX="$scratch/prefix"
export WINEDEBUG=-all
# No Mono or Gecko installer prompt in a fresh prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineserver -p
wine wineboot --init >"$scratch/wineboot.log" 2>&1 || { cat "$scratch/wineboot.log"; exit 1; }
# A program that crashes ends with its backtrace said, not on a crash dialog no one sees.
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
echo "== Wine prefix ready ($((SECONDS - start)) s)"

# CMake keeps what it found of FFmpeg in its cache: a build configured against other
# dependencies (another prefix, or the prefix rebuilt since) is configured anew.
deps="${FRAMEWARDEN_WIN_DEPS:-/var/cache/framewarden/mingw}"
deps_stamp="$deps $(cat "$deps/.stamp")"
if [ "$(cat build-win/.deps-stamp 2>/dev/null)" != "$deps_stamp" ]; then
    rm -rf build-win
    mkdir -p build-win
    printf '%s\n' "$deps_stamp" >build-win/.deps-stamp
fi
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DFRAMEWARDEN_WERROR=ON ${FRAMEWARDEN_CMAKE_ARGS:-} >/dev/null
cmake --build build-win -j "$(nproc)"
echo "== Windows build ready ($((SECONDS - start)) s)"

status=0
(cd build-win && ctest --output-on-failure -j 2 "$@") || status=$?
if [ $status -eq 0 ]; then
    echo "Windows suite under Wine: PASSED ($((SECONDS - start)) s)"
else
    echo "Windows suite under Wine: FAILED ($((SECONDS - start)) s)"
fi
exit $status
