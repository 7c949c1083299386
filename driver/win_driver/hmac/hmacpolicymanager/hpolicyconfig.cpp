// The policy's configuration: the registry loading, the roaming
// aggressiveness, the EEPROM's band, protocol and rates, the IBSS channel and
// band, the BSS entry of a network the station starts, policy resets, the
// value OIDs and the small shared utilities.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"

#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/utilphy.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "hmac/hmacpolicymanager/hpolicyoid.h"
#include "hmac/hmacsecurity/hmacsecurity.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "wvx/ndisoid.h"

namespace {

constexpr ULONG kAuthModeLimit = 9;
constexpr ULONG kConnectionPriorityFixedPeer = 4;
constexpr ULONG kRatesAllOfdm = 0xFF, kRatesAllCck = 0x0F;
constexpr ULONG kHtRatesAll = 0xFFFFFF;
constexpr ULONG kSafeModeOpenNone = 0x1, kSafeModeGso = 0x2;  // MIB_ORD_SAFE_MODE_ENABLED
constexpr ULONG kRateByteOfdm = 2, kRateByteCck = 3;
constexpr ULONG kCckBytesMask = 0xFF00FF00, kOfdmBytesMask = 0x00FF00FF;
constexpr ULONG kDeltaLimit = 100, kRssiDeltaLimit = 500;
constexpr ULONG kAdHocModeMax = 2;
constexpr ULONG kBeaconPeriodLimit = 0x10000;
constexpr ULONG kAggressivenessMax = 4;
constexpr LONG kAggressivenessBaseDbm = -72, kAggressivenessMiddle = 2;
constexpr LONG kShiftBound = 1000;
constexpr ULONG kHwPhy24 = 0x10, kHwPhy52 = 0x20;
constexpr ULONG kPhyMaskAll = 0x70, kPhyMask24 = 0x60;
constexpr UCHAR kFixedPeerBssid[6] = {0x00, 0xCC, 0xDD, 0xCC, 0xDD, 0x00};
constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr ULONG kBssidDigits = 12;
constexpr ULONG kPolicyCipherList[] = {4, 0x80010000, 2, 5, 1, 0x101, 0};
constexpr NTSTATUS kInvalidState = static_cast<NTSTATUS>(0xC0000184u);
constexpr ULONG kValueOidLength = sizeof(ULONG);
constexpr UCHAR kGroupBit = 0x01, kLocalBit = 0x02;
// The own network's entry: its RSSI, and the byte a received beacon leaves at
// the largest of the entry's RSSI samples.
constexpr LONG kOwnNetworkRssiDbm = -40;
constexpr UCHAR kOwnNetworkRssiSample = 55;
constexpr UCHAR kSsidListType = NDIS_OBJECT_TYPE_DEFAULT, kSsidListRevision = 1;

// NDIS encryption status to the DOT11 cipher.
ULONG prvCipherOfEncryptionStatus(ULONG status) {
    switch (status) {
    case 0:
    case 2:
        return 0x101;
    case 1:
        return 0;
    case 4:
    case 5:
        return 2;
    case 6:
    case 7:
        return 4;
    case 8:
    case 9:
        return 0x80010000;
    default:
        return 0;
    }
}

struct AggressivenessLevel {
    ULONG a, b, g, period, missed;
};
constexpr AggressivenessLevel kLevels[kAggressivenessMax + 1] = {
    {60, 10, 10, 30, 8}, {60, 10, 60, 20, 8}, {90, 20, 90, 15, 8}, {120, 55, 120, 10, 8}, {180, 55, 180, 5, 8},
};

// The weight of a criterion from its registry row.
struct WeightRow {
    ULONG criterion, row;
};
constexpr WeightRow kWeightRows[] = {
    {MATCHING_SSID, HMAC_REG_ROAMING_SSID_SCALE},
    {MATCHING_PREFERRED_PROTOCOL, HMAC_REG_ROAMING_PREFERRED_BAND_SCALE},
    {MATCHING_EXCLUDE, HMAC_REG_ROAMING_SOFT_EXCLUDE_SCALE},
    {MATCHING_RSSI, HMAC_REG_ROAMING_RSSI_SCALE},
    {MATCHING_ESTIMATED_THROUGHPUT, HMAC_REG_ROAMING_THROUGHPUT_SCALE},
    {MATCHING_QOS, HMAC_REG_ROAMING_QOS_SCALE},
};

// Values copied from their rows as they are (a failed read keeps the old one).
struct PlainRow {
    ULONG row;
    ULONG POLICY_MANAGER_CONTEXT::*field;
};
constexpr PlainRow kPlainRows[] = {
    {HMAC_REG_ROAMING_PER_THRESHOLD, &POLICY_MANAGER_CONTEXT::perThreshold},
    {HMAC_REG_ROAM_MIN_TX_RATE_A, &POLICY_MANAGER_CONTEXT::minTxRateThresholdA},
    {HMAC_REG_ROAM_MIN_TX_RATE_B, &POLICY_MANAGER_CONTEXT::minTxRateThresholdB},
    {HMAC_REG_ROAM_MIN_TX_RATE_G, &POLICY_MANAGER_CONTEXT::minTxRateThresholdG},
    {HMAC_REG_ROAM_RATE_PERIOD, &POLICY_MANAGER_CONTEXT::txRateMeasurementPeriodSec},
    {HMAC_REG_CONTINUOUS_MISSED_BEACONS, &POLICY_MANAGER_CONTEXT::missedBeaconsThreshold},
    {HMAC_REG_ROAM_IDLE_TIMEOUT, &POLICY_MANAGER_CONTEXT::roamIdleTimeoutSec},
    {HMAC_REG_ROAM_SCAN_TOO_OLD, &POLICY_MANAGER_CONTEXT::roamScanTooOldSec},
    {HMAC_REG_ROAM_MOVING_RSSI_DELTA, &POLICY_MANAGER_CONTEXT::roamMovingRssiDelta},
    {HMAC_REG_ROAMING_TRIGGER_CHICKEN_BITS, &POLICY_MANAGER_CONTEXT::roamTriggerMask},
    {HMAC_REG_AP_SELECTION_CHICKEN_BITS, &POLICY_MANAGER_CONTEXT::apSelectionMask},
};
// Those kept only within their limit.
struct BoundedRow {
    ULONG row;
    ULONG limit;
    ULONG POLICY_MANAGER_CONTEXT::*field;
};
constexpr BoundedRow kBoundedRows[] = {
    {HMAC_REG_ROAMING_RATE_DELTA, kDeltaLimit, &POLICY_MANAGER_CONTEXT::roamRateDelta},
    {HMAC_REG_ROAMING_THROUGHPUT_DELTA, kDeltaLimit, &POLICY_MANAGER_CONTEXT::roamThroughputDelta},
    {HMAC_REG_ROAMING_THROUGHPUT_TRIGGER, kDeltaLimit, &POLICY_MANAGER_CONTEXT::roamThroughputTrigger},
    {HMAC_REG_ROAMING_RSSI_DELTA, kRssiDeltaLimit, &POLICY_MANAGER_CONTEXT::roamRssiDelta},
};

bool prvRead(POLICY_MANAGER_CONTEXT* c, ULONG row, ULONG* value) {
    return mibRegTblGet(c->regTbl, row, value) == STATUS_SUCCESS;
}

bool prvReadString(POLICY_MANAGER_CONTEXT* c, ULONG row, const char** text, ULONG* length) {
    char* t = nullptr;
    ULONG n = 0;
    if (mibRegStrTblGet(c->regStrTbl, row, &t, &n) != STATUS_SUCCESS || t == nullptr) return false;
    ULONG used = 0;
    while (used < n && t[used] != 0) ++used;
    *text = t;
    *length = used;
    return true;
}

int prvHexDigit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

ULONG prvDeriveCapabilityRates(POLICY_MANAGER_CONTEXT* c, ULONG band, ULONG protocol) {
    ULONG rates = c->supportedRates;
    if (band == POLICY_BAND_52) {
        rates &= ~kCckBytesMask;
    } else if (protocol == 0) {
        rates &= ~kOfdmBytesMask;
    }
    return rates;
}

// The required part of the loading; a failed read ends it.
bool prvLoadRequired(POLICY_MANAGER_CONTEXT* c) {
    CONNECTION_POLICY& p = c->desiredPolicy;
    const char* text = nullptr;
    ULONG length = 0;
    if (!prvReadString(c, HMAC_REG_STR_CONFIGURATION_NAME, &text, &length)) return false;
    std::memset(p.configurationName, 0, sizeof p.configurationName);
    std::memcpy(p.configurationName, text, length < POLICY_NAME_LEN ? length : POLICY_NAME_LEN - 1);
    if (!prvReadString(c, HMAC_REG_STR_MANDATORY_BSSID, &text, &length)) return false;
    std::memset(p.desiredBssids, 0, sizeof p.desiredBssids);
    if (!prvhPolicyParseBssid(text, length, p.desiredBssids[0]))
        std::memcpy(p.desiredBssids[0], kBroadcast, sizeof kBroadcast);
    p.desiredBssidCount = 1;
    ULONG v = 0;
    if (!prvRead(c, HMAC_REG_DESIRED_AUTHENTICATION_MODE, &v)) return false;
    if (v < kAuthModeLimit) p.authMode = v;
    if (!prvRead(c, HMAC_REG_DESIRED_CIPHER, &v)) return false;
    const ULONG cipher = prvCipherOfEncryptionStatus(v);
    p.unicastCipher = hSecIsKnownDot11CipherAlgo(cipher) ? cipher : 0;
    std::memset(p.cipherList, 0, sizeof p.cipherList);
    p.cipherCount = 1;
    p.cipherWritten = 1;
    if (!prvReadString(c, HMAC_REG_STR_DESIRED_SSID, &text, &length)) return false;
    if (length <= DOT11_SSID_MAX_LENGTH) {
        std::memset(p.ssid.ucSSID, 0, sizeof p.ssid.ucSSID);
        std::memcpy(p.ssid.ucSSID, text, length);
        p.ssid.uSSIDLength = length;
    }
    prvhPolicyClearAccumulatedSsid(c);
    if (!prvRead(c, HMAC_REG_CONNECTION_PRIORITY, &v)) return false;
    prvhPolicySetOrd(c, MIB_ORD_DESIRED_BSS_TYPE, v);
    p.infrastructureMode = v == kConnectionPriorityFixedPeer ? POLICY_MODE_FIXED_PEER : POLICY_MODE_INFRASTRUCTURE;
    if (!prvRead(c, HMAC_REG_DESIRED_PORT_TYPE, &v)) return false;
    ULONG band = 0;
    if (!prvRead(c, HMAC_REG_BAND_TYPE, &band)) return false;
    prvhPolicySetOrd(c, MIB_ORD_WIRELESS_MODE_BAND, band);
    c->preferredPhyCode = prvRead(c, HMAC_REG_PREF_BAND, &v) ? v : POLICY_UNDEFINED;
    if (!prvRead(c, HMAC_REG_DESIRED_BAND, &v)) return false;
    p.desiredBand = v;
    return true;
}

void prvLoadOptional(POLICY_MANAGER_CONTEXT* c) {
    CONNECTION_POLICY& p = c->desiredPolicy;
    ULONG v = 0;
    const ULONG band = prvhPolicyOrd(c, MIB_ORD_WIRELESS_MODE_BAND, POLICY_ANY);
    const ULONG protocol = prvRead(c, HMAC_REG_MODULATION_TYPE, &v) ? v : POLICY_ANY;
    prvhPolicySetOrd(c, MIB_ORD_WIRELESS_MODE_PROTOCOL, protocol);
    ULONG enabled = 0;
    if (prvhPolicyModulationAndBandToPhyBitMask(protocol, band, &enabled) == STATUS_SUCCESS)
        prvhPolicySetOrd(c, MIB_ORD_ENABLED_PHY_MASK, enabled);
    ULONG recommended = 0;
    prvRead(c, HMAC_REG_RECOMMENDED_BAND, &recommended);
    p.ibssBand = ((recommended != 0 && band != 0) || band == POLICY_BAND_52) ? POLICY_BAND_52 : POLICY_BAND_24;
    prvhPolicySetOrd(c, MIB_ORD_IBSS_BAND, p.ibssBand);
    c->ibssBandCaps = p.ibssBand;
    p.ibssChannel = 0;
    if (prvRead(c, HMAC_REG_FIXED_SUPPORTED_RATES, &v) && v != 0) {
        c->supportedRates = ((v >> 4) << (8 * kRateByteOfdm)) | ((v & 0xF) << (8 * kRateByteCck));
    } else {
        c->supportedRates = (kRatesAllOfdm << (8 * kRateByteOfdm)) | (kRatesAllCck << (8 * kRateByteCck));
    }
    if (prvRead(c, HMAC_REG_IEEE11N_MODE, &v)) c->htEnabled = static_cast<UCHAR>(v);
    if (c->htEnabled == 1) prvhPolicySetHT(c);
    if (prvRead(c, HMAC_REG_RECOMMENDED_ATIM_WINDOW, &v)) p.atimWindow = v;
    if (prvRead(c, HMAC_REG_EXCLUDE_ENABLE, &v)) c->excludeEnable = c->excludeEnableSetting = static_cast<UCHAR>(v);
    if (prvRead(c, HMAC_REG_ROGUE_ENABLE, &v)) p.rogueMode = v == 1 ? 3 : 0;
    prvhPolicyExcludeListLoadSettings(&c->excludeList, c->regTbl);
    for (const BoundedRow& r : kBoundedRows)
        if (prvRead(c, r.row, &v) && v <= r.limit) c->*r.field = v;
    if (prvRead(c, HMAC_REG_ROAMING_RSSI_THRESHOLD, &v) && v <= kRssiDeltaLimit)
        c->roamRssiThreshold = -static_cast<LONG>(v);
    for (const PlainRow& r : kPlainRows)
        if (prvRead(c, r.row, &v)) c->*r.field = v;
    if (prvRead(c, HMAC_REG_1X_ENABLE, &v)) p.dot1xEnable = static_cast<UCHAR>(v);
    for (const WeightRow& r : kWeightRows)
        if (prvRead(c, r.row, &v)) c->matchingWeights[r.criterion] = static_cast<LONG>(v);
    ULONG adHoc = 0;
    if (!prvRead(c, HMAC_REG_DISABLE_AD_HOC, &adHoc) || adHoc > kAdHocModeMax) adHoc = 0;
    prvhPolicySetOrd(c, MIB_ORD_ADHOC_MODE, adHoc);
}

}  // namespace

