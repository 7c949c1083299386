// The receiver configuration (RXON) the lower MAC keeps for the firmware, in
// its family-independent form, with the names of its flag and filter bits.
#pragma once

#include <cstddef>

#include "wvx/ndis.h"

#pragma pack(push, 1)

// Family-independent RXON; the card-family table gives its wire form.
struct RXON_CMD {
    UCHAR nodeAddress[6];
    // The reserved words after the addresses fill each to 8 bytes, which puts bssid at 8, bssid2
    // at 16 and deviceType at 24.
    USHORT reserved1;
    UCHAR bssid[6];
    USHORT reserved2;
    UCHAR bssid2[6];
    USHORT reserved3;
    UCHAR deviceType;
    UCHAR airPropagation;
    USHORT rxChain;
    UCHAR ofdmBasicRates;
    UCHAR cckBasicRates;
    USHORT associationId;
    ULONG flags;
    ULONG filterFlags;
    USHORT channel;
    UCHAR htSingleBasicMcs;
    UCHAR htDualBasicMcs;
    UCHAR htTripleBasicMcs;
    UCHAR reserved4;
    USHORT acquisition;
    ULONG reserved5;
};

// The short form sent while associated.
struct RXON_ASSOC_CMD {
    // The order differs from RXON_CMD, with the flags first and rxChain after the HT rates, so the
    // short form has to be filled field by field, never by a block copy.
    ULONG flags;
    ULONG filterFlags;
    UCHAR ofdmBasicRates;
    UCHAR cckBasicRates;
    USHORT reserved1;
    UCHAR htSingleBasicMcs;
    UCHAR htDualBasicMcs;
    UCHAR htTripleBasicMcs;
    UCHAR reserved2;
    USHORT rxChain;
    USHORT acquisition;
    ULONG reserved3;
};
static_assert(sizeof(RXON_ASSOC_CMD) == 24);
static_assert(offsetof(RXON_ASSOC_CMD, htSingleBasicMcs) == 12);
static_assert(offsetof(RXON_ASSOC_CMD, rxChain) == 16);
static_assert(offsetof(RXON_ASSOC_CMD, acquisition) == 18);

#pragma pack(pop)

// Packing adds no padding, so the reserved fields alone keep these offsets. A field added or
// resized above moves what follows and stops the build here.
static_assert(sizeof(RXON_CMD) == 52);
static_assert(offsetof(RXON_CMD, bssid) == 8);
static_assert(offsetof(RXON_CMD, deviceType) == 24);
static_assert(offsetof(RXON_CMD, rxChain) == 26);
static_assert(offsetof(RXON_CMD, associationId) == 30);
static_assert(offsetof(RXON_CMD, flags) == 32);
static_assert(offsetof(RXON_CMD, filterFlags) == 36);
static_assert(offsetof(RXON_CMD, channel) == 40);
static_assert(offsetof(RXON_CMD, htTripleBasicMcs) == 44);
static_assert(offsetof(RXON_CMD, acquisition) == 46);

// RXON flag bits.
constexpr ULONG RXON_FLG_BAND_24G = 0x00000001;
constexpr ULONG RXON_FLG_CCK_ONLY = 0x00000002;
constexpr ULONG RXON_FLG_24G_AUTO = 0x00000004;
constexpr ULONG RXON_FLG_24G_BITS = RXON_FLG_BAND_24G | RXON_FLG_24G_AUTO;
constexpr ULONG RXON_FLG_TGG_PROTECT = 0x00000008;
constexpr ULONG RXON_FLG_SHORT_SLOT = 0x00000010;
constexpr ULONG RXON_FLG_SHORT_PREAMBLE = 0x00000020;
// Covers both antenna fields below: 0x080 | 0x300 = 0x380.
constexpr ULONG RXON_FLG_ANTENNA_MASK = 0x00000380;
constexpr ULONG RXON_FLG_ANTENNA_BIT7 = 0x00000080;    // needs one of bits 8-9
constexpr ULONG RXON_FLG_ANTENNA_BITS89 = 0x00000300;
constexpr ULONG RXON_FLG_EXT_CHANNEL_BELOW = 0x00400000;
constexpr ULONG RXON_FLG_HT_PROTECTION_SHIFT = 23;
// Two bits wide, 3 << 23. A protection value of 2 is stored as 2 << 23 = 0x01000000.
constexpr ULONG RXON_FLG_HT_PROTECTION_MASK = 0x01800000;
constexpr ULONG RXON_FLG_CHANNEL_MODE_MASK = 0x06000000;
// One value of a two-bit field, not a flag of its own: mask with RXON_FLG_CHANNEL_MODE_MASK first,
// then compare.
constexpr ULONG RXON_FLG_CHANNEL_MODE_40 = 0x04000000;
constexpr ULONG RXON_FLG_CTS_TO_SELF = 0x40000000;

// RXON RX chain word.
constexpr USHORT RXON_CHAIN_FORCED = 0x0001;
constexpr ULONG RXON_CHAIN_VALID_SHIFT = 1;    // bits 1-3
constexpr ULONG RXON_CHAIN_FORCED_SHIFT = 4;   // bits 4-6
constexpr ULONG RXON_CHAIN_ACTIVE_SHIFT = 7;   // bits 7-9
// Applies to the unshifted value: chains 0 and 1 make 3, which becomes 0x006 as valid, 0x030 as
// forced and 0x180 as active.
constexpr ULONG RXON_CHAIN_MASK = 7;
constexpr ULONG RXON_CHAIN_MIMO_A_SHIFT = 10;  // bits 10-11
constexpr ULONG RXON_CHAIN_MIMO_B_SHIFT = 12;  // bits 12-13
// Also applied before the shift: a count of 2 gives 0x0800 in the first MIMO field and 0x2000 in
// the second.
constexpr ULONG RXON_CHAIN_MIMO_MASK = 3;

// RXON filter bits.
constexpr ULONG RXON_FILTER_ACCEPT_GROUP = 0x04;
constexpr ULONG RXON_FILTER_ASSOCIATED = 0x20;
constexpr ULONG RXON_FILTER_BEACONS = 0x40;
