// Ethernet frames from and to NDIS and the 802.11 frames of the MAC layers:
// the send-side header parse and 802.11 header, the LLC/SNAP rules of 802.1H
// on both sides, internal frames and the sniffer's wrappers.
#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "miniport/ndis5x/mpdl5.h"

namespace {

// Rewrites frame headers in place for both directions and keeps no state between calls. On send,
// the parse finds the Ethernet header and any LLC/SNAP, the next step writes address 2 and the
// type bits, the DS or IBSS step fills addresses 1 and 3, and the LLC step appends SNAP using what
// the parse stored. On receive, one shared SNAP test decides for whole MSDUs and for A-MSDU
// subframes whether eight bytes are dropped and so where the Ethernet header lands. The sniffer
// functions overwrite bytes around a captured frame, so the buffer's limits matter there.
constexpr ULONG kAddr1 = 4, kAddr2 = 10, kAddr3 = 16;
constexpr ULONG kEthSource = 6;
constexpr ULONG kMacLen = 6;
constexpr ULONG kSnapOui = 6;  // bytes of the SNAP header before its EtherType
constexpr USHORT kPmodeType = 0x5224;   // the promiscuous-mode header's type bytes
constexpr USHORT kSniffType = 0x8861;
constexpr USHORT kSniffTypeKind2 = 0x8862;
constexpr ULONG kSniffKind2 = 2;
constexpr ULONG kSignalOffset = 95;
constexpr ULONG kNoiseUnknown = 0x7FFFFFFF;
constexpr LONG kNoiseDefault = -100;
constexpr ULONG kRate5Mbps = 50;  // 5.5 Mb/s comes back as 5: written as 55
constexpr ULONG kRate5_5 = 55;
constexpr ULONG kModeNibble = 0x0F;
constexpr ULONG kRadioFlagsBoth = 0x3;
constexpr ULONG kModeFlagPartial = 0x10;
constexpr ULONG kRadioFlagsMask = 0x1F00;

// Frame control is little-endian in the frame while EtherTypes are big-endian, so each order has
// its own helpers. Bytes 08 01 read as 0x0108 here but as 0x0801 through prvBe16. Working byte by
// byte also allows unaligned pointers.
USHORT prvFc(const UCHAR* h) { return static_cast<USHORT>(h[0] | (h[1] << 8)); }
void prvSetFc(UCHAR* h, USHORT fc) {
    h[0] = static_cast<UCHAR>(fc);
    h[1] = static_cast<UCHAR>(fc >> 8);
}
USHORT prvBe16(const UCHAR* p) { return static_cast<USHORT>((p[0] << 8) | p[1]); }
void prvSetBe16(UCHAR* p, USHORT v) {
    p[0] = static_cast<UCHAR>(v >> 8);
    p[1] = static_cast<UCHAR>(v);
}
void prvLe32(UCHAR* p, ULONG v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
}

// Consulted on both sides: send picks the bridge-tunnel header for these types, and receive
// refuses to strip an RFC 1042 header that carries one. The two uses must agree, or a frame would
// not survive the round trip.
bool prvIsTunnelType(USHORT type) { return type == ETH_TYPE_IPX || type == ETH_TYPE_AARP; }

// 802.1H: a SNAP header that is taken off on receive (the EtherType becomes
// the Ethernet type); RFC 1042 with a tunnel type keeps its LLC.
bool prvStripsSnap(const UCHAR* llc, ULONG length) {
    // The compares read six bytes and the type two more, so a shorter body is rejected before it
    // is touched. The caller then treats it as plain 802.3 data with a length field.
    if (length < SNAP_HEADER_LEN) return false;
    if (std::memcmp(llc, SNAP_BRIDGE_TUNNEL, kSnapOui) == 0) return true;
    // For example AA AA 03 00 00 00 08 00 is stripped and leaves type 0x0800, while the same six
    // bytes followed by 81 37 stay in the frame.
    return std::memcmp(llc, SNAP_RFC1042, kSnapOui) == 0 && !prvIsTunnelType(prvBe16(llc + kSnapOui));
}

// The sniffer's 802.11 header length.
ULONG prvSnifferHeaderLength(const UCHAR* h) {
    // With no frame to inspect, the plain 24-byte data header is assumed, so the wrapper below
    // still has a size to work with.
    if (h == nullptr) return DOT11_DATA_HEADER_LEN;
    const USHORT fc = prvFc(h);
    switch (fc & FC_TYPE_MASK) {
        case FC_TYPE_DATA: {
            ULONG n = DOT11_DATA_HEADER_LEN;
            // QoS control adds two bytes, and the order bit on a QoS frame announces a four-byte
            // HT control field, which gives 24, 26 or 30.
            if (fc & FC_QOS_SUBTYPE) n = (fc & FC_ORDER) ? 30 : 26;
            // Both DS bits together mean a fourth address is present, so the longest data header
            // is 30 + 6 = 36 bytes.
            if ((fc & FC_DS_BITS) == FC_DS_BITS) n += kMacLen;
            return n;
        }
        case 0:
            // Type 0 is management, where the order bit again stands for four bytes of HT control.
            return (fc & FC_ORDER) ? 28 : DOT11_DATA_HEADER_LEN;
        case FC_TYPE_CONTROL: {
            const USHORT subtype = fc & FC_SUBTYPE_MASK;
            // The four subtypes listed (PS-Poll, RTS and the two CF-End forms) carry two
            // addresses, hence 16 bytes. The others are taken as frames with a single address,
            // such as ACK and CTS, at 10 bytes.
            return (subtype == 0xA0 || subtype == 0xB0 || subtype == 0xE0 || subtype == 0xF0) ? 16 : 10;
        }
        default:
            return 10;
    }
}

}  // namespace

