// The vendor application's take-over of the policy: its registration as the
// profile service, the profile it hands over and reads back, the channel in
// use, the LEAP rogue mode, the exclusion list it edits and the rogue access
// points it reports; the operating system's clear of the application's data.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "hmac/hmacpolicymanager/hpolicyoid.h"
#include "wvx/ndisoid.h"

namespace {

constexpr ULONG HPOLICY_EXCLUDE_LIST_TAG = PoolTag("_P02");
// Class byte that prvWmiQuery looks for in bits 16 to 23 of an OID.
constexpr ULONG kWmiOidClass = 0x50;
constexpr ULONG kConnStatusOsDisassociated = 7, kConnStatusRogue = 0x80000001;
// The complement is 0x11E, so reason bits 1 to 4 and bit 8 are left out of the mask and the other
// 27 are in it.
constexpr ULONG kUnregisterClear = 0xFFFFFEE1;  // all but the application's group and the OS's list
// Status 4 sends the collected report and 5 clears. The values below them, 1 to 3, each turn into
// a reason bit in hPolicyRogueStatusEvent.
constexpr ULONG kRogueReported = 4, kRogueClear = 5, kRogueMax = 5;
// The same bit that status 2 produces there: 1 << (2 + 1) = 0x8.
constexpr ULONG kRogueReason2 = 0x8;
constexpr ULONG kLeapRogueMax = 3;
// Set in the 16-bit channel value, this lands in the byte after the channel number, which is bit 0
// of bandByte.
constexpr USHORT kChannel5GhzMark = 0x100;
constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// The terminator is part of the comparison, so a longer name such as "Anyone" does not match.
constexpr UCHAR kAnySsid[4] = {'A', 'n', 'y', 0};
constexpr ULONG kBogusClearedBytes = 18;

#pragma pack(push, 1)
// Copied whole to and from the application's buffer, so order, packing and sizes are a fixed
// interface. The SSID carries no length of its own: it ends at the first zero byte or fills the
// field.
struct CURRENT_PROFILE_RECORD {
    char configurationName[POLICY_NAME_LEN];
    UCHAR ssid[DOT11_SSID_MAX_LENGTH];
    UCHAR desiredBssid[6];
    UCHAR currentBssid[6];
    USHORT networkMode;
    UCHAR channel;
    UCHAR bandByte;  // bit 0: 5 GHz
};
// Taken from the application's buffer as raw bytes. Packing keeps it at 18 bytes; with natural
// alignment it would be padded to 20 and the length check would refuse a valid request.
struct RAP_STATUS_REQUEST {
    UCHAR unused[8];
    ULONG status;
    UCHAR address[6];
};
#pragma pack(pop)
// These checks stop the build if a changed constant or field shifts the layout shared with the
// application.
static_assert(sizeof(CURRENT_PROFILE_RECORD) == 304);
static_assert(offsetof(CURRENT_PROFILE_RECORD, desiredBssid) == 288 &&
              offsetof(CURRENT_PROFILE_RECORD, currentBssid) == 294 &&
              offsetof(CURRENT_PROFILE_RECORD, networkMode) == 300 && offsetof(CURRENT_PROFILE_RECORD, channel) == 302);
static_assert(sizeof(RAP_STATUS_REQUEST) == 18 && offsetof(RAP_STATUS_REQUEST, address) == 12);

// The cast holds only while the service header sits at the very start of the policy manager's
// context.
POLICY_MANAGER_CONTEXT* prvContext(SERVICE_HEADER* s) { return reinterpret_cast<POLICY_MANAGER_CONTEXT*>(s); }

// Answers a get on an OID that can really only be set. An OID whose third byte is 0x50, for
// example 0xFF500123, succeeds with zero bytes; others are refused as invalid.
NTSTATUS prvWmiQuery(OID_REQUEST_BLOCK* r) {
    if (((r->oid >> 16) & 0xFF) != kWmiOidClass) return NDIS_STATUS_INVALID_OID;
    prvhPolicyOidCounts(r, 0, 0);
    return STATUS_SUCCESS;
}

bool prvZero(const UCHAR* b, ULONG n) {
    for (ULONG i = 0; i < n; ++i)
        if (b[i] != 0) return false;
    return true;
}

// Posts one byte, 1 while the application is registered and 0 otherwise. It reads appOidsUsed at
// the moment of the call, so a caller that changes the registration must do so first.
NTSTATUS prvhPolicyPostWzcMasteringStatus(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow) {
    auto* b = static_cast<UCHAR*>(cfAllocate(flow, 1));
    // The byte has to come from the flow, because the event carries a pointer to it beyond this
    // function's return.
    if (b == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    *b = c->appOidsUsed != 0 ? 1 : 0;
    return cfCreateAndPostEvent(flow, HMAC_EV_WZC_MASTERING_STATUS, 0, b, 1);
}

// "Any" with no BSS of that name in the table: the application asks for any network.
bool prvIsBogusAnySsid(const DOT11_SSID& ssid, POLICY_MANAGER_CONTEXT* c) {
    // Compares four bytes whatever uSSIDLength says. That works for the three-letter name because
    // the caller starts from a zeroed DOT11_SSID, which supplies the terminator.
    if (std::memcmp(ssid.ucSSID, kAnySsid, sizeof kAnySsid) != 0) return false;
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    // Without the lock the table can't be consulted, and the name is then treated as a request for
    // any network.
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, FALSE, __func__) != STATUS_SUCCESS) return true;
    // Stays true when the table is empty or can't be listed; one matching record turns it false
    // and ends the loop.
    bool bogus = true;
    MIB_RECORD_ITERATOR* it = nullptr;
    if (mibBssTblGetAllRecords(c->bssTbl, 0, MIB_BSS_PORT_DEFAULT, &it, HPOLICY_SCRATCH_TAG) == STATUS_SUCCESS &&
        it != nullptr) {
        PVOID record = nullptr;
        for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS && bogus;
             m = mibRecordIteratorMoveNext(it, &record)) {
            PVOID field = nullptr;
            if (mibBssTblGetFld(c->bssTbl, MIB_BSS_FLD_POLICY, record, &field) != STATUS_SUCCESS || field == nullptr)
                continue;
            const MIB_BSS_KEY& k = static_cast<HMAC_BSS_ENTRY*>(field)->key;
            if (k.ssidLength >= sizeof kAnySsid && std::memcmp(k.ssid, kAnySsid, sizeof kAnySsid) == 0) bogus = false;
        }
        mibRecordIteratorFree(it);
    }
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    return bogus;
}

