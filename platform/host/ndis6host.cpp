// The NDIS 6 host: drives a loaded miniport in NDIS's order and checks what
// the miniport does against NDIS's rules.
#include "host/ndis6host.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "sim/datapath.h"
#include "sim/eventlog.h"
#include "sim/indications.h"
#include "sim/machine.h"
#include "sim/oidpath.h"
#include "sim/registry.h"
// The driver's own status codes, which its handlers return to NDIS.
#include "../../driver/win_driver/common/utilities/wlanstatus.h"

using sim::detail::report;

namespace host {

const char* const Ndis6Host::kDefaultRegistryPath =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\wavrex6";

// A value outside the enumeration falls out of the switch and gives "?", so a timeline printer has
// text to show in that case too.
const char* actor_name(Actor a) {
    switch (a) {
        case Actor::Host: return "host";
        case Actor::Driver: return "driver";
        case Actor::Adapter: return "adapter";
    }
    return "?";
}

namespace {

// Pads to eight digits, so 5 reads 0x00000005 and codes line up. The ten characters and the
// terminator fit the 16-byte buffer.
std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

// Type and revision must match exactly, but the size may be larger than asked: a record with
// trailing bytes passes, one that is a byte short fails. The size check is what lets callers read
// the whole structure afterwards.
bool header_is(const NDIS_OBJECT_HEADER& h, UCHAR type, UCHAR revision, size_t size) {
    return h.Type == type && h.Revision == revision && h.Size >= size;
}

std::string header_text(const NDIS_OBJECT_HEADER& h) {
    std::ostringstream os;
    os << "{0x" << std::hex << int(h.Type) << ", " << std::dec << int(h.Revision) << ", " << h.Size << "}";
    return os.str();
}

}  // namespace

// NDIS_STATUS_INVALID_STATE, the value of STATUS_INVALID_DEVICE_STATE.
constexpr NDIS_STATUS kStatusInvalidState = static_cast<NDIS_STATUS>(0xC0000184u);

namespace {
CodeNamer& namer() {
    // The namer lives in a function-local static, so it is constructed on first use and can be set
    // or asked from other static initialisers without depending on their order.
    static CodeNamer n;
    return n;
}
}  // namespace

void set_code_namer(CodeNamer n) { namer() = std::move(n); }

// Gives an empty string while no namer is set, and passes on an empty answer from the namer.
// named_or_hex() turns both cases into the hex form, so a code missing from the switches below
// still prints as something.
std::string code_name(CodeKind kind, uint32_t code) { return namer() ? namer()(kind, code) : std::string(); }

namespace {
std::string named_or_hex(CodeKind kind, uint32_t code) {
    std::string n = code_name(kind, code);
    return n.empty() ? hex(code) : n;
}
}  // namespace

std::string pnp_event_name(ULONG event) {
    switch (event) {
        case NdisDevicePnPEventSurpriseRemoved: return "NdisDevicePnPEventSurpriseRemoved";
        case NdisDevicePnPEventPowerProfileChanged: return "NdisDevicePnPEventPowerProfileChanged";
        default: return std::to_string(event);
    }
}

std::string halt_action_name(NDIS_HALT_ACTION action) {
    switch (action) {
        case NdisHaltDeviceDisabled: return "NdisHaltDeviceDisabled";
        case NdisHaltDeviceInstanceDeInitialized: return "NdisHaltDeviceInstanceDeInitialized";
        case NdisHaltDevicePoweredDown: return "NdisHaltDevicePoweredDown";
        case NdisHaltDeviceSurpriseRemoved: return "NdisHaltDeviceSurpriseRemoved";
        default: return std::to_string(action);
    }
}

// Also used for the NTSTATUS that DriverEntry returns, where success is 0 as it is for
// NDIS_STATUS. A new case here must have a value distinct from the others, or the switch no longer
// compiles.
std::string status_name(NDIS_STATUS s) {
    switch (s) {
        case NDIS_STATUS_SUCCESS: return "NDIS_STATUS_SUCCESS";
        case NDIS_STATUS_PENDING: return "NDIS_STATUS_PENDING";
        case NDIS_STATUS_FAILURE: return "NDIS_STATUS_FAILURE";
        case NDIS_STATUS_RESOURCES: return "NDIS_STATUS_RESOURCES";
        case NDIS_STATUS_NOT_SUPPORTED: return "NDIS_STATUS_NOT_SUPPORTED";
        case NDIS_STATUS_INVALID_PARAMETER: return "NDIS_STATUS_INVALID_PARAMETER";
        case NDIS_STATUS_BUFFER_OVERFLOW: return "NDIS_STATUS_BUFFER_OVERFLOW";
        case NDIS_STATUS_INVALID_LENGTH: return "NDIS_STATUS_INVALID_LENGTH";
        case NDIS_STATUS_INVALID_OID: return "NDIS_STATUS_INVALID_OID";
        case NDIS_STATUS_PAUSED: return "NDIS_STATUS_PAUSED";
        case NDIS_STATUS_MEDIA_CONNECT: return "NDIS_STATUS_MEDIA_CONNECT";
        case NDIS_STATUS_MEDIA_DISCONNECT: return "NDIS_STATUS_MEDIA_DISCONNECT";
        case NDIS_STATUS_MEDIA_SPECIFIC_INDICATION: return "NDIS_STATUS_MEDIA_SPECIFIC_INDICATION";
        case NDIS_STATUS_LINK_STATE: return "NDIS_STATUS_LINK_STATE";
        case NDIS_STATUS_DOT11_SCAN_CONFIRM: return "NDIS_STATUS_DOT11_SCAN_CONFIRM";
        case NDIS_STATUS_DOT11_PHY_STATE_CHANGED: return "NDIS_STATUS_DOT11_PHY_STATE_CHANGED";
        case NDIS_STATUS_DOT11_ASSOCIATION_START: return "NDIS_STATUS_DOT11_ASSOCIATION_START";
        case NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION: return "NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION";
        case NDIS_STATUS_DOT11_CONNECTION_START: return "NDIS_STATUS_DOT11_CONNECTION_START";
        case NDIS_STATUS_DOT11_CONNECTION_COMPLETION: return "NDIS_STATUS_DOT11_CONNECTION_COMPLETION";
        case NDIS_STATUS_DOT11_ROAMING_START: return "NDIS_STATUS_DOT11_ROAMING_START";
        case NDIS_STATUS_DOT11_ROAMING_COMPLETION: return "NDIS_STATUS_DOT11_ROAMING_COMPLETION";
        case NDIS_STATUS_DOT11_DISASSOCIATION: return "NDIS_STATUS_DOT11_DISASSOCIATION";
        case NDIS_STATUS_INVALID_DATA: return "NDIS_STATUS_INVALID_DATA";
        case kStatusInvalidState: return "NDIS_STATUS_INVALID_STATE";
        case STATUS_WLAN_BAD_PARAMETER: return "STATUS_WLAN_BAD_PARAMETER";
        default: return named_or_hex(CodeKind::Status, static_cast<uint32_t>(s));
    }
}

std::string oid_name(NDIS_OID oid) {
    switch (oid) {
        case OID_GEN_SUPPORTED_LIST: return "OID_GEN_SUPPORTED_LIST";
        case OID_GEN_LINK_SPEED: return "OID_GEN_LINK_SPEED";
        case OID_GEN_VENDOR_DRIVER_VERSION: return "OID_GEN_VENDOR_DRIVER_VERSION";
        case OID_GEN_STATISTICS: return "OID_GEN_STATISTICS";
        case OID_PNP_CAPABILITIES: return "OID_PNP_CAPABILITIES";
        case OID_PNP_SET_POWER: return "OID_PNP_SET_POWER";
        case OID_DOT11_CURRENT_ADDRESS: return "OID_DOT11_CURRENT_ADDRESS";
        case OID_DOT11_PERMANENT_ADDRESS: return "OID_DOT11_PERMANENT_ADDRESS";
        case OID_DOT11_CURRENT_OPERATION_MODE: return "OID_DOT11_CURRENT_OPERATION_MODE";
        case OID_DOT11_SCAN_REQUEST: return "OID_DOT11_SCAN_REQUEST";
        case OID_DOT11_ENUM_BSS_LIST: return "OID_DOT11_ENUM_BSS_LIST";
        case OID_DOT11_DESIRED_BSS_TYPE: return "OID_DOT11_DESIRED_BSS_TYPE";
        case OID_DOT11_DESIRED_SSID_LIST: return "OID_DOT11_DESIRED_SSID_LIST";
        case OID_DOT11_DESIRED_BSSID_LIST: return "OID_DOT11_DESIRED_BSSID_LIST";
        case OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST: return "OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST";
        case OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM: return "OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM";
        case OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM: return "OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM";
        case OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM: return "OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM";
        case OID_DOT11_CONNECT_REQUEST: return "OID_DOT11_CONNECT_REQUEST";
        case OID_DOT11_PRIVACY_EXEMPTION_LIST: return "OID_DOT11_PRIVACY_EXEMPTION_LIST";
        case OID_DOT11_EXCLUDE_UNENCRYPTED: return "OID_DOT11_EXCLUDE_UNENCRYPTED";
        case OID_DOT11_PMKID_LIST: return "OID_DOT11_PMKID_LIST";
        case OID_DOT11_CIPHER_DEFAULT_KEY_ID: return "OID_DOT11_CIPHER_DEFAULT_KEY_ID";
        case OID_DOT11_CIPHER_DEFAULT_KEY: return "OID_DOT11_CIPHER_DEFAULT_KEY";
        case OID_DOT11_CIPHER_KEY_MAPPING_KEY: return "OID_DOT11_CIPHER_KEY_MAPPING_KEY";
        case OID_DOT11_DISCONNECT_REQUEST: return "OID_DOT11_DISCONNECT_REQUEST";
        case OID_DOT11_NIC_POWER_STATE: return "OID_DOT11_NIC_POWER_STATE";
        case OID_DOT11_CURRENT_PHY_ID: return "OID_DOT11_CURRENT_PHY_ID";
        default: return named_or_hex(CodeKind::Oid, oid);
    }
}

// The simulator finds the host through this one registration, so the NDIS calls of the driver
// reach the host constructed last.
Ndis6Host::Ndis6Host() { sim::set_miniport_host(this); }

Ndis6Host::~Ndis6Host() {
    // The pointer is cleared only when it still names this object. A host created later has
    // replaced it, and destroying the older one must not cut off the newer.
    if (sim::miniport_host() == this) sim::set_miniport_host(nullptr);
}

// Collects first, so that indications and event log entries already raised stand before the note
// in the timeline.
void Ndis6Host::note(const std::string& text) {
    collect();
    add(Actor::Host, text);
}

void Ndis6Host::add(Actor who, const std::string& text) {
    // The host's calls of the miniport's handlers ("MiniportPause",
    // "MiniportPause -> NDIS_STATUS_SUCCESS") and the driver's calls into NDIS
    // ("NdisMFreePort port 1") are named by their first word.
    const size_t word = text.find_first_of(" :");
    // The first word decides the kind. "MiniportPause -> NDIS_STATUS_SUCCESS" becomes a handler
    // entry named MiniportPause whose result field is NDIS_STATUS_SUCCESS, the 4 skipping the
    // arrow and its blanks. "NdisMNetPnPEvent: port activation" is cut at the colon and becomes an
    // ndis entry. Other text, such as "send held: a reset runs", stays a note. Rewording a logged
    // line can therefore change its kind.
    const std::string first = text.substr(0, word);
    TimelineEntry e{sim::now(), who, text, "note", {}, {}};
    if (first.rfind("Miniport", 0) == 0 || first == "DriverEntry") {
        e.kind = "handler";
        e.name = first;
        if (const size_t arrow = text.find(" -> "); arrow != std::string::npos)
            e.fields.emplace_back("result", text.substr(arrow + 4));
    } else if (first.rfind("Ndis", 0) == 0) {
        e.kind = "ndis";
        e.name = first;
    }
    push(std::move(e));
}

void Ndis6Host::add(Actor who, const std::string& text, const char* kind, std::string name, Fields fields) {
    push(TimelineEntry{sim::now(), who, text, kind, std::move(name), std::move(fields)});
}

// Both add() forms end here. The entry is stored before on_entry runs, so the callback sees a
// timeline that already contains it.
void Ndis6Host::push(TimelineEntry e) {
    timeline_.push_back(std::move(e));
    if (on_entry) on_entry(timeline_.back());
}

void Ndis6Host::report_wlan_faults() {
    // wlanFaultsSeen_ is a cursor into the service's growing fault list, so a fault is logged and
    // reported once however often this is called.
    for (; wlanFaultsSeen_ < wlan_.faults().size(); ++wlanFaultsSeen_) {
        const std::string& what = wlan_.faults()[wlanFaultsSeen_].what;
        add(Actor::Host, "WLAN service: " + what);
        sim::detail::report(kWlanFaultCheck, what);
    }
}

// Moves what the simulator has logged since the last call into the timeline, with one cursor for
// indications and one for event log entries. It runs after the miniport's handlers return and
// after each time step of run_while(). The entries carry the time of collection, while the WLAN
// service gets the indication's own time. Within one call the indications come before the event
// log entries, whatever order the driver raised them in.
void Ndis6Host::collect() {
    const auto& ind = sim::status_indications();
    for (; indicationsSeen_ < ind.size(); ++indicationsSeen_) {
        const sim::StatusIndication& i = ind[indicationsSeen_];
        // The station port's indications as the WLAN service reads them.
        const std::string fields = i.port == 0 ? wlan_.take(i.time, i.code, i.buffer) : std::string();
        const std::string name = status_name(i.code);
        add(Actor::Driver,
            "status indication " + name + " on port " + std::to_string(i.port) + " (" +
                std::to_string(i.buffer.size()) + " bytes)" + (fields.empty() ? "" : ": " + fields),
            "status", name,
            {{"code", hex(i.code)}, {"port", std::to_string(i.port)}, {"bytes", std::to_string(i.buffer.size())},
             {"decoded", fields}});
        // Checked after each indication, so that a fault found while reading one stands directly
        // behind it in the timeline.
        report_wlan_faults();
    }
    const auto& log = sim::event_log();
    for (; eventsSeen_ < log.size(); ++eventsSeen_) {
        const sim::EventLogEntry& e = log[eventsSeen_];
        add(Actor::Driver, "event log " + hex(e.code) + sim::event_log_values(e), "eventlog", hex(e.code),
            {{"values", sim::event_log_values(e)}});
    }
}

// Picks the IRQL for the next hang check or reset and keeps it in lastCallIrql_. In seeded mode
// the low bit of the next random number decides, so the same seed and the same sequence of calls
// give the same levels. The fixed modes draw no number.
KIRQL Ndis6Host::choose_level() {
    switch (callLevel_) {
        case CallLevel::Passive: lastCallIrql_ = PASSIVE_LEVEL; break;
        case CallLevel::Dispatch: lastCallIrql_ = DISPATCH_LEVEL; break;
        case CallLevel::Seeded: lastCallIrql_ = (levelRng_() & 1) != 0 ? DISPATCH_LEVEL : PASSIVE_LEVEL; break;
    }
    return lastCallIrql_;
}

void Ndis6Host::set_call_level(CallLevel level, uint32_t seed) {
    callLevel_ = level;
    // Reseeding happens even when the level is unchanged, so a repeated call with the same seed
    // starts the same sequence over.
    levelRng_.seed(seed);
}

namespace {

// Runs a miniport handler at `level` and checks that it came back at it.
template <typename Fn>
void at_level(KIRQL level, const char* handler, Fn&& fn) {
    // The handler's level is compared before the host lowers it again, since KeLowerIrql would
    // hide a handler that came back at another level. At PASSIVE_LEVEL nothing is raised or
    // lowered, but the comparison is still made.
    KIRQL old = PASSIVE_LEVEL;
    if (level != PASSIVE_LEVEL) KeRaiseIrql(level, &old);
    fn();
    if (KeGetCurrentIrql() != level)
        report("irql-not-restored", std::string(handler) + " returned at IRQL " + std::to_string(KeGetCurrentIrql()) +
                                        ", called at " + std::to_string(level));
    if (level != PASSIVE_LEVEL) KeLowerIrql(old);
}

// The last branch stands for HIGH_LEVEL because at_level's callers use only passive, dispatch and,
// for a bug check, high level. A further level would need its own text here.
const char* level_text(KIRQL level) {
    return level == PASSIVE_LEVEL ? "" : level == DISPATCH_LEVEL ? " (dispatch level)" : " (HIGH_LEVEL)";
}

// These are the settings that set() remembers and restore_addressing() gives back after a reset
// that cleared them.
bool is_addressing(NDIS_OID oid) {
    return oid == OID_GEN_CURRENT_PACKET_FILTER || oid == OID_DOT11_MULTICAST_LIST || oid == OID_802_3_MULTICAST_LIST;
}

}  // namespace

// Guards the driver's calls into NDIS that need an adapter. Loaded counts as having none, because
// it is the state before MiniportInitializeEx and after a failed one. Initializing passes, so a
// miniport may allocate its ports from inside its initialise handler. A caller must give up when
// this returns false; the report has already been made.
bool Ndis6Host::check_adapter(NDIS_HANDLE adapter, const char* call) {
    if (state_ == State::Halted || state_ == State::Unloaded || state_ == State::Loaded) {
        report("call-after-halt", std::string(call) + " while no adapter is initialised");
        return false;
    }
    if (adapter != adapter_) {
        report("ndis-handle", std::string(call) + " with a handle that is not the adapter's");
        return false;
    }
    return true;
}

// ---- Driver registration ------------------------------------------------------------

NTSTATUS Ndis6Host::load(DriverEntryFn entry, const std::string& registryPath) {
    // The text is kept in a member because pathString_ points into it, so it must not be changed
    // or freed while the driver may read the path. Lengths are in bytes: the default path's 59
    // characters give 118. No terminator is counted, so the driver has to go by Length.
    path_.assign(registryPath.begin(), registryPath.end());
    pathString_.Buffer = reinterpret_cast<WCHAR*>(path_.data());
    pathString_.Length = static_cast<USHORT>(path_.size() * 2);
    pathString_.MaximumLength = pathString_.Length;
    add(Actor::Host, "DriverEntry");
    // The driver registers from inside this call, through register_driver(), which sets
    // registered_ and fills chars_. That is why a success can be checked against registered_
    // straight afterwards.
    const NTSTATUS s = entry(&driverObject_, &pathString_);
    collect();
    add(Actor::Host, "DriverEntry -> " + status_name(s));
    if (s == STATUS_SUCCESS && !registered_) report("driver-not-registered", "DriverEntry succeeded without registering");
    if (s == STATUS_SUCCESS) state_ = State::Loaded;
    return s;
}

// Refuses characteristics with a wrong header, another major version or a missing required
// handler, and otherwise copies them, so that the driver's own structure may go out of scope after
// DriverEntry. The header is checked first because the handler fields may be read only when the
// record is long enough. A foreign driver object is reported but does not stop the registration.
NDIS_STATUS Ndis6Host::register_driver(DRIVER_OBJECT* driver, UNICODE_STRING* path, NDIS_HANDLE context,
                                       const NDIS_MINIPORT_DRIVER_CHARACTERISTICS* c, NDIS_HANDLE* handle) {
    if (driver != &driverObject_ || path == nullptr) report("ndis-args", "registration with another driver object");
    if (!header_is(c->Header, NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS, 1,
                   sizeof(NDIS_MINIPORT_DRIVER_CHARACTERISTICS))) {
        report("object-header", "driver characteristics " + header_text(c->Header));
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // CheckForHangHandlerEx is not asked for here, because check_for_hang() tests it before use
    // and answers FALSE without one.
    if (c->MajorNdisVersion != 6 || c->InitializeHandlerEx == nullptr || c->HaltHandlerEx == nullptr ||
        c->UnloadHandler == nullptr || c->PauseHandler == nullptr || c->RestartHandler == nullptr ||
        c->OidRequestHandler == nullptr || c->SendNetBufferListsHandler == nullptr ||
        c->ReturnNetBufferListsHandler == nullptr || c->CancelSendHandler == nullptr ||
        c->DevicePnPEventNotifyHandler == nullptr || c->ShutdownHandlerEx == nullptr ||
        c->CancelOidRequestHandler == nullptr) {
        report("driver-characteristics", "a required handler is missing or the NDIS version is not 6");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // The handle given back is this object's address, which deregister_driver() compares with what
    // the driver passes in.
    chars_ = *c;
    driverContext_ = context;
    registered_ = true;
    *handle = this;
    add(Actor::Driver, "NdisMRegisterMiniportDriver (NDIS " + std::to_string(c->MajorNdisVersion) + "." +
                           std::to_string(c->MinorNdisVersion) + ", driver " + std::to_string(c->MajorDriverVersion) +
                           "." + std::to_string(c->MinorDriverVersion) + ")");
    return NDIS_STATUS_SUCCESS;
}

void Ndis6Host::deregister_driver(NDIS_HANDLE handle) {
    if (!registered_ || handle != this) {
        report("ndis-handle", "NdisMDeregisterMiniportDriver without a registration");
        return;
    }
    // unload() looks at this flag after the unload handler has returned, so the driver must
    // deregister before that handler ends.
    registered_ = false;
    add(Actor::Driver, "NdisMDeregisterMiniportDriver");
}

// ---- Initialise --------------------------------------------------------------------

NDIS_STATUS Ndis6Host::initialize(NDIS_HANDLE adapterHandle, NDIS_RESOURCE_LIST* resources,
                                  bool withParameters) {
    if (state_ != State::Loaded) report("host-order", "initialise without a loaded driver");
    adapter_ = adapterHandle;
    // Cleared before the handler runs, since set_attributes() fills it during the call and what an
    // earlier attempt left must not count for this one.
    attrs_ = RecordedAttributes();
    NDIS_MINIPORT_INIT_PARAMETERS p{};
    p.Header = {NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS, NDIS_MINIPORT_INIT_PARAMETERS_REVISION_1,
                static_cast<USHORT>(sizeof p)};
    p.AllocatedResources = resources;
    // Both marks must be set before the handler is called: the state lets check_adapter() accept
    // port calls, and inInitialize_ lets set_attributes() accept attribute blocks. inInitialize_
    // is dropped as soon as the handler returns, which makes later attribute calls an error.
    state_ = State::Initializing;
    inInitialize_ = true;
    add(Actor::Host, "MiniportInitializeEx");
    // Without withParameters the handler gets a null pointer, which exercises a miniport that must
    // cope with missing parameters. The resource list then does not reach it either.
    const NDIS_STATUS s = chars_.InitializeHandlerEx(adapterHandle, driverContext_, withParameters ? &p : nullptr);
    inInitialize_ = false;
    collect();
    add(Actor::Host, "MiniportInitializeEx -> " + status_name(s));
    if (s == NDIS_STATUS_SUCCESS) {
        // A missing block is reported, but the adapter still comes up. Only the first one missing
        // is named, in the order registration, general, Native 802.11.
        if (!attrs_.registration || !attrs_.general || !attrs_.native)
            report("attributes-missing", std::string("initialise succeeded without the ") +
                                             (!attrs_.registration ? "registration"
                                              : !attrs_.general    ? "general"
                                                                   : "Native 802.11") +
                                             " attributes");
        // The miniport names its context in the registration attributes, and the handlers called
        // from now on get it as their first argument until halt() clears it.
        adapterContext_ = attrs_.reg.MiniportAdapterContext;
        // An initialised miniport starts out paused. restart() has to succeed before it counts as
        // running and may indicate receives.
        state_ = State::Paused;
        // NDIS checks every 2 s when the miniport names no interval.
        const UINT seconds = attrs_.reg.CheckForHangTimeInSeconds != 0 ? attrs_.reg.CheckForHangTimeInSeconds : 2;
        // Seconds to 100-ns units: the default of 2 s gives 20000000. The first check is due one
        // whole interval after initialisation.
        hangCheckInterval_ = uint64_t(seconds) * 10000000;
        nextHangCheck_ = sim::now() + hangCheckInterval_;
    } else {
        if (s == NDIS_STATUS_PENDING) report("initialise-pended", "MiniportInitializeEx may not pend");
        if (!ports_.empty()) report("ports-left", "a failed initialise left its ports allocated");
        // Going back to Loaded and dropping the handle lets initialize() be tried again on the
        // same loaded driver.
        state_ = State::Loaded;
        adapter_ = nullptr;
    }
    return s;
}

// Takes one attribute block per call and copies what it needs out of it. The handle, the time of
// the call and the rule that registration comes first are checked before the block's type is
// looked at, and each case then checks the header's size before it reads fields. Header faults
// return NDIS_STATUS_INVALID_PARAMETER, and a refusal asked for by a test returns
// NDIS_STATUS_RESOURCES.
NDIS_STATUS Ndis6Host::set_attributes(NDIS_HANDLE adapter, NDIS_MINIPORT_ADAPTER_ATTRIBUTES* a) {
    if (adapter != adapter_ || state_ == State::Halted) {
        report("ndis-handle", "NdisMSetMiniportAttributes for another or a halted adapter");
        return NDIS_STATUS_FAILURE;
    }
    if (!inInitialize_) {
        report("attributes-late", "NdisMSetMiniportAttributes outside MiniportInitializeEx");
        return NDIS_STATUS_FAILURE;
    }
    const NDIS_OBJECT_HEADER& h = a->Header;
    if (!attrs_.registration && h.Type != NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES) {
        report("attributes-order", "the registration attributes must come first, not " + header_text(h));
        return NDIS_STATUS_FAILURE;
    }
    // A test can have one block type turned down. The request is cleared when it matches, so a
    // second attempt with the same type is accepted. A refused block is logged but leaves attrs_
    // unchanged, so it counts as not set.
    const bool refused = refusedAttributes_ != 0 && refusedAttributes_ == h.Type;
    if (refused) refusedAttributes_ = 0;
    switch (h.Type) {
        case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES: {
            if (!header_is(h, h.Type, 1, sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES))) {
                report("object-header", "registration attributes " + header_text(h));
                return NDIS_STATUS_INVALID_PARAMETER;
            }
            const auto& r = a->RegistrationAttributes;
            add(Actor::Driver, "registration attributes: flags " + hex(r.AttributeFlags) + ", hang check every " +
                                   std::to_string(r.CheckForHangTimeInSeconds) + " s, interface " +
                                   std::to_string(r.InterfaceType) + (refused ? " (refused)" : ""));
            if (refused) return NDIS_STATUS_RESOURCES;
            attrs_.reg = r;
            attrs_.registration = true;
            return NDIS_STATUS_SUCCESS;
        }
        case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES: {
            if (!header_is(h, h.Type, 1, sizeof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES))) {
                report("object-header", "general attributes " + header_text(h));
                return NDIS_STATUS_INVALID_PARAMETER;
            }
            const auto& g = a->GeneralAttributes;
            char mac[40];
            std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", g.CurrentMacAddress[0],
                          g.CurrentMacAddress[1], g.CurrentMacAddress[2], g.CurrentMacAddress[3],
                          g.CurrentMacAddress[4], g.CurrentMacAddress[5]);
            // The list length is in bytes and an OID takes 4, so a length of 240 is logged as 60
            // OIDs. The same division gives the element count for the copy below.
            add(Actor::Driver, "general attributes: medium " + std::to_string(g.MediaType) + ", physical medium " +
                                   std::to_string(g.PhysicalMediumType) + ", MTU " + std::to_string(g.MtuSize) +
                                   ", address " + mac + ", " + std::to_string(g.SupportedOidListLength / 4) +
                                   " OIDs, link speed " + std::to_string(g.MaxXmitLinkSpeed) +
                                   (refused ? " (refused)" : ""));
            if (refused) return NDIS_STATUS_RESOURCES;
            attrs_.gen = g;
            if (g.SupportedOidList != nullptr)
                attrs_.oidList.assign(g.SupportedOidList, g.SupportedOidList + g.SupportedOidListLength / 4);
            if (g.PowerManagementCapabilities != nullptr) attrs_.pnp = *g.PowerManagementCapabilities;
            // The list and the power capabilities were copied above, and the pointers are cleared
            // so that nothing later follows them into memory the miniport may have freed.
            attrs_.gen.SupportedOidList = nullptr;
            attrs_.gen.PowerManagementCapabilities = nullptr;
            attrs_.general = true;
            return NDIS_STATUS_SUCCESS;
        }
        case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES: {
            if (!header_is(h, h.Type, 1, sizeof(NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES))) {
                report("object-header", "Native 802.11 attributes " + header_text(h));
                return NDIS_STATUS_INVALID_PARAMETER;
            }
            const auto& n = a->Native_802_11_Attributes;
            add(Actor::Driver, "Native 802.11 attributes: operation modes " + hex(n.OpModeCapability) + ", " +
                                   std::to_string(n.NumOfTXBuffers) + " transmit and " +
                                   std::to_string(n.NumOfRXBuffers) + " receive buffers, " +
                                   std::to_string(n.NumSupportedPhys) + " PHYs" + (refused ? " (refused)" : ""));
            if (refused) return NDIS_STATUS_RESOURCES;
            attrs_.nat = n;
            if (n.ExtSTAAttributes != nullptr) {
                const DOT11_EXTSTA_ATTRIBUTES& e = *n.ExtSTAAttributes;
                // A bad extensible-station header is reported without refusing the block, and the
                // fields are copied all the same.
                if (!header_is(e.Header, NDIS_OBJECT_TYPE_DEFAULT, DOT11_EXTSTA_ATTRIBUTES_REVISION_1,
                               sizeof(DOT11_EXTSTA_ATTRIBUTES)))
                    report("object-header", "extensible-station attributes " + header_text(e.Header));
                attrs_.extsta = e;
                // A null pointer leaves the target list as it was, whatever count comes with it.
                // Otherwise p and n must describe an array that can be read for the length of this
                // call.
                auto copy = [](std::vector<DOT11_AUTH_CIPHER_PAIR>& to, const DOT11_AUTH_CIPHER_PAIR* p, ULONG n) {
                    if (p != nullptr) to.assign(p, p + n);
                };
                copy(attrs_.infraUcast, e.pInfraSupportedUcastAlgoPairs, e.uInfraNumSupportedUcastAlgoPairs);
                copy(attrs_.infraMcast, e.pInfraSupportedMcastAlgoPairs, e.uInfraNumSupportedMcastAlgoPairs);
                copy(attrs_.adhocUcast, e.pAdhocSupportedUcastAlgoPairs, e.uAdhocNumSupportedUcastAlgoPairs);
                copy(attrs_.adhocMcast, e.pAdhocSupportedMcastAlgoPairs, e.uAdhocNumSupportedMcastAlgoPairs);
            } else {
                report("attributes-missing", "Native 802.11 attributes without extensible-station attributes");
            }
            attrs_.phyTypes.clear();
            // The null test stands in the loop condition, so a miniport that names PHYs without an
            // attribute array gives an empty list instead of a read through null.
            for (ULONG i = 0; n.SupportedPhyAttributes != nullptr && i < n.NumSupportedPhys; ++i)
                attrs_.phyTypes.push_back(n.SupportedPhyAttributes[i].PhyType);
            attrs_.nat.SupportedPhyAttributes = nullptr;
            attrs_.nat.ExtSTAAttributes = nullptr;
            attrs_.native = true;
            return NDIS_STATUS_SUCCESS;
        }
        default:
            report("object-header", "unknown attribute block " + header_text(h));
            return NDIS_STATUS_INVALID_PARAMETER;
    }
}

