// The receive service's monitor side: the ISV promiscuous modes, raw
// indications of classified frames, sniffer records, the RX-header mode with
// its numbering, copies of sent frames, QoS CF-Poll and the channel noise.
#include <gtest/gtest.h>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/fp/eventmap.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacscheduler/mmacscheduler.h"
#include "mmac/mmactx/mmactx.h"
#include "mmac/mmacrx/mmacrxmon.h"
#include "support/rx_fixture.h"

namespace {

constexpr std::array<uint8_t, 6> kOther{0x02, 0x0F, 0x0F, 0x00, 0x00, 0x01};
constexpr std::array<uint8_t, 6> kOtherBss{0x02, 0x0F, 0x0F, 0x00, 0x00, 0x99};

class RxMonitorTest : public RxTest {
protected:
    NTSTATUS isv(ULONG mode) {
        ULONG read = 0, needed = 0;
        if (mode == MRX_ISV_MODE_OFF)
            return mmacAlMpSetInformation(fp(), OID_ZELVO_ISV_PMODE_DISABLE, nullptr, 0, &read, &needed);
        return mmacAlMpSetInformation(fp(), OID_ZELVO_ISV_PMODE_ENABLE, &mode, sizeof mode, &read, &needed);
    }
    bool copyHandlerRegistered() {
        for (EVENT_REGISTRATION* r = fp()->eventMap->lists[MMAC_EV_TX_COMPLETE]; r != nullptr; r = r->next)
            if (r->handler == prvmRXHandleTxComplete && r->enabled) return true;
        return false;
    }
    // A probe response of another BSS to another station.
    std::vector<uint8_t> foreign() const {
        rx::Frame f;
        f.fc0 = 0x50;
        f.fc1 = 0x00;
        f.a1 = kOther;
        f.a2 = kOtherBss;
        f.a3 = kOtherBss;
        f.tid = -1;
        return f.bytes();
    }
    void mpdu(const std::vector<uint8_t>& frame, uint32_t status = 0x3) {
        device().notify(NTFY_RX_PHY, rx::rx_phy_notification({}));
        device().notify(NTFY_RX_MPDU, rx::rx_mpdu_notification(frame, status));
        settle();
    }
    ULONG lent() { return ring()->count; }
};

// 3 -> 2 makes the copy buffer and the static descriptor once and turns the
// sniffer on; 2 -> 1 keeps them and registers the copy of sent frames; 1 -> 0
// unregisters it; off clears both bits and keeps the buffers.
TEST_F(RxMonitorTest, TheIsvModesKeepTheirBuffersAndRegisterTheCopyOnlyInModeOne) {
    MMAC_RX_CONTEXT* c = rxService();
    ASSERT_EQ(mrxMonitor(c)->isvBuffer, nullptr);
    struct Row {
        ULONG mode;
        ULONG sniffer, isvBit;
        bool copy;
    };
    const Row rows[] = {{2, 1, MRX_MODE_ISV, false}, {1, 0, MRX_MODE_ISV, true}, {1, 0, MRX_MODE_ISV, true},
                        {0, 0, MRX_MODE_ISV, false}, {3, 0, 0, false}, {1, 0, MRX_MODE_ISV, true},
                        {3, 0, 0, false}};
    UCHAR* buffer = nullptr;
    MMAC_RX_MSDU* descriptor = nullptr;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.mode);
        ASSERT_EQ(isv(r.mode), STATUS_SUCCESS);
        EXPECT_EQ(c->sniffer, r.sniffer);
        EXPECT_EQ(c->modeBits & MRX_MODE_ISV, r.isvBit);
        EXPECT_EQ(copyHandlerRegistered(), r.copy);
        ASSERT_NE(mrxMonitor(c)->isvBuffer, nullptr);
        if (buffer == nullptr) {
            buffer = mrxMonitor(c)->isvBuffer;
            descriptor = mrxMonitor(c)->isvDescriptor;
        }
        EXPECT_EQ(mrxMonitor(c)->isvBuffer, buffer);
        EXPECT_EQ(mrxMonitor(c)->isvDescriptor, descriptor);
    }
}

