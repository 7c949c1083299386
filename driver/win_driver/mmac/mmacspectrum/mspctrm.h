// The spectrum service ("MmacSpectrum"): the contents of the lower MAC's
// channel table (which channels exist, their regulatory flags, power limits
// and 40 MHz pairing), the TX power limits applied to them, the registry's
// channel masks, the channel-table OIDs, and the 802.11d and 802.11h duties
// (country element, quiet periods, channel switch, DFS, closed channels).
#pragma once

#include <cstddef>
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "common/mib/mibchtbl.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacordinals.h"

constexpr char MSPCTRM_NAME[] = "MmacSpectrum";
constexpr ULONG MSPCTRM_POOL_TAG = PoolTag("_s01");
constexpr ULONG MSPCTRM_LIST_TAG_A = PoolTag("_s02");
constexpr ULONG MSPCTRM_LIST_TAG_B = PoolTag("_s03");
constexpr ULONG MSPCTRM_DFS_LIST_TAG = PoolTag("_s04");

// Band indexes of the channel table, the OIDs and the scan.
constexpr ULONG MSPCTRM_BAND_24 = 0;
constexpr ULONG MSPCTRM_BAND_52 = 1;

// Channel flag bits beyond those the channel table names.
constexpr UCHAR MSPCTRM_FLAG_RADAR = 0x10;
constexpr UCHAR MSPCTRM_FLAGS_IBSS_USABLE = MIB_CH_FLAG_USABLE | MIB_CH_FLAG_IBSS;

// 40 MHz pairings of the 40 MHz EEPROM information.
constexpr UCHAR MSPCTRM_PAIR_CONTROL = 1;    // extension 4 channels above
constexpr UCHAR MSPCTRM_PAIR_EXTENSION = 3;  // extension of the channel 4 below
constexpr UCHAR MSPCTRM_PAIR_BOTH = 4;       // 2.4 GHz channels 5 to 9

// Status indications.
constexpr ULONG MSPCTRM_IND_PHY_READY = 0x20030003;
constexpr ULONG MSPCTRM_IND_CHANNEL_SWITCH = 0x20030021;

// Ordinals.
constexpr ULONG MIB_ORD_SKU_CAPABILITIES = MIB_ORD_HW_PHY_MASK;
constexpr ULONG MIB_ORD_TX_POWER_CURRENT = 976;
constexpr ULONG MIB_ORD_TX_POWER_HW_LIMIT = 977;
// Numbered by this driver (no published number).

// NVM offsets of the channel data.
constexpr ULONG MSPCTRM_NVM_VERSION = 136;
constexpr ULONG MSPCTRM_NVM_SKU = 138;
constexpr ULONG MSPCTRM_NVM_CHANNEL_WORD_OLD = 192;        // MAC types 0 and 1
constexpr ULONG MSPCTRM_NVM_CHANNEL_WORD_NEW = 0x130002;   // MAC types 2 to 6

// SKU capabilities written at start for a peer-to-peer IBSS priority.
constexpr ULONG MSPCTRM_SKU_PIBSS_FRV = 16;
constexpr ULONG MSPCTRM_SKU_PIBSS = 48;
constexpr ULONG MSPCTRM_CONNECTION_PRIORITY_PIBSS = 4;
constexpr ULONG MSPCTRM_RESET_LEVEL_SV = 3;

// The CCX-style limit that never applies (channel 0 does not exist).
constexpr UCHAR MSPCTRM_NO_LIMIT = 239;

// Closed channels: the periodic check and the minute in system-time units.
constexpr ULONG MSPCTRM_CLOSE_CHAN_PERIOD_MS = 10000;
constexpr ULONGLONG MSPCTRM_MINUTE_100NS = 600000000ull;

// Supported-channels kinds.
constexpr ULONG MSPCTRM_KIND_CURRENT = 4;
constexpr ULONG MSPCTRM_KIND_TGH = 5;
constexpr ULONG MSPCTRM_KIND_EEPROM = 6;
constexpr ULONG MSPCTRM_KIND_ALL_OPEN = 10;
constexpr ULONG MSPCTRM_KIND_EEPROM_FAT = 11;
constexpr ULONG MSPCTRM_KIND_NONE = 3;

