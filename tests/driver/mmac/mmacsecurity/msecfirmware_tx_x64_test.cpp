// Protected frames the whole driver sends, as the adapter model's firmware
// puts them on the air: tshark decrypts every one with the key
// (uat:80211_keys) and finds nothing malformed, the counters run 1, 2, 3 per
// key, and OpenSSL (platform/crypto) recovers each MSDU, the TKIP Michael
// MIC matching the standard's.
#include <gtest/gtest.h>
#include <unistd.h>

#include "air/capture.h"
#include "crypto/crypto.h"
#include "driver/mmac/mmacsecurity/ckip_reference.h"
#include "mmac/mmacsecurity/mmacsecurity.h"
#include "support/tshark.h"
#include "support/tx_fixture.h"

namespace crypto = wvx::crypto;

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kTk{0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
// The two MIC keys differ, so a driver that took the receive key for sending would fail the
// Michael comparison.
const Bytes kTxMic{1, 2, 3, 4, 5, 6, 7, 8}, kRxMic{9, 10, 11, 12, 13, 14, 15, 16};

// For TKIP the key here is the temporal key alone, since install() adds the MIC keys. That lets
// the same 16 bytes serve the decryption calls and tshark.
struct Case {
    const char* name;
    dev::Family family;
    ULONG algorithm;
    Bytes key;
};

// Turns bytes into lower-case digits for tshark's key option, high nibble first: 0xA1 becomes
// "a1".
std::string hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

// The protected data frames the firmware sent, in order.
std::vector<Bytes> protected_data_frames(dev::Adapter& device) {
    // A frame counts if it has at least a 24-byte header, the data type in bits 2 and 3 of its
    // first byte, and the Protected bit 0x40 in the second. Frames the model marked as refused are
    // left out, so tests can compare exact counts.
    std::vector<Bytes> v;
    for (const auto& f : device.frame_log())
        if (f.frame.size() >= 24 && (f.frame[0] & 0x0C) == 0x08 && (f.frame[1] & 0x40) && !f.refused)
            v.push_back(f.frame);
    return v;
}

class FirmwareTxTest : public TxTest, public ::testing::WithParamInterface<Case> {
protected:
    // Associate first: the key is set for the BSSID as peer and as the default transmit key. For
    // TKIP the material becomes 16 + 8 + 8 = 32 bytes, temporal key, transmit MIC key, receive MIC
    // key, the length the driver requires.
    void install(const Case& c) {
        Bytes key = c.key;
        if (c.algorithm == MSEC_ALG_TKIP) {
            key.insert(key.end(), kTxMic.begin(), kTxMic.end());
            key.insert(key.end(), kRxMic.begin(), kRxMic.end());
        }
        KEY_SET_REQUEST r{};
        std::memcpy(r.keyMaterial, key.data(), key.size());
        r.algorithm = c.algorithm;
        r.keyLength = static_cast<ULONG>(key.size());
        std::memcpy(r.peerAddress, txf::kBssid.data(), 6);
        r.flags = MSEC_REQ_FLAG_DEFAULT_TX;
        ASSERT_EQ(set(OID_ZWLAN_KEY_SET, &r, sizeof r), STATUS_SUCCESS);
        settle();
    }
    std::vector<Bytes> protected_frames() { return protected_data_frames(device()); }
};

TEST_P(FirmwareTxTest, TsharkAndOpensslDecryptEveryFrame) {
    REQUIRE_TSHARK();
    const Case& c = GetParam();
    associate(c.family);
    // The address the frames carry as transmitter is the driver's own (the TKIP phase-1 key's).
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_CURRENT_ADDRESS, 6, system_double::kAddress.data()), STATUS_SUCCESS);
    // Must come before install(): the transmit phase-1 key is mixed from the own address when the
    // key record is built, so a later address change would not match it.
    ASSERT_EQ(post(MMAC_EV_GET_MAC_ADDRESS), STATUS_SUCCESS);
    install(c);
    txf::Header h;
    // First byte 0x08 is a data frame; second byte 0x41 is To DS with the Protected bit, which is
    // why address 3 is the destination and address 2 the source below.
    h.fc = 0x4108;
    std::vector<txf::Packet*> sent;
    // Payload sizes, which the lengths array near the end repeats in the same order for tshark's
    // data.len.
    for (ULONG n : {100u, 1u, 700u}) {
        txf::Packet& p = packet(h, n);
        ASSERT_EQ(send_one(p), STATUS_SUCCESS);
        settle(20000);
        // Exactly one completion, with status 0; a second one for the same packet would fail as
        // well.
        EXPECT_EQ(completions(p), std::vector<ULONG>{0u});
        // The packets are read again after the loop, so packet() must keep earlier ones in place
        // while it makes new ones.
        sent.push_back(&p);
    }
    const std::vector<Bytes> frames = protected_frames();
    ASSERT_EQ(frames.size(), 3u);
    const std::span<const uint8_t, 16> tk(c.key.data(), 16);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The frame as handed to the driver is the reference for header length, addresses and
        // body. Its Protected bit is cleared because the payload in it is plain.
        Bytes plain = sent[i]->frame;
        plain[1] &= ~0x40;
        const size_t hl = crypto::headerLength(plain);
        std::optional<Bytes> open;
        if (c.algorithm == MSEC_ALG_CCMP) {
            // The transmit counter starts at 1, so frame 0 must carry 1, frame 1 carries 2 and
            // frame 2 carries 3. The flag tells the CCMP header's byte order from TKIP's.
            EXPECT_EQ(crypto::extendedIvCounter(frames[i], true), i + 1);
            open = crypto::ccmpDecrypt(frames[i], tk);
        } else if (c.algorithm == MSEC_ALG_TKIP) {
            EXPECT_EQ(crypto::extendedIvCounter(frames[i], false), i + 1);
            open = crypto::tkipDecrypt(frames[i], tk);
            ASSERT_TRUE(open.has_value());
            // The MSDU and its Michael MIC (DA address 3, SA address 2 to the DS).
            ASSERT_GE(open->size(), 8u);
            // The MIC is the last 8 bytes of the decrypted MSDU. It is cut off after being copied,
            // so that the body comparison shared by all ciphers sees just the LLC header and
            // payload.
            const Bytes mic(open->end() - 8, open->end());
            open->resize(open->size() - 8);
            const auto want = crypto::michaelMsdu(std::span<const uint8_t, 8>(kTxMic.data(), 8),
                                                  crypto::address(plain, 3), crypto::address(plain, 2), 0,
                                                  Bytes(plain.begin() + static_cast<long>(hl), plain.end()));
            EXPECT_EQ(mic, Bytes(want.begin(), want.end()));
        } else {
            open = crypto::wepDecrypt(frames[i], c.key);
        }
        ASSERT_TRUE(open.has_value());
        // The body as sent (the sequence control is the firmware's).
        EXPECT_EQ(Bytes(open->begin() + static_cast<long>(hl), open->end()),
                  Bytes(plain.begin() + static_cast<long>(hl), plain.end()));
    }
    // WEP: a new IV per frame.
    if (c.algorithm == MSEC_ALG_WEP) {
        // The IV is the three bytes right after the 24-byte header.
        EXPECT_NE(Bytes(frames[0].begin() + 24, frames[0].begin() + 27), Bytes(frames[1].begin() + 24, frames[1].begin() + 27));
    }

    // The process id keeps test processes running side by side from writing the same capture.
    const std::string path = ::testing::TempDir() + "secure_tx_" + std::to_string(getpid()) + ".pcap";
    {
        // The writer lives in its own block so that it is destroyed before tshark opens the file.
        air::PcapWriter w(path);
        ASSERT_TRUE(w.ok());
        uint64_t t = 0;
        for (const Bytes& f : frames) w.write(t += 10000, air::RadioInfo{}, f);
    }
    const std::string kind = c.algorithm == MSEC_ALG_WEP ? "wep" : "tk";
    // For the WEP-40 case the entry reads "wep","a1b2c3d4e5". CCMP and TKIP both use the type
    // "tk", and the single quotes keep the entry together as one shell argument.
    const std::string options = "-o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"" + kind + "\",\"" + hex(c.key) + "\"'";
    const tshark::Dissection d = tshark::dissect(path, options);
    EXPECT_TRUE(d.problems.empty()) << (d.problems.empty() ? "" : d.problems.front());
    const auto rows = tshark::fields(path, {"llc.type", "data.len"}, options);
    ASSERT_EQ(rows.size(), 3u);
    const ULONG lengths[] = {100, 1, 700};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(rows[i].size(), 2u);
        EXPECT_FALSE(rows[i][0].empty());  // the LLC behind the IV: decrypted
        // data.len counts the payload behind the LLC header, so 100 means 100, without the IV, MIC
        // or ICV.
        EXPECT_EQ(rows[i][1], std::to_string(lengths[i]));
    }
    unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Ciphers, FirmwareTxTest,
    ::testing::Values(Case{"CcmpVelnor", dev::Family::VLN84, MSEC_ALG_CCMP, kTk},
                      Case{"TkipVelnor", dev::Family::VLN84, MSEC_ALG_TKIP, kTk},
                      Case{"TkipPirka", dev::Family::QNL, MSEC_ALG_TKIP, kTk},
                      Case{"TkipTarvik", dev::Family::TVK, MSEC_ALG_TKIP, kTk},
                      Case{"CcmpTarvik", dev::Family::TVK, MSEC_ALG_CCMP, kTk},
                      Case{"Wep104Velnor", dev::Family::VLN84, MSEC_ALG_WEP, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
                      Case{"Wep40Velnor", dev::Family::VLN84, MSEC_ALG_WEP, Bytes{0xA1, 0xB2, 0xC3, 0xD4, 0xE5}}),
    [](const auto& info) { return std::string(info.param.name); });

