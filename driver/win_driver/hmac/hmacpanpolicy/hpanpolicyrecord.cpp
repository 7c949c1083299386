// The soft access point's network record in the BSS table: band and channel,
// creation, selection and update before an activation, the beacon's elements
// kept in it, and the maker application's CP networks and band/channel OID.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mib.h"
#include "common/mib/miblock.h"
#include "common/utilities/log.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacbssentry.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacpanconnection/hpancnct.h"
#include "hmac/hmacpanpolicy/hpanpolicy.h"
#include "mmac/mmacconnection/mcnctordinals.h"

namespace {

// These bytes are counted in beaconLength ahead of the elements: an 8-byte timestamp, the beacon
// interval at 8 and the capability at 10.
constexpr ULONG kPrFixedBytes = 12;
// Used when no station record is active to copy a capability from.
constexpr USHORT kPrDefaultCapability = 0x0421;
constexpr ULONG kPrAddCpN = 116;
constexpr ULONG kPrBandChannelN = sizeof(HPAN_POLICY_BAND_CHANNEL);
constexpr ULONG kPrCpDataAt = 320;
// A zero byte here means that the record carries no variable data, and the four block words that
// follow are then not read.
constexpr ULONG kPrCpExtraAt = 300;
constexpr ULONG kPrCpBlocksAt = 304;
constexpr char kPrSyntheticSuffix[] = "_Pan";

// The cast holds only while the header sits at the very start of the service structure.
HPAN_POLICY_SERVICE* prvPr(SERVICE_HEADER* s) { return reinterpret_cast<HPAN_POLICY_SERVICE*>(s); }

// Scoped write lock on the BSS table. Acquiring can fail without any exception, so every user has
// to test held before touching a record. Record pointers are good only while it is held.
struct PrLock {
    MIB* mib;
    MIB_LOCK_SET set{};
    bool held = false;
    explicit PrLock(MIB* m) : mib(m) { acquire(); }
    PrLock(const PrLock&) = delete;
    PrLock& operator=(const PrLock&) = delete;
    // Can be called again after release(). The set is rebuilt from zero each time, so nothing from
    // the previous acquisition carries over.
    void acquire() {
        set = MIB_LOCK_SET{};
        set.bssTbl = mib->bssTbl;
        held = imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, __func__) == STATUS_SUCCESS;
    }
    ~PrLock() { release(); }
    // Clearing held makes a second release harmless, so the destructor can still run after an
    // early release.
    void release() {
        if (held) imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
        held = false;
    }
};

// A null record gives null, so the outcome of a failed lookup can be passed straight in and tested
// once afterwards. The pointer leads into the table: keep the lock for as long as it is used.
HMAC_BSS_ENTRY* prvPrEntry(MIB_BSS_TBL* t, PVOID record) {
    PVOID field = nullptr;
    if (record == nullptr || mibBssTblGetFld(t, MIB_BSS_FLD_POLICY, record, &field) != STATUS_SUCCESS) return nullptr;
    return static_cast<HMAC_BSS_ENTRY*>(field);
}

// The station port's active record (the lock held), or null.
HMAC_BSS_ENTRY* prvPrStation(MIB_BSS_TBL* t) {
    PVOID field = nullptr;
    if (mibBssTblGetActiveFld(t, MIB_BSS_FLD_POLICY, &field) != STATUS_SUCCESS) return nullptr;
    return static_cast<HMAC_BSS_ENTRY*>(field);
}

// What the record takes from the station's active record, read under the lock.
struct PrStationView {
    bool connected = false;
    ULONG band = 0;
    ULONG channel = 0;
};
// Values are copied out rather than a pointer returned, because the channel check that uses them
// runs after the lock is gone. If the lock can't be taken, the view reads as not connected.
PrStationView prvPrStationView(HPAN_POLICY_SERVICE* s) {
    PrStationView v;
    PrLock lock(s->mib);
    if (!lock.held) return v;
    if (const HMAC_BSS_ENTRY* e = prvPrStation(s->mib->bssTbl)) {
        v.connected = true;
        v.band = e->key.band;
        v.channel = e->channel;
    }
    return v;
}

// With a station record, all the fixed fields and the protocol mode are taken over, so both ports
// announce the same timing. Without one, the interval comes from the registry table, the
// capability from the default and the mode from the ordinal. The first eight bytes are then left
// as they were. The caller holds the table lock.
void prvhPanPolicyFillBssTiming(const HMAC_BSS_ENTRY* station, HMAC_BSS_ENTRY* e, HPAN_POLICY_SERVICE* s) {
    if (station != nullptr) {
        std::memcpy(e->fixedFields, station->fixedFields, sizeof e->fixedFields);
        e->protocolMode = station->protocolMode;
        return;
    }
    ULONG interval = 0;
    if (mibRegTblGet(s->mib->regTbl, HMAC_REG_RECOMMENDED_BEACON_INTERVAL, &interval) != STATUS_SUCCESS) LOG_TRACE();
    // The field in the frame is 16 bits wide, so only the low half of the registry value is used.
    const USHORT bi = static_cast<USHORT>(interval);
    std::memcpy(e->fixedFields + 8, &bi, sizeof bi);
    std::memcpy(e->fixedFields + 10, &kPrDefaultCapability, sizeof kPrDefaultCapability);
    e->protocolMode = prvhPanPolicyOrdinal(s, MIB_ORD_WIRELESS_MODE_PROTOCOL);
}

