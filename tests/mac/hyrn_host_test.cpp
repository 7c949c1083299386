// The management-engine service and its control machine in the whole driver
// on a simulated adapter whose engine a test plays: start and restart, the
// handshake, the address phase, the radio handed over both ways, the
// watchdogs, the message checks, the retries and resets.
#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "adaptationlayer/adlcommon/adloids.h"
#include "device/adapter.h"
#include "engine/engine.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacyrn/hmacyrn.h"
#include "host/ndis6host.h"
#include "sim/registry.h"
#include "support/driver_test.h"
#include "support/rx_host.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class YrnTest : public DriverTest, public ::testing::WithParamInterface<dev::Family> {
protected:
    std::unique_ptr<dev::Adapter> adapter_;
    host::Ndis6Host host_;
    ADAPTER_CONTEXT* ctx_ = nullptr;

    void SetUp() override {
        DriverTest::SetUp();
        sim::set_miniport_host(&host_);
        configure();
        adapter_ = rxhost::plug(GetParam());
        ctx_ = rxhost::start(host_, *adapter_);
        ASSERT_NE(ctx_, nullptr);
        host_.run(100);
    }
    void TearDown() override {
        if (ctx_ != nullptr) {
            EXPECT_THAT(engine().protocol_errors(), IsEmpty());
        }
        host_.halt();
        host_.unload();
        adapter_.reset();
        DriverTest::TearDown();
    }
    virtual void configure() {}
    eng::Engine& engine() { return *adapter_->engine(); }
    HYRN_SERVICE* svc() {
        return reinterpret_cast<HYRN_SERVICE*>(fpGetServiceByName(ctx_->upperMac, "HMAC_YrnService"));
    }
    ULONG state() { return svc()->control->current != nullptr ? hYrnCntrlGetState(svc()->control) : 99; }
    std::vector<uint16_t> shorts() {
        std::vector<uint16_t> v;
        for (auto& m : engine().host_short()) v.push_back(m.value());
        return v;
    }

    // An engine-start record as the lower MAC indicates it.
    void startRecord(YRN_START_RECORD r) {
        HMAC_STATUS_INDICATION ind{0x60030095, &r, sizeof r};
        ASSERT_EQ(fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_YRN_START, 0, &ind, sizeof ind), STATUS_SUCCESS);
        host_.run(20);
    }
    // A long message the service sends (its request, then the data).
    void sendLong(ULONG type, ULONG length) {
        std::vector<UCHAR> p(sizeof(HAP_LONG_MSG_REQUEST) + length, 0);
        const HAP_LONG_MSG_REQUEST r{type, length, 0, 0, nullptr};
        std::memcpy(p.data(), &r, sizeof r);
        ASSERT_EQ(fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_YRN_SND_LONG_MSG, 0, p.data(),
                                       static_cast<ULONG>(p.size())),
                  STATUS_SUCCESS);
    }
    size_t count(uint16_t m) {
        const auto v = shorts();
        return static_cast<size_t>(std::count(v.begin(), v.end(), m));
    }
    // Machine and channel reset, and a new handshake: Idle.
    void resetLink() {
        const UCHAR all = YRN_RESET_ALL;
        ASSERT_EQ(fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_YRN_RESET_2, 0, const_cast<UCHAR*>(&all), 1),
                  STATUS_SUCCESS);
        host_.run(20);
        ASSERT_EQ(state(), ULONG{YRN_STATE_IDLE});
    }
    // From Idle with the host active: the handshake and the address phase to step 4.
    void toStepFour() {
        engine().send_short(YRN_SHORT_MSG_HOST_ALIVE_ACK, 0);
        host_.run(1500);
        ASSERT_EQ(state(), ULONG{YRN_STATE_SENDING_ADDRESS});
        ASSERT_EQ(svc()->control->states[YRN_STATE_SENDING_ADDRESS].step, 4u);
    }
    // The ownership values the machine hands the system service (event 21).
    static inline std::vector<ULONG> ownership_;
    static NTSTATUS onOwnership(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
        ULONG v = 0xFFFFFFFF;
        if (e->payload != nullptr && e->length >= sizeof v) std::memcpy(&v, e->payload, sizeof v);
        ownership_.push_back(v);
        return STATUS_SUCCESS;
    }
    void watchOwnership() {
        ownership_.clear();
        fpRegisterEvent(ctx_->upperMac, HMAC_EV_CHANGE_OWNERSHIP, HMAC_NUM_SERVICES, onOwnership);
    }
    void stopWatching() { fpUnregisterEvent(ctx_->upperMac, HMAC_EV_CHANGE_OWNERSHIP, HMAC_NUM_SERVICES); }
    // A flow of the upper MAC for calling the machine's entry points; what
    // they post runs when it is pumped.
    struct Flow {
        CURRENT_FLOW* flow;
        explicit Flow(FLOW_PROCESSOR* fp) : flow(cfConstruct(fp)) {}
        ~Flow() { cfDestruct(flow); }
        void pump() { cfPumpTheEventQueue(flow); }
    };
    static inline std::vector<ULONG> toggles_;
    static NTSTATUS onToggle(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
        if (e->payload != nullptr && e->length == sizeof(OID_REQUEST_BLOCK)) {
            const auto* b = static_cast<const OID_REQUEST_BLOCK*>(e->payload);
            ULONG v = 0;
            if (b->buffer != nullptr && b->length >= sizeof v) std::memcpy(&v, b->buffer, sizeof v);
            toggles_.push_back(v);
        }
        return STATUS_SUCCESS;
    }
    void setState(ULONG id) { svc()->control->current = &svc()->control->states[id]; }
    ULONG& step() { return svc()->control->states[YRN_STATE_SENDING_ADDRESS].step; }
};


