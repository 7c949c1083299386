/*
 * Brings firmware images to the adapter: it collects an instruction and a data image per
 * configuration, from checked files or from built-in tables, and stages one pair at a time in two
 * DMA buffers for upload. imgAlloc creates the context and its buffers, imgInit fills the
 * descriptors, and imgSetCurrentDesc copies the chosen pair into the buffers and records its
 * lengths. The section loaders and imgValidateMemSec work on those buffers and lengths, not on the
 * descriptors, so imgSetCurrentDesc must run before them. Images read from files belong to the
 * context, while built-in ones are merely pointed to, and TESK_CFG_EXTERNAL_IMAGE tells the two
 * apart when memory is released.
 */
#include "tesk/image.h"

#include <cstring>

#include "common/utilities/lebytes.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "tesk/nal.h"
#include "tesk/tesk.h"
#include "wvx/ndis.h"
#include "wvx/ndis_file.h"

namespace {

constexpr ULONG kDeadFill = 0xDEADDEAD;
constexpr ULONG kTeskWord = 0x4B534554;  // "TESK"
// The boot file follows the four instruction and data pairs, which take indices 0 to 7.
constexpr ULONG kBootFileIndex = 8;

// BSM (boot state machine) periphery registers.
constexpr ULONG PRPH_BSM_WR_CTRL = 0x3400;
constexpr ULONG PRPH_BSM_WR_MEM_SRC = 0x3404;
constexpr ULONG PRPH_BSM_WR_MEM_DST = 0x3408;
constexpr ULONG PRPH_BSM_WR_DWCOUNT = 0x340C;
constexpr ULONG PRPH_BSM_DRAM_INST_PTR = 0x3490;
constexpr ULONG PRPH_BSM_DRAM_INST_BYTES = 0x3494;
constexpr ULONG PRPH_BSM_DRAM_DATA_PTR = 0x3498;
constexpr ULONG PRPH_BSM_DRAM_DATA_BYTES = 0x349C;
constexpr ULONG PRPH_BSM_SRAM = 0x3800;
constexpr ULONG kBsmStart = 0x40000000;

// Firmware DMA of the QNL family.
constexpr ULONG QNL_TFD_DESC = 0xB60;
constexpr ULONG QNL_DMA_CTRL = 0xDC0;
constexpr ULONG QNL_DMA_MASK = 0xDC4;
constexpr ULONG QNL_DMA_CFG = 0xDC8;
constexpr ULONG QNL_DMA_STATUS = 0xE90;
// Four chunks cover 262080 bytes, well above the 0x14000 bytes (81920) that imgLoadQnlMemSec
// accepts, so the entry limit does not cut an image short.
constexpr ULONG kQnlChunk = 65520;
constexpr ULONG kQnlMaxEntries = 4;
constexpr ULONG kQnlDone = 0x40400000;

// Firmware DMA of the other families (service channel).
constexpr ULONG FH_SRAM_ADDR = 0x19C8;
constexpr ULONG FH_TFDIB_LOW = 0x1948;
constexpr ULONG FH_TFDIB_HIGH = 0x194C;
constexpr ULONG FH_CHNL_CFG = 0x1E20;
constexpr ULONG FH_CHNL_BUF_STS = 0x1E28;
constexpr ULONG FH_CHNL_STATUS = 0x1EB0;
constexpr ULONG kTvkDone = 0x2000000;

// Upper bound for polling the end of one section's transfer when the caller asks to wait.
constexpr ULONG kLoadWaitUs = 10000;

// The order is fixed by the index arithmetic in prvImgMapFromFiles: configuration * 2 is the
// instruction file and the next entry its data file.
NDIS_STRING g_imgFileNames[9] = {
    NDIS_STRING_CONST("mu_d0_inst.bin"),  NDIS_STRING_CONST("mu_d0_data.bin"),
    NDIS_STRING_CONST("mu_d0r_inst.bin"), NDIS_STRING_CONST("mu_d0r_data.bin"),
    NDIS_STRING_CONST("mu_d0t_inst.bin"), NDIS_STRING_CONST("mu_d0t_data.bin"),
    NDIS_STRING_CONST("mu_d3_inst.bin"),  NDIS_STRING_CONST("mu_d3_data.bin"),
    NDIS_STRING_CONST("mu_d0_boot.bin"),
};

// The MAC type whose set a family uses, tested in this order.
ULONG prvImgMacType(ULONG flags) {
    // The first matching flag wins, so the order matters if several are set. The result is both
    // the value expected in a file header and the index into g_imgFamilySets, so the two must stay
    // in step.
    if (flags & TESK_FAMILY_DORSEL) return 5;
    if (flags & TESK_FAMILY_LNQ) return 4;
    if (flags & TESK_FAMILY_SXK) return 3;
    if (flags & TESK_FAMILY_FRV) return 6;
    if (flags & TESK_FAMILY_VLN) return 2;
    if (flags & TESK_FAMILY_TVK) return 1;
    return 0;
}

// Largest instruction and data image the family accepts.
void prvImgLimits(ULONG flags, ULONG* inst, ULONG* data) {
    // A family without a branch of its own gets the smallest limits, the same ones
    // imgLoadQnlMemSec passes. Raising a limit also calls for DMA buffers of at least that size,
    // because imgSetCurrentDesc copies without a further check.
    if (flags & TESK_FAMILY_LNQ) {
        *inst = 0x40000;
        *data = 0x14000;
    } else if (flags & TESK_FAMILY_VLN) {
        *inst = 0x20000;
        *data = 0xC000;
    } else if (flags & TESK_FAMILY_TVK) {
        *inst = 0x18000;
        *data = 0xA000;
    } else {
        *inst = 0x14000;
        *data = 0x8000;
    }
}


// Standard reflected CRC-32, worked out bit by bit without a table. The ASCII text "123456789"
// gives 0xCBF43926, and a length of zero gives 0.
ULONG prvImgCrc32(const UCHAR* p, ULONG length) {
    ULONG c = 0xFFFFFFFF;
    for (ULONG i = 0; i < length; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320 ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFF;
}

// A file is taken only when its header names the adapter's family, the
// file's role and its own length, and the payload matches the checksum.
ULONG prvImgCheckFile(const IMG_CONTEXT* img, const UCHAR* p, ULONG length, ULONG kind,
                      ULONG configuration) {
    // The length test stands first so that header fields are read only when a whole header is
    // present. It also keeps the payload length below from wrapping around.
    if (length < IMG_FILE_HEADER_BYTES || leRead32(p) != IMG_FILE_MAGIC ||
        (p[4] | p[5] << 8) != IMG_FILE_HEADER_BYTES)
        return IMG_REFUSED_HEADER;
    if (p[6] != prvImgMacType(img->flags)) return IMG_REFUSED_FAMILY;
    // The configuration byte is not compared for a boot image, which is shared by the
    // configurations.
    if (p[7] != kind || (kind != IMG_KIND_BOOT && p[8] != configuration)) return IMG_REFUSED_ROLE;
    // The stored length counts the whole file, header included. A boot image must also be a
    // multiple of four, because imgLoadBsmSec hands its size to the device in dwords.
    if (leRead32(p + 12) != length || (kind == IMG_KIND_BOOT && length % 4 != 0))
        return IMG_REFUSED_LENGTH;
    if (leRead32(p + 24) !=
        prvImgCrc32(p + IMG_FILE_HEADER_BYTES, length - IMG_FILE_HEADER_BYTES))
        return IMG_REFUSED_CHECKSUM;
    return 0;
}

// Leaves a trace in the system event log with three values: the driver's tag, the index into
// g_imgFileNames and the IMG_REFUSED reason.
void prvImgRefuse(const IMG_CONTEXT* img, ULONG fileIndex, ULONG reason) {
    LOG_TRACE();
    NdisWriteErrorLogEntry(img->adapterHandle, IMG_EVENT_FILE_REFUSED, 3, kTeskWord, fileIndex,
                           reason);
}

// Opens, checks and copies one image file. The file is unmapped and closed
// on every path.
NTSTATUS prvImgReadFile(IMG_CONTEXT* img, ULONG fileIndex, ULONG kind, ULONG configuration,
                        ULONG limit, ULONG poolTag, const UCHAR** image, ULONG* imageLength) {
    NDIS_STATUS status;
    NDIS_HANDLE file = nullptr;
    UINT length = 0;
    NDIS_PHYSICAL_ADDRESS highest;
    // All bits set, so the file's buffer may lie at any physical address.
    highest.QuadPart = -1;
    NdisOpenFile(&status, &file, &length, &g_imgFileNames[fileIndex], highest);
    if (status != NDIS_STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    PVOID mapped = nullptr;
    NdisMapFile(&status, &mapped, file);
    if (status != NDIS_STATUS_SUCCESS || mapped == nullptr) {
        LOG_TRACE();
        NdisCloseFile(file);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS result = STATUS_SUCCESS;
    // The size is tested before the content, so an oversized file is refused without running the
    // checksum over it.
    ULONG reason = length > limit ? static_cast<ULONG>(IMG_REFUSED_TOO_LARGE)
                                  : prvImgCheckFile(img, static_cast<const UCHAR*>(mapped), length,
                                                    kind, configuration);
    if (reason != 0) {
        prvImgRefuse(img, fileIndex, reason);
        // A status of its own for a refused file: imgInit passes it on unchanged, while a file
        // that can't be opened, mapped or copied ends as STATUS_UNSUCCESSFUL.
        result = STATUS_INVALID_IMAGE_FORMAT;
    } else {
        UCHAR* copy = nullptr;
        OS_MEM_ALLOC(&copy, length, 0, poolTag);
        if (copy == nullptr) {
            LOG_TRACE();
            result = STATUS_UNSUCCESSFUL;
        } else {
            // The mapping ends at NdisUnmapFile below, so the context needs its own copy. The
            // outputs are set only once that copy exists, and prvImgFreeFileCopies releases it
            // later.
            std::memcpy(copy, mapped, length);
            *image = copy;
            *imageLength = length;
        }
    }
    NdisUnmapFile(file);
    NdisCloseFile(file);
    return result;
}

// Configuration 3, for example, reads files 6 and 7. If the data file fails, the instruction copy
// stays in the descriptor and imgInit releases it.
NTSTATUS prvImgMapFromFiles(IMG_CONTEXT* img, ULONG configuration) {
    ULONG instLimit, dataLimit;
    prvImgLimits(img->flags, &instLimit, &dataLimit);
    IMG_DESC& d = img->desc[configuration];
    NTSTATUS s = prvImgReadFile(img, configuration * 2, IMG_KIND_INST, configuration, instLimit,
                                PoolTag("_U4A"), &d.inst, &d.instLength);
    if (s != STATUS_SUCCESS) return s;
    return prvImgReadFile(img, configuration * 2 + 1, IMG_KIND_DATA, configuration, dataLimit,
                          PoolTag("_U4A"), &d.data, &d.dataLength);
}

// Checks both sizes before touching the descriptor, so a set that is too large leaves it empty.
// The descriptor then points straight into the built-in tables; nothing is copied.
NTSTATUS prvImgMapFromEmbedded(IMG_CONTEXT* img, ULONG configuration) {
    const IMG_FAMILY_SET& set = g_imgFamilySets[prvImgMacType(img->flags)];
    ULONG instLimit, dataLimit;
    prvImgLimits(img->flags, &instLimit, &dataLimit);
    const ULONG i = configuration * 2;
    if (set.size[i] > instLimit || set.size[i + 1] > dataLimit) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    img->desc[configuration] = IMG_DESC{set.image[i], set.size[i], set.image[i + 1], set.size[i + 1]};
    return STATUS_SUCCESS;
}

void prvImgFreeFileCopies(IMG_CONTEXT* img) {
    // Without this flag the pointers lead into built-in tables and must not be freed. The flags
    // stored by imgInit therefore have to stay unchanged for the life of the context.
    if (!(img->flags & TESK_CFG_EXTERNAL_IMAGE)) return;
    for (IMG_DESC& d : img->desc) {
        if (d.inst != nullptr) OS_MEM_FREE(const_cast<UCHAR*>(d.inst), d.instLength, 0);
        if (d.data != nullptr) OS_MEM_FREE(const_cast<UCHAR*>(d.data), d.dataLength, 0);
        // Clearing the descriptor makes a second call harmless, as happens when imgInit fails and
        // the caller then calls imgFree.
        d = IMG_DESC{};
    }
    if (img->boot != nullptr) OS_MEM_FREE(const_cast<UCHAR*>(img->boot), img->bootLength, 0);
    img->boot = nullptr;
    img->bootLength = 0;
}

// Common part of a section load: buffer, length and device address.
NTSTATUS prvImgSection(IMG_CONTEXT* img, ULONG section, ULONG instLimit, ULONG dataLimit,
                       const OS_SHARED_MEMORY_DESC** dma, ULONG* length, ULONG* device,
                       ULONG* limit) {
    // Section 0 is instructions, at device address 0; section 1 is data, at IMG_DATA_BASE.
    if (section > 1) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_REQUEST;
    }
    *dma = section == 0 ? &img->instDma : &img->dataDma;
    *length = section == 0 ? img->currentInstLength : img->currentDataLength;
    *device = section == 0 ? 0 : IMG_DATA_BASE;
    *limit = section == 0 ? instLimit : dataLimit;
    if (*length > *limit) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Debug aid that must precede the transfer: it fills the section up to its limit, so words the
    // image does not reach stand out in a dump. A limit of 0x14000 bytes means 0x5000 dwords.
    if (DbgFlags & DBG_FLAG_FILL_SECTIONS) nalFillMem(img->nal, *device, kDeadFill, *limit / 4);
    return STATUS_SUCCESS;
}

// The address is written once and the data register then read repeatedly, so this relies on the
// device advancing the address after each read. Comparison is by whole dwords: a length of 10
// covers the first 8 bytes, and a length of 0 matches.
bool prvImgCompare(IMG_CONTEXT* img, ULONG device, const UCHAR* expected, ULONG length) {
    nalDirectWriteReg(img->nal, NAL_MEM_READ_ADDR, device);
    for (ULONG i = 0; i + 4 <= length; i += 4)
        if (nalDirectReadReg(img->nal, NAL_MEM_READ_DATA) != leRead32(expected + i)) return false;
    return true;
}

}  // namespace

NTSTATUS imgAlloc(IMG_CONTEXT** out, NDIS_HANDLE adapterHandle) {
    if (out == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    *out = nullptr;
    IMG_CONTEXT* img = nullptr;
    OS_MEM_ALLOC(&img, sizeof(IMG_CONTEXT), 0, PoolTag("_U49"));
    if (img == nullptr) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The zeroed fields carry the failure path: the buffer tests below find null for a buffer that
    // was not obtained, and zero flags keep imgFree from looking for file copies.
    NdisZeroMemory(img, sizeof(IMG_CONTEXT));
    img->adapterHandle = adapterHandle;
    OsAllocSharedMemoryAligned(adapterHandle, IMG_INST_DMA_BYTES, 4096, 0, &img->instDma);
    // The data buffer is requested only after the instruction buffer was obtained; one test below
    // then catches either failure.
    if (img->instDma.virtualAddress != nullptr)
        OsAllocSharedMemoryAligned(adapterHandle, IMG_DATA_DMA_BYTES, 4096, 0, &img->dataDma);
    if (img->instDma.virtualAddress == nullptr || img->dataDma.virtualAddress == nullptr) {
        LOG_TRACE();
        imgFree(img, adapterHandle);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *out = img;
    return STATUS_SUCCESS;
}

NTSTATUS imgInit(IMG_CONTEXT* img, NAL_CONTEXT* nal, ULONG flags) {
    if (img == nullptr || nal == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    img->nal = nal;
    img->flags = flags;
    const ULONG masked = flags & TESK_FAMILY_MASK;
    const bool files = (flags & TESK_CFG_EXTERNAL_IMAGE) != 0;
    NTSTATUS s = STATUS_SUCCESS;
    for (ULONG cfg = 0; cfg < 4 && s == STATUS_SUCCESS; ++cfg) {
        // Other families have no set for this configuration. Its descriptor stays empty, and
        // selecting it later yields two sections of length zero.
        if (cfg == NIC_CFG_D0T && masked != TESK_FAMILY_QNL) continue;
        s = files ? prvImgMapFromFiles(img, cfg) : prvImgMapFromEmbedded(img, cfg);
    }
    // For the remaining families the boot pointer stays null and imgLoadBsmSec fails.
    if (s == STATUS_SUCCESS && (masked == TESK_FAMILY_TVK || masked == TESK_FAMILY_QNL)) {
        if (files) {
            s = prvImgReadFile(img, kBootFileIndex, IMG_KIND_BOOT, 0, IMG_BOOT_MAX_BYTES,
                               PoolTag("_U4B"), &img->boot, &img->bootLength);
        } else {
            const IMG_BOOT_IMAGE& b = g_imgBootImages[masked == TESK_FAMILY_QNL ? 0 : 1];
            img->boot = b.image;
            img->bootLength = b.size;
        }
    }
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        // Nothing of a refused set stays behind.
        prvImgFreeFileCopies(img);
        return s == STATUS_INVALID_IMAGE_FORMAT ? s : STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

void imgFree(IMG_CONTEXT* img, NDIS_HANDLE adapterHandle) {
    if (img == nullptr) return;
    // This must come before the context is freed, since it reads the flags and descriptors kept
    // there.
    prvImgFreeFileCopies(img);
    OsFreeSharedMemory(adapterHandle, &img->dataDma);
    OsFreeSharedMemory(adapterHandle, &img->instDma);
    OS_MEM_FREE(img, sizeof(IMG_CONTEXT), 0);
}

// Makes one configuration current by overwriting both DMA buffers, so no earlier transfer may
// still be reading from them.
NTSTATUS imgSetCurrentDesc(IMG_CONTEXT* img, ULONG configuration) {
    if (img == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (configuration > NIC_CFG_D3) {
        LOG_TRACE();
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const IMG_DESC& d = img->desc[configuration];
    // An empty descriptor holds null pointers, so zero lengths skip the copy.
    if (d.instLength != 0) std::memcpy(img->instDma.alignedVirtualAddress, d.inst, d.instLength);
    if (d.dataLength != 0) std::memcpy(img->dataDma.alignedVirtualAddress, d.data, d.dataLength);
    img->currentInstLength = d.instLength;
    img->currentDataLength = d.dataLength;
    // A VLN adapter is done once the buffers are filled; its BSM registers are left alone.
    if (img->flags & TESK_FAMILY_VLN) return STATUS_SUCCESS;
    // TVK takes the address in units of 16 bytes, so 0x12345000 is written as 0x1234500. The
    // buffers are requested with 4096-byte alignment, so the shift drops no set bits and lets
    // addresses above 4 GB fit the register.
    const ULONG shift = (img->flags & TESK_FAMILY_TVK) ? 4 : 0;
    nalWritePrph(img->nal, PRPH_BSM_DRAM_INST_PTR,
                 static_cast<ULONG>(img->instDma.alignedPhysicalAddress >> shift));
    nalWritePrph(img->nal, PRPH_BSM_DRAM_DATA_PTR,
                 static_cast<ULONG>(img->dataDma.alignedPhysicalAddress >> shift));
    nalWritePrph(img->nal, PRPH_BSM_DRAM_INST_BYTES, img->currentInstLength);
    nalWritePrph(img->nal, PRPH_BSM_DRAM_DATA_BYTES, img->currentDataLength);
    return STATUS_SUCCESS;
}

// Places the boot image in the BSM's own memory and starts the copy from there, without waiting
// for it to finish.
NTSTATUS imgLoadBsmSec(IMG_CONTEXT* img) {
    if (img == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (img->boot == nullptr || img->bootLength > IMG_BOOT_MAX_BYTES) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    if (nalWritePrphBlock(img->nal, PRPH_BSM_SRAM, img->boot, img->bootLength) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    nalWritePrph(img->nal, PRPH_BSM_WR_MEM_SRC, 0);
    nalWritePrph(img->nal, PRPH_BSM_WR_MEM_DST, 0);
    nalWritePrph(img->nal, PRPH_BSM_WR_DWCOUNT, img->bootLength / 4);
    // The start bit goes last because source, destination and count must be in place when the copy
    // begins.
    nalWritePrph(img->nal, PRPH_BSM_WR_CTRL, kBsmStart);
    return STATUS_SUCCESS;
}

NTSTATUS imgLoadQnlMemSec(IMG_CONTEXT* img, ULONG section, ULONG wait) {
    if (img == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const OS_SHARED_MEMORY_DESC* dma;
    ULONG length, device, limit;
    NTSTATUS s = prvImgSection(img, section, 0x14000, 0x8000, &dma, &length, &device, &limit);
    if (s != STATUS_SUCCESS) return s;

    ULONG desc[16];
    NdisZeroMemory(desc, sizeof desc);
    const ULONG pa = static_cast<ULONG>(dma->alignedPhysicalAddress);
    ULONG entries = 0, last = 0;
    // Splits the section into chunks, each with an address word and a length word. With 81918
    // bytes, words 1 and 2 hold pa and 65520, words 3 and 4 hold pa + 65520 and 16398. A length of
    // zero produces no entries.
    for (ULONG left = length; left > 0 && entries < kQnlMaxEntries; ++entries) {
        last = left < kQnlChunk ? left : kQnlChunk;
        desc[1 + 2 * entries] = pa + entries * kQnlChunk;
        desc[2 + 2 * entries] = last;
        left -= last;
    }
    // Word 0 carries the entry count from bit 24 and, from bit 28, the bytes missing to a full
    // dword. For the 16398-byte last chunk above that is 2, giving 0x22000000; the outer modulo
    // turns 4 into 0 when the chunk is already a multiple of four.
    desc[0] = entries << 24 | ((4 - last % 4) % 4) << 28;

    // The channel is stopped before its descriptor and target address change, and restarted by the
    // last control write.
    nalDirectWriteReg(img->nal, QNL_DMA_CTRL, 0);
    nalDirectWriteRegBlock(img->nal, QNL_TFD_DESC, desc, 16);
    nalDirectWriteReg(img->nal, NAL_MEM_WRITE_ADDR, device);
    nalDirectWriteReg(img->nal, QNL_DMA_MASK, 0xFFFFF);
    nalDirectWriteReg(img->nal, QNL_DMA_CFG, 0x4001);
    if (wait) {
        nalDirectWriteReg(img->nal, QNL_DMA_CTRL, 0x80000001);
        nalDirectWaitRegBits(img->nal, QNL_DMA_STATUS, kQnlDone, kQnlDone, kLoadWaitUs);
        nalDirectWriteReg(img->nal, QNL_DMA_MASK, 0);
    } else {
        // Without waiting, the mask stays set and the control word also has bit 20. The DMA buffer
        // must keep its content until the transfer has ended.
        nalDirectWriteReg(img->nal, QNL_DMA_CTRL, 0x80100001);
    }
    return STATUS_SUCCESS;
}

NTSTATUS imgLoadTvkMemSec(IMG_CONTEXT* img, ULONG section, ULONG wait) {
    if (img == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    ULONG instLimit, dataLimit;
    prvImgLimits(img->flags, &instLimit, &dataLimit);
    const OS_SHARED_MEMORY_DESC* dma;
    ULONG length, device, limit;
    NTSTATUS s = prvImgSection(img, section, instLimit, dataLimit, &dma, &length, &device, &limit);
    if (s != STATUS_SUCCESS) return s;
    const ULONGLONG pa = dma->alignedPhysicalAddress;
    nalDirectWriteReg(img->nal, FH_CHNL_CFG, 0);
    nalDirectWriteReg(img->nal, FH_SRAM_ADDR, device);
    nalDirectWriteReg(img->nal, FH_TFDIB_LOW, static_cast<ULONG>(pa));
    // The length shares this register with address bits 32 to 35, which go into the top four bits.
    // For pa 0x345678000 and length 0x18000 the low register gets 0x45678000 and this one
    // 0x30018000. The section limits keep the length far below bit 28.
    nalDirectWriteReg(img->nal, FH_TFDIB_HIGH, length | static_cast<ULONG>(pa >> 32) << 28);
    nalDirectWriteReg(img->nal, FH_CHNL_BUF_STS, 0x101003);
    if (wait) {
        nalDirectWriteReg(img->nal, FH_CHNL_CFG, 0x80000000);
        nalDirectWaitRegBits(img->nal, FH_CHNL_STATUS, kTvkDone, kTvkDone, kLoadWaitUs);
    } else {
        nalDirectWriteReg(img->nal, FH_CHNL_CFG, 0x80100000);
    }
    return STATUS_SUCCESS;
}

// Reads both sections back and compares them with the DMA buffers, not the original images. It is
// meaningful only after both sections were loaded and before imgSetCurrentDesc selects another
// configuration.
NTSTATUS imgValidateMemSec(IMG_CONTEXT* img) {
    if (img == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (!prvImgCompare(img, 0, static_cast<const UCHAR*>(img->instDma.alignedVirtualAddress),
                       img->currentInstLength) ||
        !prvImgCompare(img, IMG_DATA_BASE,
                       static_cast<const UCHAR*>(img->dataDma.alignedVirtualAddress),
                       img->currentDataLength)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}
