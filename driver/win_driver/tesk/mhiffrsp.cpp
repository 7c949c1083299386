// Responses and notifications of the three dialects, read into the
// family-independent records. Every read is bounded by the bytes the device
// delivered: a field beyond them reads as 0.
#include <cstring>

#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "tesk/mhiff.h"

namespace {

// The wire record T of a payload of n bytes: the payload itself when it holds
// all of T, else a zeroed copy of the bytes delivered.
template <typename T>
const T& prvView(const UCHAR* p, ULONG n, T& local) {
    // The result refers either to the payload or to the caller's local, so it must not outlive
    // them. The caller declares the local for this reason, even though a full payload leaves it
    // unused.
    if (n >= sizeof(T)) return *reinterpret_cast<const T*>(p);
    // Clearing comes first so that the bytes not delivered read as 0: with 10 bytes of a 16-byte
    // record, everything from offset 10 on is 0.
    std::memset(&local, 0, sizeof local);
    std::memcpy(&local, p, n);
    return local;
}

// Reads at a position the payload gives (a count or a length from the device).
struct Wire {
    // Borrowed from the caller; the payload must stay in place while the reader is in use.
    const UCHAR* p;
    ULONG n;
    // The bound applies to each byte, so the wider reads need no check of their own.
    UCHAR u8(ULONG o) const { return o < n ? p[o] : 0; }
    // Low byte first. A word that straddles the end keeps its delivered half: with n = 5, a read
    // at 4 returns byte 4 with a zero high byte.
    USHORT u16(ULONG o) const { return static_cast<USHORT>(u8(o) | (u8(o + 1) << 8)); }
    ULONG u32(ULONG o) const {
        // The upper half is widened to ULONG before the shift, so bit 31 does not land in a signed
        // int.
        return u16(o) | (static_cast<ULONG>(u16(o + 2)) << 16);
    }
};

bool prvRefuse(const void* source, const void* destination) {
    // A refused call returns before the record is cleared, so the caller's record keeps its
    // earlier contents.
    if (source != nullptr && destination != nullptr) return false;
    LOG_TRACE();
    return true;
}

ULONG prvValue24(const TX_RESPONSE_VALUE24& v) {
    // Three bytes, lowest first: 1, 2, 3 give 0x030201.
    return v.bytes[0] | (v.bytes[1] << 8) | (static_cast<ULONG>(v.bytes[2]) << 16);
}

// The wire type selects the prvFill overload. Pirka's response has no frame count, so 1 is
// reported, and the payload reader is accepted just to keep the signatures alike.
void prvFill(const PIRKA_TX_RESPONSE& w, const Wire&, TX_RESPONSE& r) {
    r.frameCount = 1;
    r.word4 = w.word0;
    r.byte6 = w.byte2;
    r.dword8 = w.byte3;
    r.dword20 = w.dword4;
    r.status = w.status;
    // Here value32 is a field cut out of the status word, whereas the other two dialects fill it
    // from a separate 24-bit value.
    r.value32 = (w.status >> PIRKA_TX_STATUS_FIELD_SHIFT) & PIRKA_TX_STATUS_FIELD_MASK;
}

// What the Tarvik and Velnor forms share.
template <typename W>
void prvFillCommon(const W& w, const Wire& all, TX_RESPONSE& r) {
    // The count is passed on as the device gave it. A count of 2 puts afterStatus 8 bytes past the
    // start of the status words; a count of 0 leaves it at the cleared 0.
    const ULONG count = w.frameCount;
    r.frameCount = count;
    r.word4 = w.word2;
    r.byte6 = w.byte1;
    r.dword8 = w.dword4;
    r.dword20 = w.word8;
    // The first status word is split into a low and a high half. Later status words are not copied
    // to the record.
    r.status = w.status[0] & 0xFFFF;
    r.statusHigh = static_cast<USHORT>(w.status[0] >> 16);
    // The word after the status words: the count comes from the device, so the
    // position is bounded by the payload (Wire reads 0 beyond it).
    if (count != 0) r.afterStatus = all.u16(offsetof(W, status) + 4 * count);
}

void prvFill(const TVK_TX_RESPONSE& w, const Wire& all, TX_RESPONSE& r) {
    prvFillCommon(w, all, r);
    // Both values come from Tarvik's own offsets, and velnorValid stays 0, which tells a reader
    // that the Velnor fields were not filled.
    r.value32 = prvValue24(w.value12);
    r.value36 = prvValue24(w.value15);
}

void prvFill(const VELNOR_TX_RESPONSE& w, const Wire& all, TX_RESPONSE& r) {
    prvFillCommon(w, all, r);
    r.velnorValid = 1;
    r.nibble13 = w.nibbles28 & 0xF;
    r.bits14 = (w.nibbles28 >> 4) & 7;
    r.nibble15 = w.nibbles29 >> 4;
    r.nibble16 = w.nibbles29 & 0xF;
    r.word18 = w.word30;
    r.word30 = w.word24;
    r.value32 = prvValue24(w.value11);
    r.value36 = prvValue24(w.value14);
    r.value40 = prvValue24(w.value17);
    r.byte44 = w.byte10;
    r.dword48 = w.dword20;
    r.word52 = w.word26;
}

template <typename W>
void prvTxResponse(const UCHAR* p, ULONG n, TX_RESPONSE& r) {
    W local;
    // The record is cleared first because each dialect fills a different subset of it.
    r = TX_RESPONSE{};
    // Fixed fields go through the view, while the raw reader serves the one position that depends
    // on the device's count.
    prvFill(prvView(p, n, local), Wire{p, n}, r);
}

template <typename W>
NTSTATUS prvTxResponseFn(const void* s, PVOID d, USHORT length) {
    if (prvRefuse(s, d)) return STATUS_WLAN_BAD_PARAMETER;
    prvTxResponse<W>(static_cast<const UCHAR*>(s), length, *static_cast<TX_RESPONSE*>(d));
    return STATUS_SUCCESS;
}

// The head is the family's TX response with one status word.
template <typename W>
NTSTATUS prvBeaconFn(const void* s, PVOID d, USHORT length) {
    if (prvRefuse(s, d)) return STATUS_WLAN_BAD_PARAMETER;
    const auto* p = static_cast<const UCHAR*>(s);
    auto& r = *static_cast<BEACON_STATUS_RECORD*>(d);
    r = BEACON_STATUS_RECORD{};
    // The response part is cut to the head's size, so a large frame count can't make afterStatus
    // pick up bytes of the beacon words behind it.
    prvTxResponse<W>(p, length < sizeof(W) ? length : sizeof(W), r.response);
    BEACON_NOTIFICATION_OF<W> local;
    // A second view covers the whole notification, since the words lie behind the head; those not
    // delivered read as 0.
    const auto& w = prvView(p, length, local);
    for (ULONG i = 0; i < 3; ++i) r.words[i] = w.words[i];
    return STATUS_SUCCESS;
}

enum Dialect { TARVIK, VELNOR };

void prvPhyInfo(const RX_WIRE_HEAD& w, RX_PHY_INFO& info, Dialect d) {
    info = RX_PHY_INFO{};
    // Holds the chain values that compete for the strongest signal, which for Tarvik can differ
    // from those reported in chainSignal.
    UCHAR taken[RX_CHAINS], agc;
    if (d == VELNOR) {
        for (ULONG i = 0; i < RX_CHAINS; ++i) {
            info.chainSignal[i] = taken[i] = w.velnor.chains[i].value;
            info.chainSecondary[i] = w.velnor.chains[i].second;
        }
        // Velnor keeps the gain in bits 9-15 and another value in the low nine: 0x3C05 gives a
        // gain of 30 and an agcWord of 5.
        agc = static_cast<UCHAR>((w.velnor.agc >> 9) & 0x7F);
        info.agcWord = w.velnor.agc & 0x1FF;
        info.antenna = (w.velnor.field >> 13) & 7;
    } else {
        // The low byte of the PHY flags holds one enable bit for each chain, upwards from
        // TVK_RX_CHAIN_ENABLE_A.
        const UCHAR enable = static_cast<UCHAR>(w.word16);
        for (ULONG i = 0; i < RX_CHAINS; ++i) {
            const UCHAR value = w.tarvik.chains[i].value;
            // A chain that is not enabled counts as 0 when the strongest is chosen, but its raw
            // value is still reported below.
            taken[i] = (enable & (TVK_RX_CHAIN_ENABLE_A << i)) != 0 ? value : 0;
            info.chainSignal[i] = value;
            info.chainSecondary[i] = w.tarvik.chains[i].second;
        }
        // Tarvik's split is at bit 7, not bit 9: the gain is bits 7-13 and agcWord the low seven.
        agc = static_cast<UCHAR>((w.tarvik.agc >> 7) & 0x7F);
        info.agcWord = w.tarvik.agc & 0x7F;
        info.antenna = w.tarvik.field;
    }
    UCHAR top = taken[0] > taken[1] ? taken[0] : taken[1];
    if (taken[2] > top) top = taken[2];
    // A strongest chain of 60 with a gain of 30 gives 81. The result is kept modulo 256, so 10
    // with a gain of 80 gives -19, stored as 237.
    info.signal = static_cast<UCHAR>(top - agc + 51);
    info.agcGain = agc;
    info.channel = w.word18;
    info.phyFlags = w.word16;
    info.rateCode = w.byte52;
    info.rateFlags = w.byte53;
    info.timeStamp[0] = w.dword4;
    info.timeStamp[1] = w.dword8;
    info.timeStamp[2] = w.dword12;
    for (ULONG i = 0; i < RX_CHAINS; ++i) {
        // Velnor's difference is to the chain's second byte, Tarvik's to the chain as taken.
        const ULONG x = d == VELNOR ? info.chainSecondary[i] : taken[i];
        // Unsigned arithmetic: gain 30 and value 40 give 34, while gain 30 and value 80 wrap to
        // 0xFFFFFFFA, which is -6 when read as signed.
        info.chainDerived[i] = static_cast<ULONG>(agc) - x + 44;
    }
}

void prvMhiffVelnorFillRxPhyInfo(const RX_WIRE_HEAD& w, RX_PHY_INFO& info) { prvPhyInfo(w, info, VELNOR); }
void prvMhiffTarvikFillRxPhyInfo(const RX_WIRE_HEAD& w, RX_PHY_INFO& info) { prvPhyInfo(w, info, TARVIK); }

void prvFillRxPhyInfo(const RX_WIRE_HEAD& w, RX_PHY_INFO& info, Dialect d) {
    if (d == VELNOR)
        prvMhiffVelnorFillRxPhyInfo(w, info);
    else
        prvMhiffTarvikFillRxPhyInfo(w, info);
}

NTSTATUS prvRxPhyFn(const void* s, PVOID d, USHORT length, Dialect dialect) {
    if (prvRefuse(s, d)) return STATUS_WLAN_BAD_PARAMETER;
    const auto* p = static_cast<const UCHAR*>(s);
    auto& r = *static_cast<RX_PHY_RECORD*>(d);
    RX_WIRE_HEAD local;
    const RX_WIRE_HEAD& w = prvView(p, length, local);
    r = RX_PHY_RECORD{};
    ULONG count = w.phyCount;
    // The first limit protects the record's array; the one below protects the read from the
    // payload. Both are needed because the count comes from the device.
    if (count > RX_PHY_DATA_MAX) count = RX_PHY_DATA_MAX;
    // The PHY data must also lie inside the payload.
    const ULONG room = length > RX_WIRE_HEAD_SIZE ? length - RX_WIRE_HEAD_SIZE : 0;
    if (count > room) count = room;
    r.phyDataLength = static_cast<UCHAR>(count);
    r.config = w.byte2;
    // The count is already 0 when the payload ends within the head, so nothing is read behind it.
    if (count != 0) std::memcpy(r.phyData, p + RX_WIRE_HEAD_SIZE, count);
    prvFillRxPhyInfo(w, r.phyInfo, dialect);
    // Keeps the head as received, with zeros in place of the bytes not delivered.
    r.raw = w;
    return STATUS_SUCCESS;
}

NTSTATUS prvRxFrameFn(const void* s, PVOID d, USHORT length, Dialect dialect) {
    if (prvRefuse(s, d)) return STATUS_WLAN_BAD_PARAMETER;
    const auto* p = static_cast<const UCHAR*>(s);
    // The descriptor is not cleared as a whole, so members not assigned below keep what the caller
    // put there.
    auto* desc = static_cast<RX_FRAME_DESC*>(d);
    RX_WIRE_HEAD local;
    const RX_WIRE_HEAD& w = prvView(p, length, local);
    ULONG count = w.framePhyCount;
    ULONG frameLength = w.frameLength;
    // PHY data, frame and status word must lie inside the payload: a count or
    // length reaching beyond it is cut to what was delivered.
    const ULONG room = length > RX_WIRE_HEAD_SIZE ? length - RX_WIRE_HEAD_SIZE : 0;
    // The count is cut before the frame length, so room - count can't wrap below zero. With room
    // for 100 bytes, a count of 8 and a length of 120, the frame is cut to 92.
    if (count > room) count = room;
    if (frameLength > room - count) frameLength = room - count;
    desc->phyCount = static_cast<UCHAR>(count);
    // Points into the payload without copying, so the descriptor is usable only while that buffer
    // lives. The frame starts phyCount bytes further on.
    desc->phyData = const_cast<UCHAR*>(p) + RX_WIRE_HEAD_SIZE;
    desc->wireByte2 = w.byte2;
    desc->wireByte3 = w.byte3;
    desc->frameLength = static_cast<USHORT>(frameLength);
    prvFillRxPhyInfo(w, desc->phyInfo, dialect);
    // The status word follows the frame. When the frame was cut, this position is the end of the
    // payload and the status reads as 0.
    desc->rxStatus = Wire{p, length}.u32(RX_WIRE_HEAD_SIZE + count + frameLength);
    return STATUS_SUCCESS;
}

}  // namespace

