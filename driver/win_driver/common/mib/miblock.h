// Table lockers and lock sets. A caller that needs several MIB tables takes
// their lockers through one lock set, always in the order of MIB_LOCK_RANK,
// and releases them in reverse.
#pragma once

#include "wvx/ndis.h"

struct MIB;
struct MIB_BSS_TBL;
struct MIB_STA_TBL;
struct MIB_KEY_TBL;
struct MIB_ORD_VAR_LEN_TBL;
struct MIB_CH_TBL;

// An exclusive spin lock and the IRQL saved when it was taken. Every lockable
// table keeps the pointer to its locker in its first word.
struct MIB_TBL_LOCKER {
    KSPIN_LOCK lock;
    KIRQL irql;
};

// Ranks of the fixed order, as the verifier is told them.
enum MIB_LOCK_RANK : ULONG {
    MIB_LOCK_RANK_EXTRA = 1,
    MIB_LOCK_RANK_BSS_TBL = 2,
    MIB_LOCK_RANK_STA_TBL = 3,
    MIB_LOCK_RANK_KEY_TBL = 4,
    MIB_LOCK_RANK_ORD_VAR_LEN_TBL = 5,
    MIB_LOCK_RANK_CH_TBL = 6,
};

// Built zeroed on the caller's stack and filled with what it needs; the same
// set goes to the acquire and to the release.
struct MIB_LOCK_SET {
    NDIS_SPIN_LOCK* extraLock;  // a caller-owned lock, taken first; the old IRQL goes beside it
    MIB_BSS_TBL* bssTbl;
    MIB_STA_TBL* staTbl;
    MIB_KEY_TBL* keyTbl;
    MIB_ORD_VAR_LEN_TBL* ordVarLenTbl;
    MIB_CH_TBL* chTbl;
};
#if defined(__i386__)
static_assert(sizeof(MIB_LOCK_SET) == 24);
#endif

constexpr ULONG MIB_ACCESS_READ = 0;
constexpr ULONG MIB_ACCESS_WRITE = 1;

// Allocates the locker into *locker (a table's first word) with its rank.
NTSTATUS mibTblLockerConstructAndInit(MIB_TBL_LOCKER** locker, ULONG rank);
void mibTblLockerFree(MIB_TBL_LOCKER* locker);
NTSTATUS mibTblLockerEnterWrite(MIB_TBL_LOCKER* locker, const char* caller);
void mibTblLockerLeaveWrite(MIB_TBL_LOCKER* locker, const char* caller);

NTSTATUS imibAquireTblLock(MIB* mib, MIB_LOCK_SET* lockSet, ULONG access, const char* caller);
void imibReleaseTblLock(MIB* mib, MIB_LOCK_SET* lockSet, ULONG access, const char* caller);
