// Block-ack agreements through the whole driver: the AP's ADDBA request
// comes from the air, the QoS service decides, opens the lower MAC's reorder
// window and answers; the AP's DELBA ends it; an idle session's timeout
// becomes a DELBA on the air, after which the window ends too. The
// agreements the upper MAC originates itself wait for their answer on the
// QoS timer. HMAC ordinal 46 counts what is in force.
#include <gtest/gtest.h>

#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"

#include "device/adapter.h"
#include "mmac/mmacrx/mmacrx.h"
#include "common/fp/flowprocessor.h"
#include "common/mib/mibstatbl.h"
#include "sim/registry.h"
#include "sim/sim.h"
#include "common/utilities/wlanstatus.h"
#include "support/host_fixture.h"

namespace {

constexpr uint8_t kTid = 6;

class BaRecipientHostTest : public HostedDriverTest {
protected:
    std::array<uint8_t, 6> me() const { return adapter_->firmware().rxon->node; }
    // A Block Ack action frame of the AP to this station.
    bool action(std::vector<uint8_t> body) {
        std::vector<uint8_t> f(24, 0);
        f[0] = 0xD0;
        const auto m = me();
        std::memcpy(f.data() + 4, m.data(), 6);
        std::memcpy(f.data() + 10, spec_.bssid.data(), 6);
        std::memcpy(f.data() + 16, spec_.bssid.data(), 6);
        f[22] = static_cast<uint8_t>(++sequence_ << 4);
        f[23] = static_cast<uint8_t>(sequence_ >> 4);
        f.insert(f.end(), body.begin(), body.end());
        dev::Adapter::AirRx rx;
        rx.frame = f;
        rx.channel = spec_.channel;
        const bool taken = adapter_->air_receive(rx);
        host_.run(5);
        return taken;
    }
    static std::vector<uint8_t> addba_request(uint8_t token, uint16_t params, uint16_t timeout, uint16_t ssn) {
        const uint16_t ssc = static_cast<uint16_t>(ssn << 4);
        return {3, 0, token, static_cast<uint8_t>(params), static_cast<uint8_t>(params >> 8),
                static_cast<uint8_t>(timeout), static_cast<uint8_t>(timeout >> 8), static_cast<uint8_t>(ssc),
                static_cast<uint8_t>(ssc >> 8)};
    }
    // The Block Ack action frames the adapter sent since the last call (their bodies).
    std::vector<std::vector<uint8_t>> sent() {
        std::vector<std::vector<uint8_t>> v;
        const auto& log = adapter_->transmissions();
        for (; seen_ < log.size(); ++seen_) {
            const auto& f = log[seen_].frame;
            if (f.size() > 26 && f[0] == 0xD0 && f[24] == 3 && log[seen_].attempt == 0) {
                EXPECT_EQ(0, std::memcmp(f.data() + 4, spec_.bssid.data(), 6));
                v.emplace_back(f.begin() + 24, f.end());
            }
        }
        return v;
    }
    MMAC_RX_REORDER_WINDOW* window(unsigned tid = kTid) {
        MIB_STA_TBL* t = fpGetMib(ctx_->lowerMac)->staTbl;
        PVOID record = nullptr, f = nullptr;
        UCHAR index = 0;
        if (mibStaTblGet(t, spec_.bssid.data(), MIB_STA_PORT_ANY, &record, &index) != STATUS_SUCCESS) return nullptr;
        mibStaTblGetFld(t, MIB_STA_FLD_RX, record, &f);
        return f ? static_cast<MMAC_STA_RX_FIELD*>(f)->tid[tid].window : nullptr;
    }
    static uint16_t u16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
    static std::vector<uint8_t> delba(uint8_t tid, bool initiator, uint16_t reason) {
        const uint16_t p = static_cast<uint16_t>(tid << 12 | (initiator ? 0x0800 : 0));
        return {3, 2, static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(reason),
                static_cast<uint8_t>(reason >> 8)};
    }
    static std::vector<uint8_t> addba_response(uint8_t token, uint16_t status, uint16_t params, uint16_t timeout) {
        return {3, 1, token, static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8),
                static_cast<uint8_t>(params), static_cast<uint8_t>(params >> 8), static_cast<uint8_t>(timeout),
                static_cast<uint8_t>(timeout >> 8)};
    }
    // Virtual time with the AP's beacons heard every 100 ms (the link stays up).
    void live(uint64_t ms) {
        const uint64_t end = sim::now_ms() + ms;
        while (sim::now_ms() + 100 < end) {
            rxhost::hear(host_, *adapter_, beacon::frame(spec_), spec_.channel);
            host_.run(95);
        }
        if (sim::now_ms() < end) host_.run(end - sim::now_ms());
    }
    ULONG agreements() {
        ULONG v = 0xFFFF;
        EXPECT_EQ(mibOrdTblGet(fpGetMib(ctx_->upperMac)->ordTbl, MIB_ORD_NUM_OF_BA_AGREEMENTS, &v), STATUS_SUCCESS);
        return v;
    }
    // A set of the upper MAC's OID entry.
    NDIS_STATUS upperSet(ULONG oid, std::vector<uint8_t> buffer, ULONG* needed = nullptr) {
        ULONG done = 0, need = 0;
        OID_REQUEST_BLOCK b{};
        b.oid = oid;
        b.buffer = buffer.data();
        b.length = b.outputLength = static_cast<ULONG>(buffer.size());
        b.bytesDone = &done;
        b.bytesNeeded = &need;
        b.requestType = ZELVO_DEC_SET;
        const NDIS_STATUS s = hmacAlMpOidRequest(ctx_, &b);
        host_.run(5);
        if (needed != nullptr) *needed = need;
        return s;
    }
    static std::vector<uint8_t> words(ULONG a, ULONG b) {
        std::vector<uint8_t> v(8);
        std::memcpy(v.data(), &a, 4);
        std::memcpy(v.data() + 4, &b, 4);
        return v;
    }
    uint16_t sequence_ = 10;
    size_t seen_ = 0;
};

