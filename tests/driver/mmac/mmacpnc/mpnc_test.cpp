// The PNC service on the adapter model: the fixed-point square root, the
// covariance of hand-made samples, the table computed from the model's
// capture of seeded random covariances held to an inverse square root the
// test computes in double precision, the clock and bypass writes as the
// model received them, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/utilities/wlanstatus.h"
#include "host/svpnc.h"
#include "mmac/mmacpnc/mpnc.h"
#include "support/connection_fixture.h"

namespace {

using Cx = std::complex<double>;
using Cx3 = std::array<std::array<Cx, 3>, 3>;
using Writes = std::vector<std::pair<uint16_t, uint16_t>>;

constexpr uint16_t kClocks = dev::Adapter::kPhyMibClocks, kBypass = dev::Adapter::kPhyMibPncBypass;
const Writes kCaptureOk = {{kClocks, 0xFFFF}, {kClocks, 0}, {kBypass, 0}};
const Writes kCaptureFailed = {{kClocks, 0xFFFF}, {kClocks, 0}, {kBypass, 1}};

uint16_t pncTestWord(int c0, int c1, int c2) {
    return static_cast<uint16_t>((c0 & 31) << 10 | (c1 & 31) << 5 | (c2 & 31));
}

std::vector<uint8_t> pncTestPairs(const std::vector<std::array<Cx, 3>>& samples) {
    std::vector<uint8_t> d;
    for (const auto& x : samples) {
        const uint16_t i = pncTestWord(int(x[0].real()), int(x[1].real()), int(x[2].real()));
        const uint16_t q = pncTestWord(int(x[0].imag()), int(x[1].imag()), int(x[2].imag()));
        d.insert(d.end(), {uint8_t(i), uint8_t(i >> 8), uint8_t(q), uint8_t(q >> 8)});
    }
    return d;
}

int pncTestSigned6(unsigned v) { return (v & 0x20) ? int(v & 0x3F) - 64 : int(v & 0x3F); }

// A random Hermitian positive definite covariance: B B^H + a floor, in LSB squared.
dev::Adapter::PncCovariance pncTestRandomCovariance(std::mt19937& g, double scale) {
    std::normal_distribution<double> n(0, 1);
    Cx3 b{};
    for (auto& row : b)
        for (auto& e : row) e = {n(g), n(g)};
    dev::Adapter::PncCovariance c{};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) {
            Cx v = i == k ? Cx(2, 0) : Cx(0, 0);
            for (int j = 0; j < 3; ++j) v += b[i][j] * std::conj(b[k][j]);
            v *= scale;
            c[i][k] = {v.real(), v.imag()};
        }
    for (int i = 0; i < 3; ++i) c[i][i][1] = 0;
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < i; ++k) c[i][k] = {c[k][i][0], -c[k][i][1]};
    return c;
}

