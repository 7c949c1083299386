/*
 * Turns a driver status code into an NDIS status indication. The entry point looks the code up
 * first in the standard table, then in the private one, and the table that matches decides the
 * form: standard codes go out with the caller's buffer, private ones in a pool block that is
 * either wrapped behind a small header or a plain copy. Such a block is allocated, filled,
 * indicated and freed within one call, so nothing outlives it. A code in neither table is dropped
 * and still reported as success. The tables are constant and the functions keep no state between
 * calls.
 */
#include "adlstatus.h"

#include <cstring>

#include "common/utilities/lebytes.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"

// A status indicated with its own code, named after its constant.
#define ADL_STATUS_ROW(status) {static_cast<ULONG>(status), static_cast<ULONG>(status), #status}
// For a status written as an expression, with its text given separately. OID_ZELVO_QOS_API_IND + 3
// yields code and key 0xFA03.
#define ADL_STATUS_ROW_NAMED(status, name) {status, status, name}

// Searched before the private table. The zero-key row must stay last, since the lookup has no
// other bound and rows behind it would never be found. A name has to fit ADL_NAME_LEN with its
// terminator, or the initializer does not compile.
const ADL_STATUS_ENTRY ADL_STANDARD_STATUS_TABLE[] = {
    ADL_STATUS_ROW(NDIS_STATUS_DOT11_PHY_STATE_CHANGED),
    ADL_STATUS_ROW(NDIS_STATUS_DOT11_LINK_QUALITY),
    ADL_STATUS_ROW(NDIS_STATUS_DOT11_ASSOCIATION_START),
    ADL_STATUS_ROW(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION),
    ADL_STATUS_ROW(NDIS_STATUS_DOT11_CONNECTION_START),
    ADL_STATUS_ROW(NDIS_STATUS_DOT11_CONNECTION_COMPLETION),
    ADL_STATUS_ROW(NDIS_STATUS_DOT11_ROAMING_START),
    ADL_STATUS_ROW(NDIS_STATUS_DOT11_ROAMING_COMPLETION),
    ADL_STATUS_ROW(NDIS_STATUS_DOT11_DISASSOCIATION),
    ADL_STATUS_ROW(NDIS_STATUS_DOT11_SCAN_CONFIRM),
    ADL_STATUS_ROW(NDIS_STATUS_DOT11_TKIPMIC_FAILURE),
    ADL_STATUS_ROW(NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST),
    ADL_STATUS_ROW(NDIS_STATUS_LINK_STATE),
    {0, 0, ""},
};

