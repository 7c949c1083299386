// The operating system's start queries and its decoder of their answers.
#include "host/capabilities.h"

#include <cstdio>
#include <cstring>

#include "host/ndis6host.h"
#include "wvx/ndisoid.h"

namespace host::caps {

namespace {

// Copies the leading sizeof(T) bytes, whatever alignment the buffer has. A longer buffer is
// accepted and its tail ignored; a shorter one gives nullopt and, if the caller passed a fault
// string, the reason.
template <typename T>
std::optional<T> prvRecord(const std::vector<uint8_t>& b, const char* name, std::string* fault) {
    if (b.size() < sizeof(T)) {
        if (fault != nullptr) *fault = std::string(name) + ": " + std::to_string(b.size()) + " bytes, the record has " +
                                       std::to_string(sizeof(T));
        return std::nullopt;
    }
    T r;
    std::memcpy(&r, b.data(), sizeof r);
    return r;
}

// The size must match exactly, while a revision above 1 passes too: the fault text names revision
// 1 because it is the lowest accepted.
bool prvHeaderOk(const Header& h, USHORT size, const char* name, std::string* fault) {
    if (h.type == kObjectTypeDefault && h.revision >= 1 && h.size == size) return true;
    if (fault != nullptr) {
        char t[96];
        std::snprintf(t, sizeof t, "%s: header {0x%02X, %u, %u}, not {0x80, 1, %u}", name, h.type, h.revision, h.size,
                      size);
        *fault = t;
    }
    return false;
}

// The list ends at the first zero, not at the last rate, so {2, 4, 0, 11} gives 2 and 4. Without a
// zero, n is the bound.
std::vector<UCHAR> prvNonZero(const UCHAR* rates, size_t n) {
    std::vector<UCHAR> v;
    for (size_t i = 0; i < n && rates[i] != 0; ++i) v.push_back(rates[i]);
    return v;
}

// Odd rates are the half megabits: 11 / 2 gives 5 and the text 5.5, while 108 gives 54. One blank
// separates the rates, and an empty list gives an empty string.
std::string prvRates(const std::vector<UCHAR>& rates) {
    std::string t;
    for (UCHAR r : rates) {
        char one[16];
        // 500 kbit/s units, as Mbit/s.
        if (r % 2 == 0) std::snprintf(one, sizeof one, "%u", r / 2);
        else std::snprintf(one, sizeof one, "%u.5", r / 2);
        t += (t.empty() ? "" : " ") + std::string(one);
    }
    return t;
}

// The numbers are the Native 802.11 dot11_phy_type values; types without a case here, DSSS among
// them, read "other".
const char* prvPhyName(ULONG type) {
    switch (type) {
    case 4: return "OFDM";
    case 5: return "HR-DSSS";
    case 6: return "ERP";
    case 7: return "HT";
    default: return "other";
    }
}

std::string prvPairs(const std::vector<AuthCipherPair>& pairs) {
    std::string t;
    for (const AuthCipherPair& p : pairs) {
        char one[32];
        std::snprintf(one, sizeof one, "(%lu,0x%lX)", static_cast<unsigned long>(p.auth),
                      static_cast<unsigned long>(p.cipher));
        t += (t.empty() ? "" : " ") + std::string(one);
    }
    return t;
}

}  // namespace

std::optional<SupportedDataRates> decode_supported_data_rates(const std::vector<uint8_t>& b, std::string* fault) {
    return prvRecord<SupportedDataRates>(b, "supported data rates", fault);
}

std::optional<std::vector<RateMappingEntry>> decode_rate_mapping(const std::vector<uint8_t>& b, std::string* fault) {
    auto t = prvRecord<RateMappingTable>(b, "data rate mapping table", fault);
    // The short circuit keeps t from being read when the record was too short; whichever check
    // fails has already written the reason.
    if (!t || !prvHeaderOk(t->header, sizeof(RateMappingTable), "data rate mapping table", fault)) return std::nullopt;
    // The count comes from the driver and bounds the copy below, so it has to stay within the
    // table: 126 passes, 127 would read past the entries.
    if (t->length > 126) {
        if (fault != nullptr) *fault = "data rate mapping table: " + std::to_string(t->length) + " entries of 126";
        return std::nullopt;
    }
    return std::vector<RateMappingEntry>(t->entries, t->entries + t->length);
}

std::optional<ExtStaCapability> decode_extsta_capability(const std::vector<uint8_t>& b, std::string* fault) {
    auto c = prvRecord<ExtStaCapability>(b, "extensible-station capability", fault);
    if (!c || !prvHeaderOk(c->header, sizeof(ExtStaCapability), "extensible-station capability", fault))
        return std::nullopt;
    return c;
}

std::optional<OperationModeCapability> decode_operation_modes(const std::vector<uint8_t>& b, std::string* fault) {
    return prvRecord<OperationModeCapability>(b, "operation mode capability", fault);
}

namespace {
// Two counts and as many entries of T as the record says it holds.
template <typename T>
std::optional<std::vector<T>> prvCounted(const std::vector<uint8_t>& b, size_t at, const char* name,
                                         std::string* fault) {
    // The entries begin at `at`, with Counts right before them, so the same code serves a bare
    // list and one behind a ListHead. `at` must be at least sizeof(Counts), or the copy below
    // would start before the buffer.
    if (b.size() < at) {
        if (fault != nullptr) *fault = std::string(name) + ": " + std::to_string(b.size()) + " bytes, no counts";
        return std::nullopt;
    }
    Counts n;
    std::memcpy(&n, b.data() + at - sizeof n, sizeof n);
    // Dividing the room instead of multiplying the count avoids overflow on a huge count. With 14
    // bytes behind the counts, 14 / 4 lets 3 ULONG entries through and refuses 4; leftover bytes
    // are ignored.
    if (n.numOfEntries > n.totalNumOfEntries || (b.size() - at) / sizeof(T) < n.numOfEntries) {
        if (fault != nullptr)
            *fault = std::string(name) + ": " + std::to_string(n.numOfEntries) + " entries of " +
                     std::to_string(n.totalNumOfEntries) + " in " + std::to_string(b.size()) + " bytes";
        return std::nullopt;
    }
    std::vector<T> v(n.numOfEntries);
    if (!v.empty()) std::memcpy(v.data(), b.data() + at, v.size() * sizeof(T));
    return v;
}
}  // namespace

std::optional<std::vector<ULONG>> decode_phy_types(const std::vector<uint8_t>& b, std::string* fault) {
    return prvCounted<ULONG>(b, sizeof(Counts), "supported PHY types", fault);
}

std::optional<std::vector<RegDomainValue>> decode_reg_domains(const std::vector<uint8_t>& b, std::string* fault) {
    return prvCounted<RegDomainValue>(b, sizeof(Counts), "regulatory domains", fault);
}

std::optional<std::vector<UCHAR>> decode_rate_set(const std::vector<uint8_t>& b, std::string* fault) {
    auto s = prvRecord<RateSet>(b, "operational rate set", fault);
    if (!s) return std::nullopt;
    // Rates are single bytes, so sizeof is also how many fit. Zero bytes inside the counted part
    // are kept, unlike in prvNonZero.
    if (s->length > sizeof s->rates) {
        if (fault != nullptr) *fault = "operational rate set: " + std::to_string(s->length) + " rates of 126";
        return std::nullopt;
    }
    return std::vector<UCHAR>(s->rates, s->rates + s->length);
}

std::optional<std::vector<AuthCipherPair>> decode_pairs(const std::vector<uint8_t>& b, std::string* fault) {
    auto h = prvRecord<ListHead>(b, "authentication/cipher pairs", fault);
    // The header's size is that of the record with one entry.
    if (!h || !prvHeaderOk(h->header, sizeof(ListHead) + sizeof(AuthCipherPair), "authentication/cipher pairs", fault))
        return std::nullopt;
    // The counts are the last part of ListHead, directly before the first pair. An empty list
    // passes as long as its header still gives the one-entry size.
    return prvCounted<AuthCipherPair>(b, sizeof(ListHead), "authentication/cipher pairs", fault);
}

// Goes on after a refusal or a failed decode, so one bad answer does not cost the others. The
// refusal stays in answers with its status, a failed decode adds its reason to faults, and the
// field concerned remains unset.
Capabilities query(Ndis6Host& host) {
    Capabilities c;
    // The reference points into answers, where the next ask may move the element, so each result
    // is used up before asking again.
    auto ask = [&](NDIS_OID oid, ULONG size) -> const Answer& {
        Answer a;
        a.oid = oid;
        std::vector<uint8_t> b(size);
        a.status = host.query(oid, b.data(), size, &a.written, &a.needed);
        // A pair list longer than asked for is read again with the bytes needed.
        if (a.status == NDIS_STATUS_BUFFER_OVERFLOW && a.needed > size) {
            // One retry is made. If the list grew in between and overflows again, the status stays
            // an overflow and lines() reports it as refused.
            b.assign(a.needed, 0);
            a.status = host.query(oid, b.data(), a.needed, &a.written, &a.needed);
        }
        // Only the bytes reported as written are kept, at most the buffer's size, so the decoders'
        // length checks work on what the driver returned and not on the zeroed room.
        if (a.status == NDIS_STATUS_SUCCESS) a.buffer.assign(b.begin(), b.begin() + std::min<size_t>(a.written, b.size()));
        c.answers.push_back(std::move(a));
        return c.answers.back();
    };
    // Here decoded is one of the decode functions and into the matching optional field. A refused
    // request adds no fault, since its status already sits in answers.
    auto keep = [&](const Answer& a, auto decoded, auto* into) {
        if (a.status != NDIS_STATUS_SUCCESS) return;
        std::string fault;
        auto v = decoded(a.buffer, &fault);
        if (v) *into = std::move(*v);
        else c.faults.push_back(fault);
    };
    {
        // Done without keep because one record fills two fields, each list cut at its first zero.
        const Answer& a = ask(OID_DOT11_SUPPORTED_DATA_RATES_VALUE, sizeof(SupportedDataRates));
        std::string fault;
        if (a.status == NDIS_STATUS_SUCCESS) {
            if (auto r = decode_supported_data_rates(a.buffer, &fault)) {
                c.txRates = prvNonZero(r->tx, sizeof r->tx);
                c.rxRates = prvNonZero(r->rx, sizeof r->rx);
            } else {
                c.faults.push_back(fault);
            }
        }
    }
    keep(ask(OID_DOT11_DATA_RATE_MAPPING_TABLE, sizeof(RateMappingTable)), decode_rate_mapping, &c.rateMapping);
    keep(ask(OID_DOT11_EXTSTA_CAPABILITY, sizeof(ExtStaCapability)), decode_extsta_capability, &c.extSta);
    keep(ask(OID_DOT11_OPERATION_MODE_CAPABILITY, sizeof(OperationModeCapability)), decode_operation_modes,
         &c.operationModes);
    keep(ask(OID_DOT11_SUPPORTED_PHY_TYPES, 64), decode_phy_types, &c.phyTypes);
    {
        // A bare ULONG without header or counts, so it is copied directly; of a longer answer just
        // the first four bytes count.
        const Answer& a = ask(OID_DOT11_CURRENT_REG_DOMAIN, sizeof(ULONG));
        if (a.status == NDIS_STATUS_SUCCESS && a.buffer.size() >= sizeof(ULONG)) {
            ULONG v = 0;
            std::memcpy(&v, a.buffer.data(), sizeof v);
            c.currentRegDomain = v;
        }
    }
    keep(ask(OID_DOT11_REG_DOMAINS_SUPPORT_VALUE, sizeof(Counts) + sizeof(RegDomainValue)), decode_reg_domains,
         &c.regDomains);
    keep(ask(OID_DOT11_OPERATIONAL_RATE_SET, sizeof(RateSet)), decode_rate_set, &c.operationalRates);
    // One entry's room first, as the system asks.
    constexpr ULONG kOnePair = sizeof(ListHead) + sizeof(AuthCipherPair);
    keep(ask(OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR, kOnePair), decode_pairs, &c.unicastPairs);
    keep(ask(OID_DOT11_SUPPORTED_MULTICAST_ALGORITHM_PAIR, kOnePair), decode_pairs, &c.multicastPairs);
    return c;
}

// Fields left unset give no line. Refused requests and decoding faults come last, so the reason
// for a missing line can be looked up there.
std::vector<std::string> Capabilities::lines() const {
    std::vector<std::string> out;
    char t[512];  // room for the longest line with every count at its widest
    if (txRates) out.push_back("supported data rates (Mbit/s): transmit " + prvRates(*txRates) + "; receive " +
                               prvRates(rxRates ? *rxRates : std::vector<UCHAR>{}));
    if (rateMapping) {
        std::string m;
        // An entry shows as its index alone when the value equals it: index 2 with value 2 gives
        // "2", index 3 with value 5 gives "3=5".
        for (const RateMappingEntry& e : *rateMapping)
            m += (m.empty() ? "" : " ") + std::to_string(e.index) + (e.value != e.index ? "=" + std::to_string(e.value) : "");
        out.push_back("data rate mapping: " + std::to_string(rateMapping->size()) + " entries: " + m);
    }
    if (extSta) {
        std::snprintf(t, sizeof t,
                      "extensible station: scan SSIDs %lu, desired BSSIDs %lu, desired SSIDs %lu, excluded MACs %lu, "
                      "privacy exemptions %lu, key mappings %lu, default keys %lu, WEP key %lu bytes, PMKIDs %lu, "
                      "per-station default keys %lu",
                      static_cast<unsigned long>(extSta->scanSsidListSize),
                      static_cast<unsigned long>(extSta->desiredBssidListSize),
                      static_cast<unsigned long>(extSta->desiredSsidListSize),
                      static_cast<unsigned long>(extSta->excludedMacAddressListSize),
                      static_cast<unsigned long>(extSta->privacyExemptionListSize),
                      static_cast<unsigned long>(extSta->keyMappingTableSize),
                      static_cast<unsigned long>(extSta->defaultKeyTableSize),
                      static_cast<unsigned long>(extSta->wepKeyValueMaxLength),
                      static_cast<unsigned long>(extSta->pmkidCacheSize),
                      static_cast<unsigned long>(extSta->maxNumPerStaDefaultKeyTables));
        out.push_back(t);
    }
    if (operationModes) {
        std::snprintf(t, sizeof t, "operation modes: version %lu.%lu, %lu transmit and %lu receive buffers, 0x%08lX%s%s",
                      static_cast<unsigned long>(operationModes->majorVersion),
                      static_cast<unsigned long>(operationModes->minorVersion),
                      static_cast<unsigned long>(operationModes->numOfTxBuffers),
                      static_cast<unsigned long>(operationModes->numOfRxBuffers),
                      static_cast<unsigned long>(operationModes->opModeCapability),
                      (operationModes->opModeCapability & kOpModeExtSta) ? " extensible station," : "",
                      (operationModes->opModeCapability & kOpModeNetworkMonitor) ? " network monitor" : "");
        out.push_back(t);
    }
    if (phyTypes) {
        std::string p;
        for (ULONG type : *phyTypes) p += (p.empty() ? "" : ", ") + std::string(prvPhyName(type));
        out.push_back("supported PHY types: " + p);
    }
    // Either answer is enough for the line: a dash stands for a current domain that is not known,
    // and the supported domains follow when they were decoded.
    if (currentRegDomain || regDomains) {
        std::string r = "regulatory domain: current " + (currentRegDomain ? std::to_string(*currentRegDomain) : "-");
        if (regDomains)
            for (const RegDomainValue& v : *regDomains)
                r += ", supported {" + std::to_string(v.index) + ", " + std::to_string(v.value) + "}";
        out.push_back(r);
    }
    if (operationalRates) out.push_back("operational rates (Mbit/s): " + prvRates(*operationalRates));
    if (unicastPairs) out.push_back(std::to_string(unicastPairs->size()) + " unicast pairs: " + prvPairs(*unicastPairs));
    if (multicastPairs)
        out.push_back(std::to_string(multicastPairs->size()) + " multicast pairs: " + prvPairs(*multicastPairs));
    for (const Answer& a : answers)
        if (a.status != NDIS_STATUS_SUCCESS) out.push_back(oid_name(a.oid) + " refused: " + status_name(a.status));
    // Each fault text starts with the name of its record, so the line reads "malformed operational
    // rate set: " and then the reason.
    for (const std::string& f : faults) out.push_back("malformed " + f);
    return out;
}

}  // namespace host::caps
