// The lower MAC's transmit chain from the upper MAC's packet list to the
// fragment lists handed to the scheduler: stations, TID contexts, header
// copy, rates and flags, fragmentation, MPDU parameters, and every packet
// completed exactly once.
#include "support/tx_fixture.h"

#include "common/mib/mib.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmaclinkquality/tlcrates.h"
#include "mmac/mmacal/mmacutil.h"
#include "mmac/mmacal/mmacordinals.h"

namespace {

using txf::Header;
using txf::qos;

constexpr ULONG kUnsuccessful = static_cast<ULONG>(STATUS_UNSUCCESSFUL);


}  // namespace

TEST_F(TxTest, AUnicastDataFrameBecomesOneMpdu) {
    associate();
    auto& p = packet(Header{}, 100, 0, {10, 30});
    ASSERT_EQ(send_one(p), STATUS_SUCCESS);
    ASSERT_EQ(lists().size(), 1u);
    const auto& l = lists()[0];
    ASSERT_EQ(l.fragments.size(), 1u);
    const MMAC_FRAG_DESC& d = l.fragments[0].descriptor;
    EXPECT_EQ(d.lastFragment, 1);
    EXPECT_EQ(fc(l.fragments[0]) & MTX_FC_MORE_FRAGMENTS, 0);
    EXPECT_EQ(d.txRecord.stationId, 0);  // the AP's
    EXPECT_TRUE(d.txRecord.txFlags & TX_FLAG_ACK);
    EXPECT_TRUE(d.txRecord.txFlags & TX_FLAG_STA_RATE);
    EXPECT_TRUE(d.txRecord.txFlags & TX_FLAG_DEVICE_SEQUENCE);  // not a 26-byte header
    EXPECT_EQ(d.txRecord.rate, 0x03u | ULONG{TLC_ANT_A} << RATE_WORD_ANT_SHIFT);  // the station's data rate: 54 Mbit/s on A
    EXPECT_EQ(d.txRecord.rtsRetryLimit, 60);
    EXPECT_EQ(d.txRecord.dataRetryLimit, 15);
    EXPECT_EQ(d.hcTxLength, 56);
    EXPECT_EQ(d.llcOffset, 56 + 24);
    EXPECT_EQ(d.txRecord.length, 24 + 8 + 100 + 4);
    // The frame as the adapter sends it is the packet's frame.
    EXPECT_EQ(l.fragments[0].frame, std::vector<uint8_t>(p.frame.begin(), p.frame.end()));
    settle();
    EXPECT_EQ(completions(p), std::vector<ULONG>{0u});
    EXPECT_EQ(ordinal(MIB_ORD_TX_PACKET_ARRAY_COUNT), 1u);
}

// Group frames: never fragmented, no ACK, the device's sequence control,
// No-Ack policy in a QoS header, which also gets its two pad bytes.
TEST_F(TxTest, GroupFramesAreSentOnceWithoutAck) {
    associate();
    set_ordinal(MIB_ORD_FRAGMENTATION_THRESHOLD, 256 - 42);
    Header h = qos(5);
    h.fc = 0x0088;  // no DS bits: address 1 is the receiver
    h.a1 = txf::kGroup;
    h.a3 = txf::kBssid;
    auto& p = packet(h, 1200);
    ASSERT_EQ(send_one(p), STATUS_SUCCESS);
    ASSERT_EQ(lists().size(), 1u);
    ASSERT_EQ(lists()[0].fragments.size(), 1u);
    const auto& f = lists()[0].fragments[0];
    const HC_TX_RECORD& t = f.descriptor.txRecord;
    EXPECT_FALSE(t.txFlags & TX_FLAG_ACK);
    EXPECT_TRUE(t.txFlags & TX_FLAG_DEVICE_SEQUENCE);
    EXPECT_EQ(t.stationId, 15);  // the broadcast station of the station interface
    EXPECT_EQ(f.descriptor.headerPad, 2u);
    EXPECT_TRUE(f.descriptor.packetFlags & MTX_PKT_HEADER_PADDED);
    EXPECT_EQ(f.descriptor.inlineBuffer[56 + 26], 0);
    EXPECT_EQ(f.descriptor.inlineBuffer[56 + 27], 0);
    EXPECT_EQ(t.tid, 5);
    // QoS control: TID 5, No-Ack.
    EXPECT_EQ(f.frame[24], 0x25);
    EXPECT_EQ(f.frame.size(), p.frame.size());
}

