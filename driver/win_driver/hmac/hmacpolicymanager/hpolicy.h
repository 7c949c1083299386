// "HmacPolicyService": the connection policy manager. It keeps the policy the
// operating system and the registry describe, matches it against the BSS
// table, walks the chosen candidate to the connection service's join, reacts
// to the outcome and to every termination, and reports each milestone.
#pragma once

#include "common/fp/flowprocessor.h"
#include "common/mib/miblock.h"
#include "common/mib/mibbsstbl.h"
#include "hmac/hmacal/hmacbssentry.h"
#include "hmac/hmacpolicymanager/hpolicyexclude.h"
#include "hmac/hmacpolicymanager/hpolicyphy.h"
#include "hmac/hmacpolicymanager/hpolicyrecord.h"
#include "wvx/dot11.h"
#include "wvx/ndis.h"

constexpr char HPOLICY_SERVICE_NAME[] = "HmacPolicyService";
constexpr ULONG HPOLICY_CONTEXT_TAG = PoolTag("_P04");
constexpr ULONG HPOLICY_INDICATION_TAG = PoolTag("_P05");
constexpr ULONG HPOLICY_SCRATCH_TAG = PoolTag("_P01");
// The association-completion indications are built in it (allocated with the context).
using POLICY_INDICATION_BUFFER = UCHAR[9340];
constexpr ULONG HPOLICY_INDICATION_BUFFER_SIZE = sizeof(POLICY_INDICATION_BUFFER);

// The policy manager's states.
enum POLICY_MANAGER_STATE : ULONG {
    POLICY_MANAGER_IDLE_WAIT_INIT = 0,
    POLICY_MANAGER_POLICY_NOT_DEFINED = 1,
    POLICY_MANAGER_MATCHING_POLICY = 2,
    POLICY_MANAGER_IDLE_WAIT_SCAN = 3,
    POLICY_MANAGER_RE_MATCHING_POLICY = 4,
    POLICY_MANAGER_POLICY_APPLIED = 5,
    POLICY_MANAGER_WAITING_FOR_TERMINATION = 6,
    POLICY_MANAGER_NO_MATCH = 7,
    POLICY_MANAGER_RADIO_OFF_POLICY_DEFINED = 8,
    POLICY_MANAGER_RADIO_OFF_POLICY_UNDEFINED = 9,
    // The matching phase's names; the phase word holds the value less 10.
    POLICY_MANAGER_MATCHING_AP_SELECTION = 10,
    POLICY_MANAGER_MATCHING_WAIT_COEX_RF = 11,
    POLICY_MANAGER_MATCHING_CANDIDATE_SCAN = 12,
    POLICY_MANAGER_MATCHING_COLLECT_INFO = 13,
    POLICY_MANAGER_MATCHING_SEND_ATC = 14,
};
constexpr ULONG HPOLICY_PHASE_BASE = POLICY_MANAGER_MATCHING_AP_SELECTION;
constexpr ULONG HPOLICY_PHASE_AP_SELECTION = 0, HPOLICY_PHASE_WAIT_COEX_RF = 1, HPOLICY_PHASE_CANDIDATE_SCAN = 2,
                HPOLICY_PHASE_COLLECT_INFO = 3, HPOLICY_PHASE_SEND_ATC = 4;

// Matching criteria: bit n of an entry's failure word, index n of its values
// and of the weights.
enum MATCHING_CRITERION : ULONG {
    MATCHING_SECURITY = 0,
    MATCHING_CONNECTION = 1,
    MATCHING_QOS = 2,
    MATCHING_POLICY = 3,
    MATCHING_EXCLUDE = 4,
    MATCHING_RSSI = 5,
    MATCHING_SSID = 6,
    MATCHING_PREFERRED_PROTOCOL = 7,
    MATCHING_ESTIMATED_THROUGHPUT = 8,
    MATCHING_MISSED_BEACONS = 9,
    MATCHING_ESTIMATED_TX_RATE = 10,
    MATCHING_CHANNEL_LOAD = 11,
    MATCHING_PACKET_ERROR_RATE = 13,
    MATCHING_DIRECT_ROAM = 14,
    MATCHING_HD = 15,
    MATCHING_FIPS = 16,
    MATCHING_SCAN_FAILURE = 17,
    MATCHING_WRONG_CHANNEL_FAILURE = 18,
    MATCHING_COUNT = 19,
};
constexpr ULONG matchingBit(ULONG n) { return 1u << n; }
static_assert(matchingBit(MATCHING_SCAN_FAILURE) == HMAC_BSS_NO_MATCH_LAST_SCAN);
static_assert(matchingBit(MATCHING_MISSED_BEACONS) == HMAC_BSS_NO_MATCH_MISSED_BEACONS);
constexpr LONG HPOLICY_PRIORITY_REJECTED = -1;


// Payload of 131 and 184: {reason, the BSS concerned}.
#pragma pack(push, 1)
struct TERMINATE_CONNECTION_REQUEST {
    ULONG reason;
    MIB_BSS_KEY key;
};
#pragma pack(pop)
static_assert(sizeof(TERMINATE_CONNECTION_REQUEST) == 52);

// Termination reasons the policy sends or treats apart.
constexpr ULONG TERM_REASON_AUTH_REFUSED = 1;
constexpr ULONG TERM_REASON_ENGINE = 7;
constexpr ULONG TERM_REASON_RECONNECT = 9;
constexpr ULONG TERM_REASON_URGENT = 10;
constexpr ULONG TERM_REASON_ROAM = 11;
constexpr ULONG TERM_REASON_NONE = 12;
constexpr ULONG TERM_REASON_NO_PENALTY = 13;
constexpr ULONG TERM_REASON_LEGACY_DISASSOC = 14;
constexpr ULONG TERM_REASON_LINK_LOST = 18;
constexpr ULONG TERM_REASON_POLICY_CHANGE = 29;
constexpr ULONG TERM_REASON_CHANNEL_SWITCH = 30;
constexpr ULONG TERM_REASON_NEW_POLICY = 33;

