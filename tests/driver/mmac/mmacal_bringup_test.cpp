// Bring-up of the lower MAC: the MIB, the service list by card family, the
// start event and the unwinding of every failure.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacservices.h"
#include "mmac/mmacal/mmactxfield.h"
#include "support/lower_mac_fixture.h"

namespace {

const std::vector<std::string> kCommonServices = {
    "MMAC SYS SERVICE",  "MMAC POWER SERVICE",    "Connection manager", "MmacTxService",
    "MmacSpectrum",      "MmacRadar",             "MmacScheduler",      "MMAC IBSS CONN MGR",
    "MMAC LINK QUALITY MGR", "MmacRxService",     "Calibration Service", "MMAC SV SERVICE",
    "MMAC SCAN SERVICE", "RF KILL service",       "MmacSecurityService", "WoWLan",
    "MMAC LED SERVICE",  "MmacMeasurements",      "MmacNmprService",    "MMAC_HdService",
    "MmacCoex Service",
};

std::vector<std::string> services_of(dev::Family f) {
    std::vector<std::string> v = kCommonServices;
    const unsigned macType = dev::family_info(f).mac_type;
    if (macType >= 1 && macType <= 5) v.push_back("MMAC_HapService");
    if (macType >= 2) {
        v.push_back("MmacPNC Service");
        v.push_back("MmacBf Service");
        v.push_back("PAN Connection manager");
    }
    return v;
}

}  // namespace

class LowerMacBringUp : public LowerMacTest, public testing::WithParamInterface<dev::Family> {};

// The service list by MAC type, in order, and the start event reaching each
// service in that order.
TEST_P(LowerMacBringUp, BuildsTheServicesOfTheFamilyInOrder) {
    plug(GetParam());
    ASSERT_EQ(init(), STATUS_SUCCESS);
    ASSERT_EQ(context.lowerMac, fp());
    ASSERT_NE(context.tesk, nullptr);
    EXPECT_EQ(fpGetTesk(fp()), context.tesk);
    EXPECT_STREQ(fp()->name, "mmacFP");
    EXPECT_STREQ(mib()->name, "MMAC MIB");
    const std::vector<std::string> expected = services_of(GetParam());
    ASSERT_EQ(fpGetNumOfRegisteredServices(fp()), expected.size());
    for (ULONG i = 0; i < expected.size(); ++i) EXPECT_EQ(fpGetServiceName(fp(), i + 1), expected[i]) << i;
    // The start event reaches the stand-ins in the same order (the built
    // services keep no record of it).
    const std::set<std::string> built = {"MMAC SYS SERVICE", "Connection manager", "MmacSpectrum", "MmacRadar",
                                         "MMAC SCAN SERVICE", "MmacTxService", "MMAC POWER SERVICE", "RF KILL service",
                                         "WoWLan", "MMAC LED SERVICE", "MMAC SV SERVICE",
                                         "MMAC IBSS CONN MGR", "MmacScheduler", "MmacRxService",
                                         "MmacSecurityService", "MMAC LINK QUALITY MGR", "MmacCoex Service",
                                         "MmacMeasurements", "MMAC_HdService", "MmacPNC Service", "MmacBf Service",
                                         "MmacNmprService", "MMAC_HapService", "Calibration Service", "PAN Connection manager"};
    std::vector<std::string> standinOrder;
    for (const std::string& name : expected)
        if (!built.contains(name)) standinOrder.push_back(name);
    EXPECT_EQ(standins::control().initOrder, standinOrder);
    EXPECT_EQ(ordinal(MIB_ORD_MAC_TYPE), dev::family_info(GetParam()).mac_type);
}

INSTANTIATE_TEST_SUITE_P(Families, LowerMacBringUp,
                         testing::Values(dev::Family::QNL, dev::Family::TVK, dev::Family::SXK,
                                         dev::Family::FRV),
                         [](const auto& i) { return std::string(dev::family_info(i.param).name); });

