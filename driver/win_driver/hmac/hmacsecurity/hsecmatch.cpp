// Security matching: the RSN, WPA and Aironet elements of every BSS parsed
// into its security record, the policy matched against it, the enabled
// algorithm lists of the operating system, and the security elements of the
// frames the station builds.
#include <cstring>

#include "common/mib/mib.h"
#include "common/mib/mibbsstbl.h"
#include "common/mib/mibvaltbl.h"
#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "hmac/hmacsecurity/hsecprv.h"
#include "mmac/mmacconnection/mcnctordinals.h"

// The body length of 20 covers version 1, a CCMP group suite, one CCMP pairwise suite, one PSK key
// management suite and the capabilities 0x003C, low byte first: 2 + 4 + 6 + 6 + 2. Any change to
// the contents has to keep that byte in step.
const UCHAR g_hSecOwnRsnIe[HSEC_OWN_RSN_BYTES] = {
    HSEC_IE_RSN, 20, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2, 0x3C, 0x00,
};

namespace {

constexpr UCHAR kOuiRsn[3] = {0x00, 0x0F, 0xAC};
constexpr UCHAR kOuiWpa[3] = {0x00, 0x50, 0xF2};
constexpr UCHAR kOuiCcx[3] = {0x00, 0x40, 0x96};
// A status distinct from success and from STATUS_NOT_SUPPORTED. It says the vendor prefix itself
// is foreign, which the parser tolerates for a group suite, where it would reject a known vendor's
// unsupported type.
constexpr NTSTATUS kOuiNotListed = 0x00010001;
constexpr ULONG kSuite = 4;
// The same value as the last two bytes of g_hSecOwnRsnIe, so association requests and the
// station's own beacons announce equal capabilities.
constexpr USHORT kRsnCapabilities = 0x003C;
constexpr UCHAR kPreAuthentication = 0x01;
constexpr ULONG kAironetFlags = 10;  // the element's eleventh byte
constexpr UCHAR kAironetMic = 0x08, kAironetPermutation = 0x10;

bool prvOui(const UCHAR* s, const UCHAR* oui) { return std::memcmp(s, oui, 3) == 0; }

// The bits of one cipher suite; a use-group suite sets *useGroup.
NTSTATUS prvCipherBits(const UCHAR* s, UCHAR* bits, bool* useGroup) {
    *bits = 0;
    // A null useGroup marks the caller as reading a group suite. Type 0 means "use the group
    // cipher" and makes no sense there, so it is refused below; only pairwise parsing passes a
    // pointer.
    if (useGroup != nullptr) *useGroup = false;
    // The WPA and RSN prefixes share their type numbers, so one switch serves both elements.
    if (prvOui(s, kOuiWpa) || prvOui(s, kOuiRsn)) {
        switch (s[3]) {
        case 0:
            if (useGroup == nullptr) return STATUS_NOT_SUPPORTED;
            *useGroup = true;
            return STATUS_SUCCESS;
        case 1: *bits = HSEC_BIT_WEP40; return STATUS_SUCCESS;
        case 2: *bits = HSEC_BIT_TKIP; return STATUS_SUCCESS;
        // Type 3 succeeds while yielding the unknown bits, so a pairwise list made up of it still
        // counts as valid. Types above 5 fail instead.
        case 3: *bits = HSEC_BITS_UNKNOWN; return STATUS_SUCCESS;
        case 4: *bits = HSEC_BIT_CCMP; return STATUS_SUCCESS;
        case 5: *bits = HSEC_BIT_WEP104; return STATUS_SUCCESS;
        default: *bits = HSEC_BITS_UNKNOWN; return STATUS_NOT_SUPPORTED;
        }
    }
    // The CCX prefix has its own numbering, which prvhSecGetCipherForAssoc reverses when the
    // association request is built: 0 for no encryption bit, 1 for both bits, 2 for CKIP alone.
    if (prvOui(s, kOuiCcx)) {
        switch (s[3]) {
        case 0: *bits = HSEC_BIT_CKIP_NONE; return STATUS_SUCCESS;
        case 1: *bits = HSEC_BIT_CKIP_BOTH; return STATUS_SUCCESS;
        case 2: *bits = HSEC_BIT_CKIP; return STATUS_SUCCESS;
        default: return STATUS_NOT_SUPPORTED;
        }
    }
    return kOuiNotListed;
}

// Type 0 succeeds with no bits, so it counts as a parsed suite but adds nothing for the matching
// to find. With the CCX prefix the type byte is not examined: every such suite means CCKM.
NTSTATUS prvAkmBits(const UCHAR* s, UCHAR* bits) {
    *bits = 0;
    if (prvOui(s, kOuiWpa) || prvOui(s, kOuiRsn)) {
        if (s[3] == 0) return STATUS_SUCCESS;
        if (s[3] == 1) return *bits = HSEC_AKM_8021X, STATUS_SUCCESS;
        if (s[3] == 2) return *bits = HSEC_AKM_PSK, STATUS_SUCCESS;
        return STATUS_NOT_SUPPORTED;
    }
    if (prvOui(s, kOuiCcx)) return *bits = HSEC_AKM_CCKM, STATUS_SUCCESS;
    return kOuiNotListed;
}

// Element fields are little-endian and may sit at odd addresses, so the value is assembled byte by
// byte.
USHORT prvU16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }

}  // namespace

