// wavrex-sim --scenario app (see scenario_app.h).
#include "scenario_app.h"
#include "scenario_run.h"

#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "adaptationlayer/adlcommon/adloids.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "air/accesspoint.h"
#include "common/utilities/wlanstatus.h"
#include "air/capture.h"
#include "air/medium.h"
#include "device/adapter.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "host/appclient.h"
#include "host/bsslist.h"
#include "host/wlanservice.h"
#include "sim/indications.h"
#include "support/rx_host.h"
#include "wavrex-sim/apfile.h"
#include "wvx/ndisoid.h"

namespace {

// Plays one scripted run of the driver against two simulated access points: first a connection
// made by the operating system, then profile, exclusion, rate and mode settings made by an
// application, then legacy settings that clear the application's data. run() builds the air, the
// adapter and the host in that order, play() walks the script, and finish() takes the air apart.
// Control moves through simulated time in until(), which runs the host until a condition on the
// access points, the policy manager or the recorded terminations holds. The first unexpected
// result in the script ends it, and the teardown still runs.
std::FILE* g_appOut = stdout;

// Declared apart from its definition because GCC does not accept the attribute on a definition; it
// has the compiler check the arguments against the format.
void appSay(const char* format, ...) __attribute__((format(printf, 1, 2)));
void appSay(const char* format, ...) {
    va_list a;
    va_start(a, format);
    scenario::vsay(g_appOut, format, a);
    va_end(a);
}

using AppBytes = std::vector<uint8_t>;

// The termination reasons the policy asks for, as they are posted.
std::vector<ULONG> g_appTerminations;
// Observes the event and reports success whatever it carries. A missing or short payload is
// skipped, and the copy through memcpy avoids relying on the payload's alignment. Reasons pile up
// in order, so play() compares the count before and after a step.
NTSTATUS appRecordTermination(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    if (e->payload != nullptr && e->length >= sizeof(TERMINATE_CONNECTION_REQUEST)) {
        TERMINATE_CONNECTION_REQUEST r;
        std::memcpy(&r, e->payload, sizeof r);
        g_appTerminations.push_back(r.reason);
    }
    return STATUS_SUCCESS;
}

// Fixed layout of 304 bytes: name at 0, SSID at 256, mode at 300, the rest zero. Neither length is
// checked here, so callers must keep the name under 256 bytes, which leaves a terminating zero,
// and the SSID within 32.
AppBytes appProfile(const std::string& name, const std::string& ssid) {
    AppBytes b(304, 0);
    std::memcpy(b.data(), name.data(), name.size());
    std::memcpy(b.data() + 256, ssid.data(), ssid.size());
    const USHORT infrastructure = 1;
    std::memcpy(b.data() + 300, &infrastructure, 2);
    return b;
}

// Layout: BSSID at 0, band at 6 (0 for 2.4 GHz, otherwise 1), SSID length at 8, SSID at 12,
// reasons at 44. An SSID of 11 characters stores 11 at offset 8 and fills bytes 12 to 22; one
// longer than 32 would run into the reasons.
AppBytes appExclusion(const air::ApConfig& ap, ULONG reasons) {
    AppBytes b(48, 0);
    std::memcpy(b.data(), ap.bssid.data(), 6);
    b[6] = ap.band24 ? 0 : 1;
    const ULONG n = static_cast<ULONG>(ap.ssid.size());
    std::memcpy(b.data() + 8, &n, 4);
    std::memcpy(b.data() + 12, ap.ssid.data(), ap.ssid.size());
    std::memcpy(b.data() + 44, &reasons, 4);
    return b;
}

// A buffer too short for the field reads as 0, so an empty answer cannot be told from a real zero
// here.
USHORT appU16(const AppBytes& b, size_t at) {
    USHORT v = 0;
    if (b.size() >= at + 2) std::memcpy(&v, b.data() + at, 2);
    return v;
}

class App {
public:
    explicit App(const AppScenarioOptions& o) : options_(o), pcap_(o.pcap) {}

