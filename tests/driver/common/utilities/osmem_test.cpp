// OS memory: pool retries, exact-size lookaside lists with their reserve, and
// aligned shared memory.
#include "common/utilities/osmem.h"
#include "support/driver_test.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSMEM_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define OSMEM_TEST_ASAN 1
#endif
#if OSMEM_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

class OsMemTest : public DriverTest {};

TEST_F(OsMemTest, PoolAllocationIsTriedSevenTimes) {
    const ULONG tag = PoolTag("Tst1");
    PVOID p = nullptr;
    sim::fail_pool_allocations(6, tag);
    OS_MEM_ALLOC(&p, 100, 0, tag);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(sim::injected_pool_failures(), 6u);
    OS_MEM_FREE(p, 100, 0);

    sim::fail_pool_allocations(7, tag);
    OS_MEM_ALLOC(&p, 100, 0, tag);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(sim::injected_pool_failures(), 13u);
}

TEST_F(OsMemTest, LeakReportNamesTagAndSite) {
    sim::VerifierCapture cap;
    PVOID p = nullptr;
    OS_MEM_ALLOC(&p, 40, 0, PoolTag("_U99"));
    sim::check_teardown();
    bool found = false;
    for (auto& r : cap.reports())
        if (r.check == "pool-leak" && r.message.find("'_U99'") != std::string::npos &&
            r.message.find("osmem_test.cpp") != std::string::npos)
            found = true;
    EXPECT_TRUE(found);
    OS_MEM_FREE(p, 40, 0);
}

TEST_F(OsMemTest, LookasideFlagUsesTheListOnlyForRegisteredSizes) {
    OsInitLookasideList(20, PoolTag("ZelH"), 4);
    const uint64_t before = sim::pool_allocations();
    PVOID a = nullptr, b = nullptr;
    OS_MEM_ALLOC(&a, 20, 1, PoolTag("_U09"));  // from the list
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(sim::pool_stats(PoolTag("_U09")).allocations, 0u);
    OS_MEM_ALLOC(&b, 28, 1, PoolTag("_U09"));  // no list for 28: the pool
    EXPECT_EQ(sim::pool_stats(PoolTag("_U09")).allocations, 1u);
    OS_MEM_FREE(b, 28, 1);
    OS_MEM_FREE(a, 20, 1);
    // Without the flag a registered size comes from the pool and is freed there.
    OS_MEM_ALLOC(&a, 20, 0, PoolTag("_U09"));
    EXPECT_EQ(sim::pool_stats(PoolTag("_U09")).allocations, 2u);
    OS_MEM_FREE(a, 20, 0);
    EXPECT_GE(sim::pool_allocations() - before, 2u);
}

