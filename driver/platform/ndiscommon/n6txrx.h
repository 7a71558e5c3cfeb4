// Data-path entry points that the port records start and stop: the per-port
// send work, the after-recovery send work, NBL parking and pre-calibration.
#pragma once
#include <cstdint>

#include "os/status.h"

struct AdapterContext;
struct PortContext;

// One pass of a port's send thread.
inline NTSTATUS WdiSendDataProcess(PortContext*) { return STATUS_NOT_SUPPORTED; }
// One pass of the after-recovery send thread (port 0).
inline NTSTATUS WdiSendDataAfterSERProcess(AdapterContext*) { return STATUS_NOT_SUPPORTED; }

// The port's parking pool of frame lists. Building it succeeds with nothing
// to park until the data path is in place.
inline NTSTATUS NBLsParkingInit(PortContext*) { return STATUS_SUCCESS; }
inline void NBLsParkingQueueFlush(PortContext*) {}
inline void NBLsParkingFree(PortContext*) {}
// Lets the port's send thread run again (after a scan held it).
inline void XmitKickPortSendThread(PortContext*) {}

inline NTSTATUS DoPreCal(AdapterContext*) { return STATUS_NOT_SUPPORTED; }

// Pauses (pause true) or restarts the OS's transmission towards the port
// with the given reason.
inline void WdiTxSendPauseIndication(AdapterContext*, bool /*pause*/, uint32_t /*reason*/) {}
// Under the port's transmit queue lock: 1 while the port still has frames
// pending for transmission; processQueueCount gets its process-queue length.
inline uint8_t WdiTxPortQueueState(PortContext*, uint32_t* processQueueCount) {
    if (processQueueCount != nullptr) *processQueueCount = 0;
    return 0;
}
// Frames the driver counts as pending for transmission, over all ports.
inline uint32_t WdiTxPendingFrameCount(AdapterContext*) { return 0; }
// Hands every frame waiting for its transmit-done report back to the head
// of its process queue, to be sent again.
inline void TxDoneWaitQTailToTxProcessQHead(AdapterContext*) {}

// The receive hand-off's NBL pools: built empty until the hand-off to the
// OS is in place.
inline NTSTATUS NdisCommonInitAllocNBLs(AdapterContext*) { return STATUS_SUCCESS; }
inline void NdisCommonFreeNBLs(AdapterContext*) {}

// Block-ack sessions of a peer (recipient and originator side); none are
// kept until the reordering is in place.
inline void BATableTearRECEntry(AdapterContext*, uint8_t /*wlanIndex*/) {}
inline void BATableTearORIEntry(AdapterContext*, uint8_t /*wlanIndex*/) {}
