// The NIC hardware layer ("Tesk"): one object per adapter, its configuration
// record, the family flags found at detection and the callback set of the
// lower MAC.
#pragma once

#include "common/utilities/minidumpdatacollector.h"
#include "wvx/ndis_hw.h"

// A device or PCI configuration access failed.
constexpr NTSTATUS STATUS_WLAN_DEVICE_ACCESS_FAILED = static_cast<NTSTATUS>(0xC0010008u);

struct NAL_CONTEXT;
struct ISR_CONTEXT;
struct APM_CONTEXT;
struct EEP_CONTEXT;
struct IMG_CONTEXT;
struct RFD_QUEUE;
struct TFD_QUEUE_MGR;
struct NICDBG_CONTEXT;
struct TESK_CONTEXT;

// Family flags (TESK_CONFIG word 0, set by detection).
constexpr ULONG TESK_FAMILY_QNL = 0x00000002;
constexpr ULONG TESK_FAMILY_TVK = 0x00000004;
constexpr ULONG TESK_FAMILY_LNQ = 0x00000008;
constexpr ULONG TESK_FAMILY_SXK = 0x00000010;
constexpr ULONG TESK_FAMILY_A4 = 0x00000020;
constexpr ULONG TESK_FAMILY_VLN = 0x00000080;
constexpr ULONG TESK_FAMILY_DORSEL = 0x00004000;
constexpr ULONG TESK_FAMILY_FRV = 0x00010000;
constexpr ULONG TESK_CFG_SHADOW_REGS = 0x00020000;
// The family flags without the configuration bits.
constexpr ULONG TESK_FAMILY_MASK = 0x000140FE;
constexpr ULONG TESK_FAMILY_SXK_ALT = 0x00000040;  // accepted as SXK with VLN and TVK

// The masked family flags of each family as detection sets them.
constexpr ULONG TESK_FAMILIES_QNL = TESK_FAMILY_QNL;
constexpr ULONG TESK_FAMILIES_TVK = TESK_FAMILY_TVK;
constexpr ULONG TESK_FAMILIES_VLN84 = TESK_FAMILY_VLN | TESK_FAMILY_TVK;
constexpr ULONG TESK_FAMILIES_VLNA4 = TESK_FAMILY_VLN | TESK_FAMILY_A4 | TESK_FAMILY_TVK;
constexpr ULONG TESK_FAMILIES_SXK = TESK_FAMILY_VLN | TESK_FAMILY_SXK | TESK_FAMILY_TVK;
constexpr ULONG TESK_FAMILIES_LNQ = TESK_FAMILY_VLN | TESK_FAMILY_LNQ | TESK_FAMILY_TVK;
constexpr ULONG TESK_FAMILIES_DORSEL = TESK_FAMILY_DORSEL | TESK_FAMILIES_LNQ | TESK_FAMILY_SXK;
constexpr ULONG TESK_FAMILIES_FRV = TESK_FAMILY_FRV | TESK_FAMILIES_VLNA4;
static_assert(TESK_FAMILIES_VLN84 == 0x84 && TESK_FAMILIES_VLNA4 == 0xA4 && TESK_FAMILIES_SXK == 0x94);
static_assert(TESK_FAMILIES_LNQ == 0x8C && TESK_FAMILIES_DORSEL == 0x409C && TESK_FAMILIES_FRV == 0x100A4);

// Configuration flags (TESK_CONFIG word 0).
constexpr ULONG TESK_CFG_HW_VARIANT = 0x00000001;
constexpr ULONG TESK_CFG_POLLED = 0x00000100;
constexpr ULONG TESK_CFG_EXTERNAL_IMAGE = 0x00000200;
constexpr ULONG TESK_CFG_CLK_SYNC = 0x00000400;
constexpr ULONG TESK_CFG_NIC_PM = 0x00000800;
constexpr ULONG TESK_CFG_ICT_ACTIVE = 0x00001000;
constexpr ULONG TESK_CFG_MSI = 0x00002000;
constexpr ULONG TESK_CFG_QUBO_CPU = 0x00008000;