// ---- Text values ----------------------------------------------------------------------------------
BOOLEAN prvhPolicyParseBssid(const char* text, ULONG length, UCHAR bssid[6]) {
    // Exactly 12 hexadecimal digits; anything else counts as no BSSID.
    if (text == nullptr || length != kBssidDigits) return FALSE;
    UCHAR out[6] = {};
    for (ULONG i = 0; i < kBssidDigits; ++i) {
        const int d = prvHexDigit(text[i]);
        if (d < 0) return FALSE;
        out[i / 2] = static_cast<UCHAR>((out[i / 2] << 4) | d);
    }
    std::memcpy(bssid, out, sizeof out);
    return TRUE;
}

LONG prvhPolicyParseShift(const char* text, ULONG length) {
    if (text == nullptr || length == 0) return 0;
    ULONG i = 0;
    const bool negative = text[0] == '-';
    if (negative) i = 1;
    LONG value = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > kShiftBound) {
            value = kShiftBound;
            break;
        }
    }
    return negative ? -value : value;
}

// ---- Policy records -------------------------------------------------------------------------------
void prvhPolicyInitUndefPolicy(CONNECTION_POLICY* p) {
    if (p == nullptr) {
        LOG_TRACE();
        return;
    }
    const ULONG cipher = p->unicastCipher, written = p->cipherWritten, count = p->cipherCount;
    ULONG list[POLICY_MAX_CIPHERS];
    std::memcpy(list, p->cipherList, sizeof list);
    std::memset(p, 0, sizeof *p);
    p->unicastCipher = cipher;
    p->cipherWritten = written;
    std::memcpy(p->cipherList, list, sizeof list);
    p->cipherCount = count;
    p->infrastructureMode = POLICY_MODE_INFRASTRUCTURE;
    std::memcpy(p->desiredBssids[0], kBroadcast, sizeof kBroadcast);
    p->flags |= POLICY_FLAG_UNDEFINED;
    p->desiredBssidCount = 1;
    p->desiredBand = POLICY_ANY;
}