// ---- Ports --------------------------------------------------------------------------

NDIS_STATUS Ndis6Host::allocate_port(NDIS_HANDLE adapter, NDIS_PORT_CHARACTERISTICS* c) {
    if (!check_adapter(adapter, "NdisMAllocatePort")) return NDIS_STATUS_FAILURE;
    if (!header_is(c->Header, NDIS_OBJECT_TYPE_DEFAULT, NDIS_PORT_CHARACTERISTICS_REVISION_1,
                   sizeof(NDIS_PORT_CHARACTERISTICS))) {
        report("object-header", "port characteristics " + header_text(c->Header));
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // This refusal lasts as long as the flag is set, unlike that of an attribute block. No number
    // is used up and c->PortNumber stays untouched.
    if (refusePort_) {
        add(Actor::Driver, "NdisMAllocatePort (refused)");
        return NDIS_STATUS_RESOURCES;
    }
    // Numbers only count up, so a freed one is not handed out again by this host, and a late use
    // of an old port cannot be mistaken for a newer one. The miniport reads its number from the
    // structure it passed in.
    c->PortNumber = nextPort_++;
    ports_.push_back(c->PortNumber);
    add(Actor::Driver, "NdisMAllocatePort -> port " + std::to_string(c->PortNumber));
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Ndis6Host::free_port(NDIS_HANDLE adapter, NDIS_PORT_NUMBER port) {
    if (!check_adapter(adapter, "NdisMFreePort")) return NDIS_STATUS_FAILURE;
    for (auto it = ports_.begin(); it != ports_.end(); ++it) {
        if (*it == port) {
            ports_.erase(it);
            add(Actor::Driver, "NdisMFreePort port " + std::to_string(port));
            return NDIS_STATUS_SUCCESS;
        }
    }
    // Freeing the same port twice ends up here, because the first call removed it from ports_.
    // Ports that remain are reported by halt() or after a failed initialise.
    report("port-unknown", "NdisMFreePort of port " + std::to_string(port) + ", not allocated");
    return NDIS_STATUS_INVALID_PARAMETER;
}

NDIS_STATUS Ndis6Host::net_pnp_event(NDIS_HANDLE adapter, NET_PNP_EVENT_NOTIFICATION* n) {
    if (!check_adapter(adapter, "NdisMNetPnPEvent")) return NDIS_STATUS_FAILURE;
    if (!header_is(n->Header, NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(NET_PNP_EVENT_NOTIFICATION))) {
        report("object-header", "PnP notification " + header_text(n->Header));
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    const NET_PNP_EVENT& e = n->NetPnPEvent;
    // The event buffer belongs to the caller and is copied. A null buffer leaves the record's
    // bytes empty while the logged length still shows what the miniport claimed.
    PnpRecord r{n->PortNumber, e.NetEvent, e.BufferLength, {}};
    if (e.Buffer != nullptr) {
        auto* p = static_cast<const uint8_t*>(e.Buffer);
        r.buffer.assign(p, p + e.BufferLength);
    }
    const bool activation = e.NetEvent == NetEventPortActivation;
    std::string what = activation ? "port activation" : e.NetEvent == NetEventPortDeactivation ? "port deactivation"
                                                                                              : "PnP event " + std::to_string(e.NetEvent);
    // Recorded before a refusal is considered, so pnp_ also holds the activations that were turned
    // down. Only activations can be refused; the text was built first because r is moved away
    // here.
    pnp_.push_back(std::move(r));
    if (activation && refuseActivation_) {
        add(Actor::Driver, "NdisMNetPnPEvent: " + what + " (refused)");
        return NDIS_STATUS_FAILURE;
    }
    add(Actor::Driver, "NdisMNetPnPEvent: " + what + " (" + std::to_string(e.BufferLength) + " bytes)");
    return NDIS_STATUS_SUCCESS;
}

// ---- Run time --------------------------------------------------------------------------

NDIS_STATUS Ndis6Host::restart() {
    if (state_ != State::Paused) report("host-order", "restart while not paused");
    NDIS_MINIPORT_RESTART_PARAMETERS p{};
    p.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_MINIPORT_RESTART_PARAMETERS_REVISION_1, static_cast<USHORT>(sizeof p)};
    add(Actor::Host, "MiniportRestart");
    const NDIS_STATUS s = chars_.RestartHandler(adapterContext_, &p);
    collect();
    add(Actor::Host, "MiniportRestart -> " + status_name(s));
    // Only a success returned by the handler itself makes the adapter running. restart_complete()
    // logs the driver's call and leaves the state alone.
    if (s == NDIS_STATUS_SUCCESS) state_ = State::Running;
    return s;
}

// Pauses a running miniport and, when the handler pends, runs the machine for up to budgetMs until
// pause_complete() has been called. A budget of 0 does not wait: the caller gets
// NDIS_STATUS_PENDING and has to run the machine itself. A pause that pended and completed in time
// is returned as success, so callers need not tell the two ways apart.
NDIS_STATUS Ndis6Host::pause(uint64_t budgetMs) {
    if (state_ != State::Running) report("host-order", "pause while not running");
    NDIS_MINIPORT_PAUSE_PARAMETERS p{};
    p.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_MINIPORT_PAUSE_PARAMETERS_REVISION_1, static_cast<USHORT>(sizeof p)};
    // State, pending mark and completion count are set before the call, because the miniport may
    // call NdisMPauseComplete from inside its handler. pause_complete() would otherwise report a
    // pause nobody asked for, and the completion could not be told from earlier ones.
    state_ = State::Pausing;
    pausePending_ = true;
    const unsigned before = pauseCompletions_;
    add(Actor::Host, "MiniportPause");
    const NDIS_STATUS s = chars_.PauseHandler(adapterContext_, &p);
    collect();
    add(Actor::Host, "MiniportPause -> " + status_name(s));
    if (s == NDIS_STATUS_PENDING) {
        if (budgetMs != 0 && pauseCompletions_ == before) {
            sim::run_until([&] { return pauseCompletions_ != before; }, budgetMs);
            collect();
            if (pauseCompletions_ == before) report("pause-not-completed", "a pended pause was never completed");
        }
    } else {
        // A handler either finishes the pause by its return value or pends and completes it later.
        // A changed count here means that it did both.
        if (pauseCompletions_ != before) report("pause-completed-not-pended", "a synchronous pause was also completed");
        pausePending_ = false;
        if (s == NDIS_STATUS_SUCCESS) {
            state_ = State::Paused;
            // A paused miniport must own no send or receive lists. pause_complete() makes the same
            // check for a pause that pended.
            if (sim::sends_outstanding() != 0 || sim::receives_outstanding() != 0)
                report("pause-lists-outstanding", "the pause completed while the miniport owns lists");
        }
    }
    return s == NDIS_STATUS_PENDING && pauseCompletions_ != before ? NDIS_STATUS_SUCCESS : s;
}

// Reached from the driver, possibly while PauseHandler is still on the stack. It takes the adapter
// to Paused and raises the count that pause() is waiting on. A second call for the same pause
// finds pausePending_ false and is reported.
void Ndis6Host::pause_complete(NDIS_HANDLE adapter) {
    if (!check_adapter(adapter, "NdisMPauseComplete")) return;
    if (!pausePending_) {
        report("pause-completed-unknown", "NdisMPauseComplete without a pending pause");
        return;
    }
    pausePending_ = false;
    ++pauseCompletions_;
    state_ = State::Paused;
    add(Actor::Driver, "NdisMPauseComplete");
    if (sim::sends_outstanding() != 0 || sim::receives_outstanding() != 0)
        report("pause-lists-outstanding", "the pause completed while the miniport owns lists");
}

void Ndis6Host::restart_complete(NDIS_HANDLE adapter, NDIS_STATUS status) {
    if (!check_adapter(adapter, "NdisMRestartComplete")) return;
    add(Actor::Driver, "NdisMRestartComplete " + status_name(status));
}

NDIS_STATUS Ndis6Host::oid(NDIS_OID_REQUEST* r) {
    // The simulator stands between host and handler: it receives the request and a function that
    // passes it to the miniport. oid_waited() relies on this when it asks for the request's serial
    // number and completion.
    return sim::host_oid_request(r, [&](NDIS_OID_REQUEST* q) { return chars_.OidRequestHandler(adapterContext_, q); });
}

bool Ndis6Host::oid_outstanding() {
    // Asking also cleans up: the kept request is released once the simulator has none pending.
    // Releasing it earlier would free a structure the miniport still holds.
    if (outstanding_ != nullptr && sim::oids_pending() == 0) outstanding_.reset();
    return outstanding_ != nullptr;
}

// Passes one request on and turns a prompt completion into a plain result. It first waits for a
// running reset or an earlier request, then calls the handler, then gives a pended request 1 s of
// virtual time. If that is not enough it returns NDIS_STATUS_PENDING with the request kept in
// outstanding_. The miniport may then still write to the caller's buffer, which therefore has to
// stay valid until the request completes.
NDIS_STATUS Ndis6Host::oid_waited(const std::shared_ptr<NDIS_OID_REQUEST>& request) {
    NDIS_OID_REQUEST* r = request.get();
    settle();
    // NDIS holds a request while a reset runs and while another is
    // outstanding; one left pending for two hang-check periods brings a reset.
    if (resetPending_ || oid_outstanding()) {
        ++heldRequestCount_;
        add(Actor::Host, std::string("OID request held: ") +
                             (resetPending_ ? "a reset runs" : "another request is outstanding"));
        // The limit is four hang-check periods plus 2 s: at 2 s a period, 4 * 20000000 / 10000 +
        // 2000 = 10000 ms. That leaves room for run_while() to notice a stuck request after two
        // periods, reset the miniport and see the request completed.
        run_while([&] { return resetPending_ || resetEnded_ || oid_outstanding(); },
                  4 * hangCheckInterval_ / 10000 + 2000);
        if (resetPending_ || oid_outstanding()) {
            report("oid-held", std::string("an OID request could not be passed on: ") +
                                   (resetPending_ ? "the reset never completed" : "the request before it never completed"));
            return NDIS_STATUS_FAILURE;
        }
    }
    NDIS_STATUS s = oid(r);
    if (s == NDIS_STATUS_PENDING) {
        // This request's completion, by its identity: the stack address of an
        // earlier request may be the same.
        const uint64_t serial = sim::last_oid_serial();
        // Searches the completion log from the start and gives null until an entry with this
        // serial appears. It is called again after the wait instead of keeping a pointer, as the
        // log may grow and move while the machine runs.
        auto completion = [&]() -> const sim::OidCompletion* {
            for (const sim::OidCompletion& c : sim::oid_completions())
                if (c.serial == serial) return &c;
            return nullptr;
        };
        sim::run_until([&] { return completion() != nullptr; }, 1000);
        if (const sim::OidCompletion* c = completion()) {
            s = c->status;
        } else {
            // Still the miniport's: the host keeps the request alive for it.
            outstanding_ = request;
            // run_while() measures the two hang-check periods from here, so the second already
            // spent waiting above is not counted.
            outstandingSince_ = sim::now();
        }
    }
    collect();
    return s;
}

NDIS_STATUS Ndis6Host::query(NDIS_OID oidCode, void* buffer, ULONG length, ULONG* written, ULONG* needed,
                             NDIS_PORT_NUMBER port) {
    // Held by a shared pointer because a request that stays pending outlives this call;
    // oid_waited() then keeps a second reference. A request on the stack would be gone while the
    // miniport still used it.
    auto request = std::make_shared<NDIS_OID_REQUEST>();
    NDIS_OID_REQUEST& r = *request;
    r.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1, NDIS_SIZEOF_OID_REQUEST_REVISION_1};
    r.RequestType = NdisRequestQueryInformation;
    r.PortNumber = port;
    const std::string onPort = port != 0 ? ", port " + std::to_string(port) : "";
    r.DATA.QUERY_INFORMATION.Oid = oidCode;
    r.DATA.QUERY_INFORMATION.InformationBuffer = buffer;
    r.DATA.QUERY_INFORMATION.InformationBufferLength = length;
    const std::string name = oid_name(oidCode);
    add(Actor::Host, "OID query " + name + " (" + std::to_string(length) + " bytes" + onPort + ")", "oid", name,
        {{"request", "query"}, {"code", hex(oidCode)}, {"bytes", std::to_string(length)}, {"port", std::to_string(port)}});
    const NDIS_STATUS s = oid_waited(request);
    add(Actor::Host,
        "OID query " + name + " -> " + status_name(s) + ", " + std::to_string(r.DATA.QUERY_INFORMATION.BytesWritten) +
            " bytes written",
        "oid", name,
        {{"request", "query"}, {"code", hex(oidCode)}, {"result", status_name(s)},
         {"written", std::to_string(r.DATA.QUERY_INFORMATION.BytesWritten)}});
    // Both outputs are optional and are filled whatever the status, so a caller whose buffer was
    // too short can read the needed size and ask again.
    if (written != nullptr) *written = r.DATA.QUERY_INFORMATION.BytesWritten;
    if (needed != nullptr) *needed = r.DATA.QUERY_INFORMATION.BytesNeeded;
    return s;
}

