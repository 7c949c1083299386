// The diagnostic views through OID_SV_PLOV as the whole driver answers them:
// the upper MAC's diagnostic service hands the views the lower MAC's services
// own a part of to the lower MAC (OID_ZWLAN_SV_PLOV, its page's address);
// the lower MAC's diagnostic service gives the direct views' owners the page
// and the collect views' owners (802.11d, BSS, statistics, coexistence,
// thermal throttling) the page's scratch buffer, which is what they reserve
// their records from. The sanitizers catch a record written through another
// layout. The operating system cannot send the internal OID itself.
#include <cstring>
#include <string>
#include <vector>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "host/appclient.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmaccoexistence/mmaccoex.h"
#include "mmac/mmaclinkquality/mmactxrxstat.h"
#include "mmac/mmacpower/mmacpower.h"
#include "mmac/mmacspectrum/mspctrm.h"
#include "sim/registry.h"
#include "support/host_fixture.h"

namespace {

constexpr ULONG kPlovHeader = 16;
constexpr ULONG kTtRecordBytes = 36;  // the thermal-throttling view's record

class SvPlovTest : public HostedDriverTest {
protected:
    void configure() override { sim::registry_set_integer(sim::test_adapter_handle(), "DiagnosticOidsEnabled", 1); }
    // The operating system's query of a view with `capacity` bytes of text.
    NDIS_STATUS view(ULONG index, std::string* text, ULONG capacity = 8192) {
        std::vector<UCHAR> b(kPlovHeader + capacity, 0);
        std::memcpy(b.data(), &index, sizeof index);
        ULONG written = 0;
        const NDIS_STATUS s = host_.query(OID_SV_PLOV, b.data(), static_cast<ULONG>(b.size()), &written);
        text->clear();
        if (s == NDIS_STATUS_SUCCESS && written >= kPlovHeader)
            text->assign(reinterpret_cast<char*>(b.data()) + kPlovHeader, written - kPlovHeader);
        return s;
    }
    // The upper MAC's request to the lower MAC for one page.
    NTSTATUS lower(PLOV_PAGE* page) {
        ULONG written = 0, needed = 0;
        return mmacAlMpQueryInformation(ctx_->lowerMac, OID_ZWLAN_SV_PLOV, &page, sizeof page, &written, &needed);
    }
};

// Every view index through the OID: the lower MAC's direct view (noise, 9)
// writes the page's text; the collect views' owners fill their records in
// the scratch buffer (no print phase yet: the header without text); a
// scratch buffer too small for the statistics record fails the query;
// beyond the views: refused.
TEST_F(SvPlovTest, EveryViewThroughTheOid) {
    struct Case {
        ULONG index;
        ULONG capacity;
        NDIS_STATUS status;
        const char* starts;  // the text's beginning, null: no text
    };
    const Case cases[] = {
        {3, 8192, NDIS_STATUS_SUCCESS, nullptr},
        {9, 8192, NDIS_STATUS_SUCCESS, "Band 2.4 Noise info\n"},
        {PLOV_VIEW_11D, 8192, NDIS_STATUS_SUCCESS, nullptr},
        {PLOV_VIEW_BSS, 8192, NDIS_STATUS_SUCCESS, nullptr},
        {PLOV_VIEW_STATISTICS, 8192, NDIS_STATUS_SUCCESS, nullptr},
        {PLOV_VIEW_STATISTICS, LQ_STATISTICS_VIEW_BYTES, STATUS_UNSUCCESSFUL, nullptr},  // the root comes first
        {PLOV_VIEW_COEXISTENCE, 8192, NDIS_STATUS_SUCCESS, nullptr},
        {PLOV_VIEW_TT, 8192, NDIS_STATUS_SUCCESS, nullptr},
        {PLOV_VIEW_TT, kTtRecordBytes + sizeof(PVOID), NDIS_STATUS_SUCCESS, nullptr},  // exactly room
        {PLOV_VIEW_TT, kTtRecordBytes + sizeof(PVOID) - 1, STATUS_UNSUCCESSFUL, nullptr},
        {17, 8192, NDIS_STATUS_SUCCESS, nullptr},
        {21, 8192, NDIS_STATUS_SUCCESS, nullptr},
        {22, 8192, STATUS_WLAN_BAD_REQUEST, nullptr},
    };
    for (const Case& c : cases) {
        std::string text;
        EXPECT_EQ(view(c.index, &text, c.capacity), c.status) << c.index << " " << c.capacity;
        if (c.starts != nullptr)
            EXPECT_EQ(text.rfind(c.starts, 0), 0u) << c.index << ": " << text;
        else
            EXPECT_EQ(text, "") << c.index;
    }
}

// The lower MAC's side: a collect view's owner reserves its record of the
// page's scratch buffer (its size as the view's layout has it) and leaves
// the text alone; a page without a scratch buffer is refused for those views
// before any owner runs; a direct view writes the text.
TEST_F(SvPlovTest, CollectViewsGetTheScratchBuffer) {
    struct Case {
        ULONG index;
        ULONG record;
    };
    const Case cases[] = {
        {PLOV_VIEW_11D, sizeof(MSPCTRM_11D_VIEW)},  {PLOV_VIEW_BSS, sizeof(MPM_BSS_VIEW)},
        {PLOV_VIEW_STATISTICS, LQ_STATISTICS_VIEW_BYTES}, {PLOV_VIEW_COEXISTENCE, sizeof(COEX_VIEW)},
        {PLOV_VIEW_TT, kTtRecordBytes},
    };
    std::vector<char> text(256, 0);
    std::vector<UCHAR> area(4096, 0);
    for (const Case& c : cases) {
        UTIL_LINEAR_BUFFER scratch{};
        NdisAllocateSpinLock(&scratch.lock);
        scratch.base = area.data();
        scratch.size = static_cast<ULONG>(area.size());
        scratch.used = 8;  // a root record before
        PLOV_PAGE page{{text.data(), 0, static_cast<ULONG>(text.size())}, c.index, nullptr};
        EXPECT_EQ(lower(&page), STATUS_WLAN_BAD_PARAMETER) << c.index;
        page.collect = &scratch;
        EXPECT_EQ(lower(&page), STATUS_SUCCESS) << c.index;
        EXPECT_EQ(scratch.used, 8 + c.record) << c.index;
        EXPECT_EQ(page.text.used, 0u) << c.index;
        NdisFreeSpinLock(&scratch.lock);
    }
    PLOV_PAGE noise{{text.data(), 0, static_cast<ULONG>(text.size())}, 9, nullptr};
    EXPECT_EQ(lower(&noise), STATUS_SUCCESS);
    EXPECT_EQ(std::string(text.data(), noise.text.used).rfind("Band 2.4 Noise info\n", 0), 0u);
    // No page at all.
    EXPECT_EQ(lower(nullptr), STATUS_WLAN_BAD_REQUEST);
}

// The internal OID is the upper MAC's: the operating system's query of it,
// directly or through the vendor's tunnel, is not passed on, whatever
// address its buffer holds.
TEST_F(SvPlovTest, TheOperatingSystemCannotSendTheInternalOid) {
    UCHAR b[16];
    std::memset(b, 0x41, sizeof b);
    ULONG written = 0;
    EXPECT_EQ(host_.query(OID_ZWLAN_SV_PLOV, b, sizeof b, &written), NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(written, 0u);
    host::AppClient app(host_);
    EXPECT_EQ(app.query(OID_ZWLAN_SV_PLOV, 16).status, NDIS_STATUS_NOT_SUPPORTED);
}

}  // namespace