// The CRAD events of the indication machine.
enum CRAD_EVENT : ULONG {
    CRAD_EVENT_ATTEMPT_TO_CONNECT = 0,
    CRAD_EVENT_ASSOCIATION_SUCCESS = 1,
    CRAD_EVENT_ASSOCIATION_FAIL = 2,
    CRAD_EVENT_CANDIDATE_LIST_EXHAUSTED = 3,
    CRAD_EVENT_CONNECTION_TERMINATED = 4,
    CRAD_EVENT_CONNECTION_TERMINATED_ASSC_FAIL = 5,
    CRAD_EVENT_CONNECTION_TERMINATED_IMPLICIT = 6,
    CRAD_EVENT_STATION_TABLE_CHANGED_ADD = 7,
    CRAD_EVENT_STATION_TABLE_CHANGED_REMOVE = 8,
    CRAD_EVENT_CLEAR_INDICATIONS = 9,
    CRAD_EVENT_SET_IBSS_STATE = 10,
    CRAD_EVENT_SET_BSS_STATE = 11,
    CRAD_EVENT_SUSPEND = 12,
    CRAD_EVENT_CONNECTION_TERMINATED_YRN = 13,
    CRAD_EVENT_IND_CONN_START_COMPLETE = 14,
    CRAD_EVENT_MAX = 15,
};
enum CRAD_STATE : ULONG {
    CRAD_STATE_DISCONNECTED = 0,
    CRAD_STATE_CONN_ROAM_BLOCK = 1,
    CRAD_STATE_ASSOC_BLOCK = 2,
    CRAD_STATE_CONNECTED = 3,
    CRAD_STATE_SUSPENDED = 4,
    CRAD_STATE_IBSS_DISCONNECTED = 5,
    CRAD_STATE_IBSS_CONNECTED = 6,
    CRAD_STATE_IBSS_SUSPENDED = 7,
    CRAD_STATE_MAX = 8,
};

// The payload of HMAC_EV_POLICY_INDICATION: the CRAD event and its data (in
// the flow's memory or the context: the event is handled later in the flow).
struct CRAD_INDICATION_REQUEST {
    ULONG cradEvent;
    PVOID data;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(CRAD_INDICATION_REQUEST) == 8);
#endif

// Why the next (re)connection happens (the roaming machine's connection reason).
constexpr ULONG HPOLICY_CONN_REASON_NONE = 0;
constexpr ULONG HPOLICY_CONN_REASON_LINK_QUALITY = 1;
constexpr ULONG HPOLICY_CONN_REASON_CHANNEL_LOAD = 2;
constexpr ULONG HPOLICY_CONN_REASON_QOS = 3;
constexpr ULONG HPOLICY_CONN_REASON_DIRECT_ROAM = 4;
constexpr ULONG HPOLICY_CONN_REASON_FIRST_ASSOCIATION = 5;
constexpr ULONG HPOLICY_CONN_REASON_BETTER_AP = 8;
constexpr ULONG HPOLICY_CONN_REASON_RECONNECT = 9;

// The record of an association that ended without its disassociation yet.
#pragma pack(push, 1)
struct POLICY_DISASSOC_RECORD {
    UCHAR address[6];
    UCHAR reserved[2];
    ULONG reason;
};
#pragma pack(pop)
static_assert(sizeof(POLICY_DISASSOC_RECORD) == 12);

// Events of the roaming machine.
enum ROAM_EVENT : ULONG {
    ROAM_EVENT_FIRST_AP_SELECTION = 0,
    ROAM_EVENT_DIRECT_ROAM_TRIGGER = 1,
    ROAM_EVENT_SCAN_COMPLETE = 2,
    ROAM_EVENT_SCAN_TIMER = 3,
    ROAM_EVENT_CANDIDATE_FOUND = 4,
    ROAM_EVENT_CANDIDATE_NOT_FOUND = 5,
    ROAM_EVENT_CANDIDATE_NOT_FOUND_AND_ROAM_TRIGGER = 6,
    ROAM_EVENT_NO_NEIGHBOR_LIST = 7,
    ROAM_EVENT_REMOVE_ROAM_TRIGGER = 8,
    ROAM_EVENT_ROAM_TRIGGER = 9,
    ROAM_EVENT_ENTRY_CHANGED = 10,
    ROAM_EVENT_INVALIDATE_ACTIVE_ENTRY = 11,
    ROAM_EVENT_RESET = 12,
    ROAM_EVENT_CREATE_IBSS = 13,
    ROAM_EVENT_IBSS_CREATION_FAILED = 14,
    ROAM_EVENT_MAX = 15,
};
enum ROAM_STATE : ULONG {
    ROAM_STATE_IDLE = 0,
    ROAM_STATE_WAIT_DIRECT_ROAM_LIST_REFRESHED = 1,
    ROAM_STATE_WAIT_NEIGHBOR_LIST_REFRESHED = 2,
    ROAM_STATE_WAIT_URGENT_CANDIDATE_REFRESHED = 3,
    ROAM_STATE_WAIT_BSS_TABLE_REFRESHED = 4,
    ROAM_STATE_EXAMINE_DIRECT_ROAM_CANDIDATE = 5,
    ROAM_STATE_EXAMINE_NEIGHBOR_LIST_CANDIDATE = 6,
    ROAM_STATE_EXAMINE_BSS_TABLE_CANDIDATE = 7,
    ROAM_STATE_EXAMINE_BSS_TABLE_CANDIDATE_PERIODIC = 8,
    ROAM_STATE_EXAMINE_URGENT_CANDIDATE = 9,
    ROAM_STATE_WAIT_PERIODIC_SCAN = 10,
    ROAM_STATE_SCAN_ROAM_CANDIDATE = 11,
    ROAM_STATE_WAIT_IBSS_CREATION = 12,
    ROAM_STATE_MAX = 13,
};


