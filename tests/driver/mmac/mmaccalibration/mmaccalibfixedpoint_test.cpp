// The calibrations' integer arithmetic: the documented cases as tables, and
// random inputs held to a reference computed in 128-bit integers (where the
// compiler has them), including the ranges where 32 bits overflow.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "mmac/mmaccalibration/mmaccalibfixedpoint.h"

namespace {

// The split goes through uint64_t so that the right shift brings in zeros even for a negative
// value: -1 becomes low 0xFFFFFFFF and high 0xFFFFFFFF.
MCALIB_INT64 fpTestOf(int64_t v) {
    const auto u = static_cast<uint64_t>(v);
    return {static_cast<ULONG>(u), static_cast<ULONG>(u >> 32)};
}
// The high word is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
// undefined.
int64_t fpTestValue(const MCALIB_INT64& v) {
    return static_cast<int64_t>(static_cast<uint64_t>(v.high) << 32 | v.low);
}

TEST(CalibFixedPoint, RoundingAndDivisionCases) {
    struct Round {
        LONG in, out;
    };
    // Halves round away from zero: 191/128 is 1.49 and gives 1, 192/128 is 1.5 and gives 2. At
    // 0x7FFFFFFF, adding the half (64) in 32 bits would overflow, yet the result must be
    // 0x1000000.
    for (const Round c : {Round{64, 1}, {63, 0}, {-64, -1}, {-63, 0}, {191, 1}, {192, 2}, {0, 0},
                          {0x7FFFFFFF, 0x1000000}, {-0x7FFFFFFF - 1, -0x1000000}}) {
        // The function rounds in place and also returns the result, so both are checked on a copy.
        LONG v = c.in;
        EXPECT_EQ(mcalibQ7Round(&v), c.out) << c.in;
        EXPECT_EQ(v, c.out) << c.in;
    }
    struct Div {
        LONG a, b, out;
    };
    // 5/2 is 2.5 and gives 3, -5/2 gives -3. The lowest LONG divided by -1 is 2^31, which does not
    // fit and saturates to 0x7FFFFFFF.
    for (const Div c : {Div{5, 2, 3}, {-5, 2, -3}, {4, 3, 1}, {5, -2, -3}, {-5, -2, 3}, {1, 3, 0},
                        {0x7FFFFFFF, 1, 0x7FFFFFFF}, {-0x7FFFFFFF - 1, -1, 0x7FFFFFFF}}) {
        // No case expects 99, so an output left unwritten shows up.
        LONG out = 99;
        EXPECT_EQ(mcalibDivRound(c.a, c.b, &out), 1u) << c.a << "/" << c.b;
        EXPECT_EQ(out, c.out) << c.a << "/" << c.b;
    }
    // The quotient is a * 128 / b truncated toward zero: 1/3 is 42.67 and gives 42.
    struct Q7 {
        LONG a, b, out;
    };
    // 2^30 x 128 passes 32 bits: the quotient saturates instead of wrapping.
    for (const Q7 c : {Q7{3, 2, 192}, {-3, 2, -192}, {1, 3, 42}, {1 << 30, 1, 0x7FFFFFFF}, {-(1 << 30), 1, -0x7FFFFFFF - 1}}) {
        LONG out = 0;
        EXPECT_EQ(mcalibQ7Div(c.a, c.b, &out), c.out);
        EXPECT_EQ(out, c.out);
    }
    LONG v = -3;
    EXPECT_EQ(*mcalibToQ7(&v), -384);
    EXPECT_EQ(mcalibAbs(-7), 7);
}

TEST(CalibFixedPoint, ZeroDivisorGivesZero) {
    // The outputs start nonzero to prove that a zero divisor writes 0 rather than leaving them
    // alone. mcalibQ7Div returns the quotient itself; the other two return a success flag.
    LONG out = 5;
    EXPECT_EQ(mcalibQ7Div(7, 0, &out), 0);
    EXPECT_EQ(out, 0);
    out = 5;
    EXPECT_EQ(mcalibDivRound(7, 0, &out), 0u);
    EXPECT_EQ(out, 0);
    MCALIB_INT64 a = fpTestOf(7), zero{0, 0}, q{1, 1};
    EXPECT_EQ(mcalib64Div(&a, &zero, &q), 0u);
    EXPECT_EQ(fpTestValue(q), 0);
}

TEST(CalibFixedPoint, SignExtension) {
    struct Case {
        // n is the index of the sign bit, not a width. In 0xFFFF00FF bit 8 is clear, so the bits
        // above it are cleared and 0xFF remains. An index of 32 is refused and leaves the output
        // at 123.
        ULONG value, n;
        ULONG ok;
        LONG out;
    };
    for (const Case c : {Case{0x8000, 15, 1, -32768}, {0x7FFF, 15, 1, 0x7FFF}, {0x1FF, 8, 1, -1},
                         {0xFFFF00FF, 8, 1, 0xFF}, {0x80000000, 31, 1, -0x7FFFFFFF - 1}, {1, 0, 1, -1},
                         {0x8000, 32, 0, 123}}) {
        LONG out = 123;
        EXPECT_EQ(mcalibSignExtend(c.value, c.n, &out), c.ok) << std::hex << c.value << " " << c.n;
        EXPECT_EQ(out, c.out) << std::hex << c.value << " " << c.n;
        EXPECT_EQ(mcalibSignExtendValue(c.value, c.n), c.ok ? c.out : 0);
    }
}

TEST(CalibFixedPoint, SquareRootCases) {
    LONG q7 = 0;
    // The return value is only the fractional term, the output the whole root. For 2 the integer
    // root is 1 with remainder 1, so the term is 1 * 128 / (2 * 1) = 64 and the root 128 + 64 =
    // 192.
    EXPECT_EQ(mcalibQ7Sqrt64(2, 0, &q7), 64);
    EXPECT_EQ(q7, 192);  // 1.5
    EXPECT_EQ(mcalibQ7Sqrt64(4, 0, &q7), 0);
    EXPECT_EQ(q7, 256);
    EXPECT_EQ(mcalibQ7Sqrt64(0, 0, &q7), 0);
    EXPECT_EQ(q7, 0);
    EXPECT_EQ(mcalibQ7Sqrt64(0, 0x80000000, &q7), 0);  // negative
    EXPECT_EQ(q7, 0);
    ULONG out = 9;
    EXPECT_EQ(mcalibScaledSqrt64(0, 0, 1000, &out), 0u);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(mcalibScaledSqrt64(10, 0, 1000, &out), 166u);  // 3 + 1/6
    EXPECT_EQ(out, 3166u);
    // r = 2^32 - 1, remainder 2r, times k = 2: past 32 bits, saturated.
    EXPECT_EQ(mcalibScaledSqrt64(0xFFFFFFFF, 0xFFFFFFFF, 2, &out), 2u);
    EXPECT_EQ(out, 0xFFFFFFFFu);
    // Only the output saturates; the term returned is still the exact 124.
    EXPECT_EQ(mcalibQ7Sqrt64(0xFFFFFFFF, 0x7FFFFFFF, &q7), 124);  // 2^63 - 1
    EXPECT_EQ(q7, 0x7FFFFFFF);
}

TEST(CalibFixedPoint, SixtyFourBitCases) {
    MCALIB_INT64 a{0xFFFFFFFF, 0}, b{0, 1};
    // The high words decide first; comparing low words alone would give the opposite answer.
    EXPECT_EQ(mcalib64Compare(&a, &b), -1);
    EXPECT_EQ(mcalib64Compare(&b, &a), 1);
    EXPECT_EQ(mcalib64Compare(&a, &a), 0);
    MCALIB_INT64 m = fpTestOf(-1);
    EXPECT_EQ(mcalib64Compare(&m, &a), -1);  // signed high words
    MCALIB_INT64 s{};
    mcalib64Add(&a, &a, &s);  // carry into the high word
    EXPECT_EQ(fpTestValue(s), 0x1FFFFFFFEll);
    mcalib64Sub(&b, &a, &s);  // borrow
    EXPECT_EQ(fpTestValue(s), 1);
    mcalib64FromS32(-5, &s);
    EXPECT_EQ(fpTestValue(s), -5);
    mcalib64Neg(&s);
    EXPECT_EQ(fpTestValue(s), 5);
    MCALIB_INT64 x = fpTestOf(-0x123456789ll), d{};
    // The shift is arithmetic and rounds toward minus infinity, where a division by 16 would give
    // -0x12345678. The low word is returned.
    EXPECT_EQ(mcalib64Shr(&x, 4, &d), static_cast<ULONG>(-0x12345679ll));
    EXPECT_EQ(fpTestValue(d), -0x12345679ll);
    mcalib64Shr(&x, 64, &d);
    EXPECT_EQ(fpTestValue(d), -1);
    mcalib64Zero(&d);
    EXPECT_EQ(fpTestValue(d), 0);
    // The true quotient 2^63 does not fit and wraps back to INT64_MIN, unlike the saturating
    // 32-bit division.
    MCALIB_INT64 lo = fpTestOf(INT64_MIN), minus1 = fpTestOf(-1);
    mcalib64Div(&lo, &minus1, &d);
    EXPECT_EQ(fpTestValue(d), INT64_MIN);
    unsigned char buf[5] = {1, 2, 3, 4, 5};
    mcalibMemZero(buf, 4);
    EXPECT_EQ(buf[3], 0);
    EXPECT_EQ(buf[4], 5);
}

#ifdef __SIZEOF_INT128__
using i128 = __int128;
using u128 = unsigned __int128;

// Integer square root, built from the top bit down while keeping r * r <= x. For x = 10, 4 is
// rejected (16), 2 is kept (4), then 3 is kept (9).
uint64_t fpTestIsqrt(uint64_t x) {
    uint64_t r = 0;
    for (int b = 31; b >= 0; --b) {
        const uint64_t c = r | (1ull << b);
        if (static_cast<u128>(c) * c <= x) r = c;
    }
    return r;
}

TEST(CalibFixedPoint, SquareRootsAgainstWideReference) {
    std::mt19937_64 g(71);
    for (int i = 0; i < 20000; ++i) {
        // Spread over every magnitude, small ones included.
        const uint64_t x = g() >> (g() % 64);
        // Even rounds keep a full 32-bit factor; odd rounds shift by 32 to 63 and so reach small
        // factors too.
        const auto k = static_cast<ULONG>(g() >> (g() % 32 + 32 * (i % 2)));
        const uint64_t r = fpTestIsqrt(x), rem = x - r * r;
        // First-order estimate: sqrt(x) is about r + rem / (2r), scaled by k. As rem is at most
        // 2r, the term never exceeds k and fits a ULONG.
        const u128 term = r == 0 || rem == 0 ? 0 : static_cast<u128>(k) * rem / (2 * r);
        const u128 want = static_cast<u128>(k) * r + term;
        ULONG out = 0;
        ASSERT_EQ(mcalibScaledSqrt64(static_cast<ULONG>(x), static_cast<ULONG>(x >> 32), k, &out), static_cast<ULONG>(term)) << x << " " << k;
        ASSERT_EQ(out, want > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ULONG>(want)) << x << " " << k;
        const uint64_t sx = x >> 1;  // a non-negative signed value
        const uint64_t sr = fpTestIsqrt(sx), srem = sx - sr * sr;
        const i128 sterm = sr == 0 || srem == 0 ? 0 : static_cast<i128>(srem) * 128 / (2 * sr);
        const i128 swant = static_cast<i128>(sr) * 128 + sterm;
        LONG q7 = 0;
        ASSERT_EQ(mcalibQ7Sqrt64(static_cast<ULONG>(sx), static_cast<ULONG>(sx >> 32), &q7), static_cast<LONG>(sterm)) << sx;
        ASSERT_EQ(q7, swant > INT32_MAX ? INT32_MAX : static_cast<LONG>(swant)) << sx;
    }
}

TEST(CalibFixedPoint, ArithmeticAgainstWideReference) {
    std::mt19937_64 g(1106);
    auto sat = [](i128 v) { return static_cast<LONG>(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v); };
    for (int i = 0; i < 20000; ++i) {
        const auto a32 = static_cast<LONG>(static_cast<uint32_t>(g() >> (g() % 33)));
        auto b32 = static_cast<LONG>(static_cast<uint32_t>(g() >> (g() % 33)));
        // The reference divides by b32 too; zero divisors have their own test.
        if (b32 == 0) b32 = 1;
        LONG out = 0;
        ASSERT_EQ(mcalibQ7Div(a32, b32, &out), sat(static_cast<i128>(a32) * 128 / b32)) << a32 << " " << b32;
        // Rounded to nearest, halves away from zero: floor(|a|/|b| + 1/2) with the sign.
        const i128 aa = a32 < 0 ? -static_cast<i128>(a32) : a32, ab = b32 < 0 ? -static_cast<i128>(b32) : b32;
        // For 5/2 this is (10 + 2) / 4 = 3.
        const i128 q = (2 * aa + ab) / (2 * ab);
        mcalibDivRound(a32, b32, &out);
        ASSERT_EQ(out, sat((a32 < 0) != (b32 < 0) ? -q : q)) << a32 << " " << b32;
        LONG r = a32;
        const i128 rq = (aa + 64) / 128;
        ASSERT_EQ(mcalibQ7Round(&r), static_cast<LONG>(a32 < 0 ? -rq : rq)) << a32;

        const auto x = static_cast<int64_t>(g() >> (g() % 64));
        const auto y = static_cast<int64_t>(g() >> (g() % 64)) * (g() % 2 ? -1 : 1);
        const int64_t sx = g() % 2 ? -x : x;
        MCALIB_INT64 ma = fpTestOf(sx), mb = fpTestOf(y), mo{};
        mcalib64Mul(&ma, &mb, &mo);
        // Only the low 64 bits are compared, so an overflowing product must wrap.
        ASSERT_EQ(static_cast<uint64_t>(fpTestValue(mo)), static_cast<uint64_t>(static_cast<u128>(static_cast<i128>(sx) * y)));
        if (y != 0) {
            mcalib64Div(&ma, &mb, &mo);
            ASSERT_EQ(fpTestValue(mo), static_cast<int64_t>(static_cast<i128>(sx) / y)) << sx << " " << y;
        }
        mcalib64Add(&ma, &mb, &mo);
        // The reference adds as unsigned because signed overflow is undefined, while the tested
        // sum has to wrap.
        ASSERT_EQ(fpTestValue(mo), static_cast<int64_t>(static_cast<uint64_t>(sx) + static_cast<uint64_t>(y)));
        mcalib64Sub(&ma, &mb, &mo);
        ASSERT_EQ(fpTestValue(mo), static_cast<int64_t>(static_cast<uint64_t>(sx) - static_cast<uint64_t>(y)));
        ASSERT_EQ(mcalib64Compare(&ma, &mb), sx < y ? -1 : sx > y ? 1 : 0);
        // Counts run to 69 to cover shifts of 64 and more, where only the sign is left.
        const ULONG n = static_cast<ULONG>(g() % 70);
        mcalib64Shr(&ma, n, &mo);
        ASSERT_EQ(fpTestValue(mo), n >= 64 ? (sx < 0 ? -1 : 0) : static_cast<int64_t>(static_cast<i128>(sx) >> n)) << sx << " " << n;
    }
}
#endif

}  // namespace
