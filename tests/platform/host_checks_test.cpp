// The NDIS 6 host's checks, each provoked by a small miniport that breaks one
// of NDIS's rules: a table of provocations, one row per check, each showing
// that its check fires.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/ndis6host.h"
#include "sim/datapath.h"
#include "support/sim_test.h"
#include "wvx/ndis_miniport.h"

namespace {

// What the miniport under test does; each row changes one behaviour.
struct Fake {
    // The defaults describe a miniport that keeps the rules, so a test sets only the fields in
    // which it departs from them.
    bool registerDriver = true;
    bool otherDriverObject = false;
    bool deregisterOnUnload = true;
    std::function<void(NDIS_MINIPORT_DRIVER_CHARACTERISTICS&)> characteristics;
    NDIS_STATUS initializeStatus = NDIS_STATUS_SUCCESS;
    bool setAttributes = true;
    // Adds an early call with the general attributes; the usual three calls still follow it.
    bool generalFirst = false;
    bool allocatePort = false;
    NDIS_STATUS pauseStatus = NDIS_STATUS_SUCCESS;
    bool completePauseInside = false;
    NDIS_STATUS resetStatus = NDIS_STATUS_SUCCESS;
    bool completeResetInside = false;
    bool holdSends = false;
    bool setSendStatus = true;
    // What the reset handler reports through its out parameter. A reset that pends can give its
    // own value later, in NdisMResetComplete.
    BOOLEAN addressingReset = FALSE;
    std::function<void()> onRestart;
    // Left empty, every request succeeds at once.
    std::function<NDIS_STATUS(NDIS_OID_REQUEST*)> onOid;
    std::function<void()> onHang;
    std::function<void()> onReset;
    std::function<void()> onShutdown;
};
// The handlers are plain functions registered by pointer and cannot capture anything, so what they
// consult and record lives in these globals.
Fake g_fake;
// Kept by fakeInitialize, because completions and indications need the handle NDIS gave there.
NDIS_HANDLE g_adapter = nullptr;
NDIS_HANDLE g_driver = nullptr;
// The list fakeSend kept under holdSends, so that a row can complete it later, even after the
// halt.
NET_BUFFER_LIST* g_held = nullptr;
// Its address serves as the adapter context, and in some rows as a handle that is not the
// adapter's.
int g_contextWord;
// What the miniport was handed, in order.
std::vector<std::string> g_calls;

// The native 802.11 attributes hold a pointer to this structure, so it is kept outside
// setAttributes and stays valid after that call returns.
DOT11_EXTSTA_ATTRIBUTES g_extsta;

// Fills the member of the attributes union that goes with the type and passes it to NDIS. A type
// other than registration or general is taken as native 802.11. The callers here ignore the
// returned status and rely on the host's checks to report a refusal.
NDIS_STATUS setAttributes(NDIS_HANDLE adapter, UCHAR type) {
    NDIS_MINIPORT_ADAPTER_ATTRIBUTES a{};
    switch (type) {
        case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES:
            a.RegistrationAttributes.Header = {type, 1, sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES)};
            a.RegistrationAttributes.MiniportAdapterContext = &g_contextWord;
            // One second between hang checks; the bounds in the test of a request left pending are
            // counted in this period.
            a.RegistrationAttributes.CheckForHangTimeInSeconds = 1;
            break;
        case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES:
            a.GeneralAttributes.Header = {type, 1, sizeof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES)};
            break;
        default:
            g_extsta = DOT11_EXTSTA_ATTRIBUTES{};
            g_extsta.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_EXTSTA_ATTRIBUTES_REVISION_1,
                               sizeof(DOT11_EXTSTA_ATTRIBUTES)};
            a.Native_802_11_Attributes.Header = {type, 1, sizeof(NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES)};
            a.Native_802_11_Attributes.ExtSTAAttributes = &g_extsta;
            break;
    }
    return NdisMSetMiniportAttributes(adapter, &a);
}

