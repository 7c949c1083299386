// The upper MAC's QoS service "HmacQosService": whether the station runs
// 802.11e QoS or WMM with its access point (or per peer in an independent
// network), the QoS part of (re)association requests, the EDCA parameters of
// the response and of later beacons for the lower MAC's scheduler, the
// classification of every transmitted data frame to a user priority with its
// QoS header, the power-save permission, the QoS OIDs and the QoS timer.
// Block-ack agreements, traffic streams, TCLAS and direct links live on the
// same context and private station table (their handlers are declared below).
#pragma once

#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "common/mib/mibstatbl.h"
#include "common/mib/mibvaltbl.h"
#include "common/utilities/cyclicqueue.h"
#include "common/utilities/util.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacbssentry.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacqos/hqosdls.h"

// The block-ack agreements' registry rows (upper-MAC table, numbered by this driver).
constexpr ULONG HMAC_REG_BLOCK_ACK_TIMEOUT = 145;
constexpr ULONG HMAC_REG_RX_BLOCK_ACK_TIMEOUT = 146;
constexpr ULONG HMAC_REG_BLOCK_ACK_BUFFER_SIZE = 147;

constexpr char HQOS_SERVICE_NAME[] = "HmacQosService";
constexpr char HQOS_STA_TBL_NAME[] = "PrvQosStaTbl ";
constexpr ULONG HQOS_CONTEXT_TAG = PoolTag("_Q01");

// qosState, qosMode, linkKind, peerQosKind.
constexpr ULONG HQOS_STATE_NONE = 0, HQOS_STATE_NEGOTIATED = 1, HQOS_STATE_ACTIVE = 2;
constexpr ULONG HQOS_MODE_TGE = 1, HQOS_MODE_WMM = 2, HQOS_MODE_WMM_SA = 3;
constexpr ULONG HQOS_LINK_IBSS = 0, HQOS_LINK_INFRA = 1, HQOS_LINK_THIRD = 2;
constexpr ULONG HQOS_PEER_NONE = 0, HQOS_PEER_TGE = 1, HQOS_PEER_WMM = 2, HQOS_PEER_WMM_SA = 3;

// Access categories by ACI, user priorities, TIDs.
constexpr ULONG HQOS_AC_BE = 0, HQOS_AC_BK = 1, HQOS_AC_VI = 2, HQOS_AC_VO = 3, HQOS_AC_NONE = 4;
constexpr ULONG HQOS_NUM_AC = 4;
constexpr ULONG HQOS_NUM_TIDS = 17;
constexpr ULONG HQOS_FIXED_TID_NONE = 17;
constexpr ULONG HQOS_MAX_CLASSIFIERS = 9;
constexpr ULONG HQOS_DSCP_COUNT = 64;
constexpr UCHAR HQOS_CLASSIFIER_DSCP = 0, HQOS_CLASSIFIER_8021Q = 1, HQOS_CLASSIFIER_OS = 2;
extern const UCHAR g_hqosUpToAc[HQOS_NUM_TIDS];
extern const UCHAR g_hqosAcToUp[HQOS_NUM_AC];

// TGeEnableBits.
constexpr ULONG HQOS_TGE_QOS = 0x01, HQOS_TGE_IMMEDIATE_BA = 0x02, HQOS_TGE_DELAYED_BA = 0x04,
                HQOS_TGE_HCCA = 0x08, HQOS_TGE_APSD = 0x10;
// Capability bits.
constexpr USHORT HQOS_CAP_QOS = 0x0200, HQOS_CAP_APSD = 0x0800, HQOS_CAP_DELAYED_BA = 0x4000,
                 HQOS_CAP_IMMEDIATE_BA = 0x8000;
