// The security service over the real lower MAC and the adapter model: key
// requests as the firmware decoded them, their acknowledgement, global keys
// after a reset, replaced keys and their delayed deletion, the request checks
// and the keys wiped where they are dropped.
#include <gtest/gtest.h>

#include "driver/mmac/mmacsecurity/security_fixture.h"
#include "mmac/mmacsys/mmacsys.h"
#include "wvx/dot11.h"

namespace {

using namespace sectest;

// ---- Keys as the firmware decoded them ---------------------------------------------------------

struct DecodedCase {
    const char* name;
    ULONG algorithm;
    size_t length;
    ULONG flags;
    uint8_t cipher;     // the device cipher the firmware holds
    size_t keyAt;       // where the firmware's key starts in the request's material
    size_t keyBytes;
    bool group;
};

TEST_F(SecurityTest, PerStationKeysAsTheFirmwareDecodedThem) {
    const DecodedCase cases[] = {
        {"CCMP pairwise", MSEC_ALG_CCMP, 16, 0, 2, 0, 16, false},
        {"WEP-104 pairwise", MSEC_ALG_WEP, 13, 0, 1, 0, 13, false},
        {"WEP-40 pairwise", MSEC_ALG_WEP40, 5, 0, 1, 0, 5, false},
        {"TKIP pairwise", MSEC_ALG_TKIP, 32, 0, 3, 0, 16, false},
        {"CCMP group of the AP", MSEC_ALG_CCMP, 16, MSEC_REQ_FLAG_GROUP, 2, 0, 16, true},
        {"CKIP permuted", MSEC_ALG_CKIP, 16, MSEC_REQ_FLAG_CKIP_PERMUTATION, 5, 0, 16, false},
    };
    start_connected();
    for (const DecodedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes key = counting(c.length, 0x40);
        ASSERT_EQ(set_key(key_request(c.algorithm, key, spec_.bssid, 1, c.flags)), STATUS_SUCCESS);
        const auto* keys = ap_keys();
        ASSERT_NE(keys, nullptr);
        const auto& k = c.group ? keys->group : keys->unicast;
        ASSERT_TRUE(k.has_value());
        EXPECT_EQ(k->cipher, c.cipher);
        EXPECT_TRUE(k->own);
        EXPECT_EQ(k->index, 1);
        EXPECT_EQ(k->key, Bytes(key.begin() + c.keyAt, key.begin() + c.keyAt + c.keyBytes));
        EXPECT_EQ((k->flags & MSEC_STA_KEY_LONG) != 0, c.length == 13);
        const MMAC_STA_SECURITY f = field(spec_.bssid);
        const MMAC_KEY_RECORD& r = f.keys[c.group ? MSEC_GROUP_CURRENT : MSEC_UNICAST_CURRENT];
        EXPECT_EQ(r.deviceKeySlot, k->slot);
        // Acknowledged by the firmware's answer.
        EXPECT_NE(r.liTimeStamp, 0u);
        EXPECT_EQ(r.keyCounter % 2, 1u);
        ASSERT_EQ(del_key(1, spec_.bssid, c.flags & MSEC_REQ_FLAG_GROUP), STATUS_SUCCESS);
        const auto* after = ap_keys();
        ASSERT_NE(after, nullptr);
        EXPECT_FALSE((c.group ? after->group : after->unicast).has_value());
        EXPECT_EQ(field(spec_.bssid).keys[c.group ? MSEC_GROUP_CURRENT : MSEC_UNICAST_CURRENT].KeyFlags &
                      MSEC_KEY_FLAG_IN_USE,
                  0u);
    }
}

// Keys kept in software never reach the firmware: a pairwise TKIP key of an
// HT station, and a key for which no device slot is left (the ninth on MAC type 1).
TEST_F(SecurityTest, SoftwareOnlyKeysNeverReachTheFirmware) {
    start_connected(dev::Family::TVK);
    ASSERT_EQ(device().key_slots(), 8u);
    set_ht_station(spec_.bssid);
    const size_t before = count(HC_ADD_STA);
    ASSERT_EQ(set_key(key_request(MSEC_ALG_TKIP, counting(32, 1), spec_.bssid)), STATUS_SUCCESS);
    EXPECT_EQ(count(HC_ADD_STA), before);
    EXPECT_EQ(field(spec_.bssid).keys[MSEC_UNICAST_CURRENT].deviceKeySlot, MSEC_KEY_SLOT_NONE);
    EXPECT_EQ(field(spec_.bssid).keys[MSEC_UNICAST_CURRENT].KeyLength, 16u);
    // Eight global keys take every slot; the next pairwise key stays in software.
    for (ULONG port = 0; port < 2; ++port)
        for (ULONG i = 0; i < 4; ++i)
            ASSERT_EQ(set_key(key_request(MSEC_ALG_WEP, counting(13, UCHAR(i)), kBroadcast, i, MSEC_REQ_FLAG_GROUP, port)),
                      STATUS_SUCCESS);
    EXPECT_EQ(count(HC_WEP_KEY), 4u);
    EXPECT_EQ(count(HC_PAN_WEP_KEY), 4u);
    const size_t logged = device().command_log().size();
    ASSERT_EQ(set_key(key_request(MSEC_ALG_CCMP, counting(16, 9), spec_.bssid, 0, MSEC_REQ_FLAG_GROUP)), STATUS_SUCCESS);
    EXPECT_EQ(field(spec_.bssid).keys[MSEC_GROUP_CURRENT].deviceKeySlot, MSEC_KEY_SLOT_NONE);
    // No key command went out for it; the firmware's group entry is still the
    // station's mapping to a global key.
    for (size_t i = logged; i < device().command_log().size(); ++i) EXPECT_NE(device().command_log()[i].id, HC_ADD_STA);
    const auto* keys = ap_keys();
    ASSERT_NE(keys, nullptr);
    ASSERT_TRUE(keys->group.has_value());
    EXPECT_FALSE(keys->group->own);
}

TEST_F(SecurityTest, AnUnansweredOrRefusedKeyStaysUnacknowledged) {
    start_connected();
    device().refuse_command(HC_ADD_STA);
    ASSERT_EQ(set_key(key_request(MSEC_ALG_CCMP, counting(16, 1), spec_.bssid)), STATUS_SUCCESS);
    EXPECT_EQ(field(spec_.bssid).keys[MSEC_UNICAST_CURRENT].liTimeStamp, 0u);
    ASSERT_EQ(set_key(key_request(MSEC_ALG_CCMP, counting(16, 2), spec_.bssid)), STATUS_SUCCESS);
    EXPECT_NE(field(spec_.bssid).keys[MSEC_UNICAST_CURRENT].liTimeStamp, 0u);
    device().set_withhold_command(HC_ADD_STA);
    ASSERT_EQ(set_key(key_request(MSEC_ALG_CCMP, counting(16, 3), spec_.bssid)), STATUS_SUCCESS);
    const MMAC_STA_SECURITY f = field(spec_.bssid);
    EXPECT_EQ(f.keys[MSEC_UNICAST_CURRENT].liTimeStamp, 0u);
    // The replaced, acknowledged key waits for its deletion, linked from the new one.
    EXPECT_NE(f.keys[MSEC_UNICAST_OLD].KeyFlags & MSEC_KEY_FLAG_IN_USE, 0u);
    EXPECT_NE(f.keys[MSEC_UNICAST_OLD].liTimeStamp, 0u);
}

TEST_F(SecurityTest, GlobalKeysAndTheirCommands) {
    start_connected();
    // A static WEP-104 key at index 1: one 28-byte command {1, 1, 0}, key at entry byte 11.
    const Bytes wep = counting(13, 0x10);
    ASSERT_EQ(set_key(key_request(MSEC_ALG_WEP, wep, kBroadcast, 1, MSEC_REQ_FLAG_GROUP | MSEC_REQ_FLAG_DEFAULT_TX)),
              STATUS_SUCCESS);
    auto wepCmds = commands(HC_WEP_KEY);
    ASSERT_EQ(wepCmds.size(), 1u);
    const Bytes& p = wepCmds[0]->payload;
    ASSERT_EQ(p.size(), 28u);
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(p[1], 1);
    EXPECT_EQ(p[4], 1);  // key index
    EXPECT_EQ(Bytes(p.begin() + 4 + 11, p.begin() + 4 + 24), wep);
    ASSERT_TRUE(device().firmware().global_keys[0][1].has_value());
    EXPECT_EQ(device().firmware().global_keys[0][1]->key, wep);
    EXPECT_NE(sec()->global[0].current[1].liTimeStamp, 0u);
    EXPECT_EQ(sec()->global[0].defaultTxIndex, 1);
    // The AP station, without a key of its own, is pointed at it.
    const auto* keys = ap_keys();
    ASSERT_NE(keys, nullptr);
    ASSERT_TRUE(keys->unicast.has_value());
    EXPECT_FALSE(keys->unicast->own);
    EXPECT_EQ(keys->unicast->index, 1);
    EXPECT_EQ(field(spec_.bssid).defaultKeys[0], &sec()->global[0].current[1]);
    // The same key on the PAN port goes in 0xB8.
    ASSERT_EQ(set_key(key_request(MSEC_ALG_WEP, wep, kBroadcast, 1, MSEC_REQ_FLAG_GROUP, 1)), STATUS_SUCCESS);
    EXPECT_EQ(count(HC_PAN_WEP_KEY), 1u);
    EXPECT_TRUE(device().firmware().global_keys[1][1].has_value());
    // A CCMP group key with the broadcast address is kept, with no command.
    ASSERT_EQ(set_key(key_request(MSEC_ALG_CCMP, counting(16, 0), kBroadcast, 2, MSEC_REQ_FLAG_GROUP)), STATUS_SUCCESS);
    EXPECT_EQ(count(HC_WEP_KEY), 1u);
    EXPECT_NE(sec()->global[0].current[2].KeyFlags & MSEC_KEY_FLAG_IN_USE, 0u);
    // A global TKIP key is refused.
    EXPECT_EQ(set_key(key_request(MSEC_ALG_TKIP, counting(32, 0), kBroadcast, 3, MSEC_REQ_FLAG_GROUP)),
              STATUS_UNSUCCESSFUL);
    // Deleting one of two WEP-size keys sends flags 1; the last one 128.
    ASSERT_EQ(set_key(key_request(MSEC_ALG_WEP, counting(5, 0), kBroadcast, 0, MSEC_REQ_FLAG_GROUP)), STATUS_SUCCESS);
    ASSERT_EQ(del_key(2, kBroadcast, MSEC_REQ_FLAG_GROUP), STATUS_SUCCESS);  // the CCMP key: nothing sent
    ASSERT_EQ(del_key(0, kBroadcast, MSEC_REQ_FLAG_GROUP), STATUS_SUCCESS);
    wepCmds = commands(HC_WEP_KEY);
    ASSERT_EQ(wepCmds.size(), 3u);
    EXPECT_EQ(wepCmds[2]->payload[1], MSEC_GLOBAL_CMD_WEP);
    EXPECT_EQ(wepCmds[2]->payload[5], MSEC_KEY_SLOT_NONE);
    ASSERT_EQ(del_key(1, kBroadcast, MSEC_REQ_FLAG_GROUP), STATUS_SUCCESS);
    wepCmds = commands(HC_WEP_KEY);
    ASSERT_EQ(wepCmds.size(), 4u);
    EXPECT_EQ(wepCmds[3]->payload[1], MSEC_GLOBAL_CMD_DELETE);
    EXPECT_FALSE(device().firmware().global_keys[0][1].has_value());
    EXPECT_EQ(sec()->global[0].defaultTxIndex, MSEC_NO_DEFAULT_KEY);
    EXPECT_EQ(field(spec_.bssid).defaultKeys[0], nullptr);
}

// The firmware forgets its keys when it restarts: the reset's completion
// sends the global keys of both contexts again, the resume too, each to be
// acknowledged anew; a CCMP global key has no command of its own.
TEST_F(SecurityTest, GlobalKeysAreBackAfterAResetAndAResume) {
    start_connected();
    const Bytes wep = counting(13, 0x20);
    ASSERT_EQ(set_key(key_request(MSEC_ALG_WEP, wep, kBroadcast, 2, MSEC_REQ_FLAG_GROUP)), STATUS_SUCCESS);
    ASSERT_EQ(set_key(key_request(MSEC_ALG_WEP, wep, kBroadcast, 3, MSEC_REQ_FLAG_GROUP, 1)), STATUS_SUCCESS);
    ASSERT_EQ(set_key(key_request(MSEC_ALG_CCMP, counting(16, 0), kBroadcast, 1, MSEC_REQ_FLAG_GROUP)), STATUS_SUCCESS);
    const unsigned alives = device().alives_sent();
    const MMAC_RESET_INFO reset{RESET_LEVEL_PHY, RESET_KIND_REDUCED, 0};
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_MMAC_RESET_INFO, sizeof reset, &reset), STATUS_SUCCESS);
    hmacup::resetCompletions.clear();
    ASSERT_EQ(mmacAlMpReset(fp()), STATUS_SUCCESS);
    ASSERT_TRUE(sim::run_until([] { return !hmacup::resetCompletions.empty(); }, 4000));
    ASSERT_GT(device().alives_sent(), alives);
    settle();
    const auto& g = device().firmware().global_keys;
    ASSERT_TRUE(g[0][2].has_value());
    EXPECT_EQ(g[0][2]->key, wep);
    EXPECT_TRUE(g[1][3].has_value());
    EXPECT_FALSE(g[0][1].has_value());
    EXPECT_NE(sec()->global[0].current[2].liTimeStamp, 0u);
    const ULONG counter = sec()->global[0].current[2].keyCounter;
    device().clear_logs();
    ASSERT_EQ(post(MMAC_EV_RESUME), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(count(HC_WEP_KEY), 1u);
    EXPECT_EQ(count(HC_PAN_WEP_KEY), 1u);
    EXPECT_GT(sec()->global[0].current[2].keyCounter, counter);
    EXPECT_NE(sec()->global[0].current[2].liTimeStamp, 0u);
}

