// The connection steps of the platform indication layer that connection
// control reports through. Until the sequence guard is in place they pass
// every step: connection start moves the port from the connection-start
// time-out to the connection-complete one, connection completion ends the
// OS's task (the indication guard lets one completion through per task),
// and a reset of the statuses completes an attempt still owed with failure.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t CONNECTION_COMPLETE_TIMEOUT_MS = 9000;

void PlatformIndicateConnectionStart(AdapterContext* adapter, PortContext* port,
                                     uint8_t requestByte, const uint8_t* bssid,
                                     const void* ssidRecord, uint8_t ssidLength,
                                     uint32_t callerCode);
NDIS_STATUS PlatformIndicateConnectionCompletion(AdapterContext* adapter, PortContext* port,
                                                 NDIS_STATUS status, uint32_t callerCode);
void PlatformIndicateRoamingStart(PortContext* port);
// The port's indication sequence back to where a new connection may start.
void PlatformIndicateSequenceReset(AdapterContext* adapter, PortContext* port);
// Trace only.
void PlatformIndicateRoamingCompletion(AdapterContext* adapter, PortContext* port,
                                       NDIS_STATUS status, uint32_t caller);
// The disassociation of the port's link, with the 802.11 reason mapped to
// the WDI status; nothing while a roam is pending.
void PlatformIndicateDisassociation(AdapterContext* adapter, PortContext* port,
                                    const uint8_t peerAddress[6], uint32_t dot11Reason,
                                    uint32_t caller);
// Whether what the OS was told of the link's quality or speed changed; it
// is told nothing yet.
bool PlatformIndicateLinkQuality(AdapterContext* adapter, uint32_t portIndex);
bool PlatformIndicateNewLinkSpeed(AdapterContext* adapter, uint32_t portIndex, uint32_t ignored,
                                  uint8_t linkUp);
