/*
 * Reads adapter settings through NDIS into the caller's value arrays, one table row at a time, and
 * writes single values back. For a numeric or text row the default goes into the slot first, and a
 * registry value that passes its checks then replaces it; the "NetworkAddress" row has its own
 * path. The public readers wrap shared helpers: in the NDIS 5 build they open and close the
 * configuration themselves, otherwise they work on the caller's open handle. The writers need an
 * open configuration handle in both builds.
 */
#include "osregistry.h"

#include <cstring>

#include "log.h"
#include "wlanstatus.h"
#if WVX_NDIS5
#include "wvx/ndis5.h"
#endif

namespace {

constexpr char kNetworkAddress[] = "NetworkAddress";
// The 15 bytes are 14 letters and the NUL. Comparing the NUL too makes the match exact, so a
// longer name with this prefix does not match.
static_assert(sizeof(kNetworkAddress) == 15);

// The row's name as a Unicode string; the row's array need not hold a NUL.
bool prvBuildName(const char (&name)[REGISTRY_NAME_LEN], NDIS_STRING* out) {
    // One byte more than the row's array: a name that fills all 32 bytes still gets its
    // terminator, at index 32.
    UCHAR text[REGISTRY_NAME_LEN + 1];
    std::memcpy(text, name, REGISTRY_NAME_LEN);
    text[REGISTRY_NAME_LEN] = 0;
    NdisInitializeString(out, text);
    return out->Buffer != nullptr;
}

// Reads the row's value as `type`; null when the name cannot be built or the
// read fails.
NDIS_CONFIGURATION_PARAMETER* prvReadParameter(NDIS_HANDLE configuration,
                                               const char (&rowName)[REGISTRY_NAME_LEN],
                                               NDIS_PARAMETER_TYPE type) {
    NDIS_STRING name;
    if (!prvBuildName(rowName, &name)) {
        LOG_TRACE();
        return nullptr;
    }
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NDIS_CONFIGURATION_PARAMETER* value = nullptr;
    NdisReadConfiguration(&status, &value, configuration, &name, type);
    // The name serves only this read and is freed whatever the result. The value is different:
    // NDIS keeps it until the configuration is closed, so callers must copy out of it before then.
    NdisFreeString(name);
    return status == NDIS_STATUS_SUCCESS ? value : nullptr;
}

// Stores raw bytes without a terminator. A missing address, or one of another length, gives six
// zero bytes; the length is 6 either way, so only the bytes tell the cases apart.
void prvReadNetworkAddress(NDIS_HANDLE configuration, REGISTRY_STRING_VALUE* slot) {
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    PVOID address = nullptr;
    UINT length = 0;
    NdisReadNetworkAddress(&status, &address, &length, configuration);
    if (status == NDIS_STATUS_SUCCESS && address != nullptr &&
        length == REGISTRY_NETWORK_ADDRESS_LEN)
        std::memcpy(slot->text, address, REGISTRY_NETWORK_ADDRESS_LEN);
    else
        std::memset(slot->text, 0, REGISTRY_NETWORK_ADDRESS_LEN);
    slot->length = REGISTRY_NETWORK_ADDRESS_LEN;
}

NTSTATUS prvReadRegistryTable(NDIS_HANDLE configuration, ULONG* destination,
                              ULONG destinationCount, const REGISTRY_PARAM_ENTRY* rows,
                              ULONG rowCount) {
    if (destination == nullptr || rows == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    for (ULONG i = 0; i < rowCount; ++i) {
        const REGISTRY_PARAM_ENTRY& row = rows[i];
        // A row whose index has no slot is left out rather than written past the array.
        if (row.index >= destinationCount) {
            LOG_TRACE();
            continue;
        }
        // With the default stored first, a failed read or a rejected value can simply move on to
        // the next row. If two rows share an index, the later one wins.
        destination[row.index] = row.defaultValue;
        const NDIS_CONFIGURATION_PARAMETER* value =
            prvReadParameter(configuration, row.name, NdisParameterInteger);
        if (value == nullptr) continue;
        const ULONG v = value->ParameterData.IntegerData;
        // Both limits are inclusive and a value outside them is dropped, not clamped: with minimum
        // 1, maximum 10 and default 5, a stored 10 is taken but a stored 12 leaves 5.
        if (v >= row.minimum && v <= row.maximum) destination[row.index] = v;
    }
    return STATUS_SUCCESS;
}

// closeOnFailure: a failed conversion closes the caller's handle.
NTSTATUS prvReadRegistryStringTable(NDIS_HANDLE configuration,
                                    const REGISTRY_STRING_PARAM_ENTRY* rows,
                                    REGISTRY_STRING_VALUE* destination,
                                    ULONG destinationCount, ULONG rowCount, bool closeOnFailure) {
    if (rows == nullptr || destination == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    for (ULONG i = 0; i < rowCount; ++i) {
        const REGISTRY_STRING_PARAM_ENTRY& row = rows[i];
        if (row.index >= destinationCount) {
            LOG_TRACE();
            continue;
        }
        REGISTRY_STRING_VALUE* slot = &destination[row.index];
        // The default of this row is not used; the helper fills the slot in every case.
        if (std::memcmp(row.name, kNetworkAddress, sizeof kNetworkAddress) == 0) {
            prvReadNetworkAddress(configuration, slot);
            continue;
        }

        // The default's length counts its NUL: "abcd" has 5, so 5 bytes are copied and the slot's
        // length becomes 4. A length of 300 is cut to 256, the last byte becomes NUL and the
        // slot's length 255. A length of 0 is handled apart because n - 1 would wrap.
        ULONG n = row.defaultLength > REGISTRY_STRING_LEN ? REGISTRY_STRING_LEN : row.defaultLength;
        std::memcpy(slot->text, row.defaultValue, n);
        if (n == REGISTRY_STRING_LEN) slot->text[REGISTRY_STRING_LEN - 1] = '\0';
        slot->length = n == 0 ? 0 : n - 1;

        const NDIS_CONFIGURATION_PARAMETER* value =
            prvReadParameter(configuration, row.name, NdisParameterString);
        // ParameterData is a union, so the type must be confirmed before StringData is read from
        // it.
        if (value == nullptr || value->ParameterType != NdisParameterString) continue;
        const NDIS_STRING& text = value->ParameterData.StringData;
        // Length counts bytes, not characters: 255 characters are 510 bytes and pass, while
        // anything longer leaves the default in place.
        if (text.Buffer == nullptr || text.Length > REGISTRY_STRING_MAX_CHARS * sizeof(WCHAR))
            continue;

        // Clearing the slot removes what is left of a longer default and provides the terminator,
        // since the copy below brings at most 255 bytes and no NUL.
        std::memset(slot->text, 0, REGISTRY_STRING_LEN);
        // Holds 255 characters of two bytes each plus a NUL, 511 of 512 bytes. FALSE in the call
        // below makes the conversion use this buffer, so there is nothing to free.
        char ansi[2 * REGISTRY_STRING_LEN];
        ANSI_STRING converted{0, sizeof ansi, ansi};
        NTSTATUS st = RtlUnicodeStringToAnsiString(&converted, &text, FALSE);
        if (st != STATUS_SUCCESS) {
            LOG_TRACE();
            if (closeOnFailure) NdisCloseConfiguration(configuration);
            return st;
        }
        // A multi-byte code page could make more bytes than the slot holds.
        ULONG length = converted.Length;
        // For example, 200 two-byte characters give 400 bytes, of which 255 are kept.
        if (length > REGISTRY_STRING_LEN - 1) length = REGISTRY_STRING_LEN - 1;
        std::memcpy(slot->text, ansi, length);
        slot->length = length;
    }
    return STATUS_SUCCESS;
}

#if WVX_NDIS5
// In the NDIS 5.1 driver the handle is the wrapper configuration context:
// each reader opens the adapter's configuration and closes it again.
NTSTATUS prvOpenConfiguration(NDIS_HANDLE wrapperContext, NDIS_HANDLE* configuration) {
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    *configuration = nullptr;
    NdisOpenConfiguration(&status, configuration, wrapperContext);
    if (status != NDIS_STATUS_SUCCESS || *configuration == nullptr) {
        LOG_TRACE();
        // A null handle reported as success is turned into a failure, so callers need to check
        // only the status.
        return status != NDIS_STATUS_SUCCESS ? status : STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}
#endif

}  // namespace

// The handle goes straight to NDIS, so it must be an open configuration even in the NDIS 5 build,
// where the readers take the wrapper context instead.
NDIS_STATUS OsWriteRegistryInteger(NDIS_HANDLE configuration, NDIS_STRING* name, ULONG value) {
    NDIS_CONFIGURATION_PARAMETER parameter;
    std::memset(&parameter, 0, sizeof parameter);
    parameter.ParameterType = NdisParameterInteger;
    parameter.ParameterData.IntegerData = value;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NdisWriteConfiguration(&status, configuration, name, &parameter);
    return status;
}

NDIS_STATUS OsWriteRegistryString(NDIS_HANDLE configuration, NDIS_STRING* name,
                                  const char* text) {
    if (text == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    NDIS_CONFIGURATION_PARAMETER parameter;
    std::memset(&parameter, 0, sizeof parameter);
    parameter.ParameterType = NdisParameterString;
    NdisInitializeString(&parameter.ParameterData.StringData,
                         reinterpret_cast<const UCHAR*>(text));
    // NdisInitializeString returns no status; a null buffer is the sign that the Unicode copy
    // could not be allocated.
    if (parameter.ParameterData.StringData.Buffer == nullptr) {
        LOG_TRACE();
        return NDIS_STATUS_RESOURCES;
    }
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NdisWriteConfiguration(&status, configuration, name, &parameter);
    NdisFreeString(parameter.ParameterData.StringData);
    return status;
}

NTSTATUS OsReadRegistryTable(NDIS_HANDLE configuration, ULONG* destination,
                             ULONG destinationCount, const REGISTRY_PARAM_ENTRY* rows,
                             ULONG rowCount) {
#if WVX_NDIS5
    NDIS_HANDLE opened = nullptr;
    const NTSTATUS open = prvOpenConfiguration(configuration, &opened);
    if (open != STATUS_SUCCESS) return open;
    const NTSTATUS s = prvReadRegistryTable(opened, destination, destinationCount, rows, rowCount);
    // Closed even when the read failed, because this function opened it. The values are already
    // copied to the destination by now.
    NdisCloseConfiguration(opened);
    return s;
#else
    return prvReadRegistryTable(configuration, destination, destinationCount, rows, rowCount);
#endif
}

NTSTATUS OsReadRegistryStringTable(NDIS_HANDLE configuration,
                                   const REGISTRY_STRING_PARAM_ENTRY* rows,
                                   REGISTRY_STRING_VALUE* destination,
                                   ULONG destinationCount, ULONG rowCount) {
#if WVX_NDIS5
    NDIS_HANDLE opened = nullptr;
    const NTSTATUS open = prvOpenConfiguration(configuration, &opened);
    if (open != STATUS_SUCCESS) return open;
    // Passing false leaves the close to the next line; with true, a failed conversion would close
    // the handle twice.
    const NTSTATUS s = prvReadRegistryStringTable(opened, rows, destination, destinationCount, rowCount, false);
    NdisCloseConfiguration(opened);
    return s;
#else
    // After a conversion error the caller must neither use nor close its handle again.
    return prvReadRegistryStringTable(configuration, rows, destination, destinationCount, rowCount, true);
#endif
}
