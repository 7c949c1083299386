// Element lists, frame serialisation, element builders, SSIDs, frame classes
// and header parsing of the frame utilities.
#include <cstring>
#include <string>
#include <vector>

#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "driver/common/utilities/mgmt_service_fixture.h"
#include "support/driver_test.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Builds an element as id, length byte, body. The length is cast to one byte, so a body above 255
// bytes would be stored whole behind a length that has wrapped; the callers here stay at 60 or
// below.
Bytes ie(UCHAR id, Bytes body) {
    Bytes e = {id, static_cast<UCHAR>(body.size())};
    e.insert(e.end(), body.begin(), body.end());
    return e;
}

// Collects the element pointers themselves, so comparisons with the result test identity and
// order, not the bytes. It moves the list's own cursor, so a walk must not be nested in another
// walk of the same list.
std::vector<UCHAR*> walk(IE_DESC* list) {
    std::vector<UCHAR*> out;
    for (UCHAR* e = utilGetFirstIePtrInIeDesc(list); e != nullptr;
         e = utilMoveToNextIePtrItemInIeDesc(list))
        out.push_back(e);
    return out;
}

class UtilFrameTest : public DriverTest {};

TEST_F(UtilFrameTest, ElementListFromThePool) {
    // A zeroed descriptor is already a valid empty list; no init call is needed.
    IE_DESC list{};
    UCHAR a[2] = {1, 0}, b[2] = {2, 0}, c[2] = {3, 0}, d[2] = {4, 0};
    // The null flow makes the list take its nodes from the pool, which is why three appends show
    // up as three outstanding blocks under the tag.
    for (UCHAR* e : {a, b, c}) ASSERT_EQ(utilAppendAnIePtrIntoIeDesc(nullptr, &list, e), STATUS_SUCCESS);
    EXPECT_EQ(sim::pool_stats(PoolTag("_U39")).outstanding_blocks, 3);
    EXPECT_EQ(utilGetIeDescCount(&list), 3u);
    EXPECT_EQ(walk(&list), (std::vector<UCHAR*>{a, b, c}));
    EXPECT_EQ(utilMoveToNextIePtrItemInIeDesc(&list), nullptr);  // the cursor is the tail

    // Replaces the pointer in an existing node, so the list becomes a, d, c and the count stays 3.
    // Valid offsets run from 0 to count - 1, hence offset 3 is refused on the next line.
    EXPECT_EQ(utilSetIePtrAtIeDescOffset(&list, 1, d), STATUS_SUCCESS);
    EXPECT_EQ(utilSetIePtrAtIeDescOffset(&list, 3, d), STATUS_UNSUCCESSFUL);
    IE_DESC table[UTIL_IE_SLOTS] = {};
    // A plain structure copy: the table entry and the list now share the same nodes. Only one of
    // them may free them, and the table entry goes stale as soon as the removals below start.
    table[7] = list;
    EXPECT_EQ(utilGetIePtrAtIeDescOffset(table, 7, 1), d);
    EXPECT_EQ(utilGetIePtrAtIeDescOffset(table, 7, 3), nullptr);
    EXPECT_EQ(utilGetIePtrAtIeDescOffset(table, UTIL_IE_SLOTS, 0), nullptr);

    // The middle, then the last, then the head.
    EXPECT_EQ(utilRemoveAnIePtrAtIeDescOffset(&list, 1), STATUS_SUCCESS);
    EXPECT_EQ(walk(&list), (std::vector<UCHAR*>{a, c}));
    // Two elements are left, so offset 2 equals the count and is out of range.
    EXPECT_EQ(utilRemoveAnIePtrAtIeDescOffset(&list, 2), STATUS_UNSUCCESSFUL);
    // Without an offset the removal takes the last element. The tail then has to step back to the
    // predecessor, or the next append would link to a freed node.
    EXPECT_EQ(utilRemoveAnIePtrFromIeDescList(&list), STATUS_SUCCESS);
    EXPECT_EQ(walk(&list), (std::vector<UCHAR*>{a}));
    EXPECT_EQ(list.tail, list.head);
    // The only element: head, tail and count empty.
    EXPECT_EQ(utilRemoveAnIePtrAtIeDescOffset(&list, 0), STATUS_SUCCESS);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(utilRemoveAnIePtrFromIeDescList(&list), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sim::pool_stats(PoolTag("_U39")).outstanding_blocks, 0);

    // Copy empties the destination first and keeps the order.
    IE_DESC src{}, dst{};
    for (UCHAR* e : {a, b}) utilAppendAnIePtrIntoIeDesc(nullptr, &src, e);
    // Gives the destination an element of its own, so that a copy which merely appended would
    // yield d, a, b and leak nothing visible in the pool figures.
    utilAppendAnIePtrIntoIeDesc(nullptr, &dst, d);
    utilCopyIeDesc(nullptr, &src, &dst);
    EXPECT_EQ(walk(&dst), (std::vector<UCHAR*>{a, b}));
    IE_DESC two[UTIL_IE_SLOTS] = {};
    // The structure copies hand the four nodes of src and dst over to the table. Clearing the
    // table frees them, after which src and dst hold stale pointers and must not be walked or
    // cleared.
    two[0] = src;
    two[65] = dst;
    utilClearIeDescTable(two);
    EXPECT_EQ(two[0].count + two[65].count, 0u);
    EXPECT_EQ(sim::pool_stats(PoolTag("_U39")).outstanding_blocks, 0);
}

TEST_F(UtilFrameTest, DamagedListCursorMovesToTheTail) {
    IE_DESC list{};
    UCHAR a[2] = {1, 0}, b[2] = {2, 0};
    utilAppendAnIePtrIntoIeDesc(nullptr, &list, a);
    utilAppendAnIePtrIntoIeDesc(nullptr, &list, b);
    // A node on the stack that is not linked into the list. Moving on from it finds no successor,
    // and since it is not the tail, the move goes to the tail and returns b instead of reporting
    // the end.
    IE_DESC_NODE stray{a, nullptr, 1};
    list.cursor = &stray;  // not the tail, but without successor
    EXPECT_EQ(utilMoveToNextIePtrItemInIeDesc(&list), b);
    EXPECT_EQ(list.cursor, list.tail);
    // The clear starts at the head and so meets the two pool nodes, not the stack node the cursor
    // had been pointed at.
    utilClearIeDescList(&list);
}

// Nodes from a flow's memory go with the flow, never to the pool.
TEST_F(UtilFrameTest, FlowNodesAreNotFreed) {
    FLOW_PROCESSOR fp{};
    CURRENT_FLOW* flow = cfConstruct(&fp);
    ASSERT_NE(flow, nullptr);
    IE_DESC list{};
    UCHAR a[2] = {1, 0};
    // The running total of allocations is compared, not the outstanding blocks: an allocation
    // followed by a free would leave the outstanding figure unchanged and go unnoticed.
    const uint64_t before = sim::pool_stats(PoolTag("_U39")).allocations;
    ASSERT_EQ(utilAppendAnIePtrIntoIeDesc(flow, &list, a), STATUS_SUCCESS);
    // The origin is recorded in each node, so a removal can decide what to do with it without
    // being given the flow.
    EXPECT_EQ(list.head->fromFlowMemory, 1);
    EXPECT_EQ(utilRemoveAnIePtrFromIeDescList(&list), STATUS_SUCCESS);
    EXPECT_EQ(sim::pool_stats(PoolTag("_U39")).allocations, before);
    cfDestruct(flow);
}

