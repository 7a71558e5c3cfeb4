// Arbitrary bytes as the elements of a group owner's beacon as its client
// reads them: the notice of absence, Group Info and channel-switch
// elements. A refused beacon leaves the view empty; an accepted one names
// only channels that exist and a NoA schedule read within its attribute.
#include <cstddef>
#include <cstdint>
#include <span>

#include "driver/Common/p2p/p2p_noa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    P2pOwnerBeaconView v;
    const bool ok = PeerP2pBeaconSanity(std::span<const uint8_t>(data, size), &v);
    if (!ok && (v.hasP2p || v.hasNoa || v.switchChannel != 0)) __builtin_trap();
    if (ok && v.switchChannel > 196) __builtin_trap();
    if (ok && v.hasNoa && !v.hasP2p) __builtin_trap();
    P2pNoaSchedule s;
    bool descriptor = false;
    if (P2pReadNoaAttribute(std::span<const uint8_t>(data, size), &s, &descriptor) &&
        descriptor != (size > 2)) {
        __builtin_trap();
    }
    return 0;
}
