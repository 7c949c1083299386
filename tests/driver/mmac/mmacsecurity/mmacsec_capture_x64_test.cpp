// A real AP's CCMP frames: wpa2-psk-linksys.cap ("linksys", passphrase
// "dictionary"). The test derives each handshake's TK through OpenSSL
// (PBKDF2 and the pairwise key expansion with HMAC-SHA1), decrypts every
// FromDS unicast protected data frame with the driver's CCMP, alone and
// through the whole receive path, and holds the result to what tshark
// decrypts of the same capture.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <set>

#include "common/utilities/wlanstatus.h"
#include "driver/mmac/mmacsecurity/cipher_vectors.h"
#include "crypto/crypto.h"
#include "mmac/mmacsecurity/mmacsecurity.h"
#include "support/captures.h"
#include "support/driver_test.h"
#include "support/rx_fixture.h"

using cv::Bytes;
namespace crypto = wvx::crypto;

namespace {

std::string capturePath() { return captures::path("wpa2-psk-linksys.cap"); }

std::vector<Bytes> readPcap(const char* path) {
    std::ifstream in(path, std::ios::binary);
    Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Bytes> frames;
    if (all.size() < 24) return frames;
    auto u32 = [&](size_t at) { return uint32_t(all[at]) | uint32_t(all[at + 1]) << 8 | uint32_t(all[at + 2]) << 16 | uint32_t(all[at + 3]) << 24; };
    if (u32(0) != 0xa1b2c3d4 || u32(20) != 105) return frames;  // raw 802.11
    for (size_t at = 24; at + 16 <= all.size();) {
        const uint32_t length = u32(at + 8);
        if (at + 16 + length > all.size()) break;
        frames.emplace_back(all.begin() + static_cast<long>(at + 16), all.begin() + static_cast<long>(at + 16 + length));
        at += 16 + length;
    }
    return frames;
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    pclose(p);
    return out;
}

// The pairwise key expansion of IEEE 802.11 (PRF with HMAC-SHA1): the TK of a CCMP PTK.
Bytes tkOf(const Bytes& pmk, const Bytes& aa, const Bytes& spa, const Bytes& anonce, const Bytes& snonce) {
    Bytes data;
    const bool aFirst = aa < spa;
    data.insert(data.end(), (aFirst ? aa : spa).begin(), (aFirst ? aa : spa).end());
    data.insert(data.end(), (aFirst ? spa : aa).begin(), (aFirst ? spa : aa).end());
    const bool nFirst = anonce < snonce;
    data.insert(data.end(), (nFirst ? anonce : snonce).begin(), (nFirst ? anonce : snonce).end());
    data.insert(data.end(), (nFirst ? snonce : anonce).begin(), (nFirst ? snonce : anonce).end());
    const std::string label = "Pairwise key expansion";
    Bytes ptk;
    for (uint8_t i = 0; ptk.size() < 48; ++i) {
        Bytes msg(label.begin(), label.end());
        msg.push_back(0);
        msg.insert(msg.end(), data.begin(), data.end());
        msg.push_back(i);
        uint8_t mac[20];
        unsigned int macLength = 0;
        HMAC(EVP_sha1(), pmk.data(), static_cast<int>(pmk.size()), msg.data(), msg.size(), mac, &macLength);
        ptk.insert(ptk.end(), mac, mac + macLength);
    }
    return Bytes(ptk.begin() + 32, ptk.begin() + 48);
}

// What tshark decrypts: frame number (from 1) and EtherType of each FromDS
// unicast frame. Empty without tshark.
std::map<size_t, std::string> tsharkTypes(const std::string& path) {
    std::map<size_t, std::string> tshark;
    const std::string out = run("tshark -r '" + path + "'" +
                                " -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-pwd\",\"dictionary:linksys\"'"
                                " -Y 'wlan.fc.protected==1 && llc && wlan.fc.fromds==1 && !(wlan.da==ff:ff:ff:ff:ff:ff)'"
                                " -T fields -e frame.number -e llc.type 2>/dev/null");
    std::istringstream lines(out);
    size_t number;
    std::string type;
    while (lines >> number >> type) tshark[number] = type;
    return tshark;
}

// The FromDS unicast protected data frames that follow a handshake, each with
// the TK of the last handshake before it (derived through OpenSSL).
struct Protected {
    size_t index;  // in the capture, from 0
    Bytes tk;
};
std::vector<Protected> protectedFromTheAp(const std::vector<Bytes>& frames) {
    const std::string pass = "dictionary", ssid = "linksys";
    Bytes pmk(32);
    if (PKCS5_PBKDF2_HMAC_SHA1(pass.data(), static_cast<int>(pass.size()),
                               reinterpret_cast<const unsigned char*>(ssid.data()), static_cast<int>(ssid.size()), 4096,
                               32, pmk.data()) != 1)
        return {};
    const uint8_t eapolSnap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};
    Bytes anonce, tk;
    std::vector<Protected> out;
    for (size_t n = 0; n < frames.size(); ++n) {
        const Bytes& f = frames[n];
        if (f.size() < 24 || (f[0] & 0x0C) != 0x08) continue;
        const bool qos = (f[0] & 0x80) != 0;
        const size_t h = qos ? 26 : 24;
        const bool fromDs = (f[1] & 0x03) == 0x02, toDs = (f[1] & 0x03) == 0x01;
        if (!(f[1] & 0x40)) {
            // EAPOL-Key: the AP's ANonce (Ack set), the station's SNonce (any non-zero nonce).
            if (f.size() < h + 8 + 17 + 32 || std::memcmp(f.data() + h, eapolSnap, 8) != 0) continue;
            const uint8_t* key = f.data() + h + 8;
            const uint16_t info = static_cast<uint16_t>(key[5] << 8 | key[6]);
            Bytes nonce(key + 17, key + 17 + 32);
            if (fromDs && (info & 0x0080)) anonce = nonce;
            if (toDs && !anonce.empty() && std::any_of(nonce.begin(), nonce.end(), [](uint8_t b) { return b; })) {
                const Bytes ap(f.begin() + 4, f.begin() + 10), sta(f.begin() + 10, f.begin() + 16);
                tk = tkOf(pmk, ap, sta, anonce, nonce);
            }
            continue;
        }
        if (!fromDs || f[4] == 0xFF || tk.empty()) continue;
        out.push_back({n, tk});
    }
    return out;
}

