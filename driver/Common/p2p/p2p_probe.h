// Probe requests a Wi-Fi Direct port hears: validated as P2P probe
// requests and, while the device listens, answered with a P2P probe
// response on the channel the request came on.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

struct MlmeQueueElement;

// 1 when the frame (header included) is a P2P probe request to answer: a
// P2P element with attributes, rates that are not 802.11b only (no rates
// at all counts as 802.11b only) and an SSID beginning with "DIRECT-". The
// sender, the SSID, the P2P attributes (the first element's body from its
// OUI on, every later element's attributes) and the WSC element (the first
// whole, later ones' bodies) are copied out, each bounded by its buffer.
uint8_t PeerP2pProbeReqSanity(AdapterContext* adapter, PortContext* port,
                              std::span<const uint8_t> frame, uint8_t* sender, uint8_t* ssid,
                              uint8_t* ssidLength, uint32_t* p2pLength, std::span<uint8_t> p2p,
                              uint32_t* wscLength, std::span<uint8_t> wsc);

// A probe request a port heard: with respond 1 a valid P2P probe request
// is answered with a P2P probe response; with 0 it is only read.
void PeerP2pProbeReq(AdapterContext* adapter, const MlmeQueueElement* element, uint8_t respond);