// The service list's length by MAC type, from the MAC type alone: 21
// common services, the management-engine link on types 1 to 5, three more
// from type 2 on; types beyond 6 have no list.
TEST_F(LowerMacTest, TheServiceCountsAreThoseOfTheMacTypes) {
    MIB* m = mibConstruct();
    ASSERT_NE(m, nullptr);
    MIB_INIT_PARAMS p{};
    p.ordCount = MMAC_MIB_ORD_COUNT;
    ASSERT_EQ(mibInitialize(m, &p), STATUS_SUCCESS);
    FLOW_PROCESSOR fake{};
    fake.mib = m;
    struct Row {
        ULONG macType;
        NTSTATUS status;
        ULONG count;
        FP_SERVICE_CONSTRUCTOR last;
    };
    const Row rows[] = {
        {0, STATUS_SUCCESS, 21, mCoexAddService},       {1, STATUS_SUCCESS, 22, mHapAddService},
        {2, STATUS_SUCCESS, 25, mPanCnctAddService},    {3, STATUS_SUCCESS, 25, mPanCnctAddService},
        {4, STATUS_SUCCESS, 25, mPanCnctAddService},    {5, STATUS_SUCCESS, 25, mPanCnctAddService},
        {6, STATUS_SUCCESS, 24, mPanCnctAddService},    {7, STATUS_UNSUCCESSFUL, 0, nullptr},
        {8, STATUS_UNSUCCESSFUL, 0, nullptr},
    };
    for (const Row& r : rows) {
        ASSERT_EQ(mibOrdTblSet(m->ordTbl, MIB_ORD_MAC_TYPE, r.macType), STATUS_SUCCESS);
        FP_SERVICE_CONSTRUCTOR* array = nullptr;
        ULONG count = 0;
        EXPECT_EQ(mmacFillRegisteredServicesArray(&array, &fake, &count), r.status) << r.macType;
        if (r.status != STATUS_SUCCESS) {
            EXPECT_EQ(array, nullptr) << r.macType;
            continue;
        }
        EXPECT_EQ(count, r.count) << r.macType;
        ASSERT_NE(array, nullptr);
        EXPECT_EQ(array[0], msysAddService) << r.macType;
        EXPECT_EQ(array[count - 1], r.last) << r.macType;
        OS_MEM_FREE(array, count * static_cast<ULONG>(sizeof(FP_SERVICE_CONSTRUCTOR)), 0);
    }
    mibDestruct(m);
}

