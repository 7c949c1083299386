// The BSS table's flush, its clean-up after a scanned channel and its
// emptying on radio off.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "common/mib/miblock.h"
#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "common/utilities/utilphy.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacmgmtframe/hmacmgmtlist.h"

namespace {

constexpr ULONG kIteratorTag = PoolTag("_M03");
// NDIS system time counts in 100 ns steps, so 10000000 of them make one second; the clean-up
// divides by this to get an age in whole seconds.
constexpr ULONGLONG kSecond = 10000000;  // 100 ns
// Both limits are inclusive. The division drops fractions, so a record 120.9 s old counts as 120
// and may stay, while one 121 s old goes.
constexpr ULONGLONG kCleanUpAgeSeconds = 120;
// The count is compared before it is raised: a record that starts at 0 passes the visits that find
// 0, 1, 2 and 3, and the fifth visit finds 4 and deletes it, however young it is.
constexpr ULONG kCleanUpMisses = 3;
constexpr ULONG kResetTypeSoft = 2, kResetTypeDiagnostic = 3;
constexpr ULONG kResumeKeep = 1;

ULONGLONG prvNow() {
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    return static_cast<ULONGLONG>(now.QuadPart);
}

// Null when the field cannot be read, and callers skip such a record. The pointer belongs to the
// table, so it is used only while the table lock is held.
HMAC_BSS_ENTRY* prvEntry(MIB_BSS_TBL* t, PVOID record) {
    PVOID field = nullptr;
    if (mibBssTblGetFld(t, MIB_BSS_FLD_POLICY, record, &field) != STATUS_SUCCESS) return nullptr;
    return static_cast<HMAC_BSS_ENTRY*>(field);
}

// Deletes the records of `port` the choice picks, under the table lock with
// the service's lock.
template <typename Pick>
NTSTATUS prvDeleteWhere(HMFM_CONTEXT* c, ULONG port, Pick pick) {
    // The choice runs with the table locked for writing, so it may change the entry it is shown,
    // as the clean-up does with its miss count. A failure return means that the lock was not taken
    // and nothing was deleted.
    MIB* mib = c->header.mib;
    MIB_LOCK_SET set{};
    // The deleting paths hold the service's own lock together with the table's; the two list
    // queries further down leave this member empty and take the table lock alone.
    set.extraLock = c->lock;
    set.bssTbl = c->header.bssTbl;
    if (mib == nullptr || imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    MIB_RECORD_ITERATOR* it = nullptr;
    NTSTATUS s = mibBssTblGetAllRecords(set.bssTbl, 0, port, &it, kIteratorTag);
    if (s == STATUS_SUCCESS && it != nullptr) {
        PVOID record = nullptr;
        // The current record may be deleted inside the loop before the iterator moves on, so this
        // walk depends on an iterator that survives the deletion of the record it stands on.
        for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS;
             m = mibRecordIteratorMoveNext(it, &record)) {
            HMAC_BSS_ENTRY* e = prvEntry(set.bssTbl, record);
            if (e == nullptr || !pick(set.bssTbl, record, e)) continue;
            // The key is copied to the stack because the original lies in the very record being
            // deleted; the delete call would otherwise be handed a pointer into memory it is about
            // to give up.
            const MIB_BSS_KEY key = e->key;
            mibBssTblDelete(set.bssTbl, &key, nullptr);
        }
        mibRecordIteratorFree(it);
    }
    // The count is refreshed once after the whole walk and before the lock is released, so that it
    // matches the table as the deletions left it. It also runs when nothing was picked or no
    // iterator was obtained.
    UtilUpdateApCountOrdinal(set.bssTbl, c->header.ordTbl);
    imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS pHmfmFlushBssTable(HMFM_CONTEXT* c, bool keep) {
    if (c == nullptr) return STATUS_UNSUCCESSFUL;
    // With keep set, the active and the candidate record survive, so a connection or an attempt in
    // progress keeps its entry. Without it the choice is true for each record, on any port.
    return prvDeleteWhere(c, MIB_BSS_PORT_ANY, [keep](MIB_BSS_TBL* t, PVOID record, HMAC_BSS_ENTRY*) {
        return !keep || (!mibBssTblIsActiveRecord(t, record) && !mibBssTblIsCandidateRecord(t, record));
    });
}

NTSTATUS hmfmEvBssTableCleanUp(HMFM_CONTEXT* c, ULONG band, UCHAR channel) {
    if (c == nullptr) return STATUS_UNSUCCESSFUL;
    // The time is read once, before the lock is taken, so all records are judged against the same
    // moment.
    const ULONGLONG now = prvNow();
    return prvDeleteWhere(c, MIB_BSS_PORT_DEFAULT, [&](MIB_BSS_TBL* t, PVOID record, HMAC_BSS_ENTRY* e) {
        // This test comes first, so the active and the candidate record neither age out nor have
        // their miss count raised.
        if (mibBssTblIsActiveRecord(t, record) || mibBssTblIsCandidateRecord(t, record)) return false;
        // Only records of the scanned band and channel are judged. A scan of one channel says
        // nothing about a network on another, so those records keep their miss count unchanged.
        if (e->key.band != band || e->channel != channel) return false;
        // A record refreshed while this thread waited for the lock can carry a later time than
        // now. The comparison gives it age 0; without it the unsigned subtraction would wrap to a
        // huge age and delete the freshest record.
        const ULONGLONG seconds = now >= e->updateTime ? (now - e->updateTime) / kSecond : 0;
        if (seconds <= kCleanUpAgeSeconds && e->missCount <= kCleanUpMisses) {
            // Surviving counts as one more miss. Nothing in these functions sets the count back,
            // so a record stays only as long as it is reset elsewhere or the limit is not yet
            // passed.
            ++e->missCount;
            return false;
        }
        return true;
    });
}

NTSTATUS hmfmDot11FlushBssListEvent(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (s == nullptr || e == nullptr || e->id != HMAC_EV_OID_DOT11_FLUSH_BSS_LIST || e->payload == nullptr)
        return STATUS_UNSUCCESSFUL;
    auto* r = static_cast<OID_REQUEST_BLOCK*>(e->payload);
    if (!adlIsSet(r->requestType)) return STATUS_UNSUCCESSFUL;
    // Both counters are optional in the request and are set to 0 before the flush, so they are
    // defined even when the flush fails.
    if (r->bytesDone != nullptr) *r->bytesDone = 0;
    if (r->bytesNeeded != nullptr) *r->bytesNeeded = 0;
    // The service header is the first member of HMFM_CONTEXT, so its address is also the
    // context's. The handlers here rely on this for their casts; the header must stay first.
    return pHmfmFlushBssTable(reinterpret_cast<HMFM_CONTEXT*>(s), true);
}

NTSTATUS hmfmEvResetWdExpired(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*) {
    // A null service needs no test here: it stays null through the cast and pHmfmFlushBssTable
    // turns it down. With keep false, the active and the candidate record go too.
    return pHmfmFlushBssTable(reinterpret_cast<HMFM_CONTEXT*>(s), false);
}

NTSTATUS hmfmEvHmacScanChannelResult(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (s == nullptr || e == nullptr || e->payload == nullptr || e->length < sizeof(HMFM_SCAN_CHANNEL_RESULT))
        return STATUS_UNSUCCESSFUL;
    HMFM_SCAN_CHANNEL_RESULT r;
    // The payload is copied into a local after the length check, so the fields are read without
    // assuming anything about the payload's alignment.
    std::memcpy(&r, e->payload, sizeof r);
    // A result that asks for no clean-up is a success, not an error: no record is deleted and no
    // miss count rises.
    if (r.noCleanUp != 0) return STATUS_SUCCESS;
    return hmfmEvBssTableCleanUp(reinterpret_cast<HMFM_CONTEXT*>(s), r.band, r.channel);
}

NTSTATUS hmfmBssTableDeleteAll(HMFM_CONTEXT* c, ULONG owner) {
    if (c == nullptr) return STATUS_UNSUCCESSFUL;
    return prvDeleteWhere(c, owner, [](MIB_BSS_TBL*, PVOID, HMAC_BSS_ENTRY*) { return true; });
}

// Radio off: event 362 empties the table; 364 and 454 when their PHY-state
// block says the hardware or the software PHY is off.
NTSTATUS hmfmEvPhyStateChanged(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (s == nullptr || e == nullptr) return STATUS_UNSUCCESSFUL;
    if (e->id != HMAC_EV_PHY_STATE_CHANGED) {
        // These events wrap the PHY block in a status indication, so two lengths are checked: that
        // of the payload holding the indication, and that of the buffer it points to.
        const auto* ind = static_cast<const HMAC_STATUS_INDICATION*>(e->payload);
        if (ind == nullptr || e->length < sizeof *ind || ind->buffer == nullptr ||
            ind->length < sizeof(HMAC_PHY_STATE_BLOCK))
            return STATUS_UNSUCCESSFUL;
        HMAC_PHY_STATE_BLOCK phy;
        std::memcpy(&phy, ind->buffer, sizeof phy);
        // Both states must be nonzero for the table to stay. With hardware 1 and software 0, for
        // example, control falls through to the deletion below.
        if (phy.hardwareState != 0 && phy.softwareState != 0) return STATUS_SUCCESS;
    }
    return hmfmBssTableDeleteAll(reinterpret_cast<HMFM_CONTEXT*>(s), MIB_BSS_PORT_ANY);
}

// A full reset (types 2 and 3) empties the station records.
NTSTATUS hmfmEvResetInit(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*) {
    if (s == nullptr) return STATUS_UNSUCCESSFUL;
    auto* c = reinterpret_cast<HMFM_CONTEXT*>(s);
    ULONG type = 0;
    // When the reset information cannot be read, the type is unknown and the records are left
    // alone; the handler still reports success, so the reset itself is not held up by it.
    if (mibOrdVarLenTblGetLocked(c->header.mib, MIB_VORD_HMAC_RESET_INFO, sizeof type, &type) != STATUS_SUCCESS)
        return STATUS_SUCCESS;
    if (type != kResetTypeSoft && type != kResetTypeDiagnostic) return STATUS_SUCCESS;
    return hmfmBssTableDeleteAll(c, MIB_BSS_PORT_DEFAULT);
}

// On resume the lower MAC's status says whether the records may stay (1:
// flush all but the active and the candidate) or not.
NTSTATUS hmfmEvResumeInit(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (s == nullptr || e == nullptr || e->id != HMAC_EV_RESUME_INIT) return STATUS_UNSUCCESSFUL;
    auto* c = reinterpret_cast<HMFM_CONTEXT*>(s);
    // Starts at a value other than kResumeKeep, so a missing or too short indication leads to the
    // deletion at the end instead of keeping records on no evidence.
    ULONG status = 0;
    const auto* ind = static_cast<const HMAC_STATUS_INDICATION*>(e->payload);
    if (ind != nullptr && e->length >= sizeof *ind && ind->buffer != nullptr && ind->length >= sizeof status)
        std::memcpy(&status, ind->buffer, sizeof status);
    if (status == kResumeKeep) return pHmfmFlushBssTable(c, true);
    // This path takes the default port's records, active and candidate included, whereas the
    // keeping path above works on any port.
    return hmfmBssTableDeleteAll(c, MIB_BSS_PORT_DEFAULT);
}

// ---- OID_DOT11_ENUM_BSS_LIST ----------------------------------------------------------------
namespace {

constexpr NTSTATUS kStatusNoBuffer = static_cast<NTSTATUS>(0xE0020001u);
constexpr ULONG kBssModeMax = 5;

constexpr ULONG kAny = 2;  // band, protocol: either; desired type: IBSS or ESS
constexpr ULONG kDesiredIbss = 0, kDesiredEss = 1, kDesiredMode2 = 4;
constexpr ULONG kAdHocNone = 2;

// The listing filter: a soft access point lists its own kinds; a station
// lists the active record always, no record that missed its beacons, and the
// others by the wireless-mode and desired-BSS-type settings.
bool hmfmIsBssEntryCompliant(HMFM_CONTEXT* c, MIB_BSS_TBL* t, ULONG portFlag, PVOID record,
                             const HMAC_BSS_ENTRY* e) {
    // For this port the mode alone decides; none of the station tests or settings below is
    // consulted.
    if (portFlag == HMFM_PORT_PAN) return e->mode == 3 || e->mode == 4;
    // Must come before the missed-beacon test: the network in use stays listed even when its
    // beacons were missed or the settings no longer match it.
    if (mibBssTblIsActiveRecord(t, record)) return true;
    if (e->noMatch & HMAC_BSS_NO_MATCH_MISSED_BEACONS) return false;
    ULONG band = kAny, protocol = kAny, desired = kAny, adHoc = kAny;
    MIB_ORD_TBL* o = c->header.ordTbl;
    // If one of the four settings cannot be read, the record is listed rather than hidden, because
    // a filter built on half the settings could drop networks that belong in the list.
    if (mibOrdTblGet(o, MIB_ORD_WIRELESS_MODE_BAND, &band) != STATUS_SUCCESS ||
        mibOrdTblGet(o, MIB_ORD_WIRELESS_MODE_PROTOCOL, &protocol) != STATUS_SUCCESS ||
        mibOrdTblGet(o, MIB_ORD_DESIRED_BSS_TYPE, &desired) != STATUS_SUCCESS ||
        mibOrdTblGet(o, MIB_ORD_ADHOC_MODE, &adHoc) != STATUS_SUCCESS) {
        LOG_TRACE();
        return true;
    }
    // With ad hoc switched off, a wish for IBSS alone can match nothing, and a wish for either
    // kind narrows to ESS: desired 2 becomes 1, so an IBSS record is then rejected by the switch
    // below. Desired type 4 is left as it is.
    if (adHoc == kAdHocNone) {
        if (desired == kDesiredIbss) return false;
        if (desired != kDesiredMode2) desired = kDesiredEss;
    }
    if (band != kAny && band != e->key.band) return false;
    // An entry whose class is 2 matches either protocol, so it is not filtered out by a setting of
    // 0 or 1.
    if (protocol != kAny && e->ofdmClass != kAny && protocol != e->ofdmClass) return false;
    switch (desired) {
    case kDesiredIbss: return e->mode == HMAC_BSS_MODE_IBSS;
    case kDesiredEss: return e->mode == HMAC_BSS_MODE_ESS;
    case kDesiredMode2: return e->mode == 2;
    case 2:
    case 3: return e->mode == HMAC_BSS_MODE_IBSS || e->mode == HMAC_BSS_MODE_ESS;
    default: return true;
    }
}

// The fake open network: a record whose 32 SSID bytes are the configured
// SSID's lists as an open BSS with the placeholder network's elements.
bool prvIsFakeOpen(const HMFM_CONTEXT* c, const HMAC_BSS_ENTRY* e) {
    // The comparison covers the whole 32-byte array and ignores both lengths, so the bytes behind
    // a shorter SSID must be equal as well for the record to match.
    return c->fakeOpenEnabled == 1 && std::memcmp(e->key.ssid, c->fakeOpenSsid, sizeof c->fakeOpenSsid) == 0;
}
// The placeholder network's elements for the record's SSID: their bytes,
// written to `out` when given.
ULONG prvFakeOpenElements(const HMAC_BSS_ENTRY* e, UCHAR* out) {
    // The helper needs somewhere to write even when only the size is wanted, so a sizing call
    // fills this scratch area and drops it. Sizing and filling thus run the same code and cannot
    // disagree.
    UCHAR scratch[UTIL_DUMMY_BSS_IES_MAX];
    UCHAR* w = out != nullptr ? out : scratch;
    ULONG length = 0;
    DOT11_SSID ssid{};
    // A stored length above 32 is treated as an empty SSID, which keeps the copy inside the array.
    ssid.uSSIDLength = e->key.ssidLength <= DOT11_SSID_MAX_LENGTH ? e->key.ssidLength : 0;
    std::memcpy(ssid.ucSSID, e->key.ssid, ssid.uSSIDLength);
    utilDummyBssAddIEs(&w, &ssid, &length);
    return length;
}

// The end of a body's last whole element: a stray byte after it (which the
// update lets pass) is not listed.
ULONG prvWholeElementsEnd(const UCHAR* body, ULONG length) {
    ULONG at = HMFM_FIXED_FIELDS;
    // Testing length > at first keeps the unsigned subtraction from wrapping on a body under 12
    // bytes. For a body of 20 bytes with elements of 3 and 0 data bytes, the offset goes 12, 17,
    // 19; one byte is left, too few for a header, and 19 is returned.
    while (length > at && length - at >= UTIL_IE_HEADER && UTIL_IE_HEADER + body[at + 1] <= length - at)
        at += UTIL_IE_HEADER + body[at + 1];
    // A body shorter than the fixed fields returns its own length, so that callers can still
    // recognise it as too short by comparing with HMFM_FIXED_FIELDS.
    return length < HMFM_FIXED_FIELDS ? length : at;
}

// The body the entry lists (the last update's) and the copy whose WPS
// elements follow it.
void prvChosenBodies(const HMAC_BSS_ENTRY* e, const UCHAR** body, ULONG* length, const UCHAR** other,
                     ULONG* otherLength) {
    // The probe response was the last update when its time equals the entry's update time. The
    // nonzero length guards against picking a probe body that was never stored; in all other cases
    // the beacon is listed.
    const bool probeLast = e->probeLength != 0 && e->probeTime == e->updateTime;
    *body = probeLast ? e->probeBody : e->beaconBody;
    *length = prvWholeElementsEnd(*body, probeLast ? e->probeLength : e->beaconLength);
    *other = probeLast ? e->beaconBody : e->probeBody;
    *otherLength = probeLast ? e->beaconLength : e->probeLength;
}

// Walks the WPS elements of a body; returns their bytes, copying them to
// `out` when given.
ULONG prvHmfmAppendExtraWcnIEs(const UCHAR* body, ULONG length, UCHAR* out) {
    ULONG n = 0;
    for (ULONG at = HMFM_FIXED_FIELDS; length > at && length - at >= UTIL_IE_HEADER;) {
        const UCHAR* el = body + at;
        const ULONG total = UTIL_IE_HEADER + el[1];
        // An element that claims more bytes than are left ends the walk. The other copy's length
        // comes in untrimmed, so this check is what keeps the copy inside the body.
        if (total > length - at) break;
        // The offset moves on before the tests below, because their continue would otherwise visit
        // the same element for ever.
        at += total;
        ULONG slot = 0;
        // The id is tested first, so only vendor elements are classified. One too short to
        // classify is skipped, and the walk goes on with the next.
        if (el[0] != UTIL_IE_ID_VENDOR || hmfmGetEnumIe(el, &slot) != STATUS_SUCCESS || slot != UTIL_IE_SLOT_WPS)
            continue;
        if (out != nullptr) std::memcpy(out + n, el, total);
        n += total;
    }
    return n;
}

ULONG prvHmfmSizeofExtraWcnIEs(const UCHAR* body, ULONG length) { return prvHmfmAppendExtraWcnIEs(body, length, nullptr); }

// The fake open network's entry holds the placeholder elements: its size is
// theirs, so that the list's size is the size it fills.
ULONG prvHmfmCalcBssEntrySize(const HMFM_CONTEXT* c, const HMAC_BSS_ENTRY* e) {
    const UCHAR *body = nullptr, *other = nullptr;
    ULONG length = 0, otherLength = 0;
    prvChosenBodies(e, &body, &length, &other, &otherLength);
    if (length < HMFM_FIXED_FIELDS) return DOT11_BSS_ENTRY_FIXED;
    if (prvIsFakeOpen(c, e)) return DOT11_BSS_ENTRY_FIXED + prvFakeOpenElements(e, nullptr);
    // The 12 fixed bytes travel in the entry's own fields and are taken off. A body of 112 bytes
    // with 30 bytes of WPS elements in the other copy adds 100 + 30 to the entry's fixed part.
    return DOT11_BSS_ENTRY_FIXED + length - HMFM_FIXED_FIELDS + prvHmfmSizeofExtraWcnIEs(other, otherLength);
}

NTSTATUS prvHmfmFillDot11BssEntry(HMFM_CONTEXT* c, const HMAC_BSS_ENTRY* e, UCHAR* out, ULONG room, ULONG* used) {
    if (room < sizeof(DOT11_BSS_ENTRY)) return STATUS_BUFFER_OVERFLOW;
    const UCHAR *body = nullptr, *other = nullptr;
    ULONG length = 0, otherLength = 0;
    prvChosenBodies(e, &body, &length, &other, &otherLength);
    if (length < HMFM_FIXED_FIELDS) return STATUS_UNSUCCESSFUL;
    if (e->mode > kBssModeMax) return STATUS_UNSUCCESSFUL;
    // The size comes from the same function that summed the list's total, and it is checked
    // against the room before anything is written to the output.
    const ULONG size = prvHmfmCalcBssEntrySize(c, e);
    if (room < size) return STATUS_BUFFER_OVERFLOW;
    DOT11_BSS_ENTRY d{};
    ULONG type = 0;
    utilGetBssEntryPhyType(const_cast<HMAC_BSS_ENTRY*>(e), c->header.ordTbl, &type);
    // The operating system reads the id as an index into the PHY list the driver reported.
    d.uPhyId = utilPhyIdOfType(type);
    // The helper's result is in kHz, as the legacy list's DSConfig takes it; this field takes MHz,
    // so 2412000 becomes 2412.
    d.uChCenterFrequency = utilChannelToFrequency(e->channel) / 1000;
    std::memcpy(d.dot11BSSID, e->key.bssid, 6);
    d.dot11BSSType = e->mode == HMAC_BSS_MODE_IBSS ? dot11_BSS_type_independent : dot11_BSS_type_infrastructure;
    d.lRSSI = e->linkRssi;
    d.uLinkQuality = e->linkQuality;
    d.bInRegDomain = 1;
    // The body opens with the time stamp at 0, the beacon interval at 8 and the capability at 10.
    // They are copied bytewise because the body need not be aligned for such types.
    std::memcpy(&d.ullTimestamp, body, 8);
    std::memcpy(&d.usBeaconPeriod, body + 8, 2);
    std::memcpy(&d.usCapabilityInformation, body + 10, 2);
    d.ullHostTimestamp = e->updateTime;
    d.uBufferLength = size - DOT11_BSS_ENTRY_FIXED;
    UCHAR* elements = out + DOT11_BSS_ENTRY_FIXED;
    if (prvIsFakeOpen(c, e)) {
        // Replaces the capability copied from the real body just above, so this has to stay after
        // that copy.
        d.usCapabilityInformation = UTIL_DUMMY_BSS_CAPABILITY;
        prvFakeOpenElements(e, elements);
    } else {
        std::memcpy(elements, body + HMFM_FIXED_FIELDS, length - HMFM_FIXED_FIELDS);
        prvHmfmAppendExtraWcnIEs(other, otherLength, elements + length - HMFM_FIXED_FIELDS);
    }
    // Only the fixed part is copied, and not the whole structure: the elements already stand right
    // behind it and a longer copy would overwrite their first bytes.
    std::memcpy(out, &d, DOT11_BSS_ENTRY_FIXED);
    *used = size;
    return STATUS_SUCCESS;
}

// The bytes of the listed entries behind the list's header.
ULONG prvCalcBssListSize(HMFM_CONTEXT* c, MIB_BSS_TBL* t, MIB_RECORD_ITERATOR* it, ULONG portFlag) {
    ULONG total = 0;
    PVOID record = nullptr;
    if (it == nullptr) return 0;
    for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS;
         m = mibRecordIteratorMoveNext(it, &record)) {
        HMAC_BSS_ENTRY* e = prvEntry(t, record);
        // The filter here has to be the same as the one in prvGetEnumBssList, or the total would
        // not describe the entries that are filled in.
        if (e != nullptr && hmfmIsBssEntryCompliant(c, t, portFlag, record, e)) total += prvHmfmCalcBssEntrySize(c, e);
    }
    return total;
}

// The listed entries one after the other behind the header, when all of
// them fit the buffer (else STATUS_BUFFER_OVERFLOW and nothing written).
NTSTATUS prvGetEnumBssList(HMFM_CONTEXT* c, MIB_BSS_TBL* t, MIB_RECORD_ITERATOR* it, ULONG portFlag, UCHAR* out,
                           ULONG room, ULONG total, ULONG* written) {
    *written = 0;
    // The subtraction relies on the caller having refused a buffer shorter than DOT11_BYTE_ARRAY;
    // with less room it would wrap and let any total through.
    if (total > room - DOT11_BYTE_ARRAY_HEADER) return STATUS_BUFFER_OVERFLOW;
    NTSTATUS status = STATUS_SUCCESS;
    PVOID record = nullptr;
    if (it == nullptr) return status;
    for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS && status == STATUS_SUCCESS;
         m = mibRecordIteratorMoveNext(it, &record)) {
        HMAC_BSS_ENTRY* e = prvEntry(t, record);
        if (e == nullptr || !hmfmIsBssEntryCompliant(c, t, portFlag, record, e)) continue;
        ULONG used = 0;
        // Each entry gets only the room behind those already written. When an entry fails, used
        // stays 0, so the count does not move, and the loop ends with that status.
        status = prvHmfmFillDot11BssEntry(c, e, out + DOT11_BYTE_ARRAY_HEADER + *written,
                                          room - DOT11_BYTE_ARRAY_HEADER - *written, &used);
        *written += used;
    }
    return status;
}

}  // namespace

