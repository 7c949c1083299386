// The lower MAC's system service on the adapter model: start-up per family,
// the engine holding the NIC, identity in the registry, hang checks, NIC
// errors, resets, halt, ownership, OIDs, addresses and the OEM step.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "mmac/mmacsv/msvordinalmap.h"
#include "mmac/mmacsys/mmacsys.h"
#include "sim/eventlog.h"
#include "sim/physmem.h"
#include "sim/smbios.h"
#include "device/nvm_image.h"
#include "support/lower_mac_fixture.h"
#include "tesk/nicstate.h"
#include "wvx/ndisoid.h"

namespace {

// The engine-start status carries three bytes that the tests compare whole. The second byte is 1
// in the start tests, where the host gets the NIC, and 0 in the test where the engine keeps it.
constexpr ULONG kSetupComplete = 0x20030001, kResumeDone = 0x20030002, kEngineStart = 0x60030095;
constexpr uint8_t kCmdTxAntConfig = 0x98, kCmdStatistics = 0x9C, kCmdCardState = 0xA0, kCmdNicDisable = 0x06;

class MsysTest : public LowerMacTest {
protected:
    // Counts over the shared status list, which keeps growing until hmacup::reset(). A test that
    // starts the MAC more than once must reset the list or compare against an earlier count.
    size_t count(ULONG status) const {
        return std::count_if(hmacup::statuses.begin(), hmacup::statuses.end(),
                             [&](const hmacup::Status& s) { return s.status == status; });
    }
    // Gives the earliest match or null, so callers assert on it before reading the bytes. The
    // pointer refers into the shared list and must not be kept across a reset of that list.
    const hmacup::Status* first(ULONG status) const {
        for (const auto& s : hmacup::statuses)
            if (s.status == status) return &s;
        return nullptr;
    }
    // Returns copies in log order, so a result stays usable after the device's logs are cleared or
    // the adapter is replaced.
    std::vector<dev::Adapter::Command> commands(uint8_t id) {
        std::vector<dev::Adapter::Command> out;
        for (const auto& c : device().command_log())
            if (c.id == id) out.push_back(c);
        return out;
    }
    // Start and run until the lower MAC says it is up.
    bool start(dev::Family family, uint64_t budget_ms = 2000) {
        // The board must exist before init() can find a device. The clock is read between the two,
        // so the reported start time covers initialisation and leaves out building the model.
        board(family);
        started_at = sim::now();
        if (init() != STATUS_SUCCESS) return false;
        return run_until_setup_complete(budget_ms);
    }
    // Looks the service up again on every call, so it stays right when a test stops and restarts
    // the MAC. The result is not checked for null, so callers use it only after init().
    MSYS_CONTEXT* sys() { return reinterpret_cast<MSYS_CONTEXT*>(fpGetServiceByName(fp(), "MMAC SYS SERVICE")); }
    // Copies the record out of the table. The lookup's status is ignored because v starts as null:
    // a record that was not delivered comes back as an empty vector, which the size checks of the
    // callers then catch.
    std::vector<UCHAR> varlen(ULONG n) {
        PVOID v = nullptr;
        mibOrdVarLenTblGet(mib()->ordVarLenTbl, n, &v);
        if (v == nullptr) return {};
        const auto* b = static_cast<const UCHAR*>(v);
        return std::vector<UCHAR>(b, b + mibRecordGetLength(v));
    }
    // Port 0 is the default. GeneralOids passes port 1 to read the address of the second port.
    NTSTATUS query(ULONG oid, void* buffer, ULONG length, ULONG* written, ULONG* needed, ULONG port = 0) {
        return mmacAlMpQueryInformationWithPort(fp(), oid, buffer, length, written, needed, port);
    }
    uint64_t started_at = 0;
};
using Adapter = dev::Adapter;

// What reaches the power service's vote event.
std::vector<std::vector<UCHAR>> g_votes;
// Both record lists are globals because the handlers are plain functions with no test object to
// write to. A test clears the list before it registers its handler, or it would count events of an
// earlier test.
std::vector<ULONG> g_events;
NTSTATUS RecordEvent(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* event) {
    g_events.push_back(event->id);
    return STATUS_SUCCESS;
}
// Keeps only power-management votes that carry a buffer. The bytes are copied at once, so the
// record does not depend on how long the sender's request lives.
NTSTATUS RecordVote(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* event) {
    const auto* req = static_cast<const OID_REQUEST_BLOCK*>(event->payload);
    if (req != nullptr && req->oid == OID_ZWLAN_POWER_MGMT_STATE && req->buffer != nullptr)
        g_votes.emplace_back(static_cast<const UCHAR*>(req->buffer), static_cast<const UCHAR*>(req->buffer) + req->length);
    return STATUS_SUCCESS;
}

// enginePresent is the first byte expected in the engine-start status. antConfig says whether the
// family sends the transmit-antenna command during its start: exactly once when true, not at all
// when false.
struct FamilyCase {
    dev::Family family;
    UCHAR enginePresent;
    bool antConfig;
};

class MsysStart : public MsysTest, public testing::WithParamInterface<FamilyCase> {};

TEST_P(MsysStart, ReachesSetupCompleteOnceWithTheFirstCommands) {
    const FamilyCase c = GetParam();
    ASSERT_TRUE(start(c.family));
    // Simulated time counts in units of 100 ns, so dividing by 10 gives microseconds. The same
    // unit makes 10000 ticks a millisecond in the reset and halt tests.
    RecordProperty("virtual_us_to_setup_complete", std::to_string((sim::now() - started_at) / 10));
    std::printf("[ time ] %s: mmacAlMpInitialize to 0x20030001 in %llu us\n", dev::family_info(c.family).name,
                static_cast<unsigned long long>((sim::now() - started_at) / 10));
    // Runs on after the first set-up status, so that a second one sent late would be seen by the
    // count below.
    sim::run_until_idle(200);
    EXPECT_EQ(count(kSetupComplete), 1u);
    const hmacup::Status* engine = first(kEngineStart);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->bytes, (std::vector<UCHAR>{c.enginePresent, 1, 0}));
    EXPECT_EQ(sys()->state, MSYS_STATE_RUNNING);
    EXPECT_EQ(ordinal(MIB_ORD_SETUP_COMPLETE), 1u);
    EXPECT_EQ(device().nvm_accesses_at_raised_irql(), 0u);  // the start reads the NVM at passive level
    // The firmware's identity from its alive.
    EXPECT_EQ(varlen(MIB_VORD_FW_VERSION).size(), 4u);
    EXPECT_EQ(varlen(MIB_VORD_FW_VERSION_1).size(), 1u);
    EXPECT_EQ(varlen(MIB_VORD_FW_TIMESTAMP).size(), 4u);
    EXPECT_EQ(varlen(MIB_VORD_ALIVE_BODY).size(), 32u);
    const auto ant = commands(kCmdTxAntConfig);
    if (c.antConfig) {
        ASSERT_EQ(ant.size(), 1u);
        ASSERT_EQ(ant[0].payload.size(), 4u);
        // Compares just the low three bits of the mask ordinal, because that word holds more than
        // one mask: the radio test below finds the same value in its upper half.
        EXPECT_EQ(ant[0].payload[0], ordinal(MIB_ORD_CHAIN_MASKS) & 7);
    } else {
        EXPECT_TRUE(ant.empty());
    }
    EXPECT_EQ(commands(kCmdStatistics).size(), 1u);
    // The addresses from the NVM.
    EXPECT_EQ(varlen(MIB_VORD_CURRENT_ADDRESS).size(), 6u);
    // No NetworkAddress override is set in this test, so the address in use must equal the
    // permanent one.
    EXPECT_EQ(varlen(MIB_VORD_PERMANENT_ADDRESS), varlen(MIB_VORD_CURRENT_ADDRESS));
}

