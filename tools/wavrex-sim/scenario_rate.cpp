// wavrex-sim --scenario rate: the whole driver loaded by the NDIS 6 host on
// an a/b/g/n card, joined (the shared join on the air) to "rate-ap" (as HT
// unless --legacy), then 300 frames of 1500 bytes a second to it for 40 s
// in four phases: -45 dBm; from 6 s the level where two neighbouring rates
// of the station's both lose the largest part of their frames (found from
// the channel's loss); from 12 s a fade to -85 dBm and back, 1 dB every
// 250 ms; from 32 s Rician fading about -60 dBm (--fading: fading in every
// phase). Once the rate settles on HT the link quality asks for TID 0's
// block-ack agreement: the ADDBA exchange on the air and the upper MAC's
// count of agreements are printed as they come. A row every 500 ms: the
// level, the rate the rate control holds (entry 0 of the station's rate
// table as the firmware decoded it; on QNL the last data frame's), the
// table's LQ sequence, the frames the AP took, the frames acknowledged and
// the attempts on the air in the row's time, the link speed the operating
// system reads (Mbit/s), the goodput (the bits the AP took over the air
// time of our data frames' bits at their rates) and the best's (the mode
// with the most PHY rate x (1 - PER) at the level each of our frames met,
// over the same air time) and the best mode. Each phase's goodput from its
// second second beside the best's: below 90 % the run exits 1.
// With --sv (MAC types 1 to 6) the diagnostic OIDs are enabled and after each
// phase the operating system's diagnostic tool reads the text of the AP's
// link-quality table (OID_SV_LINK_QUAL_CMD) and the rate-scaling thresholds
// (OID_SV_TLC_THRESHOLDS). On MAC type 0 (QNL) the system then sleeps (the
// adapter paused, OID_PNP_SET_POWER D3): each frame the driver sends on its
// way down is printed as the firmware decoded it (it goes at the AP's lowest
// rate with the retry limits 7/7), then the system wakes (D0, restart).
#include "scenario_rate.h"
#include "scenario_run.h"

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adaptationlayer/adlcommon/adloids.h"
#include "air/dot11codes.h"
#include "air/accesspoint.h"
#include "air/capture.h"
#include "air/channel.h"
#include "air/medium.h"
#include "device/adapter.h"
#include "device/airtime.h"
#include "hmac/hmacal/hmacmib.h"
#include "mmac/mmaclinkquality/lqdiagnostics.h"
#include "host/wlanservice.h"
#include "sim/datapath.h"
#include "sim/eventlog.h"
#include "sim/registry.h"
#include "sim/sim.h"
#include "support/rx_host.h"

namespace {

std::FILE* g_rateOut = stdout;

void rateSay(const char* format, ...) __attribute__((format(printf, 1, 2)));
void rateSay(const char* format, ...) {
    va_list a;
    va_start(a, format);
    scenario::vsay(g_rateOut, format, a);
    va_end(a);
}

constexpr uint64_t kScanBudgetMs = 10000;
constexpr uint64_t kTrafficMs = 40000;
constexpr unsigned kFramesPerSecond = 300;
constexpr size_t kPayload = 1500;
constexpr uint64_t kRowMs = 500;
constexpr uint64_t kSettleMs = 1000;  // after a phase's start, before its goodput counts
constexpr double kGoodputShare = 0.9;  // of the best's, at least, in each phase
constexpr size_t kHeader = 24;
constexpr size_t kGoodputBytes = 1500 + kHeader + 8 + 4;  // the PSDU of a frame of the run
constexpr uint8_t kLlc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5};  // local experimental ether type
const air::Mac kBssid{0x02, 0x57, 0x56, 0x7A, 0x00, 0x01};
const air::Mac kPeer{0x02, 0x57, 0x56, 0xEE, 0x00, 0x01};  // a host behind the AP

// The phases: a strong link; a level where two neighbouring rates both lose
// part of their frames; a slow fade to -85 dBm and back (1 dB every 250
// ms); fading about -60 dBm.
enum class PhaseKind { Strong, Partial, Fade, Fading };
struct Phase {
    uint64_t from_ms;
    PhaseKind kind;
};
constexpr uint8_t kSkuAbgn = 0x70;  // the NVM's SKU byte: 2.4 GHz, 5 GHz, 802.11n
constexpr Phase kPhases[] = {{0, PhaseKind::Strong}, {6000, PhaseKind::Partial}, {12000, PhaseKind::Fade},
                             {32000, PhaseKind::Fading}};
