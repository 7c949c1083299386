// The NDIS 5.1 miniport's handlers with the MAC layers and the NIC layer as
// doubles (mac_double.h): the driver's registration, the medium, the
// initialisation's event log and unwinding, hang check, reset, the return
// race, requests and the pass-through handlers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/fp/flowprocessor.h"
#include "common/utilities/dbgflags.h"
#include "common/utilities/drvsettings.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "miniport/ndis5x/miniport5.h"
#include "miniport/ndis5x/mpdl5.h"
#include "ndis5/mac_double.h"
#include "ndis5/upper_oid_double.h"
#include "sim/eventlog.h"
#include "sim/ndis5.h"
#include "sim/registry.h"
#include "sim/sim.h"
#include "support/sim_test.h"

namespace {

using Calls = std::vector<std::string>;

// The length is in bytes, as in UNICODE_STRING; wrapper tells whether the NDIS wrapper should be
// called at all.
struct PathCase {
    USHORT length;
    NTSTATUS status;
    bool wrapper;
};

}  // namespace

// Drives the miniport through its exported handlers. The adapter context comes from the attributes
// the miniport registers during initialisation, as NDIS itself would get it, and is handed back to
// each later handler.
class Ndis5Miniport : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        clearMacDouble();
        clearUpperOid();
        // DbgFlags is a global that initialisation can load from the registry, so the old value is
        // put back for the tests that follow.
        savedFlags_ = DbgFlags;
    }
    void TearDown() override {
        // Halts only what a test left running, and before the simulator's own teardown. A test
        // that halts the adapter itself must set context_ to null, or it would be halted twice.
        if (context_ != nullptr) MiniportHalt(context_);
        DbgFlags = savedFlags_;
        clearMacDouble();
        clearUpperOid();
        SimTest::TearDown();
    }
    NDIS_STATUS initialize(std::vector<NDIS_MEDIUM> media, UINT* selected) {
        NDIS_STATUS openError = 0;
        const NDIS_STATUS s = MiniportInitialize(&openError, selected, media.data(), UINT(media.size()), adapter(),
                                                 sim::ndis5_wrapper_context(adapter()));
        const auto& a = sim::ndis5_attributes();
        // The newest attributes belong to this call. After a failure context_ keeps its value, so
        // TearDown does not halt an adapter that never came up.
        if (s == NDIS_STATUS_SUCCESS && !a.empty()) context_ = a.back().context;
        return s;
    }
    void start() {
        // 99 is no index into the media list, so a value that was never written would show.
        UINT selected = 99;
        ASSERT_EQ(initialize({NdisMedium802_3}, &selected), NDIS_STATUS_SUCCESS);
        ASSERT_NE(context_, nullptr);
        // Only the call list is emptied, so tests compare just their own calls; configurationSeen
        // survives for the initialisation test.
        macDouble().calls.clear();
    }
    NDIS_HANDLE adapter() { return sim::test_adapter_handle(); }
    ADAPTER_CONTEXT* context() { return static_cast<ADAPTER_CONTEXT*>(context_); }

    NDIS_HANDLE context_ = nullptr;
    ULONG savedFlags_ = 0;
};

