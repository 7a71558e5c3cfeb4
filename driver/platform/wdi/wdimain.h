// WDI entry: miniport registration and the adapter allocate and free callbacks.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"
#include "os/wdi/wdi.h"

inline constexpr uint32_t WDI_VERSION_DRIVER = 0x0001010C;

// Driver-wide facts learnt at registration.
extern uint32_t gNdisVersion;     // major << 16 | minor
extern bool gPoolAlreadyZeroed;   // the OS zeroes pool allocations itself

NTSTATUS WdiRegisterMiniportDriver(os::wdi::DriverObject* driver, const char16_t* registryPath);
NDIS_STATUS WdiAllocateAdapter(NDIS_HANDLE miniportAdapterHandle,
                               const os::wdi::WdiInitParameters* params,
                               os::wdi::MiniportAdapterRegistrationAttributes* attributes);
void WdiFreeAdapter(void* miniportAdapterContext);
// Frees the capability arrays and per-row parameter buffers built at open.
void WdiFreeAttrib(AdapterContext* adapter);
