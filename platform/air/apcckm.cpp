// A CCKM AP's side of a fast reassociation: the reassociation request's
// CCKM element checked against the KRK it holds, its request number and
// time stamp; the response element, and the PTK from the BTK. Its own code,
// with platform/crypto's HMACs (x86-64 only; without them nothing passes).
#include <algorithm>

#include "air/accesspoint.h"
#include "sim/sim.h"

#if WVX_DEVICE_CIPHERS
#include "crypto/crypto.h"
namespace crypto = wvx::crypto;
#endif

namespace air {

namespace {

constexpr uint8_t kCckmElement = 156, kVendor = 221;
constexpr uint8_t kCckmOui[4] = {0x00, 0x40, 0x96, 0x00};
constexpr uint8_t kWpaOui[4] = {0x00, 0x50, 0xF2, 0x01};
constexpr uint8_t kCcxOui[3] = {0x00, 0x40, 0x96};
// The request element's body: OUI and type, time stamp, request number, MIC.
constexpr size_t kRequestBody = 4 + 8 + 4 + 8, kTimestampAt = 4, kRequestAt = 12, kMicAt = 16, kMicBytes = 8;

uint64_t le(const std::vector<uint8_t>& b, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t{b[at + i]} << (8 * i);
    return v;
}
void put_le(std::vector<uint8_t>& b, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Whether a WPA element's body (after id and length) names CCKM among its
// key management suites; false when it is cut short.
bool names_cckm(const std::vector<uint8_t>& e) {
    size_t at = 4 + 2 + 4;  // OUI and type, version, group suite
    for (int list = 0; list < 2; ++list) {
        if (at + 2 > e.size()) return false;
        const size_t n = e[at] | e[at + 1] << 8;
        at += 2;
        if (at + 4 * n > e.size()) return false;
        if (list == 1)
            for (size_t i = 0; i < n; ++i)
                if (std::equal(kCcxOui, kCcxOui + 3, e.begin() + static_cast<long>(at + 4 * i)) && e[at + 4 * i + 3] == 0)
                    return true;
        at += 4 * n;
    }
    return false;
}

}  // namespace

const char* AccessPoint::cckm_verdict_name(CckmVerdict v) {
    switch (v) {
        case CckmVerdict::Accepted: return "accepted";
        case CckmVerdict::Malformed: return "malformed";
        case CckmVerdict::NoCckmAkm: return "no CCKM key management";
        case CckmVerdict::BadMic: return "bad MIC";
        case CckmVerdict::OldRequest: return "request number not above the last";
        case CckmVerdict::StaleTimestamp: return "time stamp outside the window";
    }
    return "?";
}

std::vector<uint8_t> AccessPoint::cckm_ptk(const std::array<uint8_t, 32>& btk, uint32_t request, const Mac& bssid) {
    std::vector<uint8_t> out;
#if WVX_DEVICE_CIPHERS
    // HMAC-SHA1(BTK, 0 || RN || BSSID || i), i from 0.
    std::vector<uint8_t> input{0};
    put_le(input, request, 4);
    input.insert(input.end(), bssid.begin(), bssid.end());
    input.push_back(0);
    while (out.size() < 64) {
        const auto h = crypto::hmacSha1(btk, input);
        out.insert(out.end(), h.begin(), h.end());
        ++input.back();
    }
    out.resize(64);
#else
    (void)btk, (void)request, (void)bssid;
#endif
    return out;
}

std::optional<AccessPoint::CckmVerdict> AccessPoint::cckm_request(const Mac& from, const std::vector<uint8_t>& f,
                                                                  size_t at, std::vector<uint8_t>& response,
                                                                  uint32_t& request) {
    if (!config_.cckm) return std::nullopt;
    // The elements are whole (the request was read before).
    std::optional<std::vector<uint8_t>> cckm, wpa;
    for (size_t i = at; i + 2 <= f.size(); i += 2 + f[i + 1]) {
        const std::vector<uint8_t> body(f.begin() + static_cast<long>(i + 2), f.begin() + static_cast<long>(i + 2 + f[i + 1]));
        if (!cckm && f[i] == kCckmElement && body.size() >= 4 && std::equal(kCckmOui, kCckmOui + 4, body.begin()))
            cckm = body;
        if (!wpa && f[i] == kVendor && body.size() >= 4 && std::equal(kWpaOui, kWpaOui + 4, body.begin())) wpa = body;
    }
    if (!cckm) return std::nullopt;
    CckmRecord rec;
    rec.time = sim::now();
    rec.station = from;
    const auto verdict = [&](CckmVerdict v) {
        rec.verdict = v;
        cckm_log_.push_back(rec);
        return v;
    };
    if (cckm->size() != kRequestBody) return verdict(CckmVerdict::Malformed);
    rec.timestamp = le(*cckm, kTimestampAt, 8);
    rec.request = static_cast<uint32_t>(le(*cckm, kRequestAt, 4));
    if (!wpa || !names_cckm(*wpa)) return verdict(CckmVerdict::NoCckmAkm);
    const ApConfig::Cckm& k = *config_.cckm;
#if WVX_DEVICE_CIPHERS
    // STA-ID || BSSID || the WPA element whole || time stamp || request number.
    std::vector<uint8_t> input(from.begin(), from.end());
    input.insert(input.end(), config_.bssid.begin(), config_.bssid.end());
    input.push_back(kVendor);
    input.push_back(static_cast<uint8_t>(wpa->size()));
    input.insert(input.end(), wpa->begin(), wpa->end());
    input.insert(input.end(), cckm->begin() + kTimestampAt, cckm->begin() + kMicAt);
    const auto mic = crypto::hmacMd5(k.krk, input);
    if (!std::equal(mic.begin(), mic.begin() + kMicBytes, cckm->begin() + kMicAt)) return verdict(CckmVerdict::BadMic);
#else
    return verdict(CckmVerdict::BadMic);
#endif
    const auto last = cckm_requests_.find(from);
    if (rec.request <= (last != cckm_requests_.end() ? last->second : 1u)) return verdict(CckmVerdict::OldRequest);
    const uint64_t now = tsf(), window = uint64_t{k.window_ms} * 1000;
    if (rec.timestamp > now || now - rec.timestamp > window) return verdict(CckmVerdict::StaleTimestamp);
    cckm_requests_[from] = rec.request;
    request = rec.request;
    // The response element: OUI and type, the request number, the unicast key
    // index (0), its RSC (0: a new key), and a MIC under the KRK over the
    // station's address, the AP's WPA element, and those fields.
    std::vector<uint8_t> body(kCckmOui, kCckmOui + 4);
    put_le(body, rec.request, 4);
    body.push_back(0);
    put_le(body, 0, 8);
#if WVX_DEVICE_CIPHERS
    std::vector<uint8_t> covered(from.begin(), from.end());
    const std::vector<uint8_t> own = security_element();
    covered.insert(covered.end(), own.begin(), own.end());
    covered.insert(covered.end(), body.begin() + 4, body.end());
    const auto answer = crypto::hmacMd5(k.krk, covered);
    body.insert(body.end(), answer.begin(), answer.begin() + kMicBytes);
#endif
    response.assign({kCckmElement, static_cast<uint8_t>(body.size())});
    response.insert(response.end(), body.begin(), body.end());
    return verdict(CckmVerdict::Accepted);
}

}  // namespace air
