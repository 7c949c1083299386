// The legacy 802.11 OIDs the adaptation layer still passes to the policy
// (network types, configuration, the SSID) and the vendor application's
// private settings: BSS mode, protocol type and preference, band preference,
// current band, roaming aggressiveness, ad hoc mode, ATIM window, ad hoc
// channels and the association status word.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "hmac/hmacpolicymanager/hpolicyoid.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmacibssconnection/micnct.h"
#include "wvx/ndisoid.h"

namespace {

constexpr ULONG kConnStatusPhyChanged = 4;
// Room for three types: 4 bytes of count, 12 of types and the 4 extra that the reported size
// includes, so 20 is also the size reported for three.
constexpr ULONG kNetworkTypeListRoom = 20;      // NDIS_802_11_NETWORK_TYPE_LIST with three types
constexpr ULONG kNetworkTypeListReported = 8;  // the list's size with one type; each more adds 4
constexpr ULONG kConfigurationBytes = 32;       // NDIS_802_11_CONFIGURATION
constexpr ULONG kLegacySsidBytes = 36;          // NDIS_802_11_SSID
// The 2.4 GHz channels lie far below this line and the 5 GHz ones above it, so one comparison
// tells the band.
constexpr ULONG kFiveGhzFromKhz = 4000000;
// The ATIM window must stay below 256, while the beacon period may reach 65535, the largest value
// its USHORT field takes.
constexpr ULONG kAtimWindowLimit = 256, kBeaconPeriodMax = 0xFFFF;
constexpr ULONG kAdHocModeMax = 2, kAdHocProtectedOnly = 1, kAdHocNone = 2;
constexpr ULONG kPrivateBssModeIndependent = 0, kPrivateBssModeInfrastructure = 1, kPrivateBssModeFixedPeer = 4;
constexpr ULONG kChannel24Max = 14, kChannel52Max = 165;
constexpr ULONG kWmiOidClass = 0x50;  // the third byte of the NDIS 5.1 driver's WMI OIDs
constexpr USHORT kAssocActive = 0x80, kAssocNoActive = 0x40, kAssocMediaConnected = 0x20;

// NDIS_802_11_CONFIGURATION.
#pragma pack(push, 1)
struct POLICY_LEGACY_CONFIGURATION {
    ULONG length;
    ULONG beaconPeriod;
    ULONG atimWindow;
    ULONG dsConfig;  // kHz
    ULONG fhLength;
    ULONG hopPattern;
    ULONG hopSet;
    ULONG dwellTime;
};
struct POLICY_BAND_MODULATION {
    ULONG band;
    ULONG modulation;
};
#pragma pack(pop)
static_assert(sizeof(POLICY_LEGACY_CONFIGURATION) == kConfigurationBytes &&
              offsetof(POLICY_LEGACY_CONFIGURATION, fhLength) == 16);
static_assert(sizeof(POLICY_BAND_MODULATION) == 8);

// The cast holds only while the service header is the first member of the context.
POLICY_MANAGER_CONTEXT* prvContext(SERVICE_HEADER* s) { return reinterpret_cast<POLICY_MANAGER_CONTEXT*>(s); }

// The common end of the handlers that answer with one word: it checks the pointers and the length,
// copies the value and sets the counts. bytesDone is tested here, so callers need not do it.
NTSTATUS prvWriteWord(OID_REQUEST_BLOCK* r, ULONG value) {
    if (r->buffer == nullptr || r->bytesDone == nullptr) return NDIS_STATUS_FAILURE;
    if (r->length < sizeof value) return prvhPolicyOidTooShort(r, sizeof value);
    std::memcpy(r->buffer, &value, sizeof value);
    prvhPolicyOidCounts(r, sizeof value, sizeof value);
    return STATUS_SUCCESS;
}

// Callers must have checked that the buffer exists and holds 4 bytes. memcpy also copes with an
// unaligned buffer.
ULONG prvReadWord(const OID_REQUEST_BLOCK* r) {
    ULONG v = 0;
    std::memcpy(&v, r->buffer, sizeof v);
    return v;
}

// The WMI query rule of the set-only private OIDs.
NTSTATUS prvWmiQuery(OID_REQUEST_BLOCK* r) {
    // Only OIDs whose bits 16 to 23 are 0x50 may be queried, as in 0xFF500001; they get success
    // with no data, the rest an invalid-OID status.
    if (((r->oid >> 16) & 0xFF) != kWmiOidClass) return NDIS_STATUS_INVALID_OID;
    prvhPolicyOidCounts(r, 0, 0);
    return STATUS_SUCCESS;
}

void prvIndicateOidsUsed(POLICY_MANAGER_CONTEXT* c) {
    hmacAlMpIndicateStatusExWithPort(c->header.fp, ZELVO_EVENT_NDIS_WLAN_OIDS_USED, nullptr, 0, __func__, __LINE__, 0);
}

// A legacy setting made while the application drives the policy: it is told,
// and its data go.
void prvLegacySettingClearsApp(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow) {
    if (c->appOidsUsed != 1) return;
    prvIndicateOidsUsed(c);
    prvhPolicyClearAppsData(c, flow);
}

// The active BSS entry's key, network mode, band, protocol word and channel.
struct ActiveEntry {
    // While this is false the other fields are just zeros and must not be read as a band or a
    // mode.
    bool present = false;
    MIB_BSS_KEY key{};
    ULONG mode = 0;
    ULONG band = 0;
    ULONG protocol = 0;
    UCHAR channel = 0;
};
// Copies the fields out while the locks are held, so callers can go on working with them after the
// release; the entry pointer itself must not leave this function. The BSS may change or vanish
// afterwards, so the copy is a snapshot.
ActiveEntry prvActiveEntry(POLICY_MANAGER_CONTEXT* c) {
    ActiveEntry a;
    MIB_LOCK_SET set{};
    BOOLEAN locked = FALSE;
    HMAC_BSS_ENTRY* e = nullptr;
    if (prvhPolicyGetActiveBssEntry(c, nullptr, &e, &set, &locked, FALSE, __func__) == STATUS_SUCCESS &&
        e != nullptr) {
        a.present = true;
        a.key = e->key;
        a.mode = e->mode;
        a.band = e->key.band;
        a.protocol = e->ofdmClass;
        a.channel = e->channel;
    }
    // The release hangs on locked, not on the status, so locks taken by a lookup that found no
    // entry are given back too.
    if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    return a;
}

// The network type of a (band, modulation) pair: the first code.
ULONG prvNetworkType(ULONG band, ULONG modulation) {
    ULONG type = 0;
    // 1 is passed for every modulation but CCK, the any and undefined values included.
    utilBandToPhyCodes(band, modulation != POLICY_MODULATION_CCK ? 1 : 0, &type, nullptr);
    return type;
}

// The output pair is written only for types 1 to 4; others leave it untouched and return invalid
// data. Type 3 gives any modulation in the 2.4 GHz band, not OFDM alone.
NTSTATUS prvNetworkTypeToBandModulation(ULONG type, ULONG* band, ULONG* modulation) {
    switch (type) {
    case 1: *band = POLICY_BAND_24, *modulation = POLICY_MODULATION_CCK; return STATUS_SUCCESS;   // DS
    case 2: *band = POLICY_BAND_52, *modulation = POLICY_MODULATION_OFDM; return STATUS_SUCCESS;  // OFDM5
    case 3: *band = POLICY_BAND_24, *modulation = POLICY_ANY; return STATUS_SUCCESS;             // OFDM24
    case 4: *band = POLICY_ANY, *modulation = POLICY_ANY; return STATUS_SUCCESS;                 // Automode
    default: return NDIS_STATUS_INVALID_DATA;
    }
}

// Sends the context's current missed-beacon threshold down to the lower MAC. The two byte counts
// are only there for the call and are dropped.
NTSTATUS prvhPolicySetMissedBeaconsThreshold(POLICY_MANAGER_CONTEXT* c) {
    ULONG threshold = c->missedBeaconsThreshold, done = 0, needed = 0;
    return hmacAlPtSetInformation(c->header.fp, OID_ZWLAN_SET_BEACON_NOTIFICATION_THRESHOLD, &threshold,
                                  sizeof threshold, &done, &needed);
}

}  // namespace

