// The diagnostic service's station, receiver and test-frame requests, its
// frame-quality counters and the device statistics, through the lower MAC's
// OID entry on a running adapter model.
#include <cstring>
#include <memory>

#include "adaptationlayer/adlcommon/adlstatus.h"
#include "common/mib/mibchtbl.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacal/mmacrxtypes.h"
#include "mmac/mmacal/mmacutil.h"
#include "support/sv_fixture.h"
#include "tesk/teskrun.h"

namespace {

constexpr NTSTATUS kMismatch = STATUS_WLAN_LENGTH_MISMATCH;
constexpr NTSTATUS kBad = STATUS_WLAN_BAD_REQUEST;

// The payload is copied out of the event, so a test can compare the bytes after the event has been
// dealt with.
struct Posted {
    ULONG id;
    std::vector<UCHAR> payload;
};
// Shared by the capture callback and the tests through a static, as the callback has no fixture to
// write to. The fixture's open() empties it.
std::vector<Posted>& posted() {
    static std::vector<Posted> v;
    return v;
}
// Records each event it is registered for in the order of arrival. An event without payload is
// kept with an empty one, so it still counts in posts().
NTSTATUS Capture(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    Posted p{e->id, {}};
    if (e->payload != nullptr) {
        const auto* b = static_cast<const UCHAR*>(e->payload);
        p.payload.assign(b, b + e->length);
    }
    posted().push_back(p);
    return STATUS_SUCCESS;
}

// Extends the diagnostic fixture with a log of the events the service posts, a configuration
// record known to be acceptable, and a way to feed in received frames. The tests change one thing
// at a time against these.
class SvStationTest : public SvTest {
protected:
    // Hides the base class's open() and runs it first, because the callbacks need a running
    // adapter to be registered with. Events posted while it starts up are therefore not in the
    // log, and the log holds only what the test itself causes.
    void open(dev::Family f) {
        SvTest::open(f);
        posted().clear();
        for (ULONG e : {MMAC_EV_RX_ON_CMD_UPDATED_SV, MMAC_EV_KWT_FIXED_RATE, MMAC_EV_INIT_KWT_STA})
            fpRegisterEvent(fp(), e, 1, Capture);
    }
    // Counts by id, so a test can ask for one kind of event without depending on what else was
    // posted or in which order.
    size_t posts(ULONG id) const {
        size_t n = 0;
        for (const Posted& p : posted()) n += p.id == id ? 1 : 0;
        return n;
    }
    // A valid configuration of the receiver as it stands, on channel 11.
    SV_STA_CONFIG valid() {
        SV_STA_CONFIG r{};
        // Starting from a query leaves the fields not set below at the receiver's current values,
        // so a set changes as little as possible.
        EXPECT_EQ(query(OID_SV_STA_CONFIGURATION, r).status, STATUS_SUCCESS);
        r.band = 0;
        r.cckOnly = 1;
        r.channel = 11;
        r.txParam[0] = 1;
        r.txParam[1] = 3;
        r.txParam[2] = 0x0D;  // 6 Mbit/s
        r.txParam[3] = 5;
        r.channelMode = 0;
        return r;
    }
    bool has_station(const std::array<uint8_t, 6>& mac) {
        PVOID record = nullptr;
        UCHAR index = 0;
        return mibStaTblGet(mib()->staTbl, mac.data(), MIB_STA_PORT_ANY, &record, &index) == STATUS_SUCCESS;
    }
    // A received frame's quality event, as the receive service posts it.
    void frame_quality(UCHAR signal, USHORT noise, bool crcFailed) {
        // The signal and noise are placed both in the frame's descriptor and in the information
        // record below, so the two always agree whichever of them a handler reads.
        MMAC_RX_MPDU_DESC mpdu{};
        mpdu.phyInfo.signal = signal;
        mpdu.phyInfo.noiseSample = noise;
        // The status and the event id chosen below have to match: a failed checksum goes out with
        // status 1 under the CRC event, a good frame with the OK status under the other.
        mpdu.status = crcFailed ? 0x1 : MMAC_RX_STATUS_OK;
        MMAC_RX_FRAME_INFO info{nullptr, &mpdu, 0, 0, 0, signal, mpdu.status, noise};
        // Not stopped by the receive service, which finds no receive record.
        ASSERT_EQ(fpStartFlowWithEvent(fp(), crcFailed ? MMAC_EV_RX_FRAME_MPDU_CRC : MMAC_EV_RX_FRAME_CRC_OK, 0, &info,
                                       sizeof info),
                  STATUS_SUCCESS);
    }
};

}  // namespace

