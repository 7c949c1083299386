#!/usr/bin/env bash
# Instructions per iteration of one benchmark of the release build, under
# callgrind, split into the driver, the platform primitives it calls, the
# adapter model and the rest, with the top functions of the driver's share.
#
#   scripts/profile.sh BENCHMARK        e.g. BM_RxMpduToIndication, BM_SendToMpduReady/1
#
# The benchmark runs twice, PROFILE_RUNS iterations (default 2000) and twice
# as many (WVX_BENCH_ITERATIONS fixes the benchmarks' run lengths); the
# difference of the two profiles, divided by PROFILE_RUNS, is one iteration
# with the set-up (the world, the association, the warm-up) cancelled.
# Everything an iteration runs is counted, inside the benchmark's timed span
# and outside it (the model's DMA, the host's records, the paused parts).
# PROFILE_FRAMES divides by the frames of one iteration (16 for BM_SendToRing/16).
# PROFILE_COLLECT counts only inside the functions it names (callgrind's
# --toggle-collect patterns, comma-separated), e.g. one timed span:
#   PROFILE_COLLECT='mmacAlCbReceiveComplete*' scripts/profile.sh BM_RxMpduToIndication
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
name=${1:?usage: scripts/profile.sh BENCHMARK}
runs=${PROFILE_RUNS:-2000}
frames=${PROFILE_FRAMES:-1}
bench_dir=${PROFILE_BUILD:-$root/build/release}/bench
command -v valgrind >/dev/null || { echo "valgrind missing: scripts/setup.sh installs it" >&2; exit 2; }
[[ -d $bench_dir ]] || { echo "no $bench_dir: cmake --preset release && cmake --build --preset release" >&2; exit 2; }

filter="^${name}(/|\$)"
program=
for p in "$bench_dir"/*_bench; do
    [[ -x $p ]] || continue
    if [[ -n $("$p" --benchmark_list_tests --benchmark_filter="$filter" 2>/dev/null) ]]; then
        program=$p
        break
    fi
done
[[ -n $program ]] || { echo "no benchmark matches $filter in $bench_dir" >&2; exit 2; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
collect=()
IFS=, read -ra patterns <<<"${PROFILE_COLLECT:-}"
for p in "${patterns[@]}"; do collect+=("--toggle-collect=$p"); done
for n in "$runs" $((2 * runs)); do
    WVX_BENCH_ITERATIONS=$n valgrind --tool=callgrind "${collect[@]}" --callgrind-out-file="$out/$n.out" \
        "$program" --benchmark_filter="$filter" >"$out/$n.log" 2>&1 ||
        { cat "$out/$n.log" >&2; exit 1; }
done

python3 - "$root" "$out/$runs.out" "$out/$((2 * runs)).out" "$runs" "$frames" "$(basename "$program")" "$name" "${PROFILE_COLLECT:-}" <<'EOF'
import re, sys
from collections import defaultdict

root, short, long_, runs, frames, program, name, collect = sys.argv[1:]
per = int(runs) * int(frames)

def self_costs(path):
    """Self instructions per (file, function): the function's own file, or
    the file of code inlined into it when that file is this project's."""
    names = {"fl": {}, "fn": {}}
    costs = defaultdict(int)
    fl = fi = fn = ""
    skip = False
    def named(kind, value):
        m = re.match(r"\((\d+)\)(?: (.*))?", value)
        if not m:
            return value
        if m.group(2) is not None:
            names[kind][m.group(1)] = m.group(2)
        return names[kind].get(m.group(1), "?")
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            head = line[0]
            if head.isdigit() or head in "+-*":
                if skip:
                    skip = False
                    continue
                parts = line.split()
                if len(parts) > 1:
                    costs[(fi or fl, fn)] += int(parts[1])
                continue
            key, _, value = line.partition("=")
            if key == "fl":
                fl, fi = named("fl", value), ""
            elif key in ("fi", "fe"):
                f2 = named("fl", value)
                fi = f2 if f2.startswith(root + "/") and f2 != fl else ""
            elif key == "fn":
                fn, fi = named("fn", value), ""
            elif key in ("cfl", "cfi"):
                named("fl", value)
            elif key == "cfn":
                named("fn", value)
            elif key == "calls":
                skip = True
    return costs

def part(path):
    rel = path[len(root) + 1:] if path.startswith(root + "/") else ""
    if rel.startswith("driver/"):
        return "driver/"
    for p in ("platform/kernel", "platform/ndis", "platform/sim", "platform/include"):
        if rel.startswith(p + "/"):
            return "platform primitives"
    for p in ("platform/device", "platform/air"):
        if rel.startswith(p + "/"):
            return "adapter model"
    if rel:
        return "host, tests, bench"
    return "libraries (libc, libstdc++, ...)"

a, b = self_costs(short), self_costs(long_)
diff = {k: b.get(k, 0) - a.get(k, 0) for k in set(a) | set(b)}
total = sum(diff.values())
parts = defaultdict(int)
for (f, _), v in diff.items():
    parts[part(f)] += v
print(f"{name} ({program}): instructions per {'frame' if int(frames) == 1 else 'frame of ' + frames}, "
      f"{runs} iterations differenced" + (f", inside {collect} only" if collect else ""))
print(f"  {'total':34s} {total / per:10,.0f}")
for p in ("driver/", "platform primitives", "adapter model", "host, tests, bench", "libraries (libc, libstdc++, ...)"):
    share = 100.0 * parts[p] / total if total else 0.0
    print(f"  {p:34s} {parts[p] / per:10,.0f}  {share:5.1f} %")
print("  (platform primitives: platform/kernel, ndis, sim, include; adapter model: platform/device, air)")
print("top 15 of the driver's share:")
driver = sorted(((v, fn, f) for (f, fn), v in diff.items() if part(f) == "driver/"), reverse=True)[:15]
for v, fn, f in driver:
    print(f"  {v / per:10,.0f}  {fn}  ({f[len(root) + 1:]})")
EOF