// Elements.
constexpr UCHAR HQOS_IE_QBSS_LOAD = 11, HQOS_IE_EDCA_PARAMS = 12, HQOS_IE_QOS_CAPABILITY = 46;
constexpr UCHAR HQOS_WMM_OUI_TYPE = 2, HQOS_WMM_VERSION = 1;
constexpr UCHAR HQOS_WMM_INFO = 0, HQOS_WMM_PARAM = 1, HQOS_WMM_TSPEC = 2, HQOS_WMM_SA = 5;
constexpr UCHAR HQOS_QOSINFO_UAPSD = 0x80;  // the AP's QoS-info byte: U-APSD supported
constexpr UCHAR HQOS_QOSINFO_COUNT = 0x0F;
// Body lengths below which an element is not read.
constexpr ULONG HQOS_EDCA_BODY_MIN = 18, HQOS_WMM_PARAM_BODY_MIN = 24, HQOS_QBSS_LOAD_BODY_MIN = 5;
constexpr ULONG HQOS_QBSS_LOAD_BYTES = 7;

constexpr NTSTATUS HQOS_STATUS_INVALID_STATE = static_cast<NTSTATUS>(0xC0000184u);  // the port is operational
// Results of the parsers.
constexpr NTSTATUS HQOS_STATUS_CAPABILITY_ONLY = static_cast<NTSTATUS>(0x00010002);

#pragma pack(push, 1)
// EDCA parameters of one access category, as the service keeps them and
// hands them to the lower MAC.
struct HQOS_AC_PARAMS {
    USHORT cwMin;
    USHORT cwMax;
    UCHAR aciAifsn;  // bits 0-3 AIFSN, bit 4 ACM, bits 5-6 ACI
    UCHAR spare;
    USHORT txopUs;
};
// OID_ZWLAN_QOS_PARAMETERS, 40 bytes: the lower MAC reads the records BK,
// BE, VI, VO.
struct HQOS_QOS_PARAMETERS_OID {
    ULONG interfaceId;
    HQOS_AC_PARAMS ac[HQOS_NUM_AC];
    UCHAR qosInfo;
    UCHAR uapsd;
    UCHAR zero[2];
};
// OID_ZWLAN_POWER_MGMT_STATE / OID_ZWLAN_IBSS_POWER_MGMT_STATE, 8 bytes.
struct HQOS_POWER_MGMT_RECORD {
    UCHAR allowed;
    UCHAR one;
    UCHAR reserved[2];
    ULONG requester;
};
// OID_DOT11_QOS_PARAMS.
struct HQOS_DOT11_QOS_PARAMS {
    UCHAR type;
    UCHAR revision;
    USHORT size;
    UCHAR enabledQosProtocols;
    UCHAR reserved;
};
#pragma pack(pop)
static_assert(sizeof(HQOS_AC_PARAMS) == 8);
static_assert(sizeof(HQOS_QOS_PARAMETERS_OID) == 40);
static_assert(offsetof(HQOS_QOS_PARAMETERS_OID, qosInfo) == 36);
static_assert(sizeof(HQOS_POWER_MGMT_RECORD) == 8);
static_assert(sizeof(HQOS_DOT11_QOS_PARAMS) == 6);
constexpr ULONG HQOS_POWER_REQUESTER = 2;
constexpr ULONG HQOS_DOT11_QOS_PARAMS_BYTES = 6;
constexpr UCHAR HQOS_QOS_PROTOCOL_WMM = 0x01, HQOS_QOS_PROTOCOL_TGE = 0x02;

