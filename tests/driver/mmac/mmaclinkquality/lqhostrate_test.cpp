// The host-driven rate scaling on the simulated QNL adapter, associated with
// an 802.11b/g access point: the fallback table as the firmware decodes it,
// each frame's rate, masks, control rates, retry limits and protection, the
// completions' walk into the windows, D3 and the link speeds.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmaclinkquality/lqstations.h"
#include "mmac/mmaclinkquality/mmaclinkquality.h"
#include "mmac/mmacsv/msv.h"
#include "support/tx_fixture.h"
#include "wvx/ndisoid.h"

namespace {

constexpr uint8_t kHrCmdRateScaling = 0x47;
// The AP's rates: 1, 2, 5.5, 11 basic; 6 to 54 supported.
constexpr UCHAR kHrMixedFallbacks[12] = {9, 0, 1, 2, 3, 4, 5, 6, 8, 8, 9, 10};

class HostRateTest : public TxTest {
protected:
    LQ_MANAGER_CONTEXT* lq() { return reinterpret_cast<LQ_MANAGER_CONTEXT*>(fpGetServiceByName(fp(), LQ_MANAGER_NAME)); }
    TPT_MGR_CONTEXT* mgr() { return &lq()->hostRateScale; }
    TPT_CALCULATOR* calc(const std::array<uint8_t, 6>& mac) {
        LqTableLock lock(mib(), true);
        TPT_CALCULATOR* c = nullptr;
        PVOID station = nullptr;
        if (getPeerTptCalculator(mgr(), mac.data(), false, &station, &c) != STATUS_SUCCESS) return nullptr;
        return c;
    }
    // A data frame to the AP, sent and completed; its descriptor as the scheduler got it.
    MMAC_FRAG_DESC sendData(const txf::Header& h = txf::Header{}) {
        txf::recorded().clear();
        auto& p = packet(h, 100);
        EXPECT_EQ(send_one(p), STATUS_SUCCESS);
        settle(50000);  // every attempt of a frame nobody acknowledges, at 1 Mbit/s too
        EXPECT_EQ(lists().size(), 1u);
        return lists().empty() ? MMAC_FRAG_DESC{} : lists()[0].fragments[0].descriptor;
    }
    // The selection on `d` (a copy of a frame's descriptor) with another
    // frame control and the protection flags given, in a flow of its own
    // (which sends a table the frame's rates call for).
    void prepare(MMAC_FRAG_DESC* d, USHORT fc, ULONG flags) {
        d->inlineBuffer[d->hcTxLength] = static_cast<UCHAR>(fc);
        d->inlineBuffer[d->hcTxLength + 1] = static_cast<UCHAR>(fc >> 8);
        d->txRecord.txFlags = (d->txRecord.txFlags & ~(TX_FLAG_PROTECTION | TX_FLAG_ACK)) | flags;
        d->txRecord.dataRetryLimit = 9;
    }
    void select(MMAC_FRAG_DESC* d, USHORT fc, ULONG flags = 0) {
        prepare(d, fc, flags);
        MMAC_FRAG_DESC* p = d;
        ASSERT_EQ(post(MMAC_EV_TX_RATE_SELECTION, &p, sizeof p), STATUS_SUCCESS);
    }
    // The same, called directly for its status (no table to send).
    NTSTATUS selectStatus(MMAC_FRAG_DESC* d, USHORT fc) {
        prepare(d, fc, 0);
        return mRateScaleTxRateSelection(mgr(), nullptr, d);
    }
    void rxonFlags(ULONG set, ULONG clear = 0) {
        PVOID sent = nullptr;
        ASSERT_EQ(mibOrdVarLenTblGet(mib()->ordVarLenTbl, MIB_VORD_RXON_SENT, &sent), STATUS_SUCCESS);
        ASSERT_NE(sent, nullptr);
        static_cast<RXON_CMD*>(sent)->flags = (static_cast<RXON_CMD*>(sent)->flags | set) & ~clear;
    }
};

// The first ladder the AP's rates need is mixed: HC_RATE_SCALING goes twice,
// selector 0 then 1, and the firmware decodes the mixed fallbacks, one try
// per rate; data frames go at the calculator's rate from the command (no
// station table), with the destination's masks and limits 60/15.
TEST_F(HostRateTest, TheMixedLadderAndTheFirstFrames) {
    associate(dev::Family::QNL);
    const MMAC_FRAG_DESC d = sendData();
    // Each ladder change sends it twice; the AP's frames leave the mixed one.
    const auto all = commands(kHrCmdRateScaling);
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all.size() % 2, 0u);
    const std::vector<const dev::Adapter::Command*> cmds(all.end() - 2, all.end());
    const auto& fw = device().firmware();
    for (int selector = 0; selector < 2; ++selector) {
        EXPECT_EQ(cmds[selector]->payload.size(), 52u);
        EXPECT_EQ(cmds[selector]->payload[0], selector);
        ASSERT_TRUE(fw.rate_scaling[selector].has_value());
        for (size_t i = 0; i < 12; ++i) {
            EXPECT_EQ(fw.rate_scaling[selector]->entries[i].code, TPT_RATE_CODES[i]);
            EXPECT_EQ(fw.rate_scaling[selector]->entries[i].tries, 1);
            EXPECT_EQ(fw.rate_scaling[selector]->entries[i].fallback, kHrMixedFallbacks[i]) << i;
        }
    }
    TPT_CALCULATOR* ap = calc(txf::kBssid);
    ASSERT_NE(ap, nullptr);
    EXPECT_EQ(d.txRecord.rate, tptCalcBuildRateWord(ap->mode, ap->currentRate));
    EXPECT_EQ(d.txRecord.txFlags & TX_FLAG_STA_RATE, 0u);
    EXPECT_EQ(d.txRecord.rtsRetryLimit, 60);
    EXPECT_EQ(d.txRecord.dataRetryLimit, 15);
    EXPECT_EQ(d.txRecord.ofdmRates, 0xFF);
    EXPECT_EQ(d.txRecord.cckRates, 0x0F);
    EXPECT_EQ(ap->lastRateWord, d.txRecord.rate);
    EXPECT_EQ(ordinal(MIB_ORD_CURRENT_TX_RATE), d.txRecord.rate);
    // Only a ladder change sends the table again.
    sendData();
    EXPECT_EQ(commands(kHrCmdRateScaling).size(), all.size());
}

