// The CCX service in the whole driver: the CCX versions the access points
// announce, what a (re)association request carries, the association
// response's keep-alive period, the cell power limit, the information OIDs,
// the legacy BSSID-list elements (the cipher suites read back by tshark), the
// link test (and whom it answers), the keep-alive null frames and an SDK
// application's packets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "air/capture.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacccx/hmacccx.h"
#include "hmac/hmacccxs36/hmacccxs36.h"
#include "hmac/hmacmgmtframe/hmacmgmtlist.h"
#include "hmac/hmacrx/hmacrx.h"
#include "hmac/hmactx/hmactx.h"
#include "host/vowevents.h"
#include "hpolicy_fixture.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacspectrum/mspctrm.h"
#include "sim/indications.h"
#include "support/tshark.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<UCHAR, 6>;

// The access point the fixture joins. Its address serves as BSSID of the BSS entry, as transmitter
// and source of the frames delivered, and as the expected destination of what the driver sends
// back.
const Mac kCcxAp{0x02, 0x57, 0x56, 0xC0, 0x00, 0x01};
// Differs from kCcxAp in the last byte alone, so a check that compares less than the full address
// would take this station for the access point.
const Mac kCcxOther{0x02, 0x57, 0x56, 0xC0, 0x00, 0x09};

// Joins the parts in the order given. An empty part adds nothing, which lets one expression build
// lists with and without an optional element.
Bytes ccxCat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}
// Length 5 counts the OUI (3 bytes), the type and the value, so the element takes 7 bytes in all
// and its value sits at index 6.
Bytes ccxVendor(UCHAR type, UCHAR value) { return {221, 5, 0x00, 0x40, 0x96, type, value}; }
// An Aironet element of `total` bytes: keep-alive byte 5, its name area 12.. filled with 'A'.
Bytes ccxAironet(size_t total, UCHAR keepAlive = 9) {
    // The length byte is `total` less the two bytes of id and length, so 40 gives 38. `total` must
    // lie between 2 and 257 for that to fit a byte. The 'A's run from byte 12 to the end: 20 bytes
    // hold 8 of them, 25 hold 13.
    Bytes b(total, 0);
    b[0] = 133;
    b[1] = static_cast<UCHAR>(total - 2);
    if (total > 5) b[5] = keepAlive;
    for (size_t i = 12; i < total; ++i) b[i] = 'A';
    return b;
}

// Own copies of what a data frame request pointed to, as the tests look at them after the flow
// that carried the request has ended.
struct CcxSent {
    Bytes destination;
    ULONG flags;
    Bytes payload;
};
// The recorders below are plain functions handed to the event table and cannot capture the
// fixture, so what they see is kept at namespace scope. It outlives a test, hence the clearing in
// SetUp.
std::vector<CcxSent> g_ccxData;
std::vector<Bytes> g_ccxNulls;
// Stands in the event table for HMAC_EV_TX_DATA_FRAME. Payloads that are null or shorter than the
// request structure are passed over, and success is returned on each path so that the recorder
// does not turn a send into a failure.
NTSTATUS ccxRecordData(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    if (e->payload == nullptr || e->length < sizeof(HTX_DATA_FRAME_REQUEST)) return STATUS_SUCCESS;
    const auto* q = static_cast<const HTX_DATA_FRAME_REQUEST*>(e->payload);
    if (q->payload == nullptr) return STATUS_SUCCESS;
    g_ccxData.push_back({Bytes(q->destination, q->destination + 6), q->flags, Bytes(q->payload, q->payload + q->payloadLength)});
    return STATUS_SUCCESS;
}
// The counterpart for null data frames. The destination is the one thing kept; the number of
// records gives the number of frames.
NTSTATUS ccxRecordNull(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    if (e->payload == nullptr || e->length < sizeof(HTX_NULL_DATA_REQUEST)) return STATUS_SUCCESS;
    const auto* n = static_cast<const HTX_NULL_DATA_REQUEST*>(e->payload);
    g_ccxNulls.emplace_back(n->destination, n->destination + 6);
    return STATUS_SUCCESS;
}

// The common fixture. prepare() starts the driver with one known BSS; run() and oid() then call
// one handler of the service directly, while the recorders and the simulator's status indications
// collect what comes out. Shared state sits in the tables of the upper and lower MAC, so steps
// within a test depend on the ones before.
class CcxServiceTest : public hpolicytest::PolicyFixture {
protected:
    // The base fixture is set up first; then whatever an earlier test left in the globals and in
    // the simulator's list is dropped, since the tests count entries.
    void SetUp() override {
        PolicyFixture::SetUp();
        g_ccxData.clear();
        g_ccxNulls.clear();
        sim::clear_status_indications();
    }
    // Has to come first in a test: until it has run, entry_ is null and the services that ccx()
    // looks up are not there. The registry values are handed to boot(), so settings read at
    // start-up belong in the argument.
    void prepare(const std::vector<std::pair<const char*, uint32_t>>& registry = {}) {
        boot(registry);
        SERVICE_HEADER* scan = fpGetServiceByName(ctx_->upperMac, "HmacScanService");
        // With this registration gone, a scan trigger raised while the test lets time pass no
        // longer reaches the scan service.
        if (scan != nullptr) fpUnregisterEvent(ctx_->upperMac, HMAC_EV_SCAN_TRIGGER, scan->serviceIndex);
        fpRegisterEvent(ctx_->upperMac, HMAC_EV_TX_DATA_FRAME, kRecorder, ccxRecordData);
        fpRegisterEvent(ctx_->upperMac, HMAC_EV_SEND_NULL_DATA_PAKET, kRecorder, ccxRecordNull);
        // The one BSS of the tests, on channel 6, the channel later used as the serving one. The
        // callback fills in the entry that addBssEntry makes for the key.
        entry_ = addBssEntry(key(kCcxAp), [](HMAC_BSS_ENTRY* e) {
            e->channel = 6;
            e->mode = HMAC_BSS_MODE_ESS;
            // Signal strengths are stored as 95 plus the dBm value, so 45 here stands for -50 dBm.
            // The ACU parameters read it back as -50.
            e->rssi = 95 - 50;
        });
        ASSERT_NE(entry_, nullptr);
        // The entry becomes both candidate and active BSS, because the handlers differ in which of
        // the two they read: the power level and the connection attempt use the candidate, the ACU
        // parameters the active one. Tests withdraw them separately.
        withTable([&] {
            mibBssTblSetCandidate(mib()->bssTbl, &entry_->key);
            mibBssTblSetActive(mib()->bssTbl, &entry_->key);
        });
    }
    MIB* mib() { return fpGetMib(ctx_->upperMac); }
    // The context is looked up on each call rather than kept, so a test can use it right after
    // prepare() without holding a pointer of its own.
    HCCX_CONTEXT* ccx() { return ccxContext(fpGetServiceByName(ctx_->upperMac, CCX_SERVICE_NAME)); }
    // The key is zeroed before it is filled, so the unused SSID bytes are the same in two keys
    // made here. The SSID "home" comes back in the beacon table report.
    static MIB_BSS_KEY key(const Mac& bssid) {
        MIB_BSS_KEY k{};
        std::memcpy(k.bssid, bssid.data(), 6);
        k.ssidLength = 4;
        std::memcpy(k.ssid, "home", 4);
        return k;
    }
    template <typename F>
    void withTable(F f) {
        // Names the BSS table alone in the lock set, takes it for writing, runs `f` and releases
        // it. A `return` inside `f`, such as a failed ASSERT makes, leaves just the lambda, so the
        // release still follows.
        MIB_LOCK_SET set{};
        set.bssTbl = mib()->bssTbl;
        imibAquireTblLock(mib(), &set, MIB_ACCESS_WRITE, __func__);
        f();
        imibReleaseTblLock(mib(), &set, MIB_ACCESS_WRITE, __func__);
    }
    // The entry's elements as a beacon would give them (the table's nodes from the pool).
    void setElements(HMAC_BSS_ENTRY* e, const Bytes& elements) {
        // The descriptor table is cleared before the body is overwritten because its nodes point
        // into beaconBody. The new nodes point there too and not into `elements`, so a caller may
        // pass a temporary list.
        withTable([&] {
            utilClearIeDescTable(e->ieMap);
            if (!elements.empty()) std::memcpy(e->beaconBody, elements.data(), elements.size());
            // Steps by the element's own length: an element of length 5 takes 7 bytes and the next
            // begins at 7. The condition keeps id and length byte within the list. An empty list
            // runs no step and leaves the table empty.
            for (size_t at = 0; at + 2 <= elements.size(); at += 2u + elements[at + 1]) {
                ULONG slot = 0;
                // Elements for which no slot is found are left out of the table, though their
                // bytes stay in the body.
                if (hmfmGetEnumIe(e->beaconBody + at, &slot) == STATUS_SUCCESS)
                    utilAppendAnIePtrIntoIeDesc(nullptr, &e->ieMap[slot], e->beaconBody + at);
            }
        });
    }
    // The pointer is fetched under the lock and used after it. It stays null if the lookup sets
    // nothing.
    HCCX_BSS_FIELD* field(const MIB_BSS_KEY& k) {
        PVOID f = nullptr;
        withTable([&] { mibBssTblGetFieldByBssKey(mib()->bssTbl, &k, MIB_BSS_FLD_CCX, &f); });
        return static_cast<HCCX_BSS_FIELD*>(f);
    }
    // One handler of the service run in a flow with the event.
    NTSTATUS run(NTSTATUS (*handler)(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*), ULONG id, void* payload,
                 ULONG length) {
        // Calls the handler itself instead of raising the event, so the status returned is the
        // handler's own and other services registered for the same event do not see it. The event
        // is a local of the flow step and is gone when the handler returns.
        return step([&](CURRENT_FLOW* flow) {
            FP_EVENT e{id, 0, payload, length, nullptr};
            return handler(&ccx()->header, flow, &e);
        });
    }
    // What an OID call left behind: the buffer as the handler wrote it, the bytes it reports as
    // done, the bytes it asks for when the buffer is too short, and its status.
    struct Oid {
        Bytes buffer;
        ULONG done = 0, needed = 0;
        NTSTATUS status = 0;
    };
    // Packs the buffer into a request block and runs the handler with it. The buffer is moved into
    // the result first, so the handler writes straight into what the caller gets. `type` is the
    // request type the handler tells queries and sets apart by.
    Oid oid(NTSTATUS (*handler)(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*), ULONG id, USHORT type, Bytes buffer) {
        Oid o;
        o.buffer = std::move(buffer);
        OID_REQUEST_BLOCK r{};
        // An empty buffer is handed over as a null pointer of length 0, so `{}` tests the missing
        // buffer and not just a short one.
        r.buffer = o.buffer.empty() ? nullptr : o.buffer.data();
        r.length = static_cast<ULONG>(o.buffer.size());
        r.bytesDone = &o.done;
        r.bytesNeeded = &o.needed;
        r.requestType = type;
        o.status = run(handler, id, &r, sizeof r);
        return o;
    }
    // The lower MAC keeps an ordinal table of its own. A value written through mib() goes to the
    // upper MAC's table and would not be seen where the lower one is read.
    void setLowerOrdinal(ULONG n, ULONG v) { mibOrdTblSet(fpGetMib(ctx_->lowerMac)->ordTbl, n, v); }
    ULONG lowerOrdinal(ULONG n) {
        ULONG v = 0;
        mibOrdTblGet(fpGetMib(ctx_->lowerMac)->ordTbl, n, &v);
        return v;
    }
    // The indications with the given event code, in the order they were made. Each buffer is
    // returned whole, so its data starts at PROPRIETARY_INDICATION_HEAD. The simulator's list
    // grows until it is cleared; tests that count clear it first.
    std::vector<Bytes> privateIndications(uint16_t code) const {
        std::vector<Bytes> v;
        for (const auto& s : sim::status_indications()) {
            if (s.code != NDIS_STATUS_MEDIA_SPECIFIC_INDICATION) continue;
            const auto c = host::vow_code(s.buffer);
            if (c && *c == code) v.push_back(s.buffer);
        }
        return v;
    }
    HMAC_BSS_ENTRY* entry_ = nullptr;
};

// ---- The access points' CCX versions ----------------------------------------------------------
TEST_F(CcxServiceTest, VersionTracking) {
    prepare();
    struct Row {
        // One beacon content and the two values the service should then hold for the BSS, where
        // 0xFF stands for none.
        const char* name;
        Bytes elements;
        UCHAR version, eleven;
    };
    // Type 11 is kept next to version 4 and dropped next to version 3 or with no version at all.
    // The last row's element has length 4, so its type byte is the final one and there is no
    // version to read.
    const std::vector<Row> rows = {
        {"version 4 and type 11", ccxCat({ccxVendor(3, 4), ccxVendor(11, 1)}), 4, 1},
        {"only type 11", ccxVendor(11, 1), 0xFF, 0xFF},
        {"version 3 and type 11", ccxCat({ccxVendor(3, 3), ccxVendor(11, 1)}), 3, 0xFF},
        {"version 5 alone", ccxVendor(3, 5), 5, 0xFF},
        {"none", {}, 0xFF, 0xFF},
        {"a version element without its value byte", Bytes{221, 4, 0x00, 0x40, 0x96, 3}, 0xFF, 0xFF},
    };
    // The event carries the key, not the entry; the handler finds the BSS through it.
    MIB_BSS_KEY k = entry_->key;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        setElements(entry_, r.elements);
        // The rows share one entry, so the handler has to reset what it stored before: after
        // version 5 the row without elements expects 0xFF again.
        ASSERT_EQ(run(hccxHandleBssEntryChange, HMAC_EV_BSS_ENTRY_CHANGED, &k, sizeof k), STATUS_SUCCESS);
        EXPECT_EQ(field(k)->version, r.version);
        EXPECT_EQ(field(k)->eleven, r.eleven);
    }
}

