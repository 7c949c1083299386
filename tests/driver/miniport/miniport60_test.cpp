// The NDIS 6.0 binding loaded by the NDIS 6 host, with the MAC layers as
// test doubles: driver entry, initialisation and its failures, halt, the
// state machine, sends, returns, pause, hang checks and resets.
#include <gtest/gtest.h>

#include <cstring>

#include "common/utilities/drvsettings.h"
#include "common/utilities/log.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/osmem.h"
#include "host/ndis6host.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "sim/datapath.h"
#include "sim/eventlog.h"
#include "sim/registry.h"
#include "support/hmacal_oid_double.h"
#include "support/hmacpt_double.h"
#include "support/mac_doubles.h"
#include "support/sim_test.h"
#include "tesk/tesk.h"

namespace {

// Each test loads the driver into a simulated NDIS host, calls its handlers through that host or
// directly, and reads the outcome from the adapter context, the simulated event log and the call
// records of the MAC doubles. Loading registers the handlers, initialising creates the context and
// leaves it paused, and a restart is needed before sends are accepted. The doubles, the debug
// globals and the simulation are shared state, so they are reset around each test and again inside
// loops that initialise repeatedly. Faults and registry values must be set before the
// initialisation they are to affect. Teardown runs halt, then unload, then the check for
// leftovers.
constexpr ULONG kWdrv = 0x56524457;

// Owns the host and the TESK context that the MAC doubles point to, so both outlive the adapter
// within a test. The helpers cover the usual life cycle; tests of failing initialisation call the
// host step by step instead.
class Miniport60Test : public SimTest {
public:
    host::Ndis6Host host;
    NDIS_HANDLE adapter = sim::test_adapter_handle();
    CM_PARTIAL_RESOURCE_LIST resources{};
    TESK_CONTEXT tesk{};

    // The two debug globals belong to the process, not to the fixture, so they are cleared here
    // and again in TearDown() to keep one test's flags out of the next.
    void SetUp() override {
        SimTest::SetUp();
        sim::set_miniport_host(&host);
        DbgFlags = 0;
        KWTModeEnabled = 0;
        macs::reset();
        hmacpt::reset();
        hmacOidDouble() = HmacOidDouble();
        // Both sizes are exponents: initialisation reports 1 << 8 = 256 transmit buffers and 1 <<
        // 6 = 64 receive buffers.
        tesk.config.tfdQueueSize = 8;
        tesk.config.rfdQueueSize = 6;
        // Has to follow macs::reset(); the loops below that reset the doubles repeat this
        // assignment in the same order.
        macs::tesk = &tesk;
    }
    void TearDown() override {
        macs::reset();
        DbgFlags = 0;
        KWTModeEnabled = 0;
        SimTest::TearDown();
    }

    // Asks the host on each call instead of caching the pointer, because one test may initialise
    // several adapters in turn.
    ADAPTER_CONTEXT* ctx() { return static_cast<ADAPTER_CONTEXT*>(host.adapter_context()); }