// The family name becomes the suffix of the test name. GoogleTest accepts only letters, digits and
// underscores there and needs the names to be unique.
INSTANTIATE_TEST_SUITE_P(Families, MsysStart,
                         testing::Values(FamilyCase{dev::Family::QNL, 0, false}, FamilyCase{dev::Family::TVK, 1, false},
                                         FamilyCase{dev::Family::LNQ, 1, true}, FamilyCase{dev::Family::FRV, 0, true}),
                         [](const auto& i) { return std::string(dev::family_info(i.param.family).name); });

TEST_F(MsysTest, TheEngineHoldingTheNicKeepsTheHostAway) {
    dev::Adapter& a = board(dev::Family::LNQ);
    a.set_engine_holds(true);
    a.trace_accesses(true);
    // Initialisation succeeds even though the engine keeps the NIC. The refusal shows in the
    // service state, the missing set-up status and the absence of a firmware load, not in the
    // returned status.
    ASSERT_EQ(init(), STATUS_SUCCESS);
    sim::run_until_idle(500);
    EXPECT_EQ(sys()->state, MSYS_STATE_NO_NIC);
    EXPECT_EQ(count(kSetupComplete), 0u);
    EXPECT_TRUE(a.loads().empty());
    EXPECT_EQ(a.engine_requests(), 1u);
    EXPECT_TRUE(a.engine_awake());
    const hmacup::Status* engine = first(kEngineStart);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->bytes, (std::vector<UCHAR>{1, 0, 0}));
    // The ordinal is 1 while the engine owns the NIC. The ownership test further down sees it go
    // to 0 once the host has taken over.
    EXPECT_EQ(ordinal(MIB_ORD_NIC_OWNERSHIP), 1u);
    EXPECT_EQ(a.reg(0x080), 7u);
}

TEST_F(MsysTest, TheIdentityIsWrittenToTheRegistryAndKept) {
    dev::NvmParams p;
    p.hw_version = 0x124B;
    board(dev::Family::LNQ, p);
    ASSERT_EQ(init(), STATUS_SUCCESS);
    ASSERT_TRUE(sim::run_until([&] { return count(kSetupComplete) > 0; }, 2000));
    const sim::RegistryValue* hw = sim::registry_value(handle(), "HardwareVersion");
    ASSERT_NE(hw, nullptr);
    // The last part of the text is the low byte in decimal: 0x4B is 75. The upper byte 0x12 gives
    // the 2 and the 1, its lower digit first.
    EXPECT_EQ(hw->text, u"2.1.75");
    EXPECT_NE(sim::registry_value(handle(), "UcodeVersion"), nullptr);
    // The time stamp's bytes from the most significant down; "NA" for none.
    const std::vector<UCHAR> ts = varlen(MIB_VORD_FW_TIMESTAMP);
    ASSERT_EQ(ts.size(), 4u);
    char expected[16];
    // The text ends in a space, which belongs to the expected value. With four two-digit bytes,
    // the slash, the colon and two spaces it is 12 characters, 13 with the NUL, and fits the
    // buffer.
    std::snprintf(expected, sizeof expected, "%02X/%02X %02X:%02X ", ts[3], ts[2], ts[1], ts[0]);
    const sim::RegistryValue* stamp = sim::registry_value(handle(), "uCodeTimeStamp");
    ASSERT_NE(stamp, nullptr);
    // The registry holds UTF-16 text. Widening character by character is enough because the string
    // is plain ASCII.
    EXPECT_EQ(stamp->text, std::u16string(expected, expected + std::strlen(expected)));
    const ULONG zero = 0;
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_FW_TIMESTAMP, sizeof zero, &zero), STATUS_SUCCESS);
    // Calls the identity step directly, so the registry is rewritten from the changed record
    // without a restart, which would replace the zeroed time stamp with the firmware's own.
    ASSERT_EQ(prvMsysGetNicInfo(sys()), STATUS_SUCCESS);
    EXPECT_EQ(sim::registry_value(handle(), "uCodeTimeStamp")->text, u"NA");
    EXPECT_NE(sim::registry_value(handle(), "PBANumber"), nullptr);
    // NVM word 140 0x124B on MAC type 4: a PHY type 6 radio with two chains.
    EXPECT_EQ(ordinal(MIB_ORD_PHY_TYPE), 6u);
    EXPECT_EQ(ordinal(MIB_ORD_NUM_RX_CHAINS), 2u);
    EXPECT_EQ(ordinal(MIB_ORD_VALID_TX_CHAINS), 3u);
}

// NVM word 140 on MAC type 4: the listed hardware versions are two-chain
// radios of PHY type 6; any other word leaves the family's preset.
TEST_F(MsysTest, TheHardwareVersionRefinesTheRadio) {
    // The defaulted comparison covers all six values, so a radio equals the preset only if none of
    // them moved. The initialiser in the lambda below relies on this member order.
    struct Radio {
        ULONG phy, rx, tx, validRx, validTx, masks;
        bool operator==(const Radio&) const = default;
    };
    // Makes one complete start per NVM word, with the previous adapter stopped and the recorded
    // statuses cleared first. The checks inside are EXPECT because ASSERT returns void and cannot
    // be used in a lambda that returns a value.
    auto radio = [&](uint16_t word) {
        stop();
        hmacup::reset();
        standins::reset();
        dev::NvmParams p;
        p.hw_version = word;
        board(dev::Family::LNQ, p);
        EXPECT_EQ(init(), STATUS_SUCCESS);
        EXPECT_TRUE(run_until_setup_complete());
        return Radio{ordinal(MIB_ORD_PHY_TYPE),       ordinal(MIB_ORD_NUM_RX_CHAINS),
                     ordinal(MIB_ORD_NUM_TX_CHAINS),  ordinal(MIB_ORD_VALID_RX_CHAINS),
                     ordinal(MIB_ORD_VALID_TX_CHAINS), ordinal(MIB_ORD_CHAIN_MASKS)};
    };
    const Radio preset = radio(0x0000);
    // 0x124C is just one above the listed 0x124B, which shows that the version is matched exactly
    // and not as a range.
    EXPECT_EQ(radio(0x124C), preset);
    const Radio two = radio(0x124B);
    EXPECT_EQ(two.phy, 6u);
    EXPECT_EQ(two.rx, 2u);
    EXPECT_EQ(two.tx, 2u);
    EXPECT_EQ(two.validRx, 3u);
    EXPECT_EQ(two.validTx, 3u);
    // Example: a mask word of 0x0303 would have to appear as 0x03030303.
    EXPECT_EQ(two.masks >> 16, two.masks & 0xFFFF);  // one mask word in both halves
}

