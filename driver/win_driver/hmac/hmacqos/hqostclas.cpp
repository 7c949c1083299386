// Traffic-stream classification: which admitted stream a transmitted frame
// travels with, by the streams' traffic classifiers (Ethernet, TCP/UDP over
// IPv4 or IPv6, 802.1D/Q), and the user priority of a TSPEC reconciled with
// its classifiers. Every header is read within the packet's first buffer; a
// frame too short for a classifier does not match it.
#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacqos/hmacqos.h"

namespace {

// The search for a stream starts here, so a record under TID 0 to 7 cannot be chosen for a frame
// even if its classifiers would fit.
constexpr ULONG kFirstStreamTid = 8;
// prvhqosFindTSID looks at this slot of a TID alone; a record held in slot 0 takes no part in the
// classification.
constexpr ULONG kSlotStream = 1;
// Rule 0 asks that the entries match one after the other, rule 1 takes the first that matches, and
// an active stream of rule 2 without classifiers is the fallback for frames that no classifier
// claimed.
constexpr ULONG kRuleAll = 0, kRuleFirst = 1, kRuleDefault = 2;
constexpr UCHAR kTypeEthernet = 0, kTypeIp = 1, kType8021Q = 2;
constexpr UCHAR kIpVersion4 = 4, kIpVersion6 = 6;
constexpr ULONG kEtherIpv4 = 0x0800, kEtherIpv6 = 0x86DD, kEtherVlan = 0x8100;

// A classifier entry: UP, type, mask, then the type's parameters.
constexpr ULONG kEntryUp = 0, kEntryType = 1, kEntryMask = 2, kEntryParams = 3;
// Ethernet parameters and mask bits.
constexpr ULONG kEthSource = 0, kEthDestination = 6, kEthType = 12;
constexpr UCHAR kEthMaskSource = 0x01, kEthMaskDestination = 0x02, kEthMaskType = 0x04;
// IPv4 parameters and mask bits.
constexpr ULONG kV4Version = 0, kV4Source = 1, kV4Destination = 5, kV4SourcePort = 9, kV4DestinationPort = 11,
                kV4Dscp = 13, kV4Protocol = 14;
// IPv6 parameters.
constexpr ULONG kV6Version = 0, kV6Source = 1, kV6Destination = 17, kV6SourcePort = 33, kV6DestinationPort = 35,
                kV6FlowLabel = 37;
constexpr UCHAR kIpMaskVersion = 0x01, kIpMaskSource = 0x02, kIpMaskDestination = 0x04, kIpMaskSourcePort = 0x08,
                kIpMaskDestinationPort = 0x10, kIpMaskDscp = 0x20, kIpMaskProtocol = 0x40;
// Has the same value as kIpMaskDscp: bit 0x20 asks for the DSCP in an IPv4 classifier and for the
// flow label in an IPv6 one, so the version must be known before the mask is read.
constexpr UCHAR kV6MaskFlowLabel = 0x20;
constexpr UCHAR kQMaskTag = 0x01;
constexpr UCHAR kDscpBits = 0x3F;
// The IP headers' fields.
constexpr ULONG kIpv4Tos = 1, kIpv4Protocol = 9, kIpv4Source = 12, kIpv4Destination = 16;
constexpr ULONG kIpv6Source = 8, kIpv6Destination = 24;
constexpr ULONG kIpv4Bytes = 4, kIpv6Bytes = 16;
constexpr ULONG kFlowLabelMask = 0xFFFFF;
// 802.11 header: the DS bits and the addresses.
constexpr UCHAR kToDs = 0x01, kFromDs = 0x02;
constexpr ULONG kAddress1 = 4, kAddress2 = 10, kAddress3 = 16, kAddress4 = 24, kAddressBytes = 6;
constexpr ULONG kSnapBytes = 8;  // LLC/SNAP with the ether type
// TS Info.
constexpr USHORT kTsInfoUpMask = 0x3800, kTsInfoPolicyMask = 0x0180;
constexpr ULONG kTsInfoUpShift = 11, kTsInfoPolicyShift = 7;
constexpr USHORT kMaxUp = 7, kUpFallback = 5;

// What the comparisons need of a frame, gathered once by prvParse so that a stream search can try
// many classifiers without parsing again. `end` points into the packet's own buffer, so a Parsed
// must not outlive its packet.
struct Parsed {
    PACKET_HEADER_INFO info;
    const UCHAR* end;  // of the first buffer's data
    USHORT osTag;      // the operating system's 802.1Q tag control
};

USHORT be16(const UCHAR* p) { return static_cast<USHORT>(p[0] << 8 | p[1]); }

// Fails when the headers cannot be parsed, when there is no 802.11 header or when the first buffer
// has no address. The frame then matches no classifier, though a stream search can still end at
// the fallback stream.
bool prvParse(NET_BUFFER_LIST* packet, Parsed* out) {
    if (utilParsePacketHeaders(packet, &out->info) != STATUS_SUCCESS || out->info.header80211 == nullptr) return false;
    MDL* mdl = nullptr;
    PVOID va = nullptr;
    ULONG length = 0, total = 0;
    mpdlGetFirstBufferFromPacket(packet, &mdl, &va, &length, &total);
    if (va == nullptr) return false;
    // The smaller length bounds the data: with a buffer of 1500 bytes and a packet of 60, the
    // bytes after the 60th do not belong to the frame.
    out->end = static_cast<const UCHAR*>(va) + (length < total ? length : total);
    NDIS_NET_BUFFER_LIST_8021Q_INFO q;
    q.Value = NET_BUFFER_LIST_INFO(packet, Ieee8021QNetBufferListInfo);
    // Rebuilds the 16-bit tag control from its parts, so that it compares directly with a
    // classifier's tag: priority 5, format 0 and VLAN 100 give 0xA000 | 0x0064 = 0xA064.
    out->osTag = static_cast<USHORT>(q.TagHeader.UserPriority << 13 | q.TagHeader.CanonicalFormatId << 12 |
                                     q.TagHeader.VlanId);
    return true;
}

// A range that ends exactly at `end` is still inside. A null start counts as outside, so a header
// pointer that was not found may be passed.
bool prvWithin(const Parsed& p, const UCHAR* at, ULONG n) { return at != nullptr && at + n <= p.end; }

// The Ethernet source and destination of an 802.11 data header.
void prvEthernetAddresses(const UCHAR* h, const UCHAR** source, const UCHAR** destination) {
    // Destination and source are addresses 1 and 2 with neither DS bit, 3 and 2 with ToDS, 1 and 3
    // with FromDS, and 3 and 4 with both. The caller must have checked that the header is long
    // enough for the addresses chosen.
    const UCHAR ds = h[1] & (kToDs | kFromDs);
    *destination = h + ((ds & kToDs) ? kAddress3 : kAddress1);
    *source = h + (ds == (kToDs | kFromDs) ? kAddress4 : (ds & kFromDs) ? kAddress3 : kAddress2);
}

bool prvPorts(const Parsed& p, const UCHAR* params, UCHAR mask, ULONG sourceAt, ULONG destinationAt) {
    const bool transport = p.info.tcp != nullptr || p.info.udp != nullptr;
    // A classifier that asks for a port cannot match a frame without a TCP or UDP header; the
    // transport words compared next would hold no ports then.
    if ((mask & (kIpMaskSourcePort | kIpMaskDestinationPort)) != 0 && !transport) return false;
    if ((mask & kIpMaskSourcePort) && std::memcmp(params + sourceAt, &p.info.transportWord0, 2) != 0) return false;
    if ((mask & kIpMaskDestinationPort) && std::memcmp(params + destinationAt, &p.info.transportWord1, 2) != 0)
        return false;
    return true;
}

bool prvCmpEther(const Parsed& p, const UCHAR* entry) {
    const UCHAR* params = entry + kEntryParams;
    const UCHAR mask = entry[kEntryMask];
    const UCHAR* h = p.info.header80211;
    // Three addresses need 24 header bytes; with both DS bits set the source is address 4, which
    // raises the need to 30.
    if (p.info.header80211Length < kAddress4 + ((h[1] & kToDs) && (h[1] & kFromDs) ? kAddressBytes : 0)) return false;
    const UCHAR *source = nullptr, *destination = nullptr;
    prvEthernetAddresses(h, &source, &destination);
    if ((mask & kEthMaskSource) && std::memcmp(params + kEthSource, source, kAddressBytes) != 0) return false;
    if ((mask & kEthMaskDestination) && std::memcmp(params + kEthDestination, destination, kAddressBytes) != 0)
        return false;
    if (mask & kEthMaskType) {
        // The ether type is the last two of the eight LLC/SNAP bytes, so all eight must lie in the
        // buffer before bytes 6 and 7 are compared.
        if (!prvWithin(p, p.info.llc, kSnapBytes)) return false;
        if (std::memcmp(params + kEthType, p.info.llc + kSnapBytes - 2, 2) != 0) return false;
    }
    return true;
}

bool prvCmpIpv4(const Parsed& p, const UCHAR* entry) {
    const UCHAR* params = entry + kEntryParams;
    const UCHAR mask = entry[kEntryMask];
    const UCHAR* ip = p.info.ipv4;
    if (ip == nullptr) return false;
    if ((mask & kIpMaskVersion) && (ip[0] >> 4) != params[kV4Version]) return false;
    if ((mask & kIpMaskSource) && std::memcmp(params + kV4Source, ip + kIpv4Source, kIpv4Bytes) != 0) return false;
    if ((mask & kIpMaskDestination) && std::memcmp(params + kV4Destination, ip + kIpv4Destination, kIpv4Bytes) != 0)
        return false;
    if (!prvPorts(p, params, mask, kV4SourcePort, kV4DestinationPort)) return false;
    // The DSCP is the upper six bits of the TOS byte: 0xB8 in the header gives 0xB8 >> 2 = 46. The
    // two low bits do not take part.
    if ((mask & kIpMaskDscp) && (params[kV4Dscp] & kDscpBits) != (ip[kIpv4Tos] >> 2)) return false;
    if ((mask & kIpMaskProtocol) && params[kV4Protocol] != ip[kIpv4Protocol]) return false;
    return true;
}

bool prvCmpIpv6(const Parsed& p, const UCHAR* entry) {
    const UCHAR* params = entry + kEntryParams;
    const UCHAR mask = entry[kEntryMask];
    const UCHAR* ip = p.info.ipv6;
    if (ip == nullptr) return false;
    if ((mask & kIpMaskVersion) && (ip[0] >> 4) != params[kV6Version]) return false;
    if ((mask & kIpMaskSource) && std::memcmp(params + kV6Source, ip + kIpv6Source, kIpv6Bytes) != 0) return false;
    if ((mask & kIpMaskDestination) && std::memcmp(params + kV6Destination, ip + kIpv6Destination, kIpv6Bytes) != 0)
        return false;
    if (!prvPorts(p, params, mask, kV6SourcePort, kV6DestinationPort)) return false;
    if (mask & kV6MaskFlowLabel) {
        // The header holds the label with its high bits first, the classifier with its low byte
        // first. Header bytes 60 01 23 45 give 0x12345, and so do classifier bytes 45 23 01.
        const ULONG label = static_cast<ULONG>((ip[1] & 0x0F) << 16 | ip[2] << 8 | ip[3]);
        const UCHAR* f = params + kV6FlowLabel;
        const ULONG wanted = static_cast<ULONG>(f[0] | f[1] << 8 | f[2] << 16) & kFlowLabelMask;
        if (label != wanted) return false;
    }
    return true;
}

bool prvCmp8021Q(const Parsed& p, const UCHAR* entry) {
    // Without the tag bit the classifier sets no condition, so it matches an untagged frame too.
    if ((entry[kEntryMask] & kQMaskTag) == 0) return true;
    const USHORT wanted = be16(entry + kEntryParams);
    // A tag in the frame itself goes before the operating system's. If the buffer ends before it,
    // the entry does not match and osTag is not tried.
    if (p.info.etherType == kEtherVlan) {
        const UCHAR* tag = p.info.llc != nullptr ? p.info.llc + kSnapBytes : nullptr;
        return prvWithin(p, tag, 2) && be16(tag) == wanted;
    }
    return p.osTag == wanted;
}

bool prvCmpEntry(const Parsed& p, const UCHAR* entry) {
    // An empty mask matches whatever the entry's type is, even a type that the switch below would
    // refuse.
    if (entry[kEntryMask] == 0) return true;
    switch (entry[kEntryType]) {
    case kTypeEthernet:
        return prvCmpEther(p, entry);
    case kTypeIp:
        // The classifier's version must agree with the frame's ether type here even if its mask
        // leaves the version out, because the version decides how the other parameters are laid
        // out.
        if (p.info.etherType == kEtherIpv4 && entry[kEntryParams + kV4Version] == kIpVersion4) return prvCmpIpv4(p, entry);
        if (p.info.etherType == kEtherIpv6 && entry[kEntryParams + kV6Version] == kIpVersion6) return prvCmpIpv6(p, entry);
        return false;
    case kType8021Q:
        return prvCmp8021Q(p, entry);
    default:
        LOG_TRACE();
        return false;
    }
}

// Applies the processing rule and leaves a user priority in *up: with two matching entries of
// priority 3 and 6, rule 0 gives the highest, 6, and rule 1 the first, 3. The caller must set *up
// to 0 before the call, as the highest is taken against it, and must ignore it when the result is
// false.
bool prvCmpParsed(const Parsed& p, const UCHAR* entries, ULONG count, ULONG rule, UCHAR* up) {
    bool match = false;
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR* e = entries + i * HQOS_TCLAS_BYTES;
        match = prvCmpEntry(p, e);
        if (match && rule == kRuleFirst) {
            *up = e[kEntryUp];
            return true;
        }
        if (!match && rule == kRuleAll) return false;
        if (e[kEntryUp] > *up) *up = e[kEntryUp];
    }
    return match;
}

