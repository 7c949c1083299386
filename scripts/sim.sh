#!/bin/sh
# Builds the simulator and runs it: the driver on the simulated machine with a
# simulated adapter. Arguments go to wavrex-sim (--help lists them).
set -e
cd "$(dirname "$0")/.."
scripts/setup.sh >&2
cmake --preset debug >/dev/null
cmake --build --preset debug --target wavrex-sim -j "$(nproc)" >/dev/null
exec build/debug/tools/wavrex-sim/wavrex-sim "$@"
