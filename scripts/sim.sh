#!/bin/sh
# Builds the simulator and runs it: the driver on the simulated machine with a
# simulated adapter. Arguments go to wavrex-sim (--help lists them); relative
# paths in them are taken from the folder sim.sh is called from.
set -e
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh" >&2
build="$root/build/debug"
[ -x "$build/tools/wavrex-sim/wavrex-sim" ] ||
  echo "building wavrex-sim (the first build takes a few minutes)..." >&2
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! (cd "$root" && cmake --preset debug && cmake --build --preset debug --target wavrex-sim -j "$(nproc)") >"$log" 2>&1; then
  cat "$log" >&2
  echo "sim.sh: the build failed (output above)" >&2
  exit 2
fi
rm -f "$log"
trap - EXIT
exec "$build/tools/wavrex-sim/wavrex-sim" "$@"
