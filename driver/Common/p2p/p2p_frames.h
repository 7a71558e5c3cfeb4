// The P2P element of the management frames a port sends (probe requests
// and responses, association requests and responses) and the Wi-Fi Direct
// probe request and response themselves.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint8_t P2P_IE_SUBTYPE_ASSOC_REQ = 0;
inline constexpr uint8_t P2P_IE_SUBTYPE_ASSOC_RSP = 1;
inline constexpr uint8_t P2P_IE_SUBTYPE_PROBE_REQ = 4;
inline constexpr uint8_t P2P_IE_SUBTYPE_PROBE_RSP = 5;
inline constexpr uint32_t P2P_IE_MAX = 257;

// The P2P element for the frame subtype (variant 1 for a client port);
// *length 0 when nothing was written (no port, or out too small).
void P2pMakeP2pIE(AdapterContext* adapter, PortContext* port, uint8_t variant, uint8_t subtype,
                  std::span<uint8_t> out, uint32_t* length);

// A Wi-Fi Direct probe request (subtype 4, broadcast) or probe response
// (subtype 5, to the requester: address 2 of request); channel 0 takes the
// port's. *length 0 when it did not fit out.
void P2PMakeProbe(AdapterContext* adapter, PortContext* port, std::span<const uint8_t> request,
                  uint8_t variant, uint8_t channel, uint8_t subtype, std::span<uint8_t> out,
                  uint32_t* length);