// Rebuilds a record from nothing but its SSID element. The caller holds the table lock, and
// station may be null. The other elements arrive later, when hPanPolicyEvBeaconFillComplete
// rewrites the body.
NTSTATUS prvhPanPolicyFillBssCommonEntry(HPAN_POLICY_SERVICE* s, ULONG channel, const MIB_BSS_KEY* key,
                                         const HMAC_BSS_ENTRY* station, HMAC_BSS_ENTRY* e) {
    utilClearIeDescTable(e->ieMap);
    std::memset(e->beaconBody, 0, sizeof e->beaconBody);
    UCHAR* element = e->beaconBody;
    // The descriptor only points at the start of the body, so it can be registered before the
    // element's bytes are written there.
    if (utilAppendAnIePtrIntoIeDesc(nullptr, &e->ieMap[utilIeSlotOfId(UTIL_IE_ID_SSID)], element) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    e->beaconLength = kPrFixedBytes;
    prvhPanPolicyFillBssTiming(station, e, s);
    // The length is clamped because it goes into both the element's length byte and beaconLength.
    const ULONG length = key->ssidLength <= DOT11_SSID_MAX_LENGTH ? key->ssidLength : DOT11_SSID_MAX_LENGTH;
    element[0] = UTIL_IE_ID_SSID;
    element[1] = static_cast<UCHAR>(length);
    // The whole SSID array is copied whatever its length. Only the real length is counted: a
    // 5-byte SSID gives 12 + 5 + 2 = 19 bytes of beacon, and the tail is ignored.
    std::memcpy(element + UTIL_IE_HEADER, key->ssid, DOT11_SSID_MAX_LENGTH);
    e->beaconLength += length + UTIL_IE_HEADER;
    e->key = *key;
    e->channel = static_cast<UCHAR>(channel);
    e->channel16 = static_cast<USHORT>(channel);
    e->mode = HMAC_BSS_MODE_ESS;
    // Origin and authentication type are what prvhPanPolicyBssEntrySelection matches on later, so
    // they must be set in the service before a record is created.
    e->panOriginType = s->originType;
    e->panAuthType = static_cast<USHORT>(s->authType);
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    e->updateTime = static_cast<ULONGLONG>(now.QuadPart);
    std::memcpy(e->sourceAddress, key->bssid, sizeof e->sourceAddress);
    e->panFlags[0] = e->panFlags[1] = 0;
    return STATUS_SUCCESS;
}

// The key holds length and bytes as separate fields, so they are put into a DOT11_SSID for the
// common comparison.
bool prvPrSsidIs(const MIB_BSS_KEY& key, const DOT11_SSID* ssid) {
    DOT11_SSID k{};
    k.uSSIDLength = key.ssidLength;
    std::memcpy(k.ucSSID, key.ssid, sizeof k.ucSSID);
    return utilIsSsidEqual(&k, ssid) != 0;
}

}  // namespace

// ---- Band and channel ------------------------------------------------------------------------------
NTSTATUS prvhPanPolicyInitBandChannelDefaults(HPAN_POLICY_SERVICE* s) {
    // The band decides which ordinal is asked: the current channel for HPAN_BAND_24, the current
    // frequency for any other. A failed query is returned to the caller, but both PAN ordinals are
    // written all the same.
    const ULONG band = prvhPanPolicyOrdinal(s, MIB_ORD_IBSS_BAND);
    ULONG channel = 0;
    USHORT length = sizeof channel;
    const NTSTATUS r = hmacAlPtQueryOrdinal(s->header.fp,
                                            band == HPAN_BAND_24 ? MIB_ORD_DOT11_CURRENT_CHANNEL
                                                                 : MIB_ORD_DOT11_CURRENT_FREQUENCY,
                                            0, &channel, &length);
    if (r != STATUS_SUCCESS) LOG_TRACE();
    prvhPanPolicySetOrdinal(s, MIB_ORD_PAN_BAND, band);
    prvhPanPolicySetOrdinal(s, MIB_ORD_PAN_CHANNEL, channel);
    return r;
}

// Returns 1 only when the lower MAC reports every wanted flag for this band and channel. A failed
// query counts as not valid.
ULONG hPanPolicyIsValidPanChannel(HPAN_POLICY_SERVICE* s, CURRENT_FLOW*, ULONG band, ULONG channel,
                                  ULONG stationConnected) {
    // The query carries the channel in one byte. Without this test 300 would be narrowed to 44 and
    // the wrong channel would be checked.
    if (channel > 0xFF) return 0;
    HPAN_POLICY_CHANNEL_QUERY q{};
    q.band = band;
    q.kind = HPAN_POLICY_CHANNEL_KIND_EEPROM;
    q.channel = static_cast<UCHAR>(channel);
    q.length = sizeof q;
    ULONG written = 0, needed = 0;
    if (hmacAlPtQueryInformation(s->header.fp, OID_ZWLAN_SUPPORTED_CHANNELS, &q, sizeof q, &written, &needed) !=
        STATUS_SUCCESS) {
        LOG_TRACE();
        return 0;
    }
    // The active flag is demanded only when no station is connected. With a connected station, a
    // channel lacking that flag is still accepted.
    ULONG want = HPAN_POLICY_EEPROM_AP | HPAN_POLICY_EEPROM_VALID;
    if (stationConnected == 0) want |= HPAN_POLICY_EEPROM_ACTIVE;
    // Comparing with the full mask requires all the flags together; a plain non-zero test would
    // pass with just one of them.
    return (q.eeprom & want) == want ? 1 : 0;
}

