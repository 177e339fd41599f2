#!/usr/bin/env bash
# Soak run, not part of the test suite: the tray process through CYCLES partner start and stop
# cycles (default 1000) with the real streamer, under a virtual X server and a private D-Bus
# session; prints open file descriptors and memory of the tray, and what was left behind.
# Exits 1 when anything was left or grew. Takes about a second and a half per cycle.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${FRAMEWARDEN_BUILD:-build}"
[ -x "$build/Framewarden" ] || scripts/build.sh
export FRAMEWARDEN_EXE="$PWD/$build/Framewarden"
export PYTHONPATH="$PWD/tests/faults:$PWD/tests/blackbox"
export PYTHONDONTWRITEBYTECODE=1 NO_AT_BRIDGE=1
unset GTK_USE_PORTAL
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" /usr/bin/python3 tests/faults/soak.py "$@"
