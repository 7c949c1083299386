// The access point's PSK authenticator (IEEE 802.11-2016 12.7; x86-64
// only, built() says whether it is here): the 4-way handshake with each
// station that associates, the group key handshake, and the GTK's rekeying,
// through platform/crypto. It shares nothing with the OS's supplicant
// (platform/host): the two are independent implementations of one standard.
//
// WPA2: key descriptor 2, version 2 (HMAC-SHA1-128, AES key wrap), CCMP, the
// GTK in a KDE of message 3. WPA: descriptor 254, version 1 (HMAC-MD5, RC4
// key data), TKIP, the GTK in a group key handshake after message 4.
//
// As a real authenticator it checks message 2's MIC (a bad one is dropped
// without a word) and that its element is the association request's (else
// deauthentication 17); each message goes again after the timeout under a
// new replay counter, and after the last attempt the station is
// deauthenticated (15; in the group key handshake 16). Message 4 installs
// the PTK. An EAPOL-Key request (12.7.2) is taken from an authorized station
// only, its MIC good under the PTK and its replay counter above the last
// request's; one with the Error bit is a MIC failure report. A new GTK takes the other index (1, 2, 1 ...) and is sent to
// every station holding its PTK; the AP sends under it once each has answered.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "air/accesspoint.h"
#include "air/apsecurity.h"

namespace air {

class Authenticator {
public:
    static bool built();

    struct Settings {
        bool rsn = true;  // WPA2; false: WPA
        std::string passphrase;
        std::string ssid;
        Mac bssid{};
        // The AP's RSN or WPA element, whole, as its beacons carry it: message 3 sends it.
        std::vector<uint8_t> element;
        uint32_t timeout_ms = 100;
        unsigned attempts = 3;
        // WPA: how long after message 4 the group message 1 waits, so that the
        // station (which installs its pairwise key once message 4's send has
        // completed) can open it.
        uint32_t group_after_ms = 10;
        uint64_t seed = 0;  // ANonces and GTKs are drawn from it
        // 802.1X (no passphrase): the PMKs cached for stations; a request
        // naming none of them gets EAP-Request/Identity, then deauthentication 23.
        bool dot1x = false;
        std::vector<std::pair<Mac, std::array<uint8_t, 32>>> pmk_cache;
    };
    // PMKID = HMAC-SHA1-128(PMK, "PMK Name" || AA || SPA) (12.7.1.3).
    static std::array<uint8_t, 16> pmkid(const std::array<uint8_t, 32>& pmk, const Mac& aa, const Mac& spa);
    struct Hooks {
        std::function<void(const Mac& station, std::vector<uint8_t> pdu)> send;  // an 802.1X PDU
        std::function<void(const Mac& station, uint16_t reason)> deauthenticate;
        std::function<void(const Mac& station, const ApKey& key)> install_pairwise;
        std::function<void(const ApKey& key)> install_group;
        std::function<uint64_t()> group_counter;  // the last counter sent under the group key
        std::function<void(uint64_t delay_100ns, std::function<void()> fn)> later;
        // A station's EAPOL-Key MIC failure report (its MIC good, its request counter new).
        std::function<void(const Mac& station, bool pairwise)> mic_failure;
    };
    Authenticator(Settings settings, Hooks hooks);

    // Draws the first GTK (index 1) and installs it.
    void start();
    // A station associated with this RSN or WPA element in its request
    // (whole; empty when it sent none): its 4-way handshake begins.
    void associated(const Mac& station, std::vector<uint8_t> element);
    // A CCKM fast reassociation (air/apcckm.cpp): its PTK given, no 4-way
    // handshake; WPA's group key handshake follows under it.
    void fast_reassociated(const Mac& station, std::vector<uint8_t> element, std::vector<uint8_t> ptk);
    // It left (deauthenticated, disassociated, associated again): its handshake ends, its PTK goes.
    void left(const Mac& station);
    // An EAPOL frame from the station: its 802.1X PDU.
    void receive(const Mac& station, const std::vector<uint8_t>& pdu);
    // A new GTK under the other index, to each station holding its PTK.
    void rekey();
    // The next message 2 or 4 (0: the next EAPOL frame of any kind) heard from any station is lost.
    void drop_next(uint8_t message) { drop_.push_back(message); }

    bool authorized(const Mac& station) const;
    const std::optional<ApKey>& group() const { return gtk_; }  // the GTK last drawn

    // What went each way, in order (what was dropped or discarded says why).
    struct Record {
        uint64_t time = 0;
        Mac station{};
        bool sent = false;
        bool group = false;
        uint8_t message = 0;  // 1 to 4 (group: 1, 2)
        uint64_t replay = 0;
        uint16_t info = 0;
        std::string note;  // "", "again", "bad MIC", "replay", "lost", "element", "unexpected", "MIC failure report",
                           // "PMKID" (the 4-way under a cached PMK), "identity" (an EAP-Request/Identity sent),
                           // "CCKM" (a fast reassociation's PTK taken)
    };
    const std::vector<Record>& log() const { return log_; }

private:
    enum class Phase : uint8_t { Idle, Identity, Message1, Message3, Done, Group };
    struct Peer {
        Phase phase = Phase::Idle;
        std::vector<uint8_t> element;
        std::array<uint8_t, 32> anonce{};
        std::vector<uint8_t> ptk;
        uint64_t replay = 0;  // the last replay counter sent
        unsigned attempts = 0;
        uint64_t timer = 0;   // the pending timeout's token
        bool authorized = false;
        std::optional<uint64_t> request;  // the replay counter of the last request taken
        std::array<uint8_t, 32> pmk{};
    };
    void send_identity(const Mac& station, Peer& p);
    void send_message(const Mac& station, Peer& p, bool again);
    void arm(const Mac& station, Peer& p);
    void timeout(const Mac& station, uint64_t token);
    void take_message2(const Mac& station, Peer& p, const std::vector<uint8_t>& pdu);
    void take_message4(const Mac& station, Peer& p, const std::vector<uint8_t>& pdu);
    void take_group2(const Mac& station, Peer& p, const std::vector<uint8_t>& pdu);
    void take_request(const Mac& station, const std::vector<uint8_t>& pdu);
    void group_answered();
    void note(const Mac& station, bool sent, bool group, uint8_t message, uint64_t replay, uint16_t info,
              std::string what = {});
    std::vector<uint8_t> draw(size_t bytes);

    Settings settings_;
    Hooks hooks_;
    std::array<uint8_t, 32> pmk_{};
    std::map<Mac, Peer> peers_;
    std::optional<ApKey> gtk_;   // the newest GTK
    bool gtk_pending_ = false;   // drawn, not yet installed at the AP
    std::vector<uint8_t> drop_;
    std::vector<Record> log_;
    uint64_t draws_ = 0, tokens_ = 0;
};

}  // namespace air
