// The NDIS file interface: read-only files next to the driver, opened by name
// and mapped into memory (passive level only).
#pragma once

#include "wvx/ndis.h"

extern "C++" {

// A counted string over a literal, e.g. NDIS_STRING_CONST("file.bin").
#define NDIS_STRING_CONST(x)                                                        \
    {                                                                               \
        static_cast<USHORT>(sizeof(u"" x) - sizeof(WCHAR)),                         \
            static_cast<USHORT>(sizeof(u"" x)), reinterpret_cast<WCHAR*>(const_cast<char16_t*>(u"" x))           \
    }

void NdisOpenFile(NDIS_STATUS* status, NDIS_HANDLE* fileHandle, UINT* fileLength,
                  NDIS_STRING* fileName, NDIS_PHYSICAL_ADDRESS highestAcceptableAddress);
void NdisCloseFile(NDIS_HANDLE fileHandle);
void NdisMapFile(NDIS_STATUS* status, PVOID* mappedBuffer, NDIS_HANDLE fileHandle);
void NdisUnmapFile(NDIS_HANDLE fileHandle);

constexpr NDIS_STATUS NDIS_STATUS_FILE_NOT_FOUND = static_cast<NDIS_STATUS>(0xC001001Bu);
constexpr NDIS_STATUS NDIS_STATUS_ALREADY_MAPPED = static_cast<NDIS_STATUS>(0xC001001Du);
constexpr NDIS_STATUS NDIS_STATUS_ERROR_READING_FILE = static_cast<NDIS_STATUS>(0xC001001Cu);

}  // extern "C++"
