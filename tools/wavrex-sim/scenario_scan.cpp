// wavrex-sim --scenario scan: the whole driver loaded by the NDIS 6 host
// with access points on the air; the operating system sets the
// extensible-station mode, asks for a scan (the wildcard SSID and the
// directed ones), waits for the confirm and reads the BSS list, printed as
// the table it shows; each scan command as the firmware decoded it is on the
// time line, every frame of the air in the capture.
#include "scenario_scan.h"
#include "scenario_run.h"

#include <cstdarg>
#include <cstring>
#include <memory>

#include "adaptationlayer/adlcommon/adloids.h"
#include "air/capture.h"
#include "air/medium.h"
#include "device/adapter.h"
#include "device/dialect.h"
#include "host/wlanservice.h"
#include "sim/eventlog.h"
#include "sim/registry.h"
#include "sim/sim.h"
#include "support/rx_host.h"
#include "tesk/mhiff.h"

namespace {
// Plays an operating system's scan against the whole driver and prints what each side saw. The
// scenario object sets up the medium, the adapter and the access points, starts the driver and
// hands over to wavrexOsScan, which other callers with a started driver can use as well. While
// that waits, its step callback drains the adapter model's logs, so the firmware's lines fall
// between the host's. Teardown follows, and the exit code goes back to the frame. The stream sits
// at namespace scope because free functions and a callback without captures print through it.
std::FILE* g_scanOut = stdout;

void scanSay(const char* format, ...) __attribute__((format(printf, 1, 2)));
void scanSay(const char* format, ...) {
    va_list a;
    va_start(a, format);
    scenario::vsay(g_scanOut, format, a);
    va_end(a);
}

const char* security_text(air::Security s) {
    switch (s) {
        case air::Security::Open: return "open";
        case air::Security::Wep: return "WEP";
        case air::Security::Wpa: return "WPA";
        case air::Security::Wpa2: return "WPA2";
    }
    return "?";
}

constexpr uint8_t kScanTypeActive = 0x1;
// The diagnostic view protocol: a 16-byte header, then the page's text.
constexpr ULONG kViewHeader = 16, kScanView = 16, kViewBytes = 16384;
constexpr uint64_t kConfirmBudgetMs = 10000;

}  // namespace

OsScan wavrexOsScan(host::Ndis6Host& host, const std::vector<std::string>& ssids, const std::function<void()>& step,
                    std::FILE* out) {
    g_scanOut = out;
    OsScan out_scan;
    host::WlanService os(host);
    os.on_step = step;
    // Each early return from here on leaves listed false, so a caller tells a failure from an
    // empty list by that flag and not by the entries.
    if (os.set_extsta() != NDIS_STATUS_SUCCESS) {
        scanSay("the extensible-station mode was refused");
        return out_scan;
    }
    std::string names = "the wildcard SSID";
    for (const std::string& s : ssids) names += ", \"" + s + "\"";
    scanSay("OS: scan for %s", names.c_str());
    const host::WlanService::Scan s = os.scan(ssids, kConfirmBudgetMs);
    // One more call after the wait, to pick up what was logged since the service last called back;
    // an empty function is allowed and skipped.
    if (step) step();
    if (s.request != NDIS_STATUS_SUCCESS) {
        scanSay("OS: the scan request was refused: %s", host::status_name(s.request).c_str());
        return out_scan;
    }
    if (!s.confirmed) {
        scanSay("OS: no scan confirm within %llu ms", static_cast<unsigned long long>(kConfirmBudgetMs));
        return out_scan;
    }
    // More than one confirm is printed here but not refused; it is os_scan() that insists on
    // exactly one.
    out_scan.confirms = s.confirms;
    scanSay("OS: scan confirm %s%s", host::status_name(s.confirm).c_str(),
            s.confirms > 1 ? (", and " + std::to_string(s.confirms - 1) + " more").c_str() : "");
    const host::WlanService::List l = os.bss_list();
    if (l.status != NDIS_STATUS_SUCCESS || !l.list.ok) {
        scanSay("OS: no BSS list: %s%s%s", host::status_name(l.status).c_str(), l.list.error.empty() ? "" : ", ",
                l.list.error.c_str());
        return out_scan;
    }
    scanSay("OS: BSS list, %zu entries (%u reads):", l.list.entries.size(), l.reads);
    std::fprintf(g_scanOut, "%s\n", host::bss_table(l.list.entries).c_str());
    out_scan.listed = true;
    out_scan.entries = l.list.entries;
    return out_scan;
}