// ---- (Re)association requests -----------------------------------------------------------------
struct FillResult {
    // What the handler returned and copies of the elements it put into the request.
    NTSTATUS status;
    std::vector<Bytes> versions;  // the CCX version slot's elements
    Bytes aironet;
};

// Adds the two steps the association request tests need: storing the client name through its OID,
// and letting the service fill an otherwise empty request.
class CcxAssocTest : public CcxServiceTest {
protected:
    // Runs the fill handler on an empty frame and reads the elements back from the frame's
    // descriptor table. They are copied out inside the flow, because the table and the buffer are
    // locals here and do not survive the return.
    FillResult fill() {
        std::vector<UCHAR> buffer(HMFM_MAX_FRAME);
        MGMT_FRAME_FILL_CONTEXT f{};
        // Both pointers at the start of the buffer mean a frame body with nothing in it yet.
        f.frame.fixedFields = f.frame.bodyEnd = buffer.data();
        FillResult out{};
        out.status = step([&](CURRENT_FLOW* flow) {
            FP_EVENT e{HMAC_EV_TX_ASSOC_REQ_FILL, 0, &f, sizeof f, nullptr};
            const NTSTATUS s = hCcxHandleAssocReqFill(&ccx()->header, flow, &e);
            // The version slot can hold a chain of elements, so its list is walked in order. For
            // the Aironet slot the head is enough. An element's full size is its length byte plus
            // 2.
            for (const IE_DESC_NODE* n = f.frame.ieTable[CCX_VERSION_SLOT].head; n != nullptr; n = n->next)
                out.versions.emplace_back(n->ie, n->ie + n->ie[1] + 2);
            if (const IE_DESC_NODE* n = f.frame.ieTable[UTIL_IE_SLOT_AIRONET].head)
                out.aironet.assign(n->ie, n->ie + n->ie[1] + 2);
            return s;
        });
        return out;
    }
    // Goes through the OID handler, so the name is stored the way an application would store it.
    // It is padded with zeros to CCX_CLIENT_NAME_BYTES and must not be longer than that, or the
    // copy would run past the buffer.
    void setName(const char* name) {
        Bytes b(CCX_CLIENT_NAME_BYTES, 0);
        std::memcpy(b.data(), name, std::strlen(name));
        ASSERT_EQ(oid(hccxHandleMachineNameSet, HMAC_EV_OID_SET_CLIENTNAME_TO_CISCOAP, ZELVO_DEC_SET, b).status,
                  STATUS_SUCCESS);
    }
};

TEST_F(CcxAssocTest, ElementsOfTheRequest) {
    // Three different numbers make the source of the keep-alive byte visible: 25 comes from the
    // registry, 12 from the lower MAC's ordinal and 9 from the access point's own element.
    prepare({{"KeepAlivePeriod", 25}});
    setLowerOrdinal(MIB_ORD_KEEP_ALIVE_PERIOD, 12);
    // One association request: what the access point announced, the settings in force, and the
    // elements expected in the request.
    struct Row {
        const char* name;
        Bytes apElements;
        ULONG featureSet;
        ULONG safeMode;
        ULONG lowerKeepAlive;
        bool versions;  // DD 05 00 40 96 03 04 and 0B 01
        size_t aironet;  // bytes of our Aironet element, 0 none
        UCHAR keepAlive;
        bool named;
    };
    const Bytes v4 = ccxVendor(3, 4);
    // Our Aironet element is as long as the access point's but at most 30 bytes: 40 gives 30, 29
    // gives 29, 20 gives 20. The name fills bytes 12 to 29, so it goes in at the full 30 and not
    // at 29. The value 8191 (0x1FFF) contains bit 0x800, hence the access point's byte 9 in that
    // row as well.
    const std::vector<Row> rows = {
        {"CCX AP with a full Aironet element", ccxCat({v4, ccxAironet(40)}), 0, 0, 12, true, 30, 12, true},
        {"keep-alive from the registry when the lower MAC's is 0", ccxCat({v4, ccxAironet(40)}), 0, 0, 0, true, 30, 25, true},
        {"a short Aironet element carries no name", ccxCat({v4, ccxAironet(20)}), 0, 0, 12, true, 20, 12, false},
        {"29 bytes: length 27, still no name", ccxCat({v4, ccxAironet(29)}), 0, 0, 12, true, 29, 12, false},
        {"feature set 8191: no version elements, no keep-alive", ccxCat({v4, ccxAironet(40)}), 8191, 0, 12, false, 30, 9, true},
        {"feature 0x800 keeps the AP's keep-alive byte", ccxCat({v4, ccxAironet(40)}), 0x800, 0, 12, true, 30, 9, true},
        {"no CCX version: no version elements", ccxAironet(40), 0, 0, 12, false, 30, 12, true},
        {"no Aironet element", v4, 0, 0, 12, true, 0, 0, false},
        {"safe mode adds nothing", ccxCat({v4, ccxAironet(40)}), 0, 1, 12, false, 0, 0, false},
    };
    // Stored once before the loop; the rows then differ in whether the element has room for it.
    setName("client-one");
    MIB_BSS_KEY k = entry_->key;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        setElements(entry_, r.apElements);
        // The version is taken from the stored field and not from the beacon at fill time, so it
        // must be refreshed for each row. Without this call the row with no CCX version would
        // still see version 4.
        run(hccxHandleBssEntryChange, HMAC_EV_BSS_ENTRY_CHANGED, &k, sizeof k);
        ccx()->featureSet = r.featureSet;
        mibOrdTblSet(mib()->ordTbl, MIB_ORD_SAFE_MODE_ENABLED, r.safeMode);
        setLowerOrdinal(MIB_ORD_KEEP_ALIVE_PERIOD, r.lowerKeepAlive);
        const FillResult f = fill();
        ASSERT_EQ(f.status, STATUS_SUCCESS);
        if (r.versions) {
            // Two elements in this order, the version first and then type 11.
            ASSERT_EQ(f.versions.size(), 2u);
            EXPECT_EQ(f.versions[0], (Bytes{221, 5, 0x00, 0x40, 0x96, 0x03, 0x04}));
            EXPECT_EQ(f.versions[1], (Bytes{221, 5, 0x00, 0x40, 0x96, 0x0B, 0x01}));
        } else {
            EXPECT_TRUE(f.versions.empty());
        }
        ASSERT_EQ(f.aironet.size(), r.aironet);
        // Without an Aironet element there is no byte 5 and no name area to look at.
        if (r.aironet == 0) continue;
        EXPECT_EQ(f.aironet[5], r.keepAlive);
        // The name area ends at byte 30 or with the element, whichever comes first: a 20-byte
        // element leaves 8 bytes to compare.
        const std::string name(f.aironet.begin() + 12, f.aironet.begin() + std::min<size_t>(30, f.aironet.size()));
        if (r.named)
            EXPECT_EQ(name, std::string("client-one") + std::string(8, '\0'));
        else
            EXPECT_EQ(name.find("client"), std::string::npos);
    }
    // The last row left safe mode on, in which the handler adds nothing; the requests below would
    // come out empty.
    mibOrdTblSet(mib()->ordTbl, MIB_ORD_SAFE_MODE_ENABLED, 0);
    // HdEnabled at initialisation: the type-11 value becomes 0x0D.
    mibRegTblSetInt(mib()->regTbl, HMAC_REG_HD_ENABLED, 1);
    // The registry value is read when the service initialises, so the handler is run again after
    // the change. Writing the registry alone would leave the type-11 value as it was.
    ASSERT_EQ(run(hccxHandleInitEvent, HMAC_EV_INIT, nullptr, 0), STATUS_SUCCESS);
    setElements(entry_, ccxCat({v4, ccxAironet(40)}));
    run(hccxHandleBssEntryChange, HMAC_EV_BSS_ENTRY_CHANGED, &k, sizeof k);
    const FillResult hd = fill();
    ASSERT_EQ(hd.versions.size(), 2u);
    // Index 6 is the value byte, after id, length, the three OUI bytes and the type.
    EXPECT_EQ(hd.versions[1][6], 0x0D);
    // An application's association elements in SDK mode: nothing is added.
    ccx()->sdkActive = 1;
    // The content does not matter here, just that the application has stored a block. With SDK
    // mode on, the handler leaves version and Aironet elements to the application and notes this
    // in appElements.
    const Bytes app(24, 1);
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_ASSOC_EXTRA_IES, static_cast<ULONG>(app.size()), app.data()),
              STATUS_SUCCESS);
    const FillResult sdk = fill();
    EXPECT_TRUE(sdk.versions.empty());
    EXPECT_TRUE(sdk.aironet.empty());
    EXPECT_EQ(ccx()->appElements, 1);
}