// Has the lower MAC validate the IBSS channel(s) of the band and records them.
NTSTATUS prvhPolicySetIbssChannel(POLICY_MANAGER_CONTEXT* c, ULONG band, ULONG channel52, ULONG channel24) {
    if (band != POLICY_BAND_24 && band != POLICY_BAND_52 && band != POLICY_UNDEFINED) LOG_TRACE();
    // The check comes first, so the ordinals below are written only for channels that were
    // accepted; after a failure this function leaves them alone.
    const NTSTATUS s = prvhPolicySetIbssBandAccordingToEEPROM(c, band, channel52, channel24, TRUE);
    if (s != STATUS_SUCCESS) return s;
    // With a single band only that band's ordinal changes; POLICY_ANY writes both. For channel 6
    // at 2.4 GHz the 5.2 GHz value stays as it was.
    if (band == POLICY_BAND_24 || band == POLICY_ANY) prvhPolicySetLowerOrd(c, MIB_ORD_DOT11_CURRENT_CHANNEL, channel24);
    // This ordinal also takes the channel number as passed in, though its name speaks of a
    // frequency.
    if (band == POLICY_BAND_52 || band == POLICY_ANY)
        prvhPolicySetLowerOrd(c, MIB_ORD_DOT11_CURRENT_FREQUENCY, channel52);
    return STATUS_SUCCESS;
}

