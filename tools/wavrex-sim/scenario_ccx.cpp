// wavrex-sim --scenario ccx (see scenario_ccx.h).
#include "scenario_ccx.h"
#include "scenario_run.h"

#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "adaptationlayer/adlcommon/adloids.h"
#include "air/accesspoint.h"
#include "air/capture.h"
#include "air/iappspoofer.h"
#include "air/medium.h"
#include "device/adapter.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "host/appclient.h"
#include "host/bsslist.h"
#include "host/wlanservice.h"
#include "sim/registry.h"
#include "sim/datapath.h"
#include "support/rx_host.h"
#include "wavrex-sim/apfile.h"
#include "wvx/ndisoid.h"

namespace {

// Puts the driver, a simulated host and two APs through a fixed series of roams, and judges each
// stage by setting what the APs logged against the policy manager's own state. run() builds the
// air, the adapter and the APs, starts the driver, lets play() advance virtual time stage by
// stage, then takes everything down whatever the result. play() stops at the first stage that
// deviates, since each stage starts from the association the one before it left. The output stream
// and the recorded scan requests are file-wide because the event recorder is a plain function with
// no object to reach, so two runs must not overlap.
std::FILE* g_ccxOut = stdout;

// The attribute has the compiler check each call's arguments against its format. It sits on a
// separate declaration because GCC does not take it there on a definition.
void ccxSay(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ccxSay(const char* format, ...) {
    va_list a;
    va_start(a, format);
    scenario::vsay(g_ccxOut, format, a);
    va_end(a);
}

// views() puts the view number into the first bytes of the request and prints the reply from byte
// 16 on.
constexpr ULONG kViewHeader = 16, kViewBytes = 16384;
constexpr ULONG kSvReplyBytes = 65536;
// Where the APs' time lines put what they do (ms from their start).
constexpr uint64_t kFadeAtMs = 15000, kRecoverAtMs = 24000, kDirectedRoamAtMs = 27000;
// The first octet 0x02 marks a locally administered address, so it cannot equal a vendor-assigned
// one.
const air::Mac kSpoofer{0x02, 0x66, 0x66, 0x66, 0x66, 0x66};

// The policy's refresh scans: the channels each asked for.
std::vector<std::vector<UCHAR>> g_ccxScans;
// The payload is a head followed by entryCount entries. Head and entries are copied out with
// memcpy, so nothing depends on the payload's alignment.
NTSTATUS ccxRecordScan(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    if (e->payload == nullptr || e->length < sizeof(POLICY_SCAN_REQUEST_HEAD)) return STATUS_SUCCESS;
    POLICY_SCAN_REQUEST_HEAD h;
    std::memcpy(&h, e->payload, sizeof h);
    std::vector<UCHAR> channels;
    for (ULONG i = 0; i < h.entryCount; ++i) {
        const size_t at = sizeof h + i * sizeof(POLICY_SCAN_REQUEST_ENTRY);
        // The count is only the payload's claim, so each entry must also fit the event's length.
        // With a count of 3 and room for two entries, the loop ends at i = 2 and two channels are
        // recorded.
        if (at + sizeof(POLICY_SCAN_REQUEST_ENTRY) > e->length) break;
        POLICY_SCAN_REQUEST_ENTRY entry;
        std::memcpy(&entry, static_cast<const UCHAR*>(e->payload) + at, sizeof entry);
        channels.push_back(entry.channel);
    }
    // A request without entries is kept as an empty list, which play() then counts as a scan that
    // did not ask for the neighbour's channel.
    g_ccxScans.push_back(std::move(channels));
    return STATUS_SUCCESS;
}

// {1, 11} becomes "1,11"; an empty list becomes "none".
std::string ccxChannels(const std::vector<UCHAR>& c) {
    std::string s;
    for (UCHAR v : c) s += (s.empty() ? "" : ",") + std::to_string(v);
    return s.empty() ? "none" : s;
}

class Ccx {
public:
    explicit Ccx(const CcxScenarioOptions& o) : options_(o), pcap_(o.pcap) {}

    int run() {
        // This return bypasses finish(), which dereferences adapter_, still null at this point.
        if (!pcap_.ok()) {
            std::fprintf(stderr, "wavrex-sim: cannot write %s\n", options_.pcap.c_str());
            return scenario::kExitUsage;
        }
        medium_.attach_capture(&pcap_);
        // The list outlives a Ccx object, so requests from an earlier run would otherwise be
        // judged in this one.
        g_ccxScans.clear();
        // Written before the driver starts, so that the values are in place whenever it reads its
        // configuration.
        for (const auto& [name, value] : std::vector<std::pair<const char*, uint32_t>>{
                 {"CcxApAssistedRoaming", 1}, {"DiagnosticOidsEnabled", 1}, {"RoamScanTooOldSec", 5},
                 {"RoamIdleTimeoutSec", 10}})
            sim::registry_set_integer(sim::test_adapter_handle(), name, value);
        adapter_ = rxhost::plug(options_.family);
        adapter_->attach_air(&medium_);
        // Has to come before the APs are built: their constructor is given configs_, and the line
        // printed for each AP dereferences the CCX version set there.
        configure();
        for (size_t i = 0; i < 2; ++i) {
            aps_[i] = std::make_unique<air::AccessPoint>(medium_, configs_[i]);
            aps_[i]->start();
            ccxSay("air: AP %s %s \"%s\" on channel %u, %d dBm, CCX version %u, %zu neighbour(s)",
                   configs_[i].name.c_str(), host::mac_text(configs_[i].bssid).c_str(), configs_[i].ssid.c_str(),
                   configs_[i].channel, configs_[i].dbm, static_cast<unsigned>(*configs_[i].ccx_version),
                   configs_[i].neighbors.size());
        }
        // Set before the start so that the entries of the driver's start-up are printed too.
        host_.on_entry = [](const host::TimelineEntry& e) { scenario::print_entry(g_ccxOut, e); };
        ctx_ = rxhost::start(host_, *adapter_);
        if (ctx_ == nullptr) {
            ccxSay("the driver did not start");
            host_.unload();
            return finish(1);
        }
        // The host gives back the IAPP frames indicated to it.
        sim::set_receive_return(sim::ReturnMode::Later, [this](NET_BUFFER_LIST* l, ULONG flags) {
            host_.characteristics().ReturnNetBufferListsHandler(host_.adapter_context(), l, flags);
        });
        // Possible only once ctx_ exists, so scan requests made during the start itself are not
        // recorded.
        fpRegisterEvent(ctx_->upperMac, HMAC_EV_SCAN_TRIGGER, HMAC_NUM_SERVICES, ccxRecordScan);
        const bool ok = play();
        // The APs go quiet before the driver is taken down. Pause precedes halt because NDIS halts
        // a miniport only from its paused state.
        for (auto& ap : aps_) ap->stop();
        host_.pause();
        host_.halt();
        host_.unload();
        ccxSay("ccx scenario %s", ok ? "played to its end" : "did not go as expected");
        return finish(ok ? 0 : 1);
    }
    size_t frames() const { return pcap_.frames(); }

private:
    void configure() {
        using K = air::ApConfig::Event::Kind;
        for (size_t i = 0; i < 2; ++i) {
            configs_[i] = apfile::connect_aps()[i];
            configs_[i].timeline.clear();
            configs_[i].ccx_version = 4;
            // Its type-11 element beside the version.
            configs_[i].raw.push_back({221, {0x00, 0x40, 0x96, 0x0B, 0x01}, air::Carry::Both});
        }
        // References, so the edits below land in configs_ itself.
        air::ApConfig& home1 = configs_[0];
        air::ApConfig& home2 = configs_[1];
        home1.dbm = -45;
        home2.channel = 11;
        home2.dbm = -52;
        // Its neighbour: home-2 on channel 11.
        air::ApConfig::Neighbor n2;
        n2.bssid = home2.bssid;
        n2.channel = 11;
        n2.rf = std::array<int8_t, 6>{-80, 15, 15, 6, -70, 0};
        n2.third = 1;
        home1.neighbors = {n2};
        // The levels make the first roam: home-1 sinks to -85 dBm between 15000 and 17000 ms, 33
        // dB below home-2's -52. At 24000 ms it is back at -40, 12 dB above home-2, three seconds
        // before home-2 sends its directed roam at 27000.
        air::ApConfig::Event fade;
        fade.at_ms = kFadeAtMs;
        fade.kind = K::Fade;
        fade.dbm = -85;
        fade.over_ms = 2000;
        air::ApConfig::Event recover;
        recover.at_ms = kRecoverAtMs;
        recover.kind = K::Level;
        recover.dbm = -40;
        home1.timeline = {fade, recover};
        // Its directed roam names home-1 and itself.
        air::ApConfig::Neighbor n1;
        n1.bssid = home1.bssid;
        // Written out here, while home-1's own channel comes from apfile::connect_aps(); the two
        // have to agree.
        n1.channel = 1;
        n1.rf = std::array<int8_t, 6>{-80, 15, 15, 6, -70, 0};
        air::ApConfig::Neighbor self = n2;
        home2.neighbors = {n1, self};
        air::ApConfig::Event roam;
        roam.at_ms = kDirectedRoamAtMs;
        roam.kind = K::DirectedRoam;
        home2.timeline = {roam};
    }
    // The index of the serving AP, or -1. Three views must agree: the BSSID in the firmware's
    // RXON, the AP's state for that RXON's node address, and the driver's media state. During a
    // roam they can differ, which gives -1.
    int associated() const {
        // The AP left behind by a reassociation still counts the station as
        // its own: the one the radio is tuned to is the station's.
        if (!adapter_->firmware().rxon) return -1;
        const dev::RxonView& rxon = *adapter_->firmware().rxon;
        for (int i = 0; i < 2; ++i)
            if (rxon.bssid == configs_[i].bssid && aps_[i]->state(rxon.node) == air::AccessPoint::State::Associated &&
                rxhost::media_connected(ctx_))
                return i;
        return -1;
    }
    // All zeros until the firmware has received an RXON.
    air::Mac station() const { return adapter_->firmware().rxon ? adapter_->firmware().rxon->node : air::Mac{}; }
    // Looked up afresh on each call and dereferenced by the callers without a check, so it is for
    // use only between a successful start and the halt.
    POLICY_MANAGER_CONTEXT* policy() const {
        return reinterpret_cast<POLICY_MANAGER_CONTEXT*>(fpGetServiceByName(ctx_->upperMac, HPOLICY_SERVICE_NAME));
    }
    // Steps virtual time by 10 ms until done() holds or the budget is spent. A condition that
    // already holds costs no time, and the last call catches one met in the final step. done()
    // runs many times, so it must only look, not change anything.
    template <typename Done>
    bool until(uint64_t budgetMs, Done done) {
        for (uint64_t t = 0; t < budgetMs && !done(); t += 10) host_.run(10);
        return done();
    }
    // Asks for the policy's state as well as the link, since the association can be up before the
    // policy manager has reached its applied state.
    bool settledAt(int ap, uint64_t budgetMs = 30000) {
        return until(budgetMs, [&] { return associated() == ap && policy()->state == POLICY_MANAGER_POLICY_APPLIED; });
    }
    const char* at() const {
        const int a = associated();
        return a < 0 ? "none" : configs_[a].name.c_str();
    }

    // Prints what AP `ap` read of the IAPP frames from `from` on; their number.
    size_t reports(int ap, size_t from) {
        const auto& log = aps_[ap]->iapp_log();
        for (size_t i = from; i < log.size(); ++i) {
            const air::AccessPoint::IappRecord& r = log[i];
            std::string text = "IAPP 0x" + hex(r.type) + "/0x" + hex(r.subtype) + " from " + host::mac_text(r.station);
            if (r.last_ap)
                text += ": last AP " + host::mac_text(r.last_ap->bssid) + " channel " + std::to_string(r.last_ap->channel) +
                        " \"" + r.last_ap->ssid + "\" " + std::to_string(r.last_ap->seconds) + " s ago";
            if (r.roam_reason) text += ": roaming reason " + std::to_string(*r.roam_reason);
            if (r.rogue) text += ": rogue " + host::mac_text(r.rogue->bssid) + " code " + std::to_string(r.rogue->code);
            if (!r.problem.empty()) text += " (malformed: " + r.problem + ")";
            ccxSay("air: %s read %s", configs_[ap].name.c_str(), text.c_str());
        }
        // Callers add this to the index they passed, so each record is printed once: from 0 with
        // one record in the log returns 1, and the next call starts at record 1. An index past the
        // log's end would wrap around.
        return log.size() - from;
    }
    static std::string hex(uint8_t v) {
        // Two digits and the terminator; a uint8_t never needs more.
        char b[3];
        std::snprintf(b, sizeof b, "%02X", v);
        return b;
    }
    // The newest record of that type, or null. It searches the whole log, so waiting for non-null
    // only works for the first record of a type at that AP. The pointer refers into the AP's log:
    // use it before time runs on.
    const air::AccessPoint::IappRecord* lastRecord(int ap, uint8_t type) const {
        const auto& log = aps_[ap]->iapp_log();
        for (auto it = log.rbegin(); it != log.rend(); ++it)
            if (it->type == type) return &*it;
        return nullptr;
    }

    bool play() {
        host::WlanService os(host_);
        if (os.set_extsta() != NDIS_STATUS_SUCCESS) return false;
        host::ConnectRequest request;
        request.ssid = configs_[0].ssid;
        // The status is only printed; whether the connection came about is decided by settledAt(0)
        // below.
        ccxSay("OS: connect request for \"%s\": %s", request.ssid.c_str(),
               host::status_name(os.connect(request).status).c_str());
        if (!settledAt(0)) return false;
        ccxSay("associated with %s", at());
        // The report after the first association: no AP before it, the reason alone.
        if (!until(2000, [&] { return lastRecord(0, 0x30) != nullptr; })) return false;
        size_t seen1 = 0, seen2 = 0;
        seen1 += reports(0, seen1);
        const auto* first = lastRecord(0, 0x30);
        // roam_reason is optional, and an absent one compares unequal, so a report without a
        // reason fails here too.
        if (first->last_ap || first->roam_reason != HPOLICY_CONN_REASON_FIRST_ASSOCIATION) return false;

        // The roam-scan timer asks home-1 for its neighbours.
        if (!until(10000, [&] { return policy()->neighborList.count != 0; })) return false;
        seen1 += reports(0, seen1);
        // A reference to the policy's live list, not a copy. Entry 0 may be read because the wait
        // above ended with a count other than zero.
        const S51_NEIGHBOR_LIST& list = policy()->neighborList;
        ccxSay("policy: neighbour list of %u: %s channel %u", static_cast<unsigned>(list.count),
               host::mac_text(air::Mac{list.entries[0].key.bssid[0], list.entries[0].key.bssid[1],
                                       list.entries[0].key.bssid[2], list.entries[0].key.bssid[3],
                                       list.entries[0].key.bssid[4], list.entries[0].key.bssid[5]})
                   .c_str(),
               list.entries[0].channel);

        // home-1 fades: the refresh scans the neighbour's channel, the roam follows.
        const size_t scans = g_ccxScans.size();
        // The budget counts from now but the fade from the AP's start, so the full 15000 ms plus
        // 20000 for the roam is enough however much time has already passed.
        const bool roamed2 = settledAt(1, kFadeAtMs + 20000);
        // The refresh asks for the neighbour's channel alone.
        bool neighbourOnly = g_ccxScans.size() > scans;
        // Runs before the roam's result is looked at, so the requests are printed even when the
        // roam failed.
        for (size_t i = scans; i < g_ccxScans.size(); ++i) {
            ccxSay("policy: scan request for channels %s", ccxChannels(g_ccxScans[i]).c_str());
            // One deviating request is enough to fail: {11} passes, while {1, 11} or an empty list
            // does not.
            neighbourOnly = neighbourOnly && g_ccxScans[i] == std::vector<UCHAR>{static_cast<UCHAR>(configs_[1].channel)};
        }
        if (!roamed2) {
            ccxSay("policy: state %u, roam state %u, triggers 0x%X", static_cast<unsigned>(policy()->state),
                   static_cast<unsigned>(policy()->roamState), static_cast<unsigned>(policy()->activeRoamTriggers));
            return false;
        }
        if (!neighbourOnly) return false;
        ccxSay("associated with %s", at());
        if (!until(2000, [&] { return lastRecord(1, 0x30) != nullptr; })) return false;
        seen2 += reports(1, seen2);
        const auto* roamed = lastRecord(1, 0x30);
        if (!roamed->last_ap || roamed->last_ap->bssid != configs_[0].bssid) return false;

        // home-1 is strong again; home-2's directed roam sends the station back.
        if (!settledAt(0, kDirectedRoamAtMs + 20000)) return false;
        ccxSay("associated with %s (connection reason %u)", at(), static_cast<unsigned>(policy()->connectionReason));
        // Waits for the log to grow, because home-1 already holds a 0x30 record from the first
        // association and a search by type would succeed at once.
        if (!until(2000, [&] { return aps_[0]->iapp_log().size() > seen1; })) return false;
        seen1 += reports(0, seen1);
        // If the new record were of another type, this would find the first association's report,
        // which names no last AP, and the check below would fail.
        const auto* back = lastRecord(0, 0x30);
        if (!back->last_ap || back->last_ap->bssid != configs_[1].bssid ||
            back->roam_reason != HPOLICY_CONN_REASON_DIRECT_ROAM)
            return false;

        // Another station's directed roam in home-1's name changes nothing.
        host_.run(2000);
        air::IappSpoofer spoofer(medium_, kSpoofer, {configs_[0].channel, true}, -40);
        // Compared with the later count rather than with zero, as the genuine directed roam may
        // have left entries in the list.
        const ULONG directed = policy()->directedRoamList.count;
        // The frame carries home-1's own neighbour list, which names home-2, so a driver that
        // obeyed it would leave home-1 and associated() would no longer be 0.
        spoofer.send_directed_roam(station(), configs_[0].bssid, configs_[0].neighbors);
        host_.run(3000);
        ccxSay("air: %s sent a directed roam in %s's name; policy: directed-roam list of %u, associated with %s",
               host::mac_text(kSpoofer).c_str(), configs_[0].name.c_str(),
               static_cast<unsigned>(policy()->directedRoamList.count), at());
        if (associated() != 0 || policy()->directedRoamList.count != directed) return false;

        // The application reports home-2 as rogue (status 1), then asks for the report (status 4).
        host::AppClient app(host_);
        auto rogue = [&](ULONG status, const air::Mac& address) {
            // Layout of the 18 bytes: zeros in 0 to 7, the status in 8 to 11 in host byte order,
            // the address in 12 to 17.
            std::vector<uint8_t> b(18, 0);
            std::memcpy(b.data() + 8, &status, 4);
            std::memcpy(b.data() + 12, address.data(), 6);
            const host::AppClient::Result r = app.set(MH_OID_CCX_RAP_STATUS, b);
            ccxSay("app: rogue status %u for %s: %s", static_cast<unsigned>(status), host::mac_text(address).c_str(),
                   host::status_name(r.status).c_str());
            return r.status == NDIS_STATUS_SUCCESS;
        };
        // Status 4 is sent only if status 1 was accepted.
        if (!rogue(1, configs_[1].bssid) || !rogue(4, configs_[1].bssid)) return false;
        if (!until(2000, [&] { return lastRecord(0, 0x40) != nullptr; })) return false;
        seen1 += reports(0, seen1);
        const auto* report = lastRecord(0, 0x40);
        if (!report->rogue || report->rogue->bssid != configs_[1].bssid || report->rogue->code != 2) return false;

        // Only printed: a view or reply that fails does not change the scenario's result.
        views();
        return true;
    }

    // The diagnostic views and SV replies, as the driver answers them.
    void views() {
        for (ULONG view : {1u, 10u, 4u, 5u}) {
            // A fresh zeroed buffer for each view, because the request and the reply share it.
            std::vector<uint8_t> b(kViewBytes, 0);
            std::memcpy(b.data(), &view, sizeof view);
            ULONG written = 0;
            const NDIS_STATUS s = host_.query(OID_SV_PLOV, b.data(), static_cast<ULONG>(b.size()), &written);
            ccxSay("OS: view %u: %s, %lu bytes", static_cast<unsigned>(view), host::status_name(s).c_str(),
                   static_cast<unsigned long>(written));
            // The length is the driver's word, so it is held against the buffer before the write.
            // 16 bytes are the header alone and print nothing; 20 print four.
            if (s == NDIS_STATUS_SUCCESS && written > kViewHeader && written <= b.size()) {
                std::fwrite(b.data() + kViewHeader, 1, written - kViewHeader, g_ccxOut);
                std::fprintf(g_ccxOut, "\n");
            }
        }
        for (NDIS_OID oid : {OID_SV_BSS_TBL_FLD_POLICY, OID_SV_BSS_TBL_FLD_SECURITY}) {
            std::vector<uint8_t> b(kSvReplyBytes, 0);
            ULONG written = 0;
            const NDIS_STATUS s = host_.query(oid, b.data(), static_cast<ULONG>(b.size()), &written);
            ccxSay("OS: SV reply 0x%08X: %s, %lu bytes", static_cast<unsigned>(oid), host::status_name(s).c_str(),
                   static_cast<unsigned long>(written));
        }
    }

    // Every exit after the adapter is plugged in ends here. After a failed start the APs are still
    // running; on the normal path run() has already stopped them and this stops them a second
    // time.
    int finish(int code) {
        for (auto& ap : aps_)
            if (ap) ap->stop();
        adapter_->attach_air(nullptr);
        return code;
    }

    // The order of the members matters: they are destroyed from last to first, so the host, the
    // APs and the adapter go before the medium they use, and the medium before the capture it
    // writes to.
    CcxScenarioOptions options_;
    air::PcapWriter pcap_;
    air::Medium medium_;
    std::unique_ptr<dev::Adapter> adapter_;
    air::ApConfig configs_[2];
    std::unique_ptr<air::AccessPoint> aps_[2];
    host::Ndis6Host host_;
    ADAPTER_CONTEXT* ctx_ = nullptr;
};

}  // namespace

int wavrexCcxScenario(const CcxScenarioOptions& options, std::FILE* out) {
    // Set before the run, as everything Ccx prints goes through it.
    g_ccxOut = out;
    // Passes a factory rather than an object, so scenario::run() decides when Ccx, and with it the
    // capture writer, is constructed.
    return scenario::run(out, options.pcap, [&] { return Ccx(options); });
}