TEST_F(TxTest, PaddingAndTidByteFollowTheHeaderLength) {
    associate();
    struct Case {
        uint16_t fc;
        ULONG pad;
        bool deviceSequence;
    } cases[] = {{0x0188, 2, false}, {0x8188, 0, true}, {0x0388, 0, true}, {0x0108, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fc);
        txf::recorded().clear();
        Header h = qos(3);
        h.fc = c.fc;
        auto& p = packet(h, 64);
        ASSERT_EQ(send_one(p), STATUS_SUCCESS);
        ASSERT_EQ(lists().size(), 1u);
        const auto& d = lists()[0].fragments[0].descriptor;
        EXPECT_EQ(d.headerPad, c.pad);
        EXPECT_EQ((d.txRecord.txFlags & TX_FLAG_DEVICE_SEQUENCE) != 0, c.deviceSequence);
        EXPECT_EQ(d.txRecord.tid, c.pad != 0 ? 3 : 0);
        // The frame as built, with the sequence number the chain gave it.
        std::vector<uint8_t> expected = p.frame;
        expected[22] = lists()[0].fragments[0].frame[22];
        expected[23] = lists()[0].fragments[0].frame[23];
        EXPECT_EQ(lists()[0].fragments[0].frame, expected);
    }
}

// With U-APSD on, the record's word at the frame's TID names its access
// category: categories 2 and 3 get the U-APSD power-management timeout.
TEST_F(TxTest, UApsdGivesVideoAndVoiceFramesTheirPowerTimeout) {
    associate();
    struct Case {
        ULONG enabled;
        ULONG accessCategory;
        USHORT timeout;
    } cases[] = {{0, 2, 0}, {1, 2, 1}, {1, 3, 1}, {1, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.enabled << "/" << c.accessCategory);
        txf::recorded().clear();
        APSD_CMD apsd{};
        apsd.tidsWithoutApsd = c.accessCategory;  // word 3: TID 3
        ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_APSD_CONFIG, sizeof apsd, &apsd), STATUS_SUCCESS);
        set_ordinal(MIB_ORD_APSD_ENABLED, c.enabled);
        auto& p = packet(qos(3), 64);
        ASSERT_EQ(send_one(p), STATUS_SUCCESS);
        ASSERT_EQ(lists().size(), 1u);
        EXPECT_EQ(lists()[0].fragments[0].descriptor.txRecord.pmFrameTimeout, c.timeout);
    }
}

TEST_F(TxTest, ProbeResponsesGoToTheBroadcastStation) {
    associate();
    Header h;
    h.fc = 0x0050;
    h.a1 = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};  // a station we hold no record of
    h.a3 = system_double::kAddress;
    auto& p = packet(h, 40);
    ASSERT_EQ(send_one(p), STATUS_SUCCESS);
    ASSERT_EQ(lists().size(), 1u);
    const auto& d = lists()[0].fragments[0].descriptor;
    EXPECT_EQ(d.txRecord.stationId, 15);
    EXPECT_EQ(d.txRecord.rtsRetryLimit, 3);
    EXPECT_EQ(d.txRecord.dataRetryLimit, 3);
    EXPECT_EQ(d.txRecord.lifetime, 400000u);
    EXPECT_TRUE(d.txRecord.txFlags & TX_FLAG_PROBE_RESPONSE);
    EXPECT_TRUE(d.txRecord.txFlags & TX_FLAG_DEVICE_SEQUENCE);
    EXPECT_EQ(d.txRecord.rate, 0x0Au | RATE_WORD_CCK | ULONG{TLC_ANT_A} << RATE_WORD_ANT_SHIFT);  // 1 Mbit/s on A
    EXPECT_EQ(d.txRecord.pmFrameTimeout, 2);
}

