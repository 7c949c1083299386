// The connection service's reading of a parsed beacon: the copy into the
// lower MAC's ordinals and the elements it takes fields from, each only when
// it is long enough to carry them.
#pragma once

#include "mmac/mmacconnection/mcnctrecords.h"

// Copies the header fields and the element bytes; the copy's lists point into
// its own bytes and keep only elements lying whole in the source's element
// bytes. The destination's old list nodes are freed first.
// `origin` is where the source's element pointers see its element bytes when
// the source was moved (null: its own bytes).
NTSTATUS mcnctPrvCopyParsedBeacon(PARSED_BEACON* destination, const PARSED_BEACON* source,
                                  const UCHAR* origin = nullptr);
// Frees the list nodes of a copy (replacement and removal).
void mcnctPrvReleaseParsedBeacon(PARSED_BEACON* beacon);

// The elements in their standard form (a vendor form is read past its 5-byte
// header); null when absent or too short for the bytes read from them.
const UCHAR* mcnctPrvGetErpIe(PARSED_BEACON* beacon);
const UCHAR* mcnctPrvGetHtCapIe(PARSED_BEACON* beacon);
const UCHAR* mcnctPrvGetHtInfoIe(PARSED_BEACON* beacon);
BOOLEAN mcnctPrvHasWmmIe(PARSED_BEACON* beacon);

// Bytes of the elements as the service reads them (from the element's id).
constexpr ULONG MCNCT_ERP_FLAGS = 2;          // bit 1: use protection
constexpr UCHAR MCNCT_ERP_USE_PROTECTION = 0x02;
constexpr ULONG MCNCT_HT_CAP_INFO = 2;         // bit 1 40 MHz, 2-3 SM PS, 4 GF, 5 SGI20, 6 SGI40
constexpr ULONG MCNCT_HT_CAP_AMPDU = 4;        // bits 0-1 length exponent, 2-4 spacing
constexpr ULONG MCNCT_HT_CAP_MCS = 5;          // three MCS bytes
constexpr ULONG MCNCT_HT_CAP_LAST = 7;
constexpr ULONG MCNCT_HT_INFO_PRIMARY = 2;
constexpr ULONG MCNCT_HT_INFO_SECONDARY = 3;   // bits 0-1 offset, bit 2 any width
constexpr ULONG MCNCT_HT_INFO_OPERATION = 4;   // bits 0-1 protection, bit 2 non-GF present
constexpr ULONG MCNCT_HT_INFO_LAST = 4;
