// Traffic streams: the operating system's ADDTS request checked and sent in
// the three formats, the access point's answers (admission, TS delay,
// suggestion, refusal, silence), the lower MAC's stream requests and the
// indications, the deletes in both directions and the WMM aggregation.
#include "mac/hqosts_fixture.h"

namespace {

using namespace tsfix;

// The stream of most cases: bidirectional TSID 9 (UP 6 from its uplink
// classifier), block ack asked (the request takes normal ack), one uplink
// and two downlink classifiers.
QOS_TSPEC_BODY asked() { return tspec(9, HQOS_DIR_BIDI, 0, HQOS_POLICY_EDCA, HQOS_ACK_BLOCK); }
Bytes askedRequest(UCHAR token = 5) { return request(token, asked(), {tclasEther(6)}, {tclasEther(6), tclasIpv4(6)}); }
// What the service makes of it: UP 6, normal ack, the surplus and minimum
// PHY rate it sets, and the medium time of VO (AIFSN 2, CW 15/1023) with a
// 100 us frame: (2 + 519 + 100) x (64000 / 1600) >> 5 = 776.
QOS_TSPEC_BODY sent() {
    QOS_TSPEC_BODY t = tspec(9, HQOS_DIR_BIDI, 6, HQOS_POLICY_EDCA, 0);
    t.surplusBandwidth = 0x2631;
    t.minPhyRate = 6144000;
    t.mediumTime = 776;
    return t;
}

class TsStreams : public TsTest {};

TEST_F(TsStreams, TheRequestGoesOutInTheAssociationsFormatByteForByte) {
    struct Case {
        ULONG mode;
        size_t length;
    };
    // 802.11e: 60 + (2 + 17) + (2 + 19) + 3; WMM: 81; WMM-SA: 66 + (8 + 17) + (8 + 19) + 9.
    for (Case k : {Case{HQOS_MODE_TGE, 103}, Case{HQOS_MODE_WMM, 81}, Case{HQOS_MODE_WMM_SA, 127}}) {
        SCOPED_TRACE(k.mode);
        start(k.mode);
        ASSERT_EQ(addts(askedRequest()), STATUS_SUCCESS);
        ASSERT_EQ(frames.size(), 1u);
        const Bytes& f = frames[0];
        EXPECT_EQ(f.size(), k.length);
        const Bytes ether = tclasEther(6), ip = tclasIpv4(6);
        Bytes want;
        if (k.mode == HQOS_MODE_TGE) {
            want = {1, 0, 5, 13, 55};
            append(want, bytesOf(sent()));
            want.insert(want.end(), {14, 17});
            want.insert(want.end(), ether.begin(), ether.begin() + 17);
            want.insert(want.end(), {14, 19});
            want.insert(want.end(), ip.begin(), ip.begin() + 19);
            want.insert(want.end(), {44, 1, 0});
        } else if (k.mode == HQOS_MODE_WMM) {
            // TSID = UP 6, EDCA, the rest as sent.
            QOS_TSPEC_BODY w = sent();
            w.tsInfo[0] = 0xEC;
            w.tsInfo[1] = 0x30;
            want = {17, 0, 5, 0, 221, 61, 0x00, 0x50, 0xF2, 0x02, 2, 1};
            append(want, bytesOf(w));
            want.insert(want.end(), {221, 4, 0x00, 0x40, 0x96, 0x0A, 221, 6, 0x00, 0x40, 0x96, 0x08, 6, 0x18});
        } else {
            want = {1, 0, 5, 221, 61, 0x00, 0x50, 0xF2, 0x02, 2, 1};
            append(want, bytesOf(sent()));
            want.insert(want.end(), {221, 23, 0x00, 0x50, 0xF2, 0x02, 6, 1});
            want.insert(want.end(), ether.begin(), ether.begin() + 17);
            want.insert(want.end(), {221, 25, 0x00, 0x50, 0xF2, 0x02, 6, 1});
            want.insert(want.end(), ip.begin(), ip.begin() + 19);
            want.insert(want.end(), {221, 7, 0x00, 0x50, 0xF2, 0x02, 7, 1, 0});
        }
        EXPECT_EQ(f, want);
        ASSERT_NE(station(), nullptr) << k.mode;
        EXPECT_EQ(station()->tid[1].ts[HQOS_SLOT_UP].state, QOS_TS_STATE_PENDING);
        TearDown();
        SetUp();
    }
}

// With U-APSD in use the request asks for APSD; HCCA is refused without
// TGeEnableBits bit 3 (the registry's default has it clear).
TEST_F(TsStreams, TheApsdBitFollowsUapsd) {
    start(HQOS_MODE_TGE, true);
    ASSERT_EQ(addts(askedRequest()), STATUS_SUCCESS);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][5 + 1] & 0x04, 0x04);  // TS Info bit 10
}

