// The upper MAC's MIB "HMAC MIB": its ordinals, registry rows and record sizes,
// the routing tables of "hmacFP" and its service array.
#pragma once

#include "common/fp/flowprocessor.h"
#include "common/mib/mibrecord.h"
#include "common/utilities/osregistry.h"
#include "hmac/hmacal/hmacbssentry.h"
#include "hmac/hmacpolicymanager/hpolicyrecord.h"
#include "wvx/dot11.h"

constexpr char HMAC_MIB_NAME[] = "HMAC MIB";
constexpr char HMAC_FP_NAME[] = "hmacFP";

constexpr ULONG HMAC_NUM_ORDINALS = 80;
constexpr ULONG HMAC_NUM_VAR_LEN_ORDINALS = 15;
constexpr ULONG HMAC_NUM_REGISTRY_ROWS = 186;
#if WVX_NDIS5
// The NDIS 5.1 driver's string twins of five numeric settings follow.
constexpr ULONG HMAC_NUM_REGISTRY_STRING_ROWS = 24;
#else
constexpr ULONG HMAC_NUM_REGISTRY_STRING_ROWS = 19;
#endif
constexpr ULONG HMAC_STA_RECORD_SIZE = 376;
constexpr ULONG HMAC_NUM_SERVICES = 24;
constexpr ULONG HMAC_OID_TABLE_ROWS = 207;
constexpr ULONG HMAC_STATUS_TABLE_ROWS = 59;

// Fixed ordinals (MIB_ORD_HMAC_HANG_REASONS 14 and MIB_ORD_WEV_ENABLED 77 are
// the framework's, the pending counters 59 to 62 the binding's).
constexpr ULONG MIB_ORD_RX_OK_COUNT = 20;
constexpr ULONG MIB_ORD_TX_SUBMITTED_COUNT = 21;
constexpr ULONG MIB_ORD_TX_OK_COUNT = 22;
constexpr ULONG MIB_ORD_TX_QUEUED_COUNT = 23;
constexpr ULONG MIB_ORD_LINK_ACTIVITY = 66;
// Numbered by this driver (no published number).
constexpr ULONG MIB_ORD_SAFE_MODE_ENABLED = 70;
constexpr ULONG MIB_ORD_CONN_PRIORITY_SWITCH = 13;
constexpr ULONG MIB_ORD_LINK_RSSI_AVG = 33;
constexpr ULONG MIB_ORD_LINK_RSSI = 37;
constexpr ULONG MIB_ORD_ISV_SLICE_LENGTH = 50;
constexpr ULONG MIB_ORD_ISV_SLICE_FLAGS = 51;
constexpr ULONG MIB_ORD_EXTSTA_STATE = 54;
constexpr ULONG MIB_ORD_MEDIA_IN_USE = 56;
// The scan service's and those it reads.
constexpr ULONG MIB_ORD_SCAN_COMPLETED_COUNT = 0;
constexpr ULONG MIB_ORD_SCAN_ABORTED_COUNT = 1;
// The policy manager's wireless mode and desired BSS type (protocol 0 CCK,
// 1 OFDM, 2 both; desired type 0 IBSS, 1 infrastructure, 2 and 3 either, 4
// fixed peer; ad hoc 0 allowed, 1 only protected, 2 none).
constexpr ULONG MIB_ORD_WIRELESS_MODE_BAND = 28;  // 0 2.4 GHz, 1 5 GHz, 2 any
constexpr ULONG MIB_ORD_WIRELESS_MODE_PROTOCOL = MIB_ORD_ERP_DEFAULT;  // 29, also the ERP decision
constexpr ULONG MIB_ORD_DESIRED_BSS_TYPE = 30;
constexpr ULONG MIB_ORD_ADHOC_MODE = 31;
constexpr ULONG MIB_ORD_POLICY_APP_FLAG = 38;
constexpr ULONG MIB_ORD_SCAN_MAX_OUT_OF_CHANNEL = 43;  // ms
constexpr ULONG MIB_ORD_SCAN_SUSPEND_TIME = 44;        // ms
constexpr ULONG MIB_ORD_NUM_OF_TSPECS = 45;
constexpr ULONG MIB_ORD_DEFERRED_SCAN_REQ_LEN = 57;
constexpr ULONG MIB_ORD_HIDDEN_NETWORK_ENABLED = 64;
constexpr ULONG MIB_ORD_POLICY_SUSPENDED = 65;
constexpr ULONG MIB_ORD_ROAM_AGGRESSIVENESS = 27;
constexpr ULONG MIB_ORD_IBSS_BAND = 32;
constexpr ULONG MIB_ORD_IBSS_PARAMS_LEN = 58;
constexpr ULONG MIB_ORD_ENCRYPTION_READY_COUNT = 17;  // numbered by this driver (63 is the 802.11h service's, 75 the soft AP's)
constexpr ULONG MIB_ORD_PHY_OID_PENDING = 78;
// The QoS service's: the QoS protocol of the association (1 802.11e, 2 and 3
// WMM) and the block-ack agreements in force.
constexpr ULONG MIB_ORD_NUM_OF_BA_AGREEMENTS = 46;
constexpr ULONG MIB_ORD_QOS_MODE = 48;
// The roaming statistics (numbered by this driver).
constexpr ULONG MIB_ORD_ROAM_COUNT = 47;
constexpr ULONG MIB_ORD_ROAM_RECONNECT_COUNT = 16;  // 74 is the soft access point's band
constexpr ULONG MIB_ORD_ROAM_MISSED_BEACONS_COUNT = 49;
constexpr ULONG MIB_ORD_ROAM_TX_RATE_COUNT = 24;
constexpr ULONG MIB_ORD_ROAM_RSSI_COUNT = 25;
constexpr ULONG MIB_ORD_ROAM_CHANNEL_LOAD_COUNT = 26;
constexpr ULONG MIB_ORD_SCAN_TIMEOUT_LIMIT = 79;
// The connection manager's and those it reads.
constexpr ULONG MIB_ORD_ASSOCIATION_COUNT = 4;
constexpr ULONG MIB_ORD_MEDIA_CONNECT_STATUS = 15;  // 0 connected, 1 disconnected
constexpr ULONG MIB_ORD_HT_ASSOCIATION = 53;
constexpr ULONG MIB_ORD_CONNECTION_STATUS = 55;
constexpr ULONG MIB_ORD_FAT_CHANNEL_INTOLERANT = 68;
constexpr ULONG MIB_ORD_CCX_ENABLED = 69;
constexpr ULONG MIB_ORD_HT_POLICY = 52;  // numbered by this driver: the policy's duplicate-rate byte
// The soft access point's operational state (1 operational) and the DOT11
// association status of its last stop.
constexpr ULONG MIB_ORD_PAN_EXTSTA_STATE = 72;
constexpr ULONG MIB_ORD_PAN_CONNECTION_STATUS = 73;
constexpr ULONG MIB_ORD_PAN_CLIENT_COUNT = 71;  // clients the lower MAC holds, kept by the PAN connection service
constexpr ULONG MIB_ORD_LINK_DEAD_REASON = 76;

