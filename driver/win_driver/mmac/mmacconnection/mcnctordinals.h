// Ordinals of the lower MAC's MIB that the connection service reads or keeps.
#pragma once

#include "mmac/mmacal/mmacordinals.h"
#include "wvx/types.h"

// Var-len ordinals.
constexpr ULONG MIB_VORD_JOIN_BEACON = 8;
constexpr ULONG MIB_VORD_BSS_BEACON = 9;
constexpr ULONG MIB_VORD_SCHED_QOS_MAP = 12;
constexpr ULONG MIB_VORD_DESIRED_PHY_LIST = 13;
constexpr ULONG MIB_VORD_PAN_RXON = 48;
constexpr ULONG MIB_VORD_PAN_RXON_SENT = 49;

// Fixed ordinals with published numbers.
constexpr ULONG MIB_ORD_PREAMBLE_MODE = 954;
constexpr ULONG MIB_ORD_OPERATIONAL_RATES = 961;
constexpr ULONG MIB_ORD_HT_RATES = 962;
constexpr ULONG MIB_ORD_BSS_RATES = 963;
constexpr ULONG MIB_ORD_BSS_RATES_2 = 964;
constexpr ULONG MIB_ORD_ALIVE_STATUS_FLAG_MCNCT = 969;
constexpr ULONG MIB_ORD_ANTENNA_FIXED = 987;
// Forced transmit parameters 2 and 5 of the diagnostic service.
constexpr ULONG MIB_ORD_SV_TX_PARAM_2 = 986;
constexpr ULONG MIB_ORD_SV_TX_PARAM_5 = 990;
constexpr ULONG MIB_ORD_RADIO_OFF_MCNCT = 1001;
constexpr ULONG MIB_ORD_DIVERSITY_11A = 1336;
constexpr ULONG MIB_ORD_DIVERSITY_11B = 1337;
constexpr ULONG MIB_ORD_DIVERSITY_11G = 1338;
constexpr ULONG MIB_ORD_DOT11_CURRENT_CHANNEL = 1348;
constexpr ULONG MIB_ORD_MAX_RATE_1 = 1354;
constexpr ULONG MIB_ORD_DOT11_CURRENT_FREQUENCY = 1349;
constexpr ULONG MIB_ORD_RX_CHAIN_STATE = 1356;
constexpr ULONG MIB_ORD_SNIFFER_BAND_MCNCT = 1370;
constexpr ULONG MIB_ORD_SNIFFER_CHANNEL_MCNCT = 1371;
constexpr ULONG MIB_ORD_SCAN_DONE_FLAG = 1377;
constexpr ULONG MIB_ORD_HT_MODE = 1408;
constexpr ULONG MIB_ORD_HT_CHANNEL_MODE_52 = 1409;
constexpr ULONG MIB_ORD_HT_CHANNEL_MODE_24 = 1410;
constexpr ULONG MIB_ORD_TX_CHANNEL_WIDTH = 1411;
constexpr ULONG MIB_ORD_MIMO_PS_MODE = 1412;
constexpr ULONG MIB_ORD_CAM_MIMO = 1435;
constexpr ULONG MIB_ORD_NETMON_CHANNEL_HRDSSS_MCNCT = 1459;
constexpr ULONG MIB_ORD_NETMON_FREQUENCY_MCNCT = 1460;
constexpr ULONG MIB_ORD_NETMON_CHANNEL_MCNCT = 1461;
constexpr ULONG MIB_ORD_DOT11_CURRENT_OPERATION_MODE_MCNCT = 1462;
constexpr ULONG MIB_ORD_RLC_ALL_CHAINS = 1516;
constexpr ULONG MIB_ORD_JOIN_1520 = 1520;

// Numbered by this driver (no published number).
constexpr ULONG MIB_ORD_CURRENT_ANTENNA = 1359;
constexpr ULONG MIB_ORD_ANTENNA_FORCED = 1217;
constexpr ULONG MIB_ORD_RX_CHAIN_CONFIG = 1218;
constexpr ULONG MIB_ORD_MAX_RX_CHAINS = 1212;
constexpr ULONG MIB_ORD_HT_PROTECTION_MODE = 1213;
constexpr ULONG MIB_ORD_MMAC_CONN_PRIORITY_SWITCH = 1214;
constexpr ULONG MIB_ORD_MAX_RATE_2 = 1355;
constexpr ULONG MIB_ORD_RS_HT_FLAGS = 1413;
constexpr ULONG MIB_ORD_SNIFFER_CHANNEL_WIDTH = 1414;

// The operation mode of a network monitor.
constexpr ULONG MCNCT_OPERATION_MODE_NETMON = 0x80000000;
// The reset level that restarts the lower MAC's services.
constexpr ULONG MCNCT_RESET_LEVEL_SV = 3;
