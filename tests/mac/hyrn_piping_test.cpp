// Packets piped between the host and the management engine: received 802.11
// frames in the Ethernet form the engine gets (read back by tshark), the
// engine's frames as transmit requests, the out-of-band receive filters, the
// engine's rule sets with their counters and reports, and the receive and
// transmit decisions of the control machine on a small flow processor whose
// one service records what the machine posts.
#include <gmock/gmock.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmactx/hmactx.h"
#include "hmac/hmacyrn/hmacyrn.h"
#include "mmac/mmacal/mmacrxtypes.h"
#include "support/driver_test.h"
#include "support/tshark.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- frames ---------------------------------------------------------------------------------
const Bytes kMe = {0x02, 0x57, 0x56, 0x00, 0x00, 0x01};
const Bytes kAp = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
// kPeer is the original sender in the From-DS frames built here: it sits in the third address,
// while kAp is the transmitter in the second.
const Bytes kPeer = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};
const Bytes kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const Bytes kIp10 = {192, 168, 0, 10}, kIp11 = {192, 168, 0, 11}, kIpPeer = {192, 168, 0, 1};

// Joins the parts in order. The frame builders are made of it, so a header and its payload stay
// separate byte strings until the end.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Network order, high byte first, whatever the host's order: 0x0800 gives 08 00.
Bytes be16(unsigned v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// An 802.11 data header: From-DS QoS (26 bytes) by default, addressed to `a1`.
Bytes dot11(Bytes a1 = kMe, uint8_t fc0 = 0x88, uint8_t fc1 = 0x02) {
    // Frame control, then a zero duration field. Everything after this depends on the flag bits of
    // the two frame control bytes.
    Bytes h = {fc0, fc1, 0, 0};
    const bool toDs = fc1 & 1;
    // The address order follows the direction. From the access point: receiver a1, transmitter
    // kAp, source kPeer. With the To-DS bit: a1 first, kMe as transmitter and a1 again as
    // destination. The two zero bytes are sequence control, which makes 24 bytes.
    h = cat({h, a1, toDs ? kMe : kAp, toDs ? a1 : kPeer, {0, 0}});
    // Bit 0x80 of the first byte marks a QoS subtype, which adds the two-byte QoS control: 24 + 2
    // = 26. Offsets such as 34 further down are this 26 plus the 8 bytes of LLC/SNAP.
    if (fc0 & 0x80) h = cat({h, {0, 0}});
    // The order bit adds the four-byte HT control only to a QoS frame: fc0 0x88 with fc1 0x82
    // gives a header of 30 bytes.
    if ((fc0 & 0x80) && (fc1 & 0x80)) h = cat({h, {0, 0, 0, 0}});
    return h;
}
// Eight bytes of LLC and SNAP in front of the protocol type. The last OUI byte tells the
// encapsulations apart: 00-00-00 is RFC 1042, 00-00-F8 the bridge tunnel.
Bytes snap(unsigned type, bool tunnel = false) {
    return cat({{0xAA, 0xAA, 0x03, 0x00, 0x00, static_cast<uint8_t>(tunnel ? 0xF8 : 0x00)}, be16(type)});
}
// Returns only the 20-byte header. `payload` is a count that goes into the total length field, so
// the caller must append exactly that many bytes.
Bytes ipv4(uint8_t protocol, const Bytes& src, const Bytes& dst, size_t payload) {
    Bytes h = cat({{0x45, 0}, be16(20 + payload), {0, 1, 0, 0, 64, protocol, 0, 0}, src, dst});
    uint32_t sum = 0;
    // The checksum bytes 10 and 11 are still zero here, as the one's complement sum needs. They
    // are filled in only after the carries have been folded back.
    for (size_t i = 0; i < 20; i += 2) sum += h[i] << 8 | h[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // The complement is stored high byte first. The casts drop the upper half of ~sum, which is
    // all ones after the folding.
    h[10] = static_cast<uint8_t>(~sum >> 8);
    h[11] = static_cast<uint8_t>(~sum);
    return h;
}
// The length field counts the 8-byte header too, so the default payload of 4 gives 12. That is the
// number the callers with a fixed length pass to ipv4 and ipv6. A zero checksum means none was
// computed.
Bytes udp(unsigned sp, unsigned dp, size_t payload = 4) {
    return cat({be16(sp), be16(dp), be16(8 + payload), {0, 0}, Bytes(payload, 0x5A)});
}
// A bare header: 0x50 is a data offset of five words, so it is 20 bytes long, the payload length
// tcp4 and tcp6 give their IP headers. The default flags 0x02 are a SYN.
Bytes tcp(unsigned sp, unsigned dp, uint8_t flags = 0x02) {
    return cat({be16(sp), be16(dp), {0, 0, 0, 1, 0, 0, 0, 0, 0x50, flags}, be16(8192), {0, 0, 0, 0}});
}
// By default 8 + 20 + 8 + 4 = 40 bytes from SNAP to payload. The sender is kIpPeer with source
// port 40000, so only the destination side varies between cases.
Bytes udp4(const Bytes& dst, unsigned dp, size_t payload = 4) {
    return cat({snap(0x0800), ipv4(17, kIpPeer, dst, 8 + payload), udp(40000, dp, payload)});
}
Bytes tcp4(const Bytes& dst, unsigned dp, uint8_t flags = 0x02) {
    return cat({snap(0x0800), ipv4(6, kIpPeer, dst, 20), tcp(40001, dp, flags)});
}
// An echo request with identifier and sequence zero. Its checksum is the complement of the single
// non-zero word: ~0x0800 = 0xF7FF.
Bytes icmp4(const Bytes& dst) { return cat({snap(0x0800), ipv4(1, kIpPeer, dst, 8), {8, 0, 0xF7, 0xFF, 0, 0, 0, 0}}); }
// `op` is 1 for a request and 2 for a reply. The sender fields are kPeer and kIpPeer and the
// target's hardware address is zero, so the target IP address is what the filters can tell apart.
Bytes arp(unsigned op, const Bytes& target) {
    return cat({snap(0x0806), {0, 1, 8, 0, 6, 4}, be16(op), kPeer, kIpPeer, Bytes(6, 0), target});
}
// 2001:db8:: with the last byte replaced, so ip6(0x10) is 2001:db8::10. Two results differ in byte
// 15 alone.
Bytes ip6(unsigned last) {
    Bytes a = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    a[15] = static_cast<uint8_t>(last);
    return a;
}
// Returns only the 40-byte header. Unlike the total length in ipv4, the length field here leaves
// the header out, so `payload` goes in unchanged.
Bytes ipv6(uint8_t next, const Bytes& src, const Bytes& dst, size_t payload) {
    return cat({{0x60, 0, 0, 0}, be16(payload), {next, 255}, src, dst});
}
// A neighbour solicitation for `target` to its solicited-node group.
Bytes solicitation(const Bytes& target) {
    // ff02::1:ff00:0 with the low three bytes of the target: for 2001:db8::10 the group is
    // ff02::1:ff00:10. The packet's destination therefore differs from the address it asks about.
    Bytes group = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, target[13], target[14], target[15]};
    // 24 is the 8-byte ICMPv6 part of type 135 plus the 16-byte target.
    return cat({snap(0x86DD), ipv6(58, ip6(1), group, 24), {135, 0, 0, 0, 0, 0, 0, 0}, target});
}
Bytes udp6(const Bytes& dst, unsigned dp) { return cat({snap(0x86DD), ipv6(17, ip6(1), dst, 12), udp(40000, dp)}); }
Bytes tcp6(const Bytes& dst, unsigned dp) { return cat({snap(0x86DD), ipv6(6, ip6(1), dst, 20), tcp(40001, dp)}); }
// The tag travels behind SNAP: type 0x8100, the tag word with `id`, then the inner type 0x0800.
// The IPv4 payload of 12 is the UDP header with its default 4 bytes.
Bytes vlan(unsigned id) { return cat({snap(0x8100), be16(id), be16(0x0800), ipv4(17, kIpPeer, kIp10, 12), udp(1, 2)}); }
// A whole IPX header: 6 bytes here and 24 zeros make the 30 that its own length field states.
Bytes ipx() { return cat({snap(0x8137), {0xFF, 0xFF, 0, 30, 0, 0}, Bytes(24, 0)}); }
Bytes aarp() { return cat({snap(0x80F3, true), {0, 1, 0x80, 0x9B, 6, 4, 0, 1}, Bytes(20, 0)}); }

// Classic pcap with Ethernet frames (link type 1).
std::string writeEthernetPcap(const std::vector<Bytes>& frames, const char* tag) {
    // The process id keeps test processes running side by side from writing the same file. The
    // caller removes it.
    const std::string path = ::testing::TempDir() + tag + std::to_string(getpid()) + ".pcap";
    std::ofstream f(path, std::ios::binary);
    // Written in the host's byte order. A pcap reader learns the order from the magic number, so
    // header and records only have to agree with each other.
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    u32(0xA1B2C3D4);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(65535);
    u32(1);
    // Packets get the timestamps 1 s, 2 s and so on, so their order in the file is also their
    // order in time.
    uint32_t t = 0;
    for (const Bytes& b : frames) {
        u32(++t);
        u32(0);
        // Captured length and original length are the same, so no frame is taken for a truncated
        // one.
        u32(static_cast<uint32_t>(b.size()));
        u32(static_cast<uint32_t>(b.size()));
        f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    // The stream closes on return, so the file is complete when the caller hands its path to
    // tshark.
    return path;
}

// ---- a small upper MAC: the flow processor and one recording service ---------------------------
struct Seen {
    ULONG id;
    // A copy of the posted bytes, since tests look at them after the flow has ended. For a
    // transmit request the frame's payload follows the request structure.
    Bytes payload;
    PVOID raw;
};

// Holds a flow processor whose only service is the recorder, and a separately built HYRN_SERVICE
// in s_ that the tests pass to the control machine's functions. A test loads filters into s_, runs
// a function through inFlow and reads the outcome from seen_, mostly by way of fate, events and
// longs.
class YrnPipingTest : public DriverTest {
protected:
    // The event handler is a plain static function without a fixture argument, so it reaches the
    // running test through this pointer. SetUp sets it before the flow processor exists and
    // TearDown clears it last, which allows one live fixture at a time.
    static inline YrnPipingTest* self = nullptr;
    MIB* mib_ = nullptr;
    FLOW_PROCESSOR* fp_ = nullptr;
    NDIS_HANDLE adapterContext_[2] = {sim::test_adapter_handle(), nullptr};
    NDIS_HANDLE owner_ = nullptr, pool_ = nullptr;
    // The events of the latest inFlow call only, in the order they were handled. A test that
    // compares two runs must take what it needs before the second.
    std::vector<Seen> seen_;
    HYRN_SERVICE* s_ = nullptr;
    // Each packet made by packet() stays here until TearDown, so tests never free one themselves.
    std::vector<NET_BUFFER_LIST*> lists_;
    // The memory behind the MDLs. When this vector grows, the inner vectors are moved and keep
    // their heap buffers, so the addresses the MDLs hold stay valid. Resizing an element after its
    // MDL was made would break that.
    std::vector<Bytes> storage_;
    // One receive node serves as the context of every packet, with ind_ as its indication. Marks
    // left by a dropped packet therefore stay visible to later steps of the same test.
    HMAC_RX_PACKET node_{};
    MMAC_RX_INDICATION ind_{};

    struct Recorder {
        // First and only member, so the header pointer the flow processor gets is also the address
        // of the allocation, which destroy relies on.
        SERVICE_HEADER header;
    };
    static NTSTATUS record(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
        Seen s{e->id, {}, e->payload};
        const auto* p = static_cast<const uint8_t*>(e->payload);
        // An indication is recorded without its bytes, because the tests only ask whether one was
        // posted. For the other events the stated length is copied, and a null payload gives an
        // empty copy.
        if (p != nullptr && e->id != HMAC_EV_DATA_INDICATE_COMPLETE) s.payload.assign(p, p + e->length);
        // The length is checked before the payload is read as a request, since the payload pointer
        // and its length are taken from inside that structure.
        if (e->id == HMAC_EV_TX_DATA_FRAME && e->length >= sizeof(HTX_DATA_FRAME_REQUEST)) {
            // The request, then the payload it points at.
            const auto* q = static_cast<const HTX_DATA_FRAME_REQUEST*>(e->payload);
            s.payload.insert(s.payload.end(), q->payload, q->payload + q->payloadLength);
        }
        self->seen_.push_back(std::move(s));
        return STATUS_SUCCESS;
    }
    // The size must be the one construct allocated with.
    static void destroy(SERVICE_HEADER* s) { OS_MEM_FREE(s, sizeof(Recorder), 0); }
    // Builds the recorder and subscribes it under the service index it is given. If memory runs
    // out, nothing is registered and `out` is left alone.
    static NTSTATUS construct(FLOW_PROCESSOR* fp, ULONG index, SERVICE_HEADER** out) {
        Recorder* r = nullptr;
        OS_MEM_ALLOC(&r, sizeof(Recorder), 0, PoolTag("_Tyr"));
        if (r == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        // Clearing first also terminates the name, because the copy below writes at most 31
        // characters.
        std::memset(r, 0, sizeof *r);
        std::strncpy(r->header.name, "YRN RECORDER", 31);
        r->header.destructor = destroy;
        // The events a test can observe. An id missing from this list never reaches record, so a
        // check that such an event was not posted would pass without proving anything.
        for (ULONG id : {HMAC_EV_DATA_INDICATE_COMPLETE, HMAC_EV_RETURN_PACKET, HMAC_EV_TX_PACKET_EVENT_COMPLETE,
                         HMAC_EV_TX_DATA_FRAME, HMAC_EV_YRN_SND_LONG_MSG})
            fpRegisterEvent(fp, id, index, record);
        *out = &r->header;
        return STATUS_SUCCESS;
    }
    // Gives the flow processor a list of one constructor. The count is set only once the array
    // exists.
    static NTSTATUS builder(FP_SERVICE_CONSTRUCTOR** out, FLOW_PROCESSOR*, ULONG* n) {
        FP_SERVICE_CONSTRUCTOR* arr = nullptr;
        OS_MEM_ALLOC(&arr, sizeof(FP_SERVICE_CONSTRUCTOR), 0, PoolTag("_Tya"));
        if (arr == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        arr[0] = construct;
        *out = arr;
        *n = 1;
        return STATUS_SUCCESS;
    }

    // The order matters: the flow processor is initialised with the MIB, and the service takes a
    // pointer to the flow processor. The ASSERT macros leave SetUp at the first failure, so later
    // members then keep their null values.
    void SetUp() override {
        DriverTest::SetUp();
        self = this;
        mib_ = mibConstruct();
        ASSERT_NE(mib_, nullptr);
        MIB_INIT_PARAMS mp{};
        // One byte less than the field, which was zeroed, so the name is terminated even if it
        // were longer.
        std::strncpy(mp.name, "YRN MIB", sizeof mp.name - 1);
        mp.ordCount = 16;
        ASSERT_EQ(mibInitialize(mib_, &mp), STATUS_SUCCESS);
        fp_ = fpConstruct("yrnFP");
        ASSERT_NE(fp_, nullptr);
        FP_INIT_PARAMS p{};
        // Covers the whole range of HMAC event ids, the ones construct registers among them.
        p.numEvents = HMAC_NUM_EVENTS;
        p.buildServiceArray = builder;
        p.adapterContext = adapterContext_;
        p.mib = mib_;
        ASSERT_EQ(fpInitialize(fp_, &p), STATUS_SUCCESS);
        ASSERT_EQ(mpdlAllocateBufferAndPacketPools(sim::test_adapter_handle(), &owner_, &pool_, 0, 0, PoolTag("YrnP")),
                  STATUS_SUCCESS);
        // Value-initialised and not made by the flow processor. Only the members set below hold
        // anything but zero, and TearDown has to free it by hand.
        s_ = new HYRN_SERVICE{};
        s_->header.fp = fp_;
        ASSERT_EQ(hYrnCntrlAlloc(&s_->control), STATUS_SUCCESS);
        ASSERT_EQ(hYrnCntrlInit(s_->control), STATUS_SUCCESS);
        // The state is set directly, so no start-up exchange with the engine is needed. Tests of
        // the behaviour outside piping move the pointer to YRN_STATE_HOST_PASSIVE in the same way.
        s_->control->current = &s_->control->states[YRN_STATE_PIPING_ENABLED];
        // Both filter sets start out inactive. A test then sees only the effect of the
        // configuration it loads itself.
        hYrnCbFiltersInit(&s_->cbFilters);
        hYrnOobFiltersDisable(&s_->oobFilters);
        node_.indication = &ind_;
    }
    // Takes things down against the order of SetUp: packets before the pool they came from, the
    // flow processor before the MIB it was given.
    void TearDown() override {
        for (NET_BUFFER_LIST* l : lists_) {
            MDL* m = NET_BUFFER_CURRENT_MDL(NET_BUFFER_LIST_FIRST_NB(l));
            while (m != nullptr) {
                // The link has to be read before the MDL is freed.
                MDL* next = m->Next;
                NdisFreeMdl(m);
                m = next;
            }
            NdisFreeNetBufferList(l);
        }
        // Null when SetUp stopped at an earlier assertion.
        if (s_ != nullptr) {
            hYrnCntrlFree(s_->control);
            delete s_;
        }
        mpdlFreePacketPool(pool_, 1);
        fpDestruct(fp_);
        mibDestruct(mib_);
        self = nullptr;
        DriverTest::TearDown();
    }

    // A packet of the given buffers, the receive node as its context.
    NET_BUFFER_LIST* packet(std::vector<Bytes> pieces, ULONG extra = 0) {
        MDL* first = nullptr;
        MDL* last = nullptr;
        ULONG total = 0;
        for (Bytes& b : pieces) {
            // The bytes move into the fixture before the MDL is made, so the MDL describes memory
            // that outlives this call and not the local argument.
            storage_.push_back(std::move(b));
            Bytes& kept = storage_.back();
            MDL* m = NdisAllocateMdl(sim::test_adapter_handle(), kept.data(), static_cast<UINT>(kept.size()));
            if (last != nullptr) last->Next = m;
            else first = m;
            last = m;
            total += static_cast<ULONG>(kept.size());
        }
        // `extra` makes the list claim more bytes than its buffers hold. With 16, a 62-byte frame
        // is announced as 78, which is how the case of a too short chain is made.
        NET_BUFFER_LIST* l = NdisAllocateNetBufferAndNetBufferList(pool_, 0, 0, first, 0, total + extra);
        // The receive path finds the node through this context; the return record checked in
        // ReceiveDecision carries the same pointer.
        mpdlSetPacketContext(l, &node_);
        lists_.push_back(l);
        return l;
    }
    NET_BUFFER_LIST* packet(const Bytes& frame) { return packet(std::vector<Bytes>{frame}); }

    // Runs `fn` in a flow of the flow processor and the events it posted.
    template <typename Fn>
    NTSTATUS inFlow(Fn fn) {
        // Old events go first, so what a test reads afterwards comes from this call alone.
        seen_.clear();
        CURRENT_FLOW* flow = cfConstruct(fp_);
        // The status returned is that of `fn`. The queue is pumped even when `fn` fails, and
        // before the flow is destroyed, so the events it posted have reached record by the time
        // this returns.
        const NTSTATUS st = fn(flow);
        cfPumpTheEventQueue(flow);
        cfDestruct(flow);
        return st;
    }
    std::vector<Seen> events(ULONG id) const {
        std::vector<Seen> v;
        for (const Seen& s : seen_)
            if (s.id == id) v.push_back(s);
        return v;
    }
    // The long messages posted, by type, with their data.
    std::vector<Bytes> longs(ULONG type) const {
        std::vector<Bytes> v;
        for (const Seen& s : events(HMAC_EV_YRN_SND_LONG_MSG)) {
            // Copied out, because a byte vector promises no alignment for the structure.
            HAP_LONG_MSG_REQUEST r;
            std::memcpy(&r, s.payload.data(), sizeof r);
            // The message data lies right behind the request in the event's payload, r.length
            // bytes of it, so the data is cut from there and not read through the request's
            // pointer.
            if (r.type == type)
                v.emplace_back(s.payload.begin() + sizeof r, s.payload.begin() + sizeof r + r.length);
        }
        return v;
    }
    // What happened to a received packet: indicated (h), dropped (d), copied to the engine (e).
    std::string fate() const {
        // The letters come in the fixed order e, h, d, whatever the order of the events, and each
        // at most once. A copied and dropped packet is therefore always "ed".
        std::string f;
        if (!longs(YRN_LONG_MSG_PACKET).empty()) f += 'e';
        if (!events(HMAC_EV_DATA_INDICATE_COMPLETE).empty()) f += 'h';
        if (!events(HMAC_EV_RETURN_PACKET).empty()) f += 'd';
        return f;
    }
    // The usual way to send one frame through the receive decision. The events stay in seen_, so a
    // caller can look at the engine's copy or the return record afterwards.
    std::string receive(const Bytes& frame) {
        NET_BUFFER_LIST* l = packet(frame);
        EXPECT_EQ(inFlow([&](CURRENT_FLOW* flow) { return hyrnControlRxPacketRcv(s_, l, flow); }), STATUS_SUCCESS);
        return fate();
    }
    // The packet is kept by the fixture, so it outlives the header information returned here.
    PACKET_HEADER_INFO parse(const Bytes& frame) {
        PACKET_HEADER_INFO info;
        EXPECT_EQ(utilParsePacketHeaders(packet(frame), &info), STATUS_SUCCESS);
        return info;
    }
};

// ---- received frames in Ethernet form -----------------------------------------------------------

struct ConversionCase {
    const char* name;
    Bytes header;
    Bytes body;
    // The addresses expected in the Ethernet header, bytes 0 to 5 and 6 to 11.
    Bytes dst, src;
    // True when the 8 LLC/SNAP bytes give way to a type field. False when they stay in the payload
    // and the field carries a length.
    bool snapRemoved;
    std::string ethType;  // tshark's eth.type, or empty for a length field
};

// Each frame is converted from a chain of three buffers and compared byte by byte. The results are
// then dissected by tshark as an independent reading of the same bytes.
TEST_F(YrnPipingTest, ReceivedFramesInEthernetForm) {
    const Bytes zero(6, 0);
    const std::vector<ConversionCase> cases = {
        {"From-DS QoS, RFC 1042, IPv4", dot11(), udp4(kIp10, 7000), kMe, kPeer, true, "0x0800"},
        {"IPX keeps its SNAP header", dot11(), ipx(), kMe, kPeer, false, ""},
        {"bridge tunnel, AARP", dot11(), aarp(), kMe, kPeer, true, "0x80f3"},
        {"To-DS, no QoS, ARP", dot11(kAp, 0x08, 0x01), arp(1, kIp10), kAp, kMe, true, "0x0806"},
        {"neither To-DS nor From-DS: zero addresses", dot11(kMe, 0x08, 0x00), udp4(kIp10, 7000), zero, zero, true,
         "0x0800"},
        {"QoS with HT control", dot11(kMe, 0x88, 0x82), udp4(kIp10, 7000), kMe, kPeer, true, "0x0800"},
    };
    std::vector<Bytes> converted;
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes frame = cat({c.header, c.body});
        // Header and LLC in the first buffer, the rest split in two more.
        const size_t split = c.header.size() + 8 + (c.body.size() - 8) / 2;
        // For the first case the header has 26 bytes and the body 40, so the pieces are 34, 16 and
        // 16 bytes long. The converter must follow the chain to collect the body.
        NET_BUFFER_LIST* l = packet({Bytes(frame.begin(), frame.begin() + static_cast<long>(c.header.size()) + 8),
                                     Bytes(frame.begin() + static_cast<long>(c.header.size()) + 8,
                                           frame.begin() + static_cast<long>(split)),
                                     Bytes(frame.begin() + static_cast<long>(split), frame.end())});
        MDL* first = NET_BUFFER_CURRENT_MDL(NET_BUFFER_LIST_FIRST_NB(l));
        // The frame's size is always enough: the 14-byte Ethernet header replaces an 802.11 header
        // of at least 24 bytes.
        Bytes out(frame.size());
        ULONG length = 0;
        ASSERT_EQ(prvhYrnConstructMsgToUx(first, static_cast<ULONG>(frame.size()), out.data(), &length),
                  STATUS_SUCCESS);
        const size_t bodyLength = frame.size() - c.header.size();
        // The first case gives 40 - 8 + 14 = 46 bytes. IPX keeps its SNAP header and gives 38 + 14
        // = 52.
        EXPECT_EQ(length, bodyLength - (c.snapRemoved ? 8 : 0) + 14);
        out.resize(length);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), c.dst);
        EXPECT_EQ(Bytes(out.begin() + 6, out.begin() + 12), c.src);
        const Bytes rest(c.body.begin() + (c.snapRemoved ? 8 : 0), c.body.end());
        EXPECT_EQ(Bytes(out.begin() + 14, out.end()), rest);
        if (!c.snapRemoved) {
            // The length covers LLC, SNAP and payload: 38, or 00 26, for the IPX frame.
            EXPECT_EQ(Bytes(out.begin() + 12, out.begin() + 14), be16(bodyLength));
        }
        // Kept in the order of the cases, since the rows tshark returns are matched to them by
        // index.
        converted.push_back(out);
    }
    REQUIRE_TSHARK();
    const std::string path = writeEthernetPcap(converted, "yrnconv_");
    const tshark::Dissection d = tshark::dissect(path);
    EXPECT_TRUE(d.problems.empty()) << (d.problems.empty() ? "" : d.problems.front());
    const auto rows = tshark::fields(path, {"eth.type", "eth.len", "llc.oui", "llc.type", "frame.protocols"});
    // Removed before the first assertion that could leave the test, as the rows are already in
    // memory.
    std::remove(path.c_str());
    ASSERT_EQ(rows.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(rows[i][0], cases[i].ethType);
        if (cases[i].ethType.empty()) {
            // tshark shows a length field in place of a type. The value is the frame without its
            // 14-byte header, and SNAP is then found in the payload.
            EXPECT_EQ(rows[i][1], std::to_string(converted[i].size() - 14));
            EXPECT_EQ(rows[i][2], "0");
            EXPECT_EQ(rows[i][3], "0x8137");
            EXPECT_THAT(rows[i][4], ::testing::HasSubstr("llc:ipx"));
        }
    }
    // These rows are picked by position: 0 is IPv4, 2 AARP and 3 ARP. A case put in front of them
    // shifts the numbers.
    EXPECT_THAT(rows[0][4], ::testing::HasSubstr("ip:udp"));
    EXPECT_THAT(rows[2][4], ::testing::HasSubstr("aarp"));
    EXPECT_THAT(rows[3][4], ::testing::HasSubstr("arp"));
}

// A first buffer without the whole 802.11 header, or a chain shorter than
// the packet's length, gives no frame.
TEST_F(YrnPipingTest, UnconvertibleFrames) {
    const Bytes frame = cat({dot11(), udp4(kIp10, 9)});
    // Leaves room beyond the frame, as the second attempt states a length 8 bytes greater than the
    // frame has.
    Bytes out(frame.size() + 16);
    ULONG length = 0;
    // The QoS header needs 26 bytes and the first buffer holds 20. All the bytes are present in
    // the chain, so the place of the cut alone causes the refusal.
    NET_BUFFER_LIST* split = packet({Bytes(frame.begin(), frame.begin() + 20), Bytes(frame.begin() + 20, frame.end())});
    EXPECT_NE(prvhYrnConstructMsgToUx(NET_BUFFER_CURRENT_MDL(NET_BUFFER_LIST_FIRST_NB(split)),
                                      static_cast<ULONG>(frame.size()), out.data(), &length),
              STATUS_SUCCESS);
    NET_BUFFER_LIST* whole = packet(frame);
    // The whole frame sits in one buffer, but the stated length asks for 8 bytes that no buffer
    // holds.
    EXPECT_NE(prvhYrnConstructMsgToUx(NET_BUFFER_CURRENT_MDL(NET_BUFFER_LIST_FIRST_NB(whole)),
                                      static_cast<ULONG>(frame.size()) + 8, out.data(), &length),
              STATUS_SUCCESS);
}

// ---- the engine's frames ----------------------------------------------------------------------------

TEST_F(YrnPipingTest, EngineFramesBecomeDataFrameRequests) {
    struct Case {
        const char* name;
        Bytes frame;
        // Compared with the bytes record appended behind the request, not with the engine's
        // Ethernet frame.
        Bytes payload;  // the request's payload, empty when nothing is sent
        ULONG flags;
    };
    const Bytes body(30, 0x11);
    // A type field gets a SNAP header in front of the payload, with the bridge tunnel OUI for IPX
    // and AARP. A value such as 30 is below 0x0600 and so a length, and the payload goes out as it
    // came. The expected flags differ in bit 0x4, which is present exactly in the cases where SNAP
    // was added.
    const std::vector<Case> cases = {
        {"IPv4 behind RFC 1042", cat({kPeer, kMe, be16(0x0800), body}), cat({snap(0x0800), body}), 0x206},
        {"IPX behind the bridge tunnel", cat({kPeer, kMe, be16(0x8137), body}), cat({snap(0x8137, true), body}),
         0x206},
        {"AARP behind the bridge tunnel", cat({kPeer, kMe, be16(0x80F3), body}), cat({snap(0x80F3, true), body}),
         0x206},
        {"a length field: the payload as it is", cat({kPeer, kMe, be16(30), body}), body, 0x202},
        {"header only", cat({kPeer, kMe, be16(0x0800)}), snap(0x0800), 0x206},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HAP_LONG_MSG_REQUEST r{YRN_LONG_MSG_PACKET, static_cast<ULONG>(c.frame.size()), 0, 0,
                                     const_cast<uint8_t*>(c.frame.data())};
        EXPECT_EQ(inFlow([&](CURRENT_FLOW* flow) { return hyrnControlUxTxPacket(s_, flow, const_cast<HAP_LONG_MSG_REQUEST*>(&r)); }),
                  STATUS_SUCCESS);
        const auto sent = events(HMAC_EV_TX_DATA_FRAME);
        // Asserted, because the lines below read the first element.
        ASSERT_EQ(sent.size(), 1u);
        HTX_DATA_FRAME_REQUEST q;
        // The structure is only a snapshot, and its payload pointer belongs to the moment of
        // posting. The check of the payload therefore uses the bytes that record copied behind it.
        std::memcpy(&q, sent[0].payload.data(), sizeof q);
        EXPECT_EQ(q.flags, c.flags);
        EXPECT_EQ(q.payloadLength, c.payload.size());
        EXPECT_EQ(Bytes(q.destination, q.destination + 6), kPeer);
        EXPECT_EQ(Bytes(sent[0].payload.begin() + sizeof q, sent[0].payload.end()), c.payload);
    }
    // Shorter than an Ethernet header: nothing is sent, nothing read past it.
    const Bytes shortFrame(13, 0xEE);
    const HAP_LONG_MSG_REQUEST r{YRN_LONG_MSG_PACKET, 13, 0, 0, const_cast<uint8_t*>(shortFrame.data())};
    inFlow([&](CURRENT_FLOW* flow) { return hyrnControlUxTxPacket(s_, flow, const_cast<HAP_LONG_MSG_REQUEST*>(&r)); });
    EXPECT_TRUE(events(HMAC_EV_TX_DATA_FRAME).empty());
    // Outside piping the engine's frames are ignored.
    s_->control->current = &s_->control->states[YRN_STATE_HOST_PASSIVE];
    const Bytes frame = cat({kPeer, kMe, be16(0x0800), body});
    const HAP_LONG_MSG_REQUEST r2{YRN_LONG_MSG_PACKET, static_cast<ULONG>(frame.size()), 0, 0,
                                  const_cast<uint8_t*>(frame.data())};
    inFlow([&](CURRENT_FLOW* flow) { return hyrnControlUxTxPacket(s_, flow, const_cast<HAP_LONG_MSG_REQUEST*>(&r2)); });
    EXPECT_TRUE(events(HMAC_EV_TX_DATA_FRAME).empty());
}

// ---- out-of-band filters -------------------------------------------------------------------------

// A fixed configuration as the engine sends it (the address reversed).
Bytes fixedConfig(ULONG F, ULONG P = 0, ULONG H = 0, std::vector<USHORT> dports = {}, std::vector<USHORT> vlans = {},
                  Bytes address = {10, 0, 168, 192}) {
    // All fields start at zero, so whatever a case does not name is switched off.
    YRN_OOB_FIXED_CONFIG c{};
    std::memcpy(c.address, address.data(), address.size());
    c.flags = F;
    c.portEnables = P;
    c.alsoToHost = H;
    // The index of a port is also its pair number in the bits of `P` and `H`, so callers place a
    // port by position: {1, 5001} puts 5001 in pair 1.
    for (size_t i = 0; i < dports.size(); ++i) c.destinationPorts[i] = dports[i];
    for (size_t i = 0; i < vlans.size(); ++i) c.vlans[i] = vlans[i];
    Bytes b(sizeof c);
    std::memcpy(b.data(), &c, sizeof c);
    return b;
}

constexpr ULONG kOn = YRN_OOB_F_ENABLED, kCheck = YRN_OOB_F_ADDRESS_CHECK;

TEST_F(YrnPipingTest, FixedFilterVerdicts) {
    struct Case {
        const char* name;
        Bytes config;
        Bytes frame;
        std::string fate;  // e engine, h host
    };
    const Bytes sixTen = ip6(0x10);
    // In the port enables, pair 0 uses 0x1 for UDP and 0x2 for TCP, so TCP of pair 1 is 0x8, and
    // bit 25 ties pair 1 to the address check. A VLAN entry needs 0x8000 beside its id, as in
    // 0x8005. The second entry's copy for the host is bit 17.
    const std::vector<Case> cases = {
        {"all to the engine", fixedConfig(kOn | YRN_OOB_F_ALL_TO_ENGINE), udp4(kIp11, 53), "e"},
        {"not enabled", fixedConfig(YRN_OOB_F_ALL_TO_ENGINE), udp4(kIp11, 53), "h"},
        {"ARP request for .10", fixedConfig(kOn | kCheck | YRN_OOB_F_ARP_REQUEST), arp(1, kIp10), "e"},
        {"ARP request for .11", fixedConfig(kOn | kCheck | YRN_OOB_F_ARP_REQUEST), arp(1, kIp11), "h"},
        {"ARP request also to the host", fixedConfig(kOn | YRN_OOB_F_ARP_REQUEST, 0, YRN_OOB_H_ARP_REQUEST),
         arp(1, kIp11), "eh"},
        {"ARP reply", fixedConfig(kOn | YRN_OOB_F_ARP_REPLY), arp(2, kIp11), "e"},
        {"ARP reply without its bit", fixedConfig(kOn | YRN_OOB_F_ARP_REQUEST), arp(2, kIp11), "h"},
        {"TCP to D0", fixedConfig(kOn, 0x2, 0, {5000}), tcp4(kIp10, 5000), "e"},
        {"TCP to D0 also to the host", fixedConfig(kOn, 0x2, 0x1, {5000}), tcp4(kIp10, 5000), "eh"},
        {"UDP to D0 enabled for TCP", fixedConfig(kOn, 0x2, 0, {5000}), udp4(kIp10, 5000), "h"},
        {"UDP to D0 enabled for UDP", fixedConfig(kOn, 0x1, 0, {5000}), udp4(kIp10, 5000), "e"},
        {"pair 1 with the address match, another address",
         fixedConfig(kOn | kCheck, 0x8 | (1u << 25), 0, {1, 5001}), tcp4(kIp11, 5001), "h"},
        {"pair 1 with the address match, the address", fixedConfig(kOn | kCheck, 0x8 | (1u << 25), 0, {1, 5001}),
         tcp4(kIp10, 5001), "e"},
        {"neighbour solicitation", fixedConfig(kOn | YRN_OOB_F_NEIGHBOR_SOLICITATION), solicitation(sixTen), "e"},
        {"neighbour solicitation also to the host",
         fixedConfig(kOn | YRN_OOB_F_NEIGHBOR_SOLICITATION, 0, YRN_OOB_H_NEIGHBOR_SOLICITATION), solicitation(sixTen),
         "eh"},
        {"ICMP", fixedConfig(kOn | YRN_OOB_F_ICMP), icmp4(kIp11), "e"},
        {"ICMP with the address check, another address", fixedConfig(kOn | kCheck | YRN_OOB_F_ICMP), icmp4(kIp11),
         "h"},
        {"VLAN 5 listed", fixedConfig(kOn, 0, 0, {}, {0x8003, 0x8005}), vlan(5), "e"},
        {"VLAN 5 listed, also to the host", fixedConfig(kOn, 0, 1u << 17, {}, {0x8003, 0x8005}), vlan(5), "eh"},
        {"VLAN 5 listed without its valid bit", fixedConfig(kOn, 0, 0, {}, {0x0005}), vlan(5), "h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case loads its own configuration over the previous one, so the cases do not depend
        // on their order.
        hYrnOobFiltersLoad(c.config.data(), &s_->oobFilters);
        const std::string f = receive(cat({dot11(), c.frame}));
        // Copied to the engine (e) and/or indicated (h); a packet the host does not get is dropped.
        std::string want = c.fate;
        // The table leaves out the drop: "e" becomes "ed", while "h" and "eh" stay as they are.
        if (want.find('h') == std::string::npos) want += 'd';
        EXPECT_EQ(f, want);
    }
}

// The filter address comes reversed and is stored in network order once,
// when the filter is enabled with the address check.
TEST_F(YrnPipingTest, FixedFilterAddressInNetworkOrder) {
    hYrnOobFiltersLoad(fixedConfig(kOn | kCheck | YRN_OOB_F_ARP_REQUEST).data(), &s_->oobFilters);
    // Loaded as 10, 0, 168, 192 and kept as 192, 168, 0, 10, ready to be compared with packet
    // bytes.
    EXPECT_EQ(Bytes(s_->oobFilters.fixed.address, s_->oobFilters.fixed.address + 4), kIp10);
    hYrnOobFiltersLoad(fixedConfig(kCheck | YRN_OOB_F_ARP_REQUEST).data(), &s_->oobFilters);
    // Without the enable bit the four bytes stay as the engine sent them.
    EXPECT_EQ(Bytes(s_->oobFilters.fixed.address, s_->oobFilters.fixed.address + 4), Bytes({10, 0, 168, 192}));
    Bytes v6 = ip6(0x10);
    // For IPv6 all 16 bytes are turned round, not four, so the expected result is the plain
    // address again.
    const Bytes reversed(v6.rbegin(), v6.rend());
    hYrnOobFiltersLoad(fixedConfig(kOn | kCheck | YRN_OOB_F_IPV6 | YRN_OOB_F_NEIGHBOR_SOLICITATION, 0, 0, {}, {},
                                   reversed)
                           .data(),
                       &s_->oobFilters);
    EXPECT_EQ(Bytes(s_->oobFilters.fixed.address, s_->oobFilters.fixed.address + 16), v6);
    Bytes ns = solicitation(v6);
    // The solicitation goes to the solicited-node group, not the filter address.
    EXPECT_EQ(receive(cat({dot11(), ns})), "h");
}

// `fill` sets only the fields a case is about in a zeroed configuration. The result has the raw
// byte form that the loader takes.
Bytes programmable(std::function<void(YRN_OOB_PROGRAMMABLE_CONFIG&)> fill) {
    YRN_OOB_PROGRAMMABLE_CONFIG c{};
    fill(c);
    Bytes b(sizeof c);
    std::memcpy(b.data(), &c, sizeof c);
    return b;
}

TEST_F(YrnPipingTest, ProgrammableFilterVerdicts) {
    // The Ethernet group that belongs to ff02::fb. The list is matched by this hardware address,
    // so it also goes into the 802.11 header of the frame that should match.
    const Bytes group6 = {0x33, 0x33, 0, 0, 0, 0xFB};
    // Used with the same IPv6 destination as the listed group. Only the hardware address differs,
    // which shows what the filter looks at.
    const Bytes other6 = {0x33, 0x33, 0, 0, 0, 0x01};
    const Bytes mdns6 = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFB};
    auto dhcp = [](YRN_OOB_PROGRAMMABLE_CONFIG& c) {
        // Port numbers are held high byte first, so 67 is {0, 67}. The entry names UDP alone,
        // which is why TCP to the same port goes to the host.
        c.ports[0] = {{0, 0}, {0, 67}, YRN_OOB_PORT_VALID | YRN_OOB_PORT_UDP, 0};
    };
    auto mcast = [&](YRN_OOB_PROGRAMMABLE_CONFIG& c) {
        std::memcpy(c.multicast[0].address, group6.data(), 6);
        c.multicast[0].flags = YRN_OOB_MCAST_VALID | YRN_OOB_MCAST_ENGINE;
    };
    struct Case {
        const char* name;
        Bytes config;
        Bytes frame;
        std::string fate;
    };
    // An address left at zero lets the ARP filter take any target; a set one must match. The IPv6
    // entries hold only the last three address bytes, so {0, 0, 0x10} accepts 2001:db8::10 and
    // refuses 2001:db8::11.
    const std::vector<Case> cases = {
        {"broadcast UDP to 67", programmable(dhcp), cat({dot11(kBroadcast), udp4({255, 255, 255, 255}, 67)}), "e"},
        {"UDP to 68", programmable(dhcp), cat({dot11(kBroadcast), udp4({255, 255, 255, 255}, 68)}), "h"},
        {"TCP to 67: the entry is UDP's", programmable(dhcp), cat({dot11(), tcp4(kIp10, 67)}), "h"},
        {"IPv6 multicast not listed", programmable(mcast), cat({dot11(other6), udp6(mdns6, 5353)}), "h"},
        {"IPv6 multicast listed for the engine", programmable(mcast), cat({dot11(group6), udp6(mdns6, 5353)}), "e"},
        {"IPv4 multicast", programmable(mcast), cat({dot11({0x01, 0, 0x5E, 0, 0, 0xFB}), udp4({224, 0, 0, 251}, 5353)}),
         "h"},
        {"ARP request, any address", programmable([](auto& c) { c.arpIcmp = YRN_OOB_AI_ARP_REQUEST; }),
         cat({dot11(kBroadcast), arp(1, kIp11)}), "e"},
        {"ARP request for another address",
         programmable([](auto& c) {
             c.arpIcmp = YRN_OOB_AI_ARP_REQUEST | YRN_OOB_AI_ARP_REQUEST_ALSO_HOST;
             std::memcpy(c.ipv4Address, kIp10.data(), 4);
         }),
         cat({dot11(kBroadcast), arp(1, kIp11)}), "h"},
        {"ARP request for the address, also to the host",
         programmable([](auto& c) {
             c.arpIcmp = YRN_OOB_AI_ARP_REQUEST | YRN_OOB_AI_ARP_REQUEST_ALSO_HOST;
             std::memcpy(c.ipv4Address, kIp10.data(), 4);
         }),
         cat({dot11(kBroadcast), arp(1, kIp10)}), "eh"},
        {"ICMP to the address", programmable([](auto& c) {
             c.arpIcmp = YRN_OOB_AI_ICMP;
             std::memcpy(c.ipv4Address, kIp10.data(), 4);
         }),
         cat({dot11(), icmp4(kIp10)}), "e"},
        {"TCP needing the IPv6 match, IPv6 entry listed",
         programmable([](auto& c) {
             // 0x13, 0x88 is port 5000. The entry counts only if the destination address is also
             // among the IPv6 entries.
             c.ports[2] = {{0, 0}, {0x13, 0x88}, YRN_OOB_PORT_VALID | YRN_OOB_PORT_TCP | YRN_OOB_PORT_NEEDS_IPV6, 0};
             c.ipv6[0] = {{0, 0, 0x10}, YRN_OOB_IPV6_VALID};
         }),
         cat({dot11(), tcp6(ip6(0x10), 5000)}), "e"},
        {"TCP needing the IPv6 match, another address",
         programmable([](auto& c) {
             c.ports[2] = {{0, 0}, {0x13, 0x88}, YRN_OOB_PORT_VALID | YRN_OOB_PORT_TCP | YRN_OOB_PORT_NEEDS_IPV6, 0};
             c.ipv6[0] = {{0, 0, 0x10}, YRN_OOB_IPV6_VALID};
         }),
         cat({dot11(), tcp6(ip6(0x11), 5000)}), "h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hYrnOobFiltersLoadProgrammable(c.config.data(), &s_->oobFilters);
        std::string want = c.fate;
        if (want.find('h') == std::string::npos) want += 'd';
        EXPECT_EQ(receive(c.frame), want);
    }
    // Left from the last case loaded: the entry that needs the IPv6 match sits in ports[2], so bit
    // 2 is set.
    EXPECT_EQ(s_->oobFilters.ipv6Mask, 1u << 2);
}

// ---- the receive decision ---------------------------------------------------------------------------

// A packet marked not to be indicated is still copied when the filters
// choose it, then dropped; one whose headers do not parse reaches no filter.
TEST_F(YrnPipingTest, ReceiveDecision) {
    hYrnOobFiltersLoad(fixedConfig(kOn | YRN_OOB_F_ALL_TO_ENGINE).data(), &s_->oobFilters);
    // The mark sits on the shared indication, so it has to be taken back before the next packet.
    ind_.notForIndication = 1;
    EXPECT_EQ(receive(cat({dot11(), udp4(kIp10, 9)})), "ed");
    ind_.notForIndication = 0;
    // Only 8 bytes follow SNAP where IPv4 needs 20. Although the filter sends everything to the
    // engine, the unparsed packet goes to the host alone.
    EXPECT_EQ(receive(cat({dot11(), snap(0x0800), Bytes(8, 0x45)})), "h");  // IPv4 header cut short
    // The engine's copy is the packet in Ethernet form.
    const Bytes frame = cat({dot11(), udp4(kIp10, 5000)});
    EXPECT_EQ(receive(frame), "ed");
    const auto copy = longs(YRN_LONG_MSG_PACKET);
    ASSERT_EQ(copy.size(), 1u);
    // Offset 34 is the 26-byte header plus 8 bytes of SNAP. The type taken from SNAP now stands in
    // the Ethernet header.
    EXPECT_EQ(copy[0], cat({kMe, kPeer, be16(0x0800), Bytes(frame.begin() + 34, frame.end())}));
    // The drop goes back as a return: the state word 1, the indication not counted.
    const auto r = events(HMAC_EV_RETURN_PACKET);
    ASSERT_EQ(r.size(), 1u);
    HMAC_RETURN_RECORD rec;
    std::memcpy(&rec, r[0].payload.data(), sizeof rec);
    EXPECT_EQ(rec.node, &node_);
    EXPECT_EQ(rec.status, static_cast<ULONG>(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(node_.state, 1);
    EXPECT_EQ(ind_.notCounted, 1);
    // A packet whose buffers hold less than its length: no copy, still indicated.
    hYrnOobFiltersLoad(fixedConfig(kOn | YRN_OOB_F_ALL_TO_ENGINE, 0).data(), &s_->oobFilters);
    // The loaded filter is changed in place, so ARP requests go to the engine and, through the
    // next line, to the host as well. A copy that succeeded would give "eh", so a lone "h" shows
    // that the copy failed.
    s_->oobFilters.fixed.flags = kOn | YRN_OOB_F_ARP_REQUEST | YRN_OOB_F_ARP_REPLY;
    s_->oobFilters.fixed.alsoToHost = YRN_OOB_H_ARP_REQUEST;
    // The buffers hold 16 bytes less than the length the list states.
    NET_BUFFER_LIST* shortList = packet({cat({dot11(), arp(1, kIp10)})}, 16);
    inFlow([&](CURRENT_FLOW* flow) { return hyrnControlRxPacketRcv(s_, shortList, flow); });
    EXPECT_EQ(fate(), "h");
    // Outside piping: indicated unfiltered.
    s_->control->current = &s_->control->states[YRN_STATE_HOST_PASSIVE];
    EXPECT_EQ(receive(frame), "h");
}

// ---- the engine's rule sets --------------------------------------------------------------------------

// A configuration of either generation, built field by field.
struct CbConfig {
    bool v2;
    Bytes b;
    // The generations differ in offsets and rule length. The setters take them from here, so the
    // same calls build both forms.
    const YRN_CB_LAYOUT& L() const { return v2 ? YRN_CB_V2_LAYOUT : YRN_CB_V1_LAYOUT; }
    // A zeroed buffer of exactly the generation's length, with the word W in its first four bytes.
    // Slots that no setter touches stay disabled.
    explicit CbConfig(bool second, ULONG W) : v2(second), b(second ? YRN_CB_V2_LENGTH : YRN_CB_V1_LENGTH, 0) {
        std::memcpy(b.data(), &W, 4);
    }
    CbConfig& control(bool tx, ULONG slot, UCHAR ctl) {
        // One control byte per slot, apart from the rule itself. Slot 31 is the default rule and
        // is given only this byte in the tests.
        b[(tx ? L().txControl : L().rxControl) + slot] = ctl;
        return *this;
    }
    // type, prefix (with invert), bytes 2-3, address, high and low port.
    CbConfig& rule(bool tx, ULONG slot, UCHAR type, UCHAR prefix, Bytes address, USHORT high = 0, USHORT low = 0,
                   UCHAR b2 = 0, UCHAR b3 = 0) {
        // A rule is found by its slot times the generation's rule length. The setters do not check
        // the slot, so it must lie within the table.
        uint8_t* r = b.data() + (tx ? L().txRules : L().rxRules) + slot * L().ruleLength;
        r[0] = type;
        r[1] = prefix;
        r[2] = b2;
        r[3] = b3;
        // Four bytes or sixteen. A first-generation rule has room for four before its ports, so
        // IPv6 addresses there are spread over four slots. An empty address leaves zeros.
        if (!address.empty()) std::memcpy(r + 4, address.data(), address.size());
        // The ports follow the address field: 4 + 16 = 20 in the second generation, 4 + 4 = 8 in
        // the first. The high port comes first.
        const size_t ports = v2 ? 20 : 8;
        std::memcpy(r + ports, &high, 2);
        std::memcpy(r + ports + 2, &low, 2);
        return *this;
    }
    CbConfig& counter(ULONG j, UCHAR ctl, ULONG limit) {
        b[L().counterControl + j] = ctl;
        // The limit takes the upper 16 bits of the counter's word and the lower half starts at
        // zero: a limit of 2 is stored as 0x00020000.
        const ULONG v = limit << 16;
        std::memcpy(b.data() + L().counterValues + 4 * j, &v, 4);
        return *this;
    }
};

// The low bits give the protocol kind and the bits from 4 up the way the ports are compared. With
// the destination range, a rule matches ports from its low to its high value.
constexpr UCHAR kTcpDstRange = YRN_CB_KIND_TCP | (YRN_CB_PORT_DESTINATION_RANGE << 4);
constexpr UCHAR kUdpDstRange = YRN_CB_KIND_UDP | (YRN_CB_PORT_DESTINATION_RANGE << 4);
constexpr UCHAR kIpDst = YRN_CB_KIND_IP | (YRN_CB_ADDR_DESTINATION << 2);
// A rule passes unless the stop bit is there as well. In the verdicts below 1 is pass and 0 is
// stop.
constexpr UCHAR kPass = YRN_CB_CTL_ACTION, kStop = YRN_CB_CTL_ACTION | YRN_CB_CTL_STOP;

struct RuleRun {
    // The verdict starts as pass, so a filter run that leaves it alone lets the packet through.
    UCHAR reportPacket = 0, reportWords = 0, verdict = 1;
};

// Runs the rule sets directly on parsed headers, without the control machine, and reads verdict
// and report flags from the result. Tests of the reports go through the machine instead.
class YrnRulesTest : public YrnPipingTest {
protected:
    void setup(const CbConfig& c) {
        ASSERT_EQ(c.v2 ? hYrnCbFiltersSetupV40(c.b.data(), &s_->cbFilters) : hYrnCbFiltersSetup(c.b.data(), &s_->cbFilters),
                  STATUS_SUCCESS);
        // Tells the filter functions which generation was loaded, so it has to agree with the
        // setup function chosen above.
        s_->cbFilters.generation = c.v2 ? 1 : 0;
    }
    RuleRun rx(const Bytes& body, Bytes a1 = kMe) {
        RuleRun r;
        // A From-DS frame, as received from the access point; tx below builds a To-DS one, as sent
        // by this station.
        const PACKET_HEADER_INFO info = parse(cat({dot11(a1), body}));
        hYrnCbFiltersProcessRxPacket(&s_->cbFilters, &info, &r.reportPacket, &r.reportWords, &r.verdict);
        return r;
    }
    RuleRun tx(const Bytes& body) {
        RuleRun r;
        const PACKET_HEADER_INFO info = parse(cat({dot11(kAp, 0x08, 0x01), body}));
        hYrnCbFiltersProcessTxPacket(&s_->cbFilters, &info, &r.reportPacket, &r.reportWords, &r.verdict);
        return r;
    }
    ULONG status(ULONG w) const { return s_->cbFilters.status[w]; }
};

TEST_F(YrnRulesTest, TheDefaultRuleAndTheTieValue) {
    setup(CbConfig(false, YRN_CB_W_RX).control(false, 31, kStop));
    EXPECT_EQ(rx(udp4(kIp10, 9)).verdict, 0);
    EXPECT_EQ(rx(arp(1, kIp10)).verdict, 0);
    // Default rule matches are counted as slot 31 in the status word, and both packets set the
    // same bit.
    EXPECT_EQ(status(YRN_CB_WORD_RX), 1u << 31);
    // A pass and a stop rule match: the tie value decides.
    for (ULONG tie : {0u, 1u}) {
        SCOPED_TRACE(tie);
        // Rule 0 passes port 80 and rule 1 stops ports 70 to 90. Port 80 matches both and gets the
        // tie value, 85 matches rule 1 alone, and UDP matches neither.
        setup(CbConfig(false, YRN_CB_W_RX | (tie ? YRN_CB_W_RX_TIE : 0))
                  .control(false, 0, kPass)
                  .rule(false, 0, kTcpDstRange, 0, {}, 80, 80)
                  .control(false, 1, kStop)
                  .rule(false, 1, kTcpDstRange, 0, {}, 90, 70)
                  .control(false, 31, kStop));
        EXPECT_EQ(rx(tcp4(kIp10, 80)).verdict, tie);
        EXPECT_EQ(rx(tcp4(kIp10, 85)).verdict, 0);  // only the stop rule
        EXPECT_EQ(rx(udp4(kIp10, 80)).verdict, 0);  // none: the default rule
    }
    // A set not enabled passes everything.
    setup(CbConfig(false, YRN_CB_W_TX).control(false, 31, kStop).control(true, 31, kPass));
    // Only the transmit set is enabled, so the stopping default rule of the receive set has no
    // effect.
    EXPECT_EQ(rx(udp4(kIp10, 9)).verdict, 1);
}

TEST_F(YrnRulesTest, ACounterReportsEveryThirdMatch) {
    setup(CbConfig(false, YRN_CB_W_RX | (2u << YRN_CB_W_REPORT_SHIFT))
              .control(false, 4, kPass | YRN_CB_CTL_REPORT1)
              .rule(false, 4, kUdpDstRange, 0, {}, 5000, 5000)
              .control(false, 31, kPass)
              .counter(5, YRN_CB_COUNTER_ENABLED, 2));  // slot 4 (5 with its low bit 0)
    // Both matches are counted up to the limit of 2 and held back. The match after that exceeds
    // it.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(rx(udp4(kIp10, 5000)).reportWords, 0) << i;
    const RuleRun third = rx(udp4(kIp10, 5000));
    EXPECT_EQ(third.reportWords, 1);
    // The report resets the count, so the next match starts a new round at 1.
    EXPECT_EQ(s_->cbFilters.counters[5].count, 0u);
    // The counter word is indexed by counter, here 5, while the receive word below is indexed by
    // the rule's slot, 4.
    EXPECT_EQ(status(YRN_CB_WORD_COUNTER), 1u << 5);
    EXPECT_EQ(s_->cbFilters.words1[YRN_CB_WORD_COUNTER], 1u << 5);
    EXPECT_EQ(s_->cbFilters.words1[YRN_CB_WORD_RX], 1u << 4);
    EXPECT_EQ(rx(udp4(kIp10, 5000)).reportWords, 0);
    EXPECT_EQ(s_->cbFilters.counters[5].count, 1u);
}

TEST_F(YrnRulesTest, AddressPrefixes) {
    struct Case {
        const char* name;
        UCHAR prefix;  // byte 1 (the second generation's prefix length)
        bool invert;
        Bytes ruleAddress;
        Bytes packetAddress;
        bool match;
    };
    // Each packet address below is this one with a single byte changed, placed just inside or just
    // outside the prefix under test.
    const Bytes base = ip6(1);
    Bytes byte8 = base, byte7 = base, nibble = base, lowNibble = base;
    byte8[8] = 0xFF;
    byte7[7] = 0x01;
    nibble[1] = 0x11;     // 0x01 -> 0x11: high nibble of byte 1 differs
    lowNibble[1] = 0x02;  // low nibble of byte 1 only
    Bytes db9 = base;
    db9[3] = 0xb9;
    const std::vector<Case> cases = {
        {"/64 ignores byte 8", 64, false, base, byte8, true},
        {"/64 compares byte 7", 64, false, base, byte7, false},
        {"/12 compares the high nibble of byte 1", 12, false, base, nibble, false},
        {"/12 ignores its low nibble", 12, false, base, lowNibble, true},
        {"inverted /32 matches 2001:db9::1", 32, true, base, db9, true},
        {"inverted /32 does not match 2001:db8::1", 32, true, base, base, false},
        {"/200 is all 128 bits", 200, false, base, byte8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Bit 0x40 makes it an IPv6 rule and 0x80 inverts the address comparison.
        const UCHAR type = static_cast<UCHAR>(kIpDst | 0x40 | (c.invert ? 0x80 : 0));
        // The rule stops what it matches and the default rule passes the rest, so verdict 0 means
        // a match.
        setup(CbConfig(true, YRN_CB_W_RX).control(false, 0, kStop).rule(false, 0, type, c.prefix, c.ruleAddress)
                  .control(false, 31, kPass));
        EXPECT_EQ(rx(udp6(c.packetAddress, 9)).verdict, c.match ? 0 : 1);
    }
    // IPv4: a prefix over 32 is 32.
    setup(CbConfig(true, YRN_CB_W_RX).control(false, 0, kStop).rule(false, 0, kIpDst, 40, kIp10)
              .control(false, 31, kPass));
    EXPECT_EQ(rx(udp4(kIp10, 9)).verdict, 0);
    // Had the prefix of 40 not been used as a full 32 bits, .11 could have matched like .10.
    EXPECT_EQ(rx(udp4(kIp11, 9)).verdict, 1);
}

// First generation: with W bits 8-11 each enabled slot at a multiple of 4
// is an IPv6 rule of four slots' address words.
TEST_F(YrnRulesTest, FirstGenerationIpv6Rules) {
    const Bytes a = ip6(0x10), b = ip6(0x20);
    // 0x100 is bit 8 of W, the first of the bits that turn on IPv6 rules in the receive set.
    CbConfig c(false, YRN_CB_W_RX | 0x100);
    // Only slots 0 and 4 get a control byte. Slots 1 to 3 and 5 to 7 lend their rule bytes and are
    // not rules of their own.
    c.control(false, 0, kStop).control(false, 4, kStop).control(false, 31, kPass);
    for (ULONG w = 0; w < 4; ++w) {
        // Word w of the address goes to slot w of its group. For 2001:db8::20, slot 4 carries 20
        // 01 0d b8 and slot 7 carries 00 00 00 20.
        c.rule(false, w, kIpDst, 32, Bytes(a.begin() + 4 * w, a.begin() + 4 * w + 4));
        c.rule(false, 4 + w, kIpDst, 32, Bytes(b.begin() + 4 * w, b.begin() + 4 * w + 4));
    }
    setup(c);
    EXPECT_EQ(s_->cbFilters.rx.rules[0].ipv4, 0u);
    // The four words are put together in the first slot's rule, in the packet's byte order.
    EXPECT_EQ(Bytes(s_->cbFilters.rx.rules[4].address, s_->cbFilters.rx.rules[4].address + 16), b);
    EXPECT_EQ(rx(udp6(a, 9)).verdict, 0);
    EXPECT_EQ(status(YRN_CB_WORD_RX), 1u << 0);
    EXPECT_EQ(rx(udp6(b, 9)).verdict, 0);
    // Status bits add up over packets: bit 0 is still there from the previous one.
    EXPECT_EQ(status(YRN_CB_WORD_RX), 1u << 0 | 1u << 4);
    EXPECT_EQ(rx(udp6(ip6(0x30), 9)).verdict, 1);
    // A rule at slot 28 would need rule bytes for slot 31: refused, nothing changed.
    CbConfig bad(false, YRN_CB_W_RX | 0x100);
    bad.control(false, 28, kStop).control(false, 31, kStop);
    EXPECT_NE(hYrnCbFiltersSetup(bad.b.data(), &s_->cbFilters), STATUS_SUCCESS);
    // The refused configuration left the earlier rules in force, as the verdict on the next line
    // confirms.
    EXPECT_EQ(s_->cbFilters.rx.rules[4].valid, 1u);
    EXPECT_EQ(rx(udp6(ip6(0x30), 9)).verdict, 1);
}

// Gating (second generation, transmit rule 0): a stopping gated rule holds
// the packet even when another rule passes it and is accounted after the
// run; a passing gated rule leaves the verdict to the others, unaccounted.
TEST_F(YrnRulesTest, Gating) {
    // Rules 0 and 2 match the same packet, and the default rule would stop it. Only the action of
    // the gated rule 0 changes between the runs.
    auto config = [](UCHAR rule0) {
        return CbConfig(true, YRN_CB_W_TX | (1u << YRN_CB_W_GATE_SHIFT))
            .control(true, 0, rule0 | YRN_CB_CTL_REPORT1)
            .rule(true, 0, kTcpDstRange, 0, {}, 80, 80)
            .control(true, 2, kPass)
            .rule(true, 2, kTcpDstRange, 0, {}, 80, 80)
            .control(true, 31, kStop);
    };
    setup(config(kStop));
    RuleRun r = tx(tcp4(kIp10, 80));
    EXPECT_EQ(r.verdict, 0);
    EXPECT_EQ(r.reportWords, 1);
    EXPECT_EQ(s_->cbFilters.words1[YRN_CB_WORD_TX], 1u << 0);
    setup(config(kPass));
    r = tx(tcp4(kIp10, 80));
    EXPECT_EQ(r.verdict, 1);  // rule 2
    // Rule 0 asks for a report, but as a passing gated rule it does not bring one about. Its
    // status bit is set all the same.
    EXPECT_EQ(r.reportWords, 0);
    EXPECT_EQ(status(YRN_CB_WORD_TX), 1u << 0 | 1u << 2);
    // Rule 2 out of the way: the default rule decides.
    setup(CbConfig(true, YRN_CB_W_TX | (1u << YRN_CB_W_GATE_SHIFT))
              .control(true, 0, kPass)
              .rule(true, 0, kTcpDstRange, 0, {}, 80, 80)
              .control(true, 31, kStop));
    // The gated rule's pass is not a verdict. With no other match the stopping default rule
    // applies.
    EXPECT_EQ(tx(tcp4(kIp10, 80)).verdict, 0);
}

// The match report and the engine's status query and action, through the machine.
TEST_F(YrnRulesTest, ReportsAndStatus) {
    setup(CbConfig(true, YRN_CB_W_RX | YRN_CB_W_TX)
              .control(false, 3, kStop | YRN_CB_CTL_REPORT3)
              .rule(false, 3, kUdpDstRange, 0, {}, 7, 7)
              .control(false, 31, kPass)
              .control(true, 1, kStop | YRN_CB_CTL_REPORT1)
              .rule(true, 1, kTcpDstRange, 0, {}, 80, 80)
              .control(true, 31, kPass)
              .control(false, 2, kPass)
              .rule(false, 2, kUdpDstRange, 0, {}, 9, 9)
              .counter(2, YRN_CB_COUNTER_ENABLED, 100));
    // A long received packet stopped by rule 3: the report carries 2304
    // bytes of it and its whole length; report mode 0 clears the status.
    const Bytes big = cat({dot11(), udp4(kIp10, 7, 2400)});
    EXPECT_EQ(receive(big), "d");
    // Taken from the events of the receive call above. The next inFlow call replaces them.
    auto reports = longs(YRN_LONG_MSG_CB_ACTION_DATA);
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(reports[0].size(), YRN_CB_ACTION_DATA_LENGTH);
    YRN_CB_ACTION_DATA d;
    std::memcpy(&d, reports[0].data(), sizeof d);
    EXPECT_EQ(d.status[YRN_CB_WORD_RX], 1u << 3);
    // The rule asks for REPORT3, and its bit arrives in word set 2 while set 1 stays empty. The
    // REPORT1 rule further down uses set 1.
    EXPECT_EQ(d.words2[YRN_CB_WORD_RX], 1u << 3);
    EXPECT_EQ(d.words1[YRN_CB_WORD_RX], 0u);
    // Length in Ethernet form: 2462 - 26 - 8 + 14 = 2442, more than the 2304 bytes the report
    // carries.
    EXPECT_EQ(d.packetLength, big.size() - 26 - 8 + 14);
    EXPECT_EQ(Bytes(d.packet, d.packet + 14), cat({kMe, kPeer, be16(0x0800)}));
    // 2304 bytes less the 14 of the Ethernet header leave 2290 of the packet's own.
    EXPECT_EQ(Bytes(d.packet + 14, d.packet + 2304), Bytes(big.begin() + 34, big.begin() + 34 + 2290));
    EXPECT_EQ(status(YRN_CB_WORD_RX), 0u);
    // A packet to transmit that rule 1 stops: flags exactly 0x400, the report without the packet.
    HTX_PACKET_DESCRIPTOR desc{};
    // A value from before the call, to show that stopping replaces the flags and does not add to
    // them.
    desc.flags = 0x2;
    desc.packet = packet(cat({dot11(kAp, 0x08, 0x01), tcp4(kIp10, 80)}));
    inFlow([&](CURRENT_FLOW* flow) { return hyrnControlTxPacketRcv(s_, flow, &desc); });
    const auto done = events(HMAC_EV_TX_PACKET_EVENT_COMPLETE);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(desc.flags, YRN_TX_STOPPED);
    reports = longs(YRN_LONG_MSG_CB_ACTION_DATA);
    ASSERT_EQ(reports.size(), 1u);
    std::memcpy(&d, reports[0].data(), sizeof d);
    EXPECT_EQ(d.words1[YRN_CB_WORD_TX], 1u << 1);
    EXPECT_EQ(d.packetLength, 0u);
    // Another passes with its flags untouched.
    desc.flags = 0x2;
    // Port 81 is outside rule 1, so the passing default rule decides.
    desc.packet = packet(cat({dot11(kAp, 0x08, 0x01), tcp4(kIp10, 81)}));
    inFlow([&](CURRENT_FLOW* flow) { return hyrnControlTxPacketRcv(s_, flow, &desc); });
    EXPECT_EQ(desc.flags, 0x2u);

    // Status words set again; 49 answers with 51 before its masks clear.
    rx(udp4(kIp10, 7));
    // Two packets to port 9 match rule 2, which counter 2 watches.
    rx(udp4(kIp10, 9));
    rx(udp4(kIp10, 9));
    EXPECT_EQ(s_->cbFilters.counters[2].count, 2u);  // below its limit: counted, not reported
    // Counts are planted directly, so the answer and the later reset can be checked without more
    // traffic.
    s_->cbFilters.counters[0].count = 5;
    s_->cbFilters.counters[1].count = 6;
    const ULONG masks[3] = {0, 0, 0xFFFFFFFF};
    // The 12 bytes are three mask words. The first selects counters; the last, all ones here,
    // clears the receive status word.
    const HAP_LONG_MSG_REQUEST q{YRN_LONG_MSG_CB_STATUS_QUERY, 12, 0, 0, const_cast<ULONG*>(masks)};
    // The first member tells a query, 1, from an action, 0, and the second points at the message.
    YRN_CB_STATUS_ACTION_RECORD query{1, &q};
    EXPECT_EQ(inFlow([&](CURRENT_FLOW* flow) { return hyrnControlRcvCbStatusAction(s_, flow, &query); }),
              STATUS_SUCCESS);
    const auto st = longs(YRN_LONG_MSG_CB_STATUS);
    ASSERT_EQ(st.size(), 1u);
    ASSERT_EQ(st[0].size(), 76u);
    YRN_CB_STATUS status51;
    std::memcpy(&status51, st[0].data(), sizeof status51);
    // Bits 3 and 2 come from the packets to ports 7 and 9. The answer holds them although the
    // masks of the same message clear them, as the status check below shows.
    EXPECT_EQ(status51.status[YRN_CB_WORD_RX], 1u << 3 | 1u << 2);
    EXPECT_EQ(status51.counts[0], 5);
    EXPECT_EQ(status51.counts[2], 2);
    EXPECT_EQ(status(YRN_CB_WORD_RX), 0u);
    EXPECT_EQ(s_->cbFilters.counters[0].count, 5u);  // a query resets no counter
    // 50 with counter mask 0x3 resets counters 0 and 1, sends nothing.
    const ULONG reset[3] = {0x3, 0, 0};
    const HAP_LONG_MSG_REQUEST a{YRN_LONG_MSG_CB_STATUS_ACTION, 12, 0, 0, const_cast<ULONG*>(reset)};
    YRN_CB_STATUS_ACTION_RECORD action{0, &a};
    inFlow([&](CURRENT_FLOW* flow) { return hyrnControlRcvCbStatusAction(s_, flow, &action); });
    EXPECT_TRUE(longs(YRN_LONG_MSG_CB_STATUS).empty());
    EXPECT_EQ(s_->cbFilters.counters[0].count, 0u);
    EXPECT_EQ(s_->cbFilters.counters[1].count, 0u);
    // Bit 2 is not in the mask 0x3, so this counter keeps its value.
    EXPECT_EQ(s_->cbFilters.counters[2].count, 2u);
}

// Report mode 1 clears only the bits the report's word set 1 carried.
TEST_F(YrnRulesTest, ReportModeOneClearsWhatWasReported) {
    // Rule 0 covers all UDP ports and reports nothing; rule 1 covers port 7 and reports in word
    // set 1. One packet to port 7 sets both status bits.
    setup(CbConfig(false, YRN_CB_W_RX | (1u << YRN_CB_W_REPORT_SHIFT))
              .control(false, 0, kPass)
              .rule(false, 0, kUdpDstRange, 0, {}, 0xFFFF, 0)
              .control(false, 1, kPass | YRN_CB_CTL_REPORT1)
              .rule(false, 1, kUdpDstRange, 0, {}, 7, 7)
              .control(false, 31, kPass));
    EXPECT_EQ(receive(cat({dot11(), udp4(kIp10, 7)})), "h");
    ASSERT_EQ(longs(YRN_LONG_MSG_CB_ACTION_DATA).size(), 1u);
    // Bit 1 was in the report and is cleared. Bit 0 was never reported and stays for a later
    // query.
    EXPECT_EQ(status(YRN_CB_WORD_RX), 1u << 0);
}

}  // namespace