// Builds a set request like query() does and has it passed on by oid_waited(). The buffer is
// handed over as it is, not copied, so it must outlive a request that comes back pending.
NDIS_STATUS Ndis6Host::set(NDIS_OID oidCode, void* buffer, ULONG length, NDIS_PORT_NUMBER port) {
    auto request = std::make_shared<NDIS_OID_REQUEST>();
    NDIS_OID_REQUEST& r = *request;
    r.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1, NDIS_SIZEOF_OID_REQUEST_REVISION_1};
    r.RequestType = NdisRequestSetInformation;
    r.PortNumber = port;
    const std::string onPort = port != 0 ? ", port " + std::to_string(port) : "";
    r.DATA.SET_INFORMATION.Oid = oidCode;
    r.DATA.SET_INFORMATION.InformationBuffer = buffer;
    r.DATA.SET_INFORMATION.InformationBufferLength = length;
    const std::string name = oid_name(oidCode);
    add(Actor::Host, "OID set " + name + " (" + std::to_string(length) + " bytes" + onPort + ")", "oid", name,
        {{"request", "set"}, {"code", hex(oidCode)}, {"bytes", std::to_string(length)}, {"port", std::to_string(port)}});
    const NDIS_STATUS s = oid_waited(request);
    add(Actor::Host, "OID set " + name + " -> " + status_name(s), "oid", name,
        {{"request", "set"}, {"code", hex(oidCode)}, {"result", status_name(s)}});
    // Only settings the miniport accepted on port 0 are remembered. A refused or still pending one
    // is not, because giving it back after a reset would set something that was never in force.
    if (s == NDIS_STATUS_SUCCESS && port == 0 && is_addressing(oidCode)) remember_addressing(oidCode, buffer, length);
    return s;
}

