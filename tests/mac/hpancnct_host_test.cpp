// The soft access point's network machine in the whole driver: start of the
// network through the medium answers to the activation, its failures, the
// events each state ignores, termination and stop, and the action record's
// bound.
#include <cstring>

#include "support/pan_cnct_fixture.h"

namespace pancnct_machine {

using namespace pancnct;

ULONG u32At(const Bytes& b, size_t at) {
    ULONG v = 0;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

size_t beaconRequests(const std::vector<std::pair<ULONG, Bytes>>& seen) {
    size_t n = 0;
    for (const auto& [id, p] : seen) n += id == HMAC_EV_MGMT_FRAME_CREATE && !p.empty() && p[0] == 0x80;
    return n;
}

TEST_F(PanCnctTest, TheNetworkStartsFromTheRecordThroughBothClearAnswersToActivated) {
    boot();
    // The station side takes the medium first: the configuration goes down
    // (one slot, the station's, the whole interval) and the indication that it
    // may go on follows the lower MAC's answer.
    clearMedium(0);
    auto configs = requests(OID_ZWLAN_PAN_CONFIGURATION);
    ASSERT_EQ(configs.size(), 1u);
    ASSERT_EQ(configs[0].size(), 144u);
    EXPECT_EQ(u32At(configs[0], 44), 1u);
    EXPECT_EQ(u32At(configs[0], 48), HPAN_OWNER_STATION);
    EXPECT_EQ(u32At(configs[0], 52), 50u);  // RecommendedBeaconInterval
    EXPECT_EQ(count(HMAC_EV_CLEAR_MEDIUM_INDICATION), 1u);

    const MIB_BSS_KEY k = network(HPAN_BAND_24, 6);
    ASSERT_EQ(attempt(k), STATUS_SUCCESS);
    EXPECT_EQ(pan()->state, HPAN_CNCT_STATE_CONFIG);
    EXPECT_EQ(count(HMAC_EV_PAN_CLEAR_MEDIUM), 1u);
    EXPECT_TRUE(requests(OID_ZWLAN_PAN_ACTIVATION).empty());
    stationClear();
    EXPECT_EQ(pan()->state, HPAN_CNCT_STATE_CONFIG);
    ibssClear();
    EXPECT_EQ(pan()->state, HPAN_CNCT_STATE_ACTIVATED);
    EXPECT_EQ(count(HMAC_EV_PAN_ACTIVATION_DONE), 1u);
    EXPECT_EQ(count(HMAC_EV_PAN_ACTIVATION_FAILED), 0u);
    EXPECT_EQ(beaconRequests(seen_), 1u);

    // The activation record: the configuration, then the beacon's template.
    const auto act = requests(OID_ZWLAN_PAN_ACTIVATION);
    ASSERT_EQ(act.size(), 1u);
    const Bytes beacon = lastBeacon();
    ASSERT_GT(beacon.size(), 36u);
    EXPECT_EQ(act[0].size(), beacon.size() + 160);
    EXPECT_EQ(0, std::memcmp(act[0].data(), kPan.data(), 6));
    EXPECT_EQ(u32At(act[0], 8), HPAN_BAND_24);
    EXPECT_EQ(u32At(act[0], 12), 6u);
    EXPECT_EQ(act[0][40] | act[0][41] << 8, 100);  // the record's beacon interval
    EXPECT_EQ(act[0][42] | act[0][43] << 8, 3);    // PanDtimPeriod
    // Station connected, not IDLE: PanBwaNumOfSlots (2) halves, PAN first.
    EXPECT_EQ(u32At(act[0], 44), 2u);
    EXPECT_EQ(u32At(act[0], 48), HPAN_OWNER_PAN);
    EXPECT_EQ(u32At(act[0], 52), 50u);
    EXPECT_EQ(u32At(act[0], 56), HPAN_OWNER_STATION);
    EXPECT_EQ(u32At(act[0], 128), HPAN_MODULATION_MIXED);
    EXPECT_EQ(u32At(act[0], 132), 0x0CFF0300u);
    const size_t tmpl = 144;
    const USHORT timOffset = act[0][tmpl] | act[0][tmpl + 1] << 8;
    ASSERT_LT(timOffset + 1u, beacon.size());
    EXPECT_EQ(beacon[timOffset], 5);
    EXPECT_EQ(act[0][tmpl + 2], beacon[timOffset + 1]);
    EXPECT_EQ(beacon[0], 0x80);
    EXPECT_EQ(0, std::memcmp(beacon.data() + 10, kPan.data(), 6));
    EXPECT_EQ(0, std::memcmp(beacon.data() + 16, kPan.data(), 6));
}

// The two sides' answers in CONFIG, in either order.
enum Answer { kStation, kStationFailed, kIbssClear, kIbssBusy };
struct ClearCase {
    std::vector<Answer> answers;
    ULONG state;
    size_t failed, rejections, beacons;
};
class PanCnctClearTest : public PanCnctTest, public ::testing::WithParamInterface<ClearCase> {};

TEST_P(PanCnctClearTest, BothSidesAnswerBeforeTheMachineDecidesOnce) {
    const ClearCase& c = GetParam();
    boot();
    attempt(network());
    for (Answer a : c.answers) {
        if (a == kStation) stationClear();
        if (a == kStationFailed) stationClear(1);
        if (a == kIbssClear) ibssClear();
        if (a == kIbssBusy) ibssBusy();
    }
    EXPECT_EQ(pan()->state, c.state);
    EXPECT_EQ(count(HMAC_EV_PAN_ACTIVATION_FAILED), c.failed);
    EXPECT_EQ(told(ZELVO_EVENT_PAN_PAN_REJECTION_BY_IBSS), c.rejections);
    EXPECT_EQ(beaconRequests(seen_), c.beacons);
}
INSTANTIATE_TEST_SUITE_P(Orders, PanCnctClearTest,
                         ::testing::Values(ClearCase{{kIbssBusy, kStation}, HPAN_CNCT_STATE_IDLE, 1, 1, 0},
                                           ClearCase{{kStation, kIbssBusy}, HPAN_CNCT_STATE_IDLE, 1, 1, 0},
                                           ClearCase{{kStation, kIbssClear}, HPAN_CNCT_STATE_ACTIVATED, 0, 0, 1},
                                           ClearCase{{kIbssClear, kStation}, HPAN_CNCT_STATE_ACTIVATED, 0, 0, 1},
                                           ClearCase{{kStationFailed, kIbssClear}, HPAN_CNCT_STATE_CONFIG, 0, 0, 0}));

// The lower MAC's answer to the activation; the configuration follows a
// bandwidth change in either case.
struct ActivationCase {
    ULONG result;
    ULONG state;
    size_t done, failed;
};
class PanCnctActivationTest : public PanCnctTest, public ::testing::WithParamInterface<ActivationCase> {};

TEST_P(PanCnctActivationTest, TheAnswerDecidesAndAChangedBandwidthIsSentEitherWay) {
    const ActivationCase& c = GetParam();
    boot();
    panlower::control().silent.insert(OID_ZWLAN_PAN_ACTIVATION);
    attempt(network());
    stationClear();
    ibssClear();
    ASSERT_EQ(pan()->state, HPAN_CNCT_STATE_ACTIVATION);
    clearMedium(3);  // the station side changes its connection meanwhile
    ASSERT_EQ(pan()->bandwidthChanged, 1u);
    const size_t configs = requests(OID_ZWLAN_PAN_CONFIGURATION).size();
    status(HMAC_EV_MMAC_PAN_ACTIVATION_STATUS, &c.result, sizeof c.result);
    EXPECT_EQ(pan()->state, c.state);
    EXPECT_EQ(count(HMAC_EV_PAN_ACTIVATION_DONE), c.done);
    EXPECT_EQ(count(HMAC_EV_PAN_ACTIVATION_FAILED), c.failed);
    EXPECT_EQ(requests(OID_ZWLAN_PAN_CONFIGURATION).size(), configs + 1);
}
INSTANTIATE_TEST_SUITE_P(Results, PanCnctActivationTest,
                         ::testing::Values(ActivationCase{0, HPAN_CNCT_STATE_ACTIVATED, 1, 0},
                                           ActivationCase{0xC0000001, HPAN_CNCT_STATE_IDLE, 0, 1}));

TEST_F(PanCnctTest, EventsWithoutAHandlerInTheStateChangeNothing) {
    boot();
    EXPECT_EQ(post(HMAC_EV_CHECK_FOR_HANG), STATUS_SUCCESS);
    EXPECT_EQ(pan()->state, HPAN_CNCT_STATE_IDLE);
    const MIB_BSS_KEY k = activate();
    const size_t before = panlower::control().requests.size();
    EXPECT_EQ(attempt(k), STATUS_SUCCESS);
    EXPECT_EQ(post(HMAC_EV_CHECK_FOR_HANG), STATUS_SUCCESS);
    EXPECT_EQ(pan()->state, HPAN_CNCT_STATE_ACTIVATED);
    EXPECT_EQ(panlower::control().requests.size(), before);
    EXPECT_EQ(count(HMAC_EV_PAN_CLEAR_MEDIUM), 1u);
}

// 184 counts only with reason 14; 191 always; in IDLE each resends the configuration.
TEST_F(PanCnctTest, TheStationSidesTerminationsReachTheMachineByReason) {
    boot();
    clearMedium(0);
    ASSERT_EQ(pan()->stationConnectionActive, 1u);
    const size_t configs = requests(OID_ZWLAN_PAN_CONFIGURATION).size();
    const ULONG other = 3, fourteen = 14;
    post(HMAC_EV_CONNECTION_TERMINATED, &other, sizeof other);
    EXPECT_EQ(pan()->stationConnectionActive, 1u);
    EXPECT_EQ(requests(OID_ZWLAN_PAN_CONFIGURATION).size(), configs);
    post(HMAC_EV_CONNECTION_TERMINATED, &fourteen, sizeof fourteen);
    EXPECT_EQ(pan()->stationConnectionActive, 0u);
    EXPECT_EQ(requests(OID_ZWLAN_PAN_CONFIGURATION).size(), configs + 1);
    clearMedium(1);
    post(HMAC_EV_ASSOCIATION_FAILURE, &other, sizeof other);
    EXPECT_EQ(pan()->stationConnectionActive, 0u);
    // Without the station the one slot is the PAN's.
    const auto last = requests(OID_ZWLAN_PAN_CONFIGURATION).back();
    EXPECT_EQ(u32At(last, 48), HPAN_OWNER_PAN);
}

struct TerminateCase {
    ULONG temporal, clients;
    ULONG value;  // of the deactivation request
    unsigned forgets, disconnects;
    ULONG radioBusy = 0;  // then the clients are deleted with their requests, and the request goes at once
};
class PanCnctTerminateTest : public PanCnctTest, public ::testing::WithParamInterface<TerminateCase> {};

TEST_P(PanCnctTerminateTest, TheKindDecidesWhatIsKeptAndWhenTheLowerMacIsAsked) {
    const TerminateCase& c = GetParam();
    {
        boot();
        activate();
        static constexpr std::array<uint8_t, 6> kOne{0x02, 0xC1, 0, 0, 0, 1};
        if (c.clients != 0) addClient(kOne);
        // One earlier departure in the history: the end of the network forgets it.
        hPanCnctClients(pan())->history.count = 1;
        terminate(c.temporal, c.radioBusy);
        const bool leaving = c.disconnects != 0 && c.clients != 0 && c.radioBusy == 0;
        EXPECT_EQ(hPanCnctClients(pan())->history.count, (c.forgets != 0 ? 0u : 1u) + (leaving ? 1u : 0u));
        if (c.radioBusy != 0) {
            // Deleted at once, each with its request (the last one's tells the others the PAN has none left).
            EXPECT_EQ(client(kOne), nullptr);
            EXPECT_EQ(upperOrdinal(MIB_ORD_PAN_CLIENT_COUNT), 0u);
            EXPECT_EQ(count(HMAC_EV_PAN_CLIENT_ASSOCIATION_2), 1u);
        }
        if (leaving) {
            // Waiting for the last client: asked to leave (reason code 3, the
            // network was deactivated); the request follows once none is left.
            EXPECT_EQ(pan()->state, HPAN_CNCT_STATE_DEACTIVATION);
            EXPECT_TRUE(requests(OID_ZWLAN_PAN_DE_ACTIVATION).empty());
            ASSERT_NE(client(kOne), nullptr);
            const HPAN_DEAUTH_HISTORY& h = hPanCnctClients(pan())->history;
            ASSERT_EQ(h.count, 1u);
            EXPECT_EQ(h.entries[0].reason, ULONG(CP_DEACTIVATION));
            EXPECT_EQ(h.entries[0].state, ULONG(HPAN_CLIENT_STATE_ASSOCIATED));
            EXPECT_EQ(hPanCnctDeauthReasonCode(h.entries[0].reason), 3u);
            // The lower MAC never reports the drain: deleted after 1000 ms.
            host_.run(3600);
            EXPECT_EQ(client(kOne), nullptr);
        }
        const auto off = requests(OID_ZWLAN_PAN_DE_ACTIVATION);
        ASSERT_EQ(off.size(), 1u);
        ASSERT_EQ(off[0].size(), 4u);
        EXPECT_EQ(u32At(off[0], 0), c.value);
        // The lower MAC's answer ends it: IDLE, 508, link state down on the PAN port.
        EXPECT_EQ(pan()->state, HPAN_CNCT_STATE_IDLE);
        EXPECT_EQ(count(HMAC_EV_PAN_DEACTIVATION_DONE), 1u);
        EXPECT_EQ(toldStatus(NDIS_STATUS_LINK_STATE), 1u);
        EXPECT_EQ(pan()->activeEventsRegistered, 0u);
    }
}
INSTANTIATE_TEST_SUITE_P(Kinds, PanCnctTerminateTest,
                         ::testing::Values(TerminateCase{1, 1, 0, 0, 0}, TerminateCase{0, 0, 1, 1, 0},
                                           TerminateCase{0, 1, 1, 1, 1}, TerminateCase{0, 1, 1, 1, 0, 1},
                                           TerminateCase{1, 1, 0, 0, 0, 1}));

TEST_F(PanCnctTest, SuspendStopsAtOnceAndALaterStartRegistersNothingTwice) {
    boot();
    static constexpr std::array<uint8_t, 6> kOne{0x02, 0xC1, 0, 0, 0, 1};
    fpRegisterEvent(fp(), HMAC_EV_PAN_ACTIVATED, kRecorder, recorder);
    activate();
    addClient(kOne);
    post(HMAC_EV_SUSPEND);
    EXPECT_EQ(pan()->state, HPAN_CNCT_STATE_IDLE);
    EXPECT_EQ(pan()->activeEventsRegistered, 1u);
    // The client is deleted without a request to the lower MAC.
    EXPECT_EQ(client(kOne), nullptr);
    EXPECT_EQ(upperOrdinal(MIB_ORD_PAN_CLIENT_COUNT), 0u);
    EXPECT_EQ(count(HMAC_EV_PAN_CLIENT_ASSOCIATION_2), 0u);
    EXPECT_TRUE(requests(OID_ZWLAN_PAN_DE_ACTIVATION).empty());
    EXPECT_EQ(count(HMAC_EV_PAN_DEACTIVATION_DONE), 0u);
    // The daemon's tick is cancelled.
    const size_t ticks = count(HMAC_EV_PAN_ACTIVATED);
    host_.run(2500);
    EXPECT_EQ(count(HMAC_EV_PAN_ACTIVATED), ticks);
    // Again: each answer reaches the machine once, so one beacon is asked for.
    seen_.clear();
    attempt(network());
    stationClear();
    ibssClear();
    EXPECT_EQ(beaconRequests(seen_), 1u);
    EXPECT_EQ(pan()->state, HPAN_CNCT_STATE_ACTIVATED);
    EXPECT_EQ(requests(OID_ZWLAN_PAN_ACTIVATION).size(), 2u);
}

// The client records' requests keep the count of clients: the first added
// and the last deleted are announced; a client deleted twice does not take
// the count below 0.
TEST_F(PanCnctTest, ClientRequestsCountTheClientsAndAnnounceTheFirstAndTheLast) {
    boot();
    struct Step {
        ULONG code;
        ULONG count, first, last;  // after the step
    };
    static const Step kSteps[] = {
        {OID_ZWLAN_PAN_ADD_CLIENT, 1, 1, 0}, {OID_ZWLAN_PAN_ADD_CLIENT, 2, 1, 0}, {OID_ZWLAN_PAN_DEL_CLIENT, 1, 1, 0},
        {OID_ZWLAN_PAN_DEL_CLIENT, 0, 1, 1}, {OID_ZWLAN_PAN_DEL_CLIENT, 0, 1, 1},
    };
    static const UCHAR kMac[6] = {0x02, 0xC1, 0x00, 0x00, 0x00, 0x07};
    static ULONG code, rows, setCode;
    static HPAN_CNCT_CONTEXT* service;
    service = pan();
    static Bytes record;  // the request's bytes live in the flow's memory
    constexpr ULONG kStep = 1;  // an event no service takes
    fpRegisterEvent(fp(), kStep, kRecorder, [](SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT*) -> NTSTATUS {
        HPAN_CNCT_POST_CALL_ACTIONS a{};
        const NTSTATUS s = prvhPanCnctSendClientOid(service, kMac, code, flow, &a);
        rows = a.setCount;
        setCode = rows != 0 ? a.set[0].code : 0;
        record.clear();
        if (rows != 0) record.assign(static_cast<UCHAR*>(a.set[0].data), static_cast<UCHAR*>(a.set[0].data) + a.set[0].length);
        return s;
    });
    for (const Step& step : kSteps) {
        code = step.code;
        ASSERT_EQ(post(kStep), STATUS_SUCCESS);
        EXPECT_EQ(upperOrdinal(MIB_ORD_PAN_CLIENT_COUNT), step.count);
        EXPECT_EQ(count(HMAC_EV_PAN_CLIENT_ASSOCIATION), step.first);
        EXPECT_EQ(count(HMAC_EV_PAN_CLIENT_ASSOCIATION_2), step.last);
        ASSERT_EQ(rows, 1u);
        EXPECT_EQ(setCode, step.code);
        EXPECT_EQ(record, Bytes(kMac, kMac + 6));
    }
    fpUnregisterEvent(fp(), kStep, kRecorder);
}

TEST(PanCnctActions, AFourteenthRowIsRefusedAndNotStored) {
    HPAN_CNCT_POST_CALL_ACTIONS a{};
    ULONG data = 0;
    for (ULONG i = 0; i < HPAN_CNCT_MAX_ACTIONS; ++i) {
        ASSERT_EQ(hPanCnctSetInformationnData(OID_ZWLAN_PAN_CONFIGURATION + i, &data, 4, &a), STATUS_SUCCESS);
        ASSERT_EQ(hPanCnctSetIndicationData(i, &data, 4, &a), STATUS_SUCCESS);
    }
    EXPECT_NE(hPanCnctSetInformationnData(OID_ZWLAN_PAN_CONFIGURATION, &data, 4, &a), STATUS_SUCCESS);
    EXPECT_NE(hPanCnctSetIndicationData(99, &data, 4, &a), STATUS_SUCCESS);
    EXPECT_EQ(a.setCount, HPAN_CNCT_MAX_ACTIONS);
    EXPECT_EQ(a.indicationCount, HPAN_CNCT_MAX_ACTIONS);
    EXPECT_EQ(a.set[HPAN_CNCT_MAX_ACTIONS - 1].code, OID_ZWLAN_PAN_CONFIGURATION + HPAN_CNCT_MAX_ACTIONS - 1);
}

}  // namespace pancnct_machine