// The connection-start watchdog and the other delays.
constexpr ULONG HPOLICY_CONN_START_WATCHDOG_MS = 25000;
constexpr ULONG HPOLICY_PENDING_OID_WATCHDOG_MS = 60000;
constexpr ULONG HPOLICY_POLICY_SCAN_TIMEOUT_MS = 5000;
constexpr ULONG HPOLICY_ASSOC_INFO_WAIT_MS = 150;
constexpr ULONG HPOLICY_ROAM_TRIGGER_PERIOD_MS = 200;
constexpr ULONG HPOLICY_LAST_AP_REPORT_DELAY_MS = 100;

// The scan request of 115: a head and 16-byte entries.
#pragma pack(push, 1)
struct POLICY_SCAN_REQUEST_HEAD {
    ULONG kind;  // 2 a full policy scan, 0 a directed scan
    UCHAR policyFlag;
    UCHAR entryCount;
    UCHAR reserved[2];
};
struct POLICY_SCAN_REQUEST_ENTRY {
    UCHAR bssid[6];
    UCHAR reserved6[2];
    ULONG band;
    UCHAR channel;
    UCHAR reserved13[3];
};
#pragma pack(pop)
static_assert(sizeof(POLICY_SCAN_REQUEST_HEAD) == 8);
static_assert(sizeof(POLICY_SCAN_REQUEST_ENTRY) == 16);
static_assert(offsetof(POLICY_SCAN_REQUEST_ENTRY, channel) == 12);
constexpr ULONG POLICY_SCAN_KIND_DIRECTED = 0, POLICY_SCAN_KIND_POLICY = 2;
constexpr ULONG POLICY_FULL_SCAN_REQUEST_BYTES = 24;

// The association information an application hands over: u32 total, 12 bytes,
// u32 element length, then the elements.
#pragma pack(push, 1)
struct POLICY_ASSOC_INFO_HEAD {
    ULONG totalLength;
    UCHAR reserved[12];
    ULONG ieLength;
};
#pragma pack(pop)
static_assert(sizeof(POLICY_ASSOC_INFO_HEAD) == 20);
static_assert(offsetof(POLICY_ASSOC_INFO_HEAD, ieLength) == 16);

// The coexistence RF request and release (2-byte sets to the lower MAC).
struct POLICY_COEX_RF_REQUEST {
    UCHAR requester;
    UCHAR reserved;
};
static_assert(sizeof(POLICY_COEX_RF_REQUEST) == 2);
constexpr UCHAR POLICY_COEX_REQUEST_RF = 7, POLICY_COEX_RELEASE_RF = 8;

// The reset-completion notice of 80.
struct POLICY_RESET_NOTICE {
    ULONG value;
    ULONG nothingToTerminate;
    ULONG zero;
};
static_assert(sizeof(POLICY_RESET_NOTICE) == 12);
constexpr ULONG POLICY_RESET_NOTICE_VALUE = 4;

// The CRAD association-failure data.
#pragma pack(push, 1)
struct POLICY_CRAD_ASSOC_FAIL {
    UCHAR kind;
    UCHAR reserved[3];
    MIB_BSS_KEY key;
};
#pragma pack(pop)
static_assert(sizeof(POLICY_CRAD_ASSOC_FAIL) == 52);

// IBSS channel request to the lower MAC (OID_ZWLAN_DFS_CHANNEL).
#pragma pack(push, 1)
struct POLICY_DFS_CHANNEL_REQUEST {
    ULONG band;
    ULONG status;
    USHORT channel;
    UCHAR reserved[2];
};
#pragma pack(pop)
static_assert(sizeof(POLICY_DFS_CHANNEL_REQUEST) == 12);

// A CCX neighbour (the neighbour list's and the directed-roam list's entries).
#pragma pack(push, 1)
struct S51_NEIGHBOR_ENTRY {
    MIB_BSS_KEY key;
    UCHAR channel;
    UCHAR reserved49[3];
    ULONG phyType;
    UCHAR rfPresent;
    signed char minRssi;
    signed char apTxPower;
    signed char clientTxPower;
    signed char roamHysteresis;
    signed char roamRssiThreshold;
    UCHAR rfSixth;
    UCHAR subelement3;
};
#pragma pack(pop)
static_assert(sizeof(S51_NEIGHBOR_ENTRY) == 64);
static_assert(offsetof(S51_NEIGHBOR_ENTRY, channel) == 48 && offsetof(S51_NEIGHBOR_ENTRY, roamRssiThreshold) == 61);
constexpr ULONG S51_MAX_NEIGHBORS = 15;
struct S51_NEIGHBOR_LIST {
    UCHAR resetArmed;
    UCHAR reserved[3];
    S51_NEIGHBOR_ENTRY* currentAp;
    ULONG count;
    S51_NEIGHBOR_ENTRY entries[S51_MAX_NEIGHBORS];
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(S51_NEIGHBOR_LIST) == 972 && offsetof(S51_NEIGHBOR_LIST, count) == 8);
#endif

// The AP the station was connected to before (the CCX last-AP report's).
#pragma pack(push, 1)
struct S32_LAST_AP_RECORD {
    ULONG valid;
    UCHAR bssid[6];
    USHORT channel;
    USHORT ssidLength;
    UCHAR ssid[DOT11_SSID_MAX_LENGTH];
};
#pragma pack(pop)
static_assert(sizeof(S32_LAST_AP_RECORD) == 46);
struct S32_CCX_BLOCK {
    S32_LAST_AP_RECORD lastAp;
    UCHAR reserved[2];
    ULONGLONG disassociationTime;    // system time, 100 ns
    ULONGLONG disassociationTimeMs;  // the same, in milliseconds
};

// The roaming machine's signal record: the reference and the peak it fades from.
struct POLICY_RSSI_FADING {
    ULONGLONG time;
    LONG reference;
    LONG peak;
    UCHAR firstSample;
    UCHAR reserved[7];
};
static_assert(sizeof(POLICY_RSSI_FADING) == 24);

// The BSS entry's policy block: the criterion values and the priority.
struct HPOLICY_MATCH_BLOCK {
    LONG values[MATCHING_COUNT];
    LONG priority;
};
static_assert(sizeof(HPOLICY_MATCH_BLOCK) == 80);

