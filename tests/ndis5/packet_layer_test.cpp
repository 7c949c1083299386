// The NDIS 5 packet layer on the platform's NDIS 5.1 wrapper: send-side parse
// and 802.11 header, the SNAP rules on transmit, A-MSDU bounds, the sniffer
// wrapper, copies, send completion, receive indication and timers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/fp/flowprocessor.h"
#include "common/utilities/wlanstatus.h"
#include "miniport/ndis5x/mpdl5.h"
#include "ndis5/ndis5_fixture.h"
#include "sim/ndis5.h"
#include "sim/sim.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The two addresses differ in their second and third bytes, so a swap of source and destination
// can't go unnoticed. The first byte, 0x02, marks them as locally administered.
const Bytes kDst = {0x02, 0xA0, 0x00, 0x00, 0x00, 0x01};
const Bytes kSrc = {0x02, 0x57, 0x56, 0x00, 0x00, 0x01};

// The type goes out high byte first: 0x0800 becomes 08 00. With an empty body the result is the
// bare 14-byte Ethernet header.
Bytes ethernet(uint16_t type, const Bytes& body) {
    Bytes f = kDst;
    f.insert(f.end(), kSrc.begin(), kSrc.end());
    f.push_back(uint8_t(type >> 8));
    f.push_back(uint8_t(type));
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

}  // namespace

// Pools of the driver's own, and packets made of byte pieces (one buffer each).
class Ndis5Packets : public Ndis5Test {
protected:
    void SetUp() override {
        Ndis5Test::SetUp();
        ASSERT_EQ(mpdlAllocateBufferAndPacketPools(adapterHandle(), &bufferPool_, &packetPool_, 64, 64), STATUS_SUCCESS);
        // Stands for the adapter context: the packet layer gets from the flow processor to the
        // adapter handle through the first word.
        adapterWords_[0] = adapterHandle();
        fp_.adapterContext = adapterWords_;
    }
    void TearDown() override {
        for (NDIS_PACKET* p : packets_) {
            MDL* b = nullptr;
            // Freeing a packet does not free the buffers chained to it, so each one is unchained
            // and freed first. The loop ends when unchaining yields null. The pools go last, once
            // nothing from them is in use.
            for (NdisUnchainBufferAtFront(p, &b); b != nullptr; NdisUnchainBufferAtFront(p, &b)) mpdlFreeBuffer(b);
            NdisFreePacket(p);
        }
        mpdlFreePacketPool(packetPool_, 1);
        mpdlFreeBufferPool(bufferPool_, 1);
        Ndis5Test::TearDown();
    }
    static NDIS_HANDLE adapterHandle() { return reinterpret_cast<NDIS_HANDLE>(0x5AD0); }
    // Builds one buffer per piece and links them in order. The buffers only describe memory, so
    // store_ keeps the bytes at a fixed address until the test ends, and packets_ lets TearDown
    // free the packet.
    NDIS_PACKET* packet(const std::vector<Bytes>& pieces) {
        MDL* chain = nullptr;
        MDL* last = nullptr;
        for (const Bytes& b : pieces) {
            store_.push_back(std::make_unique<Bytes>(b));
            MDL* m = nullptr;
            EXPECT_EQ(mpdlAllocateBuffer(&m, bufferPool_, store_.back()->data(), ULONG(b.size())), STATUS_SUCCESS);
            if (last != nullptr) last->Next = m;
            else chain = m;
            last = m;
        }
        NDIS_PACKET* p = nullptr;
        EXPECT_EQ(mpdlAllocatePacket(&p, packetPool_, chain), STATUS_SUCCESS);
        packets_.push_back(p);
        return p;
    }
    NDIS_HANDLE bufferPool_ = nullptr;
    NDIS_HANDLE packetPool_ = nullptr;
    FLOW_PROCESSOR fp_{};
    PVOID adapterWords_[2] = {};
    std::vector<NDIS_PACKET*> packets_;
    std::vector<std::unique_ptr<Bytes>> store_;
};