// Group frames use the broadcast station's calculator at the basic rates
// (here the CCK ones: the CCK-only ladder); alternating them with the AP's
// frames switches the ladder each time, and each switch sends the table
// twice with that ladder's fallbacks.
TEST_F(HostRateTest, GroupFramesAlternateTheLadder) {
    associate(dev::Family::QNL);
    const MMAC_FRAG_DESC base = sendData();
    static constexpr UCHAR kCckOnly[12] = {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 9, 10};
    for (int round = 0; round < 2; ++round) {
        const size_t before = commands(kHrCmdRateScaling).size();
        MMAC_FRAG_DESC group = base;
        std::memcpy(group.inlineBuffer + group.hcTxLength + 4, txf::kGroup.data(), 6);
        select(&group, 0x0008);
        EXPECT_EQ(group.txRecord.rate & TPT_RATE_WORD_CCK, TPT_RATE_WORD_CCK);
        EXPECT_EQ(group.txRecord.ofdmRates, 0);
        settle();
        ASSERT_EQ(commands(kHrCmdRateScaling).size(), before + 2);
        for (size_t i = 0; i < 12; ++i) EXPECT_EQ(device().firmware().rate_scaling[1]->entries[i].fallback, kCckOnly[i]);
        MMAC_FRAG_DESC unicast = base;
        select(&unicast, 0x0108);
        settle();
        ASSERT_EQ(commands(kHrCmdRateScaling).size(), before + 4);
        for (size_t i = 0; i < 12; ++i)
            EXPECT_EQ(device().firmware().rate_scaling[1]->entries[i].fallback, kHrMixedFallbacks[i]);
    }
}

