// The adapter model: PCI configuration space, the BAR0 register file with the
// MAC-access handshake, periphery space, adapter memory, the power and reset
// bits, the NVM engine, the boot loader and the firmware DMA engines.
//
// The driver reaches it only as real hardware: PCI configuration through the
// bus-data calls, registers through the window it maps from the resource
// list, and DMA from shared memory through bus addresses.
#pragma once

#include <cstdint>
#include <algorithm>
#include <array>
#include <span>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "air/medium.h"
#include "device/airtime.h"
#include "device/dialect.h"
#include "device/family.h"
#include "device/nvm.h"
#include "device/rfunit.h"
#include "device/rftxpower.h"
#include "device/rfreceiver.h"
#include "engine/engine.h"
#include "wvx/ndis_hw.h"

namespace dev {

struct Config {
    Family family = Family::VLN84;
    // Hardware revision register 0x028; default: the family's nibble and step.
    std::optional<uint32_t> revision;
    uint32_t reg_22c = 0;
    uint8_t pci_revision_id = 0;
    bool aux_power = true;  // PCI power management: PME from D3cold (dword 0xC8 bit 31)
    uint16_t link_control = 0x0042;
    NvmKind nvm_kind = NvmKind::Eeprom;
    uint32_t nvm_presence = 1;  // register 0x030 bits 0-2
    bool msi = false;           // offers message-signalled interrupts
};

class Adapter {
public:
    static constexpr uint32_t kBar0 = 0xE8100000;
    static constexpr uint32_t kBar0Length = 0x2000;
    static constexpr uint32_t kInterruptVector = 0x51;
    static constexpr uint32_t kPciConfigBytes = 4096;
    // Where the firmware keeps its logs in data memory.
    static constexpr uint32_t kErrorLogAddress = 0x806000;
    static constexpr uint32_t kEventLogAddress = 0x806400;
    // What periphery 0x2C00 reports: the transmit scheduler's memory in data memory.
    static constexpr uint32_t kSchedulerBase = 0x807000;

    explicit Adapter(const Config& config = {});
    ~Adapter();
    Adapter(const Adapter&) = delete;
    Adapter& operator=(const Adapter&) = delete;

    // NDIS calls made with `handle` reach this adapter from now on.
    void plug(NDIS_HANDLE handle);
    const Config& config() const { return config_; }
    const FamilyInfo& info() const { return info_; }

    // What NDIS hands the miniport: the register window and the interrupt.
    CM_PARTIAL_RESOURCE_LIST* resources();
    void build_resources();
    // Surprise removal: the function is gone from the bus. Configuration and
    // register reads return all ones, writes go nowhere, DMA and interrupts stop.
    void surprise_remove() { removed_ = true; }
    bool removed() const { return removed_; }

    // ---- bus side (called by the platform) ----------------------------------------
    ULONG pci_read(ULONG offset, void* buffer, ULONG length);
    ULONG pci_write(ULONG offset, const void* buffer, ULONG length);
    uint32_t mmio_read32(uint32_t offset);
    void mmio_write32(uint32_t offset, uint32_t value);
    uint8_t mmio_read8(uint32_t offset);
    void mmio_write8(uint32_t offset, uint8_t value);

    // ---- interrupt controller ------------------------------------------------------------
    // Sets cause bits in register 0x008 and signals the host as the mode asks:
    // the level line and MSI on the rising edge of (causes & mask); with the
    // cause table active, one table entry and one signal per raise.
    void raise(uint32_t causes);
    bool msi_capable() const { return config_.msi; }
    unsigned interrupts_signalled() const { return signals_; }
    uint32_t ict_write_index() const { return ict_index_; }

    // ---- transmit DMA, receive ring and the firmware's answers ---------------------------
    struct Command {
        uint64_t time;
        uint8_t queue;
        uint8_t id;
        uint16_t sequence;
        std::vector<uint8_t> payload;
    };
    // Every host command the DMA engine fetched, in order.
    const std::vector<Command>& command_log() const { return commands_; }
    uint8_t command_queue() const { return info_.mac_type >= 2 ? 9 : 4; }
    // Faults: responses withheld; a response status other than 0 (refused);
    // a queue the DMA engine stops reading.
    void set_withhold_responses(bool on) { withhold_ = on; }
    // The block-ack notifications of the aggregation queues withheld (a test
    // then plays them itself); their TX responses still go.
    void set_withhold_ba_notifications(bool on) { withhold_ba_ = on; }
    void set_response_status(uint32_t status) { response_status_ = status; }
    void set_queue_stuck(int queue) { stuck_queue_ = queue; }
    // The stuck queue reads again, from what waits in its ring.
    void release_queue() {
        const int queue = stuck_queue_;
        stuck_queue_ = -1;
        if (queue >= 0) consume_tx(static_cast<uint32_t>(queue));
    }
    // Every frame the DMA engine fetched from a data queue, in order, as the
    // firmware reads it: the TFD's buffers, the TX command decoded in the
    // family's dialect, the 802.11 frame and what followed it.
    struct Frame {
        uint64_t time = 0;
        uint8_t queue = 0;
        uint16_t sequence = 0;  // (queue << 8) | slot, from the slot header
        uint8_t tfd_index = 0;
        std::vector<std::pair<uint64_t, uint32_t>> buffers;  // bus address, length
        uint8_t pad = 0, frame_flags = 0;                    // 64-byte TFD: bits 28-29, 30-31
        std::vector<uint8_t> command;                        // behind the slot header
        std::optional<TxView> tx;
        std::vector<uint8_t> frame;    // the command's tail, then the data: its frame length without FCS and cipher expansion
        std::vector<uint8_t> trailer;  // whatever followed the frame
        uint64_t scratch = 0;          // command bytes 44-48 (scheduler write-back address)
        std::optional<uint16_t> byte_count, byte_count_copy;  // the scheduler's table entries
        uint32_t status = 0;     // reported for it
        uint16_t air_time = 0;   // reported for it (us of medium time, every attempt)
        uint8_t retries = 0;     // transmissions after the first, reported for it
        uint8_t rts_failures = 0;  // RTS frames the receiver left unanswered, reported for it
        // What the firmware made of it: refused (answered with the refused
        // flag, never on the air), the rate word it went at.
        bool refused = false;
        uint32_t air_rate = 0;
        // Its command's lifetime ran out before it went (kTxStatusExpired,
        // never on the air): counted from when the host handed it over.
        bool expired = false;
        bool live = false;  // its outcome comes from the air, attempt by attempt
        // The next fragment of a burst: its first attempt goes SIFS after the
        // ACK of the fragment before it, without DIFS or protection (the
        // Durations before it hold the medium).
        bool burst = false;
        // A fragment with more to follow: the next fragment's length on the
        // air (FCS included) its Duration covers; 0 for the last or a whole frame.
        size_t next_psdu = 0;
        // Sent from its station's link-quality table (TX flag 0x10): the
        // table as it was when the frame started, the entry of its first
        // attempt and the table's sequence. Attempt i goes at entry
        // min(start + i, 15).
        bool from_table = false;
        std::array<uint32_t, 16> table{};
        uint8_t table_start = 0, table_sequence = 0;
        // QNL: the rate codes of its attempts from the command's rate down
        // the fallback table (HC_RATE_SCALING), when the firmware holds one.
        std::vector<uint8_t> chain;
        // The rate word of attempt i.
        uint32_t attempt_rate(unsigned attempt) const {
            if (from_table) return table[std::min<unsigned>(table_start + attempt, 15)];
            if (!chain.empty()) return chain[std::min<size_t>(attempt, chain.size() - 1)];
            return air_rate;
        }
    };
    static constexpr uint32_t kTxStatusExpired = 0x87;
    const std::vector<Frame>& frame_log() const { return frames_; }
    // Forgets the logs of commands, frames and firmware loads (long runs).
    void clear_logs() {
        commands_.clear();
        frames_.clear();
        loads_.clear();
        air_.clear();
        tx_air_.clear();
        rx_packed_.clear();
        led_.clear();
        scan_log_.clear();
        coex_log_.clear();
        pan_beacons_.clear();
    }
    // Transmit status reported for frames (default 1, sent); pushed statuses
    // go to the next frames, one each, before the default applies again.
    void set_tx_status(uint32_t status) { tx_status_ = status; }
    // Who acknowledges: on an attached medium only a station there that
    // hears the frame addressed to it on the radio's channel (no receiver, a
    // wrong address, another channel: nobody answers). Without a medium the
    // receivers are outside the model and every one answers but a silent one.
    // A peer that never acknowledges: unicast frames to it go out once and
    // then as often as their data retry limit allows, and fail with 0x83.
    // It answers no RTS either: a frame whose command asks for RTS is never
    // sent; its RTS goes out once and as often as the RTS retry limit
    // allows, and it fails with 0x82 and that many RTS failures.
    void set_silent(const std::array<uint8_t, 6>& mac, bool silent = true) {
        if (silent)
            silent_.insert(mac);
        else
            silent_.erase(mac);
    }
    void push_tx_status(uint32_t status) { tx_statuses_.push_back(status); }
    // On an attached medium a unicast frame that asks for an ACK (and no
    // RTS) goes attempt by attempt, behind its CTS-to-self if it has one: each goes on the air, and an ACK to its
    // transmitter address heard within the ACK time-out ends it sent;
    // without one it goes again (retry bit, same sequence control) until
    // its data retry limit, then fails with 0x83. A status set or pushed
    // above other than 1 stands as the firmware's, whatever the air says.
    // Held, the TX reports of finished frames wait (the transmitter goes
    // on) until released, in their order: an answer can overtake its
    // frame's report.
    void hold_tx_reports(bool hold);