TEST_F(BaRecipientHostTest, AnAddbaRequestIsAcceptedWithBuffer64AndAnsweredInKind) {
    // Immediate policy, TID 6, buffer 32 asked, timeout 0 (the default 5000 given).
    const uint16_t asked = static_cast<uint16_t>(0x0002 | kTid << 2 | 32 << 6 | 0x0001);
    ASSERT_TRUE(action(addba_request(7, asked, 0, 300)));
    const auto answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    const auto& a = answers[0];
    ASSERT_EQ(a.size(), 9u);
    EXPECT_EQ(a[1], 1u);  // ADDBA response
    EXPECT_EQ(a[2], 7u);  // the request's token
    EXPECT_EQ(u16(a, 3), 0u);
    EXPECT_EQ(u16(a, 5), 0x0002 | kTid << 2 | 64 << 6);  // A-MSDU bit cleared, buffer 64
    EXPECT_EQ(u16(a, 7), 5000u);
    MMAC_RX_REORDER_WINDOW* w = window();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->size, 64u);
    EXPECT_EQ(w->start, 300u << 4);
    EXPECT_EQ(agreements(), 1u);

    // Again for the same TID: the lower MAC refuses, status 37 with the request's parameters.
    ASSERT_TRUE(action(addba_request(8, asked, 100, 400)));
    const auto again = sent();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(u16(again[0], 3), 37u);
    EXPECT_EQ(u16(again[0], 5), asked & ~1u);
    EXPECT_EQ(u16(again[0], 7), 100u);
    EXPECT_EQ(window()->start, 300u << 4);
    EXPECT_EQ(agreements(), 1u);

    // The originator's DELBA (initiator bit) ends the window; nothing is answered.
    ASSERT_TRUE(action(delba(kTid, true, 39)));
    EXPECT_EQ(window(), nullptr);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(agreements(), 0u);
    // Once more: nothing left to end, and the count stays at 0.
    ASSERT_TRUE(action(delba(kTid, true, 39)));
    EXPECT_EQ(agreements(), 0u);
}

TEST_F(BaRecipientHostTest, ShortOrUnknownBlockAckFramesChangeNothing) {
    const uint16_t params = static_cast<uint16_t>(0x0002 | kTid << 2);
    auto request = addba_request(1, params, 0, 50);
    request.pop_back();  // 8 bytes
    ASSERT_TRUE(action(request));
    ASSERT_TRUE(action({3, 7, 1, 0, 0, 0, 0, 0, 0}));  // no such action
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(window(), nullptr);
    ASSERT_TRUE(action(addba_request(2, params, 0, 50)));
    ASSERT_EQ(sent().size(), 1u);
    ASSERT_NE(window(), nullptr);
    auto d = delba(kTid, true, 37);
    d.pop_back();  // 5 bytes
    ASSERT_TRUE(action(d));
    EXPECT_NE(window(), nullptr);
    EXPECT_EQ(agreements(), 1u);
}