// ---- Parsing --------------------------------------------------------------------------------------------------
NTSTATUS prvhSecParseRsnIe(const UCHAR* element, BSS_SECURITY_RECORD* record) {
    // Handles the RSN element and the WPA vendor element with one walk, because both have the same
    // layout after their headers. A body may end after any complete field, and each field left out
    // takes a default. Worked offsets for a 20-byte RSN body: group suite at 2, pairwise count at
    // 6, suite at 8, key management count at 12, suite at 14, capabilities at 18.
    if (element == nullptr || record == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // Parsing works on a copy, and the caller's record is written by done() alone. An early return
    // therefore leaves the record as it was, with no half-read bits in it. Starting from the
    // existing contents also keeps what the other element stored before.
    BSS_SECURITY_RECORD w;
    std::memcpy(&w, record, sizeof w);
    const bool wpa = element[0] == UTIL_IE_ID_VENDOR;
    const UCHAR* p = element + UTIL_IE_HEADER;
    ULONG n = element[1];
    if (wpa) {
        // The WPA element is a vendor element with the prefix 00-50-F2 and type 1. Skipping these
        // four bytes puts p on the version field, so that all later offsets are the same as for
        // RSN.
        if (n < 4 || !prvOui(p, kOuiWpa) || p[3] != 1) return STATUS_WLAN_BAD_REQUEST;
        p += 4;
        n -= 4;
    }
    // These refer into the working copy, so the rest of the function need not know which element
    // it is reading.
    UCHAR& pairwise = wpa ? w.wpaPairwise : w.rsnPairwise;
    UCHAR& group = wpa ? w.wpaGroup : w.rsnGroup;
    UCHAR& akm = wpa ? w.wpaAkm : w.rsnAkm;
    // The cipher assumed when the element names none: TKIP for WPA, CCMP for RSN.
    const UCHAR fallback = wpa ? HSEC_BIT_TKIP : HSEC_BIT_CCMP;
    if (n < 2) return STATUS_WLAN_BAD_REQUEST;
    // Version 0 is refused for RSN only; other version numbers are not examined.
    if (!wpa && prvU16(p) == 0) return STATUS_NOT_SUPPORTED;
    NTSTATUS last = STATUS_SUCCESS;
    // The single point where results reach the caller. It copies HSEC_PARSE_BYTES and no more, so
    // record fields past that size keep their values.
    auto done = [&](NTSTATUS s) {
        std::memcpy(record, &w, HSEC_PARSE_BYTES);
        return s;
    };
    // The body holds just the version, so group, pairwise and key management all take their
    // defaults.
    if (n == 2) {
        pairwise = fallback;
        group = fallback;
        akm = HSEC_AKM_8021X;
        return done(STATUS_SUCCESS);
    }
    if (n < 6) return STATUS_WLAN_BAD_REQUEST;
    const UCHAR* g = p + 2;
    // Remembered because prvhSecSaRsnaAssocReqFill answers a WPA element with the same vendor
    // prefix the BSS used.
    if (prvOui(g, kOuiCcx)) w.groupCcxOui = 1;
    UCHAR bits = 0;
    last = prvCipherBits(g, &bits, nullptr);
    // A foreign vendor prefix leaves the group bits at zero and parsing goes on. Any other failure
    // rejects the whole element.
    if (last != STATUS_SUCCESS && last != kOuiNotListed) {
        group = HSEC_BITS_UNKNOWN;
        return STATUS_WLAN_BAD_REQUEST;
    }
    // Bits are added, not assigned, here and in the loops below. The fields must be zero on entry,
    // which prvParseEntry ensures by clearing them first.
    group |= bits;
    // A body of 8 bytes carries a pairwise count but no suites after it; the count is then ignored
    // and the defaults apply. A body of 7 ends in the middle of the count and is refused.
    if (n == 6 || n == 8) {
        pairwise = fallback;
        akm = HSEC_AKM_8021X;
        return done(last);
    }
    if (n == 7) return STATUS_WLAN_BAD_REQUEST;
    ULONG at = 6;
    const USHORT pairs = prvU16(p + at);
    at += 2;
    if (pairs == 0) return STATUS_WLAN_BAD_REQUEST;
    bool valid = false;
    for (USHORT i = 0; i < pairs; ++i) {
        // The count comes from the frame and may be as large as 65535, so each suite is checked
        // against the bytes left. Since at never passes n, the unsigned subtraction cannot wrap.
        if (n - at < kSuite) return STATUS_WLAN_BAD_REQUEST;
        bool useGroup = false;
        last = prvCipherBits(p + at, &bits, &useGroup);
        at += kSuite;
        // Unrecognised pairwise suites are passed over, provided that at least one suite in the
        // list is recognised.
        if (last != STATUS_SUCCESS) continue;
        valid = true;
        if (useGroup) {
            // The use-group suite replaces the pairwise bits gathered so far with the group's
            // bits; suites that follow it are added on top. With a TKIP group and this one suite,
            // pairwise becomes the TKIP bit. The group suite must have been parsed before this
            // point.
            pairwise = group;
            w.useGroup = 1;
        } else {
            pairwise |= bits;
        }
    }
    if (!valid) return STATUS_WLAN_BAD_REQUEST;
    if (at == n) {
        akm = HSEC_AKM_8021X;
        return done(last);
    }
    // One byte left is half of a count, and reading it as a count would run past the element.
    if (n - at == 1) return STATUS_WLAN_BAD_REQUEST;
    const USHORT akms = prvU16(p + at);
    at += 2;
    // A count with no suites behind it is treated like a missing list, whatever the count says.
    if (at == n) {
        akm = HSEC_AKM_8021X;
        return done(last);
    }
    if (akms == 0) return STATUS_WLAN_BAD_REQUEST;
    bool anyAkm = false;
    // The walk ends at the first key management suite that is not recognised. Suites before it are
    // still written to the record, but the failure status is returned, and prvParseEntry then
    // marks the element as not parsed.
    for (USHORT i = 0; i < akms && last == STATUS_SUCCESS; ++i) {
        if (n - at < kSuite) return STATUS_WLAN_BAD_REQUEST;
        last = prvAkmBits(p + at, &bits);
        at += kSuite;
        if (last == STATUS_SUCCESS) {
            akm |= bits;
            anyAkm = true;
        }
    }
    if (!anyAkm) return STATUS_WLAN_BAD_REQUEST;
    // Pre-authentication is the lowest bit of the capabilities field, which counts only when both
    // of its bytes are present.
    if (n - at >= 2 && (p[at] & kPreAuthentication)) w.preAuthentication = 1;
    return done(last);
}

namespace {

// The group bits back to a DOT11 cipher: the highest of the low six decides.
ULONG prvGroupCipher(UCHAR bits) {
    // The tests run in order of preference, so a group with both the TKIP and the WEP40 bit gives
    // TKIP. With none of the tested bits set the answer is HSEC_CIPHER_NONE, which still has to be
    // in the policy's cipher list to match.
    if (bits & HSEC_BIT_CCMP) return HSEC_CIPHER_CCMP;
    if (bits & HSEC_BIT_TKIP) return HSEC_CIPHER_TKIP;
    if (bits & (HSEC_BIT_CKIP | HSEC_BIT_CKIP_NONE)) return HSEC_CIPHER_CKIP;
    if (bits & HSEC_BIT_WEP104) return HSEC_CIPHER_WEP104;
    if (bits & HSEC_BIT_WEP40) return HSEC_CIPHER_WEP40;
    return HSEC_CIPHER_NONE;
}

// The first element of a slot, or null when the slot is empty.
const UCHAR* prvFirst(HMAC_BSS_ENTRY* e, ULONG slot) {
    const IE_DESC_NODE* n = e->ieMap[slot].head;
    return n != nullptr ? n->ie : nullptr;
}

// The entry's security bytes 0..17 from its elements.
void prvParseEntry(HMAC_BSS_ENTRY* e, BSS_SECURITY_RECORD* s) {
    // The parser ORs its bits in, so without this clearing a BSS that changed its ciphers would
    // keep the old ones as well.
    std::memset(s, 0, HSEC_PARSE_BYTES);
    if (const UCHAR* rsn = prvFirst(e, UTIL_IE_SLOT_RSN)) {
        // Present and parsed are separate facts. An element that fails to parse leaves present at
        // 1 and parsed at 0: the RSNA matching then refuses it, and the WEP matching does not
        // consult its group cipher.
        s->rsnParsed = 1;
        if (prvhSecParseRsnIe(rsn, s) != STATUS_SUCCESS) s->rsnParsed = 0;
        s->rsnPresent = 1;
    }
    // Vendor elements are told apart by prefix and type. The first one with the WPA prefix and
    // type 1 is used, and the loop ends there even if it failed to parse.
    for (const IE_DESC_NODE* n = e->ieMap[UTIL_IE_SLOT_WPA].head; n != nullptr; n = n->next) {
        const UCHAR* v = n->ie;
        if (v == nullptr || v[1] < 4 || !prvOui(v + 2, kOuiWpa) || v[5] != 1) continue;
        s->wpaParsed = 1;
        if (prvhSecParseRsnIe(v, s) != STATUS_SUCCESS) s->wpaParsed = 0;
        s->wpaPresent = 1;
        break;
    }
    // The length test makes sure the flags byte at offset 10 lies inside the element, which takes
    // a body of at least 9 bytes after the two header bytes.
    if (const UCHAR* a = prvFirst(e, UTIL_IE_SLOT_AIRONET); a != nullptr && s->ckipFeatures == 0 &&
                                                            a[1] + UTIL_IE_HEADER > kAironetFlags) {
        if (a[kAironetFlags] & kAironetMic) s->ckipFeatures |= HSEC_CKIP_MIC;
        if (a[kAironetFlags] & kAironetPermutation) s->ckipFeatures |= HSEC_CKIP_PERMUTATION;
        s->ckipCopy = s->ckipFeatures;
    }
    s->privacy = (prvhSecCapability(e) & HSEC_CAPABILITY_PRIVACY) ? 1 : 0;
    s->wpsPresent = e->ieMap[UTIL_IE_SLOT_WPS].count != 0 ? 1 : 0;
}

bool prvInList(const CONNECTION_POLICY* p, ULONG cipher) {
    // The count is clamped so that a count above the array size cannot take the loop past the
    // list.
    const ULONG n = p->cipherCount <= POLICY_MAX_CIPHERS ? p->cipherCount : POLICY_MAX_CIPHERS;
    for (ULONG i = 0; i < n; ++i)
        if (p->cipherList[i] == cipher) return true;
    return false;
}

// Chooses the WPA or the RSN element, then requires the key management suite, the unicast cipher
// and the group cipher to fit the policy, in that order. *multicast is written only on success,
// while *rsnUsed may already be set when a later test fails.
bool prvhSecVerifyRsnaMatching(HSEC_CONTEXT* c, const CONNECTION_POLICY* p, ULONG working, BSS_SECURITY_RECORD* s,
                               ULONG* multicast, UCHAR* rsnUsed) {
    const ULONG unicast = p->unicastCipher;
    if (!s->privacy &&
        !(c->bDot11ExcludeUnencrypted != 1 && c->ccx.bMixedCellsEnabled && unicast == HSEC_CIPHER_CKIP))
        return false;
    UCHAR pairwise = 0, group = 0, akm = 0;
    const ULONG type = p->authMode;
    // The WPA element serves the two WPA modes, and also CCKM when no RSN element was parsed. In
    // other CCKM cases the RSN element is taken.
    if (type == HSEC_AUTH_WPA || type == HSEC_AUTH_WPA_PSK ||
        (working == HSEC_AUTH_CCKM && (!s->rsnPresent || !s->rsnParsed))) {
        if (!s->wpaPresent || !s->wpaParsed) return false;
        pairwise = s->wpaPairwise, group = s->wpaGroup, akm = s->wpaAkm;
        *rsnUsed = 0;
    } else if (type == HSEC_AUTH_RSNA || type == HSEC_AUTH_RSNA_PSK || working == HSEC_AUTH_CCKM) {
        if (!s->rsnPresent || !s->rsnParsed) return false;
        pairwise = s->rsnPairwise, group = s->rsnGroup, akm = s->rsnAkm;
        *rsnUsed = 1;
    } else {
        return false;
    }
    // When CCKM was chosen as the working type, its bit alone decides and the policy's own mode is
    // not looked at.
    if (working == HSEC_AUTH_CCKM) {
        if (!(akm & HSEC_AKM_CCKM)) return false;
    } else if (type == HSEC_AUTH_WPA || type == HSEC_AUTH_RSNA) {
        if (!(akm & HSEC_AKM_8021X)) return false;
    } else if (!(akm & HSEC_AKM_PSK)) {
        return false;
    }
    if (!hSecIsKnownDot11CipherAlgo(unicast)) return false;
    // Zero pairwise bits mean that the element gave nothing to compare, so the comparison is
    // passed over. For a WEP policy either key length at the BSS will do.
    if (pairwise != 0) {
        if (prvhSecIsWep(unicast) && !(pairwise & HSEC_BITS_WEP)) return false;
        if (unicast == HSEC_CIPHER_TKIP && !(pairwise & HSEC_BIT_TKIP)) return false;
        if (unicast == HSEC_CIPHER_CCMP && !(pairwise & HSEC_BIT_CCMP)) return false;
        if (unicast == HSEC_CIPHER_NONE) return false;
    }
    // With the use-group suite, unicast traffic runs under the group cipher. That is accepted only
    // where the use-group setting has been turned on.
    if (s->useGroup && !c->bUnicastUseGroupEnabled) return false;
    // A TKIP policy refuses a BSS whose group cipher is CCMP. If the BSS also uses the group
    // cipher for unicast, the group must itself be TKIP, or the station would have no TKIP to use.
    if (unicast == HSEC_CIPHER_TKIP) {
        if (group & HSEC_BIT_CCMP) return false;
        if (s->useGroup && !(group & HSEC_BIT_TKIP)) return false;
    }
    if (unicast == HSEC_CIPHER_CCMP && s->useGroup && (group & HSEC_BIT_CCMP)) return false;
    const ULONG g = prvGroupCipher(group);
    // The group cipher the BSS imposes has to be one the policy allows. It becomes the multicast
    // cipher of the match.
    if (!prvInList(p, g)) return false;
    *multicast = g;
    return true;
}

// Matching for policies without WPA or RSN key management. It relies on the privacy bit, the
// presence of the WPS element, and the group cipher of any WPA or RSN element found.
bool prvhSecVerifyWepMatching(HSEC_CONTEXT* c, const CONNECTION_POLICY* p, const BSS_SECURITY_RECORD* s) {
    switch (p->unicastCipher) {
    // An unencrypted policy refuses a BSS that demands privacy, unless that BSS carries the WPS
    // element.
    case HSEC_CIPHER_NONE: return !(s->privacy && !s->wpsPresent);
    case HSEC_CIPHER_OPEN_NONE: return true;
    case HSEC_CIPHER_CKIP:
        if (!(s->ckipFeatures & HSEC_BIT_CKIP_BOTH)) return false;
        [[fallthrough]];
    case HSEC_CIPHER_WEP40:
    case HSEC_CIPHER_WEP104:
    case HSEC_CIPHER_WEP:
        if (s->wpsPresent) return true;
        // A BSS without the privacy bit can match a WEP policy only in a mixed cell, and only
        // while unencrypted frames are not excluded.
        if (!s->privacy) return c->ccx.bMixedCellsEnabled && c->bDot11ExcludeUnencrypted != 1;
        // A BSS that also announces RSN or WPA is usable with WEP only if its group cipher is WEP.
        // The RSN element is asked first, and the WPA element only when no RSN element was parsed.
        if (s->rsnPresent && s->rsnParsed) return (s->rsnGroup & HSEC_BITS_WEP) != 0;
        if (s->wpaPresent && s->wpaParsed) return (s->wpaGroup & HSEC_BITS_WEP) != 0;
        return true;
    default: LOG_TRACE(); return false;
    }
}

}  // namespace

namespace {
template <size_t N>
bool prvAny(ULONG v, const ULONG (&l)[N]) {
    for (ULONG x : l)
        if (x == v) return true;
    return false;
}
constexpr ULONG kIbssCiphers[] = {0, 1, 5, 0x101, 4};
constexpr ULONG kOpenCiphers[] = {0, 1, 5, 0x101, HSEC_CIPHER_CKIP, HSEC_CIPHER_OPEN_NONE};
constexpr ULONG kSharedCiphers[] = {0, 1, 5, 0x101, HSEC_CIPHER_CKIP};
constexpr ULONG kRsnaCiphers[] = {2, 4, HSEC_CIPHER_CKIP};
}  // namespace

// Checks that mode, authentication and cipher can go together, without looking at any BSS. An
// independent network allows open, shared key and RSNA with a pre-shared key, all with one cipher
// set; infrastructure and fixed-peer modes have a set for each kind of authentication.
bool prvhSecIsValidPolicy(const CONNECTION_POLICY* p) {
    const ULONG u = p->unicastCipher;
    if (p->infrastructureMode == POLICY_MODE_INDEPENDENT) {
        if (p->authMode != HSEC_AUTH_OPEN && p->authMode != HSEC_AUTH_SHARED_KEY && p->authMode != HSEC_AUTH_RSNA_PSK)
            return false;
        return prvAny(u, kIbssCiphers);
    }
    if (p->infrastructureMode != POLICY_MODE_INFRASTRUCTURE && p->infrastructureMode != POLICY_MODE_FIXED_PEER)
        return false;
    switch (p->authMode) {
    case HSEC_AUTH_OPEN: return prvAny(u, kOpenCiphers);
    case HSEC_AUTH_SHARED_KEY: return prvAny(u, kSharedCiphers);
    case HSEC_AUTH_WPA:
    case HSEC_AUTH_WPA_PSK:
    case HSEC_AUTH_RSNA:
    case HSEC_AUTH_RSNA_PSK: return prvAny(u, kRsnaCiphers);
    default: return false;
    }
}

// Returns 0 for a match and -1 for none, and leaves the outcome in the record and the entry either
// way. It writes to both, so the table's write lock has to be held, as both callers do.
LONG prvhSecVerifyPolicyMatching(HSEC_CONTEXT* c, const CONNECTION_POLICY* p, HMAC_BSS_ENTRY* e,
                                 BSS_SECURITY_RECORD* s) {
    ULONG working = p->authMode;
    // CCKM takes the place of the policy's mode when it is enabled and either element of the BSS
    // offers it.
    if (c->ccx.bCckmEnabled == 1 && ((s->wpaAkm | s->rsnAkm) & HSEC_AKM_CCKM)) working = HSEC_AUTH_CCKM;
    // The multicast cipher starts out equal to the unicast one. Only the RSNA matching replaces
    // it, so a WEP or open match keeps the same cipher for both.
    ULONG unicast = p->unicastCipher, multicast = p->unicastCipher;
    UCHAR rsnUsed = 0;
    LONG result = 0;
    // A fixed peer is not measured against its elements, but the HT and TKIP tests below still
    // apply to it.
    if (p->infrastructureMode != POLICY_MODE_FIXED_PEER) {
        const ULONG t = p->authMode;
        const bool rsna = t == HSEC_AUTH_WPA || t == HSEC_AUTH_WPA_PSK || t == HSEC_AUTH_RSNA ||
                          t == HSEC_AUTH_RSNA_PSK || working == HSEC_AUTH_CCKM;
        const bool ok = rsna ? prvhSecVerifyRsnaMatching(c, p, working, s, &multicast, &rsnUsed) : prvhSecVerifyWepMatching(c, p, s);
        if (!ok) result = -1;
    }
    // HT rates are mandatory at this BSS while the last match chose a cipher
    // HT may not use.
    ULONG ht = 0;
    USHORT length = sizeof ht;
    if (result == 0 && e->htPresent && e->unicastCipher != HSEC_CIPHER_NONE && e->unicastCipher != HSEC_CIPHER_CCMP &&
        hmacAlPtQueryOrdinal(c->header.fp, MIB_ORD_HT_MODE, 0, &ht, &length) == STATUS_SUCCESS && ht == 1) {
        UCHAR mandatory = 0;
        if (const UCHAR* rates = prvFirst(e, UTIL_IE_SLOT_SUPPORTED_RATES);
            rates != nullptr && utilIsMandatoryHtRates(rates, &mandatory) == STATUS_SUCCESS && mandatory)
            result = -1;
    }
    // While TKIP countermeasures block, no BSS that would use TKIP for unicast or multicast may
    // match. The context lock is taken here inside the table lock, so code that holds the context
    // lock must not go on to acquire the table lock.
    if (unicast == HSEC_CIPHER_TKIP || multicast == HSEC_CIPHER_TKIP) {
        s->tkipBlocked = 0;
        hSecLock(c);
        const bool blocking = c->tkipCntMeasure.bBlockingActive == 1;
        hSecUnlock(c);
        if (blocking) {
            s->tkipBlocked = 1;
            result = -1;
        }
    }
    // Recorded for refused BSSs too. prvhSecSaRsnaAssocReqFill later builds its element from these
    // values, so it announces what the matching settled on.
    s->authType = working;
    s->unicastCipher = unicast;
    s->multicastCipher = multicast;
    s->matchEvaluated = 1;
    s->rsnUsed = rsnUsed;
    s->reserved34[0] = s->reserved34[1] = 0;
    e->unicastCipher = static_cast<UCHAR>(unicast);
    return result;
}

namespace {
void prvRecordVerdict(HMAC_BSS_ENTRY* e, bool match) {
    // noMatch holds one bit for each reason, and a BSS can be refused for several at once. Only
    // the security bit is changed here. A refusal also lowers the priority to rejected; a match
    // does not raise it again.
    if (match) {
        e->noMatch &= ~matchingBit(MATCHING_SECURITY);
    } else {
        e->noMatch |= matchingBit(MATCHING_SECURITY);
        hPolicyMatchBlock(e)->priority = HPOLICY_PRIORITY_REJECTED;
    }
}
}  // namespace

HSEC_HANDLER(hSecHandleEvtBssEntryChanged) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(MIB_BSS_KEY))
        return STATUS_WLAN_BAD_PARAMETER;
    HSEC_CONTEXT* c = prvhSecContext(service);
    CONNECTION_POLICY p;
    // The policy is fetched before the table lock is taken.
    const bool policy = hSecGetActivePolicy(c, &p) == STATUS_SUCCESS;
    MIB_LOCK_SET set;
    HMAC_BSS_ENTRY* e = nullptr;
    BSS_SECURITY_RECORD* s = nullptr;
    // On success the entry and its record come back with the table locked for writing, and the
    // release at the end undoes that. A BSS that cannot be looked up is no error for this event.
    if (hSecLockGetBSSEntry(c, static_cast<const MIB_BSS_KEY*>(event->payload), 0, 0, &set, &e, &s) != STATUS_SUCCESS)
        return STATUS_SUCCESS;
    prvParseEntry(e, s);
    // The elements are parsed whatever the policy, but the verdict is touched only for a policy
    // whose flags are zero. The validity test comes first, so an unusable combination refuses the
    // BSS without matching it.
    if (policy && p.flags == 0)
        prvRecordVerdict(e, prvhSecIsValidPolicy(&p) && prvhSecVerifyPolicyMatching(c, &p, e, s) == 0);
    imibReleaseTblLock(c->pMib, &set, MIB_ACCESS_WRITE, __func__);
    return STATUS_SUCCESS;
}