// A private status must have a row here to be indicated at all. The value picks the route: with a
// bit of ADL_SV_STATUS_BITS set it is sent as a copy under its own code, otherwise it is wrapped
// and only its low 16 bits travel, so a wrapped status should stay below 0x10000.
const ADL_STATUS_ENTRY ADL_PRIVATE_STATUS_TABLE[] = {
    ADL_STATUS_ROW(ZELVO_EVENT_RBS_STATE_IDLE),
    ADL_STATUS_ROW(ZELVO_EVENT_HARDWARE_RADIO_SWITCH),
    ADL_STATUS_ROW(ZELVO_EVENT_SOFTWARE_RADIO_SWITCH),
    ADL_STATUS_ROW(ZELVO_EVENT_EXCLUDE_LIST_CHANGED),
    ADL_STATUS_ROW(ZELVO_EVENT_IBSS_NETWORK_CREATED),
    ADL_STATUS_ROW(ZELVO_EVENT_SCANNING_COMPLETE),
    ADL_STATUS_ROW(ZELVO_EVENT_TGH_RADAR_CHECK),
    ADL_STATUS_ROW(ZELVO_EVENT_TGH_RADAR_CHANNEL_SWITCH),
    ADL_STATUS_ROW(ZELVO_EVENT_TGK_REPORT_NOTIFICATION),
    ADL_STATUS_ROW(ZELVO_EVENT_AD_HOC_STATUS),
    ADL_STATUS_ROW(ZELVO_EVENT_AD_HOC_NOT_ALLOWED_BY_SKU),
    ADL_STATUS_ROW(ZELVO_EVENT_NMPR_STATISTICS),
    ADL_STATUS_ROW(ZELVO_EVENT_NMPR_CLOCK_SYNC),
    ADL_STATUS_ROW(ZELVO_EVENT_SNIFFER_STATS_STATS),
    ADL_STATUS_ROW(ZELVO_EVENT_DLS_CONFIRM),
    ADL_STATUS_ROW(ZELVO_EVENT_DLS_TEARDOWN_CONFIRM),
    ADL_STATUS_ROW(ZELVO_EVENT_DLS_DIRECT),
    ADL_STATUS_ROW(ZELVO_EVENT_ROAMING),
    ADL_STATUS_ROW(ZELVO_EVENT_NDIS_WLAN_OIDS_USED),
    ADL_STATUS_ROW_NAMED(OID_ZELVO_QOS_API_IND + 3, "OID_ZELVO_QOS_API_IND + 3"),
    ADL_STATUS_ROW_NAMED(OID_ZELVO_QOS_API_IND + 4, "OID_ZELVO_QOS_API_IND + 4"),
    ADL_STATUS_ROW_NAMED(OID_ZELVO_QOS_API_IND + 5, "OID_ZELVO_QOS_API_IND + 5"),
    ADL_STATUS_ROW(ZELVO_EVENT_CCX_SDK_SEND_PACKET_COMPLETE),
    ADL_STATUS_ROW(ZELVO_EVENT_CCX_SDK_IAPP_PACKET_RECEIVED),
    ADL_STATUS_ROW(ZELVO_EVENT_CCX_SDK_RM_REPORT),
    ADL_STATUS_ROW(ZELVO_EVENT_APP_ASSOCIATION_START),
    ADL_STATUS_ROW(ADL_STATUS_APP_ASSOCIATION_COMPLETE),
    ADL_STATUS_ROW(ZELVO_EVENT_THERMAL_THROTTLING),
    ADL_STATUS_ROW(ZELVO_EVENT_APP_ROAM_START),
    ADL_STATUS_ROW(ZELVO_EVENT_APP_ROAM_COMPLETE),
    ADL_STATUS_ROW(ZELVO_EVENT_COEX_SWITCH_SYSTEM_MODE),
    ADL_STATUS_ROW(ZELVO_EVENT_PAN_PROBE_REQ_RECEIVED),
    ADL_STATUS_ROW(ZELVO_EVENT_PAN_CLIENT_JOINED),
    ADL_STATUS_ROW(ZELVO_EVENT_PAN_CLIENT_LEFT),
    ADL_STATUS_ROW(ZELVO_EVENT_PAN_IBSS_REJECTION_BY_PAN),
    ADL_STATUS_ROW(ZELVO_EVENT_PAN_PAN_REJECTION_BY_IBSS),
    ADL_STATUS_ROW(ADL_SV_STATUS_AUTH_FAILURE),
    ADL_STATUS_ROW(ADL_SV_STATUS_ASSOC_FAILURE),
    ADL_STATUS_ROW(ADL_SV_STATUS_AUTH_TIMER_EXPIRED),
    ADL_STATUS_ROW(ADL_SV_STATUS_ASSOC_TIMER_EXPIRED),
    ADL_STATUS_ROW(ADL_SV_STATUS_ASSOCIATED),
    ADL_STATUS_ROW(ADL_SV_STATUS_QOS_PARAMS_UPDATED),
    ADL_STATUS_ROW(ADL_SV_STATUS_QOS_CONFIG_UPDATED),
    ADL_STATUS_ROW(ADL_SV_STATUS_SCAN_REQ),
    ADL_STATUS_ROW(ADL_SV_STATUS_SCAN_COMPLETE),
    ADL_STATUS_ROW(ADL_SV_STATUS_SET_STA_SUCCESS),
    ADL_STATUS_ROW(ADL_SV_STATUS_CALIB_SUCCESS),
    ADL_STATUS_ROW(ADL_SV_STATUS_SV_RXON_SUCCESS),
    ADL_STATUS_ROW(ADL_SV_STATUS_SV_TX_SUCCESS),
    ADL_STATUS_ROW(ADL_SV_STATUS_SV_TX_FAILURE),
    ADL_STATUS_ROW(ADL_SV_STATUS_SET_LED_BLINK),
    ADL_STATUS_ROW(ADL_SV_STATUS_SET_LED_OFF),
    ADL_STATUS_ROW(ADL_SV_STATUS_TXPWR_CALIB_SUCSESS),
    ADL_STATUS_ROW(ADL_SV_STATUS_TXPWR_CALIB_FAILURE),
    ADL_STATUS_ROW(ADL_STATUS_WEV_LOG),
    {0, 0, ""},
};

