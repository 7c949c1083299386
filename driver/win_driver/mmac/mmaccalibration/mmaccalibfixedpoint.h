// Integer arithmetic of the calibrations: Q7 values (value x 128), rounded
// divisions, sign extension of register fields, square roots of 64-bit sums
// with a first-order correction, and 64-bit signed values held as two words.
#pragma once

#include "wvx/ndis.h"

// A 64-bit two's-complement value as two words.
struct MCALIB_INT64 {
    ULONG low;
    ULONG high;
};
static_assert(sizeof(MCALIB_INT64) == 8);

// out = k r + (k (x - r r)) / (2 r), r = floor(sqrt(x)); returns the second
// term. A result past 32 bits saturates at 0xFFFFFFFF.
ULONG mcalibScaledSqrt64(ULONG low, ULONG high, ULONG k, ULONG* out);
// out = 128 r + (128 (x - r r)) / (2 r) for a signed x >= 0; returns the
// second term. A negative x gives 0; a result past 31 bits saturates.
LONG mcalibQ7Sqrt64(ULONG low, ULONG high, LONG* out);
// The Q7 value rounded to its integer, halves away from zero, in place.
LONG mcalibQ7Round(LONG* value);
LONG* mcalibToQ7(LONG* value);
// out = (a x 128) / b, truncating; a zero divisor gives 0, a quotient past
// 32 bits saturates.
LONG mcalibQ7Div(LONG a, LONG b, LONG* out);
LONG mcalibAbs(LONG a);
// Bits n+1..31 copied from bit n (n 0..30; 31: the value as it is); 0 and
// out untouched for n > 31.
ULONG mcalibSignExtend(ULONG value, ULONG n, LONG* out);
LONG mcalibSignExtendValue(ULONG value, ULONG n);
// The quotient rounded to nearest, halves away from zero; returns 1 (0 with
// out = 0 for a zero divisor). A quotient past 32 bits saturates.
ULONG mcalibDivRound(LONG a, LONG b, LONG* out);

void mcalib64Zero(MCALIB_INT64* v);
void mcalib64FromS32(LONG a, MCALIB_INT64* out);
ULONG mcalib64Low(const MCALIB_INT64* v);
// The low 64 bits of a x b; returns the low word.
ULONG mcalib64Mul(const MCALIB_INT64* a, const MCALIB_INT64* b, MCALIB_INT64* out);
// a / b, signed, truncating; a zero divisor gives 0. Returns the low word.
ULONG mcalib64Div(const MCALIB_INT64* a, const MCALIB_INT64* b, MCALIB_INT64* out);
void mcalib64Add(const MCALIB_INT64* a, const MCALIB_INT64* b, MCALIB_INT64* out);
void mcalib64Sub(const MCALIB_INT64* a, const MCALIB_INT64* b, MCALIB_INT64* out);
void mcalib64Neg(MCALIB_INT64* v);
// Arithmetic shift right by n (64 and more: the sign); returns the low word.
ULONG mcalib64Shr(const MCALIB_INT64* source, ULONG n, MCALIB_INT64* destination);
LONG mcalib64Compare(const MCALIB_INT64* a, const MCALIB_INT64* b);
void mcalibMemZero(PVOID buffer, ULONG length);