// A method request uses one buffer both ways, so it must be large enough for the greater of input
// and output. The result carries the bytes read, written and needed along with the status, since a
// short output buffer is answered through the needed count.
Ndis6Host::MethodResult Ndis6Host::method(NDIS_OID oidCode, void* buffer, ULONG input, ULONG output,
                                          NDIS_PORT_NUMBER port) {
    auto request = std::make_shared<NDIS_OID_REQUEST>();
    NDIS_OID_REQUEST& r = *request;
    r.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1, NDIS_SIZEOF_OID_REQUEST_REVISION_1};
    r.RequestType = NdisRequestMethod;
    r.PortNumber = port;
    auto& m = r.DATA.METHOD_INFORMATION;
    m.Oid = oidCode;
    m.InformationBuffer = buffer;
    m.InputBufferLength = input;
    m.OutputBufferLength = output;
    const std::string name = oid_name(oidCode);
    add(Actor::Host,
        "OID method " + name + " (" + std::to_string(input) + " in, " + std::to_string(output) + " out" +
            (port != 0 ? ", port " + std::to_string(port) : "") + ")",
        "oid", name,
        {{"request", "method"}, {"code", hex(oidCode)}, {"in", std::to_string(input)},
         {"out", std::to_string(output)}, {"port", std::to_string(port)}});
    const NDIS_STATUS s = oid_waited(request);
    add(Actor::Host,
        "OID method " + name + " -> " + status_name(s) + ", " + std::to_string(m.BytesWritten) + " bytes written, " +
            std::to_string(m.BytesNeeded) + " needed",
        "oid", name,
        {{"request", "method"}, {"code", hex(oidCode)}, {"result", status_name(s)},
         {"written", std::to_string(m.BytesWritten)}, {"needed", std::to_string(m.BytesNeeded)}});
    return {s, m.BytesWritten, m.BytesRead, m.BytesNeeded};
}

