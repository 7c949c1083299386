// The access point's data protection (WEP, TKIP, CCMP through platform/crypto;
// x86-64 only, built() says whether it is here). It holds the pairwise key
// of each station and the group keys it is given, protects the MPDUs the AP
// sends (TKIP with the Michael MIC of the MSDU, counters from 1 per key), and
// opens what it hears as a real AP does (IEEE 802.11-2016 12.5): a frame under
// no key it holds, unprotected data from a station with a key (802.1X frames
// excepted), a replayed TSC or PN (per TID, 12.5.2.4 and 12.5.3.4.4), a bad
// ICV, CCM tag or Michael MIC are dropped and counted. On demand its next
// protected frame replays the last counter, carries a forged MIC, goes in the
// clear or names another key index.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "air/accesspoint.h"

namespace air {

enum class Cipher : uint8_t { Wep, Tkip, Ccmp };

struct ApKey {
    Cipher cipher = Cipher::Ccmp;
    uint8_t index = 0;  // key id 0 to 3
    // WEP: 5 or 13 bytes. CCMP: the 16-byte temporal key. TKIP: the temporal
    // key, then the MIC key of the AP's frames (16-23) and of the station's (24-31).
    std::vector<uint8_t> key;
};

class ApSecurity final : public DataProtection {
public:
    // Whether the ciphers are on this platform.
    static bool built();

    // A station's pairwise key (for WEP: the key of its index, shared by all);
    // its transmit counter starts at 1, its replay counters at 0.
    void set_pairwise(const Mac& station, const ApKey& key);
    // A station's pairwise key for what it sends only (the AP's own frames
    // to it stay in the clear): the PTK of a 4-way handshake whose message 4
    // has not come, which the station may already protect a repeated message 4 under.
    void set_receive_pairwise(const Mac& station, const ApKey& key);
    void remove_pairwise(const Mac& station);
    // The group key the AP sends its group-addressed frames under (a rekey: a new one).
    void set_group(const ApKey& key);

    // The next frame it protects: the counter of the one before it on that key
    // again (a replay), a spoilt MIC (TKIP Michael, CCMP tag, WEP ICV), no
    // protection at all, or another key index in its IV.
    struct Next {
        bool replay = false, forge_mic = false, clear = false;
        std::optional<uint8_t> key_index;
    };
    void next(const Next& n) { next_ = n; }

    // What it did with what it heard.
    struct Counts {
        unsigned opened = 0, duplicates = 0, no_key = 0, unprotected = 0, replays = 0, icv = 0, mic = 0;
        unsigned michael = 0;  // of mic: TKIP Michael failures (the others are CCM tags)
    };
    const Counts& counts() const { return counts_; }
    // The counter (TSC, PN, or WEP IV) of the last frame it protected, and of
    // the last it accepted from a station.
    uint64_t last_sent() const { return last_sent_; }
    // The last counter sent under the group key (its receivers' RSC), 0 before any.
    uint64_t group_counter() const { return group_ ? group_->tsc : 0; }
    uint64_t last_received() const { return last_received_; }

    std::optional<std::vector<uint8_t>> open(const std::vector<uint8_t>& mpdu) override;
    std::vector<uint8_t> protect(std::vector<uint8_t> mpdu) override;
    unsigned michael_failures() const override { return counts_.michael; }

private:
    struct Held {
        ApKey key;
        uint64_t tsc = 0;  // the last counter sent
        // Per TID (16: frames without QoS): the last counter accepted.
        std::array<uint64_t, 17> rsc{};
        std::array<std::optional<uint16_t>, 17> last_control{};  // for duplicates
        // TKIP: the fragments of the MSDU being received, for its Michael MIC.
        std::vector<uint8_t> partial;
        bool receive_only = false;
    };
    std::optional<std::vector<uint8_t>> open_with(Held& h, const std::vector<uint8_t>& mpdu, size_t header);
    std::map<Mac, Held> pairwise_;
    std::optional<Held> group_;
    std::map<uint8_t, Held> wep_;  // static WEP keys by index (shared)
    Next next_;
    Counts counts_;
    uint64_t last_sent_ = 0, last_received_ = 0;
};

}  // namespace air
