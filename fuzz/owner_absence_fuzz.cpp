// Arbitrary bytes as a beacon the simulated firmware hears from the group
// owner its client is connected to: the reader of the owner's notice of
// absence may refuse it, but never reads past the frame, and a schedule it
// takes starts within 2^31 µs of the time it was heard (once the clock is
// past its first 2^32 µs).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sim/firmware/owner_absence.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    uint64_t now = 0;
    for (int i = 0; i < 8; ++i) now = now << 8 | data[i];
    now &= 0x00FFFFFFFFFFFFFFull;
    const auto noa = sim::fw::ReadOwnerAbsence(std::span<const uint8_t>(data + 8, size - 8), now);
    if (noa.has_value()) {
        const uint64_t gap = noa->startUs > now ? noa->startUs - now : now - noa->startUs;
        // Before the clock's first 2^32 µs no earlier wrap exists to choose.
        if (gap > 0x80000000ull && now >= 0x100000000ull) std::abort();
        (void)sim::OwnerAbsentAt(*noa, now);
        (void)sim::OwnerPresentFrom(*noa, now);
    }
    return 0;
}
