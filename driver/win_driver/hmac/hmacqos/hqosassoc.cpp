// The QoS service and the association: its elements in (re)association
// requests, the EDCA parameters of the response and of later beacons, the
// start and end of QoS with the association, the independent network's
// beacon fill.
#include <cstring>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mibbsstbl.h"
#include "common/utilities/log.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacconnection/hcnct.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacqos/hmacqos.h"
#include "hmac/hmacqos/hqosts.h"
#include "mmac/mmacal/mmacordinals.h"

namespace {

// Used when a parameter record arrives with a zero AIFSN, so that no access category ends up with
// an interframe space of 0.
constexpr UCHAR kDefaultAifsn[HQOS_NUM_AC] = {3, 7, 2, 2};
// Default TXOP limits in 32-us units by ACI (BE, BK, VI, VO): DSSS/CCK, OFDM.
constexpr USHORT kDefaultTxop[2][HQOS_NUM_AC] = {{0, 0, 188, 102}, {0, 0, 94, 47}};
constexpr ULONG kCapabilityAt = 10;  // the capability field in a beacon body
// The capability field opens an association request body, whereas a beacon puts 10 bytes of
// timestamp and beacon interval before it.
constexpr ULONG kAssocCapabilityAt = 0;
// The one termination kind that makes hqosHandleConnectionTerminated stamp linkLossTime.
constexpr ULONG kTerminationLinkLoss = 11;
// Length byte of a WMM information element, which excludes the id and length bytes: 3 OUI bytes,
// type, subtype, version and QoS info.
constexpr UCHAR kWmmInfoBody = 7;
// All four per-category U-APSD flags together, 0x08 | 0x04 | 0x02 | 0x01.
constexpr UCHAR kQosInfoAllAcs = 0x0F;
constexpr UCHAR kApsdAcFlag[HQOS_NUM_AC] = {0x08, 0x04, 0x02, 0x01};  // ApsdTriggerQueues bits BE, BK, VI, VO
// Indexed by ACI, gives the record position in the OID: best effort has ACI 0 and goes to record
// 1, background has ACI 1 and goes to record 0.
constexpr ULONG kOidRecordOfAc[HQOS_NUM_AC] = {1, 0, 2, 3};  // the OID carries BK, BE, VI, VO

// Reads a little-endian value byte by byte, so p needs no alignment; the bytes 0x31 0x04 give
// 0x0431.
USHORT prvGet16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }

// Takes the first element held in a slot; callers treat null as the element being absent.
UCHAR* prvFirst(IE_DESC* table, ULONG slot) { return utilGetIePtrAtIeDescOffset(table, slot, 0); }

// The length check comes before the compares because they read up to e[7], which is six body
// bytes. The QoS info at e[8] is not covered, so a caller that reads it must check for a body of
// at least 7.
bool prvIsWmm(const UCHAR* e, UCHAR subtype) {
    return e != nullptr && e[0] == UTIL_IE_ID_VENDOR && e[1] >= 6 && std::memcmp(e + 2, UTIL_OUI_WFA, 3) == 0 &&
           e[5] == HQOS_WMM_OUI_TYPE && e[6] == subtype && e[7] == HQOS_WMM_VERSION;
}

