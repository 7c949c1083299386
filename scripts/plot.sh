#!/bin/sh
# Draws a JSON time line (wavrex-sim --timeline FILE) as a PNG with gnuplot:
# the rate scenario's rate, its goodput, the best goodput the channel allowed
# and the loss against time.
#   scripts/plot.sh TIMELINE [OUT.png]      (default: TIMELINE with .png)
# gnuplot comes from Debian's gnuplot-nox (installed as root, as the other
# packages are); WVX_GNUPLOT names another gnuplot. Exit 2: bad arguments, no
# gnuplot, or nothing to draw.
set -e
root="$(cd "$(dirname "$0")/.." && pwd)"
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: scripts/plot.sh TIMELINE [OUT.png]" >&2; exit 2; }
in="$1"
out="${2:-${in%.*}.png}"
[ -r "$in" ] || { echo "plot.sh: cannot read $in" >&2; exit 2; }
gnuplot="${WVX_GNUPLOT:-gnuplot}"
if [ -z "$WVX_GNUPLOT" ] && ! command -v gnuplot >/dev/null 2>&1; then
  "$root/scripts/setup.sh" gnuplot-nox >&2 || true
fi
if ! command -v "$gnuplot" >/dev/null 2>&1; then
  echo "plot.sh: gnuplot is not installed; install it with: sudo apt-get install gnuplot-nox" >&2
  exit 2
fi
data="$(mktemp)"
trap 'rm -f "$data"' EXIT
# The rate scenario's rows: time, rate, best rate, loss.
python3 - "$in" "$data" <<'PY'
import json, sys
rows = 0
with open(sys.argv[1]) as f, open(sys.argv[2], "w") as out:
    for line in f:
        e = json.loads(line)
        if e.get("kind") != "rate-row":
            continue
        r = e["fields"]
        out.write("%s %s %s %s %s\n" % (r["time_s"], r["rate_mbps"], r["best_mbps"], r["loss_pct"], r["goodput_mbps"]))
        rows += 1
if rows == 0:
    sys.exit("plot.sh: %s holds no rate rows (a time line of --scenario rate draws)" % sys.argv[1])
PY
"$gnuplot" <<GP
set terminal png size 1000,600
set output "$out"
set title "rate scenario: the rate held, its goodput, the channel's best goodput, and the loss"
set xlabel "time (s)"
set ylabel "Mbit/s"
set y2label "loss (%)"
set y2range [0:100]
set ytics nomirror
set y2tics
set key outside bottom center horizontal
set grid
set yrange [0:*]
plot "$data" using 1:3 with steps lw 4 lc rgb "#7fc97f" title "best goodput of the channel", \
     "$data" using 1:5 with steps lw 2 lc rgb "#1f78b4" title "goodput", \
     "$data" using 1:2 with steps lw 1 lc rgb "#6a3d9a" title "rate held (entry 0)", \
     "$data" using 1:4 axes x1y2 with impulses lw 2 lc rgb "#e31a1c" title "loss"
GP
echo "$out"
