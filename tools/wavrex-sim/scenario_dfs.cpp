// wavrex-sim --scenario dfs (see scenario_dfs.h).
#include "scenario_dfs.h"
#include "scenario_run.h"

#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "adaptationlayer/adlcommon/adlstatus.h"
#include "air/accesspoint.h"
#include "air/capture.h"
#include "air/medium.h"
#include "device/adapter.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmactgh/hmactgh.h"
#include "host/bsslist.h"
#include "host/vowevents.h"
#include "host/wlanservice.h"
#include "mmac/mmacal/mmacordinals.h"
#include "sim/indications.h"
#include "sim/machine.h"
#include "support/rx_host.h"

namespace {

// File scope, since both dfsSay() and the capture-less on_entry callback write to it.
// wavrexDfsScenario() sets it before a Dfs exists.
std::FILE* g_dfsOut = stdout;

// Declared apart from its definition because GCC takes the format attribute only on a declaration.
// With it the compiler checks the arguments against the format string.
void dfsSay(const char* format, ...) __attribute__((format(printf, 1, 2)));
void dfsSay(const char* format, ...) {
    va_list a;
    va_start(a, format);
    scenario::vsay(g_dfsOut, format, a);
    va_end(a);
}

using DfsEvent = air::ApConfig::Event;
using DfsMeasure = air::ApConfig::Event::Measure;
using DfsStart = air::ApConfig::Event::Start;
// First frame control byte of an 802.11 deauthentication frame: management type, subtype 12,
// protocol version 0.
constexpr uint8_t kDfsFcDeauth = 0xC0;
constexpr uint8_t kDfsInvalidChannel = 38;

const char* dfsTypeName(uint8_t type) {
    switch (type) {
        case 0: return "basic";
        case 1: return "CCA";
        case 2: return "RPI";
        default: return "?";
    }
}

// Plays one AP and one adapter on a simulated medium through a fixed run of 802.11h exchanges.
// Each step provokes the driver through the AP, lets simulated time pass with host_.run(), then
// judges the AP's logs, the driver's ordinals and the firmware's RXON. Logs only grow, so a step
// notes the size or count beforehand and looks at what came after.
class Dfs {
public:
    explicit Dfs(const DfsScenarioOptions& o) : options_(o), pcap_(o.pcap) {}

