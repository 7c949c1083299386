// RX IQ correction of the engine families: the factory's values copied from
// the EEPROM calibration block(s) in the slot's data area into the results
// command the engine context's scratch holds, each stored entry expanded to
// a group, and every pair checked against its valid range.
#include <cstring>

#include "common/utilities/log.h"
#include "mmac/mmaccalibration/mmaccalibengine.h"
#include "mmac/mmaccalibration/mmaccalibrx.h"

namespace {

// Byte offsets into a calibration block, except kRxIqHeader, which skips the 4 bytes that precede
// the pairs in the scratch. The 336 bytes of the new area are seven groups of twelve 4-byte pairs
// (7 x 12 x 4), so a change of group size has to change this number too.
constexpr ULONG kRxIqHeader = 4, kRxIqNewArea = 602, kRxIqNewAreaBytes = 336, kRxIqOldArea = 1034;
constexpr ULONG kRxIqGroupBytes = RX_IQ_GROUP_PAIRS * sizeof(RX_IQ_PAIR);
constexpr ULONG kRxIqEntryBytes = 12;  // three pairs P0, P1, P2
constexpr ULONG kRxIqSorikPairs = 4, kRxIqSorikGroupBytes = kRxIqSorikPairs * sizeof(RX_IQ_PAIR);
constexpr ULONG kRxIqGroups7 = 7, kRxIqGroups5 = 5;
// Both ends of each range are valid. The replacements below are the midpoints: (180 + 330) / 2 =
// 255 and (-60 + 60) / 2 = 0.
constexpr LONG kRxIqFirstMin = 180, kRxIqFirstMax = 330, kRxIqSecondMin = -60, kRxIqSecondMax = 60;
constexpr short kRxIqFirstReplace = 255, kRxIqSecondReplace = 0;
// The five groups that Dorsel and Sorik take from the new block's seven.
constexpr ULONG kRxIqFiveGroupsAt[kRxIqGroups5] = {602, 650, 698, 746, 890};
// Old layouts: which entry fills a group.
constexpr UCHAR kRxIqVlnGroupMode[kRxIqGroups7] = {0, 1, 1, 2, 2, 3, 4};
// Indexed by group mode, not by group. For the seven-group layout format 1 therefore gives entries
// 1, 2, 2, 2, 2, 3, 0 and format 2 gives 0, 0, 0, 1, 1, 2, 3. The five-group layout uses the index
// directly.
constexpr UCHAR kRxIqEntriesFormat1[kRxIqGroups5] = {1, 2, 2, 3, 0};
constexpr UCHAR kRxIqEntriesFormat2[kRxIqGroups5] = {0, 0, 1, 2, 3};
constexpr UCHAR kRxIqVlnSpread[RX_IQ_GROUP_PAIRS] = {0, 1, 2, 0, 1, 1, 2, 0, 2, 0, 1, 2};
constexpr UCHAR kRxIqSxkSpread[kRxIqSorikPairs] = {0, 1, 0, 1};
// Positions within a 12-pair group of the new area. In kRxIqVlnSpread the same positions hold P0,
// P1, P0, P1, which is the pattern kRxIqSxkSpread builds from an old entry.
constexpr UCHAR kRxIqSxkNewPairs[kRxIqSorikPairs] = {0, 1, 3, 4};

// Points at the first pair, behind the header. Null when the slot has no engine context; the copy
// and verify helpers then do nothing and return 0.
UCHAR* prvRxIqScratch(MCALIB_SLOT* slot) {
    if (slot == nullptr || slot->ceContext == nullptr) return nullptr;
    return slot->ceContext->scratch + kRxIqHeader;
}

// Repairs the pairs in place rather than rejecting the set, so the result is 0 even after
// replacements. `name` is the public caller's name for the trace; the line number tells which half
// was out of range.
ULONG prvRxIqVerify(MCALIB_SLOT* slot, ULONG pairs, const char* name) {
    UCHAR* out = prvRxIqScratch(slot);
    if (out == nullptr) return 0;
    for (ULONG i = 0; i < pairs; ++i) {
        RX_IQ_PAIR p;
        // The pair goes through a local copy because the scratch is a byte buffer with no promised
        // alignment. The halves are judged separately: (331, 10) becomes (255, 10), and (330, 61)
        // becomes (330, 0).
        std::memcpy(&p, out + i * sizeof p, sizeof p);
        if (p.first < kRxIqFirstMin || p.first > kRxIqFirstMax) {
            logTrace(name, __LINE__);
            p.first = kRxIqFirstReplace;
        }
        if (p.second < kRxIqSecondMin || p.second > kRxIqSecondMax) {
            logTrace(name, __LINE__);
            p.second = kRxIqSecondReplace;
        }
        std::memcpy(out + i * sizeof p, &p, sizeof p);
    }
    return 0;
}

// The whole new area, groups 0..6 unchanged.
ULONG prvRxIqCopyNew(MCALIB_SLOT* slot, const UCHAR* block) {
    UCHAR* out = prvRxIqScratch(slot);
    // A first byte of 0 marks a block without values. The scratch keeps its earlier content and
    // the caller still gets 0.
    if (out == nullptr || block == nullptr || block[0] == 0) return 0;
    std::memcpy(out, block + kRxIqNewArea, kRxIqNewAreaBytes);
    return 0;
}

}  // namespace