// A frame nobody acknowledges goes 16 times (the data retry limit 15): the
// firmware walks its fallback table from the command's 54 Mbit/s one try a
// rate down the mixed ladder and stays at 1 Mbit/s; its response names the
// first attempt's rate and 15 retries, and the driver's walk of the same
// table ends at 1 Mbit/s too.
TEST_F(HostRateTest, TheFirmwareWalksTheFallbackTable) {
    associate(dev::Family::QNL);
    sendData();
    TPT_CALCULATOR* ap = calc(txf::kBssid);
    ASSERT_NE(ap, nullptr);
    ap->currentRate = 7;
    tptCalcClearWindows(ap);
    device().set_silent(txf::kBssid);
    device().clear_logs();
    sendData();
    std::vector<uint8_t> rates;
    for (const auto& a : device().transmissions())
        if (!a.control && a.frame.size() >= 24 && (a.frame[0] & 0x0C) == 0x08) rates.push_back(a.rate_500k);
    const std::vector<uint8_t> expected = {108, 96, 72, 48, 36, 24, 18, 12, 4, 2, 2, 2, 2, 2, 2, 2};
    EXPECT_EQ(rates, expected);
    ASSERT_FALSE(device().frame_log().empty());
    const auto& f = device().frame_log().back();
    EXPECT_EQ(f.retries, 15);
    EXPECT_EQ(f.status, 0x83u);
    // One failure at each rate of the chain, the final failure at 1 Mbit/s.
    for (UCHAR r : {7, 6, 5, 4, 3, 2, 1, 0, 9}) EXPECT_EQ(slidingWindowGetCount(&ap->windows[r]), 1u) << int(r);
    EXPECT_EQ(slidingWindowGetCount(&ap->windows[8]), 7u);
}

