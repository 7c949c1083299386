#!/bin/sh
# The CCKM elements of each reassociation request in a capture, checked
# with OpenSSL: its MIC must be HMAC-MD5 under the KRK over the station's
# address, the BSSID, the request's WPA element, the time stamp and the
# request number (the element's first 8 bytes of it). One line per request:
# "cckm request N: MIC <hex>, OpenSSL <hex>: agrees" (or "differs").
# Usage: cckm_mic.sh PCAP KRK
P=$1 KRK=$2
tshark -r "$P" -Y 'wlan.fc.type_subtype == 2' -T json -x 2>/dev/null |
awk -v krk="$KRK" '
function hex(s,   v, i) {
    v = 0
    for (i = 1; i <= length(s); ++i) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
    return v
}
/"wlan.sa_raw"/ { getline; if (sa == "") { gsub(/[^0-9a-f]/, ""); sa = $0 } }
/"wlan.bssid_raw"/ { getline; if (bssid == "") { gsub(/[^0-9a-f]/, ""); bssid = $0 } }
/"wlan.tag_raw"/ {
    getline; gsub(/[^0-9a-f]/, "")
    if (substr($0, 1, 2) == "9c") cckm = $0
    if (substr($0, 1, 2) == "dd" && substr($0, 5, 8) == "0050f201") wpa = $0
}
/^  }/ {
    if (cckm != "") {
        ts = substr(cckm, 13, 16); rn = substr(cckm, 29, 8); mic = substr(cckm, 37, 16)
        cmd = "printf %s " sa bssid wpa ts rn " | xxd -r -p | openssl dgst -md5 -mac HMAC -macopt hexkey:" krk
        cmd | getline out; close(cmd)
        sub(/.*= /, "", out)
        printf "cckm request %d: MIC %s, OpenSSL %s: %s\n", hex(substr(rn, 7, 2) substr(rn, 5, 2) substr(rn, 3, 2) substr(rn, 1, 2)),
               mic, substr(out, 1, 16), mic == substr(out, 1, 16) ? "agrees" : "differs"
    }
    sa = bssid = cckm = wpa = ""
}'
