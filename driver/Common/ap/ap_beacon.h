// The access point's beacon: the frame the firmware sends every beacon
// period from its template, built from the port's BSS (SSID, rates, DS
// parameter, TIM, ERP, RSN, HT, VHT and HE as the band gives them) and the
// OS's own elements, then handed to the firmware.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

// Builds the beacon into out; its length and the TIM element's offset come
// back. False (nothing usable) when the frame would not fit.
bool MgntPktConstructAPBeaconFrame(AdapterContext* adapter, PortContext* port,
                                   std::span<uint8_t> out, uint32_t* length, uint16_t* timOffset);
// Rebuilds the port's beacon into its template buffer; the firmware gets it
// with the BSS's other commands (the beacon-template command). False when
// the beacon could not be built.
bool MgntPktSendBeacon(AdapterContext* adapter, PortContext* port);