TEST_F(Ndis5Packets, ParseFindsTheHeaderAndTheLlcAcrossTheBuffers) {
    // An LLC header AA AA 03, a zero organisation code and the type 0x0800: 8 bytes in all.
    const Bytes snapIp = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
    // The llc member tells whether a payload pointer is expected. A missing or short LLC is no
    // error, but a first buffer that can't hold the 14-byte header is: 10 + 4 bytes over two
    // buffers are refused although the sum would do.
    struct Case {
        const char* what;
        std::vector<Bytes> pieces;
        ULONG flagsIn;
        NTSTATUS status;
        bool llc;
        ULONG flagsOut;
    };
    const Bytes eth = ethernet(0x0800, {});
    const Bytes whole = ethernet(0x0800, snapIp);
    const Case cases[] = {
        {"own SNAP in the first buffer", {whole}, 0, STATUS_SUCCESS, true, MPDL_PKF_OWN_LLC},
        {"header alone, SNAP in the second buffer", {eth, snapIp}, 0, STATUS_SUCCESS, true, MPDL_PKF_OWN_LLC},
        {"header alone, nothing after", {eth}, 0, STATUS_SUCCESS, false, 0},
        {"header alone, a short second buffer", {eth, {0xAA, 0xAA, 0x03}}, 0, STATUS_SUCCESS, false, 0},
        {"no SNAP, flags 0x04 and 0x02: the 8 bytes taken as LLC", {ethernet(0x0800, Bytes(8, 0x11))}, 0x06,
         STATUS_SUCCESS, true, 0x06},
        {"no SNAP, plain", {ethernet(0x0800, Bytes(8, 0x11))}, 0, STATUS_SUCCESS, false, 0},
        {"first buffer shorter than the Ethernet header", {Bytes(eth.begin(), eth.begin() + 10), Bytes(eth.begin() + 10, eth.end())},
         0, STATUS_UNSUCCESSFUL, false, 0},
        {"whole packet shorter than the Ethernet header", {Bytes(eth.begin(), eth.begin() + 13)}, 0, STATUS_UNSUCCESSFUL, false, 0},
    };
    for (const Case& c : cases) {
        NDIS_PACKET* p = packet(c.pieces);
        MDL* first = nullptr;
        MPDL_MAC_HDR_INFO info{};
        // The flags go in and come out: the parser adds MPDL_PKF_OWN_LLC when it finds a SNAP
        // header and leaves 0x06 as it was when it doesn't.
        ULONG flags = c.flagsIn;
        EXPECT_EQ(mpdlParseMacHeader(p, &first, &info, &flags), c.status) << c.what;
        EXPECT_EQ(flags, c.flagsOut) << c.what;
        EXPECT_EQ(info.payload != nullptr, c.llc) << c.what;
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(info.headerLength, 14u) << c.what;
            if (c.llc) {
                EXPECT_EQ(info.llcLength, 8u) << c.what;
            }
        }
    }
    MDL* first = nullptr;
    MPDL_MAC_HDR_INFO info{};
    EXPECT_EQ(mpdlParseMacHeader(packet({whole}), &first, &info, nullptr), STATUS_WLAN_BAD_PARAMETER);
}

