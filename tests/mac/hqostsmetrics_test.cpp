// Traffic-stream metrics and policing, and streams across a reassociation:
// the completions counted per stream, the periodic 0xFA05 and the report to
// the AP, the medium-time hold, the move back at a connection loss, the
// renegotiation, the admission rules of the new BSS and the aggregation.
#include "hmac/hmactx/hmactx.h"
#include "mac/hqosts_fixture.h"
#include "mmac/mmacal/mmacordinals.h"

namespace {

using namespace tsfix;

QOS_TSPEC_BODY voice(ULONG tsid = 9, ULONG dir = HQOS_DIR_BIDI) {
    QOS_TSPEC_BODY t = tspec(tsid, dir, 6, HQOS_POLICY_EDCA, 0);
    t.surplusBandwidth = 0x2631;
    t.minPhyRate = 6144000;
    t.mediumTime = 776;
    return t;
}

class TsMetrics : public TsTest {
protected:
    // An admitted stream (its response's extra elements after the TSPEC).
    void admit(UCHAR token, const QOS_TSPEC_BODY& t, const Bytes& extra = {}, ULONG mode = HQOS_MODE_TGE) {
        const bool up = hqosDirection(t.tsInfo) != HQOS_DIR_DOWNLINK;
        ASSERT_EQ(addts(request(token, t, up ? std::vector<Bytes>{tclasEther(6)} : std::vector<Bytes>{},
                                up ? std::vector<Bytes>{} : std::vector<Bytes>{tclasEther(6)})),
                  STATUS_SUCCESS);
        Bytes e = tspecElement(mode, t);
        append(e, extra);
        ASSERT_EQ(hear(response(mode, token, 0, e)), STATUS_SUCCESS);
    }
    NTSTATUS complete(ULONG tid, ULONG status, ULONGLONG queued, ULONGLONG media) {
        HTX_DATA_COMPLETE d{};
        d.status = status;
        d.tid = tid;
        d.completionTimeUs = 10000000;
        d.enqueueTimeUs = d.completionTimeUs - queued;
        d.txStartTimeUs = d.completionTimeUs - media;
        return fpStartFlowWithEvent(fp, HMAC_EV_TX_COMPLETE_DATA, 0, &d, sizeof d);
    }
};

// Only TIDs 8..15 count; a failure only as lost; the buckets end at 10000,
// 20000 and 40000 us; the averages run over the frames that went.
TEST_F(TsMetrics, CompletionsCountPerStream) {
    start(HQOS_MODE_TGE);
    admit(5, voice());
    ASSERT_EQ(complete(6, 0, 5000, 1000), STATUS_SUCCESS);
    const ULONGLONG delays[] = {10000, 15000, 40000, 50000};
    for (ULONGLONG d : delays) ASSERT_EQ(complete(9, 0, d, 1000 + d / 10), STATUS_SUCCESS);
    ASSERT_EQ(complete(9, 1, 0, 0), STATUS_SUCCESS);
    const QOS_TS_STATISTICS& s = station()->tid[9].ts[HQOS_SLOT_UP].statistics;
    EXPECT_EQ(s.packetCount, 5);
    EXPECT_EQ(s.lostCount, 1);
    EXPECT_EQ(s.delayHistogram[0], 1);
    EXPECT_EQ(s.delayHistogram[1], 1);
    EXPECT_EQ(s.delayHistogram[2], 1);
    EXPECT_EQ(s.delayHistogram[3], 1);
    // 10000, (10000 + 15000) / 2, (2 x 12500 + 40000) / 3, (3 x 21666 + 50000) / 4.
    EXPECT_EQ(s.avgQueueDelay, static_cast<USHORT>((3 * 21666 + 50000) / 4));
    EXPECT_EQ(station()->tid[6].ts[HQOS_SLOT_UP].statistics.packetCount, 0);
}

// The AP's 00-40-96 type 7 element sets a 512 TU interval: every 4 ticks
// 0xFA05 (44 bytes, interval 500 ms, the uplink queue delay in ms) and the
// 55-byte report to the AP; the statistics start again after each report.
TEST_F(TsMetrics, TheMetricsGoToTheSystemAndTheAccessPoint) {
    start(HQOS_MODE_TGE);
    watch({HMAC_EV_TX_DATA_FRAME});
    Bytes reports;
    answers[HMAC_EV_TX_DATA_FRAME] = [&](FP_EVENT* e) {
        const auto* p = static_cast<const UCHAR* const*>(e->payload);
        ULONG n = 0;
        std::memcpy(&n, static_cast<const UCHAR*>(e->payload) + sizeof(void*), 4);
        reports.assign(*p, *p + n);
        return STATUS_SUCCESS;
    };
    admit(5, voice(), {221, 8, 0x00, 0x40, 0x96, 0x07, 0x00, 0x01, 0x00, 0x02});
    EXPECT_EQ(station()->tid[9].ts[HQOS_SLOT_UP].metricsInterval, 512u);
    ASSERT_EQ(complete(9, 0, 12000, 3000), STATUS_SUCCESS);
    ASSERT_EQ(complete(9, 1, 0, 0), STATUS_SUCCESS);
    for (int i = 0; i < 6 && indications(HQOS_IND_STATISTICS).empty(); ++i) tick();
    const auto ind = indications(HQOS_IND_STATISTICS);
    ASSERT_EQ(ind.size(), 1u);
    ASSERT_EQ(ind[0].size(), 44u);
    QOS_TS_STATISTICS_INDICATION x;
    std::memcpy(&x, ind[0].data(), sizeof x);
    EXPECT_EQ(x.tid, 9u);
    EXPECT_EQ(x.intervalMs, 500u);
    EXPECT_EQ(x.uplink.avgQueueDelay, 12);  // 12000 us: 12 ms
    EXPECT_EQ(x.uplink.packetCount, 2);
    EXPECT_EQ(x.uplink.lostCount, 1);
    EXPECT_EQ(station()->tid[9].ts[HQOS_SLOT_UP].statistics.packetCount, 0);
    ASSERT_EQ(reports.size(), 55u);
    EXPECT_EQ(Bytes(reports.begin(), reports.begin() + 12),
              (Bytes{0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00, 0x00, 47, 0x32, 0x81}));
    // Token, element 39 of 25 bytes, token, mode, type 6, 12 ms, the buckets
    // (one of at most 20000 us), 3000 us, 1 lost of 2, no roam.
    Bytes tail{0, 0, 39, 0, 25, 0, 0, 0, 0, 6, 12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0xB8, 0x0B, 0, 0, 1, 0, 2, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(reports.begin() + 24, reports.end()), tail);
    // Four ticks later the next one.
    tick(4);
    EXPECT_EQ(indications(HQOS_IND_STATISTICS).size(), 2u);
}

TEST_F(TsMetrics, WithoutAnIntervalNothingIsReported) {
    start(HQOS_MODE_TGE);
    admit(5, voice());
    EXPECT_EQ(station()->tid[9].ts[HQOS_SLOT_UP].metricsInterval, 0u);
    tick(20);
    EXPECT_TRUE(indications(HQOS_IND_STATISTICS).empty());
}

// VO uses more than half its admitted medium time in the last interval: it
// takes the parameters of BK (the category below VI, the first with ACM);
// not before the third sample. Without ACM on VI and VO nothing is sampled.
TEST_F(TsMetrics, ACategoryThatOverusesItsMediumTimeIsHeldDown) {
    start(HQOS_MODE_TGE);
    admit(5, voice());
    const HQOS_AC_PARAMS bk = qos()->acParams[HQOS_AC_BK], vo = qos()->acParams[HQOS_AC_VO];
    ULONG used = 0;
    auto sample = [&](ULONG add) {
        used += add;
        ASSERT_EQ(mmacAlMpSetOrdinal(lower, static_cast<USHORT>(MIB_ORD_TID_MEDIUM_TIME + 6), 0, &used, sizeof used),
                  STATUS_SUCCESS);
        sim::advance(500);
        ASSERT_EQ(fpStartFlowWithEvent(fp, HMAC_EV_UCODE_STATISTICS, 0, nullptr, 0), STATUS_SUCCESS);
    };
    const ULONG admitted = 776 * 32;
    sample(admitted);
    sample(admitted);
    EXPECT_EQ(qos()->acParamsHeld[HQOS_AC_VO], 0);
    EXPECT_EQ(qos()->mediumTimeSampleCount, 2u);
    sample(admitted / 2 + 1);
    EXPECT_EQ(qos()->acParamsHeld[HQOS_AC_VO], 1);
    EXPECT_EQ(std::memcmp(&qos()->acParams[HQOS_AC_VO], &bk, sizeof bk), 0);
    (void)vo;
    // A beacon's new parameters leave the held category alone.
    EXPECT_EQ(qos()->acParamsHeld[HQOS_AC_VI], 0);
    qos()->acParams[HQOS_AC_VI].aciAifsn &= ~0x10;
    qos()->acParams[HQOS_AC_VO].aciAifsn &= ~0x10;
    sample(0);
    EXPECT_EQ(qos()->mediumTimeSampleCount, 0u);
}

// At a connection loss the admitted stream goes back to its negotiation slot
// (marked re-established), a pending exchange ends with 0xFA04 37 and the
// count is 0; after the reassociation it is requested again without a new
// 0xFA03 and admitted again.
TEST_F(TsMetrics, AStreamOutlivesTheConnectionLoss) {
    start(HQOS_MODE_TGE);
    fpRegisterEvent(fp, HMAC_EV_CONNECTION_TERMINATED, kQosService, hqosHandleConnectionTerminated);
    admit(5, voice());
    ASSERT_EQ(addts(request(6, tspec(10, HQOS_DIR_UPLINK, 6), {tclasEther(6)}, {})), STATUS_SUCCESS);
    ULONG reason = 11;
    ASSERT_EQ(fpStartFlowWithEvent(fp, HMAC_EV_CONNECTION_TERMINATED, 0, &reason, sizeof reason), STATUS_SUCCESS);
    QOS_STA_RECORD* s = station();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->tid[1].ts[HQOS_SLOT_UP].state, QOS_TS_STATE_ACTIVE);
    EXPECT_EQ(s->tid[1].ts[HQOS_SLOT_UP].reestablished, 1);
    EXPECT_EQ(s->tid[9].ts[HQOS_SLOT_UP].state, QOS_TS_STATE_IDLE);
    EXPECT_EQ(s->tid[2].ts[HQOS_SLOT_UP].state, QOS_TS_STATE_IDLE);
    EXPECT_EQ(ordinal(MIB_ORD_NUM_OF_TSPECS), 0u);
    const auto del = indications(HQOS_IND_DELTS);
    ASSERT_EQ(del.size(), 1u);
    EXPECT_EQ(del[0][3], 37);
    const size_t indicated = indications(HQOS_IND_ADDTS).size();
    frames.clear();
    // The reassociation to the same AP, QoS negotiated again.
    fpRegisterEvent(fp, HMAC_EV_ASSOCIATION_SUCCESS, kQosService, hqosHandleAssociationSuccess);
    qos()->qosState = HQOS_STATE_NEGOTIATED;
    const UCHAR reassociation = 1;
    ASSERT_EQ(fpStartFlowWithEvent(fp, HMAC_EV_ASSOCIATION_SUCCESS, 0, const_cast<UCHAR*>(&reassociation), 1),
              STATUS_SUCCESS);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(s->tid[1].ts[HQOS_SLOT_UP].renegotiating, 1u);
    EXPECT_EQ(s->tid[1].ts[HQOS_SLOT_UP].state, QOS_TS_STATE_PENDING);
    ASSERT_EQ(hear(response(HQOS_MODE_TGE, 5, 0, tspecElement(HQOS_MODE_TGE, voice()))), STATUS_SUCCESS);
    EXPECT_EQ(indications(HQOS_IND_ADDTS).size(), indicated);
    EXPECT_EQ(s->tid[9].ts[HQOS_SLOT_UP].state, QOS_TS_STATE_ACTIVE);
    EXPECT_EQ(ordinal(MIB_ORD_NUM_OF_TSPECS), 1u);
}

