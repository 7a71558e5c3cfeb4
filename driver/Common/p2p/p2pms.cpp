#include "driver/Common/p2p/p2pms.h"

#include "driver/platform/wdi/wditask.h"

#include "driver/Common/common.h"
#include "driver/platform/ndiscommon/ndiscommon.h"

P2pCmdHandlerFn gP2pCmdHandler = nullptr;

NTSTATUS P2pMsCmdHandler(PortContext* port, uint32_t commandId, uint8_t* payload,
                         uint32_t payloadLength) {
    if (gP2pCmdHandler == nullptr) return STATUS_NOT_SUPPORTED;
    return gP2pCmdHandler(port, commandId, payload, payloadLength);
}

void P2pMsCmdThread(void* context) {
    auto* adapter = static_cast<AdapterContext*>(context);
    PlatformThreadWorkLoop(adapter, &adapter->P2pContext->P2pCmdThread, [](AdapterContext* ad) {
        NdisCommonDrainCmdQueue(
            ad, &ad->P2pContext->P2pCmdQueue,
            [](AdapterContext* a, InternalCmdBuffer* item) {
                PortContext* port =
                    item->PortNumber < MAX_PORT_NUM ? a->Ports[item->PortNumber] : nullptr;
                P2pMsCmdHandler(port, item->CommandId, item->Payload, item->PayloadLength);
            },
            ZqReturnInternalCmdBuffer);
    }, true);
}

void P2pMsIndicateDiscoverComplete(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    adapter->ScanCompletionOwed = 0;
    WdiP2pDiscoverComplete(adapter, port);
}
