// The lower MAC with its connection service on a simulated adapter whose
// firmware the system service started; known values written over the current
// address, the PHY mask and the own rates, and the upper MAC's part of a
// connection played through mmacAlMpSetInformation.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "mmac/mmacconnection/mcnctservice.h"
#include "sim/sim.h"
#include "support/beacon_fixture.h"
#include "support/lower_mac_fixture.h"
#include "tesk/nicstate.h"
#include "tesk/teskrun.h"

class ConnectionTest : public LowerMacTest {
protected:
    static constexpr std::array<uint8_t, 6> kAddress = system_double::kAddress;

    // Plugs and starts the lower MAC and the firmware; `registry` values are
    // set before the lower MAC reads them.
    void start(dev::Family f, const std::vector<std::pair<const char*, uint32_t>>& registry = {}) {
        board(f);
        for (const auto& [name, value] : registry) sim::registry_set_integer(handle(), name, value);
        ASSERT_EQ(init(), STATUS_SUCCESS);
        // The system service starts the firmware and sets up the services.
        ASSERT_TRUE(run_until_setup_complete());
        ASSERT_TRUE(nicIsActive(context.tesk));
        ASSERT_TRUE(system_double::write(mib()));
        set_ordinal(MIB_ORD_HT_RATES, 0x00FFFF);
        device().clear_logs();
        hmacup::reset();
        fpRegisterEvent(fp(), MMAC_EV_SETUP_COMPLETE, 1, CountSetupComplete);
        fpRegisterEvent(fp(), MMAC_EV_DELETE_STATION, 1, CountDeleteStation);
        setupCompletes() = 0;
        deleteStations() = 0;
    }
    void TearDown() override {
        if (context.adlContext != nullptr) adlFree(&context);
        LowerMacTest::TearDown();
    }
    // The administrator's setting that lets diagnostic OIDs reach the lower
    // MAC, read as the adaptation layer reads it.
    void open_diagnostics(bool on = true) {
        if (context.adlContext != nullptr) adlFree(&context);
        sim::registry_set_integer(handle(), "DiagnosticOidsEnabled", on ? 1 : 0);
        ASSERT_EQ(adlInit(&context), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(context.adlContext->diagnosticsEnabled, on ? 1 : 0);
    }
    void set_ordinal(ULONG n, ULONG v) { ASSERT_EQ(mibOrdTblSet(mib()->ordTbl, n, v), STATUS_SUCCESS); }
    void settle(uint64_t us = 2000) { sim::advance_us(us); }
    MCNCT_CONTEXT* service() {
        return reinterpret_cast<MCNCT_CONTEXT*>(fpGetServiceByName(fp(), MCNCT_NAME));
    }
    NTSTATUS post(ULONG event, PVOID payload = nullptr, ULONG length = 0) {
        return fpStartFlowWithEvent(fp(), event, FP_EVENT_SYNC, payload, length);
    }
    // Setup, answered by the firmware.
    void setup() {
        ASSERT_EQ(post(MMAC_EV_SETUP), STATUS_SUCCESS);
        setupCompletes() = 0;  // the stand-ins answer within the flow
        settle();
    }
    NTSTATUS set(ULONG oid, const void* buffer, ULONG length, ULONG* needed = nullptr) {
        ULONG done = 0, n = 0;
        const NTSTATUS s = mmacAlMpSetInformation(fp(), oid, const_cast<void*>(buffer), length, &done, &n);
        if (needed != nullptr) *needed = n;
        return s;
    }
    RXON_CMD stored(ULONG ordinal = MIB_VORD_RXON) {
        RXON_CMD r{};
        EXPECT_EQ(mibOrdVarLenTblGetLocked(mib(), ordinal, sizeof r, &r), STATUS_SUCCESS);
        return r;
    }
    template <typename F>
    void edit(F f) {
        MIB_LOCK_SET set;
        ASSERT_EQ(mcnctPrvLock(mib(), &set, FALSE, "test"), STATUS_SUCCESS);
        RXON_CMD* r = mcnctPrvGetRxon(mib()->ordVarLenTbl, MIB_VORD_RXON);
        if (r != nullptr) f(*r);
        mcnctPrvUnlock(mib(), &set, "test");
    }
    // Statuses indicated to the upper MAC with this code.
    std::vector<hmacup::Status> indicated(ULONG status) const {
        std::vector<hmacup::Status> v;
        for (const auto& s : hmacup::statuses)
            if (s.status == status) v.push_back(s);
        return v;
    }
    // The host commands of this id the firmware received.
    std::vector<const dev::Adapter::Command*> commands(uint8_t id) {
        std::vector<const dev::Adapter::Command*> v;
        for (const auto& c : device().command_log())
            if (c.id == id) v.push_back(&c);
        return v;
    }
    size_t count(uint8_t id) const {
        const auto& log = const_cast<ConnectionTest*>(this)->device().command_log();
        return static_cast<size_t>(std::count_if(log.begin(), log.end(), [id](const auto& c) { return c.id == id; }));
    }

    // The upper MAC's part of a connection.
    void hand_down_beacon(const beacon::Spec& spec) {
        hand_down(spec, MIB_VORD_BSS_BEACON);
    }
    void refresh_beacon(const beacon::Spec& spec) {
        hand_down(spec, MIB_VORD_JOIN_BEACON);
    }
    void hand_down(const beacon::Spec& spec, ULONG ordinal) {
        beacon::OidBuffer b(spec, ordinal);
        ASSERT_TRUE(b.copied());
        EXPECT_EQ(set(OID_ZWLAN_BEACON_ORDINAL_UPDATED, b.data(), b.length()), STATUS_SUCCESS);
    }
    static JOIN_REQUEST join_request(const beacon::Spec& spec, ULONG bssType = MCNCT_BSS_INFRA, USHORT band = 0,
                                     UCHAR ht = 0) {
        JOIN_REQUEST j{};
        j.channel = spec.ht ? spec.ht->primary : spec.channel;
        j.htAllowed = ht;
        std::memcpy(j.bssid, spec.bssid.data(), 6);
        j.bssType = bssType;
        j.band = band;
        return j;
    }
    NTSTATUS add_link(const std::array<uint8_t, 6>& mac, UCHAR kind) {
        MCNCT_LINK_OID link{};
        std::memcpy(link.mac, mac.data(), sizeof link.mac);
        link.kind = kind;
        return set(OID_ZWLAN_ADD_LINK, &link, sizeof link);
    }
    NTSTATUS remove_link(const std::array<uint8_t, 6>& mac, UCHAR kind) {
        MCNCT_LINK_OID link{};
        std::memcpy(link.mac, mac.data(), sizeof link.mac);
        link.kind = kind;
        return set(OID_ZWLAN_REMOVE_LINK, &link, sizeof link);
    }
    NTSTATUS post_join(USHORT aid) { return set(OID_ZWLAN_POST_JOIN_REQ, &aid, sizeof aid); }
    // Beacon, join, AP link, post-join; each answered by the firmware.
    void connect(const beacon::Spec& spec, USHORT band = 0, UCHAR ht = 0) {
        hand_down_beacon(spec);
        JOIN_REQUEST j = join_request(spec, MCNCT_BSS_INFRA, band, ht);
        ASSERT_EQ(set(OID_ZWLAN_JOIN_REQ, &j, sizeof j), STATUS_SUCCESS);
        settle();
        ASSERT_EQ(add_link(spec.bssid, 1), STATUS_SUCCESS);
        settle();
        ASSERT_EQ(post_join(5), STATUS_SUCCESS);
        settle();
    }

    static int& setupCompletes() {
        static int n = 0;
        return n;
    }
    static int& deleteStations() {
        static int n = 0;
        return n;
    }
    static NTSTATUS CountSetupComplete(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) {
        ++setupCompletes();
        return STATUS_SUCCESS;
    }
    static NTSTATUS CountDeleteStation(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) {
        ++deleteStations();
        return STATUS_SUCCESS;
    }
};