constexpr int kStrongDbm = -45, kFadeLowDbm = -85, kFadingDbm = -60;
constexpr uint64_t kFadeStepMs = 250;
const air::Fading kFading{6, false, 300};  // Rician, K 6 dB, 300 ms coherence

// A data frame of the operating system to the AP's distribution system.
struct OsFrame {
    std::vector<uint8_t> bytes;
    MDL mdl{};
    NET_BUFFER nb{};
    NET_BUFFER_LIST list{};
    OsFrame(const air::Mac& own, uint32_t n) {
        bytes.assign(kHeader + sizeof kLlc + kPayload, 0);
        bytes[0] = 0x08;
        bytes[1] = air::kFcToDs;
        std::memcpy(&bytes[4], kBssid.data(), 6);
        std::memcpy(&bytes[10], own.data(), 6);
        std::memcpy(&bytes[16], kPeer.data(), 6);
        std::memcpy(&bytes[kHeader], kLlc, sizeof kLlc);
        uint8_t* payload = &bytes[kHeader + sizeof kLlc];
        for (size_t i = 0; i < kPayload; ++i) payload[i] = static_cast<uint8_t>(n + i);
        const ULONG length = static_cast<ULONG>(bytes.size());
        mdl = MDL{nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, bytes.data(), bytes.data(), length, 0};
        nb.CurrentMdl = nb.MdlChain = &mdl;
        nb.DataLength = length;
        list.FirstNetBuffer = &nb;
    }
};

air::ApConfig rate_ap(bool legacy) {
    air::ApConfig c;
    c.name = "rate-ap";
    c.bssid = kBssid;
    c.ssid = "rate-ap";
    c.dbm = kStrongDbm;
    if (legacy) {
        c.channel = 6;  // 802.11g: the DSSS/CCK and OFDM rates
        c.erp = 0;
        return c;
    }
    c.channel = 36;
    c.band24 = false;
    c.ds = false;
    c.capability = 0;
    c.rates = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
    c.ht = air::ApConfig::Ht{};  // 20 MHz, MCS 0-7
    c.wmm = true;                // an HT AP is a QoS AP: without WMM no station joins it as HT
    return c;
}

// The modes both sides have: the AP's HT MCS of one stream when the
// station's table is HT, else the AP's legacy rates.
std::vector<air::PhyMode> shared_modes(const air::ApConfig& c, bool ht) {
    std::vector<air::PhyMode> v;
    if (c.ht && ht) {
        for (uint8_t mcs = 0; mcs < 8; ++mcs) v.push_back({true, mcs, false, 0});
    } else {
        for (uint8_t r : c.rates) v.push_back({false, 0, false, static_cast<uint8_t>(r & 0x7F)});
    }
    std::sort(v.begin(), v.end(), [](const air::PhyMode& a, const air::PhyMode& b) {
        return air::phy_kbps(a) < air::phy_kbps(b);
    });
    return v;
}

std::string mode_name(const air::PhyMode& m) {
    char b[32];
    if (m.ht)
        std::snprintf(b, sizeof b, "MCS %u", m.mcs);
    else
        std::snprintf(b, sizeof b, "%g Mbit/s %s", m.rate_500k / 2.0,
                      m.rate_500k == 2 || m.rate_500k == 4 || m.rate_500k == 11 || m.rate_500k == 22 ? "CCK"
                                                                                                       : "OFDM");
    return b;
}

class Rate {
public:
    explicit Rate(const RateScenarioOptions& o) : options_(o), pcap_(o.pcap) {}

