// The lower MAC's message channel to the platform's management engine
// ("MMAC_HapService", service 22 on MAC types 1 to 5): short messages through
// the adapter's registers, the shared-address phase, long messages through two
// 16-entry rings in shared memory, and the control machine that says which
// operation is allowed when.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/fp/flowprocessor.h"
#include "common/utilities/osmem.h"
#include "wvx/kernel.h"

// Copied into the service header's fixed-size name field, where a name longer than the field would
// be cut.
constexpr char MHAP_NAME[] = "MMAC_HapService";
// The service block and its five objects carry different tags, so pool tools can tell which of
// them holds or leaks memory.
constexpr ULONG MHAP_SERVICE_TAG = PoolTag("_h07");
constexpr ULONG MHAP_ADDR_SENDER_TAG = PoolTag("_h02");
constexpr ULONG MHAP_SHORT_MSG_TAG = PoolTag("_h03");
constexpr ULONG MHAP_MSG_HAL_TAG = PoolTag("_h04");
constexpr ULONG MHAP_LONG_MSG_TAG = PoolTag("_h05");
constexpr ULONG MHAP_CNTRL_TAG = PoolTag("_h06");

// Statuses to the upper MAC.
constexpr ULONG MHAP_STATUS_SHORT_MSG = 0x60030093;
// Sent with whatever payload and length the event carries, while the other two statuses have a
// fixed size: a HAP_SHORT_MSG and a HAP_LONG_MSG_REQUEST.
constexpr ULONG MHAP_STATUS_SHORT_MSG_ACK = 0x600300B0;
constexpr ULONG MHAP_STATUS_LONG_MSG = 0x60030094;
// The host-to-engine ring holds 15 messages already.
constexpr NTSTATUS STATUS_WLAN_HAP_QUEUE_FULL = static_cast<NTSTATUS>(0xE002000Bu);

// Channel registers (byte offsets in the CSR window).
constexpr ULONG HAP_CSR_MAC_CONTROL = 0x000;
// U2H is the engine-to-host direction and H2U the host-to-engine direction, in the register names
// as in the ring names.
constexpr ULONG HAP_CSR_U2H_SHORT_MSG = 0x074;
constexpr ULONG HAP_CSR_U2H_CAUSE = 0x078;
constexpr ULONG HAP_CSR_H2U_CAUSE_ACK = 0x07C;
constexpr ULONG HAP_CSR_H2U_SHORT_MSG = 0x084;
constexpr ULONG HAP_CSR_H2U_DOORBELL = 0x088;
// Register 0x000: the host asks the engine to wake; the engine answers by clearing bit 25.
constexpr ULONG HAP_MAC_CONTROL_WAKE_UX = 0x08000000;
// The sense is inverted: a set bit means the engine is not ready yet, and 0 means it has answered
// the wake request.
constexpr ULONG HAP_MAC_CONTROL_UX_READY = 0x02000000;
// Cause bits of 0x078 (written back to 0x07C once handled).
constexpr ULONG HAP_CAUSE_SHORT_MSG = 0x1;
// The causes are separate bits, so one read can report several at once: 0x5 is a short message
// together with long messages.
constexpr ULONG HAP_CAUSE_SHORT_ACK = 0x2;
constexpr ULONG HAP_CAUSE_LONG_MSG = 0x4;
// Doorbells of 0x088.
constexpr ULONG HAP_DOORBELL_LONG_MSG_SENT = 0x4;
// Sent and acknowledged are separate bits of one register: the first concerns the host-to-engine
// ring, the second the engine-to-host ring.
constexpr ULONG HAP_DOORBELL_LONG_MSG_ACK = 0x8;
// Poll limits (microseconds).
constexpr ULONG HAP_SHORT_ACK_TIMEOUT_US = 10000;
// 100 ms, ten times the limit for a short-message acknowledgement. A wake request through
// mHapEvWakeUx can take this long before it returns.
constexpr ULONG HAP_WAKE_TIMEOUT_US = 100000;

