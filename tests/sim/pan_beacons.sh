#!/bin/sh
# The pan-lower scenario's capture as tshark dissects it: the count of
# malformed frames and expert notes, then one line for the beacons from the
# PAN's BSSID: their count, how many are not one interval (102400 us) of TSF
# and of capture time (within 1 us) after the one before, the DTIM counts in
# order, and the SSID, interval and DTIM period they all carry.
# Usage: pan_beacons.sh SIMULATOR PCAP [more simulator options]
SIM=$1 P=$2
shift 2
"$SIM" --scenario pan-lower --pcap "$P" "$@" >/dev/null || { echo "exit $?"; exit 1; }
echo "malformed $(tshark -r "$P" -Y '_ws.malformed || _ws.expert' -T fields -e frame.number 2>/dev/null | wc -l)"
tshark -r "$P" -Y 'wlan.fc.type_subtype == 8 && wlan.bssid == 02:57:56:50:41:01' -T fields -E separator=';' \
    -e wlan.fixed.timestamp -e frame.time_epoch -e wlan.tim.dtim_count -e wlan.ssid -e wlan.fixed.beacon \
    -e wlan.tim.dtim_period 2>/dev/null |
awk -F';' '
NR > 1 {
    if ($1 - tsf != 102400) off++
    d = ($2 - at) * 1000000
    if (d < 102399 || d > 102401) off++
}
{
    tsf = $1; at = $2; n++
    counts = counts $3
    kinds[$4 " " $5 " " $6] = 1
}
END {
    for (k in kinds) carried = carried " [" k "]"
    printf "beacons %d, off %d, DTIM counts %s,%s\n", n, off + 0, counts, carried
}'
