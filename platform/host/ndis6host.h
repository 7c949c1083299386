// The NDIS 6 host: loads a miniport driver through its DriverEntry, plugs an
// adapter and drives it as NDIS does, one call at a time: initialise,
// restart, OID requests, sends and returns, hang checks every
// CheckForHangTimeInSeconds (a hang answer resets, and so does an OID request
// left pending for two of them), PnP events, pause, the system's sleep and
// wake, halt and unload. Sends
// and OID requests that come while a reset runs are held until it ends; an
// addressing reset is followed by the packet filter and multicast lists set
// again. The hang check and the reset run at PASSIVE_LEVEL or DISPATCH_LEVEL
// (a seeded choice per call), a bug check's shutdown at HIGH_LEVEL. Every call, attribute, OID, port event and status indication
// goes on a time line; what breaks NDIS's rules goes to the verifier.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/wlanwatch.h"
#include "sim/miniport_host.h"

namespace host {

enum class Actor { Host, Driver, Adapter };
const char* actor_name(Actor a);

// A line of the time line. `kind` and `name` say what it is for scripts
// (the JSON time line): "handler" (a miniport handler NDIS calls, or its
// result), "oid", "status" (an indication), "pnp", "ndis" (a call the driver
// makes into NDIS), "eventlog", or "note"; `fields` are its decoded values.
struct TimelineEntry {
    uint64_t time;  // 100-ns units
    Actor who;
    std::string text;
    std::string kind = "note";
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
};

// What the miniport told NDIS about its adapter, copied when it was set.
struct RecordedAttributes {
    bool registration = false;
    bool general = false;
    bool native = false;
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES reg{};
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES gen{};
    std::vector<NDIS_OID> oidList;
    NDIS_PNP_CAPABILITIES pnp{};
    NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES nat{};
    DOT11_EXTSTA_ATTRIBUTES extsta{};
    std::vector<DOT11_AUTH_CIPHER_PAIR> infraUcast, infraMcast, adhocUcast, adhocMcast;
    std::vector<ULONG> phyTypes;  // the PHY type of each PHY id, in the driver's order
};

struct PnpRecord {
    NDIS_PORT_NUMBER port;  // the port that carried the notification
    ULONG event;
    ULONG length;
    std::vector<uint8_t> buffer;
};

class Ndis6Host : public sim::MiniportHost {
public:
    using DriverEntryFn = NTSTATUS (*)(DRIVER_OBJECT*, UNICODE_STRING*);

    Ndis6Host();
    ~Ndis6Host() override;
    Ndis6Host(const Ndis6Host&) = delete;
    Ndis6Host& operator=(const Ndis6Host&) = delete;

    // DriverEntry with the registry path (ASCII, stored as UTF-16).
    NTSTATUS load(DriverEntryFn entry, const std::string& registryPath = kDefaultRegistryPath);
    // MiniportInitializeEx for an adapter plugged with `adapterHandle`; its
    // resources go in the init parameters (none: no parameters at all).
    NDIS_STATUS initialize(NDIS_HANDLE adapterHandle, NDIS_RESOURCE_LIST* resources,
                           bool withParameters = true);
    NDIS_STATUS restart();
    // Pauses; a pended pause is waited for (virtual time) up to the budget.
    NDIS_STATUS pause(uint64_t budgetMs = 1000);
    // Queries and sets go to port 0 unless `port` says otherwise.
    NDIS_STATUS query(NDIS_OID oid, void* buffer, ULONG length, ULONG* written = nullptr, ULONG* needed = nullptr,
                      NDIS_PORT_NUMBER port = 0);
    NDIS_STATUS set(NDIS_OID oid, void* buffer, ULONG length, NDIS_PORT_NUMBER port = 0);
    // A method request: `input` bytes of the buffer go in, up to `output`
    // come back, on `port`. A pended request is waited for, as a query's.
    struct MethodResult {
        NDIS_STATUS status;
        ULONG written, read, needed;
    };
    MethodResult method(NDIS_OID oid, void* buffer, ULONG input, ULONG output, NDIS_PORT_NUMBER port = 0);
    // A chain of lists; with NDIS_SEND_FLAGS_DISPATCH_LEVEL the call runs at dispatch level.
    void send(NET_BUFFER_LIST* chain, ULONG sendFlags = 0, NDIS_PORT_NUMBER port = 0);
    void return_lists(NET_BUFFER_LIST* lists);
    BOOLEAN check_for_hang();
    NDIS_STATUS reset();
    // The level of the hang checks and resets: the seeded choice NDIS's
    // callers make (the default, seed 1), or always one level.
    enum class CallLevel { Seeded, Passive, Dispatch };
    void set_call_level(CallLevel level, uint32_t seed = 1);
    KIRQL last_call_irql() const { return lastCallIrql_; }
    // Runs the machine for `ms` of virtual time, checking for hangs on the
    // registered interval and resetting on a hang (never while a reset pends).
    void run(uint64_t ms);
    void device_pnp_event(ULONG event, void* buffer, ULONG length);
    // The system's sleep as NDIS 6 plays it for a miniport: the adapter
    // paused when it runs, the wake-up events armed (OID_PNP_ENABLE_WAKE_UP,
    // when any), then OID_PNP_SET_POWER D3 (each completed as any request).
    // While the device sleeps NDIS makes no hang checks. The wake:
    // OID_PNP_SET_POWER D0, then the restart of an adapter the sleep paused.
    // Each returns the power request's status (a failed pause or restart: its own).
    NDIS_STATUS sleep(ULONG wakeUpFlags = 0);
    NDIS_STATUS wake();
    bool asleep() const { return asleep_; }
    // NDIS_DEVICE_POWER_STATE values, the buffer of OID_PNP_SET_POWER.
    static constexpr ULONG kDeviceStateD0 = 1, kDeviceStateD3 = 4;
    // NdisShutdownBugCheck runs at HIGH_LEVEL, as during a bug check.
    void shutdown(NDIS_SHUTDOWN_ACTION action = NdisShutdownPowerOff);
    // Halts a successfully initialised adapter (paused first when it runs),
    // once no OID request and no send is outstanding: meanwhile the machine
    // runs, with its hang checks (and the reset an OID left pending brings).
    void halt(NDIS_HALT_ACTION action = NdisHaltDeviceDisabled);
    // The unload handler; then reports whatever the driver left behind.
    void unload();