// Sniffer records: each notification becomes one record of its card
// family's type in driver memory, indicated with flags 4; the frame is not
// classified and its receive buffer goes back at once.
TEST_F(RxMonitorTest, SnifferRecordsCopyEachNotification) {
    ASSERT_EQ(isv(MRX_ISV_MODE_SNIFFER), STATUS_SUCCESS);
    const ULONG before = lent();
    std::vector<uint8_t> frame(100, 0);
    frame[0] = 0x08;
    for (size_t i = 24; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
    device().notify(NTFY_RX_MPDU, rx::rx_mpdu_notification(frame, 0x12345603));
    settle();
    ASSERT_EQ(indicated_.size(), 1u);
    const rx::Indicated& m = indicated_[0];
    ASSERT_EQ(m.data.size(), 108u);
    EXPECT_EQ(m.data[0] | m.data[1] << 8, 0xC013);
    EXPECT_EQ(m.data[2] | m.data[3] << 8, 100);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), m.data.begin() + 4));
    EXPECT_EQ(m.data[104] | m.data[105] << 8 | m.data[106] << 16 | static_cast<uint32_t>(m.data[107]) << 24,
              0x12345603u);
    EXPECT_EQ(m.block.flags & ~MMAC_RX_IND_DRIVER_MEMORY, MMAC_RX_IND_ISV_PROMISCUOUS);

    // The PHY record: type, the 60-byte head, its PHY data.
    rx::Phy p;
    std::vector<uint8_t> phy = rx::rx_phy_notification(p);
    phy[0] = 6;
    phy.insert(phy.end(), {1, 2, 3, 4, 5, 6});
    device().notify(NTFY_RX_PHY, phy);
    settle();
    ASSERT_EQ(indicated_.size(), 2u);
    ASSERT_EQ(indicated_[1].data.size(), 62u + 6);
    EXPECT_EQ(indicated_[1].data[0] | indicated_[1].data[1] << 8, 0xC012);
    EXPECT_TRUE(std::equal(phy.begin(), phy.end(), indicated_[1].data.begin() + 2));

    // A frame record larger than one page after its head: sized from its
    // whole length (a page count from the frame length alone overruns).
    std::vector<uint8_t> big(4000, 0x5A);
    big[0] = 0x08;
    big[1] = 0;
    const std::vector<uint8_t> n = rx::rx_frame_notification(big, p, 0x3, 4);
    device().notify(NTFY_RX_FRAME, n);
    settle();
    ASSERT_EQ(indicated_.size(), 3u);
    const rx::Indicated& f = indicated_[2];
    ASSERT_EQ(f.data.size(), 66u + 4 + big.size());
    EXPECT_EQ(f.data[0] | f.data[1] << 8, 0xC011);
    EXPECT_TRUE(std::equal(n.begin(), n.end(), f.data.begin() + 2));
    EXPECT_EQ(lent(), before);
}

class RxMonitorTvkTest : public RxMonitorTest {
protected:
    dev::Family family() const override { return dev::Family::TVK; }
};

TEST_F(RxMonitorTvkTest, TheOlderFamiliesRecordTypesAreTheirs) {
    ASSERT_EQ(isv(MRX_ISV_MODE_SNIFFER), STATUS_SUCCESS);
    device().notify(NTFY_RX_MPDU, rx::rx_mpdu_notification(std::vector<uint8_t>(100, 0x08)));
    settle();
    ASSERT_EQ(indicated_.size(), 1u);
    ASSERT_EQ(indicated_[0].data.size(), 108u);
    EXPECT_EQ(indicated_[0].data[0] | indicated_[0].data[1] << 8, 0xC003);
}

