// A passphrase AP's side of WPA-PSK and WPA2-PSK: its authenticator fed
// with the EAPOL frames its associated stations send, its messages sent as
// data From-DS (under the station's PTK once it has one), the keys the
// handshakes give put into its own data protection, the GTK's rekeying.
#include <algorithm>

#include "air/accesspoint.h"
#include "air/apauthenticator.h"
#include "air/apsecurity.h"
#include "sim/sim.h"

namespace air {

namespace {

constexpr uint8_t kLlcEapol[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};
constexpr uint8_t kSubtypeQos = 0x80, kFcOrder = 0x80;
constexpr size_t kHeader = 24, kQosControl = 2, kHtControl = 4;
constexpr uint64_t kMs = 10000;  // 100-ns units

}  // namespace

void AccessPoint::start_authenticator() {
    authenticator_.reset();
    const bool secure = config_.security == Security::Wpa || config_.security == Security::Wpa2;
    const bool keyed = !config_.passphrase.empty() || (config_.dot1x && config_.security == Security::Wpa2);
    if (!secure || !keyed || !Authenticator::built()) return;
    if (!own_protection_) own_protection_ = std::make_unique<ApSecurity>();
    protection_ = own_protection_.get();
    Authenticator::Settings s;
    s.rsn = config_.security == Security::Wpa2;
    s.passphrase = config_.passphrase;
    s.ssid = config_.ssid;
    s.bssid = config_.bssid;
    s.element = security_element();
    s.timeout_ms = config_.eapol_timeout_ms;
    s.attempts = config_.eapol_attempts;
    s.seed = medium_.seed();
    if (config_.dot1x) {
        s.dot1x = true;
        for (const ApConfig::CachedPmk& c : config_.pmk_cache) s.pmk_cache.emplace_back(c.station, c.pmk);
    }
    Authenticator::Hooks h;
    h.send = [this](const Mac& station, std::vector<uint8_t> pdu) {
        std::vector<uint8_t> body(kLlcEapol, kLlcEapol + sizeof kLlcEapol);
        body.insert(body.end(), pdu.begin(), pdu.end());
        if (state(station) == State::Associated) send_data(station, config_.bssid, body);
    };
    h.deauthenticate = [this](const Mac& station, uint16_t why) { deauthenticate(station, why); };
    h.install_pairwise = [this](const Mac& station, const ApKey& key) { own_protection_->set_pairwise(station, key); };
    h.install_group = [this](const ApKey& key) { own_protection_->set_group(key); };
    h.group_counter = [this] { return own_protection_->group_counter(); };
    h.later = [this](uint64_t delay, std::function<void()> fn) { later(delay, std::move(fn)); };
    h.mic_failure = [this](const Mac& station, bool) { mic_failure(station, true); };
    authenticator_ = std::make_unique<Authenticator>(std::move(s), std::move(h));
    authenticator_->start();
    schedule_rekey();
}

void AccessPoint::schedule_rekey() {
    if (config_.rekey_s == 0 || !authenticator_) return;
    later(uint64_t{config_.rekey_s} * 1000 * kMs, [this] {
        if (!authenticator_) return;
        authenticator_->rekey();
        schedule_rekey();
    });
}

void AccessPoint::end_security(const Mac& station) {
    if (!authenticator_) return;
    authenticator_->left(station);
    own_protection_->remove_pairwise(station);
}

// An EAPOL frame goes to the authenticator; until the station's 4-way
// handshake is done nothing else it sends gets past the AP (its port is closed).
bool AccessPoint::hear_eapol(const Mac& from, const std::vector<uint8_t>& mpdu) {
    if (!authenticator_) return false;
    size_t header = kHeader;
    if (mpdu[0] & kSubtypeQos) header += kQosControl + ((mpdu[1] & kFcOrder) ? kHtControl : 0);
    const bool eapol = mpdu.size() >= header + sizeof kLlcEapol &&
                       std::equal(kLlcEapol, kLlcEapol + sizeof kLlcEapol, mpdu.begin() + static_cast<long>(header));
    if (eapol) {
        authenticator_->receive(from, std::vector<uint8_t>(mpdu.begin() + static_cast<long>(header + sizeof kLlcEapol),
                                                           mpdu.end()));
        return true;
    }
    return !authenticator_->authorized(from);
}

bool AccessPoint::countermeasures() const { return countermeasures_until_ != 0 && sim::now() < countermeasures_until_; }

// 12.5.2.4: a MIC failure within 60 s of the one before starts the
// countermeasures of a TKIP AP; while they run, failures are only logged.
void AccessPoint::mic_failure(const Mac& station, bool reported) {
    MicFailure m;
    m.time = sim::now();
    m.station = station;
    m.reported = reported;
    m.blocking = countermeasures();
    const MicFailure* before = nullptr;
    for (auto it = mic_failures_.rbegin(); it != mic_failures_.rend(); ++it)
        if (!it->blocking) {
            before = &*it;
            break;
        }
    const uint64_t window = kCountermeasureMs * kMs;
    m.started = !m.blocking && config_.security == Security::Wpa && before != nullptr && m.time - before->time < window &&
                !before->started;
    mic_failures_.push_back(m);
    if (!m.started) return;
    countermeasures_until_ = m.time + window;
    std::vector<Mac> to;
    for (const auto& [mac, s] : stations_)
        if (s.state != State::Unauthenticated) to.push_back(mac);
    for (const Mac& mac : to) deauthenticate(mac, reason::kMicFailure);
    // No station holds the old GTK now: a new one goes to whoever comes back.
    if (authenticator_) authenticator_->rekey();
}

// A TKIP MSDU whose Michael MIC is spoilt after the key mixing: the ICV
// covers the spoilt MIC, so only Michael fails at the receiver.
void AccessPoint::forge_mic(const ApConfig::Event& e) {
    if (!own_protection_ || !authenticator_) return;
    std::vector<Mac> to;
    if (e.station) {
        to.push_back(*e.station);
    } else {
        for (const auto& [mac, s] : stations_)
            if (s.state == State::Associated && authenticator_->authorized(mac)) to.push_back(mac);
    }
    static constexpr uint8_t kLlcLocal[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5};
    static constexpr char kText[] = "a forged Michael MIC";
    std::vector<uint8_t> body(kLlcLocal, kLlcLocal + sizeof kLlcLocal);
    body.insert(body.end(), kText, kText + sizeof kText - 1);
    for (const Mac& mac : to) {
        ApSecurity::Next n;
        n.forge_mic = true;
        own_protection_->next(n);
        send_data(mac, config_.bssid, body);
    }
}

}  // namespace air
