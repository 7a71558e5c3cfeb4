// Connection control on the stand-in OS: the candidate table (filter,
// padding and order), the machine's dispatch with the reset handshake and
// the restart of a port's machines, and the connect request's first steps
// on the MLME thread (run here on the test thread, one message at a time).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlme_candidate.h"
#include "driver/Common/mlme/mlmeconnect.h"
#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/platform/ndiscommon/memory.h"
#include "os/kernel/clock.h"
#include "os/kernel/timer.h"
#include "tests/support/adapter_fixture.h"

namespace {

// Clock ticks in one second. Entry ages and delay start times below are set by subtracting
// multiples of it from the system time.
constexpr int64_t kSecond = os::Clock::kTicksPerSecond;

// A copy of one queued message that owns its body, so it stays valid after the ring changes. Tests
// fill it with braces, so the field order port, machine, msg, body matters.
struct Queued {
    uint32_t port;
    uint32_t machine;
    uint32_t msg;
    std::vector<uint8_t> body;
    // Compares the body's length and bytes as well as the ids. Both the whole-ring comparisons and
    // std::count rely on it.
    bool operator==(const Queued&) const = default;
};

class ConnectControl : public AdapterFixture {
protected:
    // Leaves port 0 as an in-use station slot looking for "home" with WPA2-PSK and CCMP. These
    // settings agree with what AddAp writes, so an unmodified AddAp("home") entry passes the
    // candidate filter and each test changes just what it is about.
    void SetUp() override {
        AdapterFixture::SetUp();
        BuildPools();
        CreatePort0();
        port0_->InUse = 1;
        port0_->BssIndex = 0;
        // The slot number has to agree with the BssIndex of 0 set just above, so that index and
        // slot lead to the same port.
        adapter_->BssSlots[0] = {1, port0_};
        ASSERT_EQ(MlmeAdapterInit(adapter_), STATUS_SUCCESS);
        // AddAp writes straight into this array. A fatal failure here makes gtest skip the test
        // body, though TearDown still runs.
        ASSERT_NE(adapter_->BssRepositTab.Entries, nullptr);
        // With this on, a connect request that finds no candidate goes on to a scan. The test that
        // expects the attempt to end in idle turns it off first.
        adapter_->Registry.AutoReconnect = 1;
        adapter_->Registry.RoamScanPeriod = 10;
        // Equals the BssType that AddAp gives its entries.
        adapter_->DesiredBssType = 1;
        port0_->Cipher.AuthAlgorithm = AUTH_RSNA_PSK;
        port0_->Cipher.UnicastCipher = CIPHER_CCMP;
        SetWantedSsid("home");
    }
    // Port 1 is taken down before MlmeHalt, and the armed-timer count is read after both, so a
    // timer that outlives its port's teardown fails the test that left it.
    void TearDown() override {
        if (port1_ != nullptr) {
            // The timers are members of the port, so they have to go before the memory that holds
            // them.
            MlmePortFreeTimer(adapter_, port1_);
            // Emptied before the object is destroyed, so the halt below finds no pointer to freed
            // memory in the adapter.
            adapter_->Ports[1] = nullptr;
            // The port was built by placement new in pool memory, so its destructor must be called
            // by hand and the memory returned to the pool, not passed to delete.
            port1_->~PortContext();
            FreeMemoryWithMetaData(port1_, sizeof(PortContext));
        }
        MlmeHalt(adapter_, port0_);
        EXPECT_EQ(os::ArmedTimerCount(), 0u);
        AdapterFixture::TearDown();
    }

    // Adds a second station port, for tests showing that work on one port leaves the other alone.
    // TearDown releases it through port1_, so a test calls this at most once.
    PortContext* CreatePort1() {
        void* mem = nullptr;
        // EXPECT is used because gtest's ASSERT macros need a function returning void, and this
        // one returns the port.
        EXPECT_EQ(ALLOC_MEM(adapter_, &mem, sizeof(PortContext), os::PoolTag("21ZQ")),
                  STATUS_SUCCESS);
        port1_ = new (mem) PortContext{};
        port1_->Adapter = adapter_;
        port1_->PortNumber = 1;
        port1_->PortType = PORT_TYPE_STATION;
        adapter_->Ports[1] = port1_;
        MlmePortMachinesInit(adapter_, port1_);
        return port1_;
    }