// The response's Aironet byte 5 becomes the lower MAC's keep-alive period; element 149's value goes to the ACU answer.
TEST_F(CcxServiceTest, AssociationResponseKeepAliveAnd149) {
    prepare();
    struct Row {
        const char* name;
        Bytes elements;
        ULONG keepAlive;
        ULONG value149;
    };
    // Element 149 holds its value in bytes 6 to 9, low byte first: 0x44, 0x33, 0x22, 0x11 give
    // 0x11223344. The rows build on each other: a 149 that is too short or missing leaves the
    // value of the row before, whereas the keep-alive period is set anew by each response and
    // falls to 0 without a usable Aironet byte 5.
    const std::vector<Row> rows = {
        {"both", ccxCat({ccxAironet(30, 10), Bytes{149, 8, 0, 0, 0, 0, 0x44, 0x33, 0x22, 0x11}}), 10, 0x11223344},
        {"149 too short to hold its value is not read", ccxCat({ccxAironet(30, 7), Bytes{149, 5, 0, 0, 0, 0, 9}}), 7, 0x11223344},
        {"no Aironet element: period 0", Bytes{149, 8, 0, 0, 0, 0, 1, 0, 0, 0}, 0, 1},
        {"an Aironet element without byte 5", Bytes{133, 2, 0, 0}, 0, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bytes frame = r.elements;
        // Zeroed so that the slots for which the frame has no element read as empty. The filled
        // slots point into `frame`, which therefore has to stay in place until the handler is
        // done.
        auto record = std::make_unique<MGMT_FRAME_RX_RECORD>();
        std::memset(record.get(), 0, sizeof *record);
        // Filling the element table and calling the handler happen in one flow, as the table is
        // built with that flow.
        ASSERT_EQ(step([&](CURRENT_FLOW* flow) {
                      hmfmFillIeMapFromFrame(flow, record->ieTable, frame.data(), static_cast<ULONG>(frame.size()));
                      FP_EVENT e{HMAC_EV_RX_ASSOC_RESP, 0, record.get(), sizeof *record, nullptr};
                      return hccxHandleAssocResp(&ccx()->header, flow, &e);
                  }),
                  STATUS_SUCCESS);
        EXPECT_EQ(lowerOrdinal(MIB_ORD_KEEP_ALIVE_PERIOD), r.keepAlive);
        EXPECT_EQ(ccx()->element149, r.value149);
    }
}

TEST_F(CcxServiceTest, CellPowerLimit) {
    prepare();
    struct Row {
        const char* name;
        Bytes elements;
        UCHAR limit;
    };
    // The limit is byte 6 of an element 150 with length 6 and OUI type 0; 255 means no limit. An
    // element of the wrong length or type is skipped and the search goes on, so in the last row
    // the 3 is passed over and 11 is found. A value with bit 7 set, 0x8E, yields 0 and not 14.
    const std::vector<Row> rows = {
        {"14 dBm", Bytes{150, 6, 0x00, 0x40, 0x96, 0x00, 14, 0}, 14},
        {"bit 7 set gives 0", Bytes{150, 6, 0x00, 0x40, 0x96, 0x00, 0x8E, 0}, 0},
        {"none", {}, 255},
        {"length 5", Bytes{150, 5, 0x00, 0x40, 0x96, 0x00, 14}, 255},
        {"another OUI type", Bytes{150, 6, 0x00, 0x40, 0x96, 0x01, 14, 0}, 255},
        {"the first good one counts", Bytes{150, 5, 0x00, 0x40, 0x96, 0x00, 3, 150, 6, 0x00, 0x40, 0x96, 0x00, 11, 0}, 11},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        setElements(entry_, r.elements);
        EXPECT_EQ(hccxCellPowerLimit(entry_), r.limit);
        MIB_BSS_KEY k = entry_->key;
        // The attempt succeeds with each of these beacons, including those that give no limit.
        EXPECT_EQ(run(hCcxHandleAttemptToConnect, HMAC_EV_ATTEMPT_TO_CONNECT, &k, sizeof k), STATUS_SUCCESS);
    }
    // The event still names a BSS that is in the table; it is the missing candidate that makes the
    // attempt fail.
    withTable([&] { mibBssTblUnSetCandidate(mib()->bssTbl); });
    MIB_BSS_KEY k = entry_->key;
    EXPECT_EQ(run(hCcxHandleAttemptToConnect, HMAC_EV_ATTEMPT_TO_CONNECT, &k, sizeof k), STATUS_UNSUCCESSFUL);
}

// ---- Information OIDs -------------------------------------------------------------------------
ULONG ccxU32(const Bytes& b, size_t at) {
    // Copied because the offsets used are not multiples of 4, for instance 18 in the ACU
    // parameters. Nothing checks the range: `at` + 4 must not exceed the buffer's size.
    ULONG v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// The steps share one driver and their order matters: the candidate and active BSS withdrawn for
// the default power levels stay withdrawn until the ACU part sets the active one again.
TEST_F(CcxServiceTest, InformationOids) {
    prepare();
    // Power level {2, min, max} of the candidate's channel.
    Oid level = oid(hccxHandleGetPowerLevel, HMAC_EV_OID_ZELVO_GET_POWER_LEVEL, ZELVO_DEC_GET, Bytes(12, 0xEE));
    ASSERT_EQ(level.status, STATUS_SUCCESS);
    EXPECT_EQ(level.done, 12u);
    EXPECT_EQ(ccxU32(level.buffer, 0), 2u);
    // Compared as signed numbers, since a power in dBm can be below zero. The 0xEE filling shows
    // on the next line that the maximum was really written.
    EXPECT_LE(static_cast<LONG>(ccxU32(level.buffer, 4)), static_cast<LONG>(ccxU32(level.buffer, 8)));
    EXPECT_NE(ccxU32(level.buffer, 8), 0xEEEEEEEEu);
    // One byte short: the call fails and names the size it wants, which is how a caller learns how
    // much to allocate.
    Oid shortLevel = oid(hccxHandleGetPowerLevel, HMAC_EV_OID_ZELVO_GET_POWER_LEVEL, ZELVO_DEC_GET, Bytes(11));
    EXPECT_EQ(shortLevel.status, STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(shortLevel.needed, 12u);
    // Both marks go. The candidate's absence gives the defaults below, the active BSS's absence
    // the failure of the first ACU query.
    withTable([&] { mibBssTblUnSetCandidate(mib()->bssTbl); });
    withTable([&] { mibBssTblUnSetActive(mib()->bssTbl); });
    level = oid(hccxHandleGetPowerLevel, HMAC_EV_OID_ZELVO_GET_POWER_LEVEL, ZELVO_DEC_GET, Bytes(12));
    EXPECT_EQ(ccxU32(level.buffer, 4), 0u) << "no candidate: the defaults";
    EXPECT_EQ(ccxU32(level.buffer, 8), 17u);
    // The version {4, 0, 0}.
    const Oid version = oid(hccxHandleGetCiscoVersion, HMAC_EV_OID_ZELVO_GET_CISCO_VERSION, ZELVO_DEC_GET, Bytes(3, 9));
    // The buffer went in filled with 9, so the two zeros were written by the handler.
    EXPECT_EQ(version.buffer, (Bytes{4, 0, 0}));
    EXPECT_EQ(oid(hccxHandleGetCiscoVersion, HMAC_EV_OID_ZELVO_GET_CISCO_VERSION, ZELVO_DEC_GET, Bytes(2)).needed, 3u);
    // The current power: above 16 answered as 17.
    for (auto [power, answer] : {std::pair<ULONG, ULONG>{20, 17}, {16, 16}, {5, 5}}) {
        // The handler answers from the lower MAC's ordinal: 20 is reported as 17, while 16 is the
        // highest value passed on unchanged.
        setLowerOrdinal(MIB_ORD_TX_POWER_CURRENT, power);
        EXPECT_EQ(ccxU32(oid(hccxHandleGetTxPower, HMAC_EV_OID_ZELVO_GET_CURRENT_POWER, ZELVO_DEC_GET, Bytes(4)).buffer, 0),
                  answer);
    }
    // The client name: 18 bytes, sets only.
    const Oid shortName = oid(hccxHandleMachineNameSet, HMAC_EV_OID_SET_CLIENTNAME_TO_CISCOAP, ZELVO_DEC_SET, Bytes(17));
    EXPECT_EQ(shortName.status, STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(shortName.needed, 18u);
    // The wrong direction and an unknown request type fail with different codes: a query gives
    // STATUS_UNSUCCESSFUL, type 9 gives STATUS_WLAN_BAD_REQUEST.
    EXPECT_EQ(oid(hccxHandleMachineNameSet, HMAC_EV_OID_SET_CLIENTNAME_TO_CISCOAP, ZELVO_DEC_GET, Bytes(18)).status,
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(oid(hccxHandleMachineNameSet, HMAC_EV_OID_SET_CLIENTNAME_TO_CISCOAP, 9, Bytes(18)).status,
              STATUS_WLAN_BAD_REQUEST);
    // The empty list reaches the handler as a null buffer, which has its own status, unlike the
    // 17-byte buffer above.
    EXPECT_EQ(oid(hccxHandleMachineNameSet, HMAC_EV_OID_SET_CLIENTNAME_TO_CISCOAP, ZELVO_DEC_SET, {}).status,
              STATUS_BUFFER_OVERFLOW);
    // A longer buffer is accepted; 18 bytes are taken and reported as done, and the last two are
    // ignored.
    const Oid name = oid(hccxHandleMachineNameSet, HMAC_EV_OID_SET_CLIENTNAME_TO_CISCOAP, ZELVO_DEC_SET, Bytes(20, 'n'));
    EXPECT_EQ(name.status, STATUS_SUCCESS);
    EXPECT_EQ(name.done, 18u);
    // ACU parameters: the active BSS with a CCX version.
    const Oid noActive = oid(hccxHandleGetCiscoAcuParams, HMAC_EV_OID_GET_CISCOACU_PARAMS, ZELVO_DEC_GET, Bytes(50));
    EXPECT_EQ(noActive.status, STATUS_UNSUCCESSFUL);
    withTable([&] { mibBssTblSetActive(mib()->bssTbl, &entry_->key); });
    // An Aironet element of 25 bytes has 13 bytes left from byte 12 on, fewer than the 18 of the
    // answer's name field, so the rest of that field has to come out as zeros.
    setElements(entry_, ccxCat({ccxVendor(3, 4), ccxAironet(25)}));
    MIB_BSS_KEY k = entry_->key;
    // Records the CCX version from the new elements; the ACU query needs it on the active BSS.
    run(hccxHandleBssEntryChange, HMAC_EV_BSS_ENTRY_CHANGED, &k, sizeof k);
    ccx()->element149 = 0x01020304;
    mibOrdTblSet(mib()->ordTbl, MIB_ORD_LINK_SNR, 30);
    // Filled with 0xEE to tell written bytes from untouched ones. The checks read the name at 0,
    // element 149's value at 18, and two signed 16-bit numbers, low byte first, at 38 and 40.
    // `done` is 50 even though the tail is not written.
    const Oid acu = oid(hccxHandleGetCiscoAcuParams, HMAC_EV_OID_GET_CISCOACU_PARAMS, ZELVO_DEC_GET, Bytes(50, 0xEE));
    ASSERT_EQ(acu.status, STATUS_SUCCESS);
    EXPECT_EQ(acu.done, 50u);
    EXPECT_EQ(std::string(acu.buffer.begin(), acu.buffer.begin() + 18), std::string(13, 'A') + std::string(5, '\0'))
        << "only the 13 name bytes the AP's element holds";
    EXPECT_EQ(ccxU32(acu.buffer, 18), 0x01020304u);
    // The entry's stored 45 is 45 - 95 = -50 dBm, and with a signal-to-noise ratio of 30 the noise
    // comes to -80.
    EXPECT_EQ(static_cast<int16_t>(acu.buffer[38] | acu.buffer[39] << 8), -80) << "RSSI -50 minus SNR 30";
    EXPECT_EQ(static_cast<int16_t>(acu.buffer[40] | acu.buffer[41] << 8), -50);
    EXPECT_EQ(acu.buffer[42], 0xEE) << "bytes 42.. not written";
    // This handler reports a short buffer as STATUS_BUFFER_OVERFLOW, where the power level and
    // name handlers use STATUS_WLAN_LENGTH_MISMATCH.
    const Oid shortAcu = oid(hccxHandleGetCiscoAcuParams, HMAC_EV_OID_GET_CISCOACU_PARAMS, ZELVO_DEC_GET, Bytes(49));
    EXPECT_EQ(shortAcu.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(shortAcu.needed, 50u);
    EXPECT_EQ(oid(hccxHandleGetCiscoAcuParams, HMAC_EV_OID_GET_CISCOACU_PARAMS, ZELVO_DEC_SET, Bytes(50)).status,
              STATUS_UNSUCCESSFUL);
    // TSF and the last beacon's time of the active BSS.
    withTable([&] {
        // Each byte of the two numbers is different, so a swapped half or a mix-up of the two
        // fields would show.
        entry_->beaconTsf = 0x1122334455667788ull;
        entry_->updateTime = 0x0102030405060708ull;
    });
    const Oid tsf = oid(hCcxHandleGetSdkTsfEvent, HMAC_EV_OID_ZELVO_CCX_SDK_TSF, ZELVO_DEC_GET, Bytes(8));
    ULONGLONG t = 0;
    std::memcpy(&t, tsf.buffer.data(), 8);
    EXPECT_EQ(t, 0x1122334455667788ull);
    const Oid last = oid(hCcxHandleGetLastBeaconTimeEvent, HMAC_EV_OID_ZELVO_CCX_SDK_LAST_BCN_TIME, ZELVO_DEC_GET, Bytes(8));
    std::memcpy(&t, last.buffer.data(), 8);
    EXPECT_EQ(t, 0x0102030405060708ull);
    // The time value can be queried but not set.
    EXPECT_EQ(oid(hCcxHandleGetSdkTsfEvent, HMAC_EV_OID_ZELVO_CCX_SDK_TSF, ZELVO_DEC_SET, Bytes(8)).status,
              STATUS_WLAN_BAD_REQUEST);
}

// ---- Legacy BSSID-list elements ---------------------------------------------------------------
// A profile {trailing value, key management << 1, pairwise and group nibbles, SSID}.
Bytes ccxProfile(UCHAR k, USHORT p, UCHAR g, const std::string& ssid = "sub") {
    // Byte 0 is the value that ends up in the list's trailing element. Byte 1 holds `k` shifted up
    // by one. The next three bytes hold the 16 bits of `p` followed by the 4 bits of `g`: p =
    // 0x0C18 and g = 3 give 0x00, 0xC1, 0x83. The SSID follows its length byte, so it must be
    // shorter than 256.
    Bytes b{0x42, static_cast<UCHAR>(k << 1), static_cast<UCHAR>(p >> 12), static_cast<UCHAR>(p >> 4),
            static_cast<UCHAR>((p & 0x0F) << 4 | g), static_cast<UCHAR>(ssid.size())};
    b.insert(b.end(), ssid.begin(), ssid.end());
    return b;
}

// The inputs of one profile (key management bits, pairwise bits, group code) and the outputs: the
// privacy flag, the CKIP byte and the elements.
struct CipherRow {
    const char* name;
    UCHAR k;
    USHORT p;
    UCHAR g;
    ULONG privacy;
    UCHAR ckip;
    Bytes elements;
};

TEST(CcxCipherElements, ProfilesBecomeRsnAndWpaElements) {
    const Bytes rsnHead{48};
    // As the rows show, k bits 0x04, 0x08 and 0x20 give the RSN key managements 802.1X, PSK and
    // CCKM, and 0x01, 0x02 and 0x10 the same three for WPA. Pairwise bits 0x400 and 0x800 are TKIP
    // and CCMP for RSN, 0x08 and 0x10 for WPA. With k = 0 no element is made. An RSN body is 2 + 4
    // + 2 + 4 + 2 + 4 = 18 bytes with one suite each and 26 with two pairwise and two key
    // management suites; WPA adds 4 for its OUI and type.
    const std::vector<CipherRow> rows = {
        {"open (0, 1)", 0, 1, 0, 0, 0, {}},
        {"WEP (1, 2)", 0, 2, 1, 1, 0, {}},
        {"(2, 4)", 0, 4, 2, 1, 0, {}},
        {"CKIP group 5", 0, 32, 5, 1, 0x10, {}},
        {"(7, 128)", 0, 128, 7, 1, 0x10, {}},
        {"an invalid pair", 0, 8, 1, 0, 0, {}},
        {"RSN PSK CCMP", 0x08, 0x800, 4, 1, 0,
         {48, 18, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2}},
        {"RSN CCKM and 802.1X, group TKIP, TKIP and CCMP", 0x24, 0xC00, 3, 1, 0,
         {48, 26, 1, 0, 0x00, 0x0F, 0xAC, 2, 2, 0, 0x00, 0x0F, 0xAC, 2, 0x00, 0x0F, 0xAC, 4, 2, 0, 0x00, 0x40, 0x96, 0,
          0x00, 0x0F, 0xAC, 1}},
        {"RSN group code with bit 3", 0x08, 0x800, 0x9, 1, 0,
         {48, 18, 1, 0, 0x00, 0x0F, 0xAC, 0, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2}},
        {"WPA PSK TKIP", 0x02, 0x08, 3, 1, 0,
         {221, 22, 0x00, 0x50, 0xF2, 1, 1, 0, 0x00, 0x50, 0xF2, 2, 1, 0, 0x00, 0x50, 0xF2, 2, 1, 0, 0x00, 0x50, 0xF2, 2}},
        {"WPA CKIP pairwise sets the CKIP byte", 0x01, 0x20, 5, 1, 0x10,
         {221, 22, 0x00, 0x50, 0xF2, 1, 1, 0, 0x00, 0x40, 0x96, 1, 1, 0, 0x00, 0x40, 0x96, 1, 1, 0, 0x00, 0x50, 0xF2, 1}},
        {"WPA group 6 and 7's suites", 0x10, 0x40, 6, 1, 0x10,
         {221, 22, 0x00, 0x50, 0xF2, 1, 1, 0, 0x00, 0x40, 0x96, 0, 1, 0, 0x00, 0x40, 0x96, 0, 1, 0, 0x00, 0x40, 0x96, 0}},
        {"both elements", 0x09, 0x810, 4, 1, 0,
         {48, 18, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2,
          221, 22, 0x00, 0x50, 0xF2, 1, 1, 0, 0x00, 0x50, 0xF2, 4, 1, 0, 0x00, 0x50, 0xF2, 4, 1, 0, 0x00, 0x50, 0xF2, 1}},
    };
    for (const CipherRow& r : rows) {
        SCOPED_TRACE(r.name);
        const Bytes profile = ccxProfile(r.k, r.p, r.g);
        Bytes out(300, 0);
        // `at` is where writing starts and, afterwards, where it ended. The other two start at 9,
        // a value no row expects, so a 0 in the result was really written.
        ULONG at = 0, privacy = 9;
        UCHAR ckip = 9;
        ASSERT_EQ(prvhCcxRsnaAndWpaIeAdd(profile.data(), out.data(), &at, &privacy, &ckip), STATUS_SUCCESS);
        // Cut to the written length, so that a stray or missing byte at the end fails the
        // comparison.
        out.resize(at);
        EXPECT_EQ(out, r.elements);
        EXPECT_EQ(privacy, r.privacy);
        EXPECT_EQ(ckip, r.ckip);
    }
}

// The RSN and WPA elements as tshark reads them, each in a beacon of its own
// (tshark 4.0 calls an RSN element without its optional capabilities field
// malformed once it has read the suites; 802.11-2016 9.4.2.25.1 allows it).
TEST(CcxCipherElements, TsharkReadsTheSuites) {
    REQUIRE_TSHARK();
    const std::string pcap = (std::filesystem::temp_directory_path() / "wvx_ccx_suites.pcap").string();
    Bytes out(300, 0);
    ULONG at = 0, privacy = 0;
    UCHAR ckip = 0;
    // 0x2D is 0x20 + 0x08 + 0x04 for RSN and 0x01 for WPA; 0x0C18 sets the TKIP and CCMP bits of
    // both kinds. Group code 3 is TKIP, suite type 2 in both elements.
    const Bytes profile = ccxProfile(0x2D, 0x0C18, 3);  // RSN CCKM/802.1X/PSK, WPA 802.1X; TKIP and CCMP both
    ASSERT_EQ(prvhCcxRsnaAndWpaIeAdd(profile.data(), out.data(), &at, &privacy, &ckip), STATUS_SUCCESS);
    out.resize(at);
    // The RSN element is written first, so its length byte tells where the WPA element begins. The
    // assertion makes sure that there is something behind it.
    const size_t rsn = out[1] + 2u;
    ASSERT_LT(rsn, out.size());
    {
        // The writer goes out of scope at the end of this block, before tshark opens the file.
        air::PcapWriter w(pcap);
        for (const Bytes& element : {Bytes(out.begin(), out.begin() + static_cast<long>(rsn)),
                                     Bytes(out.begin() + static_cast<long>(rsn), out.end())}) {
            // A minimal beacon: broadcast destination, the access point as transmitter and BSSID,
            // then sequence control (2 bytes), timestamp (8), an interval of 100, capability
            // 0x0011 and the SSID "home". The element under test comes last, so tshark reaches it
            // after a well-formed start.
            Bytes beacon{0x80, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
            beacon.insert(beacon.end(), kCcxAp.begin(), kCcxAp.end());
            beacon.insert(beacon.end(), kCcxAp.begin(), kCcxAp.end());
            beacon.insert(beacon.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0x11, 0, 0, 4, 'h', 'o', 'm', 'e'});
            beacon.insert(beacon.end(), element.begin(), element.end());
            w.write(0, air::RadioInfo{}, beacon);
        }
    }
    // One row for each beacon in file order: columns 0 to 2 are filled for the RSN beacon, 3 to 5
    // for the WPA one, and column 6 is empty unless tshark finds the frame malformed.
    const auto rows = tshark::fields(pcap, {"wlan.rsn.gcs.type", "wlan.rsn.pcs.type", "wlan.rsn.akms.type",
                                            "wlan.wfa.ie.wpa.mcs.type", "wlan.wfa.ie.wpa.ucs.type",
                                            "wlan.wfa.ie.wpa.akms", "_ws.malformed"});
    // Removed before the checks, since a failed ASSERT leaves the test at once and would leave the
    // file behind.
    std::filesystem::remove(pcap);
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(rows[0].size(), 7u);
    ASSERT_EQ(rows[1].size(), 7u);
    EXPECT_EQ(rows[0][0], "2");
    EXPECT_EQ(rows[0][1], "2,4");
    EXPECT_EQ(rows[0][2], "0,1,2") << "CCKM (00-40-96:0), then 802.1X and PSK";
    EXPECT_EQ(rows[1][3], "2");
    EXPECT_EQ(rows[1][4], "2,4");
    // tshark prints this field as one number: 0x0050F201 is 5304833.
    EXPECT_EQ(rows[1][5], "5304833") << "the whole suite 00-50-F2:1";
    EXPECT_EQ(rows[1][6], "") << "the WPA element well formed";
}

TEST_F(CcxServiceTest, BssidListElementsOrderAndLimit) {
    prepare();
    const Bytes rates{1, 4, 0x82, 0x84, 0x8B, 0x96}, ds{3, 1, 6}, tim{5, 4, 0, 1, 0, 0}, erp{42, 1, 0};
    const Bytes rsn{48, 18, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2};
    const Bytes wpa{221, 6, 0x00, 0x50, 0xF2, 1, 1, 0}, wmm{221, 7, 0x00, 0x50, 0xF2, 2, 0, 1, 0};
    const Bytes ccxV = ccxVendor(3, 4), aironet = ccxAironet(20);
    // The order in the beacon differs from the order expected in the list, so a plain copy of the
    // beacon body would fail.
    setElements(entry_, ccxCat({ds, erp, rsn, wpa, wmm, ccxV, aironet, rates, tim}));
    // Reused by the three calls below, so the second one starts from what the first one wrote.
    std::vector<UCHAR> item(2400, 0);
    // The 12 fixed bytes are timestamp (8), interval (2) and capability (2), which puts the
    // capability at offset 10.
    item[NDIS_WLAN_BSSID_EX_FIXED + 10] = 0x11;  // capability: ESS and privacy
    // Goes in as the end of the fixed part and comes out as the end of the last element appended.
    ULONG length = NDIS_WLAN_BSSID_EX_FIXED + 12;
    const Bytes open = ccxProfile(0, 1, 0);
    ASSERT_EQ(hCcxFillBssidListIes(entry_, reinterpret_cast<NDIS_WLAN_BSSID_EX*>(item.data()), open.data(), &length,
                                   2312),
              STATUS_SUCCESS);
    const Bytes got(item.begin() + NDIS_WLAN_BSSID_EX_FIXED + 12, item.begin() + length);
    Bytes ssid{0, 3, 's', 'u', 'b'};
    // The access point's element is expected back with byte 10, the CKIP byte, at 0, because the
    // open profile has no CKIP suite.
    Bytes aironetOut = aironet;
    aironetOut[10] = 0;
    EXPECT_EQ(got, ccxCat({ssid, rates, ds, tim, erp, wmm, ccxV, aironetOut, Bytes{221, 5, 0x00, 0x50, 0xF2, 5, 0x42}}))
        << "the profile's SSID; slot order; no RSN or WPA of the BSS; Aironet after them; the trailing element";
    // The open profile does without privacy, so bit 0x10 is taken out of the capability the BSS
    // announced: 0x11 becomes 0x01. The structure's Privacy member has to agree.
    EXPECT_EQ(item[NDIS_WLAN_BSSID_EX_FIXED + 10], 0x01) << "the privacy bit cleared";
    ULONG privacy = 1;
    std::memcpy(&privacy, item.data() + offsetof(NDIS_WLAN_BSSID_EX, Privacy), 4);
    EXPECT_EQ(privacy, 0u);
    // The CKIP byte follows the profile's group code.
    length = NDIS_WLAN_BSSID_EX_FIXED + 12;
    // Pairwise 32 with group code 5 and no key management: privacy is on and the CKIP byte is
    // 0x10, but there is no RSN or WPA element. The Aironet element therefore stays at the same
    // offset as before.
    const Bytes ckip = ccxProfile(0, 32, 5);
    hCcxFillBssidListIes(entry_, reinterpret_cast<NDIS_WLAN_BSSID_EX*>(item.data()), ckip.data(), &length, 2312);
    const size_t aironetAt = NDIS_WLAN_BSSID_EX_FIXED + 12 + ssid.size() + rates.size() + ds.size() + tim.size() +
                             erp.size() + wmm.size() + ccxV.size();
    EXPECT_EQ(item[aironetAt], 133);
    EXPECT_EQ(item[aironetAt + 10], 0x10);
    // The first call had left 0x01 here, so the privacy bit was set again by this one.
    EXPECT_EQ(item[NDIS_WLAN_BSSID_EX_FIXED + 10], 0x11);
    // Near the 2311 limit: what does not fit is left out whole.
    length = 2311 - 10;
    // Ten bytes are free below 2311. The SSID takes 5; the rates need 6 and are left out; the DS
    // element takes 3; the 2 bytes left hold none of the others. An element that does not fit does
    // not end the list, so later, smaller ones still get in. The 2311 limit holds although the
    // caller allows 2400.
    hCcxFillBssidListIes(entry_, reinterpret_cast<NDIS_WLAN_BSSID_EX*>(item.data()), open.data(), &length, 2400);
    EXPECT_EQ(length, 2311u - 10 + ssid.size() + 3 /* the DS element */);
}

// ---- Link test ----------------------------------------------------------------------------------
class CcxLinkTest : public CcxServiceTest {
protected:
    // A data frame header From-DS: transmitter and source.
    static Bytes header(const Mac& transmitter, const Mac& source, UCHAR flags = 0x02) {
        // A three-address header: frame control 0x08 (data) and the flags byte, the receiver at 4,
        // the transmitter at 10 and the source at 16. In the flags, 0x02 is From-DS, 0x01 To-DS
        // and 0x40 Protected.
        Bytes h(24, 0);
        h[0] = 0x08;
        h[1] = flags;
        std::fill(h.begin() + 4, h.begin() + 10, 0x02);
        std::memcpy(h.data() + 10, transmitter.data(), 6);
        std::memcpy(h.data() + 16, source.data(), 6);
        return h;
    }
    // A link-test request of `length` bytes (IAPP frame), its payload counting up.
    static Bytes request(size_t length, UCHAR subtype = 0x01) {
        // `length` counts the 24-byte IAPP header and must not be below it. The payload byte at
        // offset i has the value i (modulo 256), so a test can tell where a copied byte came from.
        Bytes b(UTIL_IAPP_HEADER, 0);
        utilBuildIAPPHeader(kCcxAp.data(), static_cast<ULONG>(length - UTIL_IAPP_HEADER), 0x41, subtype, nullptr,
                            b.data());
        for (size_t i = UTIL_IAPP_HEADER; i < length; ++i) b.push_back(static_cast<UCHAR>(i));
        return b;
    }
    // Hands the frame to the consumers' event directly, past the data frame handler that would
    // normally recognise it. The default signal of 55 stands for -40 dBm.
    void deliver(const Bytes& head, const Bytes& body, UCHAR signal = 95 - 40) {
        auto frame = std::make_unique<Bytes>(ccxCat({head, body}));
        auto ind = std::make_unique<HMAC_RX_INDICATION>();
        std::memset(ind.get(), 0, sizeof *ind);
        ind->phyInfo.signal = signal;
        MGMT_ACTION_RX_RECORD r{};
        r.indication = ind.get();
        // Header and body are one block on the heap, with `body` pointing behind the header.
        // Moving the unique_ptr into post() does not move the block, so these pointers stay good.
        r.frame = frame->data();
        r.body = frame->data() + head.size();
        r.bodyLength = static_cast<ULONG>(body.size());
        post(HMAC_EV_CCX_FRAME_DATA, r, std::move(frame), std::move(ind));
    }
    // The record posted with its event; the frame and indication kept while the test runs.
    template <typename Record>
    void post(ULONG event, Record& r, std::unique_ptr<Bytes> frame, std::unique_ptr<HMAC_RX_INDICATION> ind) {
        // The record itself is a local of the caller, but the frame and indication it points to
        // are stored for the rest of the test, so they are still there if the driver looks at them
        // when a timer fires. The 5 ms let the work that the event starts finish.
        fpStartFlowWithEvent(ctx_->upperMac, event, 0, &r, sizeof r);
        host_.run(5);
        frames_.push_back(std::move(frame));
        indications_.push_back(std::move(ind));
    }
    // The IAPP frames sent of this type (and subtype, when given).
    static std::vector<CcxSent> sentIapp(UCHAR type, int subtype = -1) {
        // Looks through the data frames recorded since the last clearing. Type and subtype are
        // bytes 10 and 11 of the IAPP header, hence the minimum of 12 bytes; a negative subtype
        // matches whatever is there.
        std::vector<CcxSent> v;
        for (const CcxSent& s : g_ccxData)
            if (s.payload.size() >= 12 && s.payload[10] == type && (subtype < 0 || s.payload[11] == subtype))
                v.push_back(s);
        return v;
    }
    // The link-test answers sent.
    std::vector<CcxSent> answers() const { return sentIapp(0x41); }
    // Keep the delivered frames and indications alive until the fixture is destroyed.
    std::vector<std::unique_ptr<Bytes>> frames_;
    std::vector<std::unique_ptr<HMAC_RX_INDICATION>> indications_;
};

TEST_F(CcxLinkTest, AnswersTheAssociatedApOnly) {
    prepare();
    setLowerOrdinal(MIB_ORD_LINK_TEST_RETRIES, 3);
    // An answer goes out when the lower MAC's count has caught up with the service's own, that is,
    // when the previous answer has left. Setting the two equal stands for that, and has to be
    // repeated after each answer before the next one can be expected.
    setLowerOrdinal(MIB_ORD_LINK_TEST_COUNT, ccx()->linkTestCount);
    deliver(header(kCcxAp, kCcxAp), request(100));
    auto a = answers();
    ASSERT_EQ(a.size(), 1u);
    // The answer goes back to the access point and, as checked below, has the length of the
    // request.
    EXPECT_EQ(a[0].destination, Bytes(kCcxAp.begin(), kCcxAp.end()));
    EXPECT_EQ(a[0].flags, 0x4Cu);
    const Bytes& p = a[0].payload;
    ASSERT_EQ(p.size(), 100u);
    EXPECT_EQ(p[11], 0x81);
    EXPECT_EQ(Bytes(p.begin() + 12, p.begin() + 18), Bytes(kCcxAp.begin(), kCcxAp.end())) << "IAPP destination";
    // The IAPP length is stored high byte first and does not count the 8 bytes of the SNAP header
    // before it, so 100 bytes give 92.
    EXPECT_EQ((p[8] << 8 | p[9]), 100 - 8) << "IAPP length";
    // The number in the answer is the count after it was raised for this answer, stored high byte
    // first.
    const USHORT number = ccx()->linkTestCount;
    EXPECT_EQ((p[24] << 8 | p[25]), number);
    EXPECT_EQ(p[24 + 8], 3) << "the last link test's retries";
    // The indication's 55 is reported as 95 - 55 = 40, the signal in dBm without its sign.
    EXPECT_EQ(p[24 + 9], 40) << "95 - stored RSSI";
    // Byte 26 of the request held 26, so the answer takes over the payload bytes it does not fill
    // in itself.
    EXPECT_EQ(p[24 + 2], 26) << "the rest copied";
    // The previous answer not out yet: no answer.
    deliver(header(kCcxAp, kCcxAp), request(100));
    // The count was raised by the first answer while the ordinal still has the old value, so the
    // second request is dropped.
    EXPECT_EQ(answers().size(), 1u);
    // Counted out: answered; 2312 bytes give 2304.
    setLowerOrdinal(MIB_ORD_LINK_TEST_COUNT, ccx()->linkTestCount);
    // Longer than an answer may be: it is cut to 2304 bytes, and the IAPP length follows the cut
    // size, not the request's.
    deliver(header(kCcxAp, kCcxAp), request(2312));
    a = answers();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[1].payload.size(), 2304u);
    EXPECT_EQ((a[1].payload[8] << 8 | a[1].payload[9]), 2304 - 8);
    // Counted out once more, so that a request ignored below is ignored for its own reason and not
    // because an answer is still pending.
    setLowerOrdinal(MIB_ORD_LINK_TEST_COUNT, ccx()->linkTestCount);
    // Not for the link test, or not from the AP: ignored.
    struct Spoof {
        const char* name;
        Bytes head, body;
    };
    // Each frame breaks one condition. In the second, the transmitter is the access point but the
    // source is another station, so both addresses have to match. 35 bytes is one less than the
    // shortest request; flags 0x01 mark a frame towards the access point.
    const std::vector<Spoof> spoofs = {
        {"another transmitter", header(kCcxOther, kCcxOther), request(100)},
        {"relayed by the AP from another station", header(kCcxAp, kCcxOther), request(100)},
        {"not From-DS", header(kCcxAp, kCcxAp, 0x01), request(100)},
        {"35 bytes", header(kCcxAp, kCcxAp), request(35)},
        {"a response", header(kCcxAp, kCcxAp), request(100, 0x81)},
    };
    for (const Spoof& s : spoofs) {
        SCOPED_TRACE(s.name);
        deliver(s.head, s.body);
        EXPECT_EQ(answers().size(), 2u);
    }
    // The access point's request is well formed and the count is even, so the feature bit alone
    // keeps the answer back.
    ccx()->featureSet = CCX_FEATURE_NO_LINK_TEST;
    deliver(header(kCcxAp, kCcxAp), request(100));
    EXPECT_EQ(answers().size(), 2u) << "feature bit 0x1000";
    ccx()->featureSet = 0;
    // Protected link: only a protected request.
    withTable([&] { entry_->unicastCipher = 4; });
    deliver(header(kCcxAp, kCcxAp), request(100));
    EXPECT_EQ(answers().size(), 2u);
    // 0x42 is From-DS with the Protected bit. With a unicast cipher set on the entry, the same
    // request without that bit was dropped just before.
    deliver(header(kCcxAp, kCcxAp, 0x42), request(100));
    EXPECT_EQ(answers().size(), 3u);
}

TEST_F(CcxLinkTest, SdkModeAnswersAfterOneSecondUnlessTheSdkDoes) {
    // SDK mode comes from the registry, so it has to be given before the driver starts.
    prepare({{"CcxSdkActive", 1}});
    ASSERT_EQ(ccx()->sdkActive, 1u);
    setLowerOrdinal(MIB_ORD_LINK_TEST_COUNT, ccx()->linkTestCount);
    deliver(header(kCcxAp, kCcxAp), request(100));
    // With the 5 ms of the delivery this stops short of the one second the application has to
    // answer; the 200 ms further down go past it.
    host_.run(900);
    EXPECT_TRUE(answers().empty());
    host_.run(200);
    auto a = answers();
    ASSERT_EQ(a.size(), 1u);
    // The request had 100 bytes; the late answer has the 36 of the shortest link test.
    EXPECT_EQ(a[0].payload.size(), 36u) << "answered from the deferred record";
    // The SDK's own answer cancels the driver's.
    setLowerOrdinal(MIB_ORD_LINK_TEST_COUNT, ccx()->linkTestCount);
    deliver(header(kCcxAp, kCcxAp), request(100));
    // The packet is a 12-byte head, with the TID in byte 0 and the frame's length in bytes 8 to
    // 11, followed by the 802.11 frame.
    Bytes packet(12, 0);
    packet[0] = 5;  // TID
    // Built as an application would send it: To-DS and, written over the filler at offset 4, the
    // access point as receiver. Behind it comes a 60-byte link test with subtype 0x81, the answer.
    Bytes frame = header(kCcxAp, kCcxAp, 0x01);
    std::memcpy(frame.data() + 4, kCcxAp.data(), 6);
    frame = ccxCat({frame, request(60, 0x81)});
    const ULONG l = static_cast<ULONG>(frame.size());
    std::memcpy(packet.data() + 8, &l, 4);
    packet = ccxCat({packet, frame});
    const USHORT before = ccx()->linkTestCount;
    ASSERT_EQ(oid(hccxHandleCcxSet, HMAC_EV_OID_ZELVO_CCX_SDK_SEND_PACKET, ZELVO_DEC_SET, packet).status, STATUS_SUCCESS);
    // Sending the application's answer raises the same count as one of the driver's own.
    EXPECT_EQ(ccx()->linkTestCount, before + 1);
    // Longer than the one-second wait, so an answer of the driver that had not been cancelled
    // would have appeared by now.
    host_.run(1500);
    a = answers();
    ASSERT_EQ(a.size(), 2u) << "the SDK's answer only";
    // The TID from byte 0 ends up in bits 13 and up of the flags.
    EXPECT_EQ(a[1].flags, 0x1008u | 0x44u | 5u << 13);
    EXPECT_EQ(a[1].payload.size(), 60u);
    // Override bit 0x1000: the SDK answers, the driver never.
    ccx()->sdkOverride = CCX_SDK_OVERRIDE_LINK_TEST;
    deliver(header(kCcxAp, kCcxAp), request(100));
    host_.run(1500);
    EXPECT_EQ(answers().size(), 2u);
}

// ---- SDK packets --------------------------------------------------------------------------------
TEST_F(CcxServiceTest, SdkPackets) {
    prepare();
    // One packet: its frame control, the header size that follows from it, the receiver, and how
    // far the stated length L is off the real one.
    struct Row {
        const char* name;
        USHORT fc;
        size_t header;
        Mac address1;
        int lengthDelta;  // added to L
        NTSTATUS status;
    };
    // The header size follows from the frame control: 24 bytes, 6 more for the fourth address when
    // both DS bits are set, 2 for QoS and 4 more when a QoS frame has Order set. All three give 24
    // + 6 + 2 + 4 = 36.
    const std::vector<Row> rows = {
        {"data", 0x0108, 24, kCcxAp, 0, STATUS_SUCCESS},
        {"both DS bits", 0x0308, 30, kCcxAp, 0, STATUS_SUCCESS},
        {"QoS data", 0x0188, 26, kCcxAp, 0, STATUS_SUCCESS},
        {"QoS data with Order", 0x8188, 30, kCcxAp, 0, STATUS_SUCCESS},
        {"both DS, QoS, Order", 0x8388, 36, kCcxAp, 0, STATUS_SUCCESS},
        {"another station", 0x0108, 24, kCcxOther, 0, STATUS_UNSUCCESSFUL},
        {"L beyond the buffer", 0x0108, 24, kCcxAp, 1, STATUS_UNSUCCESSFUL},
        {"L below the QoS header", 0x0188, 26, kCcxAp, -20, static_cast<NTSTATUS>(0xC0010015u)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        g_ccxData.clear();
        // Ten payload bytes behind the header. If the handler took a different header size, the
        // recorded payload would not be ten bytes long.
        Bytes frame(r.header + 10, 0x5A);
        // The frame control goes out low byte first: 0x0108 is 0x08 (data), then 0x01 (To-DS).
        frame[0] = static_cast<UCHAR>(r.fc);
        frame[1] = static_cast<UCHAR>(r.fc >> 8);
        std::memcpy(frame.data() + 4, r.address1.data(), 6);
        Bytes packet(12, 0);
        packet[0] = 0x13;  // TID 3 (the high bits ignored)
        // With 10 payload bytes a 24-byte header gives L = 34, and 35 is one more than the buffer
        // holds. In the last row 36 - 20 = 16 is less than the 26 bytes of a QoS header.
        const ULONG l = static_cast<ULONG>(static_cast<int>(frame.size()) + r.lengthDelta);
        std::memcpy(packet.data() + 8, &l, 4);
        packet = ccxCat({packet, frame});
        EXPECT_EQ(oid(hccxHandleCcxSet, HMAC_EV_OID_ZELVO_CCX_SDK_SEND_PACKET, ZELVO_DEC_SET, packet).status, r.status);
        if (r.status != STATUS_SUCCESS) {
            // A refused packet must not have been sent in part either.
            EXPECT_TRUE(g_ccxData.empty());
            continue;
        }
        ASSERT_EQ(g_ccxData.size(), 1u);
        EXPECT_EQ(g_ccxData[0].payload, Bytes(10, 0x5A)) << "the payload after a header of " << r.header;
        EXPECT_EQ(g_ccxData[0].flags, 0x1008u | 3u << 13);
        EXPECT_EQ(g_ccxData[0].destination, Bytes(kCcxAp.begin(), kCcxAp.end()));
    }
    // Queries do nothing; no active BSS: nothing sent, success.
    EXPECT_EQ(oid(hccxHandleCcxSet, HMAC_EV_OID_ZELVO_CCX_SDK_SEND_PACKET, ZELVO_DEC_GET, Bytes(4)).status, STATUS_SUCCESS);
}

// ---- Received IAPP frames ------------------------------------------------------------------------
std::vector<Bytes> g_ccxFrameData;
// Copies the body of what the data frame handler passes on to the event's consumers. Its list is
// not part of SetUp, so the test that uses it clears it.
NTSTATUS ccxRecordFrameData(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    const auto* r = static_cast<const MGMT_ACTION_RX_RECORD*>(e->payload);
    if (r != nullptr && e->length >= sizeof *r) g_ccxFrameData.emplace_back(r->body, r->body + r->bodyLength);
    return STATUS_SUCCESS;
}

TEST_F(CcxServiceTest, ReceivedIappFramesGoToTheConsumersAndTheSdk) {
    prepare();
    g_ccxFrameData.clear();
    fpRegisterEvent(ctx_->upperMac, HMAC_EV_CCX_FRAME_DATA, kRecorder, ccxRecordFrameData);
    ccx()->featureSet = CCX_FEATURE_NO_LINK_TEST;
    Bytes iapp(UTIL_IAPP_HEADER, 0);
    utilBuildIAPPHeader(kCcxAp.data(), 4, 0x32, 0x01, nullptr, iapp.data());
    iapp.insert(iapp.end(), {1, 2, 3, 4});
    struct Row {
        const char* name;
        Bytes head;
        Bytes body;
        bool iapp;
    };
    // Headers of three sizes, 26, 24 and 30 bytes. The body the consumers get has to start right
    // behind each of them.
    Bytes qos(26, 0), plain(24, 0), fourAddress(30, 0);
    qos[0] = 0x88;
    plain[0] = 0x08;
    fourAddress[0] = 0x08;
    fourAddress[1] = 0x03;
    Bytes notSnap = iapp;
    // Byte 5 is the last OUI byte of the SNAP header (0x96), so the frame is no longer recognised
    // as IAPP.
    notSnap[5] = 0x41;
    // The last row ends after 23 bytes, one less than the IAPP header.
    const std::vector<Row> rows = {
        {"data", plain, iapp, true},
        {"QoS data", qos, iapp, true},
        {"four addresses", fourAddress, iapp, true},
        {"another SNAP", plain, notSnap, false},
        {"shorter than the IAPP header", plain, Bytes(iapp.begin(), iapp.begin() + 23), false},
    };
    // The consumers get the frame in both passes; the indication to the application is added when
    // SDK mode is on.
    for (ULONG sdk : {0u, 1u}) {
        ccx()->sdkActive = sdk;
        for (const Row& r : rows) {
            SCOPED_TRACE(r.name);
            g_ccxFrameData.clear();
            sim::clear_status_indications();
            Bytes frame = ccxCat({r.head, r.body});
            // Set on the joined copy, so the heads in the table stay as they are and the To-DS and
            // From-DS bits are kept: 0x03 becomes 0x07.
            frame[1] |= 0x04;  // More Fragments
            HRX_FRAME_RECORD rec{nullptr, frame.data(), static_cast<ULONG>(frame.size())};
            ASSERT_EQ(run(hccxHandleRxDataFrame, HMAC_EV_RX_DATA_FRAME, &rec, sizeof rec), STATUS_SUCCESS);
            ASSERT_EQ(g_ccxFrameData.size(), r.iapp ? 1u : 0u);
            if (r.iapp) {
                EXPECT_EQ(g_ccxFrameData[0], iapp);
            }
            const auto forwarded = privateIndications(ZELVO_EVENT_CCX_SDK_IAPP_PACKET_RECEIVED);
            ASSERT_EQ(forwarded.size(), r.iapp && sdk == 1 ? 1u : 0u);
            if (forwarded.empty()) continue;
            const Bytes& f = forwarded[0];
            // The indication adds 55 bytes to the frame: 48 before it, with the fragment mark at
            // 40 and the length at 44, and 7 behind it. The frame is passed on with its 802.11
            // header, unlike the body the consumers see.
            ASSERT_EQ(f.size(), PROPRIETARY_INDICATION_HEAD + frame.size() + 55);
            EXPECT_EQ(ccxU32(f, PROPRIETARY_INDICATION_HEAD + 40), 8191u) << "More Fragments";
            EXPECT_EQ(ccxU32(f, PROPRIETARY_INDICATION_HEAD + 44), frame.size());
            EXPECT_EQ(Bytes(f.begin() + PROPRIETARY_INDICATION_HEAD + 48,
                            f.begin() + PROPRIETARY_INDICATION_HEAD + 48 + static_cast<long>(frame.size())),
                      frame);
        }
    }
    // One byte less than the record: the handler has to refuse it before it reads the frame
    // pointer.
    HRX_FRAME_RECORD bad{};
    EXPECT_EQ(run(hccxHandleRxDataFrame, HMAC_EV_RX_DATA_FRAME, &bad, sizeof bad - 1), STATUS_UNSUCCESSFUL);
}

// ---- Keep-alive -----------------------------------------------------------------------------------
TEST_F(CcxServiceTest, KeepAliveNullFramesWhenIdle) {
    prepare();
    const Bytes bssid(kCcxAp.begin(), kCcxAp.end());
    // The null frames are addressed to this stored address, which the test sets itself because no
    // real association took place.
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_CNCT_MAC_ADDRESS, 6, bssid.data()), STATUS_SUCCESS);
    setLowerOrdinal(MIB_ORD_KEEP_ALIVE_PERIOD, 10);
    // Raised as an event and not called as one handler, so whatever the driver does after an
    // association is done here too.
    ASSERT_EQ(fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_ASSOCIATION_SUCCESS, 0, nullptr, 0), STATUS_SUCCESS);
    for (int s = 0; s < 30; ++s) {
        // The link is marked idle again before each second, so the count of idle seconds can go
        // on. 30 idle seconds at a period of 10 give three frames.
        mibOrdTblSet(mib()->ordTbl, MIB_ORD_LINK_ACTIVITY, 0);
        host_.run(1000);
    }
    ASSERT_EQ(g_ccxNulls.size(), 3u) << "one every 10 s";
    EXPECT_EQ(g_ccxNulls[0], bssid);
    // Traffic every few seconds resets the count.
    g_ccxNulls.clear();
    for (int s = 0; s < 30; ++s) {
        // Activity at seconds 0, 7, 14, 21 and 28 leaves at most six quiet seconds in a row, fewer
        // than the period of 10, so no frame is due.
        mibOrdTblSet(mib()->ordTbl, MIB_ORD_LINK_ACTIVITY, s % 7 == 0 ? 1 : 0);
        host_.run(1000);
    }
    EXPECT_TRUE(g_ccxNulls.empty());
    // The refresh query: one byte, 255 for 300.
    setLowerOrdinal(MIB_ORD_KEEP_ALIVE_PERIOD, 300);
    // The period does not fit the answer's single byte. It is held at 255; cutting 300 to its low
    // byte would give 44.
    const Oid refresh = oid(hccxHandleCcxKeepAliveRefreshEvent, HMAC_EV_OID_ZELVO_CCX_SDK_KEEP_ALIVE_REFRESH,
                            ZELVO_DEC_GET, Bytes(1));
    EXPECT_EQ(refresh.buffer, Bytes{255});
    EXPECT_EQ(oid(hccxHandleCcxKeepAliveRefreshEvent, HMAC_EV_OID_ZELVO_CCX_SDK_KEEP_ALIVE_REFRESH, ZELVO_DEC_GET, {})
                  .needed,
              1u);
    // A refresh set to 2 s: a null frame each 2 s.
    ASSERT_EQ(oid(hccxHandleCcxKeepAliveRefreshEvent, HMAC_EV_OID_ZELVO_CCX_SDK_KEEP_ALIVE_REFRESH, ZELVO_DEC_SET,
                  Bytes{2})
                  .status,
              STATUS_SUCCESS);
    // The set changes the same ordinal that an association response writes, so a later association
    // replaces it.
    EXPECT_EQ(lowerOrdinal(MIB_ORD_KEEP_ALIVE_PERIOD), 2u);
    g_ccxNulls.clear();
    // Six idle seconds at a period of 2 make three frames.
    for (int s = 0; s < 6; ++s) {
        mibOrdTblSet(mib()->ordTbl, MIB_ORD_LINK_ACTIVITY, 0);
        host_.run(1000);
    }
    EXPECT_EQ(g_ccxNulls.size(), 3u);
    // The TX filter mode stops it.
    ULONG on = 1;
    Bytes mode(4);
    std::memcpy(mode.data(), &on, 4);
    // The mode is a 32-bit value; three bytes are refused and four asked for.
    EXPECT_EQ(oid(hCcxHandleOidSvTxFilterMode, HMAC_EV_OID_SV_TX_FILTER_MODE, ZELVO_DEC_SET, Bytes(3)).needed, 4u);
    ASSERT_EQ(oid(hCcxHandleOidSvTxFilterMode, HMAC_EV_OID_SV_TX_FILTER_MODE, ZELVO_DEC_SET, mode).status,
              STATUS_SUCCESS);
    // Cleared after the mode is on, so what is counted belongs to the filter mode. The same six
    // seconds gave three frames just before.
    g_ccxNulls.clear();
    for (int s = 0; s < 6; ++s) {
        mibOrdTblSet(mib()->ordTbl, MIB_ORD_LINK_ACTIVITY, 0);
        host_.run(1000);
    }
    EXPECT_TRUE(g_ccxNulls.empty());
}

}  // namespace

// ---- Radio measurement (the hMacCcxS36 service) ------------------------------------------------
namespace {

TEST(CcxRadioMeasurementArithmetic, BusyFractionDensitiesAndDuration) {
    struct Busy {
        const char* name;
        ULONGLONG first, second;
        ULONG clockA, clockB, duration;
        UCHAR want;
    };
    // A window of 10 TU is 10240 us; the counts are in clock ticks (clock x us).
    const Busy rows[] = {
        {"idle", 0, 0, 40, 40, 10, 0},
        {"all busy", 40ull * 10240, 0, 40, 40, 10, 255},
        {"half busy", 20ull * 10240, 0, 40, 40, 10, 127},
        {"busy longer than the window clamps", 80ull * 10240, 0, 40, 40, 10, 255},
        {"no window", 5, 0, 40, 40, 0, 0},
        {"no clock", 5, 0, 0, 40, 10, 0},
        // 255 x busy passes 32 bits: the products are 64-bit.
        {"a long window at a fast clock", 88ull * 1024 * 1000 / 2, 0, 88, 88, 1000, 127},
    };
    for (const Busy& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(hCcxS36BusyFraction(r.first, r.second, r.clockA, r.clockB, r.duration), r.want);
    }
    // Densities: of 255 in all, none without samples.
    const ULONG a[8] = {10, 0, 30, 0, 0, 60, 0, 0}, none[8] = {};
    UCHAR d[8];
    hCcxS36Densities(a, none, 1, d);
    unsigned sum = 0;
    for (UCHAR v : d) sum += v;
    EXPECT_GE(sum, 253u);
    EXPECT_LE(sum, 255u);
    EXPECT_EQ(d[1], 0);
    EXPECT_GT(d[5], d[2]);
    // With no samples at all the total is 0; the result has to be eight zeros and not a division
    // by that total.
    hCcxS36Densities(none, none, 1, d);
    for (UCHAR v : d) EXPECT_EQ(v, 0);
    // Durations in TU, across a wrap of the TSF's low word once.
    EXPECT_EQ(hCcxS36MeasuredDuration(1024, 1024 + 50 * 1024), 50u);
    // The end wraps to 0x4C00, which is below the start. The 32-bit difference is still 20 x 1024,
    // so the duration comes out as 20.
    EXPECT_EQ(hCcxS36MeasuredDuration(0xFFFFFC00u, 0xFFFFFC00u + 20 * 1024), 20u);
}

}  // namespace

// Runs requests through the receive path into the measurement service and takes the reports apart.
// The lower MAC has no firmware behind it here, so tests use requests that are answered at once or
// supply the measurement's result themselves.
class CcxRadioMeasurementTest : public CcxLinkTest {
protected:
    // Does what prepare() does and then puts the service into the state of a station on channel 6,
    // so tests call this instead of prepare().
    void prepareMeasuring(const std::vector<std::pair<const char*, uint32_t>>& registry = {}) {
        prepare(registry);
        s36_ = ccxS36Context(fpGetServiceByName(ctx_->upperMac, CCXS36_SERVICE_NAME));
        ASSERT_NE(s36_, nullptr);
        // Set by hand, as no association has filled them in. The request tests rest on them:
        // channel 6 counts as the station's own, channel 1 as off channel, and the DTIM interval
        // of 300 limits how long it may be away.
        s36_->servingBand = 0;
        s36_->servingChannel = 6;
        s36_->beaconInterval = 100;
        s36_->dtimInterval = 300;
        // In this ordinal 0 means connected; RequestsRefusedOrAnsweredAtOnce writes 1 for a
        // station that is not associated.
        mibOrdTblSet(mib()->ordTbl, MIB_ORD_MEDIA_CONNECT_STATUS, 0);
    }
    // One request element {id 38, length 8, token, mode, type, channel, scan mode, duration}.
    static Bytes element(USHORT token, UCHAR mode, UCHAR type, UCHAR channel, UCHAR scan, USHORT duration) {
        // Length 8 counts what follows the id and length fields, so an element takes 12 bytes. The
        // 16-bit numbers are low byte first, unlike the IAPP header's own.
        return {38, 0, 8, 0, static_cast<UCHAR>(token), static_cast<UCHAR>(token >> 8), mode, type, channel, scan,
                static_cast<UCHAR>(duration), static_cast<UCHAR>(duration >> 8)};
    }
    // An IAPP radio measurement request: dialog token 0x1234, delay and offset, the elements.
    static Bytes measureRequest(const Bytes& elements, UCHAR delay = 1, UCHAR offset = 0) {
        // The payload length given to the header is the 4 bytes of token, delay and offset plus
        // the elements.
        Bytes b(UTIL_IAPP_HEADER, 0);
        utilBuildIAPPHeader(kCcxAp.data(), static_cast<ULONG>(4 + elements.size()), 0x32, 0x01, nullptr, b.data());
        b.insert(b.end(), {0x34, 0x12, delay, offset});
        b.insert(b.end(), elements.begin(), elements.end());
        return b;
    }
    // A received data frame through the upper MAC's receive event.
    void receive(const Bytes& head, const Bytes& body) {
        // Starts one stage earlier than deliver(): the data frame event makes the CCX service
        // recognise the IAPP frame and pass it on, and the measurement service gets it from there.
        auto frame = std::make_unique<Bytes>(ccxCat({head, body}));
        auto ind = std::make_unique<HMAC_RX_INDICATION>();
        std::memset(ind.get(), 0, sizeof *ind);
        ind->phyInfo.signal = 95 - 40;
        ind->phyInfo.timeStamp[0] = 0x100000;
        HRX_FRAME_RECORD r{ind.get(), frame->data(), static_cast<ULONG>(frame->size())};
        post(HMAC_EV_RX_DATA_FRAME, r, std::move(frame), std::move(ind));
    }
    // The radio measurement reports sent.
    std::vector<CcxSent> reports() const { return sentIapp(0x32, 0x81); }
    // One element of a report, taken apart by elements().
    struct Element {
        USHORT token;
        UCHAR mode, type;
        Bytes body;
    };
    // The elements start at 26, behind the 24-byte IAPP header and the dialog token. An element's
    // length counts from its token on: with length 4 the body is empty and the next element is 8
    // bytes further. A length below 4 or past the frame ends the walk with a failure, since the
    // body's range would be invalid.
    static std::vector<Element> elements(const Bytes& p) {
        std::vector<Element> v;
        for (size_t at = 26; at + 8 <= p.size();) {
            const size_t length = p[at + 2] | p[at + 3] << 8;
            EXPECT_EQ(p[at] | p[at + 1] << 8, 39);
            if (at + 4 + length > p.size() || length < 4) {
                ADD_FAILURE() << "report element past the frame";
                break;
            }
            v.push_back({static_cast<USHORT>(p[at + 4] | p[at + 5] << 8), p[at + 6], p[at + 7],
                         Bytes(p.begin() + at + 8, p.begin() + at + 4 + length)});
            at += 4 + length;
        }
        return v;
    }
    CCXS36_CONTEXT* s36_ = nullptr;
};

TEST_F(CcxRadioMeasurementTest, RequestsRefusedOrAnsweredAtOnce) {
    prepareMeasuring();
    // Shortens the frame from its end, which leaves the last element's length field promising more
    // than is there.
    const auto cut = [](Bytes b, size_t n) {
        b.resize(b.size() - n);
        return b;
    };
    struct Row {
        const char* name;
        Bytes request;
        bool mediaConnected;
        int reportMode;  // -1 no report
        UCHAR reportType;
    };
    // Mode 0x04 means refused and 0x02 not capable; with -1 the request draws no report. The
    // limits are each exceeded alone: 510 TU is over 500, delay 127 is over 126, and 295 TU off
    // channel is too long although it is below the DTIM interval of 300.
    const std::vector<Row> rows = {
        {"off channel longer than 500 TU", measureRequest(element(7, 0, 1, 1, 0, 510)), true, 0x04, 1},
        {"off channel, the DTIM interval too short", measureRequest(element(7, 0, 2, 1, 0, 295)), true, 0x04, 2},
        {"activation delay above 126", measureRequest(element(7, 0, 1, 6, 0, 50), 127), true, 0x04, 1},
        {"duration 0", measureRequest(element(7, 0, 1, 6, 0, 0)), true, 0x04, 1},
        {"a channel the adapter has not", measureRequest(element(7, 0, 1, 200, 0, 50)), true, 0x02, 1},
        {"type 9", measureRequest(element(7, 0, 9, 6, 0, 50)), true, 0x02, 9},
        {"not associated: refused", measureRequest(element(7, 0, 1, 6, 0, 50)), false, 0x04, 1},
        {"an unknown type: ignored", measureRequest(element(7, 0, 5, 6, 0, 50)), true, -1, 0},
        {"a beacon scan mode above 2: ignored", measureRequest(element(7, 0, 3, 6, 3, 50)), true, -1, 0},
        {"an element past the frame", cut(measureRequest(element(7, 0, 1, 1, 0, 510)), 3), true, -1, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        g_ccxData.clear();
        mibOrdTblSet(mib()->ordTbl, MIB_ORD_MEDIA_CONNECT_STATUS, r.mediaConnected ? 0 : 1);
        Bytes request = r.request;
        if (r.request.size() >= 10) {
            // The IAPP length is made to match the frame's real size, so the cut frame of 37 bytes
            // says 29. It is then refused for its overlong element and not for a header that
            // disagrees. For the uncut requests the value does not change.
            const size_t iapp = request.size() - 8;
            request[8] = static_cast<UCHAR>(iapp >> 8);
            request[9] = static_cast<UCHAR>(iapp);
        }
        receive(header(kCcxAp, kCcxAp), request);
        const auto sent = reports();
        // For an ignored request there is no report to take apart.
        if (r.reportMode < 0) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].destination, Bytes(kCcxAp.begin(), kCcxAp.end()));
        const Bytes& p = sent[0].payload;
        EXPECT_EQ((p[8] << 8 | p[9]), static_cast<int>(p.size()) - 8) << "IAPP length";
        EXPECT_EQ(p[24] | p[25] << 8, 0x1234) << "dialog token";
        const auto e = elements(p);
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].token, 7);
        EXPECT_EQ(e[0].mode, r.reportMode);
        EXPECT_EQ(e[0].type, r.reportType);
        EXPECT_TRUE(e[0].body.empty());
        if (r.reportType == 9) {
            // 24 bytes of header, 2 of dialog token and 8 for one element without a body.
            EXPECT_EQ(p.size(), 34u);
        }
    }
}

