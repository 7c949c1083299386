// The upper MAC's security service "HmacSecurityService" (service 13): the
// security association of every BSS (a mode and a state walked by one
// transition table), the keys the operating system's supplicant sets, the
// security matching of the BSS entries and the security elements of the
// frames the station sends.
#pragma once

#include <cstddef>

#include "common/fp/flowprocessor.h"
#include "common/mib/miblock.h"
#include "hmac/hmacal/hmacbssentry.h"
#include "hmac/hmacpolicymanager/hpolicyrecord.h"
#include "wvx/ndis.h"

constexpr char HSEC_SERVICE_NAME[] = "HmacSecurityService";
constexpr ULONG HSEC_SERVICE_ID = 13;

// ---- The security association ---------------------------------------------------------------------
enum SA_MODE : ULONG {
    SA_MODE_NOT_DEFINED = 0,
    SA_MODE_OPEN,
    SA_MODE_OPEN_WEP,
    SA_MODE_OPEN_WEP_EAP,
    SA_MODE_RSNA,
    SA_MODE_RSNA_IBSS,
    SA_MODE_SHARED_KEY,
    SA_MODE_COUNT,
};
enum SA_STATE : ULONG {
    SA_STATE_ENCR_NOT_DEFINED = 0,
    SA_STATE_ENCR_NOT_READY,
    SA_STATE_ENCR_DISABLED,
    SA_STATE_BEFORE_AUTH,
    SA_STATE_BEFORE_ASSOC,
    SA_STATE_BEFORE_REASSOC,
    SA_STATE_ENCR_READY,
    SA_STATE_DELETE_ASSOC,
    SA_STATE_FIPS_ENABLED,
    SA_STATE_COUNT,
};
constexpr ULONG SA_CELLS = 63;  // mode x 9 + state, modes 0 to 6
static_assert(SA_CELLS == ULONG{SA_MODE_COUNT} * ULONG{SA_STATE_COUNT});
enum SA_EVENT : ULONG {
    SA_EVENT_INVALID = 0,
    SA_EVENT_OPEN_AUTH,
    SA_EVENT_OPEN_AUTH_WEP,
    SA_EVENT_OPEN_AUTH_WEP_IBSS,
    SA_EVENT_SHARED_AUTH,
    SA_EVENT_RSNA,
    SA_EVENT_RSNA_IBSS,
    SA_EVENT_CCKM,
    SA_EVENT_CCKM_FAST,
    SA_EVENT_POLICY_UPDATED,
    SA_EVENT_AUTH_TX,
    SA_EVENT_AUTH_TX_AND_WEP_KEY,
    SA_EVENT_AUTH_SEQ1_TX,
    SA_EVENT_AUTH_SEQ2_RX_SUCCESS,
    SA_EVENT_AUTH_SEQ2_RX_FAULT,
    SA_EVENT_AUTH_SEQ2_TX,
    SA_EVENT_AUTH_SEQ3_RX_SUCCESS,
    SA_EVENT_AUTH_SEQ3_RX_FAULT,
    SA_EVENT_AUTH_SEQ3_TX,
    SA_EVENT_AUTH_SEQ4_RX_SUCCESS,
    SA_EVENT_AUTH_SEQ4_RX_FAULT,
    SA_EVENT_AUTH_SEQ4_TX,
    SA_EVENT_ASSOC_SUCCESS,
    SA_EVENT_ASSOC_SUCCESS_COMPLETE,
    SA_EVENT_ASSOC_SUCCESS_COMPLETE_ENCR_DISABLED,
    SA_EVENT_ASSOC_SUCCESS_AND_WEP_KEY,
    SA_EVENT_ASSOC_FAILURE,
    SA_EVENT_ASSOC_REQ_FILL,
    SA_EVENT_DEAUTH,
    SA_EVENT_IBSS_STATION_DISCONNECT,
    SA_EVENT_TERMINATE_CONNECTION,
    SA_EVENT_REMOVE_KEY,
    SA_EVENT_SET_KEY,
    SA_EVENT_SET_GROUP_KEY,
    SA_EVENT_BEGIN_802_1X,
    SA_EVENT_802_1X_SUCCESS,
    SA_EVENT_802_1X_SUCCESS_ENCRYPTION_DISABLED,
    SA_EVENT_802_1X_FAULT,
    SA_EVENT_ADD_KRK,
    SA_EVENT_REMOVE_KRK,
    SA_EVENT_SCAN_COMPLETE,
    SA_EVENT_ENABLE_ENCRYPTION_OFFLOAD,
    SA_EVENT_DISABLE_ENCRYPTION_OFFLOAD,
    SA_EVENT_MAX,
};
static_assert(SA_EVENT_MAX == 43);
// Names for traces, by value.
extern const char* const g_hSecSaModeNames[SA_MODE_COUNT];
extern const char* const g_hSecSaStateNames[SA_STATE_COUNT];
extern const char* const g_hSecSaEventNames[SA_EVENT_MAX + 1];

