// The BlockAckReq the transmit service builds: on the voice queue as the
// family's TX command and the 20-byte frame, on the air as tshark dissects
// it; unanswered, it ends the TID's agreement; with nowhere to go it is
// dropped and its block freed.
#include <unistd.h>

#include <string>

#include "air/capture.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacscheduler/mmacscheduler.h"
#include "support/tshark.h"
#include "support/tx_fixture.h"

namespace {

std::vector<MTX_DELBA_REQUEST>& delbas() {
    static std::vector<MTX_DELBA_REQUEST> v;
    return v;
}
NTSTATUS RecordDelba(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    if (e->payload != nullptr && e->length >= sizeof(MTX_DELBA_REQUEST))
        delbas().push_back(*static_cast<const MTX_DELBA_REQUEST*>(e->payload));
    return STATUS_SUCCESS;
}

}  // namespace

class BarTest : public TxTest {
protected:
    void associate_recording(dev::Family f = dev::Family::VLN84) {
        associate(f);
        fpRegisterEvent(fp(), MMAC_EV_INITIATOR_DELBA_REQ, tx()->header.serviceIndex, RecordDelba);
        delbas().clear();
        device().clear_logs();
    }
    UCHAR ap_station() {
        MIB_LOCK_SET set{};
        set.staTbl = mib()->staTbl;
        imibAquireTblLock(mib(), &set, MIB_ACCESS_READ, "test");
        PVOID record = nullptr;
        UCHAR index = 0xFF;
        mibStaTblGet(mib()->staTbl, txf::kBssid.data(), 0, &record, &index);
        imibReleaseTblLock(mib(), &set, MIB_ACCESS_READ, "test");
        return index;
    }
    NTSTATUS send_bar(ULONG tid, USHORT sequenceControl) {
        MTX_SEND_BAR bar{};
        std::memcpy(bar.receiver, txf::kBssid.data(), 6);
        bar.tid = tid;
        bar.stationId = ap_station();
        bar.sequenceControl = sequenceControl;
        return post(MMAC_EV_SEND_BAR, &bar, sizeof bar);
    }
    std::vector<dev::Adapter::Frame> data_frames() {
        std::vector<dev::Adapter::Frame> v;
        for (const auto& f : device().frame_log())
            if (f.queue != device().command_queue()) v.push_back(f);
        return v;
    }
    // Runs f in a flow of its own (the EDCA dispatchers want one).
    template <typename F>
    NTSTATUS in_flow(F f) {
        CURRENT_FLOW* flow = cfConstruct(fp());
        if (flow == nullptr) return STATUS_UNSUCCESSFUL;
        const NTSTATUS s = f(flow);
        cfDestruct(flow);
        return s;
    }
    MMAC_SCHEDULER_CONTEXT* sched() {
        return reinterpret_cast<MMAC_SCHEDULER_CONTEXT*>(fpGetServiceByName(fp(), MSCD_SERVICE_NAME));
    }
};

// fc 0x0084, the peer and our address, BAR control TID << 12 | compressed,
// starting sequence control = the one asked + 0x10; TX flag 0x40 and the
// data retry limit 60 on queue 3 (the voice EDCA object's, or the voice
// per-AC object's on QNL and TVK). tshark reads every transmission.
TEST_F(BarTest, ABlockAckReqGoesOnTheVoiceQueueAsTsharkReadsIt) {
    REQUIRE_TSHARK();
    for (dev::Family family : {dev::Family::VLN84, dev::Family::LNQ, dev::Family::TVK, dev::Family::QNL}) {
        SCOPED_TRACE(static_cast<int>(family));
        associate_recording(family);
        ASSERT_EQ(send_bar(5, 0x0120), STATUS_SUCCESS);
        settle();
        const auto f = data_frames();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].queue, 3);
        ASSERT_TRUE(f[0].tx.has_value());
        EXPECT_FALSE(f[0].refused);
        EXPECT_EQ(f[0].tx->frame_length, 24);  // with the FCS
        EXPECT_TRUE(f[0].tx->tx_flags & TX_FLAG_BAR);
        // QNL's host-driven rate scaling caps every second limit at 16, a BlockAckReq's too.
        EXPECT_EQ(f[0].tx->retry_b, family == dev::Family::QNL ? 16 : 60);
        EXPECT_EQ(f[0].tx->station_id, ap_station());
        const std::vector<uint8_t> expected = {0x84, 0x00, 0x00, 0x00, 0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E,
                                               0x02, 0x57, 0x56, 0x00, 0x00, 0x01, 0x04, 0x50, 0x30, 0x01};
        EXPECT_EQ(f[0].frame, expected);
        EXPECT_EQ(ordinal(MIB_ORD_BAR_SENT_COUNT), 1u);
        EXPECT_EQ(ordinal(MIB_ORD_TX_INTERNAL_FRAME_COUNT), 1u);
        EXPECT_EQ(ordinal(MIB_ORD_BAR_FAILED_COUNT), 0u);
        EXPECT_TRUE(delbas().empty());

        const std::string path = ::testing::TempDir() + "bar_" + std::to_string(getpid()) + ".pcap";
        {
            air::PcapWriter w(path);
            ASSERT_TRUE(w.ok());
            for (const auto& a : device().transmissions()) {
                air::RadioInfo info;
                info.frequency_mhz = a.mhz;
                info.rate_500k = a.rate_500k;
                w.write(a.time, info, a.frame);
            }
        }
        const tshark::Dissection d = tshark::dissect(path);
        EXPECT_TRUE(d.problems.empty()) << (d.problems.empty() ? "" : d.problems.front());
        const auto rows = tshark::fields(path, {"wlan.fc.type_subtype", "wlan.ra", "wlan.ta", "wlan.ba.control.ba_type",
                                                "wlan.ba.basic.tidinfo", "wlan.fixed.ssc.sequence"});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], "0x0018");
        EXPECT_EQ(rows[0][1], "00:1a:2b:3c:4d:5e");
        EXPECT_EQ(rows[0][2], "02:57:56:00:00:01");
        EXPECT_EQ(std::stoul(rows[0][3], nullptr, 16), 2u);  // compressed bitmap
        EXPECT_EQ(std::stoul(rows[0][4], nullptr, 16), 5u);
        EXPECT_EQ(rows[0][5], "19");  // (0x0120 + 0x10) >> 4
        ::unlink(path.c_str());
        stop();
    }
}

