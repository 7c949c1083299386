// Receive block-ack sessions on an associated adapter: the QoS service's
// ADDBA request opens a reorder window, the AP's A-MPDUs come from the air
// through the firmware's receiver and reach the upper MAC in sequence order;
// block-ack requests move the window, DELBA requests and idle timeouts end
// or report the session, and a reset installs it in the firmware again.
#include <gtest/gtest.h>

#include <cstring>

#include "adaptationlayer/adlcommon/adloids.h"
#include "air/medium.h"
#include "common/mib/mibresmgr.h"
#include "common/mib/mibstatbl.h"
#include "device/dialect.h"
#include "support/rx_fixture.h"

namespace {

constexpr uint8_t kTid = 5;
constexpr uint16_t kImmediate = 0x0002;
constexpr uint16_t kSsnBase = 100;

uint16_t parameters(unsigned tid, unsigned size, bool immediate = true) {
    return static_cast<uint16_t>((immediate ? kImmediate : 0) | tid << 2 | size << 6);
}

class ReorderTest : public RxTest {
protected:
    ULONG lent_ = 0;
    void SetUp() override {
        RxTest::SetUp();
        lent_ = ring()->count;
    }
    NTSTATUS addba(uint16_t params, uint16_t ssn, uint16_t timeout = 0, const std::array<uint8_t, 6>* peer = nullptr) {
        MRX_ADDBA_REQUEST r{};
        r.parameters = params;
        r.timeout = timeout;
        r.startSequence = static_cast<uint16_t>(ssn << 4);
        std::memcpy(r.peer, (peer ? *peer : spec_.bssid).data(), 6);
        const NTSTATUS s = set(OID_ZWLAN_ADDBA_REQ, &r, sizeof r);
        settle();
        return s;
    }
    NTSTATUS delba(unsigned tid, ULONG oid = OID_ZWLAN_RECIPIENT_DELBA_REQ) {
        MMAC_RX_DELBA_INDICATION d{};
        d.parameters = static_cast<USHORT>(tid << 12);
        d.reason = 39;
        std::memcpy(d.peer, spec_.bssid.data(), 6);
        const NTSTATUS s = set(oid, &d, 12);
        settle();
        return s;
    }
    rx::Frame mpdu(uint16_t sequence, unsigned tid = kTid) const {
        rx::Frame f = from_ap();
        f.sequence = sequence;
        f.tid = static_cast<int>(tid);
        return f;
    }
    // One A-MPDU from the AP with these sequence numbers, in this order.
    void ampdu(std::initializer_list<uint16_t> sequences, unsigned tid = kTid) {
        dev::Adapter::AirRx rx;
        bool first = true;
        for (uint16_t s : sequences) {
            if (first) rx.frame = mpdu(s, tid).bytes();
            else rx.aggregate.push_back(mpdu(s, tid).bytes());
            first = false;
        }
        ASSERT_TRUE(radio(rx.frame, rx));
    }
    void bar(uint16_t ssn, unsigned tid = kTid) {
        std::vector<uint8_t> f{0x84, 0x00, 0x00, 0x00};
        f.insert(f.end(), me_.begin(), me_.end());
        f.insert(f.end(), spec_.bssid.begin(), spec_.bssid.end());
        const uint16_t control = static_cast<uint16_t>(tid << 12 | 0x0004);  // compressed
        const uint16_t ssc = static_cast<uint16_t>(ssn << 4);
        f.insert(f.end(), {static_cast<uint8_t>(control), static_cast<uint8_t>(control >> 8),
                           static_cast<uint8_t>(ssc), static_cast<uint8_t>(ssc >> 8)});
        ASSERT_TRUE(radio(f));
    }
    // The sequence numbers of the data MSDUs the upper MAC got, since the last call.
    std::vector<uint16_t> delivered() {
        std::vector<uint16_t> v;
        for (const rx::Indicated& m : indicated_)
            if ((m.data[0] & 0x0C) == 0x08) v.push_back(static_cast<uint16_t>((m.data[22] | m.data[23] << 8) >> 4));
        indicated_.clear();
        return v;
    }
    std::vector<MMAC_RX_DELBA_INDICATION> delbas() const {
        std::vector<MMAC_RX_DELBA_INDICATION> v;
        for (const hmacup::Status& s : indicated(MMAC_STATUS_RX_DELBA)) {
            MMAC_RX_DELBA_INDICATION d{};
            EXPECT_EQ(s.bytes.size(), sizeof d);
            std::memcpy(&d, s.bytes.data(), std::min(sizeof d, s.bytes.size()));
            v.push_back(d);
        }
        return v;
    }
    std::vector<dev::AddStaView> station_commands() {
        std::vector<dev::AddStaView> v;
        const auto dialect = *dev::dialect_of_mac_type(device().info().mac_type);
        for (const auto& c : device().command_log())
            if (c.id == 0x18)
                if (auto s = dev::read_add_sta(dialect, c.payload)) v.push_back(*s);
        return v;
    }
    MMAC_RX_TID_RECORD* tid_record(unsigned tid, const std::array<uint8_t, 6>& peer) {
        PVOID record = nullptr;
        UCHAR index = 0;
        if (mibStaTblGet(mib()->staTbl, peer.data(), MIB_STA_PORT_ANY, &record, &index) != STATUS_SUCCESS)
            return nullptr;
        PVOID f = nullptr;
        mibStaTblGetFld(mib()->staTbl, MIB_STA_FLD_RX, record, &f);
        return f ? &static_cast<MMAC_STA_RX_FIELD*>(f)->tid[tid] : nullptr;
    }
    MMAC_RX_REORDER_WINDOW* window(unsigned tid = kTid) {
        MMAC_RX_TID_RECORD* t = tid_record(tid, spec_.bssid);
        return t ? t->window : nullptr;
    }
};

TEST_F(ReorderTest, AnAcceptedRequestOpensTheWindowAndTellsTheFirmware) {
    ASSERT_EQ(addba(parameters(kTid, 8), kSsnBase, 100), STATUS_SUCCESS);
    MMAC_RX_REORDER_WINDOW* w = window();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->start, kSsnBase << 4);
    EXPECT_EQ(w->size, 8u);
    EXPECT_EQ(w->end, (kSsnBase + 8) << 4);
    const auto adds = station_commands();
    ASSERT_FALSE(adds.empty());
    const dev::AddStaView& a = adds.back();
    EXPECT_EQ(a.mode, 1u);
    EXPECT_EQ(a.address_block[9], 0x08u);  // modify mask: add a block-ack TID
    EXPECT_EQ(a.ba_add_tid, kTid);
    EXPECT_EQ(a.ba_ssn, kSsnBase);  // the sequence number, not the control
    EXPECT_EQ(a.station_flags_mask, 0u);
    EXPECT_EQ(rxService()->baWindows, 1u);
    EXPECT_EQ(rxService()->baSessions, 1u);
    EXPECT_EQ(rxService()->qosTimerArmed, 1u);
}