constexpr ULONG HC_QUIET = 0x71;
constexpr ULONG MSPCTRM_QUIET_MAX = 3;

#pragma pack(push, 1)

// The EEPROM information of a channel (20 or 40 MHz part).
struct MSPCTRM_EEPROM_INFO {
    UCHAR flags;
    UCHAR power;
    UCHAR byte2;    // always written 0
    UCHAR pairing;  // 40 MHz part only
};
static_assert(sizeof(MSPCTRM_EEPROM_INFO) == 4);

// The start of a current-information part.
struct MSPCTRM_CURRENT_HEAD {
    UCHAR channel;
    UCHAR flags;
    UCHAR currentPower;
    UCHAR eepromPower;
    UCHAR eepromByte2;
};
static_assert(sizeof(MSPCTRM_CURRENT_HEAD) == 5);

// The 802.11d information of a channel.
struct MSPCTRM_TGD_INFO {
    UCHAR listed;
    UCHAR one;
    UCHAR power;
    UCHAR reserved;
};
static_assert(sizeof(MSPCTRM_TGD_INFO) == 4);

// OID_ZWLAN_SUPPORTED_CHANNELS: this head, data from offset 16.
struct MSPCTRM_SUPPORTED_CHANNELS {
    ULONG band;
    ULONG kind;
    UCHAR count;
    UCHAR channel;
    UCHAR reserved[6];
};
static_assert(sizeof(MSPCTRM_SUPPORTED_CHANNELS) == 16);
static_assert(offsetof(MSPCTRM_SUPPORTED_CHANNELS, count) == 8);
static_assert(offsetof(MSPCTRM_SUPPORTED_CHANNELS, channel) == 9);

// OID_ZWLAN_POWER_CONSTRAINTS.
struct MSPCTRM_POWER_CONSTRAINT {
    ULONG band;
    UCHAR channel;
    UCHAR kind;  // 0 CCX-style limit, 1 802.11h reduction
    UCHAR value;
};
static_assert(sizeof(MSPCTRM_POWER_CONSTRAINT) == 7);

// A limit or reduction record of the context.
struct MSPCTRM_LIMIT {
    ULONG band;
    UCHAR channel;
    UCHAR reserved;
    UCHAR value;
};
static_assert(sizeof(MSPCTRM_LIMIT) == 7);

// MMAC_EV_TX_POWER_HD_CONSTRAINT_CHANGED.
struct MSPCTRM_HD_CONSTRAINT {
    ULONG active;
    UCHAR maximum;
    UCHAR reserved[3];
    ULONG band;
    UCHAR channel;
};
static_assert(sizeof(MSPCTRM_HD_CONSTRAINT) == 13);
static_assert(offsetof(MSPCTRM_HD_CONSTRAINT, band) == 8);

// MMAC_EV_CHANNEL_POWER_CHANGE.
struct MSPCTRM_POWER_CHANGE {
    UCHAR channel;
    UCHAR reserved1[3];
    ULONG band;
    UCHAR power;  // only from the diagnostic power target
    UCHAR reserved2[3];
};
static_assert(sizeof(MSPCTRM_POWER_CHANGE) == 12);

// OID_ZELVO_TX_POWER_CONTROL.
struct MSPCTRM_POWER_CONTROL {
    USHORT word;
    USHORT percentage;
};
static_assert(sizeof(MSPCTRM_POWER_CONTROL) == 4);

// OID_SV_POWER_TARGET_CONTROL.
struct MSPCTRM_POWER_TARGET {
    UCHAR power;
    UCHAR channel;
    UCHAR band;
    UCHAR reserved;
};
static_assert(sizeof(MSPCTRM_POWER_TARGET) == 4);

