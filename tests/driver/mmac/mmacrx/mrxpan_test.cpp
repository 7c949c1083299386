// PAN clients' power save on receive: the Power Management bit of a client's
// frames, its PS-Polls, the firmware's release and what follows it.
#include <gtest/gtest.h>

#include "common/mib/miblock.h"
#include "common/mib/mibstatbl.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacpanclient.h"
#include "mmac/mmacconnection/mcnct.h"
#include "mmac/mmacconnection/mcnctservice.h"
#include "support/pan_client.h"
#include "support/rx_fixture.h"

namespace {

constexpr std::array<uint8_t, 6> kClient{0x02, 0xC1, 0x1E, 0x00, 0x00, 0x05};
constexpr uint32_t kPanContext = 2u << 22;
constexpr ULONG kAwakeMask = MIB_ORD_PAN_PS_STA_MASK;

class RxPanTest : public RxTest {
protected:
    // A PAN client as the soft access point leaves it: its record (key type
    // 1) and its station in the firmware, asleep.
    static NTSTATUS AddClient(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT* e) {
        RxPanTest* self = *static_cast<RxPanTest**>(e->payload);
        PVOID main = nullptr;
        const NTSTATUS s = panclient::add(self->fp(), self->mib(), flow, kClient, &self->client_, &main);
        self->words_ = mmacPanClientWords(main);
        return s;
    }
    void SetUp() override {
        RxTest::SetUp();
        RXON_CMD pan = stored(MIB_VORD_RXON_SENT);
        std::memcpy(pan.bssid, me_.data(), 6);
        ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_PAN_RXON_SENT, sizeof pan, &pan), STATUS_SUCCESS);
        fpRegisterEvent(fp(), MMAC_EV_ADD_CLIENT, 1, AddClient);
        RxPanTest* self = this;
        ASSERT_EQ(post(MMAC_EV_ADD_CLIENT, &self, sizeof self), STATUS_SUCCESS);
        settle();
        index_ = client_.stationId;
        ASSERT_TRUE(device().firmware().stations.contains(index_));
        // Each PS-Poll event the scheduler sees is counted here.
        fpRegisterEvent(fp(), MMAC_EV_PAN_PS_POLL, 1, CountPsPoll);
        psPolls() = 0;
        hmacup::statuses.clear();
        device().clear_logs();
    }
    static int& psPolls() {
        static int n = 0;
        return n;
    }
    static NTSTATUS CountPsPoll(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) {
        ++psPolls();
        return STATUS_SUCCESS;
    }
    // A frame of the client through the PAN context.
    void from_client(const std::vector<uint8_t>& frame) {
        device().notify(NTFY_RX_PHY, rx::rx_phy_notification({}));
        device().notify(NTFY_RX_MPDU, rx::rx_mpdu_notification(frame, 0x3 | kPanContext));
        settle();
    }
    std::vector<uint8_t> data(bool powerManagement) const {
        rx::Frame f;
        f.fc0 = 0x08;
        f.fc1 = static_cast<uint8_t>(0x01 | (powerManagement ? 0x10 : 0));
        f.a1 = me_;
        f.a2 = kClient;
        f.a3 = rx::kSource;
        f.tid = -1;
        return f.bytes();
    }
    std::vector<uint8_t> ps_poll(const std::array<uint8_t, 6>& sender = kClient) const {
        std::vector<uint8_t> f{0xA4, 0x00, 0x01, 0xC0};  // AID 1
        f.insert(f.end(), me_.begin(), me_.end());
        f.insert(f.end(), sender.begin(), sender.end());
        return f;
    }
    ADD_STA_CMD last_add_sta() {
        const auto adds = commands(HC_ADD_STA);
        ADD_STA_CMD sent{};
        if (!adds.empty())
            std::memcpy(&sent, adds.back()->payload.data(), std::min(sizeof sent, adds.back()->payload.size()));
        return sent;
    }
    ULONG bit() const { return 1u << index_; }

    ADD_STA_CMD client_{};
    MMAC_PAN_CLIENT_WORDS* words_ = nullptr;
    UCHAR index_ = 0;
};

// Power Management clear from an asleep client wakes it once; set puts an
// awake client back to sleep without a command. A management frame other
// than an action frame says nothing of the client's sleep.
TEST_F(RxPanTest, ThePowerManagementBitWakesAndSleepsTheClient) {
    from_client(data(false));
    EXPECT_EQ(lower(kAwakeMask) & bit(), bit());
    ASSERT_EQ(commands(HC_ADD_STA).size(), 1u);
    const ADD_STA_CMD sent = last_add_sta();
    EXPECT_EQ(sent.mode, ADD_STA_MODE_MODIFY);
    EXPECT_EQ(sent.stationId, index_);
    EXPECT_EQ(sent.stationFlags & STA_FLG_POWER_SAVE, 0u);
    EXPECT_EQ(sent.stationFlagsMask & STA_FLG_POWER_SAVE, STA_FLG_POWER_SAVE);
    EXPECT_EQ(sent.stationFlags & STA_FLG_PAN, STA_FLG_PAN);
    // The firmware's station is awake now.
    EXPECT_EQ(device().firmware().stations.at(index_).station_flags & STA_FLG_POWER_SAVE, 0u);
    EXPECT_EQ(psPolls(), 1);

    from_client(data(false));
    EXPECT_EQ(commands(HC_ADD_STA).size(), 1u);
    EXPECT_EQ(psPolls(), 1);

    rx::Frame probe;
    probe.fc0 = 0x40;
    probe.fc1 = 0x10;
    probe.a1 = me_;
    probe.a2 = kClient;
    probe.a3 = me_;
    probe.tid = -1;
    probe.body = {0, 0};
    from_client(probe.bytes());
    EXPECT_EQ(lower(kAwakeMask) & bit(), bit());

    from_client(data(true));
    EXPECT_EQ(lower(kAwakeMask) & bit(), 0u);
    EXPECT_EQ(commands(HC_ADD_STA).size(), 1u);
    EXPECT_EQ(psPolls(), 2);
    from_client(data(true));
    EXPECT_EQ(psPolls(), 2);
}

