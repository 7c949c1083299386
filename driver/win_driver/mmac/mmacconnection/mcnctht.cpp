// A BSS's beacon taken into the RXON and into the AP's station record.
#include <cstring>

#include "common/utilities/log.h"
#include "mmac/mmacconnection/mcnct.h"

namespace {

// These masks apply to single bytes of the HT elements, not to whole little-endian words. The kCap
// values test the first capability byte, and the two 0x03 and two 0x04 masks apply to different
// bytes of the HT information element.
constexpr UCHAR kCapFat = 0x02;
constexpr ULONG kCapSmPsShift = 2;
constexpr UCHAR kCapGreenfield = 0x10;
constexpr UCHAR kCapShortGi20 = 0x20;
constexpr UCHAR kCapShortGi40 = 0x40;
constexpr UCHAR kInfoOffsetMask = 0x03;
constexpr UCHAR kInfoOffsetBelow = 3;
constexpr UCHAR kInfoAnyWidth = 0x04;
constexpr UCHAR kInfoProtectionMask = 0x03;
constexpr UCHAR kInfoNonGreenfield = 0x04;
constexpr USHORT kSmPsDynamic = 1;

// Byte 0 is the least significant, so prvByte(0x03150000, 2) is 0x15. n must stay within 0 to 3,
// because a shift by 32 or more is undefined.
UCHAR prvByte(ULONG word, ULONG n) { return static_cast<UCHAR>(word >> (8 * n)); }

}  // namespace