// OID_ZWLAN_COUNTRY_IE.
struct MSPCTRM_COUNTRY_TRIPLET {
    UCHAR first;
    UCHAR count;
    UCHAR power;
};
struct MSPCTRM_COUNTRY_RECORD {
    ULONG band;
    UCHAR currentChannel;
    UCHAR reserved;
    UCHAR length;  // of the element's body; 0: restore the band
    char country[3];
    MSPCTRM_COUNTRY_TRIPLET triplets[1];  // (length - 3) / 3 of them
};
static_assert(offsetof(MSPCTRM_COUNTRY_RECORD, length) == 6);
static_assert(offsetof(MSPCTRM_COUNTRY_RECORD, triplets) == 10);
constexpr ULONG MSPCTRM_COUNTRY_HEAD = 10;
constexpr UCHAR MSPCTRM_COUNTRY_FIRST_MAX = 200;

// OID_ZWLAN_TGH_QUIET_IE.
struct MSPCTRM_QUIET_ELEMENT {
    UCHAR id;
    UCHAR length;
    UCHAR count;
    UCHAR period;
    USHORT duration;  // TU
    USHORT offset;    // TU
};
struct MSPCTRM_QUIET_RECORD {
    MSPCTRM_QUIET_ELEMENT elements[MSPCTRM_QUIET_MAX];
    ULONG count;
    UCHAR reserved[28];
    ULONG beaconTime;
};
static_assert(sizeof(MSPCTRM_QUIET_ELEMENT) == 8);
static_assert(offsetof(MSPCTRM_QUIET_RECORD, count) == 24);
static_assert(offsetof(MSPCTRM_QUIET_RECORD, beaconTime) == 56);
static_assert(sizeof(MSPCTRM_QUIET_RECORD) == 60);

// HC_QUIET.
struct MSPCTRM_QUIET_PERIOD {
    ULONG start;     // device beacon time
    ULONG period;    // device beacon time
    ULONG duration;  // device beacon time
    ULONG reserved;
};
struct QUIET_CMD {
    ULONG count;
    MSPCTRM_QUIET_PERIOD periods[MSPCTRM_QUIET_MAX];
};
static_assert(sizeof(QUIET_CMD) == 52);

// OID_ZWLAN_CHANNEL_SWITCH.
struct MSPCTRM_SWITCH_RECORD {
    UCHAR reserved1[5];
    UCHAR channel;
    UCHAR count;
    UCHAR reserved2[2];
    UCHAR secondaryOffset;  // 0 none, 1 above, 3 below
    UCHAR reserved3[46];
    ULONG beaconTime;
    UCHAR reserved4[140];
    ULONG band;
    ULONG force;
};
static_assert(offsetof(MSPCTRM_SWITCH_RECORD, channel) == 5);
static_assert(offsetof(MSPCTRM_SWITCH_RECORD, count) == 6);
static_assert(offsetof(MSPCTRM_SWITCH_RECORD, secondaryOffset) == 9);
static_assert(offsetof(MSPCTRM_SWITCH_RECORD, beaconTime) == 56);
static_assert(offsetof(MSPCTRM_SWITCH_RECORD, band) == 200);
static_assert(offsetof(MSPCTRM_SWITCH_RECORD, force) == 204);
static_assert(sizeof(MSPCTRM_SWITCH_RECORD) == 208);
constexpr UCHAR MSPCTRM_SECONDARY_ABOVE = 1;
constexpr UCHAR MSPCTRM_SECONDARY_BELOW = 3;

// HC_CHANNEL_SWITCH (CHANNEL_SWITCH_CMD) is in tesk/mhiff.h.

// NTFY_CHANNEL_SWITCH's body, and the status passed up with it.
struct MSPCTRM_SWITCH_NOTIFICATION {
    USHORT band;  // 1 = 2.4 GHz
    USHORT channel;
    ULONG status;
};
static_assert(sizeof(MSPCTRM_SWITCH_NOTIFICATION) == 8);

// OID_ZWLAN_CHANNEL_SWITCH_NOTIFY.
struct MSPCTRM_SWITCH_NOTIFY {
    ULONG band;
    UCHAR channel;
};
static_assert(sizeof(MSPCTRM_SWITCH_NOTIFY) == 5);