struct POLICY_MANAGER_CONTEXT {
    SERVICE_HEADER header;
    MIB* mib;
    MIB_ORD_TBL* ordTbl;
    MIB_ORD_VAR_LEN_TBL* ordVarLenTbl;
    MIB_REG_STR_TBL* regStrTbl;
    MIB_REG_TBL* regTbl;
    MIB_BSS_TBL* bssTbl;
    ULONG state;
    ULONG macTypeIsZero;
    CONNECTION_POLICY desiredPolicy;
    // Configuration.
    ULONG preferredPhyCode;
    ULONG supportedRates;
    ULONG htRates;
    UCHAR htEnabled;
    UCHAR ibssChannel;
    UCHAR reserved0[2];
    ULONG ibssBand;
    USHORT beaconPeriod;
    UCHAR reserved1[2];
    ULONG ibssBandCaps;
    ULONG roamPreventCount;
    UCHAR ibssJoinOnly;
    UCHAR appOidsUsed;
    UCHAR exhaustionIndicated;
    UCHAR reserved2;
    UCHAR excludeEnable;
    UCHAR excludeEnableSetting;
    UCHAR reserved3[2];
    // Roaming and matching thresholds.
    LONG roamRssiThreshold;
    ULONG missedBeaconsThreshold;
    ULONG minTxRateThresholdA;
    ULONG minTxRateThresholdB;
    ULONG minTxRateThresholdG;
    ULONG perThreshold;
    ULONG txRateMeasurementPeriodSec;
    ULONG roamRateDelta;
    ULONG roamRssiDelta;
    ULONG roamThroughputDelta;
    ULONG roamThroughputTrigger;
    ULONG roamTriggerMask;
    ULONG apSelectionMask;
    LONG matchingWeights[MATCHING_COUNT];
    ULONG activeRoamTriggers;
    ULONG beaconMissMultiplier;
    ULONG roamState;
    ULONGLONG lastAssociationTime;
    ULONG roamIdleTimeoutSec;
    ULONG roamScanTooOldSec;
    ULONG roamMovingRssiDelta;
    UCHAR reassociating;
    UCHAR reserved4[3];
    MIB_BSS_KEY roamCandidateKey;
    ULONG connectionReason;
    ULONG lastRoamTrigger;
    S51_NEIGHBOR_LIST neighborList;
    S51_NEIGHBOR_LIST directedRoamList;
    // Link data.
    ULONG perBaselineTx;
    ULONG perBaselineRetries;
    ULONGLONG perSampleTime;
    ULONG perFirstSample;
    ULONG packetErrorRate;
    POLICY_RSSI_FADING rssiFading;
    USHORT beaconInterval;
    UCHAR fullScanWanted;
    UCHAR fullScanInProgress;
    UCHAR periodicScanCount;
    UCHAR reserved5[3];
    ULONG cradState;
    UCHAR roamingIndications;
    // The port leaves the ExtSTA operational state: the clear that follows
    // still closes what the OS was told was open.
    UCHAR extStaLeaving;
    UCHAR reserved6[2];
    UCHAR* indicationBuffer;
    MIB_BSS_KEY borderlineKey;
    ULONG borderlineCount;
    UCHAR connectionStartPending;
    UCHAR reconnectAfterLoss;
    UCHAR reserved7[2];
    MIB_BSS_KEY associatedBssKey;
    ULONG unreachableThresholdMs;
    // The PHY manager's block.
    ULONG currentPhyId;
    ULONG currentPhyType;
    ULONG phyCount;
    ULONG swRadioPhyMask;
    ULONG enabledPhyMask;
    ULONG desiredPhyModulation;
    ULONG desiredPhyBand;
    ULONG phyState;
    ULONG changedPhyMask;
    NDIS_SPIN_LOCK phyLock;
    NDIS_SPIN_LOCK policyLock;
    KIRQL pendingOidIrql;
    MIB_BSS_KEY candidateKey;
    ULONG matchingPhase;
    ULONG connectRequestPending;
    ULONG connectStartFailed;
    ULONG attemptConcluded;
    MIB_BSS_KEY coexCandidateKey;
    volatile LONG terminationPending;
    volatile LONG coexRfRequested;
    EXCLUDE_LIST excludeList;
    MIB_BSS_KEY suspendedBssKey;
    UCHAR suspendedChannel;
    UCHAR reserved8[3];
    ULONG suspendedBssValid;
    // The indication machine's.
    UCHAR implicitDisassocPending;
    UCHAR reserved9[3];
    POLICY_DISASSOC_RECORD savedDisassoc;
    // The CCX last-AP report's.
    S32_CCX_BLOCK ccx;
};
static_assert(offsetof(POLICY_MANAGER_CONTEXT, borderlineCount) - offsetof(POLICY_MANAGER_CONTEXT, borderlineKey) ==
              sizeof(MIB_BSS_KEY));

// The policy block of an entry.
HPOLICY_MATCH_BLOCK* hPolicyMatchBlock(HMAC_BSS_ENTRY* entry);

// ---- Shared within the service ------------------------------------------------------------------
// Takes the policy lock (when asked) as the lock set's extra lock, then the set.
NTSTATUS prvhPolicyAquireMibAndPolicyLock(POLICY_MANAGER_CONTEXT* c, MIB_LOCK_SET* set, BOOLEAN takePolicyLock,
                                          const char* caller);
void prvhPolicyReleaseMibAndPolicyLock(POLICY_MANAGER_CONTEXT* c, MIB_LOCK_SET* set, const char* caller);
CONNECTION_POLICY* prvhPolicyGetActivePolicy(POLICY_MANAGER_CONTEXT* c, MIB_LOCK_SET* set, BOOLEAN* locked,
                                             BOOLEAN takePolicyLock, const char* caller);
