// The receive key's choice between a new key and the one it replaced, by
// the time a frame was received against the firmware's acknowledgement; and
// the 802.1X test of a frame, bounded by its length.
#include <gtest/gtest.h>

#include "driver/mmac/mmacsecurity/security_fixture.h"
#include "mmac/mmacsecurity/mmacsecrx.h"
#include "tesk/mhiff.h"
#include <string>

namespace {

using namespace sectest;

// Installs two CCMP keys for the AP in a row, so the second becomes current and the first its
// predecessor, then looks up the receive key for one handmade frame at four receive times. Only a
// time shortly before the acknowledgement selects the old key; 2 s before, any later time and a
// time of 0 all select the new one.
TEST_F(SecurityTest, AFrameReceivedJustBeforeTheAcknowledgementUsesTheOldKey) {
    start_connected();
    set_ordinal(MIB_ORD_TIMING_UNIT, 0x400);
    ASSERT_EQ(set_key(key_request(MSEC_ALG_CCMP, counting(16, 1), spec_.bssid)), STATUS_SUCCESS);
    ASSERT_EQ(set_key(key_request(MSEC_ALG_CCMP, counting(16, 2), spec_.bssid)), STATUS_SUCCESS);
    const MMAC_STA_SECURITY f = field(spec_.bssid);
    // The cases are offsets from this stamp, which stays 0 while a key is unacknowledged;
    // subtracting from 0 would wrap.
    const ULONGLONG acked = f.keys[MSEC_UNICAST_CURRENT].liTimeStamp;
    ASSERT_NE(acked, 0u);
    Bytes frame(32, 0);
    frame[0] = 0x08;
    frame[1] = 0x42;  // FromDS, protected
    std::copy(kAddress.begin(), kAddress.end(), frame.begin() + 4);
    std::copy(spec_.bssid.begin(), spec_.bssid.end(), frame.begin() + 10);
    // Fourth byte of the IV behind the 24-byte header: the extended IV bit, with key ID 0.
    frame[24 + 3] = 0x20;
    struct Case {
        const char* name;
        ULONGLONG time;
        UCHAR keyByte;  // the first key byte of the key chosen
    } cases[] = {
        {"2 ms before", acked - 2 * 10000, 1},
        {"2 s before", acked - 2000ull * 10000, 2},
        {"after", acked + 1, 2},
        {"no time", 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MIB_LOCK_SET set;
        bool locked = false;
        MMAC_KEY_RECORD* k = mSecurityRxGetKey(sec(), frame.data(), 0xFF, c.time, false, &set, &locked);
        ASSERT_TRUE(locked);
        ASSERT_NE(k, nullptr);
        // The keys were filled from 1 and from 2, so the first byte tells which one was chosen.
        EXPECT_EQ(k->KeyMaterial.key[0], c.keyByte);
        // The lookup returns with the MIB locked, so the record is read before this release, and
        // each pass must unlock before the next lookup.
        mSecurityUnLockMib(sec(), &set);
    }
}

// EtherType offset is the MAC header plus 6 bytes of LLC/SNAP: 24 + 6 = 30 for plain data. A
// fourth address adds 6, QoS control 2 and the order bit's HT control 4, so all three give 42.
TEST(SecurityEapol, TheEtherTypeAfterEachKindOfHeaderWithinTheLength) {
    struct Case {
        const char* name;
        USHORT fc;
        ULONG etherTypeAt;
    } cases[] = {
        {"data", 0x0008, 30},
        {"four addresses", 0x0308, 36},
        {"QoS data", 0x0088, 32},
        {"QoS data with order", 0x8088, 36},
        {"QoS, four addresses, order", 0x8388, 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer ends right after the EtherType, so a length one less cuts off its second
        // byte.
        std::vector<UCHAR> f(c.etherTypeAt + 2, 0);
        f[0] = static_cast<UCHAR>(c.fc);
        f[1] = static_cast<UCHAR>(c.fc >> 8);
        f[c.etherTypeAt] = 0x88;
        f[c.etherTypeAt + 1] = 0x8E;
        EXPECT_TRUE(mSecurityIsEapolFrame(f.data(), static_cast<ULONG>(f.size())));
        EXPECT_FALSE(mSecurityIsEapolFrame(f.data(), static_cast<ULONG>(f.size() - 1)));
        f[c.etherTypeAt + 1] = 0x8F;
        EXPECT_FALSE(mSecurityIsEapolFrame(f.data(), static_cast<ULONG>(f.size())));
    }
}

}  // namespace

namespace {

using namespace sectest;

// The station table's text view: per station its two current keys, the key
// material never shown.
TEST_F(SecurityTest, TheStationTableViewShowsNoKeyMaterial) {
    start_connected();
    ASSERT_EQ(set_key(key_request(MSEC_ALG_CCMP, counting(16, 0xA1), spec_.bssid)), STATUS_SUCCESS);
    std::vector<char> text(16384, 0);
    MSEC_VIEW_RECORD view{{text.data(), 0, static_cast<ULONG>(text.size())}, 6};
    // The event's payload is the pointer to the record, not the record itself.
    MSEC_VIEW_RECORD* p = &view;
    ASSERT_EQ(post(MMAC_EV_PLOV_STA_TBL_VIEW, &p, sizeof p), STATUS_SUCCESS);
    const std::string s(text.data());
    EXPECT_NE(s.find("===== 0 ==========\n"), std::string::npos);
    EXPECT_NE(s.find("UnicastKey.Cipher 4\n"), std::string::npos);
    EXPECT_NE(s.find("UnicastKey.KeyLength 16\n"), std::string::npos);
    EXPECT_NE(s.find("UnicastKey.KeyMaterial[0] 0\n"), std::string::npos);
    EXPECT_NE(s.find("MulticastKey.Cipher 0\n"), std::string::npos);
    // The key's first byte is 0xA1, so its hex form would show up here.
    EXPECT_EQ(s.find("A1"), std::string::npos);
    // Another view index: nothing printed.
    std::vector<char> other(256, 0);
    MSEC_VIEW_RECORD v2{{other.data(), 0, static_cast<ULONG>(other.size())}, 5};
    p = &v2;
    ASSERT_EQ(post(MMAC_EV_PLOV_STA_TBL_VIEW, &p, sizeof p), STATUS_SUCCESS);
    EXPECT_EQ(v2.text.used, 0u);
}

}  // namespace
