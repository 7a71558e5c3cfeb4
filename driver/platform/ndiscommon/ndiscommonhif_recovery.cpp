#include "driver/platform/ndiscommon/ndiscommonhif_recovery.h"

void ErrorRecoveryProc(AdapterContext*, uint32_t) {}

bool L05InProgress(AdapterContext*) { return false; }

bool PldrInProgress(AdapterContext*) { return false; }

uint8_t ErrorRecoveryCountersZero(AdapterContext*) { return 1; }

