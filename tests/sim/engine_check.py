#!/usr/bin/env python3
"""wavrex-sim --scenario engine, its capture read by tshark.

piping: the station's UDP datagram to port 5000 behind an RFC 1042 header, no
TCP to port 80 from it.
handover: nothing from the station on the air from the host going passive to
the engine's release of the radio; associated before, and again after it.
Both runs end without a violation at the engine.

engine_check.py SIM DIR MODE [FAMILY]
"""
import os
import re
import subprocess
import sys


def fail(what, text=""):
    sys.exit("engine_check: %s%s" % (what, ("\n" + text[-3000:]) if text else ""))


def run_sim(sim, pcap, args, wants):
    run = subprocess.run([sim, "--scenario", "engine", "--pcap", pcap] + args,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    text = run.stdout
    for want in wants + ["engine: no violation of the link's protocol", "verifier: clean"]:
        if want not in text:
            fail("%r not in the output (exit %d)" % (want, run.returncode), text)
    if run.returncode != 0:
        fail("exit %d" % run.returncode, text)
    own = [line.rsplit(" ", 1)[1] for line in text.splitlines() if "associated with home-1 as " in line]
    if not own:
        fail("no own address in the output", text)
    return text, own[0]


def rows(pcap, display_filter, fields):
    cmd = ["tshark", "-r", pcap, "-Y", display_filter, "-T", "fields"]
    for f in fields:
        cmd += ["-e", f]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=True)
    return [l.split("\t") for l in r.stdout.splitlines() if l.strip()]


def piping(sim, out_dir, family):
    pcap = os.path.join(out_dir, "sim-engine-piping-%s.pcap" % family)
    _, own = run_sim(sim, pcap, ["--piping", "--family", family],
                     ["ARP for .10: the engine got it, the OS did not; for .11: the engine did not, the OS got it"])
    udp = rows(pcap, "wlan.sa == %s && udp.dstport == 5000" % own, ["llc.oui", "llc.type", "wlan.fc.tods"])
    if not udp or any(r[0] != "0" or r[1] != "0x0800" for r in udp):
        fail("the station's UDP to port 5000 behind RFC 1042: %s" % udp)
    tcp = rows(pcap, "wlan.sa == %s && tcp.dstport == 80" % own, ["frame.number"])
    if tcp:
        fail("TCP to port 80 from the station on the air: frames %s" % tcp)
    print("engine_check: %d datagram(s) to port 5000 behind RFC 1042, no TCP to port 80" % len(udp))


def handover(sim, out_dir, family):
    pcap = os.path.join(out_dir, "sim-engine-handover-%s.pcap" % family)
    text, own = run_sim(sim, pcap, ["--family", family],
                        ["the host is active again; the engine gave back the NIC"])
    passive = re.search(r"\[\s*([0-9.]+) ms\] sim\s+management-engine link: YRN_STATE_HOST_PASSIVE", text)
    released = re.search(r"engine -> host: YRN_SHORT_MSG_OWNERSHIP_RELEASED \(18\) at ([0-9.]+) ms", text)
    if not passive or not released:
        fail("no passive host or no release in the output", text)
    start, end = float(passive.group(1)) / 1000, float(released.group(1)) / 1000
    held = rows(pcap, "wlan.ta == %s && frame.time_epoch >= %.6f && frame.time_epoch <= %.6f" % (own, start, end),
                ["frame.number"])
    if held:
        fail("frames from the station while the engine holds the radio: %s" % held)
    # Association responses to the station with status 0, one each side.
    ok = [float(r[0]) for r in rows(pcap, "wlan.fc.type_subtype == 0x0001 && wlan.da == %s && "
                                          "wlan.fixed.status_code == 0" % own, ["frame.time_epoch"])]
    if not any(t < start for t in ok) or not any(t > end for t in ok):
        fail("successful associations at %s, the engine held the radio %.3f-%.3f s" % (ok, start, end))
    print("engine_check: no frame from the station in %.3f-%.3f s; associated at %s" %
          (start, end, ", ".join("%.3f" % t for t in ok)))


if __name__ == "__main__":
    if len(sys.argv) not in (4, 5) or sys.argv[3] not in ("piping", "handover"):
        sys.exit("usage: engine_check.py SIM DIR piping|handover [FAMILY]")
    {"piping": piping, "handover": handover}[sys.argv[3]](sys.argv[1], sys.argv[2],
                                                           sys.argv[4] if len(sys.argv) == 5 else "vln84")