class PncTest : public ConnectionTest {
protected:
    void startPnc(dev::Family f) {
        stop();
        hmacup::reset();
        start(f);
        open_diagnostics();  // the service OIDs are restricted
        writesBefore_ = device().phy_mib_writes().size();
    }
    PNC_CONTEXT* service() { return reinterpret_cast<PNC_CONTEXT*>(fpGetServiceByName(fp(), MPNC_NAME)); }
    NTSTATUS setOid(ULONG oid, void* buffer, ULONG length, ULONG* done = nullptr, ULONG* needed = nullptr) {
        ULONG d = 0, n = 0;
        const NTSTATUS s = mmacAlMpSetInformation(fp(), oid, buffer, length, &d, &n);
        if (done != nullptr) *done = d;
        if (needed != nullptr) *needed = n;
        return s;
    }
    NTSTATUS queryOid(ULONG oid, void* buffer, ULONG length, ULONG* written, ULONG* needed) {
        return mmacAlMpQueryInformation(fp(), oid, buffer, length, written, needed);
    }
    NTSTATUS trigger(ULONG first = 0) { return setOid(ADL_OID_SV_PNC_TRIGGER, &first, sizeof first); }
    NTSTATUS samples(USHORT n) { return setOid(ADL_OID_SV_PNC_NUMBER_OF_SAMPLES, &n, sizeof n); }
    Writes writes() {
        const auto& all = device().phy_mib_writes();
        return Writes(all.begin() + static_cast<long>(writesBefore_), all.end());
    }
    // A notification as the firmware sends it (status byte after the data).
    void fragment(const std::vector<uint8_t>& data, uint8_t number, bool more, uint8_t status = 0,
                  uint8_t flags = MPNC_FLAG_SAMPLES, size_t cut = 0) {
        std::vector<uint8_t> body(12 + data.size() + 1, 0);
        body[0] = flags;
        body[4] = more ? 1 : 0;
        body[6] = number;
        body[8] = uint8_t(data.size());
        body[9] = uint8_t(data.size() >> 8);
        std::copy(data.begin(), data.end(), body.begin() + 12);
        body[12 + data.size()] = status;
        body.resize(body.size() - cut);
        device().notify(dev::Adapter::kNtfyPnc, body);
        settle();
    }
    std::vector<uint8_t> results() {
        std::vector<uint8_t> b(8 + 65536 * 4);
        ULONG w = 0, n = 0;
        EXPECT_EQ(queryOid(ADL_OID_SV_PNC_RESULTS, b.data(), ULONG(b.size()), &w, &n), STATUS_SUCCESS);
        b.resize(w);
        return b;
    }
    unsigned commands(uint8_t id) {
        unsigned n = 0;
        for (const auto& c : device().command_log()) n += c.id == id;
        return n;
    }

    size_t writesBefore_ = 0;
};

TEST(PncArithmetic, SqrtScaled) {
    const std::pair<ULONG, ULONG> cases[] = {
        {0, 0},          {1, 10000},      {2, 15000},      {3, 20000},     {4, 20000},
        {8, 30000},      {99, 100000},    {10000, 1000000}, {10001, 1000050},
        {0xFFFFFFFFu, 655360000},
    };
    for (const auto& [a, expected] : cases) EXPECT_EQ(pncSqrtScaled(a), expected) << a;
}

// R = 100 x sum x_i conj(x_k) / N, each part truncated toward zero; the
// extreme 5-bit values; a trailing word without its partner is not a sample.
TEST(PncArithmetic, CovarianceOfHandMadeSamples) {
    const std::vector<std::array<Cx, 3>> s = {
        {Cx(1, 0), Cx(-2, 3), Cx(15, -16)},
        {Cx(0, 1), Cx(-16, -1), Cx(3, 7)},
        {Cx(-1, -1), Cx(5, 0), Cx(0, 2)},
    };
    std::vector<uint8_t> data = pncTestPairs(s);
    data.insert(data.end(), {0xFF, 0x7F});
    PNC_MATRIX r{};
    ASSERT_EQ(pncCorrelate(data.data(), ULONG(data.size()), &r), STATUS_SUCCESS);
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) {
            Cx sum = 0;
            for (const auto& x : s) sum += x[i] * std::conj(x[k]);
            EXPECT_EQ(r.m[i][k].re, static_cast<LONG>(std::trunc(100 * sum.real() / 3))) << i << k;
            EXPECT_EQ(r.m[i][k].im, static_cast<LONG>(std::trunc(100 * sum.imag() / 3))) << i << k;
        }
    EXPECT_EQ(r.m[2][2].re, (15 * 15 + 16 * 16 + 9 + 49 + 4) * 100 / 3);
    EXPECT_EQ(pncCorrelate(data.data(), 3, &r), STATUS_WLAN_BAD_REQUEST);  // no pair
}