    int run() {
        if (!pcap_.ok()) {
            std::fprintf(stderr, "wavrex-sim: cannot write %s\n", options_.pcap.c_str());
            return 2;
        }
        medium_.attach_capture(&pcap_);
        // An a/b/g/n card (the factory image's SKU is a/b/g: no HT station then).
        dev::NvmParams nvm;
        nvm.sku = kSkuAbgn;
        adapter_ = rxhost::plug(options_.family, options_.msi);
        nicstart::program_factory_nvm(*adapter_, nvm);
        adapter_->attach_air(&medium_);
        rateSay("adapter %s (MAC type %u) on the PCI bus and on the air", adapter_->info().name,
                adapter_->info().mac_type);
        ap_ = std::make_unique<air::AccessPoint>(medium_, rate_ap(options_.legacy));
        const air::ApConfig& c = ap_->config();
        ap_->start();
        rateSay("air: AP %s %s \"%s\" on channel %u (%s), %d dBm, noise %d dBm", c.name.c_str(),
                host::mac_text(c.bssid).c_str(), c.ssid.c_str(), c.channel, c.ht ? "HT20, one stream" : "802.11g",
                c.dbm, c.noise_dbm);
        host_.on_entry = [](const host::TimelineEntry& e) { scenario::print_entry(g_rateOut, e); };
        if (options_.sv) sim::registry_set_integer(sim::test_adapter_handle(), "DiagnosticOidsEnabled", 1);
        ctx_ = rxhost::start(host_, *adapter_);
        if (ctx_ == nullptr) {
            rateSay("the driver did not start");
            host_.unload();
            return finish(1);
        }
        sim::set_receive_return(sim::ReturnMode::Later, [this](NET_BUFFER_LIST* l, ULONG flags) {
            host_.characteristics().ReturnNetBufferListsHandler(host_.adapter_context(), l, flags);
        });
        const bool joined = join();
        bool ok = joined && traffic();
        if (ok && adapter_->info().mac_type == 0) ok = sleep_and_wake();
        ap_->stop();
        host_.pause();
        host_.halt();
        host_.unload();
        rateSay("rate scenario %s%s", ok ? "played to its end" : "did not go as expected",
                ok && !goodputKept_ ? ", a phase's goodput below 90 % of the best's" : "");
        return finish(ok && goodputKept_ ? 0 : 1);
    }
    size_t frames() const { return pcap_.frames(); }

private:
    air::Mac own() const { return adapter_->firmware().rxon ? adapter_->firmware().rxon->node : air::Mac{}; }

    // The start of the connect scenario: the operating system's scan, then
    // the connection to the AP on the air.
    bool join() {
        host::WlanService os(host_);
        if (os.set_extsta() != NDIS_STATUS_SUCCESS) {
            rateSay("the extensible-station mode was refused");
            return false;
        }
        const std::string ssid = ap_->config().ssid;
        rateSay("OS: scan for the wildcard SSID and \"%s\"", ssid.c_str());
        const host::WlanService::Scan scan = os.scan({ssid}, kScanBudgetMs);
        if (scan.request != NDIS_STATUS_SUCCESS || !scan.confirmed) {
            rateSay("OS: no scan confirm");
            return false;
        }
        const bool ok = rxhost::join_on_air(host_, ctx_, *ap_, [](const char* what, NTSTATUS s) {
            rateSay("%s: 0x%08X", what, static_cast<unsigned>(s));
            return s == STATUS_SUCCESS;
        });
        rateSay("AP: the station %s is in state %u, association id %u", host::mac_text(own()).c_str(),
                static_cast<unsigned>(ap_->state(own())), ap_->aid(own()));
        return ok && ap_->state(own()) == air::AccessPoint::State::Associated;
    }