    // Clears the whole record first, so a shorter name leaves no bytes of a longer one behind. The
    // name is stored without a terminator and must fit the Ssid array.
    void SetWantedSsid(const std::string& ssid) {
        port0_->DesiredSsidRecord = SsidRecord{};
        port0_->DesiredSsidRecord.Length = static_cast<uint32_t>(ssid.size());
        std::memcpy(port0_->DesiredSsidRecord.Ssid, ssid.data(), ssid.size());
    }

    // A roam to the only candidate, whose association-retry delay of
    // `seconds` began `tenthsAgo` tenths of a second ago.
    AssocRetryDelay& RoamIntoRetryDelay(uint32_t seconds, int64_t tenthsAgo) {
        AddAp(1, "home");
        port0_->RoamFlag = 1;
        // This makes the target's first byte 01, while the access point just added starts with 02,
        // so the roam target is not the candidate's own address.
        port0_->RoamTargetBssid[0] = 1;
        AssocRetryDelay& d = port0_->AssocDelay;
        d.Valid = 1;
        // Reads entry 0, so the repository must be empty when this helper is called; otherwise the
        // delay would belong to an earlier access point.
        std::memcpy(d.Bssid, adapter_->BssRepositTab.Entries[0].Bssid, 6);
        d.DelaySeconds = seconds;
        // Multiplying before dividing keeps the tenths in integer arithmetic: 12 tenths gives 1.2
        // seconds of ticks, where 12 / 10 first would give just 1.
        d.StartTime = static_cast<uint64_t>(os::Clock::SystemTime() - tenthsAgo * kSecond / 10);
        return d;
    }

    // A repository entry of an RSN access point with that SSID.
    BssEntry& AddAp(uint8_t last, const std::string& ssid, int8_t rssi = -50) {
        BssRepositTable& r = adapter_->BssRepositTab;
        // Appends in place and returns a reference into the table, so a test can alter the entry
        // after the call and before the filter runs. There must be a free slot.
        BssEntry& e = r.Entries[r.Count++];
        // Wipes what the slot held before, so fields not set below, such as AuthAlgorithm2, are
        // zero.
        std::memset(static_cast<void*>(&e), 0, sizeof(e));
        // Addresses differ just in the last byte, which is what CandidateOrder reports to identify
        // an entry.
        const uint8_t bssid[6] = {0x02, 0, 0, 0, 0, last};
        std::memcpy(e.Bssid, bssid, 6);
        e.Band = BAND_5G;
        e.Channel = 36;
        e.BssType = 1;
        e.SsidLen = static_cast<uint8_t>(ssid.size());
        std::memcpy(e.Ssid, ssid.data(), ssid.size());
        e.AuthAlgorithm = AUTH_RSNA_PSK;
        e.RsnGroupCipher = CIPHER_CCMP;
        e.RsnPairwiseCipher = CIPHER_CCMP;
        e.UnicastCipher = CIPHER_CCMP;
        e.Privacy = 1;
        e.Rssi = rssi;
        e.RssiChain0 = rssi;
        e.RssiChain1 = rssi;
        // Stamped as seen now. The roaming cases subtract seconds from this to make the entry
        // stale.
        e.LastSeenTime = static_cast<uint64_t>(os::Clock::SystemTime());
        return e;
    }

    // Hands a message directly to connection control without using the ring. What Ring() shows
    // afterwards therefore excludes the delivered message and includes what the handler posted.
    // The element is freed on return.
    void Deliver(PortContext* port, uint32_t msg, std::vector<uint8_t> body = {}) {
        auto element = std::make_unique<MlmeQueueElement>();
        element->MachineId = MLME_CNTL_STATE_MACHINE;
        element->MsgId = msg;
        element->PortIndex = port->PortNumber;
        element->BodyLength = static_cast<uint32_t>(body.size());
        // An empty vector's data() may be null, which memcpy must not be given even for zero
        // bytes. A body has to fit the element's Body array.
        if (!body.empty()) std::memcpy(element->Body, body.data(), body.size());
        MlmeCntlMachinePerformAction(adapter_, &port->CntlMachine, element.get());
    }