void Ndis6Host::send(NET_BUFFER_LIST* chain, ULONG flags, NDIS_PORT_NUMBER port) {
    // A marker status is put on each list of the chain before the miniport sees it.
    // send_completed() reports a list that comes back with the marker, which shows that the
    // miniport did not set a status of its own.
    for (NET_BUFFER_LIST* l = chain; l != nullptr; l = l->Next) l->Status = kPoisonStatus;
    // A reset that has already ended is settled first, so that sends held earlier go out before
    // this one.
    settle();
    if (resetPending_ || resetEnded_) {
        // Passed on once the reset has ended.
        heldSends_.push_back(HeldSend{chain, flags, port});
        ++heldSendCount_;
        add(Actor::Host, "send held: a reset runs");
        return;
    }
    pass_send(chain, flags, port);
}

// Gives a chain to the miniport without looking at resets; send() and settle() decide when that is
// allowed. The simulator is told of the chain before the handler runs, because the miniport may
// complete the lists before it returns.
NDIS_STATUS Ndis6Host::pass_send(NET_BUFFER_LIST* chain, ULONG flags, NDIS_PORT_NUMBER port) {
    sim::host_sends(chain);
    // NDIS sends at dispatch level exactly when it says so.
    const bool dispatch = (flags & NDIS_SEND_FLAGS_DISPATCH_LEVEL) != 0;
    KIRQL old = PASSIVE_LEVEL;
    if (dispatch) KeRaiseIrql(DISPATCH_LEVEL, &old);
    chars_.SendNetBufferListsHandler(adapterContext_, chain, port, flags);
    if (dispatch) KeLowerIrql(old);
    collect();
    return NDIS_STATUS_SUCCESS;
}