// Variable-length ordinals.
constexpr ULONG MIB_VORD_HMAC_RESET_INFO = 1;
constexpr ULONG MIB_VORD_ACTIVE_POLICY = 2;
constexpr ULONG MIB_VORD_ASSOC_REQ_FRAME = 3;   // {u32 body length, body}
constexpr ULONG MIB_VORD_ASSOC_RESP_FRAME = 4;  // {u32 body length, body}
constexpr ULONG MIB_VORD_OS_SCAN_REQUEST = 7;
constexpr ULONG MIB_VORD_DEFERRED_SCAN_REQUEST = 8;
constexpr ULONG MIB_VORD_IBSS_PARAMS = 10;
constexpr ULONG MIB_VORD_CHANNEL_SCAN_STATS = 11;
constexpr ULONG MIB_VORD_ACCUMULATED_SSID = 13;
constexpr ULONG MIB_VORD_CNCT_MAC_ADDRESS = 5;  // the associated BSSID, zeros when not associated
constexpr ULONG MIB_VORD_PRIVACY_EXEMPTION_LIST = 12;  // the operating system's list as set, empty: none
constexpr ULONG MIB_VORD_ASSOC_EXTRA_IES = 14;  // {u32 total, BSSID[6], ..., u32 IE length at 16, IEs from 20}

// MIB_VORD_ACTIVE_POLICY is a CONNECTION_POLICY (hpolicyrecord.h).

