// The WLAN service's view of the connection indications.
#include "host/wlanwatch.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "air/dot11codes.h"
#include "host/bsslist.h"
#include "host/dot11records.h"
#include "host/ndis6host.h"

namespace host {

using namespace records;

// A DOT11_ASSOC_STATUS as its name, or its reason or status code.
std::string assoc_status_text(ULONG s) {
    // The index is the status value itself, 0 for success up to 13 for the ad hoc roam, so an
    // entry inserted or moved renames every status behind it.
    static const char* const kNames[] = {"success",
                                         "failure",
                                         "unreachable",
                                         "radio off",
                                         "PHY disabled",
                                         "cancelled",
                                         "candidate list exhausted",
                                         "disassociated by the OS",
                                         "disassociated by roaming",
                                         "disassociated by reset",
                                         "system error",
                                         "roaming: better AP found",
                                         "roaming: association lost",
                                         "roaming: ad hoc"};
    // snprintf cuts a longer text to 95 characters and its terminator, so a long reason text is
    // shortened, never overrun.
    char b[96];
    if (s < std::size(kNames)) {
        std::snprintf(b, sizeof b, "%u (%s)", static_cast<unsigned>(s), kNames[s]);
    } else {
        // Above the table the value is split in two: the high half tells where the code came from,
        // the low half is the code. 0x20008 gives 0x20000, a peer's disassociation, and code 8.
        const unsigned code = s & 0xFFFF;
        switch (s & 0xFFFF0000u) {
            case 0x10000:
                std::snprintf(b, sizeof b, "0x%05X (peer deauthenticated, reason %s)", unsigned(s),
                              air::reason_code_text(code).c_str());
                break;
            case 0x20000:
                std::snprintf(b, sizeof b, "0x%05X (peer disassociated, reason %s)", unsigned(s),
                              air::reason_code_text(code).c_str());
                break;
            case 0x30000:
                std::snprintf(b, sizeof b, "0x%05X (association response, status %s)", unsigned(s),
                              air::status_code_text(code).c_str());
                break;
            // No known high half: the whole value is printed, so 14, one past the table, reads
            // 0x0000000E.
            default: std::snprintf(b, sizeof b, "0x%08X", unsigned(s)); break;
        }
    }
    return b;
}


namespace {

constexpr USHORT kLinkStateSize = sizeof(LinkState);
constexpr ULONG kBssTypeInfrastructure = 1, kBssTypeIndependent = 2;
constexpr ULONG kMediaConnected = 1, kMediaDisconnected = 2;
constexpr uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The private event of NDIS_STATUS_MEDIA_SPECIFIC_INDICATION: {u16 code, u16 length, payload}.
#pragma pack(push, 1)
struct PrivateEventHead {
    // Packed to four bytes because it is read straight from the front of the indication's buffer;
    // the assertion below holds that layout.
    USHORT code;
    USHORT length;
};
#pragma pack(pop)
static_assert(sizeof(PrivateEventHead) == 4);

// Takes the array by reference so that only a six-byte field compiles; a plain pointer would lose
// the length that the copy relies on.
WlanWatch::Mac mac_from(const UCHAR (&m)[6]) {
    WlanWatch::Mac a;
    std::copy(m, m + 6, a.begin());
    return a;
}

std::string ssid_text(const Ssid& s) {
    // The length comes from the miniport and is checked before it is used, as it bounds the read
    // of the fixed array. The bytes are counted, not terminated, so the string is built with the
    // length.
    if (s.length > sizeof s.bytes) return "(an SSID of " + std::to_string(s.length) + " bytes)";
    return "\"" + std::string(reinterpret_cast<const char*>(s.bytes), s.length) + "\"";
}

std::string header_text(const ObjectHeader& h) {
    std::ostringstream os;
    // The casts make the byte-wide fields print as numbers; streamed bare they would come out as
    // characters. The base goes back to decimal after the type.
    os << "{0x" << std::hex << int(h.type) << ", " << std::dec << int(h.revision) << ", " << h.size << "}";
    return os.str();
}

}  // namespace

// Stamps the fault with now_, so an entry point has to set now_ before anything it calls can
// report.
void WlanWatch::fault(const std::string& what) { faults_.push_back({now_, what}); }

// Called by whatever may start something new. It only reports: owed_ stays set until a
// disassociation or finish() clears it, so each further start reports it again.
void WlanWatch::check_nothing_owed(const char* what) {
    if (owed_)
        fault(std::string(what) + " while " + mac_text(*owed_) +
              ", left by a failed roam, was never disassociated");
}

// Returns the text for one indication and follows the connection's state on the side; broken rules
// go to faults_, not into the text. A record that fails its check never reaches its handler, so it
// changes no state.
std::string WlanWatch::take(uint64_t time, NDIS_STATUS code, const std::vector<uint8_t>& b) {
    now_ = time;
    // Every record starts with its object header {0x80, 1, its size}.
    auto checked = [&](size_t size) {
        // May be read before the length is known because it is dereferenced only past the length
        // check, and each size asked for covers at least the header.
        const auto h = read<ObjectHeader>(b);
        // Only a short buffer is refused. A longer one is normal: an association completion
        // carries its request, response, beacon and PHY list behind the fixed record.
        if (b.size() < size) {
            fault(status_name(code) + ": " + std::to_string(b.size()) + " bytes, short of the " +
                  std::to_string(size) + "-byte record");
            return false;
        }
        // The header gives the size of the fixed record alone, so it must match exactly even when
        // the buffer goes on behind it.
        if (h->type != kObjectTypeDefault || h->revision != kRevision1 || h->size != size) {
            fault(status_name(code) + ": object header " + header_text(*h) + ", not {0x80, 1, " +
                  std::to_string(size) + "}");
            return false;
        }
        return true;
    };
    std::string text;
    switch (code) {
        case NDIS_STATUS_DOT11_CONNECTION_START:
            if (checked(sizeof(ConnectionStart))) text = connection_start(b);
            break;
        case NDIS_STATUS_DOT11_ROAMING_START:
            if (checked(sizeof(RoamingStart))) text = roaming_start(b);
            break;
        // Both completions share one record layout; the status code is passed on since it alone
        // tells which kind of block is being closed.
        case NDIS_STATUS_DOT11_CONNECTION_COMPLETION:
        case NDIS_STATUS_DOT11_ROAMING_COMPLETION:
            if (checked(sizeof(Completion))) text = completion(code, b);
            break;
        case NDIS_STATUS_DOT11_ASSOCIATION_START:
            if (checked(sizeof(AssociationStart))) text = association_start(b);
            break;
        case NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION:
            if (checked(sizeof(AssociationCompletion))) text = association_completion(b);
            break;
        case NDIS_STATUS_DOT11_DISASSOCIATION:
            if (checked(sizeof(Disassociation))) text = disassociation(b);
            break;
        case NDIS_STATUS_LINK_STATE:
            if (checked(kLinkStateSize)) text = link_state(b);
            break;
        case NDIS_STATUS_DOT11_PHY_STATE_CHANGED:
            if (checked(sizeof(PhyState))) {
                const auto r = read<PhyState>(b);
                std::ostringstream os;
                os << "PHY " << r->phyId << ", hardware " << (r->hardwareOn ? "on" : "off") << ", software "
                   << (r->softwareOn ? "on" : "off");
                text = os.str();
            }
            break;
        case NDIS_STATUS_MEDIA_CONNECT:
        case NDIS_STATUS_MEDIA_DISCONNECT:
            fault(status_name(code) + " reached the NDIS 6 host: a Native 802.11 miniport reports its link with "
                                      "the Native 802.11 statuses and NDIS_STATUS_LINK_STATE");
            return "an NDIS 5 link event";
        // This indication starts with the private head and no object header, so it bypasses the
        // common check and needs just its four bytes.
        case NDIS_STATUS_MEDIA_SPECIFIC_INDICATION: {
            const auto h = read<PrivateEventHead>(b);
            if (!h) return std::to_string(b.size()) + " bytes, short of a private event's head";
            const std::string name = code_name(CodeKind::PrivateEvent, h->code);
            char t[128];
            if (name.empty())
                std::snprintf(t, sizeof t, "private event 0x%X, %u bytes", h->code, h->length);
            else
                std::snprintf(t, sizeof t, "private event %s (0x%X), %u bytes", name.c_str(), h->code, h->length);
            return t;
        }
        default:
            // A status not followed here gives an empty text and no fault, which keeps it apart
            // from a followed one whose record failed its check, "not read".
            return {};
    }
    return text.empty() ? "not read" : text;
}

// The handlers dereference their record without a test because take() has already checked its
// length. A fault does not stop them: the state still moves to what the miniport reported, so
// later indications are judged against that.
std::string WlanWatch::connection_start(const std::vector<uint8_t>& b) {
    const ConnectionStart r = *read<ConnectionStart>(b);
    if (block_ != Block::None) fault("a connection start inside an open block");
    check_nothing_owed("a connection start");
    if (current_) fault("a connection start while " + mac_text(*current_) + " is associated, never disassociated");
    block_ = Block::Connection;
    // Holds until the next connection start, beyond the end of this block, since peers of an ad
    // hoc network come and go outside any block. It relaxes the checks on association starts,
    // completions and disassociations.
    independent_ = r.bssType == kBssTypeIndependent;
    std::string t = "BSS type " + std::to_string(r.bssType);
    if (r.bssType == kBssTypeIndependent)
        t += ", ad hoc BSSID " + mac_text(mac_from(r.adhocBssid)) + " SSID " + ssid_text(r.adhocSsid);
    else if (r.bssType != kBssTypeInfrastructure)
        fault("a connection start of BSS type " + std::to_string(r.bssType));
    return t;
}

std::string WlanWatch::roaming_start(const std::vector<uint8_t>& b) {
    const RoamingStart r = *read<RoamingStart>(b);
    if (block_ != Block::None) fault("a roaming start inside an open block");
    check_nothing_owed("a roaming start");
    block_ = Block::Roaming;
    // current_ stays set, as the old association is still in force while the roam looks for
    // another. The copy tells later whether the roam replaced it. It is empty when nothing was
    // associated.
    roamingFrom_ = current_;
    return "reason " + assoc_status_text(r.reason);
}

std::string WlanWatch::completion(NDIS_STATUS code, const std::vector<uint8_t>& b) {
    const Completion r = *read<Completion>(b);
    const bool roaming = code == NDIS_STATUS_DOT11_ROAMING_COMPLETION;
    const Block expected = roaming ? Block::Roaming : Block::Connection;
    const char* kind = roaming ? "a roaming completion" : "a connection completion";
    if (block_ != expected)
        fault(std::string(kind) + (block_ == Block::None ? " without an open block" : " closing the other kind of block"));
    if (starting_) fault(std::string(kind) + " while the association start of " + mac_text(*starting_) +
                         " has no completion");
    // The order wanted is a successful association completion, then a link state, then the
    // completion of the block; linkOwed_ is set by the first and cleared by the second.
    if (linkOwed_) fault(std::string(kind) + " before the link state of the successful association");
    // An independent network is up before any peer: its associations are the peers'.
    if (r.status == 0 && !current_ && !independent_) fault(std::string(kind) + " with status 0 and no association");
    // A failed roam leaves the old association to be disassociated.
    if (roaming && r.status != 0 && roamingFrom_ && current_ == roamingFrom_) owed_ = roamingFrom_;
    // The block counts as closed even after a fault, the wrong kind included, so one mistake does
    // not make the next start look nested.
    block_ = Block::None;
    starting_.reset();
    roamingFrom_.reset();
    linkOwed_ = false;
    return "status " + assoc_status_text(r.status);
}

std::string WlanWatch::association_start(const std::vector<uint8_t>& b) {
    const AssociationStart r = *read<AssociationStart>(b);
    const Mac peer = mac_from(r.mac);
    // In an independent network each peer that comes is associated on its own.
    if (block_ == Block::None && !independent_) fault("an association start outside a connection or roaming block");
    if (starting_) fault("an association start while that of " + mac_text(*starting_) + " has no completion");
    check_nothing_owed("an association start");
    // Replaces a start that never completed, already reported above, so the next completion is
    // matched against the newest peer.
    starting_ = peer;
    return mac_text(peer) + " " + ssid_text(r.ssid);
}

std::string WlanWatch::association_completion(const std::vector<uint8_t>& b) {
    const AssociationCompletion r = *read<AssociationCompletion>(b);
    const Mac peer = mac_from(r.mac);
    if (!starting_) fault("an association completion without its association start");
    else if (*starting_ != peer)
        fault("the association completion of " + mac_text(peer) + " for the start of " + mac_text(*starting_));
    // Each part behind the record lies within the buffer.
    auto part = [&](const char* name, ULONG offset, ULONG size) {
        // Offsets count from the start of the record. An empty part is accepted whatever its
        // offset says; a part with bytes may not reach back into the fixed record.
        std::string t = std::string(name) + " ";
        if (size == 0) return t + "none";
        // The offset is compared with the buffer first so that the subtraction cannot wrap. In a
        // 200-byte buffer, offset 190 with size 20 fails since only 10 bytes remain; adding the
        // two instead could overflow and pass.
        if (offset < sizeof r || offset > b.size() || size > b.size() - offset) {
            fault(std::string("association completion: the ") + name + " at " + std::to_string(offset) + ", " +
                  std::to_string(size) + " bytes, lies outside the " + std::to_string(b.size()) + "-byte buffer");
            return t + "outside";
        }
        return t + std::to_string(size) + " at " + std::to_string(offset);
    };
    std::ostringstream t;
    t << mac_text(peer) << ", status " << assoc_status_text(r.status) << ", reassociation "
      << int(r.reassocReq) << "/" << int(r.reassocResp) << ", " << part("request", r.assocReqOffset, r.assocReqSize)
      << ", " << part("response", r.assocRespOffset, r.assocRespSize) << ", "
      << part("beacon", r.beaconOffset, r.beaconSize);
    // The fields from here on are read, and the association taken over, only on success; a failed
    // attempt leaves current_ as it was.
    if (r.status == 0) {
        t << ", auth " << r.authAlgo << ", ciphers " << r.unicastCipher << "/" << r.multicastCipher << ", PHY ids";
        const std::string phys = part("list", r.activePhyListOffset, r.activePhyListSize);
        // The list is an array of four-byte ids and must hold at least one: 8 bytes are two ids,
        // while 0 or 10 bytes are a fault and none is read.
        if (r.activePhyListSize == 0 || r.activePhyListSize % sizeof(ULONG) != 0) {
            fault("association completion: a PHY list of " + std::to_string(r.activePhyListSize) + " bytes");
        } else if (phys.find("outside") == std::string::npos) {
            // Reached only when the list's text lacks "outside", the sign that its bounds held;
            // rewording that text in the lambda would let this loop read past the buffer.
            for (ULONG at = 0; at < r.activePhyListSize; at += sizeof(ULONG)) {
                ULONG id = 0;
                // Copied rather than read through a pointer, because the miniport's offset need
                // not be aligned for a ULONG.
                std::memcpy(&id, b.data() + r.activePhyListOffset + at, sizeof id);
                t << " " << id;
            }
        }
        t << ", DS info " << r.dsInfo << ", QoS " << int(r.activeQosProtocol) << ", port authorized "
          << int(r.portAuthorized);
        // The association replaces the one in force only as a roam (an
        // independent network has one per peer).
        if (current_ && !independent_ && !(block_ == Block::Roaming && roamingFrom_ == current_))
            fault("an association with " + mac_text(peer) + " while " + mac_text(*current_) +
                  " is associated, never disassociated");
        current_ = peer;
        // The roam now has its new association, so a roaming completion that still reports failure
        // leaves nothing owed. It also means a second success in the same block is a fault unless
        // a disassociation came between.
        roamingFrom_.reset();
        linkOwed_ = true;
    }
    // Cleared on failure as well, so that the next candidate's start in the same block is not
    // taken for an overlapping one.
    starting_.reset();
    return t.str();
}

std::string WlanWatch::disassociation(const std::vector<uint8_t>& b) {
    const Disassociation r = *read<Disassociation>(b);
    const Mac peer = mac_from(r.mac);
    const bool all = std::equal(peer.begin(), peer.end(), kBroadcast);
    // After a failed roam current_ and owed_ hold the same address, so either match makes the peer
    // known, and one disassociation settles both below.
    const bool known = (current_ && (all || *current_ == peer)) || (owed_ && (all || *owed_ == peer));
    // In an independent network the broadcast address stands for every peer, if any.
    if (!known && !(all && independent_)) fault("the disassociation of " + mac_text(peer) + ", which is not associated");
    if (owed_ && (all || *owed_ == peer)) owed_.reset();
    if (current_ && (all || *current_ == peer)) {
        current_.reset();
        // If the old association ends during the roam, there is none left to fall back on, and a
        // failed roam then owes no disassociation.
        if (roamingFrom_) roamingFrom_.reset();
    }
    return mac_text(peer) + ", reason " + assoc_status_text(r.reason);
}

std::string WlanWatch::link_state(const std::vector<uint8_t>& b) {
    const LinkState r = *read<LinkState>(b);
    Link l;
    l.mediaConnectState = r.mediaConnectState;
    l.duplex = r.mediaDuplexState;
    l.xmitSpeed = r.xmitLinkSpeed;
    l.rcvSpeed = r.rcvLinkSpeed;
    l.pauseFunctions = r.pauseFunctions;
    l.autoNegotiation = r.autoNegotiationFlags;
    link_ = l;
    if (r.mediaConnectState != kMediaConnected && r.mediaConnectState != kMediaDisconnected)
        fault("a link state with media connect state " + std::to_string(r.mediaConnectState));
    // Any link state settles what a successful association owes, whatever connect state it
    // carries.
    linkOwed_ = false;
    static const char* const kDuplex[] = {"unknown duplex", "half duplex", "full duplex"};
    // The flags are written last because std::hex stays in force on the stream; a number added
    // behind them would print in hexadecimal.
    std::ostringstream t;
    t << (r.mediaConnectState == kMediaConnected      ? "media connected"
          : r.mediaConnectState == kMediaDisconnected ? "media disconnected"
                                                      : "media unknown")
      << ", " << (r.mediaDuplexState < std::size(kDuplex) ? kDuplex[r.mediaDuplexState] : "duplex ?") << ", speed "
      << r.xmitLinkSpeed << "/" << r.rcvLinkSpeed << " bit/s, pause " << r.pauseFunctions
      << ", auto-negotiation 0x" << std::hex << r.autoNegotiationFlags;
    return t.str();
}

// To be called once the indications have ended: what is still open is reported first, then
// cleared, so a second call repeats nothing. After an unsettled failed roam the same address is
// reported twice, as the current association and as the one owed.
void WlanWatch::finish(uint64_t time) {
    now_ = time;
    if (block_ != Block::None) fault(std::string("the ") + (block_ == Block::Roaming ? "roaming" : "connection") +
                                     " block never closed");
    if (starting_) fault("the association start of " + mac_text(*starting_) + " never completed");
    if (current_) fault("the association with " + mac_text(*current_) + " never disassociated");
    if (owed_) fault("the association with " + mac_text(*owed_) + ", left by a failed roam, never disassociated");
    block_ = Block::None;
    starting_.reset();
    current_.reset();
    owed_.reset();
    roamingFrom_.reset();
    linkOwed_ = false;
}

}  // namespace host
