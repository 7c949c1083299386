// The policy's part of a probe request, on the whole driver: the SSID element
// by the kind of request and the rates by its option, what a fill too long
// for the element leaves behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "hmac/hmacscan/hmacscanjob.h"
#include "hpolicy_fixture.h"

namespace {

using cnct::Bytes;

class ProbeFillTest : public hpolicytest::PolicyFixture {
protected:
    struct Fill {
        HSCN_SCAN_REQUEST request{};
        HSCN_PROBE_FILL_CONTEXT job{};
        MGMT_FRAME_FILL_CONTEXT fill{};
        UCHAR buffer[HMFM_MAX_FRAME] = {};
    };
    // A probe request of a scan job with the SSIDs.
    static void prepare(Fill* f, USHORT option, const std::vector<std::string>& ssids) {
        f->request.channelCount = 1;
        f->job.request = &f->request;
        f->job.ssidCount = static_cast<UCHAR>(ssids.size());
        for (size_t i = 0; i < ssids.size(); ++i) {
            f->job.ssids[i].uSSIDLength = static_cast<ULONG>(ssids[i].size());
            std::memcpy(f->job.ssids[i].ucSSID, ssids[i].data(), ssids[i].size() < 32 ? ssids[i].size() : 32);
        }
        const HMFM_REQUEST_WORD word{HMFM_PROBE_REQ, 0, option};
        std::memcpy(&f->fill.frame.word, &word, sizeof word);
        utilInitIeDescTable(f->fill.frame.ieTable);
        f->fill.frame.fixedFields = f->buffer;
        f->fill.frame.bodyEnd = f->buffer;
        f->fill.requesterData = reinterpret_cast<const UCHAR*>(&f->job);
        f->fill.requesterDataLength = sizeof f->job;
    }
    NTSTATUS run(Fill* f) {
        NTSTATUS result = STATUS_SUCCESS;
        step([&](CURRENT_FLOW* flow) {
            FP_EVENT e{};
            e.id = HMAC_EV_PROBE_REQ_FILL;
            e.payload = &f->fill;
            e.length = sizeof f->fill;
            result = hPolicyProbeReqFillEvent(&policy()->header, flow, &e);
            // The element lists' nodes live in this flow's memory.
            written = Bytes(f->buffer, f->fill.frame.bodyEnd);
            utilInitIeDescTable(f->fill.frame.ieTable);
            return STATUS_SUCCESS;
        });
        return result;
    }
    Bytes written;
};

// The SSID: a job that probes for named SSIDs only sends its first, any other
// request the wildcard; the rates follow, without the CCK ones under option
// bit 3.
TEST_F(ProbeFillTest, SsidByTheKindOfRequestAndRatesByTheOption) {
    boot();
    const std::string longest(32, 's');
    struct Case {
        const char* name;
        USHORT option;
        std::vector<std::string> ssids;
        std::string sent;
        bool cck;
    };
    const Case cases[] = {
        {"directed", HSCN_PROBE_OPTION_24, {"home", "work"}, "home", true},
        {"directed at 5.2 GHz", HSCN_PROBE_OPTION_52, {"lab"}, "lab", false},
        {"directed, 32 bytes", HSCN_PROBE_OPTION_24, {longest}, longest, true},
        {"the wildcard and a name", HSCN_PROBE_OPTION_24, {"", "home"}, "", true},
        {"a name and the wildcard", HSCN_PROBE_OPTION_52, {"home", ""}, "", false},
        {"no SSID", HSCN_PROBE_OPTION_24, {}, "", true},
        {"not a scan's", 0x4, {"home"}, "", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Fill f;
        prepare(&f, k.option, k.ssids);
        ASSERT_EQ(run(&f), STATUS_SUCCESS);
        Bytes ssid{0, static_cast<UCHAR>(k.sent.size())};
        ssid.insert(ssid.end(), k.sent.begin(), k.sent.end());
        ASSERT_GE(written.size(), ssid.size() + 2);
        EXPECT_EQ(Bytes(written.begin(), written.begin() + static_cast<long>(ssid.size())), ssid);
        const UCHAR* rates = written.data() + ssid.size();
        ASSERT_EQ(rates[0], 1);
        EXPECT_EQ(rates[2] == 0x02, k.cck);  // 1 Mbit/s first when the CCK rates are there
        for (UCHAR i = 0; i < rates[1]; ++i) EXPECT_EQ(rates[2 + i] & 0x80, 0) << int{i};
    }
}

// A directed SSID longer than an element holds is refused before anything
// is written.
TEST_F(ProbeFillTest, AnSsidOverThirtyTwoBytesWritesNothing) {
    boot();
    Fill f;
    prepare(&f, HSCN_PROBE_OPTION_24, {std::string(32, 'x')});
    f.job.ssids[0].uSSIDLength = 33;
    EXPECT_EQ(run(&f), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(written.empty());
}

}  // namespace