void Ndis6Host::return_lists(NET_BUFFER_LIST* lists) {
    // Gives received lists back to the miniport. It is called at the current IRQL with no flags
    // set, so nothing claims dispatch level.
    chars_.ReturnNetBufferListsHandler(adapterContext_, lists, 0);
    collect();
}

BOOLEAN Ndis6Host::check_for_hang() {
    settle();
    ++hangChecks_;
    BOOLEAN hang = FALSE;
    // The level is chosen even when the miniport has no handler, so in seeded mode a check uses up
    // one random number either way.
    const KIRQL level = choose_level();
    if (chars_.CheckForHangHandlerEx != nullptr)
        at_level(level, "MiniportCheckForHangEx", [&] { hang = chars_.CheckForHangHandlerEx(adapterContext_); });
    collect();
    add(Actor::Host, std::string("MiniportCheckForHangEx") + level_text(level) + " -> " + (hang ? "TRUE" : "FALSE"));
    return hang;
}

// Starts a reset and returns the handler's status. A reset that pended stays open until
// reset_complete(), and meanwhile send() and oid_waited() hold back what they are given. A
// synchronous one is closed here with the same fields that reset_complete() sets, so settle()
// handles both kinds alike.
NDIS_STATUS Ndis6Host::reset() {
    settle();
    if (resetPending_) report("host-order", "a reset while another pends");
    BOOLEAN addressing = FALSE;
    ++resets_;
    // Marked as pending before the call, because the miniport may complete the reset from inside
    // its handler. reset_complete() would report that as unknown if the mark came later.
    resetPending_ = true;
    resetEnded_ = false;
    const unsigned before = resetCompletions_;
    const KIRQL level = choose_level();
    add(Actor::Host, std::string("MiniportResetEx") + level_text(level));
    NDIS_STATUS s = NDIS_STATUS_FAILURE;
    at_level(level, "MiniportResetEx", [&] { s = chars_.ResetHandlerEx(adapterContext_, &addressing); });
    collect();
    add(Actor::Host, "MiniportResetEx -> " + status_name(s));
    if (s != NDIS_STATUS_PENDING) {
        // The count moved although the handler returned a final status, so the miniport ended one
        // reset twice.
        if (resetCompletions_ != before) report("reset-completed-not-pended", "a synchronous reset was also completed");
        resetPending_ = false;
        resetEnded_ = true;
        resetEndStatus_ = s;
        resetAddressing_ = addressing;
    }
    settle();
    return s;
}

