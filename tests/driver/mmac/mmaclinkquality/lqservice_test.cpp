// The link-quality service's reporting and block-ack entries on the simulated
// adapter, associated with an 802.11g access point: the link speeds, the
// grace after a disconnection, the estimate at its ordinal, the SNR of the
// statistics, the CPU-throughput vote, and the records of the block-ack OIDs.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmaclinkquality/mmaclinkquality.h"
#include "mmac/mmacpower/mmacpower.h"
#include "mmac/mmacsv/msv.h"
#include "support/tx_fixture.h"
#include "wvx/ndisoid.h"

namespace {

constexpr ULONG k54Mbit = 540000;  // 100 bit/s units

std::vector<POWER_MGMT_STATE_REQUEST>& votes() {
    static std::vector<POWER_MGMT_STATE_REQUEST> v;
    return v;
}
NTSTATUS RecordVote(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    const auto* b = static_cast<const OID_REQUEST_BLOCK*>(e->payload);
    if (b != nullptr && b->oid == OID_ZWLAN_POWER_MGMT_STATE && b->buffer != nullptr && b->length == 8)
        votes().push_back(*static_cast<const POWER_MGMT_STATE_REQUEST*>(b->buffer));
    return STATUS_SUCCESS;
}

class LinkQualityTest : public TxTest {
protected:
    LQ_MANAGER_CONTEXT* lq() {
        return reinterpret_cast<LQ_MANAGER_CONTEXT*>(fpGetServiceByName(fp(), LQ_MANAGER_NAME));
    }
    NTSTATUS query(ULONG oid, void* buffer, ULONG length, ULONG* written = nullptr, ULONG* needed = nullptr) {
        ULONG w = 0, n = 0;
        const NTSTATUS s = mmacAlMpQueryInformationWithPort(fp(), oid, buffer, length, &w, &n, 0);
        if (written != nullptr) *written = w;
        if (needed != nullptr) *needed = n;
        return s;
    }
    ULONG speed(ULONG oid = OID_GEN_LINK_SPEED) {
        ULONG v = 0;
        EXPECT_EQ(query(oid, &v, sizeof v), STATUS_SUCCESS);
        return v;
    }
    // The sent RXON as a disconnection leaves it: no longer associated.
    void forget_association() {
        PVOID record = nullptr;
        ASSERT_EQ(mibOrdVarLenTblGet(mib()->ordVarLenTbl, MIB_VORD_RXON_SENT, &record), STATUS_SUCCESS);
        ASSERT_NE(record, nullptr);
        static_cast<RXON_CMD*>(record)->filterFlags &= ~RXON_FILTER_ASSOCIATED;
    }
    RS_STATION* ap() {
        RS_STATION* s = nullptr;
        EXPECT_EQ(prvmLinkQualGetTlcContextByAddr(&lq()->header, txf::kBssid.data(), 0, &s), STATUS_SUCCESS);
        return s;
    }
};

// The capability maximum before any association, the peer's 54 Mbit/s while
// associated (few frames sent: the station's maximum), that speed again for
// 10 s after the association ends, then the capability maximum again.
TEST_F(LinkQualityTest, LinkSpeedThroughAnAssociationAndAfterIt) {
    start(dev::Family::VLN84);
    setup();
    const ULONG capability = speed();
    EXPECT_GT(capability, k54Mbit);  // an HT adapter
    beacon::Spec spec;
    connect(spec);
    EXPECT_EQ(speed(), capability);  // a fall, held until the daemon's next run
    settle(5000000);
    EXPECT_EQ(speed(), k54Mbit);
    EXPECT_EQ(speed(OID_ZWLAN_LINK_SPEED), k54Mbit);
    ULONG bps = 0;
    ASSERT_EQ(query(OID_ZWLAN_GET_MAX_LINK_SPEED, &bps, sizeof bps), STATUS_SUCCESS);
    EXPECT_EQ(bps, 54000000u);
    forget_association();
    EXPECT_EQ(speed(), k54Mbit);
    settle(10000000);
    EXPECT_EQ(speed(), k54Mbit);
    settle(2000);
    EXPECT_GT(speed(), k54Mbit);  // the capability maximum once more
}

// A short buffer is told the length, and the query still updates the reporting state.
TEST_F(LinkQualityTest, AShortBufferIsToldFourBytes) {
    associate();
    lq()->reportedLinkSpeed = 0;
    USHORT small = 0;
    ULONG written = 7, needed = 0;
    EXPECT_EQ(query(OID_GEN_LINK_SPEED, &small, sizeof small, &written, &needed), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(needed, 4u);
    EXPECT_EQ(lq()->reportedLinkSpeed, k54Mbit);
    EXPECT_EQ(query(OID_ZWLAN_GET_ZPAN_LINK_SPEED, &small, sizeof small, &written, &needed),
              NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(needed, sizeof(ZPAN_LINK_SPEEDS));
    ZPAN_LINK_SPEEDS pan{};
    pan.count = 9;
    ASSERT_EQ(query(OID_ZWLAN_GET_ZPAN_LINK_SPEED, &pan, sizeof pan, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 132u);
    EXPECT_EQ(pan.count, 0u);  // no PAN client
}

// The estimate written at the ordinal the upper MAC reads: RSSI only with few
// transmitted packets, both shares with more, 0 without receive errors.
TEST_F(LinkQualityTest, TheLinkQualityEstimate) {
    associate();
    set_ordinal(MIB_ORD_BSS_RATES, 0x0F15);  // OFDM 6, 12, 24 basic: the highest basic rate 24 Mbit/s
    set_ordinal(MIB_ORD_BSS_RATES_2, 1);      // the peer's own maximum, 54 Mbit/s, counts too
    const struct {
        const char* name;
        ULONG fcsErrors, flagged, txPerSecond;
        LONG rssi;
        ULONG estimate;
    } cases[] = {
        {"few packets: the RSSI share only", 3, 0, 9, -70, 80},
        {"40 % of 54/54 and 60 % of 80", 0, 2, 10, -70, 40 + 48},
        {"no receive errors", 0, 0, 50, -50, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_ordinal(MIB_ORD_FCS_ERROR_DELTA, c.fcsErrors);
        set_ordinal(MIB_ORD_RX_FLAGGED_DELTA, c.flagged);
        set_ordinal(MIB_ORD_AVG_TX_PACKETS_PER_SEC, c.txPerSecond);
        lq()->lastRxRssiDbm = c.rssi;
        set_ordinal(MIB_ORD_LINK_QUALITY_ESTIMATE, 0xDEAD);
        EXPECT_EQ(speed(OID_ZWLAN_LINK_SPEED), k54Mbit);
        EXPECT_EQ(ordinal(MIB_ORD_LINK_QUALITY_ESTIMATE), c.estimate);
    }
}

// The per-chain SNR of the statistics: each chain at its ordinal, the mean of
// the chains that report one.
TEST_F(LinkQualityTest, TheStatisticsGiveTheSnr) {
    associate();
    std::vector<UCHAR> n(sizeof(HOST_CMD_HDR) + STATISTICS_RECORD_SIZE, 0);
    n[sizeof(HOST_CMD_HDR) + 200] = 30;
    n[sizeof(HOST_CMD_HDR) + 208] = 21;
    lq()->trafficCounters[0] = 700;
    lq()->trafficCounters[1] = 900;
    fpStartFlowWithEvent(fp(), MMAC_EV_UCODE_STATISTICS, 0, n.data(), static_cast<ULONG>(n.size()));
    EXPECT_EQ(ordinal(MIB_ORD_SNR), 25u);
    EXPECT_EQ(ordinal(MIB_ORD_SNR_CHAIN_A), 30u);
    EXPECT_EQ(ordinal(MIB_ORD_SNR_CHAIN_B), 0u);
    EXPECT_EQ(ordinal(MIB_ORD_SNR_CHAIN_C), 21u);
    EXPECT_EQ(ordinal(MIB_ORD_TX_MEDIUM_TIME), 700u);
    EXPECT_EQ(ordinal(MIB_ORD_RX_AIR_TIME), 900u);
    EXPECT_EQ(lq()->trafficCounters[0], 0u);
    EXPECT_EQ(lq()->trafficCounters[1], 0u);
}

// Every window the power service hears from requester 3; a heavy load in
// high-throughput mode with frames received asks for the second flag off.
TEST_F(LinkQualityTest, TheCpuThroughputVoteEveryWindow) {
    associate(dev::Family::VLN84, {{"CpuTptUpperTH", 5000}, {"CpuTptLowerTH", 5000}});
    EXPECT_EQ(lq()->cpuTptUpper, 5000u);
    EXPECT_EQ(lq()->cpuTptLower, 3750u);
    votes().clear();
    fpRegisterEvent(fp(), MMAC_EV_OID_POWER_MGMT_STATE, 1, RecordVote);
    settle(500000);
    ASSERT_FALSE(votes().empty());
    EXPECT_EQ(votes().back().requester, 3u);
    EXPECT_EQ(votes().back().voteA, 1);
    EXPECT_EQ(votes().back().voteB, 1);
    EXPECT_EQ(lq()->highTputMode, 0);
    // 1 MB more within the next window (> 5000 kbit/s), frames received.
    set_ordinal(MIB_ORD_TX_BYTES_TOTAL, ordinal(MIB_ORD_TX_BYTES_TOTAL) + 1000000);
    set_ordinal(MIB_ORD_RX_MPDU_STAT_1362, 12);
    votes().clear();
    settle(500000);
    ASSERT_FALSE(votes().empty());
    EXPECT_EQ(lq()->highTputMode, 1);
    EXPECT_EQ(votes().back().voteB, 0);
    EXPECT_EQ(ordinal(MIB_ORD_RX_MPDU_STAT_1362), 0u);
}

// Each record is checked for its length; the needed length is told.
TEST_F(LinkQualityTest, BlockAckRecordsAreLengthChecked) {
    associate();
    const struct {
        ULONG oid, length;
    } cases[] = {{OID_ZWLAN_MMAC_ADDBA, 12}, {OID_ZWLAN_MMAC_INITIATOR_DELBA, 10}, {OID_ZWLAN_MMAC_REMOTE_BA, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.oid);
        std::array<UCHAR, 12> record{};
        ULONG needed = 0;
        EXPECT_EQ(set(c.oid, record.data(), c.length - 1, &needed), STATUS_WLAN_LENGTH_MISMATCH);
        EXPECT_EQ(needed, c.length);
    }
}

// The upper MAC's reports of the peer's agreements count in the BSS peer's
// history; TID 8 and unknown kinds change nothing. Manual requests are
// refused while the manager decides itself (the default).
TEST_F(LinkQualityTest, RemoteAgreementsCountInTheHistory) {
    associate();
    const struct {
        ULONG tid, kind;
        NTSTATUS status;
    } cases[] = {{0, 1, STATUS_SUCCESS}, {0, 1, STATUS_SUCCESS}, {0, 2, STATUS_SUCCESS},
                 {8, 1, STATUS_UNSUCCESSFUL}, {0, 3, STATUS_UNSUCCESSFUL}, {7, 2, STATUS_SUCCESS}};
    for (const auto& c : cases) {
        const ULONG record[2] = {c.tid, c.kind};
        EXPECT_EQ(set(OID_ZWLAN_MMAC_REMOTE_BA, record, sizeof record), c.status) << c.tid << "/" << c.kind;
    }
    EXPECT_EQ(ap()->aggregation.entry[0].history[AGG_HISTORY_REMOTE_ADDBA], 2u);
    EXPECT_EQ(ap()->aggregation.entry[0].history[AGG_HISTORY_REMOTE_DELBA], 1u);
    EXPECT_EQ(ap()->aggregation.entry[7].history[AGG_HISTORY_REMOTE_DELBA], 1u);
    std::array<UCHAR, 12> addba{};
    std::memcpy(addba.data() + 6, txf::kBssid.data(), 6);
    EXPECT_EQ(set(OID_ZWLAN_MMAC_ADDBA, addba.data(), 12), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ap()->aggregation.entry[0].state, AGG_STATE_IDLE);
}

// The limit comes from the family: 7 agreements on MAC type 1, 10 on the others.
TEST_F(LinkQualityTest, TheAgreementLimitOfTheFamily) {
    for (const auto& [family, limit] : {std::pair{dev::Family::TVK, 7u}, std::pair{dev::Family::VLN84, 10u}}) {
        stop();
        start(family);
        EXPECT_EQ(lq()->rsManager.aggregation.maxAgreements, limit);
    }
}

}  // namespace
