// The upper MAC's system service with the real lower MAC under it (its
// services the stand-ins of tools/standins/mmac) on a simulated adapter: OIDs
// the upper MAC does not handle, the network-monitor gate, power, the driver
// reset OID, the statuses going up, the statistics OID.
#include <memory>
#include <string>

#include "adaptationlayer/adlcommon/adlstatus.h"
#include "device/adapter.h"
#include "hmac/hmacsys/hmacsys.h"
#include "mac/hmac_fixture.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacsv/msvordinalmap.h"
#include "sim/oidpath.h"
#include "standins.h"

namespace {

constexpr ULONG kNetmonMode = 1372;  // the lower MAC's network-monitor ordinal
constexpr NTSTATUS kLengthMismatch = static_cast<NTSTATUS>(0xC0010014);
constexpr NTSTATUS kBadRequest = static_cast<NTSTATUS>(0xC0010015);

struct LowerSeen {
    ULONG id;
    ULONG oid;
    USHORT requestType;
    ULONG length;
};

class HsysTest : public HmacTest {
protected:
    static HsysTest* me;
    std::unique_ptr<dev::Adapter> device;
    MDC_CONTEXT collector{};
    FLOW_PROCESSOR* lower = nullptr;
    std::vector<LowerSeen> lowerSeen;
    // Upper ("U<id>") and lower ("L<id>") events in the order they ran.
    std::vector<std::string> order;
    std::map<ULONG, std::function<NTSTATUS(FP_EVENT*)>> lowerAnswers;

    void SetUp() override {
        HmacTest::SetUp();
        me = this;
        standins::reset();
    }
    void TearDown() override {
        down();  // the upper MAC first, as the miniport halts them
        if (lower != nullptr) {
            mmacAlMpHalt(lower);
            mmacAlMpCleanup(lower);
            mmacAlMpDestruct(lower);
            lower = nullptr;
            adapter.lowerMac = nullptr;
            adapter.tesk = nullptr;
        }
        HmacTest::TearDown();
        standins::reset();
        me = nullptr;
        device.reset();
    }

    // The lower MAC first, as the miniport builds them, then the upper MAC.
    void upBoth() {
        dev::Config c;
        c.family = dev::Family::VLN84;
        device = std::make_unique<dev::Adapter>(c);
        device->plug(adapter.adapterHandle);
        prepare();
        adapter.driverBuild = DRIVER_BUILD;
        adapter.driverVersion = DRIVER_VERSION;
        ASSERT_EQ(mmacAlMpInitialize(&collector, &adapter, config, device->resources()),
                  STATUS_SUCCESS);
        lower = adapter.lowerMac;
        up();
    }

    static NTSTATUS lowerRecorder(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
        LowerSeen s{e->id, 0, 0, 0};
        if (e->payload != nullptr && e->length == sizeof(OID_REQUEST_BLOCK)) {
            const auto* b = static_cast<const OID_REQUEST_BLOCK*>(e->payload);
            s = {e->id, b->oid, b->requestType, b->length};
        }
        me->lowerSeen.push_back(s);
        me->order.push_back("L" + std::to_string(e->id));
        auto it = me->lowerAnswers.find(e->id);
        return it == me->lowerAnswers.end() ? STATUS_SUCCESS : it->second(e);
    }
    static NTSTATUS upperRecorder(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e) {
        me->order.push_back("U" + std::to_string(e->id));
        return recorder(s, f, e);
    }
    // The recorder runs as the lower MAC's last service (a stand-in).
    void watchLower(std::initializer_list<ULONG> events) {
        for (ULONG e : events)
            fpRegisterEvent(lower, e, fpGetNumOfRegisteredServices(lower), lowerRecorder);
    }
    void watchInOrder(std::initializer_list<ULONG> events) {
        for (ULONG e : events) fpRegisterEvent(fp, e, kRecorder, upperRecorder);
    }
    void setLowerOrdinal(ULONG n, ULONG v) {
        ASSERT_EQ(mmacAlMpSetOrdinal(lower, static_cast<USHORT>(n), 0, &v, sizeof(v)),
                  STATUS_SUCCESS);
    }