TEST_F(TsStreams, RequestsTheServiceCannotSendAreRefusedAndChangeNothing) {
    start(HQOS_MODE_TGE);
    struct Case {
        const char* what;
        Bytes buffer;
        NTSTATUS status;
        ULONG needed;
    };
    const Bytes good = askedRequest();
    auto cut = [&](size_t n) { return Bytes(good.begin(), good.begin() + static_cast<long>(n)); };
    Bytes longer = good;
    longer.push_back(0);
    auto with = [](QOS_TSPEC_BODY t, std::vector<Bytes> up, std::vector<Bytes> down, ULONG upProcessing = 0) {
        return request(5, t, std::move(up), std::move(down), upProcessing);
    };
    QOS_TSPEC_BODY startTime = asked();
    startTime.serviceStartTime = 1;
    QOS_TSPEC_BODY noSize = asked();
    noSize.nominalMsduSize = 0x8000;
    Bytes unknown = tclasEther(6);
    unknown[1] = 5;
    const std::vector<Case> cases = {
        {"shorter than the fixed part", cut(65), kLength, 66},
        {"one byte short of its classifiers", cut(good.size() - 1), kLength, static_cast<ULONG>(good.size())},
        {"one byte over", longer, kLength, static_cast<ULONG>(good.size())},
        {"no uplink classifier for an uplink stream", with(tspec(9, HQOS_DIR_UPLINK, 6), {}, {}), kInvalid, 0},
        {"TSID 7", with(tspec(7, HQOS_DIR_UPLINK, 6), {tclasEther(6)}, {}), kInvalid, 0},
        {"a direct link", with(tspec(9, HQOS_DIR_DIRECT, 6), {tclasEther(6)}, {}), kInvalid, 0},
        {"a service start time", with(startTime, {tclasEther(6)}, {}), kInvalid, 0},
        {"nominal size 0", with(noSize, {tclasEther(6)}, {}), kInvalid, 0},
        {"a classifier of no known type", with(asked(), {unknown}, {}), kInvalid, 0},
        {"EDCA where no admission is required", with(tspec(9, HQOS_DIR_UPLINK, 0), {tclasEther(0)}, {}), kInvalid, 0},
        {"HCCA without the registry's leave", with(tspec(9, HQOS_DIR_UPLINK, 6, HQOS_POLICY_HCCA), {tclasEther(6)}, {}),
         kInvalid, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Request r;
        EXPECT_EQ(addts(k.buffer, &r), k.status);
        if (k.status == kLength) {
            EXPECT_EQ(r.needed, k.needed);
        }
    }
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(station(), nullptr);
    // A DELTS request shorter than its 4 bytes.
    EXPECT_EQ(delts({0x12, 0x00, 0x00}), kLength);
    // Policy 0 where no admission is required goes as EDCA.
    ASSERT_EQ(addts(with(tspec(10, HQOS_DIR_UPLINK, 0, 0), {tclasEther(0)}, {})), STATUS_SUCCESS);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ((frames[0][5] | frames[0][6] << 8) >> 7 & 3, 1);
    // One exchange per TSID and direction at a time.
    EXPECT_EQ(addts(with(tspec(10, HQOS_DIR_UPLINK, 0, 0), {tclasEther(0)}, {})), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(frames.size(), 1u);
    // QoS not active.
    qos()->qosState = HQOS_STATE_NEGOTIATED;
    EXPECT_EQ(addts(good), STATUS_UNSUCCESSFUL);
}

TEST_F(TsStreams, InWmmACategoryWithoutAdmissionControlIsRefused) {
    start(HQOS_MODE_WMM);
    EXPECT_EQ(addts(request(5, tspec(9, HQOS_DIR_UPLINK, 5), {tclasEther(5)}, {})), STATUS_SUCCESS);  // VI: ACM
    qos()->acParams[HQOS_AC_VI].aciAifsn &= ~0x10;
    EXPECT_EQ(addts(request(6, tspec(10, HQOS_DIR_UPLINK, 4), {tclasEther(4)}, {})), kInvalid);
    EXPECT_EQ(frames.size(), 1u);
}

TEST_F(TsStreams, WithoutAnActiveEntryTheRequestSucceedsAndSendsNothing) {
    start(HQOS_MODE_TGE);
    mibBssTblUnSetActive(fpGetMib(fp)->bssTbl);
    EXPECT_EQ(addts(askedRequest()), STATUS_SUCCESS);
    EXPECT_TRUE(frames.empty());
}

// Status 0: the stream is admitted in slot 9 (both records), the lower MAC
// gets ADD_TS (75 bytes: the TSPEC with UP 6, no schedule, the AP), the count
// is 1 and the operating system hears 0xFA03 (63 + 43 x 2) with status 0. A
// second exchange for the admitted TSID replaces it without counting twice.
TEST_F(TsStreams, AnAdmittedStreamReachesTheLowerMacAndIsCountedOnce) {
    start(HQOS_MODE_TGE);
    ASSERT_EQ(addts(askedRequest()), STATUS_SUCCESS);
    ASSERT_EQ(hear(response(HQOS_MODE_TGE, 5, 0, tspecElement(HQOS_MODE_TGE, sent()))), STATUS_SUCCESS);
    QOS_STA_RECORD* s = station();
    EXPECT_EQ(s->tid[9].ts[HQOS_SLOT_UP].state, QOS_TS_STATE_ACTIVE);
    EXPECT_EQ(s->tid[9].ts[HQOS_SLOT_DOWN].tclasCount, 2u);
    EXPECT_EQ(s->tid[1].ts[HQOS_SLOT_UP].state, QOS_TS_STATE_IDLE);
    EXPECT_EQ(s->tid[9].ts[HQOS_SLOT_UP].delayBound, 50000u);
    EXPECT_EQ(ordinal(MIB_ORD_NUM_OF_TSPECS), 1u);
    const auto add = sets(MMAC_EV_ADD_TS_OID);
    ASSERT_EQ(add.size(), 1u);
    Bytes want = bytesOf(sent());
    want.insert(want.end(), 14, 0);
    want.insert(want.end(), kAp.begin(), kAp.end());
    EXPECT_EQ(add[0], want);
    const auto ind = indications(HQOS_IND_ADDTS);
    ASSERT_EQ(ind.size(), 1u);
    ASSERT_EQ(ind[0].size(), 63u + 43 * 2);
    EXPECT_EQ(ind[0][0], 5);
    EXPECT_EQ(ind[0][60] | ind[0][61] << 8, 0);  // status
    EXPECT_EQ(ind[0][62], 2);
    EXPECT_EQ(Bytes(ind[0].begin() + 1, ind[0].begin() + 56), bytesOf(sent()));

    ASSERT_EQ(addts(askedRequest(6)), STATUS_SUCCESS);
    ASSERT_EQ(hear(response(HQOS_MODE_TGE, 6, 0, tspecElement(HQOS_MODE_TGE, sent()))), STATUS_SUCCESS);
    EXPECT_EQ(ordinal(MIB_ORD_NUM_OF_TSPECS), 1u);
    EXPECT_EQ(indications(HQOS_IND_ADDTS).size(), 2u);
}

// Only TIDs 0 to 15 hold streams: an admission for slot 16 (whose active
// slot would be 24 of the 17) is refused and changes nothing.
TEST_F(TsStreams, AnAdmissionPastTheStreamSlotsIsRefused) {
    start(HQOS_MODE_TGE);
    ASSERT_EQ(addts(askedRequest()), STATUS_SUCCESS);
    const size_t before = sets(MMAC_EV_ADD_TS_OID).size();
    EXPECT_EQ(prvtsOnAddtsStatusSuccess(qos(), nullptr, HQOS_NUM_TIDS - 1, HQOS_DIR_UPLINK, station(), true, nullptr,
                                        kAp.data(), nullptr, 0),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sets(MMAC_EV_ADD_TS_OID).size(), before);
    EXPECT_EQ(ordinal(MIB_ORD_NUM_OF_TSPECS), 0u);
}

// The AP's Schedule element (12 bytes of body, after the TSPEC; WMM-SA its
// subtype 9) reaches the lower MAC in ADD_TS as an 802.11e element; one whose
// body is 11 bytes drops the answer: the request stays pending.
TEST_F(TsStreams, AScheduleOfTwelveBytesReachesTheLowerMac) {
    const Bytes body{0x12, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x20, 0x4E, 0x00, 0x00, 0x64, 0x00};
    struct Case {
        ULONG mode;
        Bytes head;
        size_t length;  // of the body the answer carries
        bool taken;
    };
    const Case cases[] = {{HQOS_MODE_TGE, {15, 12}, 12, true},
                          {HQOS_MODE_WMM_SA, {221, 18, 0x00, 0x50, 0xF2, 0x02, 9, 1}, 12, true},
                          {HQOS_MODE_WMM_SA, {221, 17, 0x00, 0x50, 0xF2, 0x02, 9, 1}, 11, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.length);
        SCOPED_TRACE(k.mode);
        start(k.mode);
        ASSERT_EQ(addts(askedRequest()), STATUS_SUCCESS);
        Bytes e = tspecElement(k.mode, sent());
        append(e, k.head);
        e.insert(e.end(), body.begin(), body.begin() + static_cast<long>(k.length));
        hear(response(k.mode, 5, 0, e));
        const auto add = sets(MMAC_EV_ADD_TS_OID);
        EXPECT_EQ(station()->tid[1].ts[HQOS_SLOT_UP].state, k.taken ? QOS_TS_STATE_IDLE : QOS_TS_STATE_PENDING);
        ASSERT_EQ(add.size(), k.taken ? 1u : 0u);
        if (k.taken) {
            Bytes want = bytesOf(sent());
            append(want, {15, 12});
            append(want, body);
            want.insert(want.end(), kAp.begin(), kAp.end());
            EXPECT_EQ(add[0], want);
        }
        TearDown();
        SetUp();
    }
}

// A bidirectional stream alone may use U-APSD; deleting it by the operating
// system's DELTS switches it off. (The lower MAC of this fixture has no
// firmware to take the request: the service's own flag tells.)
TEST_F(TsStreams, UapsdIsSwitchedOnForASuitableStreamAndOffAtItsDelete) {
    start(HQOS_MODE_TGE, true);
    ASSERT_EQ(addts(askedRequest()), STATUS_SUCCESS);
    ASSERT_EQ(hear(response(HQOS_MODE_TGE, 5, 0, tspecElement(HQOS_MODE_TGE, sent()))), STATUS_SUCCESS);
    EXPECT_EQ(qos()->tsApsdInUse, 1);
    delts({sent().tsInfo[0], sent().tsInfo[1], 0, 36});  // its result is the refused U-APSD set's
    EXPECT_EQ(qos()->tsApsdInUse, 0);
    EXPECT_EQ(ordinal(MIB_ORD_NUM_OF_TSPECS), 0u);
    // A second uplink stream of another service interval is not suitable.
    ASSERT_EQ(addts(askedRequest(7)), STATUS_SUCCESS);
    ASSERT_EQ(hear(response(HQOS_MODE_TGE, 7, 0, tspecElement(HQOS_MODE_TGE, sent()))), STATUS_SUCCESS);
    QOS_TSPEC_BODY other = tspec(10, HQOS_DIR_UPLINK, 6);
    other.minServiceInterval = 40000;
    ASSERT_EQ(addts(request(8, other, {tclasEther(6)}, {})), STATUS_SUCCESS);
    ASSERT_EQ(hear(response(HQOS_MODE_TGE, 8, 0, tspecElement(HQOS_MODE_TGE, other))), STATUS_SUCCESS);
    EXPECT_EQ(qos()->tsApsdInUse, 0);
}

// A TS delay of 300 TU repeats the request after 3 ticks (4: the timer runs
// for the response); four repeats, then the fifth 47 ends it with 37 and the
// roam trigger.
TEST_F(TsStreams, ATsDelayRepeatsTheRequestFourTimesThenEndsIt) {
    start(HQOS_MODE_TGE);
    watch({HMAC_EV_SET_ROAMING_TRIGGER});
    ASSERT_EQ(addts(askedRequest()), STATUS_SUCCESS);
    const Bytes delayed = response(HQOS_MODE_TGE, 5, 47, [] {
        Bytes e = TsTest::delayElement(HQOS_MODE_TGE, 300);
        append(e, TsTest::tspecElement(HQOS_MODE_TGE, sent()));
        return e;
    }());
    for (int retry = 1; retry <= 4; ++retry) {
        SCOPED_TRACE(retry);
        ASSERT_EQ(hear(delayed), STATUS_SUCCESS);
        EXPECT_EQ(station()->tid[1].ts[HQOS_SLOT_UP].state, QOS_TS_STATE_DELAYED);
        tick(3);
        EXPECT_EQ(frames.size(), static_cast<size_t>(retry));
        tick();
        ASSERT_EQ(frames.size(), static_cast<size_t>(retry + 1));
        EXPECT_EQ(frames.back(), frames.front());
    }
    ASSERT_EQ(hear(delayed), STATUS_SUCCESS);
    const auto ind = indications(HQOS_IND_ADDTS);
    ASSERT_EQ(ind.size(), 6u);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(ind[i][60], 47);
    EXPECT_EQ(ind[5][60], 37);
    EXPECT_EQ(ind[5][56] | ind[5][57] << 8, 300);  // the TS delay
    EXPECT_EQ(station()->tid[1].ts[HQOS_SLOT_UP].state, QOS_TS_STATE_IDLE);
    EXPECT_GE(count(HMAC_EV_SET_ROAMING_TRIGGER), 1u);
}

// Silence: after 1024 TU (8 ticks) a DELTS with reason 39 and 0xFA03 39.
TEST_F(TsStreams, ASilentAccessPointTimesTheRequestOut) {
    start(HQOS_MODE_TGE);
    ASSERT_EQ(addts(askedRequest()), STATUS_SUCCESS);
    tick(7);
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_TRUE(indications(HQOS_IND_ADDTS).empty());
    tick();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], (Bytes{1, 2, sent().tsInfo[0], sent().tsInfo[1], 0, 39, 0}));
    const auto ind = indications(HQOS_IND_ADDTS);
    ASSERT_EQ(ind.size(), 1u);
    EXPECT_EQ(ind[0][60], 39);
    EXPECT_EQ(station()->tid[1].ts[HQOS_SLOT_UP].state, QOS_TS_STATE_IDLE);
    EXPECT_EQ(station()->tid[1].ts[HQOS_SLOT_DOWN].tclas, nullptr);
}

