// WDI data-path handlers registered with the OS: data-path set-up and
// tear-down and the hang diagnosis. Not built yet: set-up and diagnosis
// answer STATUS_NOT_SUPPORTED, tear-down does nothing.
#pragma once
#include "os/status.h"

NTSTATUS TalTxRxSetup(void* miniportAdapterContext);
void TalTxRxTeardown(void* miniportAdapterContext);
NTSTATUS WdiResetRecoveryDiagnose(void* miniportAdapterContext);
// Tells the data path that a peer goes away; nothing to tell until the
// data path keeps peers.
inline void WdiInjectDatapathFrame(void* /*adapter*/, int32_t /*wlanIndex*/) {}
inline void WdiDeleteDatapathPeer(void* /*adapter*/, int32_t /*wlanIndex*/) {}
