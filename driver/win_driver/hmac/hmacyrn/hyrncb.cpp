// The engine's packet rules: a receive and a transmit set of 32 slots each
// (slot 31 the default rule), 32 counters bound to rules, cumulative status
// words, and the match report and status messages the engine reads them by.
#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacyrn/hmacyrn.h"

namespace {

constexpr ULONG kIpv4Bits = 32, kIpv6Bits = 128;
// Byte 13 of a TCP header carries the flags; the six low bits are the ones a rule can test.
constexpr ULONG kTcpFlagsAt = 13;
constexpr UCHAR kTcpFlagBits = 0x3F;
// A first-generation rule packs prefix length and invert flag into byte 1. The second generation
// moves the invert flag to byte 0, beside the IPv6 flag, because a prefix of up to 128 needs byte
// 1 to itself.
constexpr UCHAR kV1PrefixMask = 0x3F, kV1Invert = 0x80;
constexpr UCHAR kV2TypeMask = 0x3F, kV2Ipv6 = 0x40, kV2Invert = 0x80;
constexpr UCHAR kProtocolCheck = 0x01;
// A first-generation rule slot holds four address bytes, so an IPv6 address spreads over four
// consecutive slots.
constexpr ULONG kV1Ipv6Slots = 4;

// The top byte is widened to ULONG before its shift; as an int, a value of 0x80 or more would be
// shifted into the sign bit.
ULONG prvLe32(const UCHAR* p) { return static_cast<ULONG>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24); }
USHORT prvLe16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
// The type byte holds three two-bit fields: kind in bits 0-1, address condition in bits 2-3, port
// condition in bits 4-5. Type 0x36 gives kind 2, address condition 1 and port condition 3.
UCHAR prvKind(UCHAR type) { return type & 3; }
UCHAR prvAddressCondition(UCHAR type) { return (type >> 2) & 3; }
UCHAR prvPortCondition(UCHAR type) { return (type >> 4) & 3; }

// The first `bits` bits of `bytes` bytes set, in network order.
void prvPrefixMask(UCHAR* mask, ULONG bytes, ULONG bits) {
    for (ULONG i = 0; i < bytes; ++i) {
        const ULONG from = i * 8;
        // With bits = 20 over four bytes the result is FF FF F0 00: byte 2 starts at bit 16, so
        // four of its bits are set. Zero bits give an empty mask, which matches whatever address
        // the packet has.
        mask[i] = bits >= from + 8 ? 0xFF : bits <= from ? 0 : static_cast<UCHAR>(0xFF << (8 - (bits - from)));
    }
}

void prvStoreAddress(YRN_CB_RULE* r, const UCHAR* address, ULONG bytes) {
    for (ULONG i = 0; i < bytes; ++i) r->address[i] = static_cast<UCHAR>(address[i] & r->mask[i]);
}

// A first-generation IPv6 rule reaching past slot 30 has no rule bytes for
// its last slot: such a configuration is refused whole.
bool prvV1Valid(const UCHAR* cfg) {
    const ULONG W = prvLe32(cfg);
    const struct { ULONG enable, ipv6, control; } dirs[] = {
        {YRN_CB_W_RX, YRN_CB_W_RX_IPV6, YRN_CB_V1_LAYOUT.rxControl},
        {YRN_CB_W_TX, YRN_CB_W_TX_IPV6, YRN_CB_V1_LAYOUT.txControl}};
    for (const auto& d : dirs) {
        if ((W & d.enable) == 0 || (W & d.ipv6) == 0) continue;
        // IPv6 rules start at multiples of four. A rule at slot 24 ends at 27 and fits; one at 28
        // would need slot 31, the default rule's, so an action bit there fails the check.
        for (ULONG i = 0; i < YRN_CB_DEFAULT_RULE; i += kV1Ipv6Slots)
            if ((cfg[d.control + i] & YRN_CB_CTL_ACTION) && i + kV1Ipv6Slots > YRN_CB_DEFAULT_RULE) return false;
    }
    return true;
}

