// The security service in the whole driver, joined to the beacon fixture's
// AP: its context, the joined BSS's security record, its events and OIDs.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "common/mib/mibbsstbl.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacsecurity/hmacsecurity.h"
#include "sim/indications.h"
#include "support/host_fixture.h"

class HsecDriverTest : public HostedDriverTest {
public:
    HSEC_CONTEXT* sec() {
        return reinterpret_cast<HSEC_CONTEXT*>(fpGetServiceByName(ctx_->upperMac, HSEC_SERVICE_NAME));
    }
    MIB* mib() { return fpGetMib(ctx_->upperMac); }
    // The joined BSS's record, changed under the BSS table's lock.
    void edit(const std::function<void(BSS_SECURITY_RECORD&)>& f) {
        SA_DISPATCH_RECORD r;
        ASSERT_EQ(hSecOpenRecord(sec(), nullptr, nullptr, 0, &r), STATUS_SUCCESS);
        f(*r.security);
        hSecReleaseRecord(&r);
    }
    BSS_SECURITY_RECORD record() {
        BSS_SECURITY_RECORD copy{};
        edit([&](BSS_SECURITY_RECORD& s) { copy = s; });
        return copy;
    }
    void state(ULONG mode, ULONG state, UCHAR blocked = 0) {
        edit([&](BSS_SECURITY_RECORD& s) { s.saMode = mode, s.saState = state, s.tkipBlocked = blocked; });
    }
    // An SA event to the joined BSS (for the peer `address` when given).
    NTSTATUS dispatch(ULONG event, PVOID extra = nullptr, const uint8_t* address = nullptr) {
        SA_DISPATCH_RECORD r;
        if (hSecOpenRecord(sec(), nullptr, nullptr, 0, &r) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        if (address != nullptr) std::memcpy(r.address, address, 6);
        const NTSTATUS s = hSecSaSetEvt(nullptr, event, &r, extra);
        hSecReleaseRecord(&r);
        host_.run(2);
        return s;
    }
    // An upper-MAC OID event with the request block as the OS path builds it.
    ULONG done_ = 0, needed_ = 0;
    NTSTATUS oid(ULONG event, USHORT type, void* buffer, ULONG length) {
        done_ = needed_ = 0;
        OID_REQUEST_BLOCK r{0, buffer, length, 0, &done_, nullptr, &needed_, type, 0};
        return fpStartFlowWithEvent(ctx_->upperMac, event, FP_EVENT_SYNC, &r, sizeof r);
    }
    void ordinal(ULONG id, ULONG value) { ASSERT_EQ(mibOrdTblSet(ordinals(), id, value), STATUS_SUCCESS); }
    MIB_ORD_TBL* ordinals() {
        MIB_ORD_TBL* t = nullptr;
        mibGetOrdTbl(mib(), &t);
        return t;
    }
    void policy(ULONG mode, ULONG auth) {
        CONNECTION_POLICY p{};
        mibOrdVarLenTblGetLocked(mib(), MIB_VORD_ACTIVE_POLICY, sizeof p, &p);
        p.infrastructureMode = mode;
        p.authMode = auth;
        ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_ACTIVE_POLICY, sizeof p, &p), STATUS_SUCCESS);
    }
    // A pairwise key of the peer in the key table, as the key OIDs leave it.
    void pairwiseKey(const uint8_t* peer) {
        MIB_LOCK_SET set;
        HSEC_KEY_RECORD* k = nullptr;
        ASSERT_EQ(hSecLockGetKeyEntry(sec(), peer, 1, &set, &k), STATUS_SUCCESS);
        k->unicast.flags = HSEC_KEY_VALID;
        hSecReleaseKeyEntry(sec(), &set);
    }
    std::vector<sim::StatusIndication> statuses(NDIS_STATUS code) const {
        std::vector<sim::StatusIndication> v;
        for (const sim::StatusIndication& s : sim::status_indications())
            if (s.code == code) v.push_back(s);
        return v;
    }
};