    // ---- transmit: the scheduler, the firmware's frame handling, the air ------------------
    // A queue (the command queue too) is served only while the scheduler runs it: its queue
    // status has the active bit (wide layout bit 3, narrow bit 0) and the
    // activation mask the bit of its FIFO; on QNL while the scheduler is on
    // (periphery 0x2E00) and 0x2E10 has the queue's bit. What other queues
    // hold waits in their rings. One frame (or one aggregate) is on the air
    // at a time, for the air time of its attempts (airtime.h); its response
    // follows. The firmware refuses, with the refused flag (0x40) in the
    // response header, a frame whose command names a station it does not
    // hold, whose length is not what was fetched, or that asks for its
    // station's link-quality rate (TX flag 0x10) without a table; it numbers
    // an MSDU with TX flag 0x2000 (fragments keep the number of their first).
    bool queue_served(uint32_t queue) const;
    static constexpr uint8_t kResponseRefused = 0x40;  // response header flag: refused
    bool on_air() const { return on_air_.busy; }
    // Every transmission attempt, as it went on the air (a retry with the
    // retry bit), at its time also onto the attached medium.
    struct AirTx {
        uint64_t time = 0;
        uint8_t queue = 0;
        uint16_t mhz = 0;
        uint8_t rate_500k = 0;  // 0 with an HT rate
        bool ht = false, bw40 = false;
        uint8_t mcs = 0;
        uint8_t attempt = 0;  // 0 the first
        bool acked = false;
        uint32_t us = 0;      // its PPDU's air time
        // An RTS, CTS or CTS-to-self of the exchange around the frame; a CTS
        // answering an RTS is the receiver's (it goes on the medium from the
        // peer, and the adapter's MAC takes it: it reaches no receive ring).
        bool control = false, from_peer = false;
        std::vector<uint8_t> frame;
        // A member of an A-MPDU: its PPDU's reference number (0: none), the last member.
        uint32_t ampdu_reference = 0;
        bool ampdu_last = false;
    };
    const std::vector<AirTx>& transmissions() const { return tx_air_; }
    // A block-ack sequence notification naming a queue and a TFD position.
    void send_ba_ssn(uint16_t queue, uint8_t position);
    // An aggregation queue (its aggregation select bit, on MAC types 1 to 6)
    // keeps the frames of its window, from the window start (the scheduler's
    // read pointer, a sequence number whose low byte is the TFD index) for as
    // many frames as its queue context's window size; the translate table
    // names its station and TID. What waits in the window and is not yet
    // acknowledged goes as one A-MPDU (at most the context's frame limit and
    // the station's link-quality bounds: byte 15 frames, byte 12 us of
    // PPDU; in ring order: retries before newer frames) at the first rate
    // of the station's table as it is at that turn, every member with the
    // receiver's answer to read: on an attached medium the BlockAck the
    // receiver sends SIFS after the PPDU (compressed bitmap, from its TA);
    // without a medium every receiver but a silent one acknowledges all. A
    // member not acknowledged goes again in the next A-MPDU, up to its
    // command's data retry limit; then it is given up and the window moves
    // past it. On a medium an A-MPDU needs an HT rate: at a legacy rate, and for a
    // frame whose first turn finds it alone, the frame goes as a single
    // MPDU awaiting its ACK, attempt i at entry min(start + i, 15) of the
    // table, counting its earlier turns, up to its data retry limit; on its
    // first turn it is answered as a single frame (1 or 0x83, its retries,
    // the first attempt's rate, the window start behind), after an earlier
    // turn by the notification below alone (its bit set when acknowledged,
    // one sent). After each exchange: a TX response for the members that went
    // for the first time (several: status 0 each, their slot in byte 2, and
    // the A-MPDU's other members listed with them; one alone: 1
    // acknowledged, 0x83 not), the u16 after the status words the
    // new window start; then notification 0xC5: receiver address, station
    // at 8, TID at 9, the BlockAck's starting sequence control at 10 and
    // bitmap at 12, the queue at 20, the new window start at 22, and on MAC
    // types 2 to 6 MPDUs sent at 24 and acknowledged at 25 (MAC type 1 ends
    // at the window start). A status pushed for a frame (other than 1) fails
    // it at its first turn, unsent.
    static constexpr size_t kBaNotificationBytes = 28;
    static constexpr size_t kBaNotificationBytesNarrow = 24;
    struct AggregationSetup {
        uint8_t window = 64, limit = 64;
        uint8_t station = 0, tid = 0;
    };
    AggregationSetup aggregation_setup(uint32_t queue) const;
    // The bodies of the block-ack notifications sent, in order.
    const std::vector<std::vector<uint8_t>>& ba_notifications() const { return ba_notifications_; }
    // A BlockAck frame (on the air, to the adapter) during an A-MPDU's
    // exchange: taken by the MAC (true), never the receive ring.
    bool take_block_ack(const air::Frame& frame);
    // Queues one packet (length word, header, payload) for the receive DMA,
    // which closes a buffer kRxCloseDelay after the first packet waiting for
    // it and raises the family's receive cause. Families other than QNL pack
    // the packets waiting then into one buffer (next packet at
    // (length + 64) & ~63, the word 0x55550000 behind the last). Packets wait
    // while the host has no buffer in the ring.
    void send_packet(uint8_t id, uint16_t sequence, const std::vector<uint8_t>& payload,
                     uint8_t flags = 0);
    void notify(uint8_t id, const std::vector<uint8_t>& payload) { send_packet(id, 0x8000, payload); }
    // Raw bytes in the next receive buffer (tests of malformed packets).
    void send_raw(const std::vector<uint8_t>& buffer);
    static constexpr uint64_t kRxCloseDelay = 20;  // 2 us
    // At most this many packets in one buffer (0: as many as fit; 1: one each).
    void set_packets_per_buffer(unsigned n) { packets_per_buffer_ = n; }
    // Buffers closed so far, and the packets each held.
    const std::vector<unsigned>& rx_buffers_closed() const { return rx_packed_; }
    uint32_t rx_closed_index() const { return rx_closed_; }
    size_t rx_backlog() const { return rx_backlog_.size(); }
    // The receive FIFO holds this many bytes of packets waiting for a
    // buffer; a frame from the air that does not fit is lost there (an
    // overrun), the firmware's own packets wait.
    static constexpr size_t kRxFifoBytes = 32 * 1024;
    unsigned rx_overruns() const { return rx_overruns_; }
    // Receive buffers the host has lent and the adapter has not closed yet.
    uint32_t rx_buffers_held() const;

    // ---- the radio's receiver ----------------------------------------------------------
    // A frame on the air (no FCS). The firmware takes it when its RXON is on
    // the frame's channel and the RXON filter lets it through, and puts it in
    // the receive ring as the family's notification: 0x1B on QNL, 0xC3 on the
    // others, an HT aggregate (members > 1 with an HT rate) as one 0xC0 and
    // one 0xC1 per member.
    struct AirRx {
        std::vector<uint8_t> frame;
        uint16_t channel = 6;
        // Its band; without one, the band whose numbers the channel is in (1 to 14: 2.4 GHz).
        std::optional<bool> band24;
        int8_t dbm = -50;
        uint8_t rate_code = 3;     // the firmware's rate code (3: 54 Mbit/s)
        bool cck = false;
        bool ht = false;           // rate_code is an MCS
        bool bad_crc = false;      // status without the CRC-good bit
        bool pan = false;          // received on the second (PAN) context
        uint16_t claim_extra = 0;  // fault: the length field claims this many bytes more
        std::vector<std::vector<uint8_t>> aggregate;  // further members of an HT aggregate
        // A member of an A-MPDU heard on the medium: its PPDU's reference
        // (0: none) and whether it is the last. The receiver takes the
        // members of one reference together, as one aggregate, at the last.
        uint32_t ampdu_reference = 0;
        bool ampdu_last = false;
        // The TSF when its first symbol came (none: when it is taken).
        std::optional<uint64_t> stamp;
    };
    // False when the firmware does not take it (not running, other channel
    // or band, filtered) or loses it in a full receive FIFO (an overrun).
    bool air_receive(const AirRx& rx);
    // Whether the radio hears the frame at all, before any filter: running,
    // above the sensitivity, tuned to its channel and band (a scan's dwell,
    // a measurement's channel, or the context's RXON).
    bool air_hears(const AirRx& rx) const;
    // A frame of the attached medium (what its station hears): an ACK goes
    // to the transmitter's MAC, never to the ring; a frame the radio hears
    // (air_hears()) addressed to one of its nodes, individually, is
    // acknowledged SIFS after its end whether the filter passes it to the
    // host or not, as 802.11 has every receiver do. The
    // firmware takes a frame at its end, when its FCS has been checked; one
    // that a collision ruined before (air_lost()) reaches the ring with a
    // bad CRC and is not acknowledged. A-MPDU members go to the receiver as
    // they come.
    void air_heard(const air::Frame& frame);
    // A frame heard on the medium was ruined by a collision before its end.
    void air_lost(const air::Frame& frame);
    static constexpr uint32_t kRxStatusCrcOk = 0x1, kRxStatusNoOverrun = 0x2;

    // ---- the air and the firmware's scan run ------------------------------------------
    // The medium the radio is on (none by default: frames then reach the
    // receiver only through air_receive()). Attached, the radio hears what the
    // stations send (as air_receive() takes it: the channel the radio is on,
    // above air::kSensitivityDbm, through the filter) and sends onto it what it
    // transmits, which also stays in air_log().
    void attach_air(air::Medium* medium);
    air::Medium* air_medium() const { return medium_; }
    // The level the radio's own frames show on the air.
    static constexpr int8_t kTransmitDbm = -30;
    // The firmware runs a scan command it accepted (status 1), one channel
    // entry after the other: it tunes (kScanTuneTime, hearing nothing), sends
    // NTFY_SCAN_CHANNEL_START, on an active entry sends the probes (one per
    // SSID bit n, 1 to 20, of the entry's type word, with the command's SSID
    // element n in the probe template; the template as it is when no bit is
    // set), kScanProbeGap after each other's end, and listens from the start
    // for the entry's dwell (active or passive, in TU) through the command's
    // filter; then NTFY_SCAN_CHANNEL_RESULT. After the last entry it tunes
    // back to the RXON channel and sends NTFY_SCAN_COMPLETE. A scan command
    // that comes while one runs is answered with status 0 and changes nothing.
    // HC_SCAN_ABORT ends the running scan at once: no result for the entry it
    // was on, the tune back, the complete with kScanAborted.
    //   channel start (16 bytes): u8 channel, u8 band (1 = 2.4 GHz), u8 type
    //     (bit 0 active), u8 entry index, u32 TSF low, u32 TSF high, u16 dwell
    //     in TU, u8 probes it will send, u8 0
    //   channel result (16 bytes): u8 channel, u8 band, u8 probes sent, u8 entry
    //     index, u32 TSF low, u32 TSF high, u16 frames heard on the channel,
    //     u16 of them passed to the host
    //   complete (16 bytes): u8 entries scanned to their end, u8 status
    //     (kScanDone, kScanAborted, kScanCoexAborted), u8 0, u8 the last
    //     channel tuned to, u32 TSF low, u32 TSF high, u32 0
    static constexpr uint8_t kNtfyScanChannelStart = 0x82, kNtfyScanChannelResult = 0x83,
                             kNtfyScanComplete = 0x84;
    static constexpr uint8_t kScanDone = 1, kScanAborted = 2, kScanCoexAborted = 9;
    static constexpr uint64_t kScanTuneTime = 1500;  // 150 us
    static constexpr uint64_t kScanProbeGap = 500;   // 50 us
    bool scanning() const;
    // The channel the radio hears on now: the scan entry's while it dwells
    // there, none while it tunes, else the RXON's (none without one).
    std::optional<uint16_t> radio_channel() const;
    // Tuning, or listening on a scan's or a measurement's channel other than
    // the RXON's: the firmware transmits nothing then (its queues wait).
    bool radio_away() const;
    // Inside a quiet interval of HC_QUIET (its periods in the beacon-time
    // form, against the TSF): when it ends, in simulated time; none outside.
    std::optional<uint64_t> quiet_until() const;
    // The firmware takes HC_SCAN_ABORT and does nothing (a firmware that
    // misses it).
    void set_scan_abort_ignored(bool on) { scan_abort_ignored_ = on; }
    // Coexistence takes the radio: the running scan ends as an abort does,
    // with kScanCoexAborted. False when no scan runs.
    bool coexistence_abort_scan();
    struct ScanNotification {
        uint64_t time = 0;
        uint8_t id = 0;
        std::vector<uint8_t> body;
    };
    // Every scan notification the firmware sent, in order (cleared with the logs).
    const std::vector<ScanNotification>& scan_notifications() const { return scan_log_; }

