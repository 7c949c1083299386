// The lower MAC's shared utilities, on a MIB of the lower MAC's shape.
#include <cstring>
#include <vector>

#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacutil.h"
#include "support/driver_test.h"

// Runs the utilities against a MIB built anew for each test, so ordinals set in one test cannot
// reach the next. A test writes its inputs into the fixed or variable-length ordinal tables, calls
// a utility on them and compares the status and outputs. The MIB must be initialized before an
// ordinal is set. Within a test the ordinals keep their last value, so loops set them again for
// each row.
class MmacUtilTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        mib = mibConstruct();
        ASSERT_NE(mib, nullptr);
        MIB_INIT_PARAMS p{};
        p.ordCount = MMAC_MIB_ORD_COUNT;
        p.ordVarLenCount = MMAC_MIB_VAR_LEN_ORD_COUNT;
        p.mhiffCount = MMAC_MIB_CMD_COUNT;
        p.staRecordSize = 64;
        p.chTblFlag = 1;
        ASSERT_EQ(mibInitialize(mib, &p), STATUS_SUCCESS);
    }
    void TearDown() override {
        mibDestruct(mib);
        DriverTest::TearDown();
    }
    void set(ULONG ordinal, ULONG v) { ASSERT_EQ(mibOrdTblSet(mib->ordTbl, ordinal, v), STATUS_SUCCESS); }
    void setVar(ULONG ordinal, const void* v, ULONG length) {
        ASSERT_EQ(mibOrdVarLenTblSetLocked(mib, ordinal, length, v), STATUS_SUCCESS);
    }
    // Stores a whole RXON_CMD, zero but for its flags, as the one last sent; the backoff test
    // picks the slot time with it.
    void sentRxonFlags(ULONG flags) {
        RXON_CMD r{};
        r.flags = flags;
        setVar(MIB_VORD_RXON_SENT, &r, sizeof r);
    }
    MIB* mib = nullptr;
};

TEST_F(MmacUtilTest, BackoffTimes) {
    MMAC_QOS_PARAMS q{};
    for (auto& ac : q.ac) ac = {15, 1023, {}};
    const ULONG map[4] = {0, 1, 2, 3};
    setVar(MIB_VORD_AC_QUEUE_MAP, map, sizeof map);
    struct Row {
        ULONG attempt, time;
    };
    sentRxonFlags(RXON_FLG_SHORT_SLOT);
    ASSERT_EQ(mUtilSetQoSParams(mib->ordVarLenTbl, &q), STATUS_SUCCESS);
    // The window doubles up to 1023 (attempt 6), then stays: the last
    // attempt's time is the sum of all sixteen windows; later attempts take it.
    const Row shortSlot[] = {{0, 67}, {1, 207}, {2, 490}, {6, 9112}, {7, 13716}, {15, 50544}, {20, 50544}};
    // The expected times equal half a slot times the sum of the windows so far, rounded down: with
    // 9 microsecond slots attempt 2 gives (15 + 31 + 63) * 9 / 2 = 490.
    for (const Row& r : shortSlot) {
        ULONG time = 0, row = 9;
        ASSERT_EQ(mUtilGetBackoffTime(mib->ordVarLenTbl, r.attempt, 1, &time, &row), STATUS_SUCCESS);
        EXPECT_EQ(row, 1u);
        EXPECT_EQ(time, r.time) << r.attempt;
    }
    // With the flag clear the times fit a 20 microsecond slot: attempt 1 gives (15 + 31) * 20 / 2
    // = 460. The parameters are set again after the change of slot, before a time is read.
    sentRxonFlags(0);
    ASSERT_EQ(mUtilSetQoSParams(mib->ordVarLenTbl, &q), STATUS_SUCCESS);
    const Row longSlot[] = {{0, 150}, {1, 460}, {2, 1090}};
    for (const Row& r : longSlot) {
        ULONG time = 0, row = 0;
        ASSERT_EQ(mUtilGetBackoffTime(mib->ordVarLenTbl, r.attempt, 0, &time, &row), STATUS_SUCCESS);
        EXPECT_EQ(time, r.time);
    }
    // An access category beyond the map: refused, nothing written.
    ULONG time = 77, row = 0;
    // The map covers categories 0 to 3, so 4 is the first past it. The time keeps its old value,
    // while the row must read MMAC_BACKOFF_NO_ROW.
    EXPECT_EQ(mUtilGetBackoffTime(mib->ordVarLenTbl, 0, 4, &time, &row), STATUS_WLAN_BAD_PARAMETER);
    EXPECT_EQ(time, 77u);
    EXPECT_EQ(row, MMAC_BACKOFF_NO_ROW);
}