// Block-ack agreement slot and traffic-stream slot of a TID.
struct QOS_BA_AGREEMENT {
    ULONG state;
    LONG countdown;
    USHORT baParams;
    USHORT startSeq;
    UCHAR dialogToken;
    UCHAR spare[3];
};
static_assert(sizeof(QOS_BA_AGREEMENT) == 16);
constexpr ULONG HQOS_TSPEC_BYTES = 55;
constexpr ULONG HQOS_TCLAS_BYTES = 43;
#pragma pack(push, 1)
// A stream's delay and loss counts (times in the completion record's unit, us).
struct QOS_TS_STATISTICS {
    USHORT avgQueueDelay;
    USHORT delayHistogram[4];  // at most 10000, 20000, 40000, above
    ULONG avgMediaDelay;
    USHORT lostCount;
    USHORT packetCount;
};
#pragma pack(pop)
static_assert(sizeof(QOS_TS_STATISTICS) == 18);
static_assert(offsetof(QOS_TS_STATISTICS, avgMediaDelay) == 10);
struct QOS_TS_RECORD {
    ULONG state;
    ULONG renegotiating;
    LONG responseCountdown;
    LONG retryCountdown;
    UCHAR tspec[HQOS_TSPEC_BYTES];
    UCHAR* tclas;  // tclasCount bodies of HQOS_TCLAS_BYTES
    ULONG tclasCount;
    ULONG tclasProcessing;
    USHORT userPriority;
    UCHAR dialogToken;
    UCHAR retryCount;
    ULONG metricsInterval;
    QOS_TS_STATISTICS statistics;
    LONG metricsCountdown;
    ULONG delayBound;
    LONG minPhyRateCountdown;
    ULONG unused;
    ULONGLONG lastMatchTime;
    ULONG accessDelay;
    UCHAR reestablished;
};
struct QOS_TID_DATA {
    QOS_BA_AGREEMENT ba[2];
    QOS_TS_RECORD ts[2];
};
struct QOS_STA_RECORD {
    QOS_TID_DATA tid[HQOS_NUM_TIDS];
    UCHAR peerAddress[6];
    ULONG peerQosKind;
    ULONG reserved;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(QOS_TS_RECORD) == 144);
static_assert(sizeof(QOS_TID_DATA) == 320);
static_assert(sizeof(QOS_STA_RECORD) == 5456);
#endif
constexpr ULONG QOS_BA_STATE_NONE = 0, QOS_BA_STATE_REQUESTED = 1, QOS_BA_STATE_ESTABLISHED = 2;
constexpr ULONG HQOS_BEACON_CAPABILITY_AT = 10;  // the capability field in a beacon body's fixed fields
constexpr ULONG HQOS_HT_ADDBA_RECORD = 12;       // OID_ZWLAN_HT_ADDBA, passed on unchanged
constexpr ULONG QOS_TS_STATE_IDLE = 0, QOS_TS_STATE_PENDING = 1, QOS_TS_STATE_DELAYED = 2,
                QOS_TS_STATE_ACTIVE = 3;