NTSTATUS mcnctPrvBeaconIntoRxon(PARSED_BEACON* beacon, RXON_CMD* rxon, BOOLEAN preambleLong,
                                ULONG ownRates, ULONG* bssRates, UTIL_SUPPORTED_RATES* rates) {
    if (beacon == nullptr || rxon == nullptr || bssRates == nullptr || rates == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const USHORT cap = beacon->capability;
    // This has a status of its own so that the caller can tell a beacon without the ESS bit from a
    // failure. Nothing has been written at this point.
    if ((cap & DOT11_CAP_ESS) == 0) return MCNCT_STATUS_NOT_ESS;
    if (rxon->deviceType != 3) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The bits are gathered in a local copy, and short preamble starts cleared, so it is set only
    // when the beacon offers it and the caller does not ask for long preambles.
    ULONG flags = rxon->flags & ~RXON_FLG_SHORT_PREAMBLE;
    if ((cap & DOT11_CAP_SHORT_PREAMBLE) != 0 && !preambleLong) flags |= RXON_FLG_SHORT_PREAMBLE;
    if ((flags & (RXON_FLG_BAND_24G | RXON_FLG_CCK_ONLY)) == RXON_FLG_BAND_24G) {
        flags &= ~RXON_FLG_SHORT_SLOT;
        if ((cap & DOT11_CAP_SHORT_SLOT) != 0) flags |= RXON_FLG_SHORT_SLOT;
        // Without an ERP element the protection bit keeps its earlier value; with one it follows
        // the element exactly.
        if (const UCHAR* erp = mcnctPrvGetErpIe(beacon)) {
            flags &= ~RXON_FLG_TGG_PROTECT;
            if ((erp[MCNCT_ERP_FLAGS] & MCNCT_ERP_USE_PROTECTION) != 0) flags |= RXON_FLG_TGG_PROTECT;
        }
    }
    // The flags are stored before the rates are parsed. If parsing fails, they have already
    // changed, while the basic rates and *bssRates keep their old values.
    rxon->flags = flags;
    UCHAR unrecognised = 0;
    const ULONG band = (flags & RXON_FLG_BAND_24G) != 0 ? 0 : UTIL_BAND_5GHZ;
    const NTSTATUS status = utilGetSupportedRatesOrDefaultFromTable(beacon->ieTable, band, rates,
                                                                    &unrecognised);
    if (status != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG bss = rates->rateSetMask;
    // The own rates sit in the upper half of ownRates, and each of the two bytes masks two bytes
    // of the BSS set. With ownRates 0x03150000 and a BSS mask of 0x0FFF0115 the result is
    // 0x03150115.
    const UCHAR ownOfdm = prvByte(ownRates, 2), ownCck = prvByte(ownRates, 3);
    *bssRates = ULONG(prvByte(bss, 0) & ownOfdm) | ULONG(prvByte(bss, 1) & ownCck) << 8 |
                ULONG(prvByte(bss, 2) & ownOfdm) << 16 | ULONG(prvByte(bss, 3) & ownCck) << 24;
    // The basic rates come from the BSS's unmasked set, not from the intersection above. An empty
    // byte is replaced by the default, and any other gets the lowest rate added, so neither field
    // is built from an empty set.
    const UCHAR ofdmBasic = prvByte(bss, 0), cckBasic = prvByte(bss, 1);
    rxon->ofdmBasicRates = ofdmBasic == 0 ? MCNCT_OFDM_BASIC_DEFAULT : ofdmBasic | MCNCT_LOWEST_RATE;
    rxon->cckBasicRates = cckBasic == 0 ? MCNCT_CCK_BASIC_DEFAULT : cckBasic | MCNCT_LOWEST_RATE;
    return STATUS_SUCCESS;
}

BOOLEAN mcnctPrvBeaconAllowsFat(PARSED_BEACON* beacon, ULONG* offset) {
    const UCHAR* cap = mcnctPrvGetHtCapIe(beacon);
    const UCHAR* info = mcnctPrvGetHtInfoIe(beacon);
    // The offset is cleared first so that the caller reads 0 when an element is absent. Later it
    // reports the beacon's offset even if the answer is FALSE for want of the capability bit.
    if (offset != nullptr) *offset = 0;
    if (cap == nullptr || info == nullptr) return FALSE;
    const ULONG secondary = info[MCNCT_HT_INFO_SECONDARY] & kInfoOffsetMask;
    if (offset != nullptr) *offset = secondary;
    return (cap[MCNCT_HT_CAP_INFO] & kCapFat) != 0 && secondary != 0 ? TRUE : FALSE;
}

void mcnctPrvHtIntoRxon(PARSED_BEACON* beacon, BOOLEAN fatAllowed, ULONG ownHt, RXON_CMD* rxon,
                        MCNCT_HT_RXON_RESULT* result) {
    if (rxon == nullptr || result == nullptr) return;
    std::memset(result, 0, sizeof *result);
    const UCHAR* cap = mcnctPrvGetHtCapIe(beacon);
    const UCHAR* info = mcnctPrvGetHtInfoIe(beacon);
    // The mode bits are cleared before the HT check, so moving to a BSS without HT or WMM does not
    // leave a 40 MHz mode behind.
    rxon->flags &= ~RXON_FLG_CHANNEL_MODE_MASK;
    if (cap == nullptr || info == nullptr || !mcnctPrvHasWmmIe(beacon)) return;
    result->htPresent = TRUE;
    if (fatAllowed) rxon->flags |= RXON_FLG_CHANNEL_MODE_40;
    const UCHAR primary = info[MCNCT_HT_INFO_PRIMARY];
    // On a channel mismatch the offset and protection bits in the RXON stay as they were, and the
    // result's protection and rates stay zero. The caller must look at channelOnly before using
    // them.
    if (primary != rxon->channel) {
        // The rest follows at the next refresh, on the new channel.
        rxon->channel = primary;
        result->channelOnly = TRUE;
        return;
    }
    rxon->flags &= ~RXON_FLG_EXT_CHANNEL_BELOW;
    const UCHAR secondary = info[MCNCT_HT_INFO_SECONDARY] & kInfoOffsetMask;
    // An AP that names no secondary channel overrides fatAllowed, which had set the 40 MHz mode
    // above.
    if (secondary == 0) rxon->flags &= ~RXON_FLG_CHANNEL_MODE_40;
    if (secondary == kInfoOffsetBelow) rxon->flags |= RXON_FLG_EXT_CHANNEL_BELOW;
    result->protection = info[MCNCT_HT_INFO_OPERATION] & kInfoProtectionMask;
    rxon->flags = (rxon->flags & ~RXON_FLG_HT_PROTECTION_MASK) |
                  result->protection << RXON_FLG_HT_PROTECTION_SHIFT;
    const UCHAR* mcs = cap + MCNCT_HT_CAP_MCS;
    // Only rates that both sides support remain, for the first three MCS bytes; the top byte of
    // ownHt is ignored. MCS bytes FF FF 00 with ownHt 0x00FF give 0x00FF.
    result->bssRates2 = ULONG(mcs[0] & prvByte(ownHt, 0)) | ULONG(mcs[1] & prvByte(ownHt, 1)) << 8 |
                        ULONG(mcs[2] & prvByte(ownHt, 2)) << 16;
}

BOOLEAN mcnctPrvFillStaHtFromBeacon(PARSED_BEACON* beacon, BOOLEAN fatAllowed, MCNCT_STA_HT* ht,
                                    ADD_STA_CMD* command) {
    if (ht == nullptr || command == nullptr) return FALSE;
    const UCHAR* cap = mcnctPrvGetHtCapIe(beacon);
    const UCHAR* info = mcnctPrvGetHtInfoIe(beacon);
    if (cap == nullptr || info == nullptr || !mcnctPrvHasWmmIe(beacon)) {
        // Only the HT marker is reset here. The other HT fields and the command keep their
        // contents, so they are meaningful only when htStation is 1.
        ht->htStation = 0;
        return FALSE;
    }
    ht->htStation = 1;
    std::memcpy(ht->htMcs, cap + MCNCT_HT_CAP_MCS, sizeof ht->htMcs);
    const UCHAR c = cap[MCNCT_HT_CAP_INFO];
    const UCHAR ampdu = cap[MCNCT_HT_CAP_AMPDU];
    // A capability byte of 0x66 gives (0x66 >> 2) & 3 = 1, which is the dynamic mode, and has both
    // short guard interval bits set.
    ht->smPowerSave = (c >> kCapSmPsShift) & 3;
    ULONG flags = command->stationFlags & ~(STA_FLG_DYNAMIC_MIMO_PS | STA_FLG_FAT_ALLOWED);
    if (ht->smPowerSave == kSmPsDynamic) flags |= STA_FLG_DYNAMIC_MIMO_PS;
    // The A-MPDU byte holds the factor in its low two bits and the density in the next three: 0x17
    // yields 3 and 5.
    flags |= ULONG(ampdu & 3) << STA_FLG_AMPDU_FACTOR_SHIFT |
             ULONG((ampdu >> 2) & 7) << STA_FLG_MPDU_DENSITY_SHIFT;
    USHORT rate = command->rateWord & ~(STA_RATE_SHORT_GI | STA_RATE_GREENFIELD | STA_RATE_FAT);
    const bool gi20 = (c & kCapShortGi20) != 0, gi40 = (c & kCapShortGi40) != 0;
    // The rate word has one short guard interval bit for both widths, so it needs support at 20
    // and at 40 MHz. The separate answers are kept in shortGi, bit 0 for 20 MHz and bit 1 for 40
    // MHz.
    if (gi20 && gi40) rate |= STA_RATE_SHORT_GI;
    ht->shortGi = static_cast<UCHAR>((gi20 ? 1 : 0) | (gi40 ? 2 : 0));
    ht->greenfield = (c & kCapGreenfield) != 0 ? 1 : 0;
    if (ht->greenfield != 0) rate |= STA_RATE_GREENFIELD;
    ht->nonGreenfieldPresent = (info[MCNCT_HT_INFO_OPERATION] & kInfoNonGreenfield) != 0 ? 1 : 0;
    ht->fatAllowed = 0;
    ht->fatInUse = 0;
    // Being allowed and being in use are distinct: the station flag follows the caller's decision
    // alone, whereas the rate word goes to 40 MHz only if the AP's any-width bit is set too.
    if (fatAllowed) {
        ht->fatAllowed = 1;
        flags |= STA_FLG_FAT_ALLOWED;
        if ((info[MCNCT_HT_INFO_SECONDARY] & kInfoAnyWidth) != 0) {
            rate |= STA_RATE_FAT;
            ht->fatInUse = 1;
        }
    }
    command->stationFlags = flags;
    command->rateWord = rate;
    return TRUE;
}