TEST_F(Ndis5Miniport, DriverEntryRegistersAnNdis51MiniportOnlyForAPathThatFits) {
    for (const PathCase c : {PathCase{256, STATUS_SUCCESS, true}, PathCase{257, STATUS_UNSUCCESSFUL, false}}) {
        SCOPED_TRACE(c.length);
        // Both cases run in one test, so the first one's registration must not be visible to the
        // second.
        sim::reset();
        // For 256 bytes this makes 129 characters, all 'a': the 128 that Length covers are not
        // followed by a terminator, so the path can be read by its length only.
        std::vector<WCHAR> text(c.length / 2 + 1, u'a');
        UNICODE_STRING path{c.length, USHORT(c.length + 2), text.data()};
        DRIVER_OBJECT driver{};
        EXPECT_EQ(DriverEntry(&driver, &path), c.status);
        ASSERT_EQ(sim::ndis5_wrapper_calls().size(), c.wrapper ? 1u : 0u);
        if (!c.wrapper) {
            // A path one byte over the limit is refused before anything is registered.
            EXPECT_EQ(sim::ndis5_registered(), nullptr);
            continue;
        }
        EXPECT_EQ(sim::ndis5_wrapper_calls()[0].driverObject, &driver);
        EXPECT_EQ(sim::ndis5_wrapper_calls()[0].registryPath, &path);
        const NDIS51_MINIPORT_CHARACTERISTICS* r = sim::ndis5_registered();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->MajorNdisVersion, 5);
        EXPECT_EQ(r->MinorNdisVersion, 1);
        EXPECT_EQ(r->SendHandler, nullptr);  // packets come as arrays
        EXPECT_EQ(r->InitializeHandler, &MiniportInitialize);
        EXPECT_EQ(r->HaltHandler, &MiniportHalt);
        EXPECT_EQ(r->CheckForHangHandler, &MiniportCheckForHang);
        EXPECT_EQ(r->ResetHandler, &MiniportReset);
        EXPECT_EQ(r->ISRHandler, &MiniportIsr);
        EXPECT_EQ(r->HandleInterruptHandler, &MiniportHandleInterrupt);
        EXPECT_EQ(r->QueryInformationHandler, &MiniportQueryInformation);
        EXPECT_EQ(r->SetInformationHandler, &MiniportSetInformation);
        EXPECT_EQ(r->SendPacketsHandler, &MiniportSendPackets);
        EXPECT_EQ(r->ReturnPacketHandler, &MiniportReturnPacket);
        EXPECT_EQ(r->CancelSendPacketsHandler, &MiniportCancelSendPackets);
        EXPECT_EQ(r->PnPEventNotifyHandler, &MiniportPnPEventNotify);
        EXPECT_EQ(r->AdapterShutdownHandler, &MiniportShutdown);
        EXPECT_NE(sim::ndis5_unload_handler(), nullptr);
    }
}

TEST_F(Ndis5Miniport, TheAdapterIsAn8023MediumOrNothing) {
    UINT selected = 99;
    EXPECT_EQ(initialize({NdisMediumNative802_11, NdisMediumWan}, &selected), NDIS_STATUS_UNSUPPORTED_MEDIA);
    // The index is written on failure too: 15 lies beyond the two media offered, so it can't be
    // taken for a choice.
    EXPECT_EQ(selected, 15u);
    // The medium is settled before either MAC is built, so this refusal has nothing to unwind.
    EXPECT_TRUE(macDouble().calls.empty());

    EXPECT_EQ(initialize({NdisMedium802_5, NdisMediumWan, NdisMedium802_3, NdisMediumNative802_11}, &selected),
              NDIS_STATUS_SUCCESS);
    // The index counts from zero in the caller's list, and 802.3 is found there behind two other
    // media.
    EXPECT_EQ(selected, 2u);
}

TEST_F(Ndis5Miniport, InitialisationLogsItsStartSetsTheAttributesAndBuildsBothMacs) {
    start();
    ASSERT_FALSE(sim::event_log().empty());
    const sim::EventLogEntry& first = sim::event_log().front();
    EXPECT_EQ(first.code, 0x40001B7Cu);
    // Stored low byte first, 0x56524457 is 57 44 52 56, the letters WDRV that the next check looks
    // for in the entry's text.
    EXPECT_EQ(first.values, (std::vector<ULONG>{0x56524457u, 231u}));
    EXPECT_EQ(sim::event_log_values(first).find("WDRV") != std::string::npos, true);
    // A successful start logs nothing beyond this one entry.
    EXPECT_EQ(sim::event_log().size(), 1u);

    ASSERT_EQ(sim::ndis5_attributes().size(), 1u);
    const sim::Ndis5Attributes& a = sim::ndis5_attributes()[0];
    EXPECT_EQ(a.adapter, adapter());
    EXPECT_EQ(a.hangSeconds, 1u);
    EXPECT_EQ(a.flags, 0x228u);
    EXPECT_EQ(a.interfaceType, 5u);
    // The wrapper context that NDIS passes in must reach the upper MAC unchanged.
    EXPECT_EQ(macDouble().configurationSeen, sim::ndis5_wrapper_context(adapter()));
    EXPECT_EQ(context()->driverBuild, DRIVER_BUILD);
    EXPECT_EQ(context()->driverVersion, DRIVER_VERSION);
    EXPECT_EQ(context()->adapterHandle, adapter());
    // Each configuration opened during initialisation must be closed by its end.
    EXPECT_EQ(sim::open_configurations(), 0u);
}