// Does what is due after a reset has ended: gives the addressing back if the miniport lost it,
// then passes on the held sends in their order. It is called at the start of most host operations
// and does nothing unless resetEnded_ is set. settling_ stops recursion, since restoring goes
// through set() and oid_waited(), which call settle() again.
void Ndis6Host::settle() {
    if (!resetEnded_ || settling_) return;
    settling_ = true;
    // Cleared before the restore, because oid_waited() would go on waiting for a reset that is
    // over while this is still set.
    resetEnded_ = false;
    // The filters and multicast lists go back before any held send does, so the miniport has its
    // addressing again when traffic resumes. A failed reset restores nothing, but its held sends
    // are still passed on.
    if (resetEndStatus_ == NDIS_STATUS_SUCCESS && resetAddressing_) restore_addressing();
    std::vector<HeldSend> held;
    // The queue is emptied by the swap before the first send goes out, so a send held while this
    // loop runs lands in the new queue and is not handled twice.
    held.swap(heldSends_);
    for (const HeldSend& h : held) {
        add(Actor::Host, "held send passed on after the reset");
        pass_send(h.chain, h.flags, h.port);
    }
    settling_ = false;
}

void Ndis6Host::remember_addressing(NDIS_OID oidCode, const void* buffer, ULONG length) {
    auto* p = static_cast<const uint8_t*>(buffer);
    // A null buffer is stored as no bytes whatever length says, which avoids forming a range from
    // null.
    std::vector<uint8_t> bytes(p, p + (p != nullptr ? length : 0));
    // Keeps one entry per OID: a later set replaces the bytes in place, so restoring gives the
    // last accepted value, in the order in which the OIDs were first set.
    for (auto& a : addressing_)
        if (a.first == oidCode) {
            a.second = std::move(bytes);
            return;
        }
    addressing_.emplace_back(oidCode, std::move(bytes));
}

// The miniport said its addressing was reset: NDIS sets what the protocols
// last set again, and the miniport must take it.
void Ndis6Host::restore_addressing() {
    // Iterates over a copy, because a successful set() calls remember_addressing(), which writes
    // to addressing_ during the loop.
    const auto saved = addressing_;
    for (const auto& [oidCode, bytes] : saved) {
        std::vector<uint8_t> b = bytes;
        ++addressingRestores_;
        add(Actor::Host, "addressing reset: " + oid_name(oidCode) + " set again");
        // An empty value goes out as a null pointer with length 0, as it does when a caller clears
        // a list.
        const NDIS_STATUS s = set(oidCode, b.empty() ? nullptr : b.data(), static_cast<ULONG>(b.size()));
        if (s != NDIS_STATUS_SUCCESS)
            report("reset-addressing-refused",
                   oid_name(oidCode) + " set again after an addressing reset -> " + status_name(s));
    }
}

// Only records how the reset ended. It may be running inside the miniport's reset handler, so
// restoring the addressing and passing on held sends is left to the next settle(), once the host
// is back in control.
void Ndis6Host::reset_complete(NDIS_HANDLE adapter, NDIS_STATUS status, BOOLEAN addressingReset) {
    if (!check_adapter(adapter, "NdisMResetComplete")) return;
    if (!resetPending_) {
        report("reset-completed-unknown", "NdisMResetComplete without a pending reset");
        return;
    }
    resetPending_ = false;
    ++resetCompletions_;
    lastResetStatus_ = status;
    resetEnded_ = true;
    resetEndStatus_ = status;
    resetAddressing_ = addressingReset;
    add(Actor::Driver, std::string("NdisMResetComplete ") + status_name(status) +
                           (addressingReset ? ", addressing reset" : ""));
}

// The data path only runs on an initialised adapter, and receives only while
// it runs (NDIS drops an indication of a paused miniport).
void Ndis6Host::receive_indicated(NDIS_HANDLE adapter) {
    if (adapter != adapter_ || adapter_ == nullptr) return;  // another adapter's, or a bare test's
    // halt() leaves adapter_ set, which is how a late indication is still recognised as this
    // adapter's. Indications during initialisation are not reported by this check.
    if (state_ == State::Halted) report("call-after-halt", "receive indication after halt");
    else if (state_ == State::Paused || state_ == State::Pausing)
        report("ndis-receive-paused", "receive indication while the miniport is not running");
}

void Ndis6Host::send_completed(NDIS_HANDLE adapter, NET_BUFFER_LIST* list) {
    if (adapter_ == nullptr && state_ != State::Halted) return;
    // Any completion after halt is reported, whichever handle it carries. Before that, the marker
    // from send() is looked for only on this adapter's lists.
    if (state_ == State::Halted) report("call-after-halt", "send completion after halt");
    else if (adapter == adapter_ && list->Status == kPoisonStatus)
        report("nbl-status-not-set", "a send completed without a status of the miniport's");
}

void Ndis6Host::run(uint64_t ms) { run_while([] { return true; }, ms); }

