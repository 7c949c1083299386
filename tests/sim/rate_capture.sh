#!/bin/sh
# The rate scenario's capture as tshark reads it: the count of malformed
# frames; how many rates the station's data went at; how many of its data
# attempts were retries; and the ACKs to the station that follow no frame of
# it to the AP (an ACK comes only after a frame the AP decoded, within the
# longest frame's time; other frames may start between the two; each frame
# earns one ACK).
# Usage: rate_capture.sh PCAP STATION AP
P=$1 STA=$2 AP=$3
echo "malformed $(tshark -r "$P" -Y '_ws.malformed' -T fields -e frame.number 2>/dev/null | wc -l)"
tshark -r "$P" -T fields -E separator=' ' -E occurrence=f -e frame.time_epoch -e wlan.fc.type_subtype -e wlan.ra -e wlan.ta \
    -e wlan.fc.retry -e radiotap.datarate -e radiotap.mcs.index 2>/dev/null |
awk -v sta="$STA" -v ap="$AP" '
{
    t = $1; st = $2; ra = $3; ta = $4; retry = $5; rate = $6; mcs = $7
    if (st == "0x001d") {
        if (ra != sta) next
        if (last == "" || t - last > 0.015) ++orphans
        last = ""
        next
    }
    if (ta == sta && ra == ap) last = t
    if (ta == sta && ra == ap && (st == "0x0020" || st == "0x0028")) {
        ++data
        if (retry == "1" || retry == "True") ++retries
        key = (mcs != "" ? "mcs" mcs : "r" rate)
        if (!(key in rates)) { rates[key] = 1; ++nrates }
    }
}
END {
    print "data rates " (nrates >= 3 ? "several" : nrates + 0)
    print "retries " (retries > 0 ? "some" : "none") " of " (data > 0 ? "the data" : "no data")
    print "orphan acks " orphans + 0
}'