// A beacon descriptor: the elements were added in another order than the slots.
struct Beacon {
    UCHAR build[512];
    // The descriptor holds pointers into build of the same object, so a Beacon must not be copied
    // or moved: the copy's descriptor would still point into the original.
    MGMT_FRAME d{};
    // Twelve bytes of fixed beacon fields: an eight-byte timestamp, the interval 0x0064 (100) and
    // the capabilities 0x0401, both low byte first.
    Bytes fixed = {1, 2, 3, 4, 5, 6, 7, 8, 0x64, 0x00, 0x01, 0x04};
    Bytes ht = ie(45, Bytes(26, 0x11));
    Bytes rates = ie(1, {0x82, 0x84, 0x8B, 0x96});
    Bytes v1 = ie(221, {0x00, 0x50, 0xF2, 0x02, 0x01});
    Bytes v2 = ie(221, {0x00, 0x40, 0x96, 0x03});
    Bytes ext = ie(50, {0x0C, 0x12});

    // Fills the 24-byte header with a broadcast receiver and the same address as sender and BSSID,
    // then places the fixed fields. bodyEnd must stand behind them before the first add, because
    // each add starts there and moves it on. The finished body is 12 + 28 + 6 + 7 + 6 + 4 = 63
    // bytes.
    Beacon() {
        std::memset(build, 0, sizeof build);
        d.header[0] = 0x80;
        std::memset(d.header + 4, 0xFF, 6);
        for (int i = 0; i < 6; ++i) d.header[10 + i] = d.header[16 + i] = static_cast<UCHAR>(0xB0 + i);
        std::memcpy(build, fixed.data(), fixed.size());
        d.fixedFields = build;
        d.fixedFieldsLength = static_cast<ULONG>(fixed.size());
        d.bodyEnd = build + fixed.size();
        add(UTIL_IE_SLOT_HT_CAPABILITIES, ht);
        add(UTIL_IE_SLOT_SUPPORTED_RATES, rates);
        add(48, v1);
        add(48, v2);
        add(UTIL_IE_SLOT_EXTENDED_RATES, ext);
    }
    void add(ULONG slot, const Bytes& e) {
        EXPECT_EQ(utilAddIe(nullptr, &d.bodyEnd, e.data(), &d.ieTable[slot]), STATUS_SUCCESS);
    }
    // The frame as it should leave the serialiser: ascending slots, and within slot 48 the order
    // of adding, so v1 stays ahead of v2. HT capabilities were added first but come last. The
    // total is 24 + 63 = 87 bytes.
    Bytes expected() const {
        Bytes f(d.header, d.header + 24);
        for (const Bytes* p : {&fixed, &rates, &ext, &v1, &v2, &ht}) f.insert(f.end(), p->begin(), p->end());
        return f;
    }
    // The nodes came from the pool because add passes no flow, so they have to be given back here.
    // The element bytes are not freed with them; they belong to build or to the output buffer.
    ~Beacon() { utilClearIeDescTable(d.ieTable); }
};

TEST_F(UtilFrameTest, FrameIsSerialisedInSlotOrder) {
    Beacon b;
    const Bytes want = b.expected();
    // bodyEnd has moved by the full size of each element, header bytes included; otherwise the
    // body length could not match the expected frame.
    ASSERT_EQ(24 + (b.d.bodyEnd - b.d.fixedFields), static_cast<long>(want.size()));

    // One byte short: refused, nothing written.
    Bytes out(want.size() - 1, 0xCC);
    EXPECT_EQ(utilOrderMgmtFrame(&b.d, out.data(), static_cast<ULONG>(out.size()), 0),
              STATUS_UNSUCCESSFUL);
    // The fill pattern is intact, so the length is checked before the first byte is written rather
    // than while copying.
    EXPECT_EQ(out, Bytes(want.size() - 1, 0xCC));

    // The four spare bytes serve as a guard zone: the output buffer may be larger than the frame,
    // and the excess must keep its 0xCC.
    out.assign(want.size() + 4, 0xCC);
    ASSERT_EQ(utilOrderMgmtFrame(&b.d, out.data(), static_cast<ULONG>(out.size()), 1), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + want.size()), want);  // a beacon keeps its addresses
    EXPECT_EQ(out[want.size()], 0xCC);
    // The descriptor now describes the frame in the output buffer.
    EXPECT_EQ(b.d.fixedFields, out.data() + 24);
    EXPECT_EQ(b.d.bodyEnd, out.data() + want.size());
    // The second vendor element: 24 header bytes, 12 fixed, 6 for the rates, 4 for the extended
    // rates and 7 for the first vendor element. As the table now points into the output, that
    // buffer has to live as long as the descriptor is used.
    EXPECT_EQ(utilGetIePtrAtIeDescOffset(b.d.ieTable, 48, 1), out.data() + 24 + 12 + 6 + 4 + 7);
    EXPECT_EQ(utilGetIePtrAtIeDescOffset(b.d.ieTable, UTIL_IE_SLOT_SUPPORTED_RATES, 0), out.data() + 36);
}

TEST_F(UtilFrameTest, ElementsOutsideTheBodyDoNotOverrunTheOutput) {
    Beacon b;
    // An element of 2 + 38 = 40 bytes that lies outside the build buffer. It is appended by
    // pointer alone, so bodyEnd does not account for it, and a size check based on bodyEnd -
    // fixedFields would come out 40 bytes too small.
    UCHAR far[40] = {7, 38};
    ASSERT_EQ(utilAppendAnIePtrIntoIeDesc(nullptr, &b.d.ieTable[60], far), STATUS_SUCCESS);
    const ULONG bodyOnly = static_cast<ULONG>(24 + (b.d.bodyEnd - b.d.fixedFields));
    // 87 + 39 = 126 bytes, one too few for the body plus the far element; 127 bytes are accepted
    // below and filled to the end.
    Bytes out(bodyOnly + 39, 0xCC);
    EXPECT_EQ(utilOrderMgmtFrame(&b.d, out.data(), static_cast<ULONG>(out.size()), 0),
              STATUS_UNSUCCESSFUL);
    out.assign(bodyOnly + 40, 0xCC);
    EXPECT_EQ(utilOrderMgmtFrame(&b.d, out.data(), static_cast<ULONG>(out.size()), 0), STATUS_SUCCESS);
    EXPECT_EQ(b.d.bodyEnd, out.data() + out.size());
}