    int run() {
        // Leaves without finish(), which dereferences adapter_, still null at this point.
        if (!pcap_.ok()) {
            std::fprintf(stderr, "wavrex-sim: cannot write %s\n", options_.pcap.c_str());
            return scenario::kExitUsage;
        }
        // Attached before the AP starts, so that its first beacons are in the capture too.
        medium_.attach_capture(&pcap_);
        adapter_ = rxhost::plug(options_.family);
        adapter_->attach_air(&medium_);
        ap_config_.name = "dfs-52";
        ap_config_.ssid = "wavrex-dfs";
        ap_config_.bssid = {0x02, 0x57, 0x56, 0xdf, 0x00, 0x52};
        ap_config_.channel = 52;
        ap_config_.band24 = false;
        ap_config_.ds = false;
        ap_config_.erp.reset();
        // Rates in units of 500 kb/s, with 0x80 marking a basic rate: 0x80 | 12 is 6 Mb/s basic,
        // 108 is 54 Mb/s optional.
        ap_config_.rates = {0x80 | 12, 18, 0x80 | 24, 36, 0x80 | 48, 72, 96, 108};
        ap_config_.dbm = -60;
        // The defaults matter to later steps: association() expects a power constraint of 3 dB
        // from them, and radar() expects the move to end on channel 100.
        ap_config_.spectrum = air::ApConfig::Spectrum{};
        ap_ = std::make_unique<air::AccessPoint>(medium_, ap_config_);
        ap_->start();
        const auto& s = *ap_config_.spectrum;
        dfsSay("air: AP %s %s \"%s\" on channel %u, %d dBm: spectrum management, power constraint %u dB, "
               "station power %d..%d dBm, radar moves it to %u (count %u)",
               ap_config_.name.c_str(), host::mac_text(ap_config_.bssid).c_str(), ap_config_.ssid.c_str(),
               ap_config_.channel, ap_config_.dbm, s.power_constraint, s.min_power, s.max_power, s.new_channel,
               s.switch_count);
        host_.on_entry = [](const host::TimelineEntry& e) { scenario::print_entry(g_dfsOut, e); };
        ctx_ = rxhost::start(host_, *adapter_);
        // Without a context there is nothing to pause or halt, so only the unload remains.
        if (ctx_ == nullptr) {
            dfsSay("the driver did not start");
            host_.unload();
            return finish(1);
        }
        // The AP goes quiet before the driver is paused, halted and unloaded, in that order.
        // finish() then calls stop() on the AP a second time.
        const bool ok = play();
        ap_->stop();
        host_.pause();
        host_.halt();
        host_.unload();
        dfsSay("dfs scenario %s", ok ? "played to its end" : "did not go as expected");
        return finish(ok ? 0 : 1);
    }
    size_t frames() const { return pcap_.frames(); }

private:
    // Prints failures only and hands the verdict back, so checks can be chained. In a chain of &&
    // the checks after the first failure are neither made nor printed.
    bool step(const char* what, bool good) {
        if (!good) dfsSay("%s: FAILED", what);
        return good;
    }
    // Needs an RXON at the firmware, as it is dereferenced untested. Callers that may run without
    // one test rxon themselves.
    air::Mac me() const { return adapter_->firmware().rxon->node; }
    ULONG lowerOrdinal(ULONG n) const {
        // Starts at 0 because the result of the read is not looked at: an ordinal that could not
        // be read shows as 0.
        ULONG v = 0;
        mibOrdTblGet(fpGetMib(ctx_->lowerMac)->ordTbl, n, &v);
        return v;
    }
    ULONG upperOrdinal(ULONG n) const {
        ULONG v = 0;
        mibOrdTblGet(fpGetMib(ctx_->upperMac)->ordTbl, n, &v);
        return v;
    }
    // Takes the event by value, so the station filled in here stays out of the caller's copy,
    // which requests() alters and plays again. The answers have ms of simulated time to arrive
    // before this returns.
    void playEvent(DfsEvent e, uint64_t ms) {
        e.station = me();
        ap_->play(e);
        host_.run(ms);
    }
    // The AP's reading of the station's spectrum frames from `from` on; false when one was unsound.
    bool printRecords(size_t from) {
        bool sound = true;
        const auto& log = ap_->spectrum_log();
        for (size_t i = from; i < log.size(); ++i) {
            const auto& r = log[i];
            // Category 0 is spectrum management, where action 1 is a measurement report and action
            // 3 a TPC report. Anything else, such as a request echoed with category 0x80, goes to
            // the last branch.
            if (r.category == 0 && r.action == 1) {
                for (const auto& rep : r.reports) {
                    // A length of 3 covers just token, mode and type: the station measured nothing
                    // and the mode says why.
                    if (rep.length == 3)
                        dfsSay("AP: measurement report, dialog %u: token %u, %s, mode 0x%02x (%s)", r.dialog, rep.token,
                               dfsTypeName(rep.type), rep.mode,
                               rep.mode == 1 ? "late" : rep.mode == 2 ? "incapable" : "refused");
                    else
                        dfsSay("AP: measurement report, dialog %u: token %u, %s on %u for %u TU, result %u byte(s), "
                               "first 0x%02x",
                               r.dialog, rep.token, dfsTypeName(rep.type), rep.channel, rep.duration,
                               static_cast<unsigned>(rep.result.size()), rep.result.empty() ? 0 : rep.result[0]);
                }
            } else if (r.category == 0 && r.action == 3) {
                dfsSay("AP: TPC report, dialog %u: transmit power %d dBm, link margin %u dB", r.dialog, r.tpc_power,
                       r.link_margin);
            } else {
                dfsSay("AP: category 0x%02x action %u, dialog %u, %zu bytes", r.category, r.action, r.dialog,
                       r.body.size());
            }
            // An unsound record does not end the loop, so the rest are still printed.
            if (!r.problem.empty()) {
                dfsSay("AP: unsound: %s", r.problem.c_str());
                sound = false;
            }
        }
        return sound;
    }
    // Counts over the whole frame log, so callers compare with an earlier count. The 24 bytes are
    // the length of a management header; shorter frames are not looked at.
    size_t deauths() const {
        size_t n = 0;
        for (const auto& f : adapter_->frame_log()) n += f.frame.size() >= 24 && f.frame[0] == kDfsFcDeauth;
        return n;
    }
    // Also a running total since the start; radar() subtracts the count it took beforehand.
    size_t switchIndications() const {
        size_t n = 0;
        for (const auto& s : sim::status_indications()) {
            if (s.code != NDIS_STATUS_MEDIA_SPECIFIC_INDICATION) continue;
            const auto c = host::vow_code(s.buffer);
            if (c && *c == ZELVO_EVENT_TGH_RADAR_CHANNEL_SWITCH) ++n;
        }
        return n;
    }