// Advances virtual time until busy() turns false or ms have passed, collecting, settling and
// running hang checks on the way. It returns true when busy() ended, false when the time ran out
// first. run() passes a condition that stays true and so uses the whole time.
bool Ndis6Host::run_while(const std::function<bool()>& busy, uint64_t ms) {
    // Steps of at most 10 ms: a reset's end and what follows it are seen soon.
    constexpr uint64_t kStep = 10 * 10000;
    const uint64_t end = sim::now() + ms * 10000;
    settle();
    while (sim::now() < end && busy()) {
        uint64_t until = std::min(end, sim::now() + kStep);
        // A step ends at the next hang check if that comes sooner. The inner max covers a check
        // that is already overdue: the target is then now, and the subtraction below cannot wrap
        // around.
        if (hangCheckInterval_ != 0) until = std::min(until, std::max(nextHangCheck_, sim::now()));
        // Converts 100-ns units to microseconds, rounding up: 100000 units are 10000 us, and a
        // remainder of 5 units still advances 1 us. Rounding down would give 0 there and the loop
        // would not get on.
        sim::advance_us((until - sim::now() + 9) / 10);
        collect();
        settle();
        if (hangCheckInterval_ == 0 || sim::now() < nextHangCheck_) continue;
        // Rescheduled before the tests below, so a check skipped for a reset, for sleep or for the
        // wrong state is dropped and not made up for later.
        nextHangCheck_ = sim::now() + hangCheckInterval_;
        if (resetPending_ || asleep_ || (state_ != State::Running && state_ != State::Paused)) continue;
        const bool hang = check_for_hang() != FALSE;
        // NDIS resets for an OID request left pending two hang-check periods.
        const bool oidStuck = oid_outstanding() && sim::now() - outstandingSince_ >= 2 * hangCheckInterval_;
        if (oidStuck) {
            add(Actor::Host, "an OID request has been pending for two hang-check periods");
            // The clock starts again, so a request that survives the reset brings the next one
            // only after two more periods. With 2 s checks at 2, 4 and 6 s and a request pending
            // since 1 s, the check at 4 s finds 3 s and passes, and the one at 6 s finds 5 s and
            // resets.
            outstandingSince_ = sim::now();
        }
        if (hang || oidStuck) reset();
    }
    return !busy();
}

// Pauses a running adapter, arms wake-up if any flags are given, and sets D3, in that order. The
// first step that fails ends the sequence and its status is returned. While asleep_ is set,
// run_while() makes no hang checks.
NDIS_STATUS Ndis6Host::sleep(ULONG wakeUpFlags) {
    if (asleep_) report("host-order", "a sleep while the device sleeps");
    pausedForSleep_ = false;
    if (state_ == State::Running) {
        const NDIS_STATUS p = pause();
        if (p != NDIS_STATUS_SUCCESS) return p;
        // Remembered so that wake() restarts only an adapter this sleep paused. One that was
        // already paused stays paused after waking.
        pausedForSleep_ = true;
    }
    if (wakeUpFlags != 0) {
        const NDIS_STATUS w = set(OID_PNP_ENABLE_WAKE_UP, &wakeUpFlags, sizeof wakeUpFlags);
        if (w != NDIS_STATUS_SUCCESS) return w;
    }
    ULONG d3 = kDeviceStateD3;
    const NDIS_STATUS s = set(OID_PNP_SET_POWER, &d3, sizeof d3);
    asleep_ = s == NDIS_STATUS_SUCCESS;
    return s;
}

// Sets D0 first and restarts only when that succeeded, as a miniport must have power before it can
// run. The status returned is that of the restart when there was one, otherwise that of the power
// request.
NDIS_STATUS Ndis6Host::wake() {
    if (!asleep_) report("host-order", "a wake while the device is in D0");
    ULONG d0 = kDeviceStateD0;
    const NDIS_STATUS s = set(OID_PNP_SET_POWER, &d0, sizeof d0);
    asleep_ = false;
    // Puts the next hang check a full interval after waking, so a check that fell due around the
    // power change does not follow at once.
    nextHangCheck_ = sim::now() + hangCheckInterval_;
    if (s != NDIS_STATUS_SUCCESS || !pausedForSleep_) return s;
    pausedForSleep_ = false;
    return restart();
}

void Ndis6Host::device_pnp_event(ULONG event, void* buffer, ULONG length) {
    // The notification lives on the stack, so the miniport may use it only during the call. The
    // handler returns nothing, and the host's state does not change, not even for a surprise
    // removal; the caller has to call halt() for that.
    NET_DEVICE_PNP_EVENT e{};
    e.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_DEVICE_PNP_EVENT_REVISION_1, static_cast<USHORT>(sizeof e)};
    e.DevicePnPEvent = event;
    e.InformationBuffer = buffer;
    e.InformationBufferLength = length;
    add(Actor::Host, "MiniportDevicePnPEventNotify " + pnp_event_name(event), "pnp", pnp_event_name(event),
        {{"code", std::to_string(event)}});
    chars_.DevicePnPEventNotifyHandler(adapterContext_, &e);
    collect();
}

void Ndis6Host::shutdown(NDIS_SHUTDOWN_ACTION action) {
    // A bug check shuts down at HIGH_LEVEL, where the miniport may call no
    // NDIS function (the verifier reports one).
    const KIRQL level = action == NdisShutdownBugCheck ? HIGH_LEVEL : PASSIVE_LEVEL;
    add(Actor::Host, std::string("MiniportShutdownEx") + level_text(level));
    // Shutdown leaves state_ as it is, and no ports, requests or sends are checked, because the
    // miniport is only asked to quiet its hardware and not to release anything.
    at_level(level, "MiniportShutdownEx", [&] { chars_.ShutdownHandlerEx(adapterContext_, action); });
    collect();
}

// Brings the adapter down in the order NDIS keeps: finish a reset that has ended, pause, wait for
// requests and sends, then call the halt handler. Requests and sends left over are reported and
// the halt goes on, but an adapter that did not reach Paused is not halted at all, and the
// function returns early.
void Ndis6Host::halt(NDIS_HALT_ACTION action) {
    settle();
    if (state_ == State::Running) pause();
    // NDIS halts only once no OID request and no send is outstanding.
    if (oid_outstanding() || sim::sends_outstanding() != 0) {
        add(Actor::Host, "halt waits for the outstanding OID request and sends");
        // Uses the same limit as oid_waited(), 10 s with 2 s checks. Hang checks go on meanwhile,
        // so a stuck request can still be flushed out by a reset.
        if (!run_while([&] { return oid_outstanding() || sim::sends_outstanding() != 0; },
                       4 * hangCheckInterval_ / 10000 + 2000))
            report("halt-requests-outstanding", "an OID request or a send was never completed before halt");
    }
    if (pausePending_) report("pause-not-completed", "halt while a pended pause was never completed");
    if (state_ != State::Paused) {
        report("host-order", "halt of an adapter that is not paused");
        return;
    }
    if (resetPending_) report("reset-not-completed", "halt while a reset was never completed");
    add(Actor::Host, "MiniportHaltEx " + halt_action_name(action), "handler", "MiniportHaltEx",
        {{"action", halt_action_name(action)}});
    chars_.HaltHandlerEx(adapterContext_, action);
    collect();
    add(Actor::Host, "MiniportHaltEx returned", "handler", "MiniportHaltEx", {{"result", "returned"}});
    // The WLAN service is closed only after collect() has fed it the handler's last indications;
    // otherwise it would judge a connection as unfinished that was ended during halt.
    wlan_.finish(sim::now());
    report_wlan_faults();
    state_ = State::Halted;
    // Baseline for unload(): any indication logged beyond this count came after the halt.
    indicationsAtHalt_ = sim::status_indications().size();
    if (!ports_.empty()) report("ports-left", std::to_string(ports_.size()) + " port(s) still allocated after halt");
    if (sim::sends_outstanding() != 0) report("sends-left", "sends not completed at halt");
    adapterContext_ = nullptr;
}

void Ndis6Host::unload() {
    // Compared before the unload handler is called, and only for a halted adapter, since
    // indicationsAtHalt_ has no meaning for a driver that was loaded without one being halted.
    if (sim::status_indications().size() > indicationsAtHalt_ && state_ == State::Halted)
        report("indication-after-halt", "status indicated after halt");
    add(Actor::Host, "MiniportUnload");
    if (chars_.UnloadHandler != nullptr) chars_.UnloadHandler(&driverObject_);
    collect();
    // The checks come after the handler because releasing the registration, configuration handles
    // and requests is its last chance. What is left over is reported, and the state becomes
    // Unloaded all the same.
    if (registered_) report("unload-leftover", "the driver is still registered after unload");
    if (sim::open_configurations() != 0) report("unload-leftover", "configuration handles left open");
    if (sim::oids_pending() != 0) report("unload-leftover", "OID requests still pending");
    state_ = State::Unloaded;
}

}  // namespace host
