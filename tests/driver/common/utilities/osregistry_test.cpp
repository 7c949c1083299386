// Registry parameter tables: defaults, ranges, strings and the network address.
#include "common/utilities/osregistry.h"
#include "common/utilities/wlanstatus.h"

#include <cstring>
#include <string>

#include "common/mib/mib.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "sim/registry.h"
#include "support/driver_test.h"

namespace {

// Reads and writes driver parameters through an NDIS configuration handle, against values planted
// in the simulated registry. A test plants values, calls open(), passes config and a row table to
// OsReadRegistryTable or OsReadRegistryStringTable, and compares the slots that come back. Each
// row supplies the name to look up, the slot index to fill and the default that stands in for a
// missing or unusable value. The MIB tests at the end open a handle of their own and reach the
// readers through mibInitialize.
class OsRegistryTest : public SimTest {
protected:
    NDIS_HANDLE adapter = sim::test_adapter_handle();
    NDIS_HANDLE config = nullptr;

    // The ASSERT returns from this helper only, so after a failed open the calling test still runs
    // on. Each call overwrites config; a test that opens more than once must call close() in
    // between.
    void open() {
        NDIS_CONFIGURATION_OBJECT o{};
        o.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1,
                    NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1};
        o.NdisHandle = adapter;
        ASSERT_EQ(NdisOpenConfigurationEx(&o, &config), NDIS_STATUS_SUCCESS);
    }
    // Clearing config makes a second call do nothing, so a test may close early and still go
    // through TearDown.
    void close() {
        if (config != nullptr) NdisCloseConfiguration(config);
        config = nullptr;
    }
    // The handle goes first, so a test may end with it open and the base teardown still finds it
    // closed.
    void TearDown() override {
        close();
        SimTest::TearDown();
    }
};

// The maximum comes before the minimum here. The zeroed record and the copy of at most size - 1
// characters keep the name terminated.
REGISTRY_PARAM_ENTRY row(ULONG index, const char* name, ULONG def, ULONG max, ULONG min) {
    REGISTRY_PARAM_ENTRY r{};
    r.index = index;
    std::strncpy(r.name, name, sizeof r.name - 1);
    r.defaultValue = def;
    r.maximum = max;
    r.minimum = min;
    return r;
}

// defaultLength counts the terminator, while the length in a filled slot does not: "dflt" is
// entered as 5 and read back as 4, and "" as 1 and 0.
REGISTRY_STRING_PARAM_ENTRY string_row(ULONG index, const char* name, const char* def) {
    REGISTRY_STRING_PARAM_ENTRY r{};
    r.index = index;
    std::strncpy(r.name, name, sizeof r.name - 1);
    std::strncpy(r.defaultValue, def, sizeof r.defaultValue - 1);
    r.defaultLength = static_cast<ULONG>(std::strlen(def) + 1);
    return r;
}