TEST_F(MsysTest, HangFiltersOfTheDebugFlags) {
    // Each debug flag hides particular reasons and leaves the others active. Flag 0x00010000 hides
    // reason 0x20000 but not 0x20; flag 0x00020000 hides 0x20 but not 0x8. With neither flag, 0x20
    // is a hang.
    const struct {
        ULONG flags, reasons;
        bool hang;
    } cases[] = {
        {0, 0, false},
        {0, 0x20, true},
        {0x00010000, 0x20000, false},
        {0x00010000, 0x20, true},
        {0x00020000, 0x20, false},
        {0x00020000, 0x8, true},
    };
    ASSERT_TRUE(start(dev::Family::VLN84));
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.flags << " " << c.reasons);
        DbgFlags = DBG_FLAGS_DEFAULT | c.flags;
        // Overwrites the whole reason word, so nothing left by the previous case can influence
        // this one.
        ASSERT_EQ(mibOrdTblSet(mib()->ordTbl, MIB_ORD_MMAC_HANG_REASONS, c.reasons), STATUS_SUCCESS);
        const size_t before = sim::event_log().size();
        EXPECT_EQ(mmacAlMpCheckForHang(fp()) != FALSE, c.hang);
        // A reported hang writes two entries to the system event log. A filtered or absent reason
        // writes none, so the filter silences the log as well as the return value.
        EXPECT_EQ(sim::event_log().size() - before, c.hang ? 2u : 0u);
    }
    // The flags are global to the process, so they go back to the default before other tests run.
    DbgFlags = DBG_FLAGS_DEFAULT;
}

// A sample compares register 0x048 with the last one: with a short beacon
// interval at every check, with a long one only after more than 10 s.
TEST_F(MsysTest, AFrozenActivityCounterWhileAssociatedIsAHang) {
    const struct {
        ULONG beacon;
        bool associated;
        int first, last;  // the 1-s check after the stop that finds the hang; 0: none within 25
    } cases[] = {{100, true, 1, 1}, {1000, true, 11, 25}, {100, false, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.beacon << (c.associated ? " associated" : ""));
        stop();
        hmacup::reset();
        standins::reset();
        // Set ahead of start() so that the value is already there when the driver initialises.
        sim::registry_set_integer(handle(), "WatchDogEnabled", 1);
        ASSERT_TRUE(start(dev::Family::VLN84));
        // The sent RXON as an association leaves it; written again before each check, since the
        // driver's own RXONs (a power-save vote's, for one) replace it in the meantime.
        std::vector<UCHAR> rxon(52, 0);
        // Bit 0x20 in byte 36 of the 52-byte record marks the association. The third case leaves
        // it clear and must see no hang, although its counter is frozen too.
        rxon[36] = c.associated ? 0x20 : 0;
        // The lambda returns void, so ASSERT is allowed in it, but a failure there leaves the
        // lambda and not the test.
        const auto fakeRxon = [&] {
            ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_RXON_SENT, 52, rxon.data()), STATUS_SUCCESS);
        };
        fakeRxon();
        mibOrdTblSet(mib()->ordTbl, MIB_ORD_BEACON_INTERVAL, c.beacon);
        // Has to come after the RXON and the beacon interval are in place and before the counter
        // is frozen. It stores the value that the later checks compare with, and cannot find a
        // hang itself.
        EXPECT_FALSE(mmacAlMpCheckForHang(fp()));  // the first sample
        device().set_activity_frozen(true);
        int hangAt = 0;
        // Advances one second per check and stops at the first hang. With the interval of 1000,
        // check 10 comes at 10 s, which is not yet more than 10 s, so check 11 is the earliest
        // that may report. If nothing is found hangAt stays 0, which the bounds 0 and 0 of the
        // unassociated case demand.
        for (int i = 1; i <= 25 && hangAt == 0; ++i) {
            sim::advance(1000);
            fakeRxon();
            if (mmacAlMpCheckForHang(fp())) hangAt = i;
        }
        EXPECT_GE(hangAt, c.first);
        EXPECT_LE(hangAt, c.last);
        // Lets the counter run again before the next case stops this adapter and starts another.
        device().set_activity_frozen(false);
    }
}

TEST_F(MsysTest, NicErrorsKeepTheFirstAndTheLatest) {
    ASSERT_TRUE(start(dev::Family::VLN84));
    // The simulation runs between the errors, so each is handled on its own and the three cannot
    // merge into one interrupt.
    device().nic_error({1, 2, 3, 4, 5});
    sim::run_until_idle(100);
    device().nic_error({6, 7, 8, 9, 10});
    sim::run_until_idle(100);
    device().nic_error({11, 12, 13, 14, 15});
    sim::run_until_idle(100);
    // The count goes on past the two slots examined here. Slot 0 keeps the first error, words 1 to
    // 5, while slot 1 is overwritten: it held the second error and ends with the third, starting
    // at 11.
    EXPECT_EQ(sys()->nicErrorCount, 3u);
    EXPECT_EQ(sys()->nicErrors[0].words[0], 1u);
    EXPECT_EQ(sys()->nicErrors[0].words[4], 5u);
    EXPECT_EQ(sys()->nicErrors[1].words[0], 11u);
    // The reasons are a bit set, so the test masks out its own bit and tolerates others.
    EXPECT_EQ(ordinal(MIB_ORD_MMAC_HANG_REASONS) & MMAC_HANG_NIC_FAILURE, MMAC_HANG_NIC_FAILURE);
    EXPECT_TRUE(mmacAlMpCheckForHang(fp()));
}

