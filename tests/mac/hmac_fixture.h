// The upper MAC built for real on one adapter (adaptation layer, MIB, "hmacFP"
// with the system service and the stand-ins of the other services), with
// recorders that tests hang on any event.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "sim/eventlog.h"
#include "sim/indications.h"
#include "sim/registry.h"
#include "standins/hmacstandins.h"
#include "support/driver_test.h"

// A snapshot taken while the event runs. The payload is a copy of its bytes, because the block may
// live on the indicating stack; pointers inside it are copied as they are, not followed.
struct SeenEvent {
    ULONG id;
    ULONG flags;
    std::vector<UCHAR> payload;
    uint64_t time_ms;
};

class HmacTest : public DriverTest {
protected:
    // The recorder is a plain function with no context of its own, so it reaches the running test
    // through this pointer.
    static HmacTest* self;
    ADAPTER_CONTEXT adapter{};
    NDIS_HANDLE config = nullptr;
    FLOW_PROCESSOR* fp = nullptr;
    std::vector<SeenEvent> seen;
    // Per event: what the recorder answers (default 0).
    std::map<ULONG, std::function<NTSTATUS(FP_EVENT*)>> answers;
    // The recorder runs as this service (after every real one).
    static constexpr ULONG kRecorder = HMAC_NUM_SERVICES;

    void SetUp() override {
        DriverTest::SetUp();
        self = this;
        hmacStandins().reset();
        adapter.adapterHandle = sim::test_adapter_handle();
        KeInitializeSpinLock(&adapter.adapterLock);
    }
    void TearDown() override {
        // Runs while self is still set, since an event raised during teardown can still enter the
        // recorder, which dereferences self.
        down();
        hmacStandins().reset();
        self = nullptr;
        DriverTest::TearDown();
    }

    void openConfig() {
        NDIS_CONFIGURATION_OBJECT o{};
        o.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1,
                    NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1};
        o.NdisHandle = adapter.adapterHandle;
        ASSERT_EQ(NdisOpenConfigurationEx(&o, &config), NDIS_STATUS_SUCCESS);
        adapter.configurationHandle = config;
    }
    // The configuration and the adaptation layer the upper MAC is built on.
    void prepare() {
        // Both steps are skipped when already done, so a test may call prepare() itself and init()
        // afterwards.
        if (config == nullptr) openConfig();
        if (adapter.adlContext == nullptr) {
            EXPECT_EQ(adlInit(&adapter), NDIS_STATUS_SUCCESS);
        }
    }
    NTSTATUS init() {
        prepare();
        NTSTATUS s = hmacAlMpInitialize(adapter.adapterHandle, &adapter, config);
        // Taken whatever the status: a failed build leaves upperMac null, and down() then has no
        // upper MAC to tear down.
        fp = adapter.upperMac;
        return s;
    }
    void up() { ASSERT_EQ(init(), STATUS_SUCCESS); }
    // Undoes init() in reverse: the upper MAC, then the adaptation layer under it, then the
    // configuration. The cleared pointers let a test call up() again, and make the second call
    // from TearDown() harmless. A test that destructs the upper MAC itself must null fp first.
    void down() {
        if (fp != nullptr) {
            hmacAlMpHalt(fp);
            hmacAlMpCleanup(fp);
            hmacAlMpDestruct(fp);
        }
        fp = nullptr;
        adapter.upperMac = nullptr;
        if (adapter.adlContext != nullptr) adlFree(&adapter);
        if (config != nullptr) NdisCloseConfiguration(config);
        config = nullptr;
    }

    static NTSTATUS recorder(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
        SeenEvent s{e->id, e->flags, {}, sim::now_ms()};
        if (e->payload != nullptr) {
            auto* p = static_cast<const UCHAR*>(e->payload);
            s.payload.assign(p, p + e->length);
        }
        // Recorded before the answer is looked up, so an event counts as seen even when its answer
        // is a failure. The answer gets the live event, not the copy, and its status goes back to
        // the flow: NDIS_STATUS_PENDING, for example, ends an OID flow with that status.
        self->seen.push_back(std::move(s));
        auto it = self->answers.find(e->id);
        return it == self->answers.end() ? STATUS_SUCCESS : it->second(e);
    }
    // Needs a built fp, so call it after up(); a rebuilt upper MAC has to be watched again.
    void watch(std::initializer_list<ULONG> events) {
        for (ULONG e : events) fpRegisterEvent(fp, e, kRecorder, recorder);
    }
    std::vector<ULONG> seenIds() const {
        std::vector<ULONG> v;
        for (auto& s : seen) v.push_back(s.id);
        return v;
    }
    size_t count(ULONG id) const {
        size_t n = 0;
        for (auto& s : seen) n += s.id == id;
        return n;
    }

    // A failed read fails the test but still returns 0, so the caller goes on.
    ULONG ordinal(ULONG n) {
        ULONG v = 0;
        EXPECT_EQ(mibOrdTblGet(fpGetMib(fp)->ordTbl, n, &v), STATUS_SUCCESS);
        return v;
    }
    void setOrdinal(ULONG n, ULONG v) {
        EXPECT_EQ(mibOrdTblSet(fpGetMib(fp)->ordTbl, n, v), STATUS_SUCCESS);
    }
    ULONG registry(ULONG index) {
        ULONG v = 0;
        EXPECT_EQ(mibRegTblGet(fpGetMib(fp)->regTbl, index, &v), STATUS_SUCCESS);
        return v;
    }

    // An OID request block as the adaptation layer builds it.
    struct Request {
        OID_REQUEST_BLOCK block{};
        // Distinct nonzero fills, so a count the handler never wrote can be told from a real one
        // and from the others.
        ULONG done = 0xAAAA, written = 0xBBBB, needed = 0xCCCC;
        std::vector<UCHAR> buffer;
    };
    // The block points into r, so r must outlive the request. Pointers and lengths are refilled on
    // each call, which lets a test resize the buffer in between: 4 bytes give length and
    // outputLength 4, an empty buffer gives null and 0.
    NDIS_STATUS oid(Request& r, ULONG oid, USHORT type, ULONG port = 0) {
        r.block.oid = oid;
        r.block.buffer = r.buffer.empty() ? nullptr : r.buffer.data();
        r.block.length = static_cast<ULONG>(r.buffer.size());
        r.block.outputLength = r.block.length;
        r.block.bytesDone = &r.done;
        r.block.bytesWritten = &r.written;
        r.block.bytesNeeded = &r.needed;
        r.block.requestType = type;
        r.block.port = port;
        return hmacAlMpOidRequest(&adapter, &r.block);
    }
};