std::string etherType(const uint8_t* llc) {
    char type[8];
    std::snprintf(type, sizeof type, "0x%02x%02x", llc[6], llc[7]);
    return type;
}

class CaptureTest : public DriverTest {};

TEST_F(CaptureTest, RealApCcmpFramesDecryptAsTsharkDecryptsThem) {
    const std::string path = capturePath();
    REQUIRE_CAPTURE(path);
    const std::vector<Bytes> frames = readPcap(path.c_str());
    ASSERT_FALSE(frames.empty()) << path << " holds no 802.11 frames";
    const std::map<size_t, std::string> tshark = tsharkTypes(path);
    if (tshark.empty()) GTEST_SKIP() << "tshark is not installed";
    const std::vector<Protected> fromAp = protectedFromTheAp(frames);
    std::map<size_t, std::string> driver;
    for (const Protected& p : fromAp) {
        const MMAC_KEY_RECORD key = cv::keyRecord(p.tk, MSEC_CIPHER_CCMP);
        Bytes frame = frames[p.index];
        const size_t h = (frame[0] & 0x80) != 0 ? 26 : 24;
        if (mSecurityCcmpDecrypt(frame.data() + h, static_cast<ULONG>(frame.size() - h), frame.data(), &key) != STATUS_SUCCESS)
            continue;
        driver[p.index + 1] = etherType(frame.data() + h + 8);
    }
    EXPECT_GE(fromAp.size(), tshark.size());
    EXPECT_EQ(driver, tshark);
    EXPECT_GE(driver.size(), 15u);
}

