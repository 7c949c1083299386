// The NDIS 6 host's checks, each provoked by a small miniport that breaks one
// of NDIS's rules: a table of provocations, one row per check, each showing
// that its check fires.
#include <functional>
#include <string>

#include "host/ndis6host.h"
#include "sim/datapath.h"
#include "support/sim_test.h"
#include "wvx/ndis_miniport.h"

namespace {

// What the miniport under test does; each row changes one behaviour.
struct Fake {
    bool setAttributes = true;
    bool generalFirst = false;
    bool allocatePort = false;
    NDIS_STATUS pauseStatus = NDIS_STATUS_SUCCESS;
    bool completePauseInside = false;
    NDIS_STATUS resetStatus = NDIS_STATUS_SUCCESS;
    bool completeResetInside = false;
    bool holdSends = false;
    bool setSendStatus = true;
    std::function<void()> onRestart;
    std::function<NDIS_STATUS(NDIS_OID_REQUEST*)> onOid;
};
Fake g_fake;
NDIS_HANDLE g_adapter = nullptr;
NDIS_HANDLE g_driver = nullptr;
NET_BUFFER_LIST* g_held = nullptr;
int g_contextWord;

DOT11_EXTSTA_ATTRIBUTES g_extsta;

NDIS_STATUS setAttributes(NDIS_HANDLE adapter, UCHAR type) {
    NDIS_MINIPORT_ADAPTER_ATTRIBUTES a{};
    switch (type) {
        case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES:
            a.RegistrationAttributes.Header = {type, 1, sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES)};
            a.RegistrationAttributes.MiniportAdapterContext = &g_contextWord;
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

NDIS_STATUS fakeInitialize(NDIS_HANDLE adapter, NDIS_HANDLE, NDIS_MINIPORT_INIT_PARAMETERS*) {
    g_adapter = adapter;
    if (g_fake.setAttributes) {
        if (g_fake.generalFirst) setAttributes(adapter, NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES);
        setAttributes(adapter, NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES);
        setAttributes(adapter, NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES);
        setAttributes(adapter, NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES);
    }
    if (g_fake.allocatePort) {
        NDIS_PORT_CHARACTERISTICS c{};
        c.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_PORT_CHARACTERISTICS_REVISION_1, sizeof c};
        NdisMAllocatePort(adapter, &c);
    }
    return NDIS_STATUS_SUCCESS;
}
void fakeHalt(NDIS_HANDLE, NDIS_HALT_ACTION) {}
void fakeUnload(DRIVER_OBJECT*) { NdisMDeregisterMiniportDriver(g_driver); }
NDIS_STATUS fakePause(NDIS_HANDLE, NDIS_MINIPORT_PAUSE_PARAMETERS*) {
    if (g_fake.completePauseInside) NdisMPauseComplete(g_adapter);
    return g_fake.pauseStatus;
}
NDIS_STATUS fakeRestart(NDIS_HANDLE, NDIS_MINIPORT_RESTART_PARAMETERS*) {
    if (g_fake.onRestart) g_fake.onRestart();
    return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS fakeOid(NDIS_HANDLE, NDIS_OID_REQUEST* r) { return g_fake.onOid ? g_fake.onOid(r) : NDIS_STATUS_SUCCESS; }
void fakeSend(NDIS_HANDLE, NET_BUFFER_LIST* lists, NDIS_PORT_NUMBER, ULONG flags) {
    if (g_fake.holdSends) {
        g_held = lists;
        return;
    }
    for (NET_BUFFER_LIST* l = lists; l != nullptr; l = l->Next)
        if (g_fake.setSendStatus) l->Status = NDIS_STATUS_SUCCESS;
    NdisMSendNetBufferListsComplete(g_adapter, lists,
                                    (flags & NDIS_SEND_FLAGS_DISPATCH_LEVEL) ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0);
}
void fakeReturn(NDIS_HANDLE, NET_BUFFER_LIST*, ULONG) {}
void fakeCancelSend(NDIS_HANDLE, PVOID) {}
BOOLEAN fakeHang(NDIS_HANDLE) { return FALSE; }
NDIS_STATUS fakeReset(NDIS_HANDLE, BOOLEAN* addressing) {
    *addressing = FALSE;
    if (g_fake.completeResetInside) NdisMResetComplete(g_adapter, NDIS_STATUS_SUCCESS, FALSE);
    return g_fake.resetStatus;
}
void fakePnp(NDIS_HANDLE, NET_DEVICE_PNP_EVENT*) {}
void fakeShutdown(NDIS_HANDLE, NDIS_SHUTDOWN_ACTION) {}
void fakeCancelOid(NDIS_HANDLE, PVOID) {}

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
    return NdisMRegisterMiniportDriver(driver, path, nullptr, &c, &g_driver);
}

void indicate(NET_BUFFER_LIST* l) { NdisMIndicateReceiveNetBufferLists(g_adapter, l, 0, 1, 0); }
void indicateStatus() {
    NDIS_STATUS_INDICATION s{};
    s.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1,
                NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
    s.SourceHandle = g_adapter;
    s.StatusCode = NDIS_STATUS_LINK_STATE;
    NdisMIndicateStatusEx(g_adapter, &s);
}

class HostChecksTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        g_fake = Fake{};
        g_held = nullptr;
    }
    void TearDown() override {
        sim::set_miniport_host(nullptr);
        skip_teardown_check();  // the provocations leave what they broke behind
        SimTest::TearDown();
    }
};

