// BSS table updates from beacons and probe responses: the record of the
// frame's key, its body copies and element map, its RSSI samples, channel and
// HT data, and whether the BSS changed.
#include <cstring>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mib.h"
#include "common/mib/mibchtbl.h"
#include "common/mib/miblock.h"
#include "common/mib/mibvaltbl.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacmgmtframe/hmacmgmtbss.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmacconnection/mcnctrecords.h"
#include "mmac/mmacspectrum/mspctrm.h"
#include "tesk/tesk.h"

namespace {

// Turns a received beacon or probe response into an up-to-date BSS table record and passes records
// on to the lower MAC. hmfmUpdateBssEntry checks the frame through prvCommon, then under the write
// lock finds or adds the record, compares it with the frame, copies the body and rebuilds the
// element map, whose pointers lead into the record's own body copies. Comparison and snapshots
// therefore come before any overwriting. For the lower MAC, a record is flattened under the read
// lock by prvHmfmBuildParsedBeaconStruct and sent by prvSendParsedBeacon after the lock is
// released.
constexpr UCHAR kIdDs = UTIL_IE_ID_DS, kIdTim = 5;
constexpr ULONG kSlotTim = 6, kSlotCsa = 18, kSlotQuiet = 21;

// Room for the request head, one channel record behind it and four more bytes; prvQueryChannel
// reads the answer right after the head.
constexpr ULONG kChannelQueryBytes = sizeof(MSPCTRM_SUPPORTED_CHANNELS) + MIB_CH_CURRENT_INFO_LEN + 4;
constexpr ULONG kKindOneChannel = MSPCTRM_KIND_CURRENT;
constexpr UCHAR kNoChannel = 255;
constexpr ULONG kBandBoth = 2;
constexpr ULONG kNoMode = 0xFFFFFFFF;  // neither ESS nor IBSS
// The parsed beacon's reasons are the lower MAC's beacon ordinals.
constexpr ULONG kReasonActiveChanged = MIB_VORD_JOIN_BEACON;
constexpr ULONG kReasonConnectAttempt = MIB_VORD_BSS_BEACON;

struct FrameFacts {
    MIB_BSS_KEY key;
    ULONG mode;
    UCHAR source[6];
    const UCHAR* ds;  // the DS parameter set, or null
};

// System time in 100 ns units, so rssiAgeTime is compared in the same unit.
ULONGLONG prvNow() {
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    return static_cast<ULONGLONG>(now.QuadPart);
}

// The capability follows the 8-byte timestamp and 2-byte interval, low octet first: bytes 0x11,
// 0x04 give 0x0411.
USHORT prvCapability(const UCHAR* body) { return static_cast<USHORT>(body[10] | body[11] << 8); }

// The channel's flags as the lower MAC's channel table keeps them.
NTSTATUS prvQueryChannel(FLOW_PROCESSOR* fp, CURRENT_FLOW* flow, UCHAR channel, ULONG band, UCHAR* flags) {
    if (channel == kNoChannel) return STATUS_UNSUCCESSFUL;
    auto* buffer = static_cast<UCHAR*>(cfAllocate(flow, kChannelQueryBytes));
    if (buffer == nullptr) return STATUS_UNSUCCESSFUL;
    std::memset(buffer, 0, kChannelQueryBytes);
    MSPCTRM_SUPPORTED_CHANNELS head{};
    head.band = band;
    head.kind = kKindOneChannel;
    head.channel = channel;
    std::memcpy(buffer, &head, sizeof head);
    ULONG written = 0, needed = 0;
    const NTSTATUS s = hmacAlPtQueryInformation(fp, OID_ZWLAN_SUPPORTED_CHANNELS, buffer, kChannelQueryBytes,
                                                &written, &needed);
    if (s != STATUS_SUCCESS) return s;
    const UCHAR* info = buffer + sizeof head;
    // The answer must name the channel that was asked for. The buffer was zeroed, so a query that
    // reports success but writes no channel record is refused for any nonzero channel.
    if (info[0] != channel) return STATUS_UNSUCCESSFUL;
    *flags = info[1];
    return STATUS_SUCCESS;
}

NTSTATUS prvHmfmIsChannelValid(FLOW_PROCESSOR* fp, CURRENT_FLOW* flow, UCHAR channel, ULONG band) {
    UCHAR flags = 0;
    if (prvQueryChannel(fp, flow, channel, band, &flags) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    return (flags & MIB_CH_FLAG_USABLE) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

}  // namespace

// ESS: the BSSID is address 2, the source address 3; IBSS the other way.
NTSTATUS hmfmGetBssidFromMacHdr(const UCHAR* header, ULONG mode, UCHAR* out) {
    UTIL_MGMT_HEADER h;
    std::memcpy(&h, header, sizeof h);
    if (mode == HMAC_BSS_MODE_ESS) std::memcpy(out, h.address2, sizeof h.address2);
    else if (mode == HMAC_BSS_MODE_IBSS) std::memcpy(out, h.address3, sizeof h.address3);
    else return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

NTSTATUS hmfmGetSourceAddrFromMacHdr(const UCHAR* header, ULONG mode, UCHAR* out) {
    UTIL_MGMT_HEADER h;
    std::memcpy(&h, header, sizeof h);
    if (mode == HMAC_BSS_MODE_ESS) std::memcpy(out, h.address3, sizeof h.address3);
    else if (mode == HMAC_BSS_MODE_IBSS) std::memcpy(out, h.address2, sizeof h.address2);
    else return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

// Whether the channel allows an IBSS; a failed query is returned and leaves
// `allowed` at 1.
NTSTATUS hmfmIsAllowedIBSSChan(HMFM_CONTEXT* c, CURRENT_FLOW* flow, UCHAR channel, ULONG band, UCHAR* allowed) {
    *allowed = 1;
    UCHAR flags = 0;
    const NTSTATUS s = prvQueryChannel(c->header.fp, flow, channel, band, &flags);
    if (s != STATUS_SUCCESS) return s;
    if (!(flags & MIB_CH_FLAG_IBSS)) *allowed = 0;
    return STATUS_SUCCESS;
}

namespace {

// The element walk: the SSID becomes the key's, the DS parameter set is
// remembered; a malformed element, a DS set of another length, an SSID
// longer than 32 or no SSID at all refuse the frame.
NTSTATUS prvHmfmVerifyBcnIEsAndExtractBasicData(const UCHAR* body, ULONG length, FrameFacts* f) {
    // Guards the unsigned subtraction in the loop below: a body shorter than the fixed fields
    // would wrap `length - at` to a huge value.
    if (length < HMFM_FIXED_FIELDS + UTIL_IE_HEADER) return STATUS_UNSUCCESSFUL;
    bool ssid = false;
    for (ULONG at = HMFM_FIXED_FIELDS; length - at >= UTIL_IE_HEADER;) {
        const UCHAR* e = body + at;
        // Each element must end inside the body. The later walks over the same body and its copies
        // step by e[1] without checking again, so they depend on this test.
        if (UTIL_IE_HEADER + e[1] > length - at) return STATUS_UNSUCCESSFUL;
        if (e[0] == kIdDs) {
            if (e[1] != 1) return STATUS_UNSUCCESSFUL;
            f->ds = e;
        } else if (e[0] == UTIL_IE_ID_SSID && !ssid) {
            // Only the first SSID element counts. The length is checked before the copy because
            // key.ssid holds no more than 32 bytes.
            if (e[1] > DOT11_SSID_MAX_LENGTH) return STATUS_UNSUCCESSFUL;
            f->key.ssidLength = e[1];
            std::memcpy(f->key.ssid, e + 2, e[1]);
            ssid = true;
        }
        at += UTIL_IE_HEADER + e[1];
    }
    return ssid ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Steps before the table: mode, addresses, band, the element check.
NTSTATUS prvCommon(HMFM_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* header, const UCHAR* body, ULONG length,
                   const HMAC_RX_INDICATION* ind, FrameFacts* f) {
    std::memset(f, 0, sizeof *f);
    const USHORT cap = prvCapability(body);
    // ESS wins if both bits are set. With neither, kNoMode makes the address helpers fail, which
    // refuses the frame.
    f->mode = (cap & HMFM_CAP_ESS) ? HMAC_BSS_MODE_ESS : (cap & HMFM_CAP_IBSS) ? HMAC_BSS_MODE_IBSS : kNoMode;
    if (hmfmGetBssidFromMacHdr(header, f->mode, f->key.bssid) != STATUS_SUCCESS ||
        hmfmGetSourceAddrFromMacHdr(header, f->mode, f->source) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    f->key.band = (ind->phyInfo.phyFlags & HMFM_PHY_FLAG_24GHZ) ? 0 : UTIL_BAND_5GHZ;
    // Has to run before the band override and the channel checks, because it is what sets f->ds.
    if (prvHmfmVerifyBcnIEsAndExtractBasicData(body, length, f) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // The hardware variant's receive flags do not tell the band: a frame
    // carrying a DS parameter set is a 2.4 GHz one.
    if (g_teskHwVariant != 0) f->key.band = f->ds != nullptr ? 0 : UTIL_BAND_5GHZ;
    // A frame heard on its own channel needs no query; only a DS channel other than the receiving
    // one is looked up.
    if (f->ds != nullptr && f->ds[2] != ind->phyInfo.channel &&
        prvHmfmIsChannelValid(c->header.fp, flow, f->ds[2], f->key.band) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    if (f->mode == HMAC_BSS_MODE_IBSS && f->ds != nullptr) {
        UCHAR allowed = 1;
        const NTSTATUS q = hmfmIsAllowedIBSSChan(c, flow, f->ds[2], f->key.band, &allowed);
        UTIL_ASSERT(q == STATUS_SUCCESS);
        if (!allowed) return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// A slot can hold several elements, so any equal one will do. Lengths are compared first, which
// keeps memcmp within the stored element.
bool prvSameElementInSlot(IE_DESC* list, const UCHAR* e) {
    for (IE_DESC_NODE* n = list->head; n != nullptr; n = n->next)
        if (n->ie != nullptr && n->ie[1] == e[1] && std::memcmp(n->ie, e, UTIL_IE_HEADER + e[1]) == 0) return true;
    return false;
}

// Whether the frame's elements differ from the record's.
bool prvElementsDiffer(HMAC_BSS_ENTRY* entry, const UCHAR* body, ULONG length, bool beacon) {
    ULONG at = HMFM_FIXED_FIELDS;
    while (length - at >= UTIL_IE_HEADER) {
        const UCHAR* e = body + at;
        at += UTIL_IE_HEADER + e[1];
        ULONG slot = 0;
        // Empty elements and those without a slot cannot be compared with the map and do not count
        // as a change.
        if (e[1] == 0 || hmfmGetEnumIe(e, &slot) != STATUS_SUCCESS) continue;
        // Quiet and, in beacons, channel-switch elements carry countdowns that differ from frame
        // to frame; comparing them would report a change each time.
        if (slot == kSlotQuiet || (beacon && slot == kSlotCsa)) continue;
        IE_DESC* list = &entry->ieMap[slot];
        if (list->count == 0 || list->head == nullptr || list->head->ie == nullptr) return true;
        if (slot == kSlotTim && e[0] == kIdTim) {
            const UCHAR* stored = list->head->ie;
            // A TIM too short to carry a DTIM period is compared whole.
            if (e[1] >= 2 && stored[1] >= 2) {
                // Offset 3 is the DTIM period. The DTIM count at offset 2 and the traffic bitmap
                // vary between beacons of an unchanged BSS, so they are left out.
                if (e[3] != stored[3]) return true;
            } else if (!prvSameElementInSlot(list, e)) {
                return true;
            }
            continue;
        }
        if (!prvSameElementInSlot(list, e)) return true;
    }
    // A single leftover octet after the last element makes this true and counts as a difference.
    // Elements that the record has and the frame lacks are not seen here; the `held` check in
    // hmfmUpdateBssEntry catches slots that became empty.
    return at != length;
}

// Slots 56 and 57 keep the standard element first; others append. False when
// the slot is full.
bool prvPlaceInMap(IE_DESC* map, ULONG slot, UCHAR* e) {
    IE_DESC* list = &map[slot];
    if (list->count >= UTIL_IE_SLOT_MAX_ELEMENTS) return false;
    if ((slot == UTIL_IE_SLOT_HT_CAPABILITIES || slot == UTIL_IE_SLOT_HT_INFORMATION) && list->count != 0) {
        // A vendor form never displaces what is already there, while a standard element takes over
        // position 0. The HT reader looks only at the head of the list, so this decides which form
        // it parses.
        if (e[0] != UTIL_IE_ID_VENDOR) utilSetIePtrAtIeDescOffset(list, 0, e);
        return true;
    }
    utilAppendAnIePtrIntoIeDesc(nullptr, list, e);
    return true;
}

void prvRemoveInside(IE_DESC* list, const UCHAR* begin, const UCHAR* end) {
    // Walks backwards because removing an element shifts the offsets of those behind it.
    for (ULONG i = list->count; i-- > 0;) {
        UCHAR* e = utilGetIePtrAtIeDescOffset(list, 0, i);
        if (e >= begin && e < end) utilRemoveAnIePtrAtIeDescOffset(list, i);
    }
}

void prvSampleRssi(HMAC_BSS_ENTRY* entry, bool isNew, bool offChannel, bool restart, UCHAR rssi) {
    // A signal heard on a neighbouring channel would understate the BSS, so it is dropped, unless
    // it is the first sample there is.
    if (offChannel && !isNew) return;
    if (isNew || restart) {
        std::memset(entry->rssiSamples, HMAC_BSS_RSSI_EMPTY, sizeof entry->rssiSamples);
        entry->rssiSamples[0] = rssi;
        entry->rssiNext = 1;
    } else {
        // Ring buffer: once all places are filled, the oldest sample is overwritten.
        entry->rssiSamples[entry->rssiNext % HMAC_BSS_RSSI_SAMPLES] = rssi;
        entry->rssiNext = static_cast<UCHAR>((entry->rssiNext + 1) % HMAC_BSS_RSSI_SAMPLES);
    }
    UCHAR best = 0;
    // The record reports the strongest sample held, not the latest, so one weak frame does not
    // lower it. Empty places are skipped.
    for (UCHAR s : entry->rssiSamples)
        if (s != HMAC_BSS_RSSI_EMPTY && s > best) best = s;
    entry->rssi = best;
}

// The HT data of the first HT capabilities and information elements; a
// vendor form is read 5 bytes later. Elements too short for what is read
// count as absent. A primary channel other than the record's must be valid
// for its band, else the update fails.
NTSTATUS prvHmfmUpdateHtInBssEntry(HMFM_CONTEXT* c, CURRENT_FLOW* flow, HMAC_BSS_ENTRY* entry) {
    // Both lists must be non-empty, as their heads are used without a test; the caller checks the
    // counts first.
    const UCHAR* cap = entry->ieMap[UTIL_IE_SLOT_HT_CAPABILITIES].head->ie;
    const UCHAR* info = entry->ieMap[UTIL_IE_SLOT_HT_INFORMATION].head->ie;
    auto body = [](const UCHAR* e, ULONG need) -> const UCHAR* {
        const ULONG skip = e[0] == UTIL_IE_ID_VENDOR ? UTIL_IE_VENDOR_SKIP : 0;
        // Returns null unless the element holds the needed bytes after the vendor prefix, so the
        // fixed offsets read below stay inside the element.
        return e[1] >= need + skip ? e + UTIL_IE_HEADER + skip : nullptr;
    };
    const UCHAR* hc = body(cap, HMFM_HT_CAP_LENGTH);
    const UCHAR* hi = body(info, HMFM_HT_INFO_LENGTH);
    if (hc == nullptr || hi == nullptr) {
        entry->htPresent = entry->htAssociated = 0;
        return STATUS_SUCCESS;
    }
    // Low octet first. A value of 0x006E gives supports2040 1, smPowerSave 3, greenfield 0 and
    // shortGi 1; shortGi joins the separate 20 and 40 MHz bits.
    const USHORT ci = static_cast<USHORT>(hc[0] | hc[1] << 8);
    HMAC_BSS_HT_DATA& h = entry->ht;
    h.supports2040 = (ci >> 1) & 1;
    h.smPowerSave = (ci >> 2) & 3;
    h.greenfield = (ci >> 4) & 1;
    h.shortGi = ((ci >> 5) | (ci >> 6)) & 1;
    h.amsdu7935 = (ci >> 11) & 1;
    h.dsssCck40 = (ci >> 12) & 1;
    h.ampduExponent = hc[2] & 3;
    h.mpduSpacing = (hc[2] >> 2) & 7;
    std::memcpy(h.mcs, hc + 3, 3);
    // hc[4] is the second octet of the MCS set, MCS 8 to 15, which need two spatial streams.
    h.secondStream = hc[4] != 0;
    h.primaryChannel = hi[0];
    h.secondaryOffset = hi[1] & 3;
    // The announced width counts only if the capabilities allow 40 MHz as well.
    h.staChannelWidth = h.supports2040 ? (hi[1] >> 2) & 1 : 0;
    h.protection = hi[2] & 3;
    entry->htPresent = 1;
    if (h.primaryChannel != entry->channel) {
        // The band is part of the key the table files the record under: a
        // primary channel of the other band would leave the record's key
        // apart from its own (not found, listed or deleted by it), so the
        // record keeps its band and channel.
        const ULONG band = h.primaryChannel >= 1 && h.primaryChannel <= 14 ? 0 : UTIL_BAND_5GHZ;
        if (prvHmfmIsChannelValid(c->header.fp, flow, h.primaryChannel, band) != STATUS_SUCCESS) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        // For example, a 2.4 GHz record whose HT information names channel 36 keeps its old
        // channel, and the update still succeeds.
        if (entry->key.band != kBandBoth && entry->key.band != band) {
            LOG_TRACE();
            return STATUS_SUCCESS;
        }
        entry->channel = h.primaryChannel;
        entry->channel16 = h.primaryChannel;
    }
    return STATUS_SUCCESS;
}

// The beacon's basic-rate flags win over the probe response's.
void hmfmUpdateprobeRatesFromBeacon(IE_DESC* map, UCHAR* rates) {
    const UCHAR* sources[] = {utilGetFirstIePtrInIeDesc(&map[UTIL_IE_SLOT_SUPPORTED_RATES]),
                              utilGetFirstIePtrInIeDesc(&map[UTIL_IE_SLOT_EXTENDED_RATES])};
    // Without a supported rates element from the beacon nothing is changed, even if an extended
    // one is present.
    if (sources[0] == nullptr) return;
    for (ULONG i = 0; i < rates[1]; ++i) {
        UCHAR& r = rates[UTIL_IE_HEADER + i];
        for (const UCHAR* s : sources) {
            if (s == nullptr) continue;
            bool found = false;
            // The top bit marks a basic rate, so rates are matched on the low seven bits and the
            // whole octet is then taken over: 0x02 in the response becomes 0x82 if the beacon has
            // 0x82. Rates the beacon does not list keep their own flag.
            for (ULONG j = 0; j < s[1] && !found; ++j)
                if ((s[UTIL_IE_HEADER + j] & 0x7F) == (r & 0x7F)) {
                    r = s[UTIL_IE_HEADER + j];
                    found = true;
                }
            if (found) break;
        }
    }
}

ULONG prvOfdmClass(HMAC_BSS_ENTRY* entry) {
    UTIL_SUPPORTED_RATES rates{};
    UCHAR unrecognised = 0;
    if (utilGetSupportedRatesOrDefaultFromTable(entry->ieMap, entry->key.band, &rates, &unrecognised) !=
        STATUS_SUCCESS)
        return 0;
    // The mask has the layout of HICNCT_RATES: byte 0 holds basic OFDM rates and gives 1, byte 2
    // the other OFDM rates and gives 2. No OFDM rate, or a failed lookup, gives 0.
    if (rates.rateSetMask & 0xFF) return 1;
    if (rates.rateSetMask & 0xFF0000) return 2;
    return 0;
}

}  // namespace

NTSTATUS hmfmUpdateBssEntry(HMFM_CONTEXT* c, CURRENT_FLOW* flow, UCHAR* body, ULONG length,
                            const HMAC_RX_INDICATION* ind, const UCHAR* header, MIB_BSS_KEY* out,
                            UCHAR* outChanged, UCHAR* outActive, bool beacon) {
    // The upper bound protects the copies into beaconBody and probeBody.
    if (c == nullptr || flow == nullptr || body == nullptr || ind == nullptr || header == nullptr || out == nullptr ||
        length < HMFM_FIXED_FIELDS || length > HMAC_BSS_BODY_ROOM)
        return STATUS_UNSUCCESSFUL;
    FrameFacts f;
    // Done before the lock is taken, so a refused frame never touches the table.
    if (prvCommon(c, flow, header, body, length, ind, &f) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    MIB* mib = c->header.mib;
    MIB_LOCK_SET set{};
    set.extraLock = c->lock;
    set.bssTbl = c->header.bssTbl;
    set.ordVarLenTbl = c->header.ordVarLenTbl;
    // From here on each return has to release the lock set with the same access mode.
    if (imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // The scan service's channel statistics must exist; checked before the
    // record is touched, so that the failure changes nothing.
    PVOID stats = nullptr;
    if (mibOrdVarLenTblGet(set.ordVarLenTbl, MIB_VORD_CHANNEL_SCAN_STATS, &stats) != STATUS_SUCCESS ||
        stats == nullptr) {
        LOG_TRACE();
        imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR isNew = 0;
    PVOID record = nullptr, field = nullptr;
    if (mibBssTblAdd(set.bssTbl, &f.key, 0, MIB_BSS_PORT_DEFAULT, &isNew, &record) != STATUS_SUCCESS ||
        mibBssTblGetFld(set.bssTbl, MIB_BSS_FLD_POLICY, record, &field) != STATUS_SUCCESS || field == nullptr) {
        LOG_TRACE();
        imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
        return STATUS_UNSUCCESSFUL;
    }
    auto* e = static_cast<HMAC_BSS_ENTRY*>(field);
    const UCHAR rxChannel = static_cast<UCHAR>(ind->phyInfo.channel);
    const UCHAR rssi = ind->phyInfo.signal;
    // The frame's channel, and whether it was heard off its channel.
    UCHAR channel = rxChannel;
    bool offChannel = false;
    // On 2.4 GHz a frame can be received on a neighbouring channel, and the DS set tells the true
    // one. Without it, a marked drop in signal on a different channel is the hint: stored -50, now
    // -75 and a limit of 20 keep the record's channel and flag the frame as off channel.
    if (f.ds != nullptr) {
        channel = f.ds[2];
        offChannel = channel != rxChannel;
    } else if (!isNew && e->channel != rxChannel &&
               static_cast<LONG>(static_cast<signed char>(e->rssi)) - static_cast<LONG>(static_cast<signed char>(rssi)) >=
                   static_cast<LONG>(c->maxRssiFluctuation)) {
        channel = e->channel;
        offChannel = true;
    }
    bool changed = isNew != 0;
    // A beacon takes the stored probe response's privacy bit: what is
    // compared is what the record keeps, so the next beacon compares alike.
    USHORT capability = prvCapability(body);
    if (beacon && !isNew && e->probeLength >= HMFM_FIXED_FIELDS)
        capability |= static_cast<USHORT>(prvCapability(e->probeBody) & HMFM_CAP_PRIVACY);
    if (isNew) {
        UtilUpdateApCountOrdinal(set.bssTbl, c->header.ordTbl);
    } else {
        // Must run while the record still holds the previous frame's data. Only the interval at
        // offset 8 and the capability are compared from the fixed fields, as the timestamp differs
        // in every frame.
        changed = std::memcmp(e->fixedFields + 8, body + 8, 2) != 0 ||
                  prvCapability(e->fixedFields) != capability || std::memcmp(e->sourceAddress, f.source, 6) != 0 ||
                  e->key.band != f.key.band || e->mode != f.mode || prvElementsDiffer(e, body, length, beacon);
    }
    bool held[UTIL_IE_SLOTS];
    // Remembers which slots were filled before the map is rebuilt, for the check for vanished
    // elements at the end.
    for (ULONG s = 0; s < UTIL_IE_SLOTS; ++s) held[s] = e->ieMap[s].count != 0;
    // Old samples are discarded after a long silence or a channel move. This needs the previous
    // updateTime and channel, which are overwritten further down. If the clock was set back, the
    // unsigned difference wraps to a large value and also restarts.
    const bool restart = !isNew && (prvNow() - e->updateTime >= c->rssiAgeTime || e->channel != channel);
    bool failed = false;
    if (beacon) {
        // The probe response's elements that the probe-response-only table
        // lists stay (a slot's walk stops at an element too short for an OUI).
        struct Kept {
            ULONG slot;
            UCHAR* ie;
        } keep[UTIL_IE_SLOT_MAX_ELEMENTS];
        ULONG kept = 0;
        for (ULONG slot = 0; slot < UTIL_IE_SLOTS; ++slot) {
            if (!hmfmSlotHasPropeRespOnlyIes(slot)) continue;
            for (IE_DESC_NODE* n = e->ieMap[slot].head; n != nullptr; n = n->next) {
                if (n->ie == nullptr || n->ie[1] < 3) break;
                // Only elements inside the current probe body are kept. A beacon leaves probeBody
                // alone, so these pointers remain valid after the map is cleared. The limit
                // applies to all slots together.
                if (n->ie >= e->probeBody && n->ie < e->probeBody + e->probeLength &&
                    hmfmIsPropeRespOnlyIe(slot, n->ie) && kept < UTIL_IE_SLOT_MAX_ELEMENTS)
                    keep[kept++] = {slot, n->ie};
            }
        }
        // The map points into the body about to be zeroed, so it is emptied first.
        utilClearIeDescTable(e->ieMap);
        std::memset(e->beaconBody, 0, sizeof e->beaconBody);
        std::memcpy(e->beaconBody, body, length);
        e->beaconLength = length;
        for (ULONG at = HMFM_FIXED_FIELDS; !failed && length - at >= UTIL_IE_HEADER;) {
            // Walks the record's copy rather than the received frame, because the map keeps these
            // pointers after the frame is gone.
            UCHAR* el = e->beaconBody + at;
            at += UTIL_IE_HEADER + el[1];
            ULONG slot = 0;
            if (hmfmGetEnumIe(el, &slot) != STATUS_SUCCESS) continue;
            failed = !prvPlaceInMap(e->ieMap, slot, el);
        }
        for (ULONG i = 0; !failed && i < kept; ++i) utilAppendAnIePtrIntoIeDesc(nullptr, &e->ieMap[keep[i].slot], keep[i].ie);
        e->rateCode = ind->phyInfo.rateCode;
    } else {
        // Takes out pointers into the old probe body before it is overwritten; elements from the
        // beacon stay in the map.
        for (ULONG s = 0; s < UTIL_IE_SLOTS; ++s) prvRemoveInside(&e->ieMap[s], e->probeBody, e->probeBody + sizeof e->probeBody);
        std::memset(e->probeBody, 0, sizeof e->probeBody);
        std::memcpy(e->probeBody, body, length);
        e->probeLength = length;
        utilClearIeDescList(&e->ieMap[30]);
        bool marked[UTIL_IE_SLOTS] = {};
        for (ULONG at = HMFM_FIXED_FIELDS; !failed && length - at >= UTIL_IE_HEADER;) {
            UCHAR* el = e->probeBody + at;
            at += UTIL_IE_HEADER + el[1];
            ULONG slot = 0;
            if (hmfmGetEnumIe(el, &slot) != STATUS_SUCCESS) continue;
            // If rates are already in the slot, the beacon's element stays in the map and only the
            // stored response gets the beacon's basic flags.
            if ((slot == UTIL_IE_SLOT_SUPPORTED_RATES || slot == UTIL_IE_SLOT_EXTENDED_RATES) &&
                e->ieMap[slot].count != 0 && !marked[slot]) {
                hmfmUpdateprobeRatesFromBeacon(e->ieMap, el);
                continue;
            }
            if (e->ieMap[slot].count >= UTIL_IE_SLOT_MAX_ELEMENTS && marked[slot]) {
                failed = true;
                break;
            }
            // The first element for a slot replaces what the beacon left there, and later ones of
            // the same response append. HT slots are not cleared, since prvPlaceInMap decides
            // there which form stays.
            if (!marked[slot]) {
                const bool ht = slot == UTIL_IE_SLOT_HT_CAPABILITIES || slot == UTIL_IE_SLOT_HT_INFORMATION;
                if (!ht) utilClearIeDescList(&e->ieMap[slot]);
                marked[slot] = true;
            }
            failed = !prvPlaceInMap(e->ieMap, slot, el);
        }
    }
    // The map is only partly built and the old content is gone, so the whole record is dropped,
    // even one that existed before this frame, and the count is brought up to date.
    if (failed) {
        mibBssTblDelete(set.bssTbl, &f.key, nullptr);
        UtilUpdateApCountOrdinal(set.bssTbl, c->header.ordTbl);
        imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
        return STATUS_UNSUCCESSFUL;
    }
    std::memcpy(e->fixedFields, body, HMFM_FIXED_FIELDS);
    // Writes back the capability with the merged privacy bit, so the next comparison sees the
    // value it will compute itself.
    e->fixedFields[10] = static_cast<UCHAR>(capability);
    e->fixedFields[11] = static_cast<UCHAR>(capability >> 8);
    if (beacon) std::memcpy(e->beaconBody + 10, e->fixedFields + 10, 2);
    e->key = f.key;
    e->mode = f.mode;
    std::memcpy(e->sourceAddress, f.source, 6);
    e->agcGain = ind->phyInfo.agcGain;
    // Needs both the rebuilt element map and the new key, whose band selects the default rates.
    e->ofdmClass = prvOfdmClass(e);
    prvSampleRssi(e, isNew != 0, offChannel, restart, rssi);
    e->channel = channel;
    e->channel16 = channel;
    e->updateTime = prvNow();
    if (!beacon) e->probeTime = e->updateTime;
    std::memcpy(e->timeStamp, ind->phyInfo.timeStamp, sizeof e->timeStamp);
    e->phyFlags = ind->phyInfo.phyFlags;
    // Joins the two halves, high word second: timeStamp[1] = 1 and timeStamp[0] = 0x10 give
    // 0x100000010. Only beacons move this value.
    if (beacon) e->beaconTsf = static_cast<ULONGLONG>(e->timeStamp[1]) << 32 | e->timeStamp[0];
    // HT data is taken only together with a WMM element, as HT operation builds on QoS. The counts
    // also guarantee the list heads that the HT reader uses.
    if (e->ieMap[UTIL_IE_SLOT_HT_CAPABILITIES].count != 0 && e->ieMap[UTIL_IE_SLOT_HT_INFORMATION].count != 0 &&
        e->ieMap[UTIL_IE_SLOT_WMM].count != 0) {
        // Unlike a full slot, this failure leaves the record in the table with the copies made so
        // far; the outputs, the change flag and the miss count are not updated.
        if (prvHmfmUpdateHtInBssEntry(c, flow, e) != STATUS_SUCCESS) {
            imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
            return STATUS_UNSUCCESSFUL;
        }
    } else {
        e->htPresent = e->htAssociated = 0;
    }
    *out = e->key;
    // A slot that was filled and is now empty is a change that prvElementsDiffer cannot notice,
    // because it walks only the frame's elements.
    for (ULONG s = 0; !changed && s < UTIL_IE_SLOTS; ++s) changed = held[s] && e->ieMap[s].count == 0;
    e->changed = changed ? 1 : 0;
    // A changed BSS loses all exclusions, including the not-usable bit set by
    // prvhICnctUpdateMatchingPriority, and can be judged afresh. An unchanged one loses only the
    // two that hearing it disproves.
    if (changed) e->noMatch = 0;
    e->noMatch &= ~(HMAC_BSS_NO_MATCH_MISSED_BEACONS | HMAC_BSS_NO_MATCH_LAST_SCAN);
    *outChanged = changed ? 1 : 0;
    *outActive = mibBssTblIsActiveRecord(set.bssTbl, record) ? 1 : 0;
    e->missCount = 0;
    imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
    return STATUS_SUCCESS;
}

NTSTATUS hmfmBcnUpdateBssEntry(HMFM_CONTEXT* c, CURRENT_FLOW* flow, UCHAR* body, ULONG length,
                               const HMAC_RX_INDICATION* ind, const UCHAR* header, MIB_BSS_KEY* out,
                               UCHAR* outChanged, UCHAR* outActive) {
    return hmfmUpdateBssEntry(c, flow, body, length, ind, header, out, outChanged, outActive, true);
}

NTSTATUS hmfmProbResUpdateBssEntry(HMFM_CONTEXT* c, CURRENT_FLOW* flow, UCHAR* body, ULONG length,
                                   const HMAC_RX_INDICATION* ind, const UCHAR* header, MIB_BSS_KEY* out,
                                   UCHAR* outChanged, UCHAR* outActive) {
    return hmfmUpdateBssEntry(c, flow, body, length, ind, header, out, outChanged, outActive, false);
}

namespace {

// The record of the key copied for the lower MAC: header fields, then every
// element slot by slot while whole elements fit the element area.
NTSTATUS prvHmfmBuildParsedBeaconStruct(PARSED_BEACON* p, HMFM_CONTEXT* c, CURRENT_FLOW* flow, const MIB_BSS_KEY* key) {
    MIB* mib = c->header.mib;
    MIB_LOCK_SET set{};
    set.bssTbl = c->header.bssTbl;
    if (imibAquireTblLock(mib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID field = nullptr;
    if (mibBssTblGetFieldByBssKey(set.bssTbl, key, MIB_BSS_FLD_POLICY, &field) != STATUS_SUCCESS || field == nullptr) {
        imibReleaseTblLock(mib, &set, MIB_ACCESS_READ, __func__);
        return STATUS_UNSUCCESSFUL;
    }
    auto* e = static_cast<HMAC_BSS_ENTRY*>(field);
    std::memset(p, 0, sizeof *p);
    // The fields follow the address helpers: for an ESS record, header gets the frame's address 2
    // and bssid address 3; for an IBSS it is the reverse.
    std::memcpy(p->header, e->key.bssid, 6);
    std::memcpy(p->bssid, e->sourceAddress, 6);
    std::memcpy(&p->timestamp, e->fixedFields, 8);
    std::memcpy(&p->beaconInterval, e->fixedFields + 8, 2);
    std::memcpy(&p->capability, e->fixedFields + 10, 2);
    UCHAR* w = p->elements;
    p->ieBytes = w;
    for (ULONG s = 0; s < UTIL_IE_SLOTS; ++s)
        for (IE_DESC_NODE* n = e->ieMap[s].head; n != nullptr; n = n->next) {
            if (n->ie == nullptr) continue;
            const ULONG len = UTIL_IE_HEADER + n->ie[1];
            // Compares with the room left behind w. An element that does not fit is skipped whole,
            // and shorter ones after it may still be copied.
            if (len > static_cast<ULONG>(p->elements + sizeof p->elements - w)) {
                LOG_TRACE();
                continue;
            }
            std::memcpy(w, n->ie, len);
            // The list points into p->elements, not into the table, so the copy stays usable after
            // the lock is released.
            utilAppendAnIePtrIntoIeDesc(flow, &p->ieTable[s], w);
            w += len;
        }
    imibReleaseTblLock(mib, &set, MIB_ACCESS_READ, __func__);
    return STATUS_SUCCESS;
}

// The set buffer: the reason word, then the record, whose lists point into
// the record's element bytes in the buffer (built aligned, then moved there).
NTSTATUS prvSendParsedBeacon(HMFM_CONTEXT* c, CURRENT_FLOW* flow, const MIB_BSS_KEY* key, ULONG reason) {
    constexpr ULONG kBytes = sizeof(ULONG) + sizeof(PARSED_BEACON);
    auto* p = static_cast<PARSED_BEACON*>(cfAllocate(flow, sizeof(PARSED_BEACON)));
    auto* buffer = static_cast<UCHAR*>(cfAllocate(flow, kBytes));
    if (p == nullptr || buffer == nullptr) return STATUS_UNSUCCESSFUL;
    NTSTATUS s = prvHmfmBuildParsedBeaconStruct(p, c, flow, key);
    if (s != STATUS_SUCCESS) return s;
    UCHAR* elements = buffer + sizeof(ULONG) + offsetof(PARSED_BEACON, elements);
    // Moves each pointer by its offset, so an element 20 bytes into p->elements ends up 20 bytes
    // into the buffer's area. The copied table heads share these same nodes, which is why changing
    // them here is enough.
    for (IE_DESC& list : p->ieTable)
        for (IE_DESC_NODE* n = list.head; n != nullptr; n = n->next) n->ie = elements + (n->ie - p->elements);
    p->ieBytes = elements;
    std::memcpy(buffer, &reason, sizeof reason);
    std::memcpy(buffer + sizeof reason, p, sizeof *p);
    ULONG read = 0, needed = 0;
    return hmacAlPtSetInformation(c->header.fp, OID_ZWLAN_BEACON_ORDINAL_UPDATED, buffer, kBytes, &read, &needed);
}

}  // namespace

NTSTATUS hmfmNotifyMmacBssTableActiveChanged(HMFM_CONTEXT* c, CURRENT_FLOW* flow, const MIB_BSS_KEY* key) {
    if (c == nullptr || flow == nullptr || key == nullptr) return STATUS_UNSUCCESSFUL;
    // The record goes first, so the lower MAC has the beacon data when it is told that the active
    // entry changed; if this fails, the second notice is not sent.
    NTSTATUS s = prvSendParsedBeacon(c, flow, key, kReasonActiveChanged);
    if (s != STATUS_SUCCESS) return s;
    UCHAR bssid[6];
    std::memcpy(bssid, key->bssid, 6);
    ULONG read = 0, needed = 0;
    return hmacAlPtSetInformation(c->header.fp, OID_ZWLAN_BSS_TABLE_ACTIVE_ENTRY_CHANGED, bssid, sizeof bssid, &read,
                                  &needed);
}

NTSTATUS hmfmEvAttemptToConnect(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    // The payload is read as a whole MIB_BSS_KEY, so a shorter one is refused.
    if (s == nullptr || flow == nullptr || e == nullptr || e->payload == nullptr || e->length < sizeof(MIB_BSS_KEY)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const NTSTATUS r = prvSendParsedBeacon(reinterpret_cast<HMFM_CONTEXT*>(s), flow,
                                           static_cast<const MIB_BSS_KEY*>(e->payload), kReasonConnectAttempt);
    if (r != STATUS_SUCCESS) LOG_TRACE();
    return r;
}
