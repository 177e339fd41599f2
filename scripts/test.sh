#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs the whole suite
# under a virtual X server (the desktop tests start their own D-Bus session buses).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
FRAMEWARDEN_CMAKE_ARGS="-DFRAMEWARDEN_WERROR=ON ${FRAMEWARDEN_CMAKE_ARGS:-}" scripts/build.sh
export NO_AT_BRIDGE=1
unset GTK_USE_PORTAL
status=0
(cd build && xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" ctest --output-on-failure -j "$(nproc)" "$@") ||
    status=$?
# The Windows build under Wine; FRAMEWARDEN_SKIP_WINDOWS=1 leaves it out of a quick local run.
if [ "${FRAMEWARDEN_SKIP_WINDOWS:-0}" != 1 ]; then
    scripts/test-windows.sh || status=$?
fi
exit $status