TEST_F(UtilFrameTest, ProbeRequestWithTheFlagIsBroadcast) {
    // No fixed fields and no elements: null body pointers are accepted and the result is the bare
    // 24-byte header.
    MGMT_FRAME d{};
    d.header[0] = 0x40;
    // Numbers the three addresses 1 to 18, so each byte shows where it came from: 1 to 6 receiver,
    // 7 to 12 sender, 13 to 18 BSSID. With the flag, receiver and BSSID become broadcast while the
    // sender survives.
    for (int i = 0; i < 18; ++i) d.header[4 + i] = static_cast<UCHAR>(i + 1);
    UCHAR out[24];
    ASSERT_EQ(utilOrderMgmtFrame(&d, out, sizeof out, 1), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(out + 4, out + 10), Bytes(6, 0xFF));
    EXPECT_EQ(Bytes(out + 10, out + 16), (Bytes{7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(Bytes(out + 16, out + 22), Bytes(6, 0xFF));
    EXPECT_EQ(d.bodyEnd, out + 24);
    // The same frame type without the flag keeps its receiver, so it takes both the flag and the
    // probe request type to replace the addresses.
    MGMT_FRAME keep{};
    keep.header[0] = 0x40;
    keep.header[4] = 2;
    ASSERT_EQ(utilOrderMgmtFrame(&keep, out, sizeof out, 0), STATUS_SUCCESS);
    EXPECT_EQ(out[4], 2);
}

struct AironetCase {
    const char* name;
    UCHAR length;        // of the BSS's element body
    bool added;
    UCHAR copiedLength;  // of the frame's copy
};

class UtilAironetTest : public UtilFrameTest, public testing::WithParamInterface<AironetCase> {};

// Each case puts one element of the given length into the BSS table and asks for a copy in an
// empty frame. Up to 28 body bytes are taken over, a few of them are overwritten, and a body below
// 9 bytes is turned down without touching the frame.
TEST_P(UtilAironetTest, CopyIsBoundedByTheElement) {
    const AironetCase& c = GetParam();
    IE_DESC bss[UTIL_IE_SLOTS] = {};
    Bytes element = ie(UTIL_IE_ID_AIRONET, Bytes(c.length, 0x5A));
    // The list stores the pointer, so element must outlive bss; both end with this test.
    utilAppendAnIePtrIntoIeDesc(nullptr, &bss[UTIL_IE_SLOT_AIRONET], element.data());
    UCHAR build[64];
    std::memset(build, 0xCC, sizeof build);
    MGMT_FRAME frame{};
    // An empty body: start and end coincide, so the new element lands at build[0], which the
    // checks below rely on.
    frame.fixedFields = frame.bodyEnd = build;
    UCHAR* got = utilAddAiroNetIe(nullptr, bss, &frame);
    if (!c.added) {
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(frame.ieTable[UTIL_IE_SLOT_AIRONET].count, 0u);
        EXPECT_EQ(build[0], 0xCC);
    } else {
        ASSERT_EQ(got, build);
        EXPECT_EQ(got[0], UTIL_IE_ID_AIRONET);
        EXPECT_EQ(got[1], c.copiedLength);
        EXPECT_EQ(got[3], 0x01);
        EXPECT_EQ(got[4], 0x66);
        // Offsets 3, 4 and 10 are written by the function, while offset 2 still holds the BSS's
        // 0x5A. Offset 10 explains the minimum length: a body of 9 ends exactly there (2 + 9 = 11
        // bytes, last index 10), and with 8 the write would fall outside the element.
        EXPECT_EQ(got[10], 0x00);
        EXPECT_EQ(got[2], 0x5A);
        EXPECT_EQ(frame.bodyEnd, build + c.copiedLength + 2);
        // For the 60-byte element the copy is 2 + 28 = 30 bytes, so build[30] must still be
        // filler; for the shortest it is build[11].
        EXPECT_EQ(build[c.copiedLength + 2], 0xCC);  // nothing beyond the copy
        // A frame that has one keeps it.
        EXPECT_EQ(utilAddAiroNetIe(nullptr, bss, &frame), build);
        EXPECT_EQ(frame.ieTable[UTIL_IE_SLOT_AIRONET].count, 1u);
    }
    utilClearIeDescTable(bss);
    utilClearIeDescTable(frame.ieTable);
}

// 9 and 8 sit on either side of the lower limit, and 60 shows the cap at 28. The names become part
// of the test names, where GoogleTest takes letters, digits and underscores, hence too_short.
INSTANTIATE_TEST_SUITE_P(Lengths, UtilAironetTest,
                         testing::Values(AironetCase{"standard", 28, true, 28},
                                         AironetCase{"longer", 60, true, 28},
                                         AironetCase{"shortest", 9, true, 9},
                                         AironetCase{"too_short", 8, false, 0}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(UtilFrameTest, AironetWithoutAnyElementIsNull) {
    IE_DESC bss[UTIL_IE_SLOTS] = {};
    MGMT_FRAME frame{};
    EXPECT_EQ(utilAddAiroNetIe(nullptr, bss, &frame), nullptr);
    EXPECT_EQ(utilAddAiroNetIe(nullptr, nullptr, &frame), nullptr);
    // A null write position is reported as a bad parameter instead of being written through.
    UCHAR* w = nullptr;
    UCHAR e[2] = {1, 0};
    EXPECT_EQ(utilAddIe(nullptr, &w, e, &frame.ieTable[0]), STATUS_WLAN_BAD_PARAMETER);
}

TEST_F(UtilFrameTest, VendorHeaderSkipStaysInsideTheElement) {
    const UCHAR plain[] = {45, 2, 0x11, 0x22};
    const UCHAR vendor[] = {221, 4, 0x00, 0x50, 0xF2, 0x33};
    const UCHAR bare[] = {221, 2, 0x00, 0x50};
    const UCHAR *a = nullptr, *b = nullptr;
    // The header of a vendor element is id, length and a three-byte OUI, so the result points at
    // offset 5, here the last byte of the element. Other elements are passed through unchanged.
    EXPECT_EQ(utilSkipVendorIeHeader(plain, vendor, &a, &b), STATUS_SUCCESS);
    EXPECT_EQ(a, plain);
    EXPECT_EQ(b, vendor + 5);
    // The two elements are handled independently. bare has two body bytes, too few for an OUI, so
    // its result is null and the call fails, yet the second result is still set.
    EXPECT_EQ(utilSkipVendorIeHeader(bare, plain, &a, &b), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, plain);
}

TEST_F(UtilFrameTest, IappHeader) {
    const UCHAR src[6] = {1, 2, 3, 4, 5, 6}, dst[6] = {9, 8, 7, 6, 5, 4};
    UCHAR h[UTIL_IAPP_HEADER];
    // The length field is big-endian and covers everything behind the eight SNAP bytes: 0x1F0 of
    // payload plus the remaining 16 header bytes gives 0x200. The destination precedes the source
    // in the header, the reverse of the parameter order.
    utilBuildIAPPHeader(src, 0x1F0, 0x32, 0x01, dst, h);
    const Bytes want = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00, 0x02, 0x00, 0x32, 0x01,
                        9, 8, 7, 6, 5, 4, 1, 2, 3, 4, 5, 6};
    EXPECT_EQ(Bytes(h, h + 24), want);
    // Null addresses are allowed and give zeros; h still holds the previous addresses, so the
    // zeros must really have been written.
    utilBuildIAPPHeader(nullptr, 0, 0, 0, nullptr, h);
    EXPECT_EQ(Bytes(h + 12, h + 24), Bytes(12, 0));
}

// The default ~0u stands for the string's own size. A given length is stored as it is, independent
// of the bytes copied, which lets a test build an SSID whose length field exceeds the 32-byte
// array. Taking std::string keeps embedded zero bytes.
DOT11_SSID ssid(const std::string& s, ULONG length = ~0u) {
    DOT11_SSID r{};
    std::memcpy(r.ucSSID, s.data(), std::min<size_t>(s.size(), 32));
    r.uSSIDLength = length == ~0u ? static_cast<ULONG>(s.size()) : length;
    return r;
}

TEST_F(UtilFrameTest, SsidTests) {
    // 17 characters plus the terminating zero, which belongs to the SSID here: the length is 18.
    const DOT11_SSID noCurrent = ssid(std::string("<No current ssid>") + '\0');
    EXPECT_EQ(noCurrent.uSSIDLength, 18u);
    auto dummy = [](const DOT11_SSID& x) { return utilIsDummySsid(&x); };
    auto isNull = [](const DOT11_SSID& x) { return utilIsNullSsid(&x); };
    auto equal = [](const DOT11_SSID& x, const DOT11_SSID& y) { return utilIsSsidEqual(&x, &y); };
    EXPECT_TRUE(utilIsDummySsid(&noCurrent));
    // Three control characters count as a dummy name, whereas two of the same kind do not, so the
    // length matters as well as the values.
    EXPECT_TRUE(dummy(ssid(std::string("\x01\x02\x1F", 3))));
    EXPECT_FALSE(dummy(ssid(std::string("\x01\x02", 2))));
    EXPECT_FALSE(dummy(ssid("home")));
    EXPECT_FALSE(utilIsDummySsid(nullptr));

    EXPECT_TRUE(isNull(ssid("")));
    // The explicit length 3 is needed: built from the bare literal the string would end at the
    // zero and repeat the empty case. A leading zero byte is enough to make the SSID null,
    // whatever follows; a single space also counts, two spaces are a real name.
    EXPECT_TRUE(isNull(ssid(std::string("\0ab", 3))));
    EXPECT_TRUE(isNull(ssid(" ")));
    EXPECT_FALSE(isNull(ssid("  ")));
    EXPECT_FALSE(utilIsNullSsid(nullptr));

    EXPECT_TRUE(equal(ssid("home"), ssid("home")));
    EXPECT_FALSE(equal(ssid("home"), ssid("hom")));
    EXPECT_FALSE(utilIsSsidEqual(&noCurrent, nullptr));

    // Starts with old content, so a refused element must be seen to clear both the length and all
    // 32 bytes. A 33-byte name is rejected as a whole, not cut to 32.
    DOT11_SSID out = ssid("stale");
    Bytes e33 = ie(0, Bytes(33, 'x'));
    utilSsidIeToSsid(e33.data(), &out);
    EXPECT_EQ(out.uSSIDLength, 0u);
    EXPECT_EQ(Bytes(out.ucSSID, out.ucSSID + 32), Bytes(32, 0));
    Bytes e32 = ie(0, Bytes(32, 'y'));
    utilSsidIeToSsid(e32.data(), &out);
    EXPECT_EQ(out.uSSIDLength, 32u);
    EXPECT_EQ(out.ucSSID[31], 'y');

    UTIL_SSID_IE el;
    const DOT11_SSID net = ssid("net"), tooLong = ssid("net", 40);
    utilDot11SsidToSsid(&net, &el);
    EXPECT_EQ(el.id, 0);
    EXPECT_EQ(el.length, 3);
    EXPECT_EQ(el.ssid[2], 't');
    // el still holds "net" from the call before. The length 40 exceeds 32, so the result is an
    // empty element and the old first character is gone.
    utilDot11SsidToSsid(&tooLong, &el);
    EXPECT_EQ(el.length, 0);
    EXPECT_EQ(el.ssid[0], 0);
}

TEST_F(UtilFrameTest, FrameClasses) {
    struct C {
        USHORT fc;
        ULONG noData, withData;
    };
    // The low byte holds type and subtype, the high byte the flags, with 0x0100 and 0x0200 for to
    // and from the DS. The two functions differ for data frames with neither DS bit: 3 from the
    // one, 1 from the other. The remaining rows agree in both columns.
    const C cases[] = {
        {0x0080, 1, 1},  // beacon
        {0x00B0, 1, 1},  // authentication
        {0x0000, 2, 2},  // association request
        {0x0030, 2, 2},  // reassociation response
        {0x00A0, 2, 2},  // disassociation
        {0x00C0, 1, 1},  // deauthentication
        {0x00D0, 1, 1},  // action
        {0x00A4, 3, 3},  // PS-Poll
        {0x00D4, 3, 3},  // ACK: subtype bit 0x80
        {0x0044, 1, 1},  // subtype 4: neither bit
        {0x0008, 3, 1},  // data between stations
        {0x0108, 3, 3},  // data to the DS
        {0x0208, 3, 3},  // data from the DS
        {0x0408, 3, 1},  // a more-fragments bit says nothing of the class
    };
    for (const C& c : cases) {
        EXPECT_EQ(UtilGetNoDataClassType(c.fc), c.noData) << std::hex << c.fc;
        EXPECT_EQ(UtilGetClassType(c.fc), c.withData) << std::hex << c.fc;
    }
}

struct HeaderCase {
    USHORT fc;
    ULONG length;
};

TEST_F(UtilFrameTest, HeaderParsingForEveryHeaderLength) {
    // Management and data headers start at 24 bytes. Both DS bits (0x0300) add a fourth address of
    // 6, QoS adds 2, and the order bit 0x8000 adds 4 for management and QoS data. So 0x8388 gives
    // 24 + 6 + 2 + 4 = 36. Control frames have fixed lengths of 10 or 16.
    const HeaderCase cases[] = {
        {0x0080, 24}, {0x8080, 28},             // management, with the order bit
        {0x00D4, 10}, {0x00C4, 10}, {0x00B4, 16},  // ACK, CTS, RTS
        {0x0084, 16}, {0x0094, 16},             // BlockAckReq, BlockAck
        {0x00A4, 16}, {0x00E4, 16},             // PS-Poll, CF-End
        {0x0008, 24}, {0x0308, 30},             // data, four addresses
        {0x0088, 26}, {0x8088, 30}, {0x0388, 32}, {0x8388, 36},  // QoS data
    };
    for (const HeaderCase& c : cases) {
        Bytes f(c.length, 0);
        // Frame control goes out low byte first.
        f[0] = static_cast<UCHAR>(c.fc);
        f[1] = static_cast<UCHAR>(c.fc >> 8);
        const Bytes snap = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x86, 0xDD};
        f.insert(f.end(), snap.begin(), snap.end());
        PACKET_HEADER_INFO info{};
        ULONG et = 0, off = 0;
        ASSERT_EQ(utilParse80211Header(f.data(), static_cast<ULONG>(f.size()), &et, &info, &off),
                  STATUS_SUCCESS)
            << std::hex << c.fc;
        EXPECT_EQ(info.header80211Length, c.length) << std::hex << c.fc;
        // The offset ends behind the eight LLC/SNAP bytes, at the network header, while info.llc
        // marks where they begin.
        EXPECT_EQ(off, c.length + 8);
        EXPECT_EQ(et, 0x86DDu);
        EXPECT_EQ(info.llc, f.data() + c.length);
        // Cut inside the header or inside the SNAP header: refused, offset back to 0.
        for (ULONG cut : {c.length - 1, c.length + 7}) {
            off = 0;
            EXPECT_EQ(utilParse80211Header(f.data(), cut, &et, &info, &off), STATUS_UNSUCCESSFUL);
            EXPECT_EQ(off, 0u);
        }
    }
    // The offset starts at 5 to show that a failing call writes 0 rather than leaving it alone.
    // Neither a frame nor an info structure is needed for the refusal.
    ULONG et = 0, off = 5;
    EXPECT_EQ(utilParse80211Header(nullptr, 100, &et, nullptr, &off), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(off, 0u);
}

TEST_F(UtilFrameTest, LlcHeaders) {
    struct C {
        Bytes llc;
        NTSTATUS status;
        ULONG etherType, advance;
    };
    // The advance is the size of the recognised header: 8 for SNAP, 3 for 0xE0 0xE0 and 2 for 0xFF
    // 0xFF, which is accepted without a third byte. A lone 0xAA is too short to be told apart and
    // is refused.
    const C cases[] = {
        {{0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00}, STATUS_SUCCESS, 0x0800, 8},
        {{0xE0, 0xE0, 0x03}, STATUS_SUCCESS, 0x3781, 3},
        {{0xFF, 0xFF}, STATUS_SUCCESS, 0x3781, 2},
        {{0x42, 0x42, 0x03}, STATUS_UNSUCCESSFUL, 0, 0},
        {{0xF8, 0xF8, 0x03}, STATUS_UNSUCCESSFUL, 0, 0},
        {{0x45, 0x00, 0x00}, STATUS_UNSUCCESSFUL, 0, 0},
        {{0xAA}, STATUS_UNSUCCESSFUL, 0, 0},
    };
    for (const C& c : cases) {
        // Both outputs start with values of their own. The offset is advanced from 10, not set,
        // and stays at 10 on failure; the ether type, in contrast, is reset from 7 to 0.
        ULONG et = 7, off = 10;
        PACKET_HEADER_INFO info{};
        EXPECT_EQ(ParseLLCHeader(c.llc.data(), static_cast<ULONG>(c.llc.size()), &et, &info, &off),
                  c.status);
        EXPECT_EQ(et, c.etherType);
        EXPECT_EQ(off, 10 + c.advance);
    }
}

// ---- The packet classifier on MDL chains ------------------------------------------------------
class UtilPacketTest : public UtilFrameTest {
protected:
    NDIS_HANDLE adapter = sim::test_adapter_handle(), owner = nullptr, pool = nullptr;
    // Owns the bytes the MDLs describe. It must not be changed while list exists, and the tests
    // compute their expected header addresses from it.
    std::vector<Bytes> pieces;
    NET_BUFFER_LIST* list = nullptr;

    void SetUp() override {
        UtilFrameTest::SetUp();
        ASSERT_EQ(mpdlAllocateBufferAndPacketPools(adapter, &owner, &pool, 0, 0, PoolTag("ZelP")),
                  STATUS_SUCCESS);
    }
    // The list has to go before the pool it was allocated from.
    void TearDown() override {
        release();
        mpdlFreePacketPool(pool, 1);
        UtilFrameTest::TearDown();
    }
    // Freeing a net buffer list does not free its MDLs, so the chain is released first, reading
    // each Next before its MDL is gone. Clearing list makes a second call harmless.
    void release() {
        if (list == nullptr) return;
        MDL* m = NET_BUFFER_CURRENT_MDL(NET_BUFFER_LIST_FIRST_NB(list));
        while (m != nullptr) {
            MDL* next = m->Next;
            NdisFreeMdl(m);
            m = next;
        }
        NdisFreeNetBufferList(list);
        list = nullptr;
    }
    // A packet whose buffers are the given pieces; the data length is their sum
    // unless given.
    NET_BUFFER_LIST* chain(std::vector<Bytes> p, ULONG dataLength = 0) {
        // The old MDLs describe the old pieces, so they are freed before pieces is replaced.
        release();
        pieces = std::move(p);
        MDL* first = nullptr;
        MDL* last = nullptr;
        ULONG total = 0;
        for (Bytes& b : pieces) {
            MDL* m = NdisAllocateMdl(adapter, b.data(), static_cast<UINT>(b.size()));
            if (last != nullptr) last->Next = m; else first = m;
            last = m;
            total += static_cast<ULONG>(b.size());
        }
        // A dataLength of 0 means the sum of the pieces. A smaller value gives a packet that ends
        // before its buffers do.
        list = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, first, 0,
                                                     dataLength != 0 ? dataLength : total);
        return list;
    }
    // A 24-byte data frame to the DS followed by eight SNAP bytes with a big-endian ether type.
    // The network header therefore starts at offset 32, the base of the address checks below.
    static Bytes header(USHORT etherType) {
        Bytes h(24, 0);
        h[0] = 0x08;
        h[1] = 0x01;
        const Bytes snap = {0xAA, 0xAA, 0x03, 0, 0, 0, static_cast<UCHAR>(etherType >> 8),
                            static_cast<UCHAR>(etherType)};
        h.insert(h.end(), snap.begin(), snap.end());
        return h;
    }
    // The header is ihl * 4 bytes long, so ihl 7 gives 28 bytes with 8 bytes of zero options.
    // Bytes 6 and 7 take flags and fragment offset in network order. Total length and checksum
    // stay zero; the packets that parse successfully show that neither is checked.
    static Bytes ipv4(UCHAR protocol, UCHAR ihl = 5, USHORT fragment = 0) {
        Bytes ip(ihl * 4u, 0);
        ip[0] = static_cast<UCHAR>(0x40 | ihl);
        ip[6] = static_cast<UCHAR>(fragment >> 8);
        ip[7] = static_cast<UCHAR>(fragment);
        ip[9] = protocol;
        return ip;
    }
    // Joins parts into one buffer, whereas separate arguments to chain become separate MDLs. Where
    // cat is placed thus decides at which header boundary a packet is split.
    static Bytes cat(std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }
};

const Bytes kPorts = {0x1F, 0x90, 0x00, 0x35};  // 8080, 53

TEST_F(UtilPacketTest, Ipv4TransportHeaders) {
    PACKET_HEADER_INFO info;
    // 24 + 8 bytes lead to the IPv4 header at 32, and its 20 bytes put TCP at 52. The ports supply
    // 4 bytes and the filler 16, exactly the 20 bytes of a minimal TCP header.
    ASSERT_EQ(utilParsePacketHeaders(chain({cat({header(0x0800), ipv4(6), kPorts, Bytes(16, 0)})}),
                                     &info),
              STATUS_SUCCESS);
    EXPECT_EQ(info.etherType, 0x0800u);
    EXPECT_EQ(info.etherType16, 0x0800);
    EXPECT_EQ(info.marker, 255);
    EXPECT_EQ(info.header80211, pieces[0].data());
    EXPECT_EQ(info.header80211Length, 24u);
    EXPECT_EQ(info.llc, pieces[0].data() + 24);
    EXPECT_EQ(info.ipv4, pieces[0].data() + 32);
    EXPECT_EQ(info.ipProtocol, 6u);
    EXPECT_EQ(info.tcp, pieces[0].data() + 52);
    // The port bytes are loaded without swapping: 0x1F 0x90 reads as 0x901F on a little-endian
    // machine. Code that compares ports has to use the same form.
    EXPECT_EQ(info.transportWord0, 0x901F);  // as on the wire
    EXPECT_EQ(info.transportWord1, 0x3500);

    // Options are skipped; a UDP header behind them.
    ASSERT_EQ(utilParsePacketHeaders(chain({cat({header(0x0800), ipv4(17, 7), kPorts, Bytes(4, 0)})}),
                                     &info),
              STATUS_SUCCESS);
    EXPECT_EQ(info.udp, pieces[0].data() + 32 + 28);
    // A non-first fragment has no transport protocol.
    ASSERT_EQ(utilParsePacketHeaders(chain({cat({header(0x0800), ipv4(6, 5, 0x00B9), kPorts})}), &info),
              STATUS_SUCCESS);
    // The fragment offset 0x00B9 is 185 units of 8 bytes, so the packet carries data from byte
    // 1480 on. What follows the IP header is not a TCP header, and the mere 4 bytes there do not
    // make the packet fail. The structure is reused, so the null also shows that an earlier
    // pointer does not survive.
    EXPECT_EQ(info.ipProtocol, 0u);
    EXPECT_EQ(info.tcp, nullptr);
}

TEST_F(UtilPacketTest, Ipv4HeaderInTheNextBuffer) {
    PACKET_HEADER_INFO info;
    ASSERT_EQ(utilParsePacketHeaders(chain({header(0x0800), cat({ipv4(17), kPorts, Bytes(4, 0)})}),
                                     &info),
              STATUS_SUCCESS);
    EXPECT_EQ(info.ipv4, pieces[1].data());
    EXPECT_EQ(info.udp, pieces[1].data() + 20);
    // And a transport header in a buffer of its own.
    ASSERT_EQ(utilParsePacketHeaders(chain({header(0x0800), ipv4(17), cat({kPorts, Bytes(4, 0)})}),
                                     &info),
              STATUS_SUCCESS);
    EXPECT_EQ(info.udp, pieces[2].data());
    // Options that go on in the next buffer, the transport header behind them.
    const Bytes withOptions = ipv4(17, 7);
    // The 28-byte header is cut behind its first 24 bytes: the fixed 20 and 4 of the 8 option
    // bytes stay in the first buffer, and the other 4 open the next one.
    const Bytes start(withOptions.begin(), withOptions.begin() + 24);
    const Bytes rest(withOptions.begin() + 24, withOptions.end());
    ASSERT_EQ(utilParsePacketHeaders(chain({cat({header(0x0800), start}), cat({rest, kPorts, Bytes(4, 0)})}),
                                     &info),
              STATUS_SUCCESS);
    EXPECT_EQ(info.ipv4, pieces[0].data() + 32);
    // The parser carries the unread part of the options across the boundary: 28 - 24 = 4 bytes are
    // skipped in the second buffer before UDP.
    EXPECT_EQ(info.udp, pieces[1].data() + 4);
    EXPECT_EQ(info.transportWord0, 0x901F);
    // Options alone in a buffer of their own.
    ASSERT_EQ(utilParsePacketHeaders(chain({cat({header(0x0800), start}), Bytes(4, 1),
                                            cat({kPorts, Bytes(4, 0)})}),
                                     &info),
              STATUS_SUCCESS);
    // The middle buffer is used up entirely by the 4 remaining option bytes, so UDP starts at the
    // beginning of the third and not at the end of the second.
    EXPECT_EQ(info.udp, pieces[2].data());
}

TEST_F(UtilPacketTest, MalformedOrShortHeadersAreRefused) {
    struct C {
        const char* what;
        std::vector<Bytes> pieces;
        // 0 lets chain use the sum of the pieces.
        ULONG dataLength;
        NTSTATUS status;
    };
    // Most rows miss by one byte or one field: TCP has 19 of its 20 bytes, ARP 8 + 19 = 27 of 28.
    // With a data length of 56 the buffer holds a full UDP header, but 32 + 20 + 8 = 60 lies
    // beyond the packet. The hop-by-hop length 9 means (9 + 1) * 8 = 80 bytes where 16 exist.
    // Protocol 47 and the unlisted ether type succeed, since no further header is demanded of
    // them.
    const std::vector<C> cases = {
        {"IHL below 5", {cat({header(0x0800), ipv4(6, 4), Bytes(40, 0)})}, 0, STATUS_UNSUCCESSFUL},
        {"IPv4 cut", {cat({header(0x0800), Bytes(19, 0x45)})}, 0, STATUS_UNSUCCESSFUL},
        {"TCP cut", {cat({header(0x0800), ipv4(6), Bytes(19, 0)})}, 0, STATUS_UNSUCCESSFUL},
        {"options beyond the buffer", {cat({header(0x0800), ipv4(6, 15)})}, 0, STATUS_UNSUCCESSFUL},
        {"other protocol cut", {cat({header(0x0800), ipv4(47), Bytes(2, 0)})}, 0, STATUS_SUCCESS},
        {"data length ends the header", {cat({header(0x0800), ipv4(17), kPorts, Bytes(4, 0)})}, 56,
         STATUS_UNSUCCESSFUL},
        {"no 802.11 header", {Bytes(20, 0x08)}, 0, STATUS_UNSUCCESSFUL},
        {"ARP cut", {cat({header(0x0806), Bytes{0, 1, 8, 0, 6, 4, 0, 1}, Bytes(19, 0)})}, 0,
         STATUS_UNSUCCESSFUL},
        {"ARP hardware length beyond", {cat({header(0x0806), Bytes{0, 1, 8, 0, 200, 4, 0, 1}, Bytes(40, 0)})},
         0, STATUS_UNSUCCESSFUL},
        {"IPv6 hop-by-hop beyond", {cat({header(0x86DD), Bytes(6, 0), Bytes{0}, Bytes(33, 0), Bytes{17, 9},
                                         Bytes(14, 0)})},
         0, STATUS_UNSUCCESSFUL},
        {"other ether type", {cat({header(0x88B4), Bytes(4, 0)})}, 0, STATUS_SUCCESS},
    };
    for (const C& c : cases) {
        PACKET_HEADER_INFO info;
        EXPECT_EQ(utilParsePacketHeaders(chain(c.pieces, c.dataLength), &info), c.status) << c.what;
    }
}

TEST_F(UtilPacketTest, Ipv6AndArp) {
    PACKET_HEADER_INFO info;
    // IPv6 with one hop-by-hop header (8 bytes), then UDP.
    Bytes v6(40, 0);
    v6[0] = 0x60;
    v6[6] = 0;  // hop-by-hop
    // First byte: the next header, 17 for UDP. Second byte: the length in units of 8 beyond the
    // first 8, so 0 means 8 bytes and UDP follows at 40 + 8 = 48. The reported protocol is the one
    // at the end of the chain, not the 0 in the IPv6 header.
    Bytes hop = {17, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(utilParsePacketHeaders(chain({cat({header(0x86DD), v6, hop, kPorts, Bytes(4, 0)})}), &info),
              STATUS_SUCCESS);
    EXPECT_EQ(info.ipv6, pieces[0].data() + 32);
    EXPECT_EQ(info.ipProtocol, 17u);
    EXPECT_EQ(info.udp, pieces[0].data() + 32 + 48);

    // Eight fixed bytes, then sender hardware and protocol address and the same for the target.
    // The lengths 6 and 4 place the target protocol address at 8 + 6 + 4 + 6 = 24.
    const Bytes arp = {0, 1, 8, 0, 6, 4, 0, 1, 2, 2, 2, 2, 2, 2, 10, 0, 0, 1,
                       0, 0, 0, 0, 0, 0, 10, 0, 0, 9};
    ASSERT_EQ(utilParsePacketHeaders(chain({cat({header(0x0806), arp})}), &info), STATUS_SUCCESS);
    EXPECT_EQ(info.arp, pieces[0].data() + 32);
    const UCHAR target[4] = {10, 0, 0, 9};
    // Compared as bytes because the address is kept in network order.
    EXPECT_EQ(std::memcmp(&info.arpTargetAddress, target, 4), 0);
}

// ---- BSS routines ---------------------------------------------------------------------------
class UtilBssTest : public UtilFrameTest {
protected:
    MIB* mib = nullptr;
    void SetUp() override {
        UtilFrameTest::SetUp();
        mib = mibConstruct();
        ASSERT_NE(mib, nullptr);
        MIB_INIT_PARAMS p{};
        // The structure was zeroed and the last byte is left out of the copy, so the name stays
        // terminated.
        std::strncpy(p.name, "HMAC MIB", sizeof p.name - 1);
        p.ordCount = 64;
        p.ordVarLenCount = 8;
        p.bssRecordSize = 64;
        ASSERT_EQ(mibInitialize(mib, &p), STATUS_SUCCESS);
    }
    void TearDown() override {
        mibDestruct(mib);
        UtilFrameTest::TearDown();
    }
    // Adds a record for 02:BB:00:00:00:last with the SSID "home" and returns its key. The add runs
    // under the table's write lock, which is released again before returning, so key must not be
    // called while the caller holds that lock.
    MIB_BSS_KEY key(UCHAR last, ULONG port = 0) {
        MIB_BSS_KEY k{};
        const UCHAR b[6] = {0x02, 0xBB, 0, 0, 0, last};
        std::memcpy(k.bssid, b, 6);
        k.ssidLength = 4;
        std::memcpy(k.ssid, "home", 4);
        MIB_LOCK_SET set{};
        set.bssTbl = mib->bssTbl;
        imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, "test");
        UCHAR isNew = 0;
        PVOID rec = nullptr;
        EXPECT_EQ(mibBssTblAdd(mib->bssTbl, &k, 1, port, &isNew, &rec), STATUS_SUCCESS);
        imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, "test");
        return k;
    }
};

TEST_F(UtilBssTest, CurrentBssidApCountAndOwnAddress) {
    UCHAR addr[6];
    // With no active record there is no current BSSID, and the call fails.
    EXPECT_EQ(utilGetCurrentBssid(mib, mib->bssTbl, addr, 1), STATUS_UNSUCCESSFUL);
    MIB_BSS_KEY a = key(1);
    key(2);
    key(3, MIB_BSS_PORT_PAN);
    MIB_LOCK_SET set{};
    set.bssTbl = mib->bssTbl;
    // One write lock spans the activation, the read with flag 0 and the count, so all three work
    // on the same table state. The later read with flag 1 comes after the release because it takes
    // the lock itself.
    imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, "test");
    ASSERT_EQ(mibBssTblSetActive(mib->bssTbl, &a), STATUS_SUCCESS);
    // Without the flag the caller holds the lock.
    EXPECT_EQ(utilGetCurrentBssid(mib, mib->bssTbl, addr, 0), STATUS_SUCCESS);
    EXPECT_EQ(UtilUpdateApCountOrdinal(mib->bssTbl, mib->ordTbl), STATUS_SUCCESS);
    imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, "test");
    EXPECT_EQ(Bytes(addr, addr + 6), Bytes(a.bssid, a.bssid + 6));
    // Clears the first result, so the next check proves that the locking variant fills the address
    // too.
    std::memset(addr, 0, 6);
    EXPECT_EQ(utilGetCurrentBssid(mib, mib->bssTbl, addr, 1), STATUS_SUCCESS);
    EXPECT_EQ(addr[5], 1);
    ULONG count = 0;
    mibOrdTblGet(mib->ordTbl, MIB_ORD_AP_COUNT, &count);
    // Records 1 and 2 sit on port 0, record 3 on the PAN port, so 3 records count as 2.
    EXPECT_EQ(count, 2u);  // the default port's records only

    const UCHAR own[6] = {0x00, 0x1B, 0x2C, 0x01, 0x02, 0x03};
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib, MIB_VORD_CURRENT_ADDRESS, 6, own), STATUS_SUCCESS);
    UCHAR got[6] = {};
    EXPECT_EQ(utilGetNetAddr(mib, got), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(got, got + 6), Bytes(own, own + 6));
    EXPECT_EQ(utilGetNetAddr(nullptr, got), STATUS_UNSUCCESSFUL);
}

}  // namespace

