// Bug-check reason callbacks: registration, and the run that a bug check
// makes of the secondary-dump-data callbacks.
#include <algorithm>
#include <sstream>

#include "sim/bugcheck.h"
#include "sim/machine.h"

using namespace sim::detail;

namespace {

// Keeps the registered bug-check callback records and, when a bug check or a test runs them,
// collects the secondary dump data they hand over. Registration stores the caller's record by
// pointer, so it must stay in memory until it is deregistered. A run replaces the previous run's
// dumps, which stay readable afterwards through the accessors in sim.
struct State {
    std::vector<KBUGCHECK_REASON_CALLBACK_RECORD*> records;  // in registration order
    std::vector<sim::SecondaryDump> dumps;
    ULONG maximum = sim::kDefaultSecondaryDumpMaximum;
};

State& state() {
    // Allocated once and never deleted, so the hooks can still use it late in the process. A reset
    // also restores the default maximum and forgets records without changing their own State
    // field.
    static State* s = new State();
    static const bool hooked = on_reset([] { *s = State{}; }) && on_teardown_check([] {
        if (!s->records.empty())
            report("bugcheck-callback-leak", std::to_string(s->records.size()) +
                                                 " bug-check callback(s) still registered");
    });
    (void)hooked;
    return *s;
}

std::string component_of(const KBUGCHECK_REASON_CALLBACK_RECORD* r) {
    std::string c;
    // A null component gives an empty name, and the cap of 256 characters bounds the read when the
    // terminator is absent.
    if (r->Component != nullptr)
        for (const UCHAR* p = r->Component; *p != 0 && c.size() < 256; ++p) c += static_cast<char>(*p);
    return c;
}

}  // namespace

BOOLEAN KeRegisterBugCheckReasonCallback(KBUGCHECK_REASON_CALLBACK_RECORD* record,
                                         PKBUGCHECK_REASON_CALLBACK_ROUTINE routine,
                                         KBUGCHECK_CALLBACK_REASON reason,
                                         const UCHAR* component) {
    State& s = state();
    if (record == nullptr || routine == nullptr) {
        report("bugcheck-callback-args", "KeRegisterBugCheckReasonCallback without a record or routine");
        return FALSE;
    }
    // Records are told apart by address; a duplicate is refused before its fields are overwritten.
    if (std::find(s.records.begin(), s.records.end(), record) != s.records.end()) {
        report("bugcheck-callback-twice", "bug-check callback record registered twice");
        return FALSE;
    }
    record->Next = nullptr;
    record->CallbackRoutine = routine;
    // Only the pointer is kept: the text is read when a dump is collected, so it must live as long
    // as the registration.
    record->Component = component;
    record->Reason = reason;
    record->State = 1;
    s.records.push_back(record);
    return TRUE;
}

BOOLEAN KeDeregisterBugCheckReasonCallback(KBUGCHECK_REASON_CALLBACK_RECORD* record) {
    State& s = state();
    auto it = std::find(s.records.begin(), s.records.end(), record);
    if (it == s.records.end()) return FALSE;
    s.records.erase(it);
    record->State = 0;
    return TRUE;
}

namespace sim::detail {

void run_bugcheck_reason_callbacks() {
    State& s = state();
    s.dumps.clear();
    // Iterates over a copy, so a callback may register or deregister records without invalidating
    // the loop.
    for (KBUGCHECK_REASON_CALLBACK_RECORD* r : std::vector(s.records)) {
        if (r->Reason != KbCallbackSecondaryDumpData) continue;
        std::vector<uint8_t> in(s.maximum);
        KBUGCHECK_SECONDARY_DUMP_DATA d{};
        d.InBuffer = in.data();
        d.InBufferLength = s.maximum;
        d.MaximumAllowed = s.maximum;
        // First the callback says where its data is, then it is asked for it
        // with the out buffer preset to the kernel's own.
        r->CallbackRoutine(KbCallbackSecondaryDumpData, r, &d, sizeof d);
        // Still null after the first call means the callback has nothing to add.
        if (d.OutBuffer == nullptr) continue;
        d.OutBuffer = d.InBuffer;
        r->CallbackRoutine(KbCallbackSecondaryDumpData, r, &d, sizeof d);
        if (d.OutBuffer == nullptr) continue;
        ULONG n = d.OutBufferLength;
        // With 4096 allowed, a callback handing 5000 bytes is reported and its first 4096 are
        // kept.
        if (n > d.MaximumAllowed) {
            report("secondary-dump-too-large", component_of(r) + " handed " + std::to_string(n) +
                                                   " bytes of dump data, " +
                                                   std::to_string(d.MaximumAllowed) + " allowed");
            n = d.MaximumAllowed;
        }
        auto* p = static_cast<const uint8_t*>(d.OutBuffer);
        // The bytes are copied because the in buffer ends with this iteration.
        s.dumps.push_back(SecondaryDump{component_of(r), d.Guid, std::vector<uint8_t>(p, p + n)});
    }
}

}  // namespace sim::detail

namespace sim {

void set_secondary_dump_maximum(ULONG bytes) { state().maximum = bytes; }

std::vector<SecondaryDump> run_bugcheck_callbacks() {
    Machine& m = machine();
    // Unlike KeBugCheckEx, the machine carries on afterwards, so the earlier IRQL is put back.
    KIRQL before = m.irql;
    m.irql = HIGH_LEVEL;
    run_bugcheck_reason_callbacks();
    m.irql = before;
    return state().dumps;
}

const std::vector<SecondaryDump>& secondary_dumps() { return state().dumps; }
size_t registered_bugcheck_callbacks() { return state().records.size(); }

}  // namespace sim
