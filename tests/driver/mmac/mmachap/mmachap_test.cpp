// The lower MAC's message channel to the management engine, against the
// platform's engine model on every family that has one: the short-message
// handshake, the address phase, the two rings, the control machine and the
// life cycle. Every test ends with no protocol error recorded by the engine
// and no engine entry left unreleased.
#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/utilities/wlanstatus.h"
#include "engine/engine.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmachap/mmachap.h"
#include "mmac/mmacsys/mmacsys.h"
#include "support/lower_mac_fixture.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr dev::Family kEngineFamilies[] = {dev::Family::TVK, dev::Family::VLN84, dev::Family::SXK, dev::Family::LNQ,
                                           dev::Family::DORSEL};
constexpr uint64_t kMs = 10000;  // virtual-clock units

std::string familyName(const testing::TestParamInfo<dev::Family>& i) { return dev::family_info(i.param).name; }

std::vector<UCHAR> pattern(size_t n, UCHAR seed) {
    std::vector<UCHAR> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<UCHAR>(seed + 7 * i + (i >> 8));
    return v;
}

class HapTest : public LowerMacTest, public testing::WithParamInterface<dev::Family> {
protected:
    void TearDown() override {
        if (adapterUp && device().engine() != nullptr) {
            EXPECT_THAT(engine().protocol_errors(), IsEmpty());
            EXPECT_EQ(engine().u2h_unreleased(), 0u);
        }
        LowerMacTest::TearDown();
    }
    void start(dev::Family family) {
        board(family);
        adapterUp = true;
        ASSERT_EQ(init(), STATUS_SUCCESS);
        ASSERT_TRUE(run_until_setup_complete());
        sim::run_until_idle(100);
    }
    void start() { start(GetParam()); }
    eng::Engine& engine() { return *device().engine(); }
    MHAP_SERVICE* hap() { return reinterpret_cast<MHAP_SERVICE*>(fpGetServiceByName(fp(), MHAP_NAME)); }
    ULONG state() { return mhapCntrlGetState(hap()->control); }
    HAP_QUEUE_CONTROL& h2u() { return *hap()->longMsg->h2u.control; }
    HAP_QUEUE_CONTROL& u2h() { return *hap()->longMsg->u2h.control; }

    NTSTATUS set(ULONG oid, void* buffer, ULONG length) {
        ULONG read = 0, needed = 0;
        return mmacAlMpSetInformation(fp(), oid, buffer, length, &read, &needed);
    }
    NTSTATUS resetHap() { return set(OID_YRN_RESET_HAP, nullptr, 0); }
    NTSTATUS sendShort(UCHAR opcode, UCHAR parameter) {
        HAP_SHORT_MSG m{parameter, opcode};
        return set(OID_YRN_SEND_SHORT_MSG, &m, sizeof m);
    }
    NTSTATUS sendLong(ULONG type, ULONG flag, ULONG parameter, const std::vector<UCHAR>& data) {
        HAP_LONG_MSG_REQUEST r{type, static_cast<ULONG>(data.size()), flag, parameter,
                               data.empty() ? nullptr : const_cast<UCHAR*>(data.data())};
        return set(OID_YRN_SEND_LONG_MSG, &r, sizeof r);
    }
    // Reset, then the address phase until the engine's opcode 10 reaches the
    // channel: long messages flow both ways.
    void up() {
        ASSERT_EQ(resetHap(), STATUS_SUCCESS);
        ASSERT_EQ(set(OID_YRN_SEND_SHARED_DATA_ADDRESS, nullptr, 0), STATUS_SUCCESS);
        ASSERT_TRUE(sim::run_until([&] { return state() == HAP_STATE_SND_SHRT_RDY_LNG; }, 100));
        sim::run_until_idle(10);
        hmacup::statuses.clear();
        engine().clear_logs();
    }
    std::vector<hmacup::Status> statuses(ULONG status) const {
        std::vector<hmacup::Status> out;
        for (const auto& s : hmacup::statuses)
            if (s.status == status) out.push_back(s);
        return out;
    }
    bool adapterUp = false;
};

// ---- the service on every engine family -------------------------------------------------------

class HapChannel : public HapTest {};