// The short messages a test plays for the engine, by name.
constexpr uint16_t msg(UCHAR opcode, UCHAR parameter = 0) { return static_cast<uint16_t>(opcode << 8 | parameter); }

// The boot's start record {1, 1, 0} built the machine and sent the host's
// alive message; a second one does nothing; a restart {1, 0, 1} makes the
// host passive and resumes; a record {0, x, x} ends all starts for good.
TEST_P(YrnTest, StartRecordsAsTheyCome) {
    EXPECT_EQ(svc()->started, 1);
    EXPECT_EQ(state(), ULONG{YRN_STATE_IDLE});
    EXPECT_THAT(shorts(), ElementsAre(msg(YRN_SHORT_MSG_HOST_ALIVE)));
    startRecord({1, 1, 0});
    EXPECT_THAT(shorts(), ElementsAre(msg(YRN_SHORT_MSG_HOST_ALIVE)));
    EXPECT_EQ(svc()->hostActive, 1);
    startRecord({1, 0, 1});
    EXPECT_EQ(svc()->hostActive, 0);
    EXPECT_EQ(svc()->transitionKind, ULONG{YRN_TRANSITION_RESUME});
    EXPECT_EQ(state(), ULONG{YRN_STATE_IDLE});  // the handshake slot of Idle does nothing
    startRecord({0, 1, 0});
    startRecord({1, 1, 1});
    EXPECT_EQ(svc()->hostActive, 0);  // not handled any more
}

// The engine acknowledges the host's alive message: the address phase
// 1000 ms later, then settings, radio switch and the host's two long
// messages, each after the previous acknowledgement; the host active waits
// at step 4 for the operation parameters, then pipes.
TEST_P(YrnTest, HandshakeAndAddressPhaseHostActive) {
    engine().send_short(YRN_SHORT_MSG_HOST_ALIVE_ACK, 0);
    host_.run(900);
    EXPECT_EQ(state(), ULONG{YRN_STATE_SENDING_ADDRESS});
    EXPECT_FALSE(engine().channel_up());
    host_.run(300);
    EXPECT_TRUE(engine().channel_up());
    host_.run(200);
    const std::vector<uint16_t> phase = shorts();
    ASSERT_GE(phase.size(), 2u);
    EXPECT_EQ(phase[phase.size() - 2], msg(YRN_SHORT_MSG_ADAPTER_SETTINGS, svc()->settingsCode));
    EXPECT_EQ(phase.back(), msg(YRN_SHORT_MSG_RF_KILL_STATE, 0));
    ASSERT_EQ(engine().host_long().size(), 2u);
    EXPECT_EQ(engine().host_long()[0].type, YRN_LONG_MSG_HOST_BLOCK);
    std::vector<uint8_t> block(YRN_HOST_BLOCK_LENGTH, 0);
    block[0] = 2;
    block[1] = 1;
    EXPECT_EQ(engine().host_long()[0].data, block);
    EXPECT_EQ(engine().host_long()[1].type, YRN_LONG_MSG_HOST_ADDRESSES);
    ASSERT_EQ(engine().host_long()[1].data.size(), YRN_HOST_ADDRESSES_LENGTH);
    EXPECT_EQ(std::vector<uint8_t>(engine().host_long()[1].data.begin(), engine().host_long()[1].data.begin() + 6),
              std::vector<uint8_t>(svc()->currentAddress, svc()->currentAddress + 6));
    EXPECT_EQ(state(), ULONG{YRN_STATE_SENDING_ADDRESS});
    EXPECT_EQ(svc()->control->states[YRN_STATE_SENDING_ADDRESS].step, 4u);
    engine().send_long(YRN_LONG_MSG_UX_OP_PARAMS, false, 0, std::vector<uint8_t>(YRN_OP_PARAMS_LENGTH, 0));
    host_.run(50);
    EXPECT_EQ(state(), ULONG{YRN_STATE_PIPING_ENABLED});
    // The host-alive acknowledgement there is refused and changes nothing.
    engine().send_short(YRN_SHORT_MSG_HOST_ALIVE_ACK, 0);
    host_.run(50);
    EXPECT_EQ(state(), ULONG{YRN_STATE_PIPING_ENABLED});
}