TEST_F(CcxRadioMeasurementTest, BeaconTableAnsweredFromTheBssTable) {
    prepareMeasuring();
    setElements(entry_, ccxCat({Bytes{1, 2, 0x82, 0x84}, Bytes{3, 1, 6}, Bytes{5, 4, 0, 1, 0, 0},
                                Bytes{221, 6, 0x00, 0x40, 0x96, 0x01, 0x01, 0x00}}));
    withTable([&] {
        // Twelve different bytes in a row, so a shift of timestamp, interval or capability in the
        // report would show.
        for (size_t i = 0; i < 12; ++i) entry_->fixedFields[i] = static_cast<UCHAR>(0xA0 + i);
    });
    // Scan mode 2 asks for what the BSS table already knows, so nothing is measured and the answer
    // comes at once. The duration of 0, which gets a channel load request refused, is accepted
    // here.
    receive(header(kCcxAp, kCcxAp), measureRequest(element(9, 0, 3, 6, 2, 0)));
    const auto sent = reports();
    ASSERT_EQ(sent.size(), 1u);
    const auto e = elements(sent[0].payload);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].token, 9);
    EXPECT_EQ(e[0].type, 3);
    EXPECT_EQ(e[0].mode, 0);
    const Bytes& b = e[0].body;
    // The checks rely on this layout: channel at 0, duration at 2, BSSID at 6, the beacon's 12
    // fixed bytes at 16 and its elements from 28 on.
    ASSERT_GE(b.size(), 28u);
    EXPECT_EQ(b[0], 6) << "channel";
    EXPECT_EQ(b[2] | b[3] << 8, 0) << "a table answer has no duration";
    EXPECT_EQ(Bytes(b.begin() + 6, b.begin() + 12), Bytes(kCcxAp.begin(), kCcxAp.end()));
    EXPECT_EQ(Bytes(b.begin() + 16, b.begin() + 28), Bytes({0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8,
                                                            0xA9, 0xAA, 0xAB}))
        << "timestamp, interval, capability";
    // The elements: SSID, rates, DS, TIM cut to 6 bytes... and the capability element.
    const Bytes elementsPart(b.begin() + 28, b.end());
    // The SSID element is not among those given to the entry above; it carries the name from the
    // entry's key.
    const Bytes want = ccxCat({Bytes{0, 4, 'h', 'o', 'm', 'e'}, Bytes{1, 2, 0x82, 0x84}, Bytes{3, 1, 6},
                               Bytes{5, 4, 0, 1, 0, 0}, Bytes{221, 6, 0x00, 0x40, 0x96, 0x01, 0x01, 0x00}});
    EXPECT_EQ(elementsPart, want);
}