namespace {

class Scan {
public:
    Scan(const ScanScenarioOptions& o) : options_(o), pcap_(o.pcap) {}

    int run() {
        // Tested before anything is plugged in: adapter_ is still null, so this path returns
        // directly and does not go through finish(). The 2 equals kExitUsage, on which the frame
        // skips the teardown checks.
        if (!pcap_.ok()) {
            std::fprintf(stderr, "wavrex-sim: cannot write %s\n", options_.pcap.c_str());
            return 2;
        }
        medium_.attach_capture(&pcap_);
        adapter_ = rxhost::plug(options_.family, options_.msi);
        adapter_->attach_air(&medium_);
        scanSay("adapter %s (MAC type %u) on the PCI bus and on the air", adapter_->info().name,
                adapter_->info().mac_type);
        dialect_ = dev::dialect_of_mac_type(adapter_->info().mac_type);
        for (const air::ApConfig& c : options_.aps) {
            aps_.push_back(std::make_unique<air::AccessPoint>(medium_, c));
            aps_.back()->start();
            scanSay("air: AP %s %s \"%s\"%s on channel %u (%u MHz), %s, %d dBm", c.name.c_str(),
                    host::mac_text(c.bssid).c_str(), c.ssid.c_str(), c.hidden ? " (hidden)" : "", c.channel,
                    air::channel_mhz(c.band24, c.channel), security_text(c.security), c.dbm);
        }
        if (options_.scanView) sim::registry_set_integer(sim::test_adapter_handle(), "DiagnosticOidsEnabled", 1);
        host_.on_entry = [](const host::TimelineEntry& e) { scenario::print_entry(g_scanOut, e); };
        ADAPTER_CONTEXT* ctx = rxhost::start(host_, *adapter_);
        if (ctx == nullptr) {
            scanSay("the driver did not start");
            host_.unload();
            return finish(1);
        }
        const bool ok = os_scan();
        // The access points fall silent before the pause, so no new frame of theirs arrives while
        // the miniport is taken down.
        for (auto& ap : aps_) ap->stop();
        if (options_.surpriseRemoval) {
            // The function leaves the bus; NDIS tells the miniport, pauses it
            // and halts it as removed.
            scanSay("fault: the adapter is removed from the bus");
            adapter_->surprise_remove();
            host_.device_pnp_event(NdisDevicePnPEventSurpriseRemoved, nullptr, 0);
            host_.pause();
            host_.halt(NdisHaltDeviceSurpriseRemoved);
        } else {
            host_.pause();
            host_.halt();
        }
        host_.unload();
        return finish(ok ? 0 : 1);
    }

    size_t frames() const { return pcap_.frames(); }

private:
    bool os_scan() {
        const OsScan s = wavrexOsScan(host_, options_.ssids, [this] { report(); }, g_scanOut);
        // The chain stops at the first failure: the view is queried only after a good list, and a
        // second confirm fails the run even though the list was printed.
        return s.listed && s.confirms == 1 && (!options_.scanView || scan_view());
    }

    // The scan service's diagnostic page: OID_SV_PLOV queried for its view,
    // the view number in the first word of the 16-byte header the text follows.
    bool scan_view() {
        std::vector<uint8_t> b(kViewBytes, 0);
        std::memcpy(b.data(), &kScanView, sizeof kScanView);
        ULONG written = 0;
        const NDIS_STATUS s = host_.query(OID_SV_PLOV, b.data(), static_cast<ULONG>(b.size()), &written);
        // The count is checked from both sides because the print below subtracts the header from
        // it: 10 would wrap to a huge length, and more than 16384 would read past the buffer.
        // Exactly 16 passes and prints an empty page.
        if (s != NDIS_STATUS_SUCCESS || written < kViewHeader || written > b.size()) {
            scanSay("OS: no scan view: %s, %lu bytes", host::status_name(s).c_str(), static_cast<unsigned long>(written));
            return false;
        }
        std::fwrite(b.data() + kViewHeader, 1, written - kViewHeader, g_scanOut);
        std::fprintf(g_scanOut, "\n");
        return true;
    }