TEST_F(OsRegistryTest, NumericRowsTakeTheDefaultUnlessTheValueIsInRange) {
    // kind picks which of value and text is planted; None leaves the name absent from the
    // registry.
    struct Case {
        const char* name;
        ULONG def, max, min;
        enum { None, Int, Text } kind;
        ULONG value;
        const char* text;
        ULONG expected;
    };
    // Both limits are inclusive: with 2 to 34, a stored 34 or 2 is kept, and 35 or 1 gives the
    // default 5. The default itself is not held to the range, as WirelessMode returns 0xFFFFFFFF
    // over a maximum of 34. "0x40" must be read as 64 and rejected; a parser that stopped at the x
    // would give 0, which is in range.
    const Case cases[] = {
        {"DbgFlags", 0x02000000, 0xFFFFFFFF, 0, Case::None, 0, nullptr, 0x02000000},
        {"WirelessMode", 0xFFFFFFFF, 34, 0, Case::None, 0, nullptr, 0xFFFFFFFF},
        {"AtMaximum", 5, 34, 2, Case::Int, 34, nullptr, 34},
        {"AboveMaximum", 5, 34, 2, Case::Int, 35, nullptr, 5},
        {"AtMinimum", 5, 34, 2, Case::Int, 2, nullptr, 2},
        {"BelowMinimum", 5, 34, 2, Case::Int, 1, nullptr, 5},
        {"AnyValue", 7, 0xFFFFFFFF, 0, Case::Int, 0xFFFFFFFF, nullptr, 0xFFFFFFFF},
        {"NumberAsText", 5, 34, 0, Case::Text, 0, "12", 12},
        {"WrongType", 5, 34, 0, Case::Text, 0, "twelve", 5},
        {"TextOutOfRange", 5, 34, 0, Case::Text, 0, "0x40", 5},
    };
    constexpr ULONG n = sizeof cases / sizeof cases[0];
    REGISTRY_PARAM_ENTRY rows[n];
    for (ULONG i = 0; i < n; ++i) {
        const Case& c = cases[i];
        // With ten rows, row 0 gets index 9 and row 9 gets index 0, so a reader that stored by row
        // position would fail the comparison below.
        rows[i] = row(n - 1 - i, c.name, c.def, c.max, c.min);  // indexes need not follow rows
        if (c.kind == Case::Int) sim::registry_set_integer(adapter, c.name, c.value);
        if (c.kind == Case::Text) sim::registry_set_string(adapter, c.name, c.text);
    }
    open();
    ULONG values[n];
    // A slot the reader missed would show 0xEEEEEEEE, which no case expects.
    std::memset(values, 0xEE, sizeof values);
    ASSERT_EQ(OsReadRegistryTable(config, values, n, rows, n), STATUS_SUCCESS);
    for (ULONG i = 0; i < n; ++i) EXPECT_EQ(values[n - 1 - i], cases[i].expected) << cases[i].name;

    EXPECT_EQ(OsReadRegistryTable(config, nullptr, n, rows, n), STATUS_WLAN_BAD_PARAMETER);
    EXPECT_EQ(OsReadRegistryTable(config, values, n, nullptr, n), STATUS_WLAN_BAD_PARAMETER);
}

TEST_F(OsRegistryTest, ARowWhoseNameCannotBeBuiltKeepsItsDefault) {
    sim::registry_set_integer(adapter, "First", 1);
    sim::registry_set_integer(adapter, "Second", 2);
    REGISTRY_PARAM_ENTRY rows[] = {row(0, "First", 10, 100, 0), row(1, "Second", 20, 100, 0)};
    open();
    ULONG values[2] = {};
    // One failure is enough to lose a row: First ends at its default 10 although 1 is stored. The
    // pass goes on, so Second is still read as 2 and the table as a whole succeeds.
    sim::fail_pool_allocations(1, PoolTag("NDst"));
    EXPECT_EQ(OsReadRegistryTable(config, values, 2, rows, 2), STATUS_SUCCESS);
    EXPECT_EQ(values[0], 10u);
    EXPECT_EQ(values[1], 2u);
}

// A row whose index has no slot in the destination is skipped: nothing is
// written past the array (the guard words around it stay).
TEST_F(OsRegistryTest, ARowBeyondTheDestinationIsSkipped) {
    sim::registry_set_integer(adapter, "Inside", 4);
    sim::registry_set_integer(adapter, "Beyond", 9);
    // Both stored values are within range, so only the index can keep a row from being written.
    const REGISTRY_PARAM_ENTRY rows[] = {row(1, "Inside", 1, 100, 0), row(3, "Beyond", 2, 100, 0)};
    const REGISTRY_STRING_PARAM_ENTRY strings[] = {string_row(0, "Name", "a"),
                                                   string_row(1, "Other", "b")};
    open();
    ULONG values[5];
    std::memset(values, 0xEE, sizeof values);
    // The destination is values[1] to values[3]. Index 1 lands in values[2]; index 3 would land in
    // values[4], the guard word checked below.
    EXPECT_EQ(OsReadRegistryTable(config, values + 1, 3, rows, 2), STATUS_SUCCESS);
    EXPECT_EQ(values[2], 4u);
    EXPECT_EQ(values[4], 0xEEEEEEEEu);
    REGISTRY_STRING_VALUE slots[2];
    std::memset(slots, 0x5A, sizeof slots);
    // This reader takes the rows before the destination, then the slot count and the row count.
    // One slot is offered for two rows, so slots[1] serves as the guard.
    EXPECT_EQ(OsReadRegistryStringTable(config, strings, slots, 1, 2), STATUS_SUCCESS);
    EXPECT_STREQ(slots[0].text, "a");
    EXPECT_EQ(slots[1].length, 0x5A5A5A5Au);
}