// These wrappers give each dialect a plain function with the translator signature and fix the wire
// type or dialect behind it.
NTSTATUS mhiffBuildPirkaTxResSpecifics(const void* s, PVOID d, USHORT l) { return prvTxResponseFn<PIRKA_TX_RESPONSE>(s, d, l); }
NTSTATUS mhiffBuildTarvikTxResSpecifics(const void* s, PVOID d, USHORT l) { return prvTxResponseFn<TVK_TX_RESPONSE>(s, d, l); }
NTSTATUS mhiffBuildVelnorTxResSpecifics(const void* s, PVOID d, USHORT l) { return prvTxResponseFn<VELNOR_TX_RESPONSE>(s, d, l); }
NTSTATUS mhiffBuildPirkaBeaconNotification(const void* s, PVOID d, USHORT l) { return prvBeaconFn<PIRKA_TX_RESPONSE>(s, d, l); }
NTSTATUS mhiffBuildTarvikBeaconNotification(const void* s, PVOID d, USHORT l) { return prvBeaconFn<TVK_TX_RESPONSE>(s, d, l); }
NTSTATUS mhiffBuildVelnorBeaconNotification(const void* s, PVOID d, USHORT l) { return prvBeaconFn<VELNOR_TX_RESPONSE>(s, d, l); }
NTSTATUS mhiffBuildTarvikRxPhyNotification(const void* s, PVOID d, USHORT l) { return prvRxPhyFn(s, d, l, TARVIK); }
NTSTATUS mhiffBuildVelnorRxPhyNotification(const void* s, PVOID d, USHORT l) { return prvRxPhyFn(s, d, l, VELNOR); }
NTSTATUS mhiffBuildTarvikRxFrameNotification(const void* s, PVOID d, USHORT l) { return prvRxFrameFn(s, d, l, TARVIK); }
NTSTATUS mhiffBuildVelnorRxFrameNotification(const void* s, PVOID d, USHORT l) { return prvRxFrameFn(s, d, l, VELNOR); }

