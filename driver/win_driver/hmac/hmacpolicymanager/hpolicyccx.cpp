// CCX with the access point, in IAPP frames: the neighbour list the station
// asks for and the directed roam the AP (or the CCX SDK application) asks
// for, kept as the roaming machine's two candidate lists; after each
// connection the report of the AP the station was connected to before, and
// the report of the APs the application excluded as rogue.
//
// Only the active BSS may change the lists: a neighbour list or directed
// roam counts when its transmitter is the active BSSID, it came From-DS, and
// (when the link is protected) it was protected. Everything a frame or an
// application's buffer says about its own length is held to what was
// received.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "hmac/hmacpolicymanager/hpolicyoid.h"
#include "hmac/hmacsecurity/hmacsecurity.h"
#include "hmac/hmactx/hmactx.h"
#include "mmac/mmacspectrum/mspctrm.h"
#include "wvx/ndisoid.h"

namespace {

constexpr ULONG HPOLICY_ROGUE_LIST_TAG = PoolTag("_U5E");

// IAPP types and subtypes.
constexpr UCHAR kIappTypeRoam = 0x33, kIappNeighborRequest = 0x01, kIappNeighborList = 0x81,
                kIappDirectedRoam = 0x82;
constexpr UCHAR kIappTypeReport = 0x30, kIappReport = 0x00;
constexpr UCHAR kIappTypeRogue = 0x40, kIappRogue = 0x8E;
// Only the low 12 bits of the IAPP length field are the length. A field of 0x1036 therefore counts
// as 0x036, 54 bytes.
constexpr ULONG kIappLengthMask = 0x0FFF;
constexpr LONG kIappLengthBase = 16;  // the IAPP length counts the header from its length field on
// Every IAPP frame is built this far into a buffer of this size.
constexpr ULONG kIappBufferBytes = 2318, kIappBufferOffset = 14;
// 2318 - 14 - 24 = 2280 bytes remain for a payload. prvSendIapp refuses anything longer before it
// allocates, so its copy cannot run past the buffer.
constexpr ULONG kIappMaxPayload = kIappBufferBytes - kIappBufferOffset - UTIL_IAPP_HEADER;
constexpr ULONG kTxFlagsIapp = 0x0C;

// The neighbour element and its subelements.
constexpr UCHAR kNeighborElementId = 40;
// The element's length byte does not count the id and length bytes. 9 is BSSID, channel, band and
// PHY type with no subelement, and whatever exceeds 9 is subelement bytes.
constexpr UCHAR kNeighborMinLength = 9;
constexpr UCHAR kSubRf = 1, kSubRfLength = 6;
constexpr UCHAR kSubTsf = 2, kSubTsfLength = 4;
constexpr UCHAR kSubThird = 3, kSubThirdLength = 5;

// CCX elements of the last-AP report.
constexpr USHORT kLastApElementId = 0x9B, kRoamReasonElementId = 0x9C;
constexpr UCHAR kCcxElementType = 0;
// Stands for "no CCX version known". As a plain number it would pass every minimum-version test,
// so it has to be compared for explicitly.
constexpr UCHAR kCcxNone = 0xFF;
constexpr UCHAR kLastApMinVersion = 2;     // below it (and without one) no report
constexpr UCHAR kRoamReasonMinVersion = 4;  // the roaming-reason element's
constexpr ULONGLONG kSecondsMax = 0xFFFF;

constexpr ULONG kFeatureIgnoreCcx = 0x2;  // CCXv4FeatureSet
// How long the neighbour list outlives the connection before the delayed event wipes it.
constexpr ULONG kResetDelayMs = 30000;
// Upper limit on the transmit power hPolicyS51GetNeighborMinRssi assumes for the station, whatever
// the adapter reports.
constexpr LONG kTxPowerCap = 17;
// Bits of an exclude-list entry's reasons that have a code in the rogue report. The bit number
// itself is the code sent.
constexpr ULONG kRogueReasonFirstBit = 1, kRogueReasonLastBit = 4;
constexpr ULONG kSdkRecordMin = 32;

// 802.11 header bits (frame control as a little-endian u16).
constexpr USHORT kFcToDs = 0x0100, kFcFromDs = 0x0200, kFcProtected = 0x4000, kFcOrder = 0x8000;
constexpr USHORT kFcTypeMask = 0x000C, kFcTypeData = 0x0008, kFcQosSubtype = 0x0080;
constexpr ULONG kMacHeader = 24, kMacHeader4 = 30, kQosControl = 2, kHtControl = 4;
constexpr ULONG kAddress1At = 4, kAddress2At = 10;

#pragma pack(push, 1)
// Multi-byte fields are byte arrays, so the struct has no alignment needs and byte order is
// handled at each access. It is copied out of received buffers with memcpy, not overlaid on them.
struct IAPP_HEADER {
    UCHAR snap[8];
    UCHAR length[2];  // big-endian
    UCHAR type;
    UCHAR subtype;
    UCHAR destination[6];
    UCHAR source[6];
};
// The fixed 11 bytes at the start of each neighbour. Subelements follow directly, in the bytes
// that length counts beyond 9.
struct S51_NEIGHBOR_ELEMENT {
    UCHAR id;
    UCHAR length;
    UCHAR bssid[6];
    UCHAR channel;
    UCHAR band;
    UCHAR phyType;
};
struct S51_SUBELEMENT {
    UCHAR id;
    UCHAR length;
};
// The signed fields must stay signed char: a received byte of 0xB5 has to read as -75 and not as
// 181.
struct S51_RF_PARAMETERS {
    signed char minRssi;
    signed char apTxPower;
    signed char clientTxPower;
    signed char roamHysteresis;
    signed char roamRssiThreshold;
    UCHAR sixth;
};
// The length leaves out the id and itself but includes the OUI and type, so it is the body plus 4.
struct CCX_ELEMENT_HEADER {
    UCHAR id[2];      // big-endian
    UCHAR length[2];  // big-endian: the OUI, the type and the body
    UCHAR oui[3];
    UCHAR type;
};
// The SSID field has a fixed size and the seconds follow it at a fixed offset. A shorter SSID is
// padded with the zeros the element is initialised with, and ssidLength tells how much of it
// counts.
struct S32_LAST_AP_ELEMENT {
    CCX_ELEMENT_HEADER header;
    UCHAR bssid[6];
    UCHAR channel[2];
    UCHAR ssidLength[2];
    UCHAR ssid[DOT11_SSID_MAX_LENGTH];
    UCHAR seconds[2];
};
struct S32_ROAM_REASON_ELEMENT {
    CCX_ELEMENT_HEADER header;
    UCHAR reason;
};
struct ROGUE_REPORT_BODY {
    UCHAR code[2];  // big-endian
    UCHAR bssid[6];
    UCHAR zero[16];
};
// Integers in the application's buffer are in host order, unlike the big-endian fields of the
// frames. The parser takes its bounds from the request's own length, not from totalLength.
struct CCX_SDK_LIST_HEAD {
    ULONG totalLength;
    ULONG count;
};
// Records have variable length: the next one starts length bytes after this one. The offsets lead
// straight to a subelement's body, with no id and length bytes before it as there would be in a
// frame.
struct CCX_SDK_NEIGHBOR_RECORD {
    ULONG length;
    UCHAR bssid[6];
    UCHAR channel;
    UCHAR band;
    ULONG phyType;
    ULONG subelementAt[3];  // subelements 1, 2 and 3, from the record's start; 0 absent
    ULONG reserved;
};
struct CCX_SDK_PACKET_HEAD {
    UCHAR reserved[8];
    ULONG frameLength;
};
#pragma pack(pop)
// These checks pin the packed layouts to the lengths the parsers and builders count with. A field
// added to one of the structs stops the build instead of shifting bytes on the air.
static_assert(sizeof(IAPP_HEADER) == UTIL_IAPP_HEADER);
static_assert(sizeof(S51_NEIGHBOR_ELEMENT) == 11 && sizeof(S51_RF_PARAMETERS) == kSubRfLength);
static_assert(sizeof(CCX_ELEMENT_HEADER) == 8);
static_assert(sizeof(S32_LAST_AP_ELEMENT) == 8 + 44 && offsetof(S32_LAST_AP_ELEMENT, seconds) == 8 + 42);
static_assert(sizeof(S32_ROAM_REASON_ELEMENT) == 9);
static_assert(sizeof(ROGUE_REPORT_BODY) == 24);
static_assert(sizeof(CCX_SDK_NEIGHBOR_RECORD) == kSdkRecordMin && offsetof(CCX_SDK_NEIGHBOR_RECORD, phyType) == 12 &&
              offsetof(CCX_SDK_NEIGHBOR_RECORD, subelementAt) == 16);
static_assert(sizeof(CCX_SDK_PACKET_HEAD) == 12);
static_assert(sizeof(EXCLUDE_LIST_BUFFER) == 2308);

POLICY_MANAGER_CONTEXT* prvContext(SERVICE_HEADER* s) { return reinterpret_cast<POLICY_MANAGER_CONTEXT*>(s); }

USHORT prvBe16(const UCHAR* b) { return static_cast<USHORT>(b[0] << 8 | b[1]); }
void prvPutBe16(UCHAR* b, ULONG v) {
    b[0] = static_cast<UCHAR>(v >> 8);
    b[1] = static_cast<UCHAR>(v);
}
USHORT prvFc(const UCHAR* header) { return static_cast<USHORT>(header[0] | header[1] << 8); }

// A missing table and a failed read both give 0, so callers see a setting that cannot be read as
// switched off: CCX frames are not ignored, and no last-AP report is sent.
ULONG prvReg(POLICY_MANAGER_CONTEXT* c, ULONG row) {
    ULONG v = 0;
    if (c->regTbl == nullptr || mibRegTblGet(c->regTbl, row, &v) != STATUS_SUCCESS) return 0;
    return v;
}

// Leaves resetArmed alone, so a list replaced while its delayed reset is pending still knows that
// there is an event to cancel. currentAp points into entries and has to go together with them.
void prvClearList(S51_NEIGHBOR_LIST* list) {
    list->currentAp = nullptr;
    list->count = 0;
    std::memset(list->entries, 0, sizeof list->entries);
}

// The neighbour's key: the BSSID and band it was given with, the desired policy's SSID.
void prvFillKey(POLICY_MANAGER_CONTEXT* c, S51_NEIGHBOR_ENTRY* e, const UCHAR* bssid, UCHAR band) {
    std::memcpy(e->key.bssid, bssid, sizeof e->key.bssid);
    e->key.band = band;
    // The neighbour element carries no SSID, so the desired policy supplies it. A length above 32
    // is taken as 0 to keep the copy inside the key. Bytes behind the SSID are not written here;
    // they are zero because both parsers clear the list first.
    const ULONG n = c->desiredPolicy.ssid.uSSIDLength <= DOT11_SSID_MAX_LENGTH ? c->desiredPolicy.ssid.uSSIDLength : 0;
    e->key.ssidLength = n;
    std::memcpy(e->key.ssid, c->desiredPolicy.ssid.ucSSID, n);
}

void prvFillRf(S51_NEIGHBOR_ENTRY* e, const UCHAR* body) {
    S51_RF_PARAMETERS rf;
    // Reads exactly 6 bytes. Both callers check that many are present before they pass the body.
    std::memcpy(&rf, body, sizeof rf);
    e->rfPresent = 1;
    e->minRssi = rf.minRssi;
    e->apTxPower = rf.apTxPower;
    e->clientTxPower = rf.clientTxPower;
    e->roamHysteresis = rf.roamHysteresis;
    e->roamRssiThreshold = rf.roamRssiThreshold;
    e->rfSixth = rf.sixth;
}

// Parses a neighbour message (IAPP header first, bodyLength bytes received)
// into the list. The locks are held.
void prvhPolicyS51UpdateNeighborList(POLICY_MANAGER_CONTEXT* c, const UCHAR* iapp, ULONG bodyLength,
                                     S51_NEIGHBOR_LIST* list) {
    IAPP_HEADER h;
    std::memcpy(&h, iapp, sizeof h);
    // The length field counts itself and the 14 header bytes after it, 16 in all, and the rest is
    // neighbour data. A field of 54 gives 54 - 16 = 38 bytes, which is two neighbours of 19: 11
    // fixed bytes plus an 8-byte RF subelement each.
    LONG remaining = static_cast<LONG>(prvBe16(h.length) & kIappLengthMask) - kIappLengthBase;
    // The IAPP length is the sender's word: what was received bounds it.
    const LONG received = static_cast<LONG>(bodyLength) - static_cast<LONG>(UTIL_IAPP_HEADER);
    if (remaining > received) remaining = received;
    // Returning before the clear means that a message without neighbour bytes leaves the previous
    // list in place.
    if (remaining <= 0) return;
    prvClearList(list);
    const UCHAR* p = iapp + UTIL_IAPP_HEADER;
    for (ULONG i = 0; i < S51_MAX_NEIGHBORS; ++i) {
        // Each pass needs a whole fixed part. Fewer bytes end the parse normally, and the
        // neighbours read so far stay in the list.
        if (remaining < static_cast<LONG>(sizeof(S51_NEIGHBOR_ELEMENT))) return;
        S51_NEIGHBOR_ELEMENT el;
        std::memcpy(&el, p, sizeof el);
        if (el.id != kNeighborElementId || el.length < kNeighborMinLength) return;
        // The count grows with each accepted fixed part, so any later return leaves a list whose
        // counted entries all have a key, channel and PHY type. A bad subelement ends the whole
        // parse but does not remove its neighbour.
        list->count = i + 1;
        S51_NEIGHBOR_ENTRY* e = &list->entries[i];
        prvFillKey(c, e, el.bssid, el.band);
        e->channel = el.channel;
        e->phyType = el.phyType;
        // The entry for the AP in use is remembered by address inside the list. The pointer is
        // good only until the list is cleared or refilled.
        if (mibBssTblIsActiveKey(c->bssTbl, &e->key)) list->currentAp = e;
        // Cannot be negative, because lengths below 9 were refused above. An element length of 17
        // leaves 8 bytes, one RF subelement with its 2-byte header.
        LONG sub = el.length - kNeighborMinLength;
        remaining -= sizeof el;
        p += sizeof el;
        // Recorded before sub is cut down: an element that claims more than what is left must be
        // the final one, and the bytes after it are not to be taken for another neighbour.
        const bool last = remaining < sub;
        // Only what was received is walked.
        if (sub > remaining) sub = remaining;
        while (sub > 0) {
            if (sub < static_cast<LONG>(sizeof(S51_SUBELEMENT))) return;
            S51_SUBELEMENT se;
            std::memcpy(&se, p, sizeof se);
            // The two header bytes plus the body. Checking this against sub before the body is
            // touched keeps each read inside the element, and being at least 2 it always moves the
            // walk forward.
            const LONG size = static_cast<LONG>(sizeof se) + se.length;
            if (size > sub) return;
            const UCHAR* body = p + sizeof se;
            if (se.id == kSubRf) {
                if (se.length != kSubRfLength) return;
                prvFillRf(e, body);
            } else if (se.id == kSubThird) {
                if (se.length != kSubThirdLength) return;
                e->subelement3 = body[0];
            } else if (se.id == kSubTsf) {
                // Its length is checked but its contents are not kept.
                if (se.length != kSubTsfLength) return;
            } else if (se.length == 0) {
                // Subelements with other ids are skipped by their length; an empty one ends the
                // parse.
                return;
            }
            sub -= size;
            remaining -= size;
            p += size;
        }
        if (last || remaining <= 0) return;
    }
}

// Whether the frame's sender may speak for the active BSS: From-DS from the
// active BSSID, and protected when the connection is. The locks are held.
bool prvFromActiveBss(const CONNECTION_POLICY* policy, const HMAC_BSS_ENTRY* active, const UCHAR* header) {
    if (policy == nullptr || active == nullptr || header == nullptr) return false;
    const USHORT fc = prvFc(header);
    // Masking both DS bits and comparing with From-DS alone also turns away four-address frames,
    // where both are set. A frame control of 0x4208 passes: data, From-DS, protected.
    if ((fc & kFcTypeMask) != kFcTypeData || (fc & (kFcToDs | kFcFromDs)) != kFcFromDs) return false;
    // In a From-DS frame the second address is the BSSID of the AP that transmitted it.
    if (std::memcmp(header + kAddress2At, active->key.bssid, sizeof active->key.bssid) != 0) return false;
    const bool protectedLink =
        policy->unicastCipher != DOT11_CIPHER_ALGO_NONE && policy->unicastCipher != HSEC_CIPHER_OPEN_NONE;
    return !protectedLink || (fc & kFcProtected) != 0;
}

// A received IAPP frame: the CCX service's record.
const MGMT_ACTION_RX_RECORD* prvIappRecord(FP_EVENT* e) {
    // The size test comes before the cast, so a short event payload is never read as a record.
    if (e->payload == nullptr || e->length < sizeof(MGMT_ACTION_RX_RECORD)) return nullptr;
    return static_cast<const MGMT_ACTION_RX_RECORD*>(e->payload);
}

bool prvIsIapp(const MGMT_ACTION_RX_RECORD* r) {
    // Once this holds, callers may copy a full IAPP_HEADER from the body without another length
    // check.
    return r->frame != nullptr && r->body != nullptr && r->bodyLength >= UTIL_IAPP_HEADER &&
           std::memcmp(r->body, UTIL_IAPP_SNAP, sizeof UTIL_IAPP_SNAP) == 0;
}

// Parses the message into the list when its sender is the active BSS; with
// `directed` the directed-roam trigger is set. True when it was taken.
bool prvTakeFromActiveBss(POLICY_MANAGER_CONTEXT* c, const MGMT_ACTION_RX_RECORD* r, bool directed) {
    MIB_LOCK_SET set{};
    BOOLEAN locked = FALSE;
    CONNECTION_POLICY* policy = nullptr;
    HMAC_BSS_ENTRY* active = nullptr;
    bool taken = false;
    if (prvhPolicyGetActivePolicyAndBssActiveOrCandidate(c, &policy, nullptr, &active, TRUE, FALSE, &set, &locked,
                                                         TRUE, __func__) == STATUS_SUCCESS &&
        prvFromActiveBss(policy, active, r->frame)) {
        // Parsing happens while the locks are held, since it compares keys with the BSS table and
        // readers of the lists must not see one half filled.
        prvhPolicyS51UpdateNeighborList(c, r->body, r->bodyLength, directed ? &c->directedRoamList : &c->neighborList);
        if (directed) c->activeRoamTriggers |= matchingBit(MATCHING_DIRECT_ROAM);
        taken = true;
    } else {
        LOG_TRACE();
    }
    // The release depends on locked and not on the status, because the locks may be held although
    // the sender was refused. policy and active are not used after this point.
    if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    return taken;
}

NTSTATUS prvReadOwnAddress(POLICY_MANAGER_CONTEXT* c, UCHAR own[6]) {
    ULONG written = 0, needed = 0;
    // Callers log a failed query and send anyway, so the address is cleared first to keep
    // uninitialised stack bytes out of the frame.
    std::memset(own, 0, 6);
    return hmacAlPtQueryInformation(c->header.fp, OID_DOT11_CURRENT_ADDRESS, own, 6, &written, &needed);
}

// Builds an IAPP frame to the AP and posts it to the transmit path, the
// post's status in *posted: STATUS_UNSUCCESSFUL without a frame buffer,
// 0xE0020001 without a transmit request, else 0.
NTSTATUS prvSendIapp(CURRENT_FLOW* flow, const UCHAR* own, const UCHAR* ap, UCHAR type, UCHAR subtype,
                     const void* payload, ULONG payloadLength, NTSTATUS* posted) {
    *posted = STATUS_SUCCESS;
    if (payloadLength > kIappMaxPayload) return STATUS_UNSUCCESSFUL;
    auto* buffer = static_cast<UCHAR*>(cfAllocate(flow, kIappBufferBytes));
    if (buffer == nullptr) return STATUS_UNSUCCESSFUL;
    // Nothing left over in the allocation may reach the frame or the 14 bytes in front of it.
    std::memset(buffer, 0, kIappBufferBytes);
    UCHAR* frame = buffer + kIappBufferOffset;
    utilBuildIAPPHeader(own, payloadLength, type, subtype, ap, frame);
    if (payloadLength != 0) std::memcpy(frame + UTIL_IAPP_HEADER, payload, payloadLength);
    auto* q = static_cast<HTX_DATA_FRAME_REQUEST*>(cfAllocate(flow, sizeof(HTX_DATA_FRAME_REQUEST)));
    if (q == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    std::memset(q, 0, sizeof *q);
    // The request points into the buffer, 14 bytes past its start, so this pointer is not the one
    // the allocation returned. The payload length covers the IAPP header too: a neighbour request
    // with no payload is 24 bytes.
    q->payload = frame;
    q->payloadLength = UTIL_IAPP_HEADER + payloadLength;
    std::memcpy(q->destination, ap, sizeof q->destination);
    q->flags = kTxFlagsIapp;
    *posted = cfCreateAndPostEvent(flow, HMAC_EV_TX_DATA_FRAME, FP_EVENT_SYNC, q, sizeof *q);
    return STATUS_SUCCESS;
}

// A sender whose failed post counts as sent: only the buffers' failures are returned.
NTSTATUS prvSendIappOnce(CURRENT_FLOW* flow, const UCHAR* own, const UCHAR* ap, UCHAR type, UCHAR subtype,
                         const void* payload, ULONG payloadLength) {
    NTSTATUS posted = STATUS_SUCCESS;
    const NTSTATUS s = prvSendIapp(flow, own, ap, type, subtype, payload, payloadLength, &posted);
    if (s == STATUS_SUCCESS && posted != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

void prvhPolicyBuildIEHeader(CCX_ELEMENT_HEADER* h, USHORT id, ULONG bodyLength) {
    prvPutBe16(h->id, id);
    // 3 OUI bytes, 1 type byte and the body. The last-AP element has 44 body bytes and gets 48;
    // the roaming reason has 1 and gets 5.
    prvPutBe16(h->length, sizeof h->oui + sizeof h->type + bodyLength);
    std::memcpy(h->oui, UTIL_OUI_CCX, sizeof h->oui);
    h->type = kCcxElementType;
}

UCHAR prvCcxVersionOf(POLICY_MANAGER_CONTEXT* c, PVOID record) {
    PVOID field = nullptr;
    // No record, a failed lookup and an absent field all come out as kCcxNone, which the report's
    // sender treats as an AP without CCX.
    if (record == nullptr || mibBssTblGetFld(c->bssTbl, MIB_BSS_FLD_CCX, record, &field) != STATUS_SUCCESS ||
        field == nullptr)
        return kCcxNone;
    return *static_cast<const UCHAR*>(field);
}

ULONGLONG prvNowMs() {
    LARGE_INTEGER now{};
    NdisGetCurrentSystemTime(&now);
    // System time counts in 100 ns steps, so 10000 of them make a millisecond. This matches the
    // unit of disassociationTimeMs, from which it is subtracted.
    return static_cast<ULONGLONG>(now.QuadPart) / 10000;
}

// Gathers everything it needs from the BSS entry and the last-AP record under the locks, then
// builds and sends after releasing them. What goes out depends on the AP's CCX version: below 2
// nothing, from 2 the last-AP element if there is one, from 4 the roaming reason as well.
NTSTATUS prvS32SendLastAPPacket(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow) {
    MIB_LOCK_SET set{};
    BOOLEAN locked = FALSE;
    HMAC_BSS_ENTRY* active = nullptr;
    PVOID record = nullptr;
    UCHAR version = kCcxNone;
    UCHAR ap[6] = {};
    bool lastAp = false;
    S32_LAST_AP_ELEMENT element{};
    if (prvhPolicyGetActiveBssEntry(c, &record, &active, &set, &locked, TRUE, __func__) == STATUS_SUCCESS) {
        version = prvCcxVersionOf(c, record);
        std::memcpy(ap, active->key.bssid, sizeof ap);
        const S32_LAST_AP_RECORD& last = c->ccx.lastAp;
        const ULONG n = last.ssidLength <= DOT11_SSID_MAX_LENGTH ? last.ssidLength : DOT11_SSID_MAX_LENGTH;
        // There is a previous AP to report only if one was recorded, its SSID matches the current
        // one and its BSSID differs. Reconnecting to the same AP therefore yields no last-AP
        // element.
        lastAp = last.valid == 1 && std::memcmp(last.ssid, active->key.ssid, n) == 0 &&
                 std::memcmp(last.bssid, active->key.bssid, sizeof last.bssid) != 0;
        if (lastAp) {
            prvhPolicyBuildIEHeader(&element.header, kLastApElementId, sizeof element - sizeof element.header);
            std::memcpy(element.bssid, last.bssid, sizeof element.bssid);
            prvPutBe16(element.channel, last.channel);
            prvPutBe16(element.ssidLength, n);
            std::memcpy(element.ssid, last.ssid, n);
            const ULONGLONG now = prvNowMs();
            // The comparison guards the unsigned subtraction, which would wrap if the clock had
            // been set back. A gap of 42500 ms is sent as 42.
            ULONGLONG seconds = now > c->ccx.disassociationTimeMs ? (now - c->ccx.disassociationTimeMs) / 1000 : 0;
            // The field has 16 bits, so gaps above 65535 seconds, about 18 hours, are sent as
            // 65535. The same happens when no disassociation time was ever stored, because the
            // difference is then the whole system time.
            if (seconds > kSecondsMax) seconds = kSecondsMax;
            prvPutBe16(element.seconds, static_cast<ULONG>(seconds));
        }
    }
    if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    // kCcxNone needs its own test, since 0xFF is not below the minimum version.
    if (version == kCcxNone || version < kLastApMinVersion) return STATUS_SUCCESS;
    const bool reason = version >= kRoamReasonMinVersion;
    // An AP of version 2 or 3 with no previous AP to name gets no frame at all rather than an
    // empty report.
    if (!lastAp && !reason) return STATUS_SUCCESS;
    UCHAR payload[sizeof(S32_LAST_AP_ELEMENT) + sizeof(S32_ROAM_REASON_ELEMENT)];
    ULONG n = 0;
    if (lastAp) {
        std::memcpy(payload, &element, sizeof element);
        n += sizeof element;
    }
    if (reason) {
        S32_ROAM_REASON_ELEMENT r{};
        prvhPolicyBuildIEHeader(&r.header, kRoamReasonElementId, sizeof r.reason);
        r.reason = static_cast<UCHAR>(c->connectionReason);
        // Goes behind the last-AP element if there is one, otherwise to the front: n is 52 or 0
        // here, and the payload ends up 61 or 9 bytes long.
        std::memcpy(payload + n, &r, sizeof r);
        n += sizeof r;
    }
    UCHAR own[6];
    if (prvReadOwnAddress(c, own) != STATUS_SUCCESS) LOG_TRACE();
    return prvSendIappOnce(flow, own, ap, kIappTypeReport, kIappReport, payload, n);
}

// An SDK list into the list; the locks are held.
NTSTATUS prvUpdateNeighborsFromCcxSdkNeighborsListData(POLICY_MANAGER_CONTEXT* c, const UCHAR* buffer, ULONG length,
                                                       S51_NEIGHBOR_LIST* list) {
    if (buffer == nullptr || length < sizeof(CCX_SDK_LIST_HEAD)) return STATUS_UNSUCCESSFUL;
    CCX_SDK_LIST_HEAD head;
    std::memcpy(&head, buffer, sizeof head);
    // From here on the old list is gone, even if a record further on is refused. A count of 0 is a
    // valid way to empty the list.
    prvClearList(list);
    // A list holds 15: the application's count is cut to that.
    const ULONG count = head.count < S51_MAX_NEIGHBORS ? head.count : S51_MAX_NEIGHBORS;
    list->count = count;
    NTSTATUS result = STATUS_SUCCESS;
    ULONG at = sizeof head;
    for (ULONG i = 0; i < count; ++i) {
        // The subtraction cannot wrap: at starts at 8, the least length accepted, and each record
        // was checked to end within length before at moved past it.
        if (length - at < kSdkRecordMin) return STATUS_UNSUCCESSFUL;
        CCX_SDK_NEIGHBOR_RECORD r;
        std::memcpy(&r, buffer + at, sizeof r);
        // The record lies inside the buffer, its subelements inside the record.
        if (r.length < kSdkRecordMin || r.length > length - at) return STATUS_UNSUCCESSFUL;
        const UCHAR* base = buffer + at;
        S51_NEIGHBOR_ENTRY* e = &list->entries[i];
        prvFillKey(c, e, r.bssid, r.band);
        e->channel = r.channel;
        e->phyType = r.phyType & 0xFF;
        if (mibBssTblIsActiveKey(c->bssTbl, &e->key)) list->currentAp = e;
        // Body sizes for offsets 0, 1 and 2, which stand for subelements 1, 2 and 3. The middle
        // one is only checked to lie in the record.
        constexpr ULONG kSizes[3] = {kSubRfLength, kSubTsfLength, kSubThirdLength};
        for (ULONG s = 0; s < 3; ++s) {
            const ULONG o = r.subelementAt[s];
            if (o == 0) continue;
            // Testing o first keeps r.length - o from wrapping. In a 40-byte record an RF offset
            // of 32 fits, as 8 bytes remain for 6; an offset of 36 leaves 4 and is refused.
            if (o > r.length || kSizes[s] > r.length - o) {
                result = STATUS_UNSUCCESSFUL;
                // Leaves only the subelement loop. The records after this one are still read, and
                // the failure is returned at the end.
                break;
            }
            if (s == 0) prvFillRf(e, base + o);
            if (s == 2) e->subelement3 = base[o];
        }
        at += r.length;
    }
    return result;
}

// The MAC header's length of an 802.11 frame: 24, 30 with both DS bits; a QoS
// data frame's QoS control, and the HT control with the order bit.
ULONG prvMacHeaderLength(const UCHAR* frame) {
    // Reads the first two bytes, so the caller must know they are there. A frame control of 0x8288
    // is From-DS QoS data with the order bit: 24 + 2 + 4 = 30.
    const USHORT fc = prvFc(frame);
    ULONG n = (fc & (kFcToDs | kFcFromDs)) == (kFcToDs | kFcFromDs) ? kMacHeader4 : kMacHeader;
    if ((fc & kFcTypeMask) == kFcTypeData && (fc & kFcQosSubtype) != 0) {
        n += kQosControl;
        if ((fc & kFcOrder) != 0) n += kHtControl;
    }
    return n;
}

NTSTATUS prvS51ResetNeighborListEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (event->id != HMAC_EV_S51_RESET_NEIGHBOR_LIST) return STATUS_UNSUCCESSFUL;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    // hPolicyS51ResetNeighborList takes no lock of its own and relies on this one. NDIS spin locks
    // are not recursive, so it must not start taking it as well.
    NdisAcquireSpinLock(&c->policyLock);
    hPolicyS51ResetNeighborList(c, flow);
    NdisReleaseSpinLock(&c->policyLock);
    return STATUS_SUCCESS;
}

// A null return means the handler is finished and should answer with *s: either the request's own
// error or success for anything but a set.
OID_REQUEST_BLOCK* prvSdkSet(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event, ULONG id, NTSTATUS* s) {
    OID_REQUEST_BLOCK* r = nullptr;
    *s = hPolicyOidRequest(service, flow, event, id, &r);
    if (r == nullptr) return nullptr;
    // Set requests only; the others answer 0.
    *s = STATUS_SUCCESS;
    return adlIsSet(r->requestType) ? r : nullptr;
}

// The SDK's list in place of `list`, under the BSS-table and policy locks.
NTSTATUS prvSdkListSet(POLICY_MANAGER_CONTEXT* c, const OID_REQUEST_BLOCK* r, S51_NEIGHBOR_LIST* list,
                       bool directedRoam) {
    MIB_LOCK_SET set{};
    // The lock set names the tables to be locked, so it must be filled before the acquire.
    set.bssTbl = c->bssTbl;
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    const NTSTATUS s =
        prvUpdateNeighborsFromCcxSdkNeighborsListData(c, static_cast<const UCHAR*>(r->buffer), r->length, list);
    if (directedRoam) c->activeRoamTriggers |= matchingBit(MATCHING_DIRECT_ROAM);
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    return s;
}

}  // namespace

// ---- Receiving ------------------------------------------------------------------------------------
HPOLICY_HANDLER(hPolicyCatchS51Message) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (event->id != HMAC_EV_CCX_FRAME_DATA) return STATUS_UNSUCCESSFUL;
    if (event->payload == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    // With this bit set the frame is dropped for both paths, the driver's own and the
    // application's.
    if ((prvReg(c, HMAC_REG_CCX_V4_FEATURE_SET) & kFeatureIgnoreCcx) != 0) return STATUS_SUCCESS;
    if (prvhPolicyOrd(c, MIB_ORD_CCX_ENABLED, 0) == 0) return hPolicyProcessS51Message(c, flow, event);
    // The CCX SDK application has the frame; a directed roam from the active
    // BSS to this station lets its directed-roam OID act once.
    const MGMT_ACTION_RX_RECORD* r = prvIappRecord(event);
    if (r == nullptr || !prvIsIapp(r)) return STATUS_SUCCESS;
    IAPP_HEADER h;
    std::memcpy(&h, r->body, sizeof h);
    // A directed roam is meant for one station, so one sent to a group address is ignored.
    if (h.type != kIappTypeRoam || h.subtype != kIappDirectedRoam || utilIsGroupAddress(r->frame + kAddress1At))
        return STATUS_SUCCESS;
    MIB_LOCK_SET set{};
    BOOLEAN locked = FALSE;
    CONNECTION_POLICY* policy = nullptr;
    HMAC_BSS_ENTRY* active = nullptr;
    bool sender = false;
    if (prvhPolicyGetActivePolicyAndBssActiveOrCandidate(c, &policy, nullptr, &active, TRUE, FALSE, &set, &locked,
                                                         TRUE, __func__) == STATUS_SUCCESS)
        sender = prvFromActiveBss(policy, active, r->frame);
    if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    // Registering is what makes the OID usable: hccxHandleOidCcxSdkDirectedRoam unregisters itself
    // after a set, so the application needs a new frame from the AP for the next one. It is done
    // with the locks released.
    if (sender)
        fpRegisterEvent(service->fp, HMAC_EV_OID_ZELVO_CCX_SDK_DIRECTED_ROAM, service->serviceIndex,
                        hccxHandleOidCcxSdkDirectedRoam);
    return STATUS_SUCCESS;
}

// The driver's own handling, used when the CCX SDK application is not enabled. Frames that are not
// IAPP or not of the roaming type are answered with success and left alone.
NTSTATUS hPolicyProcessS51Message(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, FP_EVENT* event) {
    const MGMT_ACTION_RX_RECORD* r = prvIappRecord(event);
    if (r == nullptr || !prvIsIapp(r)) return STATUS_SUCCESS;
    IAPP_HEADER h;
    std::memcpy(&h, r->body, sizeof h);
    if (h.type != kIappTypeRoam) return STATUS_SUCCESS;
    if (h.subtype == kIappNeighborList) {
        prvTakeFromActiveBss(c, r, false);
    } else if (h.subtype == kIappDirectedRoam && !utilIsGroupAddress(r->frame + kAddress1At)) {
        // The roam event is raised only after prvTakeFromActiveBss has stored the list and trigger
        // and dropped its locks, so the roaming machine finds both in place.
        if (prvTakeFromActiveBss(c, r, true)) hPolicySetRoamEvent(ROAM_EVENT_DIRECT_ROAM_TRIGGER, c, flow, nullptr);
    }
    return STATUS_SUCCESS;
}

// ---- The lists ------------------------------------------------------------------------------------
NTSTATUS hPolicyS51SendNeighborListRequest(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* apAddress) {
    if (c == nullptr || flow == nullptr || apAddress == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    UCHAR own[6];
    if (prvReadOwnAddress(c, own) != STATUS_SUCCESS) LOG_TRACE();
    return prvSendIappOnce(flow, own, apAddress, kIappTypeRoam, kIappNeighborRequest, nullptr, 0);
}

// The directed list is searched first, so an AP present in both lists is returned with the AP's
// directed-roam values. Either list may be null. The result points into the list and is stale as
// soon as that list is cleared or refilled.
const S51_NEIGHBOR_ENTRY* hPolicyS51FindNeighbor(const MIB_BSS_KEY* key, const S51_NEIGHBOR_LIST* directed,
                                                 const S51_NEIGHBOR_LIST* neighbors) {
    if (key == nullptr) return nullptr;
    const S51_NEIGHBOR_LIST* const lists[2] = {directed, neighbors};
    for (const S51_NEIGHBOR_LIST* list : lists) {
        if (list == nullptr) continue;
        const ULONG n = list->count < S51_MAX_NEIGHBORS ? list->count : S51_MAX_NEIGHBORS;
        for (ULONG i = 0; i < n; ++i)
            if (prvhPolicyIsSameBss(&list->entries[i].key, key)) return &list->entries[i];
    }
    return nullptr;
}

// Raises the neighbour's minimum RSSI by the amount its AP transmits louder than the station can.
// The station's power is the least of 17, its current power and the entry's client limit. With a
// minimum of -75, an AP power of 20 and a client limit of 15, the station must hear the AP at -75
// + 5 = -70.
LONG hPolicyS51GetNeighborMinRssi(POLICY_MANAGER_CONTEXT* c, const S51_NEIGHBOR_ENTRY* entry) {
    if (entry == nullptr) return 0;
    ULONG current = 0;
    LONG tx = kTxPowerCap;
    if (prvhPolicyLowerOrd(c, MIB_ORD_TX_POWER_CURRENT, &current) == STATUS_SUCCESS &&
        static_cast<LONG>(current) < tx)
        tx = static_cast<LONG>(current);
    if (entry->clientTxPower < tx) tx = entry->clientTxPower;
    const LONG minimum = entry->minRssi;
    return entry->apTxPower > tx ? minimum + (entry->apTxPower - tx) : minimum;
}

BOOLEAN hPolicyS51GetApRoamRssiThreshold(POLICY_MANAGER_CONTEXT* c, const MIB_BSS_KEY* key, signed char* threshold) {
    if (c == nullptr || key == nullptr || threshold == nullptr) return FALSE;
    // Only the neighbour list is consulted, not the directed-roam list.
    const S51_NEIGHBOR_ENTRY* e = hPolicyS51FindNeighbor(key, nullptr, &c->neighborList);
    if (e == nullptr) return FALSE;
    *threshold = e->roamRssiThreshold;
    return TRUE;
}

// Treats the two lists differently: the directed-roam list is emptied at once, while the neighbour
// list stays readable until the delayed reset. It takes the policy lock itself, so the caller must
// not hold it.
void hPolicyS51ConnectionTerminated(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow) {
    if (c == nullptr) return;
    NdisAcquireSpinLock(&c->policyLock);
    if (c->neighborList.count != 0 && flow != nullptr) {
        // The handler is registered before its event is posted, so the event cannot come due with
        // nobody to take it. Without a flow nothing can be posted, and the list then stays until
        // something else replaces or resets it.
        fpRegisterEvent(c->header.fp, HMAC_EV_S51_RESET_NEIGHBOR_LIST, c->header.serviceIndex,
                        prvS51ResetNeighborListEvent);
        cfCreateAndPostDelayedEvent(flow, HMAC_EV_S51_RESET_NEIGHBOR_LIST, 0, nullptr, 0, kResetDelayMs, 0);
        c->neighborList.resetArmed = 1;
    }
    // The entries survive but none of them is the connected AP any more.
    c->neighborList.currentAp = nullptr;
    c->directedRoamList.resetArmed = 0;
    prvClearList(&c->directedRoamList);
    NdisReleaseSpinLock(&c->policyLock);
}

void hPolicyS51ResetNeighborList(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW*) {
    if (c == nullptr) return;
    // Unregisters and cancels only what hPolicyS51ConnectionTerminated armed. This has to come
    // before the memset, which clears the flag too. When the delayed event itself leads here, the
    // flag is still set and the handler is unregistered.
    if (c->neighborList.resetArmed != 0) {
        fpUnregisterEvent(c->header.fp, HMAC_EV_S51_RESET_NEIGHBOR_LIST, c->header.serviceIndex);
        fpCancelDelayedEvent(c->header.fp, HMAC_EV_S51_RESET_NEIGHBOR_LIST);
    }
    std::memset(&c->neighborList, 0, sizeof c->neighborList);
    std::memset(&c->directedRoamList, 0, sizeof c->directedRoamList);
}

HPOLICY_HANDLER(hccxHandleOidCcxSdkNeighborList) {
    NTSTATUS s = STATUS_SUCCESS;
    OID_REQUEST_BLOCK* r = prvSdkSet(service, flow, event, HMAC_EV_OID_ZELVO_CCX_SDK_NEIGHBOR_LIST, &s);
    if (r == nullptr) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    return prvSdkListSet(c, r, &c->neighborList, false);
}

HPOLICY_HANDLER(hccxHandleOidCcxSdkDirectedRoam) {
    NTSTATUS s = STATUS_SUCCESS;
    OID_REQUEST_BLOCK* r = prvSdkSet(service, flow, event, HMAC_EV_OID_ZELVO_CCX_SDK_DIRECTED_ROAM, &s);
    if (r == nullptr) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    // The list is stored before the roam event is raised, and the locks are released in between.
    s = prvSdkListSet(c, r, &c->directedRoamList, true);
    if (s == STATUS_SUCCESS) hPolicySetRoamEvent(ROAM_EVENT_DIRECT_ROAM_TRIGGER, c, flow, nullptr);
    // Reached after a refused list too, so one directed-roam frame allows one attempt to set.
    // Requests that are not sets returned earlier and do not use it up.
    fpUnregisterEvent(service->fp, HMAC_EV_OID_ZELVO_CCX_SDK_DIRECTED_ROAM, service->serviceIndex);
    return s;
}

// ---- The last-AP report ---------------------------------------------------------------------------
HPOLICY_HANDLER(hPolicyS32and51LastApReportTimeout) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (event->id != HMAC_EV_S32AND51_LAST_AP_REPORT_TIMEOUT) return STATUS_UNSUCCESSFUL;
    return hPolicyS32EncryptionReadyActions(prvContext(service), flow);
}

NTSTATUS hPolicyS32EncryptionReadyActions(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow) {
    if (c == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // With AP-assisted roaming off, the last-AP record is not updated either.
    if (prvReg(c, HMAC_REG_CCX_AP_ASSISTED_ROAMING) == 0) return STATUS_SUCCESS;
    // Sending must come before the update. The record still names the previous AP here, and the
    // update then overwrites it with the current one for the next connection. In the opposite
    // order both BSSIDs would be equal and no last-AP element would be sent. The update runs even
    // if sending failed.
    const NTSTATUS s = prvS32SendLastAPPacket(c, flow);
    prvhPolicyS32UpdateLastApParam(c, &c->ccx.lastAp);
    return s;
}

// Takes the BSS-table and policy locks itself, so it is called without them. If there is no active
// BSS the record keeps its old contents.
void prvhPolicyS32UpdateLastApParam(POLICY_MANAGER_CONTEXT* c, S32_LAST_AP_RECORD* record) {
    MIB_LOCK_SET set{};
    BOOLEAN locked = FALSE;
    HMAC_BSS_ENTRY* active = nullptr;
    if (prvhPolicyGetActiveBssEntry(c, nullptr, &active, &set, &locked, TRUE, __func__) == STATUS_SUCCESS) {
        record->valid = 1;
        std::memcpy(record->bssid, active->key.bssid, sizeof record->bssid);
        record->channel = active->channel;
        const ULONG n = active->key.ssidLength <= DOT11_SSID_MAX_LENGTH ? active->key.ssidLength : 0;
        record->ssidLength = static_cast<USHORT>(n);
        // The whole field is cleared first, so a shorter SSID is not followed by the tail of a
        // longer earlier one.
        std::memset(record->ssid, 0, sizeof record->ssid);
        std::memcpy(record->ssid, active->key.ssid, n);
    }
    if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
}

void hPolicyS32DisassociationEvent(S32_CCX_BLOCK* ccx) {
    if (ccx == nullptr) return;
    LARGE_INTEGER now{};
    NdisGetCurrentSystemTime(&now);
    // The raw time is kept in 100 ns units next to the millisecond value; the last-AP report
    // computes its seconds from the latter.
    ccx->disassociationTime = static_cast<ULONGLONG>(now.QuadPart);
    ccx->disassociationTimeMs = ccx->disassociationTime / 10000;
}

// Stamps the time but forgets the AP, so the first connection after a suspend sends no last-AP
// element.
void hPolicyS32SuspendEvent(S32_CCX_BLOCK* ccx) {
    hPolicyS32DisassociationEvent(ccx);
    hPolicyS32ClearData(ccx);
}

void hPolicyS32ClearData(S32_CCX_BLOCK* ccx) {
    // Zeroing also clears valid, which is what suppresses the element. The disassociation times
    // are outside lastAp and stay.
    if (ccx != nullptr) std::memset(&ccx->lastAp, 0, sizeof ccx->lastAp);
}

// The application sends its own last-AP report: the driver's is cancelled.
HPOLICY_HANDLER(hPolicyCcxSdkSendPacket) {
    NTSTATUS s = STATUS_SUCCESS;
    OID_REQUEST_BLOCK* r = prvSdkSet(service, flow, event, HMAC_EV_OID_ZELVO_CCX_SDK_SEND_PACKET, &s);
    // A buffer that is null, too short or holds some other frame is still answered with success.
    // Such a request just leaves the driver's own report pending.
    if (r == nullptr || r->buffer == nullptr || r->length < sizeof(CCX_SDK_PACKET_HEAD)) return STATUS_SUCCESS;
    CCX_SDK_PACKET_HEAD head;
    std::memcpy(&head, r->buffer, sizeof head);
    // The frame and its headers lie in the buffer.
    if (head.frameLength > r->length - sizeof head || head.frameLength < kMacHeader) return STATUS_SUCCESS;
    const UCHAR* frame = static_cast<const UCHAR*>(r->buffer) + sizeof head;
    // Computed only after at least 24 bytes are known to be present. The result can be larger than
    // that, up to 36, so the length is checked again below.
    const ULONG header = prvMacHeaderLength(frame);
    if (head.frameLength < header || head.frameLength - header < UTIL_IAPP_HEADER) return STATUS_SUCCESS;
    IAPP_HEADER h;
    std::memcpy(&h, frame + header, sizeof h);
    if (std::memcmp(h.snap, UTIL_IAPP_SNAP, sizeof h.snap) != 0 || h.type != kIappTypeReport ||
        h.subtype != kIappReport)
        return STATUS_SUCCESS;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    // The cancelled timeout would also have updated the last-AP record, so the update is done here
    // in its place. Without it the next report would name an AP from before this connection.
    cfCancelDelayedEvent(flow, HMAC_EV_S32AND51_LAST_AP_REPORT_TIMEOUT);
    prvhPolicyS32UpdateLastApParam(c, &c->ccx.lastAp);
    return STATUS_SUCCESS;
}

// ---- The rogue report -----------------------------------------------------------------------------
NTSTATUS hPolicyCcxTxRogueListAndFlush(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow) {
    if (c == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    UCHAR ap[6] = {};
    {
        MIB_LOCK_SET set{};
        BOOLEAN locked = FALSE;
        HMAC_BSS_ENTRY* active = nullptr;
        const NTSTATUS s = prvhPolicyGetActiveBssEntry(c, nullptr, &active, &set, &locked, TRUE, __func__);
        if (s == STATUS_SUCCESS) std::memcpy(ap, active->key.bssid, sizeof ap);
        if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        // Without an active BSS there is nobody to report to. The check sits after the release so
        // that this exit leaves no lock behind.
        if (s != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    }
    UCHAR own[6];
    if (prvReadOwnAddress(c, own) != STATUS_SUCCESS) LOG_TRACE();
    EXCLUDE_LIST_BUFFER* listed = nullptr;
    // The copy takes 2308 bytes, too much to put on a kernel stack without care. Each exit from
    // here on must free it.
    OS_MEM_ALLOC(&listed, sizeof(EXCLUDE_LIST_BUFFER), 0, HPOLICY_ROGUE_LIST_TAG);
    if (listed == nullptr) return STATUS_UNSUCCESSFUL;
    std::memset(listed, 0, sizeof *listed);
    BOOLEAN changed = FALSE;
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) {
        OS_MEM_FREE(listed, sizeof *listed, 0);
        return STATUS_UNSUCCESSFUL;
    }
    // The AP the station is connected to is not rogue.
    excludeListClearListByMacAddress(&c->excludeList, flow, ap, EXCLUDE_REASONS_APP, &changed);
    excludeListGetListByExcludeReasons(&c->excludeList, EXCLUDE_REASONS_APP, listed);
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    // changed tells whether the connected AP was removed from the list. The notice waits until the
    // locks are released.
    hPolicyNotifyAppExcludeListChange(c, nullptr, changed);
    NTSTATUS result = STATUS_SUCCESS;
    // The count is held to the array's size before it drives the loop.
    const ULONG n = listed->count < EXCLUDE_LIST_MAX_ENTRIES ? listed->count : EXCLUDE_LIST_MAX_ENTRIES;
    for (ULONG i = 0; i < n; ++i) {
        const EXCLUDE_LIST_ENTRY& e = listed->entries[i];
        ULONG code = 0;
        // Searches from bit 4 down to bit 1 and stops at the first one set, so the highest reason
        // wins. Reasons of 0x0C have bits 3 and 2 set and give code 3, sent as 00 03. With none of
        // the four set the AP is still reported, with code 0.
        for (ULONG bit = kRogueReasonLastBit; bit >= kRogueReasonFirstBit && code == 0; --bit)
            if ((e.reasons & (1u << bit)) != 0) code = bit;
        ROGUE_REPORT_BODY body{};
        prvPutBe16(body.code, code);
        std::memcpy(body.bssid, e.bssid, sizeof body.bssid);
        NTSTATUS posted = STATUS_SUCCESS;
        const NTSTATUS built = prvSendIapp(flow, own, ap, kIappTypeRogue, kIappRogue, &body, sizeof body, &posted);
        // A frame that could not be built ends the loop, and its status is returned. A failed post
        // does not stop the remaining reports.
        if (built != STATUS_SUCCESS) {
            result = built;
            break;
        }
        // Overwritten on each pass, so after a full run the status returned is that of the last
        // post. An empty list returns success.
        result = posted;
    }
    OS_MEM_FREE(listed, sizeof *listed, 0);
    return result;
}
