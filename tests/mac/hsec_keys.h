// The operating system's key OIDs as byte records (Native 802.11 layouts),
// and a recorder of the key requests the lower MAC takes.
#pragma once

#include <array>
#include <cstring>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "host/ndis6host.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacsecurity/mmacsecurity.h"
#include "wvx/ndisoid.h"

namespace hseckeys {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;
constexpr ULONG kWep = 0x101, kTkip = 2, kCcmp = 4;

// OID_DOT11_CIPHER_DEFAULT_KEY: {header, index, algorithm, address, delete, static, length, key}.
inline Bytes defaultKey(ULONG index, ULONG algorithm, const Mac& address, const Bytes& key, bool isStatic = true,
                        bool remove = false) {
    Bytes b(22, 0);
    b[0] = 0x80, b[1] = 1, b[2] = 24;
    std::memcpy(&b[4], &index, 4);
    std::memcpy(&b[8], &algorithm, 4);
    std::memcpy(&b[12], address.data(), 6);
    b[18] = remove ? 1 : 0;
    b[19] = isStatic ? 1 : 0;
    const auto n = static_cast<uint16_t>(key.size());
    std::memcpy(&b[20], &n, 2);
    b.insert(b.end(), key.begin(), key.end());
    if (b.size() < 24) b.resize(24);
    return b;
}
// One DOT11_CIPHER_KEY_MAPPING_KEY_VALUE.
inline Bytes mappingEntry(const Mac& peer, ULONG algorithm, const Bytes& key, bool remove = false) {
    Bytes b(20, 0);
    std::memcpy(&b[0], peer.data(), 6);
    std::memcpy(&b[8], &algorithm, 4);
    const ULONG both = 3;
    std::memcpy(&b[12], &both, 4);
    b[16] = remove ? 1 : 0;
    const auto n = static_cast<uint16_t>(key.size());
    std::memcpy(&b[18], &n, 2);
    b.insert(b.end(), key.begin(), key.end());
    return b;
}
// The byte array around entries; `claimed` overrides the number of bytes.
inline Bytes mappingArray(const Bytes& entries, long claimed = -1) {
    Bytes b(12, 0);
    b[0] = 0x80, b[1] = 1, b[2] = 16;
    const ULONG n = claimed < 0 ? static_cast<ULONG>(entries.size()) : static_cast<ULONG>(claimed);
    std::memcpy(&b[4], &n, 4);
    std::memcpy(&b[8], &n, 4);
    b.insert(b.end(), entries.begin(), entries.end());
    return b;
}
// Key blocks: CCMP {RSC[6], 2, u32 length, key}; TKIP {RSC[6], 2, u32 16, u32 16, TK, MIC keys}.
inline Bytes ccmpBlock(const Bytes& key, uint64_t rsc = 0) {
    Bytes b(12, 0);
    for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(rsc >> (8 * i));
    const ULONG n = static_cast<ULONG>(key.size());
    std::memcpy(&b[8], &n, 4);
    b.insert(b.end(), key.begin(), key.end());
    return b;
}
inline Bytes tkipBlock(const Bytes& keys, uint64_t rsc = 0, ULONG tkLength = 16, ULONG micLength = 16) {
    Bytes b(16, 0);
    for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(rsc >> (8 * i));
    std::memcpy(&b[8], &tkLength, 4);
    std::memcpy(&b[12], &micLength, 4);
    b.insert(b.end(), keys.begin(), keys.end());
    return b;
}
inline NDIS_STATUS set(host::Ndis6Host& h, NDIS_OID oid, Bytes b) {
    return h.set(oid, b.data(), static_cast<ULONG>(b.size()));
}

// The key requests the lower MAC took (a handler of the lower MAC's event,
// on a service that does not handle it), and an injected refusal.
struct Taken {
    KEY_SET_REQUEST request;
    KEY_DEL_REQUEST del;
    bool set;
};
inline std::vector<Taken> g_taken;
inline NTSTATUS g_refuse = STATUS_SUCCESS;
inline NTSTATUS prvTake(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    if (e == nullptr || e->payload == nullptr) return STATUS_SUCCESS;
    const auto* r = static_cast<const OID_REQUEST_BLOCK*>(e->payload);
    Taken t{{}, {}, e->id == MMAC_EV_OID_ZWLAN_KEY_SET};
    if (t.set && r->length >= sizeof t.request) std::memcpy(&t.request, r->buffer, sizeof t.request);
    if (!t.set && r->length >= sizeof t.del) std::memcpy(&t.del, r->buffer, sizeof t.del);
    g_taken.push_back(t);
    return t.set ? g_refuse : STATUS_SUCCESS;
}
inline void watchLowerMac(FLOW_PROCESSOR* lowerMac) {
    constexpr ULONG kWatcher = 1;  // a lower-MAC service that takes no key request
    g_taken.clear();
    g_refuse = STATUS_SUCCESS;
    fpRegisterEvent(lowerMac, MMAC_EV_OID_ZWLAN_KEY_SET, kWatcher, prvTake);
    fpRegisterEvent(lowerMac, MMAC_EV_OID_ZWLAN_KEY_DEL, kWatcher, prvTake);
}
inline size_t sets(size_t from = 0) {
    size_t n = 0;
    for (size_t i = from; i < g_taken.size(); ++i) n += g_taken[i].set;
    return n;
}
inline size_t dels(size_t from = 0) {
    size_t n = 0;
    for (size_t i = from; i < g_taken.size(); ++i) n += !g_taken[i].set;
    return n;
}

}  // namespace hseckeys
