// The out-of-band receive filters the engine programs: a fixed filter
// (ARP, neighbour solicitations, ICMP, ports, VLANs, an address check) or a
// programmable one in three stages (multicast, network, transport). Each
// says whether the engine gets a copy of a received packet and whether the
// operating system still gets it.
#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/utilframe.h"
#include "hmac/hmacyrn/hmacyrn.h"

namespace {

constexpr UCHAR kIcmpv6NeighborSolicitation = 135;
constexpr USHORT kArpRequest = 1, kArpReply = 2;
// Byte offsets in the ARP header: the protocol address length is at 5, the two operation bytes at
// 6 and 7.
constexpr ULONG kArpProtocolLength = 5, kArpOperation = 6;
constexpr ULONG kIpv6NextHeader = 6;
// Start of the last three bytes of a 16-byte address. A solicited-node multicast address ends in
// the same three, so an address ending in 12:3456 and ff02::1:ff12:3456 both match one entry.
constexpr ULONG kIpv6TailAt = 13;
// Address 1 follows two bytes of frame control and two of duration.
constexpr ULONG kOobAddress1 = 4;

ULONG prvBit(ULONG word, ULONG bit) { return (word >> bit) & 1; }

// The transport header's two ports as stored (network order), when there is one.
bool prvPorts(const PACKET_HEADER_INFO* info, const UCHAR** header) {
    *header = info->ipProtocol == YRN_IP_PROTO_TCP ? info->tcp : info->ipProtocol == YRN_IP_PROTO_UDP ? info->udp : nullptr;
    return *header != nullptr;
}

// ---- programmable stages ------------------------------------------------------------------------

void prvStageMulticast(YRN_OOB_RUN* run) {
    const UCHAR* a1 = run->info->header80211 != nullptr ? run->info->header80211 + kOobAddress1 : nullptr;
    // Unicast frames, and group addresses whose first byte is 0xFF such as broadcast, are no
    // business of this stage and go on to the next with nothing decided.
    if (a1 == nullptr || a1[0] == 0xFF || (a1[0] & 1) == 0) return;
    // Multicast other than IPv6 ends the run here with engine still 0, so only the host gets it.
    if (run->info->etherType != YRN_ETHER_IPV6) {
        run->done = 1;
        return;
    }
    const YRN_OOB_PROGRAMMABLE_CONFIG& c = run->filters->programmable;
    for (const YRN_OOB_MULTICAST_ENTRY& e : c.multicast) {
        // The first entry without the valid flag ends the list, so entries behind a gap are not
        // looked at.
        if ((e.flags & YRN_OOB_MCAST_VALID) == 0) break;
        if (std::memcmp(e.address, a1, sizeof e.address) != 0) continue;
        if (e.flags & YRN_OOB_MCAST_ALSO_HOST) run->also = 1;
        // A listed address without this flag is not decided yet: the network stage goes on with
        // it, and an also mark set above is kept.
        if (e.flags & YRN_OOB_MCAST_ENGINE) {
            run->done = 1;
            run->engine = 1;
        }
        return;
    }
    run->done = 1;
}

void prvStageNetwork(YRN_OOB_RUN* run) {
    const PACKET_HEADER_INFO* info = run->info;
    const YRN_OOB_PROGRAMMABLE_CONFIG& c = run->filters->programmable;
    static constexpr UCHAR kAny[YRN_IPV4_ADDRESS] = {};
    // A configured address of all zeros accepts any IPv4 destination.
    const bool anyIpv4 = std::memcmp(c.ipv4Address, kAny, sizeof kAny) == 0;
    switch (info->etherType) {
    case YRN_ETHER_IPV4:
        // For IPv4 this stage only records the match and does not end the run; the transport stage
        // decides with it.
        if (info->ipv4 != nullptr &&
            (anyIpv4 || std::memcmp(c.ipv4Address, info->ipv4 + YRN_IPV4_DESTINATION, YRN_IPV4_ADDRESS) == 0))
            run->ipMatch = 1;
        return;
    case YRN_ETHER_ARP: {
        // ARP has no transport header, so the answer is final here: a wrong operation or another
        // target address leaves the packet to the host alone.
        run->done = 1;
        if (info->arp == nullptr) return;
        const USHORT op = hYrnBe16(info->arp + kArpOperation);
        const bool request = op == kArpRequest && (c.arpIcmp & YRN_OOB_AI_ARP_REQUEST);
        const bool reply = op == kArpReply && (c.arpIcmp & YRN_OOB_AI_ARP_REPLY);
        if (!request && !reply) return;
        run->engine = anyIpv4 || std::memcmp(c.ipv4Address, &info->arpTargetAddress, YRN_IPV4_ADDRESS) == 0;
        if (run->engine)
            run->also = (c.arpIcmp & (request ? YRN_OOB_AI_ARP_REQUEST_ALSO_HOST : YRN_OOB_AI_ARP_REPLY_ALSO_HOST))
                            ? 1
                            : run->also;
        return;
    }
    case YRN_ETHER_IPV6:
        if (info->ipv6 != nullptr) {
            const UCHAR* tail = info->ipv6 + YRN_IPV6_DESTINATION + kIpv6TailAt;
            for (const YRN_OOB_IPV6_ENTRY& e : c.ipv6) {
                if ((e.flags & YRN_OOB_IPV6_VALID) == 0) break;
                if (std::memcmp(e.tail, tail, sizeof e.tail) != 0) continue;
                if (e.flags & YRN_OOB_IPV6_ALSO_HOST) run->also = 1;
                // If some port entry needs an IPv6 match, or ICMPv6 is wanted, the address is only
                // a condition and the transport stage decides. Otherwise the address match alone
                // is enough for the engine.
                if (run->filters->ipv6Mask != 0 || (c.icmpv6 & YRN_OOB_ICMPV6_ENGINE)) {
                    run->ipMatch = 2;
                } else {
                    run->done = 1;
                    run->engine = 1;
                }
                return;
            }
        }
        return;
    default: run->done = 1; return;
    }
}

void prvStageTransport(YRN_OOB_RUN* run) {
    const PACKET_HEADER_INFO* info = run->info;
    const YRN_OOB_PROGRAMMABLE_CONFIG& c = run->filters->programmable;
    static constexpr UCHAR kAny[YRN_IPV4_ADDRESS] = {};
    // This is the last word: whatever matches nothing below keeps engine at 0 and stays with the
    // host.
    run->done = 1;
    switch (info->ipProtocol) {
    case YRN_IP_PROTO_ICMP:
        run->engine = (c.arpIcmp & YRN_OOB_AI_ICMP) &&
                      (run->ipMatch == 1 || std::memcmp(c.ipv4Address, kAny, sizeof kAny) == 0);
        // Setting also without engine does no harm, because a packet the engine does not take goes
        // to the host anyway.
        if (c.arpIcmp & YRN_OOB_AI_ICMP_ALSO_HOST) run->also = 1;
        return;
    case YRN_IP_PROTO_ICMPV6:
        run->engine = (c.icmpv6 & YRN_OOB_ICMPV6_ENGINE) && run->ipMatch == 2;
        if (c.icmpv6 & YRN_OOB_ICMPV6_ALSO_HOST) run->also = 1;
        return;
    case YRN_IP_PROTO_TCP:
    case YRN_IP_PROTO_UDP: {
        const UCHAR* header = nullptr;
        if (!prvPorts(info, &header)) return;
        const UCHAR protocolBit = info->ipProtocol == YRN_IP_PROTO_TCP ? YRN_OOB_PORT_TCP : YRN_OOB_PORT_UDP;
        static constexpr UCHAR kAnyPort[2] = {};
        for (const YRN_OOB_PORT_ENTRY& e : c.ports) {
            if ((e.flags & YRN_OOB_PORT_VALID) == 0 || (e.flags & protocolBit) == 0) continue;
            // Ports are compared as raw network-order bytes, and 00 00 accepts any port. An entry
            // with source 00 00 and destination 00 50 takes every packet to port 80.
            if (std::memcmp(e.sourcePort, kAnyPort, 2) != 0 && std::memcmp(e.sourcePort, header, 2) != 0) continue;
            if (std::memcmp(e.destinationPort, kAnyPort, 2) != 0 && std::memcmp(e.destinationPort, header + 2, 2) != 0)
                continue;
            const UCHAR needs = e.flags & (YRN_OOB_PORT_NEEDS_IPV4 | YRN_OOB_PORT_NEEDS_IPV6);
            // An entry with both address flags is satisfied by either family; one with none
            // ignores the address. An entry that fails here does not stop the search.
            const bool holds = needs == 0 || ((needs & YRN_OOB_PORT_NEEDS_IPV4) && run->ipMatch == 1) ||
                               ((needs & YRN_OOB_PORT_NEEDS_IPV6) && run->ipMatch == 2);
            if (!holds) continue;
            run->engine = 1;
            if (e.flags & YRN_OOB_PORT_ALSO_HOST) run->also = 1;
            return;
        }
        return;
    }
    default: return;
    }
}

// The order matters: the transport stage reads the ipMatch that the network stage sets.
constexpr YRN_OOB_STAGE kStages[YRN_OOB_STAGES] = {prvStageMulticast, prvStageNetwork, prvStageTransport};

// The fixed filter's address flag A of an IP packet.
ULONG prvAddressFlag(const YRN_OOB_FIXED_CONFIG* f, const PACKET_HEADER_INFO* info) {
    const bool v6 = info->etherType == YRN_ETHER_IPV6;
    if (info->etherType != YRN_ETHER_IPV4 && !v6) return 1;
    // A filter set for one IP family does not match a packet of the other, whatever the addresses
    // are.
    if (v6 != ((f->flags & YRN_OOB_F_IPV6) != 0)) return 0;
    const UCHAR* ip = v6 ? info->ipv6 : info->ipv4;
    if (ip == nullptr) return 1;
    return std::memcmp(ip + (v6 ? YRN_IPV6_DESTINATION : YRN_IPV4_DESTINATION), f->address,
                       v6 ? YRN_IPV6_ADDRESS : YRN_IPV4_ADDRESS) == 0
               ? 1
               : 0;
}

}  // namespace

