// Error-recovery control: requests of every recovery type are carried out on
// the control thread under the guards and counters kept here.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

void ErrorRecoveryProc(AdapterContext* adapter, uint32_t recoveryType);
bool L05InProgress(AdapterContext* adapter);
bool PldrInProgress(AdapterContext* adapter);
// 1 when no recovery of any kind ran since load.
uint8_t ErrorRecoveryCountersZero(AdapterContext* adapter);
// Called after register reads with whether the read failed.
void IoErrRecovery(AdapterContext* adapter, bool failed);