    bool association() {
        const auto& caps = ap_->capability_log();
        if (!step("the association's power capability and channels", !caps.empty())) return false;
        // The newest association request, should there have been several.
        const auto& c = caps.back();
        std::string sets;
        bool has = false;
        for (const auto& [first, count] : c.channels) {
            // Compares with the first channel of each set only, so 52 has to begin a set to be
            // found.
            has |= first == ap_config_.channel;
            // The length is tested before appending, so the text can run a little past 60
            // characters; the later sets are then left out and "..." is printed.
            if (sets.size() < 60) sets += " " + std::to_string(first) + "/" + std::to_string(count);
        }
        dfsSay("AP: association request: power capability %d..%d dBm, %zu channel sets:%s%s; status %u", c.min, c.max,
               c.channels.size(), sets.c_str(), sets.size() >= 60 ? " ..." : "", c.status);
        dfsSay("driver: channel switches by the 802.11h service (ordinal 63 = %lu), power constraint %lu dB",
               static_cast<unsigned long>(upperOrdinal(MIB_ORD_TGH_CHANNEL_SWITCH_BY_BCS)),
               static_cast<unsigned long>(lowerOrdinal(MIB_ORD_POWER_CONSTRAINT)));
        // Read before the AP's value changes below, as the ordinal follows the beacons and would
        // then show 6.
        const bool first = lowerOrdinal(MIB_ORD_POWER_CONSTRAINT) == 3;
        ap_->config().spectrum->power_constraint = 6;
        host_.run(250);
        dfsSay("AP: power constraint now 6 dB; driver: %lu dB",
               static_cast<unsigned long>(lowerOrdinal(MIB_ORD_POWER_CONSTRAINT)));
        return step("association checks", c.status == 0 && has) && step("power constraint 3 dB", first) &&
               step("power constraint 6 dB", lowerOrdinal(MIB_ORD_POWER_CONSTRAINT) == 6);
    }