// Answers that match no pending exchange, or whose elements do not hold
// their bodies, are dropped: the request waits for its time-out.
TEST_F(TsStreams, AnswersThatMatchNothingOrDoNotHoldTogetherAreDropped) {
    start(HQOS_MODE_TGE);
    ASSERT_EQ(addts(askedRequest()), STATUS_SUCCESS);
    Bytes shortTspec = {13, 54};
    append(shortTspec, Bytes(54, 0));
    Bytes past = tspecElement(HQOS_MODE_TGE, sent());
    past[1] = 56;
    Bytes shortDelay = {43, 3, 1, 1, 1};
    append(shortDelay, tspecElement(HQOS_MODE_TGE, sent()));
    Bytes shortSchedule = tspecElement(HQOS_MODE_TGE, sent());
    shortSchedule.insert(shortSchedule.end(), {15, 11});
    shortSchedule.insert(shortSchedule.end(), 11, 0);
    for (const Bytes& r : {response(HQOS_MODE_TGE, 4, 0, tspecElement(HQOS_MODE_TGE, sent())),
                           response(HQOS_MODE_TGE, 5, 0, shortTspec), response(HQOS_MODE_TGE, 5, 0, past),
                           response(HQOS_MODE_TGE, 5, 0, shortDelay), response(HQOS_MODE_TGE, 5, 0, shortSchedule)})
        hear(r);
    EXPECT_TRUE(indications(HQOS_IND_ADDTS).empty());
    EXPECT_EQ(station()->tid[1].ts[HQOS_SLOT_UP].state, QOS_TS_STATE_PENDING);
    EXPECT_TRUE(sets(MMAC_EV_ADD_TS_OID).empty());
}

