// The OS's Wi-Fi Direct public action frames on the device port: the small
// send machine that transmits the frame the send task built, resends it
// while the peer does not acknowledge it and completes the task once; the
// pending-request word that makes sure of that one completion; and every
// received GO negotiation, invitation and provision discovery frame passed
// up to the OS once (a repeat of the same frame is dropped), with the peers
// that answered an invitation kept for the channel choice of the next one.
// The machine runs on the Wi-Fi Direct command thread only.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// Machine states.
inline constexpr uint8_t P2P_NULL_STATE = 101;
inline constexpr uint8_t P2P_SEND_STATE = 102;
inline constexpr uint8_t P2P_WAIT_ACK_STATE = 103;
inline constexpr uint8_t P2P_WAIT_RSP_STATE = 104;
// Signals besides the frame subtypes 0 to 8: the acknowledgement, and a
// transmit report that the peer did not acknowledge the frame.
inline constexpr uint8_t P2P_GOT_ACK = 100;
inline constexpr uint8_t P2P_NOT_ACKED = 99;
inline constexpr uint8_t P2P_KIND_NONE = 9;

// Wi-Fi Direct public action frame subtypes.
inline constexpr uint8_t P2P_GO_NEG_REQ = 0;
inline constexpr uint8_t P2P_GO_NEG_RSP = 1;
inline constexpr uint8_t P2P_GO_NEG_CONFIRM = 2;
inline constexpr uint8_t P2P_INVITE_REQ = 3;
inline constexpr uint8_t P2P_INVITE_RSP = 4;
inline constexpr uint8_t P2P_DEV_DISC_REQ = 5;
inline constexpr uint8_t P2P_DEV_DISC_RSP = 6;
inline constexpr uint8_t P2P_PROVISION_REQ = 7;
inline constexpr uint8_t P2P_PROVISION_RSP = 8;

// The OS's task state of the device port.
inline constexpr uint32_t P2PMS_STATE_START_PROGRESS = 42;
inline constexpr uint32_t P2PMS_STATE_FORMATION = 43;

// Frame offsets: category, action, OUI and type, subtype, dialog token;
// the elements follow the 32-byte fixed part.
inline constexpr uint32_t P2P_PA_SUBTYPE_OFFSET = 30;
inline constexpr uint32_t P2P_PA_TOKEN_OFFSET = 31;
inline constexpr uint32_t P2P_PA_FIXED_LENGTH = 32;
// The internal event record of the machine: byte 30 is the signal.
inline constexpr uint32_t P2P_PA_RECORD_LENGTH = 39;
// Transmit id of the machine's frames: their transmit report comes back
// with it.
inline constexpr uint8_t P2P_PA_TX_ID = 100;
// The id the marking answers for a frame whose transmit status is wanted.
inline constexpr uint8_t P2P_PA_STATUS_ID = 13;
// Sends of one frame after the first before its task fails.
inline constexpr uint8_t P2P_PA_RESEND_MAX = 15;
inline constexpr uint32_t P2P_PENDING_GO_NEG_TASK = 0x1000;

const char* decodeP2pPublicActionSignal(uint32_t signal);
const char* decodeP2pPublicActionState(uint32_t state);

// Posts the send of the port's pending frame (command 0x2000000A).
void MlmeP2pMsPublicActionFrameSend(AdapterContext* adapter, PortContext* port, uint8_t subtype);
// Posts the acknowledgement (command 0x2000000B).
void MlmeP2pMsPublicActionFrameGotAck(AdapterContext* adapter, PortContext* port);
// The executor: an internal record (byte 30 the signal) or a received frame
// (its header first).
void MlmeP2pMsPublicActionFrameStateMachineExec(AdapterContext* adapter, PortContext* port,
                                                const uint8_t* payload, uint32_t length);
void P2pPublicActionFrameSendTaskTimeoutCallback(void* systemSpecific1, PortContext* port,
                                                 PlatformTimer* timer, void* systemSpecific3);