// ---- Legacy 802.11 -------------------------------------------------------------------------------
HPOLICY_HANDLER(hPolicyNetworkTypesSupported) {
    OID_REQUEST_BLOCK* r = nullptr;
    // When the helper leaves r null, s is the answer to give back; the other handlers here open in
    // the same way.
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_802_11_NETWORK_TYPES_SUPPORTED, &r);
    if (r == nullptr) return s;
    if (!adlIsGet(r->requestType)) return NDIS_STATUS_INVALID_OID;
    if (r->buffer == nullptr) return NDIS_STATUS_FAILURE;
    if (r->length < kNetworkTypeListRoom) return prvhPolicyOidTooShort(r, kNetworkTypeListRoom);
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    UTIL_NETWORK_TYPES types{};
    utilMapTypeKindToCode(prvhPolicyOrd(c, MIB_ORD_WIRELESS_MODE_BAND, POLICY_ANY),
                          prvhPolicyOrd(c, MIB_ORD_WIRELESS_MODE_PROTOCOL, POLICY_UNDEFINED), nullptr, &types);
    // The list's reported size counts one type more than it holds: the room
    // behind the types is zeroed.
    std::memset(r->buffer, 0, kNetworkTypeListRoom);
    // Copies the count and that many types; the room checked above covers a count of up to three.
    // For two types 12 bytes are copied, while the size reported is 8 + 2 * 4 = 16.
    std::memcpy(r->buffer, &types, sizeof(ULONG) * (1 + types.count));
    const ULONG reported = kNetworkTypeListReported + sizeof(ULONG) * types.count;
    prvhPolicyOidCounts(r, reported, reported);
    return STATUS_SUCCESS;
}

HPOLICY_HANDLER(hPolicyModulationAndBandEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_802_11_NETWORK_TYPE_IN_USE, &r);
    if (r == nullptr) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    if (adlIsGet(r->requestType)) {
        const ActiveEntry a = prvActiveEntry(c);
        const ULONG band = a.present ? a.band : prvhPolicyOrd(c, MIB_ORD_WIRELESS_MODE_BAND, POLICY_UNDEFINED);
        const ULONG modulation =
            a.present ? a.protocol : prvhPolicyOrd(c, MIB_ORD_WIRELESS_MODE_PROTOCOL, POLICY_UNDEFINED);
        return prvWriteWord(r, prvNetworkType(band, modulation));
    }
    if (!adlIsSet(r->requestType)) return NDIS_STATUS_INVALID_OID;
    prvLegacySettingClearsApp(c, flow);
    if (r->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (r->length < sizeof(ULONG)) return prvhPolicyOidTooShort(r, sizeof(ULONG));
    ULONG band = 0, modulation = 0;
    NTSTATUS w = prvNetworkTypeToBandModulation(prvReadWord(r), &band, &modulation);
    if (w != STATUS_SUCCESS) return w;
    // A type the table refuses returns before this, so the policy is asked only for types 1 to 4,
    // and the byte counts are set only on success.
    w = prvhPolicySetModulationAndBand(c, flow, band, modulation);
    if (w == STATUS_SUCCESS) prvhPolicyOidCounts(r, sizeof(ULONG), sizeof(ULONG));
    return w;
}