// The driver's own authentication types.
constexpr ULONG HSEC_AUTH_OPEN = 0, HSEC_AUTH_SHARED_KEY = 1, HSEC_AUTH_WPA = 3, HSEC_AUTH_WPA_PSK = 4,
                HSEC_AUTH_RSNA = 6, HSEC_AUTH_RSNA_PSK = 7, HSEC_AUTH_CCKM = 8;
// DOT11 cipher values.
constexpr ULONG HSEC_CIPHER_NONE = 0, HSEC_CIPHER_WEP40 = 1, HSEC_CIPHER_TKIP = 2, HSEC_CIPHER_CCMP = 4,
                HSEC_CIPHER_WEP104 = 5, HSEC_CIPHER_WEP = 0x101, HSEC_CIPHER_CKIP = 0x80010000,
                HSEC_CIPHER_CKIP_PAIR = 0x80010002, HSEC_CIPHER_OPEN_NONE = 0x80020000;
// DOT11 authentication algorithms.
constexpr ULONG HSEC_DOT11_AUTH_OPEN = 1, HSEC_DOT11_AUTH_SHARED_KEY = 2, HSEC_DOT11_AUTH_WPA = 3,
                HSEC_DOT11_AUTH_WPA_PSK = 4, HSEC_DOT11_AUTH_WPA_NONE = 5, HSEC_DOT11_AUTH_RSNA = 6,
                HSEC_DOT11_AUTH_RSNA_PSK = 7, HSEC_DOT11_AUTH_CCKM = 0x80000000,
                HSEC_DOT11_AUTH_OPEN_NONE = 0x80020000;

// The security association's record of a BSS: field 3 of the BSS table.
#pragma pack(push, 1)
struct BSS_SECURITY_RECORD {
    UCHAR privacy;
    UCHAR wpaPresent;
    UCHAR rsnPresent;
    UCHAR wpaParsed;
    UCHAR rsnParsed;
    UCHAR groupCcxOui;
    UCHAR preAuthentication;
    UCHAR wpsPresent;
    UCHAR useGroup;
    UCHAR wpaPairwise, wpaGroup, wpaAkm;
    UCHAR rsnPairwise, rsnGroup, rsnAkm;
    UCHAR ckipFeatures;
    UCHAR ckipCopy;
    UCHAR reserved17[3];
    ULONG authType;       // the matched type (driver's own)
    ULONG unicastCipher;  // the matched ciphers (DOT11 values)
    ULONG multicastCipher;
    UCHAR matchEvaluated;
    UCHAR rsnUsed;
    UCHAR reserved34[2];
    ULONG saMode;
    ULONG saState;
    UCHAR negotiatedCkip;
    UCHAR cckmRequestNumber;
    UCHAR tkipBlocked;
    UCHAR reserved47;
};
#pragma pack(pop)
static_assert(sizeof(BSS_SECURITY_RECORD) == 48);
static_assert(offsetof(BSS_SECURITY_RECORD, wpaPairwise) == 9);
static_assert(offsetof(BSS_SECURITY_RECORD, ckipFeatures) == 15);
static_assert(offsetof(BSS_SECURITY_RECORD, authType) == 20);
static_assert(offsetof(BSS_SECURITY_RECORD, matchEvaluated) == 32);
static_assert(offsetof(BSS_SECURITY_RECORD, saMode) == 36);
static_assert(offsetof(BSS_SECURITY_RECORD, negotiatedCkip) == 44);
constexpr ULONG HSEC_PARSE_BYTES = 18;  // bytes 0 to 17, rebuilt on every entry change

