// The receive path of ports that serve clients (access point or group
// owner), one copy per receive-descriptor generation: a frame is counted,
// its descriptor errors and duplicates dropped, and sorted by type. Control
// frames: block-ack requests move their agreement, PS-Polls are reported.
// Management frames go to the MLME's access-point machines. Data frames
// pass, in order, the power-save change, the distribution-system bits, the
// sender's class (only associated clients send data), the header
// stripping (QoS, HT control, fourth address, A-MSDU subframe header), the
// A-MSDU and EAPOL forgery checks and the privacy exemption; then they are
// reassembled, forwarded between clients in a driver-run group and handed
// to the OS directly or through the block-ack reordering.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/dmaq.h"

// Both take the packet over.
void OspreyApDataCommonRxPacket(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                                const int8_t signal[3]);
void Varna3xApDataCommonRxPacket(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                                 const int8_t signal[3]);

// The handlers by frame type: true when they took the packet over (freed,
// forwarded, queued or indicated), false when the caller frees it.
bool OspreyApDataRxCtrlPkt(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet);
bool Varna3xApDataRxCtrlPkt(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet);
bool OspreyApDataRxMgntPkt(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                           const int8_t signal[3]);
bool Varna3xApDataRxMgntPkt(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                            const int8_t signal[3]);
bool OspreyApDataRxDataPkt(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                           const int8_t signal[3]);
bool Varna3xApDataRxDataPkt(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                            const int8_t signal[3]);
// A data frame whose header is already stripped to 24 bytes.
bool OspreyApDataRxDataPktProc(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                               uint8_t tid, const int8_t signal[3]);
bool Varna3xApDataRxDataPktProc(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                                uint8_t tid, const int8_t signal[3]);

// Forwards a client's frame (ToDS form) to the other clients of the BSS it
// is for: a group frame to all of them and to the port, a frame for an
// associated client to that client only, anything else to the port only.
// True when the frame was for other clients only (the caller frees it);
// false with the header in the form the port delivers.
bool ApDataBridgeToWdsAndWirelessSta(AdapterContext* adapter, PortContext* port,
                                     RxDmaqPacket* packet, void* reserved, uint8_t tid);
