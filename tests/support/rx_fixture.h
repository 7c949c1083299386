// The lower MAC associated to an AP on a simulated adapter, the AP's frames
// put into the receive ring as the firmware's receive notifications, and the
// upper MAC's side of each indication played by the recording double: it
// records each MSDU as it was indicated and answers done, or keeps it until
// the test returns it.
#pragma once

#include <vector>

#include "mmac/mmacrx/mmacrx.h"
#include "support/connection_fixture.h"
#include "tesk/rfdqueue.h"

namespace rx {

constexpr std::array<uint8_t, 6> kSource{0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};

struct Frame {
    uint8_t fc0 = 0x88, fc1 = 0x02;  // QoS data, FromDS
    std::array<uint8_t, 6> a1{}, a2{}, a3{};
    uint16_t sequence = 0x100;  // sequence number
    uint8_t fragment = 0;
    int tid = 5;  // < 0: no QoS control
    uint8_t qosExtra = 0;
    std::vector<uint8_t> body{0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 0x45, 0x00, 0x00, 0x14};

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> f(24, 0);
        f[0] = fc0;
        f[1] = fc1;
        std::copy(a1.begin(), a1.end(), f.begin() + 4);
        std::copy(a2.begin(), a2.end(), f.begin() + 10);
        std::copy(a3.begin(), a3.end(), f.begin() + 16);
        const uint16_t sc = static_cast<uint16_t>(sequence << 4 | fragment);
        f[22] = static_cast<uint8_t>(sc);
        f[23] = static_cast<uint8_t>(sc >> 8);
        if (tid >= 0) {
            f.push_back(static_cast<uint8_t>(tid | qosExtra));
            f.push_back(0);
        }
        f.insert(f.end(), body.begin(), body.end());
        return f;
    }
};

// The PHY part of a notification.
struct Phy {
    uint16_t channel = 6;
    bool band24 = true;
    bool cck = false;
    bool aggregate = false;
    uint8_t rateCode = 3;  // 54 Mbit/s
    uint8_t chainA = 10;   // signal = chain + 51 (no AGC gain)
};

// NTFY_RX_FRAME (0xC3) in the Tarvik and Velnor dialects: the 60-byte head,
// PHY data, the frame, the status word.
inline std::vector<uint8_t> rx_frame_notification(const std::vector<uint8_t>& frame, const Phy& p,
                                                  uint32_t status = 0x3, uint8_t phyBytes = 4,
                                                  int claimedLength = -1) {
    std::vector<uint8_t> n(60, 0);
    n[1] = phyBytes;
    const uint16_t flags = static_cast<uint16_t>((p.band24 ? 1 : 0) | (p.cck ? 2 : 0) | (p.aggregate ? 0x80 : 0) |
                                                 0x70);
    n[16] = static_cast<uint8_t>(flags);
    n[17] = static_cast<uint8_t>(flags >> 8);
    n[18] = static_cast<uint8_t>(p.channel);
    n[19] = static_cast<uint8_t>(p.channel >> 8);
    n[24] = p.chainA;  // Tarvik's chain A
    n[28] = p.chainA;  // Velnor's chain A
    n[52] = p.rateCode;
    const uint16_t length = static_cast<uint16_t>(claimedLength >= 0 ? claimedLength : frame.size());
    n[56] = static_cast<uint8_t>(length);
    n[57] = static_cast<uint8_t>(length >> 8);
    n.insert(n.end(), phyBytes, 0xEE);
    n.insert(n.end(), frame.begin(), frame.end());
    for (int i = 0; i < 4; ++i) n.push_back(static_cast<uint8_t>(status >> (8 * i)));
    return n;
}

// NTFY_RX_PHY (0xC0): the 60-byte head and its PHY data.
inline std::vector<uint8_t> rx_phy_notification(const Phy& p) {
    std::vector<uint8_t> n = rx_frame_notification({}, p, 0, 0);
    n.resize(60);
    n[0] = 0;
    return n;
}

