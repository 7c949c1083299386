// An adapter context as the binding keeps it, with an upper-MAC flow
// processor record that carries only what the binding's helpers read of it:
// the adapter context and the upper MAC's MIB with its fixed ordinals.
#pragma once

#include <cstring>

#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "support/driver_test.h"

class MiniportAdapterTest : public DriverTest {
protected:
    ADAPTER_CONTEXT adapter{};
    FLOW_PROCESSOR upperMac{};
    MIB* mib = nullptr;

    void SetUp() override {
        DriverTest::SetUp();
        mib = mibConstruct();
        ASSERT_NE(mib, nullptr);
        MIB_INIT_PARAMS p{};
        std::strncpy(p.name, "HMAC MIB", sizeof p.name - 1);
        p.ordCount = 64;
        ASSERT_EQ(mibInitialize(mib, &p), STATUS_SUCCESS);
        std::strncpy(upperMac.name, "hmacFP", sizeof upperMac.name - 1);
        upperMac.mib = mib;
        upperMac.adapterContext = &adapter;
        adapter.adapterHandle = sim::test_adapter_handle();
        adapter.upperMac = &upperMac;
        KeInitializeSpinLock(&adapter.adapterLock);
    }
    void TearDown() override {
        if (mib != nullptr) mibDestruct(mib);
        mib = nullptr;
        DriverTest::TearDown();
    }

    ULONG ordinal(ULONG n) {
        ULONG v = 0;
        EXPECT_EQ(mibOrdTblGet(mib->ordTbl, n, &v), STATUS_SUCCESS);
        return v;
    }
    void setOrdinal(ULONG n, ULONG v) { EXPECT_EQ(mibOrdTblSet(mib->ordTbl, n, v), STATUS_SUCCESS); }
};
