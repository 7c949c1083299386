// The TX gate and its transitions, the coexistence command on losing the
// association, the transmit queues as the adapter holds them after the
// firmware's start, and the transmit OIDs.
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacrxon.h"
#include "support/tx_fixture.h"

namespace {

using txf::Header;

// The gate decides by mode, frame type and the interface's flag.
TEST(TxGate, ModesFrameTypesAndFlags) {
    MMAC_TX_CONTEXT c{};
    const UCHAR mgmt[2] = {0x50, 0x00}, data[2] = {0x08, 0x01}, ctrl[2] = {0xA4, 0x00};
    struct Case {
        ULONG mode;
        UCHAR sta, pan;
        const UCHAR* header;
        ULONG isPan;
        UCHAR drop;
    } cases[] = {
        {0, 1, 1, mgmt, 0, 1}, {0, 1, 1, data, 0, 1}, {7, 1, 1, mgmt, 0, 1},
        {1, 0, 0, mgmt, 0, 0}, {1, 1, 0, data, 0, 0}, {1, 1, 0, data, 1, 1}, {1, 0, 1, data, 1, 0},
        {1, 0, 1, ctrl, 0, 1}, {2, 1, 1, mgmt, 1, 0}, {2, 1, 1, data, 0, 1}, {2, 1, 1, ctrl, 1, 1},
    };
    for (const Case& k : cases) {
        c.gateMode = k.mode;
        c.staOpen = k.sta;
        c.panOpen = k.pan;
        UCHAR drop = 7;
        ASSERT_EQ(prvmTxFilterPackets(&drop, &c, k.header, k.isPan), STATUS_SUCCESS);
        EXPECT_EQ(drop, k.drop) << k.mode << " " << int(k.header[0]) << " " << k.isPan;
    }
    UCHAR drop = 0;
    EXPECT_EQ(prvmTxFilterPackets(&drop, nullptr, mgmt, 0), STATUS_WLAN_BAD_PARAMETER);
    EXPECT_EQ(prvmTxFilterPackets(nullptr, &c, mgmt, 0), STATUS_WLAN_BAD_PARAMETER);
}

}  // namespace