// Fills the record from the BSS entry of the current association, or from the profile when there
// is none. The record is zeroed before anything can fail, which lets callers log a failure and
// still hand back defined bytes.
NTSTATUS prvhPolicyGetCurrentProfile(POLICY_MANAGER_CONTEXT* c, CURRENT_PROFILE_RECORD* out) {
    if (out == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    std::memset(out, 0, sizeof *out);
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    set.ordVarLenTbl = c->ordVarLenTbl;
    NTSTATUS s = prvhPolicyAquireMibAndPolicyLock(c, &set, FALSE, __func__);
    if (s != STATUS_SUCCESS) return s;
    // The desired policy is the fallback. The stored active policy replaces it only if the record
    // is long enough to be a CONNECTION_POLICY and its flags are 0. The pointer may lead into the
    // table's record, so it must not be used after the lock is released.
    const CONNECTION_POLICY* profile = &c->desiredPolicy;
    PVOID value = nullptr;
    if (mibOrdVarLenTblGet(c->ordVarLenTbl, MIB_VORD_ACTIVE_POLICY, &value) == STATUS_SUCCESS && value != nullptr &&
        mibRecordGetLength(value) >= sizeof(CONNECTION_POLICY) && static_cast<CONNECTION_POLICY*>(value)->flags == 0)
        profile = static_cast<CONNECTION_POLICY*>(value);
    HMAC_BSS_ENTRY* entry = nullptr;
    // An associated key with no byte set means there is nothing to look up, and the result stays
    // success. A key that is set but has no entry gives STATUS_UNSUCCESSFUL, though the record is
    // still filled from the profile.
    if (!prvZero(reinterpret_cast<const UCHAR*>(&c->associatedBssKey), sizeof c->associatedBssKey) &&
        prvhPolicyGetBssEntryByKey(c, &c->associatedBssKey, &entry, nullptr) != STATUS_SUCCESS) {
        s = STATUS_UNSUCCESSFUL;
        entry = nullptr;
    }
    std::memcpy(out->configurationName, profile->configurationName, sizeof out->configurationName);
    const bool anyBssid = std::memcmp(profile->desiredBssids[0], kBroadcast, sizeof kBroadcast) == 0;
    ULONG channel = 0, band = POLICY_UNDEFINED;
    if (entry != nullptr) {
        std::memcpy(anyBssid ? out->currentBssid : out->desiredBssid, entry->key.bssid, 6);
        channel = entry->channel;
        band = entry->key.band;
        // An overlong length is cut to the field here, while in the branch below an overlong
        // profile SSID is treated as empty.
        const ULONG n = entry->key.ssidLength <= DOT11_SSID_MAX_LENGTH ? entry->key.ssidLength : DOT11_SSID_MAX_LENGTH;
        std::memcpy(out->ssid, entry->key.ssid, n);
        out->networkMode = static_cast<USHORT>(entry->mode);
    } else {
        if (!anyBssid) std::memcpy(out->currentBssid, profile->desiredBssids[0], 6);
        // With no entry to read them from, band and channel come from the IBSS selection.
        prvhPolicySelectIbssChannel(c, &band, &channel);
        const ULONG n = profile->ssid.uSSIDLength <= DOT11_SSID_MAX_LENGTH ? profile->ssid.uSSIDLength : 0;
        std::memcpy(out->ssid, profile->ssid.ucSSID, n);
        out->networkMode = static_cast<USHORT>(profile->infrastructureMode);
    }
    // Channel 36 in the 5 GHz band gives 0x24 + 0x100 = 0x0124. Stored little-endian, 0x24 goes to
    // channel and 0x01 to bandByte. Channel 6 in the other band gives 0x0006.
    const USHORT field = static_cast<USHORT>((channel & 0xFF) + (band == POLICY_BAND_52 ? kChannel5GhzMark : 0));
    // Deliberately writes two bytes from channel onwards, so bandByte must stay directly behind
    // it.
    std::memcpy(&out->channel, &field, sizeof field);
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    return s;
}

}  // namespace

