// The OS's sleep arriving while a roam is under way, end to end on both
// register generations: the station is keyed to the first of two access
// points of one WPA2 network, the first fades, and while the OS's roam task
// (or the driver's own request for a roam after a lost link) is running
// the OS pauses its data path and goes to D3, with or without wake settings.
// A task still running when the OS wants to sleep is aborted, or waited
// for, first: the adapter takes no power change while one runs. The
// set-power completes; after the wake the link (to either access point, or
// made anew by the OS) carries traffic both ways; the roam task completes
// once. A private request parked across the sleep ends once, answered or
// cancelled, and holds neither the sleep nor the wake.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_roam.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/ndiscommonioctl.h"
#include "os/kernel/io.h"
#include "os/kernel/pool.h"
#include "os/kernel/thread.h"
#include "os/kernel/verifier.h"
#include "os/wdi/oids.h"
#include "os/wdi/tlv_power.h"
#include "tests/support/protected_link_fixture.h"

namespace {

using namespace os::wdi;
using simtest::kEtherTypeTest;
using simtest::TestPayload;
using simtest::WaitFor;

constexpr char kSsid[] = "napwhileroaming";
constexpr char kPassphrase[] = "the lid shuts mid-hop";
constexpr sim::Mac kFirst = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x41};
constexpr sim::Mac kSecond = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x42};
constexpr const sim::Mac& kServer = simtest::kLinkServer;
constexpr uint32_t kMagicId = 7;
constexpr uint32_t kRoamTransaction = 0x5A1;
constexpr uint32_t kWaitFwAnswer = 0xFFFCF100;
constexpr uint32_t kGetCr = 0xFFFCF001;
constexpr uint32_t kFirmwareOnlyRegister = 0x820C0094;

// How the roam is under way when the OS sleeps.
enum class Roam {
    TaskAborted,  // the OS's roam task runs; the OS aborts it to sleep
    TaskAwaited,  // the OS's roam task runs; the OS lets it end, then sleeps
    LinkLoss,     // the driver lost the link and asks the OS for a roam
};
// What the private tool has parked when the sleep comes.
enum class Parked {
    Nothing,
    AnyAnswer,       // a wait for the firmware's next answer
    UnansweredRead,  // a register read the firmware (stalled then) never answered
};

struct Case {
    const char* name;
    Roam roam;
    bool wakeOnWlan;  // the firmware keeps the link through the sleep
    Parked parked;
};
const Case kCases[] = {
    {"RoamTaskAbortedArmed", Roam::TaskAborted, true, Parked::Nothing},
    {"RoamTaskAbortedFirmwareLost", Roam::TaskAborted, false, Parked::Nothing},
    {"RoamTaskAwaitedArmed", Roam::TaskAwaited, true, Parked::Nothing},
    {"RoamTaskAwaitedFirmwareLost", Roam::TaskAwaited, false, Parked::Nothing},
    {"LinkLossRoamArmed", Roam::LinkLoss, true, Parked::Nothing},
    {"LinkLossRoamFirmwareLost", Roam::LinkLoss, false, Parked::Nothing},
    {"RoamTaskAbortedArmedParkedWait", Roam::TaskAborted, true, Parked::AnyAnswer},
    {"RoamTaskAwaitedFirmwareLostParkedRead", Roam::TaskAwaited, false, Parked::UnansweredRead},
    {"LinkLossRoamArmedParkedRead", Roam::LinkLoss, true, Parked::UnansweredRead},
};

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> v(words.size() * 4);
    size_t at = 0;
    for (uint32_t w : words) {
        std::memcpy(v.data() + at, &w, 4);
        at += 4;
    }
    return v;
}

size_t PoolBytes() {
    size_t total = 0;
    for (const auto& [tag, usage] : os::PoolOutstanding()) total += usage.bytes;
    return total;
}

class SleepDuringRoamE2e : public simtest::StationAirWorld<simtest::LinkParam> {
  protected:
    const Case& C() const { return kCases[GetParam().variant]; }

    void SetUp() override {
        StationAirWorld::SetUp();
        if (HasFatalFailure()) return;
        slot_->Fw().SetPowerLossWithoutWow(true);
        first_ = MakeWpa2Ap(Bss(kFirst, kSsid, sim::ApSecurity::Wpa2Psk), kPassphrase);
        sim::BssDescription second = Bss(kSecond, kSsid, sim::ApSecurity::Wpa2Psk);
        second.channel = sim::MakeChannel(sim::AirBand::Band5G, 44, 20);
        second_ = MakeWpa2Ap(second, kPassphrase);
        ASSERT_FALSE(HasFailure());
        SetSignal(*first_, -40);
        SetSignal(*second_, -80);
        firstSupplicant_ = MakeSupplicantFor(*first_, kSsid, kPassphrase);
        secondSupplicant_ = MakeSupplicantFor(*second_, kSsid, kPassphrase);
        firstEapol_ = std::make_unique<simtest::OsEapolSide>(host_, *tx_, *firstSupplicant_, sta_,
                                                             kFirst);
        secondEapol_ = std::make_unique<simtest::OsEapolSide>(host_, *tx_, *secondSupplicant_,
                                                              sta_, kSecond);
    }
    void BeforeClose() override {
        tool_.reset();
        StationAirWorld::BeforeClose();
    }
    void DropAccessPoints() override {
        first_.reset();
        second_.reset();
    }
    void DropOsSide() override {
        firstEapol_.reset();
        secondEapol_.reset();
    }