    int run() {
        // Returns directly instead of through finish(), which dereferences adapter_, and no
        // adapter is plugged in yet.
        if (!pcap_.ok()) {
            std::fprintf(stderr, "wavrex-sim: cannot write %s\n", options_.pcap.c_str());
            return scenario::kExitUsage;
        }
        medium_.attach_capture(&pcap_);
        g_appTerminations.clear();
        adapter_ = rxhost::plug(options_.family);
        adapter_->attach_air(&medium_);
        for (size_t i = 0; i < 2; ++i) {
            configs_[i] = apfile::connect_aps()[i];
            configs_[i].timeline.clear();
            aps_[i] = std::make_unique<air::AccessPoint>(medium_, configs_[i]);
            aps_[i]->start();
            appSay("air: AP %s %s \"%s\" on channel %u, %d dBm", configs_[i].name.c_str(),
                   host::mac_text(configs_[i].bssid).c_str(), configs_[i].ssid.c_str(), configs_[i].channel,
                   configs_[i].dbm);
        }
        // Set before the driver starts, so entries from the start itself are printed too.
        host_.on_entry = [](const host::TimelineEntry& e) { scenario::print_entry(g_appOut, e); };
        ctx_ = rxhost::start(host_, *adapter_);
        if (ctx_ == nullptr) {
            appSay("the driver did not start");
            host_.unload();
            return finish(1);
        }
        // Needs the context that start() returned, so terminations posted during the start are not
        // recorded.
        fpRegisterEvent(ctx_->upperMac, HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION, HMAC_NUM_SERVICES,
                        appRecordTermination);
        const bool ok = play();
        for (auto& ap : aps_) ap->stop();
        host_.pause();
        host_.halt();
        host_.unload();
        appSay("app scenario %s", ok ? "played to its end" : "did not go as expected");
        return finish(ok ? 0 : 1);
    }
    size_t frames() const { return pcap_.frames(); }

private:
    // Index of the access point that holds the adapter's address as associated, or -1. The host
    // must also see the media as connected, so an association known to one side alone does not
    // count.
    int associated() const {
        air::Mac m{};
        if (adapter_->firmware().rxon) m = adapter_->firmware().rxon->node;
        for (int i = 0; i < 2; ++i)
            if (aps_[i]->state(m) == air::AccessPoint::State::Associated && rxhost::media_connected(ctx_)) return i;
        return -1;
    }
    POLICY_MANAGER_CONTEXT* policy() const {
        return reinterpret_cast<POLICY_MANAGER_CONTEXT*>(fpGetServiceByName(ctx_->upperMac, HPOLICY_SERVICE_NAME));
    }
    // Checks before each 10 ms slice and once more at the end, so a condition met in the last
    // slice still counts. A budget of 30000 allows at most 3000 slices. The condition may be
    // evaluated again after it has held, so it must have no side effects.
    template <typename Done>
    bool until(uint64_t budgetMs, Done done) {
        for (uint64_t t = 0; t < budgetMs && !done(); t += 10) host_.run(10);
        return done();
    }
    // Returns at once if both conditions already hold, so after a request that should move the
    // connection, wait for a sign of the move first.
    bool settled() {
        return until(30000, [&] { return associated() >= 0 && policy()->state == POLICY_MANAGER_POLICY_APPLIED; });
    }
    const char* at() const {
        const int a = associated();
        return a < 0 ? "none" : configs_[a].name.c_str();
    }
    bool step(const char* what, const host::AppClient::Result& r, NDIS_STATUS expected = NDIS_STATUS_SUCCESS) {
        appSay("app: %s: %s", what, host::status_name(r.status).c_str());
        return r.status == expected;
    }
    // Counts over the whole list of indications, so callers take a difference from an earlier
    // count.
    size_t oidsUsed() const {
        size_t n = 0;
        for (const sim::StatusIndication& i : sim::status_indications())
            n += i.code == NDIS_STATUS_MEDIA_SPECIFIC_INDICATION && appU16(i.buffer, 0) == ZELVO_EVENT_NDIS_WLAN_OIDS_USED;
        return n;
    }

