// The transmit utilities: air times of legacy and HT rates, the on-air length
// of a fragment, the hardware queue of an access category, the TID context of
// a frame, packet counts, frame lifetimes and the drop-packet event.
#include <cstring>

#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacutil.h"
#include "mmac/mmactx/mmactx.h"

namespace {

// One legacy rate: its PLCP code, its speed and the control-frame air times.
struct RATE_ROW {
    // The lookup key: the low byte of a legacy rate word is matched against it through g_cckByCode
    // or g_ofdmByCode.
    UCHAR code;
    UCHAR mbps;          // 0 for 5.5 Mbit/s
    USHORT bitsPerSymbol;  // OFDM rows
    // Microseconds. In the CCK rows they follow from frame bits over speed: a 14-byte ACK is 112
    // bits, so 112 at 1 Mbit/s and 56 at 2 Mbit/s.
    USHORT ack, rts, cts, blockAck;
    USHORT header24, header26;  // computed at initialisation
};

constexpr ULONG kCckRows = 4;
constexpr ULONG kOfdmRows = 8;

RATE_ROW g_cck[kCckRows] = {
    {10, 1, 0, 112, 160, 112, 1216, 0, 0},
    {20, 2, 0, 56, 80, 56, 608, 0, 0},
    {55, 0, 0, 21, 29, 21, 222, 0, 0},
    {110, 11, 0, 11, 15, 11, 111, 0, 0},
};
RATE_ROW g_ofdm[kOfdmRows] = {
    {13, 6, 24, 44, 52, 44, 228, 0, 0},   {15, 9, 36, 36, 44, 36, 160, 0, 0},
    {5, 12, 48, 32, 36, 32, 124, 0, 0},   {7, 18, 72, 28, 32, 28, 92, 0, 0},
    {9, 24, 96, 28, 32, 28, 72, 0, 0},    {11, 36, 144, 24, 28, 24, 56, 0, 0},
    {1, 48, 192, 24, 24, 24, 48, 0, 0},   {3, 54, 216, 24, 24, 24, 44, 0, 0},
};
// The row of each PLCP code (0xFF none), filled at initialisation.
UCHAR g_cckByCode[256];
// Smaller than the CCK table, so prvOfdmRow must test the code against its size before indexing.
// The CCK lookup needs no such test, as a code masked to 8 bits fits 256 entries.
UCHAR g_ofdmByCode[16];
// Set as the last step of mTxUtilInitRateTables. Both row lookups test it and build the tables on
// first use; without that, zeroed index tables would map each code to row 0.
bool g_ready = false;

constexpr ULONG kHtRate = 0x100;
constexpr ULONG kHtTwoStreams = 0x8;
constexpr ULONG kHtMcs32 = 0x20;
constexpr ULONG kHtShortPreamble = 0x400;
constexpr ULONG kHtShortGi = 0x2000;
constexpr ULONG kHtWidthShift = 11;
constexpr ULONG kHtWidth40 = 1;
constexpr ULONG kHtServiceTailBits = 22;
constexpr ULONG kHtPreamble = 36;
constexpr ULONG kHtShortPreambleTime = 24;
constexpr ULONG kHtTwoStreamExtra = 4;
constexpr ULONG kHtSignalExtension = 6;
constexpr ULONG kSymbolTime = 4;

// Data bits per symbol of one stream, as 2^32 / bits.
constexpr USHORT kHtBits20[8] = {26, 52, 78, 104, 156, 208, 234, 260};
// Bits per symbol for a 40 MHz channel, indexed like the 20 MHz table by the low three bits of the
// MCS.
constexpr USHORT kHtBits40[8] = {54, 108, 162, 216, 324, 432, 486, 540};
constexpr USHORT kHtBitsMcs32 = 24;
// Rounds down, which the symbol count relies on: none of the divisors is a power of two, so an
// exact multiple lands just below its whole number. For 52 bits at 26 per symbol the product gives
// 1, and the added 1 makes the correct 2.
constexpr ULONG prvReciprocal(ULONG bits) { return static_cast<ULONG>((1ull << 32) / bits); }
constexpr ULONG kRecip20[8] = {prvReciprocal(26),  prvReciprocal(52),  prvReciprocal(78),
                               prvReciprocal(104), prvReciprocal(156), prvReciprocal(208),
                               prvReciprocal(234), prvReciprocal(260)};
constexpr ULONG kRecip40[8] = {prvReciprocal(54),  prvReciprocal(108), prvReciprocal(162),
                               prvReciprocal(216), prvReciprocal(324), prvReciprocal(432),
                               prvReciprocal(486), prvReciprocal(540)};
constexpr ULONG kRecipMcs32 = prvReciprocal(kHtBitsMcs32);
static_assert(kHtBits20[7] == 260 && kHtBits40[7] == 540);

constexpr ULONG kOfdmSifs = 16, kCckSifs = 10;
constexpr ULONG kOfdmResponsePreamble = 28;
constexpr ULONG kCckLongPreamble = 192, kCckShortPreamble = 96;
constexpr ULONG kAckBits = 32;  // the response bits of the air-time rule

// Rounds up for whole symbols: 192 bits at 36 per symbol give 6. b must not be 0, which holds for
// the OFDM rows but not for the CCK rows, whose bitsPerSymbol is 0.
ULONG prvCeilDiv(ULONG a, ULONG b) { return (a + b - 1) / b; }

void prvTxUtilInitRateDurations() {
    // 192 and 208 are the bits of 24- and 26-byte headers. The 5.5 Mbit/s row can't divide by its
    // mbps of 0, so its results are written out: 192 / 11 * 2 = 34 and 208 / 11 * 2 = 36 in
    // integer steps.
    for (RATE_ROW& r : g_cck) {
        r.header24 = static_cast<USHORT>(r.mbps == 0 ? 34 : 192 / r.mbps);
        r.header26 = static_cast<USHORT>(r.mbps == 0 ? 36 : 208 / r.mbps);
    }
    // OFDM times are whole 4 us symbols. At 6 Mbit/s, 192 bits fill 8 symbols or 32 us, while 208
    // bits need 9 symbols or 36 us.
    for (RATE_ROW& r : g_ofdm) {
        r.header24 = static_cast<USHORT>(prvCeilDiv(192, r.bitsPerSymbol) * kSymbolTime);
        r.header26 = static_cast<USHORT>(prvCeilDiv(208, r.bitsPerSymbol) * kSymbolTime);
    }
}

const RATE_ROW* prvOfdmRow(ULONG rate) {
    // Only the low byte is the code; the flag bits above it are masked off before the lookup. Null
    // means that the code belongs to no OFDM rate.
    const ULONG code = rate & 0xFF;
    if (!g_ready) mTxUtilInitRateTables();
    return code < sizeof g_ofdmByCode && g_ofdmByCode[code] != 0xFF ? &g_ofdm[g_ofdmByCode[code]]
                                                                     : nullptr;
}
const RATE_ROW* prvCckRow(ULONG rate) {
    const ULONG code = rate & 0xFF;
    if (!g_ready) mTxUtilInitRateTables();
    return g_cckByCode[code] != 0xFF ? &g_cck[g_cckByCode[code]] : nullptr;
}
bool prvIsHt(ULONG rate) { return (rate & kHtRate) != 0; }

// CCK bits at a row's speed, in microseconds.
ULONG prvCckTime(const RATE_ROW& r, ULONG bits) { return r.mbps == 0 ? (bits / 11) * 2 : bits / r.mbps; }

}  // namespace