// CKIP as the firmware sends it: with key permutation each fragment under
// the per-packet key of its own IV (1, 2, 3 ...), without it as WEP; with
// the MIC the LLC/SNAP header replaced by the CKIP MIC header, its MIC over
// DA, SA and the payload under sequences 0, 2, 4 ... (a packet that asks
// for no MIC goes without one). Opened by a second CKIP (ckip_reference.h).
struct CkipCase {
    const char* name;
    Bytes key;
    ULONG flags;
    Bytes micKey;  // empty: no MIC
};

class CkipTxTest : public TxTest, public ::testing::WithParamInterface<CkipCase> {};

TEST_P(CkipTxTest, FramesTheFirmwareSends) {
    const CkipCase& row = GetParam();
    // Packet flag that asks for no MIC on this one packet, even when the key has one.
    constexpr ULONG kNoMic = 0x8;
    {
        associate();
        KEY_SET_REQUEST r{};
        std::memcpy(r.keyMaterial, row.key.data(), row.key.size());
        r.algorithm = MSEC_ALG_CKIP;
        r.keyLength = static_cast<ULONG>(row.key.size());
        std::memcpy(r.peerAddress, txf::kBssid.data(), 6);
        r.flags = row.flags | MSEC_REQ_FLAG_DEFAULT_TX;
        ASSERT_EQ(set(OID_ZWLAN_KEY_SET, &r, sizeof r), STATUS_SUCCESS);
        settle();
        // Decides below whether a frame is opened with the per-packet key or as plain WEP.
        const bool permuted = (row.flags & MSEC_REQ_FLAG_CKIP_PERMUTATION) != 0;
        txf::Header h;
        h.fc = 0x4108;
        struct Sent {
            txf::Packet* packet;
            ULONG flags;
            size_t fragments;
        };
        std::vector<Sent> sent;
        // The packet without a MIC sits between packets with one, so the test sees whether it uses
        // up a sequence number.
        for (auto [n, flags] : {std::pair<ULONG, ULONG>{100, 0}, {1, 0}, {60, kNoMic}, {600, 0}}) {
            // Lowered just before the last packet, so the first three go out whole. Two pieces of
            // 258 bytes hold 516, less than the 600 of payload, so three are needed.
            if (n == 600) set_ordinal(MIB_ORD_FRAGMENTATION_THRESHOLD, 300 - 42);
            txf::Packet& p = packet(h, n, flags);
            ASSERT_EQ(send_one(p), STATUS_SUCCESS);
            settle(20000);
            EXPECT_EQ(completions(p), std::vector<ULONG>{0u});
            sent.push_back({&p, flags, n == 600 ? 3u : 1u});
        }
        const std::vector<Bytes> frames = protected_data_frames(device());
        // Three whole packets and three fragments.
        ASSERT_EQ(frames.size(), 6u);
        size_t at = 0;
        // Both run on across packets. The IV moves with each frame, the sequence with each packet
        // that carries a MIC, so they drift apart.
        uint32_t iv = 1, sequence = 0;
        for (const Sent& s : sent) {
            SCOPED_TRACE(s.packet->frame.size());
            Bytes plain = s.packet->frame;
            plain[1] &= ~0x40;
            const size_t hl = crypto::headerLength(plain);
            Bytes body;
            for (size_t i = 0; i < s.fragments; ++i, ++at) {
                const Bytes& f = frames[at];
                // Room for the 4-byte IV field and the 4-byte ICV around the data, which also
                // covers the reads at hl to hl + 3.
                ASSERT_GE(f.size(), hl + 8);
                EXPECT_EQ(f[hl + 3], 0);  // key index 0
                std::optional<Bytes> open;
                if (permuted) {
                    // The IV goes out highest byte first: the first frame carries 00 00 01 and the
                    // last of the six 00 00 06.
                    EXPECT_EQ(Bytes(f.begin() + static_cast<long>(hl), f.begin() + static_cast<long>(hl) + 3),
                              (Bytes{uint8_t(iv >> 16), uint8_t(iv >> 8), uint8_t(iv)}));
                    ++iv;
                    open = ckipref::open(f, hl, row.key);
                } else {
                    open = crypto::wepDecrypt(f, row.key);
                    // wepDecrypt returns the MAC header too while ckipref::open returns the body
                    // alone, so the header is dropped to make both alike.
                    if (open) open->erase(open->begin(), open->begin() + static_cast<long>(hl));
                }
                ASSERT_TRUE(open.has_value());
                // The MIC covers the whole packet, so the fragments are joined before anything is
                // compared.
                body.insert(body.end(), open->begin(), open->end());
            }
            const Bytes llcAndPayload(plain.begin() + static_cast<long>(hl), plain.end());
            // Leaves before the sequence is advanced: with a MIC key the 100-byte packet has 0,
            // the 1-byte one 2, the 60-byte one none and the 600-byte one 4.
            if (row.micKey.empty() || (s.flags & kNoMic)) {
                EXPECT_EQ(body, llcAndPayload);
                continue;
            }
            EXPECT_EQ(body, ckipref::micBody(row.micKey, crypto::address(plain, 3), crypto::address(plain, 2),
                                             sequence, llcAndPayload));
            sequence += 2;
        }
    }
}

// Built from kTk, which must stay defined above it, as globals in one file are initialised in
// order.
const Bytes kCkip13(kTk.begin(), kTk.begin() + 13);
// The 13-byte key filled up to 16 with its own first three bytes, ending in dc 10 21 32. The
// driver expands a CKIP key in the same way, and the MIC is computed under the expanded key.
Bytes expanded13() {
    Bytes b = kCkip13;
    b.insert(b.end(), kCkip13.begin(), kCkip13.begin() + 3);
    return b;
}
INSTANTIATE_TEST_SUITE_P(
    Keys, CkipTxTest,
    ::testing::Values(
        CkipCase{"PermutedWithMic", kTk, MSEC_REQ_FLAG_CKIP_PERMUTATION | MSEC_REQ_FLAG_CKIP_MIC, kTk},
        CkipCase{"Permuted", kTk, MSEC_REQ_FLAG_CKIP_PERMUTATION, {}},
        CkipCase{"Wep104WithMic", kCkip13, MSEC_REQ_FLAG_CKIP_MIC, expanded13()}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
