// The wake-up word that the stand-in's DPC processors, interrupt delivery
// and the simulated device's engine sleep on.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "os/kernel/wake_word.h"

namespace {

// One side of a hand-over: a turn number under a mutex.
struct Side {
    std::mutex m;
    os::WakeWord wake;
    int turn = 0;

    void Give(int n) {
        {
            std::lock_guard lock(m);
            turn = n;
        }
        wake.Ring();
    }
    void Await(int n) {
        std::unique_lock lock(m);
        wake.Wait(lock, [&] { return turn >= n; });
    }
};

// A ring that lands between the waiter's look at its state and its sleep is
// the one a wrong order loses; thousands of hand-overs back and forth give it
// every chance. A lost one hangs the test.
TEST(WakeWord, ThousandsOfHandOversBetweenTwoThreadsLoseNoWakeUp) {
    constexpr int kTurns = 20000;
    Side ping;
    Side pong;
    std::thread other([&] {
        for (int n = 1; n <= kTurns; ++n) {
            ping.Await(n);
            pong.Give(n);
        }
    });
    for (int n = 1; n <= kTurns; ++n) {
        ping.Give(n);
        pong.Await(n);
    }
    other.join();
    EXPECT_EQ(pong.turn, kTurns);
}

TEST(WakeWord, OneRingWakesEveryThreadAsleepOnTheWord) {
    Side side;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            side.Await(1);
            woken.fetch_add(1);
        });
    }
    side.Give(1);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 4);
}

}  // namespace
