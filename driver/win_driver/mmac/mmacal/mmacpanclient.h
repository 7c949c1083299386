// What a PAN client's station record keeps for the data path, at the end of
// its main field (after the parts the connection services write there): the
// receive side counts the PS-Poll the firmware released a frame for, the
// transmit scheduler answers it with one frame and its completion closes it.
#pragma once

#include "mmac/mmacal/mmacal.h"
#include "tesk/mhiff.h"

#pragma pack(push, 1)
struct MMAC_PAN_CLIENT_WORDS {
    ULONG associationState;  // 1: associated
    ULONG amsduAllowed;      // non-zero: A-MSDUs may go to the station (any station, not only a client)
    ULONG psPollReleases;    // PS-Poll releases in flight
    UCHAR psPollAnswered;
    UCHAR drainInProgress;   // set by the drain request before the client leaves
    USHORT txDisabledTids;   // bit n: TID n sends nothing
};
#pragma pack(pop)
static_assert(sizeof(MMAC_PAN_CLIENT_WORDS) == 16);

constexpr ULONG MMAC_STA_FLD_MAIN_BYTES = MMAC_STA_FLD_ICNCT_OFFSET - MMAC_STA_FLD_MAIN_OFFSET;
constexpr ULONG MMAC_PAN_CLIENT_WORDS_OFFSET = MMAC_STA_FLD_MAIN_BYTES - sizeof(MMAC_PAN_CLIENT_WORDS);
static_assert(MMAC_PAN_CLIENT_WORDS_OFFSET == 2448);

// The words of a station's main field (its add-station record at the head).
inline MMAC_PAN_CLIENT_WORDS* mmacPanClientWords(PVOID mainField) {
    return mainField != nullptr ? reinterpret_cast<MMAC_PAN_CLIENT_WORDS*>(static_cast<UCHAR*>(mainField) +
                                                                           MMAC_PAN_CLIENT_WORDS_OFFSET)
                                : nullptr;
}