// The whole channel: reset, a short message and its acknowledgement, the
// address phase byte by byte, a long message each way and three engine
// messages drained in ring order with a release after each indication and
// one acknowledgement after the last.
TEST_P(HapChannel, HandshakeAddressPhaseAndLongMessagesBothWays) {
    start();
    ASSERT_NE(hap(), nullptr);
    EXPECT_EQ(state(), HAP_STATE_SND_SHRT);
    EXPECT_EQ(device().reg(0x080), 7u);  // the engine interrupt is the host's
    ASSERT_EQ(resetHap(), STATUS_SUCCESS);

    ASSERT_EQ(sendShort(0x20, 5), STATUS_SUCCESS);
    EXPECT_EQ(state(), HAP_STATE_WAIT_SHRT);
    sim::run_until_idle(10);
    EXPECT_EQ(state(), HAP_STATE_SND_SHRT);
    ASSERT_EQ(statuses(MHAP_STATUS_SHORT_MSG_ACK).size(), 1u);
    EXPECT_EQ(statuses(MHAP_STATUS_SHORT_MSG_ACK)[0].bytes, (std::vector<UCHAR>{0, 0, 0, 0}));

    engine().clear_logs();
    const uint64_t block = hap()->addrSender->blockDesc.alignedPhysicalAddress;
    ASSERT_EQ(set(OID_YRN_SEND_SHARED_DATA_ADDRESS, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(state(), HAP_STATE_SND_ADDR);
    ASSERT_TRUE(sim::run_until([&] { return state() == HAP_STATE_SND_SHRT_RDY_LNG; }, 100));
    sim::run_until_idle(10);
    const auto& sent = engine().host_short();
    ASSERT_EQ(sent.size(), 8u);  // nothing after the eighth
    for (size_t k = 0; k < 8; ++k) {
        EXPECT_EQ(sent[k].opcode, 2 + k);
        EXPECT_EQ(sent[k].parameter, static_cast<UCHAR>(block >> (8 * k))) << k;
        if (k > 0) {
            EXPECT_GE(sent[k].time, sent[k - 1].time + engine().script().ack_delay) << k;
        }
    }
    EXPECT_EQ(engine().address(), block);
    EXPECT_TRUE(engine().channel_up());
    EXPECT_TRUE(statuses(MHAP_STATUS_SHORT_MSG_ACK).size() == 1);  // the address bytes' acks stay below
    ASSERT_EQ(statuses(MHAP_STATUS_SHORT_MSG).size(), 1u);
    EXPECT_EQ(statuses(MHAP_STATUS_SHORT_MSG)[0].bytes, (std::vector<UCHAR>{0, YRN_SHORT_MSG_SHRD_DATA_RDY_ACK}));

    // Host to engine: only 24 bits of the type travel.
    const auto data = pattern(1500, 3);
    ASSERT_EQ(sendLong(0x7F123456, 1, 77, data), STATUS_SUCCESS);
    sim::run_until_idle(10);
    ASSERT_EQ(engine().host_long().size(), 1u);
    EXPECT_EQ(engine().host_long()[0].type, 0x123456u);
    EXPECT_TRUE(engine().host_long()[0].flag);
    EXPECT_EQ(engine().host_long()[0].parameter, 77u);
    EXPECT_EQ(engine().host_long()[0].data, data);
    EXPECT_THAT(engine().doorbells(), ElementsAre(4u));
    EXPECT_EQ(engine().h2u_unconsumed(), 0u);

    // Engine to host: three under one cause.
    std::vector<eng::Engine::LongMsg> three = {
        {0x11, false, 1, pattern(10, 1)}, {0x22, true, 2, {}}, {0x33, false, 3, pattern(4096, 9)}};
    struct Seen {
        HAP_LONG_MSG_REQUEST record;
        std::vector<UCHAR> data;
        ULONG tail;
        size_t acks;
    };
    std::vector<Seen> seen;
    const ULONG tail0 = u2h().tail;
    hmacup::onStatus = [&](const hmacup::Status& s, PVOID buffer) {
        if (s.status != MHAP_STATUS_LONG_MSG) return;
        EXPECT_EQ(s.length, sizeof(HAP_LONG_MSG_REQUEST));
        Seen v{};
        std::memcpy(&v.record, buffer, sizeof v.record);
        const auto* d = static_cast<const UCHAR*>(v.record.data);
        v.data.assign(d, d + v.record.length);
        v.tail = u2h().tail;
        v.acks = std::count(engine().doorbells().begin(), engine().doorbells().end(), 8u);
        seen.push_back(v);
    };
    engine().send_longs(three);
    sim::run_until_idle(10);
    ASSERT_EQ(seen.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].record.type, three[i].type);
        EXPECT_EQ(seen[i].record.flag, three[i].flag ? 1u : 0u);
        EXPECT_EQ(seen[i].record.parameter, three[i].parameter);
        EXPECT_EQ(seen[i].data, three[i].data);
        EXPECT_EQ(seen[i].tail, (tail0 + 24 * i) % 384);  // released after its indication only
        EXPECT_EQ(seen[i].acks, 0u);
    }
    EXPECT_EQ(u2h().tail, (tail0 + 72) % 384);
    EXPECT_THAT(engine().doorbells(), ElementsAre(4u, 8u));
}

INSTANTIATE_TEST_SUITE_P(Families, HapChannel, testing::ValuesIn(kEngineFamilies), familyName);

// QNL and FRV have no engine: no service, no channel.
class HapAbsent : public HapTest {};
TEST_F(HapAbsent, NoServiceWithoutAnEngine) {
    for (dev::Family family : {dev::Family::QNL, dev::Family::FRV}) {
        SCOPED_TRACE(dev::family_info(family).name);
        start(family);
        EXPECT_EQ(fpGetServiceByName(fp(), MHAP_NAME), nullptr);
        EXPECT_EQ(device().engine(), nullptr);
        stop();
        hmacup::reset();
    }
}

// ---- requests and life cycle -----------------------------------------------------------------

class HapService : public HapTest {};