// Cipher and AKM bits of the record.
constexpr UCHAR HSEC_BIT_WEP40 = 0x01, HSEC_BIT_WEP104 = 0x02, HSEC_BIT_CKIP = 0x04, HSEC_BIT_CKIP_NONE = 0x08,
                HSEC_BIT_CKIP_BOTH = 0x0C, HSEC_BIT_TKIP = 0x10, HSEC_BIT_CCMP = 0x20, HSEC_BITS_WEP = 0x03,
                HSEC_BITS_UNKNOWN = 0xFF;
constexpr UCHAR HSEC_AKM_8021X = 0x01, HSEC_AKM_PSK = 0x02, HSEC_AKM_CCKM = 0x04;
constexpr UCHAR HSEC_CKIP_MIC = 4, HSEC_CKIP_PERMUTATION = 8;

// ---- Keys -----------------------------------------------------------------------------------------------
constexpr ULONG HSEC_KEY_BYTES = 32;
constexpr ULONG HSEC_GLOBAL_KEYS = 4;
constexpr UCHAR HSEC_KEY_VALID = 0x01, HSEC_KEY_REMOVABLE = 0x02, HSEC_KEY_RSC = 0x04, HSEC_KEY_STATIC = 0x40,
                HSEC_KEY_TX = 0x80;
struct SEC_KEY_SLOT {
    UCHAR material[HSEC_KEY_BYTES];
    ULONG length;  // 0: a null key
    UCHAR flags;
    USHORT installCnt;
};

// The key table's record (136 bytes): the peer and its two keys.
#pragma pack(push, 1)
struct HSEC_KEY {
    ULONG bAlreadySetToImmediate;
    ULONG cipher;
    UCHAR material[HSEC_KEY_BYTES];
    ULONG id;
    ULONG length;
    ULONG flags;
    ULONG reserved52;
    ULONGLONG initialRSC;  // 6 bytes used
};
struct HSEC_KEY_RECORD {
    UCHAR address[6];
    UCHAR reserved6[2];
    HSEC_KEY unicast;
    HSEC_KEY groupcast;
};
#pragma pack(pop)
static_assert(sizeof(HSEC_KEY) == 64);
static_assert(offsetof(HSEC_KEY, material) == 8 && offsetof(HSEC_KEY, id) == 40 && offsetof(HSEC_KEY, initialRSC) == 56);
static_assert(sizeof(HSEC_KEY_RECORD) == 136);
static_assert(offsetof(HSEC_KEY_RECORD, groupcast) == 72);
constexpr ULONG HSEC_MAX_KEY_RECORDS = 32;

// ---- Algorithm lists ------------------------------------------------------------------------------------
constexpr ULONG HSEC_MAX_MULTICAST = 10;
struct HSEC_CIPHER_LIST {
    ULONG count;
    ULONG entries[HSEC_MAX_MULTICAST];
};
// The payload of HMAC_EV_ACCUMULATE_AUTH_CIPHER_ALGO_LIST: the lists just
// applied, null for a list not changed (Native 802.11 list layout).
struct AUTH_CIPHER_LISTS {
    const void* authentication;
    const void* unicast;
    const void* multicast;
};

// ---- The context ----------------------------------------------------------------------------------------
struct SA_TRANSITION;
struct MIB;
struct MIB_BSS_TBL;
struct MIB_KEY_TBL;
struct MIB_ORD_VAR_LEN_TBL;
struct MIB_REG_TBL;
struct MIB_REG_STR_TBL;
struct MIB_ORD_TBL;

