// Lower-MAC registry table and event enumeration.
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacevents.h"

#include <cstring>
#include <set>
#include <string>

#include "common/utilities/wlanstatus.h"
#include "sim/registry.h"
#include "support/driver_test.h"

namespace {

// Checks the lower MAC's event numbering and its registry tables, together with the reader that
// applies those tables. The event tests look at constants only. Most registry tests store values
// under the test adapter, call read(), which opens the configuration and runs mmacAlReadRegistry,
// and then compare the values and strings arrays by row index. A value must be stored before
// read(), as the arrays hold what the last read found.
TEST(MmacEvents, IdsAreUniqueAscendingAndInRange) {
    std::set<ULONG> seen;
    ULONG previous = 0;
    for (ULONG id : g_mmacEventIds) {
        EXPECT_GE(id, 1u);
        EXPECT_LT(id, MMAC_EV_SLOT_COUNT);
        EXPECT_GT(id, previous) << id;
        EXPECT_TRUE(seen.insert(id).second) << id;
        previous = id;
    }
    // Ids have gaps: 517 is in use although only 480 are defined, so the count cannot serve as an
    // upper bound for an id.
    EXPECT_EQ(MMAC_EV_DEFINED_COUNT, 480u);
    // Two OID rows target ids without a handling service; they stay undefined.
    EXPECT_EQ(seen.count(111), 0u);
    EXPECT_EQ(seen.count(177), 0u);
}

// The numbers are written out so that an event inserted in the middle of the enumeration, which
// would shift those after it, is noticed.
TEST(MmacEvents, EveryIdTheEntryPointsPostIsDefined) {
    const struct {
        ULONG id, expected;
    } posted[] = {
        {MMAC_EV_INIT, 4},           {MMAC_EV_RESET_REQUEST, 16},
        {MMAC_EV_RESET_INIT, 17},    {MMAC_EV_CHECK_FOR_HANG, 19},
        {MMAC_EV_CHECK_STATUS, 20},  {MMAC_EV_HALT, 21},
        {MMAC_EV_HALT_NIC, 22},      {MMAC_EV_CLEAN_UP, 23},
        {MMAC_EV_GO_DOWN, 30},       {MMAC_EV_UCODE_BA_SSN, 94},
        {MMAC_EV_RX_QNL_NOTIFY_FRAME, 117}, {MMAC_EV_RX_NOTIFY_FRAME, 118},
        {MMAC_EV_RX_NOTIFY_PHY_FRAME, 135}, {MMAC_EV_RX_NOTIFY_MPDU_FRAME, 136},
        {MMAC_EV_RETURN_PACKET, 130}, {MMAC_EV_SEND_PACKET_ARRAY, 193},
        {MMAC_EV_WIN_POWER_SOURCE, 364}, {MMAC_EV_HAP_NOTIFICATION, 439},
        {MMAC_EV_RESET_WD_EXPIRED, 517},
    };
    // Built from the id list and not from the enumerators, so an event that has a number but is
    // missing from the list fails.
    const std::set<ULONG> defined(std::begin(g_mmacEventIds), std::end(g_mmacEventIds));
    for (const auto& p : posted) {
        EXPECT_EQ(p.id, p.expected);
        EXPECT_EQ(defined.count(p.id), 1u) << p.id;
    }
}

class MmacRegistryTest : public DriverTest {
protected:
    NDIS_HANDLE adapter = sim::test_adapter_handle();
    ULONG values[MMAC_REG_COUNT];
    REGISTRY_STRING_VALUE strings[MMAC_REG_STR_COUNT];

    // Opens and closes the configuration on each call, so a test can change the registry and read
    // again.
    void read() {
        NDIS_CONFIGURATION_OBJECT o{};
        o.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1,
                    NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1};
        o.NdisHandle = adapter;
        NDIS_HANDLE config = nullptr;
        ASSERT_EQ(NdisOpenConfigurationEx(&o, &config), NDIS_STATUS_SUCCESS);
        // The 0xEE pattern makes a slot that the reader skipped stand out from one it set to 0.
        std::memset(values, 0xEE, sizeof values);
        std::memset(strings, 0xEE, sizeof strings);
        ASSERT_EQ(mmacAlReadRegistry(config, values, strings), STATUS_SUCCESS);
        NdisCloseConfiguration(config);
    }
};