void prvhPolicyInitUndefPolicySavingProprietarySettings(CONNECTION_POLICY* p) {
    if (p == nullptr) {
        LOG_TRACE();
        return;
    }
    const ULONG atim = p->atimWindow;
    prvhPolicyInitUndefPolicy(p);
    p->atimWindow = atim;
}

NTSTATUS prvhPolicySetAccumulatedSsidOrdinal(POLICY_MANAGER_CONTEXT* c, const DOT11_SSID* ssid) {
    return mibOrdVarLenTblSetLocked(c->mib, MIB_VORD_ACCUMULATED_SSID, sizeof *ssid, ssid);
}

NTSTATUS prvhPolicyClearAccumulatedSsid(POLICY_MANAGER_CONTEXT* c) {
    const DOT11_SSID empty{};
    return prvhPolicySetAccumulatedSsidOrdinal(c, &empty);
}

// ---- Registry -------------------------------------------------------------------------------------
NTSTATUS prvhPolicyGetRegistryParameters(CURRENT_FLOW*, POLICY_MANAGER_CONTEXT* c) {
    MIB_LOCK_SET set{};
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (!prvLoadRequired(c)) {
        LOG_TRACE();
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        return STATUS_UNSUCCESSFUL;
    }
    prvLoadOptional(c);
    c->beaconMissMultiplier = 1;
    ULONG v = 0;
    const bool beaconRead = prvRead(c, HMAC_REG_RECOMMENDED_BEACON_INTERVAL, &v);
    if (beaconRead && v < kBeaconPeriodLimit) c->beaconPeriod = static_cast<USHORT>(v);
    CONNECTION_POLICY& p = c->desiredPolicy;
    if (p.infrastructureMode == POLICY_MODE_FIXED_PEER) {
        static constexpr UCHAR kZero[6] = {};
        if (std::memcmp(p.desiredBssids[0], kZero, 6) == 0 || std::memcmp(p.desiredBssids[0], kBroadcast, 6) == 0) {
            std::memcpy(p.desiredBssids[0], kFixedPeerBssid, sizeof kFixedPeerBssid);
            p.desiredBssidCount = 1;
        }
        ULONG channel = 0;
        if (prvRead(c, p.ibssBand == POLICY_BAND_52 ? HMAC_REG_RECOMMENDED_CHANNEL_52 : HMAC_REG_RECOMMENDED_CHANNEL_24,
                    &channel))
            p.ibssChannel = channel;
    }
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    return beaconRead ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS prvhPolicyConfigureRoamAggressiveness(POLICY_MANAGER_CONTEXT* c, ULONG level) {
    if (level > kAggressivenessMax) {
        LOG_TRACE();
        prvhPolicySetOrd(c, MIB_ORD_ROAM_AGGRESSIVENESS, c->txRateMeasurementPeriodSec);
        return STATUS_NOT_SUPPORTED;
    }
    ULONG manual = 0;
    prvRead(c, HMAC_REG_ROAM_MANUAL_THRESHOLDS, &manual);
    if (manual != 1) {
        ULONG coefficient = 5;
        prvRead(c, HMAC_REG_ROAMING_RSSI_THRESHOLD_COEFF, &coefficient);
        const char* text = nullptr;
        ULONG length = 0;
        const LONG shift = prvReadString(c, HMAC_REG_STR_ROAMING_RSSI_THRESHOLD_SHIFT, &text, &length)
                               ? prvhPolicyParseShift(text, length)
                               : 0;
        MIB_LOCK_SET set{};
        if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) == STATUS_SUCCESS) {
            const AggressivenessLevel& l = kLevels[level];
            c->roamRssiThreshold = (static_cast<LONG>(level) - kAggressivenessMiddle) * static_cast<LONG>(coefficient) +
                                   shift + kAggressivenessBaseDbm;
            c->minTxRateThresholdA = l.a;
            c->minTxRateThresholdB = l.b;
            c->minTxRateThresholdG = l.g;
            c->txRateMeasurementPeriodSec = l.period;
            c->missedBeaconsThreshold = l.missed;
            prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        }
    }
    prvhPolicySetOrd(c, MIB_ORD_ROAM_AGGRESSIVENESS, c->txRateMeasurementPeriodSec);
    return STATUS_SUCCESS;
}