TEST_F(CcxRadioMeasurementTest, OnlyTheAssociatedApsRequestsAndOnlyWhileOn) {
    prepareMeasuring();
    // Off channel and too long, so it is refused with a report at once. That makes an accepted
    // request visible without a measurement, and silence means the frame was dropped.
    const Bytes request = measureRequest(element(7, 0, 1, 1, 0, 510));
    receive(header(kCcxOther, kCcxOther), request);
    receive(header(kCcxAp, kCcxOther), request);
    EXPECT_TRUE(reports().empty()) << "another station's request moves nothing";
    receive(header(kCcxAp, kCcxAp), request);
    EXPECT_EQ(reports().size(), 1u);
    // Off through the OID: nothing.
    UCHAR off = 0;
    ULONG done = 0, needed = 0;
    OID_REQUEST_BLOCK r{};
    r.oid = OID_ZELVO_CISCO_RADIO_MEASURMENTS;
    r.buffer = &off;
    r.length = sizeof(ULONG);
    // The handler reads a full ULONG; zero switches the measurements off.
    ULONG word = 0;
    r.buffer = &word;
    r.bytesDone = &done;
    r.bytesNeeded = &needed;
    r.requestType = ZELVO_NDIS_SET;
    ASSERT_EQ(step([&](CURRENT_FLOW* flow) {
                  FP_EVENT e{HMAC_EV_OID_ZELVO_CISCO_RADIO_MEASURMENTS, 0, &r, sizeof r, nullptr};
                  return hCcxS36HandleEvtOidCiscoRadioMeasurments(&s36_->header, flow, &e);
              }),
              STATUS_SUCCESS);
    EXPECT_EQ(s36_->enabled, 0u);
    receive(header(kCcxAp, kCcxAp), request);
    // Still the one report from before: while switched off, the service does not even send a
    // refusal.
    EXPECT_EQ(reports().size(), 1u);
}

