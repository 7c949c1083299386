/*
 * Gives each MIB table an exclusive spin lock and takes several of them as one step. A locker is
 * allocated with its rank, then entered and left directly or through a lock set whose non-null
 * members choose the tables. The set is taken in one fixed order and released in reverse, so
 * callers that use it cannot each wait for a lock the other holds.
 */
#include "miblock.h"

#include "mib.h"
#include "mibprv.h"
#include "wvx/verifier.h"

namespace {

// Every lockable table keeps its locker in its first word.
template <class Table>
MIB_TBL_LOCKER* prvLockerOf(Table* table) {
    static_assert(offsetof(Table, locker) == 0);
    return table->locker;
}

template <class Table>
void prvEnter(Table* table, const char* caller) {
    // A null table is one the lock set does not name, so it is skipped without an assertion.
    if (table == nullptr) return;
    MIB_TBL_LOCKER* locker = prvLockerOf(table);
    UTIL_ASSERT(locker != nullptr);  // every table that can be named has one
    if (locker != nullptr) mibTblLockerEnterWrite(locker, caller);
}

template <class Table>
void prvLeave(Table* table, const char* caller) {
    if (table == nullptr) return;
    MIB_TBL_LOCKER* locker = prvLockerOf(table);
    if (locker != nullptr) mibTblLockerLeaveWrite(locker, caller);
}

}  // namespace

NTSTATUS mibTblLockerConstructAndInit(MIB_TBL_LOCKER** locker, ULONG rank) {
    MIB_REFUSE_IF(locker == nullptr, STATUS_UNSUCCESSFUL);
    MIB_TBL_LOCKER* l = nullptr;
    MIB_ALLOC_ZEROED(&l, sizeof(MIB_TBL_LOCKER), PoolTag("_U28"));
    if (l == nullptr) {
        LOG_TRACE();
        UTIL_ASSERT(l != nullptr);
        return STATUS_UNSUCCESSFUL;
    }
    KeInitializeSpinLock(&l->lock);
    VfAnnotateMibLockRank(&l->lock, rank);
    *locker = l;
    return STATUS_SUCCESS;
}

void mibTblLockerFree(MIB_TBL_LOCKER* locker) {
    if (locker == nullptr) return;
    // The rank is withdrawn while the lock's memory still belongs to this locker.
    VfAnnotateMibLockRank(&locker->lock, 0);
    OS_MEM_FREE(locker, sizeof(MIB_TBL_LOCKER), 0);
}

NTSTATUS mibTblLockerEnterWrite(MIB_TBL_LOCKER* locker, const char*) {
    MIB_REFUSE_IF(locker == nullptr, STATUS_UNSUCCESSFUL);
    KIRQL old;
    KeAcquireSpinLock(&locker->lock, &old);
    // Stored only once the lock is held, so a processor still waiting cannot overwrite the
    // holder's saved IRQL.
    locker->irql = old;
    return STATUS_SUCCESS;
}

void mibTblLockerLeaveWrite(MIB_TBL_LOCKER* locker, const char*) {
    if (locker == nullptr) {
        UTIL_ASSERT(locker != nullptr);
        return;
    }
    KeReleaseSpinLock(&locker->lock, locker->irql);
}

// The access argument is ignored: readers and writers both lock exclusively. Spin locks do not
// nest, so a caller already holding a table's locker must not name that table here.
NTSTATUS imibAquireTblLock(MIB* mib, MIB_LOCK_SET* lockSet, ULONG, const char* caller) {
    MIB_REFUSE_IF(mib == nullptr || lockSet == nullptr, STATUS_UNSUCCESSFUL);
    if (lockSet->extraLock != nullptr) {
        KIRQL old;
        KeAcquireSpinLock(&lockSet->extraLock->SpinLock, &old);
        lockSet->extraLock->OldIrql = old;
    }
    prvEnter(lockSet->bssTbl, caller);
    prvEnter(lockSet->staTbl, caller);
    prvEnter(lockSet->keyTbl, caller);
    prvEnter(lockSet->ordVarLenTbl, caller);
    prvEnter(lockSet->chTbl, caller);
    return STATUS_SUCCESS;
}

void imibReleaseTblLock(MIB* mib, MIB_LOCK_SET* lockSet, ULONG, const char* caller) {
    if (mib == nullptr || lockSet == nullptr) {
        UTIL_ASSERT(mib != nullptr && lockSet != nullptr);
        return;
    }
    // Reverse order also keeps the IRQL right. From PASSIVE_LEVEL with the station and key tables,
    // the station locker saves PASSIVE_LEVEL and the key locker DISPATCH_LEVEL; releasing the
    // station locker first would lower the IRQL with the key locker still held.
    prvLeave(lockSet->chTbl, caller);
    prvLeave(lockSet->ordVarLenTbl, caller);
    prvLeave(lockSet->keyTbl, caller);
    prvLeave(lockSet->staTbl, caller);
    prvLeave(lockSet->bssTbl, caller);
    if (lockSet->extraLock != nullptr)
        KeReleaseSpinLock(&lockSet->extraLock->SpinLock, lockSet->extraLock->OldIrql);
}
