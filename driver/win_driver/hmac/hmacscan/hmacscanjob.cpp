// The scan service's jobs: what goes into the request of one band (channels
// in their order, active or passive, dwell times, probe SSIDs), the cutting of
// long passive scans into fragments, the refresh and roaming jobs, and the
// statistics that order the channels.
#include "hmac/hmacscan/hmacscanjob.h"
#include "hmac/hmacscan/hmacscanprv.h"

#include <cstddef>
#include <cstring>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mib.h"
#include "common/mib/miblock.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacbssentry.h"
#include "hmac/hmacal/hmacmib.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacspectrum/mspctrm.h"
#include "tesk/mhiff.h"

// The query buffer must take the head plus one info record for each slot of the support map, so an
// answer that names every channel number still fits.
static_assert(sizeof(MSPCTRM_SUPPORTED_CHANNELS) + HSCN_SUPPORTED_MAP * MIB_CH_CURRENT_INFO_LEN <=
              HSCN_SUPPORTED_QUERY_BYTES);

// Zeroes the head before any check, so a caller that ignores a false result reads zero counts and
// a zero scan type. prvFillProbeSsids relies on this.
bool hscnRequestHead(const HSCN_OS_REQUEST* request, DOT11_SCAN_REQUEST_V2* head) {
    std::memset(head, 0, sizeof *head);
    if (request == nullptr || request->buffer == nullptr || request->length < DOT11_SCAN_REQUEST_V2_FIXED) return false;
    std::memcpy(head, request->buffer, DOT11_SCAN_REQUEST_V2_FIXED);
    return true;
}

// Hands out a zeroed job, or null when memory runs out. The zeroing matters because channelCount,
// ssidCount and totalTime are built up by adding to them.
HSCN_SCAN_JOB* hscnAllocJob(ULONG poolTag) {
    HSCN_SCAN_JOB* job = nullptr;
    OS_MEM_ALLOC(&job, sizeof(HSCN_SCAN_JOB), 0, poolTag);
    if (job != nullptr) std::memset(job, 0, sizeof *job);
    return job;
}

// A request for exactly one channel counts as directed; an empty or longer list takes the
// full-scan record of its band.
ULONG hscnRecordIndex(const HSCN_SCAN_REQUEST* r) {
    const bool directed = r->channelCount == 1;
    if (r->band == HSCN_BAND_24) return directed ? HSCN_LAST_24_DIRECTED : HSCN_LAST_24_FULL;
    return directed ? HSCN_LAST_52_DIRECTED : HSCN_LAST_52_FULL;
}

// Grows linearly with the SSID count, so the SSIDs must be in the request before a dwell is taken
// from it.
ULONG hscnActiveDwell(ULONG band, ULONG ssids) {
    return band == HSCN_BAND_24 ? HSCN_ACTIVE_DWELL_24 + HSCN_ACTIVE_DWELL_PER_SSID_24 * ssids
                                : HSCN_ACTIVE_DWELL_52 + HSCN_ACTIVE_DWELL_PER_SSID_52 * ssids;
}

// Maps a channel number to its slot in the band's table, or -1 when it has none. The 2.4 GHz table
// starts at channel 1 (channel 6 is slot 5), while the 5 GHz table is indexed by the number
// itself.
int hscnChannelIndex(ULONG band, ULONG channel) {
    if (band == HSCN_BAND_24) return channel >= 1 && channel <= HSCN_CHANNELS_24 ? static_cast<int>(channel - 1) : -1;
    return channel < HSCN_CHANNELS_52 ? static_cast<int>(channel) : -1;
}

// Inverse of hscnChannelIndex without its range check: slot 5 is channel 6 at 2.4 GHz, slot 36 is
// channel 36 at 5 GHz.
ULONG hscnIndexChannel(ULONG band, ULONG index) { return band == HSCN_BAND_24 ? index + 1 : index; }

// System time in units of 100 nanoseconds.
ULONGLONG hscnNow() {
    LARGE_INTEGER now{};
    NdisGetCurrentSystemTime(&now);
    return static_cast<ULONGLONG>(now.QuadPart);
}

// The length limit keeps the comparison inside ucSSID when both lengths are equal but too large;
// such SSIDs count as different. Two empty SSIDs are equal.
bool hscnSsidEqual(DOT11_SSID a, DOT11_SSID b) {
    return a.uSSIDLength == b.uSSIDLength && a.uSSIDLength <= DOT11_SSID_MAX_LENGTH &&
           std::memcmp(a.ucSSID, b.ucSSID, a.uSSIDLength) == 0;
}

// A missing table or a failed read looks the same as a stored 0, so callers must be able to live
// with 0 as the default.
ULONG hscnOrdinal(HSCN_CONTEXT* c, ULONG ordinal) {
    ULONG v = 0;
    if (c->header.ordTbl == nullptr || mibOrdTblGet(c->header.ordTbl, ordinal, &v) != STATUS_SUCCESS) return 0;
    return v;
}

// Unlike hscnOrdinal this reports failure, and the value is set to 0 before the query.
NTSTATUS hscnMmacOrdinal(HSCN_CONTEXT* c, ULONG ordinal, ULONG* value) {
    *value = 0;
    USHORT length = sizeof(ULONG);
    return hmacAlPtQueryOrdinal(c->header.fp, ordinal, 0, value, &length);
}

namespace {

// The dwell goes into the channel entries; the other two are multiplied together in
// prvHscnFillChannelEntry and raise only the job's total time.
struct PassiveDwell {
    ULONG dwell;
    ULONG dtim;
    ULONG beaconInterval;
};

// Gets from a table record to the entry kept in its policy field. Null for a null record or a
// failed lookup. Callers hold the table lock while they use the result.
HMAC_BSS_ENTRY* prvEntryOf(MIB_BSS_TBL* t, PVOID record) {
    PVOID field = nullptr;
    if (record == nullptr || mibBssTblGetFld(t, MIB_BSS_FLD_POLICY, record, &field) != STATUS_SUCCESS) return nullptr;
    return static_cast<HMAC_BSS_ENTRY*>(field);
}

USHORT prvBeaconInterval(const HMAC_BSS_ENTRY* e) {
    // The interval is little-endian and follows the 8-byte timestamp of a beacon: bytes 0x64, 0x00
    // give 100.
    return static_cast<USHORT>(e->fixedFields[8] | (e->fixedFields[9] << 8));
}

// The DTIM period of an entry's TIM element, 0 when it has none.
ULONG prvDtimPeriod(const HMAC_BSS_ENTRY* e) {
    const IE_DESC& d = e->ieMap[utilIeSlotOfId(HSCN_IE_ID_TIM)];
    if (d.head == nullptr || d.head->ie == nullptr) return 0;
    const UCHAR* tim = d.head->ie;
    // The element is id, length, DTIM count, DTIM period, so the period at offset 3 exists only
    // when the length is at least 2.
    return tim[1] >= 2 ? tim[3] : 0;
}

// The passive dwell of a job and what its passive totals count per channel.
PassiveDwell prvPassiveDwell(HSCN_CONTEXT* c, HSCN_SCAN_JOB* job) {
    // Besides returning the dwell this writes beaconInterval and maxOutOfChannel into the request,
    // so it must run before the fragment arithmetic. Without an active BSS, or when the lock can't
    // be had, the no-BSS dwell and the unknown DTIM stay in force.
    const ULONG band = job->request.band;
    const ULONG base = band == HSCN_BAND_24 ? HSCN_PASSIVE_BASE_24 : HSCN_PASSIVE_BASE_52;
    PassiveDwell p{base + HSCN_PASSIVE_NO_BSS, HSCN_UNKNOWN_DTIM, 0};
    ULONG bi = 0;
    MIB_LOCK_SET set{};
    set.bssTbl = c->header.bssTbl;
    if (set.bssTbl != nullptr && imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_READ, __func__) == STATUS_SUCCESS) {
        PVOID record = nullptr;
        HMAC_BSS_ENTRY* e = mibBssTblGetActive(set.bssTbl, &record) == STATUS_SUCCESS ? prvEntryOf(set.bssTbl, record)
                                                                                      : nullptr;
        if (e != nullptr) {
            bi = prvBeaconInterval(e);
            // The cap is applied before the interval enters the dwell, so an access point with a
            // very long interval can't stretch each passive channel without bound.
            if (bi > HSCN_BEACON_INTERVAL_CAP) bi = HSCN_BEACON_INTERVAL_CAP;
            p.dwell = bi + base;
            const ULONG dtim = prvDtimPeriod(e);
            if (dtim != 0) p.dtim = dtim;
            p.beaconInterval = bi;
            // With a DTIM period of 1 the dwell stays just below one beacon interval and the
            // band's base is left out: an interval of 100 gives 98 - 10 = 88.
            if (dtim == 1) {
                // A beacon interval under 11 would make it negative: no passive dwell then.
                const ULONG scaled = bi * 98 / 100;
                p.dwell = scaled > 10 ? scaled - 10 : 0;
            }
        }
        imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_READ, __func__);
    }
    job->request.beaconInterval = bi;
    // A configured base overrides the computed dwell, the DTIM 1 case included, but leaves dtim
    // and beaconInterval as they were found.
    if (c->fixPassiveDwellBase != 0) p.dwell = c->fixPassiveDwellBase + base;
    // A value of 0, also the result of a failed read, turns fragmenting off in
    // prvHscnAddPassiveChannels.
    job->request.maxOutOfChannel = hscnOrdinal(c, MIB_ORD_SCAN_MAX_OUT_OF_CHANNEL);
    return p;
}

}  // namespace