// ---- Replaced keys --------------------------------------------------------------------------------

TEST_F(SecurityTest, AReplacedKeyIsDeletedAfterTheTimeout) {
    start_connected();
    ASSERT_EQ(set_key(key_request(MSEC_ALG_CCMP, counting(16, 1), spec_.bssid)), STATUS_SUCCESS);
    ASSERT_EQ(set_key(key_request(MSEC_ALG_CCMP, counting(16, 2), spec_.bssid, 1)), STATUS_SUCCESS);
    MMAC_STA_SECURITY f = field(spec_.bssid);
    EXPECT_NE(f.keys[MSEC_UNICAST_OLD].KeyFlags & MSEC_KEY_FLAG_IN_USE, 0u);
    EXPECT_EQ(sec()->oldKeyCount, 1u);
    // 2 ms went by in the request's settling.
    sim::advance(296);
    EXPECT_NE(field(spec_.bssid).keys[MSEC_UNICAST_OLD].KeyFlags & MSEC_KEY_FLAG_IN_USE, 0u);
    sim::advance(3);
    f = field(spec_.bssid);
    EXPECT_EQ(f.keys[MSEC_UNICAST_OLD].KeyFlags & MSEC_KEY_FLAG_IN_USE, 0u);
    EXPECT_EQ(f.keys[MSEC_UNICAST_CURRENT].oldKey, nullptr);
    EXPECT_EQ(f.keyPointers[0], nullptr);
    EXPECT_EQ(Bytes(f.keys[MSEC_UNICAST_OLD].KeyMaterial.key, f.keys[MSEC_UNICAST_OLD].KeyMaterial.key + 16), Bytes(16, 0));
    EXPECT_EQ(sec()->oldKeyCount, 0u);
}

