// BSS table updates from beacons and probe responses, posted as the receive
// service hands them up: records, change detection, channels, RSSI samples,
// element maps and their kinds, and the failures that change nothing.
#include "common/mib/miblock.h"
#include "hmac/hmacal/hmacmib.h"
#include "adaptationlayer/adlcommon/adloid.h"
#include "hmac/hmacmgmtframe/hmacmgmtbss.h"
#include "hmac/hmacmgmtframe/hmacmgmtlist.h"
#include "mac/mgmtframe_fixture.h"

namespace {

using Bytes = std::vector<UCHAR>;

class BssUpdateTest : public MgmtFrameTest {
protected:
    void SetUp() override {
        MgmtFrameTest::SetUp();
        watch({HMAC_EV_RX_BEACON, HMAC_EV_RX_PROBE_RESPONSE, HMAC_EV_BSS_ENTRY_CHANGED,
               HMAC_EV_ACTIVE_ENTRY_CHANGED});
    }
    // Fixed fields (interval 100, ESS), then the elements.
    static Bytes body(std::initializer_list<Bytes> elements, USHORT capability = 0x0001) {
        Bytes b(12, 0);
        b[8] = 100;
        b[10] = static_cast<UCHAR>(capability);
        b[11] = static_cast<UCHAR>(capability >> 8);
        for (const Bytes& e : elements) b.insert(b.end(), e.begin(), e.end());
        return b;
    }
    static Bytes ssid(const std::string& s) {
        Bytes e = {0, static_cast<UCHAR>(s.size())};
        e.insert(e.end(), s.begin(), s.end());
        return e;
    }
    static inline const Bytes kRates = {1, 4, 0x82, 0x84, 0x0C, 0x12};
    NTSTATUS hear(UCHAR fc, const Bytes& b, UCHAR channel = 6, UCHAR rssi = 50, ULONG flags = FP_EVENT_SYNC) {
        auto f = frame(fc, b);
        frames.push_back(f);
        auto& kept = frames.back();
        indication.phyInfo.channel = channel;
        indication.phyInfo.phyFlags = 1;  // 2.4 GHz
        indication.phyInfo.signal = rssi;
        return receive(kept, false, flags);
    }
    HMAC_BSS_ENTRY* entry(const std::string& s = "net") {
        MIB* mib = fpGetMib(fp);
        MIB_BSS_KEY key{{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01}, {}, 0, static_cast<ULONG>(s.size()), {}};
        std::memcpy(key.ssid, s.data(), s.size());
        PVOID field = nullptr;
        if (mibBssTblGetFieldByBssKey(mib->bssTbl, &key, HMAC_BSS_FLD_POLICY, &field) != STATUS_SUCCESS) return nullptr;
        return static_cast<HMAC_BSS_ENTRY*>(field);
    }
    size_t records() { return mibBssTblGetNumOfRecords(fpGetMib(fp)->bssTbl, MIB_BSS_PORT_DEFAULT); }
    bool changedLast() { return count(HMAC_EV_BSS_ENTRY_CHANGED) != 0; }
    std::vector<Bytes> frames;  // the entries' elements point into their own copies; kept for the record's reader
};

TEST_F(BssUpdateTest, FirstBeaconCreatesTheRecord) {
    ASSERT_EQ(hear(0x80, body({ssid("net"), kRates, {3, 1, 6}})), STATUS_SUCCESS);
    EXPECT_EQ(seenIds(), (std::vector<ULONG>{HMAC_EV_RX_BEACON, HMAC_EV_BSS_ENTRY_CHANGED}));
    auto* key = reinterpret_cast<const MIB_BSS_KEY*>(seen[0].payload.data());
    EXPECT_EQ(key->ssidLength, 3u);
    EXPECT_EQ(ordinal(MIB_ORD_AP_COUNT), 1u);
    HMAC_BSS_ENTRY* e = entry();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->channel, 6);
    EXPECT_EQ(e->rssi, 50);
    EXPECT_EQ(e->mode, HMAC_BSS_MODE_ESS);
    EXPECT_EQ(e->ofdmClass, 2u);  // OFDM rates, none basic
    EXPECT_EQ(e->ieMap[1].count, 1u);
    EXPECT_EQ(e->beaconLength, 12u + 5 + 6 + 3);
    EXPECT_EQ(e->linkRssi, 50 - 95);  // the link-quality stand-in's: the frame's RSSI
}

