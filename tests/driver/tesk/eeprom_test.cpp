// NVM access: the cache of EEPROM and OTP families against the images the
// factory builder wrote, commits, ECC and write statistics, and failures.
#include <cstring>

#include "common/utilities/wlanstatus.h"
#include "device/nvm_image.h"
#include "tesk/eeprom.h"
#include "tesk_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The tests compare three things: the driver's cache, the images built by image() and
// build_nvm_second_image(), and the words held by the simulated NVM. eep() looks the context up at
// each call, so it follows a new start() inside a loop.
class EepromTest : public TeskTest {
protected:
    EEP_CONTEXT* start(dev::Family family, dev::NvmKind kind) {
        dev::Config c;
        c.family = family;
        c.nvm_kind = kind;
        plug(c);
        EXPECT_EQ(init(), STATUS_SUCCESS);
        return tesk_->eeprom;
    }
    EEP_CONTEXT* eep() { return tesk_->eeprom; }
    // Returns a copy of firstSize bytes, so a comparison checks the length as well as the content,
    // and a copy taken before a commit or eepReset() can be compared with what is read back later.
    Bytes first_cache() { return Bytes(eep()->firstCache, eep()->firstCache + eep()->firstSize); }
    Bytes second_cache() {
        return Bytes(eep()->secondCache, eep()->secondCache + eep()->secondSize);
    }
    std::vector<ULONG> statistics() {
        std::vector<ULONG> s(EEP_OTP_STATISTICS_WORDS);
        EXPECT_EQ(eepQueryOtpStatistics(eep(), s.data()), STATUS_SUCCESS);
        return s;
    }
    // The seed also becomes the last MAC address byte. The address sits at bytes 42 to 47 of the
    // image, so a query of those six bytes tells which seed the cache was filled from.
    static Bytes image(dev::Family f, uint32_t seed) {
        dev::NvmParams p;
        p.seed = seed;
        p.mac[5] = static_cast<uint8_t>(seed);
        return dev::build_nvm_image(f, p);
    }
};

// Statistics words: write counters 0-8 and 9-17, reads/4, corrected,
// uncorrectable of the first image 18-20 and of the second 21-23, failure record 24-28.
constexpr int kStatReads = 18, kStatCorrected = 19, kStatUncorrectable = 20;
// Write counter n counts the groups that were finished after n retries: 0 is the first attempt and
// 5 the last of six. Counters 6 and 7 hold the groups that ended corrected or failed, and 8 the
// number of groups tried.
constexpr int kStatFirstAttempt = 0, kStatCorrectedGroups = 6, kStatFailedGroups = 7,
              kStatGroups = 8;

TEST_F(EepromTest, EepromCacheReadsWhatTheBuilderWrote) {
    for (dev::Family f : dev::kAllFamilies) {
        SCOPED_TRACE(adapter_name(f));
        start(f, dev::NvmKind::Eeprom);
        const Bytes first = image(f, 3);
        const Bytes second = dev::build_nvm_second_image(f);
        dev::program_nvm(adapter(), first, second);
        ASSERT_EQ(eepReadNvmIntoCache(eep()), STATUS_SUCCESS);
        EXPECT_EQ(eep()->firstValid, 1);
        EXPECT_EQ(first_cache(), first);
        // Some families have no second image. The builder then returns an empty vector and the
        // _High calls are skipped.
        if (!second.empty()) {
            ASSERT_EQ(eepReadNvmIntoCache_High(eep()), STATUS_SUCCESS);
            EXPECT_EQ(second_cache(), second);
        }
        // Served from the cache from now on.
        unsigned reads = adapter().nvm().word_reads();
        uint8_t mac[6];
        ASSERT_EQ(eepQueryCache(eep(), 42, 6, 0, mac), STATUS_SUCCESS);
        EXPECT_EQ(mac[5], 3);
        // firstValid is already 1, so this call succeeds without touching the device. That is why
        // tests that want to see the device again call eepReset() first.
        ASSERT_EQ(eepReadNvmIntoCache(eep()), STATUS_SUCCESS);
        EXPECT_EQ(adapter().nvm().word_reads(), reads);
        halt();
    }
}

