// The NDIS 6.0 binding loaded by the NDIS 6 host on a simulated adapter, with
// the real MAC layers (and the stand-ins of their services not built yet):
// driver entry, initialisation and its failures, halt, the state machine,
// sends, returns, pause, hang checks and resets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "common/mib/mibvaltbl.h"
#include "common/utilities/drvsettings.h"
#include "common/utilities/log.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/osmem.h"
#include "device/adapter.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "host/ndis6host.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "mmac/mmacal/mmacevents.h"
#include "hmac/hmacsys/hmacsys.h"
#include "mmac/mmacsys/mmacsys.h"
#include "nicstart.h"
#include "sim/bugcheck.h"
#include "sim/datapath.h"
#include "sim/eventlog.h"
#include "sim/indications.h"
#include "sim/registry.h"
#include "standins.h"
#include "standins/hmacstandins.h"
#include "support/sim_test.h"
#include "tesk/tesk.h"

namespace {

constexpr ULONG kWdrv = 0x56524457;
// The upper MAC's transmit service, whose stand-in fails every send list.
constexpr ULONG kTransmitService = 7;

// What a test hangs on an event of one MAC layer: its answer, and the order
// in which the events of both layers came.
using Answer = std::function<NTSTATUS(FP_EVENT*)>;
std::map<ULONG, Answer> g_upperAnswers, g_lowerAnswers;
std::vector<std::string> g_seen;

NTSTATUS upperRecorder(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    g_seen.push_back("upper " + std::to_string(e->id));
    auto it = g_upperAnswers.find(e->id);
    return it == g_upperAnswers.end() ? STATUS_SUCCESS : it->second(e);
}
NTSTATUS lowerRecorder(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    g_seen.push_back("lower " + std::to_string(e->id));
    auto it = g_lowerAnswers.find(e->id);
    return it == g_lowerAnswers.end() ? STATUS_SUCCESS : it->second(e);
}

// A check-status answer: the layer reports a hang or not.
Answer hangAnswer(bool hang) {
    return [hang](FP_EVENT* e) {
        if (e->payload != nullptr && e->length == sizeof(UCHAR*)) **static_cast<UCHAR**>(e->payload) = hang ? 1 : 0;
        return STATUS_SUCCESS;
    };
}

class Miniport60Test : public SimTest {
public:
    host::Ndis6Host host;
    NDIS_HANDLE adapter = sim::test_adapter_handle();
    std::unique_ptr<dev::Adapter> device;

    void SetUp() override {
        SimTest::SetUp();
        reset_controls();
        sim::set_miniport_host(&host);
        plug();
        DbgFlags = 0;
        KWTModeEnabled = 0;
    }
    void TearDown() override {
        reset_controls();
        DbgFlags = 0;
        KWTModeEnabled = 0;
        SimTest::TearDown();
        device.reset();
    }
    static void reset_controls() {
        hmacStandins().reset();
        standins::reset();
        g_upperAnswers.clear();
        g_lowerAnswers.clear();
        g_seen.clear();
    }
    void plug(dev::Family family = dev::Family::QNL) {
        dev::Config c;
        c.family = family;
        device = std::make_unique<dev::Adapter>(c);
        device->plug(adapter);
        nicstart::program_factory_nvm(*device);
    }

    // The adapter's context (during initialisation: the one its registration named).
    ADAPTER_CONTEXT* ctx() {
        void* c = host.adapter_context();
        return static_cast<ADAPTER_CONTEXT*>(c != nullptr ? c : host.attributes().reg.MiniportAdapterContext);
    }
    FLOW_PROCESSOR* upper() { return ctx()->upperMac; }
    FLOW_PROCESSOR* lower() { return ctx()->lowerMac; }