constexpr ULONG HSEC_CHALLENGE_BYTES = 257;
constexpr ULONG HSEC_SCRAMBLE_ENTRIES = 64;
constexpr ULONG HSEC_PMKID_ENTRIES = 16;
constexpr ULONG HSEC_PMKID_CANDIDATES = 64;

struct PMKID_CACHE_ENTRY {
    UCHAR BSSID[6];
    UCHAR PMKID[16];
};
struct PMKID_CANDIDATE {
    ULONG sortKey;  // the BSS entry's matching priority
    UCHAR preAuthentication;
    UCHAR BSSID[6];
};

struct HSEC_CHALLENGE {
    ULONG length;  // bytes held: the element with its header, 0 none
    UCHAR element[HSEC_CHALLENGE_BYTES];
};

struct HSEC_CONTEXT {
    SERVICE_HEADER header;
    MIB* pMib;
    MIB_BSS_TBL* pBssTbl;
    MIB_KEY_TBL* pKeyTbl;
    MIB_ORD_VAR_LEN_TBL* pOrdVarTbl;
    MIB_REG_TBL* pRegTbl;
    MIB_REG_STR_TBL* regStrTbl;
    MIB_ORD_TBL* pFixedOrdTbl;
    USHORT versionMajor, versionMinor;
    const SA_TRANSITION* saCells[SA_CELLS];
    HSEC_CHALLENGE responderChallenge;  // sent in frame 2, compared with frame 3
    HSEC_CHALLENGE requesterChallenge;  // kept from frame 2, sent in frame 3
    SEC_KEY_SLOT globalKey[HSEC_GLOBAL_KEYS];
    SEC_KEY_SLOT fifthKey;
    SEC_KEY_SLOT perClientKey;
    ULONG ulDefaultKeyId;
    ULONG lastBandAttempedToConnect;
    DOT11_SSID lastSsidApplied;
    struct {
        UCHAR BSSID[6];
        ULONGLONG lastFailureTime;
        UCHAR bBlockingActive;
        UCHAR bOccuredDuringRSNA;
        ULONGLONG blockingEnd;  // system time the blocking timer is due
        ULONG blockingLeftMs;   // what was left of it at a suspend
    } tkipCntMeasure;
    struct {
        UCHAR bMixedCellsEnabled;
        UCHAR bCckmEnabled;
        struct {
            UCHAR bValid;
            UCHAR material[32];
        } cckmKrk;
    } ccx;
    UCHAR firstPmkidRequest;
    PMKID_CACHE_ENTRY pmkidCache[HSEC_PMKID_ENTRIES];
    ULONG pmkidCount;  // entries the operating system set
    UCHAR pmkidLimit;  // PmkidEntries: entries searched and candidates reported
    PMKID_CANDIDATE pmkidCandidates[HSEC_PMKID_CANDIDATES];
    // The algorithm state.
    HSEC_CIPHER_LIST unicastList;  // one entry: eLastDot11UnicastCipherAlgo
    HSEC_CIPHER_LIST multicastList;  // the first entry: eDot11MulticastCipherAlgo
    ULONG authList;  // the one enabled DOT11 authentication algorithm
    ULONG eBssType;
    ULONG lastAuthType;
    NDIS_SPIN_LOCK lock;
    UCHAR bUnicastUseGroupEnabled;
    UCHAR bDot11ExcludeUnencrypted;
    UCHAR safeModePacketProc;
    struct {
        ULONGLONG ullTKIPCounterMeasuresInvoked;
        ULONGLONG ullWEPExcludedUcastCount;
        ULONGLONG ullWEPExcludedMcastCount;
    } dot11Stats;
    struct {
        ULONG FakeOpenNoneEnabled;
        ULONG osAuthType;
        ULONG actualAuthType;
        ULONG osUnicastCipher;
        HSEC_CIPHER_LIST osMulticastList;
        ULONG actualUnicastCipher;
        ULONG actualMulticastCipher;
        ULONG cipherDefaultKeyId;
    } fakeOpenNone;
    ULONG appCipher;
    UCHAR unicastSetByOs;
    ULONG desiredKeyLength;
    ULONG desiredDefaultKeyId;
    // The stored-key scramble table (a setting; none by default).
    UCHAR scramble[HSEC_SCRAMBLE_ENTRIES];
    UCHAR scrambleValid;
};