namespace {
// Every BSS record under the BSS table's lock, with its entry and security
// record; the walk stops at the first record whose fields cannot be read.
template <typename F>
NTSTATUS prvForEachBss(HSEC_CONTEXT* c, F f) {
    // The callback runs with the table locked for writing, so it may change the entry and the
    // record but must not take the table lock itself.
    MIB_LOCK_SET set{};
    set.bssTbl = c->pBssTbl;
    if (imibAquireTblLock(c->pMib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    MIB_RECORD_ITERATOR* it = nullptr;
    if (mibBssTblGetAllRecords(c->pBssTbl, 0, MIB_BSS_PORT_DEFAULT, &it, PoolTag("_S08")) == STATUS_SUCCESS &&
        it != nullptr) {
        PVOID record = nullptr;
        for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS;
             m = mibRecordIteratorMoveNext(it, &record)) {
            PVOID a = nullptr, b = nullptr;
            // Leaving the loop here still reaches the iterator's release and the unlock below, and
            // the walk reports success for the records already handled.
            if (mibBssTblGetFld(c->pBssTbl, MIB_BSS_FLD_POLICY, record, &a) != STATUS_SUCCESS ||
                mibBssTblGetFld(c->pBssTbl, MIB_BSS_FLD_SECURITY, record, &b) != STATUS_SUCCESS || a == nullptr ||
                b == nullptr)
                break;
            f(static_cast<HMAC_BSS_ENTRY*>(a), static_cast<BSS_SECURITY_RECORD*>(b));
        }
        mibRecordIteratorFree(it);
    }
    imibReleaseTblLock(c->pMib, &set, MIB_ACCESS_WRITE, __func__);
    return STATUS_SUCCESS;
}
}  // namespace

// Without an active and valid policy each BSS walked is marked as refused. If the table lock
// cannot be had, the function returns before any SA event is sent. SA_EVENT_INVALID asks for the
// matching alone.
NTSTATUS hSecUpdatePolicyMatchingForAll(CURRENT_FLOW* flow, HSEC_CONTEXT* c, ULONG saEvent, PVOID extra) {
    CONNECTION_POLICY p;
    const bool valid = hSecGetActivePolicy(c, &p) == STATUS_SUCCESS && prvhSecIsValidPolicy(&p);
    const NTSTATUS walked = prvForEachBss(c, [&](HMAC_BSS_ENTRY* e, BSS_SECURITY_RECORD* s) {
        prvRecordVerdict(e, valid && prvhSecVerifyPolicyMatching(c, &p, e, s) == 0);
    });
    if (walked != STATUS_SUCCESS) return walked;
    // The SA events outside the walk: their handlers leave the table.
    return saEvent != SA_EVENT_INVALID ? hSecDispatchAll(c, flow, saEvent, extra) : STATUS_SUCCESS;
}

HSEC_HANDLER(hSecHandleEvtPolicyUpdated) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return hSecUpdatePolicyMatchingForAll(flow, prvhSecContext(service), SA_EVENT_POLICY_UPDATED, nullptr);
}

