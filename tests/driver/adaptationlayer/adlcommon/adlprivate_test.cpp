// The tunnel, the private header and the private and diagnostic tables.
#include "driver/adaptationlayer/adlcommon/adl_fixture.h"

namespace {

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class AdlPrivateTest : public AdlTest {};

// A tunnelled private request is an 8-byte tunnel header, a 12-byte private header and then the
// data. The upper MAC sees only the data, and the counts are enlarged again on the way back.
TEST_F(AdlPrivateTest, TunnelledPrivateGetWithItsHeader) {
    upper.answers[OID_ZELVO_CHANNEL_ID] = [](OID_REQUEST_BLOCK* b) {
        std::memset(b->buffer, 0xAB, 6);
        *b->bytesDone = 6;
        return NDIS_STATUS_SUCCESS;
    };
    // The private header's length covers itself and the data but not the tunnel header, so 32
    // fills the 40 bytes of output exactly.
    NDIS_OID_REQUEST r = tunnel(OID_ZELVO_CHANNEL_ID, ZELVO_DEC_GET, privateHeader(32, ZELVO_DEC_GET), 40);
    EXPECT_EQ(send(r), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(upper.calls.size(), 1u);
    EXPECT_EQ(upper.calls[0].oid, OID_ZELVO_CHANNEL_ID);
    EXPECT_EQ(upper.calls[0].type, ZELVO_DEC_GET);
    EXPECT_EQ(upper.calls[0].length, 20u);  // 40 - 8 for the tunnel - 12 for the header
    // The answer's count plus the private header plus the tunnel header.
    EXPECT_EQ(r.DATA.METHOD_INFORMATION.BytesWritten, 6u + 12 + 8);
    // The answer leaves its needed count at 0, so what remains is the room for the two headers, 20
    // bytes.
    EXPECT_EQ(r.DATA.METHOD_INFORMATION.BytesNeeded, 12u + 8);
    const UCHAR* header = info.data() + 8;
    EXPECT_EQ(u32(header), 18u);     // a get writes back what it returned, with the header
    EXPECT_EQ(u32(header + 8), 0u);  // result code of success
    EXPECT_EQ(header[12], 0xAB);
}

// The status is returned to NDIS and also translated into a small code in the private header.
// Statuses without a code of their own, such as NDIS_STATUS_FAILURE, cannot be told apart there by
// the caller, so both are worth keeping.
TEST_F(AdlPrivateTest, ResultCodesAndNeededLengths) {
    struct C {
        NDIS_STATUS status;
        ULONG code;
    };
    const C cases[] = {{NDIS_STATUS_SUCCESS, 0},          {NDIS_STATUS_PENDING, 1},
                       {STATUS_INSUFFICIENT_RESOURCES, 8}, {STATUS_WLAN_NIC_NOT_ACTIVE, 18},
                       {STATUS_WLAN_LENGTH_MISMATCH, 5},   {STATUS_WLAN_BAD_REQUEST, 6},
                       {STATUS_WLAN_UNSUPPORTED, 4},       {NDIS_STATUS_FAILURE, 2}};
    for (const C& c : cases) {
        upper.reset();
        upper.answers[OID_ZELVO_FIRMWARE_VERSION] = [&](OID_REQUEST_BLOCK* b) {
            *b->bytesNeeded = 40;
            return c.status;
        };
        NDIS_OID_REQUEST r = tunnel(OID_ZELVO_FIRMWARE_VERSION, ZELVO_DEC_GET,
                                    privateHeader(12, ZELVO_DEC_GET), 40);
        NDIS_STATUS s = send(r);
        // A pended request has to be completed before r goes out of scope at the end of this pass.
        // The code checked next is still 1 for it, so the completion does not rewrite the header.
        if (s == NDIS_STATUS_PENDING) adlOidRequestComplete(&adapter, 0, NDIS_STATUS_SUCCESS);
        // The first 8 skips the tunnel header, the second reaches the result word inside the
        // private header.
        EXPECT_EQ(u32(info.data() + 8 + 8), c.code) << std::hex << c.status;
        EXPECT_EQ(r.DATA.METHOD_INFORMATION.BytesNeeded, 60u);  // 40 + 12 + 8
    }
}

// Each bad header is refused before the upper MAC is called. The lengths sit just outside the
// limits or far beyond them: 4096 is claimed where 12 + 52 = 64 bytes exist, 11 is one less than
// the header itself, and 11 bytes of data cannot hold a header.
TEST_F(AdlPrivateTest, PrivateHeaderChecks) {
    struct C {
        const char* what;
        Bytes data;
        NDIS_STATUS status;
    };
    const std::vector<C> cases = {
        {"type 4 is no header type", privateHeader(12, ZELVO_NDIS_GET), STATUS_NOT_SUPPORTED},
        {"longer than the request", privateHeader(4096, ZELVO_DEC_SET, Bytes(52, 0)), STATUS_NOT_SUPPORTED},
        {"shorter than itself", privateHeader(11, ZELVO_DEC_SET, Bytes(4, 0)), STATUS_NOT_SUPPORTED},
        {"header missing", Bytes(11, 0), STATUS_WLAN_PRIVATE_HEADER_MISSING},
    };
    for (const C& c : cases) {
        upper.reset();
        NDIS_OID_REQUEST r = tunnel(OID_ZELVO_BSS_MODE, ZELVO_DEC_SET, c.data, 64);
        EXPECT_EQ(send(r), c.status) << c.what;
        EXPECT_TRUE(upper.calls.empty()) << c.what;
        // Only a complete header has a result word to look at. A refused header is not answered,
        // so the word keeps its 0.
        if (c.data.size() >= 12) {
            EXPECT_EQ(u32(info.data() + 8 + 8), 0u) << c.what;  // untouched
        }
    }
    // A block that claims a header but has no buffer is not read.
    ULONG done = 0, needed = 0;
    // The length of 64 would pass a size check by itself, so the null buffer has to be tested
    // separately before the header is read.
    OID_REQUEST_BLOCK b{OID_ZELVO_BSS_MODE, nullptr, 64, 0, &done, nullptr, &needed, ZELVO_DEC_SET, 0};
    EXPECT_EQ(adlProprietaryOidRequest(&adapter, &b), STATUS_WLAN_PRIVATE_HEADER_MISSING);
    EXPECT_EQ(adlProprietaryOidRequest(&adapter, nullptr), STATUS_UNSUCCESSFUL);
}

// The answer echoes the lengths it was given, which makes the room it was offered visible in the
// counts.
TEST_F(AdlPrivateTest, MethodAnswerRoomLeavesOutTheHeader) {
    upper.answers[OID_DOT11_QOS_ADDTS_REQUEST] = [](OID_REQUEST_BLOCK* b) {
        *b->bytesDone = b->length;
        *b->bytesWritten = b->outputLength;
        return NDIS_STATUS_SUCCESS;
    };
    NDIS_OID_REQUEST r = tunnel(OID_DOT11_QOS_ADDTS_REQUEST, ZELVO_DEC_METHOD,
                                privateHeader(16, ZELVO_DEC_METHOD, Bytes(4, 1)), 40);
    EXPECT_EQ(send(r), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(upper.calls.size(), 1u);
    EXPECT_EQ(upper.calls[0].length, 4u);
    EXPECT_EQ(upper.calls[0].outputLength, 40u - 8 - 12);
    // The two counts are treated differently for a method: BytesWritten stays at the data alone,
    // 20, while BytesRead has both headers added, 4 + 12 + 8 = 24.
    EXPECT_EQ(r.DATA.METHOD_INFORMATION.BytesWritten, 40u - 8 - 12);
    EXPECT_EQ(r.DATA.METHOD_INFORMATION.BytesRead, 4u + 12 + 8);
}

TEST_F(AdlPrivateTest, TunnelRoutes) {
    // A renamed vendor OID.
    NDIS_OID_REQUEST r = tunnel(OID_ZELVO_DISASSOCIATE, ZELVO_DEC_SET, privateHeader(12, ZELVO_DEC_SET), 16);
    EXPECT_EQ(send(r), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(upper.oids(), std::vector<ULONG>{OID_DOT11_DISCONNECT_REQUEST});
    // Renaming changes the OID only; the private set type is kept, unlike for the public OID
    // below.
    EXPECT_EQ(upper.calls[0].type, ZELVO_DEC_SET);
    // A public OID in the general table, normalised to the public set type.
    upper.reset();
    // The payload is the bare 4-byte value: a public OID carries no private header, even in the
    // tunnel.
    r = tunnel(OID_802_11_RTS_THRESHOLD, ZELVO_DEC_SET, le32(2347), 16);
    EXPECT_EQ(send(r), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(upper.oids(), std::vector<ULONG>{OID_DOT11_RTS_THRESHOLD});
    EXPECT_EQ(upper.calls[0].type, ZELVO_NDIS_SET);
    // Only the tunnel header is added here, giving 12.
    EXPECT_EQ(r.DATA.METHOD_INFORMATION.BytesRead, 4u + 8);
    // The vendor OID that direct requests cannot reach.
    upper.reset();
    r = tunnel(OID_ZELVO_CHANNEL_ID, ZELVO_DEC_GET, privateHeader(12, ZELVO_DEC_GET), 40);
    EXPECT_EQ(send(r), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(upper.oids(), std::vector<ULONG>{OID_ZELVO_CHANNEL_ID});
    // In no table and without a handler.
    upper.reset();
    r = tunnel(0xFF00FFFF, ZELVO_DEC_GET, Bytes(4, 0), 40);
    EXPECT_EQ(send(r), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(upper.calls.empty());
}

TEST_F(AdlPrivateTest, TunnelRequestChecks) {
    struct C {
        const char* what;
        NDIS_REQUEST_TYPE type;
        ULONG input, output;
        // The type written inside the tunnel header, separate from the NDIS request type that
        // carries the tunnel.
        USHORT innerType;
        bool buffer;
        NDIS_STATUS status;
    };
    const C cases[] = {
        {"query, not a method", NdisRequestQueryInformation, 16, 0, ZELVO_DEC_GET, true, STATUS_UNSUCCESSFUL},
        {"no tunnel header", NdisRequestMethod, 7, 40, ZELVO_DEC_GET, true, STATUS_WLAN_BAD_REQUEST},
        {"get without output room", NdisRequestMethod, 8, 7, ZELVO_DEC_GET, true, STATUS_WLAN_BAD_REQUEST},
        {"execute", NdisRequestMethod, 16, 16, ZELVO_DEC_EXECUTE, true, STATUS_WLAN_BAD_REQUEST},
        {"no buffer", NdisRequestMethod, 16, 16, ZELVO_DEC_SET, false, STATUS_UNSUCCESSFUL},
    };
    for (const C& c : cases) {
        // Called only to fill info with a valid tunnel; the request it returns is dropped. The
        // next line builds one over the same bytes with the case's own type and lengths, which
        // tunnel would otherwise have got right.
        tunnel(OID_802_11_RTS_THRESHOLD, c.innerType, Bytes(8, 0), 0);
        NDIS_OID_REQUEST r = request(c.type, OID_ZELVO_PROPRIETARY_TUNNEL, c.buffer ? info.data() : nullptr,
                                     c.input, c.output);
        EXPECT_EQ(send(r), c.status) << c.what;
    }
    // Nothing is reset between the cases, so this one check covers them all.
    EXPECT_TRUE(upper.calls.empty());
}

}  // namespace

namespace {

// The lower MAC's PAN requests are the upper MAC's own: from outside, through
// the tunnel or as a direct request, none reaches the upper MAC.
TEST_F(AdlPrivateTest, ThePansInternalOidsAreRefusedFromOutside) {
    for (ULONG oid : {OID_ZWLAN_PAN_CLIENT_ASSOCIATION, OID_ZWLAN_PAN_TX_FLUSH, OID_ZWLAN_PAN_BEACON_TEMPLATE,
                      OID_ZWLAN_PAN_CONFIGURATION, OID_ZWLAN_PAN_DE_ACTIVATION, OID_ZWLAN_PAN_ADD_CLIENT,
                      OID_ZWLAN_PAN_DEL_CLIENT, OID_ZWLAN_PAN_MODIFY_CLIENT, OID_ZWLAN_PAN_ACTIVATION}) {
        SCOPED_TRACE(oid);
        for (USHORT type : {ZELVO_DEC_SET, ZELVO_DEC_GET}) {
            upper.reset();
            NDIS_OID_REQUEST r = tunnel(oid, type, Bytes(160, 0), 200);
            EXPECT_EQ(send(r), STATUS_NOT_SUPPORTED);
            EXPECT_TRUE(upper.calls.empty());
        }
        // Clears the record so that the direct request is judged separately from the tunnelled
        // ones.
        upper.reset();
        std::vector<UCHAR> buffer(160, 0);
        NDIS_OID_REQUEST r = request(NdisRequestSetInformation, oid, buffer.data(), static_cast<ULONG>(buffer.size()));
        // The direct road is held only to not succeeding, without fixing the status; the empty
        // call list below is the firm condition.
        EXPECT_NE(send(r), NDIS_STATUS_SUCCESS);
        EXPECT_TRUE(upper.calls.empty());
    }
}

}  // namespace
