// The Wi-Fi Direct tables of the adapter: devices found by discovery, peers
// in group formation or in a group, WPS credentials and persistent-group
// profiles; and the global operating class of a channel. None of these
// allocates; callers run on the Wi-Fi Direct command thread, the MLME thread
// or one WDI task at a time.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// An address that can key a table: neither a group address, nor all zero,
// nor broadcast.
bool P2pIsKeyAddress(const uint8_t* address);

uint8_t P2pDiscoTabInsert(AdapterContext* adapter, const uint8_t* deviceAddr,
                          const uint8_t* interfaceAddr, const uint8_t* ssid, uint8_t ssidLength);
// With a device address: the highest valid index holding it. Without one,
// by interface address: each match is appended to list (at least 7 bytes)
// and the walk stops at the eighth match.
uint8_t P2pDiscoTabSearch(AdapterContext* adapter, const uint8_t* deviceAddr,
                          const uint8_t* interfaceAddr, uint8_t* list);
uint8_t P2pDiscoTabDelete(AdapterContext* adapter, uint8_t index, const uint8_t* deviceAddr);
void P2pDiscoTabDelAll(AdapterContext* adapter);
void P2pDiscoTabFlush(AdapterContext* adapter);
void P2pDiscoTabClearIndicated(AdapterContext* adapter);

uint8_t P2pGroupTabInsert(AdapterContext* adapter, const uint8_t* deviceAddr, uint32_t state,
                          const uint8_t* ssid, uint8_t ssidLength);
uint8_t P2pGroupTabSearch(AdapterContext* adapter, const uint8_t* address);
uint8_t P2pGroupTabDelete(AdapterContext* adapter, uint8_t index, const uint8_t* address);
void P2pGroupTabFlush(AdapterContext* adapter);

bool P2pCrednEntrySearch(AdapterContext* adapter, const uint8_t* macAddr, uint8_t* index);
void P2pCrednTabClear(AdapterContext* adapter);

uint8_t P2pPerstLookup(AdapterContext* adapter, const uint8_t* deviceAddr);
void P2pPerstCopyToPort(AdapterContext* adapter, PortContext* port, uint8_t index);

// Bands: 1 2.4 GHz, 2 5 GHz, 3 6 GHz. Table kind 4 is the global table,
// 1 the older one; any other kind answers class 1.
uint8_t P2pOpClassOfChannel(uint8_t channel, uint8_t band, uint8_t tableKind);
// With a bandwidth code: 0 20 MHz, 1 40 MHz, 2 80 MHz, 3 160 MHz.
uint8_t P2pOpClassOfChannelBw(uint8_t channel, uint8_t band, uint8_t tableKind,
                              uint8_t bandwidthCode);
