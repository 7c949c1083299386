/*
 * Creates a MIB and the tables its owner asks for, hands out their pointers and offers locked
 * access to the variable-length ordinals. mibInitialize builds a table for each nonzero count,
 * record size or flag, attaches it before initializing it and stops at the first failure. A partly
 * built MIB can therefore go to mibDestruct like a complete one. The getters only read a pointer
 * and take no lock.
 */
#include "mib.h"

#include "mibprv.h"

namespace {

// "<prefix><MIB name>", cut to 31 characters.
struct TableName {
    char text[MIB_NAME_LEN];
    TableName(const char* prefix, const char* mibName) {
        // The zero fill supplies the terminator, as the loop stops one character short of the end.
        // "RegTbl " takes 7 of the 31 characters and leaves 24 for the MIB name.
        std::memset(text, 0, sizeof text);
        size_t n = 0;
        const char* const parts[] = {prefix, mibName};
        for (const char* s : parts)
            for (; *s != '\0' && n < sizeof text - 1; ++s) text[n++] = *s;
    }
};

// The member pointer selects which table to read. A table that was never built still gives
// STATUS_SUCCESS with a null pointer, so callers must test both.
template <class Table, class Fn>
NTSTATUS prvGet(MIB* mib, Table** out, Fn member) {
    MIB_REFUSE_IF(mib == nullptr || out == nullptr, STATUS_UNSUCCESSFUL);
    *out = mib->*member;
    return STATUS_SUCCESS;
}

// Builds a record table and, when the owner named fields, its accessor.
template <class Table>
NTSTATUS prvBuildRecordTable(Table** slot, Table* (*construct)(),
                             NTSTATUS (*initialize)(Table*, ULONG, const char*),
                             NTSTATUS (*setAccessor)(Table*, MIB_FLD_ACCESSOR*), ULONG size,
                             const char* name, const MIB_FLD_DESCRIPTOR* fields) {
    Table* t = construct();
    if (t == nullptr) return STATUS_UNSUCCESSFUL;
    *slot = t;  // attached at once: the owner's mibDestruct frees it on failure
    NTSTATUS status = initialize(t, size, name);
    if (status != STATUS_SUCCESS) return status;
    // The accessor is optional. When it cannot be built the function still returns STATUS_SUCCESS,
    // so the table's status says nothing about field access.
    if (fields != nullptr) {
        MIB_FLD_ACCESSOR* a = mibFldAccessorConstruct();
        if (a != nullptr && mibFldAccessorInitialize(a, fields) == STATUS_SUCCESS)
            setAccessor(t, a);
        else
            mibFldAccessorFree(a);  // the table stays without one
    }
    return STATUS_SUCCESS;
}

// Like prvBuildRecordTable, it attaches the table before initializing it so that mibDestruct can
// free it, but there are no field accessors for these tables.
template <class Table>
NTSTATUS prvBuildCountTable(Table** slot, Table* (*construct)(),
                            NTSTATUS (*initialize)(Table*, ULONG, const char*), ULONG count,
                            const char* name) {
    Table* t = construct();
    if (t == nullptr) return STATUS_UNSUCCESSFUL;
    *slot = t;
    return initialize(t, count, name);
}

// Serves both directions, chosen by destination: null means write from source, anything else means
// read into destination. The lock access follows the same choice.
NTSTATUS prvVarLenLocked(MIB* mib, ULONG ordinal, ULONG length, const void* source,
                         PVOID destination) {
    MIB_REFUSE_IF(mib == nullptr || mib->ordVarLenTbl == nullptr, STATUS_UNSUCCESSFUL);
    MIB_LOCK_SET set{};
    // The set names this one table only. The same set and access must go to the release as to the
    // acquire.
    set.ordVarLenTbl = mib->ordVarLenTbl;
    const ULONG access = destination != nullptr ? MIB_ACCESS_READ : MIB_ACCESS_WRITE;
    imibAquireTblLock(mib, &set, access, __func__);
    NTSTATUS status;
    if (destination == nullptr) {
        status = mibOrdVarLenTblSet(mib->ordVarLenTbl, ordinal, length, source);
    } else {
        PVOID value = nullptr;
        status = mibOrdVarLenTblGet(mib->ordVarLenTbl, ordinal, &value);
        // A lookup that succeeds without a value is turned into a failure, so that the copy below
        // has a record to read from.
        if (status == STATUS_SUCCESS && value == nullptr) status = STATUS_UNSUCCESSFUL;
        if (status == STATUS_SUCCESS) {
            // Copies the smaller of the two lengths: a request for 64 bytes from a stored 16
            // copies 16 and leaves the other 48 untouched. The caller is not told the number. The
            // copy is made while the lock is held, since value is a pointer obtained from the
            // table.
            const ULONG stored = mibRecordGetLength(value);
            std::memcpy(destination, value, length < stored ? length : stored);
        }
    }
    imibReleaseTblLock(mib, &set, access, __func__);
    return status;
}

}  // namespace