    // Four exchanges on the one connection: requests that can be measured, requests that cannot, a
    // TPC request and a malformed request. Each remembers the log's size in from and judges only
    // the records after it. A failure is kept in ok while the later exchanges still run.
    bool requests() {
        size_t from = ap_->spectrum_log().size();
        DfsEvent e;
        e.kind = DfsEvent::Kind::Measure;
        e.measures = {DfsMeasure{0, 0, DfsStart::Now, 30}, DfsMeasure{1, 0, DfsStart::Soon, 30},
                      DfsMeasure{2, 0, DfsStart::Now, 30}};
        dfsSay("AP: measurement request: basic now, CCA in 20 ms, RPI now, 30 TU each on 52");
        // Three measurements of 30 TU take about 92 ms in a row, so 600 ms leaves ample room for
        // the reports.
        playEvent(e, 600);
        bool ok = printRecords(from);
        size_t measured = 0;
        // A measured report has mode 0 and carries more than the 3 bytes of token, mode and type.
        for (size_t i = from; i < ap_->spectrum_log().size(); ++i)
            for (const auto& r : ap_->spectrum_log()[i].reports) measured += r.mode == 0 && r.length > 3;
        // The check stands before ok so that it is made, and its failure printed, even when ok is
        // already false.
        ok = step("three measured reports", measured == 3) && ok;
        from = ap_->spectrum_log().size();
        e.measures = {DfsMeasure{0, 0, DfsStart::Late, 30}, DfsMeasure{0, 0, DfsStart::Far, 30},
                      DfsMeasure{0, 36, DfsStart::Now, 900}};
        dfsSay("AP: measurement request: basic started 100 ms ago, basic past 24.5 s ahead, basic on 36 for 900 TU");
        playEvent(e, 100);
        ok = printRecords(from) && ok;
        // Packs the modes into one number, a hex digit each, in order of arrival: 1, 2, 2 gives
        // 0x1, 0x12, 0x122. Comparing it checks values, order and number at once; with the last
        // report missing it would be 0x12.
        unsigned modes = 0;
        for (size_t i = from; i < ap_->spectrum_log().size(); ++i)
            for (const auto& r : ap_->spectrum_log()[i].reports) modes = modes << 4 | r.mode;
        ok = step("late, incapable, incapable", modes == 0x122) && ok;
        from = ap_->spectrum_log().size();
        e.kind = DfsEvent::Kind::TpcRequest;
        dfsSay("AP: TPC request");
        playEvent(e, 50);
        ok = printRecords(from) && ok;
        // The size is compared first, which keeps the index into the log valid when no answer
        // came.
        ok = step("a TPC report", ap_->spectrum_log().size() == from + 1 && ap_->spectrum_log()[from].action == 3) && ok;
        from = ap_->spectrum_log().size();
        e.kind = DfsEvent::Kind::SpectrumRaw;
        // The 14 is the length of what follows it, so it has to change with the bytes after it.
        e.raw = {0, 0, 0x41, 38, 14, 9, 0x01, 0, 52, 0, 0, 0, 0, 0, 0, 0, 0, 30, 0};
        dfsSay("AP: measurement request with request mode 0x01 (reserved)");
        playEvent(e, 50);
        ok = printRecords(from) && ok;
        // The echo must match the request from its second byte on, the first being the category,
        // which comes back as 0x80. With both ends given, std::equal also fails on a different
        // length.
        const bool echoed = ap_->spectrum_log().size() == from + 1 && ap_->spectrum_log()[from].category == 0x80 &&
                            std::equal(e.raw.begin() + 1, e.raw.end(), ap_->spectrum_log()[from].body.begin() + 1,
                                       ap_->spectrum_log()[from].body.end());
        return step("the request echoed with 0x80", echoed) && ok;
    }

    bool radar() {
        const uint64_t bi = ap_config_.beacon_interval;
        medium_.add_radar(air::Medium::Radar{ap_config_.channel, sim::now_ms() + 20, 3, 50});
        dfsSay("air: radar on 52 from %llu ms, 3 bursts 50 ms apart",
               static_cast<unsigned long long>(sim::now_ms() + 20));
        // Taken before the bursts begin, so the indication of this switch cannot slip into the
        // starting count.
        const size_t before = switchIndications();
        // Up to 200 ms, enough for the bursts 20, 70 and 120 ms from now.
        for (unsigned t = 0; t < 20 && ap_->radar_found() == 0; ++t) host_.run(10);
        if (!step("the AP found the radar", ap_->radar_found() != 0)) return false;
        dfsSay("AP: radar found: channel switch announcement to %u, count %u", ap_->config().spectrum->new_channel,
               ap_->switch_count().value_or(0));
        // The countdown plus two beacon intervals for the move to settle. A TU is 1024
        // microseconds, hence the factor: with a count of 3 and an interval of 100 TU this is 5 *
        // 100 * 1024 / 1000 = 512 ms.
        host_.run(static_cast<uint64_t>(ap_config_.spectrum->switch_count + 2) * bi * 1024 / 1000);
        // 0 stands for no RXON and fails the check for channel 100.
        const unsigned channel = adapter_->firmware().rxon ? adapter_->firmware().rxon->channel : 0;
        dfsSay("AP on %u; driver: ZELVO_EVENT_TGH_RADAR_CHANNEL_SWITCH (0x15) x%zu, RXON on %u, media %s",
               ap_->config().channel, switchIndications() - before, channel,
               rxhost::media_connected(ctx_) ? "connected" : "disconnected");
        const size_t from = ap_->spectrum_log().size();
        DfsEvent e;
        e.kind = DfsEvent::Kind::TpcRequest;
        dfsSay("AP: TPC request on 100");
        playEvent(e, 50);
        // Media state alone could be stale; an answered TPC request shows that frames pass both
        // ways on the new channel.
        const bool answered = printRecords(from) && ap_->spectrum_log().size() == from + 1;
        return step("followed to 100", channel == 100 && switchIndications() == before + 1) &&
               step("connected on 100", rxhost::media_connected(ctx_) && answered);
    }

