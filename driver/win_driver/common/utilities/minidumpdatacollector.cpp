/*
 * Collects diagnostic data from the driver's components into one page during a bug check and hands
 * that page to the system as secondary dump data. mdcInitialize creates the shared context,
 * components then fill its slots with a callback and user data, and mdcRegisterMinidumpCallback
 * prepares the page and hooks the bug check. When that strikes, mdcBugCheckCallback has
 * mdcCollectProviders run the provider table in order and append a record for each provider that
 * wrote something. All memory is allocated beforehand, because none can be obtained at that point.
 */
#include "minidumpdatacollector.h"

#include <cstring>

#include "lebytes.h"
#include "log.h"
#include "osmem.h"

namespace {

MDC_CONTEXT* g_mdc;

// Selects how a provider's bytes are made: by one slot's callback, from the stored dump time, or
// by several components sharing one fixed-size record.
enum class MdcSource : UCHAR { Slot, DumpTime, SharedRecord72, SharedRecord18 };

// slot and kind matter only for MdcSource::Slot; kind is passed to the callback, so that one
// component can serve several providers.
struct MDC_PROVIDER {
    MdcSource source;
    UCHAR slot;
    UCHAR kind;
    ULONG maximum;  // 0: bounded only by the space left
};

// In provider-id order.
constexpr MDC_PROVIDER kProviders[MDC_NUM_PROVIDERS] = {
    {MdcSource::Slot, MDC_SLOT_MMAC_SYSTEM, 1, 0},
    {MdcSource::DumpTime, 0, 0, 0},
    {MdcSource::Slot, MDC_SLOT_TESK_DEBUG, 2, 0},
    {MdcSource::SharedRecord72, 0, 0, 0},
    {MdcSource::SharedRecord18, 0, 0, 0},
    {MdcSource::Slot, MDC_SLOT_TESK, 3, 0},
    {MdcSource::Slot, MDC_SLOT_TESK_DEBUG, 1, 0},
    {MdcSource::Slot, MDC_SLOT_MMAC_SYSTEM, 4, 0},
    {MdcSource::Slot, MDC_SLOT_HMAC_RX, 0, 0},
    {MdcSource::Slot, MDC_SLOT_HMAC_TX, 0, 0},
    {MdcSource::Slot, MDC_SLOT_HMAC_SYSTEM, 1, 0},
    {MdcSource::Slot, MDC_SLOT_MMAC_SYSTEM, 2, 0},
    {MdcSource::Slot, MDC_SLOT_COEX, 0, 0},
    {MdcSource::Slot, MDC_SLOT_TRACE_RING, 0, MDC_PAGE_SIZE},
};

struct MDC_SHARER {
    UCHAR slot;
    UCHAR kind;
};

// The components that fill their own bytes of the two shared records, in call order.
constexpr ULONG kShared72Length = 72;
constexpr MDC_SHARER kShared72[] = {
    {MDC_SLOT_RFKILL, 1}, {MDC_SLOT_WOW, 0}, {MDC_SLOT_ENGINE, 0},
    {MDC_SLOT_MMAC_SYSTEM, 3}, {MDC_SLOT_HMAC_SYSTEM, 2}};
constexpr ULONG kShared18Length = 18;
constexpr MDC_SHARER kShared18[] = {
    {MDC_SLOT_HMAC_SCAN, 0}, {MDC_SLOT_POLICY, 0}, {MDC_SLOT_HMAC_CONNECTION, 0}};

// Both parts are needed, so a released or half-filled slot is passed over.
bool prvSlotFilled(const MDC_SLOT& s) { return s.userData != nullptr && s.callback != nullptr; }

// Every sharer gets the start of the same record and its full length, so each must know its own
// offsets. They report no count; the fixed length is returned even if no slot is filled.
template <size_t N>
ULONG prvFillSharedRecord(MDC_CONTEXT* ctx, const MDC_SHARER (&sharers)[N], UCHAR* buffer,
                          ULONG recordLength) {
    for (const MDC_SHARER& s : sharers) {
        const MDC_SLOT& slot = ctx->slots[s.slot];
        if (prvSlotFilled(slot)) slot.callback(slot.userData, buffer, recordLength, nullptr, s.kind);
    }
    return recordLength;
}

// Bytes the provider wrote at `buffer`, at most `length`.
ULONG prvRunProvider(MDC_CONTEXT* ctx, const MDC_PROVIDER& p, UCHAR* buffer, ULONG length) {
    switch (p.source) {
    case MdcSource::Slot: {
        const MDC_SLOT& slot = ctx->slots[p.slot];
        if (!prvSlotFilled(slot)) return 0;
        // Stays 0 if the callback never sets it, which the collector treats as no data.
        USHORT written = 0;
        slot.callback(slot.userData, buffer, length, &written, p.kind);
        return written;
    }
    case MdcSource::DumpTime:
        if (length < sizeof(ULONG)) return 0;
        leWrite32(buffer, ctx->dumpTime);
        return sizeof(ULONG);
    case MdcSource::SharedRecord72:
        // A shared record is written whole or not at all, since its sharers rely on the full
        // length.
        if (length < kShared72Length) return 0;
        std::memset(buffer, 0, kShared72Length);
        return prvFillSharedRecord(ctx, kShared72, buffer, kShared72Length);
    case MdcSource::SharedRecord18:
        if (length < kShared18Length) return 0;
        return prvFillSharedRecord(ctx, kShared18, buffer, kShared18Length);
    }
    return 0;
}

// Finds the page boundary inside the larger buffer. With 4096-byte pages, for example, a buffer at
// 0x1234 gives 0x2000, so the page starts 0xDCC bytes in. dumpBuffer keeps the original address,
// which is the one to free.
bool mdcAllocPageAlignedMem(MDC_CONTEXT* ctx) {
    OS_MEM_ALLOC(&ctx->dumpBuffer, MDC_BUFFER_SIZE, 0, PoolTag("_U31"));
    if (ctx->dumpBuffer == nullptr) return false;
    const ULONG_PTR address = reinterpret_cast<ULONG_PTR>(ctx->dumpBuffer);
    const ULONG_PTR aligned =
        address % MDC_PAGE_SIZE == 0 ? address : (address + MDC_PAGE_SIZE) & ~ULONG_PTR(MDC_PAGE_SIZE - 1);
    ctx->alignedPage = ctx->dumpBuffer + (aligned - address);
    ctx->dumpPage = ctx->alignedPage;
    return true;
}

}  // namespace

