// Host commands in the wire forms of the three dialects, built from the
// family-independent records. Buffers arrive zeroed: fields not written stay 0.
#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "tesk/mhiff.h"

namespace {

// Returns true when either pointer is null. The builders call it before casting the pointers to
// references, so a null one ends in STATUS_WLAN_BAD_PARAMETER with nothing written.
bool prvRefuse(const void* source, const void* destination) {
    if (source != nullptr && destination != nullptr) return false;
    LOG_TRACE();
    return true;
}

// A mismatch raises an assertion but gives no status, and the builders take their copy sizes from
// the record types or the record's own lengths. The wire buffer must therefore really be as large
// as the form being built.
void prvCheckLength(USHORT length, USHORT expected) {
    if (length != expected) UTIL_ASSERT(false);
}

// Serves the forms whose wire layout equals the record's leading bytes. The caller fixes the byte
// count, and the two buffers must not overlap, as memcpy requires.
NTSTATUS prvCopy(const void* source, PVOID destination, ULONG bytes) {
    if (prvRefuse(source, destination)) return STATUS_WLAN_BAD_PARAMETER;
    std::memcpy(destination, source, bytes);
    return STATUS_SUCCESS;
}

// The older dialects' station command: Tarvik's has four more zero bytes.
NTSTATUS prvAddStaShort(const void* source, PVOID destination) {
    if (prvRefuse(source, destination)) return STATUS_WLAN_BAD_PARAMETER;
    const auto& s = *static_cast<const ADD_STA_CMD*>(source);
    // Tarvik's command is written through Pirka's struct as well. Its four further bytes are not
    // touched here and depend on the buffer arriving zeroed.
    auto& d = *static_cast<PIRKA_ADD_STA_CMD*>(destination);
    // The short form is a struct of its own, so each value is moved by name. A field that is not
    // listed here does not reach the device in these two dialects.
    d.mode = s.mode;
    std::memcpy(d.address, s.address, sizeof d.address);
    d.reserved2 = s.reserved2;
    d.stationId = s.stationId;
    d.modifyMask = s.modifyMask;
    d.reserved3 = s.reserved3;
    std::memcpy(d.key, s.key, sizeof d.key);
    d.stationFlags = s.stationFlags;
    d.stationFlagsMask = s.stationFlagsMask;
    d.tidWord = s.tidWord;
    d.rateWord = s.rateWord;
    d.baAddTid = s.baAddTid;
    d.baRemoveTid = s.baRemoveTid;
    d.baStartSequence = s.baStartSequence;
    return STATUS_SUCCESS;
}

// Keeps bits 0-7, so 0x1234 gives 0x34. The result promotes to int in an expression, so callers
// can shift it left without losing bits.
UCHAR prvLowByte(ULONG v) { return static_cast<UCHAR>(v); }

// A legacy rate that is not OFDM (rate code 0x10 or above, or even) is CCK.
ULONG prvWithCckBit(ULONG rate) {
    const ULONG code = rate & TX_RATE_CODE_MASK;
    // Code 0x0D is odd and below the limit, so it stays as it is, while code 0x0A is even and gets
    // the CCK bit. The HT test must stay, or an even HT code would be marked CCK too.
    if ((rate & TX_RATE_HT) == 0 && (code >= TX_RATE_FIRST_NON_OFDM_CODE || (code & 1) == 0))
        rate |= TX_RATE_CCK;
    return rate;
}

// Tarvik and Velnor share the transmit command's layout.
NTSTATUS prvTxTarvikVelnor(const void* source, PVOID destination) {
    if (prvRefuse(source, destination)) return STATUS_WLAN_BAD_PARAMETER;
    const auto& s = *static_cast<const HC_TX_RECORD*>(source);
    auto& d = *static_cast<VELNOR_TX_CMD*>(destination);
    d.length = s.length;
    d.nextFrameLength = s.nextFrameLength;
    d.txFlags = s.txFlags;
    // The CCK mark is derived here, so the record need not carry it. Setting it again on a rate
    // that already has it changes nothing.
    d.rate = prvWithCckBit(s.rate);
    d.stationId = s.stationId;
    d.securityControl = s.securityControl;
    d.rateTableByte = s.rateTableByte;
    std::memcpy(d.key, s.key, sizeof d.key);
    // Bits 0-2 take the security value, bits 3-7 the next frame's flags and bits 8-15 the low byte
    // of its station. The 0xF8 mask clears the flag bits that would collide with security: flags
    // 0x1F, security 5 and station 3 give 0x18 | 0x05 | 0x300 = 0x31D.
    d.control = static_cast<USHORT>((prvLowByte(s.nextFrameTxFlags) & 0xF8) |
                                    (s.nextFrameSecurity & 7) |
                                    (prvLowByte(s.nextFrameStation) << 8));
    d.lifetime = s.lifetime;
    d.rtsRetryLimit = s.rtsRetryLimit;
    d.dataRetryLimit = s.dataRetryLimit;
    d.tid = s.tid;
    d.pmFrameTimeout = s.pmFrameTimeout;
    d.burstDuration = s.burstDuration;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS mhiffBuildPirkaRxOnCommand(const void* source, PVOID destination, USHORT length) {
    // The length is a minimum here, not an exact match: a buffer sized for a longer form passes,
    // and the copy still stops at PIRKA_RXON_CMD_SIZE.
    if (length < PIRKA_RXON_CMD_SIZE) UTIL_ASSERT(false);
    return prvCopy(source, destination, PIRKA_RXON_CMD_SIZE);
}

NTSTATUS mhiffBuildVelnorRxOnCommand(const void* source, PVOID destination, USHORT length) {
    // Velnor takes the record unchanged, so the record's layout is also the wire layout and must
    // not be rearranged.
    prvCheckLength(length, sizeof(RXON_CMD));
    return prvCopy(source, destination, sizeof(RXON_CMD));
}

NTSTATUS mhiffBuildPirkaRxOnAssocCommand(const void* source, PVOID destination, USHORT length) {
    (void)length;
    if (prvRefuse(source, destination)) return STATUS_WLAN_BAD_PARAMETER;
    const auto& s = *static_cast<const RXON_ASSOC_CMD*>(source);
    auto& d = *static_cast<PIRKA_RXON_ASSOC_CMD*>(destination);
    d.flags = s.flags;
    d.filterFlags = s.filterFlags;
    d.ofdmBasicRates = s.ofdmBasicRates;
    d.cckBasicRates = s.cckBasicRates;
    // The reserved fields have different names on the two sides, but the value is still carried
    // over.
    d.reserved10 = s.reserved1;
    return STATUS_SUCCESS;
}

NTSTATUS mhiffBuildTarvikRxOnAssocCommand(const void* source, PVOID destination,
                                          USHORT length) {
    (void)length;
    if (prvRefuse(source, destination)) return STATUS_WLAN_BAD_PARAMETER;
    const auto& s = *static_cast<const RXON_ASSOC_CMD*>(source);
    auto& d = *static_cast<TVK_RXON_ASSOC_CMD*>(destination);
    d.flags = s.flags;
    d.filterFlags = s.filterFlags;
    d.ofdmBasicRates = s.ofdmBasicRates;
    d.cckBasicRates = s.cckBasicRates;
    // These three fields are what Tarvik's form takes beyond Pirka's. The record's reserved1,
    // which Pirka's builder passes on, is not copied here.
    d.htSingleBasicMcs = s.htSingleBasicMcs;
    d.htDualBasicMcs = s.htDualBasicMcs;
    d.rxChain = s.rxChain;
    return STATUS_SUCCESS;
}

NTSTATUS mhiffBuildVelnorRxOnAssocCommand(const void* source, PVOID destination,
                                          USHORT length) {
    (void)length;
    // The whole record goes out, reserved fields included, so a change to RXON_ASSOC_CMD changes
    // Velnor's wire form directly.
    return prvCopy(source, destination, sizeof(RXON_ASSOC_CMD));
}

NTSTATUS mhiffBuildPirkaAddStaCommand(const void* source, PVOID destination, USHORT length) {
    (void)length;
    return prvAddStaShort(source, destination);
}

NTSTATUS mhiffBuildTarvikAddStaCommand(const void* source, PVOID destination, USHORT length) {
    (void)length;
    // Shares Pirka's field copy, but the destination must have room for Tarvik's longer form.
    return prvAddStaShort(source, destination);
}

NTSTATUS mhiffBuildVelnorAddStaCommand(const void* source, PVOID destination, USHORT length) {
    (void)length;
    // Velnor receives every byte of ADD_STA_CMD, including fields the short form leaves out.
    return prvCopy(source, destination, sizeof(ADD_STA_CMD));
}

NTSTATUS mhiffBuildTarvikLinkQualityCommand(const void* source, PVOID destination,
                                            USHORT length) {
    prvCheckLength(length, sizeof(LINK_QUALITY_CMD));
    if (prvRefuse(source, destination)) return STATUS_WLAN_BAD_PARAMETER;
    const auto& s = *static_cast<const LINK_QUALITY_CMD*>(source);
    // Source and destination have the same type, yet the copy goes field by field: a member not
    // named here stays 0 for Tarvik, while Velnor's builder would send it.
    auto& d = *static_cast<LINK_QUALITY_CMD*>(destination);
    d.stationIndex = s.stationIndex;
    d.reserved2 = s.reserved2;
    d.flags = s.flags;
    d.mimoEnd = s.mimoEnd;
    d.singleStreamAnt = s.singleStreamAnt;
    d.dualStreamAnt = s.dualStreamAnt;
    d.reserved8 = s.reserved8;
    d.aggTimeLimit = s.aggTimeLimit;
    d.byte14 = s.byte14;
    d.aggFrameLimit = s.aggFrameLimit;
    d.reserved16 = s.reserved16;
    // The destination's array sets the byte count, so the whole rate table is sent whatever number
    // of entries is in use.
    std::memcpy(d.rates, s.rates, sizeof d.rates);
    return STATUS_SUCCESS;
}

NTSTATUS mhiffBuildVelnorLinkQualityCommand(const void* source, PVOID destination,
                                            USHORT length) {
    prvCheckLength(length, sizeof(LINK_QUALITY_CMD));
    return prvCopy(source, destination, sizeof(LINK_QUALITY_CMD));
}

// Fills Pirka's own layout. In the control word the flags take bits 0-7, the station bits 8-23,
// the rate bits 16-23 and the security value bits 24-26. Station 0x0203 with rate 0x0D therefore
// gives 0x020300 | 0x0D0000 = 0x0F0300.
NTSTATUS mhiffBuildPirkaTxCommand(const void* source, PVOID destination, USHORT length) {
    (void)length;
    if (prvRefuse(source, destination)) return STATUS_WLAN_BAD_PARAMETER;
    const auto& s = *static_cast<const HC_TX_RECORD*>(source);
    auto& d = *static_cast<PIRKA_TX_CMD*>(destination);
    d.length = s.length;
    d.nextFrameLength = s.nextFrameLength;
    d.txFlags = s.txFlags;
    // Just the rate code byte fits this form: flag bits above bit 7 are dropped, and no CCK bit is
    // derived as it is for the other two dialects.
    d.rateCode = prvLowByte(s.rate);
    d.stationId = s.stationId;
    d.tid = s.tid;
    d.securityControl = s.securityControl;
    std::memcpy(d.key, s.key, sizeof d.key);
    // The MIC bytes and the two rate fields further down go out in Pirka's form and have no
    // counterpart in the shared Tarvik and Velnor builder.
    std::memcpy(d.micBytes, s.micBytes, sizeof d.micBytes);
    // The whole station word lands in bits 8-23: its high byte ORs with byte D.
    d.control = static_cast<ULONG>(prvLowByte(s.nextFrameTxFlags)) |
                (static_cast<ULONG>(s.nextFrameStation) << 8) |
                (static_cast<ULONG>(prvLowByte(s.nextFrameRate)) << 16) |
                (static_cast<ULONG>(s.nextFrameSecurity & 7) << 24);
    d.lifetime = s.lifetime;
    d.ofdmRates = s.ofdmRates;
    d.cckRates = s.cckRates;
    d.rtsRetryLimit = s.rtsRetryLimit;
    d.dataRetryLimit = s.dataRetryLimit;
    d.pmFrameTimeout = s.pmFrameTimeout;
    d.burstDuration = s.burstDuration;
    return STATUS_SUCCESS;
}

NTSTATUS mhiffBuildTarvikTxCommand(const void* source, PVOID destination, USHORT length) {
    (void)length;
    // The Tarvik and Velnor wrappers do the same work. Each gives its family a function with the
    // translator signature, which the beacon, scan and measurement builders take as a pointer.
    return prvTxTarvikVelnor(source, destination);
}

NTSTATUS mhiffBuildVelnorTxCommand(const void* source, PVOID destination, USHORT length) {
    (void)length;
    return prvTxTarvikVelnor(source, destination);
}

namespace {

// The beacon command: the family's frame command, the template word and byte,
// then the beacon frame (at most the record's room).
template <typename WireTx>
NTSTATUS prvTxBeacon(const void* source, PVOID destination, MHIFF_TRANSLATE_FN tx) {
    if (prvRefuse(source, destination)) return STATUS_WLAN_BAD_PARAMETER;
    const auto& s = *static_cast<const TX_BEACON_CMD*>(source);
    auto* d = static_cast<UCHAR*>(destination);
    // The frame command sits at offset 0 of the beacon, so the family's own translator can write
    // straight into the destination. If it fails, the tail and the frame are not written.
    const NTSTATUS status = tx(&s.tx, d, sizeof(WireTx));
    if (status != STATUS_SUCCESS) return status;
    // The tail begins at the first byte after the frame command, so its place depends on
    // sizeof(WireTx) matching the dialect's wire size exactly.
    auto& tail = *reinterpret_cast<TX_BEACON_WIRE_TAIL*>(d + sizeof(WireTx));
    tail.templateWord = s.templateWord;
    tail.templateByte = s.templateByte;
    ULONG frameLength = s.frameLength;
    // The limit guards the read from the record as well as the write. An oversized frame is cut to
    // the room after the assertion, and the command still reports success.
    if (frameLength > TX_BEACON_FRAME_ROOM) {
        UTIL_ASSERT(false);
        frameLength = TX_BEACON_FRAME_ROOM;
    }
    // The frame follows the tail directly. The buffer must hold frameLength bytes beyond the frame
    // command and the tail, because the length checked by the callers covers those two parts
    // alone.
    std::memcpy(d + sizeof(WireTx) + sizeof tail, s.frame, frameLength);
    return STATUS_SUCCESS;
}

constexpr USHORT kBeaconTail = sizeof(TX_BEACON_WIRE_TAIL);

}  // namespace

NTSTATUS mhiffBuildPirkaTxBeaconCommand(const void* source, PVOID destination, USHORT length) {
    prvCheckLength(length, sizeof(PIRKA_TX_CMD) + kBeaconTail);
    return prvTxBeacon<PIRKA_TX_CMD>(source, destination, mhiffBuildPirkaTxCommand);
}

NTSTATUS mhiffBuildTarvikTxBeaconCommand(const void* source, PVOID destination, USHORT length) {
    // Tarvik uses Velnor's struct because their transmit layouts are the same; only the translator
    // passed on differs.
    prvCheckLength(length, sizeof(VELNOR_TX_CMD) + kBeaconTail);
    return prvTxBeacon<VELNOR_TX_CMD>(source, destination, mhiffBuildTarvikTxCommand);
}

NTSTATUS mhiffBuildVelnorTxBeaconCommand(const void* source, PVOID destination, USHORT length) {
    prvCheckLength(length, sizeof(VELNOR_TX_CMD) + kBeaconTail);
    return prvTxBeacon<VELNOR_TX_CMD>(source, destination, mhiffBuildVelnorTxCommand);
}

namespace {

// The scan's receive-chain word of the Tarvik and Velnor forms.
USHORT prvScanRxChainWord(const SCAN_CMD_HEAD& head) {
    const ULONG allowedRx = head.allowedRxChains & 7;
    // Bit 0 is set whatever the record holds. With transmit chains 1, receive chains 3 and
    // rxChains 2, the word becomes 1 | 0x06 | 0x20 | 0x180 = 0x1A7.
    ULONG word = 1;
    word |= ((head.allowedTxChains | head.allowedRxChains) & 7) << 1;
    // The cast to USHORT comes before widening so that a negative value could not spread ones into
    // the upper half. The value is not masked, so it must stay at 7 or below to keep out of the
    // bits from 7 up.
    word |= static_cast<ULONG>(static_cast<USHORT>(head.rxChains)) << 4;
    word |= allowedRx << 7;
    return static_cast<USHORT>(word);
}

// The probe's antenna: the TX chain word holds the chosen chain's index + 1.
ULONG prvProbeAntenna(ULONG txChain, bool velnor) {
    // Value 2 means chain index 1, hence antenna B. Value 3 selects C for Velnor alone, and
    // everything else, including 0, falls back to A.
    if (txChain == 2) return TX_RATE_ANT_B;
    if (velnor && txChain == 3) return TX_RATE_ANT_C;
    return TX_RATE_ANT_A;
}

// Tarvik and Velnor share one wire struct, so the template type can't tell them apart. This value
// selects the antenna choice, the receive-chain word and the Velnor flag.
enum ScanForm { SCAN_PIRKA, SCAN_TARVIK, SCAN_VELNOR };

// The scan command: fixed part, probe frame command on the chosen antenna, the
// SSID elements, then the probe request and the channel list. Both appended
// lengths come from the caller: they must fit the record's total length (the
// size of the wire buffer) and their buffers, or nothing is written.
template <typename Wire>
NTSTATUS prvScan(const void* source, PVOID destination, MHIFF_TRANSLATE_FN tx, ScanForm form) {
    if (prvRefuse(source, destination)) return STATUS_WLAN_BAD_PARAMETER;
    const auto* scan = static_cast<const SCAN_CMD*>(source);
    const auto& s = *reinterpret_cast<const SCAN_CMD_HEAD*>(scan->head);
    auto& d = *static_cast<Wire*>(destination);
    auto* bytes = static_cast<UCHAR*>(destination);
    // The limit is the record's own total, not the length argument of the public builders, which
    // they compare with the fixed part.
    const ULONG total = s.totalLength;
    const ULONG probeLength = scan->probeLength;
    const ULONG channelLength = scan->channelLength;
    // A null pointer is accepted when its length is 0. Even with nothing appended, the total must
    // cover the fixed part, and an exact fit passes.
    if ((probeLength != 0 && scan->probe == nullptr) ||
        (channelLength != 0 && scan->channels == nullptr) ||
        channelLength > SCAN_CHANNEL_LIST_ROOM || sizeof(Wire) + probeLength + channelLength > total) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    // Works on a copy because the antenna bit is added to the rate and the caller's record must
    // stay unchanged.
    TX_CMD probeTx = s.tx;
    // The antenna is ORed in, so an antenna bit already in the record's rate would remain beside
    // it. Pirka sends just the rate's low byte and gets no antenna here.
    if (form != SCAN_PIRKA) probeTx.record.rate |= prvProbeAntenna(s.txChain, form == SCAN_VELNOR);
    d.totalLength = static_cast<USHORT>(total);
    // The whole && expression is the condition of the ?:, so the flag is 1 for a Velnor scan whose
    // requestByte is 0, and 0 in every other case.
    d.velnorScanFlag = form == SCAN_VELNOR && scan->requestByte == 0 ? 1 : 0;
    d.channelCount = s.channelCount;
    d.quietTime = s.quietTime;
    d.one = s.one;
    d.word508 = s.word508;
    // For Pirka the field is left alone and keeps the buffer's 0.
    if (form != SCAN_PIRKA) d.rxChain = prvScanRxChainWord(s);
    d.timeUs = s.timeUs;
    d.time = s.time;
    d.flags = s.flags;
    d.filterFlags = s.filterFlags;
    std::memcpy(d.ssids, s.ssids, sizeof d.ssids);
    // The length test keeps a null pointer out of memcpy, which does not allow one even for zero
    // bytes.
    if (probeLength != 0) std::memcpy(bytes + sizeof(Wire), scan->probe, probeLength);
    // The channel list starts where the probe ends, with no padding: after a 40-byte probe it lies
    // at sizeof(Wire) + 40.
    if (channelLength != 0)
        std::memcpy(bytes + sizeof(Wire) + probeLength, scan->channels, channelLength);
    // The frame command is translated last and its status is the result, so on a failure here the
    // other parts are already in the buffer.
    return tx(&probeTx, &d.tx, sizeof d.tx);
}

// The channel switch: the common header, then the running family's power area.
template <typename Wire, typename Area, ULONG N>
NTSTATUS prvChannelSwitch(const void* source, PVOID destination, const Area (CHANNEL_SWITCH_CMD::*area)[N]) {
    if (prvRefuse(source, destination)) return STATUS_WLAN_BAD_PARAMETER;
    const auto& s = *static_cast<const CHANNEL_SWITCH_CMD*>(source);
    auto& d = *static_cast<Wire*>(destination);
    // Ties the chosen member array to the wire area at compile time. Without it, a size mismatch
    // would let the copy below read past the array.
    static_assert(sizeof d.power == sizeof(Area) * N);
    d.header = s.header;
    // The member pointer picks the family's array out of a record that has one for each family;
    // the other two are ignored.
    std::memcpy(d.power, s.*area, sizeof d.power);
    return STATUS_SUCCESS;
}

// The measurement: header fields, the body, the family's frame command, then
// the tail right after it.
template <typename Wire>
NTSTATUS prvMeasure(const void* source, PVOID destination, MHIFF_TRANSLATE_FN tx) {
    if (prvRefuse(source, destination)) return STATUS_WLAN_BAD_PARAMETER;
    const auto& s = *static_cast<const MEASURE_CMD*>(source);
    auto& d = *static_cast<Wire*>(destination);
    std::memcpy(d.params, s.params, sizeof d.params);
    std::memcpy(d.body, s.body, sizeof d.body);
    // Translated in place inside the wire struct. On failure the parameters and body are already
    // written, but the tail is not.
    const NTSTATUS status = tx(&s.tx, &d.tx, sizeof d.tx);
    if (status != STATUS_SUCCESS) return status;
    std::memcpy(d.tail, s.tail, sizeof d.tail);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS mhiffBuildPirkaScanReqCommand(const void* source, PVOID destination, USHORT length) {
    // The length checked is the fixed part's alone. The probe and the channel list are measured
    // against the record's total inside prvScan.
    prvCheckLength(length, sizeof(PIRKA_SCAN_CMD));
    return prvScan<PIRKA_SCAN_CMD>(source, destination, mhiffBuildPirkaTxCommand, SCAN_PIRKA);
}

NTSTATUS mhiffBuildTarvikScanReqCommand(const void* source, PVOID destination, USHORT length) {
    prvCheckLength(length, sizeof(VELNOR_SCAN_CMD));
    // The wire type is the same as Velnor's; the form value is what limits the antenna choice to A
    // and B and keeps the Velnor flag at 0.
    return prvScan<VELNOR_SCAN_CMD>(source, destination, mhiffBuildTarvikTxCommand, SCAN_TARVIK);
}

NTSTATUS mhiffBuildVelnorScanReqCommand(const void* source, PVOID destination, USHORT length) {
    prvCheckLength(length, sizeof(VELNOR_SCAN_CMD));
    return prvScan<VELNOR_SCAN_CMD>(source, destination, mhiffBuildVelnorTxCommand, SCAN_VELNOR);
}

NTSTATUS mhiffBuildPirkaChanSwitchCommand(const void* source, PVOID destination,
                                          USHORT length) {
    prvCheckLength(length, sizeof(PIRKA_CHANNEL_SWITCH_CMD));
    // The member pointer also fixes the element type and count of the power area, so a wrong
    // pairing with the wire type fails to compile when the sizes differ.
    return prvChannelSwitch<PIRKA_CHANNEL_SWITCH_CMD>(source, destination, &CHANNEL_SWITCH_CMD::pirka);
}

NTSTATUS mhiffBuildTarvikChanSwitchCommand(const void* source, PVOID destination,
                                           USHORT length) {
    prvCheckLength(length, sizeof(TVK_CHANNEL_SWITCH_CMD));
    return prvChannelSwitch<TVK_CHANNEL_SWITCH_CMD>(source, destination, &CHANNEL_SWITCH_CMD::tarvik);
}

NTSTATUS mhiffBuildVelnorChanSwitchCommand(const void* source, PVOID destination,
                                           USHORT length) {
    prvCheckLength(length, sizeof(VELNOR_CHANNEL_SWITCH_CMD));
    return prvChannelSwitch<VELNOR_CHANNEL_SWITCH_CMD>(source, destination, &CHANNEL_SWITCH_CMD::velnor);
}

NTSTATUS mhiffBuildPirkaMeasureCommand(const void* source, PVOID destination, USHORT length) {
    prvCheckLength(length, sizeof(PIRKA_MEASURE_CMD));
    return prvMeasure<PIRKA_MEASURE_CMD>(source, destination, mhiffBuildPirkaTxCommand);
}

NTSTATUS mhiffBuildTarvikMeasureCommand(const void* source, PVOID destination, USHORT length) {
    // Tarvik shares Velnor's measurement struct, as it does for the transmit command embedded in
    // it.
    prvCheckLength(length, sizeof(VELNOR_MEASURE_CMD));
    return prvMeasure<VELNOR_MEASURE_CMD>(source, destination, mhiffBuildTarvikTxCommand);
}