// The results of the upper MAC's requests, in the states where they differ;
// a refused request writes nothing.
TEST_P(HapService, RequestResults) {
    start();
    ASSERT_EQ(resetHap(), STATUS_SUCCESS);
    HAP_SHORT_MSG shortMsg{0, 0x30};
    std::vector<UCHAR> big(4097), some(8);
    HAP_LONG_MSG_REQUEST tooLong{1, 4097, 0, 0, big.data()};
    HAP_LONG_MSG_REQUEST noData{1, 8, 0, 0, nullptr};
    HAP_LONG_MSG_REQUEST fine{1, 8, 0, 0, some.data()};
    ULONG word = 0;
    struct Row {
        const char* what;
        ULONG oid;
        void* buffer;
        ULONG length;
        bool channelUp;
        NTSTATUS expected;
    };
    const Row rows[] = {
        {"short without buffer", OID_YRN_SEND_SHORT_MSG, nullptr, 0, false, STATUS_WLAN_BAD_REQUEST},
        {"short of one byte", OID_YRN_SEND_SHORT_MSG, &shortMsg, 1, false, STATUS_WLAN_LENGTH_MISMATCH},
        {"long without buffer", OID_YRN_SEND_LONG_MSG, nullptr, 0, false, STATUS_WLAN_BAD_REQUEST},
        {"long before the address phase", OID_YRN_SEND_LONG_MSG, &fine, sizeof fine, false, STATUS_UNSUCCESSFUL},
        {"wake without buffer", OID_YRN_WAKE_UX, nullptr, 0, false, STATUS_WLAN_BAD_PARAMETER},
        {"wake with a short word", OID_YRN_WAKE_UX, &word, 2, false, STATUS_WLAN_BAD_PARAMETER},
        {"long over 4096 bytes", OID_YRN_SEND_LONG_MSG, &tooLong, sizeof tooLong, true, STATUS_WLAN_BAD_PARAMETER},
        {"long without data", OID_YRN_SEND_LONG_MSG, &noData, sizeof noData, true, STATUS_WLAN_BAD_PARAMETER},
        {"address phase again", OID_YRN_SEND_SHARED_DATA_ADDRESS, nullptr, 0, true, STATUS_UNSUCCESSFUL},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.channelUp && state() != HAP_STATE_SND_SHRT_RDY_LNG) up();
        const ULONG before = state(), head = h2u().head;
        const size_t writes = engine().host_short().size(), bells = engine().doorbells().size();
        EXPECT_EQ(set(r.oid, r.buffer, r.length), r.expected);
        EXPECT_EQ(state(), before);
        EXPECT_EQ(h2u().head, head);
        EXPECT_EQ(engine().host_short().size(), writes);
        EXPECT_EQ(engine().doorbells().size(), bells);
    }
}

// Fifteen messages wait in the host-to-engine ring while the engine reads
// none: the sixteenth is refused with 0xE002000B, nothing written; once the
// engine releases them the ring takes messages again.
TEST_P(HapService, AFullRingRefusesTheSixteenth) {
    start();
    up();
    engine().script().consume_stopped = true;
    const auto data = pattern(100, 1);
    for (int i = 0; i < 15; ++i) ASSERT_EQ(sendLong(1, 0, i, data), STATUS_SUCCESS) << i;
    const std::vector<UCHAR> entries(static_cast<UCHAR*>(hap()->longMsg->h2u.entryDesc.alignedVirtualAddress),
                                     static_cast<UCHAR*>(hap()->longMsg->h2u.entryDesc.alignedVirtualAddress) + 384);
    EXPECT_EQ(sendLong(2, 0, 99, data), STATUS_WLAN_HAP_QUEUE_FULL);
    EXPECT_EQ(state(), HAP_STATE_SND_SHRT_RDY_LNG);
    EXPECT_EQ(h2u().head, 15u * 24);
    EXPECT_EQ(std::vector<UCHAR>(static_cast<UCHAR*>(hap()->longMsg->h2u.entryDesc.alignedVirtualAddress),
                                 static_cast<UCHAR*>(hap()->longMsg->h2u.entryDesc.alignedVirtualAddress) + 384),
              entries);
    EXPECT_EQ(engine().doorbells().size(), 15u);
    engine().resume_consumption();
    EXPECT_EQ(sendLong(2, 0, 99, data), STATUS_SUCCESS);
    sim::run_until_idle(10);
    EXPECT_EQ(engine().host_long().size(), 16u);
    EXPECT_EQ(engine().host_long().back().parameter, 99u);
}

// The host-to-engine ring's index wraps: the push at index 15 writes entry 15
// and sets head to 0. A message of length 0 writes its entry and copies nothing.
TEST_P(HapService, PushWrapsAndAnEmptyMessageCopiesNothing) {
    start();
    up();
    HAP_CYCLIC_QUEUE& h = hap()->longMsg->h2u;
    for (ULONG i = 0; i < 15; ++i) {
        ASSERT_EQ(sendLong(1, 0, i, pattern(16, static_cast<UCHAR>(i))), STATUS_SUCCESS);
        sim::run_until_idle(10);
    }
    ASSERT_EQ(h.control->head, 15u * 24);
    ASSERT_EQ(sendLong(0xABCDEF, 1, 15, pattern(32, 15)), STATUS_SUCCESS);
    EXPECT_EQ(h.control->head, 0u);
    const auto* entries = static_cast<const HAP_QUEUE_ENTRY*>(h.entryDesc.alignedVirtualAddress);
    EXPECT_EQ(entries[15].typeAndFlag, 0x80ABCDEFu);
    EXPECT_EQ(entries[15].length, 32u);
    EXPECT_EQ(entries[15].parameter, 15u);
    sim::run_until_idle(10);
    auto* buffer0 = static_cast<UCHAR*>(h.buffers.descriptors[0].alignedVirtualAddress);
    std::memset(buffer0, 0xAA, 4096);
    ASSERT_EQ(sendLong(2, 0, 16, {}), STATUS_SUCCESS);
    EXPECT_EQ(entries[0].length, 0u);
    EXPECT_EQ(entries[0].parameter, 16u);
    EXPECT_TRUE(std::all_of(buffer0, buffer0 + 4096, [](UCHAR b) { return b == 0xAA; }));
    sim::run_until_idle(10);
    ASSERT_EQ(engine().host_long().size(), 17u);
    EXPECT_EQ(engine().host_long()[15].data, pattern(32, 15));
    EXPECT_TRUE(engine().host_long()[16].data.empty());
}

