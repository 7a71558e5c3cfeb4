// The MLME's 100 ms tick (link quality, roaming hints and the rest of the
// periodic work) runs on after an L0.5 reset of a connected station's
// adapter, on both register generations.
#include <gtest/gtest.h>

#include <atomic>

#include "driver/Common/common.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/platform/ndiscommon/ndiscommonhif_recovery.h"
#include "tests/support/chip_name.h"
#include "tests/support/wpa2_air_fixture.h"

namespace {

constexpr char kSsid[] = "ticklab";
constexpr char kPassphrase[] = "the tick goes on";
constexpr sim::Mac kBssid = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x41};

class RecoveryTick : public simtest::Wpa2AirFixture {
  protected:
    void SetUp() override {
        Wpa2AirFixture::SetUp();
        if (HasFatalFailure()) return;
        ap_ = MakeWpa2Ap(kBssid, kSsid, sim::MakeChannel(sim::AirBand::Band2G4, 6), kPassphrase);
        ASSERT_FALSE(HasFailure());
        MakeSupplicant(kSsid, kPassphrase);
    }
    uint32_t Ticks() { return std::atomic_ref<uint32_t>(adapter_->PeriodicTickCounter).load(); }
    // Ticks counted over a second of virtual time, each step once the control
    // thread had the chance to run what the last one brought.
    uint32_t TicksOverASecond() {
        const uint32_t before = Ticks();
        for (int step = 0; step < 20; ++step) {
            AdvanceUntil([] { return false; }, 50, 10);
            Settle();
        }
        return Ticks() - before;
    }
};

TEST_P(RecoveryTick, TickRunsOnAfterAnL05Reset) {
    ConnectRetryingOnce(kSsid, 7);
    if (HasFatalFailure()) return;
    Handshake();
    if (HasFatalFailure()) return;
    ASSERT_GE(TicksOverASecond(), 5u) << "no tick while connected";

    const uint32_t before = adapter_->L05Count.load();
    ASSERT_EQ(ZQEnqueueErrorRecovery(adapter_, RECOVERY_TYPE_FW_ERROR), STATUS_SUCCESS);
    ASSERT_TRUE(AdvanceUntil(
        [&] { return adapter_->L05Count.load() > before && adapter_->HwRecoveryState.load() == 0; },
        5'000, 2));
    // The station still counts as connected until the OS roams.
    ASSERT_TRUE(MlmeCntlPortConnected(port_));
    EXPECT_GE(TicksOverASecond(), 5u) << "the tick stopped with the reset";
}

INSTANTIATE_TEST_SUITE_P(Chips, RecoveryTick, ::testing::Values(0x3A41, 0x3A45),
                         [](const auto& info) { return ChipIdName(info.param); });

}  // namespace