struct HQOS_CONTEXT {
    SERVICE_HEADER header;
    ULONG qosState;
    ULONG qosMode;
    NDIS_SPIN_LOCK lock;
    ULONG paramSetCount;
    HQOS_AC_PARAMS acParams[HQOS_NUM_AC];
    ULONG fixedTid;
    MIB_STA_TBL* staTbl;
    UCHAR qosTimerRunning;
    UCHAR connEventsRegistered;
    ULONG numTspecs;
    ULONG numBaAgreements;
    UCHAR qosTrafficActive;
    UCHAR psAllowed;
    // The frame time (ms) the pending traffic timeout counts its 10 s from.
    ULONG trafficMarkMs;
    MIB* mib;
    MIB_REG_TBL* regTbl;
    MIB_REG_STR_TBL* regStrTbl;
    MIB_BSS_TBL* bssTbl;
    MIB_ORD_TBL* ordTbl;
    MIB_ORD_VAR_LEN_TBL* varLenTbl;
    UCHAR qbssLoad[HQOS_QBSS_LOAD_BYTES];
    UCHAR qosInfo;
    ULONG reservedWord;
    ULONG linkKind;
    ULONG minPhyRateCheckPeriod;
    UCHAR tsAdmittedInAssoc[HQOS_NUM_TIDS];
    UCHAR apAddress[6];
    UCHAR dscpToUp[HQOS_DSCP_COUNT];
    UCHAR classifierCount;
    UCHAR classifierOrder[HQOS_MAX_CLASSIFIERS];
    UCHAR uapsdEnabled;
    UCHAR directLinkFlag;
    ULONG uapsdDeepSleep;
    ULONG ibssQosStyle;
    UCHAR roamTriggerArmed;
    ULONGLONG linkLossTime;
    ULONG lastReconnectMs;
    UCHAR enabledQosProtocols;
    CYCLIC_QUEUE* slsQueue;
    UCHAR acParamsHeld[HQOS_NUM_AC];
    ULONG rxBaDisabled[HQOS_NUM_TIDS];
    KIRQL savedIrql;
    // Direct links and the choice of their path (hqosdls.cpp, hqossls.cpp),
    // changed under the context lock only.
    DLS_REQUEST dlsRequests[HQOS_DLS_ENTRIES];
    ULONG dlsResponseTimeout;  // TU
    DLS_LINK dlsLinks[HQOS_DLS_ENTRIES];
    LONG activeLinkCount;
    ULONG dlsEnabled;
    ULONG slsEnabled;
    ULONG slsOnRecipient;
    ULONG dlsState;
    UCHAR refusedPeer[HQOS_MAC_BYTES];
    ULONG slsForced;
    ULONG slsForcedToDirect;
    ULONG dlsTimeoutCounter;
    UCHAR ownAddress[HQOS_MAC_BYTES];
    SLS_LINK slsLinks[HQOS_DLS_ENTRIES];
    ULONG slsLinkCount;
    ULONG slsForcedCount;
    ULONG slsDecisionPeriod;  // seconds
    // ---- Traffic streams (hqosts*.cpp): the last schedule element, U-APSD in
    // use for a stream, the medium-time samples of the policing (per index
    // BE, BK, VI, VO, -, streams) with their ring position and count, and the
    // time of the last analysis (the held flags are acParamsHeld above).
    UCHAR lastSchedule[14];
    UCHAR tsApsdInUse;
    ULONG mediumTimeSamples[3][6];
    ULONG mediumTimeRing;
    ULONG mediumTimeSampleCount;
    ULONGLONG lastMediumTimeAnalysis;
};

inline HQOS_CONTEXT* hqosContext(SERVICE_HEADER* s) { return reinterpret_cast<HQOS_CONTEXT*>(s); }
void hqosLock(HQOS_CONTEXT* c);
void hqosUnlock(HQOS_CONTEXT* c);

// ---- Operations offered to the parts on this context ---------------------------------------
NTSTATUS hqosSetQosTimer(HQOS_CONTEXT* c, CURRENT_FLOW* flow, ULONG periodTu, ULONG on);
NTSTATUS prvhqosSendPowerMgmtOid(HQOS_CONTEXT* c);
// Writes the time of this QoS frame (system time in ms) and returns it.
ULONG markQosFrameTime(HQOS_CONTEXT* c);
NTSTATUS hqosTriggerRoaming(HQOS_CONTEXT* c, CURRENT_FLOW* flow);
NTSTATUS hqosRemoveRoamingTrigger(HQOS_CONTEXT* c, CURRENT_FLOW* flow);
// An element 221 00-50-F2 type 2 version 1 of the subtype in the list; its start or null.
BOOLEAN hQosWmmHasWmmIeWithSubType(IE_DESC* list, UCHAR subtype, UCHAR** element);
// The first WMM parameter element of the entry: its records into acParams,
// its parameter-set count; STATUS_UNSUCCESSFUL without one.
NTSTATUS hQosWmmIsWmmType(HMAC_BSS_ENTRY* entry, ULONG* count, HQOS_AC_PARAMS* acParams);
NTSTATUS prvGetWmmQosInfoFromWmmIeDesc(IE_DESC* list, UCHAR* qosInfo);
NTSTATUS hQosWmmGetDefaultTxopLimit(ULONG phyClass, ULONG aci, USHORT* txop);
// Four 4-byte AC parameter records (WMM parameter element, EDCA parameter set).
void prvhqosParseAcParamRecords(const UCHAR* records, HQOS_AC_PARAMS* acParams);
// The element table of a frame or a BSS entry: qosInfo and acParams from the
// QoS capability element and the EDCA parameter set (0, capability only, or
// STATUS_UNSUCCESSFUL).
NTSTATUS prvhqosParseEdcaParamSet(IE_DESC* table, UCHAR* qosInfo, HQOS_AC_PARAMS* acParams);
// ORs the QoS capability bits TGeEnableBits gives into a capability field.
NTSTATUS prvhQoSFillQosCapabiliies(HQOS_CONTEXT* c, UCHAR* field);
NTSTATUS prvhqosGetStreamDirection(const QOS_STA_RECORD* record, ULONG tid, ULONG* slot);
ULONG prvhqosDirToSlot(ULONG direction);
// Station records (callers hold the context lock).
NTSTATUS prvFindOrAddSta(HQOS_CONTEXT* c, const UCHAR* address, QOS_STA_RECORD** record, UCHAR* created);
QOS_STA_RECORD* prvhqosFindSta(HQOS_CONTEXT* c, const UCHAR* address);
ULONG prvhqosStaQosDataClean(HQOS_CONTEXT* c, CURRENT_FLOW* flow, bool notices);
// Ends the TID's established agreements in the lower MAC (reason 36) and zeroes its agreement slots.
void prvTidDataClean(HQOS_CONTEXT* c, QOS_TID_DATA* data, const UCHAR* peer);
// Block Ack action frames to a peer (flow memory; STATUS_UNSUCCESSFUL without it).
NTSTATUS prvDelbaSend(HQOS_CONTEXT* c, CURRENT_FLOW* flow, USHORT reason, ULONG tid, ULONG initiator,
                      const UCHAR* peer);
