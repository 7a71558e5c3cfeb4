// The Wi-Fi Direct vendor action machine of a port (MLME machine 17): the
// notices of absence, presence requests and responses and group-owner
// discoverability requests it receives, and the frames it sends: presence
// request and response, group-owner discoverability request and the four
// GAS frames of service discovery. Runs on the MLME thread.
#pragma once
#include <cstdint>
#include <span>

#include "driver/Common/mlme/mlme_types.h"
#include "driver/platform/ndiscommon/adapter.h"

// Messages of machine 17.
inline constexpr uint32_t P2P_ACTION_MSG_PEER_NOA = 0;
inline constexpr uint32_t P2P_ACTION_MSG_PEER_PRES_REQ = 1;
inline constexpr uint32_t P2P_ACTION_MSG_PEER_PRES_RSP = 2;
inline constexpr uint32_t P2P_ACTION_MSG_PEER_GO_DISCO_REQ = 3;
// The wait for a public action answer of the port's formation timed out.
inline constexpr uint32_t P2P_ACTION_MSG_ANSWER_WAIT_TIMEOUT = 4;
inline constexpr uint32_t P2P_ACTION_MSG_SEND_PRES_REQ = 5;
inline constexpr uint32_t P2P_ACTION_MSG_SEND_PRES_RSP = 6;
inline constexpr uint32_t P2P_ACTION_MSG_SEND_GO_DISCO_REQ = 7;
inline constexpr uint32_t P2P_ACTION_MSG_SEND_GAS_INITIAL_REQ = 8;
inline constexpr uint32_t P2P_ACTION_MSG_SEND_GAS_INITIAL_RSP = 9;
inline constexpr uint32_t P2P_ACTION_MSG_SEND_GAS_COMEBACK_REQ = 10;
inline constexpr uint32_t P2P_ACTION_MSG_SEND_GAS_COMEBACK_RSP = 11;
inline constexpr uint32_t P2P_ACTION_MSG_COUNT = 12;

// Vendor action frame subtypes (category 127).
inline constexpr uint8_t P2P_VA_NOA = 0;
inline constexpr uint8_t P2P_VA_PRES_REQ = 1;
inline constexpr uint8_t P2P_VA_PRES_RSP = 2;
inline constexpr uint8_t P2P_VA_GO_DISCO_REQ = 3;

// The shortest presence request: the NoA descriptor's start time ends at
// byte 55.
inline constexpr uint32_t P2P_PRES_REQ_MIN_LENGTH = 55;

// The body of messages 5 to 11: an index (WLAN index for 5 and 6, group
// table index for 7 to 11) and the peer's address.
struct P2pActionMsgBody {
    uint8_t Index = 0;
    uint8_t Addr[6] = {};
};
static_assert(sizeof(P2pActionMsgBody) == 7);

// Posts a send message (5 to 11) to machine 17 of the port.
bool P2pActionPost(AdapterContext* adapter, PortContext* port, uint32_t msg, uint8_t index,
                   const uint8_t* address);
// Posts message 8 for the group entry (index below 30) to the device port.
void P2pActionSdRequest(AdapterContext* adapter, PortContext* port, uint8_t index,
                        const uint8_t* address);

// Builds and sends one vendor action frame (category 127, the Wi-Fi
// Direct OUI and type, subtype, token, attributes) to the message's peer.
// The token is the caller's for a presence response, the port's otherwise.
void P2pSendActionFrame(AdapterContext* adapter, uint8_t subtype, uint8_t token,
                        std::span<const uint8_t> attributes, const MlmeQueueElement* message);

void P2pActionPeerNoaAction(AdapterContext* adapter, MlmeQueueElement* element);
void P2pActionPeerPresReqAction(AdapterContext* adapter, MlmeQueueElement* element);
void P2pActionPeerPresRspAction(AdapterContext* adapter, MlmeQueueElement* element);
void P2pActionPeerGoDiscoReqAction(AdapterContext* adapter, MlmeQueueElement* element);
void P2pActionPresReqAction(AdapterContext* adapter, MlmeQueueElement* element);
void P2pActionPresRspAction(AdapterContext* adapter, MlmeQueueElement* element);
void P2pActionGoDiscoReqAction(AdapterContext* adapter, MlmeQueueElement* element);
void P2pActionGasInitialReqAction(AdapterContext* adapter, MlmeQueueElement* element);
void P2pActionGasInitialRspAction(AdapterContext* adapter, MlmeQueueElement* element);
void P2pActionGasComebackReqAction(AdapterContext* adapter, MlmeQueueElement* element);
void P2pActionGasComebackRspAction(AdapterContext* adapter, MlmeQueueElement* element);
void P2pActionAnswerWaitTimeoutAction(AdapterContext* adapter, MlmeQueueElement* element);
// The actions of messages 0 to 11 in order.
extern const StateMachineFunc kP2pActionFuncs[P2P_ACTION_MSG_COUNT];
