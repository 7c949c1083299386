// RX IQ correction of the host-driven frameworks (Tarvik and the generic
// family): the factory's values read from the EEPROM, laid out as the
// firmware takes them and sent in one calibration command.
#include <cstring>

#include "common/utilities/log.h"
#include "mmac/mmaccalibration/mmaccalibrx.h"
#include "tesk/teskrun.h"

namespace {

constexpr ULONG kRxIqTvkFormatAt = 364, kRxIqTvkNewAt = 368, kRxIqTvkOldAt = 372;
// 96 bytes are four entries of 24 and 48 bytes are four of 12. There are four entries for five
// groups, so one entry has to serve twice.
constexpr ULONG kRxIqTvkNewBytes = 96, kRxIqTvkOldBytes = 48, kRxIqTvkNewEntry = 24, kRxIqOldEntry = 12;
constexpr USHORT kRxIqTvkNewFormat = 5;
constexpr ULONG kRxIqTvkGroups = 5, kRxIqHeader = 4;
constexpr LONG kRxIqTvkFirstBase = 255;
// The five words are read at 340, 366, 392, 418 and 444.
constexpr ULONG kRxIqGenericFormatAt = 320, kRxIqGenericGroupAt = 340, kRxIqGenericStride = 26;
constexpr ULONG kRxIqGenericGroups = 5, kRxIqGenericBlock = 10;
constexpr LONG kRxIqGenericHighBias = 128;
// Which stored pair (P0, P1, P2) fills each of a group's 12 positions.
constexpr UCHAR kRxIqSpread[RX_IQ_GROUP_PAIRS] = {0, 1, 2, 0, 1, 1, 2, 0, 2, 0, 1, 2};

// Group 0 starts at byte 4 and group 4 at 196, ending at 244, exactly the Tarvik command length.
// The group number is not checked here.
RX_IQ_PAIR* prvRxIqGroup(UCHAR* payload, ULONG group) {
    return reinterpret_cast<RX_IQ_PAIR*>(payload + kRxIqHeader + group * RX_IQ_GROUP_PAIRS * sizeof(RX_IQ_PAIR));
}

// Sets only byte 0 of the header; the other three rely on the caller having zeroed the payload. A
// successful send gives MCALIB_PENDING, since the answer comes later through the slot's completion
// with the slot as context.
ULONG prvRxIqSend(MCALIB_SLOT* slot, UCHAR* payload, ULONG length, CURRENT_FLOW* flow) {
    payload[0] = RX_IQ_TYPE_HOST;
    HOST_CMD cmd{HC_CALIBRATION, static_cast<USHORT>(length), payload, 0, flow};
    return mmacCalibSendCommand(slot, &cmd, slot, slot->completion) == STATUS_SUCCESS ? MCALIB_PENDING : MCALIB_FAILED;
}

}  // namespace