TEST_F(EepromTest, OtpCacheReadsTheNewestOfTwoBlocks) {
    for (dev::Family f : {dev::Family::LNQ, dev::Family::DORSEL, dev::Family::FRV}) {
        SCOPED_TRACE(adapter_name(f));
        start(f, dev::NvmKind::Otp);
        const Bytes older = image(f, 1), newer = image(f, 2);
        // The two calls fill consecutive OTP blocks, so the image programmed last is the newest. A
        // reader that stopped at the first block would return the image with seed 1.
        dev::program_nvm(adapter(), older);
        dev::program_nvm(adapter(), newer, dev::build_nvm_second_image(f));
        ULONG kind = 7;
        ASSERT_EQ(eepGetNvmType(eep(), &kind), STATUS_SUCCESS);
        EXPECT_EQ(kind, EEP_NVM_OTP);
        ASSERT_EQ(eepReadNvmIntoCache(eep()), STATUS_SUCCESS);
        EXPECT_EQ(first_cache(), newer);
        EXPECT_EQ(adapter().nvm().protocol_errors(), 0u);
        EXPECT_EQ(adapter().mac_access_violations(), 0u);
        // secondSize is 0 on a family without a second image, and the second cache must not be
        // read there.
        if (eep()->secondSize != 0) {
            ASSERT_EQ(eepReadNvmIntoCache_High(eep()), STATUS_SUCCESS);
            EXPECT_EQ(second_cache(), dev::build_nvm_second_image(f));
        }
        ULONG used = 0, total = 0;
        ASSERT_EQ(eepQueryNumOtpBlocks(eep(), &used, &total), STATUS_SUCCESS);
        // One block for each program_nvm() call above; the second image passed with the newer one
        // does not count as a block.
        EXPECT_EQ(used, 2u);
        EXPECT_EQ(total, adapter().info().otp_blocks);
        EXPECT_EQ(statistics()[kStatUncorrectable], 0u);
        halt();
    }
}

TEST_F(EepromTest, BlankOtpReadsZerosAndTheFirstCommitProgramsBlockZero) {
    start(dev::Family::LNQ, dev::NvmKind::Otp);
    ASSERT_EQ(eepReadNvmIntoCache(eep()), STATUS_SUCCESS);
    // 2048 bytes are the 1024 words of this family's first image. A blank OTP counts as a
    // successful read of zeros, not as an error, and so there is a valid cache to write into.
    EXPECT_EQ(first_cache(), Bytes(2048, 0));
    const Bytes img = image(dev::Family::LNQ, 9);
    ASSERT_EQ(eepWriteCache(eep(), 0, 2048, img.data()), STATUS_SUCCESS);
    ASSERT_EQ(eepCommitToNvm(eep()), STATUS_SUCCESS);
    EXPECT_EQ(adapter().nvm().word(0), 1024) << "link to the next block";
    // Word 0 of a block is the link, so the image starts at word 1 and image word n is found at
    // block start + n + 1. Words are little-endian: the first image byte is the low half.
    EXPECT_EQ(adapter().nvm().word(1), img[0] | img[1] << 8);
    // Drops the cached image. Without this the next read would be served from the cache and the
    // comparison would say nothing about what reached the OTP.
    eepReset(eep());
    ASSERT_EQ(eepReadNvmIntoCache(eep()), STATUS_SUCCESS);
    EXPECT_EQ(first_cache(), img);
    const std::vector<ULONG> s = statistics();
    // Words are written in groups of four, and 256 groups cover the 1024 words of one block, link
    // word included. The next check says that no group needed a retry.
    EXPECT_EQ(s[kStatGroups], 256u);
    EXPECT_EQ(s[kStatFirstAttempt], 256u);
}