// Sets the attributes in the order registration, general, native 802.11, unless the row asks for a
// departure. The handle is stored first, so it is there for the handlers even when initialisation
// then returns a failure or pends.
NDIS_STATUS fakeInitialize(NDIS_HANDLE adapter, NDIS_HANDLE, NDIS_MINIPORT_INIT_PARAMETERS*) {
    g_adapter = adapter;
    if (g_fake.setAttributes) {
        if (g_fake.generalFirst) setAttributes(adapter, NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES);
        setAttributes(adapter, NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES);
        setAttributes(adapter, NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES);
        setAttributes(adapter, NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES);
    }
    // No handler frees this port again, so it is still allocated when a halt comes.
    if (g_fake.allocatePort) {
        NDIS_PORT_CHARACTERISTICS c{};
        c.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_PORT_CHARACTERISTICS_REVISION_1, sizeof c};
        NdisMAllocatePort(adapter, &c);
    }
    return g_fake.initializeStatus;
}
void fakeHalt(NDIS_HANDLE, NDIS_HALT_ACTION) { g_calls.push_back("halt"); }
void fakeUnload(DRIVER_OBJECT*) {
    if (g_fake.deregisterOnUnload) NdisMDeregisterMiniportDriver(g_driver);
}
// The completion is made inside the call whatever status is returned. With the default success
// this is a completion of a pause that did not pend.
NDIS_STATUS fakePause(NDIS_HANDLE, NDIS_MINIPORT_PAUSE_PARAMETERS*) {
    if (g_fake.completePauseInside) NdisMPauseComplete(g_adapter);
    return g_fake.pauseStatus;
}
NDIS_STATUS fakeRestart(NDIS_HANDLE, NDIS_MINIPORT_RESTART_PARAMETERS*) {
    if (g_fake.onRestart) g_fake.onRestart();
    return NDIS_STATUS_SUCCESS;
}
// The call is recorded before onOid runs, so onOid can count the entries in g_calls and finds its
// own request among them. Reading the OID through SET_INFORMATION works for queries too, because
// both members of the union begin with it.
NDIS_STATUS fakeOid(NDIS_HANDLE, NDIS_OID_REQUEST* r) {
    char text[64];
    std::snprintf(text, sizeof text, "%s 0x%08X", r->RequestType == NdisRequestSetInformation ? "set" : "query",
                  r->DATA.SET_INFORMATION.Oid);
    g_calls.push_back(text);
    return g_fake.onOid ? g_fake.onOid(r) : NDIS_STATUS_SUCCESS;
}
// Either keeps the whole chain without completing it, or marks each list and completes the chain
// in one call before returning. In the second case the caller can look at the status as soon as
// the send has reached the miniport.
void fakeSend(NDIS_HANDLE, NET_BUFFER_LIST* lists, NDIS_PORT_NUMBER, ULONG flags) {
    g_calls.push_back("send");
    if (g_fake.holdSends) {
        g_held = lists;
        return;
    }
    for (NET_BUFFER_LIST* l = lists; l != nullptr; l = l->Next)
        if (g_fake.setSendStatus) l->Status = NDIS_STATUS_SUCCESS;
    // The completion repeats what the send flags said about the level, since it runs at the level
    // of the send itself.
    NdisMSendNetBufferListsComplete(g_adapter, lists,
                                    (flags & NDIS_SEND_FLAGS_DISPATCH_LEVEL) ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0);
}
// The indicated lists belong to the tests, so there is nothing to take back here.
void fakeReturn(NDIS_HANDLE, NET_BUFFER_LIST*, ULONG) {}
void fakeCancelSend(NDIS_HANDLE, PVOID) {}
// FALSE means the miniport does not ask for a reset. The resets in these tests come from a direct
// call or from a request left pending.
BOOLEAN fakeHang(NDIS_HANDLE) {
    if (g_fake.onHang) g_fake.onHang();
    return FALSE;
}
// onReset runs before the completion inside the call, so it can finish outstanding requests first.
// It can also schedule a completion for later when resetStatus is pending.
NDIS_STATUS fakeReset(NDIS_HANDLE, BOOLEAN* addressing) {
    g_calls.push_back("reset");
    *addressing = g_fake.addressingReset;
    if (g_fake.onReset) g_fake.onReset();
    if (g_fake.completeResetInside) NdisMResetComplete(g_adapter, NDIS_STATUS_SUCCESS, FALSE);
    return g_fake.resetStatus;
}
void fakePnp(NDIS_HANDLE, NET_DEVICE_PNP_EVENT*) {}
void fakeShutdown(NDIS_HANDLE, NDIS_SHUTDOWN_ACTION) {
    if (g_fake.onShutdown) g_fake.onShutdown();
}
void fakeCancelOid(NDIS_HANDLE, PVOID) {}

