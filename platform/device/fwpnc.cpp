// The firmware's PHY MIB writes, its PNC noise capture of the three receive
// chains (sampled from a covariance the model or a test sets, from a seeded
// generator), the PNC table it applies and its BF sounding result.
#include <cmath>
#include <complex>

#include "device/adapter.h"
#include "device/bytes.h"
#include "sim/sim.h"

namespace dev {

namespace {

constexpr size_t kTriggerBytes = 8, kTableBytes = 22, kTableCoefficientBytes = 18;
constexpr uint16_t kCoefficientUnused = 0xF000;
constexpr size_t kBfTriggerBytes = 28;
constexpr uint8_t kFlagSamples = 0x10, kMore = 0x01, kCaptureFailed = 0x01;
constexpr size_t kNtfyHead = 12, kFragmentMin = 1024, kFragmentsMax = 16;
constexpr size_t kPairBytes = 4;
constexpr uint64_t kTicksPerUs = 10;
constexpr uint64_t kSampleTicksPer20 = 10;    // 20 samples per microsecond
// Times are in 100 ns ticks, the unit of sim::now().
constexpr uint64_t kCaptureStartTicks = 200;  // 20 us to arm the capture
constexpr uint64_t kFragmentTicks = 50;       // 5 us between fragments
constexpr uint64_t kBfSoundingTicks = 4000;   // 400 us
constexpr int kSampleMin = -16, kSampleMax = 15;
constexpr uint8_t kBfChains = 3, kBfStreams = 2, kBfSubcarriers = 56;
constexpr unsigned kChainShift[3] = {10, 5, 0};

// splitmix64: the same numbers on every build.
struct Generator {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // The top 53 bits plus a half, over 2^53. The half keeps the result above 0 (at least 2^-54),
    // so the logarithm in gaussian() stays finite.
    double uniform() { return (static_cast<double>(next() >> 11) + 0.5) / 9007199254740992.0; }
    // A complex Gaussian of unit variance (each part 1/2), Box-Muller.
    std::complex<double> gaussian() {
        // With no factor 2 under the root the mean of r squared is 1, which the cosine and sine
        // split into 1/2 for each part.
        const double r = std::sqrt(-std::log(uniform()));
        const double a = 2.0 * M_PI * uniform();
        return {r * std::cos(a), r * std::sin(a)};
    }
};

using Matrix = std::array<std::array<std::complex<double>, 3>, 3>;

Matrix to_matrix(const Adapter::PncCovariance& c) {
    Matrix m{};
    for (size_t i = 0; i < 3; ++i)
        for (size_t k = 0; k < 3; ++k) m[i][k] = {c[i][k][0], c[i][k][1]};
    return m;
}

// Lower-triangular L with L L^H = c; none when c is not Hermitian positive definite.
std::optional<Matrix> cholesky(const Matrix& c) {
    Matrix l{};
    for (size_t i = 0; i < 3; ++i)
        for (size_t k = 0; k < 3; ++k)
            if (std::abs(c[i][k] - std::conj(c[k][i])) > 1e-9) return std::nullopt;
    // Goes column by column, as each entry needs the finished columns to its left.
    for (size_t i = 0; i < 3; ++i) {
        double d = c[i][i].real();
        for (size_t k = 0; k < i; ++k) d -= std::norm(l[i][k]);
        // The pivot must be positive: its root divides the rest of the column.
        if (d <= 0) return std::nullopt;
        l[i][i] = std::sqrt(d);
        for (size_t j = i + 1; j < 3; ++j) {
            std::complex<double> v = c[j][i];
            for (size_t k = 0; k < i; ++k) v -= l[j][k] * std::conj(l[i][k]);
            l[j][i] = v / l[i][i].real();
        }
    }
    return l;
}

// Each value keeps its low five bits in two's complement, chain 0 highest; bit 15 stays 0. For
// example {-1, 2, 3} gives 0x7C00 | 0x0040 | 0x0003 = 0x7C43.
uint16_t pack(const std::array<int, 3>& v) {
    uint16_t w = 0;
    for (size_t c = 0; c < 3; ++c) w |= static_cast<uint16_t>((static_cast<unsigned>(v[c]) & 0x1F) << kChainShift[c]);
    return w;
}

int quantise(double v) { return std::clamp(static_cast<int>(std::lround(v)), kSampleMin, kSampleMax); }

}  // namespace

// The factor is only a test here and is thrown away. A refused matrix leaves the previous one in
// force; pnc_trigger_command relies on the check when it uses the factor.
bool Adapter::set_pnc_covariance(const PncCovariance& c) {
    if (!cholesky(to_matrix(c))) return false;
    pnc_cov_ = c;
    return true;
}

bool Adapter::pnc_trigger_command(std::span<const uint8_t> p) {
    if (info_.mac_type < 2 || p.size() < kTriggerBytes) return false;
    const uint16_t samples = le16(p.data() + 2);
    if (samples == 0 || samples > kPncMaxSamples) return false;
    // Taken only after the payload is accepted, so a refused command leaves a running capture
    // alone. An accepted one makes pending callbacks of the earlier capture drop out, which
    // matters because both share pnc_capture_.
    const uint64_t generation = ++pnc_generation_;
    std::weak_ptr<bool> alive = alive_;
    const auto clocks = phy_mib(kPhyMibClocks);
    if (!clocks || *clocks == 0) {
        // No clock, no samples: the capture fails at once.
        sim::schedule_device(sim::now() + kCaptureStartTicks, [this, alive, generation] {
            if (auto a = alive.lock(); !a || !*a || generation != pnc_generation_) return;
            // The header with a zero sample length, then the status byte directly behind it: 13
            // bytes.
            std::vector<uint8_t> body(kNtfyHead + 1, 0);
            body[0] = kFlagSamples;
            body[kNtfyHead] = kCaptureFailed;
            notify(kNtfyPnc, body);
        });
        return true;
    }
    const std::optional<Matrix> l = cholesky(to_matrix(pnc_cov_));
    // The seed moves on by one for each capture, so successive captures differ while the whole run
    // stays repeatable. Captures that fail for want of a clock do not advance it.
    Generator g{pnc_seed_ + pnc_count_++};
    std::vector<uint8_t> data(samples * kPairBytes);
    for (size_t n = 0; n < samples; ++n) {
        std::array<std::complex<double>, 3> z{g.gaussian(), g.gaussian(), g.gaussian()};
        std::array<int, 3> re{}, im{};
        for (size_t i = 0; i < 3; ++i) {
            std::complex<double> x = 0;
            // With z of unit covariance, x = L z has covariance L L^H, the one that was set. The
            // sum stops at i because L is zero above its diagonal.
            for (size_t k = 0; k <= i; ++k) x += (*l)[i][k] * z[k];
            re[i] = quantise(x.real());
            im[i] = quantise(x.imag());
        }
        // One sample is four bytes: the word of the three real parts, then the word of the three
        // imaginary parts.
        put16(data.data() + n * kPairBytes, pack(re));
        put16(data.data() + n * kPairBytes + 2, pack(im));
    }
    pnc_capture_ = std::move(data);
    // A sample lasts half a tick, so 400 samples add 200 ticks to the 200 for arming. The samples
    // already exist by now; only their delivery is delayed.
    const uint64_t capture = kCaptureStartTicks + samples * kSampleTicksPer20 / 20;
    sim::schedule_device(sim::now() + capture, [this, alive, generation] {
        if (auto a = alive.lock(); a && *a) pnc_send_fragments(generation, 0, 0);
    });
    return true;
}

// Sends one fragment and schedules itself for the next, until the data ends or the clock is found
// stopped. The offset and number travel in the callbacks, the data stays in pnc_capture_.
void Adapter::pnc_send_fragments(uint64_t generation, size_t offset, uint8_t number) {
    if (generation != pnc_generation_) return;  // restarted, or a new capture
    // The capture clock stops with the clocks: the rest of it is lost.
    const auto clocks = phy_mib(kPhyMibClocks);
    const size_t total = pnc_capture_.size();
    // A sixteenth of the data, rounded up to whole four-byte samples but at least 1024 bytes, so
    // 16 fragments suffice. 20000 bytes give 1250, rounded to 1252: 15 full fragments and one of
    // 1220. 3000 bytes go out as 1024, 1024 and 952.
    const size_t chunk = std::max(kFragmentMin, ((total + kFragmentsMax - 1) / kFragmentsMax + 3) & ~size_t{3});
    const size_t l = std::min(chunk, total - offset);
    const bool more = offset + l < total;
    std::vector<uint8_t> body(kNtfyHead + l + 1, 0);
    body[0] = kFlagSamples;
    body[4] = more ? kMore : 0;
    body[6] = number;
    put16(body.data() + 8, static_cast<uint16_t>(l));
    std::copy_n(pnc_capture_.begin() + static_cast<long>(offset), l, body.begin() + kNtfyHead);
    // The status byte sits behind the samples, so its place depends on their length. The more bit
    // comes from the sizes alone and may still be set in a failed fragment, which is nevertheless
    // the last one sent.
    body[kNtfyHead + l] = !clocks || *clocks == 0 ? kCaptureFailed : 0;
    notify(kNtfyPnc, body);
    if (!more || body[kNtfyHead + l] != 0) return;
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(sim::now() + kFragmentTicks, [this, alive, generation, offset, l, number] {
        if (auto a = alive.lock(); a && *a) pnc_send_fragments(generation, offset + l, static_cast<uint8_t>(number + 1));
    });
}

// Accepts a table only as a whole: it is gathered in a local array, so a coefficient with one of
// its top four bits set leaves the table in force unchanged.
bool Adapter::pnc_table_command(std::span<const uint8_t> p) {
    if (info_.mac_type < 2 || p.size() < kTableBytes || le16(p.data() + 2) != kTableCoefficientBytes) return false;
    std::array<uint16_t, 9> t{};
    for (size_t i = 0; i < t.size(); ++i) {
        t[i] = le16(p.data() + 4 + 2 * i);
        if (t[i] & kCoefficientUnused) return false;
    }
    pnc_table_ = t;
    return true;
}

// Only schedules the result. Soundings do not cancel each other: each accepted trigger reports
// separately, unless the boot generation has changed or the firmware has stopped by then.
bool Adapter::bf_trigger_command(std::span<const uint8_t> p) {
    if (info_.mac_type < 2 || p.size() < kBfTriggerBytes) return false;
    const uint64_t generation = boot_generation_;
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(sim::now() + kBfSoundingTicks, [this, alive, generation] {
        if (auto a = alive.lock(); !a || !*a || generation != boot_generation_ || !firmware_running_) return;
        std::vector<uint8_t> body(kBfHeader + kBfData, 0);
        const uint64_t tsf = sim::now() / kTicksPerUs;
        // The count goes up before use, so the first result after a count of 0 carries 1, and the
        // generator below is seeded with that same number.
        put32(body.data(), ++bf_count_);
        put32(body.data() + 4, static_cast<uint32_t>(tsf));
        put32(body.data() + 8, static_cast<uint32_t>(tsf >> 32));
        body[12] = kBfChains;
        body[13] = kBfStreams;
        body[14] = kBfSubcarriers;
        put16(body.data() + 16, static_cast<uint16_t>(kBfData));
        Generator g{pnc_seed_ ^ (0xBF00ull + bf_count_)};
        // uniform() is at least 2^-54, so a Gaussian part stays within about 6.1; three times that
        // rounds to at most 18 and fits the signed byte.
        for (size_t i = 0; i < kBfData; ++i)
            body[kBfHeader + i] = static_cast<uint8_t>(static_cast<int8_t>(std::lround(3.0 * g.gaussian().real())));
        bf_log_.push_back(body);
        notify(kNtfyBf, body);
    });
    return true;
}

}  // namespace dev
