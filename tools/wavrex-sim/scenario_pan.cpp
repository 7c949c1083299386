// The pan-lower scenario, on the lower MAC alone, playing the upper MAC's part
// of a soft access point: the PAN configuration (100 TU, DTIM 2, two slots)
// and a beacon template in one activation; the firmware's PAN RXON, timing,
// beacon and slots printed as it decoded them; a second of beacons; a client
// added (and with the fault a second one the firmware refuses, which the
// service removes again); deactivation, after which no beacon goes. The
// radio's frames go into the capture.
#include "scenario_pan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "adaptationlayer/adlcommon/adloids.h"
#include "device/dialect.h"
#include "hmac/hmacpanconnection/hpancnct.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacibssconnection/micnct.h"
#include "mmac/mmacpanconnection/mpancnct.h"
#include "sim/sim.h"
#include "support/beacon_fixture.h"
#include "upper_listener.h"

namespace {

using Say = void (*)(const char* fmt, ...);
// Set by pan_lower_scenario() before the scenario object runs. OnStatus() doesn't print through
// it; it queues text in g_up, and flush() prints that.
Say g_say = nullptr;
std::vector<std::string> g_up;  // statuses to the upper MAC, printed by the next step
unsigned g_beaconReports = 0;   // 0x20030013, counted rather than printed
// OnStatus() copies each payload here so that client() can examine it after the clock has moved
// on.
std::vector<std::vector<uint8_t>> g_clientsAdded;  // 0x20030018 payloads
// Counted for the life of the process and not reset between runs: activate() wants exactly 1,
// while deactivate() compares with the count it took before its request.
unsigned g_activations = 0, g_deactivations = 0;
// Starts as a value that activate() does not accept, so success (0) has to come from a status that
// really arrived.
ULONG g_activationWord = 0xFFFFFFFF;

constexpr std::array<uint8_t, 6> kPan{0x02, 0x57, 0x56, 0x50, 0x41, 0x01};
constexpr std::array<uint8_t, 6> kClient{0x02, 0xC1, 0x00, 0x00, 0x00, 0x01};
constexpr std::array<uint8_t, 6> kRefusedClient{0x02, 0xC1, 0x00, 0x00, 0x00, 0x02};
constexpr uint16_t kChannel = 6;
constexpr uint16_t kIntervalTu = 100;
constexpr uint16_t kDtimPeriod = 2;
// Goes into the configuration's time stamp, while the template beacon itself carries a TSF of 0.
constexpr uint64_t kStartTsf = 250000;
constexpr uint64_t kBeaconMs = 1000;
constexpr uint8_t kHcPanRxon = 0xB3, kHcPanRxonTiming = 0xB4, kHcPanParams = 0xB2, kHcTxBeacon = 0x91;
constexpr uint8_t kHcAddSta = 0x18, kHcRemoveSta = 0x19;
constexpr uint8_t kElementTim = 5;
// The status word client() expects at the head of the client-added payload when the firmware
// refused the station; an accepted client carries 0.
constexpr ULONG kRefusedStation = 0xC0000001;

// Every status maps to the same event, so a single handler sees them all and tells them apart by
// the status code. FP_MAP_END closes the table and has to stay last.
constexpr STATUS_EVENT_MAP_ENTRY kStatuses[] = {
    {MICNCT_IND_BEACON_TX_STATUS, 1},        {MMAC_STATUS_PAN_CONFIG_DONE, 1},
    {MMAC_STATUS_PAN_DEACTIVATION_DONE, 1},  {MMAC_STATUS_PAN_REACTIVATION_FAILURE, 1},
    {MMAC_STATUS_PAN_CLIENT_ADDED, 1},       {MMAC_STATUS_PAN_CLIENT_DELETED, 1},
    {MMAC_STATUS_PAN_ACTIVATION_STATUS, 1},  {FP_MAP_END, 0},
};
constexpr ULONG kStatusEvent = 1;

// Reads six bytes. The buffer holds 17 characters and the terminator.
std::string mac(const uint8_t* a) {
    char b[18];
    std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return b;
}

// Reads four bytes as little-endian, so the caller must have checked the length. The top byte is
// widened before the shift because shifting it as an int could reach the sign bit.
ULONG word(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24; }

// Records what the lower MAC tells the upper MAC. Payloads too short for the indication header are
// skipped, and the handler reports success in every case, so a status can't fail the flow that
// brought it.
NTSTATUS OnStatus(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(HMAC_STATUS_INDICATION)) return STATUS_SUCCESS;
    const auto* ind = static_cast<const HMAC_STATUS_INDICATION*>(e->payload);
    const auto* bytes = static_cast<const uint8_t*>(ind->buffer);
    // Beacon reports return before the text is queued: at 100 TU there are nine or ten of them a
    // second, which would bury the other statuses.
    if (ind->status == MICNCT_IND_BEACON_TX_STATUS) {
        ++g_beaconReports;
        return STATUS_SUCCESS;
    }
    // word() needs four bytes. A shorter status is still printed below but does not count as an
    // activation, a deactivation or an added client.
    if (bytes != nullptr && ind->length >= 4) {
        if (ind->status == MMAC_STATUS_PAN_ACTIVATION_STATUS) {
            ++g_activations;
            g_activationWord = word(bytes);
        }
        if (ind->status == MMAC_STATUS_PAN_DEACTIVATION_DONE) ++g_deactivations;
        if (ind->status == MMAC_STATUS_PAN_CLIENT_ADDED) g_clientsAdded.emplace_back(bytes, bytes + ind->length);
    }
    char b[192];
    std::snprintf(b, sizeof b, "up: status 0x%08X {%s}", static_cast<unsigned>(ind->status),
                  upper_status_bytes(*ind).c_str());
    g_up.push_back(b);
    return STATUS_SUCCESS;
}

