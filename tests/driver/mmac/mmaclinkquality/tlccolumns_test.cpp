// Search columns: the cycles per kind, the antenna, configuration and peer
// filters, and the bound of the column table.
#include <gtest/gtest.h>

#include <vector>

#include "mmac/mmaclinkquality/tlcrates.h"

namespace {

struct Cycle {
    TLC_SEARCH_CONTEXT tpt{};
    RS_LINK_PARAMS link{};
    Cycle(UCHAR valid, UCHAR streams, UCHAR htFlags, TLC_COLUMN current) {
        link.validTxAnt = valid;
        tpt.link = &link;
        tpt.peer.last = streams;
        tpt.peer.htFlags = htFlags;
        tpt.currentRate = tlcMakeRate(current, 0);
    }
    std::vector<UCHAR> build(BOOLEAN fromFallback = FALSE) {
        prvTptCalcBuildSearchCycle(&tpt, fromFallback);
        return columns(tpt.columnCount);
    }
    std::vector<UCHAR> columns(ULONG n) const {
        std::vector<UCHAR> v;
        for (ULONG i = 0; i < n; ++i) v.push_back(tpt.columns[i].column);
        return v;
    }
};

using V = std::vector<UCHAR>;

TEST(TlcColumns, CyclesByKindAntennasAndGuardInterval) {
    const struct {
        const char* name;
        UCHAR valid, streams, htFlags;
        TLC_COLUMN current;
        V expected;
    } cases[] = {
        {"legacy, 3 antennas", 7, 0x30, 0, 0x01, {0x01, 0x02, 0x04, 0x11, 0x12, 0x14, 0x23, 0x26, 0x25}},
        {"legacy, 1 antenna", 1, 0x30, 0, 0x01, {0x01, 0x11}},
        {"legacy, 2 antennas from B", 3, 0x30, 0, 0x02, {0x02, 0x01, 0x11, 0x12, 0x23}},
        {"SISO, 3 antennas, short GI", 7, 0x70, RS_HT_SGI_20MHZ, 0x11,
         {0x11, 0x12, 0x14, 0x23, 0x26, 0x25, 0x47, 0x91, 0x92, 0x94, 0xA3, 0xA6, 0xA5, 0xC7}},
        {"SISO, 3 antennas, no short GI", 7, 0x70, 0, 0x11, {0x11, 0x12, 0x14, 0x23, 0x26, 0x25, 0x47}},
        {"SISO, short GI only at 20 MHz on 40", 7, 0x70, RS_HT_40MHZ | RS_HT_SGI_20MHZ, 0x11,
         {0x11, 0x12, 0x14, 0x23, 0x26, 0x25, 0x47}},
        {"SISO, 2 antennas", 3, 0x70, RS_HT_SGI_20MHZ, 0x11, {0x11, 0x12, 0x23, 0x91, 0x92, 0xA3}},
        {"SISO, 1 antenna", 1, 0x70, RS_HT_SGI_20MHZ, 0x11, {0x11, 0x91}},
        {"SISO on short GI", 7, 0x30, RS_HT_SGI_20MHZ, 0x92,
         {0x92, 0x94, 0x91, 0xA3, 0xA6, 0xA5, 0x12, 0x14, 0x11, 0x23, 0x26, 0x25}},
        {"MIMO2, 3 antennas, short GI", 7, 0x70, RS_HT_SGI_20MHZ, 0xA3,
         {0xA3, 0xA6, 0xA5, 0xC7, 0x91, 0x92, 0x94, 0x23, 0x26, 0x25, 0x47, 0x11, 0x12, 0x14}},
        {"MIMO2, 2 antennas, no short GI", 3, 0x70, 0, 0x23, {0x23, 0x11, 0x12}},
        {"MIMO3", 7, 0x70, RS_HT_40MHZ | RS_HT_SGI_40MHZ, 0x47,
         {0x47, 0x23, 0x26, 0x25, 0x11, 0x12, 0x14, 0xC7, 0xA3, 0xA6, 0xA5, 0x91, 0x92, 0x94}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Cycle cy(c.valid, c.streams, c.htFlags, c.current);
        EXPECT_EQ(cy.build(), c.expected);
        EXPECT_EQ(cy.tpt.currentColumn, 0);
        EXPECT_EQ(cy.tpt.testColumn, 0);
        for (ULONG i = 0; i < cy.tpt.columnCount; ++i) {
            EXPECT_EQ(cy.tpt.columns[i].enabled, 1);
            EXPECT_EQ(cy.tpt.columns[i].tptTable, prvTptCalcColumnTptTable(cy.tpt.columns[i].column));
        }
    }
}

TEST(TlcColumns, TableIndexPerKindAndGuardInterval) {
    const UCHAR cases[][2] = {{0x01, 0}, {0x11, 1}, {0x91, 2}, {0x23, 3}, {0xA3, 4}, {0x47, 5}, {0xC7, 6}};
    for (const auto& c : cases) EXPECT_EQ(prvTptCalcColumnTptTable(c[0]), c[1]) << int(c[0]);
}

TEST(TlcColumns, InvalidConfigurationMaskFourDropsAPlusB) {
    Cycle cy(7, 0x30, 0, 0x01);
    cy.link.invalidAntConfigs = 0x04;
    EXPECT_EQ(cy.build(), (V{0x01, 0x02, 0x04, 0x11, 0x12, 0x14, 0x26, 0x25}));
    Cycle siso(7, 0x30, RS_HT_SGI_20MHZ, 0x11);
    siso.link.invalidAntConfigs = 0x04;
    EXPECT_EQ(siso.build(), (V{0x11, 0x12, 0x14, 0x26, 0x25, 0x91, 0x92, 0x94, 0xA6, 0xA5}));
}

TEST(TlcColumns, AfterAFallbackNothingIsTested) {
    Cycle cy(7, 0x30, 0, 0x01);
    EXPECT_EQ(cy.build(TRUE), V{});
    EXPECT_EQ(cy.columns(3), (V{0x01, 0x02, 0x04}));  // the current column's description
}

TEST(TlcColumns, NoEighteenthColumnIsWritten) {
    Cycle cy(7, 0x70, RS_HT_SGI_20MHZ, 0x11);
    cy.tpt.columnCount = 0xAB;  // the byte after the table
    UCHAR count = 0;
    for (int i = 0; i < 20; ++i) prvTptCalcAddColumn(&cy.tpt, 0x11, &count);
    EXPECT_EQ(count, TLC_MAX_COLUMNS);
    EXPECT_EQ(cy.tpt.columnCount, 0xAB);
    // A column the filter refuses changes nothing.
    count = 0;
    prvTptCalcAddColumn(&cy.tpt, 0x81, &count);  // legacy never has a short guard interval
    EXPECT_EQ(count, 0);
}

}  // namespace