// With the delete list full, the oldest waiting key is deleted at once rather
// than an eleventh key staying usable for good.
TEST_F(SecurityTest, AFullDeleteListDeletesTheOldestKeyAtOnce) {
    start_connected();
    // Eleven global replacements on key context 0 within one timeout.
    for (int i = 0; i < 15; ++i)
        ASSERT_EQ(set_key(key_request(MSEC_ALG_WEP, counting(13, UCHAR(i)), kBroadcast, ULONG(i % 4), MSEC_REQ_FLAG_GROUP)),
                  STATUS_SUCCESS);
    EXPECT_EQ(sec()->oldKeyCount, MSEC_OLD_KEY_ENTRIES);
    // Every old record still usable is the one of the last replacement of its index.
    for (ULONG i = 0; i < 4; ++i) {
        const MMAC_KEY_RECORD& cur = sec()->global[0].current[i];
        const MMAC_KEY_RECORD& old = sec()->global[0].old[i];
        if (old.KeyFlags & MSEC_KEY_FLAG_IN_USE) {
            EXPECT_EQ(cur.oldKey, &old);
        }
    }
    // The per-station list: eleven replacements of one station's key; each
    // record replaced beyond the list's room is dropped, none stays linked.
    sim::advance(301);
    EXPECT_EQ(sec()->oldKeyCount, 0u);
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(set_key(key_request(MSEC_ALG_CCMP, counting(16, UCHAR(i)), spec_.bssid)), STATUS_SUCCESS);
    EXPECT_EQ(sec()->oldKeyCount, MSEC_OLD_KEY_ENTRIES);
    sim::advance(301);
    const MMAC_STA_SECURITY f = field(spec_.bssid);
    EXPECT_EQ(f.keys[MSEC_UNICAST_OLD].KeyFlags & MSEC_KEY_FLAG_IN_USE, 0u);
    EXPECT_EQ(f.keys[MSEC_UNICAST_CURRENT].oldKey, nullptr);
}

