#!/bin/sh
# An open-ended run of one fuzz target: scripts/fuzz.sh TARGET MINUTES [libFuzzer options]
# Builds the fuzz preset's target, then fuzzes for MINUTES from its kept
# corpus (fuzz/corpus/TARGET) and what earlier runs of this script found
# (build/fuzz/fuzz/open_TARGET, kept between runs). An input that breaks the
# target is written to fuzz/regressions/TARGET/ (crash-..., leak-...,
# timeout-...); replay it with build/fuzz/fuzz/fuzz_TARGET FILE, mend what it
# found, and commit it there: the tests replay it from then on.
# Environment the target reads passes through (WVX_RXPATH_FAMILY=QNL for the
# receive path on a QNL adapter).
set -e
cd "$(dirname "$0")/.."
if [ $# -lt 2 ]; then
  echo "usage: $0 TARGET MINUTES [libFuzzer options]" >&2
  echo "targets: $(ls fuzz/fuzz_*.cpp | sed 's|fuzz/fuzz_||; s|\.cpp||' | tr '\n' ' ')" >&2
  exit 2
fi
target=$1
minutes=$2
shift 2
[ -f "fuzz/fuzz_$target.cpp" ] || { echo "no fuzz target '$target' (fuzz/fuzz_$target.cpp)" >&2; exit 2; }
case $minutes in ''|*[!0-9]*|0) echo "MINUTES: a whole number of minutes, at least 1, not '$minutes'" >&2; exit 2 ;; esac
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "fuzz_$target"
work=build/fuzz/fuzz/open_$target
mkdir -p "$work" "fuzz/regressions/$target"
exec "build/fuzz/fuzz/fuzz_$target" -entropic=0 -timeout=10 -rss_limit_mb=2048 -detect_leaks=0 \
  -max_total_time=$((minutes * 60)) -print_final_stats=1 \
  -artifact_prefix="fuzz/regressions/$target/" "$@" "$work" "fuzz/corpus/$target"
