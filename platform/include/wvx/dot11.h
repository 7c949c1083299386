// Native 802.11 structures of the NDIS interface the driver exchanges with the
// operating system.
#pragma once

#include "wvx/ndis.h"

extern "C++" {

constexpr ULONG DOT11_SSID_MAX_LENGTH = 32;

struct DOT11_SSID {
    ULONG uSSIDLength;
    UCHAR ucSSID[DOT11_SSID_MAX_LENGTH];
};
static_assert(sizeof(DOT11_SSID) == 36);

constexpr UCHAR DOT11_EXTSTA_RECV_CONTEXT_REVISION_1 = 1;

// The receive context indicated with every received frame (media-specific
// information of the list).
struct DOT11_EXTSTA_RECV_CONTEXT {
    NDIS_OBJECT_HEADER Header;
    ULONG uReceiveFlags;
    ULONG uPhyId;
    ULONG uChCenterFrequency;
    USHORT usNumberOfMPDUsReceived;
    LONG lRSSI;
    UCHAR ucDataRate;
    ULONG uSizeMediaSpecificInfo;
    PVOID pvMediaSpecificInfo;
    alignas(8) ULONGLONG ullTimestamp;
};
static_assert(sizeof(DOT11_EXTSTA_RECV_CONTEXT) == 48);
static_assert(offsetof(DOT11_EXTSTA_RECV_CONTEXT, lRSSI) == 20);
static_assert(offsetof(DOT11_EXTSTA_RECV_CONTEXT, ullTimestamp) == 40);
constexpr USHORT DOT11_SIZEOF_EXTSTA_RECV_CONTEXT_REVISION_1 = sizeof(DOT11_EXTSTA_RECV_CONTEXT);

}  // extern "C++"
