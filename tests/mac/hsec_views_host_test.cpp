// The security service's diagnostic copies of the BSS and key tables and its
// context and key-table views, through the operating system's diagnostic
// OIDs: layouts, table codes, the lengths a short buffer is told, and no key
// byte in any answer, view or trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "mac/hsec_fixture.h"
#include "mac/hsec_keys.h"
#include "sim/registry.h"

namespace {

using hseckeys::Bytes;
using hseckeys::Mac;

// Every expected length is the 8-byte header plus whole records, with no padding between them: one
// key record makes 8 + 136 = 144 bytes, three make 8 + 3 * 136 = 416. A change in either record's
// layout must be carried here, since the offsets and lengths below build on these sizes.
constexpr ULONG kBssRecord = 96, kKeyRecord = 136, kSvHeader = 8;
// KeysAppearInNoAnswerViewOrTrace looks for the first four bytes of each marker, so those prefixes
// have to differ from one another and from the 0xAA that query() fills its buffers with. The
// lengths count too: 16 bytes for the CCMP keys, 13 for the WEP key, which the views print as
// "length 13".
const Bytes kMarker{0xC0, 0xFF, 0xEE, 0x5E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};
const Bytes kGroupMarker{0xD1, 0xCE, 0xF0, 0x0D, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};
const Bytes kWepMarker{0xBA, 0xDC, 0x0F, 0xFE, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9};

// Drives the diagnostic OIDs through host_ and compares the answers with what the driver holds,
// read directly through sec() and mib(). The tests first put state in place with rsna(),
// pairwise() or group(), then read it back with query() for the binary tables or view() for the
// text pages.
class SecViewTest : public HsecDriverTest {
protected:
    void configure() override { sim::registry_set_integer(sim::test_adapter_handle(), "DiagnosticOidsEnabled", 1); }
    void SetUp() override {
        HsecDriverTest::SetUp();
        // A fatal failure in the base SetUp() returns from that function only, so it is checked
        // here before spec_ is used.
        if (HasFatalFailure()) return;
        std::copy(spec_.bssid.begin(), spec_.bssid.end(), bss_.begin());
    }
    // Leaves the mode and state undefined on purpose, so that the dispatched event has to settle
    // them; the BSS table test later reads SA_MODE_RSNA back. The ASSERT ends this helper only,
    // and a caller carries on after a failure.
    void rsna() {
        edit([](BSS_SECURITY_RECORD& s) {
            s.authType = HSEC_AUTH_RSNA_PSK, s.unicastCipher = hseckeys::kCcmp, s.multicastCipher = hseckeys::kCcmp;
            s.rsnUsed = 1, s.privacy = 1, s.saMode = SA_MODE_NOT_DEFINED, s.saState = SA_STATE_ENCR_NOT_DEFINED;
        });
        ASSERT_EQ(dispatch(SA_EVENT_RSNA), STATUS_SUCCESS);
    }
    // Installs one CCMP key for one peer, as a mapping array with a single entry. The status of
    // the set request is returned unchecked, so each caller has to test it.
    NDIS_STATUS pairwise(const Mac& peer, const Bytes& key, uint64_t rsc = 0) {
        return hseckeys::set(host_, OID_DOT11_CIPHER_KEY_MAPPING_KEY,
                             hseckeys::mappingArray(hseckeys::mappingEntry(peer, hseckeys::kCcmp,
                                                                           hseckeys::ccmpBlock(key, rsc))));
    }
    NDIS_STATUS group(ULONG index, const Bytes& key) {
        return hseckeys::set(host_, OID_DOT11_CIPHER_DEFAULT_KEY,
                             hseckeys::defaultKey(index, hseckeys::kCcmp, Mac{}, hseckeys::ccmpBlock(key), false));
    }
    struct Answer {
        NDIS_STATUS status;
        ULONG written, needed;
        Bytes b;
        // Takes a byte offset, not a field index. The copy through memcpy avoids an unaligned
        // read, and nothing checks the range: at + 4 must not pass the end of b.
        ULONG u32(size_t at) const {
            ULONG v;
            std::memcpy(&v, &b[at], 4);
            return v;
        }
    };
    Answer query(NDIS_OID oid, ULONG length) {
        // The buffer starts as 0xAA throughout, so bytes the driver leaves alone don't pass for
        // zeros it wrote. The two counts start at 0 and keep that value if the request doesn't set
        // them.
        Answer a{0, 0, 0, Bytes(length, 0xAA)};
        a.status = host_.query(oid, a.b.data(), length, &a.written, &a.needed);
        return a;
    }
    // Reads one page of text: a set with a zeroed 16-byte header, then a query whose buffer begins
    // with the page index. The text follows the 16-byte header in the answer.
    std::string view(ULONG index) {
        UCHAR header[16] = {};
        EXPECT_EQ(host_.set(OID_SV_PLOV, header, sizeof header), NDIS_STATUS_SUCCESS);
        std::vector<UCHAR> b(16 + 65536, 0);
        std::memcpy(b.data(), &index, sizeof index);
        ULONG written = 0;
        EXPECT_EQ(host_.query(OID_SV_PLOV, b.data(), static_cast<ULONG>(b.size()), &written), NDIS_STATUS_SUCCESS);
        // With fewer than 16 bytes written the subtraction would wrap around to a huge unsigned
        // length, so that case gives an empty string. A page of exactly 16 bytes is empty as well.
        return written < 16 ? std::string() : std::string(reinterpret_cast<char*>(b.data()) + 16, written - 16);
    }
    ULONG bssRecords() {
        // The set names the BSS table alone, and the release must be given the same set and access
        // mode as the acquire. The count holds only for the moment of the lock; the tests size
        // their buffers by it and so need the table to stay unchanged until their query.
        MIB_LOCK_SET set{};
        set.bssTbl = mib()->bssTbl;
        imibAquireTblLock(mib(), &set, MIB_ACCESS_WRITE, __func__);
        const ULONG n = mibBssTblGetNumOfRecords(mib()->bssTbl, MIB_BSS_PORT_ANY);
        imibReleaseTblLock(mib(), &set, MIB_ACCESS_WRITE, __func__);
        return n;
    }
    Mac bss_{};
};

TEST_F(SecViewTest, TheBssTablesSecurityFields) {
    rsna();
    // Edited after rsna() has dispatched its event, with mostly distinct values, so that a field
    // copied to the wrong offset shows up.
    edit([](BSS_SECURITY_RECORD& s) {
        s.wpaPresent = 0x11, s.ckipCopy = 0x17, s.reserved17[0] = 0x18, s.reserved17[1] = 0x19;
        s.matchEvaluated = 1, s.negotiatedCkip = 0x0C, s.cckmRequestNumber = 7;
    });
    SA_DISPATCH_RECORD r;
    // The entry is changed and the security record copied between open and release, with nothing
    // in between that could return early and leave the record open. After the release only the
    // copy is used.
    ASSERT_EQ(hSecOpenRecord(sec(), nullptr, nullptr, 0, &r), STATUS_SUCCESS);
    r.entry->authAlgorithm = 0x80;
    r.entry->fastReassociation = 1;
    const BSS_SECURITY_RECORD security = *r.security;
    hSecReleaseRecord(&r);
    const ULONG n = bssRecords();
    ASSERT_GE(n, 1u);
    const Answer a = query(OID_SV_BSS_TBL_FLD_SECURITY, kSvHeader + n * kBssRecord);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.written, kSvHeader + n * kBssRecord);
    EXPECT_EQ(a.u32(0), n);
    // The code is a 16-bit little-endian number in bytes 4 and 5; the shift binds tighter than the
    // OR.
    EXPECT_EQ(a.b[4] | a.b[5] << 8, 2) << "the BSS table's code";
    // Zero can stand for "not found" because the first record begins at 8, after the header. The
    // joined BSS may be any of the n records; the second, for example, begins at 8 + 96 = 104.
    size_t at = 0;
    for (size_t i = 0; i < n && at == 0; ++i)
        if (std::equal(bss_.begin(), bss_.end(), &a.b[kSvHeader + i * kBssRecord])) at = kSvHeader + i * kBssRecord;
    ASSERT_NE(at, 0u) << "the joined BSS";
    // The SSID's length is at 8 and its bytes start at 12, which leaves 32 bytes before the
    // security fields at 44.
    EXPECT_EQ(a.u32(at + 8), spec_.ssid.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&a.b[at + 12]), spec_.ssid.size()), spec_.ssid);
    // Bytes 0..17 of the record, then the matched fields (bytes 20..43).
    EXPECT_EQ(std::memcmp(&a.b[at + 44], &security, 18), 0);
    EXPECT_EQ(a.b[at + 44 + 1], 0x11);
    // Byte 17 is reserved17[0], the last one copied; the 0x19 in reserved17[1] lies beyond the 18
    // bytes compared.
    EXPECT_EQ(a.b[at + 44 + 17], 0x18);
    EXPECT_EQ(a.u32(at + 64), ULONG{HSEC_AUTH_RSNA_PSK});
    EXPECT_EQ(a.u32(at + 68), hseckeys::kCcmp);
    EXPECT_EQ(a.u32(at + 72), hseckeys::kCcmp);
    EXPECT_EQ(a.b[at + 76], 1);
    EXPECT_EQ(a.b[at + 77], 1);
    // rsna() stored SA_MODE_NOT_DEFINED, so this value shows that the answer reflects the record
    // after the event was handled.
    EXPECT_EQ(a.u32(at + 80), ULONG{SA_MODE_RSNA});
    EXPECT_EQ(a.u32(at + 84), security.saState);
    // The tail of the 96-byte record: the first two values come from the security record, the
    // 16-bit algorithm at 90 and the flag at 92 from the BSS entry itself.
    EXPECT_EQ(a.b[at + 88], 0x0C);
    EXPECT_EQ(a.b[at + 89], 7);
    EXPECT_EQ(a.b[at + 90] | a.b[at + 91] << 8, 0x80);
    EXPECT_EQ(a.b[at + 92], 1);
}

