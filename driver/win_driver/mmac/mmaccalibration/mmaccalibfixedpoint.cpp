// The calibrations' integer arithmetic. Every intermediate that can pass 32
// bits is carried in 64 (or, for k x remainder, 96) bits, and a result that
// does not fit its word saturates instead of wrapping.
#include "mmac/mmaccalibration/mmaccalibfixedpoint.h"

#include <cstring>

#include "common/utilities/log.h"

namespace {

// Provides integer square roots, divisions, rounding and sign extension for values held as plain
// words, as Q7 fixed point (seven fraction bits) or as 64-bit numbers split into two words. The
// 64-bit routines join the halves into an unsigned value, where wrapping is well defined, work on
// that and split the result again; their operands are read before the output is written, so the
// two may be the same object. Both root functions share one bitwise root and refine it with its
// remainder. No state is kept between calls.
constexpr ULONG kCalQ7Shift = 7;
constexpr LONGLONG kCalQ7One = 1 << kCalQ7Shift;
constexpr LONGLONG kCalLongMax = 0x7FFFFFFF;
constexpr LONGLONG kCalLongMin = -kCalLongMax - 1;
constexpr ULONGLONG kCalUlongMax = 0xFFFFFFFFull;

ULONGLONG prvCalTo64(const MCALIB_INT64* v) { return static_cast<ULONGLONG>(v->high) << 32 | v->low; }
void prvCalFrom64(ULONGLONG x, MCALIB_INT64* out) {
    out->low = static_cast<ULONG>(x);
    out->high = static_cast<ULONG>(x >> 32);
}
LONGLONG prvCalSigned(ULONGLONG x) {
    // Two's complement without relying on the conversion's implementation.
    return x >> 63 ? -static_cast<LONGLONG>(~x) - 1 : static_cast<LONGLONG>(x);
}
LONG prvCalSaturate(LONGLONG v) {
    return static_cast<LONG>(v > kCalLongMax ? kCalLongMax : v < kCalLongMin ? kCalLongMin : v);
}

// floor(sqrt(x)) bit by bit; rem = x - r r.
ULONGLONG prvCalSqrt(ULONGLONG x, ULONGLONG* rem) {
    ULONGLONG r = 0, left = x;
    for (int d = 31; d >= 0; --d) {
        const ULONGLONG u = 1ull << d;
        // Adding u to r enlarges the square by (2r + u)u, so left stays equal to x - r r without a
        // multiplication. For x = 10, u = 2 takes 4 and u = 1 takes 5, giving r = 3 and a
        // remainder of 1.
        const ULONGLONG step = (2 * r + u) << d;
        if (left >= step) {
            r += u;
            left -= step;
        }
    }
    *rem = left;
    return r;
}

// floor(k x n / d) for n <= d (so the quotient fits k's word): the product
// takes up to 66 bits.
ULONGLONG prvCalMulDiv(ULONG k, ULONGLONG n, ULONGLONG d) {
    const ULONGLONG lo = static_cast<ULONGLONG>(k) * static_cast<ULONG>(n);
    const ULONGLONG mid = static_cast<ULONGLONG>(k) * (n >> 32);  // n < 2^34: a small factor
    ULONGLONG productLo = lo + (mid << 32);
    // A sum smaller than one of its addends has wrapped, which is the carry into the high half.
    ULONGLONG productHi = (mid >> 32) + (productLo < lo ? 1 : 0);
    ULONGLONG q = 0, r = 0;
    for (int bit = 127; bit >= 0; --bit) {
        const ULONGLONG in = bit >= 64 ? productHi >> (bit - 64) & 1 : productLo >> bit & 1;
        // Long division, one bit at a time: r stays below d between steps, and the callers' d is
        // below 2^33, so the shift loses nothing.
        r = r << 1 | in;
        if (r >= d) {
            r -= d;
            if (bit < 64) q |= 1ull << bit;
        }
    }
    return q;
}

}  // namespace

