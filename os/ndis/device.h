// NDIS's registration of a miniport's own device object (the one a private
// tool opens): names, a dispatch table, a reserved extension and a default
// security descriptor, over the stand-in I/O manager.
#pragma once
#include <cstdint>

#include "os/kernel/io.h"
#include "os/ndis/ndis.h"

inline constexpr uint8_t NDIS_OBJECT_TYPE_DEVICE_OBJECT_ATTRIBUTES = 0x85;
inline constexpr uint8_t NDIS_DEVICE_OBJECT_ATTRIBUTES_REVISION_1 = 1;
inline constexpr uint16_t NDIS_SIZEOF_DEVICE_OBJECT_ATTRIBUTES_REVISION_1 = 0x38;

struct NDIS_DEVICE_OBJECT_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header{};
    const char16_t* DeviceName = nullptr;
    const char16_t* SymbolicName = nullptr;
    DRIVER_DISPATCH* MajorFunctions = nullptr;  // IRP_MJ_MAXIMUM_FUNCTION + 1 entries
    uint32_t ExtensionSize = 0;
    const os::SecurityDescriptor* DefaultSecurityDescriptor = nullptr;
    const void* DeviceClassGuid = nullptr;
};

// Registers the device and its link. A header of another type, revision or
// size, or a missing name or dispatch table, is refused with
// STATUS_INVALID_PARAMETER; a taken name with STATUS_OBJECT_NAME_COLLISION.
// Without a descriptor only the system may open the device.
NDIS_STATUS NdisRegisterDeviceEx(NDIS_HANDLE driverHandle,
                                 const NDIS_DEVICE_OBJECT_ATTRIBUTES* attributes,
                                 DEVICE_OBJECT** deviceObject, NDIS_HANDLE* deviceHandle);
// Removes the device and its link; returns once no call into the driver's
// routines is under way.
void NdisDeregisterDeviceEx(NDIS_HANDLE deviceHandle);
void* NdisGetDeviceReservedExtension(DEVICE_OBJECT* deviceObject);
