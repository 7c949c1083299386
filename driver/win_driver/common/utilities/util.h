// Shared utilities: waits, lists and record routines, rates and channels,
// beacon time, text buffers and conversions, fixed point, expected throughput.
#pragma once

#include "wvx/ndis.h"

struct MIB;

// ---- Initialisation -----------------------------------------------------------------
constexpr ULONG UTIL_LOOKASIDE_SIZE = 20;
// Registers the 20-byte lookaside list ("ZelH", 32 reserved blocks). The rate
// look-up tables are constant data and need no building.
void utilInitialize();

// ---- Waits ----------------------------------------------------------------------------
// Stalls the processor above passive level; sleeps at passive level.
void utilDelayUSec(ULONG microseconds);

// ---- Locked list ---------------------------------------------------------------------------
struct UTIL_LIST_NODE {
    UTIL_LIST_NODE* next;
};

struct UTIL_LIST {
    UTIL_LIST_NODE* head;
    UTIL_LIST_NODE* tail;
    USHORT count;
};

// The caller's lock record {spin lock, saved IRQL} goes with every call.
void utilListInit(UTIL_LIST* list);
USHORT utilListGetCount(const UTIL_LIST* list);
void utilListAppendLocked(UTIL_LIST* list, UTIL_LIST_NODE* node, NDIS_SPIN_LOCK* lock);
UTIL_LIST_NODE* utilListPopFrontLocked(UTIL_LIST* list, NDIS_SPIN_LOCK* lock);

// ---- Record routines ---------------------------------------------------------------------
using UTIL_COMPARE_FN = LONG (*)(const void* a, const void* b);
using UTIL_SWAP_FN = void (*)(void* a, void* b);
// Passes over neighbouring pairs until one swaps nothing. With the flag set a
// pair is swapped when compare is positive (ascending), else when negative.
void utilBubbleSort(UCHAR ascending, ULONG count, void* array, ULONG recordSize,
                    UTIL_COMPARE_FN compare, UTIL_SWAP_FN swap);
// Byte copy that is safe for overlapping ranges.
void utilMemMove(void* destination, const void* source, ULONG length);
void utilSwapBuffers(void* a, void* b, ULONG length);

// ---- Rates ----------------------------------------------------------------------------
// Firmware rate codes: OFDM 6..54 Mbit/s = 13, 15, 5, 7, 9, 11, 1, 3; CCK 1, 2,
// 5.5, 11 Mbit/s = 10, 20, 55, 110; HT = 0x100 | MCS. Rate index: 0..7 OFDM,
// 8..11 CCK, 12 + MCS for HT. Supported-rate values in 500 kbit/s, bit 0x80 basic.
// Rate-set mask: byte 0 OFDM basic, byte 1 CCK basic, byte 2 OFDM other,
// byte 3 CCK other; bit i = the group's i-th rate.
constexpr ULONG UTIL_RATE_HT = 0x100;
constexpr ULONG UTIL_RATE_HT_40MHZ = 0x400;
constexpr ULONG UTIL_RATE_HT_SHORT_GI = 0x2000;
constexpr ULONG UTIL_NUM_RATE_INDEXES = 36;
constexpr ULONG UTIL_INVALID_RATE_INDEX = 0xFF;
constexpr UCHAR UTIL_RATE_BASIC = 0x80;
constexpr UCHAR UTIL_HT_MEMBERSHIP_SELECTOR = 127;
constexpr UCHAR UTIL_IE_SUPPORTED_RATES = 1;
constexpr UCHAR UTIL_IE_EXTENDED_RATES = 50;
constexpr ULONG UTIL_MAX_RATES_IN_IE = 8;

// A group (multicast or broadcast) address: bit 0 of its first octet.
inline bool utilIsGroupAddress(const UCHAR* address) { return (address[0] & 1) != 0; }

void utilUCodeRateToIndex(ULONG code, ULONG* index);  // UTIL_INVALID_RATE_INDEX for no rate
ULONG utilUCodeRateToLegacyIndex(ULONG code);
BOOLEAN utilIsOfdmUCodeRate(ULONG legacyCode);
void utilGetRateMaskBit(ULONG code, UCHAR* isOfdm, UCHAR* bit);
ULONG utilUCodeRateToMbps(ULONG code);
UCHAR UCodeCckMaskOffestToSupportedRate(ULONG bit);
UCHAR UCodeOfdmMaskOffestToSupportedRate(ULONG bit);
NTSTATUS utilGetHighestUCodeRate(UCHAR groupMask, UCHAR ofdm, ULONG* code);
NTSTATUS utilGetLowestBasicUCodeRate(UCHAR groupMask, UCHAR ofdm, ULONG* code);

