// wavrex-sim --scenario measure (see scenario_measure.h).
#include "scenario_measure.h"
#include "scenario_run.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "air/accesspoint.h"
#include "air/capture.h"
#include "air/medium.h"
#include "device/adapter.h"
#include "device/dialect.h"
#include "device/family.h"
#include "host/bsslist.h"
#include "host/nmprclient.h"
#include "host/wlanservice.h"
#include "mmac/mmachighdensity/mhd.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "hmac/hmacal/hmacal.h"
#include "mmac/mmacmeasurements/mmeasure.h"
#include "mmac/mmacspectrum/mspctrm.h"
#include "sim/indications.h"
#include "sim/registry.h"
#include "wavrex-sim/scenario_pnc.h"
#include "standins/hmacstandins.h"
#include "support/rx_host.h"
#include "wavrex-sim/apfile.h"

namespace {

// Plays a measurement session on a simulated medium and judges how the driver handles it. run()
// builds the air, the adapter and the host, starts the driver and hands over to play(), which
// connects to home-5 and then goes through the phases in a fixed order. A phase notes how long the
// logs are (firmware commands, notifications, upper-MAC reports, air frames), makes its requests,
// lets virtual time pass and reads what lies beyond those marks. Its verdict goes through step(),
// and a failed phase after the connection does not stop the later ones. The text lines go to this
// stream, which wavrexMeasureScenario sets first.
std::FILE* g_measOut = stdout;

// Declared apart from its definition because GCC takes the format attribute in this place on a
// declaration only; with it the compiler checks the arguments against the format string.
void measSay(const char* format, ...) __attribute__((format(printf, 1, 2)));
void measSay(const char* format, ...) {
    va_list a;
    va_start(a, format);
    scenario::vsay(g_measOut, format, a);
    va_end(a);
}

// Given to home-5 alone. nmpr() finds it again as beacon timestamp less receive time, so a change
// here moves the range accepted there as well.
constexpr int64_t kMeasTsfOffsetUs = 3250000;
constexpr uint8_t kMeasHcMeasure = 0x74, kMeasHcHdTxPower = 0xA6;
// The event numbers by which reports() picks one phase's entries out of the shared report list.
constexpr ULONG kMeasEvTghReport = 97, kMeasEvCcxReport = 103, kMeasEvHdSettings = 470, kMeasEvHiddenNode = 471;
constexpr ULONG kMeasBand52 = 1;
constexpr UCHAR kMeasCcxFrameType = 4;  // CCX's frame measurement
// First byte of an 802.11 header: the type in bits 2 and 3, the subtype in bits 4 to 7. 0xD4 is
// thus type 1 (control), subtype 13.
constexpr uint8_t kMeasFcBeacon = 0x80, kMeasFcProbeRequest = 0x40, kMeasFcProbeResponse = 0x50, kMeasFcAck = 0xD4;
// Has to stay weaker than home-5's -55 dBm, or the station would no longer set the minimum that
// hiddenNode() expects.
constexpr int8_t kMeasStationDbm = -85;

// The upper-MAC statuses this scenario shows, by code.
const char* measStatusName(ULONG status) {
    switch (status) {
        case MMEAS_IND_TGH_REPORT: return "MMEAS_IND_TGH_REPORT";
        case MMEAS_IND_STARTED: return "MMEAS_IND_STARTED";
        case MMEAS_IND_CCX_REPORT: return "MMEAS_IND_CCX_REPORT";
        case MHD_IND_CURRENT_SETTINGS: return "MHD_IND_CURRENT_SETTINGS";
        case MHD_IND_HIDDEN_NODE_RSSI: return "MHD_IND_HIDDEN_NODE_RSSI";
        default: return "?";
    }
}

// Gives 0 when the four bytes are not all there, so a short buffer reads as zero instead of
// running past its end. memcpy allows any alignment and takes the bytes in the host's order.
uint32_t measLe32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    if (b.size() >= at + 4) std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Takes two offsets because the halves need not be neighbours: the start TSF in a measure
// notification has its low word at 4 and its high word at 16. The widening cast comes before the
// shift, which would otherwise be done in 32 bits.
uint64_t measLe64(const std::vector<uint8_t>& b, size_t low, size_t high) {
    return measLe32(b, low) | static_cast<uint64_t>(measLe32(b, high)) << 32;
}

// Tells frames apart by the first header byte alone, so a data frame counts as "other".
const char* measFrameName(uint8_t fc) {
    switch (fc) {
        case kMeasFcBeacon: return "beacon";
        case kMeasFcProbeRequest: return "probe request";
        case kMeasFcProbeResponse: return "probe response";
        case kMeasFcAck: return "ACK";
        default: return "other";
    }
}

// Test hook: radar found on a channel. No service of the driver detects radar
// yet; the scenario sets the channel's TGh information (its radar time, the
// system time now) through OID_ZWLAN_SUPPORTED_CHANNELS (kind 5) as such a
// service would.
NTSTATUS measRadarDetected(FLOW_PROCESSOR* upperMac, ULONG band, UCHAR channel) {
    struct Record {
        MSPCTRM_SUPPORTED_CHANNELS head;
        ULONG radarTime[2];  // the 8-byte TGh information, low word first
    } r{};
    // The record is passed on as raw bytes with its size, so the build stops if padding came
    // between the head and the time or after them.
    static_assert(offsetof(Record, radarTime) == sizeof(MSPCTRM_SUPPORTED_CHANNELS) &&
                  sizeof r == sizeof(MSPCTRM_SUPPORTED_CHANNELS) + sizeof(MIB_CH_TGH_INFO));
    r.head.band = band;
    r.head.kind = MSPCTRM_KIND_TGH;
    r.head.channel = channel;
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    const auto when = static_cast<ULONGLONG>(now.QuadPart);
    r.radarTime[0] = static_cast<ULONG>(when);
    r.radarTime[1] = static_cast<ULONG>(when >> 32);
    ULONG read = 0, needed = 0;
    return hmacAlPtSetInformation(upperMac, OID_ZWLAN_SUPPORTED_CHANNELS, &r, sizeof r, &read, &needed);
}

// One object plays one run. The medium, the adapter and the access points refer to each other by
// address, so the object must stay where it is once run() has begun.
class Measure {
public:
    explicit Measure(const MeasureScenarioOptions& o) : options_(o), pcap_(o.pcap) {}

