// Checks of translated commands for combinations the firmware rejects.
#include "common/utilities/drvsettings.h"
#include "common/utilities/log.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/wlanstatus.h"
#include "tesk/mhiff.h"

namespace {

constexpr USHORT kMaxChannel24 = 14;
constexpr USHORT kMaxChannel24TestTool = 339;
constexpr USHORT kMinChannel52 = 7;
constexpr USHORT kMaxChannel52 = 252;
constexpr USHORT kMaxChannel52TestTool = 449;
constexpr USHORT kMaxAssociationId = 2007;
// Both the OFDM and the CCK mask are tested with this bit, so each band rule asks for the lowest
// rate of the set concerned.
constexpr UCHAR kBasicRateLowest = 0x01;  // bit 0 of a basic rate mask
constexpr ULONG kMaxMcs = 76;
constexpr ULONG kMcsDuplicate = 32;       // the 40 MHz duplicate MCS
constexpr ULONG kMaxVelnorHtMcs = 52;
constexpr ULONG kMcsSecondSet = 0x08;     // rate code bit 3: MCS 8 to 15
constexpr ULONG kLinkQualityExtraStreamsShift = 17;
constexpr ULONG kLinkQualityExtraStreamsMask = 3;
constexpr ULONG kMaxStreams = 3;
constexpr USHORT kTimeoutWordLimit = 7;
constexpr UCHAR kSecCipherBit0 = 0x01;     // WEP, TKIP, CKIP
constexpr ULONG kWepKeyPrefix = 3;         // key bytes a WEP key leaves 0
constexpr ULONG kWep40KeyBytes = 8;        // beyond these a 40-bit key leaves 0

// The header fields a frame check reads (the QoS control only on QoS data).
#pragma pack(push, 1)
struct CHECK_DOT11_HEADER {
    USHORT frameControl;
    USHORT duration;
    UCHAR address1[6];
    UCHAR address2[6];
    UCHAR address3[6];
    USHORT sequenceControl;
    USHORT qosControl;
};
#pragma pack(pop)
// The offset holds for a three-address header: 2 + 2 + 3 * 6 + 2 = 24. A four-address frame has
// its fourth address here instead, but prvHeaderRefused refuses frames with both DS bits set.
static_assert(offsetof(CHECK_DOT11_HEADER, qosControl) == 24);

// The lowest bit of the first octet marks a group address, so broadcast counts as one too.
bool prvGroup(const UCHAR* address) { return (address[0] & 1) != 0; }

// True when a has no bit outside b. An empty a passes, so a caller that needs a nonempty set must
// test for 0 itself.
bool prvSubset(ULONG a, ULONG b) { return (a & ~b) == 0; }

ULONG prvField(ULONG word, ULONG shift, ULONG mask) { return (word >> shift) & mask; }

bool prvAnyGroupAddress(const RXON_CMD& r) {
    return prvGroup(r.nodeAddress) || prvGroup(r.bssid) || prvGroup(r.bssid2);
}

// The Velnor RXON check; Tarvik's is the same outside test-tool mode.
bool VELNOR_RXONCommandCheck(const RXON_CMD& r, bool kwtMode) {
    bool bad = prvAnyGroupAddress(r);
    if ((r.flags & RXON_FLG_BAND_24G) != 0) {
        bad |= r.channel == 0 || r.channel > (kwtMode ? kMaxChannel24TestTool : kMaxChannel24);
        // In the 2.4 GHz band both masks must hold their lowest rate; in the other band only the
        // OFDM mask is tested.
        bad |= (r.ofdmBasicRates & kBasicRateLowest) == 0 || (r.cckBasicRates & kBasicRateLowest) == 0;
    } else {
        bad |= r.channel < kMinChannel52 ||
               r.channel > (kwtMode ? kMaxChannel52TestTool : kMaxChannel52);
        bad |= (r.ofdmBasicRates & kBasicRateLowest) == 0;
    }
    bad |= r.associationId > kMaxAssociationId;
    const ULONG chain = r.rxChain;
    const ULONG valid = prvField(chain, RXON_CHAIN_VALID_SHIFT, RXON_CHAIN_MASK);
    const ULONG forced = prvField(chain, RXON_CHAIN_FORCED_SHIFT, RXON_CHAIN_MASK);
    const ULONG active = prvField(chain, RXON_CHAIN_ACTIVE_SHIFT, RXON_CHAIN_MASK);
    bad |= valid == 0;
    if ((chain & RXON_CHAIN_FORCED) != 0) {
        // The sets must nest, forced within active within valid, and forced must not be empty.
        // Valid 3, active 3, forced 1 passes; active 1 with forced 2 is refused.
        bad |= forced == 0 || !prvSubset(forced, active) || !prvSubset(active, valid);
    } else {
        const ULONG a = prvField(chain, RXON_CHAIN_MIMO_A_SHIFT, RXON_CHAIN_MIMO_MASK);
        const ULONG b = prvField(chain, RXON_CHAIN_MIMO_B_SHIFT, RXON_CHAIN_MIMO_MASK);
        // Without forcing, the first count must be at least 1 and the second no smaller: 1 and 2
        // pass, 2 and 1 do not. The active field is not tested on this path.
        bad |= a == 0 || b < a;
    }
    return bad;
}

// The fixed false keeps the normal channel limits whatever KWTModeEnabled holds.
bool TVK_RXONCommandCheck(const RXON_CMD& r) { return VELNOR_RXONCommandCheck(r, false); }

// The 44-byte Pirka RXON (the fields it reads all lie in those bytes).
bool PIRKA_RXONCommandCheck(const RXON_CMD& r) {
    bool bad = prvAnyGroupAddress(r);
    const ULONG flags = r.flags;
    const bool band24 = (flags & RXON_FLG_BAND_24G) != 0;
    // Comparing the masked flags with the whole pair refuses the two only when they are set
    // together.
    bad |= (flags & (RXON_FLG_CCK_ONLY | RXON_FLG_24G_AUTO)) == (RXON_FLG_CCK_ONLY | RXON_FLG_24G_AUTO);
    // Here the masked value equals one flag alone, so protection is refused when the auto flag is
    // missing.
    bad |= (flags & (RXON_FLG_24G_AUTO | RXON_FLG_TGG_PROTECT)) == RXON_FLG_TGG_PROTECT;
    bad |= (flags & (RXON_FLG_CCK_ONLY | RXON_FLG_SHORT_SLOT)) == (RXON_FLG_CCK_ONLY | RXON_FLG_SHORT_SLOT);
    // Outside 2.4 GHz, CCK-only is refused and short slot is required.
    bad |= !band24 && ((flags & RXON_FLG_CCK_ONLY) != 0 || (flags & RXON_FLG_SHORT_SLOT) == 0);
    bad |= (flags & RXON_FLG_ANTENNA_BIT7) != 0 && (flags & RXON_FLG_ANTENNA_BITS89) == 0;
    // One of the two lowest rates is enough here in either band, unlike the Velnor rule, which
    // wants both at 2.4 GHz.
    bad |= (r.ofdmBasicRates & kBasicRateLowest) == 0 && (r.cckBasicRates & kBasicRateLowest) == 0;
    bad |= r.associationId > kMaxAssociationId;
    bad |= band24 ? (r.channel < 1 || r.channel > kMaxChannel24)
                  : (r.channel < kMinChannel52 || r.channel > kMaxChannel52);
    return bad;
}
// The check takes a full RXON_CMD reference although a Pirka record is shorter. This pins the end
// of channel only; a check that reads another field needs the same bound for it, or it could read
// past the record.
static_assert(offsetof(RXON_CMD, channel) + sizeof(USHORT) <= PIRKA_RXON_CMD_SIZE);

// Spatial streams of an HT MCS; 0 above MCS 76.
ULONG prvStreams(ULONG mcs) {
    if (mcs <= 7 || mcs == kMcsDuplicate) return 1;
    if (mcs <= 15 || (mcs >= 33 && mcs <= 38)) return 2;
    if (mcs <= 23 || (mcs >= 39 && mcs <= 52)) return 3;
    if (mcs <= 31 || (mcs >= 53 && mcs <= kMaxMcs)) return 4;
    return 0;
}

ULONG prvBits(ULONG v) {
    ULONG n = 0;
    // Each pass clears the lowest set bit, so the loop runs once per bit: 6 becomes 4, then 0,
    // giving 2.
    for (; v != 0; v &= v - 1) ++n;
    return n;
}

// Checks one rate word of the table. A word that is not HT counts as one stream and so needs
// exactly one antenna; an entry left at 0 names no antenna and is refused.
bool prvLinkQualityEntryRefused(ULONG word) {
    ULONG streams = 1;
    if ((word & TX_RATE_HT) != 0) {
        const ULONG mcs = word & TX_RATE_CODE_MASK, s = prvStreams(mcs);
        const ULONG d = prvField(word, kLinkQualityExtraStreamsShift, kLinkQualityExtraStreamsMask);
        // Leaving here for codes above 76 keeps the 0 that prvStreams returns for them out of the
        // sums below.
        if (mcs > kMaxMcs || (mcs == kMcsDuplicate && (word & TX_RATE_40MHZ_A) == 0)) return true;
        if (s < 2 && (word & TX_RATE_HT_OPTIONS) == TX_RATE_HT_OPTIONS) return true;
        if (d > 2 || (d == 2 && s != 2)) return true;
        streams = s + d;
    }
    const ULONG antennas = prvBits(word & TX_RATE_ANT_ABC);
    // Antennas must equal streams exactly. MCS 9 has two streams; with one extra stream the sum is
    // 3, so all three antennas must be set.
    return streams > kMaxStreams || antennas != streams;
}

bool VELNOR_LinkQualityCmdCheck(const LINK_QUALITY_CMD& r) {
    bool bad = false;
    // One refused entry refuses the whole table, so unused entries must hold valid rates as well.
    for (ULONG rate : r.rates) bad |= prvLinkQualityEntryRefused(rate);
    return bad;
}

}  // namespace

