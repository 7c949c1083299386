// BSS table updates from beacons and probe responses, and the parsed beacon
// the lower MAC receives.
#pragma once

#include "hmac/hmacmgmtframe/hmacmgmtframe.h"

constexpr ULONG HMFM_HT_CAP_LENGTH = 26;   // what the HT data reads of each element
constexpr ULONG HMFM_HT_INFO_LENGTH = 22;

// Updates (or creates) the record of the frame's key from a beacon or probe
// response body; *out gets the record's key.
NTSTATUS hmfmUpdateBssEntry(HMFM_CONTEXT* c, CURRENT_FLOW* flow, UCHAR* body, ULONG length,
                            const HMAC_RX_INDICATION* ind, const UCHAR* header, MIB_BSS_KEY* out,
                            UCHAR* outChanged, UCHAR* outActive, bool beacon);
// The same for a beacon and for a probe response.
NTSTATUS hmfmBcnUpdateBssEntry(HMFM_CONTEXT* c, CURRENT_FLOW* flow, UCHAR* body, ULONG length,
                               const HMAC_RX_INDICATION* ind, const UCHAR* header, MIB_BSS_KEY* out,
                               UCHAR* outChanged, UCHAR* outActive);
NTSTATUS hmfmProbResUpdateBssEntry(HMFM_CONTEXT* c, CURRENT_FLOW* flow, UCHAR* body, ULONG length,
                                   const HMAC_RX_INDICATION* ind, const UCHAR* header, MIB_BSS_KEY* out,
                                   UCHAR* outChanged, UCHAR* outActive);
// BSSID and source address of a management header by the BSS mode (ESS or
// IBSS; other modes fail).
NTSTATUS hmfmGetBssidFromMacHdr(const UCHAR* header, ULONG mode, UCHAR* out);
NTSTATUS hmfmGetSourceAddrFromMacHdr(const UCHAR* header, ULONG mode, UCHAR* out);
// Whether the lower MAC allows an IBSS on the channel of the band.
NTSTATUS hmfmIsAllowedIBSSChan(HMFM_CONTEXT* c, CURRENT_FLOW* flow, UCHAR channel, ULONG band, UCHAR* allowed);
// Tells the lower MAC the active BSS changed: the parsed beacon, then the BSSID.
NTSTATUS hmfmNotifyMmacBssTableActiveChanged(HMFM_CONTEXT* c, CURRENT_FLOW* flow, const MIB_BSS_KEY* key);
// Event 128: the candidate's parsed beacon to the lower MAC (reason 9).
NTSTATUS hmfmEvAttemptToConnect(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
