// Received protected frames, built by platform/crypto (OpenSSL, and TKIP and
// Michael from the standard): decrypted by the firmware or in software,
// indicated with their security bytes stripped, or dropped with the reason
// counted: replays, forged MICs, failed decryption, no key.
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "driver/mmac/mmacsecurity/ckip_reference.h"
#include "mmac/mmacconnection/mcnct.h"
#include "mmac/mmacrx/mmacrx.h"
#include "mmac/mmacsecurity/mmacsecurity.h"
#include "support/pan_client.h"
#include "support/rx_fixture.h"
#include "wvx/dot11.h"

namespace crypto = wvx::crypto;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kIntact = 0x3, kEncrypted = 0x40, kNotDecrypted = 0x1000, kFwDecrypted = 0x1800,
                   kFwFailed = 0x0800;
constexpr ULONG kTkipMicFailure = 0x60030060;
constexpr ULONG kNoKeyCount = 959;

class SecureRxTest : public RxTest {
protected:
    Bytes tk_ = Bytes{0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
    MMAC_SECURITY_CONTEXT* sec() {
        return reinterpret_cast<MMAC_SECURITY_CONTEXT*>(fpGetServiceByName(fp(), MSEC_NAME));
    }
    void install(ULONG algorithm, const Bytes& key, ULONG index = 0, ULONG flags = 0) {
        KEY_SET_REQUEST r{};
        r.flags = flags;
        std::memcpy(r.keyMaterial, key.data(), key.size());
        r.algorithm = algorithm;
        r.keyLength = static_cast<ULONG>(key.size());
        std::memcpy(r.peerAddress, spec_.bssid.data(), 6);
        r.keyIndex = index;
        ASSERT_EQ(set(OID_ZWLAN_KEY_SET, &r, sizeof r), STATUS_SUCCESS);
        settle();
        sim::advance(5);
    }
    std::span<const uint8_t, 16> tk() const { return std::span<const uint8_t, 16>(tk_.data(), 16); }
    rx::Frame plain(uint16_t sequence) {
        rx::Frame f = from_ap();
        f.sequence = sequence;
        return f;
    }
    size_t indications() const { return indicated_.size(); }
    Bytes last() const { return indicated_.back().data; }
    const MSEC_STATISTICS& unicast() { return sec()->statistics[0]; }
};

// CCMP: software and firmware decryption, a replayed PN, a forged MIC, a
// failed firmware result.
TEST_F(SecureRxTest, CcmpFramesDecryptedAndDropped) {
    install(MSEC_ALG_CCMP, tk_);
    const Bytes p1 = plain(0x100).bytes();
    air(crypto::ccmpEncrypt(p1, tk(), 1, 0), {}, kIntact | kEncrypted | kNotDecrypted);
    ASSERT_EQ(indications(), 1u);
    // Indicated as the unprotected MSDU (the protected bit as received).
    Bytes got = last();
    got[1] &= ~0x40;
    EXPECT_EQ(got, p1);
    // The firmware decrypted the next in place: header, IV and MIC kept.
    const Bytes p2 = plain(0x101).bytes();
    Bytes fw = crypto::ccmpEncrypt(p2, tk(), 2, 0);
    const size_t h = crypto::headerLength(p2);
    std::copy(p2.begin() + h, p2.end(), fw.begin() + h + 8);
    air(fw, {}, kIntact | kEncrypted | kFwDecrypted);
    ASSERT_EQ(indications(), 2u);
    got = last();
    got[1] &= ~0x40;
    EXPECT_EQ(got, p2);
    EXPECT_EQ(unicast().decryptSuccesses, 2u);
    // PN 2 again, as a new sequence number: a replay.
    air(crypto::ccmpEncrypt(plain(0x102).bytes(), tk(), 2, 0), {}, kIntact | kEncrypted | kNotDecrypted);
    EXPECT_EQ(indications(), 2u);
    EXPECT_EQ(unicast().ccmpReplays, 1u);
    // A forged MIC.
    Bytes forged = crypto::ccmpEncrypt(plain(0x103).bytes(), tk(), 3, 0);
    forged.back() ^= 1;
    air(forged, {}, kIntact | kEncrypted | kNotDecrypted);
    EXPECT_EQ(indications(), 2u);
    EXPECT_EQ(unicast().ccmpDecryptErrors, 1u);
    // The firmware's own failure.
    air(crypto::ccmpEncrypt(plain(0x104).bytes(), tk(), 4, 0), {}, kIntact | kEncrypted | kFwFailed);
    EXPECT_EQ(indications(), 2u);
    EXPECT_EQ(unicast().decryptFailures, 2u);
    // Without the extended-IV bit.
    Bytes noExt = crypto::ccmpEncrypt(plain(0x105).bytes(), tk(), 5, 0);
    noExt[h + 3] &= ~0x20;
    air(noExt, {}, kIntact | kEncrypted | kFwDecrypted);
    EXPECT_EQ(indications(), 2u);
    // The next good PN still passes.
    air(crypto::ccmpEncrypt(plain(0x106).bytes(), tk(), 6, 0), {}, kIntact | kEncrypted | kNotDecrypted);
    EXPECT_EQ(indications(), 3u);
}

// An MPDU shorter than its header, IV and ICV or MIC (WEP 8, TKIP 12, CCMP
// 16 bytes) is dropped whatever the firmware says of it, and moves no replay
// counter: the next frame, of a lower counter than the short ones carried,
// still passes.
TEST_F(SecureRxTest, MpdusShorterThanTheirCipherNeedsAreDropped) {
    const Bytes wep{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    const Bytes rxMic{9, 10, 11, 12, 13, 14, 15, 16};
    Bytes tkip = tk_;
    tkip.insert(tkip.end(), 8, 0x5A);  // transmit MIC key
    tkip.insert(tkip.end(), rxMic.begin(), rxMic.end());
    struct Row {
        const char* what;
        ULONG algorithm;
        size_t needed;  // bytes after the header
    };
    const Row rows[] = {{"WEP", MSEC_ALG_WEP, 8}, {"TKIP", MSEC_ALG_TKIP, 12}, {"CCMP", MSEC_ALG_CCMP, 16}};
    uint16_t sequence = 0x100;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        install(row.algorithm, row.algorithm == MSEC_ALG_WEP ? wep : row.algorithm == MSEC_ALG_TKIP ? tkip : tk_);
        auto seal = [&](uint16_t seq, uint64_t counter) {
            const Bytes p = plain(seq).bytes();
            if (row.algorithm == MSEC_ALG_WEP) return crypto::wepEncrypt(p, wep, {0xA, 0xB, 0xC}, 0);
            if (row.algorithm == MSEC_ALG_CCMP) return crypto::ccmpEncrypt(p, tk(), counter, 0);
            const size_t h = crypto::headerLength(p);
            const Bytes msdu(p.begin() + static_cast<long>(h), p.end());
            const auto mic = crypto::michaelMsdu(std::span<const uint8_t, 8>(rxMic.data(), 8), crypto::address(p, 1),
                                                 crypto::address(p, 3), crypto::frameTid(p), msdu);
            Bytes withMic = p;
            withMic.insert(withMic.end(), mic.begin(), mic.end());
            return crypto::tkipEncrypt(withMic, tk(), counter, 0);
        };
        const size_t shown = indications();
        const MSEC_STATISTICS before = unicast();
        for (uint32_t status : {kFwDecrypted, kNotDecrypted}) {
            for (size_t cut = 1; cut < row.needed; ++cut) {
                Bytes f = seal(sequence++, 100);
                f.resize(crypto::headerLength(f) + cut);
                air(f, {}, kIntact | kEncrypted | status);
                EXPECT_EQ(indications(), shown) << cut << " bytes, status " << std::hex << status;
            }
        }
        EXPECT_EQ(unicast().ccmpReplays, before.ccmpReplays);
        EXPECT_EQ(unicast().tkipReplays, before.tkipReplays);
        EXPECT_EQ(unicast().decryptSuccesses, before.decryptSuccesses);
        air(seal(sequence++, 2), {}, kIntact | kEncrypted | kNotDecrypted);
        EXPECT_EQ(indications(), shown + 1);
    }
}

// No key for the frame's index: dropped, counted as without a usable key.
TEST_F(SecureRxTest, AFrameWithoutAKeyIsDroppedAndCounted) {
    install(MSEC_ALG_CCMP, tk_, 0);
    air(crypto::ccmpEncrypt(plain(0x100).bytes(), tk(), 1, 2), {}, kIntact | kEncrypted | kNotDecrypted);
    EXPECT_EQ(indications(), 0u);
    EXPECT_EQ(lower(kNoKeyCount), 1u);
    EXPECT_EQ(unicast().wepUndecryptable, 1u);
    // Shorter than a header and an IV: dropped before anything of it is read.
    Bytes stub = plain(0x101).bytes();
    stub.resize(crypto::headerLength(stub) + 3);
    stub[1] |= 0x40;
    air(stub, {}, kIntact | kEncrypted | kNotDecrypted);
    EXPECT_EQ(indications(), 0u);
}

// TKIP: decrypted in software, its Michael checked and stripped; a forged
// Michael MIC is reported to the upper MAC and dropped.
TEST_F(SecureRxTest, TkipMichaelIsCheckedAndAFailureReported) {
    Bytes key = tk_;
    const Bytes txMic{1, 2, 3, 4, 5, 6, 7, 8}, rxMic{9, 10, 11, 12, 13, 14, 15, 16};
    key.insert(key.end(), txMic.begin(), txMic.end());
    key.insert(key.end(), rxMic.begin(), rxMic.end());
    install(MSEC_ALG_TKIP, key);
    auto protect = [&](uint16_t sequence, uint64_t tsc, bool forge) {
        rx::Frame f = plain(sequence);
        const Bytes p = f.bytes();
        const size_t h = crypto::headerLength(p);
        const Bytes msdu(p.begin() + h, p.end());
        auto mic = crypto::michaelMsdu(std::span<const uint8_t, 8>(rxMic.data(), 8), crypto::address(p, 1),
                                       crypto::address(p, 3), crypto::frameTid(p), msdu);
        if (forge) mic[0] ^= 0xFF;
        Bytes withMic = p;
        withMic.insert(withMic.end(), mic.begin(), mic.end());
        return std::make_pair(p, crypto::tkipEncrypt(withMic, tk(), tsc, 0));
    };
    auto [p1, c1] = protect(0x100, 1, false);
    air(c1, {}, kIntact | kEncrypted | kNotDecrypted);
    ASSERT_EQ(indications(), 1u);
    Bytes got = last();
    got[1] &= ~0x40;
    EXPECT_EQ(got, p1);
    hmacup::statuses.clear();
    auto [p2, c2] = protect(0x101, 2, true);
    air(c2, {}, kIntact | kEncrypted | kNotDecrypted);
    EXPECT_EQ(indications(), 1u);
    const auto failures = indicated(kTkipMicFailure);
    ASSERT_EQ(failures.size(), 1u);
    ASSERT_GE(failures[0].bytes.size(), 12u);
    EXPECT_EQ(Bytes(failures[0].bytes.begin(), failures[0].bytes.begin() + 6),
              Bytes(spec_.bssid.begin(), spec_.bssid.end()));
    EXPECT_EQ(failures[0].bytes[6], 1);  // pairwise
    EXPECT_EQ(unicast().tkipLocalMicFailures, 1u);
    // A replayed TSC.
    auto [p3, c3] = protect(0x102, 1, false);
    air(c3, {}, kIntact | kEncrypted | kNotDecrypted);
    EXPECT_EQ(indications(), 1u);
    EXPECT_EQ(unicast().tkipReplays, 1u);
    // An MSDU shorter than a Michael MIC: dropped, no failure reported.
    hmacup::statuses.clear();
    rx::Frame stub = plain(0x103);
    stub.body = {0xAA, 0xAA, 0x03, 0x00, 0x00};
    air(crypto::tkipEncrypt(stub.bytes(), tk(), 3, 0), {}, kIntact | kEncrypted | kNotDecrypted);
    EXPECT_EQ(indications(), 1u);
    EXPECT_TRUE(indicated(kTkipMicFailure).empty());
    // Without the extended-IV bit: dropped before any decryption.
    auto [p4, c4] = protect(0x104, 4, false);
    c4[crypto::headerLength(p4) + 3] &= ~0x20;
    air(c4, {}, kIntact | kEncrypted | kNotDecrypted);
    EXPECT_EQ(indications(), 1u);
    // The next good TSC still passes.
    auto [p5, c5] = protect(0x105, 5, false);
    air(c5, {}, kIntact | kEncrypted | kNotDecrypted);
    EXPECT_EQ(indications(), 2u);
}

// Group frames count in the multicast block when their address is on the
// multicast list (a replay there: bytes 192 and 208 of the statistics OID), in
// none without the mark, never in the unicast block.
TEST_F(SecureRxTest, GroupReplaysCountInTheMulticastBlock) {
    const std::array<uint8_t, 6> listed{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    ASSERT_EQ(set(OID_DOT11_MULTICAST_LIST, listed.data(), 6), STATUS_SUCCESS);
    const ULONG filter = 0x0B;
    ASSERT_EQ(set(OID_GEN_CURRENT_PACKET_FILTER, &filter, sizeof filter), STATUS_SUCCESS);
    Bytes tkip = tk_;
    const Bytes txMic{1, 2, 3, 4, 5, 6, 7, 8}, rxMic{9, 10, 11, 12, 13, 14, 15, 16};
    tkip.insert(tkip.end(), txMic.begin(), txMic.end());
    tkip.insert(tkip.end(), rxMic.begin(), rxMic.end());
    auto statistics = [&] {
        std::vector<UCHAR> b(sizeof(DOT11_STATISTICS), 0);
        ULONG written = 0, needed = 0;
        EXPECT_EQ(mmacAlMpQueryInformation(fp(), OID_ZWLAN_DOT11_STATISTICS_QUERY, b.data(),
                                           static_cast<ULONG>(b.size()), &written, &needed),
                  STATUS_SUCCESS);
        return b;
    };
    auto at = [](const std::vector<UCHAR>& b, size_t offset) {
        ULONGLONG v = 0;
        std::memcpy(&v, b.data() + offset, 8);
        return v;
    };
    auto groupFrame = [&](const std::array<uint8_t, 6>& a1, uint16_t sequence) {
        rx::Frame f = plain(sequence);
        f.a1 = a1;
        return f.bytes();
    };
    auto sealTkip = [&](const Bytes& p, uint64_t tsc, uint8_t index) {
        const size_t h = crypto::headerLength(p);
        const Bytes msdu(p.begin() + static_cast<long>(h), p.end());
        const auto mic = crypto::michaelMsdu(std::span<const uint8_t, 8>(rxMic.data(), 8), crypto::address(p, 1),
                                             crypto::address(p, 3), crypto::frameTid(p), msdu);
        Bytes withMic = p;
        withMic.insert(withMic.end(), mic.begin(), mic.end());
        return crypto::tkipEncrypt(withMic, tk(), tsc, index);
    };
    const std::array<uint8_t, 6> broadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    struct Row {
        const char* what;
        ULONG algorithm;
        std::array<uint8_t, 6> a1;
        size_t offset;  // the replay counter's byte in the statistics OID; 0: none
    };
    const Row rows[] = {
        {"TKIP, listed", MSEC_ALG_TKIP, listed, 192},
        {"CCMP, listed", MSEC_ALG_CCMP, listed, 208},
        {"CCMP, broadcast without the mark", MSEC_ALG_CCMP, broadcast, 0},
    };
    uint16_t sequence = 0x100;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const bool isTkip = row.algorithm == MSEC_ALG_TKIP;
        // Each row's key a new one: the very key installed again keeps its counters.
        if (!isTkip) tk_[15] = static_cast<uint8_t>(0x40 + (&row - rows));
        install(row.algorithm, isTkip ? tkip : tk_, 1, MSEC_REQ_FLAG_GROUP);
        auto seal = [&](uint16_t seq, uint64_t counter) {
            const Bytes p = groupFrame(row.a1, seq);
            return isTkip ? sealTkip(p, counter, 1) : crypto::ccmpEncrypt(p, tk(), counter, 1);
        };
        const std::vector<UCHAR> before = statistics();
        const size_t shown = indications();
        air(seal(sequence++, 1), {}, kIntact | kEncrypted | kNotDecrypted);
        air(seal(sequence++, 2), {}, kIntact | kEncrypted | kNotDecrypted);
        ASSERT_EQ(indications(), shown + 2);
        // Counter 2 again under a new sequence number.
        air(seal(sequence++, 2), {}, kIntact | kEncrypted | kNotDecrypted);
        EXPECT_EQ(indications(), shown + 2);
        const std::vector<UCHAR> after = statistics();
        for (size_t offset : {size_t{80}, size_t{96}, size_t{192}, size_t{208}})
            EXPECT_EQ(at(after, offset) - at(before, offset), offset == row.offset ? 1u : 0u) << offset;
    }
}

// A group key installed with its receive counter (the AP's RSC, low byte
// not 0): the AP's group frames at or below it are replays, the next one
// passes.
TEST_F(SecureRxTest, AGroupKeysStartingCounterHoldsBackOlderFrames) {
    const ULONG filter = 0x0B;
    ASSERT_EQ(set(OID_GEN_CURRENT_PACKET_FILTER, &filter, sizeof filter), STATUS_SUCCESS);
    KEY_SET_REQUEST r{};
    r.flags = MSEC_REQ_FLAG_GROUP | MSEC_REQ_FLAG_RSC_VALID;
    std::memcpy(r.keyMaterial, tk_.data(), tk_.size());
    r.algorithm = MSEC_ALG_CCMP;
    r.keyLength = static_cast<ULONG>(tk_.size());
    std::memcpy(r.peerAddress, spec_.bssid.data(), 6);
    r.keyIndex = 1;
    r.rscLow = 0x000100F7;
    ASSERT_EQ(set(OID_ZWLAN_KEY_SET, &r, sizeof r), STATUS_SUCCESS);
    settle();
    sim::advance(5);
    const std::array<uint8_t, 6> broadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint16_t sequence = 0x100;
    auto group = [&](uint64_t pn) {
        rx::Frame f = plain(sequence++);
        f.a1 = broadcast;
        air(crypto::ccmpEncrypt(f.bytes(), tk(), pn, 1), {}, kIntact | kEncrypted | kNotDecrypted);
    };
    group(0x000100F6);
    group(0x000100F7);
    group(0x00000100);
    EXPECT_EQ(indications(), 0u);
    group(0x000100F8);
    EXPECT_EQ(indications(), 1u);
}

TEST_F(SecureRxTest, WepDecryptedInSoftware) {
    const Bytes wep{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    install(MSEC_ALG_WEP, wep);
    const Bytes p = plain(0x100).bytes();
    air(crypto::wepEncrypt(p, wep, {0xA, 0xB, 0xC}, 0), {}, kIntact | kEncrypted | kNotDecrypted);
    ASSERT_EQ(indications(), 1u);
    Bytes got = last();
    got[1] &= ~0x40;
    EXPECT_EQ(got, p);
    Bytes bad = crypto::wepEncrypt(plain(0x101).bytes(), wep, {0xA, 0xB, 0xD}, 0);
    bad.back() ^= 0x80;
    air(bad, {}, kIntact | kEncrypted | kNotDecrypted);
    EXPECT_EQ(indications(), 1u);
    EXPECT_EQ(unicast().wepIcvErrors, 1u);
}

// While the upper MAC's security association marks it (ordinal 1522), the
// main port's frames pass untouched.
TEST_F(SecureRxTest, Ordinal1522LeavesMainPortFramesUntouched) {
    install(MSEC_ALG_CCMP, tk_);
    set_ordinal(MIB_ORD_SEC_MODE_1522, 1);
    const Bytes c = crypto::ccmpEncrypt(plain(0x100).bytes(), tk(), 1, 0);
    air(c, {}, kIntact | kEncrypted | kNotDecrypted);
    ASSERT_EQ(indications(), 1u);
    EXPECT_EQ(last(), c);
}

// A PAN client of the soft access point (key type 1) on the PAN context.
constexpr std::array<uint8_t, 6> kClient{0x02, 0xC1, 0x1E, 0x00, 0x00, 0x05};
class SecurePanRxTest : public SecureRxTest {
protected:
    ADD_STA_CMD client_{};
    static NTSTATUS AddClient(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT* e) {
        SecurePanRxTest* self = *static_cast<SecurePanRxTest**>(e->payload);
        return panclient::add(self->fp(), self->mib(), flow, kClient, &self->client_);
    }
    void SetUp() override {
        SecureRxTest::SetUp();
        RXON_CMD pan = stored(MIB_VORD_RXON_SENT);
        std::memcpy(pan.bssid, me_.data(), 6);
        ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_PAN_RXON_SENT, sizeof pan, &pan), STATUS_SUCCESS);
        fpRegisterEvent(fp(), MMAC_EV_ADD_CLIENT, 1, AddClient);
        SecurePanRxTest* self = this;
        ASSERT_EQ(post(MMAC_EV_ADD_CLIENT, &self, sizeof self), STATUS_SUCCESS);
        settle();
    }
    // A frame of the PAN context comes as an MPDU notification (only its
    // status word names the context), whose status has bits of its own: 0x04
    // encrypted, and no decryption tried (0x0800 clear).
    void from_client(const Bytes& frame) {
        constexpr uint32_t kPanContext = 2u << 22, kMpduEncrypted = 0x04;
        device().notify(NTFY_RX_PHY, rx::rx_phy_notification({}));
        device().notify(NTFY_RX_MPDU, rx::rx_mpdu_notification(frame, kIntact | kMpduEncrypted | kPanContext));
        settle();
    }
    Bytes client_frame(uint16_t sequence) const {
        rx::Frame f;
        f.fc0 = 0x08;
        f.fc1 = 0x01;  // ToDS
        f.a1 = me_;
        f.a2 = kClient;
        f.a3 = rx::kSource;
        f.tid = -1;
        f.sequence = sequence;
        return f.bytes();
    }
};

