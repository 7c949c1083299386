// The adapter model's transmit DMA engine (both descriptor formats), the
// first firmware model's answers to host commands, and the receive ring
// writer: closed buffers are announced in the status page and never beyond
// the index the host published.
#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>

#include "device/adapter.h"
#include "device/bytes.h"
#include "sim/datapath.h"
#include "sim/machine.h"
#include "sim/sim.h"

namespace dev {

namespace {


constexpr uint32_t kRxBufferBytes = 8192;
constexpr uint8_t kHcTxFlush = 0x1E;
constexpr uint32_t kTxFlagHeaderPadded = 0x100000;
constexpr size_t kPaddedQosHeader = 26;
constexpr size_t kTxResponseTableAt = 28;  // Velnor: table position and sequence

}  // namespace

namespace {


void dma_fault(unsigned& faults, uint32_t queue, uint32_t index, const std::string& what) {
    ++faults;
    std::ostringstream os;
    os << what << " (queue " << queue << " descriptor " << index << ")";
    sim::detail::report("device-dma", os.str());
}

}  // namespace

// A data queue the scheduler runs with aggregation: its select bit.
bool Adapter::aggregating(uint32_t queue) const {
    if (info_.mac_type == 0 || queue == command_queue()) return false;
    const uint32_t select = info_.mac_type >= 2 ? 0x2E48 : 0x2CD0;
    return (prph(select) >> queue) & 1;
}

// The firmware's reading of a frame: the TX command in the family's dialect,
// the 802.11 frame (the part the command carries behind its fixed fields,
// then the data) and what follows it; the scheduler's byte-count entries.
void Adapter::read_frame(Frame& f, const std::vector<uint8_t>& bytes) {
    const Dialect d = info_.mac_type == 0 ? Dialect::Pirka : info_.mac_type == 1 ? Dialect::Tarvik : Dialect::Velnor;
    const size_t fixed = d == Dialect::Pirka ? 52 : 56;
    const uint32_t first = f.buffers.empty() ? 0 : f.buffers[0].second;
    f.command.assign(bytes.begin() + 4, bytes.begin() + std::max<uint32_t>(first, 4));
    f.tx = read_tx(d, f.command);
    if (f.command.size() >= 49)
        f.scratch = le32(f.command.data() + 44) | static_cast<uint64_t>(f.command[48] & 0xF) << 32;
    std::vector<uint8_t> body;
    if (f.command.size() > fixed) body.assign(f.command.begin() + fixed, f.command.end());
    body.insert(body.end(), bytes.begin() + std::max<uint32_t>(first, 4), bytes.end());
    // The command says the 26-byte QoS header is padded to 28: the pad is not sent.
    if (f.tx && (f.tx->tx_flags & kTxFlagHeaderPadded) && body.size() >= kPaddedQosHeader + 2 &&
        (body[0] & 0x8C) == 0x88 && (body[1] & 0x83) != 0x03 && (body[1] & 0x80) == 0)
        body.erase(body.begin() + kPaddedQosHeader, body.begin() + kPaddedQosHeader + 2);
    const size_t length = f.tx ? std::min(bytes_to_fetch(*f.tx), body.size()) : 0;
    f.frame.assign(body.begin(), body.begin() + length);
    f.trailer.assign(body.begin() + length, body.end());
    if (info_.mac_type >= 1) {
        const bool wide = info_.mac_type >= 2;
        const uint64_t table = static_cast<uint64_t>(prph(wide ? 0x2C08 : 0x2C10)) << 10;
        const uint64_t entries = table + static_cast<uint64_t>(f.queue) * (wide ? 640 : 1024);
        if (table != 0) {
            if (auto* e = static_cast<const uint8_t*>(sim::shared_memory_host(entries + 2ull * f.tfd_index, 2)))
                f.byte_count = le16(e);
            if (f.tfd_index < 64)
                if (auto* e = static_cast<const uint8_t*>(sim::shared_memory_host(entries + 2ull * (f.tfd_index + 256), 2)))
                    f.byte_count_copy = le16(e);
        }
    }
    firmware_tx(f, body.size());
}

// Reads the frame at `index` of a data queue as the firmware takes it.
bool Adapter::fetch_frame(uint32_t queue, uint32_t index, uint64_t ring, Frame& f) {
    if (removed_) return false;
    std::vector<uint8_t> bytes;
    if (!read_tfd(queue, index, ring, f, bytes)) return false;
    read_frame(f, bytes);
    return true;
}

// TX responses in the family's layout (the RTS failures and the data
// retries side by side: Velnor and Tarvik bytes 2 and 3, Pirka 0 and 1): one frame, or on aggregating queues
// several status entries {status, slot}; the dword behind the entries holds
// the TFD position up to which the scheduler is done.
void Adapter::report_frames(uint32_t queue, const std::vector<Frame*>& batch, std::optional<uint16_t> start) {
    if (batch.empty() || withhold_) return;
    const uint32_t position = start ? *start : (batch.back()->tfd_index + 1) % 256;
    auto respond = [&](const std::vector<Frame*>& frames) {
        const Frame& head = *frames.front();
        // The rate word of the first attempt: from the station's table when the frame went from it.
        const uint32_t rate = head.from_table ? head.attempt_rate(0) : head.tx ? head.tx->rate : 0;
        const size_t n = frames.size();
        std::vector<uint8_t> r;
        if (info_.mac_type == 0) {
            r.assign(12, 0);
            r[0] = head.rts_failures;
            r[1] = head.retries;
            r[3] = static_cast<uint8_t>(rate);
            put32(r.data() + 4, head.air_time);
            put32(r.data() + 8, head.status);
        } else {
            const size_t entries = info_.mac_type >= 2 ? 32 : 20;
            r.assign(entries + 4 * n + 4, 0);
            r[0] = static_cast<uint8_t>(n);
            r[2] = head.rts_failures;
            r[3] = head.retries;
            put32(r.data() + 4, rate);
            put16(r.data() + 8, head.air_time);
            // Velnor: the table entry of the first attempt (bits 0-3) and the table's sequence (bits 4-6).
            if (info_.mac_type >= 2 && head.from_table)
                r[kTxResponseTableAt] = static_cast<uint8_t>(head.table_start | (head.table_sequence & 0x7) << 4);
            for (size_t i = 0; i < n; ++i) {
                uint8_t* e = r.data() + entries + 4 * i;
                if (n == 1) {
                    put32(e, frames[i]->status);
                } else {
                    e[0] = static_cast<uint8_t>(frames[i]->status);
                    e[1] = static_cast<uint8_t>(frames[i]->status >> 8);
                    e[2] = static_cast<uint8_t>(frames[i]->sequence);
                }
            }
            put32(r.data() + entries + 4 * n, position);
            if (info_.mac_type == 2 || info_.mac_type == 3) tx_power_response(head, r);
        }
        send_packet(0x1C, head.sequence, r, head.refused ? kResponseRefused : 0);
    };
    if (aggregating(queue)) {
        respond(batch);
    } else {
        for (Frame* f : batch) respond({f});
    }
}

void Adapter::send_ba_ssn(uint16_t queue, uint8_t position) {
    std::vector<uint8_t> payload(24, 0);
    put16(payload.data() + 20, queue);
    payload[22] = position;
    notify(0xC5, payload);
}

// The frame on the air and every frame waiting in the flushed queues fail.
void Adapter::flush_queues(uint32_t mask) {
    tx_abort(mask);
    flushing_ = true;
    for (uint32_t q = 0; q < 16; ++q) {
        if ((mask & (1u << q)) == 0 || q == command_queue()) continue;
        follow_scheduler_read_ptr(q);
        // The window of an aggregation queue goes with it: what it held was
        // reported when it first went.
        AggregationQueue& a = aggregation_[q];
        a.start = static_cast<uint16_t>((a.start + a.window.size()) & 0xFFF);
        a.window.clear();
        uint64_t ring = 0;
        if (tx_read_[q] == tx_write_[q] || !tx_ring_base(q, ring)) continue;
        const size_t first = frames_.size();
        for (uint32_t& r = tx_read_[q]; r != tx_write_[q]; r = (r + 1) % 256) {
            Frame f;
            if (!fetch_frame(q, r, ring, f)) break;
            frames_.push_back(std::move(f));
        }
        std::vector<Frame*> batch;
        for (size_t i = first; i < frames_.size(); ++i) batch.push_back(&frames_[i]);
        a.start = static_cast<uint16_t>((a.start + batch.size()) & 0xFFF);
        if (aggregating(q))
            report_frames(q, batch, a.start);
        else
            report_frames(q, batch);
    }
    flushing_ = false;
}

// A queue the scheduler was told to start elsewhere is read from there.
void Adapter::follow_scheduler_read_ptr(uint32_t queue) {
    if (info_.mac_type < 1) return;
    const uint32_t read_ptr = prph((info_.mac_type >= 2 ? 0x2C68 : 0x2C64) + 4 * queue);
    if (read_ptr != sched_read_ptr_[queue]) {
        sched_read_ptr_[queue] = read_ptr;
        tx_read_[queue] = read_ptr & 0xFF;
        aggregation_[queue] = AggregationQueue{static_cast<uint16_t>(read_ptr & 0xFFF), {}};
    }
}

// The host address of a queue's descriptor ring: from the ring table in shared
// memory (first format) or the queue's base register (second format).
bool Adapter::tx_ring_base(uint32_t queue, uint64_t& ring) {
    if (removed_) return false;
    if (info_.tvk_dma) {
        ring = static_cast<uint64_t>(regs_[(0x19D0 + 4 * queue) / 4]) << 8;
        return true;
    }
    auto* page = static_cast<const uint8_t*>(sim::shared_memory_host(regs_[0xE80 / 4] + 4ull * queue, 4));
    if (page == nullptr) {
        ++dma_faults_;
        sim::detail::report("device-dma", "transmit ring table is not shared memory");
        return false;
    }
    ring = le32(page);
    return true;
}

// Every buffer of one TFD, in order: their addresses and lengths in `f`, their
// bytes concatenated in `bytes`. False (a fault reported) if the descriptor or
// a buffer cannot be read.
bool Adapter::read_tfd(uint32_t queue, uint32_t index, uint64_t ring, Frame& f, std::vector<uint8_t>& bytes,
                       bool report) {
    const bool qnl = !info_.tvk_dma;
    const uint32_t tfd_bytes = qnl ? 64 : 128;
    auto* tfd = static_cast<const uint8_t*>(sim::shared_memory_host(ring + index * tfd_bytes, tfd_bytes));
    if (tfd == nullptr) {
        if (report) dma_fault(dma_faults_, queue, index, "transmit descriptor outside shared memory");
        return false;
    }
    f.time = sim::now();
    f.queue = static_cast<uint8_t>(queue);
    f.tfd_index = static_cast<uint8_t>(index);
    const uint32_t count = qnl ? (tfd[3] & 0x7) : (tfd[3] & 0x1F);
    if (count == 0 || count > (qnl ? 4u : 20u)) {
        if (report) dma_fault(dma_faults_, queue, index, "transmit descriptor with " + std::to_string(count) + " buffers");
        return false;
    }
    if (qnl) {
        f.pad = (tfd[3] >> 4) & 3;
        f.frame_flags = tfd[3] >> 6;
    }
    for (uint32_t n = 0; n < count; ++n) {
        uint64_t address;
        uint32_t length;
        if (qnl) {
            address = le32(tfd + 4 + 8 * n);
            length = le32(tfd + 8 + 8 * n);
        } else {
            const uint16_t hi = le16(tfd + 8 + 6 * n);
            address = le32(tfd + 4 + 6 * n) | static_cast<uint64_t>(hi & 0xF) << 32;
            length = hi >> 4;
        }
        auto* b = static_cast<const uint8_t*>(sim::dma_host(address, length));
        if (b == nullptr || (n == 0 && length < 4)) {
            std::ostringstream os;
            os << "transmit buffer " << n << " at 0x" << std::hex << address << " (" << std::dec << length
               << " bytes) outside shared memory and the mapped lists";
            if (report) dma_fault(dma_faults_, queue, index, os.str());
            return false;
        }
        f.buffers.emplace_back(address, length);
        bytes.insert(bytes.end(), b, b + length);
    }
    f.sequence = static_cast<uint16_t>(bytes[2] | (bytes[3] & 0x1F) << 8);
    return true;
}

// A host command read from the command queue: kept, applied to the firmware's
// tables and answered.
void Adapter::answer_command(uint32_t queue, const Frame& f, const std::vector<uint8_t>& bytes) {
    Command c{f.time, static_cast<uint8_t>(queue), bytes[0], f.sequence,
              std::vector<uint8_t>(bytes.begin() + 4, bytes.end())};
    commands_.push_back(c);
    // A TX flush fails what waits in the rings of its queues before it answers.
    if (c.id == kHcTxFlush && c.payload.size() >= 4) flush_queues(le16(c.payload.data()));
    // Parsed and checked before anything is kept: a command the firmware
    // refuses changes nothing, and its answer says so.
    std::vector<uint8_t> answer;
    uint8_t flags = 0;
    answer_delay_ = 0;
    firmware_command(c, answer, flags);
    bool statistics = false;
    if (!(flags & kResponseRefused)) receiver_command(c.id, c.payload, flags);
    if (!(flags & kResponseRefused)) statistics = keep_radio_command(c.id, c.payload, flags);
    if (!(flags & kResponseRefused)) {
        keep_command_state(c.id, c.payload);
        keep_tx_command(c.id, c.payload);
    }
    const bool withheldOnce = c.id == withhold_next_id_;
    if (withheldOnce) withhold_next_id_ = -1;
    if (!withhold_ && c.id != withhold_id_ && !withheldOnce) {
        if (c.id == header_only_id_) {
            // The bytes go out, the length word counts the header only.
            std::vector<uint8_t> b(8 + answer.size());
            put32(b.data(), 4);
            b[4] = c.id;
            b[5] = flags;
            b[6] = static_cast<uint8_t>(c.sequence);
            b[7] = static_cast<uint8_t>(c.sequence >> 8);
            if (!answer.empty()) std::memcpy(b.data() + 8, answer.data(), answer.size());
            send_raw(b);
        } else if (answer_delay_ == 0 && answers_busy_until_ <= sim::now()) {
            send_packet(c.id, c.sequence, answer, flags);
        } else {
            // The device's register time; the answers keep the commands' order.
            const uint64_t at = std::max(sim::now() + answer_delay_, answers_busy_until_);
            answers_busy_until_ = at;
            std::weak_ptr<bool> alive = alive_;
            const uint64_t generation = boot_generation_;
            sim::schedule_device(at, [this, alive, generation, id = c.id, sequence = c.sequence, answer, flags] {
                if (auto a = alive.lock(); !a || !*a || generation != boot_generation_) return;
                send_packet(id, sequence, answer, flags);
                note_activity();
            });
        }
    }
    if (statistics) statistics_after_command();
}

// The write pointer of a queue moved (or its hold ended): commands are taken
// at once; frames wait for the medium and for their queue to be served.
void Adapter::consume_tx(uint32_t queue) {
    note_activity();
    if (static_cast<int>(queue) == stuck_queue_) return;
    if (queue != command_queue()) {
        tx_kick();
        return;
    }
    if (!queue_served(queue)) return;  // until the reset's configuration starts it
    const uint32_t write_index = tx_write_[queue];
    follow_scheduler_read_ptr(queue);
    uint64_t ring = 0;
    if (!tx_ring_base(queue, ring)) return;
    for (uint32_t& r = tx_read_[queue]; r != write_index; r = (r + 1) % 256) {
        Frame f;
        std::vector<uint8_t> bytes;
        if (!read_tfd(queue, r, ring, f, bytes)) return;
        answer_command(queue, f, bytes);
    }
}

void Adapter::send_packet(uint8_t id, uint16_t sequence, const std::vector<uint8_t>& payload,
                          uint8_t flags) {
    std::vector<uint8_t> b(8 + payload.size());
    put32(b.data(), static_cast<uint32_t>(4 + payload.size()) & 0x3FFF);
    b[4] = id;
    b[5] = flags;
    b[6] = static_cast<uint8_t>(sequence);
    b[7] = static_cast<uint8_t>(sequence >> 8);
    if (!payload.empty()) std::memcpy(b.data() + 8, payload.data(), payload.size());
    send_raw(b);
}

bool Adapter::rx_fifo_room(size_t bytes) {
    if (rx_backlog_bytes_ + bytes <= kRxFifoBytes) return true;
    ++rx_overruns_;
    return false;
}

void Adapter::send_raw(const std::vector<uint8_t>& buffer) {
    rx_backlog_bytes_ += buffer.size();
    rx_backlog_.push_back(buffer);
    rx_schedule_close();
}

// The receive DMA closes a buffer a moment after a packet starts waiting;
// what waits by then shares the buffer.
void Adapter::rx_schedule_close() {
    if (rx_close_pending_ || rx_backlog_.empty()) return;
    rx_close_pending_ = true;
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(sim::now() + kRxCloseDelay, [this, alive] {
        if (auto a = alive.lock(); !a || !*a) return;
        rx_close_pending_ = false;
        rx_flush();
    });
}

void Adapter::rx_flush() {
    while (!rx_backlog_.empty() && rx_place()) {
    }
}

// Fills the next buffer the host lent with the packets waiting (one on QNL,
// as many as fit on the others), closes it in the status page and raises the
// family's receive cause.
bool Adapter::rx_place() {
    if (removed_) return false;
    // Without its clock (init-done cleared: suspended or halted) the MAC does no DMA.
    if (!clock_ready()) return false;
    const bool qnl = !info_.tvk_dma;
    const uint32_t config = regs_[(qnl ? 0xC00 : 0x1C00) / 4];
    if (!(config & 0x80000000u)) return false;
    const uint32_t n = 1u << ((config >> 20) & 0xF);
    const uint32_t host_write = regs_[(qnl ? 0xC20 : 0x1BC8) / 4] % n;
    if (rx_closed_ == host_write) return false;  // no buffer lent
    const uint64_t ring = qnl ? regs_[0xC04 / 4] : static_cast<uint64_t>(regs_[0x1BC4 / 4]) << 8;
    const uint64_t status = qnl ? regs_[0xC24 / 4] : static_cast<uint64_t>(regs_[0x1BC0 / 4]) << 4;
    auto* entry = static_cast<const uint8_t*>(sim::shared_memory_host(ring + 4ull * rx_closed_, 4));
    auto* page = static_cast<uint8_t*>(sim::shared_memory_host(status, 4));
    if (entry == nullptr || page == nullptr) {
        ++dma_faults_;
        sim::detail::report("device-dma", "receive ring or status page outside shared memory");
        return false;
    }
    const uint64_t address = qnl ? le32(entry) : static_cast<uint64_t>(le32(entry)) << 8;
    auto* dest = static_cast<uint8_t*>(sim::shared_memory_host(address, kRxBufferBytes));
    if (dest == nullptr) {
        ++dma_faults_;
        sim::detail::report("device-dma", "receive buffer outside shared memory");
        return false;
    }
    uint32_t offset = 0;
    unsigned packed = 0;
    while (!rx_backlog_.empty()) {
        const std::vector<uint8_t>& p = rx_backlog_.front();
        const uint32_t length = p.size() >= 4 ? le32(p.data()) & 0x3FFF : 0;
        const uint32_t stride = (length + 64) & ~63u;
        // A packet whose length word does not describe it (tests of malformed
        // packets) or that would run into the next position goes alone.
        const bool packable = !qnl && p.size() >= 4 && length + 4 == p.size() && p.size() <= stride;
        if (packed > 0 && (!packable || offset + p.size() > kRxBufferBytes ||
                           (packets_per_buffer_ != 0 && packed >= packets_per_buffer_)))
            break;
        const size_t len = std::min<size_t>(p.size(), kRxBufferBytes - offset);
        std::memcpy(dest + offset, p.data(), len);
        ++packed;
        const bool alone = !packable;
        rx_backlog_bytes_ -= rx_backlog_.front().size();
        rx_backlog_.pop_front();
        if (qnl) break;
        const uint32_t next = offset + stride;
        if (next >= len + offset && next + 4 <= kRxBufferBytes) put32(dest + next, 0x55550000);
        if (alone || next + 4 > kRxBufferBytes) break;
        offset = next;
    }
    rx_packed_.push_back(packed);
    rx_closed_ = (rx_closed_ + 1) % n;
    put32(page, (le32(page) & ~0xFFFu) | rx_closed_);
    regs_[0x010 / 4] |= 0x40010000;
    note_activity();
    raise(qnl ? 0x00000008u : 0x80000000u);  // the family's receive cause
    return true;
}

}  // namespace dev
