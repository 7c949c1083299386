// The BSS table of the whole driver, loaded by the NDIS 6 host on a Velnor
// adapter and associated to an AP. An input is a list of steps: management
// frames on the air (beacons and probe responses mostly, of a few BSSIDs,
// with chosen channel, band, signal, port and elements), Native 802.11 and
// legacy list queries of chosen buffer sizes, flushes, and scanned-channel
// results. After every step: each record's own key finds it, each element of
// a record lies whole inside one of its own body copies, no slot holds more
// than 25, the AP count is the station port's record count, and a list lies
// in its buffer and parses into whole elements. A flush of everything leaves no element node.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/miblock.h"
#include "device/adapter.h"
#include "fuzz/fuzz_support.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacmgmtframe/hmacmgmtlist.h"
#include "host/ndis6host.h"
#include "sim/registry.h"
#include "sim/sim.h"
#include "support/beacon_fixture.h"
#include "support/rx_host.h"

namespace {

constexpr size_t kMaxSteps = 16;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_bss: %s\n", what);
    std::abort();
}

struct Driver {
    host::Ndis6Host host;
    std::unique_ptr<dev::Adapter> adapter;
    ADAPTER_CONTEXT* ctx = nullptr;
    beacon::Spec spec;

    Driver() {
        fuzz::machine();
        sim::set_verifier_handler([](const sim::Report& r) {
            std::fprintf(stderr, "verifier %s: %s\n", r.check.c_str(), r.message.c_str());
            std::abort();
        });
        adapter = rxhost::plug(dev::Family::VLN84);
        // No background scan: its jobs would outlive the inputs that let time run.
        sim::registry_set_integer(sim::test_adapter_handle(), "ScanEnabled", 0);
        ctx = rxhost::start(host, *adapter);
        if (ctx == nullptr || !rxhost::join(host, ctx, *adapter, spec)) fail("the driver did not start");
    }
    FLOW_PROCESSOR* upper() const { return ctx->upperMac; }
    MIB* mib() const { return fpGetMib(ctx->upperMac); }
    // Blocks in use less what stays by design and the timed events waiting
    // for their time (the calibration's watchdog and the like come and go
    // with the clock).
    size_t in_use() const {
        return fuzz::left_in_use(ctx->lowerMac, ctx->upperMac);
    }
};

// Element ids the table classifies or compares on its own.
constexpr uint8_t kIds[] = {0, 1, 3, 5, 6, 37, 40, 42, 45, 50, 61, 72, 74, 127, 221};
// Vendor prefixes (OUI and type) that pick slots.
constexpr uint8_t kVendors[][4] = {{0x00, 0x50, 0xF2, 1}, {0x00, 0x50, 0xF2, 2}, {0x00, 0x50, 0xF2, 4},
                                   {0x00, 0x50, 0xF2, 5}, {0x0A, 0x57, 0x56, 45}, {0x0A, 0x57, 0x56, 61},
                                   {0x0A, 0x57, 0x58, 1}, {0x00, 0x40, 0x96, 6}};

std::vector<uint8_t> mgmt_frame(const Driver& d, fuzz::Reader& in, uint8_t* channel) {
    const uint8_t kind = in.u8();
    std::vector<uint8_t> f(24, 0);
    static constexpr uint8_t kSubtypes[] = {0x80, 0x50, 0x80, 0x50, 0x80, 0x50, 0xD0, 0x40};
    f[0] = kSubtypes[kind & 7];
    std::memset(f.data() + 4, 0xFF, 6);
    std::array<uint8_t, 6> bssid = d.spec.bssid;
    if (kind & 0x18) bssid[5] = static_cast<uint8_t>(0x10 + ((kind >> 3) & 3));
    std::memcpy(f.data() + 10, bssid.data(), 6);
    std::memcpy(f.data() + 16, bssid.data(), 6);
    static constexpr uint8_t kChannels[] = {1, 6, 11, 14, 36, 149, 6, 6};
    *channel = kChannels[(kind >> 5) & 7];
    // Fixed fields: time stamp, interval, capability (ESS, IBSS, privacy from the input).
    for (int i = 0; i < 8; ++i) f.push_back(in.u8());
    f.push_back(100);
    f.push_back(0);
    const uint8_t cap = in.u8();
    f.push_back(cap & 0x13);
    f.push_back(0);
    // Elements: chosen ids and lengths; a raw tail now and then.
    const size_t count = in.u8() % 32;
    for (size_t i = 0; i < count && in.left > 0 && f.size() < 2400; ++i) {
        const uint8_t pick = in.u8();
        const uint8_t id = pick < 200 ? kIds[pick % sizeof kIds] : in.u8();
        uint8_t length = in.u8();
        if (length > 40 && (pick & 1)) length = static_cast<uint8_t>(length % 40);
        f.push_back(id);
        f.push_back(length);
        size_t body = length;
        if (id == 221 && length >= 4 && (pick & 2)) {
            const uint8_t* v = kVendors[(pick >> 2) % (sizeof kVendors / sizeof kVendors[0])];
            f.insert(f.end(), v, v + 4);
            body -= 4;
        }
        std::vector<uint8_t> b = in.bytes(body);
        b.resize(body, 0);
        f.insert(f.end(), b.begin(), b.end());
    }
    if (in.u8() == 0xFF) {
        std::vector<uint8_t> tail = in.bytes(in.u8());
        f.insert(f.end(), tail.begin(), tail.end());
    }
    return f;
}

