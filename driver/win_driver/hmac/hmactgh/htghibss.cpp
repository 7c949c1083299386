// DFS for a 5 GHz IBSS: who owns DFS, the IBSS DFS, quiet, power-constraint
// and channel-switch elements of the station's beacons, radar reports from
// members, the owner's announcement, and the take-over when the owner leaves
// or does not react.
#include "hmac/hmactgh/hmactgh.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/utilities/log.h"
#include "hmac/hmacspectrum/hmeasureutil.h"

namespace {

constexpr ULONG kTghMacBytes = 6;
// The owner's address follows the id and length bytes of the element, so it fills bytes 2 to 7.
constexpr ULONG kOwnerAt = 2;
constexpr ULONG kMapAt = IBSS_DFS_HEAD;
// A beacon body starts with an 8-byte timestamp and a 2-byte interval, which puts the 2-byte
// capability field at 10.
constexpr ULONG kBeaconCapabilityAt = 10;
constexpr UCHAR kTghBroadcast[kTghMacBytes] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr UCHAR kSwitchMode = 1;  // no transmission until the switch

// The beacon code ignores the returned status, so an element that cannot be added is logged and
// the remaining elements are still tried.
NTSTATUS prvAdd(CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* fill, const UCHAR* element) {
    const NTSTATUS s = hmfmAddIeToFill(flow, fill, element);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

// Takes the lock itself, so callers change the state first, release the lock and then call this.
// The own address is read before locking.
void prvTakeOwner(TGH_CONTEXT* c) {
    UCHAR own[kTghMacBytes];
    tghOwnAddress(c, own);
    tghLock(c);
    std::memcpy(c->ibss.dfsElement + kOwnerAt, own, kTghMacBytes);
    tghUnlock(c);
}

}  // namespace

// Rewrites the id, length and channel map of the DFS element but leaves the owner's address alone,
// so it can run before or after that is set. It takes the lock itself, and both callers release
// theirs around the call.
NTSTATUS prvhTGhIbssFillMap(TGH_CONTEXT* c, CURRENT_FLOW* flow) {
    auto* buffer = static_cast<UCHAR*>(cfAllocate(flow, HMEAS_LIST_BUFFER));
    if (buffer == nullptr) return STATUS_UNSUCCESSFUL;
    const NTSTATUS s = hMeasureUtilQueryChannels(c->header.fp, HMEAS_BAND_52, HMEAS_SEL_IBSS, 0, buffer,
                                                 HMEAS_LIST_BUFFER);
    CHANNEL_INFO_REQUEST head;
    std::memcpy(&head, buffer, sizeof head);
    // The count in the buffer is used only after a successful query. A failed one gives n = 0, an
    // element with an empty map. The two limits below keep the loop inside the query buffer and
    // the stored element.
    ULONG n = s == STATUS_SUCCESS ? head.count : 0;
    if (n > HMEAS_MAX_ENTRIES) n = HMEAS_MAX_ENTRIES;
    if (n > IBSS_DFS_MAX_CHANNELS) n = IBSS_DFS_MAX_CHANNELS;
    tghLock(c);
    UCHAR* e = c->ibss.dfsElement;
    e[0] = TGH_IE_IBSS_DFS;
    // Each channel takes two bytes, its number and its map, on top of 7 fixed bytes: two channels
    // give a length of 11.
    e[1] = static_cast<UCHAR>(2 * n + 7);
    for (ULONG i = 0; i < n; ++i) {
        e[kMapAt + 2 * i] = buffer[sizeof head + i * HMEAS_CHANNEL_ENTRY + HMEAS_ENTRY_CHANNEL];
        e[kMapAt + 2 * i + 1] = TGH_MAP_UNMEASURED;
    }
    tghUnlock(c);
    return s;
}

// Makes this station creator and DFS owner. The creator mark outlives later state changes:
// hTGhIbssHandleChnlSwtchNtfy uses it to pick the state after a switch.
NTSTATUS hTGhIbssCreate(TGH_CONTEXT* c, CURRENT_FLOW* flow, HMAC_BSS_ENTRY* entry) {
    if (c == nullptr || flow == nullptr || entry == nullptr) return STATUS_UNSUCCESSFUL;
    UCHAR own[kTghMacBytes];
    tghOwnAddress(c, own);
    auto* info = static_cast<UCHAR*>(cfAllocate(flow, HMEAS_CURRENT_BUFFER));
    if (info == nullptr) return STATUS_UNSUCCESSFUL;
    // Stays 0 when the query fails, and the station then does not advertise the DFS element.
    UCHAR flags = 0;
    if (hMeasureUtilQueryChannels(c->header.fp, HMEAS_BAND_52, HMEAS_SEL_CURRENT, entry->channel, info,
                                  HMEAS_CURRENT_BUFFER) == STATUS_SUCCESS)
        flags = info[sizeof(CHANNEL_INFO_REQUEST) + HMEAS_ENTRY_FLAGS];
    UTIL_ASSERT((flags & HMEAS_CHANNEL_FLAG_RADAR) == 0);
    tghLock(c);
    c->ibss.state = IBSS_DFS_STATE_OWNER;
    c->ibss.creator = 1;
    c->ibss.dfsAdvertised = (flags & HMEAS_CHANNEL_FLAG_DFS) ? 1 : 0;
    std::memcpy(c->ibss.dfsElement + kOwnerAt, own, kTghMacBytes);
    tghUnlock(c);
    prvhTGhIbssFillMap(c, flow);
    tghLock(c);
    c->ibss.powerConstraint[0] = TGH_IE_POWER_CONSTRAINT;
    c->ibss.powerConstraint[1] = 1;
    c->ibss.powerConstraint[2] = 0;
    if (c->TGhFtrFlags & TGH_FTR_IBSS_CREATOR_QUIET) {
        c->ibss.quiet[0] = TGH_QUIET_ELEMENT{TGH_IE_QUIET, TGH_QUIET_LENGTH, IBSS_DFS_QUIET_VALUE, IBSS_DFS_QUIET_VALUE,
                                             IBSS_DFS_QUIET_VALUE, IBSS_DFS_QUIET_VALUE};
        c->ibss.quietCount = 1;
        c->ibss.quietPresent = 1;
    }
    tghUnlock(c);
    return STATUS_SUCCESS;
}

// Joins as a member. The elements are collected from the BSS entry into locals first, and the
// shared record is then filled under the lock.
NTSTATUS hTGhIbssJoin(TGH_CONTEXT* c, CURRENT_FLOW* flow, HMAC_BSS_ENTRY* entry) {
    if (c == nullptr || flow == nullptr || entry == nullptr) return STATUS_UNSUCCESSFUL;
    const UCHAR* dfs = tghEntryElement(entry, TGH_IE_IBSS_DFS, IBSS_DFS_HEAD - UTIL_IE_HEADER);
    TGH_QUIET_ELEMENT quiet[TGH_QUIET_MAX];
    ULONG quietCount = 0;
    IE_DESC* list = &entry->ieMap[utilIeSlotOfId(TGH_IE_QUIET)];
    for (ULONG i = 0; i < list->count && quietCount < TGH_QUIET_MAX; ++i) {
        const UCHAR* q = utilGetIePtrAtIeDescOffset(entry->ieMap, utilIeSlotOfId(TGH_IE_QUIET), i);
        // Copies 8 bytes, header included, whatever longer length the element states. Shorter
        // elements are passed over without using up a place.
        if (q != nullptr && q[0] == TGH_IE_QUIET && q[1] >= TGH_QUIET_LENGTH) std::memcpy(&quiet[quietCount++], q, 8);
    }
    tghLock(c);
    c->ibss.state = IBSS_DFS_STATE_MEMBER;
    c->ibss.creator = 0;
    c->ibss.dfsAdvertised = 0;
    if (dfs != nullptr) {
        ULONG size = UTIL_IE_HEADER + dfs[1];
        // The length byte comes from the received element, so the copy is cut to the size of the
        // stored one.
        if (size > sizeof c->ibss.dfsElement) size = sizeof c->ibss.dfsElement;
        std::memcpy(c->ibss.dfsElement, dfs, size);
        c->ibss.dfsAdvertised = 1;
    }
    tghUnlock(c);
    // Replaces the received channel map and length with this station's own. The owner's address
    // copied above survives, and hTGhIbssStationTableChanged later compares it with the station
    // that leaves.
    prvhTGhIbssFillMap(c, flow);
    tghLock(c);
    c->ibss.powerConstraint[0] = TGH_IE_POWER_CONSTRAINT;
    c->ibss.powerConstraint[1] = 1;
    c->ibss.powerConstraint[2] = c->lastPowerConstraint;
    std::memcpy(c->ibss.quiet, quiet, sizeof(quiet[0]) * quietCount);
    c->ibss.quietCount = quietCount;
    c->ibss.quietPresent = quietCount != 0 ? 1 : 0;
    tghUnlock(c);
    return STATUS_SUCCESS;
}

// The switch element, when active (under the lock).
void prvhTGhIbssAddSwitchIe(TGH_CONTEXT* c, CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* fill) {
    tghLock(c);
    const bool active = c->ibss.switchActive != 0;
    const TGH_SWITCH_ELEMENT element = c->ibss.switchElement;
    tghUnlock(c);
    if (active) prvAdd(flow, fill, reinterpret_cast<const UCHAR*>(&element));
}

// Each stored quiet element of a non-zero period, when any are present (under the lock).
void prvhTGhIbssAddQuietIes(TGH_CONTEXT* c, CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* fill) {
    tghLock(c);
    // Works on a copy, so the lock is not held while elements are added to the frame.
    const IBSS_DFS_RECORD r = c->ibss;
    tghUnlock(c);
    if (!r.quietPresent) return;
    for (ULONG i = 0; i < r.quietCount && i < TGH_QUIET_MAX; ++i)
        if (r.quiet[i].period != 0) prvAdd(flow, fill, reinterpret_cast<const UCHAR*>(&r.quiet[i]));
}

// The switch element's count, once per beacon: at 1 the element goes.
void prvhTGhIbssUpdateSwitchIe(TGH_CONTEXT* c) {
    tghLock(c);
    IBSS_DFS_RECORD& r = c->ibss;
    if (r.switchActive && r.switchElement.length != 0) {
        // A count of 5 goes to 4, 3, 2 and 1 on four calls, and the fifth call removes the
        // element.
        if (r.switchElement.count <= 1) {
            r.switchElement.id = 0;
            r.switchElement.length = 0;
            r.switchElement.count = 0;
            r.switchActive = 0;
        } else {
            --r.switchElement.count;
        }
    }
    tghUnlock(c);
}

// The quiet elements' counts, once per beacon: below 2 the period again.
void prvhTGhIbssUpdateQuietIe(TGH_CONTEXT* c) {
    tghLock(c);
    IBSS_DFS_RECORD& r = c->ibss;
    if (r.quietPresent) {
        for (ULONG i = 0; i < r.quietCount && i < TGH_QUIET_MAX; ++i) {
            TGH_QUIET_ELEMENT& q = r.quiet[i];
            if (q.period == 0) continue;
            // With period 10 the count runs 10, 9 and so on down to 1, then back to 10. Elements
            // of period 0 were skipped above and keep their count.
            if (q.count < 2) q.count = q.period;
            else --q.count;
        }
    }
    tghUnlock(c);
}

// The owner's switch element: the channel the lower MAC picks, count 5, active.
void prvhTGhIbssCreateChannelSwitchIe(TGH_CONTEXT* c, TGH_SWITCH_ELEMENT* out) {
    // The structure serves both ways: the band goes in and the chosen channel is read back from
    // it. Storing the element as active makes the following beacons carry it as well as the action
    // frame.
    DFS_CHANNEL_REQUEST q{HMEAS_BAND_52, 0, 0, 0};
    ULONG written = 0, needed = 0;
    hmacAlPtQueryInformation(c->header.fp, OID_ZWLAN_DFS_CHANNEL, &q, sizeof q, &written, &needed);
    const TGH_SWITCH_ELEMENT element{TGH_IE_CHANNEL_SWITCH, 3, kSwitchMode, static_cast<UCHAR>(q.channel),
                                     IBSS_DFS_SWITCH_COUNT};
    tghLock(c);
    c->ibss.switchElement = element;
    c->ibss.switchActive = 1;
    tghUnlock(c);
    *out = element;
}

NTSTATUS hTGhIbssBeaconFill(TGH_CONTEXT* c, CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* fill) {
    if (c == nullptr || flow == nullptr || fill == nullptr || fill->frame.fixedFields == nullptr ||
        fill->frame.fixedFieldsLength < kBeaconCapabilityAt + 2)
        return STATUS_UNSUCCESSFUL;
    // The flags are read once, so one beacon is built from one consistent set of features.
    const ULONG flags = c->TGhFtrFlags;
    if (flags & TGH_FTR_CAPABILITY)
        fill->frame.fixedFields[kBeaconCapabilityAt + 1] |= static_cast<UCHAR>(TGH_CAP_SPECTRUM_MGMT >> 8);
    if (flags & TGH_FTR_CHANNEL_SWITCH) prvhTGhIbssAddSwitchIe(c, flow, fill);
    if (flags & TGH_FTR_QUIET) prvhTGhIbssAddQuietIes(c, flow, fill);
    tghLock(c);
    const IBSS_DFS_RECORD r = c->ibss;
    tghUnlock(c);
    if (flags & TGH_FTR_IBSS_POWER_CONSTRAINT) prvAdd(flow, fill, r.powerConstraint);
    if (flags & TGH_FTR_TPC) {
        UCHAR tpc[4];
        // There is no received frame to judge here, so the null info makes the link margin 0.
        if (prvhTGhFillTpcReportIe(c, flow, tpc, nullptr) == STATUS_SUCCESS) prvAdd(flow, fill, tpc);
    }
    if ((flags & TGH_FTR_IBSS_DFS) && r.dfsAdvertised) prvAdd(flow, fill, r.dfsElement);
    return STATUS_SUCCESS;
}

// Drives the per-beacon countdowns and confirms a take-over: after IBSS_DFS_OWNER_BEACONS beacons
// with status 1, a station in OWNER_TAKEN becomes OWNER.
NTSTATUS hTGhIbssBeaconTxStatus(TGH_CONTEXT* c, ULONG status, UCHAR* refresh) {
    if (c == nullptr || refresh == nullptr) return STATUS_UNSUCCESSFUL;
    tghLock(c);
    IBSS_DFS_RECORD& r = c->ibss;
    if (status == 1 && r.state == IBSS_DFS_STATE_OWNER_TAKEN && ++r.beaconStatusCount >= IBSS_DFS_OWNER_BEACONS) {
        r.beaconStatusCount = 0;
        // A station that took over by timeout stays in OWNER_TAKEN, so a later radar report makes
        // it wait again instead of announcing a switch itself.
        if (!r.ownerByTimeout) r.state = IBSS_DFS_STATE_OWNER;
    }
    // Once per beacon: the switch element and the quiet elements count down.
    *refresh = (r.switchActive || r.quietPresent) ? 1 : 0;
    tghUnlock(c);
    prvhTGhIbssUpdateSwitchIe(c);
    prvhTGhIbssUpdateQuietIe(c);
    return STATUS_SUCCESS;
}

// Takes over when the address is that of the recorded owner and this station is a member. In other
// cases the refresh flag is left as the caller set it.
NTSTATUS hTGhIbssStationTableChanged(TGH_CONTEXT* c, const UCHAR* address, ULONG, UCHAR* refresh) {
    if (c == nullptr || address == nullptr || refresh == nullptr) return STATUS_UNSUCCESSFUL;
    tghLock(c);
    const bool owner = c->ibss.state == IBSS_DFS_STATE_MEMBER &&
                       std::memcmp(c->ibss.dfsElement + kOwnerAt, address, kTghMacBytes) == 0;
    if (owner) c->ibss.state = IBSS_DFS_STATE_OWNER_TAKEN;
    tghUnlock(c);
    if (!owner) return STATUS_SUCCESS;
    *refresh = 1;
    prvTakeOwner(c);
    return STATUS_SUCCESS;
}

// Runs when the owner did not act on a radar report in time. In a state other than RADAR_WAIT the
// timer is stale and nothing changes.
NTSTATUS hTGhIbssChanSwitchTimeout(TGH_CONTEXT* c, UCHAR* refresh) {
    if (c == nullptr || refresh == nullptr) return STATUS_UNSUCCESSFUL;
    tghLock(c);
    const bool waiting = c->ibss.state == IBSS_DFS_STATE_RADAR_WAIT;
    if (waiting) {
        c->ibss.state = IBSS_DFS_STATE_OWNER_TAKEN;
        c->ibss.ownerByTimeout = 1;
    }
    tghUnlock(c);
    if (!waiting) return STATUS_SUCCESS;
    *refresh = 1;
    prvTakeOwner(c);
    return STATUS_SUCCESS;
}

// The owner starts the switch at once. A member, or a station that has taken over, waits for the
// owner under two timers.
NTSTATUS hTGhIbssHandleRadarEvt(TGH_CONTEXT* c, CURRENT_FLOW* flow, HMAC_BSS_ENTRY* entry) {
    if (c == nullptr || flow == nullptr || entry == nullptr) return STATUS_UNSUCCESSFUL;
    tghLock(c);
    // The old state is read and replaced under one lock, so of several reports only the first
    // acts. Later ones find RADAR_WAIT or SWITCHING and arm no further timers.
    const ULONG state = c->ibss.state;
    if (state == IBSS_DFS_STATE_MEMBER || state == IBSS_DFS_STATE_OWNER_TAKEN) c->ibss.state = IBSS_DFS_STATE_RADAR_WAIT;
    if (state == IBSS_DFS_STATE_OWNER) c->ibss.state = IBSS_DFS_STATE_SWITCHING;
    tghUnlock(c);
    if (state == IBSS_DFS_STATE_MEMBER || state == IBSS_DFS_STATE_OWNER_TAKEN) {
        NTSTATUS s = cfCreateAndPostDelayedEvent(flow, HMAC_EV_IBSS_CHAN_SWCH_TIMEOUT, 0, nullptr, 0,
                                                 IBSS_DFS_SWITCH_TIMEOUT_MS, 0);
        if (s == STATUS_SUCCESS)
            s = cfCreateAndPostDelayedEvent(flow, HMAC_EV_IBSS_CHAN_MOVE_TIMEOUT, 0, nullptr, 0,
                                            IBSS_DFS_MOVE_TIMEOUT_MS, 0);
        return s;
    }
    if (state == IBSS_DFS_STATE_OWNER) return hTGhIbssStartChannelSwitch(c, flow, entry);
    return STATUS_SUCCESS;
}

// Announces the switch to the members, then sends the same element through the normal
// channel-switch path, so the owner moves as if it had received the announcement.
NTSTATUS hTGhIbssStartChannelSwitch(TGH_CONTEXT* c, CURRENT_FLOW* flow, HMAC_BSS_ENTRY* entry) {
    if (c == nullptr || flow == nullptr || entry == nullptr) return STATUS_UNSUCCESSFUL;
    TGH_SWITCH_ELEMENT element;
    prvhTGhIbssCreateChannelSwitchIe(c, &element);
    UCHAR body[2 + sizeof element] = {TGH_CATEGORY, TGH_ACTION_CHANNEL_SWITCH};
    std::memcpy(body + 2, &element, sizeof element);
    UCHAR header[24] = {};
    auto* h = reinterpret_cast<UTIL_MGMT_HEADER*>(header);
    // hTGhTransmitActionFrame takes the destination from address 2 or address 3 depending on the
    // network type, so with all three set to broadcast either choice is right.
    std::memcpy(h->address1, kTghBroadcast, kTghMacBytes);
    std::memcpy(h->address2, kTghBroadcast, kTghMacBytes);
    std::memcpy(h->address3, kTghBroadcast, kTghMacBytes);
    // A failed send does not stop the switch, since the beacons also carry the stored element.
    if (hTGhTransmitActionFrame(c, flow, header, body, sizeof body) != STATUS_SUCCESS) LOG_TRACE();
    TGH_RX_INFO info;
    hTGhFillPacketInfoFromBeacon(&info, entry, c);
    const TGH_SWITCH_RECORD record{TGH_CATEGORY, TGH_ACTION_CHANNEL_SWITCH, element, {TGH_IE_SECONDARY_OFFSET, 1, 0}};
    // The false says the BSS table lock is not held, so the callee takes it for writing.
    return prvhTGhParseActionFrameChanSwitchReq(c, flow, &record, &info, false);
}

NTSTATUS hTGhIbssHandleChnlSwtchNtfy(TGH_CONTEXT* c, CURRENT_FLOW* flow) {
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    // The switch timer is not cancelled here, but its handler acts only in RADAR_WAIT, which the
    // next lines leave.
    cfCancelDelayedEvent(flow, HMAC_EV_IBSS_CHAN_MOVE_TIMEOUT);
    tghLock(c);
    c->ibss.state = c->ibss.creator ? IBSS_DFS_STATE_OWNER : IBSS_DFS_STATE_MEMBER;
    tghUnlock(c);
    return STATUS_SUCCESS;
}
