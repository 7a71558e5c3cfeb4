#include "os/kernel/delay.h"

#include <chrono>
#include <thread>

#include "os/kernel/clock.h"
#include "os/kernel/irql.h"
#include "os/kernel/verifier.h"

namespace os {

void StallMicroseconds(uint32_t microseconds) {
    if (Clock::IsVirtual()) {
        Clock::Advance(static_cast<int64_t>(microseconds) * 10);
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
        return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

}  // namespace os
