// The handlers of the security-association machine's rows.
#include <cstring>

#include "common/mib/mib.h"
#include "common/mib/mibvaltbl.h"
#include "common/utilities/log.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacsecurity/hsecprv.h"

namespace {

// Leaves the BSS table (a handler that sends, posts or takes other locks).
void prvRelease(SA_DISPATCH_RECORD* r) { hSecReleaseRecord(r); }

// Checks the pointers that most handlers here dereference. The entry pointer is not among them, so
// a handler that uses r->entry must test it itself, as prvhSecCheckCckmFastReassoc does.
bool prvOk(SA_DISPATCH_RECORD* r) { return r != nullptr && r->context != nullptr && r->security != nullptr; }

// The candidate again into the same record, then a nested dispatch.
NTSTATUS prvNested(CURRENT_FLOW* flow, SA_DISPATCH_RECORD* r, ULONG event) {
    HSEC_CONTEXT* c = r->context;
    SA_DISPATCH_RECORD again;
    // With no candidate to open, the nested event is dropped and the caller still sees success, so
    // a BSS that has gone away does not fail the outer row.
    if (hSecOpenRecord(c, flow, nullptr, 1, &again) != STATUS_SUCCESS) return STATUS_SUCCESS;
    // The reopened record replaces the caller's whole record, so the flow it carried has to be
    // saved into the new one first.
    again.flow = r->flow;
    *r = again;
    // The event is dispatched on the caller's own record, which now holds the reopened BSS.
    // Nothing here releases it again, so that stays with whoever owns r.
    return hSecSaSetEvt(flow, event, r, nullptr);
}

// The start value 0 has neither mode bit set. A read that stores nothing therefore makes both
// callers choose the event that disables encryption offload.
ULONG prvSafeMode(HSEC_CONTEXT* c) {
    ULONG v = 0;
    mibOrdTblGet(c->pFixedOrdTbl, MIB_ORD_SAFE_MODE_ENABLED, &v);
    return v;
}

// Two independent bits of one value: prvhSecSaCheckForFips tests the first and
// prvhSecSaCheckForGSO the second, so a value of 3 satisfies both.
constexpr ULONG kSafeModeFips = 0x1, kSafeModeOpen = 0x2;

}  // namespace

// Lets a row name a handler that has no side effect and does not fail; the record is left as it
// came.
NTSTATUS hSecNoOpEventHandler(CURRENT_FLOW*, SA_DISPATCH_RECORD*, PVOID) { return STATUS_SUCCESS; }

// The address is copied while the record is still held, because hSecSaRemoveKey runs after the
// release and takes the key table and the context lock itself. Passing false makes it go on to the
// WEP slots after the peer's own keys. r->context is read after the release, so releasing must
// leave that field intact.
NTSTATUS prvhSecSaRemoveAllKeys(CURRENT_FLOW*, SA_DISPATCH_RECORD* r, PVOID) {
    if (!prvOk(r)) return STATUS_WLAN_BAD_PARAMETER;
    UCHAR address[6];
    std::memcpy(address, r->address, 6);
    prvRelease(r);
    return hSecSaRemoveKey(r->context, address, false);
}

// Same order as prvhSecSaRemoveAllKeys, but true stops hSecSaRemoveKey before the shared WEP
// slots, so their install counts stay as they are.
NTSTATUS prvhSecSaRemovePairwiseKey(CURRENT_FLOW*, SA_DISPATCH_RECORD* r, PVOID) {
    if (!prvOk(r)) return STATUS_WLAN_BAD_PARAMETER;
    UCHAR address[6];
    std::memcpy(address, r->address, 6);
    prvRelease(r);
    return hSecSaRemoveKey(r->context, address, true);
}

NTSTATUS prvhSecSaInstallKey(CURRENT_FLOW*, SA_DISPATCH_RECORD* r, PVOID) {
    if (!prvOk(r)) return STATUS_WLAN_BAD_PARAMETER;
    BSS_SECURITY_RECORD copy;
    // hSecSaInstallKey reads the negotiated CKIP bits, the SA mode and the cipher after the
    // release, when r->security is no longer protected by the table's lock. It therefore gets a
    // copy on the stack.
    std::memcpy(&copy, r->security, sizeof copy);
    UCHAR address[6];
    std::memcpy(address, r->address, 6);
    prvRelease(r);
    return hSecSaInstallKey(r->context, address, &copy, true);
}