NTSTATUS prvCreateAddbaReqFrame(HQOS_CONTEXT* c, CURRENT_FLOW* flow, USHORT policy, ULONG tid, const UCHAR* peer,
                                USHORT startSequence, UCHAR token);
// One QoS-timer tick of the TID's pending ADDBA requests (callers hold the context lock).
void prvTSTimerActionBaTimeout(HQOS_CONTEXT* c, CURRENT_FLOW* flow, QOS_STA_RECORD* record, ULONG tid,
                               ULONG* pending);
// The frame's user priority by the classifiers (Algorithms of the transmit
// classification); eapol is set for an EAPOL frame.
UCHAR prvhqosClassifyPacket(HQOS_CONTEXT* c, NET_BUFFER_LIST* packet, bool* eapol);
UCHAR prvhqosDowngradeForAcm(HQOS_CONTEXT* c, UCHAR up);

// ---- Handlers -------------------------------------------------------------------------------
#define HQOS_HANDLER(name) \
    NTSTATUS name([[maybe_unused]] SERVICE_HEADER* service, [[maybe_unused]] CURRENT_FLOW* flow, \
                  [[maybe_unused]] FP_EVENT* event)
HQOS_HANDLER(hqosHandleInitEvent);
HQOS_HANDLER(hqosHandleResetComplete);
HQOS_HANDLER(hqosHandleTxQosClassification);
HQOS_HANDLER(hqosHandleAttemptToConnect);
HQOS_HANDLER(hqosHandleBssEntryChanged);
// The entry's admission score: 0 without QoS; 0x3FFF with the QoS capability
// bit or a WMM information or parameter element, plus 3 * (available admission
// capacity >> 1) with a QBSS Load element. The flags' bit 2 is cleared.
void prvhqosUpdateBssQosScore(HMAC_BSS_ENTRY* entry);
HQOS_HANDLER(hqosHandleSuspend);
HQOS_HANDLER(hqosHandleSuspendLink);
HQOS_HANDLER(hqosHandleOidZelvoIbssQosStyle);
HQOS_HANDLER(hqosHandleEncryptionReady);
HQOS_HANDLER(hqosHandleOidDot11QosParams);
HQOS_HANDLER(hqosHandleEvtResetStart);
HQOS_HANDLER(hqosHandleOidSvQosPerStaPerTidData);
HQOS_HANDLER(hqosHandleEvtOidQosRoamTrig);
HQOS_HANDLER(hqosHandleActionDlsReceived);
HQOS_HANDLER(hqosHandleActiveBeaconChanged);
HQOS_HANDLER(hqosHandleActionOnAssocRespReceived);
HQOS_HANDLER(hqosHandleAssociationSuccess);
HQOS_HANDLER(hqosHandleAssocReqFill);
HQOS_HANDLER(hqosHandleReAssocReqFill);
HQOS_HANDLER(hqosHandleEvtQosTimer);
HQOS_HANDLER(hqosHandleBeaconFill);
HQOS_HANDLER(hqosHandleConnectionTerminated);
HQOS_HANDLER(hqosHandleLinkDown);
HQOS_HANDLER(hqosHandleQosTrafficInactiveTimeout);
HQOS_HANDLER(hqosHandleRxDataFrame);
HQOS_HANDLER(hqosHandleSuspendStreams);
HQOS_HANDLER(hqosHandleCcxFrameData);
HQOS_HANDLER(hqosHandleUapsdDeepSleepOid);