// The candidate's or the active BSS entry under the BSS-table lock (the
// context lock first when asked); null, and nothing held, without one.
HMAC_BSS_ENTRY* prvLockEntry(HQOS_CONTEXT* c, MIB_LOCK_SET* set, bool contextLock, bool candidate) {
    *set = MIB_LOCK_SET{};
    // Needed by a caller that changes context fields or station records while it reads the entry.
    if (contextLock) set->extraLock = &c->lock;
    set->bssTbl = c->bssTbl;
    if (imibAquireTblLock(c->mib, set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS) return nullptr;
    PVOID field = nullptr;
    const NTSTATUS s = candidate ? mibBssTblGetCandidateFld(c->bssTbl, MIB_BSS_FLD_POLICY, &field)
                                 : mibBssTblGetActiveFld(c->bssTbl, MIB_BSS_FLD_POLICY, &field);
    // Success with a null field counts as a failure too. The lock is released here, so a caller
    // must not call prvUnlockEntry after a null result.
    if (s != STATUS_SUCCESS || field == nullptr) {
        imibReleaseTblLock(c->mib, set, MIB_ACCESS_READ, __func__);
        LOG_TRACE();
        return nullptr;
    }
    // The pointer is meant for use while the lock is held; callers copy out what they need before
    // prvUnlockEntry.
    return static_cast<HMAC_BSS_ENTRY*>(field);
}

// Takes the same set that prvLockEntry filled, since the set names the locks to release.
void prvUnlockEntry(HQOS_CONTEXT* c, MIB_LOCK_SET* set) { imibReleaseTblLock(c->mib, set, MIB_ACCESS_READ, __func__); }

// The 40-byte parameters record for the lower MAC.
void prvBuildParameters(const HQOS_CONTEXT* c, UCHAR uapsd, HQOS_QOS_PARAMETERS_OID* p) {
    // The whole record goes to the lower MAC, so bytes that are not assigned below must be zero
    // rather than leftover memory.
    std::memset(p, 0, sizeof *p);
    for (ULONG ac = 0; ac < HQOS_NUM_AC; ++ac) p->ac[kOidRecordOfAc[ac]] = c->acParams[ac];
    p->qosInfo = c->qosInfo;
    p->uapsd = uapsd;
}

// Copies the context's parameters under the context lock and calls the lower MAC only after
// releasing it. It takes that lock itself, so callers release theirs first.
NTSTATUS prvSetParameters(HQOS_CONTEXT* c, CURRENT_FLOW* flow, UCHAR uapsd) {
    auto* p = static_cast<HQOS_QOS_PARAMETERS_OID*>(cfAllocate(flow, sizeof(HQOS_QOS_PARAMETERS_OID)));
    if (p == nullptr) return STATUS_UNSUCCESSFUL;
    hqosLock(c);
    prvBuildParameters(c, uapsd, p);
    hqosUnlock(c);
    ULONG read = 0, needed = 0;
    const NTSTATUS s = hmacAlPtSetInformation(c->header.fp, OID_ZWLAN_QOS_PARAMETERS, p, sizeof *p, &read, &needed);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

// The entry's U-APSD byte: the access point's QoS info offers U-APSD.
UCHAR prvEntryUapsd(HMAC_BSS_ENTRY* e) {
    // The QoS info of a WMM element decides when there is one, even if it says no; the APSD bit of
    // the beacon's capability field counts only without such an element. The caller holds the
    // BSS-table lock.
    UCHAR info = 0;
    if (prvGetWmmQosInfoFromWmmIeDesc(&e->ieMap[UTIL_IE_SLOT_WMM], &info) == STATUS_SUCCESS)
        return (info & HQOS_QOSINFO_UAPSD) ? 1 : 0;
    USHORT capability = prvGet16(e->fixedFields + kCapabilityAt);
    return (capability & HQOS_CAP_APSD) ? 1 : 0;
}

USHORT prvEntryCapability(const HMAC_BSS_ENTRY* e) { return prvGet16(e->fixedFields + kCapabilityAt); }

// A row that cannot be read gives the fallback, so callers have no failure to handle.
ULONG prvReg(HQOS_CONTEXT* c, ULONG row, ULONG fallback) {
    ULONG v = fallback;
    return mibRegTblGet(c->regTbl, row, &v) == STATUS_SUCCESS ? v : fallback;
}

NTSTATUS prvSetLowerOrdinal(HQOS_CONTEXT* c, ULONG ordinal, ULONG value) {
    return hmacAlPtSetOrdinal(c->header.fp, ordinal, 0, &value, sizeof value);
}

}  // namespace

// The QoS capability bits of a capability field.
NTSTATUS prvhQoSFillQosCapabiliies(HQOS_CONTEXT* c, UCHAR* field) {
    // With TGE QoS switched off the field stays as it is and the result is still success; only an
    // unreadable registry row is a failure. The block-ack and APSD bits are never set without the
    // QoS bit.
    ULONG tge = 0;
    if (mibRegTblGet(c->regTbl, HMAC_REG_TGE_ENABLE_BITS, &tge) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if ((tge & HQOS_TGE_QOS) == 0) return STATUS_SUCCESS;
    // Read, extended and written back, so capability bits that others have already set in the
    // frame survive.
    USHORT capability = prvGet16(field);
    capability |= HQOS_CAP_QOS;
    if (tge & HQOS_TGE_DELAYED_BA) capability |= HQOS_CAP_DELAYED_BA;
    if (tge & HQOS_TGE_IMMEDIATE_BA) capability |= HQOS_CAP_IMMEDIATE_BA;
    if (tge & HQOS_TGE_APSD) capability |= HQOS_CAP_APSD;
    // Copied as bytes because the field lies inside a frame body and may be unaligned.
    std::memcpy(field, &capability, sizeof capability);
    return STATUS_SUCCESS;
}

// ---- Elements ------------------------------------------------------------------------------------------
BOOLEAN hQosWmmHasWmmIeWithSubType(IE_DESC* list, UCHAR subtype, UCHAR** element) {
    // Finds the first element of the subtype. The output pointer is written only on a match, so a
    // caller that tests it afterwards must set it to null beforehand.
    if (list == nullptr) return FALSE;
    for (IE_DESC_NODE* n = list->head; n != nullptr; n = n->next)
        if (prvIsWmm(n->ie, subtype)) {
            if (element != nullptr) *element = n->ie;
            return TRUE;
        }
    return FALSE;
}

// Accepts an information or a parameter element, whichever comes first in the list, because both
// carry the QoS info at e[8]. An element with a body under 7 bytes is passed over and the search
// goes on.
NTSTATUS prvGetWmmQosInfoFromWmmIeDesc(IE_DESC* list, UCHAR* qosInfo) {
    if (list == nullptr || qosInfo == nullptr) return STATUS_UNSUCCESSFUL;
    for (IE_DESC_NODE* n = list->head; n != nullptr; n = n->next) {
        const UCHAR* e = n->ie;
        if ((prvIsWmm(e, HQOS_WMM_INFO) || prvIsWmm(e, HQOS_WMM_PARAM)) && e[1] >= kWmmInfoBody) {
            *qosInfo = e[8];
            return STATUS_SUCCESS;
        }
    }
    return STATUS_UNSUCCESSFUL;
}

// Decodes four 4-byte records into acParams, placed by the ACI each record names. For example 03
// A4 00 00 is ACI 0 with AIFSN 3, cwMin 2^4 - 1 = 15, cwMax 2^10 - 1 = 1023 and no TXOP limit. If
// an ACI repeats, the later record wins; an ACI that is not named keeps what the caller put there,
// so callers zero the array first.
void prvhqosParseAcParamRecords(const UCHAR* records, HQOS_AC_PARAMS* acParams) {
    for (ULONG i = 0; i < HQOS_NUM_AC; ++i) {
        const UCHAR* r = records + 4 * i;
        UCHAR aciAifsn = r[0];
        const ULONG aci = (aciAifsn >> 5) & 3;
        // Only the low four bits are replaced; the ACI and the admission-control bit above them
        // stay. A fourth record starting with 0x60 becomes 0x62.
        if ((aciAifsn & 0x0F) == 0) aciAifsn = static_cast<UCHAR>((aciAifsn & 0xF0) | kDefaultAifsn[i]);
        HQOS_AC_PARAMS& p = acParams[aci];
        p.aciAifsn = aciAifsn;
        p.spare = 0;
        // The limit is sent in units of 32 us, so a shift by 5 gives microseconds: 94 becomes
        // 3008.
        p.txopUs = static_cast<USHORT>(prvGet16(r + 2) << 5);
        p.cwMax = static_cast<USHORT>((1u << (r[1] >> 4)) - 1);
        p.cwMin = static_cast<USHORT>((1u << (r[1] & 0x0F)) - 1);
        // Keeps cwMin <= cwMax even when the record's exponents are the wrong way round.
        if (p.cwMax < p.cwMin) p.cwMax = p.cwMin;
    }
}

// An EDCA parameter set shorter than its 18 bytes is not read.
NTSTATUS prvhqosParseEdcaParamSet(IE_DESC* table, UCHAR* qosInfo, HQOS_AC_PARAMS* acParams) {
    // An element without its one body byte is treated as absent, so the QoS info may then come
    // from the EDCA element instead.
    const UCHAR* capability = prvFirst(table, utilIeSlotOfId(HQOS_IE_QOS_CAPABILITY));
    if (capability != nullptr && capability[1] < 1) capability = nullptr;
    if (capability != nullptr) *qosInfo = capability[2];
    const UCHAR* edca = prvFirst(table, utilIeSlotOfId(HQOS_IE_EDCA_PARAMS));
    if (edca != nullptr && edca[1] < HQOS_EDCA_BODY_MIN) {
        LOG_TRACE();
        edca = nullptr;
    }
    if (edca != nullptr) {
        // Skips the id and length bytes, then the QoS info and the reserved byte, to reach the
        // first record.
        prvhqosParseAcParamRecords(edca + 2 + 2, acParams);
        if (capability == nullptr) *qosInfo = edca[2];
        return STATUS_SUCCESS;
    }
    // With only the QoS capability element the caller gets a QoS info, and so a parameter-set
    // count, but acParams is untouched. The separate status lets the beacon handler tell this from
    // having nothing at all.
    return capability != nullptr ? HQOS_STATUS_CAPABILITY_ONLY : STATUS_UNSUCCESSFUL;
}

// The first WMM parameter element; one shorter than its 24 bytes is not read.
static NTSTATUS prvWmmParams(IE_DESC* list, ULONG* count, HQOS_AC_PARAMS* acParams, UCHAR* qosInfo) {
    UCHAR* e = nullptr;
    // The pointer is read only after a match, when it is not null. A first parameter element that
    // is too short ends the attempt; later ones are not tried.
    if (!hQosWmmHasWmmIeWithSubType(list, HQOS_WMM_PARAM, &e) || e[1] < HQOS_WMM_PARAM_BODY_MIN) {
        if (e != nullptr) LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Skips the 2 header bytes and 8 body bytes: OUI, type, subtype, version, QoS info and a
    // reserved byte.
    prvhqosParseAcParamRecords(e + 2 + 8, acParams);
    if (qosInfo != nullptr) *qosInfo = e[8];
    if (count != nullptr) *count = e[8] & HQOS_QOSINFO_COUNT;
    return STATUS_SUCCESS;
}

// Tells by its status whether the entry has a usable WMM parameter element, and returns its
// values. The count may be null, acParams may not.
NTSTATUS hQosWmmIsWmmType(HMAC_BSS_ENTRY* entry, ULONG* count, HQOS_AC_PARAMS* acParams) {
    if (entry == nullptr) return STATUS_UNSUCCESSFUL;
    return prvWmmParams(&entry->ieMap[UTIL_IE_SLOT_WMM], count, acParams, nullptr);
}

// Class 0 uses the first row, classes 1 and 2 share the second. The result stays in 32-us units,
// unlike the txopUs of parsed records: voice (ACI 3) in class 0 gives 102, which is 3264 us.
NTSTATUS hQosWmmGetDefaultTxopLimit(ULONG phyClass, ULONG aci, USHORT* txop) {
    if (phyClass > 2 || aci >= HQOS_NUM_AC || txop == nullptr) return STATUS_UNSUCCESSFUL;
    *txop = kDefaultTxop[phyClass == 0 ? 0 : 1][aci];
    return STATUS_SUCCESS;
}

// ---- (Re)association request -----------------------------------------------------------------------------
namespace {

// Collects what the candidate access point offers under the BSS-table lock, releases it, and then
// writes into the frame. TGE is used when it is enabled here and the access point shows both the
// capability bit and one of its elements; otherwise WMM is used if enabled and offered; otherwise
// the request carries no QoS.
NTSTATUS prvhqosHandleAssocReqFill(HQOS_CONTEXT* c, CURRENT_FLOW* flow, FP_EVENT* e, bool reassociation) {
    if (e->payload == nullptr || e->length < sizeof(MGMT_FRAME_FILL_CONTEXT)) return STATUS_WLAN_BAD_PARAMETER;
    auto* fill = static_cast<MGMT_FRAME_FILL_CONTEXT*>(e->payload);
    if (fill->frame.fixedFields == nullptr || fill->frame.bodyEnd == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // Cleared before the entry lookup, so a setting from an earlier association does not survive
    // an early return or a request without U-APSD.
    c->uapsdEnabled = 0;
    MIB_LOCK_SET set;
    // The candidate entry is the right one here, because the access point being asked is not yet
    // the active BSS.
    HMAC_BSS_ENTRY* entry = prvLockEntry(c, &set, false, true);
    if (entry == nullptr) return STATUS_UNSUCCESSFUL;
    const ULONG tge = prvReg(c, HMAC_REG_TGE_ENABLE_BITS, 0);
    const USHORT apCapability = prvEntryCapability(entry);
    const bool tgeElements = prvFirst(entry->ieMap, utilIeSlotOfId(HQOS_IE_QOS_CAPABILITY)) != nullptr ||
                             prvFirst(entry->ieMap, utilIeSlotOfId(HQOS_IE_EDCA_PARAMS)) != nullptr;
    IE_DESC* wmm = &entry->ieMap[UTIL_IE_SLOT_WMM];
    const bool hasWmm = hQosWmmHasWmmIeWithSubType(wmm, HQOS_WMM_PARAM, nullptr) ||
                        hQosWmmHasWmmIeWithSubType(wmm, HQOS_WMM_INFO, nullptr);
    const bool hasSa = hQosWmmHasWmmIeWithSubType(wmm, HQOS_WMM_SA, nullptr);
    UCHAR apInfo = 0;
    const bool apInfoKnown = prvGetWmmQosInfoFromWmmIeDesc(wmm, &apInfo) == STATUS_SUCCESS;
    HQOS_AC_PARAMS apAc[HQOS_NUM_AC] = {};
    UCHAR apAcInfo = 0;
    // The access categories matter only to the TSPECs of a reassociation. If the element cannot be
    // read they stay zero.
    if (reassociation) prvWmmParams(wmm, nullptr, apAc, &apAcInfo);
    prvUnlockEntry(c, &set);

    NTSTATUS result = STATUS_SUCCESS;
    if ((c->enabledQosProtocols & HQOS_QOS_PROTOCOL_TGE) && (apCapability & HQOS_CAP_QOS) && tgeElements) {
        result = prvhQoSFillQosCapabiliies(c, fill->frame.fixedFields + kAssocCapabilityAt);
        IE_DESC* list = &fill->frame.ieTable[utilIeSlotOfId(HQOS_IE_QOS_CAPABILITY)];
        const bool apsd = (apCapability & HQOS_CAP_APSD) && (tge & HQOS_TGE_APSD);
        UCHAR element[3] = {HQOS_IE_QOS_CAPABILITY, 1, static_cast<UCHAR>(apsd ? kQosInfoAllAcs : 0)};
        // An element already in the frame is updated in place, as adding another would send the
        // element twice.
        if (UCHAR* existing = prvFirst(fill->frame.ieTable, utilIeSlotOfId(HQOS_IE_QOS_CAPABILITY))) {
            if (existing[1] >= 1) existing[2] = element[2];
        } else if (list != nullptr && hmfmAddIeToFill(flow, fill, element) != STATUS_SUCCESS) {
            LOG_TRACE();
        }
        if (apsd) c->uapsdEnabled = 1;
    } else if ((c->enabledQosProtocols & HQOS_QOS_PROTOCOL_WMM) && hasWmm) {
        UCHAR info = 0;
        if (apInfoKnown && (apInfo & HQOS_QOSINFO_UAPSD) && (tge & HQOS_TGE_APSD)) {
            // An unreadable row gives 15, all four categories. The registry bits run from best
            // effort upwards while the element's flags run the other way, hence the table: 0x5,
            // best effort and video, becomes 0x08 | 0x02 = 0x0A.
            const ULONG queues = prvReg(c, HMAC_REG_APSD_TRIGGER_QUEUES, 15);
            for (ULONG ac = 0; ac < HQOS_NUM_AC; ++ac)
                if (queues & (1u << ac)) info |= kApsdAcFlag[ac];
            c->uapsdEnabled = 1;
        }
        const UCHAR element[9] = {UTIL_IE_ID_VENDOR, kWmmInfoBody, 0x00, 0x50, 0xF2, HQOS_WMM_OUI_TYPE,
                                  HQOS_WMM_INFO, HQOS_WMM_VERSION, info};
        result = hmfmAddIeToFill(flow, fill, element);
        // The second element is sent only to an access point whose own entry has one of that
        // subtype.
        if (result == STATUS_SUCCESS && hasSa) {
            const UCHAR sa[9] = {UTIL_IE_ID_VENDOR, kWmmInfoBody, 0x00, 0x50, 0xF2, HQOS_WMM_OUI_TYPE,
                                 HQOS_WMM_SA, HQOS_WMM_VERSION, 0};
            result = hmfmAddIeToFill(flow, fill, sa);
        }
        // A reassociation carries the streams moved back at the connection loss.
        if (result == STATUS_SUCCESS && reassociation) result = prvAddTspecInReassociation(c, flow, apAc, fill);
    }
    // A failure to add elements is logged only, and the handler still reports success.
    if (result != STATUS_SUCCESS) LOG_TRACE();
    // Written on each pass through here, also with 0, so the lower MAC does not keep the setting
    // of an earlier association.
    prvSetLowerOrdinal(c, MIB_ORD_APSD_ENABLED, c->uapsdEnabled);
    return STATUS_SUCCESS;
}

}  // namespace

HQOS_HANDLER(hqosHandleAssocReqFill) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return prvhqosHandleAssocReqFill(hqosContext(service), flow, event, false);
}

// Differs from the association request in that the WMM branch also adds the TSPECs of the kept
// streams.
HQOS_HANDLER(hqosHandleReAssocReqFill) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return prvhqosHandleAssocReqFill(hqosContext(service), flow, event, true);
}

// ---- Response, success, termination ------------------------------------------------------------------------
namespace {

// Stores the negotiated parameters, then passes them on by ordinal, event and OID. The state
// becomes only NEGOTIATED here; hqosHandleAssociationSuccess turns it into ACTIVE.
NTSTATUS prvGetReadyForActiveQos(HQOS_CONTEXT* c, CURRENT_FLOW* flow, ULONG mode, const HQOS_AC_PARAMS* acParams,
                                 UCHAR qosInfo, const MIB_BSS_KEY* key) {
    hqosLock(c);
    c->paramSetCount = qosInfo & HQOS_QOSINFO_COUNT;
    c->qosState = HQOS_STATE_NEGOTIATED;
    c->qosMode = mode;
    c->reservedWord = 0;
    std::memcpy(c->acParams, acParams, sizeof c->acParams);
    c->qosInfo = qosInfo;
    // Released before the BSS-table lock is taken, because prvLockEntry takes the two in the order
    // context lock, then table lock, as one set.
    hqosUnlock(c);
    mibOrdTblSet(c->ordTbl, MIB_ORD_QOS_MODE, mode);
    UCHAR uapsd = 0;
    NTSTATUS lookup = STATUS_SUCCESS;
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    if (imibAquireTblLock(c->mib, &set, MIB_ACCESS_READ, __func__) == STATUS_SUCCESS) {
        PVOID field = nullptr;
        lookup = mibBssTblGetFieldByBssKey(c->bssTbl, key, MIB_BSS_FLD_POLICY, &field);
        if (lookup == STATUS_SUCCESS && field != nullptr) uapsd = prvEntryUapsd(static_cast<HMAC_BSS_ENTRY*>(field));
        imibReleaseTblLock(c->mib, &set, MIB_ACCESS_READ, __func__);
    }
    // The event gets its own copy in flow memory, since acParams points to an array on the
    // caller's stack.
    auto* pan = static_cast<HQOS_AC_PARAMS*>(cfAllocate(flow, sizeof c->acParams));
    NTSTATUS posted = STATUS_UNSUCCESSFUL;
    if (pan != nullptr) {
        std::memcpy(pan, acParams, sizeof c->acParams);
        posted = cfCreateAndPostEvent(flow, HMAC_EV_PAN_QOS_ACTIVE, 0, pan, sizeof c->acParams);
    }
    // The statuses are combined with OR, so any failure makes the result nonzero, but the value
    // need not be one particular status code. The parameters are still sent when the lookup or the
    // post has failed.
    return lookup | posted | prvSetParameters(c, flow, uapsd);
}

}  // namespace

namespace {
// Compared with the high four bits of the first frame byte: 0x30 >> 4 is 3.
constexpr ULONG kSubtypeReassocResponse = 3;

// The streams of the AP's record that a WMM TSPEC of the reassociation
// response confirms, by access category.
void prvhqosMarkTsAdmittedInAssoc(HQOS_CONTEXT* c, IE_DESC* wmm) {
    hqosLock(c);
    QOS_STA_RECORD* ap = nullptr;
    // Without a record for the access point there are no streams to mark, and the loop below does
    // not run.
    if (prvFindOrAddSta(c, c->apAddress, &ap, nullptr) != STATUS_SUCCESS) ap = nullptr;
    for (const IE_DESC_NODE* node = ap != nullptr && wmm != nullptr ? wmm->head : nullptr; node != nullptr;
         node = node->next) {
        const UCHAR* e = node->ie;
        // A body of 61 bytes is 6 bytes of OUI, type, subtype and version plus the 55-byte TSPEC
        // that starts at e + 8.
        if (e == nullptr || e[1] < 61 || e[2] != 0x00 || e[3] != 0x50 || e[4] != 0xF2 || e[5] != 2 || e[6] != HQOS_WMM_TSPEC)
            continue;
        const UCHAR* t = e + 8;
        const ULONG up = hqosTsid(t);
        // The value indexes the table from user priority to access category, which is meant for
        // priorities 0 to 7.
        if (up >= 8) continue;
        const ULONG slot = prvhqosDirToSlot(hqosDirection(t));
        // The match is by category and direction, not by stream id, so one TSPEC can mark several
        // streams. The marks wait for hqosHandleAssociationSuccess.
        for (ULONG k = 0; k < 8; ++k) {
            const QOS_TS_RECORD& r = ap->tid[k].ts[slot];
            if (r.state != QOS_TS_STATE_IDLE && hqosAcOfUp(r.userPriority) == g_hqosUpToAc[up]) c->tsAdmittedInAssoc[k] = 1;
        }
    }
    hqosUnlock(c);
}
}  // namespace

// Chooses the QoS mode from the response and prepares the context with its parameters. TGE comes
// first, and once it is chosen a failed parse ends the handler; WMM is not tried instead.
HQOS_HANDLER(hqosHandleActionOnAssocRespReceived) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    if (event->payload == nullptr || event->length < sizeof(HCNCT_ACTION_ON_ASSOC)) return STATUS_WLAN_BAD_PARAMETER;
    const auto* a = static_cast<const HCNCT_ACTION_ON_ASSOC*>(event->payload);
    auto* r = static_cast<MGMT_FRAME_RX_RECORD*>(a->response);
    if (r == nullptr || r->body == nullptr || r->bodyLength < sizeof(HCNCT_ASSOC_RESP_FIXED))
        return STATUS_WLAN_BAD_PARAMETER;
    HCNCT_ASSOC_RESP_FIXED fixed;
    std::memcpy(&fixed, r->body, sizeof fixed);
    // A refused association has no QoS to set up, which is not an error, and the context stays as
    // it was.
    if (fixed.status != 0) return STATUS_SUCCESS;
    HQOS_AC_PARAMS ac[HQOS_NUM_AC] = {};
    UCHAR info = 0;
    ULONG mode = 0;
    if ((c->enabledQosProtocols & HQOS_QOS_PROTOCOL_TGE) && (fixed.capability & HQOS_CAP_QOS)) {
        const UCHAR* load = prvFirst(r->ieTable, utilIeSlotOfId(HQOS_IE_QBSS_LOAD));
        if (load != nullptr && load[1] >= HQOS_QBSS_LOAD_BODY_MIN) {
            hqosLock(c);
            std::memcpy(c->qbssLoad, load, HQOS_QBSS_LOAD_BYTES);
            hqosUnlock(c);
        }
        const NTSTATUS s = prvhqosParseEdcaParamSet(r->ieTable, &info, ac);
        // A response with only the QoS capability element returns here as well, because there are
        // no access-category parameters to apply; the state then does not become NEGOTIATED.
        if (s != STATUS_SUCCESS) return s;
        mode = HQOS_MODE_TGE;
    } else {
        if ((c->enabledQosProtocols & HQOS_QOS_PROTOCOL_WMM) == 0) return STATUS_UNSUCCESSFUL;
        const NTSTATUS s = prvWmmParams(&r->ieTable[UTIL_IE_SLOT_WMM], nullptr, ac, &info);
        if (s != STATUS_SUCCESS) return s;
        mode = HQOS_MODE_WMM;
        UCHAR* sa = nullptr;
        // The body is checked for 7 bytes because the subtype match guarantees only 6 and e[8] is
        // read next.
        if (hQosWmmHasWmmIeWithSubType(&r->ieTable[UTIL_IE_SLOT_WMM], HQOS_WMM_SA, &sa) && sa[1] >= kWmmInfoBody) {
            mode = HQOS_MODE_WMM_SA;
            info = sa[8];
        }
    }
    const NTSTATUS s = prvGetReadyForActiveQos(c, flow, mode, ac, info, &a->key);
    // Only a reassociation request carried TSPECs, so only its response can confirm streams.
    if (r->frame != nullptr && (r->frame[0] >> 4) == kSubtypeReassocResponse) prvhqosMarkTsAdmittedInAssoc(c, &r->ieTable[UTIL_IE_SLOT_WMM]);
    return s;
}

// Completes the association. On a change of access point it first carries the kept streams over,
// then drops the records of other peers, and last either activates QoS or clears its streams. An
// independent network skips the negotiation.
HQOS_HANDLER(hqosHandleAssociationSuccess) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    MIB_LOCK_SET set;
    const HMAC_BSS_ENTRY* entry = prvLockEntry(c, &set, false, false);
    if (entry == nullptr) return STATUS_UNSUCCESSFUL;
    UCHAR bssid[6];
    // Copied while the lock is held, since the entry must not be used after prvUnlockEntry.
    std::memcpy(bssid, entry->key.bssid, sizeof bssid);
    const bool infrastructure = entry->mode == HMAC_BSS_MODE_ESS;
    const ULONG entryMode = entry->mode;
    prvUnlockEntry(c, &set);
    static const UCHAR kZero[6] = {};
    // The streams kept for the previous access point follow the station to the
    // new one, as far as its admission rules allow.
    if (infrastructure && std::memcmp(c->apAddress, kZero, 6) != 0 && std::memcmp(c->apAddress, bssid, 6) != 0) {
        hqosLock(c);
        QOS_STA_RECORD* old = prvhqosFindSta(c, c->apAddress);
        QOS_STA_RECORD* now = nullptr;
        if (old != nullptr && prvFindOrAddSta(c, bssid, &now, nullptr) != STATUS_SUCCESS) now = nullptr;
        const HQOS_AC_PARAMS* ac = c->acParams;
        hqosUnlock(c);
        for (ULONG t = 0; old != nullptr && now != nullptr && t < 8; ++t) {
            // Both directions go through the admission step before the copy below, which takes
            // over only streams that are not idle in the old record.
            prvhqosHandleAcmOnReassoc(c, flow, old, t, 1, ac);
            prvhqosHandleAcmOnReassoc(c, flow, old, t, 0, ac);
            hqosLock(c);
            now->tid[t].ts[1].accessDelay = 0;
            now->tid[t].ts[1].lastMatchTime = 0;
            for (ULONG k = 0; k < 2; ++k)
                if (old->tid[t].ts[k].state != QOS_TS_STATE_IDLE && prvCopyTs(&old->tid[t].ts[k], &now->tid[t].ts[k]) != STATUS_SUCCESS)
                    LOG_TRACE();
            hqosUnlock(c);
        }
        prvHqosResetWirelessMediaTimeData(c);
    }
    // Records of other peers go with their streams.
    prvDeleteTsOfOtherStations(c, bssid);
    // Stored only now, because the code above needs the previous address to find the old record,
    // and the deletion of other stations must come after the copy or the kept streams would be
    // lost.
    std::memcpy(c->apAddress, bssid, sizeof bssid);
    const ULONG tge = prvReg(c, HMAC_REG_TGE_ENABLE_BITS, 0);
    // An event without payload counts as a first association.
    const bool reassociation = event->payload != nullptr && event->length >= 1 && *static_cast<const UCHAR*>(event->payload) != 0;
    if (infrastructure) {
        hqosLock(c);
        // NEGOTIATED means that the response handler accepted the access point's parameters. Any
        // other state is left alone, and the streams are ended below if it is not ACTIVE.
        if (c->qosState == HQOS_STATE_NEGOTIATED) {
            c->qosState = HQOS_STATE_ACTIVE;
            c->linkKind = HQOS_LINK_INFRA;
        }
        const bool active = c->qosState == HQOS_STATE_ACTIVE;
        QOS_STA_RECORD* ap = prvhqosFindSta(c, bssid);
        hqosUnlock(c);
        NTSTATUS result = STATUS_SUCCESS;
        if (active) {
            if (ap != nullptr) hqosTsRenegotiateTs(c, flow, ap);
        } else {
            // Without QoS at the new association the streams cannot go on: they are reported as
            // deleted, and the TSPEC count goes to zero both in the context and in its ordinal.
            if (ap != nullptr) hqosTsNotifyDelAllTs(c, flow, ap, HQOS_TS_REASON_END);
            c->numTspecs = 0;
            mibOrdTblSet(c->ordTbl, MIB_ORD_NUM_OF_TSPECS, 0);
            result = prvhqosSendPowerMgmtOid(c);
        }
        if (reassociation) {
            // The streams the reassociation response admitted.
            for (ULONG t = 0; ap != nullptr && t < 8; ++t) {
                if (!c->tsAdmittedInAssoc[t]) continue;
                ULONG slot = 0;
                hqosLock(c);
                // The mark was made from the response; whether the record still holds such a
                // stream is looked up again here, and without one nothing is completed.
                const bool held = prvhqosGetStreamDirection(ap, t, &slot) == STATUS_SUCCESS;
                const ULONG dir = held ? hqosDirection(ap->tid[t].ts[slot].tspec) : 0;
                const ULONG tsid = held ? hqosTsid(ap->tid[t].ts[slot].tspec) : 0;
                if (held) ap->tid[t].ts[slot].state = QOS_TS_STATE_PENDING;
                hqosUnlock(c);
                // Follows the path of a granted ADDTS request, after the stream was set to
                // pending. The id gets bit 3 set, so 5 is passed as 13.
                if (held) prvtsOnAddtsStatusSuccess(c, flow, tsid | 8, dir, ap, true, nullptr, bssid, nullptr, 0);
            }
            // Cleared so that these marks do not admit streams at the next reassociation.
            std::memset(c->tsAdmittedInAssoc, 0, sizeof c->tsAdmittedInAssoc);
            prvHqosResetWirelessMediaTimeData(c);
        }
        return result;
    }
    // Here no association response brings parameters, so the state goes straight to ACTIVE or
    // NONE, by the registry and the configured style.
    if ((tge & HQOS_TGE_QOS) && c->ibssQosStyle != 0) {
        c->qosState = HQOS_STATE_ACTIVE;
        c->linkKind = entryMode == HMAC_BSS_MODE_IBSS ? HQOS_LINK_IBSS : HQOS_LINK_THIRD;
    } else {
        c->qosState = HQOS_STATE_NONE;
    }
    return STATUS_SUCCESS;
}

