#!/bin/sh
# The successful association completions the OS was told of, against the
# capture: the request and response each completion carries are as long as
# the bodies of the station's (re)association request and the AP's
# successful response that tshark reads, exchange by exchange, in order.
# Usage: completion_frames.sh TIMELINE PCAP STATION
T=$1 P=$2 STA=$3
told=$(grep -o 'ASSOCIATION_COMPLETION on port 0 ([0-9]* bytes): [^,]*, status 0 (success), reassociation [0-9/]*, request [0-9]* at [0-9]*, response [0-9]*' "$T" |
    sed 's/.*request \([0-9]*\) at [0-9]*, response \([0-9]*\)$/\1 \2/')
air=$(tshark -r "$P" -Y "wlan.fc.type_subtype <= 3 && (wlan.ta == $STA || wlan.ra == $STA) && wlan.fc.retry == 0" \
    -T fields -e wlan.fc.type_subtype -e frame.len -e radiotap.length -e radiotap.flags.fcs -e wlan.fixed.status_code 2>/dev/null |
    awk '{ n = $2 - $3 - 24 - ($4 == "1" || $4 == "True" ? 4 : 0)
           if ($1 == "0x0000" || $1 == "0x0002") req = n
           else if ($5 + 0 == 0 && req != "") { print req, n; req = "" } }')
if [ -n "$told" ] && [ "$told" = "$air" ]; then
    echo "completion frames as captured: $(echo "$told" | wc -l)"
else
    echo "told:"; echo "$told"; echo "captured:"; echo "$air"
fi
