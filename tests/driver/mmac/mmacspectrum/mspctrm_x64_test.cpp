// 802.11d against tshark's reading of the country element: a beacon carrying
// it goes into a capture, tshark's triplets become the country record the
// upper MAC hands down, and the channel table lists exactly the channels the
// triplets cover, with their powers.
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "air/capture.h"
#include "support/spectrum_fixture.h"
#include "support/tshark.h"

namespace {

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> v;
    size_t at = 0;
    while (at <= s.size()) {
        const size_t comma = s.find(',', at);
        v.push_back(s.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return v;
}

TEST_F(SpectrumTest, CountryElementAsTsharkReadsIt) {
    REQUIRE_TSHARK();
    // "DE " {1,13,20} {36,4,23} {52,4,23} {100,11,30}, padded to even length.
    const std::vector<uint8_t> body = {'D', 'E', ' ', 1, 13, 20, 36, 4, 23, 52, 4, 23, 100, 11, 30, 0};
    beacon::Spec spec;
    spec.channel = 36;
    std::vector<uint8_t> frame = beacon::frame(spec);
    frame.push_back(7);
    frame.push_back(static_cast<uint8_t>(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    const std::string path = ::testing::TempDir() + "country_" + std::to_string(getpid()) + ".pcap";
    {
        air::PcapWriter w(path);
        ASSERT_TRUE(w.ok());
        air::RadioInfo r;
        r.frequency_mhz = 5180;
        r.rate_500k = 12;
        w.write(0, r, frame);
    }
    const tshark::Dissection d = tshark::dissect(path);
    EXPECT_TRUE(d.problems.empty()) << d.problems.front();
    const auto rows = tshark::fields(path, {"wlan.country_info.code", "wlan.country_info.fnm.fcn",
                                            "wlan.country_info.fnm.nc", "wlan.country_info.fnm.mtpl"});
    std::remove(path.c_str());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "DE");
    const auto first = split(rows[0][1]), count = split(rows[0][2]), power = split(rows[0][3]);
    ASSERT_EQ(first.size(), 4u);
    ASSERT_EQ(count.size(), 4u);
    ASSERT_EQ(power.size(), 4u);

    start_spectrum(dev::Family::VLN84);
    std::map<std::pair<ULONG, ULONG>, UCHAR> listed;
    for (ULONG band = 0; band < 2; ++band) {
        std::vector<uint8_t> record = {'D', 'E', ' '};
        for (size_t i = 0; i < first.size(); ++i) {
            const int f = std::stoi(first[i]), n = std::stoi(count[i]), p = std::stoi(power[i]);
            record.insert(record.end(), {uint8_t(f), uint8_t(n), uint8_t(p)});
            // What the triplet covers in this band: 2.4 GHz channels one apart
            // up to 14, 5 GHz channels four apart.
            for (int k = 0, ch = f; k < n; ++k, ch += band == 0 ? 1 : 4)
                if (band == 0 ? ch <= 14 && f <= 14 : f > 14) listed[{band, ULONG(ch)}] = uint8_t(p);
        }
        record.push_back(0);
        ASSERT_EQ(country(band, band == 0 ? 1 : 36, record), STATUS_SUCCESS);
    }
    for (ULONG band = 0; band < 2; ++band)
        for (ULONG ch = 0; ch < 255; ++ch) {
            MSPCTRM_TGD_INFO tgd;
            std::memcpy(&tgd, &entry(band, ch).tgd, sizeof tgd);
            const auto it = listed.find({band, ch});
            if (it == listed.end() || !mSpctrmIsValidChannel(band, ch)) {
                EXPECT_EQ(tgd.listed, 0) << band << "/" << ch;
                continue;
            }
            EXPECT_EQ(tgd.listed, 1) << band << "/" << ch;
            EXPECT_EQ(tgd.power, it->second) << band << "/" << ch;
        }
}

}  // namespace
