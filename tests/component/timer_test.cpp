// Named timers on the virtual clock.
#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/adapter_fixture.h"

namespace {

// Drives one platform timer per test on a virtual clock, so expiry happens only when a test
// advances time and no test really waits. The fixture creates the timer on port 0 with a callback
// that counts its runs in a global and, if asked, arms the timer again. Tests then read that count
// beside the timer's own flags, the adapter's timer count and the number of armed OS timers.
// Teardown releases the timer and expects both counts back at zero.
std::atomic<int> gFired{0};
// Milliseconds for the callback's next arm; 0 leaves the timer one-shot.
std::atomic<int> gRearmPeriod{0};

void CountFire(void*, PortContext* port, PlatformTimer* timer, void*) {
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    gFired.fetch_add(1);
    if (gRearmPeriod.load() != 0) PlatformArmTimer(port, timer, gRearmPeriod.load());
}

class Timers : public AdapterFixture {
protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        CreatePort0();
        // The globals outlive each fixture object, so a count or period left by an earlier test
        // would leak into this one.
        gFired = 0;
        gRearmPeriod = 0;
        PlatformCreateTimer(port0_, &timer_, CountFire, 0, "MlmePeriodicExecTimer");
    }
    void TearDown() override {
        // Also runs after a test that already released the timer, so a repeated release must not
        // lower TimerCount again.
        PlatformReleaseTimer(&timer_);
        EXPECT_EQ(adapter_->TimerCount.load(), 0);
        EXPECT_EQ(os::ArmedTimerCount(), 0u);
        AdapterFixture::TearDown();
    }
    PlatformTimer timer_;
};

}  // namespace

TEST_F(Timers, OneShotFiresOnceAfterItsTime) {
    EXPECT_EQ(timer_.Created, 1);
    EXPECT_EQ(adapter_->TimerCount.load(), 1);
    PlatformArmTimer(port0_, &timer_, 100);
    EXPECT_EQ(timer_.Pending.load(), 1);
    os::Clock::AdvanceMs(99);
    EXPECT_EQ(gFired.load(), 0);
    os::Clock::AdvanceMs(1);
    EXPECT_EQ(gFired.load(), 1);
    EXPECT_EQ(timer_.Pending.load(), 0);
    os::Clock::AdvanceMs(1000);
    EXPECT_EQ(gFired.load(), 1);
}

TEST_F(Timers, RearmedByItsCallbackFiresEveryPeriod) {
    gRearmPeriod = 100;
    PlatformArmTimer(port0_, &timer_, 100);
    os::Clock::AdvanceMs(1000);
    EXPECT_EQ(gFired.load(), 10);
    // The tenth run, at 1000 ms, has already armed the timer for 1100 ms. Clearing the period does
    // not undo that arm, so the cancel still finds it pending.
    gRearmPeriod = 0;
    uint8_t cancelled = 0;
    PlatformCancelTimer(&timer_, &cancelled);
    EXPECT_EQ(cancelled, 1);
    os::Clock::AdvanceMs(1000);
    EXPECT_EQ(gFired.load(), 10);
}

TEST_F(Timers, CancelReportsOnlyForAPendingTimer) {
    // 7 is neither 0 nor 1, so any write by the cancel would show.
    uint8_t cancelled = 7;
    PlatformCancelTimer(&timer_, &cancelled);  // not pending: untouched
    EXPECT_EQ(cancelled, 7);
    PlatformArmTimer(port0_, &timer_, 100);
    cancelled = 0;
    PlatformCancelTimer(&timer_, &cancelled);
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(timer_.Pending.load(), 0);
    os::Clock::AdvanceMs(200);
    EXPECT_EQ(gFired.load(), 0);
}

TEST_F(Timers, ArmedDuringHaltNeverFires) {
    SetAdapterFlagLocked(adapter_, AF_HALTING, "test");
    PlatformArmTimer(port0_, &timer_, 100);
    EXPECT_EQ(timer_.Pending.load(), 0);
    EXPECT_EQ(os::ArmedTimerCount(), 0u);
    os::Clock::AdvanceMs(500);
    EXPECT_EQ(gFired.load(), 0);
}

TEST_F(Timers, FiringDuringSurpriseRemovalRunsNothing) {
    PlatformArmTimer(port0_, &timer_, 100);
    // Set after arming, so the expiry still happens: it clears Pending but skips the callback.
    SetAdapterFlagLocked(adapter_, AF_SURPRISE_REMOVED, "test");
    os::Clock::AdvanceMs(100);
    EXPECT_EQ(gFired.load(), 0);
    EXPECT_EQ(timer_.Pending.load(), 0);
}

TEST_F(Timers, ReleaseDisarmsAndRefusesLaterArms) {
    PlatformArmTimer(port0_, &timer_, 100);
    EXPECT_EQ(os::ArmedTimerCount(), 1u);
    PlatformReleaseTimer(&timer_);
    EXPECT_EQ(os::ArmedTimerCount(), 0u);
    EXPECT_EQ(timer_.Released, 1);
    EXPECT_EQ(timer_.Created, 0);
    EXPECT_EQ(adapter_->TimerCount.load(), 0);
    PlatformArmTimer(port0_, &timer_, 100);
    os::Clock::AdvanceMs(200);
    EXPECT_EQ(gFired.load(), 0);
    PlatformReleaseTimer(&timer_);  // a second release is only traced
}

TEST_F(Timers, CreateTwiceKeepsTheFirstAndFailedCreateLeavesItUncreated) {
    PlatformCreateTimer(port0_, &timer_, CountFire, 0, "Other");
    EXPECT_STREQ(timer_.Name, "MlmePeriodicExecTimer");
    EXPECT_EQ(adapter_->TimerCount.load(), 1);

    PlatformTimer failing;
    os::FailTag(os::PoolTag("0MZQ"));
    PlatformCreateTimer(port0_, &failing, CountFire, 0, "ATimerWithAVeryLongNameThatIsCutShortAtThirtyNine");
    os::ClearPoolFaults();
    EXPECT_EQ(failing.Created, 0);
    // The 49-character name is cut to 39 and stored even though the create failed.
    EXPECT_EQ(std::string(failing.Name).size(), 39u);
    PlatformArmTimer(port0_, &failing, 10);
    os::Clock::AdvanceMs(20);
    EXPECT_EQ(gFired.load(), 0);
}