    // What the operating system reads as the link speed (units of 100 bit/s),
    // kept off the time line.
    double link_speed_mbps() {
        auto entry = std::move(host_.on_entry);
        host_.on_entry = nullptr;
        ULONG speed = 0, written = 0;
        const NDIS_STATUS s = host_.query(OID_GEN_LINK_SPEED, &speed, sizeof speed, &written);
        host_.on_entry = std::move(entry);
        return s == NDIS_STATUS_SUCCESS && written == sizeof speed ? speed / 10000.0 : -1;
    }
    ULONG agreements() const {
        ULONG v = 0;
        mibOrdTblGet(fpGetMib(ctx_->upperMac)->ordTbl, MIB_ORD_NUM_OF_BA_AGREEMENTS, &v);
        return v;
    }
    // The block-ack action frames on the air since the last look: the
    // station's ADDBA request, the AP's response, a DELBA.
    void agreement_frames() {
        constexpr uint8_t kFcAction = 0xD0, kCategoryBlockAck = 3;
        const auto& log = medium_.log();
        for (; actions_ < log.size(); ++actions_) {
            const auto& b = log[actions_].bytes;
            if (b.size() < kHeader + 9 || b[0] != kFcAction || b[kHeader] != kCategoryBlockAck) continue;
            if (actions_ > 0 && log[actions_ - 1].bytes == b) continue;  // a retry
            const uint8_t action = b[kHeader + 1];
            const bool fromAp = std::equal(kBssid.begin(), kBssid.end(), b.begin() + 10);
            if (action == 0)
                rateSay("air: ADDBA request from the station: token %u, TID %u, buffer %u", b[kHeader + 2],
                        (b[kHeader + 3] >> 2) & 0xF, (b[kHeader + 3] >> 6 | b[kHeader + 4] << 2) & 0x3FF);
            else if (action == 1 && b.size() >= kHeader + 9)
                rateSay("air: ADDBA response from the AP: token %u, status %s, buffer %u", b[kHeader + 2],
                        air::status_code_text(b[kHeader + 3] | b[kHeader + 4] << 8).c_str(), (b[kHeader + 5] >> 6 | b[kHeader + 6] << 2) & 0x3FF);
            else if (action == 2)
                rateSay("air: DELBA from the %s", fromAp ? "AP" : "station");
        }
        const ULONG n = agreements();
        if (n != agreements_) rateSay("upper MAC: block-ack agreements (ordinal 46): %lu", static_cast<unsigned long>(n));
        agreements_ = n;
    }

    // The firmware's link-quality table of the AP's station.
    const dev::Adapter::FirmwareTables::LinkQuality* table() const {
        const auto& fw = adapter_->firmware();
        for (const auto& [id, sta] : fw.stations) {
            if (!std::equal(kBssid.begin(), kBssid.end(), sta.address_block.begin())) continue;
            const auto lq = fw.link_quality.find(id);
            return lq == fw.link_quality.end() ? nullptr : &lq->second;
        }
        return nullptr;
    }

    // QNL: the rate of the row's last data frame command (the first attempt's).
    std::optional<dev::PhyRate> last_command_rate() const {
        const auto& log = adapter_->frame_log();
        for (size_t i = log.size(); i-- > 0;)
            if (log[i].tx && log[i].frame.size() >= kHeader && (log[i].frame[0] & 0x0C) == 0x08)
                return dev::phy_rate(log[i].tx->rate, true);
        return std::nullopt;
    }

    // QNL: each HC_RATE_SCALING the firmware took since the last row, as it decoded it.
    void print_rate_scaling() {
        const auto& log = adapter_->firmware().rate_scaling_log;
        for (; scaling_printed_ < log.size(); ++scaling_printed_) {
            const auto& t = log[scaling_printed_];
            std::string entries;
            for (size_t i = 0; i < t.entries.size(); ++i) {
                char e[24];
                std::snprintf(e, sizeof e, "%s%g>%u/%u", i == 0 ? "" : " ", dev::rate_500k(t.entries[i].code) / 2.0,
                              t.entries[i].fallback, t.entries[i].tries);
                entries += e;
            }
            rateSay("firmware: HC_RATE_SCALING selector %u (Mbit/s>fallback index/tries): %s", t.selector,
                    entries.c_str());
        }
    }

