// The power-save words of a PAN client in the main field (field 0) of its
// lower-MAC station record: the receive side counts the PS-Poll the firmware
// released a frame for, the transmit scheduler answers it with one frame and
// its completion closes it. They end the main field, behind what the
// connection services keep there.
#pragma once

#include "mmac/mmacal/mmacal.h"

#pragma pack(push, 1)
struct MMAC_STA_PAN_CLIENT {
    ULONG psPollReleases;   // PS-Poll releases in flight
    UCHAR psPollAnswered;   // the firmware released a frame: the scheduler sends one
    UCHAR drainInProgress;  // the client is being drained: no PS-Poll is served
    UCHAR reserved[2];
};
#pragma pack(pop)
static_assert(sizeof(MMAC_STA_PAN_CLIENT) == 8);
constexpr ULONG MMAC_STA_FLD_MAIN_BYTES = MMAC_STA_FLD_ICNCT_OFFSET - MMAC_STA_FLD_MAIN_OFFSET;
constexpr ULONG MMAC_STA_PAN_CLIENT_OFFSET = MMAC_STA_FLD_MAIN_BYTES - sizeof(MMAC_STA_PAN_CLIENT);

// The main field as the PAN-client words see it.
struct MMAC_STA_MAIN_PAN {
    UCHAR ownerWords[MMAC_STA_PAN_CLIENT_OFFSET];  // the add-station record and the connection services' words
    MMAC_STA_PAN_CLIENT pan;
};
static_assert(sizeof(MMAC_STA_MAIN_PAN) == MMAC_STA_FLD_MAIN_BYTES);

inline MMAC_STA_PAN_CLIENT* mmacStaPanClient(PVOID mainField) {
    return mainField != nullptr ? &static_cast<MMAC_STA_MAIN_PAN*>(mainField)->pan : nullptr;
}
