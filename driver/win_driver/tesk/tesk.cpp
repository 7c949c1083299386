/*
 * Brings up, powers and tears down the adapter's NIC layer. teskInitialize first builds a
 * TESK_CONFIG from PCI config space, two revision registers and the registry, because queue sizes,
 * interrupt masks and family branches all depend on it. It then allocates the sub-objects,
 * initializes them, and finally maps the registers and hooks the interrupt; a failure after the
 * configuration step unwinds through one release-and-free path. The sub-objects share the
 * context's own config copy and its NAL object, so neither may go away before them. Later calls
 * turn requests into NIC events or drive the power-source and reset registers directly.
 */
#include "tesk/tesk.h"

#include <cstring>

#include "common/utilities/lebytes.h"
#include "common/utilities/log.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/osmem.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "tesk/apm.h"
#include "tesk/eeprom.h"
#include "tesk/image.h"
#include "tesk/isr.h"
#include "tesk/nal.h"
#include "tesk/nicdbg.h"
#include "tesk/nicstate.h"
#include "tesk/rfdqueue.h"
#include "tesk/tfdqueue.h"
#include "common/utilities/osregistry.h"

// Set to 1 when prvTeskHwDetect finds the variant on an adapter. It is global to the driver, and
// detecting another adapter without the variant leaves it at 1; the per-adapter answer is
// TESK_CFG_HW_VARIANT in the config flags.
ULONG g_teskHwVariant;