// ---- The oracle ----------------------------------------------------------------------------------
bool inside(const UCHAR* ie, const UCHAR* body, ULONG length) {
    return ie >= body + HMFM_FIXED_FIELDS && ie + UTIL_IE_HEADER <= body + length &&
           ie + UTIL_IE_HEADER + ie[1] <= body + length;
}

void check_table(Driver& d) {
    MIB* mib = d.mib();
    MIB_LOCK_SET set{};
    set.bssTbl = mib->bssTbl;
    if (imibAquireTblLock(mib, &set, MIB_ACCESS_READ, "fuzz") != STATUS_SUCCESS) fail("table lock");
    MIB_RECORD_ITERATOR* it = nullptr;
    mibBssTblGetAllRecords(mib->bssTbl, 0, MIB_BSS_PORT_ANY, &it, PoolTag("fuzz"));
    if (it != nullptr) {
        PVOID record = nullptr;
        for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS;
             m = mibRecordIteratorMoveNext(it, &record)) {
            PVOID field = nullptr;
            if (mibBssTblGetFld(mib->bssTbl, MIB_BSS_FLD_POLICY, record, &field) != STATUS_SUCCESS) fail("field");
            const auto* e = static_cast<const HMAC_BSS_ENTRY*>(field);
            PVOID byKey = nullptr;
            if (mibBssTblGetFieldByBssKey(mib->bssTbl, &e->key, MIB_BSS_FLD_POLICY, &byKey) != STATUS_SUCCESS ||
                byKey != field)
                fail("a record not found by its own key");
            if (e->beaconLength > HMAC_BSS_BODY_ROOM || e->probeLength > HMAC_BSS_BODY_ROOM) fail("body length");
            for (ULONG s = 0; s < UTIL_IE_SLOTS; ++s) {
                ULONG n = 0;
                for (const IE_DESC_NODE* node = e->ieMap[s].head; node != nullptr; node = node->next, ++n) {
                    if (!inside(node->ie, e->beaconBody, e->beaconLength) &&
                        !inside(node->ie, e->probeBody, e->probeLength))
                        fail("an element outside its record's bodies");
                }
                if (n != e->ieMap[s].count || n > UTIL_IE_SLOT_MAX_ELEMENTS) fail("a slot's count");
            }
        }
        mibRecordIteratorFree(it);
    }
    ULONG count = 0;
    mibOrdTblGet(mib->ordTbl, MIB_ORD_AP_COUNT, &count);
    if (count != mibBssTblGetNumOfRecords(mib->bssTbl, MIB_BSS_PORT_DEFAULT)) fail("the AP count");
    imibReleaseTblLock(mib, &set, MIB_ACCESS_READ, "fuzz");
}

// Whole elements from `at` to exactly `end`.
void check_elements(const std::vector<uint8_t>& b, size_t at, size_t end) {
    if (end > b.size()) fail("elements past the buffer");
    while (at + UTIL_IE_HEADER <= end) at += UTIL_IE_HEADER + b[at + 1];
    if (at != end) fail("a list's elements do not parse");
}

void enum_list(Driver& d, ULONG room) {
    std::vector<uint8_t> b(room + 16, 0xA5);
    ULONG done = 0, written = 0, needed = 0;
    OID_REQUEST_BLOCK r{};
    r.oid = OID_DOT11_ENUM_BSS_LIST;
    r.buffer = room != 0 ? b.data() : nullptr;
    r.length = r.outputLength = room;
    r.bytesDone = &done;
    r.bytesWritten = &written;
    r.bytesNeeded = &needed;
    r.requestType = ZELVO_NDIS_METHOD;
    const NTSTATUS s = fpStartFlowWithEvent(d.upper(), HMAC_EV_OID_DOT11_ENUM_BSS_LIST, FP_EVENT_SYNC, &r, sizeof r);
    for (size_t i = room; i < b.size(); ++i)
        if (b[i] != 0xA5) fail("the enum list wrote past its buffer");
    if (s != STATUS_SUCCESS) return;
    if (written > room || written < DOT11_BYTE_ARRAY_HEADER) fail("the enum list's length");
    size_t at = DOT11_BYTE_ARRAY_HEADER;
    while (at < written) {
        if (at + DOT11_BSS_ENTRY_FIXED > written) fail("an enum entry past the list");
        DOT11_BSS_ENTRY e;
        std::memcpy(&e, b.data() + at, DOT11_BSS_ENTRY_FIXED);
        check_elements(b, at + DOT11_BSS_ENTRY_FIXED, at + DOT11_BSS_ENTRY_FIXED + e.uBufferLength);
        at += DOT11_BSS_ENTRY_FIXED + e.uBufferLength;
    }
    if (at != written) fail("the enum list's entries");
}