USHORT prvTsInfo16(const UCHAR* tsInfo) { return static_cast<USHORT>(tsInfo[0] | tsInfo[1] << 8); }
void prvSetTsInfoUp(UCHAR* tsInfo, USHORT up) {
    // Only bits 11 to 13 change: priority 5 becomes 5 << 11 = 0x2800, which lands in the second
    // byte. The third TS Info byte is not touched.
    const USHORT v = static_cast<USHORT>((prvTsInfo16(tsInfo) & ~kTsInfoUpMask) | (up << kTsInfoUpShift & kTsInfoUpMask));
    tsInfo[0] = static_cast<UCHAR>(v);
    tsInfo[1] = static_cast<UCHAR>(v >> 8);
}

ULONGLONG prvNowUs() {
    LARGE_INTEGER frequency{};
    const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    if (frequency.QuadPart <= 0) return 0;
    const auto c = static_cast<ULONGLONG>(counter.QuadPart), f = static_cast<ULONGLONG>(frequency.QuadPart);
    // Whole seconds and the rest are scaled apart, so that the counter is not multiplied by a
    // million as a whole, which could overflow. At 10,000,000 ticks a second, 25,000,000 ticks
    // give 2,000,000 + 500,000 microseconds.
    return c / f * 1000000 + c % f * 1000000 / f;
}

}  // namespace

