// The lower MAC's security service with its pairwise CCMP key replaced again
// and again while protected frames flow: receive threads run the per-MPDU and
// per-MSDU handlers on frames sealed (by OpenSSL) under the current key or the
// one before it, while one thread installs the next key through the key OID,
// completes its modify-station command as the firmware would, and runs the
// old key's deletion (the deletion's own timer, which the worker threads run
// as soon as it is armed, races the acknowledgement as well). Each frame is
// indicated as it was sent or dropped; none is indicated under a key already
// deleted; the counters add up.
#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "crypto/crypto.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacal/mmacrxtypes.h"
#include "mmac/mmacal/mmacservices.h"
#include "mmac/mmacsecurity/mmacsecrx.h"
#include "mmac/mmacsecurity/mmacsecurity.h"
#include "stress.h"
#include "tesk/mhiff.h"
#include "tesk/tfdqueue.h"

namespace crypto = wvx::crypto;

namespace {

constexpr unsigned kReceivers = 3;
constexpr unsigned kFramesPerReceiver = 3000;
constexpr ULONG kGenerations = 200;  // keys installed one after the other
constexpr ULONG kDeviceKeySlots = 16;
constexpr ULONG kStatusEncrypted = 0x40;  // not decrypted by the firmware
constexpr UCHAR kAddStaAdded = 1;

constexpr UCHAR kOwn[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr UCHAR kAp[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0xA0};

// The key of a generation (never zero).
std::array<uint8_t, 16> keyOf(ULONG generation) {
    std::array<uint8_t, 16> k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0xA5 ^ (generation * 37 + i * 11 + 1));
    return k;
}

// ---- The send seam: commands with a completion wait for the "firmware" ----
struct Pending {
    PVOID userData;
    HOST_CMD_COMPLETION_CB callback;
    ULONG_PTR callerWord;
    UCHAR id;
};
std::mutex g_pendingLock;
std::vector<Pending> g_pending;
std::atomic<ULONG> g_commands{0};

// The answer of the add-station command: the delivered length in the word
// before the header, then the header and the status byte.
struct Response {
    ULONG word;
    HOST_CMD_HDR header;
    UCHAR status;
    UCHAR pad[3];
};

// Completes the commands sent so far, at dispatch level as the command
// queue's DPC does.
void completePending() {
    std::vector<Pending> batch;
    {
        std::lock_guard<std::mutex> g(g_pendingLock);
        batch.swap(g_pending);
    }
    stress::AtDispatch dispatch;
    for (const Pending& p : batch) {
        Response r{};
        r.word = sizeof(HOST_CMD_HDR) + 4;
        r.header.id = p.id;
        r.status = kAddStaAdded;
        TFD_CMD_SLOT_WORDS slot{};
        slot.wordA = p.callerWord;
        slot.responseLength = 4;
        p.callback(p.userData, &r.header, &slot);
    }
}

// ---- Frames ----
struct Sent {
    std::vector<uint8_t> plain;   // the unprotected MPDU
    std::vector<uint8_t> sealed;  // as received
};

// A QoS data frame from the AP on TID `tid`, its body naming what it is.
std::vector<uint8_t> plainFrame(unsigned tid, ULONG generation, unsigned n) {
    std::vector<uint8_t> f = {0x88, 0x02, 0x00, 0x00};
    f.insert(f.end(), kOwn, kOwn + 6);
    f.insert(f.end(), kAp, kAp + 6);
    f.insert(f.end(), kAp, kAp + 6);
    const uint16_t sequence = static_cast<uint16_t>((n & 0xFFF) << 4);
    f.push_back(static_cast<uint8_t>(sequence));
    f.push_back(static_cast<uint8_t>(sequence >> 8));
    f.push_back(static_cast<uint8_t>(tid));
    f.push_back(0);
    const uint8_t snap[] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
    f.insert(f.end(), snap, snap + sizeof snap);
    for (unsigned i = 0; i < 40 + n % 64; ++i) f.push_back(static_cast<uint8_t>(generation + tid * 7 + n + i));
    return f;
}

std::atomic<ULONG> g_current{0};  // the newest key installed
std::atomic<ULONG> g_retired{0};  // every key up to this one deleted
std::atomic<ULONG> g_mpduPassed{0}, g_msduDropped{0}, g_indicated{0}, g_dropped{0};

struct Receiver {
    SERVICE_HEADER* service;
    unsigned tid;
    // One frame through both handlers; true when indicated.
    bool receive(std::vector<uint8_t> frame, const std::vector<uint8_t>& plain, ULONG generation) {
        const ULONG retiredBefore = g_retired.load();
        stress::AtDispatch dispatch;
        MMAC_RX_MPDU_DESC m{};
        m.frame = frame.data();
        m.frameLength = static_cast<USHORT>(frame.size());
        m.status = kStatusEncrypted;
        MMAC_RX_MPDU_EVENT e{&m, 0};
        FP_EVENT event{};
        event.id = MMAC_EV_RX_MPDU;
        event.payload = &e;
        event.length = sizeof e;
        STRESS_CHECK(mSecurityRxHandleMpdu(service, nullptr, &event) == STATUS_SUCCESS);
        if (e.drop != 0) return false;
        ++g_mpduPassed;
        // Decrypted in place: the body between the IV and the MIC as sent.
        const size_t header = crypto::headerLength(plain);
        STRESS_CHECK(m.frontStrip == 8 && m.tailStrip == 8);
        STRESS_CHECK(frame.size() == plain.size() + 16);
        STRESS_CHECK(std::memcmp(frame.data() + header + 8, plain.data() + header, plain.size() - header) == 0);
        // The MSDU as reassembly hands it on: header and body.
        std::vector<uint8_t> msdu(frame.begin(), frame.begin() + static_cast<long>(header));
        msdu.insert(msdu.end(), frame.begin() + static_cast<long>(header + 8), frame.end() - 8);
        MMAC_RX_MSDU_DESC d{};
        d.data = msdu.data();
        d.length = static_cast<USHORT>(msdu.size());
        d.securityWord = m.securityWord;
        MMAC_RX_MSDU_EVENT me{&d, 0};
        event.id = MMAC_EV_RX_MSDU;
        event.payload = &me;
        event.length = sizeof me;
        STRESS_CHECK(mSecurityRxHandleMsdu(service, nullptr, &event) == STATUS_SUCCESS);
        if (me.drop != 0) {
            ++g_msduDropped;
            return false;
        }
        // A key deleted before the frame came must not have decrypted it.
        if (generation <= retiredBefore) {
            std::fprintf(stderr, "frame of key %lu indicated after its deletion (%lu)\n",
                         static_cast<unsigned long>(generation), static_cast<unsigned long>(retiredBefore));
            ++stress::g_failures;
        }
        return true;
    }
    void run() {
        ULONG seed = 17 + tid;
        uint64_t pn = 0;
        for (unsigned n = 0; n < kFramesPerReceiver; ++n) {
            seed = seed * 1103515245u + 12345u;
            const ULONG current = g_current.load();
            // The current key, or now and then the one it replaced.
            const ULONG generation = current > 1 && (seed >> 16) % 4 == 0 ? current - 1 : current;
            const auto key = keyOf(generation);
            const std::vector<uint8_t> plain = plainFrame(tid, generation, n);
            // PNs rise per TID, across keys too (a new key's count starts at 0).
            ++pn;
            const std::vector<uint8_t> sealed =
                crypto::ccmpEncrypt(plain, std::span<const uint8_t, 16>(key.data(), 16), pn, 0);
            if (receive(sealed, plain, generation))
                ++g_indicated;
            else
                ++g_dropped;
        }
    }
};

NTSTATUS keySet(FLOW_PROCESSOR* fp, ULONG generation) {
    KEY_SET_REQUEST r{};
    const auto key = keyOf(generation);
    std::memcpy(r.keyMaterial, key.data(), key.size());
    r.keyIndex = 0;
    r.algorithm = MSEC_ALG_CCMP;
    r.keyLength = static_cast<ULONG>(key.size());
    std::memcpy(r.peerAddress, kAp, 6);
    r.flags = MSEC_REQ_FLAG_DEFAULT_TX;
    ULONG done = 0, needed = 0;
    OID_REQUEST_BLOCK b{};
    b.oid = OID_ZWLAN_KEY_SET;
    b.buffer = &r;
    b.length = sizeof r;
    b.bytesDone = &done;
    b.bytesNeeded = &needed;
    return fpStartFlowWithEvent(fp, MMAC_EV_OID_ZWLAN_KEY_SET, FP_EVENT_SYNC, &b, sizeof b);
}

NTSTATUS builder(FP_SERVICE_CONSTRUCTOR** out, FLOW_PROCESSOR*, ULONG* n) {
    const FP_SERVICE_CONSTRUCTOR services[] = {mSecurityAddService};
    return stress::serviceArray(out, n, services, 1);
}

// The station record's main and security fields (the security field's own
// constructor and destructor).
const MIB_FLD_DESCRIPTOR kStaFields[] = {
    {MMAC_STA_FLD_MAIN_OFFSET, nullptr, nullptr},     {MMAC_STA_FLD_ICNCT_OFFSET, nullptr, nullptr},
    {MMAC_STA_FLD_TX_OFFSET, nullptr, nullptr},       {MMAC_STA_FLD_RX_OFFSET, nullptr, nullptr},
    {MMAC_STA_FLD_SECURITY_OFFSET, mSecFldConstructor, mSecFldDestructor},
    {MIB_FLD_END, nullptr, nullptr},
};

}  // namespace

