// The BSS table of the whole driver under the NDIS 6 host, joined to the
// fixture's AP: beacons on the air through the firmware and the lower MAC,
// the lower MAC's channel answers and its taking of the parsed beacon.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/mib/miblock.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmacconnection/mcnctrecords.h"
#include "mmac/mmacsys/mmacsys.h"
#include "sim/registry.h"
#include "support/host_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

class BssHostTest : public HostedDriverTest {
protected:
    // Associated, the firmware passes other BSSs' beacons only with the
    // receive filter's beacons bit, which the driver sets with ForceBcnAware.
    void configure() override { sim::registry_set_integer(sim::test_adapter_handle(), "ForceBcnAware", 1); }
    // A beacon of `bssid` (address 2 `sender` when given), heard on `channel`.
    bool beacon(const std::array<uint8_t, 6>& bssid, const Bytes& elements, uint8_t channel,
                const uint8_t* sender = nullptr, int8_t dbm = -50) {
        Bytes f(24, 0);
        f[0] = 0x80;
        std::memset(f.data() + 4, 0xFF, 6);
        std::memcpy(f.data() + 10, sender != nullptr ? sender : bssid.data(), 6);
        std::memcpy(f.data() + 16, bssid.data(), 6);
        const uint8_t fixed[12] = {0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0x01, 0x00};
        f.insert(f.end(), fixed, fixed + 12);
        f.insert(f.end(), elements.begin(), elements.end());
        dev::Adapter::AirRx rx;
        rx.frame = f;
        rx.channel = channel;
        rx.dbm = dbm;
        const bool taken = adapter_->air_receive(rx);
        host_.run(2);
        return taken;
    }
    static Bytes ssid(const std::string& s, Bytes more = {}) {
        Bytes e = {0, static_cast<uint8_t>(s.size())};
        e.insert(e.end(), s.begin(), s.end());
        e.insert(e.end(), more.begin(), more.end());
        return e;
    }
    HMAC_BSS_ENTRY* entry(const std::array<uint8_t, 6>& bssid, const std::string& s) {
        MIB_BSS_KEY key{};
        std::memcpy(key.bssid, bssid.data(), 6);
        key.ssidLength = static_cast<ULONG>(s.size());
        std::memcpy(key.ssid, s.data(), s.size());
        PVOID field = nullptr;
        if (mibBssTblGetFieldByBssKey(fpGetMib(ctx_->upperMac)->bssTbl, &key, MIB_BSS_FLD_POLICY, &field) !=
            STATUS_SUCCESS)
            return nullptr;
        return static_cast<HMAC_BSS_ENTRY*>(field);
    }
    ULONG beacons() {
        ULONG v = 0;
        mibOrdTblGet(fpGetMib(ctx_->upperMac)->ordTbl, MIB_ORD_BEACON_COUNT, &v);
        return v;
    }
};

TEST_F(BssHostTest, TheJoinedApsBeaconsFillItsRecord) {
    ASSERT_TRUE(beacon(spec_.bssid, ssid(spec_.ssid, {1, 2, 0x82, 0x84, 3, 1, 6}), spec_.channel));
    HMAC_BSS_ENTRY* e = entry(spec_.bssid, spec_.ssid);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->channel, spec_.channel);
}