// Ordinal 1522 leaves only the main port's frames to the upper MAC: the PAN
// port's are still opened, checked and dropped here.
TEST_F(SecurePanRxTest, Ordinal1522LeavesThePanPortsFramesToTheLowerMac) {
    KEY_SET_REQUEST r{};
    std::memcpy(r.keyMaterial, tk_.data(), tk_.size());
    r.algorithm = MSEC_ALG_CCMP;
    r.keyLength = static_cast<ULONG>(tk_.size());
    std::memcpy(r.peerAddress, kClient.data(), 6);
    r.keyType = MSEC_KEY_TYPE_PAN;
    ASSERT_EQ(set(OID_ZWLAN_KEY_SET, &r, sizeof r), STATUS_SUCCESS);
    settle();
    sim::advance(5);
    set_ordinal(MIB_ORD_SEC_MODE_1522, 1);
    const Bytes p1 = client_frame(0x100);
    from_client(crypto::ccmpEncrypt(p1, tk(), 1, 0));
    ASSERT_EQ(indications(), 1u);
    Bytes got = last();
    got[1] &= ~0x40;
    EXPECT_EQ(got, p1);
    Bytes forged = crypto::ccmpEncrypt(client_frame(0x101), tk(), 2, 0);
    forged.back() ^= 1;
    from_client(forged);
    EXPECT_EQ(indications(), 1u);
    from_client(crypto::ccmpEncrypt(client_frame(0x102), tk(), 1, 0));
    EXPECT_EQ(indications(), 1u);
    EXPECT_EQ(unicast().ccmpDecryptErrors, 1u);
    EXPECT_EQ(unicast().ccmpReplays, 1u);
}

