// Firmware images: the embedded image sets (or image files), the DMA buffers
// of the selected pair and the loading of the adapter's memories.
#pragma once

#include "common/utilities/osmem.h"
#include "wvx/ndis.h"

struct NAL_CONTEXT;

struct IMG_DESC {
    const UCHAR* inst;
    ULONG instLength;
    const UCHAR* data;
    ULONG dataLength;
};

// One family's set: index = configuration x 2 + 0 (instructions) or 1 (data);
// a null pointer and size 0 mark an absent configuration.
struct IMG_FAMILY_SET {
    const UCHAR* image[8];
    ULONG size[8];
};

struct IMG_BOOT_IMAGE {
    const UCHAR* image;
    ULONG size;
};

// Embedded sets by MAC type, boot images of MAC types 0 and 1.
constexpr ULONG IMG_FAMILY_SET_COUNT = 7;
constexpr ULONG IMG_BOOT_IMAGE_COUNT = 2;
extern const IMG_FAMILY_SET g_imgFamilySets[IMG_FAMILY_SET_COUNT];
extern const IMG_BOOT_IMAGE g_imgBootImages[IMG_BOOT_IMAGE_COUNT];

constexpr ULONG IMG_INST_DMA_BYTES = 0x40000;
constexpr ULONG IMG_DATA_DMA_BYTES = 0x14000;
constexpr ULONG IMG_BOOT_MAX_BYTES = 1024;
constexpr ULONG IMG_DATA_BASE = 0x800000;

// Our image files start with this header; a file is loaded only when it is
// well formed, of the adapter's family, of the role its name gives and intact.
constexpr ULONG IMG_FILE_MAGIC = 0x57465657;  // "WVFW"
constexpr ULONG IMG_FILE_HEADER_BYTES = 32;
constexpr ULONG IMG_KIND_INST = 0;
constexpr ULONG IMG_KIND_DATA = 1;
constexpr ULONG IMG_KIND_BOOT = 2;

// Event-log entry of a refused image file: {"TESK", file index (configuration
// x 2 + kind, 8 for the boot image), reason}.
constexpr ULONG IMG_EVENT_FILE_REFUSED = 0xC000138A;
enum IMG_REFUSAL : ULONG {
    IMG_REFUSED_TOO_LARGE = 1,
    IMG_REFUSED_HEADER = 2,
    IMG_REFUSED_FAMILY = 3,
    IMG_REFUSED_ROLE = 4,
    IMG_REFUSED_LENGTH = 5,
    IMG_REFUSED_CHECKSUM = 6,
};

struct IMG_CONTEXT {
    IMG_DESC desc[4];
    OS_SHARED_MEMORY_DESC instDma;
    OS_SHARED_MEMORY_DESC dataDma;
    ULONG currentInstLength;
    ULONG currentDataLength;
    const UCHAR* boot;
    ULONG bootLength;
    NAL_CONTEXT* nal;
    ULONG flags;
    NDIS_HANDLE adapterHandle;  // for the event log
};

NTSTATUS imgAlloc(IMG_CONTEXT** img, NDIS_HANDLE adapterHandle);
NTSTATUS imgInit(IMG_CONTEXT* img, NAL_CONTEXT* nal, ULONG flags);
void imgFree(IMG_CONTEXT* img, NDIS_HANDLE adapterHandle);
NTSTATUS imgSetCurrentDesc(IMG_CONTEXT* img, ULONG configuration);
NTSTATUS imgLoadBsmSec(IMG_CONTEXT* img);
NTSTATUS imgLoadQnlMemSec(IMG_CONTEXT* img, ULONG section, ULONG wait);
NTSTATUS imgLoadTvkMemSec(IMG_CONTEXT* img, ULONG section, ULONG wait);
NTSTATUS imgValidateMemSec(IMG_CONTEXT* img);