TEST_F(Ndis5Packets, TransmitHeaderAndItsSnap) {
    // Phase 1: address 2 is the source, the destination goes out, data type and power bits.
    const Bytes eth = ethernet(0x0800, Bytes(20, 0));
    // No LLC here; the total is 14 + 20 = 34 bytes.
    MPDL_MAC_HDR_INFO info{const_cast<UCHAR*>(eth.data()), 14, nullptr, 0, ULONG(eth.size())};
    struct Bits {
        ULONG flags;
        USHORT fc;
    };
    // In the 802.11 frame control, 0x0008 is the data type, 0x1000 the power management bit and
    // 0x0040 the subtype bit that makes it a null data frame, hence 0x1008 and 0x0048.
    for (const Bits b : {Bits{0, 0x0008}, Bits{MPDL_TXF_POWER_MGMT, 0x1008}, Bits{MPDL_TXF_NULL_DATA, 0x0048}}) {
        UCHAR header[32] = {};
        UCHAR destination[6] = {};
        ULONG length = 0;
        ASSERT_EQ(mpdlCreateTxMacHdrPhase1(header, sizeof header, b.flags, &info, 0, destination, &length), STATUS_SUCCESS);
        EXPECT_EQ(header[0] | (header[1] << 8), b.fc) << b.flags;
        EXPECT_EQ(length, 24u);
        EXPECT_EQ(Bytes(header + 10, header + 16), kSrc);
        // Phase 1 only hands the destination back; mpdlTxSetDsAddresses then writes it as address
        // 3, at offset 16, once the direction is known.
        EXPECT_EQ(Bytes(destination, destination + 6), kDst);
        ASSERT_EQ(mpdlTxSetDsAddresses(header, kSrc.data(), destination, 0, 1), STATUS_SUCCESS);
        EXPECT_EQ(header[1] & 0x03, 0x01);  // ToDS
        EXPECT_EQ(Bytes(header + 16, header + 22), kDst);
    }
    // One byte short of the 24-byte header.
    UCHAR small[23] = {};
    UCHAR destination[6];
    ULONG length = 0;
    EXPECT_EQ(mpdlCreateTxMacHdrPhase1(small, sizeof small, 0, &info, 0, destination, &length),
              STATUS_WLAN_LENGTH_MISMATCH);

    // The SNAP header appended after the 802.11 header, by the frame's type.
    struct Snap {
        uint16_t type;
        ULONG flags;
        Bytes appended;
    };
    const Bytes own = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};
    // The types 0x8137 and 0x80F3 take the organisation code 00 00 F8, the others 00 00 00. 0x0200
    // and 0x01FF stand on either side of the limit between a type and a length. In the last case
    // the frame's own LLC is copied, so the result ends in 88 8E and not in the Ethernet header's
    // 08 00.
    const Snap cases[] = {
        {0x0800, 0, {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00}},
        {0x8137, 0, {0xAA, 0xAA, 0x03, 0x00, 0x00, 0xF8, 0x81, 0x37}},
        {0x80F3, 0, {0xAA, 0xAA, 0x03, 0x00, 0x00, 0xF8, 0x80, 0xF3}},
        {0x0200, 0, {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00}},
        {0x01FF, 0, {}},  // an 802.3 length: no SNAP
        {0x0800, MPDL_PKF_OWN_LLC, own},
    };
    for (const Snap& c : cases) {
        const Bytes frame = ethernet(c.type, own);
        MPDL_MAC_HDR_INFO parsed{const_cast<UCHAR*>(frame.data()), 14, const_cast<UCHAR*>(frame.data()) + 14,
                                 (c.flags & MPDL_PKF_OWN_LLC) ? 8u : 0u, ULONG(frame.size())};
        UCHAR area[40] = {};
        // The 802.11 header takes 24 of the 40 bytes, which leaves 16, enough for the 8 bytes of
        // SNAP.
        MPDL_TX_HEADER_RECORD h{area, sizeof area, 24, 24, sizeof area - 24};
        ASSERT_EQ(mpdlTxHandleLLCHeader(nullptr, &h, &parsed, c.flags), STATUS_SUCCESS) << c.type;
        EXPECT_EQ(h.headerLength, 24 + c.appended.size()) << c.type;
        EXPECT_EQ(Bytes(area + 24, area + h.headerLength), c.appended) << c.type;
    }
    // The own-LLC flag without an LLC, and no room left: refused.
    const Bytes frame = ethernet(0x0800, {});
    MPDL_MAC_HDR_INFO noLlc{const_cast<UCHAR*>(frame.data()), 14, nullptr, 0, 14};
    UCHAR area[30] = {};
    // Here only 30 - 24 = 6 bytes are left, fewer than the 8 that SNAP needs.
    MPDL_TX_HEADER_RECORD h{area, sizeof area, 24, 24, sizeof area - 24};
    EXPECT_EQ(mpdlTxHandleLLCHeader(nullptr, &h, &noLlc, MPDL_PKF_OWN_LLC), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mpdlTxHandleLLCHeader(nullptr, &h, &noLlc, 0), STATUS_UNSUCCESSFUL);
    // A refused call must not move the header's end, or garbage would be counted as header.
    EXPECT_EQ(h.headerLength, 24u);
}

