// BSS table updates from beacons and probe responses, posted as the receive
// service hands them up: records, change detection, channels, RSSI samples,
// element maps and their kinds, and the failures that change nothing.
#include "common/mib/miblock.h"
#include "common/utilities/utilphy.h"
#include "hmac/hmacal/hmacmib.h"
#include "adaptationlayer/adlcommon/adloid.h"
#include "hmac/hmacmgmtframe/hmacmgmtbss.h"
#include "hmac/hmacmgmtframe/hmacmgmtlist.h"
#include "mac/mgmtframe_fixture.h"
#include "sim/registry.h"
#include "tesk/tesk.h"

#include <functional>
#include <map>

#include <set>
#include <string>

namespace {

using Bytes = std::vector<UCHAR>;

// Each test feeds raw management frames through hear(), then reads the outcome from two places:
// the watched events collected in seen, and the record in the upper MAC's BSS table through
// entry(), records() and the AP count ordinal. One fixture keeps one table, so frames in a test
// build on the records left by the earlier ones.
class BssUpdateTest : public MgmtFrameTest {
protected:
    void SetUp() override {
        MgmtFrameTest::SetUp();
        // Checks such as seenIds() and count() rest on this list; an event that is not watched
        // cannot be told from one that was not posted.
        watch({HMAC_EV_RX_BEACON, HMAC_EV_RX_PROBE_RESPONSE, HMAC_EV_BSS_ENTRY_CHANGED,
               HMAC_EV_ACTIVE_ENTRY_CHANGED});
    }
    // Fixed fields (interval 100, ESS), then the elements.
    static Bytes body(std::initializer_list<Bytes> elements, USHORT capability = 0x0001) {
        // Twelve bytes stand before the elements: an 8-byte time stamp, left zero, the beacon
        // interval and the capability, both low byte first. Capability 0x0011 becomes 0x11 at
        // offset 10 and 0x00 at offset 11.
        Bytes b(12, 0);
        b[8] = 100;
        b[10] = static_cast<UCHAR>(capability);
        b[11] = static_cast<UCHAR>(capability >> 8);
        for (const Bytes& e : elements) b.insert(b.end(), e.begin(), e.end());
        return b;
    }
    // The length byte comes from the string without a check, so a 33-byte name gives an element
    // that is well formed but too long for an SSID. An empty string gives {0, 0}, the SSID element
    // of a hidden network.
    static Bytes ssid(const std::string& s) {
        Bytes e = {0, static_cast<UCHAR>(s.size())};
        e.insert(e.end(), s.begin(), s.end());
        return e;
    }
    // Rates are in units of 500 kbit/s with the top bit marking a basic rate: 0x82 and 0x84 are 1
    // and 2 Mbit/s basic, 0x0C and 0x12 are 6 and 9 Mbit/s not basic. Tests that expect ofdmClass
    // 2 depend on the last two lacking that bit.
    static inline const Bytes kRates = {1, 4, 0x82, 0x84, 0x0C, 0x12};
    NTSTATUS hear(UCHAR fc, const Bytes& b, UCHAR channel = 6, UCHAR rssi = 50, ULONG flags = FP_EVENT_SYNC,
                  USHORT phyFlags = 1 /* 2.4 GHz */, const UCHAR* bssid = nullptr) {
        // The first byte of the frame, fc, tells a beacon (0x80) from a probe response (0x50).
        auto f = frame(fc, b, bssid);
        // Address 3, at offset 16, is the BSSID that goes into the record's key. It has to be set
        // along with the sender, or a frame from another station would land under the default
        // BSSID.
        if (bssid != nullptr) std::memcpy(f.data() + 16, bssid, 6);
        frames.push_back(f);
        // The reference holds until the next push_back. Earlier frames may be moved when the
        // vector grows, but their byte buffers stay where they are, so pointers into them remain
        // good.
        auto& kept = frames.back();
        // The indication is shared by all calls. Channel, band flag and signal are all written
        // each time so that no value from the previous frame leaks into this one.
        indication.phyInfo.channel = channel;
        indication.phyInfo.phyFlags = phyFlags;
        indication.phyInfo.signal = rssi;
        // With FP_EVENT_SYNC the result is the handler's own status, which most tests check. A
        // caller passing other flags should not rely on it.
        return receive(kept, false, flags);
    }
    // Finds the record under the fixture's default BSSID; band and SSID are the other parts of the
    // key, so a 5 GHz record is missed with band 0. The pointer leads into the live table: it
    // shows later updates of the record and must not be used once the record has been deleted.
    HMAC_BSS_ENTRY* entry(const std::string& s = "net", ULONG band = 0) {
        MIB* mib = fpGetMib(fp);
        MIB_BSS_KEY key{{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01}, {}, band, static_cast<ULONG>(s.size()), {}};
        std::memcpy(key.ssid, s.data(), s.size());
        PVOID field = nullptr;
        if (mibBssTblGetFieldByBssKey(mib->bssTbl, &key, MIB_BSS_FLD_POLICY, &field) != STATUS_SUCCESS) return nullptr;
        return static_cast<HMAC_BSS_ENTRY*>(field);
    }
    // Counts the records of the default port, whatever their band or SSID.
    size_t records() { return mibBssTblGetNumOfRecords(fpGetMib(fp)->bssTbl, MIB_BSS_PORT_DEFAULT); }
    // Covers everything since seen was last cleared, so clear it before the frame in question, or
    // an older change will be counted too.
    bool changedLast() { return count(HMAC_EV_BSS_ENTRY_CHANGED) != 0; }
    std::vector<Bytes> frames;  // the entries' elements point into their own copies; kept for the record's reader
};

TEST_F(BssUpdateTest, FirstBeaconCreatesTheRecord) {
    ASSERT_EQ(hear(0x80, body({ssid("net"), kRates, {3, 1, 6}})), STATUS_SUCCESS);
    // The order matters as well as the set: the beacon event comes first, then the change event,
    // since a new record counts as changed.
    EXPECT_EQ(seenIds(), (std::vector<ULONG>{HMAC_EV_RX_BEACON, HMAC_EV_BSS_ENTRY_CHANGED}));
    // The beacon event's payload is the record's key, which lets a listener look the record up for
    // itself.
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
    // The stored body is the frame without its 24-byte header: 12 fixed bytes, 5 of SSID, 6 of
    // rates and 3 of the DS element, 26 in all.
    EXPECT_EQ(e->beaconLength, 12u + 5 + 6 + 3);
    EXPECT_EQ(e->linkRssi, 50 - 95);  // the link-quality stand-in's: the frame's RSSI
}

TEST_F(BssUpdateTest, RefusedFramesChangeNothing) {
    // A good record comes first under the same key, so the loop can show both that no record is
    // added and that the existing one keeps its bytes.
    ASSERT_EQ(hear(0x80, body({ssid("net"), kRates})), STATUS_SUCCESS);
    const Bytes before(entry()->beaconBody, entry()->beaconBody + entry()->beaconLength);
    const Bytes cases[] = {
        body({ssid("net"), kRates}, 0x0000),               // neither ESS nor IBSS
        body({ssid("net"), {3, 2, 6, 6}}),                 // DS of length 2
        body({ssid(std::string(33, 'n'))}),                // 33-byte SSID
        body({kRates}),                                    // no SSID
        body({ssid("net"), {1, 9, 0x82}}),                 // an element past the end
    };
    // Each refused frame must fail before the beacon event is posted, so seen stays empty rather
    // than holding a beacon event without a change. The last case claims nine rate bytes and
    // carries one.
    for (const Bytes& b : cases) {
        seen.clear();
        EXPECT_EQ(hear(0x80, b), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(seen.empty());
    }
    EXPECT_EQ(records(), 1u);
    EXPECT_EQ(Bytes(entry()->beaconBody, entry()->beaconBody + entry()->beaconLength), before);
}

TEST_F(BssUpdateTest, WhatCountsAsAChange) {
    // The four bytes after the header are DTIM count, DTIM period, bitmap control and partial
    // bitmap. The variants differ from this one in a single byte each: the bitmap changes with
    // buffered traffic and must not count, while the period is a setting and must.
    const Bytes tim = {5, 4, 0, 3, 0, 0};  // count 0, period 3
    const Bytes timBitmap = {5, 4, 0, 3, 0, 0x02};
    const Bytes timPeriod = {5, 4, 0, 1, 0, 0};
    const Bytes quiet = {40, 6, 1, 1, 0, 0, 0, 0};
    // Mode 1, new channel 11, count 1.
    const Bytes csa = {37, 3, 1, 11, 1};
    struct Case {
        UCHAR fc;
        Bytes body;
        bool changed;
    };
    // Order matters here: each frame is judged against what the ones before it left in the record.
    // Quiet and channel switch elements are ignored in a beacon, yet the same channel switch
    // element counts in a probe response. The first probe response is no change, as it brings the
    // same elements as the beacon before it.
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
    // The baseline for the first case. It is a change itself, being the first frame of the record,
    // so it stays out of the table.
    ASSERT_EQ(hear(0x80, body({ssid("net"), kRates, tim})), STATUS_SUCCESS);
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(i++);
        // Without this, a change from an earlier case would make all the later ones look changed.
        seen.clear();
        ASSERT_EQ(hear(c.fc, c.body), STATUS_SUCCESS);
        EXPECT_EQ(changedLast(), c.changed);
    }
    // None of the differences touches BSSID, band or SSID, so all the frames went into the same
    // record.
    EXPECT_EQ(records(), 1u);
}

TEST_F(BssUpdateTest, ChannelFromTheFrameOrKeptAgainstAWeakerOne) {
    // There is no DS element, so the channel can come from nothing but the receive information.
    // That makes a frame picked up on a neighbouring channel a possible mistake, which the RSSI
    // comparison guards against.
    ASSERT_EQ(hear(0x80, body({ssid("net")}), 1, 60), STATUS_SUCCESS);
    // 20 below the stored RSSI: still channel 1, no sample.
    ASSERT_EQ(hear(0x80, body({ssid("net")}), 2, 40), STATUS_SUCCESS);
    // The limit is inclusive: 60 - 40 = 20 keeps channel 1, while the next frame, at 60 - 41 = 19,
    // moves the record to channel 2.
    EXPECT_EQ(entry()->channel, 1);
    EXPECT_EQ(entry()->rssi, 60);
    ASSERT_EQ(hear(0x80, body({ssid("net")}), 2, 41), STATUS_SUCCESS);
    EXPECT_EQ(entry()->channel, 2);
    EXPECT_EQ(entry()->rssi, 41);  // the channel moved: the samples start over
    // A DS parameter set naming the receive channel is taken.
    ASSERT_EQ(hear(0x80, body({ssid("net"), {3, 1, 2}}), 2, 45), STATUS_SUCCESS);
    EXPECT_EQ(entry()->channel, 2);
}

// The record's RSSI is the highest of its last five samples. After five frames that is 60; the
// sixth, 10, pushes the 60 out and leaves 50, 40, 30, 20 and 10, so it becomes 50.
TEST_F(BssUpdateTest, RssiSamples) {
    for (UCHAR r : {60, 50, 40, 30, 20}) ASSERT_EQ(hear(0x80, body({ssid("net")}), 6, r), STATUS_SUCCESS);
    EXPECT_EQ(entry()->rssi, 60);
    ASSERT_EQ(hear(0x80, body({ssid("net")}), 6, 10), STATUS_SUCCESS);  // replaces 60
    EXPECT_EQ(entry()->rssi, 50);
    // The simulated clock counts in milliseconds. After this gap the old samples are too old to
    // use, and the next one stands alone even though it is lower than 50.
    sim::advance(12000);
    ASSERT_EQ(hear(0x80, body({ssid("net")}), 6, 15), STATUS_SUCCESS);  // 12 s later: starts over
    EXPECT_EQ(entry()->rssi, 15);
}

TEST_F(BssUpdateTest, ElementKindsAcrossBeaconsAndProbeResponses) {
    // Length 5 covers the three OUI bytes and two bytes of content.
    const Bytes ouiB = {221, 5, ZELVO_OUI_B[0], ZELVO_OUI_B[1], ZELVO_OUI_B[2], 1, 9};
    ASSERT_EQ(hear(0x80, body({ssid("net"), {1, 3, 0x82, 0x84, 0x0C}})), STATUS_SUCCESS);
    // The probe response marks 6 Mbit/s basic: the beacon's marking stays.
    ASSERT_EQ(hear(0x50, body({ssid("net"), {1, 3, 0x82, 0x84, 0x8C}, ouiB})), STATUS_SUCCESS);
    HMAC_BSS_ENTRY* e = entry();
    ASSERT_EQ(e->ieMap[UTIL_IE_SLOT_SUPPORTED_RATES].count, 1u);
    // Offset 21 is the third rate: 12 fixed bytes, 5 of SSID, 2 of element header, then two rates.
    // The frame had 0x8C there, so the stored probe response is not a plain copy; its basic bit
    // was brought into line with the beacon.
    EXPECT_EQ(e->probeBody[12 + 5 + 4], 0x0C);
    // The next beacon keeps the probe response's element of OUI B.
    ASSERT_EQ(hear(0x80, body({ssid("net"), {1, 3, 0x82, 0x84, 0x0C}})), STATUS_SUCCESS);
    ASSERT_EQ(e->ieMap[UTIL_IE_SLOT_OUI_B].count, 1u);
    // The map entry points into the probe response's buffer, not the beacon's. Both bodies must
    // therefore live as long as the map does.
    EXPECT_GE(e->ieMap[UTIL_IE_SLOT_OUI_B].head->ie, e->probeBody);
    // A slot overflowing deletes the record.
    Bytes many = body({ssid("net")});
    // Each of these is a well-formed 6-byte vendor element, so the frame passes parsing and fails
    // later, when the shared slot of the map is full. By then the record has been touched, which
    // is why it is deleted instead of kept as with the refused frames.
    for (int i = 0; i < 26; ++i) many.insert(many.end(), {221, 4, 0x00, 0x11, 0x22, UCHAR(i)});
    EXPECT_EQ(hear(0x80, many), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(records(), 0u);
    // The AP count has to follow a deletion on the failure path too.
    EXPECT_EQ(ordinal(MIB_ORD_AP_COUNT), 0u);
}

// The SSID is part of the key, so the beacon with an empty SSID and the probe response with the
// real one make separate records for one BSSID. Each holds the body of its own frame kind, and the
// other kind's length stays 0.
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
    // Two header bytes and the 26 bytes of an HT capabilities element.
    Bytes ht(28, 0);
    ht[0] = 45;
    ht[1] = 26;
    // Bit 1 is the 40 MHz width, bits 5 and 6 the short guard interval at 20 and 40 MHz: 0x02 +
    // 0x20 + 0x40 = 0x62.
    ht[2] = 0x62;  // 20/40, short GI 20 and 40
    // The MCS set starts at offset 5, after two bytes of capabilities and one of A-MPDU
    // parameters. Its second byte stands for MCS 8 to 15, the rates of two streams.
    ht[6] = 0xFF;  // second stream
    Bytes info(24, 0);
    info[0] = 61;
    info[1] = 22;
    info[2] = 6;
    // The low two bits give the secondary channel offset, 1 for above; bit 2 allows any channel
    // width.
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
    // The length byte must shrink with the data. Left at 26, it would take the next element's id
    // as its last byte and shift everything after it, and the test would no longer be about a
    // short element.
    shortHt[1] = 25;
    ASSERT_EQ(hear(0x80, body({ssid("net"), shortHt, info, wmm})), STATUS_SUCCESS);
    // The pointer from before the second beacon still serves, as the record is updated in place.
    // HT data from an earlier beacon must not survive one whose element is too short.
    EXPECT_EQ(e->htPresent, 0);
}

// A primary channel other than the record's must be a valid channel of its
// band: 255 on a 5 GHz record fails the update and the record keeps the
// channel it was heard on.
TEST_F(BssUpdateTest, AnInvalidHtPrimaryChannelFailsTheUpdate) {
    Bytes ht(28, 0), info(24, 0);
    ht[0] = 45, ht[1] = 26, info[0] = 61, info[1] = 22;
    const Bytes wmm = {221, 7, 0x00, 0x50, 0xF2, 2, 0, 1, 0};
    info[2] = 36;
    // With phyFlags 0 the frame counts as 5 GHz, so the record has to be looked up with
    // UTIL_BAND_5GHZ below.
    ASSERT_EQ(hear(0x80, body({ssid("net"), ht, info, wmm}), 36, 50, FP_EVENT_SYNC, 0), STATUS_SUCCESS);
    HMAC_BSS_ENTRY* e = entry("net", UTIL_BAND_5GHZ);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->channel, 36);
    seen.clear();
    info[2] = 255;
    EXPECT_EQ(hear(0x80, body({ssid("net"), ht, info, wmm}), 36, 50, FP_EVENT_SYNC, 0), STATUS_UNSUCCESSFUL);
    // A failed update posts no beacon event, so listeners do not hear of a frame that was not
    // stored.
    EXPECT_EQ(count(HMAC_EV_RX_BEACON), 0u);
    EXPECT_EQ(e->channel, 36);
    // The channel is held in two fields, and both must keep 36; a failure between writing one and
    // the other would leave them at odds.
    EXPECT_EQ(e->channel16, 36);
}

