// NDIS I/O work items and the reset completion: checked and recorded.
#include <map>

#include "sim/indications.h"
#include "sim/machine.h"
#include "sim/miniport_host.h"

using namespace sim::detail;

namespace {

struct IoWorkItem {
    NDIS_HANDLE owner;
    bool queued = false;
};

struct State {
    // Membership is what counts: a handle is valid while its address is a key here. The mapped
    // value is not read.
    std::map<IoWorkItem*, bool> items;  // alive
    std::vector<sim::ResetCompletion> resets;
};

State& state() {
    static auto* s = new State();
    // The static makes both hooks register once, on the first call. They outlive a reset, which
    // replaces the contents of *s and not the object.
    static const bool hooked = on_reset([] {
        for (auto& [item, alive] : s->items) {
            (void)alive;
            // Items the driver left behind are deleted before the map is replaced, since the map
            // holds the only list of them.
            delete item;
        }
        *s = State{};
    }) && on_teardown_check([] {
        for (auto& [item, alive] : s->items) {
            (void)alive;
            report("work-item-outstanding", item->queued
                                                ? "an I/O work item is still queued at teardown"
                                                : "an I/O work item is still allocated at teardown");
        }
    });
    (void)hooked;
    return *s;
}

// Looks the handle up by address and does not dereference it, so a handle whose item was already
// deleted can be checked too. Callers stop on nullptr.
IoWorkItem* find(NDIS_HANDLE h, const char* who) {
    auto* item = static_cast<IoWorkItem*>(h);
    if (state().items.count(item) == 0) {
        report("work-item-handle", std::string(who) + " with a work item that does not exist");
        return nullptr;
    }
    return item;
}

}  // namespace

NDIS_HANDLE NdisAllocateIoWorkItem(NDIS_HANDLE owner) {
    ndis_entry("NdisAllocateIoWorkItem");
    if (machine().irql > DISPATCH_LEVEL)
        report("ndis-irql", "NdisAllocateIoWorkItem at IRQL " + std::to_string(machine().irql));
    if (owner == nullptr) {
        report("work-item-args", "NdisAllocateIoWorkItem without an owner handle");
        return nullptr;
    }
    // Tag 0 stands for an untagged allocation: a countdown set for one particular tag skips it,
    // while a countdown for tag 0 or the predicate can still fail it.
    if (should_fail(0, sizeof(IoWorkItem))) return nullptr;
    auto* item = new IoWorkItem{owner};
    state().items.emplace(item, true);
    return item;
}

void NdisQueueIoWorkItem(NDIS_HANDLE h, NDIS_IO_WORKITEM_ROUTINE routine, PVOID context) {
    ndis_entry("NdisQueueIoWorkItem");
    if (machine().irql > DISPATCH_LEVEL)
        report("ndis-irql", "NdisQueueIoWorkItem at IRQL " + std::to_string(machine().irql));
    IoWorkItem* item = find(h, "NdisQueueIoWorkItem");
    if (item == nullptr) return;
    if (routine == nullptr) {
        report("work-item-args", "NdisQueueIoWorkItem without a routine");
        return;
    }
    if (item->queued) {
        report("work-item-queued-twice", "an I/O work item queued again before it ran");
        return;
    }
    item->queued = true;
    WorkItem w;
    // Makes run_ready() call the item through run_at_passive rather than at dispatch level.
    w.passive = true;
    // The closure carries the raw item pointer, so it has to check that the item is still in the
    // map before it touches it.
    w.fn = [item, routine, context] {
        if (state().items.count(item) == 0) return;  // freed meanwhile, reported then
        // Cleared before the routine runs, so that the routine may queue the same item again or
        // free it without a report.
        item->queued = false;
        routine(context, item);
    };
#if WVX_THREADED
    sync_release(w.handoff.get());
#endif
    machine().ready.push_back(std::move(w));
}

void NdisFreeIoWorkItem(NDIS_HANDLE h) {
    ndis_entry("NdisFreeIoWorkItem");
    IoWorkItem* item = find(h, "NdisFreeIoWorkItem");
    if (item == nullptr) return;
    // The free goes on after the report. The closure left in the ready queue then finds no such
    // item and returns without calling the routine.
    if (item->queued) report("work-item-freed-queued", "an I/O work item freed while queued");
    state().items.erase(item);
    delete item;
}

void NdisMResetComplete(NDIS_HANDLE adapter, NDIS_STATUS status, BOOLEAN addressingReset) {
    ndis_entry("NdisMResetComplete");
    if (machine().irql > DISPATCH_LEVEL)
        report("ndis-irql", "NdisMResetComplete at IRQL " + std::to_string(machine().irql));
    if (adapter == nullptr) {
        report("ndis-handle", "NdisMResetComplete without an adapter handle");
        return;
    }
    // Recorded before the host is told, so the list already holds this completion when the host's
    // own check runs.
    state().resets.push_back({machine().clock, adapter, status, addressingReset});
    // A host that loaded the driver checks it against the reset it asked for.
    if (sim::MiniportHost* h = sim::miniport_host()) h->reset_complete(adapter, status, addressingReset);
}

namespace sim {

const std::vector<ResetCompletion>& reset_completions() { return state().resets; }

size_t allocated_work_items() { return state().items.size(); }

// Counts flags in the items and not entries in the ready queue, so an item freed while queued no
// longer counts.
size_t queued_work_items() {
    size_t n = 0;
    for (auto& [item, alive] : state().items) {
        (void)alive;
        if (item->queued) ++n;
    }
    return n;
}

}  // namespace sim
