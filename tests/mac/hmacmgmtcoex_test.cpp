// 20/40 coexistence reports: when an access point gets them, at what
// interval, and what they mark.
#include <algorithm>

#include "mac/mgmtcoex_fixture.h"

namespace {

// The elements after the report frame's fixed fields.
std::vector<UCHAR> elementsOf(const std::vector<UCHAR>& f) {
    // The fixed part is the 24-byte management header plus the category and action bytes, 26 in
    // all. A frame no longer than that, an unsent one included, yields an empty vector, so the
    // later comparison fails instead of forming iterators past the end.
    return f.size() > 26 ? std::vector<UCHAR>(f.begin() + 26, f.end()) : std::vector<UCHAR>{};
}

TEST_F(CoexTest, ReportIntervalFromTheAccessPoint) {
    watch({HMAC_EV_SCHEDULE_PERIODIC_OBSS_REPORT});
    struct Case {
        const char* name;
        bool band24;
        bool withObss;
        USHORT obssInterval;
        uint64_t expected;  // s; 0: never
    };
    // A missing element, a zero and 1001 all end at the 300 s default, while 600 is taken as
    // given. On 5 GHz no tick may come at all, even with the coexistence capability set.
    const Case cases[] = {
        {"5 GHz", false, false, 0, 0},
        {"no OBSS element", true, false, 0, 300},
        {"interval 0", true, true, 0, 300},
        {"interval 1001", true, true, 1001, 300},
        {"interval 600", true, true, 600, 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.withObss)
            associate({ht(), kExtCapCoex, obss(c.obssInterval)}, c.band24);
        else
            associate({ht(), kExtCapCoex}, c.band24);
        // Events from the association itself must not be counted, so the list is emptied before
        // the start time is taken.
        seen.clear();
        const uint64_t start = sim::now_ms();
        // Two million simulated milliseconds leave room for at least two ticks at either interval:
        // six at 300 s (the last at 1800 s) and three at 600 s.
        sim::advance(2 * 1000 * 1000);
        if (c.expected == 0) {
            EXPECT_EQ(count(HMAC_EV_SCHEDULE_PERIODIC_OBSS_REPORT), 0u);
        } else {
            std::vector<uint64_t> ticks;  // and each sends a report
            for (const SeenEvent& x : seen)
                if (x.id == HMAC_EV_SCHEDULE_PERIODIC_OBSS_REPORT) ticks.push_back(x.time_ms - start);
            ASSERT_GE(ticks.size(), 2u);
            EXPECT_EQ(ticks[0], c.expected * 1000);
            // The gap is checked apart from the first tick because it shows that the timer is
            // armed again with the same interval.
            EXPECT_EQ(ticks[1] - ticks[0], c.expected * 1000);
            EXPECT_EQ(count(HMAC_EV_TX_MGMT_FRAME), ticks.size());
        }
        // Ending the connection must stop the timer; otherwise its ticks would also run on into
        // the next case.
        post(HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION);
        seen.clear();
        sim::advance(2 * 1000 * 1000);
        EXPECT_EQ(count(HMAC_EV_SCHEDULE_PERIODIC_OBSS_REPORT), 0u);
    }
}

TEST_F(CoexTest, WhatTheReportMarks) {
    associate({ht(), kExtCapCoex});
    watch({HMAC_EV_MGMT_FRAME_CREATE});
    struct Bss {
        const char* ssid;
        UCHAR channel;
        bool htPresent;
        USHORT htInfo;
        bool coexIntolerant;
    };
    struct Case {
        const char* name;
        std::vector<Bss> bsss;
        // Bit 0 asks for information and is set in every row; bit 2 asks for 20 MHz operation. So
        // 0x05 is 0x01 | 0x04, expected as soon as one neighbour counts against 40 MHz.
        UCHAR coexBits;           // of element 72
        std::vector<UCHAR> channels;  // of element 73; empty: no element
    };
    // The two rows on channel 6 differ only in arrival order: a tolerant HT network must neither
    // prevent nor undo the mark of a legacy one. The last row adds 11 before 3, yet expects 3
    // first.
    const Case cases[] = {
        {"nothing marked", {{"tol", 6, true, 0x0002, false}}, 0x01, {}},
        {"legacy then HT on 6", {{"leg", 6, false, 0, false}, {"ht6", 6, true, 0x0002, false}}, 0x05, {6}},
        {"HT then legacy on 6", {{"ht6", 6, true, 0x0002, false}, {"leg", 6, false, 0, false}}, 0x05, {6}},
        {"intolerant capability on 1", {{"int", 1, true, 0x4002, false}}, 0x05, {1}},
        {"intolerant element on 11", {{"int", 11, true, 0x0002, true}}, 0x05, {11}},
        {"two channels ascending", {{"b", 11, false, 0, false}, {"a", 3, false, 0, false}}, 0x05, {3, 11}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Neighbours left from the row before would add their channels to this report.
        forgetNeighbours();
        for (const Bss& b : c.bsss) {
            // An empty element list makes the neighbour a legacy one, as it carries no HT
            // capabilities.
            if (!b.htPresent)
                neighbour(b.ssid, b.channel, {});
            else if (b.coexIntolerant)
                neighbour(b.ssid, b.channel, {ht(b.htInfo), {72, 1, 0x02}});
            else
                neighbour(b.ssid, b.channel, {ht(b.htInfo)});
        }
        const Bytes f = report();
        // 26 fixed bytes and the three of element 72 are the least a report can hold; the
        // assertion also guards the indexing below.
        ASSERT_GE(f.size(), 29u);
        EXPECT_EQ(f[0], 0xD0);
        ASSERT_EQ(count(HMAC_EV_MGMT_FRAME_CREATE), 1u);  // to the current BSSID
        // The count asserted above ensures that the search finds an event, so the iterator can be
        // dereferenced.
        const auto created = std::find_if(seen.begin(), seen.end(),
                                          [](const SeenEvent& x) { return x.id == HMAC_EV_MGMT_FRAME_CREATE; });
        const auto* request = reinterpret_cast<const MGMT_FRAME_REQUEST*>(created->payload.data());
        EXPECT_EQ(0, std::memcmp(request->destination, entry("ap")->key.bssid, 6));
        EXPECT_EQ(f[24], 4);  // public
        EXPECT_EQ(f[25], 0);  // 20/40 coexistence management
        Bytes expected = {72, 1, c.coexBits};
        if (!c.channels.empty()) {
            // The length covers the operating class byte, here 0, as well as the channels: 3 and
            // 11 give 73, 3, 0, 3, 11.
            expected.insert(expected.end(), {73, static_cast<UCHAR>(c.channels.size() + 1), 0});
            expected.insert(expected.end(), c.channels.begin(), c.channels.end());
        }
        EXPECT_EQ(elementsOf(f), expected);
    }
}

TEST_F(CoexTest, OnlyTheTwoPointFourGigahertzChannelsAreMarked) {
    associate({ht(), kExtCapCoex});
    neighbour("leg", 6, {});
    // A 2.4 GHz record holding a channel outside 1..14 is not reported (and
    // never indexes past the report).
    for (UCHAR channel : {UCHAR{0}, UCHAR{15}, UCHAR{254}, UCHAR{255}}) {
        SCOPED_TRACE(int(channel));
        // Changing the stored record directly gives the report a channel number that it has to
        // check for itself.
        entry("leg")->channel = channel;
        const Bytes f = report();
        // The legacy neighbour still sets the 20 MHz request bit; only the channel list is
        // dropped.
        EXPECT_EQ(elementsOf(f), (Bytes{72, 1, 0x05}));
    }
}

TEST_F(CoexTest, WhenNothingIsSent) {
    // Not associated with an access point that asks: the OID succeeds, no frame.
    neighbour("leg", 6, {});
    EXPECT_TRUE(report().empty());
    // Without the coexistence support bit the access point does not ask.
    associate({ht()});
    EXPECT_TRUE(report().empty());
    associate({ht(), kExtCapCoex});
    EXPECT_FALSE(report().empty());
    // A request from the access point: only with the information bit.
    for (UCHAR bits : {UCHAR{0x00}, UCHAR{0x01}}) {
        SCOPED_TRACE(int(bits));
        sent.clear();
        // The body is a public action (4), coexistence management (0), then element 72 with the
        // bits under test.
        auto action = frame(0xD0, {4, 0, 72, 1, bits});
        // Reception succeeds with or without the information bit, so only the number of sent
        // frames tells the two apart.
        EXPECT_EQ(receive(action), STATUS_SUCCESS);
        EXPECT_EQ(sent.size(), bits != 0 ? 1u : 0u);
    }
    // Termination turns reporting off.
    post(HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION);
    EXPECT_TRUE(report().empty());
}

}  // namespace
