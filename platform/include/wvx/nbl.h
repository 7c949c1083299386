// NDIS 6 data path: memory descriptor lists, net buffers and net buffer lists
// with their pools, send completion, receive indication and scatter-gather DMA.
#pragma once

#include "wvx/ndis.h"

extern "C++" {

// ---- Memory descriptor lists ------------------------------------------------------
struct MDL {
    // Links the descriptors of one chain; a packet's data may run across several of them.
    MDL* Next;
    USHORT Size;
    USHORT MdlFlags;
    // Holds a usable address only while one of the two flags below is set in MdlFlags, so read it
    // through MmGetSystemAddressForMdlSafe.
    PVOID MappedSystemVa;
    // Page-aligned base of the buffer; the first byte lies at StartVa + ByteOffset.
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
};

constexpr USHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
constexpr USHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;

// The descriptor only describes the memory and does not own it: NdisFreeMdl leaves the buffer
// itself allocated.
MDL* NdisAllocateMdl(NDIS_HANDLE ndisHandle, PVOID virtualAddress, UINT length);
void NdisFreeMdl(MDL* mdl);

enum MM_PAGE_PRIORITY : int { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };
// Can return null when the system is short of mapping resources, so check the result before use.
PVOID MmGetSystemAddressForMdlSafe(MDL* mdl, MM_PAGE_PRIORITY priority);
// Counts this descriptor alone, not the chain behind it.
inline ULONG MmGetMdlByteCount(const MDL* mdl) { return mdl->ByteCount; }

// ---- Net buffers and lists -----------------------------------------------------------
struct NET_BUFFER {
    NET_BUFFER* Next;
    // CurrentMdl and CurrentMdlOffset name the same byte as DataOffset does from the start of
    // MdlChain, so move all three together. With a first MDL of 64 bytes and DataOffset 70,
    // CurrentMdl is the second MDL and CurrentMdlOffset is 6.
    MDL* CurrentMdl;
    ULONG CurrentMdlOffset;
    // May be less than the bytes the MDLs describe; a walk over the chain must stop here, not at
    // the last MDL's end.
    ULONG DataLength;
    MDL* MdlChain;
    ULONG DataOffset;
    PVOID MiniportReserved[4];
    PVOID ProtocolReserved[6];
};

// Each value indexes NetBufferListInfo, and the last one sizes that array. The unnumbered entries
// count up from 0, so an insertion would shift every later slot.
enum NDIS_NET_BUFFER_LIST_INFO : int {
    TcpIpChecksumNetBufferListInfo = 0,
    IPsecOffloadV1NetBufferListInfo,
    TcpLargeSendNetBufferListInfo,
    ClassificationHandleNetBufferListInfo,
    Ieee8021QNetBufferListInfo,
    NetBufferListCancelId,
    MediaSpecificInformation,
    NetBufferListFrameType,
    NetBufferListHashValue,
    NetBufferListHashInfo,
    MaxNetBufferListInfo
};
static_assert(Ieee8021QNetBufferListInfo == 4 && MediaSpecificInformation == 6);

// The 802.1Q information of a list (Ieee8021QNetBufferListInfo), held in the
// pointer-sized slot itself.
union NDIS_NET_BUFFER_LIST_8021Q_INFO {
    // The bit-fields fill 32 bits from the low end: priority 5 on VLAN 100 gives 5 + (100 << 4) =
    // 0x645. With 64-bit pointers the upper half of Value is not covered, so clear Value before
    // setting fields.
    struct {
        ULONG UserPriority : 3;
        ULONG CanonicalFormatId : 1;
        ULONG VlanId : 12;
        ULONG Reserved : 16;
    } TagHeader;
    // Same low 16 bits as TagHeader; WMMInfo takes the four bits above them.
    struct {
        ULONG UserPriority : 3;
        ULONG CanonicalFormatId : 1;
        ULONG VlanId : 12;
        ULONG WMMInfo : 4;
        ULONG Reserved : 12;
    } WLanTagHeader;
    PVOID Value;
};
static_assert(sizeof(NDIS_NET_BUFFER_LIST_8021Q_INFO) == sizeof(PVOID));

struct NET_BUFFER_LIST {
    NET_BUFFER_LIST* Next;
    NET_BUFFER* FirstNetBuffer;
    PVOID ProtocolReserved[4];
    PVOID MiniportReserved[2];
    NDIS_HANDLE SourceHandle;
    NDIS_HANDLE NdisPoolHandle;
    NDIS_STATUS Status;
    ULONG Flags;
    // A slot holds either a pointer or, as with the 802.1Q information, the value itself.
    PVOID NetBufferListInfo[MaxNetBufferListInfo];
};

inline NET_BUFFER* NET_BUFFER_LIST_FIRST_NB(NET_BUFFER_LIST* l) { return l->FirstNetBuffer; }
// Returns a reference, so it can also be assigned. Save the next list before handing this one on,
// since its new owner may relink or free it.
inline NET_BUFFER_LIST*& NET_BUFFER_LIST_NEXT_NBL(NET_BUFFER_LIST* l) { return l->Next; }
inline NDIS_STATUS& NET_BUFFER_LIST_STATUS(NET_BUFFER_LIST* l) { return l->Status; }
// The index is not checked: id must be below MaxNetBufferListInfo.
inline PVOID& NET_BUFFER_LIST_INFO(NET_BUFFER_LIST* l, NDIS_NET_BUFFER_LIST_INFO id) {
    return l->NetBufferListInfo[id];
}
inline NET_BUFFER*& NET_BUFFER_NEXT_NB(NET_BUFFER* b) { return b->Next; }
inline MDL*& NET_BUFFER_CURRENT_MDL(NET_BUFFER* b) { return b->CurrentMdl; }
inline ULONG& NET_BUFFER_CURRENT_MDL_OFFSET(NET_BUFFER* b) { return b->CurrentMdlOffset; }
inline ULONG& NET_BUFFER_DATA_LENGTH(NET_BUFFER* b) { return b->DataLength; }

constexpr UCHAR NDIS_OBJECT_TYPE_DEFAULT = 0x80;
constexpr UCHAR NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 = 1;

struct NET_BUFFER_LIST_POOL_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    UCHAR ProtocolId;
    // Must be TRUE for a pool that serves NdisAllocateNetBufferAndNetBufferList.
    BOOLEAN fAllocateNetBuffer;
    USHORT ContextSize;
    ULONG PoolTag;
    ULONG DataSize;
};
// Measured to the end of the last revision 1 field instead of by sizeof, so fields appended later
// would not change it: 4 + 1 + 1 + 2 + 4 + 4 = 16.
constexpr USHORT NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 =
    static_cast<USHORT>(offsetof(NET_BUFFER_LIST_POOL_PARAMETERS, DataSize) + sizeof(ULONG));
