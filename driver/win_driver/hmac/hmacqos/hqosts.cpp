// Traffic streams: the operating system's ADDTS and DELTS requests, the
// ADDTS and DELTS frames in the three formats (802.11e, WMM, WMM-SA), the
// access point's responses matched to the pending exchanges, admission
// (lower-MAC stream, U-APSD, block ack), refusal, delayed retries, time-outs,
// the WMM aggregation on delete, and the streams' actions on the QoS timer.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mibbsstbl.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacqos/hqosts.h"

namespace {

constexpr ULONG kIterTag = PoolTag("_Q05");
constexpr ULONG kUpTclasTag = PoolTag("_Q02"), kDownTclasTag = PoolTag("_Q03"), kCopyTag = PoolTag("_Q04"),
                kSuggestedTag = PoolTag("_Q06");
constexpr UCHAR kCategoryQos = 1, kCategoryWmm = 17;
constexpr UCHAR kActionAddtsRequest = 0, kActionAddtsResponse = 1, kActionDelts = 2, kActionSchedule = 3;
constexpr UCHAR kIeTspec = 13, kIeTclas = 14, kIeSchedule = 15, kIeTsDelay = 43, kIeTclasProcessing = 44;
constexpr UCHAR kWmmSubTclas = 6, kWmmSubProcessing = 7, kWmmSubTsDelay = 8, kWmmSubSchedule = 9,
                kWmmSubDelts = 10;
constexpr UCHAR kWmmOui[4] = {0x00, 0x50, 0xF2, 0x02};
constexpr ULONG kWmmHeader = 6;           // OUI, type, subtype, version
constexpr ULONG kWmmTspecBody = 61;       // the element's length
constexpr ULONG kAdditionalIeBytes = 14;  // the two 00-40-96 elements
constexpr USHORT kSurplusBandwidth = 0x2631;
constexpr ULONG kMinPhyRate = 6144000;
constexpr ULONG kApsdMinServiceInterval = 20000;
constexpr ULONG kTclasEthernet = 0, kTclasIp = 1, kTclas8021Q = 2;
constexpr ULONG kMaxRetries = 4;
constexpr USHORT kFixedSize = 0x8000;
constexpr USHORT kBaImmediate = 0x0002;
constexpr ULONG kBaTidShift = 2;
// The most actions gathered on one tick. A time-out or retry that finds the list full has its
// countdown set back to 1 and comes due on the next tick.
constexpr ULONG kDueEntries = 64;

USHORT prvGet16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
// The top byte is widened before its shift, so that a value of 0x80 or more is not shifted into
// the sign bit of an int.
ULONG prvGet32(const UCHAR* p) { return static_cast<ULONG>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24); }
void prvPut16(UCHAR* p, USHORT v) {
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
}

OID_REQUEST_BLOCK* prvOid(FP_EVENT* e) {
    // A payload shorter than a whole request block is treated like none at all, so the handlers
    // can read the block's fields once this returns a pointer.
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(OID_REQUEST_BLOCK)) return nullptr;
    return static_cast<OID_REQUEST_BLOCK*>(e->payload);
}
void prvLengthFailure(OID_REQUEST_BLOCK* b, ULONG needed) {
    if (b->bytesDone != nullptr) *b->bytesDone = 0;
    if (b->bytesNeeded != nullptr) *b->bytesNeeded = needed;
}

// The body length on the air of a stored classifier (0: a type not known).
ULONG prvGetTclasLength(const UCHAR* tclas) {
    // Byte 1 is the type and byte 3 the IP version. Three bytes of priority, type and mask come
    // first: 3 + 14 = 17 for Ethernet, 3 + 16 = 19 for IPv4, 3 + 40 = 43 for IPv6 and 3 + 2 = 5
    // for the tag.
    switch (tclas[1]) {
    case kTclasEthernet: return 17;
    case kTclasIp: return tclas[3] == 4 ? 19 : 43;
    case kTclas8021Q: return 5;
    default: LOG_TRACE(); return 0;
    }
}

