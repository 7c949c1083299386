// The NDIS-version layer's 802.11 header and frame routines on NDIS 6 lists.
#include <cstring>

#include "log.h"
#include "mpdl.h"
#include "osmem.h"
#include "wlanstatus.h"

namespace {

// Offsets into the 802.11 header: two bytes of frame control, two of duration, then three six-byte
// addresses at 4, 10 and 16. The third ends at 22, so 24 bytes of header always hold them all.
constexpr ULONG kAddr1 = 4, kAddr2 = 10, kAddr3 = 16;
constexpr ULONG kFcDuration = 2;

// Frame control is little-endian on the wire. Building it from bytes needs no alignment: 08 01
// reads as 0x0108, a data frame with FC_TO_DS set.
USHORT prvFc(const UCHAR* h) { return static_cast<USHORT>(h[0] | (h[1] << 8)); }
void prvSetFc(UCHAR* h, USHORT fc) {
    h[0] = static_cast<UCHAR>(fc);
    h[1] = static_cast<UCHAR>(fc >> 8);
}
// Uses memmove because a source may be another address of the same header.
void prvCopyAddr(UCHAR* dst, const UCHAR* src) { std::memmove(dst, src, 6); }

constexpr ULONG kInternalHeader = 24;
constexpr ULONG kSavedRecord = 8;  // the record list information entry 1 points to
constexpr int kCopyAllocationSize = 0;  // net buffer reserved word: a copy's buffer size
// Values that can be carried over as they stand. The IPsecOffloadV1NetBufferListInfo slot is left
// out because it holds a pointer, whose target has to be duplicated.
constexpr NDIS_NET_BUFFER_LIST_INFO kCopiedInfo[] = {
    TcpIpChecksumNetBufferListInfo, TcpLargeSendNetBufferListInfo, Ieee8021QNetBufferListInfo,
    NetBufferListFrameType};

}  // namespace

NTSTATUS mpdlParseMacHeader(NET_BUFFER_LIST* list, MDL** mdl, MPDL_MAC_HDR_INFO* info,
                            ULONG* flags) {
    return mpdlParseMacHeaderNdis60(list, mdl, info, flags);
}

