// wavrex-sim --scenario txpower (see scenario_txpower.h): an AP on each of
// channels 1, 6, 11, 36, 64, 100, 140 and 165; the station connects to each
// in turn and sends 200 frames; the die then warms from 25 to 70 degrees
// (the 60 s periodic slot runs) and the station revisits 1, 36 and 140. Per
// point, what each chain of the model emits against the target of the
// driver's channel record, the loop's state; then the worst error.
#include "scenario_txpower.h"
#include "scenario_run.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "air/accesspoint.h"
#include "air/capture.h"
#include "air/medium.h"
#include "common/mib/mibchtbl.h"
#include "device/adapter.h"
#include "host/wlanservice.h"
#include "mmac/mmaccalibration/mmaccalibmanager.h"
#include "mmac/mmaccalibration/mmaccaltxpower.h"
#include "sim/sim.h"
#include "standins.h"
#include "support/rx_host.h"

namespace {

// Plugs in one simulated adapter with a factory calibration block, loads the whole driver on it
// and compares the power the adapter model reports with the target in the driver's own channel
// record. run() owns the order: NVM and temperature are set before the driver starts, then visit()
// joins an AP and sends the load, and measure() folds the errors into the running worst values. A
// visit leaves its AP connected, so the next visit or the closing disconnect() takes the link
// down. The output stream is shared by the whole run.
std::FILE* g_tpOut = stdout;

void tpSay(const char* format, ...) __attribute__((format(printf, 1, 2)));
void tpSay(const char* format, ...) {
    va_list a;
    va_start(a, format);
    scenario::vsay(g_tpOut, format, a);
    va_end(a);
}

constexpr uint16_t kTpChannels[] = {1, 6, 11, 36, 64, 100, 140, 165};
// These channels must also be in kTpChannels: run() looks for an AP on each, and a channel without
// one yields no point.
constexpr uint16_t kTpRevisits[] = {1, 36, 140};
constexpr int kTpCool = 25, kTpWarm = 70;
constexpr unsigned kTpFrames = 200;
constexpr unsigned kTpFramesPerMs = 1;
constexpr size_t kTpHeader = 24, kTpPayload = 1500;
constexpr uint32_t kTpRate6M = 0x0D;  // the rate word of 6 Mbit/s
// Inclusive limit: a worst error of exactly 1.0 dB passes. The closing line of run() spells out
// "above 1 dB" as text, so the two change together.
constexpr double kTpMaxErrorDb = 1.0;
constexpr uint64_t kTpScanBudgetMs = 10000;
constexpr uint64_t kTpRampStepMs = 1000;
constexpr uint64_t kTpWarmupMs = MCALIB_PERIOD_60S_MS + 1000;  // at 70 degrees, a periodic slot at least
constexpr uint8_t kTpLlc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5};
const air::Mac kTpPeer{0x02, 0x57, 0x56, 0xEE, 0x00, 0x02};

// The channel becomes the last octet, which keeps the BSSIDs distinct as long as channels stay
// below 256: channel 36 ends in 0x24.
air::Mac tpBssidOf(uint16_t channel) { return {0x02, 0x57, 0x56, 0x7B, 0x00, static_cast<uint8_t>(channel)}; }

// A data frame of the operating system to the AP's distribution system.
struct TpFrame {
    std::vector<uint8_t> bytes;
    MDL mdl{};
    NET_BUFFER nb{};
    NET_BUFFER_LIST list{};
    // The list, buffer and MDL point at members of this same object, so a frame must not be copied
    // or moved once built; visit() holds each one by unique_ptr for that reason. The length is 24
    // + 8 + 1500 = 1532 bytes.
    TpFrame(const air::Mac& bssid, const air::Mac& own) {
        bytes.assign(kTpHeader + sizeof kTpLlc + kTpPayload, 0x5A);
        bytes[0] = 0x08;
        // With To DS set, the three addresses that follow are BSSID, source and final destination,
        // in that order.
        bytes[1] = air::kFcToDs;
        std::memcpy(&bytes[4], bssid.data(), 6);
        std::memcpy(&bytes[10], own.data(), 6);
        std::memcpy(&bytes[16], kTpPeer.data(), 6);
        std::memcpy(&bytes[kTpHeader], kTpLlc, sizeof kTpLlc);
        const ULONG length = static_cast<ULONG>(bytes.size());
        mdl = MDL{nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, bytes.data(), bytes.data(), length, 0};
        nb.CurrentMdl = nb.MdlChain = &mdl;
        nb.DataLength = length;
        list.FirstNetBuffer = &nb;
    }
};