// A reset without a NIC tells the firmware first, and stops the NIC only once
// the disable command has been answered (or, unanswered, when the reset's
// 10 ms are up); the reset then fails with a status of its own, not the upper
// MAC's "no hardware reset", and the NIC is not restarted.
class MsysResetNoTest : public MsysTest, public testing::WithParamInterface<bool> {};
// The parameter says whether the firmware answers the disable command. Both runs must end in the
// same failure and differ only in what ends the wait.
INSTANTIATE_TEST_SUITE_P(Answer, MsysResetNoTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Answered" : "Unanswered"; });
TEST_P(MsysResetNoTest, ResetKindNoDisablesTheNicAndFails) {
    const bool answered = GetParam();
    {
        ASSERT_TRUE(start(dev::Family::VLN84));
        const MMAC_RESET_INFO reset{RESET_LEVEL_PHY, RESET_KIND_NO, 0};
        // mmacAlMpReset takes no level or kind. It finds them in this MIB record, so the record
        // must be written before the call.
        ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_MMAC_RESET_INFO, sizeof reset, &reset), STATUS_SUCCESS);
        if (!answered) device().set_withhold_command(kCmdNicDisable);
        hmacup::resetCompletions.clear();
        const unsigned alives = device().alives_sent();
        const uint64_t t0 = sim::now();
        ASSERT_EQ(mmacAlMpReset(fp()), STATUS_SUCCESS);
        // The reset call returns while the work is still pending, so the NIC must be active at
        // this point. A reset that stopped it straight away would leave no running firmware to
        // fetch the disable command.
        EXPECT_TRUE(nicIsActive(context.tesk));  // not stopped before the command went out
        ASSERT_TRUE(sim::run_until([] { return !hmacup::resetCompletions.empty(); }, 100));
        const uint64_t failedAt = sim::now();
        EXPECT_EQ(hmacup::resetCompletions, (std::vector<ULONG>{0xC0010008}));
        const auto disables = commands(kCmdNicDisable);
        // One logged command proves that the firmware received it even when its answer is
        // withheld, and the next check puts it before the failure.
        ASSERT_EQ(disables.size(), 1u);  // the firmware fetched it
        EXPECT_LT(disables[0].time, failedAt);
        // The limit is 10 times 10000 ticks of 100 ns, which is 10 ms. An answered command must
        // finish sooner, and an unanswered one must use up the full time.
        if (answered)
            EXPECT_LT(failedAt - t0, 10u * 10000);  // the answer, not the watchdog, ended the wait
        else
            EXPECT_GE(failedAt - t0, 10u * 10000);
        EXPECT_FALSE(nicIsActive(context.tesk));
        EXPECT_EQ(sys()->state, MSYS_STATE_NO_NIC);
        // Gives a duplicate completion or a belated restart another 100 ms to appear before the
        // checks below.
        sim::advance(100);
        EXPECT_EQ(hmacup::resetCompletions.size(), 1u);
        EXPECT_EQ(device().alives_sent(), alives);  // stopped, not restarted
        stop();
    }
}

TEST_F(MsysTest, AReducedResetCompletes) {
    ASSERT_TRUE(start(dev::Family::VLN84));
    // Differs from the test above in the reset kind alone. This kind must complete with status 0
    // and leave the service running, where the other ends without a NIC.
    const MMAC_RESET_INFO reset{RESET_LEVEL_PHY, RESET_KIND_REDUCED, 0};
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_MMAC_RESET_INFO, sizeof reset, &reset), STATUS_SUCCESS);
    hmacup::resetCompletions.clear();
    ASSERT_EQ(mmacAlMpReset(fp()), STATUS_SUCCESS);
    ASSERT_TRUE(sim::run_until([] { return !hmacup::resetCompletions.empty(); }, 4000));
    EXPECT_EQ(hmacup::resetCompletions, (std::vector<ULONG>{0}));
    EXPECT_EQ(sys()->state, MSYS_STATE_RUNNING);
}

TEST_F(MsysTest, HaltWaitsForTheCardStateAnswerAndReleasesTheNic) {
    ASSERT_TRUE(start(dev::Family::LNQ));
    device().set_withhold_command(kCmdCardState);
    const uint64_t t0 = sim::now();
    mmacAlMpHalt(fp());
    // The halt waits inside the call, so simulated time moves before it returns. With the answer
    // withheld it must use up its polling: 20 times 20 ms plus 50 ms, 450 ms or 4,500,000 ticks.
    EXPECT_GE(sim::now() - t0, (20 * 20 + 50) * 10000ull);
    // The command itself must have taken effect although its answer was held back, and the NIC
    // must be given up in spite of the timeout.
    EXPECT_EQ(device().card_state(), 2u);
    EXPECT_FALSE(device().host_owns_nic());
    EXPECT_EQ(ordinal(MIB_ORD_NIC_OWNERSHIP), 1u);
}

// The NIC's halt fails when the command queue cannot be flushed, as it
// does when the disable or the D3 configuration fails.
TEST_F(MsysTest, AHaltWhoseCommandFlushFailsFails) {
    ASSERT_TRUE(start(dev::Family::LNQ));
    sim::run_until_idle(100);
    ASSERT_EQ(mibOrdTblSet(mib()->ordTbl, MIB_ORD_CMD_QUEUE, 99), STATUS_SUCCESS);  // no such queue
    // The event runs synchronously, so the result of the flow comes back as the return value.
    EXPECT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_HALT_NIC, FP_EVENT_SYNC, nullptr, 0), STATUS_WLAN_DEVICE_FAILURE);
    // A failed halt must still hand the NIC back.
    EXPECT_FALSE(device().host_owns_nic());
}

// A lower MAC destroyed while the dump collector lives gives back the slots
// of its services: none points at a freed object.
TEST_F(MsysTest, TheServicesGiveTheirDumpSlotsBack) {
    ASSERT_TRUE(start(dev::Family::LNQ));
    // Without this check the test could pass for nothing, since slots that were never filled would
    // also be null at the end.
    for (ULONG slot : {MDC_SLOT_MMAC_SYSTEM, MDC_SLOT_RFKILL, MDC_SLOT_WOW})
        ASSERT_NE(collector.slots[slot].userData, nullptr) << slot;
    // The driver's live collector holds what the services registered.
    ASSERT_EQ(mdcInitialize(), STATUS_SUCCESS);
    MDC_CONTEXT* live = nullptr;
    mdcGetContext(&live);
    ASSERT_NE(live, nullptr);
    // The order matters: the slots are copied after the services have registered, and the pointer
    // is switched before stop(), so that the services clear their entries in the live collector
    // while they are destroyed.
    std::memcpy(live->slots, collector.slots, sizeof live->slots);
    fp()->dumpCollector = live;
    stop();
    for (ULONG slot : {MDC_SLOT_MMAC_SYSTEM, MDC_SLOT_RFKILL, MDC_SLOT_WOW})
        EXPECT_EQ(live->slots[slot].userData, nullptr) << slot;
    // Comes last because the checks above still read the live collector's slots.
    mdcDeRegisterMinidumpCallback();
}

TEST_F(MsysTest, ShortPowerAndSuspendBuffersAreRefused) {
    ASSERT_TRUE(start(dev::Family::VLN84));
    ULONG read = 0, needed = 0;
    UCHAR three[3] = {};
    // Three bytes are one short of the 32-bit value, so the request is refused and the length it
    // needs is reported instead.
    EXPECT_EQ(mmacAlMpSetInformation(fp(), 0xFD010101, three, 3, &read, &needed), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 4u);
}