struct UTIL_RATE_RECORD {
    ULONG legacyMask;  // basic-half rate-set bits
    ULONG htMask;      // HT MCS bits
};
NTSTATUS utilFromIntToRate(UCHAR legacyOnly, ULONG mbps, UTIL_RATE_RECORD* out);
NTSTATUS utilGetIdByRate(PVOID context, USHORT rate, USHORT* id);
// In units of 100 bit/s; 0 for an index outside 0..35.
ULONG utilGetPhyRateByIndex(ULONG rateIndex, UCHAR is40MHz, UCHAR shortGi);

// Rates elements: {id, length, length rate values}.
NTSTATUS utilGetRateMaskFromRatesIe(const UCHAR* ratesIe, ULONG* rateSetMask,
                                    UCHAR* unrecognisedBasic);
// Writes the length and at most 8 rates; the id is the caller's.
void utilSupportedRatesToIe(UCHAR* element, ULONG rateSetMask, ULONG htRates, UCHAR mix,
                            ULONG* remainingMask);
NTSTATUS utilIsRateInMask(ULONG rateSetMask, UCHAR membership, ULONG phyKind, UCHAR ofdmToo,
                          UCHAR rate, UCHAR* inMask);

struct UTIL_RATES_COMPATIBILITY {
    ULONG rateSetMask;
    UCHAR membership;
    ULONG phyKind;
    UCHAR ofdmToo;
    const UCHAR* ratesIe;
    UCHAR* compatible;
};
NTSTATUS utilAreRatesCompatible(const UTIL_RATES_COMPATIBILITY* query);
NTSTATUS utilIsMandatoryHtRates(const UCHAR* ratesIe, UCHAR* flag);
ULONG utilGetHighestRateMbps(ULONG mask, UCHAR ofdm, UCHAR ht);
NTSTATUS utilGetMaxCommonRateMbps(ULONG rateSetMaskA, ULONG rateSetMaskB, ULONG htMaskA,
                                  ULONG htMaskB, ULONG* mbps);
NTSTATUS utilGetMaxRate(ULONG rateSetMask, ULONG htMask, ULONG* mbps);
ULONG utilFindHighestBitInBitmap(ULONG map);

// The link-quality record whose index words w1..w12 are filled.
struct UTIL_RATE_TABLE_INDEXES {
    UCHAR mode;
    UCHAR secondStream;
    UCHAR reserved[2];
    ULONG w[12];  // w[0] is w1
};
void utilGetRateTableIndexes(ULONG code, ULONG flags, UTIL_RATE_TABLE_INDEXES* record);

// ---- Bands and PHY types --------------------------------------------------------------------
void utilBandToPhyCodes(ULONG band, ULONG flag, ULONG* a, ULONG* b);
struct UTIL_NETWORK_TYPES {
    ULONG count;
    ULONG types[3];
};
void utilMapTypeKindToCode(ULONG type, ULONG kind, UCHAR* code, UTIL_NETWORK_TYPES* descriptor);

// ---- Channels ----------------------------------------------------------------------------
// Centre frequency in kHz: 2.4 GHz channels 1..13 and 14, 4.9 GHz channels
// 183..196, 5 GHz channels 34..165; 0 for any other channel.
ULONG utilChannelToFrequency(ULONG channel);
// 0 for a frequency that is no channel's.
ULONG utilFrequencyToChannel(ULONG kHz);
BOOLEAN utilIs5GHzChannel(ULONG channel);

// ---- Beacon time (the lower MAC's device format) -------------------------------------------
ULONG utiluSec2BeaconInterval(ULONG microseconds, ULONG beaconIntervalTu, MIB* mib);
ULONG utilAddBeaconTime(ULONG a, ULONG b, ULONG beaconIntervalTu, MIB* mib);

// ---- Numbers --------------------------------------------------------------------------------
// Pieces of at most `maximum` bytes: count := ceil(length / maximum) (1 for an
// empty frame), piece length := length / count. A maximum of 0 means one piece.
void utilCalcFragmentation(USHORT length, USHORT* fragmentLength, ULONG* count, USHORT maximum);
// In [low, high); low when the range is empty.
ULONG utilRandomRange(ULONG low, ULONG high);
ULONG utilRunningAverage(ULONG oldAverage, ULONG n, ULONG sample);

