// The NDIS-version layer's 802.11 header and frame routines.
#include <cstring>
#include <vector>

#include "common/utilities/mpdl.h"
#include "common/utilities/wlanstatus.h"
#include "support/driver_test.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Runs the 802.11 helpers on frames held in ordinary byte vectors. Tests that need a packet wrap
// the vectors in MDLs and a net buffer list through list(), which records both so that TearDown
// can release them even when an assertion ends the test early. The remaining tests hand raw header
// pointers straight to the rewriting and building routines and check single bytes of the result.
class Mpdl80211Test : public DriverTest {
protected:
    NDIS_HANDLE adapter = sim::test_adapter_handle();
    NDIS_HANDLE owner = nullptr, pool = nullptr;
    std::vector<MDL*> mdls;
    std::vector<NET_BUFFER_LIST*> lists;

    void SetUp() override {
        DriverTest::SetUp();
        ASSERT_EQ(mpdlAllocateBufferAndPacketPools(adapter, &owner, &pool, 0, 0, PoolTag("ZelP")), 0);
    }
    // The order matters: the lists refer to the MDLs and were allocated from the pool, so the
    // lists go first, then the MDLs, and the pool last.
    void TearDown() override {
        for (auto* l : lists) NdisFreeNetBufferList(l);
        for (auto* m : mdls) NdisFreeMdl(m);
        mpdlFreePacketPool(pool, 1);
        DriverTest::TearDown();
    }
    // A list over one or two buffers.
    NET_BUFFER_LIST* list(Bytes& a, Bytes* b = nullptr) {
        // The MDL describes the vector's own storage and nothing is copied. The caller must keep
        // the vector alive and unresized while the list is read, and tests can compare a parsed
        // payload pointer directly with data().
        MDL* m = NdisAllocateMdl(adapter, a.data(), static_cast<UINT>(a.size()));
        mdls.push_back(m);
        ULONG total = static_cast<ULONG>(a.size());
        if (b != nullptr) {
            m->Next = NdisAllocateMdl(adapter, b->data(), static_cast<UINT>(b->size()));
            mdls.push_back(m->Next);
            total += static_cast<ULONG>(b->size());
        }
        // The data starts at offset 0 of the first MDL and its length spans the whole chain, so a
        // 24-byte header with a 10-byte body gives 34.
        NET_BUFFER_LIST* l = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, m, 0, total);
        lists.push_back(l);
        return l;
    }
};

// Builds a zeroed header of at least 36 bytes, the longest length in the table below. The frame
// control value is stored low byte first, so 0x0108 becomes 08 01. The three addresses start with
// 0x10, 0x20 and 0x30, so one byte is enough to tell which address a routine copied.
Bytes header(USHORT fc, size_t extra = 40) {
    Bytes h(36 + extra, 0);
    h[0] = static_cast<UCHAR>(fc);
    h[1] = static_cast<UCHAR>(fc >> 8);
    for (int i = 0; i < 6; ++i) {
        h[4 + i] = static_cast<UCHAR>(0x10 + i);
        h[10 + i] = static_cast<UCHAR>(0x20 + i);
        h[16 + i] = static_cast<UCHAR>(0x30 + i);
    }
    return h;
}