TEST_F(ReorderTest, OutOfOrderMpdusReachTheUpperMacInOrder) {
    ASSERT_EQ(addba(parameters(kTid, 8), kSsnBase), STATUS_SUCCESS);
    ampdu({101, 102});
    EXPECT_TRUE(delivered().empty());
    EXPECT_EQ(ring()->count, lent_ - 1);  // the held MPDUs keep their buffer
    ampdu({100});
    EXPECT_EQ(delivered(), (std::vector<uint16_t>{100, 101, 102}));
    // Old, a repeat of one released, a duplicate of one held: dropped.
    ampdu({104, 104, 99, 101});
    EXPECT_TRUE(delivered().empty());
    ampdu({103});
    EXPECT_EQ(delivered(), (std::vector<uint16_t>{103, 104}));
    EXPECT_EQ(window()->start, 105u << 4);
    EXPECT_EQ(ring()->count, lent_);  // every buffer back, the dropped ones too
    EXPECT_TRUE(delbas().empty());
}

TEST_F(ReorderTest, AJumpBeyondTheWindowReleasesEverythingBeforeTheNewStart) {
    ASSERT_EQ(addba(parameters(kTid, 8), kSsnBase), STATUS_SUCCESS);
    ampdu({102, 104});
    EXPECT_TRUE(delivered().empty());
    // 111 is 11 after the start of 8: the window becomes 104..111; 102 goes
    // on past its holes, 104 is then first in line.
    ampdu({111});
    EXPECT_EQ(delivered(), (std::vector<uint16_t>{102, 104}));
    EXPECT_EQ(window()->start, 105u << 4);
    EXPECT_EQ(window()->end, 113u << 4);
    ampdu({103, 105, 106, 107, 108, 109, 110});  // 103 is old now
    EXPECT_EQ(delivered(), (std::vector<uint16_t>{105, 106, 107, 108, 109, 110, 111}));
    // Exactly N after the start moves the window too; across the 4095 wrap.
    ASSERT_EQ(addba(parameters(2, 4), 4094), STATUS_SUCCESS);
    ampdu({4095}, 2);
    ampdu({2}, 2);  // 4094 + 4: the window becomes 4095..2
    EXPECT_EQ(delivered(), (std::vector<uint16_t>{4095}));
    ampdu({0, 1}, 2);
    EXPECT_EQ(delivered(), (std::vector<uint16_t>{0, 1, 2}));
    EXPECT_EQ(ring()->count, lent_);
}

