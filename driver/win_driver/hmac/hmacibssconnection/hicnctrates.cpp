// The IBSS connection manager's rate check and merge of rates, the matching
// priority of an independent entry and the ATIM window of an IBSS.
#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacibssconnection/hicnct.h"
#include "mmac/mmacconnection/mcnctordinals.h"

namespace {

// Works out which rates this station can use in an IBSS and whether a BSS entry may be started or
// joined with them. prvhICnctUpdateMatchingPriority screens the capability field, picks band and
// modulation, asks prvhICnctGetSupportedRates and stores the verdict in the entry's policy fields.
// The rate check starts from prvOurRates and, for an entry with a nonzero timestamp, compares
// these with the entry's own rates and narrows them through prvRebase. No lock is taken here, so
// the caller holds the BSS-table lock throughout.
constexpr ULONG kBand5 = 1;
constexpr ULONG kBandAny = 2;
constexpr UCHAR kCckMask = 0x0F;
constexpr UCHAR kOfdmMandatory = 0x15;  // 6, 12, 24 Mbit/s
constexpr UCHAR kCckLow = 0x03;         // 1, 2 Mbit/s
constexpr ULONG kModulationCck = 0, kModulationOfdm = 1, kModulationAny = 2;

// Lays the four mask bytes over the word, lowest byte first on Windows: 0x00EA0F15 gives ofdmBasic
// 0x15, cckBasic 0x0F, ofdmOther 0xEA and cckOther 0.
HICNCT_RATES prvRates(ULONG word) {
    HICNCT_RATES r;
    std::memcpy(&r, &word, sizeof r);
    return r;
}
UCHAR prvOfdm(const HICNCT_RATES& r) { return static_cast<UCHAR>(r.ofdmBasic | r.ofdmOther); }
UCHAR prvCck(const HICNCT_RATES& r) { return static_cast<UCHAR>(r.cckBasic | r.cckOther); }
bool prvSame(const HICNCT_RATES& a, const HICNCT_RATES& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Our rates for the band and modulation, before the IBSS's are looked at.
HICNCT_RATES prvOurRates(HICNCT_CONTEXT* c, ULONG band, ULONG modulation) {
    ULONG word = 0;
    USHORT length = sizeof word;
    const bool associated = c->state == HMAC_ICNCT_STATE_ASSOCIATED;
    if (hmacAlPtQueryOrdinal(c->header.fp, associated ? MIB_ORD_BSS_RATES : MIB_ORD_OPERATIONAL_RATES, 0, &word,
                             &length) != STATUS_SUCCESS)
        LOG_TRACE();
    HICNCT_RATES r = prvRates(word);
    // Once associated, the basic sets come from the BSS rates and stay as they are; only before
    // that are empty basic sets filled with defaults.
    if (!associated) {
        const UCHAR ofdm = prvOfdm(r), cck = prvCck(r);
        if (band == kBand5) {
            if (r.ofdmBasic == 0) r.ofdmBasic = static_cast<UCHAR>(ofdm & kOfdmMandatory);
        } else if (modulation == kModulationOfdm) {
            if (r.ofdmBasic == 0 && r.cckBasic == 0) {
                r.ofdmBasic = static_cast<UCHAR>(ofdm & kOfdmMandatory);
                r.cckBasic = static_cast<UCHAR>(cck & kCckMask);
            }
        } else if (modulation == kModulationAny) {
            if (r.cckBasic == 0) r.cckBasic = static_cast<UCHAR>(cck & kCckLow);
        } else if (r.cckBasic == 0) {
            r.cckBasic = static_cast<UCHAR>(cck & kCckMask);
        }
        // Keeps the basic and other masks disjoint after the defaults. On 5 GHz with ofdmOther
        // 0xFF and no basic rate, ofdmBasic becomes 0x15 and ofdmOther 0xEA.
        r.ofdmOther = static_cast<UCHAR>(r.ofdmOther & ~r.ofdmBasic);
        r.cckOther = static_cast<UCHAR>(r.cckOther & ~r.cckBasic);
    }
    if (band == kBand5) {
        r.cckBasic = r.cckOther = 0;
    } else {
        r.cckBasic &= kCckMask;
        r.cckOther &= kCckMask;
        if (modulation == kModulationCck) r.ofdmBasic = r.ofdmOther = 0;
    }
    return r;
}

// Our basic sets become our rates that the IBSS has as basic; the rest of
// ours become other rates.
HICNCT_RATES prvRebase(const HICNCT_RATES& ours, const HICNCT_RATES& theirs) {
    HICNCT_RATES r{};
    // With our OFDM rates 0xFF and an IBSS basic set of 0x01, the result is basic 0x01 and other
    // 0xFE, so no rate of ours is lost.
    r.ofdmBasic = static_cast<UCHAR>(prvOfdm(ours) & theirs.ofdmBasic);
    r.cckBasic = static_cast<UCHAR>(prvCck(ours) & theirs.cckBasic);
    r.ofdmOther = static_cast<UCHAR>(prvOfdm(ours) & ~r.ofdmBasic);
    r.cckOther = static_cast<UCHAR>(prvCck(ours) & ~r.cckBasic);
    return r;
}

}  // namespace

USHORT hICnctAtimWindowOf(const HMAC_BSS_ENTRY* e) {
    const UCHAR* p = utilGetIePtrAtIeDescOffset(const_cast<IE_DESC*>(e->ieMap), utilIeSlotOfId(HICNCT_IE_ID_IBSS_PARAMS), 0);
    // A zero length counts as absent, since the octet after the header would already belong to the
    // next element.
    if (p == nullptr || p[1] == 0) return 0;
    // A 16-bit field: a one-octet element carries its low octet only.
    return static_cast<USHORT>(p[UTIL_IE_HEADER] | (p[1] >= 2 ? p[UTIL_IE_HEADER + 1] << 8 : 0));
}

NTSTATUS prvhICnctGetSupportedRates(HICNCT_CONTEXT* c, ULONG band, ULONG modulation, HMAC_BSS_ENTRY* e,
                                    HICNCT_RATES* out, BOOLEAN* changed, BOOLEAN* noOfdm) {
    if (c == nullptr || e == nullptr || out == nullptr || changed == nullptr || noOfdm == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    *changed = FALSE;
    *noOfdm = FALSE;
    const HICNCT_RATES ours = prvOurRates(c, band, modulation);
    HICNCT_RATES r = ours;
    ULONGLONG timestamp = 0;
    std::memcpy(&timestamp, e->fixedFields, sizeof timestamp);
    // A zero timestamp marks an IBSS that is not on the air yet, so there are no foreign rates to
    // fit and ours stand alone.
    if (timestamp != 0) {
        UTIL_SUPPORTED_RATES theirsRaw{};
        UCHAR unrecognised = 0;
        const NTSTATUS s = utilGetSupportedRatesOrDefaultFromTable(e->ieMap, e->key.band, &theirsRaw, &unrecognised);
        if (s != STATUS_SUCCESS) return s;
        if (unrecognised != 0 || band != e->key.band) {
            *out = HICNCT_RATES{};
            return STATUS_UNSUCCESSFUL;
        }
        const HICNCT_RATES theirs = prvRates(theirsRaw.rateSetMask);
        if (prvOfdm(theirs) == 0) *noOfdm = TRUE;
        const UCHAR ourOfdm = prvOfdm(ours), ourCck = prvCck(ours);
        // Both directions must hold: we support each of their basic rates, and they support each
        // of ours. Our cckBasic 0x0F against their CCK rates 0x03 leaves 0x0C, so the second test
        // fails.
        const bool theirBasicOurs = (theirs.ofdmBasic & ~ourOfdm) == 0 && (theirs.cckBasic & ~ourCck) == 0;
        const bool ourBasicTheirs =
            (ours.ofdmBasic & ~prvOfdm(theirs)) == 0 && (ours.cckBasic & ~prvCck(theirs)) == 0;
        const bool both = theirBasicOurs && ourBasicTheirs;
        // The IBSS we are in is never refused for a mismatch alone; our basic set shrinks to the
        // shared part and `changed` reports it. Another IBSS must fit both ways, or its rates
        // become zero.
        if (mibBssTblIsActiveKey(c->bssTable, &e->key)) {
            if (!both) r = prvRebase(ours, theirs);
            *changed = prvSame(r, ours) ? FALSE : TRUE;
        } else {
            r = both ? prvRebase(ours, theirs) : HICNCT_RATES{};
        }
    }
    *out = r;
    // An empty basic set is the refusal signal, whether it comes from a mismatch or from masks
    // that share nothing.
    return (r.ofdmBasic | r.cckBasic) == 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

bool prvhICnctUpdateMatchingPriority(HICNCT_CONTEXT* c, HMAC_BSS_ENTRY* e) {
    USHORT capability = 0;
    std::memcpy(&capability, e->fixedFields + 10, sizeof capability);
    bool matches = false;
    if ((capability & HICNCT_CAPABILITY_REFUSED) == 0) {
        ULONGLONG timestamp = 0;
        std::memcpy(&timestamp, e->fixedFields, sizeof timestamp);
        ULONG band = 0, modulation = 0;
        mibOrdTblGet(c->ordTable, timestamp != 0 ? MIB_ORD_WIRELESS_MODE_BAND : MIB_ORD_IBSS_BAND, &band);
        // The rate check refuses a band that differs from the entry's, so "any" has to become the
        // entry's own band first.
        if (timestamp != 0 && band == kBandAny) band = e->key.band;
        if (c->state == HMAC_ICNCT_STATE_ASSOCIATED) modulation = c->modulation;
        else mibOrdTblGet(c->ordTable, MIB_ORD_WIRELESS_MODE_PROTOCOL, &modulation);
        HICNCT_RATES rates{};
        BOOLEAN changed = FALSE, noOfdm = FALSE;
        matches = prvhICnctGetSupportedRates(c, band, modulation, e, &rates, &changed, &noOfdm) == STATUS_SUCCESS;
    }
    LONG& priority = e->policyMatch[HICNCT_MATCH_PRIORITY_SLOT];
    if (matches) {
        // A match returns true only if the priority was not positive before, so repeated matches
        // stay quiet.
        const bool was = priority <= 0;
        priority = 1;
        e->noMatch &= ~HICNCT_EXCLUDE_NOT_USABLE;
        return was;
    }
    // A refusal resets priority and score and sets the exclusion bit together, keeping the three
    // policy fields consistent.
    priority = 0;
    e->noMatch |= HICNCT_EXCLUDE_NOT_USABLE;
    e->policyMatch[HICNCT_MATCH_SCORE_SLOT] = HICNCT_SCORE_NONE;
    return true;
}