namespace mcalibVln {
// One 12-byte entry spread over a 12-pair group.
NTSTATUS prvmMap12ModesTo3Modes(ULONG entry, ULONG group, UCHAR* destination, const UCHAR* source) {
    if (destination == nullptr || source == nullptr) {
        logTrace("prvmMap12ModesTo3Modes", __LINE__);
        return 1;
    }
    // Source entries are 12 bytes apart and destination groups 48. Entry 2 into group 1 reads from
    // byte 24 and fills bytes 48 to 95.
    const UCHAR* e = source + entry * kRxIqEntryBytes;
    UCHAR* g = destination + group * kRxIqGroupBytes;
    for (ULONG k = 0; k < RX_IQ_GROUP_PAIRS; ++k)
        std::memcpy(g + k * sizeof(RX_IQ_PAIR), e + kRxIqVlnSpread[k] * sizeof(RX_IQ_PAIR), sizeof(RX_IQ_PAIR));
    return 0;
}
}  // namespace mcalibVln

namespace mcalibSxk {
// One entry's P0 and P1 over a 4-pair group.
NTSTATUS prvmMap12ModesTo3Modes(ULONG entry, ULONG group, UCHAR* destination, const UCHAR* source) {
    if (destination == nullptr || source == nullptr) {
        logTrace("prvmMap12ModesTo3Modes", __LINE__);
        return 1;
    }
    const UCHAR* e = source + entry * kRxIqEntryBytes;
    // Groups are 16 bytes apart here, although source entries keep their 12-byte spacing; P2 of
    // the entry is not used.
    UCHAR* g = destination + group * kRxIqSorikGroupBytes;
    for (ULONG k = 0; k < kRxIqSorikPairs; ++k)
        std::memcpy(g + k * sizeof(RX_IQ_PAIR), e + kRxIqSxkSpread[k] * sizeof(RX_IQ_PAIR), sizeof(RX_IQ_PAIR));
    return 0;
}
}  // namespace mcalibSxk

ULONG calibLyntRxIqCopyEeprom(MCALIB_SLOT* slot, const UCHAR* block) { return prvRxIqCopyNew(slot, block); }
ULONG calibFeravoRxIqCopyEeprom(MCALIB_SLOT* slot, const UCHAR* block) { return prvRxIqCopyNew(slot, block); }
ULONG calibVlnRxIqCopyEeprom(MCALIB_SLOT* slot, const UCHAR* block) { return prvRxIqCopyNew(slot, block); }

ULONG calibDorselRxIqCopyEeprom(MCALIB_SLOT* slot, const UCHAR* block) {
    UCHAR* out = prvRxIqScratch(slot);
    if (out == nullptr || block == nullptr || block[0] == 0) return 0;
    // Packs the chosen groups without gaps: the two at 794 and 842 are skipped, so the one at 890
    // lands at byte 192 of the results.
    for (ULONG g = 0; g < kRxIqGroups5; ++g) std::memcpy(out + g * kRxIqGroupBytes, block + kRxIqFiveGroupsAt[g], kRxIqGroupBytes);
    return 0;
}