// Block-ack agreements (hqosba.cpp).
HQOS_HANDLER(hqosHandleEvtOidAddba);
HQOS_HANDLER(hqosHandleEvtOidHTAddba);
HQOS_HANDLER(hqosHandleEvtOidDelba);
HQOS_HANDLER(hqosHandleEvtOidRecipientDelbaReq);
HQOS_HANDLER(hqosHandleEvtInitiatorDelbaReqOid);
HQOS_HANDLER(hqosHandleEvtOidRxBackDisabled);
HQOS_HANDLER(hqosHandleActionBackReceived);
HQOS_HANDLER(hqosHandleEvtLegacyDelba);
HQOS_HANDLER(hqosHandleEvtDelba);
HQOS_HANDLER(hqosHandleEvtAddba);
HQOS_HANDLER(hqosHandleEvtHTAddbaSend);
HQOS_HANDLER(hqosHandleActionQosFill);
HQOS_HANDLER(hqosHandleMgmtCompleteEvent);
// Traffic streams (hqosts.cpp, hqostsmetrics.cpp, hqostsreassoc.cpp).
HQOS_HANDLER(hqosHandleOidAddtsRequest);
HQOS_HANDLER(hqosHandleOidDeltsRequest);
HQOS_HANDLER(hqosHandleActionQosReceived);
HQOS_HANDLER(hqosHandleCcxActionFrame);
HQOS_HANDLER(hqosHandleTxCompleteData);
HQOS_HANDLER(hqosHandleEvUcodeStatistics);
// Direct links (hqosdls.cpp).
NTSTATUS prvhDlsInit(HQOS_CONTEXT* c, CURRENT_FLOW* flow);
NTSTATUS prvhDlsStart(HQOS_CONTEXT* c, CURRENT_FLOW* flow);
NTSTATUS prvhDlsSuspend(HQOS_CONTEXT* c, CURRENT_FLOW* flow);
NTSTATUS prvhDlsStop(HQOS_CONTEXT* c, CURRENT_FLOW* flow);
NTSTATUS prvhDlsProcessActionFrame(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* body, ULONG length);
// Reloads the inactivity countdown of the peer's established link (callers hold the context lock).
void prvhDlsRestartInactivity(HQOS_CONTEXT* c, const UCHAR* peer);
NTSTATUS prvhVowIndicate(HQOS_CONTEXT* c, ULONG code, const UCHAR* peer, ULONG value);
HQOS_HANDLER(hqosHandleDlsPlov);
HQOS_HANDLER(hqosHandleOidDlsRefuse);
HQOS_HANDLER(hqosHandleOidDlsResponse);
HQOS_HANDLER(hqosHandleActionDlsFill);
HQOS_HANDLER(hqosHandleOidVowFeaturesSupported);
HQOS_HANDLER(hqosHandleOidVowDlsRequest);
HQOS_HANDLER(hqosHandleOidVowDlsTeardownRequest);
HQOS_HANDLER(hqosHandleVowDlsIndication);
HQOS_HANDLER(hqosHandleVowDlsConfirm);
HQOS_HANDLER(hqosHandleVowDlsTeardownIndication);
HQOS_HANDLER(hqosHandleVowDlsTeardownConfirm);
HQOS_HANDLER(hqosHandleDlsResponseTimeout);
HQOS_HANDLER(hqosHandleDlsInactivityTimeout);
// Direct-link selection (hqossls.cpp).
NTSTATUS prvQosSLSInit(HQOS_CONTEXT* c);
NTSTATUS prvQosSLSRegister(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* peer, ULONG forced);
NTSTATUS prvQosSLSUnregister(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* peer);
// The selection's part of the direct-link view.
void prvQosSLSPrintPage(HQOS_CONTEXT* c, TEXT_BUFFER* text);
HQOS_HANDLER(hQosSLSHandleLinkStatistics);
HQOS_HANDLER(hQosSLSHandleTimer);
HQOS_HANDLER(hQosSLSTxPacketHeaderConfigurationHandler);
// Traffic-stream classification (hqostclas.cpp). The stream of a transmitted
// frame to the receiver: STATUS_UNSUCCESSFUL when none matches and no default
// stream exists; *up goes in as the frame's user priority (callers hold the
// context lock, but prvhqosClassifyByTs, which takes it).
NTSTATUS prvhqosFindTSID(HQOS_CONTEXT* c, NET_BUFFER_LIST* packet, UCHAR currentUp, const UCHAR* receiver, ULONG* tid,
                         ULONG* accessPolicy, UCHAR* up, QOS_TS_RECORD** record);
