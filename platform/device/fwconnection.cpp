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
constexpr uint8_t kHcWepKey = 0x20, kHcPanWepKey = 0xB8;
constexpr uint8_t kHcTxBeacon = 0x91;
constexpr uint8_t kHcAtim = 0x93;
constexpr uint8_t kHcApsd = 0xA9;
constexpr uint8_t kHcNoisyPlatform = 0xAA;
constexpr uint8_t kHcPanRxon = 0xB3;
constexpr uint8_t kHcPanRxonAssoc = 0xB6;
constexpr uint8_t kHcPanRxonTiming = 0xB4, kHcPanParams = 0xB2;
constexpr uint8_t kHcQuiet = 0x71;
constexpr uint8_t kHcChannelSwitch = 0x72;
constexpr uint8_t kHcScan = 0x80;
constexpr uint8_t kHcScanAbort = 0x81;
constexpr uint8_t kHcMeasure = 0x74, kHcMeasureAbort = 0x76;
constexpr uint8_t kHcHdTxPower = 0xA6;
constexpr uint8_t kHcWriteMib = 0x22, kHcPncTrigger = 0xC8, kHcPncTable = 0xC9, kHcBfTrigger = 0xBA;
constexpr uint8_t kHcQosParams = 0x13;
constexpr uint8_t kHcBeaconNotificationThreshold = 0xA3;
constexpr uint8_t kHcCoexPriorityTable = 0x5A, kHcCoexEnvelope = 0x5C;
constexpr size_t kQosParamsBytes = 36;
constexpr uint8_t kNtfyChannelSwitch = 0x73;

constexpr uint32_t kFilterAssociated = 0x20;
constexpr uint8_t kStaAdded = 1, kStaNoRoom = 2, kStaRefused = 4;
constexpr uint8_t kStaModify = 1;
constexpr size_t kModifyMaskAt = 9;     // in the address block (byte 13)
constexpr uint8_t kModifySleepTx = 0x20;  // let frames out to a sleeping station
constexpr uint32_t kStaFlagPan = 0x2000;
constexpr uint8_t kHcLinkQuality = 0x4E;
constexpr uint8_t kHcRateScaling = 0x47;
constexpr uint8_t kHcTxAntConfig = 0x98;
constexpr uint32_t kAntennasABC = 0x7;
constexpr size_t kRateScalingBytes = 52, kRateScalingEntriesAt = 4, kLegacyRates = 12;
// The rate code of each legacy rate index: OFDM 6 to 54 Mbit/s, then CCK 1 to 11 Mbit/s.
constexpr uint8_t kLegacyCodes[kLegacyRates] = {13, 15, 5, 7, 9, 11, 1, 3, 10, 20, 55, 110};
constexpr size_t kLinkQualityBytes = 88, kLinkQualityRatesAt = 20, kLinkQualityRates = 16;

// RXON flag bits the firmware checks (Pirka's are the older layout's).
constexpr uint32_t kRxonFlagCckOnly = 0x2, kRxonFlagBand24Pair = 0x4, kRxonFlagProtection = 0x8;
constexpr uint32_t kRxonFlagAntennaSelect = 0x80, kRxonFlagAntennas = 0x300;
constexpr uint32_t kRxonFlagsWidth = 0x06400000;  // 40 MHz mode bits and the extension below
constexpr uint16_t kAidMax = 2007;

// Rate words (link quality, frame commands; Tarvik and Velnor).
constexpr uint32_t kRateHt = 0x100, kRateCck = 0x200;
constexpr uint8_t kMcsMaxVelnor = 76, kMcsMaxTarvik = 15, kMcsDuplicate = 32;

// Beacon time: a count of beacon intervals above the microseconds into one.
constexpr uint32_t beacon_time_shift(Dialect d) { return d == Dialect::Pirka ? 24 : 22; }

bool group(const std::array<uint8_t, 6>& a) { return (a[0] & 1) != 0; }

bool cck_code(uint8_t c) { return c == 10 || c == 20 || c == 55 || c == 110; }
bool ofdm_code(uint8_t c) { return (c & 1) != 0 && c < 0x10; }

