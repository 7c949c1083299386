// The QoS service through the whole driver with a WMM access point on the
// air: the WMM information element of the association request byte for
// byte, the response's EDCA parameters as the firmware holds them, a beacon
// with a new parameter-set count, the power-save permission that voice
// traffic takes away for 10 s, and U-APSD in lower-MAC ordinal 1378.
#include <gtest/gtest.h>

#include <memory>

#include "adaptationlayer/adlcommon/adloids.h"
#include "air/accesspoint.h"
#include "air/medium.h"
#include "hmac/hmacqos/hmacqos.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacpower/mmacpower.h"
#include "mmac/mmacscheduler/mmacscheduler.h"
#include "sim/registry.h"
#include "support/driver_test.h"
#include "host/wlanservice.h"
#include "support/rx_host.h"

namespace {

constexpr uint8_t kFcAssocRequest = 0x00, kFcQosData = 0x88;
constexpr size_t kHeader = 24;
constexpr ULONG kQosRequesterBit = 1u << HQOS_POWER_REQUESTER;

class QosHostTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        sim::set_miniport_host(&host_);
        config_.name = "wmm";
        config_.ssid = "wavrex-qos";
        config_.channel = 6;
        config_.wmm = true;
    }
    void TearDown() override {
        if (ap_) ap_->stop();
        if (ctx_ != nullptr) {
            host_.halt();
            host_.unload();
        }
        if (adapter_) adapter_->attach_air(nullptr);
        adapter_.reset();
        DriverTest::TearDown();
    }
    // `protocols`: the operating system's OID_DOT11_QOS_PARAMS first (bit 0
    // WMM, bit 1 802.11e); 0 leaves the driver's default.
    bool connect(uint8_t protocols = 0) {
        adapter_ = rxhost::plug(dev::Family::VLN84);
        adapter_->attach_air(&medium_);
        ap_ = std::make_unique<air::AccessPoint>(medium_, config_);
        ap_->start();
        ctx_ = rxhost::start(host_, *adapter_);
        if (ctx_ == nullptr) return false;
        if (protocols != 0 && host::WlanService(host_).set_qos_params(protocols) != NDIS_STATUS_SUCCESS) return false;
        beacon::Spec spec;
        spec.channel = config_.channel;
        return rxhost::join(host_, ctx_, *adapter_, spec, [](const char*, NTSTATUS s) { return s == STATUS_SUCCESS; },
                            ap_.get());
    }
    std::array<uint8_t, 6> me() const { return adapter_->firmware().rxon->node; }
    // Our (first) association request.
    std::vector<uint8_t> request() {
        for (const air::Frame& f : medium_.log())
            if (f.bytes.size() >= kHeader + 4 && f.bytes[0] == kFcAssocRequest &&
                std::equal(f.bytes.begin() + 10, f.bytes.begin() + 16, me().begin()))
                return f.bytes;
        return {};
    }
    // Its element of the id (the first), whole.
    std::vector<uint8_t> element(uint8_t id) {
        const std::vector<uint8_t> b = request();
        for (size_t at = kHeader + 4; at + 2 <= b.size() && at + 2 + b[at + 1] <= b.size(); at += 2 + b[at + 1])
            if (b[at] == id) return {b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + 2 + b[at + 1])};
        return {};
    }
    // The WMM information element of our (first) association request.
    std::vector<uint8_t> wmm_element() {
        for (const air::Frame& f : medium_.log()) {
            const auto& b = f.bytes;
            if (b.size() < kHeader + 4 || b[0] != kFcAssocRequest || !std::equal(b.begin() + 10, b.begin() + 16, me().begin()))
                continue;
            for (size_t at = kHeader + 4; at + 2 <= b.size() && at + 2 + b[at + 1] <= b.size(); at += 2 + b[at + 1])
                if (b[at] == 221 && b[at + 1] >= 4 && b[at + 2] == 0x00 && b[at + 3] == 0x50 && b[at + 4] == 0xF2 &&
                    b[at + 5] == 2)
                    return {b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + 2 + b[at + 1])};
            return {};
        }
        return {};
    }
    ULONG lower_ordinal(ULONG n) {
        ULONG v = 0;
        mibOrdTblGet(fpGetMib(ctx_->lowerMac)->ordTbl, n, &v);
        return v;
    }
    size_t qos_commands() {
        size_t n = 0;
        for (const auto& c : adapter_->command_log()) n += c.id == HC_QOS_PARAMS;
        return n;
    }
    struct Ac {
        unsigned cwMin, cwMax, aifsn, txop;
        bool operator==(const Ac&) const = default;
    };
    // HC_QOS_PARAMS as the firmware holds it: BE, BK, VI, VO.
    std::array<Ac, 4> firmware_params() {
        std::array<Ac, 4> a{};
        const auto& q = adapter_->firmware().qos;
        EXPECT_TRUE(q.has_value());
        if (!q) return a;
        const auto u16 = [&](size_t at) { return static_cast<unsigned>((*q)[at] | (*q)[at + 1] << 8); };
        for (size_t i = 0; i < 4; ++i)
            a[i] = {u16(4 + 8 * i), u16(6 + 8 * i), static_cast<unsigned>((*q)[8 + 8 * i] & 0x0F), u16(10 + 8 * i)};
        return a;
    }
    // The lower MAC's power-save vetoes (bit n: requester n allows).
    ULONG vetoes() {
        MPM_POWER_STATE_ANSWER a{};
        ULONG done = 0, needed = 0;
        EXPECT_EQ(mmacAlMpQueryInformation(ctx_->lowerMac, OID_ZWLAN_POWER_MGMT_STATE, &a, sizeof a, &done, &needed),
                  STATUS_SUCCESS);
        return a.vetoA;
    }
    // One frame of the operating system to the AP: IPv4 with the DSCP, one buffer.
    struct OsFrame {
        std::vector<uint8_t> bytes;
        MDL mdl{};
        NET_BUFFER nb{};
        NET_BUFFER_LIST list{};
    };
    void send_ipv4(uint8_t dscp) {
        auto f = std::make_unique<OsFrame>();
        f->bytes.assign(kHeader, 0);
        f->bytes[0] = 0x08;
        f->bytes[1] = 0x01;
        std::copy(config_.bssid.begin(), config_.bssid.end(), f->bytes.begin() + 4);
        const auto m = me();
        std::copy(m.begin(), m.end(), f->bytes.begin() + 10);
        std::fill_n(f->bytes.begin() + 16, 6, 0x02);
        for (uint8_t b : {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 0x45, static_cast<int>(dscp << 2), 0x00, 20,
                          0, 0, 0, 0, 64, 59, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2})
            f->bytes.push_back(static_cast<uint8_t>(b));
        const ULONG n = static_cast<ULONG>(f->bytes.size());
        f->mdl = MDL{nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, f->bytes.data(), f->bytes.data(), n, 0};
        f->nb.CurrentMdl = f->nb.MdlChain = &f->mdl;
        f->nb.DataLength = n;
        f->list.FirstNetBuffer = &f->nb;
        host_.send(&f->list);
        frames_.push_back(std::move(f));
        host_.run(5);
    }
    std::vector<unsigned> tids_on_air() {
        std::vector<unsigned> v;
        for (const air::Frame& f : medium_.log())
            if (f.bytes.size() >= kHeader + 2 && f.bytes[0] == kFcQosData &&
                std::equal(f.bytes.begin() + 10, f.bytes.begin() + 16, me().begin()))
                v.push_back(f.bytes[kHeader] & 0x0F);
        return v;
    }

    air::ApConfig config_;
    air::Medium medium_;
    host::Ndis6Host host_;
    std::unique_ptr<dev::Adapter> adapter_;
    std::unique_ptr<air::AccessPoint> ap_;
    ADAPTER_CONTEXT* ctx_ = nullptr;
    std::vector<std::unique_ptr<OsFrame>> frames_;
};