void mTxUtilInitRateTables() {
    // All entries become 0xFF first, so that a code without a row can be told from row 0.
    std::memset(g_cckByCode, 0xFF, sizeof g_cckByCode);
    std::memset(g_ofdmByCode, 0xFF, sizeof g_ofdmByCode);
    for (ULONG i = 0; i < kOfdmRows; ++i) g_ofdmByCode[g_ofdm[i].code] = static_cast<UCHAR>(i);
    for (ULONG i = 0; i < kCckRows; ++i) g_cckByCode[g_cck[i].code] = static_cast<UCHAR>(i);
    prvTxUtilInitRateDurations();
    g_ready = true;
}

ULONG prvTxUtilCalcHtPpduDuration(ULONG rate, ULONG length) {
    // The payload bits plus the 22 service and tail bits. For 100 bytes at MCS 7 on 20 MHz that is
    // 822 bits, or 4 symbols of 260, so the long-preamble result is 36 + 6 + 16 = 58 us.
    ULONG bits = 8 * length + kHtServiceTailBits;
    ULONG preamble = (rate & kHtShortPreamble) ? kHtShortPreambleTime : kHtPreamble;
    const ULONG mcs = rate & 0xFF;
    ULONG reciprocal;
    // MCS 32 has its own 24 bits per symbol and must be caught first, because its low three bits
    // are 0 and would select the entry of MCS 0.
    if (mcs == kHtMcs32) {
        reciprocal = kRecipMcs32;
    } else {
        // The tables hold the bits of one stream, so two streams halve the bits instead of
        // doubling the divisor. At MCS 15, 822 bits become 411, which is 2 symbols, and the
        // preamble grows by 4 us.
        if (mcs & kHtTwoStreams) {
            bits /= 2;
            preamble += kHtTwoStreamExtra;
        }
        reciprocal = ((rate >> kHtWidthShift) & 3) == kHtWidth40 ? kRecip40[mcs & 7] : kRecip20[mcs & 7];
    }
    const ULONG symbols = 1 + static_cast<ULONG>((static_cast<ULONGLONG>(bits) * reciprocal) >> 32);
    // Short guard interval symbols last 3.6 us. 0xE666 / 2^14 is just under 3.6, and adding 0x3FFF
    // rounds up: 4 symbols take 14.4 us and count as 15, while 5 symbols give exactly 18.
    if (rate & kHtShortGi)
        return preamble + kHtSignalExtension + ((symbols * 0xE666 + 0x3FFF) >> 14);
    return preamble + kHtSignalExtension + kSymbolTime * symbols;
}

