// PAN clients' power save as the receive path sees it: the Power Management
// bit of their frames wakes them or puts them to sleep, and a PS-Poll of a
// sleeping client asks the firmware to release one frame it holds for it.
#include <cstring>

#include "common/mib/miblock.h"
#include "common/mib/mibstatbl.h"
#include "common/mib/mibvaltbl.h"
#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacpanclient.h"
#include "mmac/mmacal/mmacutil.h"
#include "mmac/mmacconnection/mcnctservice.h"
#include "mmac/mmacrx/mmacrx.h"

namespace {

constexpr ULONG kKeyTypePan = 1;
constexpr ULONG kStationBits = 32;  // the awake and buffered masks hold one bit per station index
constexpr UCHAR kSubtypeMask = 0xF0;
constexpr UCHAR kSubtypeAction = 0xD0;
constexpr UCHAR kAddStaAnswered = 1;

bool prvLockStations(MMAC_RX_CONTEXT* c, MIB_LOCK_SET* set) { return mrxLock(c, set, TRUE, FALSE) == STATUS_SUCCESS; }

// The client's command record and words, or null when the transmitter is no PAN client.
ADD_STA_CMD* prvClient(MMAC_RX_CONTEXT* c, PVOID record, MMAC_PAN_CLIENT_WORDS** words) {
    PVOID f = nullptr;
    if (record == nullptr || mibStaTblGetFld(c->header.staTbl, MIB_STA_FLD_MAIN, record, &f) != STATUS_SUCCESS ||
        f == nullptr)
        return nullptr;
    *words = mmacPanClientWords(f);
    return static_cast<ADD_STA_CMD*>(f);
}

ULONG prvBit(UCHAR index) { return index < kStationBits ? 1u << index : 0; }

// The transmitter as a PAN client with a bit in the masks (the station-table lock held).
ADD_STA_CMD* prvFindClient(MMAC_RX_CONTEXT* c, const UCHAR* address, UCHAR* index, MMAC_PAN_CLIENT_WORDS** words) {
    PVOID record = nullptr;
    if (mibStaTblGet(c->header.staTbl, address, kKeyTypePan, &record, index) != STATUS_SUCCESS || prvBit(*index) == 0)
        return nullptr;
    return prvClient(c, record, words);
}
bool prvAwake(MMAC_RX_CONTEXT* c, UCHAR index) { return (mrxOrd(c, MIB_ORD_PAN_PS_STA_MASK) & prvBit(index)) != 0; }

void prvPostPsPoll(CURRENT_FLOW* flow) {
    if (cfCreateAndPostEvent(flow, MMAC_EV_PAN_PS_POLL, 0, nullptr, 0) != STATUS_SUCCESS) LOG_TRACE();
}

// The release in flight given back (a refused or lost release).
void prvTakeBackRelease(MMAC_RX_CONTEXT* c, UCHAR index) {
    MIB_LOCK_SET set;
    if (!prvLockStations(c, &set)) return;
    PVOID record = nullptr;
    MMAC_PAN_CLIENT_WORDS* pan = nullptr;
    if (mibStaTblGetByIdx(c->header.staTbl, index, &record) == STATUS_SUCCESS && prvClient(c, record, &pan) != nullptr &&
        pan->psPollReleases != 0)
        --pan->psPollReleases;
    mrxUnlock(c, &set);
}

}  // namespace

// The client is told awake: no completion is waited for.
NTSTATUS mrxPanSetStaAwake(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, ADD_STA_CMD* command) {
    HOST_CMD cmd{static_cast<UCHAR>(HC_ADD_STA), 0, command, command->stationId, flow};
    return mmacAlSendCommandEx(c->header.fp, &cmd, nullptr, c, nullptr, __func__);
}

void mrxParsePanFrame(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, const MMAC_RX_MPDU_DESC* m) {
    const UCHAR* h = m->frame;
    const USHORT fc = mrxFc(h);
    const bool sleeping = (fc & MRX_FC_POWER_MGMT) != 0;
    if ((fc & MRX_FC_TYPE) == MRX_FC_TYPE_MGMT && (h[0] & kSubtypeMask) != kSubtypeAction && sleeping) return;
    MIB_LOCK_SET set;
    if (!prvLockStations(c, &set)) return;
    UCHAR index = 0;
    MMAC_PAN_CLIENT_WORDS* pan = nullptr;
    ADD_STA_CMD* client = prvFindClient(c, h + 10, &index, &pan);
    if (client == nullptr) {
        mrxUnlock(c, &set);
        return;
    }
    const bool awake = prvAwake(c, index);
    if (sleeping && awake) {
        mibOrdTblInterlockedBitClear(c->header.ordTbl, MIB_ORD_PAN_PS_STA_MASK, prvBit(index), nullptr);
        mrxUnlock(c, &set);
        prvPostPsPoll(flow);
        return;
    }
    if (sleeping || awake || pan->drainInProgress) {
        mrxUnlock(c, &set);
        return;
    }
    auto* command = static_cast<ADD_STA_CMD*>(cfAllocate(flow, sizeof(ADD_STA_CMD)));
    if (command == nullptr) {
        // Still asleep: the next frame tries again.
        LOG_TRACE();
        mrxUnlock(c, &set);
        return;
    }
    mibOrdTblInterlockedBitSet(c->header.ordTbl, MIB_ORD_PAN_PS_STA_MASK, prvBit(index), nullptr);
    *command = *client;
    command->mode = ADD_STA_MODE_MODIFY;
    command->stationFlags &= ~MRX_STA_FLAG_POWER_SAVE;
    command->stationFlagsMask |= MRX_STA_FLAG_POWER_SAVE;
    mrxUnlock(c, &set);
    if (mrxPanSetStaAwake(c, flow, command) != STATUS_SUCCESS) {
        // The firmware still holds the client asleep: so does the mask.
        LOG_TRACE();
        mibOrdTblInterlockedBitClear(c->header.ordTbl, MIB_ORD_PAN_PS_STA_MASK, prvBit(index), nullptr);
        return;
    }
    prvPostPsPoll(flow);
}