// Each length is the sum of the parts the frame control bits call for. For 0x8388 that is 24 bytes
// for the basic header, 6 for the fourth address (both DS bits), 2 for QoS control and 4 for the
// order bit, 36 in all. Without the QoS subtype, 0x0308 gives only 24 + 6 = 30.
TEST(MpdlHeaderLength, EveryKindOfHeader) {
    struct Case {
        USHORT fc;
        ULONG length;
    } cases[] = {
        {0x0080, 24},           // beacon
        {0x8080, 28},           // management with the order bit
        {0x00B4, 16},           // RTS (control subtype 11)
        {0x00D4, 10},           // ACK (subtype 13)
        {0x0084, 16},           // BlockAckReq (subtype 8): RA and TA
        {0x0094, 16},           // BlockAck (subtype 9)
        {0x0074, 10},           // control wrapper's neighbour, subtype 7
        {0x00C4, 10},           // CTS (subtype 12)
        {0x00E4, 16},           // CF-End (subtype 14)
        {0x0008, 24},           // data
        {0x0308, 30},           // data, ToDS and FromDS
        {0x0088, 26},           // QoS data
        {0x8088, 30},           // QoS data, order
        {0x8388, 36},           // QoS data, ToDS, FromDS, order
        {0x000C, 10},           // reserved type
    };
    for (auto c : cases) {
        Bytes h = header(c.fc);
        EXPECT_EQ(mpdlMacHeaderLength(h.data()), c.length) << std::hex << c.fc;
    }
    // A null header counts as the basic 24 bytes. The parser test with an unmapped first buffer
    // sees the same length.
    EXPECT_EQ(mpdlMacHeaderLength(nullptr), 24u);
}

// The first payload bytes decide the LLC length: 8 for the AA AA 03 SNAP form, 3 for E0 E0, 2 for
// FF FF and 0 for anything else. The last two rows repeat the SNAP bytes with a flag set, which
// shows that either flag turns the detection off.
TEST_F(Mpdl80211Test, ParserFindsPayloadAndLlc) {
    struct Case {
        Bytes start;
        ULONG flags;
        ULONG llc;
    } cases[] = {
        {{0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00}, 0, 8},
        {{0xE0, 0xE0, 0x03, 0x01}, 0, 3},
        {{0xFF, 0xFF, 0x00}, 0, 2},
        {{0x42, 0x42, 0x00}, 0, 0},
        {{0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00}, MPDL_TXF_NULL_DATA, 0},
        {{0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00}, MPDL_TXF_NO_LLC, 0},
    };
    for (auto& c : cases) {
        Bytes f = header(0x0008, 0);
        // header() returns 36 bytes even with no extra. Cutting it to 24 puts the case's LLC bytes
        // directly behind the header, where the parser looks for them.
        f.resize(24);
        f.insert(f.end(), c.start.begin(), c.start.end());
        // Pads each payload to 20 bytes, so the total is 44 in every case however short the LLC
        // bytes are.
        f.resize(24 + 20, 0x11);
        MDL* mdl = nullptr;
        MPDL_MAC_HDR_INFO info{};
        // The parser can add bits through this pointer, so it gets a copy and the table entry
        // stays as written.
        ULONG flags = c.flags;
        EXPECT_EQ(mpdlParseMacHeader(list(f), &mdl, &info, &flags), STATUS_SUCCESS);
        EXPECT_EQ(info.headerLength, 24u);
        EXPECT_EQ(info.payload, f.data() + 24);
        EXPECT_EQ(info.llcLength, c.llc) << int(c.start[0]);
        EXPECT_EQ(info.totalLength, 44u);
    }
}

