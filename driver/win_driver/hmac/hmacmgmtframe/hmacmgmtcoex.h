// 20/40 BSS coexistence reports to an HT access point on 2.4 GHz: which
// channels carry BSSs that are not HT or forbid 40 MHz operation.
#pragma once

#include "hmac/hmacmgmtframe/hmacmgmtframe.h"

constexpr ULONG HMFM_COEX_REPORT_SIZE = 256;  // byte 0: width request; byte channel + 1: marked
constexpr USHORT HMFM_COEX_DEFAULT_INTERVAL = 300;  // s
constexpr USHORT HMFM_COEX_MAX_INTERVAL = 1000;
constexpr UCHAR HMFM_COEX_LAST_CHANNEL = 14;  // the 2.4 GHz channels a report marks

// The access point's parameters from an element table: the report interval in
// seconds (0: none) and whether it asks for reports.
NTSTATUS prvHmfmGetCoex2040Params(const IE_DESC* table, ULONG band, USHORT* interval, UCHAR* asked);
// Fills the report buffer from the station-port records.
NTSTATUS prvHmfmBuildCoex2040Report(HMFM_CONTEXT* c, UCHAR* report);

// Registers the coexistence events with the service.
void hmfmRegisterCoexEvents(SERVICE_HEADER* s);