// The host passive: the address phase ends with the ownership request and
// the machine waits; denied, it is host passive; released, the host takes
// the radio (35, ownership value 1 after the restart) and pipes.
TEST_P(YrnTest, AddressPhaseHostPassiveAndTheRadioHandedBack) {
    startRecord({1, 0, 1});
    engine().send_short(YRN_SHORT_MSG_UX_ALIVE, 0);
    host_.run(1500);
    EXPECT_EQ(state(), ULONG{YRN_STATE_WAITING_FOR_OWNERSHIP});
    const auto sent = shorts();
    EXPECT_NE(std::find(sent.begin(), sent.end(), msg(YRN_SHORT_MSG_UX_ALIVE_ACK)), sent.end());
    EXPECT_EQ(sent.back(), msg(YRN_SHORT_MSG_OWNERSHIP_REQUEST));
    EXPECT_EQ(svc()->control->states[YRN_STATE_SENDING_ADDRESS].step, 5u);
    engine().send_short(YRN_SHORT_MSG_OWNERSHIP_DENIED, 0);
    host_.run(50);
    EXPECT_EQ(state(), ULONG{YRN_STATE_HOST_PASSIVE});
    watchOwnership();
    engine().send_short(YRN_SHORT_MSG_OWNERSHIP_RELEASED, 0);
    host_.run(200);
    EXPECT_EQ(state(), ULONG{YRN_STATE_PIPING_ENABLED});
    EXPECT_EQ(svc()->hostActive, 1);
    EXPECT_EQ(shorts().back(), msg(YRN_SHORT_MSG_HOST_ACTIVE));
    EXPECT_THAT(ownership_, ElementsAre(ULONG{YRN_TRANSITION_RESUME}));
}

// The engine asks for the radio while piping: the host lets go (17, passive,
// the lower MAC's ownership ordinal 1). Released (18), the host is active
// (35) and regains the NIC (bit 22 of 0x000), once a second until the engine
// lets the bit latch: at once when it gave the radio up before saying so,
// on the retry after it when it said so first.
TEST_P(YrnTest, TheRadioHandedToTheEngineAndBack) {
    constexpr uint32_t kHostOwnsNic = 0x400000;
    auto nicOwnership = [&] {
        ULONG v = 99;
        mibOrdTblGet(fpGetMib(ctx_->lowerMac)->ordTbl, MIB_ORD_NIC_OWNERSHIP, &v);
        return v;
    };
    for (bool saidFirst : {false, true}) {
        resetLink();
        toStepFour();
        engine().send_long(YRN_LONG_MSG_UX_OP_PARAMS_64, false, 0, std::vector<uint8_t>(YRN_OP_PARAMS_64_LENGTH, 0));
        host_.run(50);
        ASSERT_EQ(state(), ULONG{YRN_STATE_PIPING_ENABLED}) << saidFirst;
        ASSERT_EQ(nicOwnership(), 0u);
        const size_t released = count(msg(YRN_SHORT_MSG_OWNERSHIP_RELEASE_CONFIRM));
        engine().ask_for_radio();
        host_.run(100);
        EXPECT_EQ(state(), ULONG{YRN_STATE_HOST_PASSIVE}) << saidFirst;
        EXPECT_EQ(svc()->hostActive, 0);
        EXPECT_EQ(count(msg(YRN_SHORT_MSG_OWNERSHIP_RELEASE_CONFIRM)), released + 1) << saidFirst;
        EXPECT_EQ(nicOwnership(), 1u) << saidFirst;
        engine().set_holds(true, eng::EngineHandover::Never);
        if (saidFirst) {
            engine().send_short(YRN_SHORT_MSG_OWNERSHIP_RELEASED, 0);
            host_.run(2500);
            EXPECT_EQ(state(), ULONG{YRN_STATE_PIPING_ENABLED});
            EXPECT_EQ(shorts().back(), msg(YRN_SHORT_MSG_HOST_ACTIVE));
            EXPECT_EQ(nicOwnership(), 1u) << "not granted yet";
            engine().set_holds(false, eng::EngineHandover::Never);
            host_.run(1100);
        } else {
            engine().release_radio();
            host_.run(200);
            EXPECT_EQ(state(), ULONG{YRN_STATE_PIPING_ENABLED});
        }
        EXPECT_EQ(svc()->hostActive, 1) << saidFirst;
        EXPECT_EQ(nicOwnership(), 0u) << saidFirst;
        EXPECT_NE(adapter_->reg(0x000) & kHostOwnsNic, 0u) << saidFirst;
    }
}

