#!/usr/bin/env python3
"""Runs a scenario with --timeline and checks its JSON time line.

timeline_check.py SIM OUTDIR SCENARIO [wavrex-sim options] [-- CHECK ...]

Every line of the time line is a JSON object with t_ms (not decreasing),
speaker, kind, name, fields and text; every line the text time line prints
("[time ms] ...") has its object; no status, OID or PnP event is named by a
bare number; the codes of the scenario's row in REACHED carry those names.
CHECKs after "--": "expect KIND NAME [FIELD=VALUE ...]" (an object of that
kind and name, with those fields, in that order after the previous one),
"exit N" (the run's exit code, default 0), "plot PLOT.SH" (draws the time
line and checks the PNG; without gnuplot, exit 2 and the package named).
"""
import json
import os
import re
import subprocess
import sys

SPEAKERS = {"host", "driver", "adapter", "sim", "OS", "firmware", "air"}
NAMED_KINDS = {"status", "oid", "pnp"}
BARE = re.compile(r"^(0x[0-9A-Fa-f]+|[0-9]+)$")

# Codes each scenario reaches, with the name the time line must give them.
COMMON = {
    "0x60050040": "ADL_SV_STATUS_SET_LED_BLINK",
    "0x60050020": "ADL_SV_STATUS_SCAN_REQ",
    "0x60050021": "ADL_SV_STATUS_SCAN_COMPLETE",
}
REACHED = {
    "connect": dict(COMMON, **{
        "0x60050032": "ADL_SV_STATUS_SV_RXON_SUCCESS",
        "0x60050041": "ADL_SV_STATUS_SET_LED_OFF",
        "0x00010114": "OID_GEN_MEDIA_CONNECT_STATUS",
        "0x0D010310": "OID_DOT11_RESET_REQUEST",
    }),
    "scan": dict(COMMON),
    "app": {"0x0D01035C": "OID_ZELVO_PROPRIETARY_TUNNEL"},
    "rate": {"0x60050032": "ADL_SV_STATUS_SV_RXON_SUCCESS"},
}


def fail(message):
    sys.exit("timeline_check: " + message)


def main(argv):
    if len(argv) < 4:
        fail("usage: timeline_check.py SIM OUTDIR SCENARIO [options] [-- CHECK ...]")
    sim, outdir, scenario = argv[1], argv[2], argv[3]
    rest = argv[4:]
    checks = []
    if "--" in rest:
        i = rest.index("--")
        rest, checks = rest[:i], rest[i + 1:]
    tag = "-".join([scenario] + [re.sub(r"[^A-Za-z0-9]", "", a) for a in rest])
    os.makedirs(outdir, exist_ok=True)
    timeline = os.path.join(outdir, "timeline-%s.jsonl" % tag)
    pcap = os.path.join(outdir, "timeline-%s.pcap" % tag)
    run = subprocess.run([sim, "--scenario", scenario, "--timeline", timeline, "--pcap", pcap] + rest,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    expected_exit = 0
    for i, c in enumerate(checks):
        if c == "exit":
            expected_exit = int(checks[i + 1])
    if run.returncode != expected_exit:
        print(run.stdout[-4000:])
        fail("%s exited %d, not %d" % (scenario, run.returncode, expected_exit))

    entries = []
    last = -1.0
    with open(timeline) as f:
        for n, line in enumerate(f, 1):
            try:
                e = json.loads(line)
            except json.JSONDecodeError as x:
                fail("line %d is not JSON: %s" % (n, x))
            for key, kind in (("t_ms", (int, float)), ("speaker", str), ("kind", str), ("name", str),
                              ("fields", dict), ("text", str)):
                if not isinstance(e.get(key), kind):
                    fail("line %d: %r missing or of the wrong kind: %s" % (n, key, line.strip()))
            if e["t_ms"] < last:
                fail("line %d goes back in time: %s" % (n, line.strip()))
            last = e["t_ms"]
            if e["speaker"] not in SPEAKERS:
                fail("line %d: speaker %r" % (n, e["speaker"]))
            if e["kind"] in NAMED_KINDS and (not e["name"] or BARE.match(e["name"])):
                fail("line %d: a %s by a bare number: %s" % (n, e["kind"], e["text"]))
            if re.search(r"private event 0x", e["text"]):
                fail("line %d: a private event by a bare number: %s" % (n, e["text"]))
            if e["kind"] == "handler" and e["name"] == "MiniportHaltEx" and "result" not in e["fields"]:
                if not str(e["fields"].get("action", "")).startswith("NdisHaltDevice"):
                    fail("line %d: a halt without its action's name: %s" % (n, e["text"]))
            entries.append(e)

    # Every line of the text time line has its object (tables and the event
    # log are not time-line lines; the rate rows are objects without a line).
    text_lines = [l for l in run.stdout.splitlines() if l.startswith("[") and " ms] " in l[:16]]
    lines = [e for e in entries if e["kind"] != "rate-row"]
    if len(text_lines) != len(lines):
        fail("%d lines on the time line, %d JSON objects" % (len(text_lines), len(lines)))
    for t, e in zip(text_lines, lines):
        if not t.endswith(e["text"]):
            fail("the line %r and its object %r differ" % (t, e["text"]))

    for code, name in REACHED.get(scenario if not rest else "", {}).items():
        named = [e for e in entries if e["kind"] in NAMED_KINDS and e["fields"].get("code") == code]
        if not named:
            fail("%s never reached %s" % (scenario, code))
        if any(e["name"] != name for e in named):
            fail("%s named %s, not %s" % (code, named[0]["name"], name))

    i = 0
    at = 0
    while i < len(checks):
        c = checks[i]
        if c == "exit":
            i += 2
        elif c == "expect":
            kind, name = checks[i + 1], checks[i + 2]
            i += 3
            want = {}
            while i < len(checks) and "=" in checks[i] and checks[i] not in ("expect", "plot", "exit"):
                k, v = checks[i].split("=", 1)
                want[k] = v
                i += 1
            for j in range(at, len(entries)):
                e = entries[j]
                if e["kind"] == kind and e["name"] == name and all(str(e["fields"].get(k)) == v for k, v in want.items()):
                    at = j + 1
                    break
            else:
                fail("no %s %s %s after object %d" % (kind, name, want, at))
        elif c == "plot":
            plot(checks[i + 1], timeline, outdir, tag)
            i += 2
        else:
            fail("unknown check %r" % c)
    print("timeline_check: %s: %d objects" % (tag, len(entries)))


def plot(script, timeline, outdir, tag):
    png = os.path.join(outdir, "timeline-%s.png" % tag)
    if os.path.exists(png):
        os.remove(png)
    r = subprocess.run([script, timeline, png], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        fail("plot.sh exited %d: %s" % (r.returncode, r.stdout))
    with open(png, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n" or len(data) < 4000:
        fail("plot.sh wrote no PNG of a plot (%d bytes)" % len(data))
    env = dict(os.environ, WVX_GNUPLOT="/nonexistent/gnuplot")
    r = subprocess.run([script, timeline, png], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    if r.returncode != 2 or "gnuplot-nox" not in r.stdout:
        fail("plot.sh without gnuplot: exit %d, %r" % (r.returncode, r.stdout))


if __name__ == "__main__":
    main(sys.argv)