TEST_F(MsysTest, GeneralOids) {
    sim::registry_set_string(handle(), "DriverDesc", "Wavrex Wireless 5300");
    ASSERT_TRUE(start(dev::Family::VLN84));
    ULONG written = 0, needed = 0;
    char small[10];
    EXPECT_EQ(query(OID_GEN_VENDOR_DESCRIPTION, small, sizeof small, &written, &needed), STATUS_WLAN_LENGTH_MISMATCH);
    // The description is 20 characters, and the needed length counts the terminating NUL too.
    EXPECT_EQ(needed, 21u);
    // The total size is the lookahead of 1500 bytes plus the 14-byte Ethernet header. Under the
    // default setting of 39, which is 0x27 and contains bit 0x20, the MAC options do not include
    // 0x40.
    const struct {
        NDIS_OID oid;
        ULONG value;
    } words[] = {
        {OID_GEN_MAXIMUM_LOOKAHEAD, 1500}, {OID_GEN_MAXIMUM_TOTAL_SIZE, 1514}, {OID_GEN_PHYSICAL_MEDIUM, 1},
        {OID_GEN_HARDWARE_STATUS, 0},      {OID_GEN_MAC_OPTIONS, 13},  // TGeEnableBits 39: no priority
    };
    for (const auto& w : words) {
        // Starts with all bits set, so that an answer of 0, as for the hardware status, cannot be
        // confused with a buffer that was never written.
        ULONG v = 0xFFFFFFFF;
        EXPECT_EQ(query(w.oid, &v, 4, &written, &needed), STATUS_SUCCESS) << std::hex << w.oid;
        EXPECT_EQ(v, w.value) << std::hex << w.oid;
        EXPECT_EQ(written, 4u);
    }
    UCHAR stats[152] = {};
    EXPECT_EQ(query(OID_GEN_STATISTICS, stats, sizeof stats, &written, &needed), STATUS_SUCCESS);
    // The record opens with an NDIS object header: a type byte, a revision byte and a 16-bit
    // little-endian size, which must equal the 152 bytes of the whole record.
    EXPECT_EQ(stats[0], 0x80);
    EXPECT_EQ(stats[1], 1);
    EXPECT_EQ(stats[2] | stats[3] << 8, 152);
    UCHAR pan[6], permanent[6];
    EXPECT_EQ(query(OID_DOT11_PERMANENT_ADDRESS, permanent, 6, &written, &needed), STATUS_SUCCESS);
    EXPECT_EQ(query(OID_DOT11_CURRENT_ADDRESS, pan, 6, &written, &needed, 1), STATUS_SUCCESS);
    // Port 1 uses the permanent address with its last byte raised by one. The cast makes the
    // comparison wrap, so 0xFF is followed by 0x00.
    EXPECT_EQ(pan[5], static_cast<UCHAR>(permanent[5] + 1));
    // TGeEnableBits without bit 0x20: 802.1p priority too.
    stop();
    // The value 7 lacks bit 0x20, so the option bit 0x40 is added to the 13 seen before. The
    // adapter is restarted to pick up the new setting.
    sim::registry_set_integer(handle(), "TGeEnableBits", 7);
    ASSERT_TRUE(start(dev::Family::VLN84));
    ULONG options = 0;
    EXPECT_EQ(query(OID_GEN_MAC_OPTIONS, &options, 4, &written, &needed), STATUS_SUCCESS);
    EXPECT_EQ(options, 13u | 0x40u);
}

