// The platform indication layer of connection, AP and firmware events, and
// the per-port sequence guard of a station port's connection indications.
//
// A guarded step first records its code as the port's last indication,
// then passes only when the port's allowed mask admits it and no other step
// is running on the port; the steps set the next mask. So the OS never sees
// an association result without its start or a connection completed twice.
// PlatformIndicateResetAllStatus closes a sequence left open with failure
// completions and puts every port back to idle.
//
// Caller codes name the calling site: ordinary callers pass values below
// 900; the reset's own steps pass 900 and above, which a suppressed port
// still evaluates.
#pragma once
#include <cstdint>

#include "driver/Common/mlme/mlme_bss_types.h"
#include "driver/platform/ndiscommon/adapter.h"

// The native disassociation status of the AP code.
inline constexpr uint32_t AP_STATUS_DISASSOCIATION = 0x40030008;
inline constexpr uint32_t CONNECTION_COMPLETE_TIMEOUT_MS = 9000;
// The connection status a reset completes an open sequence with, and the
// 802.11 status of its failed association result.
inline constexpr NDIS_STATUS INDICATION_RESET_CONNECT_STATUS = 6;
inline constexpr uint32_t INDICATION_RESET_ASSOC_STATUS = 2;

void PlatformIndicateConnectionStart(AdapterContext* adapter, PortContext* port,
                                     uint8_t requestByte, const uint8_t* bssid,
                                     const void* ssidRecord, uint8_t ssidLength, uint32_t caller);
void PlatformIndicateAssociationStart(AdapterContext* adapter, PortContext* port,
                                      const BssEntry* target, uint8_t forceNative,
                                      uint32_t caller);
NDIS_STATUS PlatformIndicateAssociationCompletion(AdapterContext* adapter, PortContext* port,
                                                  uint32_t dot11Status, uint32_t caller);
NDIS_STATUS PlatformIndicateConnectionCompletion(AdapterContext* adapter, PortContext* port,
                                                 NDIS_STATUS status, uint32_t caller);
void PlatformIndicateDisassociation(AdapterContext* adapter, PortContext* port,
                                    const uint8_t peerAddress[6], uint32_t dot11Reason,
                                    uint32_t caller);

// Trace only.
void PlatformIndicateRoamingStart(PortContext* port);
void PlatformIndicateRoamingCompletion(AdapterContext* adapter, PortContext* port,
                                       NDIS_STATUS status, uint32_t caller);

// An AP port's status: a disassociation (payload in the native layout:
// 4-byte header, peer address, 2 bytes, u32 reason) goes to the OS; other
// codes are traced. A payload too short for the disassociation is refused.
void PlatformIndicateAPStatus(AdapterContext* adapter, uint32_t portIndex, uint32_t code,
                              uint32_t ignored, const uint8_t* payload, uint32_t length,
                              uint32_t caller);
void PlatformIndicateFirmwareStalled(AdapterContext* adapter, uint32_t reason);
// A frame the firmware's network-list offload matched: the NLO discovery
// indication (WdiGeneratorEventIndicateNLODiscovery).
void PlatformIndicateNLODiscovery(AdapterContext* adapter, PortContext* port, const uint8_t* frame,
                                  uint32_t frameLength, int8_t rssi);
bool PlatformIndicateLinkQuality(AdapterContext* adapter, uint32_t portIndex);
bool PlatformIndicateNewLinkSpeed(AdapterContext* adapter, uint32_t portIndex, uint32_t ignored,
                                  uint8_t linkUp);

// Closes the port's open sequence with failure completions, then resets
// every port's guard to idle. Not re-entered for a port already resetting.
void PlatformIndicateResetAllStatus(AdapterContext* adapter, PortContext* port);
// The MLME machines' restart: the port's guard back to idle, so that only a
// new connection start passes.
void PlatformIndicateSequenceReset(AdapterContext* adapter, PortContext* port);

// Records one step in the port's history ring.
void PlatformIndicateRecordHistory(PortContext* port, uint32_t caller);