// Plays the access point's life in order: activate, beacon, add clients, deactivate. Requests go
// down through set(), the virtual clock moves in run_for(), and each step then compares the
// adapter's logs and firmware state with the statuses OnStatus() collected. Steps judge by
// differences from counts taken at their start, so those counts must be read before the request is
// made.
class PanLower {
public:
    PanLower(ADAPTER_CONTEXT& c, dev::Adapter& a, air::PcapWriter& pcap, bool refused)
        : context_(c), adapter_(a), pcap_(pcap), refused_(refused) {}

    bool run() {
        upper_ = upper_listener_start(context_, "hmacPan", kStatuses, {{kStatusEvent, OnStatus}}, true);
        if (upper_ == nullptr) {
            g_say("no upper MAC listener");
            return false;
        }
        // A failed step skips the ones after it, since beacons and clients mean nothing without an
        // active access point.
        bool ok = activate() && beacons() && clients();
        // deactivate() stands on the left of && so that it runs even after a failure. The listener
        // is stopped later because this step still waits for its status.
        ok = deactivate() && ok;
        capture();
        upper_listener_stop(context_, upper_);
        upper_ = nullptr;
        g_say("pan-lower scenario %s", ok ? "played to its end" : "did not end as expected");
        return ok;
    }

private:
    FLOW_PROCESSOR* fp() { return context_.lowerMac; }
    // Hands an OID to the lower MAC as the upper MAC would. The const_cast is there because the
    // interface takes a non-const buffer; the read and needed byte counts are dropped and the
    // status is returned.
    NTSTATUS set(ULONG oid, const void* buffer, ULONG length) {
        ULONG read = 0, needed = 0;
        return mmacAlMpSetInformation(fp(), oid, const_cast<void*>(buffer), length, &read, &needed);
    }
    // In 10 ms steps, so that what went up shows near its time.
    void run_for(uint64_t ms) {
        // The last step is cut to what remains: 25 ms runs as 10, 10 and 5.
        for (uint64_t done = 0; done < ms; done += 10) {
            sim::advance(std::min<uint64_t>(10, ms - done));
            flush();
        }
    }
    void flush() {
        for (const std::string& s : g_up) g_say("%s", s.c_str());
        g_up.clear();
    }
    // The result is dereferenced, so the adapter's MAC type must be one that has a dialect.
    dev::Dialect dialect() const { return *dev::dialect_of_mac_type(adapter_.info().mac_type); }
    // Collects the commands with this id from from_ on, in log order. The pointers lead into the
    // adapter's log, so callers keep counts across run_for() and fetch the list again afterwards.
    std::vector<const dev::Adapter::Command*> commands(uint8_t id) const {
        std::vector<const dev::Adapter::Command*> v;
        const auto& log = adapter_.command_log();
        for (size_t i = from_; i < log.size(); ++i)
            if (log[i].id == id) v.push_back(&log[i]);
        return v;
    }

