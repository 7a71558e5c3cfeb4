// Arbitrary bytes as the firmware's wake-on-WLAN events: the wake-reason
// event (its legacy header, then the code) and the older single-purpose
// events, then a received frame's descriptor and body as the first frame
// after a wake. The first byte picks the chip generation.
#include <cstddef>
#include <cstdint>
#include <span>

#include "driver/Common/mlme/mlme_wow.h"
#include "driver/Common/recv_wow.h"
#include "fuzz/fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzDriver* driver = new FuzzDriver;
    AdapterContext* adapter = driver->adapter;
    if (size < 1) return 0;
    const bool newer = (data[0] & 1) != 0;
    adapter->WowWakeEventFlags = (data[0] >> 1) & 1;
    const std::span<const uint8_t> rest(data + 1, size - 1);
    ProcessWoWWakeReasonEvent(adapter, rest);
    if (rest.size() > 4 && (rest[4] == 0x1B || rest[4] == 0x71 || rest[4] == 0x72)) {
        // Only the reason: the link-lost post needs the control thread.
        uint32_t reason = 0;
        WowReasonOfFirmwareCode(rest[4], &reason);
    }
    const size_t split = rest.empty() ? 0 : rest[0] % (rest.size() + 1);
    WoWLANCheckWakeFrame(adapter, rest.first(split), newer, rest.subspan(split));
    // The indication the check may have sent leaves nothing pending.
    adapter->WowWakePending.store(0);
    return 0;
}
