// Diagnostic text buffers, text conversions and fixed-point arithmetic.
#include <cstdarg>
#include <cstring>

#include "log.h"
#include "util.h"
#include "wlanstatus.h"

namespace {

// The -1 lets callers check a character and fetch its value with the same call.
int prvHexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Integer square root, found bit by bit from bit `topBit` down.
ULONGLONG prvIsqrt(ULONGLONG a, int topBit) {
    // topBit limits the root: 15 is enough for 32-bit input and 31 for 64-bit input, where t * t
    // still fits 64 bits. For 10 the bits of 2 and 1 are kept, giving 3.
    ULONGLONG r = 0;
    for (int bit = topBit; bit >= 0; --bit) {
        const ULONGLONG t = r | (1ull << bit);
        if (t * t <= a) r = t;
    }
    return r;
}

// Callers pass widened 32-bit values, so the negation cannot overflow.
LONGLONG prvAbs64(LONGLONG v) { return v < 0 ? -v : v; }

}  // namespace

// ---- Text buffers -------------------------------------------------------------------------

int utilBufferPrintf(TEXT_BUFFER* buffer, const char* format, ...) {
    if (buffer == nullptr || buffer->base == nullptr || format == nullptr) return -1;
    if (buffer->size == 0) return -1;
    if (buffer->used >= buffer->size) {
        // Full already: keep it terminated and the count inside.
        buffer->used = buffer->size - 1;
        buffer->base[buffer->used] = '\0';
        return -1;
    }
    const ULONG room = buffer->size - buffer->used;
    va_list args;
    va_start(args, format);
    const int n = _vsnprintf(buffer->base + buffer->used, room, format, args);
    va_end(args);
    // _vsnprintf returns a negative number when the text is cut, and exactly room when it fits
    // without its terminator, so both count as cut.
    if (n < 0 || static_cast<ULONG>(n) >= room) {
        // Cut: what fitted stays, terminated at the buffer's last byte.
        buffer->used = buffer->size - 1;
        buffer->base[buffer->used] = '\0';
        return -1;
    }
    // The terminator is not counted, so the next call writes over it and the texts join up.
    buffer->used += static_cast<ULONG>(n);
    return n;
}

