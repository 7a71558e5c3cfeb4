// Wake-on-WLAN hooks of the device power transitions. The wake-on-WLAN
// configuration itself is not in place: nothing is armed, and the
// configuration commands answer STATUS_NOT_SUPPORTED.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// Wake-on-WLAN is armed and the connected station port is associated, or
// network-list offload is on.
inline bool HalWowWantedForSuspend(AdapterContext*) { return false; }
inline NTSTATUS WowGpioConfig(AdapterContext*, uint8_t) { return STATUS_NOT_SUPPORTED; }
inline NTSTATUS WowConfigSuspendMode(AdapterContext*, uint8_t) { return STATUS_NOT_SUPPORTED; }
inline NTSTATUS WowEnableVarna3x(AdapterContext*, uint8_t) { return STATUS_NOT_SUPPORTED; }
