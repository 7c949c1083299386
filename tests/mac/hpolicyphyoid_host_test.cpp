// The policy's PHY, channel, rate and capability OIDs on the whole driver:
// the operating system's start queries decoded by its own decoder, the
// length rule, the current channel and frequency in both operation modes,
// the rate sets, the security service's algorithm accumulation and the
// 802.11n-mode update; a rate change while associated to an AP on the air.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "adaptationlayer/adlcommon/adloids.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "air/accesspoint.h"
#include "air/medium.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "hmac/hmacsecurity/hmacsecurity.h"
#include "host/appclient.h"
#include "host/capabilities.h"
#include "host/wlanservice.h"
#include "hpolicy_fixture.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmacsys/mmacsys.h"
#include "sim/indications.h"
#include "support/driver_test.h"
#include "support/rx_host.h"
#include "wavrex-sim/apfile.h"
#include "wvx/dot11status.h"
#include "wvx/ndisoid.h"

namespace {

using cnct::Bytes;

// A packed record's field, by value (gtest binds its arguments by reference).
template <typename T>
T phyOidValue(T v) {
    return v;
}

// This is the status the tests expect when an OID is used while MIB_ORD_EXTSTA_STATE is 1.
constexpr NDIS_STATUS kPhyInvalidState = static_cast<NDIS_STATUS>(0xC0000184u);
// Goes into the second ULONG of the operation mode record; the first stays 0.
constexpr ULONG kPhyOidNetmon = 0x80000000;

// Sets and queries go through the host like the operating system's, while lower() and setLower()
// reach the lower MAC's ordinal table directly. That lets a test see what a set really stored
// without relying on the matching query, and force a state that no OID in these tests produces.
class PhyOidTest : public hpolicytest::PolicyFixture {
protected:
    // The read's status is not looked at and v starts at 0, so an expected 0 means little unless
    // the test also sees the ordinal hold something else.
    ULONG lower(ULONG n) {
        ULONG v = 0;
        mibOrdTblGet(fpGetMib(ctx_->lowerMac)->ordTbl, n, &v);
        return v;
    }
    void setLower(ULONG n, ULONG v) { mibOrdTblSet(fpGetMib(ctx_->lowerMac)->ordTbl, n, v); }
    // The length is separate from the value so that a test can send a short buffer: with length 2
    // the driver is given the first two bytes of v. It must not exceed 4, since v is all the
    // storage there is.
    NDIS_STATUS setWord(NDIS_OID oid, ULONG v, ULONG length = 4) { return host_.set(oid, &v, length); }
    // The value starts as 0xEEEEEEEE, so a query that reports success without writing its answer
    // does not pass for a real 0 or channel. Status and value come back as a pair so that one
    // comparison covers both.
    std::pair<NDIS_STATUS, ULONG> queryWord(NDIS_OID oid) {
        ULONG v = 0xEEEEEEEE;
        const NDIS_STATUS s = host_.query(oid, &v, sizeof v);
        return {s, v};
    }
    // Counts over the whole recorded history, not since the last call, so a test takes the count
    // before a step and expects a difference after it.
    size_t oidsUsedIndications() const {
        size_t n = 0;
        for (const sim::StatusIndication& i : sim::status_indications())
            if (i.code == NDIS_STATUS_MEDIA_SPECIFIC_INDICATION && i.buffer.size() >= 2) {
                // The event code is the first two bytes of the indication's buffer. The size test
                // before it keeps the copy inside the buffer, and memcpy avoids reading a USHORT
                // from a possibly unaligned address.
                USHORT code = 0;
                std::memcpy(&code, i.buffer.data(), sizeof code);
                n += code == ZELVO_EVENT_NDIS_WLAN_OIDS_USED;
            }
        return n;
    }
    NTSTATUS accumulate(const std::vector<ULONG>& auth, const std::vector<ULONG>& unicast,
                        const std::vector<ULONG>& multicast) {
        // AUTH_CIPHER_LISTS carries bare pointers, so the three encoded lists are held in locals
        // until the call returns. The event is started with FP_EVENT_SYNC for the same reason:
        // neither the lists nor the struct outlive this function.
        const Bytes a = host::WlanService::algorithm_list(auth), u = host::WlanService::algorithm_list(unicast),
                    m = host::WlanService::algorithm_list(multicast);
        AUTH_CIPHER_LISTS lists{a.data(), u.data(), m.data()};
        return fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_ACCUMULATE_AUTH_CIPHER_ALGO_LIST, FP_EVENT_SYNC, &lists,
                                    sizeof lists);
    }
};