TEST_F(Ndis5Packets, AmsduSubframeLengthIsBoundedByTheBuffer) {
    Bytes sub = kDst;
    sub.insert(sub.end(), kSrc.begin(), kSrc.end());
    // The subframe's length field is big-endian: 00 40 claims 64 bytes where only 20 follow.
    sub.push_back(0x00);
    sub.push_back(0x40);  // 64 bytes claimed
    sub.resize(14 + 20, 0x22);
    UCHAR* frame = nullptr;
    ULONG length = 0;
    EXPECT_EQ(mpdlCreatePayloadFromAMSDU(sub.data(), ULONG(sub.size()), &frame, &length), STATUS_UNSUCCESSFUL);
    // 13 bytes can't even hold the 14-byte subframe header, so the length field must not be read.
    EXPECT_EQ(mpdlCreatePayloadFromAMSDU(sub.data(), 13, &frame, &length), STATUS_UNSUCCESSFUL);
    // Now 14 + 20 = 34 is exactly the buffer's size, which is still accepted.
    sub[13] = 20;
    ASSERT_EQ(mpdlCreatePayloadFromAMSDU(sub.data(), ULONG(sub.size()), &frame, &length), STATUS_SUCCESS);
    // The result points into the A-MSDU itself, so it lives only as long as that buffer.
    EXPECT_EQ(frame, sub.data());
    EXPECT_EQ(length, 34u);
}

TEST_F(Ndis5Packets, SnifferWrapperSizes) {
    // A QoS data frame of 26 + 30 bytes, with room around it.
    Bytes buffer(256, 0xEE);
    // The 64 bytes in front leave room for a wrapper that starts before the frame.
    UCHAR* frame = buffer.data() + 64;
    std::memset(frame, 0, 56);
    // 0x88 is a QoS data frame, whose header is 24 + 2 = 26 bytes; the other 30 of the 56 are
    // payload.
    frame[0] = 0x88;
    struct Case {
        ULONG flags, limit, total;
        // Negative when the wrapper lies in front of the frame.
        ptrdiff_t wrapAt;  // from the frame's start
    };
    // The wrapper takes 20 bytes and the trailer 40. The wrapper ends where the kept part begins:
    // a kept header puts it at -20, otherwise it overwrites the header's end from 26 - 20 = 6.
    // With a limit of 10 only 10 payload bytes stay, giving 20 + 10 + 40 = 70.
    const Case cases[] = {
        {0, 100, 60, 26 - 20},                                   // wrapper and trailer only
        {MPDL_SNIFF_KEEP_HEADER, 100, 20 + 26 + 40, -20},        // the header kept
        {MPDL_SNIFF_KEEP_PAYLOAD, 100, 20 + 30 + 40, 26 - 20},   // the payload kept
        {MPDL_SNIFF_KEEP_PAYLOAD, 10, 20 + 10 + 40, 26 - 20},    // up to the copy limit
    };
    // The cases share one buffer that is not refilled. That works because frame[0], which gives
    // the header length, lies outside the wrapper and the trailer in all four layouts.
    for (const Case& c : cases) {
        MPDL_SNIFFER_RECORD r{frame, 56, buffer.data(), ULONG(buffer.size()), 0xA1B2C3D4, 0x7FFFFFFF, 0, 0,
                              40, 41, 0x03, 11};
        ULONG headerSize = 0;
        ASSERT_EQ(mpdlCreateISVPmodeWrap(&r, c.limit, c.flags | MPDL_SNIFF_RADIO, 0, &headerSize), STATUS_SUCCESS);
        EXPECT_EQ(r.length, c.total) << c.flags;
        EXPECT_EQ(r.frame - frame, c.wrapAt) << c.flags;
        EXPECT_EQ(headerSize, 14u);
        // The total length is stored low byte first and covers wrapper and trailer too.
        EXPECT_EQ(r.frame[16] | (r.frame[17] << 8), int(c.total));
        EXPECT_EQ(r.frame[12] | (r.frame[13] << 8), 0x8861);
        // The trailer is the last 40 bytes, so it is found from the end whatever was kept.
        const UCHAR* t = r.frame + c.total - 40;
        EXPECT_EQ(t[0] | (t[1] << 8) | (t[2] << 16) | (uint32_t(t[3]) << 24), 0xA1B2C3D4u);
        // The record's 40 appears twice: less 95 as a signed 32-bit value, 40 - 95 = -55, and
        // unchanged at offset 37.
        EXPECT_EQ(int32_t(t[12] | (t[13] << 8) | (t[14] << 16) | (uint32_t(t[15]) << 24)), 40 - 95);
        EXPECT_EQ(int32_t(t[20] | (t[21] << 8) | (t[22] << 16) | (uint32_t(t[23]) << 24)), -100);
        EXPECT_EQ(t[32], 0x13);  // mode 3, not both radio flags
        EXPECT_EQ(t[36], 11);
        EXPECT_EQ(t[37], 40);
    }
    // No room for the trailer: refused, the record unchanged.
    MPDL_SNIFFER_RECORD r{frame, 56, buffer.data(), 64 + 56, 0, 0, 0, 0, 0, 0, 0, 0};
    // The buffer ends right behind the frame, at 64 + 56 = 120, but with the payload kept the
    // 40-byte trailer would have to start there.
    ULONG headerSize = 0;
    EXPECT_EQ(mpdlCreateISVPmodeWrap(&r, 100, MPDL_SNIFF_KEEP_PAYLOAD, 0, &headerSize), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r.frame, frame);
}

