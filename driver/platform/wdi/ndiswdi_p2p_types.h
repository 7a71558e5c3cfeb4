// The Wi-Fi Direct settings the OS gives a port.
#pragma once
#include <cstdint>

// Discovery states the listen-state property leaves behind.
inline constexpr uint32_t P2P_ENABLE_LISTEN_ONLY = 1;
inline constexpr uint32_t P2P_IDLE = 2;

// How long each listen phase the property starts lasts.
inline constexpr uint32_t P2P_LISTEN_DURATION_MS = 4000;

struct P2pSettingsPortRegion {
    // 1 while the OS wants the device to listen; read by the scan task,
    // which leaves a listening device alone on its listen channel.
    uint8_t P2pListenWanted = 0;
    uint32_t P2pLastDiscoveryState = 0;
    uint32_t P2pListenCounter = 0;
    uint32_t WdiListenState = 0;  // as the OS last set it
};