// ---- Registration and the application's data ----------------------------------------------------
HPOLICY_HANDLER(hPolicyClearAppsDataEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_CLEAR_APPS_DATA, &r);
    // A null request means there is nothing for this handler to do, and s is already the answer to
    // return. The other handlers open the same way.
    if (r == nullptr) return s;
    // Anything but a set is passed over with success here, where the other handlers answer with an
    // error.
    if (!adlIsSet(r->requestType)) return STATUS_SUCCESS;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    hmacAlMpIndicateStatusExWithPort(service->fp, ZELVO_EVENT_NDIS_WLAN_OIDS_USED, nullptr, 0, __func__, __LINE__, 0);
    prvhPolicyClearAppsData(c, flow);
    MIB_LOCK_SET set{};
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) == STATUS_SUCCESS) {
        // hPolicyCurrentProfileEvent zeroes the flags again once the application hands over a
        // profile whose SSID is not a dummy.
        c->desiredPolicy.flags |= POLICY_FLAG_UNDEFINED;
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    }
    prvhPolicyClearAccumulatedSsid(c);
    return prvhPolicyInvalidatePolicy(c, flow, TRUE, kConnStatusOsDisassociated, TERM_REASON_NEW_POLICY);
}

// A value of 1 registers the application and 0 unregisters it. A larger value is refused, but the
// mastering status is still posted, so listeners see the unchanged state.
HPOLICY_HANDLER(hPolicyRegisterProfileEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_ZELVO_REGISTER_PROFILE_SERVICE, &r);
    if (r == nullptr) return s;
    if (adlIsGet(r->requestType)) return prvWmiQuery(r);
    if (!adlIsSet(r->requestType)) return NDIS_STATUS_INVALID_OID;
    // The value is a USHORT, so two bytes are the least that can be read.
    if (r->buffer == nullptr || r->length <= 1) return STATUS_WLAN_BAD_PARAMETER;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    USHORT value = 0;
    std::memcpy(&value, r->buffer, sizeof value);
    if (value > 1) {
        prvhPolicyPostWzcMasteringStatus(c, flow);
        prvhPolicyOidCounts(r, r->length, r->length);
        return NDIS_STATUS_INVALID_DATA;
    }
    if (value == 1) {
        // Brings back the setting last stored by hPolicyExcludeEnableEvent. Unregistering zeroes
        // excludeEnable alone, so the setting survives until the next registration.
        c->excludeEnable = c->excludeEnableSetting;
    } else {
        MIB_LOCK_SET set{};
        set.bssTbl = c->bssTbl;
        BOOLEAN changed = FALSE;
        if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) == STATUS_SUCCESS) {
            // Unregistering drops the CCX data and the list entries chosen by the mask under one
            // lock. If the lock can't be had, both are skipped and changed stays FALSE.
            hPolicyS32ClearData(&c->ccx);
            excludeListClearListByExcludeReasons(&c->excludeList, flow, kUnregisterClear, &changed);
            prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        }
        hPolicyNotifyAppExcludeListChange(c, nullptr, changed);
        // From here the add, remove and clear requests are refused, since they need excludeEnable
        // to be exactly 1.
        c->excludeEnable = 0;
    }
    MIB_LOCK_SET set{};
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) == STATUS_SUCCESS) {
        // Changed under the lock because hPolicyCurrentProfileEvent tests appOidsUsed under it
        // before it touches the desired policy.
        prvhPolicySetAppOidsUsed(c, value);
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    }
    // Must follow the change above, or the event would carry the old registration state.
    prvhPolicyPostWzcMasteringStatus(c, flow);
    prvhPolicyOidCounts(r, r->length, r->length);
    return STATUS_SUCCESS;
}