// The service's entry (hmacmib.h) and the functions other services use.
NTSTATUS hSecurityAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
BOOLEAN hSecIsKnownDot11CipherAlgo(ULONG cipher);
// An EAPOL frame: the operating system's 802.11 frame whose ether type after
// the LLC/SNAP header is 0x888E, header and type within the first buffer.
BOOLEAN hSecIsEapolFrame(const NET_BUFFER_LIST* packet);
// The 802.11 header length of a data frame by its frame-control word.
ULONG hSecFrameHeaderLength(USHORT fc);
NTSTATUS Dot11AuthAlgorithmToZelvoAuthenticationType(ULONG algorithm, ULONG* type);
NTSTATUS ZelvoAuthenticationTypeToDot11AuthAlgorithm(ULONG type, ULONG* algorithm);

// ---- The dispatch ---------------------------------------------------------------------------------------
struct SA_DISPATCH_RECORD {
    CURRENT_FLOW* flow;
    HSEC_CONTEXT* context;
    HMAC_BSS_ENTRY* entry;
    BSS_SECURITY_RECORD* security;
    UCHAR address[6];
    MIB_LOCK_SET lockSet;
    ULONG lockFlag;
    UCHAR lockReleased;
};
using SA_HANDLER = NTSTATUS (*)(CURRENT_FLOW* flow, SA_DISPATCH_RECORD* record, PVOID extra);
struct SA_TRANSITION {
    ULONG event;
    SA_HANDLER handlers[3];
    ULONG nextMode;
    ULONG nextState;
};

NTSTATUS hSecSaSetEvt(CURRENT_FLOW* flow, ULONG saEvent, SA_DISPATCH_RECORD* record, PVOID extra);
// The BSS of the key, else the candidate (candidate 1), else the active BSS,
// with the BSS table held in the lock set.
NTSTATUS hSecLockGetBSSEntry(HSEC_CONTEXT* c, const MIB_BSS_KEY* key, UCHAR candidate, ULONG lockFlag,
                             MIB_LOCK_SET* set, HMAC_BSS_ENTRY** entry, BSS_SECURITY_RECORD** security);
// A dispatch record on the BSS found as hSecLockGetBSSEntry finds it; the
// caller releases it with hSecReleaseRecord.
NTSTATUS hSecOpenRecord(HSEC_CONTEXT* c, CURRENT_FLOW* flow, const MIB_BSS_KEY* key, UCHAR candidate,
                        SA_DISPATCH_RECORD* record);
// Active, else candidate.
NTSTATUS hSecOpenActiveOrCandidate(HSEC_CONTEXT* c, CURRENT_FLOW* flow, SA_DISPATCH_RECORD* record);
void hSecReleaseRecord(SA_DISPATCH_RECORD* record);
// Dispatch to a BSS: opened, dispatched, released. No BSS: dropped (0).
NTSTATUS hSecDispatchTo(HSEC_CONTEXT* c, CURRENT_FLOW* flow, ULONG saEvent, const MIB_BSS_KEY* key, UCHAR candidate,
                        PVOID extra, const UCHAR* address = nullptr);