// ---- Mapping and known ciphers ---------------------------------------------------------------------------------
BOOLEAN hSecIsKnownDot11CipherAlgo(ULONG cipher) {
    switch (cipher) {
    case HSEC_CIPHER_NONE:
    case HSEC_CIPHER_WEP40:
    case HSEC_CIPHER_TKIP:
    case HSEC_CIPHER_CCMP:
    case HSEC_CIPHER_WEP104:
    case HSEC_CIPHER_WEP: return TRUE;
    default: return FALSE;
    }
}

NTSTATUS Dot11AuthAlgorithmToZelvoAuthenticationType(ULONG algorithm, ULONG* type) {
    // Indexed by the DOT11 algorithm: 1 gives 0, 2 gives 1, and 3, 4, 6 and 7 map to themselves.
    // Algorithm 5 shares type 4, so converting back yields 4. Entry 0 is filler, since the range
    // test keeps 0 out.
    static constexpr ULONG kTypes[8] = {0xFFFFFFFF, 0, 1, 3, 4, 4, 6, 7};
    if (type == nullptr) return STATUS_UNSUCCESSFUL;
    if (algorithm >= 1 && algorithm <= 7) return *type = kTypes[algorithm], STATUS_SUCCESS;
    if (algorithm == HSEC_DOT11_AUTH_CCKM) return *type = HSEC_AUTH_CCKM, STATUS_SUCCESS;
    if (algorithm == HSEC_DOT11_AUTH_OPEN_NONE) return *type = HSEC_AUTH_OPEN, STATUS_SUCCESS;
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS ZelvoAuthenticationTypeToDot11AuthAlgorithm(ULONG type, ULONG* algorithm) {
    // Type 2 has no DOT11 counterpart. Types 0 and 1 become 1 and 2; the rest up to 7 keep their
    // number.
    if (algorithm == nullptr || type == 2 || type > 7) return STATUS_UNSUCCESSFUL;
    *algorithm = type == 0 ? 1 : type == 1 ? 2 : type;
    return STATUS_SUCCESS;
}

// ---- The algorithm lists ---------------------------------------------------------------------------------------
namespace {

// Borrowed pointers into the constant tables below, so it can be copied freely and owns nothing.
// Each pair is an authentication algorithm followed by a unicast cipher allowed with it.
struct SUPPORTED {
    const ULONG* auth;
    ULONG authCount;
    const ULONG* multicast;
    ULONG multicastCount;
    const ULONG (*pairs)[2];
    ULONG pairCount;
};
constexpr ULONG kAuthInfra[] = {1, 2, 3, 4, 6, 7, HSEC_DOT11_AUTH_OPEN_NONE};
constexpr ULONG kAuthIbss[] = {1, 2, 7};
constexpr ULONG kMcastInfra[] = {4, 0, 1, 5, 0x101, 2};
constexpr ULONG kMcastIbss[] = {4, 0, 1, 5, 0x101};
constexpr ULONG kPairsInfra[][2] = {{1, 0}, {1, 1}, {1, 5}, {1, 0x101}, {2, 1}, {2, 5}, {2, 0x101}, {3, 2},
                                    {3, 4}, {4, 2}, {4, 4}, {6, 2},     {6, 4}, {7, 2}, {7, 4},     {1, HSEC_CIPHER_CKIP_PAIR}};
constexpr ULONG kPairsIbss[][2] = {{1, 0}, {1, 1}, {1, 5}, {1, 0x101}, {2, 1}, {2, 5}, {2, 0x101}, {7, 4}};
template <typename T, size_t N>
constexpr ULONG prvCount(const T (&)[N]) {
    return static_cast<ULONG>(N);
}
SUPPORTED prvSupported(ULONG bssType) {
    // Every BSS type other than independent gets the infrastructure tables. They differ in
    // substance: algorithm 7 allows ciphers 2 and 4 there, but only 4 in an independent network.
    if (bssType == dot11_BSS_type_independent)
        return {kAuthIbss, prvCount(kAuthIbss), kMcastIbss, prvCount(kMcastIbss), kPairsIbss, prvCount(kPairsIbss)};
    return {kAuthInfra, prvCount(kAuthInfra), kMcastInfra, prvCount(kMcastInfra), kPairsInfra, prvCount(kPairsInfra)};
}

// The Native 802.11 list layout.
struct LIST_HEAD {
    NDIS_OBJECT_HEADER header;
    ULONG count;
    ULONG total;
};
// prvWriteList copies this struct out as raw bytes, and the setters read fields by its offsets, so
// padding or a changed member would break the list layout.
static_assert(sizeof(LIST_HEAD) == HSEC_LIST_HEAD);

// The caller provides the room; nothing is checked here. The size is 12 bytes of header and 4 for
// each entry, so six ciphers take 36 bytes, which is also the return value.
ULONG prvWriteList(UCHAR* out, const ULONG* entries, ULONG count) {
    const LIST_HEAD h{{HSEC_LIST_TYPE, 1, HSEC_LIST_SIZE}, count, count};
    std::memcpy(out, &h, sizeof h);
    std::memcpy(out + sizeof h, entries, count * sizeof(ULONG));
    return sizeof h + count * sizeof(ULONG);
}

// The lists as the accumulate event hands them on (flow memory).
NTSTATUS prvAccumulate(HSEC_CONTEXT* c, CURRENT_FLOW* flow, bool auth, bool unicast, bool multicast) {
    // Each of the three lists gets a region large enough for the longest one, so their positions
    // in the buffer are fixed.
    constexpr ULONG kRoom = HSEC_LIST_HEAD + HSEC_MAX_MULTICAST * sizeof(ULONG);
    auto* lists = static_cast<AUTH_CIPHER_LISTS*>(cfAllocate(flow, sizeof(AUTH_CIPHER_LISTS)));
    auto* buffer = static_cast<UCHAR*>(cfAllocate(flow, 3 * kRoom));
    if (lists == nullptr || buffer == nullptr) return STATUS_UNSUCCESSFUL;
    *lists = AUTH_CIPHER_LISTS{};
    // The lists are copied under the lock and the lock is released before the event starts, so the
    // event's handlers work on a consistent snapshot and do not run under it. Lists that were not
    // asked for stay null.
    hSecLock(c);
    if (auth) {
        prvWriteList(buffer, &c->authList, 1);
        lists->authentication = buffer;
    }
    if (unicast) {
        prvWriteList(buffer + kRoom, c->unicastList.entries, c->unicastList.count);
        lists->unicast = buffer + kRoom;
    }
    if (multicast) {
        prvWriteList(buffer + 2 * kRoom, c->multicastList.entries, c->multicastList.count);
        lists->multicast = buffer + 2 * kRoom;
    }
    hSecUnlock(c);
    return fpStartFlowWithEvent(c->header.fp, HMAC_EV_ACCUMULATE_AUTH_CIPHER_ALGO_LIST, FP_EVENT_SYNC, lists,
                                sizeof *lists);
}

NTSTATUS prvDefaultUnicast(ULONG bssType, ULONG algorithm, ULONG* cipher) {
    // On failure *cipher is left alone. prvhSecSetDefaults ignores the status and depends on this,
    // having preset CCMP.
    const bool ibss = bssType == dot11_BSS_type_independent;
    if (algorithm == 1 || algorithm == 2 || (!ibss && algorithm == HSEC_DOT11_AUTH_OPEN_NONE))
        return *cipher = HSEC_CIPHER_WEP, STATUS_SUCCESS;
    if (algorithm == 7 || (!ibss && (algorithm == 3 || algorithm == 4 || algorithm == 6)))
        return *cipher = HSEC_CIPHER_CCMP, STATUS_SUCCESS;
    return STATUS_UNSUCCESSFUL;
}

void prvDefaultLists(HSEC_CONTEXT* c, ULONG unicast) {
    // The caller holds the context lock. The unicast list shrinks to the one given cipher, while
    // the multicast list takes all that the BSS type supports: six for infrastructure, five for an
    // independent network.
    const SUPPORTED s = prvSupported(c->eBssType);
    c->unicastList = {1, {unicast}};
    c->multicastList.count = s.multicastCount;
    std::memcpy(c->multicastList.entries, s.multicast, s.multicastCount * sizeof(ULONG));
}

bool prvListHeaderOk(const UCHAR* b) {
    NDIS_OBJECT_HEADER h;
    std::memcpy(&h, b, sizeof h);
    // A larger size and any nonzero revision are accepted, so a caller with a newer and longer
    // header still passes.
    return h.Type == HSEC_LIST_TYPE && h.Revision != 0 && h.Size >= HSEC_LIST_SIZE;
}

}  // namespace

void prvhSecSetDefaults(HSEC_CONTEXT* c, CURRENT_FLOW* flow) {
    const ULONG algorithm = c->eBssType == dot11_BSS_type_independent ? HSEC_DOT11_AUTH_RSNA_PSK : HSEC_DOT11_AUTH_RSNA;
    hSecLock(c);
    c->authList = algorithm;
    // The algorithm can be stored as a type directly, because the mapping leaves RSNA (6) and RSNA
    // with a pre-shared key (7) unchanged.
    c->lastAuthType = algorithm;
    c->fakeOpenNone.osAuthType = algorithm;
    ULONG unicast = HSEC_CIPHER_CCMP;
    prvDefaultUnicast(c->eBssType, algorithm, &unicast);
    prvDefaultLists(c, unicast);
    c->fakeOpenNone.osUnicastCipher = unicast;
    c->fakeOpenNone.osMulticastList = c->multicastList;
    c->ulDefaultKeyId = 0;
    hSecUnlock(c);
    // This comes after the unlock because prvAccumulate takes the same lock itself.
    prvAccumulate(c, flow, true, true, true);
}

NTSTATUS prvhSecSetEnabledAuthenticationAlgorithmList(HSEC_CONTEXT* c, CURRENT_FLOW* flow, UCHAR* b, ULONG length,
                                                      ULONG* read) {
    if (!prvListHeaderOk(b)) return STATUS_WLAN_BAD_REQUEST;
    ULONG count = 0, algorithm = 0;
    std::memcpy(&count, b + offsetof(LIST_HEAD, count), sizeof count);
    if (count == 0 || length < HSEC_LIST_HEAD + sizeof(ULONG)) return STATUS_WLAN_BAD_REQUEST;
    UTIL_ASSERT(count == 1);
    std::memcpy(&algorithm, b + HSEC_LIST_HEAD, sizeof algorithm);
    // The count is compared by division, so a huge count cannot overflow the product. With one
    // entry in 16 bytes, (16 - 12) / 4 = 1 and 16 bytes are consumed; a count beyond the buffer
    // consumes the whole length.
    const ULONG consumed = count <= (length - HSEC_LIST_HEAD) / sizeof(ULONG) ? HSEC_LIST_HEAD + 4 * count : length;
    const SUPPORTED s = prvSupported(c->eBssType);
    bool supported = false;
    for (ULONG i = 0; i < s.authCount; ++i) supported |= s.auth[i] == algorithm;
    if (!supported) return STATUS_WLAN_BAD_REQUEST;
    ULONG type = 0;
    const NTSTATUS m = Dot11AuthAlgorithmToZelvoAuthenticationType(algorithm, &type);
    if (m != STATUS_SUCCESS) return m;
    ULONG used = algorithm;
    // In the fake open-none state the system's choice is only remembered, for later queries, while
    // the actual type takes effect. The caller's buffer is rewritten to show the one algorithm
    // really used.
    if (c->fakeOpenNone.FakeOpenNoneEnabled == 1) {
        c->fakeOpenNone.osAuthType = type;
        type = c->fakeOpenNone.actualAuthType;
        if (ZelvoAuthenticationTypeToDot11AuthAlgorithm(type, &used) != STATUS_SUCCESS) used = algorithm;
        const ULONG one = 1;
        std::memcpy(b + offsetof(LIST_HEAD, count), &one, sizeof one);
        std::memcpy(b + HSEC_LIST_HEAD, &used, sizeof used);
    }
    ULONG unicast = HSEC_CIPHER_CCMP;
    if (prvDefaultUnicast(c->eBssType, used, &unicast) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    hSecLock(c);
    c->lastAuthType = type;
    c->authList = used;
    // A new authentication algorithm resets both cipher lists to its defaults, so ciphers have to
    // be set after the algorithm, not before.
    prvDefaultLists(c, unicast);
    hSecUnlock(c);
    *read = consumed;
    return prvAccumulate(c, flow, true, true, true);
}

// Whether some requested cipher is supported for the BSS type (with the last
// authentication type, for a unicast list), or is the open-none value.
bool prvhSecCheckCipherAlgorithmList(HSEC_CONTEXT* c, const ULONG* entries, ULONG count, bool unicast) {
    // One supported entry is enough for the whole list to pass. If the last authentication type
    // has no DOT11 value, auth stays 0, which no pair contains, and then only the open-none cipher
    // is accepted.
    const SUPPORTED s = prvSupported(c->eBssType);
    bool supported = false;
    for (ULONG i = 0; i < count && !supported; ++i) {
        if (entries[i] == HSEC_CIPHER_OPEN_NONE) supported = true;
        if (unicast) {
            ULONG auth = 0;
            ZelvoAuthenticationTypeToDot11AuthAlgorithm(c->lastAuthType, &auth);
            for (ULONG k = 0; k < s.pairCount; ++k) supported |= s.pairs[k][0] == auth && s.pairs[k][1] == entries[i];
        } else {
            for (ULONG k = 0; k < s.multicastCount; ++k) supported |= s.multicast[k] == entries[i];
        }
    }
    return supported;
}

NTSTATUS prvhSecSetEnabledCipherAlgorithmList(HSEC_CONTEXT* c, CURRENT_FLOW* flow, UCHAR* b, ULONG length,
                                              ULONG* read, bool unicast) {
    if (!prvListHeaderOk(b)) return STATUS_WLAN_BAD_REQUEST;
    ULONG count = 0;
    std::memcpy(&count, b + offsetof(LIST_HEAD, count), sizeof count);
    // A unicast list holds exactly one cipher. The upper bound for multicast also keeps the copy
    // below inside entries.
    if (count == 0 || (unicast && count > 1) || (!unicast && count > HSEC_MAX_MULTICAST)) return STATUS_WLAN_BAD_REQUEST;
    // The entries must be in the buffer.
    if (length < HSEC_LIST_HEAD + count * sizeof(ULONG)) return STATUS_WLAN_LENGTH_MISMATCH;
    // Zero-filled because the whole array is copied into the context later, unused places
    // included.
    ULONG entries[HSEC_MAX_MULTICAST] = {};
    std::memcpy(entries, b + HSEC_LIST_HEAD, count * sizeof(ULONG));
    // The lock covers the check as well as the change, since the check reads lastAuthType, which
    // must not change before the list is stored.
    hSecLock(c);
    const bool supported = prvhSecCheckCipherAlgorithmList(c, entries, count, unicast);
    const bool fake = c->fakeOpenNone.FakeOpenNoneEnabled == 1;
    if (!supported && !fake) {
        hSecUnlock(c);
        return STATUS_WLAN_BAD_REQUEST;
    }
    // As with authentication, the system's list is kept for its queries and the actual cipher is
    // used instead. Count drops to 1, so the byte count reported at the end describes the
    // rewritten list, not the one received.
    if (fake) {
        const ULONG actual = unicast ? c->fakeOpenNone.actualUnicastCipher : c->fakeOpenNone.actualMulticastCipher;
        if (unicast) {
            c->fakeOpenNone.osUnicastCipher = entries[0];
        } else {
            c->fakeOpenNone.osMulticastList.count = count;
            std::memcpy(c->fakeOpenNone.osMulticastList.entries, entries, sizeof entries);
        }
        count = 1;
        entries[0] = actual;
        std::memcpy(b + offsetof(LIST_HEAD, count), &count, sizeof count);
        std::memcpy(b + HSEC_LIST_HEAD, &actual, sizeof actual);
    }
    HSEC_CIPHER_LIST& list = unicast ? c->unicastList : c->multicastList;
    list.count = count;
    std::memcpy(list.entries, entries, sizeof entries);
    // Keeps hSecHandleEvtDesiredSsidList from replacing this choice with the application's cipher.
    if (unicast) c->unicastSetByOs = 1;
    hSecUnlock(c);
    *read = HSEC_LIST_HEAD + count * sizeof(ULONG);
    return prvAccumulate(c, flow, false, unicast, !unicast);
}

namespace {

// 61, 62, 63: a query answers one list, a set replaces it.
NTSTATUS prvListOid(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event, ULONG id) {
    // Shared by the three list requests; id selects the list. A query copies under the lock and
    // writes the caller's buffer after releasing it.
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    OID_REQUEST_BLOCK* r = hSecOidRequest(event, id);
    if (r == nullptr) return STATUS_UNSUCCESSFUL;
    HSEC_CONTEXT* c = prvhSecContext(service);
    const bool get = adlIsGet(r->requestType);
    if (!get && !adlIsSet(r->requestType)) return STATUS_UNSUCCESSFUL;
    if (r->buffer == nullptr || r->length < HSEC_LIST_SIZE)
        return hSecOidComplete(r, get ? STATUS_BUFFER_OVERFLOW : STATUS_WLAN_LENGTH_MISMATCH, 0, HSEC_LIST_SIZE);
    auto* b = static_cast<UCHAR*>(r->buffer);
    if (get) {
        ULONG entries[HSEC_MAX_MULTICAST] = {};
        ULONG count = 1;
        hSecLock(c);
        // In the fake open-none state a query returns what the system set earlier, not the values
        // in effect.
        const bool fake = c->fakeOpenNone.FakeOpenNoneEnabled == 1;
        if (id == HMAC_EV_OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM) {
            if (ZelvoAuthenticationTypeToDot11AuthAlgorithm(fake ? c->fakeOpenNone.osAuthType : c->lastAuthType,
                                                            &entries[0]) != STATUS_SUCCESS)
                entries[0] = c->authList;
        } else if (id == HMAC_EV_OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM) {
            entries[0] = fake ? c->fakeOpenNone.osUnicastCipher : c->unicastList.entries[0];
        } else {
            const HSEC_CIPHER_LIST& l = fake ? c->fakeOpenNone.osMulticastList : c->multicastList;
            count = l.count <= HSEC_MAX_MULTICAST ? l.count : HSEC_MAX_MULTICAST;
            std::memcpy(entries, l.entries, sizeof entries);
        }
        hSecUnlock(c);
        const ULONG need = HSEC_LIST_HEAD + count * sizeof(ULONG);
        if (r->length < need) return hSecOidComplete(r, STATUS_BUFFER_OVERFLOW, 0, need);
        return hSecOidComplete(r, STATUS_SUCCESS, prvWriteList(b, entries, count), need);
    }
    // The lists may be read at any time but not replaced while the station is operational.
    if (hSecExtStaOperational(c)) return HSEC_STATUS_INVALID_STATE;
    // A list needs its header and its entries: 12 + 4n bytes.
    ULONG count = 0;
    std::memcpy(&count, b + offsetof(LIST_HEAD, count), sizeof count);
    // Counts above the maximum are left out here, which also keeps the multiplication from
    // overflowing; the cipher setter refuses them itself.
    if (count <= HSEC_MAX_MULTICAST && r->length < HSEC_LIST_HEAD + count * sizeof(ULONG))
        return hSecOidComplete(r, STATUS_WLAN_LENGTH_MISMATCH, 0, HSEC_LIST_HEAD + count * sizeof(ULONG));
    ULONG read = 0;
    const NTSTATUS s = id == HMAC_EV_OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM
                           ? prvhSecSetEnabledAuthenticationAlgorithmList(c, flow, b, r->length, &read)
                           : prvhSecSetEnabledCipherAlgorithmList(
                                 c, flow, b, r->length, &read, id == HMAC_EV_OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM);
    // A nonzero read with a failing status means that the list was stored but the accumulate event
    // failed. The bytes are still reported as consumed in that case.
    if (s == STATUS_SUCCESS || read != 0) {
        if (r->bytesDone != nullptr) *r->bytesDone = read;
        if (r->bytesNeeded != nullptr) *r->bytesNeeded = read;
        return s;
    }
    return hSecOidComplete(r, s, 0, HSEC_LIST_SIZE);
}

}  // namespace

HSEC_HANDLER(hSecHandleEvtEnabledAuthenticationAlgorithm) {
    return prvListOid(service, flow, event, HMAC_EV_OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM);
}
HSEC_HANDLER(hSecHandleEvtEnabledUnicastCipherAlgorithm) {
    return prvListOid(service, flow, event, HMAC_EV_OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM);
}
HSEC_HANDLER(hSecHandleEvtEnabledMulticastCipherAlgorithm) {
    return prvListOid(service, flow, event, HMAC_EV_OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM);
}

HSEC_HANDLER(hSecHandleEvtDesiredBssType) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    OID_REQUEST_BLOCK* r = hSecOidRequest(event, HMAC_EV_OID_DOT11_DESIRED_BSS_TYPE);
    if (r == nullptr) return STATUS_UNSUCCESSFUL;
    if (!adlIsSet(r->requestType)) return STATUS_SUCCESS;  // the policy manager answers
    if (r->buffer == nullptr || r->length < sizeof(ULONG)) return STATUS_SUCCESS;
    HSEC_CONTEXT* c = prvhSecContext(service);
    ULONG type = 0;
    std::memcpy(&type, r->buffer, sizeof type);
    // The type has to be stored first, because prvhSecSetDefaults picks algorithm and cipher
    // tables by it. The old keys are dropped and the SAs told once the new defaults stand.
    c->eBssType = type;
    prvhSecSetDefaults(c, flow);
    prvhSecRemoveAllKeys(flow, c);
    return hSecDispatchAll(c, flow, SA_EVENT_POLICY_UPDATED, nullptr) == STATUS_SUCCESS ? STATUS_SUCCESS
                                                                                       : STATUS_SUCCESS;
}

HSEC_HANDLER(hSecHandleEvtInfrastructureMode) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    OID_REQUEST_BLOCK* r = hSecOidRequest(event, HMAC_EV_OID_ZELVO_CISCO_LEAP_ROGUE_MODE);
    if (r == nullptr) return STATUS_UNSUCCESSFUL;
    if (!adlIsSet(r->requestType)) return STATUS_SUCCESS;
    if (r->buffer == nullptr || r->length < sizeof(ULONG))
        return hSecOidComplete(r, STATUS_WLAN_LENGTH_MISMATCH, 0, sizeof(ULONG));
    HSEC_CONTEXT* c = prvhSecContext(service);
    ULONG app = 0;
    // Keys are removed and the SAs notified only if the application flag can be read and is
    // nonzero. Otherwise the request changes nothing here.
    if (mibOrdTblGet(c->pFixedOrdTbl, MIB_ORD_POLICY_APP_FLAG, &app) == STATUS_SUCCESS && app != 0) {
        prvhSecRemoveAllKeys(flow, c);
        hSecDispatchAll(c, flow, SA_EVENT_POLICY_UPDATED, nullptr);
    }
    return STATUS_SUCCESS;
}