namespace {

// Slots of the NIC layer's registry values.
enum TESK_REG_SLOT : ULONG {
    // Each slot is an index into the value array of prvTeskMibInit, and every table row names its
    // slot explicitly, so the row order need not match this one. A new value needs a slot before
    // TESK_REG_COUNT and a row in the table, since the count sizes both.
    TESK_REG_EXTERNAL_IMAGE,
    TESK_REG_RFD_QUEUE_SIZE,
    TESK_REG_TFD_QUEUE_SIZE,
    TESK_REG_MEM_BUFFERS_PER_TFD,
    TESK_REG_DBM_MEM_POWER,
    TESK_REG_DBM_TULI_TEST_CTL,
    TESK_REG_DBM_DATA_SELECT_CTL,
    TESK_REG_DBM_MC_MSK,
    TESK_REG_DBM_SAMPLE_CTL,
    TESK_REG_DBM_END_THRESHOLD,
    TESK_REG_DBM_SAMPLE_PERIOD,
    TESK_REG_DBM_START_MSK,
    TESK_REG_DBM_SAMPLE_MSK,
    TESK_REG_DBM_END_MSK,
    TESK_REG_PM_CONTROL_ENABLED,
    TESK_REG_DENSE_INTA_UPPER_TH,
    TESK_REG_DENSE_INTA_LOWER_TH,
    TESK_REG_VAUX_FIX_CHICKENBIT,
    TESK_REG_HOST_INT_TIMEOUT,
    TESK_REG_RB_TIMEOUT,
    TESK_REG_LNQ_PAPD_ENABLED,
    TESK_REG_MAX_DPC_TIME,
    TESK_REG_RX_DPC_DELAY,
    TESK_REG_QUBO_MAX_DPC_TIME,
    TESK_REG_QUBO_RX_DPC_DELAY,
    TESK_REG_SHADOW_REGISTERS_ENABLED,
    TESK_REG_COUNT
};

// {index, name, fixed when locked, default, maximum, minimum}, rows 0-20, 23, 24, 21, 22, 25.
const REGISTRY_PARAM_ENTRY g_teskRegistryTable[TESK_REG_COUNT] = {
    {TESK_REG_EXTERNAL_IMAGE, "ExternalImage", 0, 0, 1, 0},
    {TESK_REG_RFD_QUEUE_SIZE, "RfdQueueSize", 0, 8, 12, 5},
    {TESK_REG_TFD_QUEUE_SIZE, "TfdQueueSize", 0, 8, 8, 3},
    {TESK_REG_MEM_BUFFERS_PER_TFD, "MemBuffersPerTfd", 0, 1, 8, 1},
    {TESK_REG_DBM_MEM_POWER, "DbmMemPower", 0, 0, 12, 0},
    {TESK_REG_DBM_TULI_TEST_CTL, "DbmTuliTestCtl", 0, 0, 0xFFFFFFFF, 0},
    {TESK_REG_DBM_DATA_SELECT_CTL, "DbmDataSelectCtl", 0, 0, 0xFFFFFFFF, 0},
    {TESK_REG_DBM_MC_MSK, "DbmMcMsk", 0, 0, 0xFFFFFFFF, 0},
    {TESK_REG_DBM_SAMPLE_CTL, "DbmSampleCtl", 0, 0, 0xFFFFFFFF, 0},
    {TESK_REG_DBM_END_THRESHOLD, "DbmEndThreshold", 0, 0, 0xFFFFFFFF, 0},
    {TESK_REG_DBM_SAMPLE_PERIOD, "DbmSamplePeriod", 0, 0, 0xFFFFFFFF, 0},
    {TESK_REG_DBM_START_MSK, "DbmStartMsk", 0, 0, 0xFFFFFFFF, 0},
    {TESK_REG_DBM_SAMPLE_MSK, "DbmSampleMsk", 0, 0, 0xFFFFFFFF, 0},
    {TESK_REG_DBM_END_MSK, "DbmEndMsk", 0, 0, 0xFFFFFFFF, 0},
    {TESK_REG_PM_CONTROL_ENABLED, "PmControlEnabled", 0, 1, 1, 0},
    {TESK_REG_DENSE_INTA_UPPER_TH, "DenseIntaUpperTH", 0, 1000, 10000, 500},
    {TESK_REG_DENSE_INTA_LOWER_TH, "DenseIntaLowerTH", 0, 750, 10000, 500},
    {TESK_REG_VAUX_FIX_CHICKENBIT, "VauxFixChickenbit", 0, 0, 1, 0},
    {TESK_REG_HOST_INT_TIMEOUT, "HostIntTimeout", 0, 0, 255, 0},
    {TESK_REG_RB_TIMEOUT, "RbTimeout", 0, 16, 255, 0},
    {TESK_REG_LNQ_PAPD_ENABLED, "LnqPapdEnabled", 0, 0, 1, 0},
    {TESK_REG_QUBO_MAX_DPC_TIME, "QuboMaxDpcTime", 0, 20, 0xFFFFFFFF, 1},
    {TESK_REG_QUBO_RX_DPC_DELAY, "QuboRxDpcDelay", 0, 31, 0xFFFFFFFF, 1},
    {TESK_REG_MAX_DPC_TIME, "MaxDpcTime", 0, 20, 0xFFFFFFFF, 1},
    {TESK_REG_RX_DPC_DELAY, "RxDpcDelay", 0, 31, 0xFFFFFFFF, 1},
    {TESK_REG_SHADOW_REGISTERS_ENABLED, "ShadowRegistersEnabled", 0, 0, 1, 0},
};

constexpr ULONG kPciConfigHeader = 256;
constexpr ULONG kPciBar0 = 0x10;
constexpr ULONG kPciRevisionId = 0x08;
constexpr ULONG kPciPmCapability = 0xC8;
// Bit 31 of the dword at the capability's start is the top bit of its 16-bit PMC half: the
// function can signal PME from D3cold.
constexpr ULONG kPciPmeFromD3Cold = 0x80000000;
constexpr ULONG kDetectWindow = 1024;
// The power source is a two-bit field, bits 24-25: 0 selects main power, 2 auxiliary power, and 1
// auxiliary power with the VauxFixChickenbit setting.
constexpr ULONG kPowerSrcField = 0x03000000;
constexpr ULONG kPowerSrcVaux = 0x02000000;
constexpr ULONG kPowerSrcVauxFix = 0x01000000;
constexpr ULONG kGpUcodeMainPower = 0x200;  // register 0x018 bit 9
constexpr ULONG kPowerSrcWaitUs = 5000;


// Family flags from the hardware revision register (bits 4-7), the revision
// word and the hardware-variant flag.
NTSTATUS prvTeskHwDetect(TESK_CONFIG* config, NDIS_HANDLE adapterHandle) {
    // Cleared before anything can fail, so an early return leaves no family flag set; the detected
    // flags are stored only at the end.
    config->flags = 0;
    UCHAR pci[kPciConfigHeader];
    // A short read counts as failure, because both the BAR and the revision ID below are taken
    // from this buffer.
    if (mpdlReadPciConfig(adapterHandle, 0, pci, kPciConfigHeader) < kPciConfigHeader) {
        LOG_TRACE();
        return STATUS_WLAN_DEVICE_ACCESS_FAILED;
    }
    NDIS_PHYSICAL_ADDRESS bar0;
    // The low four bits of a memory BAR are type and prefetch flags, not address: 0xF7D00004 maps
    // at 0xF7D00000.
    bar0.QuadPart = leRead32(pci + kPciBar0) & ~0xFu;
    PVOID window = nullptr;
    if (NdisMMapIoSpace(&window, adapterHandle, bar0, kDetectWindow) != NDIS_STATUS_SUCCESS ||
        window == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_DEVICE_ACCESS_FAILED;
    }
    auto* regs = static_cast<volatile UCHAR*>(window);
    const ULONG revision = READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(regs + CSR_HW_REV));
    const ULONG workaround =
        READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(regs + CSR_HW_REV_WA));
    // For example, revision 0x74 gives kind 7, the LNQ families with shadow registers.
    const ULONG kind = (revision >> 4) & 0xF;
    ULONG flags;
    ULONG word = revision;
    switch (kind) {
        case 0:
            flags = TESK_FAMILY_TVK;
            // Bits 2-3 are taken from the workaround register, bit 1 is cleared and bit 0 is set.
            // Revision 0x02 with workaround 0x8 becomes 0x09.
            word = (revision & ~0xEu) | (workaround & 0xC) | 1;
            break;
        case 1: flags = TESK_FAMILY_QNL; break;
        case 2: flags = TESK_FAMILIES_VLN84; break;
        case 4: flags = TESK_FAMILIES_SXK; break;
        case 5: flags = TESK_FAMILIES_VLNA4; break;
        case 6: flags = TESK_FAMILIES_FRV; break;
        case 7: flags = TESK_FAMILIES_LNQ | TESK_CFG_SHADOW_REGS; break;
        case 8: flags = TESK_FAMILIES_DORSEL | TESK_CFG_SHADOW_REGS; break;
        default:
            flags = TESK_FAMILY_QNL;
            // Kind 3 and kinds 9-15 are treated as QNL, and the word's low four bits are forced to
            // 4: 0x93 becomes 0x94.
            word = (revision & ~0xBu) | 4;
            break;
    }
    bool variant;
    // The variant mark comes from a different place per family: the upper half of the workaround
    // register for VLN parts, where 1 means no variant and kind 6 is excluded, and bit 7 of the
    // PCI revision ID for the others.
    if (flags & TESK_FAMILY_VLN)
        variant = kind != 6 && (workaround >> 16) != 1;
    else
        variant = (pci[kPciRevisionId] & 0x80) != 0;
    if (variant) {
        flags |= TESK_CFG_HW_VARIANT;
        g_teskHwVariant = 1;
    }
    config->flags = flags;
    config->hwRevision = word;
    NdisMUnmapIoSpace(adapterHandle, window, kDetectWindow);
    return STATUS_SUCCESS;
}