void prvCommonFields(YRN_CB_RULE* r, const UCHAR* rb, UCHAR type, const UCHAR* ports) {
    r->type = type;
    r->highPort = prvLe16(ports);
    r->lowPort = prvLe16(ports + 2);
    if (prvKind(type) == YRN_CB_KIND_TCP) {
        // The wanted flags are reduced to the masked ones here, because the packet's flags are
        // masked the same way before the comparison. A wanted bit outside the mask could otherwise
        // never be equal.
        r->tcpFlags = static_cast<UCHAR>(rb[2] & rb[3] & kTcpFlagBits);
        r->tcpMask = rb[3];
    }
    if (prvKind(type) == YRN_CB_KIND_IP) {
        r->protocol = rb[2];
        r->protocolCheck = rb[3] & kProtocolCheck;
    }
}

// One direction's slots. Returns nothing: the configuration was checked.
void prvFillSet(YRN_CB_RULE_SET* set, const UCHAR* cfg, ULONG control, ULONG rules, const YRN_CB_LAYOUT& layout,
                bool v2, bool v1Ipv6) {
    // The fields of a slot are written only where the configuration uses them, so the set must
    // arrive zeroed; prvSetup clears it just before.
    set->enabled = 1;
    set->capacity = YRN_CB_RULES;
    set->inUse = 0;
    ULONG i = 0;
    while (i < YRN_CB_RULES) {
        const UCHAR ctl = cfg[control + i];
        const bool action = (ctl & YRN_CB_CTL_ACTION) != 0;
        // A slot without an action is skipped, with two exceptions: a second-generation slot may
        // ask to be matched without deciding anything, and the default slot is filled in
        // regardless, since the verdict falls back on it.
        if (!action && !(v2 && (ctl & YRN_CB_CTL_V2_NO_ACTION)) && i != YRN_CB_DEFAULT_RULE) {
            ++i;
            continue;
        }
        YRN_CB_RULE* r = &set->rules[i];
        r->valid = 1;
        // A valid but inactive rule still sets its status bit and runs its counter and reports; it
        // just has no say in the verdict.
        r->active = !v2 || action || i == YRN_CB_DEFAULT_RULE ? 1 : 0;
        r->pass = (ctl & YRN_CB_CTL_STOP) ? 0 : 1;
        r->report1 = (ctl & YRN_CB_CTL_REPORT1) ? 1 : 0;
        r->report3 = (ctl & YRN_CB_CTL_REPORT3) ? 1 : 0;
        r->ipv4 = 1;
        // The default rule has no rule bytes to parse. Leaving before inUse is raised also keeps
        // it out of the matching scan.
        if (i == YRN_CB_DEFAULT_RULE) break;
        // Ends up one past the highest filled slot. Gaps below it stay invalid and are passed over
        // while matching.
        set->inUse = i + 1;
        const UCHAR* rb = cfg + rules + i * layout.ruleLength;
        ULONG advance = 1;
        if (v2) {
            const UCHAR type = rb[0] & kV2TypeMask;
            prvCommonFields(r, rb, type, rb + 20);
            r->invert = (rb[0] & kV2Invert) ? 1 : 0;
            if (prvKind(type) != YRN_CB_KIND_ANY) {
                const bool ipv6 = (rb[0] & kV2Ipv6) != 0;
                r->ipv4 = ipv6 ? 0 : 1;
                const ULONG bytes = ipv6 ? YRN_IPV6_ADDRESS : YRN_IPV4_ADDRESS;
                const ULONG max = ipv6 ? kIpv6Bits : kIpv4Bits;
                prvPrefixMask(r->mask, bytes, rb[1] < max ? rb[1] : max);
                prvStoreAddress(r, rb + 4, bytes);
            }
        } else {
            const UCHAR type = rb[0];
            prvCommonFields(r, rb, type, rb + 8);
            r->invert = (rb[1] & kV1Invert) ? 1 : 0;
            if (prvKind(type) != YRN_CB_KIND_ANY) {
                // In IPv6 mode a rule with an address is IPv6 only at slots 0, 4, 8 and so on; a
                // rule parsed at another slot is IPv4.
                const bool ipv6 = v1Ipv6 && i % kV1Ipv6Slots == 0;
                r->ipv4 = ipv6 ? 0 : 1;
                const ULONG words = ipv6 ? kV1Ipv6Slots : 1;
                UCHAR address[YRN_IPV6_ADDRESS] = {};
                for (ULONG w = 0; w < words; ++w) {
                    const UCHAR* word = rb + w * layout.ruleLength;
                    // Each word carries a prefix of its own, capped at 32 since the field can hold
                    // 63. A 48-bit IPv6 prefix is therefore written as 32, 16, 0, 0 across the
                    // four slots.
                    const ULONG prefix = word[1] & kV1PrefixMask;
                    prvPrefixMask(r->mask + w * YRN_IPV4_ADDRESS, YRN_IPV4_ADDRESS, prefix < kIpv4Bits ? prefix : kIpv4Bits);
                    std::memcpy(address + w * YRN_IPV4_ADDRESS, word + 4, YRN_IPV4_ADDRESS);
                }
                prvStoreAddress(r, address, words * YRN_IPV4_ADDRESS);
                // The next three slots were consumed as address words; stepping over them keeps
                // their bytes from being parsed as rules.
                if (ipv6) advance = kV1Ipv6Slots;
            }
        }
        i += advance;
    }
}

