// A real AP's CCMP frames: wpa2-psk-linksys.cap ("linksys", passphrase
// "dictionary"). The test derives each handshake's TK through OpenSSL
// (PBKDF2 and the pairwise key expansion with HMAC-SHA1), decrypts every
// FromDS unicast protected data frame with the driver's CCMP, and holds the
// result to what tshark decrypts of the same capture.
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
#include "support/driver_test.h"

using cv::Bytes;

namespace {

// The recorded captures live outside the tree; WVX_CAPTURES names their folder.
std::string capturePath() {
    const char* dir = std::getenv("WVX_CAPTURES");
    return std::string(dir != nullptr ? dir : "/work/shared/data/captures") + "/wpa2-psk-linksys.cap";
}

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

class CaptureTest : public DriverTest {};

TEST_F(CaptureTest, RealApCcmpFramesDecryptAsTsharkDecryptsThem) {
    const std::string path = capturePath();
    const std::vector<Bytes> frames = readPcap(path.c_str());
    if (frames.empty()) GTEST_SKIP() << path << " is not there";
    // What tshark decrypts: frame number and EtherType of each FromDS unicast frame.
    std::map<size_t, std::string> tshark;
    {
        const std::string out = run("tshark -r '" + path + "'" +
                                    " -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-pwd\",\"dictionary:linksys\"'"
                                    " -Y 'wlan.fc.protected==1 && llc && wlan.fc.fromds==1 && !(wlan.da==ff:ff:ff:ff:ff:ff)'"
                                    " -T fields -e frame.number -e llc.type 2>/dev/null");
        std::istringstream lines(out);
        size_t number;
        std::string type;
        while (lines >> number >> type) tshark[number] = type;
    }
    if (tshark.empty()) GTEST_SKIP() << "tshark is not installed";

    const std::string pass = "dictionary", ssid = "linksys";
    Bytes pmk(32);
    ASSERT_EQ(PKCS5_PBKDF2_HMAC_SHA1(pass.data(), static_cast<int>(pass.size()),
                                     reinterpret_cast<const unsigned char*>(ssid.data()), static_cast<int>(ssid.size()),
                                     4096, 32, pmk.data()), 1);
    const uint8_t eapolSnap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};
    Bytes anonce, tk;
    std::map<size_t, std::string> driver;
    size_t tried = 0;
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
        ++tried;
        const MMAC_KEY_RECORD key = cv::keyRecord(tk, MSEC_CIPHER_CCMP);
        Bytes frame = f;
        if (mSecurityCcmpDecrypt(frame.data() + h, static_cast<ULONG>(frame.size() - h), frame.data(), &key) != STATUS_SUCCESS)
            continue;
        const uint8_t* llc = frame.data() + h + 8;
        char type[8];
        std::snprintf(type, sizeof type, "0x%02x%02x", llc[6], llc[7]);
        driver[n + 1] = type;
    }
    EXPECT_GE(tried, tshark.size());
    EXPECT_EQ(driver, tshark);
    EXPECT_GE(driver.size(), 15u);
}

}  // namespace
