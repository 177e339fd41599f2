#!/usr/bin/env bash
# Fuzzes the config.json loader, the command-line parser, and the frame pipeline with its area
# filter, with libFuzzer (clang, with AddressSanitizer and UndefinedBehaviorSanitizer), starting
# from tests/fuzz/corpus/.
#
#   scripts/fuzz.sh [RUNS]     a fixed number of executions per target (default 20000)
#   scripts/fuzz.sh long       ten minutes per target, new inputs kept in build-fuzz/found/
#
# FRAMEWARDEN_FUZZ_BUILD names the build folder (default build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${FRAMEWARDEN_FUZZ_BUILD:-build-fuzz}"
mode="${1:-20000}"

if [ ! -f "$build/CMakeCache.txt" ]; then
    CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DFRAMEWARDEN_FUZZ=ON -DFRAMEWARDEN_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j2 --target fw_fuzz_config fw_fuzz_options fw_fuzz_frames >/dev/null

for target in config options frames; do
    found="$build/found/$target"
    mkdir -p "$found"
    if [ "$mode" = long ]; then
        limit=(-max_total_time=600)
    else
        limit=(-runs="$mode")
    fi
    # New inputs go to the first folder; the committed corpus stays as it is. The parser's own
    # help and usage texts are muted (-close_fd_mask=3); sanitizer reports still reach the log.
    log="$build/fuzz-$target.log"
    if ! "$build/fw_fuzz_$target" "${limit[@]}" -max_len=4096 -close_fd_mask=3 \
            -artifact_prefix="$build/" "$found" "tests/fuzz/corpus/$target" >"$log" 2>&1; then
        tail -40 "$log" >&2
        echo "fuzzing $target failed; the input is saved as $build/crash-*" >&2
        exit 1
    fi
    echo "$target: $(grep -E '^Done' "$log" | tail -1), $(grep -cE '^#[0-9]+.*NEW' "$log") new inputs"
done