// ---- Channel entries --------------------------------------------------------------------------
void prvHscnFillChannelEntry(HSCN_CONTEXT* c, HSCN_CHANNEL_ENTRY* entry, HSCN_SCAN_JOB* job, ULONG active,
                             UCHAR channel, ULONG mask, ULONG passive, BOOLEAN preferActive, ULONG dtim,
                             ULONG beaconInterval) {
    entry->channel = channel;
    entry->valid = 1;
    // The entry is counted here and not by the caller. A caller that rewrites an entry already in
    // the list has to lower the count first.
    ++job->request.channelCount;
    // Keeps the passive dwell from falling below the active one: active 40 with passive 20 becomes
    // passive 41.
    if (passive < active) passive = active + 1;
    entry->activeDwell = static_cast<USHORT>(active);
    entry->passiveDwell = static_cast<USHORT>(passive);
    const bool forceActive = (c->scanMode & HSCN_MODE_FORCE_ACTIVE) != 0;
    const bool forcePassive = (c->scanMode & HSCN_MODE_FORCE_PASSIVE) != 0;
    // Forced active wins when both mode bits are set. With neither set, the pass decides through
    // preferActive.
    if (forceActive || (!forcePassive && preferActive)) {
        entry->type = mask | HSCN_CHANNEL_TYPE_ACTIVE;
        job->totalTime += active + HSCN_CHANNEL_OVERHEAD;
    } else {
        // The active bit is stripped, but the SSID bits of the mask stay in the type.
        entry->type = mask & ~HSCN_CHANNEL_TYPE_ACTIVE;
        // A passive channel is charged dtim beacon intervals on top of its dwell: DTIM 3, interval
        // 100 and dwell 120 add 420 plus the overhead. With an interval of 0 the first term drops
        // out.
        job->totalTime += dtim * beaconInterval + passive + HSCN_CHANNEL_OVERHEAD;
    }
}

NTSTATUS prvHscnGetSupportedMap(HSCN_CONTEXT* c, CURRENT_FLOW* flow, ULONG band, ULONG kind,
                                UCHAR map[HSCN_SUPPORTED_MAP]) {
    // Cleared first, so the map is empty on each failure path up to the query.
    std::memset(map, 0, HSCN_SUPPORTED_MAP);
    auto* buffer = static_cast<UCHAR*>(cfAllocate(flow, HSCN_SUPPORTED_QUERY_BYTES));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    MSPCTRM_SUPPORTED_CHANNELS head{};
    // The buffer serves both ways: the head at its front carries band and kind into the query, and
    // the answer is read back from the same bytes.
    head.band = band;
    head.kind = kind;
    std::memcpy(buffer, &head, sizeof head);
    ULONG written = 0, needed = 0;
    NTSTATUS s = hmacAlPtQueryInformation(c->header.fp, OID_ZWLAN_SUPPORTED_CHANNELS, buffer,
                                          HSCN_SUPPORTED_QUERY_BYTES, &written, &needed);
    if (s != STATUS_SUCCESS) return s;
    return prvHscnBuildSupportedMap(buffer, HSCN_SUPPORTED_QUERY_BYTES, map);
}

// Turns the answer into one flag per channel number. An answer shorter than its head, or one with
// no channels, is a failure, which makes the calling pass add nothing.
NTSTATUS prvHscnBuildSupportedMap(const UCHAR* answer, ULONG length, UCHAR map[HSCN_SUPPORTED_MAP]) {
    MSPCTRM_SUPPORTED_CHANNELS head;
    if (length < sizeof head) return STATUS_UNSUCCESSFUL;
    std::memcpy(&head, answer, sizeof head);
    if (head.count == 0) return STATUS_UNSUCCESSFUL;
    for (ULONG i = 0; i < head.count; ++i) {
        const ULONG at = sizeof head + i * MIB_CH_CURRENT_INFO_LEN;
        // The count comes out of the answer, so each record is checked against the buffer. On the
        // first record that doesn't fit, the walk stops and the channels marked so far still count
        // as success.
        if (at + MIB_CH_CURRENT_INFO_LEN > length) break;
        const UCHAR channel = answer[at + offsetof(MIB_CH_CURRENT_INFO, channel)];
        // Slot 0 is never set, so channel 0 can serve elsewhere as "no channel". Numbers beyond
        // the map are dropped, and duplicates set the same flag again.
        if (channel != 0 && channel < HSCN_SUPPORTED_MAP) map[channel] = 1;
    }
    return STATUS_SUCCESS;
}