NTSTATUS hSecDispatchActiveOrCandidate(HSEC_CONTEXT* c, CURRENT_FLOW* flow, ULONG saEvent, PVOID extra);
// Every BSS record, in table order; the walk stops at the first failure.
NTSTATUS hSecDispatchAll(HSEC_CONTEXT* c, CURRENT_FLOW* flow, ULONG saEvent, PVOID extra);
NTSTATUS hSecGetBssSaMode(HSEC_CONTEXT* c, ULONG* mode);
NTSTATUS hSecGetInfrastructureMode(HSEC_CONTEXT* c, ULONG* mode);
void hSecGetAPMac(HSEC_CONTEXT* c, UCHAR* address);
NTSTATUS hSecGetActivePolicy(HSEC_CONTEXT* c, CONNECTION_POLICY* policy);
void hSecLock(HSEC_CONTEXT* c);
// Takes the variable-length ordinal table (the active policy, the extra elements) into the lock set.
inline NTSTATUS hSecLockOrdVarTbl(HSEC_CONTEXT* c, ULONG access, MIB_LOCK_SET* set,
                                  const char* caller = __builtin_FUNCTION()) {
    set->ordVarLenTbl = c->pOrdVarTbl;
    return imibAquireTblLock(c->pMib, set, access, caller);
}
void hSecUnlock(HSEC_CONTEXT* c);
// The OID completion rule of the service.
struct OID_REQUEST_BLOCK;
OID_REQUEST_BLOCK* hSecOidRequest(FP_EVENT* event, ULONG eventId);
NTSTATUS hSecOidComplete(OID_REQUEST_BLOCK* r, NTSTATUS status, ULONG done, ULONG needed);
void hSecRegisterRsnaHandlers(HSEC_CONTEXT* c, bool on);

// ---- The SA handlers ------------------------------------------------------------------------------------
NTSTATUS prvhSecSaRemoveAllKeys(CURRENT_FLOW*, SA_DISPATCH_RECORD*, PVOID);
NTSTATUS prvhSecSaRemovePairwiseKey(CURRENT_FLOW*, SA_DISPATCH_RECORD*, PVOID);
NTSTATUS prvhSecSaInstallKey(CURRENT_FLOW*, SA_DISPATCH_RECORD*, PVOID);
NTSTATUS prvhSecSaInstallNullKey(CURRENT_FLOW*, SA_DISPATCH_RECORD*, PVOID);
NTSTATUS hSecSetGlobalKeyRemovable(CURRENT_FLOW*, SA_DISPATCH_RECORD*, PVOID);
NTSTATUS prvhSecPostEncrReadyEvent(CURRENT_FLOW*, SA_DISPATCH_RECORD*, PVOID);
NTSTATUS prvhSecMark1xProfile(CURRENT_FLOW*, SA_DISPATCH_RECORD*, PVOID);
NTSTATUS prvhSecSaCheckForGSO(CURRENT_FLOW*, SA_DISPATCH_RECORD*, PVOID);
NTSTATUS prvhSecSaCheckForFips(CURRENT_FLOW*, SA_DISPATCH_RECORD*, PVOID);
NTSTATUS hSecSaEnableEncryptionOffload(CURRENT_FLOW*, SA_DISPATCH_RECORD*, PVOID);
NTSTATUS hSecSaDisableEncryptionOffload(CURRENT_FLOW*, SA_DISPATCH_RECORD*, PVOID);
NTSTATUS prvhSecRsnaInit(CURRENT_FLOW*, SA_DISPATCH_RECORD*, PVOID);
NTSTATUS prvhSecRsnaExit(CURRENT_FLOW*, SA_DISPATCH_RECORD*, PVOID);
NTSTATUS prvhSecCckmInit(CURRENT_FLOW*, SA_DISPATCH_RECORD*, PVOID);
NTSTATUS prvhSecCheckCckmFastReassoc(CURRENT_FLOW*, SA_DISPATCH_RECORD*, PVOID);
NTSTATUS prvhSecSaRsnaAssocReqFill(CURRENT_FLOW*, SA_DISPATCH_RECORD*, PVOID);
NTSTATUS prvhSecAuthRxSeq2Success(CURRENT_FLOW*, SA_DISPATCH_RECORD*, PVOID);
NTSTATUS prvhSecAuthTxSeq2(CURRENT_FLOW*, SA_DISPATCH_RECORD*, PVOID);
NTSTATUS prvhSecAuthTxSeq3(CURRENT_FLOW*, SA_DISPATCH_RECORD*, PVOID);
NTSTATUS prvhSecAuthTxSeq4Success(CURRENT_FLOW*, SA_DISPATCH_RECORD*, PVOID);
NTSTATUS prvhSecAuthTxSeq4Fault(CURRENT_FLOW*, SA_DISPATCH_RECORD*, PVOID);
NTSTATUS hSecNoOpEventHandler(CURRENT_FLOW*, SA_DISPATCH_RECORD*, PVOID);
// CCKM and the PMKID cache.
NTSTATUS prvhSecCckmAssocReqFill(CURRENT_FLOW*, SA_DISPATCH_RECORD*, PVOID);
NTSTATUS prvhSecCckmReassocFailure(CURRENT_FLOW*, SA_DISPATCH_RECORD*, PVOID);
NTSTATUS prvhSecFirstPmkidRequest(CURRENT_FLOW*, SA_DISPATCH_RECORD*, PVOID);