// The probe response's privacy bit that a beacon takes is kept with it: the
// next beacon alike is no change.
TEST_F(BssUpdateTest, ThePrivacyBitABeaconTakesIsKept) {
    // Capability 0x0011 is ESS with the privacy bit, 0x10. The beacons below carry ESS alone.
    ASSERT_EQ(hear(0x50, body({ssid("net"), kRates}, 0x0011)), STATUS_SUCCESS);
    // Several rounds are needed: if the bit were used for the comparison but not stored, the first
    // beacon might pass and the next one would differ from the record.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        seen.clear();
        ASSERT_EQ(hear(0x80, body({ssid("net"), kRates}, 0x0001)), STATUS_SUCCESS);
        EXPECT_FALSE(changedLast());
        // Offset 10 of the fixed fields is the low byte of the capability.
        EXPECT_EQ(entry()->fixedFields[10] & 0x10, 0x10);
    }
}

TEST_F(BssUpdateTest, ActiveRecordChangePostsItsEvent) {
    ASSERT_EQ(hear(0x80, body({ssid("net")})), STATUS_SUCCESS);
    MIB* mib = fpGetMib(fp);
    // Copied by value, as the payload belongs to seen, which is cleared before the next frame.
    MIB_BSS_KEY key = reinterpret_cast<const MIB_BSS_KEY*>(seen[0].payload.data())[0];
    ASSERT_EQ(mibBssTblSetActive(mib->bssTbl, &key), STATUS_SUCCESS);
    // (Without a lower MAC here its notification fails after the event.)
    seen.clear();
    // The added rates make this a change of the active record. It goes out without FP_EVENT_SYNC
    // and its status is ignored; what counts is that the event was posted.
    hear(0x80, body({ssid("net"), kRates}), 6, 50, 0);
    EXPECT_EQ(count(HMAC_EV_ACTIVE_ENTRY_CHANGED), 1u);
    seen.clear();
    // The same beacon again changes nothing, so there is no active entry event, no notification of
    // the lower MAC, and the update succeeds.
    EXPECT_EQ(hear(0x80, body({ssid("net"), kRates})), STATUS_SUCCESS);
    EXPECT_EQ(count(HMAC_EV_ACTIVE_ENTRY_CHANGED), 0u);
}