// OID_ZWLAN_DFS_CHANNEL.
struct MSPCTRM_DFS_RECORD {
    ULONG band;
    ULONG result;
    UCHAR channel;
};
static_assert(offsetof(MSPCTRM_DFS_RECORD, channel) == 8);
static_assert(sizeof(MSPCTRM_DFS_RECORD) == 9);

// The diagnostic 802.11d view.
constexpr ULONG MSPCTRM_VIEW_ELEMENT_MAX = 257;
struct MSPCTRM_11D_VIEW {
    ULONG txPowerCurrent;
    ULONG percentage;
    ULONG txPowerHwLimit;
    ULONG reduction;
    UCHAR element[MSPCTRM_VIEW_ELEMENT_MAX];
    UCHAR pad[3];
};
static_assert(sizeof(MSPCTRM_11D_VIEW) == 276);

#pragma pack(pop)

// The channel-switch state: the switches sent and not yet notified, the rest
// only cleared.
struct MSPCTRM_SWITCH_STATE {
    ULONG pending;
    UCHAR rest[212];
};
static_assert(sizeof(MSPCTRM_SWITCH_STATE) == 216);

struct MSPCTRM_HD {
    ULONG active;
    UCHAR maximum;
};

struct MSPCTRM_CONTEXT {
    SERVICE_HEADER header;
    MIB* mib;
    MIB_ORD_VAR_LEN_TBL* varLenTbl;
    MIB_CH_TBL* chTbl;
    MIB_REG_TBL* regTbl;
    MIB_REG_STR_TBL* regStrTbl;
    TESK_CONTEXT* tesk;
    MIB_ORD_TBL* ordTbl;
    MSPCTRM_LIMIT ccxLimit;
    MSPCTRM_POWER_CONTROL powerControl;
    ULONG ieee11dMode;
    ULONG radarMode;
    QUIET_CMD quiet;
    MSPCTRM_LIMIT reduction;
    MSPCTRM_SWITCH_STATE switchState;
    USHORT beaconInterval;
    MSPCTRM_HD hd;
    UCHAR currentChannel;
    NDIS_SPIN_LOCK lock;
    KIRQL lockIrql;
};

inline MSPCTRM_CONTEXT* mspctrmPrvContext(SERVICE_HEADER* service) {
    return reinterpret_cast<MSPCTRM_CONTEXT*>(service);
}
// The OID request an event carries, or null.
inline OID_REQUEST_BLOCK* mspctrmPrvRequest(FP_EVENT* event) {
    if (event == nullptr || event->payload == nullptr || event->length < sizeof(OID_REQUEST_BLOCK))
        return nullptr;
    return static_cast<OID_REQUEST_BLOCK*>(event->payload);
}
inline ULONG mspctrmPrvReg(MIB_REG_TBL* table, ULONG id) {
    ULONG v = 0;
    if (table == nullptr || mibRegTblGet(table, id, &v) != STATUS_SUCCESS) return 0;
    return v;
}
inline MSPCTRM_EEPROM_INFO mspctrmPrvEeprom(ULONG word) {
    MSPCTRM_EEPROM_INFO e;
    memcpy(&e, &word, sizeof e);
    return e;
}
inline MSPCTRM_CURRENT_HEAD* mspctrmPrvHead(MIB_CH_CURRENT_INFO* info) {
    return reinterpret_cast<MSPCTRM_CURRENT_HEAD*>(info);
}

// What the TX power calculation reads of the context, copied under its lock.
struct MSPCTRM_POWER_LIMITS {
    MSPCTRM_LIMIT ccx;
    MSPCTRM_LIMIT reduction;
    MSPCTRM_HD hd;
    USHORT percentage;
    UCHAR currentChannel;
};

// A valid channel number of the band (registry lists, country elements).
BOOLEAN mSpctrmIsValidChannel(ULONG band, ULONG channel);

