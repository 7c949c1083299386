// The adapter model's transmit DMA engine (both descriptor formats), the
// first firmware model's answers to host commands, and the receive ring
// writer: closed buffers are announced in the status page and never beyond
// the index the host published.
#include <cstring>
#include <sstream>

#include "device/adapter.h"
#include "sim/machine.h"
#include "sim/sim.h"

namespace dev {

namespace {

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr uint32_t kRxBufferBytes = 8192;

}  // namespace

void Adapter::consume_tx(uint32_t queue) {
    const uint32_t write_index = tx_write_[queue];
    if (static_cast<int>(queue) == stuck_queue_) return;
    const bool qnl = !info_.tvk_dma;
    const uint32_t tfd_bytes = qnl ? 64 : 128;
    uint64_t ring = 0;
    if (qnl) {
        auto* page = static_cast<const uint8_t*>(sim::shared_memory_host(regs_[0xE80 / 4] + 4ull * queue, 4));
        if (page == nullptr) {
            ++dma_faults_;
            sim::detail::report("device-dma", "transmit ring table is not shared memory");
            return;
        }
        ring = le32(page);
    } else {
        ring = static_cast<uint64_t>(regs_[(0x19D0 + 4 * queue) / 4]) << 8;
    }
    for (uint32_t& r = tx_read_[queue]; r != write_index; r = (r + 1) % 256) {
        auto* tfd = static_cast<const uint8_t*>(sim::shared_memory_host(ring + r * tfd_bytes, tfd_bytes));
        if (tfd == nullptr) {
            ++dma_faults_;
            sim::detail::report("device-dma", "transmit descriptor outside shared memory");
            return;
        }
        uint64_t address;
        uint32_t length;
        if (qnl) {
            address = le32(tfd + 4);
            length = le32(tfd + 8);
        } else {
            const uint16_t hi = static_cast<uint16_t>(tfd[8] | tfd[9] << 8);
            address = le32(tfd + 4) | static_cast<uint64_t>(hi & 0xF) << 32;
            length = hi >> 4;
        }
        auto* bytes = static_cast<const uint8_t*>(sim::shared_memory_host(address, length));
        if (bytes == nullptr || length < 4) {
            ++dma_faults_;
            std::ostringstream os;
            os << "transmit buffer at 0x" << std::hex << address << " (" << std::dec << length
               << " bytes, queue " << queue << " descriptor " << r << ") outside shared memory";
            sim::detail::report("device-dma", os.str());
            return;
        }
        Command c{sim::now(), static_cast<uint8_t>(queue), bytes[0],
                  static_cast<uint16_t>(bytes[2] | (bytes[3] & 0x1F) << 8),
                  std::vector<uint8_t>(bytes + 4, bytes + length)};
        commands_.push_back(c);
        if (queue == command_queue() && !withhold_) {
            std::vector<uint8_t> status(4);
            put32(status.data(), response_status_);
            send_packet(c.id, c.sequence, status);
        }
    }
}

void Adapter::send_packet(uint8_t id, uint16_t sequence, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> b(8 + payload.size());
    put32(b.data(), static_cast<uint32_t>(4 + payload.size()) & 0x3FFF);
    b[4] = id;
    b[5] = 0;
    b[6] = static_cast<uint8_t>(sequence);
    b[7] = static_cast<uint8_t>(sequence >> 8);
    std::memcpy(b.data() + 8, payload.data(), payload.size());
    send_raw(b);
}

void Adapter::send_raw(const std::vector<uint8_t>& buffer) {
    rx_backlog_.push_back(buffer);
    rx_flush();
}

void Adapter::rx_flush() {
    while (!rx_backlog_.empty() && rx_place(rx_backlog_.front())) rx_backlog_.erase(rx_backlog_.begin());
}

bool Adapter::rx_place(const std::vector<uint8_t>& buffer) {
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
    const size_t len = std::min<size_t>(buffer.size(), kRxBufferBytes);
    std::memcpy(dest, buffer.data(), len);
    if (!qnl) {
        const uint32_t next = ((le32(buffer.data()) & 0x3FFF) + 64) & ~63u;
        if (next + 4 <= kRxBufferBytes && next >= len) put32(dest + next, 0x55550000);
    }
    rx_closed_ = (rx_closed_ + 1) % n;
    put32(page, (le32(page) & ~0xFFFu) | rx_closed_);
    regs_[0x010 / 4] |= 0x40010000;
    raise(qnl ? 0x80000008u : 0x80000000u);  // QNL: its own receive cause and the DMA one
    return true;
}

}  // namespace dev
