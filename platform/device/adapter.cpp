/*
 * Models a wireless network adapter as its driver sees it: PCI configuration space, register
 * window, on-chip memories, firmware DMA, sleep and interrupts, all on simulated time. Register
 * accesses split at offset 0x400: lower ones work at any time, higher ones need a granted
 * MAC-access request. Status bits that depend on time are not stored but worked out in reg() from
 * deadlines and flags. Delayed work goes to the simulator with a weak pointer to alive_, often
 * with a generation number that makes outdated events do nothing. Interrupt causes pass through
 * raise(), which signals by level or through a table in shared memory.
 */
#include "device/adapter.h"
#include "sim/interrupts.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "device/bus.h"
#include "device/bytes.h"
#include "sim/machine.h"

namespace dev {

namespace {

// Delays in 100-ns units.
constexpr uint64_t kClockDelay = 200;          // 20 us from the init-done request
constexpr uint64_t kStopMasterDelay = 50;      // 5 us
constexpr uint64_t kPowerSwitchDelay = 1000;   // 100 us
// The size part counts whole kilobytes only, as the division in the start functions rounds down:
// 2500 bytes take 100 + 20 units, or 12 us.
constexpr uint64_t kDmaSetup = 100;            // 10 us, plus 1 us per KB

// The host writes the first two of these bits of register 0x024. Clock-ready and going-to-sleep
// are stripped from its writes and computed by reg().
constexpr uint32_t kMacAccessRequest = 0x8;
constexpr uint32_t kInitDone = 0x4;
constexpr uint32_t kClockReady = 0x1;
constexpr uint32_t kGoingToSleep = 0x10;
// The NVM ownership bit in register 0x000.
constexpr uint32_t kSemaphore = 0x200000;
constexpr uint32_t kAsleep = 0x1;         // register 0x054 bit 0
constexpr uint32_t kCauseWakeUp = 0x2;
constexpr uint32_t kCausePeriodicRx = 0x10000000;
// The boot loader's words lie here in periphery space, not in the adapter's instruction or data
// memory.
constexpr uint32_t kBsmSram = 0x3800;
constexpr uint32_t kBsmSramBytes = 1024;

std::string hex(uint32_t v) {
    std::ostringstream os;
    os << "0x" << std::hex << v;
    return os.str();
}

// family_info indexes this table with the numeric value of Family, so rows must stay in the order
// of that enumeration.
const FamilyInfo kFamilies[] = {
    //  name     mt nib st  inst     data     nvm1  nvm2  otp boot  tvk_dma shadow
    {"QNL", 0, 1, 2, 0x14000, 0x8000, 1024, 0, 0, true, false, false},
    {"TVK", 1, 0, 2, 0x18000, 0xA000, 1024, 0, 0, true, true, false},
    {"VLN84", 2, 2, 1, 0x20000, 0xC000, 2560, 0, 0, false, true, false},
    {"VLNA4", 2, 5, 1, 0x20000, 0xC000, 2560, 0, 0, false, true, false},
    {"SXK", 3, 4, 0, 0x20000, 0xC000, 2560, 0, 0, false, true, false},
    {"LNQ", 4, 7, 0, 0x40000, 0x14000, 2048, 6144, 4, false, true, true},
    {"DORSEL", 5, 8, 0, 0x40000, 0x14000, 2048, 0, 7, false, true, true},
    {"FRV", 6, 6, 0, 0x20000, 0xC000, 2048, 1024, 3, false, true, false},
};

}  // namespace

const FamilyInfo& family_info(Family f) { return kFamilies[static_cast<int>(f)]; }

Adapter::Adapter(const Config& config)
    : config_(config),
      info_(family_info(config.family)),
      alive_(std::make_shared<bool>(true)),
      regs_(kBar0Length / 4, 0),
      inst_(info_.inst_bytes, 0),
      data_(info_.data_bytes, 0),
      nvm_(info_, config.nvm_kind, config.nvm_presence) {
    // Every DMA channel is idle at power-on, the image loader's too.
    regs_[0x1EB0 / 4] = kTvkLoadIdle;
    // Only the image loader's idle bits are stored. Those of the transmit queues are added on each
    // read by tx_channels_idle.
    regs_[0xE90 / 4] = kQnlLoadIdle;
    // Without an override the revision joins two table columns: VLN84 with nibble 2 and step 1
    // gives 0x21.
    revision_ = config.revision ? *config.revision
                                : static_cast<uint32_t>(info_.revision_nibble << 4 |
                                                        info_.revision_step);
    init_pci();
    build_resources();
    // Comes last because the engine receives a reference to this adapter. Elsewhere a null engine_
    // means that its registers act as plain storage.
    if (has_engine()) engine_ = std::make_unique<eng::Engine>(*this);
}

// CM_PARTIAL_RESOURCE_LIST: Version 0, Revision 2, Count 4, descriptors at 8
// with a stride of 20 (x64) or 16 (i386); in a descriptor Type 0, Share 1,
// Flags 2, then the union at 4: Memory Start 4 (8 bytes), Length 12;
// Interrupt Level 4, Vector 8, Affinity 12 (a pointer-sized word).
void Adapter::build_resources() {
    constexpr size_t kDescriptors = 8;
    // The stride follows the pointer size because the interrupt descriptor ends in a pointer-sized
    // affinity word.
    constexpr size_t kStride = sizeof(void*) == 8 ? 20 : 16;
    uint8_t* b = resources_;
    put16(b + 0, 1);
    put16(b + 2, 1);
    put32(b + 4, 2);
    uint8_t* mem = b + kDescriptors;
    mem[0] = CmResourceTypeMemory;
    put32(mem + 4, static_cast<uint32_t>(kBar0));
    put32(mem + 8, static_cast<uint32_t>(static_cast<uint64_t>(kBar0) >> 32));
    put32(mem + 12, kBar0Length);
    uint8_t* irq = b + kDescriptors + kStride;
    irq[0] = CmResourceTypeInterrupt;
    put32(irq + 4, kInterruptVector);
    put32(irq + 8, kInterruptVector);
    put32(irq + 12, 1);  // affinity: processor 0 (the upper half of an x64 word stays 0)
}

// Events still queued in the simulator hold alive_ only weakly, so after destruction they find it
// expired and return without touching the object.
Adapter::~Adapter() {
    *alive_ = false;
    unplug(this);
}

// Until this is called handle_ gives no target, and signal() merely counts.
void Adapter::plug(NDIS_HANDLE handle) {
    handle_ = handle;
    dev::plug(handle, this);
}

CM_PARTIAL_RESOURCE_LIST* Adapter::resources() { return reinterpret_cast<CM_PARTIAL_RESOURCE_LIST*>(resources_); }

// ---- PCI configuration space ------------------------------------------------------------

void Adapter::init_pci() {
    // The two lambdas store low byte first and hide the helpers of the same names used in
    // build_resources.
    pci_.assign(kPciConfigBytes, 0);
    auto put16 = [this](uint32_t off, uint16_t v) {
        pci_[off] = static_cast<uint8_t>(v);
        pci_[off + 1] = static_cast<uint8_t>(v >> 8);
    };
    auto put32 = [&](uint32_t off, uint32_t v) {
        put16(off, static_cast<uint16_t>(v));
        put16(off + 2, static_cast<uint16_t>(v >> 16));
    };
    put16(0x00, 0x5756);                                          // vendor
    // Vendor-specific IDs follow the family's number, so the sixth row of the table, LNQ, gets
    // 0x4A05.
    put16(0x02, static_cast<uint16_t>(0x4A00 + static_cast<int>(config_.family)));
    put16(0x04, 0x0006);  // memory space, bus master
    put16(0x06, 0x0010);  // capability list
    pci_[0x08] = config_.pci_revision_id;
    pci_[0x0A] = 0x80;  // network controller, other
    pci_[0x0B] = 0x02;
    pci_[0x0C] = 0x10;
    put32(0x10, kBar0);
    put16(0x2C, 0x5756);
    put16(0x2E, static_cast<uint16_t>(0x1000 + static_cast<int>(config_.family)));
    // Start of the capability chain: 0xC8 points to 0xD0, that to 0xE0, whose next pointer stays 0
    // and ends the list. A capability added later has to be linked in here.
    pci_[0x34] = 0xC8;
    pci_[0x3C] = 0x0B;
    pci_[0x3D] = 0x01;
    pci_[0x41] = 0x80;  // retry time-out, zeroed by the driver
    // Power management capability: PME from D3cold when auxiliary power is there.
    pci_[0xC8] = 0x01;
    pci_[0xC9] = 0xD0;
    put16(0xCA, static_cast<uint16_t>(0x4823 | (config_.aux_power ? 0x8000 : 0)));
    pci_[0xD0] = 0x05;  // MSI
    pci_[0xD1] = 0xE0;
    pci_[0xE0] = 0x10;  // PCI Express, link control at 0xF0
    put16(0xF0, config_.link_control);
}

namespace {
// Decides byte by byte what the host may change, among them the command register, BAR 0, the power
// management control at 0xCC and link control. IDs and capability headers keep their values.
bool pci_writable(uint32_t off) {
    return (off >= 0x04 && off <= 0x05) || (off >= 0x0C && off <= 0x0D) ||
           (off >= 0x10 && off <= 0x13) || off == 0x3C || (off >= 0x40 && off <= 0x4F) ||
           (off >= 0xCC && off <= 0xCF) || (off >= 0xF0 && off <= 0xF1) || off >= 0x100;
}
}  // namespace

// A removed adapter answers with all ones and the full length, as an empty slot does. Otherwise
// the read is cut at pci_limit_: with a limit of 256, 8 bytes from 252 return 4.
ULONG Adapter::pci_read(ULONG offset, void* buffer, ULONG length) {
    if (removed_) {
        std::memset(buffer, 0xFF, length);
        return length;
    }
    if (offset >= pci_limit_) return 0;
    ULONG n = std::min<ULONG>(length, pci_limit_ - offset);
    std::memcpy(buffer, &pci_[offset], n);
    return n;
}

ULONG Adapter::pci_write(ULONG offset, const void* buffer, ULONG length) {
    if (removed_) return length;
    if (offset >= pci_limit_) return 0;
    ULONG n = std::min<ULONG>(length, pci_limit_ - offset);
    const auto* b = static_cast<const uint8_t*>(buffer);
    // Read-only bytes are passed over silently and still count in the returned length, so the
    // caller cannot tell from it what was stored.
    for (ULONG i = 0; i < n; ++i)
        if (pci_writable(offset + i)) pci_[offset + i] = b[i];
    return n;
}

uint32_t Adapter::pci_dword(uint32_t off) const {
    return static_cast<uint32_t>(pci_[off]) | pci_[off + 1] << 8 | pci_[off + 2] << 16 |
           static_cast<uint32_t>(pci_[off + 3]) << 24;
}

// ---- register window --------------------------------------------------------------------

void Adapter::trace(bool write, bool periphery, uint32_t offset, uint32_t value) {
    if (tracing_) accesses_.push_back(Access{write, periphery, offset, value});
}

// Recorded after the read, so a periphery access made through 0x450 appears before the register
// read that caused it. For writes the order is the reverse.
uint32_t Adapter::mmio_read32(uint32_t offset) {
    if (removed_) return 0xFFFFFFFFu;
    uint32_t v = offset < 0x400 ? read_low(offset) : read_high(offset);
    trace(false, false, offset, v);
    return v;
}

void Adapter::mmio_write32(uint32_t offset, uint32_t value) {
    if (removed_) return;
    trace(true, false, offset, value);
    if (offset < 0x400)
        write_low(offset, value);
    else
        write_high(offset, value);
}

// Performs the read of the whole aligned dword, with its side effects, and picks one byte lane.
// The access itself is not traced.
uint8_t Adapter::mmio_read8(uint32_t offset) {
    if (removed_) return 0xFF;
    uint32_t aligned = offset & ~3u;
    uint32_t v = aligned < 0x400 ? read_low(aligned) : read_high(aligned);
    return static_cast<uint8_t>(v >> (8 * (offset & 3)));
}

void Adapter::mmio_write8(uint32_t offset, uint8_t value) {
    if (removed_) return;
    uint32_t aligned = offset & ~3u;
    uint32_t shift = 8 * (offset & 3);
    // Merges the byte into the stored dword and runs the normal write path. A 0x40 written to
    // 0x005 becomes a write of 0x004 with only bits 8 to 15 changed, which restarts the periodic
    // receive interrupt.
    uint32_t old = regs_[aligned / 4];
    uint32_t v = (old & ~(0xFFu << shift)) | static_cast<uint32_t>(value) << shift;
    trace(true, false, offset, value);
    if (aligned < 0x400)
        write_low(aligned, v);
    else
        write_high(aligned, v);
}

// Readiness is a comparison with a deadline, so no event has to fire when the clock settles;
// clock_stuck_ holds it off for good.
bool Adapter::clock_ready() const {
    return (reg024_ & kInitDone) && !clock_stuck_ && sim::now() >= clock_ready_at_;
}

bool Adapter::mac_ready() const { return clock_ready() && !mac_asleep_ && !asleep_; }

bool Adapter::master_stopped() const {
    return (reg020_ & 0x200) && !stop_master_stuck_ && sim::now() >= master_stop_at_;
}

// Until the switch time is reached the source from before the switch is reported. Afterwards the
// target counts, and without auxiliary power the answer is main power whatever was selected.
bool Adapter::on_main_power() const {
    if (sim::now() >= power_switch_at_) return power_target_main_ || !config_.aux_power;
    return main_power_;
}

// Gives a register's value without side effects. Computed bits are laid over the stored word,
// which is why the write functions strip those bits first.
uint32_t Adapter::reg(uint32_t offset) const {
    switch (offset) {
        case 0x018:
            return (regs_[0x018 / 4] & ~0x200u) | (on_main_power() ? 0x200 : 0);
        case 0x020:
            return reg020_ | (master_stopped() ? 0x100 : 0);
        case 0x024:
            return (reg024_ & ~(kClockReady | kGoingToSleep)) | (clock_ready() ? kClockReady : 0) |
                   ((mac_asleep_ || asleep_) ? kGoingToSleep : 0);
        case 0x054:
            return (regs_[0x054 / 4] & ~kAsleep) | (asleep_ ? kAsleep : 0);
        case 0x028:
            return revision_;
        case 0x048:
            return activity();
        case 0x22C:
            return config_.reg_22c;
        case 0x074:
        case 0x078:
            return engine_ ? engine_->read(offset) : regs_[offset / 4];
        case 0x1EB0:  // transmit channel status: idle bits 16 + q and 24 + q
        case 0xE90:
            return regs_[offset / 4] | tx_channels_idle(offset == 0xE90 ? kQnlLoadIdle : kTvkLoadIdle);
        case 0x1C44:  // receive DMA idle once its channel is off
        case 0xCC4:
            return regs_[offset / 4] |
                   ((regs_[(offset == 0xCC4 ? 0xC00 : 0x1C00) / 4] & 0x80000000u) ? 0 : 0x01000000);
        default:
            return offset < kBar0Length ? regs_[offset / 4] : 0xFFFFFFFF;
    }
}

// A transmit channel is idle while it has nothing to fetch (its read and write
// positions meet; a held queue is busy). The image loader's channel keeps the
// bits the load sets and clears.
uint32_t Adapter::tx_channels_idle(uint32_t loaderBits) const {
    // Queue 3, for example, owns bits 19 and 27. The loader's bits are masked out at the end so
    // that their state in regs_ alone decides.
    uint32_t idle = 0;
    for (uint32_t q = 0; q < 8; ++q)
        if (tx_read_[q] == tx_write_[q] && stuck_queue_ != static_cast<int>(q) && !(on_air_.busy && on_air_.queue == q))
            idle |= (1u << (16 + q)) | (1u << (24 + q));
    return idle & ~loaderBits;
}

// Changes state directly, without the effects a host write has: no reset, no timers, no interrupt
// update.
void Adapter::set_reg(uint32_t offset, uint32_t value) {
    if (offset == 0x048) {
        // The counter is kept as a base value and the time it was set, not as a word in regs_.
        activity_base_ = value;
        activity_since_ = sim::now();
    } else if (offset == 0x020)
        reg020_ = value;
    else if (offset == 0x024)
        reg024_ = value;
    else if (offset < kBar0Length)
        regs_[offset / 4] = value;
}

uint32_t Adapter::read_low(uint32_t offset) {
    const uint64_t now = sim::now();
    switch (offset) {
        case 0x02C:
        case 0x030:
        case 0x034:
        case 0x0F4:
            return nvm_.read_reg(offset, now);
        default:
            return reg(offset);
    }
}

void Adapter::write_low(uint32_t offset, uint32_t value) {
    const uint64_t now = sim::now();
    switch (offset) {
        case 0x000:
            // While the other owner holds the semaphore the request bit is dropped, so the host
            // reads back a 0 and knows that it was not granted.
            if (semaphore_other_) value &= ~kSemaphore;
            if (engine_)
                engine_->write_000(value);
            else
                regs_[0] = value;
            break;
        case 0x048:  // the activity counter takes what the host writes
            set_reg(offset, value);
            break;
        case 0x07C:
        case 0x080:
        case 0x084:
        case 0x088:
            if (engine_)
                engine_->write(offset, value);
            else
                regs_[offset / 4] = value;
            break;
        case 0x008:
            // Writing 1 clears a cause. It also leaves ict_masked_, or unmasking it later would
            // enter an already acknowledged cause in the table.
            regs_[offset / 4] &= ~value;
            ict_masked_ &= ~value;
            update_interrupt();
            break;
        case 0x00C: {
            // Must be worked out before the new mask is stored. Causes that arrived while masked
            // and are enabled now get their table entry at this point; with 0x2 pending, a mask
            // going from 0 to 0x2 writes one entry.
            const uint32_t unmasked = value & ~regs_[0x00C / 4];
            regs_[0x00C / 4] = value;
            if (ict_active() && (ict_masked_ & unmasked) != 0) {
                const uint32_t fresh = ict_masked_ & unmasked;
                ict_masked_ &= ~fresh;
                write_ict(fresh);
            }
            update_interrupt();
            break;
        }
        case 0x010:  // DMA causes: writing 1 acknowledges
            regs_[offset / 4] &= ~value;
            break;
        case 0x0A0:
            // A new table starts at entry 0, and causes held back for the old one are forgotten.
            regs_[0x0A0 / 4] = value;
            ict_index_ = 0;
            ict_masked_ = 0;
            break;
        case 0x018:
            regs_[0x018 / 4] = value & ~0x200u;
            break;
        case 0x020:
            // A reset request wins over everything else in the same write.
            if (value & 0x80) {
                soft_reset();
                break;
            }
            // Only the change from 0 to 1 starts the delay, so repeating the request does not push
            // the deadline back.
            if ((value & 0x200) && !(reg020_ & 0x200)) master_stop_at_ = now + kStopMasterDelay;
            {
                // Bit 0 holds the processor in reset. Both edges are taken from the old value
                // before it is overwritten, and processor_released runs after, so that it sees the
                // new one.
                const bool released = (reg020_ & 0x1) && !(value & 0x1);
                const bool halted = !(reg020_ & 0x1) && (value & 0x1);
                reg020_ = value & ~0x180u;
                if (released) processor_released();
                if (halted) {
                    settle_activity();
                    ++boot_generation_;
                    firmware_running_ = false;
                }
            }
            break;
        case 0x024: {
            if ((value & kInitDone) && !(reg024_ & kInitDone)) clock_ready_at_ = now + kClockDelay;
            const bool released = (reg024_ & kMacAccessRequest) && !(value & kMacAccessRequest);
            reg024_ = value & ~(kClockReady | kGoingToSleep);
            // Asking for MAC access is how the host wakes the adapter. Going-to-sleep stays set in
            // reg() until the wake event has run.
            if ((value & kMacAccessRequest) && asleep_) wake();
            // sleep_check refuses to sleep while the request stands, so the idle time has to start
            // again when it is released.
            if (released) note_activity();
            if (value & kMacAccessRequest) radio_woken();
            break;
        }
        case 0x004:  // interrupt coalescing; byte 1 is the periodic receive interrupt
            // Only a change of byte 1 restarts the timer; rewriting the register with the same
            // byte leaves a pending interrupt alone.
            if (((value >> 8) & 0xFF) != ((regs_[0x004 / 4] >> 8) & 0xFF))
                periodic_rx(static_cast<uint8_t>(value >> 8));
            regs_[0x004 / 4] = value;
            break;
        case 0x054:
        case 0x058:  // sets bits of 0x054
        case 0x05C: {  // clears bits of 0x054
            // Three addresses act on one stored word: writing 0x4 to 0x058 sets bit 2, writing it
            // to 0x05C clears it, both without reading first. The old word is kept so that
            // radio_gp1_changed can compare.
            const uint32_t before = regs_[0x054 / 4];
            if (offset == 0x054)
                regs_[0x054 / 4] = value & ~kAsleep;
            else if (offset == 0x058)
                regs_[0x054 / 4] |= value & ~kAsleep;
            else
                regs_[0x054 / 4] &= ~value;
            radio_gp1_changed(before);
            break;
        }
        case 0x094:
            regs_[offset / 4] = value;
            radio_led_register(value);
            break;
        case 0x028:
        case 0x22C:
            break;  // read-only
        case 0x02C:
        case 0x030:
        case 0x034:
        case 0x0F4:
            if (semaphore_other_ && offset == 0x02C) {
                sim::detail::report("device-nvm-semaphore",
                                    "NVM access while the device's other owner holds the semaphore");
            }
            // Counts command writes, and separately those made above PASSIVE_LEVEL.
            if (offset == 0x02C) {
                ++nvm_accesses_;
                if (sim::detail::machine().irql > PASSIVE_LEVEL) ++nvm_raised_irql_;
            }
            nvm_.write_reg(offset, value, now, clock_ready());
            break;
        default:
            regs_[offset / 4] = value;
            break;
    }
}

// Taking the semaphore for the other owner also removes the host's bit at once, even if the host
// held it.
void Adapter::set_semaphore_held_by_other(bool on) {
    semaphore_other_ = on;
    if (on) regs_[0] &= ~kSemaphore;
}

// The host must have its request bit set, the clock ready and the adapter awake before it touches
// a register from 0x400 up. A breach is counted and reported with the state of 0x024.
void Adapter::check_mac_access(uint32_t offset, bool write) {
    if ((reg024_ & kMacAccessRequest) && mac_ready()) return;
    ++mac_violations_;
    sim::detail::report("device-mac-access",
                        std::string(write ? "write of " : "read of ") + "register " + hex(offset) +
                            " outside a MAC-access cycle (0x024 = " + hex(reg(0x024)) + ")");
}

uint32_t Adapter::read_high(uint32_t offset) {
    check_mac_access(offset, false);
    switch (offset) {
        case 0x41C: {
            // The address moves on by 4 with each read, so one write to 0x40C followed by repeated
            // reads of 0x41C walks through memory. 0x410 and 0x418 do the same for writing.
            uint32_t v = mem_read32(mem_read_addr_);
            mem_read_addr_ += 4;
            return v;
        }
        case 0x450:
            return prph_read(prph_read_addr_ & 0xFFFFF);
        default:
            return reg(offset);
    }
}

void Adapter::write_high(uint32_t offset, uint32_t value) {
    // A shadow register takes its write pointer at any time: without MAC
    // access, and asleep, when the adapter leaves its sleep by itself to
    // fetch it (no wake-up cause: the host asked for nothing).
    const bool shadow = info_.shadow_write_ptrs && (offset == 0x460 || offset == 0x1BC8);
    if (!shadow) check_mac_access(offset, true);
    if (offset >= kBar0Length) return;
    if (shadow && asleep_) {
        asleep_ = false;
        note_activity();
    }
    // Asleep, the adapter sees no write reaching its MAC.
    if (asleep_) return;
    // Twenty consecutive registers, one for each queue: a write to 0x19DC concerns queue 3.
    // Writing one restarts that queue's read and write positions at 0.
    if (offset >= 0x19D0 && offset < 0x19D0 + 4 * 20)
        tx_read_[(offset - 0x19D0) / 4] = tx_write_[(offset - 0x19D0) / 4] = 0;
    if (offset == 0xE80) {
        for (uint32_t& r : tx_read_) r = 0;
        for (uint32_t& w : tx_write_) w = 0;
    }
    switch (offset) {
        case 0x40C:
            mem_read_addr_ = value;
            break;
        case 0x410:
            mem_write_addr_ = value;
            break;
        case 0x418:
            mem_write32(mem_write_addr_, value);
            mem_write_addr_ += 4;
            break;
        case 0x444:
            prph_write_addr_ = value;
            break;
        case 0x448:
            prph_read_addr_ = value;
            break;
        case 0x44C:
            // The address register also carries the size: bits 24 and 25 hold the byte count less
            // one, so 0x03003400 writes 4 bytes at 0x3400.
            prph_write(prph_write_addr_ & 0xFFFFF, ((prph_write_addr_ >> 24) & 3) + 1, value);
            break;
        case 0xE90:
        case 0x1EB0:
            break;  // DMA status, read-only
        case 0x460: {
            regs_[offset / 4] = value;
            // Bits 8 to 12 name the queue and the low byte the new write position: 0x0305 is queue
            // 3, position 5.
            const uint32_t queue = (value >> 8) & 0x1F, index = value & 0xFF;
            std::weak_ptr<bool> alive = alive_;
            // Notes the hand-over time of each newly filled slot. The ring wraps at 256, so going
            // from 254 to 1 marks slots 254, 255 and 0; an unchanged position marks none.
            for (uint32_t slot = tx_write_[queue]; slot != index; slot = (slot + 1) % 256)
                tx_handed_[queue][slot] = sim::now();
            tx_write_[queue] = index;
            // The queue is served 2 us later, outside the host's write.
            sim::schedule_device(sim::now() + 20, [this, alive, queue] {
                if (!alive.expired()) consume_tx(queue);
            });
            break;
        }
        case 0x1BC8:
        case 0xC20:
            regs_[offset / 4] = value;
            rx_flush();
            break;
        case 0x1BC4:
        case 0xC04:
            regs_[offset / 4] = value;
            rx_closed_ = 0;
            break;
        case 0xDC0:
            regs_[offset / 4] = value;
            // The start bit counts only in the register that belongs to the family's DMA engine;
            // in the other one the value is just stored.
            if (!info_.tvk_dma && (value & 0x80000000)) start_qnl_dma();
            break;
        case 0x1E20:
            regs_[offset / 4] = value;
            if (info_.tvk_dma && (value & 0x80000000)) start_tvk_dma();
            break;
        default:
            regs_[offset / 4] = value;
            break;
    }
}

void Adapter::soft_reset() {
    ++soft_resets_;
    // Done before the processor state is cleared, in the same order as when the host halts the
    // processor through 0x020.
    settle_activity();
    // The reset leaves bit 0 set, so the processor stays held until the host clears it.
    reg020_ = 0x1;
    ++boot_generation_;
    firmware_running_ = false;
    reg024_ = 0;
    clock_ready_at_ = 0;
    master_stop_at_ = 0;
    // The engine's handshake bits belong to the engine side: a host reset keeps them.
    regs_[0] &= kSemaphore | (has_engine() ? kHostOwns | kEngineReady : 0);
    // Only interrupt causes and mask, DMA causes, table base and the two load-start registers are
    // cleared here. The remaining words of regs_, the periphery and the adapter memories keep
    // their contents.
    for (uint32_t off : {0x008u, 0x00Cu, 0x010u, 0x0A0u, 0xDC0u, 0x1E20u}) regs_[off / 4] = 0;
    level_ = false;
    rx_closed_ = 0;
    rx_backlog_.clear();
    rx_backlog_bytes_ = 0;
    rx_close_pending_ = false;
    asleep_ = waking_ = false;
    // Events cannot be taken back from the simulator. Raising the number makes a pending periodic
    // interrupt find a mismatch and do nothing.
    ++periodic_generation_;
    for (uint32_t& r : tx_read_) r = 0;
    for (uint32_t& w : tx_write_) w = 0;
    on_air_ = {};  // the transmission in progress ends with the reset, unanswered
    ++tx_generation_;
    tx_sequence_ = 0;
    ict_masked_ = 0;
    ict_index_ = 0;
    nvm_.reset();
}

// ---- sleep -------------------------------------------------------------------------------

void Adapter::set_power_save(bool on) {
    // Switching off needs no cancelling, since sleep_check tests the flag first. It does not wake
    // an adapter that is already asleep.
    power_save_ = on;
    if (on) note_activity();
}

// Work done: the adapter stays awake for kSleepAfter from now.
void Adapter::note_activity() {
    // Each activity schedules its own check. Earlier checks still fire, but they see the newer
    // time in sleep_check and return.
    last_activity_ = sim::now();
    if (power_save_) schedule_sleep_check(last_activity_ + kSleepAfter);
}

void Adapter::note_data(bool received) {
    (received ? last_data_rx_ : last_data_tx_) = sim::now();
    note_activity();
    if (!power_save_ || !power_table_) return;
    // The table's time-outs are in microseconds and simulated time in 100-ns units, hence the
    // factor 10: 25,000 us become 250,000 units.
    const uint32_t us = received ? power_table_->rx_timeout : power_table_->tx_timeout;
    schedule_sleep_check(sim::now() + 10ull * us);
}

void Adapter::schedule_sleep_check(uint64_t at) {
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(at, [this, alive] {
        if (auto a = alive.lock(); a && *a) sleep_check();
    });
}

void Adapter::sleep_check() {
    // Sleep is ruled out while the host asks for access, a frame is on the air or an answer is
    // due. No new check is scheduled from here, so later activity has to bring the next one.
    if (!power_save_ || asleep_ || !processor_running() || (reg024_ & kMacAccessRequest) || on_air_.busy ||
        answers_busy_until_ > sim::now())  // an answer still to go
        return;
    if (sim::now() < last_activity_ + kSleepAfter) return;
    // The data time-outs of the table: awake that long after the last data frame.
    if (power_table_ && ((last_data_rx_ != 0 && sim::now() < last_data_rx_ + 10ull * power_table_->rx_timeout) ||
                         (last_data_tx_ != 0 && sim::now() < last_data_tx_ + 10ull * power_table_->tx_timeout)))
        return;
    asleep_ = true;
    ++sleeps_;
    schedule_beacon_wake();
}

// Asleep and associated: up again for the target time of the next beacon it
// listens to, the table's first sleep interval (in DTIM periods) from now.
void Adapter::schedule_beacon_wake() {
    // Without a receive configuration that has filter bit 0x20 set, or without a beacon interval,
    // no wake-up is planned and only the host or a shadow pointer write ends the sleep.
    const std::optional<RxonView>& r = fw_.rxon;
    if (!r || (r->filter & 0x20) == 0 || !fw_.timing || fw_.timing->beacon_interval == 0) return;
    const uint64_t interval = fw_.timing->beacon_interval * 1024ull;  // us
    const uint32_t periods = power_table_ ? std::max<uint32_t>(power_table_->sleep[0], 1) : 1;
    const uint64_t span = interval * std::max<uint32_t>(dtim_period_, 1) * periods;
    const uint64_t now = tsf();
    // Rounds down to the last beacon time and adds the span. With an interval of 102,400 us, one
    // beacon per DTIM and one period, now = 250,000 gives 204,800 + 102,400 = 307,200, which is
    // 57,200 us ahead.
    const uint64_t at = (now / interval) * interval + span;
    const uint64_t generation = ++beacon_wake_generation_;
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(sim::now() + (at - now) * 10, [this, alive, generation] {
        // Skipped when a newer sleep has replaced this one or the host's wake is under way. Unlike
        // wake(), it raises no cause.
        if (auto a = alive.lock(); !a || !*a || generation != beacon_wake_generation_ || !asleep_ || waking_) return;
        asleep_ = false;
        ++beacon_wakes_;
        note_activity();
    });
}

void Adapter::wake() {
    // A second request during the wake delay neither restarts the delay nor counts as another
    // wake.
    if (waking_) return;
    waking_ = true;
    ++mac_access_wakes_;
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(sim::now() + kWakeDelay, [this, alive] {
        // A reset clears waking_, so a wake event left over from before it ends here.
        if (auto a = alive.lock(); !a || !*a || !waking_) return;
        asleep_ = waking_ = false;
        note_activity();
        raise(kCauseWakeUp);
    });
}

void Adapter::periodic_rx(uint8_t value) {
    // Raised before the early return, so that writing 0 or 0xFF also cancels an interrupt already
    // scheduled. Each call raises the cause at most once.
    const uint64_t generation = ++periodic_generation_;
    if (value == 0 || value == 0xFF) return;
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(sim::now() + value * kPeriodicRxUnit, [this, alive, generation] {
        if (auto a = alive.lock(); a && *a && generation == periodic_generation_) raise(kCausePeriodicRx);
    });
}

// ---- periphery ---------------------------------------------------------------------------

namespace {
uint32_t prph_reset_value(uint32_t aligned) { return aligned == 0x2C00 ? Adapter::kSchedulerBase : 0; }
}  // namespace

uint32_t Adapter::prph(uint32_t address) const {
    // Periphery space is stored in pages that exist only after their first write. Until then a
    // read gives the reset value and creates nothing.
    const uint32_t aligned = address & ~3u;
    const uint32_t page = aligned >> kPrphPageShift;
    if (page >= kPrphPages || !prph_[page]) return prph_reset_value(aligned);
    return prph_[page][(aligned & ((1u << kPrphPageShift) - 1)) / 4];
}

uint32_t Adapter::prph_read(uint32_t address) {
    uint32_t v = prph(address);
    trace(false, true, address, v);
    return v;
}

void Adapter::prph_write(uint32_t address, uint32_t size, uint32_t value) {
    trace(true, true, address, value);
    const uint32_t aligned = address & ~3u;
    const uint32_t old = prph(aligned);
    uint32_t v = old;
    // Replaces only the addressed byte lanes: 2 bytes of 0xABCD at 0x3402 change the upper half of
    // the dword at 0x3400 and keep the lower.
    for (uint32_t i = 0; i < size; ++i) {
        uint32_t lane = (address & 3) + i;
        if (lane > 3) break;  // the hardware writes within one dword
        v = (v & ~(0xFFu << (8 * lane))) | ((value >> (8 * i)) & 0xFF) << (8 * lane);
    }
    std::unique_ptr<uint32_t[]>& page = prph_[aligned >> kPrphPageShift];  // the address is 20 bits
    // A fresh page is filled with reset values, or the first write to a neighbour would turn the
    // scheduler base at 0x2C00 into 0.
    if (!page) {
        constexpr uint32_t words = (1u << kPrphPageShift) / 4;
        page = std::make_unique<uint32_t[]>(words);
        const uint32_t base = aligned & ~((1u << kPrphPageShift) - 1);
        for (uint32_t i = 0; i < words; ++i) page[i] = prph_reset_value(base + 4 * i);
    }
    page[(aligned & ((1u << kPrphPageShift) - 1)) / 4] = v;

    const uint64_t now = sim::now();
    if (aligned == 0x300C) {
        // Counts the change of bit 26 from 0 to 1, so repeated writes with the bit set count once.
        if ((v & 0x4000000) && !(old & 0x4000000)) ++pulses_300c_;
        bool target_main = ((v >> 24) & 3) == 0;
        if (target_main != power_target_main_) {
            // The present source has to be saved before the target changes, because on_main_power
            // returns it until the switch time is reached.
            main_power_ = on_main_power();
            power_target_main_ = target_main;
            power_switch_at_ = now + kPowerSwitchDelay;
        }
    } else if (aligned == 0x3400 && (v & 0x40000000)) {
        // Boot loader armed: it keeps the words of its SRAM for the next start.
        uint32_t words = prph(0x340C);
        // The length register counts dwords, and the copy stops at 1024 bytes, or 256 of them.
        if (words * 4 > kBsmSramBytes) words = kBsmSramBytes / 4;
        // True marks an image taken from the boot loader's SRAM; finish_dma records its sections
        // with false.
        Load l{true, prph(0x3408), {}};
        for (uint32_t i = 0; i < words; ++i) {
            uint32_t w = prph(kBsmSram + 4 * i);
            for (int b = 0; b < 4; ++b) l.bytes.push_back(static_cast<uint8_t>(w >> (8 * b)));
        }
        loads_.push_back(std::move(l));
    }
    // Runs on every periphery write, after the new word is stored.
    tx_scheduler_written(aligned);
}

// ---- adapter memory ----------------------------------------------------------------------

bool Adapter::mem_slot(uint32_t address, uint8_t** p) {
    if (address + 4 <= inst_.size()) {
        *p = &inst_[address];
        return true;
    }
    if (address >= kDataMemoryBase && address - kDataMemoryBase + 4 <= data_.size()) {
        *p = &data_[address - kDataMemoryBase];
        return true;
    }
    return false;
}

uint32_t Adapter::mem_read32(uint32_t address) {
    uint8_t* p;
    // Where there is no memory a read gives all ones, and mem_write32 drops its value.
    if (!mem_slot(address, &p)) return 0xFFFFFFFF;
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void Adapter::mem_write32(uint32_t address, uint32_t value) {
    uint8_t* p;
    if (mem_slot(address, &p)) std::memcpy(p, &value, 4);
}

uint32_t Adapter::memory32(uint32_t address) const {
    // The cast is harmless to the object: mem_read32 changes nothing and is non-const only because
    // mem_slot hands out writable pointers.
    return const_cast<Adapter*>(this)->mem_read32(address);
}

namespace {

// Where [address, address + length) lies wholly inside the instruction or
// the data memory: its first byte; else null.
const uint8_t* memory_range(const std::vector<uint8_t>& inst, const std::vector<uint8_t>& data, uint32_t address,
                            size_t length) {
    // Compares by subtracting from the size instead of adding to the address, so a large address
    // or length cannot wrap around and appear to fit.
    if (address <= inst.size() && length <= inst.size() - address) return inst.data() + address;
    if (address >= kDataMemoryBase && address - kDataMemoryBase <= data.size() &&
        length <= data.size() - (address - kDataMemoryBase))
        return data.data() + (address - kDataMemoryBase);
    return nullptr;
}

}  // namespace

std::vector<uint8_t> Adapter::memory(uint32_t address, size_t length) const {
    // A firmware image is read whole: one copy where the range lies in one memory.
    if (const uint8_t* p = memory_range(inst_, data_, address, length)) return std::vector<uint8_t>(p, p + length);
    // Slow path for a range not wholly inside one memory. Bytes with no memory behind them come
    // out as 0xFF, so the result keeps the requested length.
    std::vector<uint8_t> out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        uint32_t a = address + static_cast<uint32_t>(i);
        uint32_t w = memory32(a & ~3u);
        out.push_back(static_cast<uint8_t>(w >> (8 * (a & 3))));
    }
    return out;
}

void Adapter::write_memory(uint32_t address, const std::vector<uint8_t>& bytes) {
    if (const uint8_t* p = memory_range(inst_, data_, address, bytes.size())) {
        // An empty vector may have a null data pointer, which memcpy must not be given.
        if (!bytes.empty()) std::memcpy(const_cast<uint8_t*>(p), bytes.data(), bytes.size());
        return;
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
        uint32_t a = address + static_cast<uint32_t>(i);
        uint8_t* p;
        if (mem_slot(a & ~3u, &p)) p[a & 3] = bytes[i];
    }
}

void Adapter::write_memory32(uint32_t address, const std::vector<uint32_t>& words) {
    for (size_t i = 0; i < words.size(); ++i)
        mem_write32(address + static_cast<uint32_t>(4 * i), words[i]);
}

void Adapter::set_error_log(uint32_t count, const std::vector<uint32_t>& entry_words) {
    // The log begins with the entry count, and the entries follow directly behind that word.
    mem_write32(kErrorLogAddress, count);
    write_memory32(kErrorLogAddress + 4, entry_words);
}

void Adapter::set_event_log(uint32_t count, uint32_t mode, const std::vector<uint32_t>& entry_words) {
    // Here the header takes four words, so the entries begin 16 bytes in.
    write_memory32(kEventLogAddress, {count, mode, 0, 0});
    write_memory32(kEventLogAddress + 16, entry_words);
}

// ---- firmware DMA ---------------------------------------------------------------------------

void Adapter::start_tvk_dma() {
    // The registers are read now and travel with the event, so host writes during the transfer do
    // not change it.
    const uint32_t device = regs_[0x19C8 / 4];
    const uint32_t ctl = regs_[0x194C / 4];
    // The control word is shared: its top 4 bits extend the bus address to 36 bits and the low 28
    // are the length. 0x10002000 with a low address of 0x5000 means 0x2000 bytes from 0x100005000.
    const uint64_t bus = static_cast<uint64_t>(ctl >> 28) << 32 | regs_[0x1948 / 4];
    const uint32_t length = ctl & 0x0FFFFFFF;
    const bool irq = (regs_[0x1E20 / 4] & 0x00100000) != 0;
    // The channel turns busy before the checks. Only a transfer that succeeds sets the bits again,
    // so after a fault the host keeps seeing a busy loader.
    regs_[0x1EB0 / 4] &= ~kTvkLoadIdle;
    if (regs_[0x1E28 / 4] != 0x101003) {
        ++dma_faults_;
        sim::detail::report("device-dma", "transfer started without a valid buffer status (" +
                                              hex(regs_[0x1E28 / 4]) + ")");
        return;
    }
    std::vector<std::pair<uint64_t, uint32_t>> chunks{{bus, length}};
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(sim::now() + kDmaSetup + 10 * (length / 1024),
                         [this, alive, device, chunks, irq] {
                             if (auto a = alive.lock(); a && *a) finish_dma(device, chunks, irq, true);
                         });
}

void Adapter::start_qnl_dma() {
    const uint32_t control = regs_[0xB60 / 4];
    const uint32_t entries = (control >> 24) & 7;
    std::vector<std::pair<uint64_t, uint32_t>> chunks;
    uint32_t total = 0;
    // The count field can say up to 7, but only four address and length pairs are read. Their
    // pieces are joined into one section in this order.
    for (uint32_t i = 0; i < entries && i < 4; ++i) {
        uint32_t addr = regs_[(0xB64 + 8 * i) / 4];
        uint32_t len = regs_[(0xB68 + 8 * i) / 4];
        chunks.emplace_back(addr, len);
        total += len;
    }
    // This engine has no target register of its own; the section goes to the address last set
    // through 0x410.
    const uint32_t device = mem_write_addr_;
    const bool irq = (regs_[0xDC0 / 4] & 0x00100000) != 0;
    regs_[0xE90 / 4] &= ~kQnlLoadIdle;
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(sim::now() + kDmaSetup + 10 * (total / 1024),
                         [this, alive, device, chunks, irq] {
                             if (auto a = alive.lock(); a && *a) finish_dma(device, chunks, irq, false);
                         });
}

void Adapter::finish_dma(uint32_t device_address,
                         std::vector<std::pair<uint64_t, uint32_t>> chunks, bool interrupt,
                         bool tvk) {
    // The adapter may have been removed between the start and the end of the transfer.
    if (removed_) return;
    Load l{false, device_address, {}};
    for (auto& [bus, len] : chunks) {
        const auto* host = static_cast<const uint8_t*>(sim::shared_memory_host(bus, len));
        // A zero-length piece needs no memory behind it and adds nothing.
        if (host == nullptr && len != 0) {
            ++dma_faults_;
            sim::detail::report("dma-outside-shared-memory",
                                "firmware DMA from bus address " + hex(static_cast<uint32_t>(bus)) +
                                    " length " + std::to_string(len) +
                                    " is not in shared memory");
            return;
        }
        l.bytes.insert(l.bytes.end(), host, host + len);
    }
    // The joined section has to fit one memory as a whole, and this is settled before the first
    // byte is written, so a rejected section leaves memory unchanged.
    if (!(device_address + l.bytes.size() <= inst_.size() ||
          (device_address >= kDataMemoryBase &&
           device_address - kDataMemoryBase + l.bytes.size() <= data_.size()))) {
        ++dma_faults_;
        sim::detail::report("device-dma", "firmware section of " + std::to_string(l.bytes.size()) +
                                              " bytes at " + hex(device_address) +
                                              " does not fit the adapter memory");
        return;
    }
    write_memory(device_address, l.bytes);
    loads_.push_back(std::move(l));
    if (tvk)
        regs_[0x1EB0 / 4] |= kTvkLoadIdle;
    else
        regs_[0xE90 / 4] |= kQnlLoadIdle;
    if (interrupt) {
        // Status bits and the idle flag are set before the interrupt is raised, so a handler that
        // runs at once finds the transfer finished.
        regs_[0x010 / 4] |= 0x1;
        raise(0x08000000);  // transmit DMA done
    }
}

// ---- interrupt controller ------------------------------------------------------------

bool Adapter::ict_active() const { return (regs_[0x0A0 / 4] & 0x80000000u) != 0; }

void Adapter::raise(uint32_t causes) {
    if (removed_) return;
    // Causes are latched even when masked. In table mode the enabled ones are entered now and the
    // masked ones wait in ict_masked_ until a write to 0x00C enables them.
    regs_[0x008 / 4] |= causes;
    if (ict_active()) {
        const uint32_t now_enabled = causes & regs_[0x00C / 4];
        ict_masked_ |= causes & ~now_enabled;
        if (now_enabled != 0) write_ict(now_enabled);
        return;
    }
    update_interrupt();
}

void Adapter::update_interrupt() {
    if (ict_active()) return;  // the table signals per entry
    const bool level = (regs_[0x008 / 4] & regs_[0x00C / 4]) != 0;
    // Signals only when the line goes from inactive to active. A second cause arriving while the
    // first is unacknowledged gives no new signal; the host has to find it in 0x008.
    const bool rising = level && !level_;
    level_ = level;
    if (rising) signal();
}

// Entry format: bits 0-7 causes 0-7, bits 8-15 causes 24-31; the receive
// cause 31 is written as bit 18.
void Adapter::write_ict(uint32_t causes) {
    // Transmit-done, 0x08000000, is cause 27 and becomes 0x0800. Cause 31 falls outside the mask
    // and is handled on the next line.
    uint32_t entry = (causes & 0xFF) | ((causes >> 16) & 0x7F00);
    if (causes & 0x80000000u) entry |= 0x40000;
    // The register holds a 4-KB page number. 1024 entries of 4 bytes fill exactly one page, which
    // is why the index wraps there.
    const uint64_t bus = static_cast<uint64_t>(regs_[0x0A0 / 4] & 0x00FFFFFF) << 12;
    auto* host = static_cast<uint8_t*>(sim::shared_memory_host(bus + 4ull * ict_index_, 4));
    if (host == nullptr) {
        ++dma_faults_;
        sim::detail::report("device-dma", "interrupt-cause table at " + hex(bus) +
                                              " is not shared memory");
        return;
    }
    // The entry has to be in shared memory before signal() runs, because that is where the host
    // looks for the cause. After a fault above there is neither a signal nor a step of the index.
    for (int i = 0; i < 4; ++i) host[i] = static_cast<uint8_t>(entry >> (8 * i));
    ict_index_ = (ict_index_ + 1) % 1024;
    signal();
}

void Adapter::signal() {
    if (removed_) return;
    // Counted even when no handle is attached yet, so the counter tells how often the adapter
    // signalled and not how often the host was reached.
    ++signals_;
    if (handle_ != nullptr) sim::detail::interrupt_signal(handle_);
}

}  // namespace dev