// Fills in a full set of handlers and then lets the row's hook change it, so a row can remove one
// handler or spoil one header field while the rest stays valid. Without registerDriver it returns
// success all the same: the driver loads, but NDIS knows of no miniport.
NTSTATUS fakeDriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* path) {
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS c{};
    c.Header = {NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS, 1, sizeof c};
    c.MajorNdisVersion = 6;
    c.InitializeHandlerEx = fakeInitialize;
    c.HaltHandlerEx = fakeHalt;
    c.UnloadHandler = fakeUnload;
    c.PauseHandler = fakePause;
    c.RestartHandler = fakeRestart;
    c.OidRequestHandler = fakeOid;
    c.SendNetBufferListsHandler = fakeSend;
    c.ReturnNetBufferListsHandler = fakeReturn;
    c.CancelSendHandler = fakeCancelSend;
    c.CheckForHangHandlerEx = fakeHang;
    c.ResetHandlerEx = fakeReset;
    c.DevicePnPEventNotifyHandler = fakePnp;
    c.ShutdownHandlerEx = fakeShutdown;
    c.CancelOidRequestHandler = fakeCancelOid;
    if (g_fake.characteristics) g_fake.characteristics(c);
    if (!g_fake.registerDriver) return STATUS_SUCCESS;
    // Static, so the address given to NDIS stays valid after the entry point returns.
    static DRIVER_OBJECT other;
    return NdisMRegisterMiniportDriver(g_fake.otherDriverObject ? &other : driver, path, nullptr, &c, &g_driver);
}

void indicate(NET_BUFFER_LIST* l) { NdisMIndicateReceiveNetBufferLists(g_adapter, l, 0, 1, 0); }
// The indication points into the caller's buffer, which must outlive its use; hence the reference.
// An empty buffer becomes a null pointer with size 0. Rows that need a broken indication start
// from this valid one and change a single field.
NDIS_STATUS_INDICATION statusIndication(NDIS_STATUS code, std::vector<uint8_t>& buffer) {
    NDIS_STATUS_INDICATION s{};
    s.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1,
                NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
    s.SourceHandle = g_adapter;
    s.StatusCode = code;
    s.StatusBuffer = buffer.empty() ? nullptr : buffer.data();
    s.StatusBufferSize = static_cast<ULONG>(buffer.size());
    return s;
}
// The buffer is taken by value and lives until the indication call has returned.
void indicateStatus(NDIS_STATUS code = NDIS_STATUS_LINK_STATE, std::vector<uint8_t> buffer = {}) {
    NDIS_STATUS_INDICATION s = statusIndication(code, buffer);
    NdisMIndicateStatusEx(g_adapter, &s);
}

class HostChecksTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        g_fake = Fake{};
        g_held = nullptr;
        g_calls.clear();
    }
    void TearDown() override {
        // Each host is a local of its test and is gone by now, so the pointer to it is cleared
        // before the base class tears down.
        sim::set_miniport_host(nullptr);
        skip_teardown_check();  // the provocations leave what they broke behind
        SimTest::TearDown();
    }
};