// Status 39: the indication carries the AP's TSPEC and classifiers.
TEST_F(TsStreams, ASuggestedTspecIsWhatTheIndicationCarries) {
    start(HQOS_MODE_TGE);
    ASSERT_EQ(addts(askedRequest()), STATUS_SUCCESS);
    QOS_TSPEC_BODY offer = sent();
    offer.meanDataRate = 32000;
    Bytes e = tspecElement(HQOS_MODE_TGE, offer);
    const Bytes ip = tclasIpv4(6);
    e.insert(e.end(), {14, 19});
    e.insert(e.end(), ip.begin(), ip.begin() + 19);
    ASSERT_EQ(hear(response(HQOS_MODE_TGE, 5, 39, e)), STATUS_SUCCESS);
    const auto ind = indications(HQOS_IND_ADDTS);
    ASSERT_EQ(ind.size(), 1u);
    ASSERT_EQ(ind[0].size(), 63u + 43);
    EXPECT_EQ(Bytes(ind[0].begin() + 1, ind[0].begin() + 56), bytesOf(offer));
    EXPECT_EQ(ind[0][60], 39);
    EXPECT_EQ(Bytes(ind[0].begin() + 63, ind[0].begin() + 63 + 19), Bytes(ip.begin(), ip.begin() + 19));
    EXPECT_EQ(station()->tid[1].ts[HQOS_SLOT_UP].state, QOS_TS_STATE_IDLE);
}

