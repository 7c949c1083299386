// The operating system's WPA-PSK and WPA2-PSK supplicant (IEEE 802.11-2016
// 12.7; x86-64 only, OpenSSL in a library context of its own). It runs the
// 4-way and the group key handshakes as the station: given each EAPOL frame
// the BSS sent, it answers with the frames to send and says which keys to
// install. Nothing here is shared with the access point's authenticator
// (platform/air): the two are independent implementations of one standard.
//
// WPA2 (RSN element): key descriptor 2, descriptor version 2 (HMAC-SHA1-128
// MIC, AES key wrap of the key data), CCMP, the GTK in a KDE of message 3.
// WPA (00-50-F2 type-1 element): key descriptor 254, version 1 (HMAC-MD5
// MIC, RC4 key data), TKIP, the GTK in a group key handshake after the
// 4-way one.
//
// A message is taken only when its replay counter is above the last one
// taken with a good MIC, its MIC holds and its fields are those of one of
// the messages a station answers; anything else is discarded and counted,
// as is a message 3 whose RSN or WPA element is not the one the BSS
// announced (the OS then disconnects: a downgrade).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace host {

using Bytes = std::vector<uint8_t>;

// ---- The key hierarchy (exposed for tests against published vectors and captures) ----
// PBKDF2-HMAC-SHA1 of RFC 8018 (PSK mapping: 4096 iterations, 32 bytes).
Bytes pbkdf2_sha1(const std::string& password, std::span<const uint8_t> salt, unsigned iterations,
                  size_t length);
// The PMK of a passphrase (8 to 63 characters) and SSID.
std::array<uint8_t, 32> psk_pmk(const std::string& passphrase, const std::string& ssid);
// PRF-n of 802.11-2016 12.7.1.2: HMAC-SHA1(K, A || 0 || B || i), i from 0, to `bytes`.
Bytes prf_sha1(std::span<const uint8_t> key, const std::string& label, std::span<const uint8_t> data,
               size_t bytes);
// The PTK: PRF(PMK, "Pairwise key expansion", min(AA, SPA) || max(AA, SPA) ||
// min(ANonce, SNonce) || max(ANonce, SNonce)); 48 bytes for CCMP, 64 for TKIP.
Bytes pairwise_transient_key(std::span<const uint8_t, 32> pmk, std::span<const uint8_t, 6> aa,
                             std::span<const uint8_t, 6> spa, std::span<const uint8_t, 32> anonce,
                             std::span<const uint8_t, 32> snonce, size_t bytes);
// The PMKID of a PMK between an authenticator and a supplicant (12.7.1.3):
// HMAC-SHA1-128(PMK, "PMK Name" || AA || SPA).
std::array<uint8_t, 16> pmkid(std::span<const uint8_t, 32> pmk, std::span<const uint8_t, 6> aa,
                              std::span<const uint8_t, 6> spa);
// HMAC-MD5 (RFC 2104).
std::array<uint8_t, 16> hmac_md5(std::span<const uint8_t> key, std::span<const uint8_t> data);
// CCKM: the PTK of a fast reassociation, PRF-512(BTK, RN || BSSID) (the PRF
// above with an empty label), RN the request number little-endian.
Bytes cckm_ptk(std::span<const uint8_t, 32> btk, uint32_t request, std::span<const uint8_t, 6> bssid);
// The MIC of an EAPOL-Key frame (the whole 802.1X PDU with its MIC field
// zeroed): descriptor version 1 HMAC-MD5, 2 HMAC-SHA1 (the first 16 bytes).
std::array<uint8_t, 16> eapol_key_mic(unsigned version, std::span<const uint8_t, 16> kck,
                                      std::span<const uint8_t> pdu);
// RFC 3394 AES key unwrap under a 16-byte KEK; none when the check fails.
std::optional<Bytes> aes_unwrap(std::span<const uint8_t, 16> kek, std::span<const uint8_t> wrapped);

// ---- The supplicant ----
struct SupplicantConfig {
    bool rsn = true;  // WPA2; false: WPA
    std::string passphrase;
    std::string ssid;
    // An 802.1X profile's PMK (an earlier EAP authentication's), in place of the passphrase's.
    std::optional<std::array<uint8_t, 32>> pmk;
    std::array<uint8_t, 6> own{}, bssid{};
    // The RSN or WPA element of our association request, whole (id and
    // length first), as the association completion reported it: message 2 carries it.
    Bytes element;
    // The BSS's own RSN or WPA element, whole, as its beacon or probe response
    // gave it: message 3's must be the same (empty: not checked).
    Bytes bss_element;
    uint64_t seed = 0;  // the SNonces are drawn from it
    // A test's own SNonce, in place of the drawn one.
    std::optional<std::array<uint8_t, 32>> snonce;
};

