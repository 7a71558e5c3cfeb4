// The OS's Hotspot 2.0 indication element, arbitrary bytes and stored
// length: the association request's indication read from it is always a
// whole element of 7 or 9 bytes with the right OUI, and nothing is read
// past the stored element.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "driver/Common/mlme/mlmeassoc_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto port = std::make_unique<PortContext>();
    if (size < 1) return 0;
    port->HotspotIePresent = data[0] & 1;
    const size_t n = std::min<size_t>(size - 1, HOTSPOT_IE_MAX);
    std::memset(port->HotspotIe, 0, sizeof(port->HotspotIe));
    std::memcpy(port->HotspotIe, data + 1, n);
    port->HotspotIeLength = static_cast<uint8_t>(n);
    uint8_t out[9];
    const uint32_t length = MlmeAssocBuildHotspotElement(port.get(), out);
    if (length != 7 && length != 9) std::abort();
    if (out[0] != 221 || out[1] != length - 2) std::abort();
    if (out[2] != 0x50 || out[3] != 0x6F || out[4] != 0x9A || out[5] != 0x10) std::abort();
    if ((length == 9) != ((out[6] & 0x06) != 0)) std::abort();
    return 0;
}
