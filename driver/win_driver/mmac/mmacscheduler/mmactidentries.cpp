// The TID-context entries of the block-ack agreement events: each runs the
// current state's slot and moves to the state it names.
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacscheduler/mmacschedhandlers.h"

namespace {

// Gives the agreement events one path: the slot receives the state object and a place for the next
// state, and the caller gets the slot's status unchanged.
template <typename Slot>
NTSTATUS prvRun(TID_CONTEXT* t, Slot&& slot) {
    // A context that was freed or never set up has no current state and stops here, before a slot
    // is called through a null pointer.
    UTIL_FATAL_CHECK(t != nullptr && t->current != nullptr, STATUS_UNSUCCESSFUL);
    ULONG next = TID_STATE_INVALID;
    const NTSTATUS s = slot(t->current, &next);
    // A failing slot can still name a state, so the move does not depend on s.
    if (next < TID_STATE_COUNT) t->current = &t->states[next];
    return s;
}

}  // namespace

NTSTATUS mmacTidContextPerformDelba(TID_CONTEXT* t, CURRENT_FLOW* flow, MMAC_SCHEDULER_CONTEXT* scheduler) {
    return prvRun(t, [&](TID_STATE_OBJECT* s, ULONG* n) { return s->performDelba(s, flow, scheduler, n); });
}
NTSTATUS mmacTidContextDelbaReceived(TID_CONTEXT* t, CURRENT_FLOW* flow, MMAC_SCHEDULER_CONTEXT* scheduler) {
    return prvRun(t, [&](TID_STATE_OBJECT* s, ULONG* n) { return s->delbaReceived(s, flow, scheduler, n); });
}
NTSTATUS mmacTidContextInactivityTimeout(TID_CONTEXT* t, CURRENT_FLOW* flow, MMAC_SCHEDULER_CONTEXT* scheduler) {
    return prvRun(t, [&](TID_STATE_OBJECT* s, ULONG* n) { return s->inactivityTimeout(s, flow, scheduler, n); });
}
NTSTATUS mmacTidContextAddbaRequestTimeout(TID_CONTEXT* t, CURRENT_FLOW* flow, MMAC_SCHEDULER_CONTEXT* scheduler) {
    return prvRun(t, [&](TID_STATE_OBJECT* s, ULONG* n) { return s->addbaRequestTimeout(s, flow, scheduler, n); });
}
NTSTATUS mmacTidContextAddbaResponse(TID_CONTEXT* t, MMAC_SCHEDULER_CONTEXT* scheduler, PVOID station, MIB*,
                                     CURRENT_FLOW* flow, const MSCD_ADDBA_RESPONSE* response) {
    UTIL_FATAL_CHECK(response != nullptr, STATUS_UNSUCCESSFUL);
    // Every request raises the token, so after requests 4 and 5 a late answer to 4 is ignored and
    // the state keeps waiting for 5. A null context skips this test and is refused by prvRun.
    if (t != nullptr && response->dialogToken != t->dialogToken) return STATUS_WLAN_EVENT_IGNORED;
    return prvRun(t, [&](TID_STATE_OBJECT* s, ULONG* n) {
        return s->addbaResponse(s, scheduler, station, flow, response, n);
    });
}
NTSTATUS mmacTidContextBAReceived(TID_CONTEXT* t, CURRENT_FLOW* flow, const void* information) {
    return prvRun(t, [&](TID_STATE_OBJECT* s, ULONG* n) { return s->baReceived(s, flow, information, n); });
}
NTSTATUS mmacTidContextSsnNotification(TID_CONTEXT* t, CURRENT_FLOW* flow, USHORT ssn, const void* information) {
    // Lives only for the slot call. A slot that posts must copy both members into its own payload,
    // as mmacTidContextPostHandleSsnEvent does.
    const MSCD_SSN_INFO info{ssn, information};
    return prvRun(t, [&](TID_STATE_OBJECT* s, ULONG* n) { return s->ssnNotification(s, flow, &info, n); });
}
