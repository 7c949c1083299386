// The lower MAC with its connection service on a simulated adapter whose
// firmware is running: the system service's part of the start (the current
// address, the SKU) written as a test double, and the upper MAC's part of a
// connection played through mmacAlMpSetInformation.
#pragma once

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
    static constexpr std::array<uint8_t, 6> kAddress{0x02, 0x57, 0x56, 0x00, 0x00, 0x01};

    // Plugs and starts the lower MAC and the firmware; `registry` values are
    // set before the lower MAC reads them.
    void start(dev::Family f, const std::vector<std::pair<const char*, uint32_t>>& registry = {}) {
        plug(f);
        for (const auto& [name, value] : registry) sim::registry_set_integer(handle(), name, value);
        ASSERT_EQ(init(), STATUS_SUCCESS);
        ASSERT_EQ(teskNicConfig(context.tesk, NIC_CFG_D0, NIC_CONFIG_INIT), STATUS_SUCCESS);
        ASSERT_TRUE(nicIsActive(context.tesk));
        ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_CURRENT_ADDRESS_MCNCT, 6, kAddress.data()), STATUS_SUCCESS);
        set_ordinal(MIB_ORD_SKU_CAPABILITIES, 0x40);
        set_ordinal(MIB_ORD_OPERATIONAL_RATES, 0x0FFF0000);  // own OFDM 0xFF, CCK 0x0F
        set_ordinal(MIB_ORD_HT_RATES, 0x00FFFF);
        device().clear_logs();
        hmacup::reset();
        fpRegisterEvent(fp(), MMAC_EV_SETUP_COMPLETE, 1, CountSetupComplete);
        fpRegisterEvent(fp(), MMAC_EV_DELETE_STATION, 1, CountDeleteStation);
        setupCompletes() = 0;
        deleteStations() = 0;
    }
    void set_ordinal(ULONG n, ULONG v) { ASSERT_EQ(mibOrdTblSet(mib()->ordTbl, n, v), STATUS_SUCCESS); }
    void settle(uint64_t us = 2000) { sim::advance_us(us); }
    MCNCT_CONTEXT* service() {
        return reinterpret_cast<MCNCT_CONTEXT*>(fpGetServiceByName(fp(), "Connection manager"));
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
    std::vector<uint8_t> commands(uint8_t id) const {
        std::vector<uint8_t> v;
        for (const auto& c : const_cast<ConnectionTest*>(this)->device().command_log())
            if (c.id == id) v.push_back(c.id);
        return v;
    }
    size_t count(uint8_t id) const { return commands(id).size(); }

    // The upper MAC's part of a connection.
    void hand_down_beacon(const beacon::Spec& spec) {
        hand_down(spec, MIB_VORD_BSS_BEACON);
    }
    void refresh_beacon(const beacon::Spec& spec) {
        hand_down(spec, MIB_VORD_JOIN_BEACON);
    }
    // The OID's buffer {ordinal, record} with the record's lists pointing
    // into its own bytes, as the upper MAC builds it.
    void hand_down(const beacon::Spec& spec, ULONG ordinal) {
        auto p = beacon::parse(beacon::frame(spec));
        // The record on an 8-byte boundary, the ordinal in front of it.
        std::vector<uint64_t> storage(2 + (sizeof(PARSED_BEACON) + 7) / 8);
        auto* buffer = reinterpret_cast<UCHAR*>(storage.data()) + 4;
        std::memcpy(buffer, &ordinal, sizeof ordinal);
        auto* record = reinterpret_cast<PARSED_BEACON*>(storage.data() + 1);
        std::memset(record, 0, sizeof *record);
        ASSERT_EQ(mcnctPrvCopyParsedBeacon(record, p->get()), STATUS_SUCCESS);
        EXPECT_EQ(set(OID_ZWLAN_BEACON_ORDINAL_UPDATED, buffer, sizeof(ULONG) + sizeof(PARSED_BEACON)),
                  STATUS_SUCCESS);
        mcnctPrvReleaseParsedBeacon(record);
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
        UCHAR b[7];
        std::memcpy(b, mac.data(), 6);
        b[6] = kind;
        return set(OID_ZWLAN_ADD_LINK, b, sizeof b);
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