NTSTATUS prvhSecSaInstallNullKey(CURRENT_FLOW*, SA_DISPATCH_RECORD* r, PVOID) {
    if (!prvOk(r)) return STATUS_WLAN_BAD_PARAMETER;
    // The ciphers and the privacy flag are taken out by value before the release, for the same
    // reason as the address: installing null keys sends requests to the lower MAC and must not run
    // with the BSS table held.
    const HSEC_NULL_KEY_PARAMS p{r->security->authType, r->security->unicastCipher, r->security->multicastCipher, 0};
    const UCHAR privacy = r->security->privacy;
    UCHAR address[6];
    std::memcpy(address, r->address, 6);
    prvRelease(r);
    return hSecSaInstallNullKey(r->context, address, &p, privacy);
}

// Changes slot flags only, so the record stays held. The context lock is thus taken inside the BSS
// table's lock, and code that nests the two has to keep that order.
NTSTATUS hSecSetGlobalKeyRemovable(CURRENT_FLOW*, SA_DISPATCH_RECORD* r, PVOID) {
    if (r == nullptr || r->context == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    hSecMarkGlobalKeysRemovable(r->context);
    return STATUS_SUCCESS;
}

NTSTATUS prvhSecPostEncrReadyEvent(CURRENT_FLOW*, SA_DISPATCH_RECORD* r, PVOID) {
    if (r == nullptr || r->context == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    prvRelease(r);
    // The event joins the running flow when the record has one; otherwise a new flow is started
    // for it. Both happen after the release, since posting can run other handlers.
    if (r->flow != nullptr) return cfCreateAndPostEvent(r->flow, HMAC_EV_ENCRYPTION_READY, 0, nullptr, 0);
    return fpStartFlowWithEvent(r->context->header.fp, HMAC_EV_ENCRYPTION_READY, 0, nullptr, 0);
}

NTSTATUS prvhSecMark1xProfile(CURRENT_FLOW*, SA_DISPATCH_RECORD* r, PVOID) {
    if (r == nullptr || r->context == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    prvRelease(r);
    HSEC_CONTEXT* c = r->context;
    MIB_LOCK_SET set{};
    // The BSS table was left above, before this lock is requested, so the two table locks are not
    // held together.
    if (hSecLockOrdVarTbl(c, MIB_ACCESS_WRITE, &set) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID value = nullptr;
    // A missing active policy is not an error: nothing is marked and the handler still reports
    // success.
    if (mibOrdVarLenTblGet(c->pOrdVarTbl, MIB_VORD_ACTIVE_POLICY, &value) == STATUS_SUCCESS && value != nullptr)
        static_cast<CONNECTION_POLICY*>(value)->dot1xEnable = 1;
    imibReleaseTblLock(c->pMib, &set, MIB_ACCESS_WRITE, __func__);
    return STATUS_SUCCESS;
}

NTSTATUS prvhSecSaCheckForGSO(CURRENT_FLOW* flow, SA_DISPATCH_RECORD* r, PVOID) {
    if (!prvOk(r)) return STATUS_WLAN_BAD_PARAMETER;
    // Read before the release and passed on as an event: with bit 0x2 set, a value of 2 or 3
    // enables encryption offload, while 0 or 1 disables it. prvNested then opens the candidate
    // again for the dispatch.
    const ULONG safe = prvSafeMode(r->context);
    prvRelease(r);
    return prvNested(flow, r,
                     (safe & kSafeModeOpen) ? SA_EVENT_ENABLE_ENCRYPTION_OFFLOAD : SA_EVENT_DISABLE_ENCRYPTION_OFFLOAD);
}

NTSTATUS prvhSecSaCheckForFips(CURRENT_FLOW* flow, SA_DISPATCH_RECORD* r, PVOID extra) {
    if (!prvOk(r)) return STATUS_WLAN_BAD_PARAMETER;
    // This call already releases the record, which is why there is no prvRelease here before
    // prvNested. When it fails, no offload event is raised and the record stays released.
    const NTSTATUS s = prvhSecSaInstallNullKey(flow, r, extra);
    if (s != STATUS_SUCCESS) return s;
    const ULONG safe = prvSafeMode(r->context);
    return prvNested(flow, r,
                     (safe & kSafeModeFips) ? SA_EVENT_ENABLE_ENCRYPTION_OFFLOAD : SA_EVENT_DISABLE_ENCRYPTION_OFFLOAD);
}

NTSTATUS prvhSecRsnaInit(CURRENT_FLOW*, SA_DISPATCH_RECORD* r, PVOID) {
    if (r == nullptr || r->context == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The flag true registers the RSNA handlers and prvhSecRsnaExit passes false to take them
    // away, so the two rows have to stay paired.
    hSecRegisterRsnaHandlers(r->context, true);
    return STATUS_SUCCESS;
}

NTSTATUS prvhSecRsnaExit(CURRENT_FLOW*, SA_DISPATCH_RECORD* r, PVOID) {
    if (r == nullptr || r->context == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    hSecRegisterRsnaHandlers(r->context, false);
    return STATUS_SUCCESS;
}

NTSTATUS prvhSecCckmInit(CURRENT_FLOW*, SA_DISPATCH_RECORD* r, PVOID) {
    if (!prvOk(r)) return STATUS_WLAN_BAD_PARAMETER;
    // The same starting number that prvhSecCheckCckmFastReassoc restores when it finds no valid
    // key; change both together.
    constexpr UCHAR kFirstRequest = 2;
    r->security->cckmRequestNumber = kFirstRequest;
    return STATUS_SUCCESS;
}

NTSTATUS prvhSecCheckCckmFastReassoc(CURRENT_FLOW* flow, SA_DISPATCH_RECORD* r, PVOID) {
    if (!prvOk(r) || r->entry == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HSEC_CONTEXT* c = r->context;
    // The flag is sampled under the context lock and the lock is dropped before the dispatch,
    // since handlers reached from there take it themselves. The BSS record stays held throughout,
    // so r can be passed on without reopening it.
    hSecLock(c);
    const bool valid = c->ccx.cckmKrk.bValid != 0;
    hSecUnlock(c);
    if (valid) {
        r->entry->fastReassociation = 1;
        return hSecSaSetEvt(flow, SA_EVENT_CCKM_FAST, r, nullptr);
    }
    // Without a valid key the fast path is off: the request counter goes back to its start and the
    // machine is told to remove the key.
    r->security->cckmRequestNumber = 2;
    return hSecSaSetEvt(flow, SA_EVENT_REMOVE_KRK, r, nullptr);
}

// ---- Shared-key authentication ------------------------------------------------------------------------------------
// Frame 2's challenge (the element at body offset 6), whole within the body.
NTSTATUS prvhSecAuthRxSeq2Success(CURRENT_FLOW*, SA_DISPATCH_RECORD* r, PVOID extra) {
    if (r == nullptr || r->context == nullptr || extra == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const auto* rx = static_cast<const MGMT_FRAME_RX_RECORD*>(extra);
    // Guarantees that the element's id and length bytes can be read, and that the subtraction in
    // the check below cannot wrap.
    if (rx->body == nullptr || rx->bodyLength < HSEC_AUTH_FIXED + UTIL_IE_HEADER) return STATUS_UNSUCCESSFUL;
    const UCHAR* e = rx->body + HSEC_AUTH_FIXED;
    const ULONG total = UTIL_IE_HEADER + e[1];
    // The element must fit both the received body and the context's buffer. With a two-byte
    // element header, a length byte of 128 gives a total of 130, so a body of at least 136 bytes
    // is needed once the 6 fixed bytes are counted.
    if (e[0] != HSEC_IE_CHALLENGE || total > rx->bodyLength - HSEC_AUTH_FIXED || total > HSEC_CHALLENGE_BYTES)
        return STATUS_UNSUCCESSFUL;
    HSEC_CONTEXT* c = r->context;
    // Bytes and length change together under the lock, so prvhSecAuthTxSeq3 cannot pair a new
    // length with an old text.
    hSecLock(c);
    std::memcpy(c->requesterChallenge.element, e, total);
    c->requesterChallenge.length = total;
    hSecUnlock(c);
    return STATUS_SUCCESS;
}

// Frame 3: protected, the kept challenge after the fixed fields.
NTSTATUS prvhSecAuthTxSeq3(CURRENT_FLOW* flow, SA_DISPATCH_RECORD* r, PVOID extra) {
    if (r == nullptr || r->context == nullptr || extra == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    auto* fill = static_cast<MGMT_FRAME_FILL_CONTEXT*>(extra);
    if (fill->frame.fixedFields == nullptr || fill->frame.fixedFieldsLength < HSEC_AUTH_FIXED) return STATUS_UNSUCCESSFUL;
    HSEC_CONTEXT* c = r->context;
    // Allocated at the full challenge size before the lock is taken, because the real length is
    // known only inside it. prvhSecAuthRxSeq2Success keeps that length within this size.
    auto* element = static_cast<UCHAR*>(cfAllocate(flow, HSEC_CHALLENGE_BYTES));
    if (element == nullptr) return STATUS_UNSUCCESSFUL;
    hSecLock(c);
    const ULONG n = c->requesterChallenge.length;
    std::memcpy(element, c->requesterChallenge.element, n);
    hSecUnlock(c);
    // A length below the element header means that no challenge from frame 2 has been kept, so
    // there is nothing to answer with.
    if (n < UTIL_IE_HEADER) return STATUS_UNSUCCESSFUL;
    // The frame control field is little-endian and the protected bit lies in its high byte, hence
    // the shift by 8 into header[1].
    fill->frame.header[1] |= static_cast<UCHAR>(HSEC_FC_PROTECTED >> 8);
    // The body is cut back to the fixed fields, so the challenge element lands directly behind
    // them and anything placed there earlier is dropped.
    fill->frame.bodyEnd = fill->frame.fixedFields + HSEC_AUTH_FIXED;
    return hmfmAddIeToFill(flow, fill, element);
}

// The responder's frame 2: a fresh challenge, kept for frame 3's compare.
NTSTATUS prvhSecAuthTxSeq2(CURRENT_FLOW* flow, SA_DISPATCH_RECORD* r, PVOID extra) {
    if (r == nullptr || r->context == nullptr || extra == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    auto* fill = static_cast<MGMT_FRAME_FILL_CONTEXT*>(extra);
    if (fill->frame.fixedFields == nullptr || fill->frame.fixedFieldsLength < HSEC_AUTH_FIXED) return STATUS_UNSUCCESSFUL;
    auto* element = static_cast<UCHAR*>(cfAllocate(flow, UTIL_IE_HEADER + HSEC_CHALLENGE_TEXT));
    if (element == nullptr) return STATUS_UNSUCCESSFUL;
    element[0] = HSEC_IE_CHALLENGE;
    element[1] = static_cast<UCHAR>(HSEC_CHALLENGE_TEXT);
    // Fresh text from the system's time and the previous text.
    HSEC_CONTEXT* c = r->context;
    LARGE_INTEGER now{};
    NdisGetCurrentSystemTime(&now);
    ULONGLONG x = static_cast<ULONGLONG>(now.QuadPart) ^ 0x9E3779B97F4A7C15ull;
    hSecLock(c);
    for (ULONG i = 0; i < HSEC_CHALLENGE_TEXT; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Each byte mixes the low byte of x with the same byte of the previous challenge. The old
        // text must therefore still be in place, which is why the copy into the context follows
        // the loop.
        element[UTIL_IE_HEADER + i] = static_cast<UCHAR>(x ^ c->responderChallenge.element[UTIL_IE_HEADER + i]);
    }
    // The whole element is kept, header included, with its length counted the same way, so it
    // matches the layout that goes out in the frame.
    std::memcpy(c->responderChallenge.element, element, UTIL_IE_HEADER + HSEC_CHALLENGE_TEXT);
    c->responderChallenge.length = UTIL_IE_HEADER + HSEC_CHALLENGE_TEXT;
    hSecUnlock(c);
    fill->frame.bodyEnd = fill->frame.fixedFields + HSEC_AUTH_FIXED;
    return hmfmAddIeToFill(flow, fill, element);
}

namespace {
// Writes the status into bytes 4 and 5 of an authentication body, behind algorithm and sequence
// number, low byte first: status 15 becomes 0x0F, 0x00. extra must point at the start of the six
// fixed bytes.
NTSTATUS prvSeq4Status(PVOID extra, USHORT status) {
    if (extra == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    auto* body = static_cast<UCHAR*>(extra);
    body[4] = static_cast<UCHAR>(status);
    body[5] = static_cast<UCHAR>(status >> 8);
    return STATUS_SUCCESS;
}
constexpr USHORT kStatusChallengeFailure = 15;
}  // namespace

// Neither the flow nor the record is used, so this handler works without an open BSS; a null body
// is the one input it refuses.
NTSTATUS prvhSecAuthTxSeq4Success(CURRENT_FLOW*, SA_DISPATCH_RECORD*, PVOID extra) { return prvSeq4Status(extra, 0); }
NTSTATUS prvhSecAuthTxSeq4Fault(CURRENT_FLOW*, SA_DISPATCH_RECORD*, PVOID extra) {
    return prvSeq4Status(extra, kStatusChallengeFailure);
}