TEST_F(Ndis5Miniport, AFailedMacInitialisationUnwindsWhatWasBuilt) {
    struct Case {
        bool upperFails;
        ULONG point;
        Calls calls;
    };
    // When the upper MAC fails, nothing exists yet and no MAC call follows. When the lower one
    // fails, the upper MAC is halted, cleaned and destroyed, while the lower, which gave no
    // object, is not called again. The point, 376 or 387, is logged and tells the two failures
    // apart.
    for (const Case& c : {Case{true, 376, {"upper initialize"}},
                          Case{false, 387,
                               {"upper initialize", "lower initialize", "upper halt", "upper cleanup",
                                "upper destruct"}}}) {
        SCOPED_TRACE(c.point);
        // Clears the event log and the allocations of the case before, so the counts below are
        // this case's own.
        sim::reset();
        clearMacDouble();
        (c.upperFails ? macDouble().upperInitialize : macDouble().lowerInitialize) = STATUS_UNSUCCESSFUL;
        UINT selected = 0;
        // The MAC's own STATUS_UNSUCCESSFUL is not passed on; either failure is answered with this
        // status.
        EXPECT_EQ(initialize({NdisMedium802_3}, &selected), STATUS_INSUFFICIENT_RESOURCES);
        // The start entry comes first, then one error entry.
        ASSERT_EQ(sim::event_log().size(), 2u);
        EXPECT_EQ(sim::event_log()[1].code, 0xC0001389u);
        EXPECT_EQ(sim::event_log()[1].values, (std::vector<ULONG>{0x56524457u, c.point}));
        // Only what was built is halted, cleaned and destroyed.
        EXPECT_EQ(macDouble().calls, c.calls);
        // Nothing of the adapter is left (the adaptation layer's context too).
        EXPECT_EQ(sim::outstanding_allocation_count(), 0u);
    }
}

TEST_F(Ndis5Miniport, HaltStopsBothMacsLetsThemSettleAndFreesAll) {
    start();
    const uint64_t before = sim::now_ms();
    MiniportHalt(context_);
    // The context has been freed, so TearDown must not halt it again.
    context_ = nullptr;
    // This is the simulator's clock: the halt has to let at least 200 ms pass.
    EXPECT_GE(sim::now_ms() - before, 200u);
    // Both MACs are halted before either is cleaned up, and both are cleaned up before either is
    // destroyed. The upper halts first, but in the later two stages the lower goes first.
    EXPECT_EQ(macDouble().calls, (Calls{"upper halt", "lower halt", "lower cleanup", "upper cleanup",
                                        "lower destruct", "upper destruct"}));
    EXPECT_EQ(sim::outstanding_allocation_count(), 0u);
}

