// Checks of translated commands for combinations the firmware rejects.
#include "common/utilities/drvsettings.h"
#include "common/utilities/lebytes.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "tesk/mhiff.h"

namespace {

bool prvGroup(const UCHAR* address) { return (address[0] & 1) != 0; }

bool prvSubset(ULONG a, ULONG b) { return (a & ~b) == 0; }

// Refusals shared by the Tarvik and Velnor RXON.
bool prvRxonRefused(const UCHAR* r, bool kwtMode) {
    bool bad = prvGroup(r + 0) || prvGroup(r + 8) || prvGroup(r + 16);
    const ULONG flags = leRead32(r + 32);
    const USHORT channel = leRead16(r + 40);
    if ((flags & 1) != 0) {
        bad |= channel == 0 || channel > (kwtMode ? 339 : 14);
        bad |= (r[28] & 1) == 0 || (r[29] & 1) == 0;
    } else {
        bad |= channel < 7 || channel > (kwtMode ? 449 : 252);
        bad |= (r[28] & 1) == 0;
    }
    bad |= leRead16(r + 30) > 2007;
    const ULONG chain = leRead16(r + 26);
    const ULONG valid = (chain >> 1) & 7, forced = (chain >> 4) & 7, active = (chain >> 7) & 7;
    bad |= valid == 0;
    if ((chain & 1) != 0) {
        bad |= forced == 0 || !prvSubset(forced, active) || !prvSubset(active, valid);
    } else {
        const ULONG a = (chain >> 10) & 3, b = (chain >> 12) & 3;
        bad |= a == 0 || b < a;
    }
    return bad;
}

// Spatial streams of an HT MCS; 0 above MCS 76.
ULONG prvStreams(ULONG mcs) {
    if (mcs <= 7 || mcs == 32) return 1;
    if (mcs <= 15 || (mcs >= 33 && mcs <= 38)) return 2;
    if (mcs <= 23 || (mcs >= 39 && mcs <= 52)) return 3;
    if (mcs <= 31 || (mcs >= 53 && mcs <= 76)) return 4;
    return 0;
}

ULONG prvBits(ULONG v) {
    ULONG n = 0;
    for (; v != 0; v &= v - 1) ++n;
    return n;
}

bool prvLinkQualityEntryRefused(ULONG word) {
    ULONG streams = 1;
    if ((word & 0x100) != 0) {
        const ULONG mcs = word & 0xFF, s = prvStreams(mcs), d = (word >> 17) & 3;
        if (mcs > 76 || (mcs == 32 && (word & 0x800) == 0)) return true;
        if (s < 2 && (word & 0x2400) == 0x2400) return true;
        if (d > 2 || (d == 2 && s != 2)) return true;
        streams = s + d;
    }
    const ULONG antennas = prvBits(word & 0x1C000);
    return streams > 3 || antennas != streams;
}

}  // namespace