    // The diagnostic tool's view: the AP's table as text and the thresholds.
    bool sv_report(size_t phase) {
        SV_LINK_QUAL_TEXT text{};
        SV_RS_THRESHOLDS thresholds{};
        ULONG written = 0;
        const NDIS_STATUS a = host_.query(OID_SV_LINK_QUAL_CMD, &text, sizeof text, &written);
        if (a != NDIS_STATUS_SUCCESS || written != sizeof text) {
            rateSay("OS: OID_SV_LINK_QUAL_CMD after phase %zu: %s, %lu bytes", phase + 1, host::status_name(a).c_str(),
                    static_cast<unsigned long>(written));
            return false;
        }
        rateSay("OS: OID_SV_LINK_QUAL_CMD after phase %zu: station %u, MIMO end %u, antennas 0x%X/0x%X, "
                "aggregation %u us, %u frames", phase + 1, text.stationIndex, text.body4[1], text.body4[2],
                text.body4[3], text.body12[0] | text.body12[1] << 8, text.body12[3]);
        for (size_t k = 0; k < SV_LINK_QUAL_TEXT_ENTRIES; ++k) {
            char entry[SV_LINK_QUAL_TEXT_CHARS + 1] = {};
            std::memcpy(entry, text.text[k], SV_LINK_QUAL_TEXT_CHARS);
            rateSay("  entry %2zu: %s", k, entry);
        }
        written = 0;
        const NDIS_STATUS b = host_.query(OID_SV_TLC_THRESHOLDS, &thresholds, sizeof thresholds, &written);
        if (b != NDIS_STATUS_SUCCESS || written != sizeof thresholds) {
            rateSay("OS: OID_SV_TLC_THRESHOLDS: %s, %lu bytes", host::status_name(b).c_str(),
                    static_cast<unsigned long>(written));
            return false;
        }
        rateSay("OS: OID_SV_TLC_THRESHOLDS: srMinFail %lu, srMinPass %lu, htSrNoDecrease %lu%%, "
                "legacySrNoDecrease %lu%%, srForceDecrease %lu%%, srAllowIncrease %lu%%",
                static_cast<unsigned long>(thresholds.srMinFail), static_cast<unsigned long>(thresholds.srMinPass),
                static_cast<unsigned long>(thresholds.htSrNoDecrease),
                static_cast<unsigned long>(thresholds.legacySrNoDecrease),
                static_cast<unsigned long>(thresholds.srForceDecrease),
                static_cast<unsigned long>(thresholds.srAllowIncrease));
        return true;
    }

    // The modes the station's rate control chooses among: the AP's HT MCS
    // unless the host scales (MAC type 0: legacy rates only) or the AP is legacy.
    std::vector<air::PhyMode> station_modes() const {
        return shared_modes(ap_->config(), ap_->config().ht.has_value() && adapter_->info().mac_type != 0);
    }

    // Goodput (kbit/s: PHY rate x (1 - PER) of a frame of the run) of a mode
    // at a level, on a grid of quarter decibels, each computed once.
    double goodput(const air::PhyMode& m, double dbm) {
        const int at = static_cast<int>(std::lround(dbm * 4));
        const uint32_t key = (m.ht ? 0x100u : 0) | m.mcs << 9 | m.rate_500k;
        auto& row = goodputs_[key];
        if (const auto it = row.find(at); it != row.end()) return it->second;
        const double level = at / 4.0;
        return row[at] = air::phy_kbps(m) *
                         (1 - air::packet_error_rate(m, air::snr_db(level, ap_->config().noise_dbm, m), kGoodputBytes));
    }

    // The level where two neighbouring modes both lose the largest part of
    // their frames (the smaller of the slower's loss and the faster's delivery).
    int partial_level(std::string& what) {
        const std::vector<air::PhyMode> modes = station_modes();
        const auto per = [&](const air::PhyMode& m, int dbm) {
            return air::packet_error_rate(m, air::snr_db(dbm, ap_->config().noise_dbm, m), kGoodputBytes);
        };
        double best = -1;
        int level = kFadingDbm;
        for (int dbm = -88; dbm <= -50; ++dbm)
            for (size_t i = 1; i < modes.size(); ++i) {
                const double slower = per(modes[i - 1], dbm), faster = per(modes[i], dbm);
                if (std::min(slower, 1 - faster) <= best) continue;
                best = std::min(slower, 1 - faster);
                level = dbm;
                char b[96];
                std::snprintf(b, sizeof b, "%s loses %.0f %%, %s %.0f %%", mode_name(modes[i - 1]).c_str(), 100 * slower,
                              mode_name(modes[i]).c_str(), 100 * faster);
                what = b;
            }
        return level;
    }

    // The AP's level at a time of the traffic (ms).
    int level_at(uint64_t t, int partial) const {
        size_t phase = 0;
        for (size_t p = 0; p < std::size(kPhases); ++p)
            if (t >= kPhases[p].from_ms) phase = p;
        switch (kPhases[phase].kind) {
            case PhaseKind::Strong: return kStrongDbm;
            case PhaseKind::Partial: return partial;
            case PhaseKind::Fade: {
                const int steps = kStrongDbm - kFadeLowDbm;
                const int k = static_cast<int>((t - kPhases[phase].from_ms) / kFadeStepMs);
                return k <= steps ? kStrongDbm - k : std::min(kStrongDbm, kFadeLowDbm + (k - steps));
            }
            case PhaseKind::Fading: return kFadingDbm;
        }
        return kStrongDbm;
    }