TEST_F(Ndis5Miniport, HangIsEitherMacsUnlessTheDebugFlagSaysNever) {
    // Has to be set before start(), because the flag is taken over during initialisation.
    sim::registry_set_integer(adapter(), "DbgFlags", 0x8000);
    start();
    macDouble().lowerHang = TRUE;
    EXPECT_EQ(MiniportCheckForHang(context_), FALSE);
    // The flag is looked at before the context: with it set even a null context is no hang, while
    // at the end of this test, with the flag clear, null counts as one.
    EXPECT_EQ(MiniportCheckForHang(nullptr), FALSE);
    // With the flag set the MACs are not even asked.
    EXPECT_TRUE(macDouble().calls.empty());

    DbgFlags = 0;
    EXPECT_EQ(MiniportCheckForHang(context_), TRUE);
    // Each MAC's answer is tried alone, so neither can hide behind the other.
    macDouble().lowerHang = FALSE;
    EXPECT_EQ(MiniportCheckForHang(context_), FALSE);
    macDouble().upperHang = TRUE;
    EXPECT_EQ(MiniportCheckForHang(context_), TRUE);
    EXPECT_EQ(MiniportCheckForHang(nullptr), TRUE);
}

TEST_F(Ndis5Miniport, ResetPendsThroughBothMacsUnlessResetsAreDisabled) {
    start();
    // Set by hand to show that a reset clears it even when resets are disabled.
    context()->oidPending = 1;
    doubleUpperMac()->resetDisabled = 1;
    BOOLEAN addressing = FALSE;
    EXPECT_EQ(MiniportReset(&addressing, context_), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(addressing, FALSE);
    EXPECT_TRUE(macDouble().calls.empty());
    // A disabled reset still counts, though neither MAC hears of it.
    EXPECT_EQ(context()->resetCount, 1u);
    EXPECT_EQ(context()->oidPending, 0u);

    doubleUpperMac()->resetDisabled = 0;
    // Pending means that NDIS waits for a later completion. The watchdog call comes last, once
    // both MACs have accepted the reset.
    EXPECT_EQ(MiniportReset(&addressing, context_), NDIS_STATUS_PENDING);
    EXPECT_EQ(addressing, TRUE);
    EXPECT_EQ(macDouble().calls, (Calls{"upper reset", "lower reset", "upper reset watchdog"}));

    macDouble().calls.clear();
    macDouble().upperReset = STATUS_WLAN_BAD_PARAMETER;
    // A failure of the upper MAC is returned as it is and ends the reset before the lower MAC is
    // touched.
    EXPECT_EQ(MiniportReset(&addressing, context_), STATUS_WLAN_BAD_PARAMETER);
    EXPECT_EQ(macDouble().calls, (Calls{"upper reset"}));
    EXPECT_EQ(MiniportReset(nullptr, context_), STATUS_UNSUCCESSFUL);
    // The disabled, the pending and the failed reset make 3; the call with a null addressing
    // pointer is refused before it is counted.
    EXPECT_EQ(context()->resetCount, 3u);
}

TEST_F(Ndis5Miniport, AReturnedPacketGoesUpOnlyOnceItsIndicationIsOver) {
    start();
    NDIS_STATUS s = 0;
    NDIS_HANDLE pool = nullptr;
    NdisAllocatePacketPool(&s, &pool, 4, 16);
    ASSERT_EQ(s, NDIS_STATUS_SUCCESS);
    struct Case {
        LONG state;
        LONG after;
        bool handedUp;
    };
    // State 0 is a packet returned while its indication still runs: it is marked 2 and held back.
    // States 1 and 3 stay as they are and the packet goes to the upper MAC.
    for (const Case c : {Case{0, 2, false}, Case{1, 1, true}, Case{3, 3, true}}) {
        SCOPED_TRACE(c.state);
        NDIS_PACKET* packet = nullptr;
        NdisAllocatePacket(&s, &packet, pool);
        ASSERT_EQ(s, NDIS_STATUS_SUCCESS);
        HMAC_RX_PACKET head{};
        head.state = c.state;
        // The handler finds the state through the packet, so head, which lives on the stack, has
        // to outlast the call below.
        ASSERT_EQ(mpdlSetPacketContext(packet, &head), STATUS_SUCCESS);
        macDouble().returns.clear();
        MiniportReturnPacket(context_, packet);
        EXPECT_EQ(head.state, c.after);
        EXPECT_EQ(macDouble().returns.size(), c.handedUp ? 1u : 0u);
        // The upper MAC's double only notes the pointer, so the packet is still the test's to
        // free, handed up or not.
        NdisFreePacket(packet);
    }
    NdisFreePacketPool(pool);
}

TEST_F(Ndis5Miniport, QueriesAndSetsReachTheAdaptationLayerAsNdisRequestsOfPortZero) {
    start();
    ULONG value = 0, done = 0, needed = 0;
    EXPECT_EQ(MiniportQueryInformation(context_, OID_GEN_MEDIA_CONNECT_STATUS, &value, sizeof value, &done, &needed),
              NDIS_STATUS_SUCCESS);
    value = 0x0B;
    EXPECT_EQ(MiniportSetInformation(context_, OID_GEN_CURRENT_PACKET_FILTER, &value, sizeof value, &done, &needed),
              NDIS_STATUS_SUCCESS);
    ASSERT_EQ(upperOidCalls().size(), 2u);
    EXPECT_EQ(upperOidCalls()[0].oid, OID_GEN_MEDIA_CONNECT_STATUS);
    EXPECT_EQ(upperOidCalls()[0].requestType, 4);
    EXPECT_EQ(upperOidCalls()[1].oid, OID_GEN_CURRENT_PACKET_FILTER);
    // Query and set differ in the type, 4 against 5, so a mix-up of the two handlers would show.
    EXPECT_EQ(upperOidCalls()[1].requestType, 5);
    for (const UpperOidCall& call : upperOidCalls()) {
        EXPECT_EQ(call.port, 0u);
        EXPECT_EQ(call.length, sizeof value);
    }
    // A null context is refused with an error instead of reaching the adaptation layer.
    EXPECT_EQ(MiniportQueryInformation(nullptr, OID_GEN_MEDIA_CONNECT_STATUS, &value, sizeof value, &done, &needed),
              STATUS_WLAN_BAD_PARAMETER);
}

TEST_F(Ndis5Miniport, SendsInterruptsShutdownAndPnPPassThrough) {
    start();
    // These are not real packets, only distinct addresses, so nothing on the send path may
    // dereference them.
    NDIS_PACKET* packets[3] = {reinterpret_cast<NDIS_PACKET*>(0x10), reinterpret_cast<NDIS_PACKET*>(0x20),
                               reinterpret_cast<NDIS_PACKET*>(0x30)};
    MiniportSendPackets(context_, packets, 3);
    ASSERT_EQ(macDouble().sends.size(), 1u);
    // The caller's own array is handed down, not a copy; current starts at its first packet and
    // completed at 0.
    EXPECT_EQ(macDouble().sends[0].packets, packets);
    EXPECT_EQ(macDouble().sends[0].current, packets[0]);
    EXPECT_EQ(macDouble().sends[0].count, 3u);
    EXPECT_EQ(macDouble().sends[0].completed, 0u);

    BOOLEAN recognised = FALSE, queue = FALSE;
    // The two answers are made to differ, so swapped out parameters would be noticed.
    macDouble().queueDpc = FALSE;
    MiniportIsr(&recognised, &queue, context_);
    EXPECT_EQ(recognised, TRUE);
    EXPECT_EQ(queue, FALSE);
    MiniportHandleInterrupt(context_);
    MiniportPnPEventNotify(context_, NdisDevicePnPEventSurpriseRemoved, nullptr, 0);
    MiniportShutdown(context_);
    // Shutdown reaches the lower MAC before the NIC layer; the upper MAC gets no call for it.
    EXPECT_EQ(macDouble().calls,
              (Calls{"upper send", "nic isr", "nic dpc", "lower pnp", "lower shutdown", "nic shutdown"}));
    EXPECT_EQ(macDouble().pnpEvents, (std::vector<ULONG>{ULONG(NdisDevicePnPEventSurpriseRemoved)}));
}
