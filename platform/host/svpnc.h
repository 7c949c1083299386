// The diagnostic tool's PNC and BF service OIDs (restricted: the adapter's
// "DiagnosticOidsEnabled" lets them through) and its own decoders of what
// they return: the raw capture as samples of the three chains, the PNC table
// as signed coefficients, the BF result's header and data.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <vector>

#include "wvx/ndis.h"
#include "wvx/ndisoid.h"

namespace host {

class Ndis6Host;

constexpr NDIS_OID kOidSvPncTrigger = 0xFF400040;
constexpr NDIS_OID kOidSvPncResults = 0xFF400041;
constexpr NDIS_OID kOidSvPncSendTable = 0xFF400042;
constexpr NDIS_OID kOidSvPncSamples = 0xFF400043;
constexpr NDIS_OID kOidSvBfTrigger = 0xFF400070;
constexpr NDIS_OID kOidSvBfResults = 0xFF400071;

// One sample of the three chains: 5-bit signed parts.
using PncSample = std::array<std::complex<int>, 3>;

struct PncResults {
    bool complete = false;
    std::vector<uint8_t> raw;         // the capture's words as the firmware sent them
    std::vector<PncSample> samples;   // a trailing word without its partner dropped
};
// {u32 complete, u32 length, length bytes}; none when the record is shorter than it says.
std::optional<PncResults> decode_pnc_results(const std::vector<uint8_t>& buffer);

// A table coefficient: bits 0-5 the real part, 6-11 the imaginary part, 6-bit signed.
std::complex<int> decode_pnc_coefficient(uint16_t word);
struct PncTable {
    uint16_t kind = 0;
    std::array<std::complex<int>, 9> coefficients{};  // row-major
};
// {u16 kind, u16 18, 9 u16}; none for another length.
std::optional<PncTable> decode_pnc_table(const std::vector<uint8_t>& payload);
std::vector<uint8_t> encode_pnc_table(uint16_t kind, const std::array<std::complex<int>, 9>& coefficients);

struct BfResult {
    std::array<uint8_t, 20> header{};
    uint16_t length = 0;  // header bytes 16-17
    std::vector<uint8_t> data;
};
// {20-byte header, L bytes}; none when shorter than 20 + L.
std::optional<BfResult> decode_bf_result(const std::vector<uint8_t>& buffer);

// The tool's own reference, in double precision: the covariance of the
// samples (x100, as the driver scales it), its inverse square root, and that
// scaled so that its largest magnitude is 31 (the table's full scale).
using PncMatrix = std::array<std::array<std::complex<double>, 3>, 3>;
PncMatrix pnc_covariance(const std::vector<PncSample>& samples);
PncMatrix pnc_inverse_sqrt(const PncMatrix& r);
std::array<std::complex<double>, 9> pnc_reference_table(const PncMatrix& inverse_sqrt);

// The requests as the tool makes them; each returns the OID's status.
NDIS_STATUS pnc_set_samples(Ndis6Host& host, uint16_t samples);
NDIS_STATUS pnc_trigger(Ndis6Host& host, uint32_t mode_word = 0);
NDIS_STATUS pnc_results(Ndis6Host& host, std::vector<uint8_t>& out, ULONG* needed = nullptr);
NDIS_STATUS bf_trigger(Ndis6Host& host);
NDIS_STATUS bf_results(Ndis6Host& host, std::vector<uint8_t>& out);

}  // namespace host