    // ---- the firmware's measurements (fwmeasure.cpp) ------------------------------------
    // HC_MEASURE (0x74): the firmware holds two commands (command slots 0 and
    // 1) and refuses a third, one for a slot it holds, and one it cannot read
    // (no 0xAB, no or too many channel entries, a channel outside the band, a
    // CCK rate on 5 GHz, an attached frame past the payload). It runs them in
    // order: from the command's beacon-time start (0: at once) NTFY_MEASURE's
    // start, then per channel entry it tunes (kScanTuneTime, hearing nothing),
    // sends the attached frame where the entry's flags ask (0x40), listens for
    // the entry's duration (frames heard pass the RXON's filter to the host as
    // usual) and sends the entry's result; after the last it tunes back. A
    // scan or channel switch that takes the radio, or a test, ends the run
    // early (word 96 of the result set, the entry unmeasured). HC_MEASURE_ABORT
    // (0x76, u32 slot) drops the slot's command, running or held, and is
    // answered by NTFY_MEASURE_ABORT (0x99) {u32 slot}.
    //   NTFY_MEASURE (100 bytes): u8 slot, u8 channel, u8 entry index, u8 1 =
    //   result / 0 = start, u32 start TSF low, u16 duration (TU), u8 the
    //   entry's flags, u8 0, u32 CCA busy time (us), u32 start TSF high, u32
    //   frames heard (CRC good), u8 basic map (bit 0 another BSS, bit 1 an
    //   OFDM preamble of no BSS (a control frame), bit 2 unidentified signal
    //   (energy below the receiver's sensitivity, or a frame failing its
    //   CRC), bit 4 unmeasured), u8 busy fraction (/255, rounded up; busy
    //   time counts every frame above the sensitivity, decoded or not),
    //   2 bytes 0, eight u8 RPI densities (/255: <= -87, -87..-82, ..., > -57
    //   dBm, the idle time in the first), u32 end TSF low, u32 end TSF high,
    //   52 bytes 0, u32 early end.
    static constexpr uint8_t kNtfyMeasure = 0x75, kNtfyMeasureAbort = 0x99;
    bool measuring() const { return measure_run_.has_value(); }
    size_t measure_commands_held() const {
        return measure_held_.size() + (measure_run_ && measure_run_->entry < measure_run_->command.entries.size() ? 1 : 0);
    }
    void measure_end_early();
    const std::vector<std::vector<uint8_t>>& measure_notifications() const { return measure_log_; }
    // HC_HD_TX_POWER (0xA6, Pirka only: the others refuse it): {u8 mode, i8
    // threshold A, i8 threshold B, u8 0}; the receiver takes thresholds within
    // its range (kHdThresholdMin to kHdThresholdMax, clamped) and answers with
    // what it applied {i8 A, i8 B, u8 0, u8 0}.
    static constexpr int8_t kHdThresholdMin = -95, kHdThresholdMax = -40;
    std::optional<std::array<int8_t, 2>> hd_thresholds() const { return hd_thresholds_; }
    // HC_TX_ANT_CONFIG (0x98, MAC types 2-6): {u32 antenna mask}, some of
    // A, B and C and nothing else, else refused. Frames go only on its
    // antennas: an attempt whose rate word names another is counted here
    // (and sent on the allowed ones).
    std::optional<uint8_t> tx_antennas() const { return fw_.tx_antennas; }
    uint64_t tx_off_antenna_attempts() const { return tx_off_antenna_; }

    // ---- the PHY MIB, the PNC capture and the BF measurement ---------------------------------
    // HC_WRITE_MIB (0x22) {u16 entries (1 or more), u8 0, u8 0, then per entry
    // u16 PHY MIB entry, u16 value, u32 0}: the firmware keeps each value;
    // 0x4304 holds the receive chains' clock enables (0: off), 0xD230 the
    // PNC stage's bypass (1: bypass, 0: the PNC table in use).
    static constexpr uint16_t kPhyMibClocks = 0x4304, kPhyMibPncBypass = 0xD230;
    std::optional<uint16_t> phy_mib(uint16_t entry) const {
        auto it = phy_mib_.find(entry);
        return it == phy_mib_.end() ? std::nullopt : std::optional<uint16_t>(it->second);
    }
    // Every (entry, value) written, in order, across restarts.
    const std::vector<std::pair<uint16_t, uint16_t>>& phy_mib_writes() const { return phy_mib_log_; }

    // ---- the calibrations' MIB words and radio registers ---------------------------------------
    // HC_WRITE_MIB (0x22) and HC_READ_MIB (0x23) head {u16 count, u8 flags,
    // u8 0}. With flag 0x08: single or multiple 16-bit writes (4 + 4n bytes,
    // {u16 id, u16 value} each), 32-bit writes (4 + 6n rounded up to 4,
    // {u16 id, u32 value}), reads (4 + 2n rounded up to 4, u16 ids; a single
    // read 8 bytes). Without it: the block write (8 + 4n: u16 first id, n u32
    // values for the words from it on, u16 0) or the PNC form (4 + 8n:
    // {u16 id, u16 value, u32 0}); both are the same bytes for one entry. The
    // words live per flag space (the flag byte without 0x08); a length that
    // disagrees with the count, a count of 0 or a form the flags do not name
    // is refused (0x40). A read answers {u16 n, n values (u16 on MAC types
    // 0 and 1, u32 on 2-6), u8 status 1}; a word never written reads its
    // seeded power-on value.
    // HC_RADIO_REG (0x24) head {u8 operation, u8 count, u16 0}: 1 write, 2
    // read with 8-bit entries {kind, address, value, 0} (kinds 2 write, 3
    // read; 10 and 11 on the PHY-0 radio of MAC type 0) or 16-bit entries
    // {u16 address, u16 value, u32 0} (MAC types 2-6); 5 a masked write, 8
    // bytes, {kind 0 (14, value 0, on PHY 0), address, value, mask}: the
    // bits of the mask get the value's; 3 front-end direct control, 12 bytes
    // {u32 control word, u32 0}. A read answers {u8 0, u8 n, n values (1
    // byte on MAC types 0-1, 2 bytes on 2-6), u8 status 1}. Every answer
    // comes after the device's register time per entry (set_calib_access_ticks).
    static constexpr uint8_t kHcWriteMib = 0x22, kHcReadMib = 0x23, kHcRadioReg = 0x24;
    static constexpr uint8_t kMibFlagForm = 0x08;
    // The register time is 5 us (50 ticks) on the device; answers are
    // immediate by default until the receive path's write-pointer update
    // holds MAC access on an awake adapter (see set_calib_access_ticks).
    static constexpr uint64_t kCalibAccessTicks = 50;
    void set_calib_access_ticks(uint64_t ticks) { calib_access_ticks_ = ticks; }
    enum class MibForm { Write16, Write32, Block32, Pnc, Read };
    struct MibAccess {
        MibForm form;
        uint8_t space;  // the flag byte without 0x08
        std::vector<std::pair<uint16_t, uint32_t>> entries;  // reads: values 0
    };
    static std::optional<MibAccess> decode_mib(uint8_t id, std::span<const uint8_t> p);
    enum class RadioOp { Write8, Read8, Write16, Read16, Masked, FrontEnd };
    struct RadioAccess {
        RadioOp op;
        struct Entry {
            uint16_t address;
            uint16_t value;
            uint8_t mask;
        };
        std::vector<Entry> entries;  // front-end control: one, the word in address:value
        uint32_t control = 0;
    };
    // phy0: the radio of MAC type 0 (its own kind bytes); wide: MAC types 2-6.
    static std::optional<RadioAccess> decode_radio(std::span<const uint8_t> p, bool phy0, bool wide);
    uint32_t calib_mib(uint8_t space, uint16_t id) const;
    uint16_t radio_reg8(uint8_t address) const;
    uint16_t radio_reg16(uint16_t address) const;
    uint32_t fe_control() const { return fe_control_; }
    // Tests: a word or register as if written.
    void set_calib_mib(uint8_t space, uint16_t id, uint32_t value) { calib_mib_[uint32_t{space} << 16 | id] = value; }
    void set_radio_reg16(uint16_t address, uint16_t value) { radio16_[address] = value; }
    // The unit's seed (power-on values; default a constant per family).
    void set_unit_seed(uint64_t seed) {
        unit_seed_ = seed;
        rf_ = RfUnit(rf_seed(seed));
        tx_power_.reset();
        receiver_.reset();
    }
    // The RF's seed of a unit: the families' radios differ for the same unit seed.
    uint64_t rf_seed(uint64_t seed) const { return seed * 0x9E3779B97F4A7C15ull ^ info_.revision_nibble; }
    // ---- the TX IQ calibration's loopback and results ---------------------------------------------
    // HC_TUNE (0x9A) {u16 flags (bit 0: 2.4 GHz), u16 channel, u32 0} tunes
    // the loopback. Writing MIB 0xD200 = 2 mode + 1 (mode 1..4: I+Q, I-Q,
    // I, Q) measures the chains 0xD21B selects (bit per chain) with each
    // chain's fields of 0xD206 (9-bit phase) and 0xD207 (10-bit Q gain), its
    // LO word 0xD208 + chain, its TX gain code (radio 6/8/9; 442/654/655 on
    // Dorsel; 0x15 on Sorik) and the level 0xD205; the tone's I and Q read
    // back from 0xD220/0xD221 of flag space 4 as signed 24-bit words after
    // 64 us. HC_CALIBRATION (0xB0) {type, 0, 1, 1, ...} type 11 keeps the
    // correction pairs, type 17 the gain records; HC_UCODE_CALIBRATION
    // (0x65) is 92 bytes.
    static constexpr uint8_t kHcUcodeCalibration = 0x65, kHcTune = 0x9A, kHcCalibration = 0xB0;
    static constexpr uint64_t kLoopbackTicks = 640;
    const RfUnit& rf_unit() const { return rf_; }
    bool tx_chain_present(unsigned chain) const;
    // The calibration channels of the firmware's pair table, by entry.
    std::span<const uint16_t> txiq_channels() const;
    // The pair applied to a transmission on the channel (none: identity).
    std::optional<TxIqCorrection> txiq_applied(uint16_t channel, unsigned chain) const;
    double tx_image_rejection(uint16_t channel, unsigned chain) const;
    const std::vector<uint8_t>& txiq_pairs() const { return txiq_pairs_; }
    const std::vector<uint8_t>& txiq_gains() const { return txiq_gains_; }
    uint64_t loopback_measurements() const { return loopback_count_; }
    // Fuzzing: every answer of the calibrations' commands (0x22-0x24, 0x65,
    // 0x9A, 0xB0) passes this filter, which may change its bytes and flags.
    using AnswerFilter = std::function<void(uint8_t id, std::vector<uint8_t>& answer, uint8_t& flags)>;
    void set_calib_answer_filter(AnswerFilter f) { calib_answer_filter_ = std::move(f); }
    // Tests: the read-backs of the next measurements, in order, in place of the physics.
    void set_loopback_readbacks(std::deque<std::pair<int32_t, int32_t>> v) { loopback_readbacks_ = std::move(v); }
    // The transmitter and its power detector (Velnor and Sorik, MAC types 2
    // and 3), seeded from the unit seed: the power tables the firmware takes,
    // what each frame emits and the detector words of its TX response.
    TxPowerUnit& tx_power();
    // ---- the generic framework's TX IQ loopback (MAC type 0) -----------------------------------
    // With the test mode on (0xD217 = 1), writing 0xD200 = 2 m + 1 measures
    // the loopback's image bin of a tone through the modulator with the
    // correction AC (0xD206, phase term AC / 256) and AS (0x903E, Q gain
    // AS / 128), the firmware's probe added to AC (modes 1, 2: +, -) or to AS
    // (3, 4); the image's I and Q read back as 24-bit words, low 16 bits in
    // 0x9001 (flag space 4) and 0x9002, the high bytes in 0x9003 (I low, Q
    // high), with noise. HC_CALIBRATION {3, 0, 0, 0, five {s16 AC, s16 AS}}
    // keeps the pairs of the groups (2.4 GHz; 5 GHz 196, 48, 116, 149).
    static constexpr int kGenericTxIqProbe = 64;
    std::optional<std::pair<int16_t, int16_t>> generic_txiq_applied(uint16_t channel) const;
    double generic_tx_image_rejection(uint16_t channel) const;
    // The image rejection with a given pair on the channel (tests).
    double generic_tx_image_rejection(uint16_t channel, int ac, int as) const;
    const std::vector<uint8_t>& generic_txiq_pairs() const { return generic_txiq_pairs_; }
    // The receiver the calibrations measure (made from the unit seed on first use).
    RfReceiver& receiver();
    // A radio register as the calibrations last left it (16- and 8-bit banks).
    uint16_t radio_register16(uint16_t a) const {
        auto it = radio16_.find(a);
        return it == radio16_.end() ? 0 : it->second;
    }
    uint8_t radio_register8(uint8_t a) const {
        auto it = radio8_.find(a);
        return it == radio8_.end() ? 0 : it->second;
    }
    uint64_t unit_seed() const { return unit_seed_; }
    // ---- the LO leakage calibration's measurement and results -------------------------------------
    // Velnor and Lynt: HC_CALIB_MEASURE (0x8C) {u8 chain bits (0x04, 0x08,
    // 0x10 for chain 0, 1, 2 with a partner's bit and 0x01), u8 2, u16 0xFF,
    // u8 0x20, u8 0, u16 0, u8 0, u8 0, u16 201}, exactly 12 bytes; Feravo:
    // writing MIB 0xD200 = 1 (chain 0). Either measures the chain's carrier
    // (rfunit's LO path with the chain's gain register 6/8/9 and LO word
    // 0xD208 + chain) through the loopback: a seeded rotation and I/Q
    // cross-coupling, the chain's byte of 0xD20B as attenuation (0x20: none),
    // noise; read back as signed 24-bit words in 0xD220/0xD221 of flag space
    // 4. HC_CALIBRATION type 9 (Velnor and Lynt 504 bytes after the header,
    // Feravo 288) is the table the firmware applies at each gain code it
    // sends with: entry (nearest calibration channel of the band, low four
    // bits of the code up to 11, chain), Feravo (low four bits, power bits,
    // chain 0).
    static constexpr uint8_t kHcCalibMeasure = 0x8C, kCalibTypeLo = 9;
    const std::vector<uint8_t>& lo_table() const { return lo_table_; }
    // The setting the firmware applies to a transmission ({0, 0} without a table).
    std::pair<int, int> lo_applied(uint16_t channel, unsigned chain, uint16_t gain_code) const;
    // The carrier against the tone of such a transmission (dBc), with the
    // setting applied or with none.
    double lo_residual_dbc(uint16_t channel, unsigned chain, uint16_t gain_code, bool applied = true) const;
    // HC_PNC_TRIGGER (0xC8, MAC types 2-6) {u16 0, u16 samples, u16 samples /
    // 40, u16 mode}: with the clocks on, the three chains' noise is sampled
    // `samples` times at 20 MHz (at most kPncMaxSamples; 0 or more is
    // refused) as x = L z, L L^H the covariance set here (in LSB squared), z
    // of independent complex unit Gaussians from the seeded generator, each
    // part rounded to a signed 5-bit value (-16..15). Each sample goes as an I
    // word and a Q word (chain 0 in bits 10-14, 1 in 5-9, 2 in 0-4) in
    // NTFY_PNC (0x8B) fragments of 1024 bytes of data or more (at most 16):
    // {u8 0x10, 3 bytes 0, u8 more, u8 0, u8 fragment number, u8 0, u16 L,
    // u16 0, L bytes of data, u8 status}. With the clocks off the capture
    // fails: one notification with L = 0 and status bit 0.
    static constexpr uint8_t kNtfyPnc = 0x8B, kNtfyBf = 0xBB;
    static constexpr uint16_t kPncMaxSamples = 16384;
    using PncCovariance = std::array<std::array<std::array<double, 2>, 3>, 3>;  // [i][k] = {re, im}
    // False (nothing changed) for a matrix that is not Hermitian positive definite.
    bool set_pnc_covariance(const PncCovariance& c);
    void set_pnc_seed(uint64_t seed) { pnc_seed_ = seed; }
    const PncCovariance& pnc_covariance() const { return pnc_cov_; }
    // The data of the last capture, as sent.
    const std::vector<uint8_t>& pnc_capture() const { return pnc_capture_; }
    unsigned pnc_captures() const { return pnc_count_; }
    // HC_PNC_TABLE (0xC9) {u16 kind, u16 18, 9 u16 coefficients (bits 0-5 real,
    // 6-11 imaginary, 12-15 0)}: the table the PNC stage applies.
    std::optional<std::array<uint16_t, 9>> pnc_table() const { return pnc_table_; }
    // HC_BF_TRIGGER (0xBA, MAC types 2-6, 28 bytes): NTFY_BF (0xBB) follows
    // after the sounding, {u32 measurement count, u32 TSF low, u32 TSF high,
    // u8 receive chains 3, u8 streams 2, u8 subcarriers 56, u8 0, u16 L = 336,
    // u16 0} and L bytes: per subcarrier, chain and stream a signed byte of
    // the channel estimate's magnitude in dB relative to the mean.
    static constexpr size_t kBfHeader = 20, kBfData = 336;
    const std::vector<std::vector<uint8_t>>& bf_notifications() const { return bf_log_; }

