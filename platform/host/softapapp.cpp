// The soft access point's application and operating system (see softapapp.h).
#include "host/softapapp.h"

#include <cstdio>
#include <cstring>

#include "host/appclient.h"
#include "host/ndis6host.h"
#include "host/wlanservice.h"
#include "sim/indications.h"
#include "wvx/ndisoid.h"

namespace host {

namespace {

// The maker's OIDs of the soft access point.
constexpr NDIS_OID kAddNetwork = 0xFF100201, kDeleteNetwork = 0xFF100202, kInterface = 0xFF10020A,
                   kBandChannel = 0xFF100214;
// A CP network record: DOT11_SSID, pad, pair count at 40, pairs at 44 (up
// to 32), the extra elements' counts and the data area behind.
constexpr size_t kNetworkRecord = 324, kPairCountAt = 40, kPairsAt = 44;

// The buffer must already reach at + 4; nothing here grows or checks it.
void apPut32(std::vector<uint8_t>& b, size_t at, ULONG v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// A field the buffer is too short to hold reads as 0, so decode() can take truncated indications
// without a length check per field.
ULONG apGet32(const std::vector<uint8_t>& b, size_t at) {
    ULONG v = 0;
    if (b.size() >= at + 4) std::memcpy(&v, b.data() + at, 4);
    return v;
}
// Builds the length word and then the name, cut to 32 bytes, with zeros behind: "guest" gives 5 at
// offset 0 and its letters at 4 to 8. The size must be at least 36 to hold the longest name.
std::vector<uint8_t> ssidRecord(const std::string& ssid, size_t size) {
    std::vector<uint8_t> b(size, 0);
    const size_t n = ssid.size() < 32 ? ssid.size() : 32;
    apPut32(b, 0, static_cast<ULONG>(n));
    std::memcpy(b.data() + 4, ssid.data(), n);
    return b;
}
SoftApApp::AppResult of(const AppClient::Result& r) { return {r.status, r.resultCode}; }

}  // namespace

SoftApApp::AppResult SoftApApp::add_network(const std::string& ssid, ULONG auth, ULONG cipher) {
    std::vector<uint8_t> b = ssidRecord(ssid, kNetworkRecord);
    // One pair is declared, authentication at 44 and cipher at 48; the rest of the record stays
    // zero, the counts of extra elements included.
    apPut32(b, kPairCountAt, 1);
    apPut32(b, kPairsAt, auth);
    apPut32(b, kPairsAt + 4, cipher);
    return of(AppClient(host_).set(kAddNetwork, b));
}

SoftApApp::AppResult SoftApApp::delete_network(const std::string& ssid) {
    // The name alone identifies the network, so the record is just the SSID part: 4 bytes of
    // length and 32 of name.
    return of(AppClient(host_).set(kDeleteNetwork, ssidRecord(ssid, 36)));
}

// Three words go out, and the third stays 0.
SoftApApp::AppResult SoftApApp::band_channel(ULONG band, ULONG channel) {
    std::vector<uint8_t> b(12, 0);
    apPut32(b, 0, band);
    apPut32(b, 4, channel);
    return of(AppClient(host_).set(kBandChannel, b));
}

NDIS_STATUS SoftApApp::set_ssid(const std::string& ssid) {
    // DOT11_SSID_LIST: header {0x80, 1, 48}, one entry of one.
    std::vector<uint8_t> b = ssidRecord(ssid, 36);
    std::vector<uint8_t> list(12, 0);
    list[0] = 0x80;
    list[1] = 1;
    // The size counts the whole list, the 12 bytes before the entry and its 36; the high byte,
    // list[3], stays 0.
    list[2] = 48;
    apPut32(list, 4, 1);
    apPut32(list, 8, 1);
    list.insert(list.end(), b.begin(), b.end());
    return host_.set(OID_DOT11_DESIRED_SSID_LIST, list.data(), static_cast<ULONG>(list.size()), port_);
}

// The request carries no buffer. What is returned is the request's own status; how the connection
// went arrives as indications, which indications() reads.
NDIS_STATUS SoftApApp::connect() { return host_.set(OID_DOT11_CONNECT_REQUEST, nullptr, 0, port_); }

NDIS_STATUS SoftApApp::disconnect() { return host_.set(OID_DOT11_DISCONNECT_REQUEST, nullptr, 0, port_); }

NDIS_STATUS SoftApApp::scan() {
    std::vector<uint8_t> r = WlanService::scan_request({});
    return host_.set(OID_DOT11_SCAN_REQUEST, r.data(), static_cast<ULONG>(r.size()), port_);
}

ULONG SoftApApp::interface_type() {
    const AppClient::Result r = AppClient(host_, port_).query(kInterface, 4);
    // A failed query gives ~0u, while a successful one with fewer than four bytes gives 0 through
    // apGet32.
    return r.status == NDIS_STATUS_SUCCESS ? apGet32(r.data, 0) : ~0u;
}

// Fills just the fields that belong to the code and leaves the others at their defaults, so a
// reader must look at the code first. A code not handled here yields the code alone.
SoftApApp::Indication SoftApApp::decode(NDIS_STATUS code, const std::vector<uint8_t>& b) {
    Indication d;
    d.code = code;
    if (code == NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION) {
        // DOT11_ASSOCIATION_COMPLETION_PARAMETERS: status at 12, beacon
        // offset and size at 36 and 40, PHY list offset and size at 64 and 68.
        d.status = apGet32(b, 12);
        // Offsets count from the start of the buffer. The SSID is taken only when the beacon lies
        // inside the buffer, its first element has id 0 and that element fits: with size 7 and
        // bytes 00 05 "guest", 5 + 2 is within 7.
        const ULONG at = apGet32(b, 36), size = apGet32(b, 40);
        // This is the size the record states, kept even when the beacon's bytes do not fit in the
        // buffer.
        d.beaconBytes = size;
        // The beacon's elements: the SSID first.
        if (size >= 2 && at + size <= b.size() && b[at] == 0 && b[at + 1] + 2u <= size)
            d.ssid.assign(reinterpret_cast<const char*>(b.data() + at + 2), b[at + 1]);
        // Just the first entry of the PHY list is kept; an empty list, or one reaching past the
        // buffer, leaves phy untouched, and text() prints ~0u as "no PHY".
        const ULONG phyAt = apGet32(b, 64), phySize = apGet32(b, 68);
        if (phySize >= 4 && phyAt + phySize <= b.size()) d.phy = apGet32(b, phyAt);
    } else if (code == NDIS_STATUS_LINK_STATE) {
        d.linkState = apGet32(b, 4);  // NDIS_LINK_STATE's MediaConnectState
    } else if (code == NDIS_STATUS_DOT11_DISASSOCIATION) {
        d.reason = apGet32(b, 12);
    } else if (code == NDIS_STATUS_DOT11_CONNECTION_COMPLETION) {
        d.status = apGet32(b, 4);
    }
    return d;
}

std::string SoftApApp::Indication::text() const {
    if (code == NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION)
        return "association completion, status " + std::to_string(status) + ", SSID \"" + ssid + "\", beacon " +
               std::to_string(beaconBytes) + " bytes" + (phy != ~0u ? ", PHY " + std::to_string(phy) : ", no PHY");
    if (code == NDIS_STATUS_DOT11_CONNECTION_COMPLETION) return "connection completion, status " + std::to_string(status);
    // Any state other than 1 reads as disconnected.
    if (code == NDIS_STATUS_LINK_STATE) return linkState == 1 ? "link connected" : "link disconnected";
    if (code == NDIS_STATUS_DOT11_DISASSOCIATION) return "disassociation, reason " + std::to_string(reason);
    if (code == NDIS_STATUS_DOT11_CONNECTION_START) return "connection start";
    if (code == NDIS_STATUS_DOT11_ASSOCIATION_START) return "association start";
    if (code == NDIS_STATUS_DOT11_SCAN_CONFIRM) return "scan confirm";
    // Sixteen bytes are enough: "0x", eight digits and the terminator take 11.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
    return std::string("indication ") + hex;
}

// The start index counts the indications of every port, not those returned here. To read on from a
// point, a caller must pass the size sim::status_indications() had then; an index at or past the
// end gives an empty list.
std::vector<SoftApApp::Indication> SoftApApp::indications(size_t from) const {
    std::vector<Indication> v;
    const auto& all = sim::status_indications();
    for (size_t i = from; i < all.size(); ++i)
        if (all[i].port == port_) v.push_back(decode(all[i].code, all[i].buffer));
    return v;
}

}  // namespace host
