// The association and reassociation request frame, and the small element
// routines the builder and the association response share.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

// Builds the request into the buffer (an MLME block) and returns its
// length, 0 when even the fixed part does not fit. Elements from the OS
// (extra association elements, OWE and fast-transition buffers) that would
// not fit behind what is built are left out whole. A copy of the frame is
// kept for the association-result indication.
uint32_t MgntPktConstructAsscReqFrame(AdapterContext* adapter, PortContext* port, uint8_t reassoc,
                                      uint16_t capability, const uint8_t address[6],
                                      uint16_t listenInterval, std::span<uint8_t> buffer,
                                      uint32_t* length);
void IdentifyPeerOUI(AdapterContext* adapter, PortContext* port);
void GenerateBSSMaxIdleCapabilities(uint8_t out[3]);
void RmEnabledCapFill(AdapterContext* adapter, uint8_t out[5]);

// The RSN element the request carries, from the port's authentication and
// cipher settings: written to out (at least 2 + 40 bytes); returns its
// whole length, 0 when no RSN element goes out.
uint32_t MlmeAssocBuildRsnElement(AdapterContext* adapter, PortContext* port, uint8_t reassoc,
                                  const uint8_t address[6], std::span<uint8_t> out);

// The Hotspot 2.0 indication may go to any access point: the HESSIDs the
// OS named are traced against the BSSID, and the answer is always true.
bool HSAssocReqHESSIDValid(AdapterContext* adapter, PortContext* port, const uint8_t bssid[6]);
// Traces the HESSIDs a connect request stored in the port.
void DumpHessid(AdapterContext* adapter, PortContext* port);
// The Hotspot 2.0 indication element of the request, from the OS's
// indication element (its configuration byte and, when bit 1 or 2 of it
// is set, the two bytes after it): 7 or 9 bytes written to out.
uint32_t MlmeAssocBuildHotspotElement(const PortContext* port, uint8_t out[9]);