// Operation parameters and packets of the wrong length reset machine and
// channel and shake hands again (a new alive message), without dispatch;
// the right lengths and unknown types do not.
TEST_P(YrnTest, LongMessageLengthsAreChecked) {
    struct Case {
        ULONG type;
        size_t length;
        bool resets;
    };
    const Case cases[] = {
        {YRN_LONG_MSG_UX_OP_PARAMS, 1055, true}, {YRN_LONG_MSG_UX_OP_PARAMS, 1057, true},
        {YRN_LONG_MSG_UX_OP_PARAMS_64, 1799, true}, {YRN_LONG_MSG_UX_OP_PARAMS_65, 1897, true},
        {YRN_LONG_MSG_PACKET, 2343, true}, {YRN_LONG_MSG_CB_STATUS_QUERY, 13, true},
        {YRN_LONG_MSG_PACKET, 2342, false}, {7, 100, false}, {YRN_LONG_MSG_CB_STATUS_ACTION, 12, false},
    };
    for (const Case& c : cases) {
        toStepFour();
        const size_t alive = count(msg(YRN_SHORT_MSG_HOST_ALIVE));
        engine().send_long(c.type, false, 0, std::vector<uint8_t>(c.length, 0));
        host_.run(50);
        EXPECT_EQ(count(msg(YRN_SHORT_MSG_HOST_ALIVE)), alive + (c.resets ? 1 : 0)) << c.type << "/" << c.length;
        EXPECT_EQ(state(), c.resets ? ULONG{YRN_STATE_IDLE} : ULONG{YRN_STATE_SENDING_ADDRESS})
            << c.type << "/" << c.length;
        if (!c.resets) resetLink();
    }
}

// Operation parameters whose rules cannot be built whole (a first-generation
// IPv6 rule at slot 28 would take the default rule's slot): the full reset,
// no rule set loaded, no piping.
TEST_P(YrnTest, RefusedOperationParameters) {
    toStepFour();
    std::vector<uint8_t> p(YRN_OP_PARAMS_LENGTH, 0);
    p[YRN_OP_PARAMS_CB_OFFSET] = YRN_CB_W_RX;
    p[YRN_OP_PARAMS_CB_OFFSET + 1] = YRN_CB_W_RX_IPV6 >> 8;
    p[YRN_OP_PARAMS_CB_OFFSET + YRN_CB_V1_LAYOUT.rxControl + 28] = YRN_CB_CTL_ACTION;
    const size_t alive = count(msg(YRN_SHORT_MSG_HOST_ALIVE));
    engine().send_long(YRN_LONG_MSG_UX_OP_PARAMS, false, 0, p);
    host_.run(50);
    EXPECT_EQ(count(msg(YRN_SHORT_MSG_HOST_ALIVE)), alive + 1);
    EXPECT_EQ(state(), ULONG{YRN_STATE_IDLE});
    EXPECT_EQ(svc()->cbFilters.enabled, 0u);
}

// No shared-data acknowledgement within 90 s of the address phase: the
// guard resets everything and the host shakes hands again.
TEST_P(YrnTest, TheAddressPhaseGuardFires) {
    engine().script().send_ready = false;
    engine().send_short(YRN_SHORT_MSG_HOST_ALIVE_ACK, 0);
    host_.run(1000 + 89000);
    EXPECT_EQ(count(msg(YRN_SHORT_MSG_HOST_ALIVE)), 1u);
    EXPECT_EQ(state(), ULONG{YRN_STATE_SENDING_ADDRESS});
    host_.run(2000);
    EXPECT_EQ(count(msg(YRN_SHORT_MSG_HOST_ALIVE)), 2u);
    EXPECT_EQ(state(), ULONG{YRN_STATE_IDLE});
}