    // Test hooks: refuse the next attribute block of a kind (its header
    // type), the port allocation, the port activation.
    void refuse_attributes(UCHAR type) { refusedAttributes_ = type; }
    void refuse_port_allocation(bool refuse) { refusePort_ = refuse; }
    void refuse_port_activation(bool refuse) { refuseActivation_ = refuse; }

    // Records.
    bool registered() const { return registered_; }
    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& characteristics() const { return chars_; }
    NDIS_HANDLE driver_context() const { return driverContext_; }
    NDIS_HANDLE adapter_context() const { return adapterContext_; }
    const RecordedAttributes& attributes() const { return attrs_; }
    const std::vector<PnpRecord>& port_events() const { return pnp_; }
    const std::vector<NDIS_PORT_NUMBER>& ports() const { return ports_; }
    unsigned pause_completions() const { return pauseCompletions_; }
    unsigned reset_completions() const { return resetCompletions_; }
    NDIS_STATUS last_reset_status() const { return lastResetStatus_; }
    unsigned resets() const { return resets_; }
    unsigned hang_checks() const { return hangChecks_; }
    // Sends and OID requests held back while a reset ran, in all.
    unsigned held_sends() const { return heldSendCount_; }
    unsigned held_requests() const { return heldRequestCount_; }
    // OID sets the host made again after addressing resets.
    unsigned addressing_restores() const { return addressingRestores_; }
    const std::vector<TimelineEntry>& timeline() const { return timeline_; }
    // The connection as the WLAN service follows it through the station
    // port's indications; each fault is also a verifier report of kWlanFaultCheck.
    const WlanWatch& wlan() const { return wlan_; }
    static constexpr const char* kWlanFaultCheck = "wlan-indications";
    // An entry of the operating system's own on the time line (what its
    // services did between calls), after the indications so far.
    void note(const std::string& text);
    // Called for every new time-line entry (the simulator prints them).
    std::function<void(const TimelineEntry&)> on_entry;

    static const char* const kDefaultRegistryPath;

    // sim::MiniportHost
    NDIS_STATUS register_driver(DRIVER_OBJECT*, UNICODE_STRING*, NDIS_HANDLE,
                                const NDIS_MINIPORT_DRIVER_CHARACTERISTICS*, NDIS_HANDLE*) override;
    void deregister_driver(NDIS_HANDLE handle) override;
    NDIS_STATUS set_attributes(NDIS_HANDLE adapter, NDIS_MINIPORT_ADAPTER_ATTRIBUTES* a) override;
    NDIS_STATUS allocate_port(NDIS_HANDLE adapter, NDIS_PORT_CHARACTERISTICS* c) override;
    NDIS_STATUS free_port(NDIS_HANDLE adapter, NDIS_PORT_NUMBER port) override;
    NDIS_STATUS net_pnp_event(NDIS_HANDLE adapter, NET_PNP_EVENT_NOTIFICATION* n) override;
    void pause_complete(NDIS_HANDLE adapter) override;
    void restart_complete(NDIS_HANDLE adapter, NDIS_STATUS status) override;
    void reset_complete(NDIS_HANDLE adapter, NDIS_STATUS status, BOOLEAN addressingReset) override;
    void receive_indicated(NDIS_HANDLE adapter) override;
    void send_completed(NDIS_HANDLE adapter, NET_BUFFER_LIST* list) override;