TEST_F(OsRegistryTest, StringRowsUpTo255CharactersAndTheNetworkAddress) {
    // A slot's text holds 256 bytes, so 255 characters and a terminator just fit. One character
    // more is not cut down: the row falls back to its default "short".
    const std::string s255(255, 'a'), s256(256, 'b');
    sim::registry_set_string(adapter, "Exact", s255);
    sim::registry_set_string(adapter, "TooLong", s256);
    sim::registry_set_integer(adapter, "Number", 7);
    // Text is narrowed to one byte per character: U+00E9 becomes 0xE9, and U+20AC, which does not
    // fit, becomes a question mark. Five characters therefore give length 5.
    sim::registry_set_string(adapter, "Wide", std::u16string(u"caf\u00e9\u20ac"));
    sim::registry_set_string(adapter, "NetworkAddress", "0013E8A1B2C3");
    const REGISTRY_STRING_PARAM_ENTRY rows[] = {
        string_row(0, "LogLevel", ""),      string_row(1, "Exact", "x"),
        string_row(2, "TooLong", "short"),  string_row(3, "Number", "dflt"),
        string_row(4, "Wide", ""),          string_row(5, "NetworkAddress", ""),
    };
    REGISTRY_STRING_VALUE slots[6];
    std::memset(slots, 0, sizeof slots);
    open();
    ASSERT_EQ(OsReadRegistryStringTable(config, rows, slots, 6, 6), STATUS_SUCCESS);

    EXPECT_EQ(slots[0].length, 0u);
    EXPECT_EQ(std::string(slots[0].text, sizeof slots[0].text), std::string(256, '\0'));
    EXPECT_EQ(slots[1].length, 255u);
    EXPECT_EQ(std::string(slots[1].text), s255);
    EXPECT_EQ(slots[2].length, 5u);
    EXPECT_STREQ(slots[2].text, "short");
    EXPECT_EQ(slots[3].length, 4u);  // a number is not a string value
    EXPECT_STREQ(slots[3].text, "dflt");
    EXPECT_EQ(slots[4].length, 5u);
    EXPECT_STREQ(slots[4].text, "caf\xe9?");
    // The row named NetworkAddress is converted from twelve hex digits to six raw bytes. The first
    // byte is zero here, so the slot must be compared by length and not as a C string.
    EXPECT_EQ(slots[5].length, 6u);
    EXPECT_EQ(std::memcmp(slots[5].text, "\x00\x13\xE8\xA1\xB2\xC3", 6), 0);
}

TEST_F(OsRegistryTest, ANetworkAddressOtherThanSixBytesGivesZeros) {
    const REGISTRY_STRING_PARAM_ENTRY rows[] = {string_row(0, "NetworkAddress", "")};
    // The values are an absent one, five bytes, seven bytes and text that is not hex. All report
    // length 6, so the length does not tell a caller that the address was unusable; the zeros do.
    for (const char* value : {"", "0013E8A1B2", "0013E8A1B2C3D4", "not-an-address"}) {
        // The empty entry stores nothing and has to come first, while the registry does not yet
        // hold the name.
        if (*value != '\0') sim::registry_set_string(adapter, "NetworkAddress", value);
        REGISTRY_STRING_VALUE slot;
        std::memset(&slot, 0x5A, sizeof slot);
        open();
        ASSERT_EQ(OsReadRegistryStringTable(config, rows, &slot, 1, 1), STATUS_SUCCESS);
        close();
        EXPECT_EQ(slot.length, 6u) << value;
        EXPECT_EQ(std::memcmp(slot.text, "\0\0\0\0\0\0", 6), 0) << value;
    }
}

