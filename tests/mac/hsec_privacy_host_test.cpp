// The privacy filter of the security service: the transmit verdict by SA
// state, frame kind, send context and safe mode; the receive verdict by the
// exemption list, exclude-unencrypted and mixed cells; the EAPOL test; the two
// OIDs and the counters the statistics query reports.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/utilities/utilphy.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacrx/hmacrx.h"
#include "hmac/hmactx/hmactx.h"
#include "mac/hsec_fixture.h"
#include "wvx/dot11.h"
#include "wvx/nbl.h"
#include "wvx/ndisoid.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Sends hand-built 802.11 frames through the upper MAC's transmit and receive events and checks
// what the privacy filter decides about them. PrivacyTest's send() and receive() wrap a frame in
// the records these events carry and read the verdict back from them, while state() sets the mode
// and state the verdict depends on. Settings such as the exemption list, exclude-unencrypted and
// safe mode stay in force for the rest of a test, so the order of its checks matters. The last
// tests cover the OIDs that change these settings and the counters of dropped frames.
constexpr USHORT kProtected = 0x4000;
// The low bit of the first byte is clear, so this is a unicast address; in kGroup it is set.
const uint8_t kPeer[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kGroup[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// An 802.11 data frame: header (frame control, addresses), LLC/SNAP, ether type, 8 payload bytes.
Bytes frame(USHORT fc, const uint8_t* a1, USHORT etherType, ULONG headerLength = 24) {
    Bytes b(headerLength, 0);
    // Frame control is little-endian: 0x0208 becomes the bytes 0x08, 0x02.
    b[0] = static_cast<uint8_t>(fc), b[1] = static_cast<uint8_t>(fc >> 8);
    std::memcpy(&b[4], a1, 6);
    // Address 2, the transmitter, is kPeer in each frame built here. The tests of independent
    // networks depend on it, as they install a key for kPeer.
    std::memcpy(&b[10], kPeer, 6);
    // The ether type is big-endian, unlike the header: 0x888E ends the LLC/SNAP header as 0x88,
    // 0x8E. With a 24-byte header these are bytes 30 and 31.
    const Bytes snap{0xAA, 0xAA, 0x03, 0, 0, 0, static_cast<uint8_t>(etherType >> 8), static_cast<uint8_t>(etherType)};
    b.insert(b.end(), snap.begin(), snap.end());
    b.resize(b.size() + 8, 0x5A);
    return b;
}

// The operating system's packet around a frame (one buffer, or the frame cut after `first` bytes).
struct Packet {
    // Owns the frame the MDLs point into. The members also point at each other, so a Packet has to
    // stay where it was built.
    Bytes bytes;
    MDL mdl{};
    MDL second{};
    NET_BUFFER nb{};
    NET_BUFFER_LIST list{};
    explicit Packet(Bytes b, ULONG first = 0) : bytes(std::move(b)) {
        const ULONG n = static_cast<ULONG>(bytes.size());
        // `first` must not exceed the frame's length, as it becomes the first buffer's byte count.
        // With 31 of a 40-byte frame the second buffer gets the other 9.
        const ULONG head = first != 0 ? first : n;
        mdl.MappedSystemVa = mdl.StartVa = bytes.data();
        mdl.ByteCount = head;
        if (head < n) {
            second.MappedSystemVa = second.StartVa = bytes.data() + head;
            second.ByteCount = n - head;
            mdl.Next = &second;
        }
        nb.CurrentMdl = nb.MdlChain = &mdl;
        // The length of the whole frame, also when it is split over two buffers.
        nb.DataLength = n;
        list.FirstNetBuffer = &nb;
    }
};

// The fixture for both directions. Its helpers dispatch synchronously, so the records they pass
// can live on the stack and the results are there when the call returns.
class PrivacyTest : public HsecDriverTest {
public:
    struct Tx {
        UCHAR drop = 0;
        ULONG flags = 0;
        USHORT fc = 0;
    };
    // Event 223 for the frame, its header's protected bit preset.
    Tx send(const Bytes& f, bool protectedBefore, int exemption = -1, ULONG flags = 0) {
        Packet p(f);
        // The header travels as a copy of its own, apart from the packet. The filter changes the
        // protected bit here, and the final frame control is read from here.
        UCHAR header[64] = {};
        std::memcpy(header, f.data(), 24);
        // Protected is 0x4000 in frame control, thus 0x40 in its second byte. Presetting it shows
        // whether the filter clears the bit as well as sets it.
        header[1] = static_cast<UCHAR>(protectedBefore ? header[1] | 0x40 : header[1] & ~0x40);
        ULONG headerLength = 24;
        ULONG context[6] = {};
        if (exemption >= 0) {
            const USHORT action = static_cast<USHORT>(exemption);
            // The exemption action is a 16-bit value at byte 4 of the send context. With -1 no
            // context is passed at all.
            std::memcpy(reinterpret_cast<UCHAR*>(context) + 4, &action, sizeof action);
        }
        Tx t;
        t.flags = flags;
        // Carries pointers to the locals, so the drop verdict and the changed flags land directly
        // in t.
        HTX_MSDU m{header, sizeof header, &headerLength, &p.list, &t.drop, &t.flags, 0,
                   exemption >= 0 ? context : nullptr};
        EXPECT_EQ(fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_TX_MSDU, FP_EVENT_SYNC, &m, sizeof m), STATUS_SUCCESS);
        t.fc = static_cast<USHORT>(header[0] | header[1] << 8);
        return t;
    }
    struct Rx {
        NTSTATUS status;
        UCHAR dropped;
    };
    // Takes the frame by value to have bytes it can pass as writable. `listed` marks a group frame
    // as being on the multicast list, and `pan` gives the port it came in on.
    Rx receive(Bytes f, UCHAR listed = 0, ULONG pan = 0) {
        HMAC_RX_INDICATION ind{};
        ind.frame = f.data();
        ind.length = static_cast<ULONG>(f.size());
        ind.multicastListed = listed;
        ind.panPort = pan;
        HRX_FRAME_RECORD r{&ind, f.data(), static_cast<ULONG>(f.size())};
        const NTSTATUS s = fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_RX_DATA, FP_EVENT_SYNC, &r, sizeof r);
        // Two separate results: a filtered frame still has a success status and is marked in the
        // indication.
        return {s, ind.notForIndication};
    }
    NTSTATUS exemptions(const std::vector<std::array<USHORT, 3>>& entries, ULONG count = ~0u, USHORT type = 5,
                        UCHAR revision = 1, USHORT size = 20) {
        Bytes b(12, 0);
        b[0] = 0x80, b[1] = revision;
        std::memcpy(&b[2], &size, 2);
        // ~0 stands for the true number of entries; another count lets a test claim more than the
        // buffer holds. Type, revision and size can be set wrong in the same way.
        const ULONG n = count == ~0u ? static_cast<ULONG>(entries.size()) : count;
        std::memcpy(&b[4], &n, 4);
        std::memcpy(&b[8], &n, 4);
        for (const auto& e : entries)
            for (USHORT w : e) b.push_back(static_cast<uint8_t>(w)), b.push_back(static_cast<uint8_t>(w >> 8));
        // Kept in the fixture, so the pointer given to the request stays valid after this call.
        buffer_ = b;
        return oid(HMAC_EV_OID_DOT11_PRIVACY_EXEMPTION_LIST, type, buffer_.data(), static_cast<ULONG>(buffer_.size()));
    }
    Bytes buffer_;
    NTSTATUS exclude(UCHAR on) { return oid(HMAC_EV_OID_DOT11_EXCLUDE_UNENCRYPTED, ZELVO_NDIS_SET, &on, 1); }
};

