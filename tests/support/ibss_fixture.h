// The lower MAC with its IBSS service on a running adapter model, the upper
// MAC's part of an independent BSS played through the OID entry (template,
// join, termination) and peers' frames handed up as the receive path hands
// them (received-MSDU events with their packet records).
#pragma once

#include <deque>
#include <vector>

#include "mmac/mmacibssconnection/micnct.h"
#include "support/connection_fixture.h"

class IbssTest : public ConnectionTest {
protected:
    static constexpr std::array<uint8_t, 6> kBssid{0x02, 0x1B, 0x55, 0x00, 0x00, 0x07};
    static constexpr std::array<uint8_t, 6> kPeerA{0x02, 0xAA, 0x00, 0x00, 0x00, 0x01};
    static constexpr std::array<uint8_t, 6> kPeerB{0x02, 0xBB, 0x00, 0x00, 0x00, 0x02};

    MICNCT_CONTEXT* ibss() { return reinterpret_cast<MICNCT_CONTEXT*>(fpGetServiceByName(fp(), MICNCT_NAME)); }

    // A beacon body: timestamp, interval, capability (IBSS, short preamble), then the elements.
    static std::vector<UCHAR> body(uint64_t tsf, uint16_t interval, const std::vector<std::vector<UCHAR>>& elements) {
        std::vector<UCHAR> b(12, 0);
        for (int i = 0; i < 8; ++i) b[i] = static_cast<UCHAR>(tsf >> (8 * i));
        b[8] = static_cast<UCHAR>(interval);
        b[9] = static_cast<UCHAR>(interval >> 8);
        b[10] = 0x22;  // IBSS, short preamble
        for (const auto& e : elements) b.insert(b.end(), e.begin(), e.end());
        return b;
    }
    static std::vector<UCHAR> defaultElements(UCHAR channel = 6) {
        std::vector<UCHAR> e = {0, 4, 'a', 'd', 'h', 'c', 1, 4, 0x82, 0x84, 0x0B, 0x16, 3, 1, channel, 6, 2, 0, 0,
                                50, 8, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
        return e;
    }
    // A management frame: header (type/subtype byte, DA, SA, BSSID), then the body.
    static std::vector<UCHAR> frame(UCHAR fc, const std::array<uint8_t, 6>& da, const std::array<uint8_t, 6>& sa,
                                    const std::array<uint8_t, 6>& bssid, const std::vector<UCHAR>& b) {
        std::vector<UCHAR> f(24, 0);
        f[0] = fc;
        std::copy(da.begin(), da.end(), f.begin() + 4);
        std::copy(sa.begin(), sa.end(), f.begin() + 10);
        std::copy(bssid.begin(), bssid.end(), f.begin() + 16);
        f.insert(f.end(), b.begin(), b.end());
        return f;
    }

    // The upper MAC's template: a flat descriptor whose fixed fields carry the whole body.
    NTSTATUS update_template(const std::vector<UCHAR>& beaconBody) {
        templateBody_ = beaconBody;
        MGMT_FRAME d{};
        const std::array<uint8_t, 6> all{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        const auto header = frame(0x80, all, kAddress, kBssid, {});
        std::copy(header.begin(), header.end(), d.header);
        d.fixedFields = templateBody_.data();
        d.fixedFieldsLength = static_cast<ULONG>(templateBody_.size());
        d.bodyEnd = templateBody_.data() + templateBody_.size();
        return ConnectionTest::set(OID_ZWLAN_UPDATE_BEACON, &d, sizeof d);
    }
    static JOIN_REQUEST ibss_join(USHORT channel = 6, USHORT interval = 100, USHORT band = 0, USHORT phy = 2) {
        JOIN_REQUEST j{};
        j.channel = channel;
        std::memcpy(j.bssid, kBssid.data(), 6);
        j.bssType = MICNCT_BSS_INDEPENDENT;
        j.beaconInterval = interval;
        j.band = band;
        j.phy = phy;
        return j;
    }
    // Template then join, answered by the firmware.
    void start_ibss(uint64_t tsf = 250000, USHORT interval = 100, USHORT channel = 6, USHORT band = 0) {
        device().clear_logs();
        ASSERT_EQ(update_template(body(tsf, interval, {defaultElements(static_cast<UCHAR>(channel))})), STATUS_SUCCESS);
        JOIN_REQUEST j = ibss_join(channel, interval, band);
        ASSERT_EQ(ConnectionTest::set(OID_ZWLAN_JOIN_REQ, &j, sizeof j), STATUS_SUCCESS);
        settle();
    }
    // A frame from the air as the receive path hands it up.
    NTSTATUS receive(std::vector<UCHAR> f) {
        frames_.push_back(std::move(f));
        auto& bytes = frames_.back();
        packets_.emplace_back();
        packets_.back().data = bytes.data();
        packets_.back().length = static_cast<USHORT>(bytes.size());
        MMAC_RX_MSDU_EVENT ready{&packets_.back(), 0};
        const NTSTATUS s = post(MMAC_EV_RX_MSDU_READY, &ready, sizeof ready);
        settle();
        return s;
    }
    NTSTATUS peer_beacon(const std::array<uint8_t, 6>& peer, const std::vector<UCHAR>& elements,
                         const std::array<uint8_t, 6>& bssid = kBssid) {
        const std::array<uint8_t, 6> all{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        return receive(frame(0x80, all, peer, bssid, body(1000, 100, {elements})));
    }
    NTSTATUS peer_data(const std::array<uint8_t, 6>& peer) {
        return receive(frame(0x08, kAddress, peer, kBssid, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00}));
    }
    std::vector<ICNCT_STATION_CHANGE> changes() const {
        std::vector<ICNCT_STATION_CHANGE> v;
        for (const auto& s : indicated(MICNCT_IND_STATION_TABLE_CHANGED)) {
            ICNCT_STATION_CHANGE c{};
            if (s.bytes.size() == sizeof c) std::memcpy(&c, s.bytes.data(), sizeof c);
            v.push_back(c);
        }
        return v;
    }
    bool has_record(const std::array<uint8_t, 6>& mac) {
        MIB_LOCK_SET set{};
        set.staTbl = mib()->staTbl;
        imibAquireTblLock(mib(), &set, MIB_ACCESS_READ, "test");
        PVOID record = nullptr;
        UCHAR index = 0;
        const bool found = mibStaTblGet(mib()->staTbl, mac.data(), 0, &record, &index) == STATUS_SUCCESS;
        imibReleaseTblLock(mib(), &set, MIB_ACCESS_READ, "test");
        return found;
    }

private:
    std::vector<UCHAR> templateBody_;
    std::deque<std::vector<UCHAR>> frames_;
    std::deque<MMAC_RX_MSDU_DESC> packets_;
};
