// The PHY attribute table reported with the Native 802.11 attributes.
#include "common/utilities/utilphy.h"

#include <cstring>
#include <vector>

#include "driver/adaptationlayer/adlcommon/adl_fixture.h"

namespace {

// Checks how utilUpdatePhyAttributes() fills the global utilPhyTable and points the caller's NDIS
// attributes at it. Tests choose PHYs through masks() and set the hardware state and diversity
// words, which the handlers installed in SetUp() return when the code under test queries them.
// Results are read from the attributes, from the table's count and index fields, and byte by byte
// through raw(). The table is shared by all calls, so SetUp() clears it before each test.
class UtilPhyTest : public AdlTest {
protected:
    NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES attributes{};
    UCHAR hardwareState = 0;
    ULONG diversity[4] = {};
    NTSTATUS diversityStatus = STATUS_SUCCESS;

    void SetUp() override {
        AdlTest::SetUp();
        utilPhyTable = {};
        // The handlers read the fixture's members when they are called, so a test can change
        // hardwareState, diversity or diversityStatus after SetUp() has run.
        upper.answers[OID_DOT11_HARDWARE_PHY_STATE] = [this](OID_REQUEST_BLOCK* b) {
            if (b->length < 1) return NDIS_STATUS_INVALID_PARAMETER;
            *static_cast<UCHAR*>(b->buffer) = hardwareState;
            *b->bytesDone = 1;
            return NDIS_STATUS_SUCCESS;
        };
        upper.ptQueryAnswers[OID_ZELVO_ANTENNA_DIVERSITY] = [this](PVOID buffer, ULONG length,
                                                                  ULONG* written) {
            if (diversityStatus != STATUS_SUCCESS) return diversityStatus;
            // The query must ask for exactly the four words, 16 bytes; a buffer of another size is
            // refused and not partly filled.
            if (length != sizeof diversity) return STATUS_WLAN_BAD_PARAMETER;
            std::memcpy(buffer, diversity, sizeof diversity);
            *written = sizeof diversity;
            return STATUS_SUCCESS;
        };
    }
    // The first two masks decide together which PHYs are reported; the third sets only the
    // software power state of those that are.
    void masks(ULONG eeprom, ULONG enabled, ULONG swPower) {
        setOrdinal(MIB_ORD_EEPROM_PHY_MASK, eeprom);
        setOrdinal(MIB_ORD_ENABLED_PHY_MASK, enabled);
        setOrdinal(MIB_ORD_PHY_SW_POWER_MASK, swPower);
    }
    std::vector<ULONG> types() const {
        std::vector<ULONG> out;
        for (ULONG i = 0; i < attributes.NumSupportedPhys; ++i)
            out.push_back(attributes.SupportedPhyAttributes[i].PhyType);
        return out;
    }
    // Gives a record as plain bytes, so the tests check the layout itself and not just the field
    // names.
    const UCHAR* raw(ULONG i) const {
        return reinterpret_cast<const UCHAR*>(&attributes.SupportedPhyAttributes[i]);
    }
    // Reads low byte first: 0x44, 0x04 gives 0x0444 = 1092, the record size.
    static USHORT u16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
};

// The bit number is the PHY type, so 1 << 4 is reported as type 4, and so on for 5 and 6.
constexpr ULONG OFDM = 1u << 4, HRDSSS = 1u << 5, ERP = 1u << 6;

// Every field of the three records, read at the published byte offsets.
TEST_F(UtilPhyTest, AllThreePhysInTheirOrderWithTheirFields) {
    // Bit 0 is set only in the first mask and so adds no fourth record. The last mask leaves out
    // HR/DSSS, which is why its software state is expected to be 0 and the others 1.
    masks(OFDM | HRDSSS | ERP | 0x1, OFDM | HRDSSS | ERP, OFDM | ERP);
    hardwareState = 0;
    // The words are translated and not copied: 0 is reported as 3 and 2 as 1. The fourth word must
    // have no effect.
    diversity[0] = 0;   // OFDM
    diversity[1] = 2;   // HR/DSSS
    diversity[2] = 0;   // ERP
    diversity[3] = 9;   // not a PHY's
    ASSERT_EQ(utilUpdatePhyAttributes(&adapter, &attributes), STATUS_SUCCESS);
    // The attributes point into the global table and own no copy of the records.
    EXPECT_EQ(attributes.SupportedPhyAttributes, utilPhyTable.attributes);
    EXPECT_EQ(types(), (std::vector<ULONG>{4, 5, 6}));
    EXPECT_EQ(utilPhyTable.count, 3u);
    EXPECT_EQ(utilPhyTable.ofdmIndex, 0u);
    EXPECT_EQ(utilPhyTable.hrDsssIndex, 1u);
    EXPECT_EQ(utilPhyTable.erpIndex, 2u);

    // Rates are in units of 500 kbit/s, so 2 is 1 Mbit/s and 108 is 54 Mbit/s. The same 17 are
    // expected in all three records, HR/DSSS included.
    const UCHAR rates[17] = {2, 4, 6, 9, 11, 12, 18, 22, 24, 36, 44, 48, 54, 66, 72, 96, 108};
    const struct {
        ULONG type;
        UCHAR software;
        ULONG diversity;
        std::vector<UCHAR> specific;  // bytes 24 to 35
    } expected[] = {
        {4, 1, 3, {127, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {5, 0, 1, {1, 1, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0}},
        {6, 1, 3, {1, 1, 1, 0, 4, 0, 0, 0, 1, 1, 1, 0}},
    };
    for (ULONG i = 0; i < 3; ++i) {
        const UCHAR* p = raw(i);
        const auto& e = expected[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(p[0], 0x80);
        EXPECT_EQ(p[1], 1);
        EXPECT_EQ(u16(p + 2), 1092);
        EXPECT_EQ(u32(p + 4), e.type);
        EXPECT_EQ(p[8], 0);  // hardware state as queried
        EXPECT_EQ(p[9], e.software);
        EXPECT_EQ(p[10], 0);  // not CF-pollable
        // Byte 11 is skipped: it is padding between the three one-byte flags and this aligned
        // ULONG.
        EXPECT_EQ(u32(p + 12), 2346u);
        EXPECT_EQ(u32(p + 16), 2u);
        EXPECT_EQ(u32(p + 20), e.diversity);
        EXPECT_EQ(std::vector<UCHAR>(p + 24, p + 36), e.specific);
        for (ULONG b = 36; b < 72; ++b) EXPECT_EQ(p[b], 0) << "power levels, byte " << b;
        EXPECT_EQ(u32(p + 72), 17u);
        // Each mapping entry takes four bytes: the rate as index, a zero flag and the rate again
        // as a 16-bit value. Entry 16 starts at byte 140, so the zero check after the loop begins
        // at 144.
        for (ULONG r = 0; r < 17; ++r) {
            EXPECT_EQ(p[76 + 4 * r], rates[r]);
            EXPECT_EQ(p[77 + 4 * r], 0);
            EXPECT_EQ(u16(p + 78 + 4 * r), rates[r]);
        }
        for (ULONG b = 76 + 4 * 17; b < 1092; ++b) EXPECT_EQ(p[b], 0) << "byte " << b;
    }

    // The hardware state comes from the driver's own OID path on the default
    // port, the diversity words from the lower MAC.
    ASSERT_EQ(upper.calls.size(), 1u);
    EXPECT_EQ(upper.calls[0].oid, OID_DOT11_HARDWARE_PHY_STATE);
    EXPECT_EQ(upper.calls[0].type, ZELVO_NDIS_GET);
    EXPECT_EQ(upper.calls[0].length, 1u);
    EXPECT_EQ(upper.calls[0].port, 0u);
    // One query serves all three records, so the sizes here and above stay at 1 however many PHYs
    // are reported.
    ASSERT_EQ(upper.ptQueries.size(), 1u);
    EXPECT_EQ(upper.ptQueries[0].oid, OID_ZELVO_ANTENNA_DIVERSITY);
    EXPECT_EQ(upper.ptQueries[0].length, 16u);
}

// A PHY is reported when both the NVM and the enabled mask have it.
TEST_F(UtilPhyTest, PhysOfBothMasks) {
    // The indexes are positions in the packed table and shift when a PHY is missing: with HR/DSSS
    // and ERP alone they are 0 and 1, and OFDM gets UTIL_PHY_INDEX_NONE. In the last row 0x8F has
    // bits 0 to 3 and 7 but none of 4 to 6, so nothing is reported.
    const struct {
        ULONG eeprom, enabled;
        std::vector<ULONG> types;
        ULONG ofdm, hr, erp;
    } cases[] = {
        {HRDSSS | ERP, HRDSSS | ERP, {5, 6}, UTIL_PHY_INDEX_NONE, 0, 1},
        {OFDM | HRDSSS | ERP, OFDM | ERP, {4, 6}, 0, UTIL_PHY_INDEX_NONE, 1},
        {OFDM | HRDSSS, OFDM | HRDSSS | ERP, {4, 5}, 0, 1, UTIL_PHY_INDEX_NONE},
        {OFDM, 0xFFFFFFFF, {4}, 0, UTIL_PHY_INDEX_NONE, UTIL_PHY_INDEX_NONE},
        {0xFFFFFFFF, 0x8F, {}, UTIL_PHY_INDEX_NONE, UTIL_PHY_INDEX_NONE, UTIL_PHY_INDEX_NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.types.size());
        masks(c.eeprom, c.enabled, 0);
        ASSERT_EQ(utilUpdatePhyAttributes(&adapter, &attributes), STATUS_SUCCESS);
        EXPECT_EQ(types(), c.types);
        EXPECT_EQ(utilPhyTable.count, c.types.size());
        EXPECT_EQ(utilPhyTable.ofdmIndex, c.ofdm);
        EXPECT_EQ(utilPhyTable.hrDsssIndex, c.hr);
        EXPECT_EQ(utilPhyTable.erpIndex, c.erp);
        if (!c.types.empty()) {
            EXPECT_EQ(raw(0)[9], 0);  // software state off in mask 42
        }
    }
}

// The adapter's registration and the PAN port's attributes each rebuild the
// same three-entry table: a second call neither appends nor keeps old entries.
TEST_F(UtilPhyTest, EveryCallRebuildsTheTable) {
    masks(OFDM | HRDSSS | ERP, OFDM | HRDSSS | ERP, 0);
    ASSERT_EQ(utilUpdatePhyAttributes(&adapter, &attributes), STATUS_SUCCESS);
    NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES pan{};
    ASSERT_EQ(utilUpdatePhyAttributes(&adapter, &pan), STATUS_SUCCESS);
    EXPECT_EQ(pan.NumSupportedPhys, 3u);
    // Both structures refer to the same records, so a rebuild for one port also changes what the
    // other sees.
    EXPECT_EQ(pan.SupportedPhyAttributes, attributes.SupportedPhyAttributes);
    EXPECT_EQ(types(), (std::vector<ULONG>{4, 5, 6}));

    masks(OFDM | HRDSSS | ERP, ERP, 0);
    ASSERT_EQ(utilUpdatePhyAttributes(&adapter, &attributes), STATUS_SUCCESS);
    EXPECT_EQ(types(), (std::vector<ULONG>{6}));
    // ERP moves from index 2 to 0, and the index of the dropped OFDM entry must be reset rather
    // than kept from the earlier call.
    EXPECT_EQ(utilPhyTable.erpIndex, 0u);
    EXPECT_EQ(utilPhyTable.ofdmIndex, UTIL_PHY_INDEX_NONE);
}

// Failed queries leave the templates' values: diversity "dynamic" and the
// hardware "on"; unreadable masks report no PHY.
TEST_F(UtilPhyTest, FailedQueries) {
    masks(OFDM | HRDSSS, OFDM | HRDSSS, OFDM);
    // Left at 0, the words would be reported as 3 in any case, the same as the template's value,
    // and the check below would say less.
    diversity[0] = diversity[1] = 1;
    diversityStatus = STATUS_WLAN_BAD_PARAMETER;
    // Replaces the handler from SetUp(). As hardwareState is 0, the 1 expected below can only come
    // from the template.
    upper.answers[OID_DOT11_HARDWARE_PHY_STATE] = [](OID_REQUEST_BLOCK*) {
        return NDIS_STATUS_NOT_SUPPORTED;
    };
    ASSERT_EQ(utilUpdatePhyAttributes(&adapter, &attributes), STATUS_SUCCESS);
    ASSERT_EQ(attributes.NumSupportedPhys, 2u);
    for (ULONG i = 0; i < 2; ++i) {
        EXPECT_EQ(attributes.SupportedPhyAttributes[i].DiversitySupport, 3u);
        EXPECT_EQ(attributes.SupportedPhyAttributes[i].bHardwarePhyState, 1);
    }

    // Without a MIB the masks cannot be read. The call fails but still clears the two entries left
    // by the previous call, so the count and the indexes do not describe stale records.
    upperMac.mib = nullptr;
    EXPECT_EQ(utilUpdatePhyAttributes(&adapter, &attributes), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(attributes.NumSupportedPhys, 0u);
    EXPECT_EQ(utilPhyTable.count, 0u);
    EXPECT_EQ(utilPhyTable.ofdmIndex, UTIL_PHY_INDEX_NONE);
    // Put back before the null checks, so that those failures come from the null arguments and not
    // from the absent MIB.
    upperMac.mib = mib;

    EXPECT_EQ(utilUpdatePhyAttributes(nullptr, &attributes), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(utilUpdatePhyAttributes(&adapter, nullptr), STATUS_UNSUCCESSFUL);
}

}  // namespace