ULONG mcalibScaledSqrt64(ULONG low, ULONG high, ULONG k, ULONG* out) {
    if (out == nullptr) {
        LOG_TRACE();
        return 0;
    }
    ULONGLONG rem = 0;
    const ULONGLONG r = prvCalSqrt(static_cast<ULONGLONG>(high) << 32 | low, &rem);
    // First-order correction: sqrt(r r + rem) is about r + rem / 2r. The remainder never exceeds
    // 2r, which meets the helper's n <= d. With x = 10 and k = 100 the term is 100 / 6 = 16 and
    // the output 316. Only the term is returned; the root goes through out.
    const ULONGLONG term = r == 0 || rem == 0 ? 0 : prvCalMulDiv(k, rem, 2 * r);
    const ULONGLONG v = static_cast<ULONGLONG>(k) * r + term;
    *out = static_cast<ULONG>(v > kCalUlongMax ? kCalUlongMax : v);
    return static_cast<ULONG>(term);
}

LONG mcalibQ7Sqrt64(ULONG low, ULONG high, LONG* out) {
    if (out == nullptr) {
        LOG_TRACE();
        return 0;
    }
    const MCALIB_INT64 x{low, high};
    if (x.high >> 31) {
        LOG_TRACE();  // no root of a negative value
        *out = 0;
        return 0;
    }
    ULONGLONG rem = 0;
    const ULONGLONG r = prvCalSqrt(prvCalTo64(&x), &rem);
    // Same correction in Q7: for x = 10 it is 128 / 6 = 21, so the output is 384 + 21 = 405, about
    // 3.16.
    const LONGLONG term = r == 0 || rem == 0 ? 0 : static_cast<LONGLONG>(rem * kCalQ7One / (2 * r));
    *out = prvCalSaturate(static_cast<LONGLONG>(r) * kCalQ7One + term);
    return static_cast<LONG>(term);
}

LONG mcalibQ7Round(LONG* value) {
    if (value == nullptr) {
        LOG_TRACE();
        return 0;
    }
    const LONGLONG v = *value;
    // Rounds halves away from zero by working on the magnitude: 192 (1.5) becomes 2 and -192
    // becomes -2. The 64-bit copy lets the most negative LONG be negated.
    const LONGLONG r = ((v < 0 ? -v : v) + kCalQ7One / 2) / kCalQ7One;
    *value = static_cast<LONG>(v < 0 ? -r : r);
    return *value;
}

LONG* mcalibToQ7(LONG* value) {
    // Shifted as unsigned because left-shifting a negative signed value is undefined before C++20;
    // -3 becomes -384.
    if (value != nullptr) *value = static_cast<LONG>(static_cast<ULONG>(*value) << kCalQ7Shift);
    return value;
}

LONG mcalibQ7Div(LONG a, LONG b, LONG* out) {
    LONG q = 0;
    if (b == 0)
        LOG_TRACE();
    else
        q = prvCalSaturate(static_cast<LONGLONG>(a) * kCalQ7One / b);
    if (out != nullptr) *out = q;
    return q;
}

LONG mcalibAbs(LONG a) { return a < 0 ? static_cast<LONG>(0u - static_cast<ULONG>(a)) : a; }

// n is the index of the sign bit, not the field's width: with n = 9, 0x200 becomes -512 and 0x1FF
// stays 511. An n above 31 returns 0 and leaves out untouched.
ULONG mcalibSignExtend(ULONG value, ULONG n, LONG* out) {
    if (n > 31 || out == nullptr) return 0;
    ULONG v = value;
    // Bit 31 is already the word's sign, and n = 31 would make the shift below 32 wide, which is
    // undefined.
    if (n < 31) {
        const ULONG above = ~0u << (n + 1);
        v = (value >> n & 1) ? value | above : value & ~above;
    }
    *out = static_cast<LONG>(v);
    return 1;
}

// A rejected n also yields 0, so the result alone does not tell it from a real zero.
LONG mcalibSignExtendValue(ULONG value, ULONG n) {
    LONG v = 0;
    return mcalibSignExtend(value, n, &v) ? v : 0;
}