namespace {

// What a pass adds with.
struct Pass {
    HSCN_SCAN_JOB* job;
    // Shared by the passes that run with this Pass and consumed by them: a flag still set means
    // the channel is allowed and not yet placed.
    UCHAR* supported;
    // SSID bits plus the active bit; prvHscnFillChannelEntry sets or clears the latter for each
    // entry.
    ULONG mask;
    ULONG active;
    ULONG passive;
    BOOLEAN preferActive;
    ULONG dtim;
    ULONG beaconInterval;
};

bool prvRoom(const HSCN_SCAN_JOB* job) { return job->request.channelCount < HSCN_MAX_CHANNELS; }

// Adds a channel still in the supported map; it leaves the map.
ULONG prvAdd(HSCN_CONTEXT* c, Pass& p, ULONG channel) {
    // Returns how many channels were added, 0 or 1. A channel that is unsupported, already placed
    // or without room is passed over silently.
    if (channel == 0 || channel >= HSCN_SUPPORTED_MAP || p.supported[channel] == 0 || !prvRoom(p.job)) return 0;
    // Taking the channel out of the map prevents duplicates: if mapA placed channel 6, mapB and
    // the statistics list find its flag cleared and skip it.
    p.supported[channel] = 0;
    // Points at the first free slot; filling it raises channelCount, so the next call gets the
    // next slot.
    HSCN_CHANNEL_ENTRY* e = &p.job->request.channels[p.job->request.channelCount];
    prvHscnFillChannelEntry(c, e, p.job, p.active, static_cast<UCHAR>(channel), p.mask, p.passive, p.preferActive,
                            p.dtim, p.beaconInterval);
    return 1;
}

// Walks a sorted list from its head; `stopAtEmpty` ends it at the first entry
// whose count is 0 (the channel maps). At most `limit` channels are added.
template <typename Entry>
ULONG prvHscnAddChannelGroup(HSCN_CONTEXT* c, Pass& p, ULONG head, const Entry* entries, ULONG size, bool stopAtEmpty,
                         ULONG limit) {
    // The list is linked by slot index, with a negative link at its tail. Its order becomes the
    // order of channels in the request, which matters when room or limit runs out before the list
    // does.
    const ULONG band = p.job->request.band;
    ULONG added = 0;
    ULONG steps = 0;
    for (ULONG i = head; i < size && prvRoom(p.job) && added < limit; i = static_cast<ULONG>(entries[i].next)) {
        // The channel maps are sorted by count, so the first empty entry means nothing useful
        // follows.
        if (stopAtEmpty && hscnEntryCount(entries[i]) == 0) break;
        // Skipped channels add 0 and therefore don't use up the limit; the walk goes on until
        // enough channels were really placed.
        added += prvAdd(c, p, hscnIndexChannel(band, i));
        // A list that links back on itself would never end.
        if (static_cast<ULONG>(entries[i].next) == i || ++steps > size) {
            UTIL_ASSERT(false);
            // Channels placed so far stay in the job; a broken list merely ends the pass early.
            break;
        }
        if (entries[i].next < 0) break;
    }
    return added;
}

ULONG prvMapPass(HSCN_CONTEXT* c, Pass& p, const HSCN_CHANNEL_MAP& map) {
    // The limit equals the job's capacity, so a map pass is bounded by the free room alone.
    if (p.job->request.band == HSCN_BAND_24)
        return prvHscnAddChannelGroup(c, p, map.head24, map.entries24, HSCN_CHANNELS_24, true, HSCN_MAX_CHANNELS);
    return prvHscnAddChannelGroup(c, p, map.head52, map.entries52, HSCN_CHANNELS_52, true, HSCN_MAX_CHANNELS);
}

// Pass 3: the least recently scanned channels.
NTSTATUS prvStatsPass(HSCN_CONTEXT* c, Pass& p, ULONG limit) {
    // The lists are read inside the callback, under read access to the statistics. Channels
    // already placed from the maps stay in the job if that access fails; the status goes back to
    // the caller.
    return hscnWithChannelStats(c, MIB_ACCESS_READ, [&](HSCN_CHANNEL_STATS& stats) {
        if (p.job->request.band == HSCN_BAND_24)
            prvHscnAddChannelGroup(c, p, stats.head24, stats.entries24, HSCN_CHANNELS_24, false, limit);
        else
            prvHscnAddChannelGroup(c, p, stats.head52, stats.entries52, HSCN_CHANNELS_52, false, limit);
    });
}

ULONG prvPass3Limit(HSCN_CONTEXT* c, ULONG mapChannels, bool associated, bool forced) {
    // An associated station that found at least two channels in the maps adds just one group of
    // lastChannelGroupLength channels, which keeps it off its own channel for less time. With one
    // map channel, with no association or on a forced scan, the whole list may be added.
    return mapChannels >= 2 && associated && !forced ? c->lastChannelGroupLength : HSCN_MAX_CHANNELS;
}

// Passes 1 to 3 of either pass.
NTSTATUS prvThreePasses(HSCN_CONTEXT* c, Pass& p, bool associated, bool forced) {
    // mapA goes before mapB, and both before the statistics, so the better candidates get the
    // slots first. The sum of the two map passes decides how far the third may go.
    ULONG added = prvMapPass(c, p, c->mapA);
    added += prvMapPass(c, p, c->mapB);
    return prvStatsPass(c, p, prvPass3Limit(c, added, associated, forced));
}

}  // namespace

NTSTATUS prvHscnAddActiveChannels(HSCN_CONTEXT* c, CURRENT_FLOW* flow, HSCN_SCAN_JOB* job, ULONG mask,
                                  BOOLEAN associated, BOOLEAN forced, ULONG passive, BOOLEAN* presetKept) {
    // In forced passive mode nothing is placed and a preset channel stays untouched;
    // prvHscnAddPassiveChannels then picks it up.
    if ((c->scanMode & HSCN_MODE_FORCE_PASSIVE) != 0) return STATUS_SUCCESS;
    UCHAR supported[HSCN_SUPPORTED_MAP];
    NTSTATUS s = prvHscnGetSupportedMap(c, flow, job->request.band, MIB_CH_SEL_ACTIVE, supported);
    if (s != STATUS_SUCCESS) return s;
    const ULONG active = hscnActiveDwell(job->request.band, job->request.ssidCount);
    HSCN_SCAN_REQUEST& r = job->request;
    // A count of 1 at this point means the preset channel that prvHscnBuildScanJobWrap put into
    // slot 0.
    if (r.channelCount == 1) {
        HSCN_CHANNEL_ENTRY& preset = r.channels[0];
        if (preset.channel < HSCN_SUPPORTED_MAP && supported[preset.channel] != 0) {
            // The preset already holds slot 0, so it leaves the map and the following passes can't
            // place it a second time.
            supported[preset.channel] = 0;
            preset.type = mask | HSCN_CHANNEL_TYPE_ACTIVE;
            preset.activeDwell = static_cast<USHORT>(active);
            preset.passiveDwell = static_cast<USHORT>(active + 1);
            job->totalTime += HSCN_CHANNEL_OVERHEAD;
            *presetKept = TRUE;
        } else {
            // A preset that may not be scanned actively is removed and presetKept isn't set, which
            // leads prvHscnBuildScanJob to discard the list.
            std::memset(&preset, 0, sizeof preset);
            r.channelCount = 0;
        }
    }
    Pass p{job, supported, mask, active, passive, TRUE, HSCN_UNKNOWN_DTIM, 0};
    ULONG added = prvMapPass(c, p, c->mapA);
    added += prvMapPass(c, p, c->mapB);
    p.passive = active + 1;
    return prvStatsPass(c, p, prvPass3Limit(c, added, associated != 0, forced != 0));
}

