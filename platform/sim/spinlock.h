// The spin lock of the simulated kernel, inline for the kernel's and NDIS's
// lock calls alike: the release build's lock is one atomic exchange, as a
// kernel's; the debug builds' is tracked by the verifier (held locks, their
// order and the MIB lock ranks, in kernel.cpp).
#pragma once

#include "sim/machine.h"

namespace sim::detail {

#if WVX_LEAN
inline void spin_acquire(KSPIN_LOCK* lock, KIRQL) {
    while (__atomic_exchange_n(lock, 1, __ATOMIC_ACQUIRE) != 0) __builtin_ia32_pause();
}
inline void spin_release(KSPIN_LOCK* lock) { __atomic_store_n(lock, 0, __ATOMIC_RELEASE); }
#else
void spin_acquire(KSPIN_LOCK* lock, KIRQL before);
void spin_release(KSPIN_LOCK* lock);
#endif

// The verifier's report of a spin lock taken above DISPATCH_LEVEL.
[[gnu::cold, gnu::noinline]] void report_spin_lock_irql(KIRQL irql);

// KeAcquireSpinLock: raises to DISPATCH_LEVEL and takes the lock. The old
// IRQL is stored only once the lock is held, as a kernel does: the caller's
// variable may be shared by everyone who takes the lock.
inline void spin_lock_raise(KSPIN_LOCK* lock, KIRQL* oldIrql) {
    Machine& m = machine();
    if (m.irql > DISPATCH_LEVEL) report_spin_lock_irql(m.irql);
    const KIRQL before = m.irql;
    m.irql = DISPATCH_LEVEL;
    spin_acquire(lock, before);
    *oldIrql = before;
}

// KeReleaseSpinLock.
inline void spin_lock_lower(KSPIN_LOCK* lock, KIRQL oldIrql) {
    spin_release(lock);
    machine().irql = oldIrql;
}

}  // namespace sim::detail