HPOLICY_HANDLER(hPolicy80211ConfigurationEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_802_11_CONFIGURATION, &r);
    if (r == nullptr) return s;
    if (r->buffer == nullptr) return NDIS_STATUS_INVALID_DATA;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    if (adlIsGet(r->requestType)) {
        if (r->length < kConfigurationBytes) return prvhPolicyOidTooShort(r, kConfigurationBytes);
        // prvActiveEntry has released its locks by the time the lower MAC is asked below.
        const ActiveEntry a = prvActiveEntry(c);
        POLICY_LEGACY_CONFIGURATION cfg;
        std::memcpy(&cfg, r->buffer, sizeof cfg);  // the hopping block's other fields stay as found
        ULONG channel = 0;
        if (a.present) {
            // An infrastructure BSS reports an ATIM window of 0, an independent one the lower
            // MAC's value, or 0 if that cannot be read. For a BSS in any other mode the query
            // fails.
            if (a.mode == POLICY_MODE_INFRASTRUCTURE) {
                cfg.atimWindow = 0;
            } else if (a.mode == POLICY_MODE_INDEPENDENT) {
                if (prvhPolicyLowerOrd(c, MIB_ORD_ATIM_WINDOW, &cfg.atimWindow) != STATUS_SUCCESS) cfg.atimWindow = 0;
            } else {
                return NDIS_STATUS_FAILURE;
            }
            if (prvhPolicyLowerOrd(c, MIB_ORD_BEACON_INTERVAL, &cfg.beaconPeriod) != STATUS_SUCCESS)
                cfg.beaconPeriod = 0;
            channel = a.channel;
        } else {
            cfg.atimWindow = 0;
            cfg.beaconPeriod = 0;
            // Without a BSS the channel for an independent network is reported: the one the
            // desired policy holds, or, if that is 0, the one the policy selects now.
            channel = c->desiredPolicy.ibssChannel;
            if (channel == 0) {
                ULONG band = POLICY_UNDEFINED;
                prvhPolicySelectIbssChannel(c, &band, &channel);
            }
        }
        // Channel 6 gives 2437000 kHz. A channel without a frequency gives 0, and the query then
        // fails before the caller's buffer is written.
        cfg.dsConfig = utilChannelToFrequency(channel);
        if (cfg.dsConfig == 0) return NDIS_STATUS_INVALID_DATA;
        cfg.length = kConfigurationBytes;
        cfg.fhLength = 0;
        std::memcpy(r->buffer, &cfg, sizeof cfg);
        prvhPolicyOidCounts(r, kConfigurationBytes, kConfigurationBytes);
        return STATUS_SUCCESS;
    }
    if (!adlIsSet(r->requestType)) return NDIS_STATUS_INVALID_OID;
    prvLegacySettingClearsApp(c, flow);
    if (r->length != kConfigurationBytes) return prvhPolicyOidTooShort(r, kConfigurationBytes);
    // While a BSS is active the request is returned as not handled, before the channel or the
    // desired policy is touched.
    if (prvActiveEntry(c).present) return STATUS_WLAN_NOT_HANDLED;
    POLICY_LEGACY_CONFIGURATION cfg;
    std::memcpy(&cfg, r->buffer, sizeof cfg);
    // 2437000 kHz gives channel 6 and the 2.4 GHz band, 5180000 kHz channel 36 and the 5.2 GHz
    // band. A result of 0 means that no channel has this frequency, and the request is refused.
    const ULONG channel = utilFrequencyToChannel(cfg.dsConfig);
    if (cfg.atimWindow >= kAtimWindowLimit || cfg.beaconPeriod > kBeaconPeriodMax || channel == 0)
        return NDIS_STATUS_INVALID_DATA;
    const ULONG band = cfg.dsConfig >= kFiveGhzFromKhz ? POLICY_BAND_52 : POLICY_BAND_24;
    // The lower MAC is asked with no lock held.
    const NTSTATUS w = prvhPolicySetIbssChannel(c, band, channel, channel);
    // A refusal leaves the desired policy as it was, since its fields are written only after the
    // lower MAC accepted the channel.
    if (w != STATUS_SUCCESS) return w;
    MIB_LOCK_SET set{};
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return NDIS_STATUS_FAILURE;
    // The four values belong to one request and change under one hold of the lock, so that a
    // reader holding it never sees a new channel with an old band.
    c->desiredPolicy.ibssChannel = channel;
    c->desiredPolicy.ibssBand = band;
    c->desiredPolicy.atimWindow = cfg.atimWindow;
    // The limit checked above makes this narrowing lossless.
    c->beaconPeriod = static_cast<USHORT>(cfg.beaconPeriod);
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    prvhPolicyOidCounts(r, kConfigurationBytes, kConfigurationBytes);
    return STATUS_SUCCESS;
}

