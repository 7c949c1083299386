// The vendor application's client of the proprietary tunnel.
#include "host/appclient.h"

#include <algorithm>
#include <cstring>

#include "host/ndis6host.h"

namespace host {

namespace {

constexpr NDIS_OID kTunnel = 0x0D01035C;
constexpr size_t kTunnelHeader = 8, kPrivateHeader = 12;
// The tunnel's request types, and the private header's.
constexpr USHORT kNdisGet = 4, kNdisSet = 5, kDecGet = 1, kDecSet = 2;

void put32(std::vector<uint8_t>& b, size_t at, ULONG v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(std::vector<uint8_t>& b, size_t at, USHORT v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
ULONG get32(const std::vector<uint8_t>& b, size_t at) {
    ULONG v = 0;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

}  // namespace

// Bits 24 to 31 must be 0xFF and bits 16 to 23 either 0x10 or 0xA0: 0xFF100001 qualifies,
// 0xFF200001 and 0x0D01035C do not.
bool AppClient::has_private_header(NDIS_OID oid) {
    const ULONG third = (oid >> 16) & 0xFF;
    return (oid >> 24) == 0xFF && (third == 0x10 || third == 0xA0);
}

AppClient::Result AppClient::request(NDIS_OID oid, bool isSet, const std::vector<uint8_t>& data, ULONG room) {
    const bool priv = has_private_header(oid);
    const size_t headers = kTunnelHeader + (priv ? kPrivateHeader : 0);
    // A query for 4 bytes under a private OID makes a buffer of 8 + 12 + 4 = 24 bytes; without the
    // private header it is 12.
    std::vector<uint8_t> b(headers + std::max<size_t>(isSet ? data.size() : room, 0), 0);
    put32(b, 0, oid);
    put16(b, 4, isSet ? kNdisSet : kNdisGet);
    if (priv) {
        // The length counts the private header and the data but not the tunnel header, so that
        // 4-byte query puts 16 here.
        put32(b, kTunnelHeader, static_cast<ULONG>(kPrivateHeader + (isSet ? data.size() : room)));
        put16(b, kTunnelHeader + 4, isSet ? kDecSet : kDecGet);
    }
    if (isSet && !data.empty()) std::memcpy(b.data() + headers, data.data(), data.size());
    // A query passes just its headers as input; the room behind them is for output alone.
    const ULONG input = static_cast<ULONG>(isSet ? b.size() : headers);
    const Ndis6Host::MethodResult m = host_.method(kTunnel, b.data(), input, static_cast<ULONG>(b.size()), port_);
    Result r;
    r.status = m.status;
    // The answer comes back in the same buffer, which started out zeroed, so a result code that
    // was not written reads as 0.
    if (priv) r.resultCode = get32(b, kTunnelHeader + 8);
    // The counts in m include the headers. Without the comparison a smaller count would wrap to a
    // huge ULONG.
    r.needed = m.needed > headers ? static_cast<ULONG>(m.needed - headers) : 0;
    if (!isSet && m.status == NDIS_STATUS_SUCCESS && m.written > headers)
        r.data.assign(b.begin() + headers, b.begin() + std::min<size_t>(m.written, b.size()));
    return r;
}

AppClient::Result AppClient::query(NDIS_OID oid, ULONG room) { return request(oid, false, {}, room); }

AppClient::Result AppClient::set(NDIS_OID oid, const std::vector<uint8_t>& data) { return request(oid, true, data, 0); }

AppClient::Result AppClient::set_word(NDIS_OID oid, ULONG value) {
    std::vector<uint8_t> d(4);
    put32(d, 0, value);
    return set(oid, d);
}

}  // namespace host
