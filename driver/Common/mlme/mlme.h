// MLME core: the MLME thread and its message handler.
#pragma once
#include "driver/platform/ndiscommon/adapter.h"

// Handles every queued MLME message; STATUS_NOT_SUPPORTED until the MLME
// queue is in place.
NTSTATUS MlmeHandler(AdapterContext* adapter);
void MlmeThread(void* context);
