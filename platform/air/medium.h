// The air: one medium shared on virtual time by the adapter's radio and the
// stations around it (access points, peers). A frame put on the air goes,
// at its start, to every other station that joined the medium; each receiver
// decides whether it hears it (its channel, the level). Frames that overlap
// in time at a receiver collide there: a receiver that says at what level
// it receives (Station::received_dbm) keeps the stronger of two only when it
// is kCaptureDb above the other (the capture effect), and is told of an
// earlier frame it loses (Station::lost). With a capture attached, every
// frame of the air goes into it, with its radiotap header.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace air {

class PcapWriter;

using Mac = std::array<uint8_t, 6>;

// Below this level a receiver hears nothing.
constexpr int kSensitivityDbm = -92;
// Of two frames that overlap at a receiver, the one this much stronger
// survives (the receiver stays locked on it, or locks on to it); closer in
// level both are lost.
constexpr int kCaptureDb = 10;

// The centre of a channel: band 2.4 GHz 2407 + 5n (14: 2484); 5 GHz
// 5000 + 5n, its 4.9 GHz channels 183 to 196 at 4000 + 5n.
uint16_t channel_mhz(bool band24, uint16_t channel);

// How long a frame of this many bytes (FCS included) occupies the air at a
// legacy rate: long preamble for 1 Mbit/s, short for the other CCK rates,
// the OFDM preamble and symbols otherwise.
uint32_t airtime_us(uint8_t rate_500k, size_t bytes);

// The short interframe space: 10 us on 2.4 GHz (DSSS and ERP), 16 us on 5 GHz (OFDM).
inline uint32_t sifs_us(bool band24) { return band24 ? 10 : 16; }
// A slot: 20 us with DSSS/CCK (the long slot), 9 us with OFDM.
inline uint32_t slot_us(bool cck) { return cck ? 20 : 9; }

// Frame control: the first byte's type and subtype, the second byte's flags.
inline constexpr uint8_t kFcAck = 0xD4;
inline constexpr uint8_t kFcToDs = 0x01, kFcFromDs = 0x02, kFcMoreFragments = 0x04, kFcRetry = 0x08,
                         kFcProtected = 0x40;
inline constexpr size_t kAckFrameBytes = 10;  // without its FCS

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
    // How long its PPDU holds the air (us); 0: airtime_us() of its rate and
    // its bytes with the FCS, which send() fills in.
    uint32_t duration_us = 0;
    // Lost on the way (fading, a collision the model does not play): it is
    // in the log and the capture, as a sniffer by the sender saw it, but no
    // receiver hears it.
    bool lost = false;
    // Heard off its own channel (a 2.4 GHz receiver a few channels away):
    // how much weaker than on it, in dB. Such a copy carries the receiver's
    // channel and MHz and a level lowered by as much; a receiver that judges
    // by its own link level lowers that.
    uint8_t attenuation_db = 0;
};

// A 2.4 GHz frame on a channel `channels` (5 MHz each) away from the
// receiver's: how much weaker it arrives, in dB, for 1 to 4 channels; none
// beyond (and on 5 GHz, whose channels do not overlap). The shares of a
// 20 MHz transmit spectral mask's power that fall within a receiver's 20 MHz
// channel shifted by 5, 10, 15 and 20 MHz: 2, 6, 14 and 23 dB.
std::optional<uint8_t> adjacent_attenuation_db(unsigned channels);

// Where a receiver listens.
struct Tuning {
    uint16_t channel = 1;
    bool band24 = true;
};

// When the frame's last symbol leaves the air (100-ns units).
uint64_t frame_end(const Frame& frame);

// Whether 802.11 has the receiver of this frame answer it with an ACK: an
// individually addressed data or management frame (control frames have
// their own answers, group frames none).
bool wants_ack(const std::vector<uint8_t>& bytes);