// ---- Keys -----------------------------------------------------------------------------------------------
NTSTATUS hSecSaInstallKey(HSEC_CONTEXT* c, const UCHAR* peer, const BSS_SECURITY_RECORD* security, bool haveBss);
NTSTATUS hSecSaRemoveKey(HSEC_CONTEXT* c, const UCHAR* peer, bool pairwiseOnly);
struct HSEC_NULL_KEY_PARAMS {
    ULONG authType;
    ULONG unicastCipher;
    ULONG multicastCipher;
    ULONG flags;
};
NTSTATUS hSecSaInstallNullKey(HSEC_CONTEXT* c, const UCHAR* peer, const HSEC_NULL_KEY_PARAMS* params, UCHAR privacy);
void hSecMarkGlobalKeysRemovable(HSEC_CONTEXT* c);
NTSTATUS prvhSecRemoveAllKeys(CURRENT_FLOW* flow, HSEC_CONTEXT* c);
NTSTATUS prvhSecInvalidateAllTemporalKeys(HSEC_CONTEXT* c, bool unicast);
NTSTATUS hSecLockGetKeyEntry(HSEC_CONTEXT* c, const UCHAR* address, ULONG mode, MIB_LOCK_SET* set,
                             HSEC_KEY_RECORD** record);
void hSecReleaseKeyEntry(HSEC_CONTEXT* c, MIB_LOCK_SET* set);
BOOLEAN hSecHasInstalledTxWepKey(HSEC_CONTEXT* c);
// A stored WEP key text (hex, scrambled) to key bytes; the table is the setting.
NTSTATUS hSecDecryptKeyFromRegistry(const UCHAR* table, const char* text, ULONG length, UCHAR* key, ULONG* keyLength);
NTSTATUS hSecLoadStoredKeys(HSEC_CONTEXT* c, CURRENT_FLOW* flow);
// The element parser of a BSS (RSN or WPA element body), into bytes 0..17.
NTSTATUS prvhSecParseRsnIe(const UCHAR* element, BSS_SECURITY_RECORD* record);
// The match of one BSS under a policy copy: 0 match, -1 none.
LONG prvhSecVerifyPolicyMatching(HSEC_CONTEXT* c, const CONNECTION_POLICY* p, HMAC_BSS_ENTRY* e,
                                 BSS_SECURITY_RECORD* s);
bool prvhSecIsValidPolicy(const CONNECTION_POLICY* p);
NTSTATUS hSecUpdatePolicyMatchingForAll(CURRENT_FLOW* flow, HSEC_CONTEXT* c, ULONG saEvent, PVOID extra);
void prvhSecSetDefaults(HSEC_CONTEXT* c, CURRENT_FLOW* flow);
// The station's RSN element (22 bytes) of an independent RSNA-PSK network.
constexpr ULONG HSEC_OWN_RSN_BYTES = 22;
extern const UCHAR g_hSecOwnRsnIe[HSEC_OWN_RSN_BYTES];

// ---- Event handlers -------------------------------------------------------------------------------------
#define HSEC_HANDLER(name) \
    NTSTATUS name([[maybe_unused]] SERVICE_HEADER* service, [[maybe_unused]] CURRENT_FLOW* flow, \
                  [[maybe_unused]] FP_EVENT* event)