// An ESS beacon whose address 2 is the soft access point's own address is
// ours coming back: dropped before the beacon counter. An IBSS one is not.
TEST_F(BssHostTest, OurOwnPanAddressIsDroppedOnlyForAnEss) {
    const std::array<uint8_t, 6> pan{0x02, 0x77, 0x66, 0x55, 0x44, 0x33};
    ASSERT_EQ(mibOrdVarLenTblSetLocked(fpGetMib(ctx_->lowerMac), MIB_VORD_PAN_ADDRESS, 6, pan.data()), STATUS_SUCCESS);
    const ULONG before = beacons();
    ASSERT_TRUE(beacon(pan, ssid("loop"), spec_.channel));
    EXPECT_EQ(beacons(), before);
    EXPECT_EQ(entry(pan, "loop"), nullptr);
    // The same sender in an IBSS beacon (address 3 the BSSID).
    const std::array<uint8_t, 6> ibss{0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
    Bytes f(24, 0);
    f[0] = 0x80;
    std::memset(f.data() + 4, 0xFF, 6);
    std::memcpy(f.data() + 10, pan.data(), 6);
    std::memcpy(f.data() + 16, ibss.data(), 6);
    const uint8_t fixed[12] = {0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0x02, 0x00};
    f.insert(f.end(), fixed, fixed + 12);
    const Bytes el = ssid("adhoc", {3, 1, 6});  // (on this adapter a frame without one counts as 5 GHz)
    f.insert(f.end(), el.begin(), el.end());
    dev::Adapter::AirRx rx;
    rx.frame = f;
    rx.channel = spec_.channel;
    ASSERT_TRUE(adapter_->air_receive(rx));
    host_.run(2);
    EXPECT_EQ(beacons(), before + 1);
    ASSERT_NE(entry(ibss, "adhoc"), nullptr);
    EXPECT_EQ(entry(ibss, "adhoc")->mode, HMAC_BSS_MODE_IBSS);
}

// The DS element names the channel; the lower MAC answers whether it is one
// of the band's. A frame heard off its channel adds no RSSI sample.
TEST_F(BssHostTest, ADsChannelOtherThanTheReceiveChannel) {
    const std::array<uint8_t, 6> other{0x02, 0x01, 0x02, 0x03, 0x04, 0x05};
    ASSERT_TRUE(beacon(other, ssid("eleven", {3, 1, 11}), spec_.channel, nullptr, -40));
    HMAC_BSS_ENTRY* e = entry(other, "eleven");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->channel, 11);
    const UCHAR rssi = e->rssi;
    ASSERT_TRUE(beacon(other, ssid("eleven", {3, 1, 11}), spec_.channel, nullptr, -20));
    EXPECT_EQ(e->rssi, rssi);
    EXPECT_EQ(e->channel, 11);
    // A 5 GHz channel in a 2.4 GHz frame is not a channel of its band.
    ASSERT_TRUE(beacon(other, ssid("wrong", {3, 1, 36}), spec_.channel));
    EXPECT_EQ(entry(other, "wrong"), nullptr);
}

// The HT operation's primary channel is taken within the record's band; one
// of the other band leaves band and channel as the key and DS say, so the
// record stays the one its key finds and a flush takes it.
TEST_F(BssHostTest, AnHtPrimaryChannelOnlyWithinTheRecordsBand) {
    const std::array<uint8_t, 6> ht{0x02, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A};
    Bytes cap(28, 0), info(24, 0);
    cap[0] = 45, cap[1] = 26, info[0] = 61, info[1] = 22;
    const Bytes wmm = {221, 7, 0x00, 0x50, 0xF2, 2, 0, 1, 0};
    const struct {
        uint8_t primary, channel;
    } cases[] = {{11, 11}, {36, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.primary);
        info[2] = c.primary;
        Bytes el = ssid("ht", {3, 1, 6});
        for (const Bytes& e : {cap, info, wmm}) el.insert(el.end(), e.begin(), e.end());
        ASSERT_TRUE(beacon(ht, el, 6));
        HMAC_BSS_ENTRY* e = entry(ht, "ht");  // band 0
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->key.band, 0u);
        EXPECT_EQ(e->channel, c.channel);
        EXPECT_EQ(e->htPresent, 1);
    }
    MIB_BSS_TBL* t = fpGetMib(ctx_->upperMac)->bssTbl;
    ASSERT_EQ(fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_RESET_WD_EXPIRED_MGMT, FP_EVENT_SYNC, nullptr, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(mibBssTblGetNumOfRecords(t, MIB_BSS_PORT_ANY), 0u);
}

// When the active BSS changes, the lower MAC keeps the parsed beacon as its
// join beacon: the new element is there.
TEST_F(BssHostTest, TheLowerMacTakesTheParsedBeaconOfTheActiveBss) {
    ASSERT_TRUE(beacon(spec_.bssid, ssid(spec_.ssid, {1, 2, 0x82, 0x84, 3, 1, 6}), spec_.channel));
    HMAC_BSS_ENTRY* e = entry(spec_.bssid, spec_.ssid);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(mibBssTblSetActive(fpGetMib(ctx_->upperMac)->bssTbl, &e->key), STATUS_SUCCESS);
    ASSERT_TRUE(beacon(spec_.bssid, ssid(spec_.ssid, {1, 2, 0x82, 0x84, 3, 1, 6, 42, 1, 0x02}), spec_.channel));
    std::vector<UCHAR> copy(sizeof(PARSED_BEACON));
    ASSERT_EQ(mibOrdVarLenTblGetLocked(fpGetMib(ctx_->lowerMac), MIB_VORD_JOIN_BEACON, sizeof(PARSED_BEACON),
                                       copy.data()),
              STATUS_SUCCESS);
    PARSED_BEACON* p = reinterpret_cast<PARSED_BEACON*>(copy.data());
    EXPECT_EQ(Bytes(p->header, p->header + 6), Bytes(spec_.bssid.begin(), spec_.bssid.end()));
    // The element bytes, slot by slot: SSID, rates, DS, then ERP.
    Bytes want = ssid(spec_.ssid, {1, 2, 0x82, 0x84, 3, 1, 6, 42, 1, 0x02});
    EXPECT_EQ(Bytes(p->elements, p->elements + want.size()), want);
}