// Configuration indexes: the firmware image pair to load.
constexpr ULONG NIC_CFG_D0 = 0;
constexpr ULONG NIC_CFG_D0R = 1;
constexpr ULONG NIC_CFG_D0T = 2;
constexpr ULONG NIC_CFG_D3 = 3;

// Device registers with a role in more than one sub-object.
constexpr ULONG CSR_HW_IF_CONFIG = 0x000;
constexpr ULONG CSR_INT_COALESCING = 0x004;
constexpr ULONG CSR_GP_UCODE = 0x018;
constexpr ULONG CSR_RESET = 0x020;
constexpr ULONG CSR_GP_CNTRL = 0x024;
constexpr ULONG CSR_HW_REV = 0x028;
constexpr ULONG CSR_HW_REV_WA = 0x22C;

// Periphery register of the power source (bits 24-25) and the reset pulse (bit 26).
constexpr ULONG PRPH_APMG_PS_CTRL = 0x300C;

// The configuration record: 34 words whose order is an interface (teskGetMib).
struct TESK_CONFIG {
    ULONG flags;              // 0: family and configuration flags
    ULONG hwRevision;         // 1
    ULONG numTxQueues;        // 2
    ULONG intMask;            // 3
    ULONG rxIntMask;          // 4
    ULONG rfdQueueSize;       // 5
    ULONG tfdQueueSize;       // 6
    ULONG memBuffersPerTfd;   // 7
    ULONG pmControlEnabled;   // 8
    UCHAR vauxFixChickenbit;  // 9, byte 0
    UCHAR denseState;         // 9, byte 1
    UCHAR reserved9[2];
    ULONG denseIntaUpperTh;   // 10
    ULONG denseIntaLowerTh;   // 11
    ULONG intCount;           // 12
    ULONG intCountAtLastQuery;  // 13
    ULONGLONG lastQueryTime;  // 14-15: system time, 100 ns
    ULONG dbmMemPower;        // 16
    ULONG dbmTuliTestCtl;     // 17
    ULONG dbmDataSelectCtl;   // 18
    ULONG dbmMcMsk;           // 19
    ULONG dbmSampleCtl;       // 20
    ULONG dbmEndThreshold;    // 21
    ULONG dbmSamplePeriod;    // 22
    ULONG dbmStartMsk;        // 23
    ULONG dbmSampleMsk;       // 24
    ULONG dbmEndMsk;          // 25
    ULONG hostIntTimeout;     // 26
    ULONG rbTimeout;          // 27
    ULONG lnqPapdEnabled;     // 28
    ULONG reserved29;         // 29
    ULONGLONG maxDpcTime;     // 30-31: performance-counter ticks
    ULONG rxDpcDelay;         // 32
    ULONG reserved33;         // 33
};
static_assert(sizeof(TESK_CONFIG) == 34 * 4);
static_assert(offsetof(TESK_CONFIG, lastQueryTime) == 14 * 4);
static_assert(offsetof(TESK_CONFIG, dbmMemPower) == 16 * 4);
static_assert(offsetof(TESK_CONFIG, hostIntTimeout) == 26 * 4);
static_assert(offsetof(TESK_CONFIG, maxDpcTime) == 30 * 4);
static_assert(offsetof(TESK_CONFIG, rxDpcDelay) == 32 * 4);

struct TESK_RX_RECORD;

// The lower MAC's callbacks; the context word comes back as the first argument.
using TESK_RX_CALLBACK = void (*)(PVOID context, TESK_RX_RECORD* frame);
using TESK_NOTIFY_CALLBACK = void (*)(PVOID context, PVOID packet);
using TESK_ME_CALLBACK = void (*)(PVOID context);
// The block-ack sequence notification and its length, counted from its header.
using TESK_BA_CALLBACK = void (*)(PVOID context, PVOID packet, ULONG packetLength);