// Off-diagonal magnitudes below 1 need no rotation: M is diagonal with
// e_i = 10^8 / r_i; a chain without signal has no inverse square root; a zero
// matrix quantises to nothing.
TEST(PncArithmetic, DiagonalZeroEigenvalueAndZeroMatrix) {
    PNC_MATRIX r{}, m{};
    r.m[0][0].re = 400;
    r.m[1][1].re = 900;
    r.m[2][2].re = 1600;
    ASSERT_EQ(pncInverseSqrtMatrix(&r, &m), STATUS_SUCCESS);
    EXPECT_EQ(m.m[0][0].re, 50000);
    EXPECT_EQ(m.m[1][1].re, 33333);
    EXPECT_EQ(m.m[2][2].re, 25000);
    EXPECT_EQ(m.m[0][1].re, 0);
    EXPECT_EQ(m.m[1][2].im, 0);
    USHORT q[9];
    ASSERT_EQ(pncQuantize(&m, q), STATUS_SUCCESS);
    EXPECT_EQ(q[0], 31);                   // the largest entry is full scale
    EXPECT_EQ(q[8], 25000 * 31 / 50000);  // 15
    EXPECT_EQ(q[1], 0);
    r.m[2][2].re = 0;
    EXPECT_EQ(pncInverseSqrtMatrix(&r, &m), STATUS_WLAN_BAD_REQUEST);
    const PNC_MATRIX zero{};
    EXPECT_EQ(pncQuantize(&zero, q), STATUS_WLAN_BAD_REQUEST);
}

// Seeded random covariances on each MAC type with three chains: the model
// captures, the driver loads a table; every coefficient lies within one step
// of R^(-1/2), normalised and scaled to 31 as the table is, computed here in
// double precision from the samples the model sent.
TEST_F(PncTest, TableFollowsTheInverseSquareRootOfTheCapture) {
    std::mt19937 g(50);
    const dev::Family families[] = {dev::Family::VLN84, dev::Family::SXK, dev::Family::LNQ, dev::Family::DORSEL,
                                    dev::Family::FRV};
    for (dev::Family f : families) {
        SCOPED_TRACE(dev::family_info(f).name);
        startPnc(f);
        ASSERT_NE(service(), nullptr);
        for (int round = 0; round < 3; ++round) {
            ASSERT_TRUE(device().set_pnc_covariance(pncTestRandomCovariance(g, 2.0 + 3 * round)));
            device().set_pnc_seed(1000 + round);
            const size_t before = device().phy_mib_writes().size();
            ASSERT_EQ(trigger(), STATUS_SUCCESS);
            settle(5000);
            const auto& cmd = device().command_log();
            auto t = std::find_if(cmd.rbegin(), cmd.rend(), [](const auto& c) { return c.id == HC_PNC_TRIGGER; });
            ASSERT_NE(t, cmd.rend());
            EXPECT_EQ(t->payload, (std::vector<uint8_t>{0, 0, 0xD0, 0x07, 50, 0, 3, 0}));
            const Writes w(device().phy_mib_writes().begin() + long(before), device().phy_mib_writes().end());
            EXPECT_EQ(w, kCaptureOk);
            const std::vector<uint8_t> raw = results();
            ASSERT_EQ(raw.size(), 8 + 2000 * 4u);
            EXPECT_EQ(raw[0], 1);  // complete
            EXPECT_TRUE(std::equal(raw.begin() + 8, raw.end(), device().pnc_capture().begin()));
            ASSERT_TRUE(device().pnc_table().has_value());
            const auto table = *device().pnc_table();

            // The reference: the tool's own decoder of the samples and its double-precision inverse square root.
            const auto decoded = host::decode_pnc_results(raw);
            ASSERT_TRUE(decoded.has_value());
            ASSERT_EQ(decoded->samples.size(), 2000u);
            const auto reference = host::pnc_reference_table(host::pnc_inverse_sqrt(host::pnc_covariance(decoded->samples)));
            for (int i = 0; i < 9; ++i) {
                const Cx ref = reference[i];
                // The table truncates toward zero: the double's value so quantised, or one step beside it.
                EXPECT_LE(std::abs(pncTestSigned6(table[i]) - int(std::trunc(ref.real()))), 1) << round << " c" << i;
                EXPECT_LE(std::abs(pncTestSigned6(table[i] >> 6) - int(std::trunc(ref.imag()))), 1) << round << " c" << i;
                EXPECT_EQ(table[i] & 0xF000, 0);
            }
        }
    }
}