void legacy_list(Driver& d, ULONG room) {
    std::vector<uint8_t> b(room + 16, 0xA5);
    ULONG done = 0, needed = 0;
    OID_REQUEST_BLOCK r{};
    r.oid = OID_802_11_BSSID_LIST;
    r.buffer = room != 0 ? b.data() : nullptr;
    r.length = room;
    r.bytesDone = &done;
    r.bytesNeeded = &needed;
    r.requestType = ZELVO_NDIS_GET;
    const NTSTATUS s = fpStartFlowWithEvent(d.upper(), HMAC_EV_OID_802_11_BSSID_LIST, FP_EVENT_SYNC, &r, sizeof r);
    for (size_t i = room; i < b.size(); ++i)
        if (b[i] != 0xA5) fail("the legacy list wrote past its buffer");
    if (s != STATUS_SUCCESS) return;
    if (done > room) fail("the legacy list's length");
    ULONG items = 0;
    std::memcpy(&items, b.data(), sizeof items);
    size_t at = sizeof(ULONG);
    for (ULONG i = 0; i < items; ++i) {
        if (at + NDIS_WLAN_BSSID_EX_FIXED > done) fail("a legacy item past the list");
        NDIS_WLAN_BSSID_EX x;
        std::memcpy(&x, b.data() + at, NDIS_WLAN_BSSID_EX_FIXED);
        if (x.Length > HMFM_LEGACY_ITEM_SCRATCH || x.Length % 4 != 0 || at + x.Length > done ||
            NDIS_WLAN_BSSID_EX_FIXED + x.IELength > x.Length || x.IELength < HMFM_FIXED_FIELDS)
            fail("a legacy item's length");
        check_elements(b, at + NDIS_WLAN_BSSID_EX_FIXED + HMFM_FIXED_FIELDS, at + NDIS_WLAN_BSSID_EX_FIXED + x.IELength);
        at += x.Length;
    }
    if (items != 0 && at != done) fail("the legacy list's items");
}

NTSTATUS flush(Driver& d, bool keep) {
    if (!keep) return fpStartFlowWithEvent(d.upper(), HMAC_EV_RESET_WD_EXPIRED_MGMT, FP_EVENT_SYNC, nullptr, 0);
    ULONG done = 0, needed = 0;
    OID_REQUEST_BLOCK r{};
    r.oid = OID_DOT11_FLUSH_BSS_LIST;
    r.bytesDone = &done;
    r.bytesNeeded = &needed;
    r.requestType = ZELVO_NDIS_SET;
    return fpStartFlowWithEvent(d.upper(), HMAC_EV_OID_DOT11_FLUSH_BSS_LIST, FP_EVENT_SYNC, &r, sizeof r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Driver d;
    // What the table holds when empty: no element node may stay past a flush.
    static const size_t empty = [] {
        flush(d, false);
        d.host.run(2);
        return d.in_use();
    }();
    fuzz::Reader in{data, size};
    for (size_t step = 0; step < kMaxSteps && in.left > 0; ++step) {
        switch (in.u8() % 6) {
            case 0:
            case 1: {
                dev::Adapter::AirRx rx;
                uint8_t channel = 6;
                rx.frame = mgmt_frame(d, in, &channel);
                const uint8_t o = in.u8();
                rx.channel = (o & 1) ? channel : d.spec.channel;
                rx.dbm = static_cast<int8_t>(-30 - (o >> 2) % 60);
                rx.cck = (o & 2) != 0;
                rx.pan = (o & 0xC0) == 0xC0;
                d.adapter->air_receive(rx);
                d.host.run(1);
                break;
            }
            case 2:
                enum_list(d, in.u16() % 6000);
                break;
            case 3:
                legacy_list(d, in.u16() % 9000);
                break;
            case 4: {
                const bool keep = in.u8() & 1;
                if (flush(d, keep) != STATUS_SUCCESS) fail("a flush failed");
                break;
            }
            default: {
                HMFM_SCAN_CHANNEL_RESULT r{};
                r.channel = in.u8() % 16;
                r.band = in.u8() & 1;
                r.noCleanUp = in.u8() & 1;
                fpStartFlowWithEvent(d.upper(), HMAC_EV_SCAN_CHANNEL_RESULT, FP_EVENT_SYNC, &r, sizeof r);
                d.host.run(1);
                break;
            }
        }
        check_table(d);
    }
    flush(d, false);
    d.host.run(2);
    check_table(d);
    if (mibBssTblGetNumOfRecords(d.mib()->bssTbl, MIB_BSS_PORT_ANY) != 0) fail("records past the flush");
    if (d.in_use() > empty) fail("element nodes or records left past the flush");
    return 0;
}