// ---- The EEPROM's capabilities --------------------------------------------------------------------
NTSTATUS prvhPolicySetEEPROMPhyState(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW*) {
    ULONG hw = 0;
    const NTSTATUS s = prvhPolicyLowerOrd(c, MIB_ORD_HW_PHY_MASK, &hw);
    if (s != STATUS_SUCCESS) return s;
    ULONG mask = (hw & kHwPhy52) != 0 ? kPhyMaskAll : kPhyMask24;
    if ((hw & kHwPhy24) == 0) {
        LOG_TRACE();
        mask &= ~kPhyMask24;
    }
    prvhPolicySetOrd(c, MIB_ORD_EEPROM_PHY_MASK, mask);
    return STATUS_SUCCESS;
}

NTSTATUS prvhPolicySetProtocolAccordingToEEPROM(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG band,
                                                ULONG protocol, ULONG* outBand, ULONG* outProtocol) {
    ULONG hw = 0;
    NTSTATUS s = prvhPolicyLowerOrd(c, MIB_ORD_HW_PHY_MASK, &hw);
    if (s != STATUS_SUCCESS) return s;
    const ULONG oldBand = prvhPolicyOrd(c, MIB_ORD_WIRELESS_MODE_BAND, POLICY_UNDEFINED);
    const ULONG oldProtocol = prvhPolicyOrd(c, MIB_ORD_WIRELESS_MODE_PROTOCOL, POLICY_UNDEFINED);
    ULONG newBand = POLICY_UNDEFINED, newProtocol = POLICY_UNDEFINED;
    if ((hw & kHwPhy24) != 0 && (hw & kHwPhy52) != 0) {
        if (band == POLICY_UNDEFINED) LOG_TRACE();
        newBand = band;
        newProtocol = protocol;
    } else if ((hw & kHwPhy24) != 0 && (band == POLICY_BAND_24 || band == POLICY_ANY)) {
        newBand = POLICY_BAND_24;
        newProtocol = protocol;
    } else {
        LOG_TRACE();
    }
    if (outBand != nullptr) *outBand = newBand;
    if (outProtocol != nullptr) *outProtocol = newProtocol;
    if ((s = mibOrdTblSet(c->ordTbl, MIB_ORD_WIRELESS_MODE_BAND, newBand)) != STATUS_SUCCESS) return s;
    if ((s = mibOrdTblSet(c->ordTbl, MIB_ORD_WIRELESS_MODE_PROTOCOL, newProtocol)) != STATUS_SUCCESS) return s;
    if (newProtocol != oldProtocol) {
        ULONG ht = 1;
        if (prvhPolicyLowerOrd(c, MIB_ORD_HT_MODE, &ht) != STATUS_SUCCESS) ht = 1;
        prvhPolicySetLowerOrd(c, MIB_ORD_HT_MODE, (ht != 0 && newProtocol != 0) ? 1 : 0);
    }
    ULONG rates[2] = {};
    USHORT length = sizeof rates[0];
    s = hmacAlPtQueryOrdinal(c->header.fp, MIB_ORD_OPERATIONAL_RATES, 0, rates, &length);
    if (s != STATUS_SUCCESS) return s;
    const ULONG derived = prvDeriveCapabilityRates(c, newBand, newProtocol);
    const bool ratesChanged = derived != rates[0];
    if (ratesChanged) {
        rates[0] = derived;
        rates[1] = 0;
        s = hmacAlPtSetOrdinal(c->header.fp, MIB_ORD_OPERATIONAL_RATES, 0, rates, sizeof rates);
        if (s != STATUS_SUCCESS) return s;
    }
    s = prvhPolicySetLowerOrd(c, MIB_ORD_HT_RATES, c->htRates);
    if (s != STATUS_SUCCESS) return s;
    if (newBand != oldBand || newProtocol != oldProtocol || ratesChanged)
        cfCreateAndPostEvent(flow, HMAC_EV_UPDATE_BSS_MATCHING_PRIORITY, 0, nullptr, 0);
    return STATUS_SUCCESS;
}

