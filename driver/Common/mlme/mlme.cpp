#include "driver/Common/mlme/mlme.h"

#include "driver/platform/ndiscommon/ndiscommon.h"

NTSTATUS MlmeHandler(AdapterContext*) { return STATUS_NOT_SUPPORTED; }

void MlmeThread(void* context) {
    auto* adapter = static_cast<AdapterContext*>(context);
    PlatformThreadWorkLoop(adapter, &adapter->MlmeThread,
                           [](AdapterContext* ad) { MlmeHandler(ad); });
}
