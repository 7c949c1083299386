// The receive path's records that cross the services and the two MAC layers:
// the MPDU descriptor, the MSDU descriptor with its packet head and its
// indication block (one block read by both layers), the station's receive
// field and the payloads of the receive events.
#pragma once

#include "wvx/dot11.h"
#include "wvx/nbl.h"
#include "wvx/types.h"

struct RFD_BUFFER;
struct TESK_RX_RECORD;

constexpr ULONG MMAC_RX_PHY_INFO_SIZE = 80;
constexpr ULONG MMAC_RX_TID_COUNT = 18;      // 0-15 QoS, 16 management, 17 non-QoS data
constexpr ULONG MMAC_RX_TID_MGMT = 16;
constexpr ULONG MMAC_RX_TID_NON_QOS = 17;
constexpr ULONG MMAC_RX_MAX_FRAGMENTS = 16;
constexpr ULONG MMAC_RX_PAGE = 4096;
constexpr ULONG MMAC_RX_BLOCK_HEAD = 24;     // the head of every driver-owned receive buffer
constexpr ULONG MMAC_RX_BLOCK_DATA = MMAC_RX_PAGE - MMAC_RX_BLOCK_HEAD;

// The family-neutral PHY information (the card-family translation writes it).
#pragma pack(push, 1)
struct MMAC_RX_PHY_INFO {
    UCHAR signal;  // dBm + 95
    UCHAR agcGain;
    USHORT noiseSample;
    USHORT noiseUnusable;
    USHORT reserved1;
    ULONG noiseAverage;  // reserved in the notification; the channel noise average in an MSDU
    USHORT channel;
    USHORT phyFlags;
    UCHAR rateCode;
    UCHAR rateFlags;
    UCHAR antennaByte;  // byte 30 of the MPDU descriptor (i386), which the connection service reads
    UCHAR reserved2[5];
    ULONG timeStamp[3];
    ULONG chainSignal[3];
    ULONG agcWord;
    ULONG chainSecondary[3];
    ULONG antenna;
    ULONG chainDerived[3];
};
#pragma pack(pop)
static_assert(sizeof(MMAC_RX_PHY_INFO) == MMAC_RX_PHY_INFO_SIZE);
static_assert(offsetof(MMAC_RX_PHY_INFO, channel) == 12);
static_assert(offsetof(MMAC_RX_PHY_INFO, rateCode) == 16);
static_assert(offsetof(MMAC_RX_PHY_INFO, timeStamp) == 24);
static_assert(offsetof(MMAC_RX_PHY_INFO, chainSignal) == 36);
static_assert(offsetof(MMAC_RX_PHY_INFO, agcWord) == 48);
static_assert(offsetof(MMAC_RX_PHY_INFO, antenna) == 64);
static_assert(offsetof(MMAC_RX_PHY_INFO, noiseAverage) == 8);
constexpr USHORT MMAC_RX_PHY_FLAG_24GHZ = 0x0001;
constexpr USHORT MMAC_RX_PHY_FLAG_CCK = 0x0002;
constexpr USHORT MMAC_RX_PHY_FLAG_SHORT_PREAMBLE = 0x0004;
constexpr USHORT MMAC_RX_PHY_FLAG_AGGREGATE = 0x0080;

// Where a frame's bytes live.
struct MMAC_RX_MEM_DESC {
    PVOID buffer;  // a NIC receive buffer (RFD_BUFFER) or a driver-owned block
    UCHAR driverOwned;
    ULONG pages;
};

// Normalised receive status bits.
constexpr ULONG MMAC_RX_STATUS_OK = 0x3;

struct MMAC_RX_MPDU_DESC {
    UCHAR phyDataLength;
    UCHAR* phyData;
    UCHAR config[2];
    USHORT frameLength;
    MMAC_RX_PHY_INFO phyInfo;
    ULONG status;
    UCHAR panContext;
    UCHAR* frame;
    USHORT frontStrip;
    USHORT tailStrip;
    USHORT securityWord;
    USHORT sequenceNumber;
    USHORT fragmentNumber;
    ULONG sequenceControl;
    ULONG tid;
    UCHAR blockAckPolicy;
    UCHAR aggregated;
    ULONG notificationNumber;
    MMAC_RX_MEM_DESC memory;
    USHORT frameType;
    ULONGLONG receiveTime;
    ULONG receiveStamp[2];
    UCHAR copied;
    UCHAR indicate;
    UCHAR panForward;
    UCHAR multicastListed;
    UCHAR panPort;
    UCHAR multicastRejected;
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(MMAC_RX_MPDU_DESC, phyInfo) + offsetof(MMAC_RX_PHY_INFO, antennaByte) == 30);
#endif

// Indication block flags.
constexpr ULONG MMAC_RX_IND_RX_HEADER = 0x01;
constexpr ULONG MMAC_RX_IND_ISV_PROMISCUOUS = 0x04;
constexpr ULONG MMAC_RX_IND_DRIVER_MEMORY = 0x08;
constexpr ULONG MMAC_RX_IND_IMMEDIATE = 0x10;
constexpr ULONG MMAC_RX_IND_STATIC = 0x20;
constexpr ULONG MMAC_RX_IND_AMSDU = 0x40;  // set by the upper MAC
constexpr ULONG MMAC_RX_IND_LOW_RESOURCES = MMAC_RX_IND_DRIVER_MEMORY | MMAC_RX_IND_STATIC;