// A client being drained is not woken.
TEST_F(RxPanTest, ADrainedClientStaysAsleep) {
    words_->drainInProgress = 1;
    from_client(data(false));
    EXPECT_EQ(lower(kAwakeMask) & bit(), 0u);
    EXPECT_TRUE(commands(HC_ADD_STA).empty());
    from_client(ps_poll());
    EXPECT_TRUE(commands(HC_ADD_STA).empty());
    EXPECT_EQ(psPolls(), 0);
}

// A PS-Poll of a sleeping client releases one frame; the firmware's answer
// marks it answered, counts it pending and, with nothing buffered in the
// driver, asks the upper MAC for a null-data frame.
TEST_F(RxPanTest, APsPollReleasesOneFrameAndItsAnswerIsCounted) {
    for (const bool buffered : {false, true}) {
        SCOPED_TRACE(buffered);
        set_ordinal(MIB_ORD_PAN_TIM_STA_MASK, buffered ? bit() : 0);
        set_ordinal(MIB_ORD_PS_POLL_PENDING, 0);
        words_->psPollReleases = 0;
        words_->psPollAnswered = 0;
        hmacup::statuses.clear();
        device().clear_logs();
        psPolls() = 0;
        from_client(ps_poll());
        ASSERT_EQ(commands(HC_ADD_STA).size(), 1u);
        const ADD_STA_CMD sent = last_add_sta();
        EXPECT_EQ(sent.mode, ADD_STA_MODE_MODIFY);
        EXPECT_EQ(sent.stationId, index_);
        EXPECT_EQ(sent.modifyMask, MRX_ADD_STA_MODIFY_SLEEP_TX);
        EXPECT_EQ(sent.stationFlags, 0u);
        EXPECT_EQ(sent.stationFlagsMask, 0u);
        EXPECT_EQ(sent.sleepTxCount, 1u);
        EXPECT_EQ(words_->psPollReleases, 1u);
        EXPECT_EQ(words_->psPollAnswered, 1);
        EXPECT_EQ(lower(MIB_ORD_PS_POLL_PENDING), 1u);
        EXPECT_EQ(psPolls(), 1);
        const auto nullData = indicated(MRX_STATUS_PAN_NULL_DATA);
        if (buffered) {
            EXPECT_TRUE(nullData.empty());
            continue;
        }
        ASSERT_EQ(nullData.size(), 1u);
        std::vector<UCHAR> expected(kClient.begin(), kClient.end());
        expected.insert(expected.end(), {0, 0, 1, 0, 0, 0, 0x00, 0x00, 0x08, 0x00});
        EXPECT_EQ(nullData[0].bytes, expected);
    }
}

// A second PS-Poll while a release is in flight only wakes the scheduler; an
// awake client's PS-Poll, a broadcast sender's and a stranger's are ignored.
TEST_F(RxPanTest, PsPollsThatReleaseNothing) {
    words_->psPollReleases = 1;
    from_client(ps_poll());
    EXPECT_TRUE(commands(HC_ADD_STA).empty());
    EXPECT_EQ(psPolls(), 1);
    EXPECT_EQ(words_->psPollReleases, 1u);

    words_->psPollReleases = 0;
    set_ordinal(kAwakeMask, bit());
    from_client(ps_poll());
    from_client(ps_poll({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    set_ordinal(kAwakeMask, 0);
    from_client(ps_poll({0x02, 0x99, 0, 0, 0, 1}));
    EXPECT_TRUE(commands(HC_ADD_STA).empty());
    EXPECT_EQ(psPolls(), 1);
    EXPECT_EQ(words_->psPollReleases, 0u);
}

// The completion of a release: a refused one takes its count back; one that
// finds no release in flight any more (a flush gave it back) is ignored.
TEST_F(RxPanTest, ReleaseAnswersThatAreNotCounted) {
    auto* c = rxService();
    struct {
        const char* name;
        UCHAR id, status;
        ULONG inFlight, expectedInFlight;
    } cases[] = {
        {"refused", static_cast<UCHAR>(HC_ADD_STA), 4, 1, 0},
        {"another command", 0x10, 1, 1, 0},
        {"nothing in flight", static_cast<UCHAR>(HC_ADD_STA), 1, 0, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        words_->psPollReleases = k.inFlight;
        words_->psPollAnswered = 0;
        set_ordinal(MIB_ORD_PS_POLL_PENDING, 0);
        hmacup::statuses.clear();
        psPolls() = 0;
        // The answer as the ring delivers it: its length word in front.
        struct {
            ULONG length;
            MCNCT_ADD_STA_RESPONSE response;
        } packet{sizeof(MCNCT_ADD_STA_RESPONSE), {{k.id, 0, 0, 0}, k.status}};
        TFD_CMD_SLOT_WORDS slot{index_, nullptr, 0, 1};
        hcPsPollCb(c, &packet.response.header, &slot);
        settle();
        EXPECT_EQ(words_->psPollReleases, k.expectedInFlight);
        EXPECT_EQ(words_->psPollAnswered, 0);
        EXPECT_EQ(lower(MIB_ORD_PS_POLL_PENDING), 0u);
        EXPECT_TRUE(indicated(MRX_STATUS_PAN_NULL_DATA).empty());
        EXPECT_EQ(psPolls(), 0);
    }
}

}  // namespace