TEST_F(CcxRadioMeasurementTest, ReportOfTheLowerMacsResult) {
    prepareMeasuring();
    // Plain factors for the numbers below: both busy counters run at 40 ticks a microsecond and
    // the noise samples count with weight 1.
    setLowerOrdinal(MIB_ORD_MEASURE_AUX_BUSY_CLOCK, 40);
    setLowerOrdinal(MIB_ORD_MEASURE_BUSY_CLOCK, 40);
    setLowerOrdinal(MIB_ORD_MEASURE_NOISE_WEIGHT, 1);
    // Zeroed, so that kinds and counters the test does not set count as absent.
    auto r = std::make_unique<MEASURE_CCX_REPORT>();
    std::memset(r.get(), 0, sizeof *r);
    // The request's 802.11 header is kept with the measurement, and its dialog token on the next
    // line; the report has to carry that token back.
    std::memcpy(r->entry.request.identity, header(kCcxAp, kCcxAp).data(), 24);
    r->entry.request.token = 0x4321;
    r->entry.request.duration = 50;
    r->entry.flagsA = CCXS36_KIND_LOAD | CCXS36_KIND_NOISE;
    // The tokens of the single elements are kept by type at index type + 2: 11 for type 1 and 12
    // for type 2.
    r->entry.typeParams[1 + 2] = 11;
    r->entry.typeParams[2 + 2] = 12;
    r->notification.result = MMEAS_NTFY_RESULT;
    r->notification.channel = 6;
    r->notification.startTsfLow = 0x10000;
    r->notification.endTsfLow = 0x10000 + 50 * 1024;
    // 512000 ticks at 40 a microsecond are 12800 us of the 51200 us in 50 TU. A quarter of 255 is
    // 63.75, reported as 63.
    r->notification.ccaBusyUs = 40 * 50 * 1024 / 4;  // a quarter of the window
    // The counts add up to 255 already, so as densities they come out unchanged.
    const UCHAR rpi[8] = {0, 0, 200, 55, 0, 0, 0, 0};
    std::memcpy(r->notification.rpiDensity, rpi, 8);
    // Holds a pointer to the record and not a copy, so the second notification below sends the
    // same record with its changed result.
    HMAC_STATUS_INDICATION ind{0, r.get(), sizeof *r};
    fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_MEASURMENT_NOTIFY, 0, &ind, sizeof ind);
    host_.run(5);
    const auto sent = reports();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload[24] | sent[0].payload[25] << 8, 0x4321);
    const auto e = elements(sent[0].payload);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].type, 1);
    EXPECT_EQ(e[0].token, 11);
    EXPECT_EQ(e[0].mode, 0x01) << "two measurements in parallel";
    ASSERT_EQ(e[0].body.size(), 5u);
    EXPECT_EQ(e[0].body[0], 6);
    EXPECT_EQ(e[0].body[2] | e[0].body[3] << 8, 50);
    EXPECT_EQ(e[0].body[4], 63) << "busy a quarter of 255";
    EXPECT_EQ(e[1].type, 2);
    EXPECT_EQ(e[1].token, 12);
    ASSERT_EQ(e[1].body.size(), 12u);
    const Bytes d(e[1].body.begin() + 4, e[1].body.end());
    EXPECT_EQ(d, Bytes({0, 0, 200, 55, 0, 0, 0, 0}));
    // A result not taken: the elements come back refused, without bodies.
    g_ccxData.clear();
    r->notification.result = 0;
    fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_MEASURMENT_NOTIFY, 0, &ind, sizeof ind);
    host_.run(5);
    const auto refused = reports();
    ASSERT_EQ(refused.size(), 1u);
    // Both the mode and the empty body matter: the counters from the first result are still in the
    // record and must not be reported as if measured.
    for (const Element& x : elements(refused[0].payload)) {
        EXPECT_EQ(x.mode, 0x04);
        EXPECT_TRUE(x.body.empty());
    }
}