// Returns a zeroed MIB, so each table pointer is null until mibInitialize builds that table.
MIB* mibConstruct() {
    MIB* mib = nullptr;
    MIB_ALLOC_ZEROED(&mib, sizeof(MIB), PoolTag("_U20"));
    if (mib == nullptr) {
        LOG_TRACE();
        return nullptr;
    }
    // Iterator blocks come from their own exact-size list (kept until the
    // driver's memory is released; a second MIB finds it registered).
    OsInitLookasideList(sizeof(MIB_RECORD_ITERATOR), MIB_ITERATOR_LOOKASIDE_TAG,
                        MIB_ITERATOR_LOOKASIDE_RESERVE);
    return mib;
}

// Meant to run once per MIB: it does not look for tables already attached, and a second run would
// replace their pointers. After a failure the tables built so far stay in place, and the caller
// has to pass the MIB to mibDestruct.
NTSTATUS mibInitialize(MIB* mib, const MIB_INIT_PARAMS* p) {
    MIB_REFUSE_IF(mib == nullptr || p == nullptr, STATUS_UNSUCCESSFUL);
    char given[MIB_NAME_LEN];
    // The owner's name may fill its array without a terminator, so it is copied whole and cut at
    // the last character before being read as a string. An empty name becomes "unknown".
    std::memcpy(given, p->name, sizeof given);
    given[MIB_NAME_LEN - 1] = '\0';
    prvMibCopyName(mib->name, given[0] != '\0' ? given : "unknown");
    const char* n = mib->name;
    NTSTATUS status = STATUS_SUCCESS;

    if (p->regCount != 0) {
        MIB_REG_TBL* t = mibRegTblConstruct();
        if (t == nullptr) return STATUS_UNSUCCESSFUL;
        mib->regTbl = t;
        // The TableName temporary lives only until this statement ends, so a table that needs its
        // name later must keep its own copy.
        status = mibRegTblInitialize(t, p->regCount, p->configuration,
                                     TableName("RegTbl ", n).text, p->regRows);
        if (status != STATUS_SUCCESS) return status;
    }
    if (p->regStrCount != 0) {
        MIB_REG_STR_TBL* t = mibRegStrTblConstruct();
        if (t == nullptr) return STATUS_UNSUCCESSFUL;
        mib->regStrTbl = t;
        status = mibRegStrTblInitialize(t, p->regStrCount, p->configuration,
                                        TableName("RegStrTbl ", n).text, p->regStrRows);
        if (status != STATUS_SUCCESS) return status;
    }
    if (p->mhiffCount != 0) {
        status = prvBuildCountTable(&mib->mhiffTbl, mibMhiffTblConstruct, mibMhiffTblInitialize,
                                    p->mhiffCount, TableName("MhiffTbl ", n).text);
        if (status != STATUS_SUCCESS) return status;
    }
    if (p->bssRecordSize != 0) {
        status = prvBuildRecordTable(&mib->bssTbl, mibBssTblConstruct, mibBssTblInitialize,
                                     mibBssTblSetFldAccesor, p->bssRecordSize,
                                     TableName("BssTbl ", n).text, p->bssFields);
        if (status != STATUS_SUCCESS) return status;
    }
    if (p->staRecordSize != 0) {
        status = prvBuildRecordTable(&mib->staTbl, mibStaTblConstruct, mibStaTblInitialize,
                                     mibStaTblSetFldAccesor, p->staRecordSize,
                                     TableName("StaTbl ", n).text, p->staFields);
        if (status != STATUS_SUCCESS) return status;
    }
    if (p->keyRecordSize != 0) {
        status = prvBuildRecordTable(&mib->keyTbl, mibKeyTblConstruct, mibKeyTblInitialize,
                                     mibKeyTblSetFldAccesor, p->keyRecordSize,
                                     TableName("keyTbl ", n).text, p->keyFields);
        if (status != STATUS_SUCCESS) return status;
    }
    if (p->ordCount != 0) {
        status = prvBuildCountTable(&mib->ordTbl, mibOrdTblConstruct, mibOrdTblInitialize,
                                    p->ordCount, TableName("OrdTbl ", n).text);
        if (status != STATUS_SUCCESS) return status;
    }
    if (p->ordVarLenCount != 0) {
        status = prvBuildCountTable(&mib->ordVarLenTbl, mibOrdVarLenTblConstruct,
                                    mibOrdVarLenTblInitialize, p->ordVarLenCount,
                                    TableName("OrdVarLenTbl ", n).text);
        if (status != STATUS_SUCCESS) return status;
    }
    // This table takes neither a size nor a name. Being the last one, it lets its status fall
    // through to the return.
    if (p->chTblFlag != 0) {
        MIB_CH_TBL* t = mibChTblConstruct();
        if (t == nullptr) return STATUS_UNSUCCESSFUL;
        mib->chTbl = t;
        status = mibChTblInitialize(t);
    }
    return status;
}

