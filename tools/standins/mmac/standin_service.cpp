// The common part of the lower MAC's service stand-ins.
#include <cstring>

#include "common/utilities/osmem.h"
#include "mmac/mmacal/mmacevents.h"
#include "standins.h"

namespace standins {

// Builds simulated services and logs what reaches them in one shared Control. add() allocates a
// service and registers just its INIT handler; when INIT runs, that handler registers the setup
// answers and the extra handlers. Forced failures are looked up by service name at those two
// moments, so they must be in Control beforehand.
Control& control() {
    static Control c;
    return c;
}
// Assigns over the same object, so references from control() stay valid while its settings and
// logs are emptied.
void reset() { control() = Control(); }

namespace {

// The header has to stay first: prvInit casts the header pointer back to this type, and
// prvDestruct frees the whole block through it.
struct STANDIN_SERVICE {
    SERVICE_HEADER header;
    bool answersSetup;
    Extra extras[kMaxExtras];
    ULONG extraCount;
};

void prvDestruct(SERVICE_HEADER* service) { OS_MEM_FREE(service, sizeof(STANDIN_SERVICE), 0); }

NTSTATUS prvAnswerSetup(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    if (control().silent.count(service->name) != 0) return STATUS_SUCCESS;
    control().setupAnswers.push_back(service->name);
    return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

NTSTATUS prvInit(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    auto* s = reinterpret_cast<STANDIN_SERVICE*>(service);
    control().initOrder.push_back(service->name);
    const auto r = control().initResults.find(service->name);
    // A forced failure returns before any registration, leaving setup events and extras unhandled;
    // a name without an entry counts as success.
    if (r != control().initResults.end() && r->second != STATUS_SUCCESS) return r->second;
    if (s->answersSetup) {
        static const FP_EVENT_TABLE_ROW kSetup[] = {
            {MMAC_EV_SETUP, prvAnswerSetup},
            {MMAC_EV_RESET_COMPLETE, prvAnswerSetup},
            {MMAC_EV_RESUME, prvAnswerSetup},
        };
        utilRegisterEventTable(service, kSetup, 3);
    }
    for (ULONG i = 0; i < s->extraCount; ++i)
        fpRegisterEvent(service->fp, s->extras[i].eventId, service->serviceIndex, s->extras[i].handler);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS add(FLOW_PROCESSOR* fp, ULONG index, SERVICE_HEADER** out, const char* name,
             bool answersSetup, const Extra* extras, ULONG extraCount) {
    if (fp == nullptr || out == nullptr || extraCount > kMaxExtras) return STATUS_UNSUCCESSFUL;
    if (control().failingConstructors.count(name) != 0) return STATUS_INSUFFICIENT_RESOURCES;
    STANDIN_SERVICE* s = nullptr;
    OS_MEM_ALLOC(&s, sizeof(STANDIN_SERVICE), 0, PoolTag("_sti"));
    if (s == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(s, 0, sizeof *s);
    // Copies at most one byte less than the array holds, so the cleared block supplies the
    // terminating zero.
    std::strncpy(s->header.name, name, sizeof s->header.name - 1);
    s->header.destructor = prvDestruct;
    s->header.fp = fp;
    s->header.serviceIndex = index;
    s->answersSetup = answersSetup;
    for (ULONG i = 0; i < extraCount; ++i) s->extras[i] = extras[i];
    s->extraCount = extraCount;
    fpRegisterEvent(fp, MMAC_EV_INIT, index, prvInit);
    *out = &s->header;
    return STATUS_SUCCESS;
}

void fieldConstruct(const char* who, PVOID field, ULONG length) {
    // A null field is not cleared, but the call is still counted.
    if (field != nullptr) std::memset(field, 0, length);
    ++control().fieldConstructions[who];
}
void fieldDestruct(const char* who) { ++control().fieldDestructions[who]; }

}  // namespace standins