    // A fatal assertion in this helper or in bring_up() ends only the helper; the test that called
    // it carries on.
    void load() { ASSERT_EQ(host.load(DriverEntry), STATUS_SUCCESS); }
    void bring_up() {
        load();
        ASSERT_EQ(host.initialize(adapter, &resources), NDIS_STATUS_SUCCESS);
    }
    // The leftover check comes last because the adapter and the driver still hold resources until
    // halt and unload have run.
    void take_down() {
        host.halt();
        host.unload();
        sim::check_teardown();
    }
    // The last event-log entry: {code, point}.
    std::pair<ULONG, ULONG> last_event() {
        // An empty log, or a last entry without exactly two values, gives {0, 0}, which matches no
        // expected event. An entry with the values {kWdrv, 202} gives its code and 202.
        const auto& log = sim::event_log();
        if (log.empty() || log.back().values.size() != 2) return {0, 0};
        EXPECT_EQ(log.back().values[0], kWdrv);
        return {log.back().code, log.back().values[1]};
    }
};

TEST_F(Miniport60Test, DriverEntryRegistersFourteenHandlersInOrderAndRefusesALongPath) {
    // Path characters take two bytes each, so these two loads sit on either side of the limit. The
    // refused one comes first, so registered() still being false shows that a refusal registers
    // nothing.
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
    // Handlers with different signatures are cast to void* so that one loop can compare them. The
    // two arrays are matched by index: a new handler goes at the same position in both, and the
    // loop bound of 14 grows with them.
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
    // The answers must be in place before bring_up(), because the driver queries its own OIDs
    // while it initialises.
    hmacOidDouble().answers[OID_DOT11_CURRENT_ADDRESS] = [](OID_REQUEST_BLOCK* b) -> NDIS_STATUS {
        const UCHAR mac[6] = {0x02, 0x57, 0x56, 0x00, 0x00, 0x01};
        std::memcpy(b->buffer, mac, 6);
        return NDIS_STATUS_SUCCESS;
    };
    hmacOidDouble().answers[OID_DOT11_PERMANENT_ADDRESS] = hmacOidDouble().answers[OID_DOT11_CURRENT_ADDRESS];
    // A self-query that fails after filling its buffer in part leaves 0.
    hmacOidDouble().answers[OID_GEN_LINK_SPEED] = [](OID_REQUEST_BLOCK* b) -> NDIS_STATUS {
        // If the driver kept what a failed query wrote, the link speed row below would show these
        // 0xFF bytes instead of 0.
        std::memset(b->buffer, 0xFF, 4);
        return NDIS_STATUS_INVALID_PARAMETER;
    };
    bring_up();
    ASSERT_FALSE(sim::event_log().empty());
    EXPECT_EQ(sim::event_log().front().code, 0x40001B7Cu);
    EXPECT_EQ(sim::event_log().front().values, (std::vector<ULONG>{kWdrv, 180}));
    // Initialisation stops at PAUSED, not RUNNING; tests that need traffic call host.restart()
    // first.
    EXPECT_EQ(ctx()->miniportState, ULONG(MINIPORT_STATE_PAUSED));
    EXPECT_EQ(ctx()->driverBuild, 59u);
    EXPECT_EQ(ctx()->driverVersion, 0x000C0005u);
    // The configuration is needed only during initialisation: the handle is closed and its field
    // cleared before the call returns.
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
    const UCHAR mac[6] = {0x02, 0x57, 0x56, 0x00, 0x00, 0x01};
    // The values are widened to 64 bits so that fields of different widths share one loop, and a
    // failing row is identified by its text.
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
        {"link speed (failed query)", a.gen.MaxXmitLinkSpeed, 0},
        {"OID list bytes", a.gen.SupportedOidListLength, 904},
        {"operation modes", a.nat.OpModeCapability, 0x80000004},
        {"transmit buffers", a.nat.NumOfTXBuffers, 1u << 8},
        {"receive buffers", a.nat.NumOfRXBuffers, 1u << 6},
        {"infra unicast pairs", a.infraUcast.size(), 16},
        {"infra multicast pairs", a.infraMcast.size(), 16},
        {"ad hoc unicast pairs", a.adhocUcast.size(), 8},
        {"ad hoc multicast pairs", a.adhocMcast.size(), 8},
        {"extsta header size", a.extsta.Header.Size, sizeof(DOT11_EXTSTA_ATTRIBUTES)},
    };
    for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
    // Agrees with the length row above: 226 OIDs of 4 bytes each make 904 bytes.
    EXPECT_EQ(a.oidList.size(), 226u);
    EXPECT_EQ(std::memcmp(a.gen.CurrentMacAddress, mac, 6), 0);
    EXPECT_EQ(std::memcmp(a.gen.PermanentMacAddress, mac, 6), 0);
    EXPECT_EQ(a.infraUcast.back().CipherAlgoId, 0x80010002u);
    EXPECT_EQ(a.adhocUcast.back().AuthAlgoId, 7u);

