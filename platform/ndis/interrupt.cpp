// NDIS interrupt connection: the service routine at DEVICE_LEVEL when the
// device signals, the DPC it asks for at the next scheduling point, and the
// synchronised section that holds the service routine off.
#include <map>
#include <memory>

#include "device/adapter.h"
#include "device/bus.h"
#include "sim/interrupts.h"
#include "sim/machine.h"
#include "wvx/ndis_hw.h"

using namespace sim::detail;

namespace {

// Connects a driver's interrupt handlers to an adapter and plays out device signals in software. A
// signal sets pending and calls deliver, which runs the service routine at DEVICE_LEVEL unless
// something holds it off; if the routine asks for a DPC, run_dpc is queued to call the DPC handler
// later. State owns one Interrupt per adapter, and the address of that Interrupt is the driver's
// handle. Signals for an adapter without a registration are dropped, and deregistration keeps the
// statistics for later queries.
struct Interrupt {
    NDIS_HANDLE adapter = nullptr;
    NDIS_HANDLE context = nullptr;
    NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS chars{};
    bool message = false;
    // A flag, not a count: signals that arrive while the routine is held off merge into one call.
    bool pending = false;
    bool in_isr = false;
    // Set while a DPC waits to run, so further requests do not queue a second one.
    bool dpc_queued = false;
    // A depth and not a flag, so nested synchronised sections hold the routine off until the
    // outermost one ends.
    int sync_depth = 0;
    // In message mode the driver gets a pointer to this table, which is valid until the interrupt
    // is deregistered.
    IO_INTERRUPT_MESSAGE_INFO table{};
    sim::InterruptStats stats;
};

struct State {
    std::map<NDIS_HANDLE, std::unique_ptr<Interrupt>> by_adapter;
    std::map<NDIS_HANDLE, sim::InterruptStats> last_stats;  // of deregistered ones
};

State& state() {
    static State s;
    static bool hooked = [] {
        on_reset([] {
            state().by_adapter.clear();
            state().last_stats.clear();
        });
        on_teardown_check([] {
            for (auto& [adapter, i] : state().by_adapter) {
                (void)adapter;
                (void)i;
                report("interrupt-registered", "an interrupt is still connected at teardown");
            }
        });
        return true;
    }();
    (void)hooked;
    return s;
}

// Compares addresses without dereferencing the handle, so a null or deregistered one simply yields
// null.
Interrupt* find(NDIS_HANDLE interruptHandle) {
    for (auto& [adapter, i] : state().by_adapter) {
        (void)adapter;
        if (i.get() == interruptHandle) return i.get();
    }
    return nullptr;
}

// The Interrupt may be gone by the time the DPC runs, so expected is used only after the map shows
// it still registered for this adapter.
void run_dpc(NDIS_HANDLE adapter, Interrupt* expected) {
    auto it = state().by_adapter.find(adapter);
    if (it == state().by_adapter.end() || it->second.get() != expected) return;  // deregistered
    Interrupt* i = expected;
    // Cleared before the handler runs, so an interrupt that arrives during it can queue another
    // DPC.
    i->dpc_queued = false;
    ++i->stats.dpcs;
    run_at_dispatch("interrupt DPC", [i] {
        if (i->message)
            i->chars.MessageInterruptDpcHandler(i->context, 0, nullptr, nullptr, nullptr);
        else
            i->chars.InterruptDpcHandler(i->context, nullptr, nullptr, nullptr);
    });
}

void deliver(Interrupt* i) {
    Machine& m = machine();
    // A signal raised inside the service routine sets pending, and the nested deliver stops at
    // in_isr; back here the loop finds pending set and calls the routine again. A signal held off
    // by the IRQL or a synchronised section stays pending until the next call of deliver.
    while (i->pending && !i->in_isr && i->sync_depth == 0 && m.irql < DEVICE_LEVEL) {
        i->pending = false;
        const KIRQL before = m.irql;
        const size_t locks = m.held.size();
        m.irql = DEVICE_LEVEL;
        i->in_isr = true;
        BOOLEAN queueDpc = 0;
        ULONG targets = 0;
        const BOOLEAN ours =
            i->message ? i->chars.MessageInterruptHandler(i->context, 0, &queueDpc, &targets)
                       : i->chars.InterruptHandler(i->context, &queueDpc, &targets);
        i->in_isr = false;
        if (m.held.size() != locks) {
            report("lock-held-on-return", "interrupt service routine returned holding a spin lock");
            // Drops the locks the routine left held from the record, so the interrupted code does
            // not inherit them.
            m.held.resize(locks);
        }
        if (m.irql != DEVICE_LEVEL)
            report("irql-on-return", "interrupt service routine changed the IRQL");
        // Goes back to the saved level even when the routine changed the IRQL.
        m.irql = before;
        ++i->stats.isr_calls;
        if (ours) ++i->stats.claimed;
        if (queueDpc && !i->dpc_queued) {
            i->dpc_queued = true;
            NDIS_HANDLE adapter = i->adapter;
            sim::queue_dpc([adapter, i] { run_dpc(adapter, i); });
        }
    }
}

}  // namespace