// The lower MAC's send path and status indication, as the service reaches them.
NTSTATUS mmacAlSendCommandEx(FLOW_PROCESSOR*, HOST_CMD* cmd, PVOID, PVOID userData, HOST_CMD_COMPLETION_CB callback,
                             const char*) {
    ++g_commands;
    if (callback != nullptr) {
        std::lock_guard<std::mutex> g(g_pendingLock);
        g_pending.push_back({userData, callback, cmd->callerWord, cmd->id});
    }
    return STATUS_SUCCESS;
}
NTSTATUS mmacAlIndicateStatus(FLOW_PROCESSOR*, ULONG, PVOID, ULONG) { return STATUS_SUCCESS; }

int main() {
    stress::begin();
    // OpenSSL's context is made before the threads use it.
    (void)crypto::ccmpEncrypt(plainFrame(0, 1, 0), std::span<const uint8_t, 16>(keyOf(1).data(), 16), 1, 0);

    MIB* mib = mibConstruct();
    MIB_INIT_PARAMS mp{};
    std::strncpy(mp.name, "MMAC MIB", sizeof mp.name - 1);
    mp.regCount = MMAC_REG_COUNT;
    mp.ordCount = 2048;
    mp.ordVarLenCount = 8;
    mp.staRecordSize = MMAC_STA_RECORD_SIZE;
    mp.staFields = kStaFields;
    STRESS_CHECK(mibInitialize(mib, &mp) == STATUS_SUCCESS);
    MIB_ORD_TBL* ord = nullptr;
    MIB_REG_TBL* reg = nullptr;
    MIB_STA_TBL* sta = nullptr;
    STRESS_CHECK(mibGetOrdTbl(mib, &ord) == STATUS_SUCCESS && mibGetRegTbl(mib, &reg) == STATUS_SUCCESS &&
                 mibGetStaTbl(mib, &sta) == STATUS_SUCCESS);
    mibOrdTblSet(ord, MIB_ORD_DEVICE_KEY_SLOTS, kDeviceKeySlots);
    mibRegTblSetInt(reg, MMAC_REG_CCMP_RE_KEY_PN_CHECK_MODE, 1);
    mibRegTblSetInt(reg, MMAC_REG_TKIP_OLD_KEY_TIMEOUT, 300);
    STRESS_CHECK(mibStaTblResetIndexPool(sta, 16) == STATUS_SUCCESS);
    {
        MIB_LOCK_SET set{};
        set.staTbl = sta;
        STRESS_CHECK(imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, "stress") == STATUS_SUCCESS);
        UCHAR isNew = 0, index = 0;
        PVOID record = nullptr;
        STRESS_CHECK(mibStaTblAdd(sta, kAp, 0, MSEC_KEY_TYPE_MAIN, &isNew, &record, &index) == STATUS_SUCCESS);
        imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, "stress");
    }

    NDIS_HANDLE adapterContext[2] = {sim::test_adapter_handle(), nullptr};
    FLOW_PROCESSOR* fp = fpConstruct("mmacFP");
    FP_INIT_PARAMS p{};
    p.numEvents = MMAC_NUM_EVENTS;
    p.buildServiceArray = builder;
    p.adapterContext = adapterContext;
    p.mib = mib;
    STRESS_CHECK(fpInitialize(fp, &p) == STATUS_SUCCESS);
    STRESS_CHECK(fpStartFlowWithEvent(fp, MMAC_EV_INIT, FP_EVENT_SYNC, nullptr, 0) == STATUS_SUCCESS);
    SERVICE_HEADER* service = fpGetServiceByName(fp, MSEC_NAME);
    STRESS_CHECK(service != nullptr);
    if (service == nullptr) return stress::end();
    sim::start_processors(2);

    // The first key, acknowledged, before the frames start.
    STRESS_CHECK(keySet(fp, 1) == STATUS_SUCCESS);
    completePending();
    g_current = 1;

    std::atomic<unsigned> receiversDone{0};
    stress::on_threads(kReceivers + 1, [&](unsigned t) {
        if (t < kReceivers) {
            Receiver{service, t}.run();
            ++receiversDone;
            return;
        }
        // The key thread: the next key, its acknowledgement, the old one's deletion.
        // Paced by the frames: the keys change all through the run.
        constexpr ULONG kFrames = kReceivers * kFramesPerReceiver;
        for (ULONG g = 2; g <= kGenerations && receiversDone.load() < kReceivers; ++g) {
            while (g_indicated.load() + g_dropped.load() < (g - 1) * kFrames / kGenerations &&
                   receiversDone.load() < kReceivers)
                std::this_thread::yield();
            STRESS_CHECK(keySet(fp, g) == STATUS_SUCCESS);
            g_current = g;
            std::this_thread::yield();
            completePending();
            std::this_thread::yield();
            STRESS_CHECK(fpStartFlowWithEvent(fp, MMAC_EV_OLD_KEY_DEL, FP_EVENT_SYNC, nullptr, 0) == STATUS_SUCCESS);
            g_retired = g - 1;
        }
    });
    completePending();

    // Quiet again: a frame of the last key with a fresh PN is indicated.
    {
        const ULONG last = g_current.load();
        const auto key = keyOf(last);
        const std::vector<uint8_t> plain = plainFrame(7, last, 1);
        Receiver r{service, 7};
        STRESS_CHECK(r.receive(crypto::ccmpEncrypt(plain, std::span<const uint8_t, 16>(key.data(), 16), 1u << 30, 0),
                               plain, last));
        ++g_indicated;
    }
    const auto* c = reinterpret_cast<const MMAC_SECURITY_CONTEXT*>(service);
    // Every MPDU counted once: decrypted, a replay, a failed MIC, or no key.
    const MSEC_STATISTICS& st = c->statistics[0];
    STRESS_CHECK(st.decryptSuccesses == g_mpduPassed.load());
    STRESS_CHECK(st.ccmpReplays + st.ccmpDecryptErrors + st.wepUndecryptable ==
                 g_dropped.load() - g_msduDropped.load());
    STRESS_CHECK(g_indicated.load() + g_dropped.load() == kReceivers * kFramesPerReceiver + 1);
    STRESS_CHECK(g_indicated.load() > kReceivers);
    STRESS_CHECK(g_current.load() > 2);
    std::fprintf(stderr,
                 "keys %lu, commands %lu; frames indicated %lu, dropped %lu (replays %llu, failed MIC %llu, "
                 "no key %llu, MSDU %lu)\n",
                 static_cast<unsigned long>(g_current.load()), static_cast<unsigned long>(g_commands.load()),
                 static_cast<unsigned long>(g_indicated.load()), static_cast<unsigned long>(g_dropped.load()),
                 static_cast<unsigned long long>(st.ccmpReplays), static_cast<unsigned long long>(st.ccmpDecryptErrors),
                 static_cast<unsigned long long>(st.wepUndecryptable), static_cast<unsigned long>(g_msduDropped.load()));

    STRESS_CHECK(fpCancelAllTimers(fp) == STATUS_SUCCESS);
    fpWaitForActiveFlows(fp);
    fpDestruct(fp);
    sim::stop_processors();
    mibDestruct(mib);
    return stress::end();
}
