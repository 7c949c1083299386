// The upper MAC's boundary on one adapter: building and tearing down
// "hmacFP", the routing of OIDs and statuses, the binding's entries.
#include <array>

#include "common/utilities/mpdl.h"
#include "hmac/hmacal/hmacprv.h"
#include "mac/hmac_fixture.h"
#include "hmac/hmacpanpolicy/hpanpolicy.h"
#include "sim/datapath.h"

namespace {

TEST_F(HmacTest, BuildsTheTwentyFourServicesInOrder) {
    up();
    ASSERT_EQ(fpGetNumOfRegisteredServices(fp), HMAC_NUM_SERVICES);
    for (ULONG id = 1; id <= HMAC_NUM_SERVICES; ++id)
        EXPECT_STREQ(fpGetServiceName(fp, id), hmacStandinName(id)) << id;
    EXPECT_STREQ(fpGetServiceName(fp, 1), "HMAC SYS SERVICE");
    EXPECT_STREQ(fp->name, "hmacFP");
    EXPECT_STREQ(fpGetMib(fp)->name, "HMAC MIB");
    EXPECT_EQ(fpGetMib(fp)->ordTbl->count, HMAC_NUM_ORDINALS);
}

TEST_F(HmacTest, EveryFailedAllocationOfInitialisationUndoesItAll) {
    prepare();
    const uint64_t before = sim::pool_allocations();
    ASSERT_EQ(hmacAlMpInitialize(adapter.adapterHandle, &adapter, config), STATUS_SUCCESS);
    const uint64_t needed = sim::pool_allocations() - before;
    fp = adapter.upperMac;
    hmacAlMpHalt(fp);
    hmacAlMpCleanup(fp);
    hmacAlMpDestruct(fp);
    fp = nullptr;
    ASSERT_GT(needed, 10u);
    unsigned failed = 0;
    for (uint64_t n = 1; n <= needed; ++n) {
        SCOPED_TRACE(n);
        const uint64_t start = sim::pool_allocations();
        // Fail the n-th allocation from here on.
        sim::fail_pool_allocations_where(
            [start, n](ULONG, size_t) { return sim::pool_allocations() - start + 1 == n; });
        adapter.upperMac = reinterpret_cast<FLOW_PROCESSOR*>(1);
        const NTSTATUS s = hmacAlMpInitialize(adapter.adapterHandle, &adapter, config);
        sim::fail_pool_allocations_where({});
        if (s == STATUS_SUCCESS) {  // an allocation the build tolerates losing
            fp = adapter.upperMac;
            hmacAlMpHalt(fp);
            hmacAlMpCleanup(fp);
            hmacAlMpDestruct(fp);
            fp = nullptr;
        } else {
            ++failed;
            EXPECT_EQ(s, STATUS_UNSUCCESSFUL);
            EXPECT_EQ(adapter.upperMac, nullptr);
        }
        adapter.upperMac = nullptr;
    }
    // Whatever a failed build left would be reported at the end of the test.
    EXPECT_GT(failed, 10u);
}

TEST_F(HmacTest, AFailingConstructorFailsTheBuild) {
    prepare();
    for (ULONG id : {1u, 2u, 12u, 24u}) {
        SCOPED_TRACE(id);
        // The built services fail for want of memory, the stand-ins on request.
        const bool built = id == 1 || id == 2 || id == 12;
        hmacStandins().failConstructor = built ? 0 : id;
        if (built)
            sim::fail_pool_allocations_where([id](ULONG tag, size_t) {
                return tag == PoolTag(id == 1 ? "_S0F" : id == 2 ? "_C07" : "_Q01");
            });
        EXPECT_EQ(hmacAlMpInitialize(adapter.adapterHandle, &adapter, config), STATUS_UNSUCCESSFUL);
        sim::fail_pool_allocations_where({});
        EXPECT_EQ(adapter.upperMac, nullptr);
    }
}

struct WirelessModeCase {
    ULONG value;
    ULONG band, modulation, mode;
};

TEST_F(HmacTest, WirelessModeSplitsIntoBandAndModulation) {
    const WirelessModeCase cases[] = {
        {0x12, 2, 1, 0x12},
        {0x13, 2, 2, HMAC_WIRELESS_MODE_UNSET},
        {0x30, 2, 2, HMAC_WIRELESS_MODE_UNSET},  // out of the registry's range: unset
        {0x21, 1, 2, 0x21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        sim::registry_set_integer(adapter.adapterHandle, "WirelessMode", c.value);
        up();
        EXPECT_EQ(registry(HMAC_REG_BAND_TYPE), c.band);
        EXPECT_EQ(registry(HMAC_REG_MODULATION_TYPE), c.modulation);
        EXPECT_EQ(registry(HMAC_REG_WIRELESS_MODE), c.mode);
        down();
    }
}

TEST_F(HmacTest, ResetWatchdogFiresAfterResetTimeout) {
    sim::registry_set_integer(adapter.adapterHandle, "ResetTimeout", 5001);  // out of range
    up();
    watch({HMAC_EV_RESET_WATCHDOG});
    const uint64_t t0 = sim::now_ms();
    hmacAlPostResetWD(fp);
    sim::advance(1499);
    EXPECT_EQ(count(HMAC_EV_RESET_WATCHDOG), 0u);
    sim::advance(1);
    ASSERT_EQ(count(HMAC_EV_RESET_WATCHDOG), 1u);
    EXPECT_EQ(seen[0].time_ms - t0, 1500u);
}

TEST_F(HmacTest, OidsRouteByPortThroughTheTable) {
    up();
    watch({HMAC_EV_OID_DOT11_CONNECT_REQUEST, HMAC_EV_PAN_OID_DOT11_CONNECT_REQUEST});
    // The route alone: the PAN policy's answer (a refusal without a soft AP) is its own test's.
    fpUnregisterEvent(fp, HMAC_EV_PAN_OID_DOT11_CONNECT_REQUEST, HPAN_POLICY_SERVICE_ID);
    Request r;
    r.buffer.assign(4, 0);
    EXPECT_EQ(oid(r, OID_DOT11_CONNECT_REQUEST, ZELVO_NDIS_SET, 1), STATUS_SUCCESS);
    EXPECT_EQ(oid(r, OID_DOT11_CONNECT_REQUEST, ZELVO_NDIS_SET, 0), STATUS_SUCCESS);
    ASSERT_EQ(seenIds(), (std::vector<ULONG>{523, 55}));
    // The payload is the request block itself.
    ASSERT_EQ(seen[0].payload.size(), sizeof(OID_REQUEST_BLOCK));
    OID_REQUEST_BLOCK copy;
    std::memcpy(&copy, seen[0].payload.data(), sizeof(copy));
    EXPECT_EQ(copy.oid, OID_DOT11_CONNECT_REQUEST);
    EXPECT_EQ(copy.port, 1u);
    EXPECT_EQ(copy.buffer, r.buffer.data());
    // No PAN event: event 0 runs, nothing handles it, success.
    EXPECT_EQ(oid(r, OID_SV_SCAN_ENABLED, ZELVO_DEC_SET, 1), STATUS_SUCCESS);
}

TEST_F(HmacTest, AFailingHandlerEndsTheOidFlowWithItsStatus) {
    up();
    watch({HMAC_EV_OID_DOT11_DESIRED_BSS_TYPE});
    answers[HMAC_EV_OID_DOT11_DESIRED_BSS_TYPE] = [](FP_EVENT*) { return NDIS_STATUS_PENDING; };
    Request r;
    r.buffer.resize(sizeof(ULONG));  // room for the answer of the handler before the test's
    EXPECT_EQ(oid(r, OID_DOT11_DESIRED_BSS_TYPE, ZELVO_NDIS_GET), NDIS_STATUS_PENDING);
}

TEST_F(HmacTest, TheTablesHaveTheirRowsOnceEach) {
    std::set<ULONG> oids, statuses;
    ULONG n = 0;
    for (const OID_EVENT_MAP_ENTRY* e = g_hmacOidEventMap; e->oid != FP_MAP_END; ++e, ++n) {
        EXPECT_TRUE(oids.insert(e->oid).second) << std::hex << e->oid;
        EXPECT_LT(e->eventId, HMAC_NUM_EVENTS);
        EXPECT_LT(e->eventIdPort1, HMAC_NUM_EVENTS);
    }
    EXPECT_EQ(n, HMAC_OID_TABLE_ROWS);
    n = 0;
    for (const STATUS_EVENT_MAP_ENTRY* e = g_hmacStatusEventMap; e->status != FP_MAP_END; ++e, ++n)
        EXPECT_TRUE(statuses.insert(e->status).second) << std::hex << e->status;
    EXPECT_EQ(n, HMAC_STATUS_TABLE_ROWS);
}

TEST_F(HmacTest, PhyStateStatusBecomesTheNativeBlockForItsEvent) {
    up();
    watch({HMAC_EV_PHY_STATE_CHANGE});
    UCHAR states[2] = {1, 0};
    sim::clear_status_indications();
    hmacAlPtIndicateStatus(fp, 0x60030043, states, sizeof(states));
    ASSERT_EQ(seen.size(), 1u);
    HMAC_STATUS_INDICATION ind;
    ASSERT_EQ(seen[0].payload.size(), sizeof(ind));
    std::memcpy(&ind, seen[0].payload.data(), sizeof(ind));
    EXPECT_EQ(ind.status, 0x4003000Bu);
    EXPECT_EQ(ind.length, 12u);
    // The block lived on the indicating stack; its bytes were seen by the handler.
    seen.clear();
    answers[HMAC_EV_PHY_STATE_CHANGE] = [](FP_EVENT* e) {
        auto* i = static_cast<HMAC_STATUS_INDICATION*>(e->payload);
        auto* b = static_cast<const UCHAR*>(i->buffer);
        const UCHAR expected[12] = {0x80, 1, 12, 0, 0, 0, 0, 0, 1, 0, 0, 0};
        return std::memcmp(b, expected, 12) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    };
    int failures = 0;
    answers[HMAC_EV_PHY_STATE_CHANGE] = [&failures](FP_EVENT* e) {
        auto* i = static_cast<HMAC_STATUS_INDICATION*>(e->payload);
        auto* b = static_cast<const UCHAR*>(i->buffer);
        const UCHAR expected[10] = {0x80, 1, 12, 0, 0, 0, 0, 0, 1, 0};
        if (std::memcmp(b, expected, sizeof(expected)) != 0) ++failures;
        return STATUS_SUCCESS;
    };
    hmacAlPtIndicateStatus(fp, 0x60030043, states, sizeof(states));
    EXPECT_EQ(failures, 0);
    // A status too short to carry the states starts nothing.
    seen.clear();
    hmacAlPtIndicateStatus(fp, 0x60030043, states, 1);
    EXPECT_TRUE(seen.empty());
}

TEST_F(HmacTest, RawNotificationTakesItsLengthFromTheWordBeforeIt) {
    up();
    watch({HMAC_EV_UCODE_SCAN_COMPLETE});
    // A whole receive buffer: whatever reads the notification reads inside it.
    alignas(4) static UCHAR frame[8192] = {};
    // The length passed up: the word's low 14 bits (the lower MAC passes only
    // the header's 4), never more than a receive buffer holds after the word.
    struct Case { ULONG word, received, passedUp; } cases[] = {
        {0xC010, 32, 16},    // 16 in the low 14 bits, flags above
        {0xC010, 4, 16},     // the lower MAC's 4: the word's length
        {0x0014, 4, 20},
        {0x3FFF, 4, 8188},   // more than a buffer: the buffer's room
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        std::memcpy(frame, &c.word, sizeof(c.word));
        EXPECT_EQ(hmacPrvRawNotificationLength(frame + 4), c.passedUp);
        seen.clear();
        hmacAlPtIndicateStatus(fp, 0x60040084, frame + 4, c.received);
        ASSERT_EQ(seen.size(), 1u);
        HMAC_STATUS_INDICATION ind;
        std::memcpy(&ind, seen[0].payload.data(), sizeof(ind));
        EXPECT_EQ(ind.length, c.passedUp);  // the event sees the whole notification
    }
    // Without a buffer nothing is read.
    EXPECT_EQ(hmacPrvRawNotificationLength(nullptr), 0u);
    seen.clear();
    hmacAlPtIndicateStatus(fp, 0x60040084, nullptr, 0);
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(HmacTest, HangCheckFollowsTheReasonsAndTheDebugFlags) {
    up();
    struct Case {
        ULONG dbg, reasons;
        BOOLEAN hang;
    } cases[] = {
        {DBG_FLAGS_DEFAULT, 0, FALSE},
        {DBG_FLAGS_DEFAULT, 0x80000000, FALSE},
        {DBG_FLAGS_DEFAULT, 0x20, TRUE},
        {DBG_FLAGS_DEFAULT | 0x10000, 0x20, FALSE},
        {DBG_FLAGS_DEFAULT | 0x10000, 0x28, TRUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reasons);
        DbgFlags = c.dbg;
        setOrdinal(MIB_ORD_HMAC_HANG_REASONS, c.reasons);
        const size_t logged = sim::event_log().size();
        EXPECT_EQ(hmacAlMpCheckForHang(fp), c.hang);
        ASSERT_EQ(sim::event_log().size() - logged, c.hang ? 2u : 0u);
        if (c.hang) {
            const auto& a = sim::event_log()[logged];
            const auto& b = sim::event_log()[logged + 1];
            EXPECT_EQ(a.code, 0x6000138Du);
            EXPECT_EQ(a.values, (std::vector<ULONG>{0x43414D48, 952}));
            const ULONG kept = (c.dbg & 0x10000) != 0 ? c.reasons & 0x8 : c.reasons;
            EXPECT_EQ(b.values, (std::vector<ULONG>{0x43414D48, kept}));
        }
    }
    DbgFlags = DBG_FLAGS_DEFAULT;
}

TEST_F(HmacTest, ResetEndsWithTheBarrierOrAtOnceWithoutHardwareReset) {
    up();
    watch({HMAC_EV_RESET_INIT, HMAC_EV_SETUP_COMPLETE});
    // 0xC0010018: completed at once, no other service sees event 15. (The
    // miniport marks each reset it answers pending.)
    adapter.resetPending = 1;
    ASSERT_EQ(hmacAlMpReset(fp), STATUS_SUCCESS);
    EXPECT_EQ(hmacAlMpReset(fp), static_cast<NTSTATUS>(0xC001000D));
    EXPECT_EQ(count(HMAC_EV_RESET_INIT), 1u);  // the second never reached the others
    EXPECT_EQ(ordinal(MIB_ORD_HMAC_HANG_REASONS) & 0x20, 0x20u);
    hmacAlPtResetComplete(fp, 0xC0010018);
    ASSERT_EQ(sim::reset_completions().size(), 1u);
    EXPECT_EQ(sim::reset_completions()[0].status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sim::reset_completions()[0].addressingReset, FALSE);
    EXPECT_EQ(count(HMAC_EV_SETUP_COMPLETE), 0u);  // no stand-in saw event 15
    EXPECT_EQ(ordinal(MIB_ORD_HMAC_HANG_REASONS), 0u);

    // 0: complete once every other service has set up again.
    adapter.resetPending = 1;
    ASSERT_EQ(hmacAlMpReset(fp), STATUS_SUCCESS);
    hmacAlPostResetWD(fp);
    hmacAlPtResetComplete(fp, 0);
    EXPECT_EQ(count(HMAC_EV_SETUP_COMPLETE), HMAC_NUM_SERVICES - 1);
    ASSERT_EQ(sim::reset_completions().size(), 2u);
    EXPECT_EQ(sim::reset_completions()[1].status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sim::reset_completions()[1].addressingReset, TRUE);
    sim::advance(3000);  // the watchdog was cancelled
    EXPECT_EQ(sim::reset_completions().size(), 2u);
    EXPECT_EQ(adapter.noHang, 0);
    // Another failure status stops the flow.
    EXPECT_EQ(hmacAlPtResetComplete(fp, 0xC0000001), static_cast<NTSTATUS>(0x80010004));
}

TEST_F(HmacTest, ASilentServiceLeavesTheResetToTheWatchdog) {
    up();
    hmacStandins().silent.insert(10);
    adapter.resetPending = 1;
    ASSERT_EQ(hmacAlMpReset(fp), STATUS_SUCCESS);
    hmacAlPostResetWD(fp);
    hmacAlPtResetComplete(fp, 0);
    EXPECT_TRUE(sim::reset_completions().empty());
    sim::advance(1500);
    ASSERT_EQ(sim::reset_completions().size(), 1u);
    EXPECT_EQ(sim::reset_completions()[0].status, static_cast<NDIS_STATUS>(0xC0010008));
    EXPECT_EQ(adapter.noHang, 1);
    // The reset is over: another may start.
    EXPECT_EQ(hmacAlMpReset(fp), STATUS_SUCCESS);
    // One NDIS does not hold pending (the miniport refused it) never completes.
    hmacAlPostResetWD(fp);
    sim::advance(1500);
    EXPECT_EQ(sim::reset_completions().size(), 1u);
}

TEST_F(HmacTest, SendListThatCannotStartGoesBackFailed) {
    up();
    NDIS_HANDLE owner = nullptr, pool = nullptr;
    ASSERT_EQ(mpdlAllocateBufferAndPacketPools(adapter.adapterHandle, &owner, &pool, 0, 0,
                                               PoolTag("ZelP")),
              STATUS_SUCCESS);
    std::vector<UCHAR> data(64, 0x22);
    MDL* mdl = nullptr;
    ASSERT_EQ(mpdlAllocateBuffer(&mdl, adapter.adapterHandle, data.data(), 64), STATUS_SUCCESS);
    NET_BUFFER_LIST* list = nullptr;
    ASSERT_EQ(mpdlAllocatePacket(&list, pool, mdl, 64), STATUS_SUCCESS);
    for (ULONG accepting : {0u, 1u}) {
        SCOPED_TRACE(accepting);
        sim::host_sends(list);
        SEND_LIST_RECORD record{list, list, NDIS_STATUS_SUCCESS, 1, 0, 0, 0};
        // A processor that takes no flow, then the transmit service, closed.
        fp->acceptingFlows = accepting;
        hmacAlMpSendPackets(fp, record);
        fp->acceptingFlows = 1;
        ASSERT_EQ(sim::send_completions().size(), accepting + 1u);
        EXPECT_NE(sim::send_completions().back().status, NDIS_STATUS_SUCCESS);
    }
    mpdlFreePacket(list, 1);
    mpdlFreePacketPool(pool, 1);
}

}  // namespace
