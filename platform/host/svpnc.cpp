// The diagnostic tool's PNC and BF requests and decoders (see svpnc.h).
#include "host/svpnc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/ndis6host.h"

namespace host {

namespace {

// Sends the adapter's diagnostic requests through the host and turns the bytes they return into
// signed samples, coefficients and headers. Requests and decoding are separate steps: a results
// call fills the caller's vector, which the caller then hands to the matching decoder. The matrix
// functions form a chain in double precision, from samples to covariance to inverse square root to
// nine scaled values in the row-major order of a decoded table, so the two can be compared entry
// by entry. No state is kept between calls.
constexpr size_t kResultsHead = 8, kPairBytes = 4, kTableBytes = 22, kBfHeader = 20;
constexpr uint16_t kTableCoefficientBytes = 18;
// Each room is the head plus the largest body provided for: 65536 pairs of 4 bytes, and 65535
// bytes, the most a 16-bit length can name.
constexpr ULONG kResultsRoom = 8 + 65536 * 4, kBfRoom = 20 + 65535;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The top byte is widened before its shift, because a byte of 0x80 or more shifted by 24 as an int
// would reach the sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Two's complement of the low `bits` bits, anything above them ignored. With 5 bits, 0x0F gives
// 15, 0x10 gives 16 - 32 = -16 and 0x1F gives -1. `bits` must be at least 1 and below the width of
// unsigned.
int signed_bits(unsigned v, unsigned bits) {
    const unsigned mask = (1u << bits) - 1, sign = 1u << (bits - 1);
    v &= mask;
    return (v & sign) ? static_cast<int>(v) - static_cast<int>(mask + 1) : static_cast<int>(v);
}

// The first chain sits in the highest five bits used and bit 15 is ignored: 0x7C01 gives {-1, 0,
// 1}.
std::array<int, 3> chains(uint16_t word) {
    return {signed_bits(word >> 10, 5), signed_bits(word >> 5, 5), signed_bits(word, 5)};
}

// On any status but success `out` ends empty, while `needed` still receives the size the query
// reported. The min keeps a written count above the room from growing the vector with bytes the
// query never filled.
NDIS_STATUS query_into(Ndis6Host& host, NDIS_OID oid, ULONG room, std::vector<uint8_t>& out, ULONG* needed) {
    out.assign(room, 0);
    ULONG written = 0, n = 0;
    const NDIS_STATUS s = host.query(oid, out.data(), room, &written, &n);
    out.resize(s == NDIS_STATUS_SUCCESS ? std::min<ULONG>(written, room) : 0);
    if (needed != nullptr) *needed = n;
    return s;
}

}  // namespace

std::optional<PncResults> decode_pnc_results(const std::vector<uint8_t>& b) {
    if (b.size() < kResultsHead) return std::nullopt;
    const uint32_t length = le32(b.data() + 4);
    // Subtracting from the size, already known to be at least the head, cannot wrap, whereas
    // adding the head to a length near the 32-bit limit could. Bytes beyond the stated length are
    // ignored.
    if (b.size() - kResultsHead < length) return std::nullopt;
    PncResults r;
    r.complete = le32(b.data()) != 0;
    r.raw.assign(b.begin() + kResultsHead, b.begin() + static_cast<long>(kResultsHead + length));
    // The first word of a pair holds the real parts of all three chains and the second their
    // imaginary parts.
    for (size_t at = 0; at + kPairBytes <= r.raw.size(); at += kPairBytes) {
        const auto i = chains(le16(r.raw.data() + at)), q = chains(le16(r.raw.data() + at + 2));
        r.samples.push_back({std::complex<int>(i[0], q[0]), {i[1], q[1]}, {i[2], q[2]}});
    }
    return r;
}

// 0x0FC1 has 1 in its low six bits and 0x3F in the next six, so it gives 1 - j. Bits 12 to 15 are
// ignored.
std::complex<int> decode_pnc_coefficient(uint16_t w) { return {signed_bits(w, 6), signed_bits(w >> 6, 6)}; }

std::optional<PncTable> decode_pnc_table(const std::vector<uint8_t>& p) {
    if (p.size() != kTableBytes || le16(p.data() + 2) != kTableCoefficientBytes) return std::nullopt;
    PncTable t;
    t.kind = le16(p.data());
    for (size_t i = 0; i < t.coefficients.size(); ++i) t.coefficients[i] = decode_pnc_coefficient(le16(p.data() + 4 + 2 * i));
    return t;
}

// The inverse of decode_pnc_table for parts from -32 to 31. Outside that range only the low six
// bits survive, so 32 would be read back as -32.
std::vector<uint8_t> encode_pnc_table(uint16_t kind, const std::array<std::complex<int>, 9>& c) {
    std::vector<uint8_t> p(kTableBytes, 0);
    auto put = [&p](size_t at, uint16_t v) {
        p[at] = static_cast<uint8_t>(v);
        p[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    put(0, kind);
    put(2, kTableCoefficientBytes);
    for (size_t i = 0; i < c.size(); ++i)
        put(4 + 2 * i, static_cast<uint16_t>((static_cast<unsigned>(c[i].imag()) & 0x3F) << 6 |
                                             (static_cast<unsigned>(c[i].real()) & 0x3F)));
    return p;
}

std::optional<BfResult> decode_bf_result(const std::vector<uint8_t>& b) {
    if (b.size() < kBfHeader) return std::nullopt;
    BfResult r;
    std::memcpy(r.header.data(), b.data(), kBfHeader);
    r.length = le16(b.data() + 16);
    if (b.size() - kBfHeader < r.length) return std::nullopt;
    r.data.assign(b.begin() + kBfHeader, b.begin() + static_cast<long>(kBfHeader + r.length));
    return r;
}

// The mean of s[i] * conj(s[k]), times 100, which makes the result Hermitian as pnc_inverse_sqrt
// needs. One sample {1, j, 0} gives -100j at [0][1] and 100j at [1][0]. No samples give a zero
// matrix instead of a division by zero.
PncMatrix pnc_covariance(const std::vector<PncSample>& samples) {
    PncMatrix r{};
    if (samples.empty()) return r;
    for (const PncSample& s : samples)
        for (size_t i = 0; i < 3; ++i)
            for (size_t k = 0; k < 3; ++k) {
                const std::complex<double> a(s[i].real(), s[i].imag()), b(s[k].real(), s[k].imag());
                r[i][k] += a * std::conj(b);
            }
    for (auto& row : r)
        for (auto& e : row) e *= 100.0 / static_cast<double>(samples.size());
    return r;
}

// The 6x6 real symmetric form [[A, -B], [B, A]] of A + jB diagonalised by the
// classical Jacobi method; each eigenvalue mapped to its inverse square root,
// the result read back from the left column blocks.
PncMatrix pnc_inverse_sqrt(const PncMatrix& r) {
    constexpr int n = 6;
    double a[n][n], v[n][n];
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) {
            // The 6x6 form is symmetric only when r is Hermitian, and the rotations below rely on
            // that symmetry.
            a[i][k] = a[i + 3][k + 3] = r[i][k].real();
            a[i + 3][k] = r[i][k].imag();
            a[i][k + 3] = -r[i][k].imag();
        }
    // v starts as the identity and gathers every rotation, so its columns end as the eigenvectors
    // belonging to the diagonal of a.
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < n; ++k) v[i][k] = i == k ? 1.0 : 0.0;
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0, diag = 0;
        for (int p = 0; p < n; ++p) {
            diag += a[p][p] * a[p][p];
            for (int q = p + 1; q < n; ++q) off += a[p][q] * a[p][q];
        }
        // The limit is relative to the diagonal, so the scale of the input does not matter. A zero
        // matrix stops here at once, as 0 <= 0.
        if (off <= 1e-28 * diag) break;
        for (int p = 0; p < n; ++p)
            for (int q = p + 1; q < n; ++q) {
                // An element already zero needs no rotation, and theta would divide by it.
                if (a[p][q] == 0) continue;
                const double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
                // The smaller root of the rotation's quadratic, at most 1 in size, so no turn
                // exceeds 45 degrees. Equal diagonal elements give theta 0 and t 1.
                const double t = (theta >= 0 ? 1 : -1) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
                const double c = 1 / std::sqrt(t * t + 1), s = t * c;
                // Columns p and q first, then rows p and q of that result: together they apply the
                // rotation from both sides and bring a[p][q] to zero. Both old values are saved
                // before either is overwritten.
                for (int k = 0; k < n; ++k) {
                    const double kp = a[k][p], kq = a[k][q];
                    a[k][p] = c * kp - s * kq;
                    a[k][q] = s * kp + c * kq;
                }
                for (int k = 0; k < n; ++k) {
                    const double pk = a[p][k], qk = a[q][k];
                    a[p][k] = c * pk - s * qk;
                    a[q][k] = s * pk + c * qk;
                }
                for (int k = 0; k < n; ++k) {
                    const double kp = v[k][p], kq = v[k][q];
                    v[k][p] = c * kp - s * kq;
                    v[k][q] = s * kp + c * kq;
                }
            }
    }
    PncMatrix m{};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) {
            double re = 0, im = 0;
            for (int e = 0; e < n; ++e) {
                // An eigenvalue of zero, or one that rounding left below it, contributes nothing
                // instead of giving an infinity or a NaN.
                const double f = a[e][e] > 0 ? 1 / std::sqrt(a[e][e]) : 0;
                re += v[i][e] * f * v[k][e];
                im += v[i + 3][e] * f * v[k][e];
            }
            m[i][k] = {re, im};
        }
    return m;
}