NTSTATUS prvHscnAddPassiveChannels(HSCN_CONTEXT* c, CURRENT_FLOW* flow, HSCN_SCAN_JOB* job, ULONG mask,
                                   BOOLEAN associated, BOOLEAN forced, BOOLEAN* presetKept) {
    // Must come first even if no channel is added, because it also stores the beacon interval and
    // the out-of-channel limit in the job.
    const PassiveDwell d = prvPassiveDwell(c, job);
    // A dwell this short, including the 0 that a tiny beacon interval yields, is no use for
    // listening. The pass is skipped and that isn't an error.
    if (d.dwell <= HSCN_PASSIVE_MIN) return STATUS_SUCCESS;
    // In forced passive mode the active pass placed nothing, so this pass asks for the usable
    // channels instead of just the passive ones.
    const ULONG kind = (c->scanMode & HSCN_MODE_FORCE_PASSIVE) != 0 ? MIB_CH_SEL_USABLE
                                                                   : MIB_CH_SEL_PASSIVE;
    UCHAR supported[HSCN_SUPPORTED_MAP];
    NTSTATUS s = prvHscnGetSupportedMap(c, flow, job->request.band, kind, supported);
    if (s != STATUS_SUCCESS) return s;
    HSCN_SCAN_REQUEST& r = job->request;
    const ULONG active = hscnActiveDwell(r.band, r.ssidCount);
    if (r.channelCount != 0) {
        HSCN_CHANNEL_ENTRY& last = r.channels[r.channelCount - 1];
        if (last.channel < HSCN_SUPPORTED_MAP && supported[last.channel] != 0) {
            supported[last.channel] = 0;
            // The last entry is rewritten in place as a passive one. The count goes down first
            // because prvHscnFillChannelEntry raises it again.
            --r.channelCount;
            prvHscnFillChannelEntry(c, &last, job, active, last.channel, mask, d.dwell, FALSE, d.dtim,
                                    d.beaconInterval);
            *presetKept = TRUE;
        }
    }
    Pass p{job, supported, mask, active, d.dwell, FALSE, d.dtim, d.beaconInterval};
    s = prvThreePasses(c, p, associated != 0, forced != 0);
    const ULONG e = r.maxOutOfChannel;
    // A dwell beyond the out-of-channel limit is cut into pieces. Dwell 250 with limit 100 gives a
    // ratio of 3 and a last piece of 50; dwell 200 gives 2 pieces, and the remainder 0 is replaced
    // by a full 100. The test for 0 also guards the division.
    if (e != 0 && d.dwell > e) {
        r.fragmented = 1;
        r.fragmentRatio = (d.dwell + e - 1) / e;
        ULONG last = d.dwell % e;
        if (last == 0) last = e;
        // The last piece must not be shorter than the active dwell, the same rule as for a channel
        // entry: a rest of 10 with active 40 becomes 41.
        if (active > last) last = active + 1;
        r.lastFragmentDwell = last;
    }
    return s;
}

// ---- Probe SSIDs ----------------------------------------------------------------------------------
namespace {

bool prvHasSsid(const HSCN_SCAN_REQUEST& r, const DOT11_SSID& s) {
    for (ULONG i = 0; i < r.ssidCount; ++i)
        if (hscnSsidEqual(r.ssids[i], s)) return true;
    return false;
}

// Appends an SSID while the job has room; the n-th SSID sets mask bit n.
bool prvAppendSsid(HSCN_SCAN_REQUEST& r, const DOT11_SSID& s, ULONG* mask) {
    // Without room, or with an invalid length, neither the list nor the mask changes.
    if (r.ssidCount >= HSCN_MAX_SSIDS || s.uSSIDLength > DOT11_SSID_MAX_LENGTH) return false;
    r.ssids[r.ssidCount] = s;
    // The count is raised before the shift, so the first SSID sets bit 1 and three SSIDs set bits
    // 1 to 3. Bit 0 is never touched here.
    ++r.ssidCount;
    *mask |= 1u << r.ssidCount;
    return true;
}

}  // namespace

// The last-connected SSID (the active policy's) and the probe SSID (the
// accumulated one), empty when absent.
void prvGetLastConnectedAndProbeSSID(HSCN_CONTEXT* c, DOT11_SSID* lastConnected, DOT11_SSID* probe) {
    CONNECTION_POLICY policy;
    prvHscnReadPolicy(c, &policy);
    *lastConnected = policy.ssid;
    std::memset(probe, 0, sizeof *probe);
    // Cleared again on failure or a bad length, so callers can take a nonzero length as a usable
    // SSID.
    if (mibOrdVarLenTblGetLocked(c->header.mib, MIB_VORD_ACCUMULATED_SSID, sizeof *probe, probe) != STATUS_SUCCESS ||
        probe->uSSIDLength > DOT11_SSID_MAX_LENGTH)
        std::memset(probe, 0, sizeof *probe);
}

namespace {

// Fills the SSID list and returns the matching type mask. The order is wildcard, SSIDs of the
// request, then one stored SSID; when the list is full the later ones are lost.
ULONG prvFillProbeSsids(HSCN_CONTEXT* c, HSCN_SCAN_REQUEST& r, const HSCN_OS_REQUEST* request, BOOLEAN hidden) {
    ULONG mask = HSCN_CHANNEL_TYPE_ACTIVE;
    DOT11_SSID lastConnected, probe;
    prvGetLastConnectedAndProbeSSID(c, &lastConnected, &probe);
    const DOT11_SSID wildcard{};
    // For a hidden scan the wildcard is held back and used at the end only if no named SSID was
    // found.
    if (!hidden) prvAppendSsid(r, wildcard, &mask);
    if (request != nullptr) {
        DOT11_SCAN_REQUEST_V2 q;
        // The result can be ignored: a head that couldn't be read is all zero and the loop below
        // doesn't run.
        hscnRequestHead(request, &q);
        for (ULONG i = 0; i < q.uNumOfdot11SSIDs && r.ssidCount < HSCN_MAX_SSIDS; ++i) {
            DOT11_SSID s;
            // Computed in 64 bits, so a large offset or index can't wrap round and pass the length
            // check.
            const ULONGLONG at = ULONGLONG{DOT11_SCAN_REQUEST_V2_FIXED} + q.udot11SSIDsOffset + ULONGLONG{i} * sizeof s;
            if (at + sizeof s > request->length) break;
            std::memcpy(&s, request->buffer + at, sizeof s);
            // Empty SSIDs are skipped because the wildcard is dealt with separately.
            if (s.uSSIDLength == 0 || s.uSSIDLength > DOT11_SSID_MAX_LENGTH) continue;
            prvAppendSsid(r, s, &mask);
        }
    }
    const ULONG hiddenEnabled = hscnOrdinal(c, MIB_ORD_HIDDEN_NETWORK_ENABLED);
    const ULONG suspended = hscnOrdinal(c, MIB_ORD_POLICY_SUSPENDED);
    // The last-connected SSID is used only when hidden networks are disabled and the policy is
    // suspended. In the other cases the probe SSID is the sole candidate, and an empty one isn't
    // replaced by the last-connected one.
    if (hiddenEnabled != 0 || suspended == 0) {
        if (probe.uSSIDLength != 0 && !prvHasSsid(r, probe) && !utilIsDummySsid(&probe)) prvAppendSsid(r, probe, &mask);
    } else if (lastConnected.uSSIDLength != 0 && !prvHasSsid(r, lastConnected)) {
        prvAppendSsid(r, lastConnected, &mask);
    }
    // Keeps the list from being empty, so a hidden scan still has one SSID to probe with.
    if (hidden && r.ssidCount == 0) prvAppendSsid(r, wildcard, &mask);
    return mask;
}

bool prvForced(const HSCN_OS_REQUEST* request) {
    DOT11_SCAN_REQUEST_V2 q;
    // No request, or one too short for its head, counts as not forced.
    return hscnRequestHead(request, &q) && (q.dot11ScanType & dot11_scan_type_forced) != 0;
}

}  // namespace