TEST_F(MmacUtilTest, ApsdTriggerPeriod) {
    set(MIB_ORD_BEACON_INTERVAL, 100);
    set(MIB_ORD_KEEP_ALIVE_PERIOD, 0);
    EXPECT_EQ(prvmUtilCalcApsdTriggerPeriod(mib->ordTbl), 10000000u);
    set(MIB_ORD_KEEP_ALIVE_PERIOD, 30);
    // 26112000 is 255 beacon intervals of 100 * 1024 microseconds, less than the 30000000 that 30
    // seconds would make.
    EXPECT_EQ(prvmUtilCalcApsdTriggerPeriod(mib->ordTbl), 26112000u);
}

TEST_F(MmacUtilTest, ApsdCommandWhenUnassociated) {
    FLOW_PROCESSOR fp{};
    fp.mib = mib;
    SERVICE_HEADER service{};
    service.fp = &fp;
    service.ordTbl = mib->ordTbl;
    service.ordVarLenTbl = mib->ordVarLenTbl;
    set(MIB_ORD_APSD_ENABLED, 1);
    // A flow record of its own: the command comes from its memory.
    CURRENT_FLOW* flow = nullptr;
    FLOW_PROCESSOR* real = fpConstruct("mmacFP");
    ASSERT_NE(real, nullptr);
    flow = cfConstruct(real);
    ASSERT_NE(flow, nullptr);
    RXON_CMD rxon{};
    rxon.deviceType = 3;
    HOST_CMD cmd{};
    ASSERT_EQ(mUtilGetApsdCmdEx(&service, flow, &rxon, 1, &cmd), STATUS_SUCCESS);
    EXPECT_EQ(cmd.id, HC_APSD);
    EXPECT_EQ(cmd.length, 28u);
    APSD_CMD a{};
    std::memcpy(&a, cmd.payload, sizeof a);
    // APSD is enabled in the MIB, but with the zeroed RXON bit 0 must stay clear and all eight TID
    // bits be set.
    EXPECT_EQ(a.flags & 1, 0u);
    EXPECT_EQ(a.tidsWithoutApsd, 255u);
    cfDestruct(flow);
    fpDestruct(real);
}

TEST_F(MmacUtilTest, RlcSettings) {
    struct Row {
        ULONG word;
        bool ok;
    };
    // Few bits separate the rows: 0x140E is refused without 0x1400 (0x000E) and with 0x0800 added
    // (0x1C0E). The same 0x1400 separates 0x11401 from 0x10001.
    const Row rows[] = {{0x140E, true}, {0x000E, false}, {0x1C0E, false}, {0x240E, true},
                        {0x0093, true}, {0x00A3, false}, {0x11401, true}, {0x10001, false}};
    for (const Row& r : rows)
        EXPECT_EQ(mUtilRLCTestSetting(&r.word), r.ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL) << std::hex << r.word;
}

TEST_F(MmacUtilTest, ChainMasksPerFamily) {
    struct Row {
        ULONG family, phy, masks;
        bool ok;
    };
    // In each accepted row the low byte's bits all occur in the high byte; 0x0103 breaks that and
    // is refused. 0x0707 passes for 0x84 with PHY type 0 but not with 6, so the family alone does
    // not decide.
    const Row rows[] = {
        {TESK_FAMILY_QNL, 0, 0x0303, true},  {TESK_FAMILY_QNL, 0, 0x0707, false},
        {TESK_FAMILY_TVK, 1, 0x0703, true},  {TESK_FAMILY_TVK, 1, 0x0707, false},
        {0x94, 0, 0x0301, true},             {0x94, 0, 0x0303, false},
        {0xA4, 0, 0x0302, true},             {0xA4, 0, 0x0301, false},
        {0x84, 0, 0x0707, true},             {0x84, 6, 0x0707, false},
        {0x84, 0, 0x0000, false},            {0x84, 0, 0x0103, false},
    };
    for (const Row& r : rows) {
        TESK_CONFIG c{};
        c.flags = r.family;
        set(MIB_ORD_PHY_TYPE, r.phy);
        EXPECT_EQ(mUtilIsValidChainMask(mib->ordTbl, &c, r.masks), r.ok ? TRUE : FALSE)
            << std::hex << r.family << " " << r.masks;
    }
}