// Raw indications: in an active ISV mode a frame of two other stations that
// the promiscuous filter lets in is indicated raw, once, taking its receive
// buffer over; a protected frame for us with the raw-data filter bit is
// indicated twice: a raw copy, then processed as usual.
TEST_F(RxMonitorTest, ClassifiedFramesAreIndicatedRaw) {
    ASSERT_EQ(isv(0), STATUS_SUCCESS);
    MMAC_RX_CONTEXT* c = rxService();
    c->packetFilter = MRX_PACKET_FILTER_DEFAULT | MRX_PACKET_FILTER_PROMISCUOUS | NDIS_PACKET_TYPE_802_11_RAW_DATA;
    const ULONG before = lent();
    keep_ = true;
    mpdu(foreign());
    ASSERT_EQ(indicated_.size(), 1u);
    EXPECT_EQ(indicated_[0].data, foreign());
    EXPECT_EQ(indicated_[0].block.flags & (MMAC_RX_IND_IMMEDIATE | MMAC_RX_IND_ISV_PROMISCUOUS | MMAC_RX_IND_STATIC),
              MMAC_RX_IND_IMMEDIATE | MMAC_RX_IND_ISV_PROMISCUOUS);
    EXPECT_EQ(indicated_[0].block.notForIndication, 0);
    EXPECT_EQ(lent(), before - 1);  // the raw frame holds its buffer until it comes back
    give_back();
    EXPECT_EQ(lent(), before);
    keep_ = false;

    // A fragment for us: the copy first (static), then the frame itself.
    rx::Frame frag = from_ap();
    frag.fc1 = 0x06;  // FromDS, More Fragments
    frag.sequence = 0x200;
    mpdu(frag.bytes());
    ASSERT_EQ(indicated_.size(), 2u);
    EXPECT_EQ(indicated_[1].data, frag.bytes());
    EXPECT_NE(indicated_[1].block.flags & MMAC_RX_IND_STATIC, 0u);
    EXPECT_NE(indicated_[1].block.flags & MMAC_RX_IND_IMMEDIATE, 0u);
    frag.fc1 = 0x02;
    frag.fragment = 1;
    mpdu(frag.bytes());
    // The last fragment's copy, then the reassembled MSDU.
    ASSERT_EQ(indicated_.size(), 4u);
    EXPECT_NE(indicated_[2].block.flags & MMAC_RX_IND_IMMEDIATE, 0u);
    EXPECT_EQ(indicated_[3].block.flags & MMAC_RX_IND_IMMEDIATE, 0u);
    EXPECT_EQ(indicated_[3].fragments, 2);
    EXPECT_EQ(lent(), before);

    // Without an ISV mode the raw frame carries no ISV mark.
    ASSERT_EQ(isv(MRX_ISV_MODE_OFF), STATUS_SUCCESS);
    c->rxFilter |= MRX_FILTER_PROMISCUOUS;
    mpdu(foreign());
    ASSERT_EQ(indicated_.size(), 5u);
    EXPECT_EQ(indicated_[4].block.flags & (MMAC_RX_IND_IMMEDIATE | MMAC_RX_IND_ISV_PROMISCUOUS), MMAC_RX_IND_IMMEDIATE);
}

// With the ring low the raw frame is copied out of its receive buffer, which
// the NIC layer takes back when the flow ends.
TEST_F(RxMonitorTest, ARawFrameWithTheRingLowIsCopied) {
    ASSERT_EQ(isv(0), STATUS_SUCCESS);
    rxService()->packetFilter = MRX_PACKET_FILTER_DEFAULT | MRX_PACKET_FILTER_PROMISCUOUS;
    keep_ = true;
    std::vector<uint8_t> f = foreign();
    uint16_t sequence = 1;
    while (lent() >= ring()->lowWater) {
        f[22] = static_cast<uint8_t>(sequence++ << 4);
        mpdu(f);
    }
    const size_t held = indicated_.size();
    f[22] = 0x70;
    mpdu(f);
    ASSERT_EQ(indicated_.size(), held + 1);
    EXPECT_EQ(indicated_.back().data, f);
    EXPECT_NE(indicated_.back().block.flags & MMAC_RX_IND_DRIVER_MEMORY, 0u);
}

