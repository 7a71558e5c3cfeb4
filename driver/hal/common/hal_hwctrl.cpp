#include "driver/hal/common/hal_hwctrl.h"

NTSTATUS HalInitHwCtrl(AdapterContext*) { return STATUS_SUCCESS; }

uint32_t HalChekcRadiosysWell(AdapterContext*) { return 0; }

void HalSuspendPCI(AdapterContext*) {}

void HalResumePCI(AdapterContext*) {}
