// The group owner's beacon: the access point's elements (SSID, rates, DS
// parameter, TIM, ERP, RSN, HT/VHT/HE) with the owner's HT and VHT choice,
// extended capabilities announcing channel switching, the WMM parameter
// element, a channel switch while one is announced, the OS's elements and
// the P2P element (capability and device ID); its rebuild and load into
// the firmware; and the P2P element that carries the owner's notice of
// absence in its probe responses.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

// Builds the beacon into out; false when it does not fit.
bool P2pMakeBssBeacon(AdapterContext* adapter, PortContext* port, std::span<uint8_t> out,
                      uint32_t* length, uint16_t* timOffset);
// Rebuilds the owner's template and loads it into the firmware.
// STATUS_UNSUCCESSFUL when the port is not a running owner with its beacon
// on; the firmware's failure otherwise.
NTSTATUS GOUpdateBeaconFrame(AdapterContext* adapter, PortContext* port, uint8_t followStation);
// Empties the template and builds it again from the port's state.
void GOFlushBeaconFrame(AdapterContext* adapter, PortContext* port);
// The P2P element with the port's notice of absence (24 bytes) or its
// opportunistic power save alone (11 bytes); 0 when neither is on or out
// is too small.
uint32_t P2pMakeNoAIE(AdapterContext* adapter, PortContext* port, std::span<uint8_t> out);
// The WMM parameter element a group owner announces (26 bytes).
void P2pGoWmmElement(uint8_t out[26]);
// The width code (0 20, 1 40, 2 80 MHz) of the operating class an owner's
// extended channel switch announces when it follows the station link: what
// the station's access point, the group's client and the owner's own VHT
// operation all carry. 0 without a station link, its access point or a
// client.
uint8_t GoCheckEcsaBw(AdapterContext* adapter, PortContext* go);