// Short-message opcodes this layer knows.
constexpr UCHAR YRN_SHORT_MSG_SHRD_ADDR_BYTE = 2;  // 2..9: address byte opcode - 2
// Opcodes 2 to 9 are taken by the address bytes, so this is the first one free after them. For
// example, opcode 5 carries byte 3 of the address, and opcode 9 carries byte 7, the last.
constexpr UCHAR YRN_SHORT_MSG_SHRD_DATA_RDY_ACK = 10;
constexpr UCHAR YRN_SHORT_MSG_OWNERSHIP_RELEASE_CONFIRM = 17;
constexpr UCHAR YRN_SHORT_MSG_HOST_GOES_DOWN = 19;
constexpr UCHAR YRN_SHORT_MSG_H2U_WD = 21;
// The size of the ULONGLONG physical address, and so also the number of opcodes from 2 to 9. The
// address phase is finished when this many bytes are acknowledged.
constexpr ULONG HAP_ADDRESS_BYTES = 8;

// Ring geometry.
constexpr ULONG HAP_QUEUE_ENTRIES = 16;
// Wraps an index with a single AND, which works only while the number of entries is a power of
// two: 15 + 1 = 16, and 16 & 15 = 0.
constexpr ULONG HAP_QUEUE_INDEX_MASK = HAP_QUEUE_ENTRIES - 1;
// One entry stays unused, because with all 16 filled the head would equal the tail, which is also
// how an empty ring looks.
constexpr ULONG HAP_QUEUE_MAX_PENDING = HAP_QUEUE_ENTRIES - 1;
// Size of the data buffer behind each entry, so one ring needs 16 * 4096 = 65536 bytes of data
// memory. mHapSendLongMsg refuses longer messages against this same limit.
constexpr ULONG HAP_QUEUE_BUFFER_SIZE = 4096;
// This mask, the kept bits and the flag bit together cover word 0 of an entry without overlap.
// Type 0x12 with flag 1 gives 0x80000012 when the kept bits are 0.
constexpr ULONG HAP_LONG_MSG_TYPE_MASK = 0x00FFFFFF;
constexpr ULONG HAP_LONG_MSG_KEPT_BITS = 0x7F000000;  // bits 24-30 of word 0, left as they are
constexpr ULONG HAP_LONG_MSG_FLAG_BIT = 0x80000000;
constexpr ULONG HAP_SHARED_ALIGNMENT = 4;

#pragma pack(push, 1)
// These structures are packed because the engine reads the same bytes: neither order nor size may
// change on the host alone. Read as a little-endian 16-bit word, the parameter is the low byte and
// the opcode the high byte, so opcode 19 with parameter 1 is 0x1301.
struct HAP_SHORT_MSG {
    UCHAR parameter;
    UCHAR opcode;
};
// One slot of a ring, describing a message whose bytes lie in a separate buffer. Slots are 24
// bytes apart, so entry 3 starts at byte offset 72 of the array.
struct HAP_QUEUE_ENTRY {
    ULONG typeAndFlag;  // bits 0-23 type, bit 31 flag
    ULONG length;
    ULONG parameter;
    ULONG reserved;
    ULONGLONG buffer;  // physical address of the entry's data buffer
};
// Shared state of one ring. Head and tail are byte offsets, not indexes: multiples of 24 from 0 to
// 360, wrapping at 384. Head 48 and tail 0 mean two messages pending; head 0 and tail 360 mean
// one, in the last entry. Equal values mean an empty ring.
struct HAP_QUEUE_CONTROL {
    ULONGLONG base;  // physical address of the entry array
    ULONG size;      // bytes of the entry array
    // Moved by whichever side produces: the host on the host-to-engine ring, the engine on the
    // other one.
    ULONG head;      // byte offset of the producer's next entry
    // Moved by the consuming side when it gives an entry back. Until then the producer must not
    // reuse that entry or its buffer.
    ULONG tail;      // byte offset of the consumer's next release
    ULONG reserved;
};
// The engine's way into both rings: the address of this block is sent to it in short messages, the
// block leads to the two control blocks, and each of those to its entry array and buffers.
struct HAP_ADDRESS_BLOCK {
    ULONGLONG h2uControl;
    ULONGLONG u2hControl;
    UCHAR reserved[8];
};
#pragma pack(pop)
// These checks pin the layout shared with the engine, so a changed field or lost packing stops the
// build instead of corrupting messages at run time.
static_assert(sizeof(HAP_SHORT_MSG) == 2);
static_assert(offsetof(HAP_SHORT_MSG, opcode) == 1);
static_assert(sizeof(HAP_QUEUE_ENTRY) == 24);
static_assert(offsetof(HAP_QUEUE_ENTRY, length) == 4);
static_assert(offsetof(HAP_QUEUE_ENTRY, parameter) == 8);
static_assert(offsetof(HAP_QUEUE_ENTRY, buffer) == 16);
static_assert(sizeof(HAP_QUEUE_CONTROL) == 24);
static_assert(offsetof(HAP_QUEUE_CONTROL, size) == 8);
static_assert(offsetof(HAP_QUEUE_CONTROL, head) == 12);
static_assert(offsetof(HAP_QUEUE_CONTROL, tail) == 16);
static_assert(sizeof(HAP_ADDRESS_BLOCK) == 24);
static_assert(offsetof(HAP_ADDRESS_BLOCK, u2hControl) == 8);
constexpr ULONG HAP_QUEUE_ARRAY_SIZE = HAP_QUEUE_ENTRIES * sizeof(HAP_QUEUE_ENTRY);  // 384