// The active policy and the active (or candidate) entry; STATUS_UNSUCCESSFUL
// without an entry (the locks stay held).
NTSTATUS prvhPolicyGetActivePolicyAndBssActiveOrCandidate(POLICY_MANAGER_CONTEXT* c, CONNECTION_POLICY** policy,
                                                          PVOID* record, HMAC_BSS_ENTRY** entry, BOOLEAN wantActive,
                                                          BOOLEAN wantCandidate, MIB_LOCK_SET* set, BOOLEAN* locked,
                                                          BOOLEAN takePolicyLock, const char* caller);
// The same for the active entry alone (no policy), and for the policy with the candidate entry; null
// arguments give STATUS_WLAN_BAD_PARAMETER.
NTSTATUS prvhPolicyGetActiveBssEntry(POLICY_MANAGER_CONTEXT* c, PVOID* record, HMAC_BSS_ENTRY** entry,
                                     MIB_LOCK_SET* set, BOOLEAN* locked, BOOLEAN takePolicyLock, const char* caller);
NTSTATUS prvhPolicyGetActivePolicyAndBssCandidate(POLICY_MANAGER_CONTEXT* c, CONNECTION_POLICY** policy,
                                                  PVOID* record, HMAC_BSS_ENTRY** entry, MIB_LOCK_SET* set,
                                                  BOOLEAN* locked, BOOLEAN takePolicyLock, const char* caller);
// The active policy through an out pointer (the tables locked as by prvhPolicyGetActivePolicy).
NTSTATUS prvhPolicyGetActivePolicyAndLockTables(POLICY_MANAGER_CONTEXT* c, CONNECTION_POLICY** policy,
                                                MIB_LOCK_SET* set, BOOLEAN* locked, BOOLEAN takePolicyLock,
                                                const char* caller);
NTSTATUS prvhPolicyGetBssEntryByKey(POLICY_MANAGER_CONTEXT* c, const MIB_BSS_KEY* key, HMAC_BSS_ENTRY** entry,
                                    PVOID* record);
// The active policy (the tables locked as by prvhPolicyGetActivePolicy), the entry of the key when
// there is a policy, and the active entry when asked for; missing ones are left null.
NTSTATUS prvhPolicyGetActivePolicyAndBssEntries(POLICY_MANAGER_CONTEXT* c, const MIB_BSS_KEY* key,
                                                HMAC_BSS_ENTRY** keyEntry, HMAC_BSS_ENTRY** activeEntry,
                                                CONNECTION_POLICY** policy, MIB_LOCK_SET* set, BOOLEAN* locked,
                                                BOOLEAN takePolicyLock, const char* caller);
void prvhPolicySetState(POLICY_MANAGER_CONTEXT* c, ULONG state, const char* caller);
// The state read under the policy's lock, for a caller that holds no lock.
ULONG prvhPolicyLockedState(POLICY_MANAGER_CONTEXT* c);
ULONG prvhPolicyOrd(POLICY_MANAGER_CONTEXT* c, ULONG ordinal, ULONG fallback);
void prvhPolicySetOrd(POLICY_MANAGER_CONTEXT* c, ULONG ordinal, ULONG value);
NTSTATUS prvhPolicyLowerOrd(POLICY_MANAGER_CONTEXT* c, ULONG ordinal, ULONG* value);
NTSTATUS prvhPolicySetLowerOrd(POLICY_MANAGER_CONTEXT* c, ULONG ordinal, ULONG value);
NTSTATUS prvhPolicyPostByte(CURRENT_FLOW* flow, ULONG event, UCHAR value);
NTSTATUS prvhPolicyPostCopy(CURRENT_FLOW* flow, ULONG event, const void* data, ULONG length);
void prvhPolicyStartConnStartWatchdog(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow);
void prvhPolicyCancelConnReqWD(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow);
BOOLEAN prvhPolicyIsSameBss(const MIB_BSS_KEY* a, const MIB_BSS_KEY* b);
NTSTATUS prvhPolicyRegisterEvents(POLICY_MANAGER_CONTEXT* c);

// Matching and the candidate road.
BOOLEAN prvhPolicyIsDummySsid(const DOT11_SSID* ssid);
BOOLEAN prvhPolicyPolicySanityCheck(POLICY_MANAGER_CONTEXT* c, const CONNECTION_POLICY* policy, BOOLEAN* adHocRefused,
                                    BOOLEAN* reported);
NTSTATUS prvhPolicySetAccumlatedSsid(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow);
NTSTATUS prvhPolicyExamineActivePolicy(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, UCHAR firstSelection);
NTSTATUS prvhPolicyUpdateBssEntryMatchingPriority(POLICY_MANAGER_CONTEXT* c, const CONNECTION_POLICY* policy,
                                                  HMAC_BSS_ENTRY* entry, CURRENT_FLOW* flow);
LONG prvhPolicyCalcBssEntryPriority(POLICY_MANAGER_CONTEXT* c, HMAC_BSS_ENTRY* entry, HMAC_BSS_ENTRY* current);
BOOLEAN prvhPolicyIsRoamingSuitable(POLICY_MANAGER_CONTEXT* c, HMAC_BSS_ENTRY* candidate, HMAC_BSS_ENTRY* current);
void prvhPolicyClearNoMatch(POLICY_MANAGER_CONTEXT* c);
void prvhPolicyClearRoamState(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow);
NTSTATUS prvhPolicyCoexRequestRF(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, const MIB_BSS_KEY* key);
NTSTATUS prvhPolicyCoexReleaseRF(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow);
NTSTATUS prvhPolicyMatchingCandidateScan(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, const MIB_BSS_KEY* key);
NTSTATUS prvhPolicyPostScanTrigger(CURRENT_FLOW* flow, PVOID request, ULONG length);
NTSTATUS prvhPolicyTriggerFullScan(CURRENT_FLOW* flow);

// Outcome and termination.
NTSTATUS prvhPolicyTerminateConnection(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG reason,
                                       const MIB_BSS_KEY* key);
NTSTATUS prvhPolicyInvalidatePolicy(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, BOOLEAN keepProprietary,
                                    ULONG connectionStatus, ULONG reason);
