// Ordinals of the lower MAC's MIB that more than one of its services use.
// (The card family's presets are in tesk/mhiff.h.)
#pragma once

#include "wvx/types.h"

constexpr ULONG MIB_ORD_BEACON_INTERVAL = 967;  // TU
constexpr ULONG MIB_ORD_NETMON_MODE = 1372;
constexpr ULONG MIB_ORD_APSD_ENABLED = 1378;
constexpr ULONG MIB_ORD_KEEP_ALIVE_PERIOD = 1383;  // seconds
constexpr ULONG MIB_ORD_HW_PHY_MASK = 1384;  // the SKU's PHY capabilities
constexpr ULONG MIB_ORD_LED_TRAFFIC_COUNT = 953;  // bytes moved since the LED last looked
constexpr ULONG MIB_ORD_RADIO_OFF = 1001;          // 1 while the radio is off
constexpr ULONG MIB_ORD_CARD_RADIO_STATE = 1002;   // 1 while a hardware cause holds it off
constexpr ULONG MIB_ORD_POWER_CONSTRAINT = 1330;
constexpr ULONG MIB_ORD_MEASURE_CHANNEL_LOAD = 1331;  // ms added to the upper MAC's scan watchdog
constexpr ULONG MIB_ORD_TRAFFIC_LOAD = 997;
constexpr ULONG MIB_ORD_COEX_ENABLED = 1523;
constexpr ULONG MIB_ORD_COEX_1524 = 1524;  // the coexistence system mode; after a coexistence abort 1 re-opens the envelope
constexpr ULONG MIB_ORD_COEX_RADIO_OWNERSHIP = 1525;  // 1 while the firmware gives the radio to the driver
constexpr ULONG MIB_ORD_LED_CMD_COUNT = 1332;
constexpr ULONG MIB_ORD_TEMPERATURE = 1418;        // kelvin
constexpr ULONG MIB_ORD_CT_KILL_TEMP = 1533;
constexpr ULONG MIB_ORD_NIC_OWNERSHIP = 1537;      // 1 while the management engine owns the radio
constexpr ULONG MIB_ORD_SETUP_COMPLETE = 1458;  // 1 once the first setup is done
constexpr ULONG MIB_VORD_APSD_CONFIG = 11;
constexpr ULONG MIB_VORD_UCODE_STATS = 28;  // the last firmware statistics, family-independent layout
constexpr ULONG MIB_VORD_MMAC_RESET_INFO = 5;  // an MMAC_RESET_INFO
// The lower MAC's reset record.
struct MMAC_RESET_INFO {
    ULONG level;
    ULONG kind;
    ULONG rereadNvm;
};
static_assert(sizeof(MMAC_RESET_INFO) == 12);
constexpr ULONG RESET_LEVEL_NONE = 0, RESET_LEVEL_PHY = 1, RESET_LEVEL_MAC = 2, RESET_LEVEL_SV = 3;
constexpr ULONG RESET_KIND_REGULAR = 0, RESET_KIND_NO = 1, RESET_KIND_REDUCED = 2,
                RESET_KIND_TIMING = 3, RESET_KIND_REGULAR_CALIB = 4, RESET_KIND_REDUCED_CALIB = 5,
                RESET_KIND_WOW = 6, RESET_KIND_REGULAR_NO_RXON = 7;