// ---- Send side -----------------------------------------------------------------------------

NTSTATUS mpdlParseMacHeader(NDIS_PACKET* packet, MDL** buffer, MPDL_MAC_HDR_INFO* info, ULONG* flags) {
    return mpdlParseMacHeaderNdis50(packet, buffer, info, flags);
}

// Bits are only added to the caller's flags, never cleared, so the caller must start from a
// defined value. The info record points into the packet's own buffers and is valid only as long as
// they are. Success with a zero llcLength means no LLC was located.
NTSTATUS mpdlParseMacHeaderNdis50(NDIS_PACKET* packet, MDL** buffer, MPDL_MAC_HDR_INFO* info, ULONG* flags) {
    if (buffer == nullptr || flags == nullptr || info == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // Cleared first so that the early success returns below leave payload null and llcLength zero,
    // which mpdlTxHandleLLCHeader tests.
    std::memset(info, 0, sizeof *info);
    MDL* first = nullptr;
    PVOID va = nullptr;
    ULONG length = 0, total = 0;
    mpdlGetFirstBufferFromPacket(packet, &first, &va, &length, &total);
    *buffer = first;
    if (first == nullptr || va == nullptr) {
        UTIL_ASSERT(first != nullptr);
        return STATUS_UNSUCCESSFUL;
    }
    // The Ethernet header is read from the first buffer: a frame without a
    // whole one there cannot be sent.
    if (total < ETH_HEADER_LEN || length < ETH_HEADER_LEN) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    auto* eth = static_cast<UCHAR*>(va);
    info->header = eth;
    info->headerLength = ETH_HEADER_LEN;
    info->totalLength = total;

    const UCHAR* candidate = nullptr;
    // With 14 + 8 = 22 bytes or more in the first buffer, header and LLC are contiguous and can be
    // compared directly.
    if (length >= ETH_HEADER_LEN + SNAP_HEADER_LEN) {
        candidate = eth + ETH_HEADER_LEN;
    } else if (length == ETH_HEADER_LEN) {
        // The first buffer ends exactly after the Ethernet header, so the LLC can only begin at
        // the start of the next one. A frame that has no second buffer is a bare header and still
        // valid.
        MDL* second = first->Next;
        if (second == nullptr) return STATUS_SUCCESS;
        PVOID va2 = nullptr;
        ULONG length2 = 0;
        mpdlQueryBuffer(second, &va2, &length2);
        if (va2 == nullptr || length2 < SNAP_HEADER_LEN) {
            LOG_TRACE();
            return STATUS_SUCCESS;
        }
        candidate = static_cast<const UCHAR*>(va2);
    } else {
        // An LLC split across two buffers is not looked for.
        return STATUS_SUCCESS;
    }
    // Only the three LLC bytes AA AA 03 are compared, not the OUI, so RFC 1042 and bridge-tunnel
    // headers are both recognised as the frame's own.
    if (std::memcmp(candidate, SNAP_RFC1042, 3) == 0) *flags |= MPDL_PKF_OWN_LLC;
    // When both LLC flags came in from the caller, the eight bytes are taken without looking at
    // their content. One of the two alone has no effect.
    if ((*flags & MPDL_PKF_OWN_LLC) || ((*flags & MPDL_PKF_LLC_A) && (*flags & MPDL_PKF_LLC_B))) {
        info->payload = const_cast<UCHAR*>(candidate);
        info->llcLength = SNAP_HEADER_LEN;
    }
    return STATUS_SUCCESS;
}

// The frame control bits are ORed into what the header already holds, so the caller must have
// initialised it. The destination goes to a separate buffer because its place, address 1 or
// address 3, is known only once mpdlTxSetDsAddresses chooses between infrastructure and IBSS.
NTSTATUS mpdlCreateTxMacHdrPhase1(UCHAR* header, ULONG headerSize, ULONG txFlags, const MPDL_MAC_HDR_INFO* packet,
                                  ULONG, UCHAR* destination, ULONG* headerLength) {
    if (header == nullptr || packet == nullptr || packet->header == nullptr || destination == nullptr ||
        headerLength == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    if (headerSize < DOT11_DATA_HEADER_LEN) {
        LOG_TRACE();
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    std::memcpy(header + kAddr2, packet->header + kEthSource, kMacLen);
    std::memcpy(destination, packet->header, kMacLen);
    USHORT fc = static_cast<USHORT>(prvFc(header) | FC_TYPE_DATA);
    if (txFlags & MPDL_TXF_POWER_MGMT) fc |= FC_POWER_MGMT;
    if (txFlags & MPDL_TXF_NULL_DATA) fc |= FC_NO_DATA_SUBTYPE;
    prvSetFc(header, fc);
    *headerLength = DOT11_DATA_HEADER_LEN;
    return STATUS_SUCCESS;
}

// Infrastructure frames go to the access point first: address 1 is the BSSID and address 3 the
// final destination. Address 2 is left as phase 1 wrote it. Only the exact value 1 selects the
// IBSS layout.
NTSTATUS mpdlTxSetDsAddresses(UCHAR* header, const UCHAR* bssid, const UCHAR* destination, ULONG ibss, ULONG) {
    if (header == nullptr || bssid == nullptr || destination == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (ibss == 1) return mpdlTxSetIbssAddresses(header, bssid, destination, 0);
    prvSetFc(header, static_cast<USHORT>((prvFc(header) | FC_TO_DS) & ~FC_FROM_DS));
    std::memcpy(header + kAddr1, bssid, kMacLen);
    std::memcpy(header + kAddr3, destination, kMacLen);
    return STATUS_SUCCESS;
}

// Stations in an IBSS talk directly, so both DS bits are cleared, address 1 is the destination and
// the BSSID moves to address 3.
NTSTATUS mpdlTxSetIbssAddresses(UCHAR* header, const UCHAR* bssid, const UCHAR* destination, ULONG) {
    if (header == nullptr || bssid == nullptr || destination == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    prvSetFc(header, static_cast<USHORT>(prvFc(header) & ~FC_DS_BITS));
    std::memcpy(header + kAddr1, destination, kMacLen);
    std::memcpy(header + kAddr3, bssid, kMacLen);
    return STATUS_SUCCESS;
}

NTSTATUS mpdlTxHandleLLCHeader(CURRENT_FLOW*, MPDL_TX_HEADER_RECORD* header, const MPDL_MAC_HDR_INFO* packet,
                               ULONG txFlags) {
    if (header == nullptr || header->area == nullptr || packet == nullptr || packet->header == nullptr)
        return STATUS_UNSUCCESSFUL;
    // The LLC is assembled in a local array and copied only after the room check, so a failure
    // leaves the header record and its area unchanged.
    UCHAR llc[SNAP_HEADER_LEN];
    ULONG n = 0;
    if ((txFlags & MPDL_PKF_OWN_LLC) || ((txFlags & MPDL_PKF_LLC_A) && (txFlags & MPDL_PKF_LLC_B))) {
        // The flags promise an LLC that the parse may not have located, for instance one split
        // across two buffers. The size test also protects the eight-byte local array.
        if (packet->llcLength == 0 || packet->payload == nullptr || packet->llcLength > sizeof llc) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        n = packet->llcLength;
        std::memcpy(llc, packet->payload, n);
    } else {
        const USHORT type = prvBe16(packet->header + ETH_TYPE_OFFSET);
        // An 802.3 length field: the frame goes without SNAP.
        if (type < ETH_TYPE_MIN) {
            LOG_TRACE();
            return STATUS_SUCCESS;
        }
        // Type 0x0800 yields AA AA 03 00 00 00 08 00, while IPX yields AA AA 03 00 00 F8 81 37.
        // The receive side strips both of these forms.
        std::memcpy(llc, prvIsTunnelType(type) ? SNAP_BRIDGE_TUNNEL : SNAP_RFC1042, kSnapOui);
        prvSetBe16(llc + kSnapOui, type);
        n = SNAP_HEADER_LEN;
    }
    // headerLength is compared with areaSize first because the subtraction is unsigned and would
    // wrap to a huge amount of room. With an area of 64 and 60 used, 4 bytes are left and an
    // 8-byte SNAP header is refused.
    if (header->headerLength > header->areaSize || header->areaSize - header->headerLength < n ||
        header->remainingLength < n) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    std::memcpy(header->area + header->headerLength, llc, n);
    header->headerLength += n;
    header->totalLength += n;
    header->remainingLength -= n;
    return STATUS_SUCCESS;
}

// ---- Receive side ------------------------------------------------------------------------------

NTSTATUS mpdlRxSwapToFromDsAddresses(UCHAR** payload, USHORT* payloadLength, const UCHAR* header, ULONG) {
    if (payload == nullptr || *payload == nullptr || payloadLength == nullptr || header == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    UCHAR* p = *payload;
    ULONG n = *payloadLength;
    // The Ethernet header is written over the end of the 802.11 header.
    if (p < header + DOT11_DATA_HEADER_LEN) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The new Ethernet header can cover addresses 2 and 3: with a 24-byte header and no SNAP it
    // starts at offset 24 - 14 = 10. The addresses are therefore copied out before anything is
    // written.
    UCHAR da[kMacLen], sa[kMacLen];
    std::memcpy(da, header + kAddr1, kMacLen);
    std::memcpy(sa, header + ((prvFc(header) & FC_DS_BITS) ? kAddr3 : kAddr2), kMacLen);
    UCHAR type[2];
    // Take a 100-byte payload. With SNAP, n becomes 92 and the frame starts 6 bytes before the old
    // payload with length 106. Without it, the type field holds the length 100 and the frame
    // starts 14 bytes before, with length 114.
    if (prvStripsSnap(p, n)) {
        std::memcpy(type, p + kSnapOui, 2);
        p += SNAP_HEADER_LEN;
        n -= SNAP_HEADER_LEN;
    } else {
        prvSetBe16(type, static_cast<USHORT>(n));
    }
    // The result is returned in a USHORT. The check comes before the first write, so a failure
    // leaves payload, length and buffer as they were.
    if (n + ETH_HEADER_LEN > 0xFFFF) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    p -= ETH_HEADER_LEN;
    n += ETH_HEADER_LEN;
    std::memcpy(p, da, kMacLen);
    std::memcpy(p + kEthSource, sa, kMacLen);
    std::memcpy(p + ETH_TYPE_OFFSET, type, 2);
    *payload = p;
    *payloadLength = static_cast<USHORT>(n);
    return STATUS_SUCCESS;
}

// The original subframe header does not survive when SNAP is removed: bytes 8 to 19 are
// overwritten, including the length field at 12. A caller walking an A-MSDU must work out where
// the next subframe begins before this call. The returned length does not include padding between
// subframes.
NTSTATUS mpdlCreatePayloadFromAMSDU(UCHAR* subframe, ULONG available, UCHAR** frame, ULONG* frameLength) {
    if (subframe == nullptr || frame == nullptr || frameLength == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The subframe's length field is the receiver's only measure: it must lie
    // within what was received.
    if (available < ETH_HEADER_LEN) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG length = prvBe16(subframe + ETH_TYPE_OFFSET);
    // The earlier test guarantees that available is at least 14, so the subtraction cannot wrap.
    if (length > available - ETH_HEADER_LEN) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const UCHAR* llc = subframe + ETH_HEADER_LEN;
    // A subframe with length 100 and a SNAP header becomes a frame that starts 8 bytes in and is
    // 100 - 8 + 14 = 106 bytes long.
    if (prvStripsSnap(llc, length)) {
        // DA and SA move up against the EtherType, which is already in place.
        std::memmove(subframe + SNAP_HEADER_LEN, subframe, ETH_TYPE_OFFSET);
        *frame = subframe + SNAP_HEADER_LEN;
        *frameLength = length - SNAP_HEADER_LEN + ETH_HEADER_LEN;
    } else {
        *frame = subframe;
        *frameLength = length + ETH_HEADER_LEN;
    }
    return STATUS_SUCCESS;
}

// Builds an 802.3 frame whose type field is the payload length, which is why length may not exceed
// 0xFFFF. On success the caller owns the buffer and returns it, with the reported length, through
// mpdlFreeInternalDataPacket. A failed allocation is also reported as STATUS_WLAN_BAD_PARAMETER.
NTSTATUS mpdlConstructInternalDataPacket(const UCHAR* source, const UCHAR* destination, const UCHAR* payload,
                                         ULONG length, ULONG, UCHAR** buffer, ULONG* bufferLength) {
    if (source == nullptr || destination == nullptr || buffer == nullptr || bufferLength == nullptr ||
        (payload == nullptr && length != 0) || length > 0xFFFF)
        return STATUS_WLAN_BAD_PARAMETER;
    const ULONG total = length + ETH_HEADER_LEN;
    UCHAR* b = nullptr;
    OS_MEM_ALLOC(&b, total, 0, PoolTag("_U32"));
    if (b == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    std::memset(b, 0, total);
    std::memcpy(b, destination, kMacLen);
    std::memcpy(b + kEthSource, source, kMacLen);
    prvSetBe16(b + ETH_TYPE_OFFSET, static_cast<USHORT>(length));
    if (length != 0) std::memcpy(b + ETH_HEADER_LEN, payload, length);
    *buffer = b;
    *bufferLength = total;
    return STATUS_SUCCESS;
}

void mpdlFreeInternalDataPacket(UCHAR* buffer, ULONG bufferLength) {
    if (buffer != nullptr) OS_MEM_FREE(buffer, bufferLength, 0);
}

// ---- Promiscuous-mode frames --------------------------------------------------------------

NTSTATUS mpdlCreateISVPmode8023Header(UCHAR** frame, ULONG* frameLength, ULONG* headerSize) {
    if (frame == nullptr || *frame == nullptr || frameLength == nullptr || headerSize == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    // At least 18 + 14 = 32 bytes are needed, so that the new header fits entirely within what
    // remains. A 100-byte frame comes back as 82 bytes, its first 14 replaced by the header.
    if (*frameLength < MPDL_PMODE_STRIP + MPDL_PMODE_HEADER) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR* p = *frame + MPDL_PMODE_STRIP;
    std::memcpy(p, MPDL_PROMISCUOUS_ADDRESS, kMacLen);
    std::memcpy(p + kEthSource, MPDL_PROMISCUOUS_ADDRESS, kMacLen);
    prvSetBe16(p + ETH_TYPE_OFFSET, kPmodeType);
    *frame = p;
    *frameLength -= MPDL_PMODE_STRIP;
    *headerSize = MPDL_PMODE_HEADER;
    return STATUS_SUCCESS;
}

// Layout of the result: a 20-byte wrapper, optionally the 802.11 header, optionally the body, then
// a 40-byte trailer. Everything is written in place, so the record must describe a buffer with
// room before and after the frame. On failure neither the record nor the buffer is changed.
NTSTATUS mpdlCreateISVPmodeWrap(MPDL_SNIFFER_RECORD* r, ULONG copyLimit, ULONG flags, ULONG kind,
                                ULONG* headerSize) {
    if (r == nullptr || headerSize == nullptr || r->bufferStart == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const ULONG h = prvSnifferHeaderLength(r->frame);
    // Without a frame the position is chosen so that a wrapper placed before it starts exactly at
    // bufferStart.
    UCHAR* frame = r->frame != nullptr ? r->frame : r->bufferStart + MPDL_SNIFF_WRAP;
    UCHAR* wrap;
    ULONG size;
    if (flags & MPDL_SNIFF_KEEP_HEADER) {
        wrap = frame - MPDL_SNIFF_WRAP;
        size = h + MPDL_SNIFF_WRAP;
    } else {
        // When the header is dropped, the wrapper is laid over its last 20 bytes so that it ends
        // where the body begins. For a 10-byte header it reaches 10 bytes in front of the frame.
        wrap = frame + h - MPDL_SNIFF_WRAP;
        size = MPDL_SNIFF_WRAP;
    }
    ULONG copied = 0;
    if (flags & MPDL_SNIFF_KEEP_PAYLOAD) {
        if (r->length < h) LOG_TRACE();
        const ULONG body = r->length > h ? r->length - h : 0;
        // A 24-byte header, a 100-byte body and a limit of 1000 with both keep flags give size 20
        // + 24 + 100 = 144, and 184 with the trailer.
        size += body < copyLimit ? body : copyLimit;
        copied = copyLimit < r->length ? copyLimit : r->length;
    }
    const ULONG total = size + MPDL_SNIFF_TRAILER;
    // Wrapper and trailer stay inside the receive buffer.
    if (wrap < r->bufferStart || static_cast<ULONG>(wrap - r->bufferStart) > r->bufferLength ||
        r->bufferLength - static_cast<ULONG>(wrap - r->bufferStart) < total || total > 0xFFFF) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The trailer follows the kept bytes directly, so when the limit cuts the body it overwrites
    // what comes after the cut. Zeroing it first makes each field not filled below read as zero.
    UCHAR* t = wrap + size;
    std::memset(t, 0, MPDL_SNIFF_TRAILER);
    std::memcpy(wrap, MPDL_PROMISCUOUS_ADDRESS, kMacLen);
    std::memcpy(wrap + kEthSource, MPDL_PROMISCUOUS_ADDRESS, kMacLen);
    const USHORT type = kind == kSniffKind2 ? kSniffTypeKind2 : kSniffType;
    // Type and lengths in this wrapper are stored low byte first, unlike the type in the plain
    // promiscuous header: 0x8861 is written as 61 88.
    wrap[12] = static_cast<UCHAR>(type);
    wrap[13] = static_cast<UCHAR>(type >> 8);
    wrap[14] = static_cast<UCHAR>(copied);
    wrap[15] = static_cast<UCHAR>(copied >> 8);
    wrap[16] = static_cast<UCHAR>(total);
    wrap[17] = static_cast<UCHAR>(total >> 8);

    prvLe32(t, r->radioWord);
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    // System time in 100 ns units, split into low and high words.
    prvLe32(t + 4, static_cast<ULONG>(now.QuadPart));
    prvLe32(t + 8, static_cast<ULONG>(static_cast<ULONGLONG>(now.QuadPart) >> 32));
    if (flags & MPDL_SNIFF_RADIO) {
        // A signal of 40 is written as 40 - 95 = -55 dBm. Zero means unknown, and the field then
        // keeps its cleared value.
        if (r->signal != 0) prvLe32(t + 12, static_cast<ULONG>(static_cast<LONG>(r->signal) - static_cast<LONG>(kSignalOffset)));
        prvLe32(t + 20, r->noise == kNoiseUnknown ? static_cast<ULONG>(kNoiseDefault) : r->noise);
        ULONG rate = utilUCodeRateToMbps(r->rateCode) * 10;
        if (rate == kRate5Mbps) rate = kRate5_5;
        prvLe32(t + 28, rate);
        ULONG mode = r->mode & kModeNibble;
        // Bit 0x10 is set unless both low radio flags are present. Mode 2 with radio flags 0x101
        // gives 0x112, with 0x103 it gives 0x102.
        if ((r->radioFlags & kRadioFlagsBoth) != kRadioFlagsBoth) mode |= kModeFlagPartial;
        mode |= r->radioFlags & kRadioFlagsMask;
        prvLe32(t + 32, mode);
        t[37] = r->signal;
        t[38] = r->signalB;
    }
    t[36] = r->channel;
    // From here the record describes the wrapped frame. A second call would read the wrapper as an
    // 802.11 header.
    r->frame = wrap;
    r->length = total;
    *headerSize = MPDL_PMODE_HEADER;
    return STATUS_SUCCESS;
}
