// A station of an independent BSS on the air: it keeps its own TSF and
// beacons at its target beacon transmission times (IBSS capability, SSID,
// rates, DS and IBSS parameter sets) after a random delay, which a beacon of
// its IBSS heard first cancels (802.11-2016 11.1.3.3); it adopts a later TSF
// of its IBSS and merges into an older IBSS of its SSID (11.1.4), answers
// probe requests for its SSID
// or the wildcard, acknowledges the frames addressed to it, keeps the data
// frames it heard, sends data without DS bits when asked, and leaves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "air/medium.h"

namespace air {

// A beacon or probe response of an IBSS station: its fixed fields (this
// timestamp, the IBSS capability with short preamble) and elements (SSID,
// rates, DS parameter set, IBSS parameter set, extended rates).
struct IbssFrameFields {
    Mac mac{}, bssid{};
    std::string ssid;
    uint16_t channel = 6, interval_tu = 100, atim_tu = 0;
    uint16_t capability = 0x0022;
    std::vector<uint8_t> rates, extended;
};
std::vector<uint8_t> ibss_management_frame(const IbssFrameFields& f, uint8_t subtype, const Mac& to, uint64_t tsf,
                                           uint16_t sequence = 0);

class IbssStation : public Station {
public:
    struct Config {
        std::string name = "peer";
        Mac mac{};
        Mac bssid{};
        std::string ssid = "wavrex-adhoc";
        uint16_t channel = 6;
        uint16_t interval_tu = 100;
        uint64_t tsf = 0;          // its TSF when it joins the medium
        uint16_t atim_tu = 0;      // its IBSS parameter set's ATIM window
        std::vector<uint8_t> rates{0x82, 0x84, 0x0B, 0x16};  // basic ones marked
        std::vector<uint8_t> extended{0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
        int8_t dbm = -50;
        bool merges = true;  // joins an older IBSS of its SSID that it hears
    };
    IbssStation(Medium& medium, Config config);
    ~IbssStation() override;
    IbssStation(const IbssStation&) = delete;
    IbssStation& operator=(const IbssStation&) = delete;

    // Beacons from its next target time on, one each interval.
    void start();
    // Off the air: no beacons, no answers, no acknowledgements.
    void leave();
    // One data frame (LLC/SNAP, a local experimental ethertype) to `to` now, at 11 Mbit/s.
    void send_data(const Mac& to, const std::vector<uint8_t>& payload);

    uint64_t tsf() const;
    unsigned beacons() const { return beacons_; }
    unsigned probe_responses() const { return probe_responses_; }
    // The data frames addressed to it that it heard, as they were on the air.
    const std::vector<Frame>& data() const { return data_; }
    const Config& config() const { return config_; }
    // Target times whose beacon another station's cancelled.
    unsigned cancelled() const { return cancelled_; }

    void hear(const Frame& frame) override;
    bool acknowledges(const Frame& frame) const override;
    std::optional<Tuning> tuned() const override { return Tuning{config_.channel, config_.channel <= 14}; }

private:
    std::vector<uint8_t> management(uint8_t subtype, const Mac& to) const;
    void schedule_next();
    void beacon_after_delay(uint64_t generation);
    void heard_beacon(const Frame& frame);
    void send(std::vector<uint8_t> bytes, uint8_t rate_500k, uint64_t at = 0);  // at: a later virtual time
    bool audible(const Frame& frame) const;  // on its channel, above the sensitivity at its link level
    bool mine(const Frame& frame) const;

    Medium& medium_;
    Config config_;
    uint64_t started_at_ = 0;
    bool present_ = false;
    uint64_t generation_ = 0;
    unsigned beacons_ = 0, probe_responses_ = 0, cancelled_ = 0;
    bool pending_ = false;  // a beacon waits out its random delay
    uint64_t draws_ = 0;
    uint16_t sequence_ = 0;
    std::vector<Frame> data_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace air
