// A flow processor with scripted test services: each service records the
// events it handles and answers with a result the test sets.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/fp/flowprocessor.h"
#include "common/utilities/wlanstatus.h"
#include "support/driver_test.h"
#include "common/mib/mib.h"

// Number of events the map is built for; the ids used by the tests stay below it. The lookaside
// reserve test also computes its expected block count from it.
constexpr ULONG kTestEvents = 40;

// The header must stay the first member: the flow processor holds only a pointer to it, and
// destructor() frees that pointer as a whole TestService.
struct TestService {
    SERVICE_HEADER header;
    int tag;
};

struct Call {
    ULONG service;
    ULONG event;
    ULONG flags;
    uint64_t time_ms;
};

// build() creates a MIB and a flow processor, whose initialisation calls builder() for the
// constructor array and construct() for each service. Events then arrive in handler(), which logs
// the call and runs the matching script entry. Settings such as numServices and
// initialRegistrations take effect only if made before build().
class FpTest : public DriverTest {
protected:
    // Gives the static callbacks access to the running test, as they receive no fixture pointer.
    // Valid only between SetUp and TearDown.
    static FpTest* self;

    // Per (service, event): what the handler does; by default it records the call.
    std::map<std::pair<ULONG, ULONG>, std::function<NTSTATUS(CURRENT_FLOW*, FP_EVENT*)>> script;
    std::vector<Call> calls;
    ULONG numServices = 3;
    int failConstructor = 0;   // 1-based index of a constructor that fails
    bool builderFails = false;
    std::vector<std::pair<ULONG, ULONG>> initialRegistrations;  // (service, event)
    NDIS_HANDLE adapterContext[2] = {sim::test_adapter_handle(), nullptr};
    MIB* mib = nullptr;  // a small MIB: fixed ordinals and a channel table
    FLOW_PROCESSOR* fp = nullptr;

    void SetUp() override {
        DriverTest::SetUp();
        self = this;
    }
    void TearDown() override {
        // The service headers point to the MIB and its tables, so the flow processor goes first. A
        // test that destroys either one itself must null the pointer.
        if (fp != nullptr) fpDestruct(fp);
        fp = nullptr;
        if (mib != nullptr) mibDestruct(mib);
        mib = nullptr;
        self = nullptr;
        DriverTest::TearDown();
    }

    static NTSTATUS handler(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
        // Logged before the script runs, so a handler that fails is recorded too.
        self->calls.push_back({s->serviceIndex, e->id, e->flags, sim::now_ms()});
        auto it = self->script.find({s->serviceIndex, e->id});
        return it == self->script.end() ? STATUS_SUCCESS : it->second(flow, e);
    }
    static void destructor(SERVICE_HEADER* s) {
        OS_MEM_FREE(s, sizeof(TestService), 0);
    }
    static NTSTATUS construct(FLOW_PROCESSOR* fp, ULONG index, SERVICE_HEADER** out) {
        // Fails before allocating, so there is nothing to free on this path.
        if (self->failConstructor == static_cast<int>(index)) return STATUS_UNSUCCESSFUL;
        TestService* s = nullptr;
        OS_MEM_ALLOC(&s, sizeof(TestService), 0, PoolTag("_Tsv"));
        if (s == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        // Zeroing first also leaves a terminator after the name, of which at most 31 characters
        // are copied.
        NdisZeroMemory(s, sizeof *s);
        std::string name = "TEST SERVICE " + std::to_string(index);
        std::strncpy(s->header.name, name.c_str(), 31);
        s->header.destructor = destructor;
        for (auto [svc, ev] : self->initialRegistrations)
            if (svc == index) fpRegisterEvent(fp, ev, index, handler);
        *out = &s->header;
        return STATUS_SUCCESS;
    }
    // On success the caller takes over the array. Each slot holds the same function; the index
    // passed to it tells the services apart.
    static NTSTATUS builder(FP_SERVICE_CONSTRUCTOR** out, FLOW_PROCESSOR*, ULONG* n) {
        if (self->builderFails) return STATUS_UNSUCCESSFUL;
        FP_SERVICE_CONSTRUCTOR* arr = nullptr;
        OS_MEM_ALLOC(&arr, self->numServices * sizeof(FP_SERVICE_CONSTRUCTOR), 0, PoolTag("_Tar"));
        if (arr == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        for (ULONG i = 0; i < self->numServices; ++i) arr[i] = construct;
        *out = arr;
        *n = self->numServices;
        return STATUS_SUCCESS;
    }

    // A failure part way leaves mib and fp set, so TearDown can still release them.
    NTSTATUS build(const OID_EVENT_MAP_ENTRY* oids = nullptr,
                   const STATUS_EVENT_MAP_ENTRY* statuses = nullptr) {
        mib = mibConstruct();
        if (mib == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        MIB_INIT_PARAMS mp{};
        std::strncpy(mp.name, "TEST MIB", sizeof mp.name - 1);
        mp.ordCount = 64;
        mp.chTblFlag = 1;
        if (mibInitialize(mib, &mp) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        fp = fpConstruct("testFP");
        if (fp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        FP_INIT_PARAMS p{};
        p.numEvents = kTestEvents;
        p.buildServiceArray = builder;
        p.adapterContext = adapterContext;
        p.mib = mib;
        p.oidMap = oids;
        p.statusMap = statuses;
        return fpInitialize(fp, &p);
    }
    // Takes the service first, whereas fpRegisterEvent takes the event first.
    void reg(ULONG service, ULONG event) { fpRegisterEvent(fp, event, service, handler); }

    std::vector<ULONG> services_called(ULONG event) const {
        std::vector<ULONG> out;
        for (auto& c : calls)
            if (c.event == event) out.push_back(c.service);
        return out;
    }
    // Holds one entry per handler call: an event with two handlers appears twice, one without
    // handlers not at all.
    std::vector<ULONG> events_seen() const {
        std::vector<ULONG> out;
        for (auto& c : calls) out.push_back(c.event);
        return out;
    }
};
