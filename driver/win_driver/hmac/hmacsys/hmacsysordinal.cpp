// The system service's statistics OID: identifiers of either MIB read into
// the caller's buffer, and the upper MAC's statistics cleared.
#include <cstring>

#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacsys/hmacsys.h"
#include "hmac/hmacsys/hmacsysprv.h"
#include "mmac/mmacsv/msvordinalmap.h"

namespace {

#pragma pack(push, 1)
// The caller's request entry, packed to 4 bytes because it is read straight from the buffer.
// `length` is the room the caller grants to that value.
struct HSYS_ORDINAL_REQUEST_ENTRY {
    USHORT identifier;
    USHORT length;
};
#pragma pack(pop)
static_assert(sizeof(HSYS_ORDINAL_REQUEST_ENTRY) == 4);

// Both ends belong to the range: {0xF300, 0xF303} names four identifiers.
struct IdRange {
    ULONG first, last;
};
constexpr IdRange kStatisticsRanges[] = {
    {0xF001, 0xF05B}, {0xF300, 0xF303}, {0xF400, 0xF469}, {0xF500, 0xF50A}, {0xF700, 0xF703},
};

}  // namespace

// Works in place: count and entries stay at the front of the buffer and the values are written
// behind them.
NTSTATUS prvHsysReadOrdinal(SERVICE_HEADER* s, OID_REQUEST_BLOCK* b) {
    auto* p = static_cast<UCHAR*>(b->buffer);
    if (p == nullptr || b->length < sizeof(USHORT)) {
        *b->bytesNeeded = sizeof(USHORT);
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    USHORT count;
    std::memcpy(&count, p, sizeof(count));
    // A count of 3 gives 2 + 4 * 3 = 14 bytes. The largest count, 65535, gives 262142, so the sum
    // cannot overflow.
    const ULONG header = sizeof(USHORT) + sizeof(HSYS_ORDINAL_REQUEST_ENTRY) * count;
    // The entries themselves must lie in the buffer.
    if (header > b->length) {
        *b->bytesNeeded = header;
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    ULONG written = header;
    ULONG room = b->length - header;
    UCHAR* out = p + header;
    for (ULONG i = 0; i < count; ++i) {
        HSYS_ORDINAL_REQUEST_ENTRY e;
        std::memcpy(&e, p + sizeof(USHORT) + i * sizeof(e), sizeof(e));
        // Checked before anything is stored, so each branch below may write up to e.length bytes.
        // Two entries of 4 and 8 bytes have a header of 10; with a 12-byte buffer the room is 2,
        // and the size reported is 10 + 4 + 8 = 22.
        if (room < e.length) {
            ULONG needed = written;
            for (ULONG j = i; j < count; ++j) {
                HSYS_ORDINAL_REQUEST_ENTRY later;
                std::memcpy(&later, p + sizeof(USHORT) + j * sizeof(later), sizeof(later));
                needed += later.length;
            }
            *b->bytesNeeded = needed;
            return STATUS_WLAN_LENGTH_MISMATCH;
        }
        const SV_ORDINAL_ENTRY* row = nullptr;
        if (ordinalGetData(e.identifier, &row) != STATUS_SUCCESS || row == nullptr)
            return STATUS_WLAN_BAD_REQUEST;
        ULONG n = 0;
        if (row->ordinal == SV_ORDINAL_NONE || row->ordinal == SV_ORDINAL_TEST) {
            // The no-data word, cut to the entry or zero-padded to it.
            const ULONG noData = HSYS_NO_DATA;
            // With HSYS_NO_DATA at 165, a length of 2 yields A5 00 and a length of 6 yields A5 00
            // 00 00 00 00.
            n = e.length;
            std::memset(out, 0, n);
            std::memcpy(out, &noData, n < sizeof(noData) ? n : sizeof(noData));
        } else if (row->mib == SV_ORDINAL_MIB_HMAC && row->varLen != 0) {
            // The table hands out a pointer to its own record, so the lock is held until the bytes
            // are copied. The record's length must equal the requested one exactly, and a mismatch
            // returns only after the release.
            MIB_LOCK_SET set{};
            set.ordVarLenTbl = s->ordVarLenTbl;
            imibAquireTblLock(s->mib, &set, MIB_ACCESS_READ, __func__);
            PVOID value = nullptr;
            const bool ok = mibOrdVarLenTblGet(s->ordVarLenTbl, row->ordinal, &value) ==
                                STATUS_SUCCESS &&
                            value != nullptr && mibRecordGetLength(value) == e.length;
            if (ok) std::memcpy(out, value, e.length);
            imibReleaseTblLock(s->mib, &set, MIB_ACCESS_READ, __func__);
            if (!ok) return STATUS_UNSUCCESSFUL;
            n = e.length;
        } else if (row->mib == SV_ORDINAL_MIB_HMAC) {
            ULONG v = 0;
            mibOrdTblGet(s->ordTbl, row->ordinal, &v);
            // A length of 2 takes the low two bytes; a length of 8 still yields 4, and the next
            // value follows directly after them.
            n = e.length < sizeof(v) ? e.length : sizeof(v);
            std::memcpy(out, &v, n);
        } else {
            USHORT length = e.length;
            if (hmacAlPtQueryOrdinal(s->fp, row->ordinal, row->varLen, out, &length) !=
                STATUS_SUCCESS)
                return STATUS_UNSUCCESSFUL;
            // Capped at the requested length, so that `out` and `room` cannot run past the checked
            // space.
            n = length < e.length ? length : e.length;
        }
        out += n;
        written += n;
        room -= n;
    }
    *b->bytesDone = written;
    return STATUS_SUCCESS;
}

// One failure does not stop the clearing: the loop goes on through all ranges and the result
// remembers that something failed. Ordinals of the other MIB, those of variable length and the two
// placeholder kinds are passed over without counting as failures.
NTSTATUS prvHsysClearExtOrdinals(SERVICE_HEADER* s) {
    NTSTATUS result = STATUS_SUCCESS;
    for (const IdRange& r : kStatisticsRanges) {
        for (ULONG id = r.first; id <= r.last; ++id) {
            const SV_ORDINAL_ENTRY* row = nullptr;
            if (ordinalGetData(id, &row) != STATUS_SUCCESS || row == nullptr) {
                result = STATUS_UNSUCCESSFUL;
                continue;
            }
            if (row->mib != SV_ORDINAL_MIB_HMAC || row->varLen != 0 ||
                row->ordinal == SV_ORDINAL_NONE || row->ordinal == SV_ORDINAL_TEST)
                continue;
            if (mibOrdTblSet(s->ordTbl, row->ordinal, 0) != STATUS_SUCCESS)
                result = STATUS_UNSUCCESSFUL;
        }
    }
    return result;
}