NTSTATUS prvhPolicyResetPolicyInternals(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow);
NTSTATUS prvhPolicyRadioOn(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow);
NTSTATUS prvhPolicyRadioOff(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow);
NTSTATUS prvhPolicyNotifyResetRequest(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG value, ULONG flag);

// Configuration.
NTSTATUS prvhPolicyGetRegistryParameters(CURRENT_FLOW* flow, POLICY_MANAGER_CONTEXT* c);
NTSTATUS prvhPolicyConfigureRoamAggressiveness(POLICY_MANAGER_CONTEXT* c, ULONG level);
NTSTATUS prvhPolicySetEEPROMPhyState(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow);
NTSTATUS prvhPolicySetProtocolAccordingToEEPROM(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG band,
                                                ULONG protocol, ULONG* outBand, ULONG* outProtocol);
void prvhPolicySelectIbssChannel(POLICY_MANAGER_CONTEXT* c, ULONG* band, ULONG* channel);
void prvhPolicyInitUndefPolicy(CONNECTION_POLICY* policy);
void prvhPolicyInitUndefPolicySavingProprietarySettings(CONNECTION_POLICY* policy);
void prvhPolicyClearAppsData(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow);
NTSTATUS prvhPolicySetExtStaOpState(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG state, ULONG status);
NTSTATUS prvhPolicyClearAccumulatedSsid(POLICY_MANAGER_CONTEXT* c);
NTSTATUS prvhPolicySetAccumulatedSsidOrdinal(POLICY_MANAGER_CONTEXT* c, const DOT11_SSID* ssid);
NTSTATUS prvhPolicySetAppOidsUsed(POLICY_MANAGER_CONTEXT* c, ULONG value);
// The legacy rate word restricted to what the band and protocol allow.
ULONG prvhPolicyDeriveCapabilityRates(POLICY_MANAGER_CONTEXT* c, ULONG band, ULONG protocol);
// The HT rates (and the duplicate-rate byte) from the registry.
NTSTATUS prvhPolicySetHT(POLICY_MANAGER_CONTEXT* c);
// Has the lower MAC validate the IBSS channel(s) of the band, records the
// band and writes the channel(s) to its current channel and frequency.
NTSTATUS prvhPolicySetIbssChannel(POLICY_MANAGER_CONTEXT* c, ULONG band, ULONG channel52, ULONG channel24);
// The channel and band of an IBSS about to be created, as the lower MAC
// accepts them, into the context's ibssChannel and ibssBand.
NTSTATUS prvhPolicyGetIbssChannelBand(POLICY_MANAGER_CONTEXT* c);
// Has the lower MAC validate the channel of the band (both for band 2);
// `record` writes the band to MIB_ORD_IBSS_BAND.
NTSTATUS prvhPolicySetIbssBandAccordingToEEPROM(POLICY_MANAGER_CONTEXT* c, ULONG band, ULONG channel52,
                                                ULONG channel24, BOOLEAN record);
// A new IBSS BSSID: locally administered, never a group address.
NTSTATUS prvhPolicyCreateBssid(POLICY_MANAGER_CONTEXT* c, UCHAR bssid[6]);
// The BSS entry of a network the station starts (an IBSS or the fixed peer's),
// from the active policy; its key in *key.
NTSTATUS prvhPolicyCreateBssEntry(CURRENT_FLOW* flow, POLICY_MANAGER_CONTEXT* c, MIB_BSS_KEY* key);
// A MandatoryBssid text: 12 hexadecimal digits, else none.
BOOLEAN prvhPolicyParseBssid(const char* text, ULONG length, UCHAR bssid[6]);
// The decimal value of a RoamingRssiThresholdShift text, bounded to +-1000.
LONG prvhPolicyParseShift(const char* text, ULONG length);