    void load() { ASSERT_EQ(host.load(DriverEntry), STATUS_SUCCESS); }
    NDIS_STATUS initialize() { return host.initialize(adapter, device->resources()); }
    void bring_up() {
        load();
        ASSERT_EQ(initialize(), NDIS_STATUS_SUCCESS);
    }
    void take_down() {
        host.halt();
        host.unload();
        sim::check_teardown();
    }
    // The test's handler on events of either layer, run as the layer's last
    // service (a stand-in that handles none of the events watched).
    void watch_upper(std::initializer_list<ULONG> events) {
        for (ULONG e : events) fpRegisterEvent(upper(), e, fpGetNumOfRegisteredServices(upper()), upperRecorder);
    }
    void watch_lower(std::initializer_list<ULONG> events) {
        for (ULONG e : events) fpRegisterEvent(lower(), e, fpGetNumOfRegisteredServices(lower()), lowerRecorder);
    }
    // The upper MAC's transmit service (its stand-in) holds the lists it is
    // handed instead of failing them at once.
    std::vector<SEND_LIST_RECORD>* hold_sends() {
        static std::vector<SEND_LIST_RECORD> held;
        held.clear();
        g_upperAnswers[HMAC_EV_PACKET_ARRAY] = [](FP_EVENT* e) {
            if (e->payload != nullptr && e->length >= sizeof(HTX_PACKET_DESCRIPTOR))
                held.push_back(static_cast<HTX_PACKET_DESCRIPTOR*>(e->payload)->sendList);
            return STATUS_SUCCESS;
        };
        fpRegisterEvent(upper(), HMAC_EV_PACKET_ARRAY, kTransmitService, upperRecorder);
        return &held;
    }
    // The lists handed back to the upper MAC.
    std::vector<NET_BUFFER_LIST*>* watch_returns() {
        static std::vector<NET_BUFFER_LIST*> returned;
        returned.clear();
        g_upperAnswers[HMAC_EV_RETURN_PACKET] = [](FP_EVENT* e) {
            if (e->payload != nullptr && e->length >= sizeof(HMAC_RETURN_RECORD))
                returned.push_back(static_cast<HMAC_RETURN_RECORD*>(e->payload)->packet);
            return STATUS_SUCCESS;
        };
        watch_upper({HMAC_EV_RETURN_PACKET});
        return &returned;
    }
    // Flushes of the transmit path sent to the lower MAC.
    unsigned* count_flushes() {
        static unsigned flushes;
        flushes = 0;
        g_lowerAnswers[MMAC_EV_TX_FLUSH_OID] = [](FP_EVENT*) {
            ++flushes;
            return STATUS_SUCCESS;
        };
        watch_lower({MMAC_EV_TX_FLUSH_OID});
        return &flushes;
    }
    ULONG ordinal(ULONG n) {
        ULONG v = 0;
        mibOrdTblGet(fpGetMib(upper())->ordTbl, n, &v);
        return v;
    }
    void set_ordinal(ULONG n, ULONG v) { mibOrdTblSet(fpGetMib(upper())->ordTbl, n, v); }
    // Runs `hook` once both MAC layers are built, before the general
    // attributes are gathered (at the allocation of their block).
    void when_macs_built(std::function<void()> hook) {
        sim::fail_pool_allocations_where([hook, done = false](ULONG tag, size_t) mutable {
            if (tag == PoolTag("_u05") && !done) {
                done = true;
                hook();
            }
            return false;
        });
    }
    // The last event-log entry: {code, point}.
    std::pair<ULONG, ULONG> last_event() {
        const auto& log = sim::event_log();
        if (log.empty() || log.back().values.size() != 2) return {0, 0};
        EXPECT_EQ(log.back().values[0], kWdrv);
        return {log.back().code, log.back().values[1]};
    }
};

TEST_F(Miniport60Test, DriverEntryRegistersFourteenHandlersInOrderAndRefusesALongPath) {
    EXPECT_EQ(host.load(DriverEntry, std::string(129, 'p')), STATUS_UNSUCCESSFUL);  // 258 bytes
    EXPECT_FALSE(host.registered());
    EXPECT_EQ(host.load(DriverEntry, std::string(128, 'p')), STATUS_SUCCESS);  // 256 bytes
    ASSERT_TRUE(host.registered());
    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& c = host.characteristics();
    EXPECT_EQ(c.Header.Type, 0x8A);
    EXPECT_EQ(c.Header.Revision, 1);
    EXPECT_EQ(c.Header.Size, sizeof(NDIS_MINIPORT_DRIVER_CHARACTERISTICS));
    EXPECT_EQ(c.MajorNdisVersion, 6);
    EXPECT_EQ(c.MinorNdisVersion, 0);
    EXPECT_EQ(c.MajorDriverVersion, 0);
    EXPECT_EQ(c.MinorDriverVersion, 59);
    EXPECT_EQ(c.Flags, 0u);
    EXPECT_EQ(c.SetOptionsHandler, nullptr);
    const void* handlers[] = {
        reinterpret_cast<void*>(c.InitializeHandlerEx), reinterpret_cast<void*>(c.HaltHandlerEx),
        reinterpret_cast<void*>(c.UnloadHandler), reinterpret_cast<void*>(c.PauseHandler),
        reinterpret_cast<void*>(c.RestartHandler), reinterpret_cast<void*>(c.OidRequestHandler),
        reinterpret_cast<void*>(c.SendNetBufferListsHandler), reinterpret_cast<void*>(c.ReturnNetBufferListsHandler),
        reinterpret_cast<void*>(c.CancelSendHandler), reinterpret_cast<void*>(c.CheckForHangHandlerEx),
        reinterpret_cast<void*>(c.ResetHandlerEx), reinterpret_cast<void*>(c.DevicePnPEventNotifyHandler),
        reinterpret_cast<void*>(c.ShutdownHandlerEx), reinterpret_cast<void*>(c.CancelOidRequestHandler)};
    const void* expected[] = {
        reinterpret_cast<void*>(MiniportInitializeEx), reinterpret_cast<void*>(MiniportHaltEx),
        reinterpret_cast<void*>(MiniportUnload), reinterpret_cast<void*>(MiniportPause),
        reinterpret_cast<void*>(MiniportRestart), reinterpret_cast<void*>(MiniportOidRequest),
        reinterpret_cast<void*>(MiniportSendNetBufferList), reinterpret_cast<void*>(MiniportReturnNetBufferLists),
        reinterpret_cast<void*>(MiniportCancelSend), reinterpret_cast<void*>(MiniportCheckForHangEx),
        reinterpret_cast<void*>(MiniportResetEx), reinterpret_cast<void*>(MiniportDevicePnPEventNotify),
        reinterpret_cast<void*>(MiniportShutdownEx), reinterpret_cast<void*>(MiniportCancelOidRequest)};
    for (size_t i = 0; i < 14; ++i) EXPECT_EQ(handlers[i], expected[i]) << "handler " << i;
    host.unload();
    EXPECT_FALSE(host.registered());
}

TEST_F(Miniport60Test, InitialiseReportsTheAttributesAndActivatesThePanPort) {
    bring_up();
    ASSERT_FALSE(sim::event_log().empty());
    EXPECT_EQ(sim::event_log().front().code, 0x40001B7Cu);
    EXPECT_EQ(sim::event_log().front().values, (std::vector<ULONG>{kWdrv, 180}));
    EXPECT_EQ(ctx()->miniportState, ULONG(MINIPORT_STATE_PAUSED));
    EXPECT_EQ(ctx()->driverBuild, 59u);
    EXPECT_EQ(ctx()->driverVersion, 0x000C0005u);
    EXPECT_EQ(ctx()->configurationHandle, nullptr);
    EXPECT_EQ(sim::open_configurations(), 0u);
    // The empty registry: every row takes its default.
    EXPECT_EQ(DbgFlags, 0x02000000u);
    EXPECT_EQ(KWTModeEnabled, 0u);

    const host::RecordedAttributes& a = host.attributes();
    EXPECT_EQ(a.reg.AttributeFlags, 0x41u);
    EXPECT_EQ(a.reg.CheckForHangTimeInSeconds, 1u);
    EXPECT_EQ(a.reg.InterfaceType, 5u);
    EXPECT_EQ(a.reg.MiniportAdapterContext, ctx());
    struct Row { const char* what; uint64_t got, want; } rows[] = {
        {"media", a.gen.MediaType, 16},
        {"physical medium", a.gen.PhysicalMediumType, 9},
        {"MTU", a.gen.MtuSize, 2308},
        {"lookahead", a.gen.LookaheadSize, 2308},
        {"MAC options", a.gen.MacOptions, 0x4D},
        {"filters", a.gen.SupportedPacketFilters, 0x03FF002F},
        {"multicast", a.gen.MaxMulticastListSize, 32},
        {"IfType", a.gen.IfType, 71},
        {"connector", a.gen.IfConnectorPresent, 1},
        {"access", a.gen.AccessType, 2},
        {"connection", a.gen.ConnectionType, 1},
        {"connect state", a.gen.MediaConnectState, 1},
        {"duplex", a.gen.MediaDuplexState, 1},
        {"link speed (the capability maximum, not associated)", a.gen.MaxXmitLinkSpeed, 150000000},
        {"OID list bytes", a.gen.SupportedOidListLength, 904},
        {"operation modes", a.nat.OpModeCapability, 0x80000004},
        {"transmit buffers", a.nat.NumOfTXBuffers, 1u << ctx()->tesk->config.tfdQueueSize},
        {"receive buffers", a.nat.NumOfRXBuffers, 1u << ctx()->tesk->config.rfdQueueSize},
        {"infra unicast pairs", a.infraUcast.size(), 16},
        {"infra multicast pairs", a.infraMcast.size(), 16},
        {"ad hoc unicast pairs", a.adhocUcast.size(), 8},
        {"ad hoc multicast pairs", a.adhocMcast.size(), 8},
        {"extsta header size", a.extsta.Header.Size, sizeof(DOT11_EXTSTA_ATTRIBUTES)},
    };
    for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
    EXPECT_EQ(a.oidList.size(), 226u);
    EXPECT_EQ(std::memcmp(a.gen.CurrentMacAddress, a.gen.PermanentMacAddress, 6), 0);
    EXPECT_EQ(a.infraUcast.back().CipherAlgoId, 0x80010002u);
    EXPECT_EQ(a.adhocUcast.back().AuthAlgoId, 7u);

    ASSERT_EQ(host.port_events().size(), 1u);
    EXPECT_EQ(host.port_events()[0].event, 10u);
    EXPECT_EQ(host.port_events()[0].port, 0u);
    EXPECT_EQ(host.port_events()[0].length, sizeof(NDIS_PORT));
    EXPECT_TRUE(ctx()->panPortActive);
    EXPECT_NE(ctx()->panPortNumber, 0u);

    // Halt: upper, then lower MAC; clean-up lower, then upper.
    watch_upper({HMAC_EV_HALT, HMAC_EV_CLEANUP});
    watch_lower({MMAC_EV_HALT, MMAC_EV_CLEAN_UP});
    take_down();
    EXPECT_EQ(g_seen, (std::vector<std::string>{"upper " + std::to_string(HMAC_EV_HALT),
                                                "lower " + std::to_string(MMAC_EV_HALT),
                                                "lower " + std::to_string(MMAC_EV_CLEAN_UP),
                                                "upper " + std::to_string(HMAC_EV_CLEANUP)}));
    ASSERT_EQ(host.port_events().size(), 2u);
    EXPECT_EQ(host.port_events()[1].event, 11u);
    EXPECT_EQ(host.port_events()[1].length, 4u);
    EXPECT_TRUE(host.ports().empty());
}

TEST_F(Miniport60Test, PanEnabledReportsTheOtherPhysicalMediumAndRegistryValuesApply) {
    // A flag that changes nothing at start (NIC failures do not count as hangs).
    sim::registry_set_integer(adapter, "DbgFlags", 0x00020000);
    sim::registry_set_integer(adapter, "KWTModeEnabled", 1);
    load();
    when_macs_built([this] { mibOrdTblSet(fpGetMib(lower())->ordTbl, MIB_ORD_PAN_ENABLED, 1); });
    ASSERT_EQ(initialize(), NDIS_STATUS_SUCCESS);
    sim::fail_pool_allocations_where(nullptr);
    EXPECT_EQ(host.attributes().gen.PhysicalMediumType, 19u);
    EXPECT_EQ(DbgFlags, 0x00020000u);
    EXPECT_EQ(KWTModeEnabled, 1u);
    take_down();
}

// A self-query that fails after filling its buffer in part leaves 0 in the
// attributes: the lower MAC answers the link speed with 4 of its 8 bytes.
TEST_F(Miniport60Test, APartlyFilledFailedSelfQueryLeavesZero) {
    load();
    g_lowerAnswers[MMAC_EV_OID_GEN_LINK_SPEED] = [](FP_EVENT* e) {
        auto* b = static_cast<OID_REQUEST_BLOCK*>(e->payload);
        if (b != nullptr && b->buffer != nullptr && b->length >= 4) std::memset(b->buffer, 0xFF, 4);
        return STATUS_UNSUCCESSFUL;
    };
    when_macs_built([this] { watch_lower({MMAC_EV_OID_GEN_LINK_SPEED}); });
    ASSERT_EQ(initialize(), NDIS_STATUS_SUCCESS);
    sim::fail_pool_allocations_where(nullptr);
    EXPECT_EQ(std::count(g_seen.begin(), g_seen.end(), "lower " + std::to_string(MMAC_EV_OID_GEN_LINK_SPEED)), 1);
    EXPECT_EQ(host.attributes().gen.MaxXmitLinkSpeed, 0u);
    EXPECT_EQ(host.attributes().gen.MaxRcvLinkSpeed, 0u);
    take_down();
}

// Every failure point: its event, its status, and nothing left behind. (The
// integer table's reader, point 314, fails only on arguments initialise never
// passes: no row here reaches it.)
TEST_F(Miniport60Test, EachFailurePointLogsItsEventAndUnwindsEverything) {
    struct Case {
        const char* what;
        std::function<void(Miniport60Test*)> arm;
        ULONG code, point;
        NDIS_STATUS status;
    };
    auto failTag = [](ULONG tag) { return [tag](Miniport60Test*) { sim::fail_pool_allocations(OS_MEM_ALLOC_TRIES, tag); }; };
    const Case cases[] = {
        {"context", failTag(PoolTag("_u01")), 0xC0001389, 202, STATUS_INSUFFICIENT_RESOURCES},
        {"value array", failTag(PoolTag("_u02")), 0xC0001389, 211, STATUS_INSUFFICIENT_RESOURCES},
        {"string array", failTag(PoolTag("_u03")), 0xC0001389, 219, STATUS_INSUFFICIENT_RESOURCES},
        {"registration block", failTag(PoolTag("_u04")), 0xC0001389, 227, STATUS_INSUFFICIENT_RESOURCES},
        {"registration refused", [](Miniport60Test* t) { t->host.refuse_attributes(0x9E); }, 0xC000138E, 262,
         STATUS_INSUFFICIENT_RESOURCES},
        {"configuration", [](Miniport60Test*) { sim::set_configuration_fault(sim::ConfigurationFault::Fail); },
         0xC000138E, 279, STATUS_INSUFFICIENT_RESOURCES},
        {"null configuration",
         [](Miniport60Test*) { sim::set_configuration_fault(sim::ConfigurationFault::NullHandle); }, 0xC000138E,
         286, STATUS_UNSUCCESSFUL},
        {"string table",
         [](Miniport60Test* t) {
             sim::registry_set_string(t->adapter, "LogLevel", "3");
             sim::fail_ansi_conversions(1);
         },
         0xC0001391, 299, STATUS_UNSUCCESSFUL},
        {"dump collector", failTag(PoolTag("_U30")), 0xC000138E, 321, STATUS_INSUFFICIENT_RESOURCES},
        {"adaptation layer", failTag(PoolTag("_U01")), 0xC0001389, 345, STATUS_INSUFFICIENT_RESOURCES},
        {"dump callback",
         [](Miniport60Test* t) {
             sim::registry_set_integer(t->adapter, "MinidumpCallbackSupported", 1);
             sim::fail_pool_allocations(OS_MEM_ALLOC_TRIES, PoolTag("_U31"));
         },
         0xC0001389, 385, STATUS_INSUFFICIENT_RESOURCES},
        {"upper MAC", failTag(PoolTag("_T01")), 0xC0001389, 365,
         STATUS_INSUFFICIENT_RESOURCES},
        {"lower MAC", failTag(PoolTag("_n01")),
         0xC0001389, 377, STATUS_INSUFFICIENT_RESOURCES},
        {"general block", failTag(PoolTag("_u05")), 0xC0001389, 399, STATUS_INSUFFICIENT_RESOURCES},
        {"general refused", [](Miniport60Test* t) { t->host.refuse_attributes(0x9F); }, 0xC0001391, 502,
         STATUS_UNSUCCESSFUL},
        {"Native 802.11 block", failTag(PoolTag("_u06")), 0xC0001389, 511, STATUS_INSUFFICIENT_RESOURCES},
        {"Native 802.11 refused", [](Miniport60Test* t) { t->host.refuse_attributes(0xA1); }, 0xC0001391, 540,
         STATUS_UNSUCCESSFUL},
        {"port", [](Miniport60Test* t) { t->host.refuse_port_allocation(true); }, 0xC000138E, 554,
         STATUS_INSUFFICIENT_RESOURCES},
        {"activation", [](Miniport60Test* t) { t->host.refuse_port_activation(true); }, 0xC000138E, 571,
         STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::reset();
        sim::set_miniport_host(&host);
        reset_controls();
        plug();
        host.refuse_attributes(0);
        host.refuse_port_allocation(false);
        host.refuse_port_activation(false);
        load();
        // Past the port allocation: the port's free and the upper MAC's halt
        // in the order they come.
        const bool portAllocated = c.point == 571;
        if (portAllocated) {
            host.on_entry = [](const host::TimelineEntry& e) {
                if (e.text.rfind("NdisMFreePort", 0) == 0) g_seen.push_back("free port");
            };
            when_macs_built([this] { watch_upper({HMAC_EV_HALT}); });
        }
        c.arm(this);
        EXPECT_EQ(initialize(), c.status);
        sim::fail_pool_allocations(0);
        EXPECT_EQ(last_event(), std::make_pair(c.code, c.point));
        if (portAllocated) {
            sim::fail_pool_allocations_where(nullptr);
            host.on_entry = nullptr;
            // The PAN port goes before the MAC layers are torn down.
            EXPECT_EQ(g_seen, (std::vector<std::string>{"free port", "upper " + std::to_string(HMAC_EV_HALT)}));
        }
        EXPECT_TRUE(host.ports().empty());
        host.unload();
        sim::check_teardown();
    }
    sim::reset();
    sim::set_miniport_host(&host);
    plug();
    load();
    EXPECT_EQ(host.initialize(adapter, device->resources(), false), static_cast<NDIS_STATUS>(0xE0020001u));
    EXPECT_EQ(last_event(), std::make_pair(0xC000138Du, 185u));
    host.unload();
}

TEST_F(Miniport60Test, TheStateTableHoldsAndHaltedIsInert) {
    ADAPTER_CONTEXT c{};
    const ULONG targets[] = {MINIPORT_STATE_INITIALIZING, MINIPORT_STATE_PAUSED, MINIPORT_STATE_RESTARTED,
                             MINIPORT_STATE_RUNNING, MINIPORT_STATE_PAUSING, MINIPORT_STATE_SHUTDOWN};
    // legal[target][current]: 1 when the change is made.
    const int legal[6][7] = {
        //        HALT SHUT INIT PAUSED RESTARTED RUNNING PAUSING
        /*INIT*/ {1, 0, 1, 0, 0, 0, 0},
        /*PAUS*/ {0, 0, 1, 0, 1, 0, 1},
        /*RSTD*/ {0, 0, 0, 1, 0, 0, 0},
        /*RUN */ {0, 0, 0, 0, 1, 0, 0},
        /*PSNG*/ {0, 0, 0, 0, 0, 1, 0},
        /*SHUT*/ {0, 0, 0, 1, 1, 1, 1},
    };
    for (int t = 0; t < 6; ++t)
        for (ULONG s = 0; s <= MINIPORT_STATE_PAUSING; ++s) {
            c.miniportState = s;
            MiniportChangeState(&c, targets[t]);
            EXPECT_EQ(c.miniportState, legal[t][s] ? targets[t] : s)
                << MiniportStateName(targets[t]) << " from " << MiniportStateName(s);
        }
    c.miniportState = 9;
    MiniportChangeState(&c, MINIPORT_STATE_PAUSED);
    EXPECT_EQ(c.miniportState, 9u);
    EXPECT_EQ(sim::held_spin_locks(), 0u);
}

TEST_F(Miniport60Test, SendsOutsideRunningArePausedAndRunningSendsAreCounted) {
    bring_up();
    NET_BUFFER_LIST lists[3] = {};
    auto chain = [&] {
        for (auto& l : lists) l = NET_BUFFER_LIST{};
        lists[0].Next = &lists[1];
        lists[1].Next = &lists[2];
        return &lists[0];
    };
    for (ULONG state : {MINIPORT_STATE_PAUSING, MINIPORT_STATE_PAUSED, MINIPORT_STATE_RESTARTED}) {
        ctx()->miniportState = state;
        const size_t before = sim::send_completions().size();
        host.send(chain());
        ASSERT_EQ(sim::send_completions().size(), before + 3);
        for (size_t i = before; i < before + 3; ++i)
            EXPECT_EQ(sim::send_completions()[i].status, NDIS_STATUS_PAUSED);
        EXPECT_EQ(ordinal(MIB_ORD_PENDING_SENDS), 0u);
    }
    ctx()->miniportState = MINIPORT_STATE_PAUSED;
    host.restart();
    EXPECT_EQ(ctx()->miniportState, ULONG(MINIPORT_STATE_RUNNING));
    std::vector<SEND_LIST_RECORD>* sends = hold_sends();
    host.send(chain());
    ASSERT_EQ(sends->size(), 1u);
    EXPECT_EQ((*sends)[0].count, 3u);
    EXPECT_EQ(ordinal(MIB_ORD_PENDING_SENDS), 3u);
    SEND_LIST_RECORD r = (*sends)[0];
    mpdlMpListSendComplete(upper(), &r);
    EXPECT_EQ(ordinal(MIB_ORD_PENDING_SENDS), 0u);
    // Without an upper MAC to take them, running: each list back failed.
    FLOW_PROCESSOR* kept = upper();
    ctx()->upperMac = nullptr;
    const size_t before = sim::send_completions().size();
    host.send(chain());
    ctx()->upperMac = kept;
    ASSERT_EQ(sim::send_completions().size(), before + 3);
    for (size_t i = before; i < before + 3; ++i) EXPECT_EQ(sim::send_completions()[i].status, NDIS_STATUS_FAILURE);
    take_down();
}

TEST_F(Miniport60Test, ReturnsSettleWithTheReceiveSideAndFloorTheCounters) {
    bring_up();
    host.restart();
    std::vector<NET_BUFFER_LIST*>* returned = watch_returns();
    // The receive side's descriptor behind each list, as it indicates it:
    // its state word lies after the links, not at its start.
    auto node = [](LONG state) {
        HMAC_RX_PACKET p{};
        p.state = state;
        return p;
    };
    struct Case { LONG state; bool toUpperMac; bool bad; LONG after; } cases[] = {
        {HMAC_RX_STATE_INDICATING, false, false, HMAC_RX_STATE_RETURNED},
        {HMAC_RX_STATE_INDICATED, true, false, HMAC_RX_STATE_INDICATED},
        {HMAC_RX_STATE_RETURNED, false, true, HMAC_RX_STATE_RETURNED},
        {HMAC_RX_STATE_UPPER_RETURN, true, false, HMAC_RX_STATE_UPPER_RETURN},
        {7, false, true, 7}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.state);
        returned->clear();
        set_ordinal(MIB_ORD_PENDING_RECEIVES, 1);
        const ULONG badBefore = ordinal(MIB_ORD_RETURN_BAD_STATE_COUNT);
        HMAC_RX_PACKET p = node(k.state);
        NET_BUFFER_LIST l{};
        mpdlSetPacketContext(&l, &p);
        host.return_lists(&l);
        EXPECT_EQ(returned->size(), k.toUpperMac ? 1u : 0u);
        EXPECT_EQ(ordinal(MIB_ORD_PENDING_RECEIVES), 0u);
        EXPECT_EQ(ordinal(MIB_ORD_RETURN_BAD_STATE_COUNT), badBefore + (k.bad ? 1 : 0));
        EXPECT_EQ(p.state, k.after);
        EXPECT_EQ(p.next, nullptr);  // the links are not the state word
    }
    // A chain of two, the counter at 1: each list once, the counter floored.
    HMAC_RX_PACKET a = node(HMAC_RX_STATE_INDICATED), b = node(HMAC_RX_STATE_INDICATED);
    NET_BUFFER_LIST la{}, lb{};
    mpdlSetPacketContext(&la, &a);
    mpdlSetPacketContext(&lb, &b);
    la.Next = &lb;
    returned->clear();
    set_ordinal(MIB_ORD_PENDING_RECEIVES, 1);
    host.return_lists(&la);
    EXPECT_EQ(*returned, (std::vector<NET_BUFFER_LIST*>{&la, &lb}));
    EXPECT_EQ(ordinal(MIB_ORD_PENDING_RECEIVES), 0u);
    take_down();
}

TEST_F(Miniport60Test, PauseDrainsOrPendsUntilTheLastListComesBack) {
    bring_up();
    host.restart();
    unsigned* flushes = count_flushes();
    // Idle: paused at the first poll, no flush, no sleep.
    const uint64_t t0 = sim::now();
    EXPECT_EQ(host.pause(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sim::now(), t0);
    EXPECT_EQ(*flushes, 0u);
    EXPECT_EQ(ctx()->miniportState, ULONG(MINIPORT_STATE_PAUSED));

    // A receive held: a flush per poll, PENDING, one completion once returned.
    host.restart();
    set_ordinal(MIB_ORD_PENDING_RECEIVES, 1);
    EXPECT_EQ(host.pause(0), NDIS_STATUS_PENDING);
    EXPECT_EQ(*flushes, 10u);
    EXPECT_EQ(ordinal(MIB_ORD_PAUSE_TIMEOUT_COUNT), 1u);
    EXPECT_EQ(ctx()->miniportState, ULONG(MINIPORT_STATE_PAUSING));
    EXPECT_EQ(host.pause_completions(), 0u);
    HMAC_RX_PACKET packet{};
    packet.state = HMAC_RX_STATE_INDICATED;
    NET_BUFFER_LIST l{};
    mpdlSetPacketContext(&l, &packet);
    host.return_lists(&l);
    EXPECT_EQ(ctx()->miniportState, ULONG(MINIPORT_STATE_PAUSED));
    host.restart();
    EXPECT_EQ(ctx()->miniportState, ULONG(MINIPORT_STATE_RUNNING));

    // Sends only: flushed as well, a flush per poll (a frame held in a queue
    // would keep the pause for ever); the pause completes with the last send.
    *flushes = 0;
    std::vector<SEND_LIST_RECORD>* sends = hold_sends();
    NET_BUFFER_LIST s{};
    host.send(&s);
    ASSERT_EQ(sends->size(), 1u);
    const unsigned before = host.pause_completions();
    EXPECT_EQ(host.pause(0), NDIS_STATUS_PENDING);
    EXPECT_EQ(*flushes, 10u);
    SEND_LIST_RECORD r = sends->back();
    mpdlMpListSendComplete(upper(), &r);
    EXPECT_EQ(host.pause_completions(), before + 1);
    EXPECT_EQ(ctx()->miniportState, ULONG(MINIPORT_STATE_PAUSED));
    take_down();
}

TEST_F(Miniport60Test, HangChecksAndResets) {
    bring_up();
    host.restart();
    // Both layers report a hang.
    g_upperAnswers[HMAC_EV_CHECK_STATUS] = hangAnswer(true);
    g_lowerAnswers[MMAC_EV_CHECK_STATUS] = hangAnswer(true);
    watch_upper({HMAC_EV_CHECK_STATUS});
    watch_lower({MMAC_EV_CHECK_STATUS});
    DbgFlags |= DBG_FLAG_NO_HANG_CHECK;
    EXPECT_FALSE(MiniportCheckForHangEx(ctx()));
    DbgFlags &= ~DBG_FLAG_NO_HANG_CHECK;
    ctx()->noHang = 1;
    EXPECT_FALSE(MiniportCheckForHangEx(ctx()));
    ctx()->noHang = 0;
    g_seen.clear();
    EXPECT_TRUE(MiniportCheckForHangEx(ctx()));
    // Both asked, the upper MAC first.
    EXPECT_EQ(g_seen, (std::vector<std::string>{"upper " + std::to_string(HMAC_EV_CHECK_STATUS),
                                                "lower " + std::to_string(MMAC_EV_CHECK_STATUS)}));
    g_upperAnswers[HMAC_EV_CHECK_STATUS] = hangAnswer(false);
    EXPECT_TRUE(MiniportCheckForHangEx(ctx()));
    g_lowerAnswers[MMAC_EV_CHECK_STATUS] = hangAnswer(false);
    EXPECT_FALSE(MiniportCheckForHangEx(ctx()));

    sim::advance(5000);
    watch_upper({HMAC_EV_RESET_INIT});
    watch_lower({MMAC_EV_RESET_INIT, MMAC_EV_RESET_REQUEST});
    g_seen.clear();
    EXPECT_EQ(host.reset(), NDIS_STATUS_PENDING);
    EXPECT_EQ(ctx()->resetCount, 1u);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    EXPECT_EQ(ctx()->lastResetTime, static_cast<ULONG>(now.QuadPart / 10000));
    EXPECT_EQ(g_seen, (std::vector<std::string>{"upper " + std::to_string(HMAC_EV_RESET_INIT),
                                                "lower " + std::to_string(MMAC_EV_RESET_INIT),
                                                "lower " + std::to_string(MMAC_EV_RESET_REQUEST)}));
    // The reset completes once, successfully.
    NdisMSleep(3 * 1000 * 1000);
    EXPECT_EQ(host.reset_completions(), 1u);
    EXPECT_EQ(host.last_reset_status(), NDIS_STATUS_SUCCESS);
    // A lower-MAC failure is returned; the reset its system service began
    // meanwhile ends without completing a reset NDIS does not hold pending.
    g_lowerAnswers[MMAC_EV_RESET_REQUEST] = [](FP_EVENT*) { return STATUS_UNSUCCESSFUL; };
    EXPECT_EQ(host.reset(), STATUS_UNSUCCESSFUL);
    g_lowerAnswers.erase(MMAC_EV_RESET_REQUEST);
    NdisMSleep(3 * 1000 * 1000);
    EXPECT_EQ(host.reset_completions(), 1u);
    // The upper MAC is not left resetting: the next reset runs and completes.
    EXPECT_EQ(host.reset(), NDIS_STATUS_PENDING);
    NdisMSleep(3 * 1000 * 1000);
    EXPECT_EQ(host.reset_completions(), 2u);
    EXPECT_EQ(host.last_reset_status(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ctx()->noHang, 0);  // no watchdog failed either
    take_down();
}

// A method request passes both layers with its buffer and both lengths: the
// lower MAC's handler reads the input and answers into the same buffer.
TEST_F(Miniport60Test, AMethodCarriesItsBufferAndLengthsThroughBothLayers) {
    bring_up();
    UCHAR set[8] = {};
    const ULONG monitor = 0x80000000u;
    std::memcpy(set + 4, &monitor, 4);
    ULONG read = 0, needed = 0, written = 0;
    ASSERT_EQ(hmacAlPtSetInformationWithPort(upper(), OID_DOT11_CURRENT_OPERATION_MODE, set, 8, &read, &needed, 0),
              STATUS_SUCCESS);
    UCHAR buffer[8];
    std::memset(buffer, 0xEE, sizeof buffer);
    read = needed = written = 0;
    EXPECT_EQ(hmacAlPtMethodInformationWithPort(upper(), OID_DOT11_CURRENT_OPERATION_MODE, buffer, 8, &read,
                                                &needed, 8, &written, 0),
              STATUS_SUCCESS);
    ULONG mode = 0;
    std::memcpy(&mode, buffer + 4, 4);
    EXPECT_EQ(mode, monitor);
    EXPECT_EQ(needed, 0u);
    // Four bytes each way are too short for the record: nothing written, the
    // length needed.
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(hmacAlPtMethodInformationWithPort(upper(), OID_DOT11_CURRENT_OPERATION_MODE, buffer, 4, &read,
                                                &needed, 4, &written, 0),
              STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 8u);
    EXPECT_EQ(buffer[4], 0xEE);
    take_down();
}

// A reset the lower MAC gives up on (no alive comes after a reset of kind NO)
// reaches NDIS as a failure, through both MAC layers, and the hang check then
// reports the dead NIC instead of hiding it; the next reset that works ends it.
TEST_F(Miniport60Test, AFailedResetCompletesAsAFailureAndTheHangCheckReportsIt) {
    bring_up();
    host.restart();
    host.set_call_level(host::Ndis6Host::CallLevel::Dispatch);  // NDIS may reset at dispatch level
    sim::run_until([&] { return hmacAlIsNicSetupComplete(upper()) != 0; }, 5000);
    EXPECT_FALSE(host.check_for_hang());
    const MMAC_RESET_INFO kindNo{RESET_LEVEL_PHY, RESET_KIND_NO, 0};
    ASSERT_EQ(mibOrdVarLenTblSetLocked(fpGetMib(lower()), MIB_VORD_MMAC_RESET_INFO, sizeof kindNo, &kindNo),
              STATUS_SUCCESS);
    EXPECT_EQ(host.reset(), NDIS_STATUS_PENDING);
    sim::run_until([&] { return host.reset_completions() == 1; }, 1000);
    ASSERT_EQ(host.reset_completions(), 1u);
    EXPECT_NE(host.last_reset_status(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ctx()->noHang, 0);
    // Long after the watchdog's time: still reported, nothing completed twice.
    NdisMSleep(3 * 1000 * 1000);
    EXPECT_EQ(host.reset_completions(), 1u);
    EXPECT_TRUE(host.check_for_hang());
    EXPECT_TRUE(host.check_for_hang());
    // A regular reset from the stopped NIC brings it back.
    EXPECT_EQ(host.reset(), NDIS_STATUS_PENDING);
    sim::run_until([&] { return host.reset_completions() == 2; }, 5000);
    ASSERT_EQ(host.reset_completions(), 2u);
    EXPECT_EQ(host.last_reset_status(), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(host.check_for_hang());
    take_down();
}

// A completion that comes inside the reset call (before it returns PENDING)
// is not lost, and the watchdog does not fail the reset afterwards.
TEST_F(Miniport60Test, AResetCompletedBeforeItsCallReturnsIsKept) {
    bring_up();
    host.restart();
    g_lowerAnswers[MMAC_EV_RESET_REQUEST] = [this](FP_EVENT*) {
        hmacAlPtResetComplete(upper(), static_cast<ULONG>(STATUS_HSYS_NO_HW_RESET));
        return STATUS_SUCCESS;
    };
    watch_lower({MMAC_EV_RESET_REQUEST});
    EXPECT_EQ(host.reset(), NDIS_STATUS_PENDING);
    ASSERT_EQ(host.reset_completions(), 1u);
    EXPECT_EQ(host.last_reset_status(), NDIS_STATUS_SUCCESS);
    NdisMSleep(3 * 1000 * 1000);  // past "ResetTimeout"
    EXPECT_EQ(host.reset_completions(), 1u);
    EXPECT_EQ(ctx()->noHang, 0);
    g_lowerAnswers.clear();
    take_down();
}

// Surprise removal of a running adapter: the function answers all ones and
// does nothing more; NDIS reports it and halts as removed. The halt ends,
// leaves nothing behind and breaks no rule.
TEST_F(Miniport60Test, ASurpriseRemovedAdapterHaltsCleanly) {
    bring_up();
    host.restart();
    sim::run_until([&] { return hmacAlIsNicSetupComplete(upper()) != 0; }, 5000);
    sim::VerifierCapture capture;
    device->surprise_remove();
    ULONG word = 0;
    EXPECT_EQ(device->pci_read(0, &word, sizeof word), sizeof word);
    EXPECT_EQ(word, 0xFFFFFFFFu);
    EXPECT_EQ(device->mmio_read32(0), 0xFFFFFFFFu);
    host.device_pnp_event(NdisDevicePnPEventSurpriseRemoved, nullptr, 0);
    host.pause();
    host.halt(NdisHaltDeviceSurpriseRemoved);
    host.unload();
    sim::check_teardown();
    for (const sim::Report& r : capture.reports()) ADD_FAILURE() << r.check << ": " << r.message;
}

TEST_F(Miniport60Test, ShutdownAndPnpReachTheLowerMac) {
    bring_up();
    watch_lower({MMAC_EV_WIN_POWER_SOURCE, MMAC_EV_GO_DOWN});
    ULONG onBattery = 1;
    host.device_pnp_event(NdisDevicePnPEventPowerProfileChanged, &onBattery, sizeof onBattery);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"lower " + std::to_string(MMAC_EV_WIN_POWER_SOURCE)}));
    {
        // The NIC layer's shutdown writes periphery registers without the
        // MAC-access handshake; nothing else may be reported.
        sim::VerifierCapture shutdownReports;
        host.shutdown();
        for (const sim::Report& r : shutdownReports.reports())
            EXPECT_EQ(r.check, "device-mac-access") << r.message;
    }
    EXPECT_EQ(ctx()->miniportState, ULONG(MINIPORT_STATE_SHUTDOWN));
    EXPECT_EQ(g_seen.back(), "lower " + std::to_string(MMAC_EV_GO_DOWN));
    // NDIS halts nothing after a shutdown; the test does, to free the
    // adapter, and takes what the halt does to the stopped NIC as said.
    ctx()->miniportState = MINIPORT_STATE_PAUSED;
    sim::VerifierCapture afterShutdown;
    take_down();
}

// NDIS calls the hang check and the reset at dispatch level as well as at
// passive level: there both answer, break no rule, and the reset completes.
TEST_F(Miniport60Test, HangChecksAndResetsAtDispatchLevel) {
    bring_up();
    host.restart();
    sim::run_until([&] { return hmacAlIsNicSetupComplete(upper()) != 0; }, 5000);
    host.set_call_level(host::Ndis6Host::CallLevel::Dispatch);
    sim::VerifierCapture capture;
    EXPECT_FALSE(host.check_for_hang());
    EXPECT_EQ(host.last_call_irql(), DISPATCH_LEVEL);
    EXPECT_EQ(host.reset(), NDIS_STATUS_PENDING);
    EXPECT_EQ(host.last_call_irql(), DISPATCH_LEVEL);
    sim::run_until([&] { return host.reset_completions() == 1; }, 5000);
    ASSERT_EQ(host.reset_completions(), 1u);
    EXPECT_EQ(host.last_reset_status(), NDIS_STATUS_SUCCESS);
    host.run(3000);
    EXPECT_EQ(host.resets(), 1u);  // no hang seen afterwards
    for (const sim::Report& r : capture.reports()) ADD_FAILURE() << r.check << ": " << r.message;
    take_down();
}

// What NDIS holds while a reset runs reaches the driver after it: the reset
// says the addressing was reset, so the packet filter and the multicast list
// come again first (and the driver takes them), then the held send (completed
// once, with a status of the driver's) and the held request.
TEST_F(Miniport60Test, WhatNdisHeldDuringAResetComesAfterItAddressingFirst) {
    bring_up();
    host.restart();
    sim::run_until([&] { return hmacAlIsNicSetupComplete(upper()) != 0; }, 5000);
    sim::VerifierCapture capture;
    ULONG filter = 0x0B;  // directed, multicast, broadcast
    ASSERT_EQ(host.set(OID_GEN_CURRENT_PACKET_FILTER, &filter, sizeof filter), NDIS_STATUS_SUCCESS);
    uint8_t groups[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    ASSERT_EQ(host.set(OID_DOT11_MULTICAST_LIST, groups, sizeof groups), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(host.reset(), NDIS_STATUS_PENDING);
    NET_BUFFER_LIST list{};
    const size_t completions = sim::send_completions().size();
    host.send(&list);
    EXPECT_EQ(sim::send_completions().size(), completions);  // held, not the driver's yet
    ULONG mode[2] = {};
    EXPECT_EQ(host.query(OID_DOT11_CURRENT_OPERATION_MODE, mode, sizeof mode), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(host.reset_completions(), 1u);
    EXPECT_EQ(host.last_reset_status(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(host.addressing_restores(), 2u);
    EXPECT_EQ(host.held_sends(), 1u);
    EXPECT_EQ(host.held_requests(), 1u);
    host.run(100);
    ASSERT_EQ(sim::send_completions().size(), completions + 1);
    EXPECT_EQ(sim::send_completions().back().list, &list);
    for (const sim::Report& r : capture.reports()) ADD_FAILURE() << r.check << ": " << r.message;
    take_down();
}

// A chain handed down while the upper MAC takes no flow: the fallback gives
// every list back once, failed, and the pending count falls back to 0
// (nothing left for a pause to wait on).
TEST_F(Miniport60Test, ASendTheUpperMacCannotTakeComesBackFailedOnce) {
    bring_up();
    host.restart();
    NET_BUFFER_LIST lists[2] = {};
    lists[0].Next = &lists[1];
    sim::VerifierCapture capture;
    const size_t before = sim::send_completions().size();
    upper()->acceptingFlows = 0;
    host.send(&lists[0]);
    upper()->acceptingFlows = 1;
    ASSERT_EQ(sim::send_completions().size(), before + 2);
    for (size_t i = before; i < before + 2; ++i) {
        EXPECT_EQ(sim::send_completions()[i].list, &lists[i - before]);
        EXPECT_EQ(sim::send_completions()[i].status, NDIS_STATUS_FAILURE);
    }
    EXPECT_EQ(ordinal(MIB_ORD_PENDING_SENDS), 0u);
    EXPECT_EQ(sim::sends_outstanding(), 0u);
    EXPECT_EQ(host.pause(), NDIS_STATUS_SUCCESS);
    for (const sim::Report& r : capture.reports()) ADD_FAILURE() << r.check << ": " << r.message;
    take_down();
}

// A bug check shuts the adapter down at HIGH_LEVEL: no NDIS call, lock or
// allocation, only registers. The NIC is left quiet (interrupts masked, its
// DMA stopped) and the dump collector stays registered for the dump.
TEST_F(Miniport60Test, ABugCheckShutdownOnlyQuietsTheNic) {
    sim::registry_set_integer(adapter, "MinidumpCallbackSupported", 1);
    bring_up();
    host.restart();
    sim::run_until([&] { return hmacAlIsNicSetupComplete(upper()) != 0; }, 5000);
    const size_t callbacks = sim::registered_bugcheck_callbacks();
    ASSERT_GT(callbacks, 0u);
    watch_lower({MMAC_EV_GO_DOWN});
    {
        sim::VerifierCapture capture;
        host.shutdown(NdisShutdownBugCheck);
        for (const sim::Report& r : capture.reports()) ADD_FAILURE() << r.check << ": " << r.message;
    }
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(device->mmio_read32(0x00C), 0u);  // interrupt mask
    EXPECT_TRUE(device->master_stopped());
    EXPECT_TRUE(g_seen.empty());  // no flow of the lower MAC
    EXPECT_EQ(sim::registered_bugcheck_callbacks(), callbacks);
    EXPECT_FALSE(sim::run_bugcheck_callbacks().empty());
    // NDIS halts nothing after a bug check; the test does, to free the adapter.
    sim::VerifierCapture afterShutdown;
    take_down();
}

// Every fallible call of one initialise (pool, lookaside, work items, timers,
// NBL pools and lists, MDLs, DMA, shared memory) fails alone in turn, with
// the retries the driver makes of it: initialise fails with the event of one
// of its failure points or succeeds (then halt follows), unload follows as
// NDIS would, nothing is left and no rule broken.
//
// A case costs a whole initialise and halt (about 0.1 CPU-s here, some 3 200
// calls): the test command fails every 4th call; WVX_SWEEP_STRIDE=1 fails
// every one (minutes), N every N-th (a 32-bit build, under an emulator: 64).
TEST_F(Miniport60Test, AllocationFailureSweep) {
    // The event each failure point logs.
    const std::map<ULONG, ULONG> points = {
        {185, MINIPORT_EVENT_NO_PARAMETERS}, {202, MINIPORT_EVENT_NO_RESOURCES}, {211, MINIPORT_EVENT_NO_RESOURCES},
        {219, MINIPORT_EVENT_NO_RESOURCES},  {227, MINIPORT_EVENT_NO_RESOURCES}, {262, MINIPORT_EVENT_REFUSED},
        {279, MINIPORT_EVENT_REFUSED},       {286, MINIPORT_EVENT_REFUSED},      {299, MINIPORT_EVENT_FAILED},
        {314, MINIPORT_EVENT_FAILED},        {321, MINIPORT_EVENT_REFUSED},      {345, MINIPORT_EVENT_NO_RESOURCES},
        {365, MINIPORT_EVENT_NO_RESOURCES},  {377, MINIPORT_EVENT_NO_RESOURCES}, {385, MINIPORT_EVENT_NO_RESOURCES},
        {399, MINIPORT_EVENT_NO_RESOURCES},  {502, MINIPORT_EVENT_FAILED},       {511, MINIPORT_EVENT_NO_RESOURCES},
        {540, MINIPORT_EVENT_FAILED},        {554, MINIPORT_EVENT_REFUSED},      {571, MINIPORT_EVENT_REFUSED},
    };
    // The fallible calls of a successful initialise (none fails, none is retried).
    load();
    uint64_t count = 0;
    const uint64_t pool = sim::pool_allocations();
    sim::fail_pool_allocations_where([&](ULONG, size_t) { return ++count, false; });
    ASSERT_EQ(initialize(), NDIS_STATUS_SUCCESS);
    sim::fail_pool_allocations_where(nullptr);
    const uint64_t poolCount = sim::pool_allocations() - pool;
    take_down();
    EXPECT_GT(count, poolCount);  // every kind of call, not only the pool's

    const char* env = std::getenv("WVX_SWEEP_STRIDE");
    const uint64_t stride = env != nullptr && std::atoi(env) > 0 ? static_cast<uint64_t>(std::atoi(env))
                            : sizeof(void*) == 4                ? 64u
                                                                : 4u;
    uint64_t swept = 0, tolerated = 0;
    std::map<ULONG, unsigned> byPoint;
    for (uint64_t n = 1; n <= count; n += stride) {
        ++swept;
        SCOPED_TRACE(testing::Message() << "fallible call " << n << " of " << count);
        sim::reset();
        sim::set_miniport_host(&host);
        reset_controls();
        plug();
        sim::VerifierCapture capture;
        load();
        const size_t events = sim::event_log().size();
        // Call n fails, and so do its retries: calls of its tag and size
        // straight after it.
        uint64_t seen = 0;
        bool failing = false;
        ULONG failTag = 0;
        size_t failSize = 0;
        sim::fail_pool_allocations_where([&](ULONG tag, size_t size) {
            if (++seen == n) failTag = tag, failSize = size;
            failing = seen == n || (failing && tag == failTag && size == failSize);
            return failing;
        });
        const NDIS_STATUS s = initialize();
        sim::fail_pool_allocations_where(nullptr);
        if (s == NDIS_STATUS_SUCCESS) {
            ++tolerated;
            host.halt();
        } else {
            EXPECT_TRUE(s == STATUS_INSUFFICIENT_RESOURCES || s == STATUS_UNSUCCESSFUL) << std::hex << s;
            // The log's last entry names a failure point, with its event.
            const std::pair<ULONG, ULONG> e = sim::event_log().size() > events ? last_event() : std::make_pair(0u, 0u);
            const auto it = points.find(e.second);
            EXPECT_TRUE(it != points.end() && it->second == e.first)
                << "event 0x" << std::hex << e.first << std::dec << " at " << e.second;
            ++byPoint[e.second];
        }
        host.unload();
        sim::check_teardown();
        for (const sim::Report& r : capture.reports()) ADD_FAILURE() << r.check << ": " << r.message;
        if (HasFailure()) break;
    }
    if (stride == 1) {
        EXPECT_GE(byPoint.size(), 10u);  // as many points as the calls can reach
    }
    std::string where;
    for (const auto& [point, loads] : byPoint) where += " " + std::to_string(point) + ":" + std::to_string(loads);
    std::printf("allocation-failure sweep: %llu fallible calls in an initialise (%llu of the pool), %llu failed in "
                "turn (every %llu-th): %llu initialises succeeded; failed ones by point:%s\n",
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(poolCount),
                static_cast<unsigned long long>(swept), static_cast<unsigned long long>(stride),
                static_cast<unsigned long long>(tolerated), where.c_str());
}

}  // namespace