// The service headers hold copies of these table pointers and fpDestruct does not free the MIB.
// The owner must therefore call this itself, after the services are gone.
void mibDestruct(MIB* mib) {
    if (mib == nullptr) return;
    mibBssTblFree(mib->bssTbl);
    mibStaTblFree(mib->staTbl);
    mibKeyTblFree(mib->keyTbl);
    mibOrdTblFree(mib->ordTbl);
    mibOrdVarLenTblFree(mib->ordVarLenTbl);
    mibRegTblFree(mib->regTbl);
    mibRegStrTblFree(mib->regStrTbl);
    mibChTblFree(mib->chTbl);
    mibMhiffTblFree(mib->mhiffTbl);
    OS_MEM_FREE(mib, sizeof(MIB), 0);
}

NTSTATUS mibGetBssTbl(MIB* mib, MIB_BSS_TBL** t) { return prvGet(mib, t, &MIB::bssTbl); }
NTSTATUS mibGetStaTbl(MIB* mib, MIB_STA_TBL** t) { return prvGet(mib, t, &MIB::staTbl); }
NTSTATUS mibGetOrdTbl(MIB* mib, MIB_ORD_TBL** t) { return prvGet(mib, t, &MIB::ordTbl); }
NTSTATUS mibGetOrdVarLenTbl(MIB* mib, MIB_ORD_VAR_LEN_TBL** t) {
    return prvGet(mib, t, &MIB::ordVarLenTbl);
}
NTSTATUS mibGetRegTbl(MIB* mib, MIB_REG_TBL** t) { return prvGet(mib, t, &MIB::regTbl); }
NTSTATUS mibGetRegStrTbl(MIB* mib, MIB_REG_STR_TBL** t) { return prvGet(mib, t, &MIB::regStrTbl); }
NTSTATUS mibGetChTbl(MIB* mib, MIB_CH_TBL** t) { return prvGet(mib, t, &MIB::chTbl); }
NTSTATUS mibGetKeyTbl(MIB* mib, MIB_KEY_TBL** t) { return prvGet(mib, t, &MIB::keyTbl); }
NTSTATUS mibGetMhiffTbl(MIB* mib, MIB_MHIFF_TBL** t) { return prvGet(mib, t, &MIB::mhiffTbl); }

NTSTATUS mibOrdVarLenTblGetLocked(MIB* mib, ULONG ordinal, ULONG length, PVOID destination) {
    // A null destination has to be refused here, because prvVarLenLocked would take it as a
    // request to write.
    if (destination == nullptr) return STATUS_UNSUCCESSFUL;
    return prvVarLenLocked(mib, ordinal, length, nullptr, destination);
}

// The null destination passed on is what selects the write path.
NTSTATUS mibOrdVarLenTblSetLocked(MIB* mib, ULONG ordinal, ULONG length, const void* source) {
    return prvVarLenLocked(mib, ordinal, length, source, nullptr);
}