NTSTATUS prvhqosClassifyByTs(HQOS_CONTEXT* c, NET_BUFFER_LIST* packet, const UCHAR* receiver, ULONG* tsid,
                             ULONG* accessPolicy, UCHAR* up, ULONG* delayBound);
// Classifier entries of HQOS_TCLAS_BYTES under a processing rule (0 all, 1 first, else the last decides).
BOOLEAN prvhqosCmpTclasses(NET_BUFFER_LIST* packet, const UCHAR* entries, ULONG count, ULONG rule, UCHAR* up);
BOOLEAN prvhqosCmpTclasEther(NET_BUFFER_LIST* packet, const UCHAR* entry);
BOOLEAN prvhqosCmpTclas_TCP_UDP_ID_IPV4(NET_BUFFER_LIST* packet, const UCHAR* entry);
BOOLEAN prvhqosCmpTclas_TCP_UDP_ID_IPV6(NET_BUFFER_LIST* packet, const UCHAR* entry);
BOOLEAN prvhqosCmpTclas802_1D_Q(NET_BUFFER_LIST* packet, const UCHAR* entry);
// A TSPEC's TS Info (3 bytes) and its classifier entries' user priorities.
NTSTATUS prvhqosGetUpFromTs(UCHAR* tsInfo, UCHAR* entries, ULONG count, ULONG highest, USHORT* up);
NTSTATUS prvhqosSetUpToTs(UCHAR* tsInfo, UCHAR* entries, ULONG count, USHORT up);
// Streams across a connection loss and a reassociation (hqostsreassoc.cpp;
// callers hold the context lock for the move).
NTSTATUS hqosTsMoveActive2Negotiate(HQOS_CONTEXT* c, CURRENT_FLOW* flow, QOS_STA_RECORD* ap);
// The stream actions of one QoS-timer tick for every station (hqosts.cpp):
// adds the countdowns still running to *pending. Called without the lock.
void hqosTsTimerTick(HQOS_CONTEXT* c, CURRENT_FLOW* flow, ULONG* pending);
// Starts an originator agreement with the peer (hqosba.cpp).
NTSTATUS hqosStartAddba(HQOS_CONTEXT* c, CURRENT_FLOW* flow, USHORT parameters, USHORT timeout, const UCHAR* peer);
void prvHqosResetWirelessMediaTimeData(HQOS_CONTEXT* c);