TEST_F(Ndis5Packets, CopyJoinsTheChainAndKeepsThePacketsInformation) {
    const Bytes eth = ethernet(0x0800, Bytes(40, 0x5A));
    // The pieces are 14, 16 and 24 bytes long, 54 together, so the copy has to cross two buffer
    // borders.
    NDIS_PACKET* source = packet({Bytes(eth.begin(), eth.begin() + 14), Bytes(eth.begin() + 14, eth.begin() + 30),
                                  Bytes(eth.begin() + 30, eth.end())});
    ASSERT_EQ(mpdlSetPacketPriority(source, 5, 0), STATUS_SUCCESS);
    ULONG total = 0;
    // The query walks the chain and leaves its counts in the packet, marked as valid, which the
    // next two checks read.
    EXPECT_EQ(mpdlQueryPacket(source, &total), eth.size());
    EXPECT_EQ(source->Private.Count, 3u);
    EXPECT_TRUE(source->Private.ValidCounts);
    NDIS_PACKET* copy = nullptr;
    ASSERT_EQ(mpdlCopyWlanPacketToTxInternal(bufferPool_, packetPool_, source, &copy), STATUS_SUCCESS);
    MDL* first = nullptr;
    PVOID va = nullptr;
    ULONG length = 0, all = 0;
    mpdlGetFirstBufferFromPacket(copy, &first, &va, &length, &all);
    ASSERT_NE(va, nullptr);
    // The first buffer holds the whole frame, so the three pieces have become one.
    EXPECT_EQ(length, eth.size());
    EXPECT_EQ(Bytes(static_cast<UCHAR*>(va), static_cast<UCHAR*>(va) + length), eth);
    EXPECT_EQ(mpdlGetPacketTid(copy), 5u);
    EXPECT_EQ(NDIS_OOB_DATA_FROM_PACKET(copy)->HeaderSize, 14u);
    // The copy is not in packets_, so it must be freed here; the source stays with the fixture.
    EXPECT_EQ(mpdlFreeCopiedOrInternalWlanPacket(copy), STATUS_SUCCESS);
}