// Hands out consecutive pieces of one buffer under its lock, which must be initialised beforehand.
// Pieces are not aligned: after a 3-byte piece the next starts at offset 3.
NTSTATUS prvPLOVallocFromBuffer(UTIL_LINEAR_BUFFER* buffer, ULONG length, PVOID* out) {
    if (buffer == nullptr || out == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (length == 0) {
        *out = nullptr;
        return STATUS_SUCCESS;
    }
    NTSTATUS status = STATUS_SUCCESS;
    NdisAcquireSpinLock(&buffer->lock);
    // Comparing with the space left avoids computing used + length, which could wrap for a huge
    // length. On failure *out is not written.
    if (buffer->used > buffer->size || length > buffer->size - buffer->used) {
        status = STATUS_UNSUCCESSFUL;
    } else {
        *out = buffer->base + buffer->used;
        buffer->used += length;
    }
    NdisReleaseSpinLock(&buffer->lock);
    return status;
}

// ---- Text and numbers ---------------------------------------------------------------------

BOOLEAN utilHexStringToBytes(const char* text, USHORT length, UCHAR* out) {
    if (text == nullptr || out == nullptr) return FALSE;
    // The whole text is checked first, so bad input leaves out untouched.
    for (USHORT i = 0; i < length; ++i)
        if (prvHexDigit(text[i]) < 0) return FALSE;
    // Digits are taken in pairs and an odd last digit is dropped: "ABC" yields the single byte
    // 0xAB.
    for (USHORT i = 0; i + 1 < length; i += 2)
        out[i / 2] = static_cast<UCHAR>((prvHexDigit(text[i]) << 4) | prvHexDigit(text[i + 1]));
    return TRUE;
}

void utilByteToHexChars(UCHAR value, char* out) {
    // Writes exactly two characters and no terminator.
    if (out == nullptr) return;
    constexpr char kDigits[] = "0123456789ABCDEF";
    out[0] = kDigits[value >> 4];
    out[1] = kDigits[value & 0xF];
}

USHORT utilHexStringToInteger(const char* text, USHORT length) {
    if (text == nullptr) return UTIL_HEX_STRING_INVALID;
    USHORT v = 0;
    for (USHORT i = 0; i < length; ++i) {
        const int d = prvHexDigit(text[i]);
        if (d < 0) return UTIL_HEX_STRING_INVALID;
        // Only the last four digits survive in 16 bits, so "12345" gives 0x2345. Empty text gives
        // 0.
        v = static_cast<USHORT>((v << 4) | d);
    }
    return v;
}

LONG utilDecStringToInteger(const char* text, USHORT length) {
    if (text == nullptr || length == 0) return 0;
    ULONG value = 0, scale = 1;
    // Works from the right and stops at the first non-digit, so "-42" collects 42 and then meets
    // the sign, and "12a34" gives 34. Unsigned arithmetic makes long numbers wrap instead of
    // overflowing.
    for (USHORT i = length; i-- > 0;) {
        const char c = text[i];
        if (c < '0' || c > '9') break;
        value += static_cast<ULONG>(c - '0') * scale;
        scale *= 10;
    }
    if (text[0] == '-') value = 0u - value;
    return static_cast<LONG>(value);
}

NTSTATUS utilStrnLen(const char* text, ULONG maximum, ULONG* length) {
    // A maximum of 2^31 or more is refused as negative. Text without a terminator in range reports
    // the maximum as its length.
    if (text == nullptr || length == nullptr || static_cast<LONG>(maximum) <= 0)
        return STATUS_UNSUCCESSFUL;
    ULONG n = 0;
    while (n < maximum && text[n] != '\0') ++n;
    *length = n;
    return STATUS_SUCCESS;
}

char* utilStrnCpy(char* destination, const char* source, ULONG size) {
    if (destination == nullptr) return nullptr;
    // A null source leaves the destination alone unless the size is 1, when it becomes an empty
    // string; with size 0 nothing is written.
    if (source == nullptr || size <= 1) {
        if (size == 1) destination[0] = '\0';
        return destination;
    }
    ULONG i = 0;
    for (; i + 1 < size && source[i] != '\0'; ++i) destination[i] = source[i];
    destination[i] = '\0';
    return destination;
}

NTSTATUS utilIeIdsToString(const UCHAR* elements, ULONG length, char* text, ULONG textSize) {
    if (elements == nullptr || text == nullptr || textSize == 0) return STATUS_UNSUCCESSFUL;
    ULONG used = 0;
    text[0] = '\0';
    // Only whole element headers are read.
    for (ULONG at = 0; at + 2 <= length; at += 2u + elements[at + 1]) {
        // The longest item is a separator and three digits, five characters in all.
        char item[8];
        ULONG n = 0;
        if (used != 0) {
            item[n++] = ',';
            item[n++] = ' ';
        }
        const UCHAR id = elements[at];
        if (id >= 100) item[n++] = static_cast<char>('0' + id / 100);
        if (id >= 10) item[n++] = static_cast<char>('0' + id / 10 % 10);
        item[n++] = static_cast<char>('0' + id % 10);
        // The extra 1 is for the terminator. An id that does not fit is left out whole, while the
        // earlier ones stay in the text.
        if (used + n + 1 > textSize) {
            text[textSize - 1] = '\0';
            return STATUS_UNSUCCESSFUL;
        }
        std::memcpy(text + used, item, n);
        used += n;
        text[used] = '\0';
    }
    return STATUS_SUCCESS;
}

// ---- Fixed point -------------------------------------------------------------------------------

void utilSqrtFixed7(ULONG a, ULONG* out) {
    if (out == nullptr) return;
    // The fraction is estimated as (a - r * r) / (2 * r). For 10, r is 3 and the result is 384 +
    // 21 = 405, about 3.16 in units of 1/128. A zero root skips this division.
    const ULONG r = static_cast<ULONG>(prvIsqrt(a, 15));
    if (r == 0 || r * r == a)
        *out = r * 128;
    else
        *out = r * 128 + ((a - r * r) * 128) / (2 * r);
}

void utilSqrt64Fixed7(LONGLONG a, LONG* out) {
    if (out == nullptr) return;
    // Negative input is treated as 0. The result fits a LONG only while a stays well below 2^48.
    const LONGLONG r = a <= 0 ? 0 : static_cast<LONGLONG>(prvIsqrt(static_cast<ULONGLONG>(a), 31));
    LONGLONG v = r * 128;
    if (r != 0 && r * r != a) v += ((a - r * r) * 128) / (2 * r);
    *out = static_cast<LONG>(v);
}

void utilSqrt64Scaled(ULONGLONG a, ULONG factor, ULONG* out) {
    if (out == nullptr) return;
    const ULONGLONG r = prvIsqrt(a, 31);
    // The same estimate with a scale chosen by the caller: 10 with factor 100 gives 300 + 16 =
    // 316.
    ULONGLONG v = static_cast<ULONGLONG>(factor) * r;
    if (r != 0 && r * r != a) v += (static_cast<ULONGLONG>(factor) * (a - r * r)) / (2 * r);
    *out = static_cast<ULONG>(v);
}

LONG utilRoundFixed7(LONG* value) {
    if (value == nullptr) return 0;
    const LONGLONG v = *value;
    // Rounding the magnitude sends halves away from zero for both signs: 192 becomes 2 and -192
    // becomes -2.
    const LONGLONG r = (prvAbs64(v) + 64) / 128;
    *value = static_cast<LONG>(v < 0 ? -r : r);
    return *value;
}

LONG utilRoundShiftRight(LONG* value, ULONG n) {
    if (value == nullptr) return 0;
    const LONGLONG v = *value;
    LONGLONG r;
    // Zero is handled apart because n - 1 would be an invalid shift, and large n because the
    // 64-bit shift would run out of range. Halves go away from zero: -6 with n 2 becomes -2.
    if (n == 0)
        r = prvAbs64(v);
    else if (n > 62)
        r = 0;
    else
        r = (prvAbs64(v) + (1ll << (n - 1))) >> n;
    *value = static_cast<LONG>(v < 0 ? -r : r);
    return *value;
}

void utilToFixed7(LONG* value) {
    // Multiplying as unsigned makes large values wrap rather than overflow a signed type.
    if (value != nullptr) *value = static_cast<LONG>(static_cast<ULONG>(*value) * 128u);
}

LONG utilDivFixed7(LONG a, LONG b, LONG* out) {
    // A zero divisor has no quotient: 0 rather than a trap.
    const LONG q = b == 0 ? 0 : static_cast<LONG>(static_cast<LONGLONG>(a) * 128 / b);
    if (out != nullptr) *out = q;
    return q;
}

LONG utilAbs(LONG value) {
    // Negating as unsigned avoids signed overflow; the most negative LONG comes back unchanged.
    return value < 0 ? static_cast<LONG>(0u - static_cast<ULONG>(value)) : value;
}

ULONG utilSignExtend(ULONG value, ULONG bit, ULONG* out) {
    if (bit > 31 || out == nullptr) return 0;
    // Bit 31 is already the sign, and the mask below would need an undefined shift by 32.
    if (bit == 31) {
        *out = value;
        return 1;
    }
    // The bits above the sign bit are all set or all cleared. With bit 4, 0x1F becomes 0xFFFFFFFF
    // and 0x2F becomes 0x0F.
    const ULONG above = ~0u << (bit + 1);
    *out = (value & (1u << bit)) ? value | above : value & ~above;
    return 1;
}