// ---- The profile ---------------------------------------------------------------------------------
HPOLICY_HANDLER(hPolicyCurrentProfileEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_ZELVO_CURRENT_PROFILE, &r);
    if (r == nullptr) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    if (adlIsGet(r->requestType)) {
        CURRENT_PROFILE_RECORD profile;
        // A failure is logged and no more: the application then receives a zeroed record or one
        // filled from the profile.
        if (prvhPolicyGetCurrentProfile(c, &profile) != STATUS_SUCCESS) LOG_TRACE();
        if (r->length < sizeof profile) return prvhPolicyOidTooShort(r, sizeof profile);
        if (r->buffer == nullptr || r->bytesDone == nullptr) return NDIS_STATUS_FAILURE;
        std::memcpy(r->buffer, &profile, sizeof profile);
        prvhPolicyOidCounts(r, sizeof profile, sizeof profile);
        return STATUS_SUCCESS;
    }
    if (!adlIsSet(r->requestType)) return NDIS_STATUS_INVALID_OID;
    if (r->buffer == nullptr || r->length < sizeof(CURRENT_PROFILE_RECORD)) return STATUS_WLAN_BAD_PARAMETER;
    CURRENT_PROFILE_RECORD profile;
    std::memcpy(&profile, r->buffer, sizeof profile);
    // Derives the length from the first zero byte: "Home" gives 4, and 32 bytes without a zero
    // give 32.
    DOT11_SSID ssid{};
    while (ssid.uSSIDLength < DOT11_SSID_MAX_LENGTH && profile.ssid[ssid.uSSIDLength] != 0) ++ssid.uSSIDLength;
    std::memcpy(ssid.ucSSID, profile.ssid, ssid.uSSIDLength);
    // Looked up before the policy lock: it walks the BSS table.
    if (prvIsBogusAnySsid(ssid, c)) {
        // From here on the request counts as one with an empty SSID, and that is what the policy
        // and the accumulated SSID record receive.
        ssid.uSSIDLength = 0;
        std::memset(ssid.ucSSID, 0, kBogusClearedBytes);
    }
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    set.ordVarLenTbl = c->ordVarLenTbl;
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return NDIS_STATUS_FAILURE;
    // Tested with the lock held so that the registration can't change between the test and the
    // writes below.
    if (c->appOidsUsed != 1) {
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        return NDIS_STATUS_INVALID_OID;
    }
    CONNECTION_POLICY& p = c->desiredPolicy;
    std::memset(p.configurationName, 0, sizeof p.configurationName);
    // The name is taken only if a zero byte ends it within the field. Otherwise it stays empty,
    // and the rest of the profile is still applied.
    bool terminated = false;
    for (ULONG i = 0; i < sizeof profile.configurationName && !terminated; ++i)
        terminated = profile.configurationName[i] == 0;
    if (terminated) std::memcpy(p.configurationName, profile.configurationName, sizeof p.configurationName);
    p.ssid = ssid;
    // A dummy SSID leaves the flags alone, so a policy marked undefined stays that way.
    if (!prvhPolicyIsDummySsid(&p.ssid)) p.flags = 0;
    std::memset(p.desiredBssids, 0, sizeof p.desiredBssids);
    // An all-zero BSSID means no preference and is stored as broadcast, the form
    // prvhPolicyGetCurrentProfile tests for when it reads a profile.
    std::memcpy(p.desiredBssids[0], prvZero(profile.desiredBssid, 6) ? kBroadcast : profile.desiredBssid, 6);
    p.desiredBssidCount = 1;
    if (mibOrdVarLenTblSet(c->ordVarLenTbl, MIB_VORD_ACCUMULATED_SSID, sizeof p.ssid, &p.ssid) != STATUS_SUCCESS)
        LOG_TRACE();
    p.infrastructureMode = profile.networkMode;
    // The counterpart of the combined channel field: bit 0 selects the band, and the other bits
    // are ignored.
    p.ibssBand = profile.bandByte & 1;
    p.ibssChannel = profile.channel;
    BOOLEAN changed = FALSE;
    // A new profile clears just the application's own reasons while exclusion is enabled, and
    // every reason when it is disabled.
    excludeListClearListByExcludeReasons(&c->excludeList, flow, c->excludeEnable != 0 ? EXCLUDE_REASONS_APP : ~0u,
                                         &changed);
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    hPolicyNotifyAppExcludeListChange(c, nullptr, changed);
    prvhPolicyOidCounts(r, r->length, r->length);
    // Needs bit 0 of the rogue mode, or both a unicast cipher and an authentication mode. Rogue
    // mode 3 is enough by itself; rogue mode 2 with no cipher gives 0.
    p.dot1xEnable = ((p.rogueMode & 1) != 0 || (p.unicastCipher != 0 && p.authMode != 0)) ? 1 : 0;
    // Comes last because the SSID and the policy fields have to be in place by then; its result
    // becomes the result of the request.
    return prvhPolicySetAccumlatedSsid(c, flow);
}