TEST_F(SecurityTest, OnThePanPortNoDeletionIsScheduled) {
    start_connected();
    ASSERT_EQ(set_key(key_request(MSEC_ALG_WEP, counting(13, 1), kBroadcast, 0, MSEC_REQ_FLAG_GROUP, 1)), STATUS_SUCCESS);
    ASSERT_EQ(set_key(key_request(MSEC_ALG_WEP, counting(13, 2), kBroadcast, 0, MSEC_REQ_FLAG_GROUP, 1)), STATUS_SUCCESS);
    EXPECT_EQ(sec()->oldKeyCount, 0u);
    EXPECT_EQ(sec()->global[1].old[0].KeyFlags & MSEC_KEY_FLAG_IN_USE, 0u);
}

// ---- Requests refused -------------------------------------------------------------------------------

struct RefusedCase {
    const char* name;
    ULONG oid;
    ULONG length;
    void (*edit)(KEY_SET_REQUEST&);
    NTSTATUS status;
    ULONG needed;
};

TEST_F(SecurityTest, RequestsRefusedChangeNothing) {
    const RefusedCase cases[] = {
        {"key set short", OID_ZWLAN_KEY_SET, 71, [](KEY_SET_REQUEST&) {}, STATUS_WLAN_LENGTH_MISMATCH, 72},
        {"key delete short", OID_ZWLAN_KEY_DEL, 19, [](KEY_SET_REQUEST&) {}, STATUS_WLAN_LENGTH_MISMATCH, 20},
        {"key index 4", OID_ZWLAN_KEY_SET, 72, [](KEY_SET_REQUEST& r) { r.keyIndex = 4; }, STATUS_WLAN_BAD_REQUEST, 0},
        {"port 2", OID_ZWLAN_KEY_SET, 72, [](KEY_SET_REQUEST& r) { r.keyType = 2; }, STATUS_WLAN_BAD_REQUEST, 0},
        {"33 key bytes", OID_ZWLAN_KEY_SET, 72, [](KEY_SET_REQUEST& r) { r.keyLength = 33; }, STATUS_WLAN_BAD_REQUEST, 0},
        {"WEP of 7 bytes", OID_ZWLAN_KEY_SET, 72,
         [](KEY_SET_REQUEST& r) {
             r.algorithm = MSEC_ALG_WEP;
             r.keyLength = 7;
         },
         STATUS_WLAN_BAD_REQUEST, 0},
        {"unknown algorithm", OID_ZWLAN_KEY_SET, 72, [](KEY_SET_REQUEST& r) { r.algorithm = 3; }, STATUS_UNSUCCESSFUL, 0},
        {"missing station", OID_ZWLAN_KEY_SET, 72,
         [](KEY_SET_REQUEST& r) { std::memset(r.peerAddress, 0x01, 6); }, STATUS_WLAN_BAD_REQUEST, 0},
    };
    start_connected();
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UCHAR> buffer(300, 0);
        KEY_SET_REQUEST r = key_request(MSEC_ALG_CCMP, counting(16, 1), spec_.bssid);
        c.edit(r);
        std::memcpy(buffer.data(), &r, sizeof r);
        const size_t commandsBefore = device().command_log().size();
        const auto slotsBefore = std::vector<MSEC_DEVICE_KEY_SLOT>(sec()->slots, sec()->slots + 16);
        ULONG needed = 0;
        NTSTATUS s;
        s = set(c.oid, buffer.data(), c.length, &needed);
        settle();
        EXPECT_EQ(s, c.status);
        EXPECT_EQ(needed, c.needed);
        EXPECT_EQ(device().command_log().size(), commandsBefore);
        EXPECT_EQ(field(spec_.bssid).keys[MSEC_UNICAST_CURRENT].KeyFlags, 0u);
        for (ULONG i = 0; i < 16; ++i) EXPECT_EQ(sec()->slots[i].state, slotsBefore[i].state) << i;
    }
}

