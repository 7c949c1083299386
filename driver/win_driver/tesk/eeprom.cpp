/*
 * Keeps RAM copies of the adapter's non-volatile memory, which is either an EEPROM or a one-time
 * programmable (OTP) memory, and programs them back. The first cache holds the lower image, the
 * second the upper image that only some families have. Reading fills a cache and marks it valid,
 * queries and writes touch the cache alone, and a commit sends it to the device. The lower OTP
 * area is a chain of 1024-word blocks, each a link word followed by an image, and the newest block
 * counts. eepAlloc and eepInit come first; device transfers run under a hardware semaphore if
 * eepSetSemNeeded asked for it.
 */
#include "tesk/eeprom.h"

#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"
#include "tesk/nal.h"
#include "tesk/tesk.h"

namespace {

// Registers of the NVM engine.
constexpr ULONG EEP_REG = 0x02C;
constexpr ULONG EEP_GP = 0x030;
constexpr ULONG EEP_OTP_GP = 0x034;
constexpr ULONG EEP_OTP_CTRL = 0x0F4;
constexpr ULONG EEP_OTP_PLL = 0x250;

constexpr ULONG kSemaphore = 0x200000;          // register 0x000 bit 21
constexpr ULONG kReadReady = 0x1;               // register 0x02C bit 0
constexpr ULONG kWriteCommand = 0x2;
constexpr ULONG kPresenceMask = 0x7;            // register 0x030 bits 0-2
constexpr ULONG kOwnerBits = 0x180;             // register 0x030 bits 7-8
constexpr ULONG kWriteBusy = 0x200;             // register 0x030 bit 9
constexpr ULONG kOtpBusy = 0x200;               // register 0x034 bit 9
constexpr ULONG kKindOtp = 0x10000;             // register 0x034 bit 16
constexpr ULONG kShadowMode = 0x20000;          // register 0x034 bit 17
constexpr ULONG kWriteError = 0x80000;          // register 0x034 bit 19
constexpr ULONG kEccCorrected = 0x100000;       // bit 20, cleared by writing 1
constexpr ULONG kEccUncorrectable = 0x200000;   // bit 21, cleared by writing 1
constexpr ULONG kOtpStatus = kWriteError | kEccCorrected | kEccUncorrectable;
constexpr ULONG kOtpEnable = 0x1;               // register 0x0F4 bit 0
constexpr ULONG kShadowRefresh = 0x80000004;
constexpr ULONG kShadowDone = 0x2;
constexpr ULONG kOtpPllEnable = 0x80000000;
constexpr ULONG kOtpResetPulse = 0x4000000;     // periphery 0x300C bit 26

constexpr ULONG kSemaphoreAttempts = 10000;
constexpr ULONG kSemaphoreWaitUs = 10;
constexpr ULONG kClockWaitUs = 25000;
constexpr ULONG kWordWaitUs = 5000;
constexpr ULONG kShadowWaitUs = 100000;
constexpr ULONG kOtpBlockWords = 1024;
constexpr ULONG kOtpFull = 0xFFFF;
constexpr ULONG kSectionLinks = 200;  // byte offset of the seven section word pointers
constexpr ULONG kIndirect = 0x100000;
constexpr ULONG kSecondEepromWord = 1024;
constexpr ULONG kWriteAttempts = 6;

// Reduces the flags to the family group, so the result is compared for equality, not tested bit by
// bit.
ULONG prvEepMasked(const EEP_CONTEXT* eep) { return eep->familyFlags & TESK_FAMILY_MASK; }

// Families whose OTP is read through a shadow RAM and needs the OTP enable bit.
bool prvEepShadowFamily(const EEP_CONTEXT* eep) {
    ULONG m = prvEepMasked(eep);
    return m == TESK_FAMILIES_LNQ || m == TESK_FAMILIES_DORSEL;
}

// The preset makes EEPROM the answer if eepGetNvmType fails, as its status is not looked at.
bool prvEepIsOtp(EEP_CONTEXT* eep) {
    ULONG kind = EEP_NVM_EEPROM;
    eepGetNvmType(eep, &kind);
    return kind == EEP_NVM_OTP;
}

// Requests the semaphore by setting its bit and owns it once the bit reads back as set. The
// request is repeated on each try; 10000 tries of 10 us bound the wait to roughly 100 ms. On
// failure nothing is held, so the callers return without a release.
NTSTATUS prvEepAcquireSemaphore(EEP_CONTEXT* eep) {
    if (!eep->semNeeded) return STATUS_SUCCESS;
    for (ULONG i = 0; i < kSemaphoreAttempts; ++i) {
        nalSetRegBits(eep->nal, CSR_HW_IF_CONFIG, kSemaphore);
        if (nalCsrWaitRegBits(eep->nal, CSR_HW_IF_CONFIG, kSemaphore, kSemaphore,
                              kSemaphoreWaitUs) == STATUS_SUCCESS)
            return STATUS_SUCCESS;
    }
    UTIL_ASSERT(FALSE);
    return STATUS_WLAN_HOST_CMD_TIMEOUT;
}

void prvEepReleaseSemaphore(EEP_CONTEXT* eep) {
    if (eep->semNeeded) nalClearRegBits(eep->nal, CSR_HW_IF_CONFIG, kSemaphore);
}

// The clock must run before the periphery register can be pulsed, so a clock timeout ends the
// preparation here. The pulse is held for 5 us.
NTSTATUS prvEepInitForOtpAccess(EEP_CONTEXT* eep) {
    nalSetRegBits(eep->nal, CSR_GP_CNTRL, 0x4);
    if (nalCsrWaitRegBits(eep->nal, CSR_GP_CNTRL, 0x1, 0x1, kClockWaitUs) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    nalSetPrphBits(eep->nal, PRPH_APMG_PS_CTRL, kOtpResetPulse);
    KeStallExecutionProcessor(5);
    nalClearPrphBits(eep->nal, PRPH_APMG_PS_CTRL, kOtpResetPulse);
    if (prvEepShadowFamily(eep)) nalSetRegBits(eep->nal, EEP_OTP_PLL, kOtpPllEnable);
    return STATUS_SUCCESS;
}

// Status bits 20 and 21 clear when written as 1; bit 19 is written 0.
void prvEepClearOtpStatus(EEP_CONTEXT* eep, ULONG bits) {
    nalWriteRegMasked(eep->nal, EEP_OTP_GP, bits & (kEccCorrected | kEccUncorrectable),
                      ~(bits & kWriteError));
}

// Picks the statistics slot: 0 for the lower blocks, 1 for what lies above them. With 4 blocks,
// word 4095 gives 0 and word 4096 gives 1.
ULONG prvEepImageOf(const EEP_CONTEXT* eep, ULONG address) {
    return address >= eep->otpBlocks * kOtpBlockWords ? 1 : 0;
}

// Reads one word by writing its address and polling the ready bit. For OTP the error status is
// cleared first, so what is read afterwards belongs to this word. A corrected word is a success,
// an uncorrectable one a failure; a timeout leaves the result 0.
NTSTATUS prvEepReadNvmWord(EEP_CONTEXT* eep, ULONG address, USHORT* word, bool otp) {
    *word = 0;
    if (otp) prvEepClearOtpStatus(eep, kEccCorrected | kEccUncorrectable);
    // Word addresses have 14 bits and are shifted left by two, so word 0x401 is written as 0x1004.
    nalWriteReg(eep->nal, EEP_REG, (address & 0x3FFF) * 4);
    ULONG v = 0;
    if (nalCsrWaitRegBitsEx(eep->nal, EEP_REG, kReadReady, kReadReady, kWordWaitUs, &v) !=
        STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_WLAN_HOST_CMD_TIMEOUT;
    }
    *word = static_cast<USHORT>(v >> 16);
    if (!otp) return STATUS_SUCCESS;

    const ULONG status = nalReadReg(eep->nal, EEP_OTP_GP);
    EEP_OTP_READ_STATS& stats = eep->readStats[prvEepImageOf(eep, address)];
    if (status & kEccCorrected) {
        prvEepClearOtpStatus(eep, kEccCorrected);
        ++stats.corrected;
        // Only the first four corrected addresses are kept; programming adds to the same list.
        if (eep->failure.correctedCount < 4)
            eep->failure.correctedAddress[eep->failure.correctedCount++] =
                static_cast<USHORT>(address);
    }
    if (status & kEccUncorrectable) {
        prvEepClearOtpStatus(eep, kEccUncorrectable);
        ++stats.uncorrectable;
        eep->failure.lastFailureAddress = static_cast<USHORT>(address);
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Counts just the words that needed no correction; corrected ones are in their own counter.
    if (!(status & kEccCorrected)) ++stats.reads;
    return STATUS_SUCCESS;
}

// Reads `count` words from NVM word `first` into the cache. A word that cannot
// be read fails the whole read: a cache with holes is not an image.
NTSTATUS prvEepReadWords(EEP_CONTEXT* eep, ULONG first, ULONG count, UCHAR* cache, bool otp) {
    for (ULONG i = 0; i < count; ++i) {
        USHORT w;
        NTSTATUS s = prvEepReadNvmWord(eep, first + i, &w, otp);
        if (s != STATUS_SUCCESS) {
            LOG_TRACE();
            return s;
        }
        // Stored low byte first whatever the host: word 0x1234 becomes 0x34, 0x12.
        cache[2 * i] = static_cast<UCHAR>(w);
        cache[2 * i + 1] = static_cast<UCHAR>(w >> 8);
    }
    return STATUS_SUCCESS;
}

// Follows the OTP block chain from word 0: the next free block (kOtpFull when
// none is left), the first image word of the newest programmed block and the
// number of programmed blocks.
NTSTATUS prvEepFindNextEmptyOtpLowerBlock(EEP_CONTEXT* eep, ULONG* freeBlock, ULONG* newestImage,
                                          ULONG* used) {
    // A link word holds the word address of the next block, and 0 means its block is not
    // programmed. Example with 4 blocks: word 0 = 1024, word 1024 = 2048 and word 2048 = 0 give
    // free block 2048, newest image 1025 and 2 used blocks. The outputs are set only on success.
    USHORT link;
    NTSTATUS s = prvEepReadNvmWord(eep, 0, &link, true);
    if (s != STATUS_SUCCESS) return s;
    if (link % kOtpBlockWords != 0) LOG_TRACE();
    if (link == 0) {
        *freeBlock = 0;
        *newestImage = 1;
        *used = 0;
        return STATUS_SUCCESS;
    }
    ULONG block = 0;
    ULONG count = 1;
    for (;;) {
        // The last block links to otpLastWord instead of to a successor. The count also bounds the
        // walk, so a chain that loops back on itself still ends.
        if (link == eep->otpLastWord || count >= eep->otpBlocks) {
            *freeBlock = kOtpFull;
            *newestImage = block + 1;
            *used = count;
            return STATUS_SUCCESS;
        }
        USHORT next;
        s = prvEepReadNvmWord(eep, link, &next, true);
        if (s != STATUS_SUCCESS) return s;
        if (next == 0) {
            *freeBlock = link;
            *newestImage = block + 1;
            *used = count;
            return STATUS_SUCCESS;
        }
        block = link;
        link = next;
        ++count;
    }
}

// Makes the device copy an image into its shadow RAM and waits up to 100 ms for it. Start word
// 1025 (0x401) gives the command 0x84010004.
NTSTATUS prvEepRefreshOtpShaddowRam(EEP_CONTEXT* eep, ULONG startWord) {
    nalWriteReg(eep->nal, EEP_OTP_CTRL, ((startWord & 0x1FFF) << 16) + kShadowRefresh);
    return nalCsrWaitRegBits(eep->nal, EEP_OTP_CTRL, kShadowDone, kShadowDone, kShadowWaitUs);
}

NTSTATUS prvEepReadNvmIntoCache(EEP_CONTEXT* eep, bool otp) {
    const ULONG words = eep->firstSize / 2;
    if (!otp) {
        // The owner bits are cleared before the image words are read, on the OTP paths below as
        // well.
        nalClearRegBits(eep->nal, EEP_GP, kOwnerBits);
        // The last cache word is not read and stays 0.
        return prvEepReadWords(eep, 0, words - 1, eep->firstCache, false);
    }
    ULONG freeBlock, newest, used;
    if (prvEepShadowFamily(eep)) {
        // The chain has to be walked with absolute addresses, so shadow mode is off until the
        // newest image is known and copied.
        nalSetRegBits(eep->nal, EEP_OTP_CTRL, kOtpEnable);
        nalClearRegBits(eep->nal, EEP_OTP_GP, kShadowMode);
        NTSTATUS s = prvEepFindNextEmptyOtpLowerBlock(eep, &freeBlock, &newest, &used);
        if (s == STATUS_SUCCESS) {
            // Drops the reads of the chain walk, so the statistics cover the image alone.
            eepClearOtpReadStats(eep);
            s = prvEepRefreshOtpShaddowRam(eep, newest);
        }
        // Shadow mode is restored even after a failure. From here on word 0 is the first image
        // word, not the link of block 0.
        nalClearRegBits(eep->nal, EEP_OTP_CTRL, kOtpEnable);
        nalSetRegBits(eep->nal, EEP_OTP_GP, kShadowMode);
        nalClearRegBits(eep->nal, EEP_GP, kOwnerBits);
        if (s != STATUS_SUCCESS) return s;
        return prvEepReadWords(eep, 0, words - 1, eep->firstCache, true);
    }
    nalClearRegBits(eep->nal, EEP_OTP_GP, kShadowMode);
    NTSTATUS s = prvEepFindNextEmptyOtpLowerBlock(eep, &freeBlock, &newest, &used);
    if (s != STATUS_SUCCESS) return s;
    eepClearOtpReadStats(eep);
    if (used == 0) {
        // Nothing programmed: an all-zero image, whatever the cache held.
        NdisZeroMemory(eep->firstCache, eep->firstSize);
        return STATUS_SUCCESS;
    }
    nalClearRegBits(eep->nal, EEP_GP, kOwnerBits);
    // Without a shadow RAM the image is read at its absolute place, just behind the link word. The
    // last two cache words are not read.
    return prvEepReadWords(eep, newest, words - 2, eep->firstCache, true);
}

// Bound check of a cache access, safe against wrap-around.
bool prvEepInCache(ULONG size, ULONG address, ULONG length) {
    // The first test keeps the subtraction from going below zero. With size 2048 and address 2040,
    // length 8 passes and length 0xFFFFFFF0 fails, although address + length would wrap to 2024.
    return address <= size && length <= size - address;
}

// Resolves an address relative to a section. Bits 16 to 19 select section 1 to 7, whose word
// pointer lies in the first cache: for 0x120010 the pointer is at byte 202, and a pointer of 0x100
// gives 0x10 + 0x200 = 0x210. Other section numbers leave the plain 16-bit offset. The result is
// not range-checked here; eepQueryCache does that.
ULONG prvEepTranslateEepromAddress(const EEP_CONTEXT* eep, ULONG address) {
    if (!(address & kIndirect)) return address;
    const ULONG section = (address >> 16) & 0xF;
    if (section < 1 || section > 7) return address & 0xFFFF;
    const ULONG at = kSectionLinks + 2 * (section - 1);
    const ULONG link = eep->firstCache[at] | static_cast<ULONG>(eep->firstCache[at + 1]) << 8;
    return (address & 0xFFFF) + 2 * link;
}

// The words of one commit: an optional link word, then the cache's words.
struct EEP_WORD_SOURCE {
    // With a link, index 0 is the link word and the cache words move up by one. The cache is
    // borrowed and must outlive the commit.
    bool hasLink;
    USHORT link;
    const UCHAR* cache;
    ULONG cacheWords;

    ULONG count() const { return cacheWords + (hasLink ? 1 : 0); }
    USHORT at(ULONG i) const {
        if (hasLink) {
            if (i == 0) return link;
            --i;
        }
        if (i >= cacheWords) return 0;  // the last group is filled up with zeros
        return static_cast<USHORT>(cache[2 * i] | cache[2 * i + 1] << 8);
    }
};

// Polls for the busy bit to become 0, for at most 5000 us.
NTSTATUS prvEepWaitWriteDone(EEP_CONTEXT* eep) {
    return nalCsrWaitRegBits(eep->nal, EEP_GP, 0, kWriteBusy, kWordWaitUs);
}

// Puts data, address and command into one register write: word 0x1234 at address 0x401 gives
// 0x12341006. It does not wait, so the caller must see the previous write finished first.
void prvEepWriteWord(EEP_CONTEXT* eep, ULONG address, USHORT word) {
    nalWriteReg(eep->nal, EEP_REG,
                static_cast<ULONG>(word) << 16 | ((address * 4) & 0xFFFF) | kWriteCommand);
}

// Programs OTP words in groups of four; every word is written once.
NTSTATUS prvEepWriteBuffToOtp(EEP_CONTEXT* eep, ULONG start, const EEP_WORD_SOURCE& src,
                              ULONG image) {
    EEP_OTP_WRITE_STATS& stats = eep->writeStats[image];
    ULONG correctedThisCommit = 0;
    const ULONG total = src.count();
    for (ULONG g = 0; g < total; g += 4) {
        const ULONG address = start + g;
        for (ULONG i = 0; i < 4; ++i) {
            USHORT existing;
            // Programmed OTP cannot be erased, so all four words must still read 0 before the
            // group is started. An unreadable word stops the commit too.
            if (prvEepReadNvmWord(eep, address + i, &existing, true) != STATUS_SUCCESS ||
                existing != 0) {
                LOG_TRACE();
                return STATUS_UNSUCCESSFUL;
            }
        }
        ULONG attempt = 0;
        ULONG status = 0;
        // The whole group is written again with the same data until no status bit remains, at most
        // six times. A busy device or a write timeout ends the commit at once instead of being
        // retried.
        for (attempt = 0; attempt < kWriteAttempts; ++attempt) {
            prvEepClearOtpStatus(eep, kOtpStatus);
            for (ULONG i = 0; i < 4; ++i) {
                if (nalReadReg(eep->nal, EEP_OTP_GP) & kOtpBusy) {
                    LOG_TRACE();
                    return STATUS_UNSUCCESSFUL;
                }
                prvEepWriteWord(eep, address + i, src.at(g + i));
                if (prvEepWaitWriteDone(eep) != STATUS_SUCCESS) {
                    LOG_TRACE();
                    return STATUS_UNSUCCESSFUL;
                }
            }
            status = nalReadReg(eep->nal, EEP_OTP_GP) & kOtpStatus;
            if (status == 0) break;
            if (attempt + 1 < kWriteAttempts) prvEepClearOtpStatus(eep, kEccCorrected | kEccUncorrectable);
        }
        // Slot n counts groups done after n retries; slot 5 takes both success on the sixth try
        // and groups that never came out without a status bit.
        ++stats.attempts[attempt < 5 ? attempt : 5];
        ++stats.total;
        if (status & (kWriteError | kEccUncorrectable)) {
            ++stats.failed;
            eep->failure.lastFailureAddress = static_cast<USHORT>(address);
            // Keeps the four words of the failed group, two to a ULONG with the lower address in
            // the low half.
            eep->failure.data[0] = src.at(g) | static_cast<ULONG>(src.at(g + 1)) << 16;
            eep->failure.data[1] = src.at(g + 2) | static_cast<ULONG>(src.at(g + 3)) << 16;
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        if (status & kEccCorrected) {
            ++stats.corrected;
            if (eep->failure.correctedCount < 4)
                eep->failure.correctedAddress[eep->failure.correctedCount++] =
                    static_cast<USHORT>(address);
            // A group whose bits still needed correction after the last try is accepted, but the
            // third such group in one commit fails it.
            if (++correctedThisCommit == 3) {
                LOG_TRACE();
                return STATUS_UNSUCCESSFUL;
            }
        }
    }
    return STATUS_SUCCESS;
}

// Access preparation of the OTP for absolute word reads and programming.
NTSTATUS prvEepPrepareOtpAccess(EEP_CONTEXT* eep) {
    // The clock and reset pulse come first. Afterwards shadow mode is off, so addresses mean real
    // OTP words.
    if (prvEepInitForOtpAccess(eep) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    nalClearRegBits(eep->nal, EEP_GP, kOwnerBits);
    if (prvEepShadowFamily(eep)) nalSetRegBits(eep->nal, EEP_OTP_CTRL, kOtpEnable);
    nalClearRegBits(eep->nal, EEP_OTP_GP, kShadowMode);
    return STATUS_SUCCESS;
}

// Appends the first cache as a new block instead of replacing the old image, so each commit uses
// up one block and fails when none is left.
NTSTATUS prvEepCommitOtp(EEP_CONTEXT* eep) {
    if (prvEepPrepareOtpAccess(eep) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    ULONG freeBlock, newest, used;
    if (prvEepFindNextEmptyOtpLowerBlock(eep, &freeBlock, &newest, &used) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    if (used >= eep->otpBlocks || freeBlock == kOtpFull) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The link makes the block count as programmed and tells where the next one goes. With 4
    // blocks, the third at 2048 gets 3072, and the fourth at 3072 gets the end mark 4095.
    const ULONG link =
        eep->otpBlocks == used + 1 ? eep->otpLastWord : freeBlock + kOtpBlockWords;
    eepClearOtpWriteStats(eep);
    // One word of the block goes to the link, so a 2048-byte cache supplies 1023 of its 1024
    // words. The last cache word is not programmed.
    const ULONG cacheWords = eep->firstSize / 2 < kOtpBlockWords - 1 ? eep->firstSize / 2
                                                                      : kOtpBlockWords - 1;
    EEP_WORD_SOURCE src{true, static_cast<USHORT>(link), eep->firstCache, cacheWords};
    return prvEepWriteBuffToOtp(eep, freeBlock, src, 0);
}

// The upper image has one fixed place behind the lower blocks and no link word. A later commit
// therefore fails at the first group that already holds a non-zero word.
NTSTATUS prvEepCommitOtp_High(EEP_CONTEXT* eep) {
    if (prvEepPrepareOtpAccess(eep) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    eepClearOtpWriteStats_High(eep);
    EEP_WORD_SOURCE src{false, 0, eep->secondCache, eep->secondSize / 2};
    return prvEepWriteBuffToOtp(eep, eep->otpBlocks * kOtpBlockWords, src, 1);
}

// EEPROM words are overwritten in place. The wait stands before each write, and the one after the
// loop covers the last word. Words written before a timeout stay written.
NTSTATUS prvEepCommitEeprom(EEP_CONTEXT* eep, ULONG firstWord, const UCHAR* cache, ULONG size) {
    nalClearRegBits(eep->nal, EEP_GP, kOwnerBits);
    if (prvEepMasked(eep) == TESK_FAMILIES_FRV) nalClearRegBits(eep->nal, EEP_OTP_GP, kShadowMode);
    for (ULONG i = 0; i < size / 2; ++i) {
        if (prvEepWaitWriteDone(eep) != STATUS_SUCCESS) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        prvEepWriteWord(eep, firstWord + i, static_cast<USHORT>(cache[2 * i] | cache[2 * i + 1] << 8));
    }
    if (prvEepWaitWriteDone(eep) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS prvEepCommitEeprom_High(EEP_CONTEXT* eep) {
    return prvEepCommitEeprom(eep, kSecondEepromWord, eep->secondCache, eep->secondSize);
}

// Checks the pointers only, not whether a cache has been read; it fails until eepInit has supplied
// the NAL context.
bool prvEepValid(const EEP_CONTEXT* eep) {
    if (eep == nullptr || eep->nal == nullptr) {
        LOG_TRACE();
        return false;
    }
    return true;
}

}  // namespace

NTSTATUS eepAlloc(EEP_CONTEXT** out, ULONG familyFlags) {
    if (out == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    *out = nullptr;
    // Cache sizes are in bytes, last is a word address. It is the final word of the lower OTP
    // area: 4 * 1024 - 1 = 4095, 7 * 1024 - 1 = 7167, 3 * 1024 - 1 = 3071. Families with 0 blocks
    // are handled as EEPROM only.
    ULONG first, second = 0, blocks = 0, last = 0;
    switch (familyFlags & TESK_FAMILY_MASK) {
        case TESK_FAMILIES_QNL:
        case TESK_FAMILIES_TVK: first = 1024; break;
        case TESK_FAMILIES_VLN84:
        case TESK_FAMILIES_SXK:
        case TESK_FAMILIES_VLNA4: first = 2560; break;
        case TESK_FAMILIES_LNQ: first = 2048; second = 6144; blocks = 4; last = 4095; break;
        case TESK_FAMILIES_DORSEL: first = 2048; blocks = 7; last = 7167; break;
        case TESK_FAMILIES_FRV: first = 2048; second = 1024; blocks = 3; last = 3071; break;
        default:
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
    }
    EEP_CONTEXT* eep = nullptr;
    OS_MEM_ALLOC(&eep, sizeof(EEP_CONTEXT), 0, PoolTag("_U46"));
    if (eep == nullptr) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NdisZeroMemory(eep, sizeof(EEP_CONTEXT));
    eep->familyFlags = familyFlags;
    // The sizes must be stored before the caches are allocated, because eepFree uses them when the
    // second allocation fails.
    eep->firstSize = first;
    eep->secondSize = second;
    eep->otpBlocks = blocks;
    eep->otpLastWord = last;
    OS_MEM_ALLOC(&eep->firstCache, first, 0, PoolTag("_U47"));
    if (second != 0) OS_MEM_ALLOC(&eep->secondCache, second, 0, PoolTag("_U48"));
    if (eep->firstCache == nullptr || (second != 0 && eep->secondCache == nullptr)) {
        LOG_TRACE();
        eepFree(eep);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NdisZeroMemory(eep->firstCache, first);
    if (second != 0) NdisZeroMemory(eep->secondCache, second);
    *out = eep;
    return STATUS_SUCCESS;
}

// Clears semNeeded, so eepSetSemNeeded has to be called after this. The cache contents are left
// alone, but no longer count as valid.
NTSTATUS eepInit(EEP_CONTEXT* eep, NAL_CONTEXT* nal) {
    if (eep == nullptr || nal == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    eep->firstValid = 0;
    eep->secondValid = 0;
    eep->semNeeded = 0;
    eep->nal = nal;
    NdisZeroMemory(eep->writeStats, sizeof eep->writeStats);
    NdisZeroMemory(eep->readStats, sizeof eep->readStats);
    NdisZeroMemory(&eep->failure, sizeof eep->failure);
    return STATUS_SUCCESS;
}

void eepFree(EEP_CONTEXT* eep) {
    if (eep == nullptr) return;
    // The caches go first, as their pointers and sizes are in the context.
    if (eep->firstCache != nullptr) OS_MEM_FREE(eep->firstCache, eep->firstSize, 0);
    if (eep->secondCache != nullptr) OS_MEM_FREE(eep->secondCache, eep->secondSize, 0);
    OS_MEM_FREE(eep, sizeof(EEP_CONTEXT), 0);
}

// Makes the next read go to the device again. Statistics, the semaphore setting and the NAL
// context are kept.
NTSTATUS eepReset(EEP_CONTEXT* eep) {
    if (eep == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    eep->firstValid = 0;
    eep->secondValid = 0;
    NdisZeroMemory(eep->firstCache, eep->firstSize);
    if (eep->secondCache != nullptr) NdisZeroMemory(eep->secondCache, eep->secondSize);
    return STATUS_SUCCESS;
}

NTSTATUS eepSetSemNeeded(EEP_CONTEXT* eep) {
    if (eep == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    eep->semNeeded = 1;
    return STATUS_SUCCESS;
}

NTSTATUS eepReadNvmIntoCache(EEP_CONTEXT* eep) {
    if (!prvEepValid(eep)) return STATUS_WLAN_BAD_PARAMETER;
    // A valid cache is not read again, which keeps changes made by eepWriteCache. Changes made
    // before the first read are overwritten by it, so read first, then write.
    if (eep->firstValid) return STATUS_SUCCESS;
    if (!(DbgFlags & (DBG_FLAG_NO_NVM_CHECK | DBG_FLAG_NO_NIC))) {
        const ULONG presence = nalReadReg(eep->nal, EEP_GP) & kPresenceMask;
        // Exactly one of the three presence bits must be set; 0 and mixed values such as 3 are
        // refused.
        if (presence != 1 && presence != 2 && presence != 4) {
            LOG_TRACE();
            return STATUS_WLAN_DEVICE_ACCESS_FAILED;
        }
    }
    if (prvEepAcquireSemaphore(eep) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    const bool otp = prvEepIsOtp(eep);
    NTSTATUS s = otp ? prvEepInitForOtpAccess(eep) : STATUS_SUCCESS;
    if (s == STATUS_SUCCESS) s = prvEepReadNvmIntoCache(eep, otp);
    prvEepReleaseSemaphore(eep);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        // Queries do not look at firstValid, so a partly filled cache is zeroed rather than left
        // to be served.
        NdisZeroMemory(eep->firstCache, eep->firstSize);
        return STATUS_UNSUCCESSFUL;
    }
    eep->firstValid = 1;
    return STATUS_SUCCESS;
}

// Same sequence as for the first cache, but without the presence check and the block chain. For a
// family without a second cache the size is 0: no word is read and the call succeeds.
NTSTATUS eepReadNvmIntoCache_High(EEP_CONTEXT* eep) {
    if (!prvEepValid(eep)) return STATUS_WLAN_BAD_PARAMETER;
    if (eep->secondValid) return STATUS_SUCCESS;
    if (prvEepAcquireSemaphore(eep) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    const bool otp = prvEepIsOtp(eep);
    NTSTATUS s = otp ? prvEepInitForOtpAccess(eep) : STATUS_SUCCESS;
    ULONG start = kSecondEepromWord;
    if (s == STATUS_SUCCESS && otp) {
        if (prvEepShadowFamily(eep)) nalSetRegBits(eep->nal, EEP_OTP_CTRL, kOtpEnable);
        nalClearRegBits(eep->nal, EEP_OTP_GP, kShadowMode);
        eepClearOtpReadStats_High(eep);
        // The upper image begins behind the lower blocks: word 4096 with 4 blocks, 3072 with 3.
        start = eep->otpBlocks * kOtpBlockWords;
    }
    if (s == STATUS_SUCCESS) {
        nalClearRegBits(eep->nal, EEP_GP, kOwnerBits);
        s = prvEepReadWords(eep, start, eep->secondSize / 2, eep->secondCache, otp);
    }
    prvEepReleaseSemaphore(eep);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        if (eep->secondCache != nullptr) NdisZeroMemory(eep->secondCache, eep->secondSize);
        return STATUS_UNSUCCESSFUL;
    }
    eep->secondValid = 1;
    return STATUS_SUCCESS;
}

// Answers from the cache, even if it was never read. A range that does not fit is refused, not
// shortened.
NTSTATUS eepQueryCache(EEP_CONTEXT* eep, ULONG address, ULONG length, ULONG mode, PVOID buffer) {
    if (eep == nullptr || buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const ULONG at = prvEepTranslateEepromAddress(eep, address);
    if (!prvEepInCache(eep->firstSize, at, length)) {
        LOG_TRACE();
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Mode 1 returns data only if byte 1 of the cache is 0x5A. Otherwise the buffer is filled with
    // zeros and the call still succeeds.
    if (mode == 0 || (mode == 1 && eep->firstCache[1] == 0x5A))
        std::memcpy(buffer, eep->firstCache + at, length);
    else
        std::memset(buffer, 0, length);
    return STATUS_SUCCESS;
}

NTSTATUS eepQueryCache_High(EEP_CONTEXT* eep, ULONG address, ULONG length, PVOID buffer) {
    if (eep == nullptr || buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (!prvEepInCache(eep->secondSize, address, length)) {
        LOG_TRACE();
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Without a second cache only address 0 with length 0 gets this far, and the null pointer must
    // not reach memcpy.
    if (length != 0) std::memcpy(buffer, eep->secondCache + address, length);
    return STATUS_SUCCESS;
}

// Changes the cache only; eepCommitToNvm makes it permanent. Unlike eepQueryCache, it takes no
// section-relative addresses.
NTSTATUS eepWriteCache(EEP_CONTEXT* eep, ULONG address, ULONG length, const void* data) {
    if (eep == nullptr || data == nullptr || eep->firstCache == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (!prvEepInCache(eep->firstSize, address, length)) {
        LOG_TRACE();
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::memcpy(eep->firstCache + address, data, length);
    return STATUS_SUCCESS;
}

NTSTATUS eepWriteCache_High(EEP_CONTEXT* eep, ULONG address, ULONG length, const void* data) {
    if (eep == nullptr || data == nullptr || eep->secondCache == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (!prvEepInCache(eep->secondSize, address, length)) {
        LOG_TRACE();
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::memcpy(eep->secondCache + address, data, length);
    return STATUS_SUCCESS;
}

NTSTATUS eepSetNvmType(EEP_CONTEXT* eep, ULONG kind) {
    if (!prvEepValid(eep)) return STATUS_WLAN_BAD_PARAMETER;
    if (kind == EEP_NVM_OTP)
        nalSetRegBits(eep->nal, EEP_OTP_GP, kKindOtp);
    else
        nalClearRegBits(eep->nal, EEP_OTP_GP, kKindOtp);
    return STATUS_SUCCESS;
}

NTSTATUS eepGetNvmType(EEP_CONTEXT* eep, ULONG* kind) {
    if (!prvEepValid(eep) || kind == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const ULONG m = prvEepMasked(eep);
    // Only these three groups can have OTP; for the others the register is not read, whatever
    // eepSetNvmType wrote.
    if (m == TESK_FAMILIES_LNQ || m == TESK_FAMILIES_DORSEL || m == TESK_FAMILIES_FRV)
        *kind = (nalReadReg(eep->nal, EEP_OTP_GP) & kKindOtp) ? EEP_NVM_OTP : EEP_NVM_EEPROM;
    else
        *kind = EEP_NVM_EEPROM;
    return STATUS_SUCCESS;
}

NTSTATUS eepQueryNumOtpBlocks(EEP_CONTEXT* eep, ULONG* used, ULONG* total) {
    if (!prvEepValid(eep) || used == nullptr || total == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    *used = 0;
    *total = 0;
    // An EEPROM has no blocks: both counts stay 0 and the call succeeds.
    if (!prvEepIsOtp(eep)) return STATUS_SUCCESS;
    if (prvEepAcquireSemaphore(eep) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    NTSTATUS s = prvEepPrepareOtpAccess(eep);
    ULONG freeBlock, newest, count = 0;
    if (s == STATUS_SUCCESS) s = prvEepFindNextEmptyOtpLowerBlock(eep, &freeBlock, &newest, &count);
    // Returns the shadow families to shadow reading, also when the walk has failed.
    if (prvEepShadowFamily(eep)) {
        nalClearRegBits(eep->nal, EEP_OTP_CTRL, kOtpEnable);
        nalSetRegBits(eep->nal, EEP_OTP_GP, kShadowMode);
    }
    prvEepReleaseSemaphore(eep);
    if (s != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    *used = count;
    *total = eep->otpBlocks;
    return STATUS_SUCCESS;
}

// Writes a flat ULONG list: the write counters of each image, then the read counters, then the
// failure record. No length is passed, so the caller must provide room for all of it.
NTSTATUS eepQueryOtpStatistics(EEP_CONTEXT* eep, ULONG* out) {
    if (eep == nullptr || out == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    ULONG n = 0;
    for (const EEP_OTP_WRITE_STATS& w : eep->writeStats) {
        for (ULONG a : w.attempts) out[n++] = a;
        out[n++] = w.corrected;
        out[n++] = w.failed;
        out[n++] = w.total;
    }
    for (const EEP_OTP_READ_STATS& r : eep->readStats) {
        // Reads are counted by word but reported in fours, rounded down: 1023 reads give 255.
        out[n++] = r.reads / 4;
        out[n++] = r.corrected;
        out[n++] = r.uncorrectable;
    }
    std::memcpy(out + n, &eep->failure, sizeof eep->failure);
    return STATUS_SUCCESS;
}

void eepClearOtpReadStats(EEP_CONTEXT* eep) { NdisZeroMemory(&eep->readStats[0], sizeof eep->readStats[0]); }

void eepClearOtpReadStats_High(EEP_CONTEXT* eep) {
    NdisZeroMemory(&eep->readStats[1], sizeof eep->readStats[1]);
}

// The failure record is shared by both images and by reads, so clearing either write statistics
// empties it. Clearing read statistics leaves it alone.
void eepClearOtpWriteStats(EEP_CONTEXT* eep) {
    NdisZeroMemory(&eep->writeStats[0], sizeof eep->writeStats[0]);
    NdisZeroMemory(&eep->failure, sizeof eep->failure);
}

void eepClearOtpWriteStats_High(EEP_CONTEXT* eep) {
    NdisZeroMemory(&eep->writeStats[1], sizeof eep->writeStats[1]);
    NdisZeroMemory(&eep->failure, sizeof eep->failure);
}

// Programs whatever the cache holds, without checking that it was ever read. The semaphore is
// released on success and failure alike.
NTSTATUS eepCommitToNvm(EEP_CONTEXT* eep) {
    if (!prvEepValid(eep)) return STATUS_WLAN_BAD_PARAMETER;
    if (prvEepAcquireSemaphore(eep) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    NTSTATUS s = prvEepIsOtp(eep) ? prvEepCommitOtp(eep)
                                  : prvEepCommitEeprom(eep, 0, eep->firstCache, eep->firstSize);
    prvEepReleaseSemaphore(eep);
    return s == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS eepCommitToNvm_High(EEP_CONTEXT* eep) {
    if (!prvEepValid(eep)) return STATUS_WLAN_BAD_PARAMETER;
    if (eep->secondCache == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (prvEepAcquireSemaphore(eep) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    NTSTATUS s = prvEepIsOtp(eep)
                     ? prvEepCommitOtp_High(eep)
                     : prvEepCommitEeprom_High(eep);
    prvEepReleaseSemaphore(eep);
    return s == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