TEST_F(HostChecksTest, EachCheckFiresWhenProvoked) {
    struct Row {
        const char* check;
        std::function<void()> arrange;  // g_fake before the load
        std::function<void(host::Ndis6Host&)> provoke;
    };
    NET_BUFFER_LIST list{};
    const Row rows[] = {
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
        {"nbl-indicated-twice", [] {},
         [&list](host::Ndis6Host& h) {
             h.restart();
             sim::set_receive_return(sim::ReturnMode::OnDemand, nullptr);
             indicate(&list);
             indicate(&list);
         }},
        {"nbl-not-returned", [] {},
         [&list](host::Ndis6Host& h) {
             h.restart();
             sim::set_receive_return(sim::ReturnMode::OnDemand, nullptr);
             indicate(&list);
             sim::check_teardown();
         }},
        {"nbl-status-not-set", [] { g_fake.setSendStatus = false; },
         [&list](host::Ndis6Host& h) { h.restart(); h.send(&list); }},
        {"ndis-irql", [] {},
         [&list](host::Ndis6Host& h) {
             h.restart();
             NdisMIndicateReceiveNetBufferLists(g_adapter, &list, 0, 1, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.check);
        sim::reset();
        g_fake = Fake{};
        list = NET_BUFFER_LIST{};
        host::Ndis6Host host;
        sim::set_miniport_host(&host);
        r.arrange();
        sim::VerifierCapture capture;
        ASSERT_EQ(host.load(fakeDriverEntry), STATUS_SUCCESS);
        host.initialize(sim::test_adapter_handle(), nullptr);
        r.provoke(host);
        EXPECT_TRUE(capture.saw(r.check));
        sim::set_miniport_host(nullptr);
    }
}

// A pended request waits for its own completion, not for one of an earlier
// request that NDIS passed at the same address.
TEST_F(HostChecksTest, APendedRequestTakesOnlyItsOwnCompletion) {
    host::Ndis6Host host;
    sim::set_miniport_host(&host);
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
    EXPECT_EQ(host.query(OID_GEN_LINK_SPEED, &value, sizeof value), NDIS_STATUS_PENDING);
}

// The same miniport breaking nothing: no check fires.
TEST_F(HostChecksTest, AWellBehavedMiniportFiresNone) {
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