// The transmit settings (the fragmentation threshold is kept less 42 bytes).
constexpr ULONG MIB_ORD_FRAGMENTATION_THRESHOLD = 1;
constexpr ULONG MIB_ORD_RTS_THRESHOLD = 2;
constexpr ULONG MIB_ORD_AUTO_CONFIG_ENABLED = 3;
constexpr ULONG MIB_ORD_CTS_TO_SELF = 4;
constexpr ULONG MIB_ORD_PACKET_BURST = 5;  // numbered by this driver: 1 with packet burst on
constexpr ULONG MIB_ORD_CURRENT_TX_RATE = 6;  // numbered by this driver: the data rate word in use
constexpr ULONG MIB_ORD_ANTENNA_IN_USE = 1335;  // the antenna the diagnostic BSS view shows
// Transmit counters.
constexpr ULONG MIB_ORD_TX_BYTE_COUNT = 92;
constexpr ULONG MIB_ORD_DOT11_FAILED_COUNT = 94;
constexpr ULONG MIB_ORD_DOT11_TRANSMITTED_FRAME_COUNT = 95;
constexpr ULONG MIB_ORD_TX_ABORTED_COUNT = 96;
constexpr ULONG MIB_ORD_TX_FRAGMENT_STAT = 97;
constexpr ULONG MIB_ORD_TX_RETRY_TOTAL = 98;  // numbered by this driver
constexpr ULONG MIB_ORD_ASSOC_PHY_ID = 1364;  // the DOT11 PHY id of the association
// Forced transmit parameters of the diagnostic service (0xFFFFFFFF: not forced).
constexpr ULONG MIB_ORD_SV_TX_PARAM_1 = 985;
constexpr ULONG MIB_ORD_SV_TX_PARAM_4 = 989;
constexpr ULONG MIB_ORD_SV_TX_PARAM_UNSET = 0xFFFFFFFF;
// Stations of an IBSS known to be awake (bit i: station id i).
constexpr ULONG MIB_ORD_IBSS_AWAKE_STA_MASK = 991;
constexpr ULONG MIB_ORD_PS_MODE = 1350;  // the power-save mode (0: none)
// Stations of the soft access point in power save, and those with frames waiting.
constexpr ULONG MIB_ORD_PAN_PS_STA_MASK = 1340;
constexpr ULONG MIB_ORD_IBSS_PS_STATE = 992;  // bit n: station n is awake in the IBSS
constexpr ULONG MIB_ORD_PAN_TIM_STA_MASK = 1341;
// Aggregation asks every unicast frame to be protected.
constexpr ULONG MIB_ORD_AGG_FLAG_1539 = 1539;
constexpr ULONG MIB_ORD_AGG_FLAG_1540 = 1540;
// Link quality: the estimate the upper MAC reads, what it is made of, and what
// the receive path and the statistics give the link speed and the SNR.
constexpr ULONG MIB_ORD_LINK_QUALITY_ESTIMATE = 1351;  // 0..100
constexpr ULONG MIB_ORD_FCS_ERROR_DELTA = 1360;
constexpr ULONG MIB_ORD_RX_FLAGGED_DELTA = 1361;
constexpr ULONG MIB_ORD_AVG_TX_PACKETS_PER_SEC = 996;
constexpr ULONG MIB_ORD_RX_AIR_TIME_TOTAL = 1208;     // microseconds of every received frame
constexpr ULONG MIB_ORD_FCS_ERROR_COUNT_PREV = 1352;  // the FCS-error count at the last delta
constexpr ULONG MIB_ORD_RX_FLAGGED_COUNT_PREV = 1353;
constexpr ULONG MIB_ORD_RX_MPDU_STAT_1362 = 1362;  // MPDUs received since the CPU-throughput estimate last looked
constexpr ULONG MIB_ORD_RX_STAT_1363 = 1363;       // rate word of the last received frame
constexpr ULONG MIB_ORD_RX_STAT_1538 = 1538;       // frames received since the last RXON
constexpr ULONG MIB_ORD_TX_BYTES_TOTAL = MIB_ORD_TX_BYTE_COUNT;  // the transmit path's byte counter
// Numbered by this driver (no published number).
constexpr ULONG MIB_ORD_RX_AIR_TIME = 1607;
constexpr ULONG MIB_ORD_TX_MEDIUM_TIME = 1608;
constexpr ULONG MIB_ORD_SNR_CHAIN_A = 1609;
constexpr ULONG MIB_ORD_SNR_CHAIN_B = 1610;
constexpr ULONG MIB_ORD_SNR_CHAIN_C = 1611;
// PS-Poll answers in flight.
constexpr ULONG MIB_ORD_PS_POLL_PENDING = 1342;
// Numbered by this driver (no published number).
constexpr ULONG MIB_ORD_TX_PACKET_ARRAY_COUNT = 1617;
constexpr ULONG MIB_ORD_BAR_FAILED_COUNT = 1618;
// Transmit counters of the completions (numbered by this driver, 1600 on, but
// for the back-off total, which has its published number).
constexpr ULONG MIB_ORD_TX_BACKOFF_TIME_TOTAL = 1204;  // microseconds
constexpr ULONG MIB_ORD_TX_FAILED_BYTES = 1601;
constexpr ULONG MIB_ORD_TX_AIR_TIME_TOTAL = 1602;      // microseconds
constexpr ULONG MIB_ORD_TX_ATTEMPT_COUNT = 1603;
constexpr ULONG MIB_ORD_TX_RETRY_PERCENT = 1604;
constexpr ULONG MIB_ORD_BAR_SENT_COUNT = 1605;
constexpr ULONG MIB_ORD_TX_INTERNAL_FRAME_COUNT = 1606;
// Per-TID transmit counters: blocks of 17 ordinals, TID-context index 0-16
// from each base (the PAN's group frames, 17, count with management, 16). The
// clock-sync service's statistics read TIDs 0-7 and 16 of each block.
constexpr ULONG MIB_ORD_TID_BLOCK_LENGTH = 17;
constexpr ULONG MIB_ORD_TX_TID_SUCCESS_BASE = 1211;       // frames sent
constexpr ULONG MIB_ORD_TX_TID_BYTES_BASE = 1228;         // bytes of the frames sent
constexpr ULONG MIB_ORD_TX_TID_FAILED_BYTES_BASE = 1245;  // bytes of the frames given up
constexpr ULONG MIB_ORD_TX_TID_ATTEMPTS_BASE = 1262;      // attempts on the air
constexpr ULONG MIB_ORD_TX_TID_FAILED_BASE = 1279;        // frames given up
constexpr ULONG MIB_ORD_TX_TID_BLOCK_1296 = 1296;         // a block this driver does not count: reads 0
constexpr ULONG MIB_ORD_1208 = 1208;                      // a counter this driver does not keep: reads 0
constexpr ULONG MIB_ORD_TID_MEDIUM_TIME = 1313;           // air time used, microseconds
constexpr ULONG MIB_ORD_TX_TID_AIR_TIME_BASE = MIB_ORD_TID_MEDIUM_TIME;
// The upper MAC's policing reads the medium time of TIDs 0-16 through the pass-through.
constexpr ULONG MIB_ORD_TID_MEDIUM_TIME_COUNT = MIB_ORD_TID_BLOCK_LENGTH;
constexpr ULONG MIB_ORD_DOT11_RETRY_COUNT = 7;
constexpr ULONG MIB_ORD_DOT11_MULTIPLE_RETRY_COUNT = 85;
constexpr ULONG MIB_ORD_TX_UNICAST_SUCCESS_COUNT = 86;  // numbered by this driver
// The link-test response's retries and count (the CCX service reads them).
constexpr ULONG MIB_ORD_LINK_TEST_RETRIES = 1381;
constexpr ULONG MIB_ORD_LINK_TEST_COUNT = 1382;
constexpr ULONG MIB_ORD_APSD_DEEP_SLEEP = 1358;
constexpr ULONG MIB_VORD_QOS_PARAMS = 20;
constexpr ULONG MIB_VORD_AC_QUEUE_MAP = 21;
constexpr ULONG MIB_VORD_BACKOFF_TIMES = 22;


// The soft access point: WMM on its port (1 on), and the rate words it
// announces ({OFDM basic, CCK basic, OFDM other, CCK other}; the HT word).
constexpr ULONG MIB_ORD_PAN_QOS_ENABLED = 1343;
constexpr ULONG MIB_ORD_PAN_RATE_WORD_1 = 1345;
constexpr ULONG MIB_ORD_PAN_RATE_WORD_2 = 1346;