// Fills the whole config. Detection must come first because it assigns the flags outright; the
// steps after it only add or clear single bits. An error can leave the config partly filled, so
// the caller must drop it.
NTSTATUS prvTeskMibInit(TESK_CONFIG* config, NDIS_HANDLE adapterHandle,
                        NDIS_HANDLE configurationHandle) {
    if (prvTeskHwDetect(config, adapterHandle) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_WLAN_DEVICE_ACCESS_FAILED;
    }
    // VLN is tested before TVK, so a flag set that holds both takes the VLN values.
    if (config->flags & TESK_FAMILY_VLN) {
        config->numTxQueues = 20;
        config->intMask = 0xFA00000A;
        config->rxIntMask = 0x90800000;
    } else if (config->flags & TESK_FAMILY_TVK) {
        config->numTxQueues = (config->flags & TESK_FAMILY_LNQ) ? 20 : 16;
        config->intMask = 0xEA00000A;
        config->rxIntMask = 0x80000000;
    } else {
        config->numTxQueues = 6;
        config->intMask = 0x2A00000A;
        config->rxIntMask = 0x00000008;
    }
    // Set for every family. Where shadow registers are off, it makes rfdQueueUpdateNicPtrs check
    // register 0x054 and, if needed, request a wake instead of writing the pointer at once.
    config->flags |= TESK_CFG_NIC_PM;

    ULONG v[TESK_REG_COUNT];
    NdisZeroMemory(v, sizeof v);
    if (OsReadRegistryTable(configurationHandle, v, TESK_REG_COUNT, g_teskRegistryTable,
                            TESK_REG_COUNT) !=
        STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    if (v[TESK_REG_EXTERNAL_IMAGE] == 1) config->flags |= TESK_CFG_EXTERNAL_IMAGE;
    // This is a power of two: 8 stands for 256 ring entries. prvTeskRfdEntries sizes the ring from
    // it and rfdQueueReset gives the same exponent to the adapter, so the two must agree.
    config->rfdQueueSize = v[TESK_REG_RFD_QUEUE_SIZE];
    config->tfdQueueSize = v[TESK_REG_TFD_QUEUE_SIZE];
    config->memBuffersPerTfd = v[TESK_REG_MEM_BUFFERS_PER_TFD];
    config->pmControlEnabled = v[TESK_REG_PM_CONTROL_ENABLED];
    config->vauxFixChickenbit = v[TESK_REG_VAUX_FIX_CHICKENBIT] ? 1 : 0;
    config->denseState = 0;
    config->denseIntaUpperTh = v[TESK_REG_DENSE_INTA_UPPER_TH];
    config->denseIntaLowerTh = v[TESK_REG_DENSE_INTA_LOWER_TH];
    // The table bounds each threshold alone but not their order. An upper value of 600 with the
    // default lower value of 750 is in range yet inverted, so both fall back to 1000 and 750.
    if (config->denseIntaUpperTh < config->denseIntaLowerTh) {
        config->denseIntaUpperTh = 1000;
        config->denseIntaLowerTh = 750;
    }
    config->intCount = 0;
    config->intCountAtLastQuery = 0;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // System time counts in 100 ns units, unlike maxDpcTime below, which is in performance-counter
    // ticks; the two cannot be compared.
    config->lastQueryTime = static_cast<ULONGLONG>(now.QuadPart);
    config->dbmMemPower = v[TESK_REG_DBM_MEM_POWER];
    config->dbmTuliTestCtl = v[TESK_REG_DBM_TULI_TEST_CTL];
    config->dbmDataSelectCtl = v[TESK_REG_DBM_DATA_SELECT_CTL];
    config->dbmMcMsk = v[TESK_REG_DBM_MC_MSK];
    config->dbmSampleCtl = v[TESK_REG_DBM_SAMPLE_CTL];
    config->dbmEndThreshold = v[TESK_REG_DBM_END_THRESHOLD];
    config->dbmSamplePeriod = v[TESK_REG_DBM_SAMPLE_PERIOD];
    config->dbmStartMsk = v[TESK_REG_DBM_START_MSK];
    config->dbmSampleMsk = v[TESK_REG_DBM_SAMPLE_MSK];
    config->dbmEndMsk = v[TESK_REG_DBM_END_MSK];
    config->hostIntTimeout = v[TESK_REG_HOST_INT_TIMEOUT];
    // rfdQueueReset shifts this left by 4 into the receive configuration register. The table's
    // maximum of 255 keeps it within bits 4-11; the default 16 becomes 0x100.
    config->rbTimeout = v[TESK_REG_RB_TIMEOUT];
    config->lnqPapdEnabled = v[TESK_REG_LNQ_PAPD_ENABLED];

    LARGE_INTEGER frequency;
    KeQueryPerformanceCounter(&frequency);
    ULONG dpcMs = v[TESK_REG_MAX_DPC_TIME];
    ULONG dpcDelay = v[TESK_REG_RX_DPC_DELAY];
    // On this CPU model the Qubo pair replaces both values. The defaults of the two pairs are
    // equal, so the choice matters only once the registry changes one of them.
    if (utilIsCpuModel1C()) {
        config->flags |= TESK_CFG_QUBO_CPU;
        dpcMs = v[TESK_REG_QUBO_MAX_DPC_TIME];
        dpcDelay = v[TESK_REG_QUBO_RX_DPC_DELAY];
    }
    // Milliseconds become counter ticks, since rfdQueueProcessFragments adds the value straight to
    // a counter reading. At 10,000,000 Hz, 20 ms is 10,000 * 20 = 200,000 ticks. The 64-bit
    // product keeps large registry values from wrapping.
    config->maxDpcTime = static_cast<ULONGLONG>(frequency.QuadPart / 1000) * dpcMs;
    config->rxDpcDelay = dpcDelay;

    // Shadow registers need both the family and the registry, whose default is 0. The registry can
    // only take the flag away, not give it to a family that lacks it.
    if (v[TESK_REG_SHADOW_REGISTERS_ENABLED] == 0) config->flags &= ~TESK_CFG_SHADOW_REGS;
    config->flags &= ~TESK_CFG_ICT_ACTIVE;
    return STATUS_SUCCESS;
}

// Serves teskHalt and a failed teskInitialize alike. After a failed prvTeskAlloc, the pointers of
// steps it did not reach are still null from the zeroing and are passed on as they are. The NAL
// goes after the objects that were initialized with it. prvTeskReleaseResources must run first,
// because it still uses the isr and nal objects.
void prvTeskFree(TESK_CONTEXT* tesk) {
    nicDbgFree(tesk->nicDbg, tesk->adapterHandle);
    isrFree(tesk->isr, tesk->adapterHandle);
    tfdQueueMgrFree(tesk->tfdQueueMgr);
    rfdQueueFree(tesk->rfdQueue);
    imgFree(tesk->image, tesk->adapterHandle);
    eepFree(tesk->eeprom);
    apmFree(tesk->apm);
    nalFree(tesk->nal);
    NdisFreeSpinLock(&tesk->stateLock);
    OS_MEM_FREE(tesk, sizeof(TESK_CONTEXT), 0);
}

// Clamps the exponent to 5-12, giving 32 to 4096 entries; 8 gives 256, of which rfdQueueAlloc
// backs 254 with buffers. 4096 is also the limit of the 12-bit closed index that
// rfdQueueProcessFragments reads.
ULONG prvTeskRfdEntries(const TESK_CONFIG* config) {
    const ULONG size = config->rfdQueueSize < 5 ? 5 : (config->rfdQueueSize > 12 ? 12 : config->rfdQueueSize);
    return 1u << size;
}

// Stores the context in *out before the sub-objects are allocated, so on failure the caller
// receives a partly built context and must free it. Only when the context itself cannot be
// allocated does *out stay untouched.
NTSTATUS prvTeskAlloc(TESK_CONTEXT** out, NDIS_HANDLE adapterHandle, const TESK_CONFIG* config) {
    TESK_CONTEXT* tesk = nullptr;
    OS_MEM_ALLOC(&tesk, sizeof(TESK_CONTEXT), 0, PoolTag("_U58"));
    if (tesk == nullptr) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NdisZeroMemory(tesk, sizeof(TESK_CONTEXT));
    NdisAllocateSpinLock(&tesk->stateLock);
    tesk->adapterHandle = adapterHandle;
    // The objects below get the address of this copy, not of the caller's config, which is a local
    // of teskInitialize and ends with it.
    tesk->config = *config;
    *out = tesk;
    // The chain stops at the first failure. The debug buffer doubles with each step of
    // dbmMemPower: 1 gives 4096 bytes, 3 gives 16 KB, the maximum 12 gives 8 MB, and 0 asks for
    // none.
    if (nalAlloc(&tesk->nal) != STATUS_SUCCESS || apmAlloc(&tesk->apm) != STATUS_SUCCESS ||
        eepAlloc(&tesk->eeprom, config->flags) != STATUS_SUCCESS ||
        imgAlloc(&tesk->image, adapterHandle) != STATUS_SUCCESS ||
        isrAlloc(&tesk->isr, adapterHandle, &tesk->config) != STATUS_SUCCESS ||
        tfdQueueMgrAlloc(&tesk->tfdQueueMgr, adapterHandle, &tesk->config) != STATUS_SUCCESS ||
        rfdQueueAlloc(&tesk->rfdQueue, adapterHandle, prvTeskRfdEntries(config)) != STATUS_SUCCESS ||
        nicDbgAlloc(&tesk->nicDbg, adapterHandle,
                    config->dbmMemPower != 0 ? 4096u << (config->dbmMemPower - 1) : 0) !=
            STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// Runs before prvTeskRegisterResources, so the register window is not mapped yet. rfdQueueInit
// fits this: it only fills the ring in memory, and the adapter learns the addresses later from
// rfdQueueReset.
NTSTATUS prvTeskInitObjects(TESK_CONTEXT* tesk, PVOID miniportContext, MDC_CONTEXT* collector) {
    const ULONG flags = tesk->config.flags;
    isrInit(tesk->isr, tesk->nal, miniportContext, &tesk->config);
    tfdQueueMgrInit(tesk->tfdQueueMgr, tesk->nal);
    rfdQueueInit(tesk->rfdQueue, tesk->nal, &tesk->config);
    if (apmInit(tesk->apm, tesk->adapterHandle, tesk->nal, flags) != STATUS_SUCCESS ||
        eepInit(tesk->eeprom, tesk->nal) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // A refused image file keeps its own status: the administrator's files are bad.
    NTSTATUS s = imgInit(tesk->image, tesk->nal, flags);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        return s == STATUS_INVALID_IMAGE_FORMAT ? s : STATUS_UNSUCCESSFUL;
    }
    if (nicDbgInit(tesk->nicDbg, tesk->nal, &tesk->config, collector) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// The interrupt is removed before the registers are unmapped, or a late interrupt could touch an
// unmapped window. When registration fails this runs twice, first in prvTeskRegisterResources and
// again in teskInitialize, so both calls must tolerate repetition.
void prvTeskReleaseResources(TESK_CONTEXT* tesk) {
    if (tesk->isr != nullptr) isrDeregister(tesk->isr);
    nalUnmapResources(tesk->nal, tesk->adapterHandle);
}

// The register window from the memory resource, then the interrupt.
NTSTATUS prvTeskRegisterResources(TESK_CONTEXT* tesk, const NDIS_RESOURCE_LIST* resources) {
    if (resources == nullptr) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    bool mapped = false;
    for (ULONG i = 0; i < resources->Count; ++i) {
        const CM_PARTIAL_RESOURCE_DESCRIPTOR& d = resources->PartialDescriptors[i];
        // Only the first memory descriptor is mapped; later ones are skipped. If mapping it fails,
        // the loop ends and the check below reports the failure.
        if (d.Type != CmResourceTypeMemory || mapped) continue;
        if (nalMapResources(tesk->nal, tesk->adapterHandle, d.u.Memory.Start.u.LowPart,
                            static_cast<ULONG>(d.u.Memory.Start.u.HighPart),
                            d.u.Memory.Length) != STATUS_SUCCESS) {
            LOG_TRACE();
            break;
        }
        mapped = true;
    }
    // The interrupt is registered only once the window is mapped, since its handler may run as
    // soon as it is hooked.
    if (!mapped || isrRegister(tesk->isr, tesk->adapterHandle) != STATUS_SUCCESS) {
        LOG_TRACE();
        prvTeskReleaseResources(tesk);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

}  // namespace

// On success the caller owns *out and ends it with teskHalt. After the parameter check, *out is
// null on every failure. Configuration errors are all reported as STATUS_UNSUCCESSFUL, while later
// ones pass through unchanged, so a refused image's STATUS_INVALID_IMAGE_FORMAT reaches the
// caller. No NIC event is raised here; teskNicConfig does that.
NTSTATUS teskInitialize(TESK_CONTEXT** out, NDIS_HANDLE adapterHandle, PVOID miniportContext,
                        NDIS_HANDLE configurationHandle, NDIS_RESOURCE_LIST* resources,
                        const TESK_CALLBACKS* callbacks, MDC_CONTEXT* collector) {
    if (out == nullptr || callbacks == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    *out = nullptr;
    TESK_CONFIG config;
    NdisZeroMemory(&config, sizeof config);
    if (prvTeskMibInit(&config, adapterHandle, configurationHandle) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    TESK_CONTEXT* tesk = nullptr;
    NTSTATUS status = prvTeskAlloc(&tesk, adapterHandle, &config);
    if (status == STATUS_SUCCESS) {
        // Copied by value and before the interrupt is hooked, so the callbacks are in place by the
        // time anything can be dispatched.
        tesk->callbacks = *callbacks;
        nicStateInit(tesk);
        status = prvTeskInitObjects(tesk, miniportContext, collector);
    }
    if (status == STATUS_SUCCESS) status = prvTeskRegisterResources(tesk, resources);
    if (status != STATUS_SUCCESS) {
        LOG_TRACE();
        // Null here means the context itself was not allocated; otherwise it may be built only in
        // part.
        if (tesk != nullptr) {
            prvTeskReleaseResources(tesk);
            prvTeskFree(tesk);
        }
        return status;
    }
    // Done last, when nothing can fail any more: the failure path above would free the context
    // without clearing the slot.
    if (collector != nullptr) {
        collector->slots[MDC_SLOT_TESK].callback = prvTeskDataCollectorCb;
        collector->slots[MDC_SLOT_TESK].userData = tesk;
    }
    *out = tesk;
    return STATUS_SUCCESS;
}

// Frees the context, so the pointer is dead afterwards. It raises no NIC event of its own; a
// suspend has to come earlier, through teskShutdown or teskNicConfig, while the registers are
// still mapped.
NTSTATUS teskHalt(TESK_CONTEXT* tesk) {
    if (tesk == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    prvTeskReleaseResources(tesk);
    prvTeskFree(tesk);
    return STATUS_SUCCESS;
}

// Selects auxiliary power when the argument is nonzero, else main power. Only a missing context or
// NAL is an error: an unreadable capability leaves the source as it was, a wait that runs out is
// just logged, and both return success.
NTSTATUS teskSetPowerSrc(TESK_CONTEXT* tesk, ULONG auxiliary) {
    if (tesk == nullptr || tesk->nal == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    const bool tvk = (tesk->config.flags & TESK_FAMILY_TVK) != 0;
    if (auxiliary) {
        ULONG pmc = 0;
        if (mpdlReadPciConfig(tesk->adapterHandle, kPciPmCapability, &pmc, sizeof pmc) !=
            sizeof pmc) {
            LOG_TRACE();
            return STATUS_SUCCESS;
        }
        // Without PME from D3cold the adapter is left on its present source.
        if (!(pmc & kPciPmeFromD3Cold)) return STATUS_SUCCESS;
        ULONG field = (!tvk && tesk->config.vauxFixChickenbit) ? kPowerSrcVauxFix : kPowerSrcVaux;
        nalWritePrphMasked(tesk->nal, PRPH_APMG_PS_CTRL, field, ~kPowerSrcField);
        // Bit 9 reads 0 once main power is given up and 1 once it is back, so this wait expects 0
        // and the one at the end expects the bit set. TVK parts skip both waits.
        if (!tvk && nalCsrWaitRegBits(tesk->nal, CSR_GP_UCODE, 0, kGpUcodeMainPower,
                                      kPowerSrcWaitUs) != STATUS_SUCCESS)
            LOG_TRACE();
        return STATUS_SUCCESS;
    }
    nalWritePrphMasked(tesk->nal, PRPH_APMG_PS_CTRL, 0, ~kPowerSrcField);
    if (!tvk && nalCsrWaitRegBits(tesk->nal, CSR_GP_UCODE, kGpUcodeMainPower, kGpUcodeMainPower,
                                  kPowerSrcWaitUs) != STATUS_SUCCESS)
        LOG_TRACE();
    return STATUS_SUCCESS;
}

// Writes one 24-byte record of six ULONGs. A request of another provider type, or with too small a
// buffer, also returns success but leaves the buffer and *length untouched, so the caller cannot
// tell from the status whether data was written.
NTSTATUS prvTeskDataCollectorCb(PVOID object, PVOID buffer, ULONG size, USHORT* length,
                                ULONG providerType) {
    constexpr ULONG kRecordBytes = 24;
    auto* tesk = static_cast<TESK_CONTEXT*>(object);
    if (tesk == nullptr || buffer == nullptr || providerType != 3 || size < kRecordBytes)
        return STATUS_SUCCESS;
    // The handler's identity is its state id in the high half: one value per
    // state that fits the record's 32 bits on every platform.
    const ULONG state = prvTeskGetNicStateId(tesk);
    // State 2 is stored as 2 in the third word and as 0x4E530002 in the fifth.
    const ULONG record[6] = {
        tesk->config.flags,
        tesk->isr != nullptr ? tesk->isr->currentMask : 0,
        state,
        0,
        0x4E530000u | state,
        0,
    };
    std::memcpy(buffer, record, kRecordBytes);
    if (length != nullptr) *length = static_cast<USHORT>(kRecordBytes);
    return STATUS_SUCCESS;
}

// Sends the APM its reset event, selects auxiliary power where PME from D3cold is supported, then
// suspends the NIC. A failed power-source step does not stop the suspend; only the suspend decides
// the result. The context stays allocated for teskHalt.
NTSTATUS teskShutdown(TESK_CONTEXT* tesk) {
    if (tesk == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    apmHandleEvent(tesk->apm, APM_EVENT_RESET);
    if (tesk->config.flags & TESK_FAMILY_TVK) {
        ULONG pmc = 0;
        if (mpdlReadPciConfig(tesk->adapterHandle, kPciPmCapability, &pmc, sizeof pmc) == sizeof pmc &&
            (pmc & kPciPmeFromD3Cold))
            nalWritePrphMasked(tesk->nal, PRPH_APMG_PS_CTRL, kPowerSrcVaux, ~kPowerSrcField);
    } else {
        teskSetPowerSrc(tesk, 1);
    }
    if (nicHandleEvent(tesk, NIC_EVENT_SUSPEND) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Quiets the adapter with register accesses and busy waits alone, bypassing the APM and the NIC
// event handling, since a crashing system cannot be relied on to schedule or wait.
NTSTATUS teskBugCheckShutdown(TESK_CONTEXT* tesk) {
    if (tesk == nullptr || tesk->nal == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    constexpr ULONG kAllCauses = 0xFFFFFFFF;
    constexpr ULONG kPollUs = 10;
    constexpr ULONG kStopMasterPolls = 10;
    // Masked before the pending causes are acknowledged, so that a new cause cannot raise the
    // interrupt in between.
    nalWriteReg(tesk->nal, CSR_INT_MASK, 0);
    nalWriteReg(tesk->nal, CSR_INT, kAllCauses);
    // Read and written back with one bit added, to keep the register's other bits. Stopping bus
    // mastering keeps the adapter from further DMA into memory; the loop allows about 10 * 10 =
    // 100 microseconds for it.
    nalWriteReg(tesk->nal, CSR_RESET, nalReadReg(tesk->nal, CSR_RESET) | CSR_RESET_STOP_MASTER);
    for (ULONG poll = 0; poll < kStopMasterPolls; ++poll) {
        if (nalReadReg(tesk->nal, CSR_RESET) & CSR_RESET_MASTER_DISABLED) return STATUS_SUCCESS;
        KeStallExecutionProcessor(kPollUs);
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS teskNicConfig(TESK_CONTEXT* tesk, ULONG configuration, ULONG flags) {
    if (tesk == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    // Configuration in the high half, flags in the low: 0x12 and 0x0003 give 0x00120003, and
    // configuration bits above 15 are lost. It is stored before the event so the handlers can read
    // it, and it stays when the event fails.
    tesk->configWord = (configuration << 16) | (flags & 0xFFFF);
    ULONG event;
    // The order sets the priority: suspend wins over init, and init over resume. With none of the
    // three the event is a reset. A resume becomes a full init when the NIC is not out of reset,
    // as there is then no running state to resume.
    if (flags & NIC_CONFIG_SUSPEND)
        event = NIC_EVENT_SUSPEND;
    else if (flags & NIC_CONFIG_INIT)
        event = NIC_EVENT_INIT;
    else if (!(flags & NIC_CONFIG_RESUME))
        event = NIC_EVENT_RESET;
    else
        event = nicIsOutOfReset(tesk) ? NIC_EVENT_RESUME : NIC_EVENT_INIT;
    if (nicHandleEvent(tesk, event) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}
