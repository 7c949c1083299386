// The connection service ("Connection manager"): its context, its states and
// the routines other lower-MAC services call to send an RXON and to build
// station commands.
#pragma once

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "mmac/mmacconnection/mcnct.h"
#include "mmac/mmacconnection/mcnctordinals.h"

constexpr char MCNCT_NAME[] = "Connection manager";
constexpr ULONG MCNCT_POOL_TAG = PoolTag("_c22");
constexpr ULONG MCNCT_ITERATOR_TAG = PoolTag("_G60");

enum MCNCT_STATE : ULONG {
    MCNCT_STATE_SETUP = 0,
    MCNCT_STATE_UNASSOCIATED = 1,
    MCNCT_STATE_ASSOCIATED = 2,
    MCNCT_STATE_RESTORING = 3,
};

// BSS types of a join request.
constexpr ULONG MCNCT_BSS_INFRA = 1;
constexpr ULONG MCNCT_BSS_IBSS = 2;
constexpr ULONG MCNCT_BSS_PEER_IBSS = 4;

// The connection priority of a peer-to-peer IBSS (registry).
constexpr ULONG MCNCT_CONNECTION_PRIORITY_PIBSS = 4;

// RXON device types.
constexpr UCHAR MCNCT_DEVICE_STATION = 3;
constexpr UCHAR MCNCT_DEVICE_PEER_IBSS = 5;

// Chain modes (bits 0 and 16 of the RLC word).
constexpr ULONG MCNCT_CHAIN_AUTO = 0;
constexpr ULONG MCNCT_CHAIN_FORCED = 1;
constexpr ULONG MCNCT_CHAIN_FORCED_COUNTS = 2;

// Status indications to the upper MAC.
constexpr ULONG MCNCT_IND_PHY_CONFIG_RESP = 0x20030011;
constexpr ULONG MCNCT_IND_ADD_LINK_RESP = 0x20030012;
constexpr ULONG MCNCT_IND_SV_RXON_SUCCESS = 0x60050032;
constexpr ULONG MCNCT_IND_MIMO_PS_HT_ACTION = 0x600300A0;
constexpr ULONG MCNCT_IND_HT_CHANNEL_MODE_CHANGED = 0x600300A1;

// Host commands of the service.
constexpr UCHAR HC_RXON_TIMING = 0x14;
constexpr UCHAR HC_NOISY_PLATFORM = 0xAA;
constexpr ULONG MCNCT_NOISY_PLATFORM_BYTES = 20;

// Answers of the firmware to an add-station command.
constexpr UCHAR MCNCT_ADD_STA_OK = 1;
constexpr UCHAR MCNCT_ADD_STA_NO_ROOM = 2;
constexpr UCHAR MCNCT_ADD_STA_REFUSED = 4;

#pragma pack(push, 1)
// The firmware's answer to an add-station command. A refused or flushed one
// carries HOST_CMD_FLAG_FLUSHED in the header and no status.
struct MCNCT_ADD_STA_RESPONSE {
    HOST_CMD_HDR header;
    UCHAR status;
};
#pragma pack(pop)
static_assert(offsetof(MCNCT_ADD_STA_RESPONSE, status) == 4);

// The service's part of a lower-MAC station record (field 0).
struct MCNCT_STA_MAIN {
    ADD_STA_CMD command;
    UCHAR legacyRates[4];  // OFDM basic, CCK basic, OFDM supported, CCK supported
    UCHAR htRates[4];      // single, dual, triple stream, 0
    MCNCT_STA_HT ht;
    ULONG contextIndex;
};
static_assert(sizeof(MCNCT_STA_MAIN) <= 2464);

struct MCNCT_CONTEXT {
    SERVICE_HEADER header;
    MIB* mib;
    MIB_STA_TBL* staTbl;
    MIB_ORD_VAR_LEN_TBL* varLenTbl;
    MIB_ORD_TBL* ordTbl;
    MIB_REG_TBL* regTbl;
    ULONG state;
    RXON_TIMING_CMD timing;
    JOIN_REQUEST join;
    UCHAR removeSta[12];
    ULONG channelWidth52;
    ULONG channelWidth24;
    ULONG mimoPsSetting;
    ULONG operatingMode;
    ULONG extensionChannelOffset;
    UCHAR ht11n;
    ULONG chainMode;
    ULONG rlcChainsSet;
    ULONG mimoPsActionSent;
};

inline MCNCT_CONTEXT* mcnctPrvContext(SERVICE_HEADER* service) {
    return reinterpret_cast<MCNCT_CONTEXT*>(service);
}

NTSTATUS mcnctPrvUpdateState(MCNCT_CONTEXT* context, ULONG state);