    ASSERT_EQ(host.port_events().size(), 1u);
    EXPECT_EQ(host.port_events()[0].event, 10u);
    EXPECT_EQ(host.port_events()[0].port, 0u);
    EXPECT_EQ(host.port_events()[0].length, sizeof(NDIS_PORT));
    EXPECT_TRUE(ctx()->panPortActive);
    // The event is indicated on port 0, while the PAN port gets a number of its own, which must
    // not be 0.
    EXPECT_NE(ctx()->panPortNumber, 0u);

    // Drops the calls made during initialisation, so the list compared below holds the teardown
    // alone.
    macs::calls.clear();
    take_down();
    // The layers halt from the top down, upper MAC first, but are cleaned up and destructed from
    // the bottom up. All clean-up is finished before the first destruct.
    EXPECT_EQ(macs::calls, (std::vector<std::string>{"hmacAlMpHalt", "mmacAlMpHalt", "mmacAlMpCleanup",
                                                     "hmacAlMpCleanup", "mmacAlMpDestruct", "hmacAlMpDestruct"}));
    ASSERT_EQ(host.port_events().size(), 2u);
    EXPECT_EQ(host.port_events()[1].event, 11u);
    // Deactivation passes 4 bytes, where activation passed a whole NDIS_PORT.
    EXPECT_EQ(host.port_events()[1].length, 4u);
    EXPECT_TRUE(host.ports().empty());
}

TEST_F(Miniport60Test, PanEnabledReportsTheOtherPhysicalMediumAndRegistryValuesApply) {
    // With this ordinal at 1 the physical medium is reported as 19 instead of the 9 seen in the
    // previous test.
    hmacpt::ordinals[1339] = 1;  // MIB_ORD_PAN_ENABLED
    sim::registry_set_integer(adapter, "DbgFlags", 0x00000010);
    sim::registry_set_integer(adapter, "KWTModeEnabled", 1);
    bring_up();
    EXPECT_EQ(host.attributes().gen.PhysicalMediumType, 19u);
    // The registry value replaces the default 0x02000000; the two are not combined.
    EXPECT_EQ(DbgFlags, 0x10u);
    EXPECT_EQ(KWTModeEnabled, 1u);
    take_down();
}

