// The per-frame receive path of the whole driver under keys, on a QNL
// adapter (VLN84 with WVX_PROTECTED_FAMILY=VLN84), associated to an AP. An
// input is a list of steps: key requests (any cipher, index, flags,
// counter and buffer length), key deletions, MPDUs of the AP protected by
// platform/crypto under one of four known keys per cipher (any counter,
// TID, receiver, length, a spoilt MIC) or raw (any bytes, protected or not),
// each with the firmware's decryption normal, withheld or failed (a frame
// under a key the firmware does not hold is the driver's to decrypt). Oracle: a
// protected frame is indicated only when it was sealed under a key installed
// at its index in this input and, for TKIP and CCMP, with a counter above the
// last one indicated under that key for its TID; a spoilt or raw protected
// frame never. Each input starts with every key deleted and ends with every
// indicated list returned.
// Built with WVX_FUZZ_CKIP (fuzz_protected_ckip.cpp) the same steps read as
// CKIP: the four kinds are CKIP keys with key permutation and MIC,
// permutation alone, MIC alone and neither, frames sealed by the tests' second
// CKIP (the MIC header over the input's payload, the counter as IV and MIC
// sequence), optionally with a spoilt MIC; oracle as above, the MIC sequence
// in place of the counter for the keys with a MIC. (A separate target keeps
// every kept input of the first meaning what it meant.)
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "adaptationlayer/adlcommon/adloids.h"
#include "crypto/crypto.h"
#include "device/adapter.h"
#if WVX_FUZZ_CKIP
#include "driver/mmac/mmacsecurity/ckip_reference.h"
#endif
#include "fuzz/fuzz_support.h"
#include "host/ndis6host.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacsecurity/mmacsecurity.h"
#include "sim/datapath.h"
#include "sim/registry.h"
#include "sim/sim.h"
#include "support/beacon_fixture.h"
#include "support/rx_host.h"

namespace crypto = wvx::crypto;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxSteps = 16;
constexpr size_t kMaxMpdu = 2304;
#if WVX_FUZZ_CKIP
constexpr ULONG kAlgorithms[] = {MSEC_ALG_CKIP, MSEC_ALG_CKIP, MSEC_ALG_CKIP, MSEC_ALG_CKIP};
enum Kind : uint8_t { kCkipPermutedMic, kCkipPermuted, kCkipMic, kCkipPlain };
constexpr ULONG kCkipFlags[] = {MSEC_REQ_FLAG_CKIP_PERMUTATION | MSEC_REQ_FLAG_CKIP_MIC,
                                MSEC_REQ_FLAG_CKIP_PERMUTATION, MSEC_REQ_FLAG_CKIP_MIC, 0};
bool has_mic(uint8_t kind) { return kind == kCkipPermutedMic || kind == kCkipMic; }
bool has_counter(uint8_t kind) { return has_mic(kind); }
size_t key_length(uint8_t) { return 16; }
#else
constexpr ULONG kAlgorithms[] = {MSEC_ALG_WEP, MSEC_ALG_WEP, MSEC_ALG_TKIP, MSEC_ALG_CCMP};
enum Kind : uint8_t { kWep40, kWep104, kTkip, kCcmp };
bool has_counter(uint8_t kind) { return kind == kTkip || kind == kCcmp; }
size_t key_length(uint8_t kind) { return kind == kWep40 ? 5 : kind == kWep104 ? 13 : kind == kTkip ? 32 : 16; }
#endif

// Key material number n of a cipher: the bytes the requests carry and the frames are sealed with.
Bytes material(uint8_t kind, uint8_t n) {
    const size_t length = key_length(kind);
    Bytes m(length);
    for (size_t i = 0; i < length; ++i) m[i] = static_cast<uint8_t>(0x31 * (i + 1) + 0x17 * n + kind);
    return m;
}

struct Driver {
    host::Ndis6Host host;
    std::unique_ptr<dev::Adapter> adapter;
    ADAPTER_CONTEXT* ctx = nullptr;
    beacon::Spec spec;
    std::array<uint8_t, 6> me{};
    size_t indicated = 0;

    Driver() {
        fuzz::machine();
        sim::set_verifier_handler([](const sim::Report& r) {
            std::fprintf(stderr, "verifier %s: %s\n", r.check.c_str(), r.message.c_str());
            std::abort();
        });
        const char* f = std::getenv("WVX_PROTECTED_FAMILY");
        adapter = rxhost::plug(f != nullptr && std::string(f) == "VLN84" ? dev::Family::VLN84 : dev::Family::QNL);
        sim::registry_set_integer(sim::test_adapter_handle(), "ScanEnabled", 0);
        ctx = rxhost::start(host, *adapter);
        if (ctx == nullptr || !rxhost::join(host, ctx, *adapter, spec) || !adapter->firmware().rxon) std::abort();
        me = adapter->firmware().rxon->node;
        sim::set_receive_chooser([this](const sim::ReceiveIndication&) {
            ++indicated;
            return sim::ReturnMode::Later;
        });
        sim::set_receive_return(sim::ReturnMode::Later, [this](NET_BUFFER_LIST* l, ULONG flags) {
            host.characteristics().ReturnNetBufferListsHandler(host.adapter_context(), l, flags);
        });
    }
    NTSTATUS set(ULONG oid, void* buffer, ULONG length) {
        ULONG read = 0, needed = 0;
        const NTSTATUS s = mmacAlMpSetInformation(ctx->lowerMac, oid, buffer, length, &read, &needed);
        host.run(2);
        return s;
    }
    void delete_all() {
        KEY_DEL_REQUEST d{};
        d.flags = MSEC_REQ_FLAG_ALL_STATIONS;
        set(OID_ZWLAN_KEY_DEL, &d, sizeof d);
        std::memset(d.peerAddress, 0xFF, 6);
        d.flags = MSEC_REQ_FLAG_GROUP | MSEC_REQ_FLAG_ALL_OF_PEER;
        set(OID_ZWLAN_KEY_DEL, &d, sizeof d);
    }
};