TEST_F(SecurityTest, TheProfileNameMustEndWithinItsBuffer) {
    start_connected();
    char name[8] = {'h', 'o', 'm', 'e', 'n', 'e', 't', 'x'};
    EXPECT_NE(set(OID_ZELVO_CURRENT_PROFILE, name, sizeof name), STATUS_SUCCESS);
    EXPECT_EQ(sec()->profileName[0], 0);
    name[7] = 0;
    EXPECT_EQ(set(OID_ZELVO_CURRENT_PROFILE, name, sizeof name), STATUS_SUCCESS);
    EXPECT_STREQ(sec()->profileName, "homenet");
}

// A CCMP key's receive counter is kept as given: clearing its low byte would
// let 255 replays through.
TEST_F(SecurityTest, ACcmpCounterIsStoredAsGiven) {
    start_connected();
    KEY_SET_REQUEST r = key_request(MSEC_ALG_CCMP, counting(16, 1), spec_.bssid, 0, MSEC_REQ_FLAG_RSC_VALID);
    r.rscLow = 0x00051234;
    r.rscHigh = 0x7;
    ASSERT_EQ(set_key(r), STATUS_SUCCESS);
    const MMAC_STA_SECURITY f = field(spec_.bssid);
    for (const MSEC_SEQ_COUNTER& c : f.keys[MSEC_UNICAST_CURRENT].RSC) {
        EXPECT_EQ(c.low, 0x1234u);
        EXPECT_EQ(c.high, 0x70005u);
    }
}

