/*
 * Routes operating-system OID requests to the upper MAC and hands late answers back to NDIS. An
 * NDIS 6 request is unpacked into an OID_REQUEST_BLOCK and goes to the tunnel, to the diagnostic
 * handler or through the tables. The ADL_CONTEXT, which adlInit must have hung on the adapter
 * first, remembers the request being answered and the one answered with PENDING, so that a
 * completion, which names no request, can find it. Under WVX_NDIS5 the NDIS 6 entry and completion
 * are left out.
 */
#include "adloid.h"

#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/osregistry.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "miniport/ndis60/miniportmanager60.h"


// The public OIDs the NDIS 6 binding hands to the upper MAC.
const ADL_OID_ENTRY ADL_NDIS6_OID_TABLE[] = {
    ADL_OID_ROW(OID_DOT11_NIC_POWER_STATE),
    ADL_OID_ROW(OID_DOT11_CURRENT_PHY_ID),
    ADL_OID_ROW(OID_DOT11_HARDWARE_PHY_STATE),
    ADL_OID_ROW(OID_DOT11_CIPHER_DEFAULT_KEY_ID),
    ADL_OID_ROW(OID_DOT11_CIPHER_DEFAULT_KEY),
    ADL_OID_ROW(OID_DOT11_CIPHER_KEY_MAPPING_KEY),
    ADL_OID_ROW(OID_DOT11_UNICAST_USE_GROUP_ENABLED),
    ADL_OID_ROW(OID_DOT11_PMKID_LIST),
    ADL_OID_ROW(OID_DOT11_PRIVACY_EXEMPTION_LIST),
    ADL_OID_ROW(OID_DOT11_EXCLUDE_UNENCRYPTED),
    ADL_OID_ROW(OID_DOT11_DESIRED_BSS_TYPE),
    ADL_OID_ROW(OID_DOT11_DESIRED_SSID_LIST),
    ADL_OID_ROW(OID_DOT11_DESIRED_BSSID_LIST),
    ADL_OID_ROW(OID_DOT11_DESIRED_PHY_LIST),
    ADL_OID_ROW(OID_DOT11_ACTIVE_PHY_LIST),
    ADL_OID_ROW(OID_DOT11_CONNECT_REQUEST),
    ADL_OID_ROW(OID_DOT11_DISCONNECT_REQUEST),
    ADL_OID_ROW(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM),
    ADL_OID_ROW(OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM),
    ADL_OID_ROW(OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM),
    ADL_OID_ROW(OID_DOT11_FLUSH_BSS_LIST),
    ADL_OID_ROW(OID_DOT11_IBSS_PARAMS),
    ADL_OID_ROW(OID_DOT11_QOS_PARAMS),
    ADL_OID_ROW(OID_DOT11_ENUM_ASSOCIATION_INFO),
    ADL_OID_ROW(OID_DOT11_ENUM_BSS_LIST),
    ADL_OID_ROW(OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST),
    ADL_OID_ROW(OID_DOT11_SCAN_REQUEST),
    ADL_OID_ROW(OID_DOT11_RESET_REQUEST),
    ADL_OID_ROW(OID_DOT11_STATISTICS),
    ADL_OID_ROW(OID_DOT11_MULTICAST_LIST),
    ADL_OID_ROW(OID_DOT11_BEACON_PERIOD),
    ADL_OID_ROW(OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD),
    ADL_OID_ROW(OID_DOT11_RTS_THRESHOLD),
    ADL_OID_ROW(OID_DOT11_FRAGMENTATION_THRESHOLD),
    ADL_OID_ROW(OID_DOT11_MEDIA_STREAMING_ENABLED),
    ADL_OID_ROW(OID_DOT11_CURRENT_TX_POWER_LEVEL),
    ADL_OID_ROW(OID_DOT11_CURRENT_CHANNEL),
    ADL_OID_ROW(OID_DOT11_CURRENT_FREQUENCY),
    ADL_OID_ROW(OID_DOT11_REG_DOMAINS_SUPPORT_VALUE),
    ADL_OID_ROW(OID_DOT11_CURRENT_REG_DOMAIN),
    ADL_OID_ROW(OID_DOT11_AUTO_CONFIG_ENABLED),
    ADL_OID_ROW(OID_DOT11_POWER_MGMT_REQUEST),
    ADL_OID_ROW(OID_DOT11_OPERATION_MODE_CAPABILITY),
    ADL_OID_ROW(OID_DOT11_CURRENT_OPERATION_MODE),
    ADL_OID_ROW(OID_DOT11_SUPPORTED_DATA_RATES_VALUE),
    ADL_OID_ROW(OID_DOT11_OPERATIONAL_RATE_SET),
    ADL_OID_ROW(OID_DOT11_SUPPORTED_PHY_TYPES),
    ADL_OID_ROW(OID_DOT11_EXTSTA_CAPABILITY),
    ADL_OID_ROW(OID_DOT11_DATA_RATE_MAPPING_TABLE),
    ADL_OID_ROW(OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR),
    ADL_OID_ROW(OID_DOT11_SUPPORTED_MULTICAST_ALGORITHM_PAIR),
    ADL_OID_ROW(OID_DOT11_CURRENT_ADDRESS),
    ADL_OID_ROW(OID_DOT11_MPDU_MAX_LENGTH),
    ADL_OID_ROW(OID_DOT11_PERMANENT_ADDRESS),
    ADL_OID_RENAMED(OID_DOT11_MAXIMUM_LIST_SIZE, OID_802_3_MAXIMUM_LIST_SIZE),
    ADL_OID_ROW(OID_DOT11_SAFE_MODE_ENABLED),
    ADL_OID_ROW(OID_DOT11_HIDDEN_NETWORK_ENABLED),
    ADL_GENERAL_OID_ROWS
    {0, 0, ""},
};

