// The NDIS-version layer's frame vocabulary, the same in both drivers:
// frame-control and QoS bits, the upper MAC's transmit flags, the records the
// header routines fill.
#pragma once

#include "wvx/types.h"

// What the parser learns of a packet's MAC header.
struct MPDL_MAC_HDR_INFO {
    UCHAR* header;
    ULONG headerLength;
    UCHAR* payload;  // null when none was found
    ULONG llcLength;
    ULONG totalLength;
};

// Frame-control bits.
constexpr USHORT FC_TYPE_MASK = 0x000C;
constexpr USHORT FC_TYPE_CONTROL = 0x0004;
constexpr USHORT FC_TYPE_DATA = 0x0008;
constexpr USHORT FC_SUBTYPE_MASK = 0x00F0;
constexpr USHORT FC_QOS_SUBTYPE = 0x0080;
constexpr USHORT FC_NO_DATA_SUBTYPE = 0x0040;
constexpr USHORT FC_TO_DS = 0x0100;
constexpr USHORT FC_FROM_DS = 0x0200;
constexpr USHORT FC_DS_BITS = FC_TO_DS | FC_FROM_DS;
constexpr USHORT FC_MORE_FRAGMENTS = 0x0400;
constexpr USHORT FC_SUBTYPE_BAR = 0x0080;  // of a control frame

// QoS-control bits.
constexpr USHORT QOS_TID_MASK = 0x000F;
constexpr ULONG QOS_ACK_POLICY_SHIFT = 5;
constexpr USHORT QOS_ACK_POLICY_MASK = 0x3;
constexpr USHORT QOS_ACK_POLICY_NORMAL = 0;
constexpr USHORT QOS_ACK_POLICY_BLOCK = 3;
constexpr USHORT FC_POWER_MGMT = 0x1000;
constexpr USHORT FC_ORDER = 0x8000;

// Transmit flags of the upper MAC's packets.
constexpr ULONG MPDL_TXF_INTERNAL = 0x02;
constexpr ULONG MPDL_TXF_POWER_MGMT = 0x20;
constexpr ULONG MPDL_TXF_NULL_DATA = 0x80;
constexpr ULONG MPDL_TXF_NO_LLC = 0x40000;
constexpr ULONG MPDL_TXF_OWN_SNAP = 0x200000;

// The driver's own organisation code in SNAP headers.
constexpr UCHAR MPDL_OWN_OUI[3] = {0x00, 0x1B, 0xD8};

constexpr ULONG MPDL_MAX_MPDU = 2346;
constexpr ULONG MPDL_AMSDU_BUFFER = 4096;
constexpr ULONG MPDL_AMSDU_HEADER = 26;
constexpr ULONG MPDL_SNIFFER_WRAP = 32;

// The header area of a transmit record: header bytes followed by room.
struct MPDL_TX_HEADER_RECORD {
    UCHAR* area;
    ULONG areaSize;
    ULONG headerLength;
    ULONG totalLength;
    ULONG remainingLength;
};

struct MPDL_LLC_RECORD {
    const UCHAR* bytes;
    ULONG length;
};

// 802.11 header length for a frame control (no header: 24).
ULONG mpdlMacHeaderLength(const UCHAR* header);