// ---- Statistics, diagnostics, wake-on-WLAN -----------------------------------------------------

TEST_F(SecurityTest, StatisticsFillOnlyTheirBytes) {
    start_connected();
    for (ULONG i = 0; i < 9; ++i) {
        reinterpret_cast<ULONGLONG*>(&sec()->statistics[0])[i] = 100 + i;
        reinterpret_cast<ULONGLONG*>(&sec()->statistics[1])[i] = 200 + i;
    }
    std::vector<UCHAR> b(sizeof(DOT11_STATISTICS), 0xEE);
    ASSERT_EQ(query(OID_ZWLAN_DOT11_STATISTICS_QUERY, b.data(), static_cast<ULONG>(b.size())), STATUS_SUCCESS);
    // The transmit service writes its own counters too: read only this service's.
    for (ULONG i = 0; i < 9; ++i) {
        ULONGLONG u = 0, m = 0;
        std::memcpy(&u, b.data() + 72 + 8 * i, 8);
        std::memcpy(&m, b.data() + 184 + 8 * i, 8);
        EXPECT_EQ(u, 100 + i);
        EXPECT_EQ(m, 200 + i);
    }
    // Short of the 256 bytes it writes: refused with the need, nothing written.
    std::vector<UCHAR> shortBuffer(255, 0xEE);
    ULONG needed = 0;
    EXPECT_EQ(query(OID_ZWLAN_DOT11_STATISTICS_QUERY, shortBuffer.data(), 255, nullptr, &needed),
              STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 256u);
    EXPECT_EQ(shortBuffer, std::vector<UCHAR>(255, 0xEE));
    ULONG none = 0;
    ASSERT_EQ(set(OID_ZWLAN_DOT11_STATISTICS_RESET, &none, sizeof none), STATUS_SUCCESS);
    EXPECT_EQ(sec()->statistics[0].decryptFailures, 0u);
}