// AIFSN 0 in every record takes 3, 7, 2, 2 by position; ECWmin 4 with
// ECWmax 3 gives 15/15; the TXOP limits are in 32 us. A beacon with a new
// count brings the new parameters to the firmware.
TEST_F(QosHostTest, TheResponsesParametersReachTheFirmwareAndFollowTheBeacons) {
    for (size_t i = 0; i < 4; ++i) config_.edca.ac[i] = {false, 0, 4, 3, static_cast<uint16_t>(10 * i)};
    ASSERT_TRUE(connect());
    // Our request: 221, 7, 00-50-F2, type 2, subtype 0 (information), version 1, QoS info 0.
    EXPECT_EQ(wmm_element(), (std::vector<uint8_t>{221, 7, 0x00, 0x50, 0xF2, 2, 0, 1, 0}));
    const std::array<Ac, 4> want{{{15, 15, 3, 0}, {15, 15, 7, 320}, {15, 15, 2, 640}, {15, 15, 2, 960}}};
    EXPECT_EQ(firmware_params(), want);
    EXPECT_EQ(lower_ordinal(MIB_ORD_APSD_ENABLED), 0u);

    // The chains re-selected once associated (the calibration's default
    // antennas) send the RXON, and with it the parameters, once more.
    host_.run(300);
    const size_t sent = qos_commands();
    host_.run(300);
    EXPECT_EQ(qos_commands(), sent);  // the same count: nothing new
    ap_->config().edca.count = 1;
    ap_->config().edca.ac[3] = {false, 2, 2, 3, 47};
    host_.run(300);
    EXPECT_EQ(qos_commands(), sent + 1);
    EXPECT_EQ(firmware_params()[3], (Ac{3, 7, 2, 1504}));
}

