#!/bin/sh
# Builds and runs every test: the debug build (AddressSanitizer and
# UndefinedBehaviorSanitizer) and the 32-bit x86 build.
set -e
cd "$(dirname "$0")/.."
scripts/setup.sh g++-multilib
jobs=$(nproc)
for preset in debug i386; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
