// The lower MAC's PAN connection service on the adapter model, driven as the
// upper MAC drives it (its internal OIDs through the set-information entry).
#pragma once

#include <functional>

#include "mmac/mmacal/mmacutil.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmacpanconnection/mpancnct.h"
#include "support/connection_fixture.h"

constexpr std::array<uint8_t, 6> kPan{0x02, 0x50, 0x41, 0x4E, 0x00, 0x01};
constexpr std::array<uint8_t, 6> kPanClient{0x02, 0xC1, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t kHcPanRxon = 0xB3, kHcPanApsd = 0xA9, kHcPanAddSta = 0x18;
constexpr size_t kPanFilterAt = 36, kPanFlagsAt = 32;

// The top byte is widened before its shift, since a byte of 0x80 or more moved up 24 bits does not
// fit a signed int. The caller must have at + 4 bytes in p; nothing here checks it.
inline uint32_t panLe32(const std::vector<uint8_t>& p, size_t at) {
    return p[at] | p[at + 1] << 8 | p[at + 2] << 16 | uint32_t(p[at + 3]) << 24;
}

// A test calls start_pan() first. activate(), client() and deactivate() each send one request and
// settle before they return, so ids(), told() and has_client() can be read straight after.
class PanLowerTest : public ConnectionTest {
protected:
    // The device logs are cleared after set-up, so ids() finds only commands the test itself
    // caused. A registry list passed in replaces the default, so it must name PanEnabled again if
    // the test wants it.
    void start_pan(const std::vector<std::pair<const char*, uint32_t>>& registry = {{"PanEnabled", 1}}) {
        start(dev::Family::VLN84, registry);
        setup();
        device().clear_logs();
        hmacup::reset();
    }
    MPAN_CNCT_CONTEXT* pan() { return reinterpret_cast<MPAN_CNCT_CONTEXT*>(fpGetServiceByName(fp(), MPAN_CNCT_NAME)); }
    // The two slots share out the whole beacon interval: 60 + 40 = 100. Fields not set here stay
    // zero.
    static PAN_CONFIGURATION config(ULONG band = 0, USHORT channel = 6) {
        PAN_CONFIGURATION k{};
        std::memcpy(k.bssid, kPan.data(), 6);
        k.band = band;
        k.channel = channel;
        k.shortSlot = 1;
        k.timeStamp = 250000;
        k.beaconInterval = 100;
        k.dtimPeriod = 2;
        k.numberOfSlots = 2;
        k.slots[0] = {0, 60};
        k.slots[1] = {1, 40};
        k.modulationType = 2;
        k.rateWord[0] = 0x15;  // 6, 12, 24 Mbit/s basic
        k.rateWord[1] = 0x03;  // 1, 2 Mbit/s basic
        // Words 2 and 3 hold the bits that words 0 and 1 leave out, so no rate is in both sets:
        // 0x15 | 0xEA = 0xFF and 0x03 | 0x0C = 0x0F.
        k.rateWord[2] = 0xEA;
        k.rateWord[3] = 0x0C;
        return k;
    }
    // The template: head, a beacon from the PAN's address with its TIM, tail.
    static std::vector<UCHAR> beaconTemplate() {
        // The interval (100), channel (6) and DTIM period (2) written below repeat config()'s
        // defaults; a test that passes another channel to config() still gets 6 here.
        std::vector<UCHAR> f(24, 0);
        f[0] = 0x80;
        std::fill(f.begin() + 4, f.begin() + 10, 0xFF);
        std::copy(kPan.begin(), kPan.end(), f.begin() + 10);
        std::copy(kPan.begin(), kPan.end(), f.begin() + 16);
        f.insert(f.end(), {0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0x21, 0x04});
        f.insert(f.end(), {0, 3, 'p', 'a', 'n', 1, 4, 0x82, 0x84, 0x0B, 0x16, 3, 1, 6});
        // Taken before the TIM is appended, so it is the TIM's offset in the frame: 24 header + 12
        // fixed + 14 element bytes = 50. With the 6 TIM bytes the frame length stored at 8 becomes
        // 56.
        const USHORT tim = static_cast<USHORT>(f.size());
        f.insert(f.end(), {5, 4, 0, 2, 0, 0});
        std::vector<UCHAR> t(PAN_BEACON_TEMPLATE_HEAD, 0);
        t[0] = tim & 0xFF, t[1] = tim >> 8, t[2] = 4;
        t[8] = f.size() & 0xFF, t[9] = static_cast<UCHAR>(f.size() >> 8);
        t.insert(t.end(), f.begin(), f.end());
        t.insert(t.end(), PAN_BEACON_TEMPLATE_TAIL, 0);
        return t;
    }
    // The request is one block: the configuration, the template right behind it, then four zero
    // bytes. The status returned is that of the set call, taken before settling; what happens
    // later shows only in the logs and indications.
    NTSTATUS activate(const PAN_CONFIGURATION& k = config()) {
        std::vector<UCHAR> b(sizeof k);
        std::memcpy(b.data(), &k, sizeof k);
        const auto t = beaconTemplate();
        b.insert(b.end(), t.begin(), t.end());
        b.insert(b.end(), 4, 0);
        const NTSTATUS s = set(OID_ZWLAN_PAN_ACTIVATION, b.data(), static_cast<ULONG>(b.size()));
        settle(20000);
        return s;
    }
    NTSTATUS client(ULONG oid, const std::array<uint8_t, 6>& mac = kPanClient) {
        const NTSTATUS s = set(oid, mac.data(), 6);
        settle(20000);
        return s;
    }
    NTSTATUS deactivate(ULONG removeClients) {
        const NTSTATUS s = set(OID_ZWLAN_PAN_DE_ACTIVATION, &removeClients, sizeof removeClients);
        settle(20000);
        return s;
    }
    // Keeps the order and the repeats of the log, so a test can compare a whole command sequence.
    std::vector<uint8_t> ids(std::initializer_list<uint8_t> of) {
        std::vector<uint8_t> v;
        for (const auto& c : device().command_log())
            if (std::find(of.begin(), of.end(), c.id) != of.end()) v.push_back(c.id);
        return v;
    }
    std::vector<std::vector<UCHAR>> told(ULONG status) const {
        std::vector<std::vector<UCHAR>> v;
        for (const auto& s : indicated(status)) v.push_back(s.bytes);
        return v;
    }
    // The lock set names the station table alone, and the lookup runs under its read lock. It asks
    // for the PAN port, and the record and index found are not used.
    bool has_client(const std::array<uint8_t, 6>& mac) {
        MIB_LOCK_SET set{};
        set.staTbl = mib()->staTbl;
        imibAquireTblLock(mib(), &set, MIB_ACCESS_READ, "test");
        PVOID record = nullptr;
        UCHAR index = 0;
        const bool found = mibStaTblGet(mib()->staTbl, mac.data(), MIB_STA_PORT_PAN, &record, &index) == STATUS_SUCCESS;
        imibReleaseTblLock(mib(), &set, MIB_ACCESS_READ, "test");
        return found;
    }
    // The services' answers to a reset while the PAN is idle (this service's among them).
    int resetAnswers() {
        post(MMAC_EV_RESET_INIT);
        // Zeroed between the two events, so the count returned holds only completions that follow
        // the reset's second half.
        setupCompletes() = 0;
        post(MMAC_EV_RESET_COMPLETE);
        settle(20000);
        EXPECT_EQ(pan()->state, MPAN_CNCT_STATE_IDLE);
        return setupCompletes();
    }
    // Builds the 11 bytes to compare with told(): status in 0 to 3, low byte first, address in 4
    // to 9, index in 10.
    static std::vector<UCHAR> clientStatus(ULONG status, const std::array<uint8_t, 6>& mac, UCHAR index) {
        std::vector<UCHAR> v{UCHAR(status), UCHAR(status >> 8), UCHAR(status >> 16), UCHAR(status >> 24)};
        v.insert(v.end(), mac.begin(), mac.end());
        v.push_back(index);
        return v;
    }
};

