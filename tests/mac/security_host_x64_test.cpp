// The whole driver keyed through the lower MAC's own requests: keys set through
// the upper MAC's pass-through reach the lower MAC and the firmware; a TKIP
// frame from the air with a forged Michael MIC is dropped and reported to
// the upper MAC (event 375); ordinal 1522 leaves the main port's frames alone;
// the PAN soft access point's stand-in keys port 1 and restores global keys.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "air/capture.h"
#include "crypto/crypto.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacsecurity/hmacsecurity.h"
#include "support/tshark.h"
#include "sim/datapath.h"
#include "sim/sim.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "standins/hmacstandins.h"
#include "standins/hsecurity.h"
#include "support/host_fixture.h"

namespace crypto = wvx::crypto;

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the hosted driver with hooks at both ends: keys go in through the upper MAC, frames come in
// from the air, and the tests compare what reaches the firmware, the operating system and the list
// of Michael failures. The temporal key and receive MIC key are shared by install_tkip() and
// frame(), so a frame decrypts only after install_tkip() has run. A frame() result goes to air(),
// which also runs the host long enough for the receive path to finish.
class SecurityHostTest : public HostedDriverTest {
protected:
    void SetUp() override {
        HostedDriverTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so this check
        // keeps the lines below from using a ctx_ that was never set up.
        if (HasFatalFailure()) return;
        hsec::reset();
        hsec::observeMicFailures(ctx_->upperMac);
        // Received lists stay with the simulated operating system until sim::return_received() is
        // called; this callback then gives them back through the miniport's own return handler.
        sim::set_receive_return(sim::ReturnMode::OnDemand, [this](NET_BUFFER_LIST* l, ULONG f) {
            host_.characteristics().ReturnNetBufferListsHandler(host_.adapter_context(), l, f);
        });
    }
    void TearDown() override {
        // The return callback goes through host_ and its adapter context, so the lists go back
        // before the base class takes the driver down.
        sim::return_received();
        HostedDriverTest::TearDown();
    }
    Bytes tk_ = Bytes{0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
    Bytes rxMic_ = Bytes{9, 10, 11, 12, 13, 14, 15, 16};
    // Installs the pairwise TKIP key for the AP. The 32 bytes of material hold the temporal key at
    // 0 to 15 and the Michael key for received frames at 24 to 31; bytes 16 to 23 stay zero, as
    // these tests check received frames only.
    void install_tkip() {
        KEY_SET_REQUEST r{};
        std::memcpy(r.keyMaterial, tk_.data(), 16);
        std::memcpy(r.keyMaterial + 24, rxMic_.data(), 8);
        r.algorithm = MSEC_ALG_TKIP;
        r.keyLength = 32;
        std::memcpy(r.peerAddress, spec_.bssid.data(), 6);
        ASSERT_EQ(hsec::setKey(ctx_->upperMac, r), STATUS_SUCCESS);
        // The request's success does not yet mean the firmware has the key; the host has to run
        // for it to get there.
        host_.run(5);
    }
    // A TKIP data frame from the AP: its MSDU with Michael (forged or not).
    Bytes frame(uint16_t sequence, uint64_t tsc, bool forge) {
        // A 24-byte data header with the from-DS bit: address 1 is our station, address 2 the
        // BSSID and address 3 the original source, here 02:00:00:00:00:00.
        Bytes f(24, 0);
        f[0] = 0x08;
        f[1] = 0x02;
        std::memcpy(f.data() + 4, adapter_->firmware().rxon->node.data(), 6);
        std::memcpy(f.data() + 10, spec_.bssid.data(), 6);
        f[16] = 0x02;
        // The sequence number takes the upper 12 bits of the little-endian field and the fragment
        // number stays 0: 0x11 becomes the bytes 0x10, 0x01.
        f[22] = static_cast<uint8_t>(sequence << 4);
        f[23] = static_cast<uint8_t>(sequence >> 4);
        // An LLC/SNAP header with EtherType 0x0800 and a single payload byte, so the MSDU is 9
        // bytes long.
        for (uint8_t b : {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 0x45}) f.push_back(b);
        const Bytes msdu(f.begin() + 24, f.end());
        // Michael covers the destination and source of the MSDU, not the transmitter; in a from-DS
        // frame these are addresses 1 and 3.
        auto mic = crypto::michaelMsdu(std::span<const uint8_t, 8>(rxMic_.data(), 8), crypto::address(f, 1),
                                       crypto::address(f, 3), 0, msdu);
        // The bit is flipped before encryption, so the frame still decrypts with the installed key
        // and the Michael comparison is what fails.
        if (forge) mic[7] ^= 1;
        f.insert(f.end(), mic.begin(), mic.end());
        return crypto::tkipEncrypt(f, std::span<const uint8_t, 16>(tk_.data(), 16), tsc, 0);
    }
    void air(const Bytes& f) {
        dev::Adapter::AirRx rx;
        rx.frame = f;
        rx.channel = spec_.channel;
        ASSERT_TRUE(adapter_->air_receive(rx));
        host_.run(2);
    }
};

TEST_F(SecurityHostTest, AForgedMichaelMicIsDroppedAndReportedUpward) {
    install_tkip();
    const auto* keys = adapter_->station_keys(0);
    ASSERT_NE(keys, nullptr);
    ASSERT_TRUE(keys->unicast.has_value());
    EXPECT_EQ(keys->unicast->cipher, 3);
    const size_t before = sim::receive_indications().size();
    // The good frame is the control: it shows that key, addresses and MIC are built correctly, so
    // the loss of the next frame can be put down to the forged MIC.
    air(frame(0x10, 1, false));
    EXPECT_EQ(sim::receive_indications().size(), before + 1);
    // Both the sequence number and the TSC move on, so this frame cannot be dropped as a duplicate
    // or a replay instead.
    air(frame(0x11, 2, true));
    EXPECT_EQ(sim::receive_indications().size(), before + 1);
    // Fatal, because the checks below index the first record.
    ASSERT_EQ(hsec::micFailures().size(), 1u);
    EXPECT_TRUE(std::equal(spec_.bssid.begin(), spec_.bssid.end(), hsec::micFailures()[0].transmitter.begin()));
    EXPECT_EQ(hsec::micFailures()[0].pairwise, 1);
    EXPECT_EQ(hsec::micFailures()[0].keyIndex, 0u);
    // Deleted through the stand-in, the key leaves the firmware.
    KEY_DEL_REQUEST d{};
    std::memcpy(d.peerAddress, spec_.bssid.data(), 6);
    ASSERT_EQ(hsec::deleteKey(ctx_->upperMac, d), STATUS_SUCCESS);
    host_.run(5);
    // The lookup is repeated because deleting the key may remove the whole station entry; either a
    // missing entry or an entry without a unicast key passes.
    keys = adapter_->station_keys(0);
    EXPECT_TRUE(keys == nullptr || !keys->unicast.has_value());
}

TEST_F(SecurityHostTest, Ordinal1522LeavesTheMainPortsFramesToTheUpperMac) {
    install_tkip();
    // The key is already installed, so the mode is what differs from the test above: the same kind
    // of forged frame is now indicated and no failure is reported.
    ASSERT_EQ(hsec::setSecMode(ctx_->upperMac, 1), STATUS_SUCCESS);
    const size_t before = sim::receive_indications().size();
    air(frame(0x10, 1, true));
    EXPECT_EQ(sim::receive_indications().size(), before + 1);
    EXPECT_TRUE(hsec::micFailures().empty());
}

// The PAN soft access point's stand-in keys port 1 (its group key in the
// firmware's PAN key context) and has the lower MAC restore the global keys
// of one key context or both (event 234); its deletion leaves the firmware.
TEST_F(SecurityHostTest, ThePanSidesGroupKeyAndTheRestoreOfGlobalKeys) {
    const std::array<uint8_t, 6> broadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const Bytes mainKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, panKey{21, 22, 23, 24, 25};
    // Builds a group WEP key request. The two keys differ in length (13 and 5 bytes), content and
    // index, so a key stored in the wrong context cannot pass for the right one.
    auto request = [&](const Bytes& key, ULONG index) {
        KEY_SET_REQUEST r{};
        std::memcpy(r.keyMaterial, key.data(), key.size());
        r.keyIndex = index;
        r.algorithm = MSEC_ALG_WEP;
        r.keyLength = static_cast<ULONG>(key.size());
        std::memcpy(r.peerAddress, broadcast.data(), 6);
        r.flags = MSEC_REQ_FLAG_GROUP;
        return r;
    };
    ASSERT_EQ(hsec::setKey(ctx_->upperMac, request(mainKey, 2)), STATUS_SUCCESS);
    ASSERT_EQ(hmacStandinPanSetKey(ctx_->upperMac, request(panKey, 1)), STATUS_SUCCESS);
    host_.run(5);
    // A reference into the live firmware state, so the later checks see changes without fetching
    // it again. The first index is the key context (0 main, 1 PAN), the second the key index.
    const auto& g = adapter_->firmware().global_keys;
    ASSERT_TRUE(g[0][2].has_value());
    EXPECT_EQ(g[0][2]->key, mainKey);
    ASSERT_TRUE(g[1][1].has_value());
    EXPECT_EQ(g[1][1]->key, panKey);
    // The PAN key's index must stay empty in the main context, which shows that the request was
    // not applied to both.
    EXPECT_FALSE(g[0][1].has_value());
    // Counts the commands with this id since the last clear_logs(); each match adds 1.
    auto sent = [&](uint8_t id) {
        size_t n = 0;
        for (const auto& c : adapter_->command_log()) n += c.id == id;
        return n;
    };
    struct Row {
        ULONG contexts;
        size_t main, pan;
    };
    // Value 0 restores the main context, 1 the PAN context and 2 both; 3 sends nothing yet still
    // returns success.
    for (const Row& r : {Row{0, 1, 0}, Row{1, 0, 1}, Row{2, 1, 1}, Row{3, 0, 0}}) {
        SCOPED_TRACE(r.contexts);
        // Cleared for each row, so the counts below belong to this request alone and not to the
        // key setup or an earlier row.
        adapter_->clear_logs();
        ASSERT_EQ(hmacStandinPanRestoreGlobalKeys(ctx_->upperMac, r.contexts), STATUS_SUCCESS);
        host_.run(2);
        EXPECT_EQ(sent(HC_WEP_KEY), r.main);
        EXPECT_EQ(sent(HC_PAN_WEP_KEY), r.pan);
        EXPECT_TRUE(g[1][1].has_value());
    }
    KEY_DEL_REQUEST d{};
    d.keyIndex = 1;
    std::memcpy(d.peerAddress, broadcast.data(), 6);
    d.flags = MSEC_REQ_FLAG_GROUP;
    ASSERT_EQ(hmacStandinPanDeleteKey(ctx_->upperMac, d), STATUS_SUCCESS);
    host_.run(5);
    EXPECT_FALSE(g[1][1].has_value());
    // Deleting index 1 on the PAN side must leave the main context's key 2 in place.
    EXPECT_TRUE(g[0][2].has_value());
}

// The association request's RSN and WPA elements as tshark reads them.
std::function<void(CURRENT_FLOW*)> g_inFlow;
// Flow steps are registered as plain functions, which cannot carry captures, so this one forwards
// to g_inFlow. That must be set before the flow starts, since calling an empty std::function
// throws.
NTSTATUS prvInFlow(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT*) {
    g_inFlow(flow);
    return STATUS_SUCCESS;
}

TEST_F(SecurityHostTest, TheRequestsElementsAsTsharkReadsThem) {
    REQUIRE_TSHARK();
    auto* sec = reinterpret_cast<HSEC_CONTEXT*>(fpGetServiceByName(ctx_->upperMac, HSEC_SERVICE_NAME));
    ASSERT_NE(sec, nullptr);
    constexpr ULONG kStep = 1, kRunner = HMAC_NUM_SERVICES;
    // Registered once for all cases; each case swaps g_inFlow and starts the flow again.
    fpRegisterEvent(ctx_->upperMac, kStep, kRunner, prvInFlow);
    struct Case {
        bool rsn;
        ULONG auth, cipher;
        UCHAR bits;
        // The element's own length byte, without the id and length octets. For RSN with PSK:
        // version 2, group suite 4, pairwise 2 + 4, AKM 2 + 4, capabilities 2 and PMKID count 2
        // make 22; two PMKIDs add 32. The WPA element has 4 bytes of OUI and type in front and no
        // PMKID count, hence 24.
        size_t length;
        std::vector<std::string> names, want;
    };
    const std::vector<Case> cases = {
        // The PMKIDs the cache holds for this BSS follow, after their count (0 written too).
        {true, HSEC_AUTH_RSNA_PSK, 4, 0x20, 22,
         {"wlan.rsn.version", "wlan.rsn.gcs.type", "wlan.rsn.pcs.type", "wlan.rsn.akms.type", "wlan.rsn.capabilities",
          "wlan.rsn.pmkid.count", "wlan.fixed.capabilities.privacy"},
         {"1", "4", "4", "2", "0x003c", "0", "1"}},
        {true, HSEC_AUTH_RSNA, 4, 0x20, 22 + 2 * 16,
         {"wlan.rsn.akms.type", "wlan.rsn.capabilities", "wlan.rsn.pmkid.count", "wlan.pmkid.akms"},
         {"1", "0x003c", "2", "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf,c0c1c2c3c4c5c6c7c8c9cacbcccdcecf"}},
        {false, HSEC_AUTH_WPA_PSK, 2, 0x10, 24,
         {"wlan.wfa.ie.wpa.version", "wlan.wfa.ie.wpa.mcs.type", "wlan.wfa.ie.wpa.ucs.type",
          "wlan.fixed.capabilities.privacy"},
         {"1", "2", "2", "1"}},
    };
    for (const Case& k : cases) {
        // Two PMKIDs of this BSS around another BSS's; none for the PSK case.
        std::memset(sec->pmkidCache, 0, sizeof sec->pmkidCache);
        if (k.auth == HSEC_AUTH_RSNA)
            for (int i = 0; i < 3; ++i) {
                PMKID_CACHE_ENTRY& e = sec->pmkidCache[i];
                std::memcpy(e.BSSID, spec_.bssid.data(), 6);
                // The middle entry differs in the last bit of its BSSID, so the element must skip
                // it and carry the PMKIDs starting with A0 and C0, but not the one starting with
                // B0.
                if (i == 1) e.BSSID[5] ^= 1;
                for (int j = 0; j < 16; ++j) e.PMKID[j] = static_cast<UCHAR>(0xA0 + 0x10 * i + j);
            }
        Bytes body;
        // Captures locals by reference, which works because the flow is started synchronously
        // below and has run before the body is looked at.
        g_inFlow = [&](CURRENT_FLOW* flow) {
            static UCHAR fixed[256];
            std::memset(fixed, 0, sizeof fixed);
            fixed[0] = 0x01;  // ESS
            fixed[2] = 10;    // listen interval
            MGMT_FRAME_FILL_CONTEXT fill{};
            // The handler gets the fixed fields as well as the end of the body. Just the ESS bit
            // is set here, so the privacy bit that tshark must find has to come from the handler.
            fill.frame.fixedFields = fixed;
            fill.frame.fixedFieldsLength = sizeof fixed;
            // Capabilities and listen interval take 4 bytes; the handler appends its element from
            // here and moves bodyEnd, which later marks how much to copy.
            fill.frame.bodyEnd = fixed + 4;
            SA_DISPATCH_RECORD r;
            // A failure here leaves only the lambda; the body then stays empty and the size check
            // after the flow stops the test.
            ASSERT_EQ(hSecOpenRecord(sec, flow, nullptr, 0, &r), STATUS_SUCCESS);
            BSS_SECURITY_RECORD& s = *r.security;
            // The BSS record is overwritten in place to produce each case's security settings,
            // without an AP that offers them.
            s.authType = k.auth, s.unicastCipher = s.multicastCipher = k.cipher, s.rsnUsed = k.rsn ? 1 : 0;
            s.rsnGroup = s.rsnPairwise = s.wpaGroup = s.wpaPairwise = k.bits;
            s.saMode = SA_MODE_RSNA, s.saState = SA_STATE_ENCR_NOT_READY;
            EXPECT_EQ(hSecSaSetEvt(flow, SA_EVENT_ASSOC_REQ_FILL, &r, &fill), STATUS_SUCCESS);
            // Every record opened is released before the step ends; the copy below reads the local
            // buffer and does not need the record.
            hSecReleaseRecord(&r);
            body.assign(fixed, fill.frame.bodyEnd);
        };
        ASSERT_EQ(fpStartFlowWithEvent(ctx_->upperMac, kStep, FP_EVENT_SYNC, nullptr, 0), STATUS_SUCCESS);
        ASSERT_GE(body.size(), 4u + 2);
        // 48 is the RSN element's id; 221 is the vendor-specific id that WPA uses.
        EXPECT_EQ(body[4], k.rsn ? 48 : 221);
        EXPECT_EQ(body[5] + 0u, k.length);
        // The AKM suite (PSK) and the capabilities 0x003C, last in the WPA element.
        if (k.auth != HSEC_AUTH_RSNA) {
            // Counts back from the end: 6 bytes of AKM suite and capabilities, plus the 2-byte
            // PMKID count in RSN. The RSN body is 4 + 2 + 22 = 28 bytes, so the suite starts at
            // 20; the WPA body is 30 bytes, so it starts at 24.
            const size_t akm = body.size() - 6 - (k.rsn ? 2 : 0);
            EXPECT_EQ(Bytes(body.begin() + akm, body.begin() + akm + 6),
                      (Bytes{0x00, static_cast<uint8_t>(k.rsn ? 0x0F : 0x50), static_cast<uint8_t>(k.rsn ? 0xAC : 0xF2),
                             2, 0x3C, 0x00}));
        }
        // A zero frame control field already means association request, so only the addresses need
        // filling in.
        Bytes frame(24, 0);
        std::memcpy(frame.data() + 4, spec_.bssid.data(), 6);
        std::memcpy(frame.data() + 10, adapter_->firmware().rxon->node.data(), 6);
        std::memcpy(frame.data() + 16, spec_.bssid.data(), 6);
        frame.insert(frame.end(), body.begin(), body.end());
        const std::string path = ::testing::TempDir() + "hsec_" + std::to_string(getpid()) + ".pcap";
        {
            // The inner scope closes the writer before tshark opens the file.
            air::PcapWriter w(path);
            ASSERT_TRUE(w.ok());
            air::RadioInfo radio;
            radio.frequency_mhz = 2437;
            w.write(0, radio, frame);
        }
        const tshark::Dissection d = tshark::dissect(path);
        EXPECT_TRUE(d.problems.empty()) << d.problems.front();
        const auto rows = tshark::fields(path, k.names);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0], k.want);
        std::remove(path.c_str());
    }
}

}  // namespace
