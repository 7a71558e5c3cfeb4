#include "driver/platform/wdi/ndiswdi_p2p.h"

#include "driver/Common/mlme/mlmesync_chreq.h"
#include "driver/Common/p2p/p2pms_go.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/wdi/ndiswdi_p2p_types.h"
#include "os/wdi/tlv_p2p.h"

NTSTATUS NdisWdiSetP2pListenState(AdapterContext* adapter, PortContext* port, uint32_t listenState) {
    using namespace os::wdi;
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    uint8_t start = 0;
    switch (listenState) {
    case WDI_P2P_LISTEN_STATE_OFF:
        port->P2pListenWanted = 0;
        port->P2pDiscoveryState = P2P_IDLE;
        port->P2pListenCounter = 0;
        break;
    case WDI_P2P_LISTEN_STATE_RESTART:
        port->P2pListenCounter = 0;
        [[fallthrough]];
    case WDI_P2P_LISTEN_STATE_DISCOVERABLE:
    case WDI_P2P_LISTEN_STATE_AUTONOMOUS:
        port->P2pListenWanted = 1;
        port->P2pDiscoveryState = P2P_ENABLE_LISTEN_ONLY;
        start = 1;
        break;
    default:
        DBGPRINT(DBG_WDI, DBG_LVL_ERROR, "listen state %u refused", listenState);
        return NDIS_STATUS_INVALID_DATA;
    }
    port->WdiListenState = listenState;
    NTSTATUS status = MlmeSyncP2pSetListenState(adapter, port, P2P_LISTEN_DURATION_MS, start);
    port->P2pLastDiscoveryState = port->P2pDiscoveryState;
    // The channel grant answers later: the listen phase is under way.
    if (status == STATUS_PENDING) status = STATUS_SUCCESS;
    return status;
}

NTSTATUS NdisWdiSetOidDot11WfdStartGoRequest(AdapterContext* adapter, NDIS_OID_REQUEST* request) {
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    if (port->PortType == PORT_TYPE_NONE || port->PortType == PORT_TYPE_AP) {
        return static_cast<NTSTATUS>(0xC0010017);
    }
    const NTSTATUS status = P2pMsStartGOReq(adapter, port);
    if (status == STATUS_SUCCESS && request != nullptr) {
        request->Method.BytesRead = request->Method.InputBufferLength;
    }
    return status;
}
