// The names IEEE 802.11-2016 gives the reason codes (Table 9-45) and status
// codes (Table 9-46) of management frames, for time lines and messages.
#pragma once

#include <string>

namespace air {

// The standard's name, or null for a reserved or unknown code.
const char* reason_code_name(unsigned code);
const char* status_code_name(unsigned code);

// "3 (LEAVING_NETWORK_DEAUTH)", or the bare number for an unnamed code.
std::string reason_code_text(unsigned code);
std::string status_code_text(unsigned code);

}  // namespace air