// 5 s without an answer: with the host passive the engine is woken and the
// host takes the radio (ownership value = transition kind); with the host
// active nobody is woken. Both end stand-alone with every timer cancelled.
TEST_P(YrnTest, SilentEngineAfterTheHandshake) {
    for (bool passive : {false, true}) {
        resetLink();
        watchOwnership();
        if (passive) startRecord({1, 0, 1});
        host_.run(4900);
        EXPECT_EQ(state(), ULONG{YRN_STATE_IDLE}) << passive;
        host_.run(200);
        EXPECT_EQ(state(), ULONG{YRN_STATE_STAND_ALONE}) << passive;
        if (passive) {
            EXPECT_THAT(ownership_, ElementsAre(ULONG{YRN_TRANSITION_RESUME}));
        } else {
            EXPECT_THAT(ownership_, IsEmpty());
        }
        const size_t sent = shorts().size();
        host_.run(200000);  // no watchdog, no retry
        EXPECT_EQ(shorts().size(), sent) << passive;
        stopWatching();
    }
}

// The engine silent in HOST_PASSIVE: its watchdog re-arms while the last
// message is at most 175 s old (174 s) and wakes the engine and takes the
// radio after that (176 s).
TEST_P(YrnTest, TheEngineWatchdogInHostPassive) {
    for (ULONG lastAgo : {174000u, 176000u}) {
        resetLink();
        startRecord({1, 0, 1});
        const uint64_t alive = sim::now_ms();
        engine().send_short(YRN_SHORT_MSG_UX_ALIVE, 0);
        host_.run(1500);
        engine().send_short(YRN_SHORT_MSG_OWNERSHIP_DENIED, 0);
        host_.run(50);
        ASSERT_EQ(state(), ULONG{YRN_STATE_HOST_PASSIVE});
        const uint64_t expiry = alive + YRN_WD_PERIOD_MS;
        host_.run(expiry - lastAgo - sim::now_ms());
        engine().send_short(YRN_SHORT_MSG_UX_PARAM, 0);  // traffic that is no watchdog
        watchOwnership();
        host_.run(expiry + 100 - sim::now_ms());
        if (lastAgo <= YRN_WD_SILENCE_MS) {
            EXPECT_EQ(state(), ULONG{YRN_STATE_HOST_PASSIVE});
            EXPECT_THAT(ownership_, IsEmpty());
        } else {
            EXPECT_EQ(state(), ULONG{YRN_STATE_STAND_ALONE});
            EXPECT_THAT(ownership_, ElementsAre(ULONG{YRN_TRANSITION_RESUME}));
        }
        stopWatching();
    }
}

// The engine watchdog expiring while piping: stand-alone at once, no wake;
// the host's watchdog went out before it.
TEST_P(YrnTest, TheEngineWatchdogWhilePiping) {
    toStepFour();
    engine().send_long(YRN_LONG_MSG_UX_OP_PARAMS_64, false, 0, std::vector<uint8_t>(YRN_OP_PARAMS_64_LENGTH, 0));
    host_.run(50);
    ASSERT_EQ(state(), ULONG{YRN_STATE_PIPING_ENABLED});
    EXPECT_EQ(svc()->cbFilters.generation, 1u);
    watchOwnership();
    host_.run(YRN_WD_PERIOD_MS);
    EXPECT_EQ(state(), ULONG{YRN_STATE_STAND_ALONE});
    EXPECT_THAT(ownership_, IsEmpty());
    EXPECT_EQ(count(msg(YRN_SHORT_MSG_H2U_WD)), 1u);
}

// The engine going down while the host waits for the radio: Idle at once,
// stand-alone when the posted reset runs; no new handshake.
TEST_P(YrnTest, TheEngineGoesDownWhileTheHostWaits) {
    startRecord({1, 0, 1});
    engine().send_short(YRN_SHORT_MSG_UX_ALIVE, 0);
    host_.run(1500);
    ASSERT_EQ(state(), ULONG{YRN_STATE_WAITING_FOR_OWNERSHIP});
    const size_t alive = count(msg(YRN_SHORT_MSG_HOST_ALIVE));
    engine().send_short(YRN_SHORT_MSG_UX_GOES_DOWN, 0);
    host_.run(50);
    EXPECT_EQ(state(), ULONG{YRN_STATE_STAND_ALONE});
    host_.run(10000);
    EXPECT_EQ(count(msg(YRN_SHORT_MSG_HOST_ALIVE)), alive);
}

