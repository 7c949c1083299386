// The soft access point's clients: authentication and (re)association with
// their status codes and answers, the departures (reason codes, the drain,
// the history), transmit accounting and inactivity, in the whole driver.
// Requests reach the connection service as the management-frame service
// hands them on; the transmit completions of management frames are the
// test's (the air holds no station to acknowledge them).
#include <cstring>
#include <functional>

#include "sim/indications.h"
#include "support/pan_cnct_fixture.h"

NTSTATUS hPanCnctEvClientTxMngmntComplete(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);

namespace pancnct_clients {

using namespace pancnct;

constexpr ULONG kClientStepEvent = 1;  // an event of the test's own, in a flow
inline std::function<NTSTATUS(CURRENT_FLOW*)> g_clientStep;
inline int g_deliverSubtype = -1;  // the test's own completion, while it posts it
inline HPAN_CNCT_CONTEXT* g_clientPan = nullptr;
const std::string kNet = "wavrex-pan";  // the fixture's network
NTSTATUS prvClientRunStep(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT*) { return g_clientStep(flow); }
NTSTATUS prvClientMgmtComplete(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT* e);

constexpr std::array<uint8_t, 6> kSta{0x02, 0xC1, 0x1E, 0x00, 0x00, 0x21};
constexpr USHORT kCapShort = 0x0421;  // ESS, short preamble, short slot

// Elements of a request: SSID, then the rates given.
Bytes elements(const std::string& ssid, const Bytes& rates, const Bytes& extended = {}) {
    Bytes e{0, UCHAR(ssid.size())};
    e.insert(e.end(), ssid.begin(), ssid.end());
    e.push_back(1);
    e.push_back(UCHAR(rates.size()));
    e.insert(e.end(), rates.begin(), rates.end());
    if (!extended.empty()) {
        e.push_back(50);
        e.push_back(UCHAR(extended.size()));
        e.insert(e.end(), extended.begin(), extended.end());
    }
    return e;
}
const Bytes kG{0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};
const Bytes kGExt{0x30, 0x48, 0x60, 0x6C};
const Bytes kB{0x82, 0x84, 0x8B, 0x96};

class PanClientTest : public PanCnctTest {
protected:
    void bootClients(const std::vector<std::pair<const char*, uint32_t>>& registry = {}) {
        boot(registry);
        g_clientPan = pan();
        fpRegisterEvent(fp(), kClientStepEvent, kRecorder, prvClientRunStep);
        fpRegisterEvent(fp(), HMAC_EV_SEND_NULL_DATA_PAKET, kRecorder, recorder);
        fpUnregisterEvent(fp(), HMAC_EV_TX_MGMT_COMPLETE, HPAN_CNCT_SERVICE_ID);
        activate();
        fpUnregisterEvent(fp(), HMAC_EV_TX_MGMT_COMPLETE, HPAN_CNCT_SERVICE_ID);
        fpRegisterEvent(fp(), HMAC_EV_TX_MGMT_COMPLETE, kRecorder, prvClientMgmtComplete);
        seen_.clear();
    }
    void TearDown() override {
        g_clientPan = nullptr;
        PanCnctTest::TearDown();
    }
    NTSTATUS step(std::function<NTSTATUS(CURRENT_FLOW*)> f) {
        g_clientStep = std::move(f);
        const NTSTATUS s = fpStartFlowWithEvent(fp(), kClientStepEvent, 0, nullptr, 0);
        host_.run(2);
        return s;
    }
    // A management request of the client on the PAN port: its subtype's
    // event, frame control, body (fixed fields, then elements from `ies`).
    NTSTATUS request(ULONG event, UCHAR fc, const Bytes& body, ULONG ies, const std::array<uint8_t, 6>& from = kSta) {
        return step([&](CURRENT_FLOW* flow) {
            auto* ind = static_cast<HMAC_RX_INDICATION*>(cfAllocate(flow, sizeof(HMAC_RX_INDICATION)));
            auto* frame = static_cast<UCHAR*>(cfAllocate(flow, 24 + body.size()));
            auto* rx = static_cast<MGMT_FRAME_RX_RECORD*>(cfAllocate(flow, sizeof(MGMT_FRAME_RX_RECORD)));
            std::memset(ind, 0, sizeof *ind);
            std::memset(rx, 0, sizeof *rx);
            std::memset(frame, 0, 24);
            frame[0] = fc;
            std::memcpy(frame + 4, kPan.data(), 6);
            std::memcpy(frame + 10, from.data(), 6);
            std::memcpy(frame + 16, kPan.data(), 6);
            if (!body.empty()) std::memcpy(frame + 24, body.data(), body.size());
            ind->panPort = HMFM_PORT_PAN;
            ind->frame = frame;
            ind->length = ULONG(24 + body.size());
            rx->indication = ind;
            rx->frame = frame;
            rx->body = frame + 24;
            rx->bodyLength = ULONG(body.size());
            if (body.size() > ies) {
                EXPECT_EQ(hmfmFillIeMapFromFrame(flow, rx->ieTable, frame + 24 + ies, ULONG(body.size() - ies)),
                          STATUS_SUCCESS);
            }
            return cfCreateAndPostEvent(flow, event, 0, rx, sizeof *rx);
        });
    }
    NTSTATUS auth(USHORT sequence, const std::array<uint8_t, 6>& from = kSta) {
        return request(HMAC_EV_PAN_MGMT_FRM_REQ_RECEIVED_2, 0xB0, {0, 0, UCHAR(sequence), 0, 0, 0}, 6, from);
    }
    NTSTATUS assoc(const Bytes& ies, USHORT capability = kCapShort) {
        Bytes body{UCHAR(capability), UCHAR(capability >> 8), 10, 0};
        body.insert(body.end(), ies.begin(), ies.end());
        return request(HMAC_EV_PAN_MGMT_FRM_REQ_RECEIVED_0, 0x00, body, 4);
    }
    // The lower MAC's confirmation of the client's station (id 5).
    NTSTATUS added(const std::array<uint8_t, 6>& mac = kSta, UCHAR id = 5) {
        HPAN_CLIENT_ADDED_STATUS st{};
        std::memcpy(st.mac, mac.data(), 6);
        st.stationId = id;
        return status(HMAC_EV_MMAC_PAN_CLIENT_ADDED, &st, sizeof st);
    }
    // The outcome of the last management frame of this subtype to the client.
    NTSTATUS sent(UCHAR subtype, ULONG result) {
        HTX_MGMT_COMPLETE done{};
        done.subtype = subtype;
        done.result = result;
        std::memcpy(done.receiver, kSta.data(), 6);
        done.panFrame = HMFM_PORT_PAN;
        g_deliverSubtype = subtype;
        const NTSTATUS s = post(HMAC_EV_TX_MGMT_COMPLETE, &done, sizeof done);
        g_deliverSubtype = -1;
        return s;
    }
    NTSTATUS drained() {
        UCHAR mac[6];
        std::memcpy(mac, kSta.data(), 6);
        return status(HMAC_EV_MMAC_PAN_TX_INDICATION, mac, sizeof mac);
    }
    // The management frames built for the client, in order.
    std::vector<Bytes> frames(UCHAR subtype) const {
        std::vector<Bytes> v;
        for (const auto& [id, b] : seen_)
            if (id == HMAC_EV_TX_MGMT_FRAME && b.size() >= 24 && (b[0] & 0xF0) == subtype &&
                std::memcmp(b.data() + 4, kSta.data(), 6) == 0)
                v.push_back(b);
        return v;
    }
    static USHORT u16(const Bytes& b, size_t at) { return USHORT(b[at] | b[at + 1] << 8); }
    static ULONG u32(const Bytes& b, size_t at) { return ULONG(u16(b, at) | ULONG(u16(b, at + 2)) << 16); }
    // The payloads of the private indications of a code on the PAN port.
    std::vector<Bytes> told(ULONG code) const {
        std::vector<Bytes> v;
        const auto& all = sim::status_indications();
        for (size_t i = indicationsFrom_; i < all.size(); ++i) {
            const auto& b = all[i].buffer;
            if (all[i].code == NDIS_STATUS_MEDIA_SPECIFIC_INDICATION && all[i].port == 1 && b.size() >= 4 &&
                u16(Bytes(b.begin(), b.end()), 0) == code)
                v.emplace_back(b.begin() + 4, b.end());
        }
        return v;
    }
    // The left indication's {reason code, reason, sequence} for the client.
    static std::array<ULONG, 3> left(const Bytes& p) {
        EXPECT_EQ(p.size(), 20u);
        EXPECT_EQ(std::memcmp(p.data(), kSta.data(), 6), 0);
        return {u32(p, 8), u32(p, 12), u32(p, 16)};
    }
    HPAN_CLIENT* sta() { return client(kSta); }
    // Authenticated (the answer acknowledged), with these elements associated.
    void join(const Bytes& ies, USHORT capability = kCapShort) {
        auth(1);
        added();
        sent(0xB0, 1);
        ASSERT_NE(sta(), nullptr);
        ASSERT_EQ(sta()->state, HPAN_CLIENT_STATE_AUTHENTICATED);
        assoc(ies, capability);
    }
};

NTSTATUS prvClientMgmtComplete(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (g_clientPan == nullptr || e->payload == nullptr || e->length < sizeof(HTX_MGMT_COMPLETE) ||
        int(static_cast<HTX_MGMT_COMPLETE*>(e->payload)->subtype) != g_deliverSubtype)
        return STATUS_SUCCESS;
    return hPanCnctEvClientTxMngmntComplete(&g_clientPan->header, flow, e);
}

TEST(PanClientReasons, EachReasonSendsItsCodeAndOnesOutsideTheTableAreUnspecified) {
    const USHORT expected[] = {1, 9, 39, 39, 7, 4, 3, 8, 8, 5, 5, 5, 5, 5, 5};
    for (ULONG r = 0; r < 15; ++r) EXPECT_EQ(hPanCnctDeauthReasonCode(r), expected[r]) << r;
    EXPECT_EQ(hPanCnctDeauthReasonCode(15), 1u);
    EXPECT_EQ(hPanCnctDeauthReasonCode(0xFFFFFFFF), 1u);
}

TEST_F(PanClientTest, AnOpenAuthenticationAndAnAssociationGetStatusZeroAndTheStationsId) {
    bootClients();
    auth(1);
    // Nothing is answered before the lower MAC has the station.
    ASSERT_NE(sta(), nullptr);
    EXPECT_EQ(sta()->state, HPAN_CLIENT_STATE_IDLE);
    EXPECT_TRUE(frames(0xB0).empty());
    EXPECT_EQ(upperOrdinal(MIB_ORD_PAN_CLIENT_COUNT), 1u);
    added();
    auto a = frames(0xB0);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_GE(a[0].size(), 30u);
    EXPECT_EQ(u16(a[0], 24), 0u);  // open system
    EXPECT_EQ(u16(a[0], 26), 2u);  // the answer's transaction number
    EXPECT_EQ(u16(a[0], 28), 0u);
    EXPECT_EQ(sta()->state, HPAN_CLIENT_STATE_AUTHENTICATING);
    sent(0xB0, 1);
    EXPECT_EQ(sta()->state, HPAN_CLIENT_STATE_AUTHENTICATED);
    assoc(elements(kNet, kG, kGExt));
    const auto r = frames(0x10);
    ASSERT_EQ(r.size(), 1u);
    ASSERT_GE(r[0].size(), 30u);
    EXPECT_EQ(u16(r[0], 24) & 0x0001, 1u);       // ESS
    EXPECT_EQ(u16(r[0], 26), 0u);                // status
    EXPECT_EQ(u16(r[0], 28), 0xC000u | 5u);      // the station id with bits 14 and 15
    EXPECT_EQ(r[0][30], 1);                      // the supported rates follow
    EXPECT_EQ(sta()->state, HPAN_CLIENT_STATE_ASSOCIATED);
    EXPECT_EQ(sta()->associated, 1u);
    EXPECT_EQ(sta()->needsProtection, 0u);
    // The operating system learns of it with the request as received.
    const auto joined = told(ZELVO_EVENT_PAN_CLIENT_JOINED);
    ASSERT_EQ(joined.size(), 1u);
    const ULONG n = sta()->requestLength;
    ASSERT_EQ(joined[0].size(), 15u + n);
    EXPECT_EQ(std::memcmp(joined[0].data(), kSta.data(), 6), 0);
    EXPECT_EQ(u32(joined[0], 8), n);
    EXPECT_EQ(joined[0][12], 0x00);  // the request's frame control
    EXPECT_EQ(std::memcmp(joined[0].data() + 12 + 10, kSta.data(), 6), 0);
    // A lost answer ends it: reason code 39.
    sent(0x10, 0);
    const auto d = frames(0xC0);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(u16(d[0], 24), 39u);
    const auto l = told(ZELVO_EVENT_PAN_CLIENT_LEFT);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(left(l[0]), (std::array<ULONG, 3>{0xFFFF, ULONG(AUTH_RES_TX_FAIL), sta()->sequence}));
    EXPECT_EQ(sta()->state, HPAN_CLIENT_STATE_WAIT_DEAUTH);
}

TEST_F(PanClientTest, AnAuthenticationWithSequenceTwoGetsStatus14AndTheClientIsDrainedOnceItIsSent) {
    bootClients();
    auth(2);
    added();
    const auto a = frames(0xB0);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(u16(a[0], 28), 14u);
    EXPECT_EQ(sta()->state, HPAN_CLIENT_STATE_WAIT_DEAUTH);
    sent(0xB0, 1);
    EXPECT_EQ(sta()->state, HPAN_CLIENT_STATE_WAIT_FLUSH);
    drained();
    EXPECT_EQ(sta(), nullptr);
    EXPECT_EQ(upperOrdinal(MIB_ORD_PAN_CLIENT_COUNT), 0u);
    EXPECT_TRUE(frames(0xC0).empty());
}

struct AssocCase {
    const char* what;
    Bytes ies;
    USHORT status;
    ULONG protection;
    std::vector<std::pair<const char*, uint32_t>> registry;
};
class PanClientAssocTest : public PanClientTest, public ::testing::WithParamInterface<AssocCase> {};

TEST_P(PanClientAssocTest, TheRequestDecidesTheStatusAndARefusalSendsNoDeauthentication) {
    const AssocCase& c = GetParam();
    bootClients(c.registry);
    join(c.ies);
    const auto r = frames(0x10);
    ASSERT_EQ(r.size(), 1u) << c.what;
    EXPECT_EQ(u16(r[0], 26), c.status) << c.what;
    EXPECT_EQ(u16(r[0], 28), c.status == 0 ? 0xC005u : 0u) << c.what;
    ASSERT_NE(sta(), nullptr);
    if (c.status == 0) {
        EXPECT_EQ(sta()->needsProtection, c.protection) << c.what;
        EXPECT_EQ(pan()->protection, c.protection) << c.what;
        return;
    }
    EXPECT_EQ(sta()->state, HPAN_CLIENT_STATE_WAIT_DEAUTH) << c.what;
    EXPECT_EQ(sta()->associated, 0u);
    const HPAN_DEAUTH_HISTORY& h = hPanCnctClients(pan())->history;
    ASSERT_EQ(h.count, 1u);
    EXPECT_EQ(h.entries[0].reason, ULONG(ASSOC_FAIL));
    EXPECT_EQ(h.entries[0].clientReason, 0xFFFFu);
    const auto l = told(ZELVO_EVENT_PAN_CLIENT_LEFT);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(left(l[0])[1], ULONG(ASSOC_FAIL));
    EXPECT_TRUE(told(ZELVO_EVENT_PAN_CLIENT_JOINED).empty());
    // Sent: drained and deleted, never deauthenticated.
    sent(0x10, 1);
    EXPECT_EQ(sta()->state, HPAN_CLIENT_STATE_WAIT_FLUSH);
    drained();
    EXPECT_EQ(sta(), nullptr);
    EXPECT_TRUE(frames(0xC0).empty()) << c.what;
}
INSTANTIATE_TEST_SUITE_P(
    Requests, PanClientAssocTest,
    ::testing::Values(AssocCase{"no SSID", Bytes{1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24}, 1, 0, {}},
                      AssocCase{"another SSID", elements("wavrex-paX", kG, kGExt), 1, 0, {}},
                      AssocCase{"a longer SSID", elements("wavrex-pan2", kG, kGExt), 1, 0, {}},
                      // CCK basic rates (mixed): a B-only client is taken and the network protects.
                      AssocCase{"B only, CCK basic", elements(kNet, kB), 0, 1, {}},
                      // OFDM basic rates: it cannot receive them.
                      AssocCase{"B only, OFDM basic", elements(kNet, kB), 18, 0, {{"ModulationType", 1}}},
                      AssocCase{"G, OFDM basic", elements(kNet, kG, kGExt), 0, 0, {{"ModulationType", 1}}}));

TEST_F(PanClientTest, AFullNetworkDropsANewAuthenticationSilently) {
    bootClients({{"PanMaxClients", 1}});
    static constexpr std::array<uint8_t, 6> kFirst{0x02, 0xC1, 0, 0, 0, 1};
    addClient(kFirst);
    auth(1);
    EXPECT_EQ(sta(), nullptr);
    EXPECT_TRUE(frames(0xB0).empty());
    EXPECT_EQ(upperOrdinal(MIB_ORD_PAN_CLIENT_COUNT), 1u);
}

TEST_F(PanClientTest, AnAuthenticatedClientWithoutRequestIsDeauthenticatedWithReason39) {
    bootClients();
    auth(1);
    added();
    sent(0xB0, 1);
    host_.run(1100);  // a daemon tick more than 500 ms after the acknowledgement
    const auto d = frames(0xC0);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(u16(d[0], 24), 39u);
    EXPECT_EQ(hPanCnctClients(pan())->history.entries[0].reason, ULONG(AUTH_TIMEOUT));
    // Never acknowledged: drained at the first tick more than 200 ms later.
    EXPECT_EQ(sta()->state, HPAN_CLIENT_STATE_WAIT_DEAUTH);
    host_.run(1000);
    EXPECT_EQ(sta()->state, HPAN_CLIENT_STATE_WAIT_FLUSH);
}

TEST_F(PanClientTest, SixFailedDataFramesDeauthenticateWithReason4AndOldFailuresAreForgotten) {
    bootClients();
    HPAN_CLIENT* k = addClient(kSta);
    ASSERT_NE(k, nullptr);
    auto data = [&](ULONG result) {
        HTX_DATA_COMPLETE done{};
        done.result = result;
        std::memcpy(done.addresses, kSta.data(), 6);
        return post(HMAC_EV_TX_COMPLETE_DATA, &done, sizeof done);
    };
    // A failure 61 s ago is forgotten at the next success.
    data(130);
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    k->lastTxFailure = ULONGLONG(now.QuadPart) - 61ull * 10000000;
    data(1);
    EXPECT_EQ(k->txFailures, 0u);
    EXPECT_EQ(k->txFrames, 1u);
    for (int i = 0; i < 5; ++i) data(i % 2 == 0 ? 130 : 131);
    EXPECT_TRUE(frames(0xC0).empty());
    data(7);  // dropped: counted apart, no failure
    EXPECT_EQ(k->txDropped, 1u);
    data(130);
    const auto d = frames(0xC0);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(u16(d[0], 24), 4u);
    EXPECT_EQ(k->associated, 0u);
}

TEST_F(PanClientTest, IdleClientsGetANullFrameEachTickAndWithBufferedFramesLeaveWithoutOne) {
    bootClients();
    HPAN_CLIENT* k = addClient(kSta, HPAN_CLIENT_STATE_ASSOCIATED, 2);
    ASSERT_NE(k, nullptr);
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    k->lastActivity = ULONGLONG(now.QuadPart) - 6ull * 10000000;
    host_.run(2100);
    EXPECT_EQ(count(HMAC_EV_SEND_NULL_DATA_PAKET), 2u);
    EXPECT_EQ(k->state, HPAN_CLIENT_STATE_ASSOCIATED);
    // More than 30 s with frames buffered for it: gone, no frame sent.
    k->lastActivity = ULONGLONG(now.QuadPart) - 31ull * 10000000;
    setLower(MIB_ORD_PAN_TIM_STA_MASK, 1u << 2);
    host_.run(1000);
    EXPECT_EQ(k->state, HPAN_CLIENT_STATE_WAIT_FLUSH);
    EXPECT_TRUE(frames(0xC0).empty());
    EXPECT_EQ(hPanCnctClients(pan())->history.entries[0].reason, ULONG(CLIENT_INACTIVITY_TIMEOUT));
}

TEST_F(PanClientTest, TheHistoryKeepsTheLastTwentyDeparturesWithTheClientsOwnReason) {
    bootClients();
    for (USHORT i = 1; i <= 21; ++i) {
        ASSERT_NE(addClient(kSta), nullptr);
        request(HMAC_EV_PAN_MGMT_FRM_REQ_RECEIVED_3, 0xC0, {UCHAR(i), 0}, 2);
        ASSERT_NE(sta(), nullptr);
        EXPECT_EQ(sta()->state, HPAN_CLIENT_STATE_WAIT_FLUSH);  // it left: nothing to send
        drained();
        ASSERT_EQ(sta(), nullptr);
    }
    const HPAN_DEAUTH_HISTORY& h = hPanCnctClients(pan())->history;
    EXPECT_EQ(h.count, 20u);
    EXPECT_EQ(h.next, 1u);
    EXPECT_EQ(h.entries[0].clientReason, 21u);  // the oldest overwritten
    EXPECT_EQ(h.entries[1].clientReason, 2u);
    EXPECT_EQ(h.entries[0].reason, ULONG(CLIENT_DEAUTH_REQ_RECEIVED));
    EXPECT_EQ(std::memcmp(h.entries[0].mac, kSta.data(), 6), 0);
    EXPECT_TRUE(frames(0xC0).empty());
}

TEST_F(PanClientTest, AClientThatLeavesIsRecordedWithItsOwnReasonCodeAndGetsNoFrame) {
    bootClients();
    join(elements(kNet, kG, kGExt));
    ASSERT_EQ(sta()->state, HPAN_CLIENT_STATE_ASSOCIATED);
    const ULONG sequence = sta()->sequence;
    request(HMAC_EV_PAN_MGMT_FRM_REQ_RECEIVED_4, 0xA0, {3, 0}, 2);  // disassociation, reason 3
    ASSERT_NE(sta(), nullptr);
    EXPECT_EQ(sta()->state, HPAN_CLIENT_STATE_WAIT_FLUSH);
    // (The lower MAC of this fixture holds no station to drain, so the
    // drain request fails and the indications of that event are dropped.)
    const HPAN_DEAUTH_HISTORY_ENTRY& e = hPanCnctClients(pan())->history.entries[0];
    EXPECT_EQ(e.clientReason, 3u);
    EXPECT_EQ(e.reason, ULONG(CLIENT_DISASSOC_REQ_RCVD));
    EXPECT_EQ(e.sequence, sequence);
    EXPECT_EQ(e.stationId, 5u);
    EXPECT_TRUE(frames(0xC0).empty());
    drained();
    EXPECT_EQ(sta(), nullptr);
}

}  // namespace pancnct_clients