HQOS_HANDLER(hqosHandleConnectionTerminated) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    ULONG read = 0, needed = 0;
    // Puts the lower MAC back to its default parameters. A failure is logged and kept for the
    // result, while the rest of the teardown goes on.
    NTSTATUS result = hmacAlPtSetInformation(service->fp, OID_ZWLAN_QOS_DEFAULT, nullptr, 0, &read, &needed);
    if (result != STATUS_SUCCESS) LOG_TRACE();
    hqosLock(c);
    c->qosState = HQOS_STATE_NONE;
    QOS_STA_RECORD* ap = prvhqosFindSta(c, c->apAddress);
    hqosUnlock(c);
    // Its indications are made without the lock.
    if (ap != nullptr) hqosTsMoveActive2Negotiate(c, flow, ap);
    hqosLock(c);
    // Power save is restored only if QoS traffic had disallowed it; otherwise the lower MAC gets
    // no needless change. The flag is read and set under the lock, the calls follow after it.
    const bool restore = c->psAllowed == 0;
    if (restore) {
        c->psAllowed = 1;
        c->qosTrafficActive = 0;
    }
    hqosUnlock(c);
    if (restore) {
        markQosFrameTime(c);
        // Power save is allowed again: the lower MAC's power-save ordinal and
        // the permission say so together.
        prvSetLowerOrdinal(c, MIB_ORD_PS_MODE, 0);
        HQOS_POWER_MGMT_RECORD r{1, 1, {0, 0}, HQOS_POWER_REQUESTER};
        result |= hmacAlPtSetInformation(service->fp, OID_ZWLAN_POWER_MGMT_STATE, &r, sizeof r, &read, &needed);
        // The pending timeout has nothing left to do once power save is allowed again.
        cfCancelDelayedEvent(flow, HMAC_EV_QOS_TRAFFIC_INACTIVE_TIMEOUT);
    }
    ULONG kind = 0;
    // A missing or short payload leaves 0, which does not count as a link loss.
    if (event->payload != nullptr && event->length >= sizeof kind) std::memcpy(&kind, event->payload, sizeof kind);
    // Zero means that no loss is recorded, so repeated terminations keep the time of the first
    // one.
    if (kind == kTerminationLinkLoss && c->linkLossTime == 0) {
        LARGE_INTEGER now;
        NdisGetCurrentSystemTime(&now);
        c->linkLossTime = static_cast<ULONGLONG>(now.QuadPart);
    }
    return result;
}