    // The configuration and the template: an ESS beacon of SSID "wavrex-pan"
    // on channel 6, 1 and 2 Mbit/s basic, its TIM of DTIM period 2.
    bool activate() {
        PAN_CONFIGURATION k{};
        std::memcpy(k.bssid, kPan.data(), 6);
        k.channel = kChannel;
        k.shortSlot = 1;
        k.timeStamp = kStartTsf;
        k.beaconInterval = kIntervalTu;
        k.dtimPeriod = kDtimPeriod;
        k.numberOfSlots = 2;
        // Each slot is an owner and a duration. The two durations, 60 and 40 TU, add up to the 100
        // TU beacon interval.
        k.slots[0] = {0, 60};
        k.slots[1] = {1, 40};
        k.modulationType = 2;
        k.rateWord[0] = 0x15;
        k.rateWord[1] = 0x03;
        k.rateWord[2] = 0xEA;
        k.rateWord[3] = 0x0C;
        beacon::Spec spec;
        spec.bssid = kPan;
        spec.tsf = 0;
        spec.capability = DOT11_CAP_ESS | DOT11_CAP_SHORT_SLOT;
        spec.ssid = "wavrex-pan";
        spec.channel = kChannel;
        spec.tim = {0, kDtimPeriod, 0, 0};
        std::vector<uint8_t> frame = beacon::frame(spec);
        size_t tim = 0;
        // Elements begin after the 24-byte header and the 12 bytes of fixed fields, and each takes
        // two bytes plus its length: the 10-byte SSID element at 36 puts the next at 48. The bound
        // keeps the length byte inside the frame. Without a TIM, the offset stays 0.
        for (size_t at = 36; at + 2 <= frame.size(); at += 2 + frame[at + 1])
            if (frame[at] == kElementTim) tim = at;
        // The request is one block: the configuration, the template head, the beacon frame, then a
        // zeroed tail. The order is the layout the activation OID is given, so nothing may be put
        // between the parts.
        std::vector<UCHAR> request(sizeof k);
        std::memcpy(request.data(), &k, sizeof k);
        std::vector<UCHAR> head(PAN_BEACON_TEMPLATE_HEAD, 0);
        // Bytes 0 and 1 hold the TIM's offset in the frame, low byte first, and byte 2 the TIM
        // element's length. Bytes 8 and 9 hold the frame size the same way: 300 would be stored as
        // 0x2C, 0x01.
        head[0] = static_cast<UCHAR>(tim), head[1] = static_cast<UCHAR>(tim >> 8), head[2] = frame[tim + 1];
        head[8] = static_cast<UCHAR>(frame.size()), head[9] = static_cast<UCHAR>(frame.size() >> 8);
        request.insert(request.end(), head.begin(), head.end());
        request.insert(request.end(), frame.begin(), frame.end());
        request.insert(request.end(), PAN_BEACON_TEMPLATE_TAIL + 4, 0);
        // Marked before the request, so that commands() leaves out what the driver sent while
        // starting up.
        from_ = adapter_.command_log().size();
        // The activation is sent from inside this argument list; removing the print would remove
        // the request too.
        g_say("upper MAC: PAN activation (%s, channel %u, %u TU, DTIM %u, slots 60/40 TU, template %zu bytes): 0x%08X",
              mac(kPan.data()).c_str(), kChannel, kIntervalTu, kDtimPeriod, frame.size(),
              static_cast<unsigned>(set(OID_ZWLAN_PAN_ACTIVATION, request.data(), static_cast<ULONG>(request.size()))));
        run_for(20);
        for (const auto* c : commands(kHcPanRxon))
            if (const auto r = dev::read_rxon(dialect(), c->payload))
                g_say("firmware: PAN_RXON: device type %u, filter 0x%02X, channel %u, BSSID %s", r->device_type,
                      static_cast<unsigned>(r->filter), r->channel, mac(r->bssid.data()).c_str());
        const auto& fw = adapter_.firmware();
        // The DTIM period is printed from the low byte of word_18.
        if (fw.pan_timing)
            g_say("firmware: PAN_RXON_TIMING: TSF %llu us, interval %u TU, first beacon in %u us, DTIM period %u",
                  static_cast<unsigned long long>(fw.pan_timing->timestamp), fw.pan_timing->beacon_interval,
                  static_cast<unsigned>(fw.pan_timing->beacon_init), fw.pan_timing->word_18 & 0xFFu);
        if (fw.pan_beacon)
            g_say("firmware: TX_BEACON of the PAN: %zu bytes, TIM at %u, station %u, rate 0x%02X",
                  fw.pan_beacon->frame.size(), fw.pan_beacon->template_word, fw.pan_beacon->tx.station_id,
                  static_cast<unsigned>(fw.pan_beacon->tx.rate & 0xFF));
        if (!fw.pan_slots.empty()) {
            std::string slots;
            for (const auto& s : fw.pan_slots)
                slots += (slots.empty() ? "" : ", ") + std::to_string(s.duration) + " TU context " +
                         std::to_string(s.owner);
            g_say("firmware: PAN_PARAMS: %s", slots.c_str());
        }
        // Both sides must agree: the firmware holds an access point RXON with filter bit 0x20,
        // timing and a beacon, the commands are in the log, and exactly one activation status of 0
        // went up. The optionals are tested before they are read.
        const bool ok = fw.pan_rxon && fw.pan_rxon->device_type == MPAN_DEVICE_TYPE_AP &&
                        (fw.pan_rxon->filter & 0x20) && fw.pan_timing && fw.pan_beacon && !commands(kHcPanParams).empty() &&
                        !commands(kHcTxBeacon).empty() && !commands(kHcPanRxonTiming).empty() && g_activations == 1 &&
                        g_activationWord == 0;
        g_say("access point %s", ok ? "activated" : "did not activate");
        return ok;
    }