// Registry rows. Rows of later services join at the ids their services give;
// the ones without a number anywhere take 29 to 31.
enum HMAC_REG_ID : ULONG {
    HMAC_REG_BAND_TYPE = 0,
    // The policy manager's (numbered by this driver).
    HMAC_REG_DESIRED_AUTHENTICATION_MODE = 1,
    HMAC_REG_DESIRED_CIPHER = 2,
    HMAC_REG_DESIRED_PORT_TYPE = 3,
    HMAC_REG_PREF_BAND = 4,
    HMAC_REG_DESIRED_BAND = 5,
    HMAC_REG_RECOMMENDED_BAND = 6,
    HMAC_REG_FIXED_SUPPORTED_RATES = 7,
    HMAC_REG_IEEE11N_MODE = 8,
    HMAC_REG_FIXED_SUPPORTED_HT_RATES = 9,
    HMAC_REG_DUPLICATE_RATE_SUPPORTED = 10,
    HMAC_REG_RECOMMENDED_ATIM_WINDOW = 11,
    HMAC_REG_EXCLUDE_ENABLE = 12,
    HMAC_REG_ROGUE_ENABLE = 13,
    HMAC_REG_MAX_CONNECTION_FAILURES = 14,
    HMAC_REG_MAX_CONNECTION_1X_FAILURES = 15,
    HMAC_REG_EXCLUDE_ENTRY_MAX_AGE = 16,
    HMAC_REG_ROAMING_RATE_DELTA = 17,
    HMAC_REG_ROAMING_THROUGHPUT_DELTA = 18,
    HMAC_REG_ROAMING_THROUGHPUT_TRIGGER = 19,
    HMAC_REG_ROAMING_RSSI_DELTA = 20,
    HMAC_REG_ROAMING_RSSI_THRESHOLD = 21,
    HMAC_REG_ROAMING_PER_THRESHOLD = 22,
    HMAC_REG_ROAM_MIN_TX_RATE_A = 23,
    HMAC_REG_ROAM_MIN_TX_RATE_B = 24,
    HMAC_REG_ROAM_MIN_TX_RATE_G = 32,
    HMAC_REG_ROAM_RATE_PERIOD = 33,
    HMAC_REG_CONTINUOUS_MISSED_BEACONS = 34,
    HMAC_REG_ROAM_IDLE_TIMEOUT = 35,
    HMAC_REG_ROAM_SCAN_TOO_OLD = 36,
    HMAC_REG_ROAM_MOVING_RSSI_DELTA = 37,
    HMAC_REG_1X_ENABLE = 38,
    HMAC_REG_ROAMING_SSID_SCALE = 39,
    HMAC_REG_ROAMING_PREFERRED_BAND_SCALE = 40,
    HMAC_REG_ROAMING_SOFT_EXCLUDE_SCALE = 41,
    HMAC_REG_ROAMING_RSSI_SCALE = 42,
    HMAC_REG_ROAMING_THROUGHPUT_SCALE = 43,
    HMAC_REG_ROAMING_QOS_SCALE = 44,
    HMAC_REG_ROAMING_TRIGGER_CHICKEN_BITS = 45,
    HMAC_REG_AP_SELECTION_CHICKEN_BITS = 46,
    HMAC_REG_DISABLE_AD_HOC = 47,
    HMAC_REG_RECOMMENDED_BEACON_INTERVAL = 48,
    HMAC_REG_RECOMMENDED_CHANNEL_24 = 49,
    HMAC_REG_RECOMMENDED_CHANNEL_52 = 50,
    HMAC_REG_HIDDEN_NETWORK_ENABLED_DEFAULT = 51,
    HMAC_REG_ROAM_AGGRESSIVENESS = 52,
    HMAC_REG_ROAM_MANUAL_THRESHOLDS = 53,
    HMAC_REG_ROAMING_RSSI_THRESHOLD_COEFF = 54,
    HMAC_REG_FAST_RESUME_RECONNECT = 55,
    HMAC_REG_CCX_AP_ASSISTED_ROAMING = 56,
    HMAC_REG_GSO_ALLOWED = 61,
    HMAC_REG_MODULATION_TYPE = 25,
    HMAC_REG_WIRELESS_MODE = 26,
    HMAC_REG_FORCE_WIFI_COMPATIBILITY = 27,
    HMAC_REG_CONNECTION_PRIORITY = 28,
    HMAC_REG_RESET_TIMEOUT = 29,
    HMAC_REG_RADIO_ENABLE = 30,
    HMAC_REG_WEV_ENABLED = 31,
    // The scan service's.
    HMAC_REG_SCAN_ENABLED = 62,
    HMAC_REG_SCAN_MODE = 63,
    HMAC_REG_FRAG_SCAN = 64,
    HMAC_REG_TRAFFIC = 65,
    HMAC_REG_SSID_STATS_LENGTH = 66,
    HMAC_REG_LAST_CHANNEL_GROUP_LENGTH = 67,
    HMAC_REG_SCAN_WHEN_ASSOCIATED = 69,
    HMAC_REG_SCAN_WHEN_ASSOCIATED_FRESHNESS = 70,
    HMAC_REG_FIX_PASSIVE_DWELL_TIME_BASE = 71,
    HMAC_REG_FIX_ASSOCIATED_SCAN_FREQ = 72,
    HMAC_REG_FIX_DISASSOCIATED_SCAN_FREQ = 73,
    // The connection manager's.
    HMAC_REG_SHORT_GI_CAPABILITIES = 99,
    HMAC_REG_GREEN_FIELD_CAPABLE = 100,
    HMAC_REG_MPDU_DENSITY = 101,
    HMAC_REG_RX_AMPDU_FACTOR = 102,
    HMAC_REG_RX_STBC = 103,
    HMAC_REG_SEND_VENDOR_SPECIFIC_HT_IE = 121,
    HMAC_REG_FAT_CHANNEL_INTOLERANT = 142,
    HMAC_REG_AMSDU_8K = 144,
    HMAC_REG_APSD_TRIGGER_MODE = 104,
    HMAC_REG_CCX_V4_FEATURE_SET = 108,
    HMAC_REG_COEXISTENCE_SCAN_TIMEOUT = 143,
    // The management-frame service's (numbered by this driver).
    HMAC_REG_RSSI_AGE_TIME = 170,
    HMAC_REG_COEX_2040_ENABLED = 171,
    HMAC_REG_MAX_RSSI_FLUCTUATION = 172,
    HMAC_REG_FAKE_OPEN_NONE_ENABLED = 173,
    // The transmit service's (numbered by this driver).
    HMAC_REG_TX_COPY_LOWER_WATERMARK = 174,
    HMAC_REG_TX_COPY_UPPER_WATERMARK = 175,
    HMAC_REG_TX_COPY_CHANGE_THRESHOLD = 176,
    HMAC_REG_DEFAULT_TTL = 177,
    // The security service's (numbered by this driver; DesiredCipher and
    // FakeOpenNoneEnabled above are read by it too).
    HMAC_REG_MIXED_CELLS_ENABLED = 150,
    HMAC_REG_PMKID_ENTRIES = 151,
    HMAC_REG_CCX_CCKM = 152,
    HMAC_REG_DESIRED_KEY_LENGTH = 153,
    HMAC_REG_DESIRED_DEFAULT_KEY_ID = 154,
    HMAC_REG_VISTA_SAFE_MODE_PACKET_PROC = 155,
    HMAC_REG_FAKE_OPEN_NONE_ACTUAL_AUTH_TYPE = 156,
    HMAC_REG_FAKE_OPEN_NONE_ACTUAL_UCAST_CIPHER = 157,
    HMAC_REG_FAKE_OPEN_NONE_ACTUAL_MCAST_CIPHER = 158,
    HMAC_REG_FAKE_OPEN_NONE_CIPHER_DEFAULT_KEY_ID = 159,
    // The direct links' and their selection's.
    HMAC_REG_DLS_ENABLED = 114,
    HMAC_REG_DLS_RESPONSE_TIMEOUT = 115,
    HMAC_REG_DLS_TIMEOUT_COUNTER = 116,
    HMAC_REG_SLS_ENABLED = 117,
    HMAC_REG_SLS_ENABLED_ON_RECIPIENT = 118,
    HMAC_REG_SLS_FORCED_TO_DIRECT = 119,
    HMAC_REG_SLS_DECISION_PERIOD = 120,
    // The QoS service's (numbered by this driver).
    HMAC_REG_TGE_ENABLE_BITS = 160,
    HMAC_REG_IBSS_QOS_ENABLED = 161,
    HMAC_REG_FIXED_TID = 162,
    HMAC_REG_EAPOL_PRIORITY = 163,
    HMAC_REG_APSD_TRIGGER_QUEUES = 164,
    HMAC_REG_RX_ADDBA_DISABLE = 165,
    HMAC_REG_TU_QOS_TIMER_QUANTUM = 166,
    HMAC_REG_TU_TS_TIME_CHECK_MIN_PHY_RATE = 167,
    HMAC_REG_TU_ADDTS_FAILURE_TIMEOUT = 168,
    HMAC_REG_TU_ADDBA_FAILURE_TIMEOUT = 169,
    HMAC_REG_TU_TS_STATISTICS_REPORT = 178,
    // The soft access point's connection service (numbered by this driver).
    HMAC_REG_PAN_DTIM_PERIOD = 122,
    HMAC_REG_PAN_G_PROTECTION = 123,
    HMAC_REG_PAN_SUPPORTED_RATES = 124,
    HMAC_REG_PAN_BASIC_RATES = 125,
    HMAC_REG_PAN_STEALTH_MODE = 126,
    HMAC_REG_PAN_IGNORE_CLIENT_LONG_SLOT = 127,
    HMAC_REG_PAN_IGNORE_CLIENT_LONG_PREAMBLE = 128,
    HMAC_REG_PAN_BWA_NUM_OF_SLOTS = 129,
    HMAC_REG_PAN_BWA_SAMPLE_TIME = 130,
    HMAC_REG_PAN_BWA_NUM_ENTRIES = 131,
    HMAC_REG_PAN_BEACON_NUM_OF_SAMPLES = 132,
    HMAC_REG_PAN_BEACON_SAMPLE_TIMEOUT = 133,
    HMAC_REG_PAN_BEACON_CUR_CHAN_RSSI_TRESHOLD = 134,
    HMAC_REG_PAN_BEACON_ADJ_CHAN_RSSI_TRESHOLD = 135,
    HMAC_REG_PAN_MAX_CLIENTS = 136,
    HMAC_REG_PAN_MAX_CLIENT_TX_FAILURES = 137,
    HMAC_REG_PAN_TIMEOUT_FOR_RESET_TX_FAIL_CNT = 138,
    HMAC_REG_PAN_CHECK_ALIVE_INACTIVITY_TIMEOUT = 139,
    HMAC_REG_PAN_DELETE_STA_INACTIVITY_TIMEOUT = 140,
    // The PAN policy's (166, the published row of the synthetic network, is
    // the QoS quantum's here).
    HMAC_REG_PAN_TEMPORAL_DISCONNECT_ENABLED = 148,
    HMAC_REG_PAN_CREATE_SYNTHETIC_CP = 149,
    // The 802.11h service's (numbered by this driver).
    HMAC_REG_TGH_FTR_FLAGS = 179,
    // The CCX services' (numbered by this driver; HdEnabled and KeepAlivePeriod
    // are the lower MAC's values too).
    HMAC_REG_CCX_SDK_ACTIVE = 180,
    HMAC_REG_CCX_V4_SDK_OVERRIDE = 181,
    HMAC_REG_HD_ENABLED = 182,
    HMAC_REG_KEEP_ALIVE_PERIOD = 183,
    HMAC_REG_CCX_RADIO_MEASUREMENTS = 184,
    HMAC_REG_CCX_TPC = 185,
};
constexpr ULONG HMAC_WIRELESS_MODE_UNSET = 0xFFFFFFFF;

