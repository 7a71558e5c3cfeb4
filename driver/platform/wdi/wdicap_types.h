// The adapter's capability record, built once at open and answered to every
// capability query.
#pragma once
#include <cstdint>

#include "os/wdi/tlv.h"

inline constexpr uint32_t WDI_FIRMWARE_VERSION_BUFFER = 16;
inline constexpr uint32_t WDI_FIRMWARE_VERSION_LENGTH = 15;
inline constexpr uint32_t WDI_P2P_INTERFACE_ADDRESS_COUNT = 4;
inline constexpr uint32_t WDI_P2P_INTERFACE_ADDRESSES_REPORTED = 3;
inline constexpr uint32_t WDI_ADAPTER_CONFIGURATION_SIZE = 80;

struct WdiCapRegion {
    os::wdi::WdiAdapterCapabilities Capabilities{};
    uint8_t CapabilitiesBuilt = 0;
    char FirmwareVersionText[WDI_FIRMWARE_VERSION_BUFFER] = {};
    uint8_t P2pDeviceAddress[6] = {};
    // The interface addresses of Wi-Fi Direct roles (derived address
    // numbers 3 to 6).
    os::wdi::WdiMacAddress P2pInterfaceAddresses[WDI_P2P_INTERFACE_ADDRESS_COUNT] = {};
    // The configuration the OS set (its record as it came, defaults filled
    // in) and the flag its last byte raises.
    uint8_t AdapterConfiguration[WDI_ADAPTER_CONFIGURATION_SIZE] = {};
    uint8_t AdapterConfigurationFlag = 0;
};
