// The wake-up of a thread that waits for state kept under its own mutex: a
// queue of DPCs, pending interrupts, a device's doorbell.
//
// A condition variable costs each hand-over an extra system call: the woken
// thread takes the mutex back marked as contended, so its next unlock makes a
// futex wake-up call whether or not anybody waits, on the way from the wake-up
// to the work. Here the waiter sleeps on a sequence word outside the mutex and
// takes the mutex back as an ordinary lock: a hand-over costs the waker's
// wake-up call and the waiter's sleep, and a ring nobody sleeps for costs no
// system call at all.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

namespace os {

class WakeWord {
public:
    WakeWord() = default;
    WakeWord(const WakeWord&) = delete;
    WakeWord& operator=(const WakeWord&) = delete;

    // Waits until pred holds; lock is held on entry and on return and pred is
    // only ever evaluated under it.
    template <typename Pred>
    void Wait(std::unique_lock<std::mutex>& lock, Pred pred) {
        while (!pred()) {
            // Read under the lock: a change of the state after the check
            // above is rung after it, so the word has moved on by then.
            const uint32_t seen = sequence_.load(std::memory_order_seq_cst);
            lock.unlock();
            Sleep(seen);
            lock.lock();
        }
    }

    // After a change of the state, with or without the lock held: wakes
    // every thread asleep in Wait.
    void Ring();

private:
    void Sleep(uint32_t seen);

    std::atomic<uint32_t> sequence_{0};
    std::atomic<uint32_t> sleepers_{0};
};

}  // namespace os