// A non-zero first word of the trigger's buffer asks for mode 7; a buffer
// shorter than that word, or a samples buffer shorter than its u16, is
// refused before anything is sent.
TEST_F(PncTest, TriggerModeAndShortBuffers) {
    startPnc(dev::Family::VLN84);
    ASSERT_EQ(samples(400), STATUS_SUCCESS);
    ASSERT_EQ(trigger(1), STATUS_SUCCESS);
    settle(5000);
    ASSERT_EQ(commands(HC_PNC_TRIGGER), 1u);
    EXPECT_EQ(device().command_log().back().id, HC_WRITE_MIB);
    auto it = std::find_if(device().command_log().begin(), device().command_log().end(),
                           [](const auto& c) { return c.id == HC_PNC_TRIGGER; });
    EXPECT_EQ(it->payload, (std::vector<uint8_t>{0, 0, 0x90, 0x01, 10, 0, 7, 0}));
    EXPECT_EQ(results().size(), 8 + 400 * 4u);

    device().clear_logs();
    ULONG first = 0, needed = 0;
    EXPECT_EQ(setOid(ADL_OID_SV_PNC_TRIGGER, &first, 3, nullptr, &needed), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 4u);
    USHORT n = 7;
    EXPECT_EQ(setOid(ADL_OID_SV_PNC_NUMBER_OF_SAMPLES, &n, 1, nullptr, &needed), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 2u);
    const USHORT kept = service()->trigger.samples;
    EXPECT_EQ(kept, 400);
    settle(5000);
    EXPECT_TRUE(device().command_log().empty());
}