// Every failure point: its event, its status, and nothing left behind.
TEST_F(Miniport60Test, EachFailurePointLogsItsEventAndUnwindsEverything) {
    // One row is one fault: arm() sets it, and the other fields give the event and status that
    // must follow. The rows are in ascending order of point, from 202 to 571, so a later row has
    // more to unwind.
    struct Case {
        const char* what;
        std::function<void(Miniport60Test*)> arm;
        ULONG code, point;
        NDIS_STATUS status;
    };
    const ULONG insufficient = static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES);
    // Fails as many allocations as the allocator makes tries, since with fewer a retry would
    // succeed and hide the fault. The inner lambda copies the tag because it runs after the outer
    // call has returned.
    auto failTag = [](ULONG tag) { return [tag](Miniport60Test*) { sim::fail_pool_allocations(OS_MEM_ALLOC_TRIES, tag); }; };
    // The status need not be the one the failing step returned: both MAC layers fail here with
    // STATUS_UNSUCCESSFUL, yet initialisation reports STATUS_INSUFFICIENT_RESOURCES. A
    // configuration that opens with a null handle is told apart from one that fails to open, by
    // point and by status.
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
        {"upper MAC", [](Miniport60Test*) { macs::upperInit = STATUS_UNSUCCESSFUL; }, 0xC0001389, 365,
         STATUS_INSUFFICIENT_RESOURCES},
        {"lower MAC", [](Miniport60Test*) { macs::lowerInit = STATUS_UNSUCCESSFUL; }, 0xC0001389, 377,
         STATUS_INSUFFICIENT_RESOURCES},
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
    (void)insufficient;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh simulation, so the host and the doubles have to be
        // attached again.
        sim::reset();
        sim::set_miniport_host(&host);
        macs::reset();
        macs::tesk = &tesk;
        // The host object lives through the whole loop, so the refusals set by an earlier case are
        // withdrawn by hand.
        host.refuse_attributes(0);
        host.refuse_port_allocation(false);
        host.refuse_port_activation(false);
        load();
        // Armed after load(), so that the fault strikes initialisation and not DriverEntry.
        c.arm(this);
        EXPECT_EQ(host.initialize(adapter, &resources), c.status);
        sim::fail_pool_allocations(0);
        EXPECT_EQ(last_event(), std::make_pair(c.code, c.point));
        if (c.point == 571) {
            // The PAN port goes before the MAC layers are torn down.
            const auto& t = host.timeline();
            size_t freed = 0;
            // Searching from position 0 with rfind() makes this a prefix test. The last match
            // wins, and an index of 0 stands for no match.
            for (size_t i = 0; i < t.size(); ++i)
                if (t[i].text.rfind("NdisMFreePort", 0) == 0) freed = i;
            EXPECT_NE(freed, 0u);
            // On this failure path the lower MAC's destruct is the last call, whereas after a
            // normal halt it is the upper MAC's.
            EXPECT_EQ(macs::calls.back(), "mmacAlMpDestruct");
        }
        EXPECT_TRUE(host.ports().empty());
        // No halt comes before this unload: NDIS does not halt an adapter whose initialisation
        // failed, so initialisation itself must have released everything.
        host.unload();
        sim::check_teardown();
    }
    sim::reset();
    sim::set_miniport_host(&host);
    load();
    // This refusal is logged at point 185, below the 202 of the context allocation. The cast is
    // needed because the constant does not fit a signed 32-bit status as written.
    EXPECT_EQ(host.initialize(adapter, &resources, false), static_cast<NDIS_STATUS>(0xE0020001u));
    EXPECT_EQ(last_event(), std::make_pair(0xC000138Du, 185u));
    host.unload();
}

TEST_F(Miniport60Test, TheStateTableHoldsAndHaltedIsInert) {
    // The state change works on a bare zeroed context, so the table is tested without a host or a
    // loaded driver.
    ADAPTER_CONTEXT c{};
    // In the same order as the rows of legal, which is not the numeric order of the states. HALTED
    // is not among the targets.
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
            // Writing the state directly makes each cell independent of the change tried before
            // it.
            c.miniportState = s;
            MiniportChangeState(&c, targets[t]);
            EXPECT_EQ(c.miniportState, legal[t][s] ? targets[t] : s)
                << MiniportStateName(targets[t]) << " from " << MiniportStateName(s);
        }
    // A state outside the table, whose highest value is 6, must be left alone, not used as an
    // index.
    c.miniportState = 9;
    MiniportChangeState(&c, MINIPORT_STATE_PAUSED);
    EXPECT_EQ(c.miniportState, 9u);
    // Refused changes must release the lock just as accepted ones do.
    EXPECT_EQ(sim::held_spin_locks(), 0u);
}