    // The statistics OID's request: {count, {identifier, length} x count}, then room.
    static std::vector<UCHAR> idRequest(std::initializer_list<std::pair<USHORT, USHORT>> entries,
                                        size_t room) {
        std::vector<UCHAR> b(2 + 4 * entries.size() + room, 0xEE);
        const USHORT n = static_cast<USHORT>(entries.size());
        std::memcpy(b.data(), &n, 2);
        size_t at = 2;
        for (auto [id, length] : entries) {
            std::memcpy(&b[at], &id, 2);
            std::memcpy(&b[at + 2], &length, 2);
            at += 4;
        }
        return b;
    }
    // The first identifier whose entry satisfies `pred` (ids: group << 8 | entry).
    template <class Pred>
    static USHORT findId(Pred pred) {
        for (ULONG g = 0; g < SV_ORDINAL_GROUPS; ++g)
            for (ULONG i = 0; i < SV_ORDINAL_MAP[g].count; ++i)
                if (pred(SV_ORDINAL_MAP[g].entries[i])) return static_cast<USHORT>(g << 8 | i);
        ADD_FAILURE() << "no such identifier";
        return 0;
    }
    static ULONG u32At(const std::vector<UCHAR>& b, size_t at) {
        ULONG v;
        std::memcpy(&v, &b[at], 4);
        return v;
    }
};
HsysTest* HsysTest::me = nullptr;

// OIDs that only the lower MAC handles go down with the request type turned
// into the lower MAC's query, set or method; an execute request goes nowhere.
TEST_F(HsysTest, AnOidOnlyTheLowerMacKnowsGoesDownByRequestType) {
    upBoth();
    // The high-density service's OID: only the lower MAC answers it (a
    // 32-byte record of the thresholds in force is reported at once).
    ULONG event = 0;
    ASSERT_NE(fpGetEventIdForOid(fp, OID_ZWLAN_HD_PARAMS, 0, &event), STATUS_SUCCESS);
    watchLower({MMAC_EV_SET_HD_PARAMS});
    const struct {
        USHORT type;
        NTSTATUS result;
        int lowerType;  // -1: the lower MAC sees nothing
    } cases[] = {
        {ZELVO_DEC_GET, STATUS_SUCCESS, ZELVO_DEC_GET},
        {ZELVO_NDIS_GET, STATUS_SUCCESS, ZELVO_DEC_GET},  // a private OID
        {ZELVO_DEC_SET, STATUS_SUCCESS, ZELVO_DEC_SET},
        {ZELVO_NDIS_SET, STATUS_SUCCESS, ZELVO_DEC_SET},
        {ZELVO_NDIS_METHOD, STATUS_SUCCESS, ZELVO_DEC_METHOD},
        {ZELVO_DEC_METHOD, STATUS_SUCCESS, ZELVO_DEC_METHOD},
        {ZELVO_DEC_EXECUTE, STATUS_NOT_SUPPORTED, -1},
        {0, STATUS_NOT_SUPPORTED, -1},
        {8, STATUS_NOT_SUPPORTED, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        lowerSeen.clear();
        Request r;
        r.buffer.assign(32, 0);
        EXPECT_EQ(oid(r, OID_ZWLAN_HD_PARAMS, c.type), c.result);
        if (c.lowerType < 0) {
            EXPECT_TRUE(lowerSeen.empty());
            continue;
        }
        ASSERT_EQ(lowerSeen.size(), 1u);
        EXPECT_EQ(lowerSeen[0].oid, OID_ZWLAN_HD_PARAMS);
        EXPECT_EQ(lowerSeen[0].requestType, c.lowerType);
    }
    // The lower MAC's own answer comes back as it is.
    lowerAnswers[MMAC_EV_SET_HD_PARAMS] = [](FP_EVENT*) { return STATUS_WLAN_BAD_REQUEST; };
    Request r;
    r.buffer.assign(32, 0);
    EXPECT_EQ(oid(r, OID_ZWLAN_HD_PARAMS, ZELVO_DEC_GET), kBadRequest);
}

// Modes 0 and 2 of the lower MAC are monitor modes: station sets of the 802.11
// classes and the desired-SSID query are refused there; the desired-BSSID
// query never is; a mode that cannot be read counts as 3 (station).
TEST_F(HsysTest, TheNetworkMonitorGateFollowsTheLowerMacsMode) {
    upBoth();
    watch({HMAC_EV_OID_DOT11_DESIRED_SSID_LIST, HMAC_EV_OID_DOT11_DESIRED_BSSID_LIST});
    const auto run = [&](ULONG oidCode, USHORT type) {
        seen.clear();
        Request r;
        r.buffer.assign(1024, 0);  // room for what the policy manager answers before the watcher
        const NDIS_STATUS s = oid(r, oidCode, type);
        // The gate refuses before any handler; past it the policy manager
        // answers (and may end the flow before the watcher).
        if (s == STATUS_UNSUCCESSFUL && seen.empty()) return false;
        EXPECT_LE(seen.size(), 1u);
        return true;
    };
    for (ULONG mode : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(mode);
        setLowerOrdinal(kNetmonMode, mode);
        const bool monitor = mode == 0 || mode == 2;
        EXPECT_EQ(run(OID_DOT11_DESIRED_SSID_LIST, ZELVO_NDIS_GET), !monitor);
        EXPECT_EQ(run(OID_DOT11_DESIRED_SSID_LIST, ZELVO_NDIS_SET), !monitor);
        EXPECT_EQ(run(OID_DOT11_DESIRED_BSSID_LIST, ZELVO_NDIS_SET), !monitor);
        EXPECT_TRUE(run(OID_DOT11_DESIRED_BSSID_LIST, ZELVO_NDIS_GET));
    }
    // Unreadable: no lower MAC to ask.
    setLowerOrdinal(kNetmonMode, 0);
    adapter.lowerMac = nullptr;
    EXPECT_TRUE(run(OID_DOT11_DESIRED_SSID_LIST, ZELVO_NDIS_GET));
    EXPECT_TRUE(run(OID_DOT11_DESIRED_SSID_LIST, ZELVO_NDIS_SET));
    adapter.lowerMac = lower;
}

// The mode events carry who changed the mode, read when they are handled.
TEST_F(HsysTest, TheModeEventsCarryTheirSourceToTheirHandlers) {
    upBoth();
    watch({HMAC_EV_CURRENT_OPERATIONAL_MODE_SET, HMAC_EV_CURRENT_OPERATIONAL_MODE_SET_2});
    struct Case {
        ULONG oid;
        std::vector<ULONG> words;  // the OID's buffer
        ULONG lowerMode;           // the network-monitor mode before
        ULONG event, source;
    };
    const Case cases[] = {
        {OID_DOT11_CURRENT_OPERATION_MODE, {0, 0x80000000}, 1, HMAC_EV_CURRENT_OPERATIONAL_MODE_SET, 2},
        {OID_DOT11_CURRENT_OPERATION_MODE, {0, 4}, 1, HMAC_EV_CURRENT_OPERATIONAL_MODE_SET_2, 2},
        {OID_ZELVO_ISV_PMODE_ENABLE, {0}, 1, HMAC_EV_CURRENT_OPERATIONAL_MODE_SET, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        setLowerOrdinal(kNetmonMode, c.lowerMode);
        seen.clear();
        Request r;
        r.buffer.resize(4 * c.words.size());
        std::memcpy(r.buffer.data(), c.words.data(), r.buffer.size());
        oid(r, c.oid, ZELVO_NDIS_SET);
        ASSERT_EQ(count(c.event), 1u);
        for (const auto& e : seen) {
            if (e.id != c.event) continue;
            EXPECT_EQ(e.payload, (std::vector<UCHAR>{static_cast<UCHAR>(c.source), 0, 0, 0}));
        }
    }
}

// D3: resets off, then 20, 11, the wake-on-WLAN question to the lower MAC,
// 12 and WOW_PM_DISABLE only when it is armed, 13, the suspend request. D0:
// resets on again.
TEST_F(HsysTest, PowerDownAsksTheLowerMacAboutWakeOnWlan) {
    upBoth();
    watchInOrder({HMAC_EV_CLEAR_MEDIUM, HMAC_EV_SUSPEND, HMAC_EV_SUSPEND_STREAMS,
                  HMAC_EV_SUSPEND_LINK});
    watchLower({MMAC_EV_OID_PNP_SET_POWER, MMAC_EV_WOWLAN_ACTIVE, MMAC_EV_WOW_PM_DISABLE,
                MMAC_EV_OID_SUSPEND_REQUEST});
    const auto L = [](ULONG id) { return "L" + std::to_string(id); };
    const auto U = [](ULONG id) { return "U" + std::to_string(id); };
    for (ULONG armed : {0u, 1u}) {
        SCOPED_TRACE(armed);
        order.clear();
        lowerSeen.clear();
        lowerAnswers[MMAC_EV_WOWLAN_ACTIVE] = [armed](FP_EVENT* e) {
            auto* b = static_cast<OID_REQUEST_BLOCK*>(e->payload);
            if (b->buffer == nullptr || b->length < sizeof(HMAC_SUSPEND_RECORD))
                return STATUS_WLAN_LENGTH_MISMATCH;
            HMAC_SUSPEND_RECORD r{armed, 0};
            std::memcpy(b->buffer, &r, sizeof(r));
            return STATUS_SUCCESS;
        };
        Request r;
        const ULONG d3 = 4;
        r.buffer.assign(4, 0);
        std::memcpy(r.buffer.data(), &d3, 4);
        EXPECT_EQ(oid(r, OID_PNP_SET_POWER, ZELVO_NDIS_SET), STATUS_SUCCESS);
        EXPECT_EQ(fpIsResetDisabled(fp), 1u);
        std::vector<std::string> expected = {L(MMAC_EV_OID_PNP_SET_POWER),
                                             U(HMAC_EV_CLEAR_MEDIUM), U(HMAC_EV_SUSPEND),
                                             L(MMAC_EV_WOWLAN_ACTIVE)};
        if (armed) {
            expected.push_back(U(HMAC_EV_SUSPEND_STREAMS));
            expected.push_back(L(MMAC_EV_WOW_PM_DISABLE));
        }
        expected.push_back(U(HMAC_EV_SUSPEND_LINK));
        expected.push_back(L(MMAC_EV_OID_SUSPEND_REQUEST));
        EXPECT_EQ(order, expected);
        // The suspend request carries what the lower MAC answered.
        ASSERT_FALSE(lowerSeen.empty());
        EXPECT_EQ(lowerSeen.back().length, sizeof(HMAC_SUSPEND_RECORD));

        const ULONG d0 = 1;
        std::memcpy(r.buffer.data(), &d0, 4);
        order.clear();
        EXPECT_EQ(oid(r, OID_PNP_SET_POWER, ZELVO_NDIS_SET), STATUS_SUCCESS);
        EXPECT_EQ(fpIsResetDisabled(fp), 0u);
        EXPECT_EQ(order, (std::vector<std::string>{L(MMAC_EV_OID_PNP_SET_POWER)}));
    }
    // A short power state: nothing happens.
    Request r;
    r.buffer.assign(3, 0);
    order.clear();
    EXPECT_EQ(oid(r, OID_PNP_SET_POWER, ZELVO_NDIS_SET), kLengthMismatch);
    EXPECT_EQ(r.needed, 4u);
    EXPECT_TRUE(order.empty());
}

// A set of the driver-reset OID that its handler pends starts the resets of
// both MACs; the upper one ends with the OID's completion, not an NDIS reset.
TEST_F(HsysTest, ThePendedDriverResetResetsBothMacsAndCompletesTheOid) {
    upBoth();
    watch({HMAC_EV_OID_SV_RESET_DRIVER, HMAC_EV_RESET_INIT});
    watchLower({MMAC_EV_RESET_INIT, MMAC_EV_RESET_REQUEST});
    answers[HMAC_EV_OID_SV_RESET_DRIVER] = [this](FP_EVENT*) {
        // As the diagnostic service does: the reason, then the request pends.
        setOrdinal(MIB_ORD_HMAC_HANG_REASONS, ordinal(MIB_ORD_HMAC_HANG_REASONS) | 0x80000000);
        return NDIS_STATUS_PENDING;
    };
    // A query pended starts no reset.
    Request q;
    q.buffer.assign(4, 0);
    EXPECT_EQ(oid(q, OID_SV_RESET_DRIVER, ZELVO_DEC_GET), NDIS_STATUS_PENDING);
    EXPECT_EQ(count(HMAC_EV_RESET_INIT), 0u);
    EXPECT_TRUE(lowerSeen.empty());
    setOrdinal(MIB_ORD_HMAC_HANG_REASONS, 0);

    // The set, as NDIS hands it down: a private header, then the data.
    std::vector<UCHAR> info(16, 0);
    const ULONG total = 16;
    std::memcpy(info.data(), &total, 4);
    info[4] = ZELVO_DEC_SET;
    NDIS_OID_REQUEST req{};
    req.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1,
                  NDIS_SIZEOF_OID_REQUEST_REVISION_1};
    req.RequestType = NdisRequestSetInformation;
    req.DATA.SET_INFORMATION.Oid = OID_SV_RESET_DRIVER;
    req.DATA.SET_INFORMATION.InformationBuffer = info.data();
    req.DATA.SET_INFORMATION.InformationBufferLength = total;
    const auto send = [&] {
        return sim::host_oid_request(&req, [this](NDIS_OID_REQUEST* r) {
            return adl60OidRequest(&adapter, r);
        });
    };
    // Behind the diagnostics setting.
    seen.clear();
    adapter.adlContext->diagnosticsEnabled = 0;
    EXPECT_EQ(send(), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(seen.empty());
    adapter.adlContext->diagnosticsEnabled = 1;
    ASSERT_EQ(send(), NDIS_STATUS_PENDING);
    ASSERT_EQ(seenIds(), (std::vector<ULONG>{HMAC_EV_OID_SV_RESET_DRIVER, HMAC_EV_RESET_INIT}));
    ASSERT_EQ(lowerSeen.size(), 2u);
    EXPECT_EQ(lowerSeen[0].id, static_cast<ULONG>(MMAC_EV_RESET_INIT));
    EXPECT_EQ(lowerSeen[1].id, static_cast<ULONG>(MMAC_EV_RESET_REQUEST));
    // The reason bit keeps the reset from counting as a hang.
    EXPECT_EQ(ordinal(MIB_ORD_HMAC_HANG_REASONS), 0x80000000u);
    EXPECT_TRUE(sim::oid_completions().empty());

    // The lower MAC reports its reset done; every other service sets up again.
    hmacAlPostResetWD(fp);
    EXPECT_EQ(mmacAlIndicateResetComplete(lower, 0), STATUS_SUCCESS);
    ASSERT_EQ(sim::oid_completions().size(), 1u);
    EXPECT_EQ(sim::oid_completions()[0].request, &req);
    EXPECT_EQ(sim::oid_completions()[0].status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sim::oids_pending(), 0u);
    EXPECT_TRUE(sim::reset_completions().empty());
    EXPECT_EQ(ordinal(MIB_ORD_HMAC_HANG_REASONS), 0u);
    sim::advance(3000);  // the watchdog was cancelled
    EXPECT_TRUE(sim::reset_completions().empty());
}

// The lower MAC's PHY-state status: the upper MAC's event gets the native
// block, the adaptation layer the status as the lower MAC sent it.
TEST_F(HsysTest, ThePhyStateStatusReachesTheAdaptationLayerAsReceived) {
    upBoth();
    watch({HMAC_EV_PHY_STATE_CHANGE});
    UCHAR states[2] = {1, 0};
    sim::clear_status_indications();
    EXPECT_EQ(mmacAlIndicateStatus(lower, 0x60030043, states, sizeof(states)), STATUS_SUCCESS);
    ASSERT_EQ(count(HMAC_EV_PHY_STATE_CHANGE), 1u);
    HMAC_STATUS_INDICATION ind;
    ASSERT_EQ(seen[0].payload.size(), sizeof(ind));
    std::memcpy(&ind, seen[0].payload.data(), sizeof(ind));
    EXPECT_EQ(ind.status, 0x4003000Bu);
    // The operating system sees what the adaptation layer makes of the status
    // as the lower MAC sent it (here nothing: its tables do not know the
    // code), not the native PHY-state status of the event.
    const auto through = sim::status_indications();
    for (const auto& i : through) EXPECT_NE(i.code, static_cast<NDIS_STATUS>(0x4003000B));
    sim::clear_status_indications();
    adlIndicateStatusWithPort(adapter.adapterHandle, 0x60030043, states, sizeof(states), "test",
                              1, 0);
    const auto direct = sim::status_indications();
    ASSERT_EQ(through.size(), direct.size());
    for (size_t i = 0; i < direct.size(); ++i) {
        EXPECT_EQ(through[i].code, direct[i].code);
        EXPECT_EQ(through[i].buffer, direct[i].buffer);
    }
}

TEST_F(HsysTest, TheSupportedListIsTheAdaptationLayersList) {
    upBoth();
    Request r;
    r.buffer.assign(904, 0);
    ASSERT_EQ(oid(r, OID_GEN_SUPPORTED_LIST, ZELVO_NDIS_GET), STATUS_SUCCESS);
    EXPECT_EQ(r.done, 904u);
    EXPECT_EQ(std::memcmp(r.buffer.data(), ADL_SUPPORTED_OID_LIST, 904), 0);
    r.buffer.assign(900, 0);
    EXPECT_EQ(oid(r, OID_GEN_SUPPORTED_LIST, ZELVO_NDIS_GET), kLengthMismatch);
    EXPECT_EQ(r.needed, 904u);
    EXPECT_EQ(r.done, 0u);
}

// The identifier read: each identifier's data behind the entries, in order.
TEST_F(HsysTest, TheStatisticsQueryReadsIdentifiersOfBothMibs) {
    upBoth();
    const USHORT none =
        findId([](const SV_ORDINAL_ENTRY& e) { return e.ordinal == SV_ORDINAL_NONE; });
    const USHORT test =
        findId([](const SV_ORDINAL_ENTRY& e) { return e.ordinal == SV_ORDINAL_TEST; });
    const USHORT upper = findId([](const SV_ORDINAL_ENTRY& e) {
        return e.mib == SV_ORDINAL_MIB_HMAC && e.varLen == 0 && e.ordinal < SV_ORDINAL_TEST;
    });
    const USHORT upperVar = findId([](const SV_ORDINAL_ENTRY& e) {
        return e.mib == SV_ORDINAL_MIB_HMAC && e.varLen == 1 && e.ordinal < SV_ORDINAL_TEST;
    });
    const USHORT lowerId = findId([](const SV_ORDINAL_ENTRY& e) {
        return e.mib == SV_ORDINAL_MIB_MMAC && e.varLen == 0 && e.ordinal < SV_ORDINAL_TEST;
    });
    const SV_ORDINAL_ENTRY* row = nullptr;
    ASSERT_EQ(ordinalGetData(upper, &row), STATUS_SUCCESS);
    setOrdinal(row->ordinal, 0x11223344);
    ASSERT_EQ(ordinalGetData(lowerId, &row), STATUS_SUCCESS);
    setLowerOrdinal(row->ordinal, 0x55667788);
    ASSERT_EQ(ordinalGetData(upperVar, &row), STATUS_SUCCESS);
    const UCHAR var[6] = {1, 2, 3, 4, 5, 6};
    {
        MIB* mib = fpGetMib(fp);
        MIB_LOCK_SET set{};
        set.ordVarLenTbl = mib->ordVarLenTbl;
        imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, "test");
        ASSERT_EQ(mibOrdVarLenTblSet(mib->ordVarLenTbl, row->ordinal, sizeof(var), var),
                  STATUS_SUCCESS);
        imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, "test");
    }

    // 165 for identifiers without data, whatever the length asked (8: the
    // rest zero); a fixed ordinal is 4 bytes even when 8 are asked for.
    Request r;
    r.buffer = idRequest({{none, 4}, {test, 8}, {upper, 8}, {lowerId, 4}, {upperVar, 6}}, 30);
    ASSERT_EQ(oid(r, OID_ZELVO_ADAPTER_STATISTICS, ZELVO_DEC_GET), STATUS_SUCCESS);
    const size_t at = 2 + 5 * 4;
    EXPECT_EQ(r.done, at + 4 + 8 + 4 + 4 + 6);
    EXPECT_EQ(u32At(r.buffer, at), HSYS_NO_DATA);
    EXPECT_EQ(u32At(r.buffer, at + 4), HSYS_NO_DATA);
    EXPECT_EQ(u32At(r.buffer, at + 8), 0u);
    EXPECT_EQ(u32At(r.buffer, at + 12), 0x11223344u);
    EXPECT_EQ(u32At(r.buffer, at + 16), 0x55667788u);
    EXPECT_EQ(std::memcmp(&r.buffer[at + 20], var, sizeof(var)), 0);
    EXPECT_EQ(r.buffer[at + 26], 0xEE);  // nothing past the last entry

    // Entries shorter than a word get only as many bytes as they ask for.
    r.buffer = idRequest({{none, 2}, {upper, 2}}, 5);
    ASSERT_EQ(oid(r, OID_ZELVO_ADAPTER_STATISTICS, ZELVO_DEC_GET), STATUS_SUCCESS);
    EXPECT_EQ(r.done, 10u + 4);
    EXPECT_EQ(r.buffer[10], HSYS_NO_DATA);
    EXPECT_EQ(r.buffer[11], 0);
    EXPECT_EQ(r.buffer[12], 0x44);
    EXPECT_EQ(r.buffer[13], 0x33);
    EXPECT_EQ(r.buffer[14], 0xEE);

    // A variable-length ordinal of another length fails the read.
    r.buffer = idRequest({{upperVar, 4}}, 4);
    EXPECT_EQ(oid(r, OID_ZELVO_ADAPTER_STATISTICS, ZELVO_DEC_GET), STATUS_UNSUCCESSFUL);
}

TEST_F(HsysTest, TheStatisticsQueryChecksItsBuffer) {
    upBoth();
    const USHORT none =
        findId([](const SV_ORDINAL_ENTRY& e) { return e.ordinal == SV_ORDINAL_NONE; });
    Request r;
    // The entries themselves do not fit: nothing is read or written.
    r.buffer = idRequest({{none, 4}, {none, 4}}, 0);
    r.buffer.resize(6);
    EXPECT_EQ(oid(r, OID_ZELVO_ADAPTER_STATISTICS, ZELVO_DEC_GET), kLengthMismatch);
    EXPECT_EQ(r.needed, 10u);
    EXPECT_EQ(r.done, 0u);
    const USHORT huge = 0xFFFF;
    r.buffer.assign(64, 0);
    std::memcpy(r.buffer.data(), &huge, 2);
    EXPECT_EQ(oid(r, OID_ZELVO_ADAPTER_STATISTICS, ZELVO_DEC_GET), kLengthMismatch);
    EXPECT_EQ(r.needed, 2u + 4u * 0xFFFF);
    r.buffer.assign(1, 0);
    EXPECT_EQ(oid(r, OID_ZELVO_ADAPTER_STATISTICS, ZELVO_DEC_GET), kLengthMismatch);
    EXPECT_EQ(r.needed, 2u);
    // No room for the second entry: what all the rest would need.
    r.buffer = idRequest({{none, 4}, {none, 4}, {none, 8}}, 6);
    EXPECT_EQ(oid(r, OID_ZELVO_ADAPTER_STATISTICS, ZELVO_DEC_GET), kLengthMismatch);
    EXPECT_EQ(r.needed, 14u + 4 + 4 + 8);
    // An identifier out of range (group 18).
    r.buffer = idRequest({{0x1200, 4}}, 4);
    EXPECT_EQ(oid(r, OID_ZELVO_ADAPTER_STATISTICS, ZELVO_DEC_GET), kBadRequest);
}

// The set clears the upper MAC's fixed ordinals that the statistics ranges
// name, and goes on to the lower MAC.
TEST_F(HsysTest, TheStatisticsSetClearsTheUpperStatisticsAndGoesDown) {
    upBoth();
    watchLower({MMAC_EV_OID_ZELVO_ADAPTER_STATISTICS});
    std::set<ULONG> cleared;
    const std::pair<ULONG, ULONG> ranges[] = {
        {0xF001, 0xF05B}, {0xF300, 0xF303}, {0xF400, 0xF469}, {0xF500, 0xF50A}, {0xF700, 0xF703}};
    for (auto [first, last] : ranges)
        for (ULONG id = first; id <= last; ++id) {
            const SV_ORDINAL_ENTRY* e = nullptr;
            ASSERT_EQ(ordinalGetData(id, &e), STATUS_SUCCESS) << std::hex << id;
            if (e->mib == SV_ORDINAL_MIB_HMAC && e->varLen == 0 && e->ordinal < HMAC_NUM_ORDINALS)
                cleared.insert(e->ordinal);
        }
    ASSERT_FALSE(cleared.empty());
    for (ULONG n = 0; n < HMAC_NUM_ORDINALS; ++n) setOrdinal(n, 0x1000 + n);
    Request r;
    r.buffer.assign(4, 0);
    EXPECT_EQ(oid(r, OID_ZELVO_ADAPTER_STATISTICS, ZELVO_DEC_SET), STATUS_SUCCESS);
    EXPECT_EQ(r.done, 4u);
    for (ULONG n = 0; n < HMAC_NUM_ORDINALS; ++n)
        EXPECT_EQ(ordinal(n), cleared.count(n) ? 0u : 0x1000 + n) << n;
    ASSERT_EQ(lowerSeen.size(), 1u);
    EXPECT_EQ(lowerSeen[0].requestType, ZELVO_DEC_SET);
    // The lower MAC's failure is the set's.
    lowerAnswers[MMAC_EV_OID_ZELVO_ADAPTER_STATISTICS] = [](FP_EVENT*) {
        return STATUS_UNSUCCESSFUL;
    };
    EXPECT_EQ(oid(r, OID_ZELVO_ADAPTER_STATISTICS, ZELVO_DEC_SET), STATUS_UNSUCCESSFUL);
}

}  // namespace
