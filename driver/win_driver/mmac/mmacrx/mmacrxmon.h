// MmacRxService's monitor side: the ISV promiscuous modes, raw
// indications, sniffer records, the RX-header mode, QoS CF-Poll, WEV records
// and the channel noise. Its state lives behind the service object, in the
// same allocation.
#pragma once

#include "mmac/mmacrx/mmacrx.h"

// Mode bits of the service.
constexpr ULONG MRX_MODE_RX_HEADER = 0x1;
constexpr ULONG MRX_MODE_ISV = 0x4;
// ISV promiscuous modes: 0, 1 (with copies of sent frames) and 2 (sniffer) are active.
constexpr ULONG MRX_ISV_MODE_TX_COPY = 1;
constexpr ULONG MRX_ISV_MODE_SNIFFER = 2;
constexpr ULONG MRX_ISV_MODE_OFF = 3;
constexpr ULONG MRX_ISV_BUFFER_BYTES = 4096;
constexpr ULONG MRX_ISV_BUFFER_TAG = PoolTag("_r16");
constexpr ULONG MRX_ISV_DESCRIPTOR_TAG = PoolTag("_r15");

// Per-channel noise: a window of the last 32 samples.
constexpr ULONG MRX_NOISE_WINDOW = 32;
constexpr ULONG MRX_NOISE_CHANNELS_24 = 15;
constexpr ULONG MRX_NOISE_CHANNELS_52 = 256;
constexpr LONG MRX_NOISE_VIEW_OFFSET = 95;
constexpr ULONG PLOV_VIEW_NOISE_INFO = 9;
struct MMAC_RX_NOISE_ENTRY {
    UCHAR position;
    int8_t samples[MRX_NOISE_WINDOW];
    LONG sum;
    ULONG windowFull;
    LONG average;
};

struct MMAC_RX_MSDU;

struct MRX_MONITOR {
    MMAC_RX_NOISE_ENTRY noise24[MRX_NOISE_CHANNELS_24];
    MMAC_RX_NOISE_ENTRY noise52[MRX_NOISE_CHANNELS_52];
    UCHAR* isvBuffer;             // the copy buffer of raw copies and sent frames
    ULONG isvBufferSize;
    MMAC_RX_MSDU* isvDescriptor;  // the static descriptor that indicates it
    USHORT rxHeaderCounter;
    ULONG rxHeaderNumbering;
};
// The service object and its monitor state, one allocation.
constexpr ULONG MRX_MONITOR_AT = (sizeof(MMAC_RX_CONTEXT) + alignof(MRX_MONITOR) - 1) & ~(alignof(MRX_MONITOR) - 1);
constexpr ULONG MRX_SERVICE_BYTES = MRX_MONITOR_AT + sizeof(MRX_MONITOR);
inline MRX_MONITOR* mrxMonitor(MMAC_RX_CONTEXT* c) {
    return reinterpret_cast<MRX_MONITOR*>(reinterpret_cast<UCHAR*>(c) + MRX_MONITOR_AT);
}
inline const MRX_MONITOR* mrxMonitor(const MMAC_RX_CONTEXT* c) {
    return reinterpret_cast<const MRX_MONITOR*>(reinterpret_cast<const UCHAR*>(c) + MRX_MONITOR_AT);
}

// MSDUs (shared with the monitor modes).
MMAC_RX_MSDU* mrxAllocMsdu();
// Builds the MSDU from its MPDUs. Immediate or copy: no MSDU statistics;
// copy leaves the MPDU as it is, its frame copied into the MSDU's memory.
NTSTATUS prvmRxConstructMsdu(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_MSDU_DESC* d, bool immediate,
                             bool copy);
// The packet head the upper MAC sees, then events 126 / 127 as asked and 128.
NTSTATUS mrxPostMsdu(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_MSDU* msdu, bool reassembled, bool ready);

// ---- Control frames, WEV records, monitor modes, sniffer records, RX headers, noise ---------
// Header length of any frame kind for the copies: data as mrxHeaderLength,
// management 24 (28 with Order), control 16 or 10, the reserved type 10.
ULONG mrxCopyHeaderLength(USHORT fc);
void prvmRxHandleCtrlFramePoll(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, const MMAC_RX_MPDU_DESC* mpdu);
void prvmRxWevRxMgmnt(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, const MMAC_RX_MPDU_DESC* mpdu);
// A raw indication of the MPDU: a copy in the static buffer, or one that
// takes the MPDU's buffer over (the MPDU descriptor is freed then). The
// caller holds the service lock; ringLow: the NIC layer takes its buffer
// back when the flow ends (the frame is copied into driver memory first).
NTSTATUS prvmRxHandleImmediateFrames(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_MPDU_DESC* mpdu, bool copy,
                                     bool isv, bool ringLow);
NTSTATUS prvmRxHandleSnifferFrames(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, const MMAC_RX_MPDU_DESC* mpdu);
// The RX-header copy of a received frame; rawHead: the notification's
// 60-byte fixed part, or null (older family: rebuilt from the MPDU).
NTSTATUS prvmRxHandlePhyHdrFrames(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, const MMAC_RX_MPDU_DESC* mpdu,
                                  const UCHAR* rawHead);
void prvmRxUpdateChannelNoise(MMAC_RX_CONTEXT* c, const MMAC_RX_MPDU_DESC* mpdu);
// The channel's noise average for an MSDU, or 0x7FFFFFFF without samples.
ULONG mrxChannelNoiseAverage(const MMAC_RX_CONTEXT* c, const MMAC_RX_PHY_INFO& phy);
// The record types of the sniffer records: the card-family presets (the ordinals of MIB_ORD_SNIFFER_TAG_*).
constexpr ULONG MIB_ORD_SNIFFER_FRAME_RECORD_TYPE = MIB_ORD_SNIFFER_TAG_FRAME;
constexpr ULONG MIB_ORD_SNIFFER_PHY_RECORD_TYPE = MIB_ORD_SNIFFER_TAG_PHY;
constexpr ULONG MIB_ORD_SNIFFER_MPDU_RECORD_TYPE = MIB_ORD_SNIFFER_TAG_MPDU;
// Sniffer records of the three notifications (payload behind the 4-byte header).
NTSTATUS prvmRxZelvoWiFiSnifferNotifyRcvFrame(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* payload,
                                              ULONG phyCount, const UCHAR* frame, ULONG frameLength);
NTSTATUS prvmRxZelvoWiFiSnifferNotifyRcvPhy(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* payload,
                                            ULONG phyCount);
NTSTATUS prvmRxZelvoWiFiSnifferNotifyRcvMpdu(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, ULONG status,
                                             const UCHAR* frame, ULONG frameLength);
NTSTATUS mrxHandleRxHdrNotification(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mrxHandleRxHdrOid(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mrxHandlePlovEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mRxHandleISVPmodeStateChange(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS prvmRXHandleTxComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
void mrxFreeIsvBuffers(MMAC_RX_CONTEXT* c);

