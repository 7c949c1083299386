// Host commands in the wire forms of the three dialects, built from the
// family-independent records. Buffers arrive zeroed: bytes not written stay 0.
#include <cstring>

#include "common/utilities/lebytes.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "tesk/mhiff.h"

namespace {

bool prvRefuse(const void* source, const void* destination) {
    if (source != nullptr && destination != nullptr) return false;
    LOG_TRACE();
    return true;
}

void prvCheckLength(USHORT length, USHORT expected) {
    if (length != expected) UTIL_ASSERT(false);
}

NTSTATUS prvCopy(const void* source, PVOID destination, ULONG bytes) {
    if (prvRefuse(source, destination)) return STATUS_WLAN_BAD_PARAMETER;
    std::memcpy(destination, source, bytes);
    return STATUS_SUCCESS;
}

// The older dialects' station command: Tarvik's has four more zero bytes.
NTSTATUS prvAddStaShort(const void* source, PVOID destination) {
    if (prvRefuse(source, destination)) return STATUS_WLAN_BAD_PARAMETER;
    const auto* s = static_cast<const UCHAR*>(source);
    auto* d = static_cast<UCHAR*>(destination);
    d[0] = s[0];
    std::memcpy(d + 4, s + 4, 12);
    std::memcpy(d + 16, s + 16, 32);
    std::memcpy(d + 48, s + 72, 8);
    std::memcpy(d + 56, s + 80, 8);  // TID, rate, block-ack TIDs and sequence number
    return STATUS_SUCCESS;
}

// Tarvik and Velnor share the transmit command's layout.
NTSTATUS prvTxTarvikVelnor(const void* source, PVOID destination) {
    if (prvRefuse(source, destination)) return STATUS_WLAN_BAD_PARAMETER;
    const auto* s = static_cast<const UCHAR*>(source);
    auto* d = static_cast<UCHAR*>(destination);
    leWrite16(d + 0, leRead16(s + 0));
    leWrite16(d + 2, leRead16(s + 58));
    leWrite32(d + 4, leRead32(s + 4));
    ULONG rate = leRead32(s + 52);
    if ((rate & 0x100) == 0 && ((rate & 0xFF) >= 0x10 || (rate & 1) == 0)) rate |= 0x200;
    leWrite32(d + 12, rate);
    d[16] = s[8];
    d[17] = s[10];
    d[18] = s[56];
    std::memcpy(d + 20, s + 12, 16);
    leWrite16(d + 36, static_cast<USHORT>((s[64] & 0xF8) | (s[62] & 7) | (s[60] << 8)));
    leWrite32(d + 40, leRead32(s + 36));
    d[49] = s[44];
    d[50] = s[45];
    d[51] = s[9];
    leWrite16(d + 52, leRead16(s + 46));
    leWrite16(d + 54, leRead16(s + 48));
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS mhiffBuildPirkaRxOnCommand(const void* source, PVOID destination, USHORT length) {
    if (length < 44) UTIL_ASSERT(false);
    return prvCopy(source, destination, 44);
}

NTSTATUS mhiffBuildVelnorRxOnCommand(const void* source, PVOID destination, USHORT length) {
    prvCheckLength(length, 52);
    return prvCopy(source, destination, RXON_CMD_SIZE);
}

NTSTATUS mhiffBuildPirkaRxOnAssocCommand(const void* source, PVOID destination, USHORT length) {
    (void)length;
    return prvCopy(source, destination, 12);
}

NTSTATUS mhiffBuildTarvikRxOnAssocCommand(const void* source, PVOID destination,
                                          USHORT length) {
    (void)length;
    if (prvRefuse(source, destination)) return STATUS_WLAN_BAD_PARAMETER;
    const auto* s = static_cast<const UCHAR*>(source);
    auto* d = static_cast<UCHAR*>(destination);
    std::memcpy(d, s, 10);
    d[10] = s[12];
    d[11] = s[13];
    leWrite16(d + 12, leRead16(s + 16));
    return STATUS_SUCCESS;
}

NTSTATUS mhiffBuildVelnorRxOnAssocCommand(const void* source, PVOID destination,
                                          USHORT length) {
    (void)length;
    return prvCopy(source, destination, RXON_ASSOC_CMD_SIZE);
}

NTSTATUS mhiffBuildPirkaAddStaCommand(const void* source, PVOID destination, USHORT length) {
    (void)length;
    return prvAddStaShort(source, destination);
}

NTSTATUS mhiffBuildTarvikAddStaCommand(const void* source, PVOID destination, USHORT length) {
    (void)length;
    return prvAddStaShort(source, destination);
}

NTSTATUS mhiffBuildVelnorAddStaCommand(const void* source, PVOID destination, USHORT length) {
    (void)length;
    return prvCopy(source, destination, ADD_STA_CMD_SIZE);
}

NTSTATUS mhiffBuildTarvikLinkQualityCommand(const void* source, PVOID destination,
                                            USHORT length) {
    prvCheckLength(length, 88);
    if (prvRefuse(source, destination)) return STATUS_WLAN_BAD_PARAMETER;
    const auto* s = static_cast<const UCHAR*>(source);
    auto* d = static_cast<UCHAR*>(destination);
    d[0] = s[0];
    leWrite16(d + 2, leRead16(s + 2));
    std::memcpy(d + 4, s + 4, 80);
    return STATUS_SUCCESS;
}

NTSTATUS mhiffBuildVelnorLinkQualityCommand(const void* source, PVOID destination,
                                            USHORT length) {
    prvCheckLength(length, 88);
    return prvCopy(source, destination, LINK_QUALITY_CMD_SIZE);
}

NTSTATUS mhiffBuildPirkaTxCommand(const void* source, PVOID destination, USHORT length) {
    (void)length;
    if (prvRefuse(source, destination)) return STATUS_WLAN_BAD_PARAMETER;
    const auto* s = static_cast<const UCHAR*>(source);
    auto* d = static_cast<UCHAR*>(destination);
    leWrite16(d + 0, leRead16(s + 0));
    leWrite16(d + 2, leRead16(s + 58));
    leWrite32(d + 4, leRead32(s + 4));
    d[8] = s[52];
    d[9] = s[8];
    d[10] = s[9];
    d[11] = s[10];
    std::memcpy(d + 12, s + 12, 16);
    std::memcpy(d + 28, s + 28, 8);
    const ULONG control = static_cast<ULONG>(s[64]) | (static_cast<ULONG>(leRead16(s + 60)) << 8) |
                          (static_cast<ULONG>(s[68]) << 16) |
                          (static_cast<ULONG>(s[62] & 7) << 24);
    leWrite32(d + 36, control);
    leWrite32(d + 40, leRead32(s + 36));
    d[44] = s[40];
    d[45] = s[41];
    d[46] = s[44];
    d[47] = s[45];
    leWrite16(d + 48, leRead16(s + 46));
    leWrite16(d + 50, leRead16(s + 48));
    return STATUS_SUCCESS;
}

NTSTATUS mhiffBuildTarvikTxCommand(const void* source, PVOID destination, USHORT length) {
    (void)length;
    return prvTxTarvikVelnor(source, destination);
}

NTSTATUS mhiffBuildVelnorTxCommand(const void* source, PVOID destination, USHORT length) {
    (void)length;
    return prvTxTarvikVelnor(source, destination);
}

namespace {

// The beacon command: the family's frame command, the template word and byte,
// then the beacon frame (at most the record's room).
NTSTATUS prvTxBeacon(const void* source, PVOID destination, MHIFF_TRANSLATE_FN tx, USHORT txLength) {
    if (prvRefuse(source, destination)) return STATUS_WLAN_BAD_PARAMETER;
    const auto* s = static_cast<const UCHAR*>(source);
    auto* d = static_cast<UCHAR*>(destination);
    const NTSTATUS status = tx(s + 4, d, txLength);
    if (status != STATUS_SUCCESS) return status;
    leWrite16(d + txLength, leRead16(s + 0));
    d[txLength + 2] = s[2];
    ULONG frameLength = leRead16(s + TX_BEACON_LENGTH_OFFSET);
    if (frameLength > TX_BEACON_FRAME_ROOM) {
        UTIL_ASSERT(false);
        frameLength = TX_BEACON_FRAME_ROOM;
    }
    std::memcpy(d + txLength + 4, s + TX_BEACON_FRAME_OFFSET, frameLength);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS mhiffBuildPirkaTxBeaconCommand(const void* source, PVOID destination, USHORT length) {
    prvCheckLength(length, 56);
    return prvTxBeacon(source, destination, mhiffBuildPirkaTxCommand, 52);
}

NTSTATUS mhiffBuildTarvikTxBeaconCommand(const void* source, PVOID destination, USHORT length) {
    prvCheckLength(length, 60);
    return prvTxBeacon(source, destination, mhiffBuildTarvikTxCommand, 56);
}

NTSTATUS mhiffBuildVelnorTxBeaconCommand(const void* source, PVOID destination, USHORT length) {
    prvCheckLength(length, 60);
    return prvTxBeacon(source, destination, mhiffBuildVelnorTxCommand, 56);
}

namespace {

// The scan's receive-chain word of the Tarvik and Velnor forms.
USHORT prvScanRxChainWord(const UCHAR* head) {
    const ULONG allowedRx = leRead32(head + 0x28) & 7;
    ULONG word = 1;
    word |= ((leRead32(head + 0x20) | leRead32(head + 0x28)) & 7) << 1;
    word |= static_cast<ULONG>(leRead16(head + 0x24)) << 4;
    word |= allowedRx << 7;
    return static_cast<USHORT>(word);
}

// The scan command: fixed part, probe frame command on the chosen antenna, the
// SSID elements, then the probe request and the channel list. Both appended
// lengths come from the caller: they must fit the record's total length (the
// size of the wire buffer) and their buffers, or nothing is written.
NTSTATUS prvScan(const void* source, PVOID destination, USHORT fixedLength,
                 MHIFF_TRANSLATE_FN tx, USHORT txLength, bool rxChainWord, bool velnor) {
    if (prvRefuse(source, destination)) return STATUS_WLAN_BAD_PARAMETER;
    const auto* scan = static_cast<const SCAN_CMD*>(source);
    const UCHAR* s = scan->head;
    auto* d = static_cast<UCHAR*>(destination);
    const ULONG total = leRead16(s + 0);
    const ULONG probeLength = scan->probeLength;
    const ULONG channelLength = scan->channelLength;
    if ((probeLength != 0 && scan->probe == nullptr) ||
        (channelLength != 0 && scan->channels == nullptr) ||
        channelLength > SCAN_CHANNEL_LIST_ROOM ||
        static_cast<ULONG>(fixedLength) + probeLength + channelLength > total) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    UCHAR probeTx[TX_CMD_SIZE];
    std::memcpy(probeTx, s + SCAN_CMD_TX_OFFSET, TX_CMD_SIZE);
    if (velnor || rxChainWord) {
        const ULONG chain = leRead32(s + 0x1C);
        ULONG antenna = 0x4000;
        if (chain == 2) antenna = 0x8000;
        if (velnor && chain == 3) antenna = 0x10000;
        leWrite32(probeTx + 52, leRead32(probeTx + 52) | antenna);
    }
    leWrite16(d + 0, static_cast<USHORT>(total));
    d[2] = velnor && scan->requestByte == 0 ? 1 : 0;
    d[3] = s[2];
    std::memcpy(d + 4, s + 4, 6);
    if (rxChainWord) leWrite16(d + 10, prvScanRxChainWord(s));
    std::memcpy(d + 12, s + 12, 16);
    std::memcpy(d + 28 + txLength, s + SCAN_CMD_SSID_OFFSET, SCAN_CMD_SSID_BYTES);
    if (probeLength != 0) std::memcpy(d + fixedLength, scan->probe, probeLength);
    if (channelLength != 0)
        std::memcpy(d + fixedLength + probeLength, scan->channels, channelLength);
    return tx(probeTx, d + 28, txLength);
}

// The channel switch: the common header, then the running family's power area.
NTSTATUS prvChannelSwitch(const void* source, PVOID destination, ULONG areaOffset,
                          ULONG areaLength) {
    if (prvRefuse(source, destination)) return STATUS_WLAN_BAD_PARAMETER;
    const auto* s = static_cast<const UCHAR*>(source);
    auto* d = static_cast<UCHAR*>(destination);
    std::memcpy(d, s, 16);
    std::memcpy(d + 16, s + areaOffset, areaLength);
    return STATUS_SUCCESS;
}

// The measurement: header fields, the 128-byte body, the family's frame
// command, then the 200-byte tail right after it.
NTSTATUS prvMeasure(const void* source, PVOID destination, MHIFF_TRANSLATE_FN tx,
                    USHORT txLength) {
    if (prvRefuse(source, destination)) return STATUS_WLAN_BAD_PARAMETER;
    const auto* s = static_cast<const UCHAR*>(source);
    auto* d = static_cast<UCHAR*>(destination);
    std::memcpy(d + 2, s + 2, 24);  // bytes 2 to 25; 26 and 27 are not carried
    std::memcpy(d + 28, s + 28, 128);
    const NTSTATUS status = tx(s + 156, d + 156, txLength);
    if (status != STATUS_SUCCESS) return status;
    std::memcpy(d + 156 + txLength, s + 232, 200);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS mhiffBuildPirkaScanReqCommand(const void* source, PVOID destination, USHORT length) {
    prvCheckLength(length, 760);
    return prvScan(source, destination, 760, mhiffBuildPirkaTxCommand, 52, false, false);
}

NTSTATUS mhiffBuildTarvikScanReqCommand(const void* source, PVOID destination, USHORT length) {
    prvCheckLength(length, 764);
    return prvScan(source, destination, 764, mhiffBuildTarvikTxCommand, 56, true, false);
}

NTSTATUS mhiffBuildVelnorScanReqCommand(const void* source, PVOID destination, USHORT length) {
    prvCheckLength(length, 764);
    return prvScan(source, destination, 764, mhiffBuildVelnorTxCommand, 56, true, true);
}

NTSTATUS mhiffBuildPirkaChanSwitchCommand(const void* source, PVOID destination,
                                             USHORT length) {
    prvCheckLength(length, 64);
    return prvChannelSwitch(source, destination, 16, 48);
}

NTSTATUS mhiffBuildTarvikChanSwitchCommand(const void* source, PVOID destination,
                                              USHORT length) {
    prvCheckLength(length, 148);
    return prvChannelSwitch(source, destination, 64, 132);
}

NTSTATUS mhiffBuildVelnorChanSwitchCommand(const void* source, PVOID destination,
                                              USHORT length) {
    prvCheckLength(length, 224);
    return prvChannelSwitch(source, destination, 196, 208);
}

NTSTATUS mhiffBuildPirkaMeasureCommand(const void* source, PVOID destination, USHORT length) {
    prvCheckLength(length, 408);
    return prvMeasure(source, destination, mhiffBuildPirkaTxCommand, 52);
}

NTSTATUS mhiffBuildTarvikMeasureCommand(const void* source, PVOID destination, USHORT length) {
    prvCheckLength(length, 412);
    return prvMeasure(source, destination, mhiffBuildTarvikTxCommand, 56);
}
