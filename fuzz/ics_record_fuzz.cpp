// Arbitrary bytes as the payload of an ICS record: the length word inside
// comes from the firmware and must never take the copy past the payload.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "driver/platform/ndiscommon/ndiscommon_ctrl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1280) size = 1280;
    std::vector<uint8_t> payload(data, data + size);
    std::vector<uint8_t> out(size + ICS_RECORD_HEAD_SIZE + 1);
    uint32_t written = 0;
    if (BuildIcsRecord(payload.data(), static_cast<uint32_t>(payload.size()), out.data(),
                       static_cast<uint32_t>(out.size()), &written)) {
        if (written > out.size() || written < ICS_RECORD_HEAD_SIZE + 2) __builtin_trap();
    }
    return 0;
}