TEST_F(SecurityTest, TheSvFieldCarriesNoKeyMaterial) {
    start_connected();
    ASSERT_EQ(set_key(key_request(MSEC_ALG_CCMP, counting(16, 0x51), spec_.bssid)), STATUS_SUCCESS);
    ULONG needed = 0;
    // Refused while the administrator keeps the diagnostic OIDs closed.
    open_diagnostics(false);
    std::vector<UCHAR> closed(8000, 0xEE);
    EXPECT_NE(query(OID_SV_STA_TBL_FLD_SECURITY, closed.data(), 8000), STATUS_SUCCESS);
    EXPECT_EQ(closed, std::vector<UCHAR>(8000, 0xEE));
    open_diagnostics(true);
    std::vector<UCHAR> small(8);
    EXPECT_EQ(query(OID_SV_STA_TBL_FLD_SECURITY, small.data(), 8, nullptr, &needed), STATUS_WLAN_LENGTH_MISMATCH);
    ASSERT_GE(needed, 4u + 1670u);
    EXPECT_EQ((needed - 4) % 1670, 0u);
    std::vector<UCHAR> b(needed, 0xEE);
    ULONG done = 0;
    ASSERT_EQ(query(OID_SV_STA_TBL_FLD_SECURITY, b.data(), needed, &done), STATUS_SUCCESS);
    EXPECT_EQ(done, needed);
    const Bytes key = counting(16, 0x51);
    EXPECT_EQ(std::search(b.begin(), b.end(), key.begin(), key.end()), b.end());
    // The AP's record: its address, then the unicast current record with its material zero.
    bool seen = false;
    for (size_t at = 4; at + 1670 <= b.size(); at += 1670) {
        if (!std::equal(spec_.bssid.begin(), spec_.bssid.end(), b.begin() + at)) continue;
        seen = true;
        EXPECT_EQ(Bytes(b.begin() + at + 6, b.begin() + at + 6 + 224), Bytes(224, 0));
        ULONG cipher = 0;
        std::memcpy(&cipher, b.data() + at + 6 + offsetof(MMAC_KEY_RECORD, Cipher), 4);
        EXPECT_EQ(cipher, MSEC_CIPHER_CCMP);
    }
    EXPECT_TRUE(seen);
}