// ---- Handlers ------------------------------------------------------------------------------------
#define HPOLICY_HANDLER(name) NTSTATUS name(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event)
HPOLICY_HANDLER(hPolicyInitializeEvent);
HPOLICY_HANDLER(hPolicyHmacInitCompleteEvent);
HPOLICY_HANDLER(hPolicyPhyReady);
HPOLICY_HANDLER(hPolicySuspendLinkEvent);
HPOLICY_HANDLER(hPolicySuspendEvent);
HPOLICY_HANDLER(hPolicyResumeEvent);
HPOLICY_HANDLER(hPolicySwResetInitEvent);
HPOLICY_HANDLER(hPolicyResetCompleteEvent);
HPOLICY_HANDLER(hPolicyHaltEvent);
HPOLICY_HANDLER(hPolicyRestartEvent);
HPOLICY_HANDLER(prvhPolicySendConnStartComplHandleWatchdog);
HPOLICY_HANDLER(hPolicyRoamingPeriodicScanExceeded);
HPOLICY_HANDLER(hPolicyLinkDownEvent);
HPOLICY_HANDLER(hPolicyPendingOidWdExpired);
HPOLICY_HANDLER(hPolicyScanCompleteEvent);
HPOLICY_HANDLER(hPolicyBssEntryChangedEvent);
HPOLICY_HANDLER(hPolicyUpdateBssMatchingPriority);
HPOLICY_HANDLER(hPolicyBssEntryPriorityUpdatedEvent);
HPOLICY_HANDLER(hPolicyExamineActivePolicy);
HPOLICY_HANDLER(hPolicyHandleAssocInfoEvent);
HPOLICY_HANDLER(hPolicyCoexRFActiveEvent);
HPOLICY_HANDLER(hPolicyCoexRFBusyEvent);
HPOLICY_HANDLER(hPolicyConnectionTerminatedEvent);
HPOLICY_HANDLER(hPolicyAssociationFailureEvent);
HPOLICY_HANDLER(hPolicyAssociationSuccessEvent);
HPOLICY_HANDLER(hPolicyTerminateConnectionEvent);
HPOLICY_HANDLER(hPolicyHandleBorderlineAP);
HPOLICY_HANDLER(hPolicyEncryptionReadyEvent);
HPOLICY_HANDLER(hPolicyPhyStateChange);
HPOLICY_HANDLER(hPolicyPhyStateChangeIndicationEv);
HPOLICY_HANDLER(hPolicyRadioSwitch);
HPOLICY_HANDLER(hPolicyRadioOffNoSetup);
HPOLICY_HANDLER(hPolicyConsecMissedBcons);
HPOLICY_HANDLER(hPolicyAccumulateAuthModeEvent);
HPOLICY_HANDLER(hPolicyAccumulateAuthCipherAlgoList);
HPOLICY_HANDLER(hPolicyAccumulateEncrStatusEvent);
HPOLICY_HANDLER(hPolicyDot11ReloadDefaults);
HPOLICY_HANDLER(hPolicyBeaconPeriodEvent);
HPOLICY_HANDLER(hPolicyDetectionThreshold);
HPOLICY_HANDLER(hPolicyDot11DesiredSsIdEvent);
HPOLICY_HANDLER(hPolicyDot11ConnectRequestEvent);
HPOLICY_HANDLER(hPolicyDot11DisconnectRequestEvent);
HPOLICY_HANDLER(hPolicyDot11DesiredBssTypeEvent);
HPOLICY_HANDLER(hPolicyDot11DesiredBssidListEvent);
HPOLICY_HANDLER(hPolicyDot11EnumAssociationInfo);
HPOLICY_HANDLER(hPolicyDot11IBSSParamsEvent);
HPOLICY_HANDLER(hPolicyDot11ExcludedMacAddressList);
HPOLICY_HANDLER(hPolicyDot11HiddenNetworkEnabled);
HPOLICY_HANDLER(hPolicyDot11CurrentPhyIdEvent);
HPOLICY_HANDLER(hPolicyDot11NicPowerStateEvent);
HPOLICY_HANDLER(hPolicyCurrentPhyIdEvent);
HPOLICY_HANDLER(hPolicyNicPowerStateEvent);
// The PHY, channel, rate and capability OIDs.
HPOLICY_HANDLER(hPolicyDot11ActivePhyListEvent);
HPOLICY_HANDLER(hPolicyDot11SupportedPhyTypesEvent);
HPOLICY_HANDLER(hPolicyDot11DesiredPhyListEvent);
HPOLICY_HANDLER(hPolicyDot11CurrentChannelEvent);
HPOLICY_HANDLER(hPolicyDot11CurrentFrequencyEvent);
HPOLICY_HANDLER(hPolicyDot11CurrentRegDomainEvent);
HPOLICY_HANDLER(hPolicyDot11RegDomainsSupportValueEvent);
HPOLICY_HANDLER(hPolicyDot11OperationalRatesSetEvent);
HPOLICY_HANDLER(hPolicyDot11SupportedDataRatesValueEvent);
HPOLICY_HANDLER(hPolicyDot11DataRateMappingTableEvent);
HPOLICY_HANDLER(hPolicyDot11ExtStaCapability);
HPOLICY_HANDLER(hPolicyDot11OperationalModeCapabilityEvent);
HPOLICY_HANDLER(hPolicyDot11SupportedAlgoPairEvent);
HPOLICY_HANDLER(hPolicyAdapterDataRatesEvent);
HPOLICY_HANDLER(hPolicySupportedRatesEvent);
HPOLICY_HANDLER(hPolicyHandleEv11nModeUpdated);
// The legacy 802.11 and private setting OIDs.
HPOLICY_HANDLER(hPolicyNetworkTypesSupported);
HPOLICY_HANDLER(hPolicyModulationAndBandEvent);
HPOLICY_HANDLER(hPolicy80211ConfigurationEvent);
HPOLICY_HANDLER(hPolicySsidGet);
HPOLICY_HANDLER(hPolicyBssModeEvent);
HPOLICY_HANDLER(hPolicyProtocolTypeEvent);
HPOLICY_HANDLER(hPolicyAllowedProtocolsEvent);
HPOLICY_HANDLER(hPolicyPreferredProtocolEvent);
HPOLICY_HANDLER(hPolicyCurrentBandEvent);
HPOLICY_HANDLER(hPolicyRoamAggressivenessEvent);
HPOLICY_HANDLER(hPolicyAdHocStatusEvent);
HPOLICY_HANDLER(hPolicyAtimWindowSize);
HPOLICY_HANDLER(hPolicyAdhocChannelsEvent);
HPOLICY_HANDLER(hPolicyAssociationStatusEvent);
// The application's profile, exclusion-list and rogue-AP OIDs.
HPOLICY_HANDLER(hPolicyClearAppsDataEvent);
HPOLICY_HANDLER(hPolicyRegisterProfileEvent);
HPOLICY_HANDLER(hPolicyCurrentProfileEvent);
HPOLICY_HANDLER(hPolicyChannelIDEvent);
HPOLICY_HANDLER(hPolicyLeapRougeEvent);
HPOLICY_HANDLER(hPolicyGetExcludeListEvent);
HPOLICY_HANDLER(hPolicyAddExcludeEvent);
HPOLICY_HANDLER(hPolicyRemoveExcludeEvent);
HPOLICY_HANDLER(hPolicyClearExcludeListEvent);
HPOLICY_HANDLER(hPolicyExcludeEnableEvent);
HPOLICY_HANDLER(hPolicyRogueStatusEvent);
// The diagnostic views 1 and 10 and the structured reply of the BSS entries' policy fields.
HPOLICY_HANDLER(hPolicyPlovEvent);
HPOLICY_HANDLER(hPolicyOidSvBssTblEvent);

// The indication machine.
struct LINKED_LIST;
NTSTATUS prvhPolicyCradIndicationEventHandler(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG event, PVOID data,
                                              LINKED_LIST* list);
ULONG prvhPolicyGetRoamingReason(POLICY_MANAGER_CONTEXT* c);
ULONG prvhPolicyMapAppRoamStatus(ULONG status);
ULONG prvhPolicyMapAppAssocStatus(ULONG status);
// Link monitoring: the entry's minimum transmit rate, in 100 kbit/s.
ULONG prvhPolicyGetTxRateThreshold(POLICY_MANAGER_CONTEXT* c, HMAC_BSS_ENTRY* entry);

