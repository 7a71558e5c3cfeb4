// Arbitrary bytes as the frames the simulated firmware's block-ack agent
// reads from the air: the parser never reads past the frame, and whatever
// it accepts is built back into a frame that reads the same.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sim/firmware/block_ack.h"

namespace {

bool Same(const sim::fw::BaAction& a, const sim::fw::BaAction& b) {
    if (a.action != b.action || a.receiver != b.receiver || a.transmitter != b.transmitter ||
        a.bssid != b.bssid) {
        return false;
    }
    switch (a.action) {
        case sim::fw::kAddBaRequest:
            return a.dialogToken == b.dialogToken && a.parameters == b.parameters &&
                   a.timeout == b.timeout && a.startSequence == b.startSequence;
        case sim::fw::kAddBaResponse:
            return a.dialogToken == b.dialogToken && a.status == b.status &&
                   a.parameters == b.parameters && a.timeout == b.timeout;
        default:
            return a.delbaParameters == b.delbaParameters && a.reason == b.reason;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> frame(data, data + size);  // exactly the bytes given
    const auto parsed = sim::fw::ParseBaAction(frame);
    if (!parsed.has_value()) return 0;
    if (parsed->Tid() > 15) __builtin_trap();
    const auto again = sim::fw::ParseBaAction(sim::fw::BuildBaAction(*parsed));
    if (!again.has_value() || !Same(*parsed, *again)) __builtin_trap();
    return 0;
}