// No public OID of the NDIS 6 binding is answered by a translation handler.
const ADL_TRANSFORM_ENTRY ADL_NDIS6_TRANSFORM_TABLE[] = {
    {0, nullptr, ""},
};

// Unlike the lookup tables, this list has no zero row at its end, so a reader must go by
// ADL_SUPPORTED_OID_COUNT. Adding an OID here gives it no row in ADL_NDIS6_OID_TABLE.
const NDIS_OID ADL_SUPPORTED_OID_LIST[] = {
    OID_GEN_SUPPORTED_LIST, OID_GEN_HARDWARE_STATUS, OID_GEN_MEDIA_SUPPORTED,
    OID_GEN_MEDIA_IN_USE, OID_GEN_MAXIMUM_LOOKAHEAD, OID_GEN_MAXIMUM_FRAME_SIZE,
    OID_GEN_LINK_SPEED, OID_GEN_TRANSMIT_BUFFER_SPACE, OID_GEN_RECEIVE_BUFFER_SPACE,
    OID_GEN_TRANSMIT_BLOCK_SIZE, OID_GEN_RECEIVE_BLOCK_SIZE, OID_GEN_VENDOR_ID,
    OID_GEN_VENDOR_DESCRIPTION, OID_GEN_CURRENT_PACKET_FILTER, OID_GEN_CURRENT_LOOKAHEAD,
    OID_GEN_DRIVER_VERSION, OID_GEN_MAXIMUM_TOTAL_SIZE, OID_GEN_MAC_OPTIONS,
    OID_GEN_MEDIA_CONNECT_STATUS, OID_GEN_MAXIMUM_SEND_PACKETS, OID_GEN_VENDOR_DRIVER_VERSION,
    OID_GEN_PHYSICAL_MEDIUM, OID_GEN_XMIT_OK, OID_GEN_RCV_OK, OID_GEN_XMIT_ERROR,
    OID_GEN_RCV_ERROR, OID_GEN_RCV_NO_BUFFER, OID_802_3_PERMANENT_ADDRESS,
    OID_802_3_CURRENT_ADDRESS, OID_802_3_MULTICAST_LIST, OID_802_3_MAXIMUM_LIST_SIZE,
    OID_802_3_RCV_ERROR_ALIGNMENT, OID_802_3_XMIT_ONE_COLLISION, OID_802_3_XMIT_MORE_COLLISIONS,
    OID_PNP_CAPABILITIES, OID_PNP_SET_POWER, OID_PNP_QUERY_POWER, OID_PNP_ADD_WAKE_UP_PATTERN,
    OID_PNP_REMOVE_WAKE_UP_PATTERN, OID_PNP_WAKE_UP_PATTERN_LIST, OID_PNP_ENABLE_WAKE_UP,
    OID_802_11_BSSID, OID_802_11_SSID, OID_802_11_NETWORK_TYPES_SUPPORTED,
    OID_802_11_NETWORK_TYPE_IN_USE, OID_802_11_RSSI, OID_802_11_TEST,
    OID_802_11_INFRASTRUCTURE_MODE, OID_802_11_FRAGMENTATION_THRESHOLD, OID_802_11_RTS_THRESHOLD,
    OID_802_11_SUPPORTED_RATES, OID_802_11_CONFIGURATION, OID_802_11_ADD_WEP,
    OID_802_11_REMOVE_WEP, OID_802_11_DISASSOCIATE, OID_802_11_POWER_MODE, OID_802_11_BSSID_LIST,
    OID_802_11_AUTHENTICATION_MODE, OID_802_11_PRIVACY_FILTER, OID_802_11_BSSID_LIST_SCAN,
    OID_802_11_WEP_STATUS, OID_802_11_RELOAD_DEFAULTS, OID_802_11_ADD_KEY, OID_802_11_REMOVE_KEY,
    OID_802_11_ASSOCIATION_INFORMATION, OID_802_11_CAPABILITY,
    OID_DOT11_OPERATION_MODE_CAPABILITY, OID_DOT11_CURRENT_OPERATION_MODE,
    OID_DOT11_SUPPORTED_DATA_RATES_VALUE, OID_DOT11_OPERATIONAL_RATE_SET,
    OID_DOT11_EXTSTA_CAPABILITY, OID_DOT11_RESET_REQUEST, OID_DOT11_DATA_RATE_MAPPING_TABLE,
    OID_DOT11_CURRENT_ADDRESS, ADL_OID_NIC_POWER_STATE, OID_DOT11_POWER_MGMT_REQUEST,
    OID_DOT11_PMKID_LIST, OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR,
    OID_DOT11_SUPPORTED_MULTICAST_ALGORITHM_PAIR, OID_DOT11_CIPHER_DEFAULT_KEY_ID,
    OID_DOT11_CIPHER_DEFAULT_KEY, OID_DOT11_CIPHER_KEY_MAPPING_KEY,
    OID_DOT11_UNICAST_USE_GROUP_ENABLED, OID_DOT11_HARDWARE_PHY_STATE,
    OID_DOT11_DESIRED_SSID_LIST, OID_DOT11_CONNECT_REQUEST, OID_DOT11_DISCONNECT_REQUEST,
    OID_DOT11_DESIRED_BSS_TYPE, OID_DOT11_ENUM_BSS_LIST, OID_DOT11_ENUM_ASSOCIATION_INFO,
    OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM,
    OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, OID_DOT11_DESIRED_BSSID_LIST,
    OID_DOT11_DESIRED_PHY_LIST, OID_DOT11_ACTIVE_PHY_LIST, OID_DOT11_IBSS_PARAMS,
    OID_DOT11_QOS_PARAMS, OID_DOT11_SCAN_REQUEST, OID_DOT11_FLUSH_BSS_LIST,
    OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, OID_DOT11_PRIVACY_EXEMPTION_LIST,
    OID_DOT11_EXCLUDE_UNENCRYPTED, OID_DOT11_STATISTICS, OID_GEN_STATISTICS,
    OID_DOT11_MULTICAST_LIST, OID_DOT11_BEACON_PERIOD, OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD,
    OID_DOT11_RTS_THRESHOLD, OID_DOT11_FRAGMENTATION_THRESHOLD, OID_DOT11_MEDIA_STREAMING_ENABLED,
    OID_DOT11_CURRENT_TX_POWER_LEVEL, OID_DOT11_CURRENT_CHANNEL, OID_DOT11_CURRENT_FREQUENCY,
    OID_DOT11_AUTO_CONFIG_ENABLED, OID_DOT11_REG_DOMAINS_SUPPORT_VALUE,
    OID_DOT11_CURRENT_REG_DOMAIN, OID_DOT11_CURRENT_PHY_ID, OID_DOT11_PERMANENT_ADDRESS,
    OID_DOT11_MAXIMUM_LIST_SIZE, OID_DOT11_HIDDEN_NETWORK_ENABLED, OID_ZELVO_ASSOCIATION_STATUS,
    OID_ZELVO_POWER_SOURCE, OID_ZELVO_HARDWARE_RADIO_SWITCH, OID_ZELVO_FIRMWARE_VERSION,
    OID_ZELVO_GET_OKF_VERSION, OID_ZELVO_DEVICE_INFORMATION, OID_ZELVO_RADIO_STATE,
    OID_ZELVO_FEATURES_SUPPORTED, OID_ZELVO_CURRENT_PROFILE, OID_ZELVO_REGISTER_PROFILE_SERVICE,
    OID_ZELVO_PROTOCOL_TYPE, OID_ZELVO_ANTENNA_DIVERSITY, OID_ZELVO_ALLOWED_TX_ANTENNAS,
    OID_ZELVO_PREAMBLE_MODE, OID_ZELVO_ATIM_WINDOW_SIZE, OID_ZELVO_BAND_PREFERENCE,
    OID_ZELVO_BSS_MODE, OID_ZELVO_CHANNEL_ID, OID_ZELVO_ADHOC_CHANNELS,
    OID_ZELVO_PROTOCOL_PREFERENCE, OID_ZELVO_CISCO_LEAP_ROGUE_MODE, OID_ZELVO_CISCO_HD_STATUS,
    OID_ZELVO_ADAPTER_STATISTICS, OID_ZELVO_SCAN_WHEN_ASSOC, OID_ZELVO_IS_ZELVO_CARD,
    OID_ZELVO_PROP_AUTHENTICATION_MODE, OID_ZELVO_PROP_ENCRYPTION_STATUS,
    OID_ZELVO_ROAM_AGGRESSIVENESS, OID_ZELVO_CTS_TO_SELF, OID_ZELVO_11K_RADIO_MEASURMENTS_STATE,
    OID_ZELVO_11K_RADIO_MEASURMENTS_REQUEST, OID_ZELVO_AD_HOC_CONNECTION, 0xFFEDC102,
    MH_OID_CCX_RAP_STATUS, MH_OID_CCX_MIXED_CELLS, MH_OID_KEY_CAPABILITY, 0xFFEDC181,
    MH_OID_KEY_MATERIAL, OID_ZELVO_GET_EXCLUDE_LIST, OID_ZELVO_ADD_EXCLUDED_AP,
    OID_ZELVO_REMOVE_AP_FROM_EXCLUDE_LIST, OID_ZELVO_CLEAR_EXCLUDE_LIST, OID_ZELVO_EXCLUDE_ENABLE,
    OID_ZELVO_YRN_OWN_RADIO, OID_SV_API_VERSION, OID_SV_DIRECT_ACCESS, OID_SV_INDIRECT_ACCESS,
    OID_SV_INDIRECT_ACCESS_EX, OID_SV_PCI_CFG, OID_SV_EEPROM, OID_SV_EEPROM_HIGH,
    OID_SV_EEPROM_COMMIT, OID_SV_EEPROM_COMMIT_HIGH, OID_SV_NVM_TYPE, OID_SV_EEPROM_BURN_QUERY,
    OID_SV_LOG_LEVEL, OID_SV_LOG_BUFFER_DESC, OID_SV_LOG_MODULE_LIST, OID_SV_COMMAND,
    OID_SV_RESPONSE, OID_SV_RESET_DRIVER, OID_SV_DRV_OBJ_ADDR, OID_SV_DRV_MEM,
    OID_SV_CALIB_PERIODIC_CONTROL, OID_SV_CALIB_START, OID_SV_RX_HDR_MODE, OID_SV_ORDINAL,
    OID_SV_EEPROM_MAX_TX_POWER, OID_SV_STA_CONFIGURATION, OID_ZELVO_NMPR_STATS_STATUS,
    OID_ZELVO_NMPR_CLOCK_SYNC_STATUS, OID_ZELVO_DLS_REQUEST, OID_ZELVO_DLS_TEARDOWN_REQUEST,
    OID_ZELVO_DLS_AUTO_REFUSE, OID_ZELVO_ISV_PMODE_ENABLE, OID_ZELVO_ISV_PMODE_DISABLE,
    OID_ZELVO_ISV_CHANNEL_LIST, OID_ZELVO_ISV_PMODE_BAND_CHANNEL,
    OID_ZELVO_ISV_ASSOCIATION_STATUS, OID_ZELVO_ISV_PMODE_PACKET_SLICE,
    OID_ZELVO_ISV_CURRENT_BAND_CHANNEL, OID_ZELVO_ISV_SNIFFER_STATE,
    OID_ZELVO_ISV_PMODE_BAND_CHANNEL_EX, OID_ZELVO_SNIFFER_STATS_START,
    OID_ZELVO_SNIFFER_STATS_STOP, OID_ZELVO_SNIFFER_STATS_STOP_ALL,
    OID_ZELVO_SNIFFER_STATS_BAND_CHANNEL, OID_ZWLAN_SNIFFER_STATS_START,
    OID_ZWLAN_SNIFFER_STATS_STOP, OID_ZWLAN_SNIFFER_STATS_STOP_ALL, OID_SV_TLC_THRESHOLDS,
    OID_SV_TLC_PARAMETERS, OID_SV_OID_BA_HISTORY, OID_SV_LINK_QUAL_CMD, OID_ZWLAN_HT_ADDBA,
    OID_ZWLAN_INITIATOR_DELBA_REQ, OID_ZWLAN_MMAC_ADDBA, OID_ZWLAN_MMAC_INITIATOR_DELBA,
    OID_ZWLAN_MMAC_REMOTE_BA, OID_ZWLAN_RX_BACK_DISABLED, OID_SV_RLC_PARAMETERS,
    OID_ZELVO_PROPRIETARY_TUNNEL, OID_ZELVO_PLATFORM_MOTION_DETECTION,
    OID_ZELVO_PLATFORM_MOTION_DETECTOR_STATE, OID_ZELVO_ZPAN_GET_80211ATTRIBUTES,
};
static_assert(sizeof(ADL_SUPPORTED_OID_LIST) / sizeof(NDIS_OID) == ADL_SUPPORTED_OID_COUNT);

