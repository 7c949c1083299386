#!/bin/sh
# The secure scenario's time line and exit code, then its capture as tshark
# decrypts it with the keys the scenario prints: the count of malformed frames, then one word per
# protected data frame in order: its sender (S the station, A the AP to the
# station, G the AP to its group), its counter (TSC or PN; the WEP IV's
# first byte), "+" when tshark decrypted it (an LLC header behind the IV),
# "-" when not.
# Usage: secure_capture.sh SIMULATOR CIPHER PCAP [more simulator options]
SIM=$1 CIPHER=$2 P=$3
shift 3
out=$("$SIM" --scenario secure --cipher "$CIPHER" --pcap "$P" "$@")
code=$?
printf '%s\nexit %s\n' "$out" "$code"
keys=$(printf '%s\n' "$out" | sed -n 's/.*tshark: \(.*\) -r .*/\1/p')
[ -n "$keys" ] || { echo "no tshark option"; exit 1; }
eval "set -- $keys"
echo "malformed $(tshark -r "$P" "$@" -Y '_ws.malformed' -T fields -e frame.number 2>/dev/null | wc -l)"
tshark -r "$P" "$@" -Y 'wlan.fc.type == 2 && wlan.fc.protected == 1' -T fields -E separator=';' \
    -e wlan.fc.tods -e wlan.ra -e wlan.ccmp.extiv -e wlan.tkip.extiv -e wlan.wep.iv -e llc.type 2>/dev/null |
awk -F';' '
function hex(s,   v, i) {
    v = 0
    for (i = 3; i <= length(s); ++i) v = v * 16 + index("0123456789abcdef", tolower(substr(s, i, 1))) - 1
    return v
}
{
    who = $1 == "1" ? "S" : ($2 == "ff:ff:ff:ff:ff:ff" ? "G" : "A")
    counter = $3 != "" ? $3 : ($4 != "" ? $4 : substr($5, 1, 4))
    line = line (line == "" ? "" : " ") who hex(counter) ($6 != "" ? "+" : "-")
}
END { print line }'
