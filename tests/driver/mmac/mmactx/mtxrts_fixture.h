// Frames protected by RTS/CTS on the simulated adapter, through the whole
// lower MAC: the statistics the transmit service answers OID_DOT11_STATISTICS
// with, for one PHY (the association's).
#pragma once

#include "common/utilities/utilphy.h"
#include "mmac/mmacal/mmacordinals.h"
#include "support/tx_fixture.h"
#include "wvx/dot11.h"

class RtsTest : public TxTest {
protected:
    static constexpr ULONG kThreshold = 100;

    void SetUp() override {
        TxTest::SetUp();
        saved_ = utilPhyTable;
        utilPhyTable.count = 1;
        utilPhyTable.attributes[0].PhyType = dot11_phy_type_erp;
    }
    void TearDown() override {
        utilPhyTable = saved_;
        TxTest::TearDown();
    }
    void associate_with_threshold() {
        associate(dev::Family::VLN84, {{"RTSThreshold", kThreshold}});
        set_ordinal(MIB_ORD_ASSOC_PHY_ID, dot11_phy_type_erp);  // the block of the one PHY listed
    }
    DOT11_PHY_FRAME_STATISTICS phy_statistics() {
        std::vector<uint64_t> buffer((offsetof(DOT11_STATISTICS, PhyCounters) + sizeof(DOT11_PHY_FRAME_STATISTICS)) / 8);
        ULONG needed = 0, done = 0;
        OID_REQUEST_BLOCK b{};
        b.oid = OID_DOT11_STATISTICS;
        b.buffer = buffer.data();
        b.length = static_cast<ULONG>(buffer.size() * 8);
        b.bytesNeeded = &needed;
        b.bytesDone = &done;
        b.requestType = 1;
        EXPECT_EQ(post(MMAC_EV_DOT11_STATISTICS_QUERY, &b, sizeof b), STATUS_SUCCESS);
        return reinterpret_cast<const DOT11_STATISTICS*>(buffer.data())->PhyCounters[0];
    }
    // The control frames on the air since the last clear, by frame-control byte.
    size_t on_air(uint8_t fc) {
        size_t n = 0;
        for (const auto& a : device().transmissions()) n += a.control && a.frame[0] == fc;
        return n;
    }

private:
    UTIL_PHY_TABLE saved_{};
};
