#!/bin/sh
# Runs a test executable from a fresh folder of its own beside it (a hard link of it there), so
# that its application folder, which is the executable's, belongs to this run alone: the test
# cases CTest runs side by side never meet in one config.json, logs/ or stop flag.
#
#   in_own_folder.sh EXECUTABLE [ARGUMENT...]
set -u
exe=$1
shift
folder=$(mktemp -d "$(dirname "$exe")/run-XXXXXX") || exit 1
trap 'rm -rf "$folder"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
copy=$folder/$(basename "$exe")
ln "$exe" "$copy" 2>/dev/null || cp "$exe" "$copy" || exit 1
"$copy" "$@"