// Here the header fills the first buffer exactly, so the parser has to step to the next MDL for
// the payload. The body carries the driver's own OUI behind AA AA 03, which must raise
// MPDL_TXF_OWN_SNAP.
TEST_F(Mpdl80211Test, PayloadInTheSecondBufferAndOwnSnap) {
    Bytes h = header(0x0008, 0);
    h.resize(24);
    Bytes body = {0xAA, 0xAA, 0x03, MPDL_OWN_OUI[0], MPDL_OWN_OUI[1], MPDL_OWN_OUI[2], 0x88, 0x8E, 1, 2};
    MDL* mdl = nullptr;
    MPDL_MAC_HDR_INFO info{};
    ULONG flags = 0;
    EXPECT_EQ(mpdlParseMacHeader(list(h, &body), &mdl, &info, &flags), STATUS_SUCCESS);
    EXPECT_EQ(info.payload, body.data());
    EXPECT_EQ(info.llcLength, 8u);
    EXPECT_TRUE(flags & MPDL_TXF_OWN_SNAP);
    // header() leaves the duration bytes at zero, so the value 1000 (E8 03 in memory) was written
    // by the parser into the caller's frame. Parsing is therefore not read-only.
    EXPECT_EQ(h[2] | (h[3] << 8), 1000);
    // A first buffer that ends inside the header: nothing read or written past it.
    for (size_t cut : {1, 3}) {
        // One byte cuts the frame control field in half and three bytes cut the duration field in
        // half, the two fields the parser touches in the first buffer.
        Bytes part(h.begin(), h.begin() + cut);
        // Cleared before the call so that a flag seen afterwards comes from this call and not from
        // the one before.
        flags = 0;
        EXPECT_EQ(mpdlParseMacHeader(list(part, &body), &mdl, &info, &flags), STATUS_SUCCESS);
        EXPECT_EQ(info.payload, body.data());
        EXPECT_TRUE(flags & MPDL_TXF_OWN_SNAP);
    }
    // Too little in the second buffer: no payload.
    Bytes tiny = {0xAA, 0xAA};
    flags = 0;
    // Two bytes cannot hold an LLC header. The call still succeeds, so callers have to check
    // info.payload for null and not rely on the status alone.
    EXPECT_EQ(mpdlParseMacHeader(list(h, &tiny), &mdl, &info, &flags), STATUS_SUCCESS);
    EXPECT_EQ(info.payload, nullptr);
    EXPECT_EQ(mpdlParseMacHeader(list(h), nullptr, &info, &flags), STATUS_WLAN_BAD_PARAMETER);

    // A first buffer the system could not map: no header is read through null;
    // the payload is still found in the next buffer.
    NET_BUFFER_LIST* unmapped = list(h, &body);
    MDL* first = NET_BUFFER_CURRENT_MDL(NET_BUFFER_LIST_FIRST_NB(unmapped));
    // Both the flags and the address are cleared, so neither a mapped marker nor a leftover
    // pointer can supply a system address for this MDL.
    first->MdlFlags = 0;
    first->MappedSystemVa = nullptr;
    // Both outputs start with non-zero values, so the null and 0 expected below must have been
    // written by the call.
    PVOID va = &info;
    ULONG len = 1;
    mpdlGetFirstBufferFromPacket(unmapped, nullptr, &va, &len, nullptr);
    EXPECT_EQ(va, nullptr);
    EXPECT_EQ(len, 0u);
    flags = 0;
    EXPECT_EQ(mpdlParseMacHeader(unmapped, &mdl, &info, &flags), STATUS_SUCCESS);
    EXPECT_EQ(info.header, nullptr);
    EXPECT_EQ(info.headerLength, 24u);
    EXPECT_EQ(info.payload, body.data());
    EXPECT_EQ(info.llcLength, 8u);
}