void prvmRxHandleCtrlFramePSPoll(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, const MMAC_RX_MPDU_DESC* m) {
    const UCHAR* h = m->frame;
    if (mrxIsBroadcast(h + 10)) return;
    MIB_LOCK_SET set;
    if (!prvLockStations(c, &set)) return;
    UCHAR index = 0;
    MMAC_PAN_CLIENT_WORDS* pan = nullptr;
    ADD_STA_CMD* client = prvFindClient(c, h + 10, &index, &pan);
    if (client == nullptr) {
        LOG_TRACE();
        mrxUnlock(c, &set);
        return;
    }
    if (prvAwake(c, index) || pan->drainInProgress) {
        mrxUnlock(c, &set);
        return;
    }
    if (pan->psPollReleases != 0) {
        mrxUnlock(c, &set);
        prvPostPsPoll(flow);
        return;
    }
    auto* command = static_cast<ADD_STA_CMD*>(cfAllocate(flow, sizeof(ADD_STA_CMD)));
    if (command == nullptr) {
        LOG_TRACE();
        mrxUnlock(c, &set);
        return;
    }
    ++pan->psPollReleases;
    *command = *client;
    mrxUnlock(c, &set);
    command->mode = ADD_STA_MODE_MODIFY;
    command->stationId = index;
    command->modifyMask = MRX_ADD_STA_MODIFY_SLEEP_TX;
    command->stationFlags = 0;
    command->stationFlagsMask = 0;
    command->sleepTxCount = 1;
    HOST_CMD cmd{static_cast<UCHAR>(HC_ADD_STA), 0, command, index, flow};
    if (mmacAlSendCommandEx(c->header.fp, &cmd, nullptr, c, hcPsPollCb, __func__) != STATUS_SUCCESS) {
        LOG_TRACE();
        prvTakeBackRelease(c, index);
    }
}

void hcPsPollCb(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* slot) {
    auto* c = static_cast<MMAC_RX_CONTEXT*>(userData);
    if (c == nullptr || slot == nullptr) {
        logFatalCheckFailed(__func__, __LINE__);
        return;
    }
    const auto index = static_cast<UCHAR>(slot->wordA);
    if (response == nullptr || response->id != HC_ADD_STA || (response->flags & HOST_CMD_FLAG_FLUSHED) != 0 ||
        mUtilDeliveredLength(response) < sizeof(MCNCT_ADD_STA_RESPONSE) ||
        reinterpret_cast<const MCNCT_ADD_STA_RESPONSE*>(response)->status != kAddStaAnswered) {
        LOG_TRACE();
        prvTakeBackRelease(c, index);
        return;
    }
    MIB_LOCK_SET set;
    if (!prvLockStations(c, &set)) return;
    PVOID record = nullptr;
    MMAC_PAN_CLIENT_WORDS* pan = nullptr;
    ADD_STA_CMD* client = nullptr;
    if (mibStaTblGetByIdx(c->header.staTbl, index, &record) == STATUS_SUCCESS) client = prvClient(c, record, &pan);
    // A flush since the release went out gave its count back, or the client
    // left: nothing is waiting for this answer.
    if (client == nullptr || pan->psPollReleases != 1) {
        LOG_TRACE();
        mrxUnlock(c, &set);
        return;
    }
    pan->psPollAnswered = 1;
    UCHAR address[6];
    std::memcpy(address, client->address, sizeof address);
    mrxUnlock(c, &set);
    mibOrdTblInterlockedIncrement(c->header.ordTbl, MIB_ORD_PS_POLL_PENDING, 1, nullptr);
    if ((mrxOrd(c, MIB_ORD_PAN_TIM_STA_MASK) & prvBit(index)) == 0) {
        // Nothing buffered in the driver: the upper MAC answers with a null-data frame.
        MRX_PAN_NULL_DATA_REQUEST request{};
        std::memcpy(request.address, address, sizeof address);
        request.count = 1;
        request.packetFlags = MRX_PAN_NULL_DATA_FLAGS;
        mmacAlIndicateStatus(c->header.fp, MRX_STATUS_PAN_NULL_DATA, &request, sizeof request);
    }
    if (fpStartFlowWithEvent(c->header.fp, MMAC_EV_PAN_PS_POLL, 0, nullptr, 0) != STATUS_SUCCESS) LOG_TRACE();
}
