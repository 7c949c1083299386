// The scan service's jobs on the whole driver (a VLN84 adapter under the
// NDIS 6 host): channel lists per band of the wireless mode, dwell and
// passive times, probe SSIDs, fragments, refresh and roaming jobs, the probe
// request and its fill ids, the hand-over as the adapter reads the scan
// command, the channel results and their statistics, and the freshness rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "adaptationlayer/adlcommon/adlstatus.h"
#include "support/coex_recorder.h"
#include "common/mib/miblock.h"
#include "common/utilities/utilhang.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacrx/hmacrx.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "hmac/hmacscan/hmacscanjob.h"
#include "hmac/hmactx/hmactx.h"
#include "mac/hscn_scan_fixture.h"
#include "wvx/ndisoid.h"
#include "mmac/mmacscan/mscn.h"
#include "tesk/tesk.h"

namespace {

using Bytes = std::vector<UCHAR>;

// ---- Channel lists and dwell times -------------------------------------------------------------
struct DwellCase {
    // Suffix of the generated test's name: googletest takes only letters, digits and underscores
    // here, and two cases of one suite must not share a name.
    const char* name;
    ULONG wirelessBand;
    std::vector<std::string> ssids;  // of an operating-system request; none: a background scan
    std::vector<ULONG> bands;        // of the jobs, in queue order
    // Expected active dwell in each band, a base plus a share for each probe SSID. At 2.4 GHz it
    // is 23 + 3 * n and at 5.2 GHz 12 + 2 * n, so no SSID gives 23 and 12, and the wildcard plus
    // "net" (n = 2) gives 29 and 16.
    ULONG active24, active52;
    // PHY types written into the operating-system request. A case without SSIDs builds no request,
    // so the value has no effect there.
    std::vector<ULONG> phys = {dot11_phy_type_any};
};

class ScanDwellTest : public ScanJobTest, public ::testing::WithParamInterface<DwellCase> {};

// Builds the jobs without handing them over, so what is checked is the queue as the builder left
// it. The station is not associated, which is why the passive dwells are the fixed 120 and 110 and
// why both the suspend time and the out-of-channel limit are 0.
TEST_P(ScanDwellTest, OneJobPerBandWithTheDwellOfItsSsids) {
    const DwellCase& k = GetParam();
    setOrdinal(MIB_ORD_WIRELESS_MODE_BAND, k.wirelessBand);
    if (k.ssids.empty()) {
        ASSERT_EQ(buildNormal(nullptr), STATUS_SUCCESS);
    } else {
        Bytes r = osRequest(k.ssids, k.phys);
        ASSERT_EQ(buildNormal(&r), STATUS_SUCCESS);
    }
    const auto js = jobs();
    ASSERT_EQ(js.size(), k.bands.size());
    for (size_t i = 0; i < js.size(); ++i) {
        const HSCN_SCAN_REQUEST& r = js[i]->request;
        SCOPED_TRACE(r.band);
        EXPECT_EQ(r.band, k.bands[i]);
        const ULONG active = r.band == HSCN_BAND_24 ? k.active24 : k.active52;
        const ULONG passive = r.band == HSCN_BAND_24 ? 120 : 110;
        ASSERT_GT(r.channelCount, 0u);
        ASSERT_LE(r.channelCount, HSCN_MAX_CHANNELS);
        // The list is filled in several passes (map order, active, passive), so a channel could
        // enter twice; the failing insert shows the duplicate.
        std::set<UCHAR> seen;
        // The expected total is rebuilt from the entries: the overhead once, then for each channel
        // its dwell plus 5. Two active channels at 29 add 2 * (29 + 5) = 68 to the overhead.
        ULONG total = HSCN_JOB_OVERHEAD;
        for (ULONG n = 0; n < r.channelCount; ++n) {
            const HSCN_CHANNEL_ENTRY& e = r.channels[n];
            EXPECT_TRUE(seen.insert(e.channel).second) << int(e.channel);
            EXPECT_EQ(e.valid, 1);
            EXPECT_EQ(e.activeDwell, active);
            if ((e.type & HSCN_CHANNEL_TYPE_ACTIVE) != 0) {
                total += active + 5;
            } else {
                EXPECT_EQ(e.passiveDwell, passive);
                total += passive + 5;  // no beacon interval without an active BSS
            }
            // Probe SSIDs 1..n on every channel.
            EXPECT_EQ(e.type >> 1, (1u << r.ssidCount) - 1);
        }
        EXPECT_EQ(js[i]->totalTime, total);
        EXPECT_EQ(r.suspendTime, 0u);  // not associated
        EXPECT_EQ(r.maxOutOfChannel, 0u);
    }
    // Only the last job of a request confirms it.
    for (size_t i = 0; i < js.size(); ++i) {
        EXPECT_EQ(js[i]->request.fromOs, k.ssids.empty() ? 0 : 1);
        // The conditional covers the whole "last job and operating-system request" term. For two
        // jobs of a request the flags are 1, 0; for a background scan they are 1 on every job,
        // since nobody waits for a confirm.
        EXPECT_EQ(js[i]->request.noConfirm, i + 1 == js.size() && !k.ssids.empty() ? 0 : 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, ScanDwellTest,
    ::testing::Values(DwellCase{"BothBandsNoSsid", 2, {}, {HSCN_BAND_24, HSCN_BAND_52}, 23, 12},
                      // The wildcard and the request's SSID.
                      DwellCase{"BothBandsTwoSsids", 2, {"net"}, {HSCN_BAND_24, HSCN_BAND_52}, 29, 16},
                      DwellCase{"Only24", 0, {}, {HSCN_BAND_24}, 23, 12},
                      DwellCase{"Only52", 1, {"net"}, {HSCN_BAND_52}, 29, 16},
                      // OFDM and ERP: both bands, each job built again without its preset channel 0.
                      DwellCase{"OfdmAndErp", 2, {"net"}, {HSCN_BAND_24, HSCN_BAND_52}, 29, 16,
                                {dot11_phy_type_ofdm, dot11_phy_type_erp}}),
    [](const auto& i) { return std::string(i.param.name); });

// The passive dwell of an associated station follows its BSS.
struct PassiveCase {
    const char* name;
    USHORT interval;
    UCHAR dtim;
    // 0 leaves the dwell to be derived from the BSS; any other value is put into the context as
    // the base of the passive dwell.
    USHORT fixBase;
    int passive24, passive52;  // -1: no passive channel
};

class ScanPassiveTest : public ScanJobTest, public ::testing::WithParamInterface<PassiveCase> {};

// Associates first and builds afterwards, because the builder takes the beacon interval and DTIM
// period from the current BSS. For interval 100 and DTIM 1 the dwell is 100 * 98 / 100 - 10 = 88
// in both bands; interval 200 with DTIM 3 ends at 120 and 110, the same values as without an
// association.
TEST_P(ScanPassiveTest, PassiveDwellOfTheAssociatedBss) {
    const PassiveCase& k = GetParam();
    setOrdinal(MIB_ORD_WIRELESS_MODE_BAND, 2);
    associate(k.interval, k.dtim);
    // Set after the association and before the build, so that it holds whatever the association
    // did to the context and is in place when the dwells are computed.
    c->fixPassiveDwellBase = k.fixBase;
    ASSERT_EQ(buildNormal(nullptr), STATUS_SUCCESS);
    const auto js = jobs();
    ASSERT_EQ(js.size(), 2u);
    for (HSCN_SCAN_JOB* j : js) {
        const HSCN_SCAN_REQUEST& r = j->request;
        const int expected = r.band == HSCN_BAND_24 ? k.passive24 : k.passive52;
        // Counted because a dwell of -1 in the table stands for "no passive entry at all": the
        // comparison inside the loop cannot prove absence, the count after it can. With interval 8
        // the formula gives 7 - 10 = -3, and the builder leaves the passive channels out of the
        // job.
        int passives = 0;
        for (ULONG n = 0; n < r.channelCount; ++n) {
            if ((r.channels[n].type & HSCN_CHANNEL_TYPE_ACTIVE) != 0) continue;
            ++passives;
            EXPECT_EQ(r.channels[n].passiveDwell, expected) << "band " << r.band;
        }
        if (expected < 0) {
            EXPECT_EQ(passives, 0) << "band " << r.band;
        }
        // The request carries the interval capped at 100: 8 stays 8, while 200 becomes 100.
        EXPECT_EQ(r.beaconInterval, std::min<ULONG>(k.interval, 100));
        EXPECT_EQ(r.maxOutOfChannel, 600u);  // associated: ordinal 43
        EXPECT_EQ(r.suspendTime, 100u);      // ordinal 44, no candidate to convert it with
    }
}

INSTANTIATE_TEST_SUITE_P(Jobs, ScanPassiveTest,
                         ::testing::Values(PassiveCase{"Interval100Dtim1", 100, 1, 0, 88, 88},
                                           PassiveCase{"Interval200Dtim3", 200, 3, 0, 120, 110},
                                           // 8 * 98 / 100 - 10 would be negative.
                                           PassiveCase{"Interval8Dtim1", 8, 1, 0, -1, -1},
                                           PassiveCase{"FixedBase5", 200, 3, 5, 25, -1}),
                         [](const auto& i) { return std::string(i.param.name); });

// ScanMode: FORCE_PASSIVE leaves no active entry (and the hand-over no active
// scanning), FORCE_ACTIVE no passive one.
TEST_F(ScanJobTest, ForcedModesDecideEveryEntry) {
    setOrdinal(MIB_ORD_WIRELESS_MODE_BAND, 2);
    for (ULONG mode : {HSCN_MODE_FORCE_PASSIVE, HSCN_MODE_FORCE_ACTIVE}) {
        SCOPED_TRACE(mode);
        c->scanMode = mode;
        // The second argument lets the probe requests of the jobs come in before the hand-over
        // below, which needs a job that is ready to go to the adapter.
        ASSERT_EQ(buildNormal(nullptr, true), STATUS_SUCCESS);
        const auto js = jobs();
        ASSERT_EQ(js.size(), 2u);
        for (HSCN_SCAN_JOB* j : js) {
            ASSERT_GT(j->request.channelCount, 0u);
            for (ULONG n = 0; n < j->request.channelCount; ++n)
                EXPECT_EQ((j->request.channels[n].type & HSCN_CHANNEL_TYPE_ACTIVE) != 0, mode == HSCN_MODE_FORCE_ACTIVE);
        }
        // Takes the first job off the queue and makes it the current one; the job of the other
        // band stays queued.
        ASSERT_EQ(prvHscnIssueScanReq(c, flow), STATUS_SUCCESS);
        EXPECT_EQ(c->currentJob->request.activeAllowed, mode == HSCN_MODE_FORCE_PASSIVE ? 0 : 1);
        // Both steps are needed before the next mode: the first ends the job that was handed over,
        // the second removes the 5.2 GHz job still in the queue. A leftover would make the next
        // build's job count differ from 2.
        completeCurrent();
        freeJobs();
    }
}

// A passive dwell longer than the allowed out-of-channel time is split into several visits of the
// same channel. The base dwell is 120: a limit of 40 gives 3 visits of 40, a limit of 50 gives 50,
// 50 and a remainder of 20, which is raised to 24 to stay above the active dwell of 23, and a
// limit of 3 gives 40 visits of 3.
TEST_F(ScanJobTest, FragmentsCutPassiveDwellsToTheOutOfChannelTime) {
    struct Case {
        ULONG outOfChannel;
        ULONG ratio, lastDwell;  // the remainder, raised above the active dwell (23)
    };
    for (const Case k : {Case{40, 3, 40}, Case{50, 3, 24}, Case{3, 40, 3}}) {
        SCOPED_TRACE(k.outOfChannel);
        setOrdinal(MIB_ORD_WIRELESS_MODE_BAND, 0);
        setOrdinal(MIB_ORD_SCAN_MAX_OUT_OF_CHANNEL, k.outOfChannel);
        // The ordinal above must be set before the build, and the association is needed too:
        // without one the request's out-of-channel limit is 0, as the dwell test shows.
        associate(200, 3);  // passive 120 at 2.4 GHz
        ASSERT_EQ(buildNormal(nullptr), STATUS_SUCCESS);
        const auto js = jobs();
        ASSERT_FALSE(js.empty());
        // Gathered over all jobs and not per job, because the copies of a channel can exceed what
        // one job holds and spread over several. Active channels are not split, so each of them
        // may appear only once in the whole queue.
        std::map<UCHAR, std::vector<USHORT>> passive;
        std::set<UCHAR> active;
        for (HSCN_SCAN_JOB* j : js) {
            const HSCN_SCAN_REQUEST& r = j->request;
            EXPECT_GE(r.channelCount, 1u);
            EXPECT_LE(r.channelCount, HSCN_MAX_CHANNELS);
            EXPECT_EQ(r.fragmentRatio, k.ratio);
            // The limit in the request is the ordinal plus 5, the same 5 that each channel adds to
            // a job's total time: 40 becomes 45.
            EXPECT_EQ(r.maxOutOfChannel, k.outOfChannel + 5);
            for (ULONG n = 0; n < r.channelCount; ++n) {
                const HSCN_CHANNEL_ENTRY& e = r.channels[n];
                if ((e.type & HSCN_CHANNEL_TYPE_ACTIVE) != 0)
                    EXPECT_TRUE(active.insert(e.channel).second);
                else
                    passive[e.channel].push_back(e.passiveDwell);
            }
        }
        // The exact number of copies is checked only when the ratio fits into one job. For greater
        // ratios the checks above still hold: each job has between 1 and HSCN_MAX_CHANNELS entries
        // and carries the full ratio.
        if (k.ratio <= HSCN_MAX_CHANNELS) {
            // Each passive channel ratio times, the last copy with the last dwell.
            for (const auto& [channel, dwells] : passive) {
                ASSERT_EQ(dwells.size(), k.ratio) << int(channel);
                for (size_t i = 0; i + 1 < dwells.size(); ++i) EXPECT_EQ(dwells[i], k.outOfChannel);
                EXPECT_EQ(dwells.back(), k.lastDwell);
            }
        }
        EXPECT_FALSE(passive.empty() && active.empty());
        freeJobs();
    }
}

// ---- Probe SSIDs -----------------------------------------------------------------------------------------
TEST_F(ScanJobTest, ProbeSsidsFollowOrdinals64And65) {
    struct Case {
        ULONG hidden, suspended;
        std::vector<std::string> expected;
    };
    setOrdinal(MIB_ORD_WIRELESS_MODE_BAND, 0);
    setPolicy("home");
    setAccumulated("probe");
    // Of these three settings only hidden 0 with suspended 1 probes for the policy's "home"; the
    // other two use the accumulated "probe". The wildcard, an empty SSID, stands first in each
    // list.
    for (const Case& k : {Case{1, 1, {"", "probe"}}, Case{0, 0, {"", "probe"}}, Case{0, 1, {"", "home"}}}) {
        SCOPED_TRACE(::testing::Message() << k.hidden << k.suspended);
        setOrdinal(MIB_ORD_HIDDEN_NETWORK_ENABLED, k.hidden);
        setOrdinal(MIB_ORD_POLICY_SUSPENDED, k.suspended);
        ASSERT_EQ(buildNormal(nullptr), STATUS_SUCCESS);
        ASSERT_EQ(jobs().size(), 1u);
        EXPECT_EQ(ssids(jobs()[0]->request), k.expected);
        freeJobs();
    }
    // The request's SSIDs first, the probe SSID only when not already there.
    setOrdinal(MIB_ORD_HIDDEN_NETWORK_ENABLED, 1);
    // The request holds both an empty SSID and "probe". The result shows that neither is entered
    // twice: the empty one merges with the leading wildcard, and "probe" keeps the place the
    // request gave it instead of being appended at the end.
    Bytes r = osRequest({"a", "probe", "", "b"}, {dot11_phy_type_erp});
    ASSERT_EQ(buildNormal(&r), STATUS_SUCCESS);
    EXPECT_EQ(ssids(jobs()[0]->request), (std::vector<std::string>{"", "a", "probe", "b"}));
}

TEST_F(ScanJobTest, AJobHoldsAtMostTwentySsids) {
    setOrdinal(MIB_ORD_WIRELESS_MODE_BAND, 0);
    setAccumulated("probe");
    std::vector<std::string> many;
    // 25 names and the accumulated SSID are more than a job can take, so the limit applies while
    // the request's own SSIDs are still being copied.
    for (int i = 0; i < 25; ++i) many.push_back("s" + std::to_string(i));
    Bytes r = osRequest(many, {dot11_phy_type_any});
    ASSERT_EQ(buildNormal(&r), STATUS_SUCCESS);
    const HSCN_SCAN_REQUEST& q = jobs()[0]->request;
    ASSERT_EQ(q.ssidCount, HSCN_MAX_SSIDS);
    const auto s = ssids(q);
    EXPECT_EQ(s.front(), "");
    EXPECT_EQ(s.back(), "s18");  // the wildcard and 19 of the request's; no room for the probe SSID
    // With all 20 places used the mask fills bits 1 to 20 of the type, and the dwell below comes
    // to 23 + 60 = 83.
    EXPECT_EQ(q.channels[0].type >> 1, (1u << 20) - 1);
    EXPECT_EQ(q.channels[0].activeDwell, 23 + 3 * 20);
}

// Damages an otherwise valid request in one field and expects the builder to refuse it as a whole:
// the status is a failure and no job of either band stays behind.
TEST_F(ScanJobTest, RequestsWhosePhyEntriesLeaveTheBufferBuildNothing) {
    setOrdinal(MIB_ORD_WIRELESS_MODE_BAND, 2);
    Bytes r = osRequest({"net"}, {dot11_phy_type_ofdm, dot11_phy_type_erp});
    DOT11_SCAN_REQUEST_V2 head;
    std::memcpy(&head, r.data(), DOT11_SCAN_REQUEST_V2_FIXED);
    // The first entry's channel list reaches beyond the buffer.
    DOT11_PHY_TYPE_INFO info;
    // The offset in the head counts from the end of the fixed part, so both are added to find the
    // first entry. The structures are copied out and back with memcpy, as nothing guarantees their
    // alignment inside a byte vector.
    const size_t at = DOT11_SCAN_REQUEST_V2_FIXED + head.uPhyTypeInfosOffset;
    std::memcpy(&info, r.data() + at, DOT11_PHY_TYPE_INFO_FIXED);
    // A size this near the top of 32 bits also covers the wrap-around: added to an offset of 16 in
    // a ULONG it would give 0, which a plain comparison with the buffer's length would let pass.
    info.uChannelListSize = 0xFFFFFFF0u;
    std::memcpy(r.data() + at, &info, DOT11_PHY_TYPE_INFO_FIXED);
    EXPECT_EQ(buildNormal(&r), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(jobs().empty());
}

// ---- Refresh and roaming jobs ----------------------------------------------------------------------
TEST_F(ScanJobTest, RefreshJobScansItsOneChannel) {
    Bytes t = trigger(HSCN_TRIGGER_REFRESH, {{HSCN_BAND_24, 6}});
    ASSERT_EQ(call([&] { return prvHscnBuildScanReqRefresh(c, flow, t.data(), static_cast<ULONG>(t.size())); }),
              STATUS_SUCCESS);
    ASSERT_EQ(jobs().size(), 1u);
    const HSCN_SCAN_JOB* j = jobs()[0];
    EXPECT_EQ(j->request.channelCount, 1u);
    EXPECT_EQ(j->request.channels[0].channel, 6);
    EXPECT_EQ(j->request.channels[0].activeDwell, 23);
    // One active channel without a probe SSID: 23 dwell + 5 for the channel + 750 for the job =
    // 778.
    EXPECT_EQ(j->totalTime, 23u + 5 + 750);
    freeJobs();
    // Channel 0 builds nothing.
    t = trigger(HSCN_TRIGGER_REFRESH, {{HSCN_BAND_24, 0}});
    EXPECT_EQ(call([&] { return prvHscnBuildScanReqRefresh(c, flow, t.data(), static_cast<ULONG>(t.size())); }),
              STATUS_NETWORK_UNREACHABLE);
    EXPECT_TRUE(jobs().empty());
}

// A preset channel beyond the map of supported channels (255) is not one:
// the job is built without it, in the active and in the passive pass.
TEST_F(ScanJobTest, APresetChannelOutsideTheMapIsDropped) {
    setOrdinal(MIB_ORD_WIRELESS_MODE_BAND, 1);
    // Mode 0 puts active channels into the job and the forced passive mode only passive ones, so
    // the preset channel meets the check of both passes.
    for (ULONG mode : {0u, HSCN_MODE_FORCE_PASSIVE}) {
        SCOPED_TRACE(mode);
        c->scanMode = mode;
        ASSERT_EQ(buildNormal(nullptr), STATUS_SUCCESS);  // the channel maps and statistics
        freeJobs();
        ASSERT_EQ(call([&] {
                      // Goes to the job builder directly, since a preset channel comes from the
                      // caller and not from the channel maps. The build must succeed without it;
                      // an unusable preset is no reason to refuse the job.
                      return prvHscnBuildScanJobWrap(c, flow, {HSCN_BAND_52, 255},
                                                     HSCN_JOB_NORMAL | HSCN_JOB_PRESET_CHANNEL, nullptr, FALSE, FALSE);
                  }),
                  STATUS_SUCCESS);
        ASSERT_EQ(jobs().size(), 1u);
        const HSCN_SCAN_REQUEST& r = jobs()[0]->request;
        ASSERT_GT(r.channelCount, 0u);
        for (ULONG n = 0; n < r.channelCount; ++n) EXPECT_NE(r.channels[n].channel, 255) << n;
        freeJobs();
    }
    c->scanMode = 0;
}

TEST_F(ScanJobTest, RoamingJobsTakeOnlyTheEntriesThePayloadHolds) {
    setAccumulated("home");
    // Three entries, but a count of 200: only the payload's are read.
    Bytes t = trigger(HSCN_TRIGGER_POLICY, {{HSCN_BAND_24, 1}, {HSCN_BAND_24, 6}, {HSCN_BAND_52, 36}});
    // Byte 5 of the trigger is its entry count. The builder has to bound its loop by the payload's
    // length as well as by this count, or it would read 197 entries behind the third.
    t[5] = 200;
    // and the last entry cut before its channel byte
    t.resize(t.size() - (sizeof(HSCN_TRIGGER_CHANNEL) - offsetof(HSCN_TRIGGER_CHANNEL, channel)));
    // The third entry now ends just before its channel byte, so the payload holds two whole
    // entries and the band of a third. Channel 36 is therefore not seen, and no job for 5.2 GHz
    // may come out of the half entry.
    ASSERT_EQ(call([&] { return prvHscnBuildScanReqRoaming(c, flow, t.data(), static_cast<ULONG>(t.size())); }),
              STATUS_SUCCESS);
    EXPECT_EQ(c->roamingRequestedScan, 1);
    const auto js = jobs();
    ASSERT_EQ(js.size(), 1u);  // the cut 5.2 GHz entry is not read: no 5.2 GHz job
    const HSCN_SCAN_REQUEST& r = js[0]->request;
    EXPECT_EQ(r.band, HSCN_BAND_24);
    EXPECT_EQ(r.roaming, 1u);
    ASSERT_EQ(r.channelCount, 2u);
    EXPECT_EQ(r.channels[0].channel, 1);
    EXPECT_EQ(r.channels[1].channel, 6);
    // A roaming job probes for the network's SSID alone, without the wildcard that leads the lists
    // of a normal job. Hence type 0x3, the active bit plus the bit of the first SSID, and a dwell
    // of 23 + 3 * 1 = 26.
    EXPECT_EQ(ssids(r), (std::vector<std::string>{"home"}));
    EXPECT_EQ(r.channels[0].type, 0x3u);
    EXPECT_EQ(r.channels[0].activeDwell, 26);
    // Two channels of 26 + 5 each and the overhead: 62 + 750 = 812.
    EXPECT_EQ(js[0]->totalTime, 2 * (26u + 5) + 750);
}

// The policy's own request: an 8-byte head, then 16-byte entries {BSSID,
// band, channel}; it ends behind the last entry's channel byte, and every
// entry is scanned, the last one too (the refresh of the network's channels).
TEST_F(ScanJobTest, ThePolicysRequestHasEveryEntryScanned) {
    setAccumulated("home");
    struct {
        POLICY_SCAN_REQUEST_HEAD head;
        POLICY_SCAN_REQUEST_ENTRY entries[2];
    } r{};
    // The structure starts zeroed, so only the fields that matter are set. Its full size is passed
    // below: 8 bytes of head and two entries of 16 give 40.
    r.head.kind = POLICY_SCAN_KIND_POLICY;
    r.head.policyFlag = 1;
    r.head.entryCount = 2;
    r.entries[0].band = HSCN_BAND_24;
    r.entries[0].channel = 11;
    r.entries[1].band = HSCN_BAND_24;
    r.entries[1].channel = 1;
    ASSERT_EQ(call([&] { return prvHscnBuildScanReqRoaming(c, flow, reinterpret_cast<const UCHAR*>(&r), sizeof r); }),
              STATUS_SUCCESS);
    const auto js = jobs();
    ASSERT_EQ(js.size(), 1u);
    ASSERT_EQ(js[0]->request.channelCount, 2u);
    // The channels keep the order of the policy's entries, 11 before 1; they are not sorted by
    // number.
    EXPECT_EQ(js[0]->request.channels[0].channel, 11);
    EXPECT_EQ(js[0]->request.channels[1].channel, 1);
    freeJobs();
    // The candidate's directed scan: kind 0 and one entry, 24 bytes.
    struct {
        POLICY_SCAN_REQUEST_HEAD head;
        POLICY_SCAN_REQUEST_ENTRY entry;
    } d{};
    d.head.kind = POLICY_SCAN_KIND_DIRECTED;
    d.head.entryCount = 1;
    d.entry.band = HSCN_BAND_24;
    d.entry.channel = 6;
    // The directed scan goes through the refresh builder, which takes its one channel from the
    // same head and entry layout as the roaming builder.
    ASSERT_EQ(call([&] { return prvHscnBuildScanReqRefresh(c, flow, reinterpret_cast<const UCHAR*>(&d), sizeof d); }),
              STATUS_SUCCESS);
    ASSERT_EQ(jobs().size(), 1u);
    EXPECT_EQ(jobs()[0]->request.channels[0].channel, 6);
}

TEST_F(ScanJobTest, RoamingDuplicatesAndUnsupportedChannelsAreSkipped) {
    // The second 6 is a duplicate, and 0 and 254 are not supported channels, so the job is left
    // with 6 and 11 in the order given. Skipping one entry must not end the loop: 11 comes behind
    // three skipped ones.
    Bytes t = trigger(HSCN_TRIGGER_POLICY, {{HSCN_BAND_24, 6}, {HSCN_BAND_24, 6}, {HSCN_BAND_24, 0},
                                            {HSCN_BAND_24, 254}, {HSCN_BAND_24, 11}});
    ASSERT_EQ(call([&] { return prvHscnBuildScanReqRoaming(c, flow, t.data(), static_cast<ULONG>(t.size())); }),
              STATUS_SUCCESS);
    ASSERT_EQ(jobs().size(), 1u);
    const HSCN_SCAN_REQUEST& r = jobs()[0]->request;
    ASSERT_EQ(r.channelCount, 2u);
    EXPECT_EQ(r.channels[1].channel, 11);
    freeJobs();
    // When no entry survives, the roaming builder fails with STATUS_UNSUCCESSFUL and queues
    // nothing, unlike the refresh builder, which answers a channel 0 with
    // STATUS_NETWORK_UNREACHABLE.
    t = trigger(HSCN_TRIGGER_POLICY, {{HSCN_BAND_24, 0}});
    EXPECT_EQ(call([&] { return prvHscnBuildScanReqRoaming(c, flow, t.data(), static_cast<ULONG>(t.size())); }),
              STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(jobs().empty());
}

// ---- Probe request -------------------------------------------------------------------------------------------
TEST_F(ScanJobTest, EveryJobGetsItsProbeRequestThenTheMediumIsAsked) {
    setOrdinal(MIB_ORD_WIRELESS_MODE_BAND, 2);
    Bytes r = osRequest({"net"}, {dot11_phy_type_any}, dot11_scan_type_auto | dot11_scan_type_forced);
    ASSERT_EQ(buildNormal(&r, /*pump=*/true), STATUS_SUCCESS);
    // Each job built adds one pending fill and each completion takes one away. The medium is
    // requested when the count reaches 0, so two jobs lead to a single request.
    EXPECT_EQ(c->pendingFills, 0);
    ASSERT_EQ(jobs().size(), 2u);
    for (HSCN_SCAN_JOB* j : jobs()) {
        // 24 bytes is the length of an 802.11 management header, the least a stored probe request
        // can have; its first byte is the frame control with the subtype.
        ASSERT_GE(j->request.probeLength, 24u);
        EXPECT_EQ(j->probe[0], HMFM_PROBE_REQ);
    }
    // Once, when the last one is in, with the job's forced flag (priority 0).
    EXPECT_EQ(mediumRequests_, (std::vector<ULONG>{0}));
    EXPECT_EQ(hscnStateIndex(c), HSCN_STATE_WAIT_MEDIUM);
    // The window moved on: the ids of these jobs are stale now.
    EXPECT_EQ(c->firstFillId, c->lastFillId);
}

// Feeds completions by hand to show which of them the scan service accepts. A frame is its own
// only with a scan option, a body of the size of a fill context and a fill id inside the window;
// the checks below break one of these at a time before the valid one is sent.
TEST_F(ScanJobTest, ProbeRequestsOfDroppedJobsAndOthersAreNotStored) {
    setOrdinal(MIB_ORD_WIRELESS_MODE_BAND, 0);
    ASSERT_EQ(buildNormal(nullptr), STATUS_SUCCESS);
    ASSERT_EQ(jobs().size(), 1u);
    HSCN_SCAN_JOB* j = jobs()[0];
    // With a single job built, the newest id is the id of that job.
    const ULONG id = c->lastFillId;
    HSCN_PROBE_FILL_CONTEXT fill{};
    fill.request = &j->request;
    fill.fillId = id;
    Bytes frame(40, 0);
    frame[0] = HMFM_PROBE_REQ;
    auto built = [&](USHORT option, ULONG bodyLength, ULONG length) {
        // The third field holds the frame type in its low 16 bits and the option in the high 16.
        // The body points at the fill context, through which the completion finds the request that
        // the frame is copied to.
        MGMT_FRAME_TX_REQUEST tx{frame.data(), length, ULONG{HMFM_PROBE_REQ} | ULONG{option} << 16, reinterpret_cast<UCHAR*>(&fill),
                                  bodyLength, 0, 0};
        FP_EVENT e{};
        e.id = HMAC_EV_PROBE_REQ_FILL_COMPLETE;
        e.payload = &tx;
        e.length = sizeof tx;
        return prvHscnProbeRequestFillCompleteEventProcess(c, flow, &e);
    };
    // Another requester's: a body that is not a fill context, or no scan option.
    EXPECT_EQ(built(HSCN_PROBE_OPTION_24, 12, 40), STATUS_SUCCESS);
    // Foreign completions return success because they are no error, merely not meant for this
    // service. They must not take away the pending fill, otherwise the job would go on without its
    // probe request.
    EXPECT_EQ(built(16, sizeof fill, 40), STATUS_SUCCESS);
    EXPECT_EQ(c->pendingFills, 1);
    EXPECT_EQ(j->request.probeLength, 0u);
    // An id outside the window (a job of a reset queue): refused in BUILD, nothing stored.
    fill.fillId = id + 1;
    // The fill context holds a raw pointer to a request, which may belong to a job that is gone.
    // The id is what tells, so it has to be checked before anything is written through the
    // pointer.
    EXPECT_EQ(built(HSCN_PROBE_OPTION_24, sizeof fill, 40), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(j->request.probeLength, 0u);
    EXPECT_EQ(hscnStateIndex(c), HSCN_STATE_IDLE);  // no medium asked for
    // Its own: stored.
    fill.fillId = id;
    // The only pending fill is now answered: 40 bytes are stored, the count falls to 0 and the
    // state moves on to waiting for the medium.
    EXPECT_EQ(built(HSCN_PROBE_OPTION_24, sizeof fill, 40), STATUS_SUCCESS);
    EXPECT_EQ(j->request.probeLength, 40u);
    EXPECT_EQ(hscnStateIndex(c), HSCN_STATE_WAIT_MEDIUM);
    // A second completion with no fill pending is ignored, even with an id of the window.
    c->firstFillId = c->lastFillId = id;
    // With the window put back around this id, only the count of pending fills can turn the frame
    // down. It is 12 bytes long, so a wrong store would show in the length of 40 checked next.
    EXPECT_EQ(built(HSCN_PROBE_OPTION_24, sizeof fill, 12), STATUS_SUCCESS);
    EXPECT_EQ(j->request.probeLength, 40u);
    EXPECT_EQ(c->pendingFills, 0);
}

TEST_F(ScanJobTest, AProbeRequestBeyondTheJobDropsTheJob) {
    setOrdinal(MIB_ORD_WIRELESS_MODE_BAND, 2);
    Bytes r = osRequest({"net"}, {dot11_phy_type_any});
    ASSERT_EQ(buildNormal(&r), STATUS_SUCCESS);
    auto js = jobs();
    ASSERT_EQ(js.size(), 2u);
    // The last job of the request is the one that confirms it. Dropping this one and not the first
    // is what forces the duty to confirm to move to another job.
    HSCN_SCAN_JOB* confirming = js[1];
    // One byte more than a job's probe buffer takes, the smallest length that must be refused.
    Bytes frame(HSCN_PROBE_MAX + 1, 0);
    HSCN_PROBE_FILL_CONTEXT fill{};
    fill.request = &confirming->request;
    fill.fillId = c->lastFillId;
    MGMT_FRAME_TX_REQUEST tx{frame.data(), static_cast<ULONG>(frame.size()),
                              ULONG{HMFM_PROBE_REQ} | ULONG{HSCN_PROBE_OPTION_24} << 16, reinterpret_cast<UCHAR*>(&fill),
                              sizeof fill, 0, 0};
    FP_EVENT e{};
    e.id = HMAC_EV_PROBE_REQ_FILL_COMPLETE;
    e.payload = &tx;
    e.length = sizeof tx;
    EXPECT_EQ(prvHscnProbeRequestFillCompleteEventNoProcess(c, flow, &e), STATUS_SUCCESS);
    // The queue is read again because the earlier list still names the dropped job. From here on
    // neither that pointer nor the fill context that refers to it may be used.
    js = jobs();
    ASSERT_EQ(js.size(), 1u);
    // The job left confirms the request instead.
    EXPECT_EQ(js[0]->request.noConfirm, 0);
    // The request is still being served by the 2.4 GHz job, so no confirm may go out yet.
    EXPECT_EQ(confirms(), 0u);
}

// ---- Hand-over: the scan command as the adapter reads it --------------------------------------------
struct HandOverCase {
    const char* name;
    ULONG variant;
    // Multiplies the time after which the scan watchdog fires: 1 normally, 4 with the hardware
    // variant set.
    ULONG timeoutFactor;
};

class ScanHandOverTest : public ScanJobTest, public ::testing::WithParamInterface<HandOverCase> {};

// Follows two jobs from the queue to the adapter's firmware model and compares the command it read
// with the job. The 5.2 GHz job can be issued only after the 2.4 GHz one has been completed, so
// the loop ends each pass by completing the current job.
TEST_P(ScanHandOverTest, OneScanCommandPerBandWithItsDwellsAndTheWatchdog) {
    const HandOverCase& k = GetParam();
    g_teskHwVariant = k.variant;
    setOrdinal(MIB_ORD_WIRELESS_MODE_BAND, 2);
    Bytes r = osRequest({"net"}, {dot11_phy_type_any});
    ASSERT_EQ(buildNormal(&r, true), STATUS_SUCCESS);
    // Must come before the first hand-over, as the counter shows only events seen from then on.
    watch(HMAC_EV_SCAN_WATCHDOG);
    for (ULONG band : {HSCN_BAND_24, HSCN_BAND_52}) {
        SCOPED_TRACE(band);
        const size_t before = adapter_->firmware().scans.size();
        ASSERT_EQ(call([&] { return prvHscnIssueScanReq(c, flow); }), STATUS_SUCCESS);
        ASSERT_NE(c->currentJob, nullptr);
        const HSCN_SCAN_JOB& j = *c->currentJob;
        EXPECT_EQ(j.request.band, band);
        // Gives the adapter time to fetch the command; the issuing call alone does not mean it has
        // been read.
        host_.run(5);
        ASSERT_EQ(adapter_->firmware().scans.size(), before + 1);
        const dev::ScanView& v = adapter_->firmware().scans.back();
        ASSERT_EQ(v.channels.size(), j.request.channelCount);
        for (size_t n = 0; n < v.channels.size(); ++n) {
            EXPECT_EQ(v.channels[n].channel, j.request.channels[n].channel);
            EXPECT_EQ(v.channels[n].active_dwell, band == HSCN_BAND_24 ? 29 : 16);
            // Passive dwells are compared on passive channels only, those whose scan type has bit
            // 0 clear.
            if ((v.channels[n].scan_type & 1) == 0) {
                EXPECT_EQ(v.channels[n].passive_dwell, band == HSCN_BAND_24 ? 120 : 110);
            }
        }
        // The probe request is the job's.
        ASSERT_GE(v.probe.size(), 24u);
        EXPECT_EQ(v.probe[0], HMFM_PROBE_REQ);
        const HSCN_LAST_SCAN_RECORD& rec = c->lastScan[hscnRecordIndex(&j.request)];
        EXPECT_EQ(rec.watchdogMs, k.timeoutFactor * (j.totalTime + j.measurementTime));
        // The watchdog fires after it.
        const size_t seen = watched();
        // 5 ms have already run since the hand-over, so this stops 5 ms before the watchdog is due
        // and the next run goes 15 ms beyond it. The two checks together pin the time to that span
        // instead of merely showing that it fires at some point.
        host_.run(rec.watchdogMs - 10);
        EXPECT_EQ(watched(), seen);
        host_.run(20);
        EXPECT_EQ(watched(), seen + 1);
        completeCurrent();
    }
}

INSTANTIATE_TEST_SUITE_P(Jobs, ScanHandOverTest,
                         ::testing::Values(HandOverCase{"Plain", 0, 1}, HandOverCase{"HardwareVariant", 1, 4}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(ScanJobTest, TheAbortArmsItsWatchdog) {
    watch(HMAC_EV_SCAN_WATCHDOG);
    // The abort's watchdog has a fixed time, 500 ms, and the hardware variant makes it four times
    // as long, 2000 ms, the same factor as for a scan.
    for (auto [variant, ms] : {std::pair{0u, 500u}, {1u, 2000u}}) {
        SCOPED_TRACE(variant);
        g_teskHwVariant = variant;
        const size_t seen = watched();
        call([&] { return prvHscnIssueScanAbort(c, flow); });
        host_.run(ms - 10);
        EXPECT_EQ(watched(), seen);
        host_.run(20);
        EXPECT_EQ(watched(), seen + 1);
    }
}

// ---- Channel results --------------------------------------------------------------------------------------
TEST_F(ScanJobTest, OneChannelResultEventPerChannelAndTheStatistics) {
    enableWev();
    setOrdinal(MIB_ORD_WIRELESS_MODE_BAND, 0);
    ASSERT_EQ(buildNormal(nullptr), STATUS_SUCCESS);
    // Makes the queued job the current one without a hand-over, so that the results below come
    // only from this test and not from the firmware model.
    c->currentJob = hscnQueuePop(c);
    const Bytes r1 = {1, HSCN_NTFY_BAND_24, 0, 0, 0x11, 0x12, 0x13, 0x14, 0x21, 0x22, 0x23, 0x24};
    notify(HMAC_EV_UCODE_SCAN_CHANNEL_RESULT, r1);
    notify(HMAC_EV_UCODE_SCAN_CHANNEL_RESULT, r1);  // the same channel again: no event
    EXPECT_TRUE(channelResults().empty());
    // A channel's event is held back until a result for another channel shows that it is finished.
    // This result of channel 6 therefore publishes channel 1, while channel 6 itself waits for the
    // next change or the end of the scan.
    notify(HMAC_EV_UCODE_SCAN_CHANNEL_RESULT, {6, HSCN_NTFY_BAND_24});
    EXPECT_EQ(channelResults(), (std::vector<std::pair<int, ULONG>>{{1, HSCN_BAND_24}}));
    // The channels' entries are done.
    const HSCN_SCAN_REQUEST& q = c->currentJob->request;
    for (ULONG n = 0; n < q.channelCount; ++n)
        if (q.channels[n].channel == 1 || q.channels[n].channel == 6) {
            EXPECT_EQ(q.channels[n].valid, 0);
        }
    // WEV record 23: bytes 0, 1, 4..11 of the body.
    const Bytes wev = lastWev(HSCN_WEV_SCAN_RESULT);
    // The notification had only two bytes, so the record has 6 and 1 in front and zeros for the
    // eight bytes the body lacks.
    EXPECT_EQ(wev, (Bytes{6, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    const HSCN_CHANNEL_STATS s = stats();
    // The index is the channel number less 1. Both results of channel 1 count here although they
    // led to a single event.
    EXPECT_EQ(s.entries24[0].results, 2u);
    EXPECT_EQ(s.entries24[5].results, 1u);
    EXPECT_NE(s.entries24[5].lastResultTime, 0u);
    // The scan's end publishes the last one and drops the job.
    ULONG status = 0;
    call([&] {
        // The function's own status is taken out through the captured variable, because the value
        // the lambda returns is the one that goes to the wrapper.
        status = prvHscnNicScanComplete(c, flow, notification(HMAC_EV_UCODE_SCAN_COMPLETE, {0, 0}));
        return STATUS_SUCCESS;
    });
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(channelResults(), (std::vector<std::pair<int, ULONG>>{{1, HSCN_BAND_24}, {6, HSCN_BAND_24}}));
    EXPECT_EQ(c->currentJob, nullptr);
    EXPECT_EQ(ordinal(MIB_ORD_SCAN_MAX_OUT_OF_CHANNEL), 600u);
    EXPECT_EQ(ordinal(MIB_ORD_SCAN_SUSPEND_TIME), 100u);
}

TEST_F(ScanJobTest, ShortAndStrayResultsUpdateNothing) {
    enableWev();
    // A fresh job without channel entries is enough here: it lets the handlers run with a current
    // job while no entry can match.
    c->currentJob = hscnAllocJob(HSCN_JOB_TAG_NORMAL);
    const HSCN_CHANNEL_STATS before = stats();
    // A body of one byte, none, a channel of no part, a band byte of neither band.
    notify(HMAC_EV_UCODE_SCAN_CHANNEL_RESULT, {6});
    notify(HMAC_EV_UCODE_SCAN_CHANNEL_RESULT, {});
    notify(HMAC_EV_UCODE_SCAN_CHANNEL_RESULT, {200, 0});
    notify(HMAC_EV_UCODE_SCAN_CHANNEL_RESULT, {15, HSCN_NTFY_BAND_24});
    notify(HMAC_EV_UCODE_SCAN_CHANNEL_RESULT, {6, 7});
    const HSCN_CHANNEL_STATS after = stats();
    // The whole structure is compared, so a write to any entry, time or count is found, not only
    // one to the channels named above.
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    // Channel 14 has its 2.4 GHz entry.
    notify(HMAC_EV_UCODE_SCAN_CHANNEL_RESULT, {14, HSCN_NTFY_BAND_24});
    EXPECT_EQ(stats().entries24[13].results, 1u);
    EXPECT_EQ(stats().entries52[0].results, 0u);
    // Short start and complete bodies read zeros.
    enableWev();
    notify(HMAC_EV_UCODE_SCAN_CHANNEL_START, {0xA0, 0xA1});
    EXPECT_EQ(lastWev(HSCN_WEV_SCAN_START), (Bytes{0, 0, 0xA0, 0xA1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Starts at a value other than the expected 0, so that the check proves the short body was
    // really read as status 0.
    ULONG status = 7;
    call([&] {
        status = prvHscnNicScanComplete(c, flow, notification(HMAC_EV_UCODE_SCAN_COMPLETE, {0x33}));
        return STATUS_SUCCESS;
    });
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(lastWev(HSCN_WEV_SCAN_COMPLETE), (Bytes{0, 0, 0x33, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(c->currentJob, nullptr);
}

// The same notification is sent with the lower MAC's ordinal at 0 and at 1. In both cases the
// request is confirmed once and the current scan ends; only with 1 is the coexistence side asked
// again and the state left busy.
TEST_F(ScanJobTest, ScanCompleteConfirmsItsRequestAndHandlesACoexistenceAbort) {
    struct Case {
        ULONG coex;
        ULONG state;
        int reopened;
    };
    for (const Case k : {Case{0, HSCN_COEX_RF_NOT_REQUESTED, 0}, Case{1, HSCN_COEX_RF_BUSY, 1}}) {
        coexrec::watch(ctx_->lowerMac);
        // Clears what the previous pass indicated, as the check below expects exactly one confirm
        // for each pass.
        sim::clear_status_indications();
        setMmacOrdinal(MIB_ORD_COEX_1524, k.coex);
        c->coexState = HSCN_COEX_RF_ACTIVE;
        c->currentJob = hscnAllocJob(HSCN_JOB_TAG_NORMAL);
        c->currentJob->request.fromOs = 1;
        // Two bits are set so that the check at the end shows that only the scan's own bit is
        // cleared and the other user of the medium keeps its 0x1.
        setOrdinal(MIB_ORD_MEDIA_IN_USE, HSCN_MEDIA_IN_USE_OS_SCAN | 0x1);
        ULONG status = 0;
        call([&] {
            status = prvHscnNicScanComplete(c, flow, notification(HMAC_EV_UCODE_SCAN_COMPLETE, {0, 9, 0, 0}));
            return STATUS_SUCCESS;
        });
        EXPECT_EQ(status, HSCN_NIC_STATUS_COEX_ABORT);
        EXPECT_EQ(c->coexState, k.state);
        // The envelope re-opened: {3, 0} to coexistence.
        const auto& requests = coexrec::requests();
        EXPECT_EQ(std::count(requests.begin(), requests.end(), std::pair<UCHAR, UCHAR>{3, 0}), k.reopened);
        EXPECT_EQ(confirms(), 1u);
        EXPECT_EQ(ordinal(MIB_ORD_MEDIA_IN_USE), 0x1u);
    }
}

// ---- Statistics ------------------------------------------------------------------------------------------------
TEST_F(ScanJobTest, SsidStatisticsKeepTheMostRecentFirstAndDropWhenTheClockWentBack) {
    // A table of three slots, small enough that the fourth SSID already has to replace one.
    c->ssidStatsLength = 3;
    auto rec = [](const char* s, ULONGLONG t) {
        HSCN_SSID_STATS_ENTRY e{};
        e.valid = 1;
        e.ssid.uSSIDLength = static_cast<ULONG>(std::strlen(s));
        std::memcpy(e.ssid.ucSSID, s, e.ssid.uSSIDLength);
        e.lastAssociation = t;
        e.channel = 6;
        e.associationCount = 1;
        return e;
    };
    // The times rise with each record, so each new one goes to the front of the order. Slots and
    // order are separate: "a" stays in slot 2 while it moves from first to last.
    for (auto [s, t] : {std::pair{"a", 10ull}, {"b", 20ull}, {"c", 30ull}}) {
        const HSCN_SSID_STATS_ENTRY e = rec(s, t);
        EXPECT_EQ(prvHscnUpdateSsidStats(c, &e), STATUS_SUCCESS);
    }
    // The highest free slot first: c in 0, b in 1, a in 2.
    EXPECT_EQ(orderNames(), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(c->ssidStats[2].ssid.ucSSID), 1), "a");
    // Known again: counted and moved to the front.
    HSCN_SSID_STATS_ENTRY again = rec("a", 40);
    EXPECT_EQ(prvHscnUpdateSsidStats(c, &again), STATUS_SUCCESS);
    EXPECT_EQ(orderNames(), (std::vector<std::string>{"a", "c", "b"}));
    // The entry is updated in place: "a" is still in slot 2 and its count has gone from 1 to 2.
    // Only its place in the order changes.
    EXPECT_EQ(c->ssidStats[2].associationCount, 2);
    // Full: the oldest (b) goes.
    HSCN_SSID_STATS_ENTRY d = rec("d", 50);
    // The times in the table are now 40 for a, 30 for c and 20 for b, so b is the oldest and its
    // slot is reused for d.
    EXPECT_EQ(prvHscnUpdateSsidStats(c, &d), STATUS_SUCCESS);
    EXPECT_EQ(orderNames(), (std::vector<std::string>{"d", "a", "c"}));
    // None older than the record: nothing is written.
    const auto saved = std::vector<UCHAR>(reinterpret_cast<UCHAR*>(c->ssidStats),
                                          reinterpret_cast<UCHAR*>(c->ssidStats) + sizeof c->ssidStats);
    // Time 5 lies before 30, 40 and 50, as after a clock that was set back. The full table is
    // compared with the copy, since the order alone would not show a slot that was partly
    // overwritten.
    HSCN_SSID_STATS_ENTRY back = rec("e", 5);
    EXPECT_NE(prvHscnUpdateSsidStats(c, &back), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(saved.data(), c->ssidStats, saved.size()), 0);
    EXPECT_EQ(orderNames(), (std::vector<std::string>{"d", "a", "c"}));
}

// Map A counts the networks whose SSID is in the statistics, map B the others. Each map chains its
// channels by falling count, and the job builder follows these chains before it takes the
// remaining channels.
TEST_F(ScanJobTest, ChannelMapsOrderTheFirstPasses) {
    // Known SSID "home" on channel 11, two other networks on 1, one on 14.
    c->ssidStatsLength = 8;
    HSCN_SSID_STATS_ENTRY home{};
    home.valid = 1;
    home.ssid.uSSIDLength = 4;
    std::memcpy(home.ssid.ucSSID, "home", 4);
    home.lastAssociation = 1;
    // "home" has to be in the statistics before the maps are updated, as that is what places its
    // channel in map A instead of map B.
    ASSERT_EQ(prvHscnUpdateSsidStats(c, &home), STATUS_SUCCESS);
    // Each network gets a BSSID of its own, so that the two on channel 1 are counted as two and
    // not as one heard twice.
    hear("home", 11, {0x02, 0, 0, 0, 0, 1});
    hear("x", 1, {0x02, 0, 0, 0, 0, 2});
    hear("y", 1, {0x02, 0, 0, 0, 0, 3});
    hear("z", 14, {0x02, 0, 0, 0, 0, 4});
    // Hidden networks are not counted: an empty, a zero-filled and a one-space SSID.
    hear("", 3, {0x02, 0, 0, 0, 0, 5});
    hear(std::string(6, '\0'), 4, {0x02, 0, 0, 0, 0, 6});
    hear(" ", 5, {0x02, 0, 0, 0, 0, 7});
    ASSERT_EQ(prvHscnUpdateChannelMaps(c), STATUS_SUCCESS);
    // Sorting needs the counts of the update before it; it sets the heads and the links that are
    // checked below.
    ASSERT_EQ(prvHscnSortAllChannels(c), STATUS_SUCCESS);
    // (Copies: the maps are packed records.)
    auto count = [](const HSCN_CHANNEL_MAP& m, int i) { return LONG{m.entries24[i].bssCount}; };
    EXPECT_EQ(count(c->mapA, 10), 1);
    EXPECT_EQ(count(c->mapB, 0), 2);
    EXPECT_EQ(count(c->mapB, 13), 1);  // channel 14 has its 2.4 GHz entry
    for (int i : {2, 3, 4}) EXPECT_EQ(count(c->mapB, i), 0) << i;
    EXPECT_EQ(USHORT{c->mapA.head24}, 10);
    EXPECT_EQ(USHORT{c->mapB.head24}, 0);
    // Entry 0 with two networks comes first and links to entry 13 with one, so map B leads from
    // channel 1 to channel 14.
    EXPECT_EQ(int16_t{c->mapB.entries24[0].next}, 13);
    // The job starts with map A's channel, then map B's.
    setOrdinal(MIB_ORD_WIRELESS_MODE_BAND, 0);
    ASSERT_EQ(buildNormal(nullptr), STATUS_SUCCESS);
    const HSCN_SCAN_REQUEST& r = jobs()[0]->request;
    ASSERT_GE(r.channelCount, 3u);
    EXPECT_EQ(r.channels[0].channel, 11);
    EXPECT_EQ(r.channels[1].channel, 1);
}

// ---- Traffic and freshness -----------------------------------------------------------------------------
TEST_F(ScanJobTest, TrafficLoadFromTheRegistry) {
    // The pairs sit on both sides of the limits: load 0 below 10, load 1 from 10 to 49 and load 2
    // from 50 up.
    for (auto [traffic, load] : {std::pair{9u, 0u}, {10u, 1u}, {49u, 1u}, {50u, 2u}, {100u, 2u}}) {
        ASSERT_EQ(mibRegTblSetInt(c->header.regTbl, HMAC_REG_TRAFFIC, traffic), STATUS_SUCCESS);
        EXPECT_EQ(prvHscnGetTrafficLoad(c, flow), load) << traffic;
    }
    // 0: the lower MAC's traffic load; with traffic streams the load is 5.
    ASSERT_EQ(mibRegTblSetInt(c->header.regTbl, HMAC_REG_TRAFFIC, 0), STATUS_SUCCESS);
    setMmacOrdinal(MIB_ORD_TRAFFIC_LOAD, 30);
    EXPECT_EQ(prvHscnGetTrafficLoad(c, flow), 1u);
    // The traffic streams take precedence: the lower MAC's value is still 30, which gave load 1 a
    // moment ago.
    setOrdinal(MIB_ORD_NUM_OF_TSPECS, 1);
    EXPECT_EQ(prvHscnGetTrafficLoad(c, flow), HSCN_LOAD_QOS);
}

TEST(ScanFreshness, TableOfFreshnessAndLoad) {
    // {F, L, infrastructure} -> allowed for the background / from the OS, times.
    struct Row {
        // f is the freshness and l the traffic load, both used as given to look up the table.
        ULONG f, l;
        bool infra;
        bool background, os;
        ULONG out, suspend;
    };
    // The shorter times go with the rows that allow a background scan but not one from the
    // operating system, such as {1, 1} with 120 out of channel and 1000 of suspend. Rows that
    // allow both or neither have 600 and 100. F 3 and L 3 are refused although {2, 0} and {2, 2}
    // next to them are allowed.
    const Row rows[] = {
        {0, 0, true, true, true, 600, 100},    {0, 1, true, true, false, 40, 3000},
        {0, 2, true, false, false, 600, 100},  {0, 5, true, false, false, 600, 100},
        {1, 0, true, true, true, 600, 100},    {1, 1, true, true, false, 120, 1000},
        {1, 2, true, true, false, 40, 3000},   {1, 5, true, true, false, 40, 3000},
        {2, 0, true, true, true, 600, 100},    {2, 1, true, true, true, 600, 100},
        {2, 2, true, true, true, 600, 100},    {2, 5, true, true, false, 40, 3000},
        {3, 0, true, false, false, 600, 100},  {2, 3, true, false, false, 600, 100},
        {2, 0, false, true, true, 600, 100},   {1, 1, false, true, false, 40, 3000},
        {0, 2, false, false, false, 600, 100}, {2, 5, false, false, false, 600, 100},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "F " << r.f << " L " << r.l << " infra " << r.infra);
        for (bool fromOs : {false, true}) {
            // Preset to the opposite of the expected answer, so a lookup that leaves the flag
            // untouched fails the test. The two times start at 0 for the same reason.
            bool allowed = !(fromOs ? r.os : r.background);
            ULONG out = 0, suspend = 0;
            prvHscnLookupFreshnessControlTbl(r.f, r.l, fromOs, r.infra, &allowed, &out, &suspend);
            EXPECT_EQ(allowed, fromOs ? r.os : r.background) << fromOs;
            EXPECT_EQ(out, r.out);
            EXPECT_EQ(suspend, r.suspend);
        }
    }
}

}  // namespace

namespace {

// The link-quality stand-in: a heard network's entry gets the frame's RSSI and its quality.
TEST_F(ScanJobTest, HeardNetworksGetTheirRssiAndQuality) {
    const std::array<UCHAR, 6> bssid{0x02, 9, 9, 9, 9, 9};
    // Looks the network up by BSSID and SSID together, since both belong to the key. A lambda that
    // returns a value cannot use ASSERT, so the lookup is checked with EXPECT and the caller tests
    // the pointer before using it.
    auto entry = [&] {
        MIB_BSS_KEY key{};
        std::memcpy(key.bssid, bssid.data(), 6);
        key.ssidLength = 3;
        std::memcpy(key.ssid, "lqt", 3);
        PVOID field = nullptr;
        EXPECT_EQ(mibBssTblGetFieldByBssKey(c->header.bssTbl, &key, MIB_BSS_FLD_POLICY, &field), STATUS_SUCCESS);
        return static_cast<HMAC_BSS_ENTRY*>(field);
    };
    struct Case {
        UCHAR index;  // dBm + 95
        LONG rssi;
        ULONG quality;
    };
    // The RSSI is the index less 95: 50 gives -45, 75 gives -20 and 1 gives -94. The same network
    // is heard three times with rising and falling signal, so the entry has to follow the latest
    // frame and not keep its first or best value.
    for (const Case k : {Case{50, -45, 91}, Case{75, -20, 99}, Case{1, -94, 10}}) {
        // Must be set before the frame is heard, because it is the signal that frame is received
        // with.
        rx_signal_ = k.index;
        hear("lqt", 6, bssid);
        HMAC_BSS_ENTRY* e = entry();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->linkRssi, k.rssi);
        EXPECT_EQ(e->linkQuality, k.quality);
    }
}

}  // namespace
