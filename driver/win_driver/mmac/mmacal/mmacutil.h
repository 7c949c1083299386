// Routines the lower MAC's services share, working on the MMAC MIB: the EDCA
// back-off table, the APSD and remove-station commands, the broadcast and TX
// stations, the CTS-to-self bit of the RXON and validity tests of receive
// chains, chain masks and 40 MHz extension channels. Callers hold the MIB
// locks each routine's tables need.
#pragma once

#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacrxon.h"
#include "tesk/rfdqueue.h"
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
// The back-off times by queue and attempt, in microseconds (MIB_VORD_BACKOFF_TIMES).
struct MMAC_BACKOFF_TIMES {
    ULONG t[MMAC_NUM_AC][MMAC_BACKOFF_ATTEMPTS];
};
// The queue of each access category: the row of the back-off table (MIB_VORD_AC_QUEUE_MAP).
struct MMAC_AC_QUEUE_MAP {
    ULONG queue[MMAC_NUM_AC];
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
static_assert(sizeof(MMAC_BACKOFF_TIMES) == 256);
static_assert(sizeof(MMAC_AC_QUEUE_MAP) == 16);
static_assert(sizeof(APSD_CMD) == 28);
static_assert(sizeof(RXON_CMD) == RXON_CMD_SIZE);
static_assert(sizeof(MMAC_REMOVE_STA) == 12);
static_assert(offsetof(MMAC_REMOVE_STA, mac) == 4);

constexpr ULONG HC_APSD = 0xA9;
constexpr ULONG HC_REMOVE_STA = 0x19;

// Bytes the adapter delivered for a response or notification, its header
// included: the packet length of the receive buffer's word just before it.
ULONG mUtilDeliveredLength(const void* header);
NTSTATUS mUtilSetQoSParams(MIB_ORD_VAR_LEN_TBL* varLen, const MMAC_QOS_PARAMS* params);
NTSTATUS mUtilGetBackoffTime(MIB_ORD_VAR_LEN_TBL* varLen, ULONG attempt, ULONG accessCategory,
                             ULONG* time, ULONG* row);
ULONG prvmUtilCalcApsdTriggerPeriod(MIB_ORD_TBL* ordinals);
NTSTATUS mUtilGetApsdCmdEx(SERVICE_HEADER* service, CURRENT_FLOW* flow, const RXON_CMD* rxon,
                           ULONG allow, HOST_CMD* out);
NTSTATUS mUtilRemoveStaCmd(PVOID userData, UCHAR* payload, CURRENT_FLOW* flow,
                           HOST_CMD_COMPLETION_CB callback, const UCHAR* mac);
NTSTATUS mUtilRLCTestSetting(const ULONG* setting);
NTSTATUS mUtilIsValidExtensionChannel(MIB_CH_TBL* channels, UCHAR channel, ULONG band,
                                      ULONG extensionOffset, UCHAR* valid);
NTSTATUS utilGetBCastByInterface(ULONG port, MIB_ORD_TBL* ordinals, UCHAR* stationId);
NTSTATUS mUtilSetRxOnCtsToSelf(MIB* mib, ULONG request, RXON_CMD* rxon);
NTSTATUS mUtilSetRxOnCtsToSelfFromOrdinal(MIB* mib, RXON_CMD* rxon);
BOOLEAN mUtilIsPhyType6(MIB_ORD_TBL* ordinals);
BOOLEAN mUtilIsPhyType8(MIB_ORD_TBL* ordinals);
NTSTATUS mUtilGetTxStation(MIB_STA_TBL* stations, MIB_ORD_TBL* ordinals, const void* header,
                           ULONG port, PVOID* record, UCHAR* stationId, ULONG* known);
BOOLEAN mUtilIsValidChainMask(MIB_ORD_TBL* ordinals, const TESK_CONFIG* config, ULONG masks);

// The maximal TX rate kept in the MIB (callers hold the station locker).
// The union of a port's station rates, written into its broadcast station.
struct MMAC_SUPPORTED_RATES {
    ULONG legacy;  // bytes 2 and 3: OFDM and CCK masks
    ULONG ht;
};
NTSTATUS utilCalcSupportedRates(MIB_STA_TBL* stations, MIB_ORD_TBL* ordinals, ULONG port,
                                MMAC_SUPPORTED_RATES* out);
NTSTATUS mUtilInitAndResetMaxRateEx(MIB* mib, MIB_ORD_TBL* ordinals);
NTSTATUS mUtilUpdateMaxRateAddRemoveStaEx(MIB* mib, MIB_STA_TBL* stations, MIB_ORD_TBL* ordinals,
                                          ULONG skip, ULONG* changes, const char* caller, ULONG line);