TEST_F(OsRegistryTest, ALongDefaultIsCutTo255CharactersAndTerminated) {
    REGISTRY_STRING_PARAM_ENTRY r = string_row(0, "Absent", "");
    // The default has no terminator anywhere and claims 400 characters, so the reader must limit
    // the copy and add the terminator itself. The slot is left uninitialized for the same reason:
    // the final comparison stops at 255 only if a zero was written there.
    std::memset(r.defaultValue, 'd', sizeof r.defaultValue);
    r.defaultLength = 400;
    REGISTRY_STRING_VALUE slot;
    open();
    ASSERT_EQ(OsReadRegistryStringTable(config, &r, &slot, 1, 1), STATUS_SUCCESS);
    EXPECT_EQ(slot.length, 255u);
    EXPECT_EQ(std::string(slot.text), std::string(255, 'd'));
}

TEST_F(OsRegistryTest, AFailedConversionClosesTheHandleAndStops) {
    sim::registry_set_string(adapter, "First", "one");
    sim::registry_set_string(adapter, "Second", "two");
    const REGISTRY_STRING_PARAM_ENTRY rows[] = {string_row(0, "First", "d1"),
                                                string_row(1, "Second", "d2")};
    REGISTRY_STRING_VALUE slots[2];
    std::memset(slots, 0, sizeof slots);
    open();
    // The first row's conversion fails. Unlike a row with a bad value, this ends the whole read
    // with an error instead of falling back to "d1".
    sim::fail_ansi_conversions(1);
    EXPECT_NE(OsReadRegistryStringTable(config, rows, slots, 2, 2), STATUS_SUCCESS);
    // On this failure the reader has already closed the handle. Without clearing config, TearDown
    // would close it a second time.
    config = nullptr;  // closed by the reader
    EXPECT_EQ(sim::open_configurations(), 0u);
    // The slots were zeroed beforehand; had the second row been handled, the length would be 3 for
    // "two" or 2 for its default.
    EXPECT_EQ(slots[1].length, 0u);  // not reached
}

TEST_F(OsRegistryTest, WritersStoreIntegersAndStrings) {
    open();
    NDIS_STRING radio, version;
    // NdisInitializeString allocates the buffer of the counted string, so each name is paired with
    // an NdisFreeString below.
    NdisInitializeString(&radio, reinterpret_cast<const UCHAR*>("RadioEnable"));
    NdisInitializeString(&version, reinterpret_cast<const UCHAR*>("UcodeVersion"));
    EXPECT_EQ(OsWriteRegistryInteger(config, &radio, 0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(OsWriteRegistryString(config, &version, "12.5.59"), NDIS_STATUS_SUCCESS);
    NdisFreeString(radio);
    NdisFreeString(version);
    const sim::RegistryValue* r = sim::registry_value(adapter, "RadioEnable");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, sim::RegistryValue::Type::Integer);
    // Zero is written as a real value; the null check above tells it from a name that was never
    // stored.
    EXPECT_EQ(r->integer, 0u);
    const sim::RegistryValue* v = sim::registry_value(adapter, "UcodeVersion");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->text, u"12.5.59");
}

// A MIB's registry tables are read with these readers when the owner gives rows.
class MibRegistryTest : public DriverTest {};

