#include "os/kernel/delay.h"

#include <chrono>
#include <thread>

#include "os/kernel/clock.h"
#include "os/kernel/irql.h"
#include "os/kernel/verifier.h"

namespace os {
namespace {

// A virtual stall or sleep costs no real time. A loop that polls for another
// thread's progress would otherwise spend its whole budget before that
// thread is scheduled (on a machine with fewer cores than busy threads), so
// the caller gives up its processor once per delay, as a real delay would.
void YieldToOthers() { std::this_thread::yield(); }

}  // namespace

void StallMicroseconds(uint32_t microseconds) {
    if (Clock::IsVirtual()) {
        Clock::Advance(static_cast<int64_t>(microseconds) * 10);
        YieldToOthers();
        return;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    while (std::chrono::steady_clock::now() < end) {
    }
}

void SleepMicroseconds(uint32_t microseconds) {
    if (CurrentIrql() > PASSIVE_LEVEL) {
        VerifierFail("sleep of %u us at IRQL %u", microseconds, CurrentIrql());
        return;
    }
    if (Clock::IsVirtual()) {
        Clock::Advance(static_cast<int64_t>(microseconds) * 10);
        YieldToOthers();
        return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

}  // namespace os
