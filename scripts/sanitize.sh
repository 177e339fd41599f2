#!/usr/bin/env bash
# Builds Framewarden and its tests under a sanitizer and runs the test suite with it:
#
#   scripts/sanitize.sh asan [ctest arguments]   AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/sanitize.sh tsan [ctest arguments]   ThreadSanitizer
#
# Each has its own build folder (build-asan, build-tsan). Every process of the run, the copies of
# the executable the black-box tests start included, writes its reports into build-*/reports/;
# the run fails when a test fails or any report was written.
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:?usage: scripts/sanitize.sh asan|tsan [ctest arguments]}"
shift
case "$kind" in
    asan) flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined" ;;
    tsan) flags="-fsanitize=thread" ;;
    *) echo "usage: scripts/sanitize.sh asan|tsan [ctest arguments]" >&2; exit 2 ;;
esac
build="build-$kind"
supp="$PWD/tests/sanitizers"
scripts/install-deps.sh --test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="$flags -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_MODULE_LINKER_FLAGS="$flags" \
    -DFRAMEWARDEN_FUZZ_TESTS=OFF >/dev/null
cmake --build "$build" -j2

reports="$PWD/$build/reports"
rm -rf "$reports"
mkdir -p "$reports"
# Leaks of GTK, GLib and fontconfig, which keep their caches for the life of the process, are
# theirs; ours are reported.
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:abort_on_error=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="log_path=$reports/tsan:suppressions=$supp/tsan.supp:halt_on_error=0"
export NO_AT_BRIDGE=1
unset GTK_USE_PORTAL
status=0
(cd "$build" && xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
    ctest --output-on-failure -j2 --timeout 1800 "$@") || status=$?
found=$(find "$reports" -type f | sort)
if [ -n "$found" ]; then
    echo "sanitizer reports:"
    for report in $found; do
        echo "== $report"
        head -40 "$report"
    done
    status=1
fi
echo "$kind: ctest status $status, $(echo "$found" | grep -c . || true) reports"
exit $status