namespace {

// An array rather than a pointer, so sizeof gives 19, the 18 characters plus the terminator, and
// the memcpy calls below copy a finished string. A row's name field must hold at least that.
const char kNotFound[] = "OID_NAME_NOT_FOUND";

#if !WVX_NDIS5
ADL_CONTEXT* prvAdl(ADAPTER_CONTEXT* context) {
    return context != nullptr ? context->adlContext : nullptr;
}
#endif

}  // namespace

// ---- Tables --------------------------------------------------------------------------
void adlGetOidEntry(ULONG oid, const ADL_OID_ENTRY* table, ADL_OID_ENTRY* row) {
    if (row == nullptr) return;
    // The first matching row wins and a row with OID 0 ends the table, so OID 0 itself cannot be
    // found. A null table counts as empty.
    for (const ADL_OID_ENTRY* e = table; e != nullptr && e->oid != 0; ++e)
        if (e->oid == oid) {
            *row = *e;
            return;
        }
    // A miss still fills the whole row: OID 0, the target ADL_OID_NOT_FOUND that
    // adlDispatchOidByTable tests for, and a printable name. Zeroing comes first because it would
    // wipe the other two.
    std::memset(row, 0, sizeof *row);
    row->target = ADL_OID_NOT_FOUND;
    std::memcpy(row->name, kNotFound, sizeof kNotFound);
}

