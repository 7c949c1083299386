// Legacy 802.11 OIDs answered through their Native 802.11 counterparts.
#include "driver/adaptationlayer/adlcommon/adl_fixture.h"

namespace {

// Calls the legacy handlers directly. block() builds the request, the handler translates it into
// requests to the upper double, and the test then checks the returned status, the outputs in done,
// needed and buf, and the calls the double recorded. All blocks share those three members, so
// results must be read before the next block() call overwrites them.
class AdlLegacyTest : public AdlTest {
protected:
    ULONG done = 0, needed = 0;
    Bytes buf = Bytes(128, 0);

    // A length of 0 means the size of data, so a get must name its buffer size, while a non-zero
    // length can understate the data to provoke a length error. The buffer has at least 128 bytes
    // whatever length is stated.
    OID_REQUEST_BLOCK block(USHORT type, const Bytes& data = {}, ULONG length = 0) {
        buf.assign(std::max<size_t>(128, data.size()), 0);
        std::copy(data.begin(), data.end(), buf.begin());
        // Starts both outputs at a value no test expects, so a handler that leaves one unwritten
        // fails the check for 0.
        done = needed = 0xEE;
        return {0, buf.data(), length != 0 ? length : static_cast<ULONG>(data.size()), 0, &done, nullptr,
                &needed, type, 0};
    }
    // The upper MAC answers a query with these bytes.
    void answer(ULONG oid, Bytes bytes, NDIS_STATUS status = NDIS_STATUS_SUCCESS) {
        // bytes and status are captured by value because the answer runs later, after this
        // function has returned.
        upper.answers[oid] = [bytes, status](OID_REQUEST_BLOCK* b) {
            // The copy is clipped to the caller's buffer, while bytesDone below still reports the
            // full answer size. An empty answer skips the copy, as its data pointer may be null.
            if (!bytes.empty()) std::memcpy(b->buffer, bytes.data(), std::min<size_t>(bytes.size(), b->length));
            *b->bytesDone = static_cast<ULONG>(bytes.size());
            return status;
        };
    }
    // Builds a 16-byte algorithm list: a 4-byte header with size 16, two entry counts, then one
    // algorithm at offset 12. Only a single algorithm is written even when entries is 2, so the
    // larger count tests how the reader treats the count itself.
    static Bytes algorithmList(ULONG algorithm, ULONG entries = 1) {
        Bytes l = {0x80, 1, 16, 0};
        for (ULONG w : {entries, entries, algorithm}) {
            Bytes x = le32(w);
            l.insert(l.end(), x.begin(), x.end());
        }
        return l;
    }
    // Needs at least one recorded call, since back() on an empty vector is undefined.
    const HmacOidCall& last() { return upper.calls.back(); }
};

// Uses the 4-byte power mode record to pin down the length rules. A short get ends in an overflow
// status and a short set in a length mismatch, and both report 0 bytes done and 4 needed.
TEST_F(AdlLegacyTest, LengthConvention) {
    OID_REQUEST_BLOCK b = block(ZELVO_NDIS_GET, {}, 2);
    EXPECT_EQ(adlOidHandler_80211PowerMode(&adapter, &b), NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(needed, 4u);
    b = block(ZELVO_DEC_SET, {}, 3);
    EXPECT_EQ(adlOidHandler_80211PowerMode(&adapter, &b), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(needed, 4u);
    b = block(ZELVO_DEC_SET, le32(0));
    // The stated length is right, so only the missing buffer can cause the refusal; even a set
    // then gets the overflow status.
    b.buffer = nullptr;
    EXPECT_EQ(adlOidHandler_80211PowerMode(&adapter, &b), NDIS_STATUS_BUFFER_OVERFLOW);
    // An execute request is neither a get nor a set and is refused although its data would be
    // valid for a set.
    b = block(ZELVO_DEC_EXECUTE, le32(0));
    EXPECT_EQ(adlOidHandler_80211PowerMode(&adapter, &b), STATUS_WLAN_BAD_REQUEST);
    // None of the refusals so far may have reached the upper MAC.
    EXPECT_TRUE(upper.calls.empty());
    b = block(ZELVO_DEC_SET, le32(0));
    EXPECT_EQ(adlOidHandler_80211PowerMode(&adapter, &b), STATUS_SUCCESS);
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(needed, 4u);
    // A failure of another kind clears both.
    upper.answers[OID_DOT11_POWER_MGMT_REQUEST] = [](OID_REQUEST_BLOCK*) { return NDIS_STATUS_FAILURE; };
    b = block(ZELVO_DEC_SET, le32(0));
    EXPECT_EQ(adlOidHandler_80211PowerMode(&adapter, &b), NDIS_STATUS_FAILURE);
    EXPECT_EQ(done + needed, 0u);
}

// The mapping is not one to one: setting mode 1 issues level 24, while both 16 and 24 read back as
// mode 1. Values without a counterpart, mode 3 on a set and level 5 on a get, are refused as a bad
// request.
TEST_F(AdlLegacyTest, PowerMode) {
    OID_REQUEST_BLOCK b = block(ZELVO_DEC_SET, le32(1));
    EXPECT_EQ(adlOidHandler_80211PowerMode(&adapter, &b), STATUS_SUCCESS);
    EXPECT_EQ(last().oid, OID_DOT11_POWER_MGMT_REQUEST);
    EXPECT_EQ(last().data, le32(24));
    EXPECT_EQ(last().type, ZELVO_DEC_SET);
    b = block(ZELVO_DEC_SET, le32(3));
    EXPECT_EQ(adlOidHandler_80211PowerMode(&adapter, &b), STATUS_WLAN_BAD_REQUEST);
    EXPECT_EQ(upper.calls.size(), 1u);  // nothing issued
    for (auto [level, mode] : {std::pair<ULONG, ULONG>{16, 1}, {24, 1}, {8, 2}, {0, 0}}) {
        answer(OID_DOT11_POWER_MGMT_REQUEST, le32(level));
        b = block(ZELVO_DEC_GET, {}, 4);
        EXPECT_EQ(adlOidHandler_80211PowerMode(&adapter, &b), STATUS_SUCCESS);
        EXPECT_EQ(u32(buf.data()), mode);
        EXPECT_EQ(done, 4u);
    }
    answer(OID_DOT11_POWER_MGMT_REQUEST, le32(5));
    b = block(ZELVO_DEC_GET, {}, 4);
    EXPECT_EQ(adlOidHandler_80211PowerMode(&adapter, &b), STATUS_WLAN_BAD_REQUEST);
    // An overflow from the upper query is turned into STATUS_UNSUCCESSFUL and not passed on,
    // unlike the plain failure of the set in LengthConvention.
    answer(OID_DOT11_POWER_MGMT_REQUEST, {}, NDIS_STATUS_BUFFER_OVERFLOW);
    b = block(ZELVO_DEC_GET, {}, 4);
    EXPECT_EQ(adlOidHandler_80211PowerMode(&adapter, &b), STATUS_UNSUCCESSFUL);
}

// A set issues two requests whose order matters: application data is cleared with a request that
// has no buffer, then the desired BSS type follows. Mode 0 becomes type 2, and type 2 reads back
// as mode 0.
TEST_F(AdlLegacyTest, InfrastructureModeClearsApplicationDataFirst) {
    OID_REQUEST_BLOCK b = block(ZELVO_DEC_SET, le32(0));
    EXPECT_EQ(adlOidHandler_80211InfrastructureMode(&adapter, &b), STATUS_SUCCESS);
    EXPECT_EQ(upper.oids(), (std::vector<ULONG>{OID_ZWLAN_CLEAR_APPS_DATA, OID_DOT11_DESIRED_BSS_TYPE}));
    EXPECT_FALSE(upper.calls[0].hasBuffer);
    EXPECT_EQ(upper.calls[1].data, le32(2));
    b = block(ZELVO_DEC_SET, le32(3));
    EXPECT_EQ(adlOidHandler_80211InfrastructureMode(&adapter, &b), STATUS_WLAN_BAD_REQUEST);
    // The count is still 2, so a refused mode does not clear the application data either.
    EXPECT_EQ(upper.calls.size(), 2u);
    // Type 0 reads back as mode 3, yet setting mode 3 is refused above: that value exists only in
    // the get direction.
    for (auto [type, mode] : {std::pair<ULONG, ULONG>{1, 1}, {2, 0}, {3, 2}, {0, 3}}) {
        answer(OID_DOT11_DESIRED_BSS_TYPE, le32(type));
        b = block(ZELVO_NDIS_GET, {}, 4);
        EXPECT_EQ(adlOidHandler_80211InfrastructureMode(&adapter, &b), STATUS_SUCCESS);
        EXPECT_EQ(u32(buf.data()), mode);
    }
    answer(OID_DOT11_DESIRED_BSS_TYPE, le32(9));
    // A type with no legacy mode gives STATUS_UNSUCCESSFUL here, where the power mode handler
    // answers a bad request.
    b = block(ZELVO_NDIS_GET, {}, 4);
    EXPECT_EQ(adlOidHandler_80211InfrastructureMode(&adapter, &b), STATUS_UNSUCCESSFUL);
}

TEST_F(AdlLegacyTest, AuthenticationMode) {
    OID_REQUEST_BLOCK b = block(ZELVO_DEC_SET, le32(2));  // automatic switch
    EXPECT_EQ(adlOidHandler_80211AuthenticationMode(&adapter, &b), STATUS_WLAN_BAD_REQUEST);
    EXPECT_TRUE(upper.calls.empty());
    b = block(ZELVO_DEC_SET, le32(0));
    EXPECT_EQ(adlOidHandler_80211AuthenticationMode(&adapter, &b), STATUS_SUCCESS);
    EXPECT_EQ(last().oid, OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM);
    // Legacy mode 0 becomes algorithm 1, wrapped in a list of one entry.
    EXPECT_EQ(last().data, algorithmList(1));
    answer(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, algorithmList(DOT11_AUTH_ALGO_VENDOR));
    b = block(ZELVO_DEC_GET, {}, 4);
    EXPECT_EQ(adlOidHandler_80211AuthenticationMode(&adapter, &b), STATUS_SUCCESS);
    EXPECT_EQ(u32(buf.data()), 8u);
    // Every legacy mode that has a Native algorithm maps there and back.
    for (ULONG mode : {0u, 1u, 3u, 4u, 6u, 7u, 8u}) {
        // back starts at a value outside the tested modes, so a conversion that succeeds without
        // storing a result is caught.
        ULONG algorithm = 0, back = 99;
        ASSERT_EQ(prvAdlNDIS80211AuthenticationModeToDot11AuthAlgorithm(mode, &algorithm), STATUS_SUCCESS);
        ASSERT_EQ(prvAdlDot11AuthAlgorithmToNDIS80211AuthenticationMode(algorithm, &back), STATUS_SUCCESS);
        EXPECT_EQ(back, mode);
    }
}

// The encryption status a legacy set chose must read back as it was set.
TEST_F(AdlLegacyTest, EncryptionStatusRoundTrips) {
    // Makes the double behave like a small store: a set saves the cipher and a get returns it, so
    // the status read back has passed through both directions of the mapping.
    ULONG cipherSet = 0;
    upper.answers[OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM] = [&](OID_REQUEST_BLOCK* b) {
        if (adlIsSet(b->requestType)) {
            // The algorithm follows the 4-byte list header and the two 4-byte counts, hence offset
            // 12.
            cipherSet = u32(static_cast<UCHAR*>(b->buffer) + 12);
        } else {
            Bytes l = algorithmList(cipherSet);
            std::memcpy(b->buffer, l.data(), l.size());
        }
        *b->bytesDone = 16;
        return NDIS_STATUS_SUCCESS;
    };
    UCHAR keyAbsent = 0;
    // The cipher alone does not determine the status, so the get also asks whether the key is
    // absent. One buffer serves both ways: 4 bytes of cipher go in and a single byte comes back
    // over them.
    upper.answers[OID_ZWLAN_IS_KEY_ABSENT] = [&](OID_REQUEST_BLOCK* b) {
        EXPECT_EQ(b->requestType, ZELVO_DEC_METHOD);
        EXPECT_EQ(b->length, 4u);
        EXPECT_EQ(b->outputLength, 1u);
        EXPECT_EQ(u32(static_cast<UCHAR*>(b->buffer)), cipherSet);
        static_cast<UCHAR*>(b->buffer)[0] = keyAbsent;
        return NDIS_STATUS_SUCCESS;
    };
    struct C {
        ULONG status, cipher;
        UCHAR absent;
    };
    // The statuses sharing a cipher differ only in the key-absent byte: 0 and 2 both set WEP, and
    // the get returns 2 when the key is absent. Status 1 is the one without a cipher.
    const C cases[] = {{0, DOT11_CIPHER_ALGO_WEP, 0},  {1, DOT11_CIPHER_ALGO_NONE, 0},
                       {2, DOT11_CIPHER_ALGO_WEP, 1},  {4, DOT11_CIPHER_ALGO_TKIP, 0},
                       {5, DOT11_CIPHER_ALGO_TKIP, 1}, {6, DOT11_CIPHER_ALGO_CCMP, 0},
                       {7, DOT11_CIPHER_ALGO_CCMP, 1}, {8, DOT11_CIPHER_ALGO_VENDOR, 0},
                       {9, DOT11_CIPHER_ALGO_VENDOR, 1}};
    for (const C& c : cases) {
        OID_REQUEST_BLOCK b = block(ZELVO_DEC_SET, le32(c.status));
        ASSERT_EQ(adlOidHandler_80211EncryptionStatus(&adapter, &b), STATUS_SUCCESS);
        EXPECT_EQ(cipherSet, c.cipher);
        EXPECT_EQ(adapter.adlContext->unicastCipher, c.cipher);
        // Chosen after the set and before the get, because the set issues the same cipher for both
        // statuses of a pair.
        keyAbsent = c.absent;
        b = block(ZELVO_DEC_GET, {}, 4);
        ASSERT_EQ(adlOidHandler_80211EncryptionStatus(&adapter, &b), STATUS_SUCCESS);
        EXPECT_EQ(u32(buf.data()), c.status);
    }
    // No cipher and no key: still disabled, not a WEP state.
    ULONG status = 0;
    EXPECT_EQ(hSecDot11CipherAlgorithmToZelvoEncryptionTypeMap(DOT11_CIPHER_ALGO_NONE, 1, &status), 0);
    EXPECT_EQ(status, 1u);
    // One above the highest status in the table.
    OID_REQUEST_BLOCK b = block(ZELVO_DEC_SET, le32(10));
    EXPECT_EQ(adlOidHandler_80211EncryptionStatus(&adapter, &b), STATUS_WLAN_BAD_REQUEST);
    // A cipher list of two entries cannot be told in one status.
    answer(OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, algorithmList(DOT11_CIPHER_ALGO_CCMP, 2));
    b = block(ZELVO_DEC_GET, {}, 4);
    EXPECT_EQ(adlOidHandler_80211EncryptionStatus(&adapter, &b), STATUS_UNSUCCESSFUL);
}

TEST_F(AdlLegacyTest, SsidSetIssuesTheDesiredListThenAConnect) {
    // The legacy SSID record is a 4-byte length and a 32-byte name field, 36 bytes in all. Length
    // 0 is valid and still leads to a connect.
    Bytes ssid = le32(0);
    ssid.resize(36);
    OID_REQUEST_BLOCK b = block(ZELVO_DEC_SET, ssid);
    EXPECT_EQ(adlOidHandler_80211Ssid(&adapter, &b), STATUS_SUCCESS);
    ASSERT_EQ(upper.ptSets.size(), 1u);  // the legacy record to the lower MAC as it came
    EXPECT_EQ(upper.ptSets[0].oid, OID_DOT11_DESIRED_SSID_LIST);
    EXPECT_EQ(upper.ptSets[0].data, ssid);
    EXPECT_EQ(upper.oids(), (std::vector<ULONG>{OID_DOT11_DESIRED_SSID_LIST, OID_DOT11_CONNECT_REQUEST}));
    // The list is a 12-byte head, giving size 48 and both counts as 1, followed by the unchanged
    // 36-byte record: 12 + 36 = 48.
    Bytes list = {0x80, 1, 48, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    list.insert(list.end(), ssid.begin(), ssid.end());
    EXPECT_EQ(upper.calls[0].data, list);
    EXPECT_FALSE(upper.calls[1].hasBuffer);
    EXPECT_EQ(done, 36u);

    // The placeholder SSID while nothing is desired: the list, no connect.
    upper.reset();
    // The length 18 includes the terminating NUL of the 17-character text, which is why 18 bytes
    // are copied below.
    Bytes dummy = le32(18);
    const char kNo[] = "<No current ssid>";
    dummy.insert(dummy.end(), kNo, kNo + 18);
    dummy.resize(36);
    answer(OID_DOT11_DESIRED_SSID_LIST, {0x80, 1, 48, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // For the placeholder the handler first reads the desired list. The answer above has a count
    // of 0, so the set follows without a connect.
    b = block(ZELVO_DEC_SET, dummy);
    EXPECT_EQ(adlOidHandler_80211Ssid(&adapter, &b), STATUS_SUCCESS);
    EXPECT_EQ(upper.oids(), (std::vector<ULONG>{OID_DOT11_DESIRED_SSID_LIST, OID_DOT11_DESIRED_SSID_LIST}));
    EXPECT_EQ(upper.calls[0].type, ZELVO_DEC_GET);  // asked as a get
    EXPECT_EQ(upper.calls[1].type, ZELVO_DEC_SET);
    // ... while a real one is desired: connected.
    upper.reset();
    Bytes home = {0x80, 1, 48, 0, 1, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 'h', 'o', 'm', 'e'};
    answer(OID_DOT11_DESIRED_SSID_LIST, home);
    // The request is the same placeholder as before; only the list read back differs, now holding
    // one entry, and that decides whether the connect is issued.
    b = block(ZELVO_DEC_SET, dummy);
    EXPECT_EQ(adlOidHandler_80211Ssid(&adapter, &b), STATUS_SUCCESS);
    EXPECT_EQ(upper.oids().back(), OID_DOT11_CONNECT_REQUEST);

    upper.reset();
    // The record keeps its proper 36 bytes, so the length check passes and the refusal comes from
    // the length field, which exceeds the 32-byte name.
    Bytes tooLong = le32(33);
    tooLong.resize(36);
    b = block(ZELVO_DEC_SET, tooLong);
    EXPECT_EQ(adlOidHandler_80211Ssid(&adapter, &b), STATUS_WLAN_BAD_PARAMETER);
    EXPECT_TRUE(upper.calls.empty());
    answer(OID_ZWLAN_SSID_GET, {}, NDIS_STATUS_FAILURE);
    b = block(ZELVO_DEC_GET, {}, 36);
    // The upper failure is not passed on as it is: the caller is told that the NIC is not active.
    EXPECT_EQ(adlOidHandler_80211Ssid(&adapter, &b), STATUS_WLAN_NIC_NOT_ACTIVE);
}

// Runs the same set along the whole path, from the NDIS method request through the tunnel to the
// legacy handler. BytesRead counts the 8-byte tunnel header with the 36-byte record, 44 together.
TEST_F(AdlLegacyTest, SsidThroughTheTunnel) {
    Bytes ssid = le32(4);
    ssid.insert(ssid.end(), {'h', 'o', 'm', 'e'});
    ssid.resize(36);
    NDIS_OID_REQUEST r = tunnel(OID_802_11_SSID, ZELVO_NDIS_SET, ssid, 16);
    EXPECT_EQ(send(r), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(upper.oids(), (std::vector<ULONG>{OID_DOT11_DESIRED_SSID_LIST, OID_DOT11_CONNECT_REQUEST}));
    EXPECT_EQ(r.DATA.METHOD_INFORMATION.BytesRead, 36u + 8);
}

// The time since the previous scan decides the type. A gap of 64000 counts as the periodic scan
// and sends plain 3; the first scan and those after 10000 and 66000 carry the additional bit
// 0x80000000.
TEST_F(AdlLegacyTest, ScanIsForcedUnlessItIsThePeriodicOne) {
    std::vector<ULONG> types;
    upper.answers[OID_DOT11_SCAN_REQUEST] = [&](OID_REQUEST_BLOCK* b) {
        // The variable part starts at 56. The SSID entry takes 36 bytes there, so the PHY offset
        // of 36 points to byte 92, and the last 32 bytes complete the 124.
        EXPECT_EQ(b->length, 124u);
        const UCHAR* q = static_cast<UCHAR*>(b->buffer);
        EXPECT_EQ(u32(q), 3u);  // any BSS type
        EXPECT_EQ(Bytes(q + 4, q + 10), Bytes(6, 0xFF));
        EXPECT_EQ(u32(q + 24), 1u);   // one SSID
        EXPECT_EQ(u32(q + 56), 0u);   // of length 0
        EXPECT_EQ(u32(q + 40), 36u);  // the PHY-type entry behind it
        EXPECT_EQ(u32(q + 44), 1u);
        types.push_back(u32(q + 12));
        // A busy medium is not an error to the legacy caller: the handler must still return
        // success.
        return NDIS_STATUS_DOT11_MEDIA_IN_USE;
    };
    for (uint64_t gap : {0ull, 64000ull, 10000ull, 66000ull}) {
        sim::advance(gap);
        OID_REQUEST_BLOCK b = block(ZELVO_DEC_SET, {}, 0);
        EXPECT_EQ(adlOidHandler_80211BssidListScan(&adapter, &b), STATUS_SUCCESS);
    }
    EXPECT_EQ(types, (std::vector<ULONG>{0x80000003, 3, 0x80000003, 0x80000003}));
    // The scan request buffers come from the pool and must be released even though each request
    // was answered with a non-success status.
    EXPECT_EQ(sim::pool_stats(PoolTag("_U06")).outstanding_blocks, 0);
}

TEST_F(AdlLegacyTest, PmkidList) {
    Bytes seventeen = {0, 0, 0, 0};
    Bytes c = le32(17);
    seventeen.insert(seventeen.end(), c.begin(), c.end());
    // The record is complete, 8 + 17 * 22 = 382 bytes, so the refusal is due to the count and not
    // to a short buffer.
    seventeen.resize(8 + 22 * 17);
    OID_REQUEST_BLOCK b = block(ZELVO_DEC_SET, seventeen);
    EXPECT_EQ(adlOidHandler_80211PMKId(&adapter, &b), STATUS_WLAN_BAD_REQUEST);
    // The leading length word stays 0 and the record is accepted all the same. The required size
    // follows from the count: 8 + 2 * 22 = 52.
    Bytes two = {0, 0, 0, 0, 2, 0, 0, 0};
    // The entries start at 0x10 and 0x20, so a mix-up of their bytes shows in the comparisons
    // below.
    for (UCHAR e = 1; e <= 2; ++e)
        for (int i = 0; i < 22; ++i) two.push_back(static_cast<UCHAR>(e * 16 + i));
    b = block(ZELVO_DEC_SET, two, 40);
    EXPECT_EQ(adlOidHandler_80211PMKId(&adapter, &b), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 52u);
    EXPECT_TRUE(upper.calls.empty());
    b = block(ZELVO_DEC_SET, two);
    EXPECT_EQ(adlOidHandler_80211PMKId(&adapter, &b), STATUS_SUCCESS);
    ASSERT_EQ(upper.calls.size(), 1u);
    const Bytes& l = last().data;
    // An entry grows from 22 to 28 bytes: 2 bytes of padding and a 4-byte flags word are added.
    // The second one therefore starts at 12 + 28 = 40.
    ASSERT_EQ(l.size(), 12u + 2 * 28);
    // The size in the header is 40, the head with one entry, although the list holds two.
    EXPECT_EQ(Bytes(l.begin(), l.begin() + 12), (Bytes{0x80, 1, 40, 0, 2, 0, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(Bytes(l.begin() + 12, l.begin() + 34), Bytes(two.begin() + 8, two.begin() + 30));
    EXPECT_EQ(u32(l.data() + 12 + 24), 0u);  // flags
    EXPECT_EQ(Bytes(l.begin() + 40, l.begin() + 62), Bytes(two.begin() + 30, two.begin() + 52));
    EXPECT_EQ(done, 52u);
}

// {length, key index, key length, BSSID, RSC, key}
Bytes legacyKey(ULONG index, const Bytes& key, const Bytes& bssid, ULONGLONG rsc = 0) {
    // The fixed part is 32 bytes and the key follows it. The length word at offset 0 stays 0,
    // since the handler works out the size from the key length at offset 8: 32 + 13 = 45.
    Bytes k(32, 0);
    std::memcpy(&k[4], &index, 4);
    const ULONG len = static_cast<ULONG>(key.size());
    std::memcpy(&k[8], &len, 4);
    std::copy(bssid.begin(), bssid.end(), k.begin() + 12);
    std::memcpy(&k[24], &rsc, 8);
    k.insert(k.end(), key.begin(), key.end());
    return k;
}

const Bytes kBroadcast(6, 0xFF);
// The lowest bit of the first byte is clear, so this is a unicast address, as a pairwise key
// needs.
const Bytes kAp = {0x02, 0xBB, 0xBB, 0xBB, 0xBB, 0x01};

TEST_F(AdlLegacyTest, AddKeyGroupWepKeyThenKeyId) {
    Bytes wep(13);
    for (int i = 0; i < 13; ++i) wep[i] = static_cast<UCHAR>(0x40 + i);
    // 0x80000001 is the transmit bit with key index 1. The handler asks whether security is
    // configured, installs the key, then names index 1 as the default key.
    OID_REQUEST_BLOCK b = block(ZELVO_NDIS_SET, legacyKey(0x80000001, wep, kBroadcast));
    EXPECT_EQ(adlOidHandler_80211AddKey(&adapter, &b), STATUS_SUCCESS);
    EXPECT_EQ(upper.oids(), (std::vector<ULONG>{OID_ZWLAN_IS_SECURITY_DEFINED, OID_DOT11_CIPHER_DEFAULT_KEY,
                                                 OID_DOT11_CIPHER_DEFAULT_KEY_ID}));
    EXPECT_EQ(upper.calls[0].type, ZELVO_DEC_GET);
    const Bytes& v = upper.calls[1].data;
    // The key starts at offset 22, right after the fixed fields, while the header gives 24, the
    // size of the padded structure with its one-byte key array. The request ends with the last key
    // byte: 22 + 13 = 35.
    ASSERT_EQ(v.size(), 22u + 13);
    EXPECT_EQ(Bytes(v.begin(), v.begin() + 4), (Bytes{0x80, 1, 24, 0}));
    EXPECT_EQ(u32(v.data() + 4), 1u);  // index
    EXPECT_EQ(u32(v.data() + 8), 0u);  // algorithm
    EXPECT_EQ(Bytes(v.begin() + 12, v.begin() + 18), kBroadcast);
    EXPECT_EQ(v[18], 0);  // delete
    EXPECT_EQ(v[19], 1);  // static: no security configuration defined
    EXPECT_EQ(v[20] | v[21] << 8, 13);
    EXPECT_EQ(Bytes(v.begin() + 22, v.end()), wep);
    EXPECT_EQ(upper.calls[2].data, le32(1));
    EXPECT_EQ(done, 45u);
}

TEST_F(AdlLegacyTest, AddKeyPairwiseTkipWithSwappedMicKeys) {
    Bytes tkip(32);
    // Each byte holds its own offset, so the checks below can tell where every part of the key
    // ended up.
    for (int i = 0; i < 32; ++i) tkip[i] = static_cast<UCHAR>(i);
    const ULONG index = ADL_KEY_TRANSMIT | ADL_KEY_PAIRWISE | ADL_KEY_RSC_VALID | ADL_KEY_AUTHENTICATOR;
    OID_REQUEST_BLOCK b = block(ZELVO_NDIS_SET, legacyKey(index, tkip, kAp, 0x0000665544332211ull));
    EXPECT_EQ(adlOidHandler_80211AddKey(&adapter, &b), STATUS_SUCCESS);
    EXPECT_EQ(upper.oids(), std::vector<ULONG>{OID_DOT11_CIPHER_KEY_MAPPING_KEY});
    const Bytes& a = last().data;
    // A 12-byte list head, 20 fixed bytes of the entry, and 48 bytes of key material. The byte
    // count of 68 covers the entry but not the head.
    ASSERT_EQ(a.size(), 12u + 20 + 48);
    EXPECT_EQ(u32(a.data() + 4), 68u);  // byte count
    const UCHAR* v = a.data() + 12;
    EXPECT_EQ(Bytes(v, v + 6), kAp);
    EXPECT_EQ(u32(v + 12), 3u);  // both directions
    // The key length field counts the whole converted material, not the 32 bytes of the legacy
    // key.
    EXPECT_EQ(v[18] | v[19] << 8, 48);
    const UCHAR* k = v + 20;
    // Only the low six bytes of the 8-byte RSC are carried over, lowest byte first.
    EXPECT_EQ(Bytes(k, k + 6), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    EXPECT_EQ(u32(k + 8), 16u);
    EXPECT_EQ(u32(k + 12), 16u);
    // The temporal key is copied as it stands. Behind it the two 8-byte MIC keys trade places:
    // legacy bytes 24 to 31 come first, then 16 to 23.
    EXPECT_EQ(Bytes(k + 16, k + 32), Bytes(tkip.begin(), tkip.begin() + 16));
    EXPECT_EQ(Bytes(k + 32, k + 40), Bytes(tkip.begin() + 24, tkip.end()));  // the halves exchanged
    EXPECT_EQ(Bytes(k + 40, k + 48), Bytes(tkip.begin() + 16, tkip.begin() + 24));
}

TEST_F(AdlLegacyTest, KeyMaterialConversions) {
    UCHAR out[ADL_MAX_DOT11_KEY];
    Bytes ccmp(16, 0x77);
    // The return value is the size written. For 16 bytes it is a 6-byte counter, 2 bytes of
    // padding, a 4-byte length and the key: 28. The RSC of 5 is ignored because the index lacks
    // its valid bit.
    EXPECT_EQ(prvAdlSecConvertKeyMaterialToDot11(ccmp.data(), 16, 0, 5, 0, out), 28u);
    EXPECT_EQ(Bytes(out, out + 6), Bytes(6, 0));  // counter only with its bit
    EXPECT_EQ(u32(out + 8), 16u);
    EXPECT_EQ(Bytes(out + 12, out + 28), ccmp);
    // The vendor cipher overrides the choice by length: the same 16 bytes are now copied without
    // counter or length in front.
    EXPECT_EQ(prvAdlSecConvertKeyMaterialToDot11(ccmp.data(), 16, 0, 0, DOT11_CIPHER_ALGO_VENDOR, out), 16u);
    EXPECT_EQ(Bytes(out, out + 16), ccmp);
    Bytes wep(5, 0x12);
    // WEP material is the bare key as well.
    EXPECT_EQ(prvAdlSecConvertKeyMaterialToDot11(wep.data(), 5, 0, 0, 0, out), 5u);
}

TEST_F(AdlLegacyTest, AddKeyRefusals) {
    // Each row breaks a rule of the index, key length or address. Lengths 4 and 33 lie just
    // outside the 5 to 32 bytes used by the other tests, and 0xC0000000 combines the transmit and
    // pairwise bits that a pairwise key requires.
    struct C {
        const char* what;
        ULONG index;
        ULONG keyLength;
        Bytes bssid;
        NDIS_STATUS status;
    };
    const std::vector<C> cases = {
        {"TKIP with 0xC0000001", 0xC0000001, 32, kAp, STATUS_WLAN_BAD_REQUEST},
        {"key of 4 bytes", 0x80000000, 4, kBroadcast, STATUS_WLAN_BAD_REQUEST},
        {"key of 33 bytes", 0x80000000, 33, kBroadcast, STATUS_WLAN_BAD_REQUEST},
        {"pairwise with an index", 0xC0000002, 16, kAp, STATUS_WLAN_BAD_REQUEST},
        {"pairwise to broadcast", 0xC0000000, 16, kBroadcast, STATUS_WLAN_BAD_REQUEST},
        {"pairwise without transmit", 0x40000000, 16, kAp, STATUS_WLAN_BAD_REQUEST},
    };
    for (const C& c : cases) {
        OID_REQUEST_BLOCK b = block(ZELVO_NDIS_SET, legacyKey(c.index, Bytes(c.keyLength, 1), c.bssid));
        EXPECT_EQ(adlOidHandler_80211AddKey(&adapter, &b), c.status) << c.what;
    }
    EXPECT_TRUE(upper.calls.empty());
    // The key length comes from the buffer: a buffer that does not hold the key.
    OID_REQUEST_BLOCK b = block(ZELVO_NDIS_SET, legacyKey(0x80000000, Bytes(13, 1), kBroadcast), 40);
    EXPECT_EQ(adlOidHandler_80211AddKey(&adapter, &b), STATUS_WLAN_LENGTH_MISMATCH);
    // The handler reports the size for the whole key, 32 + 13 = 45, although the stated buffer
    // length was 40.
    EXPECT_EQ(needed, 45u);
    // Keys cannot be read back. The 64-byte buffer rules out a length error, and needed is cleared
    // so that the caller is not led to retry with another size.
    b = block(ZELVO_NDIS_GET, {}, 64);
    EXPECT_EQ(adlOidHandler_80211AddKey(&adapter, &b), STATUS_WLAN_UNSUPPORTED);
    EXPECT_EQ(needed, 0u);
    EXPECT_TRUE(upper.calls.empty());
}

TEST_F(AdlLegacyTest, RemoveKey) {
    auto removal = [](ULONG index, const Bytes& bssid) {
        Bytes r = le32(16);
        Bytes i = le32(index);
        r.insert(r.end(), i.begin(), i.end());
        r.insert(r.end(), bssid.begin(), bssid.end());
        // Length, index and BSSID take 14 bytes; the record is padded to the 16 its length word
        // states.
        r.resize(16);
        return r;
    };
    // A removal accepts neither the transmit bit nor these other stray bits, even with index 0.
    for (ULONG bad : {0x80000000u, 0x00000100u, 0x20000000u}) {
        OID_REQUEST_BLOCK b = block(ZELVO_NDIS_SET, removal(bad, kBroadcast));
        EXPECT_EQ(adlOidHandler_80211RemoveKey(&adapter, &b), STATUS_WLAN_BAD_REQUEST);
    }
    OID_REQUEST_BLOCK b = block(ZELVO_NDIS_SET, removal(5, kBroadcast));
    EXPECT_EQ(adlOidHandler_80211RemoveKey(&adapter, &b), STATUS_WLAN_BAD_REQUEST);
    EXPECT_TRUE(upper.calls.empty());

    b = block(ZELVO_NDIS_SET, removal(1, kBroadcast));
    EXPECT_EQ(adlOidHandler_80211RemoveKey(&adapter, &b), STATUS_SUCCESS);
    EXPECT_EQ(last().oid, OID_DOT11_CIPHER_DEFAULT_KEY);
    // A removal sends the 24-byte structure alone, with no key behind it; the delete flag at 18
    // tells it from an installation.
    EXPECT_EQ(last().data.size(), 24u);
    EXPECT_EQ(u32(last().data.data() + 4), 1u);
    EXPECT_EQ(last().data[18], 1);  // delete

    // Removing a pairwise key does not need the transmit bit, unlike adding one. The entry is 24
    // bytes: 20 fixed ones and the padded key field.
    b = block(ZELVO_NDIS_SET, removal(ADL_KEY_PAIRWISE, kAp));
    EXPECT_EQ(adlOidHandler_80211RemoveKey(&adapter, &b), STATUS_SUCCESS);
    EXPECT_EQ(last().oid, OID_DOT11_CIPHER_KEY_MAPPING_KEY);
    EXPECT_EQ(last().data.size(), 12u + 24);
    EXPECT_EQ(Bytes(last().data.begin() + 12, last().data.begin() + 18), kAp);
    EXPECT_EQ(last().data[12 + 16], 1);

    // A pairwise removal with an index is accepted, although adding such a key is refused. It goes
    // out under the vendor cipher with a 36-byte entry, 20 fixed bytes and 16 of key data.
    b = block(ZELVO_NDIS_SET, removal(ADL_KEY_PAIRWISE | 2, kAp));
    EXPECT_EQ(adlOidHandler_80211RemoveKey(&adapter, &b), STATUS_SUCCESS);
    EXPECT_EQ(last().data.size(), 12u + 36);
    EXPECT_EQ(u32(last().data.data() + 12 + 8), DOT11_CIPHER_ALGO_VENDOR);
    EXPECT_EQ(last().data[12 + 20], 2);  // the index in the first key byte

    upper.answers[OID_DOT11_CIPHER_DEFAULT_KEY] = [](OID_REQUEST_BLOCK*) { return NDIS_STATUS_FAILURE; };
    // The failure of the upper MAC is returned unchanged, and the address goes into the default
    // key request instead of broadcast.
    b = block(ZELVO_NDIS_SET, removal(0, kAp));  // no pairwise bit: a default key of that BSSID
    EXPECT_EQ(adlOidHandler_80211RemoveKey(&adapter, &b), NDIS_STATUS_FAILURE);
    EXPECT_EQ(Bytes(last().data.begin() + 12, last().data.begin() + 18), kAp);
}

TEST_F(AdlLegacyTest, WepKeys) {
    auto wep = [](ULONG index, ULONG length) {
        // The record is three 4-byte words, total length, index and key length, with the key from
        // offset 12.
        Bytes w = le32(12 + length);
        Bytes i = le32(index), l = le32(length);
        w.insert(w.end(), i.begin(), i.end());
        w.insert(w.end(), l.begin(), l.end());
        for (ULONG k = 0; k < length; ++k) w.push_back(static_cast<UCHAR>(0xA0 + k));
        return w;
    };
    struct C {
        const char* what;
        ULONG index, length;
        NDIS_STATUS status;
    };
    // The oversized key gives a different status from the index errors: STATUS_UNSUCCESSFUL, not a
    // bad request.
    const C refused[] = {{"index 4", 4, 5, STATUS_WLAN_BAD_REQUEST},
                         {"key of 14 bytes", 0, 14, STATUS_UNSUCCESSFUL},
                         {"per-station key without transmit", ADL_KEY_PAIRWISE, 5, STATUS_WLAN_BAD_REQUEST},
                         {"per-station key with an index", ADL_KEY_PAIRWISE | ADL_KEY_TRANSMIT | 1, 5,
                          STATUS_WLAN_BAD_REQUEST}};
    for (const C& c : refused) {
        OID_REQUEST_BLOCK b = block(ZELVO_NDIS_SET, wep(c.index, c.length));
        EXPECT_EQ(adlOidHandler_80211AddWep(&adapter, &b), c.status) << c.what;
    }
    EXPECT_TRUE(upper.calls.empty());

    // Defined security configuration: not static.
    answer(OID_ZWLAN_IS_SECURITY_DEFINED, {1});
    OID_REQUEST_BLOCK b = block(ZELVO_NDIS_SET, wep(ADL_KEY_TRANSMIT | 2, 5));
    EXPECT_EQ(adlOidHandler_80211AddWep(&adapter, &b), STATUS_SUCCESS);
    EXPECT_EQ(upper.oids(), (std::vector<ULONG>{OID_ZWLAN_IS_SECURITY_DEFINED, OID_DOT11_CIPHER_DEFAULT_KEY,
                                                 OID_DOT11_CIPHER_DEFAULT_KEY_ID}));
    EXPECT_EQ(upper.calls[1].data.size(), 22u + 5);
    // The static flag is 0 here and 1 in the AddKey test; the answer about defined security makes
    // the difference.
    EXPECT_EQ(upper.calls[1].data[19], 0);
    EXPECT_EQ(u32(upper.calls[1].data.data() + 4), 2u);

    upper.reset();
    b = block(ZELVO_NDIS_SET, wep(ADL_KEY_TRANSMIT | ADL_KEY_PAIRWISE, 13));
    EXPECT_EQ(adlOidHandler_80211AddWep(&adapter, &b), STATUS_SUCCESS);
    EXPECT_EQ(last().oid, OID_DOT11_CIPHER_KEY_MAPPING_KEY);
    EXPECT_EQ(last().data.size(), 12u + 20 + 13);
    // The legacy WEP record has no address field, so the per-station key goes out with an all-zero
    // peer address.
    EXPECT_EQ(Bytes(last().data.begin() + 12, last().data.begin() + 18), Bytes(6, 0));

    upper.reset();
    // Removal takes a bare 4-byte index. Index 4 is refused here just as it is when a WEP key is
    // added.
    b = block(ZELVO_NDIS_SET, le32(4));
    EXPECT_EQ(adlOidHandler_80211RemoveWep(&adapter, &b), STATUS_WLAN_BAD_REQUEST);
    b = block(ZELVO_NDIS_SET, le32(2));
    EXPECT_EQ(adlOidHandler_80211RemoveWep(&adapter, &b), STATUS_SUCCESS);
    EXPECT_EQ(last().data.size(), 24u);
    EXPECT_EQ(last().data[18], 1);
}

TEST_F(AdlLegacyTest, BssidFromTheAssociationInfo) {
    // {header, entries, total, pad, entry {peer, BSSID, ...}}
    Bytes list(344, 0);
    // Sets the low bytes of both little-endian counts. The entry starts at 16 with the 6-byte peer
    // address, which puts the BSSID at 22.
    list[4] = list[8] = 1;
    std::copy(kAp.begin(), kAp.end(), list.begin() + 22);
    answer(OID_DOT11_ENUM_ASSOCIATION_INFO, list);
    OID_REQUEST_BLOCK b = block(ZELVO_DEC_GET, {}, 6);
    EXPECT_EQ(adlOidHandler_80211Bssid(&adapter, &b), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 6), kAp);
    EXPECT_EQ(done, 6u);

    // Asked again with the size the answer needs.
    int asks = 0;
    upper.answers[OID_DOT11_ENUM_ASSOCIATION_INFO] = [&](OID_REQUEST_BLOCK* q) {
        ++asks;
        // The first buffer is too small, so the handler must take the size from bytesNeeded and
        // repeat the query once with a larger one.
        if (q->length < 700) {
            *q->bytesNeeded = 700;
            return NDIS_STATUS_BUFFER_OVERFLOW;
        }
        std::memcpy(q->buffer, list.data(), list.size());
        *q->bytesDone = 700;
        return NDIS_STATUS_SUCCESS;
    };
    b = block(ZELVO_DEC_GET, {}, 6);
    EXPECT_EQ(adlOidHandler_80211Bssid(&adapter, &b), STATUS_SUCCESS);
    EXPECT_EQ(asks, 2);
    // Both the first buffer and its larger replacement must have been released.
    EXPECT_EQ(sim::pool_stats(PoolTag("_U04")).outstanding_blocks, 0);

    struct C {
        const char* what;
        Bytes answer;
        NDIS_STATUS status;
    };
    // Only the count is cleared and the BSSID bytes stay, so a handler that ignored the count
    // would return kAp and fail.
    Bytes none = list;
    none[4] = 0;
    const std::vector<C> cases = {
        {"no entry", none, NDIS_STATUS_SUCCESS},
        {"answer too short for an entry", Bytes(list.begin(), list.begin() + 20), NDIS_STATUS_SUCCESS},
        {"failed", list, NDIS_STATUS_FAILURE},
        {"overflow without a bigger size", {}, NDIS_STATUS_BUFFER_OVERFLOW},
    };
    // All four end in the same status. The 20-byte answer claims one entry but stops before the
    // BSSID at 22, and the last case never raises bytesNeeded, so there is no larger size to retry
    // with.
    for (const C& c : cases) {
        answer(OID_DOT11_ENUM_ASSOCIATION_INFO, c.answer, c.status);
        b = block(ZELVO_DEC_GET, {}, 6);
        EXPECT_EQ(adlOidHandler_80211Bssid(&adapter, &b), STATUS_WLAN_NIC_NOT_ACTIVE) << c.what;
    }

    upper.reset();
    b = block(ZELVO_DEC_SET, kAp);
    EXPECT_EQ(adlOidHandler_80211Bssid(&adapter, &b), STATUS_SUCCESS);
    Bytes want = {0x80, 1, 20, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    want.insert(want.end(), kAp.begin(), kAp.end());
    // Head and address make 18 bytes; two zero bytes of padding bring the list to the 20 stated in
    // its header.
    want.resize(20);
    EXPECT_EQ(last().oid, OID_DOT11_DESIRED_BSSID_LIST);
    EXPECT_EQ(last().data, want);
}

TEST_F(AdlLegacyTest, RadioStateAndDisassociate) {
    answer(OID_DOT11_HARDWARE_PHY_STATE, {1});
    // The upper MAC holds the state in one byte but the legacy record has two, so the handler asks
    // for a single byte and widens it.
    OID_REQUEST_BLOCK b = block(ZELVO_DEC_GET, {}, 2);
    EXPECT_EQ(adlOidHandler_Dot11HWPhyState(&adapter, &b), STATUS_SUCCESS);
    EXPECT_EQ(last().length, 1u);
    EXPECT_EQ(buf[0] | buf[1] << 8, 1);
    EXPECT_EQ(done, 2u);
    // The radio state can only be read; a well-formed set is refused.
    b = block(ZELVO_DEC_SET, {1, 0});
    EXPECT_EQ(adlOidHandler_Dot11HWPhyState(&adapter, &b), STATUS_UNSUCCESSFUL);

    upper.reset();
    // A disassociate carries no data. The handler builds its own disconnect request, sent as
    // ZELVO_NDIS_SET whatever set type came in here, with the legacy OID as its 4-byte content.
    b = block(ZELVO_DEC_SET, {}, 0);
    EXPECT_EQ(adlOidHandler_80211Disassociate(&adapter, &b), STATUS_SUCCESS);
    ASSERT_EQ(upper.calls.size(), 1u);
    EXPECT_EQ(last().oid, OID_DOT11_DISCONNECT_REQUEST);
    EXPECT_EQ(last().type, ZELVO_NDIS_SET);
    EXPECT_EQ(last().data, le32(OID_802_11_DISASSOCIATE));
    // The buffer for that content is a pool block and must be gone once the handler returns.
    EXPECT_EQ(sim::pool_stats(PoolTag("_U05")).outstanding_blocks, 0);
    b = block(ZELVO_DEC_GET, {}, 4);
    EXPECT_EQ(adlOidHandler_80211Disassociate(&adapter, &b), STATUS_UNSUCCESSFUL);
}

}  // namespace