// The same frames through the driver's receive path, as the firmware leaves
// a frame under a key it does not hold ("not decrypted"): each indicated as
// tshark decrypts it (OpenSSL's CCM opening the same bytes) but the AP's
// retransmissions (duplicates), and a replayed PN dropped and counted.
class CaptureRxTest : public RxTest {
protected:
    static constexpr std::array<uint8_t, 6> kAp{0x00, 0x0B, 0x86, 0xC2, 0xA4, 0x85};
    static constexpr std::array<uint8_t, 6> kStation{0x00, 0x13, 0xCE, 0x55, 0x98, 0xEF};
    CaptureRxTest() { spec_.bssid = kAp; }
    MMAC_SECURITY_CONTEXT* sec() {
        return reinterpret_cast<MMAC_SECURITY_CONTEXT*>(fpGetServiceByName(fp(), MSEC_NAME));
    }
    void install(const Bytes& tk, ULONG index) {
        KEY_SET_REQUEST r{};
        std::memcpy(r.keyMaterial, tk.data(), tk.size());
        r.algorithm = MSEC_ALG_CCMP;
        r.keyLength = static_cast<ULONG>(tk.size());
        std::memcpy(r.peerAddress, kAp.data(), 6);
        r.keyIndex = index;
        ASSERT_EQ(set(OID_ZWLAN_KEY_SET, &r, sizeof r), STATUS_SUCCESS);
        settle();
        sim::advance(5);
    }
};

TEST_F(CaptureRxTest, RealApFramesNotDecryptedAreIndicatedAsTsharkDecryptsThem) {
    constexpr uint32_t kIntact = 0x3, kEncrypted = 0x40, kNotDecrypted = 0x1000;
    const std::string path = capturePath();
    REQUIRE_CAPTURE(path);
    const std::vector<Bytes> frames = readPcap(path.c_str());
    ASSERT_FALSE(frames.empty()) << path << " holds no 802.11 frames";
    const std::map<size_t, std::string> tshark = tsharkTypes(path);
    if (tshark.empty()) GTEST_SKIP() << "tshark is not installed";
    // The capture's station is this one.
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_CURRENT_ADDRESS, 6, kStation.data()), STATUS_SUCCESS);
    ASSERT_EQ(post(MMAC_EV_GET_MAC_ADDRESS), STATUS_SUCCESS);
    const std::vector<Protected> fromAp = protectedFromTheAp(frames);
    ASSERT_FALSE(fromAp.empty());
    std::map<size_t, std::string> driver, wanted = tshark;
    Bytes installed;
    int lastSequence = -1;
    for (const Protected& p : fromAp) {
        const Bytes& frame = frames[p.index];
        SCOPED_TRACE(p.index + 1);
        const size_t h = (frame[0] & 0x80) != 0 ? 26 : 24;
        ASSERT_GT(frame.size(), h + 16);
        if (p.tk != installed) {
            install(p.tk, frame[h + 3] >> 6);
            installed = p.tk;
        }
        const size_t before = indicated_.size();
        air(frame, {}, kIntact | kEncrypted | kNotDecrypted);
        const int sequence = (frame[22] | frame[23] << 8) >> 4;
        const bool retry = (frame[1] & 0x08) != 0;
        if (retry && sequence == lastSequence) {
            // The AP's retransmission: a duplicate, not indicated again (tshark shows each copy).
            EXPECT_EQ(indicated_.size(), before);
            wanted.erase(p.index + 1);
            continue;
        }
        lastSequence = sequence;
        ASSERT_EQ(indicated_.size(), before + 1);
        Bytes got = indicated_.back().data;
        got[1] &= ~0x40;
        const auto opened = crypto::ccmpDecrypt(frame, std::span<const uint8_t, 16>(p.tk.data(), 16));
        ASSERT_TRUE(opened.has_value());
        Bytes want = *opened;
        want[1] &= ~0x08;  // the retry bit: the receive path may clear it
        got[1] &= ~0x08;
        EXPECT_EQ(got, want);
        driver[p.index + 1] = etherType(got.data() + h);
    }
    EXPECT_EQ(driver, wanted);
    EXPECT_GE(driver.size(), 13u);  // and 4 retransmissions
    // The last frame again under a new sequence number: its PN is no longer new.
    Bytes replay = frames[fromAp.back().index];
    const uint16_t sc = static_cast<uint16_t>(replay[22] | replay[23] << 8);
    const uint16_t next = static_cast<uint16_t>(sc + 0x10);
    replay[22] = static_cast<uint8_t>(next);
    replay[23] = static_cast<uint8_t>(next >> 8);
    const size_t before = indicated_.size();
    const ULONGLONG replays = sec()->statistics[0].ccmpReplays;
    air(replay, {}, kIntact | kEncrypted | kNotDecrypted);
    EXPECT_EQ(indicated_.size(), before);
    EXPECT_EQ(sec()->statistics[0].ccmpReplays, replays + 1);
}

}  // namespace