// ---- An SDK application's radio measurement ---------------------------------------------------
class CcxSdkMeasurementTest : public CcxRadioMeasurementTest {
protected:
    // Needs both registry values: SDK mode, and the override that gives radio measurement to the
    // application. `associated` decides what the lower MAC's last RXON command says, which is
    // where the association is taken from.
    void prepareSdk(bool associated = true) {
        prepareMeasuring({{"CcxSdkActive", 1}, {"CCXv4SDKOverride", CCXS36_SDK_RM_OVERRIDE}});
        MIB* lower = fpGetMib(ctx_->lowerMac);
        MIB_LOCK_SET set{};
        // The value is a pointer into the lower MAC's table and is changed in place, so the lock
        // covers that table for writing until the change is made.
        set.ordVarLenTbl = lower->ordVarLenTbl;
        ASSERT_EQ(imibAquireTblLock(lower, &set, MIB_ACCESS_WRITE, "test"), STATUS_SUCCESS);
        PVOID value = nullptr;
        if (mibOrdVarLenTblGet(lower->ordVarLenTbl, MIB_VORD_RXON_SENT, &value) == STATUS_SUCCESS && value != nullptr) {
            auto* rxon = static_cast<RXON_CMD*>(value);
            // The associated filter bit alone is set or cleared; the other filter flags stay as
            // the driver left them.
            rxon->filterFlags = associated ? (rxon->filterFlags | RXON_FILTER_ASSOCIATED)
                                           : (rxon->filterFlags & ~RXON_FILTER_ASSOCIATED);
        }
        imibReleaseTblLock(lower, &set, MIB_ACCESS_WRITE, "test");
    }
    // Entries {token, type, channel, duration} of types 1 and 2, or a type alone.
    static Bytes entry(USHORT token, ULONG type, UCHAR channel = 6, USHORT duration = 50) {
        // The token is at 0, the 32-bit type at 4, the channel at 8 and the duration at 10, each
        // low byte first. The bytes between stay zero.
        Bytes e(12, 0);
        e[0] = static_cast<UCHAR>(token);
        e[1] = static_cast<UCHAR>(token >> 8);
        std::memcpy(e.data() + 4, &type, 4);
        e[8] = channel;
        e[10] = static_cast<UCHAR>(duration);
        e[11] = static_cast<UCHAR>(duration >> 8);
        return e;
    }
    static Bytes frameEntry(USHORT token, UCHAR channel = 6, USHORT duration = 50) {
        // A frame request is the common 12 bytes with type 4 and two more, which stay zero here.
        Bytes e = entry(token, 4, channel, duration);
        e.resize(14, 0);  // no address: every BSSID
        return e;
    }
    static Bytes list(std::initializer_list<Bytes> entries) {
        // The list starts with a 16-bit count. The high byte is fixed at 0, so a list must have
        // fewer than 256 entries.
        Bytes b = {static_cast<UCHAR>(entries.size()), 0};
        for (const Bytes& e : entries) b.insert(b.end(), e.begin(), e.end());
        return b;
    }
    NTSTATUS request(Bytes b) {
        // Calls the measurement service's handler directly. `b` is a copy that lives until the
        // call is over, and the byte counts are not looked at.
        ULONG done = 0, needed = 0;
        OID_REQUEST_BLOCK r{};
        r.oid = OID_ZELVO_CCX_SDK_RM_REQUEST;
        r.buffer = b.data();
        r.length = static_cast<ULONG>(b.size());
        r.bytesDone = &done;
        r.bytesNeeded = &needed;
        r.requestType = ZELVO_NDIS_SET;
        return step([&](CURRENT_FLOW* flow) {
            FP_EVENT e{HMAC_EV_OID_ZELVO_CCX_SDK_RM_REQUEST, 0, &r, sizeof r, nullptr};
            return hCcxS36HandleEvtOidSdkRmRequest(&s36_->header, flow, &e);
        });
    }
    // The common start of a report record, status at 0, token at 4 and type at 8, with the part
    // that depends on the type from 12 on.
    struct SdkRecord {
        ULONG status;
        USHORT token;
        ULONG type;
        Bytes body;
    };
    // The records of the reports indicated, each with `sizes` bytes.
    std::vector<std::vector<SdkRecord>> sdkReports(const std::vector<ULONG>& sizes) {
        // A report does not state the size of its records, so the caller gives them in order: 16
        // bytes for type 1, 24 for type 2, 36 for type 4 and 12 for a type that is not supported.
        std::vector<std::vector<SdkRecord>> v;
        for (const Bytes& f : privateIndications(ZELVO_EVENT_CCX_SDK_RM_REPORT)) {
            const size_t base = PROPRIETARY_INDICATION_HEAD;
            std::vector<SdkRecord> records;
            EXPECT_GE(f.size(), base + 2);
            // A failed EXPECT does not leave the function, so the same condition is tested again
            // before bytes are read that may not be there. The same goes for the record sizes
            // below.
            if (f.size() < base + 2) continue;
            const size_t n = f[base] | f[base + 1] << 8;
            EXPECT_EQ(n, sizes.size());
            size_t at = base + 2;
            for (size_t i = 0; i < n && i < sizes.size(); ++i) {
                EXPECT_LE(at + sizes[i], f.size());
                if (at + sizes[i] > f.size()) break;
                records.push_back({ccxU32(f, at), static_cast<USHORT>(f[at + 4] | f[at + 5] << 8), ccxU32(f, at + 8),
                                   Bytes(f.begin() + static_cast<long>(at + 12), f.begin() + static_cast<long>(at + sizes[i]))});
                at += sizes[i];
            }
            EXPECT_EQ(at, f.size()) << "the report ends with its last record";
            v.push_back(std::move(records));
        }
        return v;
    }
};

