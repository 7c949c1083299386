// The platform's management engine, the far side of the host's message
// channel on MAC types 1 to 5. It shares the NIC with the host (register
// 0x000 bits 22, 25 and 27, the host's request 0x10 in 0x088) and speaks the
// channel as the engine does: short messages through 0x074/0x084 with the
// causes of 0x078 and their acknowledgements in 0x07C, the address phase
// (opcodes 2-9, then its own opcode 10), and the two rings in host memory it
// reaches through the bus addresses the host gave. It raises the adapter's
// cause 0x40000000 while the host enables it (0x080 = 7).
//
// It refuses what a real engine refuses and records it as the host's
// protocol error: a second short message before its acknowledgement, address
// bytes out of order, long messages before the address phase, an entry over
// 4096 bytes or without a buffer, a head it did not expect, an acknowledgement
// of nothing. A test scripts its delays, withheld answers and what it sends.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dev {
class Adapter;
}

namespace eng {

enum class EngineHandover {
    WhenAsked,  // hands the NIC over as soon as the host asks (0x088 = 0x10)
    Later,      // hands it over this long after the host asked, then raises cause 30
    Never,
};

class Engine {
public:
    static constexpr uint64_t kWake = 500;                // 50 us from bit 27 to its answer
    static constexpr uint64_t kHandoverLater = 30000000;  // 3 s
    static constexpr uint32_t kBufferSize = 4096;
    static constexpr uint32_t kEntries = 16;
    static constexpr uint32_t kEntrySize = 24;

    explicit Engine(dev::Adapter& adapter);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // ---- the register side (called by the adapter) -----------------------------------------
    uint32_t read(uint32_t offset) const;  // 0x074, 0x078
    void write(uint32_t offset, uint32_t value);  // 0x07C, 0x080, 0x084, 0x088
    void write_000(uint32_t value);

    // ---- NIC ownership ---------------------------------------------------------------------
    void set_holds(bool holds, EngineHandover how = EngineHandover::Never, uint64_t later = kHandoverLater);
    bool holds() const { return holds_; }
    bool awake() const { return awake_; }
    unsigned requests() const { return requests_; }

    // ---- the script ---------------------------------------------------------------------------
    struct Script {
        uint64_t ack_delay = 200;        // host short message to its acknowledgement (20 us)
        bool withhold_acks = false;      // acknowledges nothing until ack_withheld()
        uint64_t ready_delay = 300;      // eighth address byte to opcode 10
        bool send_ready = true;          // sends opcode 10 after the address phase
        uint64_t consume_delay = 500;    // a host entry to its release (tail)
        bool consume_stopped = false;    // releases nothing until resume_consumption()
        bool answer_wake = true;         // clears bit 25 when asked to wake
    };
    Script& script() { return script_; }
    // A withheld acknowledgement goes now.
    void ack_withheld();
    void resume_consumption();
    // The engine's own short message, `delay` after now (queued while the host
    // has not taken the previous one).
    void send_short(uint8_t opcode, uint8_t parameter, uint64_t delay = 0);
    // A long message into the engine-to-host ring (queued while it is full or
    // the channel is not up), announced with cause 4.
    void send_long(uint32_t type, bool flag, uint32_t parameter, const std::vector<uint8_t>& data,
                   uint64_t delay = 0);
    // Several at once, under one cause.
    struct LongMsg {
        uint32_t type = 0;
        bool flag = false;
        uint32_t parameter = 0;
        std::vector<uint8_t> data;
        uint64_t time = 0;
    };
    void send_longs(const std::vector<LongMsg>& messages);

    // What a broken engine would write (the fuzz target's side): raw values
    // in the engine-to-host ring's control block and entries, raw causes.
    void raw_u2h_head(uint32_t head);
    void raw_u2h_entry(uint32_t index, uint32_t word0, uint32_t length, uint32_t parameter);
    void raw_h2u_tail(uint32_t tail);
    void raw_causes(uint32_t causes, uint32_t message = 0);

