/*
 * Keeps per-channel radio information in one array indexed by band and channel number, and serves
 * it by lookup, update and selection. Lookups return addresses inside the table, so a caller sees
 * later updates through its pointer and must drop it before the table is freed. Updates copy a
 * part over the old one and stamp the channel number. Selections walk a band in ascending channel
 * order and list the entries that fit the requested type. The locker is created and freed here but
 * not taken by the other functions, which rely on the caller holding it.
 */
#include "mibchtbl.h"

#include "mibprv.h"

namespace {

// The entry of (band, channel), or null (refused) outside the table.
MIB_CH_ENTRY* prvEntry(MIB_CH_TBL* table, ULONG band, ULONG channel) {
    // The arguments are unsigned, so upper bounds are enough; a UCHAR channel can still be 255,
    // one past the last entry.
    MIB_REFUSE_IF(table == nullptr || band >= MIB_CH_NUM_BANDS || channel >= MIB_CH_NUM_CHANNELS,
                  nullptr);
    return &table->bands[band][channel];
}

// True when all bits of set are present and no bit of clear is. With set 0x01 and clear 0x08,
// flags 0x41 pass and 0x09 fail.
inline bool prvHas(UCHAR flags, UCHAR set, UCHAR clear = 0) {
    return (flags & set) == set && (flags & clear) == 0;
}

// Whether a selection type takes the entry; false in *known for a type
// outside the list.
bool prvSelects(const MIB_CH_ENTRY& e, ULONG type, bool ex, bool* known) {
    *known = true;
    const UCHAR f = e.current.flags;
    // The plain and Ex lists do not overlap: type 10 is known only with ex, and the types in the
    // switch only without it. An unknown type is an error, not an empty selection.
    if (ex) {
        if (type == MIB_CH_SEL_EEPROM_OPEN)
            return (e.eeprom & MIB_CH_EEPROM_USABLE) != 0 && e.tgh.words[0] == 0 &&
                   e.tgh.words[1] == 0;
        *known = false;
        return false;
    }
    switch (type) {
    case MIB_CH_SEL_PASSIVE: return prvHas(f, MIB_CH_FLAG_USABLE, MIB_CH_FLAG_ACTIVE_SCAN);
    case MIB_CH_SEL_ACTIVE: return prvHas(f, MIB_CH_FLAG_USABLE | MIB_CH_FLAG_ACTIVE_SCAN);
    case MIB_CH_SEL_USABLE: return prvHas(f, MIB_CH_FLAG_USABLE);
    // Types overlap: flags 0x49 fit this one and also the plain active and usable types.
    case MIB_CH_SEL_ACTIVE_NVM40:
        return prvHas(f, MIB_CH_FLAG_USABLE | MIB_CH_FLAG_ACTIVE_SCAN | MIB_CH_FLAG_NVM_40);
    case MIB_CH_SEL_PASSIVE_NVM40:
        return prvHas(f, MIB_CH_FLAG_USABLE | MIB_CH_FLAG_NVM_40, MIB_CH_FLAG_ACTIVE_SCAN);
    case MIB_CH_SEL_IBSS: return prvHas(f, MIB_CH_FLAG_USABLE | MIB_CH_FLAG_IBSS);
    case MIB_CH_SEL_USABLE_40: return prvHas(e.currentFat.flags, MIB_CH_FLAG_USABLE);
    default: *known = false; return false;
    }
}

NTSTATUS prvSelect(MIB_CH_TBL* table, ULONG band, ULONG type, UCHAR* count, PVOID* list,
                   bool ex, ULONG scratchTag) {
    // Both output pointers are checked first so that every later refusal leaves a zero count and a
    // null first pointer.
    MIB_REFUSE_IF(count == nullptr || list == nullptr, STATUS_UNSUCCESSFUL);
    *count = 0;
    list[0] = nullptr;
    MIB_REFUSE_IF(table == nullptr || band >= MIB_CH_NUM_BANDS, STATUS_UNSUCCESSFUL);
    // Matches gather here first, so a failure leaves list untouched beyond its cleared first
    // element.
    PVOID* scratch = nullptr;
    const ULONG bytes = MIB_CH_NUM_CHANNELS * sizeof(PVOID);
    OS_MEM_ALLOC(&scratch, bytes, 0, scratchTag);
    if (scratch == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    ULONG n = 0;
    for (ULONG c = 0; c < MIB_CH_NUM_CHANNELS; ++c) {
        MIB_CH_ENTRY& e = table->bands[band][c];
        bool known;
        const bool take = prvSelects(e, type, ex, &known);
        if (!known) {
            OS_MEM_FREE(scratch, bytes, 0);
            return STATUS_UNSUCCESSFUL;
        }
        if (take)
            scratch[n++] = type == MIB_CH_SEL_USABLE_40 && !ex ? static_cast<PVOID>(&e.currentFat)
                                                               : static_cast<PVOID>(&e);
    }
    // Only n pointers are written, with no terminator after them, so callers go by count. At most
    // 255 channels match, which just fits a UCHAR.
    std::memcpy(list, scratch, n * sizeof(PVOID));
    *count = static_cast<UCHAR>(n);
    OS_MEM_FREE(scratch, bytes, 0);
    return STATUS_SUCCESS;
}

// Getters: the address of one part of an entry.
template <class Part>
NTSTATUS prvGetPart(MIB_CH_TBL* table, ULONG band, UCHAR channel, Part** out,
                    Part MIB_CH_ENTRY::*part) {
    MIB_REFUSE_IF(out == nullptr, STATUS_UNSUCCESSFUL);
    *out = nullptr;
    MIB_CH_ENTRY* e = prvEntry(table, band, channel);
    if (e == nullptr) return STATUS_UNSUCCESSFUL;
    *out = &(e->*part);
    return STATUS_SUCCESS;
}

// Setters: copy a part from the source and write the channel number.
template <class Part>
NTSTATUS prvSetPart(MIB_CH_TBL* table, ULONG band, UCHAR channel, const void* source,
                    Part MIB_CH_ENTRY::*part) {
    MIB_REFUSE_IF(source == nullptr, STATUS_UNSUCCESSFUL);
    MIB_CH_ENTRY* e = prvEntry(table, band, channel);
    if (e == nullptr) return STATUS_UNSUCCESSFUL;
    // No length is passed: source must supply sizeof(Part) bytes, which is 1204 for current, 8 for
    // tgh and 4 for eeprom.
    std::memcpy(&(e->*part), source, sizeof(Part));
    // This must follow the copy, which for the current part overwrites the channel byte with the
    // source's.
    e->current.channel = channel;
    return STATUS_SUCCESS;
}

}  // namespace

MIB_CH_TBL* mibChTblConstruct() { return prvMibConstruct<MIB_CH_TBL>(PoolTag("_U10")); }

NTSTATUS mibChTblInitialize(MIB_CH_TBL* table) {
    // A non-null locker marks the table as initialized; a second call would otherwise overwrite
    // the pointer to the first locker.
    MIB_REFUSE_IF(table == nullptr || table->locker != nullptr, STATUS_UNSUCCESSFUL);
    return mibTblLockerConstructAndInit(&table->locker, MIB_LOCK_RANK_CH_TBL);
}

void mibChTblFree(MIB_CH_TBL* table) {
    if (table == nullptr) return;
    // The locker is a separate object reached through the table, so it goes first; the entries are
    // embedded and go with the table.
    mibTblLockerFree(table->locker);
    OS_MEM_FREE(table, sizeof(MIB_CH_TBL), 0);
}

NTSTATUS mibChTlbGetChannelsByType(MIB_CH_TBL* table, ULONG band, ULONG type, UCHAR* count,
                                   PVOID* list) {
    return prvSelect(table, band, type, count, list, false, PoolTag("_U11"));
}

NTSTATUS mibChTlbGetChannelsByTypeEx(MIB_CH_TBL* table, ULONG band, ULONG type, UCHAR* count,
                                     PVOID* list) {
    return prvSelect(table, band, type, count, list, true, PoolTag("_U12"));
}

NTSTATUS mibChTlbGetChannelInfo(MIB_CH_TBL* table, ULONG band, UCHAR channel,
                                MIB_CH_ENTRY** entry) {
    MIB_REFUSE_IF(entry == nullptr, STATUS_UNSUCCESSFUL);
    *entry = prvEntry(table, band, channel);
    return *entry != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS mibChTlbGetChannelCurrentInfo(MIB_CH_TBL* table, ULONG band, UCHAR channel,
                                       MIB_CH_CURRENT_INFO** info) {
    return prvGetPart(table, band, channel, info, &MIB_CH_ENTRY::current);
}

NTSTATUS mibChTlbGetChannelCurrentInfoFat(MIB_CH_TBL* table, ULONG band, UCHAR channel,
                                          MIB_CH_CURRENT_INFO** info) {
    return prvGetPart(table, band, channel, info, &MIB_CH_ENTRY::currentFat);
}

NTSTATUS mibChTlbGetChannelEepromInfo(MIB_CH_TBL* table, ULONG band, UCHAR channel,
                                      ULONG** eeprom) {
    return prvGetPart(table, band, channel, eeprom, &MIB_CH_ENTRY::eeprom);
}

NTSTATUS mibChTlbGetChannelEepromInfoFat(MIB_CH_TBL* table, ULONG band, UCHAR channel,
                                         ULONG** eeprom) {
    return prvGetPart(table, band, channel, eeprom, &MIB_CH_ENTRY::eepromFat);
}

NTSTATUS mibChTlbGetChannelTGhInfo(MIB_CH_TBL* table, ULONG band, UCHAR channel,
                                   MIB_CH_TGH_INFO** tgh) {
    return prvGetPart(table, band, channel, tgh, &MIB_CH_ENTRY::tgh);
}

NTSTATUS mibChTlbGetChannelTGdInfo(MIB_CH_TBL* table, ULONG band, UCHAR channel, ULONG** tgd) {
    return prvGetPart(table, band, channel, tgd, &MIB_CH_ENTRY::tgd);
}

NTSTATUS mibChTlbSetChannelEepromInfo(MIB_CH_TBL* table, ULONG band, UCHAR channel,
                                      const void* source) {
    return prvSetPart(table, band, channel, source, &MIB_CH_ENTRY::eeprom);
}

NTSTATUS mibChTlbSetChannelEepromInfoFat(MIB_CH_TBL* table, ULONG band, UCHAR channel,
                                         const void* source) {
    return prvSetPart(table, band, channel, source, &MIB_CH_ENTRY::eepromFat);
}

NTSTATUS mibChTlbSetChannelTGhInfo(MIB_CH_TBL* table, ULONG band, UCHAR channel,
                                   const void* source) {
    return prvSetPart(table, band, channel, source, &MIB_CH_ENTRY::tgh);
}

// Replaces the 20 MHz information and reports through lost whether a channel that was both usable
// and open to active scan no longer is. Going from flags 0x09 to 0x01 sets lost to 1; going from
// 0x01 to 0x00 leaves it 0, because the channel did not have both bits before.
NTSTATUS mibChTlbSetChannelCurrentInfo(MIB_CH_TBL* table, ULONG band, UCHAR channel,
                                       const void* source, ULONG* lost) {
    MIB_REFUSE_IF(lost == nullptr, STATUS_UNSUCCESSFUL);
    *lost = 0;
    const UCHAR both = MIB_CH_FLAG_USABLE | MIB_CH_FLAG_ACTIVE_SCAN;
    MIB_CH_ENTRY* e = prvEntry(table, band, channel);
    if (e == nullptr) return STATUS_UNSUCCESSFUL;
    // Sampled before the copy, because prvSetPart overwrites these flags in place.
    const bool before = prvHas(e->current.flags, both);
    NTSTATUS status = prvSetPart(table, band, channel, source, &MIB_CH_ENTRY::current);
    if (status != STATUS_SUCCESS) return status;
    if (before && !prvHas(e->current.flags, both)) *lost = 1;
    return STATUS_SUCCESS;
}