// Returns the two bytes that start at the channel field, so the band comes along: 0x0124 is
// channel 36 at 5 GHz.
HPOLICY_HANDLER(hPolicyChannelIDEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_ZELVO_CHANNEL_ID, &r);
    if (r == nullptr) return s;
    if (!adlIsGet(r->requestType)) return NDIS_STATUS_INVALID_OID;
    if (r->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    CURRENT_PROFILE_RECORD profile;
    if (prvhPolicyGetCurrentProfile(prvContext(service), &profile) != STATUS_SUCCESS) LOG_TRACE();
    if (r->length < sizeof(USHORT)) return prvhPolicyOidTooShort(r, sizeof(USHORT));
    if (r->bytesDone == nullptr) return NDIS_STATUS_FAILURE;
    std::memcpy(r->buffer, &profile.channel, sizeof(USHORT));
    prvhPolicyOidCounts(r, sizeof(USHORT), sizeof(USHORT));
    return STATUS_SUCCESS;
}

// Stores a rogue mode from 0 to 3 in the desired policy. It feeds into dot1xEnable when the
// application next sets a profile.
HPOLICY_HANDLER(hPolicyLeapRougeEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_ZELVO_CISCO_LEAP_ROGUE_MODE, &r);
    if (r == nullptr) return s;
    if (adlIsGet(r->requestType)) return prvWmiQuery(r);
    if (!adlIsSet(r->requestType)) return NDIS_STATUS_INVALID_OID;
    if (r->bytesDone == nullptr || r->bytesNeeded == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // Zeroed up front so that the early returns below don't report stale counts.
    prvhPolicyOidCounts(r, 0, 0);
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    // With no application registered the request is accepted and ignored.
    if (c->appOidsUsed == 0) return STATUS_SUCCESS;
    if (r->length < sizeof(ULONG)) return prvhPolicyOidTooShort(r, sizeof(ULONG));
    if (r->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    ULONG mode = 0;
    std::memcpy(&mode, r->buffer, sizeof mode);
    NTSTATUS result = STATUS_SUCCESS;
    MIB_LOCK_SET set{};
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return NDIS_STATUS_FAILURE;
    if (mode > kLeapRogueMax) {
        result = NDIS_STATUS_INVALID_DATA;
    } else {
        c->desiredPolicy.rogueMode = mode;
        prvhPolicyOidCounts(r, sizeof mode, sizeof mode);
    }
    // Reached for a refused mode as well: rogueMode then keeps its value, but the policy is marked
    // undefined and the accumulated SSID cleared either way.
    c->desiredPolicy.flags |= POLICY_FLAG_UNDEFINED;
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    prvhPolicyClearAccumulatedSsid(c);
    return result;
}

// ---- The exclusion list --------------------------------------------------------------------------
HPOLICY_HANDLER(hPolicyExcludeEnableEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_ZELVO_EXCLUDE_ENABLE, &r);
    if (r == nullptr) return s;
    if (!adlIsSet(r->requestType)) return NDIS_STATUS_INVALID_OID;
    if (r->length == 0 || r->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    // The byte is stored as given, and readers differ on it. With 2, the list requests are refused
    // because they want exactly 1, while a new profile treats exclusion as enabled because it
    // tests for nonzero.
    c->excludeEnable = c->excludeEnableSetting = *static_cast<const UCHAR*>(r->buffer);
    return STATUS_SUCCESS;
}

// Collects the list into a pool buffer under the lock and copies it out after the release, so the
// caller's buffer is not touched while the lock is held.
HPOLICY_HANDLER(hPolicyGetExcludeListEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_ZELVO_GET_EXCLUDE_LIST, &r);
    if (r == nullptr) return s;
    if (!adlIsGet(r->requestType)) return NDIS_STATUS_INVALID_OID;
    if (r->length < sizeof(EXCLUDE_LIST_BUFFER)) return NDIS_STATUS_INVALID_LENGTH;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    EXCLUDE_LIST_BUFFER* scratch = nullptr;
    OS_MEM_ALLOC(&scratch, sizeof *scratch, 0, HPOLICY_EXCLUDE_LIST_TAG);
    if (scratch == nullptr) return NDIS_STATUS_FAILURE;
    std::memset(scratch, 0, sizeof *scratch);
    NTSTATUS result = NDIS_STATUS_FAILURE;
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) == STATUS_SUCCESS) {
        // All bits set asks for entries whatever their reason.
        excludeListGetListByExcludeReasons(&c->excludeList, 0xFFFFFFFF, scratch);
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        if (r->buffer != nullptr && r->bytesDone != nullptr) {
            std::memcpy(r->buffer, scratch, sizeof *scratch);
            prvhPolicyOidCounts(r, sizeof *scratch, sizeof *scratch);
            result = STATUS_SUCCESS;
        }
    }
    // Reached on each path after the allocation, including a failed lock or a null caller buffer,
    // which both leave the result at failure.
    OS_MEM_FREE(scratch, sizeof *scratch, 0);
    return result;
}

