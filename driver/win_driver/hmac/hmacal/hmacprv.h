// What the upper MAC's own files share: the lower-MAC ordinals they read.
#pragma once

#include "mmac/mmacal/mmacordinals.h"
#include "wvx/types.h"

struct FLOW_PROCESSOR;

// Lower-MAC ordinals read by the upper MAC: the network-monitor mode, the PHY
// mask and the setup mark of mmacordinals.h.

// Network-monitor modes of the lower MAC: 0 and 2 monitor, 1 and 3 station.
constexpr ULONG HMAC_NETMON_MONITOR_0 = 0;
constexpr ULONG HMAC_NETMON_STATION_1 = 1;
constexpr ULONG HMAC_NETMON_MONITOR_2 = 2;
constexpr ULONG HMAC_NETMON_OFF = 3;

// The lower MAC's network-monitor mode, 3 when it cannot be read.
ULONG hmacPrvReadNetmonMode(FLOW_PROCESSOR* fp);
// A fixed lower-MAC ordinal; false when it cannot be read.
bool hmacPrvReadLowerOrdinal(FLOW_PROCESSOR* fp, ULONG ordinal, ULONG* value);
// The length of a raw device notification (status 0x6004xxxx) as it is
// passed up: the receive buffer's length word in front of it (the NIC layer
// checked it against the buffer), never more than a receive buffer holds; 0
// without a buffer.
ULONG hmacPrvRawNotificationLength(const void* buffer);