// A connected station dictates band and channel; otherwise the PAN ordinals do. The return value
// is always success, so callers must look at *valid. A null view counts as not connected. The
// lower MAC is queried here, so call it without the table lock.
NTSTATUS hPanPolicySelectBandAndChannel(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow, PVOID stationView, ULONG* band,
                                        ULONG* channel, ULONG* valid) {
    const auto* v = static_cast<const PrStationView*>(stationView);
    const bool connected = v != nullptr && v->connected;
    if (connected) {
        *band = v->band;
        *channel = v->channel;
    } else {
        *band = prvhPanPolicyOrdinal(s, MIB_ORD_PAN_BAND);
        *channel = prvhPanPolicyOrdinal(s, MIB_ORD_PAN_CHANNEL);
    }
    *valid = hPanPolicyIsValidPanChannel(s, flow, *band, *channel, connected ? 1 : 0);
    // The outputs are overwritten too, so a caller that misses *valid doesn't go on with a refused
    // channel.
    if (*valid == 0) {
        LOG_TRACE();
        *channel = 0;
        *band = HPAN_POLICY_INVALID_BAND;
    }
    return STATUS_SUCCESS;
}

// ---- Records ----------------------------------------------------------------------------------------
NTSTATUS prvhPanPolicyCreateBssEntry(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow, const DOT11_SSID* ssid) {
    // Adds or refreshes the access point's record for this SSID, then asks for its beacon. It
    // takes the table lock itself, so callers must have released theirs. An empty SSID passes
    // here; callers that can't accept one check the length first.
    if (ssid == nullptr || ssid->uSSIDLength > DOT11_SSID_MAX_LENGTH) return STATUS_UNSUCCESSFUL;
    // Allocated from the flow instead of the stack because its bssid becomes the payload of the
    // event posted at the end.
    auto* key = static_cast<MIB_BSS_KEY*>(cfAllocate(flow, sizeof(MIB_BSS_KEY)));
    if (key == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(key, 0, sizeof *key);
    std::memcpy(key->bssid, s->panAddress, sizeof key->bssid);
    key->ssidLength = ssid->uSSIDLength;
    // The full array is copied, so ssid must point to a complete DOT11_SSID, not just to its used
    // bytes.
    std::memcpy(key->ssid, ssid->ucSSID, sizeof key->ssid);
    // The channel check asks the lower MAC: it runs outside the table's lock.
    PrStationView view = prvPrStationView(s);
    ULONG band = 0, channel = 0, valid = 0;
    hPanPolicySelectBandAndChannel(s, flow, &view, &band, &channel, &valid);
    if (valid == 0) return STATUS_UNSUCCESSFUL;
    key->band = band;
    {
        PrLock lock(s->mib);
        if (!lock.held) return STATUS_UNSUCCESSFUL;
        // Looked up afresh: the earlier view kept no pointer, since the lock was dropped in
        // between.
        const HMAC_BSS_ENTRY* station = prvPrStation(s->mib->bssTbl);
        UCHAR isNew = 0;
        PVOID record = nullptr;
        if (mibBssTblAdd(s->mib->bssTbl, key, 0, MIB_BSS_PORT_PAN, &isNew, &record) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        // An existing record with the same key is only traced. It is then refilled exactly like a
        // new one.
        if (isNew == 0) LOG_TRACE();
        // hPanPolicyEvBeaconFillComplete finds the record through this key, so it has to be stored
        // before the beacon event is posted.
        s->cpNetworkKey = *key;
        HMAC_BSS_ENTRY* e = prvPrEntry(s->mib->bssTbl, record);
        if (e == nullptr) return STATUS_UNSUCCESSFUL;
        const NTSTATUS f = prvhPanPolicyFillBssCommonEntry(s, channel, key, station, e);
        if (f != STATUS_SUCCESS) return f;
    }
    // Posted after the inner scope has released the table lock, since the beacon's completion
    // handler takes that lock itself.
    return cfCreateAndPostEvent(flow, HMAC_EV_CREATE_CP_BEACON, 0, key->bssid, sizeof key->bssid);
}

// Picks the first record that agrees with the service in origin type, authentication type and
// desired SSID. The key is copied instead of the record pointer, because it stays usable after the
// lock is released. With no match, selectedKey keeps its old value and the call fails.
NTSTATUS prvhPanPolicyBssEntrySelection(HPAN_POLICY_SERVICE* s) {
    PrLock lock(s->mib);
    if (!lock.held) return STATUS_UNSUCCESSFUL;
    MIB_RECORD_ITERATOR* it = nullptr;
    if (mibBssTblGetAllRecords(s->mib->bssTbl, 0, MIB_BSS_PORT_ANY, &it, HPAN_POLICY_SELECT_ITERATOR_TAG) !=
            STATUS_SUCCESS ||
        it == nullptr)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS r = STATUS_UNSUCCESSFUL;
    PVOID record = nullptr;
    for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS;
         m = mibRecordIteratorMoveNext(it, &record)) {
        const HMAC_BSS_ENTRY* e = prvPrEntry(s->mib->bssTbl, record);
        // The authentication type was narrowed to 16 bits when stored, so the service's value is
        // narrowed the same way before comparing.
        if (e == nullptr || e->panOriginType != s->originType || e->panAuthType != static_cast<USHORT>(s->authType) ||
            !prvPrSsidIs(e->key, &s->desiredSsid))
            continue;
        s->selectedKey = e->key;
        r = STATUS_SUCCESS;
        break;
    }
    // Reached from both the match and the exhausted loop, so the iterator is freed on either path,
    // still under the lock.
    mibRecordIteratorFree(it);
    return r;
}

// Brings the selected record in line with the station and makes it PAN-active.
// prvhPanPolicyBssEntrySelection must have filled selectedKey. With no active station the record
// is activated unchanged.
NTSTATUS prvhPanPolicyBssUpdateEntry(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow) {
    PrLock lock(s->mib);
    if (!lock.held) return STATUS_UNSUCCESSFUL;
    PVOID record = nullptr;
    NTSTATUS r = mibBssTblGetByBssKey(s->mib->bssTbl, &s->selectedKey, nullptr, &record);
    HMAC_BSS_ENTRY* e = prvPrEntry(s->mib->bssTbl, record);
    if (r != STATUS_SUCCESS || e == nullptr) {
        LOG_TRACE();
        return r != STATUS_SUCCESS ? r : STATUS_UNSUCCESSFUL;
    }
    if (const HMAC_BSS_ENTRY* station = prvPrStation(s->mib->bssTbl)) {
        // One radio setting for both ports: if band and channel agree, refreshing the timing is
        // enough. If, say, the record is on channel 6 and the station on 36, the record is deleted
        // and created again on 36.
        if (station->key.band == s->selectedKey.band && station->channel == e->channel) {
            prvhPanPolicyFillBssTiming(station, e, s);
        } else {
            // The record moves to the station's band and channel.
            mibBssTblDelete(s->mib->bssTbl, &s->selectedKey, nullptr);
            // prvhPanPolicyCreateBssEntry takes the table lock itself and queries the lower MAC
            // outside it, so the lock can't stay held across the call. The pointers e and station
            // are dead from here on.
            lock.release();
            DOT11_SSID ssid{};
            ssid.uSSIDLength = s->selectedKey.ssidLength;
            std::memcpy(ssid.ucSSID, s->selectedKey.ssid, sizeof ssid.ucSSID);
            r = prvhPanPolicyCreateBssEntry(s, flow, &ssid);
            if (r != STATUS_SUCCESS) return r;
            // The band is part of the key, so the old key may no longer find the new record. The
            // key just stored by the creation is taken over.
            s->selectedKey = s->cpNetworkKey;
            // The activation below needs the lock again.
            lock.acquire();
            if (!lock.held) return STATUS_UNSUCCESSFUL;
        }
    }
    return mibBssTblSetPanActive(s->mib->bssTbl, &s->selectedKey);
}

// Builds a default name from the last three address bytes in hex plus the suffix. Bytes 0x12, 0xAB
// and 0x0F give "12:AB:0F_Pan", 12 characters. No terminator is stored; uSSIDLength alone marks
// the end.
void prvhPanPolicySsidInit(DOT11_SSID* ssid, const UCHAR* address) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::memset(ssid, 0, sizeof *ssid);
    ULONG n = 0;
    for (ULONG i = 3; i < 6; ++i) {
        ssid->ucSSID[n++] = static_cast<UCHAR>(kHex[address[i] >> 4]);
        ssid->ucSSID[n++] = static_cast<UCHAR>(kHex[address[i] & 0xF]);
        if (i != 5) ssid->ucSSID[n++] = ':';
    }
    for (ULONG i = 0; kPrSyntheticSuffix[i] != 0; ++i) ssid->ucSSID[n++] = static_cast<UCHAR>(kPrSyntheticSuffix[i]);
    ssid->uSSIDLength = n;
}

