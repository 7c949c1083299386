// The supported PHYs the miniport reports with its Native 802.11 attributes:
// the driver's PHY attribute table, rebuilt from the upper MAC's PHY masks.
#pragma once

#include "wvx/dot11.h"

struct ADAPTER_CONTEXT;

// Upper-MAC ordinals of PHY masks (bit 1 << Native 802.11 PHY type).
constexpr ULONG MIB_ORD_EEPROM_PHY_MASK = 40;
constexpr ULONG MIB_ORD_ENABLED_PHY_MASK = 41;
constexpr ULONG MIB_ORD_PHY_SW_POWER_MASK = 42;

// The PHY types the driver reports, in the order of the table.
constexpr ULONG UTIL_MAX_PHYS = 3;
constexpr ULONG UTIL_PHY_INDEX_NONE = 0xFFFFFFFF;

// Per-PHY antenna diversity answer of OID_ZELVO_ANTENNA_DIVERSITY: a word per
// PHY in table order (OFDM, HR/DSSS, ERP), then one unused word.
constexpr ULONG UTIL_ANTENNA_DIVERSITY_SIZE = 16;

// Driver-wide, shared by the adapter's registration and the PAN port's
// attributes, which refer to its entries.
struct UTIL_PHY_TABLE {
    DOT11_PHY_ATTRIBUTES attributes[UTIL_MAX_PHYS];
    ULONG count;  // entries filled by the last update; sizes the per-PHY statistics
    // Entry of each PHY type, UTIL_PHY_INDEX_NONE when it is not supported.
    ULONG ofdmIndex;
    ULONG hrDsssIndex;
    ULONG erpIndex;
};
extern UTIL_PHY_TABLE utilPhyTable;

// The PHY id (the index in the table the driver reported) of a PHY type; 7
// for a type the table does not hold.
constexpr ULONG UTIL_PHY_ID_NONE = 7;
ULONG utilPhyIdOfType(ULONG phyType);

// Rebuilds the PHY table and points the attributes' PHY list at it. Runs at
// passive level; STATUS_UNSUCCESSFUL (count 0) when the upper MAC's masks
// cannot be read.
NTSTATUS utilUpdatePhyAttributes(ADAPTER_CONTEXT* context,
                                 NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attributes);