// ---- Following the access point and the peers -----------------------------------------------------------------
namespace {

// The entry's QBSS load (kept in the context), its parameter-set count, AC parameters and QoS info by the mode.
NTSTATUS prvGetCountAndAcFromBssEntry(HQOS_CONTEXT* c, HMAC_BSS_ENTRY* entry, ULONG* count,
                                      HQOS_AC_PARAMS* ac, UCHAR* info) {
    // The caller holds the BSS-table lock for the entry and the context lock for qbssLoad, which
    // is refreshed whatever the mode.
    const UCHAR* load = prvFirst(entry->ieMap, utilIeSlotOfId(HQOS_IE_QBSS_LOAD));
    if (load != nullptr && load[1] >= HQOS_QBSS_LOAD_BODY_MIN) std::memcpy(c->qbssLoad, load, HQOS_QBSS_LOAD_BYTES);
    NTSTATUS s = STATUS_UNSUCCESSFUL;
    if (c->qosMode == HQOS_MODE_TGE) {
        // The count is derived even when only the capability element was found, so the caller can
        // see that the set has changed although its values are not there.
        s = prvhqosParseEdcaParamSet(entry->ieMap, info, ac);
        *count = *info & HQOS_QOSINFO_COUNT;
    } else if (c->qosMode == HQOS_MODE_WMM || c->qosMode == HQOS_MODE_WMM_SA) {
        s = prvWmmParams(&entry->ieMap[UTIL_IE_SLOT_WMM], count, ac, info);
    }
    return s;
}

// Asks the access point for its parameters with a probe request.
NTSTATUS hqosInitiateProbeRequest(CURRENT_FLOW* flow, const UCHAR* bssid) {
    auto* r = static_cast<MGMT_FRAME_REQUEST*>(cfAllocate(flow, sizeof(MGMT_FRAME_REQUEST)));
    if (r == nullptr) return STATUS_UNSUCCESSFUL;
    std::memset(r, 0, sizeof *r);
    // The first frame-control byte of a probe request: management type, subtype 4.
    r->frameControl = 0x40;
    r->option = 16;
    std::memcpy(r->destination, bssid, 6);
    return cfCreateAndPostEvent(flow, HMAC_EV_MGMT_FRAME_CREATE, 0, r, sizeof *r);
}

}  // namespace

