// A shared radio comes through an L0.5 reset taken while one of its links is
// away. A group owner beacons on channel 149 beside the station port's WPA2
// link on channel 36; the firmware alternates the radio. The reset makes the
// firmware forget its two-channel schedule, so nothing would ever report
// the away link present again: after it, no link is marked away, the
// OS's frames held for the away link each complete once, and the owner
// beacons on its channel. Once the OS has the station connected again the
// schedule runs again and data flows on both links.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/Common/mlme/mlme_mcc.h"
#include "driver/Common/common.h"
#include "driver/platform/ndiscommon/ndiscommonhif_recovery.h"
#include "sim/firmware/firmware_mcc.h"
#include "tests/support/chip_name.h"
#include "tests/support/softap_world.h"

namespace {

using namespace os::wdi;
using simtest::kEtherTypeTest;

constexpr char kSsid[] = "mcclab";
constexpr char kPassphrase[] = "two channels one radio";
constexpr sim::Mac kApBssid = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x31};
constexpr sim::Mac kServer = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x99};
constexpr uint8_t kGoChannel = 149;
constexpr uint16_t kGoFrequency = 5745;

std::vector<uint8_t> Payload(uint32_t i, size_t n) { return simtest::TestPayload(i, n); }

enum class Away { Station, Owner };

class MccRecovery : public simtest::SoftApWorld<uint16_t> {
  protected:
    void SetUp() override {
        SoftApWorld::SetUp();
        if (HasFatalFailure()) return;
        ap_ = MakeWpa2Ap(Bss(kApBssid, kSsid, sim::ApSecurity::Wpa2Psk), kPassphrase);
        ASSERT_FALSE(HasFailure());
        MakeSupplicant(kSsid, kPassphrase);
    }

    // The port's away mark, read under its channel-wait lock.
    static uint8_t AbsentMark(PortContext* port) {
        NdisAcquireSpinLock(&port->DataLocks[0]);
        const uint8_t absent = port->BssAbsent;
        NdisReleaseSpinLock(&port->DataLocks[0]);
        return absent;
    }
    void ConnectStation() {
        ConnectRetryingOnce(kSsid, 7);
        if (HasFatalFailure()) return;
        Handshake();
    }
    bool SharedRadioRuns() {
        return AdvanceUntil(
            [&] { return adapter_->MccActive.load() != 0 && slot_->Fw().Mcc().Running(); }, 2'000);
    }

    void ResetWhileAway(Away away) {
        ApStartSettings s;
        s.ssid = "qvo-direct";
        s.beaconPeriodTu = 100;
        s.channel = kGoChannel;
        s.band = 2;
        ASSERT_EQ(StartAp(s), STATUS_SUCCESS);
        ConnectStation();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(SharedRadioRuns()) << "the radio is never shared";

        PortContext* awayPort = away == Away::Station ? port_ : go_;
        ASSERT_TRUE(AdvanceUntil([&] { return AbsentMark(awayPort) != 0; }, 1'000))
            << "the link is never away";
        // The OS's frames for the station, held while its channel is away.
        std::vector<NET_BUFFER_LIST*> held;
        for (uint32_t i = 0; i < 6; ++i) {
            held.push_back(Msdu(kServer, kEtherTypeTest, Payload(900 + i, 100), 0));
            tx_->Queue(0, held.back());
        }
        tx_->Notify(0);
        // The reset begins while the link is away: the clock stands still
        // until the control thread has started it.
        const uint32_t before = adapter_->L05Count.load();
        ASSERT_EQ(ZQEnqueueErrorRecovery(adapter_, RECOVERY_TYPE_FW_ERROR), STATUS_SUCCESS);
        ASSERT_TRUE(simtest::WaitFor([&] {
            return adapter_->RecoveryInProgress.load() != 0 || adapter_->L05Count.load() > before;
        }));
        ASSERT_TRUE(AdvanceUntil(
            [&] {
                return adapter_->L05Count.load() > before && adapter_->HwRecoveryState.load() == 0;
            },
            5'000, 2))
            << "no L0.5 reset";

        // Nothing is marked away any more, and the held frames came out.
        EXPECT_EQ(AbsentMark(port_), 0);
        EXPECT_EQ(AbsentMark(go_), 0);
        EXPECT_EQ(port_->Absent.load(), 0);
        EXPECT_EQ(go_->Absent.load(), 0);
        EXPECT_TRUE(AdvanceUntil(
            [&] {
                tx_->Notify(0);
                return std::all_of(held.begin(), held.end(),
                                   [&](NET_BUFFER_LIST* f) { return tx_->Completions(f) != 0; });
            },
            1'000))
            << "frames held for the away link never completed";
        EXPECT_EQ(tx_->DoubleCompletions(), 0u);
        // The owner beacons on its own channel.
        const size_t beacons = Beacons().size();
        AdvanceUntil([] { return false; }, 500);
        const auto after = Beacons();
        EXPECT_GE(after.size(), beacons + 3) << "the owner stays silent";
        for (size_t i = beacons; i < after.size(); ++i) {
            EXPECT_EQ(after[i].channel.centerMhz, kGoFrequency);
        }

        // The OS connects the station again: the radio is shared again and
        // the station's data flows.
        DisconnectStation(kApBssid);
        if (HasFatalFailure()) return;
        MakeSupplicant(kSsid, kPassphrase);
        ConnectStation();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(SharedRadioRuns()) << "the schedule never came back";
        const size_t heard = ap_->Rsn()->ReceivedData().size();
        std::vector<NET_BUFFER_LIST*> frames;
        for (uint32_t i = 0; i < 20; ++i) {
            frames.push_back(Msdu(kServer, kEtherTypeTest, Payload(1000 + i, 300), 0));
        }
        for (NET_BUFFER_LIST* f : frames) tx_->Queue(0, f);
        ASSERT_TRUE(AdvanceUntil(
            [&] {
                tx_->Notify(0);
                return std::all_of(frames.begin(), frames.end(),
                                   [&](NET_BUFFER_LIST* f) { return tx_->Completions(f) != 0; });
            },
            5'000));
        ASSERT_TRUE(AdvanceUntil(
            [&] { return ap_->Rsn()->ReceivedData().size() >= heard + frames.size(); }, 2'000));
        const auto up = ap_->Rsn()->ReceivedData();
        for (uint32_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(up[heard + i].payload, Payload(1000 + i, 300)) << i;
        }
        EXPECT_EQ(tx_->DoubleCompletions(), 0u);
        ASSERT_EQ(StopAp(), STATUS_SUCCESS);
    }
};

TEST_P(MccRecovery, L05ResetWhileTheStationLinkIsAwayLeavesNoLinkHeld) {
    ResetWhileAway(Away::Station);
}
TEST_P(MccRecovery, L05ResetWhileTheOwnerIsAwayLeavesNoLinkHeld) { ResetWhileAway(Away::Owner); }

INSTANTIATE_TEST_SUITE_P(Chips, MccRecovery, ::testing::Values(0x3A41, 0x3A45),
                         [](const auto& info) { return ChipIdName(info.param); });

}  // namespace