TEST_F(SvStationTest, AStaConfigurationRefusedChangesNothing) {
    open(dev::Family::VLN84);
    // 64 bytes against the 80 this family's record has; the refusal names the right size.
    UCHAR shortRecord[64] = {};
    const Answer a = query(OID_SV_STA_CONFIGURATION, shortRecord);
    EXPECT_EQ(a.status, kMismatch);
    EXPECT_EQ(a.needed, 80u);
    // Channel 12 is not offered on 2.4 GHz here, though the family would take it.
    MIB_CH_CURRENT_INFO info{};
    // The flags stay zero in this entry, which marks the channel as unusable in the channel table.
    info.channel = 12;
    ULONG lost = 0;
    ASSERT_EQ(mibChTlbSetChannelCurrentInfo(mib()->chTbl, 0, 12, &info, &lost), STATUS_SUCCESS);

    // Compared byte for byte after each case, so a configuration applied in part before its
    // refusal would be noticed whichever field it touched.
    const RXON_CMD before = stored();
    const ULONG forced = ordinal(MIB_ORD_SV_TX_PARAM_1);
    // Each case spoils one field of a valid record, so the refusal can have no other cause. The
    // edits capture nothing, which lets them be stored as plain function pointers.
    struct Case {
        const char* what;
        void (*edit)(SV_STA_CONFIG&);
    };
    // The value 0x10006 has a good channel, 6, in its low 16 bits. A check made after narrowing
    // the word would accept it, so the full word has to be judged.
    const Case cases[] = {
        {"band 5", [](SV_STA_CONFIG& r) { r.band = 5; }},
        {"word 4 at 3", [](SV_STA_CONFIG& r) { r.cckOnly = 3; }},
        {"word 44 at 3", [](SV_STA_CONFIG& r) { r.auto24 = 3; }},
        {"channel not offered", [](SV_STA_CONFIG& r) { r.channel = 12; }},
        {"channel 15", [](SV_STA_CONFIG& r) { r.channel = 15; }},
        {"channel 0x10006", [](SV_STA_CONFIG& r) { r.channel = 0x10006; }},
        {"parameter 1 at 3", [](SV_STA_CONFIG& r) { r.txParam[0] = 3; }},
        {"parameter 2 beyond the family", [](SV_STA_CONFIG& r) { r.txParam[1] = 8; }},
        {"unknown rate", [](SV_STA_CONFIG& r) { r.txParam[2] = 0x10099; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so that the previous case's wrong value does not carry over.
        SV_STA_CONFIG r = valid();
        c.edit(r);
        EXPECT_EQ(set(OID_SV_STA_CONFIGURATION, r).status, STATUS_UNSUCCESSFUL);
        const RXON_CMD after = stored();
        EXPECT_EQ(std::memcmp(&after, &before, sizeof before), 0);
    }
    EXPECT_EQ(ordinal(MIB_ORD_SV_TX_PARAM_1), forced);
    // No refused record may announce a receiver change or a fixed rate.
    EXPECT_TRUE(posted().empty());
}

// Takes an accepted configuration along its whole path: into the stored RXON and the ordinals, out
// as events, on to the firmware, and back through a query. Several fields are given unusual values
// to pin down how each is interpreted.
TEST_F(SvStationTest, AStaConfigurationSetAndReadBack) {
    open(dev::Family::VLN84);
    SV_STA_CONFIG r = valid();
    r.shortSlot = 1;
    r.shortPreamble = 2;  // only 1 sets it
    r.flag10000 = 1;
    r.antenna = 0x240E;  // all chains valid, one or two in use
    r.auto24 = 2;  // on 2.4 GHz with word 4 at 1: set
    r.channelMode = 2;
    r.extBelow = 1;
    r.flag800 = 7;
    // All bits are set, but only 0x3000 may reach the receiver flags. The bits 0x8000 and
    // 0x2000000 are among those checked as clear below, so the word has to be masked before it is
    // merged.
    r.flags3000 = 0xFFFFFFFF;
    Answer a = set(OID_SV_STA_CONFIGURATION, r);
    ASSERT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.done, 80u);
    // This is the driver's stored copy. Whether the firmware gets the same is checked separately,
    // after the events have been worked off.
    const RXON_CMD rxon = stored();
    EXPECT_EQ(rxon.channel, 11);
    EXPECT_EQ(rxon.rxChain, 0x240E);
    const ULONG on = RXON_FLG_BAND_24G | RXON_FLG_SHORT_SLOT | 0x10000 | RXON_FLG_24G_AUTO |
                     RXON_FLG_CHANNEL_MODE_40 | RXON_FLG_EXT_CHANNEL_BELOW | 0x800 | 0x3000;
    // The record had cckOnly at 1 and shortPreamble at 2, and neither sets its flag here.
    const ULONG off = RXON_FLG_CCK_ONLY | RXON_FLG_SHORT_PREAMBLE | 0x8000 | RXON_FLG_TGG_PROTECT | 0x2000000;
    EXPECT_EQ(rxon.flags & on, on);
    EXPECT_EQ(rxon.flags & off, 0u);
    EXPECT_EQ(ordinal(MIB_ORD_ANTENNA_FIXED), 0x240Eu);
    EXPECT_EQ(ordinal(MIB_ORD_SV_TX_PARAM_1), 1u);
    EXPECT_EQ(ordinal(MIB_ORD_SV_TX_PARAM_2), 3u);
    EXPECT_EQ(ordinal(MIB_ORD_SV_TX_PARAM_3), 0x0Du);
    EXPECT_EQ(ordinal(MIB_ORD_SV_TX_PARAM_4), 5u);
    // The fifth parameter is the channel mode, not a word of the record's parameter array.
    EXPECT_EQ(ordinal(MIB_ORD_SV_TX_PARAM_5), 2u);
    // The whole record results in one receiver update, however many of its fields changed.
    ASSERT_EQ(posts(MMAC_EV_RX_ON_CMD_UPDATED_SV), 1u);
    // The event's payload is twelve bytes of which only the first is set.
    const std::vector<UCHAR> changed{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(posted()[0].payload, changed);
    EXPECT_EQ(posts(MMAC_EV_KWT_FIXED_RATE), 1u);
    // Unassociated, the connection service sends it.
    settle();
    // Taken from what the model's firmware received, which proves that the stored receiver was
    // really sent.
    ASSERT_TRUE(device().firmware().rxon.has_value());
    EXPECT_EQ(device().firmware().rxon->channel, 11);
    EXPECT_EQ(device().firmware().rxon->rx_chain, 0x240E);

    SV_STA_CONFIG back{};
    a = query(OID_SV_STA_CONFIGURATION, back);
    ASSERT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.done, 80u);
    EXPECT_EQ(back.band, 0u);
    EXPECT_EQ(back.cckOnly, 1u);
    EXPECT_EQ(back.channel, 11u);
    EXPECT_EQ(back.shortSlot, 1u);
    EXPECT_EQ(back.shortPreamble, 0u);
    EXPECT_EQ(back.antenna, 0x240Eu);
    // Some fields come back normalised to 0 or 1: auto24 was set as 2 and flag800 as 7, and both
    // read 1. A caller that writes back what it read does not necessarily send its original
    // values.
    EXPECT_EQ(back.auto24, 1u);
    EXPECT_EQ(back.txParam[1], 0u);  // not reported on this family
    EXPECT_EQ(back.txParam[2], 0x0Du);
    EXPECT_EQ(back.channelMode, 2u);
    EXPECT_EQ(back.extBelow, 1u);
    EXPECT_EQ(back.flag800, 1u);
    // The query returns the complete flags word in this field, not just the two bits a set takes
    // from it.
    EXPECT_EQ(back.flags3000, rxon.flags);
}

// The QNL record is shorter than the later one and its antenna field is a small selection number
// instead of a chain mask, so lengths, ordinals and the read-back all differ from the test above.
TEST_F(SvStationTest, TheFirstFamilysShorterRecordSelectsItsAntenna) {
    open(dev::Family::QNL);
    SV_STA_CONFIG r{};
    // The length is passed explicitly because the structure itself has the size of the later
    // families' record.
    ASSERT_EQ(query(OID_SV_STA_CONFIGURATION, &r, SV_STA_CONFIG_QNL).status, STATUS_SUCCESS);
    r.band = 0;
    r.cckOnly = 1;
    r.channel = 6;
    r.txParam[0] = 0;
    r.txParam[1] = 2;
    r.txParam[2] = 0x0D;
    r.antenna = 3;
    // Antenna 3 is refused, although the rest of the record is the same as in the accepted call
    // right below.
    EXPECT_EQ(set(OID_SV_STA_CONFIGURATION, &r, SV_STA_CONFIG_QNL).status, STATUS_UNSUCCESSFUL);
    r.antenna = 1;
    ASSERT_EQ(set(OID_SV_STA_CONFIGURATION, &r, SV_STA_CONFIG_QNL).status, STATUS_SUCCESS);
    EXPECT_EQ(ordinal(MIB_ORD_ANTENNA_FIXED), 0u);
    // Choosing antenna 1 writes 3 into all three diversity ordinals, while the ordinal for a fixed
    // antenna, used by the later family, stays 0.
    for (ULONG o : {MIB_ORD_DIVERSITY_11A, MIB_ORD_DIVERSITY_11B, MIB_ORD_DIVERSITY_11G}) EXPECT_EQ(ordinal(o), 3u);
    // The channel mode that fills this ordinal on the later family has no counterpart here, so it
    // stays marked as unset.
    EXPECT_EQ(ordinal(MIB_ORD_SV_TX_PARAM_5), MIB_ORD_SV_TX_PARAM_UNSET);
    // The antenna as the RXON's selection bits tell it.
    edit([](RXON_CMD& x) { x.flags |= 0x80 | 0x200; });
    SV_STA_CONFIG back{};
    ASSERT_EQ(query(OID_SV_STA_CONFIGURATION, &back, SV_STA_CONFIG_QNL).status, STATUS_SUCCESS);
    EXPECT_EQ(back.antenna, 2u);
    EXPECT_EQ(back.txParam[1], 2u);
    // The later families' 80 bytes are too long here, so each family accepts its own length only.
    EXPECT_EQ(set(OID_SV_STA_CONFIGURATION, &r, 80).status, kMismatch);
}

TEST_F(SvStationTest, TheOwnAddress) {
    open(dev::Family::VLN84);
    // The zeroed record has mode 0, which addresses the adapter itself. Mode 1 stands for the
    // linked station, and mode 2 is refused at the end.
    SV_SET_STA r{};
    Answer a = query(OID_SV_SET_STA, r);
    ASSERT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.done, 6u);
    EXPECT_TRUE(std::equal(kAddress.begin(), kAddress.end(), r.mac));
    // The lowest bit of the first byte marks a group address, which no station can use as its own.
    const UCHAR group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    std::memcpy(r.mac, group, 6);
    EXPECT_EQ(set(OID_SV_SET_STA, r).status, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(posted().empty());
    // The first byte, 0x02, has the group bit clear, so this is a unicast address and is accepted.
    const UCHAR own[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(r.mac, own, 6);
    a = set(OID_SV_SET_STA, r);
    ASSERT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.done, 6u);
    EXPECT_EQ(std::memcmp(stored().nodeAddress, own, 6), 0);
    UCHAR current[6] = {};
    // The address is kept in two places, the stored receiver and this ordinal, and a set has to
    // change both or they would disagree.
    ASSERT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VORD_CURRENT_ADDRESS, 6, current), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(current, own, 6), 0);
    // Exactly one update: the refused group address posted none, and the accepted address posted
    // its own.
    EXPECT_EQ(posts(MMAC_EV_RX_ON_CMD_UPDATED_SV), 1u);
    r.mode = 2;
    EXPECT_EQ(set(OID_SV_SET_STA, r).status, STATUS_UNSUCCESSFUL);
    UCHAR wrong[12] = {};
    a = set(OID_SV_SET_STA, wrong);
    EXPECT_EQ(a.status, kMismatch);
    EXPECT_EQ(a.needed, 16u);
}