// The MIB's tables: 1541 fixed ordinals, 51 var-len ordinals, 25200-byte
// station records whose field constructors run when a station is added.
TEST_F(LowerMacTest, TheMibHasTheLowerMacsTables) {
    plug(dev::Family::VLN84);
    ASSERT_EQ(init(), STATUS_SUCCESS);
    USHORT length = 4;
    ULONG value = 0;
    EXPECT_EQ(mmacAlMpQueryOrdinal(fp(), 1540, 0, &value, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(mmacAlMpQueryOrdinal(fp(), 1541, 0, &value, &length), STATUS_WLAN_BAD_REQUEST);
    // Var-len 50 holds the scan's 16-byte chain selection.
    ULONG chains[4] = {};
    length = sizeof chains;
    EXPECT_EQ(mmacAlMpQueryOrdinal(fp(), 50, 1, chains, &length), STATUS_SUCCESS);
    EXPECT_EQ(mmacAlMpQueryOrdinal(fp(), MMAC_MIB_VAR_LEN_ORD_COUNT, 1, chains, &length), STATUS_WLAN_BAD_REQUEST);

    MIB_STA_TBL* sta = mib()->staTbl;
    ASSERT_NE(sta, nullptr);
    const UCHAR mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    PVOID record = nullptr;
    MIB_LOCK_SET locks{};
    locks.staTbl = sta;
    ASSERT_EQ(imibAquireTblLock(mib(), &locks, MIB_ACCESS_WRITE, "test"), STATUS_SUCCESS);
    UCHAR isNew = 0, index = 0;
    EXPECT_EQ(mibStaTblAdd(sta, mac, 0, MIB_STA_PORT_DEFAULT, &isNew, &record, &index), STATUS_SUCCESS);
    imibReleaseTblLock(mib(), &locks, MIB_ACCESS_WRITE, "test");
    ASSERT_NE(record, nullptr);
    EXPECT_GE(sta->stride, MMAC_STA_RECORD_SIZE);
    // The throughput calculator's field: no calculator until the rate scaling makes one.
    PVOID tpt = nullptr;
    ASSERT_EQ(mibStaTblGetFld(sta, MIB_STA_FLD_TPT, record, &tpt), STATUS_SUCCESS);
    EXPECT_EQ(*static_cast<PVOID*>(tpt), nullptr);
    // The transmit field's 18 TID contexts, each in its LEGACY state.
    PVOID tx = nullptr;
    ASSERT_EQ(mibStaTblGetFld(sta, MIB_STA_FLD_TX, record, &tx), STATUS_SUCCESS);
    for (const TID_CONTEXT& t : static_cast<MMAC_STA_TX_FIELD*>(tx)->tid) {
        ASSERT_NE(t.current, nullptr);
        EXPECT_STREQ(t.current->name, "LEGACY");
    }
    EXPECT_EQ(static_cast<MMAC_STA_TX_FIELD*>(tx)->tid[17].index, 17u);
    PVOID lq = nullptr;
    ASSERT_EQ(mibStaTblGetFld(sta, MIB_STA_FLD_LINK_QUALITY, record, &lq), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<UCHAR*>(lq) - static_cast<UCHAR*>(record), MMAC_STA_FLD_LINK_QUALITY_OFFSET);
    EXPECT_EQ(*static_cast<UCHAR*>(lq), 0xFF);
    // The security field: its keys unused, its pointers empty.
    PVOID security = nullptr;
    ASSERT_EQ(mibStaTblGetFld(sta, MIB_STA_FLD_SECURITY, record, &security), STATUS_SUCCESS);
    const auto* keys = static_cast<const MMAC_STA_SECURITY*>(security);
    for (const MMAC_KEY_RECORD& k : keys->keys) EXPECT_EQ(k.KeyFlags, 0u);
    for (const MMAC_KEY_RECORD* p : keys->keyPointers) EXPECT_EQ(p, nullptr);
}

// The combined wireless mode sets band and modulation only when it is valid.
TEST_F(LowerMacTest, WirelessModeSetsBandAndModulation) {
    struct Row {
        uint32_t mode;
        bool set;
        ULONG band, modulation;
    };
    const Row rows[] = {{0x21, true, 1, 2}, {0x13, false, 0, 0}, {0x30, false, 0, 0},
                        {0xFFFFFFFF, false, 0, 0}};
    for (const Row& r : rows) {
        sim::registry_set_integer(handle(), "WirelessMode", r.mode);
        sim::registry_set_integer(handle(), "BandType", 0);
        sim::registry_set_integer(handle(), "ModulationType", 0);
        plug(dev::Family::VLN84);
        ASSERT_EQ(init(), STATUS_SUCCESS);
        ULONG band = 9, modulation = 9;
        ASSERT_EQ(mibRegTblGet(mib()->regTbl, MMAC_REG_BAND_TYPE, &band), STATUS_SUCCESS);
        ASSERT_EQ(mibRegTblGet(mib()->regTbl, MMAC_REG_MODULATION_TYPE, &modulation), STATUS_SUCCESS);
        EXPECT_EQ(band, r.band) << std::hex << r.mode;
        EXPECT_EQ(modulation, r.modulation) << std::hex << r.mode;
        stop();
    }
}

// Every failure leaves no lower MAC and no NIC object in the adapter context
// and nothing outstanding (the fixture's teardown checks the pool).
class LowerMacUnwinding : public LowerMacTest {
protected:
    void expect_failed_cleanly(NTSTATUS s) {
        EXPECT_EQ(s, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(context.lowerMac, nullptr);
        EXPECT_EQ(context.tesk, nullptr);
    }
};

TEST_F(LowerMacUnwinding, AFailingConstructorUndoesEverything) {
    for (const char* name : {"MMAC SYS SERVICE", "MmacRxService", "PAN Connection manager"}) {
        SCOPED_TRACE(name);
        standins::reset();
        const bool system = std::string(name) == "MMAC SYS SERVICE";
        const bool receive = std::string(name) == "MmacRxService";
        const bool pan = std::string(name) == "PAN Connection manager";
        if (system || receive || pan) {  // the built services fail on their object's allocation
            const ULONG failing = system ? PoolTag("_s01") : receive ? PoolTag("_r04") : PoolTag("_p02");
            sim::fail_pool_allocations_where([failing](ULONG tag, size_t) { return tag == failing; });
        }
        else
            standins::control().failingConstructors.insert(name);
        plug(dev::Family::VLN84);
        expect_failed_cleanly(init());
        sim::fail_pool_allocations_where({});
        EXPECT_TRUE(standins::control().initOrder.empty());
    }
}

TEST_F(LowerMacUnwinding, AFailingStartHandlerHaltsAndDestroys) {
    // The services make their timers on the start event: none can be made,
    // so the first service that asks fails its start handler.
    plug(dev::Family::VLN84);
    sim::fail_pool_allocations_where([](ULONG tag, size_t) { return tag == PoolTag("_U0F"); });
    expect_failed_cleanly(init());
    sim::fail_pool_allocations_where({});
}

// Each allocation kind (tag and size) of bring-up failed where it first
// occurs: the NIC layer's, the MIB's, the flow processor's and the services'.
TEST_F(LowerMacUnwinding, EachPoolAllocationFailedInTurn) {
    plug(dev::Family::VLN84);
    std::vector<std::pair<ULONG, size_t>> sequence;
    sim::fail_pool_allocations_where([&](ULONG tag, size_t size) {
        sequence.emplace_back(tag, size);
        return false;
    });
    ASSERT_EQ(init(), STATUS_SUCCESS);
    sim::fail_pool_allocations_where({});
    stop();
    std::vector<size_t> firsts;
    std::set<std::pair<ULONG, size_t>> kinds;
    for (size_t i = 0; i < sequence.size(); ++i)
        if (kinds.insert(sequence[i]).second) firsts.push_back(i);
    unsigned failures = 0;
    for (size_t n : firsts) {
        SCOPED_TRACE(sim::tag_text(sequence[n].first) + " " + std::to_string(sequence[n].second));
        standins::reset();
        plug(dev::Family::VLN84);
        // The n-th allocation fails with all its retries.
        size_t seen = 0;
        sim::fail_pool_allocations_where([&](ULONG, size_t) {
            const size_t i = seen++;
            return i >= n && i < n + OS_MEM_ALLOC_TRIES;
        });
        const NTSTATUS s = init();
        sim::fail_pool_allocations_where({});
        if (s != STATUS_SUCCESS) {
            ++failures;
            expect_failed_cleanly(s);
        }
        stop();
    }
    EXPECT_GT(failures, 0u);
}
