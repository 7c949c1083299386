// The security-association machine: its transition table (20 cells of rows
// {event, handlers, next mode, next state}), its names and its dispatcher.
#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacsecurity/hmacsecurity.h"
#include "hmac/hmacsecurity/hsecprv.h"

// Moves the security association of a BSS record from one mode and state to the next as events
// arrive. prvhSecFillSaCells writes the row lists into the service context, one slot for each mode
// and state pair. hSecSaSetEvt takes saMode and saState from the record, finds that slot, searches
// its rows for the event, stores the row's next mode and state and then runs its handlers in
// order. A handler that fails ends the run and leaves the state at ENCR_NOT_READY. The cells have
// to be filled before the first event, because an empty slot drops the event without an error.
const char* const g_hSecSaModeNames[SA_MODE_COUNT] = {
    "SA_MODE_NOT_DEFINED", "SA_MODE_OPEN",      "SA_MODE_OPEN_WEP",   "SA_MODE_OPEN_WEP_EAP",
    "SA_MODE_RSNA",        "SA_MODE_RSNA_IBSS", "SA_MODE_SHARED_KEY",
};
const char* const g_hSecSaStateNames[SA_STATE_COUNT] = {
    "SA_STATE_ENCR_NOT_DEFINED", "SA_STATE_ENCR_NOT_READY", "SA_STATE_ENCR_DISABLED",
    "SA_STATE_BEFORE_AUTH",      "SA_STATE_BEFORE_ASSOC",   "SA_STATE_BEFORE_REASSOC",
    "SA_STATE_ENCR_READY",       "SA_STATE_DELETE_ASSOC",   "SA_STATE_FIPS_ENABLED",
};
// Indexed by the event's value when the dispatcher logs a failed handler, so the order must follow
// the event constants. The size is SA_EVENT_MAX + 1 because the end marker has a name too.
const char* const g_hSecSaEventNames[SA_EVENT_MAX + 1] = {
    "SA_EVENT_INVALID",
    "SA_EVENT_OPEN_AUTH",
    "SA_EVENT_OPEN_AUTH_WEP",
    "SA_EVENT_OPEN_AUTH_WEP_IBSS",
    "SA_EVENT_SHARED_AUTH",
    "SA_EVENT_RSNA",
    "SA_EVENT_RSNA_IBSS",
    "SA_EVENT_CCKM",
    "SA_EVENT_CCKM_FAST",
    "SA_EVENT_POLICY_UPDATED",
    "SA_EVENT_AUTH_TX",
    "SA_EVENT_AUTH_TX_AND_WEP_KEY",
    "SA_EVENT_AUTH_SEQ1_TX",
    "SA_EVENT_AUTH_SEQ2_RX_SUCCESS",
    "SA_EVENT_AUTH_SEQ2_RX_FAULT",
    "SA_EVENT_AUTH_SEQ2_TX",
    "SA_EVENT_AUTH_SEQ3_RX_SUCCESS",
    "SA_EVENT_AUTH_SEQ3_RX_FAULT",
    "SA_EVENT_AUTH_SEQ3_TX",
    "SA_EVENT_AUTH_SEQ4_RX_SUCCESS",
    "SA_EVENT_AUTH_SEQ4_RX_FAULT",
    "SA_EVENT_AUTH_SEQ4_TX",
    "SA_EVENT_ASSOC_SUCCESS",
    "SA_EVENT_ASSOC_SUCCESS_COMPLETE",
    "SA_EVENT_ASSOC_SUCCESS_COMPLETE_ENCR_DISABLED",
    "SA_EVENT_ASSOC_SUCCESS_AND_WEP_KEY",
    "SA_EVENT_ASSOC_FAILURE",
    "SA_EVENT_ASSOC_REQ_FILL",
    "SA_EVENT_DEAUTH",
    "SA_EVENT_IBSS_STATION_DISCONNECT",
    "SA_EVENT_TERMINATE_CONNECTION",
    "SA_EVENT_REMOVE_KEY",
    "SA_EVENT_SET_KEY",
    "SA_EVENT_SET_GROUP_KEY",
    "SA_EVENT_BEGIN_802_1X",
    "SA_EVENT_802_1X_SUCCESS",
    "SA_EVENT_802_1X_SUCCESS_ENCRYPTION_DISABLED",
    "SA_EVENT_802_1X_FAULT",
    "SA_EVENT_ADD_KRK",
    "SA_EVENT_REMOVE_KRK",
    "SA_EVENT_SCAN_COMPLETE",
    "SA_EVENT_ENABLE_ENCRYPTION_OFFLOAD",
    "SA_EVENT_DISABLE_ENCRYPTION_OFFLOAD",
    "SA_EVENT_MAX",
};