// A short buffer: the whole table's length (a record short of it is not enough either).
TEST_F(SecViewTest, WhatAShortBufferIsTold) {
    rsna();
    for (uint8_t i = 0; i < 3; ++i) ASSERT_EQ(pairwise(Mac{0x02, 0, 0, 0, 1, i}, kMarker), 0) << int(i);
    const ULONG n = bssRecords();
    // Below the 8-byte header no needed length is told, hence the zeros for 7 bytes. From there on
    // the full length is told: 100 and 280 bytes both get 416 for three key records, although 280
    // would hold two of them whole.
    struct Case {
        NDIS_OID oid;
        ULONG length;
        ULONG needed;
    } cases[] = {
        {OID_SV_KEY_TBL, 7, 0},
        {OID_SV_KEY_TBL, 100, kSvHeader + 3 * kKeyRecord},
        {OID_SV_KEY_TBL, kSvHeader + 2 * kKeyRecord, kSvHeader + 3 * kKeyRecord},
        {OID_SV_BSS_TBL_FLD_SECURITY, 7, 0},
        {OID_SV_BSS_TBL_FLD_SECURITY, kSvHeader + n * kBssRecord - 1, kSvHeader + n * kBssRecord},
    };
    for (const Case& k : cases) {
        const Answer a = query(k.oid, k.length);
        EXPECT_EQ(a.status, NDIS_STATUS_INVALID_LENGTH) << k.length;
        EXPECT_EQ(a.written, 0u);
        EXPECT_EQ(a.needed, k.needed) << k.length;
    }
    // The key table's code and records in a buffer that holds them.
    const Answer a = query(OID_SV_KEY_TBL, kSvHeader + 3 * kKeyRecord);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    // Exactly 416 bytes are enough; no spare room is asked for.
    EXPECT_EQ(a.u32(0), 3u);
    EXPECT_EQ(a.b[4] | a.b[5] << 8, 1);
}