// RX-header mode: each frame is also indicated as a record {32 bytes, L, the
// 60-byte head, the MAC header, the status word} of L + 36 bytes; with
// numbering, a frame with a sequence control sets the counter, one without
// gets the next number in its record, and the RX-header notification's
// first word is overwritten with the counter.
TEST_F(RxMonitorTest, TheRxHeaderModeNumbersTheRecords) {
    open_diagnostics();  // a diagnostic OID
    ULONG two = 1;
    EXPECT_EQ(set(OID_SV_RX_HDR_MODE, &two, 2), STATUS_WLAN_BAD_REQUEST);
    ULONG mode = 3;
    ASSERT_EQ(set(OID_SV_RX_HDR_MODE, &mode, sizeof mode), STATUS_SUCCESS);
    rx::Frame a = from_ap();
    a.sequence = 0x123;
    air(a.bytes());
    ASSERT_EQ(indicated_.size(), 2u);
    const rx::Indicated& r = indicated_[0];
    const ULONG L = 60 + 26 + 4;
    ASSERT_EQ(r.data.size(), L + 36);
    EXPECT_EQ(r.block.flags, MMAC_RX_IND_RX_HEADER | MMAC_RX_IND_DRIVER_MEMORY);
    EXPECT_EQ(r.data[32] | r.data[33] << 8, static_cast<int>(L));
    const std::vector<uint8_t> n = rx::rx_frame_notification(a.bytes(), {});
    EXPECT_TRUE(std::equal(n.begin(), n.begin() + 60, r.data.begin() + 36));
    const std::vector<uint8_t> ab = a.bytes();
    EXPECT_TRUE(std::equal(ab.begin(), ab.begin() + 26, r.data.begin() + 96));
    EXPECT_EQ(indicated_[1].data, a.bytes());  // the frame itself goes on
    EXPECT_EQ(mrxMonitor(rxService())->rxHeaderCounter, 0x1230);

    rx::Frame b = from_ap();
    b.sequence = 0;
    air(b.bytes());
    ASSERT_EQ(indicated_.size(), 4u);
    EXPECT_EQ(indicated_[2].data[96 + 22] | indicated_[2].data[96 + 23] << 8, 0x1231);

    hmacup::statuses.clear();
    device().notify(NTFY_RX_HDR, {0xAA, 0xBB, 0xCC, 0xDD});
    settle();
    const auto seen = indicated(MMAC_STATUS_NOTIFICATION_BASE + NTFY_RX_HDR);
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_GE(seen[0].bytes.size(), 6u);
    EXPECT_EQ(seen[0].bytes[4] | seen[0].bytes[5] << 8, 0x1231);

    // Off: no record, the notification left alone.
    mode = 0;
    ASSERT_EQ(set(OID_SV_RX_HDR_MODE, &mode, sizeof mode), STATUS_SUCCESS);
    air(b.bytes());
    EXPECT_EQ(indicated_.size(), 5u);
}

// A QoS CF-Poll posts its 40-byte record: the frame's first 26 bytes, 0,
// two time stamp words.
TEST_F(RxMonitorTest, AQosCfPollIsPosted) {
    static std::vector<std::vector<uint8_t>> polls;
    polls.clear();
    fpRegisterEvent(fp(), MMAC_EV_RX_CTRL_FRAME_POLL, 1, [](SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
        const auto* b = static_cast<const uint8_t*>(e->payload);
        polls.emplace_back(b, b + e->length);
        return STATUS_SUCCESS;
    });
    rx::Frame f = from_ap();
    f.fc0 = 0xA8;  // QoS data + CF-Poll
    air(f.bytes());
    ASSERT_EQ(polls.size(), 1u);
    ASSERT_EQ(polls[0].size(), 40u);
    const std::vector<uint8_t> fb = f.bytes();
    EXPECT_TRUE(std::equal(fb.begin(), fb.begin() + 26, polls[0].begin()));
    EXPECT_EQ(polls[0][26] | polls[0][27], 0);
    air(from_ap().bytes());
    EXPECT_EQ(polls.size(), 1u);
}

