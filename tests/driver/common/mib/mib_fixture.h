// Fixture for the MIB tests: the driver's memory services around each test,
// and helpers that build MIBs of the two MAC layers' shapes.
#pragma once

#include <cstring>
#include <vector>

#include "common/mib/mib.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"
#include "sim/lock_order.h"
#include "support/sim_test.h"

class MibTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        OsMemInitialize();
    }
    void TearDown() override {
        for (MIB* m : mibs_) mibDestruct(m);
        OsMemRelease();
        SimTest::TearDown();
    }

    // A MIB destroyed at the end of the test.
    MIB* make(const MIB_INIT_PARAMS& p, NTSTATUS expected = STATUS_SUCCESS) {
        MIB* m = mibConstruct();
        EXPECT_NE(m, nullptr);
        if (m == nullptr) return nullptr;
        mibs_.push_back(m);
        EXPECT_EQ(mibInitialize(m, &p), expected);
        return m;
    }

    void destroy(MIB* m) {
        for (auto it = mibs_.begin(); it != mibs_.end(); ++it)
            if (*it == m) {
                mibs_.erase(it);
                break;
            }
        mibDestruct(m);
    }

public:
    // The next allocation of a tag fails, with all its retries.
    static void failNext(ULONG tag) { sim::fail_pool_allocations(OS_MEM_ALLOC_TRIES, tag); }

    static MIB_INIT_PARAMS params(const char* name) {
        MIB_INIT_PARAMS p{};
        std::strncpy(p.name, name, sizeof p.name - 1);
        return p;
    }

    // The upper MAC's record shapes: 6360-byte BSS, 376-byte station and
    // 136-byte key records.
    static MIB_INIT_PARAMS upperParams() {
        MIB_INIT_PARAMS p = params("HMAC MIB");
        p.ordCount = 64;
        p.ordVarLenCount = 16;
        p.bssRecordSize = 6360;
        p.staRecordSize = 376;
        p.keyRecordSize = MIB_KEY_RECORD_SIZE;
        return p;
    }

    // The lower MAC's: 25200-byte station records and a channel table.
    static MIB_INIT_PARAMS lowerParams() {
        MIB_INIT_PARAMS p = params("MMAC MIB");
        p.ordCount = 1400;
        p.ordVarLenCount = 40;
        p.mhiffCount = 255;
        p.staRecordSize = 25200;
        p.chTblFlag = 1;
        return p;
    }

    // A pool tag from its text at run time.
    static ULONG tagOf(const char* t) {
        return static_cast<ULONG>(static_cast<UCHAR>(t[0])) |
               static_cast<ULONG>(static_cast<UCHAR>(t[1])) << 8 |
               static_cast<ULONG>(static_cast<UCHAR>(t[2])) << 16 |
               static_cast<ULONG>(static_cast<UCHAR>(t[3])) << 24;
    }

private:
    std::vector<MIB*> mibs_;
};

// A MAC address whose last bytes carry n.
inline std::vector<UCHAR> mac(unsigned n, UCHAR first = 0x00) {
    return {first, 0x1B, 0x2C, static_cast<UCHAR>(n >> 16), static_cast<UCHAR>(n >> 8),
            static_cast<UCHAR>(n)};
}
