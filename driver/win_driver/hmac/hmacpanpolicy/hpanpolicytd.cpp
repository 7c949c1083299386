// The PAN policy's temporal deactivation: the station port's requests for the
// medium become reasons, the access point goes off the air while any counts,
// and comes back once all are gone. Every routine runs inside a state
// function, under the service lock; the answers are posted events.
#include <cstring>

#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacpanconnection/hpancnct.h"
#include "hmac/hmacpanpolicy/hpanpolicy.h"

namespace {

// Each reason is one bit in tdReasons, set by the clear-medium and scan handlers from words in the
// event payload. The attempt routines then read that set: one takes the access point off the air
// or refuses the requesters, one reconnects and one leaves the busy wait, the last two once the
// set is empty. Answers are chosen from the bits still set, so they have to be posted before the
// set is cleared.
constexpr ULONG kTdNoAnswer = HMAC_NUM_EVENTS;  // an entry of 570 or more is never posted
// Per reason: the answer when the medium is refused, and when it is granted.
constexpr ULONG kTdAnswers[HPAN_POLICY_TD_NUM_REASONS][2] = {
    {HMAC_EV_PAN_TD_MEDIUM_BUSY, HMAC_EV_PAN_TD_MEDIUM_CLEAR},
    {HMAC_EV_PAN_MEDIUM_BUSY, HMAC_EV_CLEAR_MEDIUM_INDICATION},
    {HMAC_EV_PAN_TD_MEDIUM_BUSY, HMAC_EV_PAN_TD_MEDIUM_CLEAR},
    {kTdNoAnswer, kTdNoAnswer},
};

// A reason past the table yields 0, so adding or removing it changes nothing and the shift stays
// in range. Reason 2, for example, gives 4.
ULONG prvTdBit(ULONG reason) { return reason < HPAN_POLICY_TD_NUM_REASONS ? 1u << reason : 0; }

// Reads the payload as an array of ULONGs, after checking that the whole word is there: index 1
// needs at least 8 bytes. On failure the output keeps the caller's value, and memcpy spares the
// payload any alignment demand.
bool prvTdWord(FP_EVENT* e, ULONG index, ULONG* out) {
    if (e == nullptr || e->payload == nullptr || e->length < (index + 1) * sizeof(ULONG)) return false;
    std::memcpy(out, static_cast<const UCHAR*>(e->payload) + index * sizeof(ULONG), sizeof *out);
    return true;
}

// The post comes first because it walks tdReasons, which the reset empties. The reasons are
// dropped even when a post fails, and that failure is returned.
NTSTATUS prvTdRefuseAll(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow) {
    const NTSTATUS r = hPanPolicyPostTemporalDisconnectResponses(s, flow, HPAN_POLICY_TD_REFUSED);
    hPanPolicyResetTemporalDisconnectContext(s);
    return r;
}

}  // namespace

void hPanPolicyResetTemporalDisconnectContext(HPAN_POLICY_SERVICE* s) {
    s->tdReasons = 0;
    s->connectPending = 0;
}

void hPanPolicyAddTemporalDisconnectReason(HPAN_POLICY_SERVICE* s, ULONG reason) { s->tdReasons |= prvTdBit(reason); }

void hPanPolicyRemoveTemporalDisconnectReason(HPAN_POLICY_SERVICE* s, ULONG reason) {
    s->tdReasons &= ~prvTdBit(reason);
}

ULONG hPanPolicyTdReasonsExist(const HPAN_POLICY_SERVICE* s) { return s->tdReasons != 0 ? 1 : 0; }

// Leaves tdReasons as it is, so clearing is up to the caller. A failed post does not stop the
// loop, since the other requesters still wait for their answers; the first failure is what is
// returned. Reasons 0 and 2 share their events, so with both set the same event is posted twice.
NTSTATUS hPanPolicyPostTemporalDisconnectResponses(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow, ULONG granted) {
    NTSTATUS r = STATUS_SUCCESS;
    for (ULONG reason = 0; reason < HPAN_POLICY_TD_NUM_REASONS; ++reason) {
        if ((s->tdReasons & prvTdBit(reason)) == 0) continue;
        const ULONG answer = kTdAnswers[reason][granted != 0 ? 1 : 0];
        if (answer >= HMAC_NUM_EVENTS) continue;
        const NTSTATUS p = cfCreateAndPostEvent(flow, answer, 0, nullptr, 0);
        if (p != STATUS_SUCCESS) {
            LOG_TRACE();
            if (r == STATUS_SUCCESS) r = p;
        }
    }
    return r;
}

void hPanPolicyRemoveTemporalDisconnectScanReasons(HPAN_POLICY_SERVICE* s, FP_EVENT* e) {
    ULONG id = 0;
    if (!prvTdWord(e, 1, &id)) {
        LOG_TRACE();
        return;
    }
    // The end of some other scan must not lift the reason held for the scan recorded last. Both
    // scan bits go together because one scanId serves either kind.
    if (id != s->scanId) return;
    hPanPolicyRemoveTemporalDisconnectReason(s, HPAN_POLICY_TD_REASON_PERIODIC_SCAN);
    hPanPolicyRemoveTemporalDisconnectReason(s, HPAN_POLICY_TD_REASON_FORCED_SCAN);
}

ULONG hPanPolicyTdIsClearMediumReasonRelevant(HPAN_POLICY_SERVICE*, FP_EVENT* e) {
    ULONG kind = 0;
    if (!prvTdWord(e, 0, &kind)) return 0;
    return kind == HPAN_POLICY_CLEAR_STA_CONNECT || kind == HPAN_POLICY_CLEAR_IBSS_CONNECT ||
                   kind == HPAN_POLICY_CLEAR_STA_REASSOC || kind == HPAN_POLICY_CLEAR_KIND_5
               ? 1
               : 0;
}