NTSTATUS mSpctrmFillChanTable(MSPCTRM_CONTEXT* context, FP_EVENT* event);
NTSTATUS mSpctrmWriteChannelMask(MSPCTRM_CONTEXT* context);
// The 2.4 GHz, 5.2 GHz and Japanese masks of the EEPROM information (caller holds the locker).
NTSTATUS prvmSpctrmBuildMasks(MIB_CH_TBL* table, ULONG* mask24, ULONG* mask52, ULONG* mask52J);
// The current information of a band from its EEPROM information (caller holds the locker).
NTSTATUS prvmSpctrmFillCurrentChanInfo(MSPCTRM_CONTEXT* context, ULONG band);
void prvmSpctrmSnapshotLimits(MSPCTRM_CONTEXT* context, MSPCTRM_POWER_LIMITS* limits);
// The TX power of one channel, or of channels 0 to 254 of a band (caller holds the locker).
NTSTATUS prvmSpctrmCalculateNewTxPwr(MSPCTRM_CONTEXT* context, CURRENT_FLOW* flow,
                                     const MSPCTRM_POWER_LIMITS* limits, ULONG band,
                                     UCHAR channel);
NTSTATUS prvmSpctrmCalculateBand(MSPCTRM_CONTEXT* context, CURRENT_FLOW* flow,
                                 const MSPCTRM_POWER_LIMITS* limits, ULONG band);
NTSTATUS mSpctrmLockChannels(MSPCTRM_CONTEXT* context, MIB_LOCK_SET* set, BOOLEAN varLen,
                             const char* caller);
void mSpctrmUnlockChannels(MSPCTRM_CONTEXT* context, MIB_LOCK_SET* set, const char* caller);
void mSpctrmClearSwitchState(MSPCTRM_CONTEXT* context);
NTSTATUS mSpctrmRestoreEeprom(MSPCTRM_CONTEXT* context, CURRENT_FLOW* flow, ULONG band);

// ---- Handlers -------------------------------------------------------------------------------
NTSTATUS mSpctrmHandleEvtInitialize(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mSpctrmHandleEvtResetComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mSpctrmHandleSKU(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mSpctrmHandleEvtOidSupportedChannels(SERVICE_HEADER* service, CURRENT_FLOW* flow,
                                              FP_EVENT* event);
NTSTATUS mSpctrmHandleEvtOidPowerConstraints(SERVICE_HEADER* service, CURRENT_FLOW* flow,
                                             FP_EVENT* event);
NTSTATUS mSpctrmHandleEvtTxPowerHdConstraintChanged(SERVICE_HEADER* service, CURRENT_FLOW* flow,
                                                    FP_EVENT* event);
NTSTATUS mSpctrmHandleEvOidZelvo(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mSpctrmHandleEvtSvChannelTbl(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mSpctrmSvReloadChannels(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mSpctrmHandleEvtSvPowerTargetControl(SERVICE_HEADER* service, CURRENT_FLOW* flow,
                                              FP_EVENT* event);
// 802.11d and 802.11h.
NTSTATUS mSpctrmHandleEvtSetup(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mSpctrmHandleEvtCountryIe(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mSpctrmHandleEvtConnectionTerminated(SERVICE_HEADER* service, CURRENT_FLOW* flow,
                                              FP_EVENT* event);
NTSTATUS mSpctrmHandleEvtQuiet(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mSpctrmHandleEvtChanSwitch(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mSpctrmHandleEvtNtfyChanSwtch(SERVICE_HEADER* service, CURRENT_FLOW* flow,
                                       FP_EVENT* event);
NTSTATUS mSpctrmHandleEvtNtfyQuiet(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mSpctrmHandleEvtOidDfsChannel(SERVICE_HEADER* service, CURRENT_FLOW* flow,
                                       FP_EVENT* event);
NTSTATUS mSpctrmHandleEvtOidChanSwitchNotify(SERVICE_HEADER* service, CURRENT_FLOW* flow,
                                             FP_EVENT* event);
NTSTATUS mSpctrmHandleEvtCloseChanTimeout(SERVICE_HEADER* service, CURRENT_FLOW* flow,
                                          FP_EVENT* event);
NTSTATUS mSpctrmHandleEvtRxOnCmdFill(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mSpctrmHandlePlov11d(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