HPOLICY_HANDLER(hPolicySsidGet) {
    OID_REQUEST_BLOCK* r = nullptr;
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_SSID_GET, &r);
    if (r == nullptr) return s;
    if (r->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    DOT11_SSID ssid{};
    // In the three states tested below no active BSS is looked up, and the answer is an empty SSID
    // with success, not an error.
    const ULONG state = prvhPolicyLockedState(c);
    if (state != POLICY_MANAGER_IDLE_WAIT_INIT && state != POLICY_MANAGER_POLICY_NOT_DEFINED &&
        state != POLICY_MANAGER_RADIO_OFF_POLICY_UNDEFINED) {
        const ActiveEntry a = prvActiveEntry(c);
        if (a.present) {
            // The key's length is cut to 32 before the copy; the bytes behind a shorter SSID stay
            // 0 from the initialisation.
            ssid.uSSIDLength = a.key.ssidLength <= DOT11_SSID_MAX_LENGTH ? a.key.ssidLength : DOT11_SSID_MAX_LENGTH;
            std::memcpy(ssid.ucSSID, a.key.ssid, ssid.uSSIDLength);
        }
    }
    if (r->length < kLegacySsidBytes) return prvhPolicyOidTooShort(r, kLegacySsidBytes);
    if (r->bytesDone == nullptr) return NDIS_STATUS_FAILURE;
    std::memcpy(r->buffer, &ssid, sizeof ssid);
    prvhPolicyOidCounts(r, kLegacySsidBytes, kLegacySsidBytes);
    return STATUS_SUCCESS;
}

// ---- Private settings ----------------------------------------------------------------------------
HPOLICY_HANDLER(hPolicyBssModeEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_ZELVO_BSS_MODE, &r);
    if (r == nullptr) return s;
    if (!adlIsSet(r->requestType)) return NDIS_STATUS_INVALID_OID;
    if (r->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (r->length < sizeof(ULONG)) return prvhPolicyOidTooShort(r, sizeof(ULONG));
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    const ULONG mode = prvReadWord(r);
    MIB_LOCK_SET set{};
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return NDIS_STATUS_FAILURE;
    // An unchanged mode ends here, with no connection ended and no new matching event.
    if (prvhPolicyOrd(c, MIB_ORD_DESIRED_BSS_TYPE, 0xFFFFFFFF) == mode) {
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        return STATUS_SUCCESS;
    }
    prvhPolicySetOrd(c, MIB_ORD_DESIRED_BSS_TYPE, mode);
    const ULONG state = c->state;
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    if (state == POLICY_MANAGER_POLICY_APPLIED) {
        const ActiveEntry a = prvActiveEntry(c);
        // An active BSS fits when its mode agrees with the new private code: with code 1 an
        // infrastructure BSS stays and an independent one is ended. A code other than 0, 1 and 4
        // fits every BSS and ends nothing.
        const bool fits = !a.present || (mode == kPrivateBssModeIndependent && a.mode == POLICY_MODE_INDEPENDENT) ||
                          (mode == kPrivateBssModeInfrastructure && a.mode == POLICY_MODE_INFRASTRUCTURE) ||
                          (mode == kPrivateBssModeFixedPeer && a.mode == POLICY_MODE_FIXED_PEER) ||
                          (mode != kPrivateBssModeIndependent && mode != kPrivateBssModeInfrastructure &&
                           mode != kPrivateBssModeFixedPeer);
        if (!fits) {
            prvhPolicySetOrd(c, MIB_ORD_CONNECTION_STATUS, kConnStatusPhyChanged);
            prvhPolicyTerminateConnection(c, flow, TERM_REASON_POLICY_CHANGE, &a.key);
        }
    }
    prvhPolicyOidCounts(r, sizeof(ULONG), sizeof(ULONG));
    // The new mode can change which BSSs match, so this event asks for the priorities to be
    // updated; the status of posting it is the request's result.
    return cfCreateAndPostEvent(flow, HMAC_EV_UPDATE_BSS_MATCHING_PRIORITY, 0, nullptr, 0);
}