// The station's active BSS changed: the PAN-active record takes its beacon
// interval, capability and protocol mode when they differ, and the access
// point goes off the air to take them (a temporal deactivation).
NTSTATUS hPanPolicyActiveBssEntryChangedEv(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow) {
    // Carries the result out of the locked scope, so that the disconnect calls below run without
    // the table lock.
    bool changed = false;
    {
        PrLock lock(s->mib);
        if (!lock.held) return STATUS_UNSUCCESSFUL;
        PVOID record = nullptr;
        // No PAN-active record means nothing is on the air to update, which counts as success.
        if (mibBssTblGetPanActive(s->mib->bssTbl, &record) != STATUS_SUCCESS) return STATUS_SUCCESS;
        HMAC_BSS_ENTRY* pan = prvPrEntry(s->mib->bssTbl, record);
        const HMAC_BSS_ENTRY* station = prvPrStation(s->mib->bssTbl);
        if (pan == nullptr || station == nullptr) return STATUS_SUCCESS;
        // Fixed fields: the beacon interval at 8, the capability at 10.
        constexpr size_t kTiming = 8, kTimingBytes = 4;
        // Only interval and capability are compared, bytes 8 to 11. The timestamp before them is
        // left out: it is no setting, and a difference there would take the access point off the
        // air for nothing.
        if (std::memcmp(pan->fixedFields + kTiming, station->fixedFields + kTiming, kTimingBytes) != 0 ||
            pan->protocolMode != station->protocolMode) {
            std::memcpy(pan->fixedFields + kTiming, station->fixedFields + kTiming, kTimingBytes);
            pan->protocolMode = station->protocolMode;
            changed = true;
        }
    }
    if (!changed) return STATUS_SUCCESS;
    // The reason is recorded in every state, before the attempt, so that an activation still under
    // way can find it later.
    hPanPolicyAddTemporalDisconnectReason(s, HPAN_POLICY_TD_REASON_BSS_UPDATED);
    // Off the air now when it runs; an activation under way takes it at its end.
    if (s->state == HPAN_POLICY_STATE_ACTIVATED) return hPanPolicyAttemptToTemporalyDisconnect(s, flow);
    return STATUS_SUCCESS;
}