BOOLEAN prvhqosCmpTclasses(NET_BUFFER_LIST* packet, const UCHAR* entries, ULONG count, ULONG rule, UCHAR* up) {
    if (up == nullptr) return FALSE;
    *up = 0;
    // No classifiers means no condition: the answer is a match with priority 0, and neither the
    // packet nor the entries are looked at.
    if (count == 0) return TRUE;
    if (packet == nullptr || entries == nullptr) {
        LOG_TRACE();
        return FALSE;
    }
    Parsed p{};
    if (!prvParse(packet, &p)) return FALSE;
    return prvCmpParsed(p, entries, count, rule, up) ? TRUE : FALSE;
}

// Wraps one comparison for use on its own. The entry's type is not looked at and the empty-mask
// shortcut of prvCmpEntry does not apply, so the caller must pick the function that fits the
// entry.
#define HQOS_ONE_COMPARISON(name, body)                                   \
    BOOLEAN name(NET_BUFFER_LIST* packet, const UCHAR* entry) {           \
        Parsed p{};                                                       \
        if (packet == nullptr || entry == nullptr) {                      \
            LOG_TRACE();                                                  \
            return FALSE;                                                 \
        }                                                                 \
        return prvParse(packet, &p) && body(p, entry) ? TRUE : FALSE;     \
    }
