// Arbitrary bytes as a transmit-done report: the parser must stay inside
// the bytes it was given whatever the byte count, version and entry count
// say, and never yield more ids than the entries allow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "driver/platform/ndiscommon/n6pcitrx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the largest entry count the chip allows.
    const uint32_t maxEntries = data[0] % 2 == 0 ? 958 : (data[0] >> 1) * 32u + 26;
    const std::span<const uint8_t> report(data + 1, size - 1);
    MsduReportWalk walk;
    size_t ids = 0;
    uint32_t lastEntry = 0;
    const bool ok = ParseMsduReport(report, maxEntries, &walk, [&](uint32_t entry, uint16_t id) {
        // Versions 3 and 5 carry 15-bit ids; versions 0 and 1 whole 16-bit ones.
        if (entry >= walk.Entries || entry < lastEntry) abort();
        if ((walk.Version == 3 || walk.Version == 5) && id > 0x7FFF) abort();
        lastEntry = entry;
        ++ids;
    });
    if (ok && ids > 2 * size_t{walk.Entries}) abort();
    if (!ok && ids != 0 && walk.Version != 0 && walk.Version != 1 && walk.Version != 3 &&
        walk.Version != 5) {
        abort();
    }
    return 0;
}
