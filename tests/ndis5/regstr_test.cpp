// Registry string twins of numeric settings, in both MAC layers' lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/mib/mib.h"
#include "common/utilities/utilregstr.h"
#include "hmac/hmacal/hmacalregstr.h"
#include "hmac/hmacal/hmacmib.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacalregstr.h"
#include "ndis5/ndis5_fixture.h"

namespace {

// A MIB with only its two registry tables, every numeric value `fill`.
struct RegMib {
    // One slot more than the count, so an id equal to the count still lies inside the vector; the
    // loop over untouched values below reads up to and including that slot.
    std::vector<ULONG> values;
    std::vector<MIB_REG_STR_ENTRY> strings;
    MIB_REG_TBL reg{};
    MIB_REG_STR_TBL str{};
    // The MIB points at the two tables beside it, and those point into the vectors. A copied
    // RegMib would still refer to the original's tables, so each test builds its own in place.
    MIB mib{};
    RegMib(ULONG valueCount, ULONG stringCount, ULONG fill)
        : values(valueCount + 1, fill), strings(stringCount + 1) {
        std::memset(strings.data(), 0, strings.size() * sizeof(MIB_REG_STR_ENTRY));
        reg.count = valueCount;
        reg.values = values.data();
        str.count = stringCount;
        str.entries = strings.data();
        mib.regTbl = &reg;
        mib.regStrTbl = &str;
    }
    // Copies no terminator: the length carries the end of the text. The id must not exceed the
    // string count, and the text must fit the entry. Entries never set keep length 0 and so count
    // as empty.
    void set(ULONG id, const std::string& text) {
        std::memcpy(strings[id].text, text.data(), text.size());
        strings[id].length = static_cast<ULONG>(text.size());
    }
};

// Differs from the preset 0 and from each limit in the rows below, so an applied limit can't be
// mistaken for the old value.
constexpr ULONG kOld = 3;

// The expected number is what the variable holds after the call, whether the text was taken or the
// earlier value stayed.
struct Case {
    const char* text;
    ULONG expected;
};

}  // namespace

class RegStrTwins : public Ndis5Test {};

TEST_F(RegStrTwins, DecimalTextWithinTheLimitOverrides) {
    // PowerIndex (limit 6) of the lower MAC.
    const Case cases[] = {
        {"5", 5},     {"6", 6},   {"0", 0},  {"7", kOld},  // above the limit: kept
        {"", kOld},                                       // empty: kept
        {"abc", 0},   {"1a", 0},                          // not a number: the preset 0
        {"4294967297", kOld},                             // does not fit in 32 bits: kept
        {"0005", 5},
    };
    for (const Case& c : cases) {
        RegMib m(MMAC_REG_COUNT, MMAC_REG_STR_COUNT, kOld);
        m.set(MMAC_REG_STR_POWER_INDEX, c.text);
        // Success is expected for refused texts too, so only the value tells them apart.
        // 4294967297 is 2^32 + 1: cut to 32 bits it would be 1, which is within the limit of 6 and
        // would wrongly replace the 3.
        EXPECT_EQ(mmacAlApplyRegStrTwins(&m.mib), STATUS_SUCCESS);
        EXPECT_EQ(m.values[MMAC_REG_POWER_INDEX], c.expected) << '"' << c.text << '"';
    }
}