HSEC_HANDLER(hSecHandleDot11UnicastUseGroupEnabled) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    OID_REQUEST_BLOCK* r = hSecOidRequest(event, HMAC_EV_OID_DOT11_UNICAST_USE_GROUP_ENABLED);
    if (r == nullptr) return STATUS_UNSUCCESSFUL;
    HSEC_CONTEXT* c = prvhSecContext(service);
    const bool get = adlIsGet(r->requestType);
    if (r->buffer == nullptr || r->length < 1)
        return hSecOidComplete(r, get ? STATUS_BUFFER_OVERFLOW : STATUS_WLAN_LENGTH_MISMATCH, 0, 1);
    if (get) {
        *static_cast<UCHAR*>(r->buffer) = c->bUnicastUseGroupEnabled;
        return hSecOidComplete(r, STATUS_SUCCESS, 1, 1);
    }
    if (!adlIsSet(r->requestType)) return STATUS_UNSUCCESSFUL;
    if (hSecExtStaOperational(c)) return HSEC_STATUS_INVALID_STATE;
    // Read by the RSNA matching for BSSs with the use-group suite. Verdicts already recorded stay
    // until the next matching.
    c->bUnicastUseGroupEnabled = *static_cast<const UCHAR*>(r->buffer);
    return hSecOidComplete(r, STATUS_SUCCESS, 1, 1);
}

