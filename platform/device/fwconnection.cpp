// The firmware's receiver configuration and station table, kept from the host
// commands as the firmware of each dialect reads them.
#include <algorithm>

#include "device/adapter.h"
#include "device/bytes.h"
#include "sim/sim.h"

namespace dev {

namespace {

constexpr uint8_t kHcRxon = 0x10;
constexpr uint8_t kHcRxonAssoc = 0x11;
constexpr uint8_t kHcRxonTiming = 0x14;
constexpr uint8_t kHcAddSta = 0x18;
constexpr uint8_t kHcRemoveSta = 0x19;
constexpr uint8_t kHcTxBeacon = 0x91;
constexpr uint8_t kHcAtim = 0x93;
constexpr uint8_t kHcApsd = 0xA9;
constexpr uint8_t kHcNoisyPlatform = 0xAA;
constexpr uint8_t kHcPanRxon = 0xB3;
constexpr uint8_t kHcPanRxonAssoc = 0xB6;
constexpr uint8_t kHcQuiet = 0x71;
constexpr uint8_t kHcChannelSwitch = 0x72;
constexpr uint8_t kHcScan = 0x80;
constexpr uint8_t kHcScanAbort = 0x81;
constexpr uint8_t kHcQosParams = 0x13;
constexpr size_t kQosParamsBytes = 36;
constexpr uint8_t kNtfyChannelSwitch = 0x73;

constexpr uint32_t kFilterAssociated = 0x20;
constexpr uint8_t kStaAdded = 1, kStaNoRoom = 2, kStaRefused = 4;
constexpr uint32_t kStaFlagPan = 0x2000;

std::array<uint8_t, 6> station_mac(const AddStaView& s) {
    std::array<uint8_t, 6> m{};
    std::copy_n(s.address_block.begin(), 6, m.begin());
    return m;
}

bool is_pan(const AddStaView& s) { return (s.station_flags & kStaFlagPan) != 0; }

void apply_assoc(RxonView& r, const RxonAssocView& a, Dialect d) {
    r.flags = a.flags;
    r.filter = a.filter;
    r.ofdm_basic = a.ofdm_basic;
    r.cck_basic = a.cck_basic;
    if (d == Dialect::Pirka) return;
    r.ht_single = a.ht_single;
    r.ht_dual = a.ht_dual;
    r.rx_chain = a.rx_chain;
    if (d != Dialect::Velnor) return;
    r.ht_triple = a.ht_triple;
    r.acquisition = a.acquisition;
}

}  // namespace

uint16_t Adapter::channel_mhz(bool band24, uint16_t channel) { return air::channel_mhz(band24, channel); }

void Adapter::channel_switch(const ChannelSwitchView& sw) {
    fw_.channel_switch = sw;
    std::weak_ptr<bool> alive = alive_;
    const uint32_t status = switch_status_;
    sim::schedule_device(sim::now() + switch_delay_, [this, alive, sw, status] {
        if (auto a = alive.lock(); !a || !*a || !firmware_running_) return;
        if (status == 0 && fw_.rxon) {
            fw_.rxon->channel = sw.word_2;
            fw_.rxon->flags = sw.byte_0 == 1 ? fw_.rxon->flags | kRxonFlagBand24 : fw_.rxon->flags & ~kRxonFlagBand24;
        }
        std::vector<uint8_t> body(8, 0);
        put16(body, 0, sw.byte_0 == 1 ? 1 : 0);
        put16(body, 2, sw.word_2);
        put32(body, 4, status);
        notify(kNtfyChannelSwitch, body);
    });
}

size_t Adapter::station_slots() const {
    const Dialect d = *dialect_of_mac_type(info_.mac_type);
    const size_t family = d == Dialect::Pirka ? 25 : d == Dialect::Tarvik ? 32 : 16;
    return std::min(family, station_capacity_.value_or(family));
}

void Adapter::firmware_command(const Command& c, std::vector<uint8_t>& answer, uint8_t& flags) {
    answer.assign(4, 0);
    put32(answer.data(), response_status_);
    flags = 0;
    if (auto r = refusals_.find(c.id); r != refusals_.end() && r->second > 0) {
        --r->second;
        flags = kResponseRefused;
        return;
    }
    const Dialect d = *dialect_of_mac_type(info_.mac_type);
    const std::span<const uint8_t> p(c.payload);
    switch (c.id) {
        case kHcRxon:
        case kHcPanRxon:
            if (auto v = read_rxon(d, p)) {
                const bool pan = c.id == kHcPanRxon;
                std::optional<RxonView>& current = pan ? fw_.pan_rxon : fw_.rxon;
                // The firmware forgets the context's stations unless the RXON
                // is an associated one of the same link (the same address,
                // BSSID, channel, band and device type).
                const bool same_link = current && (v->filter & kFilterAssociated) != 0 &&
                                       current->node == v->node && current->bssid == v->bssid &&
                                       current->channel == v->channel &&
                                       current->device_type == v->device_type &&
                                       (current->flags & 1) == (v->flags & 1);
                current = *v;
                if (!same_link)
                    std::erase_if(fw_.stations, [pan](const auto& e) { return is_pan(e.second) == pan; });
            }
            break;
        case kHcRxonAssoc:
        case kHcPanRxonAssoc:
            if (auto v = read_rxon_assoc(d, p)) {
                auto& rxon = c.id == kHcPanRxonAssoc ? fw_.pan_rxon : fw_.rxon;
                if (rxon) apply_assoc(*rxon, *v, d);
            }
            break;
        case kHcRxonTiming:
            if (auto v = read_rxon_timing(p)) {
                fw_.timing = *v;
                tsf_base_ = v->timestamp;
                tsf_set_at_ = sim::now();
            }
            break;
        case kHcTxBeacon: {
            // The frame command, the template word and byte, then the frame of
            // the command's frame length; a frame past the payload is not taken.
            const size_t tx_size = d == Dialect::Pirka ? 52 : 56;
            auto tx = read_tx(d, p);
            if (!tx || p.size() < tx_size + 4 || tx->frame_length > p.size() - tx_size - 4) break;
            FirmwareTables::Beacon b;
            b.tx = *tx;
            b.template_word = static_cast<uint16_t>(p[tx_size] | p[tx_size + 1] << 8);
            b.frame.assign(p.begin() + static_cast<long>(tx_size + 4),
                           p.begin() + static_cast<long>(tx_size + 4 + tx->frame_length));
            fw_.beacon = std::move(b);
            break;
        }
        case kHcAtim:
            // {count, 3 bytes, the awake stations' ids}
            if (p.size() >= 4 && p[0] <= p.size() - 4)
                fw_.atim = std::vector<uint8_t>(p.begin() + 4, p.begin() + 4 + p[0]);
            break;
        case kHcApsd:
            if (auto v = read_apsd(p)) fw_.apsd = *v;
            break;
        case kHcQosParams:
            if (p.size() >= kQosParamsBytes) fw_.qos = std::vector<uint8_t>(p.begin(), p.begin() + kQosParamsBytes);
            break;
        case kHcNoisyPlatform:
            if (auto v = read_noisy_platform(p)) fw_.noisy_platform = *v;
            break;
        case kHcQuiet:
            if (auto v = read_quiet(p)) fw_.quiet = *v;
            break;
        case kHcChannelSwitch:
            if (auto v = read_channel_switch(d, p)) channel_switch(*v);
            break;
        case kHcScan:
            if (auto v = read_scan(d, p)) {
                fw_.scans.push_back(*v);
                const uint32_t status = scanning() ? 0 : scan_status_;  // one scan at a time
                put32(answer.data(), status);
                if (status == 1) scan_start(*v);
            }
            break;
        case kHcScanAbort:
            scan_abort();
            break;
        case kHcRemoveSta:
            if (auto v = read_remove_sta(p))
                std::erase_if(fw_.stations,
                              [&](const auto& e) { return station_mac(e.second) == v->address; });
            break;
        case kHcAddSta: {
            auto v = read_add_sta(d, p);
            if (!v) break;
            const uint8_t id = v->address_block[8];
            uint8_t status = kStaAdded;
            if (std::find(refused_macs_.begin(), refused_macs_.end(), station_mac(*v)) !=
                refused_macs_.end())
                status = kStaRefused;
            else if (v->mode == 0 && !fw_.stations.contains(id) &&
                     (id >= station_slots() || fw_.stations.size() >= station_slots()))
                status = kStaNoRoom;
            if (status == kStaAdded) {
                if (v->mode == 0 || !fw_.stations.contains(id))
                    fw_.stations[id] = *v;
                else {
                    AddStaView& s = fw_.stations[id];
                    s.station_flags = (s.station_flags & ~v->station_flags_mask) |
                                      (v->station_flags & v->station_flags_mask);
                    s.rate_word = v->rate_word;
                }
            }
            answer.assign(4, 0);
            answer[0] = status;
            break;
        }
        default:
            break;
    }
    ibss_update();
}

}  // namespace dev