// ---- IBSS band and channel ------------------------------------------------------------------------
void prvhPolicySelectIbssChannel(POLICY_MANAGER_CONTEXT* c, ULONG* band, ULONG* channel) {
    const ULONG b = prvhPolicyOrd(c, MIB_ORD_WIRELESS_MODE_BAND, POLICY_UNDEFINED);
    const ULONG i = prvhPolicyOrd(c, MIB_ORD_IBSS_BAND, POLICY_UNDEFINED);
    ULONG current = 0, frequency = 0;
    if (i == POLICY_BAND_52 && b != POLICY_BAND_24) {
        prvhPolicyLowerOrd(c, MIB_ORD_DOT11_CURRENT_FREQUENCY, &frequency);
        *band = POLICY_BAND_52;
        *channel = frequency;
    } else if (i == POLICY_BAND_24 && b != POLICY_BAND_52) {
        prvhPolicyLowerOrd(c, MIB_ORD_DOT11_CURRENT_CHANNEL, &current);
        *band = POLICY_BAND_24;
        *channel = current;
    } else if (c->ibssBandCaps == POLICY_ANY) {
        if (b == POLICY_BAND_24) {
            prvhPolicyLowerOrd(c, MIB_ORD_DOT11_CURRENT_CHANNEL, &current);
            *band = b;
            *channel = current;
        } else if (b == POLICY_ANY || b == POLICY_UNDEFINED) {
            *band = b;
            *channel = 0;
        } else {
            prvhPolicyLowerOrd(c, MIB_ORD_DOT11_CURRENT_FREQUENCY, &frequency);
            *band = b;
            *channel = frequency;
        }
    } else {
        *band = POLICY_UNDEFINED;
        *channel = 0;
    }
}

// ---- Rates -----------------------------------------------------------------------------------------
ULONG prvhPolicyDeriveCapabilityRates(POLICY_MANAGER_CONTEXT* c, ULONG band, ULONG protocol) {
    return prvDeriveCapabilityRates(c, band, protocol);
}

NTSTATUS prvhPolicySetHT(POLICY_MANAGER_CONTEXT* c) {
    ULONG v = 0;
    c->htRates = prvRead(c, HMAC_REG_FIXED_SUPPORTED_HT_RATES, &v) && v != 0 ? v : kHtRatesAll;
    if (prvRead(c, HMAC_REG_DUPLICATE_RATE_SUPPORTED, &v)) prvhPolicySetOrd(c, MIB_ORD_HT_POLICY, v);
    return STATUS_SUCCESS;
}

// ---- Small utilities ------------------------------------------------------------------------------
void prvhPolicyClearAppsData(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow) {
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;  // the exclusion list's entries live in the BSS table
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return;
    c->desiredPolicy.flags |= POLICY_FLAG_UNDEFINED;
    c->desiredPolicy.rogueMode = 0;
    std::memset(c->desiredPolicy.configurationName, 0, sizeof c->desiredPolicy.configurationName);
    BOOLEAN changed = FALSE;
    excludeListClearListByExcludeReasons(&c->excludeList, flow, ~EXCLUDE_REASON_OS, &changed);
    c->appOidsUsed = 0;
    prvhPolicySetOrd(c, MIB_ORD_POLICY_APP_FLAG, 0);
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    prvhPolicyClearAccumulatedSsid(c);
    hPolicyNotifyAppExcludeListChange(c, nullptr, changed);
}

NTSTATUS prvhPolicySetExtStaOpState(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG state, ULONG status) {
    if (state == 0) {
        prvhPolicySetOrd(c, MIB_ORD_CONNECTION_STATUS, status);
        // The clear runs later, after the state below: its closing indications must still go out.
        // The indication machine clears the flag under the policy's lock.
        MIB_LOCK_SET set{};
        if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) == STATUS_SUCCESS) {
            if (prvhPolicyOrd(c, MIB_ORD_EXTSTA_STATE, 0) == 1) c->extStaLeaving = 1;
            prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        }
        hmacPolicyIndicationsPostCradEvent(c, flow, CRAD_EVENT_CLEAR_INDICATIONS, nullptr);
    }
    const NTSTATUS s = mibOrdTblSet(c->ordTbl, MIB_ORD_EXTSTA_STATE, state);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

HPOLICY_HANDLER(hPolicyAccumulateAuthModeEvent) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(ULONG))
        return STATUS_WLAN_BAD_PARAMETER;
    if (event->id != HMAC_EV_ACCUMULATE_AUTH_MODE) return STATUS_UNSUCCESSFUL;
    auto* c = reinterpret_cast<POLICY_MANAGER_CONTEXT*>(service);
    std::memcpy(&c->desiredPolicy.authMode, event->payload, sizeof(ULONG));
    return STATUS_SUCCESS;
}

