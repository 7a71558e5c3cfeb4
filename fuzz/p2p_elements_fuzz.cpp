// Arbitrary bytes as the elements of a received Wi-Fi Direct frame: the P2P
// attribute reader (normal and long form, several elements, Group Info) and
// the WSC element reader over the same bytes. The first byte picks whether
// the device name is wanted.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "driver/Common/p2p/p2p_ie.h"
#include "driver/Common/p2p/p2p_wsc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::span<const uint8_t> elements(data + 1, size - 1);
    static P2pParsedAttributes parsed;
    parsed = P2pParsedAttributes{};
    P2pParseSubElmt(nullptr, elements, data[0] & 1, &parsed);
    WscParsed wsc{};
    P2PParseWPSIE(elements, &wsc);
    P2pParseGroupInfoAttribute(elements, &parsed);
    // Every length the readers report stays inside its field.
    if (parsed.DeviceNameLength > sizeof(parsed.DeviceName) ||
        parsed.GroupSsidLength > sizeof(parsed.GroupSsid) ||
        parsed.NumSecondaryDevTypes > 4 || parsed.GroupClientCount > P2P_GROUP_INFO_CLIENTS_MAX ||
        wsc.DeviceNameLength > sizeof(wsc.DeviceName) ||
        wsc.RequestedTypeCount > WSC_REQUESTED_TYPES_MAX) {
        __builtin_trap();
    }
    return 0;
}