TEST_F(BaRecipientHostTest, TheOperatingSystemRefusesAgreementsPerTidOrForAll) {
    const auto ask = [&](uint8_t token, uint8_t tid) {
        EXPECT_TRUE(action(addba_request(token, static_cast<uint16_t>(0x0002 | tid << 2), 0, 10)));
        const auto a = sent();
        return a.size() == 1 ? u16(a[0], 3) : 0xFFFF;
    };
    ULONG needed = 0;
    EXPECT_EQ(upperSet(OID_ZWLAN_RX_BACK_DISABLED, {1, 0, 0, 0}, &needed), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(needed, 8u);
    EXPECT_EQ(upperSet(OID_ZWLAN_RX_BACK_DISABLED, words(1, 18)), NDIS_STATUS_INVALID_DATA);
    ASSERT_EQ(upperSet(OID_ZWLAN_RX_BACK_DISABLED, words(1, 17)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ask(1, 2), 37u);
    EXPECT_EQ(ask(2, 7), 37u);
    EXPECT_EQ(window(2), nullptr);
    EXPECT_EQ(agreements(), 0u);
    ASSERT_EQ(upperSet(OID_ZWLAN_RX_BACK_DISABLED, words(0, 2)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ask(3, 2), 0u);
    EXPECT_NE(window(2), nullptr);
    EXPECT_EQ(ask(4, 7), 37u);
    EXPECT_EQ(agreements(), 1u);
}

// RxADDBADisable bit 5: TID 5 is declined before the lower MAC is asked.
class BaRefusedTidTest : public BaRecipientHostTest {
protected:
    void configure() override { sim::registry_set_integer(sim::test_adapter_handle(), "RxADDBADisable", 1 << 5); }
};

TEST_F(BaRefusedTidTest, ARequestForADisabledTidIsDeclinedWithItsOwnParameters) {
    const uint16_t asked = static_cast<uint16_t>(0x0002 | 5 << 2 | 16 << 6);
    ASSERT_TRUE(action(addba_request(9, asked, 0, 10)));
    const auto a = sent();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(u16(a[0], 3), 37u);
    EXPECT_EQ(u16(a[0], 5), asked);
    EXPECT_EQ(u16(a[0], 7), 0u);  // the request's timeout, not the default
    EXPECT_EQ(window(5), nullptr);
    EXPECT_EQ(agreements(), 0u);
}

// The AP offers QoS and immediate block ack: the upper MAC may originate agreements.
class BaOriginatorHostTest : public BaRecipientHostTest {
protected:
    void configure() override { spec_.capability |= 0x0200 | 0x8000; }
    // HMAC_EV_OID_ADDBA: policy immediate, the TID, timeout, starting sequence, the AP.
    NTSTATUS request(uint8_t tid, uint16_t ssn) {
        std::vector<uint8_t> r{static_cast<uint8_t>(0x02 | tid << 2), 0, 0x88, 0x13,
                               static_cast<uint8_t>(ssn << 4), static_cast<uint8_t>(ssn >> 4)};
        r.insert(r.end(), spec_.bssid.begin(), spec_.bssid.end());
        ULONG done = 0, need = 0;
        OID_REQUEST_BLOCK b{};
        b.buffer = r.data();
        b.length = static_cast<ULONG>(r.size());
        b.bytesDone = &done;
        b.bytesNeeded = &need;
        b.requestType = ZELVO_DEC_SET;
        const NTSTATUS s = fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_OID_ADDBA, FP_EVENT_SYNC, &b, sizeof b);
        live(5);
        return s;
    }
    // The DELBAs (reason, TID, initiator) among the frames sent.
    static std::vector<std::array<uint16_t, 3>> delbas(const std::vector<std::vector<uint8_t>>& frames) {
        std::vector<std::array<uint16_t, 3>> v;
        for (const auto& f : frames)
            if (f.size() == 6 && f[1] == 2)
                v.push_back({u16(f, 4), static_cast<uint16_t>(u16(f, 2) >> 12), static_cast<uint16_t>(u16(f, 2) >> 11 & 1)});
        return v;
    }
};

TEST_F(BaOriginatorHostTest, AnUnansweredRequestEndsWithADelbaAfterEightTicksOrNineWhenTheTimerRuns) {
    ASSERT_EQ(request(0, 0x123), STATUS_SUCCESS);
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    // ADDBA request: token 1, immediate, TID 0, buffer 0, blockAckTimeout 5000, the starting sequence.
    EXPECT_EQ(frames[0], (std::vector<uint8_t>{3, 0, 1, 0x02, 0x00, 0x88, 0x13, 0x30, 0x12}));
    live(295);  // the timer runs: the second request's countdown gets a tick more
    ASSERT_EQ(request(3, 7), STATUS_SUCCESS);
    frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][3], 0x02 | 3 << 2);
    // A second request for a pending TID sends nothing.
    ASSERT_EQ(request(0, 0x123), STATUS_SUCCESS);
    EXPECT_TRUE(sent().empty());
    // Ticks of 125 ms: TID 0's 8th at 1000 ms, TID 3's 9th (from 375 ms) at 1375 ms.
    live(1000 - 305 - 5 - 20);
    EXPECT_TRUE(sent().empty());
    live(60);
    EXPECT_EQ(delbas(sent()), (std::vector<std::array<uint16_t, 3>>{{39, 0, 1}}));
    live(1375 - 1040 - 20);
    EXPECT_TRUE(sent().empty());
    live(60);
    EXPECT_EQ(delbas(sent()), (std::vector<std::array<uint16_t, 3>>{{39, 3, 1}}));
    EXPECT_EQ(agreements(), 0u);
    live(2000);
    EXPECT_TRUE(sent().empty());
}

