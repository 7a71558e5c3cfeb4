// The chip layer's entry points for hardware-control initialisation at
// bring-up, the connectivity-subsystem health check before a Wi-Fi subsystem
// reset, and the device power transitions.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

NTSTATUS HalInitHwCtrl(AdapterContext* adapter);
// 0 healthy, nonzero a fault; 0 when the chip has no check.
uint32_t HalChekcRadiosysWell(AdapterContext* adapter);
void HalSuspendPCI(AdapterContext* adapter);
void HalResumePCI(AdapterContext* adapter);
