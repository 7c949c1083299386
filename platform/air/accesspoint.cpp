// The access point's transmitter: beacons at its target beacon transmission
// times, probe responses to the probe requests it hears, each built from
// its configuration at the time it goes out.
#include "air/accesspoint.h"

#include <algorithm>

#include "air/apauthenticator.h"
#include "air/apsecurity.h"

#include "sim/sim.h"

namespace air {

namespace {

// Builds an access point's management frames byte by byte from its configuration and plays its
// part on a simulated medium. start() opens a chain of beacon timers, each scheduling the next.
// Incoming frames enter at hear(), which settles loss, ACKs and block-ack traffic at the frame's
// start, and pass to take() once whole, where they go to the data or management handlers or earn a
// probe response. Outgoing frames pass through send() or send_control() to the medium. Scheduled
// work checks alive_, and the beacon and probe timers also check generation_, which start() and
// stop() raise to cancel what is still queued. Random draws derive from the medium's seed and
// counters.
constexpr uint8_t kFcBeacon = 0x80, kFcProbeRequest = 0x40, kFcProbeResponse = 0x50;
constexpr uint16_t kCapEss = 0x0001, kCapPrivacy = 0x0010;
constexpr size_t kHeader = 24;
constexpr size_t kMinHeader = 16;  // a control frame's with a transmitter: to address 2

// Does no bounds check: the caller must know that at + 6 bytes are there. For address 2 that is 10
// + 6 = 16, which is kMinHeader; for address 1 it is 10.
Mac address_at(const std::vector<uint8_t>& b, size_t at) {
    Mac m{};
    std::copy_n(b.begin() + static_cast<long>(at), 6, m.begin());
    return m;
}
// One time unit in microseconds: a beacon interval of 100 is 102400 us.
constexpr uint64_t kTuUs = 1024;
constexpr Mac kAnyStation{};  // the far end of its link, whoever it is
// data_mode() chooses the data rate for this length and limit, so the choice doesn't depend on the
// size of the frame being sent.
constexpr size_t kDataReferenceBytes = 1500;
constexpr double kDataPerLimit = 0.1;

enum Element : uint8_t {
    kSsid = 0,
    kRates = 1,
    kDs = 3,
    kTim = 5,
    kBssLoad = 11,
    kEdcaParameterSet = 12,
    kCsa = 37,
    kQuiet = 40,
    kErp = 42,
    kHtCapabilities = 45,
    kRsn = 48,
    kExtendedRates = 50,
    kHtOperation = 61,
    kObssScan = 74,
    kExtendedCapabilities = 127,
    kVendor = 221,
};

constexpr uint8_t kOuiWfa[3] = {0x00, 0x50, 0xF2};
constexpr uint8_t kOuiIeee[3] = {0x00, 0x0F, 0xAC};
constexpr uint8_t kWfaWpa = 1, kWfaWmm = 2, kWfaWps = 4, kWfaSsidList = 5;
constexpr uint8_t kOuiCcx[3] = {0x00, 0x40, 0x96};
constexpr uint8_t kSuiteTkip = 2, kSuiteCcmp = 4, kAkm8021x = 1, kAkmPsk = 2, kAkmCckm = 0;
constexpr uint16_t kHtCap40 = 0x0002, kHtCapIntolerant = 0x4000;
constexpr uint8_t kHtSecondaryAbove = 1, kHtSecondaryBelow = 3, kHtAnyWidth = 0x04;
constexpr uint16_t kHtNonGreenfield = 0x0004, kHtObssNonHt = 0x0010;
constexpr uint8_t kExtCapCoexistence = 0x01;

// Low byte first, as 802.11 fields are: 0x1234 goes out as 34 12. The WPS attributes are the other
// way round and use tlv() instead.
void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// The length is a single byte while the body is inserted whole, so a body may have at most 255
// bytes; a longer one would leave a receiver reading the rest of the frame out of step.
// ap_config_problem() bounds the bodies whose size the configuration sets.
void element(std::vector<uint8_t>& f, uint8_t id, const std::vector<uint8_t>& body) {
    f.push_back(id);
    f.push_back(static_cast<uint8_t>(body.size()));
    f.insert(f.end(), body.begin(), body.end());
}

std::vector<uint8_t> wfa(uint8_t type, std::initializer_list<uint8_t> rest = {}) {
    std::vector<uint8_t> b(kOuiWfa, kOuiWfa + 3);
    b.push_back(type);
    b.insert(b.end(), rest);
    return b;
}

void suite(std::vector<uint8_t>& b, const uint8_t* oui, uint8_t type) {
    b.insert(b.end(), oui, oui + 3);
    b.push_back(type);
}

// Version 1, one pairwise suite and one key management suite (PSK).
std::vector<uint8_t> rsn(bool dot1x, uint16_t capabilities) {
    // The order is fixed by the element's format: version, group suite, pairwise count and suite,
    // key management count and suite, capabilities, 20 bytes in all. With dot1x the key management
    // suite is 802.1X instead of PSK.
    std::vector<uint8_t> b;
    put16(b, 1);
    suite(b, kOuiIeee, kSuiteCcmp);
    put16(b, 1);
    suite(b, kOuiIeee, kSuiteCcmp);
    put16(b, 1);
    suite(b, kOuiIeee, dot1x ? kAkm8021x : kAkmPsk);
    put16(b, capabilities);
    return b;
}

// A CCKM AP names CCKM (00-40-96:0) as its only key management suite.
std::vector<uint8_t> wpa(bool cckm) {
    // Same order as rsn() after the vendor type, but with TKIP for group and pairwise, and without
    // a capabilities field: 22 bytes.
    std::vector<uint8_t> b = wfa(kWfaWpa);
    put16(b, 1);
    suite(b, kOuiWfa, kSuiteTkip);
    put16(b, 1);
    suite(b, kOuiWfa, kSuiteTkip);
    put16(b, 1);
    if (cckm) suite(b, kOuiCcx, kAkmCckm);
    else suite(b, kOuiWfa, kAkmPsk);
    return b;
}

}  // namespace

// The configured bits are kept and the derived ones added, so a bit set in c.capability can't be
// cleared here. APSD needs QoS as well. With c.capability 0, WPA2 and QoS without U-APSD the
// result is 0x0001 | 0x0010 | 0x0200 = 0x0211.
uint16_t capability_field(const ApConfig& c) {
    constexpr uint16_t kCapQos = 0x0200, kCapApsd = 0x0800;
    uint16_t capability = static_cast<uint16_t>(c.capability | kCapEss);
    if (c.security != Security::Open) capability |= kCapPrivacy;
    if (c.qos) capability |= kCapQos;
    if (c.qos && c.edca.uapsd) capability |= kCapApsd;
    if (c.spectrum) capability |= 0x0100;  // spectrum management
    return capability;
}

// The four AC parameter records (802.11-2016 9.4.2.29, in ACI order): ACI,
// ACM and AIFSN; ECWmin and ECWmax; the TXOP limit.
void edca_records(std::vector<uint8_t>& b, const ApConfig::Edca& e) {
    // The index is the ACI itself, so e.ac must stay in ACI order. For ACI 2 with AIFSN 2, no ACM,
    // ECWmin 3 and ECWmax 4 the first two bytes are 0x42 and 0x43.
    for (size_t aci = 0; aci < e.ac.size(); ++aci) {
        const ApConfig::EdcaAc& a = e.ac[aci];
        b.push_back(static_cast<uint8_t>((a.aifsn & 0x0F) | (a.acm ? 0x10 : 0) | aci << 5));
        b.push_back(static_cast<uint8_t>((a.ecw_min & 0x0F) | (a.ecw_max & 0x0F) << 4));
        put16(b, a.txop);
    }
}

// The WMM parameter element: subtype 1, version 1, the AP's QoS info (the
// parameter-set count, U-APSD in bit 7), a reserved byte, the AC records.
std::vector<uint8_t> wmm_parameters(const ApConfig::Edca& e) {
    // The count has four bits: 3 with U-APSD gives 0x83, and 16 shows as 0 again.
    // edca_parameter_set() carries the same count but leaves the U-APSD bit out.
    std::vector<uint8_t> b = wfa(kWfaWmm, {0x01, 0x01, static_cast<uint8_t>((e.count & 0x0F) | (e.uapsd ? 0x80 : 0)), 0x00});
    edca_records(b, e);
    return b;
}

// The EDCA parameter set element's body: QoS info (the count), the update
// EDCA info byte (reserved), the AC records.
std::vector<uint8_t> edca_parameter_set(const ApConfig::Edca& e) {
    std::vector<uint8_t> b{static_cast<uint8_t>(e.count & 0x0F), 0x00};
    edca_records(b, e);
    return b;
}

// The BSS load element's body (9.4.2.28).
std::vector<uint8_t> bss_load(const ApConfig::BssLoad& l) {
    std::vector<uint8_t> b;
    put16(b, l.stations);
    b.push_back(l.utilisation);
    put16(b, l.capacity);
    return b;
}

namespace {

// Type and length are big-endian, and the length's high byte is fixed at 0, so a value may have at
// most 255 bytes. Type 0x104A with the value 0x10 becomes 10 4A 00 01 10.
void tlv(std::vector<uint8_t>& b, uint16_t type, std::initializer_list<uint8_t> value) {
    b.push_back(static_cast<uint8_t>(type >> 8));
    b.push_back(static_cast<uint8_t>(type));
    b.push_back(0);
    b.push_back(static_cast<uint8_t>(value.size()));
    b.insert(b.end(), value);
}

// The CCX version element's body: the 00-40-96 OUI, type 3, the version.
std::vector<uint8_t> ccx_version_element(uint8_t version) { return {0x00, 0x40, 0x96, 0x03, version}; }

// Version 1.0, configured; a probe response also says it is an access point.
std::vector<uint8_t> wps(bool probe_response) {
    std::vector<uint8_t> b = wfa(kWfaWps);
    tlv(b, 0x104A, {0x10});
    tlv(b, 0x1044, {0x02});
    if (probe_response) tlv(b, 0x103B, {0x03});
    return b;
}

// The body has a fixed 26 bytes: 2 of capability info, 1 of A-MPDU parameters, 16 of MCS set and 7
// left at zero. mcs_rx fills the first two MCS bytes, which stand for MCS 0 to 15.
std::vector<uint8_t> ht_capabilities(const ApConfig::Ht& h) {
    std::vector<uint8_t> b;
    uint16_t info = h.capabilities;
    if (h.width40) info |= kHtCap40;
    if (h.intolerant) info |= kHtCapIntolerant;
    put16(b, info);
    b.push_back(0x17);  // A-MPDU: 64 KiB, 8 us spacing
    std::vector<uint8_t> mcs(16, 0);
    mcs[0] = h.mcs_rx[0];
    mcs[1] = h.mcs_rx[1];
    b.insert(b.end(), mcs.begin(), mcs.end());
    b.resize(26, 0);  // extended capabilities, beamforming, antenna selection
    return b;
}

// Needs c.ht to be set, as it is dereferenced unchecked. The fixed 22 bytes are channel, width
// byte, two 16-bit fields and 16 bytes of basic MCS set.
std::vector<uint8_t> ht_operation(const ApConfig& c) {
    const ApConfig::Ht& h = *c.ht;
    std::vector<uint8_t> b;
    b.push_back(static_cast<uint8_t>(c.channel));
    // For 40 MHz the byte is 1 | 4 = 5 with the secondary channel above and 3 | 4 = 7 with it
    // below; for 20 MHz it is 0, whatever secondary_above says.
    b.push_back(h.width40 ? static_cast<uint8_t>((h.secondary_above ? kHtSecondaryAbove : kHtSecondaryBelow) |
                                                 kHtAnyWidth)
                          : 0);
    uint16_t operation = h.protection & 0x3;
    if (h.non_greenfield) operation |= kHtNonGreenfield;
    if (h.obss_non_ht) operation |= kHtObssNonHt;
    put16(b, operation);
    put16(b, 0);
    b.resize(22, 0);  // basic MCS set
    return b;
}

// The standard element wrapped in a vendor one: the OUI, then the element whole.
std::vector<uint8_t> vendor_ht(const std::array<uint8_t, 3>& oui, uint8_t id, const std::vector<uint8_t>& body) {
    // The inner element keeps its own ID and length, so a 26-byte capabilities body gives 3 + 2 +
    // 26 = 31 bytes here, and element() puts the vendor header around that.
    std::vector<uint8_t> b(oui.begin(), oui.end());
    b.push_back(id);
    b.push_back(static_cast<uint8_t>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// The further SSIDs: a version byte, their count, then per SSID five bytes
// (its capability and three zero bytes), its length and the SSID.
std::vector<uint8_t> ssid_list(const ApConfig& c, uint16_t capability) {
    // The sizes here, 6 bytes before the list and 6 more per SSID, are counted again in
    // ap_config_problem(); change both together.
    std::vector<uint8_t> b = wfa(kWfaSsidList, {0x01, static_cast<uint8_t>(c.ssid_list.size())});
    for (const std::string& s : c.ssid_list) {
        put16(b, capability);
        b.insert(b.end(), 3, 0);
        b.push_back(static_cast<uint8_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
    }
    return b;
}

// A pure function of its input: callers feed it the medium's seed, the BSSID and a counter, so a
// run with the same seed and the same sequence of calls draws the same values again.
uint64_t mix(uint64_t x) {  // splitmix64
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The lowest basic rate carries management frames; without basic rates the lowest rate.
uint8_t management_rate(const ApConfig& c) {
    // Rates are in units of 500 kbit/s with the top bit marking a basic rate. 0xFF can serve as
    // "none seen", since a masked rate is at most 0x7F. For {0x02, 0x8B} the result is 11 (5.5
    // Mbit/s): the basic rate wins over the lower one that isn't basic. An empty list gives 1
    // Mbit/s at 2.4 GHz and 6 Mbit/s at 5 GHz.
    uint8_t basic = 0xFF, any = 0xFF;
    for (uint8_t r : c.rates) {
        const uint8_t v = r & 0x7F;
        any = std::min(any, v);
        if (r & 0x80) basic = std::min(basic, v);
    }
    if (basic != 0xFF) return basic;
    if (any != 0xFF) return any;
    return c.band24 ? 2 : 12;
}

}  // namespace

bool channel_exists(bool band24, uint16_t channel) {
    if (band24) return channel >= 1 && channel <= 14;
    static constexpr uint16_t k5[] = {7,   8,   11,  12,  16,  34,  36,  38,  40,  42,  44,  46,  48,  52,
                                      56,  60,  64,  100, 104, 108, 112, 116, 120, 124, 128, 132, 136, 140,
                                      144, 149, 153, 157, 161, 165, 169, 173, 183, 184, 185, 187, 188, 189,
                                      192, 196};
    return std::find(std::begin(k5), std::end(k5), channel) != std::end(k5);
}

namespace {

// DSSS and HR/DSSS rates (1, 2, 5.5 and 11 Mbit/s): no 5 GHz PHY sends them.
bool cck_rate(uint8_t rate) {
    // The mask drops the basic-rate bit, so that 0x8B counts as 11, which is 5.5 Mbit/s.
    const uint8_t v = rate & 0x7F;
    return v == 2 || v == 4 || v == 11 || v == 22;
}

}  // namespace

// Returns the name of the first setting that fails, or an empty string if none does; with several
// bad settings the order of the checks decides which is named. It changes nothing and leaves it to
// the caller to act on the answer.
std::string ap_config_problem(const ApConfig& c) {
    // The lowest bit of the first byte marks a group address, which can't be the address of a
    // single station.
    if (c.bssid[0] & 0x01) return "bssid";
    if (c.ssid.size() > 32) return "ssid";
    if (!channel_exists(c.band24, c.channel)) return "channel";
    if (c.beacon_interval == 0) return "beacon_interval";
    if (c.dtim_period == 0) return "dtim_period";
    // The supported rates element takes the first 8 and the extended one the rest, whose length
    // byte ends at 255; frame() splits them the same way.
    if (c.rates.empty() || c.rates.size() > 8 + 255) return "rates";
    if (!c.band24 && std::any_of(c.rates.begin(), c.rates.end(), cck_rate)) return "rates";
    if (c.tsf_offset_us > kTsfOffsetLimitUs || c.tsf_offset_us < -kTsfOffsetLimitUs) return "tsf_offset_us";
    if (c.tsf_drift_ppm > kTsfDriftLimitPpm || c.tsf_drift_ppm < -kTsfDriftLimitPpm) return "tsf_drift_ppm";
    // Counts the body that ssid_list() builds: 4 bytes of vendor header, version and count, then 6
    // bytes and the SSID for each entry. Six SSIDs of 32 bytes make 6 + 6 * 38 = 234 and fit; a
    // seventh makes 272 and is refused.
    size_t list = 6;
    for (const std::string& s : c.ssid_list) {
        if (s.size() > 32) return "ssid_list";
        list += 6 + s.size();
    }
    if (!c.ssid_list.empty() && list > 255) return "ssid_list";
    if (c.extended_capabilities.size() > 255) return "extended_capabilities";
    for (const ApConfig::RawElement& e : c.raw)
        if (e.body.size() > 255) return "raw";
    // The two WEP key sizes, 40 and 104 bits. The key's length matters here only when the
    // authentication isn't open.
    if (c.auth != ApConfig::Auth::Open && c.wep_key.size() != 5 && c.wep_key.size() != 13) return "wep_key";
    // 2007 is the highest association ID that 802.11 allows.
    if (c.max_stations == 0 || c.max_stations > 2007) return "max_stations";
    if (c.loss > 100) return "loss";
    if (c.ba.buffer < 1 || c.ba.buffer > 64) return "ba";
    // An empty passphrase passes. Otherwise it must be 8 to 63 printable ASCII characters, as WPA
    // passphrases are, and the security must be WPA or WPA2.
    if (!c.passphrase.empty() &&
        (c.passphrase.size() < 8 || c.passphrase.size() > 63 ||
         std::any_of(c.passphrase.begin(), c.passphrase.end(), [](char ch) { return ch < 32 || ch > 126; }) ||
         (c.security != Security::Wpa && c.security != Security::Wpa2)))
        return "passphrase";
    // 802.1X and a passphrase exclude each other and 802.1X needs WPA2, whereas CCKM below needs
    // WPA together with a passphrase. A PMK cache in turn needs 802.1X.
    if (c.dot1x && (c.security != Security::Wpa2 || !c.passphrase.empty())) return "dot1x";
    if (!c.pmk_cache.empty() && !c.dot1x) return "pmk_cache";
    if (c.cckm && (c.security != Security::Wpa || c.passphrase.empty())) return "cckm";
    if (c.eapol_attempts == 0) return "eapol_attempts";
    if (c.eapol_timeout_ms == 0) return "eapol_timeout_ms";
    return {};
}

// Both callbacks given to ba_ hold this object's address. The medium is held by reference and must
// outlive the access point, since the destructor still calls it. Joining comes in the body, when
// all members are built and frames can be taken.
AccessPoint::AccessPoint(Medium& medium, ApConfig config)
    : medium_(medium), config_(std::move(config)),
      ba_(config_, medium.seed(), [this](std::vector<uint8_t> f, uint8_t rate) {
          // A BlockAck answers at once; its action frames wait their turn and their ACK.
          if (rate != 0) send_control(std::move(f), rate);
          else send_unicast(std::move(f));
      }, [this](const std::vector<uint8_t>& mpdu) {
          // Released in order by the reordering buffer: on to the data path.
          Frame fr;
          // The frame handed on carries the bytes alone; its time, rate and channel stay at their
          // defaults, so the data path can't rely on them for a reordered MPDU.
          fr.bytes = mpdu;
          hear_data(fr);
      }) {
    medium_.join(*this);
}

// The timers scheduled here stay queued after destruction, but hold only a weak pointer to this
// flag. They look at it before they touch the object, so they needn't be cancelled.
AccessPoint::~AccessPoint() {
    *alive_ = false;
    medium_.leave(*this);
}

uint64_t AccessPoint::tsf() const {
    // Within the offset's limit this never overflows; the TSF starts at 0.
    const int64_t offset = std::clamp(config_.tsf_offset_us, -kTsfOffsetLimitUs, kTsfOffsetLimitUs);
    // The simulator's clock counts 100 ns units, hence the division by 10 for microseconds.
    const int64_t us = static_cast<int64_t>(sim::now() / 10);
    // Whole seconds and the remainder are scaled apart, which keeps the products small while the
    // part of a second still counts. After 2.5 s at 20 ppm the drift is 2 * 20 + 500000 * 20 /
    // 1000000 = 50 us.
    const int64_t drift = us / 1000000 * config_.tsf_drift_ppm + us % 1000000 * config_.tsf_drift_ppm / 1000000;
    const int64_t t = us + offset + drift;
    return t < 0 ? 0 : static_cast<uint64_t>(t);
}

// Raising the generation ends a beacon chain left from an earlier start, so calling this twice
// doesn't give two beacons per interval. The measured parts of the load begin at zero; the
// configured capacity stays.
void AccessPoint::start() {
    running_ = true;
    ++generation_;
    load_ = config_.bss_load;
    load_.stations = 0;
    load_.utilisation = 0;
    load_since_ = sim::now();
    // Frames already in the log are skipped, so the first beacon's load covers the time since the
    // start.
    load_seen_ = medium_.log().size();
    schedule_beacon();
    start_authenticator();
    start_timeline();
}

// Makes the same calls with the same arguments as frame(), so that this element and the advertised
// one match byte for byte; change both together. The result is empty for security other than WPA
// and WPA2.
std::vector<uint8_t> AccessPoint::security_element() const {
    std::vector<uint8_t> e;
    if (config_.security == Security::Wpa2) element(e, kRsn, rsn(config_.dot1x, config_.rsn_capabilities));
    if (config_.security == Security::Wpa) element(e, kVendor, wpa(config_.cckm.has_value()));
    return e;
}

// The new generation makes the waiting beacon timer and delayed probe responses return without
// sending. The queue is emptied too, so nothing queued carries over into a later start().
void AccessPoint::stop() {
    running_ = false;
    ++generation_;
    outgoing_.clear();
    transmitting_ = false;
    ++attempt_token_;
}

// management_rate() has already dropped the basic-rate bit, so plain values are enough.
// deferred_start() uses the answer to choose the slot time.
bool AccessPoint::management_cck() const {
    const uint8_t r = management_rate(config_);
    return r == 2 || r == 4 || r == 11 || r == 22;
}

void AccessPoint::schedule_beacon() {
    const uint64_t interval = std::max<uint64_t>(config_.beacon_interval, 1) * kTuUs;
    const uint64_t now = tsf();
    // The next beacon time is strictly later than now, so a call made exactly on one doesn't pick
    // it again. With an interval of 102400 us, now = 250000 gives (2 + 1) * 102400 = 307200 and a
    // wait of 57200.
    const uint64_t next = (now / interval + 1) * interval;
    const uint64_t generation = generation_;
    // To the TBTT on its own clock: with a crystal error, a microsecond past
    // it on the virtual clock (never before it, or the same TBTT came again).
    uint64_t wait = next - now;
    // A clock that runs fast reaches its target sooner on the simulator's clock. At +100 ppm,
    // 102400 us becomes 102389.76, rounded up to 102390, plus 1: 102391.
    if (config_.tsf_drift_ppm != 0) {
        const uint64_t rate = static_cast<uint64_t>(1000000 + config_.tsf_drift_ppm);
        wait = (wait * 1000000 + rate - 1) / rate + 1;
    }
    sim::schedule_device(sim::now() + wait * 10,
                         [this, alive = std::weak_ptr<bool>(alive_), generation] {
                             const auto a = alive.lock();
                             if (!a || !*a || generation != generation_) return;
                             // Runs at each beacon time, even when no beacon goes out, and before
                             // the beacon is built.
                             if (config_.spectrum) spectrum_beacon();
                             if (present_ && beaconing_) {
                                 ++beacons_;
                                 // Must come before beacon(), which reads load_: the element then
                                 // describes the interval just ended.
                                 measure_load();
                                 send(beacon(tsf()));
                             }
                             // Outside the condition above, so the chain goes on while the access
                             // point is absent or silent and beacons resume once both flags are
                             // set again.
                             schedule_beacon();
                         });
}

// 9.4.2.28: the stations associated now and the medium's busy time on the
// channel since the last beacon (every frame on the air there, the AP's own
// included, overlaps counted once each), 255 for all of it.
void AccessPoint::measure_load() {
    // covered marks the end of the time already counted, and a frame adds just what reaches past
    // it. Frames at 0 to 100 and 50 to 150 add 100 and 50, not 200. load_seen_ remembers the place
    // in the log, so a frame isn't counted for two beacons.
    const std::vector<Frame>& log = medium_.log();
    if (load_seen_ > log.size()) load_seen_ = 0;  // the log was cleared
    const uint64_t now = sim::now(), since = load_since_;
    const uint32_t mhz = channel_mhz(config_.band24, config_.channel);
    uint64_t busy = 0, covered = since;
    for (; load_seen_ < log.size(); ++load_seen_) {
        const Frame& f = log[load_seen_];
        if (f.mhz != mhz) continue;
        const uint64_t start = std::max(f.time, covered), end = std::min(frame_end(f), now);
        if (end <= start) continue;
        busy += end - start;
        covered = end;
    }
    load_since_ = now;
    load_.stations = static_cast<uint16_t>(std::min<size_t>(associated(), 0xFFFF));
    // A busy quarter of the interval gives 255 / 4, cut to 63. The comparison avoids a division by
    // zero when no time has passed since the last measurement.
    load_.utilisation = now > since ? static_cast<uint8_t>(std::min<uint64_t>(255, busy * 255 / (now - since))) : 0;
    load_.capacity = config_.bss_load.capacity;
}

std::vector<uint8_t> AccessPoint::beacon(uint64_t tsf) const {
    static constexpr Mac kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    return frame(kFcBeacon, kBroadcast, tsf, false);
}

std::vector<uint8_t> AccessPoint::probe_response(const Mac& to, uint64_t tsf) const {
    return frame(kFcProbeResponse, to, tsf, true);
}

// Serves beacons and probe responses, which differ in the SSID when hidden, the TIM, the WPS
// attributes and the raw elements. After the 24-byte header come 8 bytes of timestamp, 2 of
// interval and 2 of capability, so elements begin at byte 36. send() patches the timestamp in
// place and relies on this layout.
std::vector<uint8_t> AccessPoint::frame(uint8_t subtype, const Mac& to, uint64_t tsf, bool response) const {
    const ApConfig& c = config_;
    std::vector<uint8_t> f(kHeader, 0);
    f[0] = subtype;
    std::copy(to.begin(), to.end(), f.begin() + 4);
    std::copy(c.bssid.begin(), c.bssid.end(), f.begin() + 10);
    std::copy(c.bssid.begin(), c.bssid.end(), f.begin() + 16);
    // The low four bits are the fragment number, here 0: sequence 0x123 is stored as 30 12. For a
    // group frame send() writes the field again with the number it goes out under.
    f[22] = static_cast<uint8_t>(sequence_ << 4);
    f[23] = static_cast<uint8_t>(sequence_ >> 4);
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<uint8_t>(tsf >> (8 * i)));
    put16(f, c.beacon_interval);
    const uint16_t capability = capability_field(c);
    put16(f, capability);

    // A hidden network's beacon has either an empty SSID or zeros of the real length; its probe
    // response gives the true name.
    if (c.hidden && !response)
        element(f, kSsid, std::vector<uint8_t>(c.hidden_zeroed ? c.ssid.size() : 0, 0));
    else
        element(f, kSsid, std::vector<uint8_t>(c.ssid.begin(), c.ssid.end()));
    const size_t basic = std::min<size_t>(c.rates.size(), 8);
    element(f, kRates, std::vector<uint8_t>(c.rates.begin(), c.rates.begin() + static_cast<long>(basic)));
    // ds_channel lets the element name another channel than the one the frame is sent on.
    if (c.ds) element(f, kDs, {c.ds_channel.value_or(static_cast<uint8_t>(c.channel))});
    if (!response) {
        const uint64_t interval = std::max<uint64_t>(c.beacon_interval, 1) * kTuUs;
        const uint8_t period = std::max<uint8_t>(c.dtim_period, 1);
        // Beacons still to come before the DTIM, 0 in the DTIM itself. With period 3, interval
        // number 4 gives (3 - 1) % 3 = 2; number 3 gives 3 % 3 = 0, which is why the outer
        // remainder is needed.
        const uint8_t count = static_cast<uint8_t>((period - (tsf / interval) % period) % period);
        element(f, kTim, {count, period, 0x00, 0x00});
    }
    // With spectrum management on, spectrum_elements() takes over, and the fixed channel switch
    // and quiet settings of the configuration are ignored.
    if (c.spectrum) {
        spectrum_elements(f);
    } else if (c.csa) {
        element(f, kCsa, {c.csa->mode, c.csa->new_channel, c.csa->count});
    }
    if (c.quiet && !c.spectrum) {
        std::vector<uint8_t> q{c.quiet->count, c.quiet->period};
        put16(q, c.quiet->duration);
        put16(q, c.quiet->offset);
        element(f, kQuiet, q);
    }
    if (c.erp) element(f, kErp, {*c.erp});
    if (c.rates.size() > 8)
        element(f, kExtendedRates, std::vector<uint8_t>(c.rates.begin() + 8, c.rates.end()));
    if (c.security == Security::Wpa2) element(f, kRsn, rsn(c.dot1x, c.rsn_capabilities));
    if (c.qos) {
        // Takes the measured load_, not the configured c.bss_load, of which only the capacity
        // survives.
        element(f, kBssLoad, bss_load(load_));
        element(f, kEdcaParameterSet, edca_parameter_set(c.edca));
    }
    if (c.ht) {
        const std::vector<uint8_t> cap = ht_capabilities(*c.ht), op = ht_operation(c);
        if (c.ht->standard) {
            element(f, kHtCapabilities, cap);
            element(f, kHtOperation, op);
        }
        if (c.ht->vendor) {
            element(f, kVendor, vendor_ht(c.ht->vendor_oui, kHtCapabilities, cap));
            element(f, kVendor, vendor_ht(c.ht->vendor_oui, kHtOperation, op));
        }
    }
    if (c.obss_scan) {
        const ApConfig::ObssScan& o = *c.obss_scan;
        std::vector<uint8_t> b;
        for (uint16_t v : {o.passive_dwell, o.active_dwell, o.trigger_interval, o.passive_total, o.active_total,
                           o.delay_factor, o.activity_threshold})
            put16(b, v);
        element(f, kObssScan, b);
    }
    // Coexistence is a bit in the first byte, so an empty list gets one zero byte to hold it.
    if (c.coexistence_management || !c.extended_capabilities.empty()) {
        std::vector<uint8_t> b = c.extended_capabilities;
        if (b.empty()) b.push_back(0);
        if (c.coexistence_management) b[0] |= kExtCapCoexistence;
        element(f, kExtendedCapabilities, b);
    }
    if (c.security == Security::Wpa) element(f, kVendor, wpa(c.cckm.has_value()));
    if (c.wmm) element(f, kVendor, wmm_parameters(c.edca));
    if (c.wmm && c.wmm_sa) element(f, kVendor, {0x00, 0x50, 0xF2, 0x02, 0x05, 0x01, 0x00});
    if (c.wps) element(f, kVendor, wps(response));
    if (c.ccx_version) element(f, kVendor, ccx_version_element(*c.ccx_version));
    if (c.ccx_keep_alive) {
        // Aironet element 133: keep-alive at byte 5 (body 3), its name at 12..29 (body 10..27).
        constexpr uint8_t kAironet = 133;
        constexpr size_t kBody = 28, kKeepAliveAt = 3, kNameAt = 10, kNameBytes = 16;
        std::vector<uint8_t> b(kBody, 0);
        b[kKeepAliveAt] = *c.ccx_keep_alive;
        // At most 16 bytes of the name are copied; a shorter one is padded by the zeros already
        // there, and the last two bytes of the 28 stay zero.
        std::copy_n(c.ccx_name.begin(), std::min(c.ccx_name.size(), kNameBytes), b.begin() + kNameAt);
        element(f, kAironet, b);
    }
    if (c.ccx_cell_power) {
        constexpr uint8_t kCellPower = 150;
        element(f, kCellPower, {0x00, 0x40, 0x96, 0x00, *c.ccx_cell_power, 0x00});
    }
    if (c.ccx_radio_management) element(f, kVendor, {0x00, 0x40, 0x96, 0x01, 0x01, *c.ccx_radio_management});
    if (!c.ssid_list.empty()) element(f, kVendor, ssid_list(c, capability));
    // Raw elements come last and are added as they are, even if their ID already appears above, so
    // a configuration can produce duplicates.
    for (const ApConfig::RawElement& e : c.raw) {
        if ((e.carry == Carry::BeaconOnly && response) || (e.carry == Carry::ProbeResponseOnly && !response)) continue;
        element(f, e.id, e.body);
    }
    return f;
}

// Yields kProbeDelayMin up to kProbeDelayMin + kProbeDelaySpread - 1, in the clock's 100 ns units.
// The BSSID in the key gives access points on one medium different delays, and each call moves
// draws_ on.
uint64_t AccessPoint::probe_delay() {
    uint64_t key = medium_.seed();
    for (uint8_t b : config_.bssid) key = key * 131 + b;
    return kProbeDelayMin + mix(key ^ mix(++draws_)) % kProbeDelaySpread;
}

void AccessPoint::hear(const Frame& frame) {
    if (!present_ || frame.mhz != channel_mhz(config_.band24, config_.channel)) return;
    // An A-MPDU member has the channel's draw of its own (its own FCS), and
    // the block-ack recipient's flat loss; one lost is missing from the
    // scoreboard, and the PPDU's end still has its BlockAck.
    const bool member = frame.ampdu_reference != 0;
    // Its link level (to the frame's transmitter), lowered for a frame from a nearby channel.
    const int level = (frame.bytes.size() >= kMinHeader ? level_of(address_at(frame.bytes, 10)) : config_.dbm) -
                      frame.attenuation_db;
    // A frame too short to name its transmitter uses the shared kAnyStation channel and the
    // configured level.
    Channel& up = up_from(frame.bytes.size() >= kMinHeader ? address_at(frame.bytes, 10) : kAnyStation);
    if (level < kSensitivityDbm || (!member && (lose() || up.lost(frame, level, config_.noise_dbm)))) return;
    if (member && up.lost(frame, level, config_.noise_dbm)) {
        if (running_) ba_.hear(frame, true);
        return;
    }
    // Recorded even while stopped, and before the frame has ended; lost() takes the entry out
    // again if a collision ruins it.
    heard_.push_back(frame);
    const std::vector<uint8_t>& f = frame.bytes;
    if (is_ack_to(frame, config_.bssid)) {
        // An ACK names no sender, so its start time is what ties it to the attempt: outside the
        // window it is ignored. The time is kept so that lost() can withdraw exactly this ACK.
        if (transmitting_ && frame.time >= ack_window_from_ && frame.time <= ack_window_to_) {
            acked_ = true;
            ack_heard_at_ = frame.time;
            ack_heard_end_ = frame_end(frame);
        }
        return;
    }
    if (!running_ || f.size() < kMinHeader) return;
    const bool toMe = std::equal(config_.bssid.begin(), config_.bssid.end(), f.begin() + 4);
    // A-MPDU members are answered by a BlockAck, never one by one.
    if (toMe && !member && f.size() >= kHeader && wants_ack(f)) acknowledge(frame);
    // Block-ack frames are class 3: the recipient takes them only from an
    // associated station; from others they get the class checks below.
    if (!(f[10] & 1)) {
        const auto sta = stations_.find(address_at(f, 10));
        // The second handler is asked only if the first declines the frame. A frame that either
        // one takes ends here and counts as a sign of life from the station.
        if (sta != stations_.end() && sta->second.state == State::Associated &&
            (ba_.hear(frame) || hear_originated(frame))) {
            sta->second.last_heard = sim::now();
            return;
        }
    }
    // The rest once the frame is whole: a collision may ruin it before.
    if (frame_end(frame) <= sim::now()) return take(frame);
    // hear() can run at the frame's start, so the rest waits for its end under a token that lost()
    // can revoke. The lambda keeps its own copy of the frame.
    when_whole(frame, frame_end(frame), false, [this, frame] { take(frame); });
}

// Sorts a whole frame by destination and type. Reading address 1 before the length check relies on
// hear() having ensured 16 bytes; everything after the check may use the full 24-byte header.
void AccessPoint::take(const Frame& frame) {
    const std::vector<uint8_t>& f = frame.bytes;
    const bool toMe = std::equal(config_.bssid.begin(), config_.bssid.end(), f.begin() + 4);
    if (f.size() < kHeader) return;
    constexpr uint8_t kTypeMask = 0x0C, kTypeManagement = 0x00, kTypeData = 0x08;
    if (f[10] & 1) return;  // a group transmitter address: no station sent it
    if (toMe && (f[0] & kTypeMask) == kTypeData) return hear_data(frame);
    if (toMe && (f[0] & kTypeMask) == kTypeManagement && f[0] != kFcProbeRequest) return hear_management(frame, f[0]);
    if (f[0] != kFcProbeRequest) return;
    const auto broadcast = [](const uint8_t* a) { return std::all_of(a, a + 6, [](uint8_t b) { return b == 0xFF; }); };
    const auto mine = [&](const uint8_t* a) { return std::equal(a, a + 6, config_.bssid.begin()); };
    // Both address 1 and address 3 must be broadcast or this BSSID, so a probe request aimed at
    // another access point gets no answer.
    if (!(broadcast(f.data() + 4) || mine(f.data() + 4)) || !(broadcast(f.data() + 16) || mine(f.data() + 16)))
        return;
    // The SSID element: empty asks every access point, else it names one.
    std::optional<std::string> ssid;
    for (size_t at = kHeader; at + 2 <= f.size();) {
        const size_t length = f[at + 1];
        if (at + 2 + length > f.size()) return;  // a cut element: not a frame to answer
        // The first SSID element counts and later ones are ignored. The length was checked just
        // above, so the copy stays within the frame.
        if (f[at] == kSsid && !ssid) ssid.emplace(f.begin() + static_cast<long>(at + 2),
                                                   f.begin() + static_cast<long>(at + 2 + length));
        at += 2 + length;
    }
    if (!ssid) return;
    // An empty SSID is answered unless the network is hidden; a named one must match exactly, and
    // then a hidden network answers too.
    if (ssid->empty() ? config_.hidden : *ssid != config_.ssid) return;
    Mac to;
    std::copy_n(f.begin() + 10, 6, to.begin());
    answer(to);
}

// Runs fn at the given time unless lost() removes the pending entry first. The token tells apart
// entries with equal time and bytes. ack marks an entry for which lost() must also lower acks_.
void AccessPoint::when_whole(const Frame& frame, uint64_t at, bool ack, std::function<void()> fn) {
    const uint64_t token = ++pending_token_;
    pending_.push_back({frame.time, frame.bytes, token, ack});
    sim::schedule_device(at, [this, alive = std::weak_ptr<bool>(alive_), token, fn = std::move(fn)] {
        const auto a = alive.lock();
        if (!a || !*a) return;
        const auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.token == token; });
        if (it == pending_.end()) return;  // lost meanwhile
        // Removed before fn runs, because fn may add entries of its own and invalidate the
        // iterator.
        pending_.erase(it);
        fn();
    });
}

std::optional<int> AccessPoint::received_dbm(const Frame& frame) const {
    if (!present_ || frame.mhz != channel_mhz(config_.band24, config_.channel)) return std::nullopt;
    return config_.dbm - frame.attenuation_db;
}

// Undoes what hear() did for a frame that turned out ruined: the record, the ACK and the pending
// work. Time and bytes together identify the frame. The search runs from the back, where the
// newest entries are.
void AccessPoint::lost(const Frame& frame) {
    const auto same = [&](const Frame& f) { return f.time == frame.time && f.bytes == frame.bytes; };
    if (const auto h = std::find_if(heard_.rbegin(), heard_.rend(), same); h != heard_.rend())
        heard_.erase(std::next(h).base());
    // The ACK to its attempt, unless the attempt is decided already.
    if (acked_ && transmitting_ && ack_heard_at_ == frame.time && is_ack_to(frame, config_.bssid)) acked_ = false;
    std::erase_if(pending_, [&](const Pending& p) {
        if (p.time != frame.time || p.bytes != frame.bytes) return false;
        if (p.ack) --acks_;
        return true;
    });
}

// An empty result means the medium is idle and the frame may go now; otherwise it is the time to
// try again, in 100 ns units. With a 10 us SIFS, 20 us slots and 3 slots drawn, that is 10 * (50 +
// 60) = 1100 after the medium falls idle.
std::optional<uint64_t> AccessPoint::deferred_start() {
    const uint64_t busy = medium_.busy_until(*this);
    if (busy <= sim::now()) return std::nullopt;
    const bool cck = management_cck();
    const uint64_t difs = sifs_us(config_.band24) + 2 * slot_us(cck);
    // A back-off from the first contention window (15 slots), its own stream.
    uint64_t key = medium_.seed() ^ 0x63617272;
    for (uint8_t b : config_.bssid) key = key * 131 + b;
    // The constant mixed into the key and a counter of its own keep these draws apart from those
    // of probe_delay(), so a deferral doesn't shift later probe delays.
    const uint64_t slots = mix(key ^ mix(++defer_draws_)) % 16;
    return busy + 10ull * (difs + slots * slot_us(cck));
}

// Tells whether this access point would acknowledge the frame, without sending or recording
// anything. It applies the channel and sensitivity tests of hear() but makes no loss draw.
bool AccessPoint::acknowledges(const Frame& frame) const {
    if (!running_ || !present_ || config_.silent.ack || frame.mhz != channel_mhz(config_.band24, config_.channel) ||
        (frame.bytes.size() >= kMinHeader ? level_of(address_at(frame.bytes, 10)) : config_.dbm) -
                frame.attenuation_db <
            kSensitivityDbm)
        return false;
    const std::vector<uint8_t>& f = frame.bytes;
    // Control frames skip the wants_ack() test, and so do frames below 16 bytes; for them address
    // 1 decides.
    if (f.size() >= kMinHeader && (f[0] & 0x0C) != 0x04 && !wants_ack(f)) return false;  // No Ack data
    return f.size() >= 10 && std::equal(f.begin() + 4, f.begin() + 10, config_.bssid.begin());
}

void AccessPoint::answer(const Mac& to) {
    const uint64_t generation = generation_;
    // The response is built when the timer fires, so its timestamp and contents are those of the
    // moment it goes out. A stop or restart in between drops it.
    sim::schedule_device(sim::now() + probe_delay(), [this, alive = std::weak_ptr<bool>(alive_), generation, to] {
        const auto a = alive.lock();
        if (!a || !*a || generation != generation_) return;
        ++responses_;
        send(probe_response(to, tsf()));
    });
}

// Unicast frames leave for send_unicast(); the rest is for group frames. The caller must pass at
// least a full header, as bytes 4, 22 and 23 are accessed unchecked.
void AccessPoint::send(std::vector<uint8_t> bytes) {
    if (!present_) return;
    if (!(bytes[4] & 1)) return send_unicast(std::move(bytes));
    // A group frame contends too: it waits for an idle medium.
    if (const std::optional<uint64_t> at = deferred_start()) {
        // The retry goes through send() again, so a medium that is busy once more defers the frame
        // once more. from is taken afresh each time, and the timestamp grows by just that wait:
        // 3000 units add 300 us.
        return later(*at - sim::now(), [this, bytes = std::move(bytes), from = sim::now()]() mutable {
            // A beacon's timestamp is the TSF when it goes.
            if (bytes.size() >= kHeader + 8 && bytes[0] == kFcBeacon) {
                uint64_t ts = 0;
                for (int i = 7; i >= 0; --i) ts = ts << 8 | bytes[kHeader + static_cast<size_t>(i)];
                ts += (sim::now() - from) / 10;
                for (size_t i = 0; i < 8; ++i) bytes[kHeader + i] = static_cast<uint8_t>(ts >> (8 * i));
            }
            send(std::move(bytes));
        });
    }
    // Numbered when it really goes out, so a deferred frame can't carry an older number than one
    // sent while it waited. Twelve bits: 4095 is followed by 0.
    sequence_ = static_cast<uint16_t>((sequence_ + 1) & 0xFFF);
    bytes[22] = static_cast<uint8_t>(sequence_ << 4);
    bytes[23] = static_cast<uint8_t>(sequence_ >> 4);
    Frame fr = air_frame(std::move(bytes));
    fr.lost = lose_sent(fr);
    medium_.send(std::move(fr), this);
}

// Goes out at once, without the idle check, a sequence number or the flat lose() draw; the link's
// channel alone decides its loss.
void AccessPoint::send_control(std::vector<uint8_t> bytes, uint8_t rate_500k) {
    if (!present_) return;
    Frame fr = air_frame(std::move(bytes), rate_500k);
    const int level = fr.bytes.size() >= 10 ? level_of(address_at(fr.bytes, 4)) : config_.dbm;
    fr.lost = down_to(fr.bytes.size() >= 10 ? address_at(fr.bytes, 4) : kAnyStation).lost(fr, level, config_.noise_dbm);
    medium_.send(std::move(fr), this);
}

// A rate of 0 lets this method choose: the management rate, or data_mode() for unicast data. An
// explicit rate is kept for any frame.
Frame AccessPoint::air_frame(std::vector<uint8_t> bytes, uint8_t rate_500k) const {
    Frame fr;
    fr.channel = config_.channel;
    fr.band24 = config_.band24;
    fr.mhz = channel_mhz(config_.band24, config_.channel);
    fr.rate_500k = rate_500k != 0 ? rate_500k : management_rate(config_);
    fr.bytes = std::move(bytes);
    // Unicast data goes at the rate its link carries.
    constexpr uint8_t kTypeMask = 0x0C, kTypeData = 0x08;
    if (rate_500k == 0 && fr.bytes.size() >= 24 && (fr.bytes[0] & kTypeMask) == kTypeData && !(fr.bytes[4] & 1)) {
        const PhyMode m = data_mode();
        fr.ht = m.ht;
        fr.mcs = m.mcs;
        fr.bw40 = m.bw40;
        // An HT frame is described by its MCS and width, so the legacy rate is set to 0.
        fr.rate_500k = m.ht ? 0 : m.rate_500k;
    }
    fr.dbm = config_.dbm;
    fr.from = config_.name;
    fr.time = sim::now();  // the fading's time of its loss draw; the medium sets it again
    return fr;
}

// Expects a frame from air_frame(), whose time the fading uses. If lose() already drops the frame,
// the channel isn't asked.
bool AccessPoint::lose_sent(const Frame& frame) {
    const int level = frame.bytes.size() >= 10 ? level_of(address_at(frame.bytes, 4)) : config_.dbm;
    return lose() || down_to(frame.bytes.size() >= 10 ? address_at(frame.bytes, 4) : kAnyStation)
                         .lost(frame, level, config_.noise_dbm);
}

// Existing channels are updated in both directions; those made later take the setting from config_
// in up_from() and down_to().
void AccessPoint::set_fading(const std::optional<Fading>& fading) {
    config_.fading = fading;
    for (auto& [station, channel] : up_) channel.set_fading(fading);
    for (auto& [station, channel] : down_) channel.set_fading(fading);
}

// Made at first use and kept, so a station's channel state lasts from frame to frame. The seed
// takes the station first and the BSSID second, the reverse of down_to(), as the two directions
// are separate channels.
Channel& AccessPoint::up_from(const Mac& station) {
    auto it = up_.find(station);
    if (it == up_.end()) {
        it = up_.emplace(station, Channel(link_seed(medium_.seed(), station, config_.bssid))).first;
        it->second.set_fading(config_.fading);
    }
    return it->second;
}

Channel& AccessPoint::down_to(const Mac& station) {
    // Every group address shares the group's channel.
    const Mac key = (station[0] & 1) ? Mac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF} : station;
    auto it = down_.find(key);
    if (it == down_.end()) {
        it = down_.emplace(key, Channel(link_seed(medium_.seed(), config_.bssid, key))).first;
        it->second.set_fading(config_.fading);
    }
    return it->second;
}

// Offers the legacy rates without their basic bit, plus the HT modes whose bit is set in mcs_rx:
// MCS 9 is bit 1 of byte 1. The width setting applies to all HT modes alike.
PhyMode AccessPoint::data_mode() const {
    std::vector<PhyMode> modes;
    for (uint8_t r : config_.rates) modes.push_back({false, 0, false, static_cast<uint8_t>(r & 0x7F)});
    if (config_.ht)
        for (uint8_t mcs = 0; mcs < 16; ++mcs)
            if (config_.ht->mcs_rx[mcs / 8] >> (mcs % 8) & 1) modes.push_back({true, mcs, config_.ht->width40, 0});
    return fastest_within(modes, config_.dbm, config_.noise_dbm, kDataReferenceBytes, kDataPerLimit);
}

}  // namespace air
