// The lower MAC's connection service ("Connection manager"): the receiver
// configuration it keeps for the firmware and the steps that take a BSS's
// beacon into it and into the AP's station record.
#pragma once

#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacal/mmacutil.h"
#include "mmac/mmacconnection/mcnctbeacon.h"

// Basic-rate masks when a BSS names none, and the lowest rate always basic.
constexpr UCHAR MCNCT_OFDM_BASIC_DEFAULT = 0x15;
constexpr UCHAR MCNCT_CCK_BASIC_DEFAULT = 0x0F;
constexpr UCHAR MCNCT_LOWEST_RATE = 0x01;

// Station flag bits of the add-station command.
constexpr ULONG STA_FLG_NON_HT = 0x00000004;
constexpr ULONG STA_FLG_POWER_SAVE = 0x00000100;  // the station sleeps: the firmware holds its frames
constexpr ULONG STA_FLG_DRAIN = 0x00001000;       // a PAN client's frames drained before it goes
constexpr ULONG STA_FLG_PAN = 0x00002000;
constexpr ULONG STA_FLG_DYNAMIC_MIMO_PS = 0x00020000;
constexpr ULONG STA_FLG_AMPDU_FACTOR_SHIFT = 19;
constexpr ULONG STA_FLG_FAT_ALLOWED = 0x00200000;
constexpr ULONG STA_FLG_MIMO_DISABLED = 0x00400000;
constexpr ULONG STA_FLG_MPDU_DENSITY_SHIFT = 23;

// Rate-word bits of a station.
constexpr USHORT STA_RATE_CCK = 0x0200;
constexpr USHORT STA_RATE_GREENFIELD = 0x0400;
constexpr USHORT STA_RATE_FAT = 0x0800;
constexpr USHORT STA_RATE_SHORT_GI = 0x2000;

// The HT part of a station's main data, after its rate sets.
struct MCNCT_STA_HT {
    UCHAR htStation;
    USHORT mimoPowerSave;
    USHORT smPowerSave;
    UCHAR greenfield;
    UCHAR nonGreenfieldPresent;
    UCHAR shortGi;  // bit 0 20 MHz, bit 1 40 MHz
    UCHAR fatInUse;
    UCHAR fatAllowed;
    UCHAR htMcs[3];
};

// What the beacon gives the RXON's legacy fields (preamble, slot, protection,
// basic rates). `preambleLong` keeps the short-preamble bit clear; `ownRates`
// is the adapter's operational rate-set mask. Out: the BSS's rates limited to
// the adapter's. 0xC0010008 when the beacon is not an infrastructure BSS's.
constexpr NTSTATUS MCNCT_STATUS_NOT_ESS = static_cast<NTSTATUS>(0xC0010008);
NTSTATUS mcnctPrvBeaconIntoRxon(PARSED_BEACON* beacon, RXON_CMD* rxon, BOOLEAN preambleLong,
                                ULONG ownRates, ULONG* bssRates, UTIL_SUPPORTED_RATES* rates);

// The HT elements of the beacon into the RXON (all three elements present):
// 40 MHz bit, channel, extension side and HT protection. A new primary channel
// changes only the channel. Out: the protection mode and the BSS's MCS masks
// limited to `ownHt`. FALSE when the elements are missing (nothing written but
// the channel-mode bits, cleared).
struct MCNCT_HT_RXON_RESULT {
    BOOLEAN htPresent;
    BOOLEAN channelOnly;
    ULONG protection;
    ULONG bssRates2;
};
void mcnctPrvHtIntoRxon(PARSED_BEACON* beacon, BOOLEAN fatAllowed, ULONG ownHt, RXON_CMD* rxon,
                        MCNCT_HT_RXON_RESULT* result);

// 40 MHz allowed by the beacon's elements (the band's width mode, the MAC type
// and the channel table are the caller's part): both HT elements, capability
// bit 1, a secondary channel. Out: the secondary offset.
BOOLEAN mcnctPrvBeaconAllowsFat(PARSED_BEACON* beacon, ULONG* offset);

// The HT fields of the AP's station from the beacon; FALSE (HT station 0)
// when any of the three elements is missing.
BOOLEAN mcnctPrvFillStaHtFromBeacon(PARSED_BEACON* beacon, BOOLEAN fatAllowed, MCNCT_STA_HT* ht,
                                    ADD_STA_CMD* command);

// ---- Beacon timing --------------------------------------------------------------------------
constexpr USHORT MCNCT_DEFAULT_BEACON_INTERVAL = 100;
constexpr ULONG MCNCT_DEFAULT_BEACON_INIT = 102400;
constexpr USHORT MCNCT_LISTEN_INTERVAL = 10;
constexpr ULONG MCNCT_TU_US = 1024;
// The timing command of a BSS from its TSF and beacon interval (TU): the
// interval reduced to the family's timing unit and the microseconds to the
// next target beacon time. A unit of 0 programs the interval as it is.
// Returns the beacon interval the lower MAC keeps (100 for a BSS that gives 0).
USHORT mcnctPrvBssTiming(ULONGLONG tsf, USHORT beaconInterval, ULONG timingUnit,
                         RXON_TIMING_CMD* timing);
// A beacon interval (TU, not 0) split for the family's timing unit:
// interval / (interval / unit + 1), at least 1 (a unit of 1 would give 0);
// a unit of 0 keeps the interval.
USHORT mcnctPrvSplitBeaconInterval(USHORT beaconInterval, ULONG timingUnit);

// ---- Receive chains and MIMO power save ---------------------------------------------------
// Chains of a 3-bit chain mask.
ULONG mcnctPrvChainsOfMask(ULONG mask);
// `MIMOPowerSaveMode` 0-3 as the announced mode (0 static, 1 dynamic, 3 none).
ULONG mcnctPrvMimoPsOfSetting(ULONG setting);

// ---- U-APSD ------------------------------------------------------------------------------------
constexpr ULONG MCNCT_TGE_APSD = 0x10;
constexpr ULONG MCNCT_APSD_WORD24 = 3000;
constexpr ULONG MCNCT_APSD_FLG_OID = 0x01;
constexpr ULONG MCNCT_APSD_FLG_TRIGGER = 0x02;
constexpr ULONG MCNCT_APSD_FLG_DEEP_SLEEP = 0x10;
constexpr ULONG MCNCT_APSD_TRIGGER_MODE_QUEUES = 3;
// The registry's AC mask in the firmware's bit order (bits 0 and 1 swap).
ULONG mcnctPrvApsdAcMask(ULONG triggerQueues);
// The U-APSD command kept at start: `tidToAc` is the scheduler's TID map
// (8 entries), or null for the default one.
void mcnctPrvBuildInitialApsd(ULONG triggerMode, ULONG tgeBits, ULONG triggerQueues, ULONG apsdTid,
                              const ULONG* tidToAc, APSD_CMD* command);