void hYrnOobFiltersDisable(YRN_OOB_FILTERS* filters) {
    if (filters == nullptr) {
        LOG_TRACE();
        return;
    }
    // Only the enable bit is cleared. With kind back to fixed, the fixed filter then matches
    // nothing and the host gets the packets.
    filters->fixed.flags &= ~YRN_OOB_F_ENABLED;
    std::memset(&filters->programmable, 0, sizeof filters->programmable);
    for (ULONG i = 0; i < YRN_OOB_STAGES; ++i) filters->stages[i] = kStages[i];
    filters->ipv6Mask = 0;
    filters->kind = YRN_OOB_KIND_FIXED;
}

void hYrnOobFiltersSetup(YRN_OOB_FIXED_CONFIG* fixed) {
    if (fixed == nullptr || (fixed->flags & YRN_OOB_F_ADDRESS_CHECK) == 0) return;
    const ULONG n = (fixed->flags & YRN_OOB_F_IPV6) ? YRN_IPV6_ADDRESS : YRN_IPV4_ADDRESS;
    // Reverses the address in place: 01 02 03 04 becomes 04 03 02 01, the order in which it is
    // compared with the packet. A second call would undo it, so it must run once per load.
    for (ULONG i = 0; i < n / 2; ++i) {
        const UCHAR t = fixed->address[i];
        fixed->address[i] = fixed->address[n - 1 - i];
        fixed->address[n - 1 - i] = t;
    }
}