HSEC_HANDLER(hSecHandleEvtAuthenticationMode) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    OID_REQUEST_BLOCK* r = hSecOidRequest(event, HMAC_EV_AUTHENTICATION_MODE);
    if (r == nullptr) return STATUS_UNSUCCESSFUL;
    HSEC_CONTEXT* c = prvhSecContext(service);
    const bool get = adlIsGet(r->requestType);
    if (r->buffer == nullptr || r->length < sizeof(ULONG))
        return hSecOidComplete(r, get ? STATUS_WLAN_LENGTH_MISMATCH : STATUS_WLAN_LENGTH_MISMATCH, 0, sizeof(ULONG));
    if (get) {
        std::memcpy(r->buffer, &c->lastAuthType, sizeof(ULONG));
        return hSecOidComplete(r, STATUS_SUCCESS, sizeof(ULONG), sizeof(ULONG));
    }
    ULONG v = 0;
    std::memcpy(&v, r->buffer, sizeof v);
    // Types 2 and 5 are never produced by the mapping from DOT11 algorithms, so they are refused
    // here too.
    if (v == 2 || v == 5 || v > HSEC_AUTH_CCKM) return STATUS_WLAN_BAD_REQUEST;
    c->lastAuthType = v;
    hSecOidComplete(r, STATUS_SUCCESS, sizeof(ULONG), sizeof(ULONG));
    // The event's payload lives in flow memory, so it does not depend on this function's stack.
    auto* copy = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
    if (copy == nullptr) return STATUS_UNSUCCESSFUL;
    *copy = v;
    return cfCreateAndPostEvent(flow, HMAC_EV_ACCUMULATE_AUTH_MODE, 0, copy, sizeof *copy);
}