// A later MMAC_EV_INIT (the lower MAC started again once the engine handed
// the NIC over) leaves the channel as it was: state, rings, the engine's address.
TEST_P(HapService, ASecondInitKeepsTheChannel) {
    board(GetParam()).set_engine_holds(true, dev::Adapter::EngineHandover::Later);
    adapterUp = true;
    ASSERT_EQ(init(), STATUS_SUCCESS);
    sim::run_until_idle(100);
    up();
    engine().script().consume_stopped = true;
    ASSERT_EQ(sendLong(1, 0, 0, pattern(20, 2)), STATUS_SUCCESS);
    const uint64_t address = engine().address();
    sim::advance(3100);
    ULONG kind = 0;
    ASSERT_EQ(set(OID_YRN_CHANGE_OWNERSHIP, &kind, sizeof kind), STATUS_SUCCESS);
    ASSERT_TRUE(run_until_setup_complete());
    EXPECT_EQ(state(), HAP_STATE_SND_SHRT_RDY_LNG);
    EXPECT_EQ(h2u().head, 24u);
    EXPECT_EQ(h2u().tail, 0u);
    EXPECT_EQ(engine().address(), address);
    engine().resume_consumption();
    ASSERT_EQ(sendLong(1, 0, 1, pattern(20, 3)), STATUS_SUCCESS);
    sim::run_until_idle(10);
    EXPECT_EQ(engine().host_long().size(), 2u);
}

// The reset: outside NOT_RDY it empties both rings (head, tail and read
// index, nothing else) and ends in SND_SHRT; in NOT_RDY it only moves there.
// The channel then starts again with a whole address phase.
TEST_P(HapService, ResetEmptiesTheRingsOutsideNotReady) {
    start();
    up();
    engine().script().consume_stopped = true;
    ASSERT_EQ(sendLong(1, 0, 0, pattern(20, 2)), STATUS_SUCCESS);
    engine().send_long(5, false, 0, pattern(30, 4));
    sim::run_until_idle(10);
    HAP_CYCLIC_QUEUE& h = hap()->longMsg->h2u;
    HAP_CYCLIC_QUEUE& u = hap()->longMsg->u2h;
    ASSERT_EQ(h.control->head, 24u);
    ASSERT_EQ(u.readIndex, 1u);
    const HAP_QUEUE_CONTROL h0 = *h.control, u0 = *u.control;
    const ULONGLONG buffer3 = static_cast<HAP_QUEUE_ENTRY*>(h.entryDesc.alignedVirtualAddress)[3].buffer;

    ASSERT_EQ(resetHap(), STATUS_SUCCESS);
    EXPECT_EQ(state(), HAP_STATE_SND_SHRT);
    for (HAP_CYCLIC_QUEUE* q : {&h, &u}) {
        EXPECT_EQ(q->control->head, 0u);
        EXPECT_EQ(q->control->tail, 0u);
        EXPECT_EQ(q->readIndex, 0u);
    }
    EXPECT_EQ(h.control->base, h0.base);
    EXPECT_EQ(u.control->base, u0.base);
    EXPECT_EQ(h.control->size, 384u);
    EXPECT_EQ(static_cast<HAP_QUEUE_ENTRY*>(h.entryDesc.alignedVirtualAddress)[3].buffer, buffer3);
    EXPECT_EQ(hap()->addrSender->acknowledged, 0u);

    // NOT_RDY: the reset itself does nothing there.
    ASSERT_EQ(mhapCntrlHapResetHandler(hap()->control), STATUS_SUCCESS);
    ASSERT_EQ(state(), HAP_STATE_NOT_RDY);
    h.control->head = 48;  // what a reset would clear
    ASSERT_EQ(resetHap(), STATUS_SUCCESS);
    EXPECT_EQ(state(), HAP_STATE_SND_SHRT);
    EXPECT_EQ(h.control->head, 48u);
    h.control->head = 0;

    up();
    EXPECT_TRUE(engine().channel_up());
    engine().script().consume_stopped = false;
    ASSERT_EQ(sendLong(1, 0, 7, pattern(5, 1)), STATUS_SUCCESS);
    sim::run_until_idle(10);
    ASSERT_EQ(engine().host_long().size(), 1u);
    EXPECT_EQ(engine().host_long()[0].parameter, 7u);
}

// The wake: bit 27 set, then bit 25 polled for 0. An engine that answers
// clears it within its 50 us; one that never does leaves 0xE0020002 in the
// caller's word after about 100 ms, and the request still succeeds.
TEST_P(HapService, WakeAnsweredOrTimedOut) {
    struct Row {
        bool answers;
        ULONG result;
        uint64_t minUs, maxUs;
    };
    for (const Row& r : {Row{true, 0, 40, 200}, Row{false, 0xE0020002, 100000, 101000}}) {
        SCOPED_TRACE(r.answers);
        start();
        engine().script().answer_wake = r.answers;
        ASSERT_NE(device().reg(0) & HAP_MAC_CONTROL_UX_READY, 0u);
        ULONG word = 7;
        const uint64_t t0 = sim::now();
        EXPECT_EQ(set(OID_YRN_WAKE_UX, &word, sizeof word), STATUS_SUCCESS);
        const uint64_t us = (sim::now() - t0) / 10;
        EXPECT_EQ(word, r.result);
        EXPECT_GE(us, r.minUs);
        EXPECT_LE(us, r.maxUs);
        EXPECT_NE(device().reg(0) & HAP_MAC_CONTROL_WAKE_UX, 0u);
        EXPECT_EQ(engine().awake(), true);
        stop();
        hmacup::reset();
    }
}

