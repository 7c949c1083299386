// Stand-in for the registry parameter table reader until the utilities
// provide it: numeric values per name, read with the rows' defaults and ranges.
#pragma once

#include <cstdint>
#include <string>

namespace doubles {

void set_registry_value(const std::string& name, uint32_t value);
void clear_registry_value(const std::string& name);
// The next table read fails with STATUS_UNSUCCESSFUL.
void fail_next_registry_read();

}  // namespace doubles