// Follows changes announced in beacons while QoS is active. In an independent network it records
// what the sending peer supports; with an access point it takes over a new parameter set; other
// link kinds are ignored.
HQOS_HANDLER(hqosHandleActiveBeaconChanged) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    if (c->qosState != HQOS_STATE_ACTIVE) return STATUS_SUCCESS;
    MIB_LOCK_SET set;
    // The context lock is taken as well, since both branches below change records or parameters in
    // the context.
    HMAC_BSS_ENTRY* entry = prvLockEntry(c, &set, true, false);
    if (entry == nullptr) return STATUS_UNSUCCESSFUL;
    if (c->linkKind == HQOS_LINK_IBSS) {
        QOS_STA_RECORD* r = nullptr;
        const USHORT capability = prvEntryCapability(entry);
        IE_DESC* wmm = &entry->ieMap[UTIL_IE_SLOT_WMM];
        const bool info = hQosWmmHasWmmIeWithSubType(wmm, HQOS_WMM_INFO, nullptr) ||
                          hQosWmmHasWmmIeWithSubType(wmm, HQOS_WMM_PARAM, nullptr);
        const bool sa = hQosWmmHasWmmIeWithSubType(wmm, HQOS_WMM_SA, nullptr);
        // The peer is known by the beacon's source address, because the stations of an independent
        // network share one BSSID. The TGE capability bit outranks any WMM element.
        if (prvFindOrAddSta(c, entry->sourceAddress, &r, nullptr) == STATUS_SUCCESS)
            r->peerQosKind = (capability & HQOS_CAP_QOS) ? HQOS_PEER_TGE
                             : info                    ? (sa ? HQOS_PEER_WMM_SA : HQOS_PEER_WMM)
                                                       : HQOS_PEER_NONE;
        prvUnlockEntry(c, &set);
        return STATUS_SUCCESS;
    }
    if (c->linkKind != HQOS_LINK_INFRA) {
        prvUnlockEntry(c, &set);
        return STATUS_SUCCESS;
    }
    HQOS_AC_PARAMS ac[HQOS_NUM_AC] = {};
    UCHAR info = 0;
    ULONG count = 0;
    const NTSTATUS s = prvGetCountAndAcFromBssEntry(c, entry, &count, ac, &info);
    // Read before the unlock because it needs the entry, though it is used only afterwards.
    const UCHAR uapsd = prvEntryUapsd(entry);
    UCHAR bssid[6];
    std::memcpy(bssid, entry->key.bssid, sizeof bssid);
    // The access point signals new parameters by a different count: with 3 stored, a beacon
    // carrying 4 is a change, and one still carrying 3 causes no update.
    const bool changed = count != c->paramSetCount;
    // A capability-only result does not store the new count, so the difference remains and a later
    // beacon change asks again until the parameters are read.
    if (s == STATUS_SUCCESS && changed) {
        c->paramSetCount = count;
        c->qosInfo = info;
        // Categories marked as held keep their current parameters, even though the new count is
        // stored.
        for (ULONG a = 0; a < HQOS_NUM_AC; ++a)
            if (!c->acParamsHeld[a]) c->acParams[a] = ac[a];
    }
    prvUnlockEntry(c, &set);
    // The parameters themselves come with a probe response.
    if (s == HQOS_STATUS_CAPABILITY_ONLY && changed) return hqosInitiateProbeRequest(flow, bssid);
    // Called after the unlock, because prvSetParameters takes the context lock itself.
    if (s == STATUS_SUCCESS && changed) return prvSetParameters(c, flow, uapsd);
    return STATUS_SUCCESS;
}