// The start queries answered with the published records, as the operating
// system's own decoder reads them.
TEST_F(PhyOidTest, TheStartQueriesDecodeAsPublished) {
    boot();
    const host::caps::Capabilities c = host::caps::query(host_);
    // gtest evaluates the streamed message only when the expectation fails, so front() is not
    // called on an empty list.
    EXPECT_TRUE(c.faults.empty()) << c.faults.front();
    // Rates are in units of 500 kbit/s: 2 is 1 Mbit/s, 22 is 11 Mbit/s and 108 is 54 Mbit/s. The
    // order is part of the check: the four DSSS/CCK rates come first, then the eight OFDM rates,
    // which is why 12 follows 22.
    const std::vector<UCHAR> rates{2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108};
    ASSERT_TRUE(c.txRates && c.rxRates);
    EXPECT_EQ(*c.txRates, rates);
    EXPECT_EQ(*c.rxRates, rates);
    ASSERT_TRUE(c.rateMapping);
    // The mapping table is wider than the supported set: 17 entries in rising order, each with its
    // index equal to its value. 6, for example, is mapped though it is not among the twelve rates
    // above.
    const std::vector<USHORT> mapped{2, 4, 6, 9, 11, 12, 18, 22, 24, 36, 44, 48, 54, 66, 72, 96, 108};
    ASSERT_EQ(c.rateMapping->size(), mapped.size());
    for (size_t i = 0; i < mapped.size(); ++i) {
        EXPECT_EQ(phyOidValue((*c.rateMapping)[i].index), mapped[i]);
        EXPECT_EQ(phyOidValue((*c.rateMapping)[i].flags), 0);
        EXPECT_EQ(phyOidValue((*c.rateMapping)[i].value), mapped[i]);
    }
    ASSERT_TRUE(c.extSta);
    // The fields are copied into an array in a fixed order so that one vector comparison checks
    // all ten. A new field needs its expected number at the same position in the list below.
    const ULONG sizes[] = {c.extSta->scanSsidListSize,          c.extSta->desiredBssidListSize,
                           c.extSta->desiredSsidListSize,       c.extSta->excludedMacAddressListSize,
                           c.extSta->privacyExemptionListSize,  c.extSta->keyMappingTableSize,
                           c.extSta->defaultKeyTableSize,       c.extSta->wepKeyValueMaxLength,
                           c.extSta->pmkidCacheSize,            c.extSta->maxNumPerStaDefaultKeyTables};
    EXPECT_EQ(std::vector<ULONG>(std::begin(sizes), std::end(sizes)),
              (std::vector<ULONG>{20, 1, 1, 16, 4, 32, 4, 13, 16, 32}));
    ASSERT_TRUE(c.operationModes);
    EXPECT_EQ(phyOidValue(c.operationModes->majorVersion), 2u);
    EXPECT_EQ(phyOidValue(c.operationModes->minorVersion), 0u);
    EXPECT_EQ(phyOidValue(c.operationModes->numOfTxBuffers), 128u);
    EXPECT_EQ(phyOidValue(c.operationModes->numOfRxBuffers), 512u);
    EXPECT_EQ(phyOidValue(c.operationModes->opModeCapability), host::caps::kOpModeExtSta | host::caps::kOpModeNetworkMonitor);
    ASSERT_TRUE(c.phyTypes);
    EXPECT_EQ(*c.phyTypes, (std::vector<ULONG>{dot11_phy_type_ofdm, dot11_phy_type_hrdsss, dot11_phy_type_erp}));
    ASSERT_TRUE(c.currentRegDomain && c.regDomains);
    EXPECT_EQ(*c.currentRegDomain, 0u);
    ASSERT_EQ(c.regDomains->size(), 1u);
    EXPECT_EQ(phyOidValue(c.regDomains->front().index), 0u);
    EXPECT_EQ(phyOidValue(c.regDomains->front().value), 0u);
    ASSERT_TRUE(c.operationalRates);
    EXPECT_EQ(*c.operationalRates, rates);
    ASSERT_TRUE(c.unicastPairs && c.multicastPairs);
    ASSERT_EQ(c.unicastPairs->size(), 16u);
    EXPECT_EQ(phyOidValue(c.unicastPairs->back().auth), 1u);
    EXPECT_EQ(phyOidValue(c.unicastPairs->back().cipher), 0x80010002u);
    EXPECT_EQ(phyOidValue(c.unicastPairs->at(7).auth), 3u);
    EXPECT_EQ(phyOidValue(c.unicastPairs->at(7).cipher), 2u);
    EXPECT_EQ(c.multicastPairs->size(), 16u);
    // The bytes each answer reported written: the records' published sizes.
    std::map<NDIS_OID, ULONG> written;
    // Only successful answers are entered. An OID that failed or was not asked is created by
    // operator[] with 0 in the checks below, so it fails its size comparison instead of being
    // skipped.
    for (const host::caps::Answer& a : c.answers)
        if (a.status == NDIS_STATUS_SUCCESS) written[a.oid] = a.written;
    EXPECT_EQ(written[OID_DOT11_SUPPORTED_DATA_RATES_VALUE], 510u);
    EXPECT_EQ(written[OID_DOT11_DATA_RATE_MAPPING_TABLE], 512u);
    EXPECT_EQ(written[OID_DOT11_EXTSTA_CAPABILITY], 44u);
    EXPECT_EQ(written[OID_DOT11_OPERATION_MODE_CAPABILITY], 24u);
    EXPECT_EQ(written[OID_DOT11_REG_DOMAINS_SUPPORT_VALUE], 16u);
    EXPECT_EQ(written[OID_DOT11_OPERATIONAL_RATE_SET], 132u);
    // 140 is the 12-byte list head plus 16 pairs of 8 bytes, each pair being an authentication and
    // a cipher ULONG.
    EXPECT_EQ(written[OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR], 140u);
}

