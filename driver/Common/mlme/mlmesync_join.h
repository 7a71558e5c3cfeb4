// The join: the synchronisation machine copies the chosen candidate into
// the connection attempt and asks the firmware for the candidate's channel;
// when the channel is granted the control thread sends up to three probe
// requests and waits briefly for the target's beacon or probe response,
// then the beacon time-out ends a join nobody answered. The target's own
// frame (mlmesync_joinbeacon) ends it first with the join result 40.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t JOIN_CHANNEL_TIME_MS = 4000;
inline constexpr uint32_t JOIN_PROBE_COUNT = 3;
inline constexpr uint32_t JOIN_PROBE_GAP_US = 3000;
inline constexpr uint32_t JOIN_WAIT_STEP_US = 10000;
inline constexpr uint32_t JOIN_WAIT_STEPS = 10;
inline constexpr uint16_t JOIN_STATUS_SUCCESS = 0;
inline constexpr uint16_t JOIN_STATUS_TIMEOUT = 16;
// The message that puts the synchronisation machine in its join state once
// the firmware granted the channel: the grant arrives on the control
// thread, and the machine's state changes only on the MLME thread.
inline constexpr uint32_t SyncMsgJoinGranted = 8;

// Cell (idle, join request); body: u32 index into the candidate table.
void MlmeSyncJoinReqAction(AdapterContext* adapter, MlmeQueueElement* element);
// Cell (idle, join granted).
void MlmeSyncJoinGrantedAction(AdapterContext* adapter, MlmeQueueElement* element);
// The channel grant of the join, on the control thread.
NTSTATUS MlmeCntlProcPendConnectHdlr(PortContext* port);
void MlmeSyncBeaconTimeoutTimerCallback(void* systemSpecific1, PortContext* owner,
                                        PlatformTimer* timer, void* systemSpecific3);
