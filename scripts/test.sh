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
# What each step costs: wall time, and the CPU time (user + system) of the
# programs it ran, from the shell's own accounting of its children (`times`
# runs in this shell: in a command substitution it would count nothing).
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
now() { date +%s.%N; }
cpu() {
  awk 'NR == 2 { t = 0; for (i = 1; i <= 2; ++i) { split($i, a, "m"); t += a[1] * 60 + a[2] } printf "%.1f", t }' "$times_file"
}
mark() { times >"$times_file"; mark_wall=$(now); mark_cpu=$(cpu); }
cost() {  # cost LABEL: the time since the last mark
  times >"$times_file"
  awk -v l="$1" -v w0="$mark_wall" -v w1="$(now)" -v c0="$mark_cpu" -v c1="$(cpu)" \
    'BEGIN { printf "--- cost: %-22s wall %7.1f s  cpu %7.1f s (%.1f min)\n", l, w1 - w0, c1 - c0, (c1 - c0) / 60 }'
}
mark
start_wall=$mark_wall
start_cpu=$mark_cpu
scripts/setup.sh g++-multilib clang libclang-rt-14-dev lld dmidecode python3-cryptography-vectors gnuplot-nox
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
  mark
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  cost "$preset configure+build"
  mark
  status=0
  ctest --preset "$preset" -j "$jobs" || status=$?
  cost "$preset tests"
  if [ "$status" != 0 ]; then
    # A CTest test runs a whole GoogleTest suite: name each test that failed.
    grep -ho '^\[  FAILED  \] [A-Za-z_][^ ]*\.[^ ]*' "build/$preset/Testing/Temporary/LastTest.log" 2>/dev/null |
      sed 's/^\[  FAILED  \]/=== failed:/; s/,$//' | sort -u || true
    echo "=== $preset: tests failed"
    exit "$status"
  fi
done
mark_wall=$start_wall
mark_cpu=$start_cpu
cost "total"
