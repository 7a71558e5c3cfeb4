// The MLME's users of the firmware's channel grant away from the operating
// channel: a channel asked for while an action-frame exchange of the OS
// runs, and the listen phase of the Wi-Fi Direct device port with its
// listen timer.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// The receive filter of a port that listens for Wi-Fi Direct discovery.
inline constexpr uint32_t P2P_LISTEN_RX_FILTER = 0xC000000C;
inline constexpr uint8_t CH_REQ_TYPE_LISTEN = 1;
inline constexpr uint8_t CH_REQ_TYPE_OFF_CHANNEL = 2;
inline constexpr uint32_t INTERNAL_CMD_P2P_LISTEN_STOP = 0x20000014;

// With armTimer the port's "ChannelSwitchTimeoutCallback" runs after the
// duration; a refused request leaves no timer armed.
NTSTATUS MlmeSyncRequestChannel(AdapterContext* adapter, PortContext* port, uint8_t channel,
                                uint8_t band, uint32_t durationMs, uint8_t armTimer);
// Starts (start 1) or stops the device port's listen phase.
NTSTATUS MlmeSyncP2pSetListenState(AdapterContext* adapter, PortContext* port, uint32_t durationMs,
                                   uint8_t start);
// Callback of the adapter timer "MlmeP2pListenPhaseCallback".
void MlmeP2pListenPhaseStopCallback(void* systemSpecific1, PortContext* owner,
                                    PlatformTimer* timer, void* systemSpecific3);