// NTFY_RX_MPDU (0xC1): {u16 length, u16 0}, the frame, the status word.
inline std::vector<uint8_t> rx_mpdu_notification(const std::vector<uint8_t>& frame, uint32_t status = 0x3) {
    std::vector<uint8_t> n{static_cast<uint8_t>(frame.size()), static_cast<uint8_t>(frame.size() >> 8), 0, 0};
    n.insert(n.end(), frame.begin(), frame.end());
    for (int i = 0; i < 4; ++i) n.push_back(static_cast<uint8_t>(status >> (8 * i)));
    return n;
}

// What the upper MAC saw of one indicated MSDU.
struct Indicated {
    MMAC_RX_PACKET_HEAD* head;
    std::vector<uint8_t> data;
    MMAC_RX_INDICATION block;
    USHORT fragments;
};

}  // namespace rx

class RxTest : public ConnectionTest {
protected:
    beacon::Spec spec_;
    std::array<uint8_t, 6> me_{};  // the station's address, as the firmware's RXON has it
    bool keep_ = false;
    std::vector<rx::Indicated> indicated_;
    std::vector<MMAC_RX_PACKET_HEAD*> kept_;

    virtual dev::Family family() const { return dev::Family::VLN84; }
    void SetUp() override {
        ConnectionTest::SetUp();
        start(family());
        connect(spec_);
        // The driver's address is the one the firmware's RXON filters on.
        ASSERT_TRUE(device().firmware().rxon.has_value());
        me_ = device().firmware().rxon->node;
        ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_CURRENT_ADDRESS, 6, me_.data()), STATUS_SUCCESS);
        ASSERT_EQ(post(MMAC_EV_GET_MAC_ADDRESS), STATUS_SUCCESS);
        hmacup::reset();
        hmacup::onReceive = [this](PVOID array) {
            auto* q = static_cast<PACKET_QUEUE*>(array);
            for (PACKET_NODE* n = packetQueueGetHead(q); n != nullptr; n = n->next) {
                auto* head = reinterpret_cast<MMAC_RX_PACKET_HEAD*>(n);
                const MMAC_RX_INDICATION& b = *head->indication;
                indicated_.push_back({head, std::vector<uint8_t>(b.frame, b.frame + b.length), b,
                                      head->descriptor->fragmentCount});
                if (keep_) kept_.push_back(head);
                else head->result->done = 1;
            }
        };
    }
    void TearDown() override {
        give_back();
        hmacup::onReceive = nullptr;
        ConnectionTest::TearDown();
    }
    void give_back() {
        for (MMAC_RX_PACKET_HEAD* h : kept_) mmacAlMpReturnPacket(fp(), h);
        kept_.clear();
        settle();
    }
    MMAC_RX_CONTEXT* rxService() {
        return reinterpret_cast<MMAC_RX_CONTEXT*>(fpGetServiceByName(fp(), MRX_SERVICE_NAME));
    }
    RFD_QUEUE* ring() { return context.tesk->rfdQueue; }
    // A data frame of the AP to this station.
    rx::Frame from_ap() const {
        rx::Frame f;
        f.a1 = me_;
        f.a2 = spec_.bssid;
        f.a3 = rx::kSource;
        return f;
    }
    void air(const std::vector<uint8_t>& frame, const rx::Phy& phy = {}, uint32_t status = 0x3) {
        device().notify(NTFY_RX_FRAME, rx::rx_frame_notification(frame, phy, status));
        settle();
    }
    // The same frame from the air through the firmware's receiver.
    bool radio(const std::vector<uint8_t>& frame, dev::Adapter::AirRx rx = {}) {
        rx.frame = frame;
        rx.channel = spec_.channel;
        const bool taken = device().air_receive(rx);
        settle();
        return taken;
    }
    ULONG lower(ULONG ordinal) {
        ULONG v = 0;
        mibOrdTblGet(mib()->ordTbl, ordinal, &v);
        return v;
    }
};
