// The aggregation manager: the load window that opens an agreement, the
// conditions it needs, the hold-off after one ends, the adapter-wide limit
// counted per TID, the statuses of the scheduler and the manual requests.
#include <gtest/gtest.h>

#include "mmac/mmaclinkquality/aggmgr.h"
#include "sim/sim.h"

namespace {

RS_AGG_CONTROLS controls(UCHAR autoAggregation = 1, UCHAR maxAgreements = 10) {
    RS_AGG_CONTROLS a{};
    a.autoAggregation = autoAggregation;
    for (UCHAR& t : a.loadThreshold) t = 10;
    a.maxAgreements = maxAgreements;
    a.addbaHysteresisMs = 3000;
    a.loadWindowMs = 1000;
    a.aggAllowed = 1;
    a.blockAckTimeout = 5000;
    return a;
}

struct Station {
    AGG_STA s{};
    explicit Station(RS_AGG_CONTROLS* a) { aggMgrInitStation(&s, a, nullptr); }
};

// Frames of the TID until one requests an agreement; the count of frames it took, 0 for none in `limit`.
ULONG framesUntilAddba(AGG_STA* s, RS_AGG_CONTROLS* a, UCHAR tid, ULONG limit = 40) {
    for (ULONG i = 1; i <= limit; ++i) {
        AGG_REQUEST r{};
        EXPECT_EQ(aggMgrAddPacketToTidLoad(s, a, tid, &r), 0u);
        EXPECT_EQ(r.tid, tid);
        if (r.action == AGG_ACTION_ADDBA) return i;
        EXPECT_EQ(r.action, AGG_ACTION_NONE);
    }
    return 0;
}

ULONG status(AGG_STA* s, RS_AGG_CONTROLS* a, UCHAR tid, ULONG code, ULONG* event = nullptr) {
    AGG_REQUEST r{};
    ULONG e = AGG_EV_NO_CHANGE;
    const ULONG result = aggMgrBaStatus(s, a, tid, code, &r, &e);
    EXPECT_EQ(r.action, AGG_ACTION_NONE);
    if (event != nullptr) *event = e;
    return result;
}

TEST(AggMgr, TheTenthFrameOfAWindowAsksForAnAgreementOnlyWhenAllowed) {
    struct Case {
        const char* name;
        UCHAR autoAggregation, aggAllowed;
        ULONG expected;
    } cases[] = {
        {"settled on HT", 1, 1, 10},
        {"search still moving or legacy rate", 1, 0, 0},
        {"automatic aggregation off", 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RS_AGG_CONTROLS a = controls(c.autoAggregation);
        a.aggAllowed = c.aggAllowed;
        Station st(&a);
        EXPECT_EQ(framesUntilAddba(&st.s, &a, 0), c.expected);
        EXPECT_EQ(a.activeAgreements, c.expected != 0 ? 1u : 0u);
        EXPECT_EQ(st.s.entry[0].state, c.expected != 0 ? AGG_STATE_ADDBA_REQUESTED : AGG_STATE_IDLE);
    }
    // A load spread over two windows is not enough: the first frame after a window starts the next.
    RS_AGG_CONTROLS a = controls();
    Station st(&a);
    EXPECT_EQ(framesUntilAddba(&st.s, &a, 3, 9), 0u);
    sim::advance(1050);
    EXPECT_EQ(framesUntilAddba(&st.s, &a, 3, 10), 0u);
    EXPECT_EQ(framesUntilAddba(&st.s, &a, 3, 1), 1u);
}

TEST(AggMgr, AnEndedAgreementHoldsOffTheNextFor3000Ms) {
    RS_AGG_CONTROLS a = controls();
    Station st(&a);
    ASSERT_EQ(framesUntilAddba(&st.s, &a, 0), 10u);
    ASSERT_EQ(status(&st.s, &a, 0, AGG_BA_ACCEPTED), 0u);
    ASSERT_EQ(status(&st.s, &a, 0, AGG_BA_FAILED), 0u);
    EXPECT_EQ(st.s.entry[0].state, AGG_STATE_HOLD_OFF);
    EXPECT_EQ(a.activeAgreements, 0u);
    sim::advance(2900);
    EXPECT_EQ(framesUntilAddba(&st.s, &a, 0, 20), 0u);  // a heavy load, inside the hold-off
    sim::advance(150);
    EXPECT_EQ(framesUntilAddba(&st.s, &a, 0), 1u);  // the load reached already, the hold-off over
}

// MAC type 1 keeps 7 agreements, the others 10: the request past the limit is not made.
TEST(AggMgr, NoRequestPastTheAdapterWideLimit) {
    for (UCHAR limit : {UCHAR{7}, UCHAR{10}}) {
        SCOPED_TRACE(limit);
        RS_AGG_CONTROLS a = controls(1, limit);
        Station one(&a), two(&a);
        ULONG made = 0;
        for (UCHAR tid = 0; tid < AGG_TIDS; ++tid) made += framesUntilAddba(&one.s, &a, tid, 10) != 0;
        for (UCHAR tid = 0; tid < AGG_TIDS; ++tid) made += framesUntilAddba(&two.s, &a, tid, 10) != 0;
        EXPECT_EQ(made, limit);
        EXPECT_EQ(a.activeAgreements, limit);
    }
}

// Only what was counted is given back: a new station leaves the others'
// agreements counted, a status of an agreement never counted (manual) takes
// nothing, and a station set up again gives back its own.
TEST(AggMgr, TheAgreementCountHoldsWhatWasCountedPerTid) {
    RS_AGG_CONTROLS a = controls(1, 7);
    Station one(&a);
    ASSERT_EQ(framesUntilAddba(&one.s, &a, 0), 10u);
    ASSERT_EQ(framesUntilAddba(&one.s, &a, 5), 10u);
    ASSERT_EQ(a.activeAgreements, 2u);
    Station two(&a);
    EXPECT_EQ(a.activeAgreements, 2u);
    // The scheduler reports an end twice for one agreement: it is given back once.
    EXPECT_EQ(status(&one.s, &a, 5, AGG_BA_NOT_STARTED), 0u);
    EXPECT_EQ(status(&one.s, &a, 5, AGG_BA_FAILED), 0u);
    EXPECT_EQ(a.activeAgreements, 1u);
    // Manual agreements are not counted, and their ends take nothing.
    a.autoAggregation = 0;
    AGG_REQUEST r{};
    ASSERT_EQ(aggMgrADDBA(&two.s, &a, 1, &r), 0u);
    ASSERT_EQ(r.action, AGG_ACTION_ADDBA);
    for (ULONG code : {AGG_BA_ACCEPTED, AGG_BA_TORN_DOWN, AGG_BA_PEER_DELBA, AGG_BA_FAILED, AGG_BA_NOT_STARTED})
        EXPECT_EQ(status(&two.s, &a, 1, code), 0u);
    EXPECT_EQ(a.activeAgreements, 1u);
    aggMgrInitStation(&one.s, &a, nullptr);
    EXPECT_EQ(a.activeAgreements, 0u);
    aggMgrInitStation(&one.s, &a, nullptr);
    EXPECT_EQ(a.activeAgreements, 0u);
}

TEST(AggMgr, StatusesMoveTheTidAndItsHistory) {
    struct Case {
        ULONG code;
        UCHAR autoAggregation;
        bool establishedBefore;
        ULONG result, event;
        UCHAR state, established, ended;
    } cases[] = {
        {AGG_BA_ACCEPTED, 1, false, 0, AGG_EV_FIRST_ESTABLISHED, AGG_STATE_ESTABLISHED, 1, 0},
        // Never established on the station: the rows switch back.
        {AGG_BA_NOT_STARTED, 1, false, 0, AGG_EV_NONE_ESTABLISHED, AGG_STATE_HOLD_OFF, 0, 0},
        {AGG_BA_FAILED, 0, false, 0, AGG_EV_NONE_ESTABLISHED, AGG_STATE_IDLE, 0, 0},
        // An agreement that was in effect ends: counted as ended, the rows stay.
        {AGG_BA_TORN_DOWN, 1, true, 0, AGG_EV_NO_CHANGE, AGG_STATE_HOLD_OFF, 1, 1},
        {AGG_BA_PEER_DELBA, 0, true, 0, AGG_EV_NO_CHANGE, AGG_STATE_IDLE, 1, 1},
        {AGG_BA_FAILED, 1, true, 0, AGG_EV_NO_CHANGE, AGG_STATE_HOLD_OFF, 1, 1},
        // No status of the scheduler: refused, nothing changes.
        {0, 1, true, 1, AGG_EV_NO_CHANGE, AGG_STATE_ESTABLISHED, 1, 0},
        {6, 1, true, 1, AGG_EV_NO_CHANGE, AGG_STATE_ESTABLISHED, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << c.code << " auto " << int(c.autoAggregation)
                                        << (c.establishedBefore ? " established" : ""));
        RS_AGG_CONTROLS a = controls(c.autoAggregation);
        Station st(&a);
        st.s.entry[2].state = AGG_STATE_ADDBA_REQUESTED;
        if (c.establishedBefore) {
            ASSERT_EQ(status(&st.s, &a, 2, AGG_BA_ACCEPTED), 0u);
        }
        ULONG event = AGG_EV_NO_CHANGE;
        EXPECT_EQ(status(&st.s, &a, 2, c.code, &event), c.result);
        EXPECT_EQ(event, c.event);
        EXPECT_EQ(st.s.entry[2].state, c.state);
        UCHAR history[AGG_HISTORY_COUNTERS] = {};
        aggMgrGetHistory(&st.s, &a, 2, history);
        EXPECT_EQ(history[AGG_HISTORY_ESTABLISHED], c.established);
        EXPECT_EQ(history[AGG_HISTORY_ENDED], c.ended);
        EXPECT_EQ(st.s.baTidBitmap, c.established != 0 ? 1u << 2 : 0u);
    }
}

TEST(AggMgr, ManualRequestsOnlyWhileAutomaticAggregationIsOff) {
    RS_AGG_CONTROLS a = controls(1);
    Station st(&a);
    AGG_REQUEST r{};
    EXPECT_EQ(aggMgrADDBA(&st.s, &a, 4, &r), 1u);
    EXPECT_EQ(r.action, AGG_ACTION_NONE);
    EXPECT_EQ(aggMgrDELBA(&st.s, &a, 4, &r), 1u);
    EXPECT_EQ(r.action, AGG_ACTION_NONE);
    EXPECT_EQ(st.s.entry[4].state, AGG_STATE_IDLE);

    a.autoAggregation = 0;
    ASSERT_EQ(aggMgrADDBA(&st.s, &a, 4, &r), 0u);
    EXPECT_EQ(r.action, AGG_ACTION_ADDBA);
    EXPECT_EQ(st.s.entry[4].state, AGG_STATE_ADDBA_REQUESTED);
    ASSERT_EQ(aggMgrADDBA(&st.s, &a, 4, &r), 0u);  // already asked for
    EXPECT_EQ(r.action, AGG_ACTION_NONE);
    ASSERT_EQ(aggMgrDELBA(&st.s, &a, 4, &r), 0u);
    EXPECT_EQ(r.action, AGG_ACTION_DELBA);
    EXPECT_EQ(st.s.entry[4].state, AGG_STATE_DELBA_REQUESTED);
    EXPECT_EQ(a.activeAgreements, 0u);
    EXPECT_EQ(aggMgrADDBA(&st.s, &a, 8, &r), 1u);  // TIDs 0 to 7 only

    EXPECT_EQ(aggMgrUpdateHistoryRemoteADDBA(&st.s, &a, 4), 0u);
    EXPECT_EQ(aggMgrUpdateHistoryRemoteADDBA(&st.s, &a, 4), 0u);
    EXPECT_EQ(aggMgrUpdateHistoryRemoteDELBA(&st.s, &a, 4), 0u);
    UCHAR history[AGG_HISTORY_COUNTERS] = {};
    aggMgrGetHistory(&st.s, &a, 4, history);
    EXPECT_EQ(history[AGG_HISTORY_REMOTE_ADDBA], 2u);
    EXPECT_EQ(history[AGG_HISTORY_REMOTE_DELBA], 1u);
}

}  // namespace