TEST_F(BssUpdateTest, FlushKeepsActiveAndCandidateUnlessTheWatchdogFlushes) {
    // The three share BSSID and band and differ in the SSID alone, which is enough for three
    // records.
    for (const char* n : {"a", "b", "c"}) ASSERT_EQ(hear(0x80, body({ssid(n)})), STATUS_SUCCESS);
    MIB* mib = fpGetMib(fp);
    ASSERT_EQ(mibBssTblSetActive(mib->bssTbl, &entry("a")->key), STATUS_SUCCESS);
    ASSERT_EQ(mibBssTblSetCandidate(mib->bssTbl, &entry("b")->key), STATUS_SUCCESS);
    OID_REQUEST_BLOCK b{};
    // Non-zero starting values make the zeros checked after the flush a proof that the handler
    // wrote them.
    ULONG done = 7, needed = 7;
    b.oid = OID_DOT11_FLUSH_BSS_LIST;
    b.bytesDone = &done;
    b.bytesNeeded = &needed;
    // A query must be refused without touching the table; the request type is what tells it from
    // the set request that follows.
    b.requestType = ZELVO_NDIS_GET;
    EXPECT_EQ(fpStartFlowWithEvent(fp, HMAC_EV_OID_DOT11_FLUSH_BSS_LIST, FP_EVENT_SYNC, &b, sizeof b),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(records(), 3u);
    b.requestType = ZELVO_NDIS_SET;
    EXPECT_EQ(fpStartFlowWithEvent(fp, HMAC_EV_OID_DOT11_FLUSH_BSS_LIST, FP_EVENT_SYNC, &b, sizeof b),
              STATUS_SUCCESS);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(needed, 0u);
    // "a" stays as the active record and "b" as the candidate, which leaves "c" to go.
    EXPECT_EQ(records(), 2u);
    EXPECT_EQ(entry("c"), nullptr);
    EXPECT_EQ(ordinal(MIB_ORD_AP_COUNT), 2u);
    // The watchdog's flush takes the active and candidate records as well, so no pointer from
    // entry() may be used after it.
    EXPECT_EQ(fpStartFlowWithEvent(fp, HMAC_EV_RESET_WD_EXPIRED_MGMT, FP_EVENT_SYNC, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(records(), 0u);
    EXPECT_EQ(ordinal(MIB_ORD_AP_COUNT), 0u);
}

TEST_F(BssUpdateTest, CleanUpAfterScansOfTheRecordsChannel) {
    auto scanned = [&](UCHAR channel, ULONG noCleanUp = 0) {
        // The last field, when not zero, tells the handler to leave the table alone after this
        // scan.
        HMFM_SCAN_CHANNEL_RESULT r{channel, {}, 0, noCleanUp};
        return fpStartFlowWithEvent(fp, HMAC_EV_SCAN_CHANNEL_RESULT, FP_EVENT_SYNC, &r, sizeof r);
    };
    ASSERT_EQ(hear(0x80, body({ssid("old")})), STATUS_SUCCESS);
    // 100 s is long enough for the record to be stale but short of the age at which a single scan
    // removes it.
    sim::advance(100000);
    // Four rounds give four counted scans: those of channel 1 are not the record's channel, and
    // those with the flag set ask for no clean-up. If either kind counted, the record would be
    // gone before the check below.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(scanned(6), STATUS_SUCCESS);
        ASSERT_EQ(scanned(1), STATUS_SUCCESS);  // another channel: no count
        ASSERT_EQ(scanned(6, 1), STATUS_SUCCESS);  // no clean-up asked
    }
    EXPECT_NE(entry("old"), nullptr);
    // The fifth counted scan without a frame from the network in between removes the record.
    ASSERT_EQ(scanned(6), STATUS_SUCCESS);
    EXPECT_EQ(entry("old"), nullptr);
    // A frame resets the count; one last seen 121 s ago leaves at once.
    ASSERT_EQ(hear(0x80, body({ssid("older")})), STATUS_SUCCESS);
    sim::advance(121000);
    ASSERT_EQ(scanned(6), STATUS_SUCCESS);
    EXPECT_EQ(records(), 0u);
}

TEST_F(BssUpdateTest, RadioOffResetAndResumeEmptyTheTable) {
    MIB* mib = nullptr;
    // Three records, "a" the active one.
    auto fill = [&] {
        for (const char* n : {"a", "b", "c"}) ASSERT_EQ(hear(0x80, body({ssid(n)})), STATUS_SUCCESS);
        ASSERT_EQ(mibBssTblSetActive(mib->bssTbl, &entry("a")->key), STATUS_SUCCESS);
    };
    // The status travels as a pointer inside the indication. Both are locals, so the event has to
    // be handled before this returns, hence the synchronous post.
    auto resume = [&](ULONG status) {
        HMAC_STATUS_INDICATION ind{0, &status, sizeof status};
        fpStartFlowWithEvent(fp, HMAC_EV_RESUME_INIT, FP_EVENT_SYNC, &ind, sizeof ind);
    };
    // The reset event has no payload; its handler reads the type from the MIB, so the ordinal must
    // be written before the event is posted.
    auto reset = [&](ULONG type) {
        ASSERT_EQ(mibOrdVarLenTblSetLocked(mib, MIB_VORD_HMAC_RESET_INFO, sizeof type, &type), STATUS_SUCCESS);
        fpStartFlowWithEvent(fp, HMAC_EV_RESET_INIT, FP_EVENT_SYNC, nullptr, 0);
    };
    auto phy = [&](ULONG status, UCHAR hardware, UCHAR software) {
        // Hardware state first, then software state. The cases show that either one being 0
        // empties the table.
        UCHAR states[2] = {hardware, software};
        hmacAlPtIndicateStatus(fp, status, states, sizeof states);
    };
    struct Case {
        const char* what;
        std::function<void()> run;
        size_t left;
    };
    // The last column is the number of records left: 3 where the event must leave the table alone,
    // 1 where only the active record survives, 0 where everything goes.
    const Case cases[] = {
        {"radio off", [&] { fpStartFlowWithEvent(fp, HMAC_EV_PHY_STATE_CHANGED, FP_EVENT_SYNC, nullptr, 0); }, 0},
        {"PHY state on", [&] { phy(0x60030043, 1, 1); }, 3},
        {"PHY state hardware off", [&] { phy(0x60030043, 0, 1); }, 0},
        {"PHY ownership software off", [&] { phy(0x60030097, 1, 0); }, 0},
        {"hard reset", [&] { reset(1); }, 3},
        {"soft reset", [&] { reset(2); }, 0},
        {"diagnostic reset", [&] { reset(3); }, 0},
        {"resume keeping", [&] { resume(1); }, 1},
        {"resume", [&] { resume(0); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh upper MAC each time (a reset stays in progress).
        down();
        up();
        // Read again each time, as the pointer from before down() belongs to the upper MAC that
        // was taken apart.
        mib = fpGetMib(fp);
        fill();
        c.run();
        EXPECT_EQ(records(), c.left);
        // The count ordinal has to agree with the table after each kind of flush, not just after
        // single deletions.
        EXPECT_EQ(ordinal(MIB_ORD_AP_COUNT), c.left);
        if (c.left == 1) {
            EXPECT_NE(entry("a"), nullptr);
        }
    }
}

TEST_F(BssUpdateTest, WithoutTheScanStatisticsNothingIsStored) {
    MIB* mib = fpGetMib(fp);
    // The statistics are saved first, as setting the ordinal with length 0 removes them and the
    // second half of the test needs them back.
    std::vector<UCHAR> stats(4328);
    ASSERT_EQ(mibOrdVarLenTblGetLocked(mib, MIB_VORD_CHANNEL_SCAN_STATS, 4328, stats.data()), STATUS_SUCCESS);
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib, MIB_VORD_CHANNEL_SCAN_STATS, 0, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(hear(0x80, body({ssid("net")})), STATUS_UNSUCCESSFUL);
    // The failure must not leave a half-filled record behind. Once the statistics are back, the
    // same beacon is accepted.
    EXPECT_EQ(records(), 0u);
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib, MIB_VORD_CHANNEL_SCAN_STATS, 4328, stats.data()), STATUS_SUCCESS);
    EXPECT_EQ(hear(0x80, body({ssid("net")})), STATUS_SUCCESS);
}

TEST_F(BssUpdateTest, TheHardwareVariantTakesTheBandFromTheDsElement) {
    // This is a global, so it is put back to 0 once both frames are in, before the lookups.
    g_teskHwVariant = 1;
    // The frame is marked 2.4 GHz and heard on channel 6, yet without a DS element it is filed
    // under 5 GHz. The next one is marked 5 GHz, and its DS channel 6 puts it in band 0: the
    // receive flag has no say here.
    ASSERT_EQ(hear(0x80, body({ssid("five")})), STATUS_SUCCESS);
    ASSERT_EQ(hear(0x80, body({ssid("two"), {3, 1, 6}}), 6, 50, FP_EVENT_SYNC, 0), STATUS_SUCCESS);
    g_teskHwVariant = 0;
    MIB_BSS_KEY key{{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01}, {}, UTIL_BAND_5GHZ, 4, {'f', 'i', 'v', 'e'}};
    PVOID field = nullptr;
    EXPECT_EQ(mibBssTblGetFieldByBssKey(fpGetMib(fp)->bssTbl, &key, MIB_BSS_FLD_POLICY, &field), STATUS_SUCCESS);
    ASSERT_NE(entry("two"), nullptr);  // band 0
    EXPECT_EQ(entry("two")->key.band, 0u);
}

// What one list request gave back: its status, the two counters and the whole buffer, including
// the part the driver left alone.
struct EnumResult {
    NTSTATUS status;
    ULONG written, needed;
    Bytes buffer;
};

class BssListTest : public BssUpdateTest {
protected:
    // Sends a synchronous BSS list request with a buffer of the given size. The counters and
    // buffer start with marker values, so a test can tell a zero that was written from a field
    // left as it was. The request block points into the local result, which is fine because the
    // request is over before the function returns.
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
    // Copies the bytes instead of casting, as an offset into a byte buffer need not be aligned for
    // a ULONG.
    static ULONG u32(const Bytes& b, size_t at) {
        ULONG v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    }
};

TEST_F(BssListTest, SizesAndStatuses) {
    // An empty table still gives the 12-byte header: four bytes beginning with 0x80, then the
    // bytes used and the total bytes, both 0.
    EnumResult empty = enumerate(64);
    EXPECT_EQ(empty.status, STATUS_SUCCESS);
    EXPECT_EQ(empty.written, 12u);
    EXPECT_EQ(empty.buffer[0], 0x80);
    EXPECT_EQ(u32(empty.buffer, 4), 0u);
    EXPECT_EQ(u32(empty.buffer, 8), 0u);
    ASSERT_EQ(hear(0x80, body({ssid("net"), kRates})), STATUS_SUCCESS);
    // 64 fixed bytes, 5 of SSID and 6 of rates: 75. With the header the list needs 87 bytes.
    const ULONG entrySize = 64 + 5 + 6;
    // One byte below the smallest accepted size. This is a different error from a list that does
    // not fit: it reports no needed size, and both counters are set to 0.
    EnumResult tiny = enumerate(15);
    EXPECT_EQ(tiny.status, STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(tiny.buffer, Bytes(15, 0xEE));  // nothing written
    EXPECT_EQ(tiny.written, 0u);
    EXPECT_EQ(tiny.needed, 0u);
    // 16 bytes are accepted as a size query: nothing is reported as written, and needed gives the
    // full 87 bytes for the next call.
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
    // The entry starts at offset 12, which may not suit the structure's alignment, so it is copied
    // out.
    std::memcpy(&d, exact.buffer.data() + 12, sizeof d);
    // Channel 6 in the 2.4 GHz band: 2407 + 5 * 6 = 2437 MHz.
    EXPECT_EQ(d.uChCenterFrequency, 2437u);
    EXPECT_EQ(d.dot11BSSType, dot11_BSS_type_infrastructure);
    EXPECT_EQ(d.lRSSI, 50 - 95);  // the entry's, from the frame's RSSI
    EXPECT_EQ(d.usBeaconPeriod, 100);
    EXPECT_EQ(d.uBufferLength, 11u);
    // OFDM rates none basic, protocol "both": ERP, by its index in the PHY
    // table the driver last reported (none: 7).
    EXPECT_EQ(d.uPhyId, utilPhyTable.count == 0 ? UTIL_PHY_ID_NONE : utilPhyTable.erpIndex);
    // The elements follow the 12-byte header and the 64-byte entry, from 76 to 76 + 11 = 87.
    EXPECT_EQ(Bytes(exact.buffer.begin() + 76, exact.buffer.begin() + 87),
              (Bytes{0, 3, 'n', 'e', 't', 1, 4, 0x82, 0x84, 0x0C, 0x12}));
}

TEST_F(BssListTest, TheLastUpdatesElementsAndTheOtherCopysWps) {
    // The two WPS elements differ in their last byte alone, which shows which copy each listed one
    // came from.
    const Bytes wpsBeacon = {221, 5, 0x00, 0x50, 0xF2, 4, 0xB1};
    const Bytes wpsProbe = {221, 5, 0x00, 0x50, 0xF2, 4, 0xB2};
    ASSERT_EQ(hear(0x80, body({ssid("net"), wpsBeacon})), STATUS_SUCCESS);
    ASSERT_EQ(hear(0x50, body({ssid("net"), {1, 1, 0x82}, wpsProbe})), STATUS_SUCCESS);
    EnumResult r = enumerate(512);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    Bytes elements(r.buffer.begin() + 76, r.buffer.begin() + r.written);
    // The probe response came last, so its elements are listed in full, followed by the beacon's
    // WPS element and nothing else of the beacon.
    EXPECT_EQ(elements, (Bytes{0, 3, 'n', 'e', 't', 1, 1, 0x82, 221, 5, 0x00, 0x50, 0xF2, 4, 0xB2, 221, 5, 0x00,
                               0x50, 0xF2, 4, 0xB1}));
    // Moves the clock on so that the beacon is plainly the later of the two copies.
    sim::advance(10);
    ASSERT_EQ(hear(0x80, body({ssid("net"), wpsBeacon})), STATUS_SUCCESS);
    r = enumerate(512);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    elements.assign(r.buffer.begin() + 76, r.buffer.begin() + r.written);
    // Now the beacon's elements lead. The rates seen in the probe response alone are gone, since
    // just its WPS element is carried over.
    EXPECT_EQ(elements, (Bytes{0, 3, 'n', 'e', 't', 221, 5, 0x00, 0x50, 0xF2, 4, 0xB1, 221, 5, 0x00, 0x50, 0xF2, 4,
                               0xB2}));
}

// The update lets a stray byte after the last element pass; the list holds
// whole elements only, and its size is what it fills.
TEST_F(BssListTest, AStrayByteAfterTheElementsIsNotListed) {
    Bytes b = body({ssid("net"), kRates});
    // An element id with no length byte after it. Copying the stored body by its length would list
    // this byte and make a reader run past the end.
    b.push_back(0xDD);
    ASSERT_EQ(hear(0x80, b), STATUS_SUCCESS);
    EnumResult sized = enumerate(16);
    ASSERT_EQ(sized.status, STATUS_BUFFER_OVERFLOW);
    // 87 bytes, the same as without the stray byte. Size and fill must agree, as the next call
    // passes exactly this much room.
    EXPECT_EQ(sized.needed, 12u + 64 + 5 + 6);
    EnumResult r = enumerate(sized.needed);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(Bytes(r.buffer.begin() + 76, r.buffer.end()), (Bytes{0, 3, 'n', 'e', 't', 1, 4, 0x82, 0x84, 0x0C, 0x12}));
}

TEST_F(BssListTest, MissedBeaconsHideAllButTheActive) {
    for (const char* n : {"a", "b"}) ASSERT_EQ(hear(0x80, body({ssid(n)})), STATUS_SUCCESS);
    // The bit is set by hand on both records, so the active state is the one thing that sets them
    // apart.
    entry("a")->noMatch |= HMAC_BSS_NO_MATCH_MISSED_BEACONS;
    entry("b")->noMatch |= HMAC_BSS_NO_MATCH_MISSED_BEACONS;
    ASSERT_EQ(mibBssTblSetActive(fpGetMib(fp)->bssTbl, &entry("a")->key), STATUS_SUCCESS);
    EnumResult r = enumerate(512);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    // One entry: 12 bytes of header, 64 fixed and the 3-byte SSID element of "a".
    EXPECT_EQ(r.written, 12u + 64 + 3);
}

// The SSIDs of an enum list's entries (their first element).
std::multiset<std::string> enumSsids(const EnumResult& r) {
    // A multiset, so that a network listed twice fails the comparison instead of vanishing into a
    // set.
    std::multiset<std::string> out;
    // Entries follow each other without padding: each step is 64 plus the entry's own element
    // length, and the loop ends when less than a whole entry is left.
    for (size_t at = 12; at + 64 <= r.written;) {
        DOT11_BSS_ENTRY d;
        std::memcpy(&d, r.buffer.data() + at, 64);
        const UCHAR* el = r.buffer.data() + at + 64;
        out.insert(std::string(el + 2, el + 2 + el[1]));
        at += 64 + d.uBufferLength;
    }
    return out;
}

TEST_F(BssListTest, FiltersByWirelessModeAndDesiredType) {
    // The IBSS gets its own address, so entry(), which uses the default one, does not find it.
    const UCHAR ibssAddress[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x02};
    ASSERT_EQ(hear(0x80, body({ssid("ess24"), kRates})), STATUS_SUCCESS);                 // class 2
    ASSERT_EQ(hear(0x80, body({ssid("ofdm24"), {1, 3, 0x82, 0x8C, 0x12}})), STATUS_SUCCESS);  // class 1
    ASSERT_EQ(hear(0x80, body({ssid("ess5"), {1, 2, 0x8C, 0x12}}), 36, 50, FP_EVENT_SYNC, 0), STATUS_SUCCESS);
    ASSERT_EQ(hear(0x80, body({ssid("ibss")}, 0x0002), 6, 50, FP_EVENT_SYNC, 1, ibssAddress), STATUS_SUCCESS);  // class 0
    using Set = std::multiset<std::string>;
    // One network per kind: mixed and OFDM-basic in 2.4 GHz, one in 5 GHz, and an ad hoc one.
    const Set all = {"ess24", "ofdm24", "ess5", "ibss"};
    struct Case {
        ULONG band, protocol, desired, adHoc;
        Set listed;
    };
    // As the rows show, band 0 and 1 pick 2.4 and 5 GHz and 2 both; protocol 0 drops records of
    // class 1, protocol 1 those of class 0. Desired type 0 lists IBSS, 1 infrastructure, 2, 3 and
    // 5 both, and 4 nothing. Ad hoc mode 2 hides the IBSS whatever the desired type.
    const Case cases[] = {
        {2, 2, 2, 0, all},
        {2, 2, 3, 1, all},
        {2, 2, 5, 0, all},
        {2, 2, 1, 0, {"ess24", "ofdm24", "ess5"}},
        {2, 2, 0, 0, {"ibss"}},
        {2, 2, 0, 2, {}},
        {2, 2, 2, 2, {"ess24", "ofdm24", "ess5"}},
        {2, 2, 4, 0, {}},
        {1, 2, 2, 0, {"ess5"}},
        {0, 2, 2, 0, {"ess24", "ofdm24", "ibss"}},
        {2, 0, 2, 0, {"ess24", "ibss"}},
        {2, 1, 2, 0, {"ess24", "ofdm24", "ess5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.band << c.protocol << c.desired << c.adHoc);
        setOrdinal(MIB_ORD_WIRELESS_MODE_BAND, c.band);
        setOrdinal(MIB_ORD_WIRELESS_MODE_PROTOCOL, c.protocol);
        setOrdinal(MIB_ORD_DESIRED_BSS_TYPE, c.desired);
        setOrdinal(MIB_ORD_ADHOC_MODE, c.adHoc);
        EnumResult r = enumerate(4096);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(enumSsids(r), c.listed);
    }
    // The active record is listed whatever the settings say.
    setOrdinal(MIB_ORD_DESIRED_BSS_TYPE, 0);
    // Desired type 0 with ad hoc mode 2 lists nothing in the table above, so the single entry
    // found is there because it is active.
    setOrdinal(MIB_ORD_ADHOC_MODE, 2);
    ASSERT_EQ(mibBssTblSetActive(fpGetMib(fp)->bssTbl, &entry("ess24")->key), STATUS_SUCCESS);
    EXPECT_EQ(enumSsids(enumerate(4096)), Set{"ess24"});
}

TEST_F(BssListTest, CentreFrequencies) {
    ASSERT_EQ(hear(0x80, body({ssid("one"), kRates}), 1), STATUS_SUCCESS);
    ASSERT_EQ(hear(0x80, body({ssid("six"), kRates}), 6), STATUS_SUCCESS);
    ASSERT_EQ(hear(0x80, body({ssid("thirty-six"), {1, 2, 0x8C, 0x12}}), 36, 50, FP_EVENT_SYNC, 0), STATUS_SUCCESS);
    EnumResult r = enumerate(4096);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    // Keyed by SSID, so the test does not depend on the order of the list.
    std::map<std::string, ULONG> mhz;
    for (size_t at = 12; at + 64 <= r.written;) {
        DOT11_BSS_ENTRY d;
        std::memcpy(&d, r.buffer.data() + at, 64);
        const UCHAR* el = r.buffer.data() + at + 64;
        mhz[std::string(el + 2, el + 2 + el[1])] = d.uChCenterFrequency;
        at += 64 + d.uBufferLength;
    }
    // 2407 + 5 * channel in 2.4 GHz, 5000 + 5 * channel in 5 GHz: channel 36 gives 5180.
    EXPECT_EQ(mhz, (std::map<std::string, ULONG>{{"one", 2412}, {"six", 2437}, {"thirty-six", 5180}}));
}

TEST_F(BssListTest, FakeOpenNetworkListsThePlaceholderElements) {
    down();
    // Written between down() and up(), as the setting is picked up when the upper MAC starts.
    sim::registry_set_integer(adapter.adapterHandle, "FakeOpenNoneEnabled", 1);
    up();
    const std::string fake = UTIL_DUMMY_SSID;
    // Its beacon carries fewer element bytes than the placeholder's: the size
    // the list reports is the size it fills.
    ASSERT_EQ(hear(0x80, body({ssid(fake)}, 0x0011)), STATUS_SUCCESS);
    ASSERT_EQ(hear(0x80, body({ssid("net"), kRates})), STATUS_SUCCESS);
    // The size query has to count the placeholder elements rather than the shorter ones stored in
    // the record, or the list would not fit in the room it asked for.
    EnumResult sized = enumerate(16);
    ASSERT_EQ(sized.status, STATUS_BUFFER_OVERFLOW);
    EnumResult r = enumerate(sized.needed);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.written, sized.needed);
    bool found = false;
    for (size_t at = 12; at + 64 <= r.written;) {
        DOT11_BSS_ENTRY d;
        std::memcpy(&d, r.buffer.data() + at, 64);
        const Bytes elements(r.buffer.begin() + at + 64, r.buffer.begin() + at + 64 + d.uBufferLength);
        // Offset 2 is the first byte of the SSID, after the element's id and length; the
        // placeholder's name begins with this character and "net" does not.
        if (elements[2] == '<') {
            found = true;
            // The beacon said 0x0011, with privacy. The listed capability is a fixed one with ESS
            // and short slot time, which makes the network appear open.
            EXPECT_EQ(d.usCapabilityInformation, 0x0401);
            Bytes want = ssid(fake);
            // 1, 2, 5.5, 11, 6, 9, 12, 18 Mbit/s, then 24, 36, 48, 54, none basic.
            want.insert(want.end(), {1, 8, 2, 4, 11, 22, 12, 18, 24, 36, 50, 4, 48, 72, 96, 108});
            EXPECT_EQ(elements, want);
        } else {
            EXPECT_EQ(elements, (Bytes{0, 3, 'n', 'e', 't', 1, 4, 0x82, 0x84, 0x0C, 0x12}));
        }
        at += 64 + d.uBufferLength;
    }
    EXPECT_TRUE(found);
}

// The fake network's SSID from the registry, cut to 32 bytes.
TEST_F(BssListTest, FakeOpenNetworkSsidFromTheRegistry) {
    const std::string longName(40, 'f');
    // One name that fits and one of 40 bytes, which has to be matched by its first 32.
    for (const std::string& name : {std::string("fake"), longName}) {
        SCOPED_TRACE(name.size());
        down();
        sim::registry_set_integer(adapter.adapterHandle, "FakeOpenNoneEnabled", 1);
        sim::registry_set_string(adapter.adapterHandle, "FakeOpenNoneSsid", name);
        up();
        const std::string fake = name.substr(0, 32);
        ASSERT_EQ(hear(0x80, body({ssid(fake), kRates}, 0x0011)), STATUS_SUCCESS);
        // With a name set in the registry the built-in placeholder name means nothing special, so
        // this network must be listed with the capability it sent.
        ASSERT_EQ(hear(0x80, body({ssid(UTIL_DUMMY_SSID), kRates})), STATUS_SUCCESS);
        EnumResult r = enumerate(4096);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        std::map<std::string, USHORT> capability;
        for (size_t at = 12; at + 64 <= r.written;) {
            DOT11_BSS_ENTRY d;
            std::memcpy(&d, r.buffer.data() + at, 64);
            const UCHAR* el = r.buffer.data() + at + 64;
            capability[std::string(el + 2, el + 2 + el[1])] = d.usCapabilityInformation;
            at += 64 + d.uBufferLength;
        }
        EXPECT_EQ(capability, (std::map<std::string, USHORT>{{fake, 0x0401}, {UTIL_DUMMY_SSID, 0x0001}}));
    }
}

// The counterpart of EnumResult for the older list request, which reports bytes done and bytes
// needed.
struct LegacyResult {
    NTSTATUS status;
    ULONG done, needed;
    Bytes buffer;
};

class LegacyListTest : public BssListTest {
protected:
    // Like enumerate(), with marker values in counters and buffer. With counters false both
    // counter pointers are null, to test a request that gives the driver nowhere to report a size.
    LegacyResult legacy(ULONG room, USHORT type = ZELVO_NDIS_GET, bool counters = true) {
        LegacyResult r{0, 0xAAAA, 0xBBBB, Bytes(room, 0xEE)};
        OID_REQUEST_BLOCK b{};
        b.oid = OID_802_11_BSSID_LIST;
        b.buffer = r.buffer.empty() ? nullptr : r.buffer.data();
        b.length = room;
        b.bytesDone = counters ? &r.done : nullptr;
        b.bytesNeeded = counters ? &r.needed : nullptr;
        b.requestType = type;
        r.status = fpStartFlowWithEvent(fp, HMAC_EV_OID_802_11_BSSID_LIST, FP_EVENT_SYNC, &b, sizeof b);
        return r;
    }
    // The items of a successful answer, each checked to lie in the answer.
    static std::vector<Bytes> items(const LegacyResult& r) {
        std::vector<Bytes> out;
        // The answer starts with a 4-byte item count; the items follow directly, each beginning
        // with its own length.
        size_t at = 4;
        for (ULONG i = 0; i < u32(r.buffer, 0); ++i) {
            const ULONG length = u32(r.buffer, at);
            EXPECT_EQ(length % 4, 0u);
            EXPECT_LE(at + length, r.done);
            // A length that is too small or runs past the answer ends the walk; going on could
            // read outside the buffer.
            if (length < NDIS_WLAN_BSSID_EX_FIXED || at + length > r.done) break;
            out.emplace_back(r.buffer.begin() + at, r.buffer.begin() + at + length);
            at += length;
        }
        // The items must fill the answer exactly, with no gap or tail left uncounted.
        EXPECT_EQ(at, r.done);
        return out;
    }
    static std::string itemSsid(const Bytes& item) {
        NDIS_WLAN_BSSID_EX x;
        // Copies just the fixed part, as an item is not bound to be as long as the whole
        // structure.
        std::memcpy(&x, item.data(), NDIS_WLAN_BSSID_EX_FIXED);
        return std::string(x.Ssid.Ssid, x.Ssid.Ssid + x.Ssid.SsidLength);
    }
    // The item's elements after its fixed fields, each whole.
    static std::vector<Bytes> itemElements(const Bytes& item) {
        NDIS_WLAN_BSSID_EX x;
        std::memcpy(&x, item.data(), NDIS_WLAN_BSSID_EX_FIXED);
        std::vector<Bytes> out;
        // The element area begins with the 12 fixed fields of the frame, and IELength includes
        // them, so the walk starts 12 bytes in but the end is counted from the start of the area.
        size_t at = NDIS_WLAN_BSSID_EX_FIXED + 12;
        const size_t end = NDIS_WLAN_BSSID_EX_FIXED + x.IELength;
        EXPECT_LE(end, item.size());
        while (at + 2 <= end) {
            EXPECT_LE(at + 2 + item[at + 1], end);
            out.emplace_back(item.begin() + at, item.begin() + at + 2 + item[at + 1]);
            at += 2 + item[at + 1];
        }
        // IELength stops at the last element; the padding that rounds the item up to four bytes
        // lies beyond it.
        EXPECT_EQ(at, end);
        return out;
    }
};

TEST_F(LegacyListTest, AnItemPerRecordInSlotOrder) {
    // The DS element is put first on purpose: the item is built from the element map, so it comes
    // out as SSID, rates, DS whatever the order in the frame.
    Bytes b = body({{3, 1, 6}, ssid("net"), kRates}, 0x0011);
    b[0] = 0x77;  // time stamp
    ASSERT_EQ(hear(0x80, b), STATUS_SUCCESS);
    LegacyResult r = legacy(1024);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.needed, 0u);
    auto list = items(r);
    ASSERT_EQ(list.size(), 1u);
    NDIS_WLAN_BSSID_EX x;
    std::memcpy(&x, list[0].data(), NDIS_WLAN_BSSID_EX_FIXED);
    EXPECT_EQ(itemSsid(list[0]), "net");
    EXPECT_EQ(Bytes(x.MacAddress, x.MacAddress + 6), (Bytes{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01}));
    EXPECT_EQ(x.Privacy, 1u);
    EXPECT_EQ(x.Rssi, 50 - 95);  // the link-quality stand-in's: the frame's RSSI
    EXPECT_EQ(x.NetworkTypeInUse, Ndis802_11OFDM24);
    EXPECT_EQ(x.Configuration.Length, 32u);
    EXPECT_EQ(x.Configuration.BeaconPeriod, 100u);
    // This structure gives the frequency in kHz, so channel 6 is 2437000 here and 2437 in the
    // newer list.
    EXPECT_EQ(x.Configuration.DSConfig, 2437000u);
    EXPECT_EQ(x.InfrastructureMode, Ndis802_11Infrastructure);
    // Rates are copied as they stand, basic bits included, and the rest of the array is zero.
    EXPECT_EQ(Bytes(x.SupportedRates, x.SupportedRates + 5), (Bytes{0x82, 0x84, 0x0C, 0x12, 0}));
    EXPECT_EQ(Bytes(list[0].begin() + 116, list[0].begin() + 128), Bytes(b.begin(), b.begin() + 12));
    EXPECT_EQ(itemElements(list[0]), (std::vector<Bytes>{ssid("net"), kRates, {3, 1, 6}}));
    // 116 + 12 + 5 + 6 + 3 = 142, rounded up to a multiple of four: 144.
    EXPECT_EQ(x.Length, (116 + 12 + 5 + 6 + 3 + 3) & ~3u);
}

TEST_F(LegacyListTest, AMultipleSsidElementGivesAnItemPerSsid) {
    // After the OUI and type 5 come a zero byte and the number of sub-entries. Each sub-entry is
    // five bytes, the SSID's length and the SSID itself.
    Bytes multi = {221, 0, 0x00, 0x50, 0xF2, 5, 0, 2};
    for (const char* n : {"one", "two"}) {
        multi.insert(multi.end(), {1, 2, 3, 4, 5, 3});
        multi.insert(multi.end(), n, n + 3);
    }
    // The length is filled in last: 8 + 2 * 9 = 26 bytes in all, less the two of the header, gives
    // 24.
    multi[1] = static_cast<UCHAR>(multi.size() - 2);
    ASSERT_EQ(hear(0x80, body({ssid("net"), kRates, multi})), STATUS_SUCCESS);
    auto ssids = [&] {
        LegacyResult r = legacy(4096);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        std::multiset<std::string> out;
        for (const Bytes& i : items(r)) {
            out.insert(itemSsid(i));
            // An SSID's item lists that SSID first.
            if (itemSsid(i) != "net") {
                EXPECT_EQ(itemElements(i)[0], ssid(itemSsid(i)));
            }
        }
        return out;
    };
    using Set = std::multiset<std::string>;
    // The record's own SSID keeps its item; the element adds to it.
    EXPECT_EQ(ssids(), (Set{"net", "one", "two"}));
    // Once the legacy capability was asked for, only the mastering application
    // gets the expansion.
    UCHAR capability[112] = {};
    ULONG done = 0, needed = 0;
    OID_REQUEST_BLOCK request{OID_802_11_CAPABILITY, capability, sizeof capability, 0, &done, nullptr, &needed,
                              ZELVO_NDIS_GET, 0};
    EXPECT_EQ(fpStartFlowWithEvent(fp, HMAC_EV_OID_802_11_CAPABILITY, FP_EVENT_SYNC, &request, sizeof request),
              STATUS_SUCCESS);
    // The capability request has switched the expansion off for ordinary callers, though the table
    // has not changed.
    EXPECT_EQ(ssids(), Set{"net"});
    UCHAR mastering = 1;
    ASSERT_EQ(fpStartFlowWithEvent(fp, HMAC_EV_WZC_MASTERING_STATUS, FP_EVENT_SYNC, &mastering, 1), STATUS_SUCCESS);
    EXPECT_EQ(ssids(), (Set{"net", "one", "two"}));
    // A sub-entry running past the element, or over 32 bytes, ends the expansion.
    Bytes cut = multi;
    // The count claims a third sub-entry. The fourth byte from the end is the second one's SSID
    // length, now 33, so the expansion stops there and keeps "one", which was read before it.
    cut[7] = 3;
    cut.back() = 0;
    cut[cut.size() - 4] = 33;
    ASSERT_EQ(hear(0x80, body({ssid("net"), kRates, cut})), STATUS_SUCCESS);
    EXPECT_EQ(ssids(), (Set{"net", "one"}));
}

// The service's registry keys: no item per SSID with CCXv4FeatureSet bit 3,
// the RSSI age and the fluctuation threshold as set.
TEST_F(LegacyListTest, RegistryKeysReachTheService) {
    down();
    // 8 is bit 3 alone.
    sim::registry_set_integer(adapter.adapterHandle, "CCXv4FeatureSet", 8);
    sim::registry_set_integer(adapter.adapterHandle, "RssiAgeTime", 10000000);  // 1 s
    sim::registry_set_integer(adapter.adapterHandle, "MaxRssiFluctuationThreshold", 5);
    up();
    // One sub-entry with the SSID "x": without the registry setting this would give two items.
    const Bytes multi = {221, 13, 0x00, 0x50, 0xF2, 5, 0, 1, 1, 2, 3, 4, 5, 1, 'x'};
    ASSERT_EQ(hear(0x80, body({ssid("net"), multi}), 1, 60), STATUS_SUCCESS);
    LegacyResult r = legacy(4096);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(items(r).size(), 1u);
    // 5 below the stored RSSI on another channel: kept on its channel.
    ASSERT_EQ(hear(0x80, body({ssid("net"), multi}), 2, 55), STATUS_SUCCESS);
    EXPECT_EQ(entry()->channel, 1);
    // A weaker frame on the record's own channel is just another sample, and 60 remains the
    // highest.
    ASSERT_EQ(hear(0x80, body({ssid("net"), multi}), 1, 40), STATUS_SUCCESS);
    EXPECT_EQ(entry()->rssi, 60);
    sim::advance(1000);
    ASSERT_EQ(hear(0x80, body({ssid("net"), multi}), 1, 30), STATUS_SUCCESS);
    EXPECT_EQ(entry()->rssi, 30);  // a second later the samples start over
}

TEST_F(LegacyListTest, SizesAndStatuses) {
    // An empty list still takes 124 bytes, all zero; one byte less is refused, and the size then
    // asked for is 4096 rather than 124.
    LegacyResult empty = legacy(124);
    EXPECT_EQ(empty.status, STATUS_SUCCESS);
    EXPECT_EQ(empty.done, 124u);
    EXPECT_EQ(empty.buffer, Bytes(124, 0));
    LegacyResult emptyShort = legacy(123);
    EXPECT_EQ(emptyShort.status, static_cast<NTSTATUS>(0xC0010016u));
    EXPECT_EQ(emptyShort.needed, 4096u);
    EXPECT_EQ(emptyShort.done, 0u);
    EXPECT_EQ(legacy(64, ZELVO_NDIS_SET).status, STATUS_NOT_SUPPORTED);
    // Without the counter pointers the request is refused with a status of its own, before any
    // list is built.
    EXPECT_EQ(legacy(64, ZELVO_NDIS_GET, false).status, static_cast<NTSTATUS>(0xC0010022u));
    for (int i = 0; i < 10; ++i) ASSERT_EQ(hear(0x80, body({ssid("net" + std::to_string(i)), kRates})), STATUS_SUCCESS);
    LegacyResult whole = legacy(8192);
    ASSERT_EQ(whole.status, STATUS_SUCCESS);
    EXPECT_EQ(items(whole).size(), 10u);
    LegacyResult small = legacy(200);
    EXPECT_EQ(small.status, static_cast<NTSTATUS>(0xC0010016u));
    // The size asked for is that of the present list plus 4096 bytes, which leaves room for
    // networks found before the caller tries again.
    EXPECT_EQ(small.needed, whole.done + 4096);
    EXPECT_EQ(small.done, 0u);
    // Exactly the room of all items.
    LegacyResult exact = legacy(whole.done);
    EXPECT_EQ(exact.status, STATUS_SUCCESS);
    EXPECT_EQ(exact.done, whole.done);
}

TEST_F(LegacyListTest, AnItemNeverPassesItsScratch) {
    // A probe response's elements of OUI B stay beside the next beacon's: the
    // record holds more element bytes than an item's scratch area.
    Bytes probe = body({ssid("net")}), beacon = body({ssid("net")});
    for (int i = 0; i < 8; ++i) {
        // Each element has the largest size there is, 2 + 255 bytes. Eight from each frame make 2
        // * 8 * 257 = 4112 bytes in the record.
        Bytes b(257, UCHAR(i)), v(257, UCHAR(i));
        b[0] = v[0] = 221;
        b[1] = v[1] = 255;
        std::memcpy(b.data() + 2, ZELVO_OUI_B, 3);
        v[2] = 0x00, v[3] = 0x11, v[4] = 0x22;
        probe.insert(probe.end(), b.begin(), b.end());
        beacon.insert(beacon.end(), v.begin(), v.end());
    }
    // The probe response goes first, so that the beacon's update is the one that has to keep its
    // elements of OUI B.
    ASSERT_EQ(hear(0x50, probe), STATUS_SUCCESS);
    ASSERT_EQ(hear(0x80, beacon), STATUS_SUCCESS);
    ASSERT_EQ(entry()->ieMap[UTIL_IE_SLOT_OUI_B].count, 8u);
    // The buffer has room for all the elements, so what cuts the item short is the scratch area
    // and not the caller's room.
    LegacyResult r = legacy(8192);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    auto list = items(r);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_LE(list[0].size(), HMFM_LEGACY_ITEM_SCRATCH);
    // Whole elements only, in slot order: the SSID, the probe response's, the beacon's.
    auto elements = itemElements(list[0]);
    ASSERT_GE(elements.size(), 2u);
    EXPECT_EQ(elements[0], ssid("net"));
    // Eight of the sixteen vendor elements fit: 116 + 12 + 5 + 8 * 257 = 2189 bytes. A ninth would
    // bring it to 2446, so it is left out whole rather than cut.
    EXPECT_EQ(elements.size(), 1u + 8);
}

}  // namespace