    void SetSignal(sim::AccessPoint& ap, int8_t dbm) { air_.SetSignal(&ap, &slot_->Dev(), dbm); }
    sim::AccessPoint& Ap(const sim::Mac& bssid) { return bssid == kFirst ? *first_ : *second_; }
    simtest::OsEapolSide& Eapol(const sim::Mac& bssid) {
        return bssid == kFirst ? *firstEapol_ : *secondEapol_;
    }
    sim::Mac Joined() const {
        sim::Mac bssid{};
        std::memcpy(bssid.data(), port_->CurrentBssid, 6);
        return bssid;
    }

    // Runs an OS request on its own thread while the clock and the device
    // move, until it returned.
    template <typename Fn>
    auto Drive(Fn work) {
        std::atomic<bool> done{false};
        decltype(work()) result{};
        std::thread worker([&] {
            result = work();
            done.store(true);
        });
        AdvanceUntil([&] { return done.load(); }, 60'000);
        worker.join();
        Settle();
        return result;
    }
    NDIS_STATUS SetPowerState(uint32_t state, const WdiPmParameters* pm) {
        WdiSetPowerStateParameters p{};
        p.PowerState = state;
        if (pm != nullptr) {
            p.Presence = WDI_POWER_PM_PARAMETERS_PRESENT;
            p.PmParameters = *pm;
        }
        WdiMessageHeader h{};
        h.TransactionId = ++transaction_;
        return Drive([&] {
            return host_.SendMessage(OID_WDI_SET_POWER_STATE, h, kWdiMsgSetPowerState, &p).Status;
        });
    }
    NDIS_STATUS AddMagicPattern() {
        WdiAddWolPatternParameters p{};
        p.Presence = WDI_WOL_MAGIC_PRESENT;
        p.MagicPacketId = kMagicId;
        WdiMessageHeader h{};
        return host_.SendMessage(OID_WDI_SET_ADD_WOL_PATTERN, h, kWdiMsgSetAddWolPattern, &p)
            .Status;
    }

    // The OS connects (once more when the join misses an answer under
    // load) and the joined AP keys the link.
    void ConnectAndKey(uint32_t transactionId) {
        simtest::ConnectRequest connect;
        connect.ssid = kSsid;
        if (RunConnectTask(connect, transactionId) != STATUS_SUCCESS) {
            ASSERT_EQ(RunConnectTask(connect, transactionId + 1), STATUS_SUCCESS) << Diagnose();
        }
        const sim::Mac joined = Joined();
        ASSERT_TRUE(joined == kFirst || joined == kSecond);
        KeyWith(joined);
    }
    void KeyWith(const sim::Mac& bssid) {
        simtest::OsEapolSide& eapol = Eapol(bssid);
        Handshake(Ap(bssid), eapol, eapol.KeysInstalled() + 2);
    }

    // A burst each way through the AP the station is keyed to.
    void Traffic(const sim::Mac& bssid, uint32_t round, uint32_t n = 8) {
        sim::AccessPoint& ap = Ap(bssid);
        const size_t heard = TestPayloads().size();
        std::vector<std::vector<uint8_t>> sent;
        for (uint32_t i = 0; i < n; ++i) {
            sent.push_back(TestPayload(round * 100 + i, 120 + i));
            ASSERT_TRUE(ap.Rsn()->SendData(sta_, kEtherTypeTest, sent.back()));
        }
        ASSERT_TRUE(WaitFor([&] { return TestPayloads().size() >= heard + n; }))
            << "round " << round << ": " << TestPayloads().size() - heard << " of " << n
            << Diagnose();
        const auto got = TestPayloads();
        EXPECT_EQ(std::vector(got.begin() + static_cast<long>(heard), got.end()), sent);
        const size_t upBefore = ap.Rsn()->ReceivedData().size();
        std::vector<NET_BUFFER_LIST*> frames;
        for (uint32_t i = 0; i < n; ++i) {
            frames.push_back(
                Msdu(bssid, kServer, kEtherTypeTest, TestPayload(round * 100 + 50 + i, 200)));
        }
        ASSERT_TRUE(Send(frames));
        ASSERT_TRUE(WaitFor([&] { return ap.Rsn()->ReceivedData().size() >= upBefore + n; }))
            << "round " << round << ": up " << ap.Rsn()->ReceivedData().size() - upBefore
            << " of " << n;
    }

    // The OS's roam to the second AP.
    void BuildRoam() {
        roam_ = {};
        roam_.ssid = kSsid;
        roam_.record.Settings.RequestKind = 1;
        WdiConnectBssEntry target{};
        std::copy(kSecond.begin(), kSecond.end(), target.Bssid);
        roam_.candidates.push_back(target);
    }

    // The roam the case asks for, started and left running.
    void StartRoam() {
        SetSignal(*first_, -88);
        SetSignal(*second_, -40);
        if (C().roam == Roam::LinkLoss) {
            host_.ClearIndications();
            ASSERT_TRUE(LinkDownTriggerRoam(adapter_, port_));
            // The driver asks once before the OS sleeps.
            ASSERT_TRUE(AdvanceUntil([&] {
                return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_ROAMING_NEEDED) != 0;
            }, 2000));
            return;
        }
        NDIS_STATUS scanned = 0;
        ScanToCompletion(0x5A0, &scanned);
        if (HasFatalFailure()) return;
        ASSERT_EQ(scanned, STATUS_SUCCESS);
        host_.ClearIndications();
        BuildRoam();
        WdiMessageHeader h{};
        h.TransactionId = kRoamTransaction;
        ASSERT_EQ(host_.SendMessage(OID_WDI_TASK_ROAM, h, kWdiMsgTaskConnect, roam_.Build()).Status,
                  STATUS_SUCCESS);
        // The task's work item starts the roam: the first AP is left and the
        // join to the second is under way when the OS turns to its sleep.
        os::FlushWorkItems();
    }