// The indication block: written by the lower MAC, read by the upper MAC,
// whose own words the lower MAC leaves alone.
struct MMAC_RX_INDICATION {
    UCHAR* frame;
    ULONG length;
    MMAC_RX_PHY_INFO phyInfo;
    ULONG flags;
    UCHAR notForIndication;  // the upper MAC's "handled": another service took it
    UCHAR multicastListed;
    UCHAR panForward;        // the upper MAC's "repeat"
    volatile LONG packetsOutstanding;  // the upper MAC's: OS packets built and not returned
    ULONG status;
    ULONG panPort;
    UCHAR notCounted;        // the upper MAC's (one of the bytes the lower MAC leaves alone)
    UCHAR upperReserved[19];
    ULONG phyType;           // 4 OFDM, 5 HR/DSSS, 6 ERP
    ULONG centerFrequency;   // MHz
    USHORT mpduCount;
    ULONG signal;            // dBm + 95
    UCHAR dataRate;          // 500 kb/s
};

// The upper MAC's answer of one indication call.
struct MMAC_RX_RESULT {
    volatile LONG done;
    ULONG status;
};

struct MMAC_RX_MSDU_DESC;

// The part of an MSDU descriptor the upper MAC sees (its WLAN_PACKET): the
// queue links, then words that are zero when the MSDU is indicated and that
// the upper MAC uses.
struct MMAC_RX_PACKET_HEAD {
    MMAC_RX_PACKET_HEAD* next;
    MMAC_RX_PACKET_HEAD* previous;
    NET_BUFFER_LIST* packet;                    // the upper MAC's OS packet
    DOT11_EXTSTA_RECV_CONTEXT* receiveContext;  // the upper MAC's
    ULONG_PTR queueWord;                        // cleared when it leaves a packet queue
    MMAC_RX_INDICATION* indication;
    MMAC_RX_MSDU_DESC* descriptor;
    volatile LONG state;                        // the upper MAC's indication state
    ULONG reserved1;
    MMAC_RX_RESULT* result;
    ULONG_PTR reserved2;
};

struct MMAC_RX_MSDU_DESC {
    MMAC_RX_PACKET_HEAD head;
    UCHAR copied;
    UCHAR inUse;
    USHORT sequenceNumber;
    MMAC_RX_MPDU_DESC* mpdu[MMAC_RX_MAX_FRAGMENTS];
    USHORT fragmentMask;
    USHORT fragmentCount;
    MMAC_RX_MEM_DESC memory;
    UCHAR* data;
    ULONGLONG firstFragmentTime;
    ULONG receiveStamp[2];
    USHORT length;
    USHORT securityWord;
    MMAC_RX_INDICATION indication;
    UCHAR multicastRejected;
    UCHAR panPort;
};

// A separate MSDU descriptor also carries the receive context its OS packets
// are indicated with (the upper MAC fills it from the indication block).
struct MMAC_RX_MSDU {
    MMAC_RX_MSDU_DESC desc;
    DOT11_EXTSTA_RECV_CONTEXT receiveContext;
};

struct MMAC_RX_REORDER_WINDOW;

struct MMAC_RX_TID_RECORD {
    UCHAR lastSequenceValid;
    ULONG lastSequenceControl;
    MMAC_RX_REORDER_WINDOW* window;
    USHORT blockAckParameters;
    ULONG remainingTicks;
    ULONG timeoutTicks;
    UCHAR timeoutEnabled;
};

struct MMAC_RX_CONTEXT;

// Station field 3.
struct MMAC_STA_RX_FIELD {
    MMAC_RX_MSDU_DESC reassembly[MMAC_RX_TID_COUNT];
    MMAC_RX_TID_RECORD tid[MMAC_RX_TID_COUNT];
    MMAC_RX_CONTEXT* service;
};

// ---- Event payloads ----------------------------------------------------------------------
// 119, 120, 121. The MPDU's status, signal and noise sample are copied in:
// a handler after the receive service's reads them there, since the receive
// service frees the MPDU at once when it finds no flow memory to post its drop.
struct MMAC_RX_FRAME_INFO {
    TESK_RX_RECORD* record;
    MMAC_RX_MPDU_DESC* mpdu;
    UCHAR indicate;
    UCHAR panForward;
    UCHAR multicastRejected;
    UCHAR signal;
    ULONG status;
    USHORT noiseSample;
};
// 123, 124 (one record).
struct MMAC_RX_MPDU_EVENT {
    MMAC_RX_MPDU_DESC* mpdu;
    ULONG drop;
};
// 126, 127, 128 (one record).
struct MMAC_RX_MSDU_EVENT {
    MMAC_RX_MSDU_DESC* msdu;
    UCHAR drop;
};
// 250: the DELBA indication.
#pragma pack(push, 1)
struct MMAC_RX_DELBA_INDICATION {
    USHORT parameters;  // TID in bits 12-15
    USHORT reason;
    UCHAR peer[6];
    UCHAR reserved[2];
    ULONG callerFlag;
    ULONG one;
};
#pragma pack(pop)
static_assert(sizeof(MMAC_RX_DELBA_INDICATION) == 20);
constexpr ULONG MMAC_STATUS_RX_DELBA = 0x60030052;
