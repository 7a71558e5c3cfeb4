/*
 * Turns connection events into timer changes on the port and calls into the N6 and WDI event
 * layers. A start and a completion pair up on ConnectionCompleteTimer: the first arms it, the
 * second cancels it before the result goes out. A status reset reuses the completion path when
 * TaskCb shows a connect or roam still pending. Roaming start and completion only trace, and the
 * sequence reset and the two link calls change no state.
 */
#include "driver/platform/wdi/platform_indicate_stubs.h"

#include "driver/platform/ndis6/n6indicate_conn.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/wdi/wdievent.h"

void PlatformIndicateConnectionStart(AdapterContext* adapter, PortContext* port, uint8_t,
                                     const uint8_t*, const void*, uint8_t, uint32_t callerCode) {
    if (adapter == nullptr || port == nullptr) return;
    adapter->ConnectRequested.store(0);
    PlatformCancelTimer(&port->ConnectionStartTimer, nullptr);
    // Cancelled before it is armed again, so a second start during an attempt gets the full 9000
    // ms, not the rest of the first one's time.
    PlatformCancelTimer(&port->ConnectionCompleteTimer, nullptr);
    PlatformArmTimer(port, &port->ConnectionCompleteTimer, CONNECTION_COMPLETE_TIMEOUT_MS);
    N6PlatformIndicateConnectionStartHook(adapter, port, callerCode);
}

NDIS_STATUS PlatformIndicateConnectionCompletion(AdapterContext* adapter, PortContext* port,
                                                 NDIS_STATUS status, uint32_t callerCode) {
    // A null argument returns success although nothing was indicated, so the status alone does not
    // prove that the OS was told.
    if (adapter == nullptr || port == nullptr) return STATUS_SUCCESS;
    PlatformCancelTimer(&port->ConnectionCompleteTimer, nullptr);
    PlatformCancelTimer(&port->SaeTimer, nullptr);
    return N6PlatformIndicateConnectionCompletion(adapter, port, status, callerCode);
}

void PlatformIndicateRoamingStart(PortContext* port) {
    DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "roaming start on port %u",
             port != nullptr ? port->PortNumber : 0u);
}

void PlatformIndicateSequenceReset(AdapterContext*, PortContext*) {}

void PlatformIndicateRoamingCompletion(AdapterContext*, PortContext* port, NDIS_STATUS status,
                                       uint32_t caller) {
    DBGPRINT(DBG_CONNECT, DBG_LVL_INFO, "roaming completion: port %u, status 0x%08x, caller %u",
             port != nullptr ? port->PortNumber : 0u, static_cast<uint32_t>(status), caller);
}

void PlatformIndicateDisassociation(AdapterContext* adapter, PortContext* port,
                                    const uint8_t peerAddress[6], uint32_t dot11Reason,
                                    uint32_t caller) {
    if (adapter == nullptr || port == nullptr || peerAddress == nullptr) return;
    DBGPRINT(DBG_CONNECT, DBG_LVL_INFO, "disassociation: port %u, reason %u, caller %u",
             port->PortNumber, dot11Reason, caller);
    // Tested after the trace, so a disassociation held back by a pending roam still shows in the
    // log.
    if (port->RoamPending != 0) return;
    WdiEventIndicationDisassociation(adapter, port, peerAddress,
                                     WdiEventAssocStatusFromDot11(dot11Reason));
}

bool PlatformIndicateLinkQuality(AdapterContext*, uint32_t) {
    return false;
}

bool PlatformIndicateNewLinkSpeed(AdapterContext*, uint32_t, uint32_t, uint8_t) {
    return false;
}

void PlatformIndicateResetAllStatus(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    PlatformCancelTimer(&port->ConnectionStartTimer, nullptr);
    PlatformCancelTimer(&port->ConnectionCompleteTimer, nullptr);
    // An attempt the OS still waits for ends with failure; with none
    // pending the indication guard lets nothing out.
    if (adapter->TaskCb.Pending == 1 &&
        (adapter->TaskCb.CurrentTaskOid == OID_WDI_TASK_CONNECT ||
         adapter->TaskCb.CurrentTaskOid == OID_WDI_TASK_ROAM)) {
        // Status 6 is the failure handed on, and 900 is the caller code that marks this path.
        // Going through the completion function also cancels SaeTimer, which the reset does not do
        // itself.
        PlatformIndicateConnectionCompletion(adapter, port, 6, 900);
    }
    adapter->ConnectRequested.store(0);
}
