// Receive ring: the 8-KB buffers lent to the adapter, the status page with
// its closed index, the walk over closed buffers and the dispatch of every
// packet to the transmit queues, the NIC layer and the lower MAC.
#pragma once

#include "common/utilities/osmem.h"
#include "tesk/mhiff.h"
#include "tesk/tesk.h"

constexpr ULONG RFD_BUFFER_BYTES = 8192;
constexpr ULONG RFD_END_MARKER = 0x55550000;
constexpr ULONG RFD_USE_COUNT_MASK = 0xFFFF;
constexpr ULONG RFD_USE_END = 0x10000;
// A packet's length word: bits 0-13 the packet length.
constexpr ULONG RX_PACKET_LEN = 0x3FFF;
// Packets of one buffer follow each other at this stride.
constexpr ULONG rfdPacketStride(ULONG length) { return (length + 64) & ~63u; }
// The header's queue byte: bit 7 marks a notification, bits 0-4 the command's queue.
constexpr UCHAR RFD_SEQ_NOTIFICATION = 0x80;
constexpr UCHAR RFD_SEQ_QUEUE_MASK = 0x1F;

constexpr UCHAR NTFY_ALIVE = 0x01;
constexpr UCHAR NTFY_QNL_RX_FRAME = 0x1B;
constexpr UCHAR NTFY_RX_MPDU = 0xC1;
constexpr UCHAR NTFY_BA_SSN = 0xC5;

struct RFD_BUFFER {
    PVOID virtualAddress;
    ULONGLONG physicalAddress;
    ULONG length;
    ULONG use;
};

// Handed to the receive callback, valid while it runs. With ringLow 1 the
// buffer comes back to the ring when the callback returns (a receiver that
// keeps the data copies it); with 0 the receiver owns the buffer and gives it
// back exactly once with teskReturnBuffer. Nobody rewrites the flag.
struct TESK_RX_RECORD {
    ULONG ringLow;
    RFD_BUFFER* buffer;
    PVOID packet;
    ULONG reserved;
    ULONGLONG timeStamp;
};

struct RFD_QUEUE {
    NDIS_SPIN_LOCK lock;
    ULONG writeIndex;
    ULONG readIndex;
    ULONG count;
    ULONG capacity;
    ULONG lowWater;
    ULONG fillLimit;
    ULONG pushPending;
    OS_SHARED_MEMORY_ARRAY buffers;
    RFD_BUFFER* records;
    OS_SHARED_MEMORY_DESC ring;
    OS_SHARED_MEMORY_DESC statusPage;
    RFD_BUFFER** entries;
    RFD_BUFFER** spare;
    NAL_CONTEXT* nal;
    TESK_CONFIG* config;
    NDIS_HANDLE adapterHandle;
    // The write index the adapter was last given: it closes no buffer at or
    // beyond it.
    ULONG nicWriteIndex;
};

NTSTATUS rfdQueueAlloc(RFD_QUEUE** queue, NDIS_HANDLE adapterHandle, ULONG entries);
void rfdQueueFree(RFD_QUEUE* queue);
void rfdQueueInit(RFD_QUEUE* queue, NAL_CONTEXT* nal, TESK_CONFIG* config);
void rfdQueueReset(RFD_QUEUE* queue);
// Pushes a pending write pointer (or wakes a sleeping adapter first).
void rfdQueueUpdateNicPtrs(RFD_QUEUE* queue);
// Stops the receive DMA and waits up to 1 ms for it to go idle.
void rfdQueueStop(RFD_QUEUE* queue);
void rfdQueueReturnBuffer(RFD_QUEUE* queue, RFD_BUFFER* buffer);
NTSTATUS rfdQueueProcessFragments(RFD_QUEUE* queue, TESK_CONTEXT* tesk, LONG wantedId,
                                  bool rxOnly, ULONG* matched, ULONG* more);
