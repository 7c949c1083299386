// The TX-field view of the whole driver under the NDIS 6 host: the diagnostic
// OID through the adaptation layer and the upper MAC to the transmit service,
// every station's TID contexts as they stand with their pointers given as 0.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/miblock.h"
#include "mmac/mmacal/mmactxfield.h"
#include "sim/registry.h"
#include "support/host_fixture.h"

namespace {

// Queries the diagnostic OID through the host and compares the copied station records with the
// driver's live table. The needed length is learned from a refused query, then the whole view is
// read and taken apart as a ULONG count followed by fixed-size records. Each record leads back to
// its live field through the address and interface in its first TID context, so the order of the
// stations doesn't matter. Nothing runs the driver between the query and the comparison, which the
// equal counters depend on.
class TxViewHostTest : public HostedDriverTest {
protected:
    void configure() override { sim::registry_set_integer(sim::test_adapter_handle(), "DiagnosticOidsEnabled", 1); }
    // The live TX field of the station with this address (either port).
    const MMAC_STA_TX_FIELD* live(const UCHAR* mac, ULONG port) {
        // Callers use the returned field after the lock is released, so they must read it before
        // the driver runs again.
        MIB* mib = fpGetMib(ctx_->lowerMac);
        MIB_LOCK_SET set{};
        set.staTbl = mib->staTbl;
        imibAquireTblLock(mib, &set, MIB_ACCESS_READ, "test");
        PVOID record = nullptr, field = nullptr;
        UCHAR index = 0;
        // The field is looked up only when a record was found. Either failure sets the result to
        // null and falls through, so the table lock is released on both paths.
        if (mibStaTblGet(mib->staTbl, mac, port, &record, &index) != STATUS_SUCCESS ||
            mibStaTblGetFld(mib->staTbl, MIB_STA_FLD_TX, record, &field) != STATUS_SUCCESS)
            field = nullptr;
        imibReleaseTblLock(mib, &set, MIB_ACCESS_READ, "test");
        return static_cast<const MMAC_STA_TX_FIELD*>(field);
    }
};

// Gathers the context's own four pointers, then each state object's owner and thirteen handlers,
// and accepts only if every one is null. A pointer member added to either structure must be listed
// here too, or a leaked value would pass unnoticed.
bool no_pointers(const TID_CONTEXT& t) {
    std::vector<const void*> pointers = {t.current, t.resources, t.queue.head, t.queue.tail};
    for (const TID_STATE_OBJECT& s : t.states) {
        pointers.push_back(s.owner);
        const void* handlers[] = {reinterpret_cast<const void*>(s.htAddba), reinterpret_cast<const void*>(s.performDelba),
                                  reinterpret_cast<const void*>(s.delbaReceived),
                                  reinterpret_cast<const void*>(s.packetReleased),
                                  reinterpret_cast<const void*>(s.inactivityTimeout),
                                  reinterpret_cast<const void*>(s.addbaRequestTimeout),
                                  reinterpret_cast<const void*>(s.addbaResponse),
                                  reinterpret_cast<const void*>(s.packetInsert),
                                  reinterpret_cast<const void*>(s.packetExtractToAcq),
                                  reinterpret_cast<const void*>(s.packetExtractToScdq),
                                  reinterpret_cast<const void*>(s.baReceived),
                                  reinterpret_cast<const void*>(s.ssnNotification),
                                  reinterpret_cast<const void*>(s.resetComplete)};
        pointers.insert(pointers.end(), std::begin(handlers), std::end(handlers));
    }
    for (const void* p : pointers)
        if (p != nullptr) return false;
    return true;
}

}  // namespace

