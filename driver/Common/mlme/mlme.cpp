#include "driver/Common/mlme/mlme.h"

#include "driver/platform/ndiscommon/ndiscommon.h"

NTSTATUS MlmeHandler(AdapterContext*) { return STATUS_NOT_SUPPORTED; }

void MlmeThread(void* context) {
    auto* adapter = static_cast<AdapterContext*>(context);
    PlatformThreadWorkLoop(adapter, &adapter->MlmeThread,
                           [](AdapterContext* ad) { MlmeHandler(ad); });
}

void ScanResetNeighborAPInfoList(AdapterContext*) {}
void MlmeSyncScanComplete(AdapterContext*, PortContext*, NTSTATUS) {}
NTSTATUS MlmeSyncP2pSetListenState(AdapterContext*, PortContext*, uint32_t, uint32_t, uint32_t,
                                   uint8_t) {
    return STATUS_NOT_SUPPORTED;
}
void MlmeCntlSetSmReset(AdapterContext*, PortContext*) {}
void MlmeCntlWaitSmResetDone(AdapterContext*, PortContext*) {}
NTSTATUS DisconnectRequest(AdapterContext*, PortContext*, uint32_t) { return STATUS_NOT_SUPPORTED; }
bool MlmeCntlPortConnected(const PortContext*) { return false; }