// A move the table cannot take (an index past the table, one another
// station holds, an address another station has) is refused before anything
// changes: the firmware and the table keep the access point.
TEST_F(SvStationTest, AMoveTheTableCannotTakeChangesNothing) {
    open(dev::Family::VLN84);
    const beacon::Spec ap;
    connect(ap);
    UCHAR broadcast = 0;
    // Looks up where the broadcast station sits, so that the second case can ask for an index that
    // is really occupied.
    ASSERT_EQ(utilGetBCastByInterface(0, mib()->ordTbl, &broadcast), STATUS_SUCCESS);
    const std::array<uint8_t, 6> moved{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x77};
    const std::array<uint8_t, 6> all{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    struct Case {
        std::array<uint8_t, 6> mac;
        UCHAR index;
    };
    // The three cases in turn: index 200 lies past the table, the broadcast station's index is
    // held by another station, and the all-ones address already belongs to the broadcast station,
    // here asked for at index 0.
    for (const Case& k : {Case{moved, 200}, Case{moved, broadcast}, Case{all, 0}}) {
        SCOPED_TRACE(static_cast<int>(k.index));
        // Connecting sends station commands of its own, so the log is emptied before each case;
        // otherwise the checks for no command would fail.
        device().clear_logs();
        SV_SET_STA r{};
        r.mode = 1;
        std::memcpy(r.mac, k.mac.data(), 6);
        r.stationIndex = k.index;
        EXPECT_EQ(set(OID_SV_SET_STA, r).status, STATUS_UNSUCCESSFUL);
        settle();
        EXPECT_TRUE(commands(HC_REMOVE_STA).empty());
        EXPECT_TRUE(commands(HC_ADD_STA).empty());
        EXPECT_TRUE(has_station(ap.bssid));
        // The table and the firmware are checked separately, since a refusal that came too late
        // could leave the access point in one and not in the other.
        EXPECT_TRUE(device().firmware().stations.contains(MIB_STA_AP_INDEX));
    }
}

// Moves the linked access point to another address and follows the change through the firmware's
// commands, the station table, the indication to the upper layer and the posted event. Afterwards
// the station is deleted to show that a move needs an existing one.
TEST_F(SvStationTest, TheLinkedStationMovesToANewAddress) {
    open(dev::Family::VLN84);
    const beacon::Spec ap;
    connect(ap);
    SV_SET_STA r{};
    r.mode = 1;
    ASSERT_EQ(query(OID_SV_SET_STA, r).status, STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(ap.bssid.begin(), ap.bssid.end(), r.mac));
    ASSERT_TRUE(has_station(ap.bssid));
    // Remembered so that the check after the move can show that the default index still points at
    // the same entry, though its address is new.
    const ULONG defaultIndex = mib()->staTbl->defaultIndex;
    EXPECT_EQ(defaultIndex, MIB_STA_AP_INDEX);  // the access point stands for every unicast address

    // The commands and indications left by connecting are dropped, so the exact count of three
    // commands below belongs to the move alone.
    device().clear_logs();
    hmacup::reset();
    // An all-zero address names no station and is refused; it also leaves no command behind, as
    // the exact count below shows.
    std::memset(r.mac, 0, 6);
    EXPECT_EQ(set(OID_SV_SET_STA, r).status, STATUS_UNSUCCESSFUL);
    const std::array<uint8_t, 6> moved{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x77};
    std::memcpy(r.mac, moved.data(), 6);
    r.stationIndex = 0;
    const Answer a = set(OID_SV_SET_STA, r);
    ASSERT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.done, 6u);
    settle();
    // The firmware forgets the old address, then takes the new one at the
    // index, and the link quality gives it its first table.
    const auto& log = device().command_log();
    // The order matters as well as the count: remove, add, link quality. The entries are checked
    // out of sequence here, the last one first.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2].id, HC_LINK_QUALITY);
    EXPECT_EQ(log[2].payload[0], 0);
    EXPECT_EQ(log[0].id, HC_REMOVE_STA);
    // The address being removed starts at byte 4 of the command's payload.
    EXPECT_TRUE(std::equal(ap.bssid.begin(), ap.bssid.end(), log[0].payload.begin() + 4));
    EXPECT_EQ(log[1].id, HC_ADD_STA);
    const auto sta = dev::read_add_sta(dev::Dialect::Velnor, log[1].payload);
    ASSERT_TRUE(sta.has_value());
    // Mode 0 adds a new entry; the flags test further down sees mode 1, which changes an existing
    // one.
    EXPECT_EQ(sta->mode, 0);
    EXPECT_TRUE(std::equal(moved.begin(), moved.end(), sta->address_block.begin()));
    EXPECT_EQ(sta->address_block[8], 0);
    // The table follows the firmware: the old address must be gone and not merely joined by the
    // new one.
    EXPECT_FALSE(has_station(ap.bssid));
    EXPECT_TRUE(has_station(moved));
    EXPECT_EQ(mib()->staTbl->defaultIndex, defaultIndex);
    EXPECT_EQ(indicated(ADL_SV_STATUS_SET_STA_SUCCESS).size(), 1u);
    ASSERT_EQ(posts(MMAC_EV_INIT_KWT_STA), 1u);
    EXPECT_EQ(posted().back().payload, std::vector<UCHAR>(moved.begin(), moved.end()));
    // Cleared before the query, so the address compared below must have come from the service.
    std::memset(r.mac, 0, 6);
    ASSERT_EQ(query(OID_SV_SET_STA, r).status, STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(moved.begin(), moved.end(), r.mac));

    // The station is gone now: a second move finds nothing and sends nothing.
    MIB_LOCK_SET locks{};
    // The deletion works on the table directly, so the test has to take the table's write lock
    // itself and give it back before the next request. The set names only the station table, so no
    // other table is locked.
    locks.staTbl = mib()->staTbl;
    ASSERT_EQ(imibAquireTblLock(mib(), &locks, MIB_ACCESS_WRITE, "test"), STATUS_SUCCESS);
    EXPECT_EQ(mibStaTblDelete(mib()->staTbl, moved.data(), nullptr, MIB_STA_PORT_DEFAULT), STATUS_SUCCESS);
    imibReleaseTblLock(mib(), &locks, MIB_ACCESS_WRITE, "test");
    device().clear_logs();
    // The address is a valid unicast one, so the refusal can only come from the missing station.
    std::memcpy(r.mac, ap.bssid.data(), 6);
    EXPECT_EQ(set(OID_SV_SET_STA, r).status, STATUS_UNSUCCESSFUL);
    settle();
    EXPECT_TRUE(commands(HC_REMOVE_STA).empty());
    EXPECT_TRUE(commands(HC_ADD_STA).empty());
}

