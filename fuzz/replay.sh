#!/bin/sh
# Runs a fuzz target once over every kept input (regressions, then seeds).
target=$1
shift
files=$(find "$@" -type f ! -name '.*' 2>/dev/null)
[ -z "$files" ] && exit 0
exec "$target" -detect_leaks=0 $files