// A long message between the engine service and the channel: outgoing, data
// is the caller's; incoming, the entry's buffer in shared memory, valid until
// the entry is released.
struct HAP_LONG_MSG_REQUEST {
    // Only 24 bits fit in the entry beside the kept bits and the flag; a type of 0x01000002 would
    // arrive as 0x000002.
    ULONG type;  // bits 0-23 travel
    ULONG length;
    ULONG flag;  // 0 or 1: bit 31 of the entry
    ULONG parameter;
    // A virtual address for the host's use, while the ring entry holds the physical address of its
    // buffer. The two are not interchangeable.
    PVOID data;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
// Four ULONGs and a 4-byte pointer make 20 bytes. With 8-byte pointers the size is 24, so the
// check applies to 32-bit builds only.
static_assert(sizeof(HAP_LONG_MSG_REQUEST) == 20);
#endif
// Holds for both pointer sizes, since the four ULONGs before it already end on an 8-byte boundary.
static_assert(offsetof(HAP_LONG_MSG_REQUEST, data) == 16);

// Declared ahead because the contexts point at one another in circles, for example the control
// machine at the short-message object and that one back at the control machine.
struct HAP_CNTRL_CTX;
struct HAP_LONG_MSG_CTX;
struct HAP_MSG_HAL_CTX;
struct TESK_CONTEXT;

// Holds only links, and no message is stored here: a short message is a 2-byte value passed along
// in the calls.
struct HAP_SHORT_MSG_CTX {
    HAP_CNTRL_CTX* control;
    HAP_MSG_HAL_CTX* hal;
};

// The only one of the five objects with a TESK_CONTEXT pointer, so the others reach the channel
// registers through it.
struct HAP_MSG_HAL_CTX {
    HAP_CNTRL_CTX* control;
    HAP_SHORT_MSG_CTX* shortMsg;
    HAP_LONG_MSG_CTX* longMsg;
    TESK_CONTEXT* tesk;
};

// Hands the engine the physical address of the address block, one byte per short message, and
// keeps the progress between acknowledgements. It owns the block's shared memory; the two object
// pointers are borrowed.
struct HAP_ADDR_SENDER_CTX {
    HAP_SHORT_MSG_CTX* shortMsg;
    HAP_LONG_MSG_CTX* longMsg;
    ULONGLONG physicalAddress;  // of the address block: the bytes sent
    OS_SHARED_MEMORY_DESC blockDesc;
    HAP_ADDRESS_BLOCK* block;
    // Points inside this same structure, so a context in use must not be copied or moved: the copy
    // would go on reading the old one's bytes.
    const UCHAR* nextByte;  // into physicalAddress
    // Reaches HAP_ADDRESS_BYTES when the whole address has been taken; a ninth step would read
    // past the end of physicalAddress.
    ULONG acknowledged;     // 0..8
};

// One ring in either direction, used for both. The data buffers, the entry array and the control
// block are three separate pieces of shared memory, and each must be released with the adapter
// handle it was allocated with.
struct HAP_CYCLIC_QUEUE {
    OS_SHARED_MEMORY_ARRAY buffers;  // 16 data buffers of 4096 bytes
    OS_SHARED_MEMORY_DESC entryDesc;
    OS_SHARED_MEMORY_DESC controlDesc;
    HAP_QUEUE_CONTROL* control;
    // An entry index, where the tail in the control block is a byte offset. It can run ahead of
    // the tail, because an entry is read first and released after its message was passed up: with
    // readIndex 3 and tail 24, entries 1 and 2 are read but still held.
    ULONG readIndex;  // engine-to-host ring only
    KSPIN_LOCK lock;
    // The interrupt level to return to when the lock is released. It belongs to the lock's current
    // holder and means nothing while the lock is free.
    KIRQL irql;
};

// Both rings are embedded, so they live and die with this object and need no allocation of their
// own beyond their shared memory.
struct HAP_LONG_MSG_CTX {
    HAP_CNTRL_CTX* control;
    HAP_MSG_HAL_CTX* hal;
    HAP_CYCLIC_QUEUE h2u;
    HAP_CYCLIC_QUEUE u2h;
};

// The control machine's states.
enum HAP_STATE : ULONG {
    // The ids run from 0 without gaps, because HAP_STATE_COUNT sizes the table array in
    // HAP_CNTRL_CTX. A new state goes before the count and needs an init function of its own.
    HAP_STATE_NOT_RDY = 0,
    HAP_STATE_SND_SHRT = 1,
    HAP_STATE_SND_SHRT_RDY_LNG = 2,
    HAP_STATE_SND_ADDR = 3,
    HAP_STATE_WAIT_SHRT = 4,
    HAP_STATE_WAIT_SHRT_RDY_LNG = 5,
    HAP_STATE_COUNT = 6,
};

// The nine slots of a state; each handler writes the next state's id.
struct HAP_CNTRL_STATE_TABLE {
    ULONG stateId;
    HAP_CNTRL_CTX* control;
    // Each slot takes only the objects its operation works on, and the receive slots also take the
    // flow and flow processor. The return value tells how the operation went; the next state
    // travels separately through next.
    NTSTATUS (*start)(HAP_CNTRL_CTX* control, ULONG* next);
    NTSTATUS (*reset)(HAP_CNTRL_CTX* control, ULONG* next);
    NTSTATUS (*sndShrtMsg)(HAP_SHORT_MSG_CTX* shortMsg, const HAP_SHORT_MSG* msg, ULONG* next);
    NTSTATUS (*sndShrdAddr)(HAP_ADDR_SENDER_CTX* sender, ULONG* next);
    NTSTATUS (*sndLngMsg)(HAP_LONG_MSG_CTX* longMsg, const HAP_LONG_MSG_REQUEST* request, ULONG* next);
    NTSTATUS (*shrtMsgRcv)(const HAP_SHORT_MSG* msg, HAP_ADDR_SENDER_CTX* sender, CURRENT_FLOW* flow,
                           FLOW_PROCESSOR* fp, ULONG* next);
    NTSTATUS (*shrtAckRcv)(HAP_ADDR_SENDER_CTX* sender, CURRENT_FLOW* flow, FLOW_PROCESSOR* fp, ULONG* next);
    NTSTATUS (*lngMsgRcv)(HAP_CNTRL_CTX* control, const HAP_LONG_MSG_REQUEST* record, ULONG last,
                          CURRENT_FLOW* flow, FLOW_PROCESSOR* fp, ULONG* next);
    NTSTATUS (*lngAckRcv)(ULONG* next);
};

// The channel's sequencer: requests and received messages go through the handler slots of the
// current state. The four object pointers are borrowed from the service, which frees them.
struct HAP_CNTRL_CTX {
    HAP_SHORT_MSG_CTX* shortMsg;
    HAP_LONG_MSG_CTX* longMsg;
    HAP_ADDR_SENDER_CTX* addrSender;
    HAP_MSG_HAL_CTX* hal;
    KSPIN_LOCK lock;
    KIRQL irql;
    // Points into states below, so the context must stay at the address where it was initialised.
    HAP_CNTRL_STATE_TABLE* current;
    HAP_CNTRL_STATE_TABLE states[HAP_STATE_COUNT];
};

struct MHAP_SERVICE {
    // Must remain the first member, because hapOf casts a SERVICE_HEADER pointer straight to this
    // structure.
    SERVICE_HEADER header;
    // The service owns these five objects, and mHapRemoveService frees them. The same pointers
    // inside the other contexts are mere links and must not be freed through them.
    HAP_SHORT_MSG_CTX* shortMsg;
    HAP_LONG_MSG_CTX* longMsg;
    HAP_ADDR_SENDER_CTX* addrSender;
    HAP_MSG_HAL_CTX* hal;
    HAP_CNTRL_CTX* control;
};

// One of the channel's objects, zero-filled, with its pool tag.
template <typename T>
NTSTATUS mhapAllocObject(T** out, ULONG tag) {
    // A null out pointer is refused before anything is allocated, as the result could not be
    // handed back.
    if (out == nullptr) return static_cast<NTSTATUS>(0xE0020001u);
    OS_MEM_ALLOC(out, sizeof(T), 0, tag);
    if (*out == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // No constructor runs, so T must be a plain structure for which all zero bytes are a valid
    // start. The links between objects are null until the init functions set them.
    std::memset(*out, 0, sizeof(T));
    return STATUS_SUCCESS;
}

// ---- the service -------------------------------------------------------------------------
NTSTATUS mHapAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
void mHapRemoveService(SERVICE_HEADER* service);
// The event handlers share this signature because they are stored as function pointers in the
// event table.
NTSTATUS mHapEvInit(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mHapEvInitAfterUxReleasedOwnership(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mHapEvSetup(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mHapEvResume(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mHapEvResetComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mHapEvSuspend(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mHapEvHalt(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mHapEvGoDown(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mHapEvCnfrmOwnshpRelease(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mHapEvHapNotification(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mHapSendShortMsg(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mHapSendLongMsg(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mHapSendSharedDataAdress(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mHapEvLongMsgReceived(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mHapEvShortMsgReceived(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mHapEvSendLongMsgAck(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mHapEvWakeUx(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mHapEvResetHap(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mHapEvShortMsgReceivedAck(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);

// ---- message HAL -------------------------------------------------------------------------
NTSTATUS mmsgHalAlloc(HAP_MSG_HAL_CTX** out);
void mmsgHalFree(HAP_MSG_HAL_CTX* hal);
NTSTATUS mmsgHalInit(HAP_MSG_HAL_CTX* hal, HAP_CNTRL_CTX* control, HAP_SHORT_MSG_CTX* shortMsg,
                     HAP_LONG_MSG_CTX* longMsg, TESK_CONTEXT* tesk);
// Takes the message as one 16-bit value, the size of a HAP_SHORT_MSG.
NTSTATUS mmsgHalSendShortMsg(HAP_MSG_HAL_CTX* hal, USHORT message);
NTSTATUS mmsgHalSendLongMsgSentNotification(HAP_MSG_HAL_CTX* hal);
NTSTATUS mmsgHalSendLongMsgAck(HAP_MSG_HAL_CTX* hal);
NTSTATUS mmsgHalPollForShortMsgAck(HAP_MSG_HAL_CTX* hal);
NTSTATUS mmsgHalClearShortMsgAck(HAP_MSG_HAL_CTX* hal);
NTSTATUS mmsgHalHapUXNotification(HAP_MSG_HAL_CTX* hal, CURRENT_FLOW* flow, FLOW_PROCESSOR* fp);
NTSTATUS mmsgHalInitAfterUxReleasedOwnership(HAP_MSG_HAL_CTX* hal);

// ---- short messages ------------------------------------------------------------------------
NTSTATUS mshortMsgAlloc(HAP_SHORT_MSG_CTX** out);
void mshortMsgFree(HAP_SHORT_MSG_CTX* shortMsg);
NTSTATUS mshortMsgInit(HAP_SHORT_MSG_CTX* shortMsg, HAP_CNTRL_CTX* control, HAP_MSG_HAL_CTX* hal);
NTSTATUS mshortMsgSendMsg(HAP_SHORT_MSG_CTX* shortMsg, const HAP_SHORT_MSG* msg);
NTSTATUS mshortMsgMsgReceived(HAP_SHORT_MSG_CTX* shortMsg, ULONG value, CURRENT_FLOW* flow, FLOW_PROCESSOR* fp);

// ---- the address sender ------------------------------------------------------------------
NTSTATUS msendShrdDataAddrAlloc(HAP_ADDR_SENDER_CTX** out, NDIS_HANDLE adapter);
void msendShrdDataAddrFree(HAP_ADDR_SENDER_CTX* sender, NDIS_HANDLE adapter);
NTSTATUS msendShrdDataAddrInit(HAP_ADDR_SENDER_CTX* sender, HAP_SHORT_MSG_CTX* shortMsg,
                               HAP_LONG_MSG_CTX* longMsg);
NTSTATUS msendShrdDataAddrReset(HAP_ADDR_SENDER_CTX* sender);
NTSTATUS msendShrdDataAddrSend(HAP_ADDR_SENDER_CTX* sender);
NTSTATUS msendShrdDataAddrAckReceived(HAP_ADDR_SENDER_CTX* sender);
NTSTATUS msendShrdDataAddrGetSendStatus(HAP_ADDR_SENDER_CTX* sender, UCHAR* allSent);

// ---- rings ---------------------------------------------------------------------------------
NTSTATUS mhapCyclicQueueAlloc(HAP_CYCLIC_QUEUE* queue, NDIS_HANDLE adapter);
NTSTATUS mhapCyclicQueueFree(HAP_CYCLIC_QUEUE* queue, NDIS_HANDLE adapter);
NTSTATUS mhapCyclicQueueInit(HAP_CYCLIC_QUEUE* queue);
NTSTATUS mhapCyclicQueueReset(HAP_CYCLIC_QUEUE* queue);
NTSTATUS mhapCyclicQueueGetAddr(HAP_CYCLIC_QUEUE* queue, ULONGLONG* address);
NTSTATUS mhapCyclicQueuePush(HAP_CYCLIC_QUEUE* queue, const HAP_LONG_MSG_REQUEST* request, ULONG* pushed);
NTSTATUS mhapCyclicQueueGetMsgsNumber(HAP_CYCLIC_QUEUE* queue, ULONG* count);
NTSTATUS mhapCyclicQueueGetNext(HAP_CYCLIC_QUEUE* queue, HAP_LONG_MSG_REQUEST* record);
NTSTATUS mhapCyclicQueueIncTail(HAP_CYCLIC_QUEUE* queue);
ULONG prvmhapCyclicQueuePromotePtr(ULONG index);
ULONG prvmhapCyclicQueueGetDiff(ULONG a, ULONG b);

// ---- long messages ---------------------------------------------------------------------------
NTSTATUS mlongMsgAlloc(HAP_LONG_MSG_CTX** out, NDIS_HANDLE adapter);
void mlongMsgFree(HAP_LONG_MSG_CTX* longMsg, NDIS_HANDLE adapter);
NTSTATUS mlongMsgInit(HAP_LONG_MSG_CTX* longMsg, HAP_CNTRL_CTX* control, HAP_MSG_HAL_CTX* hal);
NTSTATUS mlongMsgReset(HAP_LONG_MSG_CTX* longMsg);
NTSTATUS mlongMsgSendMsg(HAP_LONG_MSG_CTX* longMsg, const HAP_LONG_MSG_REQUEST* request, ULONG* sent);
NTSTATUS mlongMsgMsgsReceivedInit(HAP_LONG_MSG_CTX* longMsg, CURRENT_FLOW* flow, FLOW_PROCESSOR* fp);
// mHapEvLongMsgReceived calls this once for each message it indicates, after the indication. An
// earlier call would let the engine overwrite data still being read.
NTSTATUS mlongMsgMsgReceivedComplete(HAP_LONG_MSG_CTX* longMsg);
NTSTATUS mlongMsgGetH2UCyclicQueueAddr(HAP_LONG_MSG_CTX* longMsg, ULONGLONG* address);
NTSTATUS mlongMsgGetU2HCyclicQueueAddr(HAP_LONG_MSG_CTX* longMsg, ULONGLONG* address);

// ---- the control machine -------------------------------------------------------------------
NTSTATUS mhapCntrlAlloc(HAP_CNTRL_CTX** out);
void mhapCntrlFree(HAP_CNTRL_CTX* control);
NTSTATUS mhapCntrlInit(HAP_CNTRL_CTX* control, HAP_SHORT_MSG_CTX* shortMsg, HAP_LONG_MSG_CTX* longMsg,
                       HAP_ADDR_SENDER_CTX* addrSender, HAP_MSG_HAL_CTX* hal);
// mHapEvResetHap calls this only after mhapCntrlHapResetHandler has succeeded.
NTSTATUS mhapCntrlStartHandler(HAP_CNTRL_CTX* control);
NTSTATUS mhapCntrlHapResetHandler(HAP_CNTRL_CTX* control);
NTSTATUS mhapCntrlSendShortMsgHandler(HAP_CNTRL_CTX* control, const HAP_SHORT_MSG* msg);
NTSTATUS mhapCntrlSendSharedDataAdressHandler(HAP_CNTRL_CTX* control);
NTSTATUS mhapCntrlSendLongMsgHandler(HAP_CNTRL_CTX* control, const HAP_LONG_MSG_REQUEST* request);
NTSTATUS mhapCntrlShortMsgReceivedHandler(HAP_CNTRL_CTX* control, const HAP_SHORT_MSG* msg, CURRENT_FLOW* flow,
                                          FLOW_PROCESSOR* fp);
NTSTATUS mhapCntrlShortAckReceivedHandler(HAP_CNTRL_CTX* control, CURRENT_FLOW* flow, FLOW_PROCESSOR* fp);
NTSTATUS mhapCntrlLongMsgReceivedHandler(HAP_CNTRL_CTX* control, const HAP_LONG_MSG_REQUEST* record, ULONG last,
                                         CURRENT_FLOW* flow, FLOW_PROCESSOR* fp);
NTSTATUS mhapCntrlEvHalt(HAP_CNTRL_CTX* control);
// confirm is 1 when the host answers an ownership release, and 0 for an ordinary halt or go-down.
NTSTATUS mhapCntrlHostGoesDownHandler(HAP_CNTRL_CTX* control, ULONG confirm);
NTSTATUS mhapCtrlHostSuspendHandler(HAP_CNTRL_CTX* control);
void prvmhapRestoreState(HAP_CNTRL_CTX* control);
ULONG mhapCntrlGetState(HAP_CNTRL_CTX* control);

// One init function for each of the six states; each gets the table to fill and the control
// machine it belongs to.
void mStateNotRdyInit(HAP_CNTRL_STATE_TABLE* table, HAP_CNTRL_CTX* control);
void mStateSndShrtInit(HAP_CNTRL_STATE_TABLE* table, HAP_CNTRL_CTX* control);
void mStateSndShrtRdyLngInit(HAP_CNTRL_STATE_TABLE* table, HAP_CNTRL_CTX* control);
void mStateSndAddrInit(HAP_CNTRL_STATE_TABLE* table, HAP_CNTRL_CTX* control);
void mStateWaitShrtInit(HAP_CNTRL_STATE_TABLE* table, HAP_CNTRL_CTX* control);
void mStateWaitShrtRdyLngInit(HAP_CNTRL_STATE_TABLE* table, HAP_CNTRL_CTX* control);
