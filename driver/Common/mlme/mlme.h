// MLME core: the MLME thread and its message handler.
#pragma once
#include "driver/platform/ndiscommon/adapter.h"

// Handles every queued MLME message; STATUS_NOT_SUPPORTED until the MLME
// queue is in place.
NTSTATUS MlmeHandler(AdapterContext* adapter);
void MlmeThread(void* context);

// Scan and connection services not built yet: each does nothing, answers
// STATUS_NOT_SUPPORTED, or reports no connection.
void ScanResetNeighborAPInfoList(AdapterContext* adapter);
void MlmeSyncScanComplete(AdapterContext* adapter, PortContext* port, NTSTATUS status);
NTSTATUS MlmeSyncP2pSetListenState(AdapterContext* adapter, PortContext* port, uint32_t unused1,
                                   uint32_t unused2, uint32_t durationMs, uint8_t start);
void MlmeCntlSetSmReset(AdapterContext* adapter, PortContext* port);
void MlmeCntlWaitSmResetDone(AdapterContext* adapter, PortContext* port);
NTSTATUS DisconnectRequest(AdapterContext* adapter, PortContext* port, uint32_t mode);
// Whether the port's station link is up.
bool MlmeCntlPortConnected(const PortContext* port);