    // The AP's quiet element {count 2, period 2, 40 TU, offset 10 TU}: a TPC
    // request 5 ms into an interval is answered once the interval is over.
    bool quiet() {
        ap_->config().quiet = air::ApConfig::Quiet{2, 2, 40, 10};
        dfsSay("AP: quiet element: count 2, period 2, 40 TU from 10 TU past the TBTT");
        host_.run(600);
        const auto& intervals = ap_->quiet_intervals();
        // A start of 0 means that none was found.
        std::pair<uint64_t, uint64_t> next{};
        for (const auto& i : intervals)
            if (i.first > sim::now() + 20000) {
                next = i;
                break;
            }
        if (next.first == 0) {
            host_.run(300);
            for (const auto& i : intervals)
                if (i.first > sim::now() + 20000) {
                    next = i;
                    break;
                }
        }
        if (!step("a quiet interval to come", next.first != 0)) return false;
        // The division drops the part of a millisecond, so the request goes out 4 to 5 ms into the
        // interval: a gap of 23.7 ms gives 23 + 5 = 28 ms, 4.3 ms in. The interval lasts 40 TU,
        // about 41 ms, so most of it is still ahead.
        host_.run((next.first - sim::now()) / 10000 + 5);
        const size_t from = ap_->spectrum_log().size();
        DfsEvent e;
        e.kind = DfsEvent::Kind::TpcRequest;
        dfsSay("AP: TPC request 5 ms into the quiet interval %.3f..%.3f ms", next.first / 10000.0, next.second / 10000.0);
        playEvent(e, 100);
        const bool answered = ap_->spectrum_log().size() == from + 1;
        const uint64_t at = answered ? ap_->spectrum_log()[from].time : 0;
        dfsSay("AP: TPC report at %.3f ms (%s the interval)", at / 10000.0, at >= next.second ? "after" : "inside");
        // Removed, with time for beacons without it, so that quiet intervals do not disturb the
        // timing of the next step.
        ap_->config().quiet.reset();
        host_.run(400);
        return step("nothing sent inside the quiet interval", answered && at >= next.second);
    }

