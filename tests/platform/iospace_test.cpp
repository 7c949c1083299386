// The simulated physical space behind MmMapIoSpace, and the SMBIOS fixtures
// checked against dmidecode as a second decoder.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "sim/physmem.h"
#include "sim/smbios.h"
#include "support/sim_test.h"
#include "wvx/kernel.h"

namespace {

// Fills ranges of simulated physical memory, maps them with MmMapIoSpace and checks both the bytes
// seen and the bookkeeping: live mappings, forced failures and reported misuse. The SMBIOS tests
// first install a table and find it again through mapped windows, then write one to a dump file
// for an external dmidecode to decode. An unmap has to give the length that was mapped, and a
// mapping still held at the teardown check is reported.
class IoSpaceTest : public SimTest {};

PHYSICAL_ADDRESS at(uint64_t a) {
    PHYSICAL_ADDRESS p;
    p.QuadPart = static_cast<LONGLONG>(a);
    return p;
}

TEST_F(IoSpaceTest, MapsFilledRangesOnlyAndTracksMappings) {
    sim::physical_fill(0x1000, {1, 2, 3, 4, 5, 6, 7, 8});
    auto* p = static_cast<const uint8_t*>(MmMapIoSpace(at(0x1002), 4, MmNonCached));
    ASSERT_NE(p, nullptr);
    // The mapping starts two bytes into the filled range, so p[0] is the byte at 0x1002 (3) and
    // p[3] the one at 0x1005 (6).
    EXPECT_EQ(p[0], 3);
    EXPECT_EQ(p[3], 6);
    EXPECT_EQ(sim::io_space_mappings(), 1u);
    // A range reaching one byte the host never filled does not map.
    EXPECT_EQ(MmMapIoSpace(at(0x1004), 5, MmNonCached), nullptr);
    // Nothing was filled at 0x2000, so even one byte does not map.
    EXPECT_EQ(MmMapIoSpace(at(0x2000), 1, MmNonCached), nullptr);
    // The next range is filled completely, 0x1000 to 0x1007, so its null result can only come from
    // this injected failure.
    sim::fail_io_space_mappings(1);
    EXPECT_EQ(MmMapIoSpace(at(0x1000), 8, MmNonCached), nullptr);
    MmUnmapIoSpace(const_cast<uint8_t*>(p), 4);
    // Zero after a single unmap shows that the three failed attempts left no mapping counted.
    EXPECT_EQ(sim::io_space_mappings(), 0u);
}

TEST_F(IoSpaceTest, WrongUnmapsAndLeftMappingsAreReported) {
    sim::physical_fill(0x1000, std::vector<uint8_t>(16, 0xAA));
    sim::VerifierCapture capture;
    void* p = MmMapIoSpace(at(0x1000), 16, MmCached);
    ASSERT_NE(p, nullptr);
    MmUnmapIoSpace(p, 8);
    EXPECT_TRUE(capture.saw("io-space-unmap"));
    // This mapping is deliberately still held when the teardown check runs, and is released only
    // after the leak was seen.
    void* q = MmMapIoSpace(at(0x1000), 16, MmCached);
    ASSERT_NE(q, nullptr);
    sim::check_teardown();
    EXPECT_TRUE(capture.saw("io-space-leak"));
    MmUnmapIoSpace(q, 16);
}

#if defined(__SANITIZE_ADDRESS__)
TEST_F(IoSpaceTest, AReadPastTheMappingIsCaught) {
    sim::physical_fill(0x1000, std::vector<uint8_t>(64, 0x11));
    // The physical range is filled for 64 bytes but only 32 are mapped, so p[32] is a filled
    // address outside the mapping. The volatile keeps the compiler from dropping the unused read.
    auto* p = static_cast<volatile const uint8_t*>(MmMapIoSpace(at(0x1000), 32, MmNonCached));
    ASSERT_NE(p, nullptr);
    EXPECT_DEATH((void)p[32], "heap-buffer-overflow");
    MmUnmapIoSpace(const_cast<uint8_t*>(p), 32);
}
#endif

TEST_F(IoSpaceTest, InstalledTablesSitWhereTheEntryPointSays) {
    const std::vector<uint8_t> table = sim::smbios_table({sim::smbios_system_information("Korvel")});
    sim::install_smbios(table, 2);
    // A range maps only when all of it is filled, so this also shows that the install fills the
    // whole 64 KB window, not just the entry point.
    auto* bios = static_cast<const uint8_t*>(MmMapIoSpace(at(sim::kBiosAreaBase), 0x10000, MmNonCached));
    ASSERT_NE(bios, nullptr);
    const uint8_t* e = bios + 0xA50;
    // The entry's bytes, checksum included, must add up to 0 modulo 256; the cast back to uint8_t
    // does the wrapping.
    uint8_t sum = 0;
    for (size_t i = 0; i < sizeof(sim::SMBIOS_LEGACY_ENTRY); ++i) sum = static_cast<uint8_t>(sum + e[i]);
    EXPECT_EQ(sum, 0);
    sim::SMBIOS_LEGACY_ENTRY entry;
    std::memcpy(&entry, e, sizeof entry);
    // The anchor is compared with an explicit length of 5 because no terminator follows it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.anchor), 5), "_DMI_");
    // Packed fields are read by value.
    EXPECT_EQ(uint32_t{entry.table_address}, 0x7FFE0C40u);
    EXPECT_EQ(size_t{entry.table_length}, table.size());
    EXPECT_EQ(unsigned{entry.structure_count}, 2u);
    MmUnmapIoSpace(const_cast<uint8_t*>(bios), 0x10000);
    auto* t = static_cast<const uint8_t*>(MmMapIoSpace(at(0x7FFE0000), 0x10000, MmNonCached));
    ASSERT_NE(t, nullptr);
    // The window starts at 0x7FFE0000, so the table address 0x7FFE0C40 is offset 0xC40 within it.
    EXPECT_EQ(std::vector<uint8_t>(t + 0xC40, t + 0xC40 + table.size()), table);
    MmUnmapIoSpace(const_cast<uint8_t*>(t), 0x10000);
}

std::string dmidecode_path() {
    for (const char* p : {"/usr/sbin/dmidecode", "/sbin/dmidecode", "/usr/bin/dmidecode"})
        if (std::ifstream(p).good()) return p;
    return "";
}

TEST_F(IoSpaceTest, DmidecodeReadsTheFixturesManufacturer) {
    const std::string tool = dmidecode_path();
    if (tool.empty()) GTEST_SKIP() << "dmidecode is not installed";
    const std::vector<std::vector<uint8_t>> structures = {
        sim::smbios_structure(0, 0, {1, 2, 0, 0xE8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {"Bios Vendor", "1.0"}),
        sim::smbios_system_information("Quvo Corporation", "Wavrex Test Board"),
    };
    const std::vector<uint8_t> dump = sim::smbios_dump(sim::smbios_table(structures), sim::smbios_count(structures));
    // The process id keeps test processes running in parallel from sharing one file.
    const std::string file = testing::TempDir() + "wvx-smbios-" + std::to_string(::getpid()) + ".bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before dmidecode opens it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(dump.data()),
                                                static_cast<std::streamsize>(dump.size()));
    // Error output is merged into the pipe so that a failed run shows its message in the
    // expectations below. Type 1 is the system information structure.
    FILE* out = ::popen((tool + " --from-dump " + file + " -t 1 2>&1").c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
    ::pclose(out);
    std::remove(file.c_str());
    EXPECT_NE(text.find("Legacy DMI 2.6 present"), std::string::npos) << text;
    EXPECT_NE(text.find("Manufacturer: Quvo Corporation"), std::string::npos) << text;
    EXPECT_NE(text.find("Product Name: Wavrex Test Board"), std::string::npos) << text;
}

}  // namespace