// One 24-byte Tarvik entry: twelve byte pairs {a, b} for the pairs {255 + a, b}.
NTSTATUS prvmMap12ModesTo3Modes(ULONG entry, ULONG, RX_IQ_PAIR* destination, const UCHAR* source) {
    if (destination == nullptr || source == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const UCHAR* e = source + entry * kRxIqTvkNewEntry;
    for (ULONG k = 0; k < RX_IQ_GROUP_PAIRS; ++k) {
        // The stored byte is signed, and the cast keeps it so: 0x01 gives 256 and 0xFF gives 254,
        // for a range of 127 to 382. Without the cast 0xFF would give 510.
        destination[k].first = static_cast<short>(kRxIqTvkFirstBase + static_cast<signed char>(e[2 * k]));
        destination[k].second = static_cast<short>(static_cast<signed char>(e[2 * k + 1]));
    }
    return STATUS_SUCCESS;
}

// One 12-byte entry of three pairs spread over a group's twelve positions.
NTSTATUS prvmMap12ModesTo3ModesOLDEEPROM(ULONG entry, const UCHAR* source, RX_IQ_PAIR* destination, ULONG) {
    if (destination == nullptr || source == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const UCHAR* e = source + entry * kRxIqOldEntry;
    // Pairs are copied unchanged, without the 255 base of the newer layout. Position 5 takes P1
    // from bytes 4 to 7 and position 8 takes P2 from bytes 8 to 11. Copying bytes avoids any
    // alignment demand on the source.
    for (ULONG k = 0; k < RX_IQ_GROUP_PAIRS; ++k) std::memcpy(&destination[k], e + 4 * kRxIqSpread[k], sizeof(RX_IQ_PAIR));
    return STATUS_SUCCESS;
}

// Works as a small state machine on slot->step: 0 reads, lays out and sends the values, 1 ends the
// calibration and rewinds to 0 so that the next cycle sends again, and any other step fails.
ULONG mcalibTVKRxIqCalibrate(MCALIB_SLOT* slot, CURRENT_FLOW* flow) {
    if (slot == nullptr || flow == nullptr || slot->manager == nullptr) {
        LOG_TRACE();
        return MCALIB_FAILED;
    }
    if (slot->step == 1) {
        slot->step = 0;
        return MCALIB_DONE;
    }
    if (slot->step != 0) return MCALIB_FAILED;
    auto* payload = static_cast<UCHAR*>(cfAllocate(flow, RX_IQ_PAYLOAD_BYTES));
    auto* entries = static_cast<UCHAR*>(cfAllocate(flow, kRxIqTvkNewBytes));
    auto* oldEntries = static_cast<UCHAR*>(cfAllocate(flow, kRxIqTvkOldBytes));
    if (payload == nullptr || entries == nullptr || oldEntries == nullptr) {
        LOG_TRACE();
        return static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES);
    }
    std::memset(payload, 0, RX_IQ_PAYLOAD_BYTES);
    TESK_CONTEXT* tesk = slot->manager->tesk;
    USHORT format = 0;
    if (teskExQueryEeprom(tesk, kRxIqTvkFormatAt, sizeof format, &format) != STATUS_SUCCESS) return MCALIB_FAILED;
    // A zero format ends the slot as done without a command, so an EEPROM without these values
    // does not count as a failure.
    if (format == 0) {
        slot->step = 0;
        return MCALIB_DONE;
    }
    // Formats 5 and up use the 24-byte entries, 1 to 4 the 12-byte ones. The offset, the size, the
    // buffer and the mapper must all follow this one choice.
    const bool newLayout = format >= kRxIqTvkNewFormat;
    UCHAR* source = newLayout ? entries : oldEntries;
    if (teskExQueryEeprom(tesk, newLayout ? kRxIqTvkNewAt : kRxIqTvkOldAt,
                          newLayout ? kRxIqTvkNewBytes : kRxIqTvkOldBytes, source) != STATUS_SUCCESS)
        return MCALIB_FAILED;
    // Group 0 and group 1 both take entry 0; group g + 1 takes entry g.
    for (ULONG g = 0; g < kRxIqTvkGroups; ++g) {
        // The test for 0 also keeps g - 1 from wrapping, as g is unsigned. The highest entry is 3,
        // the last one in either buffer.
        const ULONG entry = g == 0 ? 0 : g - 1;
        const NTSTATUS s = newLayout ? prvmMap12ModesTo3Modes(entry, g, prvRxIqGroup(payload, g), source)
                                     : prvmMap12ModesTo3ModesOLDEEPROM(entry, source, prvRxIqGroup(payload, g), g);
        if (s != STATUS_SUCCESS) return MCALIB_FAILED;
    }
    return prvRxIqSend(slot, payload, RX_IQ_TVK_LENGTH, flow);
}

// Splits each EEPROM word into two signed bytes and stores them as ordinals. Statuses are ORed
// together, so a failure does not stop the loop and the result is only good for a test against
// success.
NTSTATUS mcalibRxIqSetEepValuesInMib(MCALIB_SLOT* slot) {
    if (slot == nullptr || slot->manager == nullptr) return STATUS_UNSUCCESSFUL;
    MCALIB_MANAGER_CONTEXT* m = slot->manager;
    NTSTATUS s = STATUS_SUCCESS;
    for (ULONG n = 0; n < kRxIqGenericGroups; ++n) {
        USHORT word = 0;
        s |= teskExQueryEeprom(m->tesk, kRxIqGenericGroupAt + n * kRxIqGenericStride, sizeof word, &word);
        const LONG low = static_cast<signed char>(word & 0xFF);
        // Adding 128 moves the signed byte into 0 to 255. The word 0xFE05 gives low 5 and high -2
        // + 128 = 126. A negative low value is stored sign-extended in the ULONG.
        const LONG high = static_cast<signed char>(word >> 8) + kRxIqGenericHighBias;
        s |= mibOrdTblSet(m->ordTbl, MIB_ORD_RX_IQ_LOW_BYTE + n, static_cast<ULONG>(low));
        s |= mibOrdTblSet(m->ordTbl, MIB_ORD_RX_IQ_HIGH_BYTE + n, static_cast<ULONG>(high));
    }
    return s;
}

NTSTATUS mcalibRxIqSetUcodeRes(MCALIB_SLOT* slot, UCHAR* payload) {
    if (slot == nullptr || slot->manager == nullptr || payload == nullptr) return STATUS_UNSUCCESSFUL;
    MCALIB_MANAGER_CONTEXT* m = slot->manager;
    auto* pairs = reinterpret_cast<RX_IQ_PAIR*>(payload + kRxIqHeader);
    NTSTATUS s = STATUS_SUCCESS;
    for (ULONG n = 0; n < kRxIqGenericGroups; ++n) {
        ULONG high = 0, low = 0;
        s |= mibOrdTblGet(m->ordTbl, MIB_ORD_RX_IQ_HIGH_BYTE + n, &high);
        s |= mibOrdTblGet(m->ordTbl, MIB_ORD_RX_IQ_LOW_BYTE + n, &low);
        // The high value goes first. Keeping 16 bits restores the sign of a low value: 0xFFFFFFFE
        // becomes 0xFFFE, which is -2 as a short.
        const RX_IQ_PAIR p{static_cast<short>(high & 0xFFFF), static_cast<short>(low & 0xFFFF)};
        // Each pair is stored twice, at even positions of the first block of ten and at odd
        // positions of the second: n = 0 fills 0 and 11, n = 4 fills 8 and 19. The positions
        // between keep the zeros the caller put there.
        std::memcpy(&pairs[2 * n], &p, sizeof p);
        std::memcpy(&pairs[kRxIqGenericBlock + 2 * n + 1], &p, sizeof p);
    }
    return s;
}

ULONG mcalibRxIqCalibrate(MCALIB_SLOT* slot, CURRENT_FLOW* flow) {
    if (slot == nullptr || flow == nullptr || slot->manager == nullptr) {
        LOG_TRACE();
        return MCALIB_FAILED;
    }
    // Any nonzero step ends the calibration here, whereas the Tarvik handler accepts only step 1.
    if (slot->step != 0) {
        slot->step = 0;
        return MCALIB_DONE;
    }
    auto* payload = static_cast<UCHAR*>(cfAllocate(flow, RX_IQ_PAYLOAD_BYTES));
    if (payload == nullptr) {
        LOG_TRACE();
        return static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES);
    }
    std::memset(payload, 0, RX_IQ_PAYLOAD_BYTES);
    // Starts at zero so that a read which leaves it untouched takes the same path as a zero
    // format: done, with no command sent.
    USHORT format = 0;
    teskExQueryEeprom(slot->manager->tesk, kRxIqGenericFormatAt, sizeof format, &format);
    if (format == 0) {
        slot->step = 0;
        return MCALIB_DONE;
    }
    // The values travel through the ordinals: this call fills them from the EEPROM and the next
    // builds the payload from them. In the reverse order the payload would carry whatever the
    // ordinals held before.
    mcalibRxIqSetEepValuesInMib(slot);
    mcalibRxIqSetUcodeRes(slot, payload);
    prvRxIqSend(slot, payload, RX_IQ_GENERIC_LENGTH, flow);
    return MCALIB_PENDING;
}