// Style 2 announces QoS through capability bits, style 1 through a WMM information element, and
// with any other value the beacon stays unchanged.
HQOS_HANDLER(hqosHandleBeaconFill) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    if (event->payload == nullptr || event->length < sizeof(MGMT_FRAME_FILL_CONTEXT)) return STATUS_WLAN_BAD_PARAMETER;
    auto* fill = static_cast<MGMT_FRAME_FILL_CONTEXT*>(event->payload);
    if (fill->frame.fixedFields == nullptr || fill->frame.bodyEnd == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (c->ibssQosStyle == 2) {
        // The two capability bytes start at offset 10, so at least 12 bytes of fixed fields are
        // needed before they may be changed.
        if (fill->frame.fixedFieldsLength < kCapabilityAt + 2) return STATUS_WLAN_BAD_PARAMETER;
        return prvhQoSFillQosCapabiliies(c, fill->frame.fixedFields + kCapabilityAt);
    }
    if (c->ibssQosStyle == 1) {
        // The last byte, the QoS info, is 0, so the beacon announces neither U-APSD nor a
        // parameter-set count.
        const UCHAR element[9] = {UTIL_IE_ID_VENDOR, kWmmInfoBody, 0x00, 0x50, 0xF2, HQOS_WMM_OUI_TYPE,
                                  HQOS_WMM_INFO, HQOS_WMM_VERSION, 0};
        return hmfmAddIeToFill(flow, fill, element);
    }
    return STATUS_SUCCESS;
}