struct SupplicantKey {
    bool pairwise = true;
    uint8_t index = 0;      // the key id: 0 for the pairwise key, the group key's 1 to 3
    bool ccmp = true;       // else TKIP
    // CCMP: the 16-byte temporal key. TKIP: 32 bytes, the temporal key, the
    // MIC key of the access point's frames (16-23) and of ours (24-31).
    Bytes key;
    uint64_t rsc = 0;  // the group key's receive sequence counter from its message
    std::array<uint8_t, 6> peer{};  // pairwise: the BSSID; group: broadcast
};

class Supplicant {
public:
    explicit Supplicant(SupplicantConfig config);

    // A new association: a new handshake from message 1 on, nothing kept
    // but the PMK (same passphrase and SSID). `bss_element` is the joined
    // BSS's own element (as SupplicantConfig::bss_element).
    void associated(const std::array<uint8_t, 6>& bssid, Bytes element, Bytes bss_element);

    struct Send {
        Bytes pdu;  // the 802.1X PDU (version, type, length, body), to the BSSID
        // The pairwise key to install once this frame's send completes (message 4).
        std::optional<SupplicantKey> install_after_send;
    };
    struct Output {
        std::vector<Send> send;
        std::vector<SupplicantKey> install;  // now (a group key with its RSC)
    };
    // A CCKM fast reassociation (after associated()): its PTK is given, no
    // 4-way handshake runs; the pairwise key to install now. WPA's group key
    // handshake follows under it.
    SupplicantKey fast_reassociated(Bytes ptk);
    // An EAPOL frame from the BSS: its 802.1X PDU.
    Output receive(std::span<const uint8_t> pdu);
    // The EAPOL-Key MIC failure report of a TKIP MIC failure (802.11-2016
    // 12.7.2: Request, Error, Secure and Key MIC set, the key type pairwise
    // for a failure under the pairwise key), its replay counter the
    // supplicant's own request counter, its MIC under the PTK; none before a
    // PTK was taken.
    std::optional<Bytes> mic_failure_report(bool pairwise);

    struct Counts {
        unsigned replays = 0, bad_mic = 0, malformed = 0, unexpected = 0;
        unsigned element = 0;  // message 3's element unlike the BSS's
        unsigned message1 = 0, message3 = 0, group = 0;
    };
    const Counts& counts() const { return counts_; }
    // The PTK once message 3 was taken (for tests), and whether the pairwise key was handed out.
    const Bytes& ptk() const { return ptk_; }
    bool pairwise_installed() const { return installed_pairwise_; }

private:
    Output message1(std::span<const uint8_t> pdu);
    Output message3(std::span<const uint8_t> pdu);
    Output group1(std::span<const uint8_t> pdu);
    Bytes reply(const Bytes& ptk, uint8_t pduVersion, uint16_t info, uint16_t keyLength, uint64_t replay,
                std::span<const uint8_t> nonce, std::span<const uint8_t> data) const;
    std::optional<Bytes> key_data(std::span<const uint8_t> pdu, const Bytes& ptk) const;
    bool mic_holds(std::span<const uint8_t> pdu, std::span<const uint8_t> kck) const;
    std::optional<SupplicantKey> group_key(uint8_t index, std::span<const uint8_t> gtk, uint64_t rsc) const;

    SupplicantConfig config_;
    std::array<uint8_t, 32> pmk_{};
    std::array<uint8_t, 32> anonce_{}, snonce_{};
    bool have_anonce_ = false;
    Bytes ptk_;        // the PTK of message 3 that was taken
    Bytes candidate_;  // the PTK of the last message 1 (message 3 not yet taken)
    std::optional<uint64_t> replay_;  // the last replay counter taken with a good MIC
    uint64_t message1_replay_ = 0;    // the replay counter of the message 1 answered last
    uint64_t request_ = 0;            // the replay counter of the last request sent
    bool installed_pairwise_ = false;
    std::optional<SupplicantKey> group_;  // the group key last handed out
    uint64_t draws_ = 0;
    Counts counts_;
};

}  // namespace host
