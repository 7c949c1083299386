// What the connection policy asks of the lower MAC, on the whole driver joined
// to the fixture's AP: the radio for a connection (the firmware's grant,
// Bluetooth's busy or silence, and the release), the missed-beacon
// threshold handed to the firmware, and the firmware's missed-beacons
// notifications reaching the upper MAC with their count.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "adaptationlayer/adlcommon/adloids.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "mmac/mmacal/mmacordinals.h"
#include "sim/registry.h"
#include "standins.h"
#include "support/host_fixture.h"
#include "tesk/mhiff.h"

namespace {

constexpr ULONG kRecorder = HMAC_NUM_SERVICES;

struct Heard {
    ULONG event;
    std::vector<uint8_t> payload;  // the status's buffer, as far as its length goes
    uint32_t consecutive = 0;      // missed beacons: the count at byte 4
    uint32_t written = 0;          // missed beacons: the length word the device wrote
};
std::vector<Heard> g_heard;

NTSTATUS Record(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    if (e->payload == nullptr || e->length < sizeof(HMAC_STATUS_INDICATION)) return STATUS_SUCCESS;
    HMAC_STATUS_INDICATION s;
    std::memcpy(&s, e->payload, sizeof s);
    Heard h{e->id, {}};
    const auto* b = static_cast<const uint8_t*>(s.buffer);
    if (b != nullptr) h.payload.assign(b, b + s.length);
    if (e->id == HMAC_EV_CONSEC_MISSED_BCONS && b != nullptr) {
        // The receive buffer's length word in front of the notification: what the device wrote.
        uint32_t word = 0;
        std::memcpy(&word, b - sizeof word, sizeof word);
        h.written = word & 0x3FFF;
        if (h.written >= 8) std::memcpy(&h.consecutive, b + 4, sizeof h.consecutive);
    }
    g_heard.push_back(h);
    return STATUS_SUCCESS;
}

bool g_linkLost = false;
NTSTATUS RecordLinkLost(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) {
    g_linkLost = true;
    return STATUS_SUCCESS;
}

class LinkWatchHostTest : public HostedDriverTest {
protected:
    void SetUp() override {
        standins::reset();
        g_heard.clear();
        g_linkLost = false;
        HostedDriverTest::SetUp();
        for (ULONG e : {HMAC_EV_COEX_RF_ACTIVE, HMAC_EV_COEX_RF_BUSY, HMAC_EV_CONSEC_MISSED_BCONS})
            fpRegisterEvent(ctx_->upperMac, e, kRecorder, Record);
    }
    void TearDown() override {
        HostedDriverTest::TearDown();
        standins::reset();
    }
    NTSTATUS lower_set(ULONG oid, std::vector<uint8_t> buffer) {
        ULONG read = 0, needed = 0;
        return hmacAlPtSetInformation(ctx_->upperMac, oid, buffer.data(), static_cast<ULONG>(buffer.size()), &read,
                                      &needed);
    }
    std::vector<ULONG> events() const {
        std::vector<ULONG> v;
        for (const Heard& h : g_heard) v.push_back(h.event);
        return v;
    }
    size_t commands(UCHAR id) const {
        size_t n = 0;
        for (const auto& c : adapter_->command_log()) n += c.id == id;
        return n;
    }
    void beacon_heard() {
        dev::Adapter::AirRx rx;
        rx.frame = beacon::frame(spec_);
        rx.channel = spec_.channel;
        ASSERT_TRUE(adapter_->air_receive(rx));
    }
    // Runs `intervals` of the AP's beacon interval, its beacon heard in each
    // when `beacons`, and what the upper MAC heard meanwhile.
    std::vector<Heard> run(unsigned intervals, bool beacons) {
        const size_t from = g_heard.size();
        for (unsigned i = 0; i < intervals; ++i) {
            if (beacons) beacon_heard();
            host_.run(spec_.interval * 1024 / 1000);
        }
        return {g_heard.begin() + static_cast<long>(from), g_heard.end()};
    }
};

// With coexistence on, a connection's radio request goes to the firmware as
// envelope 5: granted once the firmware answers (one byte 0 with the status),
// taken again by Bluetooth, or left unanswered while Bluetooth holds the radio
// past the retry wait; the release closes the envelope.
class LinkWatchCoexTest : public LinkWatchHostTest {
protected:
    void configure() override { sim::registry_set_integer(sim::test_adapter_handle(), "CoexistenceEnabled", 1); }
};

TEST_F(LinkWatchCoexTest, TheConnectionsRadioRequestIsAnsweredByTheFirmware) {
    using Bt = dev::Adapter::BluetoothActivity;
    constexpr size_t kConnection = 5;
    const struct {
        const char* name;
        std::vector<Bt> bluetooth;
        uint64_t waitMs;
        std::vector<ULONG> heard;
    } kCases[] = {
        {"granted", {}, 2, {HMAC_EV_COEX_RF_ACTIVE}},
        {"taken", {Bt{1, 5, 6, 0}}, 10, {HMAC_EV_COEX_RF_ACTIVE, HMAC_EV_COEX_RF_BUSY}},
        {"unanswered", {Bt{0, 300, 6, 0}}, 320, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        g_heard.clear();
        adapter_->set_bluetooth(c.bluetooth);
        ASSERT_EQ(lower_set(OID_ZWLAN_COEX_REQUEST_RF, {7, 0}), STATUS_SUCCESS);
        EXPECT_TRUE(g_heard.empty()) << "answered within the request";
        host_.run(c.waitMs);
        // The envelope command reaches the firmware through the command queue.
        EXPECT_TRUE(adapter_->firmware().coex_open[kConnection]);
        std::vector<ULONG> coex;
        for (const Heard& h : g_heard) {
            if (h.event == HMAC_EV_CONSEC_MISSED_BCONS) continue;
            coex.push_back(h.event);
            EXPECT_EQ(h.payload, (std::vector<uint8_t>{0}));
        }
        EXPECT_EQ(coex, c.heard);
        ASSERT_EQ(lower_set(OID_ZWLAN_COEX_RELEASE_RF, {8, 0}), STATUS_SUCCESS);
        host_.run(2);
        EXPECT_FALSE(adapter_->firmware().coex_open[kConnection]);
    }
}

// The threshold goes to the firmware as it came (exactly four bytes, not
// while the radio is off); the firmware reports from that count on, at each
// miss, until a beacon comes again.
TEST_F(LinkWatchHostTest, TheThresholdReachesTheFirmwareAndItsNotificationsTheUpperMac) {
    EXPECT_NE(lower_set(OID_ZWLAN_SET_BEACON_NOTIFICATION_THRESHOLD, {8, 0, 0}), STATUS_SUCCESS);
    EXPECT_NE(lower_set(OID_ZWLAN_SET_BEACON_NOTIFICATION_THRESHOLD, {8, 0, 0, 0, 0}), STATUS_SUCCESS);
    MIB_ORD_TBL* lower = fpGetMib(ctx_->lowerMac)->ordTbl;
    ASSERT_EQ(mibOrdTblSet(lower, MIB_ORD_RADIO_OFF, 1), STATUS_SUCCESS);
    EXPECT_EQ(lower_set(OID_ZWLAN_SET_BEACON_NOTIFICATION_THRESHOLD, {3, 0, 0, 0}), STATUS_SUCCESS);
    ASSERT_EQ(mibOrdTblSet(lower, MIB_ORD_RADIO_OFF, 0), STATUS_SUCCESS);
    host_.run(2);
    EXPECT_EQ(commands(HC_BEACON_NOTIFICATION_THRESHOLD), 0u);

    ASSERT_EQ(lower_set(OID_ZWLAN_SET_BEACON_NOTIFICATION_THRESHOLD, {8, 0, 0, 0}), STATUS_SUCCESS);
    host_.run(2);
    ASSERT_EQ(commands(HC_BEACON_NOTIFICATION_THRESHOLD), 1u);
    EXPECT_EQ(adapter_->command_log().back().payload, (std::vector<uint8_t>{8, 0, 0, 0}));
    EXPECT_EQ(adapter_->firmware().beacon_miss_threshold, 8u);

    // Silent, the firmware reports from the eighth miss on, each miss; a
    // beacon ends the run and the count starts again. (The policy's watch,
    // which would end the link at the eighth, is left out here.)
    SERVICE_HEADER* policy = fpGetServiceByName(ctx_->upperMac, HPOLICY_SERVICE_NAME);
    ASSERT_NE(policy, nullptr);
    fpUnregisterEvent(ctx_->upperMac, HMAC_EV_CONSEC_MISSED_BCONS, policy->serviceIndex);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_TRUE(run(4, true).empty()) << "the AP beacons";
        EXPECT_EQ(adapter_->consecutive_missed_beacons(), 0u);
        const std::vector<Heard> lost = run(12, false);
        const uint32_t misses = adapter_->consecutive_missed_beacons();
        ASSERT_GE(misses, 10u);
        std::vector<uint32_t> counts, expected;
        for (uint32_t n = 8; n <= misses; ++n) expected.push_back(n);
        for (const Heard& h : lost) {
            EXPECT_EQ(h.event, HMAC_EV_CONSEC_MISSED_BCONS);
            EXPECT_GE(h.written, 20u) << "the header and the four counters";
            counts.push_back(h.consecutive);
        }
        EXPECT_EQ(counts, expected);
    }
}

// With the policy's watch, the firmware's notification at the eighth miss
// (the threshold the policy sent) ends the link; a miss fewer does not.
TEST_F(LinkWatchHostTest, TheEighthMissedBeaconEndsTheLink) {
    fpRegisterEvent(ctx_->upperMac, HMAC_EV_DISCNCT_MISSED_BCONS, kRecorder, RecordLinkLost);
    ASSERT_EQ(lower_set(OID_ZWLAN_SET_BEACON_NOTIFICATION_THRESHOLD, {8, 0, 0, 0}), STATUS_SUCCESS);
    host_.run(2);
    run(2, true);
    ASSERT_TRUE(rxhost::media_connected(ctx_));
    auto lost = [&] { return g_linkLost; };
    // Seven intervals without a beacon (the last look half an interval into the eighth).
    run(7, false);
    EXPECT_FALSE(lost());
    EXPECT_TRUE(rxhost::media_connected(ctx_));
    run(2, false);
    EXPECT_TRUE(lost());
    EXPECT_EQ(adapter_->consecutive_missed_beacons(), 0u) << "no longer associated: nothing watched";
}

}  // namespace