// The generated name goes into desiredSsid, the same field the selection compares with, so the new
// record can be selected afterwards. The inner scope ends before the creation, which takes the
// lock itself.
NTSTATUS prvhPanPolicyCreateSyntheticCpEntry(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow) {
    {
        PrLock lock(s->mib);
        if (!lock.held) return STATUS_UNSUCCESSFUL;
        prvhPanPolicySsidInit(&s->desiredSsid, s->panAddress);
        s->desiredSsidFlags = 0;
    }
    return prvhPanPolicyCreateBssEntry(s, flow, &s->desiredSsid);
}

// Zero is refused along with anything too long, so the access point always has a name of its own.
ULONG isValidPanSsid(ULONG length) { return length >= 1 && length <= DOT11_SSID_MAX_LENGTH ? 1 : 0; }

// Only records of DOT11 origin count as a clash. A CP network with the same SSID doesn't, so a CP
// network can be added again and just refreshes its record. A failed lock answers 0, which makes
// the caller refuse.
ULONG isUniquePanSsid(HPAN_POLICY_SERVICE* s, const DOT11_SSID* ssid) {
    PrLock lock(s->mib);
    if (!lock.held) return 0;
    MIB_RECORD_ITERATOR* it = nullptr;
    if (mibBssTblGetAllRecords(s->mib->bssTbl, 0, MIB_BSS_PORT_PAN, &it, HPAN_POLICY_UNIQUE_ITERATOR_TAG) !=
            STATUS_SUCCESS ||
        it == nullptr)
        return 1;
    ULONG unique = 1;
    PVOID record = nullptr;
    for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS && unique != 0;
         m = mibRecordIteratorMoveNext(it, &record)) {
        const HMAC_BSS_ENTRY* e = prvPrEntry(s->mib->bssTbl, record);
        if (e != nullptr && e->panOriginType == HPAN_POLICY_ORIGIN_DOT11 && prvPrSsidIs(e->key, ssid)) unique = 0;
    }
    mibRecordIteratorFree(it);
    return unique;
}

// Makes the same choice as the record's creation does, so a network can be refused before anything
// is changed.
ULONG prvhPanPolicyVerifyChannel(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow) {
    PrStationView view = prvPrStationView(s);
    ULONG band = 0, channel = 0, valid = 0;
    hPanPolicySelectBandAndChannel(s, flow, &view, &band, &channel, &valid);
    return valid;
}

// The band is part of the key but the caller doesn't know it, so each band from HPAN_BAND_24 to
// HPAN_BAND_52 is tried. *key is written only when a record is found. The lock is released on
// return.
ULONG prvhPanPolicyIsBssEntryExists(HPAN_POLICY_SERVICE* s, const DOT11_SSID* ssid, MIB_BSS_KEY* key) {
    PrLock lock(s->mib);
    if (!lock.held) return 0;
    for (ULONG band = HPAN_BAND_24; band <= HPAN_BAND_52; ++band) {
        MIB_BSS_KEY k{};
        std::memcpy(k.bssid, s->panAddress, sizeof k.bssid);
        k.band = band;
        k.ssidLength = ssid->uSSIDLength;
        std::memcpy(k.ssid, ssid->ucSSID, sizeof k.ssid);
        PVOID record = nullptr;
        if (mibBssTblGetByBssKey(s->mib->bssTbl, &k, nullptr, &record) == STATUS_SUCCESS && record != nullptr) {
            *key = k;
            return 1;
        }
    }
    return 0;
}