// Protection: by length, fixed protection, forced values and the RXON's
// protection flag with the exchange frames taking CTS-to-self.
TEST_F(TxTest, ProtectionFollowsLengthAndSettings) {
    associate();
    set_ordinal(MIB_ORD_RTS_THRESHOLD, 200);
    auto& longFrame = packet(Header{}, 300);
    auto& shortFrame = packet(Header{}, 20);
    ASSERT_EQ(send({&longFrame, &shortFrame}), STATUS_SUCCESS);
    ASSERT_EQ(lists().size(), 2u);
    EXPECT_EQ(lists()[0].fragments[0].descriptor.txRecord.txFlags & 0x7, 0x3u);
    EXPECT_EQ(lists()[1].fragments[0].descriptor.txRecord.txFlags & 0x7, 0x0u);

    // The forced retry limit is capped; an unknown forced protection value drops the frame.
    txf::recorded().clear();
    set_ordinal(MIB_ORD_SV_TX_PARAM_4, 40);
    auto& capped = packet(Header{}, 20);
    ASSERT_EQ(send_one(capped), STATUS_SUCCESS);
    ASSERT_EQ(lists().size(), 1u);
    EXPECT_EQ(lists()[0].fragments[0].descriptor.txRecord.dataRetryLimit, 16);
    set_ordinal(MIB_ORD_SV_TX_PARAM_1, 5);
    auto& refused = packet(Header{}, 20);
    ASSERT_EQ(send_one(refused), STATUS_SUCCESS);
    EXPECT_EQ(lists().size(), 1u);
    EXPECT_EQ(completions(refused), std::vector<ULONG>{kUnsuccessful});
}

TEST_F(TxTest, FixedProtectionWithoutCtsToSelfAsksForRts) {
    associate(dev::Family::VLN84, {{"FixedProtection", 1}, {"CtsToItself", 0}});
    auto& p = packet(Header{}, 20);
    ASSERT_EQ(send_one(p), STATUS_SUCCESS);
    ASSERT_EQ(lists().size(), 1u);
    EXPECT_EQ(lists()[0].fragments[0].descriptor.txRecord.txFlags & 0x7, 0x2u);
}