NTSTATUS prvHscnBuildScanJob(HSCN_CONTEXT* c, CURRENT_FLOW* flow, HSCN_SCAN_JOB* job, ULONG flags,
                             const HSCN_OS_REQUEST* request, BOOLEAN hidden) {
    // Fills a job whose band, and possibly preset channel, are already set. Errors of the passes
    // are logged and not returned; the caller judges the result by channelCount.
    HSCN_SCAN_REQUEST& r = job->request;
    ULONG mask = HSCN_CHANNEL_TYPE_ACTIVE;
    // Must precede the dwell calculations, which use ssidCount. Without the flag the job has no
    // SSIDs and the mask is just the active bit.
    if ((flags & HSCN_JOB_PROBE_SSIDS) != 0) mask = prvFillProbeSsids(c, r, request, hidden);
    r.suspendTime = hscnOrdinal(c, MIB_ORD_SCAN_SUSPEND_TIME);
    // A single-channel job runs no pass, so its slot 0 gets its type here. In other jobs the
    // passes overwrite it when they fill the slot.
    r.channels[0].type = mask;
    const BOOLEAN associated = (flags & HSCN_JOB_ASSOCIATED) != 0;
    const BOOLEAN forced = prvForced(request);
    BOOLEAN kept = FALSE;
    NTSTATUS s = STATUS_SUCCESS;
    // The channel itself was placed by the preset; only its dwell and the time are still to be
    // set.
    if ((flags & HSCN_JOB_SINGLE_CHANNEL) != 0) {
        const ULONG dwell = hscnActiveDwell(r.band, r.ssidCount);
        r.channels[0].activeDwell = static_cast<USHORT>(dwell);
        job->totalTime = dwell + HSCN_CHANNEL_OVERHEAD;
    } else {
        const ULONG active = hscnActiveDwell(r.band, r.ssidCount);
        s = prvHscnAddActiveChannels(c, flow, job, mask, associated, forced, active + 1, &kept);
        // Runs after the active pass, so active channels get their slots first, and it runs even
        // if that pass failed.
        if ((flags & HSCN_JOB_ACTIVE_ONLY) == 0) {
            const NTSTATUS s2 = prvHscnAddPassiveChannels(c, flow, job, mask, associated, forced, &kept);
            if (s == STATUS_SUCCESS) s = s2;
            r.bothPasses = 1;
        }
    }
    job->totalTime += HSCN_JOB_OVERHEAD;
    // A preset was asked for but neither pass accepted it, or there was none to place. Emptying
    // the list makes prvHscnBuildScanJobWrap build the job once more without the preset.
    if ((flags & HSCN_JOB_PRESET_CHANNEL) != 0 && (flags & HSCN_JOB_SINGLE_CHANNEL) == 0 && !kept) {
        std::memset(r.channels, 0, sizeof r.channels);
        r.channelCount = 0;
    }
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return STATUS_SUCCESS;
}

// ---- Jobs ---------------------------------------------------------------------------------------------
namespace {

// Total time grows by one suspend time per piece of at most E ms.
void prvAddSuspendTimes(HSCN_SCAN_JOB* job, ULONG e) {
    // Both zeros are excluded: one would divide by zero, the other would wrap the subtraction. A
    // total of 250 with pieces of 100 and a suspend time of 20 counts 3 pieces and becomes 310; a
    // total of 200 counts 2.
    if (e == 0 || job->totalTime == 0) return;
    job->totalTime += ((job->totalTime - 1) / e + 1) * job->request.suspendTime;
}

// Wrap steps 4 to 6: fragments, suspend time, the queue.
NTSTATUS prvFinishJob(HSCN_CONTEXT* c, CURRENT_FLOW* flow, HSCN_SCAN_JOB* job, bool associated, bool clearRoaming) {
    // Takes over the job: on return it is either queued or freed, and the caller must not touch it
    // again.
    HSCN_SCAN_REQUEST& r = job->request;
    // Fragmenting needs an over-long dwell, the setting and an association; without an association
    // there is no home channel to return to between pieces.
    if (r.fragmented != 0 && c->fragScan == 1 && associated) {
        if (prvHscnFragmentScanJob(c, flow, job) != STATUS_SUCCESS) LOG_TRACE();
        // The fragments are copies, so the original is freed whether or not they were all queued.
        // A fragment that fails is logged and the caller still gets success.
        hscnFreeJob(job);
        return STATUS_SUCCESS;
    }
    // With no connection to keep alive the scan needs neither a limit off channel nor pauses.
    if (!associated) {
        r.maxOutOfChannel = 0;
        r.suspendTime = 0;
    } else {
        // Has to run before prvHscnCalcSuspendTime, which may replace suspendTime with a packed
        // value that no longer serves as a plain time.
        prvAddSuspendTimes(job, r.maxOutOfChannel);
        if (prvHscnCalcSuspendTime(c, job) != STATUS_SUCCESS) LOG_TRACE();
    }
    // The roaming path passes false here and so keeps its mark on the request.
    if (clearRoaming) r.roaming = 0;
    const NTSTATUS s = prvhScnStoreAndPostScanReq(c, flow, job);
    // Freed here only if it wasn't stored; a job that was accepted no longer belongs to this
    // function.
    if (s != STATUS_SUCCESS) hscnFreeJob(job);
    return s;
}

}  // namespace

