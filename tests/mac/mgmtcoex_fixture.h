// The management-frame service's 20/40 coexistence side: an associated HT
// access point on channel 1 asking for reports, neighbours heard as beacons,
// and the report frames the service sends.
#pragma once

#include <string>

#include "common/mib/mib.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacconnection/hcnct.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "mac/mgmtframe_fixture.h"
#include "sim/sim.h"

class CoexTest : public MgmtFrameTest {
protected:
    using Bytes = std::vector<UCHAR>;
    std::vector<Bytes> frames;  // records point into the frames they came from
    std::vector<std::string> neighbours;

    void SetUp() override {
        MgmtFrameTest::SetUp();
        keepSent();
    }
    static Bytes ht(USHORT info = 0x0002) {
        Bytes e(28, 0);
        e[0] = 45;
        e[1] = 26;
        e[2] = static_cast<UCHAR>(info);
        e[3] = static_cast<UCHAR>(info >> 8);
        return e;
    }
    static inline const Bytes kExtCapCoex = {127, 1, 0x01};
    static Bytes obss(USHORT interval) {
        Bytes e(16, 0);
        e[0] = 74;
        e[1] = 14;
        e[2 + 4] = static_cast<UCHAR>(interval);
        e[2 + 5] = static_cast<UCHAR>(interval >> 8);
        return e;
    }
    static Bytes body(size_t fixed, const std::string& ssid, std::initializer_list<Bytes> elements) {
        Bytes b(fixed, 0);
        if (fixed == 12) {
            b[8] = 100;
            b[10] = 0x01;  // ESS
        }
        if (!ssid.empty()) {
            b.insert(b.end(), {0, static_cast<UCHAR>(ssid.size())});
            b.insert(b.end(), ssid.begin(), ssid.end());
        }
        for (const Bytes& e : elements) b.insert(b.end(), e.begin(), e.end());
        return b;
    }
    NTSTATUS hear(UCHAR fc, const Bytes& b, UCHAR channel, bool band24 = true) {
        frames.push_back(frame(fc, b));
        indication.phyInfo.channel = channel;
        indication.phyInfo.phyFlags = band24 ? 1 : 0;
        indication.phyInfo.signal = 50;
        return receive(frames.back());
    }
    MIB_BSS_KEY key(const std::string& ssid) {
        MIB_BSS_KEY k{{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01}, {}, 0, static_cast<ULONG>(ssid.size()), {}};
        std::memcpy(k.ssid, ssid.data(), ssid.size());
        return k;
    }
    HMAC_BSS_ENTRY* entry(const std::string& ssid) {
        MIB_BSS_KEY k = key(ssid);
        PVOID field = nullptr;
        if (mibBssTblGetFieldByBssKey(fpGetMib(fp)->bssTbl, &k, MIB_BSS_FLD_POLICY, &field) != STATUS_SUCCESS)
            return nullptr;
        return static_cast<HMAC_BSS_ENTRY*>(field);
    }
    NTSTATUS post(ULONG event) { return fpStartFlowWithEvent(fp, event, FP_EVENT_SYNC, nullptr, 0); }
    // The association with the access point ("ap", channel 1, HT 20/40): its
    // response with `elements`, association success.
    void associate(std::initializer_list<Bytes> elements, bool band24 = true) {
        ASSERT_EQ(hear(0x80, body(12, "ap", {ht()}), 1), STATUS_SUCCESS);
        MIB_BSS_KEY k = key("ap");
        ASSERT_EQ(mibBssTblSetActive(fpGetMib(fp)->bssTbl, &k), STATUS_SUCCESS);
        hear(0x10, body(6, "", elements), band24 ? 1 : 36, band24);
        // As the connection service reports it to a policy that was matching:
        // with its record, in a flow of its own (the lower MAC of this
        // fixture answers no beacon-interval query, which the policy reports).
        auto* policy = reinterpret_cast<POLICY_MANAGER_CONTEXT*>(fpGetServiceByName(fp, HPOLICY_SERVICE_NAME));
        ASSERT_NE(policy, nullptr);
        policy->state = POLICY_MANAGER_MATCHING_POLICY;
        ASSOCIATION_SUCCESS_RECORD record{};
        fpStartFlowWithEvent(fp, HMAC_EV_ASSOCIATION_SUCCESS, 0, &record, sizeof record);
        ASSERT_EQ(policy->state, ULONG{POLICY_MANAGER_POLICY_APPLIED});
    }
    void neighbour(const std::string& ssid, UCHAR channel, std::initializer_list<Bytes> elements) {
        ASSERT_EQ(hear(0x80, body(12, ssid, elements), channel), STATUS_SUCCESS);
        neighbours.push_back(ssid);
    }
    void forgetNeighbours() {
        for (const std::string& s : neighbours) {
            MIB_BSS_KEY k = key(s);
            mibBssTblDelete(fpGetMib(fp)->bssTbl, &k, nullptr);
        }
        neighbours.clear();
    }
    // The report the OID asks for: its frame, or empty when none went out.
    Bytes report() {
        sent.clear();
        seen.clear();
        EXPECT_EQ(post(HMAC_EV_OID_ZELVO_COEX_20_40_SEND_REPORT), STATUS_SUCCESS);
        return sent.empty() ? Bytes{} : sent.back();
    }
};
