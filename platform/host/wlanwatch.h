// The operating system's WLAN service following the connection through the
// miniport's status indications, as the published Native 802.11 rules have
// the driver make them:
//  - a connection start or a roaming start opens a block (never inside
//    another) that its completion closes;
//  - association starts come inside a block, each completed before the next
//    start and before the block closes;
//  - a successful association completion is followed by a link-state
//    indication before the block closes; the link is up from it;
//  - every association ends with a disassociation, unless a successful
//    roam replaced it (a failed roam still owes the old one's
//    disassociation); the link is down from the disassociation;
//  - NDIS_STATUS_MEDIA_CONNECT and _DISCONNECT are NDIS 5 link events: an
//    NDIS 6 Native 802.11 miniport never indicates them.
// Each record is decoded here from the published layouts (header, lengths
// and offsets checked); what breaks a rule is a fault with its time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wvx/ndis.h"

namespace host {

// A DOT11_ASSOC_STATUS as its name, or its reason or status code.
std::string assoc_status_text(ULONG status);

class WlanWatch {
public:
    using Mac = std::array<uint8_t, 6>;
    struct Fault {
        uint64_t time;  // virtual, 100-ns units
        std::string what;
    };
    // What the last NDIS_STATUS_LINK_STATE said.
    struct Link {
        ULONG mediaConnectState = 0;  // 1 connected, 2 disconnected
        ULONG duplex = 0;             // 1 half, 2 full
        uint64_t xmitSpeed = 0, rcvSpeed = 0;  // bit/s
        ULONG pauseFunctions = 0;
        ULONG autoNegotiation = 0;
    };

    // One indication: the text the time line gives it (its name and
    // fields; empty for statuses the service does not follow).
    std::string take(uint64_t time, NDIS_STATUS code, const std::vector<uint8_t>& buffer);
    // The adapter goes away: whatever is still open is a fault.
    void finish(uint64_t time);

    const std::vector<Fault>& faults() const { return faults_; }
    // The link as the service learnt it: up after a successful association
    // completion, down at the disassociation.
    bool link_up() const { return current_.has_value(); }
    const std::optional<Mac>& associated() const { return current_; }
    const std::optional<Link>& last_link() const { return link_; }
    bool in_block() const { return block_ != Block::None; }

private:
    enum class Block { None, Connection, Roaming };
    void fault(const std::string& what);
    std::string connection_start(const std::vector<uint8_t>& b);
    std::string roaming_start(const std::vector<uint8_t>& b);
    std::string completion(NDIS_STATUS code, const std::vector<uint8_t>& b);
    std::string association_start(const std::vector<uint8_t>& b);
    std::string association_completion(const std::vector<uint8_t>& b);
    std::string disassociation(const std::vector<uint8_t>& b);
    std::string link_state(const std::vector<uint8_t>& b);
    // A new block or association may begin: nothing owed from before.
    void check_nothing_owed(const char* what);

    uint64_t now_ = 0;
    bool independent_ = false;  // the last connection start was of an independent network
    Block block_ = Block::None;
    std::optional<Mac> starting_;      // association start without its completion yet
    std::optional<Mac> current_;       // the association in force
    std::optional<Mac> roamingFrom_;   // the association in force when the roaming block opened
    std::optional<Mac> owed_;          // a failed roam's old association, not disassociated yet
    bool linkOwed_ = false;            // a successful completion without its link state yet
    std::optional<Link> link_;
    std::vector<Fault> faults_;
};

}  // namespace host
