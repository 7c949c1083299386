#!/bin/sh
# The connect scenario's capture as tshark reads it: the count of malformed
# frames; the exchange between the station and the AP (management and data
# frames, in order: type/subtype, ":" status or reason code, "R" on a retry);
# then the transmitters whose frame to the other got no ACK within 1 ms.
# Usage: connect_exchange.sh PCAP STATION AP
P=$1 STA=$2 AP=$3
echo "malformed $(tshark -r "$P" -Y '_ws.malformed' -T fields -e frame.number 2>/dev/null | wc -l)"
tshark -r "$P" -T fields -E separator=' ' -E occurrence=f -e frame.time_epoch -e wlan.fc.type_subtype -e wlan.ra \
    -e wlan.ta -e wlan.fc.retry -e wlan.fixed.status_code -e wlan.fixed.reason_code 2>/dev/null |
awk -v sta="$STA" -v ap="$AP" '
{
    t = $1; st = $2; ra = $3; ta = $4; retry = $5; code = $6 $7
    if (st == "0x001d") { acks[++na] = t " " ra; next }
    if (!((ra == sta && ta == ap) || (ra == ap && ta == sta))) next
    s = st (code != "" ? ":" code + 0 : "") (retry == "1" || retry == "True" ? "R" : "")
    line = line (line == "" ? "" : " ") s
    frames[++nf] = t " " ta
}
END {
    print line
    for (i = 1; i <= nf; ++i) {
        split(frames[i], f, " ")
        ok = 0
        for (k = 1; k <= na && !ok; ++k) {
            split(acks[k], a, " ")
            if (a[2] == f[2] && a[1] > f[1] && a[1] - f[1] <= 0.001) ok = 1
        }
        if (!ok) un = un (un == "" ? "" : " ") (f[2] == sta ? "station" : "ap")
    }
    print "unacknowledged " (un == "" ? "none" : un)
}'