// CKIP with key permutation and MIC, decrypted in software (or by the
// firmware) and its MIC header checked and replaced by an LLC/SNAP header:
// an odd MIC sequence above the last of its kind, the MIC over DA, SA and
// the body; a body without a MIC header is refused under a key that
// requires one.
TEST_F(SecureRxTest, CkipMicHeaderCheckedAndReplaced) {
    const Bytes key = tk_;
    install(MSEC_ALG_CKIP, key, 0, MSEC_REQ_FLAG_CKIP_PERMUTATION | MSEC_REQ_FLAG_CKIP_MIC);
    install(MSEC_ALG_CKIP, key, 1,
            MSEC_REQ_FLAG_CKIP_PERMUTATION | MSEC_REQ_FLAG_CKIP_MIC | MSEC_REQ_FLAG_GROUP);
    enum Body { kMic, kForgedMic, kNoMicHeader, kPlainLlc, kShort };
    struct Row {
        const char* what;
        uint32_t sequence;
        Body body;
        bool group;
        uint32_t status;
        bool indicated;
    };
    const Row rows[] = {
        {"first", 1, kMic, false, kNotDecrypted, true},
        {"next", 3, kMic, false, kNotDecrypted, true},
        {"replayed", 3, kMic, false, kNotDecrypted, false},
        {"even", 4, kMic, false, kNotDecrypted, false},
        {"forged MIC", 5, kForgedMic, false, kNotDecrypted, false},
        {"MIC header with the plain SNAP type", 0, kNoMicHeader, false, kNotDecrypted, false},
        {"plain LLC", 0, kPlainLlc, false, kNotDecrypted, false},
        {"shorter than a MIC header", 0, kShort, false, kNotDecrypted, false},
        {"decrypted by the firmware", 5, kMic, false, kFwDecrypted, true},
        {"group: its own last sequence", 1, kMic, true, kNotDecrypted, true},
        {"unicast goes on", 7, kMic, false, kNotDecrypted, true},
    };
    uint16_t number = 0x100;
    uint32_t iv = 0x10;
    size_t want = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        rx::Frame f = plain(number++);
        if (row.group) f.a1 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        const Bytes p = f.bytes();
        const size_t h = crypto::headerLength(p);
        const Bytes header(p.begin(), p.begin() + static_cast<long>(h));
        const Bytes llcAndPayload(p.begin() + static_cast<long>(h), p.end());
        Bytes body;
        switch (row.body) {
        case kMic:
        case kForgedMic:
            body = ckipref::micBody(key, crypto::address(p, 1), crypto::address(p, 3), row.sequence, llcAndPayload);
            if (row.body == kForgedMic) body[8] ^= 0x01;
            break;
        case kNoMicHeader:
            body = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x08, 0x00};
            break;
        case kPlainLlc:
            body = llcAndPayload;
            break;
        case kShort:
            body = Bytes(ckipref::kSnap, ckipref::kSnap + 8);
            body.resize(17);
            break;
        }
        Bytes frame = ckipref::seal(header, body, key, iv++, row.group ? 1 : 0);
        if (row.status == kFwDecrypted) {
            // Decrypted in place: IV and ICV kept around the plaintext.
            std::copy(body.begin(), body.end(), frame.begin() + static_cast<long>(h + 4));
        }
        air(frame, {}, kIntact | kEncrypted | row.status);
        if (row.indicated) ++want;
        ASSERT_EQ(indications(), want);
        if (!row.indicated) continue;
        // The header, then AA AA 03 00 00 00 and the EtherType: the MSDU as the AP had it.
        Bytes got = last();
        got[1] &= ~0x40;
        EXPECT_EQ(got, p);
    }
}

}  // namespace
