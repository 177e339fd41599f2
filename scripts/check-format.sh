#!/usr/bin/env bash
# Fails, naming each file, when a C++ file the project owns is not as clang-format-14 lays it
# out with the project's .clang-format. The files are git's when the tree is a checkout, else
# every C++ file under src/, tests/ and bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
format="${CLANG_FORMAT:-clang-format-14}"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files --cached --others --exclude-standard -- \
        'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h')
else
    mapfile -t files < <(find src tests bench -name '*.cpp' -o -name '*.h' | sort)
fi
[ ${#files[@]} -gt 0 ] || { echo "no C++ files found" >&2; exit 1; }
status=0
for file in "${files[@]}"; do
    [ -f "$file" ] || continue  # deleted in the work tree, not yet in the index
    if ! "$format" --style=file --dry-run -Werror "$file" >/dev/null 2>&1; then
        echo "not formatted: $file (clang-format -i $file)"
        status=1
    fi
done
[ $status -eq 0 ] && echo "${#files[@]} files formatted as .clang-format says"
exit $status
