// The action-frame machine of every port (MLME machine 8): the action
// frames the receive classifier hands it, one message per category; the
// OS's send-request and send-response action frames through transmission,
// the firmware's transmit-done and the wait for the peer's answer; and the
// frames the driver starts on its own. Three states, each with a handler,
// and an entry and exit that arm and cancel the port's action-frame timer,
// so that the timer runs exactly while a frame is under way.
#pragma once
#include <cstdint>

#include "driver/Common/mlme/mlme_types.h"
#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t ACTION_STATE_IDLE = 0;
inline constexpr uint32_t ACTION_STATE_SENT = 1;
inline constexpr uint32_t ACTION_STATE_WAIT_RESPONSE = 2;
inline constexpr uint32_t ACTION_FSM_ROW_COUNT = 3;

// Messages: a received frame is posted under its category (spectrum 0,
// public 4, radio measurement 5, WNM 10 and 11, the rest 13); the others
// are the machine's own.
inline constexpr uint32_t ACTION_MSG_SPECTRUM = 0;
inline constexpr uint32_t ACTION_MSG_PUBLIC = 4;
inline constexpr uint32_t ACTION_MSG_RADIO_MEASUREMENT = 5;
inline constexpr uint32_t ACTION_MSG_WNM = 10;
inline constexpr uint32_t ACTION_MSG_UNPROTECTED_WNM = 11;
inline constexpr uint32_t ACTION_MSG_OTHER = 13;
inline constexpr uint32_t ACTION_MSG_P2P_SEND = 14;
inline constexpr uint32_t ACTION_MSG_SEND = 15;
inline constexpr uint32_t ACTION_MSG_TIMEOUT = 16;
inline constexpr uint32_t ACTION_MSG_TX_DONE = 17;
inline constexpr uint32_t ACTION_MSG_UNEXPECTED = 19;
inline constexpr uint32_t ACTION_MSG_OPERATING_MODE = 22;
inline constexpr uint32_t ACTION_MSG_MBO_NOTIFICATION = 23;
// The shared radio is back on the port's channel while a frame waits for
// it; the OS took back (aborted) a frame that waited.
inline constexpr uint32_t ACTION_MSG_CHANNEL_PRESENT = 24;
inline constexpr uint32_t ACTION_MSG_CHANNEL_WAIT_ABORTED = 25;
// How long a frame waits for the shared radio at most; it is sent then
// whether or not the radio came back.
inline constexpr uint32_t ACTION_CHANNEL_WAIT_MS = 500;

// The transmit-done token of a frame sent from a Wi-Fi Direct port.
inline constexpr uint8_t ACTION_TX_TOKEN_P2P = 108;
// Wi-Fi Direct command that takes a public action frame to send.
inline constexpr uint32_t P2P_CMD_PUBLIC_ACTION_SEND = 0x20000009;

// Received-frame offsets from the first byte of the 802.11 header.
inline constexpr uint32_t ACTION_CATEGORY_OFFSET = 24;
inline constexpr uint32_t ACTION_CODE_OFFSET = 25;
inline constexpr uint32_t ACTION_TOKEN_OFFSET = 26;

void ActionIdleHandler(AdapterContext* adapter, MlmeQueueElement* element);
void ActionSentHandler(AdapterContext* adapter, MlmeQueueElement* element);
void ActionWaitResponseHandler(AdapterContext* adapter, MlmeQueueElement* element);
void ActionSentEntry(AdapterContext* adapter, PortContext* port);
void ActionSentExit(AdapterContext* adapter, PortContext* port);
void ActionWaitResponseEntry(AdapterContext* adapter, PortContext* port);
void ActionWaitResponseExit(AdapterContext* adapter, PortContext* port);
// The port's action-frame timer: posts the time-out (message 16) to the
// port's machine unless the adapter is halting or gone.
void ActionFrameTimeoutCallback(void* context, PortContext* port, PlatformTimer* timer,
                                void* argument);

// The machine's rows, installed for every port.
extern const ActionFsmRow kActionFsmRows[];

// Non-zero while the port's machine has a frame under way (not idle).
uint32_t GetPortActionFrameTxState(const PortContext* port);
// Whether a received frame came from the destination of the OS's frame
// under way with its dialog token: the only answer that ends the wait.
bool ActionFrameIsAnswer(const PortContext* port, const MlmeQueueElement* element);
// The WDI band id of the band a frame was received on.
uint32_t ActionFrameWdiBand(AdapterContext* adapter, const MlmeQueueElement* element);
// Hands a received action frame to the OS.
void ActionIndicateToOs(AdapterContext* adapter, PortContext* port,
                        const MlmeQueueElement* element);

// A frame for another channel, held by the port while its channel is asked
// for. The grant sends it: the block goes to the port's machine as message
// 15 and back to the pool (true when a frame was held). When the channel
// time ends without a grant, the frame is dropped and the OS's task fails
// once; at halt a held frame is only dropped.
bool ActionSendStoredFrame(AdapterContext* adapter, PortContext* port);
bool ActionDropStoredFrame(AdapterContext* adapter, PortContext* port, bool failTask);

// Multi-channel operation: a frame of the OS waits in the port (the machine
// in Sent) while the radio serves the other link, until the presence report
// brings it back or the wait ends, so that no thread blocks on the wait.
// The presence report calls ActionChannelPresent; an aborted task takes the
// frame back with ActionDropPresenceFrame (true when one waited: it never
// goes out), as does the halt.
void ActionChannelPresent(AdapterContext* adapter, PortContext* port);
bool ActionDropPresenceFrame(AdapterContext* adapter, PortContext* port);
