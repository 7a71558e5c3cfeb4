// The OS's connect task end to end: an opened adapter on a simulated chip,
// connect and abort requests over the WDI host, the scan for the SSID on
// the simulated firmware, and the task's one completion, all on the
// virtual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmeconnect.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "os/kernel/clock.h"
#include "os/kernel/dpc.h"
#include "os/wdi/host.h"
#include "os/wdi/oids.h"
#include "os/wdi/tlv.h"
#include "tools/qvosim/settle.h"
#include "tests/support/mlme_idle.h"
#include "tests/support/opened_sim_fixture.h"

namespace {

using namespace os::wdi;

constexpr uint32_t kAborted = 0xC001000C;

// The parameter record of a WPA2-PSK connect to one SSID; the arrays point
// into the object, which outlives the send.
struct ConnectRequest {
    WdiConnectParameters record{};
    std::string ssid;
    uint32_t auth = 7, unicast = 4;
    std::vector<uint32_t> multicast{4};
    std::vector<uint8_t> disallowed;
    std::vector<WdiConnectBssEntry> candidates;

    explicit ConnectRequest(std::string s) : ssid(std::move(s)) {}
    const WdiConnectParameters* Build() {
        record.Ssid = {static_cast<uint32_t>(ssid.size()), ssid.data()};
        record.AuthAlgorithms = {1, &auth};
        record.UnicastCiphers = {1, &unicast};
        record.MulticastCiphers = {static_cast<uint32_t>(multicast.size()), multicast.data()};
        if (!disallowed.empty()) {
            record.Presence |= WDI_CONNECT_DISALLOWED_PRESENT;
            record.Disallowed = {static_cast<uint32_t>(disallowed.size() / 6), disallowed.data()};
        }
        if (!candidates.empty()) {
            record.Presence |= WDI_CONNECT_BSS_LIST_PRESENT;
            record.BssEntries = {static_cast<uint32_t>(candidates.size()), candidates.data()};
        }
        return &record;
    }
};

class ConnectE2e : public OpenedSimFixture<::testing::TestWithParam<uint16_t>> {
protected:
    void SetUp() override {
        OpenedSimFixture::SetUp();
        if (HasFatalFailure()) return;
        adapter_ = PlugAndOpen(GetParam());
        ASSERT_FALSE(HasFailure());
        port0_ = adapter_->Ports[0];
        ASSERT_NE(port0_, nullptr);
        // Port 0's firmware BSS slot, as activating its network gives it.
        if (port0_->BssIndex >= BSS_SLOT_COUNT) {
            port0_->BssIndex = 0;
            adapter_->BssSlots[0] = {1, port0_};
        }
    }

    WdiMessageHeader Header(uint32_t transactionId) {
        WdiMessageHeader h{};
        h.TransactionId = transactionId;
        return h;
    }
    OidResult Connect(ConnectRequest& request, uint32_t transactionId) {
        auto result = host_.SendMessage(OID_WDI_TASK_CONNECT, Header(transactionId),
                                        kWdiMsgTaskConnect, request.Build());
        os::FlushWorkItems();
        return result;
    }
    OidResult Abort(uint32_t taskOid, uint32_t transactionId) {
        WdiCancelParameters cancel{};
        cancel.TaskOid = taskOid;
        cancel.TransactionId = transactionId;
        return host_.SendMessage(OID_WDI_ABORT_TASK, Header(0x900), kWdiMsgAbortTask, &cancel);
    }
    // Runs the virtual clock in 1 ms steps until done() or `ms` have
    // passed (bounded in real time so that a hang fails instead). Before each
    // step the driver catches up with what the last one brought: a step
    // taken before the task's scan is sent would let its time-out win.
    template <typename Done>
    bool AdvanceUntil(Done done, int64_t ms = 20'000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int64_t t = 0; !done() && t < ms && std::chrono::steady_clock::now() < end; ++t) {
            qvosim::SettleDriver(slot_->Dev(), adapter_, std::chrono::seconds(1));
            os::Clock::AdvanceMs(1);
        }
        return done();
    }
    size_t Completions() { return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE); }
    bool TaskPending() { return adapter_->TaskCb.Pending.load() == 1; }

    AdapterContext* adapter_ = nullptr;
    PortContext* port0_ = nullptr;
};

