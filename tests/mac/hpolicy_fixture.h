// The policy manager in the whole driver under the NDIS 6 host, with a flow of
// the test's own to run the policy's steps that need one.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "common/mib/miblock.h"
#include "hcnct_fixture.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "host/wlanservice.h"
#include "sim/registry.h"
#include "standins.h"
#include "standins/hpolicyparts.h"

namespace hpolicytest {

constexpr ULONG kTestEvent = 1;
constexpr ULONG kConnectionEnvelope = 5;  // the coexistence envelope of a connection
inline std::function<NTSTATUS(CURRENT_FLOW*)> g_step;
inline NTSTATUS prvRunStep(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT*) { return g_step(flow); }

class PolicyFixture : public cnct::CnctHostTest {
protected:
    void SetUp() override {
        CnctHostTest::SetUp();
        hpolicystandin::reset();
        // Coexistence on: the firmware grants the scans' radio; the tests play
        // its answer to the connection's request themselves.
        sim::registry_set_integer(sim::test_adapter_handle(), "CoexistenceEnabled", 1);
    }
    void TearDown() override {
        CnctHostTest::TearDown();
        hpolicystandin::reset();
        standins::reset();
    }
    void boot(const std::vector<std::pair<const char*, uint32_t>>& registry = {},
              dev::Family family = dev::Family::VLN84) {
        start(family, registry);
        adapter_->set_coex_withheld(1u << kConnectionEnvelope);
        host::WlanService os(host_);
        ASSERT_EQ(os.set_extsta(), NDIS_STATUS_SUCCESS);
        fpRegisterEvent(ctx_->upperMac, kTestEvent, kRecorder, prvRunStep);
    }
    POLICY_MANAGER_CONTEXT* policy() {
        return reinterpret_cast<POLICY_MANAGER_CONTEXT*>(fpGetServiceByName(ctx_->upperMac, HPOLICY_SERVICE_NAME));
    }
    EXCLUDE_LIST* list() { return &policy()->excludeList; }
    NTSTATUS step(std::function<NTSTATUS(CURRENT_FLOW*)> f) {
        g_step = std::move(f);
        const NTSTATUS s = fpStartFlowWithEvent(ctx_->upperMac, kTestEvent, FP_EVENT_SYNC, nullptr, 0);
        host_.run(5);
        return s;
    }
    // A record of the BSS table under `k`, its policy entry (key set) filled
    // by `fill` under the table's lock; nullptr when it could not be added.
    HMAC_BSS_ENTRY* addBssEntry(const MIB_BSS_KEY& k, const std::function<void(HMAC_BSS_ENTRY*)>& fill) {
        MIB* mib = fpGetMib(ctx_->upperMac);
        MIB_LOCK_SET set{};
        set.bssTbl = mib->bssTbl;
        EXPECT_EQ(imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, __func__), STATUS_SUCCESS);
        UCHAR isNew = 0;
        PVOID record = nullptr, field = nullptr;
        HMAC_BSS_ENTRY* e = nullptr;
        if (mibBssTblAdd(mib->bssTbl, &k, 0, MIB_BSS_PORT_DEFAULT, &isNew, &record) == STATUS_SUCCESS &&
            mibBssTblGetFld(mib->bssTbl, MIB_BSS_FLD_POLICY, record, &field) == STATUS_SUCCESS) {
            e = static_cast<HMAC_BSS_ENTRY*>(field);
            e->key = k;
            fill(e);
        }
        imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
        EXPECT_NE(e, nullptr);
        return e;
    }
};

}  // namespace hpolicytest
