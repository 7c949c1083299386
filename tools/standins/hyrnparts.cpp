// Stand-ins for the management-engine service's parts not built yet: the
// engine-programmed packet filters, the out-of-band receive filters and the
// packet piping. The filters keep only what the control machine records
// (enabled, generation, the configuration bytes); no packet is ever held
// back from the operating system.
#include <cstring>

#include "common/utilities/wlanstatus.h"
#include "hmac/hmacyrn/hmacyrn.h"

void hYrnCbFiltersInit(YRN_CB_FILTERS* filters) {
    if (filters != nullptr) filters->enabled = 0;
}
NTSTATUS hYrnCbFiltersSetup(const UCHAR*, YRN_CB_FILTERS* filters) {
    return filters != nullptr ? STATUS_SUCCESS : STATUS_WLAN_BAD_PARAMETER;
}
NTSTATUS hYrnCbFiltersSetupV40(const UCHAR*, YRN_CB_FILTERS* filters) {
    return filters != nullptr ? STATUS_SUCCESS : STATUS_WLAN_BAD_PARAMETER;
}
void hYrnOobFiltersDisable(YRN_OOB_FILTERS* filters) {
    if (filters == nullptr) return;
    filters->kind = 0;
    std::memset(filters->programmable, 0, sizeof filters->programmable);
}
void hYrnOobFiltersLoad(const UCHAR* configuration, YRN_OOB_FILTERS* filters) {
    if (configuration == nullptr || filters == nullptr) return;
    std::memcpy(filters->fixed, configuration, YRN_OOB_FIXED_LENGTH);
    filters->kind = 0;
}
void hYrnOobFiltersLoadProgrammable(const UCHAR* configuration, YRN_OOB_FILTERS* filters) {
    if (configuration == nullptr || filters == nullptr) return;
    filters->kind = 1;
    std::memcpy(filters->programmable, configuration, YRN_OOB_PROGRAMMABLE_LENGTH);
}
UCHAR hYrnDontSendPacketToNdis(PVOID) { return 0; }
NTSTATUS hYrnDropRxPacket(PVOID, CURRENT_FLOW*) { return STATUS_UNSUCCESSFUL; }
