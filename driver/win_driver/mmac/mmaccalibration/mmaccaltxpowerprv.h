// What the TX power files of the Velnor family share among themselves.
#pragma once

#include "common/mib/mib.h"
#include "common/mib/mibrecord.h"
#include "common/mib/mibvaltbl.h"
#include "mmac/mmaccalibration/mmaccaltxpower.h"

// The family context's lock for one operation's state changes.
class VlnGuard {
public:
    explicit VlnGuard(VLN_TX_POWER_CONTEXT* c) : c_(c) { KeAcquireSpinLock(&c_->lock, &irql_); }
    ~VlnGuard() { KeReleaseSpinLock(&c_->lock, irql_); }
    VlnGuard(const VlnGuard&) = delete;
    VlnGuard& operator=(const VlnGuard&) = delete;

private:
    VLN_TX_POWER_CONTEXT* c_;
    KIRQL irql_ = 0;
};

// The MIB's variable-length and/or channel table locks, released at the end
// of the scope or earlier by release().
class VlnTables {
public:
    VlnTables(MCALIB_SLOT* slot, bool varLen, bool channels);
    ~VlnTables() { release(); }
    VlnTables(const VlnTables&) = delete;
    VlnTables& operator=(const VlnTables&) = delete;
    bool held() const { return held_; }
    void release();

private:
    MCALIB_MANAGER_CONTEXT* manager_;
    MIB_LOCK_SET set_{};
    bool held_ = false;
};

// A pool buffer for one channel list, freed at the end of the scope.
class VlnChannelList {
public:
    static constexpr ULONG kBytes = MIB_CH_NUM_CHANNELS * sizeof(PVOID);
    explicit VlnChannelList(ULONG tag);
    ~VlnChannelList();
    VlnChannelList(const VlnChannelList&) = delete;
    VlnChannelList& operator=(const VlnChannelList&) = delete;
    PVOID* list = nullptr;
};

// The channel lists every recomputation walks: the 20 MHz and the 40 MHz channels.
constexpr ULONG kVlnListTypes[2] = {MIB_CH_SEL_USABLE, MIB_CH_SEL_USABLE_40};

ULONG vlnCalibVersion(MCALIB_SLOT* slot);
void vlnSetOrdinal(MCALIB_SLOT* slot, ULONG ordinal, ULONG value);
int8_t vlnChannelMax(const MIB_CH_CURRENT_INFO* info);
bool vlnAcceptGroup(VLN_TX_POWER_CONTEXT* c, ULONG group, UCHAR maxPower, UCHAR channel, int16_t* positionMax);
bool vlnFillGen1(VLN_TX_POWER_CONTEXT* c, const UCHAR* block);
bool vlnReadBandEdge(MCALIB_SLOT* slot, UCHAR* edge, bool* valid);
LONG vlnTargetOf(const VLN_TX_POWER_CONTEXT* c, ULONG band, ULONG channel, bool list20, ULONG k, LONG channelMax,
                 const UCHAR* edge, bool edgeValid, LONG positionMax);
ULONG vlnGroupOfChannel(const VLN_TX_POWER_CONTEXT* c, ULONG band, const TX_POWER_CORRECTION_ENTRY* e);
void vlnWriteChannelOrdinals(MCALIB_SLOT* slot, ULONG band, ULONG channel, ULONG fat, ULONG controlUpper);
void vlnFillTable(VLN_TX_POWER_CONTEXT* c, MIB_CH_CURRENT_INFO* info, ULONG band, ULONG channel, VLN_POWER_TABLE* t);
LONG vlnGroupMax(VLN_TX_POWER_CONTEXT* c, ULONG chain, ULONG band, ULONG channel, bool gen1);
void vlnReportPositions(VLN_TX_POWER_CONTEXT* c, MIB_CH_CURRENT_INFO* info, VLN_REPORT* report);
NTSTATUS vlnStoreReport(MCALIB_SLOT* slot, const VLN_REPORT* report);
bool vlnManagerStopped(MCALIB_SLOT* slot);
// A table built under the family's lock goes out after it is released.
void vlnQueueTable(VLN_TX_POWER_CONTEXT* c, VLN_POWER_TABLE* table, ULONG target, CURRENT_FLOW* flow);
NTSTATUS vlnSendQueuedTable(MCALIB_SLOT* slot, CURRENT_FLOW* flow);