// Excludes the access point in use and no other: the record must match the active entry in BSSID,
// band, and SSID with its length. On a match the list is updated and a roam event invalidates the
// active entry.
HPOLICY_HANDLER(hPolicyAddExcludeEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_ZELVO_ADD_EXCLUDED_AP, &r);
    if (r == nullptr) return s;
    if (!adlIsSet(r->requestType)) return NDIS_STATUS_INVALID_OID;
    if (r->buffer == nullptr || r->length < sizeof(EXCLUDE_LIST_ENTRY)) return STATUS_WLAN_BAD_PARAMETER;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    if (c->excludeEnable != 1) return NDIS_STATUS_INVALID_OID;
    EXCLUDE_LIST_ENTRY record;
    std::memcpy(&record, r->buffer, sizeof record);
    MIB_LOCK_SET set{};
    BOOLEAN locked = FALSE;
    HMAC_BSS_ENTRY* active = nullptr;
    bool added = false;
    BOOLEAN changed = FALSE;
    if (prvhPolicyGetActiveBssEntry(c, nullptr, &active, &set, &locked, TRUE, __func__) == STATUS_SUCCESS &&
        active != nullptr) {
        const MIB_BSS_KEY& k = active->key;
        if (std::memcmp(k.bssid, record.bssid, 6) == 0 && k.band == record.band && record.ssidLength == k.ssidLength &&
            k.ssidLength <= DOT11_SSID_MAX_LENGTH && std::memcmp(k.ssid, record.ssid, k.ssidLength) == 0) {
            // A local copy, so the list call does not work on a reference into the table's entry.
            const MIB_BSS_KEY key = k;
            if (excludeListAddExcludeReasons(&c->excludeList, flow, &key, record.reasons, &changed, &record) !=
                STATUS_SUCCESS)
                LOG_TRACE();
            // Says that the record named the active BSS; a failure of the list call is logged and
            // does not undo it.
            added = true;
        }
    }
    // The lookup can hold the lock even when it found no entry, so the release depends on locked
    // and not on the result.
    if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    if (!added) return NDIS_STATUS_FAILURE;
    hPolicyNotifyAppExcludeListChange(c, &record, changed);
    return hPolicySetRoamEvent(ROAM_EVENT_INVALIDATE_ACTIVE_ENTRY, c, flow, nullptr);
}