NTSTATUS hmfmEvOidDot11EnumBssList(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* ev) {
    if (s == nullptr || ev == nullptr || ev->id != HMAC_EV_OID_DOT11_ENUM_BSS_LIST || ev->payload == nullptr)
        return STATUS_UNSUCCESSFUL;
    auto* c = reinterpret_cast<HMFM_CONTEXT*>(s);
    auto* r = static_cast<OID_REQUEST_BLOCK*>(ev->payload);
    if (!adlIsMethod(r->requestType)) return STATUS_UNSUCCESSFUL;
    if (r->buffer == nullptr || r->bytesWritten == nullptr || r->bytesNeeded == nullptr) return kStatusNoBuffer;
    const ULONG room = r->outputLength;
    *r->bytesWritten = 0;
    *r->bytesNeeded = 0;
    if (r->bytesDone != nullptr) *r->bytesDone = 0;
    // Nothing is written into a buffer too short for the list's header.
    if (room < sizeof(DOT11_BYTE_ARRAY)) return STATUS_WLAN_LENGTH_MISMATCH;
    auto* out = static_cast<UCHAR*>(r->buffer);
    // Clearing the buffer up front means that a call failing later leaves zeros in it and no stale
    // bytes.
    std::memset(out, 0, room);
    DOT11_BYTE_ARRAY head{};
    head.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_BSS_ENTRY_BYTE_ARRAY_REVISION_1, sizeof(DOT11_BYTE_ARRAY)};
    const ULONG portFlag = r->port == HMFM_PORT_PAN ? HMFM_PORT_PAN : 0;
    MIB* mib = c->header.mib;
    MIB_LOCK_SET set{};
    set.bssTbl = c->header.bssTbl;
    // The read lock is held from the sizing walk to the end of the filling walk, so no record can
    // change between the two and the total stays exact.
    if (mib == nullptr || imibAquireTblLock(mib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    MIB_RECORD_ITERATOR* it = nullptr;
    // The result is not looked at: without an iterator both walks treat the table as empty, and
    // the request succeeds with a header and no entries.
    mibBssTblGetAllRecords(set.bssTbl, 0, portFlag == HMFM_PORT_PAN ? MIB_BSS_PORT_PAN : MIB_BSS_PORT_DEFAULT, &it,
                           kIteratorTag);
    const ULONG total = prvCalcBssListSize(c, set.bssTbl, it, portFlag);
    ULONG written = 0;
    const NTSTATUS status = prvGetEnumBssList(c, set.bssTbl, it, portFlag, out, room, total, &written);
    if (it != nullptr) mibRecordIteratorFree(it);
    imibReleaseTblLock(mib, &set, MIB_ACCESS_READ, __func__);
    // On overflow the header reports 0 bytes present but the full total, so the caller learns the
    // size to come back with.
    head.uNumOfBytes = status == STATUS_SUCCESS ? written : 0;
    head.uTotalNumOfBytes = total;
    std::memcpy(out, &head, DOT11_BYTE_ARRAY_HEADER);
    if (status == STATUS_SUCCESS) {
        *r->bytesWritten = DOT11_BYTE_ARRAY_HEADER + written;
    } else if (status == STATUS_BUFFER_OVERFLOW) {
        // The exact size the whole list needs.
        *r->bytesNeeded = DOT11_BYTE_ARRAY_HEADER + total;
    }
    return status;
}

// ---- OID_802_11_BSSID_LIST ---------------------------------------------------------------------
namespace {

constexpr NTSTATUS kStatusBufferTooShort = static_cast<NTSTATUS>(0xC0010016u);
constexpr NTSTATUS kStatusNoCounters = static_cast<NTSTATUS>(0xC0010022u);
constexpr ULONG kLegacyScratch = HMFM_LEGACY_ITEM_SCRATCH;
// Items are 4-byte multiples: the largest one the scratch holds.
constexpr ULONG kLegacyItemMax = kLegacyScratch & ~3u;
constexpr ULONG kLegacyEmptyList = sizeof(NDIS_802_11_BSSID_LIST_EX);
constexpr ULONG kLegacyNeededExtra = 4096;
// From this buffer size on, a list that does not fit is cut and reported as a success; a smaller
// buffer gets the size it would need instead.
constexpr ULONG kLegacyCountAll = 65535;  // shorter buffers count the items that do not fit
constexpr UCHAR kIdIbssParameters = 6;
constexpr ULONG kMultiSsidHead = 6;   // OUI, type, a byte, the SSID count
constexpr ULONG kMultiSsidSkip = 5;   // of a sub-entry, before its SSID's length

// A BSS-ID list record: the entry, and the SSID sub-entry it lists (or null).
struct BssIdRecord {
    // Both pointers are borrowed from the BSS table's entry and its element bytes, so they may be
    // followed only under the table lock. Records left from an earlier query are deleted before
    // the list is read again.
    HMAC_BSS_ENTRY* entry;
    const UCHAR* subEntry;
};
// prvAddBssIdRecord copies a whole BssIdRecord into a table record, so the two sizes have to
// agree.
static_assert(sizeof(BssIdRecord) == HMFM_BSSID_LIST_RECORD);

// The next SSID sub-entry of a multiple-SSID element from body offset *at:
// false when none is left whole inside the element.
bool hmfmGetNextS53SSID(const UCHAR* element, ULONG* at, const UCHAR** sub) {
    const ULONG body = element[1];
    // Offsets count from the element's body. With a body of 20 and an offset of 6, an SSID of
    // length 4 takes 5 + 1 + 4 bytes and moves the offset to 16; the next call needs 22 bytes and
    // returns false. On failure the offset stays where it was.
    if (*at + kMultiSsidSkip + 1 > body) return false;
    const UCHAR* s = element + UTIL_IE_HEADER + *at;
    const ULONG length = s[kMultiSsidSkip];
    // The limit lets callers copy the SSID into a 32-byte field without checking again. A longer
    // one ends the walk, since the following sub-entry's start cannot be relied on.
    if (length > DOT11_SSID_MAX_LENGTH) {
        LOG_TRACE();
        return false;
    }
    if (*at + kMultiSsidSkip + 1 + length > body) return false;
    *sub = s;
    *at += kMultiSsidSkip + 1 + length;
    return true;
}

NTSTATUS prvAddBssIdRecord(MIB_BSS_TBL* list, const MIB_BSS_KEY* key, HMAC_BSS_ENTRY* e, const UCHAR* sub,
                           bool replace) {
    UCHAR isNew = 0;
    PVOID record = nullptr;
    if (mibBssTblAdd(list, key, 0, MIB_BSS_PORT_DEFAULT, &isNew, &record) != STATUS_SUCCESS || record == nullptr)
        return STATUS_UNSUCCESSFUL;
    // An entry's own record replaces whatever stands under its key, while a sub-entry does not
    // displace an existing record. A network heard in its own right is thus listed with its own
    // elements, whichever of the two came first.
    if (isNew || replace) {
        const BssIdRecord r{e, sub};
        std::memcpy(record, &r, sizeof r);
    }
    return STATUS_SUCCESS;
}

// The entry's record, and one per SSID of its multiple-SSID element when the
// expansion is on.
NTSTATUS hmfmUpdatBssIdList(HMFM_CONTEXT* c, HMAC_BSS_ENTRY* e) {
    if (prvAddBssIdRecord(c->bssIdList, &e->key, e, nullptr, true) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // Expansion needs s53Enabled and one of two states: wzcMastering is 1, or the legacy
    // capability has not been queried yet. Once it has been queried, only wzcMastering 1 keeps the
    // expansion on.
    if (!c->s53Enabled || !(c->wzcMastering == 1 || !c->legacyCapabilityQueried)) return STATUS_SUCCESS;
    const IE_DESC_NODE* n = e->ieMap[UTIL_IE_SLOT_MULTI_SSID].head;
    const UCHAR* el = n != nullptr ? n->ie : nullptr;
    // The count is the last of the six head bytes, so a shorter body must be turned away before it
    // is read. Only the slot's first element is expanded.
    if (el == nullptr || el[1] < kMultiSsidHead) return STATUS_SUCCESS;
    const ULONG count = el[UTIL_IE_HEADER + kMultiSsidHead - 1];
    ULONG at = kMultiSsidHead;
    const UCHAR* sub = nullptr;
    // The announced count is only an upper limit: the walk stops earlier at the first sub-entry
    // that is not whole inside the element.
    for (ULONG i = 0; i < count && hmfmGetNextS53SSID(el, &at, &sub); ++i) {
        MIB_BSS_KEY key{};
        // The expanded network shares the sender's BSSID and band; only the SSID sets its key
        // apart from the entry's own.
        std::memcpy(key.bssid, e->key.bssid, sizeof key.bssid);
        key.band = e->key.band;
        key.ssidLength = sub[kMultiSsidSkip];
        std::memcpy(key.ssid, sub + kMultiSsidSkip + 1, key.ssidLength);
        if (prvAddBssIdRecord(c->bssIdList, &key, e, sub, false) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Appends the element when it fits the item's room.
bool prvAppendElement(UCHAR* item, ULONG* length, const UCHAR* el) {
    const ULONG total = UTIL_IE_HEADER + el[1];
    if (*length + total > kLegacyItemMax) {
        LOG_TRACE();
        return false;
    }
    std::memcpy(item + *length, el, total);
    *length += total;
    return true;
}

// One item in the scratch area: its length (a multiple of 4, never past the
// scratch). Elements that would pass it are left out whole.
ULONG prvBuildLegacyItem(const BssIdRecord& r, UCHAR* item) {
    const HMAC_BSS_ENTRY* e = r.entry;
    // The scratch area serves one item after another, so it is cleared each time; this also zeroes
    // the bytes that rounding up to a multiple of 4 adds at the end.
    std::memset(item, 0, kLegacyScratch);
    NDIS_WLAN_BSSID_EX x{};
    if (r.subEntry != nullptr) {
        x.Ssid.SsidLength = r.subEntry[kMultiSsidSkip];
        std::memcpy(x.Ssid.Ssid, r.subEntry + kMultiSsidSkip + 1, x.Ssid.SsidLength);
    } else {
        DOT11_SSID ssid{};
        ssid.uSSIDLength = e->key.ssidLength <= DOT11_SSID_MAX_LENGTH ? e->key.ssidLength : 0;
        std::memcpy(ssid.ucSSID, e->key.ssid, ssid.uSSIDLength);
        // An SSID that counts as null is reported with length 0, so a hidden network does not show
        // up with a name made of blank bytes.
        if (!utilIsNullSsid(&ssid)) {
            x.Ssid.SsidLength = ssid.uSSIDLength;
            std::memcpy(x.Ssid.Ssid, ssid.ucSSID, ssid.uSSIDLength);
        }
    }
    std::memcpy(x.MacAddress, e->key.bssid, sizeof x.MacAddress);
    USHORT capability = 0, interval = 0;
    std::memcpy(&interval, e->fixedFields + 8, 2);
    std::memcpy(&capability, e->fixedFields + 10, 2);
    x.Privacy = (capability & HMFM_CAP_PRIVACY) ? 1 : 0;
    x.Rssi = e->linkRssi;
    utilBandToPhyCodes(e->key.band, e->ofdmClass, &x.NetworkTypeInUse, nullptr);
    x.Configuration.Length = sizeof x.Configuration;
    x.Configuration.BeaconPeriod = interval;
    // The id is checked besides the slot, so another element sharing the slot is not read as an
    // IBSS parameter set. The window is little-endian: bytes 0x0A 0x00 give 10.
    for (const IE_DESC_NODE* n = e->ieMap[utilIeSlotOfId(kIdIbssParameters)].head; n != nullptr; n = n->next) {
        // An IBSS parameter set shorter than its ATIM window counts as absent.
        if (n->ie == nullptr || n->ie[0] != kIdIbssParameters || n->ie[1] < 2) continue;
        x.Configuration.ATIMWindow = static_cast<ULONG>(n->ie[2] | n->ie[3] << 8);
        break;
    }
    x.Configuration.DSConfig = utilChannelToFrequency(e->channel);
    x.InfrastructureMode = e->mode == HMAC_BSS_MODE_ESS ? Ndis802_11Infrastructure : Ndis802_11IBSS;
    if (const IE_DESC_NODE* n = e->ieMap[UTIL_IE_SLOT_SUPPORTED_RATES].head; n != nullptr && n->ie != nullptr) {
        // The rates element may hold more bytes than the array; the surplus is cut here, but the
        // full element still follows among the item's elements if it fits.
        const ULONG rates = n->ie[1] < sizeof x.SupportedRates ? n->ie[1] : sizeof x.SupportedRates;
        std::memcpy(x.SupportedRates, n->ie + UTIL_IE_HEADER, rates);
    }
    ULONG length = NDIS_WLAN_BSSID_EX_FIXED;
    // The elements are preceded by the 12 fixed bytes, which therefore count in IELength.
    std::memcpy(item + length, e->fixedFields, HMFM_FIXED_FIELDS);
    length += HMFM_FIXED_FIELDS;
    if (r.subEntry != nullptr) {
        hCcxFillBssidListIes(e, reinterpret_cast<NDIS_WLAN_BSSID_EX*>(item), r.subEntry, &length, kLegacyItemMax);
        // x overwrites the item's fixed part at the end, so the Privacy value standing in the item
        // has to be taken over into x first, or it would be lost.
        std::memcpy(&x.Privacy, item + offsetof(NDIS_WLAN_BSSID_EX, Privacy), sizeof x.Privacy);
    } else {
        // An element that does not fit is skipped and the walk goes on, so a shorter one behind it
        // can still be added.
        for (ULONG s = 0; s < UTIL_IE_SLOTS; ++s)
            for (const IE_DESC_NODE* n = e->ieMap[s].head; n != nullptr; n = n->next)
                if (n->ie != nullptr) prvAppendElement(item, &length, n->ie);
    }
    if (length > kLegacyItemMax) length = kLegacyItemMax;
    x.IELength = length - NDIS_WLAN_BSSID_EX_FIXED;
    // A length of 181 is rounded up to 184, while IELength keeps the exact count. Because the item
    // limit is itself a multiple of 4, rounding cannot pass it.
    x.Length = (length + 3) & ~3u;
    // Written last, since the two lengths are known only once the elements are in place.
    std::memcpy(item, &x, NDIS_WLAN_BSSID_EX_FIXED);
    return x.Length;
}

}  // namespace

NTSTATUS hmfmEvOidBssidList(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* ev) {
    if (s == nullptr || flow == nullptr || ev == nullptr || ev->payload == nullptr) return STATUS_UNSUCCESSFUL;
    auto* c = reinterpret_cast<HMFM_CONTEXT*>(s);
    auto* r = static_cast<OID_REQUEST_BLOCK*>(ev->payload);
    if (!adlIsGet(r->requestType)) return STATUS_NOT_SUPPORTED;
    // A null buffer is accepted only with length 0, which serves as a pure question for the size.
    if (r->bytesDone == nullptr || r->bytesNeeded == nullptr || (r->length != 0 && r->buffer == nullptr))
        return kStatusNoCounters;
    *r->bytesDone = 0;
    *r->bytesNeeded = 0;
    auto* item = static_cast<UCHAR*>(cfAllocate(flow, kLegacyScratch));
    if (item == nullptr || c->bssIdList == nullptr) return STATUS_UNSUCCESSFUL;
    const ULONG portFlag = r->port == HMFM_PORT_PAN ? HMFM_PORT_PAN : 0;
    MIB* mib = c->header.mib;
    MIB_LOCK_SET set{};
    set.bssTbl = c->header.bssTbl;
    // Written: the list's own table is rebuilt under it.
    if (mib == nullptr || imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The list's records live from one query to the next.
    mibBssTblDeleteAllRecords(c->bssIdList, MIB_BSS_PORT_ANY, nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    MIB_RECORD_ITERATOR* it = nullptr;
    mibBssTblGetAllRecords(set.bssTbl, 0, portFlag == HMFM_PORT_PAN ? MIB_BSS_PORT_PAN : MIB_BSS_PORT_DEFAULT, &it,
                           kIteratorTag);
    if (it != nullptr) {
        PVOID record = nullptr;
        for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS && status == STATUS_SUCCESS;
             m = mibRecordIteratorMoveNext(it, &record)) {
            HMAC_BSS_ENTRY* e = prvEntry(set.bssTbl, record);
            if (e != nullptr && hmfmIsBssEntryCompliant(c, set.bssTbl, portFlag, record, e))
                status = hmfmUpdatBssIdList(c, e);
        }
        mibRecordIteratorFree(it);
    }
    const ULONG room = r->buffer != nullptr ? r->length : 0;
    auto* out = static_cast<UCHAR*>(r->buffer);
    ULONG items = 0, written = 0, counted = 0, listed = 0;
    MIB_RECORD_ITERATOR* li = nullptr;
    // If building the list failed, the iterator stays null and the item loop is skipped, but
    // control still passes through the lock's release before the error is returned.
    if (status == STATUS_SUCCESS) mibBssTblGetAllRecords(c->bssIdList, 0, MIB_BSS_PORT_ANY, &li, kIteratorTag);
    if (li != nullptr) {
        bool full = false;
        PVOID record = nullptr;
        for (NTSTATUS m = mibRecordIteratorMoveFirst(li, &record); m == STATUS_SUCCESS;
             m = mibRecordIteratorMoveNext(li, &record)) {
            BssIdRecord br;
            std::memcpy(&br, record, sizeof br);
            if (br.entry == nullptr) continue;
            // Counts items whether or not they fit, which later tells an empty table from a buffer
            // too small for its first item.
            ++listed;
            const ULONG length = prvBuildLegacyItem(br, item);
            // The order of the tests matters: room for the leading count is checked before it is
            // subtracted. Since written never exceeds room less 4, the rest of the expression
            // cannot wrap either.
            if (!full && room >= sizeof(ULONG) && room - sizeof(ULONG) - written >= length) {
                std::memcpy(out + sizeof(ULONG) + written, item, length);
                written += length;
                counted += length;
                ++items;
                continue;
            }
            // After the first item that does not fit, no later one is copied, even a smaller one,
            // so the output is an unbroken start of the list.
            full = true;
            // Leaving before the item is counted keeps counted equal to written, so the size check
            // after the loop passes and the shortened list is returned as a success.
            if (room >= kLegacyCountAll) break;
            counted += length;
        }
        mibRecordIteratorFree(li);
    }
    // The lock may go only now: the items were built through pointers into the table's entries.
    // What follows uses the caller's buffer and local counts.
    imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
    if (status != STATUS_SUCCESS) return status;
    // An empty list needs the size of the whole list structure, not just the count, and is
    // returned zeroed, which reads as no items.
    if (listed == 0) {
        if (room < kLegacyEmptyList) {
            *r->bytesNeeded = kLegacyNeededExtra;
            return kStatusBufferTooShort;
        }
        std::memset(out, 0, kLegacyEmptyList);
        *r->bytesDone = kLegacyEmptyList;
        return STATUS_SUCCESS;
    }
    // With room 1000 and three items of 400, two are copied (800 of 996) and the third is only
    // counted: 1204 exceeds 1000, and the size asked for is 1204 + 4096 = 5300. The extra lets the
    // list grow before the caller tries again.
    if (room < counted + sizeof(ULONG)) {
        *r->bytesNeeded = counted + sizeof(ULONG) + kLegacyNeededExtra;
        return kStatusBufferTooShort;
    }
    // The count goes in front of the items last, once the number that fitted is known; the caller
    // sees no count on the failing paths.
    std::memcpy(out, &items, sizeof items);
    *r->bytesDone = written + sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS hmfmEvtWzcMasteringStatus(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (s == nullptr || e == nullptr || e->payload == nullptr || e->length < 1) return STATUS_UNSUCCESSFUL;
    // The byte is stored as it comes; hmfmUpdatBssIdList tests for exactly 1, so other nonzero
    // values do not count as mastering.
    reinterpret_cast<HMFM_CONTEXT*>(s)->wzcMastering = *static_cast<const UCHAR*>(e->payload);
    return STATUS_SUCCESS;
}

NTSTATUS hmfmEvt_802_11_Capability(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*) {
    if (s == nullptr) return STATUS_UNSUCCESSFUL;
    // A one-way mark: none of the handlers here clears it, and from the next legacy query on the
    // multiple-SSID expansion depends on wzcMastering.
    reinterpret_cast<HMFM_CONTEXT*>(s)->legacyCapabilityQueried = 1;
    return STATUS_SUCCESS;
}
