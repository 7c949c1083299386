// The management-engine service: its object, start and restart, the events
// it takes, the messages it sends and accepts, the connection information.
#include <cstring>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mib.h"
#include "common/mib/mibbsstbl.h"
#include "common/mib/miblock.h"
#include "common/mib/mibvaltbl.h"
#include "common/utilities/log.h"
#include "common/utilities/minidumpdatacollector.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacbssentry.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacsecurity/hmacsecurity.h"
#include "hmac/hmacyrn/hmacyrn.h"
#include "mmac/mmachap/mmachap.h"
#include "mmac/mmacsys/mmacsys.h"
#include "tesk/mhiff.h"

namespace {

constexpr ULONG kServiceTag = PoolTag("_A02");
constexpr char kName[] = "HMAC_YrnService";
// Used by hYrnUpdateSettingsCode when the ordinals cannot be read; band 2 with protocol 3 gives
// settings code 7.
constexpr ULONG kDefaultBand = 2, kDefaultProtocol = 3;
constexpr ULONG kMacTypeUnknown = 7, kMacTypeNone = 0;
// The dump callback writes the machine's state id as one ULONG at bytes 12 to 15, so it needs a
// buffer of at least 16 bytes.
constexpr ULONG kDumpStateOffset = 12;
constexpr ULONG kHwRfOff = 17, kHwRfOn = 16;
// The system time counts in units of 100 ns, so 10000 of them make a millisecond.
constexpr ULONG kHundredNsPerMs = 10000;
constexpr UCHAR kSecurityValid = 1;
constexpr USHORT kCapabilityBssType = 0x0003;  // ESS, IBSS
constexpr ULONG kCapabilityOffset = 10;        // in the fixed fields
constexpr ULONG kMacLength = 6;

// The cast back from the header is right only while the header is the first member of
// HYRN_SERVICE; keep it there.
HYRN_SERVICE* prvService(SERVICE_HEADER* s) { return reinterpret_cast<HYRN_SERVICE*>(s); }

// The handlers pass their own __func__ as `where`, so the trace names the handler, while the line
// number is the one in here.
bool prvArgs(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e, const char* where) {
    if (s != nullptr && flow != nullptr && e != nullptr) return true;
    logTrace(where, __LINE__);
    return false;
}

// The started service whose machine exists: only then do events reach it.
bool prvLive(const HYRN_SERVICE* s) { return s->started != 0 && s->control != nullptr; }

// The buffer of a lower-MAC status, null when there is none.
const HMAC_STATUS_INDICATION* prvIndication(const FP_EVENT* e) {
    // Checks only that the indication itself is there and has a buffer. How many bytes that buffer
    // must hold differs by event, so each caller compares ind->length with its own record before
    // reading.
    if (e->payload == nullptr || e->length < sizeof(HMAC_STATUS_INDICATION)) return nullptr;
    const auto* ind = static_cast<const HMAC_STATUS_INDICATION*>(e->payload);
    return ind->buffer != nullptr ? ind : nullptr;
}

// The time of the last engine message, under the control lock: the machine
// reads it there, and a 64-bit store is two on i386.
void prvNoteEngineMessage(HYRN_SERVICE* s) {
    // Callers must have passed prvLive first, because the lock is taken through s->control. Only
    // the store is done under the lock; the clock is read before it.
    const ULONGLONG now = hYrnNow();
    hYrnCntrlLock(s->control);
    s->lastEngineMessage = now;
    hYrnCntrlUnlock(s->control);
}

// Takes the distance in either direction, since the system time can be set back: with then = 50000
// and now = 20000 the result is 3 ms, where a plain unsigned subtraction would wrap to a huge age.
ULONGLONG prvMsSince(ULONGLONG then) {
    const ULONGLONG now = hYrnNow();
    return (now > then ? now - then : then - now) / kHundredNsPerMs;
}

// Declared ahead because prvhYrnInit calls it, while the table it registers names handlers defined
// further down.
NTSTATUS prvhYrnRegisterToEvents(HYRN_SERVICE* s);

// The full reset for a broken engine message. The message is handed up from
// inside the channel's drain, which releases the ring entry when this flow
// returns: a reset run in the same flow would be undone by that release, so
// it runs from the timer, after it.
void prvResetAfterRelease(HYRN_SERVICE* s) {
    // HMAC_EV_YRN_RESET is posted with a delay of 0 and uses the timer prvhYrnInit set up for that
    // id. It ends in hYrnEvResetYrn, which tests the bits of this one byte.
    UCHAR all = YRN_RESET_ALL;
    if (fpPostDelayedEventEx(s->header.fp, HMAC_EV_YRN_RESET, 0, &all, sizeof all, 0, 0) != STATUS_SUCCESS)
        LOG_TRACE();
}

// Brings the service up in dependency order: MIB tables, settings, machine, timers, event
// handlers, handshake. Any failure returns at once and hYrnEvStart then clears `started`, so a
// later enabling start runs the whole sequence again.
NTSTATUS prvhYrnInit(HYRN_SERVICE* s, CURRENT_FLOW* flow, UCHAR hostActive) {
    FLOW_PROCESSOR* fp = s->header.fp;
    s->mib = fpGetMib(fp);
    if (s->mib == nullptr || s->mib->regTbl == nullptr || s->mib->bssTbl == nullptr || s->mib->ordTbl == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    s->regTbl = s->mib->regTbl;
    s->bssTbl = s->mib->bssTbl;
    s->ordTbl = s->mib->ordTbl;
    // A value that cannot be read counts as radio enabled. Any value read other than 1 adds
    // YRN_RADIO_OFF, and the other bits of radioState stay as they are.
    ULONG radioEnable = 1;
    if (mibRegTblGet(s->regTbl, HMAC_REG_RADIO_ENABLE, &radioEnable) != STATUS_SUCCESS) radioEnable = 1;
    if (radioEnable != 1) s->radioState |= YRN_RADIO_OFF;
    // Needs ordTbl, so it must come after the tables are taken from the MIB; before that the
    // defaults would be used.
    hYrnUpdateSettingsCode(s);
    if (hYrnCntrlInit(s->control) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    s->hostActive = hostActive;
    s->connected = 0;
    // Without this the field would still hold the zero from the allocation, and the engine's
    // silence would be measured from there instead of from this start.
    s->lastEngineMessage = hYrnNow();
    hYrnCbFiltersInit(&s->cbFilters);
    hYrnOobFiltersDisable(&s->oobFilters);
    // Events that need a timer because they can be posted with a delay, as this code does with
    // HMAC_EV_YRN_RESET and HMAC_EV_YRN_SND_SHRD_ADDRESS. An id newly posted through
    // fpPostDelayedEventEx belongs in this list too.
    constexpr ULONG kTimers[] = {HMAC_EV_YRN_UX_NOT_ALIVE,
                                 HMAC_EV_YRN_HOST2UX_WD_EXPIRED,
                                 HMAC_EV_YRN_UX2HOST_WD_EXPIRED,
                                 HMAC_EV_YRN_SND_SHORT_MSG,
                                 HMAC_EV_YRN_SND_LONG_MSG,
                                 HMAC_EV_YRN_SND_SHRD_ADDRESS,
                                 HMAC_EV_YRN_POST_UX_ALIVE_ACK_AND_START_SND_ADDR,
                                 HMAC_EV_YRN_RESET,
                                 HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION};
    for (ULONG id : kTimers) {
        if (fpInitializeTimerForEvent(fp, id) != STATUS_SUCCESS) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
    }
    if (prvhYrnRegisterToEvents(s) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // Comes last: the engine's answers arrive as events, and their handlers and timers have to be
    // in place before the first message goes out.
    return hYrnCntrlInitiateHandshake(s, flow);
}

// ---- handlers -------------------------------------------------------------------------

NTSTATUS hYrnEvStart(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* e) {
    // Handles three cases: a record with the link disabled ends the listening for starts, the
    // first enabling record runs prvhYrnInit, and a later one only resumes the running service
    // when its restart field is 1.
    if (!prvArgs(service, flow, e, __func__)) return STATUS_WLAN_BAD_PARAMETER;
    HYRN_SERVICE* s = prvService(service);
    const HMAC_STATUS_INDICATION* ind = prvIndication(e);
    if (ind == nullptr || ind->length < sizeof(YRN_START_RECORD)) return STATUS_WLAN_BAD_REQUEST;
    YRN_START_RECORD start;
    std::memcpy(&start, ind->buffer, sizeof start);
    // The handler unregisters itself here, so an enabling start posted afterwards no longer
    // reaches this service through this registration.
    if (start.linkEnabled == 0) {
        fpUnregisterEvent(s->header.fp, HMAC_EV_YRN_START, s->header.serviceIndex);
        return STATUS_SUCCESS;
    }
    if (s->started == 0) {
        // Set before the init, because the handlers registered there ignore events until prvLive
        // holds. transitionKind is likewise set before the handshake begins.
        s->started = 1;
        s->transitionKind = YRN_TRANSITION_RESTART;
        const NTSTATUS st = prvhYrnInit(s, flow, start.hostActive);
        if (st != STATUS_SUCCESS) {
            // Later events find no machine; a later enabling start tries again.
            LOG_TRACE();
            s->started = 0;
        }
        return st;
    }
    // A repeated start without the restart request, or one that finds no machine, is accepted and
    // changes nothing.
    if (start.restart != 1 || !prvLive(s)) return STATUS_SUCCESS;
    const ULONGLONG now = hYrnNow();
    // The restart puts the shared state back in one locked step, so the machine cannot see, for
    // example, new filters with the old `connected`. Tables, timers and handlers from the first
    // start are kept and not set up again.
    hYrnCntrlLock(s->control);
    s->transitionKind = YRN_TRANSITION_RESUME;
    s->hostActive = start.hostActive;
    s->connected = 0;
    s->lastEngineMessage = now;
    hYrnCbFiltersInit(&s->cbFilters);
    hYrnOobFiltersDisable(&s->oobFilters);
    hYrnCntrlUnlock(s->control);
    // Done after the control lock is released and before the handshake, which then runs over a
    // reset channel. The result is not looked at: the handshake is started either way.
    hYrnSetLower(s, OID_YRN_RESET_HAP, nullptr, 0);
    return hYrnCntrlInitiateHandshake(s, flow);
}

// Answers setup and reset events with HMAC_EV_SETUP_COMPLETE without asking prvLive. The callers
// are registered when the service is created, so the answer also comes when the link to the engine
// was never enabled.
NTSTATUS hYrnEvSetupAnswer(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* e, const char* where) {
    if (!prvArgs(service, flow, e, where)) return STATUS_WLAN_BAD_PARAMETER;
    return cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}
NTSTATUS hYrnEvResetComplete(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return hYrnEvSetupAnswer(s, flow, e, __func__);
}
NTSTATUS hYrnEvNicSetupComplete(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return hYrnEvSetupAnswer(s, flow, e, __func__);
}

// The handlers that only pass the event to the machine's entry point.
template <NTSTATUS (*entry)(HYRN_SERVICE*, CURRENT_FLOW*)>
NTSTATUS prvToMachine(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (!prvArgs(service, flow, e, __func__)) return STATUS_WLAN_BAD_PARAMETER;
    HYRN_SERVICE* s = prvService(service);
    if (!prvLive(s)) return STATUS_SUCCESS;
    return entry(s, flow);
}
// Each constant points to its own instance of prvToMachine with the entry point bound at compile
// time, so it fits into kStarted like an ordinary handler.
constexpr FP_EVENT_HANDLER hYrnEvSuspend = prvToMachine<hYrnCntrlSuspend>;
constexpr FP_EVENT_HANDLER hYrnEvAdapterSettingsUpdates = prvToMachine<hyrnControlAdapterSettingsUpdated>;
constexpr FP_EVENT_HANDLER hYrnEvNicConnectionTermination = prvToMachine<hyrnControlConnectionTermination>;
constexpr FP_EVENT_HANDLER hYrnEvUxNotAlive = prvToMachine<hyrnControlUxAliveTimeOut>;
constexpr FP_EVENT_HANDLER hYrnEvHost2UxWdExpired = prvToMachine<hyrnControlHost2UxWdTimeOut>;
constexpr FP_EVENT_HANDLER hYrnEvUx2HostWdExpired = prvToMachine<hyrnControlUx2HostWdTimeOut>;

// The record is checked before prvLive, so a malformed one is refused even while the machine is
// down. At least one byte must be present because the machine gets the bare pointer without a
// length.
NTSTATUS hYrnEvSwRfKillStateChange(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (!prvArgs(service, flow, e, __func__)) return STATUS_WLAN_BAD_PARAMETER;
    HYRN_SERVICE* s = prvService(service);
    const HMAC_STATUS_INDICATION* ind = prvIndication(e);
    if (ind == nullptr || ind->length < 1) return STATUS_WLAN_BAD_REQUEST;
    if (!prvLive(s)) return STATUS_SUCCESS;
    return hyrnControlRfKillStateChange(s, flow, ind->buffer);
}

// Gathers what the engine is told of the active BSS; the old information
// stays when the table, the entry or a field cannot be had.
NTSTATUS prvhYrnGetConnectionInfo(HYRN_SERVICE* s) {
    // Only the BSS table is put into the lock set. The policy and security pointers fetched below
    // are used under this lock alone, and what is needed of them is copied to locals before the
    // release.
    MIB_LOCK_SET set{};
    set.bssTbl = s->bssTbl;
    if (imibAquireTblLock(s->mib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    NTSTATUS st = STATUS_UNSUCCESSFUL;
    PVOID policy = nullptr, security = nullptr;
    YRN_CONNECTION_INFO info{};
    UCHAR bssid[sizeof s->bssid] = {};
    bool gathered = false;
    if (mibBssTblGetActiveFld(s->bssTbl, MIB_BSS_FLD_POLICY, &policy) == STATUS_SUCCESS && policy != nullptr &&
        mibBssTblGetActiveFld(s->bssTbl, MIB_BSS_FLD_SECURITY, &security) == STATUS_SUCCESS) {
        const auto* entry = static_cast<const HMAC_BSS_ENTRY*>(policy);
        // In the fixed fields of a beacon or probe response, an 8-byte timestamp and a 2-byte
        // interval precede the capability, hence offset 10. With capability 0x0411 the mask 0x0003
        // leaves 1, so the entry is used; with neither bit set nothing is gathered.
        USHORT capability = 0;
        std::memcpy(&capability, entry->fixedFields + kCapabilityOffset, sizeof capability);
        if ((capability & kCapabilityBssType) != 0) {
            // A longer SSID is cut to the size of the array. What lies behind a shorter one stays
            // zero from the initialization of `info`.
            info.ssidLength = entry->key.ssidLength <= sizeof info.ssid ? entry->key.ssidLength : sizeof info.ssid;
            std::memcpy(info.ssid, entry->key.ssid, info.ssidLength);
            const auto* record = static_cast<const BSS_SECURITY_RECORD*>(security);
            // Without an evaluated security record both bytes stay zero, and the rest of the
            // information is still handed over.
            if (record != nullptr && record->matchEvaluated == kSecurityValid) {
                info.security[0] = record->authType;
                info.security[1] = record->unicastCipher;
            }
            std::memcpy(bssid, entry->key.bssid, sizeof bssid);
            gathered = true;
        }
        // Also reached when the BSS type bits were clear: the function then reports success
        // although the previous connection information is kept.
        st = STATUS_SUCCESS;
    }
    imibReleaseTblLock(s->mib, &set, MIB_ACCESS_READ, __func__);
    if (gathered) {
        // The machine sends it under the control lock, which comes before the
        // MIB's: taken once the table is released.
        hYrnCntrlLock(s->control);
        s->connectionInfo = info;
        std::memcpy(s->bssid, bssid, sizeof s->bssid);
        hYrnCntrlUnlock(s->control);
    }
    return st;
}

NTSTATUS hYrnEvNicAssocSuccess(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (!prvArgs(service, flow, e, __func__)) return STATUS_WLAN_BAD_PARAMETER;
    HYRN_SERVICE* s = prvService(service);
    if (!prvLive(s)) return STATUS_SUCCESS;
    // Gathered before the machine is told of the association, so that it finds the new BSS in
    // connectionInfo. A failure is only traced, and the machine then goes on with the information
    // it had.
    if (prvhYrnGetConnectionInfo(s) != STATUS_SUCCESS) LOG_TRACE();
    return hyrnControlAssociationSuccess(s, flow) == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Hands each known opcode to its entry point of the machine. Any failure from there is returned as
// STATUS_UNSUCCESSFUL, so the caller cannot tell the machine's error codes apart.
NTSTATUS prvhYrnShortMsgRcv(HYRN_SERVICE* s, CURRENT_FLOW* flow, const HAP_SHORT_MSG& msg) {
    NTSTATUS st = STATUS_SUCCESS;
    switch (msg.opcode) {
    case YRN_SHORT_MSG_UX_ALIVE: st = hyrnControlRcvUxAlive(s, flow); break;
    case YRN_SHORT_MSG_SHRD_DATA_RDY_ACK: {
        // The length goes in by address and may be changed by the query, so it is set to 6 again
        // before the second one. Both addresses are asked for before the machine hears of the
        // acknowledgement; a failed query is traced and does not hold that up.
        USHORT length = kMacLength;
        if (hmacAlPtQueryOrdinal(s->header.fp, MIB_VORD_CURRENT_ADDRESS, 1, s->currentAddress, &length) !=
            STATUS_SUCCESS)
            LOG_TRACE();
        length = kMacLength;
        if (hmacAlPtQueryOrdinal(s->header.fp, MIB_VORD_PERMANENT_ADDRESS, 1, s->permanentAddress, &length) !=
            STATUS_SUCCESS)
            LOG_TRACE();
        st = hyrnControlRcvSharedDataAck(s, flow);
        break;
    }
    case YRN_SHORT_MSG_OWNERSHIP_DENIED: st = hyrnControlRcvOwnershipDenied(s, flow); break;
    case YRN_SHORT_MSG_OWNERSHIP_ASKED: st = hyrnControlRcvOwnershipAsked(s, flow); break;
    case YRN_SHORT_MSG_OWNERSHIP_RELEASED: st = hyrnControlRcvOwnershipReleased(s, flow); break;
    case YRN_SHORT_MSG_UX_GOES_DOWN: st = hyrnControlRcvUxGoesDown(s, flow); break;
    case YRN_SHORT_MSG_U2H_WD: st = hyrnControlRcvUx2HostWd(s, flow); break;
    case YRN_SHORT_MSG_HOST_ALIVE_ACK: st = hyrnControlRcvHostAliveAck(s, flow); break;
    case YRN_SHORT_MSG_IP_REFRESH: st = hyrnControlIpRefresh(s, flow); break;
    // Accepted without any action, unlike an unknown opcode, which is reported as a failure.
    case YRN_SHORT_MSG_UX_PARAM: return STATUS_SUCCESS;
    default: LOG_TRACE(); return STATUS_UNSUCCESSFUL;
    }
    return st == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS hYrnEvShortMsgRcv(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (!prvArgs(service, flow, e, __func__)) return STATUS_WLAN_BAD_PARAMETER;
    HYRN_SERVICE* s = prvService(service);
    const HMAC_STATUS_INDICATION* ind = prvIndication(e);
    if (ind == nullptr || ind->length < sizeof(HAP_SHORT_MSG)) return STATUS_WLAN_BAD_REQUEST;
    if (!prvLive(s)) return STATUS_SUCCESS;
    // Noted before the opcode is looked at, so even a message with an unknown opcode counts as a
    // sign of life. A record too short for a message was refused above and does not count.
    prvNoteEngineMessage(s);
    HAP_SHORT_MSG msg;
    std::memcpy(&msg, ind->buffer, sizeof msg);
    return prvhYrnShortMsgRcv(s, flow, msg);
}

NTSTATUS hYrnEvShortMsgRcvAck(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (!prvArgs(service, flow, e, __func__)) return STATUS_WLAN_BAD_PARAMETER;
    HYRN_SERVICE* s = prvService(service);
    if (!prvLive(s)) return STATUS_SUCCESS;
    prvNoteEngineMessage(s);
    return hyrnControlShortMsgRcvAck(s, flow);
}

// `length` is the exact size the message must have, or its upper limit when `atMost` is set.
struct LongEntry {
    ULONG type;
    ULONG length;
    bool atMost;
};
constexpr LongEntry kLongAccepted[] = {
    {YRN_LONG_MSG_UX_OP_PARAMS, YRN_OP_PARAMS_LENGTH, false},
    {YRN_LONG_MSG_UX_OP_PARAMS_64, YRN_OP_PARAMS_64_LENGTH, false},
    {YRN_LONG_MSG_UX_OP_PARAMS_65, YRN_OP_PARAMS_65_LENGTH, false},
    {YRN_LONG_MSG_PACKET, YRN_PACKET_MAX_LENGTH, true},
    {YRN_LONG_MSG_CB_STATUS_QUERY, YRN_CB_STATUS_ACTION_LENGTH, false},
    {YRN_LONG_MSG_CB_STATUS_ACTION, YRN_CB_STATUS_ACTION_LENGTH, false},
};

// The record as indicated: its own length must hold the request, and the
// request's data the length it claims (the channel hands both).
NTSTATUS prvhYrnLongMsgRcv(HYRN_SERVICE* s, CURRENT_FLOW* flow, HAP_LONG_MSG_REQUEST* request) {
    // A null pointer is acceptable only together with length 0; otherwise the machine would be
    // given bytes that do not exist.
    if (request->data == nullptr && request->length != 0) {
        LOG_TRACE();
        prvResetAfterRelease(s);
        return STATUS_WLAN_BAD_PARAMETER;
    }
    const LongEntry* entry = nullptr;
    for (const LongEntry& e : kLongAccepted)
        if (e.type == request->type) entry = &e;
    // A type not in the table is ignored and reported as success, without a reset. A listed type
    // with the wrong length is treated as a broken link and does lead to one.
    if (entry == nullptr) return STATUS_SUCCESS;
    const bool fits = entry->atMost ? request->length <= entry->length : request->length == entry->length;
    if (!fits) {
        LOG_TRACE();
        prvResetAfterRelease(s);
        return STATUS_SUCCESS;
    }
    NTSTATUS st;
    switch (request->type) {
    case YRN_LONG_MSG_PACKET: st = hyrnControlUxTxPacket(s, flow, request); break;
    case YRN_LONG_MSG_CB_STATUS_QUERY:
    case YRN_LONG_MSG_CB_STATUS_ACTION: {
        // The first field is 1 for a query and 0 for an action. The record and the request it
        // points to live on the stack of this call chain, so the machine must copy whatever it
        // keeps beyond the call.
        YRN_CB_STATUS_ACTION_RECORD record{static_cast<UCHAR>(request->type == YRN_LONG_MSG_CB_STATUS_QUERY),
                                           request};
        st = hyrnControlRcvCbStatusAction(s, flow, &record);
        break;
    }
    // Meant for the three operating-parameter types, as kLongAccepted has already filtered out the
    // rest. A type added to the table without its own case here would be taken for operating
    // parameters.
    default: st = hyrnControlRcvUxOpParams(s, flow, request); break;
    }
    return st == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS hYrnEvLongMsgRcv(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (!prvArgs(service, flow, e, __func__)) return STATUS_WLAN_BAD_PARAMETER;
    HYRN_SERVICE* s = prvService(service);
    const HMAC_STATUS_INDICATION* ind = prvIndication(e);
    if (ind == nullptr) return STATUS_WLAN_BAD_REQUEST;
    if (!prvLive(s)) return STATUS_SUCCESS;
    // Comes before the length check, so here even a record that is too short counts as a sign of
    // life, although it also causes the reset.
    prvNoteEngineMessage(s);
    if (ind->length < sizeof(HAP_LONG_MSG_REQUEST)) {
        // A record that does not hold its own request is a broken link.
        LOG_TRACE();
        prvResetAfterRelease(s);
        return STATUS_SUCCESS;
    }
    // Only the request is copied. Its data pointer still refers to the channel's memory, which is
    // released when this flow returns, so the data must be used or copied within the flow.
    HAP_LONG_MSG_REQUEST request;
    std::memcpy(&request, ind->buffer, sizeof request);
    return prvhYrnLongMsgRcv(s, flow, &request);
}

// ---- senders -------------------------------------------------------------------------

void prvFailed(HYRN_SERVICE* s, CURRENT_FLOW* flow, FP_EVENT* e, ULONG length) {
    // Gives the machine the refused event, the number of payload bytes belonging to it and the
    // retry delay. For a long message the length covers request and data together; events that
    // need no payload to be repeated pass 0.
    YRN_ACTION_FAILED_INFO info{e, length, YRN_RETRY_MS};
    if (hYrnCntrlActionFailed(s, flow, &info) != STATUS_SUCCESS) LOG_TRACE();
}

NTSTATUS hYrnEvSndShortMsg(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (!prvArgs(service, flow, e, __func__)) return STATUS_WLAN_BAD_PARAMETER;
    HYRN_SERVICE* s = prvService(service);
    if (e->payload == nullptr || e->length < sizeof(HAP_SHORT_MSG)) return STATUS_WLAN_BAD_REQUEST;
    HAP_SHORT_MSG msg;
    std::memcpy(&msg, e->payload, sizeof msg);
    if (hYrnSetLower(s, OID_YRN_SEND_SHORT_MSG, &msg, sizeof msg) != STATUS_SUCCESS)
        prvFailed(s, flow, e, sizeof(HAP_SHORT_MSG));
    // A refused send is also reported as success, because prvFailed has already handed it to the
    // machine.
    return STATUS_SUCCESS;
}

NTSTATUS hYrnEvSndLongMsg(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (!prvArgs(service, flow, e, __func__)) return STATUS_WLAN_BAD_PARAMETER;
    HYRN_SERVICE* s = prvService(service);
    if (e->payload == nullptr || e->length < sizeof(HAP_LONG_MSG_REQUEST)) return STATUS_WLAN_BAD_REQUEST;
    HAP_LONG_MSG_REQUEST request;
    std::memcpy(&request, e->payload, sizeof request);
    // The data travels behind the request in the same payload.
    const ULONG carried = e->length - sizeof request;
    // Guards the lower MAC from reading past the payload: with 100 bytes behind the request, a
    // claimed length of 100 passes and 101 is refused. The subtraction above cannot wrap, as the
    // size of the payload was checked first.
    if (request.length > carried) return STATUS_WLAN_BAD_REQUEST;
    // The builders of this event leave the pointer null. Setting it from the payload at hand keeps
    // it right even when the payload has been copied to another place since it was built.
    request.data = request.length != 0 ? static_cast<UCHAR*>(e->payload) + sizeof request : nullptr;
    const NTSTATUS st = hYrnSetLower(s, OID_YRN_SEND_LONG_MSG, &request, sizeof request);
    if (st == STATUS_SUCCESS) {
        // An accepted send ends the run of ring-full answers. Other failures neither add to the
        // count nor clear it.
        hYrnCntrlLock(s->control);
        s->ringFullCount = 0;
        hYrnCntrlUnlock(s->control);
        return STATUS_SUCCESS;
    }
    prvFailed(s, flow, e, e->length);
    if (st != STATUS_WLAN_HAP_QUEUE_FULL) return STATUS_SUCCESS;
    // Sends run in flows on any processor: the count under the control lock.
    const ULONGLONG now = hYrnNow();
    hYrnCntrlLock(s->control);
    // The first full answer of a run stamps the time. A reset needs both enough full answers and
    // more than YRN_RING_FULL_RESET_MS since that stamp, so a short burst of sends into a full
    // ring does not cause one.
    if (s->ringFullCount++ == 0) s->ringFullFirst = now;
    const bool reset =
        s->ringFullCount >= YRN_RING_FULL_RESET_COUNT && prvMsSince(s->ringFullFirst) > YRN_RING_FULL_RESET_MS;
    hYrnCntrlUnlock(s->control);
    if (reset) {
        // The decision is made under the lock and the event posted after its release. hYrnPost
        // copies the byte into flow memory, so the local may go out of scope.
        const UCHAR all = YRN_RESET_ALL;
        hYrnPost(flow, HMAC_EV_YRN_RESET_2, 0, &all, sizeof all);
    }
    return STATUS_SUCCESS;
}

// Once the address is accepted, a full reset is armed to run YRN_SHRD_ADDRESS_GUARD_MS later, and
// it is still pending when this handler returns. A refused address arms nothing and goes to
// prvFailed instead.
NTSTATUS hYrnEvSndShrdAddress(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (!prvArgs(service, flow, e, __func__)) return STATUS_WLAN_BAD_PARAMETER;
    HYRN_SERVICE* s = prvService(service);
    if (hYrnSetLower(s, OID_YRN_SEND_SHARED_DATA_ADDRESS, nullptr, 0) != STATUS_SUCCESS) {
        prvFailed(s, flow, e, 0);
        return STATUS_SUCCESS;
    }
    UCHAR all = YRN_RESET_ALL;
    return fpPostDelayedEventEx(s->header.fp, HMAC_EV_YRN_RESET, 0, &all, sizeof all, YRN_SHRD_ADDRESS_GUARD_MS, 0);
}

NTSTATUS hYrnEvPostUxAliveAckAndStartSndAddr(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (!prvArgs(service, flow, e, __func__)) return STATUS_WLAN_BAD_PARAMETER;
    HYRN_SERVICE* s = prvService(service);
    HAP_SHORT_MSG msg{0, YRN_SHORT_MSG_UX_ALIVE_ACK};
    if (hYrnSetLower(s, OID_YRN_SEND_SHORT_MSG, &msg, sizeof msg) != STATUS_SUCCESS) {
        // The address is not scheduled after a refused acknowledgement: repeating this event does
        // both steps in order. The length is 0 because the handler builds the message itself.
        prvFailed(s, flow, e, 0);
        return STATUS_SUCCESS;
    }
    return fpPostDelayedEventEx(s->header.fp, HMAC_EV_YRN_SND_SHRD_ADDRESS, 0, nullptr, 0, YRN_RETRY_MS, 0);
}

NTSTATUS hYrnEvToggleHWRfOffOn(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (!prvArgs(service, flow, e, __func__)) return STATUS_WLAN_BAD_PARAMETER;
    if (e->id != HMAC_EV_YRN_TOGGLE_HW_RF_OFF_ON) return STATUS_UNSUCCESSFUL;
    HYRN_SERVICE* s = prvService(service);
    ULONG value = kHwRfOff;
    // The radio is switched on again only if switching it off was accepted. The handler reports
    // success whatever the lower MAC answers.
    if (hYrnSetLower(s, OID_YRN_HW_RF_TOGGLE, &value, sizeof value) == STATUS_SUCCESS) {
        value = kHwRfOn;
        hYrnSetLower(s, OID_YRN_HW_RF_TOGGLE, &value, sizeof value);
    }
    return STATUS_SUCCESS;
}

NTSTATUS hYrnEvResetYrn(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (!prvArgs(service, flow, e, __func__)) return STATUS_WLAN_BAD_PARAMETER;
    HYRN_SERVICE* s = prvService(service);
    if (e->payload == nullptr || e->length < 1) return STATUS_WLAN_BAD_PARAMETER;
    if (!prvLive(s)) return STATUS_SUCCESS;
    // The byte is a set of bits, and the chosen steps run in a fixed order: state machine, channel
    // to the engine, then the handshake that needs both fresh. A failing step is traced and the
    // following ones still run.
    const UCHAR request = *static_cast<const UCHAR*>(e->payload);
    if ((request & YRN_RESET_SM) != 0 && hYrnCntrlResetSM(s, flow) != STATUS_SUCCESS) LOG_TRACE();
    if ((request & YRN_RESET_HAP) != 0 && hYrnSetLower(s, OID_YRN_RESET_HAP, nullptr, 0) != STATUS_SUCCESS)
        LOG_TRACE();
    if ((request & YRN_RESET_HANDSHAKE) != 0 && hYrnCntrlInitiateHandshake(s, flow) != STATUS_SUCCESS) LOG_TRACE();
    return STATUS_SUCCESS;
}

NTSTATUS hYrnEvRxPacketRcv(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (!prvArgs(service, flow, e, __func__)) return STATUS_WLAN_BAD_PARAMETER;
    HYRN_SERVICE* s = prvService(service);
    // Packets arrive here even before the first start, so the service must pass them on by itself
    // when there is no machine: one marked as not for indication goes back through
    // hYrnDropRxPacket, any other is completed unchanged.
    if (prvLive(s)) return hyrnControlRxPacketRcv(s, e->payload, flow);
    if (e->payload != nullptr && hYrnDontSendPacketToNdis(e->payload) != 0) return hYrnDropRxPacket(e->payload, flow);
    return cfCreateAndPostEvent(flow, HMAC_EV_DATA_INDICATE_COMPLETE, 0, e->payload, e->length);
}

// A descriptor carrying this bit skips the machine in hYrnEvTxPacketRcv and is completed as it
// came.
constexpr ULONG kTxFromEngine = 0x200;

NTSTATUS hYrnEvTxPacketRcv(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (!prvArgs(service, flow, e, __func__)) return STATUS_WLAN_BAD_PARAMETER;
    HYRN_SERVICE* s = prvService(service);
    if (prvLive(s) && e->payload != nullptr && e->length >= sizeof(HTX_PACKET_DESCRIPTOR)) {
        HTX_PACKET_DESCRIPTOR d;
        std::memcpy(&d, e->payload, sizeof d);
        // The local copy serves only to read the flags. The original payload is passed on, so that
        // a change to the descriptor, such as a mark that stops the packet, is made in the event's
        // own data.
        if ((d.flags & kTxFromEngine) == 0) return hyrnControlTxPacketRcv(s, flow, e->payload);
    }
    cfCreateAndPostEvent(flow, HMAC_EV_TX_PACKET_EVENT_COMPLETE, 0, e->payload, e->length);
    return STATUS_SUCCESS;
}

// Registered by the first enabling start.
constexpr FP_EVENT_TABLE_ROW kStarted[] = {
    {HMAC_EV_SUSPEND, hYrnEvSuspend},
    {HMAC_EV_YRN_SUSPEND, hYrnEvSuspend},
    {HMAC_EV_SW_RF_KILL_STATE_CHANGE, hYrnEvSwRfKillStateChange},
    {HMAC_EV_UPDATE_BSS_MATCHING_PRIORITY, hYrnEvAdapterSettingsUpdates},
    {HMAC_EV_ENCRYPTION_READY, hYrnEvNicAssocSuccess},
    {HMAC_EV_CONNECTION_TERMINATED, hYrnEvNicConnectionTermination},
    {HMAC_EV_YRN_SHORT_MSG_RCV, hYrnEvShortMsgRcv},
    {HMAC_EV_YRN_SHORT_MSG_RCV_ACK, hYrnEvShortMsgRcvAck},
    {HMAC_EV_YRN_LONG_MSG_RCV, hYrnEvLongMsgRcv},
    {HMAC_EV_YRN_UX_NOT_ALIVE, hYrnEvUxNotAlive},
    {HMAC_EV_YRN_HOST2UX_WD_EXPIRED, hYrnEvHost2UxWdExpired},
    {HMAC_EV_YRN_UX2HOST_WD_EXPIRED, hYrnEvUx2HostWdExpired},
    {HMAC_EV_YRN_SND_SHORT_MSG, hYrnEvSndShortMsg},
    {HMAC_EV_YRN_SND_LONG_MSG, hYrnEvSndLongMsg},
    {HMAC_EV_YRN_SND_SHRD_ADDRESS, hYrnEvSndShrdAddress},
    {HMAC_EV_YRN_POST_UX_ALIVE_ACK_AND_START_SND_ADDR, hYrnEvPostUxAliveAckAndStartSndAddr},
    {HMAC_EV_YRN_RESET_2, hYrnEvResetYrn},
    {HMAC_EV_YRN_RESET, hYrnEvResetYrn},
    {HMAC_EV_YRN_RX_PACKET, hYrnEvRxPacketRcv},
    {HMAC_EV_YRN_TX_PACKET, hYrnEvTxPacketRcv},
    {HMAC_EV_YRN_TOGGLE_HW_RF_OFF_ON, hYrnEvToggleHWRfOffOn},
};

NTSTATUS prvhYrnRegisterToEvents(HYRN_SERVICE* s) {
    utilRegisterEventTable(&s->header, kStarted, sizeof kStarted / sizeof kStarted[0]);
    return STATUS_SUCCESS;
}

NTSTATUS prvhYrnDataCollectorCb(PVOID user, PVOID buffer, ULONG room, USHORT*, ULONG) {
    auto* s = static_cast<HYRN_SERVICE*>(user);
    // Success is returned here although nothing is written; the collector's buffer is then left as
    // it was. The same holds for the checks below.
    if (s == nullptr || buffer == nullptr || room < kDumpStateOffset + sizeof(ULONG)) return STATUS_SUCCESS;
    ULONG macType = kMacTypeUnknown;
    USHORT length = sizeof macType;
    if (hmacAlPtQueryOrdinal(s->header.fp, MIB_ORD_MAC_TYPE, 0, &macType, &length) != STATUS_SUCCESS) return 0;
    if (macType == kMacTypeNone || macType == kMacTypeUnknown || s->control == nullptr) return STATUS_SUCCESS;
    // Read without the control lock: the dump may be taken while it is held.
    const YRN_CNTRL_STATE_TABLE* current = s->control->current;
    // The pointer is read once into a local, so the test and the use below see the same table even
    // if the machine changes state in between.
    if (current == nullptr) return STATUS_SUCCESS;
    const ULONG state = current->id;
    std::memcpy(static_cast<UCHAR*>(buffer) + kDumpStateOffset, &state, sizeof state);
    return STATUS_SUCCESS;
}

}  // namespace

// ---- shared with the machine ------------------------------------------------------------

UCHAR hYrnSettingsCode(ULONG band, ULONG protocol, UCHAR old) {
    // Band 0 maps protocols 0, 1 and 2 to codes 2, 4 and 6; band 1 gives 1 for any protocol; band
    // 2 gives 5 for protocol 1 and otherwise 7. Any other pair, such as band 0 with protocol 3,
    // keeps the old code.
    if (band == 0 && protocol <= 2) return static_cast<UCHAR>(2 + 2 * protocol);
    if (band == 1) return 1;
    if (band == 2) return protocol == 1 ? 5 : 7;
    return old;
}

void hYrnUpdateSettingsCode(HYRN_SERVICE* s) {
    ULONG band = kDefaultBand, protocol = kDefaultProtocol;
    // The default is assigned again on failure, since the query was given the variable's address
    // and may have written to it. Band and protocol fall back independently of each other.
    if (s->ordTbl == nullptr || mibOrdTblGet(s->ordTbl, MIB_ORD_WIRELESS_MODE_BAND, &band) != STATUS_SUCCESS)
        band = kDefaultBand;
    if (s->ordTbl == nullptr || mibOrdTblGet(s->ordTbl, MIB_ORD_WIRELESS_MODE_PROTOCOL, &protocol) != STATUS_SUCCESS)
        protocol = kDefaultProtocol;
    s->settingsCode = hYrnSettingsCode(band, protocol, s->settingsCode);
}

ULONGLONG hYrnNow() {
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    return static_cast<ULONGLONG>(now.QuadPart);
}

NTSTATUS hYrnSetLower(HYRN_SERVICE* s, ULONG oid, PVOID buffer, ULONG length) {
    // The two counts are required by the call but dropped here; callers get only the status.
    ULONG read = 0, needed = 0;
    return hmacAlPtSetInformation(s->header.fp, oid, buffer, length, &read, &needed);
}

// Copies the data into flow memory before posting, so callers may pass the address of a local.
// With length 0 a null payload is posted and `data` is not read.
NTSTATUS hYrnPost(CURRENT_FLOW* flow, ULONG id, ULONG flags, const void* data, ULONG length) {
    PVOID copy = nullptr;
    if (length != 0) {
        copy = cfAllocate(flow, length);
        if (copy == nullptr) return STATUS_UNSUCCESSFUL;
        std::memcpy(copy, data, length);
    }
    return cfCreateAndPostEvent(flow, id, flags, copy, length);
}

NTSTATUS hYrnPostShort(CURRENT_FLOW* flow, UCHAR parameter, UCHAR opcode) {
    const HAP_SHORT_MSG msg{parameter, opcode};
    return hYrnPost(flow, HMAC_EV_YRN_SND_SHORT_MSG, 0, &msg, sizeof msg);
}

NTSTATUS hYrnPostLong(CURRENT_FLOW* flow, ULONG type, const void* data, ULONG length) {
    // Request and data share one allocation, the data directly behind the request, which is the
    // layout hYrnEvSndLongMsg expects.
    const ULONG total = sizeof(HAP_LONG_MSG_REQUEST) + length;
    auto* p = static_cast<UCHAR*>(cfAllocate(flow, total));
    if (p == nullptr) return STATUS_UNSUCCESSFUL;
    const HAP_LONG_MSG_REQUEST request{type, length, 0, 0, nullptr};
    std::memcpy(p, &request, sizeof request);
    if (length != 0) std::memcpy(p + sizeof request, data, length);
    return cfCreateAndPostEvent(flow, HMAC_EV_YRN_SND_LONG_MSG, 0, p, total);
}

// Creates the service in its idle state, with only the start, setup and packet events registered.
// The caller gets the header, and the object is later freed through the destructor set here.
NTSTATUS hYrnAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** out) {
    if (fp == nullptr || out == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HYRN_SERVICE* s = nullptr;
    OS_MEM_ALLOC(&s, sizeof(HYRN_SERVICE), 0, kServiceTag);
    if (s == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(s, 0, sizeof *s);
    s->header.destructor = hYrnRemoveService;
    s->header.serviceIndex = id;
    // Copies at most one byte less than the name's size; the terminating zero comes from the
    // memset above.
    std::strncpy(s->header.name, kName, FP_SERVICE_NAME_LEN - 1);
    s->header.fp = fp;
    // The machine is allocated before anything refers to the service, so on failure it is enough
    // to free the memory; `out` is not written.
    if (hYrnCntrlAlloc(&s->control) != STATUS_SUCCESS) {
        OS_MEM_FREE(s, sizeof(HYRN_SERVICE), 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *out = &s->header;
    if (fp->dumpCollector != nullptr) fp->dumpCollector->slots[MDC_SLOT_ENGINE] = {prvhYrnDataCollectorCb, s};
    s->started = 0;
    fpRegisterEvent(fp, HMAC_EV_YRN_START, id, hYrnEvStart);
    fpRegisterEvent(fp, HMAC_EV_RESET_COMPLETE, id, hYrnEvResetComplete);
    fpRegisterEvent(fp, HMAC_EV_NIC_SETUP_COMPLETE, id, hYrnEvNicSetupComplete);
    // Packet events are taken from creation on, so packets keep moving while the service is not
    // started; hYrnEvRxPacketRcv and hYrnEvTxPacketRcv then complete them without the machine.
    fpRegisterEvent(fp, HMAC_EV_YRN_RX_PACKET, id, hYrnEvRxPacketRcv);
    fpRegisterEvent(fp, HMAC_EV_YRN_TX_PACKET, id, hYrnEvTxPacketRcv);
    return STATUS_SUCCESS;
}

void hYrnRemoveService(SERVICE_HEADER* service) {
    if (service == nullptr) {
        LOG_TRACE();
        return;
    }
    HYRN_SERVICE* s = prvService(service);
    // The dump slot holds a pointer to this service and its callback reads s->control, so the slot
    // must be given up before either is freed.
    if (s->header.fp != nullptr) mdcReleaseSlot(s->header.fp->dumpCollector, MDC_SLOT_ENGINE, s);
    hYrnCntrlFree(s->control);
    OS_MEM_FREE(s, sizeof(HYRN_SERVICE), 0);
}