// Roaming to another AP whose VO needs no admission: the stream moved back
// at the loss is dropped with event 392 {TS Info, 37}; the old AP's record goes.
TEST_F(TsMetrics, AStreamTheNewBssDoesNotAdmitIsDropped) {
    start(HQOS_MODE_WMM);
    fpRegisterEvent(fp, HMAC_EV_ASSOCIATION_SUCCESS, kQosService, hqosHandleAssociationSuccess);
    watch({HMAC_EV_ACM_ON_REASSOC});
    QOS_STA_RECORD* s = nullptr;
    const QOS_TSPEC_BODY t = tspec(9, HQOS_DIR_UPLINK, 6);
    hqosLock(qos());
    ASSERT_EQ(prvFindOrAddSta(qos(), kAp.data(), &s, nullptr), STATUS_SUCCESS);
    QOS_TS_RECORD& r = s->tid[1].ts[HQOS_SLOT_UP];
    std::memcpy(r.tspec, &t, sizeof t);
    r.userPriority = 6;
    r.state = QOS_TS_STATE_ACTIVE;
    hqosUnlock(qos());
    // The new AP.
    MIB_BSS_KEY key{};
    const UCHAR other[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x77};
    std::memcpy(key.bssid, other, 6);
    UCHAR isNew = 0;
    PVOID record = nullptr, field = nullptr;
    MIB_BSS_TBL* table = fpGetMib(fp)->bssTbl;
    ASSERT_EQ(mibBssTblAdd(table, &key, 0, MIB_BSS_PORT_DEFAULT, &isNew, &record), STATUS_SUCCESS);
    ASSERT_EQ(mibBssTblGetFld(table, MIB_BSS_FLD_POLICY, record, &field), STATUS_SUCCESS);
    static_cast<HMAC_BSS_ENTRY*>(field)->key = key;
    static_cast<HMAC_BSS_ENTRY*>(field)->mode = HMAC_BSS_MODE_ESS;
    ASSERT_EQ(mibBssTblSetActive(table, &key), STATUS_SUCCESS);
    qos()->acParams[HQOS_AC_VO].aciAifsn &= ~0x10;
    const UCHAR reassociation = 1;
    ASSERT_EQ(fpStartFlowWithEvent(fp, HMAC_EV_ASSOCIATION_SUCCESS, 0, const_cast<UCHAR*>(&reassociation), 1),
              STATUS_SUCCESS);
    ASSERT_EQ(count(HMAC_EV_ACM_ON_REASSOC), 1u);
    const Bytes& p = seen.back().payload;
    ASSERT_EQ(p.size(), 6u);
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 3), Bytes(t.tsInfo, t.tsInfo + 3));
    EXPECT_EQ(p[4] | p[5] << 8, 37);
    EXPECT_EQ(station(), nullptr);
    QOS_STA_RECORD* now = prvhqosFindSta(qos(), other);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->tid[1].ts[HQOS_SLOT_UP].state, QOS_TS_STATE_IDLE);
    EXPECT_TRUE(frames.empty());
}

