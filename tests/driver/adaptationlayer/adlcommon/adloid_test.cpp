// The OID adaptation layer's entry: request blocks, the NDIS 6 table, the
// roads a request takes and the completion of pended requests.
#include <iterator>
#include <set>

#include "common/utilities/mpdl.h"
#include "sim/registry.h"

#include "driver/adaptationlayer/adlcommon/adl_fixture.h"
#include "driver/adaptationlayer/adlcommon/adl_table_rows.h"

namespace {

// Counts the rows before the terminator, the first row whose OID is 0, so a table without one
// would be read past its end. The accessor hides where each row type keeps its OID. Callers name
// Row explicitly because a lambda converts to the function pointer only when the template argument
// need not be deduced from it.
template <typename Row>
size_t rows(const Row* table, ULONG (*oid)(const Row&)) {
    size_t n = 0;
    while (oid(table[n]) != 0) ++n;
    return n;
}

TEST_F(AdlTest, TablesAndBlockLayout) {
    // The block holds pointers, so its size follows the pointer width and the figure of 36 is
    // checked only in a 32-bit build.
    if (sizeof(void*) == 4) {
        EXPECT_EQ(sizeof(OID_REQUEST_BLOCK), 36u);
    }
    auto plain = [](const ADL_OID_ENTRY& e) { return e.oid; };
    auto sv = [](const ADL_SV_OID_ENTRY& e) { return e.entry.oid; };
    auto transform = [](const ADL_TRANSFORM_ENTRY& e) { return e.oid; };
    // Every row of the three OID tables: its OID, the OID it hands on, its name.
    const struct {
        const ADL_OID_ENTRY* table;
        const AdlExpectedRow* expected;
        size_t count;
    } tables[] = {
        {ADL_NDIS6_OID_TABLE, kNdis6Rows, std::size(kNdis6Rows)},
        {ADL_PRIVATE_OID_TABLE, kPrivateRows, std::size(kPrivateRows)},
        {ADL_GEN_OID_TABLE, kGenRows, std::size(kGenRows)},
    };
    for (const auto& t : tables) {
        // This must be an ASSERT: the loop below indexes both arrays up to count, and a shorter
        // table would be read beyond its end.
        ASSERT_EQ(rows<ADL_OID_ENTRY>(t.table, plain), t.count);
        for (size_t i = 0; i < t.count; ++i) {
            SCOPED_TRACE(t.expected[i].name);
            EXPECT_EQ(t.table[i].oid, t.expected[i].oid) << std::hex << t.table[i].oid;
            EXPECT_EQ(t.table[i].target, t.expected[i].target) << std::hex << t.table[i].target;
            EXPECT_STREQ(t.table[i].name, t.expected[i].name);
        }
    }
    // The expected rows leave out the terminator, so their count is also its index. Its OID is 0
    // but it still carries a name.
    EXPECT_STREQ(ADL_PRIVATE_OID_TABLE[std::size(kPrivateRows)].name, "LAST_ENTRY");
    EXPECT_EQ(rows<ADL_SV_OID_ENTRY>(ADL_SV_OID_TABLE, sv), 88u);
    EXPECT_EQ(rows<ADL_TRANSFORM_ENTRY>(ADL_NDIS6_TRANSFORM_TABLE, transform), 0u);
    EXPECT_EQ(rows<ADL_TRANSFORM_ENTRY>(ADL_PRIVATE_TRANSFORM_TABLE, transform), 6u);
    EXPECT_EQ(rows<ADL_TRANSFORM_ENTRY>(ADL_LEGACY_TRANSFORM_TABLE, transform), 13u);
    // Every diagnostic row is reached by the diagnostic road; only the API
    // version is unrestricted.
    for (const ADL_SV_OID_ENTRY* e = ADL_SV_OID_TABLE; e->entry.oid != 0; ++e) {
        EXPECT_TRUE(adlIsDiagnosticOid(e->entry.oid)) << e->entry.name;
        EXPECT_EQ(e->restricted, e->entry.oid == OID_SV_API_VERSION ? 0u : 1u) << e->entry.name;
    }
    // A set drops duplicates: if one OID stood in the list twice, the set would come out one
    // smaller than the count.
    std::set<NDIS_OID> supported(ADL_SUPPORTED_OID_LIST, ADL_SUPPORTED_OID_LIST + ADL_SUPPORTED_OID_COUNT);
    EXPECT_EQ(supported.size(), ADL_SUPPORTED_OID_COUNT);  // no OID twice

    ADL_OID_ENTRY row;
    // A lookup that misses still fills the caller's row, with OID 0, a marker as target and a
    // placeholder name. Callers can therefore read the row without checking first.
    adlGetOidEntry(0x12345678, ADL_NDIS6_OID_TABLE, &row);
    EXPECT_EQ(row.oid, 0u);
    EXPECT_EQ(row.target, ADL_OID_NOT_FOUND);
    EXPECT_STREQ(row.name, "OID_NAME_NOT_FOUND");
    adlGetOidEntry(OID_DOT11_MAXIMUM_LIST_SIZE, ADL_NDIS6_OID_TABLE, &row);
    EXPECT_STREQ(row.name, "OID_DOT11_MAXIMUM_LIST_SIZE");
    ADL_TRANSFORM_ENTRY t;
    adlIsOidTransformRequired(OID_802_11_SSID, ADL_LEGACY_TRANSFORM_TABLE, &t);
    EXPECT_EQ(t.handler, &adlOidHandler_80211Ssid);
    const ADL_TRANSFORM_ENTRY broken[] = {{7, nullptr, "BROKEN"}, {0, nullptr, ""}};
    adlIsOidTransformRequired(7, broken, &t);  // a row without a handler counts as absent
    // t still held the SSID handler from the lookup before, so a null here also shows that a miss
    // overwrites what the caller's row contained.
    EXPECT_EQ(t.handler, nullptr);
    EXPECT_STREQ(t.name, "OID_NAME_NOT_FOUND");
}

TEST_F(AdlTest, PublicRequestBecomesABlockWhoseCountsGoStraightBack) {
    // The fake upper MAC runs this answer when the OID arrives. The two counts differ from each
    // other and from the 77 set below, so a swapped or stale count would show.
    upper.answers[OID_GEN_LINK_SPEED] = [](OID_REQUEST_BLOCK* b) {
        EXPECT_EQ(*b->bytesDone, 0u);    // counts start at 0
        EXPECT_EQ(*b->bytesNeeded, 0u);
        *b->bytesDone = 3;
        *b->bytesNeeded = 8;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    };
    UCHAR buf[4];
    NDIS_OID_REQUEST r = request(NdisRequestQueryInformation, OID_GEN_LINK_SPEED, buf, 4, 0, 1);
    // Leftover values in the request must not leak into the block: the answer above expects to see
    // 0, not 77, and the request must hold 3 and 8 afterwards.
    r.DATA.QUERY_INFORMATION.BytesWritten = 77;
    r.DATA.QUERY_INFORMATION.BytesNeeded = 77;
    // The answer's failure status comes back unchanged, and the counts are copied back with it.
    // The caller needs BytesNeeded exactly in this case, to retry with 8 bytes.
    EXPECT_EQ(send(r), NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(r.DATA.QUERY_INFORMATION.BytesWritten, 3u);
    EXPECT_EQ(r.DATA.QUERY_INFORMATION.BytesNeeded, 8u);
    ASSERT_EQ(upper.calls.size(), 1u);
    EXPECT_EQ(upper.calls[0].type, ZELVO_NDIS_GET);
    EXPECT_EQ(upper.calls[0].length, 4u);
    EXPECT_EQ(upper.calls[0].port, 1u);

    // A method: input length, output length and both counts.
    upper.answers[OID_DOT11_RESET_REQUEST] = [](OID_REQUEST_BLOCK* b) {
        *b->bytesDone = 4;
        *b->bytesWritten = 8;
        return NDIS_STATUS_SUCCESS;
    };
    UCHAR m[16] = {};
    NDIS_OID_REQUEST method = request(NdisRequestMethod, OID_DOT11_RESET_REQUEST, m, 12, 16);
    EXPECT_EQ(send(method), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(upper.calls.back().type, ZELVO_NDIS_METHOD);
    EXPECT_EQ(upper.calls.back().length, 12u);
    EXPECT_EQ(upper.calls.back().outputLength, 16u);
    EXPECT_TRUE(upper.calls.back().hasBytesWritten);
    // For a method bytesDone becomes BytesRead and bytesWritten becomes BytesWritten, whereas for
    // the query above bytesDone became BytesWritten. The same block field thus means input
    // consumed in one case and output produced in the other.
    EXPECT_EQ(method.DATA.METHOD_INFORMATION.BytesRead, 4u);
    EXPECT_EQ(method.DATA.METHOD_INFORMATION.BytesWritten, 8u);

    // Statistics is a query; another request type travels with type 0 and no buffer.
    NDIS_OID_REQUEST stats = request(NdisRequestQueryStatistics, OID_GEN_STATISTICS, m, 16);
    send(stats);
    EXPECT_EQ(upper.calls.back().type, ZELVO_NDIS_GET);
    NDIS_OID_REQUEST other = request(NdisRequestOpen, OID_GEN_STATISTICS, m, 16);
    send(other);
    EXPECT_EQ(upper.calls.back().type, OPCODE_NAME_INVALID);
    EXPECT_FALSE(upper.calls.back().hasBuffer);
}

// Sends each OID as a plain NDIS query and checks both the status and the OID that arrives above.
// A renamed OID shows the translation: OID_802_3_CURRENT_ADDRESS goes in and
// OID_DOT11_CURRENT_ADDRESS arrives. A refused one must stop before the upper MAC, which the
// status alone would not prove.
TEST_F(AdlTest, RoadsOfADirectRequest) {
    struct C {
        const char* what;
        NDIS_OID oid;
        NDIS_STATUS status;
        NDIS_OID reaches;  // 0: the upper MAC sees nothing
    };
    const C cases[] = {
        {"renamed current address", OID_802_3_CURRENT_ADDRESS, NDIS_STATUS_SUCCESS, OID_DOT11_CURRENT_ADDRESS},
        {"renamed permanent address", OID_802_3_PERMANENT_ADDRESS, NDIS_STATUS_SUCCESS,
         OID_DOT11_PERMANENT_ADDRESS},
        {"renamed list size", OID_DOT11_MAXIMUM_LIST_SIZE, NDIS_STATUS_SUCCESS, OID_802_3_MAXIMUM_LIST_SIZE},
        {"unchanged", OID_DOT11_DESIRED_SSID_LIST, NDIS_STATUS_SUCCESS, OID_DOT11_DESIRED_SSID_LIST},
        {"legacy only through the tunnel", OID_802_11_SSID, STATUS_NOT_SUPPORTED, 0},
        {"vendor only through the tunnel", OID_ZELVO_CHANNEL_ID, STATUS_NOT_SUPPORTED, 0},
        {"diagnostic API version", OID_SV_API_VERSION, NDIS_STATUS_SUCCESS, OID_SV_API_VERSION},
        {"diagnostic not in the table", 0xFF4000FF, STATUS_NOT_SUPPORTED, 0},
        {"unknown public", 0x00FF0001, STATUS_NOT_SUPPORTED, 0},
    };
    for (const C& c : cases) {
        // Recorded calls must not carry over, since the checks below expect none or exactly one
        // for this case.
        upper.reset();
        UCHAR buf[16] = {};
        NDIS_OID_REQUEST r = request(NdisRequestQueryInformation, c.oid, buf, sizeof buf);
        EXPECT_EQ(send(r), c.status) << c.what;
        if (c.reaches == 0) {
            EXPECT_TRUE(upper.calls.empty()) << c.what;
        } else {
            ASSERT_EQ(upper.calls.size(), 1u) << c.what;
            EXPECT_EQ(upper.calls[0].oid, c.reaches) << c.what;
        }
    }
    // Null arguments are answered with a status before anything is dereferenced.
    EXPECT_EQ(adl60OidRequest(nullptr, nullptr), STATUS_WLAN_BAD_PARAMETER);
}

// The diagnostic OIDs reach driver memory, registers, PCI space and the NVM:
// only the administrator's setting opens them.
TEST_F(AdlTest, RestrictedDiagnosticOidsNeedTheSetting) {
    const NDIS_OID restricted[] = {OID_SV_DRV_MEM, OID_SV_DIRECT_ACCESS, OID_SV_PCI_CFG,
                                   OID_SV_EEPROM_COMMIT, OID_SV_COMMAND, OID_SV_RESET_DRIVER,
                                   OID_SV_DRV_OBJ_ADDR};
    // The flag is flipped directly in the live context, so the test also relies on the entry
    // reading it for each request rather than only at initialisation.
    for (bool enabled : {false, true}) {
        adapter.adlContext->diagnosticsEnabled = enabled;
        for (NDIS_OID oid : restricted) {
            upper.reset();
            UCHAR buf[8] = {};
            NDIS_OID_REQUEST r = request(NdisRequestSetInformation, oid, buf, sizeof buf);
            EXPECT_EQ(send(r), enabled ? NDIS_STATUS_SUCCESS : STATUS_NOT_SUPPORTED) << std::hex << oid;
            // The call count matters as much as the status: a refused OID must not have been
            // carried out first and reported as unsupported afterwards.
            EXPECT_EQ(upper.calls.size(), enabled ? 1u : 0u);
            // Through the tunnel the same.
            upper.reset();
            // The payload is 8 bytes, fewer than the 12 of a private header, and still succeeds
            // when enabled. Tunnelled diagnostic OIDs therefore travel without that header.
            NDIS_OID_REQUEST t = tunnel(oid, ZELVO_DEC_SET, Bytes(8, 0), 16);
            EXPECT_EQ(send(t), enabled ? NDIS_STATUS_SUCCESS : STATUS_NOT_SUPPORTED) << std::hex << oid;
            EXPECT_EQ(upper.calls.size(), enabled ? 1u : 0u);
        }
    }
}

class AdlCompletionTest : public AdlTest {
protected:
    // Lives in the fixture because a completion may write into the buffer long after send has
    // returned.
    UCHAR out[16] = {};
    // Arranges for the OID to pend and builds a matching method request on port 1, but does not
    // send it. The caller must keep the returned request in a variable that outlives the
    // completion, because the context and NDIS hold its address meanwhile.
    NDIS_OID_REQUEST pend(NDIS_OID oid, ULONG outputLength = 16) {
        upper.answers[oid] = [](OID_REQUEST_BLOCK*) { return NDIS_STATUS_PENDING; };
        return request(NdisRequestMethod, oid, out, 8, outputLength, 1);
    }
};

TEST_F(AdlCompletionTest, APendedRequestIsCompletedExactlyOnce) {
    NDIS_OID_REQUEST r = pend(OID_DOT11_SCAN_REQUEST);
    EXPECT_EQ(send(r), NDIS_STATUS_PENDING);
    EXPECT_EQ(sim::oids_pending(), 1u);
    // No port is passed here, so the completion takes port 1 from the request itself. The failure
    // status is handed to NDIS, while the call's own result only says that the completion went
    // through.
    EXPECT_EQ(adlOidRequestComplete(&adapter, 0, NDIS_STATUS_FAILURE), STATUS_SUCCESS);
    ASSERT_EQ(sim::oid_completions().size(), 1u);
    EXPECT_EQ(sim::oid_completions()[0].request, &r);
    EXPECT_EQ(sim::oid_completions()[0].status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(sim::oid_completions()[0].port, 1u);  // the request's own port
    EXPECT_EQ(sim::oids_pending(), 0u);
    // A second completion finds nothing to complete.
    adlOidRequestCompleteWithPort(&adapter, 0, NDIS_STATUS_SUCCESS, 0);
    EXPECT_EQ(sim::oid_completions().size(), 1u);
}

// The driver's own requests (initialisation, the PHY attributes) pass the same
// entry: they must not take the place of the request NDIS pended.
TEST_F(AdlCompletionTest, InternalRequestsDoNotTakeThePendedOnesPlace) {
    NDIS_OID_REQUEST r = pend(OID_DOT11_SCAN_REQUEST);
    EXPECT_EQ(send(r), NDIS_STATUS_PENDING);
    UCHAR speed[8];
    NDIS_OID_REQUEST internal = request(NdisRequestQueryInformation, OID_GEN_LINK_SPEED, speed, 8);
    // Calls the entry directly instead of going through send, as the driver does for its own
    // requests, so NDIS does not count this one as pending. It finishes at once while r is still
    // outstanding.
    EXPECT_EQ(adl60OidRequest(&adapter, &internal), NDIS_STATUS_SUCCESS);
    adlOidRequestCompleteWithPort(&adapter, 0, NDIS_STATUS_SUCCESS, 0);
    ASSERT_EQ(sim::oid_completions().size(), 1u);
    EXPECT_EQ(sim::oid_completions()[0].request, &r);
    // The request was built with port 1, but this variant takes the port from its argument, here
    // 0.
    EXPECT_EQ(sim::oid_completions()[0].port, 0u);  // the port the completion gives
}

// The services read the request being answered from the context's first word.
TEST_F(AdlCompletionTest, TheFirstWordIsTheRequestBeingAnswered) {
    NDIS_OID_REQUEST* seen = nullptr;
    // Samples the context's pointer from inside the answer, the only moment at which the internal
    // request is the current one.
    upper.answers[OID_GEN_LINK_SPEED] = [&](OID_REQUEST_BLOCK*) {
        seen = adapter.adlContext->request;
        return NDIS_STATUS_SUCCESS;
    };
    NDIS_OID_REQUEST r = pend(OID_DOT11_SCAN_REQUEST);
    EXPECT_EQ(send(r), NDIS_STATUS_PENDING);
    EXPECT_EQ(adapter.adlContext->request, &r);
    UCHAR speed[8];
    NDIS_OID_REQUEST internal = request(NdisRequestQueryInformation, OID_GEN_LINK_SPEED, speed, 8);
    EXPECT_EQ(adl60OidRequest(&adapter, &internal), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(seen, &internal);
    // The entry puts the internal request in the first word for the length of its answer, then
    // restores the one that was there. Without the restore, the pended request's later work would
    // read the wrong request.
    EXPECT_EQ(adapter.adlContext->request, &r);
    adlOidRequestComplete(&adapter, 0, NDIS_STATUS_SUCCESS);
    // Completion clears the word, since NDIS owns the request again and the address may no longer
    // be used.
    EXPECT_EQ(adapter.adlContext->request, nullptr);
}

// NDIS's request is completed while the driver's own request, issued by its
// answer, is being answered.
TEST_F(AdlCompletionTest, CompletedFromInsideANestedInternalRequest) {
    UCHAR speed[8];
    NDIS_OID_REQUEST internal = request(NdisRequestQueryInformation, OID_GEN_LINK_SPEED, speed, 8);
    // The order is: r is sent, its answer issues the internal request, that one's answer completes
    // r, and only then does r's answer return pending.
    upper.answers[OID_DOT11_SCAN_REQUEST] = [&](OID_REQUEST_BLOCK*) {
        EXPECT_EQ(adl60OidRequest(&adapter, &internal), NDIS_STATUS_SUCCESS);
        return NDIS_STATUS_PENDING;
    };
    upper.answers[OID_GEN_LINK_SPEED] = [&](OID_REQUEST_BLOCK*) {
        // At this point the first word names the internal request, so the completion must find r
        // through what was kept for the pended request, not through that word.
        adlOidRequestComplete(&adapter, 0, NDIS_STATUS_SUCCESS);
        return NDIS_STATUS_SUCCESS;
    };
    NDIS_OID_REQUEST r = request(NdisRequestSetInformation, OID_DOT11_SCAN_REQUEST, out, 8);
    EXPECT_EQ(send(r), NDIS_STATUS_PENDING);
    ASSERT_EQ(sim::oid_completions().size(), 1u);
    EXPECT_EQ(sim::oid_completions()[0].request, &r);
    EXPECT_EQ(sim::oids_pending(), 0u);
    // When the internal request ends, the entry must not put &r back, because r has been completed
    // in the meantime. Restoring it blindly would leave a pointer to a request the driver no
    // longer owns.
    EXPECT_EQ(adapter.adlContext->request, nullptr);
}

// The upper MAC may finish before its pending status has travelled back. The request must
// therefore be on record before the upper MAC is called, and the late pending status must not
// record it a second time.
TEST_F(AdlCompletionTest, CompletedBeforeItsAnswerReturns) {
    upper.answers[OID_DOT11_SCAN_REQUEST] = [this](OID_REQUEST_BLOCK*) {
        adlOidRequestComplete(&adapter, 0, NDIS_STATUS_SUCCESS);
        return NDIS_STATUS_PENDING;
    };
    NDIS_OID_REQUEST r = request(NdisRequestSetInformation, OID_DOT11_SCAN_REQUEST, out, 8);
    EXPECT_EQ(send(r), NDIS_STATUS_PENDING);
    EXPECT_EQ(sim::oid_completions().size(), 1u);
    EXPECT_EQ(sim::oids_pending(), 0u);
    adlOidRequestComplete(&adapter, 0, NDIS_STATUS_SUCCESS);  // nothing left to complete
    EXPECT_EQ(sim::oid_completions().size(), 1u);
}

// A pended reset gives its result as data: 4 bytes of indication type followed by 4 bytes of
// status, 8 in all. NDIS itself is told success even though the reset failed, so the caller must
// look in the buffer.
TEST_F(AdlCompletionTest, ResetRequestReportsItsOutcomeInItsBuffer) {
    NDIS_OID_REQUEST r = pend(OID_DOT11_RESET_REQUEST);
    EXPECT_EQ(send(r), NDIS_STATUS_PENDING);
    adlOidRequestComplete(&adapter, 4, NDIS_STATUS_FAILURE);
    ASSERT_EQ(sim::oid_completions().size(), 1u);
    EXPECT_EQ(sim::oid_completions()[0].status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(u32(out), 4u);  // reset confirm
    EXPECT_EQ(u32(out + 4), static_cast<ULONG>(NDIS_STATUS_FAILURE));
    EXPECT_EQ(r.DATA.METHOD_INFORMATION.BytesWritten, 8u);

    // No room for the status indication: nothing written, the failure stays.
    std::memset(out, 0xCC, sizeof out);
    // The output room is 4 bytes where 8 are needed. The type word alone would fit, yet no partial
    // answer is written: the 0xCC pattern must survive from the first byte.
    NDIS_OID_REQUEST small = pend(OID_DOT11_RESET_REQUEST, 4);
    EXPECT_EQ(send(small), NDIS_STATUS_PENDING);
    adlOidRequestComplete(&adapter, 4, NDIS_STATUS_FAILURE);
    ASSERT_EQ(sim::oid_completions().size(), 2u);
    EXPECT_EQ(sim::oid_completions()[1].status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(out[0], 0xCC);
}

TEST_F(AdlTest, ContextAllocationFailure) {
    // The fixture starts with a context in place, so it is released first. The pointer must become
    // null, as later checks tell a live context by it.
    adlFree(&adapter);
    EXPECT_EQ(adapter.adlContext, nullptr);
    // Enough failures are queued to use up every attempt of a single allocation. They are all
    // spent by the first adlInit, which is why the second one succeeds without further setup.
    sim::fail_pool_allocations(OS_MEM_ALLOC_TRIES, PoolTag("_U01"));
    EXPECT_EQ(adlInit(&adapter), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(adapter.adlContext, nullptr);
    EXPECT_EQ(adlInit(&adapter), NDIS_STATUS_SUCCESS);
    // One block means that the failed attempt left nothing behind and that the fixture has a
    // context again to tear down.
    EXPECT_EQ(sim::pool_stats(PoolTag("_U01")).outstanding_blocks, 1);
}

}  // namespace

namespace {

// The setting is read through the configuration handle that initialisation
// keeps open, the one the NDIS-version layer opens for the adapter.
TEST_F(AdlTest, DiagnosticsSettingFromTheRegistry) {
    struct C {
        bool present;
        ULONG value;
        UCHAR enabled;
    };
    // Only the value 1 enables the OIDs. A missing value counts as off, and so does 2, so the
    // setting is not a plain test for non-zero.
    const C cases[] = {{false, 0, 0}, {true, 1, 1}, {true, 0, 0}, {true, 2, 0}};
    for (const C& c : cases) {
        // Frees the context of the fixture or of the previous case, because the setting is read
        // when adlInit builds a new one.
        adlFree(&adapter);
        if (c.present)
            sim::registry_set_integer(adapter.adapterHandle, "DiagnosticOidsEnabled", c.value);
        else
            sim::registry_delete(adapter.adapterHandle, "DiagnosticOidsEnabled");
        NDIS_HANDLE configuration = nullptr;
        ASSERT_EQ(mpdlOpenConfiguration(&upperMac, &configuration), NDIS_STATUS_SUCCESS);
        ASSERT_NE(configuration, nullptr);
        EXPECT_EQ(sim::open_configurations(), 1u);
        // adlInit takes the handle from the adapter, so it must be set and still open during that
        // call. It is closed and cleared straight after, and the flag checked below has to stand
        // without it.
        adapter.configurationHandle = configuration;
        ASSERT_EQ(adlInit(&adapter), NDIS_STATUS_SUCCESS);
        NdisCloseConfiguration(configuration);
        adapter.configurationHandle = nullptr;
        EXPECT_EQ(adapter.adlContext->diagnosticsEnabled, c.enabled) << c.value;
    }
    // Each case opened one handle and closed it, so none may be left over from adlInit or the
    // loop.
    EXPECT_EQ(sim::open_configurations(), 0u);
    EXPECT_EQ(mpdlOpenConfiguration(&upperMac, nullptr), STATUS_WLAN_BAD_PARAMETER);
}

}  // namespace
