// Stand-in of the upper MAC's security association (not built yet): it
// sends the lower MAC the key requests a test or tool tells it to, writes
// the lower-MAC ordinal 1522 when told, and records the TKIP MIC failures
// the lower MAC reports (upper-MAC event 375). While OID_DOT11_EXCLUDE_UNENCRYPTED
// is set (upper-MAC event 79) it takes the station port's unprotected data
// frames (event 238) as handled, so that they are not indicated; 802.1X frames pass.
#pragma once

#include <array>
#include <vector>

#include "common/fp/flowprocessor.h"
#include "mmac/mmacsecurity/mmacsecurity.h"

namespace hsec {

struct MicFailure {
    std::array<UCHAR, 6> transmitter{};
    UCHAR pairwise = 0;
    ULONG keyIndex = 0;
};
std::vector<MicFailure>& micFailures();

// OID_ZWLAN_KEY_SET / OID_ZWLAN_KEY_DEL through the upper MAC's pass-through, on `port`.
NTSTATUS setKey(FLOW_PROCESSOR* upperMac, const KEY_SET_REQUEST& request, ULONG port = 0);
NTSTATUS deleteKey(FLOW_PROCESSOR* upperMac, const KEY_DEL_REQUEST& request, ULONG port = 0);
// The lower-MAC ordinal 1522 (non-zero: the main port's frames skip per-frame security).
NTSTATUS setSecMode(FLOW_PROCESSOR* upperMac, ULONG value);

// Registered by the stand-in of service 13 on event 375.
NTSTATUS recordMicFailure(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);

// Registered by the stand-in of service 13 on events 79 and 238; the setting
// is the service's own (the first byte of its data).
NTSTATUS excludeUnencrypted(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS dropUnencrypted(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
// The unprotected data frames taken so far.
unsigned& unencryptedDrops();

}  // namespace hsec
