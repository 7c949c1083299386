// The air: one medium shared on virtual time by the adapter's radio and the
// stations around it (access points, peers). A frame put on the air goes,
// at once, to every other station that joined the medium; each receiver
// decides whether it hears it (its channel, the level). With a capture
// attached, every frame of the air goes into it, with its radiotap header.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace air {

class PcapWriter;

using Mac = std::array<uint8_t, 6>;

// Below this level a receiver hears nothing.
constexpr int kSensitivityDbm = -92;

// The centre of a channel: band 2.4 GHz 2407 + 5n (14: 2484); 5 GHz
// 5000 + 5n, its 4.9 GHz channels 183 to 196 at 4000 + 5n.
uint16_t channel_mhz(bool band24, uint16_t channel);

// How long a frame of this many bytes (FCS included) occupies the air at a
// legacy rate: long preamble for 1 Mbit/s, short for the other CCK rates,
// the OFDM preamble and symbols otherwise.
uint32_t airtime_us(uint8_t rate_500k, size_t bytes);

// One frame on the air.
struct Frame {
    uint64_t time = 0;  // virtual time (100-ns units) it started
    uint16_t channel = 1;
    bool band24 = true;
    uint16_t mhz = 2412;  // channel_mhz(band24, channel) unless a sender says otherwise
    uint8_t rate_500k = 2;  // legacy rate in 500 kbit/s units; 0 with an HT rate
    bool ht = false;
    uint8_t mcs = 0;
    bool bw40 = false;
    // The level receivers hear it at: an access point's link level to the
    // adapter (links are symmetric), the adapter's own when it sends.
    int8_t dbm = -50;
    std::vector<uint8_t> bytes;  // the 802.11 frame without its FCS
    std::string from;            // the sender's name, for logs
    // A member of an A-MPDU: the reference number its PPDU's members share
    // (0: not in one), and whether it is the last. Members reach the medium
    // as a receiver takes them apart, each when its own bytes have been
    // received; the last at the end of the PPDU.
    uint32_t ampdu_reference = 0;
    bool ampdu_last = false;
};

// Something on the air that receives.
class Station {
public:
    virtual ~Station() = default;
    // A frame another station sent; the station decides whether it hears it.
    virtual void hear(const Frame& frame) = 0;
    // Whether it answers this frame, sent now, with an acknowledgement (or a
    // CTS to an RTS): only a receiver that hears a frame addressed to it on
    // its channel does. Nobody answers for a station that is not there.
    virtual bool acknowledges(const Frame& frame) const {
        (void)frame;
        return false;
    }
};

class Medium {
public:
    // The seed makes every random choice of the stations (response delays)
    // repeatable.
    explicit Medium(uint64_t seed = 1) : seed_(seed) {}
    Medium(const Medium&) = delete;
    Medium& operator=(const Medium&) = delete;

    uint64_t seed() const { return seed_; }
    // Frames from now on also go into this capture (null: none).
    void attach_capture(PcapWriter* capture) { capture_ = capture; }

    // A station hears what others send from now on; leave() before it dies.
    void join(Station& station);
    void leave(Station& station);

    // Puts a frame on the air now (its time is set to the virtual clock):
    // into the log and the capture, then to every station but the sender.
    void send(Frame frame, const Station* sender = nullptr);

    // Whether a station other than the sender would acknowledge this frame
    // if it went on the air now (its time and MHz as send() sets them).
    bool acknowledged(Frame frame, const Station* sender = nullptr) const;

    // Every frame sent since the start or the last clear, in order.
    const std::vector<Frame>& log() const { return log_; }
    void clear_log() { log_.clear(); }

private:
    uint64_t seed_;
    PcapWriter* capture_ = nullptr;
    std::vector<Station*> stations_;
    std::vector<Frame> log_;
};

}  // namespace air