TEST_P(ConnectE2e, SsidOutOfRangeIsScannedForThenTheTaskFailsOnce) {
    ConnectRequest request("nowhere");
    ASSERT_EQ(Connect(request, 0x41).Status, STATUS_SUCCESS);
    ASSERT_TRUE(AdvanceUntil([&] { return Completions() != 0; }));

    const auto scans = slot_->Fw().Scans();
    ASSERT_FALSE(scans.empty());
    ASSERT_EQ(scans.back().request.ssids.size(), 1u);
    EXPECT_EQ(std::string(scans.back().request.ssids[0].begin(), scans.back().request.ssids[0].end()),
              "nowhere");
    auto done = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.Status, static_cast<uint32_t>(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(done->Header.TransactionId, 0x41u);
    EXPECT_FALSE(TaskPending());
    // A scan the driver ran for itself is not reported as the OS's.
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 0u);
    // Nothing ends the task a second time, the time-outs included.
    AdvanceUntil([] { return false; }, 10'000);
    EXPECT_EQ(Completions(), 1u);
    EXPECT_EQ(port0_->CntlMachine.CurrState, CntlStateIdle);
}

TEST_P(ConnectE2e, ConnectionTimeoutEndsTheTaskWithAFailedCompletion) {
    adapter_->Registry.AutoReconnect = 0;  // no candidate and no scan: only the time-out ends it
    ConnectRequest request("nowhere");
    ASSERT_EQ(Connect(request, 0x42).Status, STATUS_SUCCESS);
    // The attempt is reported started once the MLME thread has run it; the
    // clock stands still until then.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (port0_->ConnectionCompleteTimer.Pending.load() == 0 &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
    }
    ASSERT_EQ(port0_->ConnectionCompleteTimer.Pending.load(), 1);
    EXPECT_FALSE(AdvanceUntil([&] { return Completions() != 0; }, 8'900));
    ASSERT_TRUE(AdvanceUntil([&] { return Completions() != 0; }, 200));
    auto done = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.Status, static_cast<uint32_t>(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(done->Header.TransactionId, 0x42u);
    EXPECT_FALSE(TaskPending());
    AdvanceUntil([] { return false; }, 10'000);
    EXPECT_EQ(Completions(), 1u);
}

TEST_P(ConnectE2e, AbortOfAPendingConnectReturnsWithinItsBoundAndTheNextConnectRuns) {
    adapter_->Registry.AutoReconnect = 0;  // the attempt waits for its time-out
    ConnectRequest first("nowhere");
    ASSERT_EQ(Connect(first, 0x51).Status, STATUS_SUCCESS);
    ASSERT_TRUE(TaskPending());

    const int64_t before = os::Clock::SystemTime();
    EXPECT_EQ(Abort(OID_WDI_TASK_CONNECT, 0x51).Status, STATUS_SUCCESS);
    const int64_t took = os::Clock::SystemTime() - before;
    // The wait for a link (41 x 20 ms) and the reset handshake (50 x 10 ms).
    EXPECT_LE(took, 1'400 * os::Clock::kTicksPerMs);
    os::FlushWorkItems();
    EXPECT_FALSE(TaskPending());
    ASSERT_EQ(Completions(), 1u);

    ConnectRequest second("nowhere");
    host_.ClearIndications();
    ASSERT_EQ(Connect(second, 0x52).Status, STATUS_SUCCESS);
    EXPECT_TRUE(TaskPending());
    ASSERT_TRUE(AdvanceUntil([&] { return Completions() != 0; }));
    auto done = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.TransactionId, 0x52u);
    EXPECT_EQ(port0_->CntlMachine.ResetRequest.load(), 0);
}

TEST_P(ConnectE2e, RestartOnPortZeroEndsAPendingOsScanAsAborted) {
    WdiScanParameters scan{};
    scan.ScanMode = {1, 1};
    scan.DwellTime = {100, 100, 0};
    ASSERT_EQ(host_.SendMessage(OID_WDI_TASK_SCAN, Header(0x61), kWdiMsgTaskScan, &scan).Status,
              STATUS_SUCCESS);
    os::FlushWorkItems();
    ASSERT_EQ(adapter_->ScanCompletionOwed.load(), 1);

    MlmeRestartStateMachine(adapter_, port0_);
    auto done = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.Status, kAborted);
    EXPECT_EQ(done->Header.TransactionId, 0x61u);
    EXPECT_FALSE(TaskPending());
    AdvanceUntil([] { return false; }, 10'000);  // the scan's own end adds nothing
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 1u);
}

// What the task keeps of a request: the lists cut to their slots, PMKIDs of
// the candidates that carry one, the port restricted to the candidates.
TEST_P(ConnectE2e, ConnectStoresTheRequestWithinThePortsSlots) {
    adapter_->Registry.AutoReconnect = 0;
    ConnectRequest request("home");
    request.multicast = {4, 2, 4, 2, 4, 2, 4, 2};
    for (uint8_t i = 1; i <= 5; ++i) request.disallowed.insert(request.disallowed.end(), {2, 0, 0, 0, 9, i});
    for (uint8_t i = 1; i <= 3; ++i) {
        WdiConnectBssEntry c{};
        const uint8_t bssid[6] = {2, 0, 0, 0, 1, i};
        std::memcpy(c.Bssid, bssid, 6);
        if (i != 2) {
            c.Presence |= WDI_CONNECT_BSS_PMKID_PRESENT;
            std::memset(c.Pmkid, 0x10 + i, 16);
        }
        request.candidates.push_back(c);
    }
    ASSERT_EQ(Connect(request, 0x71).Status, STATUS_SUCCESS);

    EXPECT_EQ(port0_->DesiredSsidRecord.Length, 4u);
    EXPECT_EQ(std::memcmp(port0_->DesiredSsidRecord.Ssid, "home", 4), 0);
    EXPECT_EQ(port0_->Cipher.AuthAlgorithm, 7u);
    EXPECT_EQ(port0_->Cipher.UnicastCipher, 4u);
    EXPECT_EQ(port0_->Cipher.MulticastCipherCount, 6u);
    EXPECT_EQ(port0_->Cipher.MulticastCipher, 0u);
    EXPECT_EQ(port0_->DisallowedBssidCount, 4u);
    EXPECT_EQ(port0_->DisallowedBssids[3][5], 4);
    EXPECT_EQ(port0_->ConnectAnyBssid, 0);
    EXPECT_EQ(port0_->AllowedBssidCount, 3u);
    ASSERT_EQ(adapter_->PmkidCount, 2u);
    EXPECT_EQ(adapter_->PmkidTable[0].Bssid[5], 1);
    EXPECT_EQ(adapter_->PmkidTable[1].Bssid[5], 3);
    EXPECT_EQ(adapter_->PmkidTable[1].Pmkid[0], 0x13);

    // A second connect brings fewer disallowed BSSIDs: the count follows it.
    ASSERT_TRUE(AdvanceUntil([&] { return Completions() != 0; }));
    ConnectRequest next("home");
    next.disallowed = {2, 0, 0, 0, 9, 7};
    ASSERT_EQ(Connect(next, 0x72).Status, STATUS_SUCCESS);
    EXPECT_EQ(port0_->DisallowedBssidCount, 1u);
    EXPECT_EQ(port0_->ConnectAnyBssid, 1);
    EXPECT_EQ(adapter_->PmkidCount, 2u);  // no candidate list: the table stays
}

TEST_P(ConnectE2e, SsidLongerThan32BytesLeavesAnEmptyDesiredSsid) {
    adapter_->Registry.AutoReconnect = 0;
    ConnectRequest request(std::string(33, 'x'));
    ASSERT_EQ(Connect(request, 0x81).Status, STATUS_SUCCESS);
    EXPECT_EQ(port0_->DesiredSsidRecord.Length, 0u);
    // The attempt's copy is the MLME thread's: read once its message is done.
    uint32_t attemptLength = 0xFF;
    ASSERT_TRUE(simtest::WaitMlmeIdle(adapter_, [&] {
        attemptLength = adapter_->ConnectAttempt.DesiredSsidLen;
        return true;
    }));
    EXPECT_EQ(attemptLength, 0u);
}

TEST_P(ConnectE2e, MalformedConnectMessageStartsNothing) {
    const uint8_t truncated[] = {0x01, 0x01, 0x0E, 0x00, 1, 2, 3};  // settings TLV cut short
    host_.SendOid(OID_WDI_TASK_CONNECT, Header(0x91), truncated);
    os::FlushWorkItems();
    EXPECT_EQ(adapter_->ConnectRequested.load(), 0);
    EXPECT_EQ(port0_->ConnectionStartTimer.Pending.load(), 0);
    EXPECT_EQ(port0_->CntlMachine.CurrState, CntlStateIdle);
    EXPECT_EQ(Abort(OID_WDI_TASK_CONNECT, 0x91).Status, STATUS_SUCCESS);
    EXPECT_EQ(Completions(), 1u);
}

}  // namespace

// The older generation in the legacy format, Kestrel in the unified one.
INSTANTIATE_TEST_SUITE_P(, ConnectE2e, ::testing::Values(uint16_t{0x3A43}, uint16_t{0x3A45}),
                         [](const auto& info) { return info.param == 0x3A45 ? "Kestrel" : "Wren"; });