HQOS_ONE_COMPARISON(prvhqosCmpTclasEther, prvCmpEther)
HQOS_ONE_COMPARISON(prvhqosCmpTclas_TCP_UDP_ID_IPV4, prvCmpIpv4)
HQOS_ONE_COMPARISON(prvhqosCmpTclas_TCP_UDP_ID_IPV6, prvCmpIpv6)
HQOS_ONE_COMPARISON(prvhqosCmpTclas802_1D_Q, prvCmp8021Q)
#undef HQOS_ONE_COMPARISON

NTSTATUS prvhqosFindTSID(HQOS_CONTEXT* c, NET_BUFFER_LIST* packet, UCHAR currentUp, const UCHAR* receiver, ULONG* tid,
                         ULONG* accessPolicy, UCHAR* up, QOS_TS_RECORD** record) {
    if (c == nullptr || packet == nullptr || receiver == nullptr || tid == nullptr || accessPolicy == nullptr ||
        up == nullptr || record == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    *up = currentUp;
    QOS_STA_RECORD* station = prvhqosFindSta(c, receiver);
    if (station == nullptr) return STATUS_UNSUCCESSFUL;
    Parsed p{};
    // A frame that cannot be parsed does not end the search: no classifier can match it, but the
    // fallback stream can still take it.
    const bool parsed = prvParse(packet, &p);
    QOS_TS_RECORD* fallback = nullptr;
    ULONG fallbackTid = 0;
    for (ULONG t = kFirstStreamTid; t < HQOS_NUM_TIDS; ++t) {
        QOS_TS_RECORD& ts = station->tid[t].ts[kSlotStream];
        // For an active stream the TID and policy are written before its classifiers are tried, so
        // the outputs mean something only when STATUS_SUCCESS is returned.
        if (ts.state != QOS_TS_STATE_ACTIVE) continue;
        *tid = t;
        *accessPolicy = (prvTsInfo16(ts.tspec) & kTsInfoPolicyMask) >> kTsInfoPolicyShift;
        if (ts.tclasCount != 0 && ts.tclas != nullptr) {
            UCHAR matched = 0;
            // The first match in TID order wins, and the priority comes from the matching
            // classifiers, not from the TSPEC.
            if (parsed && prvCmpParsed(p, ts.tclas, ts.tclasCount, ts.tclasProcessing, &matched)) {
                *up = matched;
                ts.lastMatchTime = prvNowUs();
                *record = &ts;
                return STATUS_SUCCESS;
            }
        } else if (ts.tclasProcessing == kRuleDefault) {
            // A later fallback replaces an earlier one: with such streams on TIDs 9 and 12, the
            // frame goes to 12.
            fallback = &ts;
            fallbackTid = t;
        }
    }
    if (fallback == nullptr) return STATUS_UNSUCCESSFUL;
    // No classifier gave a priority here, so it is read from the TSPEC together with the policy.
    const USHORT info = prvTsInfo16(fallback->tspec);
    *tid = fallbackTid;
    *accessPolicy = (info & kTsInfoPolicyMask) >> kTsInfoPolicyShift;
    *up = static_cast<UCHAR>((info & kTsInfoUpMask) >> kTsInfoUpShift);
    *record = fallback;
    return STATUS_SUCCESS;
}

NTSTATUS prvhqosClassifyByTs(HQOS_CONTEXT* c, NET_BUFFER_LIST* packet, const UCHAR* receiver, ULONG* tsid,
                             ULONG* accessPolicy, UCHAR* up, ULONG* delayBound) {
    if (c == nullptr || delayBound == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    QOS_TS_RECORD* record = nullptr;
    // The lock covers the search and the read of the delay bound, because the record found belongs
    // to the station's table and could be deleted once the lock is released.
    hqosLock(c);
    const NTSTATUS s = prvhqosFindTSID(c, packet, up != nullptr ? *up : 0, receiver, tsid, accessPolicy, up, &record);
    if (s == STATUS_SUCCESS) *delayBound = record->delayBound;
    hqosUnlock(c);
    return s;
}

// Settles one priority for a TSPEC and its classifiers: the highest among the entries if `highest`
// is not 0, else the lowest. With TS priority 3 and entries 0 and 6, the 0 becomes 3 and the
// result is 6 or 3. Without entries the TSPEC's own priority stands.
NTSTATUS prvhqosGetUpFromTs(UCHAR* tsInfo, UCHAR* entries, ULONG count, ULONG highest, USHORT* up) {
    if (tsInfo == nullptr || up == nullptr) return STATUS_UNSUCCESSFUL;
    const USHORT tsUp = static_cast<USHORT>((prvTsInfo16(tsInfo) & kTsInfoUpMask) >> kTsInfoUpShift);
    *up = tsUp;
    if (count == 0 || entries == nullptr) return STATUS_SUCCESS;
    USHORT result = 0;
    for (ULONG i = 0; i < count; ++i) {
        UCHAR* e = entries + i * HQOS_TCLAS_BYTES;
        // A classifier priority of 0 counts as not given and takes the TSPEC's; the entry itself
        // is changed, so the caller's array holds the new value afterwards.
        if (e[kEntryUp] == 0) e[kEntryUp] = static_cast<UCHAR>(tsUp);
        const USHORT v = e[kEntryUp];
        if (i == 0 || (highest ? v > result : v < result)) result = v;
    }
    // An entry's priority is a full byte and can exceed 7, while the TS Info field has three bits;
    // such a result is replaced as a whole, not cut.
    if (result > kMaxUp) result = kUpFallback;
    prvSetTsInfoUp(tsInfo, result);
    *up = result;
    return STATUS_SUCCESS;
}

NTSTATUS prvhqosSetUpToTs(UCHAR* tsInfo, UCHAR* entries, ULONG count, USHORT up) {
    if (tsInfo == nullptr || up > kMaxUp) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // After this the TSPEC and its classifiers name the same priority, so it no longer matters
    // which of them a later step reads.
    prvSetTsInfoUp(tsInfo, up);
    for (ULONG i = 0; entries != nullptr && i < count; ++i) entries[i * HQOS_TCLAS_BYTES + kEntryUp] = static_cast<UCHAR>(up);
    return STATUS_SUCCESS;
}
