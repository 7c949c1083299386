// Reason and status codes by their 802.11 names.
#include "air/dot11codes.h"

#include <iterator>

namespace air {

namespace {

// One table row. The tables are searched by code, not indexed by it, because the numbering has
// gaps: reasons jump from 39 to 45, and statuses leave out 4, 8 and 9.
struct CodeName {
    unsigned code;
    // Points to a string literal, so a name handed out stays valid for the whole run and the
    // caller must not free it.
    const char* name;
};

// IEEE 802.11-2016 Table 9-45.
constexpr CodeName kReasons[] = {
    {1, "UNSPECIFIED_REASON"},
    {2, "INVALID_AUTHENTICATION"},
    {3, "LEAVING_NETWORK_DEAUTH"},
    {4, "REASON_INACTIVITY"},
    {5, "NO_MORE_STAS"},
    {6, "INVALID_CLASS2_FRAME"},
    {7, "INVALID_CLASS3_FRAME"},
    {8, "LEAVING_NETWORK_DISASSOC"},
    {9, "NOT_AUTHENTICATED"},
    {10, "UNACCEPTABLE_POWER_CAPABILITY"},
    {11, "UNACCEPTABLE_SUPPORTED_CHANNELS"},
    {12, "BSS_TRANSITION_DISASSOC"},
    {13, "REASON_INVALID_ELEMENT"},
    {14, "MIC_FAILURE"},
    {15, "4WAY_HANDSHAKE_TIMEOUT"},
    {16, "GK_HANDSHAKE_TIMEOUT"},
    {17, "HANDSHAKE_ELEMENT_MISMATCH"},
    {18, "REASON_INVALID_GROUP_CIPHER"},
    {19, "REASON_INVALID_PAIRWISE_CIPHER"},
    {20, "REASON_INVALID_AKMP"},
    {21, "UNSUPPORTED_RSNE_VERSION"},
    {22, "INVALID_RSNE_CAPABILITIES"},
    {23, "802_1_X_AUTH_FAILED"},
    {24, "REASON_CIPHER_OUT_OF_POLICY"},
    {25, "TDLS_PEER_UNREACHABLE"},
    {26, "TDLS_UNSPECIFIED_REASON"},
    {27, "SSP_REQUESTED_DISASSOC"},
    {28, "NO_SSP_ROAMING_AGREEMENT"},
    {29, "BAD_CIPHER_OR_AKM"},
    {30, "NOT_AUTHORIZED_THIS_LOCATION"},
    {31, "SERVICE_CHANGE_PRECLUDES_TS"},
    {32, "UNSPECIFIED_QOS_REASON"},
    {33, "NOT_ENOUGH_BANDWIDTH"},
    {34, "MISSING_ACKS"},
    {35, "EXCEEDED_TXOP"},
    {36, "STA_LEAVING"},
    {37, "END_TS/END_BA/END_DLS"},
    {38, "UNKNOWN_TS/UNKNOWN_BA"},
    {39, "TIMEOUT"},
    {45, "PEERKEY_MISMATCH"},
    {46, "PEER_INITIATED"},
    {47, "AP_INITIATED"},
    {48, "REASON_INVALID_FT_ACTION_FRAME_COUNT"},
    {49, "REASON_INVALID_PMKID"},
    {50, "REASON_INVALID_MDE"},
    {51, "REASON_INVALID_FTE"},
};

// IEEE 802.11-2016 Table 9-46.
constexpr CodeName kStatuses[] = {
    {0, "SUCCESS"},
    {1, "REFUSED_REASON_UNSPECIFIED"},
    {2, "TDLS_REJECTED_ALTERNATIVE_PROVIDED"},
    {3, "TDLS_REJECTED"},
    {5, "SECURITY_DISABLED"},
    {6, "UNACCEPTABLE_LIFETIME"},
    {7, "NOT_IN_SAME_BSS"},
    {10, "REFUSED_CAPABILITIES_MISMATCH"},
    {11, "DENIED_NO_ASSOCIATION_EXISTS"},
    {12, "DENIED_OTHER_REASON"},
    {13, "UNSUPPORTED_AUTH_ALGORITHM"},
    {14, "TRANSACTION_SEQUENCE_ERROR"},
    {15, "CHALLENGE_FAILURE"},
    {16, "REJECTED_SEQUENCE_TIMEOUT"},
    {17, "DENIED_NO_MORE_STAS"},
    {18, "REFUSED_BASIC_RATES_MISMATCH"},
    {19, "DENIED_NO_SHORT_PREAMBLE_SUPPORT"},
    {22, "REJECTED_SPECTRUM_MANAGEMENT_REQUIRED"},
    {23, "REJECTED_BAD_POWER_CAPABILITY"},
    {24, "REJECTED_BAD_SUPPORTED_CHANNELS"},
    {25, "DENIED_NO_SHORT_SLOT_TIME_SUPPORT"},
    {27, "DENIED_NO_HT_SUPPORT"},
    {28, "R0KH_UNREACHABLE"},
    {29, "DENIED_PCO_TIME_NOT_SUPPORTED"},
    {30, "REFUSED_TEMPORARILY"},
    {31, "ROBUST_MANAGEMENT_POLICY_VIOLATION"},
    {32, "UNSPECIFIED_QOS_FAILURE"},
    {33, "DENIED_INSUFFICIENT_BANDWIDTH"},
    {34, "DENIED_POOR_CHANNEL_CONDITIONS"},
    {35, "DENIED_QOS_NOT_SUPPORTED"},
    {37, "REQUEST_DECLINED"},
    {38, "INVALID_PARAMETERS"},
    {39, "REJECTED_WITH_SUGGESTED_CHANGES"},
    {40, "STATUS_INVALID_ELEMENT"},
    {41, "STATUS_INVALID_GROUP_CIPHER"},
    {42, "STATUS_INVALID_PAIRWISE_CIPHER"},
    {43, "STATUS_INVALID_AKMP"},
    {44, "UNSUPPORTED_RSNE_VERSION"},
    {45, "INVALID_RSNE_CAPABILITIES"},
    {46, "STATUS_CIPHER_OUT_OF_POLICY"},
    {47, "REJECTED_FOR_DELAY_PERIOD"},
    {48, "DLS_NOT_ALLOWED"},
    {49, "NOT_PRESENT"},
    {50, "NOT_QOS_STA"},
    {51, "DENIED_LISTEN_INTERVAL_TOO_LARGE"},
    {52, "STATUS_INVALID_FT_ACTION_FRAME_COUNT"},
    {53, "STATUS_INVALID_PMKID"},
    {54, "STATUS_INVALID_MDE"},
    {55, "STATUS_INVALID_FTE"},
};

// Taking the array by reference lets the compiler deduce N, so one function serves both tables and
// rows can be added without keeping a count in step.
template <size_t N>
const char* find(const CodeName (&table)[N], unsigned code) {
    // A linear scan that returns the first match. Codes are unique within each table, so row order
    // does not affect the result; a duplicate added later would be hidden by the earlier row.
    for (const CodeName& c : table)
        if (c.code == code) return c.name;
    // Null marks a code without a row, such as reason 40 or status 4. text() depends on this to
    // tell a known code from an unknown one.
    return nullptr;
}

// Formats a code for people to read, keeping the number even when there is no name: reason 15
// gives "15 (4WAY_HANDSHAKE_TIMEOUT)", reason 40 just "40".
std::string text(const char* name, unsigned code) {
    // The null test has to come first, as appending a null pointer to a std::string is undefined.
    // Starting from std::to_string makes each + a string concatenation.
    return name ? std::to_string(code) + " (" + name + ")" : std::to_string(code);
}

}  // namespace

// Returns null for an unlisted code, 0 included, so callers must check before using the result as
// a string.
const char* reason_code_name(unsigned code) { return find(kReasons, code); }
// Statuses need their own table because the same number means something else here: 15 is
// CHALLENGE_FAILURE, not a handshake timeout, and 0 is listed, as SUCCESS.
const char* status_code_name(unsigned code) { return find(kStatuses, code); }
// Unlike reason_code_name, this gives printable text for any code, so no null check is needed.
std::string reason_code_text(unsigned code) { return text(reason_code_name(code), code); }
std::string status_code_text(unsigned code) { return text(status_code_name(code), code); }

}  // namespace air