    // ---- the firmware's receiver configuration and station table -------------------------
    // What the firmware keeps from the host's commands. A full RXON replaces the
    // context's RXON and empties its stations; the associated form changes only
    // the fields it carries; the table lives until the firmware restarts.
    struct FirmwareTables {
        std::optional<RxonView> rxon, pan_rxon;
        std::map<uint8_t, AddStaView> stations;  // by station id
        std::optional<RxonTimingView> timing;
        std::optional<ApsdView> apsd;
        std::optional<NoisyPlatformView> noisy_platform;
        std::optional<QuietView> quiet;
        std::optional<ChannelSwitchView> channel_switch;  // the last one asked for
        std::vector<ScanView> scans;                      // every scan command, in order
        // The IBSS beacon template (HC_TX_BEACON) and the awake stations of
        // the last ATIM command (HC_ATIM).
        struct Beacon {
            TxView tx;
            uint16_t template_word = 0;  // the TIM element's offset in the frame
            uint8_t template_byte = 0;   // its length
            std::vector<uint8_t> frame;
        };
        std::optional<Beacon> beacon;
        // The access-point context's (context 1) timing (HC_PAN_RXON_TIMING),
        // its beacon (an HC_TX_BEACON naming one of its stations) and the
        // time-sharing slots of HC_PAN_PARAMS {duration in TU, owner context}.
        std::optional<RxonTimingView> pan_timing;
        std::optional<Beacon> pan_beacon;
        struct PanSlot {
            uint16_t duration = 0;
            uint8_t owner = 0;
        };
        std::vector<PanSlot> pan_slots;
        std::optional<std::vector<uint8_t>> atim;
        std::optional<std::vector<uint8_t>> qos;  // the last HC_QOS_PARAMS (36 bytes)
        std::vector<QosParamsView> qos_log;       // every HC_QOS_PARAMS taken, decoded, in order
        // HC_LINK_QUALITY by station id: the rate table (16 rate words,
        // entry 0 first), its sequence (flags bits 1-3, MAC types 2-6), the
        // entries up to which MIMO rates go, the antennas of single- and
        // dual-stream rates, and the A-MPDU bounds (microseconds, frames); a
        // station added anew or removed loses it.
        struct LinkQuality {
            std::array<uint32_t, 16> rates{};
            uint8_t sequence = 0;
            uint8_t mimo_end = 0;
            uint8_t single_stream_antennas = 0, dual_stream_antennas = 0;
            uint16_t agg_time_us = 0;
            uint8_t agg_frames = 0;
        };
        std::map<uint8_t, LinkQuality> link_quality;
        // HC_RATE_SCALING (QNL) by table selector 0 and 1: per legacy rate
        // index (OFDM 6 to 54 Mbit/s, then CCK 1 to 11) its rate code, the
        // attempts at it and the index that follows them; every table taken
        // is logged in order.
        struct RateScaling {
            struct Entry {
                uint8_t code = 0, tries = 0, fallback = 0;
            };
            uint8_t selector = 0;
            std::array<Entry, 12> entries{};
        };
        std::array<std::optional<RateScaling>, 2> rate_scaling;
        std::vector<RateScaling> rate_scaling_log;
        // HC_TX_ANT_CONFIG (MAC types 2-6): the transmit antennas (bit 0 A,
        // 1 B, 2 C); none yet: every antenna.
        std::optional<uint8_t> tx_antennas;
        static std::optional<RateScaling> read_rate_scaling(std::span<const uint8_t> body);
        // An HC_LINK_QUALITY body as the firmware reads it (`sequenced`: MAC
        // types 2-6 carry the table's sequence); nothing when it is short.
        static std::optional<LinkQuality> read_link_quality(std::span<const uint8_t> body, bool sequenced);
        // Receive block-ack sessions by station id and TID, from HC_ADD_STA's
        // modify mask 0x08 (TID and starting sequence number) to 0x10: the
        // scoreboard (window start, bit n: start + n received) its BlockAcks report.
        struct RxBaSession {
            uint16_t start = 0;
            uint64_t bitmap = 0;
        };
        std::map<std::pair<uint8_t, uint8_t>, RxBaSession> rx_ba;
        // The keys the firmware holds (fwkeys.cpp).
        struct Key {
            uint16_t flags = 0;  // the command's key flags
            uint8_t cipher = 0;  // 1 WEP, 2 CCMP, 3 TKIP, 5 CKIP
            uint8_t index = 0;
            uint8_t slot = 255;
            bool own = false;  // false: the station uses the global key of `index`
            std::vector<uint8_t> key;
            uint8_t tkip_rx_tsc2 = 0;  // TKIP: the IV32 low byte of the phase-1 key
            std::array<uint16_t, 5> tkip_rx_phase1{};
        };
        struct StationKeys {
            std::optional<Key> unicast, group;
        };
        std::map<uint8_t, StationKeys> station_keys;  // by station id; valid while the station is held
        struct GlobalKey {
            uint8_t slot = 255;
            std::vector<uint8_t> key;
            uint8_t command_flags = 0;
        };
        // Key context 0 (HC_WEP_KEY) and 1 (HC_PAN_WEP_KEY), by key index.
        std::array<std::array<std::optional<GlobalKey>, 4>, 2> global_keys;
        // HC_BEACON_NOTIFICATION_THRESHOLD's count, none before one came.
        std::optional<uint32_t> beacon_miss_threshold;
        // HC_COEX_PRIORITY_TABLE as decoded (MAC types 2 to 6): the flags and
        // per envelope {first priority, second priority, entry flags}; and the
        // envelopes HC_COEX_ENVELOPE holds open, with whether the radio is theirs.
        struct CoexEntry {
            uint8_t first = 0, second = 0, flags = 0;
        };
        struct CoexTable {
            uint8_t flags = 0;
            std::array<CoexEntry, 16> entries{};
        };
        std::optional<CoexTable> coex_table;
        std::array<bool, 16> coex_open{};
        std::array<bool, 16> coex_granted{};
    };
    const FirmwareTables& firmware() const { return fw_; }
    // ---- Bluetooth coexistence (fwcoex.cpp) ------------------------------------------------
    // The Bluetooth radio beside the adapter: activities on a time line from
    // the moment it is set (start and duration in ms, a priority, repeated
    // every `repeat_ms` when non-zero). An activity that starts tells every
    // open envelope whose first priority is not above its own that the radio
    // is busy ({0, mask} in NTFY_COEX; a granted one loses it), and when the
    // last running activity ends the waiting envelopes get it ({1, mask});
    // while Bluetooth holds the radio nothing is sent (frames wait) and
    // nothing is heard.
    struct BluetoothActivity {
        uint64_t start_ms = 0, duration_ms = 0;
        uint8_t priority = 0;
        uint64_t repeat_ms = 0;
    };
    void set_bluetooth(std::vector<BluetoothActivity> timeline);
    bool bluetooth_active() const { return !bt_running_.empty(); }
    bool bluetooth_holds_radio() const;
    // A fault: the firmware never answers for the envelopes of `mask` (bit e: envelope e).
    void set_coex_withheld(uint32_t mask) { coex_withheld_ = mask; }
    // Every NTFY_COEX sent: {time, state (1 RF active, 0 RF busy), envelope mask}.
    struct CoexNotice {
        uint64_t time;
        uint32_t state, mask;
    };
    const std::vector<CoexNotice>& coex_notifications() const { return coex_log_; }
    // The key slots the firmware has: 8 on MAC types 0 and 1, 16 on the others.
    size_t key_slots() const;
    // The keys of a station the firmware holds (nullptr for none).
    const FirmwareTables::StationKeys* station_keys(uint8_t id) const;
    // The firmware's ciphers (fwciphers.cpp; x86-64 only, ciphers_built()):
    // protected frames go on the air encrypted and are decrypted from it
    // under a held key. Tests make the receiver report every protected frame
    // not decrypted, or its decryption failed.
    static bool ciphers_built();
    enum class RxDecrypt { Normal, NotDecrypted, Failed };
    void set_rx_decrypt(RxDecrypt mode) { rx_decrypt_ = mode; }
    // The station at this address is refused (add-station status 4).
    void refuse_station(const std::array<uint8_t, 6>& mac) { refused_macs_.push_back(mac); }
    // Stations the table holds at most (default: the family's count).
    void set_station_capacity(size_t n) { station_capacity_ = n; }
    size_t station_slots() const;
    // The scan command's answer: its status word (1 accepted).
    void set_scan_status(uint32_t status) { scan_status_ = status; }
    // A channel switch is carried out this long after its command (default
    // 10 ms); then NTFY_CHANNEL_SWITCH {u16 band (1 = 2.4 GHz), u16 channel,
    // u32 status} follows, and with status 0 the firmware's RXON is on the
    // new channel.
    static constexpr uint64_t kChannelSwitchDelay = 100000;
    void set_switch_status(uint32_t status) { switch_status_ = status; }
    void set_switch_delay(uint64_t delay) { switch_delay_ = delay; }
    // What the radio sent, when it went out, at its channel's centre
    // frequency: the scan's probe requests (see the scan run below).
    struct AirFrame {
        uint64_t time = 0;
        uint16_t mhz = 0;
        uint8_t rate_500k = 0;
        std::vector<uint8_t> frame;
    };
    const std::vector<AirFrame>& air_log() const { return air_; }
    // The channel centre of a channel number: band 0 is 2.4 GHz, band 1 the
    // 5 GHz band with the 4.9 GHz channels 183 to 196.
    static uint16_t channel_mhz(bool band24, uint16_t channel);
    // The next `times` commands with this id are answered with the refused
    // flag (0x40 in the response header) and change nothing.
    void refuse_command(uint8_t id, unsigned times = 1) { refusals_[id] += times; }