struct TESK_CALLBACKS {
    PVOID context;
    PVOID currentCommandFlow;
    TESK_RX_CALLBACK rxCallback;
    TESK_NOTIFY_CALLBACK notifyCallback;
    TESK_ME_CALLBACK meInterruptCallback;
    TESK_BA_CALLBACK baSequenceCallback;
};

// A NIC state: a handler of NIC events.
using TESK_NIC_STATE = NTSTATUS (*)(TESK_CONTEXT* tesk, ULONG event);

struct TESK_CONTEXT {
    NDIS_HANDLE adapterHandle;
    TESK_CONFIG config;
    TESK_CALLBACKS callbacks;
    TESK_NIC_STATE currentState;
    NDIS_SPIN_LOCK stateLock;
    KIRQL eventIrql;     // the caller's IRQL while an event holds stateLock
    BOOLEAN inEvent;     // stateLock is held by nicHandleEvent
    ULONG configWord;  // flags (low half), configuration index (high half)
    ULONG nicStatus[4];
    NICDBG_CONTEXT* nicDbg;
    TFD_QUEUE_MGR* tfdQueueMgr;
    RFD_QUEUE* rfdQueue;
    IMG_CONTEXT* image;
    EEP_CONTEXT* eeprom;
    APM_CONTEXT* apm;
    ISR_CONTEXT* isr;
    NAL_CONTEXT* nal;
};

// Dump-collector slot of the NIC layer's own record.

// Set to 1 by detection when it finds the hardware variant (TESK_CFG_HW_VARIANT).
extern ULONG g_teskHwVariant;

NTSTATUS teskInitialize(TESK_CONTEXT** tesk, NDIS_HANDLE adapterHandle, PVOID miniportContext,
                        NDIS_HANDLE configurationHandle, NDIS_RESOURCE_LIST* resources,
                        const TESK_CALLBACKS* callbacks, MDC_CONTEXT* collector);
NTSTATUS teskHalt(TESK_CONTEXT* tesk);
NTSTATUS teskSetPowerSrc(TESK_CONTEXT* tesk, ULONG auxiliary);
NTSTATUS teskShutdown(TESK_CONTEXT* tesk);
// configuration: the image pair (NIC_CFG_*); flags: NIC_CONFIG_* (nicstate.h).
NTSTATUS teskNicConfig(TESK_CONTEXT* tesk, ULONG configuration, ULONG flags);
NTSTATUS prvTeskDataCollectorCb(PVOID tesk, PVOID buffer, ULONG size, USHORT* length,
                                ULONG providerType);

// Extended interface: register, periphery and adapter-memory access.
NTSTATUS teskExDirectReadReg(TESK_CONTEXT* tesk, ULONG offset, ULONG* value, const char* caller);
NTSTATUS teskExDirectWriteRegEx(TESK_CONTEXT* tesk, ULONG offset, ULONG value,
                                const char* caller);
NTSTATUS teskExSetRegBits(TESK_CONTEXT* tesk, ULONG offset, ULONG bits);
NTSTATUS teskExClearRegBits(TESK_CONTEXT* tesk, ULONG offset, ULONG bits);
NTSTATUS teskExSetPrphBits(TESK_CONTEXT* tesk, ULONG address, ULONG bits);
NTSTATUS teskExIndirectReadBuffer(TESK_CONTEXT* tesk, ULONG address, ULONG length, PVOID buffer);
NTSTATUS teskExIndirectWriteBuffer(TESK_CONTEXT* tesk, ULONG address, ULONG length,
                                   const void* buffer);
NTSTATUS teskExWaitCsrRegBit(TESK_CONTEXT* tesk, ULONG reg, ULONG value, ULONG mask,
                             ULONG timeoutUs);
NTSTATUS teskExWaitCsrRegBitConfigStall(TESK_CONTEXT* tesk, ULONG reg, ULONG value, ULONG mask,
                                        ULONG timeoutUs, ULONG intervalUs);
NTSTATUS teskExToggleMacAccess(TESK_CONTEXT* tesk);