// The active BSS's address; false without an active entry.
bool prvActiveBssid(HQOS_CONTEXT* c, UCHAR* bssid) {
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    if (imibAquireTblLock(c->mib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS) return false;
    PVOID field = nullptr;
    const bool found = mibBssTblGetActiveFld(c->bssTbl, MIB_BSS_FLD_POLICY, &field) == STATUS_SUCCESS && field != nullptr;
    // The address is copied out while the table's lock is held, because the entry belongs to the
    // table and may change after the release.
    if (found) std::memcpy(bssid, static_cast<HMAC_BSS_ENTRY*>(field)->key.bssid, 6);
    imibReleaseTblLock(c->mib, &set, MIB_ACCESS_READ, __func__);
    return found;
}

// Bit 0x10 of this octet says that admission control is mandatory for the access category; the
// four bits below it hold the AIFSN. A category out of range counts as not needing admission.
bool prvAcm(const HQOS_CONTEXT* c, ULONG ac) { return ac < HQOS_NUM_AC && (c->acParams[ac].aciAifsn & 0x10) != 0; }

// ---- Frame bodies ------------------------------------------------------------------------------------------
// The classifiers of the slot that go on the air and their bytes.
ULONG prvTclasAirBytes(const QOS_TS_RECORD* down, ULONG perEntry) {
    // Sizes the frame that prvAddtsElements then fills without further bounds checks, so both must
    // skip the same entries. One Ethernet and one IPv4 classifier take (2 + 17) + (2 + 19) = 40
    // bytes in 802.11e, and (8 + 17) + (8 + 19) = 52 in WMM-SA.
    ULONG n = 0;
    for (ULONG i = 0; down->tclas != nullptr && i < down->tclasCount; ++i) {
        const ULONG l = prvGetTclasLength(down->tclas + i * HQOS_TCLAS_BYTES);
        if (l != 0) n += perEntry + l;
    }
    return n;
}
// Processing rule 2 is sent even without classifiers, since it says something on its own; the
// other rules matter from the second classifier on. The frame sizes and the element writer both
// rely on this one test.
bool prvProcessingOnAir(const QOS_TS_RECORD* down) { return down->tclasCount > 1 || down->tclasProcessing == 2; }

// Writes eight bytes and returns the place for the body. `length` counts what follows the length
// byte, so callers add the six header bytes to the body: the one-byte processing element passes 7.
UCHAR* prvWmmHeader(UCHAR* p, UCHAR length, UCHAR subtype) {
    *p++ = UTIL_IE_ID_VENDOR;
    *p++ = length;
    std::memcpy(p, kWmmOui, sizeof kWmmOui);
    p += sizeof kWmmOui;
    *p++ = subtype;
    *p++ = HQOS_WMM_VERSION;
    return p;
}

// The two 00-40-96 elements a WMM ADDTS request carries after its TSPEC.
UCHAR* prvAddtsAdditionalIE(UCHAR* p, USHORT userPriority) {
    // The lengths 4 and 6 leave out each element's own two-byte head, so the pair takes 2 + 4 + 2
    // + 6 = 14 bytes. The priority is the last byte but one.
    const UCHAR extra[kAdditionalIeBytes] = {UTIL_IE_ID_VENDOR, 4,    0x00, 0x40, 0x96, 0x0A, UTIL_IE_ID_VENDOR,
                                             6,                 0x00, 0x40, 0x96, 0x08, static_cast<UCHAR>(userPriority),
                                             0x18};
    std::memcpy(p, extra, sizeof extra);
    return p + sizeof extra;
}

// The token goes out from the record, and prvMatchTspec compares a response's token with that same
// record, so it must not change while the request is pending.
UCHAR* prvAddtsHeader(UCHAR* b, UCHAR category, const QOS_TS_RECORD* r) {
    *b++ = category;
    *b++ = kActionAddtsRequest;
    *b++ = r->dialogToken;
    return b;
}

// The TSPEC, the downlink classifiers and their processing, plain (802.11e) or WMM-wrapped (WMM-SA).
void prvAddtsElements(UCHAR* p, const QOS_TS_RECORD* r, const QOS_TS_RECORD* down, bool sa) {
    if (sa) {
        p = prvWmmHeader(p, kWmmTspecBody, HQOS_WMM_TSPEC);
    } else {
        *p++ = kIeTspec;
        *p++ = HQOS_TSPEC_BYTES;
    }
    std::memcpy(p, r->tspec, HQOS_TSPEC_BYTES);
    p += HQOS_TSPEC_BYTES;
    for (ULONG i = 0; down->tclas != nullptr && i < down->tclasCount; ++i) {
        const UCHAR* t = down->tclas + i * HQOS_TCLAS_BYTES;
        const ULONG l = prvGetTclasLength(t);
        // An unknown type adds nothing, just as prvTclasAirBytes counted nothing for it.
        if (l == 0) continue;
        if (sa) {
            p = prvWmmHeader(p, static_cast<UCHAR>(l + kWmmHeader), kWmmSubTclas);
        } else {
            *p++ = kIeTclas;
            *p++ = static_cast<UCHAR>(l);
        }
        // A stored classifier takes a fixed HQOS_TCLAS_BYTES, but only the bytes that its type
        // uses go on the air.
        std::memcpy(p, t, l);
        p += l;
    }
    if (prvProcessingOnAir(down)) {
        if (sa) {
            p = prvWmmHeader(p, 1 + kWmmHeader, kWmmSubProcessing);
        } else {
            *p++ = kIeTclasProcessing;
            *p++ = 1;
        }
        *p++ = static_cast<UCHAR>(down->tclasProcessing);
    }
}

UCHAR* prvHqosCreateADDTSTgeFrame(CURRENT_FLOW* flow, const QOS_TS_RECORD* r, const QOS_TS_RECORD* down,
                                  ULONG* length) {
    // The 5 is the three header bytes plus the TSPEC's id and length; the last term is the id,
    // length and value of the processing element. The writer fills exactly this many bytes.
    const ULONG n = 5 + HQOS_TSPEC_BYTES + prvTclasAirBytes(down, 2) + (prvProcessingOnAir(down) ? 3 : 0);
    auto* b = static_cast<UCHAR*>(cfAllocate(flow, n));
    if (b == nullptr) return nullptr;
    prvAddtsElements(prvAddtsHeader(b, kCategoryQos, r), r, down, false);
    *length = n;
    return b;
}

UCHAR* prvHqosCreateADDTSWmmFrame(CURRENT_FLOW* flow, const QOS_TS_RECORD* r, ULONG* length) {
    // Header and status take 4 bytes, the element's head 2, its content 61 and the two extra
    // elements 14, in all 81. No classifiers are sent in this format.
    const ULONG n = 4 + 2 + kWmmTspecBody + kAdditionalIeBytes;
    auto* b = static_cast<UCHAR*>(cfAllocate(flow, n));
    if (b == nullptr) return nullptr;
    UCHAR* p = prvAddtsHeader(b, kCategoryWmm, r);
    *p++ = 0;  // status
    p = prvWmmHeader(p, kWmmTspecBody, HQOS_WMM_TSPEC);
    // The WMM form is made in the frame's copy. The record keeps its own TSID of 8 to 15, which
    // later lookups in the station's table depend on.
    prvTspecToWmm(r->tspec, r->userPriority, p);
    prvAddtsAdditionalIE(p + HQOS_TSPEC_BYTES, r->userPriority);
    *length = n;
    return b;
}

UCHAR* prvHqosCreateADDTSWmmSaFrame(CURRENT_FLOW* flow, const QOS_TS_RECORD* r, const QOS_TS_RECORD* down,
                                    ULONG* length) {
    // A wrapped element costs eight bytes more than its body, so the processing element with its
    // single byte counts 9 here instead of 3.
    const ULONG n =
        3 + 2 + kWmmTspecBody + prvTclasAirBytes(down, 2 + kWmmHeader) + (prvProcessingOnAir(down) ? 9 : 0);
    auto* b = static_cast<UCHAR*>(cfAllocate(flow, n));
    if (b == nullptr) return nullptr;
    prvAddtsElements(prvAddtsHeader(b, kCategoryQos, r), r, down, true);
    *length = n;
    return b;
}

// The ADDTS request body of the record by the mode; *length its bytes.
UCHAR* prvAddtsBody(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const QOS_TS_RECORD* r, const QOS_TS_RECORD* down,
                    ULONG* length) {
    // The mode chooses the format, and WMM leaves the down slot's classifiers out. An unknown mode
    // gives null, which prvAddtsReqSend turns into STATUS_UNSUCCESSFUL rather than a memory error.
    if (c->qosMode == HQOS_MODE_TGE) return prvHqosCreateADDTSTgeFrame(flow, r, down, length);
    if (c->qosMode == HQOS_MODE_WMM) return prvHqosCreateADDTSWmmFrame(flow, r, length);
    if (c->qosMode == HQOS_MODE_WMM_SA) return prvHqosCreateADDTSWmmSaFrame(flow, r, down, length);
    return nullptr;
}

UCHAR* prvDeltsHeader(CURRENT_FLOW* flow, UCHAR category, ULONG n) {
    auto* b = static_cast<UCHAR*>(cfAllocate(flow, n));
    if (b == nullptr) return nullptr;
    b[0] = category;
    b[1] = kActionDelts;
    return b;
}

UCHAR* prvHqosCreateDelTsTGeFrame(CURRENT_FLOW* flow, const QOS_TS_RECORD* r, USHORT reason, ULONG* length) {
    UCHAR* b = prvDeltsHeader(flow, kCategoryQos, 7);
    if (b == nullptr) return nullptr;
    // The first three bytes of a TSPEC are its TS Info, which names the stream by TSID and
    // direction; the reason follows in bytes 5 and 6, where prvDeltsReceived reads it too.
    std::memcpy(b + 2, r->tspec, 3);
    prvPut16(b + 5, reason);
    *length = 7;
    return b;
}

UCHAR* prvHqosCreateDelTsWmmFrame(CURRENT_FLOW* flow, const QOS_TS_RECORD* r, ULONG* length) {
    UCHAR* b = prvDeltsHeader(flow, kCategoryWmm, 67);
    if (b == nullptr) return nullptr;
    b[2] = 0;  // dialog token
    b[3] = 0;  // status
    // This format carries the whole TSPEC and no reason, so the reason given to prvDeltsBody is
    // not sent in WMM mode. The 67 bytes are 4 + 2 + 61.
    prvTspecToWmm(r->tspec, r->userPriority, prvWmmHeader(b + 4, kWmmTspecBody, HQOS_WMM_TSPEC));
    *length = 67;
    return b;
}

UCHAR* prvHqosCreateDelTsWmmSaFrame(CURRENT_FLOW* flow, const QOS_TS_RECORD* r, USHORT reason, ULONG* length) {
    UCHAR* b = prvDeltsHeader(flow, kCategoryQos, 15);
    if (b == nullptr) return nullptr;
    // The element's length of 9 covers its six header bytes and the three of TS Info. TS Info thus
    // starts at byte 10 and the reason at byte 13, the offsets that prvDeltsReceived uses.
    UCHAR* p = prvWmmHeader(b + 2, 9, kWmmSubDelts);
    std::memcpy(p, r->tspec, 3);
    prvPut16(p + 3, reason);
    *length = 15;
    return b;
}

UCHAR* prvDeltsBody(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const QOS_TS_RECORD* r, USHORT reason, ULONG* length) {
    if (c->qosMode == HQOS_MODE_TGE) return prvHqosCreateDelTsTGeFrame(flow, r, reason, length);
    if (c->qosMode == HQOS_MODE_WMM) return prvHqosCreateDelTsWmmFrame(flow, r, length);
    if (c->qosMode == HQOS_MODE_WMM_SA) return prvHqosCreateDelTsWmmSaFrame(flow, r, reason, length);
    return nullptr;
}

NTSTATUS prvPostAction(CURRENT_FLOW* flow, const UCHAR* body, ULONG length, const UCHAR* peer, bool newFlow) {
    return utilPostActionFrame(flow, body[0], peer, 0, body, length, newFlow ? 1 : 0);
}

// ---- The OS's ADDTS request ------------------------------------------------------------------------------
NTSTATUS prvCopyClassifiers(QOS_TS_RECORD* r, const UCHAR* bodies, ULONG n, ULONG processing, ULONG tag) {
    // The pointer is overwritten without freeing an old array, so the record must have gone
    // through prvDeleteTS first. If memory runs out, the count returns to 0 with the null pointer,
    // as both are used together elsewhere.
    r->tclasCount = n;
    r->tclasProcessing = processing;
    r->tclas = nullptr;
    if (n == 0) return STATUS_SUCCESS;
    OS_MEM_ALLOC(&r->tclas, n * HQOS_TCLAS_BYTES, 0, tag);
    if (r->tclas == nullptr) {
        r->tclas = nullptr;
        r->tclasCount = 0;
        return STATUS_UNSUCCESSFUL;
    }
    std::memcpy(r->tclas, bodies, n * HQOS_TCLAS_BYTES);
    return STATUS_SUCCESS;
}

// The medium time of the TSPEC from the frame duration of its nominal size
// (the TSPEC's size is known not to be 0).
NTSTATUS prvHqosCalculateMediumTime(HQOS_CONTEXT* c, QOS_TSPEC_BODY* t, ULONG up) {
    // The top bit of the size field is a flag and not part of the size: 0x80C8 counts as 200
    // bytes.
    const ULONG size = t->nominalMsduSize & ~kFixedSize;
    if (size == 0) return HQOS_STATUS_INVALID_DATA;
    QOS_FRAME_DURATION_QUERY q{size, 0};
    ULONG written = 0, needed = 0;
    const NTSTATUS s = hmacAlPtQueryInformation(c->header.fp, OID_ZWLAN_CALC_FRAME_DURATION, &q, sizeof q, &written,
                                                &needed);
    if (s != STATUS_SUCCESS) return s;
    // A priority whose category is out of range uses the best-effort parameters, so the array is
    // not read past its end.
    const ULONG ac = hqosAcOfUp(up);
    const HQOS_AC_PARAMS& p = c->acParams[ac < HQOS_NUM_AC ? ac : HQOS_AC_BE];
    // The cost of one frame is the AIFSN, the mean of the two contention windows and the frame
    // duration that the lower MAC reported: 2 + (7 + 15) / 2 + 200 = 213.
    const ULONG perFrame = (p.aciAifsn & 0x0F) + (static_cast<ULONG>(p.cwMin) + p.cwMax) / 2 + q.duration;
    // The mean data rate is in bits per second and the size in bytes: 80000 / (200 * 8) = 50
    // frames. The division rounds down, so a rate below one frame a second gives 0.
    const ULONG frames = t->meanDataRate / (size * 8);
    // The shift divides by 32, the unit of the TSPEC's medium time: 213 * 50 = 10650 becomes 332.
    // The result is then cut to 16 bits.
    t->mediumTime = static_cast<USHORT>((perFrame * frames) >> 5);
    return STATUS_SUCCESS;
}

// The state of the negotiation record for the TSID and direction; the peer's station record is added when missing.
NTSTATUS prvGetTsState(HQOS_CONTEXT* c, const UCHAR* peer, ULONG tsid, ULONG dir, QOS_STA_RECORD** station,
                       ULONG* state) {
    // Negotiations use the TID slots 0 to 7, reached by `tsid & 7`: TSID 13 is negotiated in slot
    // 5, while a stream already admitted under it stays in slot 13 untouched.
    hqosLock(c);
    if (prvFindOrAddSta(c, peer, station, nullptr) != STATUS_SUCCESS) {
        hqosUnlock(c);
        return STATUS_UNSUCCESSFUL;
    }
    *state = (*station)->tid[tsid & 7].ts[prvhqosDirToSlot(dir)].state;
    hqosUnlock(c);
    return STATUS_SUCCESS;
}

NTSTATUS prvQueryAndUpdateTSState(HQOS_CONTEXT* c, const QOS_ADDTS_REQUEST* q, const UCHAR* bodies,
                                  const UCHAR* peer, QOS_STA_RECORD** out) {
    const ULONG tsid = hqosTsid(q->tspec.tsInfo), dir = hqosDirection(q->tspec.tsInfo);
    const ULONG slot = prvhqosDirToSlot(dir);
    QOS_STA_RECORD* station = nullptr;
    ULONG state = QOS_TS_STATE_IDLE;
    if (prvGetTsState(c, peer, tsid, dir, &station, &state) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // A second request for the TSID is turned away while one waits for its answer. Emptying the
    // slots now would leave the coming response without a record to match.
    if (state == QOS_TS_STATE_PENDING) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    ULONG rate = 0;
    // This fails without an active BSS entry, and it comes before the slots are emptied, so a
    // request made while not connected leaves the records as they were.
    NTSTATUS s = prvHqosGetCurrentPhyRate(c, &rate);
    if (s != STATUS_SUCCESS) return s;
    const ULONG tge = hqosTsRegistry(c, HMAC_REG_TGE_ENABLE_BITS, 0);
    hqosLock(c);
    QOS_TID_DATA& data = station->tid[tsid & 7];
    // Both directions are emptied, not just the requested one: the copies below overwrite the
    // classifier pointers of both slots, and arrays still held there would be lost.
    prvDeleteTS(&data.ts[0]);
    prvDeleteTS(&data.ts[1]);
    // A bidirectional stream puts the same token and TSPEC into both slots; any other fills the
    // slot of its own direction.
    for (ULONG k = 0; k < 2; ++k)
        if (dir == HQOS_DIR_BIDI || k == slot) {
            data.ts[k].dialogToken = q->dialogToken;
            std::memcpy(data.ts[k].tspec, &q->tspec, HQOS_TSPEC_BYTES);
        }
    // The classifiers of both directions are stored whatever the stream's direction, since the
    // 802.11e and WMM-SA requests take theirs from the down slot. In `bodies` the uplink entries
    // come first and the downlink ones follow after nUp entries.
    s = prvCopyClassifiers(&data.ts[HQOS_SLOT_UP], bodies, q->nUp, q->upProcessing, kUpTclasTag);
    if (s == STATUS_SUCCESS)
        s = prvCopyClassifiers(&data.ts[HQOS_SLOT_DOWN], bodies + q->nUp * HQOS_TCLAS_BYTES, q->nDown,
                               q->downProcessing, kDownTclasTag);
    QOS_TS_RECORD* r = &data.ts[slot];
    QOS_TSPEC_BODY* t = hqosTspec(r);
    if (s == STATUS_SUCCESS) {
        // Surplus bandwidth and minimum PHY rate are set here whatever the operating system asked
        // for.
        t->surplusBandwidth = kSurplusBandwidth;
        t->minPhyRate = kMinPhyRate;
        // A request for block acknowledgement goes out with the ack policy field 0 instead.
        if (hqosAck(t->tsInfo) == HQOS_ACK_BLOCK) hqosSetTsInfoField(t->tsInfo, HQOS_TSI_ACK_MASK, HQOS_TSI_ACK_SHIFT, 0);
        USHORT up = 0;
        // The highest priority among the classifiers wins. It is kept in the record too, because
        // WMM matches responses and DELTS frames by priority rather than by TSID.
        prvhqosGetUpFromTs(t->tsInfo, r->tclas, r->tclasCount, 1, &up);
        r->userPriority = up;
        const ULONG policy = hqosPolicy(t->tsInfo);
        if (policy == HQOS_POLICY_HCCA || policy == HQOS_POLICY_BOTH) {
            // A policy that includes HCCA needs its bit in the registry's enable bits, otherwise
            // the request fails. For other policies the schedule bit is cleared and the APSD bit
            // follows the driver's own U-APSD setting.
            if ((tge & HQOS_TGE_HCCA) == 0) s = STATUS_UNSUCCESSFUL;
        } else {
            t->tsInfo[2] = static_cast<UCHAR>(t->tsInfo[2] & ~HQOS_TSI_SCHEDULE);
            hqosSetTsInfoField(t->tsInfo, HQOS_TSI_APSD, 10, c->uapsdEnabled ? 1 : 0);
        }
    }
    QOS_TSPEC_BODY work;
    // The medium time needs a query to the lower MAC, which is made without the lock. It therefore
    // works on a copy, and only the medium time is written back.
    std::memcpy(&work, t, sizeof work);
    const ULONG up = r->userPriority;
    hqosUnlock(c);
    if (s == STATUS_SUCCESS) s = prvHqosCalculateMediumTime(c, &work, up);
    hqosLock(c);
    if (s == STATUS_SUCCESS) {
        t->mediumTime = work.mediumTime;
        // The down slot got the TSPEC as requested; it takes the finished one only now, so that
        // both halves of the stream carry the same adjusted values.
        if (dir == HQOS_DIR_BIDI) std::memcpy(data.ts[HQOS_SLOT_DOWN].tspec, t, HQOS_TSPEC_BYTES);
    } else {
        // A failure at any step above leaves both slots empty, so no half-built negotiation stays
        // behind.
        prvDeleteTS(&data.ts[0]);
        prvDeleteTS(&data.ts[1]);
    }
    hqosUnlock(c);
    *out = station;
    return s;
}

NTSTATUS prvInitAddts(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const QOS_ADDTS_REQUEST* q, const UCHAR* bodies,
                      const UCHAR* peer) {
    QOS_STA_RECORD* station = nullptr;
    NTSTATUS s = prvQueryAndUpdateTSState(c, q, bodies, peer, &station);
    if (s != STATUS_SUCCESS) return s;
    const ULONG tsid = hqosTsid(q->tspec.tsInfo), slot = prvhqosDirToSlot(hqosDirection(q->tspec.tsInfo));
    UCHAR tspec[HQOS_TSPEC_BYTES];
    hqosLock(c);
    // The slot must be pending before the send: prvAddtsReqSend takes an idle negotiation slot to
    // mean that there is none and looks under the full TSID instead.
    station->tid[tsid & 7].ts[slot].state = QOS_TS_STATE_PENDING;
    std::memcpy(tspec, station->tid[tsid & 7].ts[slot].tspec, sizeof tspec);
    hqosUnlock(c);
    s = prvAddtsReqSend(c, flow, tspec, station, true, nullptr);
    if (s != STATUS_SUCCESS) {
        hqosLock(c);
        // Nothing was sent, so no response will come to clear the slots. They are emptied here,
        // which lets a new request for the TSID start at once.
        prvDeleteTS(&station->tid[tsid & 7].ts[0]);
        prvDeleteTS(&station->tid[tsid & 7].ts[1]);
        hqosUnlock(c);
    }
    return s;
}

// ---- Responses -----------------------------------------------------------------------------------------
struct Parsed {
    // Marks the streams that the response speaks of. prvAddtsRespReceived walks the marks after
    // parsing and masks the index with 7 to reach the negotiation slot.
    UCHAR matched[HQOS_NUM_TIDS];
    ULONG direction;
    ULONG tsDelay;
    UCHAR schedule[HQOS_SCHEDULE_BYTES];
    // Tells a schedule that was received from the zeroed bytes of `schedule`; only then is the
    // schedule handed on to the admission.
    bool hasSchedule;
    USHORT status;
    // Suggested classifiers (status 39).
    UCHAR tclas[HQOS_MAX_RX_TCLAS][HQOS_TCLAS_BYTES];
    ULONG tclasCount;
    ULONG processing;
    bool hasProcessing;
    LONG slot;  // the matched negotiation slot (status 39)
};

void prvCollect(Parsed& p, const UCHAR* body, ULONG length) {
    if (p.tclasCount >= HQOS_MAX_RX_TCLAS) return;  // beyond the 32nd: ignored
    // A body shorter than the stored form is filled up with zeros and a longer one is cut, so that
    // the stored entries all have the same size.
    const ULONG n = length < HQOS_TCLAS_BYTES ? length : HQOS_TCLAS_BYTES;
    std::memset(p.tclas[p.tclasCount], 0, HQOS_TCLAS_BYTES);
    std::memcpy(p.tclas[p.tclasCount], body, n);
    ++p.tclasCount;
}

// A TSPEC of a response: matched to its pending negotiation record (token, state).
bool prvMatchTspec(HQOS_CONTEXT* c, QOS_STA_RECORD* station, Parsed& p, const UCHAR* tspec, ULONG index, UCHAR token,
                   bool& stop) {
    p.matched[index] = 1;
    p.direction = hqosDirection(tspec);
    QOS_TS_RECORD& r = station->tid[index & 7].ts[prvhqosDirToSlot(p.direction)];
    // A wrong token, or a record that no longer waits, makes the parser drop the whole response. A
    // late answer to an earlier request thus does not touch the current one.
    if (r.dialogToken != token || r.state != QOS_TS_STATE_PENDING) return false;
    if (p.status == HQOS_TS_STATUS_SUGGESTED) {
        // The access point's offer replaces the TSPEC that was asked for, so the indication built
        // from this record shows the operating system what it could ask for next.
        std::memcpy(r.tspec, tspec, HQOS_TSPEC_BYTES);
        p.slot = static_cast<LONG>(index & 7);
    } else if (p.status != HQOS_TS_STATUS_SUCCESS) {
        // After a refusal the remaining elements are not read, as there is no schedule or
        // classifier to keep.
        stop = true;
    }
    (void)c;
    return true;
}

// 802.11e (elements from offset 5). Callers hold the lock.
bool prvHqosParseAddtsResponseTGe(HQOS_CONTEXT* c, QOS_STA_RECORD* station, const UCHAR* b, ULONG length, Parsed& p) {
    p.status = prvGet16(b + 3);
    bool tspec = false, stop = false;
    // A body this short is accepted without a mark, so prvAddtsRespReceived finds no stream to act
    // on and the request keeps waiting.
    if (length <= 8) return true;
    // The step reads the element's own length and also runs after `continue`. The check that the
    // element ends inside the body comes before its content is used.
    for (ULONG at = 5; at + 2 <= length && !stop; at += 2 + b[at + 1]) {
        const UCHAR id = b[at];
        const ULONG l = b[at + 1];
        if (at + 2 + l > length) return false;
        const UCHAR* body = b + at + 2;
        // Vendor elements (the stream-metrics element) are read after admission.
        if (id == UTIL_IE_ID_VENDOR) continue;
        switch (id) {
        case kIeTspec:
            if (l < HQOS_TSPEC_BYTES) return false;
            if (hqosTsid(body) >= HQOS_NUM_TIDS) return false;
            if (!prvMatchTspec(c, station, p, body, hqosTsid(body), b[2], stop)) return false;
            tspec = true;
            break;
        case kIeTclas:
            // Classifiers and schedules belong to the TSPEC before them; one that comes first
            // makes the response invalid.
            if (!tspec) return false;
            if (p.status == HQOS_TS_STATUS_SUGGESTED) prvCollect(p, body, l);
            break;
        case kIeSchedule:
            if (!tspec || l < HQOS_SCHEDULE_BODY) return false;
            if (p.status == HQOS_TS_STATUS_SUCCESS) {
                // The element is kept with its id and length bytes: prvtsOnAddtsStatusSuccess
                // reads schedule[1], the length, to tell an empty schedule from a filled one.
                std::memcpy(p.schedule, b + at, HQOS_SCHEDULE_BYTES);
                p.hasSchedule = true;
            }
            break;
        case kIeTsDelay:
            if (l < 4) return false;
            p.tsDelay = prvGet32(body);
            break;
        case kIeTclasProcessing:
            if (l < 1) return false;
            // The processing rule is taken over only if more than one suggested classifier was
            // collected before it.
            if (p.status == HQOS_TS_STATUS_SUGGESTED && p.tclasCount > 1) {
                p.processing = body[0];
                p.hasProcessing = true;
            }
            break;
        default: return false;
        }
    }
    return true;
}

bool prvIsWmmElement(const UCHAR* e) {
    // A length of at least six ensures that the OUI, the subtype at offset 6 and the version are
    // part of the element, and that a caller can subtract kWmmHeader without wrapping below zero.
    return e[0] == UTIL_IE_ID_VENDOR && e[1] >= kWmmHeader && std::memcmp(e + 2, kWmmOui, sizeof kWmmOui) == 0;
}

// WMM-SA (elements from offset 5, each a WMM element with a subtype).
bool prvHqosParseAddtsResponseWmmSa(HQOS_CONTEXT* c, QOS_STA_RECORD* station, const UCHAR* b, ULONG length, Parsed& p) {
    p.status = prvGet16(b + 3);
    bool tspec = false, stop = false;
    if (length <= 5) return true;
    for (ULONG at = 5; at + 2 <= length && !stop; at += 2 + b[at + 1]) {
        const ULONG l = b[at + 1];
        if (at + 2 + l > length) return false;
        // Vendor elements of other owners (the stream-metrics element) are read after admission.
        if (b[at] == UTIL_IE_ID_VENDOR && !prvIsWmmElement(b + at)) continue;
        if (!prvIsWmmElement(b + at)) return false;
        const UCHAR* body = b + at + 2 + kWmmHeader;
        const ULONG n = l - kWmmHeader;
        switch (b[at + 6]) {
        case HQOS_WMM_TSPEC: {
            if (n < HQOS_TSPEC_BYTES) return false;
            const ULONG tsid = hqosTsid(body), slot = prvhqosDirToSlot(hqosDirection(body));
            // The stream whose priority the TSID names, or (as an access point
            // echoes the request) the stream of that TSID.
            LONG index = -1;
            for (ULONG t = 0; t <= HQOS_TSID_LAST && index < 0; ++t) {
                const QOS_TS_RECORD& r = station->tid[t].ts[slot];
                if (r.state != QOS_TS_STATE_IDLE && r.userPriority == tsid) index = static_cast<LONG>(t);
            }
            for (ULONG t = 0; t <= HQOS_TSID_LAST && index < 0; ++t) {
                const QOS_TS_RECORD& r = station->tid[t].ts[slot];
                if (r.state != QOS_TS_STATE_IDLE && hqosTsid(r.tspec) == tsid) index = static_cast<LONG>(t);
            }
            if (index < 0) return false;
            if (!prvMatchTspec(c, station, p, body, static_cast<ULONG>(index), b[2], stop)) return false;
            tspec = true;
            break;
        }
        case kWmmSubTclas:
            if (!tspec) return false;
            if (p.status == HQOS_TS_STATUS_SUGGESTED) prvCollect(p, body, n);
            break;
        case kWmmSubProcessing:
            if (n < 1) return false;
            if (p.status == HQOS_TS_STATUS_SUGGESTED && p.tclasCount > 1) {
                p.processing = body[0];
                p.hasProcessing = true;
            }
            break;
        case kWmmSubTsDelay:
            if (n < 4) return false;
            p.tsDelay = prvGet32(body);
            break;
        case kWmmSubSchedule:
            if (!tspec || n < HQOS_SCHEDULE_BODY) return false;
            if (p.status == HQOS_TS_STATUS_SUCCESS) {
                // The schedule is rebuilt with the 802.11e id and length in front, so the
                // admission code handles both formats alike.
                p.schedule[0] = kIeSchedule;
                p.schedule[1] = HQOS_SCHEDULE_BODY;
                std::memcpy(p.schedule + 2, body, HQOS_SCHEDULE_BODY);
                p.hasSchedule = true;
            }
            break;
        default: return false;
        }
    }
    return true;
}

// WMM (elements from offset 4): every pending stream of the TSPEC's access category.
bool prvHqosParseAddtsResponseWmm(QOS_STA_RECORD* station, const UCHAR* b, ULONG length, Parsed& p) {
    const UCHAR status = b[3];
    // The one-byte WMM status is turned into the codes of the other formats: 0 is success, 1 means
    // invalid parameters and the rest count as refused.
    p.status = status == 0 ? HQOS_TS_STATUS_SUCCESS : status == 1 ? HQOS_TS_STATUS_INVALID : HQOS_TS_STATUS_REFUSED;
    if (length <= 4) return false;
    bool any = false;
    for (ULONG at = 4; at + 2 <= length; at += 2 + b[at + 1]) {
        const ULONG l = b[at + 1];
        if (at + 2 + l > length) return false;
        // Other elements are passed over, not rejected; the response still fails at the end if no
        // TSPEC matched a pending stream.
        if (!prvIsWmmElement(b + at) || b[at + 6] != HQOS_WMM_TSPEC) continue;
        if (l < kWmmTspecBody) return false;
        const UCHAR* body = b + at + 2 + kWmmHeader;
        p.direction = hqosDirection(body);
        const ULONG tsid = hqosTsid(body);
        // The TSID field holds a user priority here, and the table below is indexed by priorities
        // 0 to 7.
        if (tsid >= 8) continue;
        const ULONG slot = prvhqosDirToSlot(p.direction);
        for (ULONG t = 0; t <= HQOS_TSID_LAST; ++t) {
            const QOS_TS_RECORD& r = station->tid[t].ts[slot];
            // Streams are matched by access category, so one answer can settle several. A TSPEC of
            // priority 5 also fits a pending stream of priority 4, since 802.11 puts both in the
            // video category.
            if (r.state == QOS_TS_STATE_PENDING && hqosAcOfUp(r.userPriority) == g_hqosUpToAc[tsid]) {
                // A negotiation in slot 5 is marked as 13, the place its stream takes once
                // admitted; the negotiation slot is found again by masking with 7.
                p.matched[t | 8] = 1;
                any = true;
            }
        }
    }
    return any;
}

// The 0xFA03 indication of the slot's negotiation record of the direction.
NTSTATUS prvIndicateAddts(HQOS_CONTEXT* c, CURRENT_FLOW* flow, QOS_STA_RECORD* station, ULONG slot, ULONG direction,
                          USHORT status, ULONG tsDelay) {
    // The lock is held while the token, TSPEC and downlink classifiers are copied and released
    // before the indication goes up. Callers must run this before they delete the record, which
    // would leave nothing to report.
    hqosLock(c);
    const QOS_TS_RECORD& r = station->tid[slot & 7].ts[prvhqosDirToSlot(direction)];
    const QOS_TS_RECORD& down = station->tid[slot & 7].ts[HQOS_SLOT_DOWN];
    const ULONG n = down.tclas != nullptr ? down.tclasCount : 0;
    const ULONG bytes = sizeof(QOS_ADDTS_INDICATION) + n * HQOS_TCLAS_BYTES;
    auto* ind = static_cast<UCHAR*>(cfAllocate(flow, bytes));
    if (ind == nullptr) {
        hqosUnlock(c);
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    QOS_ADDTS_INDICATION h{};
    h.dialogToken = r.dialogToken;
    std::memcpy(&h.tspec, r.tspec, HQOS_TSPEC_BYTES);
    h.tsDelay = tsDelay;
    h.status = status;
    h.tclasCount = static_cast<UCHAR>(n);
    std::memcpy(ind, &h, sizeof h);
    // The classifiers follow the fixed part in their stored size, so an indication with two of
    // them is 2 * HQOS_TCLAS_BYTES longer than one without.
    if (n != 0) std::memcpy(ind + sizeof h, down.tclas, n * HQOS_TCLAS_BYTES);
    hqosUnlock(c);
    return hqosTsIndicate(c, flow, HQOS_IND_ADDTS, ind, bytes);
}

void prvAddtsFailed(HQOS_CONTEXT* c, CURRENT_FLOW* flow, ULONG index, ULONG direction, QOS_STA_RECORD* station,
                    const UCHAR* peer, USHORT status) {
    (void)status;
    const ULONG slot = prvhqosDirToSlot(direction);
    hqosLock(c);
    QOS_TS_RECORD& neg = station->tid[index & 7].ts[slot];
    QOS_TS_RECORD& active = station->tid[index].ts[slot];
    const bool renegotiating = neg.renegotiating != 0;
    UCHAR tsInfo[3];
    std::memcpy(tsInfo, neg.tspec, 3);
    // Indexes below 8 are the negotiation slots themselves, so an admitted stream can be at stake
    // only from HQOS_TSID_FIRST up.
    const bool wasActive = index >= HQOS_TSID_FIRST && active.state == QOS_TS_STATE_ACTIVE;
    hqosUnlock(c);
    // When a renegotiation fails, the stream admitted earlier ends too, and the operating system
    // learns it by a DELTS indication. A first request needs none, as its outcome was already
    // reported by prvIndicateAddts.
    if (renegotiating) {
        hqosTsIndicateDelts(c, flow, tsInfo, HQOS_TS_REASON_END);
        if (wasActive) {
            bool aggregated = false;
            // In WMM mode another stream of the same priority may take over by a new ADDTS
            // request; only if that did not happen is a DELTS frame sent.
            hqosDetectAggreOnDel(c, flow, station, &active, &aggregated);
            if (!aggregated) prvDeltsSend(c, flow, false, HQOS_TS_REASON_QOS, &active, peer);
            hqosTsDelTsLower(c, active.tspec, HQOS_TS_REASON_QOS);
            // The stream is gone on the air and in the lower MAC: gone here too.
            hqosLock(c);
            // The direction is read first, because prvDeleteTS clears the TSPEC that holds it.
            const bool bidi = hqosIsBidi(&active);
            prvDeleteTS(&active);
            if (bidi) prvDeleteTS(&station->tid[index].ts[HQOS_SLOT_DOWN]);
            hqosUnlock(c);
            hqosTsCountDown(c);
            prvhqosSendPowerMgmtOid(c);
        }
    }
    hqosLock(c);
    const bool bidi = hqosIsBidi(&neg) || direction == HQOS_DIR_BIDI;
    prvDeleteTS(&neg);
    // With the lowest bit flipped, slot 0 becomes 1 and 1 becomes 0, so this empties the other
    // direction of a bidirectional negotiation.
    if (bidi) prvDeleteTS(&station->tid[index & 7].ts[slot ^ 1]);
    hqosUnlock(c);
    hqosTriggerRoaming(c, flow);
}

void prvReplaceSuggestedTclas(HQOS_CONTEXT* c, QOS_STA_RECORD* station, const Parsed& p) {
    // The slot is still -1 when no TSPEC was matched, and then there is no record to take the
    // suggestion.
    if (p.slot < 0) return;
    QOS_TS_RECORD& down = station->tid[p.slot].ts[HQOS_SLOT_DOWN];
    if (p.tclasCount != down.tclasCount) {
        // The array is freed by its old count, and count and pointer are cleared before the new
        // allocation. If that fails, the record is left with no classifiers rather than with a
        // count that has no array. An equal count reuses the array in place.
        if (down.tclas != nullptr) OS_MEM_FREE(down.tclas, down.tclasCount * HQOS_TCLAS_BYTES, 0);
        down.tclas = nullptr;
        down.tclasCount = 0;
        if (p.tclasCount != 0) OS_MEM_ALLOC(&down.tclas, p.tclasCount * HQOS_TCLAS_BYTES, 0, kSuggestedTag);
        if (p.tclasCount != 0 && down.tclas == nullptr) {
            down.tclas = nullptr;
            LOG_TRACE();
            return;
        }
        down.tclasCount = p.tclasCount;
    }
    if (p.tclasCount != 0) std::memcpy(down.tclas, p.tclas, p.tclasCount * HQOS_TCLAS_BYTES);
    if (p.hasProcessing) down.tclasProcessing = p.processing;
    (void)c;
}

NTSTATUS prvAddtsRespReceived(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* peer, const UCHAR* b, ULONG length) {
    // Category, action, token and status must be there before a parser reads them: four bytes in
    // WMM, whose status is one byte, and five in the formats with a two-byte status.
    if (length < (c->qosMode == HQOS_MODE_WMM ? 4u : 5u)) return STATUS_UNSUCCESSFUL;
    auto* p = static_cast<Parsed*>(cfAllocate(flow, sizeof(Parsed)));
    if (p == nullptr) return STATUS_UNSUCCESSFUL;
    std::memset(p, 0, sizeof *p);
    // Slot 0 is a valid slot, so the zeroed value cannot stand for "none matched".
    p->slot = -1;
    hqosLock(c);
    QOS_STA_RECORD* station = nullptr;
    if (prvFindOrAddSta(c, peer, &station, nullptr) != STATUS_SUCCESS) {
        hqosUnlock(c);
        return STATUS_SUCCESS;
    }
    bool ok = false;
    // The parsers look up and, for a suggestion, change the station's records, so they run with
    // the lock held and must not take it themselves.
    if (c->qosMode == HQOS_MODE_TGE) ok = prvHqosParseAddtsResponseTGe(c, station, b, length, *p);
    else if (c->qosMode == HQOS_MODE_WMM_SA) ok = prvHqosParseAddtsResponseWmmSa(c, station, b, length, *p);
    else if (c->qosMode == HQOS_MODE_WMM) ok = prvHqosParseAddtsResponseWmm(station, b, length, *p);
    if (ok && p->status == HQOS_TS_STATUS_SUGGESTED) prvReplaceSuggestedTclas(c, station, *p);
    hqosUnlock(c);
    // A response that does not parse leaves the negotiation pending, so its time-out still runs
    // and a correct answer can still come.
    if (!ok || p->direction > HQOS_DIR_BIDI) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG elementsAt = c->qosMode == HQOS_MODE_WMM ? 4 : 5;
    const ULONG quantum = hqosTsRegistry(c, HMAC_REG_TU_QOS_TIMER_QUANTUM, 128);
    for (ULONG index = 0; index < HQOS_NUM_TIDS; ++index) {
        if (!p->matched[index]) continue;
        hqosLock(c);
        QOS_TS_RECORD& neg = station->tid[index & 7].ts[prvhqosDirToSlot(p->direction)];
        const bool pending = neg.state == QOS_TS_STATE_PENDING;
        const bool renegotiating = neg.renegotiating != 0;
        hqosUnlock(c);
        // The lock was released between streams, so the state is looked at again; a negotiation
        // that no longer waits ends the handling.
        if (!pending) return STATUS_SUCCESS;
        // A renegotiation was started by the driver itself, so the operating system gets no ADDTS
        // indication for it.
        if (!renegotiating) prvIndicateAddts(c, flow, station, index, p->direction, p->status, p->tsDelay);
        if (p->status == HQOS_TS_STATUS_SUCCESS) {
            if (!c->roamTriggerArmed) hqosRemoveRoamingTrigger(c, flow);
            prvtsOnAddtsStatusSuccess(c, flow, index, p->direction, station, true, p->hasSchedule ? p->schedule : nullptr,
                                      peer, b + elementsAt, length - elementsAt);
        } else if (p->status == HQOS_TS_STATUS_DELAY && !renegotiating) {
            hqosLock(c);
            // A delay is honoured up to four times; after that, or with a delay of 0, the request
            // counts as refused.
            if (p->tsDelay != 0 && neg.retryCount < kMaxRetries) {
                const bool running = c->qosTimerRunning != 0;
                neg.state = QOS_TS_STATE_DELAYED;
                // A timer already running may fire soon, so its next tick can be shorter than a
                // whole period. One more tick keeps the wait from ending early: a count of 8
                // becomes 9.
                neg.retryCountdown = static_cast<LONG>(hqosCeilTicks(p->tsDelay, quantum)) + (running ? 1 : 0);
                ++neg.retryCount;
                hqosUnlock(c);
                hqosTsArmTimer(c, flow, running);
            } else {
                hqosUnlock(c);
                if (p->tsDelay == 0) hqosTriggerRoaming(c, flow);
                // The delay itself was already reported above; this second indication tells the
                // operating system that no further try follows.
                prvIndicateAddts(c, flow, station, index, p->direction, HQOS_TS_STATUS_REFUSED, p->tsDelay);
                prvAddtsFailed(c, flow, index, p->direction, station, peer, HQOS_TS_STATUS_REFUSED);
            }
        } else {
            prvAddtsFailed(c, flow, index, p->direction, station, peer, p->status);
        }
    }
    return STATUS_SUCCESS;
}

// ---- DELTS and schedules received --------------------------------------------------------------------
NTSTATUS prvDeltsReceived(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* peer, const UCHAR* b, ULONG length) {
    UCHAR tsInfo[3];
    USHORT reason = 0;
    if (c->qosMode == HQOS_MODE_TGE) {
        // Category, action, three bytes of TS Info and two of reason make up these seven bytes.
        if (length < 7) return STATUS_UNSUCCESSFUL;
        std::memcpy(tsInfo, b + 2, 3);
        reason = prvGet16(b + 5);
    } else if (c->qosMode == HQOS_MODE_WMM) {
        if (length < 4 + 2 + kWmmTspecBody || !prvIsWmmElement(b + 4) || b[5] < kWmmTspecBody) return STATUS_UNSUCCESSFUL;
        reason = b[3];
        // The element starts at byte 4 and its header takes eight bytes, so the TSPEC, and with it
        // the TS Info, begins at byte 12. The WMM frame has no reason field, so the status byte at
        // 3 serves as the reason.
        std::memcpy(tsInfo, b + 12, 3);
    } else if (c->qosMode == HQOS_MODE_WMM_SA) {
        if (length < 15) return STATUS_UNSUCCESSFUL;
        std::memcpy(tsInfo, b + 10, 3);
        reason = prvGet16(b + 13);
    } else {
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG tsid = hqosTsid(tsInfo), dir = hqosDirection(tsInfo), slot = prvhqosDirToSlot(dir);
    // On the air a WMM stream's TSID is its user priority: the admitted
    // streams of that priority are the ones it ends.
    const bool wmm = c->qosMode == HQOS_MODE_WMM;
    // Admitted streams have TSIDs 8 to 15 in these two formats; a DELTS for a lower one concerns
    // none of them and is accepted without effect.
    if (!wmm && (tsid < HQOS_TSID_FIRST || tsid > HQOS_TSID_LAST)) return STATUS_SUCCESS;
    if (wmm && tsid >= HQOS_TSID_FIRST) return STATUS_SUCCESS;
    ULONG deleted = 0;
    hqosLock(c);
    if (QOS_STA_RECORD* station = prvhqosFindSta(c, peer)) {
        for (ULONG t = HQOS_TSID_FIRST; t <= HQOS_TSID_LAST; ++t) {
            QOS_TS_RECORD& r = station->tid[t].ts[slot];
            if (r.state == QOS_TS_STATE_IDLE) continue;
            // A WMM frame can end several streams: one for priority 5 deletes the streams of
            // priority 5 under TSIDs 10 and 13 alike. In the other formats only the stream of that
            // very TSID goes.
            if (wmm ? r.userPriority != tsid : t != tsid) continue;
            const bool bidi = hqosIsBidi(&r);
            prvDeleteTS(&r);
            if (bidi) prvDeleteTS(&station->tid[t].ts[HQOS_SLOT_DOWN]);
            // A bidirectional stream fills two slots but counts once, just as hqosTsCountUp
            // counted it once on admission.
            ++deleted;
        }
    }
    hqosUnlock(c);
    // Power management is told only after the stream count has been lowered for each deleted
    // stream, as power save depends on that count.
    for (ULONG i = 0; i < deleted; ++i) hqosTsCountDown(c);
    if (deleted != 0) prvhqosSendPowerMgmtOid(c);
    hqosTsDelTsLower(c, tsInfo, reason);
    return hqosTsIndicateDelts(c, flow, tsInfo, reason);
}

void prvScheduleReceived(HQOS_CONTEXT* c, const UCHAR* b, ULONG length) {
    UCHAR schedule[HQOS_SCHEDULE_BYTES];
    if (c->qosMode == HQOS_MODE_TGE) {
        // Byte 3 is the length of the schedule element that starts at byte 2; a length of 0 means
        // that there is no schedule to keep.
        if (length < 4 || b[3] == 0) {
            LOG_TRACE();
            return;
        }
        if (length < 2 + HQOS_SCHEDULE_BYTES || b[3] < HQOS_SCHEDULE_BODY) return;
        std::memcpy(schedule, b + 2, HQOS_SCHEDULE_BYTES);
    } else if (c->qosMode == HQOS_MODE_WMM_SA) {
        if (length < 10 + HQOS_SCHEDULE_BODY) return;
        // The WMM-SA body lies behind a ten-byte front, two of action header and eight of element
        // header. Id and length are put back so that lastSchedule has the same layout in both
        // modes.
        schedule[0] = kIeSchedule;
        schedule[1] = HQOS_SCHEDULE_BODY;
        std::memcpy(schedule + 2, b + 10, HQOS_SCHEDULE_BODY);
    } else {
        LOG_TRACE();
        return;
    }
    // The TSID is in bits 1 to 4 of the schedule's first two bytes: 0x0013 >> 1 = 9, a stream of
    // TSID 9.
    const ULONG tsid = (prvGet16(schedule + 2) >> 1) & 0x0F;
    if (tsid < HQOS_TSID_FIRST || tsid > HQOS_TSID_LAST) return;
    hqosLock(c);
    std::memcpy(c->lastSchedule, schedule, sizeof schedule);
    hqosUnlock(c);
    QOS_TS_SCHEDULE_OID o{};
    std::memcpy(o.schedule, schedule, sizeof schedule);
    // The lower MAC has no row for it: only lastSchedule keeps the value.
    hqosTsSetLower(c, OID_ZWLAN_TS_SCHEDULE, &o, sizeof o);
}

// ---- U-APSD ---------------------------------------------------------------------------------------------
bool prvTsSuitableForAPSD(HQOS_CONTEXT* c, const UCHAR* peer, const QOS_TS_RECORD* r) {
    hqosLock(c);
    QOS_STA_RECORD* station = prvhqosFindSta(c, peer);
    bool suitable = false;
    if (station != nullptr) {
        const QOS_TSPEC_BODY* t = hqosTspec(r);
        const ULONG dir = hqosDirection(t->tsInfo);
        ULONG n = 0, m = 0;
        for (ULONG i = HQOS_TSID_FIRST; i < HQOS_NUM_TIDS; ++i)
            for (const QOS_TS_RECORD& o : station->tid[i].ts) {
                if (o.state != QOS_TS_STATE_ACTIVE) continue;
                ++n;
                const QOS_TSPEC_BODY* ot = hqosTspec(&o);
                const ULONG odir = hqosDirection(ot->tsInfo);
                if (odir != dir && odir != HQOS_DIR_BIDI && dir != HQOS_DIR_BIDI &&
                    ot->minServiceInterval == t->minServiceInterval &&
                    (ot->nominalMsduSize & ~kFixedSize) == (t->nominalMsduSize & ~kFixedSize))
                    ++m;
            }
        // The stream asked about is already active and counts itself. A bidirectional stream must
        // therefore be the only one, n = 1, and a one-way stream needs exactly one partner in the
        // other direction with the same service interval and size, n = 2 and m = 1.
        suitable = dir == HQOS_DIR_BIDI ? n < 2 : (m == 1 && n == 2);
    }
    hqosUnlock(c);
    return suitable;
}

bool prvTsUseAPSD(HQOS_CONTEXT* c, const UCHAR* peer, const QOS_TS_RECORD* r) {
    const QOS_TSPEC_BODY* t = hqosTspec(r);
    // The cheap conditions come first; prvTsSuitableForAPSD takes the lock and walks the station's
    // streams only if they all hold.
    return c->uapsdEnabled && hqosPolicy(t->tsInfo) != HQOS_POLICY_HCCA &&
           t->minServiceInterval >= kApsdMinServiceInterval && prvTsSuitableForAPSD(c, peer, r);
}

// ---- Timer actions ---------------------------------------------------------------------------------------
enum DueKind : UCHAR { kDueTimeout, kDueRetry, kDueReport, kDueMinPhy };
// Names a record by address, TID and slot instead of by pointer. The lock is released between
// gathering and running, so each action looks its record up again and checks that it still
// applies.
struct Due {
    UCHAR peer[6];
    UCHAR tid;
    UCHAR slot;
    DueKind kind;
};

void prvTSTimerActionAddtsTimeout(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const Due& d) {
    hqosLock(c);
    QOS_STA_RECORD* station = prvhqosFindSta(c, d.peer);
    // The response may have arrived after the tick was counted; then the negotiation is no longer
    // pending and there is no time-out to handle.
    if (station == nullptr || station->tid[d.tid & 7].ts[d.slot].state != QOS_TS_STATE_PENDING) {
        hqosUnlock(c);
        return;
    }
    QOS_TS_RECORD& r = station->tid[d.tid & 7].ts[d.slot];
    // Only the state is cleared. The DELTS frame and the indication below still need the token and
    // TSPEC, so the record itself is deleted last.
    r.state = QOS_TS_STATE_IDLE;
    const ULONG dir = hqosDirection(r.tspec);
    const bool activeExists = station->tid[d.tid].ts[d.slot].state == QOS_TS_STATE_ACTIVE;
    hqosUnlock(c);
    // If a stream is already admitted under this TSID, only its renegotiation ran out. A DELTS
    // would name the same TSID, so none is sent.
    if (!activeExists) {
        bool aggregated = false;
        hqosDetectAggreOnDel(c, flow, station, &r, &aggregated);
        if (!aggregated) prvDeltsSend(c, flow, false, HQOS_TS_REASON_TIMEOUT, &r, station->peerAddress);
    }
    prvIndicateAddts(c, flow, station, d.tid & 7, dir, HQOS_TS_STATUS_SUGGESTED, 0);
    hqosLock(c);
    prvDeleteTS(&r);
    if (dir == HQOS_DIR_BIDI) prvDeleteTS(&station->tid[d.tid & 7].ts[HQOS_SLOT_DOWN]);
    hqosUnlock(c);
}

void prvTSTimerActionAddtsRetry(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const Due& d) {
    hqosLock(c);
    QOS_STA_RECORD* station = prvhqosFindSta(c, d.peer);
    // Only a negotiation that still waits out its delay is repeated; one deleted or replaced since
    // the tick was counted is left alone.
    if (station == nullptr || station->tid[d.tid & 7].ts[d.slot].state != QOS_TS_STATE_DELAYED) {
        hqosUnlock(c);
        return;
    }
    UCHAR tspec[HQOS_TSPEC_BYTES];
    // The TSPEC is copied out because prvAddtsReqSend takes the lock itself. It finds the record
    // again from the TSID and direction in this copy and sets it back to pending.
    std::memcpy(tspec, station->tid[d.tid & 7].ts[d.slot].tspec, sizeof tspec);
    hqosUnlock(c);
    if (prvAddtsReqSend(c, flow, tspec, station, true, nullptr) != STATUS_SUCCESS)
        hqosTsNotifyDelTs(c, flow, station, d.tid & 7, HQOS_TS_REASON_REFUSED);
}

void prvTSTimerActionCheckMinPhyRate(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const Due& d) {
    ULONG rate = 0;
    // An unknown rate (0) is no reason to renegotiate.
    if (prvHqosGetCurrentPhyRate(c, &rate) != STATUS_SUCCESS || rate == 0) return;
    hqosLock(c);
    QOS_STA_RECORD* station = prvhqosFindSta(c, d.peer);
    QOS_TS_RECORD* r = station != nullptr ? &station->tid[d.tid].ts[d.slot] : nullptr;
    // A stream needs no new TSPEC while the current rate is at least the minimum it was admitted
    // with.
    if (r == nullptr || r->state != QOS_TS_STATE_ACTIVE || rate >= hqosTspec(r)->minPhyRate) {
        hqosUnlock(c);
        return;
    }
    QOS_TID_DATA& neg = station->tid[d.tid & 7];
    NTSTATUS s = prvCopyTs(r, &neg.ts[d.slot]);
    if (s == STATUS_SUCCESS && hqosIsBidi(r)) s = prvCopyTs(&station->tid[d.tid].ts[HQOS_SLOT_DOWN], &neg.ts[HQOS_SLOT_DOWN]);
    UCHAR tspec[HQOS_TSPEC_BYTES];
    if (s == STATUS_SUCCESS) {
        // The lower rate goes into the copy in the negotiation slot; the admitted record keeps its
        // old minimum.
        hqosTspec(&neg.ts[d.slot])->minPhyRate = rate;
        std::memcpy(tspec, neg.ts[d.slot].tspec, sizeof tspec);
    }
    hqosUnlock(c);
    if (s != STATUS_SUCCESS) return;
    if (prvAddtsReqSend(c, flow, tspec, station, false, nullptr) == STATUS_SUCCESS) {
        hqosLock(c);
        neg.ts[d.slot].renegotiating = 1;
        hqosUnlock(c);
    }
}

}  // namespace

// ---- Shared operations -----------------------------------------------------------------------------------
void hqosSetTsInfoField(UCHAR* tsInfo, USHORT mask, ULONG shift, ULONG value) {
    // A value too wide for the field is cut by the mask, so it cannot spill into the neighbouring
    // bits.
    const USHORT v = static_cast<USHORT>((hqosTsInfo16(tsInfo) & ~mask) | ((value << shift) & mask));
    hqosSetTsInfo16(tsInfo, v);
}

ULONG hqosTsRegistry(HQOS_CONTEXT* c, ULONG row, ULONG fallback) {
    ULONG v = fallback;
    // The fallback is returned explicitly on failure, so the result does not depend on what a
    // failed read left in v.
    if (mibRegTblGet(c->regTbl, row, &v) != STATUS_SUCCESS) return fallback;
    return v;
}
bool hqosTsRegistryRead(HQOS_CONTEXT* c, ULONG row, ULONG* value) {
    return mibRegTblGet(c->regTbl, row, value) == STATUS_SUCCESS;
}

// Frees the classifiers and zeroes the whole record. The array is freed by tclasCount, so that
// count must still be the allocated one, and a caller that needs the TSPEC, direction or priority
// afterwards must read it first.
void prvDeleteTS(QOS_TS_RECORD* r) {
    if (r->tclas != nullptr) OS_MEM_FREE(r->tclas, r->tclasCount * HQOS_TCLAS_BYTES, 0);
    std::memset(r, 0, sizeof *r);
}

NTSTATUS prvCopyTs(const QOS_TS_RECORD* source, QOS_TS_RECORD* destination) {
    // A record copied onto itself would otherwise lose its classifiers, because the destination is
    // emptied before the copy.
    if (source == destination) return STATUS_SUCCESS;
    prvDeleteTS(destination);
    std::memcpy(destination, source, sizeof *destination);
    // The copied pointer still names the source's array. It is cleared so that each record owns
    // its own array and deleting one does not free the other's.
    destination->tclas = nullptr;
    if (source->tclas == nullptr || source->tclasCount == 0) {
        destination->tclasCount = source->tclas == nullptr ? 0 : source->tclasCount;
        return STATUS_SUCCESS;
    }
    const ULONG bytes = source->tclasCount * HQOS_TCLAS_BYTES;
    OS_MEM_ALLOC(&destination->tclas, bytes, 0, kCopyTag);
    if (destination->tclas == nullptr) {
        destination->tclas = nullptr;
        // Without memory the destination keeps the source's other fields but has no classifiers;
        // the caller learns of it by the status.
        destination->tclasCount = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(destination->tclas, source->tclas, bytes);
    return STATUS_SUCCESS;
}

void hqosTsFreeStation(QOS_STA_RECORD* station) {
    for (QOS_TID_DATA& t : station->tid)
        for (QOS_TS_RECORD& r : t.ts) prvDeleteTS(&r);
}

void hqosTsCountUp(HQOS_CONTEXT* c) {
    ULONG v = 0;
    mibOrdTblInterlockedIncrement(c->ordTbl, MIB_ORD_NUM_OF_TSPECS, 1, &v);
    c->numTspecs = v;
}

void hqosTsCountDown(HQOS_CONTEXT* c) {
    ULONG before = 0;
    mibOrdTblGet(c->ordTbl, MIB_ORD_NUM_OF_TSPECS, &before);
    ULONG v = 0;
    // A count already 0 stays 0 (a wrapped count would forbid power save for good).
    mibOrdTblInterlockedDecrementIfNonZero(c->ordTbl, MIB_ORD_NUM_OF_TSPECS, &v);
    if (before == 0 || v > HQOS_TSPECS_UNDERFLOW) LOG_TRACE();
    c->numTspecs = v;
}

void hqosTsArmTimer(HQOS_CONTEXT* c, CURRENT_FLOW* flow, bool wasRunning) {
    // `wasRunning` is read by the callers under the lock while they set a countdown. A timer that
    // ran then goes on, and restarting it would stretch the other countdowns.
    if (wasRunning) return;
    hqosSetQosTimer(c, flow, hqosTsRegistry(c, HMAC_REG_TU_QOS_TIMER_QUANTUM, 128), 1);
}

NTSTATUS hqosTsIndicate(HQOS_CONTEXT* c, CURRENT_FLOW* flow, ULONG code, const void* data, ULONG length) {
    auto* copy = static_cast<UCHAR*>(cfAllocate(flow, length));
    if (copy == nullptr) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The data is moved into the flow's memory first, so callers may pass a local variable, as
    // hqosTsIndicateDelts does.
    if (copy != data) std::memmove(copy, data, length);
    return hmacAlMpIndicateStatusExWithPort(c->header.fp, code, copy, length, __func__, __LINE__, 0);
}

NTSTATUS hqosTsIndicateDelts(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* tsInfo, USHORT reason) {
    QOS_DELTS_INDICATION d{};
    std::memcpy(d.tsInfo, tsInfo, 3);
    d.reason = reason;
    return hqosTsIndicate(c, flow, HQOS_IND_DELTS, &d, sizeof d);
}

NTSTATUS hqosTsSetLower(HQOS_CONTEXT* c, ULONG oid, void* data, ULONG length) {
    ULONG read = 0, needed = 0;
    const NTSTATUS s = hmacAlPtSetInformation(c->header.fp, oid, data, length, &read, &needed);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

NTSTATUS hqosTsDelTsLower(HQOS_CONTEXT* c, const UCHAR* tsInfo, USHORT reason) {
    QOS_DEL_TS_OID o{};
    std::memcpy(o.tsInfo, tsInfo, 3);
    o.reason = reason;
    return hqosTsSetLower(c, OID_ZWLAN_DEL_TS, &o, sizeof o);
}

NTSTATUS hqosTsApsdOff(HQOS_CONTEXT* c) {
    // The mark is cleared whatever the lower MAC answers. The zeroed request has `on` 0, which
    // switches U-APSD off.
    c->tsApsdInUse = 0;
    QOS_APSD_OID o{};
    return hqosTsSetLower(c, OID_ZWLAN_APSD, &o, sizeof o);
}

void prvTspecToWmm(const UCHAR* tspec, USHORT userPriority, UCHAR* out) {
    std::memcpy(out, tspec, HQOS_TSPEC_BYTES);
    // On the air the TSID field carries the user priority: a stream of TSID 13 and priority 5 goes
    // out as TSID 5. The access point's WMM answers and DELTS frames are therefore matched by
    // priority.
    hqosSetTsInfoField(out, HQOS_TSI_TSID_MASK, HQOS_TSI_TSID_SHIFT, userPriority);
    hqosSetTsInfoField(out, HQOS_TSI_TRAFFIC_TYPE, 0, 0);
    hqosSetTsInfoField(out, HQOS_TSI_POLICY_MASK, HQOS_TSI_POLICY_SHIFT, HQOS_POLICY_EDCA);
    hqosSetTsInfoField(out, HQOS_TSI_AGGREGATION, 9, 0);
    hqosSetTsInfoField(out, HQOS_TSI_ACK_MASK, HQOS_TSI_ACK_SHIFT, 0);
    // This clears the whole third TS Info byte, and with it the schedule bit.
    out[2] = 0;
}

NTSTATUS prvHqosGetCurrentPhyRate(HQOS_CONTEXT* c, ULONG* rate) {
    MIB_LOCK_SET set{};
    // The context's lock is part of the set taken here. prvQueryAndUpdateTSState and
    // prvTSTimerActionCheckMinPhyRate both call this function before they take hqosLock.
    set.extraLock = &c->lock;
    set.bssTbl = c->bssTbl;
    if (imibAquireTblLock(c->mib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID field = nullptr;
    NTSTATUS s = STATUS_UNSUCCESSFUL;
    if (mibBssTblGetActiveFld(c->bssTbl, MIB_BSS_FLD_POLICY, &field) == STATUS_SUCCESS && field != nullptr) {
        // The rate of the entry's last frame, in Mb/s.
        *rate = utilUCodeRateToMbps(static_cast<HMAC_BSS_ENTRY*>(field)->rateCode) * 1000000;
        s = STATUS_SUCCESS;
    }
    imibReleaseTblLock(c->mib, &set, MIB_ACCESS_READ, __func__);
    return s;
}

NTSTATUS prvAddtsReqSend(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* tspec, QOS_STA_RECORD* station,
                         bool markPending, UCHAR* done) {
    ULONG timeout = 0, quantum = 0;
    // Both times are read before anything is sent; without them no countdown could be set for the
    // answer.
    if (!hqosTsRegistryRead(c, HMAC_REG_TU_ADDTS_FAILURE_TIMEOUT, &timeout) ||
        !hqosTsRegistryRead(c, HMAC_REG_TU_QOS_TIMER_QUANTUM, &quantum))
        return STATUS_UNSUCCESSFUL;
    const ULONG tsid = hqosTsid(tspec), slot = prvhqosDirToSlot(hqosDirection(tspec));
    hqosLock(c);
    ULONG index = tsid & 7;
    QOS_TS_RECORD* r = &station->tid[index].ts[slot];
    // The negotiation slot goes first: for TSID 13 that is slot 5. Only if it is idle is slot 13
    // used, which is how the request for an already admitted stream finds its record.
    if (r->state == QOS_TS_STATE_IDLE) {
        index = tsid & 15;
        r = &station->tid[index].ts[slot];
    }
    if (r->state == QOS_TS_STATE_IDLE) {
        hqosUnlock(c);
        return STATUS_UNSUCCESSFUL;
    }
    const QOS_TS_RECORD* source = r;
    if (c->qosMode == HQOS_MODE_WMM) {
        // The WMM request carries the stream's own record of its direction.
        source = &station->tid[index].ts[hqosDirection(tspec) == HQOS_DIR_DOWNLINK ? HQOS_SLOT_DOWN : HQOS_SLOT_UP];
        // Tells a caller that walks several streams that this index has had its request.
        if (done != nullptr) done[index] = 1;
    }
    ULONG length = 0;
    // The frame is built under the lock, since it reads the record's TSPEC and the down slot's
    // classifier array, which another thread could free.
    UCHAR* body = prvAddtsBody(c, flow, source, &station->tid[index].ts[HQOS_SLOT_DOWN], &length);
    if (body == nullptr) {
        // The lock is released first, as hqosTsNotifyDelTs takes it itself.
        hqosUnlock(c);
        if (c->qosMode == HQOS_MODE_WMM) hqosTsNotifyDelTs(c, flow, station, index, HQOS_TS_REASON_REFUSED);
        // In a known mode a null body means that memory ran out; in another mode there was no
        // format to build. The range test relies on the three modes having neighbouring values.
        return c->qosMode >= HQOS_MODE_TGE && c->qosMode <= HQOS_MODE_WMM_SA ? STATUS_INSUFFICIENT_RESOURCES
                                                                              : STATUS_UNSUCCESSFUL;
    }
    NTSTATUS s = prvPostAction(flow, body, length, station->peerAddress, false);
    if (s != STATUS_SUCCESS) {
        hqosUnlock(c);
        return s;
    }
    // The retry and the first request mark the record as pending here. Requests sent with
    // `markPending` false leave the state as it is.
    if (markPending) r->state = QOS_TS_STATE_PENDING;
    const bool running = c->qosTimerRunning != 0;
    // The countdown is set only after the frame was posted. A running timer may fire before a full
    // period has passed, hence the extra tick.
    r->responseCountdown = static_cast<LONG>(hqosCeilTicks(timeout, quantum)) + (running ? 1 : 0);
    hqosUnlock(c);
    hqosTsArmTimer(c, flow, running);
    return STATUS_SUCCESS;
}

NTSTATUS prvDeltsSend(HQOS_CONTEXT* c, CURRENT_FLOW* flow, bool newFlow, USHORT reason, const QOS_TS_RECORD* r,
                      const UCHAR* peer) {
    ULONG length = 0;
    UCHAR* body = prvDeltsBody(c, flow, r, reason, &length);
    if (body == nullptr) return STATUS_UNSUCCESSFUL;
    return prvPostAction(flow, body, length, peer, newFlow);
}

void hqosTsNotifyDelTs(HQOS_CONTEXT* c, CURRENT_FLOW* flow, QOS_STA_RECORD* station, ULONG slot, USHORT reason) {
    if (slot >= HQOS_NUM_TIDS) return;
    UCHAR infos[2][3];
    ULONG n = 0;
    hqosLock(c);
    QOS_TID_DATA& t = station->tid[slot];
    for (ULONG k : kUpThenDown) {
        // The records are deleted under the lock and their TS Info is kept aside, so the
        // indications can go up after the lock is released.
        QOS_TS_RECORD& r = t.ts[k];
        if (r.state == QOS_TS_STATE_IDLE) continue;
        std::memcpy(infos[n++], r.tspec, 3);
        // A bidirectional stream is found in the up slot. Its down half is deleted with it and the
        // walk stops, so the operating system gets one indication and not two.
        const bool bidi = k == HQOS_SLOT_UP && hqosIsBidi(&r);
        prvDeleteTS(&r);
        if (bidi) {
            prvDeleteTS(&t.ts[HQOS_SLOT_DOWN]);
            break;
        }
    }
    hqosUnlock(c);
    for (ULONG i = 0; i < n; ++i) hqosTsIndicateDelts(c, flow, infos[i], reason);
}

void hqosTsNotifyDelAllTs(HQOS_CONTEXT* c, CURRENT_FLOW* flow, QOS_STA_RECORD* station, USHORT reason) {
    // Covers the negotiation slots 0 to 7 only; streams already admitted under TIDs 8 to 15 are
    // not ended here.
    for (ULONG slot = 0; slot < 8; ++slot) hqosTsNotifyDelTs(c, flow, station, slot, reason);
}

NTSTATUS hqosDetectAggreOnDel(HQOS_CONTEXT* c, CURRENT_FLOW* flow, QOS_STA_RECORD* station, QOS_TS_RECORD* r,
                              bool* aggregated) {
    *aggregated = false;
    // Only WMM names streams by priority on the air, so only there would a DELTS for one stream
    // also end another of the same priority.
    if (c->qosMode != HQOS_MODE_WMM) return STATUS_SUCCESS;
    hqosLock(c);
    const ULONG own = hqosTsid(r->tspec) & 7, dir = hqosDirection(r->tspec), slot = prvhqosDirToSlot(dir);
    const USHORT up = r->userPriority;
    hqosUnlock(c);
    for (ULONG index = 0; index < HQOS_NUM_TIDS && !*aggregated; ++index) {
        // Passes over both places of the stream being deleted: for TSID 13, `own` is 5 and the
        // indexes 5 and 13 are skipped.
        if (index == own || (index & 7) == own) continue;
        hqosLock(c);
        QOS_TS_RECORD& o = station->tid[index].ts[slot];
        const bool match = &o != r && o.state != QOS_TS_STATE_IDLE && hqosDirection(o.tspec) == dir && o.userPriority == up;
        UCHAR tspec[HQOS_TSPEC_BYTES];
        if (match) {
            // The stream being removed is set idle before the other one's request goes out; its
            // TSPEC stays readable for the caller, which deletes the record later.
            r->state = QOS_TS_STATE_IDLE;
            std::memcpy(tspec, o.tspec, sizeof tspec);
        }
        hqosUnlock(c);
        if (!match) continue;
        // The new request covers the stream that remains, so *aggregated tells the caller to send
        // no DELTS.
        if (prvAddtsReqSend(c, flow, tspec, station, false, nullptr) == STATUS_SUCCESS) {
            *aggregated = true;
            break;
        }
        // If the request could not be sent, the other stream is given up as well, and the search
        // goes on with the next candidate.
        hqosTsNotifyDelTs(c, flow, station, hqosTsid(tspec), HQOS_TS_REASON_REFUSED);
        hqosLock(c);
        o.state = QOS_TS_STATE_IDLE;
        hqosUnlock(c);
        // Only streams from HQOS_TSID_FIRST up were counted on admission; a negotiation slot must
        // not lower the count.
        if (index >= HQOS_TSID_FIRST) {
            hqosTsCountDown(c);
            prvhqosSendPowerMgmtOid(c);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS hqosDeleteTspecAndSendDelTs(HQOS_CONTEXT* c, CURRENT_FLOW* flow, bool newFlow, ULONG tid, USHORT reason,
                                     const UCHAR* peer, QOS_STA_RECORD* station, UCHAR* done) {
    if (tid < HQOS_TSID_FIRST || tid > HQOS_TSID_LAST) return STATUS_UNSUCCESSFUL;
    ULONG slot = 0;
    hqosLock(c);
    // No stream under this TID counts as success, since there is nothing left to delete.
    if (prvhqosGetStreamDirection(station, tid, &slot) != STATUS_SUCCESS) {
        hqosUnlock(c);
        return STATUS_SUCCESS;
    }
    QOS_TS_RECORD& r = station->tid[tid].ts[slot];
    UCHAR tsInfo[3];
    std::memcpy(tsInfo, r.tspec, 3);
    const USHORT up = r.userPriority;
    hqosUnlock(c);
    // `done` lets a caller that ends many streams pass over those already reported here as members
    // of the same access category.
    if (done != nullptr) done[tid] = 1;
    hqosTsIndicateDelts(c, flow, tsInfo, HQOS_TS_REASON_END);
    // A downlink stream has no entry in the lower MAC: prvtsOnAddtsStatusSuccess adds uplink and
    // bidirectional ones only.
    if (hqosDirection(tsInfo) != HQOS_DIR_DOWNLINK) hqosTsDelTsLower(c, tsInfo, HQOS_TS_REASON_END);
    if (c->qosMode == HQOS_MODE_WMM) {
        for (ULONG t = HQOS_TSID_FIRST; t <= HQOS_TSID_LAST; ++t) {
            // In WMM the other streams of the same access category end along with this one; with
            // priorities 4 and 5 both in the video category, deleting one also reports the other.
            if (t == tid || (done != nullptr && done[t])) continue;
            ULONG k = 0;
            hqosLock(c);
            const bool same = prvhqosGetStreamDirection(station, t, &k) == STATUS_SUCCESS &&
                              hqosAcOfUp(station->tid[t].ts[k].userPriority) == hqosAcOfUp(up);
            UCHAR other[3];
            if (same) std::memcpy(other, station->tid[t].ts[k].tspec, 3);
            hqosUnlock(c);
            if (!same) continue;
            if (done != nullptr) done[t] = 1;
            hqosTsIndicateDelts(c, flow, other, HQOS_TS_REASON_END);
            if (hqosDirection(other) != HQOS_DIR_DOWNLINK) {
                hqosTsDelTsLower(c, other, HQOS_TS_REASON_END);
                hqosLock(c);
                prvDeleteTS(&station->tid[t].ts[0]);
                prvDeleteTS(&station->tid[t].ts[1]);
                hqosUnlock(c);
                hqosTsCountDown(c);
            }
        }
    }
    // The frame is built from the record, so it must be sent before the record is deleted. It
    // carries the caller's reason, while the indications above give HQOS_TS_REASON_END.
    prvDeltsSend(c, flow, newFlow, reason, &r, peer);
    hqosLock(c);
    prvDeleteTS(&r);
    prvDeleteTS(&station->tid[tid].ts[HQOS_SLOT_DOWN]);
    hqosUnlock(c);
    hqosTsCountDown(c);
    if (c->tsApsdInUse) hqosTsApsdOff(c);
    return prvhqosSendPowerMgmtOid(c);
}

NTSTATUS prvtsOnAddtsStatusSuccess(HQOS_CONTEXT* c, CURRENT_FLOW* flow, ULONG index, ULONG direction,
                                   QOS_STA_RECORD* station, bool fromResponse, const UCHAR* schedule,
                                   const UCHAR* peer, const UCHAR* elements, ULONG elementsLength) {
    // Stream slots are TIDs 0 to 15: the active slot (index | 8) of 16 would lie past the table.
    if (index > HQOS_TSID_LAST || direction > HQOS_DIR_BIDI) return STATUS_UNSUCCESSFUL;
    const ULONG slot = prvhqosDirToSlot(direction);
    // Both forms of the index lead to the same place: 5 | 8 and 13 | 8 are 13, while `index & 7`
    // gives the negotiation slot 5.
    const ULONG target = index | 8;  // the active slot
    hqosLock(c);
    QOS_TID_DATA& neg = station->tid[index & 7];
    QOS_TID_DATA& act = station->tid[target];
    bool replaced = false;
    NTSTATUS s = STATUS_SUCCESS;
    if (neg.ts[slot].state == QOS_TS_STATE_PENDING) {
        for (ULONG k : kDownThenUp) {
            if (direction != HQOS_DIR_BIDI && k != slot) continue;
            // If the stream replaces one already active, the count is lowered once below and
            // raised again by hqosTsCountUp, so a renegotiation leaves it unchanged.
            if (!replaced && act.ts[k].state == QOS_TS_STATE_ACTIVE) replaced = true;
            // The copy gets its own classifier array, and the negotiation slot is then emptied,
            // ready for the next request of this TSID.
            s = prvCopyTs(&neg.ts[k], &act.ts[k]);
            act.ts[k].renegotiating = 0;
            prvDeleteTS(&neg.ts[k]);
        }
    }
    QOS_TS_RECORD& r = act.ts[slot];
    QOS_TSPEC_BODY* t = hqosTspec(&r);
    // prvhqosClassifyByTs hands this value out for the frames it assigns to the stream.
    r.delayBound = t->delayBound;
    // An empty schedule for an HCCA stream does not overwrite the last one kept.
    if (schedule != nullptr && !(hqosPolicy(t->tsInfo) == HQOS_POLICY_HCCA && schedule[1] == 0))
        std::memcpy(c->lastSchedule, schedule, HQOS_SCHEDULE_BYTES);
    QOS_ADD_TS_OID add{};
    std::memcpy(&add.tspec, t, sizeof add.tspec);
    // The priority settled for the record is written into the lower MAC's copy of the TSPEC; the
    // stored TSPEC is left as it is.
    hqosSetTsInfoField(add.tspec.tsInfo, HQOS_TSI_UP_MASK, HQOS_TSI_UP_SHIFT, r.userPriority);
    if (schedule != nullptr && schedule[1] != 0) std::memcpy(add.schedule, schedule, HQOS_SCHEDULE_BYTES);
    std::memcpy(add.peer, peer, 6);
    // The record copied above still said pending. It has to be active before prvTsUseAPSD runs,
    // because that test counts the stream itself.
    r.state = QOS_TS_STATE_ACTIVE;
    const ULONG ack = hqosAck(t->tsInfo), policy = hqosPolicy(t->tsInfo);
    const USHORT up = r.userPriority;
    hqosUnlock(c);
    if (replaced) hqosTsCountDown(c);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    if (fromResponse && (direction == HQOS_DIR_UPLINK || direction == HQOS_DIR_BIDI))
        hqosTsSetLower(c, OID_ZWLAN_ADD_TS, &add, sizeof add);
    if (prvTsUseAPSD(c, peer, &r)) {
        QOS_APSD_OID o{};
        o.on = 1;
        std::memcpy(&o.tspec, t, sizeof o.tspec);
        hqosTsSetLower(c, OID_ZWLAN_APSD, &o, sizeof o);
        c->tsApsdInUse = 1;
    } else if (c->tsApsdInUse) {
        hqosTsApsdOff(c);
    }
    // The count is raised before power management is told, since power save depends on the number
    // of admitted streams.
    hqosTsCountUp(c);
    prvhqosSendPowerMgmtOid(c);
    if (c->qosMode == HQOS_MODE_TGE && ack == HQOS_ACK_BLOCK && direction != HQOS_DIR_DOWNLINK) {
        // With EDCA the agreement is made for the user priority, otherwise for the TSID. Priority
        // 5 gives 0x0002 | 5 << 2 = 0x0016, and TSID 13 gives 0x0036.
        const ULONG baTid = policy == HQOS_POLICY_EDCA ? up : target;
        hqosStartAddba(c, flow, static_cast<USHORT>(kBaImmediate | (baTid & 0xF) << kBaTidShift),
                       static_cast<USHORT>(hqosTsRegistry(c, HMAC_REG_BLOCK_ACK_TIMEOUT, 5000)), peer);
    }
    // The vendor elements that the parsers skipped are read now, because the admitted record they
    // apply to exists only from here on.
    if (elements != nullptr) prvAddtsResponseAdditionalIe(c, flow, elements, elementsLength, station, target, direction);
    if ((direction == HQOS_DIR_UPLINK || direction == HQOS_DIR_BIDI) && c->minPhyRateCheckPeriod != 0) {
        const ULONG quantum = hqosTsRegistry(c, HMAC_REG_TU_QOS_TIMER_QUANTUM, 128);
        hqosLock(c);
        const bool running = c->qosTimerRunning != 0;
        // The first rate check is one period away; the timer tick counts it down and reloads it
        // for as long as the stream is active.
        r.minPhyRateCountdown = static_cast<LONG>(hqosCeilTicks(c->minPhyRateCheckPeriod, quantum)) + (running ? 1 : 0);
        hqosUnlock(c);
        hqosTsArmTimer(c, flow, running);
    }
    return STATUS_SUCCESS;
}

namespace {

// The actions due on this tick, gathered under the lock and run after it.
struct DueList {
    Due* due;
    ULONG n;
    ULONG* pending;
};

// An action due keeps the timer for the countdowns it may start.
bool prvDueAdd(DueList& list, const QOS_STA_RECORD* station, ULONG tid, ULONG slot, DueKind kind) {
    // False means that the list is full and nothing was recorded; the callers for time-outs and
    // retries then set their countdown to 1 and keep the timer going.
    if (list.n >= kDueEntries) return false;
    ++*list.pending;
    Due& d = list.due[list.n++];
    std::memcpy(d.peer, station->peerAddress, 6);
    d.tid = static_cast<UCHAR>(tid);
    d.slot = static_cast<UCHAR>(slot);
    d.kind = kind;
    return true;
}

// The countdowns of TID t (8..16) of the station: its negotiation slots, then its admitted stream.
void prvTSTimerActionsForTid(HQOS_CONTEXT* c, QOS_STA_RECORD* station, ULONG t, ULONG addtsTu, DueList& list) {
    ULONG* pending = list.pending;
    // The negotiation slots once per tick (TID 16 would see slot 0 again).
    for (ULONG k = 0; k < 2 && t <= HQOS_TSID_LAST; ++k) {
        QOS_TS_RECORD& r = station->tid[t & 7].ts[k];
        // With a failure time-out of 0 the countdown does not move, so the request waits without
        // limit.
        if (r.state == QOS_TS_STATE_PENDING && addtsTu != 0) {
            // Counts that are still running add to `pending`, which tells the caller of the tick
            // that the timer is needed again. A count that reaches 0 becomes an action instead.
            if (--r.responseCountdown > 0) ++*pending;
            else if (!prvDueAdd(list, station, t, k, kDueTimeout)) r.responseCountdown = 1, ++*pending;
        } else if (r.state == QOS_TS_STATE_DELAYED) {
            if (--r.retryCountdown > 0) ++*pending;
            else if (!prvDueAdd(list, station, t, k, kDueRetry)) r.retryCountdown = 1, ++*pending;
        }
    }
    for (ULONG k : kUpThenDown) {
        QOS_TS_RECORD& r = station->tid[t].ts[k];
        if (r.state != QOS_TS_STATE_ACTIVE) continue;
        // An interval of 0 means that no reports were asked for on this stream.
        if (r.metricsInterval != 0) {
            if (--r.metricsCountdown <= 0) prvDueAdd(list, station, t, k, kDueReport);
            else ++*pending;
        }
        if (c->minPhyRateCheckPeriod != 0 && k == HQOS_SLOT_UP) {
            if (--r.minPhyRateCountdown <= 0) {
                // The next period is loaded before the action runs, so the check repeats whether
                // or not this one leads to a renegotiation.
                r.minPhyRateCountdown = static_cast<LONG>(hqosCeilTicks(
                    c->minPhyRateCheckPeriod, hqosTsRegistry(c, HMAC_REG_TU_QOS_TIMER_QUANTUM, 128)));
                prvDueAdd(list, station, t, k, kDueMinPhy);
            } else {
                ++*pending;
            }
        }
        // Only the first active slot is counted: the up slot if it is active, else the down slot.
        break;
    }
}

}  // namespace

void hqosTsTimerTick(HQOS_CONTEXT* c, CURRENT_FLOW* flow, ULONG* pending) {
    const ULONG addtsTu = hqosTsRegistry(c, HMAC_REG_TU_ADDTS_FAILURE_TIMEOUT, 1024);
    // The list is taken from the flow's memory before the lock, so the walk under the lock only
    // fills it.
    auto* due = static_cast<Due*>(cfAllocate(flow, kDueEntries * sizeof(Due)));
    if (due == nullptr) {
        ++*pending;  // try again on the next tick
        return;
    }
    DueList list{due, 0, pending};
    hqosLock(c);
    MIB_RECORD_ITERATOR* it = nullptr;
    if (mibStaTblGetAllRecords(c->staTbl, MIB_STA_PORT_ANY, &it, kIterTag) == STATUS_SUCCESS && it != nullptr) {
        PVOID rec = nullptr;
        for (NTSTATUS s = mibRecordIteratorMoveFirst(it, &rec); s == STATUS_SUCCESS && rec != nullptr;
             s = mibRecordIteratorMoveNext(it, &rec)) {
            auto* station = static_cast<QOS_STA_RECORD*>(rec);
            // Walking t from 8 up reaches both places of a stream in one go: t = 13 counts
            // negotiation slot 5 and then the admitted stream 13.
            for (ULONG t = HQOS_TSID_FIRST; t < HQOS_NUM_TIDS; ++t) prvTSTimerActionsForTid(c, station, t, addtsTu, list);
        }
        mibRecordIteratorFree(it);
    }
    hqosUnlock(c);
    const ULONG n = list.n;
    // Shared by all the statistics reports of this tick, so that one report can mark streams which
    // a later one need not handle again.
    UCHAR handled[HQOS_NUM_TIDS] = {};
    for (ULONG i = 0; i < n; ++i) {
        // The actions send frames and indications and take the lock themselves, so they run only
        // after the walk has released it.
        switch (due[i].kind) {
        case kDueTimeout: prvTSTimerActionAddtsTimeout(c, flow, due[i]); break;
        case kDueRetry: prvTSTimerActionAddtsRetry(c, flow, due[i]); break;
        case kDueReport: prvTSTimerActionReportStatistics(c, flow, due[i].peer, due[i].tid, handled); break;
        case kDueMinPhy: prvTSTimerActionCheckMinPhyRate(c, flow, due[i]); break;
        }
    }
}

// ---- Handlers ----------------------------------------------------------------------------------------------
HQOS_HANDLER(hqosHandleOidAddtsRequest) {
    if (service == nullptr || flow == nullptr || event == nullptr) {
        UTIL_ASSERT(false);
        return STATUS_WLAN_BAD_PARAMETER;
    }
    HQOS_CONTEXT* c = hqosContext(service);
    OID_REQUEST_BLOCK* b = prvOid(event);
    if (b == nullptr) {
        UTIL_ASSERT(false);
        return STATUS_WLAN_BAD_PARAMETER;
    }
    if (c->qosState != HQOS_STATE_ACTIVE) return STATUS_UNSUCCESSFUL;
    if (b->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The counts are read only once their bytes are known to be there.
    if (b->length < sizeof(QOS_ADDTS_REQUEST)) {
        prvLengthFailure(b, sizeof(QOS_ADDTS_REQUEST));
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    QOS_ADDTS_REQUEST q;
    std::memcpy(&q, b->buffer, sizeof q);
    const ULONG entries = static_cast<ULONG>(q.nUp) + q.nDown;
    // The length must fit exactly: with two uplink and one downlink classifier the request is
    // sizeof q + 3 * HQOS_TCLAS_BYTES. A longer buffer is refused like a shorter one, and the
    // caller is told the size.
    const ULONG needed = sizeof q + entries * HQOS_TCLAS_BYTES;
    if (b->length != needed) {
        prvLengthFailure(b, needed);
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    // The extra byte keeps the allocation from being 0 bytes long when there are no classifiers.
    auto* bodies = static_cast<UCHAR*>(cfAllocate(flow, entries * HQOS_TCLAS_BYTES + 1));
    if (bodies == nullptr) return STATUS_UNSUCCESSFUL;
    std::memcpy(bodies, static_cast<const UCHAR*>(b->buffer) + sizeof q, entries * HQOS_TCLAS_BYTES);
    const ULONG dir = hqosDirection(q.tspec.tsInfo), tsid = hqosTsid(q.tspec.tsInfo);
    // An uplink or bidirectional stream needs a classifier to say which frames belong to it,
    // unless rule 2 makes it the fallback stream.
    if (q.nUp == 0 && q.upProcessing != 2 && dir != HQOS_DIR_DOWNLINK) return HQOS_STATUS_INVALID_DATA;
    if (tsid < HQOS_TSID_FIRST || tsid > HQOS_TSID_LAST) return HQOS_STATUS_INVALID_DATA;
    if (dir == HQOS_DIR_DIRECT) return HQOS_STATUS_INVALID_DATA;
    if (q.tspec.serviceStartTime != 0) return HQOS_STATUS_INVALID_DATA;
    // The medium time divides by the nominal size; a classifier of a kind not
    // known would go on the air empty.
    if ((q.tspec.nominalMsduSize & ~kFixedSize) == 0) return HQOS_STATUS_INVALID_DATA;
    for (ULONG i = 0; i < entries; ++i)
        if (prvGetTclasLength(bodies + i * HQOS_TCLAS_BYTES) == 0) return HQOS_STATUS_INVALID_DATA;
    if (dir == HQOS_DIR_DOWNLINK) hqosSetTsInfoField(q.tspec.tsInfo, HQOS_TSI_POLICY_MASK, HQOS_TSI_POLICY_SHIFT, HQOS_POLICY_EDCA);
    // The priority is settled from the classifiers of the stream's own direction; those of a
    // downlink stream start after the nUp uplink entries.
    UCHAR* own = dir == HQOS_DIR_DOWNLINK ? bodies + q.nUp * HQOS_TCLAS_BYTES : bodies;
    const ULONG ownCount = dir == HQOS_DIR_DOWNLINK ? q.nDown : q.nUp;
    USHORT up = 0;
    prvhqosGetUpFromTs(q.tspec.tsInfo, own, ownCount, 1, &up);
    // Writes the settled priority back to all of these entries, so TSPEC and classifiers agree
    // before they are copied into the records: entries of 0 and 6 both end as 6.
    prvhqosSetUpToTs(q.tspec.tsInfo, own, ownCount, up);
    const ULONG ac = hqosAcOfUp(up);
    // Whether the stream's access category demands admission decides below which policies can be
    // granted.
    const bool acm = prvAcm(c, ac);
    const ULONG tge = hqosTsRegistry(c, HMAC_REG_TGE_ENABLE_BITS, 0);
    const ULONG policy = hqosPolicy(q.tspec.tsInfo);
    ULONG result = policy;
    if (c->qosMode == HQOS_MODE_WMM) {
        // WMM knows contention access only, and a category without mandatory admission needs no
        // TSPEC, so both cases are refused.
        if (policy == HQOS_POLICY_HCCA || !acm) return HQOS_STATUS_INVALID_DATA;
        result = HQOS_POLICY_EDCA;
    } else {
        if (policy == HQOS_POLICY_HCCA && (tge & HQOS_TGE_HCCA) == 0) return HQOS_STATUS_INVALID_DATA;
        if (policy == HQOS_POLICY_EDCA && !acm) return HQOS_STATUS_INVALID_DATA;
        // With the policy left open, a category without mandatory admission gets EDCA, and one
        // with it gets HCCA if that is enabled; otherwise the request is refused.
        if (policy == 0 || policy == HQOS_POLICY_BOTH) {
            if (!acm) result = HQOS_POLICY_EDCA;
            else if (tge & HQOS_TGE_HCCA) result = HQOS_POLICY_HCCA;
            else return HQOS_STATUS_INVALID_DATA;
        }
    }
    if (result == HQOS_POLICY_BOTH) UTIL_ASSERT(false);
    hqosSetTsInfoField(q.tspec.tsInfo, HQOS_TSI_POLICY_MASK, HQOS_TSI_POLICY_SHIFT, result);
    UCHAR bssid[6];
    // Without an active BSS there is no access point to ask. The request then ends with success,
    // but nothing is sent and the byte counters are not set.
    if (!prvActiveBssid(c, bssid)) return STATUS_SUCCESS;
    const NTSTATUS s = prvInitAddts(c, flow, &q, bodies, bssid);
    if (s == STATUS_SUCCESS) {
        if (b->bytesDone != nullptr) *b->bytesDone = needed;
        if (b->bytesNeeded != nullptr) *b->bytesNeeded = needed;
    }
    return s;
}

HQOS_HANDLER(hqosHandleOidDeltsRequest) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    OID_REQUEST_BLOCK* b = prvOid(event);
    if (b == nullptr || b->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (b->length < sizeof(QOS_DELTS_REQUEST)) {
        prvLengthFailure(b, sizeof(QOS_DELTS_REQUEST));
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    QOS_DELTS_REQUEST q;
    std::memcpy(&q, b->buffer, sizeof q);
    // The slot comes from the direction in the TS Info, so a TS Info with the right TSID but the
    // other direction finds no stream.
    const ULONG tsid = hqosTsid(q.tsInfo), slot = prvhqosDirToSlot(hqosDirection(q.tsInfo));
    if (tsid < HQOS_TSID_FIRST || tsid > HQOS_TSID_LAST) return STATUS_UNSUCCESSFUL;
    if (b->bytesDone != nullptr) *b->bytesDone = sizeof q;
    if (b->bytesNeeded != nullptr) *b->bytesNeeded = sizeof q;
    UCHAR bssid[6];
    if (!prvActiveBssid(c, bssid)) return STATUS_SUCCESS;
    hqosLock(c);
    QOS_STA_RECORD* station = prvhqosFindSta(c, bssid);
    const bool inUse = station != nullptr && station->tid[tsid].ts[slot].state != QOS_TS_STATE_IDLE;
    hqosUnlock(c);
    // Deleting a stream that does not exist is reported as success and causes no frame.
    if (!inUse) return STATUS_SUCCESS;
    QOS_TS_RECORD& r = station->tid[tsid].ts[slot];
    bool aggregated = false;
    // The record must still be whole here: both the search for another stream of its priority and
    // the DELTS frame read its TSPEC.
    hqosDetectAggreOnDel(c, flow, station, &r, &aggregated);
    if (!aggregated) prvDeltsSend(c, flow, false, q.reason, &r, bssid);
    NTSTATUS s = hqosTsDelTsLower(c, q.tsInfo, q.reason);
    if (c->tsApsdInUse) s = hqosTsApsdOff(c);
    hqosLock(c);
    // The direction is read before the delete clears it; a bidirectional stream also gives up its
    // down slot.
    const bool bidi = hqosIsBidi(&r);
    prvDeleteTS(&r);
    if (bidi) prvDeleteTS(&station->tid[tsid].ts[HQOS_SLOT_DOWN]);
    hqosUnlock(c);
    // The count goes down before power management is told, in the same order as on admission.
    hqosTsCountDown(c);
    prvhqosSendPowerMgmtOid(c);
    return s;
}

HQOS_HANDLER(hqosHandleActionQosReceived) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(MGMT_ACTION_RX_RECORD))
        return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    const auto* in = static_cast<const MGMT_ACTION_RX_RECORD*>(event->payload);
    // Two bytes must be there for category and action; each handler below checks the length that
    // its own format needs.
    if (in->frame == nullptr || in->body == nullptr || in->bodyLength < 2 ||
        (in->body[0] != kCategoryQos && in->body[0] != kCategoryWmm)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Address 2 is the transmitter of a management frame, so it serves as the key to the station's
    // record.
    const UCHAR* peer = reinterpret_cast<const UTIL_MGMT_HEADER*>(in->frame)->address2;
    switch (in->body[1]) {
    // This side sends ADDTS requests and does not admit streams for others, so a request received
    // is accepted without an answer.
    case kActionAddtsRequest: return STATUS_SUCCESS;
    case kActionAddtsResponse: return prvAddtsRespReceived(c, flow, peer, in->body, in->bodyLength);
    case kActionDelts: return prvDeltsReceived(c, flow, peer, in->body, in->bodyLength);
    case kActionSchedule: prvScheduleReceived(c, in->body, in->bodyLength); return STATUS_UNSUCCESSFUL;
    default: LOG_TRACE(); return STATUS_UNSUCCESSFUL;
    }
}

HQOS_HANDLER(hqosHandleCcxActionFrame) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(ULONG))
        return STATUS_WLAN_BAD_PARAMETER;
    ULONG length = 0;
    // Only the length word at the start of the payload is read. It is copied out, so the payload
    // need not be aligned for a ULONG.
    std::memcpy(&length, event->payload, sizeof length);
    return length >= 27 ? STATUS_SUCCESS : STATUS_WLAN_BAD_PARAMETER;
}