// The AP offers U-APSD and the registry allows it: the request asks for it
// on the ACs of ApsdTriggerQueues (BE and VI: 0x08 | 0x02), and ordinal 1378
// says so.
TEST_F(QosHostTest, UapsdIsAskedForTheConfiguredQueues) {
    sim::registry_set_integer(sim::test_adapter_handle(), "TGeEnableBits", 0x37);
    sim::registry_set_integer(sim::test_adapter_handle(), "ApsdTriggerQueues", 0x05);
    config_.edca.uapsd = true;
    ASSERT_TRUE(connect());
    EXPECT_EQ(wmm_element(), (std::vector<uint8_t>{221, 7, 0x00, 0x50, 0xF2, 2, 0, 1, 0x0A}));
    EXPECT_EQ(lower_ordinal(MIB_ORD_APSD_ENABLED), 1u);
}

// An 802.11e AP (QoS capability, EDCA parameter set) with the operating
// system allowing 802.11e: our request carries the QoS capability bit with
// the block-ack bits of TGeEnableBits (39: immediate and delayed) and the QoS
// capability element {46, 1, 0}, no WMM element; the response's EDCA
// parameter set reaches the firmware.
TEST_F(QosHostTest, An80211eApGetsTheQosCapabilityAndGivesItsParameters) {
    config_.wmm = false;
    config_.qos = true;
    config_.edca.ac[2] = {false, 1, 3, 4, 100};
    ASSERT_TRUE(connect(HQOS_QOS_PROTOCOL_WMM | HQOS_QOS_PROTOCOL_TGE));
    const std::vector<uint8_t> r = request();
    ASSERT_GE(r.size(), kHeader + 2);
    const unsigned capability = r[kHeader] | r[kHeader + 1] << 8;
    EXPECT_EQ(capability & 0xCA00u, 0xC200u);  // QoS, both block-ack kinds, no APSD
    EXPECT_EQ(element(46), (std::vector<uint8_t>{46, 1, 0}));
    EXPECT_TRUE(wmm_element().empty());
    EXPECT_EQ(firmware_params()[2], (Ac{7, 15, 1, 3200}));
    EXPECT_EQ(firmware_params()[0], (Ac{15, 1023, 3, 0}));
}