TEST_F(Miniport60Test, SendsOutsideRunningArePausedAndRunningSendsAreCounted) {
    bring_up();
    NET_BUFFER_LIST lists[3] = {};
    // Rebuilds the chain for each send, so no links or status from an earlier one remain. The
    // third list's Next stays null and ends the chain.
    auto chain = [&] {
        for (auto& l : lists) l = NET_BUFFER_LIST{};
        lists[0].Next = &lists[1];
        lists[1].Next = &lists[2];
        return &lists[0];
    };
    for (ULONG state : {MINIPORT_STATE_PAUSING, MINIPORT_STATE_PAUSED, MINIPORT_STATE_RESTARTED}) {
        ctx()->miniportState = state;
        // Completions pile up across the three states, so the checks count from here.
        const size_t before = sim::send_completions().size();
        host.send(chain());
        ASSERT_EQ(sim::send_completions().size(), before + 3);
        for (size_t i = before; i < before + 3; ++i)
            EXPECT_EQ(sim::send_completions()[i].status, NDIS_STATUS_PAUSED);
        // A refused send must leave nothing pending, or a later pause would wait for lists that
        // have already been completed.
        EXPECT_EQ(macs::ordinal(ctx(), MIB_ORD_PENDING_SENDS), 0u);
    }
    // The loop ends in RESTARTED, but a restart is legal only from PAUSED.
    ctx()->miniportState = MINIPORT_STATE_PAUSED;
    host.restart();
    EXPECT_EQ(ctx()->miniportState, ULONG(MINIPORT_STATE_RUNNING));
    host.send(chain());
    ASSERT_EQ(macs::sends.size(), 1u);
    // The chain reaches the upper MAC as one record, while the pending counter counts lists, so it
    // rises by 3; completing that one record takes all 3 off again.
    EXPECT_EQ(macs::sends[0].count, 3u);
    EXPECT_EQ(macs::ordinal(ctx(), MIB_ORD_PENDING_SENDS), 3u);
    SEND_LIST_RECORD r = macs::sends[0];
    mpdlMpListSendComplete(ctx()->upperMac, &r);
    EXPECT_EQ(macs::ordinal(ctx(), MIB_ORD_PENDING_SENDS), 0u);
    take_down();
}

TEST_F(Miniport60Test, ReturnsSettleWithTheReceiveSideAndFloorTheCounters) {
    bring_up();
    host.restart();
    // The packet's state decides what a return does: 1 and 3 hand the list to the upper MAC, 0
    // only moves the packet to 2, and 2 or 7 are counted as bad. A second return of a packet first
    // found in state 0 would therefore find 2 and be counted as bad.
    struct Case { LONG state; bool toUpperMac; bool bad; } cases[] = {
        {0, false, false}, {1, true, false}, {2, false, true}, {3, true, false}, {7, false, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.state);
        macs::returned.clear();
        // Starting from 1 shows that the pending count drops in all five cases, including those
        // that never reach the upper MAC.
        macs::set_ordinal(ctx(), MIB_ORD_PENDING_RECEIVES, 1);
        const ULONG badBefore = macs::ordinal(ctx(), MIB_ORD_RETURN_BAD_STATE_COUNT);
        WLAN_PACKET p{k.state};
        NET_BUFFER_LIST l{};
        mpdlSetPacketContext(&l, &p);
        host.return_lists(&l);
        EXPECT_EQ(macs::returned.size(), k.toUpperMac ? 1u : 0u);
        EXPECT_EQ(macs::ordinal(ctx(), MIB_ORD_PENDING_RECEIVES), 0u);
        EXPECT_EQ(macs::ordinal(ctx(), MIB_ORD_RETURN_BAD_STATE_COUNT), badBefore + (k.bad ? 1 : 0));
        if (k.state == 0) {
            EXPECT_EQ(p.state, 2);
        }
    }
    // A chain of two, the counter at 1: each list once, the counter floored.
    WLAN_PACKET a{1}, b{1};
    NET_BUFFER_LIST la{}, lb{};
    mpdlSetPacketContext(&la, &a);
    mpdlSetPacketContext(&lb, &b);
    la.Next = &lb;
    macs::returned.clear();
    // The first list takes the counter from 1 to 0; the second must leave it there, since an
    // unsigned decrement would wrap to 0xFFFFFFFF.
    macs::set_ordinal(ctx(), MIB_ORD_PENDING_RECEIVES, 1);
    host.return_lists(&la);
    EXPECT_EQ(macs::returned, (std::vector<NET_BUFFER_LIST*>{&la, &lb}));
    EXPECT_EQ(macs::ordinal(ctx(), MIB_ORD_PENDING_RECEIVES), 0u);
    take_down();
}

