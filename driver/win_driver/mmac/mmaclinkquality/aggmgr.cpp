// The aggregation manager: per station and TID, when the lower MAC opens a
// block-ack agreement as originator (the TID's load in its window, the rate
// settled on HT, the adapter-wide limit), the agreement's state as the
// scheduler reports it, the hold-off after it ends and the history counters.
// Only agreements it requested itself count against the limit: a TID
// remembers that it holds one, so a status of an agreement never counted
// (manual or remote) or a station set up again leaves the others' count alone.
#include <cstring>

#include "common/utilities/log.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmaclinkquality/aggmgr.h"

namespace {

constexpr UCHAR kVoiceTid = 6, kVoiceTid2 = 7;

bool valid(const AGG_STA* state, const RS_AGG_CONTROLS* controls, UCHAR tid) {
    if (state != nullptr && controls != nullptr && tid < AGG_TIDS) return true;
    LOG_TRACE();
    return false;
}

void clearRequest(AGG_REQUEST* request, UCHAR tid) {
    if (request == nullptr) return;
    request->action = AGG_ACTION_NONE;
    request->tid = tid;
}

// Gives back the TID's share of the adapter-wide count, when it holds one.
void release(AGG_TID_ENTRY& e, RS_AGG_CONTROLS* controls) {
    if (!e.counted) return;
    e.counted = 0;
    if (controls->activeAgreements == 0) {
        LOG_TRACE();
        return;
    }
    --controls->activeAgreements;
}

// The frame counted in the TID's window; true once the load reaches the TID's threshold.
bool prvAggMgrCountLoad(AGG_STA* state, RS_AGG_CONTROLS* controls, UCHAR tid, ULONG now) {
    AGG_TID_ENTRY& e = state->entry[tid];
    if (now - e.windowStartMs < controls->loadWindowMs) {
        ++e.loadCount;
        return e.loadCount >= controls->loadThreshold[tid];
    }
    // The window elapsed: heavy voice traffic without an agreement is flagged.
    const ULONG stale = 2u * controls->loadWindowMs;
    const AGG_TID_ENTRY& voice = state->entry[kVoiceTid];
    const AGG_TID_ENTRY& voice2 = state->entry[kVoiceTid2];
    if (tid == kVoiceTid) {
        tlcClientSetAggFlag(state->owner, MIB_ORD_AGG_FLAG_1539,
                            e.loadCount > AGG_VOICE_FLAG_FRAMES && e.state != AGG_STATE_ESTABLISHED ? 1 : 0);
    } else if (tid == kVoiceTid2) {
        tlcClientSetAggFlag(state->owner, MIB_ORD_AGG_FLAG_1540,
                            e.loadCount > AGG_VOICE_FLAG_FRAMES && e.state != AGG_STATE_ESTABLISHED ? 1 : 0);
    } else {
        if (now - voice.windowStartMs >= stale) tlcClientSetAggFlag(state->owner, MIB_ORD_AGG_FLAG_1539, 0);
        if (now - voice2.windowStartMs >= stale) tlcClientSetAggFlag(state->owner, MIB_ORD_AGG_FLAG_1540, 0);
    }
    e.loadCount = 0;
    e.windowStartMs = now;
    return false;
}

// A TID in hold-off returns to idle once the hysteresis has passed.
void prvAggMgrExpireTeardown(AGG_TID_ENTRY& e, const RS_AGG_CONTROLS* controls, ULONG now) {
    if (e.state == AGG_STATE_HOLD_OFF && now - e.teardownMs > controls->addbaHysteresisMs) e.state = AGG_STATE_IDLE;
}

bool prvAggMgrIsAddbaAllowed(AGG_STA* state, const RS_AGG_CONTROLS* controls, UCHAR tid, ULONG now) {
    AGG_TID_ENTRY& e = state->entry[tid];
    if (controls->autoAggregation == 0 || e.state == AGG_STATE_ESTABLISHED || controls->aggAllowed == 0) return false;
    prvAggMgrExpireTeardown(e, controls, now);
    return e.state == AGG_STATE_IDLE;
}

}  // namespace

void aggMgrInitStation(AGG_STA* state, RS_AGG_CONTROLS* controls, PVOID owner) {
    if (state == nullptr || controls == nullptr) {
        LOG_TRACE();
        return;
    }
    // What this station held is given back; the other stations' agreements stay counted.
    for (AGG_TID_ENTRY& e : state->entry) release(e, controls);
    const ULONG now = tlcUtilNowMs();
    std::memset(state, 0, sizeof *state);
    state->owner = owner;
    for (AGG_TID_ENTRY& e : state->entry) e.windowStartMs = now;
}

void aggMgrReleaseStation(AGG_STA* state, RS_AGG_CONTROLS* controls) {
    if (state == nullptr || controls == nullptr) return;
    for (AGG_TID_ENTRY& e : state->entry) release(e, controls);
}

