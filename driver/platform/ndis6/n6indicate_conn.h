// The NDIS 6 platform routines behind the scan and radio indications: the
// scan completion with the adapter's scan flags and time-out, the radio
// status, and the native 802.11 status sink that delivers nothing.
#pragma once
#include <cstdint>

#include "driver/Common/mlme/mlme_bss_types.h"
#include "driver/platform/ndiscommon/adapter.h"

// Clears the scan flags when asked; when the OS is owed a scan completion,
// sends it (once) and cancels the scan time-out.
void N6PlatformIndicateScanStatus(AdapterContext* adapter, PortContext* port, NDIS_STATUS status,
                                  uint8_t clearScanFlags, uint8_t reset);
// Unsolicited RADIO_STATUS for all ports with the adapter's radio bytes.
void N6PlatformIndicateRadioManually(AdapterContext* adapter);
void N6PlatformIndicateSetRadioState(AdapterContext* adapter, uint16_t portId);
// Takes a native 802.11 status and delivers nothing.
void PlatformIndicateDot11Status(AdapterContext* adapter, PortContext* port, uint32_t code,
                                 const void* payload, uint32_t length);
// Ends the pending CONNECT (or ROAM) task: success for status 0, else
// STATUS_UNSUCCESSFUL, which also marks the port's link as failed.
NDIS_STATUS N6PlatformIndicateConnectionCompletion(AdapterContext* adapter, PortContext* port,
                                                   NDIS_STATUS status, uint32_t callerCode);
// The association result: a success creates the data-path peer of the AP
// first; the OS gets the result block with the port's security and the
// stored frames, which are then forgotten.
NDIS_STATUS N6PlatformIndicateAssociationCompletion(AdapterContext* adapter, PortContext* port,
                                                    uint32_t dot11Status, uint32_t callerCode);
// An association starts: only a native record when one is forced
// (delivered nowhere); the OS hears of the association through its result.
void N6PlatformIndicateAssociationStart(AdapterContext* adapter, PortContext* port,
                                        const BssEntry* target, uint8_t forceNative,
                                        uint32_t callerCode);
// The trace-only hook of a connection start.
void N6PlatformIndicateConnectionStartHook(AdapterContext* adapter, PortContext* port,
                                           uint32_t callerCode);
// The port's link quality from its signal, and its transmit (and receive)
// link speed at link up and periodically: each is kept in the port and
// true comes back when it changed, so that the caller tells the OS.
bool N6PlatformIndicateLinkQuality(AdapterContext* adapter, uint32_t portIndex);
bool N6PlatformIndicateNewLinkSpeedLinkUp(AdapterContext* adapter, uint32_t portIndex);
bool N6PlatformIndicatePeriodicLinkSpeed(AdapterContext* adapter, uint32_t portIndex);
// The trace-only hook when connection control takes an association response.
void N6PlatformIndicateLinkUpHook(AdapterContext* adapter, PortContext* port);
// The empty hook at the end of a split scan on a station port.
void N6PlatformIndicateScanDoneHook(AdapterContext* adapter, PortContext* port);
void PlatformIndicateRawStatusHook(AdapterContext* adapter, PortContext* port, uint32_t code,
                                   const void* payload, uint32_t length);
void PlatformIndicateRoamingReportedHook(AdapterContext* adapter, PortContext* port);
// The shared routine that does nothing, in the shape of a timer callback:
// the callback of a port's beacon timer, whose expiry has no work.
void PlatformNoOpCallback(void* systemSpecific1, PortContext* owner, PlatformTimer* timer,
                          void* systemSpecific3);