// A null record gives STATUS_WLAN_BAD_PARAMETER, a broken rule STATUS_WLAN_BAD_REQUEST. The ULONG
// output is left unwritten here; in this group of checks only the link quality one sets it.
NTSTATUS mhiffCheckPirkaRxOnCommand(const void* record, PVOID, ULONG*) {
    if (record == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return PIRKA_RXONCommandCheck(*static_cast<const RXON_CMD*>(record)) ? STATUS_WLAN_BAD_REQUEST
                                                                          : STATUS_SUCCESS;
}

NTSTATUS mhiffCheckTarvikRxOnCommand(const void* record, PVOID, ULONG*) {
    if (record == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return TVK_RXONCommandCheck(*static_cast<const RXON_CMD*>(record)) ? STATUS_WLAN_BAD_REQUEST
                                                                        : STATUS_SUCCESS;
}

// The test tool's extended channels pass in test-tool mode.
NTSTATUS mhiffCheckVelnorRxOnCommand(const void* record, PVOID, ULONG*) {
    if (record == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return VELNOR_RXONCommandCheck(*static_cast<const RXON_CMD*>(record), KWTModeEnabled == 1)
               ? STATUS_WLAN_BAD_REQUEST
               : STATUS_SUCCESS;
}

// In test-tool mode every table is sent unchecked.
NTSTATUS mhiffCheckVelnorLinkQualityCommand(const void* record, PVOID, ULONG* send) {
    // After this test the output starts at 0 and becomes 1 only on the success paths, so a refused
    // table leaves it at 0. With a null argument nothing is written.
    if (record == nullptr || send == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    *send = 0;
    if (KWTModeEnabled == 1) {
        *send = 1;
        return STATUS_SUCCESS;
    }
    if (VELNOR_LinkQualityCmdCheck(*static_cast<const LINK_QUALITY_CMD*>(record)))
        return STATUS_WLAN_BAD_REQUEST;
    *send = 1;
    return STATUS_SUCCESS;
}

namespace {

// OFDM codes are odd and lie below the limit; an even code fails whatever its size.
bool prvOfdmCode(ULONG c) { return (c & 1) != 0 && c < TX_RATE_FIRST_NON_OFDM_CODE; }
// The codes are the CCK rates 1, 2, 5.5 and 11 Mb/s in units of 100 kb/s.
bool prvCckCode(ULONG c) { return c == 10 || c == 20 || c == 55 || c == 110; }
bool prvNoSuchCipher(UCHAR cipher) { return cipher == 4 || cipher == 6 || cipher == 7; }

// Cipher and key material that do not go together.
bool prvKeyRefused(UCHAR sec, const UCHAR (&key)[16]) {
    const UCHAR cipher = sec & TX_SEC_CIPHER_MASK;
    bool anyKey = false, anyPrefix = false, anyBeyond40 = false;
    // The key parameter is a reference to an array, so sizeof gives 16; as a plain pointer it
    // would give the pointer's size and cut the scan short.
    for (ULONG i = 0; i < sizeof key; ++i) {
        anyKey |= key[i] != 0;
        if (i < kWepKeyPrefix) anyPrefix |= key[i] != 0;
        if (i >= kWep40KeyBytes) anyBeyond40 |= key[i] != 0;
    }
    // A cipher and a nonzero key must come together. A WEP key starts at byte 3: a 40-bit key may
    // fill bytes 3 to 7, a 104-bit key bytes 3 to 15, and anything outside that range is refused.
    return (cipher == TX_SEC_CIPHER_NONE && anyKey) || (cipher != TX_SEC_CIPHER_NONE && !anyKey) ||
           (cipher == TX_SEC_CIPHER_WEP &&
            (anyPrefix || ((sec & TX_SEC_WEP_104) == 0 && anyBeyond40))) ||
           prvNoSuchCipher(cipher);
}

// What a frame check takes from the last RXON and the frame's header.
struct FrameFacts {
    ULONG R;      // RXON flags
    ULONG F;      // frame control
    ULONG Q;      // QoS control of a QoS data frame, else 0
    bool qos;
    bool group;   // address 1 is a group address
};

// Neither pointer is tested here; prvTxCheck does that first. No length is known either, so the
// header buffer must reach through address 1, and through byte 25 for QoS data.
FrameFacts prvFacts(const MHIFF_TX_CHECK_ARG& arg) {
    const auto& rxon = *reinterpret_cast<const RXON_CMD*>(arg.rxon);
    const auto& header = *reinterpret_cast<const CHECK_DOT11_HEADER*>(arg.header);
    FrameFacts f{};
    f.R = rxon.flags;
    f.F = header.frameControl;
    f.qos = (f.F & FC_TYPE_DATA) != 0 && (f.F & FC_QOS_SUBTYPE) != 0;
    // The 0 matters later: a frame without QoS control then reads as normal acknowledgement policy
    // and as TID 0, so its command must carry TID 0.
    f.Q = f.qos ? header.qosControl : 0;
    f.group = prvGroup(header.address1);
    return f;
}

ULONG prvAckPolicy(const FrameFacts& f) { return prvField(f.Q, QOS_ACK_POLICY_SHIFT, QOS_ACK_POLICY_MASK); }

// Header rules all forms share: acknowledgement, block-ack request, DS bits.
bool prvHeaderRefused(ULONG TF, const FrameFacts& f, UCHAR stationId) {
    bool bad = false;
    const bool ack = (TF & TX_FLAG_ACK) != 0;
    const ULONG policy = prvAckPolicy(f);
    // The two arms together make the flag exact: it must be set for a single receiver under the
    // normal policy, and clear for a group address or another policy.
    bad |= ack ? (f.group || policy != QOS_ACK_POLICY_NORMAL)
               : (!f.group && policy == QOS_ACK_POLICY_NORMAL);
    // This works one way only: the flag demands a block-ack request frame, but such a frame
    // without the flag passes this rule.
    bad |= (TF & TX_FLAG_BAR) != 0 &&
           !((f.F & FC_TYPE_MASK) == FC_TYPE_CONTROL && (f.F & FC_SUBTYPE_MASK) == FC_SUBTYPE_BAR);
    bad |= (f.F & FC_DS_BITS) == FC_DS_BITS;
    // A frame marked to-DS only must use station 0.
    bad |= (f.F & FC_DS_BITS) == FC_TO_DS && stationId != 0;
    return bad;
}

// The frame check of the Tarvik and Velnor wire forms (they differ in the
// antennas and the rate rules).
bool prvTxRefused(const VELNOR_TX_CMD& w, const FrameFacts& f, bool velnor) {
    const ULONG R = f.R, F = f.F, TF = w.txFlags, RW = w.rate, c = RW & TX_RATE_CODE_MASK;
    const ULONG all = velnor ? TX_RATE_ANT_ABC : TX_RATE_ANT_AB;
    const ULONG A = RW & all;
    const bool band24 = (R & RXON_FLG_BAND_24G) != 0;
    const bool lq = (TF & TX_FLAG_STA_RATE) != 0, ht = (RW & TX_RATE_HT) != 0;
    bool bad = false;

    bad |= !band24 && !lq && (RW & TX_RATE_CCK) != 0;
    if (!velnor) bad |= !band24 && !lq && !ht && !prvOfdmCode(c);
    bad |= (TF & TX_FLAG_PROTECTION) == TX_FLAG_PROTECTION;
    // The padding flag must match QoS data exactly: the QoS control makes the header 26 bytes,
    // which is not a multiple of four.
    bad |= f.qos != ((TF & TX_FLAG_HEADER_PADDED) != 0);
    const bool ack = (TF & TX_FLAG_ACK) != 0;
    bad |= prvHeaderRefused(TF, f, w.stationId);
    bad |= ((F & FC_MORE_FRAGMENTS) != 0) != ((TF & TX_FLAG_MORE_FRAGMENTS) != 0);
    if (!lq) {
        const ULONG antennas = prvBits(A);
        if ((RW & TX_RATE_CCK) != 0) {
            // A CCK rate may not use the full antenna set. With the test for an empty set below,
            // that leaves one antenna on Tarvik and one or two on Velnor.
            bad |= prvOfdmCode(c) || !prvCckCode(c) || (RW & (TX_RATE_HT | TX_RATE_40MHZ)) != 0 ||
                   A == all;
        } else {
            // Any 40 MHz bit needs a channel mode in the last RXON, so the RXON passed in must be
            // the one in force.
            bad |= (RW & TX_RATE_40MHZ) != 0 && (R & RXON_FLG_CHANNEL_MODE_MASK) == 0;
            if (ht && velnor) {
                bad |= c > kMaxVelnorHtMcs || (RW & TX_RATE_40MHZ) == TX_RATE_40MHZ;
                // Several streams need more than one antenna here, not one per stream as in the
                // link quality check.
                if (prvStreams(c) >= 2) bad |= antennas <= 1;
                else bad |= antennas != 1 || (RW & TX_RATE_HT_OPTIONS) == TX_RATE_HT_OPTIONS;
            } else if (ht) {
                bad |= !(c == kMcsDuplicate || c < 16) || (RW & TX_RATE_40MHZ) == TX_RATE_40MHZ;
                // Bit 3 stands for two streams because the line above admits only 0 to 15 and 32.
                // MCS 12 needs both antennas; MCS 5 and MCS 32 must not use both.
                bad |= (RW & kMcsSecondSet) != 0 ? A != TX_RATE_ANT_AB : A == TX_RATE_ANT_AB;
                bad |= (RW & (TX_RATE_HT_OPTIONS | kMcsSecondSet)) == TX_RATE_HT_OPTIONS;
            } else {
                bad |= !prvOfdmCode(c) || (RW & TX_RATE_40MHZ_A) != 0 || antennas >= 2;
            }
        }
        bad |= A == 0;
    }
    bad |= (w.tid & TX_TID_MASK) != (f.Q & QOS_TID_MASK);
    const UCHAR sec = w.securityControl;
    bad |= prvKeyRefused(sec, w.key);
    // A block-ack session needs a data frame that asks for acknowledgement, a cipher code with bit
    // 0 clear, and an HT rate unless the station table supplies the rate.
    if ((TF & TX_FLAG_BA_SESSION) != 0)
        bad |= (!lq && !ht) || (sec & kSecCipherBit0) != 0 || !ack ||
               (F & FC_TYPE_MASK) != FC_TYPE_DATA;
    bad |= w.pmFrameTimeout >= kTimeoutWordLimit;
    return bad;
}

bool VELNOR_TxCommandCheck(const VELNOR_TX_CMD& w, const FrameFacts& f) { return prvTxRefused(w, f, true); }
bool TVK_TxCommandCheck(const VELNOR_TX_CMD& w, const FrameFacts& f) { return prvTxRefused(w, f, false); }

// The rate rules have no exemption for station rates here: the code is tested on every command.
bool PIRKA_TxCommandCheck(const PIRKA_TX_CMD& w, const FrameFacts& f) {
    const ULONG R = f.R, TF = w.txFlags, c = w.rateCode;
    const bool more = (f.F & FC_MORE_FRAGMENTS) != 0;
    const bool cckOnly24 = (R & (RXON_FLG_BAND_24G | RXON_FLG_CCK_ONLY)) ==
                           (RXON_FLG_BAND_24G | RXON_FLG_CCK_ONLY);
    bool bad = false;
    bad |= ((R & RXON_FLG_BAND_24G) == 0 && !prvOfdmCode(c)) || (cckOnly24 && prvOfdmCode(c));
    bad |= (TF & TX_FLAG_PROTECTION) == TX_FLAG_PROTECTION;
    bad |= prvHeaderRefused(TF, f, w.stationId);
    // Under the block acknowledgement policy the fragment rules are skipped. Otherwise a frame
    // with more fragments needs both the flag and a nonzero next length, and a last fragment must
    // have the flag clear.
    if (prvAckPolicy(f) != QOS_ACK_POLICY_BLOCK) {
        bad |= more && !(w.nextFrameLength != 0 && (TF & TX_FLAG_MORE_FRAGMENTS) != 0);
        bad |= !more && (TF & TX_FLAG_MORE_FRAGMENTS) != 0;
    }
    bad |= !prvOfdmCode(c) && !prvCckCode(c);
    bad |= (w.tid & TX_TID_MASK) != (f.Q & QOS_TID_MASK);
    bad |= prvKeyRefused(w.securityControl, w.key);
    bool anyMic = false;
    for (UCHAR b : w.micBytes) anyMic |= b != 0;
    // The TKIP MIC covers the whole message and travels at its end, so only the last or sole
    // fragment carries it. Earlier fragments and other ciphers must leave these bytes 0.
    if ((w.securityControl & TX_SEC_CIPHER_MASK) == TX_SEC_CIPHER_TKIP && !more) bad |= !anyMic;
    else bad |= anyMic;
    return bad;
}

enum TxForm { TX_PIRKA, TX_TARVIK, TX_VELNOR };

// Frame and beacon commands: a beacon command starts with the family's frame command.
NTSTATUS prvTxCheck(const void* record, PVOID argument, TxForm form) {
    const auto* arg = static_cast<const MHIFF_TX_CHECK_ARG*>(argument);
    if (record == nullptr || arg == nullptr || arg->rxon == nullptr || arg->header == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    const FrameFacts f = prvFacts(*arg);
    bool bad;
    if (form == TX_PIRKA) bad = PIRKA_TxCommandCheck(*static_cast<const PIRKA_TX_CMD*>(record), f);
    else if (form == TX_TARVIK) bad = TVK_TxCommandCheck(*static_cast<const VELNOR_TX_CMD*>(record), f);
    else bad = VELNOR_TxCommandCheck(*static_cast<const VELNOR_TX_CMD*>(record), f);
    return bad ? STATUS_WLAN_BAD_REQUEST : STATUS_SUCCESS;
}

}  // namespace

NTSTATUS mhiffCheckTarvikTxCommand(const void* record, PVOID argument, ULONG*) {
    return prvTxCheck(record, argument, TX_TARVIK);
}

NTSTATUS mhiffCheckVelnorTxCommand(const void* record, PVOID argument, ULONG*) {
    return prvTxCheck(record, argument, TX_VELNOR);
}

NTSTATUS mhiffCheckPirkaTxCommand(const void* record, PVOID argument, ULONG*) {
    return prvTxCheck(record, argument, TX_PIRKA);
}

// Only the leading frame command is examined; beacon fields after it go unchecked.
NTSTATUS mhiffCheckPirkaTxBeaconCommand(const void* record, PVOID argument, ULONG*) {
    return prvTxCheck(record, argument, TX_PIRKA);
}

NTSTATUS mhiffCheckTarvikTxBeaconCommand(const void* record, PVOID argument, ULONG*) {
    return prvTxCheck(record, argument, TX_TARVIK);
}

NTSTATUS mhiffCheckVelnorTxBeaconCommand(const void* record, PVOID argument, ULONG*) {
    return prvTxCheck(record, argument, TX_VELNOR);
}
