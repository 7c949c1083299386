// Flow processor: service registration, handler order, the pump's
// stop-on-error rule, flow memory, initialisation failures and the maps.
#include "common/fp/eventmap.h"
#include "common/fp/flowmemoryallocator.h"
#include "driver/common/fp/fp_fixture.h"

namespace {

// The ids carry no meaning of their own; they only have to lie within the kTestEvents events the
// fixture's map is built for.
constexpr ULONG EV_A = 10, EV_B = 11, EV_C = 12;

// Counts the whole chain without looking at whether a record is enabled, so unregistered handlers
// are included.
size_t records(FLOW_PROCESSOR* fp, ULONG event) {
    size_t n = 0;
    for (EVENT_REGISTRATION* r = emGetRegistrations(fp->eventMap, event); r; r = r->next) ++n;
    return n;
}

TEST_F(FpTest, HandlersRunInServiceOrderWhateverTheRegistrationOrder) {
    // Must be set before build(), which reads it while creating the services.
    numServices = 5;
    ASSERT_EQ(build(), STATUS_SUCCESS);
    // Registered as 4, 2, 5, 1, 3 but expected as 1 to 5: the service index decides the order, not
    // the time of registration.
    for (ULONG s : {4u, 2u, 5u, 1u, 3u}) reg(s, EV_A);
    EXPECT_EQ(fpStartFlowWithEvent(fp, EV_A, 0, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(services_called(EV_A), (std::vector<ULONG>{1, 2, 3, 4, 5}));
    EXPECT_EQ(fpGetNumOfRegisteredServices(fp), 5u);
    EXPECT_STREQ(fpGetServiceName(fp, 3), "TEST SERVICE 3");
    // An event without handlers is taken and the flow returns 0.
    EXPECT_EQ(fpStartFlowWithEvent(fp, EV_B, FP_EVENT_SYNC, nullptr, 0), STATUS_SUCCESS);
}

TEST_F(FpTest, RegisteringAgainReplacesAndReEnablesTheSameRecord) {
    ASSERT_EQ(build(), STATUS_SUCCESS);
    reg(2, EV_A);
    reg(1, EV_A);
    fpUnregisterEvent(fp, EV_A, 2);
    fpStartFlowWithEvent(fp, EV_A, 0, nullptr, 0);
    EXPECT_EQ(services_called(EV_A), std::vector<ULONG>{1});
    EXPECT_EQ(records(fp, EV_A), 2u);  // disabled, not unlinked

    reg(2, EV_A);  // unregister then register: the same record, enabled again
    EXPECT_EQ(records(fp, EV_A), 2u);
    // The call log adds up over flows, so it is emptied before the next flow is compared.
    calls.clear();
    fpStartFlowWithEvent(fp, EV_A, 0, nullptr, 0);
    EXPECT_EQ(services_called(EV_A), (std::vector<ULONG>{1, 2}));

    // A table registers row by row for the service's own index.
    static const FP_EVENT_TABLE_ROW table[] = {{EV_B, FpTest::handler}, {EV_C, FpTest::handler}};
    // The header supplies both the flow processor and the service index, which is why the table
    // rows hold only an event and a handler.
    SERVICE_HEADER* s3 = fpGetServiceByName(fp, "TEST SERVICE 3");
    ASSERT_NE(s3, nullptr);
    utilRegisterEventTable(s3, table, 2);
    calls.clear();
    fpStartFlowWithEvent(fp, EV_B, 0, nullptr, 0);
    fpStartFlowWithEvent(fp, EV_C, 0, nullptr, 0);
    EXPECT_EQ(events_seen(), (std::vector<ULONG>{EV_B, EV_C}));
    utilUnregisterEventTable(s3, table, 2);
    calls.clear();
    fpStartFlowWithEvent(fp, EV_B, 0, nullptr, 0);
    EXPECT_TRUE(calls.empty());
}

// Service 1 queues B and service 2 queues C while A is handled, so both A calls come before B. C
// then posts another B when the queue is otherwise empty, and the flow must pick that up before it
// ends: A, A, B, C, B.
TEST_F(FpTest, PostedEventsRunInFifoOrderInTheSameFlow) {
    ASSERT_EQ(build(), STATUS_SUCCESS);
    reg(1, EV_A);
    reg(2, EV_A);
    reg(1, EV_B);
    reg(1, EV_C);
    script[{1, EV_A}] = [](CURRENT_FLOW* f, FP_EVENT*) {
        return cfCreateAndPostEvent(f, EV_B, 0, nullptr, 0);
    };
    script[{2, EV_A}] = [](CURRENT_FLOW* f, FP_EVENT*) {
        return cfCreateAndPostEvent(f, EV_C, 0, nullptr, 0);
    };
    script[{1, EV_C}] = [](CURRENT_FLOW* f, FP_EVENT*) {  // posted by the last event
        return cfCreateAndPostEvent(f, EV_B, 0, nullptr, 0);
    };
    EXPECT_EQ(fpStartFlowWithEvent(fp, EV_A, 0, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(events_seen(), (std::vector<ULONG>{EV_A, EV_A, EV_B, EV_C, EV_B}));
}

// The flags of the starting event, and whether a failing handler is expected to end the flow.
struct PumpCase {
    ULONG firstFlags;
    bool stops;
};

class PumpRule : public FpTest, public testing::WithParamInterface<PumpCase> {};

// Service 1 queues B, then service 2 fails. A stopping flow returns the failure and runs neither
// service 3 nor B; otherwise both still run and the failure is not reported to the starter.
TEST_P(PumpRule, OnlyFlagsExactlyOneStopAtTheFirstFailure) {
    ASSERT_EQ(build(), STATUS_SUCCESS);
    reg(1, EV_A);
    reg(2, EV_A);
    reg(3, EV_A);
    reg(1, EV_B);
    // B is queued before the failure, so the test also shows what happens to events already
    // waiting.
    script[{1, EV_A}] = [](CURRENT_FLOW* f, FP_EVENT*) {
        cfCreateAndPostEvent(f, EV_B, 0, nullptr, 0);
        return STATUS_SUCCESS;
    };
    script[{2, EV_A}] = [](CURRENT_FLOW*, FP_EVENT*) { return static_cast<NTSTATUS>(0xC0010015u); };
    NTSTATUS r = fpStartFlowWithEvent(fp, EV_A, GetParam().firstFlags, nullptr, 0);
    if (GetParam().stops) {
        EXPECT_EQ(r, static_cast<NTSTATUS>(0xC0010015u));
        EXPECT_EQ(events_seen(), (std::vector<ULONG>{EV_A, EV_A}));  // 3 and the queued B dropped
    } else {
        EXPECT_EQ(r, STATUS_SUCCESS);
        EXPECT_EQ(events_seen(), (std::vector<ULONG>{EV_A, EV_A, EV_A, EV_B}));
    }
}

// 3 and 0x801 also have bit 0 set but must not stop the flow, so a bit test in the pump would fail
// here. The case names use decimal: 0x801 appears as flags2049.
INSTANTIATE_TEST_SUITE_P(Flags, PumpRule,
                         testing::Values(PumpCase{0, false}, PumpCase{1, true},
                                         PumpCase{3, false}, PumpCase{0x801, false}),
                         [](const auto& info) { return "flags" + std::to_string(info.param.firstFlags); });

// The switch belongs to the flow, not to the event: C is posted with flags 0, yet its failure
// stops the flow because the sync B was taken before it. Posting B is not enough by itself, since
// the 5 returned right afterwards is still ignored.
TEST_F(FpTest, ASyncEventPostedByAHandlerSwitchesStopOnErrorOnForThatFlowOnly) {
    ASSERT_EQ(build(), STATUS_SUCCESS);
    reg(1, EV_A);
    reg(1, EV_B);
    reg(1, EV_C);
    reg(2, EV_C);
    script[{1, EV_A}] = [](CURRENT_FLOW* f, FP_EVENT*) {
        cfCreateAndPostEvent(f, EV_B, FP_EVENT_SYNC, nullptr, 0);
        cfCreateAndPostEvent(f, EV_C, 0, nullptr, 0);
        return static_cast<NTSTATUS>(5);  // ignored: stop-on-error is not on yet
    };
    script[{1, EV_C}] = [](CURRENT_FLOW*, FP_EVENT*) { return static_cast<NTSTATUS>(7); };
    // 7 is a positive value that NT_SUCCESS would accept, so a non-zero result counts as a failure
    // here.
    EXPECT_EQ(fpStartFlowWithEvent(fp, EV_A, 0, nullptr, 0), 7);
    EXPECT_EQ(services_called(EV_C), std::vector<ULONG>{1});  // service 2 not called
    // The next flow starts without it.
    calls.clear();
    // The script for C still returns 7, but without a sync event both services run and the flow
    // reports success.
    EXPECT_EQ(fpStartFlowWithEvent(fp, EV_C, 0, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(services_called(EV_C), (std::vector<ULONG>{1, 2}));
}

TEST_F(FpTest, PayloadIsCopiedIntoTheFlow) {
    ASSERT_EQ(build(), STATUS_SUCCESS);
    reg(1, EV_A);
    ULONG value = 0x1234;
    PVOID seen = nullptr;
    // Capturing locals by reference works because the flow runs to its end inside
    // fpStartFlowWithEvent. The saved pointer is only compared afterwards, never read through, as
    // it points into flow memory.
    script[{1, EV_A}] = [&](CURRENT_FLOW*, FP_EVENT* e) {
        seen = e->payload;
        EXPECT_EQ(e->length, sizeof value);
        *static_cast<ULONG*>(e->payload) = 99;  // not seen by the starter
        return STATUS_SUCCESS;
    };
    fpStartFlowWithEvent(fp, EV_A, 0, &value, sizeof value);
    EXPECT_NE(seen, &value);
    EXPECT_EQ(value, 0x1234u);
    // A pointer without a length, or a length without a pointer: no payload.
    for (auto [p, n] : {std::pair<PVOID, ULONG>{&value, 0}, std::pair<PVOID, ULONG>{nullptr, 4}}) {
        // Replaces the script for each pair; the handler checks that pointer and length are both
        // cleared, not just one of them.
        script[{1, EV_A}] = [](CURRENT_FLOW*, FP_EVENT* e) {
            EXPECT_EQ(e->payload, nullptr);
            EXPECT_EQ(e->length, 0u);
            return STATUS_SUCCESS;
        };
        fpStartFlowWithEvent(fp, EV_A, 0, p, n);
    }
}

// The first pool has 8192 bytes. A request for 9000 does not fit, so a pool of 16384 is put in
// front and the old one stays reachable through next, which keeps earlier blocks valid during the
// flow.
TEST_F(FpTest, FlowMemoryGrowsByDoublingAndHandsOutZeroedAlignedBlocks) {
    ASSERT_EQ(build(), STATUS_SUCCESS);
    reg(1, EV_A);
    script[{1, EV_A}] = [](CURRENT_FLOW* f, FP_EVENT*) {
        FLOW_MEMORY_ALLOCATOR* m = f->memory;
        EXPECT_EQ(m->pool->size, 8192u);
        FLOW_MEMORY_POOL* first = m->pool;
        auto* big = static_cast<UCHAR*>(cfAllocate(f, 9000));
        EXPECT_NE(big, nullptr);
        EXPECT_EQ(m->pool->size, 16384u);
        EXPECT_EQ(m->pool->next, first);
        // An odd size, so the blocks that follow are aligned only if the allocator rounds up.
        auto* small = static_cast<UCHAR*>(cfAllocate(f, 13));
        EXPECT_GE(small, reinterpret_cast<UCHAR*>(m->pool));  // from the new pool
        EXPECT_LT(small, reinterpret_cast<UCHAR*>(m->pool) + 16384);
        for (ULONG len : {1u, 3u, 7u, 24u, 100u}) {
            auto* p = static_cast<UCHAR*>(cfAllocate(f, len));
            EXPECT_EQ(reinterpret_cast<ULONG_PTR>(p) % 8, 0u);
            for (ULONG i = 0; i < len; ++i) EXPECT_EQ(p[i], 0);
            // Dirties the block after checking it. If a later block overlapped it, that block
            // would not read as zero, and the loop over big catches writes into the large block.
            std::memset(p, 0xFF, len);
        }
        for (ULONG i = 0; i < 9000; ++i)
            if (big[i] != 0) return STATUS_UNSUCCESSFUL;
        EXPECT_EQ(cfAllocate(f, 0x80000000u), nullptr);  // too large: refused, no wrap
        return STATUS_SUCCESS;
    };
    // Started as a sync event so that a failure returned by the handler reaches this check; with
    // flags 0 the flow would return success anyway.
    EXPECT_EQ(fpStartFlowWithEvent(fp, EV_A, FP_EVENT_SYNC, nullptr, 0), STATUS_SUCCESS);
}

TEST_F(FpTest, WarmFlowsNeedNoPoolAllocation) {
    ASSERT_EQ(build(), STATUS_SUCCESS);
    reg(1, EV_A);
    // The first flow may allocate what later flows reuse, so the count is taken after it. The ten
    // flows that follow carry a payload and still must not touch the pool.
    fpStartFlowWithEvent(fp, EV_A, 0, nullptr, 0);
    const uint64_t before = sim::pool_allocations();
    for (int i = 0; i < 10; ++i) fpStartFlowWithEvent(fp, EV_A, 0, &i, sizeof i);
    EXPECT_EQ(sim::pool_allocations(), before);
}

TEST_F(FpTest, HeadersCarryIndexTablesAndTheMib) {
    ASSERT_EQ(build(), STATUS_SUCCESS);
    ASSERT_NE(mib->ordTbl, nullptr);
    ASSERT_NE(mib->chTbl, nullptr);
    // The stored name only has to be the beginning of the name asked for: "TEST SERVICE 2 and
    // more" finds service 2, while the shorter "TEST SERV" finds nothing.
    SERVICE_HEADER* s = fpGetServiceByName(fp, "TEST SERVICE 2 and more");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->serviceIndex, 2u);
    EXPECT_EQ(s->fp, fp);
    EXPECT_EQ(s->mib, mib);
    EXPECT_EQ(s->ordTbl, mib->ordTbl);
    EXPECT_EQ(s->chTbl, mib->chTbl);
    EXPECT_EQ(s->bssTbl, nullptr);
    EXPECT_EQ(fpGetServiceByName(fp, "TEST SERV"), nullptr);
    // The two handles come from the fixture's adapterContext: element 0 is the adapter handle and
    // element 1, null here, the configuration handle.
    EXPECT_EQ(fpGetMiniportAdapterHandle(fp), sim::test_adapter_handle());
    EXPECT_EQ(fpGetMiniportConfigHandle(fp), nullptr);
    EXPECT_EQ(fpIsResetDisabled(fp), 0u);
    fpDisableReset(fp);
    EXPECT_EQ(fpIsResetDisabled(fp), 1u);
    fpEnableReset(fp);
    EXPECT_EQ(fpIsResetDisabled(fp), 0u);
}

// An OID row holds two event ids, and the third argument of the lookup picks one: for 0xFF000601,
// 1 gives the last field, 7, and 2 gives the middle one, 6. The maps are passed without a count,
// so the 0xFFFFFFFF row marks their end.
TEST_F(FpTest, OidAndStatusMaps) {
    static const OID_EVENT_MAP_ENTRY oids[] = {
        {0x0D010101, 5, 0}, {0xFF000601, 6, 7}, {0xFFFFFFFF, 0, 0}};
    static const STATUS_EVENT_MAP_ENTRY statuses[] = {{0x60040001, 9}, {0xFFFFFFFF, 0}};
    ASSERT_EQ(build(oids, statuses), STATUS_SUCCESS);
    ULONG ev = 1234;
    EXPECT_EQ(fpGetEventIdForOid(fp, 0xFF000601, 1, &ev), STATUS_SUCCESS);
    EXPECT_EQ(ev, 7u);
    EXPECT_EQ(fpGetEventIdForOid(fp, 0xFF000601, 2, &ev), STATUS_SUCCESS);
    EXPECT_EQ(ev, 6u);
    EXPECT_EQ(fpGetEventIdForOid(fp, 0x0D010101, 1, &ev), STATUS_SUCCESS);
    EXPECT_EQ(ev, 0u);  // a stored 0 comes back as it is
    // Refilled with a marker to show that a failed lookup leaves the output untouched.
    ev = 1234;
    EXPECT_EQ(fpGetEventIdForOid(fp, 0x12345678, 0, &ev), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ev, 1234u);
    EXPECT_EQ(fpGetEventIdForStatus(fp, 0x60040001, &ev), STATUS_SUCCESS);
    EXPECT_EQ(ev, 9u);
    EXPECT_EQ(fpGetEventIdForStatus(fp, 0x60040002, &ev), STATUS_NOT_SUPPORTED);
}

TEST_F(FpTest, NoFlowsBeforeInitialiseOrOnceDestructionBegan) {
    fp = fpConstruct("early");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fpStartFlowWithEvent(fp, EV_A, 0, nullptr, 0), STATUS_WLAN_NOT_HANDLED);
    fpDestruct(fp);
    // Cleared so that TearDown does not destroy the same object again.
    fp = nullptr;

    ASSERT_EQ(build(), STATUS_SUCCESS);
    // Static because the destructor below is a plain function pointer, and a lambda can convert to
    // one only if it captures nothing.
    static NTSTATUS duringDestruct;
    static FLOW_PROCESSOR* theFp;
    theFp = fp;
    duringDestruct = 0;
    SERVICE_HEADER* s = fpGetServiceByName(fp, "TEST SERVICE 1");
    // Takes the place of the fixture's destructor, so it must also free the service, with the same
    // size.
    s->destructor = [](SERVICE_HEADER* svc) {
        duringDestruct = fpStartFlowWithEvent(theFp, EV_A, 0, nullptr, 0);
        OS_MEM_FREE(svc, sizeof(TestService), 0);
    };
    fpDestruct(fp);
    fp = nullptr;
    EXPECT_EQ(duringDestruct, STATUS_WLAN_NOT_HANDLED);
}

// fpInitialize failing at each step leaves nothing behind once destroyed.
class InitFailures : public FpTest, public testing::WithParamInterface<int> {};

TEST_P(InitFailures, DestructAfterAFailedInitialiseReleasesEverything) {
    sim::VerifierCapture cap;  // the failure paths assert (trace only)
    // Cases 1 to 4 fail allocations by tag, 5 and 6 fail a constructor. Case 6 picks the last of
    // the three services, while case 5 picks the first.
    switch (GetParam()) {
        case 0: builderFails = true; break;
        case 1: sim::fail_pool_allocations(7, PoolTag("_U40")); break;  // event map
        case 2: sim::fail_pool_allocations(7, PoolTag("_U0A")); break;  // its lists
        case 3: sim::fail_pool_allocations(7, PoolTag("_U15")); break;  // container
        case 4: sim::fail_pool_allocations(7, PoolTag("_U16")); break;  // its slots
        case 5: failConstructor = 1; break;
        case 6: failConstructor = 3; break;
    }
    // Services register during their construction, so these must be set before build(). They put
    // records in the event map that destruction has to release after a later failure.
    initialRegistrations = {{1, EV_A}, {2, EV_B}};
    EXPECT_EQ(build(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(fpStartFlowWithEvent(fp, EV_A, 0, nullptr, 0), STATUS_WLAN_NOT_HANDLED);
    EXPECT_EQ(sim::pool_stats(PoolTag("_Tar")).outstanding_blocks, 0);  // array released
    fpDestruct(fp);
    fp = nullptr;
    mibDestruct(mib);
    mib = nullptr;
    // The log and the memory layer are shut down before counting, so that memory they hold
    // themselves is not reported as left over.
    logFree();
    OsMemRelease();
    auto left = sim::outstanding_allocations();
    for (auto& a : left) ADD_FAILURE() << "left: " << sim::tag_text(a.tag) << " " << a.site;
    // Brings both back in the reverse order before TearDown runs.
    OsMemInitialize();
    logAlloc();
}

// Range excludes its end, so this runs steps 0 to 6; a new case in the switch needs a higher end.
INSTANTIATE_TEST_SUITE_P(Steps, InitFailures, testing::Range(0, 7));

// The event map's registrations keep a reserve of their own, whatever the
// record sizes of the build (events x (services + 1) / 16 blocks).
TEST_F(FpTest, TheEventMapKeepsItsLookasideReserve) {
    ASSERT_EQ(build(), STATUS_SUCCESS);
    // With 40 events and 3 services this is 40 * 4 / 16 = 10 blocks.
    EXPECT_EQ(sim::pool_stats(PoolTag("ZelD")).outstanding_blocks,
              static_cast<int64_t>(kTestEvents * (numServices + 1) / 16));
    for (const std::string& line : sim::debug_output())
        EXPECT_EQ(line.find("dropped"), std::string::npos) << line;
}

TEST_F(FpTest, DestructLeavesNothingAllocated) {
    initialRegistrations = {{1, EV_A}, {2, EV_A}, {3, EV_B}};
    ASSERT_EQ(build(), STATUS_SUCCESS);
    ASSERT_EQ(fpInitializeTimerForEvent(fp, EV_C), STATUS_SUCCESS);
    // A periodic post that is never reached, since the clock is not advanced. It is still armed at
    // destruction, which must cancel the timer and free the pending copy.
    ASSERT_EQ(fpPostDelayedEventEx(fp, EV_C, 0, nullptr, 0, 100, 1), STATUS_SUCCESS);
    fpStartFlowWithEvent(fp, EV_A, 0, nullptr, 0);
    fpDestruct(fp);
    fp = nullptr;
    mibDestruct(mib);
    mib = nullptr;
    logFree();
    OsMemRelease();
    EXPECT_TRUE(sim::outstanding_allocations().empty());
    EXPECT_EQ(sim::armed_timers(), 0u);
    OsMemInitialize();
    logAlloc();
}

}  // namespace