// Safe mode keeps only the BSSs whose RSN element parsed.
void prvhFilterBssEntriesByRsnMatch(HSEC_CONTEXT* c, UCHAR on) {
    prvForEachBss(c, [on](HMAC_BSS_ENTRY* e, BSS_SECURITY_RECORD* s) {
        // The FIPS bit is separate from the security bit, so switching safe mode off lifts this
        // refusal and leaves a policy mismatch in force.
        if (on && !s->rsnParsed) {
            e->noMatch |= matchingBit(MATCHING_FIPS);
            hPolicyMatchBlock(e)->priority = HPOLICY_PRIORITY_REJECTED;
        } else {
            e->noMatch &= ~matchingBit(MATCHING_FIPS);
        }
    });
}

HSEC_HANDLER(hSecurityDot11HandleSafeModeEnabledEvent) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    OID_REQUEST_BLOCK* r = hSecOidRequest(event, HMAC_EV_OID_DOT11_SAFE_MODE_ENABLED);
    if (r == nullptr) return STATUS_UNSUCCESSFUL;
    HSEC_CONTEXT* c = prvhSecContext(service);
    // Stays 0 if the setting cannot be read. Bit 0 is the state a query reports; bit 1 makes the
    // stored word fixed, see below.
    ULONG mode = 0;
    mibOrdTblGet(c->pFixedOrdTbl, MIB_ORD_SAFE_MODE_ENABLED, &mode);
    if (r->buffer == nullptr || r->length < 1) return hSecOidComplete(r, STATUS_WLAN_LENGTH_MISMATCH, 0, 1);
    if (adlIsGet(r->requestType)) {
        *static_cast<UCHAR*>(r->buffer) = static_cast<UCHAR>(mode & 1);
        return hSecOidComplete(r, STATUS_SUCCESS, 1, 1);
    }
    if (!adlIsSet(r->requestType)) return STATUS_UNSUCCESSFUL;
    constexpr ULONG kPanPort = 1;
    if (!c->safeModePacketProc || r->port == kPanPort) return STATUS_SUCCESS;
    ULONG ext = 0;
    if (mibOrdTblGet(c->pFixedOrdTbl, MIB_ORD_EXTSTA_STATE, &ext) == STATUS_SUCCESS && ext == 1)
        return HSEC_STATUS_INVALID_STATE;
    // Reduced to 0 or 1 so that it can be merged into bit 0 of the mode word.
    const UCHAR on = *static_cast<const UCHAR*>(r->buffer) != 0 ? 1 : 0;
    // With bit 1 set the stored word is left as it is. Otherwise only bit 0 is replaced: mode 1
    // with a request of 0 becomes 0. The BSS filter runs in both cases.
    if (!(mode & 2)) {
        mode = (mode & ~ULONG{1}) | on;
        mibOrdTblSet(c->pFixedOrdTbl, MIB_ORD_SAFE_MODE_ENABLED, mode);
    }
    prvhFilterBssEntriesByRsnMatch(c, on);
    return hSecOidComplete(r, STATUS_SUCCESS, 1, 1);
}

HSEC_HANDLER(hSecHandleEvtReinitializeTables) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HSEC_CONTEXT* c = prvhSecContext(service);
    hSecFlushPmkidCache(c);
    prvhSecRemoveAllKeys(flow, c);
    prvhSecRemovePrivacyExemptionList(c);
    // Set before the defaults are computed, since they follow the BSS type.
    c->eBssType = dot11_BSS_type_infrastructure;
    prvhSecSetDefaults(c, flow);
    return STATUS_SUCCESS;
}

