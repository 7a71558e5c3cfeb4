// Busy stalls and sleeps. With the virtual clock both advance the clock by
// their length instead of spending real time.
#pragma once
#include <cstdint>

namespace os {

// Allowed at any IRQL.
void StallMicroseconds(uint32_t microseconds);
// PASSIVE_LEVEL only; a sleep at a raised IRQL is a verifier error.
void SleepMicroseconds(uint32_t microseconds);

}  // namespace os