    // Returns the process exit code: 0 when every judged step held, 1 when the driver did not
    // start or a step failed, kExitUsage when the capture cannot be written.
    int run() {
        // Returns directly and not through finish(), which uses adapter_; nothing has been plugged
        // in yet.
        if (!pcap_.ok()) {
            std::fprintf(stderr, "wavrex-sim: cannot write %s\n", options_.pcap.c_str());
            return scenario::kExitUsage;
        }
        medium_.attach_capture(&pcap_);
        // The list is reached through a free function and does not belong to this object, so it is
        // emptied before the run.
        hmacStandinMeasureReports().clear();
        adapter_ = rxhost::plug(options_.family);
        adapter_->attach_air(&medium_);
        // The first of the default access points serves as a base and is then turned into a 5 GHz
        // one. The DS and ERP elements go because they belong to 2.4 GHz.
        home_ = apfile::connect_aps().front();
        home_.timeline.clear();
        home_.name = "home-5";
        home_.channel = 36;
        home_.band24 = false;
        home_.ds = false;
        home_.erp.reset();
        // In units of 500 kb/s, with bit 7 marking a basic rate: 0x80 | 12 is a basic 6 Mb/s, 108
        // is 54 Mb/s.
        home_.rates = {0x80 | 12, 18, 0x80 | 24, 36, 0x80 | 48, 72, 96, 108};
        home_.dbm = -55;
        home_.tsf_offset_us = kMeasTsfOffsetUs;
        // Copied only after home_ is complete, so that both share the band and the rates. What
        // must differ is set below, the TSF offset included, which the copy would otherwise carry
        // over.
        other_ = home_;
        other_.name = "ap-40";
        other_.ssid = "neighbour";
        other_.bssid = {0x02, 0x57, 0x56, 0xb0, 0x00, 0x40};
        other_.channel = 40;
        other_.dbm = -62;
        other_.tsf_offset_us = 0;
        aps_[0] = std::make_unique<air::AccessPoint>(medium_, home_);
        aps_[1] = std::make_unique<air::AccessPoint>(medium_, other_);
        for (int i = 0; i < 2; ++i) {
            const air::ApConfig& c = i == 0 ? home_ : other_;
            aps_[i]->start();
            measSay("air: AP %s %s \"%s\" on channel %u, %d dBm, TSF offset %lld us", c.name.c_str(),
                    host::mac_text(c.bssid).c_str(), c.ssid.c_str(), c.channel, c.dbm,
                    static_cast<long long>(c.tsf_offset_us));
        }
        // Just an announcement: no object plays this station. hiddenNode() puts its frames on the
        // air itself.
        measSay("air: station %s of home-5's BSS at %d dBm", host::mac_text(kStation).c_str(), kMeasStationDbm);
        // The TX power and sensitivity calibrations: the high-density thresholds
        // go to the firmware in the sensitivity table.
        sim::registry_set_integer(sim::test_adapter_handle(), "CalibrationActive", 1u << 2 | 1u << 14);
        // The registry values are written ahead of rxhost::start, so that they are in place when
        // the driver comes up.
        sim::registry_set_integer(sim::test_adapter_handle(), "EnableNmprStats", 1);
        sim::registry_set_integer(sim::test_adapter_handle(), "EnableNmprClkSyn", 1);
        // The PNC and BF service OIDs are the diagnostic tool's (restricted).
        sim::registry_set_integer(sim::test_adapter_handle(), "DiagnosticOidsEnabled", 1);
        // Hooked up before the start, so that the entries made while the driver starts are printed
        // too.
        host_.on_entry = [](const host::TimelineEntry& e) { scenario::print_entry(g_measOut, e); };
        ctx_ = rxhost::start(host_, *adapter_);
        // Without a context there is no miniport to pause or halt, so this path only unloads.
        if (ctx_ == nullptr) {
            measSay("the driver did not start");
            host_.unload();
            return finish(1);
        }
        const bool ok = play();
        // The air falls silent first; then the miniport is paused before it is halted, the order
        // NDIS 6 asks for. finish() calls stop() on the access points once more.
        for (auto& ap : aps_) ap->stop();
        host_.pause();
        host_.halt();
        host_.unload();
        measSay("measure scenario %s", ok ? "played to its end" : "did not go as expected");
        return finish(ok ? 0 : 1);
    }
    size_t frames() const { return pcap_.frames(); }

private:
    static constexpr air::Mac kStation = {0x02, 0x57, 0x56, 0xc0, 0x00, 0x05};