void P2pMsPublicActionFrameWaitTimerTimeoutExec(AdapterContext* adapter, PortContext* port);
// The transmit report of a frame sent with P2P_PA_TX_ID (status 0:
// acknowledged).
void P2pMsPublicActionTxDone(AdapterContext* adapter, uint8_t wlanIndex, uint8_t status);
void MlmeP2pReceGoNegoAction(AdapterContext* adapter, PortContext* port, const uint8_t* frame,
                             uint32_t length);
bool MlmeP2PTxDoneGoDiscoAck(AdapterContext* adapter, PortContext* port);
// Moves the port's group operating channel onto a channel the peer's list
// (up to 118 channel numbers, ending at the first 0) and the port's own
// list share, when it is not on one already.
void P2pAutoBandUpdateGroupChannel(AdapterContext* adapter, PortContext* port,
                                   const uint8_t* peerChannels);

// Send-request bookkeeping.
void P2pMsAckRequiredCheck(AdapterContext* adapter, PortContext* port, const uint8_t* frame,
                           uint32_t length, uint8_t* id);
void P2pMsIndicateFrameSendComplete(AdapterContext* adapter, PortContext* port,
                                    const uint8_t* frame, uint32_t length, NDIS_STATUS status);
// Pool tag "28ZQ"; *out stays null when the allocation fails.
void P2pMsAllocAndCopy(AdapterContext* adapter, const uint8_t* source, uint32_t length,
                       uint8_t** out);
// Frees the block a pointer field holds (its size in the length field).
void P2pMsFreeBuffer(uint8_t** pointer, uint32_t* length);
// What the port holds of the OS's frames (at port teardown).
void P2pMsFreeActionFrames(PortContext* port);

// Received frames to the OS.
void P2pMsIndicatePublicActionFrameRecv(AdapterContext* adapter, PortContext* port,
                                        const uint8_t* frame, uint32_t length);
void P2pMsIndicateWdiGONegoReqRecv(AdapterContext* adapter, PortContext* port,
                                   const uint8_t* frame, uint32_t length);
void P2pMsIndicateWdiGONegoRspRecv(AdapterContext* adapter, PortContext* port,
                                   const uint8_t* frame, uint32_t length);
void P2pMsIndicateWdiGONegoConfirmRecv(AdapterContext* adapter, PortContext* port,
                                       const uint8_t* frame, uint32_t length);
void P2pMsIndicateWdiInviteReqRecv(AdapterContext* adapter, PortContext* port,
                                   const uint8_t* frame, uint32_t length);
void P2pMsIndicateWdiInviteRspRecv(AdapterContext* adapter, PortContext* port,
                                   const uint8_t* frame, uint32_t length);
void P2pMsIndicateWdiProvDiscoReqRecv(AdapterContext* adapter, PortContext* port,
                                      const uint8_t* frame, uint32_t length);
void P2pMsIndicateWdiProvDiscoRspRecv(AdapterContext* adapter, PortContext* port,
                                      const uint8_t* frame, uint32_t length);
void P2pMsIndicateDevDisReqAction(AdapterContext* adapter, PortContext* port,
                                  const uint8_t* frame, uint32_t length);
void P2pMsIndicateDevDisRspAction(AdapterContext* adapter, PortContext* port,
                                  const uint8_t* frame, uint32_t length);

// Paired devices: the channel list is up to 118 channel numbers ending at
// the first 0.
void P2pMsAddToPairedList(PortContext* port, const uint8_t* peer, const uint8_t* channelList);
uint8_t P2pMsGetEntryIdx(const PortContext* port, const uint8_t* peer);
void P2pMsUpdateSupportedBand(PortContext* port, uint8_t index, const uint8_t* channelList);
uint8_t P2pMsChkUpdateOpChannel(const PortContext* port, uint8_t index, uint8_t channel);
void P2pMsDumpPairedList(const PortContext* port);
void P2pMsRestoreChannel(AdapterContext* adapter, PortContext* port);
