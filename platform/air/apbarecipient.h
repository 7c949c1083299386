// The block-ack recipient of an HT access point (802.11-2016 10.24): it
// answers ADDBA requests, keeps a scoreboard (full state) and a reordering
// buffer per agreement, answers every A-MPDU it takes part of and every
// BlockAckReq with a compressed BlockAck SIFS after it, and ends an
// agreement with a DELBA when told to or when no frame of it came for its
// timeout. MSDUs of an agreement reach `delivered()` in sequence order, each
// once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "air/medium.h"

namespace air {

// How an access point answers ADDBA requests.
struct BlockAckConfig {
    uint16_t status = 0;    // non-zero: every request refused with it
    uint16_t buffer = 64;   // the most buffers it offers (1 to 64)
    // The timeout it answers (TU; 0: none); without one, the request's.
    std::optional<uint16_t> timeout;
    // The dialog token it answers with; without one, the request's (a test's fault).
    std::optional<uint8_t> token;
};

struct ApConfig;

class BaRecipient {
public:
    // Hands the access point a frame to send: a BlockAck (a control
    // response) to put on the air now at this legacy rate; an action frame
    // (rate 0) for its unicast queue, numbered and retried until ACKed.
    using Send = std::function<void(std::vector<uint8_t> frame, uint8_t rate_500k)>;
    // Passes an MPDU of an agreement up, whole, once the reordering buffer
    // releases it (in sequence order, each once): the access point's own
    // data path takes it from there.
    using Deliver = std::function<void(const std::vector<uint8_t>& mpdu)>;
    // The access point's configuration, read as it is at each frame: its
    // BSSID, `ht` (without it every request is declined), `ba` and `loss`.
    BaRecipient(const ApConfig& config, uint64_t seed, Send send, Deliver deliver = {});
    ~BaRecipient();
    BaRecipient(const BaRecipient&) = delete;
    BaRecipient& operator=(const BaRecipient&) = delete;

    // A frame the access point heard on its channel: true when it was the
    // recipient's (an ADDBA request or DELBA to it, a BlockAckReq, a QoS
    // data MPDU of an agreement, any A-MPDU member to it). `lost_on_air`:
    // an A-MPDU member the channel lost (only the PPDU's end counts).
    bool hear(const Frame& frame, bool lost_on_air = false);

    // Ends the agreement of (originator, TID) with a DELBA of this reason
    // (the timeline's): false when there is none.
    bool end(const Mac& originator, uint8_t tid, uint16_t reason = kReasonEnd);

    static constexpr uint16_t kStatusDeclined = 37, kStatusInvalid = 38;
    static constexpr uint16_t kReasonEnd = 37, kReasonTimeout = 39;

    struct Agreement {
        uint8_t token = 0;
        uint16_t buffer = 0;   // WinSizeR and WinSizeB
        uint16_t timeout = 0;  // TU
        uint16_t start = 0;    // WinStartR
        uint64_t scoreboard = 0;  // bit n: WinStartR + n received
        uint16_t next = 0;     // WinStartB: the next sequence number to deliver
        std::map<uint16_t, std::vector<uint8_t>> buffered;  // by sequence number: the MPDU
        uint64_t generation = 0;  // its inactivity timer
    };
    const Agreement* agreement(const Mac& originator, uint8_t tid) const;
    // The originators it holds an agreement of this TID with.
    std::vector<Mac> originators(uint8_t tid) const;

    struct Msdu {
        Mac source{};
        uint8_t tid = 0;
        uint16_t sequence = 0;
        std::vector<uint8_t> body;  // behind the QoS data header
    };
    const std::vector<Msdu>& delivered() const { return delivered_; }
    // A fault: the next A-MPDU member of this sequence number is lost.
    void lose(uint16_t sequence) { lose_.push_back(sequence); }
    // MPDUs of A-MPDUs it did not receive (its loss), and BlockAcks it sent.
    unsigned lost() const { return lost_; }
    unsigned block_acks() const { return block_acks_; }

private:
    using Key = std::pair<Mac, uint8_t>;
    void addba_request(const Frame& frame);
    void delba(const std::vector<uint8_t>& b);
    void block_ack_request(const Frame& frame);
    void mpdu(const Frame& frame, uint8_t tid);
    void answer(const Key& key, uint64_t at, uint8_t rate_500k);
    void release_before(Agreement& a, const Key& key, uint16_t sequence);
    void release_in_order(Agreement& a, const Key& key);
    void pass_up(const Key& key, uint16_t sequence, std::vector<uint8_t> mpdu);
    void arm(const Key& key);
    bool dropped();
    std::vector<uint8_t> action(const Mac& to, std::vector<uint8_t> body);

    const ApConfig& ap_;
    uint64_t seed_;
    Send send_;
    Deliver deliver_;
    uint64_t draws_ = 0;
    std::map<Key, Agreement> agreements_;
    // The A-MPDU being received: its reference, who sent it, whether a member of an agreement came.
    uint32_t ampdu_ = 0;
    std::optional<Key> ampdu_key_;
    std::vector<Msdu> delivered_;
    std::vector<uint16_t> lose_;
    unsigned lost_ = 0, block_acks_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace air