// A broadcast BSSID removes the given reasons by SSID; any other address removes them from that
// one BSS. In the second case the BSS entry's matching and priority are then worked out again,
// since the exclusion may have affected them.
HPOLICY_HANDLER(hPolicyRemoveExcludeEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_ZELVO_REMOVE_AP_FROM_EXCLUDE_LIST, &r);
    if (r == nullptr) return s;
    if (!adlIsSet(r->requestType)) return NDIS_STATUS_INVALID_OID;
    if (r->buffer == nullptr || r->length < sizeof(EXCLUDE_LIST_ENTRY)) return STATUS_WLAN_BAD_PARAMETER;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    if (c->excludeEnable != 1) return NDIS_STATUS_INVALID_OID;
    EXCLUDE_LIST_ENTRY record;
    std::memcpy(&record, r->buffer, sizeof record);
    // The SSID's length is the caller's: at most the field.
    const ULONG ssidLength = record.ssidLength <= DOT11_SSID_MAX_LENGTH ? record.ssidLength : DOT11_SSID_MAX_LENGTH;
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    BOOLEAN changed = FALSE;
    if (std::memcmp(record.bssid, kBroadcast, 6) == 0) {
        DOT11_SSID ssid{};
        ssid.uSSIDLength = ssidLength;
        std::memcpy(ssid.ucSSID, record.ssid, ssidLength);
        if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return NDIS_STATUS_FAILURE;
        excludeListClearListBySSID(&c->excludeList, flow, &ssid, record.reasons, &changed);
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        hPolicyNotifyAppExcludeListChange(c, &record, changed);
        return STATUS_SUCCESS;
    }
    // Starts zeroed, so SSID bytes past the length are zero and not leftovers.
    MIB_BSS_KEY key{};
    std::memcpy(key.bssid, record.bssid, 6);
    key.band = record.band;
    key.ssidLength = static_cast<UCHAR>(ssidLength);
    std::memcpy(key.ssid, record.ssid, ssidLength);
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return NDIS_STATUS_FAILURE;
    excludeListRemoveExcludeReasons(&c->excludeList, flow, &key, record.reasons, &changed);
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    hPolicyNotifyAppExcludeListChange(c, &record, changed);
    // The first lock was given up for the notification, so the entry is looked up again by key
    // under a new lock, with its own set.
    MIB_LOCK_SET again{};
    BOOLEAN locked = FALSE;
    NTSTATUS result = STATUS_SUCCESS;
    CONNECTION_POLICY* policy = nullptr;
    HMAC_BSS_ENTRY* entry = nullptr;
    prvhPolicyGetActivePolicyAndBssEntries(c, &key, &entry, nullptr, &policy, &again, &locked, TRUE, __func__);
    // Either may be missing, for instance when the BSS is no longer in the table. The reasons are
    // already removed, and the request still succeeds.
    if (policy != nullptr && entry != nullptr) {
        result = prvhPolicyUpdateBssEntryMatchingPriority(c, policy, entry, flow);
        // Computed after the matching update, so that it works from the refreshed entry.
        hPolicyMatchBlock(entry)->priority = prvhPolicyCalcBssEntryPriority(c, entry, nullptr);
    }
    if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &again, __func__);
    return result;
}

// The mask is the caller's and is used as given, so it can also name reasons the application did
// not set.
HPOLICY_HANDLER(hPolicyClearExcludeListEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_ZELVO_CLEAR_EXCLUDE_LIST, &r);
    if (r == nullptr) return s;
    if (!adlIsSet(r->requestType)) return NDIS_STATUS_INVALID_OID;
    if (r->buffer == nullptr || r->length <= 3) return STATUS_WLAN_BAD_PARAMETER;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    if (c->excludeEnable != 1) return NDIS_STATUS_INVALID_OID;
    ULONG mask = 0;
    std::memcpy(&mask, r->buffer, sizeof mask);
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    BOOLEAN changed = FALSE;
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return NDIS_STATUS_FAILURE;
    excludeListClearListByExcludeReasons(&c->excludeList, flow, mask, &changed);
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    hPolicyNotifyAppExcludeListChange(c, nullptr, changed);
    return STATUS_SUCCESS;
}