// The same search as adlGetOidEntry, over rows that wrap an ADL_OID_ENTRY in `entry`. On a miss
// the fields around `entry` are zero.
void adlGetSvOidEntry(ULONG oid, const ADL_SV_OID_ENTRY* table, ADL_SV_OID_ENTRY* row) {
    if (row == nullptr) return;
    for (const ADL_SV_OID_ENTRY* e = table; e != nullptr && e->entry.oid != 0; ++e)
        if (e->entry.oid == oid) {
            *row = *e;
            return;
        }
    std::memset(row, 0, sizeof *row);
    row->entry.target = ADL_OID_NOT_FOUND;
    std::memcpy(row->entry.name, kNotFound, sizeof kNotFound);
}

// Gives its answer through row->handler: non-null means a translation handler must take the
// request, null means it goes on to the OID table.
void adlIsOidTransformRequired(ULONG oid, const ADL_TRANSFORM_ENTRY* table,
                               ADL_TRANSFORM_ENTRY* row) {
    if (row == nullptr) return;
    for (const ADL_TRANSFORM_ENTRY* e = table; e != nullptr && e->oid != 0; ++e) {
        if (e->oid != oid) continue;
        UTIL_ASSERT(e->handler != nullptr);
        // A matching row without a handler ends the search as a miss; a later row for the same OID
        // is not tried.
        if (e->handler == nullptr) break;
        *row = *e;
        return;
    }
    std::memset(row, 0, sizeof *row);
    std::memcpy(row->name, kNotFound, sizeof kNotFound);
}