// What the input installed: per key index the (cipher, material) pairs, and
// the last counter indicated per (index, cipher, material, group, TID).
struct Model {
    std::map<uint8_t, std::set<std::pair<uint8_t, uint8_t>>> held;
    std::map<std::tuple<uint8_t, uint8_t, uint8_t, bool, uint8_t>, uint64_t> last;
};

void key_set(Driver& d, Model& m, fuzz::Reader& in) {
    const uint8_t kind = in.u8() % 4, n = in.u8() % 4, o = in.u8();
    KEY_SET_REQUEST r{};
    const Bytes k = material(kind, n);
    std::memcpy(r.keyMaterial, k.data(), k.size());
    r.keyIndex = (o & 0x80) ? in.u8() : (o & 3);
    r.algorithm = (o & 0x40) ? static_cast<ULONG>(in.u16()) : kAlgorithms[kind];
    r.keyLength = (o & 0x20) ? in.u8() : static_cast<ULONG>(k.size());
    const bool broadcast = (o & 0x10) != 0;
    if (broadcast)
        std::memset(r.peerAddress, 0xFF, 6);
    else
        std::memcpy(r.peerAddress, d.spec.bssid.data(), 6);
    r.flags = in.u8() & (MSEC_REQ_FLAG_RSC_VALID | MSEC_REQ_FLAG_GROUP | MSEC_REQ_FLAG_DEFAULT_TX);
#if WVX_FUZZ_CKIP
    r.flags |= kCkipFlags[kind];
#endif
    r.rscLow = in.u16();
    r.rscHigh = in.u8();
    const ULONG length = (o & 0x08) ? in.u8() : static_cast<ULONG>(sizeof r);
    const NTSTATUS s = d.set(OID_ZWLAN_KEY_SET, &r, length);
    if (s == STATUS_SUCCESS && length >= sizeof r && r.keyIndex <= 3) {
        m.held[static_cast<uint8_t>(r.keyIndex)].insert({kind, n});
        // A new key starts its counters anew and moves the one it replaced:
        // counters are held only between installations.
        m.last.clear();
    }
}

void key_delete(Driver& d, fuzz::Reader& in) {
    KEY_DEL_REQUEST r{};
    const uint8_t o = in.u8();
    r.keyIndex = (o & 0x80) ? in.u8() : (o & 3);
    if (o & 0x10)
        std::memset(r.peerAddress, 0xFF, 6);
    else
        std::memcpy(r.peerAddress, d.spec.bssid.data(), 6);
    r.flags = in.u8() & 0x38;
    d.set(OID_ZWLAN_KEY_DEL, &r, (o & 0x08) ? in.u8() : static_cast<ULONG>(sizeof r));
}

// The AP's data MPDU, From-DS, to the station or the broadcast address.
Bytes header(const Driver& d, bool group, int tid, uint16_t sequence) {
    Bytes f(24, 0);
    f[0] = tid >= 0 ? 0x88 : 0x08;
    f[1] = 0x02;
    if (group)
        std::memset(f.data() + 4, 0xFF, 6);
    else
        std::memcpy(f.data() + 4, d.me.data(), 6);
    std::memcpy(f.data() + 10, d.spec.bssid.data(), 6);
    f[16] = 0x02;
    f[22] = static_cast<uint8_t>(sequence << 4);
    f[23] = static_cast<uint8_t>(sequence >> 4);
    if (tid >= 0) {
        f.push_back(static_cast<uint8_t>(tid));
        f.push_back(0);
    }
    return f;
}

size_t deliver(Driver& d, const Bytes& frame, uint8_t mode) {
    static constexpr dev::Adapter::RxDecrypt kModes[] = {dev::Adapter::RxDecrypt::Normal,
                                                         dev::Adapter::RxDecrypt::NotDecrypted,
                                                         dev::Adapter::RxDecrypt::Failed};
    d.adapter->set_rx_decrypt(kModes[mode % 3]);
    dev::Adapter::AirRx rx;
    rx.channel = d.spec.channel;
    rx.frame = frame;
    const size_t before = d.indicated;
    d.adapter->air_receive(rx);
    d.host.run(2);
    return d.indicated - before;
}