namespace {

// The prefixes are pasted on, which is why an event such as 802_1X_SUCCESS can be written here
// although it is no identifier by itself. Handlers run from left to right. Slots that a row does
// not fill are null, and the dispatcher stops at the first null.
#define ROW(ev, mode, state, ...) {SA_EVENT_##ev, {__VA_ARGS__}, SA_MODE_##mode, SA_STATE_##state}
// Ends a row list. The search has no length to go by, so a list without this row would be read
// past its end.
#define END {SA_EVENT_INVALID, {}, 0, 0}

// The first event after a policy change selects the mode. Plain open authentication needs no key
// and goes straight to ENCR_DISABLED; the other modes wait for keys or frames. The CCKM row
// repeats the RSNA initialisation before its own steps, since it enters the same RSNA mode.
constexpr SA_TRANSITION kNotDefined[] = {
    ROW(OPEN_AUTH, OPEN, ENCR_DISABLED),
    ROW(SHARED_AUTH, SHARED_KEY, ENCR_NOT_READY),
    ROW(OPEN_AUTH_WEP, OPEN_WEP, ENCR_NOT_READY),
    ROW(OPEN_AUTH_WEP_IBSS, OPEN_WEP, BEFORE_ASSOC),
    ROW(RSNA, RSNA, ENCR_NOT_READY, prvhSecRsnaInit),
    ROW(CCKM, RSNA, ENCR_NOT_READY, prvhSecRsnaInit, prvhSecCckmInit, prvhSecCheckCckmFastReassoc),
    ROW(RSNA_IBSS, RSNA_IBSS, ENCR_NOT_READY),
    END,
};
// Reached from the disabled cell by BEGIN_802_1X. Success and deauthentication both remove the
// keys and return to ENCR_DISABLED. There is no SET_KEY row, so a key event changes nothing here.
constexpr SA_TRANSITION kOpenNotReady[] = {
    ROW(POLICY_UPDATED, NOT_DEFINED, ENCR_NOT_DEFINED),
    ROW(802_1X_SUCCESS, OPEN, ENCR_DISABLED, prvhSecSaRemoveAllKeys),
    ROW(DEAUTH, OPEN, ENCR_DISABLED, prvhSecSaRemoveAllKeys),
    END,
};
// Rows that lead back to the same state exist for their handlers. Offload is switched here without
// a change of state, whereas in RSNA mode enabling it leads to FIPS_ENABLED. A policy change or a
// deauthentication turns it off again.
constexpr SA_TRANSITION kOpenDisabled[] = {
    ROW(POLICY_UPDATED, NOT_DEFINED, ENCR_NOT_DEFINED, hSecSaDisableEncryptionOffload),
    ROW(ASSOC_SUCCESS_COMPLETE_ENCR_DISABLED, OPEN, ENCR_DISABLED, prvhSecPostEncrReadyEvent),
    ROW(BEGIN_802_1X, OPEN, ENCR_NOT_READY, prvhSecSaInstallNullKey, prvhSecMark1xProfile),
    ROW(ASSOC_SUCCESS, OPEN, ENCR_DISABLED, prvhSecSaCheckForGSO),
    ROW(ENABLE_ENCRYPTION_OFFLOAD, OPEN, ENCR_DISABLED, hSecSaEnableEncryptionOffload),
    ROW(DEAUTH, OPEN, ENCR_DISABLED, hSecSaDisableEncryptionOffload),
    END,
};
// The authentication frame decides between static and dynamic WEP. Sent with a WEP key present, it
// leads on to BEFORE_ASSOC in the same mode; sent without one, it switches to OPEN_WEP_EAP, which
// waits for a key to be set.
constexpr SA_TRANSITION kOpenWepNotReady[] = {
    ROW(POLICY_UPDATED, NOT_DEFINED, ENCR_NOT_DEFINED),
    ROW(AUTH_TX_AND_WEP_KEY, OPEN_WEP, BEFORE_ASSOC),
    ROW(SET_KEY, OPEN_WEP_EAP, ENCR_READY, prvhSecPostEncrReadyEvent, prvhSecSaInstallKey, hSecSetGlobalKeyRemovable),
    ROW(SET_GROUP_KEY, OPEN_WEP_EAP, ENCR_READY, prvhSecPostEncrReadyEvent, prvhSecSaInstallKey,
        hSecSetGlobalKeyRemovable),
    ROW(AUTH_TX, OPEN_WEP_EAP, ENCR_NOT_READY, prvhSecMark1xProfile),
    END,
};
// The static key is installed only when the association is complete, and the ready event is posted
// after it. If the installation fails, the second handler does not run, so no ready event goes
// out.
constexpr SA_TRANSITION kOpenWepBeforeAssoc[] = {
    ROW(ASSOC_FAILURE, OPEN_WEP, ENCR_NOT_READY),
    ROW(ASSOC_SUCCESS_COMPLETE, OPEN_WEP, ENCR_READY, prvhSecSaInstallKey, prvhSecPostEncrReadyEvent),
    ROW(REMOVE_KEY, OPEN_WEP, ENCR_NOT_READY),
    ROW(POLICY_UPDATED, NOT_DEFINED, ENCR_NOT_DEFINED),
    ROW(DEAUTH, OPEN_WEP, ENCR_NOT_READY),
    END,
};
// A key that is set now turns the static WEP association into the EAP mode. The state is already
// ENCR_READY, so these rows do not post the ready event again.
constexpr SA_TRANSITION kOpenWepReady[] = {
    ROW(DEAUTH, OPEN_WEP, ENCR_NOT_READY, prvhSecSaRemoveAllKeys),
    ROW(REMOVE_KEY, OPEN_WEP, ENCR_NOT_READY),
    ROW(POLICY_UPDATED, NOT_DEFINED, ENCR_NOT_DEFINED),
    ROW(SET_KEY, OPEN_WEP_EAP, ENCR_READY, prvhSecSaInstallKey, hSecSetGlobalKeyRemovable),
    ROW(SET_GROUP_KEY, OPEN_WEP_EAP, ENCR_READY, prvhSecSaInstallKey, hSecSetGlobalKeyRemovable),
    END,
};
// Association installs the null key while the real one is awaited. A unicast or a group key is
// enough to become ready. Deauthentication leads back to OPEN_WEP, so the next authentication
// frame chooses between static and dynamic keys afresh.
constexpr SA_TRANSITION kWepEapNotReady[] = {
    ROW(POLICY_UPDATED, NOT_DEFINED, ENCR_NOT_DEFINED),
    ROW(ASSOC_SUCCESS, OPEN_WEP_EAP, ENCR_NOT_READY, prvhSecSaInstallNullKey),
    ROW(SET_KEY, OPEN_WEP_EAP, ENCR_READY, prvhSecSaInstallKey, hSecSetGlobalKeyRemovable, prvhSecPostEncrReadyEvent),
    ROW(SET_GROUP_KEY, OPEN_WEP_EAP, ENCR_READY, prvhSecSaInstallKey, hSecSetGlobalKeyRemovable,
        prvhSecPostEncrReadyEvent),
    ROW(DEAUTH, OPEN_WEP, ENCR_NOT_READY, prvhSecSaRemoveAllKeys),
    END,
};
// A new 802.1X exchange goes back to ENCR_NOT_READY with the null key. The next key then passes
// through the not-ready cell, which posts the ready event once more; a key that is set without
// such an exchange is replaced in place.
constexpr SA_TRANSITION kWepEapReady[] = {
    ROW(DEAUTH, OPEN_WEP, ENCR_NOT_READY, prvhSecSaRemoveAllKeys),
    ROW(REMOVE_KEY, OPEN_WEP, ENCR_NOT_READY),
    ROW(BEGIN_802_1X, OPEN_WEP_EAP, ENCR_NOT_READY, prvhSecSaInstallNullKey),
    ROW(POLICY_UPDATED, NOT_DEFINED, ENCR_NOT_DEFINED),
    ROW(SET_KEY, OPEN_WEP_EAP, ENCR_READY, prvhSecSaInstallKey, hSecSetGlobalKeyRemovable),
    ROW(SET_GROUP_KEY, OPEN_WEP_EAP, ENCR_READY, prvhSecSaInstallKey, hSecSetGlobalKeyRemovable),
    END,
};
// Either kind of key makes the association ready, but only the SET_KEY row also runs
// prvhSecFirstPmkidRequest. Enabling offload moves to FIPS_ENABLED, where keys are treated
// differently. As in the other RSNA cells, a policy change runs prvhSecRsnaExit before a new mode
// can be chosen.
constexpr SA_TRANSITION kRsnaNotReady[] = {
    ROW(POLICY_UPDATED, NOT_DEFINED, ENCR_NOT_DEFINED, prvhSecRsnaExit),
    ROW(SET_KEY, RSNA, ENCR_READY, prvhSecSaInstallKey, prvhSecPostEncrReadyEvent, prvhSecFirstPmkidRequest),
    ROW(SET_GROUP_KEY, RSNA, ENCR_READY, prvhSecSaInstallKey, prvhSecPostEncrReadyEvent),
    ROW(ASSOC_REQ_FILL, RSNA, ENCR_NOT_READY, prvhSecSaRsnaAssocReqFill),
    ROW(ASSOC_SUCCESS, RSNA, ENCR_NOT_READY, prvhSecSaCheckForFips),
    ROW(ENABLE_ENCRYPTION_OFFLOAD, RSNA, FIPS_ENABLED, hSecSaEnableEncryptionOffload),
    ROW(DISABLE_ENCRYPTION_OFFLOAD, RSNA, ENCR_NOT_READY, hSecSaDisableEncryptionOffload),
    ROW(DEAUTH, RSNA, ENCR_NOT_READY, prvhSecSaRemoveAllKeys),
    ROW(CCKM, RSNA, ENCR_NOT_READY, prvhSecCheckCckmFastReassoc, prvhSecCckmInit),
    ROW(CCKM_FAST, RSNA, BEFORE_REASSOC),
    END,
};
// Fast CCKM reassociation. A group key is installed but does not end the wait: only SET_KEY leads
// to ENCR_READY. Deauthentication removes the keys and stays in this state, so a further attempt
// is still a fast one; REMOVE_KRK is what returns to the ordinary RSNA path.
constexpr SA_TRANSITION kRsnaBeforeReassoc[] = {
    ROW(DEAUTH, RSNA, BEFORE_REASSOC, prvhSecSaRemoveAllKeys),
    ROW(POLICY_UPDATED, NOT_DEFINED, ENCR_NOT_DEFINED, prvhSecRsnaExit),
    ROW(SET_KEY, RSNA, ENCR_READY, prvhSecSaInstallKey, prvhSecPostEncrReadyEvent),
    ROW(SET_GROUP_KEY, RSNA, BEFORE_REASSOC, prvhSecSaInstallKey),
    ROW(ASSOC_REQ_FILL, RSNA, BEFORE_REASSOC, prvhSecSaRsnaAssocReqFill, prvhSecCckmAssocReqFill),
    ROW(ASSOC_SUCCESS, RSNA, BEFORE_REASSOC, prvhSecSaInstallNullKey),
    ROW(ASSOC_FAILURE, RSNA, BEFORE_REASSOC, prvhSecCckmReassocFailure),
    ROW(CCKM, RSNA, BEFORE_REASSOC, prvhSecCheckCckmFastReassoc),
    ROW(REMOVE_KRK, RSNA, ENCR_NOT_READY),
    END,
};
// Rekeying happens in place: both key rows install and stay ready without a second ready event.
constexpr SA_TRANSITION kRsnaReady[] = {
    ROW(DEAUTH, RSNA, ENCR_NOT_READY, prvhSecSaRemoveAllKeys),
    ROW(REMOVE_KEY, RSNA, ENCR_NOT_READY),
    ROW(POLICY_UPDATED, NOT_DEFINED, ENCR_NOT_DEFINED, prvhSecRsnaExit),
    ROW(SET_KEY, RSNA, ENCR_READY, prvhSecSaInstallKey),
    ROW(SET_GROUP_KEY, RSNA, ENCR_READY, prvhSecSaInstallKey),
    END,
};
// Key events install the null key instead of the given one and keep the state. Deauthentication
// and key removal lead to ENCR_NOT_READY, so offload has to be enabled again to come back here.
constexpr SA_TRANSITION kRsnaFips[] = {
    ROW(DEAUTH, RSNA, ENCR_NOT_READY, prvhSecSaRemoveAllKeys),
    ROW(REMOVE_KEY, RSNA, ENCR_NOT_READY),
    ROW(POLICY_UPDATED, NOT_DEFINED, ENCR_NOT_DEFINED, prvhSecRsnaExit),
    ROW(SET_KEY, RSNA, FIPS_ENABLED, prvhSecSaInstallNullKey),
    ROW(SET_GROUP_KEY, RSNA, FIPS_ENABLED, prvhSecSaInstallNullKey),
    END,
};
// A group key is installed but leaves the state at ENCR_NOT_READY; the pairwise key decides. For
// example, SET_GROUP_KEY followed by SET_KEY becomes ready at the second event.
constexpr SA_TRANSITION kRsnaIbssNotReady[] = {
    ROW(POLICY_UPDATED, NOT_DEFINED, ENCR_NOT_DEFINED),
    ROW(SET_KEY, RSNA_IBSS, ENCR_READY, prvhSecSaInstallKey),
    ROW(SET_GROUP_KEY, RSNA_IBSS, ENCR_NOT_READY, prvhSecSaInstallKey),
    ROW(DEAUTH, RSNA_IBSS, ENCR_NOT_READY),
    ROW(IBSS_STATION_DISCONNECT, RSNA_IBSS, ENCR_NOT_READY, prvhSecSaRemovePairwiseKey),
    END,
};
// A station that leaves takes only its pairwise key with it. The state stays ENCR_READY, since the
// rest of the ad hoc network goes on using its keys.
constexpr SA_TRANSITION kRsnaIbssReady[] = {
    ROW(POLICY_UPDATED, NOT_DEFINED, ENCR_NOT_DEFINED),
    ROW(SET_KEY, RSNA_IBSS, ENCR_READY, prvhSecSaInstallKey),
    ROW(SET_GROUP_KEY, RSNA_IBSS, ENCR_READY, prvhSecSaInstallKey),
    ROW(DEAUTH, RSNA_IBSS, ENCR_NOT_READY),
    ROW(IBSS_STATION_DISCONNECT, RSNA_IBSS, ENCR_READY, prvhSecSaRemovePairwiseKey),
    ROW(REMOVE_KEY, RSNA_IBSS, ENCR_NOT_READY),
    END,
};
// Both roles of shared key authentication start here. The requester installs its key as frame 1
// goes out, because frame 3 has to be sent encrypted. In the 802.1X success row the old keys are
// removed first; in the reverse order the new key would be removed as well.
constexpr SA_TRANSITION kSharedNotReady[] = {
    ROW(POLICY_UPDATED, NOT_DEFINED, ENCR_NOT_DEFINED),
    ROW(AUTH_SEQ1_TX, SHARED_KEY, BEFORE_AUTH, prvhSecSaInstallKey),
    // The responder's frame 2 carries a fresh challenge.
    ROW(AUTH_SEQ2_TX, SHARED_KEY, BEFORE_AUTH, prvhSecAuthTxSeq2),
    ROW(SET_KEY, SHARED_KEY, ENCR_READY, prvhSecSaInstallKey, prvhSecPostEncrReadyEvent),
    ROW(802_1X_SUCCESS, SHARED_KEY, ENCR_READY, prvhSecSaRemoveAllKeys, prvhSecSaInstallKey, prvhSecPostEncrReadyEvent),
    ROW(802_1X_SUCCESS_ENCRYPTION_DISABLED, SHARED_KEY, ENCR_DISABLED, prvhSecSaRemoveAllKeys),
    ROW(DEAUTH, SHARED_KEY, ENCR_NOT_READY, prvhSecSaRemoveAllKeys),
    END,
};
constexpr SA_TRANSITION kSharedDisabled[] = {
    ROW(DEAUTH, SHARED_KEY, ENCR_NOT_READY, prvhSecSaRemoveAllKeys),
    ROW(POLICY_UPDATED, NOT_DEFINED, ENCR_NOT_DEFINED),
    END,
};
// Holds the middle of the exchange for both roles. The requester runs through frame 2 received,
// frame 3 sent and frame 4 received, and leaves for BEFORE_ASSOC at the last. The responder leaves
// when frame 3 is good. A bad frame 3 goes to DELETE_ASSOC and not to ENCR_NOT_READY, because the
// refusal in frame 4 is still to be sent.
constexpr SA_TRANSITION kSharedBeforeAuth[] = {
    ROW(AUTH_SEQ2_RX_SUCCESS, SHARED_KEY, BEFORE_AUTH, prvhSecAuthRxSeq2Success),
    ROW(AUTH_SEQ2_RX_FAULT, SHARED_KEY, ENCR_NOT_READY, prvhSecSaRemoveAllKeys),
    ROW(AUTH_SEQ3_TX, SHARED_KEY, BEFORE_AUTH, prvhSecAuthTxSeq3),
    ROW(AUTH_SEQ3_RX_SUCCESS, SHARED_KEY, BEFORE_ASSOC),
    ROW(AUTH_SEQ3_RX_FAULT, SHARED_KEY, DELETE_ASSOC, prvhSecSaRemoveAllKeys),
    ROW(AUTH_SEQ4_RX_SUCCESS, SHARED_KEY, BEFORE_ASSOC),
    ROW(AUTH_SEQ4_RX_FAULT, SHARED_KEY, ENCR_NOT_READY, prvhSecSaRemoveAllKeys),
    ROW(ASSOC_FAILURE, SHARED_KEY, ENCR_NOT_READY, prvhSecSaRemoveAllKeys),
    ROW(REMOVE_KEY, SHARED_KEY, ENCR_NOT_READY),
    ROW(DEAUTH, SHARED_KEY, ENCR_NOT_READY, prvhSecSaRemoveAllKeys),
    ROW(POLICY_UPDATED, NOT_DEFINED, ENCR_NOT_DEFINED),
    END,
};
// The responder sends its successful frame 4 from here and stays. Once associated, the keys used
// for authentication are removed before the data key is installed, and the ready event comes last
// so that it follows a successful installation.
constexpr SA_TRANSITION kSharedBeforeAssoc[] = {
    ROW(AUTH_SEQ4_TX, SHARED_KEY, BEFORE_ASSOC, prvhSecAuthTxSeq4Success),
    ROW(ASSOC_FAILURE, SHARED_KEY, ENCR_NOT_READY, prvhSecSaRemoveAllKeys),
    ROW(ASSOC_SUCCESS_COMPLETE, SHARED_KEY, ENCR_READY, prvhSecSaRemoveAllKeys, prvhSecSaInstallKey,
        prvhSecPostEncrReadyEvent),
    ROW(ASSOC_SUCCESS_COMPLETE_ENCR_DISABLED, SHARED_KEY, ENCR_DISABLED, prvhSecSaRemoveAllKeys,
        prvhSecPostEncrReadyEvent),
    ROW(REMOVE_KEY, SHARED_KEY, ENCR_NOT_READY),
    ROW(POLICY_UPDATED, NOT_DEFINED, ENCR_NOT_DEFINED),
    END,
};
// A new 802.1X exchange installs the null key and waits in ENCR_NOT_READY, where its success row
// installs a key again.
constexpr SA_TRANSITION kSharedReady[] = {
    ROW(DEAUTH, SHARED_KEY, ENCR_NOT_READY, prvhSecSaRemoveAllKeys),
    ROW(REMOVE_KEY, SHARED_KEY, ENCR_NOT_READY),
    ROW(POLICY_UPDATED, NOT_DEFINED, ENCR_NOT_DEFINED),
    ROW(BEGIN_802_1X, SHARED_KEY, ENCR_NOT_READY, prvhSecSaInstallNullKey, prvhSecMark1xProfile),
    ROW(SET_KEY, SHARED_KEY, ENCR_READY, prvhSecSaInstallKey, prvhSecMark1xProfile),
    ROW(SET_GROUP_KEY, SHARED_KEY, ENCR_READY, prvhSecSaInstallKey),
    END,
};
// The keys were removed on the way in. Sending the refusing frame 4 is the one way out; other
// events find no row and are dropped.
constexpr SA_TRANSITION kSharedDeleteAssoc[] = {
    ROW(AUTH_SEQ4_TX, SHARED_KEY, ENCR_NOT_READY, prvhSecAuthTxSeq4Fault),
    END,
};
#undef ROW
#undef END

// Ties a row list to its place in the table. The lists have different lengths, so only a pointer
// to the first row is kept and the END row marks the end.
struct SA_CELL {
    ULONG mode;
    ULONG state;
    const SA_TRANSITION* rows;
};
constexpr SA_CELL kCells[] = {
    {SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED, kNotDefined},
    {SA_MODE_OPEN, SA_STATE_ENCR_NOT_READY, kOpenNotReady},
    {SA_MODE_OPEN, SA_STATE_ENCR_DISABLED, kOpenDisabled},
    {SA_MODE_OPEN_WEP, SA_STATE_ENCR_NOT_READY, kOpenWepNotReady},
    {SA_MODE_OPEN_WEP, SA_STATE_BEFORE_ASSOC, kOpenWepBeforeAssoc},
    {SA_MODE_OPEN_WEP, SA_STATE_ENCR_READY, kOpenWepReady},
    {SA_MODE_OPEN_WEP_EAP, SA_STATE_ENCR_NOT_READY, kWepEapNotReady},
    {SA_MODE_OPEN_WEP_EAP, SA_STATE_ENCR_READY, kWepEapReady},
    {SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY, kRsnaNotReady},
    {SA_MODE_RSNA, SA_STATE_BEFORE_REASSOC, kRsnaBeforeReassoc},
    {SA_MODE_RSNA, SA_STATE_ENCR_READY, kRsnaReady},
    {SA_MODE_RSNA, SA_STATE_FIPS_ENABLED, kRsnaFips},
    {SA_MODE_RSNA_IBSS, SA_STATE_ENCR_NOT_READY, kRsnaIbssNotReady},
    {SA_MODE_RSNA_IBSS, SA_STATE_ENCR_READY, kRsnaIbssReady},
    {SA_MODE_SHARED_KEY, SA_STATE_ENCR_NOT_READY, kSharedNotReady},
    {SA_MODE_SHARED_KEY, SA_STATE_ENCR_DISABLED, kSharedDisabled},
    {SA_MODE_SHARED_KEY, SA_STATE_BEFORE_AUTH, kSharedBeforeAuth},
    {SA_MODE_SHARED_KEY, SA_STATE_BEFORE_ASSOC, kSharedBeforeAssoc},
    {SA_MODE_SHARED_KEY, SA_STATE_ENCR_READY, kSharedReady},
    {SA_MODE_SHARED_KEY, SA_STATE_DELETE_ASSOC, kSharedDeleteAssoc},
};
// Fails the build when a cell is added or lost without this number being changed as well.
static_assert(sizeof kCells / sizeof kCells[0] == 20);

}  // namespace

