// The WLAN service's supplicant.
#include "host/wlansupplicant.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/bsslist.h"
#include "host/dot11records.h"
#include "sim/datapath.h"
#include "sim/indications.h"
#include "sim/sim.h"

namespace host {

using namespace records;

namespace {

// The LLC/SNAP header in front of an EAPOL payload: SNAP addresses, a zero OUI and EtherType
// 0x888E in network order. poll() knows a received EAPOL frame by these 8 bytes, and send() writes
// the same 8.
constexpr uint8_t kLlcEapol[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};
// Sizes in bytes of a data frame's MAC header: 24 with three addresses, 30 with four, then 2 more
// for QoS control and 4 for HT control when present.
constexpr size_t kHeader = 24, kFourAddressHeader = 30, kQosControl = 2, kHtControl = 4;
constexpr uint8_t kTypeMask = 0x0C, kTypeData = 0x08, kSubtypeQos = 0x80;
constexpr uint8_t kFcToDs = 0x01, kBothDs = 0x03, kFcOrder = 0x80;
constexpr size_t kAssocFixed = 4, kReassocFixed = 10;  // capability, listen interval (, current AP)
constexpr uint8_t kElementRsn = 48, kElementVendor = 221;
constexpr uint8_t kOuiWpa[4] = {0x00, 0x50, 0xF2, 0x01};
// The exemption action for our EAPOL frames: they go in the clear while no key-mapping key is
// available, and protected once the pairwise key is set.
constexpr USHORT kExemptWithoutKeyMappingKey = 2;
// The EAPOL-Key frame: 802.1X header (4), descriptor type (1), key information (2) ...
constexpr size_t kKeyInfoAt = 5, kReplayAt = 9, kKeyFrameMin = 99;
// Bits of the key information field, tested after it has been read big-endian.
constexpr uint16_t kInfoPairwise = 0x0008, kInfoInstall = 0x0040, kInfoAck = 0x0080, kInfoMic = 0x0100;
constexpr MacAddress kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Reads `n` bytes, at most 8, as a big-endian number: 01 0A gives 0x010A, 266. Nothing is checked
// here, so the caller must know that at + n lies within `b`.
uint64_t be(std::span<const uint8_t> b, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | b[at + i];
    return v;
}

// The mask keeps the text at 6 characters, which with the terminator fits the 8-byte buffer.
std::string hex4(unsigned v) {
    char t[8];
    std::snprintf(t, sizeof t, "0x%04X", v & 0xFFFF);
    return t;
}

// The RSN or WPA element among `elements`, whole; empty when there is none.
std::vector<uint8_t> security_element(std::span<const uint8_t> elements) {
    // Walks id, length, body records; the first RSN or WPA element met wins, whichever kind it is.
    for (size_t at = 0; at + 2 <= elements.size();) {
        const uint8_t id = elements[at], length = elements[at + 1];
        // An element that claims more bytes than remain ends the walk: id 48 with length 20 needs
        // 22 bytes from `at`. Whatever was passed before it did not match, so the result is empty.
        if (at + 2 + length > elements.size()) break;
        const auto body = elements.subspan(at + 2, length);
        // A vendor element counts only when its body begins with the WPA OUI and type; the size
        // test must come before the comparison, which reads 4 bytes.
        if (id == kElementRsn ||
            (id == kElementVendor && body.size() >= sizeof kOuiWpa && std::equal(kOuiWpa, kOuiWpa + 4, body.begin())))
            return {elements.begin() + static_cast<long>(at), elements.begin() + static_cast<long>(at + 2 + length)};
        at += 2 + length;
    }
    return {};
}

// The part of a record an offset and size give, or none when it lies outside.
std::optional<std::span<const uint8_t>> part(const std::vector<uint8_t>& b, ULONG offset, ULONG size) {
    // Compares by subtraction, after the offset is known to fit, so that offset + size can't wrap
    // around. With 150 bytes, offset 100 and size 60 are refused because 60 > 50. A size of zero
    // also counts as absent.
    if (size == 0 || offset > b.size() || size > b.size() - offset) return std::nullopt;
    return std::span<const uint8_t>(b.data() + offset, size);
}

// Writes through a volatile pointer so that the compiler can't drop the stores to a buffer that is
// about to die. The vector keeps its size; only its contents become zero.
void wipe(std::vector<uint8_t>& b) {
    volatile uint8_t* p = b.data();
    for (size_t i = 0; i < b.size(); ++i) p[i] = 0;
}

}  // namespace

// One EAPOL frame the OS sends, kept until the miniport completes it.
struct WlanSupplicant::Outgoing {
    // The MDL points at these bytes, the NET_BUFFER at the MDL and the list at the NET_BUFFER. The
    // object must therefore stay at one address, and `bytes` must not grow, while the driver holds
    // the list; outgoing_ keeps it by unique_ptr for this reason.
    std::vector<uint8_t> bytes;
    MDL mdl{};
    NET_BUFFER nb{};
    NET_BUFFER_LIST list{};
    SendContext context{};
    std::optional<SupplicantKey> install;  // the pairwise key, once this send completes
    std::string name;
};

WlanSupplicant::WlanSupplicant(Ndis6Host& host, Settings settings)
    : host_(host), os_(host), settings_(std::move(settings)) {
    // The three cursors start at the present end of the simulator's records, so poll() handles
    // only what is indicated after construction.
    statuses_ = sim::status_indications().size();
    receives_ = sim::receive_indications().size();
    completions_ = sim::send_completions().size();
}

WlanSupplicant::~WlanSupplicant() {
    // Keys still waiting for a send or for the pairwise key are zeroed before their memory is
    // released.
    for (auto& o : outgoing_)
        if (o->install) wipe(o->install->key);
    for (auto& k : heldGroups_) wipe(k.key);
}

// Names a frame from its key information alone, for the notes and for send(), which picks the
// reply's name by it. From the access point, 0x008A (pairwise, ack) is message 1, and 0x13CA, with
// the install bit, is message 3. At least 17 bytes are needed, through the end of the replay
// counter.
std::string WlanSupplicant::message_name(std::span<const uint8_t> pdu, bool fromAp) {
    if (pdu.size() < kReplayAt + 8) return "a short EAPOL-Key frame";
    const auto info = static_cast<uint16_t>(be(pdu, kKeyInfoAt, 2));
    if (!(info & kInfoPairwise)) return fromAp ? "group message 1 of 2" : "group message 2 of 2";
    if (fromAp) return (info & kInfoInstall) ? "message 3 of 4" : (info & kInfoMic) ? "message ? of 4" : "message 1 of 4";
    // Ours: message 2 carries our element in its key data, message 4 none.
    const size_t dataLength = pdu.size() >= kKeyFrameMin ? be(pdu, kKeyFrameMin - 2, 2) : 0;
    return (info & kInfoAck) ? "message ? of 4" : dataLength != 0 ? "message 2 of 4" : "message 4 of 4";
}

std::array<uint8_t, 6> WlanSupplicant::own() {
    // The address is asked for once, and that answer serves for the life of this object.
    if (!own_) {
        std::array<uint8_t, 6> a{};
        host_.query(OID_DOT11_CURRENT_ADDRESS, a.data(), static_cast<ULONG>(a.size()));
        own_ = a;
    }
    return *own_;
}

// Merges three separate records (status indications, received frames, send completions) into one
// sequence by time and handles each entry once. The cursors persist between calls, so the
// supplicant moves on only when this is called.
void WlanSupplicant::poll() {
    const auto& statuses = sim::status_indications();
    const auto& receives = sim::receive_indications();
    const auto& completions = sim::send_completions();
    // Frames the host no longer keeps went by unread.
    receives_ = std::max(receives_, receives.first());
    // In the order of their times; at one time an indication before a frame before a completion.
    while (true) {
        // An exhausted record gets the largest time, so it loses each comparison; when all three
        // are exhausted the loop ends.
        const uint64_t never = UINT64_MAX;
        const uint64_t ts = statuses_ < statuses.size() ? statuses[statuses_].time : never;
        const uint64_t tr = receives_ < receives.size() ? receives[receives_].time : never;
        const uint64_t tc = completions_ < completions.size() ? completions[completions_].time : never;
        if (ts == never && tr == never && tc == never) break;
        // Ties matter: with a status and a frame both at 500, the association is handled first and
        // message 1 finds a supplicant. A completion at 480 would go before both.
        if (ts <= tr && ts <= tc) {
            const sim::StatusIndication& i = statuses[statuses_++];
            // The cursor has already moved on, so entries for other ports are consumed, not met
            // again.
            if (i.port != 0) continue;
            if (i.code == NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION) {
                association(i.buffer);
            } else if (i.code == NDIS_STATUS_DOT11_TKIPMIC_FAILURE) {
                mic_failure(i.buffer);
            } else if (i.code == NDIS_STATUS_DOT11_DISASSOCIATION) {
                // The supplicant object itself stays for the next association; frames kept from
                // the one that ended must not be fed to it.
                associated_ = false;
                early_.clear();
            }
        } else if (tr <= tc) {
            const sim::ReceiveIndication& r = receives[receives_++];
            const std::vector<uint8_t>& f = r.frame;
            // A protected frame comes decrypted, its protected bit kept.
            if (r.port != 0 || f.size() < kHeader || (f[0] & kTypeMask) != kTypeData) continue;
            // The payload's place depends on the header: 24 bytes for a plain frame, 26 with QoS,
            // 30 with QoS and the order bit (HT control), 32 with four addresses and QoS.
            size_t header = (f[1] & kBothDs) == kBothDs ? kFourAddressHeader : kHeader;
            if (f[0] & kSubtypeQos) header += kQosControl + ((f[1] & kFcOrder) ? kHtControl : 0);
            if (f.size() < header + sizeof kLlcEapol ||
                !std::equal(kLlcEapol, kLlcEapol + sizeof kLlcEapol, f.begin() + static_cast<long>(header)))
                continue;
            // Bytes 10 to 15 are address 2, the transmitter.
            std::array<uint8_t, 6> from{};
            std::copy_n(f.begin() + 10, 6, from.begin());
            std::vector<uint8_t> pdu(f.begin() + static_cast<long>(header + sizeof kLlcEapol), f.end());
            // Message 1 can be indicated before the association completion. Such frames are kept
            // with their sender and replayed at the end of association().
            if (!associated_ || !supplicant_) {
                early_.emplace_back(from, std::move(pdu));
                continue;
            }
            eapol(from, pdu);
        } else {
            const sim::SendCompletion& c = completions[completions_++];
            // A completion is matched by the address of its NET_BUFFER_LIST; lists that are not
            // ours are passed over.
            const auto it = std::find_if(outgoing_.begin(), outgoing_.end(),
                                         [&](const auto& o) { return &o->list == c.list; });
            if (it == outgoing_.end()) continue;
            // Ownership leaves outgoing_ before the completion is handled, and the frame's memory
            // is released when this block ends, after its key has been installed.
            std::unique_ptr<Outgoing> o = std::move(*it);
            outgoing_.erase(it);
            completed(*o, c.status);
        }
    }
}

// Starts a key exchange for a new association. A record that is too short, or one with a failure
// status, changes nothing. The order counts: old keys are dropped, then the supplicant learns the
// BSS and the elements, and only then are early frames replayed.
void WlanSupplicant::association(const std::vector<uint8_t>& b) {
    const auto r = read<AssociationCompletion>(b);
    constexpr ULONG kSuccess = 0;  // DOT11_ASSOC_STATUS_SUCCESS
    if (!r || r->status != kSuccess) return;
    std::copy_n(r->mac, 6, bssid_.begin());
    const size_t fixed = r->reassocReq ? kReassocFixed : kAssocFixed;
    std::vector<uint8_t> element, bssElement;
    const auto request = part(b, r->assocReqOffset, r->assocReqSize);
    // The elements follow the request's fixed fields, so the walk starts at byte 4 for an
    // association and at 10 for a reassociation, which also carries the current AP's address.
    if (request && request->size() >= fixed) element = security_element(request->subspan(fixed));
    if (const auto beacon = part(b, r->beaconOffset, r->beaconSize)) bssElement = security_element(*beacon);
    std::optional<Bytes> fastPtk;
    // Only a reassociation with CCKM settings can skip the handshake. The response's elements
    // begin after 6 fixed bytes: capability, status and association ID. Without a PTK from here,
    // the usual 4-way handshake follows.
    if (settings_.cckm && r->reassocReq && request && request->size() >= fixed)
        if (const auto response = part(b, r->assocRespOffset, r->assocRespSize); response && response->size() >= 6)
            fastPtk = cckm(request->subspan(fixed), response->subspan(6), bssElement);
    ++counts_.associations;
    associated_ = true;
    // A new association begins without keys, and no message 4 is outstanding for it; group keys
    // held for the last one are wiped, not installed.
    pairwiseSet_ = groupSet_ = pairwisePending_ = false;
    for (auto& k : heldGroups_) wipe(k.key);
    heldGroups_.clear();
    for (auto& o : outgoing_) o->install.reset();  // the last association's key goes nowhere now
    // The supplicant is built at the first successful association; later ones only tell it the new
    // BSS and elements, so its state and counts carry on.
    if (!supplicant_) {
        SupplicantConfig c;
        c.rsn = settings_.rsn;
        c.passphrase = settings_.passphrase;
        c.ssid = settings_.ssid;
        c.pmk = settings_.pmk;
        c.own = own();
        c.bssid = bssid_;
        c.element = element;
        c.bss_element = bssElement;
        c.seed = settings_.seed;
        supplicant_ = std::make_unique<Supplicant>(std::move(c));
    } else {
        supplicant_->associated(bssid_, element, bssElement);
    }
    host_.note("OS: supplicant: associated with " + mac_text(bssid_) + ", the request's " +
               (element.empty() ? std::string("security element missing")
                                : std::string(element[0] == kElementRsn ? "RSN" : "WPA") + " element (" +
                                      std::to_string(element.size()) + " bytes)") +
               (fastPtk ? ": a CCKM fast reassociation" : ": a new 4-way handshake"));
    // The pairwise key is ready without a handshake, so it is installed at once instead of waiting
    // for a message 4 to complete.
    if (fastPtk) {
        ++counts_.cckm;
        SupplicantKey k = supplicant_->fast_reassociated(std::move(*fastPtk));
        install(k, "the CCKM reassociation's");
        wipe(k.key);
    }
    // The flag is set before the request, so the list is sent once for this object, even if the
    // driver refuses it.
    if (!settings_.pmkids.empty() && !pmkidsSet_) {
        pmkidsSet_ = true;
        const NDIS_STATUS st = os_.set_pmkid_list(settings_.pmkids);
        host_.note("OS: OID_DOT11_PMKID_LIST: " + std::to_string(settings_.pmkids.size()) +
                   " PMKID(s) of the profile's cached PMK: " + status_name(st));
    }
    // The kept frames are moved to a local first, so the member is empty while eapol() works
    // through them in order of arrival.
    auto early = std::move(early_);
    early_.clear();
    for (auto& [from, pdu] : early) eapol(from, pdu);
}

// Needs supplicant_ to exist: poll() checks it, and association() creates it before replaying
// frames. Replies go out first, then keys are installed or held.
void WlanSupplicant::eapol(const std::array<uint8_t, 6>& from, std::span<const uint8_t> pdu) {
    ++counts_.received;
    const std::string name = message_name(pdu, true);
    const bool key = pdu.size() >= kReplayAt + 8;
    host_.note("OS: EAPOL-Key " + name + " from " + mac_text(from) +
               (key ? ": replay counter " + std::to_string(be(pdu, kReplayAt, 8)) + ", key information " +
                          hex4(static_cast<unsigned>(be(pdu, kKeyInfoAt, 2)))
                    : std::string()));
    // `before` is a copy while `after` refers to the live counts; the counter that moved across
    // receive() tells why a frame got no reply.
    const Supplicant::Counts before = supplicant_->counts();
    Supplicant::Output out = supplicant_->receive(pdu);
    const Supplicant::Counts& after = supplicant_->counts();
    if (out.send.empty()) {
        ++counts_.discarded;
        const char* why = after.replays != before.replays     ? "a replayed counter"
                          : after.bad_mic != before.bad_mic   ? "its MIC fails"
                          : after.element != before.element   ? "its element is not the BSS's (the OS disconnects)"
                          : after.malformed != before.malformed ? "malformed"
                                                                : "not expected now";
        host_.note("OS: supplicant: " + name + " discarded: " + why);
    }
    // Must run before the install loop: sending message 4 sets pairwisePending_, which decides
    // whether a group key delivered with message 3 has to wait.
    for (const Supplicant::Send& s : out.send) send(s, name);
    for (SupplicantKey& k : out.install) {
        if (pairwisePending_) {
            host_.note("OS: supplicant: the group key (index " + std::to_string(k.index) +
                       ") waits for the pairwise key");
            heldGroups_.push_back(std::move(k));
        } else {
            install(k, "at once");
        }
        // When the key was held, its bytes have moved to heldGroups_ and are wiped there after
        // use; otherwise this clears the copy just installed.
        wipe(k.key);
    }
}

// The CCKM elements of a reassociation: the request's (id 156, OUI 00-40-96
// type 0; its request number) and the AP's answer in the response (the same
// request number, the unicast key index and RSC, a MIC under the KRK over
// our address, the BSS's WPA element and those fields).
std::optional<Bytes> WlanSupplicant::cckm(std::span<const uint8_t> request, std::span<const uint8_t> response,
                                          const std::vector<uint8_t>& bssElement) {
    constexpr uint8_t kCckm = 156;
    constexpr uint8_t kCckmOui[4] = {0x00, 0x40, 0x96, 0x00};
    // The answer's 25-byte body is OUI and type in 0 to 3, the fields under the MIC in 4 to 16,
    // beginning with the request number, and the 8-byte MIC in 17 to 24.
    constexpr size_t kRequestBody = 24, kRequestNumberAt = 12, kResponseBody = 25, kFieldsAt = 4, kMicAt = 17;
    const auto find = [&](std::span<const uint8_t> elements) -> std::optional<std::span<const uint8_t>> {
        // The loop condition checks both the 2-byte element header and the body it announces, so a
        // truncated element ends the search.
        for (size_t at = 0; at + 2 <= elements.size() && at + 2 + elements[at + 1] <= elements.size();
             at += 2 + elements[at + 1]) {
            const auto body = elements.subspan(at + 2, elements[at + 1]);
            if (elements[at] == kCckm && body.size() >= 4 && std::equal(kCckmOui, kCckmOui + 4, body.begin())) return body;
        }
        return std::nullopt;
    };
    const auto asked = find(request);
    // A request without our CCKM element is an ordinary reassociation: it is neither noted nor
    // counted as refused.
    if (!asked || asked->size() != kRequestBody) return std::nullopt;
    uint32_t rn = 0;
    // The request number is little-endian: bytes 02 01 00 00 give 0x0102, 258.
    for (int i = 0; i < 4; ++i) rn |= uint32_t{(*asked)[kRequestNumberAt + i]} << (8 * i);
    const auto answer = find(response);
    // The answer must have the exact size and echo the 4 request number bytes sent, which ties it
    // to this request; the BSS's element is needed because the MIC covers it.
    bool good = answer && answer->size() == kResponseBody && !bssElement.empty() &&
                std::equal(asked->begin() + kRequestNumberAt, asked->begin() + kRequestNumberAt + 4,
                           answer->begin() + kFieldsAt);
    if (good) {
        const std::array<uint8_t, 6> me = own();
        // The MIC input must keep this order: our 6-byte address, the whole BSS element with its
        // id and length, then the 13 answer bytes 4 to 16.
        Bytes covered(me.begin(), me.end());
        covered.insert(covered.end(), bssElement.begin(), bssElement.end());
        covered.insert(covered.end(), answer->begin() + kFieldsAt, answer->begin() + kMicAt);
        const auto mic = hmac_md5(settings_.cckm->krk, covered);
        // HMAC-MD5 yields 16 bytes, and the element carries the first 8.
        good = std::equal(mic.begin(), mic.begin() + 8, answer->begin() + kMicAt);
    }
    // Returning none here is no failure of the association: the caller goes on with a new 4-way
    // handshake.
    if (!good) {
        ++counts_.cckmRefused;
        host_.note("OS: supplicant: CCKM reassociation, request number " + std::to_string(rn) +
                   (answer ? ": the AP's CCKM element does not hold" : ": no CCKM element in the response"));
        return std::nullopt;
    }
    host_.note("OS: supplicant: CCKM reassociation, request number " + std::to_string(rn) +
               ": the AP's CCKM element holds (MIC under the KRK); the PTK from the BTK");
    return cckm_ptk(settings_.cckm->btk, rn, bssid_);
}

// A Michael failure the adapter saw: the report goes to the BSS (pairwise
// when the pairwise key failed), protected as any frame once keys are set.
void WlanSupplicant::mic_failure(const std::vector<uint8_t>& b) {
    const auto r = read<TkipMicFailure>(b);
    if (!r) {
        host_.note("OS: supplicant: a TKIP MIC failure indication too short (" + std::to_string(b.size()) + " bytes)");
        return;
    }
    // Failures are counted and noted even when there is no association to report them to.
    ++counts_.micFailures;
    MacAddress peer{};
    std::copy_n(r->peerMac, 6, peer.begin());
    const bool pairwise = r->defaultKeyFailure == 0;
    host_.note("OS: supplicant: TKIP MIC failure from " + mac_text(peer) + " under the " +
               (pairwise ? std::string("pairwise key") : "group key " + std::to_string(r->keyIndex)));
    if (!associated_ || !supplicant_) return;
    const std::optional<Bytes> report = supplicant_->mic_failure_report(pairwise);
    if (!report) {
        host_.note("OS: supplicant: no PTK yet: no MIC failure report");
        return;
    }
    ++counts_.micReports;
    // The report carries no key to install; the second argument is the text that send() turns into
    // the frame's name, so the two must agree.
    send(Supplicant::Send{*report, std::nullopt}, "a MIC failure");
}

// Wraps an EAPOL PDU in an 802.11 data frame and hands it to the driver. The frame stays in
// outgoing_ until poll() meets its completion, and any key it carries waits there too.
void WlanSupplicant::send(const Supplicant::Send& s, const std::string& answering) {
    auto o = std::make_unique<Outgoing>();
    const std::array<uint8_t, 6> me = own();
    // The header's remaining fields, such as duration and sequence control, stay zero. With a
    // 99-byte PDU the frame is 24 + 8 + 99 = 131 bytes.
    o->bytes.assign(kHeader, 0);
    o->bytes[0] = kTypeData;
    // To the distribution system: address 1 is the BSS, address 2 is ours and address 3 is the
    // destination.
    o->bytes[1] = kFcToDs;
    std::copy(bssid_.begin(), bssid_.end(), o->bytes.begin() + 4);
    std::copy(me.begin(), me.end(), o->bytes.begin() + 10);
    std::copy(bssid_.begin(), bssid_.end(), o->bytes.begin() + 16);  // to the authenticator
    o->bytes.insert(o->bytes.end(), kLlcEapol, kLlcEapol + sizeof kLlcEapol);
    o->bytes.insert(o->bytes.end(), s.pdu.begin(), s.pdu.end());
    const ULONG n = static_cast<ULONG>(o->bytes.size());
    // Taken only after the last insert, since growing the vector could move the bytes the MDL
    // points to.
    o->mdl = MDL{nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, o->bytes.data(), o->bytes.data(), n, 0};
    o->nb.CurrentMdl = o->nb.MdlChain = &o->mdl;
    o->nb.DataLength = n;
    o->list.FirstNetBuffer = &o->nb;
    o->context = WlanService::send_context(kExemptWithoutKeyMappingKey);
    o->list.NetBufferListInfo[MediaSpecificInformation] = &o->context;
    // Message 4 must leave before its pairwise key is set; otherwise the exemption would no longer
    // apply and the driver would protect a frame the access point expects in the clear.
    o->install = s.install_after_send;
    if (o->install) pairwisePending_ = true;
    o->name = answering == "message 1 of 4"   ? "message 2 of 4"
              : answering == "message 3 of 4" ? "message 4 of 4"
              : answering == "a MIC failure"  ? "MIC failure report"
                                              : "group message 2 of 2";
    ++counts_.sent;
    host_.note("OS: EAPOL-Key " + o->name + " to " + mac_text(bssid_) + ": replay counter " +
               std::to_string(be(s.pdu, kReplayAt, 8)) + ", key information " +
               hex4(static_cast<unsigned>(be(s.pdu, kKeyInfoAt, 2))) + " (send context: exemption action " +
               std::to_string(o->context.exemptionActionType) + ", " + std::to_string(o->context.header.size) +
               " bytes)");
    // The raw pointer is taken before the move empties `o`, and the frame is in outgoing_ before
    // the driver sees the list, so its completion can be matched.
    NET_BUFFER_LIST* l = &o->list;
    outgoing_.push_back(std::move(o));
    host_.send(l);
}

void WlanSupplicant::completed(Outgoing& o, NDIS_STATUS status) {
    ++counts_.completed;
    host_.note("OS: EAPOL-Key " + o.name + ": send completed, " + status_name(status));
    // Frames without a key end here, and so does a message 4 from an earlier association, whose
    // key association() has dropped; it must not clear the pending state of the new one.
    if (!o.install) return;
    pairwisePending_ = false;
    install(*o.install, "after message 4's send completed");
    wipe(o.install->key);
    // Group keys that came with message 3 follow the pairwise key, in the order they were held.
    for (SupplicantKey& k : heldGroups_) {
        install(k, "after the pairwise key");
        wipe(k.key);
    }
    heldGroups_.clear();
}

// Hands one key to the driver through the matching OID. It wipes only its own copy; the caller
// still owns `k` and wipes it afterwards.
void WlanSupplicant::install(const SupplicantKey& k, const char* when) {
    CipherKey key;
    key.algorithm = k.ccmp ? dot11::kCipherCcmp : dot11::kCipherTkip;
    key.key = k.key;
    key.rsc = k.rsc;
    const char* cipher = k.ccmp ? "CCMP" : "TKIP";
    NDIS_STATUS s;
    std::string what;
    if (k.pairwise) {
        s = os_.set_key_mapping_key(k.peer, key);
        what = "OID_DOT11_CIPHER_KEY_MAPPING_KEY: the pairwise " + std::string(cipher) + " key for " + mac_text(k.peer);
        ++counts_.pairwise;
        // The counts rise with each attempt, but the set flags only when the driver accepts the
        // key.
        if (s == NDIS_STATUS_SUCCESS) pairwiseSet_ = true;
    } else {
        // A group key is a default key: it is chosen by index and given for the broadcast address,
        // not for a peer.
        s = os_.set_default_key(k.index, kBroadcast, key);
        what = "OID_DOT11_CIPHER_DEFAULT_KEY: the group " + std::string(cipher) + " key, index " +
               std::to_string(k.index) + ", receive sequence counter " + std::to_string(k.rsc);
        ++counts_.group;
        if (s == NDIS_STATUS_SUCCESS) groupSet_ = true;
    }
    wipe(key.key);
    if (s != NDIS_STATUS_SUCCESS) ++counts_.refused;
    // The size comes from the caller's key, and only the length is noted, never the key bytes.
    host_.note("OS: " + what + " (" + std::to_string(k.key.size()) + " key bytes, " + when + "): " + status_name(s));
}

}  // namespace host