// The security service's algorithm lists just applied (null: not changed),
// each {header, count, total, u32 ids}.
HPOLICY_HANDLER(hPolicyAccumulateAuthCipherAlgoList) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (event->payload == nullptr || event->length < sizeof(AUTH_CIPHER_LISTS) ||
        event->id != HMAC_EV_ACCUMULATE_AUTH_CIPHER_ALGO_LIST)
        return NDIS_STATUS_FAILURE;
    const auto* l = static_cast<const AUTH_CIPHER_LISTS*>(event->payload);
    constexpr ULONG kCountAt = 4, kIdsAt = 12;
    auto count = [&](const void* list) {
        ULONG n = 0;
        if (list != nullptr) std::memcpy(&n, static_cast<const UCHAR*>(list) + kCountAt, sizeof n);
        return n;
    };
    auto id = [&](const void* list, ULONG i) {
        ULONG v = 0;
        std::memcpy(&v, static_cast<const UCHAR*>(list) + kIdsAt + i * sizeof v, sizeof v);
        return v;
    };
    if (count(l->authentication) > 1 || count(l->unicast) > 1 || count(l->multicast) > POLICY_MAX_CIPHERS)
        return NDIS_STATUS_FAILURE;
    ULONG type = 0;
    const bool auth = l->authentication != nullptr && count(l->authentication) == 1;
    if (auth && Dot11AuthAlgorithmToZelvoAuthenticationType(id(l->authentication, 0), &type) != STATUS_SUCCESS)
        return NDIS_STATUS_FAILURE;
    auto* c = reinterpret_cast<POLICY_MANAGER_CONTEXT*>(service);
    MIB_LOCK_SET set{};
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return NDIS_STATUS_FAILURE;
    if (auth) c->desiredPolicy.authMode = type;
    if (l->unicast != nullptr && count(l->unicast) == 1) {
        c->desiredPolicy.unicastCipher = id(l->unicast, 0);
        c->desiredPolicy.cipherWritten = 1;
        // The open-none cipher asks for safe mode: allowed only by the setting.
        if (c->desiredPolicy.unicastCipher == HSEC_CIPHER_OPEN_NONE) {
            const ULONG safe = prvhPolicyOrd(c, MIB_ORD_SAFE_MODE_ENABLED, 0);
            ULONG allowed = 0;
            if ((safe & kSafeModeOpenNone) != 0) {
                LOG_TRACE();
            } else if (!prvRead(c, HMAC_REG_GSO_ALLOWED, &allowed) || allowed == 0) {
                prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
                return NDIS_STATUS_FAILURE;
            } else {
                prvhPolicySetOrd(c, MIB_ORD_SAFE_MODE_ENABLED, safe | kSafeModeGso);
            }
        }
    }
    if (l->multicast != nullptr) {
        const ULONG n = count(l->multicast);
        std::memset(c->desiredPolicy.cipherList, 0, sizeof c->desiredPolicy.cipherList);
        for (ULONG i = 0; i < n; ++i) c->desiredPolicy.cipherList[i] = id(l->multicast, i);
        c->desiredPolicy.cipherCount = n;
    }
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    return STATUS_SUCCESS;
}

HPOLICY_HANDLER(hPolicyAccumulateEncrStatusEvent) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(ULONG))
        return STATUS_WLAN_BAD_PARAMETER;
    if (event->id != HMAC_EV_ACCUMULATE_ENCR_STATUS) return STATUS_UNSUCCESSFUL;
    auto* c = reinterpret_cast<POLICY_MANAGER_CONTEXT*>(service);
    MIB_LOCK_SET set{};
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    std::memcpy(&c->desiredPolicy.unicastCipher, event->payload, sizeof(ULONG));
    c->desiredPolicy.cipherWritten = 1;
    std::memset(c->desiredPolicy.cipherList, 0, sizeof c->desiredPolicy.cipherList);
    std::memcpy(c->desiredPolicy.cipherList, kPolicyCipherList, sizeof kPolicyCipherList);
    c->desiredPolicy.cipherCount = sizeof kPolicyCipherList / sizeof kPolicyCipherList[0];
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    return STATUS_SUCCESS;
}

NTSTATUS prvhPolicySetAppOidsUsed(POLICY_MANAGER_CONTEXT* c, ULONG value) {
    if (c == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    c->appOidsUsed = static_cast<UCHAR>(value);
    return mibOrdTblSet(c->ordTbl, MIB_ORD_POLICY_APP_FLAG, value & 0xFF);
}

// ---- Reload defaults ------------------------------------------------------------------------------
HPOLICY_HANDLER(hPolicyDot11ReloadDefaults) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (event->id != HMAC_EV_DOT11_RELOAD_DEFAULTS) return STATUS_UNSUCCESSFUL;
    auto* c = reinterpret_cast<POLICY_MANAGER_CONTEXT*>(service);
    if (prvhPolicyGetRegistryParameters(flow, c) != STATUS_SUCCESS) LOG_TRACE();
    const NTSTATUS s = prvhPolicySetProtocolAccordingToEEPROM(
        c, flow, prvhPolicyOrd(c, MIB_ORD_WIRELESS_MODE_BAND, POLICY_UNDEFINED),
        prvhPolicyOrd(c, MIB_ORD_WIRELESS_MODE_PROTOCOL, POLICY_UNDEFINED), nullptr, nullptr);
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    CONNECTION_POLICY& p = c->desiredPolicy;
    const ULONG rogueMode = p.rogueMode;
    char name[POLICY_NAME_LEN];
    std::memcpy(name, p.configurationName, sizeof name);
    prvhPolicyInitUndefPolicySavingProprietarySettings(&p);
    p.rogueMode = rogueMode;
    std::memcpy(p.configurationName, name, sizeof name);
    BOOLEAN changed = FALSE;
    excludeListClearListByExcludeReasons(&c->excludeList, flow, EXCLUDE_REASON_OS, &changed);
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    prvhPolicyClearAccumulatedSsid(c);
    hPolicyNotifyAppExcludeListChange(c, nullptr, changed);
    return s;
}

