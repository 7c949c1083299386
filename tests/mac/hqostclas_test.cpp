// Traffic-stream classification: packets (IPv4, IPv6, 802.1Q-tagged or not)
// against classifier entries of the three types under the processing rules,
// the stream look-up with its default stream, and the user priority of a
// TSPEC reconciled with its classifiers.
#include <array>
#include <cstring>

#include "common/utilities/osmem.h"
#include "hmac/hmacqos/hmacqos.h"
#include "mac/hmac_fixture.h"
#include "sim/sim.h"

namespace {

// Builds raw 802.11 data frames and classifier entries as byte arrays, then checks which entries
// match, which user priority results and which admitted stream is picked. The payload builders
// feed Packet, which wraps the bytes in an NDIS buffer chain, while entry and flat lay out the
// classifiers it is compared with. The plain tests call the comparison and priority routines
// directly on these buffers. The look-up test runs on the HmacTest fixture and first has to admit
// streams into the service's station table, because the look-up takes them from there.
constexpr std::array<UCHAR, 6> kAp{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
constexpr std::array<UCHAR, 6> kMe{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr std::array<UCHAR, 6> kDa{0x02, 0xDA, 0xDA, 0xDA, 0xDA, 0x01};

// A frame to the DS (addresses: AP, this station, the Ethernet destination),
// LLC/SNAP, then `payload` from the ether type on; the OS's 802.1Q value.
struct Packet {
    std::vector<UCHAR> bytes;
    MDL mdl{};
    NET_BUFFER nb{};
    NET_BUFFER_LIST list{};
    // The MDL points into bytes, and the net buffer and the list point at members of this same
    // object, so a Packet must stay where it was built: a copy would still refer to the original.
    // A nonzero cut sets the total frame length, counted from the first byte of the 802.11 header;
    // 0 leaves the frame whole.
    explicit Packet(std::vector<UCHAR> payload, USHORT osTag = 0, size_t cut = 0) {
        bytes.assign(24, 0);
        bytes[0] = 0x08;
        bytes[1] = 0x01;
        std::copy(kAp.begin(), kAp.end(), bytes.begin() + 4);
        std::copy(kMe.begin(), kMe.end(), bytes.begin() + 10);
        std::copy(kDa.begin(), kDa.end(), bytes.begin() + 16);
        for (UCHAR b : {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00}) bytes.push_back(b);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        if (cut != 0) bytes.resize(cut);
        const ULONG n = static_cast<ULONG>(bytes.size());
        mdl = MDL{nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, bytes.data(), bytes.data(), n, 0};
        nb.CurrentMdl = nb.MdlChain = &mdl;
        nb.DataLength = n;
        list.FirstNetBuffer = &nb;
        NDIS_NET_BUFFER_LIST_8021Q_INFO q{};
        // The tag control value is split into its bit fields: 0xA007 gives priority 5 from the top
        // three bits, canonical format 0 and VLAN 7.
        q.TagHeader.UserPriority = osTag >> 13;
        q.TagHeader.CanonicalFormatId = osTag >> 12 & 1;
        q.TagHeader.VlanId = osTag & 0xFFF;
        NET_BUFFER_LIST_INFO(&list, Ieee8021QNetBufferListInfo) = q.Value;
    }
};

// UDP 10.0.0.1:5000 -> 10.0.0.2:6000, DSCP 46.
std::vector<UCHAR> udp4() {
    return {0x08, 0x00, 0x45, 46 << 2, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,
            0x13, 0x88, 0x17, 0x70, 0, 8, 0, 0};
}
// UDP [fe80::1]:5000 -> [fe80::2]:6000, flow label 0x12345.
std::vector<UCHAR> udp6() {
    // The four bytes from 0x60 on hold version 6, traffic class 0 and the 20-bit flow label in
    // network order. The payload length of 8 covers just the UDP header.
    std::vector<UCHAR> v{0x86, 0xDD, 0x60, 0x01, 0x23, 0x45, 0, 8, 17, 64};
    for (UCHAR last : {1, 2}) {
        std::vector<UCHAR> a(16, 0);
        a[0] = 0xFE;
        a[1] = 0x80;
        a[15] = last;
        v.insert(v.end(), a.begin(), a.end());
    }
    for (UCHAR b : {0x13, 0x88, 0x17, 0x70, 0, 8, 0, 0}) v.push_back(b);
    return v;
}
std::vector<UCHAR> tagged(USHORT tci, std::vector<UCHAR> inner) {
    // The tag control is stored high byte first. The tag goes before the inner ether type, so the
    // type field right after LLC/SNAP reads 0x8100 and the real type follows four bytes later.
    std::vector<UCHAR> v{0x81, 0x00, static_cast<UCHAR>(tci >> 8), static_cast<UCHAR>(tci)};
    v.insert(v.end(), inner.begin(), inner.end());
    return v;
}

using Entry = std::array<UCHAR, HQOS_TCLAS_BYTES>;
// Each offset in params counts from the first classifier parameter, which is byte 3 of the entry,
// after priority, type and mask. Bytes not given stay zero. The copy has no bounds check, so 3 +
// offset + length must not exceed HQOS_TCLAS_BYTES; the furthest use here is the IPv6 flow label,
// ending at 3 + 37 + 3 = 43.
Entry entry(UCHAR up, UCHAR type, UCHAR mask, std::initializer_list<std::pair<size_t, std::vector<UCHAR>>> params) {
    Entry e{};
    e[0] = up;
    e[1] = type;
    e[2] = mask;
    for (const auto& [at, bytes] : params) std::copy(bytes.begin(), bytes.end(), e.begin() + 3 + at);
    return e;
}
// Entries lie back to back without a count, so callers pass the number separately, and the
// priority of entry i is at i * HQOS_TCLAS_BYTES.
std::vector<UCHAR> flat(std::initializer_list<Entry> entries) {
    std::vector<UCHAR> v;
    for (const Entry& e : entries) v.insert(v.end(), e.begin(), e.end());
    return v;
}
std::vector<UCHAR> addr(const std::array<UCHAR, 6>& a) { return {a.begin(), a.end()}; }

TEST(TclasTest, EachClassifierAgainstEachKindOfPacket) {
    const Entry any = entry(1, 0, 0, {});
    // Type 0 parameters are the source address at 0, the destination at 6 and the ether type at
    // 12, selected by mask bits 0, 1 and 2. Mask 0x05 below therefore compares source and type but
    // ignores the destination.
    const Entry ethDa = entry(2, 0, 0x02, {{6, addr(kDa)}});
    const Entry ethSaType = entry(2, 0, 0x05, {{0, addr(kMe)}, {12, {0x08, 0x00}}});
    const Entry ethWrongSa = entry(2, 0, 0x01, {{0, addr(kAp)}});
    // For IPv4 the mask bits 0 to 6 select version, source, destination, source port, destination
    // port, DSCP and protocol, in parameter order. Mask 0x10 alone checks the destination port, so
    // 0x1771 (6001) must fail against the packet's 6000.
    const Entry v4Full = entry(3, 1, 0x7F, {{0, {4}}, {1, {10, 0, 0, 1}}, {5, {10, 0, 0, 2}}, {9, {0x13, 0x88}},
                                            {11, {0x17, 0x70}}, {13, {46}}, {14, {17}}});
    const Entry v4WrongPort = entry(3, 1, 0x10, {{0, {4}}, {11, {0x17, 0x71}}});
    const Entry v4Dscp = entry(3, 1, 0x20, {{0, {4}}, {13, {34}}});
    std::vector<UCHAR> src6(16, 0), dst6(16, 0);
    src6[0] = dst6[0] = 0xFE;
    src6[1] = dst6[1] = 0x80;
    src6[15] = 1;
    dst6[15] = 2;
    // The IPv6 flow label is given low byte first, unlike the addresses and ports: 0x45, 0x23,
    // 0x01 stands for 0x12345. Changing the first byte to 0x46 asks for 0x12346.
    const Entry v6Full = entry(4, 1, 0x3F, {{0, {6}}, {1, src6}, {17, dst6}, {33, {0x13, 0x88}}, {35, {0x17, 0x70}},
                                            {37, {0x45, 0x23, 0x01}}});
    const Entry v6WrongLabel = entry(4, 1, 0x20, {{0, {6}}, {37, {0x46, 0x23, 0x01}}});
    const Entry q = entry(5, 2, 0x01, {{0, {0xA0, 0x07}}});  // UP 5, VLAN 7
    struct Case {
        const char* what;
        std::vector<UCHAR> payload;
        USHORT osTag;
        Entry e;
        bool match;
    };
    // The two tagged rows show that a tag in the frame takes precedence: with 0xA008 in the frame
    // and 0xA007 from the operating system, the entry for 0xA007 must not match. The OS value
    // counts when the frame is untagged.
    const std::vector<Case> cases = {
        {"mask 0 matches every frame", udp6(), 0, any, true},
        {"Ethernet destination", udp4(), 0, ethDa, true},
        {"Ethernet source and type", udp4(), 0, ethSaType, true},
        {"Ethernet type of an IPv6 frame", udp6(), 0, ethSaType, false},
        {"Ethernet source differs", udp4(), 0, ethWrongSa, false},
        {"IPv4, every field", udp4(), 0, v4Full, true},
        {"IPv4 destination port differs", udp4(), 0, v4WrongPort, false},
        {"IPv4 DSCP differs", udp4(), 0, v4Dscp, false},
        {"an IPv6 frame never matches version 4", udp6(), 0, v4Full, false},
        {"IPv4 behind an 802.1Q tag is no IPv4 frame", tagged(0xA007, udp4()), 0, v4Full, false},
        {"IPv6, every field", udp6(), 0, v6Full, true},
        {"IPv6 flow label differs", udp6(), 0, v6WrongLabel, false},
        {"an IPv4 frame never matches version 6", udp4(), 0, v6Full, false},
        {"tagged: the frame's tag control", tagged(0xA007, udp4()), 0, q, true},
        {"tagged: another tag control", tagged(0xA008, udp4()), 0xA007, q, false},
        {"untagged: the operating system's value", udp4(), 0xA007, q, true},
        {"untagged: another OS value", udp4(), 0x2007, q, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Packet p(c.payload, c.osTag);
        // 0xEE equals none of the entries' priorities, so a match that fails to write the output
        // is noticed.
        UCHAR up = 0xEE;
        const auto entries = flat({c.e});
        EXPECT_EQ(prvhqosCmpTclasses(&p.list, entries.data(), 1, 0, &up) == TRUE, c.match);
        if (c.match) {
            EXPECT_EQ(up, c.e[0]);
        }
    }
    // The single comparisons read the same.
    Packet p4(udp4(), 0xA007), p6(udp6());
    EXPECT_TRUE(prvhqosCmpTclasEther(&p4.list, ethDa.data()));
    EXPECT_TRUE(prvhqosCmpTclas_TCP_UDP_ID_IPV4(&p4.list, v4Full.data()));
    EXPECT_FALSE(prvhqosCmpTclas_TCP_UDP_ID_IPV4(&p6.list, v4Full.data()));
    EXPECT_TRUE(prvhqosCmpTclas_TCP_UDP_ID_IPV6(&p6.list, v6Full.data()));
    EXPECT_TRUE(prvhqosCmpTclas802_1D_Q(&p4.list, q.data()));
    EXPECT_FALSE(prvhqosCmpTclasEther(nullptr, ethDa.data()));
    EXPECT_FALSE(prvhqosCmpTclas802_1D_Q(&p4.list, nullptr));
}

TEST(TclasTest, ProcessingRulesDecideTheMatchAndItsPriority) {
    const Entry up4 = entry(4, 0, 0x02, {{6, addr(kDa)}});
    const Entry up6 = entry(6, 1, 0x40, {{0, {4}}, {14, {17}}});
    // Asks for protocol 6 (TCP) while the packet is UDP, so this entry misses on the protocol
    // alone.
    const Entry miss = entry(7, 1, 0x40, {{0, {4}}, {14, {6}}});
    struct Case {
        const char* what;
        std::vector<UCHAR> entries;
        ULONG rule;
        bool match;
        UCHAR up;
    };
    // Rule 1 stops at the first match, hence 4 and not the higher 6 of the entry after it. In the
    // last row the verdict comes from up4, yet the expected priority 7 is the one carried by the
    // entry before it.
    const std::vector<Case> cases = {
        {"rule 0, both match: the higher UP", flat({up4, up6}), 0, true, 6},
        {"rule 0, one misses", flat({up4, miss}), 0, false, 0},
        {"rule 1: the first that matches", flat({miss, up4, up6}), 1, true, 4},
        {"rule 1: none matches", flat({miss}), 1, false, 0},
        {"rule 2: the last entry decides", flat({up4, miss}), 2, false, 0},
        {"rule 2: the last matches", flat({miss, up4}), 2, true, 7},
    };
    Packet p(udp4());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UCHAR up = 0;
        const ULONG n = static_cast<ULONG>(c.entries.size() / HQOS_TCLAS_BYTES);
        EXPECT_EQ(prvhqosCmpTclasses(&p.list, c.entries.data(), n, c.rule, &up) == TRUE, c.match);
        if (c.match) {
            EXPECT_EQ(up, c.up);
        }
    }
    // Starting from 9 proves that the call itself writes the 0.
    UCHAR up = 9;
    EXPECT_TRUE(prvhqosCmpTclasses(&p.list, nullptr, 0, 0, &up));  // no entries: true, UP 0
    EXPECT_EQ(up, 0u);
}

TEST(TclasTest, HeadersPastThePacketsEndDoNotMatch) {
    const Entry ports = entry(3, 1, 0x18, {{0, {4}}, {9, {0x13, 0x88}}, {11, {0x17, 0x70}}});
    const Entry dscp = entry(3, 1, 0x20, {{0, {4}}, {13, {46}}});
    const Entry tag = entry(5, 2, 0x01, {{0, {0xA0, 0x07}}});
    const size_t llc = 24 + 8;
    // The cuts leave three of the four port bytes, an IPv4 header one byte short of its 20, and a
    // single header byte.
    for (size_t cut : {llc + 20 + 3, llc + 19, llc + 1}) {
        SCOPED_TRACE(cut);
        Packet p(udp4(), 0, cut);
        UCHAR up = 0;
        EXPECT_FALSE(prvhqosCmpTclasses(&p.list, ports.data(), 1, 0, &up));
        // With the longest cut the IPv4 header is complete and DSCP could be read, so that case is
        // left out. At llc + 19 the DSCP byte is present, but the incomplete header must still
        // prevent a match.
        if (cut < llc + 20) {
            EXPECT_FALSE(prvhqosCmpTclasses(&p.list, dscp.data(), 1, 0, &up));
        }
    }
    // One byte of the tag control survives the cut. The OS value would satisfy the entry, so this
    // also shows that a truncated tag does not fall back to it.
    Packet shortTag(tagged(0xA007, {}), 0xA007, llc + 1);
    UCHAR up = 0;
    EXPECT_FALSE(prvhqosCmpTclasses(&shortTag.list, tag.data(), 1, 0, &up));
}

TEST(TclasTest, TheUserPriorityOfATspecAndItsClassifiers) {
    // TS Info UP 5 (bits 11-13); entries 0, 3, 6: the first takes 5; the lowest is 3.
    std::array<UCHAR, 3> info{0x00, 5 << 3, 0x00};
    // The zero priority of the first entry is replaced by the TS Info's 5, giving 5, 3 and 6. With
    // 0 as the fourth argument the lowest wins, with 1 the highest.
    auto entries = flat({entry(0, 0, 0, {}), entry(3, 0, 0, {}), entry(6, 0, 0, {})});
    USHORT up = 0;
    ASSERT_EQ(prvhqosGetUpFromTs(info.data(), entries.data(), 3, 0, &up), STATUS_SUCCESS);
    EXPECT_EQ(up, 3u);
    EXPECT_EQ(entries[0], 5u);
    EXPECT_EQ(info[1] >> 3 & 7, 3);
    // The previous call wrote 3 into the TS Info, so it is reset to 5. The entries are kept, the
    // first one now holding 5.
    info = {0x00, 5 << 3, 0x00};
    ASSERT_EQ(prvhqosGetUpFromTs(info.data(), entries.data(), 3, 1, &up), STATUS_SUCCESS);
    EXPECT_EQ(up, 6u);
    // A UP above 7 becomes 5; without entries the TS Info's own.
    auto high = flat({entry(9, 0, 0, {})});
    ASSERT_EQ(prvhqosGetUpFromTs(info.data(), high.data(), 1, 1, &up), STATUS_SUCCESS);
    EXPECT_EQ(up, 5u);
    ASSERT_EQ(prvhqosGetUpFromTs(info.data(), nullptr, 0, 0, &up), STATUS_SUCCESS);
    EXPECT_EQ(up, 5u);
    EXPECT_EQ(prvhqosGetUpFromTs(nullptr, nullptr, 0, 0, &up), STATUS_UNSUCCESSFUL);
    // Setting a UP writes the TS Info and every entry; 8 is refused.
    ASSERT_EQ(prvhqosSetUpToTs(info.data(), entries.data(), 3, 2), STATUS_SUCCESS);
    EXPECT_EQ(info[1] >> 3 & 7, 2);
    EXPECT_EQ(entries[0], 2u);
    EXPECT_EQ(entries[2 * HQOS_TCLAS_BYTES], 2u);
    // The field has three bits, so 7 is the largest priority it can hold.
    EXPECT_EQ(prvhqosSetUpToTs(info.data(), entries.data(), 3, 8), STATUS_UNSUCCESSFUL);
}

// The stream look-up on the service's own station table.
class TclasLookupTest : public HmacTest {
protected:
    HQOS_CONTEXT* qos() { return reinterpret_cast<HQOS_CONTEXT*>(fpGetServiceByName(fp, HQOS_SERVICE_NAME)); }
    // An admitted stream of the TID: TS Info with access policy 1 (EDCA) and its UP; entries and rule.
    void admit(ULONG tid, UCHAR tsUp, std::vector<UCHAR> entries, ULONG rule) {
        // The station record is looked up and filled in under the service lock. The tclas pointer
        // is overwritten without freeing an earlier buffer, so each TID is admitted just once.
        hqosLock(qos());
        QOS_STA_RECORD* r = nullptr;
        ASSERT_EQ(prvFindOrAddSta(qos(), kAp.data(), &r, nullptr), STATUS_SUCCESS);
        QOS_TS_RECORD& ts = r->tid[tid].ts[1];
        ts.state = QOS_TS_STATE_ACTIVE;
        ts.tspec[0] = 0x80;  // access policy 1
        ts.tspec[1] = static_cast<UCHAR>(tsUp << 3);
        // The record owns its classifiers (pool memory the service frees).
        ts.tclas = nullptr;
        if (!entries.empty()) {
            OS_MEM_ALLOC(&ts.tclas, static_cast<ULONG>(entries.size()), 0, 0);
            ASSERT_NE(ts.tclas, nullptr);
            std::memcpy(ts.tclas, entries.data(), entries.size());
        }
        ts.tclasCount = static_cast<ULONG>(entries.size() / HQOS_TCLAS_BYTES);
        ts.tclasProcessing = rule;
        // A delay bound derived from the TID lets a test tell from the returned delay which record
        // was used.
        ts.delayBound = 1000 + tid;
        hqosUnlock(qos());
    }
    NTSTATUS find(Packet& p, ULONG* tid, UCHAR* up, ULONG* delay) {
        ULONG policy = 0;
        *up = 2;
        const NTSTATUS s = prvhqosClassifyByTs(qos(), &p.list, kAp.data(), tid, &policy, up, delay);
        if (s == STATUS_SUCCESS) {
            EXPECT_EQ(policy, 1u);
        }
        return s;
    }
};

TEST_F(TclasLookupTest, TheMatchingStreamOrTheDefaultOfTheHighestTid) {
    // This fixture call has to stay above the local variable up, which hides the method's name
    // from its declaration on.
    up();
    sim::advance(7);
    Packet p(udp4());
    ULONG tid = 0, delay = 0;
    UCHAR up = 0;
    EXPECT_EQ(find(p, &tid, &up, &delay), STATUS_UNSUCCESSFUL);  // no record
    // Streams without classifiers are the defaults. TIDs 9 and 11 both qualify, and TID 10 lies
    // between them with a classifier the UDP packet cannot meet.
    admit(9, 4, {}, 2);
    admit(11, 6, {}, 2);
    admit(10, 1, flat({entry(3, 1, 0x40, {{0, {4}}, {14, {6}}})}), 0);  // TCP only
    ASSERT_EQ(find(p, &tid, &up, &delay), STATUS_SUCCESS);
    EXPECT_EQ(tid, 11u);  // the default of the highest TID
    EXPECT_EQ(up, 6u);    // its TS Info's UP
    EXPECT_EQ(delay, 1011u);
    // The TS Info says 1 and the classifier 7, so the 7 expected below shows that a matching
    // entry's priority replaces the stream's own.
    admit(12, 1, flat({entry(7, 1, 0x40, {{0, {4}}, {14, {17}}})}), 0);  // UDP
    ASSERT_EQ(find(p, &tid, &up, &delay), STATUS_SUCCESS);
    EXPECT_EQ(tid, 12u);
    EXPECT_EQ(up, 7u);
    QOS_STA_RECORD* r = prvhqosFindSta(qos(), kAp.data());
    ASSERT_NE(r, nullptr);
    EXPECT_GE(r->tid[12].ts[1].lastMatchTime, 7000u);
    // Another receiver has no stream.
    ULONG policy = 0;
    std::array<UCHAR, 6> other{0x02, 0, 0, 0, 0, 9};
    EXPECT_EQ(prvhqosClassifyByTs(qos(), &p.list, other.data(), &tid, &policy, &up, &delay), STATUS_UNSUCCESSFUL);
}

}  // namespace