// The operating system's DELTS: 7, 67 or 15 bytes on the air, DEL_TS to the
// lower MAC, the count back to 0 and no 0xFA04. The AP's DELTS of a stream
// not known still reaches the lower MAC and the operating system.
TEST_F(TsStreams, DeletesGoBothWays) {
    struct Case {
        ULONG mode;
        size_t length;
    };
    for (Case k : {Case{HQOS_MODE_TGE, 7}, Case{HQOS_MODE_WMM, 67}, Case{HQOS_MODE_WMM_SA, 15}}) {
        SCOPED_TRACE(k.mode);
        start(k.mode);
        ASSERT_EQ(addts(askedRequest()), STATUS_SUCCESS);
        QOS_TSPEC_BODY answer = sent();
        if (k.mode == HQOS_MODE_WMM) {
            answer.tsInfo[0] = 0xEC;
            answer.tsInfo[1] = 0x30;
        }
        ASSERT_EQ(hear(response(k.mode, 5, 0, tspecElement(k.mode, answer))), STATUS_SUCCESS);
        ASSERT_EQ(ordinal(MIB_ORD_NUM_OF_TSPECS), 1u);
        ASSERT_EQ(delts({sent().tsInfo[0], sent().tsInfo[1], sent().tsInfo[2], 36}), STATUS_SUCCESS);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[1].size(), k.length);
        if (k.mode == HQOS_MODE_WMM_SA) {
            EXPECT_EQ(frames[1], (Bytes{1, 2, 221, 9, 0x00, 0x50, 0xF2, 0x02, 10, 1, sent().tsInfo[0], sent().tsInfo[1], 0, 36, 0}));
        }
        const auto del = sets(MMAC_EV_DEL_TS_OID);
        ASSERT_EQ(del.size(), 1u);
        EXPECT_EQ(del[0], (Bytes{sent().tsInfo[0], sent().tsInfo[1], 0, 0, 36, 0}));
        EXPECT_EQ(ordinal(MIB_ORD_NUM_OF_TSPECS), 0u);
        EXPECT_TRUE(indications(HQOS_IND_DELTS).empty());
        EXPECT_EQ(station()->tid[9].ts[HQOS_SLOT_DOWN].tclas, nullptr);
        TearDown();
        SetUp();
    }
    start(HQOS_MODE_TGE);
    ASSERT_EQ(hear({1, 2, 0x16, 0x00, 0x00, 37, 0}), STATUS_SUCCESS);  // TSID 11, uplink
    EXPECT_EQ(sets(MMAC_EV_DEL_TS_OID), (std::vector<Bytes>{{0x16, 0, 0, 0, 37, 0}}));
    EXPECT_EQ(indications(HQOS_IND_DELTS), (std::vector<Bytes>{{0x16, 0, 0, 37, 0}}));
}