TEST_F(MibRegistryTest, TheMibsRegistryTablesAreFilledFromTheRegistry) {
    NDIS_HANDLE adapter = sim::test_adapter_handle();
    sim::registry_set_integer(adapter, "ResetTimeout", 3000);
    sim::registry_set_integer(adapter, "TooHigh", 9);
    sim::registry_set_string(adapter, "PibssPeerMacAddress", "00CCCCCCCC00");
    // 3000 lies within 100 to 10000 and is kept, 9 exceeds 5 and gives 2, and the absent name
    // gives 7.
    const REGISTRY_PARAM_ENTRY rows[] = {row(0, "ResetTimeout", 1000, 10000, 100),
                                         row(1, "TooHigh", 2, 5, 0), row(2, "Absent", 7, 9, 0)};
    const REGISTRY_STRING_PARAM_ENTRY strings[] = {string_row(0, "PibssPeerMacAddress", ""),
                                                   string_row(1, "Absent", "dflt")};
    NDIS_CONFIGURATION_OBJECT o{};
    o.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1,
                NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1};
    o.NdisHandle = adapter;
    NDIS_HANDLE config = nullptr;
    ASSERT_EQ(NdisOpenConfigurationEx(&o, &config), NDIS_STATUS_SUCCESS);

    MIB* mib = mibConstruct();
    ASSERT_NE(mib, nullptr);
    MIB_INIT_PARAMS p{};
    std::strncpy(p.name, "HMAC MIB", sizeof p.name - 1);
    p.configuration = config;
    p.regCount = 3;
    p.regStrCount = 2;
    p.regRows = rows;
    p.regStrRows = strings;
    EXPECT_EQ(mibInitialize(mib, &p), STATUS_SUCCESS);
    // The handle is closed before any lookup, so the getters below must answer from what
    // mibInitialize stored in the MIB.
    NdisCloseConfiguration(config);

    MIB_REG_TBL* reg = nullptr;
    MIB_REG_STR_TBL* str = nullptr;
    mibGetRegTbl(mib, &reg);
    mibGetRegStrTbl(mib, &str);
    ULONG v = 0;
    for (auto [index, expected] : {std::pair{0u, 3000u}, {1u, 2u}, {2u, 7u}}) {
        EXPECT_EQ(mibRegTblGet(reg, index, &v), STATUS_SUCCESS);
        EXPECT_EQ(v, expected) << index;
    }
    char* text = nullptr;
    ULONG length = 0;
    EXPECT_EQ(mibRegStrTblGet(str, 0, &text, &length), STATUS_SUCCESS);
    // Only the row called NetworkAddress becomes raw bytes. This value also looks like an address
    // but stays twelve characters of text.
    EXPECT_EQ(std::string(text, length), "00CCCCCCCC00");
    EXPECT_EQ(mibRegStrTblGet(str, 1, &text, &length), STATUS_SUCCESS);
    EXPECT_EQ(std::string(text, length), "dflt");
    mibDestruct(mib);
}

// The lower MAC's table through its MIB: the row count is what the MIB is
// given, and every id up to it has a slot (ids 0 to 192, one without a row).
TEST_F(MibRegistryTest, TheLowerMacsTableIsReadToItsLastRowAndNoFurther) {
    NDIS_HANDLE adapter = sim::test_adapter_handle();
    sim::registry_set_integer(adapter, "PapdImageSource", 2);
    NDIS_CONFIGURATION_OBJECT o{};
    o.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
    o.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
    o.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
    o.NdisHandle = adapter;
    NDIS_HANDLE config = nullptr;
    ASSERT_EQ(NdisOpenConfigurationEx(&o, &config), NDIS_STATUS_SUCCESS);
    MIB* mib = mibConstruct();
    ASSERT_NE(mib, nullptr);
    // The string table fields stay zero: a MIB may be initialized with numeric rows alone.
    MIB_INIT_PARAMS p{};
    std::strncpy(p.name, "MMAC MIB", sizeof p.name - 1);
    p.configuration = config;
    p.regCount = MMAC_REG_ROW_COUNT;
    p.regRows = g_mmacRegistryTable;
    EXPECT_EQ(mibInitialize(mib, &p), STATUS_SUCCESS);
    NdisCloseConfiguration(config);
    MIB_REG_TBL* reg = nullptr;
    mibGetRegTbl(mib, &reg);
    ULONG v = 0;
    EXPECT_EQ(mibRegTblGet(reg, MMAC_REG_PAPD_IMAGE_SOURCE, &v), STATUS_SUCCESS);
    EXPECT_EQ(v, 2u);
    // MMAC_REG_COUNT is one past the last id, so the lookup must refuse it and not read beyond the
    // table.
    EXPECT_EQ(mibRegTblGet(reg, MMAC_REG_COUNT, &v), STATUS_UNSUCCESSFUL);
    mibDestruct(mib);
}

}  // namespace