// Long sends refused because the ring is full are retried every 500 ms; the
// fifth or later refusal more than 5 s after the first resets the link; a
// refusal of another kind is retried for ever without a reset.
TEST_P(YrnTest, RefusedLongSends) {
    toStepFour();
    engine().script().consume_stopped = true;
    for (int i = 0; i < 16; ++i) sendLong(YRN_LONG_MSG_CONNECTION_TERMINATED, 0);
    const size_t alive = count(msg(YRN_SHORT_MSG_HOST_ALIVE));
    host_.run(4900);
    EXPECT_EQ(svc()->ringFullCount, 10u);
    EXPECT_EQ(count(msg(YRN_SHORT_MSG_HOST_ALIVE)), alive);
    host_.run(700);
    EXPECT_EQ(count(msg(YRN_SHORT_MSG_HOST_ALIVE)), alive + 1);
    engine().script().consume_stopped = false;
    engine().resume_consumption();
    resetLink();
    toStepFour();
    const size_t again = count(msg(YRN_SHORT_MSG_HOST_ALIVE));
    sendLong(YRN_LONG_MSG_CONNECTION_INFO, HAP_QUEUE_BUFFER_SIZE + 1);
    host_.run(20000);
    EXPECT_EQ(count(msg(YRN_SHORT_MSG_HOST_ALIVE)), again);
    EXPECT_EQ(svc()->ringFullCount, 0u);
    EXPECT_EQ(state(), ULONG{YRN_STATE_SENDING_ADDRESS});
}


// The machine's cells, state by state, through their entry points: the
// status each returns and the state it leaves (Illegal cells refuse and keep
// the state; Ignored ones succeed and keep it).
TEST_P(YrnTest, TheStateTables) {
    using Entry = NTSTATUS (*)(HYRN_SERVICE*, CURRENT_FLOW*);
    struct Cell {
        ULONG state;
        Entry entry;
        const char* name;
        UCHAR hostActive;
        NTSTATUS status;
        ULONG next;
    };
    constexpr NTSTATUS kNo = STATUS_UNSUCCESSFUL;
    constexpr ULONG I = YRN_STATE_IDLE, A = YRN_STATE_SENDING_ADDRESS, W = YRN_STATE_WAITING_FOR_OWNERSHIP,
                    P = YRN_STATE_PIPING_ENABLED, H = YRN_STATE_HOST_PASSIVE, S = YRN_STATE_STAND_ALONE;
#define C(state, entry, active, status, next) {state, entry, #entry, active, status, next}
    const Cell cells[] = {
        C(P, hyrnControlRcvHostAliveAck, 1, kNo, P), C(A, hyrnControlRcvHostAliveAck, 1, kNo, A),
        C(S, hyrnControlRcvHostAliveAck, 1, 0, A), C(I, hyrnControlRcvUxAlive, 1, 0, A),
        C(H, hyrnControlRcvUxAlive, 0, 0, A),
        C(I, hyrnControlRcvSharedDataAck, 1, kNo, I), C(W, hyrnControlRcvSharedDataAck, 1, kNo, W),
        C(W, hyrnControlRcvOwnershipDenied, 0, 0, H), C(H, hyrnControlRcvOwnershipDenied, 0, kNo, H),
        C(A, hyrnControlRcvOwnershipReleased, 0, kNo, A), C(P, hyrnControlRcvOwnershipReleased, 1, kNo, P),
        C(P, hyrnControlRcvOwnershipAsked, 0, 0, H),  // already passive: no flag, still host passive
        C(H, hyrnControlRcvOwnershipAsked, 0, kNo, H),
        C(I, hyrnControlRcvUxGoesDown, 1, kNo, I), C(S, hyrnControlRcvUxGoesDown, 1, kNo, S),
        C(H, hyrnControlRcvUxGoesDown, 0, 0, I), C(P, hyrnControlRcvUxGoesDown, 1, 0, I),
        C(I, hyrnControlHost2UxWdTimeOut, 1, kNo, I), C(S, hyrnControlHost2UxWdTimeOut, 1, kNo, S),
        C(W, hyrnControlHost2UxWdTimeOut, 0, 0, W),
        C(S, hyrnControlUx2HostWdTimeOut, 1, kNo, S), C(P, hyrnControlUx2HostWdTimeOut, 1, 0, S),
        C(A, hyrnControlUx2HostWdTimeOut, 1, 0, S),  // host active: no wake
        C(I, hyrnControlRcvUx2HostWd, 1, kNo, I), C(H, hyrnControlRcvUx2HostWd, 0, 0, H),
        C(S, hyrnControlUxAliveTimeOut, 1, kNo, S), C(A, hyrnControlUxAliveTimeOut, 1, kNo, A),
        C(I, hYrnCntrlInitiateHandshake, 1, 0, I), C(A, hYrnCntrlInitiateHandshake, 1, 0, A),
        C(P, hYrnCntrlInitiateHandshake, 1, 0, P), C(S, hYrnCntrlInitiateHandshake, 1, 0, I),
        C(I, hYrnCntrlSuspend, 1, 0, S), C(H, hYrnCntrlSuspend, 0, 0, S), C(S, hYrnCntrlSuspend, 1, 0, S),
        C(W, hYrnCntrlResetSM, 0, 0, S), C(P, hYrnCntrlResetSM, 1, 0, S),
        C(P, hyrnControlIpRefresh, 1, 0, P), C(A, hyrnControlIpRefresh, 1, 0, A),
        C(P, hyrnControlAdapterSettingsUpdated, 1, 0, P), C(I, hyrnControlAdapterSettingsUpdated, 1, 0, I),
    };
#undef C
    for (const Cell& c : cells) {
        setState(c.state);
        svc()->hostActive = c.hostActive;
        Flow f(ctx_->upperMac);
        EXPECT_EQ(c.entry(svc(), f.flow), c.status) << g_hyrnStateNames[c.state] << " " << c.name;
        EXPECT_EQ(state(), c.next) << g_hyrnStateNames[c.state] << " " << c.name;
        EXPECT_EQ(svc()->hostActive, c.hostActive) << g_hyrnStateNames[c.state] << " " << c.name;
    }
}