// Phase one copies the header, applies the flag bits to the copy and reports the destination
// address. The 0xEE fill shows whether a refused call touched the output.
TEST_F(Mpdl80211Test, TxHeaderPhaseOne) {
    Bytes out(64, 0xEE);
    UCHAR dest[6];
    ULONG len = 0;
    Bytes h = header(0x0108);  // ToDS
    // The info record is filled by hand as the parser would for a frame with only a header: no
    // payload, no LLC, and a total equal to the header length.
    MPDL_MAC_HDR_INFO info{h.data(), 24, nullptr, 0, 24};
    EXPECT_EQ(mpdlCreateTxMacHdrPhase1(out.data(), 20, 0, &info, 0, dest, &len), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(out[0], 0xEE);  // nothing copied
    EXPECT_EQ(mpdlCreateTxMacHdrPhase1(out.data(), 64, MPDL_TXF_POWER_MGMT | MPDL_TXF_NULL_DATA, &info, 0,
                                       dest, &len),
              STATUS_SUCCESS);
    EXPECT_EQ(len, 24u);
    EXPECT_EQ(dest[0], 0x30);  // address 3 with ToDS
    // 0x0108 gains 0x0040, which turns data into null data, and 0x1000 for power management,
    // giving 0x1148. The ToDS bit survives.
    EXPECT_EQ(out[0] | (out[1] << 8), 0x1148);
    // A 30-byte header does not fit a 24-byte output: refused, not overrun.
    Bytes four = header(0x0308);
    MPDL_MAC_HDR_INFO wds{four.data(), 30, nullptr, 0, 30};
    Bytes small(24, 0xEE);
    EXPECT_EQ(mpdlCreateTxMacHdrPhase1(small.data(), 24, 0, &wds, 0, dest, &len), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(small[0], 0xEE);
    Bytes plain = header(0x0008);
    info.header = plain.data();
    mpdlCreateTxMacHdrPhase1(out.data(), 64, 0, &info, 0, dest, &len);
    EXPECT_EQ(dest[0], 0x10);  // address 1 without ToDS
    // A management frame has no DS bits to choose the address by. With the fifth argument at 1 the
    // destination is address 3; with it back at 0 and MPDL_TXF_INTERNAL set, it is address 1.
    Bytes zero = header(0x0000);
    info.header = zero.data();
    mpdlCreateTxMacHdrPhase1(out.data(), 64, 0, &info, 1, dest, &len);
    EXPECT_EQ(dest[0], 0x30);  // IBSS
    mpdlCreateTxMacHdrPhase1(out.data(), 64, MPDL_TXF_INTERNAL, &info, 0, dest, &len);
    EXPECT_EQ(dest[0], 0x10);
}

TEST_F(Mpdl80211Test, AddressRewriting) {
    const UCHAR bssid[6] = {0xB0, 1, 2, 3, 4, 5}, dst[6] = {0xD0, 1, 2, 3, 4, 5};
    // Starts with FromDS set, so the 0x01 expected below proves that the routine clears that bit
    // as well as setting ToDS.
    Bytes h = header(0x0208);
    mpdlTxSetDsAddresses(h.data(), bssid, dst, 0, 1);
    EXPECT_EQ(h[1], 0x01);
    EXPECT_EQ(h[4], 0xB0);
    EXPECT_EQ(h[16], 0xD0);
    // Works on the result of the previous call. Both DS bits must go, and the two addresses trade
    // places: the destination moves to address 1 and the BSSID to address 3.
    mpdlTxSetIbssAddresses(h.data(), bssid, dst, 1);
    EXPECT_EQ(h[1], 0x00);
    EXPECT_EQ(h[4], 0xD0);
    EXPECT_EQ(h[16], 0xB0);

    Bytes g = header(0x0108);
    const UCHAR a[6] = {0xA1, 0, 0, 0, 0, 0};
    EXPECT_EQ(mpdlTxSetFromDsAddresses(g.data(), a, a), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(g[1], 0x02);
    // The old address 2 has to reach address 3 before address 2 is overwritten. In the other order
    // byte 16 would read 0xA1 as well, and the original sender would be lost.
    EXPECT_EQ(g[16], 0x20);  // old address 2
    EXPECT_EQ(g[4], 0xA1);
    EXPECT_EQ(g[10], 0xA1);

    Bytes r = header(0x0108);
    // The three addresses rotate: 10, 20, 30 becomes 30, 10, 20. The destination moves from
    // address 3 to address 1, the BSSID from 1 to 2 and the source from 2 to 3, so no address may
    // be overwritten before it has been read.
    mpdlRxSwapToFromDsAddresses(r.data(), 1);
    EXPECT_EQ(r[1], 0x02);
    EXPECT_EQ(r[4], 0x30);
    EXPECT_EQ(r[16], 0x20);
    EXPECT_EQ(r[10], 0x10);
}

TEST_F(Mpdl80211Test, InternalDataPacketAndLlcAppend) {
    const UCHAR src[6] = {2, 0, 0, 0, 0, 1}, dst[6] = {2, 0, 0, 0, 0, 2};
    const UCHAR payload[4] = {0xAA, 0xAA, 0x03, 0x00};
    UCHAR* buf = nullptr;
    ULONG len = 0;
    ASSERT_EQ(mpdlConstructInternalDataPacket(src, dst, payload, 4, MPDL_TXF_POWER_MGMT, &buf, &len), 0);
    // 24 header bytes plus the 4 payload bytes. Address 3 is left zero, as byte 16 shows.
    EXPECT_EQ(len, 28u);
    EXPECT_EQ(buf[0] | (buf[1] << 8), 0x1008);
    EXPECT_EQ(buf[4 + 5], 2);
    EXPECT_EQ(buf[10 + 5], 1);
    EXPECT_EQ(buf[16], 0);
    EXPECT_EQ(buf[24], 0xAA);
    mpdlFreeInternalDataPacket(buf, len);

    UCHAR area[32] = {};
    // The area holds 32 bytes and 24 are in use, so exactly one 8-byte LLC header fits. The append
    // moves the header length from 24 to 32 and the total from 100 to 108, and takes the same 8
    // off the remaining length, 76 to 68.
    MPDL_TX_HEADER_RECORD rec{area, sizeof area, 24, 100, 76};
    const UCHAR llc[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
    MPDL_LLC_RECORD l{llc, 8};
    EXPECT_EQ(mpdlTxHandleLLCHeader(1, &rec, &l), STATUS_SUCCESS);
    EXPECT_EQ(rec.headerLength, 32u);
    EXPECT_EQ(rec.totalLength, 108u);
    EXPECT_EQ(rec.remainingLength, 68u);
    EXPECT_EQ(area[24], 0xAA);
    // The area is full: a second append would overrun it.
    EXPECT_EQ(mpdlTxHandleLLCHeader(1, &rec, &l), STATUS_UNSUCCESSFUL);
    // A refused append must leave the record alone, or the header length would point past the
    // area.
    EXPECT_EQ(rec.headerLength, 32u);
    EXPECT_EQ(mpdlTxHandleLLCHeader(0, &rec, &l), STATUS_UNSUCCESSFUL);
}

TEST_F(Mpdl80211Test, CopyToADriverPacket) {
    Bytes a(30), b(50);
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<UCHAR>(i);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<UCHAR>(100 + i);
    NET_BUFFER_LIST* src = list(a, &b);
    // The copy must honour both offset and length across the two MDLs: bytes 4 to 29 of the first
    // give 26 bytes, and the other 44 come from the second. So p[25] is 29, p[26] is 100 and p[69]
    // is 100 + 43 = 143, all in one contiguous buffer.
    NET_BUFFER_CURRENT_MDL_OFFSET(NET_BUFFER_LIST_FIRST_NB(src)) = 4;
    NET_BUFFER_DATA_LENGTH(NET_BUFFER_LIST_FIRST_NB(src)) = 70;
    UCHAR record[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    NET_BUFFER_LIST_INFO(src, IPsecOffloadV1NetBufferListInfo) = record;
    NET_BUFFER_LIST_INFO(src, Ieee8021QNetBufferListInfo) = reinterpret_cast<PVOID>(5);
    NET_BUFFER_LIST_INFO(src, MediaSpecificInformation) = record;  // not copied
    NET_BUFFER_LIST* copy = nullptr;
    ASSERT_EQ(mpdlCopyWlanPacketToTxInternal(adapter, pool, src, &copy), STATUS_SUCCESS);
    PVOID va = nullptr;
    ULONG len = 0, data = 0;
    mpdlGetFirstBufferFromPacket(copy, nullptr, &va, &len, &data);
    EXPECT_EQ(data, 70u);
    auto* p = static_cast<UCHAR*>(va);
    EXPECT_EQ(p[0], 4);
    EXPECT_EQ(p[25], 29);
    EXPECT_EQ(p[26], 100);
    EXPECT_EQ(p[69], 143);
    EXPECT_EQ(NET_BUFFER_LIST_INFO(copy, Ieee8021QNetBufferListInfo), reinterpret_cast<PVOID>(5));
    EXPECT_EQ(NET_BUFFER_LIST_INFO(copy, MediaSpecificInformation), nullptr);
    auto* dup = static_cast<UCHAR*>(NET_BUFFER_LIST_INFO(copy, IPsecOffloadV1NetBufferListInfo));
    ASSERT_NE(dup, nullptr);
    // The IPsec record is duplicated, not shared, so the copy does not depend on memory owned by
    // the source list. The 802.1Q entry is a plain value and is carried over as it is.
    EXPECT_NE(dup, record);
    EXPECT_EQ(std::memcmp(dup, record, 8), 0);
    EXPECT_EQ(mpdlFreeCopiedOrInternalWlanPacket(copy), STATUS_SUCCESS);

    // A copy whose length was rewritten is still freed with its allocation size
    // (the verifier reports a wrong size).
    ASSERT_EQ(mpdlCopyWlanPacketToTxInternal(adapter, pool, src, &copy), STATUS_SUCCESS);
    mpdlSetPacketLength(copy, 24);
    EXPECT_EQ(mpdlFreeCopiedOrInternalWlanPacket(copy), STATUS_SUCCESS);

    // Every failure frees what it took.
    for (ULONG tag : {PoolTag("_U33"), PoolTag("ZelP"), PoolTag("_U41")}) {
        // Each pass makes allocations under one tag fail, so the copy stops at a different step.
        // ZelP is the tag that the fixture's own pool was created with.
        sim::fail_pool_allocations(7, tag);
        EXPECT_EQ(mpdlCopyWlanPacketToTxInternal(adapter, pool, src, &copy), STATUS_UNSUCCESSFUL);
        sim::fail_pool_allocations(0);
    }
    EXPECT_EQ(mpdlCopyWlanPacketToTxInternal(nullptr, pool, src, &copy), STATUS_WLAN_BAD_PARAMETER);
}

TEST_F(Mpdl80211Test, AmsduSubframeBecomesAQosDataFrame) {
    Bytes mpdu = header(0x0288);  // QoS data from the DS
    mpdu[24] = 0x85;              // QoS control: TID 5, A-MSDU present
    mpdu[25] = 0x00;
    // The 14-byte subframe header holds destination, source and a big-endian length, here 12. It
    // is not carried into the result: the new frame is the 26-byte QoS header followed by the 12
    // body bytes, 38 in all.
    Bytes sub = {0x02, 0xDD, 0, 0, 0, 1, 0x02, 0x55, 0, 0, 0, 9, 0, 12};
    Bytes body = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00, 0x45, 0, 0, 4};
    UCHAR* buf = nullptr;
    ULONG len = 0;
    ASSERT_EQ(mpdlCreatePayloadFromAMSDU(sub.data(), mpdu.data(), body.data(),
                                         static_cast<ULONG>(body.size()), &buf, &len),
              STATUS_SUCCESS);
    EXPECT_EQ(len, 26u + 12);
    EXPECT_EQ(buf[16], 0x02);
    EXPECT_EQ(buf[16 + 5], 9);  // address 3 := the subframe's source
    EXPECT_EQ(buf[24], 0x85);
    EXPECT_EQ(std::memcmp(buf + 26, body.data(), body.size()), 0);
    // The frame is wrapped in an MDL and a list because the release routine takes a list. Neither
    // is recorded in the fixture's vectors, so TearDown will not free them a second time.
    MDL* m = NdisAllocateMdl(adapter, buf, len);
    NET_BUFFER_LIST* l = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, m, 0, len);
    mpdlFreePayloadOfAMSDU(l, 1);

    // A subframe length beyond the buffer is refused, not copied.
    Bytes huge(5000, 0xAA);
    // A valid LLC header in front leaves the length as the only reason for refusal. With the
    // 26-byte header, 4070 bytes make exactly 4096, which is accepted, and 4071 make one byte too
    // many.
    std::memcpy(huge.data(), body.data(), 8);
    EXPECT_EQ(mpdlCreatePayloadFromAMSDU(sub.data(), mpdu.data(), huge.data(), 4071, &buf, &len),
              STATUS_WLAN_BAD_PARAMETER);
    ASSERT_EQ(mpdlCreatePayloadFromAMSDU(sub.data(), mpdu.data(), huge.data(), 4070, &buf, &len),
              STATUS_SUCCESS);
    EXPECT_EQ(len, 4096u);
    OS_MEM_FREE(buf, MPDL_AMSDU_BUFFER, 1);

    // A subframe whose LLC header is not one we bridge is dropped, nothing allocated.
    const uint64_t before = sim::pool_stats(PoolTag("_U42")).allocations;
    struct Llc {
        Bytes head;
        NTSTATUS expected;
    };
    // OUI and ether type are judged together: 0x80F3 passes behind 00-00-F8 and fails behind
    // 00-00-00. The last row stops after 6 bytes, before any ether type, and must be refused
    // without reading further.
    const Llc cases[] = {
        {{0xAA, 0xAA, 0x03, 0, 0, 0xF8, 0x80, 0xF3}, STATUS_SUCCESS},  // bridge tunnel
        {{0xAA, 0xAA, 0x03, 0, 0, 0, 0x81, 0x37}, STATUS_UNSUCCESSFUL},  // IPX needs the tunnel
        {{0xAA, 0xAA, 0x03, 0, 0, 0, 0x80, 0xF3}, STATUS_UNSUCCESSFUL},  // AARP needs the tunnel
        {{0xAA, 0xAA, 0x03, 0, 0x0C, 0xE7, 0x08, 0x00}, STATUS_UNSUCCESSFUL},  // other OUI
        {{0xE0, 0xE0, 0x03, 0, 0, 0, 0, 0}, STATUS_UNSUCCESSFUL},
        {{0xAA, 0xAA, 0x03, 0, 0, 0}, STATUS_UNSUCCESSFUL},  // RFC 1042 without an ether type
    };
    for (const Llc& c : cases) {
        // Reset in each round, so that a non-null pointer after the call means this case allocated
        // a buffer that has to be freed.
        buf = nullptr;
        EXPECT_EQ(mpdlCreatePayloadFromAMSDU(sub.data(), mpdu.data(), c.head.data(),
                                             static_cast<ULONG>(c.head.size()), &buf, &len),
                  c.expected);
        if (buf != nullptr) OS_MEM_FREE(buf, MPDL_AMSDU_BUFFER, 1);
    }
    // Only the first row is accepted, so the count rises by exactly one. A refused row that
    // allocated and then freed would still be caught here.
    EXPECT_EQ(sim::pool_stats(PoolTag("_U42")).allocations, before + 1);
}

// The routine writes 32 bytes, a 24-byte header and an 8-byte LLC, but reports only the 24 as
// header length. The caller's buffer needs room for all 32, and byte 32 keeping its fill shows
// that nothing goes beyond.
TEST_F(Mpdl80211Test, SnifferWrapper) {
    UCHAR frame[40];
    std::memset(frame, 0x77, sizeof frame);
    ULONG hl = 0;
    EXPECT_EQ(mpdlCreateISVPmodeWrap(frame, 0, &hl), STATUS_SUCCESS);
    EXPECT_EQ(hl, 24u);
    const UCHAR tail[8] = {0x00, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x52, 0x24};
    EXPECT_EQ(frame[0], 0x08);
    EXPECT_EQ(frame[4], 0xFF);
    EXPECT_EQ(frame[21], 0xFF);
    EXPECT_EQ(frame[22], 0x00);
    EXPECT_EQ(std::memcmp(frame + 24, tail, 8), 0);
    EXPECT_EQ(frame[32], 0x77);
}

}  // namespace