    // ---- an independent BSS and the firmware's statistics ----------------------------------
    // While the firmware's RXON is an associated one of device type 4 and it
    // holds a beacon template and a timing, it sends the template at every
    // target beacon transmission time of its TSF (set by HC_RXON_TIMING, in
    // microseconds), the beacon's timestamp field carrying the TSF, and
    // reports each with NTFY_BEACON {its TX response, TSF low, TSF high, 1}.
    unsigned beacons_sent() const { return beacons_; }
    uint64_t tsf() const;
    // A TSF in the firmware's beacon-time form (beacons since TSF 0 above the
    // microseconds into the interval, the family's split) under the RXON
    // timing's interval; without a timing, its low word.
    uint32_t beacon_time_of(uint64_t tsf) const;
    // The IBSS power save's awake-state word, as the firmware reports it.
    void who_is_awake(uint32_t state);
    // The counters NTFY_STATISTICS reports, in the family-independent layout
    // (120 words; the family's wire form carries what it has of them). The
    // firmware writes word 0: its RXON's channel in bits 16-31, bit 1 on
    // 2.4 GHz, bit 0 when it cleared its counters since the last report (a
    // restarted firmware's first report, or send_statistics(true)). Three
    // words are its own air counters, from its start, unless a test sets
    // them: word 4 (byte 16) the frames it took into the receive ring with a
    // good FCS at OFDM or HT rates, word 24 (byte 96) those at CCK rates, and
    // word 108 (byte 432) the time frames of any station held its channel
    // (heard above the sensitivity, whoever they were for), in slots of its
    // RXON's slot time (9 us with the short-slot flag, else 20 us).
    static constexpr unsigned kStatsWordRxOfdm = 4, kStatsWordRxCck = 24, kStatsWordBusySlots = 108;
    void set_statistics_word(unsigned word, uint32_t value);
    void send_statistics(bool cleared = false);

    // ---- the access-point context (fwpan.cpp) -------------------------------------------
    // Context 1 keeps its own TSF, set by HC_PAN_RXON_TIMING (the same 20
    // bytes as HC_RXON_TIMING: time stamp, interval in TU, DTIM period at
    // byte 18). While its RXON is associated (filter 0x20) and it holds a
    // timing with an interval and a beacon, the firmware sends the beacon at
    // every target beacon transmission time (a multiple of the interval x
    // 1024 us of that TSF), on the context's channel and band at the
    // beacon's rate, the timestamp field carrying the TSF at transmission
    // and the TIM element's DTIM count (at its offset + 2) counting down
    // from the period to 0, 0 at the TBTTs that are multiples of the period
    // (the rest of the host's element kept); each beacon is reported with
    // NTFY_BEACON as the IBSS's are. None goes while a scan or a measurement
    // holds the radio, or Bluetooth does.
    // Time-sharing: with HC_PAN_PARAMS of two slots or more naming both
    // contexts, and both contexts' RXONs associated, the slots follow each
    // other in their order from the PAN TSF's multiples of their sum; each
    // context's frames leave only in its own slots: a frame fetched in the
    // other's waits there, holding the transmitter, and a beacon due in the
    // station's slot goes at the start of the PAN's next one. Frames to the
    // PAN's stations (HC_ADD_STA flag 0x2000) go on the PAN's channel. On
    // another channel than the station's, the PAN's slot takes the radio
    // there: the station's context hears nothing of the medium meanwhile,
    // and its BSS's beacons due then are neither expected nor missed.
    // The PAN's stations' power save, as the hardware keeps it: a data or
    // management frame the PAN context takes from one of its stations with
    // the Power Management bit set marks the station asleep (station flag
    // 0x100); only the host wakes it (an HC_ADD_STA modify clearing the
    // flag under its mask). A frame fetched for a sleeping station is held,
    // its queue waiting behind it while the others go, until the host lets
    // frames out (a modify with mask 0x20: its count at byte 88, one frame
    // each) or wakes the station; unanswered, a frame let out fails as any
    // other after its retry limit. A flush fails a held frame.
    static constexpr uint32_t kStationAsleep = 0x100;
    bool pan_station_asleep(uint8_t id) const;
    struct PanBeaconTx {
        uint64_t time = 0;  // simulated
        uint64_t tsf = 0;   // the timestamp it carried
        uint8_t dtim_count = 0;
    };
    const std::vector<PanBeaconTx>& pan_beacons() const { return pan_beacons_; }
    uint64_t pan_tsf() const;
    // The context whose slot it is now (0 station, 1 PAN), none without time-sharing.
    std::optional<uint8_t> pan_slot_owner() const;

    // ---- the BSS's beacons ------------------------------------------------------------
    // While its RXON is an associated one of a station (device type 3) and
    // it holds a timing, the firmware watches its BSS's beacons (a beacon
    // from the RXON's BSSID on its channel): half an interval past each
    // target beacon transmission time of its TSF it expects one, and when
    // none came since the last look that is a miss; a beacon ends the run of
    // misses. From the count HC_BEACON_NOTIFICATION_THRESHOLD (0xA3, a u32,
    // sent as it is by every family) sets, kDefaultBeaconMissThreshold until
    // one comes, each miss is reported: NTFY_MISSED_BEACONS (0xA2) {u32
    // consecutive misses, u32 misses, u32 beacons expected, u32 beacons
    // received}, the last three counted since the watch began (a new RXON
    // link, BSSID, channel or interval begins it again).
    static constexpr uint32_t kDefaultBeaconMissThreshold = 10;
    static constexpr uint8_t kNtfyMissedBeacons = 0xA2;
    uint32_t consecutive_missed_beacons() const { return beacon_watch_ ? beacon_watch_->consecutive : 0; }
    // The bodies of the missed-beacons notifications sent, in order.
    const std::vector<std::vector<uint8_t>>& missed_beacon_notifications() const { return missed_beacon_log_; }

    // ---- the firmware's start and its faults ------------------------------------------
    // When the processor is released with well-formed instruction and data
    // images of this family in its memories, the firmware starts and sends the
    // alive notification {version, image type, log addresses, time stamp,
    // status} after kAliveDelay. A bad or missing image never comes alive.
    static constexpr uint64_t kAliveDelay = 2000;  // 200 us
    // Status word of the alive (bit 0 set: started correctly).
    void set_alive_status(uint32_t status) { alive_status_ = status; }
    // The firmware starts but never sends its alive.
    void set_alive_withheld(bool on) { alive_withheld_ = on; }
    unsigned alives_sent() const { return alives_; }
    unsigned boot_failures() const { return boot_failures_; }
    bool firmware_running() const { return firmware_running_; }
    // Firmware error (cause 25): the firmware writes its error and event logs
    // (a default entry when a test has not set them) and stops.
    void firmware_error();
    // Hardware error (cause 29).
    void hardware_error();

    // ---- sleep ---------------------------------------------------------------------
    // Power save, as the firmware's power table turns it on (HC_POWER_TABLE
    // flags bit 0; a table without it keeps the adapter awake): while its
    // processor runs, the adapter falls asleep after kSleepAfter without
    // work while no MAC access is requested (register 0x054 bit 0, 0x024
    // reports the MAC going to sleep), and not before the table's receive
    // and transmit data time-outs since the last data frame it received or
    // sent. Asleep it fetches no write pointer (written without MAC access).
    // A MAC-access request wakes it after kWakeDelay and raises the wake-up
    // cause (bit 1). Families with shadow write pointers take those at any
    // time, without MAC access; asleep, such a write wakes the adapter at
    // once and without the wake-up cause. Associated with a timing, it
    // sleeps between beacons: it wakes at the target time of each beacon it
    // listens to, the table's first sleep interval in DTIM periods apart (the
    // DTIM period of the BSS's last beacon), and falls asleep again. Its
    // receiver stays on while the MAC sleeps (the air's access points keep
    // no frames for a sleeping station): a frame it takes wakes it.
    static constexpr uint64_t kSleepAfter = 1000;  // 100 us
    static constexpr uint64_t kWakeDelay = 300;    // 30 us
    // Forces the firmware's power-save state, as a power table would set it.
    void set_power_save(bool on);
    bool power_save() const { return power_save_; }
    bool asleep() const { return asleep_; }
    unsigned sleeps() const { return sleeps_; }
    unsigned mac_access_wakes() const { return mac_access_wakes_; }  // wake-ups a request started
    unsigned beacon_wakes() const { return beacon_wakes_; }          // wake-ups for a beacon
    // Periodic receive interrupt (register 0x005): a delay value d other than
    // 0 and 0xFF raises cause 28 d x kPeriodicRxUnit after it is written.
    static constexpr uint64_t kPeriodicRxUnit = 320;  // 32 us

    // ---- the running firmware's state and the management engine -------------------------
    // Register 0x048 counts the firmware's activity while it runs (one step per
    // kActivityStep); frozen, it holds its value.
    static constexpr uint64_t kActivityStep = 1000;  // 100 us
    void set_activity_frozen(bool on);
    // The card state the firmware keeps from the last HC_CARD_STATE (0xA0).
    uint32_t card_state() const { return card_state_; }
    unsigned card_state_commands() const { return card_state_commands_; }
    // The firmware never answers commands of this id (-1: answers every id).
    void set_withhold_command(int id) { withhold_id_ = id; }
    // The firmware never answers the next command of this id (-1: none).
    void set_withhold_next(int id) { withhold_next_id_ = id; }
    // The answer to this command id says it carries its header only (a broken
    // firmware): the length word counts 4 bytes, the answer's bytes follow anyway.
    void set_header_only_answer(int id) { header_only_id_ = id; }
    // The firmware reports an error: NTFY_NIC_ERROR with five body words.
    void nic_error(const uint32_t (&words)[5]);
    // The management engine of MAC types 1 to 5 (platform/engine): register
    // 0x000 bits 22, 25 and 27, the host's request in 0x088, the message
    // channel's registers 0x074-0x088 and its rings, its interrupt enable
    // 0x080 and cause 30. By default it does not hold the NIC. Null on the
    // other families.
    using EngineHandover = eng::EngineHandover;
    static constexpr uint64_t kEngineWake = eng::Engine::kWake;                     // 50 us from bit 27 to its answer
    static constexpr uint64_t kEngineHandoverLater = eng::Engine::kHandoverLater;  // 3 s
    eng::Engine* engine() { return engine_.get(); }
    void set_engine_holds(bool holds, EngineHandover how = EngineHandover::Never,
                          uint64_t later = kEngineHandoverLater) {
        if (engine_) engine_->set_holds(holds, how, later);
    }
    bool engine_holds() const { return engine_ && engine_->holds(); }
    bool engine_awake() const { return engine_ && engine_->awake(); }
    unsigned engine_requests() const { return engine_ ? engine_->requests() : 0; }
    bool host_owns_nic() const { return has_engine() && (regs_[0] & kHostOwns) != 0; }

