// The host-driven rate scaling's manager (MAC type 0): the peers'
// calculators in the station table, their rate sets and the ladder, the
// firmware's fallback table, completions, RXON, ageing, link speeds, and the
// transmit parameters of every frame with the device power state.
#include "mmac/mmaclinkquality/mmactptcalculator.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmaclinkquality/lqstations.h"
#include "mmac/mmaclinkquality/mmaclinkquality.h"
#include "mmac/mmacscheduler/mmacscheduler.h"
#include "mmac/mmacsv/msv.h"

namespace {

constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Percentages from the registry are multiplied by this once at start, so 85 percent is held as
// 10880.
constexpr ULONG kPercentScale = 128;
constexpr ULONG kAntennaLimit = 7;
constexpr ULONG kBothAntennas = TPT_ANT_A | TPT_ANT_B;
constexpr ULONG kUsPerMs = 1000;
constexpr LONG kNoRssi = -100;
// Bounds the walk to the lowest rate, so it ends even if the neighbour lookup kept returning a
// lower rate.
constexpr UCHAR kSeedWalkSteps = 13;
constexpr ULONG kModulationMixed = 2, kModulationSingle = 1;
constexpr ULONG kRxonModulationBits = RXON_FLG_CCK_ONLY | RXON_FLG_24G_AUTO;
constexpr UCHAR kPanDeviceTypes[] = {7, 8};
constexpr UCHAR kIbssDeviceType = 4;
constexpr ULONG kSpeedCeiling = 540000;  // 54 Mbit/s stops the IBSS walk
// Byte offsets in a new station's key: the address comes first, the four-byte key type starts at
// 8, and the key as a whole takes 12 bytes.
constexpr ULONG kNewStationKeyType = 8;
constexpr ULONG kNewStationKey = 12;
constexpr UCHAR kTxStatusSuccess = 1, kTxStatusFailed = 130, kTxStatusFailed131 = 131;
// The sample value that marks a failed transmission for the calculator; a success is passed as 0.
constexpr ULONG kFailureSample = static_cast<ULONG>(STATUS_UNSUCCESSFUL);
constexpr ULONG kFrameClass3 = 3;
constexpr ULONG kDeviceD0 = 1, kDeviceD3 = 4;
// Per-frame transmit parameters.
constexpr UCHAR kRetryRts = 60, kRetryData = 15, kRetryProbe = 3, kRetryLowPower = 7, kRetryCap = 16;
constexpr ULONG kTxFlag100 = 0x100, kTxFlag200 = 0x200;
constexpr ULONG kForcedNone = MIB_ORD_SV_TX_PARAM_UNSET;
constexpr UCHAR kNoAckRateCode = 3;  // 54 Mbit/s
// Upper argument of the random draw for the No Ack choice; a draw of 0 leaves the frame
// acknowledged.
constexpr ULONG kNoAckDraws = 10;
constexpr UCHAR kCckDefaultBasic = 0x3;     // 1 and 2 Mbit/s
constexpr UCHAR kOfdmDefaultBasic = 0x15;   // 6, 12 and 24 Mbit/s
constexpr LONG kCck11MBit = 3;  // the CCK mask's 11 Mbit/s bit

// Reads a registry value or returns `fallback`. `failed` is written only on a failure and never
// cleared, so one status variable can collect the outcome of a whole run of reads.
ULONG reg(TPT_MGR_CONTEXT* m, ULONG id, ULONG fallback, NTSTATUS* failed = nullptr) {
    ULONG v = fallback;
    if (m->regTbl == nullptr || mibRegTblGet(m->regTbl, id, &v) != STATUS_SUCCESS) {
        if (failed != nullptr) *failed = STATUS_UNSUCCESSFUL;
        return fallback;
    }
    return v;
}

// Reads an ordinal and hides a failure: a missing table or value looks the same as a stored
// `fallback`. Callers that must tell them apart pass a value that is not a real setting, such as
// kForcedNone.
ULONG ord(TPT_MGR_CONTEXT* m, ULONG ordinal, ULONG fallback = 0) {
    ULONG v = fallback;
    if (m->ordTbl == nullptr || mibOrdTblGet(m->ordTbl, ordinal, &v) != STATUS_SUCCESS) return fallback;
    return v;
}

// Holds the context's spin lock for a scope. The lock is not recursive and the saved IRQL lives in
// the context, so a function that takes this guard must not be called while another guard is
// active. Where the MIB table lock is also needed, it is taken first.
struct SpinGuard {
    TPT_MGR_CONTEXT* m;
    explicit SpinGuard(TPT_MGR_CONTEXT* c) : m(c) { KeAcquireSpinLock(&m->lock, &m->irql); }
    ~SpinGuard() { KeReleaseSpinLock(&m->lock, m->irql); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;
};

// Returns the address of the calculator slot inside the station record, not the calculator itself,
// so callers can install one. A null result means there is no slot; a slot that holds null means
// the station has no calculator yet.
TPT_CALCULATOR** fieldOf(TPT_MGR_CONTEXT* m, PVOID station) {
    PVOID f = nullptr;
    if (station == nullptr || mibStaTblGetFld(m->staTbl, MIB_STA_FLD_TPT, station, &f) != STATUS_SUCCESS) return nullptr;
    return static_cast<TPT_CALCULATOR**>(f);
}

// `id` indexes the table without a check, so it must be below TPT_LADDERS.
const UCHAR* ladderOf(ULONG id, bool down) {
    return down ? TPT_LADDERS_TABLE[id].down : TPT_LADDERS_TABLE[id].up;
}

// Finds the ladder by comparing pointers, which works because downLadder is only assigned from
// this same table. TPT_LADDERS is returned when no ladder is set or the pointer is unknown.
ULONG ladderIdOf(const TPT_MGR_CONTEXT* m) {
    for (ULONG i = 0; i < TPT_LADDERS; ++i)
        if (m->downLadder == TPT_LADDERS_TABLE[i].down) return i;
    return TPT_LADDERS;
}

// Bytes 0 and 2 of a rate set are OFDM masks and bytes 1 and 3 are CCK masks; the first of each
// pair holds the basic rates and the second the further ones.
UCHAR ofdmMaskOf(const TPT_RATE_SETS& s) { return static_cast<UCHAR>(s.sup[0] | s.sup[2]); }
UCHAR cckMaskOf(const TPT_RATE_SETS& s) { return static_cast<UCHAR>(s.sup[1] | s.sup[3]); }

// The antenna of a fresh seed: the stronger chain's when it is allowed.
UCHAR seedAntenna(TPT_MGR_CONTEXT* m) {
    // Equal readings, including two missing ones that both read as 0, favour antenna A. With 40 on
    // A and 55 on B the result is B if it is allowed; if it is not, A is returned without testing
    // whether A is allowed.
    const ULONG a = ord(m, MIB_ORD_RX_PHY_INFO_1), b = ord(m, MIB_ORD_RX_PHY_INFO_2);
    const ULONG valid = m->validAntennas & m->antennaLimit;
    if (a < b) return (valid & TPT_ANT_B) ? TPT_MODE_ANT_B : 0;
    return (valid & TPT_ANT_A) ? 0 : TPT_MODE_ANT_B;
}

UCHAR modeOf(const TPT_MGR_CONTEXT* m, UCHAR antenna) {
    return static_cast<UCHAR>(antenna | (m->band5GHz ? TPT_MODE_5GHZ : 0));
}

const MCNCT_STA_MAIN* mainOf(TPT_MGR_CONTEXT* m, PVOID station) { return lqMainOf(m->mib, station); }

// The station's address, into `out`.
const UCHAR* addressOf(TPT_MGR_CONTEXT* m, PVOID station, UCHAR* out) {
    // When the keys cannot be read the broadcast address is used, which makes the rate computation
    // treat the destination as a group and keep to basic rates if there are any.
    if (mibStaTblGetRecKeys(m->staTbl, station, out) != STATUS_SUCCESS) std::memcpy(out, kBroadcast, sizeof kBroadcast);
    return out;
}

// A context without an owner counts as not suspended.
bool suspendedOwner(const TPT_MGR_CONTEXT* m) { return m->owner != nullptr && m->owner->lqSendSuspended != 0; }

}  // namespace

// ---- Start and end ---------------------------------------------------------------------------

NTSTATUS mRateScaleAlloc(TPT_MGR_CONTEXT* m) { return m != nullptr ? STATUS_SUCCESS : STATUS_WLAN_BAD_PARAMETER; }

NTSTATUS mTptMgrDestruct(TPT_MGR_CONTEXT* m) { return m != nullptr ? STATUS_SUCCESS : STATUS_WLAN_BAD_PARAMETER; }

namespace {

// The firmware table the service starts with: every rate, its retries and its fall-back.
NTSTATUS initRateScalingTbl(const TPT_MGR_CONTEXT* m, MIB* mib) {
    RATE_SCALING_TABLE t{};
    t.selector = 1;
    // Each value is the index of the rate to try next. The OFDM chain runs down to index 0 and the
    // CCK chain to index 8, and each of those falls back to itself, so this first table never
    // crosses between the two groups.
    static constexpr UCHAR kInitialFallbacks[TPT_RATES] = {0, 0, 1, 2, 3, 4, 5, 6, 8, 8, 9, 10};
    for (ULONG i = 0; i < TPT_RATES; ++i)
        t.entry[i] = {TPT_RATE_CODES[i], 0, static_cast<UCHAR>(m->retriesPerRate), kInitialFallbacks[i]};
    // This only stores the table. Nothing is sent until a ladder change sets commandPending, and
    // the send then rewrites the fall-back column of this stored copy.
    return mibOrdVarLenTblSetLocked(mib, MIB_VORD_RATE_SCALING_TABLE, sizeof t, &t);
}

}  // namespace

// Clears the whole context first, so it must run before tptMgrSetDefaultLinkSpeeds or anything
// else that stores into it. Every registry value gets its default even when a read fails, but one
// failed read makes the whole start fail and leaves the firmware table unwritten.
NTSTATUS mTptMgrInit(TPT_MGR_CONTEXT* m, MIB* mib, LQ_MANAGER_CONTEXT* owner) {
    if (m == nullptr || mib == nullptr || owner == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    std::memset(m, 0, sizeof *m);
    // Mixed modulation is assumed until the first RXON arrives and tells the real class.
    m->modulationClass = kModulationMixed;
    m->mib = mib;
    m->regTbl = mib->regTbl;
    m->staTbl = mib->staTbl;
    m->ordTbl = mib->ordTbl;
    m->ordVarLenTbl = mib->ordVarLenTbl;
    m->owner = owner;
    KeInitializeSpinLock(&m->lock);
    NTSTATUS failed = STATUS_SUCCESS;
    {
        SpinGuard g(m);
        m->srMinFail = reg(m, MMAC_REG_TLC_SR_MIN_FAIL, 3, &failed);
        m->srMinPass = reg(m, MMAC_REG_TLC_SR_MIN_PASS, 8, &failed);
        // The three success-ratio thresholds are kept in units of 1/128 percent: the defaults 85,
        // 15 and 70 become 10880, 1920 and 8960.
        m->srNoDecrease = reg(m, MMAC_REG_TLC_LEGACY_SR_NO_DECREASE, 85, &failed) * kPercentScale;
        m->srForceDecrease = reg(m, MMAC_REG_TLC_SR_FORCE_DECREASE, 15, &failed) * kPercentScale;
        m->srAllowIncrease = reg(m, MMAC_REG_TLC_SR_ALLOW_INCREASE, 70, &failed) * kPercentScale;
        // A mask that is combined with validAntennas with AND; 7 lets both antennas through.
        m->antennaLimit = kAntennaLimit;
        m->validAntennas = reg(m, MMAC_REG_TLC_VALID_ANTENNA, 0, &failed);
        // A configured 0 means no restriction, so it is turned into both antennas; left at 0, no
        // antenna would ever be allowed.
        if (m->validAntennas == 0) m->validAntennas = kBothAntennas;
        m->retriesPerRate = reg(m, MMAC_REG_TLC_RETRY_PER_RATE, 1, &failed);
        // Converted to microseconds: the default of 500 ms is stored as 500000.
        m->flushAgeUs = reg(m, MMAC_REG_TLC_LEGACY_FLUSH_STATS_MS, 500, &failed) * kUsPerMs;
        // The default 0xFFFF sets all OFDM bits in the low byte and all CCK bits in the next one,
        // so it excludes no rate.
        m->supportedTxRates = reg(m, MMAC_REG_TLC_SUPPORTED_TX_RATES, 0xFFFF, &failed);
        m->windowSize = reg(m, MMAC_REG_TPT_WINDOW_SIZE, 50, &failed);
    }
    if (failed != STATUS_SUCCESS) {
        LOG_TRACE();
        return failed;
    }
    return initRateScalingTbl(m, mib);
}

NTSTATUS mRateScaleInit(TPT_MGR_CONTEXT* m, MIB* mib, LQ_MANAGER_CONTEXT* owner) { return mTptMgrInit(m, mib, owner); }

NTSTATUS mRateScaleDestruct(TPT_MGR_CONTEXT* m) { return mTptMgrDestruct(m); }

// Cancels the periodic event of this manager; no calculator or table is touched.
void mRateScaleHalt(TPT_MGR_CONTEXT*, CURRENT_FLOW* flow) { cfCancelDelayedEvent(flow, MMAC_EV_TPT_MGR_DAEMON); }

// These speeds answer link-speed queries when no station can supply one; the second is for an
// independent network in which no station gave a speed above 0.
void tptMgrSetDefaultLinkSpeeds(TPT_MGR_CONTEXT* m, ULONG linkSpeed, ULONG ibssLinkSpeed) {
    if (m == nullptr) return;
    m->defaultLinkSpeed = linkSpeed;
    m->defaultIbssLinkSpeed = ibssLinkSpeed;
}

// ---- Peers and their rates ------------------------------------------------------------------

NTSTATUS getPeerAddress(TPT_MGR_CONTEXT* m, UCHAR* address) {
    // Gives the BSSID of the last RXON, or the configured peer's address when the connection
    // priority selects it. Before any RXON the BSSID is all zero and is still returned with
    // success.
    if (m == nullptr || address == nullptr) return STATUS_UNSUCCESSFUL;
    if (reg(m, MMAC_REG_CONNECTION_PRIORITY, 0) != TPT_CONNECTION_PRIORITY_PIBSS) {
        std::memcpy(address, m->bssid, sizeof m->bssid);
        return STATUS_SUCCESS;
    }
    // The peer of the configured independent network: exactly 12 hexadecimal digits.
    char* text = nullptr;
    ULONG length = 0;
    if (mibRegStrTblGet(m->mib->regStrTbl, MMAC_REG_STR_PIBSS_PEER_MAC_ADDRESS, &text, &length) != STATUS_SUCCESS ||
        text == nullptr)
        return STATUS_UNSUCCESSFUL;
    // Counting goes one past the expected length on purpose: a string of 13 or more characters
    // stops at 13 and is refused, where stopping at 12 would accept its first part. The stored
    // length also bounds the scan, so no terminator is needed.
    ULONG digits = 0;
    while (digits < length && digits <= TPT_PEER_HEX_DIGITS && text[digits] != '\0') ++digits;
    if (digits != TPT_PEER_HEX_DIGITS ||
        !utilHexStringToBytes(text, static_cast<USHORT>(TPT_PEER_HEX_DIGITS), address))
        return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

NTSTATUS mTtptMgtGetTxSupportedRates(TPT_MGR_CONTEXT* m, PVOID station, const UCHAR* destination,
                                     bool stationRates, TPT_RATE_SETS* out) {
    // Works out the rates usable towards the station and picks the matching ladder. It writes the
    // context's shared state, so callers hold the spin lock. A ladder change only marks a command
    // as pending; the caller sends it with prvmTptMgrSendRateScalingCommand after dropping its
    // locks.
    if (m == nullptr || station == nullptr || destination == nullptr) return STATUS_UNSUCCESSFUL;
    const MCNCT_STA_MAIN* main = mainOf(m, station);
    if (main == nullptr) return STATUS_UNSUCCESSFUL;
    UCHAR r[4];
    // With `stationRates` the station's own rate word is the base, which gives what the peer can
    // do at most; otherwise the base is the BSS rate word, unpacked from the low byte up.
    if (stationRates) {
        std::memcpy(r, main->legacyRates, sizeof r);
    } else {
        const ULONG bss = ord(m, MIB_ORD_BSS_RATES);
        for (ULONG i = 0; i < 4; ++i) r[i] = static_cast<UCHAR>(bss >> (8 * i));
    }
    const UCHAR* s = main->legacyRates;
    TPT_RATE_SETS v{};
    v.rates[0] = r[0];
    v.rates[1] = r[1];
    // The further rates are those which both sides have and which are not already basic. With BSS
    // bytes 0x15 and 0xEA and a station byte of 0x0A, the basic mask stays 0x15 and the further
    // mask becomes 0x0A.
    v.rates[2] = static_cast<UCHAR>((r[2] | r[0]) & s[2] & ~v.rates[0]);
    v.rates[3] = static_cast<UCHAR>((r[3] | r[1]) & s[3] & ~v.rates[1]);
    // The setting has the same four-byte layout, but its basic and further halves are merged here,
    // because being allowed does not depend on which half a rate is in.
    const UCHAR allowedOfdm = static_cast<UCHAR>(m->supportedTxRates | m->supportedTxRates >> 16);
    const UCHAR allowedCck = static_cast<UCHAR>(m->supportedTxRates >> 8 | m->supportedTxRates >> 24);
    v.sup[0] = v.rates[0] & allowedOfdm;
    v.sup[1] = v.rates[1] & allowedCck;
    v.sup[2] = static_cast<UCHAR>(v.rates[2] & allowedOfdm & ~v.sup[0]);
    v.sup[3] = static_cast<UCHAR>(v.rates[3] & allowedCck & ~v.sup[1]);
    // Group frames have no single receiver whose further rates could be relied on, so only basic
    // rates remain. If no basic rate is allowed the further ones are kept, as otherwise the set
    // would be empty.
    if (utilIsGroupAddress(destination) && (v.sup[0] | v.sup[1]) != 0)
        v.sup[2] = v.sup[3] = v.rates[2] = v.rates[3] = 0;
    if ((v.sup[0] | v.sup[1] | v.sup[2] | v.sup[3]) == 0) {
        LOG_TRACE();  // nothing in common with the allowed rates: the rate word as it is
        std::memcpy(v.sup, r, sizeof r);
    }
    // The ladder follows the groups that are left. Masks {0x15, 0x03, 0xEA, 0x0C} on 2.4 GHz keep
    // the mixed ladder, and {0, 0x03, 0, 0x0C} gives the CCK one. On 5 GHz it is the OFDM ladder
    // even if CCK bits are present.
    ULONG ladder = TPT_LADDER_MIXED;
    if ((v.sup[1] | v.sup[3]) == 0 || m->band5GHz)
        ladder = TPT_LADDER_OFDM;
    else if ((v.sup[0] | v.sup[2]) == 0)
        ladder = TPT_LADDER_CCK;
    // The command is marked only on a real change, so frames that keep to the same ladder cause no
    // firmware traffic.
    if (m->downLadder != ladderOf(ladder, true)) {
        m->downLadder = ladderOf(ladder, true);
        m->upLadder = ladderOf(ladder, false);
        m->commandPending = 1;
    }
    // One set is kept for the whole manager, not one per station. Code that reads it must have
    // called this function for its own station under the same hold of the spin lock.
    m->last = v;
    if (out != nullptr) *out = v;
    return STATUS_SUCCESS;
}

// Seeds the calculator afresh: antenna and band, a start rate from the signal, then a fit to the
// rates the station can use. The caller holds the spin lock, and bssid, band5GHz and
// modulationClass must already be current. If the rate sets fail, the mode has changed but the old
// rate remains.
NTSTATUS mTptCalcUpdateBandModulation(TPT_MGR_CONTEXT* m, TPT_CALCULATOR* calc, PVOID station, bool lowest) {
    if (m == nullptr || calc == nullptr || station == nullptr) return STATUS_UNSUCCESSFUL;
    UCHAR own[6];
    calc->mode = modeOf(m, seedAntenna(m));
    UCHAR start = TPT_INDEX_1M;
    if (reg(m, MMAC_REG_CONNECTION_PRIORITY, 0) == TPT_CONNECTION_PRIORITY_PIBSS) {
        // An independent peer has no BSS signal to judge by, so it starts low: 1 Mbit/s where CCK
        // is possible, else 6 Mbit/s.
        start = !m->band5GHz && m->modulationClass == kModulationMixed ? TPT_INDEX_1M : TPT_INDEX_6M;
    } else {
        LONG rssi = static_cast<LONG>(ord(m, MIB_ORD_BSS_RSSI));
        // A missing ordinal also reads as 0, which would look like an extremely strong signal; it
        // is replaced by a very weak one.
        if (rssi == 0) rssi = kNoRssi;
        const UTIL_EXPECTED_TPT_ENTRY* row = nullptr;
        // A row without a usable legacy index leaves the start at 1 Mbit/s; the fit below then
        // moves it if this peer cannot use that rate.
        if (utilGetExpectTptEntryByRssi(rssi, m->modulationClass, m->band5GHz, 0, 0, 0, &row) == STATUS_SUCCESS &&
            row != nullptr && row->rateIndex >= 0 && row->rateIndex < static_cast<LONG>(TPT_RATES))
            start = static_cast<UCHAR>(row->rateIndex);
    }
    // The ladder and rate sets must be refreshed before the neighbour searches below, which would
    // otherwise run on the ladder of the station handled before.
    const NTSTATUS s = mTtptMgtGetTxSupportedRates(m, station, addressOf(m, station, own), false, nullptr);
    if (s != STATUS_SUCCESS) return s;
    UCHAR lower = TPT_RATE_NONE, higher = TPT_RATE_NONE;
    if (!lowest) {
        // A lower neighbour is preferred to a higher one, since a start that is too slow still
        // gets through. If there is neither, the unusable start is kept and checkAvailableRate
        // deals with it later.
        if (!tptCalcIsRateUsable(m, calc->mode, start)) {
            tptCalcGetNeighbourRates(m, start, &lower, &higher);
            if (lower < TPT_RATES)
                start = lower;
            else if (higher < TPT_RATES)
                start = higher;
        }
    } else {
        // Steps down until there is no lower neighbour; this is the low-power and wake-up path.
        for (UCHAR i = 0; i < kSeedWalkSteps; ++i) {
            tptCalcGetNeighbourRates(m, start, &lower, &higher);
            if (lower >= TPT_RATES) break;
            start = lower;
        }
    }
    calc->currentRate = start;
    calc->expectedTpt = tptCalcExpectedRow(calc->mode);
    return STATUS_SUCCESS;
}

// Allocates a calculator for a station whose slot is empty; callers check that first, because the
// slot is overwritten. It takes the spin lock itself, so it must not be called with that lock
// held. The calculator is installed before it is seeded and stays in the slot if seeding fails.
NTSTATUS mTptCalcInit(TPT_MGR_CONTEXT* m, PVOID station, ULONG needsReseed) {
    TPT_CALCULATOR** field = m != nullptr ? fieldOf(m, station) : nullptr;
    if (field == nullptr) return STATUS_UNSUCCESSFUL;
    TPT_CALCULATOR* calc = nullptr;
    const NTSTATUS s = mTptCalcAlloc(m, &calc);
    if (s != STATUS_SUCCESS) return s;
    calc->needsReseed = needsReseed;
    *field = calc;
    SpinGuard g(m);
    return mTptCalcUpdateBandModulation(m, calc, station, false);
}

NTSTATUS getPeerTptCalculator(TPT_MGR_CONTEXT* m, const UCHAR* address, bool refresh, PVOID* station,
                              TPT_CALCULATOR** calc) {
    // Finds the station's calculator and, with `refresh`, creates it or carries out a delayed
    // seeding. Without `refresh` the call can succeed with a null calculator, so callers must test
    // both. With `refresh` the spin lock may be taken inside, so it must be free on entry.
    if (m == nullptr || address == nullptr || calc == nullptr) return STATUS_UNSUCCESSFUL;
    *calc = nullptr;
    PVOID record = nullptr;
    UCHAR index = 0;
    // All group addresses share the one broadcast record.
    const UCHAR* key = utilIsGroupAddress(address) ? kBroadcast : address;
    if (mibStaTblGet(m->staTbl, key, 0, &record, &index) != STATUS_SUCCESS || record == nullptr)
        return STATUS_UNSUCCESSFUL;
    TPT_CALCULATOR** field = fieldOf(m, record);
    if (field == nullptr) return STATUS_UNSUCCESSFUL;
    if (station != nullptr) *station = record;
    if (refresh) {
        if (*field == nullptr) {
            const NTSTATUS s = mTptCalcInit(m, record, 0);
            if (s != STATUS_SUCCESS) return s;
        } else if ((*field)->needsReseed) {
            SpinGuard g(m);
            // The flag is cleared only after a successful seeding, so a failed one is tried again
            // at the next lookup.
            const NTSTATUS s = mTptCalcUpdateBandModulation(m, *field, record, false);
            if (s != STATUS_SUCCESS) return s;
            (*field)->needsReseed = 0;
        }
    }
    *calc = *field;
    return STATUS_SUCCESS;
}

namespace {

// The calculator of the peer (its address from getPeerAddress), without creating one.
TPT_CALCULATOR* peerCalculator(TPT_MGR_CONTEXT* m, PVOID* station) {
    // For speed queries and power changes: a peer that has no calculator yet gives null, and none
    // is created on its behalf.
    UCHAR peer[6];
    if (getPeerAddress(m, peer) != STATUS_SUCCESS) return nullptr;
    TPT_CALCULATOR* calc = nullptr;
    if (getPeerTptCalculator(m, peer, false, station, &calc) != STATUS_SUCCESS) return nullptr;
    return calc;
}

// Keeps the current rate usable: another antenna, another rate, or a re-seed.
NTSTATUS checkAvailableRate(TPT_MGR_CONTEXT* m, TPT_CALCULATOR* calc, bool* reseed) {
    *reseed = false;
    // The usability test reports through these why a rate was turned down: `noAntenna` leads to a
    // new seeding and `refused` to a try on the other antenna.
    bool noAntenna = false, refused = false;
    if (tptCalcIsRateUsable(m, calc->mode, calc->currentRate, &noAntenna, &refused)) return STATUS_SUCCESS;
    if (refused) {
        // Adding or subtracting 1 flips just the antenna bit and keeps the band bit: mode 0
        // becomes 1 and mode 1 becomes 0. If the rate is still unusable the new antenna is kept
        // and the search goes on from there.
        calc->mode = static_cast<UCHAR>((calc->mode & TPT_MODE_ANT_B) ? calc->mode - 1 : calc->mode + 1);
        if (tptCalcIsRateUsable(m, calc->mode, calc->currentRate, &noAntenna, &refused)) return STATUS_SUCCESS;
    }
    // The flag may come from either test above, as the second one overwrites the first one's
    // answer.
    if (noAntenna) {
        *reseed = true;
        return STATUS_SUCCESS;
    }
    UCHAR lower = TPT_RATE_NONE, higher = TPT_RATE_NONE;
    tptCalcGetNeighbourRates(m, calc->currentRate, &lower, &higher);
    // Unlike the seeding, this prefers the higher neighbour and goes lower only when there is
    // none.
    if (higher < TPT_RATES) {
        calc->currentRate = higher;
    } else if (lower < TPT_RATES) {
        calc->currentRate = lower;
    } else {
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS mTptCalcGetTxRate(TPT_MGR_CONTEXT* m, TPT_CALCULATOR* calc, PVOID station) {
    // The current rate must be usable before tptCalcSelectRate starts from it, so it is repaired
    // or seeded anew first. The caller holds the spin lock and has refreshed the rate sets for
    // this station.
    bool reseed = false;
    NTSTATUS s = checkAvailableRate(m, calc, &reseed);
    if (s != STATUS_SUCCESS) return s;
    if (reseed) {
        s = mTptCalcUpdateBandModulation(m, calc, station, false);
        if (s != STATUS_SUCCESS) return s;
    }
    s = tptCalcSelectRate(m, calc);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

}  // namespace

NTSTATUS prvmTptMgrSendRateScalingCommand(TPT_MGR_CONTEXT* m, CURRENT_FLOW* flow) {
    // Sends the fall-back table if a ladder change is waiting. It takes the table lock, the spin
    // lock and the owner's suspend lock in that order, so callers must have released them all. The
    // bodies are built under the locks, and the commands go out after their release.
    if (m == nullptr || m->owner == nullptr) return STATUS_UNSUCCESSFUL;
    RATE_SCALING_TABLE* bodies = nullptr;
    {
        LqTableLock lock(m->mib, true);
        SpinGuard g(m);
        // Tested under the lock, so of two flows that arrive together only one builds and sends
        // the table.
        if (!m->commandPending) return STATUS_SUCCESS;
        KIRQL irql;
        KeAcquireSpinLock(&m->owner->suspendLock, &irql);
        const bool suspended = m->owner->lqSendSuspended != 0;
        KeReleaseSpinLock(&m->owner->suspendLock, irql);
        if (suspended) {
            // While sends are suspended the request is dropped, not kept: the table goes out again
            // only after something sets commandPending anew.
            m->commandPending = 0;
            return STATUS_SUCCESS;
        }
        PVOID stored = nullptr;
        if (mibOrdVarLenTblGet(m->ordVarLenTbl, MIB_VORD_RATE_SCALING_TABLE, &stored) != STATUS_SUCCESS ||
            stored == nullptr)
            return STATUS_UNSUCCESSFUL;
        auto* t = static_cast<RATE_SCALING_TABLE*>(stored);
        ULONG ladder = ladderIdOf(m);
        // No ladder has been chosen before the first station's rates are computed, so the band
        // decides. A pointer that is set but not in the table fails below, with the command still
        // pending.
        if (m->downLadder == nullptr) ladder = m->band5GHz ? TPT_LADDER_OFDM : TPT_LADDER_MIXED;
        if (ladder >= TPT_LADDERS) return STATUS_UNSUCCESSFUL;
        // Only the fall-back column depends on the ladder; the rate codes stay as
        // initRateScalingTbl stored them.
        for (ULONG i = 0; i < TPT_RATES; ++i) t->entry[i].fallback = TPT_LADDER_FALLBACKS[ladder][i];
        // All entries carry the same number of tries, so comparing the first one is enough.
        if (t->entry[0].tries != m->retriesPerRate)
            for (RATE_SCALING_ENTRY& e : t->entry) e.tries = static_cast<UCHAR>(m->retriesPerRate);
        t->selector = 1;
        // Keeps a copy of the entries for the record of what is sent. A failure here is only
        // logged, since the commands do not depend on it.
        if (mibOrdVarLenTblSet(m->ordVarLenTbl, MIB_VORD_RATE_SCALING_SENT, RATE_SCALING_ENTRY_BYTES, t->entry) !=
            STATUS_SUCCESS)
            LOG_TRACE();
        // The commands need a private copy, because the stored table may change once the locks are
        // released. If the allocation fails, commandPending is still set and the next call tries
        // again.
        bodies = static_cast<RATE_SCALING_TABLE*>(cfAllocate(flow, 2 * sizeof(RATE_SCALING_TABLE)));
        if (bodies == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        // Cleared under the lock and before the sends, so a ladder change that comes in during
        // them sets it again and is not lost.
        m->commandPending = 0;
        bodies[0] = *t;
        bodies[1] = *t;
        // The same table goes out twice, first with selector 0 and then with selector 1.
        bodies[0].selector = 0;
    }
    for (ULONG i = 0; i < 2; ++i) {
        // If the first command fails, the second is not sent.
        HOST_CMD cmd{static_cast<UCHAR>(HC_RATE_SCALING), static_cast<USHORT>(sizeof(RATE_SCALING_TABLE)), &bodies[i], 0,
                     flow};
        const NTSTATUS s = mmacAlSendCommandEx(m->owner->header.fp, &cmd, nullptr, &m->owner->header, nullptr, __func__);
        if (s != STATUS_SUCCESS) {
            LOG_TRACE();
            return s;
        }
    }
    return STATUS_SUCCESS;
}

// ---- Completions ----------------------------------------------------------------------------

namespace {

// The destination's supported rates, then the rate choice, under the context spin lock.
NTSTATUS tptMgrDoRateScaling(TPT_MGR_CONTEXT* m, TPT_CALCULATOR* calc, PVOID station, const UCHAR* destination) {
    SpinGuard g(m);
    NTSTATUS result = mTtptMgtGetTxSupportedRates(m, station, destination, false, nullptr);
    if (result == STATUS_SUCCESS) result = mTptCalcGetTxRate(m, calc, station);
    return result;
}

}  // namespace

NTSTATUS mTptMgrTxComplete(TPT_MGR_CONTEXT* m, CURRENT_FLOW* flow, const MMAC_FRAG_DESC* d, const TX_RESPONSE* r,
                           NTSTATUS status, const UCHAR* destination, ULONG* airTime, BOOLEAN* handled) {
    // Turns one transmit completion into a sample, a new rate choice and an air time. `handled`
    // tells the caller whether to count the frame in the statistics; it stays false for
    // completions that say nothing about the rate.
    if (m == nullptr || airTime == nullptr || handled == nullptr) return STATUS_UNSUCCESSFUL;
    *airTime = 0;
    *handled = FALSE;
    // Checked before the pointers, so such a completion may come without a descriptor or a
    // response and is not an error.
    if (status == STATUS_WLAN_TX_FRAME_FAILED) return STATUS_SUCCESS;
    if (d == nullptr || r == nullptr || destination == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Without an expected acknowledgement there is no outcome to learn from.
    if ((d->txRecord.txFlags & TX_FLAG_ACK) == 0) return STATUS_SUCCESS;
    // Only the low byte holds the status code. Codes other than success and the two failures are
    // ignored, so they count neither for nor against the rate.
    const UCHAR statusByte = static_cast<UCHAR>(r->status);
    ULONG value = 0;
    if (statusByte == kTxStatusSuccess)
        value = 0;
    else if (statusByte == kTxStatusFailed || statusByte == kTxStatusFailed131)
        value = kFailureSample;
    else
        return STATUS_SUCCESS;
    // A rate code with no legacy index cannot be credited to any calculator entry. It is still
    // marked handled, so the caller counts the frame, with an air time of 0.
    const ULONG index = utilUCodeRateToLegacyIndex(r->dword8 & 0xFF);
    if (index >= TPT_RATES) {
        LOG_TRACE();
        *handled = TRUE;
        return STATUS_UNSUCCESSFUL;
    }
    // The second byte counts retries and the first attempt is added: a word of 0x0300 means 3
    // retries and so 4 attempts.
    const ULONG attempts = ((r->word4 >> 8) & 0xFF) + 1u;
    NTSTATUS result = STATUS_SUCCESS;
    {
        LqTableLock lock(m->mib, true);
        PVOID station = nullptr;
        TPT_CALCULATOR* calc = nullptr;
        if (getPeerTptCalculator(m, destination, true, &station, &calc) != STATUS_SUCCESS || calc == nullptr)
            return STATUS_SUCCESS;  // no calculator: the completion is dropped
        PVOID stored = nullptr;
        // The stored table tells how the firmware stepped down between attempts, which the
        // calculator needs to spread them over the rates; null is passed when it cannot be read.
        if (mibOrdVarLenTblGet(m->ordVarLenTbl, MIB_VORD_RATE_SCALING_TABLE, &stored) != STATUS_SUCCESS) stored = nullptr;
        // Starts as the reported rate and may be replaced by the calculator; the air time is
        // computed from the result.
        UCHAR final = static_cast<UCHAR>(index);
        mTptCalcTxComplete(m, calc, static_cast<const RATE_SCALING_TABLE*>(stored), static_cast<UCHAR>(index), attempts,
                           value, &final);
        *airTime = tptCalcGetRateAirTime(d->txRecord.length, final);
        // Runs after the sample has been counted, so the new choice already includes this frame.
        result = tptMgrDoRateScaling(m, calc, station, destination);
    }
    *handled = TRUE;
    // Must follow the block above, as the send takes the table lock again. It runs even if the
    // rate choice failed, and the choice's error is then the one returned.
    const NTSTATUS sent = prvmTptMgrSendRateScalingCommand(m, flow);
    return result != STATUS_SUCCESS ? result : sent;
}

NTSTATUS mRateScaleTxComplete(TPT_MGR_CONTEXT* m, CURRENT_FLOW* flow, const MMAC_FRAG_DESC* d, const TX_RESPONSE* r,
                              NTSTATUS status, const UCHAR* destination, ULONG* airTime, BOOLEAN* handled) {
    return mTptMgrTxComplete(m, flow, d, r, status, destination, airTime, handled);
}

// ---- RXON, new stations, ageing -----------------------------------------------------------
NTSTATUS mRateScaleRxOnCommandSent(TPT_MGR_CONTEXT* m, CURRENT_FLOW* flow, const void* payload) {
    return mTptMgrRxOnUpdated(m, flow, payload);
}


NTSTATUS mTptMgrRxOnUpdated(TPT_MGR_CONTEXT* m, CURRENT_FLOW* flow, const void* payload) {
    // Takes over the network, band and modulation of a new RXON and brings the calculators into
    // line. The payload must hold a full RXON_CMD, which is checked by the event handler and not
    // here.
    if (m == nullptr || payload == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const auto* rxon = static_cast<const RXON_CMD*>(payload);
    NTSTATUS result = STATUS_SUCCESS;
    {
        LqTableLock lock(m->mib, true);
        SpinGuard g(m);
        const ULONG band5 = (rxon->flags & RXON_FLG_BAND_24G) ? 0 : 1;
        const ULONG modulation = (rxon->flags & kRxonModulationBits) ? kModulationMixed : kModulationSingle;
        // The comparison has to come before the three assignments below, and those before the
        // walk, because seeding reads the new band and modulation from the context.
        const bool changed = std::memcmp(m->bssid, rxon->bssid, sizeof m->bssid) != 0 || band5 != m->band5GHz ||
                             modulation != m->modulationClass;
        std::memcpy(m->bssid, rxon->bssid, sizeof m->bssid);
        m->band5GHz = band5;
        m->modulationClass = modulation;
        const bool pan = rxon->deviceType == kPanDeviceTypes[0] || rxon->deviceType == kPanDeviceTypes[1];
        // Only the stations of the interface that the RXON belongs to are visited: key type 1 for
        // the PAN device types, otherwise 0.
        lqForEachStation(m->mib, pan ? 1 : 0, [&](UCHAR, PVOID record, const MIB_STA_REC_HEADER*) {
            TPT_CALCULATOR** field = fieldOf(m, record);
            if (field == nullptr) {
                result = STATUS_UNSUCCESSFUL;
                return false;
            }
            NTSTATUS s = STATUS_SUCCESS;
            if (*field == nullptr) {
                TPT_CALCULATOR* calc = nullptr;
                // Allocated by hand rather than through mTptCalcInit, which would take the spin
                // lock already held here.
                s = mTptCalcAlloc(m, &calc);
                if (s == STATUS_SUCCESS) {
                    // The calculator is seeded right below, yet the flag stays set, so its first
                    // use through getPeerTptCalculator seeds it again with the signal known by
                    // then.
                    calc->needsReseed = 1;
                    *field = calc;
                    s = mTptCalcUpdateBandModulation(m, calc, record, false);
                }
            } else if (changed) {
                // Samples from another network, band or modulation say nothing about the new one.
                // With an unchanged RXON this branch is not reached and the learned state
                // survives.
                if ((*field)->mode != TPT_MODE_NONE) tptCalcClearWindows(*field);
                (*field)->needsReseed = 0;
                s = mTptCalcUpdateBandModulation(m, *field, record, false);
            }
            if (s != STATUS_SUCCESS) {
                // The first failure ends the walk and later stations keep their old state; a
                // ladder change already made is still sent below.
                result = STATUS_UNSUCCESSFUL;
                return false;
            }
            return true;
        });
    }
    const NTSTATUS sent = prvmTptMgrSendRateScalingCommand(m, flow);
    return result != STATUS_SUCCESS ? result : sent;
}

NTSTATUS mTptMgrNewStationAdded(TPT_MGR_CONTEXT* m, CURRENT_FLOW* flow, const UCHAR* key) {
    // Gives a new station its calculator early, before its first frame. `key` must have at least
    // kNewStationKey bytes, as only the event handler checks the length.
    if (m == nullptr || key == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    NTSTATUS s = STATUS_SUCCESS;
    {
        LqTableLock lock(m->mib, true);
        ULONG keyType = 0;
        // Copied because the payload is a plain byte string with no promised alignment for a
        // ULONG.
        std::memcpy(&keyType, key + kNewStationKeyType, sizeof keyType);
        PVOID record = nullptr;
        UCHAR index = 0;
        if (mibStaTblGet(m->staTbl, key, keyType, &record, &index) != STATUS_SUCCESS || record == nullptr)
            return STATUS_UNSUCCESSFUL;
        TPT_CALCULATOR** field = fieldOf(m, record);
        if (field == nullptr) return STATUS_UNSUCCESSFUL;
        // An existing calculator is left alone with what it has learned. A new one is seeded now
        // and, because of the 1, once more at its first use.
        if (*field == nullptr) s = mTptCalcInit(m, record, 1);
    }
    const NTSTATUS sent = prvmTptMgrSendRateScalingCommand(m, flow);
    return s != STATUS_SUCCESS ? s : sent;
}

NTSTATUS mTptMgrFlushOldSamples(TPT_MGR_CONTEXT* m) {
    if (m == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    LqTableLock lock(m->mib, true);
    // Visits key type 0 only and passes over stations without a calculator; it creates none.
    lqForEachStation(m->mib, 0, [&](UCHAR, PVOID record, const MIB_STA_REC_HEADER*) {
        TPT_CALCULATOR** field = fieldOf(m, record);
        if (field != nullptr && *field != nullptr) mTptCalcFlushOldSamples(m, *field);
        return true;
    });
    return STATUS_SUCCESS;
}

// ---- Link speeds ------------------------------------------------------------------------------

namespace {

// The result is in units of 100 bit/s, so 54 Mbit/s is 540000, the value that ends the
// independent-network walk.
ULONG speedOfIndex(UCHAR index) { return utilGetPhyRateByIndex(index, 0, 0); }

NTSTATUS tptMgrGetMaxPeerRate(TPT_MGR_CONTEXT* m, PVOID station, ULONG* speed) {
    // Finds the fastest rate the peer could use by walking down from 54 Mbit/s until one passes.
    // It takes the spin lock itself and, through the rate sets, overwrites the shared set and may
    // switch the ladder, so even a query can leave a command pending.
    const ULONG valid = m->validAntennas & m->antennaLimit;
    UCHAR antenna = 0;
    if (valid & TPT_ANT_A)
        antenna = 0;
    else if (valid & TPT_ANT_B)
        antenna = TPT_MODE_ANT_B;
    else
        return STATUS_UNSUCCESSFUL;
    UCHAR own[6];
    SpinGuard g(m);
    // Asks for the station's own rates rather than those of the BSS, since the peer's maximum is
    // wanted.
    const NTSTATUS s = mTtptMgtGetTxSupportedRates(m, station, addressOf(m, station, own), true, nullptr);
    if (s != STATUS_SUCCESS) return s;
    const UCHAR mode = modeOf(m, antenna);
    UCHAR rate = TPT_INDEX_54M;
    // The counter only guards against an endless walk; the usual end is a usable rate or the lack
    // of a lower neighbour.
    for (ULONG step = 0; step <= TPT_RATES; ++step) {
        if (tptCalcIsRateUsable(m, mode, rate)) {
            *speed = speedOfIndex(rate);
            return STATUS_SUCCESS;
        }
        UCHAR lower = TPT_RATE_NONE, higher = TPT_RATE_NONE;
        tptCalcGetNeighbourRates(m, rate, &lower, &higher);
        if (lower >= TPT_RATES) break;
        rate = lower;
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS lastSpeed(const TPT_MGR_CONTEXT* m, const TPT_CALCULATOR* calc, ULONG* speed) {
    // The word is 0 until a frame has been given a rate while sends were not suspended; callers
    // then use their own substitute.
    if (calc->lastRateWord == 0) return STATUS_UNSUCCESSFUL;
    UCHAR index = 0, mode = 0;
    const NTSTATUS s = mTptCalcFromMcsToTable(m, calc->lastRateWord, &index, &mode);
    if (s != STATUS_SUCCESS) return s;
    *speed = speedOfIndex(index);
    return STATUS_SUCCESS;
}

}  // namespace

// The speed queries run under the caller's MIB lock set; a ladder change they
// make leaves its table for the next frame's selection to send.
NTSTATUS mRateScaleGetMaxRate(TPT_MGR_CONTEXT* m, CURRENT_FLOW*, ULONG* speed) {
    if (m == nullptr || speed == nullptr) return STATUS_UNSUCCESSFUL;
    *speed = 0;
    PVOID station = nullptr;
    // An unknown peer or rate is not an error for the query: it succeeds with a speed of 0.
    TPT_CALCULATOR* calc = peerCalculator(m, &station);
    if (calc == nullptr) {
        LOG_TRACE();
    } else if (tptMgrGetMaxPeerRate(m, station, speed) != STATUS_SUCCESS) {
        *speed = 0;
        LOG_TRACE();
    }
    return STATUS_SUCCESS;
}

NTSTATUS tptMgrGetIbssLinkSpeed(TPT_MGR_CONTEXT* m, CURRENT_FLOW*, BOOLEAN useMaximum, ULONG* speed) {
    if (m == nullptr || speed == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG largest = 0;
    // Takes the largest speed over both key types. Both loops stop at 54 Mbit/s, because no legacy
    // rate can exceed it.
    for (ULONG keyType = 0; keyType < 2 && largest < kSpeedCeiling; ++keyType)
        lqForEachStation(m->mib, keyType, [&](UCHAR, PVOID record, const MIB_STA_REC_HEADER* header) {
            // The broadcast record has a calculator too but is not a peer, so it must not count.
            if (utilIsGroupAddress(header->key.mac)) return true;
            TPT_CALCULATOR** field = fieldOf(m, record);
            ULONG v = 0;
            if (field == nullptr || *field == nullptr) {
                // A station that has not been used yet counts with the default speed, while one
                // whose speed cannot be found counts as 0 and so has no influence.
                v = m->defaultLinkSpeed;
            } else if (useMaximum) {
                if (tptMgrGetMaxPeerRate(m, record, &v) != STATUS_SUCCESS) v = 0;
            } else if (lastSpeed(m, *field, &v) != STATUS_SUCCESS) {
                v = 0;
            }
            if (v > largest) largest = v;
            return largest < kSpeedCeiling;
        });
    *speed = largest != 0 ? largest : m->defaultIbssLinkSpeed;
    return STATUS_SUCCESS;
}

namespace {

// The BSS peer's speed: its maximum or its last rate (the default without a calculator).
NTSTATUS tptMgrGetPeerLinkSpeed(TPT_MGR_CONTEXT* m, BOOLEAN useMaximum, ULONG* speed) {
    *speed = m->defaultLinkSpeed;
    PVOID station = nullptr;
    // The default set above remains if the peer has no calculator or its speed cannot be found, so
    // the caller gets success in every case.
    TPT_CALCULATOR* calc = peerCalculator(m, &station);
    ULONG v = 0;
    if (calc == nullptr) {
        LOG_TRACE();
    } else if ((useMaximum ? tptMgrGetMaxPeerRate(m, station, &v) : lastSpeed(m, calc, &v)) == STATUS_SUCCESS) {
        *speed = v;
    } else {
        LOG_TRACE();
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS mRateScaleGetLinkSpeed(TPT_MGR_CONTEXT* m, CURRENT_FLOW* flow, UCHAR deviceType, BOOLEAN useMaximum,
                                ULONG* speed) {
    if (m == nullptr || speed == nullptr) return STATUS_UNSUCCESSFUL;
    if (deviceType == kIbssDeviceType) return tptMgrGetIbssLinkSpeed(m, flow, useMaximum, speed);
    return tptMgrGetPeerLinkSpeed(m, useMaximum, speed);
}

// ---- Transmit parameters of each frame --------------------------------------------------------

namespace {

// The rate code of the lowest set bit at or below `from` in `mask` (OFDM or CCK bits), or none.
bool walkDown(UCHAR mask, LONG from, bool cckBits, UCHAR* code) {
    // The scan goes downward, so the first hit is the highest set bit that is not above `from`:
    // mask 0x15 from bit 3 gives bit 2. `code` is untouched when nothing is found.
    for (LONG b = from; b >= 0; --b)
        if (mask & (1u << b)) {
            *code = TPT_RATE_CODES[(cckBits ? TPT_FIRST_CCK : 0) + b];
            return true;
        }
    return false;
}

// The control-response rates of a data rate: {control-rate byte, control-rate word}.
void prvmRateScaleGetCtrlRate(const TPT_RATE_SETS& s, ULONG rxonFlags, UCHAR dataIndex, ULONG rateWord, UCHAR* first,
                              ULONG* second) {
    const UCHAR dataCode = static_cast<UCHAR>(rateWord & 0xFF);
    // Bit 0 is forced on, so a walk down from any valid bit ends with a hit. The basic masks are
    // used because responses have to go at rates that every member of the network knows.
    const UCHAR cckBasic = static_cast<UCHAR>((s.rates[1] != 0 ? s.rates[1] : kCckDefaultBasic) | 0x1);
    UCHAR a = dataCode, b = dataCode;
    if (dataIndex >= TPT_FIRST_CCK) {
        // With the default mask 0x03, a frame at bit 2 is answered at bit 1, 2 Mbit/s.
        const LONG bit = dataIndex - TPT_FIRST_CCK;
        if (!walkDown(cckBasic, bit, true, &a)) LOG_TRACE();
        b = a;
    } else {
        // With the default mask 0x15, data at index 5 gives bit 4, 24 Mbit/s.
        const UCHAR ofdmBasic = static_cast<UCHAR>((s.rates[0] != 0 ? s.rates[0] : kOfdmDefaultBasic) | 0x1);
        if (!walkDown(ofdmBasic, dataIndex, false, &a)) LOG_TRACE();
        if (rxonFlags & RXON_FLG_TGG_PROTECT) {
            // Under protection the second value must be a CCK rate, so that stations without OFDM
            // can read it: the fastest basic one up to 11 Mbit/s, which is 2 Mbit/s with the
            // default mask.
            if (!walkDown(cckBasic, kCck11MBit, true, &b)) LOG_TRACE();
        } else {
            b = a;
        }
    }
    *first = a;
    *second = b;
}

// The rate of a frame from its calculator, with its masks.
NTSTATUS mTptMgrGetTxRate(TPT_MGR_CONTEXT* m, TPT_CALCULATOR* calc, MMAC_FRAG_DESC* d, USHORT fc, UCHAR* rateIndex) {
    HC_TX_RECORD& t = d->txRecord;
    // Local copies, so the choice for a management or control frame does not disturb the mode and
    // rate learned from data.
    UCHAR mode = calc->mode, rate = calc->currentRate;
    TPT_RATE_SETS s = m->last;
    if ((fc & MTX_FC_TYPE) != MTX_FC_TYPE_DATA) {
        if (mode == TPT_MODE_NONE || rate >= TPT_RATES) return STATUS_UNSUCCESSFUL;
        // Other frames go at basic rates on the antenna a fresh seed would take.
        if ((s.sup[0] | s.sup[1]) != 0) {
            // The narrowed set is written back to the context, so the rate masks put into the
            // record below also list only basic rates. If there is no basic rate, the full set
            // stays.
            s.sup[2] = s.sup[3] = 0;
            m->last = s;
        }
        mode = modeOf(m, seedAntenna(m));
        bool noAntenna = false, refused = false;
        if (!tptCalcIsRateUsable(m, mode, rate, &noAntenna, &refused)) {
            // A problem with the antenna cannot be cured by another rate, so it is an error;
            // otherwise the next lower rate is taken, then the next higher one, then 6 Mbit/s.
            if (refused || noAntenna) return STATUS_UNSUCCESSFUL;
            UCHAR lower = TPT_RATE_NONE, higher = TPT_RATE_NONE;
            tptCalcGetNeighbourRates(m, rate, &lower, &higher);
            rate = lower < TPT_RATES ? lower : higher < TPT_RATES ? higher : TPT_INDEX_6M;
            if (lower >= TPT_RATES && higher >= TPT_RATES) LOG_TRACE();
        }
    }
    const ULONG word = tptCalcBuildRateWord(mode, rate);
    if (word == 0) {
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    t.rate = word;
    // The masks come from the shared set and not from `s`, so the caller must have computed it for
    // this frame's station under the same lock.
    t.ofdmRates = ofdmMaskOf(m->last);
    t.cckRates = cckMaskOf(m->last);
    t.reserved42 = 0;
    // OFDM in the low byte and CCK in the next: masks 0x15 and 0x03 give 0x0315.
    calc->lastRateMasks = t.ofdmRates | static_cast<ULONG>(t.cckRates) << 8;
    // While sends are suspended the frame keeps its station-rate flag and lastRateWord is not
    // updated, so link-speed queries go on reporting the earlier rate.
    if (!suspendedOwner(m)) {
        t.txFlags &= ~TX_FLAG_STA_RATE;
        calc->lastRateWord = word;
    }
    *rateIndex = rate;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS mRateScaleTxRateSelection(TPT_MGR_CONTEXT* m, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d) {
    if (m == nullptr || d == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The MAC header follows the transmit command in the inline buffer. Frame control is its first
    // two bytes, low byte first, and the receiver address starts at byte 4, after the duration
    // field.
    UCHAR* header = d->inlineBuffer + d->hcTxLength;
    const USHORT fc = static_cast<USHORT>(header[0] | header[1] << 8);
    const UCHAR* a1 = header + 4;
    HC_TX_RECORD& t = d->txRecord;
    const bool probeResponse = (fc & (MTX_FC_TYPE | MTX_FC_SUBTYPE)) == MTX_FC_PROBE_RESP;
    const bool group = utilIsGroupAddress(a1);
    ULONG rxonFlags = 0;
    TPT_RATE_SETS sets{};
    UCHAR rateIndex = TPT_RATE_NONE;
    ULONG word = 0;
    {
        LqTableLock lock(m->mib, true);
        PVOID sent = nullptr;
        // Without a sent RXON the flags stay 0 and no protection is added later.
        if (mibOrdVarLenTblGet(m->ordVarLenTbl, MIB_VORD_RXON_SENT, &sent) == STATUS_SUCCESS && sent != nullptr)
            rxonFlags = static_cast<const RXON_CMD*>(sent)->flags;
        PVOID station = nullptr;
        TPT_CALCULATOR* calc = nullptr;
        if (!group && !probeResponse) {
            // The lookups come before the spin lock is taken, because with `refresh` they may take
            // it themselves.
            if (getPeerTptCalculator(m, a1, true, &station, &calc) != STATUS_SUCCESS) calc = nullptr;
            if (calc == nullptr) {
                // A class 3 frame presupposes an association, so without a peer calculator its
                // record is left as it came, retry limits included. Other frames borrow the
                // broadcast calculator.
                if (UtilGetNoDataClassType(fc) == kFrameClass3) return STATUS_SUCCESS;  // keeps its rate
                if (getPeerTptCalculator(m, kBroadcast, true, &station, &calc) != STATUS_SUCCESS) calc = nullptr;
            }
        } else if (getPeerTptCalculator(m, kBroadcast, true, &station, &calc) != STATUS_SUCCESS) {
            calc = nullptr;
        }
        if (calc == nullptr) {
            LOG_TRACE();
            return STATUS_SUCCESS;
        }
        // One hold of the lock covers both the rate sets and the rate choice; if it were released
        // in between, another flow could replace the shared set with that of another station.
        SpinGuard g(m);
        // `sets` keeps the full result for the control-response rates, as the choice below may
        // narrow the shared set.
        NTSTATUS s = mTtptMgtGetTxSupportedRates(m, station, a1, false, &sets);
        if (s != STATUS_SUCCESS) return s;
        const ULONG forcedRate = ord(m, MIB_ORD_SV_TX_PARAM_3, kForcedNone);
        if (forcedRate == kForcedNone) {
            s = mTptMgrGetTxRate(m, calc, d, fc, &rateIndex);
            if (s != STATUS_SUCCESS) return s;
            word = t.rate;
            // No Ack on QoS data at 54 Mbit/s, when the setting asks for it.
            if (d->macHeaderLength == MTX_QOS_HEADER && !group) {
                mTxUtilGetFrameTid(header, d->interfaceId);
                if (reg(m, MMAC_REG_T_GE_NO_ACK_ENABLED, 0) == 1 && (word & 0xFF) == kNoAckRateCode &&
                    utilRandomRange(0, kNoAckDraws) != 0) {
                    // The acknowledge flag must be tested before it is cleared two steps below.
                    // RTS takes the place of CTS here, so the exchange still gets an answer from
                    // the receiver.
                    if (t.txFlags & TX_FLAG_ACK) t.txFlags = (t.txFlags & ~TX_FLAG_CTS) | TX_FLAG_RTS;
                    // Changes the policy bits in the frame itself, so that the receiver and the
                    // transmit flags agree.
                    header[MTX_QOS_CONTROL_AT] = static_cast<UCHAR>((header[MTX_QOS_CONTROL_AT] & ~MTX_QOS_ACK_POLICY) | MTX_QOS_ACK_POLICY_NO_ACK);
                    t.txFlags &= ~TX_FLAG_ACK;
                }
            }
            if (mibOrdTblSet(m->ordTbl, MIB_ORD_CURRENT_TX_RATE, word) != STATUS_SUCCESS) LOG_TRACE();
        } else {
            word = forcedRate;
            t.rate = word;
            // A forced word with an unknown code gives an index outside the table; the frame then
            // gets no derived control rate and no OFDM protection.
            rateIndex = static_cast<UCHAR>(utilUCodeRateToLegacyIndex(word & 0xFF));
        }
    }
    // Placed after the block because the send needs both locks free. A failure returns here,
    // before the retry limits are written.
    const NTSTATUS sent = prvmTptMgrSendRateScalingCommand(m, flow);
    if (sent != STATUS_SUCCESS) return sent;

    // Control-response rates and retry limits.
    if (rateIndex < TPT_RATES) {
        prvmRateScaleGetCtrlRate(sets, rxonFlags, rateIndex, word, &d->protectionRateCode, &d->protectionRate);
    } else {
        // No table entry exists to derive a response rate from, so the frame's own code serves for
        // both.
        d->protectionRateCode = static_cast<UCHAR>(word);
        d->protectionRate = word & 0xFF;
    }
    // Ordinary frames get 60 RTS and 15 data tries and probe responses 3 of each. A plain
    // block-ack request keeps the data limit already in its record.
    UCHAR rts = kRetryRts, data = kRetryData;
    if (probeResponse)
        rts = data = kRetryProbe;
    else if (fc == MTX_FC_BAR_PLAIN)
        data = t.dataRetryLimit;
    // Overrides the choices above, probe responses included: the control rates equal the data
    // rate, and both limits are 7.
    if (m->lowPower) {
        d->protectionRate = word;
        d->protectionRateCode = static_cast<UCHAR>(word);
        rts = data = kRetryLowPower;
    }
    d->rateCopy = word;

    // Protection.
    const bool ofdm = rateIndex < TPT_FIRST_CCK;
    // Added only to unicast OFDM frames, which CCK-only stations cannot hear, and only if the
    // frame does not already ask for protection.
    if (!group && ofdm && (rxonFlags & RXON_FLG_TGG_PROTECT) && (t.txFlags & TX_FLAG_PROTECTION) == 0)
        t.txFlags |= ord(m, MIB_ORD_CTS_TO_SELF) != 0 ? TX_FLAG_CTS : TX_FLAG_RTS;
    const USHORT kind = static_cast<USHORT>(fc & (MTX_FC_TYPE | MTX_FC_SUBTYPE));
    // These handshake frames use CTS instead of RTS, whichever step asked for the RTS. The swap
    // therefore has to follow the protection choice above.
    if ((kind == MTX_FC_ASSOC_REQ || kind == MTX_FC_REASSOC_REQ || kind == MTX_FC_AUTH || kind == MTX_FC_DEAUTH) &&
        (t.txFlags & TX_FLAG_RTS))
        t.txFlags = (t.txFlags & ~TX_FLAG_RTS) | TX_FLAG_CTS;

    // Forced test parameters.
    NTSTATUS result = STATUS_SUCCESS;
    // Applied last so that a forced setting wins over everything before it. An unknown value only
    // changes the returned status; the remaining parameters are still filled in.
    switch (ord(m, MIB_ORD_SV_TX_PARAM_1, kForcedNone)) {
        case 0: t.txFlags &= ~TX_FLAG_PROTECTION; break;
        case 1: t.txFlags = (t.txFlags | TX_FLAG_RTS) & ~TX_FLAG_CTS; break;
        case 2: t.txFlags = (t.txFlags | TX_FLAG_CTS) & ~TX_FLAG_RTS; break;
        case kForcedNone: break;
        default: result = STATUS_WLAN_BAD_REQUEST; break;
    }
    switch (ord(m, MIB_ORD_SV_TX_PARAM_2, kForcedNone)) {
        case 0:
        case kForcedNone: t.txFlags &= ~(kTxFlag100 | kTxFlag200); break;
        case 1: t.txFlags = (t.txFlags | kTxFlag100) & ~kTxFlag200; break;
        case 2: t.txFlags = (t.txFlags | kTxFlag200) & ~kTxFlag100; break;
        case 3: t.txFlags |= kTxFlag100 | kTxFlag200; break;
        default: result = STATUS_WLAN_BAD_REQUEST; break;
    }
    const ULONG forcedRetry = ord(m, MIB_ORD_SV_TX_PARAM_4, kForcedNone);
    // A forced limit overrides even the low-power one, but only for data; a value of 20 becomes
    // 16.
    if (forcedRetry != kForcedNone) data = static_cast<UCHAR>(forcedRetry > kRetryCap ? kRetryCap : forcedRetry);
    // Still needed for the block-ack request, whose limit came from the record and not from a
    // constant here.
    if (data > kRetryCap) data = kRetryCap;
    t.rtsRetryLimit = rts;
    t.dataRetryLimit = data;
    return result;
}

// ---- Device power ------------------------------------------------------------------------------

NTSTATUS tptMgrSetLowestRate(TPT_MGR_CONTEXT* m, CURRENT_FLOW* flow) {
    // Moves the current peer to its lowest usable rate and sends the table if that changed the
    // ladder. A peer without a calculator has nothing to lower, and the call succeeds.
    if (m == nullptr) return STATUS_UNSUCCESSFUL;
    NTSTATUS s = STATUS_SUCCESS;
    {
        LqTableLock lock(m->mib, true);
        PVOID station = nullptr;
        TPT_CALCULATOR* calc = peerCalculator(m, &station);
        if (calc == nullptr) return STATUS_SUCCESS;
        SpinGuard g(m);
        s = mTptCalcUpdateBandModulation(m, calc, station, true);
    }
    const NTSTATUS sent = prvmTptMgrSendRateScalingCommand(m, flow);
    return s != STATUS_SUCCESS ? s : sent;
}

NTSTATUS mRateScaleOidPnpSetPower(TPT_MGR_CONTEXT* m, CURRENT_FLOW* flow, OID_REQUEST_BLOCK* b) {
    if (m == nullptr || b == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // Only a set request carries a state; a query succeeds without touching the byte counts.
    if (!adlIsSet(b->requestType)) return STATUS_SUCCESS;
    if (b->bytesDone == nullptr || b->bytesNeeded == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    *b->bytesDone = 0;
    *b->bytesNeeded = 0;
    // The size must match exactly, and a caller that gets it wrong learns the needed size from
    // bytesNeeded.
    if (b->buffer == nullptr || b->length != sizeof(ULONG)) {
        *b->bytesNeeded = sizeof(ULONG);
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    ULONG state = 0;
    std::memcpy(&state, b->buffer, sizeof state);
    if (state == kDeviceD0) {
        // Leaving low power restores only the retry limits and the counting of completions; the
        // rate climbs again from the lowest through new samples.
        m->lowPower = 0;
    } else if (state == kDeviceD3) {
        // Set before the rate is lowered: from here on the completion handler ignores samples, so
        // they cannot move the rate away from the lowest. States between D0 and D3 change nothing.
        m->lowPower = 1;
        return tptMgrSetLowestRate(m, flow);
    }
    return STATUS_SUCCESS;
}

NTSTATUS mRateScaleWowConfig(TPT_MGR_CONTEXT* m, CURRENT_FLOW* flow) { return tptMgrSetLowestRate(m, flow); }

// ---- The link-quality service's handlers on MAC type 0 ---------------------------------------

namespace {

// The cast relies on the service header being the first member of the context, so that member must
// stay in front.
LQ_MANAGER_CONTEXT* lqOf(SERVICE_HEADER* s) { return reinterpret_cast<LQ_MANAGER_CONTEXT*>(s); }

}  // namespace

NTSTATUS mLinkQualPirkaEvTxRateSelection(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(MMAC_FRAG_DESC*))
        return STATUS_WLAN_BAD_PARAMETER;
    // The payload holds a pointer to the descriptor and not the descriptor itself, hence the two
    // null checks.
    MMAC_FRAG_DESC* d = *static_cast<MMAC_FRAG_DESC**>(event->payload);
    if (d == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return mRateScaleTxRateSelection(&lqOf(service)->hostRateScale, flow, d);
}

NTSTATUS mLinkQualPirkaEvTxComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(MSCD_TX_COMPLETE))
        return STATUS_WLAN_BAD_PARAMETER;
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    // In low power completions are neither counted nor learned from, which holds the rate at its
    // lowest.
    if (c->hostRateScale.lowPower) return STATUS_SUCCESS;
    ++c->txCompleteCount;
    const auto* p = static_cast<const MSCD_TX_COMPLETE*>(event->payload);
    ULONG airTime = 0;
    BOOLEAN handled = FALSE;
    const NTSTATUS s = mRateScaleTxComplete(&c->hostRateScale, flow, p->descriptor,
                                            reinterpret_cast<const TX_RESPONSE*>(p->response),
                                            static_cast<NTSTATUS>(p->status), p->receiver, &airTime, &handled);
    // A failed rate update is only logged; the frame is finished, so its statistics are still
    // taken if it was handled.
    if (s != STATUS_SUCCESS) LOG_TRACE();
    if (handled && p->descriptor != nullptr && p->response != nullptr) {
        ULONG medium = 0;
        if (mTxRxStatTxComplete(&c->dot11Collector, c->hostRateScale.mib, reinterpret_cast<const TX_RESPONSE*>(p->response),
                                airTime, c->trafficCounters, p->descriptor, &medium) != STATUS_SUCCESS)
            LOG_TRACE();
        // Uses the medium time computed by the statistics call just above; it stays 0 if that call
        // failed.
        mSmartSnifferUpdate(c, p->descriptor, reinterpret_cast<const TX_RESPONSE*>(p->response), medium);
    }
    return STATUS_SUCCESS;
}

NTSTATUS mLinkQualPirkaEvRxOnCommandSent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(RXON_CMD))
        return STATUS_WLAN_BAD_PARAMETER;
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    const auto* rxon = static_cast<const RXON_CMD*>(event->payload);
    // An RXON without the associated filter starts a new count of completions.
    if ((rxon->filterFlags & RXON_FILTER_ASSOCIATED) == 0) c->txCompleteCount = 0;
    return mRateScaleRxOnCommandSent(&c->hostRateScale, flow, rxon);
}

NTSTATUS mLinkQualPirkaEvOidPnpSetPower(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(OID_REQUEST_BLOCK))
        return STATUS_WLAN_BAD_PARAMETER;
    return mRateScaleOidPnpSetPower(&lqOf(service)->hostRateScale, flow,
                                    static_cast<OID_REQUEST_BLOCK*>(event->payload));
}

NTSTATUS mLinkQualPirkaEvWowConfig(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return mRateScaleWowConfig(&lqOf(service)->hostRateScale, flow);
}

NTSTATUS prvmLinkQualPirkaEvNewStationAdded(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    // The length check covers the address and the key type behind it, which mTptMgrNewStationAdded
    // reads without a check of its own.
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < kNewStationKey)
        return STATUS_WLAN_BAD_PARAMETER;
    return mTptMgrNewStationAdded(&lqOf(service)->hostRateScale, flow, static_cast<const UCHAR*>(event->payload));
}
