/*
 * Serves registry table reads from a map in memory that tests fill by name. The values and the
 * one-shot failure share one store. A simulator reset empties it.
 */
#include "support/registry_double.h"

#include <map>

#include "sim/machine.h"
#include "tesk/teskregistry.h"

namespace {

struct Store {
    std::map<std::string, uint32_t> values;
    bool fail_next = false;
};

Store& store() {
    // Built on first use and not deleted, so the pointer held by the reset hook stays valid.
    static Store* s = [] {
        auto* n = new Store();
        sim::detail::on_reset([n] { *n = Store(); });
        return n;
    }();
    return *s;
}

}  // namespace

namespace doubles {
void set_registry_value(const std::string& name, uint32_t value) { store().values[name] = value; }
void clear_registry_value(const std::string& name) { store().values.erase(name); }
void fail_next_registry_read() { store().fail_next = true; }
}  // namespace doubles

NTSTATUS OsReadRegistryTable(NDIS_HANDLE, ULONG* destination, const REGISTRY_PARAM_ENTRY* rows,
                             ULONG rowCount) {
    if (destination == nullptr || rows == nullptr) return static_cast<NTSTATUS>(0xE0020001u);
    Store& s = store();
    if (s.fail_next) {
        // Cleared here so one read fails; destination is left untouched.
        s.fail_next = false;
        return STATUS_UNSUCCESSFUL;
    }
    for (ULONG i = 0; i < rowCount; ++i) {
        const REGISTRY_PARAM_ENTRY& r = rows[i];
        destination[r.index] = r.defaultValue;
        auto it = s.values.find(r.name);
        // A value outside the row's range is not clamped: with range 0 to 1, a 5 leaves the
        // default.
        if (it != s.values.end() && it->second >= r.minimum && it->second <= r.maximum)
            destination[r.index] = it->second;
    }
    return STATUS_SUCCESS;
}
