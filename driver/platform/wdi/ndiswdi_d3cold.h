// D3cold support (AMD platforms): whether the adapter may lose power in its
// lowest device state, decided from the bus driver's answer and two switches
// of the platform firmware, and passed to the bus driver.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"
#include "os/kernel/pnp.h"

inline constexpr os::Guid GUID_D3COLD_SUPPORT_INTERFACE = {
    0xB38290E5, 0x3CD0, 0x4F9D, {0x99, 0x37, 0xF5, 0xFE, 0x2B, 0x44, 0xD4, 0x7A}};
inline constexpr NTSTATUS STATUS_D3COLD_NO_INTERFACE = MakeStatus(0xC00000A0);

NTSTATUS D3ColdInterfaceInit(AdapterContext* adapter, void* deviceObject);
bool GetD3ColdSupport(AdapterContext* adapter);
// 0 no opinion, 1 disable, 2 enable.
uint32_t GetBiosZqfgD3Support(AdapterContext* adapter);
// 0 or 2 (enable).
uint32_t GetBiosAd3cD3Support(AdapterContext* adapter);
void SetD3ColdSupport(AdapterContext* adapter, uint8_t enable);
void GetPlatformD3Cfg(AdapterContext* adapter, uint32_t* out);
void D3ColdInterfaceDeinit(AdapterContext* adapter);