// The family that reads its OTP without a shadow: a blank OTP leaves the
// cache all zero, whatever it held before.
TEST_F(EepromTest, BlankOtpWithoutShadowClearsWhatTheCacheHeld) {
    start(dev::Family::FRV, dev::NvmKind::Otp);
    // Fills the cache with a pattern first, because a fresh cache might be zero anyway and would
    // hide a read that leaves the buffer alone.
    std::memset(eep()->firstCache, 0xAB, eep()->firstSize);
    ASSERT_EQ(eepReadNvmIntoCache(eep()), STATUS_SUCCESS);
    EXPECT_EQ(first_cache(), Bytes(eep()->firstSize, 0));
}

TEST_F(EepromTest, CommitProgramsTheNextFreeBlockUntilTheOtpIsFull) {
    start(dev::Family::LNQ, dev::NvmKind::Otp);
    dev::program_nvm(adapter(), image(dev::Family::LNQ, 1));
    dev::program_nvm(adapter(), image(dev::Family::LNQ, 2));
    ASSERT_EQ(eepReadNvmIntoCache(eep()), STATUS_SUCCESS);
    const uint8_t patch[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    ASSERT_EQ(eepWriteCache(eep(), 42, 6, patch), STATUS_SUCCESS);
    // Taken before the commit, as the expected content for the read-backs after the third, fourth
    // and refused commits.
    const Bytes patched = first_cache();

    ASSERT_EQ(eepCommitToNvm(eep()), STATUS_SUCCESS);
    EXPECT_EQ(adapter().nvm().otp_programmed_blocks(), 3u);
    // Blocks start at multiples of 1024 words: the third at 2 * 1024 = 2048, and its link names
    // the fourth at 3 * 1024 = 3072.
    EXPECT_EQ(adapter().nvm().word(2048), 3072) << "third block links to the fourth";
    eepReset(eep());
    ASSERT_EQ(eepReadNvmIntoCache(eep()), STATUS_SUCCESS);
    EXPECT_EQ(first_cache(), patched);

    // The cache has not changed since the last commit, yet a new block is used up. A commit does
    // not compare the cache with the OTP, so each successful call costs one block.
    ASSERT_EQ(eepCommitToNvm(eep()), STATUS_SUCCESS);
    // By the rule for the other blocks this link would be 4096, one past the end of the OTP, so
    // the highest address is stored instead.
    EXPECT_EQ(adapter().nvm().word(3072), 4095) << "the last block holds the last OTP address";
    ULONG used = 0, total = 0;
    ASSERT_EQ(eepQueryNumOtpBlocks(eep(), &used, &total), STATUS_SUCCESS);
    EXPECT_EQ(used, 4u);

    // The write count is taken before the refused commit, to show that a full OTP is detected
    // before any word is written.
    const unsigned writes = adapter().nvm().word_writes();
    EXPECT_EQ(eepCommitToNvm(eep()), STATUS_UNSUCCESSFUL) << "four blocks: the OTP is full";
    EXPECT_EQ(adapter().nvm().word_writes(), writes);
    eepReset(eep());
    ASSERT_EQ(eepReadNvmIntoCache(eep()), STATUS_SUCCESS) << "a full OTP still reads its last block";
    EXPECT_EQ(first_cache(), patched);
}

TEST_F(EepromTest, OtpSecondImageCommitIsWrittenOnce) {
    start(dev::Family::FRV, dev::NvmKind::Otp);
    const Bytes second = dev::build_nvm_second_image(dev::Family::FRV, 5);
    ASSERT_EQ(eepWriteCache_High(eep(), 0, static_cast<ULONG>(second.size()), second.data()),
              STATUS_SUCCESS);
    ASSERT_EQ(eepCommitToNvm_High(eep()), STATUS_SUCCESS);
    // The second image of this family starts at word 3 * 1024 = 3072 and has no link word in front
    // of it, so its first two bytes are in that very word.
    EXPECT_EQ(adapter().nvm().word(3 * 1024), second[0] | second[1] << 8);
    ASSERT_EQ(eepReadNvmIntoCache_High(eep()), STATUS_SUCCESS);
    EXPECT_EQ(second_cache(), second);
    EXPECT_EQ(eepCommitToNvm_High(eep()), STATUS_UNSUCCESSFUL) << "OTP words are written once";
}

TEST_F(EepromTest, UncorrectableEccErrorFailsTheCacheRead) {
    for (dev::Family f : {dev::Family::LNQ, dev::Family::FRV}) {
        SCOPED_TRACE(adapter_name(f));
        start(f, dev::NvmKind::Otp);
        dev::program_nvm(adapter(), image(f, 4));
        // The address is an OTP word: 1 for the link plus image word 100. The error thus hits word
        // 101, well inside the image, after a hundred image words have been read.
        adapter().nvm().inject_read_ecc(1 + 100, dev::Ecc::Uncorrectable);  // image word 100
        EXPECT_EQ(eepReadNvmIntoCache(eep()), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(eep()->firstValid, 0);
        EXPECT_EQ(first_cache(), Bytes(eep()->firstSize, 0)) << "no partial image is kept";
        std::vector<ULONG> s = statistics();
        // The failed read still updates the statistics, so the error can be looked up afterwards
        // even though the cache was cleared.
        EXPECT_EQ(s[kStatUncorrectable], 1u);
        EEP_FAILURE_RECORD rec;
        // The failure record takes up the words from 24 on. It is copied out rather than reached
        // through a cast pointer, which would break the aliasing rules.
        std::memcpy(&rec, &s[24], sizeof rec);
        EXPECT_EQ(rec.lastFailureAddress, f == dev::Family::LNQ ? 100 : 101)
            << "shadow families count from the image, the others from the OTP";

        // A corrected error is counted and the read goes on.
        adapter().nvm().inject_read_ecc(101, dev::Ecc::Corrected);
        // No eepReset() is needed here: the failed read left firstValid at 0, so this call goes to
        // the device again.
        ASSERT_EQ(eepReadNvmIntoCache(eep()), STATUS_SUCCESS);
        s = statistics();
        EXPECT_EQ(s[kStatCorrected], 1u);
        EXPECT_GT(s[kStatReads], 0u);
        halt();
    }
}

TEST_F(EepromTest, FailedEepromWordReadFailsTheCacheRead) {
    start(dev::Family::TVK, dev::NvmKind::Eeprom);
    dev::program_nvm(adapter(), image(dev::Family::TVK, 1));
    adapter().nvm().set_read_stuck(true);
    // Simulated time is measured because the status alone cannot tell an early stop from a loop
    // that waits out a time-out for each remaining word.
    const uint64_t t0 = sim::now();
    EXPECT_EQ(eepReadNvmIntoCache(eep()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(eep()->firstValid, 0);
    EXPECT_LT(sim::now() - t0, 10u * 10000) << "stops at the first word that cannot be read";
    adapter().nvm().set_read_stuck(false);
    // A failed read leaves nothing that blocks a retry. Once the device answers, the same context
    // reads the whole image.
    ASSERT_EQ(eepReadNvmIntoCache(eep()), STATUS_SUCCESS);
    EXPECT_EQ(first_cache(), image(dev::Family::TVK, 1));
}

TEST_F(EepromTest, NoNvmPresent) {
    // Presence values that must count as no NVM. init() still succeeds with them; only the cache
    // read reports the missing device.
    for (uint32_t presence : {0u, 3u, 7u}) {
        dev::Config c;
        c.family = dev::Family::SXK;
        c.nvm_presence = presence;
        plug(c);
        ASSERT_EQ(init(), STATUS_SUCCESS);
        EXPECT_EQ(eepReadNvmIntoCache(eep()), STATUS_WLAN_DEVICE_ACCESS_FAILED) << presence;
        DbgFlags |= 0x2000;
        EXPECT_EQ(eepReadNvmIntoCache(eep()), STATUS_SUCCESS) << "the check can be switched off";
        // DbgFlags is global and outlives halt(). Left set, it would make the first read of the
        // next round succeed where a failure is expected.
        DbgFlags &= ~0x2000u;
        halt();
    }
}

TEST_F(EepromTest, CacheQueries) {
    start(dev::Family::TVK, dev::NvmKind::Eeprom);
    Bytes img = image(dev::Family::TVK, 1);
    // Bytes 204 and 205 form the link of section 3 and hold a word address, here 0x40, which is
    // byte 0x80. In query address 0x130002 the digit 3 selects the section and 0x0002 is the
    // offset, giving byte 0x82.
    img[204] = 0x40;  // section 3 link: word 0x40
    img[205] = 0x00;
    dev::program_nvm(adapter(), img);
    ASSERT_EQ(eepReadNvmIntoCache(eep()), STATUS_SUCCESS);
    uint8_t b[8];
    ASSERT_EQ(eepQueryCache(eep(), 0x130002, 2, 0, b), STATUS_SUCCESS);
    EXPECT_EQ(b[0], img[0x82]);
    EXPECT_EQ(b[1], img[0x83]);
    // A section without a link is taken to start at byte 0, so offset 0x10 reads image byte 0x10.
    ASSERT_EQ(eepQueryCache(eep(), 0x180010, 1, 0, b), STATUS_SUCCESS);  // section 8: no link
    EXPECT_EQ(b[0], img[0x10]);

    // The cache is 1024 bytes here: 1020 + 4 just fits, 1022 + 4 does not, and an empty range at
    // the very end is allowed. The last two rows wrap in 32 bits, 0xFFFFFFFF + 2 giving 1, so a
    // bounds check on the plain sum would accept them.
    struct Case {
        ULONG address, length;
        NTSTATUS expected;
    } cases[] = {{1020, 4, STATUS_SUCCESS},
                 {1022, 4, STATUS_INVALID_DEVICE_REQUEST},
                 {1024, 0, STATUS_SUCCESS},
                 {0xFFFFFFFF, 2, STATUS_INVALID_DEVICE_REQUEST},
                 {2, 0xFFFFFFFF, STATUS_INVALID_DEVICE_REQUEST}};
    for (const Case& c : cases) {
        EXPECT_EQ(eepQueryCache(eep(), c.address, c.length, 0, b), c.expected) << c.address;
        // Writes back the bytes the query has just read from the same address, so the accepted
        // rows leave the cache unchanged for the mode checks below.
        EXPECT_EQ(eepWriteCache(eep(), c.address, c.length, b), c.expected) << c.address;
    }
    EXPECT_EQ(eepQueryCache_High(eep(), 0, 2, b), STATUS_INVALID_DEVICE_REQUEST) << "no second image";
    EXPECT_EQ(eepWriteCache_High(eep(), 0, 2, b), STATUS_WLAN_BAD_PARAMETER);

    std::memset(b, 0xEE, sizeof b);
    ASSERT_EQ(eepQueryCache(eep(), 42, 6, 1, b), STATUS_SUCCESS);
    EXPECT_EQ(b[5], 1) << "mode 1 reads a signed image";
    const uint8_t unsigned_image = 0x00;
    // Clears byte 1 of the cached image, which is what mode 1 looks at to tell a signed image. The
    // MAC bytes themselves stay in the cache, yet the query now returns zeros for them.
    ASSERT_EQ(eepWriteCache(eep(), 1, 1, &unsigned_image), STATUS_SUCCESS);
    ASSERT_EQ(eepQueryCache(eep(), 42, 6, 1, b), STATUS_SUCCESS);
    EXPECT_EQ(b[5], 0) << "mode 1 on an unsigned image gives zeros";
    std::memset(b, 0xEE, sizeof b);
    // Mode 2 returns zeros whatever the cache holds. The buffer was filled with 0xEE, so b[6] also
    // shows that no more than the six requested bytes are written.
    ASSERT_EQ(eepQueryCache(eep(), 42, 6, 2, b), STATUS_SUCCESS);
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[6], 0xEE);
}

TEST_F(EepromTest, EepromCommitWritesEveryWord) {
    start(dev::Family::LNQ, dev::NvmKind::Eeprom);
    const Bytes first = image(dev::Family::LNQ, 1);
    dev::program_nvm(adapter(), first, dev::build_nvm_second_image(dev::Family::LNQ));
    ASSERT_EQ(eepReadNvmIntoCache(eep()), STATUS_SUCCESS);
    ASSERT_EQ(eepReadNvmIntoCache_High(eep()), STATUS_SUCCESS);
    const uint8_t sku = 0x10;
    ASSERT_EQ(eepWriteCache(eep(), 138, 1, &sku), STATUS_SUCCESS);
    const uint8_t tag[2] = {0x12, 0x34};
    // Byte 6142 is word 3071 of the second image, its last. That image starts at word 1024 of the
    // EEPROM, so the tag is expected at word 4095, with 0x12 as the low byte: 0x3412.
    ASSERT_EQ(eepWriteCache_High(eep(), 6142, 2, tag), STATUS_SUCCESS);
    ASSERT_EQ(eepCommitToNvm(eep()), STATUS_SUCCESS);
    ASSERT_EQ(eepCommitToNvm_High(eep()), STATUS_SUCCESS);
    // Byte 138 is the low half of word 69. The mask leaves out the high half, which belongs to
    // byte 139 and was not changed.
    EXPECT_EQ(adapter().nvm().word(138 / 2) & 0xFF, 0x10);
    EXPECT_EQ(adapter().nvm().word(1024 + 3071), 0x3412);
    EXPECT_EQ(adapter().nvm().protocol_errors(), 0u) << "every write waited for the previous one";
    eepReset(eep());
    ASSERT_EQ(eepReadNvmIntoCache(eep()), STATUS_SUCCESS);
    uint8_t back = 0;
    eepQueryCache(eep(), 138, 1, 0, &back);
    EXPECT_EQ(back, 0x10);
}

TEST_F(EepromTest, OtpWriteStatusIsCountedAndFailsTheCommit) {
    start(dev::Family::DORSEL, dev::NvmKind::Otp);
    ASSERT_EQ(eepReadNvmIntoCache(eep()), STATUS_SUCCESS);
    ASSERT_EQ(eepWriteCache(eep(), 0, 2048, image(dev::Family::DORSEL, 1).data()), STATUS_SUCCESS);
    // Group at word 8 is corrected twice, then written cleanly; group at 16 corrected throughout.
    adapter().nvm().inject_write_status(8, dev::Nvm::kCorrected, 2);
    // A status injected for six attempts outlasts the retries. A group that is still only
    // corrected after the sixth is accepted and counted, so the commit goes on to the group at
    // word 40, where a write error ends it.
    adapter().nvm().inject_write_status(16, dev::Nvm::kCorrected, 6);
    adapter().nvm().inject_write_status(40, dev::Nvm::kWriteError, 6);
    EXPECT_EQ(eepCommitToNvm(eep()), STATUS_UNSUCCESSFUL);
    const std::vector<ULONG> s = statistics();
    // Groups start at words 0, 4, 8 and so on up to 40, which makes eleven. Eight pass at once,
    // group 8 lands in counter 2, and groups 16 and 40 in counter 5: 8 + 1 + 2 = 11.
    EXPECT_EQ(s[kStatFirstAttempt], 8u) << "groups 0, 4, 12 and 20-36";
    EXPECT_EQ(s[2], 1u) << "group 8 after two retries";
    EXPECT_EQ(s[5], 2u) << "groups 16 and 40 took every attempt";
    EXPECT_EQ(s[kStatCorrectedGroups], 1u);
    EXPECT_EQ(s[kStatFailedGroups], 1u);
    EXPECT_EQ(s[kStatGroups], 11u);
    EEP_FAILURE_RECORD rec;
    std::memcpy(&rec, &s[24], sizeof rec);
    EXPECT_EQ(rec.lastFailureAddress, 40);
    EXPECT_EQ(rec.correctedCount, 1);
    EXPECT_EQ(rec.correctedAddress[0], 16);
    // The record packs two NVM words into one entry, the lower address in the low 16 bits.
    EXPECT_EQ(rec.data[0], adapter().nvm().word(40) | static_cast<ULONG>(adapter().nvm().word(41)) << 16);
}

TEST_F(EepromTest, ThirdCorrectedGroupFailsTheCommit) {
    start(dev::Family::LNQ, dev::NvmKind::Otp);
    ASSERT_EQ(eepReadNvmIntoCache(eep()), STATUS_SUCCESS);
    for (uint32_t w : {4u, 8u, 12u}) adapter().nvm().inject_write_status(w, dev::Nvm::kCorrected, 6);
    EXPECT_EQ(eepCommitToNvm(eep()), STATUS_UNSUCCESSFUL);
    // Groups 0, 4, 8 and 12 were tried. Two groups that stay corrected are tolerated; the third,
    // at word 12, ends the commit although no group reported a write error.
    EXPECT_EQ(statistics()[kStatGroups], 4u);
    EXPECT_EQ(adapter().nvm().word(16), 0) << "nothing written after the failing group";
}

TEST_F(EepromTest, SemaphoreIsTakenAroundEveryAccessSequence) {
    start(dev::Family::VLN84, dev::NvmKind::Eeprom);
    dev::program_nvm(adapter(), image(dev::Family::VLN84, 1));
    ASSERT_EQ(eepSetSemNeeded(eep()), STATUS_SUCCESS);
    adapter().trace_accesses(true);
    ASSERT_EQ(eepReadNvmIntoCache(eep()), STATUS_SUCCESS);
    const auto& acc = adapter().accesses();
    // acc.size() stands for "not found" in take and firstNvm. If the semaphore is never taken,
    // take keeps it and cannot be below firstNvm; if it is never released, give stays 0 and cannot
    // be above lastNvm.
    size_t firstNvm = acc.size(), take = acc.size(), give = 0, lastNvm = 0;
    for (size_t i = 0; i < acc.size(); ++i) {
        // Bit 0x200000 of register 0x000 requests the semaphore. The first write that sets it is
        // kept as take and the last write without it as give, so the two enclose the whole
        // sequence and not one single access.
        if (acc[i].write && acc[i].offset == 0x000 && (acc[i].value & 0x200000) && take == acc.size()) take = i;
        if (acc[i].write && acc[i].offset == 0x000 && !(acc[i].value & 0x200000)) give = i;
        if (acc[i].offset == 0x02C) {
            if (firstNvm == acc.size()) firstNvm = i;
            lastNvm = i;
        }
    }
    EXPECT_LT(take, firstNvm);
    EXPECT_GT(give, lastNvm);
    EXPECT_EQ(adapter().reg(0x000) & 0x200000, 0u) << "released";

    // Empties the cache so that the next read has to ask for the semaphore. Served from the cache,
    // it would succeed even while the other side holds it.
    eepReset(eep());
    adapter().set_semaphore_held_by_other(true);
    adapter().trace_accesses(false);
    const unsigned reads = adapter().nvm().word_reads();
    EXPECT_EQ(eepReadNvmIntoCache(eep()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(adapter().nvm().word_reads(), reads) << "no NVM access without the semaphore";
}

}  // namespace
