// Receive-ring threads of the PCIe data path.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// Processes one ring's received buffers; STATUS_NOT_SUPPORTED until the
// receive path is in place.
NTSTATUS N6PciRxThreadHandler(AdapterContext* adapter, uint32_t ring);

void N6PciRxThread0(void* context);
void N6PciRxThread1(void* context);
void N6PciRxThread2(void* context);