void sealed(Driver& d, Model& m, fuzz::Reader& in) {
    const uint8_t kind = in.u8() % 4, n = in.u8() % 4, o = in.u8(), mode = in.u8();
    const uint8_t index = o & 3;
    const bool group = (o & 0x04) != 0;
    bool forge = (o & 0x08) != 0;
    const int tid = (o & 0x10) ? (in.u8() & 0x0F) : -1;
    const uint64_t counter = in.u16() | static_cast<uint64_t>(in.u8()) << 16;
    Bytes f = header(d, group, tid, in.u16() & 0xFFF);
    const Bytes body = in.bytes(in.u16() % (kMaxMpdu + 1));
    f.insert(f.end(), body.begin(), body.end());
    const Bytes k = material(kind, n);
    Bytes out;
#if WVX_FUZZ_CKIP
    const bool spoilMic = (o & 0x20) != 0 && has_mic(kind);
    Bytes sealedBody = body;
    if (has_mic(kind)) {
        // The input's bytes as EtherType and payload behind an LLC/SNAP header.
        Bytes llc{0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
        llc.insert(llc.end(), body.begin(), body.end());
        llc.resize(std::max<size_t>(llc.size(), 8));
        sealedBody = ckipref::micBody(k, crypto::address(f, 1), crypto::address(f, 3), static_cast<uint32_t>(counter),
                                      llc);
        if (spoilMic) sealedBody[8] ^= 0x01;
    }
    const Bytes head(f.begin(), f.end() - static_cast<long>(body.size()));
    if (kind == kCkipPermutedMic || kind == kCkipPermuted) {
        out = ckipref::seal(head, sealedBody, k, static_cast<uint32_t>(counter), index);
    } else {
        Bytes plain = head;
        plain.insert(plain.end(), sealedBody.begin(), sealedBody.end());
        out = crypto::wepEncrypt(plain, k, {static_cast<uint8_t>(counter), static_cast<uint8_t>(counter >> 8), 0}, index);
    }
    forge = forge || spoilMic;
#else
    if (kind == kCcmp) {
        out = crypto::ccmpEncrypt(f, std::span<const uint8_t, 16>(k.data(), 16), counter, index);
    } else if (kind == kTkip) {
        auto mic = crypto::michaelMsdu(std::span<const uint8_t, 8>(k.data() + 24, 8), crypto::address(f, 1),
                                       crypto::address(f, 3), crypto::frameTid(f), body);
        f.insert(f.end(), mic.begin(), mic.end());
        out = crypto::tkipEncrypt(f, std::span<const uint8_t, 16>(k.data(), 16), counter, index);
    } else {
        out = crypto::wepEncrypt(f, k, {static_cast<uint8_t>(counter), static_cast<uint8_t>(counter >> 8), 0}, index);
    }
#endif
    if ((o & 0x08) != 0) out.back() ^= 0x01;
    const size_t got = deliver(d, out, mode);
    if (got == 0) return;
    const auto h = m.held.find(index);
    const bool held = h != m.held.end() && h->second.contains({kind, n});
    if (got > 1 || forge || !held) {
        std::fprintf(stderr, "a frame indicated that may not be: %zu indications, forged %d, held %d\n", got, forge,
                     held);
        std::abort();
    }
    if (!has_counter(kind)) return;
    auto& last = m.last[{index, kind, n, group, static_cast<uint8_t>(tid < 0 ? 0 : tid)}];
    if (counter <= last && last != 0) {
        std::fprintf(stderr, "a replay indicated: counter %llu after %llu\n", static_cast<unsigned long long>(counter),
                     static_cast<unsigned long long>(last));
        std::abort();
    }
    last = counter;
}

void raw(Driver& d, fuzz::Reader& in) {
    const uint8_t mode = in.u8(), o = in.u8();
    Bytes f = header(d, (o & 1) != 0, (o & 2) ? (o >> 4) : -1, in.u16() & 0xFFF);
    if (o & 4) f[1] |= 0x40;  // protected, and nothing anyone sealed
    const Bytes body = in.bytes(in.u16() % (kMaxMpdu + 1));
    f.insert(f.end(), body.begin(), body.end());
    if (o & 8) f.resize(in.u8() % f.size());  // cut anywhere, the header too
    const bool protectedData = f.size() >= 2 && (f[1] & 0x40);
    if (deliver(d, f, mode) != 0 && protectedData) {
        std::fprintf(stderr, "a raw protected frame was indicated\n");
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Driver d;
    fuzz::Reader in{data, size};
    Model m;
    d.delete_all();
    for (size_t step = 0; step < kMaxSteps && in.left > 0; ++step) {
        switch (in.u8() % 5) {
            case 0: key_set(d, m, in); break;
            case 1: key_delete(d, in); break;
            case 2:
            case 3: sealed(d, m, in); break;
            default: raw(d, in); break;
        }
    }
    d.adapter->set_rx_decrypt(dev::Adapter::RxDecrypt::Normal);
    sim::return_received();
    d.host.run(5);
    if (sim::receives_outstanding() != 0) {
        std::fprintf(stderr, "lists still held by the host: %zu\n", sim::receives_outstanding());
        std::abort();
    }
    return 0;
}
