// HmacRxService: the PAN port's IP filter and what the service reads of the
// lower MAC.
#include <cstring>

#include "common/utilities/utilframe.h"
#include "hmac/hmacal/hmacprv.h"
#include "hmac/hmacrx/hmacrx.h"
#include "mmac/mmacsys/mmacsys.h"

namespace {

constexpr ULONG kEtherIpv4 = 0x0800, kEtherIpv6 = 0x86DD;
constexpr UCHAR kIpProtocolUdp = 17;
constexpr ULONG kIpv4Source = 12, kIpv4Destination = 16, kIpv6Source = 8, kIpv6Destination = 24;
constexpr UCHAR kIpv4MulticastTop = 0xE0;

bool prvMatches(const UCHAR* a, const UCHAR* address, const UCHAR* mask, ULONG n) {
    for (ULONG i = 0; i < n; ++i)
        if ((a[i] & mask[i]) != (address[i] & mask[i])) return false;
    return true;
}
bool prvAllOnes(const UCHAR* a, ULONG n) {
    for (ULONG i = 0; i < n; ++i)
        if (a[i] != 0xFF) return false;
    return true;
}

constexpr ULONG kOperationModeNetmon = 0x80000000;

}  // namespace

// A failed read counts as not monitoring, because the mode is compared only after the read
// succeeded.
bool hrxIsNetworkMonitor(HRX_CONTEXT* c) {
    ULONG v = 0;
    return hmacPrvReadLowerOrdinal(c->header.fp, MIB_ORD_DOT11_CURRENT_OPERATION_MODE, &v) && v == kOperationModeNetmon;
}

NTSTATUS hrxReadPanAddress(HRX_CONTEXT* c, UCHAR* address, USHORT* length) {
    return hmacAlPtQueryOrdinal(c->header.fp, MIB_VORD_PAN_ADDRESS, 1, address, length);
}

bool prvhRxPanIpFilterPacket(HRX_CONTEXT* c, NET_BUFFER_LIST* packet) {
    const HRX_IP_FILTER& f = c->ipFilter;
    // With both families off, the packet passes without being parsed.
    if (f.header[HRX_IP_FAMILY_V4].enable != 1 && f.header[HRX_IP_FAMILY_V6].enable != 1) return true;
    PACKET_HEADER_INFO info;
    // Once a filter is on, a packet whose headers can't be parsed is dropped, while one that is
    // neither IPv4 nor IPv6 passes below.
    if (utilParsePacketHeaders(packet, &info) != STATUS_SUCCESS) return false;
    ULONG family = 0, n = 0;
    const UCHAR *source = nullptr, *destination = nullptr;
    if (info.etherType == kEtherIpv4 && info.ipv4 != nullptr) {
        family = HRX_IP_FAMILY_V4;
        n = HRX_IPV4_BYTES;
        source = info.ipv4 + kIpv4Source;
        destination = info.ipv4 + kIpv4Destination;
    } else if (info.etherType == kEtherIpv6 && info.ipv6 != nullptr) {
        family = HRX_IP_FAMILY_V6;
        n = HRX_IPV6_BYTES;
        source = info.ipv6 + kIpv6Source;
        destination = info.ipv6 + kIpv6Destination;
    } else {
        return true;
    }
    if (f.header[family].enable != 1) return true;
    const UCHAR* mask = f.mask[family];
    const UCHAR* address = f.address[family];
    const bool udp4 = family == HRX_IP_FAMILY_V4 && info.ipv4[9] == kIpProtocolUdp;
    if (!udp4 && !prvMatches(source, address, mask, n)) return false;
    if (prvAllOnes(destination, n)) return true;
    // The top three bits set means a first byte of 224 or more, so this also covers the IPv4
    // multicast range 224 to 239.
    if (family == HRX_IP_FAMILY_V4 && (destination[0] & kIpv4MulticastTop) == kIpv4MulticastTop) return true;
    if (family == HRX_IP_FAMILY_V6 && destination[0] == 0xFF) return true;
    return prvMatches(destination, address, mask, n);
}