void hYrnOobFiltersLoad(const UCHAR* configuration, YRN_OOB_FILTERS* filters) {
    if (configuration == nullptr || filters == nullptr) {
        LOG_TRACE();
        return;
    }
    // No length comes with the pointer, so the caller must supply at least the size of the
    // structure.
    std::memcpy(&filters->fixed, configuration, sizeof filters->fixed);
    filters->kind = YRN_OOB_KIND_FIXED;
    if (filters->fixed.flags & YRN_OOB_F_ENABLED) hYrnOobFiltersSetup(&filters->fixed);
}

void hYrnOobFiltersLoadProgrammable(const UCHAR* configuration, YRN_OOB_FILTERS* filters) {
    if (configuration == nullptr || filters == nullptr) {
        LOG_TRACE();
        return;
    }
    filters->kind = YRN_OOB_KIND_PROGRAMMABLE;
    std::memcpy(&filters->programmable, configuration, sizeof filters->programmable);
    for (ULONG i = 0; i < YRN_OOB_STAGES; ++i) filters->stages[i] = kStages[i];
    // Rebuilt from zero on each load, one bit per port entry that needs an IPv6 match: entries 0
    // and 2 give 5. prvStageNetwork only asks whether it is zero.
    filters->ipv6Mask = 0;
    for (ULONG j = 0; j < YRN_OOB_PORT_ENTRIES; ++j)
        if (filters->programmable.ports[j].flags & YRN_OOB_PORT_NEEDS_IPV6)
            filters->ipv6Mask = static_cast<USHORT>(filters->ipv6Mask | (1u << j));
}