ULONG calibVlnRxIqCopyOldEeprom(MCALIB_SLOT* slot, const UCHAR* block) {
    UCHAR* out = prvRxIqScratch(slot);
    if (out == nullptr || block == nullptr) return 0;
    const UCHAR f = block[0];
    // Format 3 already holds full groups and is copied as it stands; the next test then returns.
    // Format 0 and those above 3 leave the scratch untouched.
    if (f == 3) std::memcpy(out, block + kRxIqOldArea, kRxIqNewAreaBytes);
    if (f != 1 && f != 2) return 0;
    const UCHAR* entries = f == 1 ? kRxIqEntriesFormat1 : kRxIqEntriesFormat2;
    // Two lookups choose the source: group to mode, then mode to entry. In format 1, group 5 has
    // mode 3 and so entry 3, read at 1034 + 36 = 1070 and spread over result bytes 240 to 287.
    for (ULONG g = 0; g < kRxIqGroups7; ++g)
        mcalibVln::prvmMap12ModesTo3Modes(entries[kRxIqVlnGroupMode[g]], g, out, block + kRxIqOldArea);
    return 0;
}

// `block`: the old block, the new one behind it (the slot's data area).
ULONG calibSxkRxIqCopyEeprom(MCALIB_SLOT* slot, const UCHAR* block) {
    UCHAR* out = prvRxIqScratch(slot);
    if (out == nullptr || block == nullptr) return 0;
    const UCHAR f = block[0];
    if (f == 0) return 0;
    // The old block's format byte decides which block is read. From 4 upward the values come from
    // the second block, so the caller must pass a buffer that holds both.
    if (f >= 4) {
        const UCHAR* fresh = block + MCALIB_EEPROM_CALIB_BYTES;
        // Four of the twelve pairs are picked per group. For g = 4 and k = 2 the source is 890 + 3
        // x 4 = 902 in the new block and the destination is byte 4 x 16 + 2 x 4 = 72.
        for (ULONG g = 0; g < kRxIqGroups5; ++g)
            for (ULONG k = 0; k < kRxIqSorikPairs; ++k)
                std::memcpy(out + g * kRxIqSorikGroupBytes + k * sizeof(RX_IQ_PAIR),
                            fresh + kRxIqFiveGroupsAt[g] + kRxIqSxkNewPairs[k] * sizeof(RX_IQ_PAIR), sizeof(RX_IQ_PAIR));
        return 0;
    }
    // Formats 2 and 3 both take the second map here. With five groups no mode table is needed: the
    // group number indexes the map.
    const UCHAR* entries = f == 1 ? kRxIqEntriesFormat1 : kRxIqEntriesFormat2;
    for (ULONG g = 0; g < kRxIqGroups5; ++g) mcalibSxk::prvmMap12ModesTo3Modes(entries[g], g, out, block + kRxIqOldArea);
    return 0;
}

// The pair count has to match what the family's copy routine fills, here 7 x 12 = 84; a larger
// count would rewrite scratch bytes behind the results.
ULONG mcalibVelnorVerifyResults(MCALIB_SLOT* slot) {
    return prvRxIqVerify(slot, kRxIqGroups7 * RX_IQ_GROUP_PAIRS, "mcalibVelnorVerifyResults");
}
ULONG mcalibLyntVerifyResults(MCALIB_SLOT* slot) {
    return prvRxIqVerify(slot, kRxIqGroups7 * RX_IQ_GROUP_PAIRS, "mcalibLyntVerifyResults");
}
ULONG mcalibVerifyResults(MCALIB_SLOT* slot) {
    return prvRxIqVerify(slot, kRxIqGroups7 * RX_IQ_GROUP_PAIRS, "mcalibVerifyResults");
}
// Five full groups, 60 pairs, as packed by calibDorselRxIqCopyEeprom.
ULONG mcalibDorselVerifyResults(MCALIB_SLOT* slot) {
    return prvRxIqVerify(slot, kRxIqGroups5 * RX_IQ_GROUP_PAIRS, "mcalibDorselVerifyResults");
}
// Five groups of four pairs, 20 in all, as both paths of calibSxkRxIqCopyEeprom lay them out.
ULONG mcalibSorikVerifyResults(MCALIB_SLOT* slot) {
    return prvRxIqVerify(slot, kRxIqGroups5 * kRxIqSorikPairs, "mcalibSorikVerifyResults");
}