// Halt then NIC halt: exactly one short message, the host going down, 0x1300.
TEST_P(HapService, HaltThenNicHaltWritesOneGoDown) {
    start();
    up();
    stop();
    ASSERT_EQ(engine().host_short().size(), 1u);
    EXPECT_EQ(engine().host_short()[0].value(), 0x1300u);
}

// The suspend that hands the NIC to the engine: the watchdog (21), then the
// release confirmation (17), acknowledged within 10 ms or given up after
// them, then MMAC_EV_RESTORE_HAP_INTA: the engine, ready for its interrupts
// again (bit 25), gets them back.
std::vector<ULONG> g_hapEvents;
NTSTATUS RecordHapEvent(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* event) {
    g_hapEvents.push_back(event->id);
    return STATUS_SUCCESS;
}

TEST_P(HapService, OwnershipReleaseConfirmationWaitsThenRestoresTheInterrupt) {
    struct Row {
        uint64_t ackDelay;
        bool withheld;
        uint64_t minWait, maxWait;  // us from 17 to the end of the request
    };
    for (const Row& r : {Row{2000 * 10, false, 2000, 2600}, Row{0, true, 10000, 10600}}) {
        SCOPED_TRACE(r.withheld);
        start();
        ULONG word = 0;
        ASSERT_EQ(set(OID_YRN_WAKE_UX, &word, sizeof word), STATUS_SUCCESS);  // bit 25 now clear
        ASSERT_EQ(device().reg(0) & HAP_MAC_CONTROL_UX_READY, 0u);
        engine().script().ack_delay = r.ackDelay;
        engine().script().withhold_acks = r.withheld;
        g_hapEvents.clear();
        fpRegisterEvent(fp(), MMAC_EV_RESTORE_HAP_INTA, hap()->header.serviceIndex, RecordHapEvent);
        MSYS_SUSPEND_RECORD request{0, 1};
        ULONG read = 0, needed = 0;
        ASSERT_EQ(mmacAlMpSetInformation(fp(), OID_ZWLAN_SUSPEND_REQUEST, &request, sizeof request, &read, &needed),
                  STATUS_SUCCESS);
        const uint64_t done = sim::now();
        const auto& sent = engine().host_short();
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent[sent.size() - 2].value(), 0x1500u);
        EXPECT_EQ(sent.back().value(), 0x1100u);
        const uint64_t waited = (done - sent.back().time) / 10;
        EXPECT_GE(waited, r.minWait);
        EXPECT_LE(waited, r.maxWait);
        EXPECT_THAT(g_hapEvents, ElementsAre(MMAC_EV_RESTORE_HAP_INTA));
        sim::run_until_idle(100);
        EXPECT_TRUE(statuses(MHAP_STATUS_SHORT_MSG_ACK).empty());
        if (!r.withheld) {
            // The engine took the confirmation: ready for its interrupts, which it gets back.
            EXPECT_NE(device().reg(0) & HAP_MAC_CONTROL_UX_READY, 0u);
            EXPECT_EQ(device().reg(0x080), 7u);
        } else {
            // The confirmation went out past the unanswered watchdog: the engine refuses it.
            EXPECT_EQ(engine().protocol_errors().size(), 1u);
            EXPECT_EQ(device().reg(0) & HAP_MAC_CONTROL_UX_READY, 0u);
            engine().ack_withheld();
            sim::run_until_idle(10);
            engine().clear_protocol_errors();
        }
        stop();
        hmacup::reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Families, HapService, testing::ValuesIn(kEngineFamilies), familyName);

// ---- the engine's notifications ------------------------------------------------------------

class HapNotification : public HapTest {};

// Causes 2 and 1 in one reading: the acknowledgement first (0x07C gets 2,
// then 1), so the machine has left its wait when the engine's message comes.
TEST_P(HapNotification, AcknowledgementBeforeTheShortMessage) {
    start();
    ASSERT_EQ(resetHap(), STATUS_SUCCESS);
    engine().script().withhold_acks = true;
    ASSERT_EQ(sendShort(0x40, 1), STATUS_SUCCESS);
    engine().clear_logs();
    hmacup::statuses.clear();
    engine().raw_causes(HAP_CAUSE_SHORT_MSG | HAP_CAUSE_SHORT_ACK, 0x4102);
    sim::run_until_idle(10);
    EXPECT_THAT(engine().cause_acks(), ElementsAre(2u, 1u));
    ASSERT_EQ(hmacup::statuses.size(), 2u);
    EXPECT_EQ(hmacup::statuses[0].status, MHAP_STATUS_SHORT_MSG_ACK);
    EXPECT_EQ(hmacup::statuses[1].status, MHAP_STATUS_SHORT_MSG);
    EXPECT_EQ(hmacup::statuses[1].bytes, (std::vector<UCHAR>{0x02, 0x41}));
    EXPECT_EQ(state(), HAP_STATE_SND_SHRT);
}