void hYrnOobFiltersIsEnabled(const YRN_OOB_FIXED_CONFIG* fixed, UCHAR* enabled) {
    if (fixed == nullptr || enabled == nullptr) {
        LOG_TRACE();
        return;
    }
    *enabled = (fixed->flags & YRN_OOB_F_ENABLED) ? 1 : 0;
}

void prvhYrnOobFiltersProcessRxPacket(const YRN_OOB_FIXED_CONFIG* f, const PACKET_HEADER_INFO* info, LONG vlanId,
                                      UCHAR* match, UCHAR* also) {
    *match = 0;
    *also = 0;
    const ULONG F = f->flags, H = f->alsoToHost, P = f->portEnables;
    if ((F & YRN_OOB_F_ENABLED) == 0) return;
    // Everything goes to the engine and also stays 0, so the host gets no copy.
    if (F & YRN_OOB_F_ALL_TO_ENGINE) {
        *match = 1;
        return;
    }
    const bool check = (F & YRN_OOB_F_ADDRESS_CHECK) != 0;
    if (info->etherType == YRN_ETHER_ARP) {
        if (info->arp == nullptr) return;
        const USHORT op = hYrnBe16(info->arp + kArpOperation);
        if ((F & YRN_OOB_F_ARP_REQUEST) && op == kArpRequest) {
            // The record carries 4 bytes of the target: an IPv6 filter address never matches.
            const bool target = info->arp[kArpProtocolLength] == YRN_IPV4_ADDRESS && (F & YRN_OOB_F_IPV6) == 0 &&
                                std::memcmp(&info->arpTargetAddress, f->address, YRN_IPV4_ADDRESS) == 0;
            *match = !check || target ? 1 : 0;
            if (*match && (H & YRN_OOB_H_ARP_REQUEST)) *also = 1;
        } else if ((F & YRN_OOB_F_ARP_REPLY) && op == kArpReply) {
            *match = 1;
            if (H & YRN_OOB_H_ARP_REPLY) *also = 1;
        }
        return;
    }
    if (info->etherType == YRN_ETHER_VLAN) {
        for (ULONG k = 0; k < YRN_OOB_VLAN_ENTRIES; ++k) {
            const USHORT v = f->vlans[k];
            // A negative vlanId matches no entry.
            if ((v & YRN_OOB_VLAN_VALID) == 0 || vlanId < 0 || (v & YRN_OOB_VLAN_ID_MASK) != vlanId) continue;
            *match = 1;
            // A match without a host copy does not end the loop, since a later entry for the same
            // VLAN may still ask for one. With the id in entries 0 and 2, the host bit of entry 2
            // counts too.
            if (prvBit(H, YRN_OOB_H_VLAN0 + k)) {
                *also = 1;
                return;
            }
        }
        return;
    }
    const ULONG A = prvAddressFlag(f, info);
    if (info->etherType == YRN_ETHER_IPV6 && info->ipv6 != nullptr && info->ipv6[kIpv6NextHeader] == YRN_IP_PROTO_ICMPV6 &&
        info->icmpv6 != nullptr && info->icmpv6[0] == kIcmpv6NeighborSolicitation) {
        if ((F & YRN_OOB_F_NEIGHBOR_SOLICITATION) && (!check || A == 1)) {
            *match = 1;
            if (H & YRN_OOB_H_NEIGHBOR_SOLICITATION) {
                *also = 1;
                return;
            }
        }
    }
    if (info->ipProtocol == YRN_IP_PROTO_ICMP && (info->ipv4 != nullptr || info->ipv6 != nullptr)) {
        if ((F & YRN_OOB_F_ICMP) && (!check || A == 1)) {
            *match = 1;
            if (H & YRN_OOB_H_ICMP) *also = 1;
        }
        // An ICMP packet ends here even when it did not match, so the port pairs are not tried.
        return;
    }
    const UCHAR* header = nullptr;
    if (!prvPorts(info, &header)) return;
    const ULONG tcp = info->ipProtocol == YRN_IP_PROTO_TCP ? 1 : 0;
    // Converted to host order, unlike in the programmable stage, because the fixed configuration
    // holds its ports as numbers.
    const USHORT source = hYrnBe16(header), destination = hYrnBe16(header + 2);
    for (ULONG k = 0; k < YRN_OOB_PORT_PAIRS; ++k) {
        // A pair with its address bit set is skipped when the address flag is 0; without the bit,
        // the pair takes any address.
        if (prvBit(P, YRN_OOB_P_ADDRESS0 + k) && A == 0) continue;
        // Each pair has two enable bits per direction, UDP first and TCP second. For pair 1 and
        // TCP that is bit 3 for the destination and YRN_OOB_P_SOURCE0 + 3 for the source.
        if (prvBit(P, YRN_OOB_P_SOURCE0 + 2 * k + tcp) && source == f->sourcePorts[k]) {
            *match = 1;
            if (prvBit(H, YRN_OOB_H_SOURCE_PORT0 + k)) {
                *also = 1;
                return;
            }
        }
        if (prvBit(P, 2 * k + tcp) && destination == f->destinationPorts[k]) {
            *match = 1;
            if (prvBit(H, k)) {
                *also = 1;
                return;
            }
        }
    }
}