TEST_F(ReorderTest, ABlockAckRequestMovesTheWindowOnlyForward) {
    ASSERT_EQ(addba(parameters(kTid, 8), kSsnBase), STATUS_SUCCESS);
    ampdu({102, 103, 106});
    bar(90);  // behind the start: nothing changes
    EXPECT_TRUE(delivered().empty());
    EXPECT_EQ(window()->start, kSsnBase << 4);
    bar(105);  // ahead: 102 and 103 go, in order; 104 is given up
    EXPECT_EQ(delivered(), (std::vector<uint16_t>{102, 103}));
    EXPECT_EQ(window()->start, 105u << 4);
    ampdu({104, 105});  // 104 is old now; 105 releases 106 behind it
    EXPECT_EQ(delivered(), (std::vector<uint16_t>{105, 106}));
    bar(107);  // at the start of an empty window
    EXPECT_EQ(window()->start, 107u << 4);
    EXPECT_EQ(ring()->count, lent_);
    EXPECT_TRUE(delbas().empty());
}

TEST_F(ReorderTest, FramesOfATidWithoutSessionGetADelbaOfReason38) {
    ASSERT_EQ(addba(parameters(kTid, 8), kSsnBase), STATUS_SUCCESS);
    bar(50, 3);
    ampdu({60, 61}, 3);
    EXPECT_TRUE(delivered().empty());
    const auto d = delbas();
    ASSERT_EQ(d.size(), 2u);
    for (const auto& x : d) {
        EXPECT_EQ(x.parameters, 3u << 12);
        EXPECT_EQ(x.reason, 38u);
        EXPECT_EQ(x.callerFlag, 0u);
        EXPECT_EQ(x.one, 1u);
        EXPECT_EQ(0, std::memcmp(x.peer, spec_.bssid.data(), 6));
    }
    EXPECT_EQ(ring()->count, lent_);
}

TEST_F(ReorderTest, AFragmentUnderASessionIsDroppedWithADelbaOfReason37) {
    ASSERT_EQ(addba(parameters(kTid, 8), kSsnBase), STATUS_SUCCESS);
    rx::Frame f = mpdu(kSsnBase);
    f.fc1 |= 0x04;  // More Fragments
    ASSERT_TRUE(radio(f.bytes()));
    EXPECT_TRUE(delivered().empty());
    const auto d = delbas();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].reason, 37u);
    EXPECT_EQ(d[0].callerFlag, 1u);
    EXPECT_EQ(ring()->count, lent_);
}