TEST_F(SvStationTest, StationFlagsAndTheFirmwaresAnswer) {
    open(dev::Family::VLN84);
    // The last two values are the flags and their mask: of the bits 0x30 under the mask, 0x10 is
    // to be set and 0x20 cleared, and all other flags stay untouched. The address is the broadcast
    // station's.
    SV_SET_STA_FLAGS f{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {}, 0x10, 0x30};
    // The flags can only be written; a query has nothing to return.
    EXPECT_EQ(query(OID_SV_SET_STA_FLAGS, f).status, STATUS_UNSUCCESSFUL);
    Answer a = set(OID_SV_SET_STA_FLAGS, f);
    ASSERT_EQ(a.status, STATUS_SUCCESS);
    settle();
    auto adds = commands(HC_ADD_STA);
    ASSERT_EQ(adds.size(), 1u);
    const auto sta = dev::read_add_sta(dev::Dialect::Velnor, adds[0]->payload);
    ASSERT_TRUE(sta.has_value());
    // Mode 1 changes the existing entry and does not add a second broadcast station.
    EXPECT_EQ(sta->mode, 1);
    EXPECT_EQ(sta->station_flags & 0x30, 0x10u);
    EXPECT_EQ(sta->station_flags_mask, 0x30u);
    EXPECT_TRUE(std::all_of(sta->address_block.begin(), sta->address_block.begin() + 6,
                            [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(indicated(ADL_SV_STATUS_SET_STA_SUCCESS).size(), 1u);
    // The reference for the refusals below: an accepted command leaves the diagnostic hang reason
    // clear.
    EXPECT_EQ(ordinal(MIB_ORD_MMAC_HANG_REASONS) & SV_HANG_REASON_DIAGNOSTIC, 0u);

    // Refused by the firmware: the next hang check reports a hang.
    device().refuse_command(HC_ADD_STA);
    // The request still succeeds, because it ends when the command is queued. The firmware's
    // refusal arrives later and shows only in the missing indication and in the hang reason.
    ASSERT_EQ(set(OID_SV_SET_STA_FLAGS, f).status, STATUS_SUCCESS);
    settle();
    // Still the one indication from the accepted command.
    EXPECT_EQ(indicated(ADL_SV_STATUS_SET_STA_SUCCESS).size(), 1u);
    // An answer without its status byte is no acceptance either.
    device().set_header_only_answer(HC_ADD_STA);
    ASSERT_EQ(set(OID_SV_SET_STA_FLAGS, f).status, STATUS_SUCCESS);
    settle();
    EXPECT_EQ(indicated(ADL_SV_STATUS_SET_STA_SUCCESS).size(), 1u);
    // -1 ends the special answer, so the commands that follow are answered normally again.
    device().set_header_only_answer(-1);
    EXPECT_NE(ordinal(MIB_ORD_MMAC_HANG_REASONS) & SV_HANG_REASON_DIAGNOSTIC, 0u);
    // No linked station: nothing to patch.
    device().clear_logs();
    // Replacing the first byte clears the group bit, so the address is no longer the broadcast
    // station's and a linked station would have to exist.
    f.mac[0] = 0x02;
    EXPECT_EQ(set(OID_SV_SET_STA_FLAGS, f).status, STATUS_UNSUCCESSFUL);
    settle();
    EXPECT_TRUE(commands(HC_ADD_STA).empty());
}

TEST_F(SvStationTest, TheReceiverStateGoesToTheConnectionService) {
    open(dev::Family::VLN84);
    UCHAR state[12] = {0, 0, 0, 0, 0x20, 0, 0, 0, 0x20, 0, 0, 0};
    // One byte short of the twelve the request needs.
    Answer a = set(OID_SV_RX_ON_STATE, state, 11);
    EXPECT_EQ(a.status, kMismatch);
    EXPECT_EQ(a.needed, 12u);
    // A query is answered, but it must not hand the connection service a new state, as the empty
    // log on the next line shows.
    EXPECT_EQ(query(OID_SV_RX_ON_STATE, state).status, STATUS_SUCCESS);
    EXPECT_TRUE(posted().empty());
    ASSERT_EQ(set(OID_SV_RX_ON_STATE, state).status, STATUS_SUCCESS);
    ASSERT_EQ(posted().size(), 1u);
    // The twelve bytes are passed on unchanged; the diagnostic service does not interpret them on
    // the way.
    EXPECT_EQ(posted()[0].payload, std::vector<UCHAR>(state, state + 12));
}

TEST_F(SvStationTest, FrameQualityCountsOnlyFramesSinceTheLastQuery) {
    open(dev::Family::VLN84);
    // The ordinal is unsigned, so -60 is stored in two's complement. The sum has to treat it as
    // negative again, which the expectation of -120 tests.
    set_ordinal(MIB_ORD_MMAC_LINK_RSSI_AVG, static_cast<ULONG>(-60));
    set_ordinal(MIB_ORD_SNR, 25);
    frame_quality(200, 10, false);
    frame_quality(180, 12, false);
    // The failed frame raises only the bad count. The sums below are those of two frames, not
    // three.
    frame_quality(0, 0, true);
    MSV_QUALITY q{};
    UCHAR shortBuffer[39] = {};
    Answer a = query(OID_SV_SNR, shortBuffer);
    EXPECT_EQ(a.status, kMismatch);
    EXPECT_EQ(a.needed, 40u);
    a = query(OID_SV_SNR, q);
    ASSERT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.done, 40u);
    EXPECT_EQ(q.goodFrames, 2u);
    EXPECT_EQ(q.badFrames, 1u);
    // The link's averages times the good frames, in place of the sums.
    EXPECT_EQ(static_cast<LONGLONG>(q.signalSum), -120);
    // 25 times the two good frames is 50. The frames' own noise samples of 10 and 12 would give
    // 22, which is what the first family reports.
    EXPECT_EQ(q.noiseSum, 50u);
    EXPECT_NE(q.lastGoodTime, 0u);
    a = query(OID_SV_SNR, q);
    ASSERT_EQ(a.status, STATUS_SUCCESS);
    // The query above took the counts with it, so a second one without new frames has nothing to
    // report.
    EXPECT_EQ(q.goodFrames + q.badFrames + q.signalSum + q.noiseSum, 0u);
    // A single frame after the reset gives 25 times 1, so the multiplier is the new count and not
    // the running total of three.
    frame_quality(150, 9, false);
    ASSERT_EQ(query(OID_SV_SNR, q).status, STATUS_SUCCESS);
    EXPECT_EQ(q.goodFrames, 1u);
    EXPECT_EQ(q.noiseSum, 25u);
}

// On this family the values of each frame are added up themselves: 200 + 180 is 380 for the signal
// and 10 + 12 is 22 for the noise. No link averages are set here, as they play no part.
TEST_F(SvStationTest, TheFirstFamilyAddsTheFramesOwnValues) {
    open(dev::Family::QNL);
    frame_quality(200, 10, false);
    frame_quality(180, 12, false);
    MSV_QUALITY q{};
    ASSERT_EQ(query(OID_SV_SNR, q).status, STATUS_SUCCESS);
    EXPECT_EQ(q.signalSum, 380u);
    EXPECT_EQ(q.noiseSum, 22u);
}

namespace {

// Builds a complete test-frame request: the fixed head with the transmit record inside it,
// followed directly by the frame. The record length can be chosen freely to provoke refusals,
// while the buffer always matches the frame length.
std::vector<UCHAR> testFrame(ULONG frameLength, ULONG recordLength = 72) {
    // The size is counted up to the frame member, since the frame bytes start there and run to the
    // end of the buffer; sizeof could include more.
    std::vector<UCHAR> buffer(offsetof(SV_TX_CMD, frame) + frameLength, 0);
    SV_TX_CMD head{};
    HC_TX_RECORD record{};
    record.length = static_cast<USHORT>(frameLength + 4);  // on the air with its FCS
    record.rate = 0x0D;
    record.stationId = 15;  // the broadcast station the setup's RXON added
    record.lifetime = 0xFFFFFFFF;  // unlimited: the firmware drops a frame of lifetime 0 unsent
    std::memcpy(head.record, &record, sizeof record);
    head.recordLength = recordLength;
    head.frameLength = frameLength;
    std::memcpy(buffer.data(), &head, offsetof(SV_TX_CMD, frame));
    // Each byte holds its own position, so a frame sent from a wrong offset or cut short would
    // differ from the original. The first two bytes are then replaced by the frame's type.
    for (ULONG i = 0; i < frameLength; ++i) buffer[offsetof(SV_TX_CMD, frame) + i] = static_cast<UCHAR>(i);
    buffer[offsetof(SV_TX_CMD, frame)] = 0x08;  // data
    buffer[offsetof(SV_TX_CMD, frame) + 1] = 0x00;
    return buffer;
}

}  // namespace

TEST_F(SvStationTest, ATestFrameGoesOutOnTheVoiceQueue) {
    open(dev::Family::VLN84);
    auto buffer = testFrame(40);
    Answer a = set(OID_SV_TX_CMD, buffer.data(), static_cast<ULONG>(buffer.size()));
    ASSERT_EQ(a.status, STATUS_SUCCESS);
    settle();
    ASSERT_EQ(device().frame_log().size(), 1u);
    const auto& f = device().frame_log()[0];
    EXPECT_EQ(f.queue, 3);
    ASSERT_TRUE(f.tx.has_value());
    // The 40 bytes of the frame and 4 for its checksum.
    EXPECT_EQ(f.tx->frame_length, 44);
    EXPECT_EQ(f.tx->rate & 0xFF, 0x0Du);
    // The firmware must get the frame bytes alone, without the request's head in front of them.
    EXPECT_EQ(f.frame, std::vector<uint8_t>(buffer.begin() + offsetof(SV_TX_CMD, frame), buffer.end()));
    auto ok = indicated(ADL_SV_STATUS_SV_TX_SUCCESS);
    ASSERT_EQ(ok.size(), 1u);
    ASSERT_EQ(ok[0].bytes.size(), 36u);  // the family's transmit response
    EXPECT_EQ(ok[0].bytes[0], 1);        // one frame
    EXPECT_EQ(ok[0].bytes[32], 1);       // its status: sent

    // Held by the firmware, then flushed: the failure.
    hmacup::reset();
    // The request succeeds even though the queue holds the frame, because the outcome is reported
    // later by indication. While the frame is held there is neither a success nor a failure.
    device().set_queue_stuck(3);
    ASSERT_EQ(set(OID_SV_TX_CMD, buffer.data(), static_cast<ULONG>(buffer.size())).status, STATUS_SUCCESS);
    settle();
    EXPECT_TRUE(indicated(ADL_SV_STATUS_SV_TX_SUCCESS).empty());
    ASSERT_EQ(teskQueueFlush(context.tesk, 3), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(indicated(ADL_SV_STATUS_SV_TX_FAILURE).size(), 1u);
    // Once the outcome of both frames has been reported, the service must not keep a packet on its
    // list.
    EXPECT_EQ(sv()->txPackets, nullptr);
}

// Tests the lengths inside the record against the buffer that carries them, and then a record with
// good lengths that fails for its queue. None of them may send a frame or leave a packet behind.
TEST_F(SvStationTest, ATestFrameOutsideItsBufferIsRefused) {
    open(dev::Family::VLN84);
    struct Case {
        const char* what;
        std::vector<UCHAR> buffer;
        ULONG length;
        NTSTATUS status;
    };
    auto longRecord = testFrame(40, 0x30081);  // low 16 bits: 129
    auto pastTheEnd = testFrame(40);
    // Only the low 16 bits of the record length count, so this stands for 72, the normal length.
    // The request passes the length checks and is refused further down for its queue, which its
    // different status shows.
    auto fits = testFrame(40, 0xFFFF0000 | 72);
    const Case cases[] = {
        {"short buffer", testFrame(3), 139, kMismatch},
        {"record beyond its area", longRecord, static_cast<ULONG>(longRecord.size()), kMismatch},
        {"frame past the buffer", pastTheEnd, static_cast<ULONG>(pastTheEnd.size() - 1), kMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The request takes a buffer it may write to, while the cases are constant, so each is
        // sent from a copy.
        std::vector<UCHAR> b = c.buffer;
        EXPECT_EQ(set(OID_SV_TX_CMD, b.data(), c.length).status, c.status);
    }
    // The voice category on the command queue.
    const MMAC_AC_QUEUE_MAP map{{0, 1, 2, 4}};
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_AC_QUEUE_MAP, sizeof map, &map), STATUS_SUCCESS);
    EXPECT_EQ(set(OID_SV_TX_CMD, fits.data(), static_cast<ULONG>(fits.size())).status, STATUS_UNSUCCESSFUL);
    settle();
    EXPECT_TRUE(device().frame_log().empty());
    EXPECT_EQ(sv()->txPackets, nullptr);
}

// The switch value is not the stored priority: 2 puts 4 into the registry and 1 puts 1 there,
// while the ordinal keeps the switch value itself.
TEST_F(SvStationTest, TheConnectionPrioritySwitch) {
    open(dev::Family::VLN84);
    ULONG value = 2;
    ASSERT_EQ(set(OID_SV_CONNECTION_PRIORITY_SWITCH, value).status, STATUS_SUCCESS);
    ULONG priority = 0;
    ASSERT_EQ(mibRegTblGet(mib()->regTbl, MMAC_REG_CONNECTION_PRIORITY, &priority), STATUS_SUCCESS);
    EXPECT_EQ(priority, 4u);
    EXPECT_EQ(ordinal(MIB_ORD_MMAC_CONN_PRIORITY_SWITCH), 2u);
    value = 1;
    ASSERT_EQ(set(OID_SV_CONNECTION_PRIORITY_SWITCH, value).status, STATUS_SUCCESS);
    ASSERT_EQ(mibRegTblGet(mib()->regTbl, MMAC_REG_CONNECTION_PRIORITY, &priority), STATUS_SUCCESS);
    EXPECT_EQ(priority, 1u);
    value = 3;
    EXPECT_EQ(set(OID_SV_CONNECTION_PRIORITY_SWITCH, value).status, kBad);
    // The refused 3 leaves the last accepted value in place.
    EXPECT_EQ(ordinal(MIB_ORD_MMAC_CONN_PRIORITY_SWITCH), 1u);
    // A reset's completion clears the switch.
    ASSERT_EQ(post(MMAC_EV_UPDATE_CONN_PRIORITY_SWITCH_STATE), STATUS_SUCCESS);
    EXPECT_EQ(ordinal(MIB_ORD_MMAC_CONN_PRIORITY_SWITCH), 0u);
}

// ---- Device statistics --------------------------------------------------------------------------
namespace {

// One statistics block as words, with word 0 as the header. Counter n is word n + 1, which is why
// counter 73 is set through words[74].
struct Stats {
    std::vector<ULONG> words = std::vector<ULONG>(SV_STATS_WORDS, 0);
    // Copies the words in the machine's own byte order, which is the form a raw notification
    // takes.
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> b(words.size() * 4);
        std::memcpy(b.data(), words.data(), b.size());
        return b;
    }
};

}  // namespace

// Adds the means to send statistics blocks in two ways: raw, with a header the test chooses, or as
// the firmware would, with a header the model writes.
class SvStatisticsTest : public SvStationTest {
protected:
    // Reads a whole block from the variable-length table; the size requested has to be that of the
    // stored block.
    std::vector<ULONG> block(ULONG ordinal, ULONG words) {
        std::vector<ULONG> v(words, 0);
        EXPECT_EQ(mibOrdVarLenTblGetLocked(mib(), ordinal, words * 4, v.data()), STATUS_SUCCESS);
        return v;
    }
    ULONG header() {
        // Built from the receiver last sent to the firmware, not from the stored one that may
        // still be waiting to go out, because blocks are matched against the former. Channel 11 on
        // 2.4 GHz gives 11 << 16 | 2, or 0x000B0002.
        const RXON_CMD sent = stored(MIB_VORD_RXON_SENT);
        return static_cast<ULONG>(sent.channel) << 16 | ((sent.flags & RXON_FLG_BAND_24G) ? 2u : 0u);
    }
    // A raw block, header included.
    void notify(const Stats& s) {
        device().notify(NTFY_STATISTICS, s.bytes());
        settle();
    }
    // The firmware's report of these counters (it writes the header).
    void report(const Stats& s, bool cleared = false) {
        // Starts at word 1 because word 0 is the model's to write. A header set in the block
        // before this call has no effect on what is sent.
        for (unsigned w = 1; w < SV_STATS_WORDS; ++w) device().set_statistics_word(w, s.words[w]);
        device().send_statistics(cleared);
        settle();
    }
};

TEST_F(SvStatisticsTest, CountersAccumulateAcrossBlocks) {
    open(dev::Family::VLN84);
    Stats s;
    s.words[0] = header();
    s.words[1] = 10;     // counter 0
    s.words[74] = 5;     // counter 73
    s.words[98] = 31;    // counter 97: copied
    s.words[99] = 77;    // counter 98: copied
    s.words[101] = 9;    // counter 100
    s.words[110] = 1000;  // mirrored in 1365
    report(s);
    EXPECT_EQ(indicated(MSV_STATUS_UCODE_STATISTICS).size(), 1u);
    auto total = block(MIB_VORD_UCODE_STATS_TOTAL, SV_STATS_WORDS);
    EXPECT_EQ(total[1], 10u);
    EXPECT_EQ(total[74], 5u);
    // This ordinal holds the latest increase of counter 73 and not its total. It is 5 after the
    // first report and 0 after the second, where the counter has not moved.
    EXPECT_EQ(ordinal(MIB_ORD_UCODE_STAT_1517), 5u);
    EXPECT_EQ(ordinal(MIB_ORD_UCODE_STAT_1518), 0u);
    EXPECT_EQ(ordinal(1365), 1000u);

    // Counter 0 goes back from 10 to 4; counter 98 is taken as it stands.
    s.words[1] = 4;
    s.words[99] = 3;
    s.words[110] = 1500;
    report(s);
    total = block(MIB_VORD_UCODE_STATS_TOTAL, SV_STATS_WORDS);
    // A counter that falls is taken to have wrapped: from 10 up to 0xFFFFFFFF and then 4 more
    // gives 0xFFFFFFF9. Added to the earlier 10 in 32 bits, the total becomes 3.
    EXPECT_EQ(total[1], static_cast<ULONG>(10u + 0xFFFFFFF9u));
    EXPECT_EQ(total[74], 5u);
    EXPECT_EQ(total[99], 3u);
    EXPECT_EQ(total[110], 1500u);
    EXPECT_EQ(ordinal(MIB_ORD_UCODE_STAT_1517), 0u);
    EXPECT_EQ(ordinal(MIB_ORD_UCODE_STAT_1518), 1u);
    EXPECT_EQ(ordinal(1365), 1500u);
    const auto raw = block(MIB_VORD_UCODE_STATS, SV_STATS_WORDS);
    // The model wrote its own header into the block it sent, so word 0 is set again before the
    // whole block is compared.
    s.words[0] = header();
    EXPECT_EQ(raw, s.words);
    const auto summary = block(MIB_VORD_UCODE_STATS_SUMMARY, SV_SUMMARY_WORDS);
    EXPECT_EQ(summary[0], header());
    // The summary carries the latest readings and not the totals: counter 0 appears as 4. It is
    // also packed more tightly, with counter 97 in word 45 and counter 100 in word 47.
    EXPECT_EQ(summary[1], 4u);
    EXPECT_EQ(summary[45], 31u);
    EXPECT_EQ(summary[46], 0u);
    EXPECT_EQ(summary[47], 9u);
    EXPECT_EQ(summary[56], 1500u);

    // Counters the firmware cleared count from zero.
    s.words[1] = 2;
    // The cleared flag keeps the fall from 4 to 2 from being read as another wrap. Just 2 is
    // added, which brings the total from 3 to 5.
    report(s, true);
    EXPECT_EQ(block(MIB_VORD_UCODE_STATS_TOTAL, SV_STATS_WORDS)[1], static_cast<ULONG>(10u + 0xFFFFFFF9u + 2u));
}

TEST_F(SvStatisticsTest, AnotherChannelsBlockChangesNothing) {
    open(dev::Family::VLN84);
    Stats s;
    // Adds one to the channel in the upper half of the header and leaves the band bit alone, so
    // the channel is all that differs.
    s.words[0] = header() + (1u << 16);
    s.words[1] = 10;
    // Sent raw, since report() would replace the wrong header with the model's correct one.
    notify(s);
    EXPECT_TRUE(indicated(MSV_STATUS_UCODE_STATISTICS).empty());
    EXPECT_EQ(block(MIB_VORD_UCODE_STATS_TOTAL, SV_STATS_WORDS)[1], 0u);
    EXPECT_EQ(block(MIB_VORD_UCODE_STATS, SV_STATS_WORDS)[0], 0u);
    // The 2.4 GHz bit on a 5 GHz receiver.
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = mib()->ordVarLenTbl;
    ASSERT_EQ(imibAquireTblLock(mib(), &set, MIB_ACCESS_WRITE, "test"), STATUS_SUCCESS);
    PVOID value = nullptr;
    ASSERT_EQ(mibOrdVarLenTblGet(mib()->ordVarLenTbl, MIB_VORD_RXON_SENT, &value), STATUS_SUCCESS);
    static_cast<RXON_CMD*>(value)->flags &= ~RXON_FLG_BAND_24G;
    imibReleaseTblLock(mib(), &set, MIB_ACCESS_WRITE, "test");
    // With the band flag cleared, header() no longer contains the 2. Adding it back makes a block
    // that has the right channel but claims the wrong band.
    s.words[0] = header() | 2;
    notify(s);
    EXPECT_TRUE(indicated(MSV_STATUS_UCODE_STATISTICS).empty());
}

TEST_F(SvStatisticsTest, AChannelChangeStartsTheCountersAgain) {
    open(dev::Family::VLN84);
    // Sets the totals to the present channel: their header is filled in before any block has
    // arrived.
    ASSERT_EQ(post(MMAC_EV_RX_ON_CMD_UPDATED), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(block(MIB_VORD_UCODE_STATS_TOTAL, SV_STATS_WORDS)[0], header());
    Stats s;
    s.words[0] = header();
    s.words[1] = 10;
    report(s);
    ASSERT_EQ(block(MIB_VORD_UCODE_STATS_TOTAL, SV_STATS_WORDS)[1], 10u);
    // The same channel: kept.
    ASSERT_EQ(post(MMAC_EV_RX_ON_CMD_UPDATED), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(block(MIB_VORD_UCODE_STATS_TOTAL, SV_STATS_WORDS)[1], 10u);
    // The connection service sends the receiver on channel 3.
    edit([](RXON_CMD& r) { r.channel = 3; });
    ASSERT_EQ(post(MMAC_EV_RX_ON_CMD_UPDATED), STATUS_SUCCESS);
    settle();
    ASSERT_EQ(stored(MIB_VORD_RXON_SENT).channel, 3);
    const auto total = block(MIB_VORD_UCODE_STATS_TOTAL, SV_STATS_WORDS);
    EXPECT_EQ(total[0], 3u << 16 | 2u);
    // The 10 counted on the old channel is dropped from the totals, and the last raw block is
    // cleared along with it.
    EXPECT_EQ(total[1], 0u);
    EXPECT_EQ(block(MIB_VORD_UCODE_STATS, SV_STATS_WORDS)[1], 0u);
}

// The first family's shorter report carries only some of the counters.
TEST_F(SvStatisticsTest, TheFirstFamilysReportCarriesItsSpans) {
    open(dev::Family::QNL);
    Stats s;
    s.words[1] = 10;     // wire bytes 4-7
    // The value is set in the model but has no place in this family's shorter report, so its total
    // must stay 0 instead of picking up a neighbouring counter.
    s.words[20] = 99;    // not in the report
    s.words[74] = 5;     // counter 73, wire bytes 152-155
    s.words[110] = 1000;
    report(s);
    EXPECT_EQ(indicated(MSV_STATUS_UCODE_STATISTICS).size(), 1u);
    const auto total = block(MIB_VORD_UCODE_STATS_TOTAL, SV_STATS_WORDS);
    EXPECT_EQ(total[1], 10u);
    EXPECT_EQ(total[20], 0u);
    // The shorter report packs its spans together: word 74 would lie at byte 296 of a full block
    // but comes at byte 152 here. The service has to put it back in its usual place, where the
    // ordinals derived from it work as on the later family.
    EXPECT_EQ(total[74], 5u);
    EXPECT_EQ(ordinal(MIB_ORD_UCODE_STAT_1517), 5u);
    EXPECT_EQ(ordinal(1365), 1000u);
}

