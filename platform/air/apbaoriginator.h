// An access point's data to one station under a block-ack agreement, the AP
// as originator (802.11-2016 10.24): it asks for the agreement with an ADDBA
// request, sends its MSDUs of one TID as A-MPDUs, reads the station's
// BlockAck after each, sends what was not acknowledged again in the next
// A-MPDU (behind the newer MPDUs the station already holds), gives an MPDU up
// after its retry limit and then moves the station's window with a
// BlockAckReq, and ends the agreement with a DELBA. The peer's DELBA ends it
// too. Loss is per MPDU: the first attempts of a sequence number the
// configuration names reach the air faded below the sensitivity.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "air/channel.h"
#include "air/medium.h"

namespace air {

struct BaOriginatorConfig {
    std::string name = "ap";
    Mac bssid{};                 // the access point's address (transmitter)
    Mac peer{};                  // the station it sends to
    Mac source{0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};  // address 3: the MSDUs' source
    uint16_t channel = 6;
    bool band24 = true;
    int8_t dbm = -40;            // the link level
    uint8_t mcs = 7;             // the A-MPDUs' HT rate
    uint8_t tid = 0;
    uint16_t buffer = 64;        // the buffer size the request asks for
    uint16_t timeout = 0;        // the request's block-ack timeout (TU)
    uint16_t start = 0;          // the first sequence number
    uint8_t token = 1;           // the dialog token of the first request
    uint8_t retry_limit = 3;     // attempts of an MPDU before it is given up
    // Sequence number -> how many of its first attempts do not reach the peer
    // (scripted); every member besides goes through the link's channel.
    std::map<uint16_t, unsigned> loss;
    int8_t noise_dbm = -86;      // the peer's noise (air/channel.h)
};

class BaOriginator : public Station {
public:
    BaOriginator(Medium& medium, BaOriginatorConfig config);
    ~BaOriginator() override;
    BaOriginator(const BaOriginator&) = delete;
    BaOriginator& operator=(const BaOriginator&) = delete;

    const BaOriginatorConfig& config() const { return config_; }

    // The ADDBA request (a new dialog token each time).
    void request();
    // The peer's answer to the last request: its status, parameters and timeout.
    struct Response {
        uint16_t status = 0, parameters = 0, timeout = 0;
    };
    const std::optional<Response>& response() const { return response_; }
    bool established() const { return established_; }
    // The window the agreement allows (the peer's buffer size, at most 64).
    uint16_t window() const;

    // One A-MPDU: the MPDUs waiting for another attempt, then up to `fresh`
    // new ones, all within the window from its start. False when the
    // agreement does not stand or nothing is to send.
    bool send_ampdu(unsigned fresh);
    // The BlockAckReq with the window start (sent by itself after an MPDU is given up).
    void send_bar();
    void send_delba(uint16_t reason);

    uint16_t window_start() const { return start_; }
    uint16_t next_sequence() const { return next_; }
    // What happened to the MPDUs so far.
    unsigned sent() const { return sent_; }
    unsigned retransmitted() const { return retransmitted_; }
    unsigned given_up() const { return given_up_; }
    unsigned block_acks() const { return block_acks_; }
    // The last BlockAck heard: its starting sequence number and bitmap.
    const std::optional<std::pair<uint16_t, uint64_t>>& last_block_ack() const { return last_block_ack_; }
    unsigned bars() const { return bars_; }
    size_t waiting() const { return pending_.size(); }
    // The reason of the peer's DELBA, once one came.
    const std::optional<uint16_t>& peer_delba() const { return peer_delba_; }

    void hear(const Frame& frame) override;
    // It acknowledges what is addressed to its address on its channel (not control frames).
    bool acknowledges(const Frame& frame) const override;

    // The frames it builds.
    std::vector<uint8_t> mpdu(uint16_t sequence, bool retry) const;
    std::vector<uint8_t> action(const std::vector<uint8_t>& body);

private:
    struct Pending {
        uint16_t sequence = 0;
        unsigned attempts = 0;
        bool acked = false;
    };
    void put(std::vector<uint8_t> bytes, bool ht, uint32_t reference = 0, bool last = false, bool faded = false);
    void block_ack(uint16_t start, uint64_t bitmap);
    void settle_window();

    Medium& medium_;
    BaOriginatorConfig config_;
    Channel channel_;  // to the peer
    std::optional<Response> response_;
    bool established_ = false;
    uint8_t token_ = 0;
    uint16_t start_ = 0, next_ = 0;
    uint16_t management_sequence_ = 0;
    std::vector<Pending> pending_;  // the window's MPDUs not yet acknowledged or given up, in order
    uint32_t reference_ = 0x10000;  // A-MPDU references of its own
    unsigned sent_ = 0, retransmitted_ = 0, given_up_ = 0, block_acks_ = 0, bars_ = 0;
    std::optional<uint16_t> peer_delba_;
    std::optional<std::pair<uint16_t, uint64_t>> last_block_ack_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace air