TEST_F(HostChecksTest, EachCheckFiresWhenProvoked) {
    struct Row {
        // A row passes when its named check is among the reports captured from the load to the end
        // of provoke. An empty provoke means that loading or initialising is enough.
        const char* check;
        std::function<void()> arrange;  // g_fake before the load
        std::function<void(host::Ndis6Host&)> provoke;
    };
    // Shared by the rows that send or indicate, and captured by reference, so it has to outlive
    // them. The loop clears it before each row.
    NET_BUFFER_LIST list{};
    const Row rows[] = {
        // Registration and initialise (no adapter when the driver did not register).
        {"driver-not-registered", [] { g_fake.registerDriver = false; }, [](host::Ndis6Host&) {}},
        {"driver-characteristics", [] { g_fake.characteristics = [](auto& c) { c.PauseHandler = nullptr; }; },
         [](host::Ndis6Host&) {}},
        {"object-header", [] { g_fake.characteristics = [](auto& c) { c.Header.Size -= 8; }; },
         [](host::Ndis6Host&) {}},
        {"ndis-args", [] { g_fake.otherDriverObject = true; }, [](host::Ndis6Host&) {}},
        {"initialise-pended", [] { g_fake.initializeStatus = NDIS_STATUS_PENDING; }, [](host::Ndis6Host&) {}},
        {"ndis-handle", [] {}, [](host::Ndis6Host&) { NdisMFreePort(&g_contextWord, 1); }},
        {"port-unknown", [] {}, [](host::Ndis6Host&) { NdisMFreePort(g_adapter, 7); }},
        {"ndis-no-host", [] {},
         [](host::Ndis6Host&) {
             // Detaches the host first, so that the port call finds nobody to answer it.
             sim::set_miniport_host(nullptr);
             NdisMFreePort(g_adapter, 1);
         }},
        {"unload-leftover", [] { g_fake.deregisterOnUnload = false; },
         [](host::Ndis6Host& h) {
             h.halt();
             h.unload();
         }},
        {"status-indication-source", [] {},
         [](host::Ndis6Host&) {
             std::vector<uint8_t> none;
             NDIS_STATUS_INDICATION s = statusIndication(NDIS_STATUS_LINK_STATE, none);
             s.SourceHandle = &g_contextWord;
             NdisMIndicateStatusEx(g_adapter, &s);
         }},
        {"status-indication-buffer", [] {},
         [](host::Ndis6Host&) {
             std::vector<uint8_t> none;
             NDIS_STATUS_INDICATION s = statusIndication(NDIS_STATUS_LINK_STATE, none);
             // Claims four bytes behind a null pointer.
             s.StatusBufferSize = 4;
             NdisMIndicateStatusEx(g_adapter, &s);
         }},
        // An interrupt registration whose header gives the 32-bit size on x64
        // (and a short one on i386).
        {"ndis-object-header", [] {},
         [](host::Ndis6Host&) {
             NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS c{};
             c.Header = {NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT, NDIS_MINIPORT_INTERRUPT_REVISION_1,
                         static_cast<USHORT>(sizeof(void*) == 8 ? 48 : 44)};
             // The refusal is tested here as well as the report: the caller must see the bad
             // header in the returned status.
             NDIS_HANDLE interrupt = nullptr;
             EXPECT_EQ(NdisMRegisterInterruptEx(g_adapter, nullptr, &c, &interrupt), NDIS_STATUS_INVALID_PARAMETER);
         }},
        {"host-order", [] {}, [](host::Ndis6Host& h) { h.pause(); }},  // paused, never restarted
        {"attributes-missing", [] { g_fake.setAttributes = false; }, [](host::Ndis6Host&) {}},
        {"attributes-order", [] { g_fake.generalFirst = true; }, [](host::Ndis6Host&) {}},
        {"attributes-late",
         [] { g_fake.onRestart = [] { setAttributes(g_adapter, NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES); }; },
         [](host::Ndis6Host& h) { h.restart(); }},
        {"pause-completed-not-pended", [] { g_fake.completePauseInside = true; },
         [](host::Ndis6Host& h) { h.restart(); h.pause(); }},
        {"pause-completed-unknown", [] { g_fake.onRestart = [] { NdisMPauseComplete(g_adapter); }; },
         [](host::Ndis6Host& h) { h.restart(); }},
        {"pause-not-completed", [] { g_fake.pauseStatus = NDIS_STATUS_PENDING; },
         [](host::Ndis6Host& h) { h.restart(); h.pause(10); }},
        {"pause-lists-outstanding", [] { g_fake.holdSends = true; },
         [&list](host::Ndis6Host& h) {
             // The restart lets the send through to the miniport, which keeps it. The pause then
             // reports success while that list is still out.
             h.restart();
             h.send(&list);
             h.pause();
         }},
        {"reset-completed-not-pended", [] { g_fake.completeResetInside = true; },
         [](host::Ndis6Host& h) { h.reset(); }},
        {"reset-completed-unknown", [] { g_fake.onRestart = [] { NdisMResetComplete(g_adapter, 0, FALSE); }; },
         [](host::Ndis6Host& h) { h.restart(); }},
        {"reset-not-completed", [] { g_fake.resetStatus = NDIS_STATUS_PENDING; },
         [](host::Ndis6Host& h) { h.reset(); h.halt(); }},
        {"ports-left", [] { g_fake.allocatePort = true; }, [](host::Ndis6Host& h) { h.halt(); }},
        {"sends-left", [] { g_fake.holdSends = true; },
         [&list](host::Ndis6Host& h) {
             h.send(&list);  // while paused: kept, not refused
             h.halt();
         }},
        {"call-after-halt", [] { g_fake.holdSends = true; },
         [&list](host::Ndis6Host& h) {
             h.send(&list);
             h.halt();
             // The list gets a proper status, which leaves the moment of the completion, after the
             // halt, as what is wrong with it.
             list.Status = NDIS_STATUS_SUCCESS;
             NdisMSendNetBufferListsComplete(g_adapter, g_held, 0);
         }},
        {"indication-after-halt", [] {},
         [](host::Ndis6Host& h) {
             h.halt();
             indicateStatus();
             h.unload();
         }},
        {"ndis-receive-paused", [] {}, [&list](host::Ndis6Host&) { indicate(&list); }},
        // The WLAN service's rules: NDIS 5's link events never reach an NDIS 6
        // host; a connection block open at the halt.
        {host::Ndis6Host::kWlanFaultCheck, [] {},
         [](host::Ndis6Host& h) {
             h.restart();
             indicateStatus(NDIS_STATUS_MEDIA_CONNECT);
             h.run(1);
         }},
        {host::Ndis6Host::kWlanFaultCheck, [] {},
         [](host::Ndis6Host& h) {
             h.restart();
             std::vector<uint8_t> start(52, 0);
             // A header of type 0x80, revision 1 and size 52, matching the length of the buffer,
             // so the indication itself is well formed. No completion of the connection follows
             // before the halt.
             start[0] = 0x80, start[1] = 1, start[2] = 52, start[4] = 1;
             indicateStatus(NDIS_STATUS_DOT11_CONNECTION_START, start);
             h.halt();
         }},
        {"nbl-indicated-twice", [] {},
         [&list](host::Ndis6Host& h) {
             h.restart();
             // Returns wait to be asked for, and nobody asks, so the list is still with the host
             // when it is indicated again.
             sim::set_receive_return(sim::ReturnMode::OnDemand, nullptr);
             indicate(&list);
             indicate(&list);
         }},
        {"nbl-not-returned", [] {},
         [&list](host::Ndis6Host& h) {
             h.restart();
             sim::set_receive_return(sim::ReturnMode::OnDemand, nullptr);
             indicate(&list);
             // The check is run here, while the row's capture is listening; the fixture's own
             // TearDown skips it.
             sim::check_teardown();
         }},
        {"nbl-status-not-set", [] { g_fake.setSendStatus = false; },
         [&list](host::Ndis6Host& h) { h.restart(); h.send(&list); }},
        {"ndis-irql", [] {},
         [&list](host::Ndis6Host& h) {
             h.restart();
             // The flag claims DISPATCH_LEVEL, though nothing in this row has raised the level.
             NdisMIndicateReceiveNetBufferLists(g_adapter, &list, 0, 1, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
         }},
        // Any NDIS call in a bug check's shutdown (at HIGH_LEVEL).
        {"ndis-irql", [] { g_fake.onShutdown = [] { NdisWriteErrorLogEntry(g_adapter, 1, 0); }; },
         [](host::Ndis6Host& h) { h.shutdown(NdisShutdownBugCheck); }},
        {"irql-not-restored", [] { g_fake.onHang = [] { KeLowerIrql(PASSIVE_LEVEL); }; },
         [](host::Ndis6Host& h) {
             // The handler is entered at DISPATCH_LEVEL and lowers it to PASSIVE_LEVEL without
             // raising it again, so the level differs on return.
             h.set_call_level(host::Ndis6Host::CallLevel::Dispatch);
             h.check_for_hang();
         }},
        {"reset-addressing-refused",
         [] {
             // The first set is call 1 and succeeds. The reset is call 2, and the filter set again
             // after it is call 3, which the size test turns into a failure.
             g_fake.addressingReset = TRUE;
             g_fake.onOid = [](NDIS_OID_REQUEST*) {
                 return g_calls.size() == 1 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;  // the second set refused
             };
         },
         [](host::Ndis6Host& h) {
             // A filter has to be set beforehand, or the reset would have none to set again.
             ULONG filter = 1;
             h.set(OID_GEN_CURRENT_PACKET_FILTER, &filter, sizeof filter);
             h.reset();
         }},
        // A request never completed, even by the reset it brings: the next
        // cannot be passed on, and the halt cannot wait it out.
        {"oid-held", [] { g_fake.onOid = [](NDIS_OID_REQUEST*) { return NDIS_STATUS_PENDING; }; },
         [](host::Ndis6Host& h) {
             ULONG v = 0;
             h.query(OID_GEN_LINK_SPEED, &v, sizeof v);
             h.query(OID_GEN_LINK_SPEED, &v, sizeof v);
         }},
        {"halt-requests-outstanding", [] { g_fake.onOid = [](NDIS_OID_REQUEST*) { return NDIS_STATUS_PENDING; }; },
         [](host::Ndis6Host& h) {
             ULONG v = 0;
             h.query(OID_GEN_LINK_SPEED, &v, sizeof v);
             h.halt();
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.check);
        // Every row starts from a clean simulator, default behaviour and a new host. The order
        // matters: arrange must come before the load, because the driver entry already reads
        // g_fake, and the capture must exist before the load, because several checks fire in the
        // load or in initialise.
        sim::reset();
        g_fake = Fake{};
        list = NET_BUFFER_LIST{};
        g_calls.clear();
        host::Ndis6Host host;
        sim::set_miniport_host(&host);
        r.arrange();
        sim::VerifierCapture capture;
        host.load(fakeDriverEntry);
        // Rows whose registration is missing or refused have no miniport to initialise; they go
        // straight to provoke.
        if (host.registered()) host.initialize(sim::test_adapter_handle(), nullptr);
        r.provoke(host);
        // Other checks may fire too: a list held over a halt, for instance, can break more than
        // one rule. The row asks just for its own.
        EXPECT_TRUE(capture.saw(r.check));
        // The host is destroyed at the end of this pass, so the simulator must let go of it first.
        sim::set_miniport_host(nullptr);
    }
}

// A pended request waits for its own completion, not for one of an earlier
// request that NDIS passed at the same address.
TEST_F(HostChecksTest, APendedRequestTakesOnlyItsOwnCompletion) {
    host::Ndis6Host host;
    sim::set_miniport_host(&host);
    // Tells the two requests apart. The first is completed with a failure and still returns
    // pending, so the query gives the completion's status.
    int calls = 0;
    g_fake.onOid = [&calls](NDIS_OID_REQUEST* r) {
        // The first completes inside its call with a failure, the second never.
        if (calls++ == 0) NdisMOidRequestComplete(g_adapter, r, NDIS_STATUS_FAILURE);
        return NDIS_STATUS_PENDING;
    };
    ASSERT_EQ(host.load(fakeDriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(host.initialize(sim::test_adapter_handle(), nullptr), NDIS_STATUS_SUCCESS);
    ULONG value = 0;
    EXPECT_EQ(host.query(OID_GEN_LINK_SPEED, &value, sizeof value), NDIS_STATUS_FAILURE);
    sim::VerifierCapture capture;
    // If the first completion were taken for this request, the result would be a failure instead
    // of pending.
    EXPECT_EQ(host.query(OID_GEN_LINK_SPEED, &value, sizeof value), NDIS_STATUS_PENDING);
}

// While a reset pends NDIS holds what comes for the miniport: a send and an
// OID request reach it only after the completion, and after the packet filter
// and multicast list set again that an addressing reset asks for.
TEST_F(HostChecksTest, SendsAndRequestsWaitForTheResetAndTheAddressingIsSetAgain) {
    host::Ndis6Host host;
    sim::set_miniport_host(&host);
    sim::VerifierCapture capture;
    ASSERT_EQ(host.load(fakeDriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(host.initialize(sim::test_adapter_handle(), nullptr), NDIS_STATUS_SUCCESS);
    host.restart();
    // Copies of what each set carried, because the request's buffer need not outlast the call.
    std::vector<std::vector<uint8_t>> setBytes;
    g_fake.onOid = [&setBytes](NDIS_OID_REQUEST* r) {
        if (r->RequestType == NdisRequestSetInformation) {
            auto* p = static_cast<const uint8_t*>(r->DATA.SET_INFORMATION.InformationBuffer);
            setBytes.emplace_back(p, p + r->DATA.SET_INFORMATION.InformationBufferLength);
            r->DATA.SET_INFORMATION.BytesRead = r->DATA.SET_INFORMATION.InformationBufferLength;
        }
        return NDIS_STATUS_SUCCESS;
    };
    ULONG filter = 0x0B;
    ASSERT_EQ(host.set(OID_GEN_CURRENT_PACKET_FILTER, &filter, sizeof filter), NDIS_STATUS_SUCCESS);
    // Two multicast addresses of six bytes each, which must come back in the same order.
    uint8_t groups[12] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01, 0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
    ASSERT_EQ(host.set(OID_DOT11_MULTICAST_LIST, groups, sizeof groups), NDIS_STATUS_SUCCESS);
    filter = 0;  // the host keeps its own copy
    std::memset(groups, 0, sizeof groups);

    // The reset completes 50 ms later, from the adapter's side.
    g_fake.resetStatus = NDIS_STATUS_PENDING;
    // Time counts in units of 100 ns, so 50 * 10000 is 50 ms. The TRUE in the completion asks for
    // the addressing again; the handler's own out parameter stays FALSE.
    g_fake.onReset = [] {
        sim::schedule_device(sim::now() + 50 * 10000, [] { NdisMResetComplete(g_adapter, NDIS_STATUS_SUCCESS, TRUE); });
    };
    // Drops the records of the first two sets, so that what follows starts with the reset.
    g_calls.clear();
    setBytes.clear();
    ASSERT_EQ(host.reset(), NDIS_STATUS_PENDING);
    NET_BUFFER_LIST list{};
    host.send(&list);
    // The host keeps the list and the miniport has seen nothing but the reset.
    EXPECT_EQ(host.held_sends(), 1u);
    EXPECT_EQ(g_calls, std::vector<std::string>{"reset"});
    ULONG speed = 0;
    // The query is issued while the reset still pends, yet returns success: it waits until the
    // completion has come and the held work ahead of it has gone through.
    EXPECT_EQ(host.query(OID_GEN_LINK_SPEED, &speed, sizeof speed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(host.held_requests(), 1u);
    // The filter and the multicast list come first, so the miniport filters correctly before
    // traffic resumes; then the held send, then the query.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"reset", "set 0x0001010E", "set 0x0D010704", "send", "query 0x00010107"}));
    ASSERT_EQ(setBytes.size(), 2u);
    EXPECT_EQ(setBytes[0], (std::vector<uint8_t>{0x0B, 0, 0, 0}));
    EXPECT_EQ(setBytes[1], (std::vector<uint8_t>{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01, 0x33, 0x33, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(host.addressing_restores(), 2u);
    EXPECT_EQ(list.Status, NDIS_STATUS_SUCCESS);  // sent and completed after the reset
    // A reset that keeps the addressing is followed by nothing.
    g_fake.onReset = nullptr;
    g_fake.resetStatus = NDIS_STATUS_SUCCESS;
    g_calls.clear();
    host.reset();
    EXPECT_EQ(g_calls, std::vector<std::string>{"reset"});
    // Captured reports do not fail the test by themselves, so each is turned into a failure with
    // its check and message.
    for (const sim::Report& r : capture.reports()) ADD_FAILURE() << r.check << ": " << r.message;
}

// A request the miniport leaves pending brings a reset after two hang-check
// periods, as in NDIS; halt waits for it and comes only once it completed.
TEST_F(HostChecksTest, AnOidLeftPendingBringsAResetAndHaltWaitsForIt) {
    host::Ndis6Host host;
    sim::set_miniport_host(&host);
    sim::VerifierCapture capture;
    ASSERT_EQ(host.load(fakeDriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(host.initialize(sim::test_adapter_handle(), nullptr), NDIS_STATUS_SUCCESS);
    host.restart();
    // Static, so that the handler without captures can reach it; it is cleared by hand because it
    // would keep its value over a repeated run.
    static NDIS_OID_REQUEST* kept;
    kept = nullptr;
    g_fake.onOid = [](NDIS_OID_REQUEST* r) {
        kept = r;
        return NDIS_STATUS_PENDING;
    };
    uint64_t resetAt = 0;
    g_fake.onReset = [&resetAt] {
        resetAt = sim::now();
        // The reset ends what was left pending.
        if (kept != nullptr) NdisMOidRequestComplete(g_adapter, kept, NDIS_STATUS_FAILURE);
        g_calls.push_back("request completed");
        // Cleared once completed, so that a second reset would not complete the same request
        // twice.
        kept = nullptr;
    };
    ULONG speed = 0;
    const uint64_t issued = sim::now();
    // Pending, not the failure that the reset gives: the query returns before the reset, and the
    // halt has to wait for it.
    EXPECT_EQ(host.query(OID_GEN_LINK_SPEED, &speed, sizeof speed), NDIS_STATUS_PENDING);
    host.halt();
    EXPECT_EQ(host.resets(), 1u);
    // One second is 10000000 units of 100 ns.
    EXPECT_GE(resetAt - issued, 2u * 10000000u);  // two periods of 1 s at least
    // The upper bound leaves room for hang checks that do not fall on the moment the request was
    // issued.
    EXPECT_LE(resetAt - issued, 4u * 10000000u);
    // The halt stands last: it reached the miniport after the reset had completed the request.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"query 0x00010107", "reset", "request completed", "halt"}));
    for (const sim::Report& r : capture.reports()) ADD_FAILURE() << r.check << ": " << r.message;
}

// The same miniport breaking nothing: no check fires.
TEST_F(HostChecksTest, AWellBehavedMiniportFiresNone) {
    // Takes the default Fake through a whole life: load, initialise, restart, send, reset, halt
    // and unload. A check that fires here fires on correct behaviour, which would make its row in
    // the table above worth nothing.
    host::Ndis6Host host;
    sim::set_miniport_host(&host);
    sim::VerifierCapture capture;
    ASSERT_EQ(host.load(fakeDriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(host.initialize(sim::test_adapter_handle(), nullptr), NDIS_STATUS_SUCCESS);
    host.restart();
    NET_BUFFER_LIST list{};
    host.send(&list);
    host.reset();
    host.halt();
    host.unload();
    for (const sim::Report& r : capture.reports()) ADD_FAILURE() << r.check << ": " << r.message;
}

}  // namespace
