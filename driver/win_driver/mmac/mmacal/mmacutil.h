// Routines the lower MAC's services share, working on the MMAC MIB: the EDCA
// back-off table, the APSD and remove-station commands, the broadcast and TX
// stations, the CTS-to-self bit of the RXON and validity tests of receive
// chains, chain masks and 40 MHz extension channels. Callers hold the MIB
// locks each routine's tables need.
#pragma once

#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacordinals.h"
#include "tesk/tesk.h"

constexpr ULONG MMAC_NUM_AC = 4;
constexpr ULONG MMAC_BACKOFF_ATTEMPTS = 16;
constexpr ULONG MMAC_BACKOFF_NO_ROW = 4;

#pragma pack(push, 1)
struct MMAC_QOS_AC_PARAMS {
    USHORT cwMin;
    USHORT cwMax;
    UCHAR rest[4];
};
struct MMAC_QOS_PARAMS {
    ULONG word;
    MMAC_QOS_AC_PARAMS ac[MMAC_NUM_AC];
};
// The U-APSD command the firmware keeps.
struct APSD_CMD {
    ULONG flags;            // bit 0 U-APSD requested, bit 1 trigger frames, bit 4 deep sleep
    ULONG deliveryAcs;      // delivery-enabled AC mask
    ULONG triggerAcs;       // trigger-enabled AC mask
    ULONG tidsWithoutApsd;  // 255 while APSD is off
    ULONG triggerTid;
    ULONG period;           // microseconds
    ULONG word24;
};
// The fields of the 52-byte RXON record read here.
struct MMAC_RXON_FIELDS {
    UCHAR head[24];
    UCHAR deviceType;
    UCHAR middle[7];
    ULONG flags;
    ULONG filterFlags;
    UCHAR tail[12];
};
// The start of an 802.11 header.
struct MMAC_FRAME_HEADER {
    USHORT frameControl;
    USHORT duration;
    UCHAR address1[6];
};
// The remove-station payload.
struct MMAC_REMOVE_STA {
    UCHAR count;
    UCHAR reserved[3];
    UCHAR mac[6];
    UCHAR tail[2];
};
#pragma pack(pop)
static_assert(sizeof(MMAC_QOS_PARAMS) == 36);
static_assert(sizeof(APSD_CMD) == 28);
static_assert(sizeof(MMAC_RXON_FIELDS) == RXON_CMD_SIZE);
static_assert(offsetof(MMAC_RXON_FIELDS, deviceType) == 24);
static_assert(offsetof(MMAC_RXON_FIELDS, flags) == 32);
static_assert(offsetof(MMAC_RXON_FIELDS, filterFlags) == 36);
static_assert(sizeof(MMAC_REMOVE_STA) == 12);
static_assert(offsetof(MMAC_REMOVE_STA, mac) == 4);

constexpr ULONG RXON_FLAG_SHORT_SLOT = 0x10;
constexpr ULONG RXON_FLAG_HT_PROTECTION = 0x01800000;  // bits 23-24
constexpr ULONG RXON_FLAG_CTS_TO_SELF = 0x40000000;
constexpr ULONG RXON_FILTER_ASSOCIATED = 0x20;
constexpr ULONG HC_APSD = 0xA9;
constexpr ULONG HC_REMOVE_STA = 0x19;

NTSTATUS mUtilSetQoSParams(MIB_ORD_VAR_LEN_TBL* varLen, const MMAC_QOS_PARAMS* params);
NTSTATUS mUtilGetBackoffTime(MIB_ORD_VAR_LEN_TBL* varLen, ULONG attempt, ULONG accessCategory,
                             ULONG* time, ULONG* row);
ULONG prvmUtilCalcApsdTriggerPeriod(MIB_ORD_TBL* ordinals);
NTSTATUS mUtilGetApsdCmdEx(SERVICE_HEADER* service, CURRENT_FLOW* flow, const void* rxon,
                           ULONG allow, HOST_CMD* out);
NTSTATUS mUtilRemoveStaCmd(PVOID userData, UCHAR* payload, CURRENT_FLOW* flow,
                           HOST_CMD_COMPLETION_CB callback, const UCHAR* mac);
NTSTATUS mUtilRLCTestSetting(const ULONG* setting);
NTSTATUS mUtilIsValidExtensionChannel(MIB_CH_TBL* channels, UCHAR channel, ULONG band,
                                      ULONG extensionOffset, UCHAR* valid);
NTSTATUS utilGetBCastByInterface(ULONG port, MIB_ORD_TBL* ordinals, UCHAR* stationId);
NTSTATUS mUtilSetRxOnCtsToSelf(MIB* mib, ULONG request, void* rxon);
NTSTATUS mUtilSetRxOnCtsToSelfFromOrdinal(MIB* mib, void* rxon);
BOOLEAN mUtilIsPhyType6(MIB_ORD_TBL* ordinals);
BOOLEAN mUtilIsPhyType8(MIB_ORD_TBL* ordinals);
NTSTATUS mUtilGetTxStation(MIB_STA_TBL* stations, MIB_ORD_TBL* ordinals, const void* header,
                           ULONG port, PVOID* record, UCHAR* stationId, ULONG* known);
BOOLEAN mUtilIsValidChainMask(MIB_ORD_TBL* ordinals, const TESK_CONFIG* config, ULONG masks);