TEST_F(MmacRegistryTest, AnEmptyRegistryGivesTheDefaults) {
    read();
    std::set<ULONG> ids;
    for (const REGISTRY_PARAM_ENTRY& r : g_mmacRegistryTable) {
        ASSERT_LT(r.index, MMAC_REG_COUNT);
        // No two rows may share an index, since the later one would overwrite the value of the
        // earlier.
        EXPECT_TRUE(ids.insert(r.index).second) << r.name;
        EXPECT_LE(r.minimum, r.maximum) << r.name;
        EXPECT_EQ(values[r.index], r.defaultValue) << r.name;
    }
    EXPECT_EQ(ids.size(), MMAC_REG_ROW_COUNT);
    // read() had filled this slot with 0xEE, so the 0 shows that the reader also clears slots that
    // no row fills.
    EXPECT_EQ(values[76], 0u);  // no row
    // A few defaults against the table they come from.
    EXPECT_EQ(values[MMAC_REG_WIRELESS_MODE], 0xFFFFFFFFu);
    EXPECT_EQ(values[MMAC_REG_RTS_THRESHOLD], 1600u);
    EXPECT_EQ(values[MMAC_REG_SYSTEM_ALLOWED_ANTENNAS], 1799u);
    EXPECT_EQ(values[MMAC_REG_DBM_ENABLE_MASK], 0x80000000u);
    EXPECT_EQ(values[MMAC_REG_PAPD_IMAGE_SOURCE], 1u);

    for (ULONG i = 0; i < MMAC_REG_STR_COUNT; ++i) {
        // The string table must be sorted by index without gaps, because the loop uses i both for
        // the row and for the result.
        EXPECT_EQ(g_mmacRegistryStringTable[i].index, i);
        if (i == MMAC_REG_STR_NETWORK_ADDRESS) continue;  // kept as 6 raw bytes
        EXPECT_STREQ(strings[i].text, g_mmacRegistryStringTable[i].defaultValue);
    }
    // This entry holds bytes and not text, so its length is 6 and it is compared with memcmp,
    // which does not stop at a zero byte.
    EXPECT_EQ(strings[MMAC_REG_STR_NETWORK_ADDRESS].length, 6u);
    EXPECT_EQ(std::memcmp(strings[MMAC_REG_STR_NETWORK_ADDRESS].text, "\0\0\0\0\0\0", 6), 0);
    EXPECT_EQ(strings[MMAC_REG_STR_DRIVER_DESC].length, 0u);
    EXPECT_EQ(std::string(strings[MMAC_REG_STR_BAND24_LIMIT_CHANNELS].text),
              "1,2,3,4,5,6,7,8,9,10,11,12,13");
    EXPECT_EQ(strings[MMAC_REG_STR_PIBSS_PEER_MAC_ADDRESS].length, 12u);
}

// A value outside its row's range is replaced by the default and not moved to the nearest bound:
// an RTSThreshold of 2305 reads as 1600.
TEST_F(MmacRegistryTest, RowBoundaries) {
    const struct {
        const char* name;
        ULONG id, value, expected;
    } cases[] = {
        {"BandType", MMAC_REG_BAND_TYPE, 5, 2},  // outside [0, 2]: the default
        {"WirelessMode", MMAC_REG_WIRELESS_MODE, 33, 33},
        {"ScanReqActiveQuietTime", MMAC_REG_SCAN_REQ_ACTIVE_QUIET_TIME, 4, 5},
        {"RecommendedChannel52", MMAC_REG_RECOMMENDED_CHANNEL52, 34, 34},
        {"RecommendedChannel24", MMAC_REG_RECOMMENDED_CHANNEL24, 14, 14},
        {"RTSThreshold", MMAC_REG_RTS_THRESHOLD, 2305, 1600},
        {"tlcAggLongLim", MMAC_REG_TLC_AGG_LONG_LIM, 3499, 4000},
        {"RadarTuneTime", MMAC_REG_RADAR_TUNE_TIME, 0x493E0, 0x493E0},
        {"LedInterval", MMAC_REG_LED_INTERVAL, 0x100000, 1000},
        {"SleepVector", MMAC_REG_SLEEP_VECTOR, 0xFFFFFFFF, 0xFFFFFFFF},
        // Its listed bounds were inverted: 125 to 200 now reads as stored.
        {"AutoCorrCckMinVal", MMAC_REG_AUTO_CORR_CCK_MIN_VAL, 160, 160},
    };
    // All values are stored before a single read, so the rows are also shown not to disturb one
    // another.
    for (const auto& c : cases) sim::registry_set_integer(adapter, c.name, c.value);
    read();
    for (const auto& c : cases) EXPECT_EQ(values[c.id], c.expected) << c.name;
}

TEST_F(MmacRegistryTest, TheInvertedRowAcceptsItsWholeRange) {
    for (ULONG v : {124u, 125u, 200u, 201u}) {
        sim::registry_set_integer(adapter, "AutoCorrCckMinVal", v);
        read();
        // 125 is both the lower bound and the default. 124 alone could pass for clamping, but 201
        // also gives 125 and not 200.
        EXPECT_EQ(values[MMAC_REG_AUTO_CORR_CCK_MIN_VAL], (v >= 125 && v <= 200) ? v : 125u) << v;
    }
}

TEST_F(MmacRegistryTest, MissingDestinationsAreRefused) {
    // Each call leaves out one of the two arrays and passes the other, so both must be tested for
    // null.
    EXPECT_EQ(mmacAlReadRegistry(nullptr, nullptr, strings), STATUS_WLAN_BAD_PARAMETER);
    EXPECT_EQ(mmacAlReadRegistry(nullptr, values, nullptr), STATUS_WLAN_BAD_PARAMETER);
}

}  // namespace
