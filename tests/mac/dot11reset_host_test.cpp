// The operating system's Native 802.11 reset on the whole driver under the
// NDIS 6 host: the method's checks, the steps each port runs, the confirm
// written into the output buffer, and the watchdog of a stalled sequence.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "hmac/hmacsys/hmacsys.h"
#include "hmac/hmacsys/hmacsysprv.h"
#include "host/wlanservice.h"
#include "sim/eventlog.h"
#include "sim/oidpath.h"
#include "support/driver_test.h"
#include "support/rx_host.h"

namespace {

std::vector<ULONG> g_order;  // the reset's events as they ran

NTSTATUS Record(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    g_order.push_back(e->id);
    return STATUS_SUCCESS;
}

class Dot11ResetHostTest : public DriverTest {
protected:
    std::unique_ptr<dev::Adapter> adapter_;
    host::Ndis6Host host_;
    ADAPTER_CONTEXT* ctx_ = nullptr;

    void SetUp() override {
        DriverTest::SetUp();
        sim::set_miniport_host(&host_);
        adapter_ = rxhost::plug(dev::Family::VLN84);
        ctx_ = rxhost::start(host_, *adapter_);
        ASSERT_NE(ctx_, nullptr);
        g_order.clear();
        for (ULONG e : {HMAC_EV_BSS_CLEAR_MEDIUM, HMAC_EV_DOT11_RESET_COMPLETED, HMAC_EV_REINITIALIZE_TABLES,
                        HMAC_EV_DOT11_RELOAD_DEFAULTS, HMAC_EV_CLEANUP, HMAC_EV_DOT11_STATISTICS_RESET,
                        HMAC_EV_OID_DOT11_DISCONNECT_REQUEST})
            fpRegisterEvent(ctx_->upperMac, e, HMAC_NUM_SERVICES, Record);
    }
    void TearDown() override {
        host_.halt();
        host_.unload();
        adapter_.reset();
        DriverTest::TearDown();
    }
    SERVICE_HEADER* sys() { return fpGetServiceByName(ctx_->upperMac, HSYS_SERVICE_NAME); }
    void setOrdinal(ULONG n, ULONG v) { ASSERT_EQ(mibOrdTblSet(fpGetMib(ctx_->upperMac)->ordTbl, n, v), STATUS_SUCCESS); }

