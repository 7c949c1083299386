#!/usr/bin/env python3
"""wavrex-sim --scenario engine --piping, its capture read by tshark: the
station's UDP datagram to port 5000 behind an RFC 1042 header, no TCP to port
80 from it; the run itself ends without a violation at the engine.

engine_piping_check.py SIM DIR [FAMILY]
"""
import os
import subprocess
import sys


def main(sim, out_dir, family):
    pcap = os.path.join(out_dir, "sim-engine-piping-%s.pcap" % family)
    run = subprocess.run([sim, "--scenario", "engine", "--piping", "--family", family, "--pcap", pcap],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    text = run.stdout
    for want in ("ARP for .10: the engine got it, the OS did not; for .11: the engine did not, the OS got it",
                 "engine: no violation of the link's protocol", "verifier: clean"):
        if want not in text:
            sys.exit("engine_piping_check: %r not in the output (exit %d)\n%s" % (want, run.returncode, text[-3000:]))
    if run.returncode != 0:
        sys.exit("engine_piping_check: exit %d" % run.returncode)
    own = None
    for line in text.splitlines():
        if "associated with home-1 as " in line:
            own = line.rsplit(" ", 1)[1]
    if own is None:
        sys.exit("engine_piping_check: no own address in the output")

    def rows(display_filter, fields):
        cmd = ["tshark", "-r", pcap, "-Y", display_filter, "-T", "fields"]
        for f in fields:
            cmd += ["-e", f]
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=True)
        return [l.split("\t") for l in r.stdout.splitlines() if l.strip()]

    udp = rows("wlan.sa == %s && udp.dstport == 5000" % own, ["llc.oui", "llc.type", "wlan.fc.tods"])
    if not udp or any(r[0] != "0" or r[1] != "0x0800" for r in udp):
        sys.exit("engine_piping_check: the station's UDP to port 5000 behind RFC 1042: %s" % udp)
    tcp = rows("wlan.sa == %s && tcp.dstport == 80" % own, ["frame.number"])
    if tcp:
        sys.exit("engine_piping_check: TCP to port 80 from the station on the air: frames %s" % tcp)
    print("engine_piping_check: %d datagram(s) to port 5000 behind RFC 1042, no TCP to port 80" % len(udp))


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: engine_piping_check.py SIM DIR [FAMILY]")
    main(sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) == 4 else "vln84")
