#!/usr/bin/env bash
# Soak run, not part of the test suite: the tray process through CYCLES partner start and stop
# cycles (default 1000) with the real streamer, and what was left behind. Exits 1 when anything
# was left or grew.
#
#   scripts/soak.sh [CYCLES]             the Linux build (build/), under a virtual X server and a
#                                        private D-Bus session; the tray's open file descriptors
#                                        and memory. About a second and a half per cycle.
#   scripts/soak.sh --windows [CYCLES]   the Windows build (build-win/) under Wine, into the real
#                                        OBS and UnityCapture filters with a consumer reading each;
#                                        the tray's and the streamer's handles, USER and GDI
#                                        objects, memory and threads every 50 cycles.
set -euo pipefail
cd "$(dirname "$0")/.."
export PYTHONDONTWRITEBYTECODE=1
xvfb=(xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp")
if [ "${1:-}" = "--windows" ]; then
    shift
    build="${FRAMEWARDEN_BUILD:-build-win}"
    for target in Framewarden fw_process_counters fw_sleeper; do
        [ -f "$build/$target.exe" ] ||
            { echo "$build lacks $target.exe: build it first (scripts/test-windows.sh)" >&2; exit 2; }
    done
    export FRAMEWARDEN_EXE="$PWD/$build/Framewarden.exe" FRAMEWARDEN_LAUNCHER=wine
    export FRAMEWARDEN_PROCESS_COUNTERS="$PWD/$build/fw_process_counters.exe"
    export FRAMEWARDEN_SLEEPER="$PWD/$build/fw_sleeper.exe"
    export PYTHONPATH="$PWD/tests/faults:$PWD/tests/blackbox:$PWD/tests/windows"
    export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    exec "${xvfb[@]}" /usr/bin/python3 tests/faults/soak_windows.py "$@"
fi
build="${FRAMEWARDEN_BUILD:-build}"
[ -x "$build/Framewarden" ] || scripts/build.sh
export FRAMEWARDEN_EXE="$PWD/$build/Framewarden"
export PYTHONPATH="$PWD/tests/faults:$PWD/tests/blackbox"
export NO_AT_BRIDGE=1
unset GTK_USE_PORTAL
exec "${xvfb[@]}" /usr/bin/python3 tests/faults/soak.py "$@"
