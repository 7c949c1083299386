// The clock-sync and statistics client: OIDs and decoders.
#include "host/nmprclient.h"

namespace host {

namespace {

// The tail begins where the queue block ends: nine packet counts and nine byte counts of four
// bytes from 496 make 72, so 568.
constexpr size_t kReportBytes = 696, kSampleBytes = 16, kTailFrom = 568;
// Each offset is the one before plus its block: the 8-byte time, 7 words of totals (8 + 28 = 36),
// 9 rows of 6 words (36 + 216 = 252), then the same two blocks for the period (280, 496).
constexpr size_t kTotalsAt = 8, kRowTotalsAt = 36, kPeriodAt = 252, kRowsAt = 280, kQueuesAt = 496;

// Does no bounds check: callers compare the buffer's size with the record's before they read.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint64_t le64(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint64_t>(le32(b, at)) | static_cast<uint64_t>(le32(b, at + 4)) << 32;
}
std::vector<uint8_t> words(std::initializer_list<uint32_t> w) {
    std::vector<uint8_t> b;
    for (uint32_t v : w)
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

// The result is copied out before any check, so a caller that gets nullopt can still see which
// status or result code caused it.
std::optional<NmprStatus> query(AppClient& app, NDIS_OID oid, size_t length, AppClient::Result* out) {
    AppClient::Result r = app.query(oid, static_cast<ULONG>(length));
    if (out != nullptr) *out = r;
    if (r.status != NDIS_STATUS_SUCCESS || r.resultCode != 0 || r.data.size() < length) return std::nullopt;
    NmprStatus s;
    s.enabled = le32(r.data, 0);
    s.format = le32(r.data, 4);
    // The 8-byte clock-sync record ends before this word, so its period stays 0.
    if (length >= 12) s.periodMs = le32(r.data, 8);
    return s;
}

}  // namespace

AppClient::Result nmpr_set_stats(AppClient& app, bool on, uint32_t periodMs) {
    return app.set(kOidNmprStatsStatus, words({on ? 1u : 0u, 0, periodMs}));
}

AppClient::Result nmpr_set_clock_sync(AppClient& app, bool on) {
    return app.set(kOidNmprClockSyncStatus, words({on ? 1u : 0u, 0}));
}

std::optional<NmprStatus> nmpr_query_stats(AppClient& app, AppClient::Result* result) {
    return query(app, kOidNmprStatsStatus, 12, result);
}

std::optional<NmprStatus> nmpr_query_clock_sync(AppClient& app, AppClient::Result* result) {
    return query(app, kOidNmprClockSyncStatus, 8, result);
}

std::optional<NmprPrivate> nmpr_unwrap(const std::vector<uint8_t>& buffer) {
    if (buffer.size() < 4) return std::nullopt;
    // For example 19 00 B8 02 gives code 0x19 and length 0x02B8, 696 bytes.
    const size_t length = static_cast<size_t>(buffer[2]) | static_cast<size_t>(buffer[3]) << 8;
    // A buffer cut short is refused, while bytes beyond the stated length are ignored.
    if (buffer.size() < 4 + length) return std::nullopt;
    NmprPrivate p;
    p.code = static_cast<uint16_t>(buffer[0] | buffer[1] << 8);
    p.bytes.assign(buffer.begin() + 4, buffer.begin() + 4 + static_cast<std::ptrdiff_t>(length));
    return p;
}

// The fault text is written only on refusal; after a success it keeps what it held.
std::optional<NmprReport> nmpr_decode_report(const std::vector<uint8_t>& b, std::string* fault) {
    auto refuse = [&](const std::string& why) -> std::optional<NmprReport> {
        if (fault != nullptr) *fault = why;
        return std::nullopt;
    };
    if (b.size() != kReportBytes) return refuse("length " + std::to_string(b.size()) + ", not 696");
    for (size_t i = kTailFrom; i < kReportBytes; ++i)
        if (b[i] != 0) return refuse("byte " + std::to_string(i) + " of the zero tail is set");
    NmprReport r;
    r.time = le64(b, 0);
    for (size_t i = 0; i < 7; ++i) {
        r.totals[i] = le32(b, kTotalsAt + 4 * i);
        r.period[i] = le32(b, kPeriodAt + 4 * i);
    }
    for (size_t j = 0; j < 9; ++j)
        for (size_t k = 0; k < 6; ++k) {
            // A row is 24 bytes: the last word (j 8, k 5) is at 36 + 192 + 20 = 248, just before
            // the period values at 252.
            r.rowTotals[j][k] = le32(b, kRowTotalsAt + 24 * j + 4 * k);
            r.rows[j][k] = le32(b, kRowsAt + 24 * j + 4 * k);
        }
    for (size_t q = 0; q < 9; ++q) {
        r.queuedPackets[q] = le32(b, kQueuesAt + 4 * q);
        // The byte counts follow all nine packet counts, hence the 36.
        r.queuedBytes[q] = le32(b, kQueuesAt + 36 + 4 * q);
    }
    return r;
}

std::optional<NmprSample> nmpr_decode_sample(const std::vector<uint8_t>& b) {
    if (b.size() != kSampleBytes) return std::nullopt;
    return NmprSample{le64(b, 0), le64(b, 8)};
}

}  // namespace host