// String registry rows (the management-frame service's numbered by this driver).
enum HMAC_REG_STR_ID : ULONG {
    HMAC_REG_STR_PIBSS_PEER_MAC_ADDRESS = 5,
    HMAC_REG_STR_FAKE_OPEN_NONE_SSID = 6,
    // The policy manager's (numbered by this driver).
    HMAC_REG_STR_CONFIGURATION_NAME = 0,
    HMAC_REG_STR_MANDATORY_BSSID = 1,
    HMAC_REG_STR_DESIRED_SSID = 2,
    HMAC_REG_STR_ROAMING_RSSI_THRESHOLD_SHIFT = 3,
    // The security service's (numbered by this driver): the stored WEP keys,
    // the table they are scrambled with (128 hex digits, none by default), the
    // fallback key of each index (hex) and the fake-open-none keys (hex).
    HMAC_REG_STR_DESIRED_PS_KEY_1 = 7,  // to 10 for keys 1 to 4
    HMAC_REG_STR_KEY_SCRAMBLE_TABLE = 11,
    HMAC_REG_STR_FALLBACK_KEY_1 = 12,  // to 15
    HMAC_REG_STR_FAKE_OPEN_NONE_KEY_MAPPING_KEY = 16,
    HMAC_REG_STR_FAKE_OPEN_NONE_KEY_DEFAULT_KEY = 17,
    // The QoS service's: the DSCP map and the classifier order.
    HMAC_REG_STR_QOS_CLASS_MAP = 18,
    // The NDIS 5.1 driver's string twins of numeric settings.
    HMAC_REG_STR_CONNECTION_PRIORITY = 19,
    HMAC_REG_STR_RECOMMENDED_CHANNEL_24 = 20,
    HMAC_REG_STR_RECOMMENDED_CHANNEL_52 = 21,
    HMAC_REG_STR_RECOMMENDED_BAND = 22,
    HMAC_REG_STR_MODULATION_TYPE = 23,
};