TEST_F(TxViewHostTest, EveryStationsTxFieldWithoutItsPointers) {
    ULONG written = 0, needed = 0;
    // Four bytes have room for the station count but for no station record.
    UCHAR none[4] = {};
    // A buffer with no room for the stations: the length they need.
    EXPECT_EQ(host_.query(OID_SV_STA_TBL_FLD_TX, none, sizeof none, &written, &needed),
              NDIS_STATUS_INVALID_LENGTH);
    ASSERT_GT(needed, sizeof(ULONG));
    // The length must be the count plus whole records, which makes the division below exact: two
    // stations need 4 + 2 * MMAC_STA_TX_FIELD_BYTES.
    ASSERT_EQ((needed - sizeof(ULONG)) % MMAC_STA_TX_FIELD_BYTES, 0u);
    const ULONG stations = (needed - sizeof(ULONG)) / MMAC_STA_TX_FIELD_BYTES;
    EXPECT_GE(stations, 2u);  // the AP and the broadcast station at least

    // One byte short is refused like four bytes are, and the needed length must come out the same.
    std::vector<UCHAR> view(needed - 1, 0);
    ULONG again = 0;
    EXPECT_EQ(host_.query(OID_SV_STA_TBL_FLD_TX, view.data(), needed - 1, &written, &again),
              NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(again, needed);

    // The filler is not zero, so a null pointer found in the view was written there by the query
    // and is not left over from the buffer.
    view.assign(needed, 0xEE);
    ASSERT_EQ(host_.query(OID_SV_STA_TBL_FLD_TX, view.data(), needed, &written), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, needed);
    ULONG count = 0;
    std::memcpy(&count, view.data(), sizeof count);
    ASSERT_EQ(count, stations);
    bool sawAp = false;
    for (ULONG n = 0; n < stations; ++n) {
        SCOPED_TRACE(n);
        const UCHAR* at = view.data() + sizeof(ULONG) + n * MMAC_STA_TX_FIELD_BYTES;
        // The records start 4 bytes into the buffer, where a TID_CONTEXT need not be aligned, so
        // they are copied out before their members are read.
        std::vector<TID_CONTEXT> tids(TID_CONTEXT_COUNT);
        std::memcpy(tids.data(), at, TID_CONTEXT_COUNT * sizeof(TID_CONTEXT));
        // Three ULONGs follow the TID contexts: the station stamp, then the two ATIM generations.
        ULONG words[3];
        std::memcpy(words, at + TID_CONTEXT_COUNT * sizeof(TID_CONTEXT), sizeof words);
        const MMAC_STA_TX_FIELD* field = live(tids[0].address, tids[0].interfaceId);
        ASSERT_NE(field, nullptr);
        // The AP's record may stand anywhere in the view, so the match is collected over all
        // stations and checked after the loop.
        sawAp |= std::memcmp(tids[0].address, spec_.bssid.data(), 6) == 0;
        EXPECT_EQ(words[0], field->stationStamp);
        EXPECT_EQ(words[1], field->atimGenerations[0]);
        EXPECT_EQ(words[2], field->atimGenerations[1]);
        for (ULONG i = 0; i < TID_CONTEXT_COUNT; ++i) {
            SCOPED_TRACE(i);
            const TID_CONTEXT& t = tids[i];
            const TID_CONTEXT& l = field->tid[i];
            EXPECT_TRUE(no_pointers(t));
            ASSERT_NE(l.current, nullptr);  // the live context has them
            EXPECT_EQ(t.index, i);
            EXPECT_EQ(t.index, l.index);
            EXPECT_EQ(t.stationIndex, l.stationIndex);
            EXPECT_EQ(t.totalPackets, l.totalPackets);
            EXPECT_EQ(t.queue.count, l.queue.count);
            EXPECT_EQ(t.nextSequenceControl, l.nextSequenceControl);
            EXPECT_EQ(std::memcmp(t.address, l.address, 6), 0);
            for (ULONG s = 0; s < TID_STATE_COUNT; ++s) {
                EXPECT_EQ(t.states[s].stateId, s);
                EXPECT_STREQ(t.states[s].name, l.states[s].name);
            }
        }
    }
    EXPECT_TRUE(sawAp);
}
