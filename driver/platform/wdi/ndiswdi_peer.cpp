/*
 * Hands the OS's request to disassociate a peer to the common access-point code, which is
 * addressed by port number rather than by port record.
 */
#include "driver/Common/ap/ap_disassoc.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/wdi/ndiswdi_port.h"

NTSTATUS NdisWdiSetOidDot11DisassociatePeerRequest(AdapterContext* adapter, PortContext* port,
                                                   const uint8_t peer[6], uint16_t reason) {
    // Checked first, because the trace below already reads the port.
    if (adapter == nullptr || port == nullptr || peer == nullptr) return STATUS_INVALID_PARAMETER;
    DBGPRINT(DBG_SOFTAP, DBG_LVL_INFO, "OS disassociates a peer of port %u, reason %u",
             port->PortNumber, reason);
    uint32_t bytesRead = 0;
    return ApOidDisassociatePeerRequest(adapter, port->PortNumber, peer, &bytesRead);
}