extern const REGISTRY_PARAM_ENTRY* const g_hmacRegistryTable;
extern const REGISTRY_STRING_PARAM_ENTRY* const g_hmacRegistryStringTable;
extern const OID_EVENT_MAP_ENTRY g_hmacOidEventMap[HMAC_OID_TABLE_ROWS + 1];
extern const STATUS_EVENT_MAP_ENTRY g_hmacStatusEventMap[HMAC_STATUS_TABLE_ROWS + 1];
extern const MIB_FLD_DESCRIPTOR g_hmacBssFields[];
extern const MIB_FLD_DESCRIPTOR g_hmacStaFields[];

// Byte offsets of the BSS record's fields: the BSS entry, two plain fields,
// the security association's record, the CCX field (the rest of the record).
constexpr ULONG prvHmacAlign8(size_t n) { return static_cast<ULONG>((n + 7) & ~size_t{7}); }
constexpr ULONG HMAC_BSS_OFS_POLICY = 0;
constexpr ULONG HMAC_BSS_OFS_PLAIN_1 = prvHmacAlign8(sizeof(HMAC_BSS_ENTRY));
constexpr ULONG HMAC_BSS_OFS_PLAIN_2 = HMAC_BSS_OFS_PLAIN_1 + 8;
constexpr ULONG HMAC_BSS_OFS_SECURITY = HMAC_BSS_OFS_PLAIN_2 + 8;
constexpr ULONG HMAC_BSS_SECURITY_SIZE = 48;
constexpr ULONG HMAC_BSS_OFS_CCX = HMAC_BSS_OFS_SECURITY + HMAC_BSS_SECURITY_SIZE;
// The fields' ids (their rows in the field table), as mibBssTblGetFld takes them.
constexpr ULONG MIB_BSS_FLD_POLICY = 0;
constexpr ULONG HMAC_BSS_FLD_PLAIN_1 = 1;
constexpr ULONG HMAC_BSS_FLD_PLAIN_2 = 2;
constexpr ULONG MIB_BSS_FLD_SECURITY = 3;
constexpr ULONG MIB_BSS_FLD_CCX = 4;
// The CCX field: the access point's CCX version and type-11 value, in 8 bytes.
constexpr ULONG HMAC_BSS_CCX_SIZE = 8;
#if UINTPTR_MAX == 0xFFFFFFFFu
constexpr ULONG HMAC_BSS_RECORD_SIZE = 6360;
static_assert(HMAC_BSS_RECORD_SIZE - HMAC_BSS_OFS_CCX >= HMAC_BSS_CCX_SIZE);
#else
constexpr ULONG HMAC_BSS_RECORD_SIZE = HMAC_BSS_OFS_CCX + 216;
#endif