    // Copies the waiting messages from oldest to newest and removes none, so it can be called
    // repeatedly within a test.
    std::vector<Queued> Ring() {
        std::vector<Queued> out;
        MlmeQueue& q = adapter_->Mlme;
        for (uint32_t i = 0; i < q.Count; ++i) {
            // The modulo follows the ring past its end: with ReadIndex at MLME_QUEUE_SIZE - 1, the
            // second message is read from slot 0.
            const MlmeQueueElement& e = q.Entries[(q.ReadIndex + i) % MLME_QUEUE_SIZE];
            out.push_back({e.PortIndex, e.MachineId, e.MsgId,
                           std::vector<uint8_t>(e.Body, e.Body + e.BodyLength)});
        }
        return out;
    }

    // Reduces the candidate table to the last BSSID byte of each entry, in table order. Padding
    // copies show up as repeated numbers.
    std::vector<uint8_t> CandidateOrder() {
        std::vector<uint8_t> out;
        const BssTable& t = adapter_->ConnectAttempt.CandidateTab;
        for (uint32_t i = 0; i < t.Count; ++i) out.push_back(t.Entries[i].Bssid[5]);
        return out;
    }

    // Null unless CreatePort1 ran, which is how TearDown knows whether there is a second port to
    // release.
    PortContext* port1_ = nullptr;
};

// ---------------------------------------------------------------- candidate table

struct PadCase {
    // Becomes part of the gtest test name, so it must be unique in its suite and made of letters
    // and digits.
    const char* name;
    std::vector<uint32_t> scores;   // one candidate per score, BSSID last byte 1, 2, ...
    std::vector<uint8_t> expected;  // BSSID last bytes after the rearrangement
};

// ConnectControl is a plain fixture, so the parameter interface is mixed in here to allow TEST_P.
class CandidatePadding : public ConnectControl, public ::testing::WithParamInterface<PadCase> {};

// Fills the table by hand, bypassing the filter, so that count and score are the sole inputs to
// the rearrangement.
TEST_P(CandidatePadding, PadsToFiveAndOrdersByScore) {
    BssTable& t = adapter_->ConnectAttempt.CandidateTab;
    MlmeBssTableInit(&t);
    uint8_t n = 0;
    for (uint32_t score : GetParam().scores) {
        BssEntry& e = t.Entries[t.Count++];
        std::memset(static_cast<void*>(&e), 0, sizeof(e));
        // Incremented before use, so the numbering starts at 1 and a zeroed entry cannot be
        // mistaken for a candidate.
        e.Bssid[5] = ++n;
        e.Score = score;
    }
    ReArrangeConnCandidate(adapter_, &t);
    EXPECT_EQ(CandidateOrder(), GetParam().expected);
    // The index follows the moves.
    if (t.Count != 0) {
        // The first entry may also have copies further down, and the lookup has to return the
        // earliest position. An index left from before the sort would point elsewhere.
        EXPECT_EQ(BssTableSearchByBssidOnly(&t, t.Entries[0].Bssid), 0);
    }
}

// Short tables are filled to five by repeating entries from the start, then sorted by falling
// score with ties left in order. Scores 10, 30, 20 become candidates 1, 2, 3, 1, 2 and sort to 2,
// 2, 3, 1, 1. With seven entries the fifth slot is overwritten by a copy of the first, so 5
// disappears while 6 and 7 stay.
INSTANTIATE_TEST_SUITE_P(
    ConnectControl, CandidatePadding,
    ::testing::Values(PadCase{"Empty", {}, {}},
                      PadCase{"OneTriedFiveTimes", {7}, {1, 1, 1, 1, 1}},
                      PadCase{"Two", {7, 7}, {1, 2, 1, 2, 1}},
                      PadCase{"Three", {7, 7, 7}, {1, 2, 3, 1, 2}},
                      PadCase{"Four", {7, 7, 7, 7}, {1, 2, 3, 4, 1}},
                      PadCase{"SevenLoseTheFifth", {7, 7, 7, 7, 7, 7, 7}, {1, 2, 3, 4, 1, 6, 7}},
                      PadCase{"HighestScoreFirst", {10, 30, 20}, {2, 2, 3, 1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FilterCase {
    const char* name;
    uint32_t auth;
    uint32_t cipher;
    // Adjusts the matching entry or the port before the filter runs; null leaves both as they are.
    // A plain function pointer suffices because the lambdas capture nothing.
    void (*setup)(AdapterContext* adapter, PortContext* port, BssEntry& entry);
    bool taken;
};

class CandidateFilter : public ConnectControl, public ::testing::WithParamInterface<FilterCase> {};

// One entry goes in, so the resulting count of 1 or 0 is the filter's verdict on it. The port's
// security settings are replaced before the setup runs, so a setup could still override them.
TEST_P(CandidateFilter, TakesOnlyCompatibleEntriesOfTheSsid) {
    const FilterCase& c = GetParam();
    port0_->Cipher.AuthAlgorithm = c.auth;
    port0_->Cipher.UnicastCipher = c.cipher;
    BssEntry& e = AddAp(1, "home");
    if (c.setup != nullptr) c.setup(adapter_, port0_, e);
    BssTable& t = adapter_->ConnectAttempt.CandidateTab;
    const auto* ssid = reinterpret_cast<const uint8_t*>("home");
    // The length is given separately and leaves out the literal's terminating zero.
    BssTableSsidSort(adapter_, port0_, &t, ssid, 4);
    EXPECT_EQ(t.Count, c.taken ? 1u : 0u);
}

// Each refused case breaks one condition of an otherwise acceptable pairing where it can, so a
// wrong verdict points at a single rule.
INSTANTIATE_TEST_SUITE_P(
    ConnectControl, CandidateFilter,
    ::testing::Values(
        FilterCase{"Wpa2PskMatches", AUTH_RSNA_PSK, CIPHER_CCMP, nullptr, true},
        FilterCase{"Wpa2PskToSaeAndPskAp", AUTH_RSNA_PSK, CIPHER_CCMP,
                   [](AdapterContext*, PortContext*, BssEntry& e) {
                       e.AuthAlgorithm = AUTH_WPA3_SAE;
                       // The second algorithm alone is enough for a match when the first one is
                       // SAE.
                       e.AuthAlgorithm2 = AUTH_RSNA_PSK;
                   },
                   true},
        FilterCase{"Wpa2PskToSaeOnlyGoesOnToTheRsnRule", AUTH_RSNA_PSK, CIPHER_CCMP,
                   [](AdapterContext*, PortContext*, BssEntry& e) {
                       // No PSK is advertised any more, yet the entry is taken. The reverse
                       // pairing, an SAE port with a PSK entry, is refused in the next case.
                       e.AuthAlgorithm = AUTH_WPA3_SAE;
                   },
                   true},
        FilterCase{"SaeToPskOnlyRefused", AUTH_WPA3_SAE, CIPHER_CCMP, nullptr, false},
        FilterCase{"TkipWithoutTkipPairwiseRefused", AUTH_RSNA_PSK, CIPHER_TKIP,
                   [](AdapterContext*, PortContext*, BssEntry& e) {
                       // The group cipher now matches the port but the pairwise cipher is still
                       // CCMP, so a group match by itself does not admit the entry.
                       e.RsnGroupCipher = CIPHER_TKIP;
                   },
                   false},
        FilterCase{"OpenToPrivacyApRefused", AUTH_OPEN, CIPHER_NONE, nullptr, false},
        FilterCase{"OpenToOpenAp", AUTH_OPEN, CIPHER_NONE,
                   [](AdapterContext*, PortContext*, BssEntry& e) { e.Privacy = 0; }, true},
        FilterCase{"OtherSsidRefused", AUTH_RSNA_PSK, CIPHER_CCMP,
                   [](AdapterContext*, PortContext*, BssEntry& e) { e.Ssid[0] = 'H'; }, false},
        FilterCase{"RoamSkipsEntryNotSeenForElevenSeconds", AUTH_RSNA_PSK, CIPHER_CCMP,
                   [](AdapterContext*, PortContext* p, BssEntry& e) {
                       p->RoamFlag = 1;
                       // Together with the nine-second case below, this places the age limit for
                       // roaming between 9 and 11 seconds.
                       e.LastSeenTime -= 11 * kSecond;
                   },
                   false},
        FilterCase{"RoamKeepsEntrySeenNineSecondsAgo", AUTH_RSNA_PSK, CIPHER_CCMP,
                   [](AdapterContext*, PortContext* p, BssEntry& e) {
                       p->RoamFlag = 1;
                       e.LastSeenTime -= 9 * kSecond;
                   },
                   true},
        FilterCase{"BandSelectionSkipsOtherBands", AUTH_RSNA_PSK, CIPHER_CCMP,
                   [](AdapterContext* a, PortContext*, BssEntry& e) {
                       a->Registry.BandSelection = BAND_5G;
                       e.Band = BAND_6G;
                   },
                   false},
        FilterCase{"DisallowedBssidRefused", AUTH_RSNA_PSK, CIPHER_CCMP,
                   [](AdapterContext*, PortContext* p, BssEntry& e) {
                       std::memcpy(p->DisallowedBssids[0], e.Bssid, 6);
                       // The list is read by its count, so the address copied above takes effect
                       // through this line.
                       p->DisallowedBssidCount = 1;
                   },
                   false},
        FilterCase{"RestrictedPortNeedsAnAllowedBssid", AUTH_RSNA_PSK, CIPHER_CCMP,
                   [](AdapterContext*, PortContext* p, BssEntry&) {
                       p->ConnectAnyBssid = 0;
                       p->AllowedBssidCount = 1;
                       // The one allowed address ends in 0x77 and the entry's in 1, so the
                       // restricted port has nothing it may join.
                       p->AllowedBssids[0][5] = 0x77;
                   },
                   false},
        FilterCase{"DisallowedCountBeyondItsSlotsReadsOnlyTheSlots", AUTH_RSNA_PSK, CIPHER_CCMP,
                   [](AdapterContext*, PortContext* p, BssEntry&) {
                       // The count claims far more addresses than the list has slots. The slots do
                       // not hold the entry's address, so it must still be taken.
                       p->DisallowedBssidCount = 1000;
                   },
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

// With no SSID asked for, the entry named "home" is taken and the nameless one is left out. Port
// and entry are then both switched to the 192-bit algorithm, so the refusal cannot come from a
// mismatch.
TEST_F(ConnectControl, EmptySsidTakesNamedEntriesButNeverFor192BitEnterprise) {
    AddAp(1, "home");
    AddAp(2, "");
    BssTable& t = adapter_->ConnectAttempt.CandidateTab;
    BssTableSsidSort(adapter_, port0_, &t, nullptr, 0);
    EXPECT_EQ(CandidateOrder(), std::vector<uint8_t>{1});
    port0_->Cipher.AuthAlgorithm = AUTH_WPA3_192;
    adapter_->BssRepositTab.Entries[0].AuthAlgorithm = AUTH_WPA3_192;
    // The table still holds one candidate from the first call, so a count of 0 also shows that
    // each run starts from an empty table.
    BssTableSsidSort(adapter_, port0_, &t, nullptr, 0);
    EXPECT_EQ(t.Count, 0u);
}

// ---------------------------------------------------------------- machine

TEST_F(ConnectControl, RestartDropsThePortsQueuedMessagesAndKeepsOtherPortsInOrder) {
    // The two ports' messages are interleaved, so removing port 0's leaves gaps that must be
    // closed without swapping port 1's. The one-byte bodies show that contents move along with
    // their headers.
    CreatePort1();
    const uint8_t a = 0xA, b = 0xB, c = 0xC;
    ASSERT_TRUE(MlmeEnqueue(adapter_, port0_, ASSOC_STATE_MACHINE, 1, 1, 0, &a));
    ASSERT_TRUE(MlmeEnqueue(adapter_, port1_, SYNC_STATE_MACHINE, 3, 1, 0, &b));
    ASSERT_TRUE(MlmeEnqueue(adapter_, port0_, MLME_CNTL_STATE_MACHINE, 34, 1, 0, &a));
    ASSERT_TRUE(MlmeEnqueue(adapter_, port1_, AUTH_STATE_MACHINE, 4, 1, 0, &c));
    port0_->CntlMachine.CurrState = CntlStateWaitAssoc;
    port0_->AssocStateMachine.CurrState = 2;
    port0_->SyncMachine.CurrState = 1;
    // A state other than idle, so that an unwanted reset of port 1 would be visible.
    port1_->CntlMachine.CurrState = CntlStateWaitJoin;
    PlatformArmTimer(port0_, &port0_->AuthTimer, 1000);
    PlatformArmTimer(port0_, &port0_->ConnectionStartTimer, 9000);

    MlmeRestartStateMachine(adapter_, port0_);

    EXPECT_EQ(Ring(), (std::vector<Queued>{{1, SYNC_STATE_MACHINE, 3, {0xB}},
                                           {1, AUTH_STATE_MACHINE, 4, {0xC}}}));
    EXPECT_EQ(port0_->CntlMachine.CurrState, CntlStateIdle);
    EXPECT_EQ(port0_->AssocStateMachine.CurrState, 0u);
    EXPECT_EQ(port0_->SyncMachine.CurrState, 0u);
    EXPECT_EQ(port1_->CntlMachine.CurrState, CntlStateWaitJoin);
    EXPECT_EQ(port0_->AuthTimer.Pending.load(), 0);
    EXPECT_EQ(port0_->ConnectionStartTimer.Pending.load(), 0);
    // The restart must not leave its own flag set or the queue handler marked as running once it
    // returns.
    EXPECT_EQ(adapter_->AdapterFlags.load() & AF_MLME_RESTART, 0u);
    EXPECT_EQ(adapter_->Mlme.HandlerRunning.load(), 0);
}

// Pairs the port being restarted with the ScanCompletionOwed value expected afterwards.
struct OwedScanCase {
    const char* name;
    uint32_t restartedPort;
    uint8_t owedAfter;
};
class RestartOwedScan : public ConnectControl,
                        public ::testing::WithParamInterface<OwedScanCase> {};

// The owed scan belongs to port 0, so restarting port 1 must leave it owed, while restarting port
// 0 settles it.
TEST_P(RestartOwedScan, OnlyPortZeroEndsThePendingOsScan) {
    CreatePort1();
    adapter_->ScanCompletionOwed = 1;
    adapter_->ScanPortNumber = 0;
    MlmeRestartStateMachine(adapter_, adapter_->Ports[GetParam().restartedPort]);
    EXPECT_EQ(adapter_->ScanCompletionOwed.load(), GetParam().owedAfter);
}

INSTANTIATE_TEST_SUITE_P(ConnectControl, RestartOwedScan,
                         ::testing::Values(OwedScanCase{"PortZero", 0, 0},
                                           OwedScanCase{"PortOne", 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectControl, ResetRequestIsHonouredByTheNextMessageWhichItConsumes) {
    // Both machines start away from idle, so the zero states checked later can come just from the
    // reset.
    port0_->CntlMachine.CurrState = CntlStateWaitAuth;
    port0_->AuthMachine.CurrState = 1;
    MlmeCntlSetSmReset(adapter_, port0_);
    EXPECT_EQ(port0_->CntlMachine.ResetRequest.load(), 1);
    Deliver(port0_, CntlMsgConnectRequest);
    EXPECT_EQ(port0_->CntlMachine.ResetRequest.load(), 0);
    EXPECT_EQ(port0_->CntlMachine.CurrState, CntlStateIdle);
    EXPECT_EQ(port0_->AuthMachine.CurrState, 0u);
    // Under this fixture's settings a connect request that ran would have queued a scan, so an
    // empty ring proves that the message was used up by the reset.
    EXPECT_TRUE(Ring().empty());  // the connect request itself did not run
}

// Nothing delivers a message while this thread waits, so the request cannot be honoured and the
// wait must time out. Time is read from the OS clock, and the bounds allow 500 up to just under
// 600 ms.
TEST_F(ConnectControl, WaitForResetGivesUpAfterAboutHalfASecond) {
    MlmeCntlSetSmReset(adapter_, port0_);
    const int64_t before = os::Clock::SystemTime();
    EXPECT_FALSE(MlmeCntlWaitSmResetDone(adapter_, port0_));
    const int64_t waited = os::Clock::SystemTime() - before;
    EXPECT_GE(waited, 500 * os::Clock::kTicksPerMs);
    EXPECT_LT(waited, 600 * os::Clock::kTicksPerMs);
    EXPECT_EQ(port0_->CntlMachine.ResetRequest.load(), 1);  // honoured on the next message
}

TEST_F(ConnectControl, IdleIgnoresResultsAndDropsRequestsWhileTheRadioIsOff) {
    // A scan result with no scan outstanding must not move the machine out of idle.
    Deliver(port0_, CntlMsgScanDone, {0, 0, 0, 0});
    EXPECT_EQ(port0_->CntlMachine.CurrState, CntlStateIdle);
    adapter_->AdapterFlags.fetch_or(AF_RADIO_OFF);
    // With the radio on, this same request would leave idle and queue a scan, as the next test
    // shows.
    Deliver(port0_, CntlMsgConnectRequest);
    EXPECT_EQ(port0_->CntlMachine.CurrState, CntlStateIdle);
    EXPECT_TRUE(Ring().empty());
}

TEST_F(ConnectControl, ConnectWithoutCandidatesScansForTheSsid) {
    Deliver(port0_, CntlMsgConnectRequest);
    EXPECT_EQ(port0_->CntlMachine.CurrState, CntlStateWaitScanForConnect);
    // Fatal on failure, because the lines below index the first message.
    ASSERT_EQ(Ring().size(), 1u);
    EXPECT_EQ(Ring()[0].machine, SYNC_STATE_MACHINE);
    EXPECT_EQ(Ring()[0].msg, SyncMsgScanReq);
    const ScanReqParams& scan = adapter_->ScanReq;
    EXPECT_EQ(scan.SsidCount, 1);
    EXPECT_EQ(scan.SsidType, SCAN_SSID_LISTED);
    // Built from pointer and length, since the stored SSID is not assumed to end in a zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(scan.Ssid[0]), scan.SsidLength[0]), "home");
    EXPECT_EQ(adapter_->ConnectAttempt.SavedSsidLen, 4);
}

TEST_F(ConnectControl, ConnectWithoutCandidatesOrReconnectEndsInIdleAndLeavesItToTheTimeout) {
    adapter_->Registry.AutoReconnect = 0;
    adapter_->ConnectRequested = 1;  // as the OS's connect request leaves it
    Deliver(port0_, CntlMsgConnectRequest);
    EXPECT_EQ(port0_->CntlMachine.CurrState, CntlStateIdle);
    EXPECT_TRUE(Ring().empty());
    EXPECT_EQ(port0_->ConnectionCompleteTimer.Pending.load(), 1);  // connection start reported
    // TearDown expects no armed timers, so the test cancels the one its connect request started.
    // The tests below do the same.
    PlatformCancelTimer(&port0_->ConnectionCompleteTimer, nullptr);
}

// The stronger access point is added second, so its place at the head of the table comes from
// scoring and not from insertion order. It also has a TKIP group cipher beside a CCMP pairwise
// one, to show that the port takes the two separately.
TEST_F(ConnectControl, ConnectJoinsTheBestCandidateWithItsCiphers) {
    AddAp(1, "home", -80);
    BssEntry& best = AddAp(2, "home", -40);
    best.RsnGroupCipher = CIPHER_TKIP;
    best.RsnGroupDiffers = 1;
    best.RsnCapabilities = 0x80;
    adapter_->PmfByte = 0x80;
    Deliver(port0_, CntlMsgConnectRequest);
    EXPECT_EQ(port0_->CntlMachine.CurrState, CntlStateWaitJoin);
    const std::vector<uint8_t> order = CandidateOrder();
    // Two access points still give five candidates, because the connect path pads the table too.
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order[0], 2);
    ASSERT_EQ(Ring().size(), 1u);
    EXPECT_EQ(Ring()[0].machine, SYNC_STATE_MACHINE);
    EXPECT_EQ(Ring()[0].msg, SyncMsgJoinReq);
    EXPECT_EQ(Ring()[0].body, (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(port0_->GroupCipher, CIPHER_TKIP);
    EXPECT_EQ(port0_->PairwiseCipher, CIPHER_CCMP);
    EXPECT_EQ(port0_->CipherDiffers, 1);
    EXPECT_EQ(port0_->ApRsnCapabilities.load(), 0x80);
    EXPECT_EQ(port0_->ConnectionState, CONNECT_PORT_STATE_CONNECTING);
    PlatformCancelTimer(&port0_->ConnectionCompleteTimer, nullptr);
}

TEST_F(ConnectControl, RequestedBssidIsTriedFirst) {
    AddAp(1, "home", -40);
    AddAp(2, "home", -80);
    // Together with the next line this spells the address AddAp gives entry 2; the bytes between
    // are zero. That entry has the weaker signal, so ranking alone would have put the other one
    // first.
    port0_->RequestedBssid[0] = 0x02;
    port0_->RequestedBssid[5] = 2;
    Deliver(port0_, CntlMsgConnectRequest);
    // Only the pinned BSSID passes the filter; the table is its five copies.
    EXPECT_EQ(CandidateOrder(), (std::vector<uint8_t>{2, 2, 2, 2, 2}));
    EXPECT_EQ(adapter_->ConnectAttempt.CandidateIndex, 0u);
    PlatformCancelTimer(&port0_->ConnectionCompleteTimer, nullptr);
}

TEST_F(ConnectControl, AfterTheLastCandidateTheAttemptEndsWithin100Ms) {
    AddAp(1, "home");
    Deliver(port0_, CntlMsgConnectRequest);
    // The padded table holds indexes 0 to 4, so 5 means that every candidate has been tried.
    adapter_->ConnectAttempt.CandidateIndex = 5;
    // The connect request already armed this timer. Cancelling it first means that the pending
    // state checked below was set by the iteration.
    PlatformCancelTimer(&port0_->ConnectionCompleteTimer, nullptr);
    MlmeCntlIterateOnBssTab(port0_);
    EXPECT_EQ(port0_->ConnectionCompleteTimer.Pending.load(), 1);
    EXPECT_EQ(port0_->ConnectionCompleteTimer.PeriodMs, CONNECTION_LAST_CANDIDATE_TIMEOUT_MS);
    PlatformCancelTimer(&port0_->ConnectionCompleteTimer, nullptr);
}

TEST_F(ConnectControl, AssociationRetryDelayWaitsTheWholeSecondsLeft) {
    // 1.2 of 3 seconds have passed, leaving 1.8. The part second is dropped, so the timer runs for
    // 1000 ms.
    RoamIntoRetryDelay(3, 12);
    Deliver(port0_, CntlMsgConnectRequest);
    EXPECT_EQ(port0_->MboAssocDelayTimer.Pending.load(), 1);
    EXPECT_EQ(port0_->MboAssocDelayTimer.PeriodMs, 1000u);
    EXPECT_NE(port0_->CntlMachine.CurrState, CntlStateWaitJoin);
    PlatformCancelTimer(&port0_->MboAssocDelayTimer, nullptr);
    PlatformCancelTimer(&port0_->ConnectionCompleteTimer, nullptr);
}

// The delay's end touches the candidate table and the port's link settings,
// which the MLME thread owns: the timer posts, and the attempt goes on only
// when connection control takes the message.
TEST_F(ConnectControl, AssociationRetryDelayEndIsPostedNotRunFromTheTimer) {
    // The reference is to the port's own record, so the later checks of Valid see changes made by
    // the machine. With 0.5 of 2 seconds gone, 1.5 remain and the timer is armed for one whole
    // second.
    AssocRetryDelay& d = RoamIntoRetryDelay(2, 5);
    Deliver(port0_, CntlMsgConnectRequest);
    ASSERT_EQ(port0_->MboAssocDelayTimer.Pending.load(), 1);
    const uint32_t before = port0_->CntlMachine.CurrState;
    ASSERT_NE(before, CntlStateWaitJoin);

    os::Clock::AdvanceMs(1000);
    // Runs the queued timer callback now, on the test thread, so its message is in the ring before
    // the checks.
    os::FlushQueuedDpcs();
    const Queued over{0, MLME_CNTL_STATE_MACHINE, CntlMsgAssocDelayOver, {}};
    const std::vector<Queued> ring = Ring();
    // Counts matching messages instead of comparing the whole ring, so other messages in it do not
    // matter.
    ASSERT_EQ(std::count(ring.begin(), ring.end(), over), 1);
    EXPECT_EQ(port0_->CntlMachine.CurrState, before);
    // Neither the state nor the delay record has changed yet: the expired timer has just posted
    // its message.
    EXPECT_EQ(d.Valid, 1);

    // Stands for the MLME thread taking the message. This clears the delay and lets the attempt go
    // on to the join.
    Deliver(port0_, CntlMsgAssocDelayOver);
    EXPECT_EQ(d.Valid, 0);
    EXPECT_EQ(port0_->CntlMachine.CurrState, CntlStateWaitJoin);
    PlatformCancelTimer(&port0_->ConnectionCompleteTimer, nullptr);
}

}  // namespace
