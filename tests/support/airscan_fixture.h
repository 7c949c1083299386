// The lower MAC's scan run through the adapter model on the air: access
// points on a medium the adapter is attached to, the scan request played as
// the upper MAC hands it down, the scan statuses the upper MAC gets with the
// time each arrived, and the frames the lower MAC indicated.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "air/accesspoint.h"
#include "air/medium.h"
#include "mmac/mmacrx/mmacrx.h"
#include "support/scan_request.h"
#include "support/spectrum_fixture.h"

namespace airscan {

using dev::Adapter;
using scanreq::Entry;

constexpr ULONG kStart = 0x60040000 + Adapter::kNtfyScanChannelStart;
constexpr ULONG kResult = 0x60040000 + Adapter::kNtfyScanChannelResult;
constexpr ULONG kComplete = 0x60040000 + Adapter::kNtfyScanComplete;
constexpr ULONG kRefused = 0xE0030011;
constexpr uint64_t kTuTicks = 10240;  // 100-ns units

struct Seen {
    uint64_t time;
    ULONG status;
    std::vector<UCHAR> body;  // the notification behind its 4-byte header
};

class AirScanTest : public SpectrumTest {
protected:
    void TearDown() override {
        hmacup::onReceive = nullptr;
        medium_.attach_capture(nullptr);
        if (plugged_) device().attach_air(nullptr);
        aps_.clear();
        SpectrumTest::TearDown();
    }
    void start(dev::Family f) {
        start_spectrum(f);
        plugged_ = true;
        device().attach_air(&medium_);
        ASSERT_TRUE(device().firmware().rxon.has_value());
        node_ = device().firmware().rxon->node;
        hmacup::reset();
        hmacup::onReceive = [this](PVOID array) {
            auto* q = static_cast<PACKET_QUEUE*>(array);
            for (PACKET_NODE* n = packetQueueGetHead(q); n != nullptr; n = n->next) {
                auto* head = reinterpret_cast<MMAC_RX_PACKET_HEAD*>(n);
                const MMAC_RX_INDICATION& b = *head->indication;
                received_.emplace_back(b.frame, b.frame + b.length);
                head->result->done = 1;
            }
        };
    }
    air::AccessPoint& ap(air::ApConfig c) {
        aps_.push_back(std::make_unique<air::AccessPoint>(medium_, std::move(c)));
        aps_.back()->start();
        return *aps_.back();
    }
    // The template the upper MAC hands down: a wildcard probe from the node.
    std::vector<uint8_t> probe() const {
        std::vector<uint8_t> p = scanreq::probe_request();
        std::copy(node_.begin(), node_.end(), p.begin() + 10);
        return p;
    }
    NTSTATUS request(const std::vector<Entry>& entries, const std::vector<std::string>& ssids = {}, ULONG band = 0) {
        const std::vector<uint8_t> r = scanreq::scan_request(band, entries, ssids, probe());
        return set(OID_ZWLAN_SCAN_REQ, r.data(), static_cast<ULONG>(r.size()));
    }
    // Runs until the scan's complete (or the budget), noting when each scan
    // status reached the upper MAC.
    std::vector<Seen> follow(uint64_t budget_ms = 1000, const std::function<void(const Seen&)>& on = {}) {
        std::vector<Seen> seen;
        size_t looked = 0;
        const auto take = [&] {
            for (; looked < hmacup::statuses.size(); ++looked) {
                const hmacup::Status& s = hmacup::statuses[looked];
                if (s.status != kStart && s.status != kResult && s.status != kComplete && s.status != kRefused)
                    continue;
                Seen n{sim::now(), s.status,
                       s.bytes.size() > 4 ? std::vector<UCHAR>(s.bytes.begin() + 4, s.bytes.end())
                                          : std::vector<UCHAR>{}};
                seen.push_back(n);
                if (on) on(n);
            }
            return !seen.empty() && seen.back().status == kComplete;
        };
        EXPECT_TRUE(sim::run_until(take, budget_ms));
        return seen;
    }
    static std::vector<ULONG> statuses(const std::vector<Seen>& seen) {
        std::vector<ULONG> v;
        for (const Seen& s : seen) v.push_back(s.status);
        return v;
    }
    // The SSID of a probe request or response (its first element).
    static std::string ssid_of(const std::vector<uint8_t>& f, size_t body) {
        if (f.size() < body + 2 || f[body] != 0 || f.size() < body + 2 + f[body + 1]) return "?";
        return std::string(f.begin() + static_cast<long>(body + 2), f.begin() + static_cast<long>(body + 2 + f[body + 1]));
    }

    air::Medium medium_{7};
    std::vector<std::unique_ptr<air::AccessPoint>> aps_;
    std::vector<std::vector<uint8_t>> received_;
    std::array<uint8_t, 6> node_{};
    bool plugged_ = false;
};

}  // namespace airscan
