// An upper-MAC flow processor with one stand-in for the management-frame
// service: it takes the create-management-frame event and serialises the
// action frame the request asks for, as the real service's fill chain ends.
#pragma once

#include <cstring>
#include <functional>
#include <vector>

#include "common/fp/flowprocessor.h"
#include "common/utilities/utilframe.h"
#include "support/driver_test.h"

// Runs a flow processor with a single service that handles two events, and records what reaches
// it. A test passes a callable to runInFlow, which starts a flow with kStartEvent; onStart calls
// it with that flow, and a create event raised from there lands in onCreate, which stores the
// request, its flags and the serialised frame and then returns answer. The callbacks are static
// and find the test through self, so only one fixture can be live at a time.
class MgmtServiceTest : public DriverTest {
protected:
    static inline MgmtServiceTest* self = nullptr;
    FLOW_PROCESSOR* fp = nullptr;
    NDIS_HANDLE adapterContext[2] = {sim::test_adapter_handle(), nullptr};
    std::vector<MGMT_FRAME_REQUEST> requests;
    std::vector<std::vector<UCHAR>> frames;  // serialised action frames
    std::vector<ULONG> eventFlags;
    // Returned after the request has been recorded, so a test can have the service fail and still
    // inspect what it was sent.
    NTSTATUS answer = STATUS_SUCCESS;
    // Runs inside a flow of the upper MAC.
    std::function<NTSTATUS(CURRENT_FLOW*)> inFlow;

    static constexpr ULONG kStartEvent = 5;

    void SetUp() override {
        DriverTest::SetUp();
        self = this;
        fp = fpConstruct("hmacFP");
        ASSERT_NE(fp, nullptr);
        FP_INIT_PARAMS p{};
        p.numEvents = 300;
        p.buildServiceArray = builder;
        p.adapterContext = adapterContext;
        ASSERT_EQ(fpInitialize(fp, &p), STATUS_SUCCESS);
    }
    void TearDown() override {
        // The processor is destroyed while the base fixture's environment is still up.
        fpDestruct(fp);
        self = nullptr;
        DriverTest::TearDown();
    }
    NTSTATUS runInFlow(std::function<NTSTATUS(CURRENT_FLOW*)> fn) {
        // Stays set after the flow ends, so a later flow with the start event would run it again
        // unless it is replaced.
        inFlow = std::move(fn);
        return fpStartFlowWithEvent(fp, kStartEvent, 1, nullptr, 0);
    }

    // The frame the management-frame service would send: header, then the body.
    static std::vector<UCHAR> serialise(const MGMT_FRAME_REQUEST& r, const UCHAR* source) {
        MGMT_FRAME d{};
        // The header is 24 bytes: destination at 4, source at 10, destination again at 16, and the
        // last two bytes stay zero.
        d.header[0] = r.frameControl;
        std::memcpy(d.header + 4, r.destination, 6);
        std::memcpy(d.header + 10, source, 6);
        std::memcpy(d.header + 16, r.destination, 6);
        // The descriptor only points at the body, so this copy must live until utilOrderMgmtFrame
        // has written the frame.
        std::vector<UCHAR> body(r.body, r.body + r.bodyLength);
        d.fixedFields = body.data();
        d.fixedFieldsLength = r.bodyLength;
        d.bodyEnd = body.data() + body.size();
        std::vector<UCHAR> out(24 + body.size());
        EXPECT_EQ(utilOrderMgmtFrame(&d, out.data(), static_cast<ULONG>(out.size()), 0), STATUS_SUCCESS);
        return out;
    }

private:
    static constexpr UCHAR kSource[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    struct Service {
        // Must stay the first member: the destructor receives a header pointer and frees it as the
        // whole Service block.
        SERVICE_HEADER header;
    };
    static NTSTATUS onStart(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT*) {
        return self->inFlow ? self->inFlow(flow) : STATUS_SUCCESS;
    }
    static NTSTATUS onCreate(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
        EXPECT_EQ(e->length, sizeof(MGMT_FRAME_REQUEST));
        const auto& r = *static_cast<const MGMT_FRAME_REQUEST*>(e->payload);
        self->requests.push_back(r);
        self->eventFlags.push_back(e->flags);
        // Serialised during the event, so the stored frame has its own bytes and does not depend
        // on the request's body later.
        self->frames.push_back(serialise(r, kSource));
        return self->answer;
    }
    static void destructor(SERVICE_HEADER* s) { OS_MEM_FREE(s, sizeof(Service), 0); }
    static NTSTATUS construct(FLOW_PROCESSOR* fp, ULONG index, SERVICE_HEADER** out) {
        Service* s = nullptr;
        OS_MEM_ALLOC(&s, sizeof(Service), 0, PoolTag("_Tsv"));
        if (s == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        // Zeroing first keeps the name terminated, since strncpy below copies at most one byte
        // less than its size.
        std::memset(s, 0, sizeof *s);
        std::strncpy(s->header.name, "MGMT FRAME service", sizeof s->header.name - 1);
        s->header.destructor = destructor;
        fpRegisterEvent(fp, kStartEvent, index, onStart);
        fpRegisterEvent(fp, HMAC_EV_MGMT_FRAME_CREATE, index, onCreate);
        *out = &s->header;
        return STATUS_SUCCESS;
    }
    // The array is allocated here and handed to the caller through out; it is not freed in this
    // class.
    static NTSTATUS builder(FP_SERVICE_CONSTRUCTOR** out, FLOW_PROCESSOR*, ULONG* n) {
        FP_SERVICE_CONSTRUCTOR* arr = nullptr;
        OS_MEM_ALLOC(&arr, sizeof(FP_SERVICE_CONSTRUCTOR), 0, PoolTag("_Tar"));
        if (arr == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        arr[0] = construct;
        *out = arr;
        *n = 1;
        return STATUS_SUCCESS;
    }
};
