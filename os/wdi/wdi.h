// The WDI miniport registration interface between the OS's WDI layer and a
// driver: the characteristics a driver registers, the parameters and
// attributes exchanged when the OS allocates an adapter.
#pragma once
#include <cstdint>

#include "os/ndis/ndis.h"

namespace os::wdi {

struct DriverObject;

inline constexpr uint32_t kNdisInterfacePciBus = 5;
inline constexpr uint8_t kRegistrationAttributesType = 0x9E;

struct MiniportAdapterRegistrationAttributes {
    NDIS_OBJECT_HEADER Header{};
    void* MiniportAdapterContext = nullptr;
    uint32_t AttributeFlags = 0;
    uint32_t CheckForHangTimeInSeconds = 0;
    uint32_t InterfaceType = 0;
};

// What the OS hands over when it asks for a new adapter.
struct WdiInitParameters {
    uint32_t WdiVersion = 0;
    void* OsContext = nullptr;
    void (*OpenAdapterComplete)(void* osContext, NDIS_STATUS status) = nullptr;
    void (*CloseAdapterComplete)(void* osContext, NDIS_STATUS status) = nullptr;
};

struct WdiMiniportCharacteristics {
    uint32_t WdiVersion = 0;
    NDIS_STATUS (*AllocateAdapter)(NDIS_HANDLE miniportAdapterHandle,
                                   const WdiInitParameters* params,
                                   MiniportAdapterRegistrationAttributes* attributes) = nullptr;
    void (*FreeAdapter)(void* miniportAdapterContext) = nullptr;
    NDIS_STATUS (*OpenAdapter)(void* miniportAdapterContext) = nullptr;
    void (*CloseAdapter)(void* miniportAdapterContext) = nullptr;
};

struct MiniportDriverCharacteristics {
    uint8_t MajorNdisVersion = 0;
    uint8_t MinorNdisVersion = 0;
    uint8_t MajorDriverVersion = 0;
    uint8_t MinorDriverVersion = 0;
    void (*UnloadHandler)(DriverObject* driver) = nullptr;
};

struct DriverObject {
    void* HostContext = nullptr;  // the WDI host that loaded the driver
    MiniportDriverCharacteristics Miniport{};
    WdiMiniportCharacteristics Wdi{};
    NDIS_HANDLE DriverHandle = nullptr;
    bool Registered = false;
};

NDIS_STATUS RegisterMiniportDriver(DriverObject* driver, const char16_t* registryPath,
                                   const MiniportDriverCharacteristics* miniport,
                                   const WdiMiniportCharacteristics* wdi,
                                   NDIS_HANDLE* driverHandle);
void DeregisterMiniportDriver(NDIS_HANDLE driverHandle);
// Fault injection: the next registration fails with this status.
void FailNextRegistration(NDIS_STATUS status);

// Running NDIS version, major << 16 | minor.
uint32_t NdisGetVersion();
void SetNdisVersion(uint32_t version);

}  // namespace os::wdi
