// A probe request of a scan for the OS carries the request's BSSID and
// elements (tshark dissects it as a sound probe request); one of another
// scan keeps the broadcast addressing and gets none of them.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "air/capture.h"
#include "hmac/hmacscan/hmacscanjob.h"
#include "mac/mgmtframe_fixture.h"
#include "support/tshark.h"

namespace {

// KeepProbe is handed over as a plain function and so can hold no captured state; the frames it
// keeps land here, and the test clears the list before registering it.
std::vector<std::vector<UCHAR>> g_probes;

NTSTATUS KeepProbe(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    // Copies the bytes out, because the frame is dissected only after the request's flow has
    // ended.
    auto* t = static_cast<MGMT_FRAME_TX_REQUEST*>(e->payload);
    g_probes.emplace_back(t->frame, t->frame + t->length);
    return STATUS_SUCCESS;
}

TEST_F(MgmtFrameTest, OsScanProbesCarryTheRequestsBssidAndElements) {
    REQUIRE_TSHARK();
    g_probes.clear();
    fpRegisterEvent(fp, HMAC_EV_PROBE_REQ_FILL_COMPLETE, kRecorder, KeepProbe);
    keepSent();
    const UCHAR bssid[6] = {0x02, 0x44, 0x55, 0x66, 0x77, 0x88};
    // Id 221, length 5, then the OUI 02-57-56 and two more bytes. The OUI is what tells this
    // element apart in the dissection.
    const std::vector<UCHAR> vendor = {221, 5, 0x02, 0x57, 0x56, 1, 0x42};
    std::vector<UCHAR> record(DOT11_SCAN_REQUEST_V2_FIXED, 0);
    DOT11_SCAN_REQUEST_V2 head{};
    std::memcpy(head.dot11BSSID, bssid, 6);
    // The offset counts from the end of the fixed part, so 0 matches the place where the vendor
    // bytes are appended below.
    head.uIEsOffset = 0;
    head.uIEsLength = static_cast<ULONG>(vendor.size());
    std::memcpy(record.data(), &head, DOT11_SCAN_REQUEST_V2_FIXED);
    record.insert(record.end(), vendor.begin(), vendor.end());
    ASSERT_EQ(mibOrdVarLenTblSetLocked(fpGetMib(fp), MIB_VORD_OS_SCAN_REQUEST, static_cast<ULONG>(record.size()),
                                       record.data()),
              STATUS_SUCCESS);
    HSCN_SCAN_REQUEST job{};
    // The two rounds differ in fromOs alone, and their order fixes the row order below: row 0 is
    // the OS scan, row 1 the other.
    for (UCHAR fromOs : {1, 0}) {
        HSCN_PROBE_FILL_CONTEXT probe{};
        probe.request = &job;
        probe.fromOs = fromOs;
        MGMT_FRAME_REQUEST r = req(0x40);
        // For a probe request the body carries this fill context, not bytes to be sent.
        r.body = reinterpret_cast<const UCHAR*>(&probe);
        r.bodyLength = sizeof probe;
        ASSERT_EQ(request(r), STATUS_SUCCESS);
    }
    // Takes in both ways out, the fill-complete event and the direct send, so two frames are
    // expected whichever one was used.
    std::vector<std::vector<UCHAR>> frames = g_probes;
    frames.insert(frames.end(), sent.begin(), sent.end());
    ASSERT_EQ(frames.size(), 2u);
    const std::string path = ::testing::TempDir() + "osprobe_" + std::to_string(getpid()) + ".pcap";
    {
        air::PcapWriter w(path);
        ASSERT_TRUE(w.ok());
        air::RadioInfo radio;
        radio.frequency_mhz = 2412;
        for (const auto& f : frames) w.write(0, radio, f);
    }
    const tshark::Dissection d = tshark::dissect(path);
    // The streamed front() is evaluated only when the check fails, so an empty list is not read.
    EXPECT_TRUE(d.problems.empty()) << d.problems.front();
    const auto rows = tshark::fields(path, {"wlan.fc.type_subtype", "wlan.da", "wlan.bssid", "wlan.tag.oui"});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "0x0004");
    EXPECT_EQ(rows[0][1], "ff:ff:ff:ff:ff:ff");
    EXPECT_EQ(rows[0][2], "02:44:55:66:77:88");
    // The OUI column is decimal, so 0x025756 is looked for as 153430.
    EXPECT_NE(rows[0][3].find(std::to_string(0x025756)), std::string::npos) << rows[0][3];
    EXPECT_EQ(rows[1][1], "ff:ff:ff:ff:ff:ff");
    EXPECT_EQ(rows[1][2], "ff:ff:ff:ff:ff:ff");
    EXPECT_EQ(rows[1][3].find(std::to_string(0x025756)), std::string::npos) << rows[1][3];
    std::remove(path.c_str());
}

}  // namespace