TEST_F(CcxSdkMeasurementTest, RefusedWholeAtOnce) {
    prepareSdk();
    struct Row {
        const char* name;
        Bytes request;
        ULONG status;
        std::vector<ULONG> sizes;
    };
    // One bad entry refuses the whole request, so the good entries get the same status: 1 for not
    // capable, 2 for refused. The records keep the sizes they would have with results.
    const std::vector<Row> rows = {
        {"a type 9 among them: incapable", list({entry(1, 1), entry(2, 9)}), 1, {16, 12}},
        {"durations that differ", list({entry(1, 1, 6, 50), entry(2, 2, 6, 60)}), 2, {16, 24}},
        {"a second frame entry", list({frameEntry(1), frameEntry(2)}), 2, {36, 36}},
        {"another band's channel", list({entry(1, 1, 36)}), 2, {16}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        sim::clear_status_indications();
        // The call succeeds even though the measurement is refused; the application learns of the
        // refusal from the report.
        EXPECT_EQ(request(r.request), STATUS_SUCCESS);
        const auto got = sdkReports(r.sizes);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].size(), r.sizes.size());
        for (size_t i = 0; i < got[0].size(); ++i) {
            EXPECT_EQ(got[0][i].status, r.status);
            // The entries were numbered from 1 in list order, so this shows that the report keeps
            // that order.
            EXPECT_EQ(got[0][i].token, i + 1);
        }
        // A refused request must not leave a report open, or the next one would be turned away as
        // a second.
        EXPECT_EQ(s36_->sdkReport, nullptr);
    }
}

TEST_F(CcxSdkMeasurementTest, NotAssociatedFails) {
    prepareSdk(false);
    // Unlike a refusal, a missing association fails the call itself and gives no report.
    EXPECT_EQ(request(list({entry(1, 1)})), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(privateIndications(ZELVO_EVENT_CCX_SDK_RM_REPORT).empty());
}

TEST_F(CcxSdkMeasurementTest, ResultsBecomeOneReport) {
    prepareSdk();
    setLowerOrdinal(MIB_ORD_MEASURE_AUX_BUSY_CLOCK, 40);
    setLowerOrdinal(MIB_ORD_MEASURE_BUSY_CLOCK, 40);
    setLowerOrdinal(MIB_ORD_MEASURE_NOISE_WEIGHT, 1);
    // This lower MAC (no firmware behind it) cannot start the measurement: the
    // failure is returned and nothing stays outstanding.
    EXPECT_NE(request(list({entry(11, 1), entry(12, 2)})), STATUS_SUCCESS);
    EXPECT_EQ(s36_->sdkReport, nullptr);
    // As if it had: the records of its result, then one report.
    auto* buffer = static_cast<UCHAR*>(nullptr);
    // Taken from the driver's allocator with the service's own tag, because the service owns the
    // buffer from here on: sdkReport is null once the report has gone out, and the test does not
    // free it. The size is the count (2), a load record (16) and a noise record (24).
    OS_MEM_ALLOC(&buffer, 2 + 16 + 24, 0, CCXS36_SDK_REPORT_TAG);
    ASSERT_NE(buffer, nullptr);
    std::memset(buffer, 0, 2 + 16 + 24);
    s36_->sdkReport = buffer;
    s36_->sdkReportLength = 2 + 16 + 24;
    // Writing starts right behind the 16-bit count.
    s36_->sdkReportAt = 2;
    s36_->sdkSent = 2;
    // Another request while they run: refused at once, the first kept.
    EXPECT_EQ(request(list({entry(13, 1)})), STATUS_SUCCESS);
    // The second request gets a report of its own with status 2. The open buffer must stay
    // untouched, since the running measurement still fills it.
    auto refused = sdkReports({16});
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0][0].status, 2u);
    EXPECT_EQ(refused[0][0].token, 13);
    EXPECT_EQ(s36_->sdkReport, buffer);
    // Drops the refusal, so that the report counted below is the one with the results.
    sim::clear_status_indications();
    auto r = std::make_unique<MEASURE_CCX_REPORT>();
    std::memset(r.get(), 0, sizeof *r);
    r->entry.request.duration = 50;
    r->entry.flagsA = CCXS36_KIND_LOAD | CCXS36_KIND_NOISE;
    r->entry.typeParams[1 + 2] = 11;
    r->entry.typeParams[2 + 2] = 12;
    r->notification.result = MMEAS_NTFY_RESULT;
    r->notification.channel = 6;
    r->notification.startTsfLow = 0x10000;
    r->notification.endTsfLow = 0x10000 + 50 * 1024;
    r->notification.ccaBusyUs = 40 * 50 * 1024 / 4;
    const UCHAR rpi[8] = {0, 0, 200, 55, 0, 0, 0, 0};
    std::memcpy(r->notification.rpiDensity, rpi, 8);
    // The same result that ReportOfTheLowerMacsResult turns into a frame. With an SDK report open
    // it fills that report instead.
    HMAC_STATUS_INDICATION ind{0, r.get(), sizeof *r};
    fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_MEASURMENT_NOTIFY, 0, &ind, sizeof ind);
    host_.run(5);
    EXPECT_TRUE(reports().empty()) << "no frame to the AP";
    const auto got = sdkReports({16, 24});
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), 2u);
    EXPECT_EQ(got[0][0].status, 0u);
    EXPECT_EQ(got[0][0].token, 11);
    EXPECT_EQ(got[0][0].type, 1u);
    // The type's own part starts with the measured duration; the busy fraction follows at 2, and
    // for the noise record the eight densities at 2 to 9.
    EXPECT_EQ(got[0][0].body[0] | got[0][0].body[1] << 8, 50);
    EXPECT_EQ(got[0][0].body[2], 63);
    EXPECT_EQ(got[0][1].token, 12);
    EXPECT_EQ(Bytes(got[0][1].body.begin() + 2, got[0][1].body.begin() + 10), Bytes({0, 0, 200, 55, 0, 0, 0, 0}));
    EXPECT_EQ(s36_->sdkReport, nullptr) << "the state cleared";
}

TEST_F(CcxSdkMeasurementTest, BeaconsForwardedWhileBeaconsAreMeasured) {
    prepareSdk();
    // A beacon entry is 20 bytes long: token at 0, type 3 at 4, channel at 8 and, unlike types 1
    // and 2, the duration at 16.
    Bytes beaconEntry(20, 0);
    beaconEntry[0] = 21;
    beaconEntry[4] = 3;
    beaconEntry[8] = 6;
    beaconEntry[16] = 50;  // passive, 50 TU
    request(list({beaconEntry}));  // this lower MAC cannot start it; the forwarding is asked all the same
    const auto frameOf = [](UCHAR fc, size_t length) {
        Bytes f(length, 0);
        f[0] = fc;
        return f;
    };
    struct Row {
        const char* name;
        Bytes frame;
        bool forwarded;
    };
    // The subtype in the first byte decides: 0x80 and 0x50 are passed on, 0x10 is not. A frame of
    // just the 24 header bytes is long enough.
    const std::vector<Row> rows = {
        {"a beacon", frameOf(0x80, 60), true},
        {"a probe response", frameOf(0x50, 60), true},
        {"an association response", frameOf(0x10, 60), false},
        {"a beacon header alone", frameOf(0x80, 24), true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        sim::clear_status_indications();
        Bytes f = r.frame;
        HMAC_RX_INDICATION ind{};
        HRX_FRAME_RECORD rec{&ind, f.data(), static_cast<ULONG>(f.size())};
        // The handler reports success for a frame it does not forward as well, so the indication
        // is what tells the two apart.
        ASSERT_EQ(step([&](CURRENT_FLOW* flow) {
                      FP_EVENT e{HMAC_EV_RX_MGMT_FRAME, 0, &rec, sizeof rec, nullptr};
                      return hCcxS36HandleMgmtFrameRecieved(&s36_->header, flow, &e);
                  }),
                  STATUS_SUCCESS);
        const auto got = privateIndications(ZELVO_EVENT_CCX_SDK_IAPP_PACKET_RECEIVED);
        ASSERT_EQ(got.size(), r.forwarded ? 1u : 0u);
        if (got.empty()) continue;
        // The same form as a forwarded IAPP frame: 48 bytes before the frame and 7 behind it.
        ASSERT_EQ(got[0].size(), PROPRIETARY_INDICATION_HEAD + f.size() + 55);
        EXPECT_EQ(ccxU32(got[0], PROPRIETARY_INDICATION_HEAD + 40), 8191u);
        EXPECT_EQ(ccxU32(got[0], PROPRIETARY_INDICATION_HEAD + 44), f.size());
    }
    // A frame shorter than a header: refused.
    Bytes tiny(20, 0x80);
    // The frame starts with 0x80 like a beacon, so its 20 bytes, fewer than the 24 of a header,
    // are what gets it refused.
    HMAC_RX_INDICATION ind{};
    HRX_FRAME_RECORD rec{&ind, tiny.data(), static_cast<ULONG>(tiny.size())};
    EXPECT_EQ(step([&](CURRENT_FLOW* flow) {
                  FP_EVENT e{HMAC_EV_RX_MGMT_FRAME, 0, &rec, sizeof rec, nullptr};
                  return hCcxS36HandleMgmtFrameRecieved(&s36_->header, flow, &e);
              }),
              STATUS_UNSUCCESSFUL);
}
