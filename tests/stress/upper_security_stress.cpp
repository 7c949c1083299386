// The upper MAC's security service with its keys changed while data frames
// come in: receive threads run the receive filter on frames from the access
// point (protected, unprotected, unicast, group, EAPOL exempted while no key
// is ready), one thread installs and deletes the group WEP key through the
// default-key OID (the association going ready and back each time), and one
// queries the statistics. Protected frames always pass, unprotected ones
// are excluded, the exempted EAPOL frames pass only while no key is ready
// once quiet, and the excluded counters add up to the frames excluded.
#include <cstring>
#include <vector>

#include "common/mib/mib.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacsecurity/hmacsecurity.h"
#include "hmac/hmacsecurity/hsecprv.h"
#include "mmac/mmacsecurity/mmacsecurity.h"
#include "upper_mac.h"

namespace {

constexpr unsigned kReceivers = 2;
constexpr unsigned kFramesPerReceiver = 4000;
constexpr unsigned kKeyChanges = 300;
constexpr UCHAR kPrivacy = 0x11;  // the beacon's capability: ESS, privacy
constexpr ULONG kWepAlgorithm = 0x101;
constexpr USHORT kEtherIp = 0x0800;
constexpr ULONG kStatisticsBytes = 4096;

constexpr UCHAR kOwn[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr UCHAR kGroup[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
constexpr UCHAR kAp[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x00};  // the first beacon's BSSID

std::atomic<ULONG> g_keySets{0}, g_keyDels{0};

// A data frame from the distribution system: header, LLC/SNAP, ether type, payload.
std::vector<UCHAR> dataFrame(const UCHAR* destination, bool isProtected, USHORT etherType) {
    std::vector<UCHAR> f(24, 0);
    f[0] = 0x08;
    f[1] = static_cast<UCHAR>(0x02 | (isProtected ? 0x40 : 0));
    std::memcpy(f.data() + 4, destination, 6);
    std::memcpy(f.data() + 10, kAp, 6);
    std::memcpy(f.data() + 16, kAp, 6);
    const UCHAR snap[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, static_cast<UCHAR>(etherType >> 8),
                           static_cast<UCHAR>(etherType)};
    f.insert(f.end(), snap, snap + sizeof snap);
    f.resize(f.size() + 32, 0x5A);
    return f;
}

// The frame through the receive filter; true when it is for indication.
bool receive(FLOW_PROCESSOR* fp, std::vector<UCHAR> f, bool multicastListed) {
    HMAC_RX_INDICATION ind{};
    ind.frame = f.data();
    ind.length = static_cast<ULONG>(f.size());
    ind.multicastListed = multicastListed ? 1 : 0;
    HRX_FRAME_RECORD r{&ind, f.data(), static_cast<ULONG>(f.size())};
    STRESS_CHECK(fpStartFlowWithEvent(fp, HMAC_EV_RX_DATA, FP_EVENT_SYNC, &r, sizeof r) == STATUS_SUCCESS);
    return ind.notForIndication == 0;
}

// The kinds of frame the receivers send, and what the filter must do with them.
enum Kind { kProtected, kPlainUnicast, kPlainListedGroup, kPlainGroup, kPlainEapol, kKinds };
struct Counts {
    std::atomic<ULONG> passed[kKinds]{};
    std::atomic<ULONG> dropped[kKinds]{};
};
Counts g_counts;

bool receiveKind(FLOW_PROCESSOR* fp, unsigned kind) {
    switch (kind) {
        case kProtected: return receive(fp, dataFrame(kOwn, true, kEtherIp), false);
        case kPlainUnicast: return receive(fp, dataFrame(kOwn, false, kEtherIp), false);
        case kPlainListedGroup: return receive(fp, dataFrame(kGroup, false, kEtherIp), true);
        case kPlainGroup: return receive(fp, dataFrame(kGroup, false, kEtherIp), false);
        default: return receive(fp, dataFrame(kOwn, false, HSEC_ETHERTYPE_EAPOL), false);
    }
}

// The default-key OID (its Native 802.11 layout: header, index, algorithm,
// address, delete, static, key length, key): the 13-byte WEP key of index 0
// to the broadcast address, or its deletion.
NTSTATUS defaultKey(FLOW_PROCESSOR* fp, unsigned generation, bool remove) {
    constexpr ULONG kHead = 22, kKeyBytes = 13;
    UCHAR b[kHead + kKeyBytes] = {NDIS_OBJECT_TYPE_DEFAULT, 1, kHead + 2};
    std::memcpy(b + 8, &kWepAlgorithm, 4);
    std::memset(b + 12, 0xFF, 6);
    b[18] = remove ? 1 : 0;
    b[19] = 1;
    const USHORT length = remove ? 0 : kKeyBytes;
    std::memcpy(b + 20, &length, 2);
    for (unsigned i = 0; i < kKeyBytes; ++i) b[kHead + i] = static_cast<UCHAR>(generation * 31 + i + 1);
    return stress::oid(fp, HMAC_EV_OID_DOT11_CIPHER_DEFAULT_KEY, ZELVO_NDIS_SET, b, sizeof b);
}

// The active association's state, read as the service reads it.
ULONG saState(FLOW_PROCESSOR* fp) {
    MIB* mib = fpGetMib(fp);
    MIB_LOCK_SET set{};
    set.bssTbl = mib->bssTbl;
    ULONG state = SA_STATE_COUNT;
    STRESS_CHECK(imibAquireTblLock(mib, &set, MIB_ACCESS_READ, "stress") == STATUS_SUCCESS);
    PVOID sec = nullptr;
    if (mibBssTblGetActiveFld(mib->bssTbl, MIB_BSS_FLD_SECURITY, &sec) == STATUS_SUCCESS && sec != nullptr)
        state = static_cast<BSS_SECURITY_RECORD*>(sec)->saState;
    imibReleaseTblLock(mib, &set, MIB_ACCESS_READ, "stress");
    return state;
}

}  // namespace

// The lower MAC takes every key request of the upper MAC's.
NTSTATUS mmacAlMpSetInformation(FLOW_PROCESSOR*, ULONG oid, PVOID, ULONG length, ULONG* bytesRead, ULONG*) {
    if (oid == OID_ZWLAN_KEY_SET) ++g_keySets;
    if (oid == OID_ZWLAN_KEY_DEL) ++g_keyDels;
    if (bytesRead != nullptr) *bytesRead = length;
    return oid == OID_ZWLAN_KEY_SET || oid == OID_ZWLAN_KEY_DEL ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

int main() {
    stress::begin();
    stress::UpperMac upper;
    if (!upper.start()) return stress::end();
    FLOW_PROCESSOR* fp = upper.fp;
    // Never called through: the lower MAC is the double above.
    static UCHAR lowerMacToken;
    upper.adapter.lowerMac = reinterpret_cast<FLOW_PROCESSOR*>(&lowerMacToken);
    auto* c = reinterpret_cast<HSEC_CONTEXT*>(fpGetServiceByName(fp, HSEC_SERVICE_NAME));
    STRESS_CHECK(c != nullptr);
    if (c == nullptr) return stress::end();

    // Before the port is up: unencrypted frames excluded, EAPOL exempted while no key is ready.
    UCHAR exclude = 1;
    STRESS_CHECK(stress::oid(fp, HMAC_EV_OID_DOT11_EXCLUDE_UNENCRYPTED, ZELVO_NDIS_SET, &exclude, 1) ==
                 STATUS_SUCCESS);
    HSEC_EXEMPTION_LIST list{};
    list.header = {HSEC_LIST_TYPE, 1, HSEC_EXEMPTION_LIST_SIZE};
    list.uNumOfEntries = list.uTotalNumOfEntries = 1;
    list.entries[0] = {HSEC_ETHERTYPE_EAPOL, HSEC_EXEMPT_NO_KEY_MAPPING_KEY, HSEC_EXEMPT_BOTH};
    STRESS_CHECK(stress::oid(fp, HMAC_EV_OID_DOT11_PRIVACY_EXEMPTION_LIST, ZELVO_NDIS_SET, &list,
                             HSEC_LIST_HEAD + sizeof(HSEC_EXEMPTION)) == STATUS_SUCCESS);

    // The access point heard and made the active BSS, its association open
    // with WEP keys from 802.1X and none ready yet (as after its association).
    {
        stress::AtDispatch dispatch;
        STRESS_CHECK(stress::hear(fp, 0, 0, 50, kPrivacy) == STATUS_SUCCESS);
    }
    {
        MIB* mib = fpGetMib(fp);
        MIB_LOCK_SET set{};
        set.bssTbl = mib->bssTbl;
        STRESS_CHECK(imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, "stress") == STATUS_SUCCESS);
        MIB_RECORD_ITERATOR* it = nullptr;
        PVOID record = nullptr;
        MIB_BSS_KEY key{};
        STRESS_CHECK(mibBssTblGetAllRecords(mib->bssTbl, 0, MIB_BSS_PORT_DEFAULT, &it, PoolTag("_Tit")) ==
                     STATUS_SUCCESS);
        STRESS_CHECK(it != nullptr && mibRecordIteratorMoveFirst(it, &record) == STATUS_SUCCESS && record != nullptr);
        if (it != nullptr) mibRecordIteratorFree(it);
        PVOID policy = nullptr, sec = nullptr;
        STRESS_CHECK(mibBssTblGetFld(mib->bssTbl, MIB_BSS_FLD_POLICY, record, &policy) == STATUS_SUCCESS &&
                     mibBssTblGetFld(mib->bssTbl, MIB_BSS_FLD_SECURITY, record, &sec) == STATUS_SUCCESS);
        if (policy != nullptr) key = static_cast<HMAC_BSS_ENTRY*>(policy)->key;
        STRESS_CHECK(mibBssTblSetActive(mib->bssTbl, &key) == STATUS_SUCCESS);
        if (sec != nullptr) {
            static_cast<BSS_SECURITY_RECORD*>(sec)->saMode = SA_MODE_OPEN_WEP_EAP;
            static_cast<BSS_SECURITY_RECORD*>(sec)->saState = SA_STATE_ENCR_NOT_READY;
        }
        imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, "stress");
    }
    STRESS_CHECK(saState(fp) == SA_STATE_ENCR_NOT_READY);

    sim::start_processors(2);
    std::atomic<unsigned> receiversDone{0};
    std::atomic<ULONG> keyChanges{0}, statisticsQueries{0};
    stress::on_threads(kReceivers + 2, [&](unsigned t) {
        stress::AtDispatch dispatch;
        if (t < kReceivers) {
            ULONG seed = 29 + t;
            for (unsigned n = 0; n < kFramesPerReceiver; ++n) {
                seed = seed * 1103515245u + 12345u;
                const unsigned kind = (seed >> 16) % kKinds;
                if (receiveKind(fp, kind))
                    ++g_counts.passed[kind];
                else
                    ++g_counts.dropped[kind];
            }
            ++receiversDone;
        } else if (t == kReceivers) {
            // The key comes and goes; the last one stays. (The OIDs' status is the
            // whole flow's: here the QoS service's link start, which this lower
            // MAC does not serve, fails after the key is set.)
            for (unsigned g = 0; g < kKeyChanges && receiversDone.load() < kReceivers; ++g) {
                defaultKey(fp, g, false);
                std::this_thread::yield();
                defaultKey(fp, g, true);
                std::this_thread::yield();
                ++keyChanges;
            }
            defaultKey(fp, kKeyChanges, false);
        } else {
            std::vector<UCHAR> statistics(kStatisticsBytes);
            while (receiversDone.load() < kReceivers) {
                STRESS_CHECK(stress::oid(fp, HMAC_EV_OID_DOT11_STATISTICS, ZELVO_NDIS_GET, statistics.data(),
                                         kStatisticsBytes) == STATUS_SUCCESS);
                ++statisticsQueries;
                std::this_thread::yield();
            }
        }
    });

    // Every key set and deleted reached the lower MAC.
    STRESS_CHECK(keyChanges.load() > 0);
    STRESS_CHECK(g_keySets.load() == keyChanges.load() + 1 && g_keyDels.load() == keyChanges.load());
    // Protected frames pass whatever the keys; unprotected ones are excluded.
    STRESS_CHECK(g_counts.dropped[kProtected].load() == 0);
    for (unsigned kind : {kPlainUnicast, kPlainListedGroup, kPlainGroup})
        STRESS_CHECK(g_counts.passed[kind].load() == 0);
    // Every excluded unicast and listed group frame counted once.
    {
        hSecLock(c);
        const ULONGLONG unicast = c->dot11Stats.ullWEPExcludedUcastCount;
        const ULONGLONG multicast = c->dot11Stats.ullWEPExcludedMcastCount;
        hSecUnlock(c);
        STRESS_CHECK(unicast == g_counts.dropped[kPlainUnicast].load());
        STRESS_CHECK(multicast == g_counts.dropped[kPlainListedGroup].load());
    }
    // Quiet, the last key ready: the exempted EAPOL frame is excluded now; without a key it passes.
    {
        stress::AtDispatch dispatch;
        STRESS_CHECK(saState(fp) == SA_STATE_ENCR_READY);
        STRESS_CHECK(!receiveKind(fp, kPlainEapol));
        STRESS_CHECK(defaultKey(fp, kKeyChanges, true) == STATUS_SUCCESS);
        STRESS_CHECK(saState(fp) == SA_STATE_ENCR_NOT_READY);
        STRESS_CHECK(receiveKind(fp, kPlainEapol));
    }
    std::printf("upper security: key sets %lu, deletions %lu, statistics queries %lu; EAPOL passed %lu, excluded %lu\n",
                static_cast<unsigned long>(g_keySets.load()), static_cast<unsigned long>(g_keyDels.load()),
                static_cast<unsigned long>(statisticsQueries.load()),
                static_cast<unsigned long>(g_counts.passed[kPlainEapol].load()),
                static_cast<unsigned long>(g_counts.dropped[kPlainEapol].load()));
    upper.adapter.lowerMac = nullptr;
    upper.stop();
    return stress::end();
}