// WMM keeps one stream per user priority: deleting one of two streams of UP 6
// re-requests the other instead of sending a DELTS.
TEST_F(TsStreams, InWmmDeletingAStreamWhosePriorityIsSharedRequestsTheOther) {
    start(HQOS_MODE_WMM);
    QOS_TSPEC_BODY a = tspec(9, HQOS_DIR_UPLINK, 6), b = tspec(10, HQOS_DIR_UPLINK, 6);
    ASSERT_EQ(addts(request(5, a, {tclasEther(6)}, {})), STATUS_SUCCESS);
    ASSERT_EQ(addts(request(6, b, {tclasIpv4(6)}, {})), STATUS_SUCCESS);
    // One answer admits both (its TSID is the priority).
    QOS_TSPEC_BODY w = tspec(6, HQOS_DIR_UPLINK, 6);
    ASSERT_EQ(hear(response(HQOS_MODE_WMM, 0, 0, tspecElement(HQOS_MODE_WMM, w))), STATUS_SUCCESS);
    ASSERT_EQ(ordinal(MIB_ORD_NUM_OF_TSPECS), 2u);
    frames.clear();
    ASSERT_EQ(delts({a.tsInfo[0], a.tsInfo[1], 0, 36}), STATUS_SUCCESS);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][1], 0);  // an ADDTS request, no DELTS
    EXPECT_EQ(ordinal(MIB_ORD_NUM_OF_TSPECS), 1u);
    EXPECT_EQ(station()->tid[10].ts[HQOS_SLOT_UP].state, QOS_TS_STATE_ACTIVE);
}

}  // namespace