// The roaming machine: the only entry, re-entrant (no lock is held while its
// actions run).
NTSTATUS hPolicySetRoamEvent(ULONG roamEvent, POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, PVOID data);
// Roaming diagnostic records (types of ADL_STATUS_WEV_LOG, subtype 4).
constexpr ULONG ROAM_WEV_TRIGGER = 2, ROAM_WEV_CANDIDATES = 3, ROAM_WEV_ROAM_TO = 4, ROAM_WEV_SUBTYPE = 4;
constexpr ULONG ROAM_WEV_MAX_CANDIDATES = 200;
#pragma pack(push, 1)
struct ROAM_WEV_TRIGGER_RECORD {
    UCHAR bssid[6];
    UCHAR ssid[DOT11_SSID_MAX_LENGTH];
    USHORT channel;
    LONG rssi;
    USHORT missedBeaconsThreshold;
    LONG roamRssiThreshold;
    ULONG kind;
};
struct ROAM_WEV_ROAM_TO_RECORD {
    UCHAR bssid[6];
    UCHAR ssid[DOT11_SSID_MAX_LENGTH];
    USHORT channel;
    ULONG priority;
    LONG rssi;
    ULONG zero;
};
struct ROAM_WEV_CANDIDATE {
    UCHAR bssid[6];
    ULONG throughputValue;
    ULONG rssiValue;
    ULONG connectionValue;
    ULONG directRoamValue;
    LONG rssi;
};
#pragma pack(pop)
static_assert(sizeof(ROAM_WEV_TRIGGER_RECORD) == 54 && offsetof(ROAM_WEV_TRIGGER_RECORD, kind) == 50);
static_assert(sizeof(ROAM_WEV_ROAM_TO_RECORD) == 52 && offsetof(ROAM_WEV_ROAM_TO_RECORD, priority) == 40);
static_assert(sizeof(ROAM_WEV_CANDIDATE) == 26);
constexpr ULONG ROAM_PERIODIC_SCANS_FIRST = 2, ROAM_PERIODIC_SCANS_OTHER = 255;
// A refresh request holds at most this many entries (its count is one byte).
constexpr ULONG ROAM_SCAN_MAX_ENTRIES = 255;

// ---- Pieces of the policy manager not built yet (their stand-ins live outside the driver) ----------
NTSTATUS hmacPolicyIndicationsPostCradEvent(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG cradEvent,
                                            PVOID data);
HPOLICY_HANDLER(hPolicyIndicationEventHandler);
HPOLICY_HANDLER(hPolicyRoamingPreventEvent);
HPOLICY_HANDLER(hPolicyRoamTriggerTimerEvent);
HPOLICY_HANDLER(hPolicyRoamScanTimerEvent);
HPOLICY_HANDLER(hPolicySetRoamingTriggerEv);
HPOLICY_HANDLER(hPolicyProbeReqFillEvent);
HPOLICY_HANDLER(hPolicyBeaconProbeReceivedEvent);
HPOLICY_HANDLER(hPolicyStationTableChangedEvent);
void hPolicyNotifyAppExcludeListChange(POLICY_MANAGER_CONTEXT* c, PVOID entry, BOOLEAN changed);

// ---- CCX: neighbour lists, directed roams, last-AP and rogue reports (hpolicyccx.cpp) ----------
HPOLICY_HANDLER(hPolicyS32and51LastApReportTimeout);
HPOLICY_HANDLER(hPolicyCatchS51Message);
HPOLICY_HANDLER(hPolicyCcxSdkSendPacket);
HPOLICY_HANDLER(hccxHandleOidCcxSdkNeighborList);
HPOLICY_HANDLER(hccxHandleOidCcxSdkDirectedRoam);
NTSTATUS hPolicyProcessS51Message(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, FP_EVENT* event);
// Empties both lists (and disarms the neighbour list's reset). The caller
// holds the policy lock.
void hPolicyS51ResetNeighborList(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow);
// The connection ended: the neighbour list is kept 30 s, the directed-roam list goes.
void hPolicyS51ConnectionTerminated(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow);
// The entry of the key, the directed-roam list's first; none when neither has it.
const S51_NEIGHBOR_ENTRY* hPolicyS51FindNeighbor(const MIB_BSS_KEY* key, const S51_NEIGHBOR_LIST* directed,
                                                 const S51_NEIGHBOR_LIST* neighbors);
// The entry's minimum RSSI corrected for the transmit power in use.
LONG hPolicyS51GetNeighborMinRssi(POLICY_MANAGER_CONTEXT* c, const S51_NEIGHBOR_ENTRY* entry);
// The roaming RSSI threshold the CCX neighbour list gives for the AP, if any
// (the caller holds the policy lock).
BOOLEAN hPolicyS51GetApRoamRssiThreshold(POLICY_MANAGER_CONTEXT* c, const MIB_BSS_KEY* key, signed char* threshold);
// The CCX neighbour-list request to the AP.
NTSTATUS hPolicyS51SendNeighborListRequest(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* apAddress);
NTSTATUS hPolicyS32EncryptionReadyActions(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow);
void hPolicyS32DisassociationEvent(S32_CCX_BLOCK* ccx);
void hPolicyS32SuspendEvent(S32_CCX_BLOCK* ccx);
// The CCX S32 data the application's unregistration clears.
void hPolicyS32ClearData(S32_CCX_BLOCK* ccx);
void prvhPolicyS32UpdateLastApParam(POLICY_MANAGER_CONTEXT* c, S32_LAST_AP_RECORD* record);
// Sends the CCX rogue list to the AP and empties it.
NTSTATUS hPolicyCcxTxRogueListAndFlush(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow);
// The security service's cipher check.
BOOLEAN hSecIsKnownDot11CipherAlgo(ULONG cipher);
