// The operating system's decoder of the driver's BSS list.
#include "host/bsslist.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace host {

namespace {

// Element ids and what this decoder reads of them.
constexpr uint8_t kIeSsid = 0, kIeDsParameters = 3, kIeHtCapabilities = 45, kIeRsn = 48, kIeHtOperation = 61,
                  kIeVendor = 221;
constexpr uint8_t kWpaOui[4] = {0x00, 0x50, 0xF2, 0x01};  // the WPA element's OUI and type
// HT operation: byte 1 of the body holds the secondary channel offset (bits
// 0-1: 1 above, 3 below) and the STA channel width (bit 2: any width).
constexpr uint8_t kHtSecondaryMask = 0x03, kHtSecondaryAbove = 1, kHtSecondaryBelow = 3, kHtAnyWidth = 0x04;

// Printable bytes as they are; others (and the backslash) as \xNN.
std::string ssid_text(const std::string& ssid) {
    std::string out;
    for (unsigned char c : ssid) {
        // A space is escaped too, as \x20, so trailing blanks show; the backslash becomes \x5c so
        // that it cannot be mistaken for the start of an escape.
        if (c > 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char b[5];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        }
    }
    return out;
}

// Reads the entry's elements; false (with the reason) when they do not
// hold together.
bool read_elements(BssInfo* e, std::string* error) {
    const std::vector<uint8_t>& b = e->elements;
    bool rsn = false, wpa = false, ssid = false;
    for (size_t at = 0; at < b.size();) {
        // Inside the loop at is below the size, so this subtraction cannot wrap; a single leftover
        // byte has no length to read.
        if (b.size() - at < 2) {
            *error = "an element header cut at byte " + std::to_string(at);
            return false;
        }
        const uint8_t id = b[at], length = b[at + 1];
        // Compared with what remains behind the two header bytes: with 10 bytes left, a length of
        // 8 fits and 9 is refused.
        if (length > b.size() - at - 2) {
            *error = "element " + std::to_string(id) + " of " + std::to_string(length) + " bytes beyond the entry";
            return false;
        }
        const uint8_t* body = b.data() + at + 2;
        switch (id) {
            case kIeSsid:
                if (length > DOT11_SSID_MAX_LENGTH) {
                    *error = "an SSID of " + std::to_string(length) + " bytes";
                    return false;
                }
                // The first SSID element names the network; a later one is checked for length but
                // otherwise ignored. The flag, not an empty name, tells them apart, since a hidden
                // network's element may have no bytes.
                if (!ssid) e->ssid.assign(reinterpret_cast<const char*>(body), length);
                ssid = true;
                break;
            case kIeDsParameters:
                if (length >= 1) e->dsChannel = body[0];
                break;
            case kIeHtCapabilities:
                e->ht = true;
                break;
            case kIeHtOperation:
                e->ht = true;
                // Both conditions must hold for 40 MHz: 0x05 (any width, above) gives it, 0x01 and
                // 0x04 do not. A body of one byte still marks the network HT.
                if (length >= 2) {
                    const uint8_t secondary = body[1] & kHtSecondaryMask;
                    e->ht40 = (body[1] & kHtAnyWidth) != 0 &&
                              (secondary == kHtSecondaryAbove || secondary == kHtSecondaryBelow);
                }
                break;
            case kIeRsn:
                rsn = true;
                break;
            case kIeVendor:
                // Vendor elements share id 221, so the OUI and type decide. The length test comes
                // first because memcmp reads four bytes of a body that may be shorter.
                if (length >= sizeof kWpaOui && std::memcmp(body, kWpaOui, sizeof kWpaOui) == 0) wpa = true;
                break;
            default:
                break;
        }
        at += 2 + length;
    }
    // Decided after the loop because the elements may come in any order. The privacy bit counts
    // only when neither RSN nor WPA was found, as it does not tell which kind of protection is
    // used.
    if (rsn && wpa)
        e->security = Security::WpaWpa2;
    else if (rsn)
        e->security = Security::Wpa2;
    else if (wpa)
        e->security = Security::Wpa;
    else if (e->capability & kCapabilityPrivacy)
        e->security = Security::Wep;
    else
        e->security = Security::Open;
    return true;
}

}  // namespace

std::string mac_text(const std::array<uint8_t, 6>& a) {
    char b[18];
    std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return b;
}

const char* security_name(Security s) {
    switch (s) {
        case Security::Open: return "open";
        case Security::Wep: return "WEP";
        case Security::Wpa: return "WPA";
        case Security::Wpa2: return "WPA2";
        case Security::WpaWpa2: return "WPA/WPA2";
    }
    return "?";
}

std::string BssInfo::phy() const {
    std::string p;
    switch (phyType) {
        case dot11_phy_type_dsss:
        case dot11_phy_type_hrdsss: p = "b"; break;
        case dot11_phy_type_erp: p = "g"; break;
        case dot11_phy_type_ofdm: p = "a"; break;
        case dot11_phy_type_ht: p = "n"; break;
        default: p = "phy" + std::to_string(phyId); break;
    }
    // The HT width is appended whatever the PHY type, so an ERP network with HT elements and no 40
    // MHz reads "g/HT20".
    if (ht) p += ht40 ? "/HT40" : "/HT20";
    return p;
}

