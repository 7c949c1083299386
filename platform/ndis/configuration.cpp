// NDIS configuration: the per-adapter registry key behind NdisOpenConfigurationEx,
// NdisReadConfiguration, NdisWriteConfiguration and NdisReadNetworkAddress,
// and the NDIS string helpers the readers use.
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "sim/machine.h"
#include "sim/miniport_host.h"
#include "sim/registry.h"
#include "wvx/ndis.h"

using namespace sim::detail;

namespace {

// Keeps registry values in memory, grouped by key, and serves them to a driver through
// configuration handles. Opening resolves the adapter to a key and creates a Config; reads look a
// value up by its folded name, convert it and park the result in that Config, so pointers given to
// the driver last until the handle is closed or a reset clears the store. Driver writes and the
// sim setters go through put into the same maps. The open set in Store decides whether a handle is
// valid, so reads and writes must fall between open and close.
struct Entry {
    std::string name;  // as first written
    sim::RegistryValue value;
};

// A parameter block handed to the driver; it lives until the handle is closed.
struct Param {
    // For a string, the block points into text, so a Param must stay at one address; Config
    // therefore holds them by unique_ptr.
    NDIS_CONFIGURATION_PARAMETER block{};
    std::u16string text;
    // Holds a decoded network address; block and text are not used in that case.
    std::vector<uint8_t> bytes;
};

// The handle given to the driver is the address of a Config. The key is copied at open, so a later
// registry_bind does not redirect a handle that is already open.
struct Config {
    NDIS_HANDLE adapter;
    std::string key;
    std::vector<std::unique_ptr<Param>> params;
};

// Values belong to the key, not to the handle: closing a configuration leaves them in place until
// registry_delete or a reset removes them.
struct Store {
    std::map<std::string, std::map<std::string, Entry>> keys;  // key -> folded name -> value
    std::map<NDIS_HANDLE, std::string> bindings;
    // These pointers are owned here: NdisCloseConfiguration deletes one, clear deletes the rest.
    std::set<Config*> open;
};

// The handles are deleted first, because replacing the store drops the only record of the pointers
// it owns.
void clear(Store& s) {
    for (Config* c : s.open) delete c;
    s = Store{};
}

// The store is allocated on first use and is not destroyed at exit. The same first use registers
// both hooks: the teardown check reports handles that are still open, and the reset frees them.
Store& store() {
    static Store* s = new Store();
    static const bool hooked = on_reset([] { clear(*s); }) && on_teardown_check([] {
        if (!s->open.empty())
            report("configuration-leak",
                   std::to_string(s->open.size()) + " configuration handle(s) not closed");
    });
    (void)hooked;
    return *s;
}

// An unbound adapter gets a key made from its handle value, so two adapters share values only when
// they resolve to the same key. Values set before a registry_bind stay under the earlier key.
std::string key_of(NDIS_HANDLE adapter) {
    Store& s = store();
    auto it = s.bindings.find(adapter);
    if (it != s.bindings.end()) return it->second;
    std::ostringstream os;
    os << "adapter@" << adapter;
    return os.str();
}

// Only ASCII letters are folded: "NetworkAddress" and "NETWORKADDRESS" both become
// "networkaddress", which is the form the maps are indexed by.
std::string fold(const std::string& name) {
    std::string f = name;
    for (char& c : f)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return f;
}

std::string narrow(const NDIS_STRING& s) {
    std::string out;
    if (s.Buffer == nullptr) return out;
    // Length counts bytes and no terminator is looked for, so a Length of 10 gives five
    // characters.
    for (USHORT i = 0; i < s.Length / 2; ++i) {
        WCHAR c = s.Buffer[i];
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

std::u16string widen(const std::string& text) {
    std::u16string out;
    // The unsigned loop variable prevents sign extension: byte 0xE9 becomes U+00E9, not U+FFE9.
    for (unsigned char c : text) out += static_cast<char16_t>(c);
    return out;
}

// The pointer leads into the map and stays valid until that value is deleted or the store is
// reset; a later put changes the value seen through it. Looking in an unknown key creates that key
// empty.
Entry* find(const std::string& key, const std::string& name) {
    auto& values = store().keys[key];
    auto it = values.find(fold(name));
    return it == values.end() ? nullptr : &it->second;
}

// An overwrite keeps the first spelling of the name: after "Speed", a write to "SPEED" changes the
// value, and registry_text still prints "Speed".
void put(const std::string& key, const std::string& name, const sim::RegistryValue& v) {
    auto& values = store().keys[key];
    auto it = values.find(fold(name));
    if (it == values.end())
        values.emplace(fold(name), Entry{name, v});
    else
        it->second.value = v;
}

// The handle is only compared with the open set until it is found there, so a null, foreign or
// already closed one is reported without being dereferenced.
Config* as_config(NDIS_HANDLE h, const char* who) {
    auto* c = static_cast<Config*>(h);
    if (store().open.count(c) == 0) {
        report("configuration-handle", std::string(who) + " with a handle that is not open");
        return nullptr;
    }
    return c;
}

// Returns nothing, so a wrong IRQL does not by itself make the calling function fail.
void check_passive(const char* who) {
    if (machine().irql != PASSIVE_LEVEL)
        report("ndis-irql", std::string(who) + " at IRQL " + std::to_string(machine().irql));
}

int digit_value(char16_t c, int base) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    // Letters count from 10 up, so base 10 turns them away here: 'a' gives 10, which is not below
    // 10, and the result is -1.
    return d < base ? d : -1;
}

// A registry string read as a number: decimal ("0x" switches to hexadecimal),
// or hexadecimal for the hex type. Anything else is not a number.
bool parse_number(const std::u16string& text, int base, ULONG* out) {
    size_t i = 0;
    // "0x1F" gives 31 even when base 10 was asked for. A bare "0x" is too short to count as a
    // prefix and then fails on the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    // Empty text is refused here; without this test it would pass the loop and read as zero.
    if (i >= text.size()) return false;
    uint64_t v = 0;
    for (; i < text.size(); ++i) {
        int d = digit_value(text[i], base);
        if (d < 0) return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        // Testing after each digit keeps v within 32 bits before the next multiplication, so the
        // 64-bit sum cannot wrap: "4294967295" passes and "4294967296" fails.
        if (v > 0xFFFFFFFFull) return false;
    }
    *out = static_cast<ULONG>(v);
    return true;
}

}  // namespace

// ---- Strings --------------------------------------------------------------------------

void NdisInitializeString(NDIS_STRING* destination, const UCHAR* source) {
    ndis_entry("NdisInitializeString");
    if (destination == nullptr) {
        report("ndis-args", "NdisInitializeString without a destination");
        return;
    }
    // The string is made empty first, so a null or overlong source or a failed allocation leaves
    // it without a buffer.
    destination->Length = destination->MaximumLength = 0;
    destination->Buffer = nullptr;
    if (source == nullptr) return;
    size_t n = 0;
    while (source[n] != 0) ++n;
    // Both lengths are 16-bit byte counts: 32766 characters plus the terminator take 65534 bytes
    // and fit, one character more does not.
    if ((n + 1) * 2 > 0xFFFF) return;
    auto* buffer = static_cast<WCHAR*>(pool_alloc((n + 1) * 2, PoolTag("NDst")));
    if (buffer == nullptr) return;
    for (size_t i = 0; i < n; ++i) buffer[i] = source[i];
    buffer[n] = 0;
    destination->Buffer = buffer;
    destination->Length = static_cast<USHORT>(n * 2);
    // NdisFreeString passes this on as the size of the allocation, so it must stay as set here.
    // "abc" gives Length 6 and MaximumLength 8.
    destination->MaximumLength = static_cast<USHORT>((n + 1) * 2);
}

void NdisFreeString(NDIS_STRING string) {
    ndis_entry("NdisFreeString");
    if (string.Buffer == nullptr) {
        report("pool-bad-free", "NdisFreeString of a string without a buffer");
        return;
    }
    pool_free(string.Buffer, string.MaximumLength, "NdisFreeString");
}

// ---- Configuration ----------------------------------------------------------------------

namespace {
sim::ConfigurationFault g_configurationFault = sim::ConfigurationFault::None;
const bool g_faultReset = on_reset([] { g_configurationFault = sim::ConfigurationFault::None; });
}  // namespace

namespace sim {
void set_configuration_fault(ConfigurationFault fault) { g_configurationFault = fault; }
}  // namespace sim

NDIS_STATUS NdisOpenConfigurationEx(NDIS_CONFIGURATION_OBJECT* object, NDIS_HANDLE* handle) {
    ndis_entry("NdisOpenConfigurationEx");
    check_passive("NdisOpenConfigurationEx");
    if (handle == nullptr || object == nullptr) {
        report("ndis-args", "NdisOpenConfigurationEx without an object or handle");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    *handle = nullptr;
    // Type and revision must match exactly, while a Size above the revision 1 size is accepted.
    if (object->Header.Type != NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT ||
        object->Header.Revision != NDIS_CONFIGURATION_OBJECT_REVISION_1 ||
        object->Header.Size < NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1) {
        std::ostringstream os;
        os << "configuration object header {0x" << std::hex << int(object->Header.Type) << ", "
           << std::dec << int(object->Header.Revision) << ", " << object->Header.Size << "}";
        report("object-header", os.str());
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    if (object->NdisHandle == nullptr) {
        report("ndis-handle", "NdisOpenConfigurationEx without an adapter handle");
        return NDIS_STATUS_FAILURE;
    }
    // The fault works once: it is taken and disarmed together, so the next open is normal again.
    // An open rejected by the checks above leaves it armed.
    const sim::ConfigurationFault fault = g_configurationFault;
    g_configurationFault = sim::ConfigurationFault::None;
    if (fault == sim::ConfigurationFault::Fail) return NDIS_STATUS_RESOURCES;
    // The caller sees success here while the handle is still null from the start of the call.
    if (fault == sim::ConfigurationFault::NullHandle) return NDIS_STATUS_SUCCESS;
    auto* c = new Config{object->NdisHandle, key_of(object->NdisHandle), {}};
    store().open.insert(c);
    *handle = c;
    return NDIS_STATUS_SUCCESS;
}

void NdisCloseConfiguration(NDIS_HANDLE handle) {
    ndis_entry("NdisCloseConfiguration");
    check_passive("NdisCloseConfiguration");
    Config* c = as_config(handle, "NdisCloseConfiguration");
    if (c == nullptr) return;
    // The handle leaves the open set before the memory goes. Parameter blocks and addresses read
    // through it are freed with the Config.
    store().open.erase(c);
    delete c;
}

// Once the two output pointers are known to exist they are set to failure and null, so each later
// early return already carries the right result.
void NdisReadConfiguration(NDIS_STATUS* status, NDIS_CONFIGURATION_PARAMETER** value,
                           NDIS_HANDLE handle, NDIS_STRING* keyword, NDIS_PARAMETER_TYPE type) {
    ndis_entry("NdisReadConfiguration");
    check_passive("NdisReadConfiguration");
    if (status == nullptr || value == nullptr) {
        report("ndis-args", "NdisReadConfiguration without a status or value pointer");
        return;
    }
    *status = NDIS_STATUS_FAILURE;
    *value = nullptr;
    Config* c = as_config(handle, "NdisReadConfiguration");
    if (c == nullptr) return;
    if (keyword == nullptr || keyword->Buffer == nullptr) {
        report("ndis-args", "NdisReadConfiguration without a keyword");
        return;
    }
    const Entry* e = find(c->key, narrow(*keyword));
    if (e == nullptr) return;

    auto p = std::make_unique<Param>();
    const sim::RegistryValue& v = e->value;
    if (v.type == sim::RegistryValue::Type::Integer) {
        // A number keeps its own type whatever was asked for.
        p->block.ParameterType = NdisParameterInteger;
        p->block.ParameterData.IntegerData = v.integer;
    } else if (type == NdisParameterInteger || type == NdisParameterHexInteger) {
        ULONG n = 0;
        // Only stored text gets here, and the requested type picks the base: "10" reads as 10 for
        // an integer and as 16 for a hex integer.
        if (!parse_number(v.text, type == NdisParameterHexInteger ? 16 : 10, &n)) return;
        p->block.ParameterType = type;
        p->block.ParameterData.IntegerData = n;
    } else if (type == NdisParameterString) {
        // The 16-bit Length can describe at most 32767 characters; longer text fails the read
        // instead of being cut short.
        if (v.text.size() * 2 > 0xFFFF) return;
        p->text = v.text;
        p->block.ParameterType = NdisParameterString;
        NDIS_STRING& s = p->block.ParameterData.StringData;
        s.Length = static_cast<USHORT>(p->text.size() * 2);
        // No terminator is counted in either length, so the reader must go by Length.
        s.MaximumLength = s.Length;
        s.Buffer = reinterpret_cast<WCHAR*>(p->text.data());
    } else {
        return;
    }
    *value = &p->block;
    // Moving the unique_ptr leaves the Param where it is, so the block and its string buffer keep
    // their addresses even when the vector grows. Each successful read adds one Param until close.
    c->params.push_back(std::move(p));
    *status = NDIS_STATUS_SUCCESS;
}

void NdisWriteConfiguration(NDIS_STATUS* status, NDIS_HANDLE handle, NDIS_STRING* keyword,
                            NDIS_CONFIGURATION_PARAMETER* value) {
    ndis_entry("NdisWriteConfiguration");
    check_passive("NdisWriteConfiguration");
    if (status == nullptr) {
        report("ndis-args", "NdisWriteConfiguration without a status pointer");
        return;
    }
    *status = NDIS_STATUS_FAILURE;
    Config* c = as_config(handle, "NdisWriteConfiguration");
    if (c == nullptr) return;
    if (keyword == nullptr || keyword->Buffer == nullptr || value == nullptr) {
        report("ndis-args", "NdisWriteConfiguration without a keyword or value");
        return;
    }
    sim::RegistryValue v;
    switch (value->ParameterType) {
    case NdisParameterInteger:
    case NdisParameterHexInteger:
        // Both number types are stored as a plain integer, so a value written as hex is read back
        // as NdisParameterInteger.
        v.type = sim::RegistryValue::Type::Integer;
        v.integer = value->ParameterData.IntegerData;
        break;
    case NdisParameterString: {
        const NDIS_STRING& s = value->ParameterData.StringData;
        if (s.Length != 0 && s.Buffer == nullptr) {
            report("ndis-args", "NdisWriteConfiguration of a string without a buffer");
            return;
        }
        v.type = sim::RegistryValue::Type::String;
        // The characters are copied, so the stored value does not depend on the driver's buffer
        // after the call.
        for (USHORT i = 0; i < s.Length / 2; ++i) v.text += static_cast<char16_t>(s.Buffer[i]);
        break;
    }
    default:
        *status = NDIS_STATUS_NOT_SUPPORTED;
        // An unsupported type has its own status, apart from the general failure, and nothing is
        // stored.
        return;
    }
    put(c->key, narrow(*keyword), v);
    *status = NDIS_STATUS_SUCCESS;
}

// Decodes the string value NetworkAddress, two hex digits to a byte: "02A0" gives the bytes 0x02
// and 0xA0 and a length of 2.
void NdisReadNetworkAddress(NDIS_STATUS* status, PVOID* address, UINT* length,
                            NDIS_HANDLE handle) {
    ndis_entry("NdisReadNetworkAddress");
    check_passive("NdisReadNetworkAddress");
    if (status == nullptr || address == nullptr || length == nullptr) {
        report("ndis-args", "NdisReadNetworkAddress without its out pointers");
        return;
    }
    *status = NDIS_STATUS_FAILURE;
    *address = nullptr;
    *length = 0;
    Config* c = as_config(handle, "NdisReadNetworkAddress");
    if (c == nullptr) return;
    const Entry* e = find(c->key, "NetworkAddress");
    if (e == nullptr || e->value.type != sim::RegistryValue::Type::String) return;
    const std::u16string& t = e->value.text;
    if (t.empty() || t.size() % 2 != 0) return;
    auto p = std::make_unique<Param>();
    for (size_t i = 0; i < t.size(); i += 2) {
        int hi = digit_value(t[i], 16), lo = digit_value(t[i + 1], 16);
        // One character that is not a hex digit, such as '-', fails the whole read, and the bytes
        // decoded so far are released with p.
        if (hi < 0 || lo < 0) return;
        p->bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    *address = p->bytes.data();
    *length = static_cast<UINT>(p->bytes.size());
    c->params.push_back(std::move(p));
    *status = NDIS_STATUS_SUCCESS;
}

// ---- The test side ------------------------------------------------------------------------

namespace sim {

void registry_bind(NDIS_HANDLE adapter, const std::string& key) { store().bindings[adapter] = key; }

// Stores through the same put as the driver's writes, so a handle already open on this key sees
// the new value at its next read.
void registry_set_integer(NDIS_HANDLE adapter, const std::string& name, uint32_t value) {
    RegistryValue v;
    v.type = RegistryValue::Type::Integer;
    v.integer = value;
    put(key_of(adapter), name, v);
}

void registry_set_string(NDIS_HANDLE adapter, const std::string& name, const std::u16string& text) {
    RegistryValue v;
    v.type = RegistryValue::Type::String;
    v.text = text;
    put(key_of(adapter), name, v);
}

// Each byte becomes one UTF-16 unit; multi-byte sequences are not decoded.
void registry_set_string(NDIS_HANDLE adapter, const std::string& name, const std::string& text) {
    registry_set_string(adapter, name, widen(text));
}

// Deleting an absent name does nothing. Parameters already read are copies and stay valid, and
// setting the name again records its new spelling.
void registry_delete(NDIS_HANDLE adapter, const std::string& name) {
    store().keys[key_of(adapter)].erase(fold(name));
}

// Null means there is no such value; otherwise the pointer lasts as long as one from find.
const RegistryValue* registry_value(NDIS_HANDLE adapter, const std::string& name) {
    const Entry* e = find(key_of(adapter), name);
    return e == nullptr ? nullptr : &e->value;
}

// Lines come out in the order of the folded names, not of writing. An integer 26 stored as "Speed"
// prints as Speed = 0x1a, and characters outside printable ASCII show as '?'.
std::string registry_text(NDIS_HANDLE adapter) {
    std::ostringstream os;
    for (auto& [folded, e] : store().keys[key_of(adapter)]) {
        os << e.name << " = ";
        if (e.value.type == RegistryValue::Type::Integer) {
            os << "0x" << std::hex << e.value.integer << std::dec;
        } else {
            os << '"';
            for (char16_t c : e.value.text) os << (c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
            os << '"';
        }
        os << "\n";
    }
    return os.str();
}

size_t open_configurations() { return store().open.size(); }

}  // namespace sim
