// The management engine: NIC ownership, short messages, the address phase and
// the two long-message rings, as the engine's side of the channel.
#include "engine/engine.h"

#include <cstdio>
#include <cstring>

#include "device/adapter.h"
#include "device/bytes.h"
#include "sim/sim.h"

namespace eng {

namespace {
constexpr uint32_t kHostOwns = 0x400000;     // register 0x000 bit 22
constexpr uint32_t kReady = 0x2000000;       // bit 25: ready to take its interrupts back
constexpr uint32_t kWakeBit = 0x8000000;     // bit 27: the host asks it to wake
constexpr uint32_t kCauseEngine = 0x40000000;
constexpr uint32_t kIrqEnabled = 7;          // register 0x080
constexpr uint32_t kRegIrqEnable = 0x080;
constexpr uint32_t kHostAsksForNic = 0x10, kLongSent = 0x4, kLongAck = 0x8;  // register 0x088
constexpr uint32_t kCauseShort = 1, kCauseAck = 2, kCauseLong = 4;
constexpr uint8_t kOpAddressFirst = 2, kOpAddressLast = 9, kOpReady = 10, kOpReleaseConfirm = 17,
                  kOpHostDown = 19;
// Ring offsets are bytes into this array: the 384 bytes divide into 16 entries of 24.
constexpr uint32_t kArrayBytes = Engine::kEntries * Engine::kEntrySize;  // 384
// Byte offsets inside a ring's control block, which starts with the 64-bit array address and, at
// 8, the array's size. Head and tail are themselves byte offsets, so they are divided by the entry
// size to get an index.
constexpr uint32_t kHead = 12, kTail = 16;
constexpr uint64_t kNextShort = 10;  // 1 us after the host took the last one

uint64_t le64(const uint8_t* p) { return dev::le32(p) | static_cast<uint64_t>(dev::le32(p + 4)) << 32; }
// An offset must fall on an entry boundary inside the array: 24 passes, 30 and 384 do not.
bool offset_valid(uint32_t offset) { return offset % Engine::kEntrySize == 0 && offset < kArrayBytes; }
// Steps forward from one index to another around the ring. Adding kEntries first keeps the
// unsigned subtraction from wrapping: from 14 to 2 is (2 + 16 - 14) % 16 = 4.
uint32_t diff(uint32_t from, uint32_t to) { return (to + Engine::kEntries - from) % Engine::kEntries; }
std::string hex(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
    return b;
}
}  // namespace

Engine::Engine(dev::Adapter& adapter) : adapter_(adapter), alive_(std::make_shared<bool>(true)) {
    adapter_.regs_[0] |= kReady;
}

Engine::~Engine() { *alive_ = false; }

// Bus address 0 counts as unset and gives null; callers take null to mean that the range is not
// shared memory.
uint8_t* Engine::host(uint64_t bus, size_t length) const {
    if (bus == 0) return nullptr;
    return static_cast<uint8_t*>(sim::shared_memory_host(bus, length));
}

// Gives 0 when the control block cannot be reached, which looks the same as a real offset of 0;
// callers that must tell them apart check the block or the channel first.
uint32_t Engine::control_word(const Ring& r, uint32_t offset) const {
    const uint8_t* c = host(r.control, 24);
    return c != nullptr ? dev::le32(c + offset) : 0;
}

void Engine::set_control_word(const Ring& r, uint32_t offset, uint32_t value) {
    if (uint8_t* c = host(r.control, 24)) dev::put32(c + offset, value);
}

// Protocol errors are collected, not thrown; each caller decides whether to go on after one.
void Engine::error(const std::string& what) { errors_.push_back(what); }

// Callbacks capture the engine's raw pointer and can outlive it in the scheduler. The weak flag is
// checked before each one runs, so work still queued after destruction does nothing.
void Engine::later(uint64_t delay, std::function<void()> fn) {
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(sim::now() + delay, [alive, fn = std::move(fn)] {
        if (auto a = alive.lock(); a && *a) fn();
    });
}

// The interrupt goes while the host has it enabled; an enable with causes
// pending brings it at once.
void Engine::signal() {
    // The register must equal 7 exactly; with another value the causes stay pending until a write
    // to 0x080 calls this again.
    if (causes_ != 0 && adapter_.regs_[kRegIrqEnable / 4] == kIrqEnabled) adapter_.raise(kCauseEngine);
}

void Engine::raise(uint32_t causes) {
    // Causes accumulate as bits, so two of the same kind before the host clears them show as one.
    causes_ |= causes;
    signal();
}

// ---- registers ----------------------------------------------------------------------------

uint32_t Engine::read(uint32_t offset) const {
    switch (offset) {
        case 0x074:
            return message_;
        case 0x078:
            return causes_;
        default:
            return adapter_.regs_[offset / 4];
    }
}

void Engine::write(uint32_t offset, uint32_t value) {
    switch (offset) {
        case 0x07C:
            cause_acks_.push_back(value);
            // Writing a one clears that cause: 1 clears the short-message cause and leaves 2 and 4
            // pending.
            causes_ &= ~value;
            // Clearing the short cause frees the message register, so the next queued message can
            // follow.
            if (value & kCauseShort) later(kNextShort, [this] { deliver_short(); });
            break;
        case 0x080:
            // Stored before signal(), which reads the enable back from this register.
            adapter_.regs_[offset / 4] = value;
            signal();
            break;
        case 0x084:
            adapter_.regs_[offset / 4] = value;
            host_message(value);
            break;
        case 0x088:
            adapter_.regs_[offset / 4] = value;
            doorbells_.push_back(value);
            // The doorbell is compared as a whole value, so a combination such as 0x14 is logged
            // but acts as none of the three.
            if (value == kHostAsksForNic) {
                ++requests_;
                // When the engine does not hold the NIC the request is only counted; the host can
                // take bit 22 by writing it.
                if (!holds_) break;
                if (how_ == EngineHandover::WhenAsked) hand_over();
                if (how_ == EngineHandover::Later) later(later_, [this] { hand_over(); });
            } else if (value == kLongSent) {
                host_long_sent();
            } else if (value == kLongAck) {
                host_long_ack();
            }
            break;
        default:
            break;
    }
}

// Bit 22 is latched only when the engine grants it; bit 25 is the engine's.
// Asked to wake, it answers by clearing bit 25.
void Engine::write_000(uint32_t value) {
    uint32_t& reg = adapter_.regs_[0];
    // The host's value replaces everything but bit 25. With the engine holding the NIC and bit 25
    // set, a write of 0x8400000 becomes 0xA400000 here and 0xA000000 once bit 22 is stripped
    // below.
    uint32_t v = (value & ~kReady) | (reg & kReady);
    if (holds_) v &= ~kHostOwns;
    reg = v;
    if ((value & kWakeBit) && !awake_) {
        later(kWake, [this] {
            // Several wake writes can queue before the first callback runs; the later ones stop
            // here. awake_ is reset when the release confirmation is acknowledged, so the host can
            // wake the engine again.
            if (awake_) return;
            awake_ = true;
            if (script_.answer_wake) adapter_.regs_[0] &= ~kReady;
        });
    }
}

// ---- ownership -------------------------------------------------------------------------------

void Engine::set_holds(bool holds, EngineHandover how, uint64_t later) {
    holds_ = holds;
    how_ = how;
    later_ = later;
    // Taking the NIC removes the host's bit at once. Giving it up does not set the bit: the host
    // has to write it again.
    if (holds) adapter_.regs_[0] &= ~kHostOwns;
}

// The engine tells the host through its interrupt when the host enabled it.
void Engine::hand_over() {
    // Two requests under a delayed handover queue two calls; the second finds the NIC already
    // given up and raises no further interrupt.
    if (!holds_) return;
    holds_ = false;
    // Raised directly, without adding a bit to causes_, so register 0x078 does not show a
    // handover.
    if (adapter_.regs_[kRegIrqEnable / 4] == kIrqEnabled) adapter_.raise(kCauseEngine);
}

// ---- short messages --------------------------------------------------------------------------

void Engine::host_message(uint32_t value) {
    // The opcode is in bits 15-8 and the parameter in bits 7-0: 0x0205 is opcode 2 with parameter
    // 5. Higher bits are reported below but do not stop the message.
    ShortMsg msg{sim::now(), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    host_short_.push_back(msg);
    if (value > 0xFFFF) error("short message " + hex(value) + " with bits above 15");
    // One host message may be in flight at a time. A second one stays in the log but is neither
    // acted on nor acknowledged.
    if (outstanding_) {
        error("short message " + hex(msg.value()) + " before the acknowledgement of the last");
        return;
    }
    outstanding_ = true;
    if (msg.opcode >= kOpAddressFirst && msg.opcode <= kOpAddressLast) address_byte(msg);
    if (service_.on) service_short(msg);
    // outstanding_ stays set while an acknowledgement is withheld, so further host messages are
    // errors until ack_withheld() runs.
    if (script_.withhold_acks) {
        withheld_.push_back(msg);
        return;
    }
    later(script_.ack_delay, [this, msg] { acknowledge(msg); });
}

void Engine::ack_withheld() {
    while (!withheld_.empty()) {
        const ShortMsg msg = withheld_.front();
        withheld_.pop_front();
        acknowledge(msg);
    }
}

void Engine::acknowledge(ShortMsg msg) {
    // Cleared before the cause is raised, so a host that sends its next message from the interrupt
    // is not refused.
    outstanding_ = false;
    raise(kCauseAck);
    // These effects belong to the acknowledgement, not to the arrival: while it is withheld, a
    // host-down message leaves the channel up and a finished address is not used.
    switch (msg.opcode) {
        case kOpReleaseConfirm:  // the host lets go: ready for its interrupts again
            adapter_.regs_[0] |= kReady;
            awake_ = false;
            break;
        case kOpHostDown:
            channel_up_ = false;
            break;
        case kOpAddressLast:
            // The last opcode alone is not enough; the count reaches 8 only if all the bytes came
            // in order.
            if (address_count_ == 8) address_complete();
            break;
        default:
            break;
    }
}

void Engine::address_byte(const ShortMsg& msg) {
    // Opcodes 2 to 9 carry bytes 0 to 7 of the address, lowest byte first.
    const uint32_t k = msg.opcode - kOpAddressFirst;
    if (k == 0) {  // a new phase: what the rings were is forgotten
        address_count_ = 0;
        assembling_ = 0;
        channel_up_ = false;
        // Ring work already scheduled holds the old generation and drops itself when it sees the
        // new one.
        ++generation_;
    }
    // The byte the host sends again after its state restore dropped the
    // acknowledgement: taken as what it was.
    if (k + 1 == address_count_ && ((assembling_ >> (8 * k)) & 0xFF) == msg.parameter) return;
    if (k != address_count_) {
        error("address byte " + std::to_string(k) + " where byte " + std::to_string(address_count_) + " was due");
        return;
    }
    // Widened before the shift, because bytes 4 to 7 land above bit 31.
    assembling_ |= static_cast<uint64_t>(msg.parameter) << (8 * k);
    ++address_count_;
}

// Takes the finished address and follows it to the two rings. Any failed check returns with
// channel_up_ still false, so neither ring carries messages until a new address phase succeeds.
void Engine::address_complete() {
    address_ = assembling_;
    const uint8_t* block = host(address_, 24);
    if (block == nullptr) {
        error("address block " + hex(address_) + " is not shared memory");
        return;
    }
    // The block starts with two 64-bit control addresses, the host-to-engine ring's first.
    Ring* rings[] = {&h2u_, &u2h_};
    for (int i = 0; i < 2; ++i) {
        Ring& r = *rings[i];
        r.control = le64(block + 8 * i);
        const uint8_t* c = host(r.control, 24);
        if (c == nullptr) {
            error("ring control " + hex(r.control) + " is not shared memory");
            return;
        }
        r.base = le64(c);
        if (dev::le32(c + 8) != kArrayBytes || host(r.base, kArrayBytes) == nullptr) {
            error("ring control " + hex(r.control) + " without its 384-byte entry array");
            return;
        }
        const uint32_t head = dev::le32(c + kHead), tail = dev::le32(c + kTail);
        if (!offset_valid(head) || !offset_valid(tail)) {
            error("ring control " + hex(r.control) + " with head " + hex(head) + " tail " + hex(tail));
            return;
        }
        // The engine starts from the head found in shared memory rather than from 0, so its index
        // and the shared word agree at the first message in either direction.
        r.index = head / kEntrySize;
    }
    h2u_released_ = control_word(h2u_, kTail) / kEntrySize;
    u2h_acked_tail_ = control_word(u2h_, kTail) / kEntrySize;
    // Must be set before write_u2h(), which returns at once while the channel is down. That call
    // sends the long messages queued before the phase ended.
    channel_up_ = true;
    if (script_.send_ready) send_short(kOpReady, 0, script_.ready_delay);
    write_u2h();
}

void Engine::send_short(uint8_t opcode, uint8_t parameter, uint64_t delay) {
    // The message is logged and queued when the delay ends; it may then still wait for the host to
    // take an earlier one.
    later(delay, [this, opcode, parameter] {
        engine_short_.push_back({sim::now(), opcode, parameter});
        to_host_.push_back({sim::now(), opcode, parameter});
        deliver_short();
    });
}

void Engine::deliver_short() {
    // A single register holds the message, so the next one waits until the host has cleared the
    // short cause. delivering_ stops a nested call during raise() from replacing the message being
    // announced.
    if (delivering_ || (causes_ & kCauseShort) || to_host_.empty()) return;
    const ShortMsg msg = to_host_.front();
    to_host_.pop_front();
    // Set before the cause is raised, so the host's interrupt finds the new message in register
    // 0x074.
    message_ = msg.value();
    delivering_ = true;
    raise(kCauseShort);
    delivering_ = false;
}

// ---- host-to-engine ring -----------------------------------------------------------------------

// The doorbell's head is checked as it rings; the entry is read as the
// engine gets to it (the host may not touch it before the engine releases it).
void Engine::host_long_sent() {
    if (!channel_up_) {
        error("long-message doorbell before the address phase");
        return;
    }
    const uint32_t head = control_word(h2u_, kHead);
    // Each doorbell stands for exactly one entry: after index 3 the head must be 96, and after
    // index 15 it wraps to 0. Any other head is reported and the entry is not read.
    const uint32_t expected = ((h2u_.index + 1) % kEntries) * kEntrySize;
    if (head != expected) {
        error("host-to-engine head " + hex(head) + " where " + hex(expected) + " was due");
        return;
    }
    const uint32_t index = h2u_.index;
    h2u_.index = (h2u_.index + 1) % kEntries;
    // An index that catches up with the released one means that every slot is in use. It is
    // reported, but the entry is still read.
    if (h2u_.index == h2u_released_) error("host-to-engine ring overrun: 16 entries pending");
    const uint64_t gen = generation_;
    later(0, [this, index, gen] {
        // The address phase may have restarted since the doorbell, in which case the index belongs
        // to rings that were given up.
        if (gen != generation_) return;
        read_h2u(index);
        // With consumption stopped the entry is still read, but the tail stays put, so the host
        // sees the ring fill.
        if (!script_.consume_stopped) later(script_.consume_delay, [this, gen] { release(gen); });
    });
}

void Engine::read_h2u(uint32_t index) {
    const uint8_t* e = host(h2u_.base + index * kEntrySize, kEntrySize);
    const uint32_t length = dev::le32(e + 4);
    const uint64_t buffer = le64(e + 16);
    const uint8_t* data = host(buffer, kBufferSize);
    // Checked before the copy below, which reads length bytes from a buffer mapped for kBufferSize
    // only. A rejected entry is missing from the log but is released like the others.
    if (length > kBufferSize) {
        error("host entry of " + std::to_string(length) + " bytes");
    } else if (data == nullptr) {
        error("host entry without a buffer (" + hex(buffer) + ")");
    } else {
        LongMsg m;
        // The low 24 bits are the type and bit 31 is the flag: 0x80000035 is type 53 with the flag
        // set.
        m.type = dev::le32(e) & 0xFFFFFF;
        m.flag = (dev::le32(e) & 0x80000000u) != 0;
        m.parameter = dev::le32(e + 8);
        m.data.assign(data, data + length);
        m.time = sim::now();
        // Has to come before the push, which moves the data out of m.
        if (service_.on) service_long(m);
        host_long_.push_back(std::move(m));
    }
}

void Engine::release(uint64_t generation) {
    if (generation != generation_ || !channel_up_) return;
    // Frees everything up to the engine's index, not just one entry; when several doorbells came
    // close together, the first release covers those accepted by then and the later ones write the
    // same tail again.
    h2u_released_ = h2u_.index;
    set_control_word(h2u_, kTail, h2u_.index * kEntrySize);
}

void Engine::resume_consumption() {
    script_.consume_stopped = false;
    // Moves the tail over all the entries that piled up while consumption was stopped.
    release(generation_);
}

uint32_t Engine::h2u_unconsumed() const {
    if (h2u_.control == 0) return 0;
    // Counted from the shared words, as the host sees them: head 48 and tail 360 are indexes 2 and
    // 15, so 3 entries.
    return diff(control_word(h2u_, kTail) / kEntrySize, control_word(h2u_, kHead) / kEntrySize);
}

// ---- engine-to-host ring -----------------------------------------------------------------------

void Engine::send_long(uint32_t type, bool flag, uint32_t parameter, const std::vector<uint8_t>& data,
                       uint64_t delay) {
    LongMsg m{type, flag, parameter, data, 0};
    // Without a delay the message is queued, and written if there is room, before this call
    // returns.
    if (delay == 0)
        send_longs({m});
    else
        later(delay, [this, m] { send_longs({m}); });
}

void Engine::send_longs(const std::vector<LongMsg>& messages) {
    for (const LongMsg& m : messages) {
        u2h_waiting_.push_back(m);
        // Logged when queued, so the log also holds messages still waiting for the channel or for
        // room in the ring.
        engine_long_.push_back(m);
        engine_long_.back().time = sim::now();
    }
    // Called once after the whole batch is queued, so the entries written here share one
    // interrupt.
    write_u2h();
}

// Moves waiting messages into the ring until it is full or the queue is empty. It is called after
// new messages, after the address phase and after the host's acknowledgement, the points where
// progress may become possible.
void Engine::write_u2h() {
    if (!channel_up_ || u2h_waiting_.empty()) return;
    bool wrote = false;
    while (!u2h_waiting_.empty()) {
        const uint32_t tail = control_word(u2h_, kTail);
        if (!offset_valid(tail)) {
            error("engine-to-host tail " + hex(tail));
            break;
        }
        const uint32_t next = (u2h_.index + 1) % kEntries;
        // One slot stays empty so that head equal to tail always means an empty ring: at index 15
        // with tail 0 the next index is 0, and the ring is full with 15 entries.
        if (next == tail / kEntrySize) break;  // full: the rest waits for the host
        LongMsg& m = u2h_waiting_.front();
        uint8_t* e = host(u2h_.base + u2h_.index * kEntrySize, kEntrySize);
        // The host puts its buffer address at offset 16 of each entry; the engine reads it and
        // writes only the three words before it.
        const uint64_t buffer = le64(e + 16);
        uint8_t* data = host(buffer, kBufferSize);
        if (data == nullptr || m.data.size() > kBufferSize) {
            error("engine-to-host entry " + std::to_string(u2h_.index) + " without a buffer (" + hex(buffer) + ")");
            // The message is dropped so that it cannot block those behind it; the index stays, so
            // the next message tries the same entry.
            u2h_waiting_.pop_front();
            continue;
        }
        // An empty vector may give a null pointer, which memcpy must not receive even for zero
        // bytes.
        if (!m.data.empty()) std::memcpy(data, m.data.data(), m.data.size());
        dev::put32(e, (m.type & 0xFFFFFF) | (m.flag ? 0x80000000u : 0));
        dev::put32(e + 4, static_cast<uint32_t>(m.data.size()));
        dev::put32(e + 8, m.parameter);
        u2h_.index = next;
        // The head is published last, once data and entry are in place, so the host never sees an
        // entry that is not filled.
        set_control_word(u2h_, kHead, u2h_.index * kEntrySize);
        // m refers to the front of the queue, so the pop must follow its last use.
        u2h_waiting_.pop_front();
        wrote = true;
    }
    if (wrote) raise(kCauseLong);
}

// The host's 8 follows its releases: the tail must have moved, and not past
// what the engine wrote.
void Engine::host_long_ack() {
    if (u2h_.control == 0) {
        error("long-message acknowledgement before the address phase");
        return;
    }
    const uint32_t tail = control_word(u2h_, kTail);
    if (!offset_valid(tail)) {
        error("engine-to-host tail " + hex(tail));
        return;
    }
    const uint32_t t = tail / kEntrySize;
    if (t == u2h_acked_tail_) {
        error("long-message acknowledgement without a released entry");
    } else if (diff(u2h_acked_tail_, t) > diff(u2h_acked_tail_, u2h_.index)) {
        error("engine-to-host tail " + hex(tail) + " beyond the head");
    }
    // The new tail is taken even after the two errors above, so the next acknowledgement is judged
    // against what the host last wrote.
    u2h_acked_tail_ = t;
    write_u2h();
}

uint32_t Engine::u2h_unreleased() const {
    if (u2h_.control == 0) return 0;
    // The engine moves this head and the host this tail, so the result is what the host still has
    // to release.
    return diff(control_word(u2h_, kTail) / kEntrySize, control_word(u2h_, kHead) / kEntrySize);
}

// ---- the service's messages ---------------------------------------------------------------------------

namespace {
// Opcodes the host's service sends, besides the channel's own (2-9, 17, 19).
constexpr uint8_t kOpOwnershipRequest = 13, kOpH2uWatchdog = 21, kOpHostAlive = 23, kOpHostAliveAck = 24,
                  kOpUxAliveAck = 25, kOpRfKill = 32, kOpHostActive = 35, kOpAdapterSettings = 36;
constexpr uint32_t kTypeConnectionInfo = 8, kTypeConnectionTerminated = 12, kTypeHostAddresses = 52,
                   kTypeHostBlock = 53;
constexpr size_t kEthernetHeader = 14, kPacketMax = 2342, kReportLength = 2344,
                 kReportLengthAt = 36, kStatusLength = 76, kConnectionInfoLength = 48, kAddressesLength = 12,
                 kBlockLength = 256;
}  // namespace

void Engine::serve(const Service& service) { service_ = service; }

// Runs on arrival, before the acknowledgement, and only schedules replies; whether a reply or the
// acknowledgement comes first depends on their delays.
void Engine::service_short(const ShortMsg& msg) {
    switch (msg.opcode) {
        case kOpHostAlive:
            if (service_.answer_host_alive) send_short(kOpHostAliveAck, 0, service_.answer_delay);
            break;
        case kOpOwnershipRequest:
            send_short(service_.grant_ownership ? kOpOwnershipReleased : kOpOwnershipDenied, 0, service_.answer_delay);
            break;
        // Accepted without a reply. The release confirmation and host-down take effect later, in
        // acknowledge().
        case kOpReleaseConfirm:
        case kOpHostDown:
        case kOpH2uWatchdog:
        case kOpUxAliveAck:
        case kOpHostActive:
            break;
        case kOpRfKill:
            if (msg.parameter > 1) error("radio switch state " + std::to_string(msg.parameter));
            break;
        case kOpAdapterSettings:
            if (msg.parameter == 0 || msg.parameter > 7) error("adapter settings code " + std::to_string(msg.parameter));
            break;
        default:
            // Address opcodes were already handled by address_byte(), so they are not reported
            // here.
            if (msg.opcode < kOpAddressFirst || msg.opcode > kOpAddressLast)
                error("short message " + hex(msg.value()) + " the host's service does not send");
            break;
    }
}

// What the engine checks of the service's long messages before it uses them.
void Engine::service_long(const LongMsg& m) {
    const size_t n = m.data.size();
    // Only reports: a message that fails its check is still logged by read_h2u().
    auto wrong = [&](const char* what) { error("long message " + std::to_string(m.type) + ": " + what); };
    switch (m.type) {
        case kTypeConnectionInfo:
            // The size is tested first, so the length word is read only from a complete block.
            if (n != kConnectionInfoLength) wrong("not 48 bytes");
            else if (dev::le32(m.data.data()) > 32) wrong("an SSID longer than 32 bytes");
            break;
        case kTypeConnectionTerminated:
            if (n != 0) wrong("with data");
            break;
        case kTypeHostAddresses:
            if (n != kAddressesLength) wrong("not 12 bytes");
            // The answer is sent whatever the size check found; a type of 0 means that no answer
            // is configured.
            if (service_.op_params_type != 0)
                send_long(service_.op_params_type, false, 0, service_.op_params, service_.answer_delay);
            break;
        case kTypeHostBlock:
            // The size test comes first and short-circuits, so the two bytes are read only when
            // they exist.
            if (n != kBlockLength || m.data[0] != 2 || m.data[1] != 1) wrong("not the 256-byte block 02 01");
            break;
        case kTypePacket:
            if (n < kEthernetHeader || n > kPacketMax) wrong("not an Ethernet frame of 14 to 2342 bytes");
            break;
        case kTypeReport:
            if (n != kReportLength) wrong("not 2344 bytes");
            else if (dev::le32(m.data.data() + kReportLengthAt) != 0 &&
                     dev::le32(m.data.data() + kReportLengthAt) < kEthernetHeader)
                wrong("a packet copy shorter than its Ethernet header");
            break;
        case kTypeStatus:
            if (n != kStatusLength) wrong("not 76 bytes");
            break;
        default:
            wrong("of a type the host's service does not send");
            break;
    }
}

std::vector<std::vector<uint8_t>> Engine::host_long_of(uint32_t type) const {
    std::vector<std::vector<uint8_t>> v;
    for (const LongMsg& m : host_long_)
        if (m.type == type) v.push_back(m.data);
    return v;
}

// ---- a broken engine ------------------------------------------------------------------------------

void Engine::raw_u2h_head(uint32_t head) {
    set_control_word(u2h_, kHead, head);
    // The shared head takes any value, but the engine's index follows only a valid one: after 30
    // it stays where it was, after 48 it becomes 2.
    if (offset_valid(head)) u2h_.index = head / kEntrySize;
    raise(kCauseLong);
}

void Engine::raw_u2h_entry(uint32_t index, uint32_t word0, uint32_t length, uint32_t parameter) {
    if (u2h_.base == 0) return;
    // The index wraps, so 18 writes entry 2. The buffer address at offset 16 is kept, the head
    // does not move and no cause is raised.
    uint8_t* e = host(u2h_.base + (index % kEntries) * kEntrySize, kEntrySize);
    if (e == nullptr) return;
    dev::put32(e, word0);
    dev::put32(e + 4, length);
    dev::put32(e + 8, parameter);
}

// Only the shared word changes; h2u_released_ keeps its value, so the overrun check still uses the
// engine's own count.
void Engine::raw_h2u_tail(uint32_t tail) { set_control_word(h2u_, kTail, tail); }

void Engine::raw_causes(uint32_t causes, uint32_t message) {
    // Goes straight to the register, past the queue, and replaces a message the host may not have
    // taken yet.
    if (causes & kCauseShort) message_ = message;
    // Lets the host send again without going through acknowledge(), so the effects tied to the
    // last opcode do not happen.
    if (causes & kCauseAck) outstanding_ = false;
    raise(causes);
}

// Clears the message, cause and doorbell logs only; recorded errors, waiting messages and ring
// state stay.
void Engine::clear_logs() {
    host_short_.clear();
    host_long_.clear();
    engine_short_.clear();
    engine_long_.clear();
    cause_acks_.clear();
    doorbells_.clear();
}

}  // namespace eng