NTSTATUS mdcInitialize() {
    MDC_CONTEXT* ctx = nullptr;
    OS_MEM_ALLOC(&ctx, sizeof(MDC_CONTEXT), 0, PoolTag("_U30"));
    if (ctx == nullptr) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Zeroing leaves all slots empty and the callback unregistered.
    std::memset(ctx, 0, sizeof *ctx);
    g_mdc = ctx;
    return STATUS_SUCCESS;
}

void mdcGetContext(MDC_CONTEXT** context) {
    if (context != nullptr) *context = g_mdc;
}

// Clears a slot only if it still belongs to the caller, so a component going away cannot wipe a
// successor's entry. The collector pointer is compared with the live context before it is read,
// because it may outlast the context.
void mdcReleaseSlot(MDC_CONTEXT* collector, ULONG slot, PVOID userData) {
    MDC_CONTEXT* live = nullptr;
    mdcGetContext(&live);
    if (collector != nullptr && collector == live && slot < MDC_NUM_SLOTS &&
        collector->slots[slot].userData == userData)
        collector->slots[slot] = MDC_SLOT{};
}

NTSTATUS mdcRegisterMinidumpCallback(UCHAR enabled) {
    MDC_CONTEXT* ctx = g_mdc;
    if (ctx == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    ctx->registered = enabled;
    if (!enabled) return STATUS_SUCCESS;
    if (!mdcAllocPageAlignedMem(ctx)) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The page is cleared before the callback can run, because it is handed to the system as dump
    // data.
    std::memset(ctx->dumpPage, 0, MDC_PAGE_SIZE);
    if (!KeRegisterBugCheckReasonCallback(&ctx->callbackRecord, mdcBugCheckCallback,
                                          KbCallbackSecondaryDumpData,
                                          reinterpret_cast<const UCHAR*>(MDC_COMPONENT_NAME))) {
        LOG_TRACE();
        OS_MEM_FREE(ctx->dumpBuffer, MDC_BUFFER_SIZE, 0);
        // Clearing registered as well keeps a later deregistration from freeing the buffer a
        // second time.
        ctx->dumpBuffer = ctx->alignedPage = ctx->dumpPage = nullptr;
        ctx->registered = 0;
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Frees the context along with the registration, so mdcInitialize must run again before another
// registration. The callback is removed first, as it uses both the page and the context.
void mdcDeRegisterMinidumpCallback() {
    MDC_CONTEXT* ctx = g_mdc;
    if (ctx == nullptr) return;
    if (ctx->registered) {
        KeDeregisterBugCheckReasonCallback(&ctx->callbackRecord);
        OS_MEM_FREE(ctx->dumpBuffer, MDC_BUFFER_SIZE, 0);
    }
    OS_MEM_FREE(ctx, sizeof(MDC_CONTEXT), 0);
    g_mdc = nullptr;
}

// Runs at the highest IRQL during a bug check: no locks, no allocation.
void mdcBugCheckCallback(KBUGCHECK_CALLBACK_REASON, KBUGCHECK_REASON_CALLBACK_RECORD*,
                         PVOID reasonSpecificData, ULONG reasonSpecificDataLength) {
    MDC_CONTEXT* ctx = g_mdc;
    // The record's size is the platform's own (it holds pointers).
    if (ctx == nullptr || reasonSpecificData == nullptr ||
        reasonSpecificDataLength != sizeof(KBUGCHECK_SECONDARY_DUMP_DATA) ||
        ctx->dumpPage == nullptr)
        return;
    auto* data = static_cast<KBUGCHECK_SECONDARY_DUMP_DATA*>(reasonSpecificData);
    data->Guid = MDC_NETWORK_ADAPTER_CLASS_GUID;
    // Data is collected only while no output buffer is set. A later call whose OutBuffer equals
    // InBuffer gets the same page again without running the providers twice; any other buffer is
    // left untouched.
    if (data->OutBuffer == nullptr) {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        ctx->dumpTime = static_cast<ULONG>(now.QuadPart / 10000);
        mdcCollectProviders(data);
    } else if (data->OutBuffer != data->InBuffer) {
        return;
    }
    data->OutBuffer = ctx->dumpPage;
    // The page's first two bytes hold its total length, written by mdcCollectProviders.
    data->OutBufferLength = leRead16(ctx->dumpPage);
}

// Lays out the page as a 16-bit total length followed by records, each with a head of id, length
// and a zero word before its data. Both the page size and the system's MaximumAllowed bound the
// result.
void mdcCollectProviders(KBUGCHECK_SECONDARY_DUMP_DATA* data) {
    MDC_CONTEXT* ctx = g_mdc;
    if (ctx == nullptr || data == nullptr || ctx->dumpPage == nullptr) return;
    UCHAR* page = ctx->dumpPage;
    const ULONG allowed = data->MaximumAllowed;
    // The total counts its own two bytes, so an empty collection reports length 2.
    ULONG total = sizeof(USHORT);
    leWrite16(page, static_cast<USHORT>(total));
    for (ULONG id = 0; id < MDC_NUM_PROVIDERS; ++id) {
        const MDC_PROVIDER& p = kProviders[id];
        const ULONG offset = total + MDC_RECORD_HEAD;
        // Leaves when no data byte would fit after a head; this also keeps the subtractions below
        // from wrapping.
        if (offset >= allowed || offset >= MDC_PAGE_SIZE) break;
        ULONG length = allowed - offset < MDC_PAGE_SIZE - offset ? allowed - offset
                                                                 : MDC_PAGE_SIZE - offset;
        if (p.maximum != 0 && p.maximum < length) length = p.maximum;
        ULONG n = prvRunProvider(ctx, p, page + offset, length);
        if (n > length) n = length;  // never count more than the provider was offered
        // The total has not moved, so the next provider reuses this space and no empty record
        // appears.
        if (n == 0) continue;
        leWrite16(page + total, static_cast<USHORT>(id));
        leWrite16(page + total + 2, static_cast<USHORT>(n));
        leWrite16(page + total + 4, 0);
        // Grows only by what was written: the dump time, for example, adds 4 bytes plus the head.
        total += n + MDC_RECORD_HEAD;
    }
    // The final length replaces the initial 2 once all providers have run.
    leWrite16(page, static_cast<USHORT>(total));
}