static_assert(NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 == 16);

NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE ndisHandle,
                                          NET_BUFFER_LIST_POOL_PARAMETERS* parameters);
// Free every list taken from the pool first.
void NdisFreeNetBufferListPool(NDIS_HANDLE poolHandle);
NET_BUFFER_LIST* NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE poolHandle, USHORT contextSize,
                                                       USHORT contextBackFill, MDL* mdlChain,
                                                       ULONG dataOffset, SIZE_T dataLength);
// The MDL chain given at allocation stays the caller's and is freed separately.
void NdisFreeNetBufferList(NET_BUFFER_LIST* list);

// Copies bytes between the data of two net buffers; *bytesCopied says how many.
NDIS_STATUS NdisCopyFromNetBufferToNetBuffer(NET_BUFFER* destination, ULONG destinationOffset,
                                             ULONG bytesToCopy, NET_BUFFER* source,
                                             ULONG sourceOffset, ULONG* bytesCopied);

// ---- Send completion and receive indication -------------------------------------------------
using NDIS_PORT_NUMBER = ULONG;

constexpr ULONG NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL = 0x1;
constexpr ULONG NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL = 0x1;
// With this flag the miniport owns the lists again as soon as the indication returns, and no
// return call follows for them.
constexpr ULONG NDIS_RECEIVE_FLAGS_RESOURCES = 0x2;
constexpr ULONG NDIS_RETURN_FLAGS_DISPATCH_LEVEL = 0x1;