HPOLICY_HANDLER(hPolicyProtocolTypeEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_ZELVO_PROTOCOL_TYPE, &r);
    if (r == nullptr) return s;
    if (!adlIsGet(r->requestType)) return NDIS_STATUS_INVALID_OID;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    ULONG band = prvhPolicyOrd(c, MIB_ORD_WIRELESS_MODE_BAND, POLICY_ANY);
    ULONG modulation = prvhPolicyOrd(c, MIB_ORD_WIRELESS_MODE_PROTOCOL, POLICY_ANY);
    if (prvhPolicyLockedState(c) == POLICY_MANAGER_POLICY_APPLIED) {
        const ActiveEntry a = prvActiveEntry(c);
        if (a.present) {
            // The active BSS can only lower the configured values. This relies on the order of the
            // codes, with POLICY_ANY above the single bands and modulations.
            if (a.band < band) band = a.band;
            if (a.protocol < modulation) modulation = a.protocol;
        }
    }
    ULONG type = 0;
    // The second output is asked for here, whereas prvNetworkType takes the first, so the two OIDs
    // can give different codes for the same pair.
    utilBandToPhyCodes(band, modulation != POLICY_MODULATION_CCK ? 1 : 0, nullptr, &type);
    return prvWriteWord(r, type);
}

HPOLICY_HANDLER(hPolicyAllowedProtocolsEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_ZELVO_PROTOCOL_PREFERENCE, &r);
    if (r == nullptr) return s;
    if (adlIsGet(r->requestType)) return prvWmiQuery(r);
    if (!adlIsSet(r->requestType)) return NDIS_STATUS_INVALID_OID;
    if (r->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (r->length < 2) return prvhPolicyOidTooShort(r, 2);
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    const auto* b = static_cast<const UCHAR*>(r->buffer);
    // Byte 0 is the modulation and byte 1 the band, the reverse of the argument order of
    // prvhPolicySetModulationAndBand below.
    const ULONG modulation = b[0], band = b[1];
    if (band > POLICY_ANY || modulation > POLICY_ANY) return NDIS_STATUS_INVALID_DATA;
    NTSTATUS w = prvhPolicySetModulationAndBand(c, flow, band, modulation);
    if (w == STATUS_SUCCESS) {
        prvhPolicyOidCounts(r, 2, 2);
        const POLICY_BAND_MODULATION changed{band, modulation};
        // Posted only when the policy took the pair; a failed post then becomes the request's
        // result although the setting stands.
        w = prvhPolicyPostCopy(flow, HMAC_EV_BAND_MODULATION_CHANGED, &changed, sizeof changed);
    }
    // The PHY masks follow the pair whatever the outcome.
    ULONG bits = 0;
    if (prvhPolicyModulationAndBandToPhyBitMask(modulation, band, &bits) != STATUS_SUCCESS) bits = 0;
    // Both masks change under one hold of the spin lock, so a reader that takes it sees them
    // agree.
    NdisAcquireSpinLock(&c->phyLock);
    c->swRadioPhyMask = bits;
    c->enabledPhyMask = bits;
    NdisReleaseSpinLock(&c->phyLock);
    return w;
}

