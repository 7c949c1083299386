// The connection indications: the CRAD machine turns the policy's milestones
// into the Native 802.11 indications in the nesting the operating system
// expects, queued while the locks are held and made once they are released.
#include <cstring>

#include "adaptationlayer/adlcommon/adloids.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "common/mib/mib.h"
#include "common/utilities/interlayeractionutil.h"
#include "common/utilities/log.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "hmac/hmacsecurity/hmacsecurity.h"
#include "mmac/mmacal/mmacordinals.h"
#include "wvx/dot11status.h"

namespace {

using CRAD_ACTION = NTSTATUS (*)(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG event, PVOID data,
                                 LINKED_LIST* list);

// The longest row, the YRN one of the connected state, fills all five slots and leaves no null
// behind it, so the handler's loop stops on this count as well as on a null action.
constexpr ULONG CRAD_MAX_ACTIONS = 5;
// One row of a state's table. The handler takes the first row whose event matches, stores the next
// state and then runs the actions in order, so an action already sees the new state in cradState.
struct CRAD_TRANSITION {
    ULONG event;
    // Run from left to right up to the first null; slots a row does not name are null. A row whose
    // first action is null only moves the state.
    CRAD_ACTION actions[CRAD_MAX_ACTIONS];
    ULONG nextState;
};

// Stands in for the peer address when the network is not an infrastructure one and no single
// access point can be named.
constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Byte offsets in the station change data: the peer's address at 4, its beacon from 16, the
// beacon's length at 2328. The beacon therefore has 2328 - 16 = 2312 bytes of room, the bound its
// length is cut to.
constexpr ULONG kStationChangeAddressAt = 4, kStationChangeBeaconAt = 16, kStationChangeLengthAt = 2328;
constexpr ULONG kPhyIdBytes = sizeof(ULONG);
// The elements begin at 52, right behind the packed head, but the payload is allocated 55 bytes
// longer than the elements. With 100 bytes of elements that makes 155 bytes: head 0 to 51,
// elements 52 to 151, and three bytes left zero.
constexpr ULONG kAppAssocStartHead = 52, kAppAssocStartExtra = 55;
// An independent network's roaming reason with this bit set is passed on unchanged; one without it
// is replaced by the ad hoc roaming reason.
constexpr ULONG kReasonTopBit = 0x80000000;
// Connection reasons with no DOT11 equivalent are added to this base, which keeps them
// distinguishable within the vendor's range of association statuses.
constexpr ULONG kVendorRoamReasonBase = DOT11_ASSOC_STATUS_IHV_START + 100;
constexpr ULONG kQosWmmProtocol = 1, kQos11eProtocol = 2;
// Values of the QoS mode ordinal. They differ from the protocol numbers indicated: mode 1 is
// reported as protocol 2, modes 2 and 3 both as protocol 1, and any other mode as 0.
constexpr ULONG kQosMode11e = 1, kQosModeWmm = 2, kQosModeWmmPs = 3;
constexpr ULONG kMediaConnected = 1;

// PHY ids of the DOT11 PHY types OFDM, HR-DSSS and ERP; 7 for any other.
constexpr ULONG kPhyIdHrDsss = 0, kPhyIdErp = 1, kPhyIdOfdm = 2, kPhyIdOther = 7;

// The application association completion: a head, then the frames.
#pragma pack(push, 1)
struct APP_ASSOCIATION_COMPLETE {
    // The access point's BSSID from the entry's key, or from the candidate key when the entry is
    // gone. The operating system's completion carries the entry's source address instead.
    UCHAR bssid[6];
    USHORT reserved6;
    // Holds the mapped value from kAppAssocStatus, not the DOT11 status itself.
    ULONG status;
    UCHAR reassocRequest;
    UCHAR reassocResponse;
    USHORT reserved14;
    // Offsets count from the start of this structure. A frame that is absent leaves both its
    // offset and its size zero.
    ULONG requestOffset;
    ULONG requestSize;
    ULONG responseOffset;
    ULONG responseSize;
    ULONG reserved32;
};
// Packed to 6 + 2 + 4 + 32 + 4 + 4 = 52 bytes; the elements follow directly behind it.
struct APP_ASSOCIATION_START {
    UCHAR bssid[6];
    USHORT reserved6;
    ULONG ssidLength;
    UCHAR ssid[DOT11_SSID_MAX_LENGTH];
    ULONG elementOffset;
    ULONG elementLength;
};
struct APP_DISASSOCIATION {
    ULONG reason;
    // Taken from the link dead reason ordinal and cut to 16 bits.
    USHORT linkDeadReason;
    USHORT reserved;
};
#pragma pack(pop)
// The application's structures are copied out byte by byte and carry offsets computed from their
// sizes, so these checks stop a changed field from silently moving the layout.
static_assert(sizeof(APP_ASSOCIATION_COMPLETE) == 36);
static_assert(offsetof(APP_ASSOCIATION_COMPLETE, requestOffset) == 16);
static_assert(sizeof(APP_ASSOCIATION_START) == kAppAssocStartHead);
static_assert(offsetof(APP_ASSOCIATION_START, elementOffset) == 44);
static_assert(sizeof(APP_DISASSOCIATION) == 8);

// The status maps of the application's roam and association completions.
struct CRAD_STATUS_ROW {
    ULONG status;
    ULONG value;
};
// Several statuses share one application value: 1, 2 and 6 all become 3. Status 8 has no row, so
// it gets the default that the caller hands to prvMapStatus, as does a vendor status.
constexpr CRAD_STATUS_ROW kAppRoamStatus[] = {{0, 0}, {1, 3}, {2, 3}, {3, 1}, {4, 1},
                                              {5, 2}, {6, 3}, {7, 2}, {9, 2}, {10, 2}};
constexpr CRAD_STATUS_ROW kAppAssocStatus[] = {{0, 0}, {1, 0x30000}, {2, 1}, {3, 3}, {4, 2},
                                               {5, 3}, {6, 0x30000}, {7, 3}, {9, 3}, {10, 0x30000}};
constexpr ULONG kAppAssocNoRow = 0x30000;

// A linear search in which the first matching row wins. The caller chooses the result for a status
// without a row: 0 for roaming, 0x30000 for associations.
ULONG prvMapStatus(const CRAD_STATUS_ROW* rows, ULONG count, ULONG status, ULONG none) {
    for (ULONG i = 0; i < count; ++i)
        if (rows[i].status == status) return rows[i].value;
    return none;
}

// The type and revision are the same for each DOT11 structure built here; only the size differs,
// and it must be the size of the structure that the header opens.
NDIS_OBJECT_HEADER prvHeader(ULONG size) {
    return NDIS_OBJECT_HEADER{NDIS_OBJECT_TYPE_DEFAULT, DOT11_INDICATION_REVISION_1, static_cast<USHORT>(size)};
}

// Gates the Native 802.11 indications. While the mode is being left the ordinal may no longer read
// 1, so extStaLeaving keeps the gate open for the last completions and disassociations. The event
// handler drops it once CLEAR_INDICATIONS has been processed.
bool prvExtSta(POLICY_MANAGER_CONTEXT* c) {
    return prvhPolicyOrd(c, MIB_ORD_EXTSTA_STATE, 0) == 1 || c->extStaLeaving != 0;
}
bool prvCcx(POLICY_MANAGER_CONTEXT* c) { return prvhPolicyOrd(c, MIB_ORD_CCX_ENABLED, 0) == 1; }
// An all-zero address means that no address is recorded; the termination record and the
// disassociation indication both rely on this.
bool prvIsZero(const UCHAR* a) {
    for (ULONG i = 0; i < 6; ++i)
        if (a[i] != 0) return false;
    return true;
}
// Status 7 (disassociated by the operating system) reaches completions as 5.
ULONG prvCompletionStatus(ULONG status) {
    return status == DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS ? DOT11_ASSOC_STATUS_CANCELLED : status;
}

// Appends a node of `length` bytes and returns its payload (zeroed), or null:
// a node that cannot be had is left out, the others still go.
UCHAR* prvQueue(CURRENT_FLOW* flow, LINKED_LIST* list, ULONG status, ULONG length) {
    // Nothing is indicated here. The node waits on the list until the handler has released its
    // locks, and the order of nodes on the list is the nesting the operating system sees.
    INTERLAYER_ACTION_NODE* n =
        utilInterLayerActionAllocateNode(flow, length, INTERLAYER_ACTION_INDICATE_STATUS, status, 0);
    if (n == nullptr) {
        LOG_TRACE();
        return nullptr;
    }
    utilInterLayerActionAddNode(list, n);
    return utilInterLayerActionPayload(n);
}
// The data is copied into the node at once, so callers may pass a local structure or the shared
// indication buffer and reuse it afterwards. Without a node nothing is copied.
void prvQueueCopy(CURRENT_FLOW* flow, LINKED_LIST* list, ULONG status, const void* data, ULONG length) {
    UCHAR* p = prvQueue(flow, list, status, length);
    if (p != nullptr && length != 0) std::memcpy(p, data, length);
}

// The lists the handler holds: the active policy and the BSS entries.
const CONNECTION_POLICY* prvPolicy(POLICY_MANAGER_CONTEXT* c) {
    PVOID value = nullptr;
    // A record shorter than the policy structure counts as no policy, because callers read its
    // fields directly.
    if (mibOrdVarLenTblGet(c->ordVarLenTbl, MIB_VORD_ACTIVE_POLICY, &value) != STATUS_SUCCESS || value == nullptr ||
        mibRecordGetLength(value) < sizeof(CONNECTION_POLICY))
        return nullptr;
    return static_cast<const CONNECTION_POLICY*>(value);
}
// A null record gives a null entry, so the result of a failed lookup can be passed straight in.
HMAC_BSS_ENTRY* prvEntryOf(POLICY_MANAGER_CONTEXT* c, PVOID record) {
    PVOID field = nullptr;
    if (record == nullptr || mibBssTblGetFld(c->bssTbl, MIB_BSS_FLD_POLICY, record, &field) != STATUS_SUCCESS)
        return nullptr;
    return static_cast<HMAC_BSS_ENTRY*>(field);
}
// Finds the entry marked as candidate. The caller may also ask for its table record, which
// prvSecurity needs to read a second field of the same entry; that record is null when there is no
// candidate.
HMAC_BSS_ENTRY* prvCandidate(POLICY_MANAGER_CONTEXT* c, PVOID* record = nullptr) {
    PVOID r = nullptr;
    if (mibBssTblGetCandidate(c->bssTbl, &r) != STATUS_SUCCESS) r = nullptr;
    if (record != nullptr) *record = r;
    return prvEntryOf(c, r);
}
HMAC_BSS_ENTRY* prvActive(POLICY_MANAGER_CONTEXT* c) {
    PVOID r = nullptr;
    if (mibBssTblGetActive(c->bssTbl, &r) != STATUS_SUCCESS) return nullptr;
    return prvEntryOf(c, r);
}
// An entry's authentication algorithm and ciphers, as the security service matched them.
void prvSecurity(POLICY_MANAGER_CONTEXT* c, PVOID record, DOT11_ASSOCIATION_COMPLETION_PARAMETERS* p) {
    // Without a readable security record the function returns early, and the algorithm and both
    // ciphers keep the zeroes of the caller's fresh structure.
    PVOID field = nullptr;
    if (record == nullptr || mibBssTblGetFld(c->bssTbl, MIB_BSS_FLD_SECURITY, record, &field) != STATUS_SUCCESS ||
        field == nullptr)
        return;
    BSS_SECURITY_RECORD s;
    std::memcpy(&s, field, sizeof s);
    ULONG algorithm = 0;
    // CCKM is given its own algorithm number when the conversion does not succeed for it. Any
    // other type that fails to convert keeps whatever the call left in algorithm, which starts at
    // 0.
    p->AuthAlgo = ZelvoAuthenticationTypeToDot11AuthAlgorithm(s.authType, &algorithm) == STATUS_SUCCESS
                      ? algorithm
                      : s.authType == HSEC_AUTH_CCKM ? HSEC_DOT11_AUTH_CCKM : algorithm;
    p->UnicastCipher = s.unicastCipher;
    p->MulticastCipher = s.multicastCipher;
}
// The entry's PHY id, and its DOT11 PHY type written for the lower MAC.
ULONG prvPhyId(POLICY_MANAGER_CONTEXT* c, HMAC_BSS_ENTRY* e) {
    ULONG type = 0;
    // A type that cannot be determined is still written to the lower MAC, as unknown, and leads to
    // id 7 below.
    if (utilGetBssEntryPhyType(e, c->ordTbl, &type) != STATUS_SUCCESS) type = dot11_phy_type_unknown;
    // The lower MAC receives the DOT11 PHY type, while the caller receives the id. A failed write
    // is only traced, since the indication itself does not depend on it.
    if (prvhPolicySetLowerOrd(c, MIB_ORD_ASSOC_PHY_ID, type) != STATUS_SUCCESS) LOG_TRACE();
    switch (type) {
    case dot11_phy_type_ofdm:
        return kPhyIdOfdm;
    case dot11_phy_type_hrdsss:
        return kPhyIdHrDsss;
    case dot11_phy_type_erp:
        return kPhyIdErp;
    default:
        return kPhyIdOther;
    }
}

// A stored frame {u32 length, bytes}: its bytes and a length within what is
// stored and within the room of a frame.
const UCHAR* prvStoredFrame(POLICY_MANAGER_CONTEXT* c, ULONG ordinal, ULONG* length) {
    *length = 0;
    PVOID value = nullptr;
    if (mibOrdVarLenTblGet(c->ordVarLenTbl, ordinal, &value) != STATUS_SUCCESS || value == nullptr) return nullptr;
    const ULONG stored = mibRecordGetLength(value);
    // The record must at least hold its own length word; otherwise the subtraction below would
    // wrap around.
    if (stored < sizeof(ULONG)) return nullptr;
    ULONG n = 0;
    std::memcpy(&n, value, sizeof n);
    // The length word is not taken at its face value. A record of 104 bytes that claims 200 yields
    // 100, the bytes that really follow the word.
    if (n > stored - sizeof(ULONG)) n = stored - sizeof(ULONG);
    if (n > HMAC_BSS_BODY_ROOM) n = HMAC_BSS_BODY_ROOM;
    // An empty frame is reported as null, so callers need only one test for a frame that is
    // missing or empty.
    if (n == 0) return nullptr;
    *length = n;
    return static_cast<const UCHAR*>(value) + sizeof(ULONG);
}

// The elements of a kept beacon or probe-response body (behind its fixed fields).
const UCHAR* prvElements(const UCHAR* body, ULONG length, ULONG* elements) {
    // The length is cut to the body's room before the fixed fields are taken off. A body no longer
    // than those fields gives 0 elements, and the returned pointer must then not be read.
    if (length > HMAC_BSS_BODY_ROOM) length = HMAC_BSS_BODY_ROOM;
    *elements = length > HMFM_FIXED_FIELDS ? length - HMFM_FIXED_FIELDS : 0;
    return body + HMFM_FIXED_FIELDS;
}

// ---- The indications ------------------------------------------------------------------------------
// The link state is queued with its speed left out: the lower MAC is asked
// for it once the MIB locks are released (its station table ranks below them).
void prvhPolicyIndicateLinkSpeed(POLICY_MANAGER_CONTEXT*, CURRENT_FLOW* flow, LINKED_LIST* list) {
    NDIS_LINK_STATE state{};
    // Speed 0 is a placeholder that prvhPolicyFillLinkSpeed replaces before the list is performed.
    utilBuildLinkState(&state, 0, kMediaConnected, __func__);
    prvQueueCopy(flow, list, NDIS_STATUS_LINK_STATE, &state, sizeof state);
}

// Fills the speed of every queued link state; a failed query indicates 0.
void prvhPolicyFillLinkSpeed(POLICY_MANAGER_CONTEXT* c, LINKED_LIST* list) {
    bool asked = false;
    ULONG speed = 0;
    for (LINKED_LIST_NODE* n = list->head; n != nullptr; n = n->next) {
        auto* node = reinterpret_cast<INTERLAYER_ACTION_NODE*>(n);
        if (node->statusCode != NDIS_STATUS_LINK_STATE || node->payloadLength != sizeof(NDIS_LINK_STATE)) continue;
        // The lower MAC is asked at most once per list, and not at all when no link state is
        // queued. Every link state on the list gets the same speed.
        if (!asked) {
            asked = true;
            ULONG done = 0, needed = 0;
            if (hmacAlPtQueryInformation(c->header.fp, OID_ZWLAN_LINK_SPEED, &speed, sizeof speed, &done, &needed) !=
                STATUS_SUCCESS) {
                LOG_TRACE();
                speed = 0;
            }
        }
        NDIS_LINK_STATE state{};
        utilBuildLinkState(&state, speed, kMediaConnected, __func__);
        std::memcpy(utilInterLayerActionPayload(node), &state, sizeof state);
    }
}

// Opens a connection block. Only an independent network names its BSSID and SSID; identity is all
// zero for the other modes and is not read for them. An unknown mode is traced and opens nothing.
void prvhPolicyIndicateConnectionStart(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, LINKED_LIST* list,
                                       ULONG mode, const MIB_BSS_KEY* identity) {
    if (!prvExtSta(c)) return;
    DOT11_CONNECTION_START_PARAMETERS p{};
    p.Header = prvHeader(sizeof p);
    if (mode == POLICY_MODE_INDEPENDENT) {
        p.BSSType = dot11_BSS_type_independent;
        std::memcpy(p.AdhocBSSID, identity->bssid, sizeof p.AdhocBSSID);
        // An SSID length above the maximum becomes 0, so the copy below it moves no bytes and
        // cannot run past the field.
        p.AdhocSSID.uSSIDLength = identity->ssidLength <= DOT11_SSID_MAX_LENGTH ? identity->ssidLength : 0;
        std::memcpy(p.AdhocSSID.ucSSID, identity->ssid, p.AdhocSSID.uSSIDLength);
    } else if (mode == POLICY_MODE_INFRASTRUCTURE || mode == POLICY_MODE_FIXED_PEER) {
        p.BSSType = dot11_BSS_type_infrastructure;
    } else {
        LOG_TRACE();
        return;
    }
    prvQueueCopy(flow, list, NDIS_STATUS_DOT11_CONNECTION_START, &p, sizeof p);
}

// Opens a roaming block, the counterpart of the connection start for an adapter that has already
// closed a block. The application's event carries the raw connection reason, not the DOT11 reason
// derived from it.
void prvhPolicyIndicateRoamingStart(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, LINKED_LIST* list, ULONG mode,
                                    const MIB_BSS_KEY* identity, ULONG reason) {
    if (!prvExtSta(c)) return;
    DOT11_ROAMING_START_PARAMETERS p{};
    p.Header = prvHeader(sizeof p);
    if (mode == POLICY_MODE_INDEPENDENT) {
        std::memcpy(p.AdhocBSSID, identity->bssid, sizeof p.AdhocBSSID);
        p.AdhocSSID.uSSIDLength = identity->ssidLength <= DOT11_SSID_MAX_LENGTH ? identity->ssidLength : 0;
        std::memcpy(p.AdhocSSID.ucSSID, identity->ssid, p.AdhocSSID.uSSIDLength);
        p.uRoamingReason = (reason & kReasonTopBit) != 0 ? reason : DOT11_ASSOC_STATUS_ROAMING_ADHOC;
    } else if (mode == POLICY_MODE_INFRASTRUCTURE || mode == POLICY_MODE_FIXED_PEER) {
        // A fixed peer's block opens like an infrastructure one: its completion
        // must not close a block the operating system never saw open.
        p.uRoamingReason = reason;
    } else {
        LOG_TRACE();
        return;
    }
    prvQueueCopy(flow, list, NDIS_STATUS_DOT11_ROAMING_START, &p, sizeof p);
    if (prvCcx(c)) prvQueueCopy(flow, list, ZELVO_EVENT_APP_ROAM_START, &c->connectionReason, sizeof(ULONG));
}

// Closes the block with the completion that matches how it was opened; the caller passes the same
// roaming flag that chose the start. Only a roaming completion has an application event, with its
// status mapped: status 5 is sent to the application as 2.
void prvhPolicyIndicateCompletion(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, LINKED_LIST* list, bool roaming,
                                  ULONG status) {
    if (!prvExtSta(c)) return;
    DOT11_CONNECTION_COMPLETION_PARAMETERS p{};
    p.Header = prvHeader(sizeof p);
    p.uStatus = status;
    prvQueueCopy(flow, list, roaming ? NDIS_STATUS_DOT11_ROAMING_COMPLETION : NDIS_STATUS_DOT11_CONNECTION_COMPLETION,
                 &p, sizeof p);
    if (roaming && prvCcx(c)) {
        const ULONG app = prvMapStatus(kAppRoamStatus, sizeof kAppRoamStatus / sizeof kAppRoamStatus[0], status, 0);
        prvQueueCopy(flow, list, ZELVO_EVENT_APP_ROAM_COMPLETE, &app, sizeof app);
    }
}

void prvhPolicyIndicateDisassociation(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, LINKED_LIST* list,
                                      const POLICY_DISASSOC_RECORD* r) {
    ULONG reason = r->reason;
    // The state tested is the one the transition leads to, since the handler stores it before
    // running the actions. A peer removal stays in IBSS_CONNECTED, so a cancelled reason becomes
    // disassociated by the operating system; a move from CONNECTED to DISCONNECTED keeps the
    // reason as it was.
    if (reason == DOT11_ASSOC_STATUS_CANCELLED &&
        (c->cradState == CRAD_STATE_CONNECTED || c->cradState == CRAD_STATE_IBSS_CONNECTED))
        reason = DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS;
    // With no address there is no peer to report, so neither the link state nor the application's
    // event is queued.
    if (prvIsZero(r->address)) return;
    prvhPolicyIndicateLinkSpeed(c, flow, list);
    DOT11_DISASSOCIATION_PARAMETERS p{};
    p.Header = prvHeader(sizeof p);
    std::memcpy(p.MacAddr, r->address, sizeof p.MacAddr);
    p.uReason = reason;
    prvQueueCopy(flow, list, NDIS_STATUS_DOT11_DISASSOCIATION, &p, sizeof p);
    if (prvCcx(c)) {
        APP_DISASSOCIATION a{};
        a.reason = reason;
        a.linkDeadReason = static_cast<USHORT>(prvhPolicyOrd(c, MIB_ORD_LINK_DEAD_REASON, 0));
        prvQueueCopy(flow, list, ZELVO_EVENT_APP_DISASSOCIATION, &a, sizeof a);
    }
}

// The address and reason of a termination record (or none), or of the saved
// record, or of the last association.
POLICY_DISASSOC_RECORD prvhPolicyIndicationsSetTerminationData(POLICY_MANAGER_CONTEXT* c,
                                                              const TERMINATE_CONNECTION_REQUEST* record) {
    POLICY_DISASSOC_RECORD d{};
    d.reason = prvhPolicyOrd(c, MIB_ORD_CONNECTION_STATUS, 0);
    // The connection status is consumed here: it is read once into the record and cleared, so a
    // later completion does not report it again. An action that sets the status for this record
    // has to run before this call.
    prvhPolicySetOrd(c, MIB_ORD_CONNECTION_STATUS, 0);
    // The first address that is not zero wins: the request's own, then the one saved at
    // association or at an earlier termination, then the key of the last associated BSS, which is
    // taken even if it is zero.
    if (record != nullptr && !prvIsZero(record->key.bssid))
        std::memcpy(d.address, record->key.bssid, sizeof d.address);
    else if (!prvIsZero(c->savedDisassoc.address))
        std::memcpy(d.address, c->savedDisassoc.address, sizeof d.address);
    else
        std::memcpy(d.address, c->associatedBssKey.bssid, sizeof d.address);
    // In an independent network the whole network is reported with the broadcast address, unless
    // the reason is unreachable, which keeps the single peer's address. As cradState already holds
    // the next state, a suspend, which leads to IBSS_SUSPENDED, does not get the broadcast address
    // here.
    if ((c->cradState == CRAD_STATE_IBSS_DISCONNECTED || c->cradState == CRAD_STATE_IBSS_CONNECTED) &&
        d.reason != DOT11_ASSOC_STATUS_UNREACHABLE)
        std::memcpy(d.address, kBroadcast, sizeof d.address);
    return d;
}

// The identity of an independent network's block: its active entry, else the policy's.
MIB_BSS_KEY prvIdentity(POLICY_MANAGER_CONTEXT* c, const CONNECTION_POLICY* policy) {
    MIB_BSS_KEY k{};
    // For any mode but independent the key stays zero, as the start indications do not read it
    // then.
    if (policy == nullptr || policy->infrastructureMode != POLICY_MODE_INDEPENDENT) return k;
    if (HMAC_BSS_ENTRY* active = prvActive(c); active != nullptr) return active->key;
    // Before an entry is active, the network is described from the policy: its first desired
    // BSSID, its band and its SSID, where an SSID that is too long is dropped to length 0.
    std::memcpy(k.bssid, policy->desiredBssids[0], sizeof k.bssid);
    k.band = policy->ibssBand;
    k.ssidLength = policy->ssid.uSSIDLength <= MIB_SSID_MAX_LEN ? policy->ssid.uSSIDLength : 0;
    std::memcpy(k.ssid, policy->ssid.ucSSID, k.ssidLength);
    return k;
}

// ---- Actions ------------------------------------------------------------------------------------------
#define CRAD_ACTION_FN(name) \
    NTSTATUS name(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG event, PVOID data, LINKED_LIST* list)

CRAD_ACTION_FN(prvhPolicyIndicateRoamConnStart) {
    (void)event;
    (void)data;
    const CONNECTION_POLICY* policy = prvPolicy(c);
    // Without a readable policy the block opens as an infrastructure one, so the completion that
    // follows still has a start to match.
    const ULONG mode = policy != nullptr ? policy->infrastructureMode : POLICY_MODE_INFRASTRUCTURE;
    const MIB_BSS_KEY identity = prvIdentity(c, policy);
    // The flag decides between connection and roaming start and must not change until the block is
    // closed, because the closing action reads it again to choose the completion.
    if (c->roamingIndications != 0) {
        prvhPolicyIndicateRoamingStart(c, flow, list, mode, &identity, prvhPolicyGetRoamingReason(c));
        prvQueue(flow, list, ZELVO_EVENT_ROAMING, 0);
    } else {
        prvhPolicyIndicateConnectionStart(c, flow, list, mode, &identity);
    }
    return STATUS_SUCCESS;
}

// The completion goes first, then the disassociation that was held back. That one is sent only if
// the attempt failed: after a success the new association has taken the old one's place. Both the
// status and the pending mark are cleared, so the next block starts fresh.
void prvhPolicyCloseRoamConnIndBlockInternal(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, LINKED_LIST* list) {
    const ULONG status = prvCompletionStatus(prvhPolicyOrd(c, MIB_ORD_CONNECTION_STATUS, 0));
    prvhPolicyIndicateCompletion(c, flow, list, c->roamingIndications != 0, status);
    if (c->implicitDisassocPending == 1 && status != DOT11_ASSOC_STATUS_SUCCESS)
        prvhPolicyIndicateDisassociation(c, flow, list, &c->savedDisassoc);
    prvhPolicySetOrd(c, MIB_ORD_CONNECTION_STATUS, 0);
    c->implicitDisassocPending = 0;
}

CRAD_ACTION_FN(prvhPolicyCloseRoamConnIndicationBlock) {
    (void)event;
    (void)data;
    prvhPolicyCloseRoamConnIndBlockInternal(c, flow, list);
    // Set only after the completion is queued, since that completion must still match the start
    // that opened the block. From here on a new block opens as roaming until the indications are
    // cleared.
    c->roamingIndications = 1;
    return STATUS_SUCCESS;
}

// Closes the block but leaves the roaming flag alone. The connection start and completion pair
// that is made without an association thus does not turn the next real attempt into a roam.
CRAD_ACTION_FN(prvhPolicyCloseRoamConnIndBlockToStateDisconnect) {
    (void)event;
    (void)data;
    prvhPolicyCloseRoamConnIndBlockInternal(c, flow, list);
    return STATUS_SUCCESS;
}

// Returns to the condition before the first connection: the next block opens as a connection
// start, and no disassociation is owed. It must come after any action that closes a block or
// reports a disassociation, because those read the state it wipes.
CRAD_ACTION_FN(prvhPolicyClearIndications) {
    (void)flow;
    (void)event;
    (void)data;
    (void)list;
    c->roamingIndications = 0;
    c->implicitDisassocPending = 0;
    std::memset(&c->savedDisassoc, 0, sizeof c->savedDisassoc);
    prvhPolicySetOrd(c, MIB_ORD_CONNECTION_STATUS, 0);
    fpUnregisterEvent(c->header.fp, HMAC_EV_STATION_TABLE_CHANGED, c->header.serviceIndex);
    return STATUS_SUCCESS;
}

// Makes the next block a roaming one. After a suspend the operating system was not told of an end,
// so the new attempt has to appear as a roam from the old association. It has to run before the
// block is opened.
CRAD_ACTION_FN(prvhPolicyForceRoamingIndications) {
    (void)flow;
    (void)event;
    (void)data;
    (void)list;
    c->roamingIndications = 1;
    return STATUS_SUCCESS;
}

CRAD_ACTION_FN(prvhPolicySuspendSetAssocRsnUnreachable) {
    (void)flow;
    (void)event;
    (void)data;
    (void)list;
    // The saving action that follows in the suspend row moves this reason into the saved record
    // and clears the ordinal again.
    prvhPolicySetOrd(c, MIB_ORD_CONNECTION_STATUS, DOT11_ASSOC_STATUS_UNREACHABLE);
    return STATUS_SUCCESS;
}
CRAD_ACTION_FN(prvhPolicySetAssocRsnExhausted) {
    (void)flow;
    (void)event;
    (void)data;
    (void)list;
    // Gives the closing action a failure to report; as the status is then not success, the saved
    // disassociation follows the completion.
    prvhPolicySetOrd(c, MIB_ORD_CONNECTION_STATUS, DOT11_ASSOC_STATUS_CANDIDATE_LIST_EXHAUSTED);
    return STATUS_SUCCESS;
}
CRAD_ACTION_FN(prvhPolicySetAssocRsnAssocLost) {
    (void)flow;
    (void)event;
    (void)data;
    (void)list;
    prvhPolicySetOrd(c, MIB_ORD_CONNECTION_STATUS, DOT11_ASSOC_STATUS_ROAMING_ASSOCIATION_LOST);
    return STATUS_SUCCESS;
}

// Records a lost association without telling it yet. If a following attempt succeeds nothing more
// is sent; if it fails, the closing action sends the record as a disassociation.
CRAD_ACTION_FN(prvhPolicyIndicateSaveImplicitDisasscData) {
    (void)flow;
    (void)list;
    // The data of a suspend is not read as a termination request, so the address comes from the
    // earlier saved record or the last association.
    const auto* record = event == CRAD_EVENT_SUSPEND ? nullptr : static_cast<const TERMINATE_CONNECTION_REQUEST*>(data);
    c->implicitDisassocPending = 1;
    c->savedDisassoc = prvhPolicyIndicationsSetTerminationData(c, record);
    return STATUS_SUCCESS;
}

CRAD_ACTION_FN(prvhPolicyIndicateDisasscOrdReasons) {
    // Stays zero for every event except a peer removal, whose data begins with the peer's six
    // address bytes. With a zero record the address is taken from the saved record or the last
    // association.
    TERMINATE_CONNECTION_REQUEST record{};
    if (event == CRAD_EVENT_STATION_TABLE_CHANGED_REMOVE && data != nullptr)
        std::memcpy(record.key.bssid, data, sizeof record.key.bssid);
    const POLICY_DISASSOC_RECORD d = prvhPolicyIndicationsSetTerminationData(c, &record);
    prvhPolicyIndicateDisassociation(c, flow, list, &d);
    // The end of the association has now been told, so a block closed later must not repeat it.
    c->implicitDisassocPending = 0;
    prvhPolicySetOrd(c, MIB_ORD_CONNECTION_STATUS, 0);
    return STATUS_SUCCESS;
}

// A termination while suspended: the association the suspend left open is
// told ended once; a later termination in the same suspend (the link's own
// after the connection service's) only clears the connection status.
CRAD_ACTION_FN(prvhPolicyIndicateSuspendedDisassc) {
    if (c->implicitDisassocPending == 0) {
        prvhPolicySetOrd(c, MIB_ORD_CONNECTION_STATUS, 0);
        return STATUS_SUCCESS;
    }
    return prvhPolicyIndicateDisasscOrdReasons(c, flow, event, data, list);
}

// The application association start: the candidate's latest elements.
void prvhPolicyIndicateAppAsscStart(CURRENT_FLOW* flow, LINKED_LIST* list, const HMAC_BSS_ENTRY* e) {
    // The probe response is used only if it is what last updated the entry; otherwise the beacon
    // is the newer source.
    const bool probe = e->probeLength != 0 && e->probeTime == e->updateTime;
    ULONG length = 0;
    const UCHAR* elements = probe ? prvElements(e->probeBody, e->probeLength, &length)
                                  : prvElements(e->beaconBody, e->beaconLength, &length);
    if (length == 0) {
        LOG_TRACE();
        return;
    }
    UCHAR* p = prvQueue(flow, list, ZELVO_EVENT_APP_ASSOCIATION_START, length + kAppAssocStartExtra);
    if (p == nullptr) return;
    APP_ASSOCIATION_START h{};
    std::memcpy(h.bssid, e->key.bssid, sizeof h.bssid);
    h.ssidLength = e->key.ssidLength <= DOT11_SSID_MAX_LENGTH ? e->key.ssidLength : 0;
    std::memcpy(h.ssid, e->key.ssid, h.ssidLength);
    h.elementOffset = kAppAssocStartHead;
    // Counts the elements alone, without the three spare bytes at the end of the payload.
    h.elementLength = length;
    std::memcpy(p, &h, sizeof h);
    std::memcpy(p + sizeof h, elements, length);
}

// Data is the peer's MAC address, not an event record; without it the address stays zero. The
// stored frames are reset even when the indications are switched off.
CRAD_ACTION_FN(prvhPolicyIndicateAsscStart) {
    (void)event;
    HMAC_BSS_ENTRY* e = prvCandidate(c);
    // The frames of an earlier association never reach this attempt's completion.
    if (mibOrdVarLenTblReset(c->ordVarLenTbl, MIB_VORD_ASSOC_REQ_FRAME, 0) != STATUS_SUCCESS ||
        mibOrdVarLenTblReset(c->ordVarLenTbl, MIB_VORD_ASSOC_RESP_FRAME, 0) != STATUS_SUCCESS)
        LOG_TRACE();
    if (!prvExtSta(c)) return STATUS_SUCCESS;
    // With no candidate there is no SSID to report. The failure makes the handler restore the
    // previous state, so no completion is awaited for a start that was not queued.
    if (e == nullptr) return STATUS_UNSUCCESSFUL;
    DOT11_ASSOCIATION_START_PARAMETERS p{};
    p.Header = prvHeader(sizeof p);
    if (data != nullptr) std::memcpy(p.MacAddr, data, sizeof p.MacAddr);
    p.SSID.uSSIDLength = e->key.ssidLength <= DOT11_SSID_MAX_LENGTH ? e->key.ssidLength : 0;
    std::memcpy(p.SSID.ucSSID, e->key.ssid, p.SSID.uSSIDLength);
    prvQueueCopy(flow, list, NDIS_STATUS_DOT11_ASSOCIATION_START, &p, sizeof p);
    if (prvCcx(c)) prvhPolicyIndicateAppAsscStart(flow, list, e);
    return STATUS_SUCCESS;
}

// The saved record takes the associated BSSID (broadcast for a BSS that is not infrastructure).
void prvpPolicySaveLastAssociatedData(POLICY_MANAGER_CONTEXT* c) {
    HMAC_BSS_ENTRY* active = prvActive(c);
    std::memcpy(c->savedDisassoc.address,
                active != nullptr && active->mode == HMAC_BSS_MODE_ESS ? active->key.bssid : kBroadcast,
                sizeof c->savedDisassoc.address);
}

// Completes the association that prvhPolicyIndicateAsscStart opened, for every way an attempt can
// end. The variable parts are laid out in the shared indication buffer while their offsets are
// collected in a local structure, which is written to the front last. The buffer is copied into a
// node before returning.
CRAD_ACTION_FN(prvhPolicyIndicateAsscComplete) {
    if (!prvExtSta(c)) return STATUS_SUCCESS;
    const bool success = event == CRAD_EVENT_ASSOCIATION_SUCCESS;
    UCHAR reassociation = 0;
    // Both association events begin their data with the reassociation byte. A termination event
    // carries other data, so nothing is read from it and the flag stays 0.
    if ((success || event == CRAD_EVENT_ASSOCIATION_FAIL) && data != nullptr)
        reassociation = *static_cast<const UCHAR*>(data);
    if (success) prvpPolicySaveLastAssociatedData(c);
    const ULONG status = success ? DOT11_ASSOC_STATUS_SUCCESS
                                 : prvCompletionStatus(prvhPolicyOrd(c, MIB_ORD_CONNECTION_STATUS, 0));
    PVOID record = nullptr;
    HMAC_BSS_ENTRY* e = nullptr;
    // A failure names its BSS by key, so the entry is found even if the candidate mark has moved
    // on. The current candidate serves only when that lookup gives nothing.
    if (event == CRAD_EVENT_ASSOCIATION_FAIL && data != nullptr) {
        MIB_BSS_KEY key{};  // the record is packed: its key may sit unaligned
        std::memcpy(&key, static_cast<const UCHAR*>(data) + offsetof(POLICY_CRAD_ASSOC_FAIL, key), sizeof key);
        prvhPolicyGetBssEntryByKey(c, &key, &e, &record);
    }
    if (e == nullptr) e = prvCandidate(c, &record);
    // An attempt whose candidate mark is already gone (a roaming reset ran
    // before this event) still completes, without the entry's elements:
    // else the operating system keeps an association start never completed.
    if ((e == nullptr && success) || c->indicationBuffer == nullptr) return STATUS_UNSUCCESSFUL;
    const UCHAR* peer = e != nullptr ? e->sourceAddress : c->candidateKey.bssid;
    const UCHAR* bssid = e != nullptr ? e->key.bssid : c->candidateKey.bssid;
    // An attempt that ended before its request went out is completed without frames.
    ULONG requestLength = 0, responseLength = 0;
    const UCHAR* request = prvStoredFrame(c, MIB_VORD_ASSOC_REQ_FRAME, &requestLength);
    const UCHAR* response = nullptr;
    // A response is looked for only when the attempt has concluded and a request was kept. In that
    // case a response is required, and its absence fails the action.
    if (request != nullptr && c->attemptConcluded == 1) {
        response = prvStoredFrame(c, MIB_VORD_ASSOC_RESP_FRAME, &responseLength);
        if (response == nullptr) return STATUS_UNSUCCESSFUL;
    }
    ULONG elementsLength = 0;
    const UCHAR* elements = nullptr;
    if (e != nullptr) {
        elements = prvElements(e->beaconBody, e->beaconLength, &elementsLength);
        // The beacon's elements are preferred here, with the probe response as the fallback if the
        // beacon has none.
        if (elementsLength == 0) elements = prvElements(e->probeBody, e->probeLength, &elementsLength);
    }
    if (elementsLength == 0) LOG_TRACE();

    UCHAR* b = c->indicationBuffer;
    DOT11_ASSOCIATION_COMPLETION_PARAMETERS p{};
    p.Header = prvHeader(sizeof p);
    std::memcpy(p.MacAddr, peer, sizeof p.MacAddr);
    p.uStatus = status;
    p.bReAssocReq = p.bReAssocResp = reassociation;
    // Order in the buffer: structure, PHY id on success only, request, response, elements. With 88
    // bytes of structure, a success with a 100 byte request, an 80 byte response and 200 bytes of
    // elements puts them at 92, 192 and 272, and the whole is 472 bytes long.
    ULONG at = sizeof p + (success ? kPhyIdBytes : 0);
    // Three frames of at most 2312 bytes each behind 92 bytes fit the buffer.
    static_assert(sizeof(DOT11_ASSOCIATION_COMPLETION_PARAMETERS) + kPhyIdBytes + 3 * HMAC_BSS_BODY_ROOM <=
                  HPOLICY_INDICATION_BUFFER_SIZE);
    const ULONG framesAt = at;
    if (request != nullptr) {
        p.uAssocReqOffset = at;
        p.uAssocReqSize = requestLength;
        std::memcpy(b + at, request, requestLength);
        at += requestLength;
    }
    if (response != nullptr) {
        p.uAssocRespOffset = at;
        p.uAssocRespSize = responseLength;
        std::memcpy(b + at, response, responseLength);
        at += responseLength;
    }
    // Marks where request and response end; the application's completion takes this range and
    // leaves the elements out.
    const ULONG framesEnd = at;
    if (elementsLength != 0) {
        p.uBeaconOffset = at;
        p.uBeaconSize = elementsLength;
        std::memcpy(b + at, elements, elementsLength);
        at += elementsLength;
    }
    // Ciphers, PHY and QoS describe an established link, so a failed attempt leaves them zero.
    if (success) {
        prvSecurity(c, record, &p);
        p.uActivePhyListOffset = sizeof p;
        p.uActivePhyListSize = kPhyIdBytes;
        const ULONG phyId = prvPhyId(c, e);
        std::memcpy(b + sizeof p, &phyId, sizeof phyId);
        p.DSInfo = DOT11_DS_UNKNOWN;
        const ULONG qos = prvhPolicyOrd(c, MIB_ORD_QOS_MODE, 0);
        p.ucActiveQoSProtocol = static_cast<UCHAR>(qos == kQosMode11e                           ? kQos11eProtocol
                                                   : qos == kQosModeWmm || qos == kQosModeWmmPs ? kQosWmmProtocol
                                                                                                : 0);
    }
    // Written last because the offsets were only known after the parts were placed; these began
    // behind the structure, so nothing is overwritten.
    std::memcpy(b, &p, sizeof p);
    if (prvhPolicyOrd(c, MIB_ORD_CCX_ENABLED, 0) != 0) {
        const ULONG frames = framesEnd - framesAt;
        UCHAR* a = prvQueue(flow, list, ADL_STATUS_APP_ASSOCIATION_COMPLETE, sizeof(APP_ASSOCIATION_COMPLETE) + frames);
        if (a != nullptr) {
            APP_ASSOCIATION_COMPLETE h{};
            std::memcpy(h.bssid, bssid, sizeof h.bssid);
            h.status = prvMapStatus(kAppAssocStatus, sizeof kAppAssocStatus / sizeof kAppAssocStatus[0], status,
                                    kAppAssocNoRow);
            h.reassocRequest = h.reassocResponse = reassociation;
            if (request != nullptr) {
                h.requestOffset = sizeof h;
                h.requestSize = requestLength;
            }
            if (response != nullptr) {
                // The frames are copied as one run, so the response lies behind the request: with
                // a 100 byte request it starts at 36 + 100 = 136.
                h.responseOffset = sizeof h + requestLength;
                h.responseSize = responseLength;
            }
            std::memcpy(a, &h, sizeof h);
            std::memcpy(a + sizeof h, b + framesAt, frames);
        }
    }
    // Queued after the application's event, and before the link state that a success adds.
    prvQueueCopy(flow, list, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, b, at);
    if (success) prvhPolicyIndicateLinkSpeed(c, flow, list);
    return STATUS_SUCCESS;
}

// An IBSS peer joined: the link, then its association with the peer's beacon.
CRAD_ACTION_FN(prvhPolicyIndicateIBSSAsscComplete) {
    (void)event;
    PVOID record = nullptr;
    HMAC_BSS_ENTRY* e = prvCandidate(c, &record);
    // A missing entry, data or buffer counts as nothing to report rather than as a failure, so the
    // state machine goes on.
    if (!prvExtSta(c) || e == nullptr || data == nullptr || c->indicationBuffer == nullptr) return STATUS_SUCCESS;
    const auto* change = static_cast<const UCHAR*>(data);
    ULONG beaconLength = 0;
    std::memcpy(&beaconLength, change + kStationChangeLengthAt, sizeof beaconLength);
    // The length comes with the event and is cut to the 2312 bytes that lie between the beacon's
    // start and the length field.
    if (beaconLength > kStationChangeLengthAt - kStationChangeBeaconAt) beaconLength = kStationChangeLengthAt - kStationChangeBeaconAt;
    prvhPolicyIndicateLinkSpeed(c, flow, list);
    UCHAR* b = c->indicationBuffer;
    DOT11_ASSOCIATION_COMPLETION_PARAMETERS p{};
    p.Header = prvHeader(sizeof p);
    std::memcpy(p.MacAddr, change + kStationChangeAddressAt, sizeof p.MacAddr);
    // Here the PHY id goes behind the beacon, and the four bytes after the structure stay zero.
    // With an 88 byte structure and a 120 byte beacon, the beacon is at 92, the PHY id at 212 and
    // the total is 216 bytes.
    const ULONG beaconAt = sizeof p + kPhyIdBytes;
    p.uBeaconOffset = beaconAt;
    p.uBeaconSize = beaconLength;
    prvSecurity(c, record, &p);
    p.uActivePhyListOffset = beaconAt + beaconLength;
    p.uActivePhyListSize = kPhyIdBytes;
    p.DSInfo = DOT11_DS_UNKNOWN;
    std::memcpy(b, &p, sizeof p);
    std::memset(b + sizeof p, 0, kPhyIdBytes);
    std::memcpy(b + beaconAt, change + kStationChangeBeaconAt, beaconLength);
    const ULONG phyId = prvPhyId(c, e);
    std::memcpy(b + beaconAt + beaconLength, &phyId, sizeof phyId);
    prvQueueCopy(flow, list, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, b, beaconAt + beaconLength + kPhyIdBytes);
    return STATUS_SUCCESS;
}

// A joining peer gets its start and its completion in one step. The start expects a bare address,
// so it is given a pointer into the change data, while the completion needs the whole of it.
CRAD_ACTION_FN(prvhPolicyIndicateIbssAssc) {
    if (!prvExtSta(c) || data == nullptr) return STATUS_SUCCESS;
    auto* change = static_cast<UCHAR*>(data);
    if (prvhPolicyIndicateAsscStart(c, flow, event, change + kStationChangeAddressAt, list) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    return prvhPolicyIndicateIBSSAsscComplete(c, flow, event, data, list);
}

// ---- The table ------------------------------------------------------------------------------------
#define CRAD_ROW(event, state, ...) {CRAD_EVENT_##event, {__VA_ARGS__}, CRAD_STATE_##state}
// Ends a state's table. The search in the handler has no other bound, so each table must close
// with this row.
#define CRAD_END {CRAD_EVENT_MAX, {}, 0}

// No block is open here, so an exhausted candidate list has nothing to close. The row for a
// connection start and completion opens and closes a block without any association inside it.
const CRAD_TRANSITION kDisconnected[] = {
    CRAD_ROW(CLEAR_INDICATIONS, DISCONNECTED, prvhPolicyClearIndications),
    CRAD_ROW(SET_IBSS_STATE, IBSS_DISCONNECTED, nullptr),
    CRAD_ROW(ATTEMPT_TO_CONNECT, ASSOC_BLOCK, prvhPolicyIndicateRoamConnStart, prvhPolicyIndicateAsscStart),
    CRAD_ROW(CANDIDATE_LIST_EXHAUSTED, DISCONNECTED, nullptr),
    CRAD_ROW(IND_CONN_START_COMPLETE, DISCONNECTED, prvhPolicyIndicateRoamConnStart,
             prvhPolicyCloseRoamConnIndBlockToStateDisconnect),
    CRAD_END,
};
// A block is open with no association under way. Another attempt therefore only starts an
// association, and every other row closes the block. Clearing comes after closing, which still
// needs the roaming flag and the status.
const CRAD_TRANSITION kConnRoamBlock[] = {
    CRAD_ROW(ATTEMPT_TO_CONNECT, ASSOC_BLOCK, prvhPolicyIndicateAsscStart),
    CRAD_ROW(CANDIDATE_LIST_EXHAUSTED, DISCONNECTED, prvhPolicyCloseRoamConnIndicationBlock),
    CRAD_ROW(CONNECTION_TERMINATED, DISCONNECTED, prvhPolicyCloseRoamConnIndicationBlock),
    CRAD_ROW(CONNECTION_TERMINATED_IMPLICIT, DISCONNECTED, prvhPolicyCloseRoamConnIndicationBlock),
    CRAD_ROW(CONNECTION_TERMINATED_ASSC_FAIL, DISCONNECTED, prvhPolicyCloseRoamConnIndicationBlock),
    CRAD_ROW(CLEAR_INDICATIONS, DISCONNECTED, prvhPolicyCloseRoamConnIndicationBlock, prvhPolicyClearIndications),
    CRAD_END,
};
// An association start has been sent, so every row first completes it. A failure or an implicit
// termination leaves the outer block open for another candidate; success, termination and clearing
// close it as well.
const CRAD_TRANSITION kAssocBlock[] = {
    CRAD_ROW(ASSOCIATION_FAIL, CONN_ROAM_BLOCK, prvhPolicyIndicateAsscComplete),
    CRAD_ROW(CONNECTION_TERMINATED_ASSC_FAIL, CONN_ROAM_BLOCK, prvhPolicyIndicateAsscComplete),
    CRAD_ROW(ASSOCIATION_SUCCESS, CONNECTED, prvhPolicyIndicateAsscComplete, prvhPolicyCloseRoamConnIndicationBlock),
    CRAD_ROW(CONNECTION_TERMINATED, DISCONNECTED, prvhPolicyIndicateAsscComplete,
             prvhPolicyCloseRoamConnIndicationBlock),
    CRAD_ROW(CONNECTION_TERMINATED_IMPLICIT, CONN_ROAM_BLOCK, prvhPolicyIndicateAsscComplete),
    CRAD_ROW(CLEAR_INDICATIONS, DISCONNECTED, prvhPolicyIndicateAsscComplete, prvhPolicyCloseRoamConnIndicationBlock,
             prvhPolicyClearIndications),
    CRAD_END,
};
// An explicit termination is told at once, while an implicit or association failure one is saved
// and the state stays connected. The YRN row saves the loss, then opens a roaming block and closes
// it as exhausted, so the saved disassociation follows its completion. On a suspend the reason
// must be set before it is saved.
const CRAD_TRANSITION kConnected[] = {
    CRAD_ROW(CLEAR_INDICATIONS, DISCONNECTED, prvhPolicyIndicateDisasscOrdReasons, prvhPolicyClearIndications),
    CRAD_ROW(CONNECTION_TERMINATED, DISCONNECTED, prvhPolicyIndicateDisasscOrdReasons),
    CRAD_ROW(CONNECTION_TERMINATED_ASSC_FAIL, CONNECTED, prvhPolicyIndicateSaveImplicitDisasscData),
    CRAD_ROW(CONNECTION_TERMINATED_IMPLICIT, CONNECTED, prvhPolicyIndicateSaveImplicitDisasscData),
    CRAD_ROW(CONNECTION_TERMINATED_YRN, DISCONNECTED, prvhPolicyIndicateSaveImplicitDisasscData,
             prvhPolicySetAssocRsnAssocLost, prvhPolicyIndicateRoamConnStart, prvhPolicySetAssocRsnExhausted,
             prvhPolicyCloseRoamConnIndicationBlock),
    CRAD_ROW(ATTEMPT_TO_CONNECT, ASSOC_BLOCK, prvhPolicyIndicateRoamConnStart, prvhPolicyIndicateAsscStart),
    CRAD_ROW(SUSPEND, SUSPENDED, prvhPolicySuspendSetAssocRsnUnreachable, prvhPolicyIndicateSaveImplicitDisasscData),
    CRAD_END,
};
// The old association is still open for the operating system, so new blocks are forced to be
// roaming ones. When clearing, the flag is forced after the clear, which would otherwise reset it.
const CRAD_TRANSITION kSuspended[] = {
    CRAD_ROW(CLEAR_INDICATIONS, DISCONNECTED, prvhPolicyClearIndications, prvhPolicyForceRoamingIndications),
    CRAD_ROW(SET_IBSS_STATE, IBSS_DISCONNECTED, nullptr),
    CRAD_ROW(ATTEMPT_TO_CONNECT, ASSOC_BLOCK, prvhPolicyForceRoamingIndications, prvhPolicyIndicateRoamConnStart,
             prvhPolicyIndicateAsscStart),
    CRAD_ROW(CANDIDATE_LIST_EXHAUSTED, DISCONNECTED, prvhPolicyForceRoamingIndications,
             prvhPolicyIndicateRoamConnStart, prvhPolicyCloseRoamConnIndicationBlock),
    CRAD_ROW(CONNECTION_TERMINATED, SUSPENDED, prvhPolicyIndicateSuspendedDisassc),
    CRAD_END,
};
// Creating or joining an independent network opens and closes its block in one transition, as no
// association belongs to it. Peers bring their own once the state is connected.
const CRAD_TRANSITION kIbssDisconnected[] = {
    CRAD_ROW(CLEAR_INDICATIONS, IBSS_DISCONNECTED, prvhPolicyClearIndications),
    CRAD_ROW(SET_BSS_STATE, DISCONNECTED, nullptr),
    CRAD_ROW(ASSOCIATION_SUCCESS, IBSS_CONNECTED, prvhPolicyIndicateRoamConnStart,
             prvhPolicyCloseRoamConnIndicationBlock),
    CRAD_ROW(CANDIDATE_LIST_EXHAUSTED, IBSS_DISCONNECTED, prvhPolicyIndicateRoamConnStart,
             prvhPolicyCloseRoamConnIndicationBlock),
    CRAD_END,
};
// Peers come and go without leaving this state, each add with its own association and each removal
// with a disassociation. Only clearing, termination and suspend lead out of it.
const CRAD_TRANSITION kIbssConnected[] = {
    CRAD_ROW(CLEAR_INDICATIONS, IBSS_DISCONNECTED, prvhPolicyIndicateDisasscOrdReasons, prvhPolicyClearIndications),
    CRAD_ROW(STATION_TABLE_CHANGED_ADD, IBSS_CONNECTED, prvhPolicyIndicateIbssAssc),
    CRAD_ROW(STATION_TABLE_CHANGED_REMOVE, IBSS_CONNECTED, prvhPolicyIndicateDisasscOrdReasons),
    CRAD_ROW(CONNECTION_TERMINATED, IBSS_DISCONNECTED, prvhPolicyIndicateDisasscOrdReasons),
    CRAD_ROW(CONNECTION_TERMINATED_IMPLICIT, IBSS_CONNECTED, prvhPolicyIndicateSaveImplicitDisasscData),
    CRAD_ROW(SUSPEND, IBSS_SUSPENDED, prvhPolicyIndicateSaveImplicitDisasscData),
    CRAD_END,
};
// Success, failure and exhaustion each force the roaming flag before opening the block, then close
// it straight away. Without that order the block could open as a plain connection.
const CRAD_TRANSITION kIbssSuspended[] = {
    CRAD_ROW(CLEAR_INDICATIONS, IBSS_DISCONNECTED, prvhPolicyClearIndications, prvhPolicyForceRoamingIndications),
    CRAD_ROW(SET_BSS_STATE, DISCONNECTED, nullptr),
    CRAD_ROW(ASSOCIATION_FAIL, IBSS_DISCONNECTED, prvhPolicyForceRoamingIndications, prvhPolicyIndicateRoamConnStart,
             prvhPolicyCloseRoamConnIndicationBlock),
    CRAD_ROW(ASSOCIATION_SUCCESS, IBSS_CONNECTED, prvhPolicyForceRoamingIndications, prvhPolicyIndicateRoamConnStart,
             prvhPolicyCloseRoamConnIndicationBlock),
    CRAD_ROW(CANDIDATE_LIST_EXHAUSTED, IBSS_DISCONNECTED, prvhPolicyForceRoamingIndications,
             prvhPolicyIndicateRoamConnStart, prvhPolicyCloseRoamConnIndicationBlock),
    CRAD_ROW(CONNECTION_TERMINATED, IBSS_SUSPENDED, prvhPolicyIndicateDisasscOrdReasons),
    CRAD_END,
};

// Indexed by cradState, so the order here must follow the numbering of the CRAD states.
const CRAD_TRANSITION* const kCradTable[CRAD_STATE_MAX] = {
    kDisconnected, kConnRoamBlock, kAssocBlock, kConnected, kSuspended, kIbssDisconnected, kIbssConnected,
    kIbssSuspended,
};

}  // namespace

// An independent network always gives the ad hoc reason. Otherwise the connection reason chooses:
// none, first association and reconnect read as association lost, link quality and better AP as a
// better one found.
ULONG prvhPolicyGetRoamingReason(POLICY_MANAGER_CONTEXT* c) {
    const CONNECTION_POLICY* policy = prvPolicy(c);
    if (policy != nullptr && policy->infrastructureMode == POLICY_MODE_INDEPENDENT)
        return DOT11_ASSOC_STATUS_ROAMING_ADHOC;
    switch (c->connectionReason) {
    case HPOLICY_CONN_REASON_NONE:
    case HPOLICY_CONN_REASON_FIRST_ASSOCIATION:
    case HPOLICY_CONN_REASON_RECONNECT:
        return DOT11_ASSOC_STATUS_ROAMING_ASSOCIATION_LOST;
    case HPOLICY_CONN_REASON_LINK_QUALITY:
    case HPOLICY_CONN_REASON_BETTER_AP:
        return DOT11_ASSOC_STATUS_ROAMING_BETTER_AP_FOUND;
    default:
        // An example: connection reason 20 would be indicated as the vendor start plus 120.
        return kVendorRoamReasonBase + c->connectionReason;
    }
}

ULONG prvhPolicyMapAppRoamStatus(ULONG status) {
    return prvMapStatus(kAppRoamStatus, sizeof kAppRoamStatus / sizeof kAppRoamStatus[0], status, 0);
}
ULONG prvhPolicyMapAppAssocStatus(ULONG status) {
    return prvMapStatus(kAppAssocStatus, sizeof kAppAssocStatus / sizeof kAppAssocStatus[0], status, kAppAssocNoRow);
}

NTSTATUS prvhPolicyCradIndicationEventHandler(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG event, PVOID data,
                                              LINKED_LIST* list) {
    if (c == nullptr || flow == nullptr || list == nullptr) {
        UTIL_ASSERT(c != nullptr && flow != nullptr && list != nullptr);
        return STATUS_WLAN_BAD_PARAMETER;
    }
    if (event >= CRAD_EVENT_MAX || c->cradState >= CRAD_STATE_MAX) {
        UTIL_ASSERT(event < CRAD_EVENT_MAX && c->cradState < CRAD_STATE_MAX);
        return STATUS_UNSUCCESSFUL;
    }
    // Kept for the way back if an action fails.
    const ULONG previous = c->cradState;
    const CRAD_TRANSITION* row = kCradTable[previous];
    while (row->event != CRAD_EVENT_MAX && row->event != event) ++row;
    // An event the current state has no row for is ignored and counts as success, so posters need
    // not know the state.
    if (row->event == CRAD_EVENT_MAX) return STATUS_SUCCESS;
    // Stored before the actions run, and several of them depend on it: the disassociation and
    // termination record functions test the new state, not the one being left.
    c->cradState = row->nextState;
    for (ULONG i = 0; i < CRAD_MAX_ACTIONS && row->actions[i] != nullptr; ++i) {
        const NTSTATUS s = row->actions[i](c, flow, event, data, list);
        if (s != STATUS_SUCCESS) {
            LOG_TRACE();
            // A failed action ends the row and takes the state back, except when the transition
            // led to DISCONNECTED, which stands. Nodes queued by earlier actions remain on the
            // list.
            if (c->cradState != CRAD_STATE_DISCONNECTED) c->cradState = previous;
            return s;
        }
    }
    return STATUS_SUCCESS;
}

// Only posts the event; the state machine runs later in hPolicyIndicationEventHandler, which takes
// the locks itself.
NTSTATUS hmacPolicyIndicationsPostCradEvent(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG cradEvent,
                                            PVOID data) {
    if (c == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (cradEvent >= CRAD_EVENT_MAX) {
        UTIL_ASSERT(cradEvent < CRAD_EVENT_MAX);
        return STATUS_UNSUCCESSFUL;
    }
    auto* r = static_cast<CRAD_INDICATION_REQUEST*>(cfAllocate(flow, sizeof(CRAD_INDICATION_REQUEST)));
    if (r == nullptr) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    r->cradEvent = cradEvent;
    // Only the pointer is kept, so the data must stay valid until the handler has processed the
    // event.
    r->data = data;
    return cfCreateAndPostEvent(flow, HMAC_EV_POLICY_INDICATION, 0, r, sizeof *r);
}

// Runs one event through the state machine and then makes the queued indications. It returns
// success in every case, even when the request is malformed, the lock cannot be had or an action
// fails.
HPOLICY_HANDLER(hPolicyIndicationEventHandler) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(CRAD_INDICATION_REQUEST)) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    // The cast relies on the service header being the first member of the policy manager's
    // context.
    auto* c = reinterpret_cast<POLICY_MANAGER_CONTEXT*>(service);
    const auto* r = static_cast<const CRAD_INDICATION_REQUEST*>(event->payload);
    LINKED_LIST list{};
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    set.ordVarLenTbl = c->ordVarLenTbl;
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    prvhPolicyCradIndicationEventHandler(c, flow, r->cradEvent, r->data, &list);
    // Dropped only after the machine has run, since its last indications still need prvExtSta to
    // hold, and still under the lock.
    if (r->cradEvent == CRAD_EVENT_CLEAR_INDICATIONS) c->extStaLeaving = 0;
    // From here the list belongs to this call alone. The speed query and the indications both
    // leave this component, so neither is made with the MIB or policy locks held.
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    // Has to come before the list is performed, or the link states would go out with speed 0.
    prvhPolicyFillLinkSpeed(c, &list);
    utilInterLayerActionPerformActions(service->fp, &list);
    return STATUS_SUCCESS;
}