TEST_F(Ndis5Packets, SendCompletionsCarryTheirOutcome) {
    NDIS_PACKET* a = packet({ethernet(0x0800, Bytes(10))});
    NDIS_PACKET* b = packet({ethernet(0x0800, Bytes(10))});
    NDIS_PACKET* c = packet({ethernet(0x0800, Bytes(10))});
    // Tells the simulated host that these sends are under way, so that it can count them down to 0
    // as they complete.
    for (NDIS_PACKET* p : {a, b, c}) sim::ndis5_host_sends(p);
    NDIS_PACKET* array[2] = {a, b};
    // The single status in the record applies to both packets of the list, which complete in array
    // order.
    SEND_LIST_RECORD list{array, array[0], NDIS_STATUS_FAILURE, 2, 0, 0, 0};
    EXPECT_EQ(mpdlMpListSendComplete(&fp_, &list), STATUS_SUCCESS);
    EXPECT_EQ(list.completed, 2u);
    mpdlMpPacketSendComplete(&fp_, c, NDIS_STATUS_SUCCESS, 0);
    const auto& done = sim::ndis5_send_completions();
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0].packet, a);
    EXPECT_EQ(done[0].status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(done[1].packet, b);
    EXPECT_EQ(done[1].status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(done[2].status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sim::ndis5_sends_outstanding(), 0u);
}

TEST_F(Ndis5Packets, ReceivedPacketsComeBackUnlessCopiedInTheCall) {
    std::vector<NDIS_PACKET*> returned;
    // The host gives packets back after the indication has ended, not from inside it.
    sim::ndis5_set_return(sim::Ndis5Return::Later, [&](NDIS_PACKET* p) { returned.push_back(p); });
    NDIS_PACKET* kept = packet({ethernet(0x0800, Bytes(10, 1))});
    NDIS_PACKET* copied = packet({ethernet(0x0806, Bytes(10, 2))});
    EXPECT_EQ(mpdlIndicateReceivePacket(&fp_, kept, nullptr, 0), STATUS_SUCCESS);
    // The last argument, 1, makes the layer indicate with NDIS_STATUS_RESOURCES: the host must
    // copy the data during the call and never returns the packet, so only the other one is
    // outstanding.
    EXPECT_EQ(mpdlIndicateReceivePacket(&fp_, copied, nullptr, 1), STATUS_SUCCESS);
    EXPECT_EQ(sim::ndis5_receives_outstanding(), 1u);
    sim::run_until_idle(10);
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_EQ(returned[0], kept);
    const auto& rx = sim::ndis5_receives();
    ASSERT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx[0].status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(rx[1].status, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(rx[1].frame, ethernet(0x0806, Bytes(10, 2)));
    // Without an adapter context there is no handle to indicate on, so the call fails.
    FLOW_PROCESSOR orphan{};
    EXPECT_EQ(mpdlIndicateReceivePacket(&orphan, kept, nullptr, 0), STATUS_UNSUCCESSFUL);
}

TEST_F(Ndis5Packets, TimersFireOnceAndCancel) {
    int fired = 0;
    NDIS_HANDLE a = nullptr, b = nullptr;
    // The context given at allocation arrives as the second parameter; here it is the counter both
    // timers share.
    auto routine = [](PVOID, PVOID context, PVOID, PVOID) { ++*static_cast<int*>(context); };
    ASSERT_EQ(mpdlAllocateAndInitTimerObject(&a, adapterHandle(), routine, &fired), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(mpdlAllocateAndInitTimerObject(&b, adapterHandle(), routine, &fired), NDIS_STATUS_SUCCESS);
    mpdlSetTimerObject(a, 20);
    mpdlSetTimerObject(b, 30);
    sim::advance(19);
    EXPECT_EQ(fired, 0);
    // Cancelling tells whether the timer was still pending: true here at 19 ms, false further down
    // for a timer that has already fired.
    EXPECT_TRUE(mpdlCancelTimerObject(b));
    // The clock reaches 69 ms, past both due times of 20 and 30. A count of 1 therefore shows that
    // a fired without repeating and that b stayed cancelled.
    sim::advance(50);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(mpdlCancelTimerObject(a));
    mpdlSetTimerObject(a, 5);  // set again after it fired
    sim::advance(5);
    EXPECT_EQ(fired, 2);
    mpdlFreeTimerObject(a);
    mpdlFreeTimerObject(b);
}
