// The management-engine control machine: six states of 26 slots each. Every
// entry point runs its slot under the control lock; the slots post the
// service's send events, which run after the state switch.
#include <cstring>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacyrn/hmacyrn.h"
#include "mmac/mmachap/mmachap.h"

// The order must follow the YRN_STATE_ values so that a state id picks its own name. Check an id
// before indexing with it: hYrnCntrlGetState answers YRN_NUM_STATES when there is no current
// state, and that is one past the last entry.
const char* const g_hyrnStateNames[YRN_NUM_STATES] = {
    "YRN_STATE_IDLE",           "YRN_STATE_SENDING_ADDRESS", "YRN_STATE_WAITING_FOR_OWNERSHIP",
    "YRN_STATE_PIPING_ENABLED", "YRN_STATE_HOST_PASSIVE",    "YRN_STATE_STAND_ALONE",
};

namespace {

constexpr ULONG kControlTag = PoolTag("_A03");
// Marks an ownership change that comes from waking the engine; the two ordinary handovers post the
// same event with flags 0.
constexpr ULONG kWakeFlags = 1;
// First two bytes of the YRN_LONG_MSG_HOST_BLOCK message; the rest of that block goes out as
// zeros.
constexpr UCHAR kHostBlockHead[] = {0x02, 0x01};

using Slot = YRN_SLOT_HANDLER;

FLOW_PROCESSOR* prvFp(HYRN_SERVICE* s) { return s->header.fp; }
YRN_CNTRL_STATE_TABLE* prvTable(HYRN_SERVICE* s) { return s->control->current; }
// Reads current without taking the lock, so it belongs inside a slot, where prvDispatch already
// holds it.
ULONG prvState(HYRN_SERVICE* s) { return prvTable(s)->id; }

// A timer that cannot be queued is only traced. The calling slot does not learn of it and the
// state can still change, with no expiry to follow.
void prvArm(HYRN_SERVICE* s, ULONG id, ULONG ms) {
    if (fpPostDelayedEventEx(prvFp(s), id, 0, nullptr, 0, ms, 0) != STATUS_SUCCESS) LOG_TRACE();
}
void prvCancel(HYRN_SERVICE* s, ULONG id) { fpCancelDelayedEvent(prvFp(s), id); }

// ---- shared actions ----------------------------------------------------------------------

NTSTATUS prvhYrnCntrlStatesUxAliveRcv(HYRN_SERVICE* s, CURRENT_FLOW* flow, bool stopWatchdogs, bool resetChannel) {
    // The branches stop different timers. From the sending-address state onward the watchdogs are
    // already running and are stopped before being armed anew. In idle it is the alive timeout
    // from hStandAloneInitiateHandshake that has to go, or it would fire in the sending-address
    // state, where it is illegal.
    if (stopWatchdogs) {
        prvCancel(s, HMAC_EV_YRN_HOST2UX_WD_EXPIRED);
        prvCancel(s, HMAC_EV_YRN_UX2HOST_WD_EXPIRED);
    } else {
        prvCancel(s, HMAC_EV_YRN_UX_NOT_ALIVE);
    }
    prvArm(s, HMAC_EV_YRN_HOST2UX_WD_EXPIRED, YRN_WD_PERIOD_MS);
    prvArm(s, HMAC_EV_YRN_UX2HOST_WD_EXPIRED, YRN_WD_PERIOD_MS);
    // An alive message posts the channel reset first and the acknowledgement after it. The
    // engine's acknowledgement in idle needs no reset, so the shared address is scheduled
    // directly, after YRN_SHRD_ADDRESS_AFTER_ACK_MS.
    if (resetChannel) {
        const UCHAR request = YRN_RESET_HAP;
        if (hYrnPost(flow, HMAC_EV_YRN_RESET_2, 0, &request, sizeof request) != STATUS_SUCCESS ||
            cfCreateAndPostEvent(flow, HMAC_EV_YRN_POST_UX_ALIVE_ACK_AND_START_SND_ADDR, 0, nullptr, 0) !=
                STATUS_SUCCESS)
            return STATUS_UNSUCCESSFUL;
        return STATUS_SUCCESS;
    }
    return fpPostDelayedEventEx(prvFp(s), HMAC_EV_YRN_SND_SHRD_ADDRESS, 0, nullptr, 0, YRN_SHRD_ADDRESS_AFTER_ACK_MS,
                                0);
}

// The watchdog is armed again even when the message could not be posted, so one failed post does
// not end the periodic messages. The failure is still returned.
NTSTATUS prvhYrnCntrlStatesHost2UxWDTimeOut(HYRN_SERVICE* s, CURRENT_FLOW* flow) {
    const NTSTATUS st = hYrnPostShort(flow, 0, YRN_SHORT_MSG_H2U_WD);
    prvArm(s, HMAC_EV_YRN_HOST2UX_WD_EXPIRED, YRN_WD_PERIOD_MS);
    return st;
}

// A watchdog message from the engine moves the deadline: the old expiry is withdrawn before a full
// new period starts.
NTSTATUS prvhYrnCtrlStatesUx2HostWDRcv(HYRN_SERVICE* s) {
    prvCancel(s, HMAC_EV_YRN_UX2HOST_WD_EXPIRED);
    prvArm(s, HMAC_EV_YRN_UX2HOST_WD_EXPIRED, YRN_WD_PERIOD_MS);
    return STATUS_SUCCESS;
}

// Success covers two outcomes: the ownership change was posted, or the engine did not wake and
// nothing was posted. Callers cannot tell them apart and go on to their next state in both cases.
NTSTATUS prvhYrnCntrlStatesWakeUX(HYRN_SERVICE* s, CURRENT_FLOW* flow, bool stopWatchdogs, ULONG kind) {
    if (stopWatchdogs) {
        prvCancel(s, HMAC_EV_YRN_HOST2UX_WD_EXPIRED);
        prvCancel(s, HMAC_EV_YRN_UX2HOST_WD_EXPIRED);
    }
    // Handed to the lower layer as the buffer and read back as the answer; zero means the engine
    // woke.
    ULONG result = 0;
    if (hYrnSetLower(s, OID_YRN_WAKE_UX, &result, sizeof result) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (result != 0) return STATUS_SUCCESS;  // not awake within its time: the host keeps waiting
    return hYrnPost(flow, HMAC_EV_CHANGE_OWNERSHIP, kWakeFlags, &kind, sizeof kind);
}

NTSTATUS prvhYrnCntrlStatesUx2HostWDTimeOut(HYRN_SERVICE* s, CURRENT_FLOW* flow, bool* woken) {
    *woken = false;
    const ULONGLONG now = hYrnNow();
    // The larger value comes first because both are unsigned: if a message is stamped after now
    // was read, a plain subtraction would wrap to a huge silence. Dividing by 10000 turns 100 ns
    // units into milliseconds, so 25,000,000 becomes 2500.
    const ULONGLONG since = (now > s->lastEngineMessage ? now - s->lastEngineMessage : s->lastEngineMessage - now) /
                            10000;
    // The expiry alone is not enough. While lastEngineMessage is recent the period just starts
    // again and the state stays; a silence exactly equal to the limit still counts as recent.
    if (since <= YRN_WD_SILENCE_MS) {
        prvArm(s, HMAC_EV_YRN_UX2HOST_WD_EXPIRED, YRN_WD_PERIOD_MS);
        return STATUS_SUCCESS;
    }
    // Passing true stops both watchdogs, since stand-alone runs without them. The flag set below
    // says that the wake call succeeded, not that the engine answered, and cUx2HostWdTimeOut
    // leaves for stand-alone on it.
    if (prvhYrnCntrlStatesWakeUX(s, flow, true, s->transitionKind) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    *woken = true;
    return STATUS_SUCCESS;
}

NTSTATUS prvhYrnCntrlStatesActiveToPassive(HYRN_SERVICE* s, CURRENT_FLOW* flow) {
    // A repeated request posts nothing, so the ownership event goes out once for each real
    // handover.
    if (s->hostActive != 1) return STATUS_SUCCESS;
    s->hostActive = 0;
    // Remembered for the way back: the next prvhYrnCntrlStatesPassiveToActive or wake posts this
    // kind, while the payload below describes the present handover.
    s->transitionKind = YRN_TRANSITION_REGAIN;
    const ULONG value = YRN_OWNERSHIP_TO_ENGINE;
    return hYrnPost(flow, HMAC_EV_CHANGE_OWNERSHIP, 0, &value, sizeof value);
}

NTSTATUS prvhYrnCntrlStatesPassiveToActive(HYRN_SERVICE* s, CURRENT_FLOW* flow) {
    // A host that is already active has nothing to announce, yet cOwnershipReleased still enters
    // piping on this success.
    if (s->hostActive != 0) return STATUS_SUCCESS;
    s->hostActive = 1;
    if (hYrnPostShort(flow, 0, YRN_SHORT_MSG_HOST_ACTIVE) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // Until the host has given ownership away once through prvhYrnCntrlStatesActiveToPassive, this
    // is whatever kind the service was set up with.
    const ULONG kind = s->transitionKind;
    return hYrnPost(flow, HMAC_EV_CHANGE_OWNERSHIP, 0, &kind, sizeof kind);
}

// A configuration the rules cannot be built from: the link's full reset,
// from the timer, after the channel released the message.
NTSTATUS prvRefuseOpParams(HYRN_SERVICE* s, NTSTATUS st) {
    // The caller's status is handed back unchanged, whether or not the reset could be queued, so
    // the slot fails and prvDispatch leaves the state alone.
    UCHAR all = YRN_RESET_ALL;
    if (fpPostDelayedEventEx(prvFp(s), HMAC_EV_YRN_RESET, 0, &all, sizeof all, 0, 0) != STATUS_SUCCESS) LOG_TRACE();
    return st;
}

// The message type picks both the setup routine and the offset of the out-of-band part. Types 64
// and 65 share the V40 setup and the offset but load a fixed and a programmable filter
// respectively. The generation field records which of the three arrived: 0, 1 or 2.
NTSTATUS prvhYrnCntrlStatesUxOpParamsRcv(HYRN_SERVICE* s, const HAP_LONG_MSG_REQUEST* request) {
    const auto* data = static_cast<const UCHAR*>(request->data);
    if (data == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    NTSTATUS st;
    switch (request->type) {
    case YRN_LONG_MSG_UX_OP_PARAMS:
        st = hYrnCbFiltersSetup(data + YRN_OP_PARAMS_CB_OFFSET, &s->cbFilters);
        // The out-of-band filters are loaded only after this check, so refused parameters leave
        // the previous ones in force.
        if (st != STATUS_SUCCESS) return prvRefuseOpParams(s, st);
        s->cbFilters.generation = 0;
        hYrnOobFiltersLoad(data + YRN_OP_PARAMS_OOB_OFFSET, &s->oobFilters);
        return STATUS_SUCCESS;
    case YRN_LONG_MSG_UX_OP_PARAMS_64:
    case YRN_LONG_MSG_UX_OP_PARAMS_65:
        st = hYrnCbFiltersSetupV40(data + YRN_OP_PARAMS_CB_OFFSET, &s->cbFilters);
        if (st != STATUS_SUCCESS) return prvRefuseOpParams(s, st);
        if (request->type == YRN_LONG_MSG_UX_OP_PARAMS_64) {
            s->cbFilters.generation = 1;
            hYrnOobFiltersLoad(data + YRN_OP_PARAMS_64_OOB_OFFSET, &s->oobFilters);
        } else {
            s->cbFilters.generation = 2;
            hYrnOobFiltersLoadProgrammable(data + YRN_OP_PARAMS_64_OOB_OFFSET, &s->oobFilters);
        }
        return STATUS_SUCCESS;
    // An unknown type is traced but reported as success, with both filter sets left as they were.
    default: LOG_TRACE(); return STATUS_SUCCESS;
    }
}

NTSTATUS prvhYrnCntrlStatesRfKillStateChange(HYRN_SERVICE* s, CURRENT_FLOW* flow, const void* data, bool send) {
    // Only the YRN_RADIO_OFF bit is taken from the caller's byte; the other bits of radioState
    // survive.
    const UCHAR bit = *static_cast<const UCHAR*>(data) & YRN_RADIO_OFF;
    s->radioState = static_cast<UCHAR>((s->radioState & ~YRN_RADIO_OFF) | bit);
    // With send false the new bit just waits in radioState, where step 2 of the handshake picks it
    // up.
    return send ? hYrnPostShort(flow, bit, YRN_SHORT_MSG_RF_KILL_STATE) : STATUS_SUCCESS;
}

NTSTATUS prvhYrnCntrlStatesAdapterSettingsUpdated(HYRN_SERVICE* s, CURRENT_FLOW* flow, bool send) {
    // The code is refreshed even when nothing is sent, because step 0 of the handshake sends the
    // stored settingsCode.
    hYrnUpdateSettingsCode(s);
    return send ? hYrnPostShort(flow, s->settingsCode, YRN_SHORT_MSG_ADAPTER_SETTINGS) : STATUS_SUCCESS;
}

NTSTATUS prvhYrnCntrlStatesActionFailed(HYRN_SERVICE* s, const YRN_ACTION_FAILED_INFO* info) {
    // The failed event is queued again with its own id and payload after the delay given in the
    // record. Without an event there is nothing to repeat.
    if (info->event == nullptr) return STATUS_UNSUCCESSFUL;
    return fpPostDelayedEventEx(prvFp(s), info->event->id, 0, info->event->payload, info->length, info->delayMs, 0);
}

void prvhYrnCntrlStatesCancelDelayedEvents(HYRN_SERVICE* s) {
    // Timers and delayed sends that must not outlive a reset. A new delayed event of this machine
    // has to be added here, or it could still fire after the move to stand-alone.
    constexpr ULONG kDelayed[] = {HMAC_EV_YRN_UX_NOT_ALIVE,      HMAC_EV_YRN_HOST2UX_WD_EXPIRED,
                                  HMAC_EV_YRN_UX2HOST_WD_EXPIRED, HMAC_EV_YRN_SND_SHORT_MSG,
                                  HMAC_EV_YRN_SND_LONG_MSG,       HMAC_EV_YRN_SND_SHRD_ADDRESS,
                                  HMAC_EV_YRN_POST_UX_ALIVE_ACK_AND_START_SND_ADDR, HMAC_EV_YRN_RESET};
    for (ULONG id : kDelayed)
        prvCancel(s, id);
}

NTSTATUS prvhYrnCntrlStatesResetSM(HYRN_SERVICE* s, ULONG* next) {
    prvhYrnCntrlStatesCancelDelayedEvents(s);
    *next = YRN_STATE_STAND_ALONE;
    return STATUS_SUCCESS;
}

NTSTATUS prvhYrnSendingAddressSendLongMessagesAfterRfKillStateChange(HYRN_SERVICE* s, CURRENT_FLOW* flow) {
    UCHAR block[YRN_HOST_BLOCK_LENGTH] = {};
    std::memcpy(block, kHostBlockHead, sizeof kHostBlockHead);
    // The current address goes first, the permanent one second. The array has no initializer, so
    // the two copies have to fill it completely; change its length together with the two fields.
    UCHAR addresses[YRN_HOST_ADDRESSES_LENGTH];
    std::memcpy(addresses, s->currentAddress, sizeof s->currentAddress);
    std::memcpy(addresses + sizeof s->currentAddress, s->permanentAddress, sizeof s->permanentAddress);
    if (hYrnPostLong(flow, YRN_LONG_MSG_HOST_BLOCK, block, sizeof block) != STATUS_SUCCESS ||
        hYrnPostLong(flow, YRN_LONG_MSG_HOST_ADDRESSES, addresses, sizeof addresses) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

NTSTATUS prvhYrnCntrlStatesRcvShrdDataRdyAck(HYRN_SERVICE* s, CURRENT_FLOW* flow, ULONG* next) {
    // Even steps send and odd steps wait for a short-message ack. From 0 the settings code goes
    // out and the step becomes 1; the ack makes it 2, the radio state goes out and it becomes 3;
    // the next ack makes it 4 and both long messages go out. A passive host then asks for
    // ownership and ends at 5.
    YRN_CNTRL_STATE_TABLE* t = &s->control->states[YRN_STATE_SENDING_ADDRESS];
    *next = YRN_STATE_SENDING_ADDRESS;
    switch (t->step) {
    case 0:
        if (hYrnPostShort(flow, s->settingsCode, YRN_SHORT_MSG_ADAPTER_SETTINGS) != STATUS_SUCCESS)
            return STATUS_UNSUCCESSFUL;
        t->step = 1;
        return STATUS_SUCCESS;
    case 2:
        if (hYrnPostShort(flow, s->radioState & YRN_RADIO_OFF, YRN_SHORT_MSG_RF_KILL_STATE) != STATUS_SUCCESS)
            return STATUS_UNSUCCESSFUL;
        t->step = 3;
        return STATUS_SUCCESS;
    case 4:
        if (prvhYrnSendingAddressSendLongMessagesAfterRfKillStateChange(s, flow) != STATUS_SUCCESS)
            return STATUS_UNSUCCESSFUL;
        // An active host has no ownership to ask for. It stays at step 4 in this state until the
        // engine's parameters arrive and hSndAddrRcvUxOpParams takes it to piping.
        if (s->hostActive != 0) return STATUS_SUCCESS;
        t->step = 5;
        *next = YRN_STATE_WAITING_FOR_OWNERSHIP;
        return hYrnPostShort(flow, 0, YRN_SHORT_MSG_OWNERSHIP_REQUEST);
    default: return STATUS_SUCCESS;
    }
}

NTSTATUS prvSendConnectionInfo(HYRN_SERVICE* s, CURRENT_FLOW* flow, UCHAR resent) {
    // Works on a copy, so the resent mark does not reach the stored connectionInfo. It is 0 for a
    // new association in piping and 1 for a connection that was already up when piping starts.
    YRN_CONNECTION_INFO info = s->connectionInfo;
    info.resent = resent;
    return hYrnPostLong(flow, YRN_LONG_MSG_CONNECTION_INFO, &info, sizeof info);
}

// The packet slots outside piping: every packet goes on unchanged.
NTSTATUS prvDefaultReceive(CURRENT_FLOW* flow, PVOID packet) {
    // The test comes before the indication, so a packet marked as not for NDIS goes to
    // hYrnDropRxPacket and is not posted upward.
    if (hYrnDontSendPacketToNdis(packet) != 0) return hYrnDropRxPacket(packet, flow);
    return cfCreateAndPostEvent(flow, HMAC_EV_DATA_INDICATE_COMPLETE, 0, packet, sizeof(NET_BUFFER_LIST));
}

// ---- cells ---------------------------------------------------------------------------------
// Each (service, flow, data, out next state). Cells shared by several states
// are written once.

NTSTATUS cIllegal(HYRN_SERVICE* s, CURRENT_FLOW*, PVOID, ULONG* next) {
    // The failure status is what holds the state, because prvDispatch switches only on success;
    // the value written to next is not used.
    LOG_TRACE();
    *next = prvState(s);
    return STATUS_UNSUCCESSFUL;
}
NTSTATUS cKeep(HYRN_SERVICE* s, CURRENT_FLOW*, PVOID, ULONG* next) {
    *next = prvState(s);
    return STATUS_SUCCESS;
}
// Ignored events keep the state as kept ones do.
constexpr Slot cIgnored = cKeep;

// The first flag says whether the watchdogs are running on entry, the second whether the channel
// is reset before the handshake goes on. Idle takes the ack of its own alive message without a
// reset; stand-alone has no offer outstanding and resets for both messages.
template <bool stop, bool reset>
NTSTATUS cUxAlive(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID, ULONG* next) {
    *next = YRN_STATE_SENDING_ADDRESS;
    return prvhYrnCntrlStatesUxAliveRcv(s, flow, stop, reset);
}

NTSTATUS hIdleUxAliveTimeOut(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID, ULONG* next) {
    // Only a passive host wakes the engine to get ownership back; an active one goes straight to
    // stand-alone. A failed wake keeps idle and leaves the delayed events queued.
    if (s->hostActive == 0 && prvhYrnCntrlStatesWakeUX(s, flow, false, s->transitionKind) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    prvhYrnCntrlStatesCancelDelayedEvents(s);
    *next = YRN_STATE_STAND_ALONE;
    return STATUS_SUCCESS;
}
NTSTATUS hHostPassiveUxAliveTimeOut(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID, ULONG* next) {
    // There is no test of hostActive here: the two ways into this state, a denial while waiting
    // and a handover from piping, both go with a passive host.
    if (prvhYrnCntrlStatesWakeUX(s, flow, false, s->transitionKind) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    *next = YRN_STATE_STAND_ALONE;
    return STATUS_SUCCESS;
}

NTSTATUS hSndAddrRcvSharedDataAck(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID, ULONG* next) {
    // The step lives in the sending-address table and keeps its value after the state is left, so
    // each shared-data ack has to restart the message sequence at 0.
    s->control->states[YRN_STATE_SENDING_ADDRESS].step = 0;
    return prvhYrnCntrlStatesRcvShrdDataRdyAck(s, flow, next);
}

NTSTATUS hWaitForOwnershipRcvOwnershipDenied(HYRN_SERVICE*, CURRENT_FLOW*, PVOID, ULONG* next) {
    *next = YRN_STATE_HOST_PASSIVE;
    return STATUS_SUCCESS;
}
// Serves both the answer to the host's own request in the waiting state and a release that reaches
// a passive host unasked.
NTSTATUS cOwnershipReleased(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID, ULONG* next) {
    *next = YRN_STATE_PIPING_ENABLED;
    return prvhYrnCntrlStatesPassiveToActive(s, flow);
}
NTSTATUS hPipingEnabledRcvOwnershipAsked(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID, ULONG* next) {
    *next = YRN_STATE_HOST_PASSIVE;
    return prvhYrnCntrlStatesActiveToPassive(s, flow);
}
NTSTATUS cUxGoesDown(HYRN_SERVICE*, CURRENT_FLOW* flow, PVOID, ULONG* next) {
    // An alive message asks for the channel reset alone; here the state-machine reset is requested
    // in the same byte.
    const UCHAR request = YRN_RESET_SM | YRN_RESET_HAP;
    *next = YRN_STATE_IDLE;
    return hYrnPost(flow, HMAC_EV_YRN_RESET_2, 0, &request, sizeof request);
}
NTSTATUS cHost2UxWd(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID, ULONG* next) {
    *next = prvState(s);
    return prvhYrnCntrlStatesHost2UxWDTimeOut(s, flow);
}
// When the wake fails the state stays; when the engine was heard recently the state also stays,
// but as a success with the watchdog armed again.
NTSTATUS cUx2HostWdTimeOut(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID, ULONG* next) {
    bool woken = false;
    if (prvhYrnCntrlStatesUx2HostWDTimeOut(s, flow, &woken) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    *next = woken ? ULONG{YRN_STATE_STAND_ALONE} : prvState(s);
    return STATUS_SUCCESS;
}
NTSTATUS hSndAddrUx2HostWdTimeOut(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID data, ULONG* next) {
    // An active host has no ownership to win back, so it leaves without the silence test and
    // without a wake.
    if (s->hostActive != 0) {
        *next = YRN_STATE_STAND_ALONE;
        return STATUS_SUCCESS;
    }
    return cUx2HostWdTimeOut(s, flow, data, next);
}
// Piping is entered only with the host active, so there is no ownership to regain and the wake is
// skipped. The other watchdog is not cancelled; if it fires in stand-alone, the slot there refuses
// it and does not arm it again.
NTSTATUS hPipingEnabledUx2HostWdTimeOut(HYRN_SERVICE*, CURRENT_FLOW*, PVOID, ULONG* next) {
    *next = YRN_STATE_STAND_ALONE;
    return STATUS_SUCCESS;
}
NTSTATUS cUx2HostWd(HYRN_SERVICE* s, CURRENT_FLOW*, PVOID, ULONG* next) {
    *next = prvState(s);
    return prvhYrnCtrlStatesUx2HostWDRcv(s);
}
// Only the flag is kept outside piping. For an active host hSndAddrRcvUxOpParams later reads it
// and sends the connection information.
NTSTATUS cAssociationSuccess(HYRN_SERVICE* s, CURRENT_FLOW*, PVOID, ULONG* next) {
    s->connected = 1;
    *next = prvState(s);
    return STATUS_SUCCESS;
}
NTSTATUS hPipingEnabledAssociationSuccess(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID, ULONG* next) {
    s->connected = 1;
    *next = prvState(s);
    return prvSendConnectionInfo(s, flow, 0);
}
NTSTATUS cConnectionTermination(HYRN_SERVICE* s, CURRENT_FLOW*, PVOID, ULONG* next) {
    s->connected = 0;
    *next = prvState(s);
    return STATUS_SUCCESS;
}
NTSTATUS hPipingEnabledConnectionTermination(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID, ULONG* next) {
    *next = prvState(s);
    NTSTATUS st = STATUS_SUCCESS;
    // The flag guards against a second notice: two terminations in a row send one message. It is
    // cleared below even when the post fails.
    if (s->connected != 0) st = hYrnPostLong(flow, YRN_LONG_MSG_CONNECTION_TERMINATED, nullptr, 0);
    s->connected = 0;
    return st;
}
NTSTATUS hStandAloneInitiateHandshake(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID, ULONG* next) {
    // The message goes before the timer: if it cannot be posted there is no answer to wait for,
    // and the machine stays in stand-alone with nothing armed. Idle then ends with an answer, the
    // timeout or a reset.
    if (hYrnPostShort(flow, 0, YRN_SHORT_MSG_HOST_ALIVE) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    prvArm(s, HMAC_EV_YRN_UX_NOT_ALIVE, YRN_UX_ALIVE_TIMEOUT_MS);
    *next = YRN_STATE_IDLE;
    return STATUS_SUCCESS;
}
NTSTATUS hStateDefaultRxPacketRcv(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID packet, ULONG* next) {
    *next = prvState(s);
    return prvDefaultReceive(flow, packet);
}
NTSTATUS cTxPacket(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID descriptor, ULONG* next) {
    *next = prvState(s);
    return cfCreateAndPostEvent(flow, HMAC_EV_TX_PACKET_EVENT_COMPLETE, 0, descriptor, sizeof(HTX_PACKET_DESCRIPTOR));
}
NTSTATUS cOpParams(HYRN_SERVICE* s, CURRENT_FLOW*, PVOID request, ULONG* next) {
    *next = prvState(s);
    return prvhYrnCntrlStatesUxOpParamsRcv(s, static_cast<const HAP_LONG_MSG_REQUEST*>(request));
}
NTSTATUS hSndAddrRcvUxOpParams(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID request, ULONG* next) {
    const NTSTATUS st = prvhYrnCntrlStatesUxOpParamsRcv(s, static_cast<const HAP_LONG_MSG_REQUEST*>(request));
    *next = YRN_STATE_SENDING_ADDRESS;
    // A passive host keeps the parameters but stays here, since it must still get ownership
    // through step 4. Refused parameters also end here, and their status keeps the state.
    if (st != STATUS_SUCCESS || s->hostActive == 0) return st;
    // Step 3 means the ack of the radio state has not come yet, so the long messages are still
    // unsent. They must go now, because piping ignores that ack when it arrives. At step 4 they
    // are already out.
    if (s->control->states[YRN_STATE_SENDING_ADDRESS].step == 3 &&
        prvhYrnSendingAddressSendLongMessagesAfterRfKillStateChange(s, flow) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    // An association made before piping was only noted in connected, so the engine is told of it
    // now, marked as resent.
    if (s->connected != 0 && prvSendConnectionInfo(s, flow, 1) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    *next = YRN_STATE_PIPING_ENABLED;
    return st;
}
NTSTATUS cCbStatusAction(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID record, ULONG* next) {
    *next = prvState(s);
    return prvhYrnCntrlStatesGetCbStatusRcv(s, flow, static_cast<const YRN_CB_STATUS_ACTION_RECORD*>(record));
}
// Piping: the receive and transmit decisions and the engine's frames.
NTSTATUS hStatePipingEnabledRxPacketRcv(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID packet, ULONG* next) {
    *next = YRN_STATE_PIPING_ENABLED;
    return prvhYrnCntrlStatesRxPacketRcv(s, flow, packet);
}
NTSTATUS hStatePipingEnabledTxPacketRcv(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID descriptor, ULONG* next) {
    *next = YRN_STATE_PIPING_ENABLED;
    return prvhYrnCntrlStatesTxPacketRcv(s, flow, descriptor);
}
NTSTATUS hStatePipingEnabledUxTxPacket(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID request, ULONG* next) {
    *next = YRN_STATE_PIPING_ENABLED;
    return prvhYrnCntrlStatesUxTxPacket(s, flow, static_cast<const HAP_LONG_MSG_REQUEST*>(request));
}

// True in the waiting, piping and passive tables; in the other three the bit is only stored.
template <bool send>
NTSTATUS cRfKill(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID data, ULONG* next) {
    *next = prvState(s);
    return prvhYrnCntrlStatesRfKillStateChange(s, flow, data, send);
}
// True in the piping and passive tables only; the waiting state refreshes the code without sending
// it.
template <bool send>
NTSTATUS cAdapterSettings(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID, ULONG* next) {
    *next = prvState(s);
    return prvhYrnCntrlStatesAdapterSettingsUpdated(s, flow, send);
}
NTSTATUS cReset(HYRN_SERVICE* s, CURRENT_FLOW*, PVOID, ULONG* next) { return prvhYrnCntrlStatesResetSM(s, next); }
NTSTATUS cRetry(HYRN_SERVICE* s, CURRENT_FLOW*, PVOID info, ULONG* next) {
    *next = prvState(s);
    return prvhYrnCntrlStatesActionFailed(s, static_cast<const YRN_ACTION_FAILED_INFO*>(info)) == STATUS_SUCCESS
               ? STATUS_SUCCESS
               : STATUS_UNSUCCESSFUL;
}
NTSTATUS hPipingEnabledIpRefresh(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID, ULONG* next) {
    *next = prvState(s);
    // Without a connection the request succeeds and the radio is left alone.
    if (s->connected == 0) return STATUS_SUCCESS;
    return cfCreateAndPostEvent(flow, HMAC_EV_YRN_TOGGLE_HW_RF_OFF_ON, 0, nullptr, 0);
}
NTSTATUS hSndAddrShortMsgRcvAck(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID, ULONG* next) {
    YRN_CNTRL_STATE_TABLE* t = &s->control->states[YRN_STATE_SENDING_ADDRESS];
    // Without that preset, a success that leaves next unwritten would send the machine to idle.
    // Acks at other steps, for example at 4 while an active host waits for parameters, are dropped
    // so that no message is sent twice.
    if (t->step != 1 && t->step != 3) return STATUS_SUCCESS;  // next is preset to this state
    ++t->step;
    return prvhYrnCntrlStatesRcvShrdDataRdyAck(s, flow, next);
}

// One state's 26 cells, in slot order.
void prvFill(YRN_CNTRL_STATE_TABLE* t, ULONG id, const Slot (&cells)[YRN_NUM_SLOTS]) {
    t->id = id;
    t->step = 0;
    // The position in the list is the slot number. A list with too few cells would still compile
    // and leave null entries at the end, which prvDispatch would then call, so a new slot needs a
    // cell in all six tables.
    for (ULONG i = 0; i < YRN_NUM_SLOTS; ++i) t->slots[i] = cells[i];
}

// The cells of the states between the handshake and stand-alone (1 to 4)
// that most of them share.
constexpr Slot kAlive = cUxAlive<true, true>;

NTSTATUS prvDispatch(HYRN_SERVICE* s, CURRENT_FLOW* flow, ULONG slot, PVOID data, bool presetCurrent,
                     const char* where) {
    // This check comes before the lock because the lock itself lives in the control context.
    if (s == nullptr || flow == nullptr || s->control == nullptr || s->control->current == nullptr) {
        logTrace(where, __LINE__);
        return STATUS_WLAN_BAD_PARAMETER;
    }
    YRN_CNTRL_CTX* c = s->control;
    // Held across the slot and the switch, so two events cannot act on the same old state. The
    // spin lock is not recursive: a slot that called an entry point or hYrnCntrlGetState would
    // wait for itself forever.
    hYrnCntrlLock(c);
    // The fallback for a slot that succeeds without setting next: idle by default, the current
    // state for received packets and short-message acks.
    ULONG next = presetCurrent ? c->current->id : ULONG{YRN_STATE_IDLE};
    const NTSTATUS st = c->current->slots[slot](s, flow, data, &next);
    // A failing slot keeps the state whatever it wrote to next, but flags, steps and timers it has
    // already changed are not rolled back.
    if (st == STATUS_SUCCESS && next < YRN_NUM_STATES) c->current = &c->states[next];
    hYrnCntrlUnlock(c);
    return st;
}

NTSTATUS prvEntry(HYRN_SERVICE* s, CURRENT_FLOW* flow, ULONG slot, PVOID data, const char* where) {
    // Cells such as cRfKill and cOpParams read through data without a test of their own, so null
    // has to be stopped here.
    if (data == nullptr) {
        logTrace(where, __LINE__);
        return STATUS_WLAN_BAD_PARAMETER;
    }
    return prvDispatch(s, flow, slot, data, false, where);
}

}  // namespace

// ---- the tables -------------------------------------------------------------------------------

void hStateIdleInit(YRN_CNTRL_STATE_TABLE* t) {
    // Cells stand in YRN_SLOT_ order, as in every table below. Ownership and watchdog events are
    // illegal in idle; an alive message, its ack, the timeout and the two reset cells are what
    // lead out.
    prvFill(t, YRN_STATE_IDLE,
            {cUxAlive<false, true>, cUxAlive<false, false>, hIdleUxAliveTimeOut, cIllegal, cIllegal, cIllegal,
             cIllegal, cIllegal, cIllegal, cIllegal, cIllegal, cAssociationSuccess, cConnectionTermination, cKeep,
             hStateDefaultRxPacketRcv, cTxPacket, cIgnored, cIgnored, cIgnored, cRfKill<false>, cAdapterSettings<false>, cReset,
             cReset, cRetry, cIgnored, cKeep});
}

void hStateSndAddrInit(YRN_CNTRL_STATE_TABLE* t) {
    // The only table whose shared-data and short-message ack cells do work: together they drive
    // the step counter.
    prvFill(t, YRN_STATE_SENDING_ADDRESS,
            {kAlive, cIllegal, cIllegal, hSndAddrRcvSharedDataAck, cIllegal, cIllegal, cIllegal, cUxGoesDown,
             cHost2UxWd, hSndAddrUx2HostWdTimeOut, cUx2HostWd, cAssociationSuccess, cConnectionTermination, cIgnored,
             hStateDefaultRxPacketRcv, cTxPacket, cIgnored, hSndAddrRcvUxOpParams, cIgnored, cRfKill<false>,
             cAdapterSettings<false>, cReset, cReset, cRetry, cIgnored, hSndAddrShortMsgRcvAck});
}

void hStateWaitForOwnershipInit(YRN_CNTRL_STATE_TABLE* t) {
    // Denied and released are the two answers to the ownership request; a denial is legal in no
    // other state.
    prvFill(t, YRN_STATE_WAITING_FOR_OWNERSHIP,
            {kAlive, cIllegal, cIllegal, cIllegal, hWaitForOwnershipRcvOwnershipDenied, cOwnershipReleased, cIllegal,
             cUxGoesDown, cHost2UxWd, cUx2HostWdTimeOut, cUx2HostWd, cAssociationSuccess, cConnectionTermination,
             cIgnored, hStateDefaultRxPacketRcv, cTxPacket, cIgnored, cOpParams, cCbStatusAction, cRfKill<true>,
             cAdapterSettings<false>, cReset, cReset, cRetry, cIgnored, cKeep});
}

void hStatePipingEnabledInit(YRN_CNTRL_STATE_TABLE* t) {
    // Only here do packets go through the filter decisions, does the engine get to transmit, and
    // does an IP refresh act.
    prvFill(t, YRN_STATE_PIPING_ENABLED,
            {kAlive, cIllegal, cIllegal, cIllegal, cIllegal, cIllegal, hPipingEnabledRcvOwnershipAsked, cUxGoesDown,
             cHost2UxWd, hPipingEnabledUx2HostWdTimeOut, cUx2HostWd, hPipingEnabledAssociationSuccess,
             hPipingEnabledConnectionTermination, cIgnored, hStatePipingEnabledRxPacketRcv,
             hStatePipingEnabledTxPacketRcv, hStatePipingEnabledUxTxPacket, cOpParams,
             cCbStatusAction, cRfKill<true>, cAdapterSettings<true>, cReset, cReset, cRetry, hPipingEnabledIpRefresh,
             cKeep});
}

void hStateHostPassiveInit(YRN_CNTRL_STATE_TABLE* t) {
    // A release is accepted here without a request. An association success leaves connected as it
    // was, while a termination still clears it.
    prvFill(t, YRN_STATE_HOST_PASSIVE,
            {kAlive, cIllegal, hHostPassiveUxAliveTimeOut, cIllegal, cIllegal, cOwnershipReleased, cIllegal,
             cUxGoesDown, cHost2UxWd, cUx2HostWdTimeOut, cUx2HostWd, cIgnored, cConnectionTermination, cIgnored,
             hStateDefaultRxPacketRcv, cTxPacket, cIgnored, cOpParams, cCbStatusAction, cRfKill<true>, cAdapterSettings<true>,
             cReset, cReset, cRetry, cIgnored, cKeep});
}

void hStateStandAloneInit(YRN_CNTRL_STATE_TABLE* t) {
    // The reset cells just keep the state, since stand-alone is where a reset leads anyway. Failed
    // actions are not retried here, and this is the one table that can start a handshake.
    prvFill(t, YRN_STATE_STAND_ALONE,
            {cUxAlive<false, true>, cUxAlive<false, true>, cIllegal, cIllegal, cIllegal, cIllegal, cIllegal, cIllegal,
             cIllegal, cIllegal, cIllegal, cAssociationSuccess, cConnectionTermination, hStandAloneInitiateHandshake,
             hStateDefaultRxPacketRcv, cTxPacket, cIgnored, cIgnored, cIgnored, cRfKill<false>, cAdapterSettings<false>, cKeep, cKeep,
             cKeep, cIgnored, cKeep});
}

NTSTATUS hYrnCntrlAlloc(YRN_CNTRL_CTX** out) {
    if (out == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    YRN_CNTRL_CTX* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof(YRN_CNTRL_CTX), 0, kControlTag);
    if (c == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Zeroing leaves current null, and prvDispatch and hYrnCntrlGetState refuse such a context
    // until hYrnCntrlInit has run.
    std::memset(c, 0, sizeof *c);
    KeInitializeSpinLock(&c->lock);
    *out = c;
    return STATUS_SUCCESS;
}

// Takes no lock and rewrites the tables and current, so it has to finish before events can reach
// the machine.
NTSTATUS hYrnCntrlInit(YRN_CNTRL_CTX* c) {
    if (c == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    hStateIdleInit(&c->states[YRN_STATE_IDLE]);
    hStateSndAddrInit(&c->states[YRN_STATE_SENDING_ADDRESS]);
    hStateWaitForOwnershipInit(&c->states[YRN_STATE_WAITING_FOR_OWNERSHIP]);
    hStatePipingEnabledInit(&c->states[YRN_STATE_PIPING_ENABLED]);
    hStateHostPassiveInit(&c->states[YRN_STATE_HOST_PASSIVE]);
    hStateStandAloneInit(&c->states[YRN_STATE_STAND_ALONE]);
    c->current = &c->states[YRN_STATE_STAND_ALONE];
    return STATUS_SUCCESS;
}

void hYrnCntrlFree(YRN_CNTRL_CTX* c) {
    if (c != nullptr) OS_MEM_FREE(c, sizeof(YRN_CNTRL_CTX), 0);
}

// The previous IRQL is kept in the context because lock and unlock are separate calls; only the
// holder may rely on it. Code between them runs at DISPATCH_LEVEL.
void hYrnCntrlLock(YRN_CNTRL_CTX* c) { KeAcquireSpinLock(&c->lock, &c->irql); }
void hYrnCntrlUnlock(YRN_CNTRL_CTX* c) { KeReleaseSpinLock(&c->lock, c->irql); }

// The answer is a snapshot and may be out of date once the lock is released. YRN_NUM_STATES, which
// is no valid id, stands for a machine that is not set up.
ULONG hYrnCntrlGetState(YRN_CNTRL_CTX* c) {
    if (c == nullptr || c->current == nullptr) return YRN_NUM_STATES;
    KIRQL irql;
    KeAcquireSpinLock(&c->lock, &irql);
    const ULONG id = c->current->id;
    KeReleaseSpinLock(&c->lock, irql);
    return id;
}

// ---- entry points -------------------------------------------------------------------------------

NTSTATUS hyrnControlRcvUxAlive(HYRN_SERVICE* s, CURRENT_FLOW* flow) {
    // Done before the lock is taken and in whatever state the machine is. The result is not
    // checked, so the slot runs even if the lower layer refuses.
    if (s != nullptr) hYrnSetLower(s, OID_YRN_UX_ALIVE, nullptr, 0);
    return prvDispatch(s, flow, YRN_SLOT_UX_ALIVE, nullptr, false, __func__);
}
NTSTATUS hyrnControlRcvHostAliveAck(HYRN_SERVICE* s, CURRENT_FLOW* flow) {
    if (s != nullptr) hYrnSetLower(s, OID_YRN_UX_ALIVE, nullptr, 0);
    const NTSTATUS st = prvDispatch(s, flow, YRN_SLOT_HOST_ALIVE_ACK, nullptr, false, __func__);
    // Callers see three results only: success, bad parameter, or a plain failure for anything
    // else.
    return st == STATUS_SUCCESS || st == STATUS_WLAN_BAD_PARAMETER ? st : STATUS_UNSUCCESSFUL;
}
NTSTATUS hyrnControlUxAliveTimeOut(HYRN_SERVICE* s, CURRENT_FLOW* flow) {
    return prvDispatch(s, flow, YRN_SLOT_UX_ALIVE_TIMEOUT, nullptr, false, __func__);
}
NTSTATUS hyrnControlRcvSharedDataAck(HYRN_SERVICE* s, CURRENT_FLOW* flow) {
    // A pending reset is withdrawn before the dispatch, even if the state then turns the ack down.
    // prvRefuseOpParams queues the same event id, so a reset of its making that is still waiting
    // goes too.
    if (s != nullptr) fpCancelDelayedEvent(s->header.fp, HMAC_EV_YRN_RESET);
    return prvDispatch(s, flow, YRN_SLOT_SHARED_DATA_ACK, nullptr, false, __func__);
}
NTSTATUS hyrnControlRcvOwnershipDenied(HYRN_SERVICE* s, CURRENT_FLOW* flow) {
    return prvDispatch(s, flow, YRN_SLOT_OWNERSHIP_DENIED, nullptr, false, __func__);
}
NTSTATUS hyrnControlRcvOwnershipReleased(HYRN_SERVICE* s, CURRENT_FLOW* flow) {
    return prvDispatch(s, flow, YRN_SLOT_OWNERSHIP_RELEASED, nullptr, false, __func__);
}
NTSTATUS hyrnControlRcvOwnershipAsked(HYRN_SERVICE* s, CURRENT_FLOW* flow) {
    return prvDispatch(s, flow, YRN_SLOT_OWNERSHIP_ASKED, nullptr, false, __func__);
}
NTSTATUS hyrnControlRcvUxGoesDown(HYRN_SERVICE* s, CURRENT_FLOW* flow) {
    return prvDispatch(s, flow, YRN_SLOT_UX_GOES_DOWN, nullptr, false, __func__);
}
NTSTATUS hyrnControlHost2UxWdTimeOut(HYRN_SERVICE* s, CURRENT_FLOW* flow) {
    return prvDispatch(s, flow, YRN_SLOT_HOST2UX_WD, nullptr, false, __func__);
}
NTSTATUS hyrnControlUx2HostWdTimeOut(HYRN_SERVICE* s, CURRENT_FLOW* flow) {
    return prvDispatch(s, flow, YRN_SLOT_UX2HOST_WD_TIMEOUT, nullptr, false, __func__);
}
NTSTATUS hyrnControlRcvUx2HostWd(HYRN_SERVICE* s, CURRENT_FLOW* flow) {
    return prvDispatch(s, flow, YRN_SLOT_UX2HOST_WD, nullptr, false, __func__);
}
NTSTATUS hyrnControlAssociationSuccess(HYRN_SERVICE* s, CURRENT_FLOW* flow) {
    return prvDispatch(s, flow, YRN_SLOT_ASSOCIATION_SUCCESS, nullptr, false, __func__);
}
NTSTATUS hyrnControlConnectionTermination(HYRN_SERVICE* s, CURRENT_FLOW* flow) {
    return prvDispatch(s, flow, YRN_SLOT_CONNECTION_TERMINATION, nullptr, false, __func__);
}
NTSTATUS hYrnCntrlInitiateHandshake(HYRN_SERVICE* s, CURRENT_FLOW* flow) {
    return prvDispatch(s, flow, YRN_SLOT_HANDSHAKE, nullptr, false, __func__);
}
NTSTATUS hyrnControlRxPacketRcv(HYRN_SERVICE* s, PVOID packet, CURRENT_FLOW* flow) {
    if (packet == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    return prvDispatch(s, flow, YRN_SLOT_RX_PACKET, packet, true, __func__);
}
NTSTATUS hyrnControlTxPacketRcv(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID descriptor) {
    return prvEntry(s, flow, YRN_SLOT_TX_PACKET, descriptor, __func__);
}
NTSTATUS hyrnControlUxTxPacket(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID request) {
    return prvEntry(s, flow, YRN_SLOT_UX_TX_PACKET, request, __func__);
}
NTSTATUS hyrnControlRcvUxOpParams(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID request) {
    return prvEntry(s, flow, YRN_SLOT_OP_PARAMS, request, __func__);
}
NTSTATUS hyrnControlRcvCbStatusAction(HYRN_SERVICE* s, CURRENT_FLOW* flow, YRN_CB_STATUS_ACTION_RECORD* record) {
    return prvEntry(s, flow, YRN_SLOT_CB_STATUS_ACTION, record, __func__);
}
NTSTATUS hyrnControlRfKillStateChange(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID radioState) {
    return prvEntry(s, flow, YRN_SLOT_RF_KILL, radioState, __func__);
}
NTSTATUS hyrnControlAdapterSettingsUpdated(HYRN_SERVICE* s, CURRENT_FLOW* flow) {
    return prvDispatch(s, flow, YRN_SLOT_ADAPTER_SETTINGS, nullptr, false, __func__);
}
// Suspend has a slot of its own, but each table gives it the same cell as a reset.
NTSTATUS hYrnCntrlSuspend(HYRN_SERVICE* s, CURRENT_FLOW* flow) {
    return prvDispatch(s, flow, YRN_SLOT_SUSPEND, nullptr, false, __func__);
}
NTSTATUS hYrnCntrlResetSM(HYRN_SERVICE* s, CURRENT_FLOW* flow) {
    return prvDispatch(s, flow, YRN_SLOT_RESET, nullptr, false, __func__);
}
NTSTATUS hYrnCntrlActionFailed(HYRN_SERVICE* s, CURRENT_FLOW* flow, YRN_ACTION_FAILED_INFO* info) {
    return prvEntry(s, flow, YRN_SLOT_ACTION_FAILED, info, __func__);
}
NTSTATUS hyrnControlIpRefresh(HYRN_SERVICE* s, CURRENT_FLOW* flow) {
    return prvDispatch(s, flow, YRN_SLOT_IP_REFRESH, nullptr, false, __func__);
}
NTSTATUS hyrnControlShortMsgRcvAck(HYRN_SERVICE* s, CURRENT_FLOW* flow) {
    return prvDispatch(s, flow, YRN_SLOT_SHORT_MSG_ACK, nullptr, true, __func__);
}