// What ends a capture badly: the status bit (even without sample data), a
// capture longer than the samples asked for, a notification shorter than its
// header, data and status byte, no sample pair at all, and the firmware
// without clocks. Each turns the clocks off and sets bypass.
TEST_F(PncTest, FailedCapturesSetBypass) {
    startPnc(dev::Family::SXK);
    const std::vector<uint8_t> pair = pncTestPairs({{Cx(1, 1), Cx(2, -1), Cx(-3, 0)}});
    struct Case {
        const char* name;
        std::function<void()> play;
    };
    const Case cases[] = {
        {"status bit without sample data", [&] { fragment({}, 0, false, 1, 0); }},
        {"status bit", [&] { fragment(pair, 0, false, 1); }},
        {"beyond the samples asked for",
         [&] {
             samples(2);
             fragment(pair, 0, true);
             fragment(pair, 1, true);
             fragment(pair, 2, false);
             samples(2000);
         }},
        {"no status byte", [&] { fragment(pair, 0, false, 0, MPNC_FLAG_SAMPLES, 1); }},
        {"no sample pair", [&] { fragment({}, 0, false); }},
        {"an odd word only", [&] { fragment({1, 2}, 0, false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device().refuse_command(HC_PNC_TRIGGER);  // the test plays the firmware's fragments
        const size_t before = device().phy_mib_writes().size();
        ASSERT_EQ(trigger(), STATUS_SUCCESS);
        c.play();
        const Writes w(device().phy_mib_writes().begin() + long(before), device().phy_mib_writes().end());
        EXPECT_EQ(w, kCaptureFailed);
        EXPECT_EQ(device().phy_mib(kBypass), 1);
    }
    // Clocks off at the firmware (its write refused): the model reports the failure.
    device().refuse_command(HC_WRITE_MIB);
    const size_t before = device().phy_mib_writes().size();
    const unsigned tables = commands(HC_PNC_TABLE);
    ASSERT_EQ(trigger(), STATUS_SUCCESS);
    settle(5000);
    const Writes w(device().phy_mib_writes().begin() + long(before), device().phy_mib_writes().end());
    EXPECT_EQ(w, (Writes{{kClocks, 0}, {kBypass, 1}}));  // the clocks' write never took
    EXPECT_EQ(commands(HC_PNC_TABLE), tables);
}

// A notification without sample data is ignored; a first fragment discards
// what an earlier capture left; the results OID needs exactly length + 8.
TEST_F(PncTest, FragmentsAndResults) {
    startPnc(dev::Family::LNQ);
    const std::vector<uint8_t> a = pncTestPairs({{Cx(1, 1), Cx(2, -1), Cx(-3, 0)}, {Cx(4, 0), Cx(0, 2), Cx(1, 1)}});
    const std::vector<uint8_t> b = pncTestPairs({{Cx(-5, 2), Cx(1, 0), Cx(0, -4)}});
    device().refuse_command(HC_PNC_TRIGGER);  // the test plays the firmware's fragments
    ASSERT_EQ(trigger(), STATUS_SUCCESS);
    settle();
    writesBefore_ = device().phy_mib_writes().size();  // after the clocks' write
    fragment(a, 0, true);
    fragment(b, 0, false, 0, 0);  // no sample data: nothing happens
    EXPECT_TRUE(writes().empty());
    fragment(b, 0, true);  // a new capture
    fragment(a, 1, true);
    std::vector<uint8_t> expected = b;
    expected.insert(expected.end(), a.begin(), a.end());
    std::vector<uint8_t> raw = results();
    ASSERT_EQ(raw.size(), 8 + expected.size());
    EXPECT_EQ(raw[0], 0);  // not complete
    EXPECT_EQ(raw[4], expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), raw.begin() + 8));

    std::vector<uint8_t> buf(8 + expected.size());
    ULONG w = 99, n = 0;
    EXPECT_EQ(queryOid(ADL_OID_SV_PNC_RESULTS, buf.data(), ULONG(buf.size() - 1), &w, &n), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(n, 8 + expected.size());
    EXPECT_EQ(queryOid(ADL_OID_SV_PNC_RESULTS, buf.data(), ULONG(buf.size()), &w, &n), STATUS_SUCCESS);
    EXPECT_EQ(w, 8 + expected.size());
}

// Samples no trigger asked for (none sent, or its capture over) change
// nothing: no buffer, no clock or bypass write, no results; a trigger's own
// capture is then taken as ever.
TEST_F(PncTest, SamplesNobodyAskedForAreIgnored) {
    startPnc(dev::Family::VLN84);
    const std::vector<uint8_t> pair = pncTestPairs({{Cx(1, 1), Cx(2, -1), Cx(-3, 0)}});
    const unsigned triggers = commands(HC_PNC_TRIGGER);
    fragment(pair, 0, true);
    fragment(pair, 1, false);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(service()->data, nullptr);
    EXPECT_EQ(results().size(), 8u);
    settle(5000);
    EXPECT_EQ(commands(HC_PNC_TRIGGER), triggers) << "no trigger re-armed";

    device().refuse_command(HC_PNC_TRIGGER);  // the test plays the firmware's fragments
    ASSERT_EQ(trigger(), STATUS_SUCCESS);
    fragment(pair, 0, false, 1);  // the capture fails: it is over
    EXPECT_EQ(writes(), kCaptureFailed);
    writesBefore_ = device().phy_mib_writes().size();
    fragment(pair, 0, false);
    EXPECT_TRUE(writes().empty()) << "a second end of the same capture";
}

// The table OID: exactly 22 bytes, its length word overwritten with 18; the
// model then applies it. Clocks and bypass stay as they are.
TEST_F(PncTest, SendTableOid) {
    startPnc(dev::Family::DORSEL);
    PNC_TABLE t{5, 0x1234, {1, 2, 3, 4, 0x7FF, 6, 7, 8, 9}};
    for (ULONG length : {21u, 23u}) {
        std::vector<uint8_t> big(32);
        std::memcpy(big.data(), &t, sizeof t);
        EXPECT_EQ(setOid(ADL_OID_SV_PNC_SEND_PNC_TABLE, big.data(), length), STATUS_UNSUCCESSFUL) << length;
    }
    settle();
    EXPECT_EQ(commands(HC_PNC_TABLE), 0u);
    ASSERT_EQ(setOid(ADL_OID_SV_PNC_SEND_PNC_TABLE, &t, sizeof t), STATUS_SUCCESS);
    EXPECT_EQ(t.bytes, 18);
    settle();
    ASSERT_EQ(commands(HC_PNC_TABLE), 1u);
    EXPECT_EQ(device().command_log().back().payload[0], 5);
    ASSERT_TRUE(device().pnc_table().has_value());
    EXPECT_EQ((*device().pnc_table())[4], 0x7FF);
    EXPECT_TRUE(writes().empty());
}

// MAC types 0 and 1 have no PNC stage: no service, and the model refuses the commands.
TEST_F(PncTest, NoServiceWithoutThreeChains) {
    for (dev::Family f : {dev::Family::QNL, dev::Family::TVK}) {
        startPnc(f);
        EXPECT_EQ(service(), nullptr) << dev::family_info(f).name;
    }
}

}  // namespace