    // Announces a move the station cannot follow and checks that it ends the connection about when
    // the AP would leave. It has to come last, since no connection is left for another step.
    bool invalidAnnouncement() {
        const uint64_t bi = ap_config_.beacon_interval;
        const uint64_t due = ap_config_.spectrum->switch_count * bi * 1024 / 1000;
        DfsEvent e;
        e.kind = DfsEvent::Kind::Announce;
        e.channel = kDfsInvalidChannel;
        dfsSay("AP: channel switch announcement to %u (not one of the adapter's), count %u: the switch in %llu ms",
               kDfsInvalidChannel, ap_config_.spectrum->switch_count, static_cast<unsigned long long>(due));
        // Taken before the event is played, so the 20 ms spent in playEvent() count towards the
        // time measured.
        const uint64_t start = sim::now_ms();
        const size_t before = deauths();
        playEvent(e, 20);
        // Read while the countdown still runs: the status must already mark the connection as
        // ending.
        const ULONG status = upperOrdinal(MIB_ORD_CONNECTION_STATUS);
        dfsSay("driver: connection status (ordinal 55) 0x%08lX", static_cast<unsigned long>(status));
        // Ended: the deauthentication sent or the media gone, whichever comes first.
        uint64_t at = 0;
        // Steps of 1 ms give the end that resolution; the wait gives up 200 ms after the switch
        // was due.
        for (unsigned t = 0; t < due + 200 && at == 0; ++t) {
            host_.run(1);
            if (deauths() > before || !rxhost::media_connected(ctx_)) at = sim::now_ms() - start;
        }
        const size_t sent = deauths() - before;
        dfsSay("driver: the connection ended %llu ms after the announcement (the switch due at %llu ms, a beacon "
               "interval less from the first beacon's count), deauthentication %s",
               static_cast<unsigned long long>(at), static_cast<unsigned long long>(due), sent != 0 ? "sent" : "none");
        // A deauthentication may have ended the loop above with the media still connected, so up
        // to 3 s are allowed for the disconnect.
        for (unsigned t = 0; t < 3000 && rxhost::media_connected(ctx_); t += 10) host_.run(10);
        dfsSay("driver: media %s", rxhost::media_connected(ctx_) ? "connected" : "disconnected");
        const uint64_t interval = bi * 1024 / 1000;
        // The end may come from one beacon interval and 20 ms early to 20 ms late: with a count of
        // 3 and 100 TU, due is 307 and 185 to 327 ms pass. The lower bound is written as a sum
        // because the values are unsigned and a difference could wrap. deauths() is read anew, so
        // one sent during the last wait counts too.
        return step("marked as ending (0x80000005)", status == 0x80000005) &&
               step("ended when the AP left", at != 0 && at + interval + 20 >= due && at <= due + 20) &&
               step("one deauthentication at most", deauths() <= before + 1);
    }

    // Order matters: association() needs the AP's first power constraint, radar() leaves both
    // sides on 100 for the steps after it, and invalidAnnouncement() ends the connection. Once
    // connected, each step runs even if an earlier one failed.
    bool play() {
        host::WlanService os(host_);
        if (os.set_extsta() != NDIS_STATUS_SUCCESS) return false;
        host::ConnectRequest request;
        request.ssid = ap_config_.ssid;
        dfsSay("OS: connect request for \"%s\": %s", request.ssid.c_str(),
               host::status_name(os.connect(request).status).c_str());
        // At most 3000 * 10 ms, 30 s of simulated time, for scan, authentication and association.
        for (int t = 0; t < 3000 && !rxhost::media_connected(ctx_); ++t) host_.run(10);
        if (!step("connected to dfs-52", rxhost::media_connected(ctx_))) return false;
        host_.run(300);
        dfsSay("connected to dfs-52 on channel %u", adapter_->firmware().rxon ? adapter_->firmware().rxon->channel : 0);
        bool ok = association();
        ok = requests() && ok;
        ok = radar() && ok;
        ok = quiet() && ok;
        ok = invalidAnnouncement() && ok;
        dfsSay("OS: disconnect: %s", host::status_name(os.disconnect()).c_str());
        host_.run(200);
        return ok;
    }

    // Common end of run() once the adapter is plugged in; it takes the adapter off the air and
    // passes the exit code through.
    int finish(int code) {
        if (ap_) ap_->stop();
        adapter_->attach_air(nullptr);
        return code;
    }

    // Declaration order is also teardown order in reverse: host_ goes first, then the AP and the
    // adapter, then the medium they are attached to, and the capture the medium writes to last.
    DfsScenarioOptions options_;
    air::PcapWriter pcap_;
    air::Medium medium_;
    std::unique_ptr<dev::Adapter> adapter_;
    air::ApConfig ap_config_;
    std::unique_ptr<air::AccessPoint> ap_;
    host::Ndis6Host host_;
    ADAPTER_CONTEXT* ctx_ = nullptr;
};

}  // namespace

int wavrexDfsScenario(const DfsScenarioOptions& options, std::FILE* out) {
    g_dfsOut = out;
    // The lambda returns a temporary, which is built directly in its final place, so Dfs need not
    // be movable.
    return scenario::run(out, options.pcap, [&] { return Dfs(options); });
}
