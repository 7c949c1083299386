// Firmware images: the embedded sets and image files land in the adapter's
// memories byte for byte; bad image files are refused before anything loads.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/utilities/wlanstatus.h"
#include "device/fwimage.h"
#include "support/host_values.h"
#include "support/host_values.h"
#include "tesk/apm.h"
#include "tesk/image.h"
#include "tesk_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using dev::fw::Kind;

// Images come either from the embedded sets or, once write_files() has run, from a temporary
// directory. write_files() has to come before start(), because init() is where the files are read
// and checked.
class ImageTest : public TeskTest {
protected:
    // The base class is torn down first, while the directory still exists. dir_ is empty in tests
    // that wrote no files, and then there is nothing to remove.
    void TearDown() override {
        TeskTest::TearDown();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    IMG_CONTEXT* img() { return tesk_->image; }
    int mac() const { return adapter_mac_; }

    NTSTATUS start(dev::Family f) {
        plug(f);
        adapter_mac_ = adapter().info().mac_type;
        NTSTATUS s = init();
        if (s == STATUS_SUCCESS) {
            // The loads need an adapter that is clocked up, so INIT is posted here. It is skipped
            // when init() failed, because tesk_ is null then.
            EXPECT_EQ(apmHandleEvent(tesk_->apm, APM_EVENT_INIT), STATUS_SUCCESS);
        }
        return s;
    }

    // Loads one configuration the way the NIC state machine does.
    void load(ULONG cfg, ULONG wait = 1) {
        ASSERT_EQ(imgSetCurrentDesc(img(), cfg), STATUS_SUCCESS);
        // This family flag marks the adapters without a boot loader, where imgLoadBsmSec() would
        // fail.
        const bool vln = tesk_->config.flags & TESK_FAMILY_VLN;
        if (!vln) {
            ASSERT_EQ(imgLoadBsmSec(img()), STATUS_SUCCESS);
        }
        auto section = (tesk_->config.flags & TESK_FAMILY_TVK) ? imgLoadTvkMemSec : imgLoadQnlMemSec;
        ASSERT_EQ(section(img(), 0, wait), STATUS_SUCCESS);
        // With wait 0 the section call returns before its transfer is done, so the simulation runs
        // until the load shows up. The boot image counts as a load too, which is why the other
        // families wait for 2 and then 3 loads instead of 1 and 2. The counts hold for the first
        // load() after a plug.
        if (!wait) sim::run_until([&] { return adapter().loads().size() >= (vln ? 1u : 2u); }, 100);
        ASSERT_EQ(section(img(), 1, wait), STATUS_SUCCESS);
        if (!wait) sim::run_until([&] { return adapter().loads().size() >= (vln ? 2u : 3u); }, 100);
    }

    // A directory with image files for the family; `sizes` shrinks each.
    void write_files(int mac, int shrink = 0) {
        // The process id and the test name go into the path, so test processes running side by
        // side do not write into each other's directory.
        dir_ = (std::filesystem::temp_directory_path() /
                ("wvx_fw_" + std::to_string(getpid()) + "_" +
                 testing::UnitTest::GetInstance()->current_test_info()->name()))
                   .string();
        std::filesystem::create_directories(dir_);
        for (int cfg = 0; cfg < 4; ++cfg)
            for (Kind k : {Kind::Instructions, Kind::Data}) {
                uint32_t size = dev::fw::embedded_size(mac, cfg, k);
                // A configuration that is not embedded has size 0. The size of configuration 0 is
                // used for it, so that a file of plausible length exists for each pair.
                if (size == 0) size = dev::fw::embedded_size(mac, 0, k);  // files exist for every pair
                put(dev::fw::file_name(cfg, k), dev::fw::make_image(mac, cfg, k, size - shrink));
            }
        put("mu_d0_boot.bin", dev::fw::make_image(mac, 0, Kind::Boot, 512));
        // Both settings are needed: the directory says where the files are, and the registry value
        // makes the driver use them in place of the embedded images.
        sim::set_file_directory(dir_);
        host::set_registry_value("ExternalImage", 1);
    }
    void put(const std::string& name, const Bytes& bytes) {
        std::ofstream out(dir_ + "/" + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    Bytes file(const std::string& name) {
        std::ifstream in(dir_ + "/" + name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string dir_;
    int adapter_mac_ = 0;
};

TEST_F(ImageTest, EmbeddedImagesLandInTheAdapterMemoryByteForByte) {
    for (dev::Family f : dev::kAllFamilies) {
        SCOPED_TRACE(adapter_name(f));
        ASSERT_EQ(start(f), STATUS_SUCCESS);
        for (ULONG cfg = 0; cfg < 4; ++cfg) {
            const Bytes inst = dev::fw::embedded_image(mac(), cfg, Kind::Instructions);
            // Not each family has all four configurations; an empty instruction image marks one
            // that is absent.
            if (inst.empty()) continue;
            const Bytes data = dev::fw::embedded_image(mac(), cfg, Kind::Data);
            load(cfg);
            EXPECT_EQ(adapter().memory(0, inst.size()), inst) << "configuration " << cfg;
            EXPECT_EQ(adapter().memory(0x800000, data.size()), data) << "configuration " << cfg;
            EXPECT_EQ(imgValidateMemSec(img()), STATUS_SUCCESS);
            // The data section is loaded last, so its header is the one that shows which family
            // and configuration ended up in the adapter.
            auto h = dev::fw::parse(adapter().loads().back().bytes);
            ASSERT_TRUE(h.has_value());
            EXPECT_EQ(h->mac_type, mac());
            EXPECT_EQ(h->configuration, cfg);
        }
        // The boot loader holds the family's boot image, where there is one.
        const Bytes boot = dev::fw::embedded_image(mac(), 0, Kind::Boot);
        bool armed = false;
        for (const auto& l : adapter().loads())
            if (l.boot) {
                EXPECT_EQ(l.bytes, boot);
                armed = true;
            }
        // Checks both directions: a family with a boot image must have loaded it, and one without
        // must not have made a boot load at all.
        EXPECT_EQ(armed, !boot.empty());
        EXPECT_EQ(adapter().dma_faults(), 0u);
        EXPECT_EQ(adapter().mac_access_violations(), 0u);
        halt();
    }
}

TEST_F(ImageTest, InterruptDrivenLoadRaisesTheLoadDoneCause) {
    ASSERT_EQ(start(dev::Family::SXK), STATUS_SUCCESS);
    load(NIC_CFG_D0R, 0);
    // The cause bit must still be pending after the load, since with wait 0 the driver leaves it
    // for the interrupt path.
    EXPECT_EQ(adapter().reg(0x008) & 0x08000000, 0x08000000u);
    EXPECT_EQ(adapter().memory(0x800000, 49152), dev::fw::embedded_image(3, 1, Kind::Data));
}

TEST_F(ImageTest, BootLoaderRegistersTakeTheBufferAddresses) {
    struct Case {
        // TVK takes buffer addresses in units of 16 bytes, so 0x12340 is programmed as 0x1234; QNL
        // takes them unshifted. Lengths are in bytes on both.
        dev::Family family;
        int shift;
    } cases[] = {{dev::Family::TVK, 4}, {dev::Family::QNL, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(adapter_name(c.family));
        ASSERT_EQ(start(c.family), STATUS_SUCCESS);
        ASSERT_EQ(imgSetCurrentDesc(img(), NIC_CFG_D0), STATUS_SUCCESS);
        EXPECT_EQ(adapter().prph(0x3490), img()->instDma.alignedPhysicalAddress >> c.shift);
        EXPECT_EQ(adapter().prph(0x3498), img()->dataDma.alignedPhysicalAddress >> c.shift);
        EXPECT_EQ(adapter().prph(0x3494), dev::fw::embedded_size(mac(), 0, Kind::Instructions));
        // Physical and virtual addresses differ in the simulation. If they were equal, programming
        // the wrong one of the two would go unnoticed above.
        EXPECT_NE(img()->instDma.alignedPhysicalAddress,
                  reinterpret_cast<uintptr_t>(img()->instDma.alignedVirtualAddress));
        ASSERT_EQ(imgLoadBsmSec(img()), STATUS_SUCCESS);
        // The boot length register counts 32-bit words: a boot image of 512 bytes would give 128.
        EXPECT_EQ(adapter().prph(0x340C), dev::fw::boot_size(mac()) / 4);
        halt();
    }
    ASSERT_EQ(start(dev::Family::VLN84), STATUS_SUCCESS);
    ASSERT_EQ(imgSetCurrentDesc(img(), NIC_CFG_D0), STATUS_SUCCESS);
    EXPECT_EQ(adapter().prph(0x3490), 0u) << "no boot loader on this family";
    EXPECT_EQ(imgLoadBsmSec(img()), STATUS_UNSUCCESSFUL);
}

TEST_F(ImageTest, AbsentConfigurationProgramsZeroLengths) {
    ASSERT_EQ(start(dev::Family::TVK), STATUS_SUCCESS);
    // Selecting D0 first leaves real lengths in the registers, so the zeros below prove that
    // choosing an absent configuration overwrites them.
    ASSERT_EQ(imgSetCurrentDesc(img(), NIC_CFG_D0), STATUS_SUCCESS);
    ASSERT_EQ(imgSetCurrentDesc(img(), NIC_CFG_D0R), STATUS_SUCCESS);
    EXPECT_EQ(img()->currentInstLength, 0u);
    EXPECT_EQ(adapter().prph(0x3494), 0u);
    EXPECT_EQ(adapter().prph(0x349C), 0u);
    // Configurations run from 0 to 3, so 4 is the first index out of range.
    EXPECT_EQ(imgSetCurrentDesc(img(), 4), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(ImageTest, SectionLoadRefusals) {
    ASSERT_EQ(start(dev::Family::VLN84), STATUS_SUCCESS);
    ASSERT_EQ(imgSetCurrentDesc(img(), NIC_CFG_D0), STATUS_SUCCESS);
    EXPECT_EQ(imgLoadTvkMemSec(img(), 2, 1), STATUS_WLAN_BAD_REQUEST);
    // One byte above the limit of 0x20000. The length is forced in the context because the
    // embedded image fits; the load must refuse it before it programs a transfer.
    img()->currentInstLength = 0x20001;
    EXPECT_EQ(imgLoadTvkMemSec(img(), 0, 1), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(adapter().loads().empty()) << "nothing programmed";
}

TEST_F(ImageTest, DebugFillAndReadBackComparison) {
    ASSERT_EQ(start(dev::Family::VLN84), STATUS_SUCCESS);
    DbgFlags |= 0x2;
    load(NIC_CFG_D0);
    DbgFlags &= ~0x2u;
    // 0x1FFFC is the last 32-bit word below the 0x20000 limit, so the fill is shown to reach the
    // end of the instruction memory.
    EXPECT_EQ(adapter().memory32(0x1FFFC), 0xDEADDEADu) << "past the section, up to the limit";
    EXPECT_EQ(imgValidateMemSec(img()), STATUS_SUCCESS);
    // Changes two bytes within the data section, 0x100 past its start, so the comparison has to
    // cover the data memory as well as the instructions.
    adapter().write_memory(0x800100, {0x00, 0x11});
    EXPECT_EQ(imgValidateMemSec(img()), STATUS_UNSUCCESSFUL);
}

TEST_F(ImageTest, QnlSectionIsSplitIntoDescriptorChunks) {
    write_files(0);
    // Replaces one file of the set with a longer one: 70000 bytes exceed what one descriptor entry
    // carries and split into 65520 + 4480.
    put("mu_d0_inst.bin", dev::fw::make_image(0, 0, Kind::Instructions, 70000));
    ASSERT_EQ(start(dev::Family::QNL), STATUS_SUCCESS);
    load(NIC_CFG_D0);
    const ULONG pa = static_cast<ULONG>(img()->instDma.alignedPhysicalAddress);
    EXPECT_EQ(adapter().memory(0, 70000), file("mu_d0_inst.bin"));
    // The data section was the last transfer; the instruction one used two entries.
    ASSERT_EQ(imgLoadQnlMemSec(img(), 0, 1), STATUS_SUCCESS);
    // The entry count is in the top byte of this register. Address and length pairs follow, and
    // the second address continues exactly where the first chunk ends.
    EXPECT_EQ(adapter().reg(0xB60), 2u << 24) << "two entries, no padding";
    EXPECT_EQ(adapter().reg(0xB64), pa);
    EXPECT_EQ(adapter().reg(0xB68), 65520u);
    EXPECT_EQ(adapter().reg(0xB6C), pa + 65520);
    EXPECT_EQ(adapter().reg(0xB70), 4480u);
}

TEST_F(ImageTest, ExternalImagesAreReadFromTheConfiguredDirectory) {
    struct Case {
        dev::Family family;
        // The order matters: instructions before data within a configuration, and the boot file
        // last. Families without a boot loader do not open it, and only QNL opens the mu_d0t pair.
        std::vector<std::string> opened;
    } cases[] = {
        {dev::Family::QNL,
         {"mu_d0_inst.bin", "mu_d0_data.bin", "mu_d0r_inst.bin", "mu_d0r_data.bin",
          "mu_d0t_inst.bin", "mu_d0t_data.bin", "mu_d3_inst.bin", "mu_d3_data.bin",
          "mu_d0_boot.bin"}},
        {dev::Family::TVK,
         {"mu_d0_inst.bin", "mu_d0_data.bin", "mu_d0r_inst.bin", "mu_d0r_data.bin",
          "mu_d3_inst.bin", "mu_d3_data.bin", "mu_d0_boot.bin"}},
        {dev::Family::FRV,
         {"mu_d0_inst.bin", "mu_d0_data.bin", "mu_d0r_inst.bin", "mu_d0r_data.bin",
          "mu_d3_inst.bin", "mu_d3_data.bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(adapter_name(c.family));
        host::clear_event_log();
        // Files are made 100 bytes shorter than the embedded images, so a match in size and
        // content below can only come from the files.
        write_files(dev::family_info(c.family).mac_type, 100);
        // The list of opened files grows over the whole run; only the part added by this start()
        // is compared.
        const size_t before = sim::opened_files().size();
        ASSERT_EQ(start(c.family), STATUS_SUCCESS);
        EXPECT_EQ(tesk_->config.flags & TESK_CFG_EXTERNAL_IMAGE, TESK_CFG_EXTERNAL_IMAGE);
        EXPECT_EQ(std::vector<std::string>(sim::opened_files().begin() + before,
                                           sim::opened_files().end()),
                  c.opened);
        load(NIC_CFG_D3);
        EXPECT_EQ(adapter().memory(0, file("mu_d3_inst.bin").size()), file("mu_d3_inst.bin"));
        EXPECT_EQ(adapter().memory(0x800000, file("mu_d3_data.bin").size()), file("mu_d3_data.bin"));
        if (c.family != dev::Family::FRV) {
            EXPECT_EQ(adapter().loads().front().bytes, file("mu_d0_boot.bin"));
        }
        EXPECT_TRUE(host::event_log().empty());
        halt();
        std::filesystem::remove_all(dir_);
    }
}

TEST_F(ImageTest, BadImageFilesAreRefusedBeforeAnythingLoads) {
    // Takes the image by value, so the good image stays intact for the other cases.
    auto flip = [](Bytes b, size_t at) {
        b[at] ^= 0x01;
        return b;
    };
    // Made for the family type and configuration that mu_d3_inst.bin should hold, so a case
    // derived from it is wrong in one respect only.
    const Bytes inst = dev::fw::make_image(1, 3, Kind::Instructions, 90000);
    struct Case {
        const char* what;
        std::string name;
        Bytes bytes;
        // index is the file's place in the full set, two for each configuration: D3 instructions
        // are 3 * 2 = 6, D3 data 7, and the boot file follows at 8. The 1025-byte boot file breaks
        // two rules and is refused as too large, so the size limit is checked before the word
        // length.
        ULONG index;
        ULONG reason;
    } cases[] = {
        {"not an image", "mu_d3_inst.bin", Bytes(90000, 0x90), 6, IMG_REFUSED_HEADER},
        {"too short", "mu_d3_inst.bin", Bytes(16, 0), 6, IMG_REFUSED_HEADER},
        {"other family", "mu_d3_inst.bin", dev::fw::make_image(2, 3, Kind::Instructions, 90000), 6,
         IMG_REFUSED_FAMILY},
        {"data as instructions", "mu_d3_inst.bin", dev::fw::make_image(1, 3, Kind::Data, 9000), 6,
         IMG_REFUSED_ROLE},
        {"other configuration", "mu_d3_inst.bin", dev::fw::make_image(1, 0, Kind::Instructions, 9000),
         6, IMG_REFUSED_ROLE},
        {"truncated", "mu_d3_inst.bin", Bytes(inst.begin(), inst.end() - 4), 6, IMG_REFUSED_LENGTH},
        {"corrupted", "mu_d3_inst.bin", flip(inst, 5000), 6, IMG_REFUSED_CHECKSUM},
        {"above the family limit", "mu_d3_data.bin", dev::fw::make_image(1, 3, Kind::Data, 40961), 7,
         IMG_REFUSED_TOO_LARGE},
        {"boot above 1024", "mu_d0_boot.bin", dev::fw::make_image(1, 0, Kind::Boot, 1028), 8,
         IMG_REFUSED_TOO_LARGE},
        {"boot of 1025 bytes", "mu_d0_boot.bin", dev::fw::make_image(1, 0, Kind::Boot, 1025), 8,
         IMG_REFUSED_TOO_LARGE},
        {"boot not in words", "mu_d0_boot.bin", dev::fw::make_image(1, 0, Kind::Boot, 1022), 8,
         IMG_REFUSED_LENGTH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host::clear_event_log();
        // Writes a complete good set before one file is replaced, so the refusal can only be
        // caused by that file.
        write_files(1);
        put(c.name, c.bytes);
        plug(dev::Family::TVK);
        EXPECT_EQ(init(), STATUS_INVALID_IMAGE_FORMAT);
        EXPECT_EQ(tesk_, nullptr);
        // Exactly one event is logged: the first bad file ends the initialisation, and the event
        // names its index and the reason.
        ASSERT_EQ(host::event_log().size(), 1u);
        EXPECT_EQ(host::event_log()[0].code, IMG_EVENT_FILE_REFUSED);
        EXPECT_EQ(host::event_log()[0].values, (std::vector<uint32_t>{0x4B534554, c.index, c.reason}));
        EXPECT_TRUE(adapter().loads().empty());
        // The bad file comes late in the reading order, so buffers for the files accepted before
        // it are already allocated and have to be freed as well.
        for (ULONG tag : {PoolTag("_U49"), PoolTag("_U4A"), PoolTag("_U4B")})
            EXPECT_EQ(sim::pool_stats(tag).outstanding_blocks, 0) << "nothing kept: " << sim::tag_text(tag);
        std::filesystem::remove_all(dir_);
    }
}

TEST_F(ImageTest, LimitsThatPass) {
    write_files(1);
    // The largest sizes accepted: 1024 bytes for the boot image and 40960 for the data. One byte
    // more is refused in the test above, so the limits are inclusive.
    put("mu_d0_boot.bin", dev::fw::make_image(1, 0, Kind::Boot, 1024));
    put("mu_d0_data.bin", dev::fw::make_image(1, 0, Kind::Data, 40960));
    ASSERT_EQ(start(dev::Family::TVK), STATUS_SUCCESS);
    EXPECT_EQ(img()->bootLength, 1024u);
}

TEST_F(ImageTest, MissingImageFileFailsInitialisation) {
    write_files(4);
    std::filesystem::remove(dir_ + "/mu_d0r_data.bin");
    plug(dev::Family::LNQ);
    // A missing file is reported differently from a bad one: a general failure instead of
    // STATUS_INVALID_IMAGE_FORMAT, and no refusal event in the log. The driver does not fall back
    // to the embedded image.
    EXPECT_EQ(init(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(tesk_, nullptr);
    EXPECT_TRUE(host::event_log().empty());
}

}  // namespace