// ---- Entry and dispatch ------------------------------------------------------------------
// The administrator's setting that opens the restricted diagnostic OIDs.
const REGISTRY_PARAM_ENTRY ADL_REGISTRY_TABLE[] = {
    {0, "DiagnosticOidsEnabled", 1, 0, 1, 0},
};

// Leaves context->adlContext either pointing to a complete context or null, which adl60OidRequest
// reads as not ready. An earlier context must have gone through adlFree, because the pointer is
// overwritten here.
NDIS_STATUS adlInit(ADAPTER_CONTEXT* context) {
    if (context == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    ADL_CONTEXT* adl = nullptr;
    OS_MEM_ALLOC(&adl, sizeof(ADL_CONTEXT), 0, PoolTag("_U01"));
    if (adl == nullptr) {
        context->adlContext = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Zeroed memory is the idle state that request tracking starts from: no `request`, `outer` or
    // `pended`, and completedInCall 0.
    std::memset(adl, 0, sizeof *adl);
    ULONG diagnostics = 0;
    if (context->configurationHandle != nullptr)
        OsReadRegistryTable(context->configurationHandle, &diagnostics, 1, ADL_REGISTRY_TABLE, 1);
    // Just the value 1 turns the setting on. Without a configuration handle the word keeps its 0
    // and the setting is off.
    adl->diagnosticsEnabled = diagnostics == 1;
    context->adlContext = adl;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS adlFree(ADAPTER_CONTEXT* context) {
    if (context != nullptr && context->adlContext != nullptr) {
        OS_MEM_FREE(context->adlContext, sizeof(ADL_CONTEXT), 0);
        // Nulling the pointer makes a second adlFree do nothing and lets adl60OidRequest turn down
        // later requests.
        context->adlContext = nullptr;
    }
    return STATUS_SUCCESS;
}

#if !WVX_NDIS5  // the NDIS 5.1 driver's edge: miniport/ndis5x/adl5.cpp
namespace {

// Builds the block on the stack with its count pointers aimed into the NDIS request, so counts
// written through them land where NDIS reads them. The block ends with this call; a pended request
// is found again through the ADL_CONTEXT.
NDIS_STATUS prvRoute(ADAPTER_CONTEXT* context, NDIS_OID_REQUEST* request) {
    // The query, set and method members of the DATA union begin with the OID, so it can be read
    // through QUERY_INFORMATION before the request type is known.
    auto& q = request->DATA.QUERY_INFORMATION;
    if (q.Oid == OID_ZELVO_PROPRIETARY_TUNNEL) return prvAdlProprietaryOidRequest(request, context);

    // Zeroed, so pointers that a request type does not set stay null, such as bytesWritten for a
    // query or a set.
    OID_REQUEST_BLOCK block{};
    block.oid = q.Oid;
    block.port = request->PortNumber;
    switch (request->RequestType) {
        case NdisRequestQueryInformation:
        case NdisRequestQueryStatistics:
            block.requestType = ZELVO_NDIS_GET;
            block.buffer = q.InformationBuffer;
            block.length = q.InformationBufferLength;
            block.bytesDone = &q.BytesWritten;
            block.bytesNeeded = &q.BytesNeeded;
            break;
        case NdisRequestSetInformation: {
            auto& s = request->DATA.SET_INFORMATION;
            block.requestType = ZELVO_NDIS_SET;
            block.buffer = s.InformationBuffer;
            block.length = s.InformationBufferLength;
            block.bytesDone = &s.BytesRead;
            block.bytesNeeded = &s.BytesNeeded;
            break;
        }
        // A method uses one buffer both ways: with 8 input and 64 output bytes, length is 8 and
        // outputLength 64. Bytes read and bytes written are therefore counted apart, in bytesDone
        // and bytesWritten.
        case NdisRequestMethod: {
            auto& m = request->DATA.METHOD_INFORMATION;
            block.requestType = ZELVO_NDIS_METHOD;
            block.buffer = m.InformationBuffer;
            block.length = m.InputBufferLength;
            block.outputLength = m.OutputBufferLength;
            block.bytesDone = &m.BytesRead;
            block.bytesWritten = &m.BytesWritten;
            block.bytesNeeded = &m.BytesNeeded;
            break;
        }
        // Other request types still go through the routing below, with an invalid type, a null
        // buffer and no count pointers.
        default:
            block.requestType = OPCODE_NAME_INVALID;
            break;
    }
    // Tested before the tables, so a diagnostic OID goes to its own handler even if a table also
    // has a row for it.
    if (adlIsDiagnosticOid(block.oid)) return adlProprietaryOidRequest(context, &block);
    return adlDispatchOidByTable(&block, ADL_NDIS6_TRANSFORM_TABLE, ADL_NDIS6_OID_TABLE, context);
}

}  // namespace

// Tracks nesting as well as routing. Request A sets `outer` and `request` to A; if answering it
// sends B through here, `request` is B for that time while `outer` stays A, and B's return puts
// `request` back to A. If A pends and its call has returned, A is held in `pended`, and a B sent
// then becomes `outer` for its own call.
NDIS_STATUS adl60OidRequest(ADAPTER_CONTEXT* context, NDIS_OID_REQUEST* request) {
    ADL_CONTEXT* adl = prvAdl(context);
    if (adl == nullptr || request == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    // The counts sit in a different union member for each type, so each type clears its own. A
    // path that fails before writing counts then reports zeros, not what the caller left there.
    if (request->RequestType == NdisRequestMethod) {
        request->DATA.METHOD_INFORMATION.BytesWritten = 0;
        request->DATA.METHOD_INFORMATION.BytesRead = 0;
        request->DATA.METHOD_INFORMATION.BytesNeeded = 0;
    } else if (request->RequestType == NdisRequestSetInformation) {
        request->DATA.SET_INFORMATION.BytesRead = 0;
        request->DATA.SET_INFORMATION.BytesNeeded = 0;
    } else if (request->RequestType == NdisRequestQueryInformation ||
               request->RequestType == NdisRequestQueryStatistics) {
        request->DATA.QUERY_INFORMATION.BytesWritten = 0;
        request->DATA.QUERY_INFORMATION.BytesNeeded = 0;
    }
    // Requests the driver sends itself come in here too, also while one of
    // NDIS's is pended: only the outermost request answered with PENDING is
    // kept for its completion, so an internal one never takes its place.
    NDIS_OID_REQUEST* previous = adl->request;
    adl->request = request;
    const bool outermost = adl->outer == nullptr;
    if (outermost) {
        adl->outer = request;
        adl->completedInCall = 0;
    }
    const NDIS_STATUS status = prvRoute(context, request);
    bool completed = false;
    if (outermost) {
        // A completion that arrived during prvRoute has already given the request back to NDIS, so
        // it must not be stored as pended below, even when the status is PENDING.
        completed = adl->completedInCall != 0;
        adl->outer = nullptr;
    }
    if (status == NDIS_STATUS_PENDING && outermost && !completed) {
        UTIL_ASSERT(adl->pended == nullptr);  // NDIS serialises its requests
        adl->pended = request;
    } else {
        UTIL_ASSERT(status != NDIS_STATUS_PENDING || outermost);  // nobody completes it
        // An outermost call falls back to the request still pended, or to null; a nested one falls
        // back to the request that was being answered around it.
        adl->request = outermost ? adl->pended : previous;
    }
    return status;
}

#endif  // !WVX_NDIS5

// Translation handlers come first and take the block as it is; the table is searched for OIDs
// without one. An OID in neither gets STATUS_NOT_SUPPORTED without reaching the upper MAC.
NDIS_STATUS adlDispatchOidByTable(OID_REQUEST_BLOCK* block, const ADL_TRANSFORM_ENTRY* transforms,
                                  const ADL_OID_ENTRY* table, ADAPTER_CONTEXT* context) {
    if (block == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    ADL_TRANSFORM_ENTRY transform;
    adlIsOidTransformRequired(block->oid, transforms, &transform);
    if (transform.handler != nullptr) return transform.handler(context, block);
    ADL_OID_ENTRY row;
    adlGetOidEntry(block->oid, table, &row);
    if (row.target == ADL_OID_NOT_FOUND) return STATUS_NOT_SUPPORTED;
    // The upper MAC gets the row's target, which may differ from the OID asked for. This changes
    // the block, not the NDIS request, which keeps its OID for the reset test at completion.
    block->oid = row.target;
    return hmacAlMpOidRequest(context, block);
}

#if !WVX_NDIS5
namespace {

// The request a completion is for: the pended one, or the outermost one being
// answered when it is completed before its answer returns.
NDIS_OID_REQUEST* prvTakeKept(ADL_CONTEXT* adl) {
    // A pended request goes first, even when another call is under way: with A pended and B being
    // answered, a completion is taken as A's. Taking clears `pended` or sets completedInCall, so a
    // second completion does not get the same request again.
    NDIS_OID_REQUEST* r = nullptr;
    if (adl->pended != nullptr) {
        r = adl->pended;
        adl->pended = nullptr;
    } else if (adl->outer != nullptr && !adl->completedInCall) {
        adl->completedInCall = 1;
        r = adl->outer;
    }
    // NDIS may free or reuse the request once it is completed, so `request` must not go on
    // pointing to it.
    if (r != nullptr && adl->request == r) adl->request = nullptr;
    return r;
}

}  // namespace

// The return value is STATUS_SUCCESS in every case and says nothing about the request's outcome,
// which goes to NDIS through NdisMOidRequestComplete.
NDIS_STATUS adlOidRequestCompleteWithPort(ADAPTER_CONTEXT* context, ULONG statusType,
                                          NDIS_STATUS status, NDIS_PORT_NUMBER port) {
    ADL_CONTEXT* adl = prvAdl(context);
    UTIL_ASSERT(adl != nullptr);
    if (adl == nullptr) return STATUS_SUCCESS;
    NDIS_OID_REQUEST* r = prvTakeKept(adl);
    UTIL_ASSERT(r != nullptr);  // nothing pended, or completed already
    if (r == nullptr) return STATUS_SUCCESS;
    if (r->DATA.QUERY_INFORMATION.Oid == OID_DOT11_RESET_REQUEST) {
        // The reset's outcome travels in a status indication {type, status} in
        // the request's buffer, when the buffer holds one.
        PVOID buffer = r->DATA.QUERY_INFORMATION.InformationBuffer;
        UINT* written = &r->DATA.QUERY_INFORMATION.BytesWritten;
        ULONG room = r->DATA.QUERY_INFORMATION.InformationBufferLength;
        // A method's room is its output length: with 12 bytes in and 4 out the indication does not
        // fit, though the input was longer.
        if (r->RequestType == NdisRequestMethod) {
            room = r->DATA.METHOD_INFORMATION.OutputBufferLength;
            written = &r->DATA.METHOD_INFORMATION.BytesWritten;
        } else if (r->RequestType == NdisRequestSetInformation) {
            // The set record has no count of bytes written, so none is reported.
            written = nullptr;
        }
        // Two ULONGs need 8 bytes. With 8 or more the status becomes the second word and the
        // request itself completes with success; with 4 nothing is written and NDIS gets the
        // status directly.
        if (buffer != nullptr && room >= 8) {
            const ULONG words[2] = {statusType, static_cast<ULONG>(status)};
            std::memcpy(buffer, words, sizeof words);
            if (written != nullptr) *written = sizeof words;
            status = NDIS_STATUS_SUCCESS;
        } else {
            LOG_TRACE();
        }
    }
    r->PortNumber = port;
    // The last use of r, since the request belongs to NDIS again once it is completed; the port
    // has to be set before this.
    NdisMOidRequestComplete(context->adapterHandle, r, status);
    return STATUS_SUCCESS;
}

NDIS_STATUS adlOidRequestComplete(ADAPTER_CONTEXT* context, ULONG statusType, NDIS_STATUS status) {
    ADL_CONTEXT* adl = prvAdl(context);
    UTIL_ASSERT(adl != nullptr);
    if (adl == nullptr) return STATUS_SUCCESS;
    // Looks in the order prvTakeKept uses, pended before outer, but takes nothing, so the call
    // below can still claim the request and complete it on the port it carries. With neither there
    // the port is 0, and that call ends at its own check.
    NDIS_OID_REQUEST* r = adl->pended != nullptr ? adl->pended : adl->outer;
    return adlOidRequestCompleteWithPort(context, statusType, status,
                                         r != nullptr ? r->PortNumber : 0);
}

#endif  // !WVX_NDIS5
