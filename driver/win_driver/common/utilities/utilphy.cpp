// The Native 802.11 PHY attribute table.
#include "common/utilities/utilphy.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/utilities/log.h"
#include "common/utilities/utilhang.h"
#include "hmac/hmacal/hmacal.h"
#include "miniport/ndis60/miniportmanager60.h"

// Builds the list of PHYs that the miniport reports to NDIS and maps a PHY type to its position in
// that list. An update copies constant templates into this global table for the PHYs that two
// ordinal masks allow, then overlays hardware state, software power and antenna diversity. The
// NDIS attributes receive a pointer to the table's entries, not a copy, so later updates change
// what that pointer shows. Lookups by type use the positions stored by the latest update.
UTIL_PHY_TABLE utilPhyTable;

namespace {

// 802.11 rate values (500 kbit/s units) of the data-rate mapping.
constexpr UCHAR kRates[] = {2, 4, 6, 9, 11, 12, 18, 22, 24, 36, 44, 48, 54, 66, 72, 96, 108};

// Holds the attributes the PHYs have in common, built at compile time. The PHY-specific part stays
// zero until utilUpdatePhyAttributes fills it in.
struct PHY_TEMPLATE {
    DOT11_PHY_ATTRIBUTES a;
    constexpr explicit PHY_TEMPLATE(ULONG phyType) : a{} {
        a.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_PHY_ATTRIBUTES_REVISION_1,
                    DOT11_SIZEOF_PHY_ATTRIBUTES_REVISION_1};
        a.PhyType = phyType;
        a.bHardwarePhyState = 1;
        a.bSoftwarePhyState = 1;
        a.uMPDUMaxLength = 2346;
        a.TempType = dot11_temp_type_2;
        a.DiversitySupport = dot11_diversity_support_dynamic;
        a.uNumDataRateMappingEntries = sizeof kRates;
        // Each entry uses the rate value as its own index, with flag 0: 11 stands for 5.5 Mbit/s
        // and is stored as {11, 0, 11}. sizeof works as the entry count because the rates are
        // single bytes.
        for (ULONG i = 0; i < sizeof kRates; ++i)
            a.DataRateMappingEntries[i] = {kRates[i], 0, kRates[i]};
    }
};

constexpr PHY_TEMPLATE kOfdm(dot11_phy_type_ofdm), kHrDsss(dot11_phy_type_hrdsss),
    kErp(dot11_phy_type_erp);

// The byte of the hardware PHY state, asked through the driver's own OID path
// as NDIS would; the template's "on" stays when the query fails.
UCHAR prvQueryHardwarePhyState(ADAPTER_CONTEXT* context) {
    UCHAR state = 1;
    NDIS_OID_REQUEST r{};
    r.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1,
                NDIS_SIZEOF_OID_REQUEST_REVISION_1};
    r.RequestType = NdisRequestQueryInformation;
    r.PortNumber = 0;
    r.DATA.QUERY_INFORMATION.Oid = OID_DOT11_HARDWARE_PHY_STATE;
    r.DATA.QUERY_INFORMATION.InformationBuffer = &state;
    r.DATA.QUERY_INFORMATION.InformationBufferLength = sizeof state;
    if (adl60OidRequest(context, &r) != NDIS_STATUS_SUCCESS) {
        LOG_TRACE();
        // Returns the constant rather than state, so nothing a failed request may have left in the
        // buffer is used.
        return 1;
    }
    return state;
}

}  // namespace

