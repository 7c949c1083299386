// The platform application's side of the clock-sync and statistics service:
// its two private OIDs through the vendor tunnel (AppClient) and its own
// decoders of the private indications it gets, from the published layouts:
// the statistics report (0x19, 696 bytes) and the clock-sync sample (0x20,
// 16 bytes), each wrapped in NDIS_STATUS_MEDIA_SPECIFIC_INDICATION as
// {u16 code, u16 length, the bytes}.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/appclient.h"

namespace host {

constexpr NDIS_OID kOidNmprStatsStatus = 0xFF100123;
constexpr NDIS_OID kOidNmprClockSyncStatus = 0xFF100124;
constexpr uint16_t kNmprEventStatistics = 0x19, kNmprEventClockSync = 0x20;

struct NmprStatus {
    uint32_t enabled = 0, format = 0, periodMs = 0;  // the clock-sync record has no period
};

// Sets (on with a period in ms, or off) and queries, the records built and read here.
AppClient::Result nmpr_set_stats(AppClient& app, bool on, uint32_t periodMs);
AppClient::Result nmpr_set_clock_sync(AppClient& app, bool on);
std::optional<NmprStatus> nmpr_query_stats(AppClient& app, AppClient::Result* result = nullptr);
std::optional<NmprStatus> nmpr_query_clock_sync(AppClient& app, AppClient::Result* result = nullptr);

// A private indication's code and bytes; nullopt when the buffer does not hold its header and length.
struct NmprPrivate {
    uint16_t code = 0;
    std::vector<uint8_t> bytes;
};
std::optional<NmprPrivate> nmpr_unwrap(const std::vector<uint8_t>& buffer);

struct NmprReport {
    uint64_t time = 0;  // system time, 100 ns
    // The seven period values in the report's order: receive flagged frames,
    // firmware receive counters, receive fragmented bytes, counter 1208,
    // back-off (us), busy (us), period length (us).
    std::array<uint32_t, 7> period{}, totals{};
    // Nine rows (TIDs 0-7, the ninth queue) of six values: frames sent,
    // bytes, the sixth block, frames failed, attempts, medium time (us).
    std::array<std::array<uint32_t, 6>, 9> rows{}, rowTotals{};
    std::array<uint32_t, 9> queuedPackets{}, queuedBytes{};
};
// Refuses a length other than 696 or a non-zero tail (bytes 568-695), with the reason.
std::optional<NmprReport> nmpr_decode_report(const std::vector<uint8_t>& bytes, std::string* fault = nullptr);

struct NmprSample {
    uint64_t receiveStamp = 0;  // the host's performance counter
    uint64_t timestamp = 0;     // the beacon's timestamp field (us of the AP's TSF)
};
std::optional<NmprSample> nmpr_decode_sample(const std::vector<uint8_t>& bytes);

}  // namespace host
