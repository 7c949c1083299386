// The registry as the NDIS configuration calls see it: one key per adapter
// with integer and string values. Values survive a reload of the driver in
// the same machine and are cleared by sim::reset().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "wvx/types.h"

namespace sim {

struct RegistryValue {
    enum class Type { Integer, String };
    Type type = Type::Integer;
    uint32_t integer = 0;
    std::u16string text;
};

// Handles bound to one key share its values (a driver loaded again for the
// same device gets a new adapter handle). An unbound handle has a key of its own.
void registry_bind(NDIS_HANDLE adapter, const std::string& key);

// Value names compare without regard to case, as the registry's do.
void registry_set_integer(NDIS_HANDLE adapter, const std::string& name, uint32_t value);
void registry_set_string(NDIS_HANDLE adapter, const std::string& name, const std::string& text);
void registry_set_string(NDIS_HANDLE adapter, const std::string& name, const std::u16string& text);
void registry_delete(NDIS_HANDLE adapter, const std::string& name);
// nullptr when the value is absent.
const RegistryValue* registry_value(NDIS_HANDLE adapter, const std::string& name);
// The adapter's key, one value a line.
std::string registry_text(NDIS_HANDLE adapter);

// Configuration handles opened and not yet closed.
size_t open_configurations();

// The next `count` Unicode-to-ANSI conversions (RtlUnicodeStringToAnsiString) fail.
void fail_ansi_conversions(int count);

}  // namespace sim