HSEC_HANDLER(hSecHandleEvtDesiredSsidList) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HSEC_CONTEXT* c = prvhSecContext(service);
    ULONG mode = POLICY_MODE_INFRASTRUCTURE;
    // The application's cipher is used only in an independent network, and only while no unicast
    // cipher has been set.
    if (c->appCipher == 0 || c->unicastSetByOs || hSecGetInfrastructureMode(c, &mode) != STATUS_SUCCESS ||
        mode != POLICY_MODE_INDEPENDENT)
        return STATUS_SUCCESS;
    // Built in the system's own list layout, so the same setter does the checking, the fake
    // open-none handling and the announcement.
    UCHAR list[HSEC_LIST_HEAD + sizeof(ULONG)];
    prvWriteList(list, &c->appCipher, 1);
    ULONG read = 0;
    const NTSTATUS s = prvhSecSetEnabledCipherAlgorithmList(c, flow, list, sizeof list, &read, true);
    // The setter does this on success; here it is also done after a failure, so a refused cipher
    // is not tried again until the flag is cleared.
    c->unicastSetByOs = 1;
    return s;
}

HSEC_HANDLER(hSecHandleClearAppsData) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HSEC_CONTEXT* c = prvhSecContext(service);
    c->appCipher = 0;
    c->unicastSetByOs = 0;
    return STATUS_SUCCESS;
}

// ---- Elements of the frames the station builds -----------------------------------------------------------------
namespace {

// The suite type of a cipher in the association request's element.
UCHAR prvhSecGetCipherForAssoc(ULONG cipher, UCHAR bits) {
    // A WEP policy need not name a key length, so the BSS's own bits decide and WEP104 wins over
    // WEP40.
    if (prvhSecIsWep(cipher)) return (bits & HSEC_BIT_WEP104) ? 5 : (bits & HSEC_BIT_WEP40) ? 1 : 0;
    if (cipher == HSEC_CIPHER_TKIP) return 2;
    if (cipher == HSEC_CIPHER_CCMP) return 4;
    if (cipher == HSEC_CIPHER_CKIP) return (bits & HSEC_BIT_CKIP_BOTH) == HSEC_BIT_CKIP_BOTH ? 1
                                           : (bits & HSEC_BIT_CKIP_NONE)                    ? 0
                                                                                            : 2;
    return 0;
}

UCHAR prvhSecGetAkmForAssoc(ULONG type) {
    // Returns 0 for the remaining types; the caller writes the CCKM suite itself.
    return type == HSEC_AUTH_WPA || type == HSEC_AUTH_RSNA ? 1 : type == HSEC_AUTH_WPA_PSK || type == HSEC_AUTH_RSNA_PSK ? 2 : 0;
}

}  // namespace

// The RSN (or WPA) element of the association request; the privacy bit of its capability.
NTSTATUS prvhSecSaRsnaAssocReqFill(CURRENT_FLOW* flow, SA_DISPATCH_RECORD* r, PVOID extra) {
    if (r == nullptr || r->security == nullptr || extra == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    auto* fill = static_cast<MGMT_FRAME_FILL_CONTEXT*>(extra);
    const BSS_SECURITY_RECORD& s = *r->security;
    // The matching noted which element it accepted, and the answer uses the same kind. The ciphers
    // likewise come from the match, not from the policy.
    const bool rsn = s.rsnUsed != 0;
    const bool cckm = s.authType == HSEC_AUTH_CCKM;
    const UCHAR* oui = rsn ? kOuiRsn : (s.groupCcxOui ? kOuiCcx : kOuiWpa);
    // At most the PMKIDs whose element length still fits its byte.
    constexpr ULONG kPmkidBytes = 16, kMaxPmkids = (255 - 20 - 2) / kPmkidBytes;
    // The PMKID limit is (255 - 22) / 16 = 14, so the longest RSN body is 20 + 2 + 14 * 16 = 246
    // bytes and its length still fits one byte. The room adds the element header and the WPA
    // vendor prefix, 254 bytes in all.
    constexpr ULONG kRoom = 2 + 4 + 22 + 2 + kMaxPmkids * kPmkidBytes;
    auto* e = static_cast<UCHAR*>(cfAllocate(flow, kRoom));
    if (e == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG n = 0;
    e[n++] = rsn ? HSEC_IE_RSN : UTIL_IE_ID_VENDOR;
    e[n++] = 0;
    if (!rsn) {
        std::memcpy(e + n, kOuiWpa, 3);
        e[n + 3] = 1;
        n += 4;
    }
    e[n++] = 1;  // version
    e[n++] = 0;
    std::memcpy(e + n, oui, 3);
    e[n + 3] = prvhSecGetCipherForAssoc(s.multicastCipher, rsn ? s.rsnGroup : s.wpaGroup);
    n += 4;
    e[n++] = 1;
    e[n++] = 0;
    std::memcpy(e + n, oui, 3);
    e[n + 3] = prvhSecGetCipherForAssoc(s.unicastCipher, rsn ? s.rsnPairwise : s.wpaPairwise);
    n += 4;
    e[n++] = 1;
    e[n++] = 0;
    // The CCKM suite carries the CCX prefix in either element, even where the ciphers use another
    // one.
    if (cckm) {
        std::memcpy(e + n, kOuiCcx, 3);
        e[n + 3] = 0;
    } else {
        std::memcpy(e + n, oui, 3);
        e[n + 3] = prvhSecGetAkmForAssoc(s.authType);
    }
    n += 4;
    // With CCKM the element ends after the key management suite, with neither capabilities nor
    // PMKIDs.
    if (!cckm) {
        e[n++] = static_cast<UCHAR>(kRsnCapabilities);
        e[n++] = static_cast<UCHAR>(kRsnCapabilities >> 8);
    }
    UCHAR bssid[6];
    // The address is copied and all use of the security record finished before the release. Past
    // that point only the copied values and the context are needed.
    std::memcpy(bssid, r->address, 6);
    hSecReleaseRecord(r);
    if (rsn && !cckm) {
        // The cached PMKIDs of this BSS, in cache order, after their count.
        const ULONG countAt = n;
        n += 2;
        ULONG position = 0, count = 0;
        // The cache lookup writes straight into the element and position carries the search along.
        // The count limit keeps the writes inside the allocation.
        while (count < kMaxPmkids && prvhSecGetPmkidCacheEntry(r->context, bssid, &position, e + n)) {
            n += kPmkidBytes;
            ++count;
        }
        e[countAt] = static_cast<UCHAR>(count);
        e[countAt + 1] = 0;
    }
    // Filled in last, once the size is known. An RSN element without PMKIDs has a body of 22
    // bytes, the zero count included; one PMKID makes it 38.
    e[1] = static_cast<UCHAR>(n - UTIL_IE_HEADER);
    USHORT capability = 0;
    if (fill->frame.fixedFields != nullptr && fill->frame.fixedFieldsLength >= sizeof capability) {
        // The capability is the first fixed field of an association request. The privacy bit is
        // added and the others are kept.
        std::memcpy(&capability, fill->frame.fixedFields, sizeof capability);
        capability |= HSEC_CAPABILITY_PRIVACY;
        std::memcpy(fill->frame.fixedFields, &capability, sizeof capability);
    }
    return hmfmAddIeToFill(flow, fill, e);
}

// Beacons and probe responses of the station's own independent network.
HSEC_HANDLER(hSecHandleEvtBeaconFill) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(MGMT_FRAME_FILL_CONTEXT))
        return STATUS_WLAN_BAD_PARAMETER;
    auto* fill = static_cast<MGMT_FRAME_FILL_CONTEXT*>(event->payload);
    if (fill->portFlag == HMFM_PORT_PAN) return STATUS_SUCCESS;
    CONNECTION_POLICY p;
    if (hSecGetActivePolicy(prvhSecContext(service), &p) != STATUS_SUCCESS || p.flags != 0) return STATUS_SUCCESS;
    // In these frames the capability lies further into the fixed fields, so both its bytes are
    // checked to be present. A frame without them goes out unchanged.
    if (fill->frame.fixedFields == nullptr || fill->frame.fixedFieldsLength < HSEC_CAPABILITY_OFFSET + 2)
        return STATUS_SUCCESS;
    USHORT capability = 0;
    UCHAR* at = fill->frame.fixedFields + HSEC_CAPABILITY_OFFSET;
    std::memcpy(&capability, at, sizeof capability);
    const ULONG u = p.unicastCipher;
    const bool privacy = prvhSecIsWep(u) || u == HSEC_CIPHER_CCMP;
    // The bit is set or cleared explicitly, so an earlier setting in the frame cannot contradict
    // the policy.
    capability = privacy ? capability | HSEC_CAPABILITY_PRIVACY : capability & ~HSEC_CAPABILITY_PRIVACY;
    std::memcpy(at, &capability, sizeof capability);
    if (privacy && p.authMode == HSEC_AUTH_RSNA_PSK) return hmfmAddIeToFill(flow, fill, g_hSecOwnRsnIe);
    return STATUS_SUCCESS;
}
