// Wi-Fi Direct discovery: what a search hears (beacons and probe responses
// into the discovery table), which of it the OS's filter wants, the reports
// to the OS while the search runs and at its end, and the table's ageing.
#pragma once
#include <cstdint>
#include <span>

#include "driver/Common/p2p/p2p_types.h"
#include "driver/platform/ndiscommon/adapter.h"

struct MlmeQueueElement;
struct P2pDeviceFilterEntry;

// The discovery table's lock word (see P2pContext); false when it could not
// be had in time.
bool P2pDiscoLock(AdapterContext* adapter);
void P2pDiscoUnlock(AdapterContext* adapter);

// Reads a beacon or probe response (header included): the transmitter, the
// SSID (a longer one than 32 bytes is ignored), and the WSC elements and
// the Wi-Fi Direct elements into buffer, the latter merged into one long
// element {221, 16-bit length, OUI and type, every element's attributes}.
// 1 when a Wi-Fi Direct element was seen. Nothing is read or written past
// the frame or the buffer.
uint8_t PeerP2pScanRspSanity(AdapterContext* adapter, PortContext* port,
                             std::span<const uint8_t> frame, uint8_t* transmitter, uint8_t* ssid,
                             uint8_t* ssidLength, uint32_t* elementLength,
                             std::span<uint8_t> buffer);

// A beacon or probe response heard during a scan: the device or group it
// names updated or inserted in the discovery table (*entry), a "DIRECT-"-less
// legacy network kept when the OS asked for those. 1 when the frame carried
// a Wi-Fi Direct element. The caller holds the discovery lock.
uint8_t P2pDiscoUpdateLocked(AdapterContext* adapter, PortContext* port,
                             const MlmeQueueElement* element, uint16_t capability,
                             uint8_t channel, P2pDiscoEntry** entry);

// Whether a device passes the OS's filter: the device list (when given) and
// the requested device types (when given; at most the first 4 of each side
// are compared).
bool P2pMsDeviceAddrAndTypeMatch(AdapterContext* adapter, PortContext* devicePort,
                                 const P2pDeviceFilterEntry* deviceList, uint32_t deviceCount,
                                 uint8_t requestedTypeCount, const uint8_t (*requestedTypes)[8],
                                 const uint8_t* deviceAddr, const uint8_t* ssid,
                                 uint8_t ssidLength, const uint8_t* primaryType,
                                 uint8_t secondaryCount, const uint8_t* secondaryTypes);

// One periodic tick of the device port: a stuck OS exchange returns to idle
// after 30 s without a send request, and entries not heard for 250 ticks
// leave the table.
void P2pMsTimeoutAction(AdapterContext* adapter, PortContext* devicePort);