// Frame kinds: retry limits, protection under the RXON's protection flag,
// (re)association, authentication and deauthentication never with RTS,
// forced parameters and their refusal after the rate is set.
TEST_F(HostRateTest, TransmitParametersByFrameKind) {
    associate(dev::Family::QNL);
    const MMAC_FRAG_DESC base = sendData();
    TPT_CALCULATOR* ap = calc(txf::kBssid);
    ASSERT_NE(ap, nullptr);
    ap->currentRate = 7;  // 54 Mbit/s: OFDM
    rxonFlags(RXON_FLG_TGG_PROTECT);
    const struct {
        const char* name;
        USHORT fc;
        ULONG ctsToSelf, asked;
        ULONG protection;
    } cases[] = {
        {"data, CTS-to-self by the ordinal", 0x0108, 1, 0, TX_FLAG_CTS},
        {"data, RTS", 0x0108, 0, 0, TX_FLAG_RTS},
        {"data that asked for RTS keeps it", 0x0108, 1, TX_FLAG_RTS, TX_FLAG_RTS},
        {"authentication: CTS-to-self in place of RTS", 0x00B0, 0, TX_FLAG_RTS, TX_FLAG_CTS},
        {"association request", 0x0000, 0, TX_FLAG_RTS, TX_FLAG_CTS},
        {"reassociation request", 0x0020, 0, TX_FLAG_RTS, TX_FLAG_CTS},
        {"deauthentication", 0x00C0, 0, TX_FLAG_RTS, TX_FLAG_CTS},
        {"an action frame keeps RTS", 0x00D0, 0, TX_FLAG_RTS, TX_FLAG_RTS},
        {"a management frame at its CCK basic rate: no protection", 0x00D0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        set_ordinal(MIB_ORD_CTS_TO_SELF, c.ctsToSelf);
        MMAC_FRAG_DESC d = base;
        select(&d, c.fc, c.asked);
        EXPECT_EQ(d.txRecord.rtsRetryLimit, 60) << c.name;
        EXPECT_EQ(d.txRecord.dataRetryLimit, 15) << c.name;
        EXPECT_EQ(d.txRecord.txFlags & TX_FLAG_PROTECTION, c.protection) << c.name;
        EXPECT_EQ(d.rateCopy, d.txRecord.rate) << c.name;
    }
    // Management frames go at a basic rate: 24 Mbit/s is none, the next lower basic is 11 Mbit/s CCK,
    // and at a CCK rate nothing asks for protection.
    {
        MMAC_FRAG_DESC d = base;
        ap->currentRate = 4;
        select(&d, 0x00D0);
        EXPECT_EQ(d.txRecord.rate & 0xFF, 110u);
        EXPECT_EQ(d.txRecord.ofdmRates, 0u);
        EXPECT_EQ(d.txRecord.cckRates, 0x0Fu);
        EXPECT_EQ(d.txRecord.txFlags & TX_FLAG_PROTECTION, 0u);
        EXPECT_EQ(d.protectionRateCode, 110);
    }
    rxonFlags(0, RXON_FLG_TGG_PROTECT);
    ap->currentRate = 7;
    // Control rates of 54 Mbit/s: the OFDM basic mask is empty, so 24 Mbit/s; under protection the second
    // from the CCK basic mask from 11 Mbit/s down.
    {
        MMAC_FRAG_DESC d = base;
        select(&d, 0x0108);
        EXPECT_EQ(d.protectionRateCode, 9);
        EXPECT_EQ(d.protectionRate, 9u);
        rxonFlags(RXON_FLG_TGG_PROTECT);
        d = base;
        select(&d, 0x0108);
        EXPECT_EQ(d.protectionRateCode, 9);
        EXPECT_EQ(d.protectionRate, 110u);
        rxonFlags(0, RXON_FLG_TGG_PROTECT);
    }
    // A probe response: 3 and 3.
    {
        MMAC_FRAG_DESC d = base;
        select(&d, 0x0050);
        EXPECT_EQ(d.txRecord.rtsRetryLimit, 3);
        EXPECT_EQ(d.txRecord.dataRetryLimit, 3);
    }
    // A BlockAckReq keeps its own second limit.
    {
        MMAC_FRAG_DESC d = base;
        select(&d, 0x0084);
        EXPECT_EQ(d.txRecord.dataRetryLimit, 9);
    }
    // Forced: 1 RTS only, second limit 40 capped at 16; 3 and 4 refused after the rate was set.
    set_ordinal(MIB_ORD_SV_TX_PARAM_1, 1);
    set_ordinal(MIB_ORD_SV_TX_PARAM_4, 40);
    {
        MMAC_FRAG_DESC d = base;
        select(&d, 0x00B0);
        EXPECT_EQ(d.txRecord.txFlags & TX_FLAG_PROTECTION, TX_FLAG_RTS);
        EXPECT_EQ(d.txRecord.dataRetryLimit, 16);
    }
    set_ordinal(MIB_ORD_SV_TX_PARAM_1, 3);
    set_ordinal(MIB_ORD_SV_TX_PARAM_2, 4);
    {
        MMAC_FRAG_DESC d = base;
        d.txRecord.rate = 0;
        EXPECT_EQ(selectStatus(&d, 0x0108), STATUS_WLAN_BAD_REQUEST);
        EXPECT_EQ(d.txRecord.rate, tptCalcBuildRateWord(ap->mode, 7));
    }
    set_ordinal(MIB_ORD_SV_TX_PARAM_1, MIB_ORD_SV_TX_PARAM_UNSET);
    set_ordinal(MIB_ORD_SV_TX_PARAM_2, 3);
    set_ordinal(MIB_ORD_SV_TX_PARAM_4, MIB_ORD_SV_TX_PARAM_UNSET);
    {
        MMAC_FRAG_DESC d = base;
        select(&d, 0x0108);
        EXPECT_EQ(d.txRecord.txFlags & 0x300u, 0x300u);
    }
}

// Completions at 54 Mbit/s that needed 4 attempts, one try per rate: one
// failure at 54, 48 and 36 each, the success at 24; a status the rate
// scaling does not know records nothing.
TEST_F(HostRateTest, CompletionsWalkTheFirmwaresChain) {
    associate(dev::Family::QNL);
    MMAC_FRAG_DESC d = sendData();
    TPT_CALCULATOR* ap = calc(txf::kBssid);
    ASSERT_NE(ap, nullptr);
    tptCalcClearWindows(ap);
    TX_RESPONSE r{};
    r.word4 = 3 << 8;  // three retries
    r.dword8 = 3;      // first attempt at 54 Mbit/s
    r.status = 1;
    d.txRecord.txFlags |= TX_FLAG_ACK;
    ULONG air = 0;
    BOOLEAN handled = FALSE;
    ASSERT_EQ(mTptMgrTxComplete(mgr(), nullptr, &d, &r, STATUS_SUCCESS, txf::kBssid.data(), &air, &handled),
              STATUS_SUCCESS);
    EXPECT_TRUE(handled);
    for (UCHAR rate : {7, 6, 5}) {
        EXPECT_EQ(slidingWindowGetCount(&ap->windows[rate]), 1u) << int(rate);
        EXPECT_EQ(ap->windows[rate].successCount, 0u);
    }
    EXPECT_EQ(ap->windows[4].successCount, 1u);
    EXPECT_EQ(air, tptCalcGetRateAirTime(d.txRecord.length, 4));
    EXPECT_GT(air, 0u);
    const struct {
        ULONG status;
        NTSTATUS overall;
        ULONG rate;
        NTSTATUS result;
        bool recorded;
    } cases[] = {
        {130, STATUS_SUCCESS, 3, STATUS_SUCCESS, true},
        {131, STATUS_SUCCESS, 3, STATUS_SUCCESS, true},
        {2, STATUS_SUCCESS, 3, STATUS_SUCCESS, false},
        {1, STATUS_WLAN_TX_FRAME_FAILED, 3, STATUS_SUCCESS, false},
        {1, STATUS_SUCCESS, 0x42, STATUS_UNSUCCESSFUL, false},
    };
    for (const auto& c : cases) {
        tptCalcClearWindows(ap);
        r.word4 = 0;
        r.status = c.status;
        r.dword8 = c.rate;
        EXPECT_EQ(mTptMgrTxComplete(mgr(), nullptr, &d, &r, c.overall, txf::kBssid.data(), &air, &handled), c.result);
        EXPECT_EQ(slidingWindowGetCount(&ap->windows[7]), c.recorded ? 1u : 0u) << c.status;
    }
}

// TGeNoAckEnabled: about nine in ten QoS data frames at 54 Mbit/s go with
// the No Ack policy and without "ACK expected", a CTS-to-self asked for
// becoming RTS; none at another rate.
TEST_F(HostRateTest, NoAckOnQosFramesAt54) {
    associate(dev::Family::QNL, {{"TGeNoAckEnabled", 1}});
    MMAC_FRAG_DESC base = sendData();
    base.macHeaderLength = MTX_QOS_HEADER;
    TPT_CALCULATOR* ap = calc(txf::kBssid);
    ASSERT_NE(ap, nullptr);
    for (UCHAR rate : {7, 6}) {
        ap->currentRate = rate;
        int noAck = 0;
        const int frames = 50;
        for (int i = 0; i < frames; ++i) {
            settle(15625);  // the draw comes from the tick count: one tick a frame
            MMAC_FRAG_DESC d = base;
            d.inlineBuffer[d.hcTxLength + MTX_QOS_CONTROL_AT] = 0;
            select(&d, 0x0188, TX_FLAG_CTS | TX_FLAG_ACK);
            const bool none = (d.inlineBuffer[d.hcTxLength + MTX_QOS_CONTROL_AT] & MTX_QOS_ACK_POLICY) ==
                              MTX_QOS_ACK_POLICY_NO_ACK;
            EXPECT_EQ(d.txRecord.txFlags & TX_FLAG_ACK, none ? 0u : TX_FLAG_ACK);
            EXPECT_EQ(d.txRecord.txFlags & TX_FLAG_PROTECTION, none ? TX_FLAG_RTS : TX_FLAG_CTS);
            noAck += none ? 1 : 0;
        }
        if (rate == 7) {
            EXPECT_GT(noAck, frames * 8 / 10);
            EXPECT_LT(noAck, frames);
        } else {
            EXPECT_EQ(noAck, 0);
        }
    }
}

// With ConnectionPriority 4 the peer is PibssPeerMacAddress, read as
// exactly 12 hexadecimal digits (either case); anything else is no peer.
TEST_F(HostRateTest, ThePibssPeerAddress) {
    start(dev::Family::QNL, {{"ConnectionPriority", 4}});
    char* text = nullptr;
    ULONG length = 0;
    ASSERT_EQ(mibRegStrTblGet(mib()->regStrTbl, MMAC_REG_STR_PIBSS_PEER_MAC_ADDRESS, &text, &length), STATUS_SUCCESS);
    ASSERT_NE(text, nullptr);
    ASSERT_EQ(length, 12u);  // the default, "00CCCCCCCC00"
    const struct {
        const char* text;
        bool ok;
    } cases[] = {{"00CCCCCCCC00", true}, {"001a2B3C4D5E", true}, {"001A2B3C4D5", false}, {"001A2B3C4D5G", false},
                 {"", false}};
    for (const auto& c : cases) {
        std::memset(text, 0, length);
        std::memcpy(text, c.text, std::strlen(c.text));
        UCHAR peer[6] = {};
        EXPECT_EQ(getPeerAddress(mgr(), peer) == STATUS_SUCCESS, c.ok) << c.text;
        if (std::strcmp(c.text, "001a2B3C4D5E") == 0) {
            const UCHAR expected[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
            EXPECT_EQ(std::memcmp(peer, expected, 6), 0);
        }
    }
}

// D3 pins the peer to its lowest rate with limits 7/7 and the control rates
// at the data rate, and completions are ignored until D0; the link speed
// follows the last rate word, the maximum the peer's best usable rate.
TEST_F(HostRateTest, D3AndTheLinkSpeeds) {
    associate(dev::Family::QNL);
    const MMAC_FRAG_DESC base = sendData();
    TPT_CALCULATOR* ap = calc(txf::kBssid);
    ASSERT_NE(ap, nullptr);
    ULONG speed = 0;
    ASSERT_EQ(mRateScaleGetLinkSpeed(mgr(), nullptr, 3, FALSE, &speed), STATUS_SUCCESS);
    EXPECT_EQ(speed, utilGetPhyRateByIndex(ap->currentRate, 0, 0));
    ASSERT_EQ(mRateScaleGetLinkSpeed(mgr(), nullptr, 3, TRUE, &speed), STATUS_SUCCESS);
    EXPECT_EQ(speed, 540000u);
    ASSERT_EQ(mRateScaleGetMaxRate(mgr(), nullptr, &speed), STATUS_SUCCESS);
    EXPECT_EQ(speed, 540000u);

    ULONG state = 4, done = 9, needed = 9;
    OID_REQUEST_BLOCK b{OID_PNP_SET_POWER, &state, 2, 0, &done, nullptr, &needed, ZELVO_NDIS_SET, 0};
    EXPECT_EQ(mRateScaleOidPnpSetPower(mgr(), nullptr, &b), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 4u);
    EXPECT_EQ(mgr()->lowPower, 0u);
    b.length = 4;
    ASSERT_EQ(mRateScaleOidPnpSetPower(mgr(), nullptr, &b), STATUS_SUCCESS);
    EXPECT_EQ(mgr()->lowPower, 1u);
    EXPECT_EQ(ap->currentRate, TPT_INDEX_1M);
    MMAC_FRAG_DESC d = base;
    select(&d, 0x0108);
    EXPECT_EQ(d.txRecord.rate & 0xFF, 10u);
    EXPECT_EQ(d.txRecord.rtsRetryLimit, 7);
    EXPECT_EQ(d.txRecord.dataRetryLimit, 7);
    EXPECT_EQ(d.protectionRate, d.txRecord.rate);
    state = 1;
    ASSERT_EQ(mRateScaleOidPnpSetPower(mgr(), nullptr, &b), STATUS_SUCCESS);
    EXPECT_EQ(mgr()->lowPower, 0u);
    // A query is answered with no effect; missing counts are refused.
    b.requestType = ZELVO_NDIS_GET;
    EXPECT_EQ(mRateScaleOidPnpSetPower(mgr(), nullptr, &b), STATUS_SUCCESS);
    b.requestType = ZELVO_NDIS_SET;
    b.bytesNeeded = nullptr;
    EXPECT_EQ(mRateScaleOidPnpSetPower(mgr(), nullptr, &b), STATUS_WLAN_BAD_PARAMETER);
}

}  // namespace
