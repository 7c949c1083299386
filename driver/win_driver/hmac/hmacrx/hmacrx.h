// The upper MAC's receive service "HmacRxService": the frames the lower MAC
// indicates pass the other services' events, become OS packets (one per
// MSDU, one per A-MSDU subframe) indicated to the operating system, and go
// back to the lower MAC once every packet built on them has come back. Also
// the PAN port's IP filter and the re-sending of frames between PAN clients.
#pragma once

#include "common/fp/flowprocessor.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/packetqueue.h"
#include "hmac/hmacal/hmacal.h"

constexpr char HRX_SERVICE_NAME[] = "HmacRxService";
constexpr ULONG HRX_CONTEXT_TAG = PoolTag("_R01");
constexpr ULONG HRX_POOL_TAG = PoolTag("W3Rx");
constexpr ULONG HRX_POOL_PACKETS = 512;
// Frames of the monitor modes: with their receive header, raw (immediate),
// or indicated while the ISV promiscuous mode runs (sniffer records). They
// reach the operating system as raw packets.
constexpr ULONG HMAC_RX_FLAGS_MONITOR = MMAC_RX_IND_RX_HEADER | MMAC_RX_IND_IMMEDIATE | MMAC_RX_IND_ISV_PROMISCUOUS;

// The IP filter of one family: {data length, enable, family, first four
// address bytes}, then its mask and address (16 bytes each).
constexpr ULONG HRX_IP_FAMILIES = 2;
constexpr ULONG HRX_IP_BYTES = 16;
struct HRX_IP_FILTER_HEADER {
    ULONG dataLength;
    ULONG enable;
    ULONG family;
    ULONG firstWord;
};
struct HRX_IP_FILTER {
    HRX_IP_FILTER_HEADER header[HRX_IP_FAMILIES];
    UCHAR mask[HRX_IP_FAMILIES][HRX_IP_BYTES];
    UCHAR address[HRX_IP_FAMILIES][HRX_IP_BYTES];
};
// OID_ZELVO_PAN_IP_FILTER's buffer: the header's first three words, then
// the address and the mask.
constexpr ULONG HRX_IP_FILTER_HEAD = 12;
constexpr ULONG HRX_IP_FAMILY_V4 = 0;
constexpr ULONG HRX_IP_FAMILY_V6 = 1;
constexpr ULONG HRX_IP_ENABLE_LIMIT = 3;
constexpr ULONG HRX_IPV4_BYTES = 4, HRX_IPV6_BYTES = 16;

struct HRX_CONTEXT {
    SERVICE_HEADER header;
    NDIS_HANDLE poolOwner;
    NDIS_HANDLE packetPool;
    volatile LONG packetsOut;
    ULONG enabled;
    NDIS_SPIN_LOCK lock;
    UCHAR stationAddress[6];
    UCHAR panAddress[6];
    HRX_IP_FILTER ipFilter;
};

// The 12-byte record of the per-frame events (238, 263, 241, 242, 239, 240).
struct HRX_FRAME_RECORD {
    HMAC_RX_INDICATION* indication;
    UCHAR* frame;
    ULONG length;
};

// What the service reads of the lower MAC: network-monitor operation, the PAN address.
bool hrxIsNetworkMonitor(HRX_CONTEXT* c);
NTSTATUS hrxReadPanAddress(HRX_CONTEXT* c, UCHAR* address, USHORT* length);

// 1 when an IPv4/IPv6 packet of a PAN client passes the filter.
bool prvhRxPanIpFilterPacket(HRX_CONTEXT* c, NET_BUFFER_LIST* packet);