// A copy of a sent frame: its header from the fragment's inline buffer, the
// bytes behind it, the packet's data without the Ethernet header; channel
// from the RXON sent, the rate from the transmit result. A frame the
// firmware dropped unsent is not copied, nor one larger than the buffer.
TEST_F(RxMonitorTest, ASentFrameIsCopiedInModeOne) {
    ASSERT_EQ(isv(MRX_ISV_MODE_TX_COPY), STATUS_SUCCESS);
    static MMAC_RX_CONTEXT* service = nullptr;
    service = rxService();
    fpRegisterEvent(fp(), MMAC_EV_ADD_CLIENT, service->header.serviceIndex,
                    [](SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) { return prvmRXHandleTxComplete(s, flow, e); });
    auto* frag = new MMAC_FRAG_DESC{};
    const uint8_t header[24] = {0x08, 0x01, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 0x40, 0};
    std::memcpy(frag->inlineBuffer + 52, header, sizeof header);
    const uint8_t llc[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
    std::memcpy(frag->inlineBuffer + 76, llc, sizeof llc);
    frag->bufferLength = 84;
    const uint8_t response[8] = {0, 0, 0, 0x0D, 0, 0, 0, 0};
    MSCD_TX_COMPLETE done{};
    done.descriptor = frag;
    done.response = response;
    done.status = 0;
    ASSERT_EQ(post(MMAC_EV_ADD_CLIENT, &done, sizeof done), STATUS_SUCCESS);
    ASSERT_EQ(indicated_.size(), 1u);
    std::vector<uint8_t> expected(header, header + 24);
    expected.insert(expected.end(), llc, llc + 8);
    EXPECT_EQ(indicated_[0].data, expected);
    EXPECT_EQ(indicated_[0].block.flags & 0x3F, MMAC_RX_IND_STATIC | MMAC_RX_IND_IMMEDIATE |
                                                    MMAC_RX_IND_ISV_PROMISCUOUS | MMAC_RX_IND_DRIVER_MEMORY);
    EXPECT_EQ(indicated_[0].block.status & 3u, 3u);
    EXPECT_EQ(indicated_[0].block.phyInfo.channel, stored(MIB_VORD_RXON_SENT).channel);
    EXPECT_EQ(indicated_[0].block.phyInfo.rateCode, 0x0D);
    done.status = static_cast<ULONG>(STATUS_WLAN_TX_FRAME_FAILED);
    ASSERT_EQ(post(MMAC_EV_ADD_CLIENT, &done, sizeof done), STATUS_SUCCESS);
    EXPECT_EQ(indicated_.size(), 1u);
    delete frag;
}

// The noise of every frame (the older family's notifications carry it):
// per channel the average of the last 32 samples, copied into the MSDUs of
// channels 1 to 14 (0x7FFFFFFF without samples) and printed by view 9 less
// 95 for the channels that have samples only.
class RxNoiseTest : public RxMonitorTest {
protected:
    dev::Family family() const override { return dev::Family::QNL; }
    void qnl(uint16_t channel, bool band24, uint8_t noise) {
        std::vector<uint8_t> frame = from_ap().bytes();
        frame[22] = static_cast<uint8_t>(sequence_ << 4);
        frame[23] = static_cast<uint8_t>(sequence_++ >> 4);
        std::vector<uint8_t> n{0, 0, 60, 0, noise, 0, 0, 0};
        const uint16_t flags = band24 ? 1 : 0;
        n.insert(n.end(), {static_cast<uint8_t>(channel), static_cast<uint8_t>(channel >> 8), static_cast<uint8_t>(flags),
                           0, 0, 13, static_cast<uint8_t>(frame.size()), static_cast<uint8_t>(frame.size() >> 8)});
        n.insert(n.end(), frame.begin(), frame.end());
        n.insert(n.end(), {3, 0, 0, 0});
        n.insert(n.end(), 12, 0);
        device().notify(NTFY_QNL_RX_FRAME, n);
        settle();
    }
    std::string view() {
        char text[4096] = {};
        PLOV_PAGE v{{text, 0, sizeof text}, PLOV_VIEW_NOISE_INFO, nullptr};
        PLOV_PAGE* p = &v;
        EXPECT_EQ(post(MMAC_EV_PLOV_STA_TBL_VIEW, &p, sizeof p), STATUS_SUCCESS);
        return std::string(text);
    }
    uint16_t sequence_ = 1;
};

TEST_F(RxNoiseTest, TheViewPrintsTheAveragesOfSampledChannelsOnly) {
    qnl(6, true, 0);  // no sample
    ASSERT_EQ(indicated_.size(), 1u);
    EXPECT_EQ(indicated_[0].block.phyInfo.noiseAverage, 0x7FFFFFFFu);
    // Samples 30 and 40: noise byte - 128.
    qnl(6, true, 30);
    qnl(6, true, 40);
    ASSERT_EQ(indicated_.size(), 3u);
    EXPECT_EQ(static_cast<LONG>(indicated_[2].block.phyInfo.noiseAverage), (30 - 128 + 40 - 128) / 2);
    for (int i = 0; i < 32; ++i) qnl(36, false, 100);
    qnl(36, false, 132);  // the window slides: 31 of 100, one of 132
    EXPECT_EQ(mrxMonitor(rxService())->noise52[36].average, (31 * (100 - 128) + (132 - 128)) / 32);
    const std::string v = view();
    EXPECT_EQ(v, "Band 2.4 Noise info\n"
                 "Channel    6       avg. Noise  -188\n"
                 "Band 5.2 Noise info\n"
                 "Channel   36       avg. Noise  -122\n");
}

}  // namespace