// ---- Value OIDs -----------------------------------------------------------------------------------
namespace {

// A 4-byte value OID under the policy lock (with the variable-length table);
// `set` refuses or stores, `get` gives the value.
template <typename Get, typename Set>
NTSTATUS prvValueOid(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event, ULONG id, Get get, Set set) {
    OID_REQUEST_BLOCK* r = nullptr;
    NTSTATUS s = hPolicyOidRequest(service, flow, event, id, &r);
    if (r == nullptr) return s;
    auto* c = reinterpret_cast<POLICY_MANAGER_CONTEXT*>(service);
    if (!adlIsGet(r->requestType) && !adlIsSet(r->requestType)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    s = hPolicyDot11LengthRule(r, kValueOidLength);
    if (s != STATUS_SUCCESS) return s;
    MIB_LOCK_SET locks{};
    locks.ordVarLenTbl = c->ordVarLenTbl;
    if (prvhPolicyAquireMibAndPolicyLock(c, &locks, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    ULONG value = 0;
    if (adlIsGet(r->requestType)) {
        value = get(c);
        std::memcpy(r->buffer, &value, sizeof value);
        s = STATUS_SUCCESS;
    } else {
        std::memcpy(&value, r->buffer, sizeof value);
        s = set(c, value);
    }
    prvhPolicyReleaseMibAndPolicyLock(c, &locks, __func__);
    hPolicyDot11Complete(r, s, kValueOidLength);
    return s;
}

}  // namespace

HPOLICY_HANDLER(hPolicyBeaconPeriodEvent) {
    return prvValueOid(
        service, flow, event, HMAC_EV_OID_DOT11_BEACON_PERIOD,
        [](POLICY_MANAGER_CONTEXT* c) { return ULONG{c->beaconPeriod}; },
        [](POLICY_MANAGER_CONTEXT* c, ULONG v) {
            if (prvhPolicyOrd(c, MIB_ORD_EXTSTA_STATE, 0) == 1) return kInvalidState;
            c->beaconPeriod = static_cast<USHORT>(v & 0xFFFF);
            return NTSTATUS{STATUS_SUCCESS};
        });
}

HPOLICY_HANDLER(hPolicyDetectionThreshold) {
    return prvValueOid(
        service, flow, event, HMAC_EV_OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD,
        [](POLICY_MANAGER_CONTEXT* c) { return c->unreachableThresholdMs; },
        [](POLICY_MANAGER_CONTEXT* c, ULONG v) {
            c->unreachableThresholdMs = v;
            return NTSTATUS{STATUS_SUCCESS};
        });
}

// ---- The channel of an own network ----------------------------------------------------------------
namespace {

// The lower MAC's answer for a channel of a band: STATUS_SUCCESS with the
// usable channel, else STATUS_UNSUCCESSFUL.
NTSTATUS prvDfsChannel(POLICY_MANAGER_CONTEXT* c, ULONG band, ULONG channel, POLICY_DFS_CHANNEL_REQUEST* out) {
    POLICY_DFS_CHANNEL_REQUEST r{};
    r.band = band;
    r.channel = static_cast<USHORT>(channel);
    ULONG done = 0, needed = 0;
    if (hmacAlPtQueryInformation(c->header.fp, OID_ZWLAN_DFS_CHANNEL, &r, sizeof r, &done, &needed) != STATUS_SUCCESS ||
        r.status != 0) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    if (out != nullptr) *out = r;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS prvhPolicyGetIbssChannelBand(POLICY_MANAGER_CONTEXT* c) {
    if (c == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    ULONG band = POLICY_UNDEFINED, channel = 0;
    MIB_LOCK_SET set{};
    BOOLEAN locked = FALSE;
    if (const CONNECTION_POLICY* p = prvhPolicyGetActivePolicy(c, &set, &locked, TRUE, __func__)) {
        band = p->ibssBand;
        channel = p->ibssChannel & 0xFF;
    }
    if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    if (channel == 0) prvhPolicySelectIbssChannel(c, &band, &channel);
    NdisAcquireSpinLock(&c->policyLock);
    c->ibssBand = POLICY_UNDEFINED;
    c->ibssChannel = 0;
    NdisReleaseSpinLock(&c->policyLock);
    POLICY_DFS_CHANNEL_REQUEST r{};
    if (prvDfsChannel(c, band, channel, &r) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    NdisAcquireSpinLock(&c->policyLock);
    c->ibssBand = r.band;
    c->ibssChannel = static_cast<UCHAR>(r.channel);
    NdisReleaseSpinLock(&c->policyLock);
    return STATUS_SUCCESS;
}

NTSTATUS prvhPolicySetIbssBandAccordingToEEPROM(POLICY_MANAGER_CONTEXT* c, ULONG band, ULONG channel52,
                                                ULONG channel24, BOOLEAN record) {
    if (c == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (band > POLICY_ANY) return NDIS_STATUS_INVALID_DATA;
    if ((band == POLICY_BAND_52 || band == POLICY_ANY) &&
        prvDfsChannel(c, POLICY_BAND_52, channel52, nullptr) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    if ((band == POLICY_BAND_24 || band == POLICY_ANY) &&
        prvDfsChannel(c, POLICY_BAND_24, channel24, nullptr) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    if (record) prvhPolicySetOrd(c, MIB_ORD_IBSS_BAND, band);
    return STATUS_SUCCESS;
}

// A locally administered unicast address from the adapter's vendor part and
// the up-time; no BSSID when the address cannot be read.
NTSTATUS prvhPolicyCreateBssid(POLICY_MANAGER_CONTEXT* c, UCHAR bssid[6]) {
    if (c == nullptr || bssid == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    UCHAR address[6] = {};
    ULONG written = 0, needed = 0;
    if (hmacAlPtQueryInformation(c->header.fp, OID_DOT11_CURRENT_ADDRESS, address, sizeof address, &written,
                                 &needed) != STATUS_SUCCESS ||
        written < sizeof address) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    LARGE_INTEGER upTime;
    NdisGetSystemUpTimeEx(&upTime);
    const auto ms = static_cast<ULONG>(upTime.QuadPart);
    bssid[0] = static_cast<UCHAR>((address[0] & ~kGroupBit) | kLocalBit);
    bssid[1] = address[1];
    bssid[2] = address[2];
    bssid[3] = static_cast<UCHAR>(ms >> 24);
    bssid[4] = static_cast<UCHAR>(ms >> 16);
    bssid[5] = static_cast<UCHAR>(ms >> 8);
    return STATUS_SUCCESS;
}

namespace {

// The own network's entry, new for the key: its SSID element, RSSI, channel,
// kind and beacon interval (the BSS and variable-length locks held).
NTSTATUS prvFillOwnEntry(POLICY_MANAGER_CONTEXT* c, HMAC_BSS_ENTRY* e, const MIB_BSS_KEY& key,
                         const CONNECTION_POLICY& p, ULONG protocol) {
    constexpr ULONG kFixed = sizeof e->fixedFields;
    e->beaconLength = kFixed;
    e->ownNetwork = 1;
    e->rssi = kOwnNetworkRssiSample;
    e->linkRssi = kOwnNetworkRssiDbm;
    UCHAR* ssid = e->beaconBody + kFixed;
    ssid[0] = UTIL_IE_ID_SSID;
    ssid[1] = static_cast<UCHAR>(key.ssidLength);
    std::memcpy(ssid + UTIL_IE_HEADER, key.ssid, key.ssidLength);
    if (utilAppendAnIePtrIntoIeDesc(nullptr, &e->ieMap[utilIeSlotOfId(UTIL_IE_ID_SSID)], ssid) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    e->beaconLength += UTIL_IE_HEADER + key.ssidLength;
    e->key = key;
    e->channel = static_cast<UCHAR>(p.ibssChannel);
    e->mode = p.infrastructureMode;
    e->ofdmClass = protocol != 0 ? 1 : 0;
    constexpr ULONG kBeaconIntervalAt = 8;
    std::memcpy(e->fixedFields + kBeaconIntervalAt, &c->beaconPeriod, sizeof c->beaconPeriod);
    std::memcpy(e->beaconBody + kBeaconIntervalAt, &c->beaconPeriod, sizeof c->beaconPeriod);
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    e->updateTime = static_cast<ULONGLONG>(now.QuadPart);
    e->missCount = 0;
    if (p.infrastructureMode == POLICY_MODE_FIXED_PEER) {
        std::memcpy(e->sourceAddress, key.bssid, sizeof e->sourceAddress);
        e->htPresent = e->htAssociated = c->htEnabled;
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS prvhPolicyCreateBssEntry(CURRENT_FLOW*, POLICY_MANAGER_CONTEXT* c, MIB_BSS_KEY* out) {
    if (c == nullptr || out == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const ULONG protocol = prvhPolicyOrd(c, MIB_ORD_WIRELESS_MODE_PROTOCOL, 0);
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    BOOLEAN locked = FALSE;
    CONNECTION_POLICY* p = prvhPolicyGetActivePolicy(c, &set, &locked, FALSE, __func__);
    auto finish = [&](NTSTATUS s) {
        if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        return s;
    };
    if (p == nullptr) return finish(STATUS_UNSUCCESSFUL);
    MIB_BSS_KEY key{};
    std::memcpy(key.bssid, p->desiredBssids[0], sizeof key.bssid);
    if (p->infrastructureMode == POLICY_MODE_FIXED_PEER) {
        key.band = p->ibssBand;
    } else {
        if (std::memcmp(key.bssid, kBroadcast, sizeof kBroadcast) == 0) {
            // The address is read from the lower MAC: not under the tables' locks.
            prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
            locked = FALSE;
            const NTSTATUS s = prvhPolicyCreateBssid(c, key.bssid);
            if (s != STATUS_SUCCESS) return s;
            set = MIB_LOCK_SET{};
            set.bssTbl = c->bssTbl;
            p = prvhPolicyGetActivePolicy(c, &set, &locked, FALSE, __func__);
            if (p == nullptr) return finish(STATUS_UNSUCCESSFUL);
        }
        if (c->ibssBand == POLICY_UNDEFINED || c->ibssChannel == 0) return finish(STATUS_UNSUCCESSFUL);
        p->ibssChannel = c->ibssChannel;
        p->ibssBand = c->ibssBand;
        key.band = c->ibssBand;
    }
    if (p->ssid.uSSIDLength > DOT11_SSID_MAX_LENGTH) return finish(STATUS_UNSUCCESSFUL);
    key.ssidLength = p->ssid.uSSIDLength;
    std::memcpy(key.ssid, p->ssid.ucSSID, key.ssidLength);
    mibBssTblDelete(set.bssTbl, &key, nullptr);
    UtilUpdateApCountOrdinal(set.bssTbl, c->ordTbl);
    UCHAR isNew = 0;
    PVOID record = nullptr, field = nullptr;
    if (mibBssTblAdd(set.bssTbl, &key, 0, MIB_BSS_PORT_DEFAULT, &isNew, &record) != STATUS_SUCCESS ||
        mibBssTblGetFld(set.bssTbl, MIB_BSS_FLD_POLICY, record, &field) != STATUS_SUCCESS || field == nullptr) {
        LOG_TRACE();
        return finish(STATUS_UNSUCCESSFUL);
    }
    UtilUpdateApCountOrdinal(set.bssTbl, c->ordTbl);
    const NTSTATUS s = prvFillOwnEntry(c, static_cast<HMAC_BSS_ENTRY*>(field), key, *p, protocol);
    if (s == STATUS_SUCCESS) *out = key;
    return finish(s);
}

// ---- Accumulated desired-SSID list ----------------------------------------------------------------
NTSTATUS hUtilPolicySetAccumulatedDesiredSsidList(DOT11_SSID* record, ULONG* flags, const POLICY_DOT11_SSID_LIST* list) {
    if (record == nullptr || flags == nullptr || list == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const NDIS_OBJECT_HEADER& h = list->head.header;
    if (h.Type != kSsidListType || h.Revision == 0 || h.Size < sizeof *list) {
        LOG_TRACE();
        return NDIS_STATUS_INVALID_DATA;
    }
    if (list->head.numOfEntries > 1) {
        LOG_TRACE();
        return NDIS_STATUS_INVALID_LENGTH;
    }
    DOT11_SSID ssid{};
    bool noSsid = false, dummy = false;
    if (list->head.numOfEntries == 1) {
        if (list->ssid.uSSIDLength > DOT11_SSID_MAX_LENGTH) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        ssid.uSSIDLength = list->ssid.uSSIDLength;
        std::memcpy(ssid.ucSSID, list->ssid.ucSSID, ssid.uSSIDLength);
        dummy = utilIsDummySsid(&ssid);
    } else {
        ssid.uSSIDLength = sizeof UTIL_DUMMY_SSID;
        std::memcpy(ssid.ucSSID, UTIL_DUMMY_SSID, sizeof UTIL_DUMMY_SSID);
        noSsid = true;
    }
    *record = ssid;
    *flags = noSsid ? (*flags | POLICY_FLAG_NO_SSID) : (*flags & ~POLICY_FLAG_NO_SSID);
    *flags = dummy ? (*flags | POLICY_FLAG_DUMMY_SSID) : (*flags & ~POLICY_FLAG_DUMMY_SSID);
    return STATUS_SUCCESS;
}

NTSTATUS hUtilPolicyQueryAccumulatedDesiredSsidList(const DOT11_SSID* record, ULONG flags, POLICY_DOT11_SSID_LIST* list) {
    if (record == nullptr || list == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    list->head.header = NDIS_OBJECT_HEADER{kSsidListType, kSsidListRevision, static_cast<USHORT>(sizeof *list)};
    const bool none = (flags & POLICY_FLAG_NO_SSID) != 0;
    if (!none) {
        list->ssid.uSSIDLength = record->uSSIDLength;
        std::memcpy(list->ssid.ucSSID, record->ucSSID, sizeof list->ssid.ucSSID);
    }
    list->head.numOfEntries = list->head.totalNumOfEntries = none ? 0 : 1;
    return STATUS_SUCCESS;
}