// ---- Action frames through the upper MAC ------------------------------------------------------

namespace {

class UtilActionTest : public MgmtServiceTest {};

TEST_F(UtilActionTest, PostedInTheFlowOrStartedInANewOne) {
    const UCHAR da[6] = {0x02, 0xAA, 0, 0, 0, 1};
    const UCHAR body[] = {0x03, 0x00, 0x01, 0x02, 0x10, 0x00, 0x00, 0x10};  // block ack: ADDBA request
    // With 0 the request is queued and reaches the service once the lambda has returned; with 1 it
    // is carried out inside the call. The failing answer is used for the new flow to show that it
    // comes back through inner and leaves the poster's own flow, outer, successful.
    for (UCHAR newFlow : {0, 1}) {
        requests.clear();
        answer = newFlow ? STATUS_WLAN_BAD_REQUEST : STATUS_SUCCESS;
        NTSTATUS inner = STATUS_PENDING;
        NTSTATUS outer = runInFlow([&](CURRENT_FLOW* flow) {
            inner = utilPostActionFrame(flow, 3, da, 1, body, sizeof body, newFlow);
            // Posted: not run yet; started: already answered.
            EXPECT_EQ(requests.size(), newFlow ? 1u : 0u);
            return STATUS_SUCCESS;
        });
        EXPECT_EQ(outer, STATUS_SUCCESS);
        // A new flow returns the service's answer to the poster.
        EXPECT_EQ(inner, newFlow ? STATUS_WLAN_BAD_REQUEST : STATUS_SUCCESS);
        ASSERT_EQ(requests.size(), 1u);
        const MGMT_FRAME_REQUEST& r = requests[0];
        EXPECT_EQ(r.frameControl, 0xD0);
        EXPECT_EQ(r.category, 3);
        EXPECT_EQ(r.option, 0);
        EXPECT_EQ(std::memcmp(r.destination, da, 6), 0);
        // The request carries the caller's pointer, not a copy. A posted body must therefore stay
        // valid until the flow has run, which is why body is declared outside the lambda.
        EXPECT_EQ(r.body, body);
        EXPECT_EQ(r.bodyLength, sizeof body);
        EXPECT_EQ(r.portFlag, 1u);
        EXPECT_EQ(r.txOption, 0u);
        EXPECT_EQ(eventFlags.back(), 1u);
    }
}

TEST_F(UtilActionTest, RefusedBodies) {
    // One byte over the limit, so the same array serves for the refused and the largest accepted
    // length. It is static, so it outlives the posted request that points to it.
    static UCHAR big[UTIL_MAX_ACTION_BODY + 1];
    runInFlow([&](CURRENT_FLOW* flow) {
        // A length without a body is a bad parameter, a different status from the one for a body
        // that is too long.
        EXPECT_EQ(utilPostActionFrame(flow, 3, nullptr, 0, nullptr, 4, 0), STATUS_WLAN_BAD_PARAMETER);
        EXPECT_EQ(utilPostActionFrame(flow, 3, nullptr, 0, big, sizeof big, 0), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(utilPostActionFrame(flow, 3, nullptr, 0, big, sizeof big - 1, 0), STATUS_SUCCESS);
        return STATUS_SUCCESS;
    });
    // The two refused calls left nothing queued; the one request is that of the maximum length.
    EXPECT_EQ(requests.size(), 1u);
}

}  // namespace

// ---- Rates elements of a frame --------------------------------------------------------------
namespace {

class UtilRatesIeTest : public UtilFrameTest {
protected:
    // The nodes these tests append come from the flow, so the element tables are not cleared one
    // by one; destroying the flow in TearDown ends them. Frames must not be used after that.
    FLOW_PROCESSOR fp{};
    CURRENT_FLOW* flow = nullptr;
    void SetUp() override {
        UtilFrameTest::SetUp();
        flow = cfConstruct(&fp);
        ASSERT_NE(flow, nullptr);
    }
    void TearDown() override {
        cfDestruct(flow);
        UtilFrameTest::TearDown();
    }
};

// 1, 2, 5.5 and 11 Mbit/s basic, the eight OFDM rates not.
constexpr ULONG kTwelveRates = 0x00FF0F00;

TEST_F(UtilRatesIeTest, EightRatesThenTheExtendedElement) {
    MGMT_FRAME frame{};
    ASSERT_EQ(utilAddRatesIe(flow, &frame, kTwelveRates, 0, 1), STATUS_SUCCESS);
    const UCHAR* rates = utilGetIePtrAtIeDescOffset(frame.ieTable, UTIL_IE_SLOT_SUPPORTED_RATES, 0);
    const UCHAR* ext = utilGetIePtrAtIeDescOffset(frame.ieTable, UTIL_IE_SLOT_EXTENDED_RATES, 0);
    ASSERT_NE(rates, nullptr);
    ASSERT_NE(ext, nullptr);
    // A rate byte counts 500 kbit/s and 0x80 marks a basic rate: 0x8B is 11 * 0.5 = 5.5 Mbit/s,
    // basic. The first element holds eight rates, so the last four of the twelve, 24 to 54 Mbit/s,
    // move to the extended element.
    EXPECT_EQ(Bytes(rates, rates + 10), (Bytes{1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24}));
    EXPECT_EQ(Bytes(ext, ext + 6), (Bytes{50, 4, 0x30, 0x48, 0x60, 0x6C}));
    // Read back through the element-table reader: the same mask.
    UTIL_SUPPORTED_RATES got;
    // Starts at 1, so the 0 expected below must have been written by the call.
    UCHAR unknown = 1;
    EXPECT_EQ(utilGetSupportedRatesFromIE(&frame, 0, &got, &unknown), STATUS_SUCCESS);
    EXPECT_EQ(got.rateSetMask, kTwelveRates);
    EXPECT_EQ(unknown, 0);
    // Again with fewer rates: the slots are emptied first, no extended element.
    ASSERT_EQ(utilAddRatesIe(flow, &frame, 0x00000300, 0, 1), STATUS_SUCCESS);
    // Still one element after the second build: the old one was dropped, not joined by the new
    // one.
    EXPECT_EQ(utilGetIeDescCount(&frame.ieTable[UTIL_IE_SLOT_SUPPORTED_RATES]), 1u);
    rates = utilGetIePtrAtIeDescOffset(frame.ieTable, UTIL_IE_SLOT_SUPPORTED_RATES, 0);
    EXPECT_EQ(Bytes(rates, rates + 4), (Bytes{1, 2, 0x82, 0x84}));
    EXPECT_EQ(utilGetIeDescCount(&frame.ieTable[UTIL_IE_SLOT_EXTENDED_RATES]), 1u);  // left as it was
    // A flow is required here, unlike in the list functions, which fall back to the pool.
    EXPECT_EQ(utilAddRatesIe(nullptr, &frame, 0x300, 0, 1), STATUS_UNSUCCESSFUL);
}

TEST_F(UtilRatesIeTest, SupportedRatesBandsAndHtMcsBytes) {
    // In the mask, bits 8 to 11 are the basic CCK rates and bits 16 to 23 the OFDM rates not
    // marked basic. So 0x82 and 0x84 give 0x0300 and 0x0C gives 0x00010000.
    Bytes rates = ie(1, {0x82, 0x84, 0x0C});  // 1 and 2 basic, 6 not: 0x00010300
    Bytes ext1 = ie(50, {0x12}), ext2 = ie(50, {0xFF});  // 9, and a basic value without a rate
    Bytes ht = ie(45, Bytes(26, 0));
    // The 2 skips id and length. In the body, two capability bytes and one A-MPDU byte precede the
    // MCS set, so its first three bytes are at offsets 3 to 5.
    ht[2 + 3] = 0xFF;
    ht[2 + 4] = 0x0F;
    ht[2 + 5] = 0x01;
    // The vendor form wraps the whole HT element, its id and length included, behind a three-byte
    // OUI: 3 + 28 = 31.
    Bytes vendorHt = {221, static_cast<UCHAR>(3 + ht.size()), 0x00, 0x1B, 0xD8};
    vendorHt.insert(vendorHt.end(), ht.begin(), ht.end());
    struct C {
        const char* what;
        Bytes htElement;
        Bytes mcs;
    };
    // The last three rows each break one length rule: a body of 5 ends before MCS offset 5, a
    // carrier of 4 has room for the inner id but not its length, and an inner length of 26 exceeds
    // the single byte left. Each gives zero MCS bytes, yet the call succeeds and the legacy rates
    // are still read.
    const std::vector<C> cases = {
        {"HT capabilities", ht, {0xFF, 0x0F, 0x01}},
        {"vendor form", vendorHt, {0xFF, 0x0F, 0x01}},
        {"HT element too short", ie(45, {1, 2, 3, 4, 5}), {0, 0, 0}},
        {"vendor without room for an element", {221, 4, 0x00, 0x1B, 0xD8, 45}, {0, 0, 0}},
        {"inner element longer than its carrier", {221, 6, 0x00, 0x1B, 0xD8, 45, 26, 0}, {0, 0, 0}},
    };
    for (const C& c : cases) {
        MGMT_FRAME frame{};
        // A vector of exactly the element's size, so a read past the declared length also leaves
        // the allocation, where a memory checker can notice it.
        Bytes htCopy = c.htElement;  // exactly as long as it came
        utilAppendAnIePtrIntoIeDesc(flow, &frame.ieTable[UTIL_IE_SLOT_SUPPORTED_RATES], rates.data());
        utilAppendAnIePtrIntoIeDesc(flow, &frame.ieTable[UTIL_IE_SLOT_EXTENDED_RATES], ext1.data());
        utilAppendAnIePtrIntoIeDesc(flow, &frame.ieTable[UTIL_IE_SLOT_EXTENDED_RATES], ext2.data());
        utilAppendAnIePtrIntoIeDesc(flow, &frame.ieTable[UTIL_IE_SLOT_HT_CAPABILITIES], htCopy.data());
        UTIL_SUPPORTED_RATES got;
        UCHAR unknown = 0;
        ASSERT_EQ(utilGetSupportedRatesFromIE(&frame, 0, &got, &unknown), STATUS_SUCCESS) << c.what;
        // 0x00010300 from the rates element plus 0x00020000 for 0x12 from the first extended one:
        // both slots, and every element in the extended slot, are merged. 0xFF adds no bit and
        // sets unknown instead.
        EXPECT_EQ(got.rateSetMask, 0x00030300u) << c.what;
        EXPECT_EQ(unknown, 1) << c.what;
        EXPECT_EQ(Bytes(got.htMcs, got.htMcs + 3), c.mcs) << c.what;
        ASSERT_EQ(utilGetSupportedRatesFromIE(&frame, UTIL_BAND_5GHZ, &got, &unknown), STATUS_SUCCESS);
        EXPECT_EQ(got.rateSetMask, 0x00030000u) << c.what;  // no CCK on 5 GHz
    }
    // No basic rate marked: the band's default basic set.
    Bytes plain = ie(1, {0x0C, 0x18});
    MGMT_FRAME frame{};
    utilAppendAnIePtrIntoIeDesc(flow, &frame.ieTable[UTIL_IE_SLOT_SUPPORTED_RATES], plain.data());
    UTIL_SUPPORTED_RATES got;
    UCHAR unknown = 0;
    ASSERT_EQ(utilGetSupportedRatesOrDefault(&frame, UTIL_BAND_5GHZ, &got, &unknown), STATUS_SUCCESS);
    // 0x0C and 0x18 are bits 16 and 18, giving 0x00050000. As none is basic, the band's default is
    // added: 0x15, bits 0, 2 and 4, for 6, 12 and 24 Mbit/s as basic rates on 5 GHz.
    EXPECT_EQ(got.rateSetMask, 0x00050015u);
    ASSERT_EQ(utilGetSupportedRatesOrDefault(&frame, 0, &got, &unknown), STATUS_SUCCESS);
    // Without the 5 GHz flag the default is 0x0300, 1 and 2 Mbit/s basic, although the element
    // itself lists neither.
    EXPECT_EQ(got.rateSetMask, 0x00050300u);
}

}  // namespace