HPOLICY_HANDLER(hPolicyPreferredProtocolEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_ZELVO_BAND_PREFERENCE, &r);
    if (r == nullptr) return s;
    if (adlIsGet(r->requestType)) return prvWmiQuery(r);
    if (!adlIsSet(r->requestType)) return NDIS_STATUS_INVALID_OID;
    if (r->bytesDone == nullptr || r->bytesNeeded == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (r->length < sizeof(ULONG)) return NDIS_STATUS_INVALID_LENGTH;
    if (r->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const auto value = static_cast<LONG>(prvReadWord(r));
    if (value >= 3 || value == -1) return NDIS_STATUS_INVALID_DATA;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    MIB_LOCK_SET set{};
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return NDIS_STATUS_FAILURE;
    // Only the stored preference changes: no event is posted and no connection is ended from here.
    c->preferredPhyCode = static_cast<ULONG>(value);
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    prvhPolicyOidCounts(r, sizeof(ULONG), sizeof(ULONG));
    return STATUS_SUCCESS;
}

HPOLICY_HANDLER(hPolicyCurrentBandEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_ZELVO_CURRENT_BAND, &r);
    if (r == nullptr) return s;
    // The exact length is demanded for a set and a query alike, so the later reads and writes of
    // the word need no further length test.
    if (r->length != sizeof(ULONG)) return prvhPolicyOidTooShort(r, sizeof(ULONG));
    if (r->buffer == nullptr) return NDIS_STATUS_INVALID_DATA;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    if (adlIsSet(r->requestType)) {
        const auto value = static_cast<LONG>(prvReadWord(r));
        if (value >= 3) return NDIS_STATUS_NOT_SUPPORTED;
        MIB_LOCK_SET set{};
        if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return NDIS_STATUS_FAILURE;
        c->desiredPolicy.desiredBand = static_cast<ULONG>(value);
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        return STATUS_SUCCESS;
    }
    return prvWriteWord(r, c->desiredPolicy.desiredBand);
}

HPOLICY_HANDLER(hPolicyRoamAggressivenessEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_ZELVO_ROAM_AGGRESSIVENESS, &r);
    if (r == nullptr) return s;
    if (r->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (r->length < sizeof(ULONG)) return prvhPolicyOidTooShort(r, sizeof(ULONG));
    if (adlIsGet(r->requestType)) {
        prvhPolicyOidCounts(r, 0, 0);
        return STATUS_SUCCESS;
    }
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    const NTSTATUS level = prvhPolicyConfigureRoamAggressiveness(c, prvReadWord(r));
    // The threshold is sent even when the level was refused, and after it, so it carries the value
    // the context holds by then.
    const NTSTATUS threshold = prvhPolicySetMissedBeaconsThreshold(c);
    // Success is 0, so the OR is 0 only when both steps succeeded. If both fail with different
    // codes, the result mixes their bits and may equal neither.
    return static_cast<NTSTATUS>(static_cast<ULONG>(level) | static_cast<ULONG>(threshold));
}

HPOLICY_HANDLER(hPolicyAdHocStatusEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_ZELVO_AD_HOC_CONNECTION, &r);
    if (r == nullptr) return s;
    if (r->length < sizeof(ULONG)) return prvhPolicyOidTooShort(r, sizeof(ULONG));
    if (r->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    if (adlIsGet(r->requestType)) {
        const ULONG mode = prvhPolicyOrd(c, MIB_ORD_ADHOC_MODE, 0);
        std::memcpy(r->buffer, &mode, sizeof mode);
        prvhPolicyOidCounts(r, sizeof mode, 0);
        return STATUS_SUCCESS;
    }
    if (!adlIsSet(r->requestType)) return NDIS_STATUS_INVALID_DATA;
    const ULONG mode = prvReadWord(r);
    if (mode > kAdHocModeMax) return NDIS_STATUS_INVALID_DATA;
    // Stored whether or not the active policy conflicts with it; the conflict only decides whether
    // that policy is invalidated below.
    prvhPolicySetOrd(c, MIB_ORD_ADHOC_MODE, mode);
    MIB_LOCK_SET set{};
    BOOLEAN locked = FALSE;
    // Mode 2 conflicts with every independent policy, mode 1 only with one whose unicast cipher is
    // 0, and mode 0 with none. The policy is read under the lock, so the finding is kept as a flag
    // for use after the release.
    bool conflict = false;
    if (const CONNECTION_POLICY* p = prvhPolicyGetActivePolicy(c, &set, &locked, TRUE, __func__); p != nullptr)
        conflict = p->infrastructureMode == POLICY_MODE_INDEPENDENT &&
                   (mode == kAdHocNone || (mode == kAdHocProtectedOnly && p->unicastCipher == 0));
    // Released before the policy is invalidated and the application told, so neither runs under
    // the locks taken here.
    if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    if (conflict) {
        prvhPolicyInvalidatePolicy(c, flow, TRUE, 1, TERM_REASON_RECONNECT);
        ULONG told = mode;
        hmacAlMpIndicateStatusExWithPort(c->header.fp, ZELVO_EVENT_AD_HOC_STATUS, &told, sizeof told, __func__,
                                         __LINE__, 0);
    }
    prvhPolicyOidCounts(r, sizeof(ULONG), 0);
    return STATUS_SUCCESS;
}