// Scales by the largest complex magnitude, not the largest part: a largest of 2 gives a factor of
// 15.5. The values stay unrounded, and an all-zero matrix gives an all-zero table.
std::array<std::complex<double>, 9> pnc_reference_table(const PncMatrix& m) {
    double largest = 0;
    for (const auto& row : m)
        for (const auto& e : row) largest = std::max(largest, std::abs(e));
    std::array<std::complex<double>, 9> t{};
    if (largest == 0) return t;
    for (size_t i = 0; i < t.size(); ++i) t[i] = m[i / 3][i % 3] * (31.0 / largest);
    return t;
}

NDIS_STATUS pnc_set_samples(Ndis6Host& host, uint16_t samples) { return host.set(kOidSvPncSamples, &samples, sizeof samples); }

NDIS_STATUS pnc_trigger(Ndis6Host& host, uint32_t mode_word) {
    return host.set(kOidSvPncTrigger, &mode_word, sizeof mode_word);
}

NDIS_STATUS pnc_results(Ndis6Host& host, std::vector<uint8_t>& out, ULONG* needed) {
    return query_into(host, kOidSvPncResults, kResultsRoom, out, needed);
}

// The set carries a four-byte zero as its buffer.
NDIS_STATUS bf_trigger(Ndis6Host& host) {
    uint32_t unused = 0;
    return host.set(kOidSvBfTrigger, &unused, sizeof unused);
}

NDIS_STATUS bf_results(Ndis6Host& host, std::vector<uint8_t>& out) {
    return query_into(host, kOidSvBfResults, kBfRoom, out, nullptr);
}

}  // namespace host