    bool traffic() {
        bool svOk = true;
        const size_t first = ap_->msdus().size();
        size_t sent = 0, taken0 = first, frames0 = adapter_->frame_log().size(), air0 = medium_.log().size();
        size_t givenUp = 0;  // data frames the adapter gave up at their retry limit
        std::string partialWhat;
        const int partial = partial_level(partialWhat);
        if (options_.fading) ap_->set_fading(kFading);
        // The fading of our link to the AP as the AP's channel has it (the
        // same seed and the same rays: a function of time).
        air::Channel fade(air::link_seed(medium_.seed(), own(), kBssid));
        fade.set_fading(options_.fading ? std::optional<air::Fading>(kFading) : std::nullopt);
        // Per phase, after its first second: the bits the AP took, the air
        // time of our data frames' bits at their rates (ms), and the best's
        // goodput weighted by the same air time.
        std::vector<double> delivered(std::size(kPhases), 0), airtime(std::size(kPhases), 0),
            bestWeighted(std::size(kPhases), 0);
        const uint64_t start = sim::now();  // the traffic's time 0 (100-ns units)
        std::fprintf(g_rateOut, "%8s %9s %-22s %3s %6s %6s %8s %6s %8s %8s  %s\n", "time s", "level dBm",
                     "rate (Mbit/s, name)", "LQ", "taken", "acked", "attempts", "speed", "goodput", "best", "best rate");
        for (uint64_t t = 1; t <= kTrafficMs; ++t) {
            size_t phase = 0;
            for (size_t p = 0; p < std::size(kPhases); ++p)
                if (t - 1 >= kPhases[p].from_ms) phase = p;
            if (t - 1 == kPhases[phase].from_ms) {
                if (kPhases[phase].kind == PhaseKind::Partial)
                    rateSay("phase %zu: %d dBm, where %s", phase + 1, partial, partialWhat.c_str());
                if (kPhases[phase].kind == PhaseKind::Fading && !options_.fading) {
                    ap_->set_fading(kFading);
                    fade.set_fading(kFading);
                }
            }
            ap_->config().dbm = static_cast<int8_t>(level_at(t - 1, partial));
            for (; sent < t * kFramesPerSecond / 1000; ++sent) {
                frames_.push_back(std::make_unique<OsFrame>(own(), static_cast<uint32_t>(sent)));
                host_.send(&frames_.back()->list);
            }
            host_.run(1);
            agreement_frames();
            const bool phaseEnds = t == kTrafficMs || (phase + 1 < std::size(kPhases) && t == kPhases[phase + 1].from_ms);
            if (options_.sv && phaseEnds) svOk = sv_report(phase) && svOk;
            if (t % kRowMs != 0) continue;
            // The row's counts.
            const size_t taken = ap_->msdus().size() - taken0;
            size_t acked = 0, attempts = 0;
            const auto& log = adapter_->frame_log();
            for (size_t i = frames0; i < log.size(); ++i) {
                if (log[i].frame.size() < kHeader || (log[i].frame[0] & 0x0C) != 0x08) continue;
                if (log[i].status == 1)
                    ++acked;
                else
                    ++givenUp;
            }
            // Our data frames' air time (their bits at their PHY rates) and,
            // over the same air time, each mode's goodput at the level each
            // frame met: the row's best is the mode with the most.
            const std::vector<air::PhyMode> modes = station_modes();
            std::vector<double> modeGoodput(modes.size(), 0);
            double rowAirtime = 0;
            const auto& air = medium_.log();
            for (size_t i = air0; i < air.size(); ++i) {
                const air::Frame& f = air[i];
                if (f.from != "adapter" || f.bytes.size() < kHeader || (f.bytes[0] & 0x0C) != 0x08) continue;
                ++attempts;
                const air::PhyMode m = air::PhyMode::of(f);
                if (air::phy_kbps(m) == 0) continue;
                const double ms = 8.0 * static_cast<double>(f.bytes.size() + 4) / air::phy_kbps(m);
                rowAirtime += ms;
                const double dbm = level_at((f.time - std::min(f.time, start)) / 10000, partial) + fade.gain_db(f.time);
                for (size_t k = 0; k < modes.size(); ++k) modeGoodput[k] += ms * goodput(modes[k], dbm);
            }
            size_t bestMode = 0;
            for (size_t k = 1; k < modes.size(); ++k)
                if (modeGoodput[k] > modeGoodput[bestMode]) bestMode = k;
            const double best = rowAirtime > 0 ? modeGoodput[bestMode] / rowAirtime / 1000 : 0;  // Mbit/s
            const double bits = 8.0 * kGoodputBytes * static_cast<double>(taken);
            const double engine = rowAirtime > 0 ? bits / rowAirtime / 1000 : 0;
            taken0 = ap_->msdus().size();
            frames0 = log.size();
            air0 = air.size();
            if (t > kPhases[phase].from_ms + kSettleMs) {
                delivered[phase] += bits;
                airtime[phase] += rowAirtime;
                bestWeighted[phase] += best * rowAirtime;
            }
            // What the rate control chose: QNL's host gives each frame's rate
            // (the last data frame's command tells it), the others the
            // firmware's table (entry 0).
            const auto* lq = table();
            std::optional<dev::PhyRate> entry;
            if (adapter_->info().mac_type == 0) {
                entry = last_command_rate();
                print_rate_scaling();
            } else if (lq != nullptr) {
                entry = dev::phy_rate(lq->rates[0], false);
            }
            air::PhyMode chosen{};
            if (entry) chosen = {entry->modulation == dev::Modulation::Ht, entry->mcs, entry->bw40, entry->rate_500k};
            char rate[40];
            std::snprintf(rate, sizeof rate, "%.1f %s", entry ? air::phy_kbps(chosen) / 1000.0 : 0.0,
                          entry ? mode_name(chosen).c_str() : "-");
            std::fprintf(g_rateOut, "%8.1f %9d %-22s %3u %6zu %6zu %8zu %6.1f %8.1f %8.1f  %s\n",
                         static_cast<double>(t) / 1000.0, level_at(t - 1, partial), rate,
                         lq != nullptr ? lq->sequence : 0u, taken, acked, attempts, link_speed_mbps(), engine, best,
                         rowAirtime > 0 ? mode_name(modes[bestMode]).c_str() : "-");
            const auto num = [](double v) {
                char b[32];
                std::snprintf(b, sizeof b, "%.3f", v);
                return std::string(b);
            };
            const std::string bestName = rowAirtime > 0 ? mode_name(modes[bestMode]) : "-";
            scenario::record(sim::now(), scenario::format("row: %.1f s, %d dBm, %s, goodput %.1f, best %.1f %s",
                                                          static_cast<double>(t) / 1000.0, level_at(t - 1, partial),
                                                          rate, engine, best, bestName.c_str()),
                             {"sim",
                              "rate-row",
                              "",
                              {{"time_s", num(static_cast<double>(t) / 1000.0)},
                               {"level_dbm", std::to_string(level_at(t - 1, partial))},
                               {"rate_mbps", num(entry ? air::phy_kbps(chosen) / 1000.0 : 0.0)},
                               {"rate_name", entry ? mode_name(chosen) : "-"},
                               {"goodput_mbps", num(engine)},
                               {"best_mbps", num(best)},
                               {"best_name", bestName},
                               {"taken", std::to_string(taken)},
                               {"acked", std::to_string(acked)},
                               {"attempts", std::to_string(attempts)},
                               {"loss_pct", num(attempts != 0 ? 100.0 * double(attempts - std::min(acked, attempts)) /
                                                                    double(attempts)
                                                              : 0.0)},
                               {"speed_mbps", num(link_speed_mbps())}}});
        }
        host_.run(50);
        const auto& log = adapter_->frame_log();
        for (size_t i = frames0; i < log.size(); ++i)
            if (log[i].frame.size() >= kHeader && (log[i].frame[0] & 0x0C) == 0x08 && log[i].status != 1) ++givenUp;
        // Every frame once (a retry after a lost ACK is a duplicate the AP
        // drops), unless the adapter gave it up: A-MPDU members go again at
        // their first turn's rate while the search steps down after a fall.
        const size_t taken = ap_->msdus().size() - first;
        bool ok = taken <= sent && sent - taken <= givenUp && svOk;
        rateSay("AP: %zu MSDUs taken of the %zu sent, %zu given up by the adapter%s", taken, sent, givenUp,
                ok ? "" : ": FRAMES MISSING");
        static constexpr const char* kNames[] = {"-45 dBm", "two rates losing part", "fade to -85 dBm and back",
                                                 "fading about -60 dBm"};
        for (size_t p = 0; p < std::size(kPhases); ++p) {
            const double engine = airtime[p] > 0 ? delivered[p] / airtime[p] / 1000 : 0;
            const double best = airtime[p] > 0 ? bestWeighted[p] / airtime[p] : 0;
            const bool good = airtime[p] > 0 && engine >= kGoodputShare * best;
            rateSay("phase %zu (%s%s from %.0f s): goodput %.1f Mbit/s, the best's %.1f (%.0f %%)%s", p + 1,
                    kNames[static_cast<size_t>(kPhases[p].kind)], options_.fading ? ", fading" : "",
                    kPhases[p].from_ms / 1000.0, engine, best, best > 0 ? 100 * engine / best : 0.0,
                    good ? "" : ": BELOW 90 %");
            goodputKept_ = goodputKept_ && good;
        }
        return ok;
    }

