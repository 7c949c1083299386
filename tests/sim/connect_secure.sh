#!/bin/sh
# The connect scenario with --security: its time line and exit code, then its
# capture as tshark decrypts it with the option the scenario printed last:
# the count of malformed frames, then one word per data frame with a body
# between the station and an AP of the network, in order: its sender (S the
# station, A an AP to the station, G an AP to its group, with the key index
# for a protected one), then 1 to 4 for a message of the 4-way handshake
# (tshark's message number), g1 or g2 for one of the group key handshake, d
# for other data; "*" and its counter (CCMP PN, TKIP TSC; none for WEP) when
# it went protected, "?" when tshark could not decrypt it.
# Usage: connect_secure.sh SIMULATOR STATION PCAP [more simulator options]
SIM=$1 STA=$2 P=$3
shift 3
out=$("$SIM" --scenario connect --pcap "$P" "$@")
code=$?
printf '%s\nexit %s\n' "$out" "$code"
keys=$(printf '%s\n' "$out" | sed -n 's/^tshark \(.*\) -r .*/\1/p')
[ -n "$keys" ] || { echo "no tshark option"; exit 1; }
eval "set -- $keys"
echo "malformed $(tshark -r "$P" "$@" -Y '_ws.malformed' -T fields -e frame.number 2>/dev/null | wc -l)"
tshark -r "$P" "$@" -Y "wlan.fc.type == 2 && (wlan.ta == $STA || wlan.ra == $STA || wlan.ra == ff:ff:ff:ff:ff:ff) && (llc || wlan.fc.protected == 1)" \
    -T fields -E separator=';' -e wlan.ta -e wlan.ra -e wlan.fc.protected -e wlan.wep.key -e llc.type \
    -e wlan_rsna_eapol.keydes.msgnr -e wlan_rsna_eapol.keydes.key_info.key_type -e wlan.ccmp.extiv \
    -e wlan.tkip.extiv 2>/dev/null |
awk -F';' -v sta="$STA" '
function hex(s,   v, i) {
    v = 0
    for (i = 3; i <= length(s); ++i) v = v * 16 + index("0123456789abcdef", tolower(substr(s, i, 1))) - 1
    return v
}
{
    p = ($3 == "1" || $3 == "True")
    who = $1 == sta ? "S" : ($2 == "ff:ff:ff:ff:ff:ff" ? "G" ($4 != "" ? $4 : "") : "A")
    what = "d"
    if ($5 == "0x888e") what = ($7 == "1" || $7 == "True") ? $6 : "g" $6
    counter = $8 != "" ? hex($8) : ($9 != "" ? hex($9) : "")
    line = line (line == "" ? "" : " ") who what (p ? "*" counter : "") ($5 == "" ? "?" : "")
}
END { print line }'
exit 0