    // ---- the radio: switch, software radio, temperature, LED, power commands ------------
    // The card state the firmware reports in NTFY_CARD_STATE (0xA1, one word):
    // bit 0 the hardware switch off, bit 1 the software radio off, bit 2 the
    // critical temperature, bit 4 the radio switches in place (settable).
    // The switch is reported as it moves (and shows in the alive's status
    // bit 1); a software off (GP1 0x054 bit 1) when HC_CARD_STATE arrives or at
    // the next wake, a software on at the next wake; the critical temperature
    // as the die reaches it, its end at the first CT-kill exit tick (GP1 bit 3
    // toggled) below the exit temperature.
    void set_radio_switch_off(bool off);
    void set_in_place_radio(bool on) { in_place_radio_ = on; }
    // The firmware does not report software radio changes (a firmware that
    // missed them); reported again when cleared.
    void set_card_state_silent(bool on) { card_state_silent_ = on; }
    uint32_t reported_card_state() const { return reported_card_state_; }
    unsigned card_state_notifications() const { return card_state_notifications_; }
    // Die temperature in kelvin, set or ramped one kelvin per `step` of device time.
    // The critical temperature and the one below which the exit tick ends it:
    // those of the last HC_CT_KILL_CONFIG (0xA4: u32 exit, u32 0, u32 enter)
    // in the unit the family reads them: the exit word in kelvin on MAC type
    // 4, in degrees Celsius elsewhere; the enter word, the sensor's reading,
    // in degrees Celsius except on MAC types 1 and 3 (sensor counts, which
    // this firmware cannot compare). A word of 0, with bit 31 set (no
    // calibration result), in counts, or outside 273-423 K keeps the
    // firmware's own, as does MAC type 0, which has no such command.
    static constexpr uint32_t kCtKillKelvin = 387, kCtKillExitKelvin = 367;
    uint32_t ct_kill_enter() const;
    uint32_t ct_kill_exit() const;
    void set_temperature(uint32_t kelvin);
    void ramp_temperature(uint32_t to_kelvin, uint64_t step);
    uint32_t temperature() const { return temperature_; }
    unsigned ct_kill_exit_ticks() const { return ct_kill_ticks_; }
    // NTFY_STATISTICS (0x9D, 240 bytes on MAC type 0, else 480; the counters
    // set_statistics_word set) after each HC_STATISTICS and, while the
    // firmware runs, on its own period: once a beacon interval while its
    // RXON is associated and it holds a timing. A period other than 0 set
    // here replaces the firmware's.
    void set_statistics_period(uint64_t period);
    unsigned statistics_sent() const { return statistics_sent_; }
    // Who drives the LED and whether it is lit: the register 0x094 with bit 5
    // set drives it (0x78 lit, 0x38 dark); with bit 5 clear the firmware does,
    // as its last HC_LEDS says.
    struct LedStep {
        uint64_t time = 0;
        bool register_drives = false;
        bool lit = false;                    // register steps
        uint32_t interval = 0;               // HC_LEDS steps (us)
        uint8_t id = 0, off = 0, on = 0;
        bool command = false;                // an HC_LEDS, not a register write
    };
    const std::vector<LedStep>& led_timeline() const { return led_; }
    // The last of each power command the firmware decoded.
    struct PowerTableView {
        uint16_t flags = 0;
        uint8_t keep_alive_seconds = 0, debug = 0;
        uint32_t rx_timeout = 0, tx_timeout = 0;
        std::array<uint32_t, 5> sleep{};
        std::optional<uint32_t> keep_alive_beacons;  // not in the 32-byte form
    };
    struct CtKillView {
        uint32_t exit = 0, reserved = 0, enter = 0;
    };
    struct WowlanPattern {
        std::vector<uint8_t> mask, pattern;  // mask-size and length bytes
        uint8_t mask_size = 0, length = 0;
    };
    struct WowlanPatternsView {
        std::array<WowlanPattern, 5> slots{};
        uint32_t count = 0;
        // The patterns the firmware matches: the first `count` slots.
        std::vector<WowlanPattern> used() const;
    };
    const std::optional<PowerTableView>& power_table() const { return power_table_; }
    unsigned power_tables() const { return power_tables_; }
    const std::optional<CtKillView>& ct_kill_config() const { return ct_kill_; }
    const std::optional<WowlanPatternsView>& wowlan_patterns() const { return wowlan_patterns_; }
    const std::optional<uint32_t>& wakeup_filter() const { return wakeup_filter_; }

    // ---- inspection, without side effects --------------------------------------------
    uint32_t reg(uint32_t offset) const;
    uint8_t pci_byte(uint32_t offset) const { return pci_[offset]; }
    uint32_t pci_dword(uint32_t offset) const;
    uint32_t prph(uint32_t address) const;
    std::vector<uint8_t> memory(uint32_t address, size_t length) const;
    uint32_t memory32(uint32_t address) const;
    bool clock_ready() const;
    bool processor_running() const { return (reg020_ & 0x1) == 0; }
    bool master_stopped() const;
    bool on_main_power() const;
    unsigned soft_resets() const { return soft_resets_; }
    unsigned mac_access_violations() const { return mac_violations_; }
    // Periphery bit-26 pulses of register 0x300C (NVM and reset sequences).
    unsigned prph_300c_pulses() const { return pulses_300c_; }

    // ---- test setup -------------------------------------------------------------------
    void set_reg(uint32_t offset, uint32_t value);
    void write_memory(uint32_t address, const std::vector<uint8_t>& bytes);
    void write_memory32(uint32_t address, const std::vector<uint32_t>& words);
    // PCI configuration reads and writes end after this many bytes (short transfer).
    void set_pci_limit(ULONG bytes) { pci_limit_ = bytes; }
    void set_pci_byte(uint32_t offset, uint8_t value) { pci_[offset] = value; }
    // The MAC stays asleep: MAC access is never granted.
    void set_mac_asleep(bool on) { mac_asleep_ = on; }
    // The clock never reports ready / bus master never reports stopped.
    void set_clock_stuck(bool on) { clock_stuck_ = on; }
    void set_stop_master_stuck(bool on) { stop_master_stuck_ = on; }
    // The NVM semaphore (register 0x000 bit 21) is held by the device's other owner.
    void set_semaphore_held_by_other(bool on);
    // NVM word accesses (writes of 0x02C), and those started while the
    // processor ran above passive level: what a bus analyser beside a kernel
    // debugger would show.
    unsigned nvm_accesses() const { return nvm_accesses_; }
    unsigned nvm_accesses_at_raised_irql() const { return nvm_raised_irql_; }
    // Firmware logs in data memory: error log {count, 7-word entries}; event
    // log {count, mode, two words, entries of 2 (mode 0) or 3 words}.
    void set_error_log(uint32_t count, const std::vector<uint32_t>& entry_words);
    void set_event_log(uint32_t count, uint32_t mode, const std::vector<uint32_t>& entry_words);
    Nvm& nvm() { return nvm_; }

    // ---- what was loaded --------------------------------------------------------------
    struct Load {
        bool boot;                // the boot loader was armed with it
        uint32_t device_address;  // section loads: where it went
        std::vector<uint8_t> bytes;
    };
    const std::vector<Load>& loads() const { return loads_; }
    unsigned dma_faults() const { return dma_faults_; }

    // ---- register trace ------------------------------------------------------------------
    struct Access {
        bool write;
        bool periphery;
        uint32_t offset;
        uint32_t value;
    };
    void trace_accesses(bool on) { tracing_ = on; }
    const std::vector<Access>& accesses() const { return accesses_; }
    void clear_accesses() { accesses_.clear(); }

private:
    static constexpr uint32_t kHostOwns = 0x400000;     // register 0x000 bit 22
    static constexpr uint32_t kEngineReady = 0x2000000;  // bit 25
    bool has_engine() const { return info_.mac_type >= 1 && info_.mac_type <= 5; }
    uint32_t activity() const;
    void settle_activity();  // before the firmware starts, stops or is frozen
    void keep_command_state(uint8_t id, const std::vector<uint8_t>& payload);
    friend class eng::Engine;
    uint32_t read_low(uint32_t offset);
    void write_low(uint32_t offset, uint32_t value);
    uint32_t read_high(uint32_t offset);
    void write_high(uint32_t offset, uint32_t value);
    void check_mac_access(uint32_t offset, bool write);
    bool mac_ready() const;
    bool ict_active() const;
    uint32_t prph_read(uint32_t address);
    void prph_write(uint32_t address, uint32_t size, uint32_t value);
    bool mem_slot(uint32_t address, uint8_t** p);
    uint32_t mem_read32(uint32_t address);
    void mem_write32(uint32_t address, uint32_t value);
    void soft_reset();
    void start_tvk_dma();
    void start_qnl_dma();
    void finish_dma(uint32_t device_address, std::vector<std::pair<uint64_t, uint32_t>> chunks,
                    bool interrupt, bool tvk);
    void init_pci();
    void update_interrupt();
    void consume_tx(uint32_t queue);
    void follow_scheduler_read_ptr(uint32_t queue);
    bool tx_ring_base(uint32_t queue, uint64_t& ring);
    // `report` false: a read ahead, whose faults the read proper reports.
    bool read_tfd(uint32_t queue, uint32_t index, uint64_t ring, Frame& f, std::vector<uint8_t>& bytes,
                  bool report = true);
    void answer_command(uint32_t queue, const Frame& f, const std::vector<uint8_t>& bytes);
    void flush_queues(uint32_t mask);
    // Transmit (txair.cpp).
    void tx_kick();
    void tx_transmit(uint32_t queue);
    void tx_finished(uint64_t generation);
    void tx_abort(uint32_t mask);
    void firmware_tx(Frame& f, size_t fetched);
    bool fetch_frame(uint32_t queue, uint32_t index, uint64_t ring, Frame& f);
    size_t bytes_to_fetch(const TxView& t) const;
    uint32_t schedule_attempts(Frame& f);
    void tx_start(uint32_t queue, std::vector<Frame> batch);
    void tx_go(uint32_t queue, std::vector<Frame> batch);  // held for power save, waits for its slot, or starts
    // Power save: the frame a queue holds for a sleeping station, the frames the host let out per station.
    std::map<uint32_t, std::vector<Frame>> ps_held_;
    std::map<uint8_t, uint32_t> ps_released_;
    bool ps_waits(const Frame& f) const;  // for a sleeping station with nothing let out
    void ps_let_out(const Frame& f);       // goes: a release for its sleeping station counted off
    void pan_client_heard(const AirRx& rx);
    bool pan_hears(const air::Frame& f) const;  // a frame of the medium for the PAN's context
    std::optional<uint8_t> pan_slot_owner_at(uint64_t time) const;
    bool station_away_at(uint64_t time) const;  // the radio on the PAN's channel in its slot
    // The context of a frame (1 when its station is one of the PAN's) and its RXON.
    uint8_t frame_context(const Frame& f) const;
    const std::optional<RxonView>& frame_rxon(const Frame& f) const;
    PhyRate attempt_phy_rate(const Frame& f, unsigned attempt, const PhyMedium& m) const;
    bool answered(const std::vector<uint8_t>& frame) const;
    std::vector<uint8_t> rate_chain(const TxView& t) const;
    // Encrypts a protected frame as its command says (false: a command the cipher cannot take).
    bool tx_protect(Frame& f);
    // Decrypts a protected frame in place: its receive status bits (0 for a
    // frame not protected), in the 0xC1 notification's raw form when `raw`.
    uint32_t rx_unprotect(std::vector<uint8_t>& frame, bool pan, bool raw);
    const FirmwareTables::GlobalKey* rx_global_key(bool pan, uint8_t index) const;
    void keep_tx_command(uint8_t id, const std::vector<uint8_t>& payload);
    void tx_scheduler_written(uint32_t address);
    void tx_on_medium(const AirTx& a, uint16_t channel, bool band24);
    const air::Station* air_station() const;  // the radio on the medium (airscan.cpp)
    void tx_ack_heard(const air::Frame& ack);  // an ACK on the air: the attempt on the air may be answered
    bool tx_bar_answer_heard(const air::Frame& f);  // a BlockAck that answers the BlockAckReq on the air
    void processor_released();
    void firmware_start();
    // Applies a host command to the firmware's tables: the response payload and flags.
    void firmware_command(const Command& c, std::vector<uint8_t>& answer, uint8_t& flags);
    // Keys (fwkeys.cpp): false when the command's key cannot be taken.
    bool station_key_acceptable(const AddStaView& v) const;
    void station_key_command(uint8_t id, const AddStaView& v, bool added);
    bool global_key_command(uint8_t id, std::span<const uint8_t> payload);
    bool aggregating(uint32_t queue) const;
    void read_frame(Frame& f, const std::vector<uint8_t>& bytes);
    // With `start`, the u16 behind the status words is that window start.
    void report_frames(uint32_t queue, const std::vector<Frame*>& batch, std::optional<uint16_t> start = {});
    bool rx_place();
    void rx_flush();
    void rx_schedule_close();
    void note_activity();
    void sleep_check();
    void schedule_sleep_check(uint64_t at);
    void note_data(bool received);  // a data frame received or sent: the data time-outs begin
    void schedule_beacon_wake();
    void wake();
    void periodic_rx(uint8_t value);
    void write_ict(uint32_t causes);
    void signal();
    void trace(bool write, bool periphery, uint32_t offset, uint32_t value);
    // Channel-status idle bits of the image loader's channel (Tarvik and later
    // families at 0x1EB0, QNL at 0xE90), and the transmit channels' idle bits.
    static constexpr uint32_t kTvkLoadIdle = 0x2000000, kQnlLoadIdle = 0x40400000;
    uint32_t tx_channels_idle(uint32_t loaderBits) const;
    // The radio part (radio.cpp).
    // True for a statistics request; an unreadable command gets the refused flag.
    bool keep_radio_command(uint8_t id, const std::vector<uint8_t>& payload, uint8_t& flags);
    void radio_gp1_changed(uint32_t before);
    void radio_woken();
    void radio_led_register(uint32_t value);
    void report_card_state();
    void ramp_step(uint32_t to, uint64_t step, uint64_t generation);
    void statistics_after_command();
    void schedule_statistics(uint64_t generation);
    void statistics_update();  // after each command: the firmware's period may have changed
    uint64_t statistics_interval() const {
        return statistics_period_ != 0 ? statistics_period_ : firmware_statistics_period_;
    }