class TxPower {
public:
    explicit TxPower(const TxPowerScenarioOptions& o) : options_(o) {}

    int run() {
        const char* name = dev::family_info(options_.family).name;
        adapter_ = rxhost::plug(options_.family);
        adapter_->set_unit_seed(options_.unit);
        dev::NvmParams nvm;
        // Both blocks have to be in the NVM before rxhost::start(), so that the driver comes up on
        // this unit's calibration data.
        nvm.txpower_block = adapter_->tx_power().factory_block(options_.generation);
        nvm.band_edge = adapter_->tx_power().band_edge_block();
        nicstart::program_factory_nvm(*adapter_, nvm);
        adapter_->attach_air(&medium_);
        setCelsius(kTpCool);
        for (uint16_t ch : kTpChannels) {
            air::ApConfig c;
            c.name = "ap-" + std::to_string(ch);
            c.bssid = tpBssidOf(ch);
            c.ssid = c.name;
            c.channel = static_cast<uint8_t>(ch);
            // Channels above 14 are on 5 GHz, where DS and ERP do not apply, so both are taken out
            // and the rate set is replaced.
            if (ch > 14) {
                c.band24 = false;
                c.ds = false;
                c.erp.reset();
                c.rates = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
            }
            aps_.push_back(std::make_unique<air::AccessPoint>(medium_, c));
        }
        tpSay("txpower %s: unit %llu, generation-%d calibration block, APs on %zu channels", name,
              static_cast<unsigned long long>(options_.unit), options_.generation, aps_.size());
        // The TX power and temperature slots: the temperature slot's reading
        // handler turns each statistics notification's sensor word into the
        // die temperature the TX power control compensates for.
        sim::registry_set_integer(sim::test_adapter_handle(), "CalibrationActive",
                                  1u << CALIB_SLOT_TX_POWER | 1u << CALIB_SLOT_TEMPERATURE);
        ctx_ = rxhost::start(host_, *adapter_);
        if (ctx_ == nullptr) {
            tpSay("the driver did not start");
            // Pause and halt are left out here: they belong to an adapter that started.
            host_.unload();
            return finish(1);
        }
        // The driver owns the receive lists it indicates and gets them back only through its
        // return handler, so the callback passes them on with their flags.
        sim::set_receive_return(sim::ReturnMode::Later, [this](NET_BUFFER_LIST* l, ULONG flags) {
            host_.characteristics().ReturnNetBufferListsHandler(host_.adapter_context(), l, flags);
        });
        // A missing manager leaves ok false: no AP is visited, but the run still goes through the
        // full teardown below.
        manager_ = reinterpret_cast<MCALIB_MANAGER_CONTEXT*>(fpGetServiceByName(ctx_->lowerMac, MCALIB_NAME));
        host::WlanService os(host_);
        bool ok = manager_ != nullptr && os.set_extsta() == NDIS_STATUS_SUCCESS;
        // The first failed visit ends the loop, and the ramp and the revisits are then skipped
        // too.
        for (size_t i = 0; ok && i < aps_.size(); ++i) ok = visit(i, kTpCool);
        if (ok) {
            // Still connected: the die warms a degree a second, the
            // statistics carry the temperature, the periodic slot follows.
            for (int c = kTpCool + 1; c <= kTpWarm; ++c) {
                // From 26 to 70 there are 45 steps of 1000 ms, so the ramp takes 45 s of machine
                // time before the warm-up wait begins.
                setCelsius(c);
                host_.run(kTpRampStepMs);
            }
            host_.run(kTpWarmupMs);
            for (uint16_t ch : kTpRevisits)
                for (size_t i = 0; ok && i < aps_.size(); ++i)
                    if (aps_[i]->config().channel == ch) ok = visit(i, kTpWarm);
        }
        // The link goes down while the driver's context still exists; pause, halt and unload then
        // follow in the order NDIS requires.
        disconnect();
        host_.pause();
        host_.halt();
        host_.unload();
        // Only worst_ decides the exit code. Points without temperature compensation are reported
        // beside it and cannot fail the run.
        const bool within = ok && worst_ <= kTpMaxErrorDb;
        char fixed[128] = "";
        if (fixedPoints_ != 0)
            std::snprintf(fixed, sizeof fixed, "; %u points without temperature compensation (generation-1 data), max error %.1f dB",
                          fixedPoints_, fixedWorst_);
        tpSay("txpower %s: max error %.1f dB over %u points%s%s", name, worst_, points_, fixed,
              ok ? (within ? "" : ", above 1 dB") : ", not every point measured");
        return finish(within ? 0 : 1);
    }
    size_t frames() const { return 0; }

private:
    void setCelsius(int c) {
        celsius_ = c;
        adapter_->set_temperature(static_cast<uint32_t>(273 + c));
        standins::control().temperature = [this] { return static_cast<ULONG>(273 + celsius_); };
    }
    // Gives zeros while the firmware holds no rxon, so visit() asks for it only after the join.
    air::Mac own() const { return adapter_->firmware().rxon ? adapter_->firmware().rxon->node : air::Mac{}; }
    MIB_BSS_KEY keyOf(const air::ApConfig& c) const {
        MIB_BSS_KEY key{};
        std::copy(c.bssid.begin(), c.bssid.end(), key.bssid);
        key.band = c.band24 ? 0 : 1;
        key.ssidLength = static_cast<ULONG>(c.ssid.size());
        std::memcpy(key.ssid, c.ssid.data(), c.ssid.size());
        return key;
    }
    // The AP stays on the air for the first 50 ms so that the termination can reach it, and is
    // stopped only then. Without a current AP this returns at once, which the first visit relies
    // on.
    void disconnect() {
        if (current_ == nullptr) return;
        hmacStandinTerminate(ctx_->upperMac, 1, keyOf(current_->config()));
        host_.run(50);
        current_->stop();
        current_ = nullptr;
        host_.run(50);
    }
    // Connect to AP i, send the frames, measure.
    bool visit(size_t i, int celsius) {
        disconnect();
        air::AccessPoint& ap = *aps_[i];
        ap.start();
        // Set before the scan, so that an AP whose scan or join fails is still taken down by the
        // next disconnect().
        current_ = &ap;
        const uint16_t ch = ap.config().channel;
        // The operating system's scan finds the AP, then the connection.
        host::WlanService os(host_);
        const host::WlanService::Scan scan = os.scan({ap.config().ssid}, kTpScanBudgetMs);
        if (scan.request != NDIS_STATUS_SUCCESS || !scan.confirmed) {
            tpSay("ch %u: no scan confirm", ch);
            return false;
        }
        const bool joined = rxhost::join_on_air(host_, ctx_, ap, [ch](const char* what, NTSTATUS s) {
            if (s != STATUS_SUCCESS) tpSay("ch %u: %s: 0x%08X", ch, what, static_cast<unsigned>(s));
            return s == STATUS_SUCCESS;
        });
        if (!joined) return false;
        // Owns the frames until visit() returns: the driver works on their memory while the
        // machine runs, so they must outlive the 50 ms wait after the last send.
        std::vector<std::unique_ptr<TpFrame>> frames;
        for (unsigned n = 0; n < kTpFrames; ++n) {
            frames.push_back(std::make_unique<TpFrame>(ap.config().bssid, own()));
            host_.send(&frames.back()->list);
            // One frame per millisecond spreads the 200 frames over 200 ms instead of queueing
            // them all at once.
            if ((n + 1) % kTpFramesPerMs == 0) host_.run(1);
        }
        host_.run(50);
        return measure(ch, celsius);
    }
    // False means that the channel record or the TX power context could not be had. A large error
    // still returns true and shows only in the worst value.
    bool measure(uint16_t ch, int celsius) {
        const ULONG band = ch > 14 ? 1 : 0;
        MIB_CH_CURRENT_INFO* info = nullptr;
        if (mibChTlbGetChannelCurrentInfo(manager_->chTbl, band, static_cast<UCHAR>(ch), &info) != STATUS_SUCCESS)
            return false;
        VLN_TX_POWER_CONTEXT* c = vlnContextOf(manager_->slots[CALIB_SLOT_TX_POWER]);
        if (c == nullptr) return false;
        const auto t = adapter_->tx_power().transmit(static_cast<int>(band), ch, kTpRate6M, kTpPayload, celsius);
        std::string errors;
        double target = 0;
        // Generation-1 data runs without temperature compensation (the
        // calibration manager marks it so): away from the calibration
        // temperature its points show the detector's drift, apart.
        const bool fixed = (c->controlFlags & TXPWR_FLAG_NO_TEMP_COMP) != 0 && celsius != kTpCool;
        // Picks the account this point counts in. A generation-1 block measured at 25 degrees
        // still goes to worst_; the same block at 70 goes to fixedWorst_.
        double& worst = fixed ? fixedWorst_ : worst_;
        for (ULONG chain = c->firstChain; chain <= c->lastChain; ++chain) {
            // The record holds the target in half dB: 30 means 15.0 dBm. If the chain emits 15.6
            // dBm, the error is +0.6, so a positive sign means too strong.
            target = vlnRecord(info, chain, 0)->target / 2.0;
            const double e = t.dbm[chain] - target;
            // The magnitude counts: an error of -0.8 raises a worst value of 0.5 to 0.8.
            worst = std::max(worst, std::fabs(e));
            char b[16];
            std::snprintf(b, sizeof b, " %+.1f", e);
            errors += b;
        }
        ++(fixed ? fixedPoints_ : points_);
        // The loop's state is printed only; a point still in a cycle is judged by its error like
        // the others.
        const bool converged = (c->controlFlags & TXPWR_FLAG_TABLE_SENT) == 0;
        tpSay("txpower %s ch %u %dC: target %.1f dBm, chain errors%s dB%s, %s", dev::family_info(options_.family).name,
              ch, celsius, target, errors.c_str(), fixed ? " (no temperature compensation)" : "",
              converged ? "converged" : "in a cycle");
        return true;
    }
    // Both ways out of run() end here. The adapter lets go of the medium before the members are
    // destroyed.
    int finish(int code) {
        for (auto& ap : aps_) ap->stop();
        adapter_->attach_air(nullptr);
        return code;
    }

    TxPowerScenarioOptions options_;
    // Declared before the adapter and the APs, which are given it: members are destroyed in
    // reverse order, so the medium outlives them.
    air::Medium medium_;
    std::unique_ptr<dev::Adapter> adapter_;
    std::vector<std::unique_ptr<air::AccessPoint>> aps_;
    air::AccessPoint* current_ = nullptr;
    host::Ndis6Host host_;
    ADAPTER_CONTEXT* ctx_ = nullptr;
    MCALIB_MANAGER_CONTEXT* manager_ = nullptr;
    int celsius_ = kTpCool;
    double worst_ = 0, fixedWorst_ = 0;
    unsigned points_ = 0, fixedPoints_ = 0;
};

}  // namespace

int wavrexTxPowerScenario(const TxPowerScenarioOptions& options, std::FILE* out) {
    // Set before the scenario is built, so that its first line already goes to the caller's
    // stream.
    g_tpOut = out;
    return scenario::run(out, "", [&] { return TxPower(options); });
}
