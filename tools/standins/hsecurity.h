// Stand-ins of the security service's parts not built yet, on the built
// service "HmacSecurityService" (whose start registers them):
//  - privacy filtering: on transmit, data frames are dropped while the active
//    BSS is in SA_STATE_ENCR_NOT_DEFINED, or in SA_STATE_ENCR_NOT_READY unless
//    they are EAPOL frames (sent unprotected); in SA_STATE_ENCR_READY they go
//    out protected (EAPOL unprotected in the WEP modes); without an active
//    BSS they are left as they are. On receive, unprotected data frames other than EAPOL are dropped
//    while OID_DOT11_EXCLUDE_UNENCRYPTED is 1. The exemption list OID is
//    stored, not applied.
//  - TKIP countermeasures: a MIC failure is only indicated to the operating
//    system (NDIS_STATUS_DOT11_TKIPMIC_FAILURE); the PMKID OID, CCKM and the
//    KRK are ignored.
//  - the security statistics and diagnostic views: nothing (not supported).
// Beside them, for tests and scenarios that key the lower MAC directly: the
// lower MAC's key requests through the upper MAC's pass-through, and an
// observer of the MIC failures the lower MAC reports.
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
// The MIC failures the observer saw (upper-MAC event 375).
std::vector<MicFailure>& micFailures();
// Records event 375 on a stand-in service of its own (the TKIP handler of the
// security service is served in RSNA mode only).
void observeMicFailures(FLOW_PROCESSOR* upperMac);

// OID_ZWLAN_KEY_SET / OID_ZWLAN_KEY_DEL through the upper MAC's pass-through, on `port`.
NTSTATUS setKey(FLOW_PROCESSOR* upperMac, const KEY_SET_REQUEST& request, ULONG port = 0);
NTSTATUS deleteKey(FLOW_PROCESSOR* upperMac, const KEY_DEL_REQUEST& request, ULONG port = 0);
// The lower-MAC ordinal 1522 (non-zero: the main port's frames skip per-frame security).
NTSTATUS setSecMode(FLOW_PROCESSOR* upperMac, ULONG value);

// The unprotected data frames the receive filter took so far, and the
// transmit filter's drops.
unsigned& unencryptedDrops();
unsigned& txDrops();
void reset();

}  // namespace hsec