constexpr USHORT kData = 0x0008, kEapol = 0x888E, kIp = 0x0800;

// The transmit verdict: dropped, or the protected bit the lower MAC gets.
TEST_F(PrivacyTest, TransmitTable) {
    struct Case {
        const char* what;
        ULONG mode, state;
        UCHAR blocked;
        USHORT etherType;
        bool protectedBefore;
        int exemption;  // the send context's action, -1 none
        // protectedAfter is compared for frames that are sent; for a dropped one the value has no
        // effect.
        bool dropped, protectedAfter;
    };
    // The rows pair up around one difference. RSNA protects EAPOL once the keys are there, while
    // the WEP modes send it in the clear and clear a bit that was preset. A block stops data but
    // not EAPOL.
    const std::vector<Case> cases = {
        {"not defined: data", SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED, 0, kIp, false, -1, true, false},
        {"not defined: EAPOL", SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED, 0, kEapol, false, -1, true, false},
        {"RSNA before keys: data", SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY, 0, kIp, false, -1, true, false},
        {"RSNA before keys: EAPOL unprotected", SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY, 0, kEapol, false, -1, false,
         false},
        {"RSNA ready: data", SA_MODE_RSNA, SA_STATE_ENCR_READY, 0, kIp, false, -1, false, true},
        {"RSNA ready: EAPOL protected", SA_MODE_RSNA, SA_STATE_ENCR_READY, 0, kEapol, false, -1, false, true},
        {"dynamic WEP ready: EAPOL unprotected", SA_MODE_OPEN_WEP_EAP, SA_STATE_ENCR_READY, 0, kEapol, true, -1, false,
         false},
        {"WEP ready: EAPOL unprotected", SA_MODE_OPEN_WEP, SA_STATE_ENCR_READY, 0, kEapol, true, -1, false, false},
        {"WEP ready: data", SA_MODE_OPEN_WEP, SA_STATE_ENCR_READY, 0, kIp, false, -1, false, true},
        {"countermeasures: data", SA_MODE_RSNA, SA_STATE_ENCR_READY, 1, kIp, false, -1, true, false},
        {"countermeasures: EAPOL still sent", SA_MODE_RSNA, SA_STATE_ENCR_READY, 1, kEapol, false, -1, false, true},
        {"open: unchanged", SA_MODE_OPEN, SA_STATE_ENCR_DISABLED, 0, kIp, false, -1, false, false},
        {"exempt always", SA_MODE_RSNA, SA_STATE_ENCR_READY, 0, kIp, false, 1, false, false},
        {"exempt without key, keys there", SA_MODE_RSNA, SA_STATE_ENCR_READY, 0, kIp, false, 2, false, true},
        {"exempt without key, none yet", SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY, 0, kEapol, true, 2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        state(c.mode, c.state, c.blocked);
        const Tx t = send(frame(kData | 0x0100, kPeer, c.etherType), c.protectedBefore, c.exemption);
        EXPECT_EQ(t.drop != 0, c.dropped);
        if (!c.dropped) {
            EXPECT_EQ((t.fc & kProtected) != 0, c.protectedAfter);
        }
        // The EAPOL mark 0x10 is expected in dropped frames too, as in the row where the mode is
        // not defined.
        EXPECT_EQ(t.flags & 0x10, c.etherType == kEapol ? 0x10u : 0u);
    }
    // A frame passed through unchanged, or already dropped, is left alone.
    state(SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED);
    // The table's first row drops a data frame in this state; the preset flag 0x80 is what lets
    // this one through.
    EXPECT_EQ(send(frame(kData, kPeer, kIp), false, -1, 0x80).drop, 0);
    // Safe mode: no EAPOL test, nothing held back before the keys, exempt frames keep their bit.
    ordinal(MIB_ORD_SAFE_MODE_ENABLED, 1);
    state(SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY);
    // Action 1 clears the protection in the table above. In safe mode the preset bit must survive,
    // and the frame goes out although the keys are not ready.
    const Tx safe = send(frame(kData, kPeer, kEapol), true, 1);
    EXPECT_EQ(safe.drop, 0);
    EXPECT_EQ(safe.flags, 0u);
    EXPECT_NE(safe.fc & kProtected, 0);
    // Back to normal, because the next checks expect a frame without a key to be dropped.
    ordinal(MIB_ORD_SAFE_MODE_ENABLED, 0);
    // An independent RSNA network: the peer's own pairwise key decides.
    state(SA_MODE_RSNA_IBSS, SA_STATE_ENCR_NOT_READY);
    EXPECT_EQ(send(frame(kData, kPeer, kIp), false).drop, 1);
    pairwiseKey(kPeer);
    // The state is set to not ready again after the key is added, so the peer's key alone can
    // account for the changed verdict.
    state(SA_MODE_RSNA_IBSS, SA_STATE_ENCR_NOT_READY);
    const Tx keyed = send(frame(kData, kPeer, kIp), false);
    EXPECT_EQ(keyed.drop, 0);
    EXPECT_NE(keyed.fc & kProtected, 0);
    // Without an active BSS nothing goes out.
    MIB_BSS_TBL* bss = nullptr;
    ASSERT_EQ(mibGetBssTbl(mib(), &bss), STATUS_SUCCESS);
    MIB_BSS_KEY active{};
    // Saved before the BSS is deactivated, so that the same one can be made active again at the
    // end.
    ASSERT_EQ(mibBssTblGetActiveKey(bss, &active), STATUS_SUCCESS);
    mibBssTblUnSetActive(bss);
    EXPECT_EQ(send(frame(kData, kPeer, kIp), false).drop, 1);
    // On receive a missing BSS shows as a failure status, not as a filtered frame.
    EXPECT_EQ(receive(frame(kData, kPeer, kIp)).status, STATUS_UNSUCCESSFUL);
    mibBssTblSetActive(bss, &active);
}

TEST_F(PrivacyTest, EapolFrames) {
    struct Case {
        const char* what;
        USHORT fc;
        // Has to agree with frame control: 24 bytes, 6 more for a fourth address, 2 for QoS and 4
        // for HT control, at most 36.
        ULONG headerLength;
        USHORT etherType;
        ULONG firstBuffer;  // 0: one buffer
        bool eapol;
    };
    // The last two rows mark the edge: the ether type is bytes 30 and 31, so a first buffer of 31
    // bytes splits it and the answer is no, while 32 bytes hold it whole.
    const std::vector<Case> cases = {
        {"data", 0x0008, 24, kEapol, 0, true},
        {"four addresses", 0x0308, 30, kEapol, 0, true},
        {"QoS data", 0x0088, 26, kEapol, 0, true},
        {"QoS data with HT control", 0x8088, 30, kEapol, 0, true},
        {"four-address QoS data with HT control", 0x8388, 36, kEapol, 0, true},
        {"IP", 0x0008, 24, kIp, 0, false},
        {"type in the second buffer", 0x0008, 24, kEapol, 31, false},
        {"type whole in the first buffer", 0x0008, 24, kEapol, 32, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Packet p(frame(c.fc, kPeer, c.etherType, c.headerLength), c.firstBuffer);
        EXPECT_EQ(hSecIsEapolFrame(&p.list) != FALSE, c.eapol);
    }
    // A packet shorter than header and LLC/SNAP header, and one without a buffer.
    Bytes cut = frame(0x0008, kPeer, kEapol);
    // One byte less than the 24 + 8 needed to reach the end of the ether type.
    cut.resize(31);
    Packet shortPacket(cut);
    EXPECT_FALSE(hSecIsEapolFrame(&shortPacket.list));
    NET_BUFFER_LIST empty{};
    EXPECT_FALSE(hSecIsEapolFrame(&empty));
    EXPECT_FALSE(hSecIsEapolFrame(nullptr));
}

TEST_F(PrivacyTest, ReceiveTable) {
    // EAPOL exempt when no key is there, for both packet types; unicast IP exempt always.
    ASSERT_EQ(exemptions({{kEapol, 2, 3}, {kIp, 1, 1}}), STATUS_SUCCESS);
    // Mixed cells let group frames in the clear pass once the state is ready, which would hide the
    // exclusion of the group frame in the table.
    sec()->ccx.bMixedCellsEnabled = 0;
    struct Case {
        const char* what;
        ULONG mode, state;
        UCHAR exclude;
        Bytes f;
        bool dropped;
    };
    const USHORT fromDs = kData | 0x0200, sealed = fromDs | kProtected;
    Bytes headerOnly = frame(fromDs, kPeer, kEapol);
    // Leaves the 802.11 header alone, with no ether type to look up in the exemption list.
    headerOnly.resize(24);
    // An exemption is tried before exclude-unencrypted. The always-exempt IP entry passes clear
    // frames even with exclusion on, and drops protected ones even with it off. Frames the list
    // does not settle are left to exclude-unencrypted, which drops those in the clear.
    const std::vector<Case> cases = {
        {"EAPOL in the clear before the keys", SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY, 1, frame(fromDs, kPeer, kEapol),
         false},
        {"EAPOL in the clear after the keys", SA_MODE_RSNA, SA_STATE_ENCR_READY, 0, frame(fromDs, kPeer, kEapol), true},
        {"protected EAPOL: to exclude-unencrypted", SA_MODE_RSNA, SA_STATE_ENCR_READY, 1,
         frame(sealed, kPeer, kEapol), false},
        {"exempt always: protected dropped", SA_MODE_RSNA, SA_STATE_ENCR_READY, 0, frame(sealed, kPeer, kIp), true},
        {"exempt always: in the clear passes", SA_MODE_RSNA, SA_STATE_ENCR_READY, 1, frame(fromDs, kPeer, kIp), false},
        {"unicast-only entry, group frame: excluded", SA_MODE_RSNA, SA_STATE_ENCR_READY, 1,
         frame(fromDs, kGroup, kIp), true},
        {"not excluded", SA_MODE_RSNA, SA_STATE_ENCR_READY, 0, frame(fromDs, kGroup, 0x86DD), false},
        {"excluded", SA_MODE_RSNA, SA_STATE_ENCR_READY, 1, frame(fromDs, kPeer, 0x86DD), true},
        {"protected passes", SA_MODE_RSNA, SA_STATE_ENCR_READY, 1, frame(sealed, kPeer, 0x86DD), false},
        {"header only", SA_MODE_RSNA, SA_STATE_ENCR_READY, 0, headerOnly, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        state(c.mode, c.state);
        sec()->bDot11ExcludeUnencrypted = c.exclude;
        const Rx r = receive(c.f);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.dropped != 0, c.dropped);
    }
    // In an independent network the sender's own pairwise key decides.
    state(SA_MODE_RSNA_IBSS, SA_STATE_ENCR_NOT_READY);
    // With exclusion off, the drop after the key is added can come from the exemption entry alone:
    // it covers EAPOL while the sender has no key.
    sec()->bDot11ExcludeUnencrypted = 0;
    EXPECT_EQ(receive(frame(kData, kPeer, kEapol)).dropped, 0);
    pairwiseKey(kPeer);
    EXPECT_EQ(receive(frame(kData, kPeer, kEapol)).dropped, 1);
    // A blocked BSS takes nothing; the soft-AP port's frames are not filtered here.
    state(SA_MODE_RSNA, SA_STATE_ENCR_READY, 1);
    // The table lets this protected frame through in the same mode and state, so the block is what
    // drops it.
    EXPECT_EQ(receive(frame(sealed, kPeer, 0x86DD)).dropped, 1);
    state(SA_MODE_RSNA, SA_STATE_ENCR_READY);
    sec()->bDot11ExcludeUnencrypted = 1;
    // The same clear frame is dropped in the table with exclusion on; here the port number takes
    // it past the filter.
    EXPECT_EQ(receive(frame(fromDs, kPeer, 0x86DD), 0, 1).dropped, 0);
}

// Exclude-unencrypted with mixed cells: group frames pass once ready, the rest
// is dropped and counted where the statistics query reports it.
TEST_F(PrivacyTest, ExcludedFramesCounted) {
    ASSERT_EQ(exclude(1), STATUS_SUCCESS);
    sec()->ccx.bMixedCellsEnabled = 1;
    state(SA_MODE_RSNA, SA_STATE_ENCR_READY);
    const USHORT fromDs = kData | 0x0200;
    // Mixed cells make the difference: the same kind of group frame is dropped further down, when
    // the state is no longer ready.
    EXPECT_EQ(receive(frame(fromDs, kGroup, kIp)).dropped, 0);
    EXPECT_EQ(receive(frame(fromDs, kPeer, kIp)).dropped, 1);
    EXPECT_EQ(receive(frame(fromDs, kPeer, kIp)).dropped, 1);
    state(SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY);
    EXPECT_EQ(receive(frame(fromDs, kGroup, kIp), 1).dropped, 1);  // counted as multicast
    EXPECT_EQ(receive(frame(fromDs, kGroup, kIp)).dropped, 1);     // not counted
    const ULONG phys = utilPhyTable.count;
    ASSERT_GE(phys, 1u);
    // The exact size of the reply, 256 bytes and 144 for each PHY. The query with one byte less
    // must overflow.
    std::vector<uint8_t> b(256 + 144 * phys, 0xEE);
    ASSERT_EQ(host_.query(OID_DOT11_STATISTICS, b.data(), static_cast<ULONG>(b.size()) - 1), NDIS_STATUS_BUFFER_OVERFLOW);
    ULONG written = 0, needed = 0;
    ASSERT_EQ(host_.query(OID_DOT11_STATISTICS, b.data(), static_cast<ULONG>(b.size()), &written, &needed),
              NDIS_STATUS_SUCCESS);
    // Copies the counter out by byte offset, since the vector holds plain bytes.
    auto u64 = [&](size_t at) {
        uint64_t v;
        std::memcpy(&v, &b[at], 8);
        return v;
    };
    EXPECT_EQ(written, needed);
    EXPECT_EQ(u64(8), ~0ull);
    EXPECT_EQ(u64(16), 0u);
    // The two unicast frames dropped above.
    EXPECT_EQ(u64(64), 2u);
    // One of the two dropped group frames: the one marked as listed counts, the other does not.
    EXPECT_EQ(u64(176), 1u);
    ASSERT_EQ(fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_DOT11_STATISTICS_RESET, FP_EVENT_SYNC, nullptr, 0),
              STATUS_SUCCESS);
    ASSERT_EQ(host_.query(OID_DOT11_STATISTICS, b.data(), static_cast<ULONG>(b.size())), NDIS_STATUS_SUCCESS);
    // This field reads all ones before and after the reset, so it is not a counter that the reset
    // clears.
    EXPECT_EQ(u64(8), ~0ull);
    EXPECT_EQ(u64(64) + u64(176) + u64(16), 0u);
}

TEST_F(PrivacyTest, ExemptionListOid) {
    // Five entries: refused, the need written back; nothing stored.
    const std::array<USHORT, 3> e{kEapol, 2, 3};
    EXPECT_EQ(exemptions({e, e, e, e, e}), STATUS_WLAN_LENGTH_MISMATCH);
    // 12 bytes of header and 6 for each of the five entries, 42 in all.
    EXPECT_EQ(needed_, 12u + 5 * 6);
    EXPECT_EQ(done_, 0u);
    // Checks of the header and the length.
    EXPECT_EQ(exemptions({e}, ~0u, ZELVO_NDIS_SET, 0), STATUS_WLAN_BAD_REQUEST);
    EXPECT_EQ(exemptions({e}, ~0u, ZELVO_NDIS_SET, 1, 19), STATUS_WLAN_BAD_REQUEST);
    // Three entries need 12 + 3 * 6 = 30 bytes, and the buffer has 18.
    EXPECT_EQ(exemptions({e}, 3), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed_, 30u);
    // This count times 6 is more than 32 bits can hold, and the length check must still refuse it.
    EXPECT_EQ(exemptions({e}, 0x40000000), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(exemptions({e}, ~0u, ZELVO_DEC_SET), STATUS_WLAN_BAD_REQUEST);
    // One byte less than the header. A set and a query both turn it down, each with a status of
    // its own.
    UCHAR small[11] = {};
    EXPECT_EQ(oid(HMAC_EV_OID_DOT11_PRIVACY_EXEMPTION_LIST, ZELVO_NDIS_SET, small, sizeof small),
              STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed_, 12u);
    EXPECT_EQ(oid(HMAC_EV_OID_DOT11_PRIVACY_EXEMPTION_LIST, ZELVO_NDIS_GET, small, sizeof small),
              STATUS_BUFFER_OVERFLOW);
    // No list: the header only.
    Bytes q(64, 0xEE);
    ASSERT_EQ(oid(HMAC_EV_OID_DOT11_PRIVACY_EXEMPTION_LIST, ZELVO_NDIS_GET, q.data(), 64), STATUS_SUCCESS);
    EXPECT_EQ(done_, 12u);
    // An empty list still has a complete header, with both counts 0.
    EXPECT_EQ(Bytes(q.begin(), q.begin() + 12), (Bytes{0x80, 1, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Two stored (the header rewritten), queried back.
    ASSERT_EQ(exemptions({e, {kIp, 1, 1}}, ~0u, ZELVO_NDIS_SET, 7, 300), STATUS_SUCCESS);
    // 12 + 2 * 6. The revision 7 and size 300 handed in are accepted, as the minimums tested above
    // are 1 and 20, and come back as 1 and 20.
    EXPECT_EQ(done_, 24u);
    ASSERT_EQ(oid(HMAC_EV_OID_DOT11_PRIVACY_EXEMPTION_LIST, ZELVO_NDIS_GET, q.data(), 23), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(needed_, 24u);
    // With 23 bytes no entry is returned, just the header: 0 entries present, 2 in total. A caller
    // can size its next buffer from that.
    EXPECT_EQ(Bytes(q.begin(), q.begin() + 12), (Bytes{0x80, 1, 20, 0, 0, 0, 0, 0, 2, 0, 0, 0}));
    ASSERT_EQ(oid(HMAC_EV_OID_DOT11_PRIVACY_EXEMPTION_LIST, ZELVO_NDIS_GET, q.data(), 64), STATUS_SUCCESS);
    EXPECT_EQ(done_, 24u);
    // The entries are little-endian words, so 0x888E comes back as 0x8E, 0x88, followed by its
    // action and packet type.
    EXPECT_EQ(Bytes(q.begin(), q.begin() + 24),
              (Bytes{0x80, 1, 20, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0x8E, 0x88, 2, 0, 3, 0, 0x00, 0x08, 1, 0, 1, 0}));
    // The tables' reset empties it.
    ASSERT_EQ(fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_REINITIALIZE_TABLES, FP_EVENT_SYNC, nullptr, 0),
              STATUS_SUCCESS);
    ASSERT_EQ(oid(HMAC_EV_OID_DOT11_PRIVACY_EXEMPTION_LIST, ZELVO_NDIS_GET, q.data(), 64), STATUS_SUCCESS);
    EXPECT_EQ(done_, 12u);
    // While the port is operational neither set changes anything.
    ordinal(MIB_ORD_EXTSTA_STATE, 1);
    EXPECT_EQ(exemptions({e}), static_cast<NTSTATUS>(0xC0000184u));
    EXPECT_EQ(exclude(1), static_cast<NTSTATUS>(0xC0000184u));
    // The refused set asked for 1, so the 0 shows that nothing was stored.
    EXPECT_EQ(sec()->bDot11ExcludeUnencrypted, 0);
    ordinal(MIB_ORD_EXTSTA_STATE, 0);
    // The same request succeeds once the port is no longer operational, so the port's state was
    // the reason for the refusal.
    EXPECT_EQ(exclude(1), STATUS_SUCCESS);
    UCHAR v = 0;
    ASSERT_EQ(oid(HMAC_EV_OID_DOT11_EXCLUDE_UNENCRYPTED, ZELVO_NDIS_GET, &v, 1), STATUS_SUCCESS);
    EXPECT_EQ(v, 1);
}

}  // namespace