TEST_F(BssUpdateTest, RefusedFramesChangeNothing) {
    ASSERT_EQ(hear(0x80, body({ssid("net"), kRates})), STATUS_SUCCESS);
    const Bytes before(entry()->beaconBody, entry()->beaconBody + entry()->beaconLength);
    const Bytes cases[] = {
        body({ssid("net"), kRates}, 0x0000),               // neither ESS nor IBSS
        body({ssid("net"), {3, 2, 6, 6}}),                 // DS of length 2
        body({ssid(std::string(33, 'n'))}),                // 33-byte SSID
        body({kRates}),                                    // no SSID
        body({ssid("net"), {1, 9, 0x82}}),                 // an element past the end
    };
    for (const Bytes& b : cases) {
        seen.clear();
        EXPECT_EQ(hear(0x80, b), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(seen.empty());
    }
    EXPECT_EQ(records(), 1u);
    EXPECT_EQ(Bytes(entry()->beaconBody, entry()->beaconBody + entry()->beaconLength), before);
}

TEST_F(BssUpdateTest, WhatCountsAsAChange) {
    const Bytes tim = {5, 4, 0, 3, 0, 0};  // count 0, period 3
    const Bytes timBitmap = {5, 4, 0, 3, 0, 0x02};
    const Bytes timPeriod = {5, 4, 0, 1, 0, 0};
    const Bytes quiet = {40, 6, 1, 1, 0, 0, 0, 0};
    const Bytes csa = {37, 3, 1, 11, 1};
    struct Case {
        UCHAR fc;
        Bytes body;
        bool changed;
    };
    const Case cases[] = {
        {0x80, body({ssid("net"), kRates, tim}), false},
        {0x80, body({ssid("net"), kRates, timBitmap}), false},
        {0x80, body({ssid("net"), kRates, timPeriod}), true},
        {0x80, body({ssid("net"), kRates, timPeriod, quiet}), false},
        {0x80, body({ssid("net"), kRates, timPeriod, quiet, csa}), false},
        {0x80, body({ssid("net"), timPeriod}), true},  // the rates went
        {0x50, body({ssid("net"), timPeriod}), false},
        {0x50, body({ssid("net"), timPeriod, csa}), true},
        {0x80, body({ssid("net"), timPeriod}, 0x0011), true},  // privacy
    };
    ASSERT_EQ(hear(0x80, body({ssid("net"), kRates, tim})), STATUS_SUCCESS);
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(i++);
        seen.clear();
        ASSERT_EQ(hear(c.fc, c.body), STATUS_SUCCESS);
        EXPECT_EQ(changedLast(), c.changed);
    }
    EXPECT_EQ(records(), 1u);
}

TEST_F(BssUpdateTest, ChannelFromTheFrameOrKeptAgainstAWeakerOne) {
    ASSERT_EQ(hear(0x80, body({ssid("net")}), 1, 60), STATUS_SUCCESS);
    // 20 below the stored RSSI: still channel 1, no sample.
    ASSERT_EQ(hear(0x80, body({ssid("net")}), 2, 40), STATUS_SUCCESS);
    EXPECT_EQ(entry()->channel, 1);
    EXPECT_EQ(entry()->rssi, 60);
    ASSERT_EQ(hear(0x80, body({ssid("net")}), 2, 41), STATUS_SUCCESS);
    EXPECT_EQ(entry()->channel, 2);
    EXPECT_EQ(entry()->rssi, 41);  // the channel moved: the samples start over
    // A DS parameter set naming the receive channel is taken.
    ASSERT_EQ(hear(0x80, body({ssid("net"), {3, 1, 2}}), 2, 45), STATUS_SUCCESS);
    EXPECT_EQ(entry()->channel, 2);
}

TEST_F(BssUpdateTest, RssiSamples) {
    for (UCHAR r : {60, 50, 40, 30, 20}) ASSERT_EQ(hear(0x80, body({ssid("net")}), 6, r), STATUS_SUCCESS);
    EXPECT_EQ(entry()->rssi, 60);
    ASSERT_EQ(hear(0x80, body({ssid("net")}), 6, 10), STATUS_SUCCESS);  // replaces 60
    EXPECT_EQ(entry()->rssi, 50);
    sim::advance(12000);
    ASSERT_EQ(hear(0x80, body({ssid("net")}), 6, 15), STATUS_SUCCESS);  // 12 s later: starts over
    EXPECT_EQ(entry()->rssi, 15);
}