// ---- Rogue access points -------------------------------------------------------------------------
HPOLICY_HANDLER(hPolicyRogueStatusEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_MH_OID_CCX_RAP_STATUS, &r);
    if (r == nullptr) return s;
    if (!adlIsSet(r->requestType)) return NDIS_STATUS_INVALID_OID;
    if (r->bytesDone == nullptr || r->bytesNeeded == nullptr || r->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (r->length < sizeof(RAP_STATUS_REQUEST)) return NDIS_STATUS_INVALID_LENGTH;
    RAP_STATUS_REQUEST q;
    std::memcpy(&q, r->buffer, sizeof q);
    // Also bounds the shift below, which relies on a small status.
    if (q.status < 1 || q.status > kRogueMax) return NDIS_STATUS_INVALID_DATA;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    MIB_LOCK_SET set{};
    BOOLEAN locked = FALSE;
    HMAC_BSS_ENTRY* active = nullptr;
    if (q.status == kRogueReported) {
        const NTSTATUS found = prvhPolicyGetActiveBssEntry(c, nullptr, &active, &set, &locked, TRUE, __func__);
        // The entry found must also be the table's active key before a report is sent. The lock is
        // released first, so the transmission runs without it.
        const bool current = found == STATUS_SUCCESS && active != nullptr && mibBssTblIsActiveKey(c->bssTbl, &active->key);
        if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        // A report that failed is the application's failure, not a success.
        if (current) return hPolicyCcxTxRogueListAndFlush(c, flow);
        // Having no active BSS to report through counts as success; other lookup errors are passed
        // on.
        return found == STATUS_UNSUCCESSFUL ? STATUS_SUCCESS : found;
    }
    BOOLEAN changed = FALSE;
    if (q.status == kRogueClear) {
        set.bssTbl = c->bssTbl;
        if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return NDIS_STATUS_FAILURE;
        // Takes back the reason set by status 2 alone; those set by 1 and 3 stay.
        excludeListClearListByExcludeReasons(&c->excludeList, flow, kRogueReason2, &changed);
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        hPolicyNotifyAppExcludeListChange(c, nullptr, changed);
        return STATUS_SUCCESS;
    }
    // Status 1 gives 0x4, 2 gives 0x8 and 3 gives 0x10.
    const ULONG reason = 1u << (q.status + 1);
    CONNECTION_POLICY* policy = nullptr;
    bool terminate = false;
    MIB_BSS_KEY saved{};
    prvhPolicyGetActivePolicyAndBssActiveOrCandidate(c, &policy, nullptr, &active, TRUE, FALSE, &set, &locked, TRUE,
                                                     __func__);
    // The lookup's return value is not used; whether it took the lock decides if the work can go
    // on.
    if (!locked) return NDIS_STATUS_FAILURE;
    if (active != nullptr && std::memcmp(active->key.bssid, q.address, 6) == 0) {
        // Copied because the key is needed for the termination, after the lock is released and the
        // entry may no longer be used.
        saved = active->key;
        if (excludeListAddExcludeReasons(&c->excludeList, flow, &saved, reason, &changed, nullptr) != STATUS_SUCCESS)
            LOG_TRACE();
        terminate = true;
    } else if (policy != nullptr) {
        // The address is not the BSS in use, so the table is searched for it among networks with
        // the policy's SSID. Matches are excluded ahead of time, and the connection stays up.
        MIB_RECORD_ITERATOR* it = nullptr;
        if (mibBssTblGetAllRecords(c->bssTbl, 0, MIB_BSS_PORT_DEFAULT, &it, HPOLICY_SCRATCH_TAG) == STATUS_SUCCESS &&
            it != nullptr) {
            PVOID record = nullptr;
            for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS;
                 m = mibRecordIteratorMoveNext(it, &record)) {
                PVOID field = nullptr;
                if (mibBssTblGetFld(c->bssTbl, MIB_BSS_FLD_POLICY, record, &field) != STATUS_SUCCESS || field == nullptr)
                    break;
                const MIB_BSS_KEY key = static_cast<HMAC_BSS_ENTRY*>(field)->key;
                DOT11_SSID ssid{};
                ssid.uSSIDLength = key.ssidLength <= DOT11_SSID_MAX_LENGTH ? key.ssidLength : DOT11_SSID_MAX_LENGTH;
                std::memcpy(ssid.ucSSID, key.ssid, ssid.uSSIDLength);
                // The SSID must match too, so the same address under another network's name is
                // left alone. The walk goes on after a match, since one address can have several
                // records.
                if (std::memcmp(key.bssid, q.address, 6) == 0 && utilIsSsidEqual(&ssid, &policy->ssid)) {
                    if (excludeListAddExcludeReasons(&c->excludeList, flow, &key, reason, &changed, nullptr) !=
                        STATUS_SUCCESS)
                        LOG_TRACE();
                }
            }
            mibRecordIteratorFree(it);
        }
    }
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    hPolicyNotifyAppExcludeListChange(c, nullptr, changed);
    if (!terminate) return STATUS_SUCCESS;
    // The status is written before the termination, so it already gives the rogue as the cause
    // when the connection goes down.
    prvhPolicySetOrd(c, MIB_ORD_CONNECTION_STATUS, kConnStatusRogue);
    return prvhPolicyTerminateConnection(c, flow, TERM_REASON_POLICY_CHANGE, &saved);
}