// Aggregation: sums, extremes, the surplus by integer part, and refusals.
TEST_F(TsMetrics, StreamsOfOnePriorityAggregate) {
    QOS_TS_RECORD a{}, b{};
    QOS_TSPEC_BODY ta = tspec(9, HQOS_DIR_UPLINK, 6), tb = tspec(10, HQOS_DIR_UPLINK, 6);
    ta.nominalMsduSize = 0x8000 | 200;
    tb.nominalMsduSize = 300;
    ta.surplusBandwidth = 0x2631;
    tb.surplusBandwidth = 0x4000;
    tb.minServiceInterval = 10000;
    tb.delayBound = 20000;
    std::memcpy(a.tspec, &ta, sizeof ta);
    std::memcpy(b.tspec, &tb, sizeof tb);
    a.userPriority = b.userPriority = 6;
    a.delayBound = 50000;
    b.delayBound = 20000;
    ASSERT_EQ(hqosAggregateStream(&a, &b), STATUS_SUCCESS);
    const QOS_TSPEC_BODY* r = hqosTspec(&b);
    EXPECT_EQ(static_cast<ULONG>(r->nominalMsduSize), 300u);
    EXPECT_EQ(static_cast<ULONG>(r->meanDataRate), 128000u);
    EXPECT_EQ(static_cast<ULONG>(r->minServiceInterval), 10000u);
    EXPECT_EQ(static_cast<ULONG>(r->delayBound), 20000u);
    EXPECT_EQ(static_cast<ULONG>(r->surplusBandwidth), 0x4000u);
    EXPECT_NE(hqosTsInfo16(r->tsInfo) & HQOS_TSI_AGGREGATION, 0);
    EXPECT_EQ(b.delayBound, 50000u);
    QOS_TS_RECORD c{};
    QOS_TSPEC_BODY tc = tspec(11, HQOS_DIR_DOWNLINK, 6);
    std::memcpy(c.tspec, &tc, sizeof tc);
    c.userPriority = 6;
    EXPECT_EQ(hqosAggregateStream(&c, &b), STATUS_UNSUCCESSFUL);  // another direction
    QOS_TSPEC_BODY td = tspec(12, HQOS_DIR_UPLINK, 5);
    std::memcpy(c.tspec, &td, sizeof td);
    c.userPriority = 5;
    EXPECT_EQ(hqosAggregateStream(&c, &b), STATUS_UNSUCCESSFUL);  // another priority
}

}  // namespace