TEST_F(BssUpdateTest, ElementKindsAcrossBeaconsAndProbeResponses) {
    const Bytes ouiB = {221, 5, ZELVO_OUI_B[0], ZELVO_OUI_B[1], ZELVO_OUI_B[2], 1, 9};
    ASSERT_EQ(hear(0x80, body({ssid("net"), {1, 3, 0x82, 0x84, 0x0C}})), STATUS_SUCCESS);
    // The probe response marks 6 Mbit/s basic: the beacon's marking stays.
    ASSERT_EQ(hear(0x50, body({ssid("net"), {1, 3, 0x82, 0x84, 0x8C}, ouiB})), STATUS_SUCCESS);
    HMAC_BSS_ENTRY* e = entry();
    ASSERT_EQ(e->ieMap[UTIL_IE_SLOT_SUPPORTED_RATES].count, 1u);
    EXPECT_EQ(e->probeBody[12 + 5 + 4], 0x0C);
    // The next beacon keeps the probe response's element of OUI B.
    ASSERT_EQ(hear(0x80, body({ssid("net"), {1, 3, 0x82, 0x84, 0x0C}})), STATUS_SUCCESS);
    ASSERT_EQ(e->ieMap[UTIL_IE_SLOT_OUI_B].count, 1u);
    EXPECT_GE(e->ieMap[UTIL_IE_SLOT_OUI_B].head->ie, e->probeBody);
    // A slot overflowing deletes the record.
    Bytes many = body({ssid("net")});
    for (int i = 0; i < 26; ++i) many.insert(many.end(), {221, 4, 0x00, 0x11, 0x22, UCHAR(i)});
    EXPECT_EQ(hear(0x80, many), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(records(), 0u);
    EXPECT_EQ(ordinal(MIB_ORD_AP_COUNT), 0u);
}

TEST_F(BssUpdateTest, HiddenNetworkHasTwoRecords) {
    ASSERT_EQ(hear(0x80, body({ssid("")})), STATUS_SUCCESS);
    ASSERT_EQ(hear(0x50, body({ssid("real")})), STATUS_SUCCESS);
    EXPECT_EQ(records(), 2u);
    ASSERT_NE(entry(""), nullptr);
    EXPECT_EQ(entry("")->probeLength, 0u);
    ASSERT_NE(entry("real"), nullptr);
    EXPECT_EQ(entry("real")->beaconLength, 0u);
}

TEST_F(BssUpdateTest, HtDataOnlyFromLongEnoughElements) {
    Bytes ht(28, 0);
    ht[0] = 45;
    ht[1] = 26;
    ht[2] = 0x62;  // 20/40, short GI 20 and 40
    ht[6] = 0xFF;  // second stream
    Bytes info(24, 0);
    info[0] = 61;
    info[1] = 22;
    info[2] = 6;
    info[3] = 0x05;  // secondary above, any width
    info[4] = 0x02;  // protection
    const Bytes wmm = {221, 7, 0x00, 0x50, 0xF2, 2, 0, 1, 0};
    ASSERT_EQ(hear(0x80, body({ssid("net"), ht, info, wmm})), STATUS_SUCCESS);
    HMAC_BSS_ENTRY* e = entry();
    EXPECT_EQ(e->htPresent, 1);
    EXPECT_EQ(e->ht.supports2040, 1);
    EXPECT_EQ(e->ht.shortGi, 1);
    EXPECT_EQ(e->ht.secondStream, 1);
    EXPECT_EQ(e->ht.secondaryOffset, 1);
    EXPECT_EQ(e->ht.staChannelWidth, 1);
    EXPECT_EQ(e->ht.protection, 2);
    // An HT capabilities element of 25 bytes counts as absent.
    Bytes shortHt(ht.begin(), ht.end() - 1);
    shortHt[1] = 25;
    ASSERT_EQ(hear(0x80, body({ssid("net"), shortHt, info, wmm})), STATUS_SUCCESS);
    EXPECT_EQ(e->htPresent, 0);
}

TEST_F(BssUpdateTest, ActiveRecordChangePostsItsEvent) {
    ASSERT_EQ(hear(0x80, body({ssid("net")})), STATUS_SUCCESS);
    MIB* mib = fpGetMib(fp);
    MIB_BSS_KEY key = reinterpret_cast<const MIB_BSS_KEY*>(seen[0].payload.data())[0];
    ASSERT_EQ(mibBssTblSetActive(mib->bssTbl, &key), STATUS_SUCCESS);
    // (Without a lower MAC here its notification fails after the event.)
    seen.clear();
    hear(0x80, body({ssid("net"), kRates}), 6, 50, 0);
    EXPECT_EQ(count(HMAC_EV_ACTIVE_ENTRY_CHANGED), 1u);
    seen.clear();
    EXPECT_EQ(hear(0x80, body({ssid("net"), kRates})), STATUS_SUCCESS);
    EXPECT_EQ(count(HMAC_EV_ACTIVE_ENTRY_CHANGED), 0u);
}

TEST_F(BssUpdateTest, FlushKeepsActiveAndCandidateUnlessTheWatchdogFlushes) {
    for (const char* n : {"a", "b", "c"}) ASSERT_EQ(hear(0x80, body({ssid(n)})), STATUS_SUCCESS);
    MIB* mib = fpGetMib(fp);
    ASSERT_EQ(mibBssTblSetActive(mib->bssTbl, &entry("a")->key), STATUS_SUCCESS);
    ASSERT_EQ(mibBssTblSetCandidate(mib->bssTbl, &entry("b")->key), STATUS_SUCCESS);
    OID_REQUEST_BLOCK b{};
    ULONG done = 7, needed = 7;
    b.oid = OID_DOT11_FLUSH_BSS_LIST;
    b.bytesDone = &done;
    b.bytesNeeded = &needed;
    b.requestType = ZELVO_NDIS_GET;
    EXPECT_EQ(fpStartFlowWithEvent(fp, HMAC_EV_OID_DOT11_FLUSH_BSS_LIST, FP_EVENT_SYNC, &b, sizeof b),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(records(), 3u);
    b.requestType = ZELVO_NDIS_SET;
    EXPECT_EQ(fpStartFlowWithEvent(fp, HMAC_EV_OID_DOT11_FLUSH_BSS_LIST, FP_EVENT_SYNC, &b, sizeof b),
              STATUS_SUCCESS);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(needed, 0u);
    EXPECT_EQ(records(), 2u);
    EXPECT_EQ(entry("c"), nullptr);
    EXPECT_EQ(ordinal(MIB_ORD_AP_COUNT), 2u);
    EXPECT_EQ(fpStartFlowWithEvent(fp, HMAC_EV_RESET_WD_EXPIRED_MGMT, FP_EVENT_SYNC, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(records(), 0u);
    EXPECT_EQ(ordinal(MIB_ORD_AP_COUNT), 0u);
}

TEST_F(BssUpdateTest, CleanUpAfterScansOfTheRecordsChannel) {
    auto scanned = [&](UCHAR channel, ULONG noCleanUp = 0) {
        HMFM_SCAN_CHANNEL_RESULT r{channel, {}, 0, noCleanUp};
        return fpStartFlowWithEvent(fp, HMAC_EV_SCAN_CHANNEL_RESULT, FP_EVENT_SYNC, &r, sizeof r);
    };
    ASSERT_EQ(hear(0x80, body({ssid("old")})), STATUS_SUCCESS);
    sim::advance(100000);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(scanned(6), STATUS_SUCCESS);
        ASSERT_EQ(scanned(1), STATUS_SUCCESS);  // another channel: no count
        ASSERT_EQ(scanned(6, 1), STATUS_SUCCESS);  // no clean-up asked
    }
    EXPECT_NE(entry("old"), nullptr);
    ASSERT_EQ(scanned(6), STATUS_SUCCESS);
    EXPECT_EQ(entry("old"), nullptr);
    // A frame resets the count; one last seen 121 s ago leaves at once.
    ASSERT_EQ(hear(0x80, body({ssid("older")})), STATUS_SUCCESS);
    sim::advance(121000);
    ASSERT_EQ(scanned(6), STATUS_SUCCESS);
    EXPECT_EQ(records(), 0u);
}

TEST_F(BssUpdateTest, RadioOffEmptiesTheTable) {
    ASSERT_EQ(hear(0x80, body({ssid("net")})), STATUS_SUCCESS);
    EXPECT_EQ(fpStartFlowWithEvent(fp, HMAC_EV_PHY_STATE_CHANGED, FP_EVENT_SYNC, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(records(), 0u);
}

struct EnumResult {
    NTSTATUS status;
    ULONG written, needed;
    Bytes buffer;
};

class BssListTest : public BssUpdateTest {
protected:
    EnumResult enumerate(ULONG room) {
        EnumResult r{0, 0xAAAA, 0xBBBB, Bytes(room, 0xEE)};
        OID_REQUEST_BLOCK b{};
        ULONG done = 0;
        b.oid = OID_DOT11_ENUM_BSS_LIST;
        b.buffer = r.buffer.empty() ? nullptr : r.buffer.data();
        b.length = room;
        b.outputLength = room;
        b.bytesDone = &done;
        b.bytesWritten = &r.written;
        b.bytesNeeded = &r.needed;
        b.requestType = ZELVO_NDIS_METHOD;
        r.status = fpStartFlowWithEvent(fp, HMAC_EV_OID_DOT11_ENUM_BSS_LIST, FP_EVENT_SYNC, &b, sizeof b);
        return r;
    }
    static ULONG u32(const Bytes& b, size_t at) {
        ULONG v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    }
};

TEST_F(BssListTest, SizesAndStatuses) {
    EnumResult empty = enumerate(64);
    EXPECT_EQ(empty.status, STATUS_SUCCESS);
    EXPECT_EQ(empty.written, 12u);
    EXPECT_EQ(empty.buffer[0], 0x80);
    EXPECT_EQ(u32(empty.buffer, 4), 0u);
    EXPECT_EQ(u32(empty.buffer, 8), 0u);
    ASSERT_EQ(hear(0x80, body({ssid("net"), kRates})), STATUS_SUCCESS);
    const ULONG entrySize = 64 + 5 + 6;
    EnumResult tiny = enumerate(15);
    EXPECT_EQ(tiny.status, STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(tiny.buffer, Bytes(15, 0xEE));  // nothing written
    EXPECT_EQ(tiny.written, 0u);
    EXPECT_EQ(tiny.needed, 0u);
    EnumResult headerOnly = enumerate(16);
    EXPECT_EQ(headerOnly.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(headerOnly.needed, 12 + entrySize);
    EXPECT_EQ(headerOnly.written, 0u);
    EnumResult exact = enumerate(12 + entrySize);
    ASSERT_EQ(exact.status, STATUS_SUCCESS);
    EXPECT_EQ(exact.written, 12 + entrySize);
    EXPECT_EQ(u32(exact.buffer, 4), entrySize);
    EXPECT_EQ(u32(exact.buffer, 8), entrySize);
    DOT11_BSS_ENTRY d;
    std::memcpy(&d, exact.buffer.data() + 12, sizeof d);
    EXPECT_EQ(d.uChCenterFrequency, 2437u);
    EXPECT_EQ(d.dot11BSSType, dot11_BSS_type_infrastructure);
    EXPECT_EQ(d.lRSSI, 50 - 95);  // the entry's, from the frame's RSSI
    EXPECT_EQ(d.usBeaconPeriod, 100);
    EXPECT_EQ(d.uBufferLength, 11u);
    EXPECT_EQ(d.uPhyId, 0u);  // OFDM rates none basic, ordinal 29 clear: HR/DSSS
    EXPECT_EQ(Bytes(exact.buffer.begin() + 76, exact.buffer.begin() + 87),
              (Bytes{0, 3, 'n', 'e', 't', 1, 4, 0x82, 0x84, 0x0C, 0x12}));
}

TEST_F(BssListTest, TheLastUpdatesElementsAndTheOtherCopysWps) {
    const Bytes wpsBeacon = {221, 5, 0x00, 0x50, 0xF2, 4, 0xB1};
    const Bytes wpsProbe = {221, 5, 0x00, 0x50, 0xF2, 4, 0xB2};
    ASSERT_EQ(hear(0x80, body({ssid("net"), wpsBeacon})), STATUS_SUCCESS);
    ASSERT_EQ(hear(0x50, body({ssid("net"), {1, 1, 0x82}, wpsProbe})), STATUS_SUCCESS);
    EnumResult r = enumerate(512);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    Bytes elements(r.buffer.begin() + 76, r.buffer.begin() + r.written);
    EXPECT_EQ(elements, (Bytes{0, 3, 'n', 'e', 't', 1, 1, 0x82, 221, 5, 0x00, 0x50, 0xF2, 4, 0xB2, 221, 5, 0x00,
                               0x50, 0xF2, 4, 0xB1}));
    sim::advance(10);
    ASSERT_EQ(hear(0x80, body({ssid("net"), wpsBeacon})), STATUS_SUCCESS);
    r = enumerate(512);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    elements.assign(r.buffer.begin() + 76, r.buffer.begin() + r.written);
    EXPECT_EQ(elements, (Bytes{0, 3, 'n', 'e', 't', 221, 5, 0x00, 0x50, 0xF2, 4, 0xB1, 221, 5, 0x00, 0x50, 0xF2, 4,
                               0xB2}));
}

TEST_F(BssListTest, MissedBeaconsHideAllButTheActive) {
    for (const char* n : {"a", "b"}) ASSERT_EQ(hear(0x80, body({ssid(n)})), STATUS_SUCCESS);
    entry("a")->noMatch |= HMAC_BSS_NO_MATCH_MISSED_BEACONS;
    entry("b")->noMatch |= HMAC_BSS_NO_MATCH_MISSED_BEACONS;
    ASSERT_EQ(mibBssTblSetActive(fpGetMib(fp)->bssTbl, &entry("a")->key), STATUS_SUCCESS);
    EnumResult r = enumerate(512);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.written, 12u + 64 + 3);
}

}  // namespace
