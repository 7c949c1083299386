// CCKM: the driver's own MD5 and HMAC-MD5 against RFC 1321 and RFC 2202 and
// OpenSSL; the CCKM request element of a reassociation request, its MIC
// against OpenSSL's HMAC-MD5 over the documented input; the request numbers
// a failed reassociation keeps or wipes the KRK at.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/utilities/utilframe.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacsecurity/hsecprv.h"
#include "mac/hsec_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits per byte, so "0f1e" gives {0x0F, 0x1E}; a single trailing digit is dropped, and
// std::stoul throws on a pair that does not start with a hex digit.
Bytes hex(const std::string& s) {
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return b;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes md5(const Bytes& m) {
    Bytes d(16);
    hSecMd5(m.data(), static_cast<ULONG>(m.size()), d.data());
    return d;
}
Bytes hmac(const Bytes& k, const Bytes& m) {
    Bytes d(16);
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function with a
    // result. After a failure the caller still gets 16 bytes, and its own comparison fails as
    // well.
    EXPECT_EQ(hSecHmacMd5(k.data(), static_cast<ULONG>(k.size()), m.data(), static_cast<ULONG>(m.size()), d.data()),
              STATUS_SUCCESS);
    return d;
}
Bytes opensslHmac(const Bytes& k, const Bytes& m) {
    Bytes d(16);
    unsigned int n = 0;
    HMAC(EVP_md5(), k.data(), static_cast<int>(k.size()), m.data(), m.size(), d.data(), &n);
    EXPECT_EQ(n, 16u);
    return d;
}

TEST(HsecMd5, Rfc1321Suite) {
    // The 62-byte message checks the padding: 62 bytes plus the 0x80 marker and the 8-byte length
    // make 71, which spills into a second 64-byte block. The 80-byte message spans two blocks by
    // its data alone.
    const std::vector<std::pair<std::string, std::string>> suite = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [m, d] : suite) EXPECT_EQ(md5(text(m)), hex(d)) << '"' << m << '"';
}