// ---- RXON ------------------------------------------------------------------------------------
NTSTATUS mCnctUtilSendRxOnCmd(MIB* mib, CURRENT_FLOW* flow, PVOID callerContext,
                              HOST_CMD_COMPLETION_CB rxonCallback,
                              HOST_CMD_COMPLETION_CB broadcastCallback, UCHAR associated,
                              UCHAR clearStations, ULONG contextIndex);
NTSTATUS mCnctUtilBuildFullRxOn(MIB* mib, CURRENT_FLOW* flow, PVOID callerContext, RXON_CMD* rxon,
                                ULONG contextIndex, HOST_CMD* out);
NTSTATUS mCnctUtilBuildRxOnAssociated(MIB* mib, CURRENT_FLOW* flow, const RXON_CMD* rxon,
                                      ULONG contextIndex, const RXON_CMD* lastSent,
                                      HOST_CMD* out);
NTSTATUS mCnctUtilAddRxOnSnifferData(MIB* mib, RXON_CMD* rxon);
// What a network monitor's RXON carries: flag bits 15 and 18, and the filter
// bits of a monitor (0x03) or of a sniffer on a channel (0x5F).
constexpr ULONG MCNCT_SNIFFER_FLAGS = 0x48000;
constexpr ULONG MCNCT_SNIFFER_FILTER_MONITOR = 0x03;
constexpr ULONG MCNCT_SNIFFER_FILTER_ALL = 0x5F;
NTSTATUS mCnctUtilUpdateCurrentAntenna(MIB* mib, RXON_CMD* rxon);
NTSTATUS mCnctUtilRequestedAntenna(ULONG diversity, ULONG* flags);
NTSTATUS mcnctUtilNoisyPlatformCmd(PVOID callerContext, MIB* mib, CURRENT_FLOW* flow);
NTSTATUS mcnctPrvInitRxOnCmd(MCNCT_CONTEXT* context);
NTSTATUS mcnctPrvRxOnCmdUpdated(MCNCT_CONTEXT* context, CURRENT_FLOW* flow);
NTSTATUS mcnctPrvRxOnTimingCmd(MCNCT_CONTEXT* context, CURRENT_FLOW* flow);
NTSTATUS mcnctPrvPostFillAndUpdate(CURRENT_FLOW* flow);

void mcnctCbRxOnCmd(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* slot);
void mcnctCbRxOnAssocCmd(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* slot);
void mcnctCbRxOnCmdSV(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* slot);

// ---- Stations --------------------------------------------------------------------------------
NTSTATUS mcnctUtilBuildAddStaCmd(MIB* mib, MCNCT_STA_MAIN* station, MCNCT_STA_MAIN* htStation,
                                 CURRENT_FLOW* flow, UCHAR pan, HOST_CMD* out);
NTSTATUS mCnctUtilAddBroadCast(MIB_STA_TBL* stations, FLOW_PROCESSOR* fp, PVOID callerContext,
                               CURRENT_FLOW* flow, const RXON_CMD* rxon, ULONG contextIndex,
                               HOST_CMD* out);
NTSTATUS mCnctUtilDeleteStation(MIB* mib, CURRENT_FLOW* flow, MIB_ORD_TBL* ordinals,
                                const UCHAR* mac, UCHAR peerIbss, MIB_STA_TBL* stations);
NTSTATUS mCnctUtilPibssFillAddStaHtInfo(MCNCT_CONTEXT* context, MCNCT_STA_MAIN* station,
                                        ADD_STA_CMD* command);
NTSTATUS mCnctUtilSetHtRateAndFlags(MIB_ORD_TBL* ordinals, MCNCT_STA_MAIN* station,
                                    ADD_STA_CMD* command);
NTSTATUS mcnctPrvRestoreAllStations(MCNCT_CONTEXT* context, CURRENT_FLOW* flow);
NTSTATUS mcnctPrvTermination(MCNCT_CONTEXT* context, CURRENT_FLOW* flow);
void mcnctCbAddStaCmd(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* slot);
void mcnctCbAddStaCmdBrdcstAddr(PVOID userData, const HOST_CMD_HDR* response,
                                TFD_CMD_SLOT_WORDS* slot);
// The service's part of a station record (null when missing); the caller
// holds the station lock.
MCNCT_STA_MAIN* mcnctPrvStaMain(MIB_STA_TBL* stations, PVOID record);

// ---- HT, chains, MIMO power save, APSD --------------------------------------------------------
NTSTATUS mcnctPrvInitRxOnHtData(MCNCT_CONTEXT* context, ULONG band, RXON_CMD* rxon);
NTSTATUS mcnctPrvRxOnChainSelection(MCNCT_CONTEXT* context, RXON_CMD* rxon);
NTSTATUS mcnctPrvInitChains(MCNCT_CONTEXT* context);
// The automatic MIMO power-save mode; `single` is mcnctPrvIsSingleStream's
// answer, read under the var-len lock.
NTSTATUS mcnctPrvUpdateMimoPowerSaveMode(MCNCT_CONTEXT* context, BOOLEAN single, BOOLEAN noIndication,
                                         BOOLEAN* changed);