// ---- Text buffers ---------------------------------------------------------------------------
struct TEXT_BUFFER {
    char* base;
    ULONG used;
    ULONG size;
};
// Appends formatted text. Returns the length added, or -1 when the text did
// not fit: then the buffer is full, terminated at its last byte, used = size - 1.
int utilBufferPrintf(TEXT_BUFFER* buffer, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

struct UTIL_LINEAR_BUFFER {
    ULONG_PTR owner;  // the caller's word
    UCHAR* base;
    ULONG size;
    ULONG used;
    NDIS_SPIN_LOCK lock;
};
NTSTATUS prvPLOVallocFromBuffer(UTIL_LINEAR_BUFFER* buffer, ULONG length, PVOID* out);

// A diagnostic view being written: its text, the view, and the scratch buffer
// of the collect-and-print views (its owner word points to the root record).
struct PLOV_PAGE {
    TEXT_BUFFER text;
    ULONG viewIndex;
    UTIL_LINEAR_BUFFER* collect;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(PLOV_PAGE, collect) == 16);
#endif
// The collect-and-print views the lower MAC's services fill a record of.
constexpr ULONG PLOV_VIEW_11D = 13;
constexpr ULONG PLOV_VIEW_BSS = 14;
constexpr ULONG PLOV_VIEW_STATISTICS = 15;
constexpr ULONG PLOV_VIEW_COEXISTENCE = 18;
constexpr ULONG PLOV_VIEW_TT = 20;
// Root words of the BSS-table views 11 and 12.
constexpr ULONG PLOV_BSS_TBL_ROOT_TABLE = 0;
constexpr ULONG PLOV_BSS_TBL_ROOT_11D = 1;
constexpr ULONG PLOV_BSS_TBL_ROOT_SCAN = 2;
constexpr ULONG PLOV_BSS_TBL_ROOT_WORDS = 3;

// ---- Text and numbers ------------------------------------------------------------------------
// false when any of the `length` characters is not a hexadecimal digit;
// otherwise writes length / 2 bytes, high digit first.
BOOLEAN utilHexStringToBytes(const char* text, USHORT length, UCHAR* out);
void utilByteToHexChars(UCHAR value, char* out);
constexpr USHORT UTIL_HEX_STRING_INVALID = 0x7D00;
USHORT utilHexStringToInteger(const char* text, USHORT length);
LONG utilDecStringToInteger(const char* text, USHORT length);
NTSTATUS utilStrnLen(const char* text, ULONG maximum, ULONG* length);
char* utilStrnCpy(char* destination, const char* source, ULONG destinationSize);
NTSTATUS utilIeIdsToString(const UCHAR* elements, ULONG length, char* text, ULONG textSize);

// ---- Fixed point (Q7 = value x 128) -----------------------------------------------------------
void utilSqrtFixed7(ULONG a, ULONG* out);
void utilSqrt64Fixed7(LONGLONG a, LONG* out);
void utilSqrt64Scaled(ULONGLONG a, ULONG factor, ULONG* out);
LONG utilRoundFixed7(LONG* value);
LONG utilRoundShiftRight(LONG* value, ULONG n);
void utilToFixed7(LONG* value);
LONG utilDivFixed7(LONG a, LONG b, LONG* out);
LONG utilAbs(LONG value);
ULONG utilSignExtend(ULONG value, ULONG bit, ULONG* out);

// ---- Expected throughput ------------------------------------------------------------------------
struct UTIL_EXPECTED_TPT_ENTRY {
    LONG rssi;       // threshold in dBm
    LONG rateMbps;   // legacy-equivalent
    LONG rateIndex;
    LONG tpt[8];     // T1..T8 in kbit/s
};
static_assert(sizeof(UTIL_EXPECTED_TPT_ENTRY) == 44);

NTSTATUS prvUtilGetExpectedTptTable(ULONG phyKind, ULONG bandSelector, ULONG htFlag,
                                    UCHAR twoStreams, UCHAR secondSelector,
                                    const UTIL_EXPECTED_TPT_ENTRY** table, ULONG* rows);
NTSTATUS utilGetExpectTptEntryByRssi(LONG rssi, ULONG phyKind, ULONG bandSelector, ULONG htFlag,
                                     UCHAR twoStreams, UCHAR secondSelector,
                                     const UTIL_EXPECTED_TPT_ENTRY** row);
NTSTATUS utilGetExpectTptEntryByRate(ULONG mbps, ULONG phyKind, ULONG bandSelector, ULONG htFlag,
                                     UCHAR twoStreams, UCHAR secondSelector,
                                     const UTIL_EXPECTED_TPT_ENTRY** row);
NTSTATUS utilGetTptFromEntry(const UTIL_EXPECTED_TPT_ENTRY* row, UCHAR a, UCHAR b, UCHAR htFlag,
                             UCHAR twoStreams, UCHAR secondSelector, LONG* throughput);