ULONG mcalibDivRound(LONG a, LONG b, LONG* out) {
    if (out == nullptr) return 0;
    if (b == 0) {
        LOG_TRACE();
        *out = 0;
        return 0;
    }
    const LONGLONG aa = a < 0 ? -static_cast<LONGLONG>(a) : a;
    const LONGLONG ab = b < 0 ? -static_cast<LONGLONG>(b) : b;
    // Adding half the divisor, with both sides doubled to stay whole, rounds halves away from
    // zero: 7 / 2 is (14 + 2) / 4 = 4, and -7 / 2 is -4.
    const LONGLONG q = (2 * aa + ab) / (2 * ab);
    *out = prvCalSaturate((a < 0) != (b < 0) ? -q : q);
    return 1;
}

void mcalib64Zero(MCALIB_INT64* v) {
    if (v != nullptr) *v = {0, 0};
}

void mcalib64FromS32(LONG a, MCALIB_INT64* out) {
    if (out != nullptr) *out = {static_cast<ULONG>(a), a < 0 ? 0xFFFFFFFFu : 0u};
}

ULONG mcalib64Low(const MCALIB_INT64* v) { return v == nullptr ? 0 : v->low; }

ULONG mcalib64Mul(const MCALIB_INT64* a, const MCALIB_INT64* b, MCALIB_INT64* out) {
    if (a == nullptr || b == nullptr || out == nullptr) return 0;
    prvCalFrom64(prvCalTo64(a) * prvCalTo64(b), out);  // the low 64 bits, signed or not
    return out->low;
}

ULONG mcalib64Div(const MCALIB_INT64* a, const MCALIB_INT64* b, MCALIB_INT64* out) {
    if (a == nullptr || b == nullptr || out == nullptr) return 0;
    const ULONGLONG ua = prvCalTo64(a), ub = prvCalTo64(b);
    if (ub == 0) {
        LOG_TRACE();
        prvCalFrom64(0, out);
        return 0;
    }
    const bool negative = (ua >> 63) != (ub >> 63);
    // Dividing magnitudes and restoring the sign afterwards truncates toward zero, so -7 / 2 is
    // -3.
    const ULONGLONG ma = ua >> 63 ? 0 - ua : ua, mb = ub >> 63 ? 0 - ub : ub;
    const ULONGLONG q = ma / mb;  // the most negative value over -1 wraps to itself
    prvCalFrom64(negative ? 0 - q : q, out);
    return out->low;
}

void mcalib64Add(const MCALIB_INT64* a, const MCALIB_INT64* b, MCALIB_INT64* out) {
    if (a != nullptr && b != nullptr && out != nullptr) prvCalFrom64(prvCalTo64(a) + prvCalTo64(b), out);
}

void mcalib64Sub(const MCALIB_INT64* a, const MCALIB_INT64* b, MCALIB_INT64* out) {
    if (a != nullptr && b != nullptr && out != nullptr) prvCalFrom64(prvCalTo64(a) - prvCalTo64(b), out);
}

void mcalib64Neg(MCALIB_INT64* v) {
    if (v != nullptr) prvCalFrom64(0 - prvCalTo64(v), v);
}

ULONG mcalib64Shr(const MCALIB_INT64* source, ULONG n, MCALIB_INT64* destination) {
    if (source == nullptr || destination == nullptr) return 0;
    const ULONGLONG x = prvCalTo64(source);
    const ULONGLONG sign = x >> 63 ? ~0ull : 0;
    ULONGLONG v = sign;
    // Zero is handled apart because the sign fill would then shift by 64, which is undefined; from
    // 64 up only sign bits remain. The shift rounds down, unlike the division: -5 by one place is
    // -3.
    if (n == 0)
        v = x;
    else if (n < 64)
        v = x >> n | sign << (64 - n);
    prvCalFrom64(v, destination);
    return destination->low;
}

LONG mcalib64Compare(const MCALIB_INT64* a, const MCALIB_INT64* b) {
    // Null operands give the same answer as equal ones.
    if (a == nullptr || b == nullptr) return 0;
    const LONGLONG x = prvCalSigned(prvCalTo64(a)), y = prvCalSigned(prvCalTo64(b));
    return x < y ? -1 : x > y ? 1 : 0;
}

void mcalibMemZero(PVOID buffer, ULONG length) {
    if (buffer != nullptr && length != 0) std::memset(buffer, 0, length);
}