#undef ADL_STATUS_ROW
#undef ADL_STATUS_ROW_NAMED

// Linear search that copies the row out, so the caller owns the result and may reuse it for a
// second lookup. Callers detect a miss by the key, not by the code.
void adlGetStatusEntry(ULONG status, const ADL_STATUS_ENTRY* table, ADL_STATUS_ENTRY* row) {
    if (row == nullptr) return;
    // A null table behaves like an empty one. Status 0 can never match, because key 0 ends the
    // loop before the comparison.
    for (const ADL_STATUS_ENTRY* e = table; e != nullptr && e->key != 0; ++e) {
        if (e->key == status) {
            *row = *e;
            return;
        }
    }
    // Clearing the whole row first also guarantees the terminator of the name, as the copy below
    // writes at most 63 of the 64 bytes.
    std::memset(row, 0, sizeof *row);
    row->code = static_cast<ULONG>(STATUS_NOT_SUPPORTED);
    row->key = ADL_STATUS_KEY_NOT_FOUND;
    std::strncpy(row->name, "STATUS_NAME_NOT_FOUND", ADL_NAME_LEN - 1);
}

#if !WVX_NDIS5  // the NDIS 5.1 driver's edge: miniport/ndis5x/adl5.cpp
NDIS_STATUS adlNdisIndicateStatus(NDIS_HANDLE adapterHandle, ULONG code, PVOID buffer,
                                  ULONG length, const char*, const char*, ULONG,
                                  NDIS_PORT_NUMBER port) {
    NDIS_STATUS_INDICATION indication;
    // Fields not set below, such as the destination handle and request id, stay zero, which marks
    // an unsolicited indication meant for all bound drivers.
    std::memset(&indication, 0, sizeof indication);
    indication.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1,
                         NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
    indication.SourceHandle = adapterHandle;
    indication.PortNumber = port;
    indication.StatusCode = static_cast<NDIS_STATUS>(code);
    indication.StatusBuffer = buffer;
    indication.StatusBufferSize = length;
    // This call returns nothing, so the function can only report success.
    NdisMIndicateStatusEx(adapterHandle, &indication);
    return NDIS_STATUS_SUCCESS;
}

#endif  // !WVX_NDIS5

// The returned block must be released with the total stored here, not with the payload length. A
// 6-byte payload gives a total of 10. On failure the total is left untouched.
PVOID adlAllocateProprietaryIndication(ULONG payloadLength, ULONG* totalLength) {
    // The length field has 16 bits: a longer payload cannot be said.
    if (totalLength == nullptr || payloadLength > PROPRIETARY_INDICATION_MAX_PAYLOAD) {
        LOG_TRACE();
        return nullptr;
    }
    const ULONG total = payloadLength + PROPRIETARY_INDICATION_HEAD;
    UCHAR* p = nullptr;
    OS_MEM_ALLOC(&p, total, 0, PoolTag("_U02"));
    if (p == nullptr) {
        LOG_TRACE();
        return nullptr;
    }
    std::memset(p, 0, total);
    *totalLength = total;
    return p;
}

// Unlike the wrapped form this block has no header, so the status has to travel as the
// indication's own code, and the length is not limited to 16 bits.
PVOID adlAllocateSVProprietaryIndication(ULONG length, const void* buffer, ULONG* totalLength) {
    if (totalLength == nullptr) return nullptr;
    // An empty payload still gets a block of 4 bytes, so the total is never 0, which the free
    // function rejects.
    const ULONG total = length != 0 ? length : PROPRIETARY_INDICATION_HEAD;
    UCHAR* p = nullptr;
    OS_MEM_ALLOC(&p, total, 0, PoolTag("_U03"));
    if (p == nullptr) {
        LOG_TRACE();
        return nullptr;
    }
    // A length with a null buffer gives a zeroed block of that length.
    if (length != 0 && buffer != nullptr)
        std::memcpy(p, buffer, length);
    else
        std::memset(p, 0, total);
    *totalLength = total;
    return p;
}