NTSTATUS mhiffCheckPirkaRxOnCommand(const void* record, PVOID, ULONG*) {
    if (record == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const auto* r = static_cast<const UCHAR*>(record);
    bool bad = prvGroup(r + 0) || prvGroup(r + 8) || prvGroup(r + 16);
    const ULONG flags = leRead32(r + 32);
    bad |= (flags & 0x6) == 0x6 || (flags & 0xC) == 8 || (flags & 0x12) == 0x12;
    bad |= (flags & 1) == 0 && ((flags & 2) != 0 || (flags & 0x10) == 0);
    bad |= (flags & 0x80) != 0 && (flags & 0x300) == 0;
    bad |= (r[28] & 1) == 0 && (r[29] & 1) == 0;
    bad |= leRead16(r + 30) > 2007;
    const USHORT channel = leRead16(r + 40);
    bad |= (flags & 1) != 0 ? (channel < 1 || channel > 14) : (channel < 7 || channel > 252);
    return bad ? STATUS_WLAN_BAD_REQUEST : STATUS_SUCCESS;
}

NTSTATUS mhiffCheckTarvikRxOnCommand(const void* record, PVOID, ULONG*) {
    if (record == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return prvRxonRefused(static_cast<const UCHAR*>(record), false) ? STATUS_WLAN_BAD_REQUEST
                                                                     : STATUS_SUCCESS;
}

// The test tool's extended channels pass in test-tool mode.
NTSTATUS mhiffCheckVelnorRxOnCommand(const void* record, PVOID, ULONG*) {
    if (record == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return prvRxonRefused(static_cast<const UCHAR*>(record), KWTModeEnabled == 1)
               ? STATUS_WLAN_BAD_REQUEST
               : STATUS_SUCCESS;
}

// In test-tool mode every table is sent unchecked.
NTSTATUS mhiffCheckVelnorLinkQualityCommand(const void* record, PVOID, ULONG* send) {
    if (record == nullptr || send == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    *send = 0;
    if (KWTModeEnabled == 1) {
        *send = 1;
        return STATUS_SUCCESS;
    }
    const auto* r = static_cast<const UCHAR*>(record);
    bool bad = false;
    for (ULONG i = 0; i < 16; ++i) bad |= prvLinkQualityEntryRefused(leRead32(r + 20 + 4 * i));
    if (bad) return STATUS_WLAN_BAD_REQUEST;
    *send = 1;
    return STATUS_SUCCESS;
}

namespace {

bool prvOfdmCode(ULONG c) { return (c & 1) != 0 && c < 0x10; }
bool prvCckCode(ULONG c) { return c == 10 || c == 20 || c == 55 || c == 110; }

// Cipher and key material that do not go together.
bool prvKeyRefused(UCHAR sec, const UCHAR* K) {
    const UCHAR cipher = sec & 7;
    bool anyKey = false, anyFirst3 = false, anyLast8 = false;
    for (ULONG i = 0; i < 16; ++i) {
        anyKey |= K[i] != 0;
        if (i < 3) anyFirst3 |= K[i] != 0;
        if (i >= 8) anyLast8 |= K[i] != 0;
    }
    return (cipher == 0 && anyKey) || (cipher != 0 && !anyKey) ||
           (cipher == 1 && (anyFirst3 || ((sec & 8) == 0 && anyLast8))) || cipher == 4 ||
           cipher == 6 || cipher == 7;
}

// Header rules all forms share: acknowledgement, block-ack request, DS bits.
bool prvHeaderRefused(ULONG TF, ULONG F, ULONG Q, bool group, UCHAR stationId) {
    bool bad = false;
    const bool ack = (TF & 0x8) != 0;
    const ULONG qAck = (Q >> 5) & 3;
    bad |= ack ? (group || qAck != 0) : (!group && qAck == 0);
    bad |= (TF & 0x40) != 0 && !((F & 0xC) == 4 && (F & 0xF0) == 0x80);
    bad |= (F & 0x300) == 0x300;
    bad |= (F & 0x300) == 0x100 && stationId != 0;
    return bad;
}

// The frame check of the Tarvik and Velnor wire forms (they differ in the
// antennas and the rate rules).
bool prvTxRefused(const UCHAR* w, const MHIFF_TX_CHECK_ARG& arg, bool velnor) {
    const ULONG R = leRead32(arg.rxon + 32);
    const ULONG F = leRead16(arg.header);
    const bool qos = (F & 0x8) != 0 && (F & 0x80) != 0;
    const ULONG Q = qos ? leRead16(arg.header + 24) : 0;
    const bool group = (arg.header[4] & 1) != 0;
    const ULONG TF = leRead32(w + 4), RW = leRead32(w + 12), c = RW & 0xFF;
    const ULONG A = RW & (velnor ? 0x1C000u : 0xC000u);
    const bool lq = (TF & 0x10) != 0, ht = (RW & 0x100) != 0;
    bool bad = false;

    bad |= (R & 1) == 0 && !lq && (RW & 0x200) != 0;
    if (!velnor) bad |= (R & 1) == 0 && !lq && !ht && !prvOfdmCode(c);
    bad |= (TF & 0x6) == 0x6;
    bad |= qos != ((TF & 0x100000) != 0);
    const bool ack = (TF & 0x8) != 0;
    bad |= prvHeaderRefused(TF, F, Q, group, w[16]);
    bad |= ((F & 0x400) != 0) != ((TF & 0x4000) != 0);
    if (!lq) {
        const ULONG antennas = prvBits(A), all = velnor ? 0x1C000u : 0xC000u;
        if ((RW & 0x200) != 0) {
            bad |= prvOfdmCode(c) || !prvCckCode(c) || (RW & 0x1900) != 0 || A == all;
        } else {
            bad |= (RW & 0x1800) != 0 && (R & 0x6000000) == 0;
            if (ht && velnor) {
                const ULONG s = prvStreams(c);
                bad |= c > 52 || (RW & 0x1800) == 0x1800;
                if (s >= 2) bad |= antennas <= 1;
                else bad |= antennas != 1 || (RW & 0x2400) == 0x2400;
            } else if (ht) {
                bad |= !(c == 32 || c < 16) || (RW & 0x1800) == 0x1800;
                bad |= (RW & 0x8) != 0 ? A != 0xC000 : A == 0xC000;
                bad |= (RW & 0x2408) == 0x2400;
            } else {
                bad |= !prvOfdmCode(c) || (RW & 0x800) != 0 || antennas >= 2;
            }
        }
        bad |= A == 0;
    }
    bad |= (w[51] & 0xF) != (Q & 0xF);
    const UCHAR sec = w[17];
    bad |= prvKeyRefused(sec, w + 20);
    if ((TF & 0x80000) != 0)
        bad |= (!lq && !ht) || (sec & 1) != 0 || !ack || (F & 0xC) != 8;
    bad |= leRead16(w + 52) >= 7;
    return bad;
}

bool prvPirkaTxRefused(const UCHAR* w, const MHIFF_TX_CHECK_ARG& arg) {
    const ULONG R = leRead32(arg.rxon + 32);
    const ULONG F = leRead16(arg.header);
    const bool qos = (F & 0x8) != 0 && (F & 0x80) != 0;
    const ULONG Q = qos ? leRead16(arg.header + 24) : 0;
    const bool group = (arg.header[4] & 1) != 0;
    const ULONG TF = leRead32(w + 4), c = w[8];
    const bool more = (F & 0x400) != 0;
    bool bad = false;
    bad |= ((R & 1) == 0 && !prvOfdmCode(c)) || ((R & 3) == 3 && prvOfdmCode(c));
    bad |= (TF & 0x6) == 0x6;
    bad |= prvHeaderRefused(TF, F, Q, group, w[9]);
    if (((Q >> 5) & 3) != 3) {
        bad |= more && !(leRead16(w + 2) != 0 && (TF & 0x4000) != 0);
        bad |= !more && (TF & 0x4000) != 0;
    }
    bad |= !prvOfdmCode(c) && !prvCckCode(c);
    bad |= (w[10] & 0xF) != (Q & 0xF);
    bad |= prvKeyRefused(w[11], w + 12);
    bool anyMic = false;
    for (ULONG i = 28; i < 36; ++i) anyMic |= w[i] != 0;
    if ((w[11] & 7) == 3 && !more) bad |= !anyMic;
    else bad |= anyMic;
    return bad;
}

NTSTATUS prvTxCheck(const void* record, PVOID argument, bool velnor, bool pirka = false) {
    const auto* arg = static_cast<const MHIFF_TX_CHECK_ARG*>(argument);
    if (record == nullptr || arg == nullptr || arg->rxon == nullptr || arg->header == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    const auto* w = static_cast<const UCHAR*>(record);
    const bool bad = pirka ? prvPirkaTxRefused(w, *arg) : prvTxRefused(w, *arg, velnor);
    return bad ? STATUS_WLAN_BAD_REQUEST : STATUS_SUCCESS;
}

}  // namespace

NTSTATUS mhiffCheckTarvikTxCommand(const void* record, PVOID argument, ULONG*) {
    return prvTxCheck(record, argument, false);
}

NTSTATUS mhiffCheckVelnorTxCommand(const void* record, PVOID argument, ULONG*) {
    return prvTxCheck(record, argument, true);
}

NTSTATUS mhiffCheckPirkaTxCommand(const void* record, PVOID argument, ULONG*) {
    return prvTxCheck(record, argument, false, true);
}

// A beacon command starts with the family's frame command.
NTSTATUS mhiffCheckPirkaTxBeaconCommand(const void* record, PVOID argument, ULONG*) {
    return prvTxCheck(record, argument, false, true);
}

NTSTATUS mhiffCheckTarvikTxBeaconCommand(const void* record, PVOID argument, ULONG*) {
    return prvTxCheck(record, argument, false);
}

NTSTATUS mhiffCheckVelnorTxBeaconCommand(const void* record, PVOID argument, ULONG*) {
    return prvTxCheck(record, argument, true);
}