    Config config_;
    FamilyInfo info_;
    NDIS_HANDLE handle_ = nullptr;
    std::shared_ptr<bool> alive_;
    // Bluetooth coexistence.
    bool coex_command(uint8_t id, std::span<const uint8_t> p);
    uint8_t coex_priority(size_t envelope) const;
    void coex_notify(uint32_t state, uint32_t mask);
    void coex_answer(size_t envelope);
    void bluetooth_begin(size_t index, uint64_t generation);
    void bluetooth_end(uint8_t priority, uint64_t generation);
    std::optional<uint8_t> bluetooth_priority() const;
    std::vector<BluetoothActivity> bt_timeline_;
    std::vector<uint8_t> bt_running_;  // the priorities of the activities running
    uint64_t bt_generation_ = 0;
    std::vector<CoexNotice> coex_log_;
    uint32_t coex_withheld_ = 0;

    std::vector<uint8_t> pci_;
    ULONG pci_limit_ = kPciConfigBytes;
    // The resource list NDIS hands over, written at the OS's public offsets
    // (not through the driver's declaration, which it checks).
    alignas(8) uint8_t resources_[8 + 2 * 20] = {};

    std::vector<uint32_t> regs_;  // plain storage, one per dword of the window
    uint32_t revision_ = 0;
    uint32_t reg020_ = 0x1;
    uint32_t reg024_ = 0;
    uint64_t clock_ready_at_ = 0;
    uint64_t master_stop_at_ = 0;
    bool main_power_ = true;
    bool power_target_main_ = true;
    uint64_t power_switch_at_ = 0;
    bool mac_asleep_ = false, clock_stuck_ = false, stop_master_stuck_ = false;
    bool removed_ = false;
    bool semaphore_other_ = false;
    unsigned nvm_accesses_ = 0;
    unsigned nvm_raised_irql_ = 0;
    unsigned soft_resets_ = 0, mac_violations_ = 0, pulses_300c_ = 0, dma_faults_ = 0;

    // memory and periphery access registers
    uint32_t mem_read_addr_ = 0, mem_write_addr_ = 0;
    uint32_t prph_read_addr_ = 0, prph_write_addr_ = 0;
    std::vector<uint8_t> inst_, data_;
    // Periphery dwords by address (20 bits), in pages made on their first
    // write: a dword never written reads as its reset value.
    static constexpr uint32_t kPrphPageShift = 12, kPrphPages = (1u << 20) >> kPrphPageShift;
    std::array<std::unique_ptr<uint32_t[]>, kPrphPages> prph_;

    Nvm nvm_;
    std::vector<Load> loads_;

