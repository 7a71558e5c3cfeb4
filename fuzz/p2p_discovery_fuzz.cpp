// Arbitrary bytes as a frame a Wi-Fi Direct device hears: as a beacon or
// probe response its elements are collected (WSC elements and the P2P
// elements merged into one long element) into a buffer whose size the
// first byte picks, and as a probe request it is validated with its P2P
// attributes and WSC element copied out; the simulated device reads the
// same bytes. Nothing may be read or written past the frame or a buffer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "driver/Common/p2p/p2p_disco.h"
#include "driver/Common/p2p/p2p_ie.h"
#include "driver/Common/p2p/p2p_probe.h"
#include "sim/air/mgmt_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::span<const uint8_t> frame(data + 1, size - 1);
    // Buffers sized exactly, so that the sanitizer sees any overrun.
    std::vector<uint8_t> buffer(static_cast<size_t>(data[0]) * 8 + 1);
    uint8_t transmitter[6];
    uint8_t ssid[32];
    uint8_t ssidLength = 0;
    uint32_t length = 0;
    const uint8_t p2p = PeerP2pScanRspSanity(nullptr, nullptr, frame, transmitter, ssid,
                                             &ssidLength, &length, buffer);
    if (length > buffer.size() || ssidLength > sizeof ssid) __builtin_trap();
    if (p2p != 0) {
        static P2pParsedAttributes parsed;
        parsed = P2pParsedAttributes{};
        P2pParseSubElmt(nullptr, std::span<const uint8_t>(buffer.data(), length), 1, &parsed);
    }
    std::vector<uint8_t> attributes(buffer.size());
    std::vector<uint8_t> wsc(buffer.size() / 2 + 1);
    uint32_t p2pLength = 0;
    uint32_t wscLength = 0;
    PeerP2pProbeReqSanity(nullptr, nullptr, frame, transmitter, ssid, &ssidLength, &p2pLength,
                          attributes, &wscLength, wsc);
    if (p2pLength > attributes.size() || wscLength > wsc.size() || ssidLength > sizeof ssid) {
        __builtin_trap();
    }
    if (const auto m = sim::ReadMgmt(frame)) sim::FindElement(m->body, 221);
    return 0;
}
