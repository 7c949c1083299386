// A station of an independent BSS on the air next to the adapter: it keeps
// its own TSF and beacons at its target beacon transmission times (the IBSS
// capability bit, its SSID, rates and DS parameter), sends a data frame when
// asked, and falls silent when asked. What it sends goes to the adapter's
// receiver, which takes it or not as its RXON has it, and into the peer's log.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/adapter.h"

namespace dev {

class IbssPeer {
public:
    struct Config {
        std::array<uint8_t, 6> mac{};
        std::array<uint8_t, 6> bssid{};
        uint16_t channel = 6;
        uint16_t interval_tu = 100;
        uint64_t tsf = 0;  // its TSF when it starts
        std::string ssid = "adhoc";
        std::vector<uint8_t> rates{0x82, 0x84, 0x0B, 0x16};  // supported rates, basic ones marked
        std::vector<uint8_t> extended{0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
        int8_t dbm = -55;
        uint16_t atim_tu = 0;  // its IBSS parameter set's ATIM window
        uint16_t capability = 0x0022;  // IBSS, short preamble
    };
    IbssPeer(Adapter& adapter, Config config);
    ~IbssPeer();
    IbssPeer(const IbssPeer&) = delete;
    IbssPeer& operator=(const IbssPeer&) = delete;

    // Beacons from the next target time of its TSF, one each interval.
    void start();
    // No more beacons.
    void silence();
    bool beaconing() const { return beaconing_; }
    // One data frame (LLC/SNAP, IPv4 ethertype) to this address now; true
    // when the adapter's receiver took it.
    bool send_data(const std::array<uint8_t, 6>& da, const std::vector<uint8_t>& payload = {});
    // The beacon as it would go out with this timestamp.
    std::vector<uint8_t> beacon(uint64_t timestamp) const;
    uint64_t tsf() const;

    struct Sent {
        Adapter::AirFrame air;
        bool taken = false;  // by the adapter's receiver
    };
    const std::vector<Sent>& sent() const { return sent_; }
    unsigned beacons() const { return beacons_; }
    const Config& config() const { return config_; }

private:
    void schedule_next();
    void send(std::vector<uint8_t> frame);

    Adapter& adapter_;
    Config config_;
    uint64_t started_at_ = 0;  // virtual time of tsf()'s origin
    bool beaconing_ = false;
    uint64_t generation_ = 0;  // a silence or restart drops the pending beacon
    unsigned beacons_ = 0;
    uint16_t sequence_ = 0;
    std::vector<Sent> sent_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace dev