TEST_F(MsysTest, NetworkAddressOverrides) {
    // The first octet decides. 0x02 is a locally administered unicast address and is taken; 0x00
    // lacks the local bit, and 0x03 has the group bit set as well, so both are ignored.
    const struct {
        const char* text;
        bool taken;
    } cases[] = {{"021122334455", true}, {"001122334455", false}, {"031122334455", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        stop();
        hmacup::reset();
        standins::reset();
        sim::registry_set_string(handle(), "NetworkAddress", c.text);
        ASSERT_TRUE(start(dev::Family::VLN84));
        const std::vector<UCHAR> current = varlen(MIB_VORD_CURRENT_ADDRESS);
        ASSERT_EQ(current.size(), 6u);
        // Rebuilds the address spelled in the text, turning its second character into the first
        // octet. The comparison must hold for an accepted override and fail for a refused one.
        EXPECT_EQ(current == (std::vector<UCHAR>{c.text[1] == '2' ? UCHAR(0x02) : UCHAR(c.text[1] - '0'), 0x11, 0x22,
                                                 0x33, 0x44, 0x55}),
                  c.taken);
    }
}

// The SMBIOS walk: the OEM names in type 1; tables that lie stop the walk.
TEST_F(MsysTest, SmbiosWalk) {
    UCHAR found = 0;
    EXPECT_EQ(prvmSysAuthenticateBiosStruct(1, "Quvo", 4, nullptr, 0, &found), STATUS_UNSUCCESSFUL);  // no BIOS area
    // A type 0 structure comes first, so the walk has to step over its strings to reach type 1.
    const std::vector<std::vector<uint8_t>> s = {sim::smbios_structure(0, 0, {1, 2, 0, 0xE8}, {"Vendor", "1.0"}),
                                                 sim::smbios_system_information("Korvel")};
    sim::install_smbios(sim::smbios_table(s), sim::smbios_count(s));
    // The first name does not match and the second does, so a match on either one is enough.
    EXPECT_EQ(prvmSysAuthenticateBiosStruct(1, "Morvanta", 8, "Korvel", 6, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, 1);
    // The name is present, but in a type 1 structure, so a search in type 0 must miss it. The call
    // still succeeds and has to overwrite the 1 left in found by the previous search.
    EXPECT_EQ(prvmSysAuthenticateBiosStruct(0, "Korvel", 6, nullptr, 0, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(sim::io_space_mappings(), 0u);
    // A declared length past the 64-KB window with no NUL up to its end; a
    // string set that runs past the declared length; a formatted length
    // below 4: the walk ends inside both mappings (ASan sees every byte read).
    std::vector<uint8_t> endless = sim::smbios_system_information("Korvel");
    // Cuts off the two closing bytes of the string set and fills with letters. The table begins
    // 0xFF0 into a page and is 0x10000 - 0xFF0 = 0xF010 bytes long, so it ends exactly 64 KB after
    // the start of that page, while the declared length of 0xFFFF reaches beyond it.
    endless.resize(endless.size() - 2);
    endless.resize(0x10000 - 0xFF0, 'K');
    sim::install_smbios(endless, 1, {0xA50, 0x7FFEFFF0, 0xFFFF});
    EXPECT_EQ(prvmSysAuthenticateBiosStruct(1, "Morvanta", 8, nullptr, 0, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, 0);
    std::vector<uint8_t> broken = sim::smbios_system_information("Korvel");
    broken.resize(broken.size() - 2);
    // Here the declared length equals the real size, but the string set has lost its terminator.
    // The name being searched for was put into the table, yet it must not be reported as found.
    sim::install_smbios(broken, 1, {0xA50, 0x7FFE0C40, static_cast<uint16_t>(broken.size())});
    EXPECT_EQ(prvmSysAuthenticateBiosStruct(1, "Korvel", 6, nullptr, 0, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, 0);
    // The second byte is the formatted length. Its value of 2 is smaller than the 4-byte structure
    // header, so a walk that trusted it would take its next step from inside the header.
    std::vector<uint8_t> tiny = {1, 2, 0, 0, 0, 0};
    sim::install_smbios(tiny, 1);
    EXPECT_EQ(prvmSysAuthenticateBiosStruct(1, "Korvel", 6, nullptr, 0, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, 0);
}

TEST_F(MsysTest, OemCustomisation) {
    // Both the manufacturer and the PCI device ID must fit. Device 0x712B gets the LED setting for
    // two of the makers and the power setting for one of them; the same maker with device 0x7132
    // gets neither.
    const struct {
        dev::Family family;
        uint16_t device;
        const char* manufacturer;
        bool led, power;
    } cases[] = {
        {dev::Family::LNQ, 0x712B, "Quvo Corporation", true, false},
        {dev::Family::LNQ, 0x712B, "Korvel", true, true},
        {dev::Family::LNQ, 0x712B, "Other Inc.", false, false},
        {dev::Family::LNQ, 0x7132, "Quvo Corporation", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manufacturer);
        stop();
        hmacup::reset();
        standins::reset();
        // Removes what an earlier case may have written. Otherwise a setting left in the registry
        // would look like the result of this one.
        sim::registry_delete(handle(), "LedMode");
        sim::registry_delete(handle(), "PowerIndex");
        const std::vector<std::vector<uint8_t>> s = {sim::smbios_system_information(c.manufacturer)};
        sim::install_smbios(sim::smbios_table(s), sim::smbios_count(s));
        board(c.family);
        // The device ID sits little-endian at offsets 2 and 3 of the PCI configuration space:
        // 0x712B is stored as 0x2B, then 0x71. It is set after board() has made the adapter and
        // before init() runs on it.
        device().set_pci_byte(2, static_cast<uint8_t>(c.device));
        device().set_pci_byte(3, static_cast<uint8_t>(c.device >> 8));
        ASSERT_EQ(init(), STATUS_SUCCESS);
        // Read straight after init(), without waiting for the set-up status, so the step must have
        // finished within initialisation.
        const sim::RegistryValue* led = sim::registry_value(handle(), "LedMode");
        const sim::RegistryValue* power = sim::registry_value(handle(), "PowerIndex");
        EXPECT_EQ(led != nullptr && led->integer == 2, c.led);
        EXPECT_EQ(power != nullptr && power->integer == 6, c.power);
        // The choice has to reach the MIB's registry table as well, not just the stored registry
        // value.
        ULONG mibLed = 0;
        mibRegTblGet(mib()->regTbl, MMAC_REG_LED_MODE, &mibLed);
        EXPECT_EQ(mibLed == 2, c.led);
    }
}

// The private records: the firmware version text, the PCI identity, the
// adapter's configuration words.
TEST_F(MsysTest, PrivateRecordsOfTheFirmwareAndTheDevice) {
    ASSERT_TRUE(start(dev::Family::VLN84));
    ULONG written = 0, needed = 0;
    UCHAR record[96];
    // One byte short of the 96-byte record, to test the exact limit.
    EXPECT_EQ(query(OID_ZELVO_FIRMWARE_VERSION, record, 95, &written, &needed), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 96u);
    ASSERT_EQ(query(OID_ZELVO_FIRMWARE_VERSION, record, sizeof record, &written, &needed), STATUS_SUCCESS);
    EXPECT_EQ(written, 96u);
    const std::vector<UCHAR> v = varlen(MIB_VORD_FW_VERSION);
    ASSERT_EQ(v.size(), 4u);
    char text[32];
    // The version record is stored with the lowest part first, so byte 1 is printed before byte 0,
    // in hexadecimal. A second text begins at offset 64 of the answer.
    std::snprintf(text, sizeof text, "%X.%X", v[1], v[0]);
    EXPECT_STREQ(reinterpret_cast<const char*>(record), text);
    EXPECT_EQ(std::memcmp(record + 64, "0.0.", 4), 0);
    // Offsets in the PCI configuration header: 2 and 3 the device ID, 8 the revision, 44 to 47 the
    // subsystem vendor and subsystem IDs, 60 the interrupt line. The distinct values show which
    // byte lands where in the two records.
    const struct {
        uint32_t offset;
        uint8_t value;
    } pci[] = {{2, 0x34}, {3, 0x71}, {8, 0x5A}, {40, 0x11}, {44, 0x86}, {45, 0x80}, {46, 0x05}, {47, 0x10}, {60, 0x0B}};
    for (const auto& b : pci) device().set_pci_byte(b.offset, b.value);
    UCHAR info[18];
    ASSERT_EQ(query(OID_ZELVO_DEVICE_INFORMATION, info, sizeof info, &written, &needed), STATUS_SUCCESS);
    EXPECT_EQ(written, 18u);
    // The order is vendor, device, subsystem vendor and subsystem ID, two bytes apiece and low
    // byte first. The revision 0x5A follows at byte 8.
    const std::vector<UCHAR> expectedInfo = {device().pci_byte(0), device().pci_byte(1), 0x34, 0x71, 0x86, 0x80,
                                             0x05, 0x10, 0x5A, 0, 0, 0, 4, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<UCHAR>(info, info + 18), expectedInfo);
    UCHAR config[40];
    EXPECT_EQ(query(OID_ZELVO_ADAPTER_CONFIGURATION, config, 39, &written, &needed), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 40u);
    ASSERT_EQ(query(OID_ZELVO_ADAPTER_CONFIGURATION, config, sizeof config, &written, &needed), STATUS_SUCCESS);
    // The first byte is the interrupt line from PCI offset 60. Bytes 8 to 11 repeat the first base
    // address register, offsets 16 to 19, and byte 16 comes from offset 40.
    EXPECT_EQ(config[0], 0x0B);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(config[8 + i], device().pci_byte(16 + i)) << i;
    EXPECT_EQ(config[16], 0x11);
    EXPECT_EQ(config[34], 4);
}

// Network-monitor mode: the state OID, the RXON update and the power vote
// (power save allowed only with the monitor off); a short mode word.
TEST_F(MsysTest, NetworkMonitorModeVotesOnPowerSave) {
    ASSERT_TRUE(start(dev::Family::VLN84));
    g_votes.clear();
    fpRegisterEvent(fp(), MMAC_EV_OID_POWER_MGMT_STATE, 1, RecordVote);
    ULONG read = 0, needed = 0, written = 0, state = 0;
    UCHAR two[2] = {1, 0};
    EXPECT_EQ(mmacAlMpSetInformation(fp(), OID_ZELVO_ISV_PMODE_ENABLE, two, 2, &read, &needed),
              STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 4u);
    // The length is sufficient but the buffer is null, which gives a different error from a short
    // buffer. Neither refused request may cast a vote.
    EXPECT_EQ(mmacAlMpSetInformation(fp(), OID_ZELVO_ISV_PMODE_ENABLE, nullptr, 4, &read, &needed),
              STATUS_WLAN_BAD_REQUEST);
    EXPECT_TRUE(g_votes.empty());
    ULONG mode = 1;
    ASSERT_EQ(mmacAlMpSetInformation(fp(), OID_ZELVO_ISV_PMODE_ENABLE, &mode, 4, &read, &needed), STATUS_SUCCESS);
    ASSERT_EQ(query(OID_ZELVO_ISV_SNIFFER_STATE, &state, 4, &written, &needed), STATUS_SUCCESS);
    EXPECT_EQ(state, 1u);
    ASSERT_EQ(mmacAlMpSetInformation(fp(), OID_ZELVO_ISV_PMODE_DISABLE, nullptr, 0, &read, &needed), STATUS_SUCCESS);
    ASSERT_EQ(query(OID_ZELVO_ISV_SNIFFER_STATE, &state, 4, &written, &needed), STATUS_SUCCESS);
    // After the monitor is switched off the state reads 3, so a caller must not take any nonzero
    // state to mean that the monitor is on.
    EXPECT_EQ(state, 3u);
    ASSERT_EQ(g_votes.size(), 2u);
    // The votes differ in their first byte alone: 0 while the monitor is on, so no power save, and
    // 1 once it is off.
    EXPECT_EQ(g_votes[0], (std::vector<UCHAR>{0, 1, 0, 0, 4, 0, 0, 0}));
    EXPECT_EQ(g_votes[1], (std::vector<UCHAR>{1, 1, 0, 0, 4, 0, 0, 0}));
    ULONG bandChannel[3] = {};
    ASSERT_EQ(query(OID_ZELVO_ISV_PMODE_BAND_CHANNEL_EX, bandChannel, 12, &written, &needed), STATUS_SUCCESS);
    EXPECT_EQ(bandChannel[0], 2u);  // the start values
    EXPECT_EQ(bandChannel[2], 3u);
}

// The statistics reset clears the lower MAC's fixed ordinals named in the
// identifier ranges and nothing else.
TEST_F(MsysTest, TheStatisticsResetClearsOnlyTheMappedFixedOrdinals) {
    ASSERT_TRUE(start(dev::Family::VLN84));
    std::set<ULONG> cleared;
    // The ranges are half open: the first pair covers 0xF001 up to and including 0xF05B.
    const std::pair<ULONG, ULONG> ranges[] = {{0xF001, 0xF05C}, {0xF300, 0xF304}, {0xF400, 0xF46A},
                                              {0xF500, 0xF50B}, {0xF700, 0xF704}, {0xFC00, 0xFCEB}};
    for (const auto& [first, end] : ranges)
        for (ULONG id = first; id < end; ++id) {
            const SV_ORDINAL_ENTRY* e = nullptr;
            // Takes just the identifiers that map to a fixed-size ordinal of the lower MAC's own
            // table. A set is used because two identifiers may name the same ordinal.
            if (ordinalGetData(id, &e) == STATUS_SUCCESS && e != nullptr && e->mib == SV_ORDINAL_MIB_MMAC &&
                e->varLen == 0 && e->ordinal < MMAC_MIB_ORD_COUNT)
                cleared.insert(e->ordinal);
        }
    ASSERT_FALSE(cleared.empty());
    // Finds the lowest ordinal that no identifier maps to. It serves as the control: it is filled
    // with 7 like the others and must keep that value.
    ULONG untouched = 0;
    while (cleared.count(untouched) != 0) ++untouched;
    for (ULONG o : cleared) mibOrdTblSet(mib()->ordTbl, o, 7);
    mibOrdTblSet(mib()->ordTbl, untouched, 7);
    ULONG read = 0, needed = 0, dummy = 0;
    ASSERT_EQ(mmacAlMpSetInformation(fp(), OID_ZELVO_ADAPTER_STATISTICS, &dummy, 4, &read, &needed), STATUS_SUCCESS);
    for (ULONG o : cleared) EXPECT_EQ(ordinal(o), 0u) << o;
    EXPECT_EQ(ordinal(untouched), 7u);
}

// The engine hands the NIC over 3 s after the host asked: an ownership
// change of kind 0 before that is refused, after it the whole start runs.
TEST_F(MsysTest, OwnershipChangeRefusedThenGranted) {
    dev::Adapter& a = board(dev::Family::LNQ);
    // The engine holds the NIC at first and releases it some time after the host's request, which
    // initialisation makes.
    a.set_engine_holds(true, dev::Adapter::EngineHandover::Later);
    ASSERT_EQ(init(), STATUS_SUCCESS);
    sim::run_until_idle(100);
    ASSERT_EQ(sys()->state, MSYS_STATE_NO_NIC);
    ULONG kind = 0, read = 0, needed = 0;
    EXPECT_EQ(mmacAlMpSetInformation(fp(), OID_YRN_CHANGE_OWNERSHIP, &kind, 2, &read, &needed),
              STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 4u);
    // Refused with a status that names the engine as owner. The start must not have begun, so no
    // set-up status may have been sent.
    EXPECT_EQ(mmacAlMpSetInformation(fp(), OID_YRN_CHANGE_OWNERSHIP, &kind, 4, &read, &needed),
              STATUS_WLAN_NIC_OWNED_BY_ENGINE);
    EXPECT_EQ(count(kSetupComplete), 0u);
    // 3100 ms on top of the time already simulated is safely past the 3 s handover.
    sim::advance(3100);
    ASSERT_EQ(mmacAlMpSetInformation(fp(), OID_YRN_CHANGE_OWNERSHIP, &kind, 4, &read, &needed), STATUS_SUCCESS);
    ASSERT_TRUE(run_until_setup_complete());
    EXPECT_EQ(count(kSetupComplete), 1u);
    EXPECT_EQ(sys()->state, MSYS_STATE_RUNNING);
    EXPECT_TRUE(a.host_owns_nic());
    EXPECT_EQ(ordinal(MIB_ORD_NIC_OWNERSHIP), 0u);
}

// Suspend with wake-on-wireless: the D3 image (image type 3: no first
// commands, coexistence off), the three WoW flows, the wake flag in 0x054.
TEST_F(MsysTest, SuspendWithWakeLoadsTheWakeImage) {
    ASSERT_TRUE(start(dev::Family::VLN84));
    sim::run_until_idle(100);
    g_events.clear();
    for (ULONG e : {MMAC_EV_WOW_CALIBRATE, MMAC_EV_WOW_CONFIG, MMAC_EV_WOW_CONFIG_COMPLETE, MMAC_EV_COEX_DISABLE})
        fpRegisterEvent(fp(), e, 1, RecordEvent);
    // Drops the commands of the normal start, so that the later check for the statistics command
    // sees just what the suspend caused.
    device().clear_logs();
    device().trace_accesses(true);
    const unsigned alives = device().alives_sent();
    MSYS_SUSPEND_RECORD request{1, 0};
    ULONG read = 0, needed = 0;
    // The request is an 8-byte record, so half of it is refused before anything is suspended.
    ASSERT_EQ(mmacAlMpSetInformation(fp(), OID_ZWLAN_SUSPEND_REQUEST, &request, 4, &read, &needed),
              STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 8u);
    ASSERT_EQ(mmacAlMpSetInformation(fp(), OID_ZWLAN_SUSPEND_REQUEST, &request, sizeof request, &read, &needed),
              STATUS_SUCCESS);
    sim::run_until_idle(200);
    // A further alive message shows that firmware was started again for the suspend, and the image
    // type below tells that it was the wake image.
    EXPECT_GT(device().alives_sent(), alives);
    EXPECT_EQ(sys()->aliveImageType, 3u);
    EXPECT_EQ(sys()->suspendWithWake, 1);
    EXPECT_EQ(sys()->state, MSYS_STATE_RUNNING);
    // Exactly one of each, so a step that was skipped and a step that ran twice both fail.
    for (ULONG e : {MMAC_EV_WOW_CALIBRATE, MMAC_EV_WOW_CONFIG, MMAC_EV_WOW_CONFIG_COMPLETE, MMAC_EV_COEX_DISABLE})
        EXPECT_EQ(std::count(g_events.begin(), g_events.end(), e), 1) << e;
    EXPECT_TRUE(commands(kCmdStatistics).empty());
    bool wakeFlag = false;
    // Looks for a direct register write of 0x20 at offset 0x058. Periphery accesses are left out,
    // since one with the same offset would not be this register.
    for (const auto& acc : device().accesses())
        if (acc.write && !acc.periphery && acc.offset == 0x058 && acc.value == 0x20) wakeFlag = true;
    EXPECT_TRUE(wakeFlag);
}

// The operating system's sleep without wake-up: the suspend request, D3 and
// D0 each answer 0, and the resume ends with 0x20030002 once the restarted
// firmware is set up. A family without a wake-up image (FRV) refuses a
// suspend with wake-up (no wake-up flows, no flag kept) and still sleeps and
// resumes without it.
TEST_F(MsysTest, SuspendD3AndD0ResumeWithTheirStatuses) {
    for (dev::Family family : {dev::Family::VLN84, dev::Family::FRV}) {
        SCOPED_TRACE(dev::family_info(family).name);
        ASSERT_TRUE(start(family));
        sim::run_until_idle(100);
        ULONG read = 0, needed = 0;
        // The refusal is tested first and must leave the service usable, because the plain suspend
        // and resume below run on the same adapter.
        if (family == dev::Family::FRV) {
            g_events.clear();
            for (ULONG e : {MMAC_EV_WOW_CALIBRATE, MMAC_EV_WOW_CONFIG, MMAC_EV_WOW_CONFIG_COMPLETE})
                fpRegisterEvent(fp(), e, 1, RecordEvent);
            MSYS_SUSPEND_RECORD wake{1, 0};
            EXPECT_EQ(mmacAlMpSetInformation(fp(), OID_ZWLAN_SUSPEND_REQUEST, &wake, sizeof wake, &read, &needed),
                      STATUS_WLAN_DEVICE_FAILURE);
            sim::run_until_idle(200);
            EXPECT_TRUE(g_events.empty());
            EXPECT_EQ(sys()->suspendWithWake, 0);
        }
        MSYS_SUSPEND_RECORD plain{0, 0};
        EXPECT_EQ(mmacAlMpSetInformation(fp(), OID_ZWLAN_SUSPEND_REQUEST, &plain, sizeof plain, &read, &needed),
                  STATUS_SUCCESS);
        sim::run_until_idle(100);
        // These are NDIS power states, where D0 is 1 and D3 is 4.
        ULONG d3 = 4, d0 = 1;
        EXPECT_EQ(mmacAlMpSetInformation(fp(), OID_PNP_SET_POWER, &d3, sizeof d3, &read, &needed), STATUS_SUCCESS);
        sim::run_until_idle(100);
        // Taken just before the D0 request, so the checks below measure what the resume adds,
        // whatever was recorded earlier.
        const size_t resumed = count(kResumeDone);
        const unsigned alives = device().alives_sent();
        EXPECT_EQ(mmacAlMpSetInformation(fp(), OID_PNP_SET_POWER, &d0, sizeof d0, &read, &needed), STATUS_SUCCESS);
        sim::run_until_idle(2000);
        EXPECT_GT(device().alives_sent(), alives);
        EXPECT_EQ(count(kResumeDone), resumed + 1);
        EXPECT_EQ(sys()->state, MSYS_STATE_RUNNING);
        // Stops the adapter and clears the statuses, so the next family starts without an old
        // set-up status in the list.
        stop();
        hmacup::reset();
    }
}

// A suspend request for a NIC already suspended (twice before the D3, or
// after it) leaves the stopped NIC alone: nothing reaches its MAC, and the
// resume still brings it back.
TEST_F(MsysTest, ASecondSuspendLeavesTheSuspendedNicAlone) {
    ASSERT_TRUE(start(dev::Family::VLN84));
    sim::run_until_idle(100);
    ULONG read = 0, needed = 0;
    MSYS_SUSPEND_RECORD plain{0, 0};
    ASSERT_EQ(mmacAlMpSetInformation(fp(), OID_ZWLAN_SUSPEND_REQUEST, &plain, sizeof plain, &read, &needed),
              STATUS_SUCCESS);
    sim::run_until_idle(100);
    {
        // Collects the verifier's reports while the NIC is suspended; any report becomes a test
        // failure at the end of the block. The resume stays outside, since it is meant to touch
        // the device.
        sim::VerifierCapture capture;
        // The counter is compared with this starting value after the repeated requests, so one MAC
        // access while the NIC is stopped is enough to fail.
        const unsigned violations = device().mac_access_violations();
        EXPECT_EQ(mmacAlMpSetInformation(fp(), OID_ZWLAN_SUSPEND_REQUEST, &plain, sizeof plain, &read, &needed),
                  STATUS_SUCCESS);
        sim::run_until_idle(100);
        ULONG d3 = 4;
        EXPECT_EQ(mmacAlMpSetInformation(fp(), OID_PNP_SET_POWER, &d3, sizeof d3, &read, &needed), STATUS_SUCCESS);
        sim::run_until_idle(100);
        // The same request for a third time, now after D3. It must succeed as well, and again
        // without touching the hardware.
        EXPECT_EQ(mmacAlMpSetInformation(fp(), OID_ZWLAN_SUSPEND_REQUEST, &plain, sizeof plain, &read, &needed),
                  STATUS_SUCCESS);
        sim::run_until_idle(100);
        EXPECT_EQ(device().mac_access_violations(), violations);
        for (const sim::Report& r : capture.reports()) ADD_FAILURE() << r.check << ": " << r.message;
    }
    // The repeated requests must not have confused the resume: exactly one more resume status is
    // expected.
    const size_t resumed = count(kResumeDone);
    ULONG d0 = 1;
    EXPECT_EQ(mmacAlMpSetInformation(fp(), OID_PNP_SET_POWER, &d0, sizeof d0, &read, &needed), STATUS_SUCCESS);
    sim::run_until_idle(2000);
    EXPECT_EQ(count(kResumeDone), resumed + 1);
    EXPECT_EQ(sys()->state, MSYS_STATE_RUNNING);
}

}  // namespace

