// Ordinals of the lower MAC's MIB that more than one of its services use.
// (The card family's presets are in tesk/mhiff.h.)
#pragma once

#include "wvx/types.h"

constexpr ULONG MIB_ORD_BEACON_INTERVAL = 967;  // TU
constexpr ULONG MIB_ORD_NETMON_MODE = 1372;
constexpr ULONG MIB_ORD_APSD_ENABLED = 1378;
constexpr ULONG MIB_ORD_KEEP_ALIVE_PERIOD = 1383;  // seconds
constexpr ULONG MIB_ORD_HW_PHY_MASK = 1384;  // the SKU's PHY capabilities
constexpr ULONG MIB_ORD_SETUP_COMPLETE = 1458;  // 1 once the first setup is done
constexpr ULONG MIB_VORD_APSD_CONFIG = 11;
// Numbered by this driver (no published number).
constexpr ULONG MIB_ORD_CTS_TO_SELF = 1357;
constexpr ULONG MIB_ORD_APSD_DEEP_SLEEP = 1358;
constexpr ULONG MIB_VORD_QOS_PARAMS = 20;
constexpr ULONG MIB_VORD_AC_QUEUE_MAP = 21;
constexpr ULONG MIB_VORD_BACKOFF_TIMES = 22;

