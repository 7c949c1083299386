// The channel checks of the upper MAC's measurement services.
#include "hmac/hmacspectrum/hmeasureutil.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/utilities/log.h"
#include "hmac/hmacal/hmacal.h"

// Asks the lower MAC for its supported channels and judges from the answer whether a channel, or a
// control channel with its secondary, may be used. The three checks take a buffer from the current
// flow, have hMeasureUtilQueryChannels build the request and run the query, then read the answer
// from that same buffer behind the request head. Two of them return a failed query as an error,
// while the check for a switch turns it into a channel that is not valid.
NTSTATUS hMeasureUtilQueryChannels(FLOW_PROCESSOR* fp, ULONG band, ULONG selector, UCHAR channel, UCHAR* buffer,
                                   ULONG length) {
    if (buffer == nullptr || length < sizeof(CHANNEL_INFO_REQUEST)) return STATUS_UNSUCCESSFUL;
    // Clears the entries as well as the head, so any part the answer does not fill reads as zero.
    std::memset(buffer, 0, length);
    CHANNEL_INFO_REQUEST head{};
    head.band = band;
    head.selector = selector;
    head.channel = channel;
    // The room behind the head, not the whole buffer.
    head.bufferLength = length - sizeof head;
    std::memcpy(buffer, &head, sizeof head);
    ULONG written = 0, needed = 0;
    return hmacAlPtQueryInformation(fp, OID_ZWLAN_SUPPORTED_CHANNELS, buffer, length, &written, &needed);
}

namespace {

// The list answer in `buffer`: whether it holds the channel. The count is the
// lower MAC's, bounded by the entries the buffer holds.
bool prvListHolds(const UCHAR* buffer, ULONG length, UCHAR channel) {
    CHANNEL_INFO_REQUEST head;
    std::memcpy(&head, buffer, sizeof head);
    // Whole entries only: a remainder smaller than HMEAS_CHANNEL_ENTRY is not read.
    const ULONG room = (length - sizeof head) / HMEAS_CHANNEL_ENTRY;
    for (ULONG i = 0; i < head.count && i < room; ++i)
        if (buffer[sizeof head + i * HMEAS_CHANNEL_ENTRY + HMEAS_ENTRY_CHANNEL] == channel) return true;
    return false;
}

}  // namespace

NTSTATUS hMeasureUtilCheckValidChannel(FLOW_PROCESSOR* fp, CURRENT_FLOW* flow, ULONG band, UCHAR channel,
                                       ULONG selector, UCHAR* valid) {
    if (flow == nullptr || valid == nullptr) return STATUS_UNSUCCESSFUL;
    auto* buffer = static_cast<UCHAR*>(cfAllocate(flow, HMEAS_LIST_BUFFER));
    if (buffer == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The query carries channel 0; the wanted channel is looked up afterwards in the returned
    // list.
    const NTSTATUS s = hMeasureUtilQueryChannels(fp, band, selector, 0, buffer, HMEAS_LIST_BUFFER);
    // On this path *valid is not written, so the caller must look at the status first.
    if (s != STATUS_SUCCESS) return s;
    *valid = prvListHolds(buffer, HMEAS_LIST_BUFFER, channel) ? 1 : 0;
    return STATUS_SUCCESS;
}

// A failed query leaves no list: the target is not valid.
NTSTATUS hMeasureUtilCheckChannelForSwitch(FLOW_PROCESSOR* fp, CURRENT_FLOW* flow, UCHAR channel, ULONG band,
                                           UCHAR* valid) {
    if (flow == nullptr || valid == nullptr) return STATUS_UNSUCCESSFUL;
    auto* buffer = static_cast<UCHAR*>(cfAllocate(flow, HMEAS_LIST_BUFFER));
    if (buffer == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const NTSTATUS s = hMeasureUtilQueryChannels(fp, band, HMEAS_SEL_VALID, 0, buffer, HMEAS_LIST_BUFFER);
    *valid = s == STATUS_SUCCESS && prvListHolds(buffer, HMEAS_LIST_BUFFER, channel) ? 1 : 0;
    // Success here says that *valid was set, even if the query failed.
    return STATUS_SUCCESS;
}

NTSTATUS hMeasureUtilCheckValidFatChannel(FLOW_PROCESSOR* fp, CURRENT_FLOW* flow, ULONG band, UCHAR control,
                                          UCHAR secondaryOffset, UCHAR* valid) {
    if (flow == nullptr || valid == nullptr) return STATUS_UNSUCCESSFUL;
    auto* buffer = static_cast<UCHAR*>(cfAllocate(flow, HMEAS_FAT_BUFFER));
    if (buffer == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Unlike the list checks, this one passes the control channel itself and reads a single word
    // as the answer.
    const NTSTATUS s = hMeasureUtilQueryChannels(fp, band, HMEAS_SEL_FAT, control, buffer, HMEAS_FAT_BUFFER);
    if (s != STATUS_SUCCESS) return s;
    ULONG word = 0;
    std::memcpy(&word, buffer + sizeof(CHANNEL_INFO_REQUEST), sizeof word);
    // The top byte gives the position of the secondary channel: a word of 0x01000000 yields 1,
    // which matches a secondaryOffset of 1. The HMEAS_FAT_VALID bit must be set as well.
    const UCHAR position = static_cast<UCHAR>(word >> 24);
    *valid = (word & HMEAS_FAT_VALID) != 0 && (position == secondaryOffset || position == HMEAS_FAT_EITHER) ? 1 : 0;
    return STATUS_SUCCESS;
}
