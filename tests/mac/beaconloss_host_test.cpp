// A link lost to missed beacons, end to end: the operating system connects
// through its OIDs to an access point on the air; the AP's beacons stop, the
// adapter's firmware reports the misses from the policy's threshold on, the
// eighth ends the link and the system is told of the disassociation (38);
// once the AP beacons again the driver connects to it again on its own.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "air/accesspoint.h"
#include "air/medium.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "host/wlanservice.h"
#include "wvx/dot11status.h"
#include "sim/indications.h"
#include "support/driver_test.h"
#include "support/rx_host.h"
#include "wavrex-sim/apfile.h"

namespace {

constexpr ULONG kRecorder = HMAC_NUM_SERVICES;
std::vector<uint32_t> g_misses;  // each missed-beacons report's count
unsigned g_linkLost = 0;

NTSTATUS recordMisses(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    if (e->payload == nullptr || e->length < sizeof(HMAC_STATUS_INDICATION)) return STATUS_SUCCESS;
    HMAC_STATUS_INDICATION s;
    std::memcpy(&s, e->payload, sizeof s);
    uint32_t count = 0;
    if (s.buffer != nullptr && s.length >= 8) std::memcpy(&count, static_cast<const UCHAR*>(s.buffer) + 4, sizeof count);
    g_misses.push_back(count);
    return STATUS_SUCCESS;
}
NTSTATUS recordLinkLost(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) {
    ++g_linkLost;
    return STATUS_SUCCESS;
}

class BeaconLossTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        g_misses.clear();
        g_linkLost = 0;
        sim::set_miniport_host(&host_);
        adapter_ = rxhost::plug(dev::Family::VLN84);
        adapter_->attach_air(&medium_);
        config_ = apfile::connect_aps().front();
        config_.timeline.clear();
        ap_ = std::make_unique<air::AccessPoint>(medium_, config_);
        ap_->start();
        ctx_ = rxhost::start(host_, *adapter_);
        ASSERT_NE(ctx_, nullptr);
        for (ULONG e : {HMAC_EV_CONSEC_MISSED_BCONS}) fpRegisterEvent(ctx_->upperMac, e, kRecorder, recordMisses);
        fpRegisterEvent(ctx_->upperMac, HMAC_EV_DISCNCT_MISSED_BCONS, kRecorder, recordLinkLost);
    }
    void TearDown() override {
        if (ap_) ap_->stop();
        if (ctx_ != nullptr) {
            host_.halt();
            host_.unload();
        }
        adapter_->attach_air(nullptr);
        adapter_.reset();
        DriverTest::TearDown();
    }
    air::Mac own() const {
        air::Mac m{};
        if (adapter_->firmware().rxon) m = adapter_->firmware().rxon->node;
        return m;
    }
    bool associated() const {
        return ap_->state(own()) == air::AccessPoint::State::Associated && rxhost::media_connected(ctx_);
    }
    template <typename Done>
    bool runUntil(uint64_t budgetMs, Done done) {
        for (uint64_t t = 0; t < budgetMs && !done(); t += 10) host_.run(10);
        return done();
    }
    // The indications of a code from `from` on.
    std::vector<const sim::StatusIndication*> told(NDIS_STATUS code, size_t from) const {
        std::vector<const sim::StatusIndication*> v;
        for (size_t i = from; i < sim::status_indications().size(); ++i)
            if (sim::status_indications()[i].code == code) v.push_back(&sim::status_indications()[i]);
        return v;
    }
    static ULONG word(const sim::StatusIndication* i, size_t at) {
        ULONG v = 0xFFFFFFFF;
        if (i != nullptr && i->buffer.size() >= at + sizeof v) std::memcpy(&v, i->buffer.data() + at, sizeof v);
        return v;
    }

    air::Medium medium_;
    host::Ndis6Host host_;
    std::unique_ptr<dev::Adapter> adapter_;
    air::ApConfig config_;
    std::unique_ptr<air::AccessPoint> ap_;
    ADAPTER_CONTEXT* ctx_ = nullptr;
};

TEST_F(BeaconLossTest, TheSystemIsToldAndTheDriverReconnectsOnceTheApIsHeard) {
    host::WlanService os(host_);
    ASSERT_EQ(os.set_extsta(), NDIS_STATUS_SUCCESS);
    host::ConnectRequest request;
    request.ssid = config_.ssid;
    ASSERT_EQ(os.connect(request).status, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(runUntil(30000, [&] { return associated(); })) << "the first connection";
    const std::vector<const sim::StatusIndication*> first = told(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, 0);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(word(first.back(), offsetof(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, uStatus)), 0u);
    host_.run(500);
    EXPECT_TRUE(g_misses.empty()) << "beacons heard: no miss reported";

    const size_t from = sim::status_indications().size();
    ap_->set_beaconing(false);
    ASSERT_TRUE(runUntil(5000, [&] { return !told(NDIS_STATUS_DOT11_DISASSOCIATION, from).empty(); }));
    EXPECT_EQ(g_linkLost, 1u);
    ASSERT_FALSE(g_misses.empty());
    EXPECT_EQ(g_misses.front(), 8u) << "the first report at the policy's threshold";
    EXPECT_EQ(g_misses.back(), 8u) << "the eighth ended the link";
    const sim::StatusIndication* gone = told(NDIS_STATUS_DOT11_DISASSOCIATION, from).front();
    EXPECT_EQ(word(gone, offsetof(DOT11_DISASSOCIATION_PARAMETERS, uReason)), 38u);
    EXPECT_EQ(std::memcmp(gone->buffer.data() + offsetof(DOT11_DISASSOCIATION_PARAMETERS, MacAddr), config_.bssid.data(), 6),
              0);
    // Not an urgent reason: the media stays up through the termination's grace.
    EXPECT_TRUE(rxhost::media_connected(ctx_));
    // No frame of ours ended it: the AP still counts the station associated.
    EXPECT_EQ(ap_->state(own()), air::AccessPoint::State::Associated);
    EXPECT_TRUE(told(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, from).empty());

    // Heard again: the driver's own reconnection, without an OID of the system.
    const size_t lost = sim::status_indications().size();
    ap_->set_beaconing(true);
    ASSERT_TRUE(runUntil(30000, [&] {
        return !told(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, lost).empty() && associated();
    })) << "the reconnection";
    EXPECT_EQ(word(told(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, lost).back(),
                   offsetof(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, uStatus)),
              0u);
    EXPECT_FALSE(told(NDIS_STATUS_DOT11_ROAMING_START, lost).empty());
    EXPECT_EQ(g_linkLost, 1u);
    EXPECT_TRUE(rxhost::media_connected(ctx_));
}

}  // namespace