// Association success marks the link connected in every state but
// HOST_PASSIVE, which keeps the old flag; termination clears it.
TEST_P(YrnTest, TheConnectedFlag) {
    for (ULONG id = 0; id < YRN_NUM_STATES; ++id) {
        setState(id);
        svc()->connected = 0;
        Flow f(ctx_->upperMac);
        EXPECT_EQ(hyrnControlAssociationSuccess(svc(), f.flow), STATUS_SUCCESS);
        EXPECT_EQ(svc()->connected, id == YRN_STATE_HOST_PASSIVE ? 0 : 1) << g_hyrnStateNames[id];
        svc()->connected = 1;
        EXPECT_EQ(hyrnControlConnectionTermination(svc(), f.flow), STATUS_SUCCESS);
        EXPECT_EQ(svc()->connected, 0) << g_hyrnStateNames[id];
        EXPECT_EQ(state(), id);
    }
}

// Acknowledgements in the address phase advance only steps 1 and 3.
TEST_P(YrnTest, AcknowledgementsAtOtherStepsChangeNothing) {
    toStepFour();
    for (ULONG at : {0u, 2u, 4u, 5u}) {
        step() = at;
        Flow f(ctx_->upperMac);
        EXPECT_EQ(hyrnControlShortMsgRcvAck(svc(), f.flow), STATUS_SUCCESS);
        EXPECT_EQ(step(), at);
        EXPECT_EQ(state(), ULONG{YRN_STATE_SENDING_ADDRESS});
    }
    step() = 4;
}

// Operation parameters while connected: the connection information goes
// again with its re-send byte set; association success while piping sends
// it with the byte clear; termination then sends type 12 without data.
TEST_P(YrnTest, TheConnectionInformation) {
    toStepFour();
    svc()->connected = 1;
    svc()->connectionInfo.ssidLength = 4;
    std::memcpy(svc()->connectionInfo.ssid, "Yrn1", 4);
    const size_t before = engine().host_long().size();
    engine().send_long(YRN_LONG_MSG_UX_OP_PARAMS_65, false, 0, std::vector<uint8_t>(YRN_OP_PARAMS_65_LENGTH, 0));
    host_.run(50);
    ASSERT_EQ(state(), ULONG{YRN_STATE_PIPING_ENABLED});
    EXPECT_EQ(svc()->oobFilters.kind, 1u);
    ASSERT_EQ(engine().host_long().size(), before + 1);
    auto info = engine().host_long().back();
    EXPECT_EQ(info.type, YRN_LONG_MSG_CONNECTION_INFO);
    ASSERT_EQ(info.data.size(), sizeof(YRN_CONNECTION_INFO));
    EXPECT_EQ(info.data[0], 4);
    EXPECT_EQ(std::string(info.data.begin() + 4, info.data.begin() + 8), "Yrn1");
    EXPECT_EQ(info.data[44], 1);
    {
        Flow f(ctx_->upperMac);
        EXPECT_EQ(hyrnControlAssociationSuccess(svc(), f.flow), STATUS_SUCCESS);
        f.pump();
    }
    host_.run(20);
    ASSERT_EQ(engine().host_long().size(), before + 2);
    EXPECT_EQ(engine().host_long().back().data[44], 0);
    {
        Flow f(ctx_->upperMac);
        EXPECT_EQ(hyrnControlConnectionTermination(svc(), f.flow), STATUS_SUCCESS);
        f.pump();
    }
    host_.run(20);
    ASSERT_EQ(engine().host_long().size(), before + 3);
    EXPECT_EQ(engine().host_long().back().type, YRN_LONG_MSG_CONNECTION_TERMINATED);
    EXPECT_TRUE(engine().host_long().back().data.empty());
}