TEST_F(TxTest, TheGateOpensWithSetupAndAssociation) {
    start(dev::Family::VLN84);
    record();
    // A reset's start closes the gate: every packet of a list is dropped.
    ASSERT_EQ(post(MMAC_EV_RESET_INIT), STATUS_SUCCESS);
    EXPECT_EQ(tx()->gateMode, MTX_GATE_CLOSED);
    Header probe;
    probe.fc = 0x0040;  // probe request
    probe.a1 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    probe.a3 = probe.a1;
    auto& early = packet(probe, 10);
    auto& earlyData = packet(Header{}, 10);
    ASSERT_EQ(send({&early, &earlyData}), STATUS_SUCCESS);
    EXPECT_TRUE(lists().empty());
    EXPECT_EQ(completions(early).size(), 1u);
    EXPECT_EQ(completions(earlyData).size(), 1u);

    // The reset ends (the scheduler takes up its queues again), then the setup.
    ASSERT_EQ(post(MMAC_EV_RESET_COMPLETE), STATUS_SUCCESS);
    setup();
    EXPECT_EQ(tx()->gateMode, MTX_GATE_MGMT_ONLY);
    auto& mgmt = packet(probe, 10);
    auto& data = packet(Header{}, 10);
    ASSERT_EQ(send({&mgmt, &data}), STATUS_SUCCESS);
    ASSERT_EQ(lists().size(), 1u);
    EXPECT_EQ(lists()[0].fragments[0].frame[0], 0x40);
    EXPECT_EQ(completions(data).size(), 1u);

    beacon::Spec spec;
    connect(spec);
    EXPECT_EQ(tx()->gateMode, MTX_GATE_OPEN);
    EXPECT_EQ(tx()->staOpen, 1);
    device().clear_logs();
    // Losing the association sends the coexistence command with the registry's defaults.
    ASSERT_EQ(set(OID_ZWLAN_TERMINATION_REQ, nullptr, 0), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(tx()->gateMode, MTX_GATE_MGMT_ONLY);
    EXPECT_EQ(tx()->staOpen, 0);
    const auto& log = device().command_log();
    const auto bt = std::find_if(log.begin(), log.end(), [](const auto& c) { return c.id == HC_BT_CONFIG; });
    ASSERT_NE(bt, log.end());
    EXPECT_EQ(bt->payload, (std::vector<uint8_t>{3, 30, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(TxTest, AClosedGateStaysClosedAndPanFlagsSurvive) {
    associate();
    // The PAN interface opens; the station's association goes: the PAN keeps the gate open.
    ULONG on = 1, done = 0, needed = 0;
    ASSERT_EQ(mmacAlMpSetInformation(fp(), OID_ZWLAN_PAN_CLIENT_ASSOCIATION, &on, sizeof on, &done, &needed),
              STATUS_SUCCESS);
    EXPECT_EQ(tx()->panOpen, 1);
    ASSERT_EQ(set(OID_ZWLAN_TERMINATION_REQ, nullptr, 0), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(tx()->gateMode, MTX_GATE_OPEN);
    EXPECT_EQ(tx()->panOpen, 1);
    EXPECT_EQ(tx()->staOpen, 0);
    // Radio off closes the gate; an unassociated RXON then changes nothing and sends nothing.
    ASSERT_EQ(post(MMAC_EV_RADIO_OFF), STATUS_SUCCESS);
    EXPECT_EQ(tx()->gateMode, MTX_GATE_CLOSED);
    device().clear_logs();
    RXON_CMD unassociated{};  // the event carries the RXON sent
    ASSERT_EQ(post(MMAC_EV_RX_ON_SENT, &unassociated, sizeof unassociated), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(tx()->gateMode, MTX_GATE_CLOSED);
    EXPECT_EQ(count(HC_BT_CONFIG), 0u);
    ASSERT_EQ(post(MMAC_EV_RADIO_ON), STATUS_SUCCESS);
    EXPECT_EQ(tx()->gateMode, MTX_GATE_MGMT_ONLY);
    EXPECT_EQ(tx()->panOpen, 0);
}

// The queues the firmware's start configures, read back from the adapter's
// scheduler registers: the FIFO and the active bit of each queue.
TEST_F(TxTest, TransmitQueuesAsTheAdapterHoldsThem) {
    struct Family {
        dev::Family family;
        std::vector<int> fifos;  // by queue, -1 untouched
        bool wide;
    } families[] = {
        {dev::Family::TVK, {0, 1, 2, 3}, false},
        {dev::Family::VLN84, {0, 1, 2, 3, 0, 4, 2, 5, 4}, true},
        {dev::Family::QNL, {}, false},
    };
    for (const Family& f : families) {
        SCOPED_TRACE(static_cast<int>(f.family));
        stop();
        start(f.family);
        const ULONG status = f.wide ? 0x2D0C : 0x2D04;
        std::vector<uint32_t> before;
        for (ULONG q = 0; q < 10; ++q) before.push_back(device().prph(status + 4 * q));
        ASSERT_EQ(post(MMAC_EV_UCODE_OK), STATUS_SUCCESS);
        for (ULONG q = 0; q < 10; ++q) {
            const uint32_t v = device().prph(status + 4 * q);
            if (q >= f.fifos.size()) {
                EXPECT_EQ(v, before[q]) << q;
                continue;
            }
            const uint32_t fifo = f.wide ? (v & 7) : ((v >> 1) & 7);
            const bool active = f.wide ? (v & 0x8) != 0 : (v & 1) != 0;
            EXPECT_EQ(static_cast<int>(fifo), f.fifos[q]) << q;
            EXPECT_TRUE(active) << q;
            EXPECT_EQ((v & (f.wide ? 0x10 : 0x20)) != 0, f.wide) << q;  // aggregation on MAC types 2-6
        }
    }
}

TEST_F(TxTest, TransmitOids) {
    start(dev::Family::VLN84);
    ULONG v = 0, done = 0, needed = 0;
    auto query = [&](ULONG oid, ULONG length) {
        done = needed = 0;
        return mmacAlMpQueryInformation(fp(), oid, &v, length, &done, &needed);
    };
    auto setv = [&](ULONG oid, ULONG value, ULONG length = 4) {
        v = value;
        done = needed = 0;
        return mmacAlMpSetInformation(fp(), oid, &v, length, &done, &needed);
    };
    ASSERT_EQ(query(OID_DOT11_FRAGMENTATION_THRESHOLD, 4), STATUS_SUCCESS);
    EXPECT_EQ(v, 2346u);
    for (ULONG good : {256u, 2346u}) EXPECT_EQ(setv(OID_DOT11_FRAGMENTATION_THRESHOLD, good), STATUS_SUCCESS) << good;
    EXPECT_EQ(ordinal(MIB_ORD_FRAGMENTATION_THRESHOLD), 2304u);
    for (ULONG bad : {255u, 2347u}) EXPECT_EQ(setv(OID_DOT11_FRAGMENTATION_THRESHOLD, bad), STATUS_WLAN_BAD_REQUEST);
    EXPECT_EQ(setv(OID_DOT11_FRAGMENTATION_THRESHOLD, 300, 3), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 4u);
    ASSERT_EQ(query(OID_DOT11_MPDU_MAX_LENGTH, 4), STATUS_SUCCESS);
    EXPECT_EQ(v, 2346u);
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(query(OID_DOT11_MPDU_MAX_LENGTH, 3), NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(needed, 4u);
    EXPECT_EQ(setv(OID_DOT11_MPDU_MAX_LENGTH, 1000), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(setv(OID_DOT11_RTS_THRESHOLD, 500), STATUS_SUCCESS);
    ASSERT_EQ(query(OID_DOT11_RTS_THRESHOLD, 4), STATUS_SUCCESS);
    EXPECT_EQ(v, 500u);
    ASSERT_EQ(setv(OID_DOT11_AUTO_CONFIG_ENABLED, 3), STATUS_SUCCESS);
    EXPECT_EQ(ordinal(MIB_ORD_AUTO_CONFIG_ENABLED), 3u);
    // CTS-to-self: one byte; an empty set buffer carries no value.
    UCHAR b = 0;
    ASSERT_EQ(mmacAlMpSetInformation(fp(), OID_ZELVO_CTS_TO_SELF, &b, 1, &done, &needed), STATUS_SUCCESS);
    EXPECT_EQ(ordinal(MIB_ORD_CTS_TO_SELF), 0u);
    EXPECT_EQ(mmacAlMpSetInformation(fp(), OID_ZELVO_CTS_TO_SELF, &b, 0, &done, &needed),
              STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 1u);
    b = 9;
    ASSERT_EQ(mmacAlMpQueryInformation(fp(), OID_ZELVO_CTS_TO_SELF, &b, 1, &done, &needed), STATUS_SUCCESS);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(done, 1u);
}