TEST(HsecMd5, Rfc2202HmacMd5) {
    struct Case {
        Bytes key, data;
        std::string digest;
    };
    // The 80-byte keys exceed MD5's 64-byte block, so HMAC must hash them to 16 bytes first; the
    // shorter keys are padded with zeros instead.
    const std::vector<Case> cases = {
        {Bytes(16, 0x0B), text("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
        {text("Jefe"), text("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
        {Bytes(16, 0xAA), Bytes(50, 0xDD), "56be34521d144c88dbb8c733f0e8b3f6"},
        {hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xCD), "697eaf0aca3a3aea3a75164746ffaa79"},
        {Bytes(16, 0x0C), text("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
        {Bytes(80, 0xAA), text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {Bytes(80, 0xAA), text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(hmac(cases[i].key, cases[i].data), hex(cases[i].digest)) << i;
}

// Every length around the block edges, against OpenSSL.
TEST(HsecMd5, AgreesWithOpenSsl) {
    // The fixed seed makes a failing length repeat with the same bytes on the next run.
    std::mt19937 rng(7);
    for (size_t length = 0; length < 200; ++length) {
        // Key lengths cycle through 1 to 70, so they also cross the 64-byte block: message length
        // 63 gets a 64-byte key, and 64 gets a 65-byte one that must be hashed.
        Bytes m(length), k(1 + length % 70);
        for (auto& b : m) b = static_cast<uint8_t>(rng());
        for (auto& b : k) b = static_cast<uint8_t>(rng());
        Bytes d(16);
        unsigned int n = 0;
        EVP_Digest(m.data(), m.size(), d.data(), &n, EVP_md5(), nullptr);
        ASSERT_EQ(md5(m), d) << length;
        ASSERT_EQ(hmac(k, m), opensslHmac(k, m)) << length;
    }
}

// The event handler is a plain function pointer and can capture nothing, so the test's code
// reaches it through this global.
std::function<void(CURRENT_FLOW*)> g_inFlow;
NTSTATUS prvInFlow(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT*) {
    g_inFlow(flow);
    return STATUS_SUCCESS;
}

// Prepares a joined BSS for CCKM and lets a test build reassociation requests. The SA machine's
// fill event is given a real flow here, so fill() starts an event whose handler, registered in
// SetUp, runs the test's lambda with that flow.
class CckmTest : public HsecDriverTest {
public:
    static constexpr ULONG kStep = 1, kRunner = HMAC_NUM_SERVICES;
    const Bytes krk_ = hex("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    const Bytes timestamp_ = hex("1122334455667788");
    const Bytes station_ = hex("025756102030");
    void SetUp() override {
        HsecDriverTest::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so without this
        // check the code below would go on with a driver that did not start.
        if (HasFatalFailure()) return;
        fpRegisterEvent(ctx_->upperMac, kStep, kRunner, prvInFlow);
        HSEC_CONTEXT* c = sec();
        c->ccx.bCckmEnabled = 1;
        c->ccx.cckmKrk.bValid = 1;
        // Sets the first 16 bytes of the material and leaves the rest as it was; the MIC test
        // relies on the rest being zero.
        std::memcpy(c->ccx.cckmKrk.material, krk_.data(), 16);
        // A CCKM BSS with a WPA element: its time stamp in the entry's fixed fields.
        SA_DISPATCH_RECORD r;
        ASSERT_EQ(hSecOpenRecord(c, nullptr, nullptr, 0, &r), STATUS_SUCCESS);
        std::memcpy(r.entry->fixedFields, timestamp_.data(), 8);
        BSS_SECURITY_RECORD& s = *r.security;
        s.authType = HSEC_AUTH_CCKM, s.unicastCipher = s.multicastCipher = HSEC_CIPHER_TKIP, s.rsnUsed = 0;
        s.wpaGroup = s.wpaPairwise = HSEC_BIT_TKIP, s.wpaAkm = HSEC_AKM_CCKM;
        s.saMode = SA_MODE_NOT_DEFINED, s.saState = SA_STATE_ENCR_NOT_DEFINED;
        hSecReleaseRecord(&r);
    }
    // A reassociation request filled by the machine: the body after the fixed fields.
    Bytes fill() {
        Bytes body;
        // The lambda refers to locals of fill(), so it may run only while fill() is active; the
        // synchronous start below runs it before the body is returned.
        g_inFlow = [&](CURRENT_FLOW* flow) {
            static UCHAR fixed[512];
            std::memset(fixed, 0, sizeof fixed);
            MGMT_FRAME_FILL_CONTEXT f{};
            // Offset 10 of an 802.11 management header is address 2, the transmitter, after frame
            // control (2), duration (2) and address 1 (6). The MIC input starts with this address.
            std::memcpy(f.frame.header + 10, station_.data(), 6);
            f.frame.fixedFields = fixed;
            f.frame.fixedFieldsLength = sizeof fixed;
            // A reassociation request has 10 bytes of fixed fields: capabilities (2), listen
            // interval (2) and current AP address (6). The machine appends its elements from here
            // and moves bodyEnd forward.
            f.frame.bodyEnd = fixed + 10;
            SA_DISPATCH_RECORD r;
            ASSERT_EQ(hSecOpenRecord(sec(), flow, nullptr, 0, &r), STATUS_SUCCESS);
            EXPECT_EQ(hSecSaSetEvt(flow, SA_EVENT_ASSOC_REQ_FILL, &r, &f), STATUS_SUCCESS);
            hSecReleaseRecord(&r);
            body.assign(fixed + 10, f.frame.bodyEnd);
        };
        EXPECT_EQ(fpStartFlowWithEvent(ctx_->upperMac, kStep, FP_EVENT_SYNC, nullptr, 0), STATUS_SUCCESS);
        return body;
    }
};

TEST_F(CckmTest, TheElementAndItsMic) {
    ASSERT_EQ(dispatch(SA_EVENT_CCKM), STATUS_SUCCESS);
    EXPECT_EQ(record().saState, SA_STATE_BEFORE_REASSOC);
    const Bytes body = fill();
    // The WPA element, then the CCKM element (156, 24).
    ASSERT_GE(body.size(), 2u);
    ASSERT_EQ(body[0], 221);
    const size_t wpa = 2 + body[1];
    // The CCKM element takes 26 bytes: a 2-byte header, then 4 of OUI and type, 8 of time stamp, 4
    // of request number and 8 of MIC.
    ASSERT_EQ(body.size(), wpa + 26);
    const Bytes element(body.begin() + wpa, body.end());
    // The MIC covers, in this order, the station address, the BSSID, the whole WPA element with
    // its header, the time stamp and the little-endian request number, which is 2 in the first
    // request. Any other order gives a different digest.
    Bytes input(station_);
    input.insert(input.end(), spec_.bssid.begin(), spec_.bssid.end());
    input.insert(input.end(), body.begin(), body.begin() + wpa);
    input.insert(input.end(), timestamp_.begin(), timestamp_.end());
    input.insert(input.end(), {2, 0, 0, 0});
    Bytes key(krk_);
    key.resize(32, 0);
    const Bytes mic = opensslHmac(key, input);
    Bytes want{156, 24, 0x00, 0x40, 0x96, 0x00};
    want.insert(want.end(), timestamp_.begin(), timestamp_.end());
    want.insert(want.end(), {2, 0, 0, 0});
    // The element carries the first 8 of the 16 digest bytes.
    want.insert(want.end(), mic.begin(), mic.begin() + 8);
    EXPECT_EQ(element, want);
    // Keyed with the KRK alone the same.
    EXPECT_EQ(opensslHmac(krk_, input), mic);
}

// Failed reassociations numbered 2 and 3 keep the KRK; the failure of 4 wipes it.
TEST_F(CckmTest, RequestNumbers) {
    ASSERT_EQ(dispatch(SA_EVENT_CCKM), STATUS_SUCCESS);
    for (UCHAR n : {2, 3, 4}) {
        SCOPED_TRACE(int{n});
        const Bytes body = fill();
        ASSERT_GE(body.size(), 26u);
        // The element is the last 26 bytes of the body, and the low byte of its request number
        // sits at 14: 2 of header, 4 of OUI and type, 8 of time stamp.
        EXPECT_EQ(body[body.size() - 26 + 14], n);
        // The failure event itself leads to the next round: after numbers 2 and 3 the state is
        // again before reassociation, so fill() works without another SA_EVENT_CCKM.
        ASSERT_EQ(dispatch(SA_EVENT_ASSOC_FAILURE), STATUS_SUCCESS);
        EXPECT_EQ(sec()->ccx.cckmKrk.bValid, n < 4 ? 1 : 0);
        EXPECT_EQ(record().saState, n < 4 ? SA_STATE_BEFORE_REASSOC : SA_STATE_ENCR_NOT_READY);
    }
    // Without a KRK the next attempt does not reassociate fast.
    ASSERT_EQ(dispatch(SA_EVENT_POLICY_UPDATED), STATUS_SUCCESS);
    ASSERT_EQ(dispatch(SA_EVENT_CCKM), STATUS_SUCCESS);
    EXPECT_EQ(record().saState, SA_STATE_ENCR_NOT_READY);
    // The number is back at its starting value although the KRK is gone, so a later KRK would
    // start again from 2.
    EXPECT_EQ(record().cckmRequestNumber, 2);
}

}  // namespace