// The ring cause with nothing in the ring: acknowledged, nothing indicated.
TEST_P(HapNotification, RingCauseWithAnEmptyRing) {
    start();
    up();
    engine().raw_causes(HAP_CAUSE_LONG_MSG);
    sim::run_until_idle(10);
    EXPECT_THAT(engine().cause_acks(), ElementsAre(4u));
    EXPECT_TRUE(hmacup::statuses.empty());
    EXPECT_TRUE(engine().doorbells().empty());
}

// Engine-written values no entry can have: a head between entries or beyond
// the array, an entry longer than its buffer. The entries are dropped (never
// more than 4096 bytes go up) and the channel reset, ready for a new start.
TEST_P(HapNotification, ImpossibleEngineValuesResetTheChannel) {
    struct Row {
        const char* what;
        uint32_t head, length;
    };
    for (const Row& r : {Row{"head between entries", 25, 10}, Row{"head beyond the array", 384, 10},
                         Row{"entry over 4096 bytes", 24, 5000}}) {
        SCOPED_TRACE(r.what);
        start();
        up();
        engine().raw_u2h_entry(0, 9, r.length, 0);
        engine().raw_u2h_head(r.head);
        sim::run_until_idle(10);
        EXPECT_TRUE(statuses(MHAP_STATUS_LONG_MSG).empty());
        EXPECT_EQ(state(), HAP_STATE_SND_SHRT);
        EXPECT_EQ(u2h().head, 0u);
        EXPECT_EQ(u2h().tail, 0u);
        up();  // a new address phase brings it back
        stop();
        hmacup::reset();
    }
}

// Long messages where the channel takes none (SND_SHRT, after a reset):
// not indicated, but released and acknowledged, so the engine is not left
// with its entries occupied.
TEST_P(HapNotification, LongMessagesInSndShrtAreReleasedNotIndicated) {
    start();
    up();
    ASSERT_EQ(resetHap(), STATUS_SUCCESS);
    ASSERT_EQ(state(), HAP_STATE_SND_SHRT);
    engine().clear_logs();
    engine().send_longs({{1, false, 0, pattern(8, 1)}, {2, false, 0, pattern(8, 2)}});
    sim::run_until_idle(10);
    EXPECT_TRUE(statuses(MHAP_STATUS_LONG_MSG).empty());
    EXPECT_THAT(engine().doorbells(), ElementsAre(8u));
    EXPECT_EQ(u2h().tail, 48u);
}

INSTANTIATE_TEST_SUITE_P(Families, HapNotification, testing::ValuesIn(kEngineFamilies), familyName);

// ---- the address phase ---------------------------------------------------------------------

class HapAddress : public HapTest {};

// A state restore in the middle of the phase drops it without telling the
// engine; started again without a reset, it goes on with the byte at which it
// stopped, and the engine takes the repeated byte as what it was.
TEST_P(HapAddress, AnAbandonedPhaseResumesAtItsByte) {
    start();
    ASSERT_EQ(resetHap(), STATUS_SUCCESS);
    engine().clear_logs();
    engine().script().withhold_acks = true;
    ASSERT_EQ(set(OID_YRN_SEND_SHARED_DATA_ADDRESS, nullptr, 0), STATUS_SUCCESS);
    for (int k = 0; k < 3; ++k) {
        engine().ack_withheld();
        sim::run_until_idle(10);
    }
    ASSERT_EQ(engine().host_short().size(), 4u);  // bytes 0-3, byte 3 unanswered
    prvmhapRestoreState(hap()->control);
    EXPECT_EQ(state(), HAP_STATE_SND_SHRT);
    engine().ack_withheld();  // the acknowledgement of byte 3 meets SND_SHRT: ignored
    sim::run_until_idle(10);
    EXPECT_EQ(hap()->addrSender->acknowledged, 3u);
    EXPECT_TRUE(statuses(MHAP_STATUS_SHORT_MSG_ACK).empty());
    engine().script().withhold_acks = false;
    ASSERT_EQ(set(OID_YRN_SEND_SHARED_DATA_ADDRESS, nullptr, 0), STATUS_SUCCESS);
    ASSERT_TRUE(sim::run_until([&] { return state() == HAP_STATE_SND_SHRT_RDY_LNG; }, 100));
    std::vector<UCHAR> opcodes;
    for (const auto& m : engine().host_short()) opcodes.push_back(m.opcode);
    EXPECT_THAT(opcodes, ElementsAre(2, 3, 4, 5, 5, 6, 7, 8, 9));
    EXPECT_EQ(engine().address(), hap()->addrSender->blockDesc.alignedPhysicalAddress);
}

// The engine's opcode 10 before the eighth acknowledgement is refused (not
// indicated, the phase goes on); after it, indicated, and long messages flow.
TEST_P(HapAddress, ReadyOnlyAfterTheEighthAcknowledgement) {
    start();
    ASSERT_EQ(resetHap(), STATUS_SUCCESS);
    engine().script().send_ready = false;
    engine().script().withhold_acks = true;
    ASSERT_EQ(set(OID_YRN_SEND_SHARED_DATA_ADDRESS, nullptr, 0), STATUS_SUCCESS);
    for (int k = 0; k < 7; ++k) {
        engine().ack_withheld();
        sim::run_until_idle(10);
    }
    ASSERT_EQ(hap()->addrSender->acknowledged, 7u);
    engine().raw_causes(HAP_CAUSE_SHORT_MSG, YRN_SHORT_MSG_SHRD_DATA_RDY_ACK << 8);
    sim::run_until_idle(10);
    EXPECT_EQ(state(), HAP_STATE_SND_ADDR);
    EXPECT_TRUE(statuses(MHAP_STATUS_SHORT_MSG).empty());
    engine().ack_withheld();
    sim::run_until_idle(10);
    EXPECT_EQ(hap()->addrSender->acknowledged, 8u);
    EXPECT_EQ(engine().host_short().size(), 8u);
    engine().send_short(YRN_SHORT_MSG_SHRD_DATA_RDY_ACK, 0);
    sim::run_until_idle(10);
    EXPECT_EQ(state(), HAP_STATE_SND_SHRT_RDY_LNG);
    EXPECT_EQ(statuses(MHAP_STATUS_SHORT_MSG).size(), 1u);
    engine().script().withhold_acks = false;
}