    // The status every list sent carries until the miniport sets its own.
    static constexpr NDIS_STATUS kPoisonStatus = static_cast<NDIS_STATUS>(0xC0DEDEADu);

private:
    enum class State { Unloaded, Loaded, Initializing, Paused, Running, Pausing, Halted };
    void add(Actor who, const std::string& text);
    using Fields = std::vector<std::pair<std::string, std::string>>;
    void add(Actor who, const std::string& text, const char* kind, std::string name, Fields fields);
    void push(TimelineEntry e);
    KIRQL choose_level();
    // Runs the machine for up to `ms` with the hang checks, until `done`.
    bool run_while(const std::function<bool()>& busy, uint64_t ms);
    // What NDIS does once a reset ended: the addressing set again, then the
    // held sends passed on. Runs from the host's own steps, never inside the
    // miniport's completion call.
    void settle();
    void restore_addressing();
    void remember_addressing(NDIS_OID oid, const void* buffer, ULONG length);
    bool oid_outstanding();
    NDIS_STATUS pass_send(NET_BUFFER_LIST* chain, ULONG flags, NDIS_PORT_NUMBER port);
    void collect();  // status indications and event-log entries since the last look
    void report_wlan_faults();
    bool check_adapter(NDIS_HANDLE adapter, const char* call);
    NDIS_STATUS oid(NDIS_OID_REQUEST* request);
    // A request passed on in its turn (held while a reset runs or another is
    // outstanding) and, pended, waited for; one still pending stays the host's.
    NDIS_STATUS oid_waited(const std::shared_ptr<NDIS_OID_REQUEST>& request);

    DRIVER_OBJECT driverObject_{};
    std::u16string path_;
    UNICODE_STRING pathString_{};
    bool registered_ = false;
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS chars_{};
    NDIS_HANDLE driverContext_ = nullptr;
    NDIS_HANDLE adapter_ = nullptr;
    NDIS_HANDLE adapterContext_ = nullptr;
    State state_ = State::Unloaded;
    bool inInitialize_ = false;
    RecordedAttributes attrs_;
    std::vector<PnpRecord> pnp_;
    std::vector<NDIS_PORT_NUMBER> ports_;
    NDIS_PORT_NUMBER nextPort_ = 1;
    UCHAR refusedAttributes_ = 0;
    bool refusePort_ = false;
    bool refuseActivation_ = false;
    bool pausePending_ = false;
    bool asleep_ = false;
    bool pausedForSleep_ = false;
    unsigned pauseCompletions_ = 0;
    bool resetPending_ = false;
    unsigned resetCompletions_ = 0;
    NDIS_STATUS lastResetStatus_ = 0;
    unsigned resets_ = 0;
    unsigned hangChecks_ = 0;
    uint64_t hangCheckInterval_ = 0;  // 100-ns units, from the registration attributes
    uint64_t nextHangCheck_ = 0;
    size_t indicationsSeen_ = 0;
    size_t eventsSeen_ = 0;
    size_t indicationsAtHalt_ = 0;
    std::vector<TimelineEntry> timeline_;
    WlanWatch wlan_;
    size_t wlanFaultsSeen_ = 0;

    CallLevel callLevel_ = CallLevel::Seeded;
    std::mt19937 levelRng_{1};
    KIRQL lastCallIrql_ = PASSIVE_LEVEL;
    bool resetEnded_ = false;  // completed, what follows not done yet
    BOOLEAN resetAddressing_ = FALSE;
    NDIS_STATUS resetEndStatus_ = 0;
    bool settling_ = false;
    struct HeldSend {
        NET_BUFFER_LIST* chain;
        ULONG flags;
        NDIS_PORT_NUMBER port;
    };
    std::vector<HeldSend> heldSends_;
    unsigned heldSendCount_ = 0;
    unsigned heldRequestCount_ = 0;
    unsigned addressingRestores_ = 0;
    // The request the miniport pended and has not completed, and since when.
    std::shared_ptr<NDIS_OID_REQUEST> outstanding_;
    uint64_t outstandingSince_ = 0;
    // The addressing the host set last, per OID (port 0).
    std::vector<std::pair<NDIS_OID, std::vector<uint8_t>>> addressing_;
};

// Names the time line uses: the platform's own, then those of the namer a
// program registers (the simulator: the driver's tables), else the number.
enum class CodeKind { Status, Oid, PrivateEvent };
using CodeNamer = std::function<std::string(CodeKind, uint32_t)>;
void set_code_namer(CodeNamer namer);
// The namer's name, or "".
std::string code_name(CodeKind kind, uint32_t code);
std::string status_name(NDIS_STATUS status);
std::string oid_name(NDIS_OID oid);
// NdisDevicePnPEvent... and NdisHaltDevice... by name, else the number.
std::string pnp_event_name(ULONG event);
std::string halt_action_name(NDIS_HALT_ACTION action);

}  // namespace host