    // The OS's way into the sleep: the data path paused where the roam
    // stands, a running roam task ended (aborted or waited for), then D3.
    void Sleep(const WdiPmParameters* pm) {
        ASSERT_EQ(host_.Pause(), STATUS_SUCCESS);
        if (C().roam == Roam::TaskAborted) {
            WdiCancelParameters cancel{};
            cancel.TaskOid = OID_WDI_TASK_ROAM;
            cancel.TransactionId = kRoamTransaction;
            WdiMessageHeader h{};
            h.TransactionId = 0x5A2;
            ASSERT_EQ(host_.SendMessage(OID_WDI_ABORT_TASK, h, kWdiMsgAbortTask, &cancel).Status,
                      STATUS_SUCCESS);
        }
        if (C().roam != Roam::LinkLoss) {
            ASSERT_TRUE(AdvanceUntil([&] { return RoamCompletions() != 0; }, 20'000))
                << "the roam task never completed" << Diagnose();
        }
        ASSERT_EQ(SetPowerState(WDI_DEVICE_STATE_D3, pm), STATUS_SUCCESS);
    }

    void Park() {
        ASSERT_EQ(os::io::Handle::Open(u"\\\\.\\QVOWLAN", os::CallerToken::Administrator(), &tool_),
                  STATUS_SUCCESS);
        const auto code = [](uint32_t c) { return Words({c}); };
        if (C().parked == Parked::AnyAnswer) {
            parked_ = tool_->Submit(IOCTL_QVO_PRIVATE, code(kWaitFwAnswer),
                                    std::vector<uint8_t>(20, 0), 20);
        } else {
            // Stalled while asked, the firmware never answers the read.
            const size_t commands = slot_->Fw().Commands().size();
            slot_->Fw().SetStalled(true);
            parked_ = tool_->Submit(IOCTL_QVO_PRIVATE, code(kGetCr),
                                    Words({kFirmwareOnlyRegister, 0}), 8);
            ASSERT_TRUE(WaitFor([&] { return slot_->Fw().Commands().size() > commands; }));
            slot_->Fw().SetStalled(false);
        }
        ASSERT_FALSE(parked_->Done());
        ASSERT_EQ(adapter_->PendingIrpCount.load(), 1u);
    }

    size_t RoamCompletions() const {
        size_t n = 0;
        for (const auto& ind : host_.Indications()) {
            if (ind.Code == NDIS_STATUS_WDI_INDICATION_ROAM_COMPLETE) {
                EXPECT_EQ(ind.Header.TransactionId, kRoamTransaction);
                ++n;
            }
        }
        return n;
    }

    std::unique_ptr<sim::AccessPoint> first_, second_;
    std::unique_ptr<os::wdi::Supplicant> firstSupplicant_, secondSupplicant_;
    std::unique_ptr<simtest::OsEapolSide> firstEapol_, secondEapol_;
    simtest::ConnectRequest roam_;
    std::unique_ptr<os::io::Handle> tool_;
    std::unique_ptr<os::io::Request> parked_;
    std::unique_ptr<os::io::Request> answering_;
    uint32_t transaction_ = 0x500;
};

TEST_P(SleepDuringRoamE2e, TheSleepCompletesAndTheLinkCarriesTrafficAfterTheWake) {
    os::VerifierCapture verifier;
    ConnectAndKey(0x50);
    if (HasFatalFailure()) return;
    ASSERT_EQ(Joined(), kFirst);
    Traffic(kFirst, 0);
    if (HasFatalFailure()) return;
    Settle();
    const size_t threads = os::LiveSystemThreadCount();
    const size_t pool = PoolBytes();
    ASSERT_EQ(AddMagicPattern(), STATUS_SUCCESS);
    WdiPmParameters pm{};
    pm.EnabledWoLPacketPatterns = WDI_PM_WOL_MAGIC_PACKET;

    if (C().parked != Parked::Nothing) {
        Park();
        if (HasFatalFailure()) return;
    }
    StartRoam();
    if (HasFatalFailure()) return;
    Sleep(C().wakeOnWlan ? &pm : nullptr);
    if (HasFatalFailure()) return;
    os::Clock::AdvanceMs(200);
    ASSERT_EQ(SetPowerState(WDI_DEVICE_STATE_D0, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(host_.Restart(), STATUS_SUCCESS);

    // A parked request ends by itself: answered by the firmware's next
    // answer (a register read's, asked for now), or cancelled once the tool
    // was quiet long enough (which of the two depends on how long the sleep
    // took on the clock); a second completion would reach the verifier.
    if (C().parked == Parked::AnyAnswer) {
        answering_ = tool_->Submit(IOCTL_QVO_PRIVATE, Words({kGetCr}),
                                   Words({kFirmwareOnlyRegister, 0}), 8);
    }
    for (os::io::Request* r : {parked_.get(), answering_.get()}) {
        if (r == nullptr) continue;
        ASSERT_TRUE(AdvanceUntil([&] { return r->Done(); }, 10'000, 10));
        const NTSTATUS status = r->Wait().Status;
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << std::hex << status;
    }
    Settle();

    // The OS picks the link up where the sleep left it: still on the first
    // AP and asked to roam (it roams now), on the second (it keys it), or
    // none (it connects anew).
    size_t roamCompletions = RoamCompletions();
    if (C().roam == Roam::LinkLoss && MlmeCntlPortConnected(port_)) {
        host_.ClearIndications();
        ScanToCompletion(0x5B0);
        if (HasFatalFailure()) return;
        BuildRoam();
        const uint32_t status = RunConnectTask(roam_, kRoamTransaction, {}, OID_WDI_TASK_ROAM,
                                               NDIS_STATUS_WDI_INDICATION_ROAM_COMPLETE);
        roamCompletions = RoamCompletions();
        EXPECT_EQ(status == STATUS_SUCCESS, MlmeCntlPortConnected(port_));
    }
    if (C().roam != Roam::LinkLoss || roamCompletions != 0) {
        EXPECT_EQ(roamCompletions, 1u);
    }
    bool madeAnew = false;
    if (!MlmeCntlPortConnected(port_)) {
        madeAnew = true;  // the connect task starts a fresh record of indications
        ConnectAndKey(0x60);
        if (HasFatalFailure()) return;
    } else if (Joined() == kSecond) {
        KeyWith(kSecond);
        if (HasFatalFailure()) return;
    }
    for (uint32_t round = 1; round <= 2; ++round) {
        Traffic(Joined(), round);
        if (HasFatalFailure()) return;
    }
    // No second completion of the roam task came later.
    EXPECT_EQ(RoamCompletions(), madeAnew ? 0u : roamCompletions);
    EXPECT_EQ(adapter_->PendingIrpCount.load(), 0u);
    Settle();
    EXPECT_EQ(os::LiveSystemThreadCount(), threads);
    EXPECT_LE(PoolBytes(), pool);
    EXPECT_TRUE(verifier.Messages().empty()) << verifier.Messages().front();
}

std::vector<simtest::LinkParam> EveryCaseOnBothGenerations() {
    std::vector<simtest::LinkParam> params;
    for (uint16_t chip : {uint16_t{0x3A43}, uint16_t{0x3A45}}) {
        for (size_t i = 0; i < std::size(kCases); ++i) params.push_back({chip, i});
    }
    return params;
}

INSTANTIATE_TEST_SUITE_P(BothGenerations, SleepDuringRoamE2e,
                         ::testing::ValuesIn(EveryCaseOnBothGenerations()), [](const auto& info) {
                             return simtest::ChipName(info.param.chip) + "_" +
                                    kCases[info.param.variant].name;
                         });

}  // namespace