void prvhSecFillSaCells(HSEC_CONTEXT* c) {
    // Pairs that kCells does not list must read as null, which the dispatcher takes as "no rows".
    for (const SA_TRANSITION*& cell : c->saCells) cell = nullptr;
    // The slot is mode times the number of states plus state. With 9 states, mode 4 and state 6
    // give slot 42. The dispatcher computes the same index, so the two must change together.
    for (const SA_CELL& cell : kCells) c->saCells[cell.mode * SA_STATE_COUNT + cell.state] = cell.rows;
}

NTSTATUS hSecSaSetEvt(CURRENT_FLOW* flow, ULONG saEvent, SA_DISPATCH_RECORD* r, PVOID extra) {
    if (r == nullptr) return STATUS_UNSUCCESSFUL;
    if (r->entry == nullptr || r->security == nullptr || r->context == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // A handler that gives up the table lock records it here. The flag is cleared first so that
    // hSecReleaseRecord sees only what happened in this dispatch.
    r->lockReleased = 0;
    // Keeps the end marker from being searched for, and bounds the index into the event names used
    // below.
    if (saEvent == SA_EVENT_INVALID || saEvent > SA_EVENT_DISABLE_ENCRYPTION_OFFLOAD) return STATUS_SUCCESS;
    BSS_SECURITY_RECORD* s = r->security;
    // Without this check a record with an out-of-range mode or state would index outside the
    // cells.
    if (s->saMode >= SA_MODE_COUNT || s->saState >= SA_STATE_COUNT) return STATUS_SUCCESS;
    const SA_TRANSITION* row = r->context->saCells[s->saMode * SA_STATE_COUNT + s->saState];
    for (; row != nullptr && row->event != SA_EVENT_INVALID; ++row)
        if (row->event == saEvent) break;
    // An event without a row is no error. Callers can raise events without knowing the present
    // state, and get STATUS_SUCCESS when nothing applies.
    if (row == nullptr || row->event == SA_EVENT_INVALID) return STATUS_SUCCESS;
    // The new mode and state are stored before the handlers run, so a handler that looks at the
    // record sees where the association is going, not where it came from.
    s->saMode = row->nextMode;
    s->saState = row->nextState;
    for (SA_HANDLER h : row->handlers) {
        if (h == nullptr) break;
        const NTSTATUS status = h(flow, r, extra);
        // Anything but STATUS_SUCCESS counts as failure and skips the remaining handlers. Only the
        // state is set back: if prvhSecRsnaInit fails on the RSNA event, the mode stays RSNA with
        // ENCR_NOT_READY.
        if (status != STATUS_SUCCESS) {
            // The record may have been released: the state goes through the
            // pointer, which stays valid while the BSS record exists.
            s->saState = SA_STATE_ENCR_NOT_READY;
            logTrace(g_hSecSaEventNames[saEvent], static_cast<ULONG>(status));
            return status;
        }
    }
    return STATUS_SUCCESS;
}
