/*
 * Plays the operating system's side of an NDIS 5.1 miniport's life: load() runs the driver entry
 * and copies the handlers it registered, initialize() obtains the adapter context, and query(),
 * set(), run() and halt() call those handlers with it. Completions do not call back into this
 * class; the simulator logs them, and settle() compares the log sizes with the counts seen before
 * to clear requestPending_ and resetPending_. The calls must come in the order load, initialize,
 * halt, unload, because loaded_ and context_ decide whether a step may run.
 */
#include "host/ndis5host.h"

#include <cstdio>

#include "sim/indications.h"
#include "sim/machine.h"
#include "sim/ndis5.h"
#include "sim/sim.h"

namespace sim {

namespace {

std::string ndis5Hex(ULONG v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", v);
    return b;
}

constexpr uint64_t kNdis5DefaultHangSeconds = 2;
constexpr uint64_t kNdis5TicksPerSecond = 10000000;
// How long the host lets a pended request run before the next one.
constexpr uint64_t kNdis5RequestWaitMs = 10000;

// Counts only this adapter's completions in the shared log. Callers compare the result with an
// earlier count, so growth means that another reset has ended.
size_t ndis5ResetCount(NDIS_HANDLE adapter) {
    size_t n = 0;
    for (const ResetCompletion& r : reset_completions())
        if (r.adapter == adapter) ++n;
    return n;
}

}  // namespace

Ndis5Host::Ndis5Host(DriverEntryFn entry) : entry_(entry) {
    const std::u16string text = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\wavrex5";
    pathText_.assign(text.begin(), text.end());
    pathText_.push_back(0);
    // The lengths are in bytes and Length leaves out the terminator: with 2-byte WCHARs the 59
    // characters give 118, and MaximumLength is 120.
    path_.Length = USHORT(text.size() * sizeof(WCHAR));
    path_.MaximumLength = USHORT(path_.Length + sizeof(WCHAR));
    path_.Buffer = pathText_.data();
}

Ndis5Host::~Ndis5Host() {
    if (context_ != nullptr) halt();
    if (loaded_) unload();
}

NTSTATUS Ndis5Host::load() {
    const NTSTATUS s = entry_(&driver_, &path_);
    add("DriverEntry -> " + ndis5Hex(ULONG(s)));
    const NDIS51_MINIPORT_CHARACTERISTICS* c = ndis5_registered();
    // A success without registered characteristics is turned into STATUS_UNSUCCESSFUL, so loaded_
    // is set only once chars_ holds handlers to call.
    if (s != STATUS_SUCCESS || c == nullptr) return s != STATUS_SUCCESS ? s : STATUS_UNSUCCESSFUL;
    chars_ = *c;
    loaded_ = true;
    return s;
}

NDIS_STATUS Ndis5Host::initialize(const std::vector<NDIS_MEDIUM>& media) {
    if (!loaded_ || context_ != nullptr) {
        detail::report("ndis5-host", "MiniportInitialize without a loaded driver or with an adapter up");
        return NDIS_STATUS_FAILURE;
    }
    adapter_ = test_adapter_handle();
    std::vector<NDIS_MEDIUM> offered = media;
    NDIS_STATUS openError = NDIS_STATUS_SUCCESS;
    UINT selected = 0;
    // The log may already hold entries from before this call, so only a longer log after the
    // handler shows that it set its attributes.
    const size_t attributesBefore = ndis5_attributes().size();
    const NDIS_STATUS s = chars_.InitializeHandler(&openError, &selected, offered.data(), UINT(offered.size()),
                                                   adapter_, ndis5_wrapper_context(adapter_));
    add("MiniportInitialize -> " + ndis5Hex(ULONG(s)) + ", medium " + std::to_string(selected));
    if (s != NDIS_STATUS_SUCCESS) {
        adapter_ = nullptr;
        return s;
    }
    if (selected >= offered.size() || offered[selected] != NdisMedium802_3)
        detail::report("ndis5-host", "the selected medium is not the 802.3 one offered");
    if (ndis5_attributes().size() == attributesBefore) {
        detail::report("ndis5-host", "MiniportInitialize succeeded without NdisMSetAttributesEx");
        return NDIS_STATUS_FAILURE;
    }
    const Ndis5Attributes& a = ndis5_attributes().back();
    context_ = a.context;
    // Seconds become 100-ns units. An interval of 0 falls back to 2 s, which is 20000000 units.
    hangInterval_ = (a.hangSeconds != 0 ? a.hangSeconds : kNdis5DefaultHangSeconds) * kNdis5TicksPerSecond;
    nextHangCheck_ = now() + hangInterval_;
    resetsSeen_ = ndis5ResetCount(adapter_);
    completionsSeen_ = ndis5_set_completions().size() + ndis5_query_completions().size();
    return s;
}

void Ndis5Host::settle() {
    const size_t completions = ndis5_set_completions().size() + ndis5_query_completions().size();
    if (requestPending_ && completions > completionsSeen_) {
        requestPending_ = false;
        add(std::string(requestIsSet_ ? "NdisMSetInformationComplete" : "NdisMQueryInformationComplete"));
    }
    completionsSeen_ = completions;
    const size_t resets = ndis5ResetCount(adapter_);
    if (resetPending_ && resets > resetsSeen_) {
        resetPending_ = false;
        add("NdisMResetComplete -> " + ndis5Hex(ULONG(reset_completions().back().status)));
    }
    resetsSeen_ = resets;
}

NDIS_STATUS Ndis5Host::request(bool isSet, NDIS_OID oid, void* buffer, ULONG length, ULONG* done, ULONG* needed) {
    if (context_ == nullptr) {
        detail::report("ndis5-host", "a request without an adapter up");
        return NDIS_STATUS_FAILURE;
    }
    // NDIS 5 hands a miniport one request at a time.
    if (requestPending_) run_until([this] { settle(); return !requestPending_; }, kNdis5RequestWaitMs);
    // The wait above lasts at most 10 s of virtual time. If the old request still pends, the new
    // one is refused rather than handed over beside it.
    if (requestPending_) {
        detail::report("ndis5-host", "a pended request never completed");
        return NDIS_STATUS_FAILURE;
    }
    const char* name = isSet ? "MiniportSetInformation" : "MiniportQueryInformation";
    const NDIS_STATUS s = isSet ? chars_.SetInformationHandler(context_, oid, buffer, length, done, needed)
                                : chars_.QueryInformationHandler(context_, oid, buffer, length, done, needed);
    add(std::string(name) + " " + ndis5Hex(oid) + " -> " + ndis5Hex(ULONG(s)));
    settle();
    if (s == NDIS_STATUS_PENDING) {
        requestPending_ = true;
        requestIsSet_ = isSet;
    }
    return s;
}

NDIS_STATUS Ndis5Host::query(NDIS_OID oid, void* buffer, ULONG length, ULONG* written, ULONG* needed) {
    return request(false, oid, buffer, length, written, needed);
}

NDIS_STATUS Ndis5Host::set(NDIS_OID oid, void* buffer, ULONG length, ULONG* read, ULONG* needed) {
    return request(true, oid, buffer, length, read, needed);
}

void Ndis5Host::check_for_hang() {
    settle();
    // No hang check while a reset is in progress.
    if (resetPending_ || chars_.CheckForHangHandler == nullptr) return;
    ++hangChecks_;
    const BOOLEAN hang = chars_.CheckForHangHandler(context_);
    add(std::string("MiniportCheckForHang -> ") + (hang ? "TRUE" : "FALSE"));
    if (!hang) return;
    BOOLEAN addressing = FALSE;
    ++resets_;
    const NDIS_STATUS s = chars_.ResetHandler(&addressing, context_);
    add("MiniportReset -> " + ndis5Hex(ULONG(s)) + (addressing ? ", addressing reset" : ""));
    // The mark holds back further hang checks until settle() sees a new reset completion for this
    // adapter.
    if (s == NDIS_STATUS_PENDING) resetPending_ = true;
}

void Ndis5Host::run(uint64_t ms) {
    // Time is kept in 100-ns units while advance_us takes microseconds, hence the factors 10000
    // and 10. With a 2 s interval and the next check due in 2 s, run(5000) checks at 2 s and 4 s
    // and then advances the last second.
    const uint64_t end = now() + ms * 10000;
    while (context_ != nullptr && nextHangCheck_ <= end) {
        if (nextHangCheck_ > now()) advance_us((nextHangCheck_ - now()) / 10);
        check_for_hang();
        nextHangCheck_ += hangInterval_;
    }
    if (end > now()) advance_us((end - now()) / 10);
    settle();
}

void Ndis5Host::halt() {
    if (context_ == nullptr) return;
    chars_.HaltHandler(context_);
    add("MiniportHalt");
    context_ = nullptr;
    adapter_ = nullptr;
    requestPending_ = resetPending_ = false;
}

void Ndis5Host::unload() {
    if (!loaded_) return;
    // The adapter must go first, because its halt handler is part of the driver that is about to
    // be unloaded.
    if (context_ != nullptr) halt();
    W_UNLOAD_HANDLER unload = ndis5_unload_handler();
    if (unload != nullptr) unload(&driver_);
    add("unload");
    loaded_ = false;
}

}  // namespace sim