    bool play() {
        host::WlanService os(host_);
        if (os.set_extsta() != NDIS_STATUS_SUCCESS) return false;
        const host::WlanService::Scan scan = os.scan({});
        appSay("OS: scan %s, confirm %s", host::status_name(scan.request).c_str(), scan.confirmed ? "indicated" : "missing");
        // The operating system's own connection first (open system, no
        // cipher): its port is operational when the application takes over.
        host::ConnectRequest request;
        request.ssid = configs_[0].ssid;
        appSay("OS: connect request for \"%s\": %s", request.ssid.c_str(),
               host::status_name(os.connect(request).status).c_str());
        if (!settled()) return false;
        appSay("associated with %s", at());
        host::AppClient app(host_);
        if (!step("register as the profile service", app.set(OID_ZELVO_REGISTER_PROFILE_SERVICE, {1, 0})))
            return false;
        if (!step("exclusion list enabled", app.set(OID_ZELVO_EXCLUDE_ENABLE, {1}))) return false;
        if (!step("profile \"Any\"", app.set(OID_ZELVO_CURRENT_PROFILE, appProfile("anything", "Any")))) return false;
        appSay("policy: desired SSID of %u bytes (no BSS is named \"Any\": any network)",
               static_cast<unsigned>(policy()->desiredPolicy.ssid.uSSIDLength));
        // Kept in a variable so that the state reached is printed even when the wait ran out.
        const bool any = settled();
        appSay("policy state %u, associated with %s", static_cast<unsigned>(policy()->state), at());
        if (!any) return false;
        if (!step("profile \"wavrex-home\"", app.set(OID_ZELVO_CURRENT_PROFILE, appProfile("home", "wavrex-home"))))
            return false;
        if (!settled()) return false;
        // Either 0 or 1 after settled(), so 1 - first below names the other access point. The
        // reference cur stays with this one after the roam, which lets the same entry be excluded
        // and later removed.
        const int first = associated();
        const air::ApConfig& cur = configs_[first];
        appSay("associated with %s", at());
        const host::AppClient::Result profile = app.query(OID_ZELVO_CURRENT_PROFILE, 304);
        // The size check must come before the fixed offsets below are read.
        if (!step("profile read", profile) || profile.data.size() != 304) return false;
        air::Mac current{};
        std::memcpy(current.data(), profile.data.data() + 294, 6);
        appSay("app: profile \"%s\", SSID \"%.32s\", current BSSID %s, mode %u, channel field 0x%03X",
               reinterpret_cast<const char*>(profile.data.data()),
               reinterpret_cast<const char*>(profile.data.data() + 256), host::mac_text(current).c_str(),
               appU16(profile.data, 300), appU16(profile.data, 302));
        const host::AppClient::Result channel = app.query(OID_ZELVO_CHANNEL_ID, 2);
        if (!step("channel id", channel)) return false;
        appSay("app: channel id 0x%03X", appU16(channel.data, 0));
        // The channel id must equal the plain channel number: channel 6 has to read 0x006, and any
        // extra bit fails the step.
        if (current != cur.bssid || appU16(channel.data, 0) != cur.channel) return false;

        if (!step("exclude the associated AP", app.set(OID_ZELVO_ADD_EXCLUDED_AP, appExclusion(cur, 0x4))))
            return false;
        // While nothing is associated the index is -1, which never equals 1 - first, so the gap
        // during the roam does not end the wait.
        if (!until(30000, [&] { return associated() == 1 - first; })) return false;
        appSay("associated with %s", at());
        if (!step("admit it again", app.set(OID_ZELVO_REMOVE_AP_FROM_EXCLUDE_LIST, appExclusion(cur, 0x4))))
            return false;
        appSay("app: %u entries excluded", appU16(app.query(OID_ZELVO_GET_EXCLUDE_LIST, 2308).data, 0));
        if (!settled()) return false;

        const size_t terminations = g_appTerminations.size();
        // 0x7FF sets bits 0 to 10 and leaves bit 11 clear.
        if (!step("rate set without 54 Mbit/s", app.set_word(OID_ZELVO_ADAPTER_DATA_RATES, 0x7FF))) return false;
        // Waits for a newly recorded termination, since settled() alone could be satisfied by the
        // association that is about to end.
        if (!until(5000, [&] { return g_appTerminations.size() > terminations; })) return false;
        appSay("policy: termination reason %u", static_cast<unsigned>(g_appTerminations.back()));
        if (g_appTerminations.back() != TERM_REASON_ROAM || !settled()) return false;
        appSay("associated with %s", at());
        if (!step("BSS mode infrastructure", app.set_word(OID_ZELVO_BSS_MODE, 1))) return false;
        if (!step("ad hoc mode 2", app.set_word(OID_ZELVO_AD_HOC_CONNECTION, 2))) return false;
        if (!step("unregister", app.set(OID_ZELVO_REGISTER_PROFILE_SERVICE, {0, 0}))) return false;

        // Registered again: the operating system's legacy settings clear what it set.
        if (!step("register again", app.set(OID_ZELVO_REGISTER_PROFILE_SERVICE, {1, 0}))) return false;
        // Taken before both legacy settings, so the final difference covers the two together.
        const size_t told = oidsUsed();
        AppBytes configuration(32, 0);
        // Length, beacon period, ATIM window and frequency in kHz: 2437000 is 2437 MHz, channel 6.
        // The remaining 16 bytes stay zero.
        const ULONG fields[4] = {32, 100, 0, 2437000};
        std::memcpy(configuration.data(), fields, sizeof fields);
        const host::AppClient::Result legacy = app.set(OID_802_11_CONFIGURATION, configuration);
        appSay("OS: OID_802_11_CONFIGURATION while associated: %s; the application's data cleared: %s",
               host::status_name(legacy.status).c_str(), policy()->appOidsUsed == 0 ? "yes" : "no");
        // The expected status is "not handled", yet the application's data must be cleared all the
        // same.
        if (legacy.status != STATUS_WLAN_NOT_HANDLED || policy()->appOidsUsed != 0) return false;
        // The mark was just found to be zero; without a new registration the next check for zero
        // would prove nothing.
        if (!step("register again", app.set(OID_ZELVO_REGISTER_PROFILE_SERVICE, {1, 0}))) return false;
        const host::AppClient::Result type = app.set_word(OID_802_11_NETWORK_TYPE_IN_USE, 4);
        appSay("OS: OID_802_11_NETWORK_TYPE_IN_USE automode: %s; the application's data cleared: %s; %zu "
               "ZELVO_EVENT_NDIS_WLAN_OIDS_USED",
               host::status_name(type.status).c_str(), policy()->appOidsUsed == 0 ? "yes" : "no", oidsUsed() - told);
        // Exactly two events are required across both legacy settings.
        return type.status == NDIS_STATUS_SUCCESS && policy()->appOidsUsed == 0 && oidsUsed() - told == 2;
    }

    // Also reached when the driver did not start. After a full run the access points get a second
    // stop() here. The adapter is detached from the medium before the members are destroyed.
    int finish(int code) {
        for (auto& ap : aps_)
            if (ap) ap->stop();
        adapter_->attach_air(nullptr);
        return code;
    }

    // Members are destroyed in reverse order, so the host goes before the adapter, and the access
    // points and adapter go before the medium and the capture they use.
    AppScenarioOptions options_;
    air::PcapWriter pcap_;
    air::Medium medium_;
    std::unique_ptr<dev::Adapter> adapter_;
    air::ApConfig configs_[2];
    std::unique_ptr<air::AccessPoint> aps_[2];
    host::Ndis6Host host_;
    ADAPTER_CONTEXT* ctx_ = nullptr;
};

}  // namespace

// The output is set before the scenario is built, because appSay() reads it from the global. The
// lambda hands over a way to build an App, so each call of it starts from fresh members.
int wavrexAppScenario(const AppScenarioOptions& options, std::FILE* out) {
    g_appOut = out;
    return scenario::run(out, options.pcap, [&] { return App(options); });
}