    std::vector<Command> commands_;
    FirmwareTables fw_;
    std::vector<std::array<uint8_t, 6>> refused_macs_;
    std::optional<size_t> station_capacity_;
    std::map<uint8_t, unsigned> refusals_;
    uint32_t scan_status_ = 1;
    uint32_t switch_status_ = 0;
    uint64_t switch_delay_ = kChannelSwitchDelay;
    std::vector<AirFrame> air_;
    // The air and the scan run (airscan.cpp).
    struct AirPort;
    std::shared_ptr<AirPort> air_port_;
    air::Medium* medium_ = nullptr;
    // A frame the radio sends: into air_log() and, attached, onto the medium.
    void radio_send(uint16_t channel, bool band24, uint8_t rate_500k, std::vector<uint8_t> frame);
    // The receiver as block-ack recipient (rxblockack.cpp): sessions from
    // the station command, the members of an A-MPDU gathered, and the
    // BlockAck SIFS after a session's A-MPDU or BlockAckReq.
    void rx_ba_station_command(const AddStaView& command);
    bool rx_ampdu_member(const AirRx& rx);
    void rx_ba_answer(const AirRx& rx);
    std::vector<AirRx> rx_ampdu_;  // the members of the A-MPDU being heard
    uint32_t rx_ampdu_reference_ = 0;
    struct ScanRun {
        ScanView scan;
        bool band24 = true;
        uint32_t filter = 0;
        size_t entry = 0;        // the entry it is on
        bool listening = false;  // tuned to the entry's channel
        uint8_t probes = 0;
        uint16_t heard = 0, passed = 0;
        unsigned done = 0;       // entries scanned to their end
        uint16_t last_channel = 0;
        bool ending = false;     // stopped: tuning back to the RXON channel
    };
    struct MeasureEntry {
        uint32_t duration_us = 0;
        uint8_t channel = 0, flags = 0;
    };
    struct MeasureCommand {
        uint8_t slot = 0;
        uint32_t start = 0;  // beacon time, 0 at once
        bool band24 = false;
        uint8_t rate_500k = 12;
        std::vector<MeasureEntry> entries;
        std::vector<uint8_t> frame;
    };
    struct MeasureRun {
        MeasureCommand command;
        size_t entry = 0;
        bool listening = false;
        uint64_t listen_start_tsf = 0;
        uint64_t busy_us = 0;
        std::array<uint64_t, 8> rpi_us{};
        uint32_t frames = 0;
        uint8_t map = 0;
    };
    std::optional<std::array<int8_t, 2>> hd_thresholds_;
    uint64_t tx_off_antenna_ = 0;
    void note_attempt_antennas(uint32_t rate_word);
    std::deque<MeasureCommand> measure_held_;  // accepted, not started
    std::optional<MeasureRun> measure_run_;
    uint64_t measure_generation_ = 0;
    std::vector<std::vector<uint8_t>> measure_log_;
    std::map<uint16_t, uint16_t> phy_mib_;
    std::vector<std::pair<uint16_t, uint16_t>> phy_mib_log_;
    PncCovariance pnc_cov_{{{{{{20, 0}}, {{6, 3}}, {{2, -1}}}},
                            {{{{6, -3}}, {{16, 0}}, {{4, 2}}}},
                            {{{{2, 1}}, {{4, -2}}, {{12, 0}}}}}};
    uint64_t pnc_seed_ = 0x5EED0050;
    uint64_t pnc_generation_ = 0;
    unsigned pnc_count_ = 0, bf_count_ = 0;
    std::vector<uint8_t> pnc_capture_;
    std::optional<std::array<uint16_t, 9>> pnc_table_;
    std::vector<std::vector<uint8_t>> bf_log_;
    bool write_mib_command(std::span<const uint8_t> p);
    bool read_mib_command(std::span<const uint8_t> p, std::vector<uint8_t>& answer);
    bool radio_reg_command(std::span<const uint8_t> p, std::vector<uint8_t>& answer);
    bool tune_command(std::span<const uint8_t> p);
    bool calibration_command(std::span<const uint8_t> p);
    void loopback_measure(uint32_t word);
    bool generic_calibration_command(std::span<const uint8_t> p);
    void generic_loopback_measure(uint32_t word);
    void store_generic_reading(uint32_t x, uint32_t y);
    std::vector<uint8_t> generic_txiq_pairs_;  // the five pairs behind the header
    bool lo_measure_command(std::span<const uint8_t> p);
    void lo_measure(unsigned chain);
    double tx_gain_db(unsigned chain) const;
    uint32_t power_on_value(uint32_t bank, uint32_t address, uint32_t mask) const;
    std::map<uint32_t, uint32_t> calib_mib_;  // (space << 16 | id)
    std::map<uint8_t, uint8_t> radio8_;
    std::map<uint16_t, uint16_t> radio16_;
    uint32_t fe_control_ = 0;
    uint64_t unit_seed_ = 0x57AB0071;
    RfUnit rf_{rf_seed(0x57AB0071)};
    uint16_t calib_channel_ = 1;
    Band calib_band_ = Band::B24;
    std::vector<uint8_t> txiq_pairs_, txiq_gains_;  // the bodies behind the header
    uint64_t loopback_count_ = 0;
    std::vector<uint8_t> lo_table_;
    std::deque<std::pair<int32_t, int32_t>> loopback_readbacks_;
    AnswerFilter calib_answer_filter_;
    std::unique_ptr<TxPowerUnit> tx_power_;
    void tx_power_response(const Frame& frame, std::vector<uint8_t>& response);
    std::unique_ptr<RfReceiver> receiver_;
    // The receiver's commands: the firmware-run calibration, a calibration
    // result sent back, the sensitivity table (rfreceiver hook, fwcalib.cpp).
    void receiver_command(uint8_t id, const std::vector<uint8_t>& payload, uint8_t& flags);
    void receiver_gain_codes();  // the radio's gain registers into the receiver's chains
    // The answer of the command being handled waits this long (device time);
    // later answers never overtake it.
    uint64_t answer_delay_ = 0;
    uint64_t answers_busy_until_ = 0;
    uint64_t calib_access_ticks_ = 0;
    bool pnc_trigger_command(std::span<const uint8_t> p);
    bool pnc_table_command(std::span<const uint8_t> p);
    bool bf_trigger_command(std::span<const uint8_t> p);
    void pnc_send_fragments(uint64_t generation, size_t offset, uint8_t number);
    bool measure_command(Dialect d, std::span<const uint8_t> p);
    void measure_abort_command(std::span<const uint8_t> p);
    void measure_next();
    void measure_tune(uint64_t generation);
    void measure_listen_end(uint64_t generation);
    void measure_finish();
    void measure_notify(std::vector<uint8_t> body);
    std::vector<uint8_t> measure_result(bool early);
    // A frame on the air while a measurement runs: counted when it is on the
    // entry's channel; true when the receiver then takes it.
    bool measure_heard(const AirRx& rx, bool band24);
    std::optional<ScanRun> scan_run_;
    uint64_t scan_generation_ = 0;  // an abort or restart drops what the run scheduled
    bool scan_abort_ignored_ = false;
    std::vector<ScanNotification> scan_log_;
    void scan_start(const ScanView& scan);
    void scan_tune(uint64_t generation);
    void scan_dwell_end(uint64_t generation);
    void scan_end(uint8_t status);
    void scan_notify(uint8_t id, std::vector<uint8_t> body);
    void scan_stop(uint8_t status);
    void scan_abort();
    void ibss_update();
    bool ibss_active() const;
    void ibss_schedule_tbtt(uint64_t generation);
    void ibss_tbtt(uint64_t generation);
    void ibss_beacon(uint64_t generation);
    void ibss_report(bool sent, uint64_t stamp);
    // A whole, error-free beacon of our IBSS heard: it cancels a beacon
    // waiting out its random delay, and a later TSF is adopted.
    void ibss_heard_beacon(const air::Frame& frame);
    // NTFY_BEACON for a beacon sent at this TSF, in the family's layout.
    void beacon_notify(const TxView& tx, uint64_t stamp, bool sent = true);
    void pan_update();  // after each command
    bool pan_params_command(std::span<const uint8_t> payload);
    bool pan_beaconing() const;
    void pan_beacon_due(uint64_t generation, uint64_t tbtt_ticks);
    uint64_t pan_tsf_ticks() const;  // the PAN TSF in simulated time units
    // With time-sharing, while the given context's slot is not on: when its next one starts.
    std::optional<uint64_t> pan_slot_wait(uint8_t owner) const;
    uint64_t pan_tsf_base_ = 0, pan_tsf_set_at_ = 0;
    uint64_t pan_generation_ = 0;
    // The timing the running beacons follow: TSF base, when it was set, interval.
    struct PanChain {
        uint64_t base = 0, set_at = 0;
        uint16_t interval = 0;
        bool operator==(const PanChain&) const = default;
    };
    std::optional<PanChain> pan_chain_;
    std::vector<PanBeaconTx> pan_beacons_;
    struct BeaconWatch {
        std::array<uint8_t, 6> bssid{};
        uint16_t channel = 0;
        bool band24 = true;
        uint16_t interval = 0;  // TU
        bool heard = false;     // a beacon since the last look
        uint32_t consecutive = 0, missed = 0, expected = 0, received = 0;
        bool radio_home = true;      // the radio is on the BSS's channel (not away on a scan)
        uint64_t home_since = 0;     // since when (simulated time)
    };
    std::optional<BeaconWatch> beacon_watch_;
    uint64_t beacon_watch_generation_ = 0;
    std::vector<std::vector<uint8_t>> missed_beacon_log_;
    void beacon_watch_update();  // after each command
    void beacon_watch_next(uint64_t generation, bool first);
    void beacon_watch_look(uint64_t generation);
    void beacon_watch_heard(const std::vector<uint8_t>& frame, uint16_t channel, bool band24);
    void beacon_watch_radio_moved();  // after each change of the scan's dwell
    uint64_t tsf_base_ = 0, tsf_set_at_ = 0;
    uint64_t ibss_generation_ = 0;
    std::optional<uint64_t> ibss_next_tbtt_;  // the TSF of the target time scheduled
    bool ibss_pending_ = false;               // a beacon waits out its random delay
    uint64_t ibss_draws_ = 0;
    unsigned beacons_ = 0;
    std::array<uint32_t, 120> statistics_{};
    std::array<bool, 120> statistics_scripted_{};
    struct AirCounters {
        uint32_t rx_ofdm = 0, rx_cck = 0;
        uint64_t busy_us = 0;
    } air_counters_;
    bool statistics_cleared_ = false;
    void channel_switch(const ChannelSwitchView& sw);
    bool withhold_ = false;
    uint32_t response_status_ = 0;
    int stuck_queue_ = -1;
    std::vector<Frame> frames_;
    uint32_t sched_read_ptr_[32] = {};  // the scheduler's read pointers as last seen
    uint32_t tx_status_ = 1;
    std::deque<uint32_t> tx_statuses_;
    std::set<std::array<uint8_t, 6>> silent_;
    bool flushing_ = false;  // frames read now fail: a TX flush of their queue
    struct OnAir {
        bool busy = false;
        uint32_t queue = 0;
        uint64_t generation = 0;
        std::vector<Frame> frames;
        // A frame on an attached medium: its attempts one by one, each
        // answered or not by an ACK on the air.
        bool live = false;
        unsigned attempt = 0;
        uint32_t total_us = 0;      // medium time of the attempts so far
        uint64_t attempt_end = 0;   // when the attempt's last symbol left the air
        bool acked = false;         // an ACK to its transmitter since then
        uint64_t ack_end = 0;       // when that ACK's last symbol left the air
        uint64_t ack_start = 0;     // and when it began
        uint64_t attempt_start = 0; // when the attempt's lead-in began
        bool checked = false;       // the attempt's outcome taken (at the ACK's end or the time-out)
        size_t log_index = 0;       // its entry in frames_
        // An A-MPDU: its members (positions in the queue's window), the
        // receiver, and the BlockAck heard for it.
        bool aggregate = false;
        // One frame of an aggregation queue sent alone, as a single MPDU
        // (live when a medium is attached): a lone first turn or a non-HT rate.
        bool lone = false;
        std::vector<size_t> members;
        std::array<uint8_t, 6> receiver{}, transmitter{};
        std::optional<std::pair<uint16_t, uint64_t>> block_ack;  // starting sequence control, bitmap
    } on_air_;
    void tx_live_attempt(uint64_t generation);
    void tx_live_check(uint64_t generation, unsigned attempt);
    // Frames heard on the medium whose end has not come: their start and
    // bytes, and whether a collision has ruined them.
    struct AirPending {
        uint64_t time = 0;
        std::vector<uint8_t> bytes;
        uint64_t token = 0;
        bool ruined = false;
    };
    std::vector<AirPending> air_pending_;
    uint64_t air_pending_token_ = 0;
    void air_taken(const air::Frame& frame, AirRx& rx);
    // A fragment burst going on: the fragment acknowledged at `at` had more
    // to follow, and the next one (its sequence control, to the same
    // receiver) goes from the same queue SIFS after that ACK.
    struct FragmentBurst {
        bool open = false;
        uint32_t queue = 0;
        uint16_t sequence_control = 0;
        std::array<uint8_t, 6> receiver{};
        uint64_t at = 0;
    } burst_;
    size_t next_fragment_psdu(const Frame& f, uint32_t queue, uint64_t ring);
    // The Duration field the firmware writes into an attempt of `f` at `rate`.
    void set_duration(const Frame& f, std::vector<uint8_t>& frame, const PhyRate& rate, const PhyMedium& m) const;
    bool hold_tx_reports_ = false;
    std::vector<std::pair<uint32_t, std::vector<Frame>>> held_tx_reports_;
    // The window of an aggregation queue (txair.cpp).
    struct WindowFrame {
        Frame frame;
        unsigned sent = 0;  // times it went on the air
        bool acked = false, given_up = false, reported = false;
    };
    struct AggregationQueue {
        uint16_t start = 0;  // sequence number of the window start
        std::deque<WindowFrame> window;
    };
    std::array<AggregationQueue, 32> aggregation_{};
    uint32_t ampdu_reference_ = 0;
    std::vector<std::vector<uint8_t>> ba_notifications_;
    bool withhold_ba_ = false;
    void tx_transmit_aggregate(uint32_t queue);
    void tx_transmit_lone(uint32_t queue, size_t member, const FirmwareTables::LinkQuality* table);
    void tx_aggregate_done();
    void tx_lone_done();
    void aggregate_report(uint32_t queue, std::optional<std::pair<uint16_t, uint64_t>> answer, uint16_t sent,
                          uint16_t acked, bool notification = true, const std::vector<size_t>* exchange = nullptr);
    uint32_t schedule_ampdu(const std::vector<Frame*>& members, const std::vector<bool>& retried);
    PhyMedium phy_medium(uint16_t& channel) const;
    uint64_t tx_generation_ = 0;
    uint32_t tx_next_queue_ = 0;  // where the round over the queues goes on
    uint16_t tx_sequence_ = 0;    // the firmware's MSDU number (TX flag 0x2000)
    uint32_t tx_wep_iv_ = 1;      // the firmware's next WEP IV
    RxDecrypt rx_decrypt_ = RxDecrypt::Normal;
    std::vector<AirTx> tx_air_;
    uint32_t tx_read_[32] = {};
    uint32_t tx_write_[32] = {};
    // When the host's write pointer moved past each slot: the firmware holds
    // the frame from then on, and its lifetime counts from then.
    std::array<std::array<uint64_t, 256>, 32> tx_handed_{};
    uint32_t rx_closed_ = 0;
    std::deque<std::vector<uint8_t>> rx_backlog_;
    size_t rx_backlog_bytes_ = 0;
    unsigned rx_overruns_ = 0;
    // False (an overrun counted) when a frame of this many bytes finds the FIFO full.
    bool rx_fifo_room(size_t bytes);
    bool rx_close_pending_ = false;
    unsigned packets_per_buffer_ = 0;
    std::vector<unsigned> rx_packed_;

    bool power_save_ = false, asleep_ = false, waking_ = false;
    uint64_t last_activity_ = 0, last_data_rx_ = 0, last_data_tx_ = 0;
    unsigned sleeps_ = 0, mac_access_wakes_ = 0, beacon_wakes_ = 0;
    uint64_t beacon_wake_generation_ = 0;
    uint32_t dtim_period_ = 1;  // of the BSS's last beacon
    uint64_t periodic_generation_ = 0;

    uint32_t alive_status_ = 1;
    bool alive_withheld_ = false;
    bool firmware_running_ = false;
    unsigned alives_ = 0, boot_failures_ = 0;
    uint64_t boot_generation_ = 0;  // a reset cancels a start in progress

    bool activity_frozen_ = false;
    uint64_t activity_since_ = 0;   // when the firmware started, or the counter was unfrozen
    uint32_t activity_base_ = 0;    // the count then
    uint32_t card_state_ = 0;
    unsigned card_state_commands_ = 0;
    int withhold_id_ = -1;
    int withhold_next_id_ = -1;
    int header_only_id_ = -1;
    std::unique_ptr<eng::Engine> engine_;

    bool switch_off_ = false, in_place_radio_ = true, card_state_silent_ = false;
    bool ct_killed_ = false;
    uint32_t reported_card_state_ = 0;
    unsigned card_state_notifications_ = 0;
    uint32_t temperature_ = 310;
    uint64_t ramp_generation_ = 0;
    unsigned ct_kill_ticks_ = 0;
    uint64_t statistics_period_ = 0, statistics_generation_ = 0;
    uint64_t firmware_statistics_period_ = 0;
    unsigned statistics_sent_ = 0;
    std::vector<LedStep> led_;
    std::optional<PowerTableView> power_table_;
    unsigned power_tables_ = 0;
    std::optional<CtKillView> ct_kill_;
    std::optional<CtKillView> ct_kill_in_force_;  // since the firmware started
    std::optional<WowlanPatternsView> wowlan_patterns_;
    std::optional<uint32_t> wakeup_filter_;
    bool level_ = false;         // (causes & mask) != 0 at the last signal check
    uint32_t ict_masked_ = 0;    // causes raised while masked, for the table
    uint32_t ict_index_ = 0;
    unsigned signals_ = 0;

    bool tracing_ = false;
    std::vector<Access> accesses_;
};

}  // namespace dev