// A failed send is re-posted after 500 ms, but dropped in STAND_ALONE.
TEST_P(YrnTest, AFailedSendRetriedButNotStandAlone) {
    toStepFour();
    for (ULONG id : {ULONG{YRN_STATE_SENDING_ADDRESS}, ULONG{YRN_STATE_STAND_ALONE}}) {
        setState(id);
        const size_t before = engine().host_long().size();
        UCHAR payload[sizeof(HAP_LONG_MSG_REQUEST)] = {};
        const HAP_LONG_MSG_REQUEST r{YRN_LONG_MSG_CONNECTION_TERMINATED, 0, 0, 0, nullptr};
        std::memcpy(payload, &r, sizeof r);
        FP_EVENT failed{HMAC_EV_YRN_SND_LONG_MSG, 0, payload, sizeof payload, nullptr};
        YRN_ACTION_FAILED_INFO info{&failed, sizeof payload, YRN_RETRY_MS};
        {
            Flow f(ctx_->upperMac);
            EXPECT_EQ(hYrnCntrlActionFailed(svc(), f.flow, &info), STATUS_SUCCESS);
        }
        host_.run(400);
        EXPECT_EQ(engine().host_long().size(), before);
        host_.run(200);
        EXPECT_EQ(engine().host_long().size(), before + (id == YRN_STATE_STAND_ALONE ? 0 : 1)) << g_hyrnStateNames[id];
    }
}

// "RadioEnable" 0: the address phase reports the radio switched off.
class YrnRadioOffTest : public YrnTest {
    void configure() override { sim::registry_set_integer(sim::test_adapter_handle(), "RadioEnable", 0); }
};
TEST_P(YrnRadioOffTest, TheAddressPhaseSaysRadioOff) {
    engine().send_short(YRN_SHORT_MSG_HOST_ALIVE_ACK, 0);
    host_.run(1500);
    EXPECT_EQ(count(msg(YRN_SHORT_MSG_RF_KILL_STATE, 1)), 1u);
    EXPECT_EQ(count(msg(YRN_SHORT_MSG_RF_KILL_STATE, 0)), 0u);
}
INSTANTIATE_TEST_SUITE_P(MacTypes, YrnRadioOffTest, ::testing::Values(dev::Family::VLN84, dev::Family::DORSEL),
                         [](const auto& info) { return std::string(dev::family_info(info.param).name); });


// The radio toggled for the engine's IP refresh: the lower MAC is asked to
// switch the hardware radio off (17), then on again (16).
TEST_P(YrnTest, TheHardwareToggleSendsOffThenOn) {
    FLOW_PROCESSOR* lower = ctx_->lowerMac;
    ULONG id = 0;
    ASSERT_EQ(fpGetEventIdForOid(lower, OID_YRN_HW_RF_TOGGLE, 0, &id), STATUS_SUCCESS);
    toggles_.clear();
    fpRegisterEvent(lower, id, fpGetNumOfRegisteredServices(lower), onToggle);
    ASSERT_EQ(fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_YRN_TOGGLE_HW_RF_OFF_ON, 0, nullptr, 0), STATUS_SUCCESS);
    host_.run(20);
    fpUnregisterEvent(lower, id, fpGetNumOfRegisteredServices(lower));
    EXPECT_THAT(toggles_, ElementsAre(17u, 16u));
}

// The adapter-settings code of each wireless mode (band, protocol); pairs
// outside the table keep the old code.
TEST(YrnSettings, CodeTable) {
    struct Case {
        ULONG band, protocol;
        UCHAR code;
    };
    const Case cases[] = {{0, 0, 2}, {0, 1, 4}, {0, 2, 6}, {1, 0, 1}, {1, 3, 1}, {2, 1, 5},
                          {2, 0, 7}, {2, 3, 7}, {0, 3, 99}, {3, 1, 99}};
    for (const Case& c : cases) EXPECT_EQ(hYrnSettingsCode(c.band, c.protocol, 99), c.code) << c.band << c.protocol;
}

INSTANTIATE_TEST_SUITE_P(MacTypes, YrnTest,
                         ::testing::Values(dev::Family::TVK, dev::Family::VLN84, dev::Family::SXK, dev::Family::LNQ,
                                           dev::Family::DORSEL),
                         [](const auto& info) { return std::string(dev::family_info(info.param).name); });

}  // namespace
