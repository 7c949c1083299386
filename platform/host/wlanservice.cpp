// The operating system's WLAN service.
#include "host/wlanservice.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <sstream>

#include "host/dot11records.h"
#include "host/ndis6host.h"
#include "host/wlanwatch.h"
#include "sim/indications.h"
#include "sim/oidpath.h"
#include "sim/sim.h"

namespace host {

using namespace records;

namespace {

// Plays the operating system's side of the WLAN requests: it lays out the byte records the driver
// expects, issues them through the host and reads back what the driver answers or indicates.
// Record builders only return bytes; the set methods and connect pass those on. connect resets the
// adapter, applies its settings in a fixed order and only then asks for the connection, stopping
// at the first failure. scan and set_radio wait by running the simulation in small steps, calling
// on_step after each if it is set, and look for their outcome in the simulator's logs.
constexpr unsigned kListReads = 4;
// The simulated time between two looks, finer for a scan's confirmation than for a radio request's
// completion. The times reported come from the log entries when there is one, so they do not
// depend on the step.
constexpr uint64_t kConfirmStepMs = 1;
constexpr uint64_t kCompletionStepMs = 10;

// The completion the miniport made of the request with `serial`, if any.
const sim::OidCompletion* completion_of(uint64_t serial) {
    // The pointer leads into the simulator's own log, so it is to be read before the simulation
    // runs again.
    for (const sim::OidCompletion& c : sim::oid_completions())
        if (c.serial == serial) return &c;
    return nullptr;
}

// The records with one entry, as their header's size gives them: padded to
// the 4-byte alignment of the counts (an address list's 18 bytes become 20).
constexpr size_t record_size(size_t entry) { return (sizeof(ListHead) + entry + 3) / 4 * 4; }
constexpr size_t kSsidListRecord = record_size(sizeof(Ssid));
constexpr size_t kAddressListRecord = record_size(sizeof(MacAddress));
constexpr size_t kAlgorithmListRecord = record_size(sizeof(ULONG));
// A 12-byte head with an entry of 36, 6 or 4 bytes, rounded up to a multiple of four. The build
// stops if a structure's layout drifts from these sizes.
static_assert(kSsidListRecord == 48 && kAddressListRecord == 20 && kAlgorithmListRecord == 16);

// A list record of `count` entries of `entry` bytes each.
std::vector<uint8_t> list_record(size_t oneEntryRecord, size_t entry, size_t count) {
    // The buffer is never shorter than the one-entry record, even for an empty list, and starts
    // zeroed. No address gives 20 bytes, one gives 20 (18 and padding), three give 12 + 18 = 30.
    std::vector<uint8_t> b(std::max(oneEntryRecord, sizeof(ListHead) + entry * count), 0);
    ListHead h{};
    // The header's size stays that of the one-entry record whatever the count; the two entry
    // counts tell how far the list really goes.
    h.header = {kObjectTypeDefault, kRevision1, static_cast<USHORT>(oneEntryRecord)};
    h.numOfEntries = h.totalNumOfEntries = static_cast<ULONG>(count);
    std::memcpy(b.data(), &h, sizeof h);
    return b;
}

std::string mac_of(const UCHAR (&m)[6]) {
    MacAddress a;
    std::copy(m, m + 6, a.begin());
    return mac_text(a);
}

std::string ssid_of(const Ssid& s) {
    // The length comes from the driver's record, so it is held to the array's size before it is
    // used to read the bytes.
    return "\"" + std::string(reinterpret_cast<const char*>(s.bytes), std::min<size_t>(s.length, sizeof s.bytes)) +
           "\"";
}

// Key bytes leave no copy behind in the service's buffers.
void wipe(std::vector<uint8_t>& b) {
    // The writes go through a volatile pointer because a compiler may otherwise drop stores to a
    // buffer that is about to be freed.
    volatile uint8_t* p = b.data();
    for (size_t i = 0; i < b.size(); ++i) p[i] = 0;
}

// Lowest byte first: a counter of 0x0102 becomes 02 01 00 00 00 00. Bits 48 and up do not fit and
// are dropped.
void put_rsc(UCHAR (&out)[6], uint64_t rsc) {
    for (size_t i = 0; i < sizeof out; ++i) out[i] = static_cast<UCHAR>(rsc >> (8 * i));
}

constexpr ULONG kDirectionBoth = 3;
constexpr size_t kTkipHalf = 16;

}  // namespace

// Entries follow the head back to back in the caller's order, entry i at the head's size plus i
// times the entry's. The assertion holds the record size written into the header.
std::vector<uint8_t> WlanService::exemption_list(const std::vector<Exemption>& entries) {
    constexpr size_t kRecord = record_size(sizeof(PrivacyExemption));
    static_assert(kRecord == 20);
    std::vector<uint8_t> b = list_record(kRecord, sizeof(PrivacyExemption), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const PrivacyExemption e{entries[i].etherType, entries[i].action, entries[i].packetType};
        std::memcpy(b.data() + sizeof(ListHead) + i * sizeof e, &e, sizeof e);
    }
    return b;
}

std::vector<uint8_t> WlanService::pmkid_list(const std::vector<Pmkid>& entries) {
    constexpr size_t kRecord = record_size(sizeof(PmkidEntry));
    static_assert(kRecord == 40);
    std::vector<uint8_t> b = list_record(kRecord, sizeof(PmkidEntry), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        // Starting from a zeroed entry means whatever it holds besides the BSSID and the PMKID
        // goes out as zero.
        PmkidEntry e{};
        std::copy(entries[i].bssid.begin(), entries[i].bssid.end(), e.bssid);
        std::copy(entries[i].pmkid.begin(), entries[i].pmkid.end(), e.pmkid);
        std::memcpy(b.data() + sizeof(ListHead) + i * sizeof e, &e, sizeof e);
    }
    return b;
}

// The form depends on the cipher. TKIP and CCMP put a head with the receive counter and the key
// lengths before the key bytes; any other algorithm gives the bare key. A 32-byte TKIP key is
// described as 16 bytes of temporal key and 16 of MIC keys. The result holds key material, so its
// user has to wipe it.
std::vector<uint8_t> WlanService::key_data(const CipherKey& key) {
    std::vector<uint8_t> b;
    if (key.algorithm == dot11::kCipherTkip) {
        TkipKeyHead h{};
        put_rsc(h.iv48Counter, key.rsc);
        // The min keeps the subtraction on the next line from wrapping when the key is shorter
        // than 16 bytes; the MIC length is then 0.
        h.tkipKeyLength = static_cast<ULONG>(std::min(key.key.size(), kTkipHalf));
        h.micKeyLength = static_cast<ULONG>(key.key.size() - h.tkipKeyLength);
        b.resize(sizeof h);
        std::memcpy(b.data(), &h, sizeof h);
    } else if (key.algorithm == dot11::kCipherCcmp) {
        CcmpKeyHead h{};
        put_rsc(h.iv48Counter, key.rsc);
        h.ccmpKeyLength = static_cast<ULONG>(key.key.size());
        b.resize(sizeof h);
        std::memcpy(b.data(), &h, sizeof h);
    }
    b.insert(b.end(), key.key.begin(), key.key.end());
    return b;
}

// Three pieces back to back: the byte array's head, the key's head, then the key data. A removal
// carries no key data and a key length of 0, but still names the peer and the algorithm. The
// returned buffer contains the key, which set_key_mapping_key wipes after use.
std::vector<uint8_t> WlanService::key_mapping_key(const MacAddress& peer, const CipherKey& key, bool remove) {
    std::vector<uint8_t> data = remove ? std::vector<uint8_t>{} : key_data(key);
    KeyMappingKeyHead e{};
    std::memcpy(e.peer, peer.data(), sizeof e.peer);
    e.algorithm = key.algorithm;
    e.direction = kDirectionBoth;
    e.isDelete = remove ? 1 : 0;
    e.keyLength = static_cast<USHORT>(data.size());
    ByteArrayHead h{};
    constexpr size_t kByteArrayRecord = 16;  // sizeof(DOT11_BYTE_ARRAY): the head and one byte, padded
    h.header = {kObjectTypeDefault, kRevision1, static_cast<USHORT>(kByteArrayRecord)};
    // The byte count covers all that follows the array's head, the key's head included, not the
    // key data alone.
    h.numOfBytes = h.totalNumOfBytes = static_cast<ULONG>(sizeof e + data.size());
    std::vector<uint8_t> b(sizeof h + sizeof e + data.size());
    std::memcpy(b.data(), &h, sizeof h);
    std::memcpy(b.data() + sizeof h, &e, sizeof e);
    std::copy(data.begin(), data.end(), b.begin() + sizeof h + sizeof e);
    // The key has been copied into b, so the intermediate buffer is cleared before it is released.
    wipe(data);
    return b;
}

// One default key in a single record, without the byte array around it that a key mapping key has.
// A removal leaves the key length at 0 and sends no key bytes, while the index, address and
// algorithm are still filled in.
std::vector<uint8_t> WlanService::default_key(ULONG index, const MacAddress& mac, const CipherKey& key, bool isStatic,
                                              bool remove) {
    std::vector<uint8_t> data = remove ? std::vector<uint8_t>{} : key_data(key);
    DefaultKeyHead h{};
    h.header = {kObjectTypeDefault, kRevision1, static_cast<USHORT>(kDefaultKeyRecord)};
    h.keyIndex = index;
    h.algorithm = key.algorithm;
    std::memcpy(h.mac, mac.data(), sizeof h.mac);
    h.isDelete = remove ? 1 : 0;
    h.isStatic = isStatic ? 1 : 0;
    h.keyLength = static_cast<USHORT>(data.size());
    // A short key is padded with zeros up to the fixed record size and a long one extends the
    // buffer. The header states the fixed size in both cases, and keyLength tells where the key
    // ends.
    std::vector<uint8_t> b(std::max(kDefaultKeyRecord, sizeof h + data.size()), 0);
    std::memcpy(b.data(), &h, sizeof h);
    std::copy(data.begin(), data.end(), b.begin() + sizeof h);
    wipe(data);
    return b;
}

// Only the header and the exemption action are set; all other members are zero.
records::SendContext WlanService::send_context(USHORT exemptionAction) {
    SendContext c{};
    c.header = {kObjectTypeDefault, kRevision1, static_cast<USHORT>(sizeof c)};
    c.exemptionActionType = exemptionAction;
    return c;
}

// The buffer is wiped whether or not the driver took the key, so the status is kept aside until
// that is done.
NDIS_STATUS WlanService::set_key_mapping_key(const MacAddress& peer, const CipherKey& key) {
    std::vector<uint8_t> b = key_mapping_key(peer, key);
    const NDIS_STATUS s = host_.set(OID_DOT11_CIPHER_KEY_MAPPING_KEY, b.data(), static_cast<ULONG>(b.size()));
    wipe(b);
    return s;
}

NDIS_STATUS WlanService::set_default_key(ULONG index, const MacAddress& mac, const CipherKey& key, bool isStatic) {
    std::vector<uint8_t> b = default_key(index, mac, key, isStatic);
    const NDIS_STATUS s = host_.set(OID_DOT11_CIPHER_DEFAULT_KEY, b.data(), static_cast<ULONG>(b.size()));
    wipe(b);
    return s;
}

NDIS_STATUS WlanService::set_default_key_id(ULONG index) {
    return host_.set(OID_DOT11_CIPHER_DEFAULT_KEY_ID, &index, sizeof index);
}

std::vector<uint8_t> WlanService::ssid_list(const std::vector<std::string>& ssids) {
    std::vector<uint8_t> b = list_record(kSsidListRecord, sizeof(Ssid), ssids.size());
    for (size_t i = 0; i < ssids.size(); ++i) {
        Ssid e{};
        // A name longer than the field is cut to fit, and the length sent is that of the cut name.
        e.length = static_cast<ULONG>(std::min(ssids[i].size(), sizeof e.bytes));
        std::memcpy(e.bytes, ssids[i].data(), e.length);
        std::memcpy(b.data() + sizeof(ListHead) + i * sizeof e, &e, sizeof e);
    }
    return b;
}

std::vector<uint8_t> WlanService::address_list(const std::vector<MacAddress>& addresses) {
    std::vector<uint8_t> b = list_record(kAddressListRecord, sizeof(MacAddress), addresses.size());
    // Addresses are packed without padding between them, six bytes apart, so the second starts at
    // byte 18.
    for (size_t i = 0; i < addresses.size(); ++i)
        std::memcpy(b.data() + sizeof(ListHead) + i * sizeof(MacAddress), addresses[i].data(), sizeof(MacAddress));
    return b;
}

std::vector<uint8_t> WlanService::algorithm_list(const std::vector<ULONG>& algorithms) {
    std::vector<uint8_t> b = list_record(kAlgorithmListRecord, sizeof(ULONG), algorithms.size());
    for (size_t i = 0; i < algorithms.size(); ++i)
        std::memcpy(b.data() + sizeof(ListHead) + i * sizeof(ULONG), &algorithms[i], sizeof(ULONG));
    return b;
}

// A bare ULONG with no header, in the machine's own byte order. connect also uses it for the
// default key id.
std::vector<uint8_t> WlanService::bss_type(ULONG type) {
    std::vector<uint8_t> b(sizeof type);
    std::memcpy(b.data(), &type, sizeof type);
    return b;
}

// With no elements to carry, their offset points just past the 16-byte record and the bytes after
// the offset stay zero.
std::vector<uint8_t> WlanService::ibss_params(bool joinOnly) {
    constexpr size_t kBytes = 16, kJoinOnlyAt = 4, kOffsetAt = 8;  // DOT11_IBSS_PARAMS, no elements
    std::vector<uint8_t> b(kBytes, 0);
    // The object header written byte by byte: type, revision 1, then the size, whose high byte is
    // already zero.
    b[0] = 0x80;
    b[1] = 1;
    b[2] = kBytes;
    b[kJoinOnlyAt] = joinOnly ? 1 : 0;
    b[kOffsetAt] = kBytes;
    return b;
}

// Every attempted request is added to steps with its status, so after a failure the last step
// names the request that stopped the sequence. Success means only that the driver accepted the
// connect request; how the connection went arrives later as indications.
WlanService::Connection WlanService::connect(const ConnectRequest& request) {
    // All the buffers are built before anything is sent, and the vector keeps the order in which
    // they will go out.
    std::vector<std::pair<NDIS_OID, std::vector<uint8_t>>> sets;
    sets.emplace_back(OID_DOT11_DESIRED_BSS_TYPE, bss_type(request.bssType));
    sets.emplace_back(OID_DOT11_DESIRED_SSID_LIST, ssid_list({request.ssid}));
    sets.emplace_back(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, algorithm_list(request.authAlgorithms));
    sets.emplace_back(OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, algorithm_list(request.unicastCiphers));
    sets.emplace_back(OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, algorithm_list(request.multicastCiphers));
    // An absent optional and an empty list differ: the first sends nothing and leaves the driver's
    // setting alone, the second sends a list with zero entries. The same holds for the BSSID and
    // excluded address lists below.
    if (request.exemptions) sets.emplace_back(OID_DOT11_PRIVACY_EXEMPTION_LIST, exemption_list(*request.exemptions));
    if (request.excludeUnencrypted)
        sets.emplace_back(OID_DOT11_EXCLUDE_UNENCRYPTED, std::vector<uint8_t>{*request.excludeUnencrypted ? uint8_t{1} : uint8_t{0}});
    // Default keys belong to no single peer, so they go out under the broadcast address, and here
    // they are marked as static.
    constexpr MacAddress kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (const auto& [index, key] : request.defaultKeys)
        sets.emplace_back(OID_DOT11_CIPHER_DEFAULT_KEY, default_key(index, kBroadcast, key, true));
    if (request.defaultKeyId) sets.emplace_back(OID_DOT11_CIPHER_DEFAULT_KEY_ID, bss_type(*request.defaultKeyId));  // a ULONG too
    if (request.desiredBssids) sets.emplace_back(OID_DOT11_DESIRED_BSSID_LIST, address_list(*request.desiredBssids));
    if (request.excludedAddresses)
        sets.emplace_back(OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, address_list(*request.excludedAddresses));
    if (request.ibssJoinOnly) sets.emplace_back(OID_DOT11_IBSS_PARAMS, ibss_params(*request.ibssJoinOnly));
    // A six-byte record: object type, revision 1, size 6 in two bytes, the protocol bits, and a
    // padding byte.
    if (request.qosProtocols)
        sets.emplace_back(OID_DOT11_QOS_PARAMS, std::vector<uint8_t>{NDIS_OBJECT_TYPE_DEFAULT, 1, 6, 0, *request.qosProtocols, 0});
    Connection out;
    // The reset comes before the settings because one made later could undo them.
    const ResetConfirm confirm = reset();
    // A reset can fail in two places: the request itself may be refused, or it may be accepted and
    // its confirmation carry an error. The request's status wins when it failed, since there is
    // then no confirmation to read.
    out.status = confirm.request == NDIS_STATUS_SUCCESS ? confirm.status : confirm.request;
    out.steps.push_back({OID_DOT11_RESET_REQUEST, out.status});
    if (out.status != NDIS_STATUS_SUCCESS) return out;
    for (auto& [oid, buffer] : sets) {
        out.status = host_.set(oid, buffer.data(), static_cast<ULONG>(buffer.size()));
        out.steps.push_back({oid, out.status});
        if (out.status != NDIS_STATUS_SUCCESS) {
            // Every buffer is wiped, not just the one that failed, since those not yet sent may
            // hold keys as well. The connect request is not issued.
            for (auto& [o, b] : sets) wipe(b);
            return out;
        }
    }
    for (auto& [oid, buffer] : sets) wipe(buffer);
    // The request has no buffer: the driver connects by the settings just made.
    out.status = host_.set(OID_DOT11_CONNECT_REQUEST, nullptr, 0);
    out.steps.push_back({OID_DOT11_CONNECT_REQUEST, out.status});
    return out;
}

NDIS_STATUS WlanService::set_pmkid_list(const std::vector<Pmkid>& entries) {
    std::vector<uint8_t> b = pmkid_list(entries);
    return host_.set(OID_DOT11_PMKID_LIST, b.data(), static_cast<ULONG>(b.size()));
}

NDIS_STATUS WlanService::disconnect() { return host_.set(OID_DOT11_DISCONNECT_REQUEST, nullptr, 0); }

// The type fills bytes 0 to 3, the address bytes 4 to 9 and the flag byte 10; byte 11 stays zero.
std::vector<uint8_t> WlanService::reset_request(ULONG type, const MacAddress& address, bool setDefaultMib) {
    constexpr size_t kBytes = 12, kAddressAt = 4, kSetDefaultAt = 10;  // DOT11_RESET_REQUEST
    std::vector<uint8_t> b(kBytes, 0);
    std::memcpy(b.data(), &type, sizeof type);
    std::memcpy(&b[kAddressAt], address.data(), address.size());
    b[kSetDefaultAt] = setDefaultMib ? 1 : 0;
    return b;
}

// A method request, with 12 bytes going in and an 8-byte confirmation coming back. `request` tells
// how the call went and `status` what the confirmation says, so a caller has to look at both, as
// connect does.
WlanService::ResetConfirm WlanService::reset(bool setDefaultMib, NDIS_PORT_NUMBER port) {
    constexpr ULONG kPhyAndMac = 3, kIn = 12, kOut = 8;
    MacAddress address{};
    host_.query(OID_DOT11_CURRENT_ADDRESS, address.data(), static_cast<ULONG>(address.size()));
    std::vector<uint8_t> b = reset_request(kPhyAndMac, address, setDefaultMib);
    // One buffer serves both ways. The confirmation overwrites the start of the request, and its 8
    // bytes fit in the 12 supplied.
    const Ndis6Host::MethodResult r = host_.method(OID_DOT11_RESET_REQUEST, b.data(), kIn, kOut, port);
    ResetConfirm out;
    out.request = r.status;
    out.written = r.written;
    // The confirmation is read only when all 8 bytes were written; a shorter answer leaves
    // statusType and status at their initial values.
    if (r.status == NDIS_STATUS_SUCCESS && r.written >= kOut) {
        std::memcpy(&out.statusType, b.data(), sizeof out.statusType);
        std::memcpy(&out.status, b.data() + sizeof out.statusType, sizeof out.status);
    }
    return out;
}

// The text begins with the indication's name, and the codes handled below add their main fields.
// Any other code gives the name alone. Each case checks that the buffer holds its record before
// using a field.
std::string WlanService::indication_text(NDIS_STATUS code, const std::vector<uint8_t>& buffer) {
    std::ostringstream os;
    os << status_name(code);
    // Finishes the text for a buffer too small for its record, so a malformed indication still
    // yields a readable line with both sizes.
    auto short_record = [&](size_t need) {
        os << ": " << buffer.size() << " bytes, short of the " << need << "-byte record";
        return os.str();
    };
    switch (code) {
        case NDIS_STATUS_DOT11_CONNECTION_START: {
            const auto r = read<ConnectionStart>(buffer);
            if (!r) return short_record(sizeof(ConnectionStart));
            os << ": BSS type " << r->bssType;
            break;
        }
        case NDIS_STATUS_DOT11_CONNECTION_COMPLETION:
        case NDIS_STATUS_DOT11_ROAMING_COMPLETION: {
            // Both completions are read through the same record, so only the name at the start
            // tells them apart.
            const auto r = read<Completion>(buffer);
            if (!r) return short_record(sizeof(Completion));
            os << ": status " << assoc_status_text(r->status);
            break;
        }
        case NDIS_STATUS_DOT11_ROAMING_START: {
            const auto r = read<RoamingStart>(buffer);
            if (!r) return short_record(sizeof(RoamingStart));
            os << ": reason " << assoc_status_text(r->reason);
            break;
        }
        case NDIS_STATUS_DOT11_ASSOCIATION_START: {
            const auto r = read<AssociationStart>(buffer);
            if (!r) return short_record(sizeof(AssociationStart));
            os << ": " << mac_of(r->mac) << " " << ssid_of(r->ssid);
            break;
        }
        case NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION: {
            // Only the fixed head is required here; whatever follows it in the buffer is not read.
            const auto r = read<AssociationCompletionHead>(buffer);
            if (!r) return short_record(sizeof(AssociationCompletionHead));
            os << ": " << mac_of(r->mac) << ", status " << assoc_status_text(r->status);
            break;
        }
        case NDIS_STATUS_DOT11_DISASSOCIATION: {
            const auto r = read<Disassociation>(buffer);
            if (!r) return short_record(sizeof(Disassociation));
            os << ": " << mac_of(r->mac) << ", reason " << assoc_status_text(r->reason);
            break;
        }
        case NDIS_STATUS_LINK_STATE: {
            const auto r = read<LinkStateHead>(buffer);
            if (!r) return short_record(sizeof(LinkStateHead));
            static const char* const kStates[] = {"unknown", "connected", "disconnected"};
            // The state is a number from the driver, so it is checked against the table before it
            // is used as an index; one outside prints as a question mark.
            os << ": media " << (r->mediaConnectState < std::size(kStates) ? kStates[r->mediaConnectState] : "?");
            break;
        }
        case NDIS_STATUS_DOT11_PHY_STATE_CHANGED: {
            const auto r = read<PhyState>(buffer);
            if (!r) return short_record(sizeof(PhyState));
            os << ": PHY " << r->phyId << ", hardware " << (r->hardwareOn ? "on" : "off") << ", software "
               << (r->softwareOn ? "on" : "off");
            break;
        }
        default:
            break;
    }
    return os.str();
}

NDIS_STATUS WlanService::set_extsta() {
    DOT11_CURRENT_OPERATION_MODE mode{};
    mode.uCurrentOpMode = DOT11_OPERATION_MODE_EXTENSIBLE_STATION;
    return host_.set(OID_DOT11_CURRENT_OPERATION_MODE, &mode, sizeof mode);
}

// The fixed part is followed by the SSIDs and then one PHY entry, and the offsets count from the
// end of the fixed part. Two names make three entries with the wildcard, so at 36 bytes each the
// PHY entry is at offset 108. Names longer than an SSID may be are cut.
std::vector<uint8_t> WlanService::scan_request(const std::vector<std::string>& ssids) {
    std::vector<DOT11_SSID> list(1 + ssids.size());  // the first: the wildcard
    for (size_t i = 0; i < ssids.size(); ++i) {
        const size_t n = std::min<size_t>(ssids[i].size(), DOT11_SSID_MAX_LENGTH);
        list[i + 1].uSSIDLength = static_cast<ULONG>(n);
        std::memcpy(list[i + 1].ucSSID, ssids[i].data(), n);
    }
    DOT11_PHY_TYPE_INFO phy{};
    phy.dot11PhyType = dot11_phy_type_any;
    phy.ChDescriptionType = ch_description_type_logical;
    DOT11_SCAN_REQUEST_V2 r{};
    r.dot11BSSType = dot11_BSS_type_any;
    // The broadcast address stands for any BSS.
    std::memset(r.dot11BSSID, 0xFF, sizeof r.dot11BSSID);
    r.dot11ScanType = dot11_scan_type_auto;
    r.udot11SSIDsOffset = 0;
    r.uNumOfdot11SSIDs = static_cast<ULONG>(list.size());
    r.uPhyTypeInfosOffset = static_cast<ULONG>(list.size() * sizeof(DOT11_SSID));
    r.uNumOfPhyTypeInfos = 1;
    // No extra elements are sent, so their offset is the end of the data and also gives the
    // buffer's size below.
    r.uIEsOffset = r.uPhyTypeInfosOffset + sizeof phy;
    // The fixed part's own constant is used, not sizeof, because the structure ends in a
    // placeholder for the variable data, which has to start right there.
    std::vector<uint8_t> b(DOT11_SCAN_REQUEST_V2_FIXED + r.uIEsOffset);
    std::memcpy(b.data(), &r, DOT11_SCAN_REQUEST_V2_FIXED);
    std::memcpy(b.data() + DOT11_SCAN_REQUEST_V2_FIXED, list.data(), list.size() * sizeof(DOT11_SSID));
    std::memcpy(b.data() + DOT11_SCAN_REQUEST_V2_FIXED + r.uPhyTypeInfosOffset, &phy, sizeof phy);
    return b;
}

// Waits up to budgetMs for the confirmation, then runs settleMs more so that a repeated
// confirmation is counted too. A refused request returns at once, and running out of budget leaves
// confirmed unset and skips the settling.
WlanService::Scan WlanService::scan(const std::vector<std::string>& ssids, uint64_t budgetMs, uint64_t settleMs) {
    Scan out;
    // Taken before the request so that confirmations of earlier scans are left out, while one
    // indicated during the set call itself is still found.
    const size_t before = sim::status_indications().size();
    std::vector<uint8_t> request = scan_request(ssids);
    out.request = host_.set(OID_DOT11_SCAN_REQUEST, request.data(), static_cast<ULONG>(request.size()));
    if (out.request != NDIS_STATUS_SUCCESS) return out;
    size_t seen = before;
    auto look = [&] {
        const auto& all = sim::status_indications();
        // Progress is kept as an index, which stays good when the log grows between looks, and
        // each entry is examined once.
        for (; seen < all.size(); ++seen) {
            if (all[seen].code != NDIS_STATUS_DOT11_SCAN_CONFIRM) continue;
            // The first confirmation supplies the time and status; later ones only raise the
            // count.
            if (out.confirms++ != 0) continue;
            out.confirmed = true;
            out.confirmTime = all[seen].time;
            // A confirmation too short to hold a status is reported as a failure.
            NDIS_STATUS s = NDIS_STATUS_FAILURE;
            if (all[seen].buffer.size() >= sizeof s) std::memcpy(&s, all[seen].buffer.data(), sizeof s);
            out.confirm = s;
        }
    };
    auto step = [&] {
        host_.run(kConfirmStepMs);
        if (on_step) on_step();
        look();
    };
    // The driver may have confirmed before the set returned, in which case no time needs to pass.
    look();
    for (uint64_t t = 0; !out.confirmed && t < budgetMs; t += kConfirmStepMs) step();
    for (uint64_t t = 0; out.confirmed && t < settleMs; t += kConfirmStepMs) step();
    return out;
}

// The position in the vector is the PHY id. When the adapter's attributes list no types, a fixed
// table stands in: ids 0, 1, 2 and 7 have a type and 3 to 6 are unknown.
std::vector<ULONG> WlanService::phy_types() const {
    if (!host_.attributes().phyTypes.empty()) return host_.attributes().phyTypes;
    std::vector<ULONG> ids(8, dot11_phy_type_unknown);
    ids[0] = dot11_phy_type_hrdsss;
    ids[1] = dot11_phy_type_erp;
    ids[2] = dot11_phy_type_ofdm;
    ids[7] = dot11_phy_type_ht;
    return ids;
}

// Reads the list with a buffer that grows to the size the driver asks for. Starting at 100 bytes
// with 900 needed, the second read has 900. The list can grow between reads, so this may repeat,
// up to kListReads times.
WlanService::List WlanService::bss_list(ULONG firstBytes) {
    List out;
    // At least one byte, so that there is always a real buffer to pass.
    std::vector<uint8_t> buffer(std::max<ULONG>(firstBytes, 1));
    for (out.reads = 1; out.reads <= kListReads; ++out.reads) {
        // Clears what an earlier, too short read may have left behind.
        std::fill(buffer.begin(), buffer.end(), 0);
        const Ndis6Host::MethodResult r =
            host_.method(OID_DOT11_ENUM_BSS_LIST, buffer.data(), 0, static_cast<ULONG>(buffer.size()));
        out.status = r.status;
        // A retry makes sense only if the driver asks for more than it was given; an overflow that
        // names no larger size is returned as it stands.
        if (r.status == NDIS_STATUS_BUFFER_OVERFLOW && r.needed > buffer.size()) {
            buffer.resize(r.needed);
            continue;
        }
        if (r.status == NDIS_STATUS_SUCCESS) {
            // A count beyond the buffer cannot be decoded without reading past its end, so it
            // becomes an error text and the list stays empty.
            if (r.written > buffer.size())
                out.list.error = "the driver wrote " + std::to_string(r.written) + " bytes into " +
                                 std::to_string(buffer.size());
            else
                out.list = decode_bss_list(buffer.data(), r.written, phy_types());
        }
        return out;
    }
    // The loop leaves the counter one past the last read. The status is still the overflow of that
    // read, and no list was decoded.
    out.reads = kListReads;
    return out;
}

// Waits only if the driver pended the request. When the budget runs out first, the status stays
// pending and completedAt is the time the waiting ended.
WlanService::Radio WlanService::set_radio(bool on, uint64_t budgetMs) {
    Radio out;
    UCHAR value = on ? 1 : 0;
    out.status = host_.set(OID_DOT11_NIC_POWER_STATE, &value, sizeof value);
    // Taken straight after the set, before any other request can become the last one.
    const uint64_t serial = sim::last_oid_serial();
    for (uint64_t t = 0; out.status == NDIS_STATUS_PENDING && completion_of(serial) == nullptr && t < budgetMs;
         t += kCompletionStepMs) {
        host_.run(kCompletionStepMs);
        if (on_step) on_step();
    }
    out.completedAt = sim::now();
    // The logged completion replaces both the status the set returned and the provisional time
    // above with the final ones.
    if (const sim::OidCompletion* c = completion_of(serial)) {
        out.pended = true;
        out.status = c->status;
        out.completedAt = c->time;
    }
    return out;
}

// None when the query fails, which keeps an unknown state apart from a radio that is off. Any
// value but zero counts as on.
std::optional<bool> WlanService::radio() {
    UCHAR value = 0xFF;
    if (host_.query(OID_DOT11_NIC_POWER_STATE, &value, sizeof value) != NDIS_STATUS_SUCCESS) return std::nullopt;
    return value != 0;
}

NDIS_STATUS WlanService::set_qos_params(uint8_t protocols) {
    uint8_t record[6] = {NDIS_OBJECT_TYPE_DEFAULT, 1, 6, 0, protocols, 0};
    return host_.set(OID_DOT11_QOS_PARAMS, record, sizeof record);
}

// Returns the byte at offset 4, where set_qos_params puts the protocol bits, or none when the
// query fails.
std::optional<uint8_t> WlanService::qos_params() {
    uint8_t record[6] = {};
    ULONG written = 0;
    if (host_.query(OID_DOT11_QOS_PARAMS, record, sizeof record, &written) != NDIS_STATUS_SUCCESS) return std::nullopt;
    return record[4];
}

NDIS_STATUS WlanService::set_phy_id(ULONG id) { return host_.set(OID_DOT11_CURRENT_PHY_ID, &id, sizeof id); }

// None when the query fails, since 0 is itself a valid PHY id.
std::optional<ULONG> WlanService::phy_id() {
    ULONG id = 0;
    if (host_.query(OID_DOT11_CURRENT_PHY_ID, &id, sizeof id) != NDIS_STATUS_SUCCESS) return std::nullopt;
    return id;
}

}  // namespace host
