/*
 * Lets settings stored as text replace their numeric twins in the MIB's registry tables.
 * utilApplyRegStrOverrides fetches both tables and walks the caller's rows, and
 * utilApplyRegStrOverride copies, parses and limit-checks each text before it writes the numeric
 * slot.
 */
#include "common/utilities/utilregstr.h"

#include "common/mib/mib.h"
#include "common/utilities/log.h"

namespace {

enum class DecParse { Number, NotANumber, TooLarge };

DecParse prvParseDecimal(const char* text, ULONG* value) {
    uint64_t v = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return DecParse::NotANumber;
        v = v * 10 + static_cast<uint64_t>(*c - '0');
        // Checking after each digit keeps v below 2^36 before the next test, so the 64-bit value
        // cannot wrap however long the text is.
        if (v > 0xFFFFFFFFull) return DecParse::TooLarge;
    }
    *value = static_cast<ULONG>(v);
    return DecParse::Number;
}

}  // namespace

void utilDecStrToUint(const char* text, ULONG* value) {
    if (text == nullptr || value == nullptr) return;
    prvParseDecimal(text, value);
}

void utilApplyRegStrOverride(const MIB_REG_STR_ENTRY* entry, ULONG limit, ULONG* destination) {
    if (destination == nullptr || entry == nullptr || entry->length == 0) return;
    // The text is NUL-terminated within its slot, whatever the length says.
    char text[MIB_REG_STR_TEXT_LEN];
    const ULONG n = entry->length < MIB_REG_STR_TEXT_LEN ? entry->length : MIB_REG_STR_TEXT_LEN - 1;
    for (ULONG i = 0; i < n; ++i) text[i] = entry->text[i];
    text[n] = '\0';
    // Text that is not a number gives 0; a number too large for 32 bits is
    // refused (it would wrap into range).
    ULONG value = 0;
    if (prvParseDecimal(text, &value) == DecParse::TooLarge) return;
    if (value <= limit) *destination = value;
}

NTSTATUS utilApplyRegStrOverrides(MIB* mib, const UTIL_REG_STR_OVERRIDE* rows, ULONG count) {
    MIB_REG_STR_TBL* strings = nullptr;
    MIB_REG_TBL* values = nullptr;
    // Both pointers start out null, so a null MIB ends in the same check as a missing table.
    if (mib != nullptr) {
        mibGetRegStrTbl(mib, &strings);
        mibGetRegTbl(mib, &values);
    }
    if (strings == nullptr || values == nullptr || rows == nullptr) {
        LOG_TRACE();
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    for (ULONG i = 0; i < count; ++i) {
        const UTIL_REG_STR_OVERRIDE& r = rows[i];
        if (strings->entries == nullptr || values->values == nullptr || r.stringId > strings->count ||
            r.numericId > values->count) {
            // A bad row does not stop the later ones and does not change the returned status; the
            // log is its only trace.
            LOG_TRACE();
            continue;
        }
        utilApplyRegStrOverride(&strings->entries[r.stringId], r.limit, &values->values[r.numericId]);
    }
    return STATUS_SUCCESS;
}
