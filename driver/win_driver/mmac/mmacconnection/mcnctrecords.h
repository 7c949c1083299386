// The connection service's records: the receiver configuration (full and
// associated forms), the beacon timing, the join request, the station
// command, the U-APSD command and the parsed beacon of a BSS.
#pragma once

#include <cstddef>

#include "common/utilities/utilframe.h"
#include "mmac/mmacal/mmacrxon.h"
#include "tesk/mhiff.h"
#include "wvx/ndis.h"

#pragma pack(push, 1)

struct RXON_TIMING_CMD {
    ULONGLONG timestamp;
    USHORT beaconInterval;
    USHORT atimWindow;
    ULONG beaconInitValue;
    USHORT listenInterval;
    USHORT reserved;
};
static_assert(sizeof(RXON_TIMING_CMD) == 20);
static_assert(offsetof(RXON_TIMING_CMD, beaconInitValue) == 12);
static_assert(offsetof(RXON_TIMING_CMD, listenInterval) == 16);

// The upper MAC's join request; the service reads only the named fields.
struct JOIN_REQUEST {
    UCHAR upper1[136];
    USHORT channel;
    USHORT reserved1;
    UCHAR htAllowed;
    UCHAR join1520;
    UCHAR upper2[6];
    UCHAR bssid[6];
    USHORT reserved2;
    ULONG bssType;
    USHORT beaconInterval;  // TU
    UCHAR upper3[22];
    USHORT band;
    USHORT phy;
    UCHAR upper4[4];
};
static_assert(sizeof(JOIN_REQUEST) == 192);
static_assert(offsetof(JOIN_REQUEST, htAllowed) == 140);
static_assert(offsetof(JOIN_REQUEST, bssid) == 148);
static_assert(offsetof(JOIN_REQUEST, bssType) == 156);
static_assert(offsetof(JOIN_REQUEST, beaconInterval) == 160);
static_assert(offsetof(JOIN_REQUEST, band) == 184);
static_assert(offsetof(JOIN_REQUEST, phy) == 186);

// A link the upper MAC adds or removes.
struct MCNCT_LINK_OID {
    UCHAR mac[6];
    UCHAR kind;  // 0 a peer, 1 the AP
};
static_assert(sizeof(MCNCT_LINK_OID) == 7);
static_assert(offsetof(MCNCT_LINK_OID, kind) == 6);

// An HT action frame the upper MAC received: its sender, category, action,
// first body byte and the frame's length.
struct MCNCT_HT_ACTION_OID {
    UCHAR mac[6];
    UCHAR category;
    UCHAR action;
    UCHAR body;
    UCHAR reserved[3];
    ULONG frameLength;
};
static_assert(sizeof(MCNCT_HT_ACTION_OID) == 16);
static_assert(offsetof(MCNCT_HT_ACTION_OID, category) == 6);
static_assert(offsetof(MCNCT_HT_ACTION_OID, body) == 8);
static_assert(offsetof(MCNCT_HT_ACTION_OID, frameLength) == 12);

// The upper MAC's U-APSD request; the service reads only the named fields.
struct MCNCT_APSD_OID {
    UCHAR enabled;
    UCHAR qosInfo;  // bits 1-3 the trigger TID
    UCHAR reserved1[6];
    ULONG period;   // microseconds
    UCHAR upper[44];
};
static_assert(sizeof(MCNCT_APSD_OID) == 56);
static_assert(offsetof(MCNCT_APSD_OID, period) == 8);

// The station command (ADD_STA_CMD) is in tesk/mhiff.h.


#pragma pack(pop)

// The parsed beacon of one BSS, as the upper MAC writes it (the TSF on a
// 4-byte boundary, as the 32-bit layout has it).
constexpr ULONG PARSED_BEACON_IE_BYTES = 2312;
#pragma pack(push, 4)
struct PARSED_BEACON {
    UCHAR header[6];
    UCHAR bssid[6];
    ULONGLONG timestamp;
    USHORT beaconInterval;
    USHORT capability;
    IE_DESC ieTable[UTIL_IE_SLOTS];
    UCHAR* ieBytes;
    UCHAR elements[PARSED_BEACON_IE_BYTES];
};
#pragma pack(pop)
static_assert(offsetof(PARSED_BEACON, timestamp) == 12);
static_assert(offsetof(PARSED_BEACON, capability) == 22);
static_assert(offsetof(PARSED_BEACON, ieTable) == 24);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(PARSED_BEACON, ieBytes) == 1344);
static_assert(offsetof(PARSED_BEACON, elements) == 1348);
static_assert(sizeof(PARSED_BEACON) == 3660);
#endif
constexpr ULONG PARSED_BEACON_HEADER_BYTES = 24;

// Capability bits of a beacon.
constexpr USHORT DOT11_CAP_ESS = 0x0001;
constexpr USHORT DOT11_CAP_SHORT_PREAMBLE = 0x0020;
constexpr USHORT DOT11_CAP_SHORT_SLOT = 0x0400;