TEST_F(SecurityTest, KeyMaterialOidThenWowConfigSendsTheSecurityConfiguration) {
    start_connected();
    std::vector<UCHAR> b(40, 0);
    b[0] = 2;
    for (int i = 8; i < 40; ++i) b[i] = static_cast<UCHAR>(i);
    ASSERT_EQ(set(MH_OID_KEY_MATERIAL, b.data(), 39), STATUS_WLAN_LENGTH_MISMATCH);
    ASSERT_EQ(set(MH_OID_KEY_MATERIAL, b.data(), 40), STATUS_SUCCESS);
    ASSERT_EQ(post(MMAC_EV_WOW_CONFIG), STATUS_SUCCESS);
    settle();
    const auto cmds = commands(HC_WOWLAN_SECURITY_CONFIG);
    ASSERT_EQ(cmds.size(), 1u);
    const Bytes& p = cmds[0]->payload;
    ASSERT_EQ(p.size(), 68u);
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 16), Bytes(b.begin() + 8, b.begin() + 24));
    EXPECT_EQ(Bytes(p.begin() + 32, p.begin() + 48), Bytes(b.begin() + 24, b.begin() + 40));
    EXPECT_EQ(p[64], 16);
    EXPECT_EQ(p[66], 16);
    // Format 1 with a length beyond its field is refused.
    std::vector<UCHAR> f1(80, 0);
    f1[0] = 1;
    f1[40] = 33;
    EXPECT_EQ(set(MH_OID_KEY_MATERIAL, f1.data(), 80), STATUS_WLAN_BAD_REQUEST);
}

// A station added while wake-on-WLAN is configured gets its counters and TKIP material.
TEST_F(SecurityTest, AStationAddedWhileWakeOnWlanIsConfiguredGetsItsCounters) {
    start_connected();
    KEY_SET_REQUEST r = key_request(MSEC_ALG_TKIP, counting(32, 0x11), spec_.bssid, 0, MSEC_REQ_FLAG_RSC_VALID);
    r.rscLow = 0x00020003;
    ASSERT_EQ(set_key(r), STATUS_SUCCESS);
    // The suspend with wake-up adds the station again (event 159).
    ASSERT_EQ(post(MMAC_EV_WOW_CONFIG), STATUS_SUCCESS);
    settle();
    const auto counters = commands(HC_WOWLAN_KEY_COUNTERS);
    const auto material = commands(HC_WOWLAN_KEY_MATERIAL);
    ASSERT_EQ(counters.size(), 1u);
    ASSERT_EQ(material.size(), 1u);
    ASSERT_EQ(counters[0]->payload.size(), 520u);
    ASSERT_EQ(material[0]->payload.size(), 74u);
    // TID 0's receive counter {IV16 3, 0, IV32 2}; the transmit counter {1, 0, 0}.
    const Bytes& c = counters[0]->payload;
    EXPECT_EQ(Bytes(c.begin(), c.begin() + 8), (Bytes{3, 0, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(Bytes(c.begin() + 256, c.begin() + 264), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
    const Bytes key = counting(32, 0x11);
    const Bytes& m = material[0]->payload;
    EXPECT_EQ(Bytes(m.begin(), m.begin() + 8), Bytes(key.begin() + 16, key.begin() + 24));
    EXPECT_EQ(Bytes(m.begin() + 8, m.begin() + 16), Bytes(key.begin() + 24, key.begin() + 32));
}

// At halt every key is wiped.
TEST_F(SecurityTest, KeysAreWipedAtHalt) {
    start_connected();
    ASSERT_EQ(set_key(key_request(MSEC_ALG_CCMP, counting(16, 0x61), spec_.bssid)), STATUS_SUCCESS);
    ASSERT_EQ(set_key(key_request(MSEC_ALG_WEP, counting(13, 0x71), kBroadcast, 0, MSEC_REQ_FLAG_GROUP)), STATUS_SUCCESS);
    ASSERT_EQ(post(MMAC_EV_HALT), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(sec()->global[0].current[0].KeyMaterial.key, sec()->global[0].current[0].KeyMaterial.key + 32),
              Bytes(32, 0));
    const MMAC_STA_SECURITY f = field(spec_.bssid);
    EXPECT_EQ(Bytes(f.keys[0].KeyMaterial.key, f.keys[0].KeyMaterial.key + 32), Bytes(32, 0));
}

}  // namespace
