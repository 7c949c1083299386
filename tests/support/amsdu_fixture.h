// The transmit chain with A-MSDU aggregation on ("AMSDUEnabled" 1) and
// allowed towards the AP: what the adapter sent on the data queues, and what
// the AP's receiver kept of it.
#pragma once

#include <vector>

#include "mmac/mmacal/mmacpanclient.h"
#include "mmac/mmacscheduler/mmacscheduler.h"
#include "sim/datapath.h"
#include "sim/sim.h"
#include "support/ap_receiver.h"
#include "support/tx_fixture.h"

class AmsduTest : public TxTest {
protected:
    void associate_amsdu(ULONG enabled = 1, ULONG allowed = 1, dev::Family f = dev::Family::VLN84) {
        associate(f, {{"AMSDUEnabled", enabled}});
        set_allowed(allowed);
        device().clear_logs();
    }
    // The AP's station entry allows A-MSDUs (or not).
    void set_allowed(ULONG allowed) {
        MIB_LOCK_SET set{};
        set.staTbl = mib()->staTbl;
        imibAquireTblLock(mib(), &set, MIB_ACCESS_WRITE, "test");
        PVOID record = nullptr, main = nullptr;
        UCHAR index = 0;
        if (mibStaTblGet(mib()->staTbl, txf::kBssid.data(), 0, &record, &index) == STATUS_SUCCESS &&
            mibStaTblGetFld(mib()->staTbl, MIB_STA_FLD_MAIN, record, &main) == STATUS_SUCCESS && main != nullptr)
            mmacPanClientWords(main)->amsduAllowed = allowed;
        imibReleaseTblLock(mib(), &set, MIB_ACCESS_WRITE, "test");
        ASSERT_NE(main, nullptr);
    }
    // The frames the adapter fetched from data queues since the last clear.
    std::vector<dev::Adapter::Frame> data_frames() {
        std::vector<dev::Adapter::Frame> v;
        for (const auto& f : device().frame_log())
            if (f.queue != device().command_queue() && f.tx) v.push_back(f);
        return v;
    }
    // What an AP's receiver keeps of the frames the adapter sent.
    std::vector<ApReceiver::Msdu> ap_msdus() {
        ApReceiver ap(air::Mac{txf::kBssid}, 6, true);
        for (const auto& f : data_frames()) {
            air::Frame a;
            a.channel = 6;
            a.bytes = f.frame;
            ap.hear(a);
        }
        return ap.msdus();
    }
    static bool is_amsdu(const dev::Adapter::Frame& f) {
        return f.frame.size() >= 26 && (f.frame[0] & 0x80) && (f.frame[24] & 0x80);
    }
    // What an aggregate holds while it lives: a net buffer list and an MDL,
    // blocks of the scheduler's two lookaside lists (pool blocks with their
    // tags once the reserve is spent).
    static std::vector<int64_t> resources() {
        std::vector<int64_t> v{static_cast<int64_t>(sim::lists_allocated()),
                               static_cast<int64_t>(sim::mdls_allocated())};
        for (ULONG tag : {MSCD_AMSDU_BUFFER_TAG, MSCD_AMSDU_PACKET_TAG})
            v.push_back(sim::pool_stats(tag).outstanding_blocks);
        return v;
    }
};