// The 5 MHz grid is tested before dividing, so 2437 gives 6, 5180 gives 36 and 4920 gives 184,
// while 2438 gives 0. Channel 14 lies off the 2407 + 5n grid and is matched by itself.
unsigned channel_of_mhz(unsigned mhz) {
    if (mhz == 2484) return 14;
    if (mhz >= 2412 && mhz <= 2472 && (mhz - 2407) % 5 == 0) return (mhz - 2407) / 5;
    if (mhz >= 4000 + 5 * 183 && mhz <= 4000 + 5 * 196 && mhz % 5 == 0) return (mhz - 4000) / 5;
    if (mhz > 5000 && mhz < 5000 + 5 * 256 && mhz % 5 == 0) return (mhz - 5000) / 5;
    return 0;
}

// A failure returns at once with ok false and a reason. The entries decoded before it stay in the
// list, so callers must look at ok first. A list of zero bytes is valid and yields no entries.
BssList decode_bss_list(const uint8_t* data, size_t length, const std::vector<ULONG>& phyTypes) {
    BssList out;
    if (data == nullptr || length < DOT11_BYTE_ARRAY_HEADER) {
        out.error = "a list of " + std::to_string(length) + " bytes, shorter than its header";
        return out;
    }
    DOT11_BYTE_ARRAY head;
    std::memcpy(&head, data, DOT11_BYTE_ARRAY_HEADER);
    if (head.Header.Type != NDIS_OBJECT_TYPE_DEFAULT || head.Header.Revision != DOT11_BSS_ENTRY_BYTE_ARRAY_REVISION_1 ||
        head.Header.Size < sizeof(DOT11_BYTE_ARRAY)) {
        out.error = "a list header {" + std::to_string(head.Header.Type) + ", " + std::to_string(head.Header.Revision) +
                    ", " + std::to_string(head.Header.Size) + "}";
        return out;
    }
    out.totalBytes = head.uTotalNumOfBytes;
    // The length test above keeps this subtraction from wrapping. From here on uNumOfBytes is the
    // bound, so bytes written behind the list are ignored.
    if (head.uNumOfBytes > length - DOT11_BYTE_ARRAY_HEADER) {
        out.error = "a list of " + std::to_string(head.uNumOfBytes) + " bytes in " +
                    std::to_string(length - DOT11_BYTE_ARRAY_HEADER) + " written";
        return out;
    }
    const uint8_t* p = data + DOT11_BYTE_ARRAY_HEADER;
    const size_t end = head.uNumOfBytes;
    for (size_t at = 0; at < end;) {
        const std::string where = "entry " + std::to_string(out.entries.size()) + ": ";
        if (end - at < DOT11_BSS_ENTRY_FIXED) {
            out.error = where + std::to_string(end - at) + " bytes left, fewer than an entry's fixed part";
            return out;
        }
        DOT11_BSS_ENTRY d;
        // Entries follow each other without padding, so an odd element length can leave the next
        // one unaligned; copying into a local avoids reading it in place.
        std::memcpy(&d, p + at, DOT11_BSS_ENTRY_FIXED);
        if (d.uBufferLength > end - at - DOT11_BSS_ENTRY_FIXED) {
            out.error = where + std::to_string(d.uBufferLength) + " element bytes beyond the list";
            return out;
        }
        BssInfo e;
        std::copy(std::begin(d.dot11BSSID), std::end(d.dot11BSSID), e.bssid.begin());
        e.bssType = d.dot11BSSType;
        e.phyId = d.uPhyId;
        // The PHY id is an index into the driver's list. One beyond it yields the unknown type,
        // and phy() then falls back on the id's number.
        e.phyType = d.uPhyId < phyTypes.size() ? phyTypes[d.uPhyId] : dot11_phy_type_unknown;
        e.mhz = d.uChCenterFrequency;
        e.channel = channel_of_mhz(e.mhz);
        e.rssi = d.lRSSI;
        e.linkQuality = d.uLinkQuality;
        e.beaconPeriod = d.usBeaconPeriod;
        e.capability = d.usCapabilityInformation;
        const uint8_t* elements = p + at + DOT11_BSS_ENTRY_FIXED;
        e.elements.assign(elements, elements + d.uBufferLength);
        std::string error;
        if (!read_elements(&e, &error)) {
            out.error = where + mac_text(e.bssid) + ": " + error;
            return out;
        }
        out.entries.push_back(std::move(e));
        at += DOT11_BSS_ENTRY_FIXED + d.uBufferLength;
    }
    out.ok = true;
    return out;
}

std::string bss_table(const std::vector<BssInfo>& entries) {
    // Starts at 4, the length of "SSID", and measures the escaped text, since that is what gets
    // printed: a name of two control characters takes 8 columns.
    size_t width = 4;
    for (const BssInfo& e : entries) width = std::max(width, ssid_text(e.ssid).size());
    std::string out;
    char line[256];
    std::snprintf(line, sizeof line, "%-17s %-*s %7s %5s %5s %-8s %s\n", "BSSID", static_cast<int>(width), "SSID",
                  "Channel", "MHz", "RSSI", "Security", "PHY");
    out += line;
    for (const BssInfo& e : entries) {
        std::snprintf(line, sizeof line, "%-17s %-*s %7u %5u %5ld %-8s %s\n", mac_text(e.bssid).c_str(),
                      static_cast<int>(width), ssid_text(e.ssid).c_str(), e.channel, e.mhz, e.rssi,
                      security_name(e.security), e.phy().c_str());
        out += line;
    }
    return out;
}

}  // namespace host