TEST_F(MmacUtilTest, CtsToSelfOnlyFromMacTypeTwo) {
    RXON_CMD rxon{};
    set(MIB_ORD_MAC_TYPE, MAC_TYPE_QNL);
    ASSERT_EQ(mUtilSetRxOnCtsToSelf(mib, 1, &rxon), STATUS_SUCCESS);
    EXPECT_EQ(rxon.flags, 0u);
    set(MIB_ORD_MAC_TYPE, MAC_TYPE_VLN);
    ASSERT_EQ(mUtilSetRxOnCtsToSelf(mib, 1, &rxon), STATUS_SUCCESS);
    EXPECT_EQ(rxon.flags, RXON_FLG_CTS_TO_SELF);
    // Both flags start set, so value 1 is seen to clear CTS-to-self under HT protection; value 2
    // then sets it despite the protection.
    rxon.flags = RXON_FLG_HT_PROTECTION_MASK | RXON_FLG_CTS_TO_SELF;
    ASSERT_EQ(mUtilSetRxOnCtsToSelf(mib, 1, &rxon), STATUS_SUCCESS);
    EXPECT_EQ(rxon.flags, RXON_FLG_HT_PROTECTION_MASK);
    ASSERT_EQ(mUtilSetRxOnCtsToSelf(mib, 2, &rxon), STATUS_SUCCESS);
    EXPECT_EQ(rxon.flags, RXON_FLG_HT_PROTECTION_MASK | RXON_FLG_CTS_TO_SELF);
}

TEST_F(MmacUtilTest, BroadcastStationsByPort) {
    UCHAR id = 0;
    // The id is the station count minus 1 minus the port: 25 stations give 24 for port 0 and 23
    // for port 1.
    for (auto [stations, port0, port1] : {std::tuple{25u, 24, 23}, std::tuple{16u, 15, 14}}) {
        set(MIB_ORD_MAX_STATIONS, stations);
        ASSERT_EQ(utilGetBCastByInterface(0, mib->ordTbl, &id), STATUS_SUCCESS);
        EXPECT_EQ(id, port0);
        ASSERT_EQ(utilGetBCastByInterface(1, mib->ordTbl, &id), STATUS_SUCCESS);
        EXPECT_EQ(id, port1);
    }
    // 99 is a marker: a refused port must leave the caller's id alone.
    id = 99;
    EXPECT_EQ(utilGetBCastByInterface(16, mib->ordTbl, &id), STATUS_WLAN_BAD_PARAMETER);
    EXPECT_EQ(id, 99);
}

TEST_F(MmacUtilTest, TxStationOfAFrame) {
    set(MIB_ORD_MAX_STATIONS, 16);
    MIB_STA_TBL* sta = mib->staTbl;
    ASSERT_EQ(mibStaTblResetIndexPool(sta, 16), STATUS_SUCCESS);
    PVOID bcast = nullptr, peer = nullptr;
    // Index 15 is the broadcast station of port 0 when the MIB allows 16 stations, and the id
    // expected for frames sent without a station record of their own.
    ASSERT_EQ(mibStaTblAddBcast(sta, 15, 0, &bcast), STATUS_SUCCESS);
    const UCHAR known[6] = {0x02, 1, 2, 3, 4, 5};
    UCHAR isNew = 0, index = 0;
    ASSERT_EQ(mibStaTblAdd(sta, known, 0, 0, &isNew, &peer, &index), STATUS_SUCCESS);
    struct Row {
        UCHAR fc;
        UCHAR first;  // first byte of the receiver address
        NTSTATUS status;
        UCHAR id;
        ULONG known;
    };
    const Row rows[] = {
        {0x08, 0x02, STATUS_SUCCESS, index, 1},  // data to the known station
        {0x08, 0x04, STATUS_UNSUCCESSFUL, 0, 1},  // class 3 to an unknown one
        {0xB0, 0x04, STATUS_SUCCESS, 15, 0},     // authentication to an unknown one
        {0x50, 0x04, STATUS_SUCCESS, 15, 1},     // probe response
        {0x08, 0x01, STATUS_SUCCESS, 15, 1},     // group address
    };
    for (const Row& r : rows) {
        MMAC_FRAME_HEADER h{};
        h.frameControl = r.fc;
        // Only the first byte varies, so an unknown address still shares its other five bytes with
        // the known one, and a lookup that ignored the first byte would fail here.
        std::memcpy(h.address1, known, 6);
        h.address1[0] = r.first;
        PVOID record = nullptr;
        UCHAR id = 0;
        ULONG k = 7;
        EXPECT_EQ(mUtilGetTxStation(sta, mib->ordTbl, &h, 0, &record, &id, &k), r.status) << int(r.fc);
        if (r.status != STATUS_SUCCESS) continue;
        EXPECT_EQ(id, r.id) << int(r.fc);
        EXPECT_EQ(k, r.known) << int(r.fc);
    }
}