HSEC_HANDLER(hSecHandleEvtInit);
HSEC_HANDLER(hSecHandleEvtSuspend);
HSEC_HANDLER(hSecHandleEvtResume);
HSEC_HANDLER(hSecHandleEvtResetComplete);
HSEC_HANDLER(hSecHandleEvtHalt);
HSEC_HANDLER(hSecHandleEvtTerminateConnection);
HSEC_HANDLER(hSecHandleEvtAuthenticationMode);
HSEC_HANDLER(hSecHandleEvtCapability);
HSEC_HANDLER(hSecHandleEvtReloadDefaults);
HSEC_HANDLER(hSecHandleEvtMixedCells);
HSEC_HANDLER(hSecHandleEvtCckm);
HSEC_HANDLER(hSecHandleEvtDesiredBssType);
HSEC_HANDLER(hSecHandleEvtEnabledAuthenticationAlgorithm);
HSEC_HANDLER(hSecHandleEvtInfrastructureMode);
HSEC_HANDLER(hSecHandleClearAppsData);
HSEC_HANDLER(hSecHandleEvtIsSecurityDefined);
HSEC_HANDLER(hSecHandleEvt8021x);
HSEC_HANDLER(hSecHandleEvt8021xResult);
HSEC_HANDLER(hSecHandleEvtBssEntryChanged);
HSEC_HANDLER(hSecHandleEvtScanComplete);
HSEC_HANDLER(hSecHandleEvtPolicyUpdated);
HSEC_HANDLER(hSecHandleEvtAttemptToConnect);
HSEC_HANDLER(hSecHandleEvtAuthReqFill);
HSEC_HANDLER(hSecHandleEvtAuthRespReceived);
HSEC_HANDLER(hSecHandleEvtAssocFailure);
HSEC_HANDLER(hSecHandleEvtAssocReqFill);
HSEC_HANDLER(hSecHandleEvtActionOnAssoc);
HSEC_HANDLER(hSecHandleEvtAssociationSuccess);
HSEC_HANDLER(hSecHandleEvtDeauth);
HSEC_HANDLER(hSecHandleEvtBeaconFill);
HSEC_HANDLER(hSecHandleDot11CipherDefaultKeyId);
HSEC_HANDLER(hSecHandleDot11CipherDefaultKey);
HSEC_HANDLER(hSecHandleDot11CipherKeyMappingKey);
HSEC_HANDLER(hSecHandleDot11UnicastUseGroupEnabled);
HSEC_HANDLER(hSecHandleEvtReinitializeTables);
HSEC_HANDLER(hSecHandleEvtEnabledUnicastCipherAlgorithm);
HSEC_HANDLER(hSecHandleEvtEnabledMulticastCipherAlgorithm);
HSEC_HANDLER(hSecHandleEvtIsKeyAbsent);
HSEC_HANDLER(hSecHandleEvtActionDlsFill);
HSEC_HANDLER(hSecHandleEvtFakeOpenNoneSetKeys);
HSEC_HANDLER(hSecHandleEvtDesiredSsidList);
HSEC_HANDLER(hSecurityDot11HandleSafeModeEnabledEvent);
HSEC_HANDLER(hSecHandleEvtPmkid);
HSEC_HANDLER(hSecHandleEvtKrk);
HSEC_HANDLER(hSecHandleEvtLinkDown);
HSEC_HANDLER(hSecHandleEvtTkipMicFailure);
HSEC_HANDLER(hSecHandleEvtSvBssTbl);
HSEC_HANDLER(hSecHandleEvtSvKeyTbl);
HSEC_HANDLER(hSecHandleEvtPlovView);
HSEC_HANDLER(hSecHandleEvtTxMsdu);
HSEC_HANDLER(hSecHandleEvtRxData);
HSEC_HANDLER(hSecHandleEvtOidDOT11PrivacyExemptionList);
HSEC_HANDLER(hSecHandleEvtOidDOT11ExcludeUnencrypted);
HSEC_HANDLER(hSecHandleDot11Statistics);
HSEC_HANDLER(hSecHandleDot11StatisticsReset);
HSEC_HANDLER(hSecHandleEvtTkipCountermeasureBlockingTimer);
HSEC_HANDLER(hSecHandleEvtTkipCountermeasureDisassociationTimer);
HSEC_HANDLER(hSecHandleEvtDisassocReqFill);
