// The ADDTS and DELTS frames of the three formats as tshark dissects them:
// the category, the TSID and priority in the TS Info, the medium time, and
// in WMM the TID that is the priority.
#include <unistd.h>

#include <cstdio>

#include "air/capture.h"
#include "mac/hqosts_fixture.h"
#include "support/tshark.h"

namespace {

using namespace tsfix;

// Sends an ADDTS request and a DELTS through the driver in three QoS modes, puts each sent body
// into a pcap file behind a hand-made 802.11 header and compares tshark's field values with
// expected strings. The fixture's frames list joins the two halves: the driver run fills it, ADDTS
// first and DELTS second, and capture() turns one entry into a file. The test deletes those files
// itself and rebuilds the fixture between modes, so that no stream or frame carries over.
class TsDissect : public TsTest {
protected:
    // The action bodies as frames to the AP, into a capture.
    std::string capture(const std::vector<Bytes>& bodies) {
        // The process id keeps parallel test runs apart in the shared directory, and the counter
        // separates the two captures made for each mode.
        const std::string path = ::testing::TempDir() + "ts_" + std::to_string(getpid()) + "_" +
                                 std::to_string(++captures_) + ".pcap";
        air::PcapWriter w(path);
        EXPECT_TRUE(w.ok());
        air::RadioInfo radio;
        radio.frequency_mhz = 2437;
        uint64_t t = 0;
        for (const Bytes& b : bodies) {
            // A 24-byte management header: D0 00 is an Action frame, followed by duration,
            // receiver, transmitter, BSSID and sequence control, where 10 00 means sequence number
            // 1, fragment 0.
            Bytes f{0xD0, 0x00, 0x3A, 0x01};
            f.insert(f.end(), kAp.begin(), kAp.end());
            f.insert(f.end(), {0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
            f.insert(f.end(), kAp.begin(), kAp.end());
            f.insert(f.end(), {0x10, 0x00});
            append(f, b);
            w.write(t += 10000, radio, f);
        }
        return path;
    }
    int captures_ = 0;
};

TEST_F(TsDissect, TsharkReadsTheRequestsAndDeletesOfEachFormat) {
    REQUIRE_TSHARK();
    struct Case {
        ULONG mode;
        const char* category;
        std::vector<std::string> fields;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {HQOS_MODE_TGE, "1", {"wlan.ts_info.tsid", "wlan.ts_info.up", "wlan.tspec.medium"}, {"9", "6", "776"}},
        {HQOS_MODE_WMM, "17", {"wlan.wfa.ie.wme.tspec.ts_info.tid", "wlan.wfa.ie.wme.tspec.ts_info.up"}, {"6", "6"}},
        {HQOS_MODE_WMM_SA, "1", {"wlan.wfa.ie.wme.tspec.ts_info.tid", "wlan.wfa.ie.wme.tspec.ts_info.up"}, {"9", "6"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mode);
        start(k.mode);
        QOS_TSPEC_BODY t = tspec(9, HQOS_DIR_UPLINK, 6);
        ASSERT_EQ(addts(request(5, t, {tclasEther(6)}, {})), STATUS_SUCCESS);
        // TSID 9 is negotiated in tid[1] (9 - 8). The copy is taken before the response is heard,
        // because admission moves the stream out of this slot.
        QOS_TSPEC_BODY answer = *hqosTspec(&station()->tid[1].ts[HQOS_SLOT_UP]);
        if (k.mode == HQOS_MODE_WMM) {
            UCHAR w[HQOS_TSPEC_BYTES];
            prvTspecToWmm(answer.tsInfo, 6, w);
            std::memcpy(&answer, w, sizeof w);
        }
        ASSERT_EQ(hear(response(k.mode, 5, 0, tspecElement(k.mode, answer))), STATUS_SUCCESS);
        ASSERT_EQ(delts({t.tsInfo[0], t.tsInfo[1], 0, 36}), STATUS_SUCCESS);
        ASSERT_EQ(frames.size(), 2u);
        const std::string request = capture({frames[0]});
        const tshark::Dissection d = tshark::dissect(request);
        EXPECT_TRUE(d.problems.empty()) << (d.problems.empty() ? "" : d.problems.front());
        std::vector<std::string> names{"wlan.fixed.category_code", "wlan.fixed.action_code"};
        names.insert(names.end(), k.fields.begin(), k.fields.end());
        const auto rows = tshark::fields(request, names);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], k.category);
        EXPECT_EQ(rows[0][1], "0x0000");
        // Category and action fill the first two columns, so field i is in column 2 + i: the TGE
        // medium time, i = 2, is rows[0][4].
        for (size_t i = 0; i < k.fields.size(); ++i) EXPECT_EQ(rows[0][2 + i], k.want[i]) << k.fields[i];
        std::remove(request.c_str());
        // The DELTS: its category and action (a WMM-SA one tshark takes for
        // an 802.11e DELTS: its bytes are checked in the stream tests).
        const std::string del = capture({frames[1]});
        const auto drows = tshark::fields(del, {"wlan.fixed.category_code", "wlan.fixed.action_code"});
        ASSERT_EQ(drows.size(), 1u);
        EXPECT_EQ(drows[0][0], k.category);
        EXPECT_EQ(drows[0][1], "0x0002");
        if (k.mode != HQOS_MODE_WMM_SA) {
            const tshark::Dissection dd = tshark::dissect(del);
            EXPECT_TRUE(dd.problems.empty()) << (dd.problems.empty() ? "" : dd.problems.front());
        }
        std::remove(del.c_str());
        // The framework calls TearDown once more after the test body, which is why SetUp also runs
        // after the last mode.
        TearDown();
        SetUp();
    }
}

}  // namespace