TEST_F(TxTest, ExchangeFramesTakeCtsToSelfWhereOthersTakeRts) {
    associate(dev::Family::VLN84, {{"CtsToItself", 0}});
    // The RXON asks for protection and management frames go at an OFDM rate.
    RXON_CMD sent = stored(MIB_VORD_RXON_SENT);
    sent.flags |= RXON_FLG_TGG_PROTECT;
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_RXON_SENT, sizeof sent, &sent), STATUS_SUCCESS);
    {
        MIB_LOCK_SET set{};
        set.staTbl = mib()->staTbl;
        imibAquireTblLock(mib(), &set, MIB_ACCESS_WRITE, "test");
        PVOID record = nullptr, lq = nullptr;
        ASSERT_EQ(mibStaTblGet(mib()->staTbl, txf::kBssid.data(), 0, &record, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(mibStaTblGetFld(mib()->staTbl, MIB_STA_FLD_LINK_QUALITY, record, &lq), STATUS_SUCCESS);
        rsStationTxRates(lq)->mgmtRate = 0x0D;
        imibReleaseTblLock(mib(), &set, MIB_ACCESS_WRITE, "test");
    }
    Header auth;
    auth.fc = 0x00B0;
    auth.a3 = txf::kBssid;
    auto& a = packet(auth, 6);
    auto& data = packet(Header{}, 20);
    ASSERT_EQ(send({&a, &data}), STATUS_SUCCESS);
    ASSERT_EQ(lists().size(), 2u);
    const HC_TX_RECORD& ta = lists()[0].fragments[0].descriptor.txRecord;
    EXPECT_EQ(ta.txFlags & 0x7, 0x4u);
    EXPECT_TRUE(ta.txFlags & TX_FLAG_PROTECTION_ASKED);
    EXPECT_EQ(ta.pmFrameTimeout, 3);
    EXPECT_EQ(lists()[1].fragments[0].descriptor.txRecord.txFlags & 0x7, 0x2u);
}

TEST_F(TxTest, KeptPacketsStayInTheListAndPostNothing) {
    associate();
    auto& a = packet(Header{}, 20, HTX_FLAG_KEEP);
    auto& b = packet(Header{}, 20, HTX_FLAG_KEEP);
    ASSERT_EQ(send({&a, &b}), STATUS_SUCCESS);
    EXPECT_EQ(left_, 2u);
    EXPECT_TRUE(lists().empty());
    EXPECT_TRUE(hmacup::sendCompletions.empty());
    EXPECT_EQ(ordinal(MIB_ORD_TX_PACKET_ARRAY_COUNT), 0u);
}

// Packets that cannot be sent complete once, failed: a TID context that is
// never scheduled, more than 16 fragments, a remainder the descriptor cannot
// carry.
TEST_F(TxTest, PacketsThatCannotBeSentFailOnce) {
    associate();
    auto& tid9 = packet(qos(9), 20);
    auto& ok = packet(qos(2), 20);
    ASSERT_EQ(send({&tid9, &ok}), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(completions(tid9), std::vector<ULONG>{kUnsuccessful});
    EXPECT_EQ(completions(ok), std::vector<ULONG>{0u});
    ASSERT_EQ(lists().size(), 1u);  // only the TID-2 frame reached the scheduler

    txf::recorded().clear();
    set_ordinal(MIB_ORD_FRAGMENTATION_THRESHOLD, 100);  // 104 with the FCS: 74 bytes a fragment
    auto& many = packet(Header{}, 1500);
    auto& huge = packet(Header{}, 60);
    huge.node.txRecord.payloadLength = 5000;  // more than one fragment list can carry
    ASSERT_EQ(send({&many, &huge}), STATUS_SUCCESS);
    EXPECT_TRUE(lists().empty());
    EXPECT_EQ(completions(many), std::vector<ULONG>{kUnsuccessful});
    EXPECT_EQ(completions(huge), std::vector<ULONG>{kUnsuccessful});
}

TEST_F(TxTest, TheStatusOfTheSchedulerReachesTheUpperMac) {
    associate();
    // The adapter's answer for the frame: sent, then given up (0x83).
    auto& p = packet(Header{}, 20);
    ASSERT_EQ(send_one(p), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(completions(p), std::vector<ULONG>{0u});
    device().push_tx_status(0x83);
    auto& q = packet(Header{}, 20);
    ASSERT_EQ(send_one(q), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(completions(q), std::vector<ULONG>{kUnsuccessful});
}

TEST_F(TxTest, MacTypeZeroAsksTheLinkQualityServiceForTheRate) {
    associate(dev::Family::QNL);
    auto& p = packet(Header{}, 20);
    ASSERT_EQ(send_one(p), STATUS_SUCCESS);
    ASSERT_EQ(lists().size(), 1u);
    const auto& d = lists()[0].fragments[0].descriptor;
    EXPECT_EQ(d.hcTxLength, 52);
    // The host-driven rate: a legacy rate code on one antenna, no station table.
    EXPECT_NE(d.txRecord.rate & 0xFF, 0u);
    EXPECT_NE(d.txRecord.rate & 0xC000, 0u);
    EXPECT_FALSE(d.txRecord.txFlags & TX_FLAG_STA_RATE);
}

// An upper MAC that cannot take one completion does not end the list's flow:
// the packets dropped behind it in the same list still complete, once each.
TEST_F(TxTest, ARefusedCompletionDoesNotStrandTheRestOfItsList) {
    associate();
    auto& a = packet(qos(9), 20);  // TIDs 8-15 are never scheduled: dropped in the list's flow
    auto& b = packet(qos(10), 20);
    hmacup::sendCompleteAnswer = [&a](PVOID p) {
        return p == &a.node ? static_cast<NTSTATUS>(STATUS_INSUFFICIENT_RESOURCES) : STATUS_SUCCESS;
    };
    send({&a, &b});
    settle();
    hmacup::sendCompleteAnswer = nullptr;
    EXPECT_TRUE(completions(a).empty());
    EXPECT_EQ(completions(b), std::vector<ULONG>{kUnsuccessful});
}