// Shared by both generations. The checks come before the first write, so a refused configuration
// leaves the existing filters as they were.
NTSTATUS prvSetup(const UCHAR* cfg, YRN_CB_FILTERS* f, bool v2) {
    if (cfg == nullptr || f == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    if (!v2 && !prvV1Valid(cfg)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const YRN_CB_LAYOUT& layout = v2 ? YRN_CB_V2_LAYOUT : YRN_CB_V1_LAYOUT;
    const ULONG W = prvLe32(cfg);
    // Reconfiguring live filters replaces the rules but keeps counts and status words, which
    // accumulate across configurations. Filters not yet enabled may hold arbitrary contents and
    // are cleared whole.
    if (f->enabled) {
        std::memset(&f->rx, 0, sizeof f->rx);
        std::memset(&f->tx, 0, sizeof f->tx);
        f->gateMask = 0;
    } else {
        std::memset(f, 0, sizeof *f);
    }
    const ULONG gate = (W >> YRN_CB_W_GATE_SHIFT) & YRN_CB_W_GATE_MASK;
    // The second generation supplies a bit mask of gated transmit slots. The first names one slot,
    // and only if gating is on: slot 3 becomes mask 0x8.
    f->gateMask = v2 ? gate : (W & YRN_CB_W_GATING) ? 1u << gate : 0;
    if (W & YRN_CB_W_RX) {
        prvFillSet(&f->rx, cfg, layout.rxControl, layout.rxRules, layout, v2, (W & YRN_CB_W_RX_IPV6) != 0);
        f->rx.tie = (W & YRN_CB_W_RX_TIE) ? 1 : 0;
        f->enabled = 1;
    }
    if (W & YRN_CB_W_TX) {
        prvFillSet(&f->tx, cfg, layout.txControl, layout.txRules, layout, v2, (W & YRN_CB_W_TX_IPV6) != 0);
        f->tx.tie = (W & YRN_CB_W_TX_TIE) ? 1 : 0;
        f->enabled = 1;
    }
    // Enabled is never cleared here, so filters that were already on continue past this point even
    // if the new configuration turns both directions off.
    if (!f->enabled) return STATUS_SUCCESS;
    f->reportMode = (W >> YRN_CB_W_REPORT_SHIFT) & YRN_CB_W_REPORT_MASK;
    for (ULONG j = 0; j < YRN_CB_COUNTERS; ++j) {
        const UCHAR ctl = cfg[layout.counterControl + j];
        YRN_CB_COUNTER& c = f->counters[j];
        c.enabled = ctl & YRN_CB_COUNTER_ENABLED;
        // The limit is the upper half of the word, so it is at most 0xFFFF and limit + 1 cannot
        // overflow.
        c.limit = prvLe32(cfg + layout.counterValues + 4 * j) >> 16;
        if (!c.enabled) continue;
        YRN_CB_RULE_SET& set = (ctl & YRN_CB_COUNTER_TX) ? f->tx : f->rx;
        // A counter can bind to either slot of its own even-odd pair: counter 5 goes to slot 4 or
        // 5. Counters 30 and 31 can reach slot 31, the default rule. If both counters of a pair
        // choose the same slot in the same direction, the higher one wins.
        const ULONG slot = (j & ~1u) | ((ctl & YRN_CB_COUNTER_SLOT_BIT) ? 1u : 0u);
        set.rules[slot].counterBound = 1;
        set.rules[slot].counterIndex = j;
    }
    // Set mask bits clear the matching status bits, which matters when status survived from an
    // earlier configuration.
    for (ULONG k = 0; k < YRN_CB_WORDS; ++k) f->status[k] &= ~prvLe32(cfg + layout.masks + 4 * k);
    return STATUS_SUCCESS;
}

bool prvAddressMatches(const YRN_CB_RULE* r, const PACKET_HEADER_INFO* info) {
    const UCHAR condition = prvAddressCondition(r->type);
    // Other conditions ignore the address, and with it the invert flag.
    if (condition != YRN_CB_ADDR_SOURCE && condition != YRN_CB_ADDR_DESTINATION) return true;
    const UCHAR* ip = r->ipv4 ? info->ipv4 : info->ipv6;
    // Without the IP header there is nothing to compare, so the rule fails even when inverted.
    if (ip == nullptr) return false;
    const bool source = condition == YRN_CB_ADDR_SOURCE;
    const UCHAR* a = ip + (r->ipv4 ? (source ? YRN_IPV4_SOURCE : YRN_IPV4_DESTINATION) : (source ? YRN_IPV6_SOURCE : YRN_IPV6_DESTINATION));
    const ULONG bytes = r->ipv4 ? YRN_IPV4_ADDRESS : YRN_IPV6_ADDRESS;
    bool equal = true;
    for (ULONG i = 0; i < bytes && equal; ++i) equal = (a[i] & r->mask[i]) == r->address[i];
    return r->invert ? !equal : equal;
}

// Accounts matched rule k of a direction: its counter, then its reports.
void prvAccount(YRN_CB_FILTERS* f, const YRN_CB_RULE_SET* set, ULONG k, ULONG dir, UCHAR* reportPacket,
                UCHAR* reportWords) {
    const YRN_CB_RULE& r = set->rules[k];
    bool wrapped = false;
    const ULONG j = r.counterIndex % YRN_CB_COUNTERS;
    if (r.counterBound && f->counters[j].enabled) {
        YRN_CB_COUNTER& c = f->counters[j];
        // A limit of 2 wraps on the third match: the count goes 1, 2, then back to 0. Testing with
        // >= also catches a count kept from an earlier configuration that had a higher limit.
        if (++c.count >= c.limit + 1) {
            c.count = 0;
            f->status[YRN_CB_WORD_COUNTER] |= 1u << j;
            wrapped = true;
        }
        // A counter throttles its rule: matches between wraps are counted but not reported. A rule
        // with no enabled counter reports on each match.
        if (!wrapped) return;
    }
    if (r.report1) {
        *reportWords = 1;
        f->words1[dir] |= 1u << k;
        if (wrapped) f->words1[YRN_CB_WORD_COUNTER] |= 1u << j;
    }
    if (r.report3) {
        *reportPacket = 1;
        f->words2[dir] |= 1u << k;
        if (wrapped) f->words2[YRN_CB_WORD_COUNTER] |= 1u << j;
    }
}

// Scans the slots in use without stopping at the first match, collecting pass and stop votes, and
// settles the verdict afterwards. Gated transmit rules vote separately, and their accounting waits
// until it is known whether they decide.
void prvhYrnCbFiltersProcessPacket(YRN_CB_FILTERS* f, YRN_CB_RULE_SET* set, ULONG dir, const PACKET_HEADER_INFO* info,
                                   UCHAR* reportPacket, UCHAR* reportWords, UCHAR* verdict) {
    const bool tx = dir == YRN_CB_WORD_TX;
    bool pass = false, stop = false, gatedPass = false, gatedStop = false;
    ULONG gated = 0;
    const ULONG inUse = set->inUse < YRN_CB_DEFAULT_RULE ? set->inUse : YRN_CB_DEFAULT_RULE;
    for (ULONG k = 0; k < inUse;) {
        const YRN_CB_RULE& r = set->rules[k];
        const ULONG step = f->generation == 0 && r.valid && !r.ipv4 ? kV1Ipv6Slots : 1;
        if (r.valid && prvhYrnCbFiltersComparePacket(&r, info)) {
            // Set for inactive and gated matches too, and kept across packets until something
            // clears it.
            f->status[dir] |= 1u << k;
            const bool isGated = tx && ((f->gateMask >> k) & 1);
            if (r.active) {
                if (isGated) (r.pass ? gatedPass : gatedStop) = true;
                else (r.pass ? pass : stop) = true;
            }
            if (isGated) gated |= 1u << k;
            else prvAccount(f, set, k, dir, reportPacket, reportWords);
        }
        k += step;
    }
    // A gated stop with no gated pass drops the packet, even against an ungated pass. Only then
    // are the gated matches accounted; in the other outcomes their counters and reports stay
    // untouched and the ungated votes decide.
    if (gatedStop && !gatedPass) {
        *verdict = 0;
        for (ULONG k = 0; k < YRN_CB_DEFAULT_RULE; ++k)
            if ((gated >> k) & 1) prvAccount(f, set, k, dir, reportPacket, reportWords);
    } else if (pass) {
        *verdict = stop ? static_cast<UCHAR>(set->tie) : 1;
    } else if (stop) {
        *verdict = 0;
    } else {
        // Reached when no ungated active rule matched and no gated stop prevailed. A match by an
        // inactive rule, or a gated pass alone, therefore still ends at the default rule.
        f->status[dir] |= 1u << YRN_CB_DEFAULT_RULE;
        *verdict = static_cast<UCHAR>(set->rules[YRN_CB_DEFAULT_RULE].pass);
        prvAccount(f, set, YRN_CB_DEFAULT_RULE, dir, reportPacket, reportWords);
    }
}

void prvProcess(YRN_CB_FILTERS* f, YRN_CB_RULE_SET* set, ULONG dir, const PACKET_HEADER_INFO* info,
                UCHAR* reportPacket, UCHAR* reportWords, UCHAR* verdict) {
    if (f == nullptr || info == nullptr || reportPacket == nullptr || reportWords == nullptr || verdict == nullptr) {
        LOG_TRACE();
        return;
    }
    *verdict = 1;
    // A direction that is off lets the packet pass. The report flags are only ever raised during
    // processing, so the caller must zero them beforehand.
    if (!set->enabled) return;
    // These words describe a single packet, unlike the status words, so they start empty. The
    // report message must be sent before the next packet is processed.
    std::memset(f->words1, 0, sizeof f->words1);
    std::memset(f->words2, 0, sizeof f->words2);
    prvhYrnCbFiltersProcessPacket(f, set, dir, info, reportPacket, reportWords, verdict);
}

}  // namespace

void hYrnCbFiltersInit(YRN_CB_FILTERS* filters) {
    // Clearing this one field is enough, because the next setup zeroes the whole structure when it
    // finds the filters disabled.
    if (filters != nullptr) filters->enabled = 0;
}

void hYrnCbFiltersIsEnabled(const YRN_CB_FILTERS* filters, UCHAR* enabled) {
    if (filters == nullptr || enabled == nullptr) {
        LOG_TRACE();
        return;
    }
    *enabled = filters->enabled ? 1 : 0;
}

NTSTATUS hYrnCbFiltersSetup(const UCHAR* configuration, YRN_CB_FILTERS* filters) {
    return prvSetup(configuration, filters, false);
}

NTSTATUS hYrnCbFiltersSetupV40(const UCHAR* configuration, YRN_CB_FILTERS* filters) {
    return prvSetup(configuration, filters, true);
}

// Returns 1 if the packet meets the rule's conditions. The cheap type and protocol checks come
// first and also establish that the header pointers used later are present.
UCHAR prvhYrnCbFiltersComparePacket(const YRN_CB_RULE* r, const PACKET_HEADER_INFO* info) {
    const UCHAR kind = prvKind(r->type), ports = prvPortCondition(r->type);
    // This kind looks at no IP fields. With the pair condition, the low port field is reused as an
    // EtherType to compare; with other conditions the rule matches whatever arrives.
    if (kind == YRN_CB_KIND_ANY) return ports != YRN_CB_PORT_PAIR || info->etherType == r->lowPort ? 1 : 0;
    if (info->etherType != (r->ipv4 ? YRN_ETHER_IPV4 : YRN_ETHER_IPV6)) return 0;
    const UCHAR* transport = nullptr;
    if (kind == YRN_CB_KIND_TCP) {
        if (info->ipProtocol != YRN_IP_PROTO_TCP || info->tcp == nullptr) return 0;
        transport = info->tcp;
    } else if (kind == YRN_CB_KIND_UDP) {
        if (info->ipProtocol != YRN_IP_PROTO_UDP || info->udp == nullptr) return 0;
        transport = info->udp;
    } else {
        // An IP rule takes whichever transport header exists. With neither present, the port test
        // below is skipped and the rule can still match.
        transport = info->tcp != nullptr ? info->tcp : info->udp;
    }
    if (!prvAddressMatches(r, info)) return 0;
    if (kind == YRN_CB_KIND_IP && r->protocolCheck && info->ipProtocol != r->protocol) return 0;
    if (transport != nullptr) {
        const USHORT source = hYrnBe16(transport), destination = hYrnBe16(transport + 2);
        switch (ports) {
        case YRN_CB_PORT_SOURCE_RANGE:
            // Both ends of the range belong to it, so equal low and high ports select exactly one
            // port.
            if (source < r->lowPort || source > r->highPort) return 0;
            break;
        case YRN_CB_PORT_DESTINATION_RANGE:
            if (destination < r->lowPort || destination > r->highPort) return 0;
            break;
        case YRN_CB_PORT_PAIR:
            // The pair is ordered: the source must equal the low port field and the destination
            // the high one, and the reverse direction does not match.
            if (source != r->lowPort || destination != r->highPort) return 0;
            break;
        default: break;
        }
    }
    // Transport cannot be null here, since a TCP rule already returned if the TCP header was
    // missing. A mask of 0 accepts whatever flags are set.
    if (kind == YRN_CB_KIND_TCP && (transport[kTcpFlagsAt] & r->tcpMask & kTcpFlagBits) != r->tcpFlags) return 0;
    return 1;
}

void hYrnCbFiltersProcessRxPacket(YRN_CB_FILTERS* filters, const PACKET_HEADER_INFO* info, UCHAR* reportPacket,
                                  UCHAR* reportWords, UCHAR* verdict) {
    if (filters == nullptr) {
        LOG_TRACE();
        return;
    }
    prvProcess(filters, &filters->rx, YRN_CB_WORD_RX, info, reportPacket, reportWords, verdict);
}

void hYrnCbFiltersProcessTxPacket(YRN_CB_FILTERS* filters, const PACKET_HEADER_INFO* info, UCHAR* reportPacket,
                                  UCHAR* reportWords, UCHAR* verdict) {
    if (filters == nullptr) {
        LOG_TRACE();
        return;
    }
    prvProcess(filters, &filters->tx, YRN_CB_WORD_TX, info, reportPacket, reportWords, verdict);
}

// Applies the configured clearing policy after a report. In other modes the status keeps
// accumulating until masked explicitly.
void hYrnCbFiltersUpdateGlobalCbStatus(YRN_CB_FILTERS* f) {
    if (f == nullptr) return;
    if (f->reportMode == YRN_CB_REPORT_CLEAR_ALL) {
        std::memset(f->status, 0, sizeof f->status);
    } else if (f->reportMode == YRN_CB_REPORT_CLEAR_REPORTED) {
        // Drops just the bits the last packet put in words1: status 1010 with words1 0010 leaves
        // 1000.
        for (ULONG k = 0; k < YRN_CB_WORDS; ++k) f->status[k] &= ~f->words1[k];
    }
}

// The report: the packet's Ethernet form converted straight into the
// message (room for the whole packet, 2304 bytes of it sent, its length as
// it is), in one flow allocation.
NTSTATUS prvhYrnCtrlStatesSendUXActionData(YRN_CB_FILTERS* f, PVOID packet, CURRENT_FLOW* flow, UCHAR reportPacket,
                                           UCHAR reportWords) {
    if (f == nullptr || packet == nullptr || flow == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    MDL* first = nullptr;
    ULONG total = 0;
    if (reportPacket) {
        PVOID va = nullptr;
        ULONG length = 0;
        mpdlGetFirstBufferFromPacket(static_cast<NET_BUFFER_LIST*>(packet), &first, &va, &length, &total);
        if (first == nullptr || va == nullptr || total == 0 || length > total) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
    }
    // The conversion writes the whole packet, so the allocation grows by whatever exceeds the
    // message's packet area. The request still announces the fixed length, leaving the excess
    // outside the message.
    const ULONG room = total > YRN_CB_REPORT_PACKET_ROOM ? total - YRN_CB_REPORT_PACKET_ROOM : 0;
    const ULONG size = sizeof(HAP_LONG_MSG_REQUEST) + YRN_CB_ACTION_DATA_LENGTH + room;
    auto* p = static_cast<UCHAR*>(cfAllocate(flow, size));
    if (p == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    auto* d = reinterpret_cast<YRN_CB_ACTION_DATA*>(p + sizeof(HAP_LONG_MSG_REQUEST));
    // Parts that are not requested, such as words1 without reportWords, go out as zeros rather
    // than leftover memory.
    std::memset(d, 0, YRN_CB_ACTION_DATA_LENGTH);
    if (reportPacket) {
        ULONG converted = 0;
        if (prvhYrnConstructMsgToUx(first, total, d->packet, &converted) != STATUS_SUCCESS) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        d->packetLength = converted;
        if (converted < YRN_CB_REPORT_PACKET_ROOM)
            std::memset(d->packet + converted, 0, YRN_CB_REPORT_PACKET_ROOM - converted);
        std::memcpy(d->words2, f->words2, sizeof d->words2);
    }
    std::memcpy(d->status, f->status, sizeof d->status);
    if (reportWords) std::memcpy(d->words1, f->words1, sizeof d->words1);
    const HAP_LONG_MSG_REQUEST request{YRN_LONG_MSG_CB_ACTION_DATA, YRN_CB_ACTION_DATA_LENGTH, 0, 0, nullptr};
    std::memcpy(p, &request, sizeof request);
    const NTSTATUS st = cfCreateAndPostEvent(flow, HMAC_EV_YRN_SND_LONG_MSG, 0, p, size);
    // Must follow the copies above, or the message would lose the bits being reported. It runs
    // whether or not the post succeeded, while the earlier error returns leave the status
    // untouched.
    hYrnCbFiltersUpdateGlobalCbStatus(f);
    return st;
}

void hYrnCbFiltersGetStats(const YRN_CB_FILTERS* f, YRN_CB_STATUS* out) {
    if (f == nullptr || out == nullptr) {
        LOG_TRACE();
        return;
    }
    std::memcpy(out->status, f->status, sizeof out->status);
    // Narrowing loses nothing: a count never rests above its limit's 16-bit range.
    for (ULONG j = 0; j < YRN_CB_COUNTERS; ++j) out->counts[j] = static_cast<USHORT>(f->counters[j].count);
}

void hYrnCbFiltersMaskGlobalStatusAndCounters(YRN_CB_FILTERS* f, const ULONG* masks, UCHAR resetCounters) {
    if (f == nullptr || masks == nullptr) {
        LOG_TRACE();
        return;
    }
    for (ULONG k = 0; k < YRN_CB_WORDS; ++k) f->status[k] &= ~masks[k];
    if (!resetCounters) return;
    // The counter word's mask does double duty, clearing wrap bits and choosing which counts
    // restart.
    for (ULONG j = 0; j < YRN_CB_COUNTERS; ++j)
        if ((masks[YRN_CB_WORD_COUNTER] >> j) & 1) f->counters[j].count = 0;
}

NTSTATUS prvhYrnCntrlStatesGetCbStatusRcv(HYRN_SERVICE* s, CURRENT_FLOW* flow, const YRN_CB_STATUS_ACTION_RECORD* record) {
    if (s == nullptr || flow == nullptr || record == nullptr || record->request == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    YRN_CB_FILTERS* f = &s->cbFilters;
    if (!f->enabled) return STATUS_SUCCESS;
    const auto* request = static_cast<const HAP_LONG_MSG_REQUEST*>(record->request);
    // The answer is taken before the masks are applied, so it shows the bits about to be cleared.
    // It also precedes the length check, so a malformed request still gets its status. A failed
    // post is logged and does not stop the masking.
    if (record->answer) {
        YRN_CB_STATUS status;
        hYrnCbFiltersGetStats(f, &status);
        if (hYrnPostLong(flow, YRN_LONG_MSG_CB_STATUS, &status, sizeof status) != STATUS_SUCCESS) LOG_TRACE();
    }
    if (request->data == nullptr || request->length != YRN_CB_STATUS_ACTION_LENGTH) return STATUS_WLAN_BAD_PARAMETER;
    ULONG masks[YRN_CB_WORDS];
    for (ULONG k = 0; k < YRN_CB_WORDS; ++k) masks[k] = prvLe32(static_cast<const UCHAR*>(request->data) + 4 * k);
    // Counts restart only when no answer was asked for; a request with an answer clears status
    // bits alone.
    hYrnCbFiltersMaskGlobalStatusAndCounters(f, masks, record->answer ? 0 : 1);
    return STATUS_SUCCESS;
}