// A list whose reserve cannot be allocated is not set up; its size stays with
// the pool, so a block taken then is not handed to a list registered later.
TEST_F(OsMemTest, ASizeWhoseListFailedStaysWithThePool) {
    sim::fail_pool_allocations(OS_MEM_ALLOC_TRIES, PoolTag("ZelD"));
    OsInitLookasideList(24, PoolTag("ZelD"), 2);
    sim::fail_pool_allocations(0);
    EXPECT_EQ(OsMemLookasideEntryForSize(24), nullptr);
    PVOID a = nullptr;
    OS_MEM_ALLOC(&a, 24, 1, PoolTag("_U0E"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(sim::pool_stats(PoolTag("_U0E")).allocations, 1u);
    OsInitLookasideList(24, PoolTag("ZelD"), 2);  // a second layer's registration
    EXPECT_EQ(OsMemLookasideEntryForSize(24), nullptr);
    OS_MEM_FREE(a, 24, 1);  // back to the pool it came from
    EXPECT_EQ(sim::pool_stats(PoolTag("_U0E")).frees, 1u);
}

TEST_F(OsMemTest, FirstRegistrationOfASizeWinsAndSixteenIsTheLimit) {
    OsInitLookasideList(20, PoolTag("ZelH"), 3);
    OsInitLookasideList(20, PoolTag("ZelB"), 9);
    const OS_LOOKASIDE_ENTRY* e = OsMemLookasideEntryForSize(20);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->list.Tag, PoolTag("ZelH"));
    EXPECT_EQ(e->reserveSize, 3u);
    EXPECT_EQ(e->reserveCount, 3u);
    EXPECT_EQ(e->list.Size, 20u + OS_LOOKASIDE_HEAD);

    OsInitLookasideList(9000, PoolTag("ZelX"), 1);  // above 8192: not registered
    EXPECT_EQ(OsMemLookasideCount(), 1u);
    for (ULONG size = 100; OsMemLookasideCount() < 16; size += 8)
        OsInitLookasideList(size, PoolTag("ZelQ"), 0);
    OsInitLookasideList(4000, PoolTag("ZelR"), 0);  // the seventeenth
    EXPECT_EQ(OsMemLookasideCount(), 16u);
    EXPECT_EQ(OsMemLookasideEntryForSize(4000), nullptr);
}

TEST_F(OsMemTest, ReserveServesAShortageAndIsRefilledFirst) {
    const ULONG tag = PoolTag("ZelT");
    OsInitLookasideList(64, tag, 2);
    const OS_LOOKASIDE_ENTRY* e = OsMemLookasideEntryForSize(64);
    ASSERT_NE(e, nullptr);
    sim::fail_pool_allocations_where([=](ULONG t, size_t) { return t == tag; });
    PVOID a = nullptr, b = nullptr, c = nullptr;
    OS_MEM_ALLOC(&a, 64, 1, PoolTag("_U01"));
    OS_MEM_ALLOC(&b, 64, 1, PoolTag("_U01"));
    OS_MEM_ALLOC(&c, 64, 1, PoolTag("_U01"));
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(e->reserveCount, 0u);
    OS_MEM_FREE(a, 64, 1);
    EXPECT_EQ(e->reserveCount, 1u);
    sim::fail_pool_allocations_where({});
    OS_MEM_ALLOC(&c, 64, 1, PoolTag("_U01"));  // the kernel list again
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(e->reserveCount, 1u);
    OS_MEM_FREE(b, 64, 1);
    OS_MEM_FREE(c, 64, 1);
    EXPECT_EQ(e->reserveCount, 2u);
}

#if OSMEM_TEST_ASAN
// A block on the reserve is freed memory: AddressSanitizer reports its use
// until the reserve hands it out again, whole.
TEST_F(OsMemTest, AReserveBlockIsPoisonedUntilHandedOutAgain) {
    const ULONG tag = PoolTag("ZelP");
    OsInitLookasideList(48, tag, 1);
    sim::fail_pool_allocations_where([=](ULONG t, size_t) { return t == tag; });
    PVOID a = nullptr;
    OS_MEM_ALLOC(&a, 48, 1, PoolTag("_U01"));  // the reserve's block
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(__asan_region_is_poisoned(a, 48), nullptr);
    OS_MEM_FREE(a, 48, 1);
    EXPECT_NE(__asan_address_is_poisoned(a), 0);
    EXPECT_NE(__asan_address_is_poisoned(static_cast<UCHAR*>(a) + 47), 0);
    PVOID again = nullptr;
    OS_MEM_ALLOC(&again, 48, 1, PoolTag("_U01"));
    ASSERT_EQ(again, a);
    EXPECT_EQ(__asan_region_is_poisoned(again, 48), nullptr);
    sim::fail_pool_allocations_where({});
    OS_MEM_FREE(again, 48, 1);
}
#endif

// A second registration of a size keeps the first list; the reserve it asked
// for is dropped, and that is said (a trace and a debug line).
TEST_F(OsMemTest, ADroppedReserveIsVisible) {
    OsInitLookasideList(52, PoolTag("ZelU"), 3);
    OsInitLookasideList(52, PoolTag("ZelV"), 9);
    EXPECT_EQ(sim::pool_stats(PoolTag("ZelU")).outstanding_blocks, 3);
    EXPECT_EQ(sim::pool_stats(PoolTag("ZelV")).outstanding_blocks, 0);
    bool said = false;
    for (const std::string& line : sim::debug_output())
        said |= line.find("reserve 9") != std::string::npos && line.find("dropped") != std::string::npos;
    EXPECT_TRUE(said);
}

TEST_F(OsMemTest, ReleaseOfTheLastReferenceDeletesTheLists) {
    OsMemInitialize();  // a second adapter
    OsInitLookasideList(48, PoolTag("ZelU"), 5);
    OsMemRelease();
    EXPECT_EQ(OsMemLookasideCount(), 1u);  // still in use by the first
    EXPECT_EQ(sim::pool_stats(PoolTag("ZelU")).outstanding_blocks, 5);
}

struct AlignCase {
    uint32_t physOffset;
    ULONGLONG alignment;
    bool reallocated;
    ULONG allocatedExtra;
};

void PrintTo(const AlignCase& c, std::ostream* os) {
    *os << "offset 0x" << std::hex << c.physOffset << " align 0x" << c.alignment;
}

class SharedMemoryAlignment : public OsMemTest,
                              public testing::WithParamInterface<AlignCase> {};

TEST_P(SharedMemoryAlignment, AlignsBothAddresses) {
    const AlignCase c = GetParam();
    sim::set_next_shared_memory_offset(c.physOffset);
    OS_SHARED_MEMORY_DESC d{};
    OsAllocSharedMemoryAligned(sim::test_adapter_handle(), 1000, c.alignment, 0, &d);
    ASSERT_NE(d.virtualAddress, nullptr);
    EXPECT_EQ(d.allocatedLength, 1000 + c.allocatedExtra);
    EXPECT_EQ(d.alignedPhysicalAddress % c.alignment, 0u);
    EXPECT_GE(d.alignedPhysicalAddress, d.physicalAddress);
    EXPECT_LE(d.alignedPhysicalAddress + 1000, d.physicalAddress + d.allocatedLength);
    EXPECT_EQ(static_cast<UCHAR*>(d.alignedVirtualAddress) - static_cast<UCHAR*>(d.virtualAddress),
              static_cast<ptrdiff_t>(d.alignedPhysicalAddress - d.physicalAddress));
    EXPECT_NE(reinterpret_cast<ULONGLONG>(d.virtualAddress), d.physicalAddress);
    EXPECT_EQ(sim::shared_memory_host(d.alignedPhysicalAddress, 1000), d.alignedVirtualAddress);
    bool sawRealloc = false;
    for (auto& line : sim::debug_output())
        if (line.find("Tavu - freed memory of size") != std::string::npos) sawRealloc = true;
    EXPECT_EQ(sawRealloc, c.reallocated);
    for (ULONG i = 0; i < d.allocatedLength; ++i)
        ASSERT_EQ(static_cast<UCHAR*>(d.virtualAddress)[i], 0) << i;
    OsFreeSharedMemory(sim::test_adapter_handle(), &d);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SharedMemoryAlignment,
    testing::Values(AlignCase{0, 4096, false, 0},      // page-aligned: used as it is
                    AlignCase{0x300, 256, false, 0},   // already aligned to 256
                    AlignCase{0x48, 256, true, 256},   // misaligned: allocated again, larger
                    AlignCase{0, 8192, false, 8192},   // above a page: over-allocated at once
                    AlignCase{0x100, 16384, false, 16384}));

// A length whose over-allocation does not fit 32 bits is refused, not
// allocated short (the aligned block would reach past what was allocated).
TEST_F(OsMemTest, SharedMemoryWhoseOverAllocationOverflowsIsRefused) {
    for (ULONGLONG alignment : {0x2000ull, 0x100000000ull, 0xFFFFFFFFFFFFF000ull}) {
        OS_SHARED_MEMORY_DESC d{};
        OsAllocSharedMemoryAligned(sim::test_adapter_handle(), 0xFFFFFF00u, alignment, 0, &d);
        EXPECT_EQ(d.virtualAddress, nullptr) << alignment;
    }
    // The teardown check proves nothing stayed allocated.
}

TEST_F(OsMemTest, SharedMemoryArrayFailingOnTheThirdBlockKeepsTheFirstTwo) {
    int calls = 0;
    sim::fail_pool_allocations_where([&calls](ULONG tag, size_t) { return tag == 0 && ++calls == 3; });
    OS_SHARED_MEMORY_ARRAY array{};
    EXPECT_EQ(OsAllocSharedMemoryArray(sim::test_adapter_handle(), 512, 5, 64, 0, &array),
              STATUS_INSUFFICIENT_RESOURCES);
    sim::fail_pool_allocations_where({});
    ASSERT_EQ(array.count, 5u);
    EXPECT_NE(array.descriptors[0].virtualAddress, nullptr);
    EXPECT_NE(array.descriptors[1].virtualAddress, nullptr);
    for (int i = 2; i < 5; ++i) EXPECT_EQ(array.descriptors[i].virtualAddress, nullptr);
    OsFreeSharedMemoryArray(sim::test_adapter_handle(), &array);
    EXPECT_EQ(array.descriptors, nullptr);
    // The teardown check proves that exactly what was allocated was freed.
}

TEST_F(OsMemTest, SharedMemoryArrayRefusesEmptyRequests) {
    OS_SHARED_MEMORY_ARRAY array{};
    EXPECT_EQ(OsAllocSharedMemoryArray(sim::test_adapter_handle(), 0, 5, 64, 0, &array),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(OsAllocSharedMemoryArray(sim::test_adapter_handle(), 64, 0, 64, 0, &array),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(OsAllocSharedMemoryArray(sim::test_adapter_handle(), 64, 1, 64, 0, nullptr),
              STATUS_UNSUCCESSFUL);
}

}  // namespace