// The length rule of the fixed records and the pair lists of both policies.
TEST_F(PhyOidTest, LengthRuleAndThePairLists) {
    boot();
    struct Row {
        NDIS_OID oid;
        ULONG minimum;
    };
    // Each minimum is also the exact size of the full answer: one byte less is refused, and a
    // larger buffer still gets just that many bytes.
    for (const Row& row : {Row{OID_DOT11_SUPPORTED_DATA_RATES_VALUE, 510}, Row{OID_DOT11_DATA_RATE_MAPPING_TABLE, 512},
                           Row{OID_DOT11_EXTSTA_CAPABILITY, 44}, Row{OID_DOT11_OPERATION_MODE_CAPABILITY, 24},
                           Row{OID_DOT11_REG_DOMAINS_SUPPORT_VALUE, 16}, Row{OID_DOT11_OPERATIONAL_RATE_SET, 132}}) {
        SCOPED_TRACE(host::oid_name(row.oid));
        // Eight spare bytes and the 0xAA fill make stray writes visible: b[0] must survive the
        // refused query, and the byte just past the record must survive the successful one.
        std::vector<uint8_t> b(row.minimum + 8, 0xAA);
        // Both start at 1 so that the expected 0 in written and the record size in needed must
        // come from the query.
        ULONG written = 1, needed = 1;
        EXPECT_EQ(host_.query(row.oid, b.data(), row.minimum - 1, &written, &needed), NDIS_STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(needed, row.minimum);
        EXPECT_EQ(b[0], 0xAA) << "nothing written";
        EXPECT_EQ(host_.query(row.oid, b.data(), static_cast<ULONG>(b.size()), &written, &needed),
                  NDIS_STATUS_SUCCESS);
        EXPECT_EQ(written, row.minimum);
        EXPECT_EQ(b[row.minimum], 0xAA) << "nothing beyond the record";
        // The operational rate set is the one record here that can be set, so it is left out. For
        // the others the buffer holds the answer just read, at its full length, so neither content
        // nor size explains the refusal.
        if (row.oid != OID_DOT11_OPERATIONAL_RATE_SET) {
            EXPECT_EQ(host_.set(row.oid, b.data(), row.minimum), NDIS_STATUS_FAILURE) << "query only";
        }
    }
    // Infrastructure: 16 pairs, 140 bytes; a 100-byte buffer holds the total only.
    std::vector<uint8_t> b(160, 0xAA);
    ULONG written = 1, needed = 1;
    // A pair list differs from the fixed records: 100 bytes are too few for 140, yet the head is
    // still filled in. It reports 0 entries present and 16 in total, although the status is an
    // overflow and written is 0.
    EXPECT_EQ(host_.query(OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR, b.data(), 100, &written, &needed),
              NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(needed, 140u);
    host::caps::ListHead head{};
    std::memcpy(&head, b.data(), sizeof head);
    EXPECT_EQ(phyOidValue(head.header.type), 0x80);
    // The size in the header covers the head and one entry, 12 + 8 = 20, and does not grow with
    // the number of pairs.
    EXPECT_EQ(phyOidValue(head.header.size), 20u);
    EXPECT_EQ(phyOidValue(head.numOfEntries), 0u);
    EXPECT_EQ(phyOidValue(head.totalNumOfEntries), 16u);
    EXPECT_EQ(b[99], 0) << "the caller's buffer zeroed";
    EXPECT_EQ(b[100], 0xAA);
    // The needed size depends on how short the buffer is. 100 bytes hold the head, so the whole
    // list's 140 is asked for; 11 bytes do not, so the answer is 12, and a caller sizing its
    // buffer this way has to ask again.
    EXPECT_EQ(host_.query(OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR, b.data(), 11, &written, &needed),
              NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(needed, 12u) << "below the head: the rule's minimum";
    EXPECT_EQ(host_.set(OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR, b.data(), 12), NDIS_STATUS_FAILURE);
    // Independent: 8 pairs, 76 bytes.
    ULONG independent = dot11_BSS_type_independent;
    ASSERT_EQ(host_.set(OID_DOT11_DESIRED_BSS_TYPE, &independent, sizeof independent), NDIS_STATUS_SUCCESS);
    // The desired BSS type selects the policy whose pairs are listed, so the same kind of query
    // now gives 12 + 8 * 8 = 76 bytes. The 160-byte buffer is larger than either list.
    EXPECT_EQ(host_.query(OID_DOT11_SUPPORTED_MULTICAST_ALGORITHM_PAIR, b.data(), 160, &written, &needed),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, 76u);
    std::string fault;
    // Only the written part is decoded; the rest of b still holds bytes from the earlier steps.
    const auto pairs = host::caps::decode_pairs(std::vector<uint8_t>(b.begin(), b.begin() + written), &fault);
    ASSERT_TRUE(pairs) << fault;
    ASSERT_EQ(pairs->size(), 8u);
    EXPECT_EQ(phyOidValue(pairs->back().auth), 7u);
    EXPECT_EQ(phyOidValue(pairs->back().cipher), 4u);
    // The regulatory domain: query only, refused while operational.
    EXPECT_EQ(setWord(OID_DOT11_CURRENT_REG_DOMAIN, 0), NDIS_STATUS_FAILURE);
    // The state ordinal is written by hand, so no connection is needed to appear operational. It
    // goes back to 0 afterwards so that the rest of the run does not see a station in operation.
    mibOrdTblSet(fpGetMib(ctx_->upperMac)->ordTbl, MIB_ORD_EXTSTA_STATE, 1);
    EXPECT_EQ(queryWord(OID_DOT11_CURRENT_REG_DOMAIN).first, kPhyInvalidState);
    mibOrdTblSet(fpGetMib(ctx_->upperMac)->ordTbl, MIB_ORD_EXTSTA_STATE, 0);
}

// Extensible station: the query reads the last RXON's channel (11 without
// one); a set validates the channel and records it for the IBSS.
TEST_F(PhyOidTest, CurrentChannelAndFrequencyInExtensibleStation) {
    boot();
    // The simulated firmware keeps the last RXON it received, which gives a reference for the
    // channel that does not come from the policy.
    ASSERT_TRUE(adapter_->firmware().rxon.has_value());
    EXPECT_EQ(queryWord(OID_DOT11_CURRENT_CHANNEL), std::make_pair(NDIS_STATUS_SUCCESS, ULONG{adapter_->firmware().rxon->channel}));
    // Storing a zero-length value removes the record of the sent RXON. Channel and frequency then
    // both fall back to 11.
    ASSERT_EQ(mibOrdVarLenTblSet(fpGetMib(ctx_->lowerMac)->ordVarLenTbl, MIB_VORD_RXON_SENT, 0, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(queryWord(OID_DOT11_CURRENT_CHANNEL), std::make_pair(NDIS_STATUS_SUCCESS, ULONG{11}));
    EXPECT_EQ(queryWord(OID_DOT11_CURRENT_FREQUENCY), std::make_pair(NDIS_STATUS_SUCCESS, ULONG{11}));

    // The baseline is needed because the count covers everything since the history began.
    const size_t used = oidsUsedIndications();
    EXPECT_EQ(setWord(OID_DOT11_CURRENT_CHANNEL, 6), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(lower(MIB_ORD_DOT11_CURRENT_CHANNEL), 6u);
    EXPECT_EQ(ordinal(MIB_ORD_IBSS_BAND), 0u);
    EXPECT_EQ(oidsUsedIndications(), used + 1);
    struct Row {
        ULONG value, length;
        NDIS_STATUS expected;
    };
    // The order of the rows matters. 14 is the last value accepted, and the 3 sent with two bytes
    // comes after it, so finding 14 below proves that the refused value was not stored.
    for (const Row& r : {Row{0, 4, NDIS_STATUS_FAILURE}, Row{15, 4, NDIS_STATUS_FAILURE},
                         Row{14, 4, NDIS_STATUS_SUCCESS}, Row{3, 2, NDIS_STATUS_INVALID_LENGTH}}) {
        SCOPED_TRACE(r.value);
        EXPECT_EQ(setWord(OID_DOT11_CURRENT_CHANNEL, r.value, r.length), r.expected);
    }
    EXPECT_EQ(lower(MIB_ORD_DOT11_CURRENT_CHANNEL), 14u);
    // The value is a channel number, not a frequency in MHz. It goes to an ordinal of its own,
    // leaving the channel ordinal at 14, and 36 moves the IBSS band from 0 to 1.
    EXPECT_EQ(setWord(OID_DOT11_CURRENT_FREQUENCY, 36), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(lower(MIB_ORD_DOT11_CURRENT_FREQUENCY), 36u);
    EXPECT_EQ(ordinal(MIB_ORD_IBSS_BAND), 1u);
    EXPECT_EQ(setWord(OID_DOT11_CURRENT_FREQUENCY, 253), NDIS_STATUS_FAILURE);
    // The radio off refuses before the length is looked at.
    setLower(MIB_ORD_CARD_RADIO_STATE, 1);
    // With the radio on, a two-byte length gave NDIS_STATUS_INVALID_LENGTH above; the different
    // status here shows which check comes first.
    EXPECT_EQ(setWord(OID_DOT11_CURRENT_CHANNEL, 6, 2), NDIS_STATUS_DOT11_POWER_STATE_INVALID);
    EXPECT_EQ(setWord(OID_DOT11_CURRENT_FREQUENCY, 36), NDIS_STATUS_DOT11_POWER_STATE_INVALID);
    setLower(MIB_ORD_CARD_RADIO_STATE, 0);
    // Operational: refused.
    mibOrdTblSet(fpGetMib(ctx_->upperMac)->ordTbl, MIB_ORD_EXTSTA_STATE, 1);
    EXPECT_EQ(setWord(OID_DOT11_CURRENT_CHANNEL, 6), kPhyInvalidState);
    EXPECT_EQ(setWord(OID_DOT11_CURRENT_FREQUENCY, 36), kPhyInvalidState);
    mibOrdTblSet(fpGetMib(ctx_->upperMac)->ordTbl, MIB_ORD_EXTSTA_STATE, 0);
    // Still 14: neither the frequency set nor any of the refused sets touched the channel.
    EXPECT_EQ(lower(MIB_ORD_DOT11_CURRENT_CHANNEL), 14u);
}

// Network monitor: the channel goes to the monitor ordinals (the HR/DSSS one
// and the other for any PHY, the PHY's own else) and on to the lower MAC.
TEST_F(PhyOidTest, CurrentChannelAndFrequencyInNetworkMonitor) {
    boot();
    ULONG mode[2] = {0, kPhyOidNetmon};
    ASSERT_EQ(host_.set(OID_DOT11_CURRENT_OPERATION_MODE, mode, sizeof mode), NDIS_STATUS_SUCCESS);
    host::WlanService os(host_);
    // 0xFFFFFFFF selects any PHY, which is why the next set is expected in both monitor ordinals.
    ASSERT_EQ(os.set_phy_id(0xFFFFFFFF), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(setWord(OID_DOT11_CURRENT_CHANNEL, 6), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(lower(MIB_ORD_NETMON_CHANNEL_HRDSSS), 6u);
    EXPECT_EQ(lower(MIB_ORD_NETMON_CHANNEL), 6u);
    // The set returns before the retuning is checked; running the host gives the lower MAC time to
    // send the new RXON to the firmware.
    host_.run(20);
    ASSERT_TRUE(adapter_->firmware().rxon.has_value());
    EXPECT_EQ(adapter_->firmware().rxon->channel, 6) << "the lower MAC tuned to it";
    // A PHY is selected by its position in this list, not by its type, so the ERP entry has to be
    // searched for first.
    const std::vector<ULONG> types = os.phy_types();
    ULONG erp = 0;
    while (erp < types.size() && types[erp] != dot11_phy_type_erp) ++erp;
    ASSERT_EQ(os.set_phy_id(erp), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(setWord(OID_DOT11_CURRENT_CHANNEL, 9), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(lower(MIB_ORD_NETMON_CHANNEL), 9u);
    EXPECT_EQ(lower(MIB_ORD_NETMON_CHANNEL_HRDSSS), 6u) << "the ERP PHY's alone";
    EXPECT_EQ(queryWord(OID_DOT11_CURRENT_CHANNEL), std::make_pair(NDIS_STATUS_SUCCESS, ULONG{9}));
    EXPECT_EQ(setWord(OID_DOT11_CURRENT_CHANNEL, 15), NDIS_STATUS_FAILURE);
    // The frequency: 7 to 252, no validation by the lower MAC's channels.
    struct Row {
        ULONG value;
        NDIS_STATUS expected;
    };
    // The rows take both edges and the first value outside each. The refused ones come last, so
    // 252 in the ordinal afterwards shows that they stored nothing.
    for (const Row& r : {Row{7, NDIS_STATUS_SUCCESS}, Row{252, NDIS_STATUS_SUCCESS}, Row{6, NDIS_STATUS_FAILURE},
                         Row{253, NDIS_STATUS_FAILURE}}) {
        SCOPED_TRACE(r.value);
        EXPECT_EQ(setWord(OID_DOT11_CURRENT_FREQUENCY, r.value), r.expected);
    }
    EXPECT_EQ(lower(MIB_ORD_NETMON_FREQUENCY), 252u);
    EXPECT_EQ(queryWord(OID_DOT11_CURRENT_FREQUENCY), std::make_pair(NDIS_STATUS_SUCCESS, ULONG{252}));
}

// The operational rate set and the private and legacy rate OIDs.
TEST_F(PhyOidTest, RateSetsShareTheAdapterRatesLogic) {
    boot();
    POLICY_MANAGER_CONTEXT* c = policy();
    // Saved before the first change, as the set of 0 further down must bring back exactly this
    // value.
    const ULONG all = c->supportedRates;
    // 11 Mbit/s alone is the mask 0x008.
    std::vector<uint8_t> set(132, 0);
    // The record starts with a ULONG count, of which byte 0 is the low byte, and the rates follow
    // from byte 4. This is one rate, 22, which is 11 Mbit/s.
    set[0] = 1;
    set[4] = 22;
    ASSERT_EQ(host_.set(OID_DOT11_OPERATIONAL_RATE_SET, set.data(), 132), NDIS_STATUS_SUCCESS);
    // The rate mask sits in the upper half of the word: 0x008 moved up by 24 bits is 0x08000000.
    // The lower 16 bits of supportedRates are left out of the comparison, while the lower MAC's
    // ordinal is compared whole.
    EXPECT_EQ(c->supportedRates & 0xFFFF0000u, 0x08000000u);
    EXPECT_EQ(lower(MIB_ORD_OPERATIONAL_RATES), 0x08000000u);
    std::string fault;
    std::vector<uint8_t> back(132, 0xAA);
    ULONG written = 0, needed = 0;
    ASSERT_EQ(host_.query(OID_DOT11_OPERATIONAL_RATE_SET, back.data(), 132, &written, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(host::caps::decode_rate_set(back, &fault), (std::vector<UCHAR>{22}));
    // A count beyond the array is refused; nothing changes.
    set[0] = 127;
    EXPECT_EQ(host_.set(OID_DOT11_OPERATIONAL_RATE_SET, set.data(), 132), NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(lower(MIB_ORD_OPERATIONAL_RATES), 0x08000000u);
    // The private set: 0 means all twelve.
    host::AppClient app(host_);
    // The first 0 changes the rates from 11 Mbit/s alone back to all twelve, so one event is
    // expected. The second finds nothing to change and must not post another.
    const size_t posted = count(HMAC_EV_UPDATE_BSS_MATCHING_PRIORITY);
    fpRegisterEvent(ctx_->upperMac, HMAC_EV_UPDATE_BSS_MATCHING_PRIORITY, kRecorder, recorder);
    ASSERT_EQ(app.set_word(OID_ZELVO_ADAPTER_DATA_RATES, 0).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(c->supportedRates, all);
    EXPECT_EQ(count(HMAC_EV_UPDATE_BSS_MATCHING_PRIORITY), posted + 1);
    ASSERT_EQ(app.set_word(OID_ZELVO_ADAPTER_DATA_RATES, 0).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(count(HMAC_EV_UPDATE_BSS_MATCHING_PRIORITY), posted + 1) << "the same rates: nothing posted";
    EXPECT_EQ(app.set(OID_ZELVO_ADAPTER_DATA_RATES, {0, 0}).status, NDIS_STATUS_INVALID_LENGTH);
    // The private query: 17 flags.
    const host::AppClient::Result q = app.query(OID_ZELVO_ADAPTER_DATA_RATES, 34);
    ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(q.data.size(), 34u);
    // Each flag takes two bytes, 17 * 2 = 34, so slot n has its low byte at 2 * n. The first
    // twelve slots are the twelve supported rates.
    for (int slot : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}) EXPECT_EQ(q.data[2 * slot], 1) << slot;
    const host::AppClient::Result small = app.query(OID_ZELVO_ADAPTER_DATA_RATES, 33);
    EXPECT_EQ(small.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(small.needed, 34u);
    // The legacy supported rates: 12, the first 8 in an 8-byte buffer.
    const host::AppClient::Result legacy = app.query(OID_802_11_SUPPORTED_RATES, 16);
    ASSERT_EQ(legacy.status, NDIS_STATUS_SUCCESS);
    // The top bit marks a basic rate: 0x82 is 0x80 + 2, so 1 and 2 Mbit/s are basic, while 11 and
    // 22 appear without the mark.
    EXPECT_EQ(legacy.data, (std::vector<uint8_t>{0x82, 0x84, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108}));
    const host::AppClient::Result eight = app.query(OID_802_11_SUPPORTED_RATES, 8);
    ASSERT_EQ(eight.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(eight.data.size(), 8u);
    // Eight bytes is a special case, not a general cut to the buffer's size: ten bytes would hold
    // more rates but are refused, with the full 12 reported as needed.
    const host::AppClient::Result ten = app.query(OID_802_11_SUPPORTED_RATES, 10);
    EXPECT_EQ(ten.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(ten.needed, 12u);
}

// A desired PHY list: at most the enabled PHYs, its ids inside the buffer.
TEST_F(PhyOidTest, DesiredPhyList) {
    boot();
    // The count is given apart from the ids, so a list can claim more entries than its buffer
    // holds. The header's size of 16 is the 12-byte head plus one 4-byte id.
    auto list = [](ULONG count, std::vector<ULONG> ids) {
        Bytes b(12 + 4 * ids.size());
        host::caps::ListHead h{{0x80, 1, 16}, count, count};
        std::memcpy(b.data(), &h, sizeof h);
        std::memcpy(b.data() + 12, ids.data(), 4 * ids.size());
        return b;
    };
    ASSERT_EQ(policy()->phyCount, 3u);
    // Each id here is valid for three PHYs; the count of 4 alone exceeds phyCount and gives the
    // media error.
    Bytes b = list(4, {0, 1, 2, 0});
    EXPECT_EQ(host_.set(OID_DOT11_DESIRED_PHY_LIST, b.data(), static_cast<ULONG>(b.size())),
              NDIS_STATUS_UNSUPPORTED_MEDIA);
    // Two ids need 12 + 2 * 4 = 20 bytes, but the buffer ends at 16. The count is within phyCount,
    // so this reaches the bounds check and gets a different status from the list above.
    b = list(2, {0});
    EXPECT_EQ(host_.set(OID_DOT11_DESIRED_PHY_LIST, b.data(), static_cast<ULONG>(b.size())), NDIS_STATUS_INVALID_DATA);
    b = list(0, {0});
    EXPECT_EQ(host_.set(OID_DOT11_DESIRED_PHY_LIST, b.data(), static_cast<ULONG>(b.size())), NDIS_STATUS_INVALID_DATA);
    // Ids count from 0, so 2 is the last valid one with three PHYs.
    b = list(1, {2});
    ASSERT_EQ(host_.set(OID_DOT11_DESIRED_PHY_LIST, b.data(), static_cast<ULONG>(b.size())), NDIS_STATUS_SUCCESS);
    Bytes back(32, 0xAA);
    ULONG written = 0, needed = 0;
    ASSERT_EQ(host_.query(OID_DOT11_DESIRED_PHY_LIST, back.data(), 32, &written, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, 16u);
    // The query returns the accepted list byte for byte, header included.
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 16), b);
}

// The security service's algorithms: bounded lists; the open-none cipher
// only with GsoAllowed, which turns safe mode's bit 0x2 on.
TEST_F(PhyOidTest, AccumulatedAlgorithmsAndTheSafeModeSetting) {
    boot();
    // Three refusals, each with one list too long: one authentication algorithm, one unicast
    // cipher and ten multicast ciphers are the most accepted. The next call takes the multicast
    // list to exactly ten.
    EXPECT_EQ(accumulate({1, 2}, {0}, {0}), NDIS_STATUS_FAILURE);
    EXPECT_EQ(accumulate({1}, {0, 1}, {0}), NDIS_STATUS_FAILURE);
    EXPECT_EQ(accumulate({1}, {0}, std::vector<ULONG>(11, 0)), NDIS_STATUS_FAILURE);
    EXPECT_EQ(accumulate({7}, {4}, std::vector<ULONG>(10, 4)), STATUS_SUCCESS);
    EXPECT_EQ(policy()->desiredPolicy.cipherCount, 10u);
    EXPECT_EQ(policy()->desiredPolicy.unicastCipher, 4u);
    EXPECT_EQ(accumulate({1}, {HSEC_CIPHER_OPEN_NONE}, {0}), NDIS_STATUS_FAILURE) << "GsoAllowed is 0";
    // The refused cipher must leave the safe mode bit clear as well, not just return an error.
    EXPECT_EQ(ordinal(MIB_ORD_SAFE_MODE_ENABLED) & 0x2, 0u);
}

TEST_F(PhyOidTest, GsoAllowedLetsTheOpenNoneCipherIn) {
    // The setting is handed over at boot; the call that follows is the same one that was refused
    // with GsoAllowed at 0.
    boot({{"GsoAllowed", 1}});
    EXPECT_EQ(accumulate({1}, {HSEC_CIPHER_OPEN_NONE}, {0}), STATUS_SUCCESS);
    EXPECT_EQ(ordinal(MIB_ORD_SAFE_MODE_ENABLED) & 0x2, 0x2u);
    EXPECT_EQ(policy()->desiredPolicy.unicastCipher, HSEC_CIPHER_OPEN_NONE);
}

// The 802.11n mode: on, the HT rates are read again and written to the lower MAC.
TEST_F(PhyOidTest, The11nModeUpdateWritesTheHtRates) {
    boot({{"FixedSupportedHtRates", 0xFF}});
    // Cleared first, so the 0xFF found at the end can only have been written by the mode update,
    // not left over from boot.
    setLower(MIB_ORD_HT_RATES, 0);
    UCHAR off = 0;
    // The event's payload is a single byte, 0 for off and 1 for on. Off goes first to show that
    // this direction leaves the ordinal at 0.
    ASSERT_EQ(fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_11N_MODE_UPDATED, FP_EVENT_SYNC, &off, 1), STATUS_SUCCESS);
    EXPECT_EQ(policy()->htEnabled, 0);
    EXPECT_EQ(lower(MIB_ORD_HT_RATES), 0u);
    UCHAR on = 1;
    ASSERT_EQ(fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_11N_MODE_UPDATED, FP_EVENT_SYNC, &on, 1), STATUS_SUCCESS);
    EXPECT_EQ(policy()->htEnabled, 1);
    EXPECT_EQ(lower(MIB_ORD_HT_RATES), 0xFFu);
}

// ---- Through an access point on the air ---------------------------------------------------------
ULONG g_phyOidReason = 0, g_phyOidStatus = 0;
// The handler below is a free function with no pointer to the fixture, so what it records is kept
// in globals that changeRates() reads.
unsigned g_phyOidTerminations = 0;
MIB_ORD_TBL* g_phyOidOrdinals = nullptr;
NTSTATUS phyOidRecordTermination(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    // A payload too short for the request is passed over without being counted, so the counter
    // stands for terminations whose reason was really read.
    if (e->payload == nullptr || e->length < sizeof(TERMINATE_CONNECTION_REQUEST)) return STATUS_SUCCESS;
    TERMINATE_CONNECTION_REQUEST r;
    std::memcpy(&r, e->payload, sizeof r);
    g_phyOidReason = r.reason;
    // The connection status recorded for the indications that follow.
    if (g_phyOidOrdinals != nullptr) mibOrdTblGet(g_phyOidOrdinals, MIB_ORD_CONNECTION_STATUS, &g_phyOidStatus);
    // Counted last: changeRates() waits for this number to rise and then reads the reason and
    // status, which are already stored by then.
    ++g_phyOidTerminations;
    return STATUS_SUCCESS;
}

class PhyOidAirTest : public DriverTest {
protected:
    // The access point is on the air before the driver starts. The handler can be registered only
    // once the driver's context exists, and its globals are reset because they outlive each test.
    void SetUp() override {
        DriverTest::SetUp();
        g_phyOidReason = 0;
        g_phyOidTerminations = 0;
        sim::set_miniport_host(&host_);
        adapter_ = rxhost::plug(dev::Family::VLN84);
        adapter_->attach_air(&medium_);
        config_ = apfile::connect_aps().front();
        config_.timeline.clear();
        ap_ = std::make_unique<air::AccessPoint>(medium_, config_);
        ap_->start();
        ctx_ = rxhost::start(host_, *adapter_);
        ASSERT_NE(ctx_, nullptr);
        g_phyOidOrdinals = fpGetMib(ctx_->upperMac)->ordTbl;
        fpRegisterEvent(ctx_->upperMac, HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION, HMAC_NUM_SERVICES,
                        phyOidRecordTermination);
    }
    void TearDown() override {
        if (ap_) ap_->stop();
        // The handler skips the ordinal read when this is null. Clearing it before the halt keeps
        // a termination raised during shutdown from reading a table that is being torn down.
        g_phyOidOrdinals = nullptr;
        // gtest calls TearDown even when an assertion in SetUp failed, so the context may still be
        // null here. The driver is halted and unloaded before the adapter it runs on is detached
        // and destroyed.
        if (ctx_ != nullptr) {
            host_.halt();
            host_.unload();
        }
        adapter_->attach_air(nullptr);
        adapter_.reset();
        DriverTest::TearDown();
    }
    // Both ends must agree: the access point must list this station as associated and the driver
    // must report the medium as connected. The station's address is taken from the last RXON and
    // stays all zero if there is none.
    bool associated() const {
        air::Mac m{};
        if (adapter_->firmware().rxon) m = adapter_->firmware().rxon->node;
        return ap_->state(m) == air::AccessPoint::State::Associated && rxhost::media_connected(ctx_);
    }
    template <typename Done>
    bool runUntil(uint64_t budgetMs, Done done) {
        // The condition is tested before each step of 10, so one that already holds costs no run
        // time; a budget of 5000 allows up to 500 steps. It is evaluated once more for the result,
        // so it must give the same answer when asked again.
        for (uint64_t t = 0; t < budgetMs && !done(); t += 10) host_.run(10);
        return done();
    }
    // The indications pile up for the whole test, so from limits the count to those added after a
    // chosen moment.
    size_t told(NDIS_STATUS code, size_t from) const {
        size_t n = 0;
        for (size_t i = from; i < sim::status_indications().size(); ++i) n += sim::status_indications()[i].code == code;
        return n;
    }
    // Searches the whole history from its end, so the result may predate the step under test
    // unless told() has confirmed a newer one. The pointer refers to an element of the shared
    // list; use it before running the host again.
    const sim::StatusIndication* lastTold(NDIS_STATUS code) const {
        const auto& all = sim::status_indications();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->code == code) return &*it;
        return nullptr;
    }
    // A rate change while associated: the termination's reason and the
    // disassociation the system was told of, then the reconnection.
    void changeRates(USHORT mask, ULONG reason, bool reconnects) {
        // Both marks are taken before the rates are set, so a termination or indication from an
        // earlier call cannot satisfy the waits below.
        const size_t from = sim::status_indications().size();
        const unsigned terminations = g_phyOidTerminations;
        host::AppClient app(host_);
        ASSERT_EQ(app.set_word(OID_ZELVO_ADAPTER_DATA_RATES, mask).status, NDIS_STATUS_SUCCESS);
        // A failed ASSERT leaves this helper only; the calling test carries on with its next
        // statement.
        ASSERT_TRUE(runUntil(5000, [&] { return g_phyOidTerminations > terminations; }));
        EXPECT_EQ(g_phyOidReason, reason);
        EXPECT_EQ(g_phyOidStatus, 4u) << "the PHY-change status";
        // The system is told: a roam (to the same AP), or a disassociation
        // with the status.
        if (reconnects) {
            // The roaming completion alone is not enough: the wait also needs the access point and
            // the driver to agree that the link is up.
            ASSERT_TRUE(runUntil(30000, [&] {
                return told(NDIS_STATUS_DOT11_ROAMING_COMPLETION, from) != 0 && associated();
            })) << "connected again";
            const sim::StatusIndication* roam = lastTold(NDIS_STATUS_DOT11_ROAMING_START);
            ASSERT_TRUE(roam != nullptr && roam->buffer.size() >= 52);
            const sim::StatusIndication* done = lastTold(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION);
            ASSERT_TRUE(done != nullptr && done->buffer.size() >= 16);
            // The access point's address follows the 4-byte header, hence the offset of 4 and the
            // length of 6.
            EXPECT_EQ(std::memcmp(done->buffer.data() + 4, config_.bssid.data(), 6), 0) << "the same AP";
        } else {
            ASSERT_TRUE(runUntil(5000, [&] { return told(NDIS_STATUS_DOT11_DISASSOCIATION, from) != 0; }));
            // More time is allowed after the disassociation, so that a station still able to
            // reconnect would have done so before the check.
            host_.run(3000);
            EXPECT_FALSE(associated()) << "the AP's basic rates are not ours";
            const sim::StatusIndication* gone = lastTold(NDIS_STATUS_DOT11_DISASSOCIATION);
            // The buffer must reach past the whole 4-byte reason field before it is copied out.
            ASSERT_GE(gone->buffer.size(), offsetof(DOT11_DISASSOCIATION_PARAMETERS, uReason) + 4);
            ULONG status = 0;
            std::memcpy(&status, gone->buffer.data() + offsetof(DOT11_DISASSOCIATION_PARAMETERS, uReason), 4);
            EXPECT_EQ(status, 4u);
        }
    }

    // Members are destroyed in reverse order, so the medium, declared first, outlives the access
    // point that was built on it.
    air::Medium medium_;
    host::Ndis6Host host_;
    std::unique_ptr<dev::Adapter> adapter_;
    air::ApConfig config_;
    std::unique_ptr<air::AccessPoint> ap_;
    ADAPTER_CONTEXT* ctx_ = nullptr;
};

TEST_F(PhyOidAirTest, ARateChangeKeepingTheBasicRatesRoamsToTheSameAp) {
    host::WlanService os(host_);
    ASSERT_EQ(os.set_extsta(), NDIS_STATUS_SUCCESS);
    host::ConnectRequest request;
    request.ssid = config_.ssid;
    ASSERT_EQ(os.connect(request).status, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(runUntil(30000, [&] { return associated(); }));
    // 54 Mbit/s dropped: the AP's basic rates (1 to 11 Mbit/s) stay covered.
    changeRates(0x7FF, TERM_REASON_ROAM, true);
    // The second change needs a live association to terminate, so this must hold before it starts.
    // Its mask, 0x7FE, differs from 0x7FF in bit 0 alone, which is 1 Mbit/s.
    EXPECT_TRUE(associated()) << "the same AP again";
    // 1 Mbit/s dropped: a basic rate of the AP is lost.
    changeRates(0x7FE, TERM_REASON_POLICY_CHANGE, false);
}

}  // namespace
