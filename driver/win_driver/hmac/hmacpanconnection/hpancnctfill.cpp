// The soft access point's beacons and probe responses: fixed fields and
// elements, the address and authentication-response fills, the network's
// modulation and rates, the capabilities the clients allow, the extra
// elements of the operating system, probe requests, power-save changes and
// the measured beacon interval.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacpanconnection/hpancnct.h"
#include "hmac/hmacpanconnection/hpancnctclient.h"
#include "hmac/hmacqos/hmacqos.h"
#include "mmac/mmacal/mmacordinals.h"

namespace {

// Builds the PAN port's management frames from the connection context and keeps the parts of that
// context the frames are made of. A fill handler first checks that the frame is for the PAN port,
// then writes the fixed fields and puts each element into its slot, replacing what was there. The
// operating system's saved elements go in last and so win over computed ones. Modulation has to be
// settled before the rates, which depend on it. Changes to the clients' capabilities, the saved
// beacon elements or power save end in a request for a new beacon.
constexpr UCHAR kPanIdSsid = 0, kPanIdDs = 3, kPanIdTim = 5, kPanIdErp = 42;
constexpr UCHAR kPanErpNonErp = 0x01, kPanErpProtection = 0x02, kPanErpBarker = 0x04;
constexpr USHORT kPanCapEss = 0x0001, kPanCapShortPreamble = 0x0020, kPanCapShortSlot = 0x0400;
constexpr UCHAR kPanDtimCount = 2;
constexpr UCHAR kPanCapabilityType = 1;
// Counted without the two header bytes: a length of 11 means 13 bytes in all, so index 12, where
// the flags are, is the last byte sure to exist. Raise this if the flags move further back.
constexpr ULONG kPanCapabilityMinLength = 11;
constexpr ULONG kPanCapabilityFlagsAt = 12;
constexpr UCHAR kPanCapable = 0x01;
constexpr UCHAR kWmmType = 2, kWmmSubtype = 1, kWmmVersion = 1;

HPAN_CNCT_CONTEXT* prvPanFillCtx(SERVICE_HEADER* s) { return reinterpret_cast<HPAN_CNCT_CONTEXT*>(s); }

ULONG prvPanFillRegistry(HPAN_CNCT_CONTEXT* c, ULONG id) {
    // Starts at 0 so that a failed read which leaves v alone yields 0 once the assertion has been
    // passed.
    ULONG v = 0;
    const NTSTATUS s = mibRegTblGet(c->regTbl, id, &v);
    UTIL_ASSERT(s == STATUS_SUCCESS);
    return v;
}

bool prvPanLowerOrdinal(HPAN_CNCT_CONTEXT* c, ULONG ordinal, ULONG* value) {
    USHORT length = sizeof *value;
    *value = 0;
    // The value was zeroed before the query, so a caller that goes on after a failure does not
    // work with an uninitialised number.
    return hmacAlPtQueryOrdinal(c->header.fp, ordinal, 0, value, &length) == STATUS_SUCCESS;
}

// Copies the element into the slot it belongs to, emptying the slot first.
NTSTATUS prvPanReplace(CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* fill, const UCHAR* element, ULONG slot) {
    // The length byte leaves out the header, so both are added: a 32-byte SSID needs 34 bytes. The
    // check comes before the slot is emptied, so an element that does not fit leaves the old one
    // in place.
    if (UTIL_IE_HEADER + element[1] > hmfmFillRoom(fill)) {
        LOG_TRACE();
        return STATUS_BUFFER_OVERFLOW;
    }
    utilClearIeDescList(&fill->frame.ieTable[slot]);
    return utilAddIe(flow, &fill->frame.bodyEnd, element, &fill->frame.ieTable[slot]);
}

// Finds the slot from the element's own contents. One that is not recognised goes to the slot for
// other vendor elements.
NTSTATUS prvPanReplaceBySlot(CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* fill, const UCHAR* element) {
    ULONG slot = UTIL_IE_SLOT_VENDOR_OTHER;
    // Set again on failure because the lookup was given the address of slot and may have changed
    // it.
    if (hmfmGetEnumIe(element, &slot) != STATUS_SUCCESS) slot = UTIL_IE_SLOT_VENDOR_OTHER;
    return prvPanReplace(flow, fill, element, slot);
}

// The memory comes from the flow and is not freed by the callers here. A null result has already
// been traced, so they just return an error.
UCHAR* prvPanElement(CURRENT_FLOW* flow, ULONG length) {
    auto* e = static_cast<UCHAR*>(cfAllocate(flow, length));
    if (e == nullptr) LOG_TRACE();
    return e;
}

// The supported rates (at most 8) and the extended supported rates, written
// into the frame buffer like every other element of the fill.
NTSTATUS prvhPanCnctAddRatesIes(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* fill) {
    ULONG rates = 0, left = 0;
    std::memcpy(&rates, c->rateWord, sizeof rates);
    // One allocation serves both elements: the supported rates at the start and the extended ones
    // right after the longest possible first element.
    UCHAR* e = prvPanElement(flow, 2 * (UTIL_IE_HEADER + UTIL_MAX_RATES_IN_IE));
    if (e == nullptr) return STATUS_UNSUCCESSFUL;
    e[0] = UTIL_IE_ID_SUPPORTED_RATES;
    // Writes the length and the rates; those that did not fit come back in left and go into the
    // second element.
    utilSupportedRatesToIe(e, rates, c->htRateWord, 1, &left);
    NTSTATUS s = prvPanReplace(flow, fill, e, UTIL_IE_SLOT_SUPPORTED_RATES);
    if (s != STATUS_SUCCESS) return s;
    // Emptied before left is tested, so that extended rates from an earlier fill do not survive
    // when all rates now fit into the first element.
    utilClearIeDescList(&fill->frame.ieTable[UTIL_IE_SLOT_EXTENDED_RATES]);
    if (left == 0) return STATUS_SUCCESS;
    UCHAR* x = e + UTIL_IE_HEADER + UTIL_MAX_RATES_IN_IE;
    x[0] = UTIL_IE_ID_EXTENDED_RATES;
    utilSupportedRatesToIe(x, left, 0, 1, &left);
    return prvPanReplace(flow, fill, x, UTIL_IE_SLOT_EXTENDED_RATES);
}

NTSTATUS prvhPanCnctAddDsParamsIe(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* fill) {
    UCHAR* e = prvPanElement(flow, 3);
    if (e == nullptr) return STATUS_UNSUCCESSFUL;
    e[0] = kPanIdDs;
    e[1] = 1;
    e[2] = static_cast<UCHAR>(c->channel);
    return prvPanReplaceBySlot(flow, fill, e);
}

// With protection on and short preamble off the flags are 0x01, 0x02 and 0x04, together 0x07; with
// protection off and short preamble on they are 0.
NTSTATUS prvhPanCnctAddErpIe(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* fill) {
    UCHAR* e = prvPanElement(flow, 3);
    if (e == nullptr) return STATUS_UNSUCCESSFUL;
    e[0] = kPanIdErp;
    e[1] = 1;
    e[2] = 0;
    if (c->protection) e[2] |= kPanErpNonErp | kPanErpProtection;
    if (!c->shortPreamble) e[2] |= kPanErpBarker;
    return prvPanReplaceBySlot(flow, fill, e);
}

NTSTATUS prvhPanCnctFillTimIe(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* fill) {
    ULONG mask = 0;
    // A failed read is only traced: the frame still needs a TIM, and it is built from whatever
    // mask the query left, 0 if it wrote none.
    if (!prvPanLowerOrdinal(c, MIB_ORD_PAN_TIM_STA_MASK, &mask)) LOG_TRACE();
    // Room for the header, the three fixed bytes and the largest bitmap, the four bytes of the
    // mask.
    UCHAR* e = prvPanElement(flow, 2 + 3 + sizeof mask);
    if (e == nullptr) return STATUS_UNSUCCESSFUL;
    e[0] = kPanIdTim;
    e[2] = kPanDtimCount;
    e[3] = static_cast<UCHAR>(c->dtimPeriod);
    e[4] = 0;  // bitmap control
    ULONG n = 0;
    // Low byte first, so bit n of the mask becomes bit n of the bitmap, and high bytes that are
    // zero are left off. A mask of 0x0104 gives the bytes 04 and 01, so n is 2 and the element
    // length 5.
    for (ULONG left = mask; left != 0; left >>= 8) e[5 + n++] = static_cast<UCHAR>(left);
    // The bitmap has at least one byte, even when no station has frames waiting.
    if (n == 0) e[5 + n++] = 0;
    e[1] = static_cast<UCHAR>(3 + n);
    return prvPanReplaceBySlot(flow, fill, e);
}

NTSTATUS prvhPanCnctAddSavedIes(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* fill) {
    // The subtype in the frame's own header chooses the blob, so the header must be filled in
    // before this runs.
    const UCHAR type = fill->frame.header[0] & HMFM_SUBTYPE_MASK;
    const HPAN_IE_BLOB* blob = nullptr;
    if (type == HMFM_BEACON) blob = &c->beaconIes;
    else if (type == HMFM_PROBE_RESP) blob = &c->probeIes;
    else {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    ULONG at = 0;
    // The test for a whole header comes before the length byte is read, and a blob that was never
    // set has null data and adds nothing.
    while (blob->data != nullptr && at + UTIL_IE_HEADER <= blob->length) {
        const UCHAR* element = blob->data + at;
        const ULONG size = UTIL_IE_HEADER + element[1];
        // An element that claims more than is left ends the walk without an error, and those
        // before it stay. With 10 bytes, at 6 and a length byte of 3, the size 5 exceeds the 4
        // left. The subtraction cannot wrap, as the loop condition keeps at below the length.
        if (size > blob->length - at) break;
        const NTSTATUS s = prvPanReplaceBySlot(flow, fill, element);
        if (s != STATUS_SUCCESS) return s;
        at += size;
    }
    return STATUS_SUCCESS;
}

// The slot of the maker's capability element.
ULONG prvPanCapabilitySlot() {
    // Builds a sample element and looks up its slot, so that hPanCnctAddPanCapabilityIe and
    // hPanCnctIsPanCapable agree on the place without a fixed number.
    UCHAR e[HPAN_CAPABILITY_IE_LENGTH];
    prvhPanCnctFillPanCapabilityIe(e);
    ULONG slot = UTIL_IE_SLOT_VENDOR_OTHER;
    hmfmGetEnumIe(e, &slot);
    return slot;
}

// Runs with stateLock held by hPanCnctEvBeaconProbeFill. The first error ends the fill, and the
// elements already placed stay in the frame.
NTSTATUS prvPanFillFrame(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* fill, bool beacon) {
    MGMT_FRAME& f = fill->frame;
    if (f.fixedFields == nullptr || f.fixedFieldsLength < HMFM_FIXED_FIELDS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const USHORT interval = static_cast<USHORT>(c->beaconInterval);
    const USHORT capability = prvhPanCnctSetCapability(c);
    // The 802.11 order of the fixed fields: an 8-byte timestamp, the interval at 8 and the
    // capabilities at 10. They are copied bytewise because the frame buffer need not be aligned.
    std::memcpy(f.fixedFields, &c->timeStamp, sizeof c->timeStamp);
    std::memcpy(f.fixedFields + 8, &interval, sizeof interval);
    std::memcpy(f.fixedFields + 10, &capability, sizeof capability);

    UCHAR* ssid = prvPanElement(flow, UTIL_IE_HEADER + DOT11_SSID_MAX_LENGTH);
    if (ssid == nullptr) return STATUS_UNSUCCESSFUL;
    // Only a beacon hides the network name. A probe response still carries it, since prior checks
    // in hPanCnctProbeRequestReceived decide who gets one.
    const bool stealth = beacon && prvPanFillRegistry(c, HMAC_REG_PAN_STEALTH_MODE) == 1;
    ssid[0] = kPanIdSsid;
    // A hidden name is sent as an SSID element of length 0, not left out, and the copy below then
    // moves nothing.
    ssid[1] = stealth ? 0 : static_cast<UCHAR>(c->ssidLength);
    std::memcpy(ssid + 2, c->ssid, ssid[1]);
    NTSTATUS s = prvPanReplaceBySlot(flow, fill, ssid);
    if (s != STATUS_SUCCESS) return s;

    if ((s = prvhPanCnctAddRatesIes(c, flow, fill)) != STATUS_SUCCESS) return s;

    // The DS parameter and ERP elements belong to the 2.4 GHz band and are not added in the other.
    if (c->band == HPAN_BAND_24) {
        if ((s = prvhPanCnctAddDsParamsIe(c, flow, fill)) != STATUS_SUCCESS) return s;
        if ((s = prvhPanCnctAddErpIe(c, flow, fill)) != STATUS_SUCCESS) return s;
    }
    if ((s = prvhPanCnctFillTimIe(c, flow, fill)) != STATUS_SUCCESS) return s;
    if ((s = hPanCnctAddPanCapabilityIe(flow, fill)) != STATUS_SUCCESS) return s;

    ULONG qos = 0;
    const bool read = prvPanLowerOrdinal(c, MIB_ORD_PAN_QOS_ENABLED, &qos);
    UTIL_ASSERT(read);
    // A failed read that leaves qos at 0 simply leaves the WMM element out.
    if (qos == 1) {
        UCHAR* wmm = prvPanElement(flow, HPAN_WMM_IE_LENGTH);
        if (wmm == nullptr) return STATUS_UNSUCCESSFUL;
        hPanCnctFillWmmIe(c, wmm);
        if ((s = prvPanReplace(flow, fill, wmm, UTIL_IE_SLOT_WMM)) != STATUS_SUCCESS) return s;
    }
    // Has to stay last: a saved element replaces a computed one that has the same slot.
    return prvhPanCnctAddSavedIes(c, flow, fill);
}

}  // namespace

// ---- Element writers -------------------------------------------------------------------------------
USHORT prvhPanCnctSetCapability(const HPAN_CNCT_CONTEXT* c) {
    // With short preamble and short slot in the 2.4 GHz band the result is 0x0001 + 0x0020 +
    // 0x0400 = 0x0421. Short slot is not announced in the 5 GHz band, whatever the context says.
    USHORT capability = kPanCapEss;
    if (c->shortPreamble) capability |= kPanCapShortPreamble;
    if (c->shortSlot && c->band != HPAN_BAND_52) capability |= kPanCapShortSlot;
    return capability;
}

void prvhPanCnctFillPanCapabilityIe(UCHAR* e) {
    std::memset(e, 0, HPAN_CAPABILITY_IE_LENGTH);
    e[0] = UTIL_IE_ID_VENDOR;
    // As in every element, the length byte does not count the identifier and itself.
    e[1] = HPAN_CAPABILITY_IE_LENGTH - UTIL_IE_HEADER;
    std::memcpy(e + 2, ZELVO_OUI_A, sizeof ZELVO_OUI_A);
    e[5] = kPanCapabilityType;
    e[6] = 1;  // u16 1
}

NTSTATUS hPanCnctAddPanCapabilityIe(CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* fill) {
    UCHAR* e = prvPanElement(flow, HPAN_CAPABILITY_IE_LENGTH);
    if (e == nullptr) return STATUS_UNSUCCESSFUL;
    prvhPanCnctFillPanCapabilityIe(e);
    return prvPanReplace(flow, fill, e, prvPanCapabilitySlot());
}

// Looks only in the slot where such elements are filed, and one match with the flag set is enough.
// A null table counts as not capable.
BOOLEAN hPanCnctIsPanCapable(IE_DESC* table) {
    if (table == nullptr) return FALSE;
    for (IE_DESC_NODE* n = table[prvPanCapabilitySlot()].head; n != nullptr; n = n->next) {
        const UCHAR* e = n->ie;
        // The length test comes before the OUI, type and flag bytes are read, so a short element
        // is passed over and not read beyond its end.
        if (e == nullptr || e[0] != UTIL_IE_ID_VENDOR || e[1] < kPanCapabilityMinLength) continue;
        if (std::memcmp(e + 2, ZELVO_OUI_A, sizeof ZELVO_OUI_A) != 0 || e[5] != kPanCapabilityType) continue;
        if (e[kPanCapabilityFlagsAt] & kPanCapable) return TRUE;
    }
    return FALSE;
}

NTSTATUS hPanCnctFillWmmIe(HPAN_CNCT_CONTEXT* c, UCHAR* e) {
    struct Ac {
        UCHAR aifsn, ecwMin, ecwMax;
    };
    // Indexed by the WMM access category number: best effort, background, video, voice. The window
    // limits are exponents, so 4 and 10 stand for 15 and 1023 slots.
    static constexpr Ac kAc[HPAN_NUM_AC] = {{3, 4, 10}, {7, 4, 10}, {2, 3, 4}, {2, 2, 3}};
    std::memset(e, 0, HPAN_WMM_IE_LENGTH);
    e[0] = UTIL_IE_ID_VENDOR;
    e[1] = HPAN_WMM_IE_LENGTH - UTIL_IE_HEADER;
    std::memcpy(e + 2, UTIL_OUI_WFA, sizeof UTIL_OUI_WFA);
    e[5] = kWmmType;
    e[6] = kWmmSubtype;
    e[7] = kWmmVersion;
    NTSTATUS result = STATUS_SUCCESS;
    for (ULONG aci = 0; aci < HPAN_NUM_AC; ++aci) {
        // Four bytes for each category, starting at 10; bytes 8 and 9 before them stay 0 from the
        // memset.
        UCHAR* r = e + 10 + 4 * aci;
        // The category goes in bits 5 and 6 above the AIFSN. Video, number 2, gives 0x42 here and
        // 0x43 in the next byte.
        r[0] = static_cast<UCHAR>(aci << 5 | kAc[aci].aifsn);
        r[1] = static_cast<UCHAR>(kAc[aci].ecwMax << 4 | kAc[aci].ecwMin);
        USHORT txop = 0;
        // A failed lookup does not stop the loop, so the element is complete in any case and the
        // failure shows only in the returned status.
        if (hQosWmmGetDefaultTxopLimit(c->modulationType, aci, &txop) != STATUS_SUCCESS) result = STATUS_UNSUCCESSFUL;
        std::memcpy(r + 2, &txop, sizeof txop);
    }
    return result;
}

// ---- Fill handlers ---------------------------------------------------------------------------------
NTSTATUS hPanCnctEvBeaconProbeFill(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr || e->payload == nullptr ||
        e->length < sizeof(MGMT_FRAME_FILL_CONTEXT))
        return STATUS_WLAN_BAD_PARAMETER;
    auto* fill = static_cast<MGMT_FRAME_FILL_CONTEXT*>(e->payload);
    // Frames of another port are left untouched and count as a success, so that their fill can go
    // on.
    if (fill->portFlag != HMFM_PORT_PAN) return STATUS_SUCCESS;
    HPAN_CNCT_CONTEXT* c = prvPanFillCtx(s);
    // Held over the whole fill so that the name, channel, rates and saved elements of one frame
    // belong together, as far as those who change them take the same lock.
    NdisAcquireSpinLock(&c->stateLock);
    // The event id decides whether the name may be hidden, while the saved elements go by the
    // subtype in the frame header.
    const NTSTATUS result = prvPanFillFrame(c, flow, fill, e->id == HMAC_EV_PAN_BEACON_PROBE_FILL);
    NdisReleaseSpinLock(&c->stateLock);
    return result;
}

NTSTATUS hPanCnctEvMgmtAddressFill(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (s == nullptr || e == nullptr || e->payload == nullptr || e->length < sizeof(MGMT_FRAME_FILL_CONTEXT))
        return STATUS_WLAN_BAD_PARAMETER;
    auto* fill = static_cast<MGMT_FRAME_FILL_CONTEXT*>(e->payload);
    if (fill->portFlag != HMFM_PORT_PAN) return STATUS_SUCCESS;
    HPAN_CNCT_CONTEXT* c = prvPanFillCtx(s);
    // The header is copied out, changed and copied back, which keeps its other fields and needs no
    // alignment of the frame buffer.
    UTIL_MGMT_HEADER h;
    std::memcpy(&h, fill->frame.header, sizeof h);
    std::memcpy(h.address1, fill->destination, sizeof h.address1);
    // The access point is both the sender and the network, so the BSSID goes into address 2 and
    // address 3.
    std::memcpy(h.address2, c->bssid, sizeof h.address2);
    std::memcpy(h.address3, c->bssid, sizeof h.address3);
    std::memcpy(fill->frame.header, &h, sizeof h);
    return STATUS_SUCCESS;
}

namespace {

// A fill of the PAN port's frame whose fixed fields are the requester's body.
NTSTATUS prvPanCopyFixedFields(SERVICE_HEADER* s, FP_EVENT* e, ULONG fields) {
    if (s == nullptr || e == nullptr || e->payload == nullptr || e->length < sizeof(MGMT_FRAME_FILL_CONTEXT))
        return STATUS_WLAN_BAD_PARAMETER;
    auto* fill = static_cast<MGMT_FRAME_FILL_CONTEXT*>(e->payload);
    if (fill->portFlag != HMFM_PORT_PAN) return STATUS_SUCCESS;
    // Both the frame's room and the requester's data must hold all the bytes wanted; otherwise
    // nothing is copied.
    if (fill->frame.fixedFields == nullptr || fill->frame.fixedFieldsLength < fields ||
        fill->requesterData == nullptr || fill->requesterDataLength < fields) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    std::memcpy(fill->frame.fixedFields, fill->requesterData, fields);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS hPanCnctEvAuthRespFill(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    constexpr ULONG kAuthFields = 6;  // algorithm, transaction number, status
    return prvPanCopyFixedFields(s, e, kAuthFields);
}

NTSTATUS hPanCnctEvDeauthFill(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    constexpr ULONG kReasonField = 2;
    return prvPanCopyFixedFields(s, e, kReasonField);
}

// ---- Network parameters ------------------------------------------------------------------------------
void prvhPanCnctUpdateModulationType(HPAN_CNCT_CONTEXT* c) {
    // Must run before prvhPanCnctInitSupportedRates, which picks its rates by modulationType. In
    // the 2.4 GHz band the registry chooses, and a value above mixed is taken as mixed; the 5 GHz
    // band has only OFDM.
    if (c->band == HPAN_BAND_24) {
        c->modulationType = prvPanFillRegistry(c, HMAC_REG_MODULATION_TYPE);
        if (c->modulationType > HPAN_MODULATION_MIXED) c->modulationType = HPAN_MODULATION_MIXED;
    } else if (c->band == HPAN_BAND_52) {
        c->modulationType = HPAN_MODULATION_OFDM;
    } else {
        UTIL_ASSERT(false);
    }
    c->maxLinkSpeed = c->modulationType == HPAN_MODULATION_CCK ? HPAN_CNCT_SPEED_CCK : HPAN_CNCT_SPEED_OFDM;
}

void prvhPanCnctInitSupportedRates(HPAN_CNCT_CONTEXT* c) {
    // In the registry's masks bits 0 to 3 are the CCK rates and bits 4 to 11 the OFDM rates.
    constexpr ULONG kCck = 0x00F, kOfdm = 0xFF0;
    ULONG supported = prvPanFillRegistry(c, HMAC_REG_PAN_SUPPORTED_RATES);
    ULONG basic = prvPanFillRegistry(c, HMAC_REG_PAN_BASIC_RATES);
    switch (c->modulationType) {
    case HPAN_MODULATION_CCK:
        supported &= kCck;
        basic &= kCck;
        break;
    case HPAN_MODULATION_OFDM:
        supported &= kOfdm;
        basic &= kOfdm;
        break;
    // Every client has to support the basic rates, so a mixed network keeps them to CCK; an OFDM
    // one would shut out clients that know only CCK.
    case HPAN_MODULATION_MIXED: basic &= kCck; break;
    default: UTIL_ASSERT(false); break;
    }
    // Each rate ends up in one byte only, basic or supported. In a mixed network with supported
    // 0xFFF and basic 0x003 the four bytes are 0x00, 0x03, 0xFF and 0x0C.
    c->rateWord[0] = static_cast<UCHAR>(basic >> 4);
    c->rateWord[1] = static_cast<UCHAR>(basic & kCck);
    c->rateWord[2] = static_cast<UCHAR>((supported >> 4) & ~(basic >> 4));
    c->rateWord[3] = static_cast<UCHAR>(supported & kCck & ~basic);
    c->htRateWord = 0;
    ULONG word = 0;
    std::memcpy(&word, c->rateWord, sizeof word);
    // The lower MAC gets the same four bytes as one word, so changing their order here changes
    // what it is told.
    hmacAlPtSetOrdinal(c->header.fp, MIB_ORD_PAN_RATE_WORD_1, 0, &word, sizeof word);
    hmacAlPtSetOrdinal(c->header.fp, MIB_ORD_PAN_RATE_WORD_2, 0, &c->htRateWord, sizeof c->htRateWord);
}

NTSTATUS prvhPanCnctUpdateClientCapabilities(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow,
                                             HPAN_CNCT_POST_CALL_ACTIONS* actions) {
    // Nothing to work out here, as short slot, short preamble and protection matter only in the
    // 2.4 GHz band.
    if (c->band == HPAN_BAND_52) return STATUS_SUCCESS;
    // Starts from the base values and not from those in force, so that short slot or short
    // preamble can come back once no recorded client rules it out.
    ULONG preamble = c->baseShortPreamble, slot = c->baseShortSlot, protection = c->baseGProtection;
    ULONG clientSlot = 1, clientPreamble = 1, clientProtection = 0;
    if (!hPanCnctClientsCapabilities(c, &clientSlot, &clientPreamble, &clientProtection)) return STATUS_SUCCESS;
    // One client without short slot turns it off for the network, unless the registry says to
    // ignore such clients. With base 1 and a client value of 0 the result is 0, or 1 when
    // ignoring. The preamble follows the same rule.
    if (prvPanFillRegistry(c, HMAC_REG_PAN_IGNORE_CLIENT_LONG_SLOT) == 0) slot &= clientSlot;
    if (prvPanFillRegistry(c, HMAC_REG_PAN_IGNORE_CLIENT_LONG_PREAMBLE) == 0) preamble &= clientPreamble;
    // Protection has no such setting: one client that needs it is enough.
    protection |= clientProtection;
    // Without a change there is no new beacon and no configuration request, so this can be called
    // after any client event at little cost.
    if (preamble == c->shortPreamble && slot == c->shortSlot && protection == c->protection) return STATUS_SUCCESS;
    c->shortPreamble = preamble;
    c->shortSlot = slot;
    c->protection = protection;
    // The context is updated first because the beacon is filled from it. The status returned is
    // that of the configuration request.
    prvhPanCnctRequestBeacon(c, flow);
    return hPanCnctSendConfigOid(c, flow, actions);
}

// ---- Extra elements ---------------------------------------------------------------------------------
namespace {

// Replaces one blob with a copy of `length` bytes; the old blob stays when
// the copy cannot be allocated.
NTSTATUS prvPanReplaceBlob(HPAN_IE_BLOB* blob, const UCHAR* data, ULONG length, ULONG tag) {
    UCHAR* copy = nullptr;
    OS_MEM_ALLOC(&copy, length, 0, tag);
    if (copy == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Copied before the old blob is freed, so a failure above leaves the blob whole.
    std::memcpy(copy, data, length);
    // Freed with the length it was allocated with, so data and length must always be changed
    // together.
    if (blob->data != nullptr) OS_MEM_FREE(blob->data, blob->length, 0);
    blob->data = copy;
    blob->length = length;
    return STATUS_SUCCESS;
}

}  // namespace

void prvhPanCnctFreeBlobs(HPAN_CNCT_CONTEXT* c) {
    HPAN_IE_BLOB* blobs[] = {&c->beaconIes, &c->probeIes};
    for (HPAN_IE_BLOB* b : blobs) {
        // The blob is emptied after being freed, so a second call does nothing and
        // prvhPanCnctAddSavedIes finds no data.
        if (b->data != nullptr) OS_MEM_FREE(b->data, b->length, 0);
        *b = {};
    }
}

// The beacon's elements start at data, the probe response's at data + probeOffset. A length of 0
// keeps the blob as it is and does not empty it. The caller must have checked offset and lengths
// against its buffer. If the second copy fails, the new beacon elements stay.
NTSTATUS hPanCnctSetBeaconProbeIeData(HPAN_CNCT_CONTEXT* c, ULONG beaconLength, ULONG probeLength, ULONG probeOffset,
                                      const UCHAR* data) {
    if (c == nullptr || (data == nullptr && (beaconLength != 0 || probeLength != 0))) return STATUS_WLAN_BAD_PARAMETER;
    if (beaconLength != 0) {
        const NTSTATUS s = prvPanReplaceBlob(&c->beaconIes, data, beaconLength, HPAN_CNCT_BEACON_IES_TAG);
        if (s != STATUS_SUCCESS) return s;
    }
    if (probeLength != 0)
        return prvPanReplaceBlob(&c->probeIes, data + probeOffset, probeLength, HPAN_CNCT_PROBE_IES_TAG);
    return STATUS_SUCCESS;
}

NTSTATUS hPanCnctEvPrivateAddCpNetwork(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (s == nullptr || e == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // An event too short for the record is traced and dropped, but still answered with success, as
    // are blocks out of range below.
    if (e->payload == nullptr || e->length < HPAN_CP_DATA_AT) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    HPAN_CNCT_CONTEXT* c = prvPanFillCtx(s);
    const auto* in = static_cast<const HPAN_CP_NETWORK_EVENT*>(e->payload);
    const HPAN_CP_NETWORK_RECORD& r = in->record;
    // A name that is too long is passed over and the old one kept, while the element blocks are
    // still taken.
    if (r.ssidLength <= DOT11_SSID_MAX_LENGTH) {
        c->ssidLength = r.ssidLength;
        std::memcpy(c->ssid, r.ssid, sizeof c->ssid);
    }
    // Both blocks within the record's data and at most 1024 bytes together.
    const ULONGLONG data = e->length - HPAN_CP_DATA_AT;
    // Added in 64 bits, because a 32-bit sum could wrap and pass the check: 0xFFFFFFFF + 2 would
    // come out as 1.
    const ULONGLONG aEnd = ULONGLONG{r.blockAOffset} + r.blockALength;
    const ULONGLONG bEnd = ULONGLONG{r.blockBOffset} + r.blockBLength;
    if (aEnd > data || bEnd > data || ULONGLONG{r.blockALength} + r.blockBLength > HPAN_CP_ELEMENT_DATA) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    const UCHAR* base = static_cast<const UCHAR*>(e->payload) + HPAN_CP_DATA_AT;
    // Two calls, so that a failure with one block does not keep the other from being stored. Block
    // A is for beacons and is passed by its own address; block B is for probe responses and is
    // passed by its offset.
    if (r.blockALength != 0 && hPanCnctSetBeaconProbeIeData(c, r.blockALength, 0, 0, base + r.blockAOffset) != STATUS_SUCCESS)
        LOG_TRACE();
    if (r.blockBLength != 0 && hPanCnctSetBeaconProbeIeData(c, 0, r.blockBLength, r.blockBOffset, base) != STATUS_SUCCESS)
        LOG_TRACE();
    return STATUS_SUCCESS;
}

NTSTATUS hPanCnctIfOnOidModifyBeaconProbeIEs(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data,
                                             HPAN_CNCT_POST_CALL_ACTIONS*) {
    auto* request = static_cast<OID_REQUEST_BLOCK*>(data);
    if (request == nullptr || request->buffer == nullptr) return STATUS_UNSUCCESSFUL;
    // Makes sure that the three length and offset fields, which lie before the data, can be read.
    if (request->length < HPAN_MODIFY_IES_DATA_AT) return STATUS_WLAN_LENGTH_MISMATCH;
    const auto* b = static_cast<const UCHAR*>(request->buffer);
    ULONG beaconLength = 0, probeOffset = 0, probeLength = 0;
    std::memcpy(&beaconLength, b + HPAN_MODIFY_IES_BEACON_LENGTH_AT, sizeof beaconLength);
    std::memcpy(&probeOffset, b + HPAN_MODIFY_IES_PROBE_OFFSET_AT, sizeof probeOffset);
    std::memcpy(&probeLength, b + HPAN_MODIFY_IES_PROBE_LENGTH_AT, sizeof probeLength);
    const ULONGLONG size = request->length;
    // Both parts are measured from the start of the data area, and the sums are done in 64 bits so
    // that large values from the request cannot wrap.
    if (HPAN_MODIFY_IES_DATA_AT + ULONGLONG{beaconLength} > size ||
        HPAN_MODIFY_IES_DATA_AT + ULONGLONG{probeOffset} + probeLength > size) {
        LOG_TRACE();
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    const NTSTATUS s =
        hPanCnctSetBeaconProbeIeData(c, beaconLength, probeLength, probeOffset, b + HPAN_MODIFY_IES_DATA_AT);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        return s;
    }
    // Only the beacon has to be asked for again; probe responses read their blob each time one is
    // filled.
    if (beaconLength != 0) return prvhPanCnctRequestBeacon(c, flow);
    return STATUS_SUCCESS;
}

NTSTATUS hPanCnctEvCreateCpBeacon(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT*) {
    if (s == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return prvhPanCnctRequestBeacon(prvPanFillCtx(s), flow);
}

// ---- Probe requests and power save --------------------------------------------------------------------
NTSTATUS hPanCnctProbeRequestReceived(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data,
                                      HPAN_CNCT_POST_CALL_ACTIONS* actions) {
    auto* rx = static_cast<MGMT_FRAME_RX_RECORD*>(data);
    if (rx == nullptr || rx->frame == nullptr || rx->indication == nullptr) return STATUS_SUCCESS;
    // Comes before the name and channel checks, so the operating system hears of WPS requests that
    // get no answer here.
    if (utilGetFirstIePtrInIeDesc(&rx->ieTable[UTIL_IE_SLOT_WPS]) != nullptr)
        hPanCnctIndicateProbeRequest(c, flow, rx, actions);
    const BOOLEAN capable = hPanCnctIsPanCapable(rx->ieTable);
    const UCHAR* ssid = utilGetFirstIePtrInIeDesc(&rx->ieTable[utilIeSlotOfId(kPanIdSsid)]);
    // A request that names a network is answered only if the name is ours. The lengths are
    // compared first, so the memcmp stays within both names.
    if (ssid != nullptr && ssid[1] != 0) {
        if (ssid[1] != c->ssidLength || std::memcmp(ssid + 2, c->ssid, ssid[1]) != 0) return STATUS_SUCCESS;
    } else if (prvPanFillRegistry(c, HMAC_REG_PAN_STEALTH_MODE) == 1 && !capable) {
        return STATUS_SUCCESS;
    }
    // A frame can be heard from a neighbouring channel, and a sender there is not answered.
    if (rx->indication->phyInfo.channel != c->channel) return STATUS_SUCCESS;
    const auto* h = reinterpret_cast<const UTIL_MGMT_HEADER*>(rx->frame);
    return prvhPanCnctGenerateMgmtFrameEx(HMFM_PROBE_RESP, h->address2, nullptr, 0, capable ? 1 : 0, flow, actions);
}

NTSTATUS hPanCnctActivatedOnStaPmStatusChanged(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID,
                                               HPAN_CNCT_POST_CALL_ACTIONS* actions) {
    // The beacon's TIM reads the mask again when it is filled, so the mask read below is only for
    // the clients. The status returned is the beacon request's.
    const NTSTATUS s = prvhPanCnctRequestBeacon(c, flow);
    ULONG mask = 0;
    if (!prvPanLowerOrdinal(c, MIB_ORD_PAN_TIM_STA_MASK, &mask)) LOG_TRACE();
    hPanCnctClientsTimMask(c, flow, mask, actions);
    return s;
}

// ---- Measured beacon interval ----------------------------------------------------------------------------
void prvhPanCnctResetBeaconStatistics(HPAN_CNCT_CONTEXT* c) {
    utilSampleStatisticsReset(&c->beaconInterval_us);
    c->previousBeaconTsf = 0;
    // Zero means that no beacon has been seen, so the next status only sets the starting point and
    // adds no sample.
    c->tsfSeen = 0;
}

NTSTATUS hPanCnctActivatedOnTxBeaconStatus(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW*, PVOID data,
                                           HPAN_CNCT_POST_CALL_ACTIONS*) {
    // Runs for every beacon status, even one without data.
    prvhPanCnctEnvAge(c);
    if (data == nullptr) return STATUS_SUCCESS;
    ULONGLONG tsf = 0;
    std::memcpy(&tsf, static_cast<const UCHAR*>(data) + 8, sizeof tsf);
    // The beacon interval is in units of 1024 microseconds and the TSF in microseconds: 100
    // becomes 102400.
    const ULONGLONG step = ULONGLONG{c->beaconInterval} * 1024;
    if (c->tsfSeen != 0) {
        utilSampleStatisticsCalcAverage(&c->beaconInterval_us, static_cast<LONG>(static_cast<ULONG>(tsf - c->previousBeaconTsf)));
        // Moves on by one interval but never past the time just reported. With a step of 102400, a
        // first beacon at 1000000 sets 1102400; a second at 1102900 gives the sample 102900, and
        // 1204800 is cut back to 1102900.
        c->tsfSeen += step;
        if (tsf < c->tsfSeen) c->tsfSeen = tsf;
    } else {
        c->tsfSeen = tsf + step;
    }
    c->previousBeaconTsf = tsf;
    return STATUS_SUCCESS;
}