// A silent peer: the adapter tries the BlockAckReq 61 times and gives up;
// it goes again, the same, a bounded number of times, and only when the
// last is unanswered too the agreement of the TID ends (initiator DELBA,
// reason 37, once) and it is counted.
TEST_F(BarTest, AnUnansweredBlockAckReqEndsTheAgreement) {
    associate_recording();
    device().set_silent(txf::kBssid);
    ASSERT_EQ(send_bar(3, 0x0400), STATUS_SUCCESS);
    settle(2000000);
    const auto f = data_frames();
    ASSERT_EQ(f.size(), 1u + MTX_BAR_RESEND_LIMIT);
    for (const auto& x : f) {
        EXPECT_EQ(x.retries, 60);
        EXPECT_EQ(x.frame, f[0].frame);
    }
    EXPECT_EQ(f[0].frame[18] | f[0].frame[19] << 8, 0x0410);
    ASSERT_EQ(delbas().size(), 1u);
    EXPECT_EQ(delbas()[0].parameterSet, 3u << 12 | 0x800);
    EXPECT_EQ(delbas()[0].reason, 37);
    EXPECT_EQ(std::memcmp(delbas()[0].address, txf::kBssid.data(), 6), 0);
    EXPECT_EQ(ordinal(MIB_ORD_BAR_SENT_COUNT), 1u + MTX_BAR_RESEND_LIMIT);
    EXPECT_EQ(ordinal(MIB_ORD_BAR_FAILED_COUNT), 1u);
    EXPECT_EQ(ordinal(MIB_ORD_TX_INTERNAL_FRAME_COUNT), 1u + MTX_BAR_RESEND_LIMIT);
}

// A BlockAckReq answered at its second send ends there: no DELBA.
TEST_F(BarTest, ABlockAckReqAnsweredWhenSentAgainKeepsTheAgreement) {
    associate_recording();
    device().push_tx_status(0x83);  // the first send: given up
    ASSERT_EQ(send_bar(2, 0x0200), STATUS_SUCCESS);
    settle(2000000);
    const auto f = data_frames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[1].frame, f[0].frame);
    EXPECT_TRUE(delbas().empty());
    EXPECT_EQ(ordinal(MIB_ORD_BAR_FAILED_COUNT), 0u);
}

// With scheduling stopped or with the voice object in RESET the BlockAckReq
// is dropped: nothing on
// the air, no DELBA, its block freed (the verifier finds no allocation left
// at the end), no fragment left pending; the queue works again afterwards.
TEST_F(BarTest, ABlockAckReqWithNowhereToGoIsDroppedAndFreed) {
    enum Stop { SCHEDULING_OFF, OBJECT_IN_RESET, PER_AC_SCHEDULING_OFF };
    for (Stop how : {SCHEDULING_OFF, OBJECT_IN_RESET, PER_AC_SCHEDULING_OFF}) {
        SCOPED_TRACE(how);
        associate_recording(how == PER_AC_SCHEDULING_OFF ? dev::Family::TVK : dev::Family::VLN84);
        EDCA_OBJECT* vo = &sched()->edca[3];
        if (how == SCHEDULING_OFF || how == PER_AC_SCHEDULING_OFF) sched()->enabled = 0;
        if (how == OBJECT_IN_RESET) {
            ASSERT_EQ(in_flow([&](CURRENT_FLOW* f) { return mmacEDCAReset(vo, f); }), STATUS_SUCCESS);
        }
        ASSERT_EQ(send_bar(1, 0), STATUS_SUCCESS);
        settle();
        EXPECT_TRUE(data_frames().empty());
        EXPECT_TRUE(delbas().empty());
        EXPECT_EQ(ordinal(MIB_ORD_BAR_SENT_COUNT), 1u);
        EXPECT_EQ(ordinal(MIB_ORD_TX_INTERNAL_FRAME_COUNT), 0u);
        if (how != PER_AC_SCHEDULING_OFF) {
            EXPECT_EQ(vo->fragmentsPending, 0u);
            sched()->enabled = 1;
            if (how == OBJECT_IN_RESET) {
                ASSERT_EQ(in_flow([&](CURRENT_FLOW* f) { return mmacEDCAResetComplete(vo, f, 0); }), STATUS_SUCCESS);
            }
            ASSERT_EQ(send_bar(1, 0), STATUS_SUCCESS);
            settle();
            EXPECT_EQ(data_frames().size(), 1u);
            EXPECT_EQ(vo->current, &vo->states[EDCA_IDLE]);
        }
        stop();
    }
}