// Voice traffic takes the QoS service's permission for power save away, 10 s
// after the last voice frame it gives it back; best effort changes nothing.
// VO under ACM leaves as VI.
TEST_F(QosHostTest, VoiceTrafficForbidsPowerSaveForTenSeconds) {
    config_.edca.ac[3].acm = true;
    ASSERT_TRUE(connect());
    EXPECT_NE(vetoes() & kQosRequesterBit, 0u);
    send_ipv4(0);
    EXPECT_NE(vetoes() & kQosRequesterBit, 0u);
    send_ipv4(56);  // UP 7, voice under ACM: video
    EXPECT_EQ(vetoes() & kQosRequesterBit, 0u);
    host_.run(5000);
    send_ipv4(40);  // UP 5, video: the 10 s start again
    host_.run(9000);
    EXPECT_EQ(vetoes() & kQosRequesterBit, 0u);
    host_.run(1100);
    EXPECT_NE(vetoes() & kQosRequesterBit, 0u);
    EXPECT_EQ(tids_on_air(), (std::vector<unsigned>{0, 5, 5}));
}

// A stream of video frames 100 ms apart: the permission comes back 10 s
// after the last of them, not after the first.
TEST_F(QosHostTest, AStreamKeepsPowerSaveAwayUntilTenSecondsAfterItsLastFrame) {
    ASSERT_TRUE(connect());
    for (int i = 0; i < 25; ++i) {
        send_ipv4(40);  // UP 5, video
        EXPECT_EQ(vetoes() & kQosRequesterBit, 0u) << i;
        host_.run(100);
    }
    // The last frame went 100 ms ago (and some of the send's own time).
    host_.run(9800);
    EXPECT_EQ(vetoes() & kQosRequesterBit, 0u);
    host_.run(300);
    EXPECT_NE(vetoes() & kQosRequesterBit, 0u);
}

// The BSS entries' admission scores as the beacons leave them: two 802.11e
// APs of different available admission capacity (0x3FFF + 3 * (capacity >> 1)),
// a WMM AP without a load element (0x3FFF) and an AP without QoS (0).
TEST_F(QosHostTest, TheAdmissionScoreFollowsTheAvailableCapacity) {
    struct Row {
        uint8_t last;  // of the BSSID
        bool qos, wmm;
        uint16_t capacity;
        ULONG score;
    };
    const Row rows[] = {{1, true, false, 1000, 0x3FFF + 3 * 500}, {2, true, false, 5000, 0x3FFF + 3 * 2500},
                        {3, false, true, 0, 0x3FFF}, {4, false, false, 0, 0}};
    adapter_ = rxhost::plug(dev::Family::VLN84);
    adapter_->attach_air(&medium_);
    std::vector<std::unique_ptr<air::AccessPoint>> aps;
    for (const Row& r : rows) {
        air::ApConfig c = config_;
        c.bssid[5] = r.last;
        c.qos = r.qos;
        c.wmm = r.wmm;
        c.bss_load.capacity = r.capacity;
        aps.push_back(std::make_unique<air::AccessPoint>(medium_, c));
        aps.back()->start();
    }
    ctx_ = rxhost::start(host_, *adapter_);
    ASSERT_NE(ctx_, nullptr);
    mibOrdTblSet(fpGetMib(ctx_->lowerMac)->ordTbl, MIB_ORD_DOT11_CURRENT_CHANNEL, config_.channel);
    rxhost::take_address(host_, ctx_);
    host_.run(500);
    for (size_t i = 0; i < aps.size(); ++i) {
        SCOPED_TRACE(i);
        const air::ApConfig& c = aps[i]->config();
        MIB_BSS_KEY key{};
        std::copy(c.bssid.begin(), c.bssid.end(), key.bssid);
        key.band = 0;
        key.ssidLength = static_cast<ULONG>(c.ssid.size());
        std::memcpy(key.ssid, c.ssid.data(), c.ssid.size());
        PVOID field = nullptr;
        ASSERT_EQ(mibBssTblGetFieldByBssKey(fpGetMib(ctx_->upperMac)->bssTbl, &key, MIB_BSS_FLD_POLICY, &field),
                  STATUS_SUCCESS);
        const auto* e = static_cast<const HMAC_BSS_ENTRY*>(field);
        EXPECT_EQ(e->qosAdmissionScore, rows[i].score);
        EXPECT_EQ(e->flags & HMAC_BSS_FLAG_QOS_SCORE_STALE, 0u);
    }
    for (auto& ap : aps) ap->stop();
}

}  // namespace