    // QNL: the frames the driver sends while the device is in D3, each at
    // the AP's lowest rate with the limits 7/7, then the wake.
    bool sleep_and_wake() {
        constexpr uint8_t kLimitD3 = 7;
        uint8_t lowest = 0xFF;
        for (uint8_t r : ap_->config().rates) lowest = std::min<uint8_t>(lowest, r & 0x7F);
        const size_t from = adapter_->frame_log().size();
        const NDIS_STATUS s = host_.sleep();
        host_.run(100);
        rateSay("OS: the system sleeps (pause, OID_PNP_SET_POWER D3): %s", host::status_name(s).c_str());
        bool ok = s == NDIS_STATUS_SUCCESS;
        size_t frames = 0;
        const auto& log = adapter_->frame_log();
        for (size_t i = from; i < log.size(); ++i) {
            if (!log[i].tx || log[i].frame.empty()) continue;
            const auto r = dev::phy_rate(log[i].tx->rate, true);
            rateSay("firmware: in D3 a frame 0x%02X at %g Mbit/s, retry limits %u/%u", log[i].frame[0],
                    r ? r->rate_500k / 2.0 : 0.0, log[i].tx->retry_a, log[i].tx->retry_b);
            ok = ok && r && r->rate_500k == lowest && log[i].tx->retry_a == kLimitD3 && log[i].tx->retry_b == kLimitD3;
            ++frames;
        }
        const NDIS_STATUS w = host_.wake();
        host_.run(500);
        rateSay("OS: the system wakes (OID_PNP_SET_POWER D0, restart): %s", host::status_name(w).c_str());
        if (!ok || frames == 0) rateSay("D3: NOT AT THE LOWEST RATE WITH 7/7");
        return ok && frames != 0 && w == NDIS_STATUS_SUCCESS;
    }

    int finish(int code) {
        if (ap_) ap_->stop();
        adapter_->attach_air(nullptr);
        return code;
    }

    RateScenarioOptions options_;
    air::PcapWriter pcap_;
    air::Medium medium_;
    std::unique_ptr<dev::Adapter> adapter_;
    std::unique_ptr<air::AccessPoint> ap_;
    host::Ndis6Host host_;
    ADAPTER_CONTEXT* ctx_ = nullptr;
    std::vector<std::unique_ptr<OsFrame>> frames_;
    size_t actions_ = 0;    // the air log looked at for block-ack action frames
    ULONG agreements_ = 0;  // the upper MAC's count as last printed
    size_t scaling_printed_ = 0;
    bool goodputKept_ = true;  // every phase's goodput at 90 % of the best's
    std::map<uint32_t, std::map<int, double>> goodputs_;  // by mode, by quarter decibel
};

}  // namespace

int wavrexRateScenario(const RateScenarioOptions& options, std::FILE* out) {
    g_rateOut = out;
    return scenario::run(out, options.pcap, [&] { return Rate(options); });
}