INSTANTIATE_TEST_SUITE_P(Families, HapAddress, testing::ValuesIn(kEngineFamilies), familyName);


// ---- the control machine, cell by cell ---------------------------------------------------------

class HapMachine : public HapTest {};

enum class Act { Reject, Ignore, SendShort, StartAddress, AddressAck, SendLong, PassShort, AckUp, PassLong,
                 DropLong, ResetWork };
const char* actName(Act a) {
    static const char* const names[] = {"reject",   "ignore",  "send short", "start address", "address ack", "send long",
                                        "pass short", "ack up", "pass long", "drop long",     "reset work"};
    return names[static_cast<int>(a)];
}
enum Slot { kStart, kReset, kSndShrtMsg, kSndShrdAddr, kSndLngMsg, kShrtMsgRcv, kShrtAckRcv, kLngMsgRcv, kSlots };
struct Cell {
    Act act;
    ULONG next;
};

// Every state's eight dispatched slots. Long messages where the channel
// takes none are released and acknowledged (drop long).
const Cell kTable[HAP_STATE_COUNT][kSlots] = {
    // Start, Reset, SndShrtMsg, SndShrdAddr, SndLngMsg, ShrtMsgRcv, ShrtAckRcv, LngMsgRcv
    {{Act::Ignore, 1}, {Act::Ignore, 0}, {Act::Reject, 0}, {Act::Reject, 0}, {Act::Reject, 0}, {Act::Ignore, 0},
     {Act::Ignore, 0}, {Act::DropLong, 0}},
    {{Act::Ignore, 1}, {Act::ResetWork, 0}, {Act::SendShort, 4}, {Act::StartAddress, 3}, {Act::Reject, 1},
     {Act::PassShort, 1}, {Act::Ignore, 1}, {Act::DropLong, 1}},
    {{Act::Ignore, 2}, {Act::ResetWork, 0}, {Act::SendShort, 5}, {Act::Reject, 2}, {Act::SendLong, 2},
     {Act::PassShort, 2}, {Act::Ignore, 2}, {Act::PassLong, 2}},
    {{Act::Ignore, 3}, {Act::ResetWork, 0}, {Act::Reject, 3}, {Act::Reject, 3}, {Act::Reject, 3},
     {Act::PassShort, 3}, {Act::AddressAck, 3}, {Act::DropLong, 3}},
    {{Act::Ignore, 4}, {Act::ResetWork, 0}, {Act::Reject, 4}, {Act::Reject, 4}, {Act::Reject, 4},
     {Act::PassShort, 4}, {Act::AckUp, 1}, {Act::DropLong, 4}},
    {{Act::Ignore, 5}, {Act::ResetWork, 0}, {Act::Reject, 5}, {Act::Reject, 5}, {Act::SendLong, 5},
     {Act::PassShort, 5}, {Act::AckUp, 2}, {Act::PassLong, 5}},
};

struct CellRun {
    HAP_CNTRL_CTX* control;
    int slot;
    NTSTATUS result;
};
CellRun* g_cell = nullptr;

NTSTATUS RunCell(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT*) {
    HAP_CNTRL_CTX* c = g_cell->control;
    const HAP_SHORT_MSG msg{4, 0x33};
    static UCHAR data[4] = {1, 2, 3, 4};
    const HAP_LONG_MSG_REQUEST request{9, sizeof data, 0, 1, data};
    NTSTATUS& r = g_cell->result;
    switch (g_cell->slot) {
        case kStart: r = mhapCntrlStartHandler(c); break;
        case kReset: r = mhapCntrlHapResetHandler(c); break;
        case kSndShrtMsg: r = mhapCntrlSendShortMsgHandler(c, &msg); break;
        case kSndShrdAddr: r = mhapCntrlSendSharedDataAdressHandler(c); break;
        case kSndLngMsg: r = mhapCntrlSendLongMsgHandler(c, &request); break;
        case kShrtMsgRcv: r = mhapCntrlShortMsgReceivedHandler(c, &msg, flow, flow->fp); break;
        case kShrtAckRcv: r = mhapCntrlShortAckReceivedHandler(c, flow, flow->fp); break;
        case kLngMsgRcv: r = mhapCntrlLongMsgReceivedHandler(c, &request, 1, flow, flow->fp); break;
    }
    return STATUS_SUCCESS;
}