HPOLICY_HANDLER(hPolicyAtimWindowSize) {
    OID_REQUEST_BLOCK* r = nullptr;
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_ZELVO_ATIM_WINDOW_SIZE, &r);
    if (r == nullptr) return s;
    if (r->bytesDone == nullptr || r->bytesNeeded == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    if (adlIsGet(r->requestType)) {
        ULONG window = 0;
        // A query reads the window in force in the lower MAC, while a set goes into the desired
        // policy; a query right after a set can therefore still show the old value.
        if (prvhPolicyLowerOrd(c, MIB_ORD_ATIM_WINDOW, &window) != STATUS_SUCCESS) return NDIS_STATUS_FAILURE;
        return prvWriteWord(r, window);
    }
    if (!adlIsSet(r->requestType)) return NDIS_STATUS_INVALID_OID;
    // The value is read only from a buffer that holds it.
    if (r->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (r->length < sizeof(ULONG)) return prvhPolicyOidTooShort(r, sizeof(ULONG));
    // The desired policy's fields change under the lock the configuration OID takes for them.
    MIB_LOCK_SET set{};
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return NDIS_STATUS_FAILURE;
    c->desiredPolicy.atimWindow = prvReadWord(r);
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    prvhPolicyOidCounts(r, sizeof(ULONG), sizeof(ULONG));
    return STATUS_SUCCESS;
}

HPOLICY_HANDLER(hPolicyAdhocChannelsEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_ZELVO_ADHOC_CHANNELS, &r);
    if (r == nullptr) return s;
    if (adlIsGet(r->requestType)) return prvWmiQuery(r);
    if (!adlIsSet(r->requestType)) return NDIS_STATUS_INVALID_OID;
    if (r->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (r->length < 3) return prvhPolicyOidTooShort(r, 3);
    const auto* b = static_cast<const UCHAR*>(r->buffer);
    // The bytes are the 2.4 GHz channel, the 5.2 GHz channel and the band; the call below takes
    // the 5.2 GHz channel first.
    const ULONG channel24 = b[0], channel52 = b[1], band = b[2];
    // All three bytes are checked before anything is set: channels 6 and 36 with the 2.4 GHz band
    // pass, while 15 as the first byte is refused.
    if (band > POLICY_BAND_52 || channel24 > kChannel24Max || channel52 > kChannel52Max) {
        prvhPolicyOidCounts(r, 0, 3);
        return NDIS_STATUS_INVALID_DATA;
    }
    // A channel the lower MAC refuses shows only in the trace; the answer to the request is the
    // same.
    if (prvhPolicySetIbssChannel(prvContext(service), band, channel52, channel24) != STATUS_SUCCESS) LOG_TRACE();
    prvhPolicyOidCounts(r, 3, 3);
    return STATUS_SUCCESS;
}

HPOLICY_HANDLER(hPolicyAssociationStatusEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_ZELVO_ASSOCIATION_STATUS, &r);
    if (r == nullptr) return s;
    if (!adlIsGet(r->requestType)) return NDIS_STATUS_INVALID_DATA;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    bool active = false;
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, FALSE, __func__) == STATUS_SUCCESS) {
        MIB_BSS_KEY key{};
        // A failed lock leaves active false, so the word then says that no BSS is active.
        active = mibBssTblGetActiveKey(c->bssTbl, &key) == STATUS_SUCCESS;
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    }
    ULONG media = 0;
    if (mibOrdTblGet(c->ordTbl, MIB_ORD_MEDIA_CONNECT_STATUS, &media) != STATUS_SUCCESS) return NDIS_STATUS_FAILURE;
    if (r->length < sizeof(USHORT)) return prvhPolicyOidTooShort(r, sizeof(USHORT));
    if (r->buffer == nullptr || r->bytesDone == nullptr) return NDIS_STATUS_FAILURE;
    // Media status 0 means connected. An active BSS with the media connected gives 0x80 | 0x20 =
    // 0xA0; neither of them gives 0x40.
    const USHORT word = static_cast<USHORT>((active ? kAssocActive : kAssocNoActive) | (media == 0 ? kAssocMediaConnected : 0));
    std::memcpy(r->buffer, &word, sizeof word);
    prvhPolicyOidCounts(r, sizeof word, sizeof word);
    return STATUS_SUCCESS;
}
