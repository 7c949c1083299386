// The PNC and BF phase of --scenario measure (see scenario_pnc.h).
#include "scenario_pnc.h"

#include <cmath>
#include <algorithm>
#include <cstdarg>
#include <string>
#include <vector>

#include "host/svpnc.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "scenario_run.h"

namespace {

// Requested through the samples OID; the decoded capture must later hold exactly this many.
constexpr uint16_t kPncTestSamples = 2000;
constexpr uint8_t kHcPncTrigger = 0xC8, kHcPncTable = 0xC9, kHcBfTrigger = 0xBA;

std::FILE* g_pncOut = stdout;

// Declared separately to carry the format attribute, which lets the compiler check the arguments
// against the format string.
void pncSay(const char* format, ...) __attribute__((format(printf, 1, 2)));
void pncSay(const char* format, ...) {
    va_list a;
    va_start(a, format);
    scenario::vsay(g_pncOut, format, a);
    va_end(a);
}

// Finds the newest command with this id at or after index from, or null if there is none. Counting
// i down to from and reading i - 1 keeps the unsigned index from wrapping at zero.
const dev::Adapter::Command* pncLast(const dev::Adapter& a, uint8_t id, size_t from) {
    const auto& log = a.command_log();
    for (size_t i = log.size(); i > from; --i)
        if (log[i - 1].id == id) return &log[i - 1];
    return nullptr;
}

// Little-endian read that gives 0 when the two bytes are not both there; 0xD0, 0x07 reads as 2000.
uint16_t pncLe16(const std::vector<uint8_t>& b, size_t at) {
    return b.size() >= at + 2 ? static_cast<uint16_t>(b[at] | b[at + 1] << 8) : 0;
}

// A seeded covariance of the three chains (LSB squared): correlated noise
// with a weaker third chain.
const dev::Adapter::PncCovariance kPncScenarioCovariance = {{
    {{{{18, 0}}, {{5, 2.5}}, {{-2, 1}}}},
    {{{{5, -2.5}}, {{14, 0}}, {{3, -1.5}}}},
    {{{{-2, -1}}, {{3, 1.5}}, {{9, 0}}}},
}};

// Drives the PNC capture, then the BF measurement, through the service OIDs, comparing each answer
// with the adapter's own record. A failed expectation is printed and remembered while the phase
// goes on, so one run shows as many differences as possible.
bool pncPhase(host::Ndis6Host& host, dev::Adapter& adapter) {
    bool ok = true;
    auto expect = [&ok](bool c, const char* what) {
        if (!c) {
            pncSay("PNC/BF: unexpected: %s", what);
            ok = false;
        }
    };
    // Covariance and seed are set before the trigger so that the capture draws on them and comes
    // out the same on each run. The matrix is Hermitian, as a covariance must be: 5+2.5j mirrors
    // 5-2.5j.
    adapter.set_pnc_covariance(kPncScenarioCovariance);
    adapter.set_pnc_seed(0x50);
    // Marks in the two logs, so that commands and MIB writes from before this phase are not taken
    // for its own.
    const size_t from = adapter.command_log().size();
    const size_t writes = adapter.phy_mib_writes().size();
    NDIS_STATUS s = host::pnc_set_samples(host, kPncTestSamples);
    pncSay("PNC: samples %u (OID 0x%08X): 0x%08X %s", kPncTestSamples, host::kOidSvPncSamples, s,
           host::status_name(s).c_str());
    expect(s == NDIS_STATUS_SUCCESS, "the samples OID");
    s = host::pnc_trigger(host);
    pncSay("PNC: trigger (OID 0x%08X): 0x%08X %s", host::kOidSvPncTrigger, s, host::status_name(s).c_str());
    expect(s == NDIS_STATUS_SUCCESS, "the trigger OID");
    // The trigger returns before the work is judged; this time lets the capture and the table load
    // happen.
    host.run(20);
    // The size test comes first because pncLe16() would turn missing fields into plausible zeros.
    if (const auto* c = pncLast(adapter, kHcPncTrigger, from); c != nullptr && c->payload.size() == 8) {
        pncSay("firmware: HC_PNC_TRIGGER samples %u, units %u, mode %u", pncLe16(c->payload, 2),
               pncLe16(c->payload, 4), pncLe16(c->payload, 6));
    } else {
        expect(false, "HC_PNC_TRIGGER at the firmware");
    }
    std::string w;
    const auto& all = adapter.phy_mib_writes();
    for (size_t i = writes; i < all.size(); ++i) {
        char one[32];
        std::snprintf(one, sizeof one, "%s0x%04X=0x%04X", w.empty() ? "" : ", ", all[i].first, all[i].second);
        w += one;
    }
    pncSay("firmware: HC_WRITE_MIB in order: %s", w.c_str());
    const std::vector<std::pair<uint16_t, uint16_t>> expected = {{dev::Adapter::kPhyMibClocks, 0xFFFF},
                                                                  {dev::Adapter::kPhyMibClocks, 0},
                                                                  {dev::Adapter::kPhyMibPncBypass, 0}};
    // Compares the whole sequence since the mark, so an additional write or a different order
    // fails as well as a missing one.
    expect(std::vector<std::pair<uint16_t, uint16_t>>(all.begin() + static_cast<long>(writes), all.end()) == expected,
           "clocks on, clocks off, bypass off");

    std::vector<uint8_t> raw;
    s = host::pnc_results(host, raw);
    const auto results = host::decode_pnc_results(raw);
    pncSay("PNC: results (OID 0x%08X): 0x%08X, %zu bytes, %s, %zu samples", host::kOidSvPncResults, s, raw.size(),
           results && results->complete ? "complete" : "not complete", results ? results->samples.size() : 0);
    // Both the decoded form and the raw bytes are checked, the latter against what the adapter
    // sent.
    expect(s == NDIS_STATUS_SUCCESS && results && results->complete && results->samples.size() == kPncTestSamples &&
               results->raw == adapter.pnc_capture(),
           "the capture as the firmware sent it");
    const auto* table = pncLast(adapter, kHcPncTable, from);
    const auto decoded = table != nullptr ? host::decode_pnc_table(table->payload) : std::nullopt;
    expect(decoded.has_value() && decoded->kind == 2, "HC_PNC_TABLE kind 2");
    // The comparison below needs both the samples and the table; without them the phase ends here
    // and BF is not played.
    if (!results || !decoded) return false;
    const host::PncMatrix r = host::pnc_covariance(results->samples);
    // The reference comes from the same samples the driver was given: their covariance, its
    // inverse square root, then scaling to the table's range. Differences therefore show the
    // driver's arithmetic and not the noise.
    const auto reference = host::pnc_reference_table(host::pnc_inverse_sqrt(r));
    pncSay("PNC: covariance x100 (double): [%.0f %.0f %.0f] diagonal, |R01| %.0f, |R02| %.0f, |R12| %.0f", r[0][0].real(),
           r[1][1].real(), r[2][2].real(), std::abs(r[0][1]), std::abs(r[0][2]), std::abs(r[1][2]));
    pncSay("PNC table (kind %u) as the firmware decoded it, beside the double-precision reference x31/max:",
           decoded->kind);
    int worst = 0;
    for (int row = 0; row < 3; ++row) {
        std::string line;
        for (int col = 0; col < 3; ++col) {
            const auto c = decoded->coefficients[row * 3 + col];
            const auto ref = reference[row * 3 + col];
            char cell[64];
            std::snprintf(cell, sizeof cell, "  %+3d%+3dj | %+6.2f%+6.2fj", c.real(), c.imag(), ref.real(), ref.imag());
            line += cell;
            // The reference is truncated toward zero before comparing: -12.7 becomes -12, so a
            // loaded -13 differs by one step and still passes. Real and imaginary parts count
            // separately.
            worst = std::max({worst, std::abs(c.real() - static_cast<int>(std::trunc(ref.real()))),
                              std::abs(c.imag() - static_cast<int>(std::trunc(ref.imag())))});
        }
        pncSay("  row %d:%s", row, line.c_str());
    }
    pncSay("PNC: largest difference from the reference (truncated): %d step%s", worst, worst == 1 ? "" : "s");
    expect(worst <= 1, "every coefficient within one step");
    bool applied = adapter.pnc_table().has_value();
    // The nine coefficient words follow four bytes of header in the payload, so word i is at 4 + 2
    // * i. The loop condition also keeps an empty table from being dereferenced.
    for (size_t i = 0; applied && i < 9; ++i) applied = (*adapter.pnc_table())[i] == pncLe16(table->payload, 4 + 2 * i);
    expect(applied, "the firmware applies the table");

    // BF: the firmware's sounding result, read back once.
    const size_t bfFrom = adapter.command_log().size();
    const size_t notes = adapter.bf_notifications().size();
    s = host::bf_trigger(host);
    pncSay("BF: trigger (OID 0x%08X): 0x%08X %s", host::kOidSvBfTrigger, s, host::status_name(s).c_str());
    // Gives the firmware time to send its notification before the result is fetched.
    host.run(10);
    const auto* bf = pncLast(adapter, kHcBfTrigger, bfFrom);
    pncSay("firmware: HC_BF_TRIGGER %zu bytes%s; NTFY_BF sent: %zu", bf ? bf->payload.size() : 0,
           bf && std::all_of(bf->payload.begin(), bf->payload.end(), [](uint8_t b) { return b == 0; }) ? ", all zero"
                                                                                                     : "",
           adapter.bf_notifications().size() - notes);
    // Exactly one new notification may follow the trigger.
    expect(bf != nullptr && bf->payload.size() == 28 && adapter.bf_notifications().size() == notes + 1,
           "HC_BF_TRIGGER and its notification");
    std::vector<uint8_t> got;
    s = host::bf_results(host, got);
    const auto result = host::decode_bf_result(got);
    if (result) {
        const auto& h = result->header;
        pncSay("BF: results (OID 0x%08X): 0x%08X, measurement %u, %u chains, %u streams, %u subcarriers, L %u",
               host::kOidSvBfResults, s, h[0] | h[1] << 8 | h[2] << 16 | uint32_t(h[3]) << 24, h[12], h[13], h[14],
               result->length);
    }
    // The count is tested before back(), which must not be called on an empty list. The bytes must
    // equal the latest notification.
    expect(s == NDIS_STATUS_SUCCESS && result && adapter.bf_notifications().size() > notes &&
               got == adapter.bf_notifications().back(),
           "the BF result as the firmware sent it");
    return ok;
}

}  // namespace

// Entry to the phase. The output is set first because the messages below already use it; ctx is
// tested for null and not otherwise used.
int wavrexPncPhase(host::Ndis6Host& host, dev::Adapter& adapter, ADAPTER_CONTEXT* ctx, std::FILE* out) {
    g_pncOut = out;
    const unsigned macType = adapter.info().mac_type;
    if (ctx == nullptr) return scenario::kExitFailed;
    // Having no PNC stage is the expected outcome on these MAC types, so it counts as success.
    if (macType < 2) {
        pncSay("PNC/BF: MAC type %u has no PNC stage: no PNC or BF", macType);
        return 0;
    }
    const bool ok = pncPhase(host, adapter);
    pncSay("PNC/BF (MAC type %u) %s", macType, ok ? "as expected" : "did not go as expected");
    return ok ? 0 : scenario::kExitFailed;
}
