// Responses and notifications of the three dialects, read into the
// family-independent records. Every read is bounded by the bytes the device
// delivered: a field beyond them reads as 0.
#include <cstring>

#include "common/mib/mib.h"
#include "common/utilities/lebytes.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "tesk/mhiff.h"

namespace {

struct Wire {
    const UCHAR* p;
    ULONG n;
    UCHAR u8(ULONG o) const { return o < n ? p[o] : 0; }
    USHORT u16(ULONG o) const { return static_cast<USHORT>(u8(o) | (u8(o + 1) << 8)); }
    ULONG u24(ULONG o) const { return u8(o) | (u8(o + 1) << 8) | (static_cast<ULONG>(u8(o + 2)) << 16); }
    ULONG u32(ULONG o) const { return u24(o) | (static_cast<ULONG>(u8(o + 3)) << 24); }
};

bool prvRefuse(const void* source, const void* destination) {
    if (source != nullptr && destination != nullptr) return false;
    LOG_TRACE();
    return true;
}

enum Dialect { PIRKA, TARVIK, VELNOR };

void prvTxResponse(const Wire& w, UCHAR* r, Dialect d) {
    std::memset(r, 0, TX_RESPONSE_SIZE);
    if (d == PIRKA) {
        leWrite32(r + 0, 1);
        leWrite16(r + 4, w.u16(0));
        r[6] = w.u8(2);
        leWrite32(r + 8, w.u8(3));
        leWrite32(r + 20, w.u32(4));
        leWrite32(r + 24, w.u32(8));
        leWrite32(r + 32, (w.u32(8) >> 23) & 0x1FF);
        return;
    }
    const ULONG count = w.u8(0);
    leWrite32(r + 0, count);
    leWrite16(r + 4, w.u16(2));
    r[6] = w.u8(1);
    leWrite32(r + 8, w.u32(4));
    leWrite32(r + 20, w.u16(8));
    const ULONG statusAt = d == VELNOR ? 32 : 20;
    leWrite32(r + 24, w.u16(statusAt));
    leWrite16(r + 28, w.u16(statusAt + 2));
    // The word after the status words: the count comes from the device, so the
    // position is bounded by the payload (Wire reads 0 beyond it).
    if (count != 0) leWrite16(r + 54, w.u16(statusAt + 4 * count));
    if (d == TARVIK) {
        leWrite32(r + 32, w.u24(12));
        leWrite32(r + 36, w.u24(15));
        return;
    }
    r[12] = 1;
    r[13] = w.u8(28) & 0xF;
    r[14] = (w.u8(28) >> 4) & 7;
    r[15] = w.u8(29) >> 4;
    r[16] = w.u8(29) & 0xF;
    leWrite16(r + 18, w.u16(30));
    leWrite16(r + 30, w.u16(24));
    leWrite32(r + 32, w.u24(11));
    leWrite32(r + 36, w.u24(14));
    leWrite32(r + 40, w.u24(17));
    r[44] = w.u8(10);
    leWrite32(r + 48, w.u32(20));
    leWrite16(r + 52, w.u16(26));
}

NTSTATUS prvTxResponseFn(const void* s, PVOID d, USHORT length, Dialect dialect) {
    if (prvRefuse(s, d)) return STATUS_WLAN_BAD_PARAMETER;
    prvTxResponse({static_cast<const UCHAR*>(s), length}, static_cast<UCHAR*>(d), dialect);
    return STATUS_SUCCESS;
}

NTSTATUS prvBeaconFn(const void* s, PVOID d, USHORT length, Dialect dialect, ULONG head) {
    if (prvRefuse(s, d)) return STATUS_WLAN_BAD_PARAMETER;
    const Wire w{static_cast<const UCHAR*>(s), length};
    auto* r = static_cast<UCHAR*>(d);
    std::memset(r, 0, BEACON_STATUS_RECORD_SIZE);
    // The head is the family's TX response with one status word.
    prvTxResponse({w.p, length < head ? length : head}, r, dialect);
    for (ULONG i = 0; i < 3; ++i) leWrite32(r + 56 + 4 * i, w.u32(head + 4 * i));
    return STATUS_SUCCESS;
}

void prvPhyInfo(const Wire& w, UCHAR* info, Dialect d) {
    std::memset(info, 0, RX_PHY_INFO_SIZE);
    UCHAR a, b, c, agc, a2, b2, c2;
    ULONG agcWord, field;
    if (d == VELNOR) {
        a = w.u8(28);
        b = w.u8(30);
        c = w.u8(32);
        a2 = w.u8(29);
        b2 = w.u8(31);
        c2 = w.u8(33);
        agc = static_cast<UCHAR>((w.u32(24) >> 9) & 0x7F);
        agcWord = w.u32(24) & 0x1FF;
        field = (w.u32(20) >> 13) & 7;
    } else {
        const UCHAR enable = w.u8(16);
        a = (enable & 0x10) != 0 ? w.u8(24) : 0;
        b = (enable & 0x20) != 0 ? w.u8(26) : 0;
        c = (enable & 0x40) != 0 ? w.u8(28) : 0;
        a2 = w.u8(25);
        b2 = w.u8(27);
        c2 = w.u8(29);
        agc = static_cast<UCHAR>((w.u16(22) >> 7) & 0x7F);
        agcWord = w.u8(22) & 0x7F;
        field = w.u16(20);
    }
    UCHAR top = a > b ? a : b;
    if (c > top) top = c;
    info[0] = static_cast<UCHAR>(top - agc + 51);
    info[1] = agc;
    leWrite16(info + 12, w.u16(18));
    leWrite16(info + 14, w.u16(16));
    info[16] = w.u8(52);
    info[17] = w.u8(53);
    leWrite32(info + 24, w.u32(4));
    leWrite32(info + 28, w.u32(8));
    leWrite32(info + 32, w.u32(12));
    leWrite32(info + 36, d == VELNOR ? w.u8(28) : w.u8(24));
    leWrite32(info + 40, d == VELNOR ? w.u8(30) : w.u8(26));
    leWrite32(info + 44, d == VELNOR ? w.u8(32) : w.u8(28));
    leWrite32(info + 48, agcWord);
    leWrite32(info + 52, a2);
    leWrite32(info + 56, b2);
    leWrite32(info + 60, c2);
    leWrite32(info + 64, field);
    const UCHAR xa = d == VELNOR ? a2 : a, xb = d == VELNOR ? b2 : b, xc = d == VELNOR ? c2 : c;
    leWrite32(info + 68, static_cast<ULONG>(agc) - xa + 44);
    leWrite32(info + 72, static_cast<ULONG>(agc) - xb + 44);
    leWrite32(info + 76, static_cast<ULONG>(agc) - xc + 44);
}

NTSTATUS prvRxPhyFn(const void* s, PVOID d, USHORT length, Dialect dialect) {
    if (prvRefuse(s, d)) return STATUS_WLAN_BAD_PARAMETER;
    const Wire w{static_cast<const UCHAR*>(s), length};
    auto* r = static_cast<UCHAR*>(d);
    std::memset(r, 0, RX_PHY_RECORD_SIZE);
    ULONG count = w.u8(0);
    if (count > RX_PHY_DATA_MAX) count = RX_PHY_DATA_MAX;
    // The PHY data must also lie inside the payload.
    const ULONG room = length > RX_WIRE_HEAD_SIZE ? length - RX_WIRE_HEAD_SIZE : 0;
    if (count > room) count = room;
    r[0] = static_cast<UCHAR>(count);
    r[1] = w.u8(2);
    if (count != 0) std::memcpy(r + 2, w.p + RX_WIRE_HEAD_SIZE, count);
    prvPhyInfo(w, r + 24, dialect);
    for (ULONG i = 0; i < RX_WIRE_HEAD_SIZE; ++i) r[104 + i] = w.u8(i);
    return STATUS_SUCCESS;
}

NTSTATUS prvRxFrameFn(const void* s, PVOID d, USHORT length, Dialect dialect) {
    if (prvRefuse(s, d)) return STATUS_WLAN_BAD_PARAMETER;
    const Wire w{static_cast<const UCHAR*>(s), length};
    auto* desc = static_cast<RX_FRAME_DESC*>(d);
    ULONG count = w.u8(1);
    ULONG frameLength = w.u16(56);
    // PHY data, frame and status word must lie inside the payload: a count or
    // length reaching beyond it is cut to what was delivered.
    const ULONG room = length > RX_WIRE_HEAD_SIZE ? length - RX_WIRE_HEAD_SIZE : 0;
    if (count > room) count = room;
    if (frameLength > room - count) frameLength = room - count;
    desc->phyCount = static_cast<UCHAR>(count);
    desc->phyData = const_cast<UCHAR*>(w.p) + RX_WIRE_HEAD_SIZE;
    desc->wireByte2 = w.u8(2);
    desc->wireByte3 = w.u8(3);
    desc->frameLength = static_cast<USHORT>(frameLength);
    prvPhyInfo(w, desc->phyInfo, dialect);
    desc->rxStatus = w.u32(RX_WIRE_HEAD_SIZE + count + frameLength);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS mhiffBuildPirkaTxResSpecifics(const void* s, PVOID d, USHORT l) { return prvTxResponseFn(s, d, l, PIRKA); }
NTSTATUS mhiffBuildTarvikTxResSpecifics(const void* s, PVOID d, USHORT l) { return prvTxResponseFn(s, d, l, TARVIK); }
NTSTATUS mhiffBuildVelnorTxResSpecifics(const void* s, PVOID d, USHORT l) { return prvTxResponseFn(s, d, l, VELNOR); }
NTSTATUS mhiffBuildPirkaBeaconNotification(const void* s, PVOID d, USHORT l) { return prvBeaconFn(s, d, l, PIRKA, 12); }
NTSTATUS mhiffBuildTarvikBeaconNotification(const void* s, PVOID d, USHORT l) { return prvBeaconFn(s, d, l, TARVIK, 24); }
NTSTATUS mhiffBuildVelnorBeaconNotification(const void* s, PVOID d, USHORT l) { return prvBeaconFn(s, d, l, VELNOR, 36); }
NTSTATUS mhiffBuildTarvikRxPhyNotification(const void* s, PVOID d, USHORT l) { return prvRxPhyFn(s, d, l, TARVIK); }
NTSTATUS mhiffBuildVelnorRxPhyNotification(const void* s, PVOID d, USHORT l) { return prvRxPhyFn(s, d, l, VELNOR); }
NTSTATUS mhiffBuildTarvikRxFrameNotification(const void* s, PVOID d, USHORT l) { return prvRxFrameFn(s, d, l, TARVIK); }
NTSTATUS mhiffBuildVelnorRxFrameNotification(const void* s, PVOID d, USHORT l) { return prvRxFrameFn(s, d, l, VELNOR); }

NTSTATUS mhiffParsePirkaStatisticsNotification(const void* s, PVOID d, USHORT length) {
    if (prvRefuse(s, d)) return STATUS_WLAN_BAD_PARAMETER;
    const Wire w{static_cast<const UCHAR*>(s), length};
    auto* r = static_cast<UCHAR*>(d);
    std::memset(r, 0, STATISTICS_RECORD_SIZE);
    static const struct {
        USHORT from, to, at;
    } spans[] = {{0, 63, 0}, {64, 123, 84}, {124, 143, 164}, {144, 179, 288}, {180, 183, 392},
                 {184, 239, 400}};
    for (const auto& sp : spans)
        for (ULONG i = sp.from; i <= sp.to; ++i) r[sp.at + (i - sp.from)] = w.u8(i);
    return STATUS_SUCCESS;
}

NTSTATUS mhiffParseTarvikStatisticsNotification(const void* s, PVOID d, USHORT length) {
    if (prvRefuse(s, d)) return STATUS_WLAN_BAD_PARAMETER;
    const Wire w{static_cast<const UCHAR*>(s), length};
    auto* r = static_cast<UCHAR*>(d);
    for (ULONG i = 0; i < STATISTICS_RECORD_SIZE; ++i) r[i] = w.u8(i);
    return STATUS_SUCCESS;
}

NTSTATUS mhiffTranslateNotification(MIB* mib, UCHAR id, const void* payload, ULONG payloadLength,
                                    PVOID record) {
    MIB_MHIFF_TBL* mhiff = nullptr;
    MIB_MHIFF_ENTRY* e = nullptr;
    if (mib == nullptr || payload == nullptr || record == nullptr ||
        mibGetMhiffTbl(mib, &mhiff) != STATUS_SUCCESS ||
        mibMhiffTblGetEntry(mhiff, id, MHIFF_ROW_RESPONSE, &e) != STATUS_SUCCESS || e == nullptr ||
        e->translate == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const USHORT bounded = static_cast<USHORT>(payloadLength > 0xFFFF ? 0xFFFF : payloadLength);
    return e->translate(payload, record, bounded);
}
