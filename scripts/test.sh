#!/bin/sh
# Builds and runs every test: the debug build (AddressSanitizer and
# UndefinedBehaviorSanitizer), the 32-bit x86 build, and the fuzz targets
# (clang with libFuzzer), each for a bounded run after replaying its kept inputs.
set -e
cd "$(dirname "$0")/.."
scripts/setup.sh g++-multilib clang libclang-rt-14-dev dmidecode
jobs=$(nproc)
for preset in debug i386 fuzz; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