TEST_F(Miniport60Test, PauseDrainsOrPendsUntilTheLastListComesBack) {
    bring_up();
    host.restart();
    // Idle: paused at the first poll, no flush, no sleep.
    const uint64_t t0 = sim::now();
    EXPECT_EQ(host.pause(), NDIS_STATUS_SUCCESS);
    // The simulated clock has not moved, which shows that the idle pause never slept.
    EXPECT_EQ(sim::now(), t0);
    EXPECT_EQ(hmacpt::set_calls, 0u);
    EXPECT_EQ(ctx()->miniportState, ULONG(MINIPORT_STATE_PAUSED));

    // A receive held: a flush per poll, PENDING, one completion once returned.
    host.restart();
    // Setting the counter stands in for a receive that a protocol still holds.
    macs::set_ordinal(ctx(), MIB_ORD_PENDING_RECEIVES, 1);
    EXPECT_EQ(host.pause(0), NDIS_STATUS_PENDING);
    // Ten polls with one flush each; the pause then counts one timeout and stays in PAUSING
    // instead of failing.
    EXPECT_EQ(hmacpt::set_calls, 10u);
    EXPECT_EQ(hmacpt::last_set.code, 0xFF000401u);
    EXPECT_EQ(macs::ordinal(ctx(), MIB_ORD_PAUSE_TIMEOUT_COUNT), 1u);
    EXPECT_EQ(ctx()->miniportState, ULONG(MINIPORT_STATE_PAUSING));
    EXPECT_EQ(host.pause_completions(), 0u);
    WLAN_PACKET packet{1};
    NET_BUFFER_LIST l{};
    mpdlSetPacketContext(&l, &packet);
    // This return takes the counter from 1 to 0, and the return path itself finishes the pending
    // pause.
    host.return_lists(&l);
    EXPECT_EQ(ctx()->miniportState, ULONG(MINIPORT_STATE_PAUSED));
    host.restart();
    EXPECT_EQ(ctx()->miniportState, ULONG(MINIPORT_STATE_RUNNING));

    // Sends only: no flush; the pause completes with the last send.
    hmacpt::set_calls = 0;
    NET_BUFFER_LIST s{};
    host.send(&s);
    const unsigned before = host.pause_completions();
    EXPECT_EQ(host.pause(0), NDIS_STATUS_PENDING);
    EXPECT_EQ(hmacpt::set_calls, 0u);
    SEND_LIST_RECORD r = macs::sends.back();
    // Here the send completion path finishes the pause, so either kind of traffic can be the last
    // to drain.
    mpdlMpListSendComplete(ctx()->upperMac, &r);
    EXPECT_EQ(host.pause_completions(), before + 1);
    EXPECT_EQ(ctx()->miniportState, ULONG(MINIPORT_STATE_PAUSED));
    take_down();
}

