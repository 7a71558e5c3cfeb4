// Services of connection control, association and the platform indications
// that link up and link down call. Until their owners are in place each one
// only traces what it was asked (so that the order of a link's steps stays
// visible) and answers success, or does the least that the link needs.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/wdi/wdievent.h"

// The association machine's disassociation request: sends the frame of the
// message body {BSSID, u16 reason}.
inline void MlmeDisassocReqAction(AdapterContext*, MlmeQueueElement* element) {
    if (element == nullptr || element->BodyLength < 8) return;
    const uint8_t* b = element->Body;
    DBGPRINT(DBG_CONNECT, DBG_LVL_INFO,
             "disassociation request to %02x:%02x:%02x:%02x:%02x:%02x, reason %u", b[0], b[1], b[2],
             b[3], b[4], b[5], static_cast<unsigned>(b[6] | (b[7] << 8)));
}
// A deauthentication frame to one ad hoc peer.
inline void MlmeSendDeauth(AdapterContext*, PortContext*, const uint8_t* /*peer*/,
                           uint16_t reason) {
    DBGPRINT(DBG_CONNECT, DBG_LVL_INFO, "deauthentication, reason %u", reason);
}

// Platform indications of a connection.
inline NTSTATUS PlatformIndicateConnectionCompletion(AdapterContext*, PortContext* port,
                                                     NTSTATUS status, uint32_t callerCode) {
    DBGPRINT(DBG_CONNECT, DBG_LVL_INFO, "connection completion: port %u, status 0x%08x, caller %u",
             port != nullptr ? port->PortNumber : 0u, static_cast<uint32_t>(status), callerCode);
    return STATUS_SUCCESS;
}
inline void PlatformIndicateRoamingCompletion(AdapterContext*, PortContext* port, NTSTATUS status,
                                              uint32_t callerCode) {
    DBGPRINT(DBG_CONNECT, DBG_LVL_INFO, "roaming completion: port %u, status 0x%08x, caller %u",
             port != nullptr ? port->PortNumber : 0u, static_cast<uint32_t>(status), callerCode);
}
// Link quality and speed: whether what the OS was told changed.
inline bool PlatformIndicateLinkQuality(AdapterContext*, uint32_t /*portIndex*/) {
    return false;
}
inline bool PlatformIndicateNewLinkSpeed(AdapterContext*, uint32_t /*portIndex*/,
                                         uint8_t /*ignored*/, uint8_t /*linkUp*/) {
    return false;
}
// The disassociation of the port's link, with the 802.11 reason mapped to
// the WDI status; nothing while a roam is pending.
inline void PlatformIndicateDisassociation(AdapterContext* adapter, PortContext* port,
                                           const uint8_t peer[6], uint32_t reason,
                                           uint32_t callerCode) {
    if (adapter == nullptr || port == nullptr || peer == nullptr) return;
    DBGPRINT(DBG_CONNECT, DBG_LVL_INFO, "disassociation: port %u, reason %u, caller %u",
             port->PortNumber, reason, callerCode);
    if (port->RoamPending != 0) return;
    WdiEventIndicationDisassociation(adapter, port, peer, WdiEventAssocStatusFromDot11(reason));
}
// Beacon loss may start a roam instead of a link down; none is started yet.
inline bool LinkDownTriggerRoam(AdapterContext*, PortContext*) {
    return false;
}
