#!/bin/sh
# The bounded run of a fuzz target: run.sh TARGET WORK ARTIFACT_PREFIX OPTIONS... CORPUS...
# WORK starts empty, so the run sees only the kept corpus and its seed: the
# same inputs every time. The vanilla schedule (-entropic=0): on the whole
# driver the entropic one's bookkeeping costs more than the inputs.
# Without address-space randomisation where the machine allows it: what the
# driver and the targets compare addresses for then goes the same way in every
# run (a container may refuse it: then as the machine gives).
target=$1
work=$2
artifacts=$3
shift 3
rm -rf "$work"
mkdir -p "$work"
norandom=
setarch -R true 2>/dev/null && norandom="setarch -R"
exec $norandom "$target" -entropic=0 -timeout=10 -rss_limit_mb=2048 -detect_leaks=0 -artifact_prefix="$artifacts" "$work" "$@"
