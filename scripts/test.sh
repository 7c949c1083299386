#!/bin/sh
# Builds and runs every test: the debug build (AddressSanitizer and
# UndefinedBehaviorSanitizer), the 32-bit x86 build, the fuzz targets
# (clang with libFuzzer), each for a bounded run after replaying its kept inputs,
# and the threaded stress programs under ThreadSanitizer.
set -e
cd "$(dirname "$0")/.."
# One test run at a time on this machine: runs of several checkouts at once
# slow each other down more than they gain.
if [ -z "$WVX_TEST_LOCKED" ] && command -v flock >/dev/null; then
  export WVX_TEST_LOCKED=1
  exec 9>/tmp/wavrex-test.lock
  flock -n 9 || { echo "waiting for another test run on this machine to end"; flock 9; }
fi
scripts/setup.sh g++-multilib clang libclang-rt-14-dev dmidecode python3-cryptography-vectors
# A kernel that cannot execute 32-bit programs runs the i386 build under
# qemu's user-mode emulator.
probe=$(mktemp -d)
echo 'int main(void) { return 0; }' >"$probe/run32.c"
if ! { cc -m32 -o "$probe/run32" "$probe/run32.c" && "$probe/run32"; } 2>/dev/null; then
  scripts/setup.sh qemu-user
fi
rm -rf "$probe"
jobs=$(nproc)
for preset in debug i386 fuzz tsan; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