NTSTATUS hmacFillRegisteredServicesArray(FP_SERVICE_CONSTRUCTOR** constructors,
                                         FLOW_PROCESSOR* fp, ULONG* numServices);

// The services of "hmacFP", in their order (the position is the service id).
NTSTATUS hsysAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
NTSTATUS hcnctAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
NTSTATUS hTGhAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
NTSTATUS hCcxS36AddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
NTSTATUS hPolicyAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
NTSTATUS hscnAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
NTSTATUS htxAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
NTSTATUS hICnctAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
NTSTATUS hrxAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
NTSTATUS hsvAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
NTSTATUS hmfmAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
NTSTATUS hqosAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
NTSTATUS hSecurityAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
NTSTATUS hSpctrmAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
NTSTATUS hLinkQualAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
NTSTATUS hTGkAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
NTSTATUS hccxAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
NTSTATUS hEouAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
NTSTATUS hYrnAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
NTSTATUS hHighDensityAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
NTSTATUS hBcsAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
NTSTATUS hPanPolicyAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
NTSTATUS hPanCnctAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
NTSTATUS hPanSecurityAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);

// Field constructors of the services (the CCX per-BSS field, the PAN access
// point's client record, field 0).
void hccxBssFieldCtor(PVOID field, PVOID context);
void hPanStaFieldCtor(PVOID field, PVOID context);
void hPanStaFieldDtor(PVOID field, PVOID context);