TEST_F(Miniport60Test, HangChecksAndResets) {
    bring_up();
    host.restart();
    macs::upperHang = TRUE;
    macs::lowerHang = TRUE;
    // Both layers report a hang, so a FALSE result can only come from the flag, and in the next
    // check only from noHang.
    DbgFlags |= DBG_FLAG_NO_HANG_CHECK;
    EXPECT_FALSE(MiniportCheckForHangEx(ctx()));
    DbgFlags &= ~DBG_FLAG_NO_HANG_CHECK;
    ctx()->noHang = 1;
    EXPECT_FALSE(MiniportCheckForHangEx(ctx()));
    ctx()->noHang = 0;
    macs::calls.clear();
    EXPECT_TRUE(MiniportCheckForHangEx(ctx()));
    // The lower MAC is asked even though the upper one has already reported a hang; the check does
    // not stop at the first TRUE.
    EXPECT_EQ(macs::calls, (std::vector<std::string>{"hmacAlMpCheckForHang", "mmacAlMpCheckForHang"}));

    sim::advance(5000);
    BOOLEAN addressing = FALSE;
    macs::calls.clear();
    EXPECT_EQ(MiniportResetEx(ctx(), &addressing), NDIS_STATUS_PENDING);
    // The variable started as FALSE, so the handler must have written TRUE.
    EXPECT_TRUE(addressing);
    EXPECT_EQ(ctx()->resetCount, 1u);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // System time counts units of 100 ns, so dividing by 10000 gives milliseconds, of which the
    // low 32 bits are kept. The simulated clock stands still between the reset and this reading,
    // so the two match exactly.
    EXPECT_EQ(ctx()->lastResetTime, static_cast<ULONG>(now.QuadPart / 10000));
    EXPECT_EQ(macs::calls, (std::vector<std::string>{"hmacAlMpReset", "mmacAlMpReset", "hmacAlPostResetWD"}));
    macs::lowerReset = STATUS_UNSUCCESSFUL;
    // A failed reset of the lower MAC is returned at once as its own status instead of
    // NDIS_STATUS_PENDING; the next call shows that a null addressing pointer is accepted.
    EXPECT_EQ(MiniportResetEx(ctx(), &addressing), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(MiniportResetEx(ctx(), nullptr), STATUS_UNSUCCESSFUL);
    macs::upperHang = macs::lowerHang = FALSE;
    take_down();
}

TEST_F(Miniport60Test, ShutdownAndPnpReachTheLowerMac) {
    bring_up();
    host.device_pnp_event(NdisDevicePnPEventPowerProfileChanged, nullptr, 0);
    EXPECT_EQ(macs::pnpEvents, (std::vector<ULONG>{NdisDevicePnPEventPowerProfileChanged}));
    host.shutdown();
    EXPECT_EQ(ctx()->miniportState, ULONG(MINIPORT_STATE_SHUTDOWN));
    EXPECT_EQ(macs::calls.back(), "mmacAlMpShutdown");
    // The state table has no way out of SHUTDOWN, so the state is put back by hand before the
    // normal teardown.
    ctx()->miniportState = MINIPORT_STATE_PAUSED;
    take_down();
}

// Every pool allocation of a successful load fails in turn (and, in a second
// pass, every one from it on): initialise fails cleanly or succeeds, halt and
// unload follow as NDIS would, nothing is left.
TEST_F(Miniport60Test, AllocationFailureSweep) {
    // A complete cycle without faults supplies the number of allocations to sweep.
    bring_up();
    take_down();
    const uint64_t count = sim::pool_allocations();
    // With a count of 0 the loops below would not run and the test would pass without checking
    // anything.
    ASSERT_GT(count, 0u);
    for (int pass = 0; pass < 2; ++pass)
        for (uint64_t n = 1; n <= count; ++n) {
            SCOPED_TRACE(testing::Message() << "pass " << pass << ", allocation " << n);
            sim::reset();
            sim::set_miniport_host(&host);
            macs::reset();
            macs::tesk = &tesk;
            sim::VerifierCapture capture;
            load();
            uint64_t seen = 0;
            // Installed after load(), so seen counts only what initialisation allocates, while
            // count also includes loading; the highest n may therefore never be reached.
            sim::fail_pool_allocations_where([&](ULONG, size_t) {
                ++seen;
                // With n = 3, the first pass fails only the third request, which a retry may make
                // good; the second pass fails the third and all later ones, so retries cannot
                // help.
                return pass == 0 ? seen == n : seen >= n;
            });
            const NDIS_STATUS s = host.initialize(adapter, &resources);
            sim::fail_pool_allocations_where(nullptr);
            // Success is a valid result when a retry recovers or n is not reached, and only then
            // is there an adapter to halt.
            if (s == NDIS_STATUS_SUCCESS) host.halt();
            else EXPECT_TRUE(s == STATUS_INSUFFICIENT_RESOURCES || s == STATUS_UNSUCCESSFUL) << std::hex << s;
            host.unload();
            sim::check_teardown();
            // Reports captured during the round become test failures, so a misuse that leaves
            // nothing behind is still caught.
            for (const sim::Report& r : capture.reports()) ADD_FAILURE() << r.check << ": " << r.message;
        }
    std::printf("allocation-failure sweep: %llu allocations, each failed alone and from it on\n",
                static_cast<unsigned long long>(count));
}

}  // namespace