NTSTATUS mcnctPrvIsFatTxAllowed(MCNCT_CONTEXT* context, PARSED_BEACON* beacon, BOOLEAN* allowed);
NTSTATUS mcnctPrvFillHtIeInRxOn(MCNCT_CONTEXT* context, PARSED_BEACON* beacon, RXON_CMD* rxon,
                                BOOLEAN* mimoPsChanged);
NTSTATUS mcnctPrvFillAddStaHtInfo(MCNCT_CONTEXT* context, PARSED_BEACON* beacon,
                                  MCNCT_STA_MAIN* station);
NTSTATUS mcnctPrvInitApsdCmdOrdinal(MCNCT_CONTEXT* context);
// The joined BSS offers one spatial stream (or HT is off); the caller holds
// the var-len lock, as the beacon OID and a join rebuild the beacon's lists.
BOOLEAN mcnctPrvIsSingleStream(MCNCT_CONTEXT* context);

// ---- Handlers ----------------------------------------------------------------------------------
NTSTATUS mcnctHandleEvSetup(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mcnctHandleEvResetComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mcnctHandleEvHalt(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mcnctHandleEvRxOnCmdUpdated(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mcnctHandleEvRxOnCmdUpdatedSV(SERVICE_HEADER* service, CURRENT_FLOW* flow,
                                       FP_EVENT* event);
NTSTATUS mcnctHandleEvWowConfig(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mcnctHandleEvRadioOn(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mcnctHandleEvRfKillRadioOff(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mcnctHandleEvCrcOk(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mcnctHandleOidJoinReq(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mcnctHandleOidAddLink(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mcnctHandleOidRemoveLink(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mcnctHandleOidPostJoinReq(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mcnctHandleOidTerminationReq(SERVICE_HEADER* service, CURRENT_FLOW* flow,
                                      FP_EVENT* event);
NTSTATUS mcnctHandleEvReassociation(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mcnctHandleEvDeleteStation(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mcnctHandleOidBssTableActiveEntryChanged(SERVICE_HEADER* service, CURRENT_FLOW* flow,
                                                  FP_EVENT* event);
NTSTATUS mcnctHandleOidBeaconOrdinalUpdated(SERVICE_HEADER* service, CURRENT_FLOW* flow,
                                            FP_EVENT* event);
NTSTATUS mcnctHandleOidZelvoPreambleMode(SERVICE_HEADER* service, CURRENT_FLOW* flow,
                                         FP_EVENT* event);
NTSTATUS mcnctHandleOidZelvoApsd(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mcnctHandleOidZelvoApsdDeepSleepMode(SERVICE_HEADER* service, CURRENT_FLOW* flow,
                                              FP_EVENT* event);
NTSTATUS mcnctHandleOidHtActionRcvd(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mcnctHandleSendMimoPsActionFrm(SERVICE_HEADER* service, CURRENT_FLOW* flow,
                                        FP_EVENT* event);
NTSTATUS mcnctHandleSvOidRLCParams(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mcnctHandleDisconnAntCalibDone(SERVICE_HEADER* service, CURRENT_FLOW* flow,
                                        FP_EVENT* event);
NTSTATUS mcnctHandleEvCamPowerState(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mcnctHandleEvThermalLimit(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);

// ---- Shared helpers of the service's files ------------------------------------------------------
ULONG mcnctPrvOrd(MIB_ORD_TBL* ordinals, ULONG ordinal);
ULONG mcnctPrvReg(MIB_REG_TBL* registry, ULONG id);
// The stored or sent RXON of a context, under the var-len lock; null when
// missing or short.
RXON_CMD* mcnctPrvGetRxon(MIB_ORD_VAR_LEN_TBL* varLen, ULONG ordinal);
// A beacon ordinal's record, under the var-len lock; null when missing or short.
PARSED_BEACON* mcnctPrvGetBeacon(MIB_ORD_VAR_LEN_TBL* varLen, ULONG ordinal);
NTSTATUS mcnctPrvLock(MIB* mib, MIB_LOCK_SET* set, BOOLEAN stations, const char* caller);
void mcnctPrvUnlock(MIB* mib, MIB_LOCK_SET* set, const char* caller);
NTSTATUS mcnctPrvIndicate(MCNCT_CONTEXT* context, ULONG status, PVOID buffer, ULONG length);
// The information buffer of an OID event, at least `needed` bytes long;
// 0xC0010014 (with the needed length) when shorter, 0xC0010015 when missing.
NTSTATUS mcnctPrvOidBuffer(FP_EVENT* event, ULONG needed, OID_REQUEST_BLOCK** block, PVOID* buffer);