TEST_F(SecViewTest, OneKeyRecordIn100Bytes) {
    rsna();
    ASSERT_EQ(pairwise(bss_, kMarker), 0);
    const Answer a = query(OID_SV_KEY_TBL, 100);
    EXPECT_EQ(a.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(a.needed, 144u);
}

// The key record as stored but for its material.
TEST_F(SecViewTest, KeyRecordsWithoutMaterial) {
    rsna();
    // A nonzero receive counter with distinct bytes, so the comparison of the whole record covers
    // its byte order too.
    ASSERT_EQ(pairwise(bss_, kMarker, 0x0000112233445566), 0);
    const Answer a = query(OID_SV_KEY_TBL, 4096);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(a.u32(0), 1u);
    EXPECT_EQ(a.written, kSvHeader + kKeyRecord);
    MIB_LOCK_SET set;
    HSEC_KEY_RECORD* stored = nullptr;
    // The pointer leads into the live table and is good only while the lock is held, so the record
    // is copied out before the release and the checks work on the copy.
    ASSERT_EQ(hSecLockGetKeyEntry(sec(), bss_.data(), 0, &set, &stored), STATUS_SUCCESS);
    HSEC_KEY_RECORD copy = *stored;
    hSecReleaseKeyEntry(sec(), &set);
    // Without this the comparison below could pass on a record that never held the key.
    ASSERT_EQ(std::memcmp(copy.unicast.material, kMarker.data(), kMarker.size()), 0) << "stored with its material";
    // Clearing these three fields in the copy turns it into the expected answer: zeros there, and
    // every other byte as stored.
    std::memset(copy.unicast.material, 0, sizeof copy.unicast.material);
    std::memset(copy.groupcast.material, 0, sizeof copy.groupcast.material);
    std::memset(copy.reserved6, 0, sizeof copy.reserved6);
    EXPECT_EQ(std::memcmp(&a.b[kSvHeader], &copy, kKeyRecord), 0);
    EXPECT_EQ(copy.unicast.cipher, hseckeys::kCcmp);
    EXPECT_EQ(copy.unicast.length, kMarker.size());
}

// The key view holds every record the table can hand out.
TEST_F(SecViewTest, TheKeyViewOfAFullTable) {
    rsna();
    for (uint8_t i = 0; i < HSEC_MAX_KEY_RECORDS; ++i)
        ASSERT_EQ(pairwise(Mac{0x02, 0, 0, 0, 1, i}, kMarker, i), 0) << int(i);
    const std::string page = view(5);
    // rfind with position 0 tests for a prefix. The text stops before the address's last byte, so
    // the test doesn't depend on which peer comes first.
    ASSERT_EQ(page.rfind("===== numOfRecords=32 ==========\n===== 0 ==========\nBSSID= 02:00:00:00:01:", 0), 0u)
        << page.substr(0, 200);
    EXPECT_NE(page.find("===== 31 ==========\n"), std::string::npos);
    // One peer's section: the group key none, the pairwise key as stored (RSC 5).
    const Mac peer{0x02, 0, 0, 0, 1, 5};
    MIB_LOCK_SET set;
    HSEC_KEY_RECORD* stored = nullptr;
    ASSERT_EQ(hSecLockGetKeyEntry(sec(), peer.data(), 0, &set, &stored), STATUS_SUCCESS);
    // The flags, the id and bAlreadySetToImmediate are taken from the stored key rather than
    // written out as constants; the cipher, counter and length are known from the install above.
    const HSEC_KEY k = stored->unicast;
    hSecReleaseKeyEntry(sec(), &set);
    char flags[16];
    std::snprintf(flags, sizeof flags, "%X", static_cast<unsigned>(k.flags));
    const size_t at = page.find("BSSID= 02:00:00:00:01:05\n");
    ASSERT_NE(at, std::string::npos);
    // The section runs up to the next record's "=====" line. If this peer is the last one, find()
    // gives npos and the huge count makes substr() run to the end of the page.
    EXPECT_EQ(page.substr(at, page.find("=====", at) - at),
              "BSSID= 02:00:00:00:01:05\n"
              "key.groupcast.bAlreadySetToImmediate 0\n"
              "key.groupcast.cipher 0\n"
              "key.groupcast.flags 0\n"
              "key.groupcast.id 0\n"
              "key.groupcast.initialRSC 0l\n"
              "key.groupcast.length 0\n"
              "key.unicast.bAlreadySetToImmediate " +
                  std::to_string(k.bAlreadySetToImmediate) +
                  "\n"
                  "key.unicast.cipher 4\n"
                  "key.unicast.flags " +
                  flags +
                  "\n"
                  "key.unicast.id " +
                  std::to_string(k.id) +
                  "\n"
                  "key.unicast.initialRSC 5l\n"
                  "key.unicast.length 16\n");
    // The context view answers its own index only; index 3 is nobody's here.
    EXPECT_EQ(view(3), "");
}

TEST_F(SecViewTest, TheContextView) {
    ASSERT_EQ(hseckeys::set(host_, OID_DOT11_CIPHER_DEFAULT_KEY, hseckeys::defaultKey(2, hseckeys::kWep, Mac{}, kWepMarker)),
              NDIS_STATUS_SUCCESS);
    const std::string page = view(4);
    // Each line's label (all but its last word) in the order of the view.
    std::vector<std::string> labels;
    for (size_t at = 0, end; (end = page.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = page.substr(at, end - at);
        // Cuts the value off: "globalKey 2 length 13" becomes "globalKey 2 length". A line with no
        // space, such as the row of equal signs or a blank line, is kept whole.
        labels.push_back(line.substr(0, line.find_last_of(' ') == std::string::npos ? line.size() : line.find_last_of(' ')));
    }
    std::vector<std::string> expected = {"version (Maj.Min)", "ulDefaultKeyId"};
    for (int k = 0; k < 4; ++k)
        for (const char* f : {" flags", " length", " installCnt"}) expected.push_back("globalKey " + std::to_string(k) + f);
    for (const char* l :
         {"perClientKey flags", "perClientKey length", "perClientKey installCnt", "ccx.bCckmEnabled",
          "ccx.bMixedCellsEnabled", "ccx.cckmKrk.bValid", "tkipCntMeasure.lastFailureTime",
          "tkipCntMeasure.bBlockingActive", "tkipCntMeasure.bOccuredDuringRSNA", "BSSID", "PMKID", "[ #]       BSSID                     "})
        expected.push_back(l);
    expected.push_back(std::string(73, '='));
    // A PMKID row's label ends before its last byte.
    for (int k = 0; k < 16; ++k) {
        char row[96];
        // The index is padded to two places, "[ 0]" up to "[15]". Addresses and PMKIDs are all
        // zeros because this test stores none.
        std::snprintf(row, sizeof row, "[%2d] 00:00:00:00:00:00 -00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", k);
        expected.push_back(row);
    }
    expected.push_back("");
    for (const char* l : {"bAuthenticationNegotiated", "bDot11ExcludeUnencrypted", "bEncryptionNegotiated",
                          "bUnicastUseGroupEnabled", "eBssType", "eDot11MulticastCipherAlgo[0]",
                          "eLastDot11UnicastCipherAlgo[0]", "eLastTempDot11UnicastCipherAlgo[0]", "lastAuthType",
                          "lastBandAttempedToConnect", "lastTempAuthType", "dot11Stats.ullTKIPCounterMeasuresInvoked",
                          "dot11Stats.ullWEPExcludedMcastCount", "dot11Stats.ullWEPExcludedUcastCount"})
        expected.push_back(l);
    // The SSID's bytes in hexadecimal, each followed by a space.
    std::string ssid = "lastSsidApplied";
    // The unsigned type keeps a byte of 0x80 or more from being sign-extended and printed with
    // extra digits. Since the view ends the line with a space, the label cut removes just that
    // space and all the SSID's bytes stay in the label.
    for (unsigned char ch : spec_.ssid) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02X", ch);
        ssid += hex;
    }
    expected.push_back(ssid);
    EXPECT_EQ(labels, expected) << page;
    EXPECT_NE(page.find("\n" + std::string(73, '=') + "\n[ 0] "), std::string::npos);
    // The labels leave the values out, so the few that matter are looked for in the page itself.
    EXPECT_NE(page.find("\nglobalKey 2 length 13\n"), std::string::npos) << page;
    EXPECT_NE(page.find("\nbAuthenticationNegotiated 0\n"), std::string::npos);
}

// Installed keys reach no answer, no view and no trace.
TEST_F(SecViewTest, KeysAppearInNoAnswerViewOrTrace) {
    std::vector<Bytes> seen;
    // Each pass appends 26 entries in a fixed order: three table answers, views 0 to 21, then the
    // log block. View i is therefore at 3 + i from the start of its pass, and a new OID in the
    // list would shift the indexes used below.
    const auto readAll = [&] {
        for (NDIS_OID oid : {OID_SV_KEY_TBL, OID_SV_BSS_TBL_FLD_SECURITY, OID_SV_BSS_TBL_FLD_POLICY}) {
            Answer a = query(oid, 65536);
            EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS) << std::hex << oid;
            // The whole buffer is kept, not just the written part, so key bytes left past the
            // reported length would be found too.
            seen.push_back(a.b);
        }
        // An index that no view answers still adds an empty entry, which keeps the positions
        // fixed.
        for (ULONG index = 0; index < 22; ++index) {
            const std::string t = view(index);
            seen.emplace_back(t.begin(), t.end());
        }
        seen.emplace_back(sizeof(LOG_BLOCK));
        std::memcpy(seen.back().data(), logGetBlock(), sizeof(LOG_BLOCK));
    };
    // A static WEP key (the context holds it), then the RSNA keys (the key table does).
    ASSERT_EQ(hseckeys::set(host_, OID_DOT11_CIPHER_DEFAULT_KEY, hseckeys::defaultKey(2, hseckeys::kWep, Mac{}, kWepMarker)),
              NDIS_STATUS_SUCCESS);
    ASSERT_EQ(sec()->globalKey[2].length, kWepMarker.size());
    readAll();
    EXPECT_NE(std::string(seen[3 + 4].begin(), seen[3 + 4].end()).find("globalKey 2 length 13\n"), std::string::npos);
    rsna();
    ASSERT_EQ(pairwise(bss_, kMarker), 0);
    ASSERT_EQ(group(1, kGroupMarker), 0);
    // Marks where the second pass begins, 26 here, so its key view is entry 26 + 3 + 5 = 34.
    const size_t second = seen.size();
    readAll();
    // The views are there to be searched: the key view lists the peer's record.
    EXPECT_NE(std::string(seen[second + 3 + 5].begin(), seen[second + 3 + 5].end()).find("key.unicast.length 16\n"),
              std::string::npos);
    for (const Bytes* key : {&kMarker, &kGroupMarker, &kWepMarker}) {
        // Four bytes are enough to catch a key that was copied only in part. All three keys are
        // searched for in both passes, and a failure prints the entry's position in seen.
        const Bytes four(key->begin(), key->begin() + 4);
        for (size_t i = 0; i < seen.size(); ++i)
            EXPECT_EQ(std::search(seen[i].begin(), seen[i].end(), four.begin(), four.end()), seen[i].end()) << i;
    }
}

}  // namespace
