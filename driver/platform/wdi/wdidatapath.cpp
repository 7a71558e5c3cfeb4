#include "driver/platform/wdi/wdidatapath.h"

NTSTATUS TalTxRxSetup(void*) { return STATUS_NOT_SUPPORTED; }
void TalTxRxTeardown(void*) {}
NTSTATUS WdiResetRecoveryDiagnose(void*) { return STATUS_NOT_SUPPORTED; }