// What the firmware refuses of an RXON: group addresses, channels outside
// the band, a band without its mandatory basic rate, an association id past
// the standard's, and (Tarvik, Velnor) receive chains that name none or
// contradict each other; on Pirka its older flag combinations.
bool rxon_refused(Dialect d, const RxonView& v) {
    if (group(v.node) || group(v.bssid) || group(v.bssid2)) return true;
    if (v.association_id > kAidMax) return true;
    const bool band24 = (v.flags & kRxonFlagBand24) != 0;
    if (band24 ? v.channel == 0 || v.channel > 14 : v.channel < 7 || v.channel > 252) return true;
    if (d == Dialect::Pirka) {
        const uint32_t f = v.flags;
        if ((f & kRxonFlagCckOnly) && (f & kRxonFlagBand24Pair)) return true;
        if ((f & (kRxonFlagBand24Pair | kRxonFlagProtection)) == kRxonFlagProtection) return true;
        if (!band24 && ((f & kRxonFlagCckOnly) || !(f & kRxonFlagShortSlot))) return true;
        if ((f & kRxonFlagCckOnly) && (f & kRxonFlagShortSlot)) return true;
        if ((f & kRxonFlagAntennaSelect) && !(f & kRxonFlagAntennas)) return true;
        return !(v.ofdm_basic & 1) && !(v.cck_basic & 1);
    }
    if (!(v.ofdm_basic & 1) || (band24 && !(v.cck_basic & 1))) return true;
    const uint16_t c = v.rx_chain;
    const uint16_t valid = (c >> 1) & 7, single = (c >> 4) & 7, mimo = (c >> 7) & 7;
    if (valid == 0) return true;
    if (c & 1) return single == 0 || (single & ~mimo) != 0 || (mimo & ~valid) != 0;
    const uint16_t active = (c >> 10) & 3, mimo_count = (c >> 12) & 3;
    return active == 0 || mimo_count < active;
}

// A rate word the firmware knows on this band: a legacy code of the band
// (no DSSS/CCK rate on 5 GHz, 802.11-2016 clauses 15 to 17) or an MCS of the
// family.
bool rate_known(Dialect d, uint32_t word, bool band24) {
    const uint8_t c = static_cast<uint8_t>(word);
    if (word & kRateHt) return d == Dialect::Velnor ? c <= kMcsMaxVelnor : c <= kMcsMaxTarvik || c == kMcsDuplicate;
    if (word & kRateCck) return band24 && cck_code(c);
    return ofdm_code(c);
}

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

std::optional<Adapter::FirmwareTables::RateScaling> Adapter::FirmwareTables::read_rate_scaling(
    std::span<const uint8_t> body) {
    if (body.size() < kRateScalingBytes || body[0] > 1) return std::nullopt;
    RateScaling t;
    t.selector = body[0];
    for (size_t i = 0; i < kLegacyRates; ++i) {
        const uint8_t* e = body.data() + kRateScalingEntriesAt + 4 * i;
        if (e[0] != kLegacyCodes[i] || e[3] >= kLegacyRates) return std::nullopt;
        t.entries[i] = {e[0], e[2], e[3]};
    }
    return t;
}

uint32_t Adapter::beacon_time_of(uint64_t t) const {
    if (!fw_.timing || fw_.timing->beacon_interval == 0) return static_cast<uint32_t>(t);
    const uint32_t shift = beacon_time_shift(*dialect_of_mac_type(info_.mac_type));
    const uint64_t interval = fw_.timing->beacon_interval * 1024ull;
    return static_cast<uint32_t>((t / interval) << shift | (t % interval));
}

std::optional<uint64_t> Adapter::quiet_until() const {
    if (!fw_.quiet || !fw_.timing || fw_.timing->beacon_interval == 0) return std::nullopt;
    const uint32_t shift = beacon_time_shift(*dialect_of_mac_type(info_.mac_type));
    const uint64_t interval = fw_.timing->beacon_interval * 1024ull;
    const int64_t counts = int64_t{1} << (32 - shift);
    const uint32_t rem_mask = (1u << shift) - 1;
    const auto span_us = [&](uint32_t bt) { return (bt >> shift) * interval + (bt & rem_mask); };
    const uint64_t t = tsf();
    const int64_t now_beacons = static_cast<int64_t>(t / interval);
    const size_t n = std::min<size_t>(fw_.quiet->count, fw_.quiet->periods.size());
    for (size_t i = 0; i < n; ++i) {
        const QuietView::Period& p = fw_.quiet->periods[i];
        if (p.duration == 0) continue;
        // The start's beacon count wraps: the nearest such beacon to now.
        int64_t d = (static_cast<int64_t>(p.start >> shift) - now_beacons % counts) % counts;
        if (d > counts / 2) d -= counts;
        if (d < -counts / 2) d += counts;
        const int64_t start = (now_beacons + d) * static_cast<int64_t>(interval) + (p.start & rem_mask);
        const int64_t now = static_cast<int64_t>(t);
        if (now < start) continue;
        const int64_t period = static_cast<int64_t>(span_us(p.period));
        const int64_t from = period > 0 ? start + (now - start) / period * period : start;
        const int64_t end = from + static_cast<int64_t>(span_us(p.duration));
        if (now < end) return sim::now() + static_cast<uint64_t>(end - now) * 10;
    }
    return std::nullopt;
}