// Finds header, payload and LLC length from the first MDL and at most the one after it. The flags
// are both input and output: the caller's bits decide whether the LLC is examined, and
// MPDL_TXF_OWN_SNAP is added when the driver's own OUI is found. Nothing is copied, so the
// pointers in info are good only as long as the packet's buffers.
NTSTATUS mpdlParseMacHeaderNdis60(NET_BUFFER_LIST* list, MDL** mdl, MPDL_MAC_HDR_INFO* info,
                                  ULONG* flags) {
    if (mdl == nullptr || flags == nullptr || info == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    PVOID va = nullptr;
    ULONG available = 0, total = 0;
    mpdlGetFirstBufferFromPacket(list, mdl, &va, &available, &total);
    if (*mdl == nullptr) {
        UTIL_ASSERT(*mdl != nullptr);
        return STATUS_UNSUCCESSFUL;
    }
    auto* header = static_cast<UCHAR*>(va);
    info->header = header;
    info->totalLength = total;
    info->payload = nullptr;
    info->llcLength = 0;
    // The frame control itself must be there before it is read.
    info->headerLength = (header != nullptr && available >= 2) ? mpdlMacHeaderLength(header) : 24;
    // The LLC checks below read up to six payload bytes and a SNAP header is eight, so eight must
    // follow the header in this buffer: a 24-byte header needs 32 available. Otherwise the payload
    // is looked for at the start of the next MDL, under the same eight-byte minimum.
    if (header != nullptr && available >= info->headerLength + 8) {
        info->payload = header + info->headerLength;
    } else {
        MDL* next = (*mdl)->Next;
        PVOID nva = nullptr;
        ULONG nlen = 0;
        if (next != nullptr) mpdlQueryBuffer(next, &nva, &nlen);
        if (next != nullptr && nlen > 7)
            info->payload = static_cast<UCHAR*>(nva);
        else
            LOG_TRACE();
    }
    // With MPDL_TXF_NO_LLC, or with no payload found, llcLength keeps the zero set above.
    if (info->payload != nullptr && !(*flags & MPDL_TXF_NO_LLC)) {
        const UCHAR* p = info->payload;
        // The first buffer may end inside the header: read and write only what it holds.
        const USHORT fc = available >= 2 ? prvFc(header) : 0;
        // A frame without a data body has no LLC header, so its bytes must not be matched against
        // the patterns below.
        if ((*flags & MPDL_TXF_NULL_DATA) || (fc & FC_NO_DATA_SUBTYPE)) {
            info->llcLength = 0;
        } else if (p[0] == 0xAA && p[1] == 0xAA && p[2] == 0x03) {
            // Three bytes of LLC plus five of SNAP: a three-byte OUI, compared next, and a
            // two-byte ether type.
            info->llcLength = 8;
            if (std::memcmp(p + 3, MPDL_OWN_OUI, 3) == 0) {
                *flags |= MPDL_TXF_OWN_SNAP;
                // The duration is rewritten in the packet's own header, not in a copy. It becomes
                // 1000, or 0x03E8, stored low byte first as E8 03.
                if (available >= kFcDuration + 2) {
                    header[kFcDuration] = static_cast<UCHAR>(1000 & 0xFF);
                    header[kFcDuration + 1] = static_cast<UCHAR>(1000 >> 8);
                }
            }
        } else if (p[0] == 0xE0 && p[1] == 0xE0 && p[2] == 0x03) {
            info->llcLength = 3;
        } else if (p[0] == 0xFF && p[1] == 0xFF) {
            info->llcLength = 2;
        } else {
            // An unrecognised payload is not an error: the caller gets success with llcLength 0,
            // and the length assertions below are skipped.
            LOG_TRACE();
            return STATUS_SUCCESS;
        }
    }
    UTIL_ASSERT(total >= info->headerLength + info->llcLength);
    UTIL_ASSERT(total <= MPDL_MAX_MPDU);
    return STATUS_SUCCESS;
}

// Copies the parsed header into the transmit buffer, reports the frame's final destination if
// asked, and adds flag-driven bits to the copy only. The packet's own header stays as it was.
NTSTATUS mpdlCreateTxMacHdrPhase1(UCHAR* out, ULONG size, ULONG txFlags,
                                  const MPDL_MAC_HDR_INFO* packet, ULONG ibss, UCHAR* destination,
                                  ULONG* headerLength) {
    // The address reads below go up to offset 22, so a shorter buffer is refused whatever
    // headerLength says.
    if (size < 24) return STATUS_WLAN_LENGTH_MISMATCH;
    if (out == nullptr || packet == nullptr || packet->header == nullptr || headerLength == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    // Never copy more header than the buffer holds.
    if (packet->headerLength > size) return STATUS_WLAN_LENGTH_MISMATCH;
    std::memcpy(out, packet->header, packet->headerLength);
    *headerLength = packet->headerLength;
    USHORT fc = prvFc(out);
    // The destination is chosen from the frame control as copied, before the flag bits are added.
    // Toward the distribution system, address 1 is the access point and address 3 the final
    // receiver: 0x0108 takes address 3, while 0x0208 takes address 1. MPDL_TXF_INTERNAL packets
    // use address 1 regardless.
    if (destination != nullptr) {
        if (txFlags & MPDL_TXF_INTERNAL) {
            prvCopyAddr(destination, out + kAddr1);
        } else if ((fc & ~FC_FROM_DS) != 0) {
            prvCopyAddr(destination, out + ((fc & FC_TO_DS) ? kAddr3 : kAddr1));
        } else {
            // Reached only when no bit but FC_FROM_DS is set. Without ibss the caller's
            // destination is left unwritten, though the call still succeeds.
            UTIL_ASSERT(ibss);
            if (ibss) prvCopyAddr(destination, out + kAddr3);
        }
    }
    if (txFlags & MPDL_TXF_POWER_MGMT) fc |= FC_POWER_MGMT;
    if (txFlags & MPDL_TXF_NULL_DATA) fc |= FC_NO_DATA_SUBTYPE;
    prvSetFc(out, fc);
    return STATUS_SUCCESS;
}

// Sets the DS bits and addresses 1 and 3 together, since the bits decide what each address means.
// Address 2, the sender, is left alone. The selectors are compared with exactly 1 and ibss wins;
// if neither matches, the header is unchanged and the result is still success.
NTSTATUS mpdlTxSetDsAddresses(UCHAR* h, const UCHAR* bssid, const UCHAR* dest, ULONG ibss,
                              ULONG infrastructure) {
    USHORT fc = prvFc(h);
    if (ibss == 1) {
        prvSetFc(h, static_cast<USHORT>(fc & ~(FC_TO_DS | FC_FROM_DS)));
        prvCopyAddr(h + kAddr1, dest);
        prvCopyAddr(h + kAddr3, bssid);
    } else if (infrastructure == 1) {
        prvSetFc(h, static_cast<USHORT>((fc | FC_TO_DS) & ~FC_FROM_DS));
        // Address 1 is written first, so dest must not point at address 1 of this same header.
        prvCopyAddr(h + kAddr1, bssid);
        prvCopyAddr(h + kAddr3, dest);
    }
    return STATUS_SUCCESS;
}

NTSTATUS mpdlTxSetIbssAddresses(UCHAR* h, const UCHAR* bssid, const UCHAR* dest, ULONG flag) {
    if (flag == 1) return mpdlTxSetDsAddresses(h, bssid, dest, 1, 0);
    return STATUS_SUCCESS;
}

// Turns the header into a from-DS one: the old address 2 becomes address 3, and a2 and a1 take
// places 2 and 1. Addresses (R, S, X) become (a1, a2, S).
NTSTATUS mpdlTxSetFromDsAddresses(UCHAR* h, const UCHAR* a2, const UCHAR* a1) {
    UCHAR n2[6], n1[6];
    // Both inputs are saved first, as they may point into the header being rewritten.
    prvCopyAddr(n2, a2);
    prvCopyAddr(n1, a1);
    // Has to come before address 2 is overwritten, or the original sender would be lost.
    prvCopyAddr(h + kAddr3, h + kAddr2);
    prvSetFc(h, static_cast<USHORT>((prvFc(h) | FC_FROM_DS) & ~FC_TO_DS));
    prvCopyAddr(h + kAddr2, n2);
    prvCopyAddr(h + kAddr1, n1);
    // Equal receiver and transmitter addresses are reported as failure, but the header has already
    // been rewritten by then.
    return std::memcmp(n1, n2, 6) == 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

// Rotates the three addresses to match the flipped DS bits. A to-DS frame holds (BSSID, source,
// destination) and leaves as (destination, BSSID, source). Any flag but 1 leaves the frame
// untouched.
NTSTATUS mpdlRxSwapToFromDsAddresses(UCHAR* h, ULONG flag) {
    if (flag != 1) return STATUS_SUCCESS;
    prvSetFc(h, static_cast<USHORT>((prvFc(h) | FC_FROM_DS) & ~FC_TO_DS));
    // Each address is both read and overwritten in the rotation, so all three are saved before the
    // first write.
    UCHAR a1[6], a2[6], a3[6];
    prvCopyAddr(a1, h + kAddr1);
    prvCopyAddr(a2, h + kAddr2);
    prvCopyAddr(a3, h + kAddr3);
    prvCopyAddr(h + kAddr1, a3);
    prvCopyAddr(h + kAddr3, a2);
    prvCopyAddr(h + kAddr2, a1);
    return STATUS_SUCCESS;
}

// Builds a data frame in one pool buffer: a 24-byte header, then the payload. On success the
// caller owns the buffer and releases it with mpdlFreeInternalDataPacket, passing the returned
// length. On failure neither output is written. The limit on length also keeps length + 24 from
// wrapping.
NTSTATUS mpdlConstructInternalDataPacket(const UCHAR* source, const UCHAR* destination,
                                         const UCHAR* payload, ULONG length, ULONG txFlags,
                                         UCHAR** buffer, ULONG* bufferLength) {
    if (buffer == nullptr || bufferLength == nullptr || source == nullptr || destination == nullptr ||
        (payload == nullptr && length != 0) || length > MPDL_MAX_MPDU)
        return STATUS_WLAN_BAD_PARAMETER;
    UCHAR* b = nullptr;
    OS_MEM_ALLOC(&b, length + kInternalHeader, 0, PoolTag("_U32"));
    if (b == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // Clears the fields not set below: duration, address 3 and sequence control stay zero.
    std::memset(b, 0, length + kInternalHeader);
    // FC_TYPE_DATA with both DS bits clear.
    USHORT fc = 0x0008;
    if (txFlags & MPDL_TXF_POWER_MGMT) fc |= FC_POWER_MGMT;
    if (txFlags & MPDL_TXF_NULL_DATA) fc |= FC_NO_DATA_SUBTYPE;
    prvSetFc(b, fc);
    prvCopyAddr(b + kAddr1, destination);
    prvCopyAddr(b + kAddr2, source);
    if (length != 0) std::memcpy(b + kInternalHeader, payload, length);
    *buffer = b;
    *bufferLength = length + kInternalHeader;
    return STATUS_SUCCESS;
}

// The length is the one returned at construction, header included. A null buffer is ignored by
// OsMemFree.
void mpdlFreeInternalDataPacket(UCHAR* buffer, ULONG bufferLength) {
    OS_MEM_FREE(buffer, bufferLength, 0);
}

// Appends the LLC bytes to the header area and moves their length from remainingLength to the
// header and total lengths. A zero flag is answered with failure, not treated as nothing to do.
NTSTATUS mpdlTxHandleLLCHeader(ULONG flag, MPDL_TX_HEADER_RECORD* h, const MPDL_LLC_RECORD* llc) {
    if (flag == 0 || h == nullptr || llc == nullptr || h->area == nullptr) return STATUS_UNSUCCESSFUL;
    // The header area is fixed: appending past it would overrun the record.
    if (llc->length > h->areaSize || h->headerLength > h->areaSize - llc->length ||
        llc->length > h->remainingLength)
        return STATUS_UNSUCCESSFUL;
    // The checks first established that the LLC length is at most areaSize, so their subtraction
    // cannot wrap. With areaSize 64 and 8 LLC bytes, headerLength may be at most 56.
    if (llc->length != 0) std::memcpy(h->area + h->headerLength, llc->bytes, llc->length);
    h->headerLength += llc->length;
    h->totalLength += llc->length;
    h->remainingLength -= llc->length;
    return STATUS_SUCCESS;
}

// Flattens the first net buffer of the source into one contiguous buffer behind a single MDL,
// whatever MDL chain the source had. The source is not changed. On success the caller owns the
// copy and frees it with mpdlFreeCopiedOrInternalWlanPacket; on failure past the argument check,
// copy is null.
NTSTATUS mpdlCopyWlanPacketToTxInternal(NDIS_HANDLE handle, NDIS_HANDLE pool,
                                        NET_BUFFER_LIST* source, NET_BUFFER_LIST** copy) {
    if (handle == nullptr || pool == nullptr || source == nullptr || copy == nullptr ||
        NET_BUFFER_LIST_FIRST_NB(source) == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    *copy = nullptr;
    NET_BUFFER* snb = NET_BUFFER_LIST_FIRST_NB(source);
    const ULONG length = NET_BUFFER_DATA_LENGTH(snb);
    if (length == 0) return STATUS_UNSUCCESSFUL;
    // Declared ahead of the first goto, because C++ does not let a jump pass an initialisation.
    // The null values tell the fail path what exists.
    UCHAR* data = nullptr;
    UCHAR* saved = nullptr;
    MDL* mdl = nullptr;
    NET_BUFFER_LIST* list = nullptr;
    ULONG copied = 0;
    OS_MEM_ALLOC(&data, length, 0, PoolTag("_U33"));
    if (data == nullptr) goto fail;
    mdl = NdisAllocateMdl(handle, data, length);
    if (mdl == nullptr) goto fail;
    list = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 0, length);
    if (list == nullptr) goto fail;
    NdisCopyFromNetBufferToNetBuffer(NET_BUFFER_LIST_FIRST_NB(list), 0, length, snb, 0, &copied);
    UTIL_ASSERT(copied == length);
    // A short copy would leave uninitialised bytes at the end of the buffer.
    if (copied != length) goto fail;
    NET_BUFFER_CURRENT_MDL_OFFSET(NET_BUFFER_LIST_FIRST_NB(list)) = 0;
    NET_BUFFER_LIST_FIRST_NB(list)->DataOffset = 0;
    NET_BUFFER_DATA_LENGTH(NET_BUFFER_LIST_FIRST_NB(list)) = length;
    // The data length may be rewritten later (mpdlSetPacketLength): the free
    // needs the size the buffer was allocated with.
    NET_BUFFER_LIST_FIRST_NB(list)->MiniportReserved[kCopyAllocationSize] =
        reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(length));
    list->Flags = source->Flags;
    NET_BUFFER_LIST_STATUS(list) = NET_BUFFER_LIST_STATUS(source);
    for (NDIS_NET_BUFFER_LIST_INFO i : kCopiedInfo)
        NET_BUFFER_LIST_INFO(list, i) = NET_BUFFER_LIST_INFO(source, i);
    // The record is duplicated so that each list frees its own; sharing the pointer would release
    // it twice.
    if (PVOID record = NET_BUFFER_LIST_INFO(source, IPsecOffloadV1NetBufferListInfo)) {
        OS_MEM_ALLOC(&saved, kSavedRecord, 0, PoolTag("_U41"));
        if (saved == nullptr) goto fail;
        std::memcpy(saved, record, kSavedRecord);
    }
    // Stored even when null, since the free routine takes any non-null value here as a record to
    // release.
    NET_BUFFER_LIST_INFO(list, IPsecOffloadV1NetBufferListInfo) = saved;
    *copy = list;
    return STATUS_SUCCESS;
// Undone in reverse order of creation. The saved record needs no release, because the last jump
// here is the one taken when its own allocation failed.
fail:
    if (list != nullptr) NdisFreeNetBufferList(list);
    if (mdl != nullptr) NdisFreeMdl(mdl);
    if (data != nullptr) OS_MEM_FREE(data, length, 0);
    return STATUS_UNSUCCESSFUL;
}

// Releases the data buffer, MDL, saved record and list, in that order: the buffer's address and
// size are read through the MDL and net buffer, so those must outlive it. Only the current MDL of
// the first net buffer is handled.
NTSTATUS mpdlFreeCopiedOrInternalWlanPacket(NET_BUFFER_LIST* list) {
    if (list == nullptr) return STATUS_SUCCESS;
    NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(list);
    MDL* mdl = nb != nullptr ? NET_BUFFER_CURRENT_MDL(nb) : nullptr;
    if (mdl != nullptr) {
        // A copy knows its allocation size; any other packet's buffer is its MDL's.
        const auto kept = reinterpret_cast<ULONG_PTR>(nb->MiniportReserved[kCopyAllocationSize]);
        const ULONG size = kept != 0 ? static_cast<ULONG>(kept) : MmGetMdlByteCount(mdl);
        OS_MEM_FREE(mdl->MappedSystemVa, size, 0);
        NdisFreeMdl(mdl);
    }
    if (PVOID saved = NET_BUFFER_LIST_INFO(list, IPsecOffloadV1NetBufferListInfo))
        OS_MEM_FREE(saved, kSavedRecord, 0);
    NdisFreeNetBufferList(list);
    return STATUS_SUCCESS;
}

// Rebuilds one A-MSDU subframe as a frame of its own: the enclosing frame's header, then the
// subframe's body with its LLC header. The mpduHeader must have 26 readable bytes. The subframe
// header starts with destination and source addresses of six bytes each, then a length.
NTSTATUS mpdlCreatePayloadFromAMSDU(const UCHAR* subframeHeader, const UCHAR* mpduHeader,
                                    const UCHAR* body, ULONG bodyLength, UCHAR** buffer,
                                    ULONG* length) {
    if (subframeHeader == nullptr || mpduHeader == nullptr || body == nullptr || buffer == nullptr ||
        length == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    // The subframe's length comes from the frame: it must fit the buffer.
    if (bodyLength > MPDL_AMSDU_BUFFER - MPDL_AMSDU_HEADER) {
        // With a 4096-byte buffer and a 26-byte header, the largest body is 4070 bytes.
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    // Only a bridge-tunnel header, or an RFC 1042 header that is not one of the
    // two ether types bridged with the tunnel, starts an MSDU we hand on.
    static const UCHAR kBridgeTunnel[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0xF8};
    static const UCHAR kRfc1042[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
    // The tunnel check reads six bytes, but the RFC 1042 check also reads the ether type at 6 and
    // 7, hence its minimum of eight.
    const bool tunnel = bodyLength >= 6 && std::memcmp(body, kBridgeTunnel, 6) == 0;
    const bool rfc1042 = bodyLength >= 8 && std::memcmp(body, kRfc1042, 6) == 0 &&
                         !((body[6] == 0x81 && body[7] == 0x37) || (body[6] == 0x80 && body[7] == 0xF3));
    if (!tunnel && !rfc1042) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR* b = nullptr;
    // The full fixed size is requested from the lookaside path whatever the body length, because
    // mpdlFreePayloadOfAMSDU frees with that same size and flag.
    OS_MEM_ALLOC(&b, MPDL_AMSDU_BUFFER, 1, PoolTag("_U42"));
    if (b == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(b, 0, MPDL_AMSDU_BUFFER);
    std::memcpy(b, mpduHeader, MPDL_AMSDU_HEADER);
    // Address 3 is replaced by the subframe's own source address, which starts at offset 6, after
    // its destination.
    prvCopyAddr(b + kAddr3, subframeHeader + 6);
    std::memcpy(b + MPDL_AMSDU_HEADER, body, bodyLength);
    *buffer = b;
    *length = bodyLength + MPDL_AMSDU_HEADER;
    return STATUS_SUCCESS;
}

// The data buffer and the list are released in either case; withBuffer equal to 1 additionally
// frees the MDL.
void mpdlFreePayloadOfAMSDU(NET_BUFFER_LIST* list, ULONG withBuffer) {
    if (list == nullptr) return;
    NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(list);
    MDL* mdl = nb != nullptr ? NET_BUFFER_CURRENT_MDL(nb) : nullptr;
    if (mdl != nullptr) {
        // Read from the MDL before that is freed. Size and lookaside flag must repeat those of
        // mpdlCreatePayloadFromAMSDU, as they select where the block goes back to.
        OS_MEM_FREE(mdl->MappedSystemVa, MPDL_AMSDU_BUFFER, 1);
        if (withBuffer == 1) NdisFreeMdl(mdl);
    }
    NdisFreeNetBufferList(list);
}

// The frame must have room for all 32 bytes. The reported header length covers the first 24, so
// eight more written bytes follow the header.
NTSTATUS mpdlCreateISVPmodeWrap(UCHAR* frame, ULONG, ULONG* headerLength) {
    if (frame == nullptr || headerLength == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    static const UCHAR kWrap[MPDL_SNIFFER_WRAP] = {
        0x08, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0x00, 0x00, 0x00, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x52, 0x24};
    std::memcpy(frame, kWrap, sizeof kWrap);
    *headerLength = 24;
    return STATUS_SUCCESS;
}