// Takes a whole chain linked by Next; set each list's Status beforehand.
void NdisMSendNetBufferListsComplete(NDIS_HANDLE miniportAdapterHandle, NET_BUFFER_LIST* lists,
                                     ULONG sendCompleteFlags);
void NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE miniportAdapterHandle, NET_BUFFER_LIST* lists,
                                        NDIS_PORT_NUMBER portNumber, ULONG numberOfLists,
                                        ULONG receiveFlags);

// ---- Scatter-gather DMA --------------------------------------------------------------
struct SCATTER_GATHER_ELEMENT {
    NDIS_PHYSICAL_ADDRESS Address;
    ULONG Length;
    ULONG_PTR Reserved;
};

struct SCATTER_GATHER_LIST {
    ULONG NumberOfElements;
    ULONG_PTR Reserved;
    // The array really has NumberOfElements entries. A list of n needs offsetof(Elements) + n *
    // sizeof(SCATTER_GATHER_ELEMENT) bytes; sizeof the structure covers just one.
    SCATTER_GATHER_ELEMENT Elements[1];
};

using MINIPORT_PROCESS_SG_LIST = void (*)(PVOID deviceObject, PVOID reserved,
                                          SCATTER_GATHER_LIST* list, PVOID context);
using MINIPORT_ALLOCATE_SHARED_MEM_COMPLETE = void (*)(NDIS_HANDLE, PVOID, NDIS_PHYSICAL_ADDRESS*,
                                                       ULONG, PVOID);

constexpr UCHAR NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION = 0x83;
constexpr UCHAR NDIS_SG_DMA_DESCRIPTION_REVISION_1 = 1;
constexpr ULONG NDIS_SG_DMA_64_BIT_ADDRESS = 0x1;

struct NDIS_SG_DMA_DESCRIPTION {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    ULONG MaximumPhysicalMapping;
    MINIPORT_PROCESS_SG_LIST ProcessSGListHandler;
    MINIPORT_ALLOCATE_SHARED_MEM_COMPLETE SharedMemAllocateCompleteHandler;
    // Filled in by registration; it is the buffer size to provide for each
    // NdisMAllocateNetBufferSGList call.
    ULONG ScatterGatherListSize;  // out
};
constexpr USHORT NDIS_SIZEOF_SG_DMA_DESCRIPTION_REVISION_1 =
    static_cast<USHORT>(offsetof(NDIS_SG_DMA_DESCRIPTION, ScatterGatherListSize) + sizeof(ULONG));
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(NDIS_SIZEOF_SG_DMA_DESCRIPTION_REVISION_1 == 24);
#endif

NDIS_STATUS NdisMRegisterScatterGatherDma(NDIS_HANDLE miniportAdapterHandle,
                                          NDIS_SG_DMA_DESCRIPTION* description,
                                          NDIS_HANDLE* dmaHandle);
void NdisMDeregisterScatterGatherDma(NDIS_HANDLE dmaHandle);
// ProcessSGListHandler receives the list and may run before this call returns, so context must be
// complete beforehand.
NDIS_STATUS NdisMAllocateNetBufferSGList(NDIS_HANDLE dmaHandle, NET_BUFFER* netBuffer,
                                         PVOID context, ULONG flags, PVOID scatterGatherBuffer,
                                         ULONG scatterGatherBufferSize);
// Call it once the device has finished with the memory, before the net buffer goes back to its
// owner.
void NdisMFreeNetBufferSGList(NDIS_HANDLE dmaHandle, SCATTER_GATHER_LIST* list,
                              NET_BUFFER* netBuffer);

constexpr ULONG NDIS_SG_LIST_WRITE_TO_DEVICE = 0x000000001;

// ---- System up-time -------------------------------------------------------------------
// Milliseconds since boot.
void NdisGetSystemUpTimeEx(LARGE_INTEGER* systemUpTime);

}  // extern "C++"
