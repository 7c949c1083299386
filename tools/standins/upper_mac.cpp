// Stand-ins for the upper MAC, for the programs that link the whole driver
// (the simulator, the fuzz targets) until it is built: the calls into it that
// the built code makes answer "not supported", and the lower MAC's four
// up-calls print what the upper MAC receives.
#include <cstdio>
#include <cstring>

#include "common/utilities/mpdl.h"
#include "hmac/hmacal/hmacal.h"
#include "upper_mac.h"

namespace standins {
// Turns the lower MAC's up-calls into one text line each and refuses or ignores the other calls
// into the upper MAC. The lines pass through prvPrint to this sink, or to standard output while it
// is null. A sink must copy a line it wants to keep, because most are built in a stack buffer of
// the up-call.
void (*g_upperMacSink)(const char* line) = nullptr;
}

namespace {

void prvPrint(const char* line) {
    // The sink gets the line without a newline; one is added only for standard output.
    if (standins::g_upperMacSink != nullptr)
        standins::g_upperMacSink(line);
    else
        std::printf("%s\n", line);
}

constexpr ULONG kNotificationStatus = 0x60040000;
constexpr ULONG kNotificationLengthMask = 0x3FFF;

}  // namespace

NDIS_STATUS hmacAlMpIndicateStatusExWithPort(FLOW_PROCESSOR*, ULONG, PVOID, ULONG, const char*, ULONG,
                                             ULONG) {
    return NDIS_STATUS_NOT_SUPPORTED;
}
NDIS_STATUS hmacAlMpOidRequest(ADAPTER_CONTEXT*, OID_REQUEST_BLOCK*) { return NDIS_STATUS_NOT_SUPPORTED; }
NTSTATUS hmacAlPtSetInformation(FLOW_PROCESSOR*, ULONG, PVOID, ULONG, ULONG*, ULONG*) {
    return STATUS_NOT_SUPPORTED;
}
NTSTATUS hmacAlPtQueryInformation(FLOW_PROCESSOR*, ULONG, PVOID, ULONG, ULONG*, ULONG*) {
    return STATUS_NOT_SUPPORTED;
}
NTSTATUS hmacAlPtQueryOrdinal(FLOW_PROCESSOR*, ULONG, ULONG, PVOID, USHORT*) { return STATUS_NOT_SUPPORTED; }
// Does nothing with the scatter-gather list, not even release it.
void MiniportProcessSGList(PVOID, PVOID, SCATTER_GATHER_LIST*, PVOID) {}

NTSTATUS hmacAlPtIndicateStatus(FLOW_PROCESSOR*, ULONG status, PVOID buffer, ULONG length) {
    // Statuses are matched on their upper 16 bits, so 0x60040012 qualifies. For these the length
    // argument is replaced by the low 14 bits of the word just before the buffer: 0xC010 gives
    // 0x0010, 16 bytes. Such a buffer therefore needs four readable bytes in front of it.
    if ((status & 0xFFFF0000) == kNotificationStatus && buffer != nullptr) {
        ULONG word = 0;
        // Copied bytewise, so the word need not be aligned.
        std::memcpy(&word, static_cast<const UCHAR*>(buffer) - sizeof word, sizeof word);
        length = word & kNotificationLengthMask;
    }
    char line[96];
    std::snprintf(line, sizeof line, "upper MAC: status 0x%08X (%u bytes)", static_cast<unsigned>(status),
                  static_cast<unsigned>(length));
    prvPrint(line);
    return STATUS_SUCCESS;
}
NTSTATUS hmacAlPtResetComplete(FLOW_PROCESSOR*, ULONG status) {
    char line[64];
    std::snprintf(line, sizeof line, "upper MAC: reset complete 0x%08X", static_cast<unsigned>(status));
    prvPrint(line);
    return STATUS_SUCCESS;
}
// The packet pointer is ignored: the completion is only printed, and nothing is freed here.
NTSTATUS hmacAlPtSendComplete(FLOW_PROCESSOR*, PVOID, ULONG status) {
    char line[64];
    std::snprintf(line, sizeof line, "upper MAC: send complete 0x%08X", static_cast<unsigned>(status));
    prvPrint(line);
    return STATUS_SUCCESS;
}
NTSTATUS hmacAlPtIndicateReceivePacket(FLOW_PROCESSOR*, PVOID) {
    prvPrint("upper MAC: received packets");
    return STATUS_SUCCESS;
}
