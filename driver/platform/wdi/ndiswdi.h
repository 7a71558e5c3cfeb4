// The WDI adaptation steps of the adapter core: allocate, registration
// attributes and release of the adapter record.
#pragma once
#include "driver/platform/ndiscommon/adapter.h"
#include "os/wdi/wdi.h"

inline constexpr uint32_t ADAPTER_ATTRIBUTE_FLAGS = 0x140;  // bus master, no pause on suspend
inline constexpr uint32_t CHECK_FOR_HANG_SECONDS = 4;

NTSTATUS NdisWdiAllocateAdapter(NDIS_HANDLE miniportAdapterHandle, AdapterContext** out);
void NdisWdiInitRegistrationAttributes(AdapterContext* adapter,
                                       os::wdi::MiniportAdapterRegistrationAttributes* attributes);
void NdisWdiDeallocateAdapter(AdapterContext* adapter);
void NdisCommonReleaseAdapter(AdapterContext* adapter);
