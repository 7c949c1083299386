// Stand-in of the measurement service's channel checks, which the connection
// manager calls: the lower MAC's channel list of the band and kind
// (OID_ZWLAN_SUPPORTED_CHANNELS), and its per-channel 40 MHz record.
#include <cstring>
#include <vector>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mibchtbl.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacconnection/hcnctprv.h"
#include "mmac/mmacspectrum/mspctrm.h"

NTSTATUS hMeasureUtilCheckValidChannel(FLOW_PROCESSOR* fp, CURRENT_FLOW*, ULONG band, UCHAR channel, ULONG kind,
                                       UCHAR* valid) {
    if (valid == nullptr) return STATUS_UNSUCCESSFUL;
    *valid = 0;
    std::vector<UCHAR> buffer(sizeof(MSPCTRM_SUPPORTED_CHANNELS) + MIB_CH_NUM_CHANNELS * MIB_CH_CURRENT_INFO_LEN + 4);
    MSPCTRM_SUPPORTED_CHANNELS head{};
    head.band = band;
    head.kind = kind;
    std::memcpy(buffer.data(), &head, sizeof head);
    ULONG written = 0, needed = 0;
    const NTSTATUS s = hmacAlPtQueryInformation(fp, OID_ZWLAN_SUPPORTED_CHANNELS, buffer.data(),
                                                static_cast<ULONG>(buffer.size()), &written, &needed);
    if (s != STATUS_SUCCESS) return s;
    const ULONG count = buffer[offsetof(MSPCTRM_SUPPORTED_CHANNELS, count)];
    const ULONG fit = (written > sizeof head ? written - sizeof head : 0) / MIB_CH_CURRENT_INFO_LEN;
    for (ULONG i = 0; i < count && i < fit; ++i)
        if (buffer[sizeof head + i * MIB_CH_CURRENT_INFO_LEN] == channel) *valid = 1;
    return STATUS_SUCCESS;
}

// The record's usable bit stands for the 40 MHz flag; the allowed offset is
// not kept by the lower MAC yet, so any offset passes.
NTSTATUS hMeasureUtilCheckValidFatChannel(FLOW_PROCESSOR* fp, CURRENT_FLOW*, ULONG band, UCHAR primary, UCHAR,
                                          UCHAR* valid) {
    if (valid == nullptr) return STATUS_UNSUCCESSFUL;
    *valid = 0;
    UCHAR buffer[sizeof(MSPCTRM_SUPPORTED_CHANNELS) + 24] = {};
    MSPCTRM_SUPPORTED_CHANNELS head{};
    head.band = band;
    head.kind = MSPCTRM_KIND_EEPROM_FAT;
    head.channel = primary;
    std::memcpy(buffer, &head, sizeof head);
    ULONG written = 0, needed = 0;
    const NTSTATUS s = hmacAlPtQueryInformation(fp, OID_ZWLAN_SUPPORTED_CHANNELS, buffer, sizeof buffer, &written, &needed);
    if (s != STATUS_SUCCESS) return s;
    ULONG fat = 0;
    std::memcpy(&fat, buffer + sizeof head, sizeof fat);
    *valid = (fat & MIB_CH_EEPROM_USABLE) ? 1 : 0;
    return STATUS_SUCCESS;
}