    // The scan commands the firmware took, as it decoded them, and (verbose)
    // its notifications.
    void report() {
        // commands_ and notifications_ remember how far the logs were read, so each entry is
        // handled once however often the scan calls back. This needs logs that only grow while the
        // scenario runs.
        const auto& log = adapter_->command_log();
        for (; commands_ < log.size(); ++commands_) {
            const dev::Adapter::Command& c = log[commands_];
            if (c.id != HC_SCAN || !dialect_) continue;
            const std::optional<dev::ScanView> v = dev::read_scan(*dialect_, c.payload);
            if (!v) {
                scanSay("firmware: HC_SCAN (%zu bytes) it could not read", c.payload.size());
                continue;
            }
            std::string ssids;
            for (const auto& e : v->ssids) {
                // An entry's second byte is its length and the text starts at the third. Length 0,
                // the wildcard, has nothing to print, and 32 is the longest SSID that 802.11
                // allows. A scan for the wildcard alone thus prints "none".
                if (e[1] == 0 || e[1] > 32) continue;
                ssids += (ssids.empty() ? "" : ", ") + std::string("\"") +
                         std::string(reinterpret_cast<const char*>(e.data() + 2), e[1]) + "\"";
            }
            // The timing area carries the RXON-style flags and filter words.
            const auto word = [&](size_t at) {
                // Assembles a little-endian word: bytes 01 02 03 04 give 0x04030201. The top byte
                // is made unsigned before its shift, since 0x80 or more shifted by 24 does not fit
                // a signed int.
                return static_cast<unsigned>(v->timing[at] | v->timing[at + 1] << 8 | v->timing[at + 2] << 16 |
                                             static_cast<uint32_t>(v->timing[at + 3]) << 24);
            };
            scanSay("firmware: HC_SCAN (%zu bytes): %u channels, flags 0x%08X, filter 0x%08X, probe %zu bytes at rate "
                    "code 0x%02X, quiet time %u, SSIDs: %s",
                    c.payload.size(), v->channel_count, word(8), word(12), v->probe.size(),
                    static_cast<unsigned>(v->probe_tx.rate & 0xFF), v->quiet_time, ssids.empty() ? "none" : ssids.c_str());
            for (const dev::ScanChannelView& ch : v->channels)
                scanSay("firmware:   channel %3u %s, dwell %u/%u, type 0x%08X", ch.channel,
                        (ch.scan_type & kScanTypeActive) ? "active " : "passive", ch.active_dwell, ch.passive_dwell,
                        ch.scan_type);
        }
        const auto& n = adapter_->scan_notifications();
        for (; notifications_ < n.size(); ++notifications_) {
            if (!options_.verbose) continue;
            const auto& e = n[notifications_];
            std::string bytes;
            for (uint8_t b : e.body) {
                char x[4];
                std::snprintf(x, sizeof x, " %02x", b);
                bytes += x;
            }
            scanSay("firmware: scan notification 0x%02X {%s }", e.id, bytes.c_str());
        }
    }

    int finish(int code) {
        // On the normal path the access points were stopped already, so stop() runs twice there;
        // this call serves the path where the driver did not start. The adapter then lets go of
        // medium_.
        for (auto& ap : aps_) ap->stop();
        adapter_->attach_air(nullptr);
        return code;
    }

    ScanScenarioOptions options_;
    // Declaration order matters: members are destroyed in reverse, so the host goes first, then
    // the access points and the adapter, then the medium they use, and only after it the capture
    // that the medium was given.
    air::PcapWriter pcap_;
    air::Medium medium_;
    std::unique_ptr<dev::Adapter> adapter_;
    std::vector<std::unique_ptr<air::AccessPoint>> aps_;
    host::Ndis6Host host_;
    std::optional<dev::Dialect> dialect_;
    size_t commands_ = 0, notifications_ = 0;
};

}  // namespace

int wavrexScanScenario(const ScanScenarioOptions& options, std::FILE* out) {
    g_scanOut = out;
    // The lambda returns a temporary, so the Scan is built in place inside the frame and never
    // moved; callbacks hold its address, and the addresses of its members are handed out.
    return scenario::run(out, options.pcap, [&] { return Scan(options); });
}