// ---- CP networks ----------------------------------------------------------------------------------
NTSTATUS prvhPanPolicyCpNetworkLength(const UCHAR* b, ULONG length, ULONG* needed) {
    *needed = HPAN_CP_RECORD_MIN;
    // *needed already holds the minimum here, so a caller with too short a buffer still learns a
    // size.
    if (b == nullptr || length < HPAN_CP_RECORD_MIN) return STATUS_WLAN_LENGTH_MISMATCH;
    ULONG pairs = 0;
    std::memcpy(&pairs, b + HPAN_CP_PAIRS_COUNT_AT, sizeof pairs);
    if (pairs > HPAN_CP_MAX_PAIRS) return STATUS_WLAN_LENGTH_MISMATCH;
    // Without the flag byte the fixed part is the whole record, and the minimum stands as the
    // length.
    if (b[kPrCpExtraAt] == 0) return STATUS_SUCCESS;
    ULONG blocks[4];
    std::memcpy(blocks, b + kPrCpBlocksAt, sizeof blocks);
    // Words 1 and 3 are the lengths of the two blocks. The sum is taken in 64 bits: in 32 bits
    // 0xFFFFFFFF + 2 would wrap to 1 and slip under the limit.
    const ULONGLONG data = ULONGLONG{blocks[1]} + blocks[3];
    if (data > HPAN_CP_BLOCKS_MAX) return STATUS_WLAN_LENGTH_MISMATCH;
    // The minimum already includes one data byte, hence the minus one. 10 bytes of data need the
    // minimum plus 9; with no data the result is raised back to the minimum.
    const ULONGLONG total = HPAN_CP_RECORD_MIN - 1 + data;
    *needed = static_cast<ULONG>(total < HPAN_CP_RECORD_MIN ? HPAN_CP_RECORD_MIN : total);
    if (total > length) return STATUS_WLAN_LENGTH_MISMATCH;
    // Words 0 and 2 are the blocks' offsets, and each block must end inside the data. With lengths
    // 10 and 6 the data is 16 bytes: the second block fits at offset 10 but not at 12, where it
    // would end at 18.
    if (ULONGLONG{blocks[0]} + blocks[1] > data || ULONGLONG{blocks[2]} + blocks[3] > data) {
        *needed = 0;
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    return STATUS_SUCCESS;
}

namespace {
// Checks the request, then runs it as two events: the first lets handlers object, the second
// adopts the network.
NTSTATUS prvPrAddCp(HPAN_POLICY_SERVICE*, CURRENT_FLOW* flow, OID_REQUEST_BLOCK* r, ULONG* n) {
    if (!adlIsSet(r->requestType)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    ULONG length = 0;
    // The checked length, not the request's, sizes the allocation and the copy below, so trailing
    // bytes in the buffer are dropped.
    const NTSTATUS check = prvhPanPolicyCpNetworkLength(static_cast<const UCHAR*>(r->buffer), r->length, &length);
    *n = length;
    if (check != STATUS_SUCCESS) return check;
    auto* payload = static_cast<UCHAR*>(cfAllocate(flow, length + sizeof(ULONG)));
    if (payload == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The payload starts with a status word, zero meaning no objection.
    // hPanPolicyPrivateAddCPNetwork writes a refusal there and the complete handler reads it.
    std::memset(payload, 0, sizeof(ULONG));
    std::memcpy(payload + sizeof(ULONG), r->buffer, length);
    const ULONG size = length + sizeof(ULONG);
    const NTSTATUS first = cfCreateAndPostEvent(flow, HMAC_EV_PRIVATE_ADD_CP_NETWORK, 0, payload, size);
    // Unchecked, the record is not adopted: the request fails.
    if (first != STATUS_SUCCESS) {
        LOG_TRACE();
        return first;
    }
    return cfCreateAndPostEvent(flow, HMAC_EV_PRIVATE_ADD_CP_NETWORK_COMPLETE, 0, payload, size);
}

// Guards both handlers: the status word and the fixed part of the record must be present before
// either is read.
bool prvPrCpPayload(FP_EVENT* e, ULONG id) {
    return e != nullptr && e->id == id && e->payload != nullptr && e->length >= sizeof(ULONG) + HPAN_CP_RECORD_MIN;
}

// The record begins with the SSID length and then its bytes. The length is copied unchecked, so
// callers must have it range-checked before use.
void prvPrCpSsid(const UCHAR* record, DOT11_SSID* ssid) {
    std::memcpy(&ssid->uSSIDLength, record, sizeof ssid->uSSIDLength);
    std::memcpy(ssid->ucSSID, record + sizeof(ULONG), sizeof ssid->ucSSID);
}
}  // namespace

NTSTATUS hPanPolicyAddCPNetwork(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return hPanPolicyOidFrame(s, flow, e, HMAC_EV_OID_ZELVO_ADD_CP_NETWORK, kPrAddCpN, prvPrAddCp);
}

// A refusal is written into the payload and the return value stays success. Events that aren't
// meant for this handler are passed over in the same way.
NTSTATUS hPanPolicyPrivateAddCPNetwork(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (service == nullptr || !prvPrCpPayload(e, HMAC_EV_PRIVATE_ADD_CP_NETWORK)) return STATUS_SUCCESS;
    HPAN_POLICY_SERVICE* s = prvPr(service);
    auto* p = static_cast<UCHAR*>(e->payload);
    ULONG status = 0;
    std::memcpy(&status, p, sizeof status);
    // An objection already in the payload stands; there is nothing left to check.
    if (status != 0) return STATUS_SUCCESS;
    DOT11_SSID ssid{};
    prvPrCpSsid(p + sizeof(ULONG), &ssid);
    // Cheapest test first: the length alone, then the walk through the table, then the query to
    // the lower MAC. Each one runs only if those before it passed.
    const bool refused = isValidPanSsid(ssid.uSSIDLength) == 0 || isUniquePanSsid(s, &ssid) == 0 ||
                         prvhPanPolicyVerifyChannel(s, flow) == 0;
    if (refused) {
        const ULONG no = static_cast<ULONG>(STATUS_UNSUCCESSFUL);
        std::memcpy(p, &no, sizeof no);
    }
    return STATUS_SUCCESS;
}

NTSTATUS hPanPolicyPrivateAddCPNetworkComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (service == nullptr || !prvPrCpPayload(e, HMAC_EV_PRIVATE_ADD_CP_NETWORK_COMPLETE)) return STATUS_SUCCESS;
    HPAN_POLICY_SERVICE* s = prvPr(service);
    const auto* p = static_cast<const UCHAR*>(e->payload);
    ULONG status = 0;
    std::memcpy(&status, p, sizeof status);
    if (status != 0) {
        // Refused by a service at 547: the OID's flow ends with the refusal
        // rather than a success that adopted nothing.
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const UCHAR* record = p + sizeof(ULONG);
    ULONG auth = 0, cipher = 0;
    // Only the first authentication and cipher pair of the record is used.
    std::memcpy(&auth, record + HPAN_CP_PAIRS_AT, sizeof auth);
    std::memcpy(&cipher, record + HPAN_CP_PAIRS_AT + 4, sizeof cipher);
    DOT11_SSID ssid{};
    prvPrCpSsid(record, &ssid);
    // These must be set before the creation, which copies origin and authentication type from the
    // service into the record.
    s->originType = HPAN_POLICY_ORIGIN_CP;
    s->authType = auth;
    // The pair names a single cipher, so unicast and multicast share it.
    s->unicastCipher = s->multicastCipher = cipher;
    return prvhPanPolicyCreateBssEntry(s, flow, &ssid);
}

namespace {
NTSTATUS prvPrDelCp(HPAN_POLICY_SERVICE* s, CURRENT_FLOW*, OID_REQUEST_BLOCK* r, ULONG*) {
    if (!adlIsSet(r->requestType)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The length must match exactly, because the buffer is copied into the SSID structure as a
    // whole.
    if (r->length != HPAN_CP_DEL_LENGTH) return STATUS_WLAN_LENGTH_MISMATCH;
    DOT11_SSID ssid{};
    std::memcpy(&ssid, r->buffer, sizeof ssid);
    if (isValidPanSsid(ssid.uSSIDLength) == 0) return STATUS_UNSUCCESSFUL;
    MIB_BSS_KEY key{};
    // Deleting a network that isn't there succeeds. The lookup has released its lock by the time
    // it returns, so taking the lock below doesn't nest.
    if (prvhPanPolicyIsBssEntryExists(s, &ssid, &key) == 0) return STATUS_SUCCESS;
    PrLock lock(s->mib);
    if (!lock.held) return STATUS_UNSUCCESSFUL;
    // Any PAN-active record blocks the deletion, not just the one named in the request.
    PVOID active = nullptr;
    if (mibBssTblGetPanActive(s->mib->bssTbl, &active) == STATUS_SUCCESS && active != nullptr)
        return STATUS_UNSUCCESSFUL;
    const NTSTATUS d = mibBssTblDelete(s->mib->bssTbl, &key, nullptr);
    std::memset(&s->cpNetworkKey, 0, sizeof s->cpNetworkKey);
    return d;
}

// The buffer holds two ULONGs, the band at 0 and the channel at 4. A get reads the PAN ordinals,
// and a set replaces them after its checks.
NTSTATUS prvPrBandChannel(HPAN_POLICY_SERVICE* s, CURRENT_FLOW* flow, OID_REQUEST_BLOCK* r, ULONG*) {
    auto* b = static_cast<UCHAR*>(r->buffer);
    if (adlIsGet(r->requestType)) {
        const ULONG band = prvhPanPolicyOrdinal(s, MIB_ORD_PAN_BAND);
        const ULONG channel = prvhPanPolicyOrdinal(s, MIB_ORD_PAN_CHANNEL);
        std::memcpy(b, &band, sizeof band);
        std::memcpy(b + 4, &channel, sizeof channel);
        return STATUS_SUCCESS;
    }
    if (!adlIsSet(r->requestType)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // A set is accepted only while this state ordinal is zero. Reading has no such limit.
    if (prvhPanPolicyOrdinal(s, MIB_ORD_PAN_EXTSTA_STATE) != 0) return STATUS_INVALID_PARAMETER;
    ULONG band = 0, channel = 0;
    std::memcpy(&band, b, sizeof band);
    std::memcpy(&channel, b + 4, sizeof channel);
    // Checked as if no station were connected, so the active flag is required too. The band is
    // tested first, which keeps an out-of-range one from reaching the lower MAC.
    if (band > HPAN_BAND_52 || hPanPolicyIsValidPanChannel(s, flow, band, channel, 0) == 0)
        return STATUS_INVALID_PARAMETER;
    // Written only once both values have passed, so a refused request leaves the old pair intact.
    // Existing records don't move; the pair counts the next time band and channel are selected
    // without a connected station.
    prvhPanPolicySetOrdinal(s, MIB_ORD_PAN_BAND, band);
    prvhPanPolicySetOrdinal(s, MIB_ORD_PAN_CHANNEL, channel);
    return STATUS_SUCCESS;
}
}  // namespace

NTSTATUS hPanPolicyDelCPNetwork(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return hPanPolicyOidFrame(s, flow, e, HMAC_EV_OID_ZELVO_DEL_CP_NETWORK, HPAN_CP_DEL_LENGTH, prvPrDelCp);
}

NTSTATUS hPanPolicyEvOidSetBandChannel(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return hPanPolicyOidFrame(s, flow, e, HMAC_EV_OID_ZELVO_PAN_SET_BAND_CHANNEL, kPrBandChannelN, prvPrBandChannel);
}

// Ends the access point's activity when the band changes away from that of its active record.
// Nothing happens if no record is PAN-active or the band is the same.
NTSTATUS hPanPolicyEvBandModulationChanged(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (service == nullptr || flow == nullptr || e == nullptr || e->payload == nullptr || e->length < sizeof(ULONG))
        return STATUS_UNSUCCESSFUL;
    if (e->id != HMAC_EV_BAND_MODULATION_CHANGED) return STATUS_WLAN_BAD_REQUEST;
    ULONG band = 0;
    std::memcpy(&band, e->payload, sizeof band);
    // A value above the known bands is ignored instead of being treated as a change, which would
    // stop the access point.
    if (band > HPAN_BAND_52) return STATUS_SUCCESS;
    HPAN_POLICY_SERVICE* s = prvPr(service);
    // The state changes under the service lock, as in every state function.
    NdisAcquireSpinLock(&s->lock);
    NTSTATUS r = STATUS_SUCCESS;
    {
        // The order is service lock first, then table lock, as in hPanPolicyEvBeaconFillComplete.
        // Keep it the same in both, or two threads could block each other. If the table lock
        // fails, active stays null and nothing is done.
        PrLock lock(s->mib);
        PVOID record = nullptr;
        const HMAC_BSS_ENTRY* active = nullptr;
        if (lock.held && mibBssTblGetPanActive(s->mib->bssTbl, &record) == STATUS_SUCCESS)
            active = prvPrEntry(s->mib->bssTbl, record);
        if (active != nullptr && active->key.band != band) {
            // The state is set before the terminate request is posted, so whatever follows from
            // the request finds the deactivation already under way.
            hPanPolicySetStateEx(s, flow, HPAN_POLICY_STATE_DEACTIVATION, __func__);
            if (hPanPolicyPostTerminateConnection(s, flow, 0, 1) != STATUS_SUCCESS) r = STATUS_UNSUCCESSFUL;
        }
    }
    NdisReleaseSpinLock(&s->lock);
    return r;
}

// Replaces the record's beacon with the finished frame, copying the elements into the record's own
// body so that it doesn't depend on the frame's memory.
NTSTATUS hPanPolicyEvBeaconFillComplete(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* e) {
    if (service == nullptr || e == nullptr) return STATUS_UNSUCCESSFUL;
    if (e->id != HMAC_EV_BEACON_FILL_COMPLETE) return STATUS_WLAN_BAD_REQUEST;
    if (e->payload == nullptr || e->length < sizeof(MGMT_FRAME_FILL_CONTEXT)) return STATUS_SUCCESS;
    auto* fill = static_cast<MGMT_FRAME_FILL_CONTEXT*>(e->payload);
    // Fills for other ports use the same event and are passed over with success.
    if (fill->portFlag != HMFM_PORT_PAN) return STATUS_SUCCESS;
    HPAN_POLICY_SERVICE* s = prvPr(service);
    NdisAcquireSpinLock(&s->lock);
    NTSTATUS r = STATUS_SUCCESS;
    {
        PrLock lock(s->mib);
        PVOID record = nullptr;
        HMAC_BSS_ENTRY* entry = nullptr;
        if (lock.held && mibBssTblGetByBssKey(s->mib->bssTbl, &s->cpNetworkKey, nullptr, &record) == STATUS_SUCCESS)
            entry = prvPrEntry(s->mib->bssTbl, record);
        if (entry == nullptr) {
            // No record to keep the beacon in: traced only, so that the PAN
            // connection service after us still gets the fill in an OID's flow.
            LOG_TRACE();
        } else {
            MGMT_FRAME& f = fill->frame;
            UTIL_ASSERT(f.fixedFieldsLength == kPrFixedBytes);
            entry->beaconLength = kPrFixedBytes;
            // If the frame has no fixed fields or too few, those already in the record are kept.
            if (f.fixedFields != nullptr && f.fixedFieldsLength >= kPrFixedBytes)
                std::memcpy(entry->fixedFields, f.fixedFields, kPrFixedBytes);
            // The old descriptors point into the body that is about to be overwritten, so they are
            // cleared along with it.
            utilClearIeDescTable(entry->ieMap);
            std::memset(entry->beaconBody, 0, sizeof entry->beaconBody);
            UCHAR* write = entry->beaconBody;
            UCHAR* const end = entry->beaconBody + sizeof entry->beaconBody;
            // Elements are packed one after another in slot order, which need not be the order
            // they had in the frame.
            for (ULONG slot = 0; slot < UTIL_IE_SLOTS; ++slot) {
                IE_DESC* list = &f.ieTable[slot];
                for (IE_DESC_NODE* node = list->head; node != nullptr; node = node->next) {
                    const UCHAR* element = node->ie;
                    if (element == nullptr) continue;
                    // The length byte doesn't count the element's own header: a value of 6 takes
                    // up 8 bytes.
                    const ULONG length = element[1] + UTIL_IE_HEADER;
                    // Compared with the space left before copying, so an element is stored whole
                    // or not at all and the write never passes the end of the body.
                    if (static_cast<ULONG>(end - write) < length) {
                        r = STATUS_BUFFER_OVERFLOW;
                        break;
                    }
                    // The write position is passed by address so that it can move on past the
                    // copied element. beaconLength grows only on success and so counts just what
                    // was stored.
                    r = utilAddIe(nullptr, &write, element, &entry->ieMap[slot]);
                    if (r == STATUS_SUCCESS) entry->beaconLength += length;
                }
            }
        }
    }
    NdisReleaseSpinLock(&s->lock);
    return r;
}