uint16_t Adapter::channel_mhz(bool band24, uint16_t channel) { return air::channel_mhz(band24, channel); }

// The switch takes place at its switch time, a device beacon time of the
// firmware's TSF (beacon count above the microseconds into the interval),
// and never before the firmware has taken it in (switch_delay_); without a
// timing it has no beacon time and switches once it has. The new channel
// gets the band of the command and the width bits of its RXON flags.
void Adapter::channel_switch(const ChannelSwitchView& sw) {
    fw_.channel_switch = sw;
    measure_end_early();  // the switch takes the radio
    std::weak_ptr<bool> alive = alive_;
    const uint32_t status = switch_status_;
    uint64_t delay = switch_delay_;
    if (fw_.timing && fw_.timing->beacon_interval != 0) {
        const uint32_t shift = beacon_time_shift(*dialect_of_mac_type(info_.mac_type));
        const uint64_t interval = fw_.timing->beacon_interval * 1024ull;
        const uint64_t counts = 1ull << (32 - shift), rem_mask = (1ull << shift) - 1;
        const uint64_t t = tsf();
        const uint64_t now_count = (t / interval) % counts, now_rem = t % interval;
        const uint64_t want_count = (sw.dword_12 >> shift) % counts, want_rem = sw.dword_12 & rem_mask;
        const uint64_t at = ((want_count + counts - now_count) % counts) * interval + want_rem;
        if (at > now_rem) delay = std::max<uint64_t>(delay, (at - now_rem) * 10);  // us -> 100 ns
    }
    sim::schedule_device(sim::now() + delay, [this, alive, sw, status] {
        if (auto a = alive.lock(); !a || !*a || !firmware_running_) return;
        if (status == 0 && fw_.rxon) {
            fw_.rxon->channel = sw.word_2;
            uint32_t f = sw.byte_0 == 1 ? fw_.rxon->flags | kRxonFlagBand24 : fw_.rxon->flags & ~kRxonFlagBand24;
            fw_.rxon->flags = (f & ~kRxonFlagsWidth) | (sw.dword_4 & kRxonFlagsWidth);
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
    // A command the firmware cannot read or will not take is answered with
    // the refused flag and changes nothing.
    auto refuse = [&flags] { flags = kResponseRefused; };
    bool ps_kick = false;
    switch (c.id) {
        case kHcRxon:
        case kHcPanRxon:
            if (auto v = read_rxon(d, p); !v || rxon_refused(d, *v)) {
                refuse();
            } else {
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
        case kHcPanRxonAssoc: {
            // Only an associated RXON has an associated form to change.
            auto& rxon = c.id == kHcPanRxonAssoc ? fw_.pan_rxon : fw_.rxon;
            auto v = read_rxon_assoc(d, p);
            if (!v || !rxon || !(rxon->filter & kFilterAssociated))
                refuse();
            else
                apply_assoc(*rxon, *v, d);
            break;
        }
        case kHcRxonTiming:
            if (auto v = read_rxon_timing(p); !v) {
                refuse();
            } else {
                fw_.timing = *v;
                tsf_base_ = v->timestamp;
                tsf_set_at_ = sim::now();
            }
            break;
        case kHcPanRxonTiming:
            if (auto v = read_rxon_timing(p); !v) {
                refuse();
            } else {
                fw_.pan_timing = *v;
                pan_tsf_base_ = v->timestamp;
                pan_tsf_set_at_ = sim::now();
            }
            break;
        case kHcPanParams:
            if (!pan_params_command(p)) refuse();
            break;
        case kHcTxBeacon: {
            // The frame command, the template word and byte, then the frame of
            // the command's frame length; a frame past the payload is not taken.
            const size_t tx_size = d == Dialect::Pirka ? 52 : 56;
            auto tx = read_tx(d, p);
            if (!tx || p.size() < tx_size + 4 || tx->frame_length > p.size() - tx_size - 4) {
                refuse();
                break;
            }
            FirmwareTables::Beacon b;
            b.tx = *tx;
            b.template_word = static_cast<uint16_t>(p[tx_size] | p[tx_size + 1] << 8);
            b.template_byte = p[tx_size + 2];
            b.frame.assign(p.begin() + static_cast<long>(tx_size + 4),
                           p.begin() + static_cast<long>(tx_size + 4 + tx->frame_length));
            // The beacon of the context whose station it names.
            const auto s = fw_.stations.find(tx->station_id);
            (s != fw_.stations.end() && is_pan(s->second) ? fw_.pan_beacon : fw_.beacon) = std::move(b);
            break;
        }
        case kHcAtim:
            // {count, 3 bytes, the awake stations' ids}
            if (p.size() >= 4 && p[0] <= p.size() - 4)
                fw_.atim = std::vector<uint8_t>(p.begin() + 4, p.begin() + 4 + p[0]);
            else
                refuse();
            break;
        case kHcApsd:
            if (auto v = read_apsd(p))
                fw_.apsd = *v;
            else
                refuse();
            break;
        case kHcQosParams:
            if (auto v = read_qos_params(p)) {
                fw_.qos = std::vector<uint8_t>(p.begin(), p.begin() + kQosParamsBytes);
                fw_.qos_log.push_back(*v);
            } else {
                refuse();
            }
            break;
        case kHcNoisyPlatform:
            if (auto v = read_noisy_platform(p))
                fw_.noisy_platform = *v;
            else
                refuse();
            break;
        case kHcQuiet:
            if (auto v = read_quiet(p))
                fw_.quiet = *v;
            else
                refuse();
            break;
        case kHcChannelSwitch:
            if (auto v = read_channel_switch(d, p))
                channel_switch(*v);
            else
                refuse();
            break;
        case kHcScan:
            if (auto v = read_scan(d, p); !v) {
                refuse();
            } else {
                fw_.scans.push_back(*v);
                // Probes go at a rate of the scanned band: no CCK rate on 5 GHz.
                const bool band24 = (le32(v->timing.data() + 8) & kRxonFlagBand24) != 0;
                const uint8_t code = static_cast<uint8_t>(v->probe_tx.rate);
                const bool cck = cck_code(code) || (d != Dialect::Pirka && (v->probe_tx.rate & kRateCck));
                if (!band24 && cck) {
                    refuse();
                    break;
                }
                const uint32_t status = scanning() ? 0 : scan_status_;  // one scan at a time
                put32(answer.data(), status);
                if (status == 1) {
                    measure_end_early();  // the scan takes the radio
                    scan_start(*v);
                }
            }
            break;
        case kHcLinkQuality: {
            // A table for a station the firmware holds, of rates it knows on
            // its RXON's band.
            if (p.size() < kLinkQualityBytes || !fw_.stations.contains(p[0])) {
                refuse();
                break;
            }
            const bool band24 = !fw_.rxon || (fw_.rxon->flags & kRxonFlagBand24) != 0;
            for (size_t i = 0; i < kLinkQualityRates; ++i)
                if (!rate_known(d, le32(p.data() + kLinkQualityRatesAt + 4 * i), band24)) {
                    refuse();
                    break;
                }
            break;
        }
        case kHcRateScaling: {
            // QNL's fallback table: each entry the code of its own rate and
            // a fallback among the twelve.
            const auto t = d == Dialect::Pirka ? FirmwareTables::read_rate_scaling(p) : std::nullopt;
            if (!t) {
                refuse();
                break;
            }
            fw_.rate_scaling[t->selector] = *t;
            fw_.rate_scaling_log.push_back(*t);
            break;
        }
        case kHcTxAntConfig:
            if (d == Dialect::Pirka || d == Dialect::Tarvik) break;  // taken, not kept
            if (p.size() < 4 || le32(p.data()) == 0 || (le32(p.data()) & ~kAntennasABC) != 0)
                refuse();
            else
                fw_.tx_antennas = static_cast<uint8_t>(le32(p.data()));
            break;
        case kHcScanAbort:
            scan_abort();
            break;
        case kHcHdTxPower:
            if (d != Dialect::Pirka || p.size() < 4) {
                refuse();
            } else {
                auto clamp = [](uint8_t v) {
                    return std::clamp<int8_t>(static_cast<int8_t>(v), kHdThresholdMin, kHdThresholdMax);
                };
                const std::array<int8_t, 2> applied{clamp(p[1]), clamp(p[2])};
                hd_thresholds_ = applied;
                answer = {static_cast<uint8_t>(applied[0]), static_cast<uint8_t>(applied[1]), 0, 0};
            }
            break;
        case TxPowerUnit::kHcTxPowerTable:
        case TxPowerUnit::kHcPanTxPowerTable:
        case TxPowerUnit::kHcWowlanTxPower:
            if ((info_.mac_type == 2 || info_.mac_type == 3) && !tx_power().command(c.id, p)) refuse();
            break;
        case kHcWriteMib:
            if (!write_mib_command(p)) refuse();
            break;
        case kHcReadMib:
            if (!read_mib_command(p, answer)) refuse();
            break;
        case kHcRadioReg:
            if (!radio_reg_command(p, answer)) refuse();
            break;
        case kHcTune:
            if (!tune_command(p)) refuse();
            break;
        case kHcCalibration:
            if (!calibration_command(p)) refuse();
            break;
        case kHcCalibMeasure:
            if (!lo_measure_command(p)) refuse();
            break;
        case kHcUcodeCalibration:
            if (p.size() != 92) refuse();
            break;
        case kHcPncTrigger:
            if (!pnc_trigger_command(p)) refuse();
            break;
        case kHcPncTable:
            if (!pnc_table_command(p)) refuse();
            break;
        case kHcBfTrigger:
            if (!bf_trigger_command(p)) refuse();
            break;
        case kHcMeasure:
            if (!measure_command(d, p)) refuse();
            break;
        case kHcMeasureAbort:
            if (p.size() >= 4 && le32(p.data()) <= 1)
                measure_abort_command(p);
            else
                refuse();
            break;
        case kHcRemoveSta:
            if (auto v = read_remove_sta(p))
                std::erase_if(fw_.stations,
                              [&](const auto& e) { return station_mac(e.second) == v->address; });
            else
                refuse();
            break;
        case kHcAddSta: {
            auto v = read_add_sta(d, p);
            if (!v) {
                refuse();
                break;
            }
            const uint8_t id = v->address_block[8];
            if (!station_key_acceptable(*v)) {
                refuse();
                break;
            }
            uint8_t status = kStaAdded;
            if (std::find(refused_macs_.begin(), refused_macs_.end(), station_mac(*v)) !=
                refused_macs_.end())
                status = kStaRefused;
            else if (!fw_.stations.contains(id) &&
                     (id >= station_slots() || (v->mode != kStaModify && fw_.stations.size() >= station_slots())))
                status = kStaNoRoom;  // a modify names no station beyond the table either
            if (status == kStaAdded) {
                station_key_command(id, *v, v->mode == 0 || !fw_.stations.contains(id));
                if (v->mode == 0 || !fw_.stations.contains(id))
                    fw_.stations[id] = *v;
                else {
                    AddStaView& s = fw_.stations[id];
                    s.station_flags = (s.station_flags & ~v->station_flags_mask) |
                                      (v->station_flags & v->station_flags_mask);
                    s.rate_word = v->rate_word;
                    if (v->address_block[kModifyMaskAt] & kModifySleepTx) ps_released_[id] += v->sleep_tx_count;
                }
                if (v->mode == 0) ps_released_.erase(id);
                ps_kick = true;
                rx_ba_station_command(*v);
            }
            answer.assign(4, 0);
            answer[0] = status;
            break;
        }
        case kHcWepKey:
        case kHcPanWepKey:
            if (!global_key_command(c.id, p)) refuse();
            break;
        case kHcCoexPriorityTable:
        case kHcCoexEnvelope:
            if (!coex_command(c.id, p)) refuse();
            break;
        case kHcBeaconNotificationThreshold:
            if (p.size() >= 4)
                fw_.beacon_miss_threshold = le32(p.data());
            else
                refuse();
            break;
        default:
            break;
    }
    if (calib_answer_filter_ && ((c.id >= kHcWriteMib && c.id <= kHcRadioReg) || c.id == kHcTune ||
                                 c.id == kHcCalibration || c.id == kHcCalibMeasure || c.id == kHcUcodeCalibration))
        calib_answer_filter_(c.id, answer, flags);
    ibss_update();
    pan_update();
    // A station woken or frames let out: the held frames may go, once the answer is out.
    if (ps_kick && !ps_held_.empty())
        sim::schedule_device(sim::now(), [this, alive = std::weak_ptr<bool>(alive_)] {
            if (auto a = alive.lock(); a && *a && firmware_running_) tx_kick();
        });
    beacon_watch_update();
    statistics_update();
}

}  // namespace dev
