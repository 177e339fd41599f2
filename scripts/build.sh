#!/usr/bin/env bash
# Configures and builds into build/ (the executable lands at build/Framewarden).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release ${FRAMEWARDEN_CMAKE_ARGS:-} >/dev/null
cmake --build build -j "$(nproc)"