    // Runs one second of beacons and checks their number, their spacing and their reports. The
    // counts are taken first because beacons may already have gone out during activate().
    bool beacons() {
        const size_t before = adapter_.pan_beacons().size();
        const unsigned reports = g_beaconReports;
        run_for(kBeaconMs);
        const auto& log = adapter_.pan_beacons();
        // 1000000 us divided by 102400 us gives 9 in integer arithmetic, so nine beacons are
        // enough wherever the second starts within an interval.
        bool regular = log.size() - before >= kBeaconMs * 1000 / (kIntervalTu * 1024);
        std::string counts;
        for (size_t i = before; i < log.size(); ++i) {
            // The first new beacon has no predecessor in this window. After it, every gap must be
            // exactly 102400 us; a single different one makes the result irregular for good.
            if (i > before) regular &= log[i].tsf - log[i - 1].tsf == kIntervalTu * 1024ull;
            // Stops adding once the text has 24 characters, which is twelve counts of one digit.
            if (counts.size() < 24) counts += std::to_string(log[i].dtim_count) + " ";
        }
        g_say("firmware: %zu beacons in %llu ms, %u reported up (0x20030013), TSF apart %s, DTIM counts %s...",
              log.size() - before, static_cast<unsigned long long>(kBeaconMs), g_beaconReports - reports,
              regular ? "102400 us" : "irregularly", counts.c_str());
        return regular && g_beaconReports - reports == log.size() - before;
    }