TEST_F(BaOriginatorHostTest, TheAnswerToAPendingRequest) {
    // A wrong token changes nothing: the request still times out.
    ASSERT_EQ(request(1, 5), STATUS_SUCCESS);
    ASSERT_EQ(sent().size(), 1u);
    ASSERT_TRUE(action(addba_response(9, 0, 0x0002 | 1 << 2 | 64 << 6, 0)));
    EXPECT_TRUE(sent().empty());
    live(1100);
    EXPECT_EQ(delbas(sent()), (std::vector<std::array<uint16_t, 3>>{{39, 1, 1}}));
    // Buffer size 4: the request ends without a DELBA, now or at its time-out.
    ASSERT_EQ(request(1, 5), STATUS_SUCCESS);
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][2], 2u);  // the slot's second token
    ASSERT_TRUE(action(addba_response(2, 0, 0x0002 | 1 << 2 | 4 << 6, 0)));
    live(1100);
    EXPECT_TRUE(sent().empty());
    // Accepted with buffer 64: the lower MAC keeps no originator agreement of
    // the upper MAC's, so the agreement ends with a DELBA 37 at once.
    ASSERT_EQ(request(1, 5), STATUS_SUCCESS);
    ASSERT_EQ(sent().size(), 1u);
    ASSERT_TRUE(action(addba_response(3, 0, 0x0002 | 1 << 2 | 64 << 6, 0)));
    EXPECT_EQ(delbas(sent()), (std::vector<std::array<uint16_t, 3>>{{37, 1, 1}}));
    live(1100);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(agreements(), 0u);
}

TEST_F(BaOriginatorHostTest, AStreamTidNeedsAnAdmittedStream) {
    EXPECT_EQ(request(9, 5), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(sent().empty());
}

TEST_F(BaRecipientHostTest, WithoutBlockAckAtTheApTheUpperMacOriginatesNothing) {
    std::vector<uint8_t> r{0x02, 0, 0, 0, 0, 0};
    r.insert(r.end(), spec_.bssid.begin(), spec_.bssid.end());
    OID_REQUEST_BLOCK b{};
    b.buffer = r.data();
    b.length = static_cast<ULONG>(r.size());
    EXPECT_EQ(fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_OID_ADDBA, FP_EVENT_SYNC, &b, sizeof b), STATUS_UNSUCCESSFUL);
    // A record shorter than its 12 bytes: the length needed.
    ULONG need = 0;
    b.length = 10;
    b.bytesNeeded = &need;
    EXPECT_EQ(fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_OID_ADDBA, FP_EVENT_SYNC, &b, sizeof b),
              STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(need, 12u);
    host_.run(5);
    EXPECT_TRUE(sent().empty());
}

// An ADDBA response for nothing the lower MAC asked for is refused there: the peer gets a DELBA 37.
TEST_F(BaRecipientHostTest, AResponseTheLowerMacRefusesIsAnsweredWithADelba) {
    ASSERT_TRUE(action(addba_response(4, 0, 0x0002 | 2 << 2 | 64 << 6, 0)));
    const auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], delba(2, true, 37));
    EXPECT_EQ(agreements(), 0u);
}

TEST_F(BaRecipientHostTest, AnIdleSessionsTimeoutSendsADelbaAndEndsTheWindowOnceSent) {
    // Timeout 100: reported on the fifth tick of the 32 ms receive timer.
    ASSERT_TRUE(action(addba_request(1, static_cast<uint16_t>(0x0002 | kTid << 2 | 64 << 6), 100, 20)));
    ASSERT_EQ(sent().size(), 1u);
    ASSERT_NE(window(), nullptr);
    host_.run(6 * 32);
    const auto d = sent();
    ASSERT_FALSE(d.empty());
    ASSERT_EQ(d[0].size(), 6u);
    EXPECT_EQ(d[0][1], 2u);                    // DELBA
    EXPECT_EQ(u16(d[0], 2), kTid << 12);       // recipient: initiator bit clear
    EXPECT_EQ(u16(d[0], 4), 39u);              // timeout
    EXPECT_EQ(window(), nullptr);              // ended once the frame had gone
    host_.run(5 * 32);
    EXPECT_TRUE(sent().empty());               // no session, nothing more to report
}

}  // namespace