NTSTATUS prvHscnBuildScanJobWrap(HSCN_CONTEXT* c, CURRENT_FLOW* flow, HSCN_LAST_CONN last, ULONG flags,
                                 const HSCN_OS_REQUEST* request, BOOLEAN confirming, BOOLEAN hidden) {
    // Builds one band's job and sends it, with a second attempt if the preset channel left the
    // list empty.
    HSCN_SCAN_JOB* job = hscnAllocJob(HSCN_JOB_TAG_NORMAL);
    if (job == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    HSCN_SCAN_REQUEST& r = job->request;
    r.fromOs = request != nullptr ? 1 : 0;
    // A request counts as forced by its own flag or by mustScan, but a scan without a request is
    // never marked forced.
    r.forced = request != nullptr && (prvForced(request) || c->mustScan != 0) ? 1 : 0;
    r.noConfirm = confirming ? 0 : 1;
    r.band = last.band;
    auto preset = [&](ULONG f) {
        // Channel 0 means that no channel is known; the flag alone then places nothing.
        if ((f & HSCN_JOB_PRESET_CHANNEL) != 0 && last.channel != 0) {
            r.channels[0].channel = last.channel;
            r.channels[0].valid = 1;
            r.channelCount = 1;
        }
    };
    // Comes before the build because the active pass recognises the preset by a channel count of
    // 1.
    preset(flags);
    prvHscnBuildScanJob(c, flow, job, flags, request, hidden);
    if (r.channelCount == 0) {
        // Built again from scratch, without the preset channel.
        const HSCN_SCAN_REQUEST keep = r;
        // The whole job is cleared, since SSIDs and times of the first attempt would otherwise be
        // added to again. The four saved fields are the ones set above and not by the build.
        std::memset(job, 0, sizeof *job);
        r.fromOs = keep.fromOs;
        r.forced = keep.forced;
        r.noConfirm = keep.noConfirm;
        r.band = keep.band;
        // Without this the second build would again find no kept preset and empty its list.
        flags &= ~HSCN_JOB_PRESET_CHANNEL;
        prvHscnBuildScanJob(c, flow, job, flags, request, hidden);
    }
    // Reached also by a single-channel job with channel 0, as the second build can't supply a
    // channel either.
    if (r.channelCount == 0) {
        hscnFreeJob(job);
        return STATUS_NETWORK_UNREACHABLE;
    }
    return prvFinishJob(c, flow, job, (flags & HSCN_JOB_ASSOCIATED) != 0, true);
}

NTSTATUS prvHscnGetScanRequestSettings(HSCN_CONTEXT*, const HSCN_OS_REQUEST* request, HSCN_LAST_CONN* last,
                                       ULONG* common, ULONG* f24, ULONG* f52, BOOLEAN* oneBand) {
    DOT11_SCAN_REQUEST_V2 head;
    // Turns the request into band choice and job flags. A request too short for its head, or one
    // whose bands can't be served, is refused.
    if (!hscnRequestHead(request, &head)) return STATUS_UNSUCCESSFUL;
    const DOT11_SCAN_REQUEST_V2* q = &head;
    bool mark24 = false, mark52 = false;
    // Entries are 28 bytes plus their channel list apart, each inside the buffer.
    ULONGLONG at = ULONGLONG{DOT11_SCAN_REQUEST_V2_FIXED} + q->uPhyTypeInfosOffset;
    for (ULONG i = 0; i < q->uNumOfPhyTypeInfos; ++i) {
        // The list runs in 64 bits and each fixed part is checked before it is copied; one entry
        // past the end refuses the whole request.
        if (at + DOT11_PHY_TYPE_INFO_FIXED > request->length) return STATUS_UNSUCCESSFUL;
        DOT11_PHY_TYPE_INFO info;
        std::memcpy(&info, request->buffer + at, DOT11_PHY_TYPE_INFO_FIXED);
        switch (info.dot11PhyType) {
            case dot11_phy_type_any: mark24 = mark52 = true; break;
            case dot11_phy_type_ofdm: mark52 = true; break;
            case dot11_phy_type_hrdsss:
            case dot11_phy_type_erp: mark24 = true; break;
            default: return STATUS_UNSUCCESSFUL;
        }
        // The channel list behind the entry is skipped and not read, so it doesn't narrow the
        // scan.
        at += ULONGLONG{DOT11_PHY_TYPE_INFO_FIXED} + info.uChannelListSize;
    }
    // Both bands are wanted and allowed. If the adapter is held to one band, a request for both
    // falls through to the branch of that band.
    if (mark24 && mark52 && !*oneBand) {
        *last = {HSCN_BAND_BOTH, 0};
        *f24 = *f52 = HSCN_JOB_PRESET_CHANNEL;
    } else if (mark24 && last->band == HSCN_BAND_24) {
        last->channel = 0;
        *oneBand = TRUE;
        *f24 = HSCN_JOB_PRESET_CHANNEL;
    } else if (mark52 && last->band == HSCN_BAND_52) {
        last->channel = 0;
        *oneBand = TRUE;
        *f52 = HSCN_JOB_PRESET_CHANNEL;
    } else {
        // Neither wanted band matches the last one, for example 2.4 GHz alone while the last
        // connection was at 5 GHz. A request without any PHY entry also ends here.
        return STATUS_UNSUCCESSFUL;
    }
    // The forced bit is masked out because it combines with each scan type; prvForced reads it
    // separately.
    switch (q->dot11ScanType & ~dot11_scan_type_forced) {
        case dot11_scan_type_active: *common = (*common | HSCN_JOB_ACTIVE_ONLY) & ~HSCN_JOB_NORMAL; break;
        case dot11_scan_type_passive: *common &= ~(HSCN_JOB_ACTIVE_ONLY | HSCN_JOB_NORMAL); break;
        default: *common = (*common & ~HSCN_JOB_ACTIVE_ONLY) | HSCN_JOB_NORMAL; break;
    }
    if (q->uNumOfdot11SSIDs != 0) *common |= HSCN_JOB_PROBE_SSIDS;
    return STATUS_SUCCESS;
}

NTSTATUS prvHscnGetLastConnInfo(HSCN_CONTEXT* c, HSCN_LAST_CONN* last, BOOLEAN* oneBand) {
    // The maps are brought up to date before they are sorted, and both must succeed, as the later
    // passes walk them as sorted lists. On failure the caller's defaults stay.
    if (prvHscnUpdateChannelMaps(c) != STATUS_SUCCESS || prvHscnSortAllChannels(c) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    // Limits both the index taken from ssidOrder and the search below to the slots that exist.
    const ULONG slots = c->ssidStatsLength <= HSCN_MAX_SSIDS ? c->ssidStatsLength : HSCN_MAX_SSIDS;
    const UCHAR first = c->ssidOrder[0];
    // First guess: the SSID that leads the order. A match with the policy's own SSID may replace
    // it below.
    if (first < slots && c->ssidStats[first].valid != 0) *last = {c->ssidStats[first].band, c->ssidStats[first].channel};
    CONNECTION_POLICY policy;
    prvHscnReadPolicy(c, &policy);
    if (policy.flags == 0) {
        // An empty policy SSID ends the search at once, so it can't match an empty statistics
        // entry.
        for (ULONG i = 0; i < slots && policy.ssid.uSSIDLength != 0; ++i) {
            const HSCN_SSID_STATS_ENTRY& e = c->ssidStats[i];
            if (e.valid == 0 || !hscnSsidEqual(e.ssid, policy.ssid)) continue;
            *last = {e.band, e.channel};
            break;
        }
        // The ad hoc channel of the policy is a fallback, used only if the statistics gave no
        // channel.
        if (last->channel == 0 && policy.infrastructureMode == HSCN_POLICY_BSS_IBSS)
            *last = {policy.ibssBand, static_cast<UCHAR>(policy.ibssChannel)};  // the low byte
    }
    const ULONG band = hscnOrdinal(c, MIB_ORD_WIRELESS_MODE_BAND);
    if (band == HSCN_BAND_24 || band == HSCN_BAND_52) {
        *oneBand = TRUE;
        // The channel is dropped along with the band, since a number from one band means nothing
        // in the other.
        if (band != last->band) *last = {band, 0};
    } else if (band == HSCN_BAND_BOTH) {
        *oneBand = FALSE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS prvHscnBuildScanReqNormal(HSCN_CONTEXT* c, CURRENT_FLOW* flow, const DOT11_SCAN_REQUEST_V2* osRequest,
                                   ULONG requestLength, BOOLEAN hidden) {
    const HSCN_OS_REQUEST held{reinterpret_cast<const UCHAR*>(osRequest), requestLength};
    const HSCN_OS_REQUEST* request = osRequest != nullptr ? &held : nullptr;
    ULONG common = HSCN_JOB_NORMAL, f24 = 0, f52 = 0;
    BOOLEAN oneBand = FALSE;
    // Defaults for a failed lookup: 2.4 GHz first and no preset channel.
    HSCN_LAST_CONN last{HSCN_BAND_24, 0};
    if (prvHscnGetLastConnInfo(c, &last, &oneBand) == STATUS_SUCCESS) {
        if (last.band == HSCN_BAND_24) f24 = HSCN_JOB_PRESET_CHANNEL;
        if (last.band == HSCN_BAND_52) f52 = HSCN_JOB_PRESET_CHANNEL;
    }
    CONNECTION_POLICY policy;
    prvHscnReadPolicy(c, &policy);
    // While the policy flags are 0 the probe SSIDs are included even without a request from the
    // system.
    if (policy.flags == 0) common = HSCN_JOB_NORMAL | HSCN_JOB_PROBE_SSIDS;
    if (request != nullptr) {
        // Runs after the lookup above because it compares the requested bands with the last one,
        // and it may overwrite flags and band.
        const NTSTATUS s = prvHscnGetScanRequestSettings(c, request, &last, &common, &f24, &f52, &oneBand);
        if (s != STATUS_SUCCESS) return s;
    }
    PVOID active = nullptr;
    if (c->header.bssTbl != nullptr && mibBssTblGetActive(c->header.bssTbl, &active) == STATUS_SUCCESS &&
        active != nullptr)
        common |= HSCN_JOB_ASSOCIATED;
    const BOOLEAN serving = request != nullptr;
    auto job = [&](ULONG band, ULONG flags, BOOLEAN confirming) {
        return prvHscnBuildScanJobWrap(c, flow, {band, last.channel}, common | flags, request, confirming, hidden);
    };
    // One band means one job, and that job then confirms the request if there is one.
    if (oneBand && (last.band == HSCN_BAND_24 || last.band == HSCN_BAND_52)) {
        const ULONG f = last.band == HSCN_BAND_24 ? f24 : f52;
        return job(last.band, f, serving) == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    NTSTATUS first, second;
    // The band with the preset goes first; if neither has one, 5 GHz does. The first job never
    // confirms, so a request for two bands is confirmed by the second job alone.
    if (!oneBand && f24 == HSCN_JOB_PRESET_CHANNEL) {
        first = job(HSCN_BAND_24, HSCN_JOB_PRESET_CHANNEL, FALSE);
        second = job(HSCN_BAND_52, f52, serving);
    } else {
        first = job(HSCN_BAND_52, f52, FALSE);
        second = job(HSCN_BAND_24, f24, serving);
    }
    // One queued band is enough for success.
    return first == STATUS_SUCCESS || second == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

namespace {

// The trigger's channel entries lie 16 bytes apart from byte 16, but the
// policy's request ends behind the last entry's channel byte (an 8-byte head
// before 16-byte entries): an entry counts when its band and channel lie
// within the payload, and only they are read.
constexpr ULONG kTriggerEntryUsed = offsetof(HSCN_TRIGGER_CHANNEL, channel) + sizeof(UCHAR);

ULONG prvHscnTriggerEntries(ULONG length) {
    // Also keeps the unsigned subtraction below from wrapping.
    if (length < sizeof(HSCN_SCAN_TRIGGER) + kTriggerEntryUsed) return 0;
    // Head plus the used bytes of one entry gives 1, and so do up to 15 bytes more; 16 more give
    // 2.
    return (length - sizeof(HSCN_SCAN_TRIGGER) - kTriggerEntryUsed) / sizeof(HSCN_TRIGGER_CHANNEL) + 1;
}

HSCN_TRIGGER_CHANNEL prvHscnTriggerEntry(const UCHAR* trigger, ULONG i) {
    // Bytes past the channel stay 0. The caller must keep the index below prvHscnTriggerEntries.
    HSCN_TRIGGER_CHANNEL e{};
    std::memcpy(&e, trigger + sizeof(HSCN_SCAN_TRIGGER) + i * sizeof e, kTriggerEntryUsed);
    return e;
}

}  // namespace

NTSTATUS prvHscnBuildScanReqRefresh(HSCN_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* trigger, ULONG length) {
    if (trigger == nullptr || prvHscnTriggerEntries(length) == 0) return STATUS_NETWORK_UNREACHABLE;
    const HSCN_TRIGGER_CHANNEL channel = prvHscnTriggerEntry(trigger, 0);
    // Scans just the first channel of the trigger, actively. With no request behind it the job is
    // marked as needing no confirmation.
    return prvHscnBuildScanJobWrap(c, flow, {channel.band, channel.channel},
                                   HSCN_JOB_PRESET_CHANNEL | HSCN_JOB_SINGLE_CHANNEL | HSCN_JOB_ACTIVE_ONLY, nullptr,
                                   FALSE, FALSE);
}

namespace {

NTSTATUS prvHscnAddRoamingChannel(HSCN_SCAN_JOB* job, UCHAR channel) {
    HSCN_SCAN_REQUEST& r = job->request;
    // The same status means two things: refused because the list was full, or added as the last
    // possible entry. The caller only logs it, and its loop ends on the count.
    if (r.channelCount >= HSCN_MAX_CHANNELS) return NDIS_STATUS_INVALID_LENGTH;
    const ULONG dwell = hscnActiveDwell(r.band, r.ssidCount);
    HSCN_CHANNEL_ENTRY& e = r.channels[r.channelCount];
    e.channel = channel;
    e.valid = 1;
    e.activeDwell = static_cast<USHORT>(dwell);
    // Bit n belongs to the n-th SSID: with one SSID this is bit 1, the same layout as in
    // prvAppendSsid.
    e.type = (1u << r.ssidCount) | HSCN_CHANNEL_TYPE_ACTIVE;
    job->totalTime += dwell + HSCN_CHANNEL_OVERHEAD;
    ++r.channelCount;
    return r.channelCount == HSCN_MAX_CHANNELS ? NDIS_STATUS_INVALID_LENGTH : STATUS_SUCCESS;
}

// The roaming job of one band, null when it holds no channel.
HSCN_SCAN_JOB* prvHscnBuildScanReqRoamingPerBand(HSCN_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* trigger, ULONG length,
                                             ULONG band) {
    // The caller has checked that the payload holds at least this head.
    HSCN_SCAN_TRIGGER head;
    std::memcpy(&head, trigger, sizeof head);
    HSCN_SCAN_JOB* job = hscnAllocJob(HSCN_JOB_TAG_ROAMING);
    if (job == nullptr) return nullptr;
    HSCN_SCAN_REQUEST& r = job->request;
    r.roaming = 1;
    r.band = band;
    // The same rule for the probe SSID as in prvFillProbeSsids, but with no wildcard. It is set
    // before the channels because their dwell depends on ssidCount.
    DOT11_SSID probe{};
    if (mibOrdVarLenTblGetLocked(c->header.mib, MIB_VORD_ACCUMULATED_SSID, sizeof probe, &probe) == STATUS_SUCCESS &&
        probe.uSSIDLength != 0 && probe.uSSIDLength <= DOT11_SSID_MAX_LENGTH &&
        (hscnOrdinal(c, MIB_ORD_HIDDEN_NETWORK_ENABLED) != 0 || hscnOrdinal(c, MIB_ORD_POLICY_SUSPENDED) == 0)) {
        r.ssids[0] = probe;
        r.ssidCount = 1;
    }
    UCHAR supported[HSCN_SUPPORTED_MAP];
    if (prvHscnGetSupportedMap(c, flow, band, MIB_CH_SEL_USABLE, supported) == STATUS_SUCCESS) {
        // Only the entries the payload holds.
        ULONG entries = head.count;
        // The count in the head is only a claim; the payload's length sets the upper limit.
        const ULONG room = prvHscnTriggerEntries(length);
        if (entries > room) entries = room;
        for (ULONG i = 0; i < entries && r.channelCount < HSCN_MAX_CHANNELS; ++i) {
            const HSCN_TRIGGER_CHANNEL e = prvHscnTriggerEntry(trigger, i);
            if (e.band != band || e.channel == 0 || e.channel >= HSCN_SUPPORTED_MAP || supported[e.channel] == 0)
                continue;
            // A channel that the trigger names twice is scanned once.
            supported[e.channel] = 0;
            if (prvHscnAddRoamingChannel(job, e.channel) != STATUS_SUCCESS) LOG_TRACE();
        }
    }
    if (r.channelCount == 0) {
        hscnFreeJob(job);
        return nullptr;
    }
    return job;
}

}  // namespace

NTSTATUS prvHscnSendScanJob(HSCN_CONTEXT* c, CURRENT_FLOW* flow, HSCN_SCAN_JOB* job) {
    if (job == nullptr || job->request.channelCount == 0) return STATUS_UNSUCCESSFUL;
    // Roaming jobs don't pass through prvHscnBuildScanJob, so the job overhead and the suspend
    // time are added here.
    job->totalTime += HSCN_JOB_OVERHEAD;
    if (utilIsPanEnabled(c->header.fp) != 0) job->totalTime += HSCN_PAN_OVERHEAD;
    job->request.suspendTime = hscnOrdinal(c, MIB_ORD_SCAN_SUSPEND_TIME);
    PVOID active = nullptr;
    const bool associated = c->header.bssTbl != nullptr &&
                            mibBssTblGetActive(c->header.bssTbl, &active) == STATUS_SUCCESS && active != nullptr;
    // A job from the roaming builder has no out-of-channel limit, so it is neither fragmented nor
    // given extra suspend times in its total.
    return prvFinishJob(c, flow, job, associated, false);
}

NTSTATUS prvHscnBuildScanReqRoaming(HSCN_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* trigger, ULONG length) {
    if (trigger == nullptr || length < sizeof(HSCN_SCAN_TRIGGER)) return STATUS_UNSUCCESSFUL;
    // 0 means 2.4 GHz alone, 1 means 5 GHz alone and 2 both. The preset 2 covers a missing
    // registry table.
    ULONG bandType = 2;
    if (c->header.regTbl != nullptr) mibRegTblGet(c->header.regTbl, HMAC_REG_BAND_TYPE, &bandType);
    HSCN_SCAN_JOB* j24 = bandType == 0 || bandType == 2
                             ? prvHscnBuildScanReqRoamingPerBand(c, flow, trigger, length, HSCN_BAND_24)
                             : nullptr;
    HSCN_SCAN_JOB* j52 = bandType == 1 || bandType == 2
                             ? prvHscnBuildScanReqRoamingPerBand(c, flow, trigger, length, HSCN_BAND_52)
                             : nullptr;
    // prvFinishJob frees a job it could not queue.
    const NTSTATUS s24 = j24 != nullptr ? prvHscnSendScanJob(c, flow, j24) : STATUS_UNSUCCESSFUL;
    const NTSTATUS s52 = j52 != nullptr ? prvHscnSendScanJob(c, flow, j52) : STATUS_UNSUCCESSFUL;
    // The flag is raised if at least one band was queued, so it isn't left set when no roaming
    // scan is under way.
    if (s52 == STATUS_SUCCESS || s24 == STATUS_SUCCESS) {
        c->roamingRequestedScan = 1;
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS prvHscnFragmentScanJob(HSCN_CONTEXT* c, CURRENT_FLOW* flow, HSCN_SCAN_JOB* job) {
    // Consumes the source from its tail, one chunk per fragment, while the source job itself stays
    // with the caller, which frees it.
    HSCN_SCAN_REQUEST& src = job->request;
    const ULONG ratio = src.fragmentRatio != 0 ? src.fragmentRatio : 1;
    // At least one channel per fragment, and no fragment beyond the job's room.
    ULONG chunk = HSCN_MAX_CHANNELS / ratio;
    // A passive channel takes as many slots as the ratio, so a ratio of 3 allows a third of the
    // job's capacity per fragment. A ratio above the capacity would give 0 and the loop would
    // never advance.
    if (chunk == 0) chunk = 1;
    while (src.channelCount != 0) {
        const ULONG take = src.channelCount < chunk ? src.channelCount : chunk;
        HSCN_SCAN_JOB* f = hscnAllocJob(HSCN_JOB_TAG_FRAGMENT);
        if (f == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        // Copies SSIDs, band and flags along with the rest; the channel list is then cleared and
        // rebuilt.
        f->request = src;
        std::memset(f->request.channels, 0, sizeof f->request.channels);
        f->request.channelCount = 0;
        f->totalTime = job->totalTime;
        HSCN_SCAN_REQUEST& r = f->request;
        const ULONG from = src.channelCount - take;
        for (ULONG i = from; i < src.channelCount; ++i) {
            const HSCN_CHANNEL_ENTRY& e = src.channels[i];
            const bool active = (e.type & HSCN_CHANNEL_TYPE_ACTIVE) != 0;
            const ULONG copies = active ? 1 : ratio;
            // An active channel is copied once, a passive one once per piece. The capacity check
            // matters when the chunk was raised to 1 and the ratio exceeds the slots.
            for (ULONG k = 0; k < copies && r.channelCount < HSCN_MAX_CHANNELS; ++k) {
                HSCN_CHANNEL_ENTRY& d = r.channels[r.channelCount++];
                d = e;
                // The pieces together make up the dwell: for 250 with a limit of 100 the three
                // copies get 100, 100 and 50.
                if (!active) d.passiveDwell = static_cast<USHORT>(k + 1 == copies ? src.lastFragmentDwell
                                                                                  : src.maxOutOfChannel);
            }
            // The total already contains one overhead per channel, so only the extra copies are
            // added.
            if (!active) f->totalTime += (ratio - 1) * HSCN_CHANNEL_OVERHEAD;
        }
        std::memset(&src.channels[from], 0, take * sizeof(HSCN_CHANNEL_ENTRY));
        // Shrinking the count is what moves the loop on; the channels just taken are no longer
        // part of the source.
        src.channelCount = static_cast<UCHAR>(from);
        r.maxOutOfChannel = src.maxOutOfChannel + HSCN_CHANNEL_OVERHEAD;
        // As in prvFinishJob, the plain suspend time is used up before it is packed below.
        prvAddSuspendTimes(f, r.maxOutOfChannel);
        if (prvHscnCalcSuspendTime(c, f) != STATUS_SUCCESS) LOG_TRACE();
        r.roaming = 0;
        const NTSTATUS s = prvhScnStoreAndPostScanReq(c, flow, f);
        if (s != STATUS_SUCCESS) {
            // Only the failed fragment is freed. Fragments queued earlier remain queued, and the
            // channels left in the source are not scanned.
            hscnFreeJob(f);
            return s;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS prvHscnCalcSuspendTime(HSCN_CONTEXT* c, HSCN_SCAN_JOB* job) {
    // Rewrites the suspend time as whole beacon intervals plus a remainder, based on the candidate
    // BSS and not on the active one as in prvPassiveDwell.
    MIB_LOCK_SET set{};
    set.bssTbl = c->header.bssTbl;
    if (set.bssTbl == nullptr || imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    PVOID record = nullptr;
    const HMAC_BSS_ENTRY* e =
        mibBssTblGetCandidate(set.bssTbl, &record) == STATUS_SUCCESS ? prvEntryOf(set.bssTbl, record) : nullptr;
    // Copied out while the lock is held, because the entry must not be used after the release.
    const ULONG bi = e != nullptr ? prvBeaconInterval(e) : 0;
    imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_READ, __func__);
    // Without a beacon interval the suspend time stays a plain value. This also guards the
    // divisions below.
    if (bi == 0) return STATUS_SUCCESS;
    ULONG shift = 0, mask = 0;
    if (hscnMmacOrdinal(c, MIB_ORD_BCN_TIME_CNT_SHIFT, &shift) != STATUS_SUCCESS ||
        hscnMmacOrdinal(c, MIB_ORD_BCN_TIME_MASK, &mask) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    const ULONG t = job->request.suspendTime;
    // The remainder is multiplied by 1024, the microseconds in one time unit. A time of 250 with
    // an interval of 100 puts 2 at the shift and 50 * 1024 = 51200 in the low part. Masking the
    // shift with 31 keeps it defined for a 32-bit value.
    job->request.suspendTime = (((t / bi) << (shift & 31)) | ((t % bi) << 10)) & mask;
    return STATUS_SUCCESS;
}