// A join without frames: the placeholder BSS entry's association records
// and beacon, the element map over the new beacon's bytes.
TEST_F(BssHostTest, ThePlaceholderBssEntrysFramesAndBeacon) {
    ASSERT_TRUE(beacon(spec_.bssid, ssid(spec_.ssid, {1, 2, 0x82, 0x84, 3, 1, 6, 42, 1, 0}), spec_.channel));
    HMAC_BSS_ENTRY* e = entry(spec_.bssid, spec_.ssid);
    ASSERT_NE(e, nullptr);
    MIB* mib = fpGetMib(ctx_->upperMac);
    sim::advance(1000);
    ASSERT_EQ(utilUpdateDummyBssInfo(ctx_->upperMac, mib, mib->bssTbl, mib->ordVarLenTbl, &e->key), STATUS_SUCCESS);
    const Bytes rates = {1, 8, 2, 4, 11, 22, 12, 18, 24, 36, 50, 4, 48, 72, 96, 108};
    auto record = [&](ULONG ordinal) {
        Bytes r(2316, 0);
        EXPECT_EQ(mibOrdVarLenTblGetLocked(mib, ordinal, static_cast<ULONG>(r.size()), r.data()), STATUS_SUCCESS);
        ULONG length = 0;
        std::memcpy(&length, r.data(), 4);
        return Bytes(r.begin() + 4, r.begin() + 4 + length);
    };
    Bytes request = {0x01, 0x04, 10, 0};
    const Bytes s = ssid(spec_.ssid);
    request.insert(request.end(), s.begin(), s.end());
    request.insert(request.end(), rates.begin(), rates.end());
    EXPECT_EQ(record(MIB_VORD_ASSOC_REQ_FRAME), request);
    Bytes response = {0x01, 0x04, 0, 0, 0xE8, 0xC0};
    response.insert(response.end(), rates.begin(), rates.end());
    EXPECT_EQ(record(MIB_VORD_ASSOC_RESP_FRAME), response);
    // The beacon: system time, interval 100, capability 0x401, SSID, rates.
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    Bytes beaconBody(12, 0);
    std::memcpy(beaconBody.data(), &now.QuadPart, 8);
    beaconBody[8] = 100;
    beaconBody[10] = 0x01;
    beaconBody[11] = 0x04;
    beaconBody.insert(beaconBody.end(), s.begin(), s.end());
    beaconBody.insert(beaconBody.end(), rates.begin(), rates.end());
    EXPECT_EQ(Bytes(e->beaconBody, e->beaconBody + e->beaconLength), beaconBody);
    EXPECT_EQ(e->beaconBody[e->beaconLength], 0);  // the old beacon's bytes cleared
    // The map holds the new beacon's elements only (the old DS and ERP went).
    EXPECT_EQ(e->ieMap[UTIL_IE_SLOT_SUPPORTED_RATES].count, 1u);
    EXPECT_EQ(e->ieMap[UTIL_IE_SLOT_SUPPORTED_RATES].head->ie, e->beaconBody + 12 + s.size());
    EXPECT_EQ(e->ieMap[UTIL_IE_SLOT_EXTENDED_RATES].count, 1u);
    EXPECT_EQ(e->ieMap[UTIL_IE_SLOT_ERP].count, 0u);
    EXPECT_EQ(e->ieMap[4].count, 0u);  // DS
    // An unknown key.
    MIB_BSS_KEY other = e->key;
    other.bssid[5] ^= 1;
    EXPECT_EQ(utilUpdateDummyBssInfo(ctx_->upperMac, mib, mib->bssTbl, mib->ordVarLenTbl, &other),
              STATUS_UNSUCCESSFUL);
}

}  // namespace
