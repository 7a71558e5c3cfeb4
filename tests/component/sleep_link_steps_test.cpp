// The way to a low-power state waits for a disconnect and a link down that
// another thread has started on the port, 30 ms at a time and at most
// 600 ms for each, so that the sleep never cuts one in half; a wait that
// runs out ends the check.
#include <gtest/gtest.h>

#include "driver/Common/mlme/mlme_link_types.h"
#include "driver/Common/mlme/mlme_types.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI_power.h"
#include "os/kernel/clock.h"
#include "tests/support/adapter_fixture.h"

namespace {

class SleepLinkSteps : public AdapterFixture {};

TEST_F(SleepLinkSteps, WaitsForAStartedDisconnectAndLinkDownAtMost600msEach) {
    CreatePort0();
    constexpr uint32_t kDiscStarted = LINK_EVENT_DISCONNECT_REQUESTED;
    constexpr uint32_t kDiscDone = LINK_EVENT_DISCONNECT_DONE;
    constexpr uint32_t kDownStarted = LINK_EVENT_LINK_DOWN_STARTED;
    constexpr uint32_t kDownDone = LINK_EVENT_LINK_DOWN_FINISHED;
    struct Case {
        const char* name;
        uint32_t bits;
        int64_t waitedMs;
    };
    const Case cases[] = {
        {"nothing under way", 0, 0},
        {"disconnect finished", kDiscStarted | kDiscDone, 0},
        {"link down finished", kDownStarted | kDownDone, 0},
        {"disconnect under way", kDiscStarted, 600},
        // A disconnect that never finishes ends the check: the link down is
        // not waited for as well.
        {"disconnect and link down under way", kDiscStarted | kDownStarted, 600},
        {"link down under way", kDiscStarted | kDiscDone | kDownStarted, 600},
    };
    for (const Case& c : cases) {
        port0_->LinkEventBits.store(c.bits);
        const int64_t start = os::Clock::SystemTime();
        ConnectStatusChk(adapter_, port0_);
        EXPECT_EQ((os::Clock::SystemTime() - start) / os::Clock::kTicksPerMs, c.waitedMs) << c.name;
    }
    ConnectStatusChk(adapter_, nullptr);
}

}  // namespace
