// How long a transmission holds the medium, by the 802.11 PHY rules: the
// PPDU of a DSSS/CCK (long or short preamble), OFDM (5 GHz, or ERP-OFDM with
// its signal extension on 2.4 GHz) or HT mixed-format frame, the interframe
// spaces, and the acknowledgement that answers it at the control response rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace dev {

enum class Modulation : uint8_t { Dsss, Ofdm, Ht };

struct PhyRate {
    Modulation modulation = Modulation::Ofdm;
    uint32_t kbps = 0;      // legacy rates
    uint8_t rate_500k = 0;  // legacy rates, as radiotap carries them
    uint8_t mcs = 0;        // HT
    bool bw40 = false;      // HT
};

// A legacy rate from its rate code (the PLCP rate of OFDM, 10/20/55/110 for
// CCK), or an HT rate from a rate word with the HT bit; nothing when the code
// names no rate.
std::optional<PhyRate> phy_rate(uint32_t rate_word, bool pirka);

// The medium the frame goes on, from the RXON the firmware holds.
struct PhyMedium {
    bool band24 = true;
    bool short_preamble = false;  // CCK above 1 Mbit/s
    bool short_slot = false;      // 2.4 GHz; 5 GHz always uses the short slot
    uint8_t ofdm_basic = 0, cck_basic = 0;  // basic-rate masks (6..54, 1..11 Mbit/s)
};

constexpr size_t kFcsBytes = 4;
constexpr size_t kAckBytes = 14;  // with its FCS
constexpr size_t kRtsBytes = 20, kCtsBytes = 14;  // with their FCS

// Microseconds from the first preamble symbol to the end of a PSDU of `psdu` bytes.
uint32_t ppdu_us(const PhyRate& rate, size_t psdu, const PhyMedium& m);
uint32_t sifs_us(const PhyMedium& m);
uint32_t slot_us(const PhyMedium& m);
uint32_t difs_us(const PhyMedium& m);
// The rate an acknowledgement to a frame at `rate` is sent at: the highest
// basic rate of its modulation class not above it (an HT frame's class is
// OFDM, compared with its MCS's modulation rate), else the highest mandatory one.
PhyRate control_response_rate(const PhyRate& rate, const PhyMedium& m);
// How long the sender waits for an acknowledgement that does not come.
uint32_t ack_timeout_us(const PhyRate& rate, const PhyMedium& m);

// One attempt: DIFS, the frame, then SIFS and the acknowledgement (acked),
// or the acknowledgement time-out (expected but missing), or nothing.
enum class AckOutcome : uint8_t { None, Acked, Missing };
uint32_t attempt_us(const PhyRate& rate, size_t psdu, const PhyMedium& m, AckOutcome ack);

// The Duration field (us) of an individually addressed frame its receiver
// acknowledges: SIFS and the ACK; a fragment with more to follow also covers
// SIFS, the next fragment (`next_psdu` bytes with its FCS, at the same rate),
// SIFS and that fragment's ACK (IEEE 802.11-2016 9.2.5.2). `next_psdu` 0:
// the last fragment or a whole MSDU.
uint16_t acked_duration_us(const PhyRate& rate, const PhyMedium& m, size_t next_psdu);

// The exchange that clears the medium before a frame: RTS answered by the
// receiver's CTS, or a CTS to the sender itself. Both control frames go at
// the control response rate of the frame's rate (the CTS answering an RTS
// at that of the RTS's).
enum class Protection : uint8_t { None, Rts, CtsToSelf };
PhyRate protection_rate(const PhyRate& rate, const PhyMedium& m);
// Microseconds from the start of DIFS to the frame's first symbol: DIFS;
// with RTS DIFS, RTS, SIFS, CTS, SIFS; with CTS-to-self DIFS, CTS, SIFS.
uint32_t lead_in_us(Protection p, const PhyRate& rate, const PhyMedium& m);
// One RTS the receiver leaves unanswered: DIFS, the RTS, the CTS time-out.
uint32_t unanswered_rts_us(const PhyRate& rate, const PhyMedium& m);
// The Duration field of the RTS or the CTS-to-self (what remains of the
// exchange after it: the CTS, the frame, its acknowledgement, the SIFSs
// between); the answering CTS carries the RTS's less SIFS and the CTS.
uint16_t protection_duration_us(Protection p, const PhyRate& rate, size_t psdu, const PhyMedium& m, bool acked);

}  // namespace dev