namespace sim::detail {

void interrupt_signal(NDIS_HANDLE adapter) {
    auto it = state().by_adapter.find(adapter);
    if (it == state().by_adapter.end()) return;
    it->second->pending = true;
    deliver(it->second.get());
}

}  // namespace sim::detail

namespace sim {

// A live registration answers first, with counts that began at its own registration. After
// deregistration the saved counts answer, and an adapter that was never registered gets default
// statistics.
InterruptStats interrupt_stats(NDIS_HANDLE adapter) {
    auto it = state().by_adapter.find(adapter);
    if (it != state().by_adapter.end()) return it->second->stats;
    auto last = state().last_stats.find(adapter);
    return last == state().last_stats.end() ? InterruptStats{} : last->second;
}

}  // namespace sim

NDIS_STATUS NdisMRegisterInterruptEx(NDIS_HANDLE adapterHandle, NDIS_HANDLE interruptContext,
                                     NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS* chars,
                                     NDIS_HANDLE* interruptHandle) {
    ndis_entry("NdisMRegisterInterruptEx");
    *interruptHandle = nullptr;
    if (machine().irql != PASSIVE_LEVEL)
        report("ndis-irql", "NdisMRegisterInterruptEx at IRQL " + std::to_string(machine().irql));
    if (chars == nullptr || chars->Header.Type != NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT ||
        chars->Header.Revision != NDIS_MINIPORT_INTERRUPT_REVISION_1 ||
        chars->Header.Size < NDIS_SIZEOF_MINIPORT_INTERRUPT_CHARACTERISTICS_REVISION_1) {
        report("ndis-object-header", "NdisMRegisterInterruptEx: bad characteristics header");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    dev::Adapter* a = dev::adapter_for(adapterHandle);
    // The line-based handlers are required even if message delivery is chosen below.
    if (a == nullptr || chars->InterruptHandler == nullptr ||
        chars->InterruptDpcHandler == nullptr)
        return NDIS_STATUS_RESOURCES;
    if (state().by_adapter.count(adapterHandle) != 0) {
        report("interrupt-registered", "NdisMRegisterInterruptEx twice for one adapter");
        return NDIS_STATUS_RESOURCES;
    }
    auto i = std::make_unique<Interrupt>();
    i->adapter = adapterHandle;
    i->context = interruptContext;
    i->chars = *chars;
    // One unmet condition is enough to fall back to line-based delivery: MsiSupported on an
    // adapter that is not capable still connects by line.
    i->message = chars->MsiSupported && a->msi_capable() &&
                 chars->MessageInterruptHandler != nullptr &&
                 chars->MessageInterruptDpcHandler != nullptr;
    i->table.UnifiedIrql = DEVICE_LEVEL;
    i->table.MessageCount = 1;
    i->table.MessageInfo[0].Vector = dev::Adapter::kInterruptVector;
    // The driver learns from its own structure which mode it got; the copy taken above does not
    // receive these two fields.
    chars->InterruptType = i->message ? NDIS_CONNECT_MESSAGE_BASED : NDIS_CONNECT_LINE_BASED;
    chars->MessageInfoTable = i->message ? &i->table : nullptr;
    *interruptHandle = i.get();
    state().by_adapter[adapterHandle] = std::move(i);
    return NDIS_STATUS_SUCCESS;
}

void NdisMDeregisterInterruptEx(NDIS_HANDLE interruptHandle) {
    ndis_entry("NdisMDeregisterInterruptEx");
    if (machine().irql != PASSIVE_LEVEL)
        report("ndis-irql", "NdisMDeregisterInterruptEx at IRQL " + std::to_string(machine().irql));
    Interrupt* i = find(interruptHandle);
    if (i == nullptr) {
        report("interrupt-deregister", "NdisMDeregisterInterruptEx of an unknown handle");
        return;
    }
    // The statistics are saved before the erase, which destroys the Interrupt.
    state().last_stats[i->adapter] = i->stats;
    state().by_adapter.erase(i->adapter);
}

BOOLEAN NdisMSynchronizeWithInterruptEx(NDIS_HANDLE interruptHandle, ULONG,
                                        MINIPORT_SYNCHRONIZE_INTERRUPT_HANDLER routine,
                                        PVOID context) {
    ndis_entry("NdisMSynchronizeWithInterruptEx");
    Interrupt* i = find(interruptHandle);
    if (i == nullptr) {
        report("interrupt-sync", "NdisMSynchronizeWithInterruptEx of an unknown handle");
        return 0;
    }
    Machine& m = machine();
    if (m.irql > DEVICE_LEVEL)
        report("ndis-irql", "NdisMSynchronizeWithInterruptEx above DEVICE_LEVEL");
    const KIRQL before = m.irql;
    m.irql = DEVICE_LEVEL;
    // While the depth is above zero, a signal raised by the routine is only marked pending.
    ++i->sync_depth;
    const BOOLEAN r = routine(context);
    --i->sync_depth;
    m.irql = before;
    // Comes after the depth and IRQL are restored, as either would stop deliver. If the caller was
    // already at DEVICE_LEVEL, the signal stays pending.
    deliver(i);
    return r;
}