    struct Answer {
        host::Ndis6Host::MethodResult r;
        ULONG words[2];
    };
    Answer reset(ULONG type, bool setDefault, ULONG in = 12, ULONG out = 8, NDIS_PORT_NUMBER port = 0) {
        std::vector<uint8_t> b = host::WlanService::reset_request(type, {}, setDefault);
        b.resize(16, 0xEE);
        Answer a{host_.method(OID_DOT11_RESET_REQUEST, b.data(), in, out, port), {}};
        std::memcpy(a.words, b.data(), sizeof a.words);
        return a;
    }
    // The port's request, as it reached the system service.
    static OID_REQUEST_BLOCK block(std::vector<uint8_t>& b, ULONG* counters, ULONG port) {
        OID_REQUEST_BLOCK r{};
        r.oid = OID_DOT11_RESET_REQUEST;
        r.buffer = b.data();
        r.length = 12;
        r.outputLength = 8;
        r.bytesDone = &counters[0];
        r.bytesWritten = &counters[1];
        r.bytesNeeded = &counters[2];
        r.requestType = ZELVO_NDIS_METHOD;
        r.port = port;
        return r;
    }
    size_t timeoutEntries() const {
        size_t n = 0;
        for (const sim::EventLogEntry& e : sim::event_log()) n += e.code == 0x600013A8;
        return n;
    }
};

// Requests the driver refuses at once leave the port idle: a good request
// after them runs.
TEST_F(Dot11ResetHostTest, ABadRequestIsRefusedWithTheLengthItNeeds) {
    struct Case {
        const char* what;
        ULONG type, in, out;
        NDIS_STATUS status;
        ULONG needed;
    } const kCases[] = {
        {"PHY only", 1, 12, 8, static_cast<NDIS_STATUS>(0xC0010015), 0},
        {"short output", 3, 12, 7, static_cast<NDIS_STATUS>(0x80000005), 8},
        {"short input", 3, 11, 8, static_cast<NDIS_STATUS>(0xC0010014), 12},
    };
    for (const Case& c : kCases) {
        const Answer a = reset(c.type, false, c.in, c.out);
        EXPECT_EQ(a.r.status, c.status) << c.what;
        EXPECT_EQ(a.r.needed, c.needed) << c.what;
        EXPECT_EQ(a.r.written, 0u) << c.what;
    }
    EXPECT_TRUE(g_order.empty());
    const Answer ok = reset(3, false);
    EXPECT_EQ(ok.r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ok.words[0], 4u);
    EXPECT_EQ(ok.words[1], 0u);
}

// The idle station port clears the medium, reinitialises (reloads the
// defaults when asked), cleans up and confirms {4, success}; the PAN port's
// medium step is done at once and it has no final steps.
TEST_F(Dot11ResetHostTest, EachPortRunsItsStepsAndConfirmsSuccess) {
    struct Case {
        NDIS_PORT_NUMBER port;
        bool setDefault;
        std::vector<ULONG> order;
    } const kCases[] = {
        // A step started from a handler runs before the recorder sees that handler's event (80).
        {0, false,
         {HMAC_EV_BSS_CLEAR_MEDIUM, HMAC_EV_REINITIALIZE_TABLES, HMAC_EV_DOT11_RESET_COMPLETED, HMAC_EV_CLEANUP,
          HMAC_EV_DOT11_STATISTICS_RESET}},
        {0, true,
         {HMAC_EV_BSS_CLEAR_MEDIUM, HMAC_EV_REINITIALIZE_TABLES, HMAC_EV_DOT11_RELOAD_DEFAULTS,
          HMAC_EV_DOT11_RESET_COMPLETED, HMAC_EV_CLEANUP, HMAC_EV_DOT11_STATISTICS_RESET}},
        {1, true, {HMAC_EV_DOT11_RESET_COMPLETED}},
    };
    for (const Case& c : kCases) {
        g_order.clear();
        const size_t completions = sim::oid_completions().size();
        const Answer a = reset(3, c.setDefault, 12, 8, c.port);
        host_.run(5);
        EXPECT_EQ(a.r.status, NDIS_STATUS_SUCCESS) << c.port;
        EXPECT_EQ(a.r.written, 8u);
        EXPECT_EQ(a.r.read, 12u);
        EXPECT_EQ(a.words[0], 4u);
        EXPECT_EQ(a.words[1], 0u);
        EXPECT_EQ(g_order, c.order) << "port " << c.port << " default " << c.setDefault;
        ASSERT_EQ(sim::oid_completions().size(), completions + 1) << "completed exactly once";
        EXPECT_EQ(sim::oid_completions().back().port, c.port);
    }
}

// Connected, the port first leaves the network with connection status 7.
// The policy's notice that the disconnect finished {4, 1} moves on to the
// medium; a notice {4, 0} finishes without it.
ULONG g_statusAtDisconnect = 0;
ULONG g_noticeResult = 0;
NTSTATUS DisconnectWithNotice(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e) {
    g_order.push_back(e->id);
    mibOrdTblGet(s->ordTbl, MIB_ORD_CONNECTION_STATUS, &g_statusAtDisconnect);
    static ULONG notice[3];
    notice[0] = 4;
    notice[1] = g_noticeResult;
    notice[2] = 0;
    return cfCreateAndPostEvent(f, HMAC_EV_DOT11_RESET_COMPLETED, 0, notice, sizeof notice);
}

TEST_F(Dot11ResetHostTest, AConnectedPortDisconnectsFirst) {
    const std::vector<ULONG> kTail = {HMAC_EV_REINITIALIZE_TABLES, HMAC_EV_CLEANUP, HMAC_EV_DOT11_STATISTICS_RESET};
    {
        // The policy manager's disconnect and its notice.
        setOrdinal(MIB_ORD_EXTSTA_STATE, 1);
        const Answer a = reset(3, false);
        host_.run(5);
        EXPECT_EQ(a.r.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(a.words[0], 4u);
        EXPECT_EQ(a.words[1], 0u);
        std::vector<ULONG> want = {HMAC_EV_OID_DOT11_DISCONNECT_REQUEST, HMAC_EV_DOT11_RESET_COMPLETED,
                                   HMAC_EV_BSS_CLEAR_MEDIUM};
        want.insert(want.end(), kTail.begin(), kTail.end());
        std::vector<ULONG> seen;
        for (ULONG id : g_order)
            if (id != HMAC_EV_DOT11_RESET_COMPLETED || seen.size() == 1) seen.push_back(id);
        EXPECT_EQ(seen, want);
    }
    SERVICE_HEADER* policy = fpGetServiceByName(ctx_->upperMac, HPOLICY_SERVICE_NAME);
    ASSERT_NE(policy, nullptr);
    fpUnregisterEvent(ctx_->upperMac, HMAC_EV_OID_DOT11_DISCONNECT_REQUEST, policy->serviceIndex);
    fpUnregisterEvent(ctx_->upperMac, HMAC_EV_OID_DOT11_DISCONNECT_REQUEST, HMAC_NUM_SERVICES);
    fpRegisterEvent(ctx_->upperMac, HMAC_EV_OID_DOT11_DISCONNECT_REQUEST, HMAC_NUM_SERVICES, DisconnectWithNotice);
    for (ULONG result : {1u, 0u}) {
        g_order.clear();
        g_noticeResult = result;
        setOrdinal(MIB_ORD_EXTSTA_STATE, 1);
        setOrdinal(MIB_ORD_CONNECTION_STATUS, 0);
        const Answer a = reset(3, false);
        host_.run(5);
        EXPECT_EQ(a.r.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(a.words[1], 0u);
        EXPECT_EQ(g_statusAtDisconnect, 7u);
        // A step started from a handler runs before the recorder sees that handler's event.
        std::vector<ULONG> want = {HMAC_EV_OID_DOT11_DISCONNECT_REQUEST};
        if (result == 1) want.insert(want.end(), {HMAC_EV_DOT11_RESET_COMPLETED, HMAC_EV_BSS_CLEAR_MEDIUM});
        want.insert(want.end(), kTail.begin(), kTail.end());
        std::vector<ULONG> seen;
        for (ULONG id : g_order)
            if (id != HMAC_EV_DOT11_RESET_COMPLETED || (result == 1 && seen.size() == 1)) seen.push_back(id);
        EXPECT_EQ(seen, want) << "result " << result;
        setOrdinal(MIB_ORD_EXTSTA_STATE, 0);
    }
}

// No progress for a second: the confirm carries STATUS_UNSUCCESSFUL, two
// event-log entries name it, and the request is completed only once.
TEST_F(Dot11ResetHostTest, AStalledSequenceEndsAfterOneSecond) {
    fpUnregisterEvent(ctx_->upperMac, HMAC_EV_DOT11_RESET_COMPLETED, sys()->serviceIndex);
    const size_t completions = sim::oid_completions().size();
    std::vector<uint8_t> b = host::WlanService::reset_request(3, {}, false);
    const uint64_t start = sim::now_ms();
    host_.method(OID_DOT11_RESET_REQUEST, b.data(), 12, 8);
    host_.run(1100);
    ASSERT_EQ(sim::oid_completions().size(), completions + 1);
    const sim::OidCompletion& done = sim::oid_completions().back();
    EXPECT_EQ(done.status, NDIS_STATUS_SUCCESS);
    EXPECT_GE(done.time / 10000 - start, 1000u);
    ULONG words[2];
    std::memcpy(words, b.data(), sizeof words);
    EXPECT_EQ(words[0], 4u);
    EXPECT_EQ(words[1], static_cast<ULONG>(STATUS_UNSUCCESSFUL));
    ASSERT_EQ(timeoutEntries(), 2u);
    std::vector<std::vector<ULONG>> values;
    for (const sim::EventLogEntry& e : sim::event_log())
        if (e.code == 0x600013A8) values.push_back(e.values);
    EXPECT_EQ(values[0], (std::vector<ULONG>{0x43414D48, 2579}));
    EXPECT_EQ(values[1], (std::vector<ULONG>{0x43414D48, 0}));
    host_.run(2000);
    EXPECT_EQ(sim::oid_completions().size(), completions + 1) << "completed exactly once";
}

// The watchdog's flow starts just as the last step ends: after the
// completion handler queued the clean-up, before the clean-up runs. The
// reset succeeded; the watchdog leaves it alone and the request is completed
// once, with success.
SERVICE_HEADER* g_sys = nullptr;
NTSTATUS WatchdogAfterLastStep(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    g_order.push_back(e->id);
    FP_EVENT watchdog{};
    watchdog.id = HMAC_EV_DOT11_RESET_TIMEOUT;
    return hsysHandleEvDot11ResetTimeOut(g_sys, nullptr, &watchdog);
}

TEST_F(Dot11ResetHostTest, TheWatchdogRacingTheLastStepCompletesNothing) {
    g_sys = sys();
    fpUnregisterEvent(ctx_->upperMac, HMAC_EV_DOT11_RESET_COMPLETED, HMAC_NUM_SERVICES);
    fpRegisterEvent(ctx_->upperMac, HMAC_EV_DOT11_RESET_COMPLETED, HMAC_NUM_SERVICES, WatchdogAfterLastStep);
    const size_t completions = sim::oid_completions().size();
    const Answer a = reset(3, false);
    host_.run(2000);
    EXPECT_EQ(a.r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.words[0], 4u);
    EXPECT_EQ(a.words[1], 0u) << "the confirm carries the reset's own success";
    EXPECT_EQ(timeoutEntries(), 0u);
    EXPECT_EQ(sim::oid_completions().size(), completions + 1) << "completed exactly once";
    EXPECT_EQ(g_order.back(), HMAC_EV_DOT11_STATISTICS_RESET) << "the clean-up ran";
    // The port is idle: the next request runs and succeeds.
    fpUnregisterEvent(ctx_->upperMac, HMAC_EV_DOT11_RESET_COMPLETED, HMAC_NUM_SERVICES);
    const Answer next = reset(3, false);
    host_.run(5);
    EXPECT_EQ(next.r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(next.words[1], 0u);
    EXPECT_EQ(sim::oid_completions().size(), completions + 2);
}

// A port takes one request at a time; the other port's is its own.
TEST_F(Dot11ResetHostTest, ASecondRequestOnAPendingPortFails) {
    std::vector<uint8_t> b = host::WlanService::reset_request(3, {}, false);
    ULONG counters[3][3] = {};
    OID_REQUEST_BLOCK r0 = block(b, counters[0], 0), again = block(b, counters[1], 0), r1 = block(b, counters[2], 1);
    EXPECT_EQ(fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_OID_DOT11_RESET_REQUEST, FP_EVENT_SYNC, &r0, sizeof r0),
              NDIS_STATUS_PENDING);
    EXPECT_EQ(counters[0][0], 12u);
    EXPECT_EQ(counters[0][1], 8u);
    EXPECT_EQ(fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_OID_DOT11_RESET_REQUEST, FP_EVENT_SYNC, &again,
                                   sizeof again),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_OID_DOT11_RESET_REQUEST, FP_EVENT_SYNC, &r1, sizeof r1),
              NDIS_STATUS_PENDING);
    // None of them is the host's: their sequences do not start, and no
    // request is left pending.
    auto* c = reinterpret_cast<HSYS_CONTEXT*>(sys());
    EXPECT_EQ(c->dot11ResetPending[0], 1);
    EXPECT_EQ(c->dot11ResetPending[1], 1);
    c->dot11ResetPending[0] = c->dot11ResetPending[1] = 0;
    fpUnregisterEvent(ctx_->upperMac, HMAC_EV_DOT11_RESET_REQUEST_START, sys()->serviceIndex);
    host_.run(5);
    EXPECT_TRUE(g_order.empty());
}

}  // namespace