    // ---- the engine's side of the host's management-engine service ------------------------------
    // Off by default (a test plays the engine itself). On, the engine answers
    // the host's alive message, takes the address phase's messages, sends its
    // operation parameters once it has the host's addresses, answers the
    // ownership request, and checks every service message it receives.
    struct Service {
        bool on = false;
        bool answer_host_alive = true;            // 23 -> 24 (else silent: the host's 5 s wake)
        uint64_t answer_delay = 10000;            // 1 ms
        uint32_t op_params_type = 3;              // 3, 64 or 65; 0: none sent
        std::vector<uint8_t> op_params;           // its data (a wrong length is the test's to choose)
        bool grant_ownership = true;              // 13 -> 18, else 15
    };
    void serve(const Service& service);
    const Service& service() const { return service_; }
    // Asks for the radio (16); the host answers with 17 once it let go.
    void ask_for_radio() { send_short(kOpOwnershipAsked, 0); }
    // Gives the radio back: the host's ownership bit latches again from now on.
    void release_radio() {
        holds_ = false;
        send_short(kOpOwnershipReleased, 0);
    }
    // An Ethernet frame for the host to send (type 36).
    void send_frame(const std::vector<uint8_t>& ethernet) { send_long(kTypePacket, false, 0, ethernet); }
    // The host's long messages of one type, in order.
    std::vector<std::vector<uint8_t>> host_long_of(uint32_t type) const;
    static constexpr uint8_t kOpOwnershipAsked = 16, kOpOwnershipReleased = 18, kOpOwnershipDenied = 15;
    static constexpr uint32_t kTypePacket = 36, kTypeReport = 48, kTypeStatus = 51, kTypeStatusQuery = 49,
                              kTypeStatusAction = 50;

    // ---- what it saw ---------------------------------------------------------------------------
    struct ShortMsg {
        uint64_t time = 0;
        uint8_t opcode = 0, parameter = 0;
        uint16_t value() const { return static_cast<uint16_t>(parameter | opcode << 8); }
    };
    const std::vector<ShortMsg>& host_short() const { return host_short_; }
    const std::vector<LongMsg>& host_long() const { return host_long_; }
    // What the engine sent the host, as it queued it.
    const std::vector<ShortMsg>& engine_short() const { return engine_short_; }
    const std::vector<LongMsg>& engine_long() const { return engine_long_; }
    const std::vector<std::string>& protocol_errors() const { return errors_; }
    void clear_protocol_errors() { errors_.clear(); }
    // Writes to 0x07C and 0x088, in order.
    const std::vector<uint32_t>& cause_acks() const { return cause_acks_; }
    const std::vector<uint32_t>& doorbells() const { return doorbells_; }
    void clear_logs();
    bool channel_up() const { return channel_up_; }
    uint64_t address() const { return address_; }
    // Engine-to-host entries written and not yet released by the host, and
    // host entries not yet released by the engine.
    uint32_t u2h_unreleased() const;
    uint32_t h2u_unconsumed() const;

private:
    struct Ring {
        uint64_t control = 0;  // bus address of the control block
        uint64_t base = 0;     // of the entry array
        uint32_t index = 0;    // H2U: entries read; U2H: entries written
    };
    uint8_t* host(uint64_t bus, size_t length) const;
    uint32_t control_word(const Ring& r, uint32_t offset) const;
    void set_control_word(const Ring& r, uint32_t offset, uint32_t value);
    void error(const std::string& what);
    void raise(uint32_t causes);
    void signal();
    void later(uint64_t delay, std::function<void()> fn);
    void host_message(uint32_t value);
    void acknowledge(ShortMsg msg);
    void address_byte(const ShortMsg& msg);
    void address_complete();
    void deliver_short();
    void host_long_sent();
    void read_h2u(uint32_t index);
    void host_long_ack();
    void write_u2h();
    void release(uint64_t generation);
    void hand_over();

    void service_short(const ShortMsg& msg);
    void service_long(const LongMsg& msg);

    dev::Adapter& adapter_;
    std::shared_ptr<bool> alive_;
    Script script_;
    Service service_;

    // ownership
    bool holds_ = false, awake_ = false;
    EngineHandover how_ = EngineHandover::Never;
    uint64_t later_ = kHandoverLater;
    unsigned requests_ = 0;

    // short messages
    uint32_t causes_ = 0, message_ = 0;
    bool outstanding_ = false;
    std::deque<ShortMsg> withheld_;
    std::deque<ShortMsg> to_host_;
    bool delivering_ = false;

    // the address phase and the rings
    uint32_t address_count_ = 0;
    uint64_t address_ = 0, assembling_ = 0;
    bool channel_up_ = false;
    uint64_t generation_ = 0;  // a new address phase forgets what was scheduled before
    Ring h2u_, u2h_;
    uint32_t h2u_released_ = 0;  // the tail the engine wrote last (index)
    uint32_t u2h_acked_tail_ = 0;
    std::deque<LongMsg> u2h_waiting_;

    std::vector<ShortMsg> host_short_;
    std::vector<LongMsg> host_long_;
    std::vector<ShortMsg> engine_short_;
    std::vector<LongMsg> engine_long_;
    std::vector<std::string> errors_;
    std::vector<uint32_t> cause_acks_, doorbells_;
};

}  // namespace eng