    // Adds one client and follows it through the ADD_STA, a possible REMOVE_STA, the status to the
    // upper MAC and the firmware's station table.
    bool client(const std::array<uint8_t, 6>& who, bool refused) {
        const size_t adds = commands(kHcAddSta).size(), removes = commands(kHcRemoveSta).size();
        const size_t told = g_clientsAdded.size();
        // The refusal has to be set up before the request, or the firmware would accept the
        // station.
        if (refused) adapter_.refuse_station(who);
        g_say("upper MAC: add client %s%s: 0x%08X", mac(who.data()).c_str(),
              refused ? " (the firmware refuses its station)" : "",
              static_cast<unsigned>(set(OID_ZWLAN_PAN_ADD_CLIENT, who.data(), 6)));
        run_for(20);
        const auto sent = commands(kHcAddSta);
        // Stays 0xFF when no ADD_STA for this address is found among the new commands.
        UCHAR index = 0xFF;
        for (size_t i = adds; i < sent.size(); ++i)
            if (const auto sta = dev::read_add_sta(dialect(), sent[i]->payload);
                sta && std::equal(who.begin(), who.end(), sta->address_block.begin())) {
                // The address stands at the start of the block and the station id at byte 8.
                index = sta->address_block[8];
                g_say("firmware: ADD_STA: %s id %u, PAN station %s", mac(who.data()).c_str(), index,
                      (sta->station_flags & 0x2000) ? "yes" : "no");
            }
        const auto gone = commands(kHcRemoveSta);
        for (size_t i = removes; i < gone.size(); ++i)
            if (const auto r = dev::read_remove_sta(gone[i]->payload))
                g_say("firmware: REMOVE_STA: %s", mac(r->address.data()).c_str());
        // Exactly one status must have come, long enough for the fields read next: the status word
        // in bytes 0 to 3, the address in 4 to 9 and the station id in 10.
        if (g_clientsAdded.size() != told + 1 || g_clientsAdded.back().size() < 11) return false;
        const auto& p = g_clientsAdded.back();
        const bool announced = word(p.data()) == (refused ? kRefusedStation : 0) &&
                               std::equal(who.begin(), who.end(), p.begin() + 4) && p[10] == index;
        // A refused client must cost exactly one REMOVE_STA, an accepted one none.
        const bool removed = gone.size() == removes + (refused ? 1 : 0);
        // The comparison turns round with the case: an accepted station must be in the firmware's
        // table, a refused one must be absent.
        const bool held = adapter_.firmware().stations.contains(index) != refused;
        g_say("client %s %s", mac(who.data()).c_str(),
              !(announced && removed && held) ? "not handled as expected"
              : refused                       ? "refused and removed again"
                                              : "added");
        return announced && removed && held;
    }

    bool clients() {
        bool ok = client(kClient, false);
        // client() comes first in the expression so that the refusal is played even when the first
        // client failed.
        if (refused_) ok = client(kRefusedClient, true) && ok;
        return ok;
    }

    bool deactivate() {
        const ULONG removeClients = 1;
        const unsigned deactivations = g_deactivations;
        g_say("upper MAC: PAN deactivation (clients removed): 0x%08X",
              static_cast<unsigned>(set(OID_ZWLAN_PAN_DE_ACTIVATION, &removeClients, sizeof removeClients)));
        run_for(20);
        // Counted after 20 ms, so a beacon sent while the deactivation was under way is not held
        // against it. The 300 ms that follow would contain at least two beacon times at 102.4 ms.
        const size_t beacons = adapter_.pan_beacons().size();
        run_for(300);
        const auto& fw = adapter_.firmware();
        const bool stopped = adapter_.pan_beacons().size() == beacons;
        g_say("firmware: PAN RXON filter 0x%02X, %s beacon in the 300 ms after, %zu in all",
              fw.pan_rxon ? static_cast<unsigned>(fw.pan_rxon->filter) : 0, stopped ? "no" : "still a",
              adapter_.pan_beacons().size());
        // The RXON must still be there but with filter bit 0x20 cleared, the bit activate()
        // required, and exactly one deactivation status must have come up.
        return stopped && g_deactivations == deactivations + 1 && fw.pan_rxon && (fw.pan_rxon->filter & 0x20) == 0;
    }

    void capture() {
        // Writes the adapter's whole air log, not just the frames since from_.
        for (const auto& f : adapter_.air_log()) {
            air::RadioInfo r;
            r.frequency_mhz = f.mhz;
            r.rate_500k = f.rate_500k;
            pcap_.write(f.time, r, f.frame);
        }
    }

    ADAPTER_CONTEXT& context_;
    dev::Adapter& adapter_;
    air::PcapWriter& pcap_;
    bool refused_;
    FLOW_PROCESSOR* upper_ = nullptr;
    size_t from_ = 0;  // the scenario's first host command in the adapter's log
};

}  // namespace

bool pan_lower_scenario(ADAPTER_CONTEXT& context, dev::Adapter& adapter, air::PcapWriter& pcap, bool refused,
                        void (*say)(const char* fmt, ...)) {
    // Must be set before run(), since every step prints through it.
    g_say = say;
    PanLower s(context, adapter, pcap, refused);
    return s.run();
}
