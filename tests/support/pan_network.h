// The policy's record of the soft access point's network, written into the
// upper MAC's BSS table the way the connection manager reads it: the key, a
// zero timestamp, the beacon interval, the capability and the channel.
#pragma once

#include <cstring>

#include "common/mib/mib.h"
#include "common/mib/miblock.h"
#include "hmac/hmacal/hmacbssentry.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacpanconnection/hpancnct.h"

namespace pannet {

// The record's policy field, or nullptr when the table took nothing.
inline HMAC_BSS_ENTRY* writeNetwork(MIB* mib, const MIB_BSS_KEY& key, USHORT interval, USHORT capability,
                                    UCHAR channel) {
    MIB_LOCK_SET set{};
    set.bssTbl = mib->bssTbl;
    if (imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS) return nullptr;
    UCHAR isNew = 0;
    PVOID record = nullptr, field = nullptr;
    MIB_BSS_KEY k = key;
    if (mibBssTblAdd(mib->bssTbl, &k, 0, HPAN_CNCT_PORT, &isNew, &record) != STATUS_SUCCESS ||
        mibBssTblGetFld(mib->bssTbl, MIB_BSS_FLD_POLICY, record, &field) != STATUS_SUCCESS)
        field = nullptr;
    auto* e = static_cast<HMAC_BSS_ENTRY*>(field);
    if (e != nullptr) {
        e->key = key;
        const ULONGLONG ts = 0;
        std::memcpy(e->fixedFields, &ts, 8);
        std::memcpy(e->fixedFields + 8, &interval, 2);
        std::memcpy(e->fixedFields + 10, &capability, 2);
        e->channel = channel;
    }
    imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
    return e;
}

}  // namespace pannet