// The ACK a receiver sends for `received`, SIFS after its end: to its
// transmitter (address 2), at the control response rate (the same DSSS/CCK
// rate; the highest mandatory OFDM rate, 6, 12 or 24 Mbit/s, not above an
// OFDM or HT frame's), at this level, on its channel; the time is when it
// starts.
Frame ack_for(const Frame& received, int8_t dbm, const std::string& from, const std::vector<uint8_t>& rates = {});
// The rate of a control response to a frame (802.11-2016 10.6.6.5): the
// highest basic rate among `rates` (supported-rates octets, 0x80 marking a
// basic one) of the eliciting PPDU's modulation class not above its rate
// (an HT PPDU's: its MCS's non-HT reference rate), else the highest
// mandatory rate of the class not above it (OFDM 6, 12, 24; DSSS 1, 2
// Mbit/s), at least the class's lowest. 500 kbit/s units.
uint8_t control_response_rate(const Frame& eliciting, const std::vector<uint8_t>& rates = {});
// An ACK: its receiver address.
bool is_ack_to(const Frame& frame, const std::array<uint8_t, 6>& address);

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
    // The medium it joined (null: it left), where what it sends goes.
    virtual void joined(class Medium* medium) { (void)medium; }
    // The channel it listens on, when it says: the medium then also hands
    // it what nearby 2.4 GHz channels carry, weakened (the copies of
    // Frame::attenuation_db), and nothing from farther away. Without one it
    // gets every frame as sent and judges the channel itself.
    virtual std::optional<Tuning> tuned() const { return std::nullopt; }
    // The level it receives this frame (as the medium hands it over) at,
    // when its radio listens on the frame's channel now; none: it takes no
    // part in collisions (it hears each frame whole, as before).
    virtual std::optional<int> received_dbm(const Frame& frame) const {
        (void)frame;
        return std::nullopt;
    }
    // A frame it was handed was ruined, before its end, by another that
    // overlapped it at this station: what the station would have done for
    // it (its ACK, its answer, the frame's hand-up) does not happen.
    virtual void lost(const Frame& frame) { (void)frame; }
};

class Medium {
public:
    // The seed makes every random choice of the stations (response delays)
    // repeatable.
    explicit Medium(uint64_t seed = 1) : seed_(seed) {}
    ~Medium() { *alive_ = false; }
    Medium(const Medium&) = delete;
    Medium& operator=(const Medium&) = delete;

    uint64_t seed() const { return seed_; }
    // Frames from now on also go into this capture (null: none).
    void attach_capture(PcapWriter* capture) { capture_ = capture; }

    // A station hears what others send from now on; leave() before it dies.
    void join(Station& station);
    void leave(Station& station);
    // Every station on the air now (an ESS's DS finds its APs here).
    const std::vector<Station*>& stations() const { return stations_; }

    // Puts a frame on the air now (its time is set to the virtual clock):
    // into the log and the capture, then to every station but the sender
    // that it does not collide at.
    void send(Frame frame, const Station* sender = nullptr);
    // The same at a virtual time to come (the frame's time is then that,
    // even when the device event that sends it runs a step late: a MAC's
    // response goes at its time); dropped when the medium is gone by then.
    void send_at(uint64_t time, Frame frame, const Station* sender = nullptr);

    // Whether a station other than the sender would acknowledge this frame
    // if it went on the air now (its time and MHz as send() sets them).
    bool acknowledged(Frame frame, const Station* sender = nullptr) const;

    // Until when the medium is busy for this station (carrier sense): the
    // end of the last frame of another station that reaches it above the
    // sensitivity; now or earlier when it is idle.
    uint64_t busy_until(const Station& station) const;

    // Every frame sent since the start or the last clear, in order.
    const std::vector<Frame>& log() const { return log_; }
    void clear_log() { log_.clear(); }

    // A radar on the air: bursts of pulses on one 5 GHz channel, `bursts`
    // of them `interval_ms` apart from `start_ms` (simulated time). What an
    // in-service monitor on that channel detects (802.11-2016 11.9.7).
    struct Radar {
        uint16_t channel = 52;
        uint64_t start_ms = 0;
        unsigned bursts = 10;
        uint64_t interval_ms = 100;
    };
    void add_radar(const Radar& radar) { radars_.push_back(radar); }
    const std::vector<Radar>& radars() const { return radars_; }
    // Whether a burst fell on the 5 GHz channel in [from, to) (100-ns units).
    bool radar_between(uint16_t channel, uint64_t from, uint64_t to) const;

private:
    std::vector<Radar> radars_;
    // The frame as a receiver tuned so hears it: itself on its channel, a
    // weakened copy from a nearby 2.4 GHz channel, or nothing.
    static std::optional<Frame> as_heard(const Frame& frame, const Station& receiver);
    void put(Frame frame, const Station* sender);  // on the air at its time

    // A frame still on the air, with the stations it reaches above the
    // sensitivity: the level there, whether it was handed over, whether it
    // was lost there since.
    struct Reception {
        Station* station = nullptr;
        int dbm = 0;
        bool delivered = false;
        bool lost = false;
        Frame heard;  // as handed over (kept for Station::lost)
    };
    struct OnAir {
        uint64_t start = 0, end = 0;
        const Station* sender = nullptr;
        std::vector<Reception> receptions;
    };

    uint64_t seed_;
    PcapWriter* capture_ = nullptr;
    std::vector<OnAir> on_air_;
    std::vector<Station*> stations_;
    std::vector<Frame> log_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace air
