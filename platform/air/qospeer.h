// A QoS station of an access point's BSS, with no driver: it authenticates
// (open system) and associates as a real station does (the AP's state 1, 2
// and 3 rules apply to it), sends and receives data through the AP, and
// takes part in direct links as IEEE 802.11-2016 11.7 has them: a DLS
// request the AP forwards is accepted (its response through the AP, with
// its capability and rates) or refused (37 with dls_refuse); once accepted
// it sends direct frames (To and From DS 0, address 3 the BSSID) to the
// station, and tears the link down (reason 39) when the request's timeout
// passes with no frame on it, or when asked. It acknowledges only what is
// addressed to it; its links to the adapter (dbm) and to the AP (ap_dbm)
// each go through the channel model, every frame either way drawn.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "air/channel.h"
#include "air/medium.h"

namespace air {

class QosPeer : public Station {
public:
    // 802.11b/g rates, the basic ones marked (an array: GCC 12's -O3 takes a
    // copied initializer list for an uninitialised read).
    static constexpr uint8_t kDefaultRates[] = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
    struct Config {
        std::string name = "peer";
        Mac mac{0x02, 0x50, 0x45, 0x45, 0x52, 0x01};
        Mac bssid{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
        std::string ssid = "wavrex";
        uint16_t channel = 6;
        bool band24 = true;
        // Its rates, basic ones marked (past the eighth: extended supported rates).
        std::vector<uint8_t> rates{std::begin(kDefaultRates), std::end(kDefaultRates)};
        // A QoS station: the QoS capability bit and the WMM information
        // element in its association request (false: a station without QoS).
        bool qos = true;
        int8_t dbm = -45;     // the link level between it and the adapter
        int8_t ap_dbm = -50;  // between it and the AP (the AP's station_dbm should say the same)
        int8_t noise_dbm = -86;
        bool dls_refuse = false;  // DLS requests answered 37
        // Once a link is set up: this many direct frames, this far apart.
        unsigned direct_frames = 0;
        uint32_t direct_interval_ms = 100;
    };
    QosPeer(Medium& medium, Config config);
    ~QosPeer() override;
    QosPeer(const QosPeer&) = delete;
    QosPeer& operator=(const QosPeer&) = delete;

    // Authentication, then association.
    void start();
    bool associated() const { return associated_; }
    // An MSDU (LLC/SNAP, a local experimental ethertype) to `to` through the AP.
    void send_data(const Mac& to, const std::vector<uint8_t>& payload);
    // An MSDU straight to a station it holds a direct link with (false: none).
    bool send_direct(const Mac& to, const std::vector<uint8_t>& payload);
    // Ends the direct link with a station: the teardown through the AP.
    void teardown(const Mac& station, uint16_t reason);

    struct Link {
        uint16_t timeout_s = 0;  // the request's DLS timeout; 0 none
        uint64_t last_active = 0;  // simulated time
    };
    const std::map<Mac, Link>& links() const { return links_; }
    // The DLS action frames it heard (through the AP), as they were on the air.
    const std::vector<Frame>& dls_heard() const { return dls_heard_; }
    // Data frames addressed to it: from the AP, and direct ones.
    const std::vector<Frame>& data() const { return data_; }
    const std::vector<Frame>& direct_data() const { return direct_; }
    unsigned failed_frames() const { return failed_; }
    const Config& config() const { return config_; }

    void hear(const Frame& frame) override;
    bool acknowledges(const Frame& frame) const override;
    // The level it hears a frame on its channel at (it takes part in collisions and carrier sense).
    std::optional<int> received_dbm(const Frame& frame) const override;
    std::optional<Tuning> tuned() const override { return Tuning{config_.channel, config_.band24}; }

private:
    bool mine(const Frame& frame) const;
    int level_from(const Frame& frame) const;
    void take_management(const std::vector<uint8_t>& f);
    void hear_dls(const std::vector<uint8_t>& f);
    void accepted(const Mac& station, uint16_t timeout_s);
    void watch(const Mac& station);
    void send_direct_frames(const Mac& station, unsigned left);
    std::vector<uint8_t> header(uint8_t fc, const Mac& to) const;
    void rate_elements(std::vector<uint8_t>& f) const;
    std::vector<uint8_t> dls_frame(uint8_t action) const;
    void send_unicast(std::vector<uint8_t> bytes);
    void transmit_next();
    void attempt_done(uint64_t token);
    void later(uint64_t delay, std::function<void()> fn);

    Medium& medium_;
    Config config_;
    bool present_ = false, associated_ = false;
    uint16_t sequence_ = 0;
    std::map<Mac, Link> links_;
    std::vector<Frame> dls_heard_, data_, direct_;
    // Each link's channel, each way: to and from the AP, to and from anyone else (the adapter).
    Channel to_ap_, from_ap_, to_adapter_, from_adapter_;
    std::deque<std::vector<uint8_t>> outgoing_;
    unsigned attempts_ = 0, failed_ = 0;
    bool transmitting_ = false, acked_ = false;
    uint64_t token_ = 0, draws_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace air