NTSTATUS utilUpdatePhyAttributes(ADAPTER_CONTEXT* context,
                                 NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attributes) {
    if (context == nullptr || attributes == nullptr) {
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    UTIL_PHY_TABLE& t = utilPhyTable;
    attributes->SupportedPhyAttributes = t.attributes;
    attributes->NumSupportedPhys = t.count;

    ULONG eeprom = 0, enabled = 0, swPower = 0;
    if (utilOrdTblGet(context->upperMac, MIB_ORD_EEPROM_PHY_MASK, &eeprom) != STATUS_SUCCESS ||
        utilOrdTblGet(context->upperMac, MIB_ORD_ENABLED_PHY_MASK, &enabled) != STATUS_SUCCESS ||
        utilOrdTblGet(context->upperMac, MIB_ORD_PHY_SW_POWER_MASK, &swPower) != STATUS_SUCCESS) {
        LOG_TRACE();
        // Emptying the table and its indexes makes utilPhyIdOfType answer UTIL_PHY_ID_NONE instead
        // of a position from an earlier update.
        t.count = 0;
        t.ofdmIndex = t.hrDsssIndex = t.erpIndex = UTIL_PHY_INDEX_NONE;
        attributes->NumSupportedPhys = 0;
        return STATUS_UNSUCCESSFUL;
    }
    const UCHAR hardwareState = prvQueryHardwarePhyState(context);
    ULONG diversity[UTIL_ANTENNA_DIVERSITY_SIZE / sizeof(ULONG)] = {};
    ULONG written = 0, needed = 0;
    if (hmacAlPtQueryInformation(context->upperMac, OID_ZELVO_ANTENNA_DIVERSITY, diversity,
                                 sizeof diversity, &written, &needed) != STATUS_SUCCESS) {
        LOG_TRACE();
        // A failed query is not fatal: with zeros, each PHY falls back to dynamic diversity.
        std::memset(diversity, 0, sizeof diversity);
    }

    // The table is rebuilt from its first entry on every call: the adapter's
    // registration and the PAN port's attributes both report it.
    const struct {
        // The row order fixes both the order of the reported entries and which diversity word
        // belongs to which PHY.
        const PHY_TEMPLATE* tmpl;
        ULONG* index;
    } phys[UTIL_MAX_PHYS] = {{&kOfdm, &t.ofdmIndex}, {&kHrDsss, &t.hrDsssIndex}, {&kErp, &t.erpIndex}};
    ULONG count = 0;
    for (ULONG p = 0; p < UTIL_MAX_PHYS; ++p) {
        const ULONG type = phys[p].tmpl->a.PhyType;
        const ULONG bit = 1u << type;
        *phys[p].index = UTIL_PHY_INDEX_NONE;
        if (type != dot11_phy_type_ofdm && (eeprom & bit) == 0) LOG_TRACE();
        // A PHY needs its bit in both masks. Skipped ones leave no gap: with only HR-DSSS and ERP
        // allowed, they get positions 0 and 1 and OFDM keeps UTIL_PHY_INDEX_NONE.
        if ((enabled & bit) == 0 || (eeprom & bit) == 0) continue;
        DOT11_PHY_ATTRIBUTES& a = t.attributes[count];
        a = phys[p].tmpl->a;
        a.bHardwarePhyState = hardwareState;
        // Software power only sets the reported state; a PHY that is switched off is still listed.
        a.bSoftwarePhyState = (swPower & bit) != 0 ? 1 : 0;
        // Indexed by p, not count, so a skipped PHY does not shift the diversity words of those
        // after it.
        a.DiversitySupport = diversity[p] != 0 ? dot11_diversity_support_fixedlist
                                               : dot11_diversity_support_dynamic;
        if (type == dot11_phy_type_ofdm) {
            a.PhySpecificAttributes.OFDMAttributes.uFrequencyBandsSupported = 127;
        } else {
            // ERP carries its own nested HR-DSSS block, so the reference picks the member that
            // belongs to the type and the shared options are written once for both.
            DOT11_HRDSSS_PHY_ATTRIBUTES& hr = type == dot11_phy_type_erp
                                                  ? a.PhySpecificAttributes.ERPAttributes.HRDSSSAttributes
                                                  : a.PhySpecificAttributes.HRDSSSAttributes;
            hr.bShortPreambleOptionImplemented = 1;
            hr.bPBCCOptionImplemented = 1;
            hr.bChannelAgilityPresent = 1;
            hr.uHRCCAModeSupported = 4;
            if (type == dot11_phy_type_erp) {
                DOT11_ERP_PHY_ATTRIBUTES& erp = a.PhySpecificAttributes.ERPAttributes;
                erp.bERPPBCCOptionImplemented = 1;
                erp.bDSSSOFDMOptionImplemented = 1;
                erp.bShortSlotTimeOptionImplemented = 1;
            }
        }
        *phys[p].index = count++;
    }
    t.count = count;
    attributes->NumSupportedPhys = count;
    return STATUS_SUCCESS;
}

ULONG utilPhyIdOfType(ULONG phyType) {
    const UTIL_PHY_TABLE& t = utilPhyTable;
    const ULONG index = phyType == dot11_phy_type_ofdm     ? t.ofdmIndex
                        : phyType == dot11_phy_type_hrdsss ? t.hrDsssIndex
                        : phyType == dot11_phy_type_erp    ? t.erpIndex
                                                           : UTIL_PHY_INDEX_NONE;
    // The bound also filters out UTIL_PHY_INDEX_NONE, which must therefore never be smaller than a
    // possible count.
    return index < t.count ? index : UTIL_PHY_ID_NONE;
}