NTSTATUS mTxUtilCalcPayloadDuration(ULONG bytes, ULONG rate, ULONG ofdm, ULONG* us) {
    if (us == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The HT result is a whole PPDU, with preamble and service bits. The legacy branches below
    // return the payload time alone: 100 bytes at 6 Mbit/s are 34 symbols, or 136 us.
    if (prvIsHt(rate)) {
        *us = prvTxUtilCalcHtPpduDuration(rate, bytes);
        return STATUS_SUCCESS;
    }
    if (ofdm) {
        const RATE_ROW* r = prvOfdmRow(rate);
        if (r == nullptr) return STATUS_WLAN_BAD_PARAMETER;
        *us = prvCeilDiv(8 * bytes, r->bitsPerSymbol) * kSymbolTime;
        return STATUS_SUCCESS;
    }
    const RATE_ROW* r = prvCckRow(rate);
    if (r == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    *us = prvCckTime(*r, 8 * bytes);
    return STATUS_SUCCESS;
}

NTSTATUS mTxUtilGetMacHdrDuration(ULONG rate, ULONG headerLength, ULONG* us) {
    if (us == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // Times exist for just these two header lengths, so any other is refused rather than
    // approximated.
    if (headerLength != 24 && headerLength != MTX_QOS_HEADER) {
        UTIL_ASSERT(false);
        return STATUS_WLAN_BAD_PARAMETER;
    }
    const RATE_ROW* r = prvIsHt(rate) ? &g_ofdm[0] : prvOfdmRow(rate);
    if (prvIsHt(rate)) {
        // HT rates take the OFDM row of their code's legacy counterpart, 6 Mbit/s by default.
        const RATE_ROW* o = prvOfdmRow(rate);
        if (o != nullptr) r = o;
    }
    // OFDM is tried before CCK for a legacy rate. The order is harmless because the two tables
    // have no code in common: the OFDM codes are odd and at most 15, the CCK codes are 10, 20, 55
    // and 110.
    if (r == nullptr) r = prvCckRow(rate);
    if (r == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    *us = headerLength == 24 ? r->header24 : r->header26;
    return STATUS_SUCCESS;
}

NTSTATUS mTxUtilCalcFragDuration(ULONG length, ULONG rate, ULONG protectionCode,
                                 ULONG protectionRate, ULONG txFlags, ULONG shortPreamble,
                                 ULONG* dataOut, ULONG* protectionOut, ULONG* responseOut) {
    // A fragment holds at least its FCS and one byte.
    if (length <= MTX_FCS_BYTES) {
        UTIL_ASSERT(false);
        return STATUS_WLAN_BAD_PARAMETER;
    }
    ULONG data = 0, response = 0, sifs = 0, responsePreamble = 0;
    const RATE_ROW* control = nullptr;
    // The subtraction can't wrap, because lengths up to MTX_FCS_BYTES were refused above.
    const ULONG frameBits = 8 * (length - MTX_FCS_BYTES);
    if (prvIsHt(rate)) {
        data = prvTxUtilCalcHtPpduDuration(rate, length - MTX_FCS_BYTES);
        response = prvTxUtilCalcHtPpduDuration(rate, MTX_FCS_BYTES);
        control = prvOfdmRow(protectionCode);
        sifs = kOfdmSifs;
    } else if (const RATE_ROW* o = prvOfdmRow(rate)) {
        // With 100 bytes before the FCS at 6 Mbit/s: 822 bits fill 35 symbols, so data is 140 us.
        // The 32 response bits take 2 symbols, or 8 us, before the SIFS is added.
        data = prvCeilDiv(frameBits + kHtServiceTailBits, o->bitsPerSymbol) * kSymbolTime;
        response = prvCeilDiv(kAckBits, o->bitsPerSymbol) * kSymbolTime;
        control = prvOfdmRow(protectionCode);
        sifs = kOfdmSifs;
        responsePreamble = kOfdmResponsePreamble;
    } else if (const RATE_ROW* k = prvCckRow(rate)) {
        data = prvCckTime(*k, frameBits);
        // The 5.5 Mbit/s answer is written out because mbps is 0 there: 32 / 11 * 2 = 4.
        response = k->mbps == 0 ? 4 : kAckBits / k->mbps;
        control = prvCckRow(protectionCode);
        sifs = kCckSifs;
        // 1 Mbit/s keeps the long preamble even when short ones are allowed, as 802.11 defines no
        // short preamble for that speed.
        responsePreamble = (shortPreamble && k->mbps != 1) ? kCckShortPreamble : kCckLongPreamble;
    } else {
        return STATUS_WLAN_BAD_PARAMETER;
    }
    response += sifs;
    // control comes from protectionCode and is null when that code has no row in the rate's
    // family; the response is then left without ACK time. TX_FLAG_BAR wins if both flags are set.
    if (control != nullptr) {
        if (txFlags & TX_FLAG_BAR)
            response += control->blockAck;
        else if (txFlags & TX_FLAG_ACK)
            response += responsePreamble + control->ack;
    }
    ULONG protection = 0;
    if (txFlags & TX_FLAG_PROTECTION) {
        // OFDM values are assumed first and replaced when the protection rate is not an OFDM one.
        // If no CCK row matches either, protection stays 0 and the call still succeeds.
        ULONG preamble = kOfdmResponsePreamble, psifs = kOfdmSifs;
        const RATE_ROW* p = prvOfdmRow(protectionRate);
        if (p == nullptr) {
            p = prvCckRow(protectionRate);
            psifs = kCckSifs;
            preamble = (p != nullptr && shortPreamble && p->mbps != 1) ? kCckShortPreamble : kCckLongPreamble;
        }
        if (p != nullptr) {
            // At 6 Mbit/s, RTS with CTS costs 44 + 2 * (28 + 16) + 52 = 184 us, and a lone CTS 28
            // + 16 + 44 = 88 us.
            protection = (txFlags & TX_FLAG_RTS) ? p->cts + 2 * (preamble + psifs) + p->rts
                                                 : preamble + psifs + p->cts;
        }
    }
    // Each output may be null when the caller has no use for it.
    if (dataOut != nullptr) *dataOut = data;
    if (protectionOut != nullptr) *protectionOut = protection;
    if (responseOut != nullptr) *responseOut = response;
    return STATUS_SUCCESS;
}

NTSTATUS mTxUtilGetFragPayloadLen(const MMAC_FRAG_DESC* d, ULONG* length) {
    if (d == nullptr || length == nullptr) return STATUS_UNSUCCESSFUL;
    USHORT fc;
    // The MAC header follows hcTxLength bytes of command in the inline buffer. memcpy avoids an
    // unaligned read of the frame control word.
    std::memcpy(&fc, d->inlineBuffer + d->hcTxLength, sizeof fc);
    // The inline part counts without its command and padding. With bufferLength 68, headerPad 2,
    // hcTxLength 40 and a 100-byte payload, that is 26 + 100, plus the security expansion and the
    // FCS.
    ULONG n = static_cast<ULONG>(d->bufferLength) - d->headerPad - d->hcTxLength +
              static_cast<USHORT>(d->payloadLength) + d->securityExpansion + MTX_FCS_BYTES;
    // The trailer travels with the last fragment, the one whose More Fragments bit is clear.
    if ((fc & MTX_FC_MORE_FRAGMENTS) == 0) n += d->trailerLength;
    *length = n;
    return STATUS_SUCCESS;
}

NTSTATUS mmacTxUtilCalcFragDurationAndNominalLength(MMAC_FRAG_DESC* d, ULONG shortPreamble) {
    if (d == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    ULONG length = 0;
    NTSTATUS s = mTxUtilGetFragPayloadLen(d, &length);
    if (s != STATUS_SUCCESS) return s;
    if (length < d->macHeaderLength + MTX_FCS_BYTES) {
        UTIL_ASSERT(false);
        return STATUS_WLAN_BAD_PARAMETER;
    }
    // Stored before the air times are computed, so the length stays in the descriptor even when an
    // unknown rate makes the next call fail.
    d->onAirLength = length;
    s = mTxUtilCalcFragDuration(length, d->rateCopy, d->protectionRateCode, d->protectionRate,
                                d->txRecord.txFlags, shortPreamble, &d->fragAirTime,
                                &d->protectionAirTime, nullptr);
    return s == STATUS_SUCCESS ? STATUS_SUCCESS : s;
}

// The caller must hold the lock of the variable-length table, as the record is read in place. The
// map is copied out, so the result can be used after the lock is released. Without a usable record
// every entry is MTX_QUEUE_NONE.
void mTxUtilGetAcQueuesLocked(MIB_ORD_VAR_LEN_TBL* varLen, ULONG (&queues)[MMAC_NUM_AC]) {
    PVOID value = nullptr;
    if (varLen == nullptr || mibOrdVarLenTblGet(varLen, MIB_VORD_AC_QUEUE_MAP, &value) != STATUS_SUCCESS ||
        value == nullptr || mibRecordGetLength(value) < sizeof(MMAC_AC_QUEUE_MAP)) {
        for (ULONG& q : queues) q = MTX_QUEUE_NONE;
        return;
    }
    MMAC_AC_QUEUE_MAP map;
    std::memcpy(&map, value, sizeof map);
    std::memcpy(queues, map.queue, sizeof queues);
}

ULONG mTxUtilGetAcQueueLocked(MIB_ORD_VAR_LEN_TBL* varLen, ULONG ac) {
    if (ac >= MMAC_NUM_AC || varLen == nullptr) {
        UTIL_ASSERT(ac < MMAC_NUM_AC);
        return MTX_QUEUE_NONE;
    }
    ULONG queues[MMAC_NUM_AC];
    mTxUtilGetAcQueuesLocked(varLen, queues);
    return queues[ac];
}

// Takes the table lock itself. Code that already holds it should call mTxUtilGetAcQueueLocked
// instead.
ULONG mTxUtilGetAcQueue(MIB* mib, ULONG ac) {
    if (mib == nullptr || ac >= MMAC_NUM_AC) return MTX_QUEUE_NONE;
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = mib->ordVarLenTbl;
    imibAquireTblLock(mib, &set, MIB_ACCESS_READ, __func__);
    const ULONG q = mTxUtilGetAcQueueLocked(mib->ordVarLenTbl, ac);
    imibReleaseTblLock(mib, &set, MIB_ACCESS_READ, __func__);
    return q;
}

void mTxUtilPrintMapping(MIB* mib, const char*) {
    for (ULONG ac = 0; ac < MMAC_NUM_AC; ++ac) (void)mTxUtilGetAcQueue(mib, ac);
}

ULONG mTxUtilGetFrameTid(UCHAR* header, ULONG interfaceId) {
    USHORT fc;
    std::memcpy(&fc, header, sizeof fc);
    const UCHAR* receiver = header + 4;
    // Tested before the frame type, so group-addressed management frames on interface 1 go to the
    // PAN group context too. This lookup also changes the frame: it sets the More Data bit in the
    // caller's header.
    if (interfaceId == 1 && utilIsGroupAddress(receiver)) {
        fc |= MTX_FC_MORE_DATA;
        std::memcpy(header, &fc, sizeof fc);
        return TID_CONTEXT_PAN_GROUP;
    }
    if ((fc & MTX_FC_TYPE) == MTX_FC_TYPE_MGMT) return TID_CONTEXT_MGMT;
    if ((fc & MTX_FC_TYPE) == MTX_FC_TYPE_DATA && (fc & MTX_FC_QOS)) {
        // The QoS control field is the last 2 bytes of the header, or comes just before the 4-byte
        // HT control field when the Order bit is set. A 26-byte header gives offset 24, and so
        // does a 30-byte one with HT control: 30 - 2 - 4.
        const ULONG at = mTxMacHeaderLength(fc) - 2 - (fc & MTX_FC_ORDER ? 4 : 0);
        return header[at] & MTX_QOS_TID;
    }
    return 0;
}

ULONG mTxUtilGetTotalPacketCount(const MMAC_STA_TX_FIELD* field) {
    if (field == nullptr) {
        UTIL_ASSERT(false);
        return 0;
    }
    ULONG n = 0;
    // Stops before TID_CONTEXT_PAN_GROUP, so queued PAN group packets are not in the total,
    // whereas mTxUtilGetScheduledPacketsCount goes through all contexts.
    for (ULONG i = 0; i < TID_CONTEXT_PAN_GROUP; ++i) n += mmacTidContextGetQueuedPacketCount(&field->tid[i]);
    return n;
}

ULONG mTxUtilGetScheduledPacketsCount(const MMAC_STA_TX_FIELD* field) {
    if (field == nullptr) {
        UTIL_ASSERT(false);
        return 0;
    }
    ULONG n = 0;
    for (ULONG i = 0; i < TID_CONTEXT_COUNT; ++i) n += mmacTidContextGetScheduledPacketsCount(&field->tid[i]);
    return n;
}

NTSTATUS mTxUtilHandleTtl(HTX_NODE* node, CURRENT_FLOW*, MMAC_FRAG_DESC* d) {
    if (node == nullptr || d == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const HTX_TX_RECORD* r = node->record;
    // A node without a record gets time 0 and an unlimited lifetime, which makes
    // mTxUtilFinalProcessTtl skip the age calculation.
    d->timeStamp = r != nullptr ? r->sendTime : 0;
    d->lifetime = r != nullptr ? r->lifetime : MTX_LIFETIME_UNLIMITED;
    return STATUS_SUCCESS;
}

LONGLONG mTxUtilFinalProcessTtl(const MMAC_FRAG_DESC* d, ULONGLONG now) {
    if (d == nullptr || d->lifetime == MTX_LIFETIME_UNLIMITED) return MTX_LIFETIME_UNLIMITED;
    // Time stamps run in tenths of a lifetime unit. With lifetime 1000, timeStamp 50000 and now
    // 53000, (10000 + 50000 - 53000) / 10 leaves 700. The signed casts let an expired frame come
    // out negative: now 61000 gives -100.
    return (static_cast<LONGLONG>(d->lifetime) * 10 + static_cast<LONGLONG>(d->timeStamp) -
            static_cast<LONGLONG>(now)) / 10;
}

NTSTATUS mmacTxUtilPostDropPacketEvent(CURRENT_FLOW* flow, MMAC_FRAG_DESC* d, HTX_NODE* node) {
    if (flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    auto* p = static_cast<MTX_DROP_PACKET*>(cfAllocate(flow, sizeof(MTX_DROP_PACKET)));
    if (p == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The payload comes from the flow and holds bare pointers, so the node and descriptor must
    // still exist when the event is handled.
    p->node = node;
    p->descriptor = d;
    p->status = static_cast<ULONG>(STATUS_UNSUCCESSFUL);
    return cfCreateAndPostEvent(flow, MMAC_EV_DROP_PACKET, 0, p, sizeof *p);
}

NTSTATUS mTxUtilCacheMibHandles(SERVICE_HEADER* h) {
    MIB* mib = h != nullptr ? fpGetMib(h->fp) : nullptr;
    if (mib == nullptr || mibGetStaTbl(mib, &h->staTbl) != STATUS_SUCCESS ||
        mibGetOrdTbl(mib, &h->ordTbl) != STATUS_SUCCESS ||
        mibGetOrdVarLenTbl(mib, &h->ordVarLenTbl) != STATUS_SUCCESS ||
        mibGetRegTbl(mib, &h->regTbl) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Set last, once all four tables were found. After a failure some table handles may already be
    // filled in, so callers must go by the status.
    h->mib = mib;
    return STATUS_SUCCESS;
}

ULONG mTxUtilGetResetLevel(SERVICE_HEADER* h) {
    // Stays 0 when the record is absent or too short, which mtxHandleResetInit treats as a reset
    // without a flush. The handles used here must have been cached by mTxUtilCacheMibHandles
    // first.
    ULONG level = 0;
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = h->ordVarLenTbl;
    imibAquireTblLock(h->mib, &set, MIB_ACCESS_READ, __func__);
    PVOID info = nullptr;
    if (mibOrdVarLenTblGet(h->ordVarLenTbl, MIB_VORD_MMAC_RESET_INFO, &info) == STATUS_SUCCESS && info != nullptr &&
        mibRecordGetLength(info) >= sizeof level)
        std::memcpy(&level, info, sizeof level);
    imibReleaseTblLock(h->mib, &set, MIB_ACCESS_READ, __func__);
    return level;
}
