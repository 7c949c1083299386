// The lower MAC's security service "MmacSecurityService": the key records
// it keeps per station and per key context, and the software ciphers of
// mmacseccipher.h that run on them.
#pragma once

#include <cstddef>

#include "wvx/types.h"

// Internal cipher codes (the Cipher field of a key record).
constexpr ULONG MSEC_CIPHER_WEP40 = 1;
constexpr ULONG MSEC_CIPHER_TKIP = 2;
constexpr ULONG MSEC_CIPHER_CCMP = 4;
constexpr ULONG MSEC_CIPHER_WEP104 = 5;  // also an empty WEP key
constexpr ULONG MSEC_CIPHER_CKIP40 = 17;
constexpr ULONG MSEC_CIPHER_CKIP104 = 21;  // 104 or 128 bits, or an empty CKIP key
constexpr ULONG MSEC_CIPHER_CKIP_MARK = 0x10;
constexpr ULONG MSEC_CIPHER_LONG_MARK = 5;  // Cipher & 5 == 5: the long WEP and CKIP keys

// KeyFlags bits.
constexpr ULONG MSEC_KEY_FLAG_IN_USE = 0x0001;
constexpr ULONG MSEC_KEY_FLAG_RSC_SUPPLIED = 0x0004;
constexpr ULONG MSEC_KEY_FLAG_GROUP = 0x0008;
constexpr ULONG MSEC_KEY_FLAG_DEFAULT_TX = 0x0080;
constexpr ULONG MSEC_KEY_FLAG_CKIP_PERMUTATION = 0x0100;
constexpr ULONG MSEC_KEY_FLAG_CKIP_MIC = 0x0200;

constexpr ULONG MSEC_KEY_MATERIAL_BYTES = 224;
constexpr ULONG MSEC_KEY_BYTES = 32;  // key bytes as supplied
constexpr ULONG MSEC_TK_BYTES = 16;   // CCMP and TKIP temporal key, CKIP key
constexpr ULONG MSEC_MIC_KEY_BYTES = 8;
constexpr ULONG MSEC_TKIP_PHASE1_WORDS = 5;
// Counters per traffic identifier: TIDs 0 to 15 and 16 for frames without QoS
// control that are kept apart.
constexpr ULONG MSEC_NUM_COUNTERS = 17;
constexpr UCHAR MSEC_STA_ID_NONE = 255;
constexpr UCHAR MSEC_STA_ID_GLOBAL = 254;
constexpr UCHAR MSEC_KEY_SLOT_NONE = 255;

// A receive TSC of TKIP as the replay check splits it.
struct MSEC_TKIP_TSC {
    ULONG iv16;
    ULONG iv32;
};
static_assert(sizeof(MSEC_TKIP_TSC) == 8);

// What a TKIP key keeps in its key material besides the key bytes.
struct MSEC_TKIP_MATERIAL {
    UCHAR temporalKey[MSEC_TK_BYTES];
    UCHAR txMicKey[MSEC_MIC_KEY_BYTES];
    UCHAR rxMicKey[MSEC_MIC_KEY_BYTES];
    USHORT txPhase1[MSEC_TKIP_PHASE1_WORDS];
    USHORT reserved42;
    USHORT rxPhase1[MSEC_TKIP_PHASE1_WORDS];
    USHORT reserved54;
    ULONG rxPhase1Iv16;  // the low TSC half recorded with the receive phase-1 key
    ULONG rxPhase1Iv32;  // the IV32 it was computed for
    USHORT prevRxPhase1[MSEC_TKIP_PHASE1_WORDS];
    USHORT reserved74;
    ULONG prevRxPhase1Iv16;
    ULONG prevRxPhase1Iv32;
    MSEC_TKIP_TSC pendingTsc[MSEC_NUM_COUNTERS];  // the TSC of the frame being received, per TID
    UCHAR rxPhase1Changed;  // the device's copy of the receive phase-1 key is stale
    UCHAR reserved221[3];
};
static_assert(sizeof(MSEC_TKIP_MATERIAL) == MSEC_KEY_MATERIAL_BYTES);
static_assert(offsetof(MSEC_TKIP_MATERIAL, txMicKey) == 16);
static_assert(offsetof(MSEC_TKIP_MATERIAL, rxMicKey) == 24);
static_assert(offsetof(MSEC_TKIP_MATERIAL, txPhase1) == 32);
static_assert(offsetof(MSEC_TKIP_MATERIAL, rxPhase1) == 44);
static_assert(offsetof(MSEC_TKIP_MATERIAL, rxPhase1Iv16) == 56);
static_assert(offsetof(MSEC_TKIP_MATERIAL, rxPhase1Iv32) == 60);
static_assert(offsetof(MSEC_TKIP_MATERIAL, prevRxPhase1) == 64);
static_assert(offsetof(MSEC_TKIP_MATERIAL, prevRxPhase1Iv16) == 76);
static_assert(offsetof(MSEC_TKIP_MATERIAL, prevRxPhase1Iv32) == 80);
static_assert(offsetof(MSEC_TKIP_MATERIAL, pendingTsc) == 84);
static_assert(offsetof(MSEC_TKIP_MATERIAL, rxPhase1Changed) == 220);

union MSEC_KEY_MATERIAL {
    UCHAR key[MSEC_KEY_MATERIAL_BYTES];
    MSEC_TKIP_MATERIAL tkip;
};
static_assert(sizeof(MSEC_KEY_MATERIAL) == MSEC_KEY_MATERIAL_BYTES);

// A sequence counter: the low 16 bits in the first word, the high 32 in the second.
struct MSEC_SEQ_COUNTER {
    ULONG low;
    ULONG high;
};
static_assert(sizeof(MSEC_SEQ_COUNTER) == 8);

struct MMAC_KEY_RECORD {
    MSEC_KEY_MATERIAL KeyMaterial;
    ULONG KeyIndex;
    ULONG Cipher;
    ULONG KeyLength;
    ULONG KeyFlags;
    MSEC_SEQ_COUNTER RSC[MSEC_NUM_COUNTERS];
    MSEC_SEQ_COUNTER TSC;  // CKIP: the MIC sequence
    ULONG CKipIV;          // 24 bits
    UCHAR staId;
    ULONG keyCounter;
    alignas(8) ULONGLONG liTimeStamp;  // firmware acknowledgement, 100-ns system time
    MMAC_KEY_RECORD* oldKey;
    UCHAR deviceKeySlot;
};
static_assert(offsetof(MMAC_KEY_RECORD, KeyIndex) == 224);
static_assert(offsetof(MMAC_KEY_RECORD, KeyFlags) == 236);
static_assert(offsetof(MMAC_KEY_RECORD, RSC) == 240);
static_assert(offsetof(MMAC_KEY_RECORD, TSC) == 376);
static_assert(offsetof(MMAC_KEY_RECORD, CKipIV) == 384);
static_assert(offsetof(MMAC_KEY_RECORD, staId) == 388);
static_assert(offsetof(MMAC_KEY_RECORD, keyCounter) == 392);
static_assert(offsetof(MMAC_KEY_RECORD, liTimeStamp) == 400);
static_assert(offsetof(MMAC_KEY_RECORD, oldKey) == 408);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(MMAC_KEY_RECORD, deviceKeySlot) == 412);
static_assert(sizeof(MMAC_KEY_RECORD) == 416);
#endif
