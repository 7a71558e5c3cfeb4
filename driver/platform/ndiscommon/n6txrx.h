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

inline NTSTATUS DoPreCal(AdapterContext*) { return STATUS_NOT_SUPPORTED; }

// The receive hand-off's NBL pools: built empty until the hand-off to the
// OS is in place.
inline NTSTATUS NdisCommonInitAllocNBLs(AdapterContext*) { return STATUS_SUCCESS; }
inline void NdisCommonFreeNBLs(AdapterContext*) {}