// Three kinds become a reason and get their answer later, an IBSS connect is refused at once, and
// other kinds are granted at once without touching the air.
NTSTATUS hPanPolicyTdOnEvConnectionClearMedium(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    ULONG kind = 0;
    if (!prvTdWord(e, 0, &kind)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    if (kind == HPAN_POLICY_CLEAR_STA_CONNECT || kind == HPAN_POLICY_CLEAR_STA_REASSOC ||
        kind == HPAN_POLICY_CLEAR_KIND_5) {
        hPanPolicyAddTemporalDisconnectReason(s, HPAN_POLICY_TD_REASON_CONNECT);
        return STATUS_SUCCESS;
    }
    if (kind == HPAN_POLICY_CLEAR_IBSS_CONNECT) return cfCreateAndPostEvent(flow, HMAC_EV_PAN_MEDIUM_BUSY, 0, nullptr, 0);
    return cfCreateAndPostEvent(flow, HMAC_EV_CLEAR_MEDIUM_INDICATION, 0, nullptr, 0);
}

NTSTATUS hPanPolicyTdOnEvScanRequestForMedium(HPAN_POLICY_SERVICE* s, CURRENT_FLOW*, FP_EVENT* e) {
    ULONG kind = 0, id = 0;
    if (!prvTdWord(e, 0, &kind) || !prvTdWord(e, 1, &id)) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    s->scanId = id;
    // Kinds 0 and 1 count as forced and 2 upwards as periodic, which matters later because a
    // periodic scan gives way to connected clients.
    hPanPolicyAddTemporalDisconnectReason(
        s, kind <= 1 ? HPAN_POLICY_TD_REASON_FORCED_SCAN : HPAN_POLICY_TD_REASON_PERIODIC_SCAN);
    return STATUS_SUCCESS;
}

// Answers at once with the caller's event and adds no reason. A payload too short for the id still
// gets its answer and leaves scanId alone.
NTSTATUS hPanPolicyTdDefaultOnEvScanRequestForMedium(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow, ULONG answer,
                                                     FP_EVENT* e) {
    ULONG id = 0;
    if (prvTdWord(e, 1, &id)) s->scanId = id;
    return cfCreateAndPostEvent(flow, answer, 0, nullptr, 0);
}

NTSTATUS hPanPolicyAttemptToTemporalyDisconnect(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow) {
    if (s->tdReasons == 0) return STATUS_SUCCESS;
    if (s->tdEnabled != 1) return prvTdRefuseAll(s, flow);
    // One reason that counts is enough to go off the air, so the loop stops there. If none does,
    // the requesters are refused and the set is emptied.
    bool counts = false;
    for (ULONG reason = 0; reason < HPAN_POLICY_TD_NUM_REASONS && !counts; ++reason) {
        if ((s->tdReasons & prvTdBit(reason)) == 0) continue;
        switch (reason) {
            case HPAN_POLICY_TD_REASON_PERIODIC_SCAN:
                // With two clients connected the count is 2, so a periodic scan alone is refused;
                // with 0 it takes the access point down.
                counts = prvhPanPolicyOrdinal(s, MIB_ORD_PAN_CLIENT_COUNT) == 0;
                break;
            case HPAN_POLICY_TD_REASON_BSS_UPDATED:
                // Nothing to wait for: off the air and back.
                hPanPolicyRemoveTemporalDisconnectReason(s, reason);
                counts = true;
                break;
            default: counts = true; break;
        }
    }
    if (!counts) return prvTdRefuseAll(s, flow);
    if (hPanPolicyPostTerminateConnection(s, flow, 1, 0) != STATUS_SUCCESS) LOG_TRACE();
    const NTSTATUS r = prvhPanPolicyPostIndication(flow, HPAN_POLICY_IND_TEMPORAL_DISCONNECT, nullptr, 0);
    // Without the indication the state stays where it was and the reasons remain set.
    if (r != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    hPanPolicySetStateEx(s, flow, HPAN_POLICY_STATE_TD_DISCONNECT, __func__);
    return r;
}

NTSTATUS hPanPolicyAttemptToReactivate(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow) {
    if (s->tdReasons != 0) return STATUS_SUCCESS;
    // The state moves to activation once the connect request is accepted. If it is refused, the
    // policy falls back to idle, records the stop, announces the disconnect and gives up the
    // radio, yet still returns the error.
    const NTSTATUS r = prvhPanPolicyConnectRequestEv(s, flow);
    if (r == STATUS_SUCCESS) {
        hPanPolicySetStateEx(s, flow, HPAN_POLICY_STATE_TD_ACTIVATION, __func__);
        return r;
    }
    hPanPolicySetStateEx(s, flow, HPAN_POLICY_STATE_IDLE, __func__);
    prvhPanPolicySetExtStaOpState(s, 0, HPAN_POLICY_STOP_BY_OS);
    prvhPanPolicyPostDiscnctIndicateEv(s, flow);
    hPanPolicyReleaseRf(s, flow);
    return r;
}

// Stays put while a reason remains. Otherwise it goes idle first and then asks for the radio if a
// connect was held back meanwhile.
NTSTATUS hPanPolicyAttemptToLeaveIdleBusy(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow) {
    if (s->tdReasons != 0) return STATUS_SUCCESS;
    hPanPolicySetStateEx(s, flow, HPAN_POLICY_STATE_IDLE, __func__);
    UTIL_ASSERT(prvhPanPolicyOrdinal(s, MIB_ORD_PAN_EXTSTA_STATE) == 0);
    if (s->connectPending != 1) return STATUS_SUCCESS;
    // Served once: a later exit does not ask for the radio again.
    s->connectPending = 0;
    return hPanPolicyRequestRf(s, flow);
}
