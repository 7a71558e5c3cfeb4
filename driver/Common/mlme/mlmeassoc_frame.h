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
