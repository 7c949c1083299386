// The security service's diagnostic copies of the BSS table's security
// fields and of the key table (key material never copied), and its two text
// views: the context and the key table.
#include <cstring>

#include "common/mib/mib.h"
#include "common/mib/mibbsstbl.h"
#include "common/mib/mibkeytbl.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacsecurity/hsecprv.h"

namespace {

// Gives diagnostic access to the security state in two forms: binary table copies for OID requests
// and text for a view page. Both OID handlers go through prvSvAnswer, which writes the header and
// has prvCopyRecords walk the chosen table under its lock with that table's open and fill
// functions. The key table's text view uses the same walk into a temporary buffer and prints from
// the copy after the lock is released. The context view reads the service context directly. Key
// material is zeroed in the copy step, so neither the binary answer nor the printed records carry
// it.
constexpr ULONG PLOV_VIEW_HMAC_SECURITY_CONTEXT = 4;
constexpr ULONG PLOV_VIEW_HMAC_SECURITY_STA_TBL_FLD = 5;
// The code in the answer's header tells the reader which record layout follows: 1 for
// HSEC_KEY_RECORD, 2 for HSEC_SV_BSS_RECORD.
constexpr USHORT kTableCodeKey = 1, kTableCodeBss = 2;
constexpr ULONG kKeyViewTag = PoolTag("_S0B");
constexpr ULONG kIteratorTag = PoolTag("_S08");
constexpr ULONG kPmkidSeparator = 73;

#pragma pack(push, 1)
// Stands once at the start of an answer, with the records directly behind it from byte 8.
// recordCount is filled in after the walk, because unreadable records are left out of it.
struct HSEC_SV_HEADER {
    ULONG recordCount;
    USHORT tableCode;
    UCHAR reserved[2];
};
// The layout is what the requester parses, so a field may not move or change size. The reserved
// bytes keep the ULONGs on 4-byte offsets although packing is 1: parse starts at 44 and takes 18
// bytes, and reserved62 fills 62 and 63 so that authType lands on 64.
struct HSEC_SV_BSS_RECORD {
    UCHAR address[6];
    UCHAR reserved6[2];
    ULONG ssidLength;
    UCHAR ssid[MIB_SSID_MAX_LEN];
    UCHAR parse[HSEC_PARSE_BYTES];
    UCHAR reserved62[2];
    ULONG authType;
    ULONG unicastCipher;
    ULONG multicastCipher;
    UCHAR matchEvaluated;
    UCHAR rsnUsed;
    UCHAR reserved78[2];
    ULONG saMode;
    ULONG saState;
    UCHAR negotiatedCkip;
    UCHAR cckmRequestNumber;
    USHORT authAlgorithm;
    UCHAR fastReassociation;
    UCHAR reserved93[3];
};
#pragma pack(pop)
static_assert(sizeof(HSEC_SV_HEADER) == 8);
static_assert(sizeof(HSEC_SV_BSS_RECORD) == 96);
// Pins the offsets at which a new block of fields begins. A size change that happens to keep the
// total at 96 would still be caught here if it moved one of them.
static_assert(offsetof(HSEC_SV_BSS_RECORD, ssidLength) == 8 && offsetof(HSEC_SV_BSS_RECORD, parse) == 44 &&
              offsetof(HSEC_SV_BSS_RECORD, authType) == 64 && offsetof(HSEC_SV_BSS_RECORD, negotiatedCkip) == 88 &&
              offsetof(HSEC_SV_BSS_RECORD, authAlgorithm) == 90 && offsetof(HSEC_SV_BSS_RECORD, fastReassociation) == 92);
// The parse results are the record's first bytes, the matched fields bytes 20 to 43.
static_assert(offsetof(BSS_SECURITY_RECORD, reserved17) + 1 == HSEC_PARSE_BYTES);
// Bytes 20 to 43 of the source are 24 bytes, the same span that authType to saState take in the
// answer, 64 to 87.
static_assert(offsetof(BSS_SECURITY_RECORD, saState) + sizeof(ULONG) == 44);

// Room for every record the key table hands out, behind the answer's header.
constexpr ULONG kKeyViewBytes = sizeof(HSEC_SV_HEADER) + HSEC_MAX_KEY_RECORDS * sizeof(HSEC_KEY_RECORD);
// Ties the view's buffer to the key pool. If the pool grew alone, a full table would no longer fit
// in kKeyViewBytes and the text view would end with a length mismatch.
static_assert(HSEC_MAX_KEY_RECORDS == MIB_KEY_POOL_COUNT);

// Merges two sources for one BSS: the identity, authAlgorithm and fastReassociation come from the
// policy entry, the rest from the security record.
void prvFillBss(const HMAC_BSS_ENTRY* e, const BSS_SECURITY_RECORD* s, HSEC_SV_BSS_RECORD* r) {
    // Clearing first keeps old buffer bytes out of the answer: reserved62, reserved93 and the SSID
    // bytes past ssidLength are not all written below.
    std::memset(r, 0, sizeof *r);
    std::memcpy(r->address, e->key.bssid, sizeof r->address);
    std::memcpy(r->reserved6, e->key.reserved, sizeof r->reserved6);
    // An SSID length of zero or above MIB_SSID_MAX_LEN leaves both the length and the name zero.
    // The bound also keeps the copy inside ssid.
    if (e->key.ssidLength != 0 && e->key.ssidLength <= MIB_SSID_MAX_LEN) {
        r->ssidLength = e->key.ssidLength;
        std::memcpy(r->ssid, e->key.ssid, e->key.ssidLength);
    }
    // The parse results are taken as one block, which relies on their being the first
    // HSEC_PARSE_BYTES of the security record.
    std::memcpy(r->parse, s, HSEC_PARSE_BYTES);
    r->authType = s->authType;
    r->unicastCipher = s->unicastCipher;
    r->multicastCipher = s->multicastCipher;
    r->matchEvaluated = s->matchEvaluated;
    r->rsnUsed = s->rsnUsed;
    std::memcpy(r->reserved78, s->reserved34, sizeof r->reserved78);
    r->saMode = s->saMode;
    r->saState = s->saState;
    r->negotiatedCkip = s->negotiatedCkip;
    r->cckmRequestNumber = s->cckmRequestNumber;
    r->authAlgorithm = e->authAlgorithm;
    r->fastReassociation = e->fastReassociation;
}

// A key as stored, but for its material.
void prvCopyKey(const HSEC_KEY& from, HSEC_KEY* to) {
    to->bAlreadySetToImmediate = from.bAlreadySetToImmediate;
    to->cipher = from.cipher;
    // The target is memory that was not cleared beforehand, so the material is overwritten with
    // zeros rather than just skipped. The length below still gives the stored key's length.
    std::memset(to->material, 0, sizeof to->material);
    to->id = from.id;
    to->length = from.length;
    to->flags = from.flags;
    to->reserved52 = from.reserved52;
    to->initialRSC = from.initialRSC;
}

void prvFillKey(const HSEC_KEY_RECORD& from, HSEC_KEY_RECORD* to) {
    std::memcpy(to->address, from.address, sizeof to->address);
    std::memset(to->reserved6, 0, sizeof to->reserved6);
    prvCopyKey(from.unicast, &to->unicast);
    prvCopyKey(from.groupcast, &to->groupcast);
}

// The records of one table in table order after the header; the count and
// the length written, or 0xC0010014 with the length all records need.
struct SV_COPY {
    ULONG records;
    // Includes the header, so it is also the offset at which the next record goes: 8 before the
    // first record, 104 after one BSS record.
    ULONG written;
    // Starts from the iterator's count and drops by one record size for each record that cannot be
    // read.
    ULONG needed;
};

// Fills one answer record from a table record; false: the record cannot be read.
using SV_FILL_FN = bool (*)(HSEC_CONTEXT* c, PVOID record, UCHAR* out);

// Needs both the policy and the security field of the record. If either is missing it returns
// false before touching out, so the walk can use the same place for the next record.
bool prvFillBssRecord(HSEC_CONTEXT* c, PVOID record, UCHAR* out) {
    PVOID entry = nullptr, security = nullptr;
    if (mibBssTblGetFld(c->pBssTbl, MIB_BSS_FLD_POLICY, record, &entry) != STATUS_SUCCESS || entry == nullptr ||
        mibBssTblGetFld(c->pBssTbl, MIB_BSS_FLD_SECURITY, record, &security) != STATUS_SUCCESS || security == nullptr)
        return false;
    prvFillBss(static_cast<const HMAC_BSS_ENTRY*>(entry), static_cast<const BSS_SECURITY_RECORD*>(security),
               reinterpret_cast<HSEC_SV_BSS_RECORD*>(out));
    return true;
}

bool prvFillKeyRecord(HSEC_CONTEXT* c, PVOID record, UCHAR* out) {
    PVOID field = nullptr;
    if (mibKeyTblGetFld(c->pKeyTbl, MIB_KEY_FLD_INFO, record, &field) != STATUS_SUCCESS || field == nullptr)
        return false;
    prvFillKey(*static_cast<const HSEC_KEY_RECORD*>(field), reinterpret_cast<HSEC_KEY_RECORD*>(out));
    return true;
}

using SV_OPEN_FN = NTSTATUS (*)(HSEC_CONTEXT* c, MIB_RECORD_ITERATOR** it);

// Called by prvCopyRecords with the table's lock already held; the iterator it hands back is freed
// there before the lock is released.
NTSTATUS prvOpenBssTable(HSEC_CONTEXT* c, MIB_RECORD_ITERATOR** it) {
    return mibBssTblGetAllRecords(c->pBssTbl, 0, MIB_BSS_PORT_ANY, it, kIteratorTag);
}

NTSTATUS prvOpenKeyTable(HSEC_CONTEXT* c, MIB_RECORD_ITERATOR** it) {
    return mibKeyTblGetAllRecords(c->pKeyTbl, it, kIteratorTag);
}

// The walk of a table's records under its lock: one record of `size` bytes each behind the header.
NTSTATUS prvCopyRecords(HSEC_CONTEXT* c, MIB_LOCK_SET set, SV_OPEN_FN open, ULONG size, SV_FILL_FN fill,
                        UCHAR* buffer, ULONG length, SV_COPY* out) {
    *out = SV_COPY{0, sizeof(HSEC_SV_HEADER), sizeof(HSEC_SV_HEADER)};
    // Without the lock the table is not touched and the answer is a success with no records and
    // only the header's 8 bytes. A table that cannot be opened gives the same result.
    if (imibAquireTblLock(c->pMib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS) return STATUS_SUCCESS;
    MIB_RECORD_ITERATOR* it = nullptr;
    NTSTATUS result = STATUS_SUCCESS;
    if (open(c, &it) == STATUS_SUCCESS && it != nullptr) {
        // The full need is worked out before the first copy, so it is known even when the walk
        // stops early. Three BSS records need 8 + 3 * 96 = 296 bytes.
        out->needed += mibRecordIteratorGetCount(it) * size;
        PVOID record = nullptr;
        for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS;
             m = mibRecordIteratorMoveNext(it, &record)) {
            // The subtraction cannot wrap: callers pass a length of at least the header, and
            // written grows only after this check. With 200 bytes and three BSS records, written
            // goes 8, 104, 200; the third finds 0 bytes left and ends the walk, with needed at
            // 296.
            if (length - out->written < size) {
                result = STATUS_WLAN_LENGTH_MISMATCH;
                break;
            }
            // A record that cannot be read is skipped without moving written, so the answer has no
            // gap and the count matches the records present.
            if (!fill(c, record, buffer + out->written)) {
                out->needed -= size;
                continue;
            }
            out->written += size;
            ++out->records;
        }
        mibRecordIteratorFree(it);
    }
    // The iterator is gone by now, and the lock is given back with the same set and access as it
    // was taken. The early exit on a short buffer also comes through here.
    imibReleaseTblLock(c->pMib, &set, MIB_ACCESS_WRITE, __func__);
    return result;
}

NTSTATUS prvCopyBssTable(HSEC_CONTEXT* c, UCHAR* buffer, ULONG length, SV_COPY* out) {
    MIB_LOCK_SET set{};
    // Just this table is named in the set; the other members stay zero from the initializer.
    set.bssTbl = c->pBssTbl;
    return prvCopyRecords(c, set, prvOpenBssTable, sizeof(HSEC_SV_BSS_RECORD), prvFillBssRecord, buffer, length,
                          out);
}

NTSTATUS prvCopyKeyTable(HSEC_CONTEXT* c, UCHAR* buffer, ULONG length, SV_COPY* out) {
    MIB_LOCK_SET set{};
    set.keyTbl = c->pKeyTbl;
    return prvCopyRecords(c, set, prvOpenKeyTable, sizeof(HSEC_KEY_RECORD), prvFillKeyRecord, buffer, length, out);
}

using SV_COPY_FN = NTSTATUS (*)(HSEC_CONTEXT*, UCHAR*, ULONG, SV_COPY*);

// The common frame of both table requests. Without a request block it returns an error and
// completes nothing; from then on each path ends in hSecOidComplete.
NTSTATUS prvSvAnswer(SERVICE_HEADER* service, FP_EVENT* event, ULONG eventId, USHORT tableCode, SV_COPY_FN copy) {
    if (service == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    OID_REQUEST_BLOCK* r = hSecOidRequest(event, eventId);
    if (r == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The header must fit before it is written, and prvCopyRecords relies on this minimum. A
    // buffer below 8 bytes is refused before the table is looked at, so the needed length is given
    // as 0.
    if (r->buffer == nullptr || r->length < sizeof(HSEC_SV_HEADER))
        return hSecOidComplete(r, STATUS_WLAN_LENGTH_MISMATCH, 0, 0);
    auto* buffer = static_cast<UCHAR*>(r->buffer);
    auto* header = reinterpret_cast<HSEC_SV_HEADER*>(buffer);
    std::memset(header, 0, sizeof *header);
    header->tableCode = tableCode;
    SV_COPY done{};
    const NTSTATUS s = copy(prvhSecContext(service), buffer, r->length, &done);
    // A short buffer is told what the whole table needs, not one more record.
    if (s != STATUS_SUCCESS) return hSecOidComplete(r, s, 0, done.needed);
    // Set only after a full walk. On a mismatch the request completes with 0 bytes written,
    // although some records may already lie in the buffer.
    header->recordCount = done.records;
    return hSecOidComplete(r, STATUS_SUCCESS, done.written, done.written);
}

// ---- Views ------------------------------------------------------------------------------------------------
void prvAddress(TEXT_BUFFER* t, const char* format, const UCHAR* a) {
    utilBufferPrintf(t, format, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// A page for another view is left unchanged and still gives success, which lets the view handler
// offer one page to both views in turn.
NTSTATUS hSecPlovContext(HSEC_CONTEXT* c, PLOV_PAGE* page) {
    if (page->viewIndex != PLOV_VIEW_HMAC_SECURITY_CONTEXT) return STATUS_SUCCESS;
    TEXT_BUFFER* t = &page->text;
    utilBufferPrintf(t, "version (Maj.Min) %d.%d\n", c->versionMajor, c->versionMinor);
    utilBufferPrintf(t, "ulDefaultKeyId %u\n", static_cast<unsigned>(c->ulDefaultKeyId));
    for (ULONG i = 0; i < HSEC_GLOBAL_KEYS; ++i) {
        // Prints flags, length and install count of each global key slot, and no key bytes; the
        // per-client key below is treated alike.
        const SEC_KEY_SLOT& k = c->globalKey[i];
        utilBufferPrintf(t, "globalKey %d flags %d\n", static_cast<int>(i), k.flags);
        utilBufferPrintf(t, "globalKey %d length %d\n", static_cast<int>(i), static_cast<int>(k.length));
        utilBufferPrintf(t, "globalKey %d installCnt %d\n", static_cast<int>(i), k.installCnt);
    }
    utilBufferPrintf(t, "perClientKey flags %d\n", c->perClientKey.flags);
    utilBufferPrintf(t, "perClientKey length %d\n", static_cast<int>(c->perClientKey.length));
    utilBufferPrintf(t, "perClientKey installCnt %d\n", c->perClientKey.installCnt);
    utilBufferPrintf(t, "ccx.bCckmEnabled %d\n", c->ccx.bCckmEnabled);
    utilBufferPrintf(t, "ccx.bMixedCellsEnabled %d\n", c->ccx.bMixedCellsEnabled);
    utilBufferPrintf(t, "ccx.cckmKrk.bValid %d\n", c->ccx.cckmKrk.bValid);
    utilBufferPrintf(t, "tkipCntMeasure.lastFailureTime %u\n", static_cast<unsigned>(c->tkipCntMeasure.lastFailureTime));
    utilBufferPrintf(t, "tkipCntMeasure.bBlockingActive %d\n", c->tkipCntMeasure.bBlockingActive);
    utilBufferPrintf(t, "tkipCntMeasure.bOccuredDuringRSNA %d\n", c->tkipCntMeasure.bOccuredDuringRSNA);
    prvAddress(t, "BSSID %02X:%02X:%02X:%02X:%02X:%02X\n", c->tkipCntMeasure.BSSID);
    utilBufferPrintf(t, "PMKID Cache\n");
    utilBufferPrintf(t, "[ #]       BSSID                      PMKID\n");
    // One byte more than the line of 73 signs, for the terminator that %s needs.
    char separator[kPmkidSeparator + 1];
    std::memset(separator, '=', kPmkidSeparator);
    separator[kPmkidSeparator] = 0;
    utilBufferPrintf(t, "%s\n", separator);
    // Every slot of the cache is printed, used or not, so the line number is the slot's index.
    for (ULONG i = 0; i < HSEC_PMKID_ENTRIES; ++i) {
        const PMKID_CACHE_ENTRY& e = c->pmkidCache[i];
        const UCHAR* a = e.BSSID;
        utilBufferPrintf(t, "[%2u] %02X:%02X:%02X:%02X:%02X:%02X -", static_cast<unsigned>(i), a[0], a[1], a[2], a[3],
                         a[4], a[5]);
        for (UCHAR b : e.PMKID) utilBufferPrintf(t, "%.2X ", b);
        utilBufferPrintf(t, "\n");
    }
    utilBufferPrintf(t, "\n");
    // Nothing is negotiated here: the operating system's supplicant is.
    utilBufferPrintf(t, "bAuthenticationNegotiated %d\n", 0);
    utilBufferPrintf(t, "bDot11ExcludeUnencrypted %d\n", c->bDot11ExcludeUnencrypted);
    utilBufferPrintf(t, "bEncryptionNegotiated %d\n", 0);
    utilBufferPrintf(t, "bUnicastUseGroupEnabled %d\n", c->bUnicastUseGroupEnabled);
    utilBufferPrintf(t, "eBssType %d\n", static_cast<int>(c->eBssType));
    // Just the first entry of each cipher list is shown, here and in the next line.
    utilBufferPrintf(t, "eDot11MulticastCipherAlgo[0] %d\n", static_cast<int>(c->multicastList.entries[0]));
    utilBufferPrintf(t, "eLastDot11UnicastCipherAlgo[0] %d\n", static_cast<int>(c->unicastList.entries[0]));
    utilBufferPrintf(t, "eLastTempDot11UnicastCipherAlgo[0] %d\n", 0);
    utilBufferPrintf(t, "lastAuthType %d\n", static_cast<int>(c->lastAuthType));
    utilBufferPrintf(t, "lastBandAttempedToConnect %d\n", static_cast<int>(c->lastBandAttempedToConnect));
    utilBufferPrintf(t, "lastTempAuthType %d\n", 0);
    // The 64-bit counters are cut to 32 bits to match %u, so a count of 4294967297 would show as
    // 1. The two counters below are printed the same way.
    utilBufferPrintf(t, "dot11Stats.ullTKIPCounterMeasuresInvoked %u\n",
                     static_cast<unsigned>(c->dot11Stats.ullTKIPCounterMeasuresInvoked));
    utilBufferPrintf(t, "dot11Stats.ullWEPExcludedMcastCount %u\n",
                     static_cast<unsigned>(c->dot11Stats.ullWEPExcludedMcastCount));
    utilBufferPrintf(t, "dot11Stats.ullWEPExcludedUcastCount %u\n",
                     static_cast<unsigned>(c->dot11Stats.ullWEPExcludedUcastCount));
    utilBufferPrintf(t, "lastSsidApplied ");
    // A stored length above DOT11_SSID_MAX_LENGTH counts as 0, which keeps the loop inside ucSSID
    // and prints an empty line end. The bytes are shown in hex because an SSID need not be text:
    // "AB" gives 41 42.
    const ULONG n = c->lastSsidApplied.uSSIDLength <= DOT11_SSID_MAX_LENGTH ? c->lastSsidApplied.uSSIDLength : 0;
    for (ULONG i = 0; i < n; ++i) utilBufferPrintf(t, "%.2X ", c->lastSsidApplied.ucSSID[i]);
    utilBufferPrintf(t, "\n");
    return STATUS_SUCCESS;
}

void prvPrintKey(TEXT_BUFFER* t, const char* name, const HSEC_KEY& k) {
    utilBufferPrintf(t, "key.%s.bAlreadySetToImmediate %d\n", name, static_cast<int>(k.bAlreadySetToImmediate));
    utilBufferPrintf(t, "key.%s.cipher %X\n", name, static_cast<unsigned>(k.cipher));
    utilBufferPrintf(t, "key.%s.flags %X\n", name, static_cast<unsigned>(k.flags));
    utilBufferPrintf(t, "key.%s.id %u\n", name, static_cast<unsigned>(k.id));
    utilBufferPrintf(t, "key.%s.initialRSC %ul\n", name, static_cast<unsigned>(k.initialRSC));
    utilBufferPrintf(t, "key.%s.length %u\n", name, static_cast<unsigned>(k.length));
}

// Works on a copy, so the table's lock is not held while the text is formatted.
NTSTATUS hSecPlovKeyTbl(HSEC_CONTEXT* c, PLOV_PAGE* page) {
    if (page->viewIndex != PLOV_VIEW_HMAC_SECURITY_STA_TBL_FLD) return STATUS_SUCCESS;
    UCHAR* buffer = nullptr;
    OS_MEM_ALLOC(&buffer, kKeyViewBytes, 0, kKeyViewTag);
    if (buffer == nullptr) return STATUS_UNSUCCESSFUL;
    SV_COPY done{};
    const NTSTATUS s = prvCopyKeyTable(c, buffer, kKeyViewBytes, &done);
    if (s == STATUS_SUCCESS) {
        TEXT_BUFFER* t = &page->text;
        utilBufferPrintf(t, "===== numOfRecords=%d ==========\n", static_cast<int>(done.records));
        // The header area of this buffer is skipped and never filled, since prvCopyRecords leaves
        // it to its caller; the number of records has to come from done.
        const auto* records = reinterpret_cast<const HSEC_KEY_RECORD*>(buffer + sizeof(HSEC_SV_HEADER));
        for (ULONG i = 0; i < done.records; ++i) {
            utilBufferPrintf(t, "===== %d ==========\n", static_cast<int>(i));
            prvAddress(t, "BSSID= %.2X:%.2X:%.2X:%.2X:%.2X:%.2X\n", records[i].address);
            prvPrintKey(t, "groupcast", records[i].groupcast);
            prvPrintKey(t, "unicast", records[i].unicast);
        }
    }
    // Reached after a failed copy as well, with the same size as at allocation.
    OS_MEM_FREE(buffer, kKeyViewBytes, 0);
    return s;
}

}  // namespace

HSEC_HANDLER(hSecHandleEvtSvBssTbl) {
    return prvSvAnswer(service, event, HMAC_EV_OID_SV_BSS_TBL_FLD_SECURITY, kTableCodeBss, prvCopyBssTable);
}

HSEC_HANDLER(hSecHandleEvtSvKeyTbl) {
    return prvSvAnswer(service, event, HMAC_EV_OID_SV_KEY_TBL, kTableCodeKey, prvCopyKeyTable);
}

// The event's payload is not the page but a pointer to it, copied out by bytes once the length is
// known to cover a pointer. A null event, or a payload that is missing or too short, leaves page
// null and ends as a bad parameter.
HSEC_HANDLER(hSecHandleEvtPlovView) {
    if (event != nullptr && event->id != HMAC_EV_PLOV_TEST_VIEW) return STATUS_UNSUCCESSFUL;
    PLOV_PAGE* page = nullptr;
    if (event != nullptr && event->payload != nullptr && event->length >= sizeof page)
        std::memcpy(&page, event->payload, sizeof page);
    if (service == nullptr || page == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HSEC_CONTEXT* c = prvhSecContext(service);
    // The two views answer to different indexes, 5 and 4, so at most one of them writes text. A
    // failure of the key view is returned without trying the context view.
    const NTSTATUS s = hSecPlovKeyTbl(c, page);
    return s == STATUS_SUCCESS ? hSecPlovContext(c, page) : s;
}
