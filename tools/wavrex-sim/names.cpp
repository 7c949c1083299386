// One table of the codes' names for the time line, built from the driver's.
#include "names.h"

#include <cstdint>
#include <string>
#include <unordered_map>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "host/ndis6host.h"

namespace scenario {

namespace {

// The # operator takes the argument unexpanded, so the string is the constant's identifier even
// where the constant is itself a macro, while the first field still gets its value.
#define WVX_CODE(code) {code, #code}

struct Row {
    uint32_t code;
    const char* name;
};

// Statuses the driver indicates under their own code without a table row.
constexpr Row kStatusRows[] = {
    WVX_CODE(ADL_SV_STATUS_AUTH_FAILURE),       WVX_CODE(ADL_SV_STATUS_ASSOC_FAILURE),
    WVX_CODE(ADL_SV_STATUS_AUTH_TIMER_EXPIRED), WVX_CODE(ADL_SV_STATUS_ASSOC_TIMER_EXPIRED),
    WVX_CODE(ADL_SV_STATUS_ASSOCIATED),         WVX_CODE(ADL_SV_STATUS_QOS_PARAMS_UPDATED),
    WVX_CODE(ADL_SV_STATUS_QOS_CONFIG_UPDATED), WVX_CODE(ADL_SV_STATUS_SCAN_REQ),
    WVX_CODE(ADL_SV_STATUS_SCAN_COMPLETE),      WVX_CODE(ADL_SV_STATUS_SET_STA_SUCCESS),
    WVX_CODE(ADL_SV_STATUS_CALIB_SUCCESS),      WVX_CODE(ADL_SV_STATUS_SV_RXON_SUCCESS),
    WVX_CODE(ADL_SV_STATUS_SV_TX_SUCCESS),      WVX_CODE(ADL_SV_STATUS_SV_TX_FAILURE),
    WVX_CODE(ADL_SV_STATUS_SET_LED_BLINK),      WVX_CODE(ADL_SV_STATUS_SET_LED_OFF),
    WVX_CODE(ADL_SV_STATUS_TXPWR_CALIB_SUCSESS), WVX_CODE(ADL_SV_STATUS_TXPWR_CALIB_FAILURE),
};

// OIDs the driver answers outside its OID tables.
constexpr Row kOidRows[] = {
    WVX_CODE(OID_ZELVO_PROPRIETARY_TUNNEL),
};

#undef WVX_CODE

// Each kind of code has its own map, so one number can carry different names as a status, an OID
// and a private event.
struct Names {
    std::unordered_map<uint32_t, std::string> status, oid, privateEvent;

    // A name already there stays: the first table that names a code wins.
    static void put(std::unordered_map<uint32_t, std::string>& m, uint32_t code, const char* name) {
        // Skipping a null or empty name leaves the code free for a later table to name; the null
        // test must come first, as name[0] reads through the pointer.
        if (name != nullptr && name[0] != '\0') m.emplace(code, name);
    }
    void oids(const ADL_OID_ENTRY* t) {
        // A row with OID 0 ends the table; without one the loop would run past its end.
        for (; t->oid != 0; ++t) put(oid, t->oid, t->name);
    }
    void transforms(const ADL_TRANSFORM_ENTRY* t) {
        for (; t->oid != 0; ++t) put(oid, t->oid, t->name);
    }

    // The order of the fills decides which name is kept: kStatusRows only fills gaps left by the
    // standard statuses, but kOidRows goes in ahead of the OID and transform tables and wins over
    // them.
    Names() {
        for (const ADL_STATUS_ENTRY* t = ADL_STANDARD_STATUS_TABLE; t->code != 0; ++t) put(status, t->code, t->name);
        for (const ADL_STATUS_ENTRY* t = ADL_PRIVATE_STATUS_TABLE; t->code != 0; ++t)
            put(privateEvent, t->code, t->name);
        for (const Row& r : kStatusRows) put(status, r.code, r.name);
        for (const Row& r : kOidRows) put(oid, r.code, r.name);
        oids(ADL_NDIS6_OID_TABLE);
        oids(ADL_GEN_OID_TABLE);
        oids(ADL_PRIVATE_OID_TABLE);
        for (const ADL_SV_OID_ENTRY* t = ADL_SV_OID_TABLE; t->entry.oid != 0; ++t) put(oid, t->entry.oid, t->entry.name);
        transforms(ADL_NDIS6_TRANSFORM_TABLE);
        transforms(ADL_PRIVATE_TRANSFORM_TABLE);
        transforms(ADL_LEGACY_TRANSFORM_TABLE);
    }

    std::string find(host::CodeKind kind, uint32_t code) const {
        // Any kind other than Status or Oid is looked up among the private events.
        const auto& m = kind == host::CodeKind::Status ? status : kind == host::CodeKind::Oid ? oid : privateEvent;
        const auto i = m.find(code);
        // An unknown code gives an empty string, and the lookup adds nothing to the map.
        return i == m.end() ? std::string() : i->second;
    }
};

}  // namespace

void register_code_names() {
    // Built on the first call and kept until the program exits, so the lambda can use it without a
    // capture whenever the host calls.
    static const Names names;
    host::set_code_namer([](host::CodeKind kind, uint32_t code) { return names.find(kind, code); });
}

}  // namespace scenario