ULONG aggMgrAddPacketToTidLoad(AGG_STA* state, RS_AGG_CONTROLS* controls, UCHAR tid, AGG_REQUEST* request) {
    clearRequest(request, tid);
    if (!valid(state, controls, tid)) return 0;
    const ULONG now = tlcUtilNowMs();
    const bool reached = prvAggMgrCountLoad(state, controls, tid, now);
    const bool allowed = prvAggMgrIsAddbaAllowed(state, controls, tid, now);
    if (reached && allowed && controls->activeAgreements < controls->maxAgreements) {
        AGG_TID_ENTRY& e = state->entry[tid];
        if (request != nullptr) request->action = AGG_ACTION_ADDBA;
        e.state = AGG_STATE_ADDBA_REQUESTED;
        e.counted = 1;
        ++controls->activeAgreements;
    }
    return 0;
}

ULONG aggMgrBaStatus(AGG_STA* state, RS_AGG_CONTROLS* controls, UCHAR tid, ULONG status, AGG_REQUEST* request,
                     ULONG* event) {
    clearRequest(request, tid);
    if (!valid(state, controls, tid)) {
        if (event != nullptr) *event = AGG_EV_NO_CHANGE;
        return 1;
    }
    AGG_TID_ENTRY& e = state->entry[tid];
    switch (status) {
        case AGG_BA_ACCEPTED:
            e.state = AGG_STATE_ESTABLISHED;
            tlcClientSetAggFlag(state->owner, MIB_ORD_AGG_FLAG_1539, 0);
            tlcClientSetAggFlag(state->owner, MIB_ORD_AGG_FLAG_1540, 0);
            ++e.history[AGG_HISTORY_ESTABLISHED];
            state->baTidBitmap = static_cast<UCHAR>(state->baTidBitmap | 1u << tid);
            if (event != nullptr) *event = AGG_EV_FIRST_ESTABLISHED;
            return 0;
        case AGG_BA_NOT_STARTED:
        case AGG_BA_TORN_DOWN:
        case AGG_BA_PEER_DELBA:
        case AGG_BA_FAILED:
            if (e.state == AGG_STATE_ESTABLISHED) ++e.history[AGG_HISTORY_ENDED];
            if (controls->autoAggregation) {
                e.state = AGG_STATE_HOLD_OFF;
                e.teardownMs = tlcUtilNowMs();
            } else {
                e.state = AGG_STATE_IDLE;
            }
            release(e, controls);
            if (state->baTidBitmap == 0 && event != nullptr) *event = AGG_EV_NONE_ESTABLISHED;
            return 0;
        default:
            LOG_TRACE();  // 0, 6 and above are no status of the scheduler
            if (event != nullptr) *event = AGG_EV_NO_CHANGE;
            return 1;
    }
}

ULONG aggMgrADDBA(AGG_STA* state, RS_AGG_CONTROLS* controls, UCHAR tid, AGG_REQUEST* request) {
    clearRequest(request, tid);
    if (!valid(state, controls, tid)) return 1;
    if (controls->autoAggregation) {
        LOG_TRACE();  // the manager decides itself
        return 1;
    }
    AGG_TID_ENTRY& e = state->entry[tid];
    if (e.state == AGG_STATE_ADDBA_REQUESTED || e.state == AGG_STATE_ESTABLISHED) return 0;
    if (request != nullptr) request->action = AGG_ACTION_ADDBA;
    e.state = AGG_STATE_ADDBA_REQUESTED;
    return 0;
}

ULONG aggMgrDELBA(AGG_STA* state, RS_AGG_CONTROLS* controls, UCHAR tid, AGG_REQUEST* request) {
    clearRequest(request, tid);
    if (!valid(state, controls, tid)) return 1;
    if (controls->autoAggregation) {
        LOG_TRACE();
        return 1;
    }
    if (request != nullptr) request->action = AGG_ACTION_DELBA;
    state->entry[tid].state = AGG_STATE_DELBA_REQUESTED;
    return 0;
}

ULONG aggMgrUpdateHistoryRemoteADDBA(AGG_STA* state, RS_AGG_CONTROLS* controls, UCHAR tid) {
    if (valid(state, controls, tid)) ++state->entry[tid].history[AGG_HISTORY_REMOTE_ADDBA];
    return 0;
}

ULONG aggMgrUpdateHistoryRemoteDELBA(AGG_STA* state, RS_AGG_CONTROLS* controls, UCHAR tid) {
    if (valid(state, controls, tid)) ++state->entry[tid].history[AGG_HISTORY_REMOTE_DELBA];
    return 0;
}

void aggMgrGetHistory(const AGG_STA* state, const RS_AGG_CONTROLS* controls, UCHAR tid, UCHAR* history) {
    if (history == nullptr || !valid(state, controls, tid)) return;
    std::memcpy(history, state->entry[tid].history, AGG_HISTORY_COUNTERS);
}