void hYrnOobFiltersProcessRxPacket(const YRN_OOB_FIXED_CONFIG* fixed, const PACKET_HEADER_INFO* info, LONG vlanId,
                                   UCHAR* toEngine, UCHAR* toHost) {
    if (fixed == nullptr || info == nullptr || toEngine == nullptr || toHost == nullptr) {
        LOG_TRACE();
        return;
    }
    // With no match the host gets the packet. With one, the engine gets it and the host only if
    // also is set.
    UCHAR match = 0, also = 0;
    prvhYrnOobFiltersProcessRxPacket(fixed, info, vlanId, &match, &also);
    *toEngine = match;
    *toHost = match ? also : 1;
}

void hYrnOobFiltersProcessProgrammable(const YRN_OOB_FILTERS* filters, const PACKET_HEADER_INFO* info,
                                       UCHAR* toEngine, UCHAR* toHost) {
    if (filters == nullptr || info == nullptr || toEngine == nullptr || toHost == nullptr) {
        LOG_TRACE();
        return;
    }
    YRN_OOB_RUN run{info, filters, 0, 0, 0, 0};
    // Stops at the first stage that sets done. A unicast IPv4 TCP packet passes the first stage,
    // may get ipMatch 1 in the second and is decided by its ports in the third.
    for (ULONG i = 0; i < YRN_OOB_STAGES && !run.done; ++i)
        if (filters->stages[i] != nullptr) filters->stages[i](&run);
    *toEngine = run.engine;
    *toHost = run.also || !run.engine ? 1 : 0;
}