    // Speaks up on failure only and hands the verdict back, so that calls can be chained with &&.
    // In such a chain the first failure keeps the later steps from being looked at or printed.
    bool step(const char* what, bool good) {
        if (!good) measSay("%s: FAILED", what);
        return good;
    }
    // Copies the entries of one event from index `from` on. Being copies, they stay valid when the
    // list grows later.
    std::vector<HmacMeasureReport> reports(ULONG event, size_t from) const {
        std::vector<HmacMeasureReport> v;
        const auto& all = hmacStandinMeasureReports();
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].event == event) v.push_back(all[i]);
        return v;
    }
    // The command's id and length (its fields are the family's), and its first bytes.
    void printCommands(size_t from, uint8_t id, const char* name) {
        const auto& log = adapter_->command_log();
        for (size_t i = from; i < log.size(); ++i) {
            if (log[i].id != id) continue;
            std::string bytes;
            for (size_t k = 0; k < log[i].payload.size() && k < 8; ++k) {
                char h[4];
                std::snprintf(h, sizeof h, "%02x", log[i].payload[k]);
                bytes += h;
            }
            measSay("firmware: %s (0x%02X), %zu bytes, first %s", name, id, log[i].payload.size(), bytes.c_str());
        }
    }

    void printNotifications(size_t from) {
        const auto& n = adapter_->measure_notifications();
        for (size_t i = from; i < n.size(); ++i) {
            const auto& v = n[i];
            // The last field read below lies at bytes 96 to 99, so 100 bytes are the least a
            // notification needs.
            if (v.size() < 100) continue;
            // Byte 3 tells a start from a result. In a result the duration is in bytes 8 and 9,
            // low byte first: 0x64, 0x00 is 100 TU.
            if (v[3] == 0) {
                measSay("firmware: NTFY_MEASURE (0x75) start, slot %u, entry %u", v[0], v[2]);
            } else {
                measSay("firmware: NTFY_MEASURE (0x75) result, slot %u, channel %u, %u TU, basic map 0x%02x, "
                        "CCA busy %u us, %u frames heard, early end %u",
                        v[0], v[1], v[8] | v[9] << 8, v[24], measLe32(v, 12), measLe32(v, 20), measLe32(v, 96));
            }
        }
    }
    // Lets measurements() follow the firmware's progress between short runs. Only entries after
    // `from` count, so a result from an earlier phase cannot satisfy it.
    bool resultHeard(size_t from, uint8_t channel) const {
        const auto& n = adapter_->measure_notifications();
        for (size_t i = from; i < n.size(); ++i)
            if (n[i].size() >= 100 && n[i][3] == 1 && n[i][1] == channel) return true;
        return false;
    }

    // Two contiguous basic requests (36 now, 40 right after), started; radar
    // found on 40 while the radio listens there (the 802.11h service sets its
    // time in the channel table); the firmware's notifications and the two
    // reports, bit 3 of the map set on 40 by the driver.
    bool measurements() {
        // The marks are taken before the first request; taken later, they could miss the command
        // or a notification it sets off.
        const size_t commands = adapter_->command_log().size();
        const size_t notes = adapter_->measure_notifications().size();
        const size_t from = hmacStandinMeasureReports().size();
        auto request = [](UCHAR channel, ULONGLONG start, USHORT duration, USHORT token) {
            MEASUREMENT_REQUEST r{};
            r.kind = MMEAS_KIND_TGH;
            r.channel = channel;
            r.startTime = start;
            r.duration = duration;
            r.token = token;
            return r;
        };
        // A TU is 1024 us, so the second request starts at 102400 us, just where the first one's
        // 100 TU end. This is what lets both go into one command.
        MEASUREMENT_REQUEST a = request(36, 0, 100, 1), b = request(40, 100 * 1024, 50, 2);
        // Carries no channel or time, only the action that starts the two requests handed over
        // before it.
        MEASUREMENT_REQUEST go{};
        go.action = MMEAS_ACTION_START;
        const bool sent = hmacStandinMeasureRequest(ctx_->upperMac, &a, sizeof a) == STATUS_SUCCESS &&
                          hmacStandinMeasureRequest(ctx_->upperMac, &b, sizeof b) == STATUS_SUCCESS &&
                          hmacStandinMeasureRequest(ctx_->upperMac, &go, sizeof go) == STATUS_SUCCESS;
        measSay("802.11h: basic requests on 36 (100 TU) and 40 (50 TU, right after): %s", sent ? "taken" : "refused");
        if (!sent) return false;
        // 36's result in, and 10 ms more: the radio listens on 40.
        int waited = 0;
        // Steps of 1 ms catch 36's result soon after it comes. The limit of 390 plus the 10 ms
        // below keeps `waited` at 400 or less, so the closing run(400 - waited) is never negative:
        // a result after 105 steps leaves 285 ms.
        for (; waited < 390 && !resultHeard(notes, 36); ++waited) host_.run(1);
        host_.run(10);
        waited += 10;
        // Starts as a failure, so that a missed moment for the radar makes the last step fail
        // instead of being passed over.
        NTSTATUS radar = STATUS_UNSUCCESSFUL;
        // Both conditions matter: 36 must be finished and 40 not yet reported. Outside that span
        // the radar time would not fall within 40's measurement.
        if (resultHeard(notes, 36) && !resultHeard(notes, 40)) {
            radar = measRadarDetected(ctx_->upperMac, kMeasBand52, 40);
            measSay("802.11h: radar on 40 while it is measured: its time set (OID_ZWLAN_SUPPORTED_CHANNELS, "
                    "kind 5): %s",
                    radar == STATUS_SUCCESS ? "taken" : "refused");
        }
        host_.run(400 - waited);
        printCommands(commands, kMeasHcMeasure, "HC_MEASURE");
        // The two requests must reach the firmware as a single command, so a count of 2 fails just
        // as 0 does.
        unsigned measureCommands = 0;
        for (size_t i = commands; i < adapter_->command_log().size(); ++i)
            measureCommands += adapter_->command_log()[i].id == kMeasHcMeasure;
        printNotifications(notes);
        const auto done = reports(kMeasEvTghReport, from);
        bool radar36 = false, radar40 = false;
        for (const HmacMeasureReport& r : done) {
            // Zeroed for each report: one too short to hold the structure reads as channel 0 and
            // changes neither radar flag.
            MEASURE_TGH_REPORT t{};
            if (r.bytes.size() >= sizeof t) std::memcpy(&t, r.bytes.data(), sizeof t);
            measSay("upper MAC: status 0x%08X %s: channel %u, token %u, basic map 0x%02x%s",
                    static_cast<unsigned>(r.status), measStatusName(r.status), t.entry.request.channel,
                    t.entry.request.token, t.notification.basicMap,
                    (t.notification.basicMap & MMEAS_MAP_RADAR) ? " (radar)" : "");
            const bool radarBit = (t.notification.basicMap & MMEAS_MAP_RADAR) != 0;
            // Matched by the channel in the report and not by its position, so the order in which
            // the two arrive does not matter.
            if (t.entry.request.channel == 36) radar36 = radarBit;
            if (t.entry.request.channel == 40) radar40 = radarBit;
        }
        return step("one HC_MEASURE of two channels", measureCommands == 1) &&
               step("two 0x20030020 reports", done.size() == 2) &&
               step("bit 3 (radar) on 40 alone", radar == STATUS_SUCCESS && radar40 && !radar36);
    }

    // The CCX service's active beacon measurement on 40 with a frame
    // measurement beside it (one request frame, two sub-requests of one
    // window): the stored probe goes out there, ap-40 answers it, and the
    // report's frame table is set beside what the air carried on 40 while
    // the radio listened.
    bool ccxBeacon() {
        const auto& rxon = adapter_->firmware().rxon;
        if (!step("an RXON for the CCX phase", rxon.has_value())) return false;
        // The address comes from the RXON the firmware holds, so the probe and the identity below
        // name the station as it is actually configured.
        const std::array<uint8_t, 6> own = rxon->node;
        const std::array<uint8_t, 6> broadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        // The probe request the CCX service prepares: for "neighbour", at OFDM rates.
        std::vector<UCHAR> probe = {kMeasFcProbeRequest, 0, 0, 0};
        // The three addresses of a management frame in order: destination and BSSID are broadcast,
        // the source between them is our own.
        probe.insert(probe.end(), broadcast.begin(), broadcast.end());
        probe.insert(probe.end(), own.begin(), own.end());
        probe.insert(probe.end(), broadcast.begin(), broadcast.end());
        // Two bytes of sequence control, then the SSID element's id 0 and its length, 9 for
        // "neighbour". With the rates the probe comes to 24 + 2 + 9 + 10 = 45 bytes.
        probe.insert(probe.end(), {0, 0, 0, static_cast<UCHAR>(other_.ssid.size())});
        probe.insert(probe.end(), other_.ssid.begin(), other_.ssid.end());
        // Supported rates, element 1 with 8 entries, coded like home_.rates: 0x8c is a basic 6
        // Mb/s, 0x6c is 54 Mb/s.
        probe.insert(probe.end(), {1, 8, 0x8c, 0x12, 0x98, 0x24, 0xb0, 0x48, 0x60, 0x6c});
        const NTSTATUS stored =
            hmacStandinMeasurementBcnInfo(ctx_->upperMac, probe.data(), static_cast<USHORT>(probe.size()));
        measSay("CCX: the probe request for \"%s\" stored (OID_ZWLAN_MEASUREMENT_BCN_INFO, %zu bytes): %s",
                other_.ssid.c_str(), probe.size(), stored == STATUS_SUCCESS ? "taken" : "refused");
        MEASURE_CCX_FRAME f{};
        // The identity: the header of home-5's request frame to us.
        const UCHAR header[] = {0x08, 0x02, 0, 0};
        // 0x08, 0x02 is a data frame from the DS, so address 1 at offset 4 is the receiver,
        // address 2 at 10 the BSSID and address 3 at 16 the source, here home-5 again.
        std::memcpy(f.identity, header, sizeof header);
        std::memcpy(f.identity + 4, own.data(), 6);
        std::memcpy(f.identity + 10, home_.bssid.data(), 6);
        std::memcpy(f.identity + 16, home_.bssid.data(), 6);
        f.kind = MMEAS_KIND_CCX;
        f.token = 0x31;
        f.count = 2;
        // Both entries name channel 40 and 50 TU, so that they share one window; the step at the
        // end expects one command and one report for the pair.
        f.requests[0] = {0, 50, 40, MMEAS_TYPE_BEACON, 0, 1, {}, {}};  // beacon mode 1: active
        f.requests[1] = {0, 50, 40, kMeasCcxFrameType, 0, 0, {}, {}};
        const size_t commands = adapter_->command_log().size();
        const size_t notes = adapter_->measure_notifications().size();
        const size_t from = hmacStandinMeasureReports().size();
        // The air log is marked as well, so that earlier traffic on the channel is left out of the
        // comparison.
        const size_t airFrom = medium_.log().size();
        const NTSTATUS taken = hmacStandinRadioMeasurementRequest(ctx_->upperMac, &f, sizeof f);
        measSay("CCX: request frame, token 0x%02x: active beacon and frame measurement on 40, 50 TU at once: %s",
                f.token, taken == STATUS_SUCCESS ? "taken" : "refused");
        // Looked at only now, so that the outcome of both calls has been printed whichever was
        // refused.
        if (stored != STATUS_SUCCESS || taken != STATUS_SUCCESS) return false;
        host_.run(200);
        // The command as the firmware reads it: kind, channel entries, the frame.
        const dev::Dialect dialect = *dev::dialect_of_mac_type(dev::family_info(options_.family).mac_type);
        // The TX command sits behind 156 bytes of measure fields and its size depends on the
        // dialect, so the frame starts at 156 + 52 = 208 for Pirka and at 212 otherwise.
        const size_t txSize = dialect == dev::Dialect::Pirka ? 52 : 56;
        unsigned measureCommands = 0, attached = 0;
        for (size_t i = commands; i < adapter_->command_log().size(); ++i) {
            const auto& c = adapter_->command_log()[i];
            if (c.id != kMeasHcMeasure || c.payload.size() < 156 + txSize) continue;
            ++measureCommands;
            const auto& p = c.payload;
            const auto tx = dev::read_tx(dialect, std::span<const uint8_t>(p).subspan(156, txSize));
            // A header that cannot be read, or one without the frame flag, counts as a frame of 0
            // bytes and so can never match the probe.
            const unsigned frame = tx && (tx->tx_flags & MMEAS_TX_FLAG_FRAME) ? tx->frame_length : 0;
            // The sizes are compared before the bytes: std::equal runs over the whole probe and
            // would read past a shorter payload. With the 45-byte probe a Pirka command has to be
            // exactly 253 bytes.
            if (frame == probe.size() && p.size() == 156 + txSize + frame &&
                std::equal(probe.begin(), probe.end(), p.begin() + static_cast<long>(156 + txSize)))
                ++attached;
            measSay("firmware: HC_MEASURE (0x74), %zu bytes: kind %u, %u channel(s), channel %u flags 0x%02x, "
                    "a %u-byte frame attached",
                    p.size(), p[4], p[24] | p[25] << 8, p[32], p[33], frame);
        }
        printNotifications(notes);
        // The window the radio listened on 40, from the result's TSFs.
        uint64_t startTsf = 0, endTsf = 0;
        const auto& n = adapter_->measure_notifications();
        for (size_t i = notes; i < n.size(); ++i)
            if (n[i].size() >= 100 && n[i][3] == 1 && n[i][1] == 40) {
                // Low and high word of each TSF: the start at 4 and 16, the end at 36 and 40.
                startTsf = measLe64(n[i], 4, 16);
                endTsf = measLe64(n[i], 36, 40);
            }
        // TSF in microseconds, virtual time in 100 ns: a microsecond's margin each side.
        const auto simAt = [&](uint64_t tsf, int64_t margin) {
            return static_cast<uint64_t>(static_cast<int64_t>(sim::now()) -
                                         10 * static_cast<int64_t>(adapter_->tsf() - tsf) + margin);
        };
        const uint64_t windowStart = simAt(startTsf, -10), windowEnd = simAt(endTsf, 10);
        std::map<std::string, unsigned> heard;
        unsigned ourProbes = 0, toUs = 0;
        const auto& log = medium_.log();
        for (size_t i = airFrom; i < log.size(); ++i) {
            const air::Frame& a = log[i];
            // Ten bytes are an ACK without its FCS, the shortest frame to be counted; the first
            // byte is therefore there to be read below.
            if (a.band24 || a.channel != 40 || a.time < windowStart || a.time > windowEnd || a.bytes.size() < 10)
                continue;
            // The key is sender and kind, such as "ap-40 beacon"; the lookup after the reports has
            // to build it the same way. A std::map keeps the printed order steady.
            ++heard[a.from + " " + measFrameName(a.bytes[0])];
            if (a.from == "adapter" && a.bytes[0] == kMeasFcProbeRequest) ++ourProbes;
            // Address 1 is at byte 4. Asking for a full 24-byte header leaves out ACKs, which
            // carry our address there too but have no transmitter or BSSID to be listed by.
            const bool toOwn = a.bytes.size() >= 24 && std::equal(own.begin(), own.end(), a.bytes.begin() + 4);
            if (a.from == other_.name && toOwn) ++toUs;
        }
        std::string counts;
        for (const auto& [what, count] : heard)
            counts += (counts.empty() ? "" : ", ") + what + " x" + std::to_string(count);
        measSay("air: on 40 while the radio listened (%.3f to %.3f ms): %s", static_cast<double>(windowStart) / 10000.0,
                static_cast<double>(windowEnd) / 10000.0, counts.empty() ? "nothing" : counts.c_str());
        const auto done = reports(kMeasEvCcxReport, from);
        unsigned tableToUs = 0;
        for (const HmacMeasureReport& r : done) {
            MEASURE_CCX_REPORT t{};
            if (r.bytes.size() >= sizeof t) std::memcpy(&t, r.bytes.data(), sizeof t);
            measSay("upper MAC: status 0x%08X %s: channel %u, token 0x%02x, flags 0x%02x, frame table of %u",
                    static_cast<unsigned>(r.status), measStatusName(r.status), t.entry.request.channel,
                    t.entry.request.token, t.entry.flagsB, static_cast<unsigned>(t.frames.count));
            // The count is taken from the report's bytes, so the loop is also held to the size of
            // the array.
            for (ULONG k = 0; k < t.frames.count && k < MMEAS_FRAME_TABLE_ENTRIES; ++k) {
                const MEASURE_FRAME_ENTRY& e = t.frames.entries[k];
                air::Mac b{}, tx{};
                std::memcpy(b.data(), e.bssid, 6);
                std::memcpy(tx.data(), e.transmitter, 6);
                measSay("upper MAC:   BSSID %s, transmitter %s: %u frame(s), RSSI sum %u", host::mac_text(b).c_str(),
                        host::mac_text(tx).c_str(), static_cast<unsigned>(e.count), static_cast<unsigned>(e.rssiSum));
                // Only the entry with ap-40 as both BSSID and transmitter is set against toUs;
                // without one the value stays 0.
                if (b == other_.bssid && tx == other_.bssid) tableToUs = e.count;
            }
        }
        // Said only when such beacons were on the air, to explain why the table can show less than
        // the air line above.
        if (heard.count(other_.name + " " + measFrameName(kMeasFcBeacon)) != 0)
            measSay("upper MAC: the table counts what the RXON filter passed: ap-40's beacons (another BSS) stay out");
        // The third step asks for at least one answer, so the closing comparison cannot pass on 0
        // == 0.
        return step("one HC_MEASURE with the probe attached", measureCommands == 1 && attached == 1) &&
               step("the probe sent once on 40", ourProbes == 1) &&
               step("ap-40 answered it", toUs >= 1) &&
               step("one 0x20030030 whose table counts ap-40's frames to us", done.size() == 1 && tableToUs == toUs);
    }

    // The high-density parameters: applied (by HC_HD_TX_POWER on MAC type 0,
    // else by the calibration service) and reported.
    bool highDensity() {
        const size_t commands = adapter_->command_log().size();
        const size_t from = hmacStandinMeasureReports().size();
        HD_PARAMS p{};
        p.hdMode = 1;
        p.thresholdA = -70;
        p.thresholdB = -100;  // below the receiver's range
        p.txPower = 12;
        const NTSTATUS s = hmacStandinHdParams(ctx_->upperMac, &p, sizeof p);
        host_.run(20);
        measSay("high density: parameters {mode 1, thresholds -70 and -100 dBm, power limit 12}: %s",
                s == STATUS_SUCCESS ? "taken" : "refused");
        // MAC type 0's command: {u8 mode, i8 threshold A, i8 threshold B, u8 0}.
        for (size_t i = commands; i < adapter_->command_log().size(); ++i) {
            const auto& c = adapter_->command_log()[i];
            if (c.id != kMeasHcHdTxPower || c.payload.size() < 4) continue;
            // The thresholds travel as signed bytes: 0xBA is -70, 0x9C is -100. Without the cast
            // they would print as 186 and 156.
            measSay("firmware: HC_HD_TX_POWER (0x%02X) {mode %u, thresholds %d and %d dBm}", c.id, c.payload[0],
                    static_cast<int8_t>(c.payload[1]), static_cast<int8_t>(c.payload[2]));
        }
        // Each sensitivity table the firmware accepts is reported again (the
        // thresholds adapt every statistics period): the first is this one.
        const auto settings = reports(kMeasEvHdSettings, from);
        for (const HmacMeasureReport& r : settings) {
            HD_PARAMS q{};
            if (r.bytes.size() >= sizeof q) std::memcpy(&q, r.bytes.data(), sizeof q);
            measSay("upper MAC: status 0x%08X %s: thresholds %d and %d dBm", static_cast<unsigned>(r.status),
                    measStatusName(r.status), static_cast<int>(q.thresholdA), static_cast<int>(q.thresholdB));
        }
        // Asks for at least one report and not for an exact number, since the accepted tables that
        // follow are reported too.
        return step("the high-density report", s == STATUS_SUCCESS && !settings.empty());
    }

    // The weakest frame of home-5's BSS while the tracking runs: the station's.
    bool hiddenNode() {
        const size_t from = hmacStandinMeasureReports().size();
        HIDDEN_NODE_STATE on{};
        on.enable = MHD_HIDDEN_NODE_ENABLE;
        std::memcpy(on.bssid, home_.bssid.data(), 6);
        if (!step("hidden node on", hmacStandinHiddenNode(ctx_->upperMac, &on, sizeof on) == STATUS_SUCCESS))
            return false;
        // The times are in 100 ns units, so 10000 is 1 ms and the frames go out 10, 30, 50, 70 and
        // 90 ms from now. The 150 ms run after the loop covers them all.
        for (int i = 0; i < 5; ++i) {
            air::Frame f;
            f.channel = 36;
            f.band24 = false;
            f.mhz = 5180;
            f.rate_500k = 12;
            f.dbm = kMeasStationDbm;
            f.from = "station";
            // Data to the DS through home-5: address 1 the BSSID.
            f.bytes = {0x08, 0x01, 0, 0};
            f.bytes.insert(f.bytes.end(), home_.bssid.begin(), home_.bssid.end());
            f.bytes.insert(f.bytes.end(), kStation.begin(), kStation.end());
            f.bytes.insert(f.bytes.end(), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
            // The sequence number sits above the 4-bit fragment number. A new one for each frame
            // (0x00, 0x10 up to 0x40) keeps the receiver from taking them for repeats.
            f.bytes.insert(f.bytes.end(), {static_cast<uint8_t>(i << 4), 0});
            // An LLC/SNAP header with EtherType 0x0806 (ARP), followed by the 28 bytes an ARP body
            // has for IPv4 over Ethernet, left at zero.
            f.bytes.insert(f.bytes.end(), {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x06});
            f.bytes.insert(f.bytes.end(), 28, 0);
            medium_.send_at(sim::now() + 10000 * (10 + 20 * i), f);
        }
        host_.run(150);
        // Left all zero: the cleared enable field is what turns the tracking off.
        HIDDEN_NODE_STATE off{};
        if (!step("hidden node off", hmacStandinHiddenNode(ctx_->upperMac, &off, sizeof off) == STATUS_SUCCESS))
            return false;
        host_.run(10);
        const auto minima = reports(kMeasEvHiddenNode, from);
        // A missing or short report leaves 0 here, which cannot pass for the expected 10.
        LONG minimum = 0;
        for (const HmacMeasureReport& r : minima) {
            if (r.bytes.size() >= sizeof minimum) std::memcpy(&minimum, r.bytes.data(), sizeof minimum);
            measSay("upper MAC: status 0x%08X %s: minimum %ld (the station's %d dBm + 95)", static_cast<unsigned>(r.status),
                    measStatusName(r.status), static_cast<long>(minimum), kMeasStationDbm);
        }
        // The reported value is the level plus 95, so -85 dBm must give 10. home-5's own frames at
        // -55 dBm would give 40; a 10 therefore shows that the station was taken into account.
        return step("the hidden-node minimum", minima.size() == 1 && minimum == kMeasStationDbm + 95);
    }

    // Statistics at 300 ms and the clock sync, through the tunnel.
    bool nmpr() {
        host::AppClient app(host_);
        const size_t from = sim::status_indications().size();
        const host::AppClient::Result stats = host::nmpr_set_stats(app, true, 300);
        const host::AppClient::Result clock = host::nmpr_set_clock_sync(app, true);
        measSay("app: OID_ZELVO_NMPR_STATS_STATUS {1, 300 ms}: %s; OID_ZELVO_NMPR_CLOCK_SYNC_STATUS {1}: %s",
                host::status_name(stats.status).c_str(), host::status_name(clock.status).c_str());
        if (stats.status != NDIS_STATUS_SUCCESS || clock.status != NDIS_STATUS_SUCCESS) return false;
        // Printed for the reader only; an empty answer does not fail the phase.
        const auto q = host::nmpr_query_stats(app);
        if (q) measSay("app: statistics {enabled %u, format 0x%04X, period %u ms}", q->enabled, q->format, q->periodMs);
        // At a period of 300 ms one second has room for three reports, the number the step below
        // asks for.
        host_.run(1000);
        const host::AppClient::Result statsOff = host::nmpr_set_stats(app, false, 0);
        const host::AppClient::Result clockOff = host::nmpr_set_clock_sync(app, false);
        measSay("app: both off: %s, %s", host::status_name(statsOff.status).c_str(),
                host::status_name(clockOff.status).c_str());
        unsigned reportsSeen = 0, samplesSeen = 0, samplesNear = 0;
        const auto& all = sim::status_indications();
        for (size_t k = from; k < all.size(); ++k) {
            // The list holds the driver's other status indications too; those with another code,
            // or that do not unwrap, are passed over.
            if (all[k].code != NDIS_STATUS_MEDIA_SPECIFIC_INDICATION) continue;
            const auto p = host::nmpr_unwrap(all[k].buffer);
            if (!p) continue;
            if (p->code == host::kNmprEventStatistics) {
                std::string fault;
                const auto r = host::nmpr_decode_report(p->bytes, &fault);
                // A report that does not decode is printed with its fault and left out of the
                // count, so malformed ones cannot make up the three.
                if (!r) {
                    measSay("app: ZELVO_EVENT_NMPR_STATISTICS (0x19) malformed: %s", fault.c_str());
                    continue;
                }
                ++reportsSeen;
                measSay("app: ZELVO_EVENT_NMPR_STATISTICS (0x19): period %u us, busy %u us, back-off %u us, firmware "
                        "receive %u, TID 0 sent %u, medium %u us; totals: period %u us, firmware receive %u",
                        r->period[6], r->period[5], r->period[4], r->period[1], r->rows[0][0], r->rows[0][5],
                        r->totals[6], r->totals[1]);
            } else if (p->code == host::kNmprEventClockSync) {
                const auto s = host::nmpr_decode_sample(p->bytes);
                if (!s) continue;
                ++samplesSeen;
                // The receive stamp is in 100 ns units and the beacon's timestamp in microseconds,
                // hence the division. A stamp of 50000000 with a timestamp of 8249000 gives
                // 8249000 - 5000000 = 3249000 us. Both are made signed first, so that the
                // difference may be negative.
                const int64_t offset = static_cast<int64_t>(s->timestamp) - static_cast<int64_t>(s->receiveStamp / 10);
                // The stamp is made after the access point has put its time into the beacon, so
                // the difference may fall short of the offset but not exceed it. Accepted is
                // anything above 3248000 and up to 3250000 us.
                const bool near = offset <= kMeasTsfOffsetUs && offset > kMeasTsfOffsetUs - 2000;
                samplesNear += near;
                measSay("app: ZELVO_EVENT_NMPR_CLOCK_SYNC (0x20): stamp %llu, beacon TSF %llu: offset %lld us "
                        "(the AP's %lld)",
                        static_cast<unsigned long long>(s->receiveStamp), static_cast<unsigned long long>(s->timestamp),
                        static_cast<long long>(offset), static_cast<long long>(kMeasTsfOffsetUs));
            }
        }
        // Every decoded sample has to be near the offset, so a single one outside the range fails
        // the step.
        return step("statistics reports", reportsSeen >= 3) &&
               step("clock-sync samples beside the AP's offset", samplesSeen >= 5 && samplesNear == samplesSeen);
    }

    bool play() {
        host::WlanService os(host_);
        if (os.set_extsta() != NDIS_STATUS_SUCCESS) return false;
        host::ConnectRequest request;
        request.ssid = home_.ssid;
        measSay("OS: connect request for \"%s\": %s", request.ssid.c_str(),
                host::status_name(os.connect(request).status).c_str());
        // Up to 3000 turns of 10 ms, 30 s of virtual time, left as soon as the link is up.
        for (int t = 0; t < 3000 && !rxhost::media_connected(ctx_); ++t) host_.run(10);
        if (!step("connected to home-5", rxhost::media_connected(ctx_))) return false;
        host_.run(300);
        measSay("connected to home-5 on channel %u", adapter_->firmware().rxon ? adapter_->firmware().rxon->channel : 0);
        // Each phase is called on the left of && so that it runs even when an earlier one has
        // failed; with `ok` first it would be skipped.
        bool ok = measurements();
        ok = ccxBeacon() && ok;
        ok = highDensity() && ok;
        ok = hiddenNode() && ok;
        ok = nmpr() && ok;
        // PNC and BF (MAC types 2 to 6; on 0 and 1 the phase says there is none).
        ok = step("PNC and BF", wavrexPncPhase(host_, *adapter_, ctx_, g_measOut) == 0) && ok;
        measSay("OS: disconnect: %s", host::status_name(os.disconnect()).c_str());
        host_.run(200);
        return ok;
    }

    // The common way out once the adapter is plugged in. When the driver did not start, this is
    // the only place where the access points are stopped. The exit code passes through unchanged.
    int finish(int code) {
        for (auto& ap : aps_)
            if (ap) ap->stop();
        adapter_->attach_air(nullptr);
        return code;
    }

    // The order of the members matters, as they are destroyed from the last to the first: the host
    // goes before the adapter, the access points before the medium they were built on, and the
    // medium before the capture attached to it.
    MeasureScenarioOptions options_;
    air::PcapWriter pcap_;
    air::Medium medium_;
    std::unique_ptr<dev::Adapter> adapter_;
    air::ApConfig home_, other_;
    std::unique_ptr<air::AccessPoint> aps_[2];
    host::Ndis6Host host_;
    ADAPTER_CONTEXT* ctx_ = nullptr;
};

}  // namespace

int wavrexMeasureScenario(const MeasureScenarioOptions& options, std::FILE* out) {
    g_measOut = out;
    // Passes a way to make the Measure and not a finished one, so the capture writer is not
    // constructed until scenario::run calls the lambda.
    return scenario::run(out, options.pcap, [&] { return Measure(options); });
}