TEST_F(ReorderTest, RequestsTheWindowCannotServeAreRefused) {
    struct Row {
        const char* what;
        uint16_t params;
    };
    const Row rows[] = {
        {"delayed policy", parameters(kTid, 8, false)},
        {"buffer size 0", parameters(kTid, 0)},
        {"buffer size beyond the window's 64", parameters(kTid, 65)},
        {"buffer size 1023", parameters(kTid, 1023)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(addba(r.params, kSsnBase), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(window(), nullptr);
    }
    EXPECT_EQ(rxService()->baWindows, 0u);
    EXPECT_EQ(rxService()->qosTimerArmed, 0u);
    ASSERT_EQ(addba(parameters(kTid, 64), kSsnBase), STATUS_SUCCESS);
    EXPECT_EQ(addba(parameters(kTid, 8), 7), STATUS_UNSUCCESSFUL);  // the TID has a session
    EXPECT_EQ(window()->start, kSsnBase << 4);
    EXPECT_EQ(window()->size, 64u);
    // An unknown peer.
    const std::array<uint8_t, 6> stranger{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(addba(parameters(1, 8), kSsnBase, 0, &stranger), STATUS_UNSUCCESSFUL);
}

TEST_F(ReorderTest, TheSeventeenthSessionIsRefused) {
    for (unsigned tid = 0; tid < 16; ++tid) ASSERT_EQ(addba(parameters(tid, 8), kSsnBase), STATUS_SUCCESS) << tid;
    const std::array<uint8_t, 6> peer{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    ASSERT_EQ(add_link(peer, 0), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(addba(parameters(0, 8), kSsnBase, 0, &peer), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(delba(3), STATUS_SUCCESS);
    EXPECT_EQ(addba(parameters(0, 8), kSsnBase, 0, &peer), STATUS_SUCCESS);
    EXPECT_EQ(rxService()->baSessions, 16u);
}

TEST_F(ReorderTest, ADelbaRequestEndsTheSessionForwardingWhatItHolds) {
    ASSERT_EQ(addba(parameters(kTid, 8), kSsnBase), STATUS_SUCCESS);
    ampdu({102, 101});
    EXPECT_TRUE(delivered().empty());
    ASSERT_EQ(delba(kTid, OID_ZWLAN_DELBA), STATUS_SUCCESS);
    EXPECT_EQ(delivered(), (std::vector<uint16_t>{101, 102}));
    EXPECT_EQ(window(), nullptr);
    const dev::AddStaView a = station_commands().back();
    EXPECT_EQ(a.address_block[9], 0x10u);  // remove a block-ack TID
    EXPECT_EQ(a.ba_remove_tid, kTid);
    EXPECT_EQ(rxService()->baWindows, 0u);
    EXPECT_EQ(rxService()->baSessions, 0u);
    EXPECT_EQ(rxService()->qosTimerArmed, 0u);
    EXPECT_EQ(delba(kTid), STATUS_UNSUCCESSFUL);  // nothing left to end
    ampdu({103, 104});
    EXPECT_TRUE(delivered().empty());
    EXPECT_EQ(delbas().size(), 1u);  // reason 38: no session any more
    EXPECT_EQ(ring()->count, lent_);
}

TEST_F(ReorderTest, AnIdleSessionIsReportedOnTheFifthTickAndEveryTickAfter) {
    // Timeout 100 with the 32 ms timer: 4 ticks, 5 at the start.
    ASSERT_EQ(addba(parameters(kTid, 8), kSsnBase, 100), STATUS_SUCCESS);
    EXPECT_EQ(tid_record(kTid, spec_.bssid)->timeoutTicks, 4u);
    sim::advance_us((4 * 32 + 16) * 1000);
    EXPECT_TRUE(delbas().empty());
    sim::advance_us(32 * 1000);
    auto d = delbas();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].reason, 39u);
    EXPECT_EQ(d[0].callerFlag, 1u);
    EXPECT_EQ(d[0].parameters, kTid << 12);
    sim::advance_us(32 * 1000);
    EXPECT_EQ(delbas().size(), 2u);
    // A lone MPDU with normal acknowledgement does not reload it.
    ASSERT_TRUE(radio(mpdu(kSsnBase).bytes()));
    sim::advance_us(32 * 1000 - 2000);
    EXPECT_EQ(delbas().size(), 3u);
    // An A-MPDU does, to 4: reported on the fourth tick after.
    ampdu({kSsnBase + 1, kSsnBase + 2});
    sim::advance_us(3 * 32 * 1000);
    EXPECT_EQ(delbas().size(), 3u);
    sim::advance_us(32 * 1000);
    EXPECT_EQ(delbas().size(), 4u);
}

TEST_F(ReorderTest, ASessionWithoutTimeoutIsNeverReported) {
    ASSERT_EQ(addba(parameters(kTid, 8), kSsnBase, 0), STATUS_SUCCESS);
    sim::advance_us(20 * 32 * 1000);
    EXPECT_TRUE(delbas().empty());
}

TEST_F(ReorderTest, AResetInstallsTheSessionAgainAtItsCurrentStart) {
    ASSERT_EQ(addba(parameters(kTid, 8), kSsnBase), STATUS_SUCCESS);
    ampdu({100, 101, 102});
    EXPECT_EQ(delivered().size(), 3u);
    const size_t before = station_commands().size();
    ASSERT_EQ(post(MMAC_EV_RESET_COMPLETE), STATUS_SUCCESS);
    settle();
    const auto adds = station_commands();
    std::vector<dev::AddStaView> ba;
    for (size_t i = before; i < adds.size(); ++i)
        if (adds[i].address_block[9] == 0x08) ba.push_back(adds[i]);
    // Only this one: the station added again by the connection service
    // carries no block-ack TID of its own.
    ASSERT_EQ(ba.size(), 1u);
    EXPECT_EQ(ba[0].mode, 1u);
    EXPECT_EQ(ba[0].ba_add_tid, kTid);
    EXPECT_EQ(ba[0].ba_ssn, 103u);
}

TEST_F(ReorderTest, ADestroyedStationGivesTheHeldBuffersBack) {
    ASSERT_EQ(addba(parameters(kTid, 8), kSsnBase), STATUS_SUCCESS);
    ampdu({102, 103});
    EXPECT_LT(ring()->count, lent_);
    ASSERT_EQ(post(MMAC_EV_CLEAN_UP), STATUS_SUCCESS);  // every station record goes
    settle();
    EXPECT_TRUE(delivered().empty());  // dropped, not forwarded
    EXPECT_EQ(ring()->count, lent_);
    EXPECT_EQ(rxService()->baWindows, 0u);
    EXPECT_EQ(rxService()->baSessions, 0u);
    EXPECT_EQ(rxService()->qosTimerArmed, 0u);
}

// A broken list (no head while elements are counted) is not silently
// emptied: each MPDU it holds goes back with its buffer.
TEST_F(ReorderTest, AnInconsistentListDropsWhatItHolds) {
    ASSERT_EQ(addba(parameters(kTid, 8), kSsnBase), STATUS_SUCCESS);
    ampdu({102, 103});
    window()->head = MRX_NO_ELEMENT;
    ampdu({105});
    EXPECT_TRUE(delivered().empty());
    EXPECT_EQ(window()->count, 1u);  // only 105
    EXPECT_EQ(window()->pool->handedOut, 1u);
    ampdu({100, 101, 102, 103, 104});
    EXPECT_EQ(delivered(), (std::vector<uint16_t>{100, 101, 102, 103, 104, 105}));
    EXPECT_EQ(ring()->count, lent_);
}

TEST_F(ReorderTest, ADelbaIndicationOfAnotherLengthIsDropped) {
    MMAC_RX_DELBA_INDICATION d{};
    d.reason = 39;
    EXPECT_NE(post(MMAC_EV_RX_INDICATE_DELBA, &d, 12), STATUS_SUCCESS);
    EXPECT_TRUE(delbas().empty());
    EXPECT_EQ(post(MMAC_EV_RX_INDICATE_DELBA, &d, sizeof d), STATUS_SUCCESS);
    EXPECT_EQ(delbas().size(), 1u);
}

class ReorderQnlTest : public ReorderTest {
protected:
    dev::Family family() const override { return dev::Family::QNL; }
};

// MAC type 0: three sessions, and the firmware takes the starting sequence control as is.
TEST_F(ReorderQnlTest, TheFourthSessionIsRefused) {
    for (unsigned tid = 0; tid < 3; ++tid) ASSERT_EQ(addba(parameters(tid, 8), kSsnBase), STATUS_SUCCESS);
    EXPECT_EQ(addba(parameters(3, 8), kSsnBase), STATUS_UNSUCCESSFUL);
    const dev::AddStaView a = station_commands().back();
    EXPECT_EQ(a.ba_add_tid, 2u);
    EXPECT_EQ(a.ba_ssn, kSsnBase << 4);
}

}  // namespace

namespace {

// The firmware as recipient: what the radio sends back for a session.
class FirmwareRecipientTest : public ReorderTest {
protected:
    struct BlockAck {
        std::array<uint8_t, 6> ra{}, ta{};
        uint16_t control = 0, ssn = 0;
        uint64_t bitmap = 0;
        uint64_t time = 0;
    };
    // The BlockAcks the radio sent since the last call.
    std::vector<BlockAck> block_acks() {
        std::vector<BlockAck> v;
        const auto& log = device().air_log();
        for (; seen_ < log.size(); ++seen_) {
            const auto& f = log[seen_].frame;
            if (f.empty() || f[0] != 0x94) continue;
            EXPECT_EQ(f.size(), 28u);  // compressed: header, control, SSC, 8-byte bitmap
            if (f.size() < 28) continue;
            BlockAck b;
            std::copy(f.begin() + 4, f.begin() + 10, b.ra.begin());
            std::copy(f.begin() + 10, f.begin() + 16, b.ta.begin());
            b.control = static_cast<uint16_t>(f[16] | f[17] << 8);
            b.ssn = static_cast<uint16_t>((f[18] | f[19] << 8) >> 4);
            for (int i = 0; i < 8; ++i) b.bitmap |= uint64_t(f[20 + i]) << (8 * i);
            b.time = log[seen_].time;
            v.push_back(b);
        }
        return v;
    }
    size_t seen_ = 0;
};

TEST_F(FirmwareRecipientTest, ASessionsAmpdusAndBarsAreAnsweredWithABlockAck) {
    ASSERT_EQ(addba(parameters(kTid, 64), kSsnBase), STATUS_SUCCESS);
    block_acks();
    struct Row {
        const char* what;
        std::vector<uint16_t> ampdu;  // empty: a BAR
        uint16_t bar = 0;
        bool answered;
        uint16_t ssn;
        uint64_t bitmap;
    };
    const Row rows[] = {
        {"A-MPDU with a hole", {101, 102}, 0, true, 100, 0b110},
        {"the hole filled", {100, 103}, 0, true, 100, 0b1111},
        {"a lone MPDU (normal ack, recorded)", {104}, 0, false, 0, 0},
        {"a BAR ahead", {}, 102, true, 102, 0b111},
        {"a BAR behind the scoreboard", {}, 101, true, 101, 0b1110},
        {"a member far ahead ends the scoreboard", {102 + 70, 105}, 0, true, 102 + 70 - 63, 1ull << 63},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const uint64_t before = sim::now();
        if (r.ampdu.empty()) {
            bar(r.bar);
        } else {
            dev::Adapter::AirRx rx;
            rx.frame = mpdu(r.ampdu[0]).bytes();
            for (size_t i = 1; i < r.ampdu.size(); ++i) rx.aggregate.push_back(mpdu(r.ampdu[i]).bytes());
            ASSERT_TRUE(radio(rx.frame, rx));
        }
        const auto b = block_acks();
        if (!r.answered) {
            EXPECT_TRUE(b.empty());
            continue;
        }
        ASSERT_EQ(b.size(), 1u);
        EXPECT_EQ(b[0].ra, spec_.bssid);
        EXPECT_EQ(b[0].ta, me_);
        EXPECT_EQ(b[0].control, kTid << 12 | 0x0004);
        EXPECT_EQ(b[0].ssn, r.ssn);
        EXPECT_EQ(b[0].bitmap, r.bitmap);
        // SIFS after the PPDU, the band's (10 us at 2.4 GHz), within the
        // settling loop's 4-us step.
        const uint64_t sifs = 10ull * air::sifs_us(spec_.channel <= 14);
        EXPECT_GE(b[0].time, before + sifs);
        EXPECT_LT(b[0].time, before + sifs + 40);
    }
    delivered();
}

TEST_F(FirmwareRecipientTest, TheScoreboardCrossesTheSequenceNumberWrap) {
    ASSERT_EQ(addba(parameters(kTid, 64), 4094), STATUS_SUCCESS);
    block_acks();
    ampdu({4095, 0, 1});
    auto b = block_acks();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].ssn, 4094u);
    EXPECT_EQ(b[0].bitmap, 0b1110u);
    ampdu({4094 + 70 - 4096, 4094});  // 68: the scoreboard ends there; 4094 is old then
    b = block_acks();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].ssn, 5u);
    EXPECT_EQ(b[0].bitmap, 1ull << 63);
    delivered();
}

TEST_F(FirmwareRecipientTest, NoBlockAckWithoutASession) {
    ASSERT_EQ(addba(parameters(kTid, 8), kSsnBase), STATUS_SUCCESS);
    block_acks();
    ampdu({100, 101}, 3);  // another TID
    bar(100, 3);
    EXPECT_TRUE(block_acks().empty());
    ASSERT_EQ(delba(kTid), STATUS_SUCCESS);  // the firmware's session ends with it
    ampdu({100, 101});
    bar(102);
    EXPECT_TRUE(block_acks().empty());
}

}  // namespace
