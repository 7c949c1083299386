// The WLAN service's supplicant (x86-64 only: host/supplicant.h): what the
// operating system does for a WPA-PSK or WPA2-PSK connection once the
// adapter associates. At every successful association completion the
// supplicant starts anew with the RSN or WPA element of the request that
// completion reported (message 2 carries it) and the BSS's element of its
// beacon; every EAPOL frame the miniport indicates goes to it; what it
// answers goes down as a send with a DOT11_EXTSTA_SEND_CONTEXT (exemption:
// while no key-mapping key is available); its pairwise key is set once the
// send of message 4 completes, its group keys with their receive sequence
// counters at once -- behind a pairwise key still waiting for its
// completion, which they follow. Each TKIP MIC failure the miniport
// indicates is answered with an EAPOL-Key MIC failure report to the BSS. Each EAPOL-Key message (direction, number,
// replay counter, key information) and each key OID goes on the host's time
// line; key bytes never do.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/ndis6host.h"
#include "host/supplicant.h"
#include "host/wlanservice.h"

namespace host {

class WlanSupplicant {
public:
    struct Settings {
        bool rsn = true;  // WPA2; false: WPA
        std::string passphrase;
        std::string ssid;
        uint64_t seed = 0;
        // An 802.1X profile: the PMK an earlier EAP authentication left, and
        // the PMKIDs of it the OS hands the adapter (OID_DOT11_PMKID_LIST) at
        // the first association, once the connection is in RSNA mode.
        std::optional<std::array<uint8_t, 32>> pmk;
        std::vector<Pmkid> pmkids;
        // CCKM (a WPA profile): the KRK and BTK an earlier authentication left.
        // A reassociation whose request carried the CCKM request element and
        // whose response carries the AP's CCKM element (its MIC good under
        // the KRK, its request number the request's) takes the PTK
        // PRF-512(BTK, RN || BSSID) at once; no 4-way handshake. A response
        // without it, or with a bad one, leaves the 4-way handshake to come.
        struct Cckm {
            std::array<uint8_t, 16> krk{};
            std::array<uint8_t, 32> btk{};
        };
        std::optional<Cckm> cckm;
    };
    WlanSupplicant(Ndis6Host& host, Settings settings);
    ~WlanSupplicant();
    WlanSupplicant(const WlanSupplicant&) = delete;
    WlanSupplicant& operator=(const WlanSupplicant&) = delete;

    // Takes, in the order they happened, the association completions and
    // disassociations, the EAPOL frames indicated and the completions of its
    // own sends since the last call.
    void poll();

    // The current association's pairwise key and a group key are set.
    bool keyed() const { return pairwiseSet_ && groupSet_; }
    bool associated() const { return associated_; }

    struct Counts {
        unsigned received = 0, sent = 0, completed = 0;  // EAPOL-Key frames
        unsigned discarded = 0;                         // taken by the supplicant without an answer
        unsigned pairwise = 0, group = 0;               // key OIDs set, in all
        unsigned refused = 0;                           // key OIDs the driver refused
        unsigned associations = 0;
        unsigned micFailures = 0, micReports = 0;  // TKIP MIC failures indicated, reports sent for them
        unsigned cckm = 0, cckmRefused = 0;  // fast reassociations taken; responses whose CCKM element failed
    };
    const Counts& counts() const { return counts_; }
    const Supplicant* supplicant() const { return supplicant_.get(); }

    // The EAPOL-Key frame's name: "message 1 of 4" ... "group message 2 of 2" (`fromAp`: its direction).
    static std::string message_name(std::span<const uint8_t> pdu, bool fromAp);

private:
    struct Outgoing;
    void association(const std::vector<uint8_t>& record);
    void eapol(const std::array<uint8_t, 6>& from, std::span<const uint8_t> pdu);
    void mic_failure(const std::vector<uint8_t>& record);
    // A CCKM fast reassociation's PTK, when the request and response carry the elements and the response's holds.
    std::optional<Bytes> cckm(std::span<const uint8_t> request, std::span<const uint8_t> response,
                              const std::vector<uint8_t>& bssElement);
    void send(const Supplicant::Send& s, const std::string& name);
    void completed(Outgoing& o, NDIS_STATUS status);
    void install(const SupplicantKey& key, const char* when);
    std::array<uint8_t, 6> own();

    Ndis6Host& host_;
    WlanService os_;
    Settings settings_;
    std::unique_ptr<Supplicant> supplicant_;
    std::optional<std::array<uint8_t, 6>> own_;
    std::array<uint8_t, 6> bssid_{};
    bool associated_ = false;
    bool pairwiseSet_ = false, groupSet_ = false;
    bool pmkidsSet_ = false;
    bool pairwisePending_ = false;           // message 4 sent, its completion not seen
    std::vector<SupplicantKey> heldGroups_;  // behind that pairwise key
    // EAPOL frames indicated before the association's completion: the OS takes them after it.
    std::vector<std::pair<std::array<uint8_t, 6>, std::vector<uint8_t>>> early_;
    std::deque<std::unique_ptr<Outgoing>> outgoing_;
    size_t statuses_ = 0, receives_ = 0, completions_ = 0;
    Counts counts_;
};

}  // namespace host