// The indication must have room for length + 4 bytes, and length must fit in 16 bits; allocating
// it with adlAllocateProprietaryIndication for the same length ensures both. Status 0x25 with 6
// bytes stores code 0x25 at offset 0, length 6 at offset 2 and the payload from offset 4.
void adlWrapProprietaryIndication(ULONG status, const void* buffer, ULONG length,
                                  PVOID indication) {
    if (indication == nullptr) return;
    auto* p = static_cast<UCHAR*>(indication);
    leWrite16(p, static_cast<USHORT>(status & 0xFFFF));
    leWrite16(p + 2, static_cast<USHORT>(length));
    // With a null buffer the payload keeps the zeros from the allocation, while the header still
    // states the length.
    if (length != 0 && buffer != nullptr) std::memcpy(p + PROPRIETARY_INDICATION_HEAD, buffer, length);
}

void adlFreeProprietaryIndication(PVOID buffer, ULONG totalLength) {
    UTIL_ASSERT(buffer != nullptr && totalLength != 0);
    if (buffer == nullptr || totalLength == 0) return;
    OS_MEM_FREE(buffer, totalLength, 0);
}

BOOLEAN adlIsPmkidCandidateListStatus(ULONG status) {
    return status == static_cast<ULONG>(NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST) ? TRUE : FALSE;
}

#if !WVX_NDIS5
namespace {

// Wraps a private status and indicates it as media-specific.
NDIS_STATUS prvIndicateWrapped(NDIS_HANDLE adapter, ULONG status, PVOID buffer, ULONG length,
                               const char* name, const char* callerName, ULONG callerLine,
                               NDIS_PORT_NUMBER port) {
    ULONG total = 0;
    PVOID indication = adlAllocateProprietaryIndication(length, &total);
    // A payload above 0xFFFF bytes ends here too, with the same error as an exhausted pool.
    if (indication == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    adlWrapProprietaryIndication(status, buffer, length, indication);
    // NDIS sees the generic media-specific code; the private status is found only in the header of
    // the block.
    adlNdisIndicateStatus(adapter, static_cast<ULONG>(NDIS_STATUS_MEDIA_SPECIFIC_INDICATION),
                          indication, total, name, callerName, callerLine, port);
    // The block is released as soon as the indication returns, so receivers can use it only during
    // the call.
    adlFreeProprietaryIndication(indication, total);
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

// Fails only when a block cannot be allocated, and in that case nothing has been indicated. This
// holds for the candidate list as well, since its wrapped copy comes first and a failure there
// also skips the standard indication.
NDIS_STATUS adlIndicateStatusWithPort(NDIS_HANDLE adapterHandle, ULONG status, PVOID buffer,
                                      ULONG length, const char* callerName, ULONG callerLine,
                                      NDIS_PORT_NUMBER port) {
    ADL_STATUS_ENTRY row;
    adlGetStatusEntry(status, ADL_STANDARD_STATUS_TABLE, &row);
    if (row.key != ADL_STATUS_KEY_NOT_FOUND) {
        // The candidate list goes out a second time, first, as a private status.
        if (adlIsPmkidCandidateListStatus(status) &&
            prvIndicateWrapped(adapterHandle, status, buffer, length, row.name, callerName,
                               callerLine, port) != NDIS_STATUS_SUCCESS)
            return STATUS_INSUFFICIENT_RESOURCES;
        // The caller's buffer is passed on without a copy, so it must stay valid until this call
        // returns.
        adlNdisIndicateStatus(adapterHandle, row.code, buffer, length, row.name, callerName,
                              callerLine, port);
        return NDIS_STATUS_SUCCESS;
    }

    adlGetStatusEntry(status, ADL_PRIVATE_STATUS_TABLE, &row);
    if (row.key == ADL_STATUS_KEY_NOT_FOUND) return NDIS_STATUS_SUCCESS;

    // For example, 0x60050001 & 0x00050000 is 0x00050000, so it is copied, while 0xFA03 gives 0
    // and is wrapped.
    if (status & ADL_SV_STATUS_BITS) {
        ULONG total = 0;
        PVOID copy = adlAllocateSVProprietaryIndication(length, buffer, &total);
        if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        // The length passed is the block's total, so an empty diagnostic status arrives with 4
        // zero bytes.
        adlNdisIndicateStatus(adapterHandle, row.code, copy, total, row.name, callerName,
                              callerLine, port);
        adlFreeProprietaryIndication(copy, total);
        return NDIS_STATUS_SUCCESS;
    }
    if (prvIndicateWrapped(adapterHandle, status, buffer, length, row.name, callerName, callerLine,
                           port) != NDIS_STATUS_SUCCESS)
        return STATUS_INSUFFICIENT_RESOURCES;
    return NDIS_STATUS_SUCCESS;
}

#endif  // !WVX_NDIS5