// Each cell from its state, inside a flow of the lower MAC, its action read
// from what reached the engine, the rings and the upper MAC. The engine's
// interrupt is off, so that its answers change no state between cells; the
// cells break the protocol freely, so what the engine made of them is
// dropped at the end and the rings reset.
TEST_P(HapMachine, EveryCellHasItsActionAndNextState) {
    start();
    up();
    teskExDirectWriteRegEx(context.tesk, 0x080, 0, "test");
    HAP_CNTRL_CTX* c = hap()->control;
    HAP_CYCLIC_QUEUE& h = hap()->longMsg->h2u;
    HAP_CYCLIC_QUEUE& u = hap()->longMsg->u2h;
    fpRegisterEvent(fp(), MMAC_EV_UCODE_UNHANDLED_7C, hap()->header.serviceIndex, RunCell);
    for (ULONG state = 0; state < HAP_STATE_COUNT; ++state) {
        for (int slot = 0; slot < kSlots; ++slot) {
            SCOPED_TRACE(testing::Message() << "state " << state << " slot " << slot);
            const Cell want = kTable[state][slot];
            msendShrdDataAddrReset(hap()->addrSender);
            u.readIndex = 7;
            h.control->head = h.control->tail = 0;
            c->current = &c->states[state];
            const size_t shorts = engine().host_short().size(), statusCount = hmacup::statuses.size();
            const size_t bells = engine().doorbells().size();
            const ULONG tail = u.control->tail;
            CellRun run{c, slot, 0x12345678};
            g_cell = &run;
            ASSERT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_UCODE_UNHANDLED_7C, 0, nullptr, 0), STATUS_SUCCESS);
            g_cell = nullptr;
            Act got = Act::Ignore;
            const bool sentShort = engine().host_short().size() == shorts + 1;
            const UCHAR opcode = sentShort ? engine().host_short().back().opcode : 0;
            const ULONG newStatus = hmacup::statuses.size() > statusCount ? hmacup::statuses[statusCount].status : 0;
            if (run.result == STATUS_UNSUCCESSFUL)
                got = Act::Reject;
            else if (u.readIndex == 0)
                got = Act::ResetWork;
            else if (sentShort && opcode == 0x33)
                got = Act::SendShort;
            else if (sentShort && opcode == 2)
                got = Act::StartAddress;
            else if (sentShort && opcode == 3)
                got = Act::AddressAck;
            else if (h.control->head == 24 && engine().doorbells().size() == bells + 1)
                got = Act::SendLong;
            else if (newStatus == MHAP_STATUS_SHORT_MSG)
                got = Act::PassShort;
            else if (newStatus == MHAP_STATUS_SHORT_MSG_ACK)
                got = Act::AckUp;
            else if (newStatus == MHAP_STATUS_LONG_MSG && u.control->tail == (tail + 24) % 384)
                got = Act::PassLong;
            else if (newStatus == 0 && u.control->tail == (tail + 24) % 384 && engine().doorbells().back() == 8)
                got = Act::DropLong;
            EXPECT_STREQ(actName(got), actName(want.act));
            EXPECT_EQ(c->current->stateId, want.next);
            EXPECT_EQ(c->current, &c->states[c->current->stateId]);
            // The ninth slot: nothing raises it; it ignores.
            ULONG next = state;
            EXPECT_EQ(c->states[state].lngAckRcv(&next), STATUS_SUCCESS);
            EXPECT_EQ(next, state);
            sim::advance(1);
        }
    }
    u.readIndex = 0;
    ASSERT_EQ(resetHap(), STATUS_SUCCESS);
    engine().clear_protocol_errors();
}


// A reset with a host message outstanding (state 4) waits for the engine's
// acknowledgement, or 10 ms without one, then empties the rings; Start then
// enters SND_SHRT. A restore leaves the waits and the address phase: 3 and 4
// become 1, 5 becomes 2, the others stay.
TEST_P(HapMachine, ResetWaitsForTheAcknowledgementAndRestoreLeavesWaits) {
    start();
    struct Row {
        uint64_t ackDelay;
        bool withheld;
        uint64_t minUs, maxUs;
    };
    for (const Row& r : {Row{3000 * 10, false, 3000, 3100}, Row{0, true, 10000, 10100}}) {
        SCOPED_TRACE(r.withheld);
        ASSERT_EQ(resetHap(), STATUS_SUCCESS);
        engine().script().ack_delay = r.ackDelay;
        engine().script().withhold_acks = r.withheld;
        ASSERT_EQ(sendShort(0x50, 0), STATUS_SUCCESS);
        ASSERT_EQ(state(), HAP_STATE_WAIT_SHRT);
        hap()->longMsg->u2h.readIndex = 5;
        const uint64_t t0 = sim::now();
        ASSERT_EQ(resetHap(), STATUS_SUCCESS);
        const uint64_t us = (sim::now() - t0) / 10;
        EXPECT_GE(us, r.minUs);
        EXPECT_LE(us, r.maxUs);
        EXPECT_EQ(hap()->longMsg->u2h.readIndex, 0u);
        EXPECT_EQ(state(), HAP_STATE_SND_SHRT);
        engine().ack_withheld();
        engine().script() = eng::Engine::Script{};
        sim::run_until_idle(10);
        EXPECT_TRUE(statuses(MHAP_STATUS_SHORT_MSG_ACK).empty());  // it met SND_SHRT
    }
    HAP_CNTRL_CTX* c = hap()->control;
    const ULONG restored[HAP_STATE_COUNT] = {0, 1, 2, 1, 1, 2};
    for (ULONG s = 0; s < HAP_STATE_COUNT; ++s) {
        c->current = &c->states[s];
        prvmhapRestoreState(c);
        EXPECT_EQ(c->current->stateId, restored[s]) << s;
    }
    c->current = &c->states[HAP_STATE_SND_SHRT];
}

INSTANTIATE_TEST_SUITE_P(Families, HapMachine, testing::ValuesIn(kEngineFamilies), familyName);

}  // namespace
