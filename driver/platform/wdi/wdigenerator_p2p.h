// The WDI indications of the OS's Wi-Fi Direct public action frames: a
// received frame passed up, the completion of a send task, and the group's
// new operating channel.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// The frame information the received-frame indication carries.
struct P2pIncomingFrameInfo {
    uint32_t FrameType = 0;  // 1 GO negotiation request ... 7 provision discovery response
    uint8_t PeerAddress[6] = {};
    uint8_t DialogToken = 0;
};

// Unsolicited: the frame information and, when there are any, the element
// bytes after the frame's fixed part.
void WdiGeneratorP2PIncomingActionFrame(AdapterContext* adapter, PortContext* port,
                                        const P2pIncomingFrameInfo& info, const uint8_t* elements,
                                        uint32_t elementLength);
// The peer of a sent frame, as its completion names it.
struct P2pSendPeer {
    uint8_t Address[6] = {};
    uint8_t DialogToken = 0;
};
// P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE and ..._RESPONSE_..._COMPLETE:
// complete the pending send task with the status, naming the peer, its
// dialog token and the sent frame's bytes (length 0: none). Without a frame
// nothing is sent (traced): the task stays pending.
void WdiGeneratorP2PSendRequestActionComplete(AdapterContext* adapter, PortContext* port,
                                              const P2pSendPeer& peer, const uint8_t* frame,
                                              uint32_t length, NDIS_STATUS status);
void WdiGeneratorP2PSendResponseActionComplete(AdapterContext* adapter, PortContext* port,
                                               const P2pSendPeer& peer, const uint8_t* frame,
                                               uint32_t length, NDIS_STATUS status);
// Completes the OS's send task of a sent frame (request task for
// subtypes 0, 3, 5 and 7, response task for 1, 2, 4, 6 and 8, none for
// higher ones): its addr1, its dialog token, its bytes after the 32-byte
// fixed part, and the status.
void WdiEventIndicationP2PSendFrameComplete(AdapterContext* adapter, PortContext* port,
                                            const uint8_t* frame, uint32_t length,
                                            NDIS_STATUS status);
// The group's operating channel (the port's group operating channel) with
// the reason of the change.
void WdiGeneratorGrpOpChannelParam(AdapterContext* adapter, PortContext* port, uint8_t reason);