NTSTATUS mhiffParsePirkaStatisticsNotification(const void* s, PVOID d, USHORT length) {
    if (prvRefuse(s, d)) return STATUS_WLAN_BAD_PARAMETER;
    PIRKA_STATISTICS local;
    const auto& w = prvView(static_cast<const UCHAR*>(s), length, local);
    auto& r = *static_cast<STATISTICS_RECORD*>(d);
    // The six blocks copied below are all that Pirka supplies; the rest of the record stays 0.
    r = STATISTICS_RECORD{};
    std::memcpy(r.common0, w.common0, sizeof r.common0);
    std::memcpy(r.common84, w.common84, sizeof r.common84);
    std::memcpy(r.common164, w.common164, sizeof r.common164);
    std::memcpy(r.common288, w.common288, sizeof r.common288);
    std::memcpy(r.common392, w.common392, sizeof r.common392);
    std::memcpy(r.common400, w.common400, sizeof r.common400);
    return STATUS_SUCCESS;
}

NTSTATUS mhiffParseTarvikStatisticsNotification(const void* s, PVOID d, USHORT length) {
    if (prvRefuse(s, d)) return STATUS_WLAN_BAD_PARAMETER;
    // The record doubles as Tarvik's wire layout, so the view is assigned whole and a short
    // payload leaves zeros at the end.
    STATISTICS_RECORD local;
    *static_cast<STATISTICS_RECORD*>(d) = prvView(static_cast<const UCHAR*>(s), length, local);
    return STATUS_SUCCESS;
}

NTSTATUS mhiffTranslateNotification(MIB* mib, UCHAR id, const void* payload, ULONG payloadLength,
                                    PVOID record) {
    MIB_MHIFF_TBL* mhiff = nullptr;
    MIB_MHIFF_ENTRY* e = nullptr;
    // The order matters: the table must be fetched before the entry is looked up in it, and the
    // entry checked before its translator is read. An id without a translator fails the same way
    // as a null argument.
    if (mib == nullptr || payload == nullptr || record == nullptr ||
        mibGetMhiffTbl(mib, &mhiff) != STATUS_SUCCESS ||
        mibMhiffTblGetEntry(mhiff, id, MHIFF_ROW_RESPONSE, &e) != STATUS_SUCCESS || e == nullptr ||
        e->translate == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Limits the length instead of truncating it: a bare cast would turn 0x10010 into 0x10 and
    // hide nearly all of the payload from the translator.
    const USHORT bounded = static_cast<USHORT>(payloadLength > 0xFFFF ? 0xFFFF : payloadLength);
    // The record is untyped, so the caller must pass the type that the translator for this id
    // writes.
    return e->translate(payload, record, bounded);
}