TEST_F(RegStrTwins, EachLayerListMapsItsKeysAndLimits) {
    struct Row {
        ULONG stringId, numericId, limit;
    };
    const Row lower[] = {
        {MMAC_REG_STR_POWER_INDEX, MMAC_REG_POWER_INDEX, 6},
        {MMAC_REG_STR_IBSS_TX_POWER, MMAC_REG_IBSS_TX_POWER, 100},
        {MMAC_REG_STR_MODULATION_TYPE, MMAC_REG_MODULATION_TYPE, 2},
        {MMAC_REG_STR_CONNECTION_PRIORITY, MMAC_REG_CONNECTION_PRIORITY, 4},
        {MMAC_REG_STR_RECOMMENDED_CHANNEL24, MMAC_REG_RECOMMENDED_CHANNEL24, 14},
        {MMAC_REG_STR_RECOMMENDED_CHANNEL52, MMAC_REG_RECOMMENDED_CHANNEL52, 165},
    };
    const Row upper[] = {
        {HMAC_REG_STR_CONNECTION_PRIORITY, HMAC_REG_CONNECTION_PRIORITY, 4},
        {HMAC_REG_STR_RECOMMENDED_CHANNEL_24, HMAC_REG_RECOMMENDED_CHANNEL_24, 14},
        {HMAC_REG_STR_RECOMMENDED_CHANNEL_52, HMAC_REG_RECOMMENDED_CHANNEL_52, 165},
        {HMAC_REG_STR_RECOMMENDED_BAND, HMAC_REG_RECOMMENDED_BAND, 1},
        {HMAC_REG_STR_MODULATION_TYPE, HMAC_REG_MODULATION_TYPE, 2},
    };
    auto check = [](const Row* rows, size_t n, ULONG valueCount, ULONG stringCount,
                    NTSTATUS (*apply)(MIB*), const char* layer) {
        for (size_t i = 0; i < n; ++i) {
            const Row& r = rows[i];
            // At the limit: taken; one above: not.
            RegMib at(valueCount, stringCount, kOld);
            at.set(r.stringId, std::to_string(r.limit));
            apply(&at.mib);
            EXPECT_EQ(at.values[r.numericId], r.limit) << layer << " row " << i;
            // A fresh MIB, because the first one already holds the limit. For the limit 6, "6"
            // turns 3 into 6 there, while "7" must leave 3 here.
            RegMib above(valueCount, stringCount, kOld);
            above.set(r.stringId, std::to_string(r.limit + 1));
            apply(&above.mib);
            EXPECT_EQ(above.values[r.numericId], kOld) << layer << " row " << i;
            // Nothing else of the table moved.
            for (ULONG v = 0; v <= valueCount; ++v) {
                if (v != r.numericId) {
                    EXPECT_EQ(at.values[v], kOld) << layer << " row " << i << " id " << v;
                }
            }
        }
    };
    check(lower, std::size(lower), MMAC_REG_COUNT, MMAC_REG_STR_COUNT, mmacAlApplyRegStrTwins, "lower");
    check(upper, std::size(upper), HMAC_NUM_REGISTRY_ROWS, HMAC_NUM_REGISTRY_STRING_ROWS,
          hmacAlApplyRegStrTwins, "upper");
}

TEST_F(RegStrTwins, MissingTablesApplyNothing) {
    RegMib m(MMAC_REG_COUNT, MMAC_REG_STR_COUNT, kOld);
    m.set(MMAC_REG_STR_POWER_INDEX, "5");
    // The string entry still holds a valid "5"; only the pointer to its table is gone, so a value
    // still at 3 shows nothing was applied.
    m.mib.regStrTbl = nullptr;
    EXPECT_NE(mmacAlApplyRegStrTwins(&m.mib), STATUS_SUCCESS);
    EXPECT_NE(hmacAlApplyRegStrTwins(nullptr), STATUS_SUCCESS);
    EXPECT_EQ(m.values[MMAC_REG_POWER_INDEX], kOld);
    // A string table shorter than the list's ids: those rows are skipped.
    RegMib small(MMAC_REG_COUNT, 2, kOld);
    EXPECT_EQ(mmacAlApplyRegStrTwins(&small.mib), STATUS_SUCCESS);
}

TEST(DecStrToUint, ParsesDecimalAndRefusesTheRest) {
    const Case cases[] = {
        {"", 0}, {"0", 0}, {"42", 42}, {"4294967295", 0xFFFFFFFFu},
        {"4294967296", 77}, {"x", 77}, {"12 ", 77}, {"-1", 77},
    };
    for (const Case& c : cases) {
        // 77 marks an output left alone: refused text must not write. Empty text does write 0
        // here, whereas the lower MAC's list keeps the old value for it.
        ULONG v = 77;
        utilDecStrToUint(c.text, &v);
        EXPECT_EQ(v, c.expected) << '"' << c.text << '"';
    }
    // Has no expectation: the call only has to return with both pointers null.
    utilDecStrToUint(nullptr, nullptr);
}
