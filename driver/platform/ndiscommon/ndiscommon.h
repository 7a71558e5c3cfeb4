// Common adapter services: the AdapterFlags setters, driver threads, named
// timers, event waits and microsecond delays.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"
#include "os/ndis/miniport.h"

// AdapterFlags. The three routines take no lock themselves; callers at or
// below DISPATCH_LEVEL hold AdapterFlagLock around them (the Locked helpers
// below do that). The word is changed with atomic OR/AND so that a change
// made from above DISPATCH_LEVEL, without the lock, loses no bit.
void SetAdapterFlagWithCaller(AdapterContext* adapter, uint32_t bits, const char* caller);
void ClearAdapterFlagWithCaller(AdapterContext* adapter, uint32_t bits, const char* caller);
void SetAdapterFlag(AdapterContext* adapter, uint32_t bits, const char* caller);
void SetAdapterFlagLocked(AdapterContext* adapter, uint32_t bits, const char* caller);
void ClearAdapterFlagLocked(AdapterContext* adapter, uint32_t bits, const char* caller);

extern std::atomic<uint8_t> gThreadStopFlag;

void PlatformPrepareThread(AdapterContext* adapter, void* context, ThreadRecord* record,
                           ThreadBody body, const char* name);
NTSTATUS PlatformLaunchThread(AdapterContext* adapter, ThreadRecord* record);
void PlatformSignalThreadStop(AdapterContext* adapter, ThreadRecord* record);
void PlatformJoinThread(AdapterContext* adapter, ThreadRecord* record);
bool PlatformWaitEventMs(KEVENT* event, uint32_t milliseconds);

// The loop every thread body runs: priority 16, then wait for work and do it
// until the halt byte is set. A command-queue thread asks for one pass more
// after that, so items queued after its last pass still go back to their
// pool (its drain runs no handler once halting).
void PlatformThreadWorkLoop(AdapterContext* adapter, ThreadRecord* record,
                            void (*work)(AdapterContext* adapter), bool passAfterHalt = false);

// Drains a command queue: runs each item's handler while the halt byte is
// clear and always gives the buffer back to its pool.
using CmdQueueHandler = void (*)(AdapterContext* adapter, InternalCmdBuffer* item);
using CmdQueueGiveBack = void (*)(AdapterContext* adapter, InternalCmdBuffer* item);
void NdisCommonDrainCmdQueue(AdapterContext* adapter, LockedCmdQueue* queue,
                             CmdQueueHandler handler, CmdQueueGiveBack giveBack);

NTSTATUS NdisCommonCreateAllThreads(AdapterContext* adapter);
void NdisCommonExitAllThreads(AdapterContext* adapter);

void PlatformCreateTimer(PortContext* owner, PlatformTimer* timer, PlatformTimerCallback callback,
                         uint8_t periodic, const char* name);
// Answers whether the timer is now set (not when it was never created, is
// released, or the adapter stops).
bool PlatformArmTimer(PortContext* owner, PlatformTimer* timer, uint32_t milliseconds);
void PlatformCancelTimer(PlatformTimer* timer, uint8_t* cancelled);
void PlatformReleaseTimer(PlatformTimer* timer);

// Sleeps at PASSIVE_LEVEL, stalls in 50 us steps above it.
void NdisCommonDelayUs(uint32_t microseconds);
// The same on the adapter's delay timer: at PASSIVE_LEVEL, once the timer
// exists, arms it for the whole milliseconds and waits for it at most 50 ms;
// without the timer it sleeps, above PASSIVE_LEVEL it stalls.
void NdisCommonDelayUsWithTimer(AdapterContext* adapter, uint32_t microseconds);
// The delay timer and its event, on port 0, when PreciseDelay is set; the
// release is safe whether or not it was created.
void NdisCommonInitDelayTimer(AdapterContext* adapter);
void NdisCommonReleaseDelayTimer(AdapterContext* adapter);

bool IsKestrelDeviceId(uint16_t deviceId);

// OID requests: runs the WDI dispatcher; its status passes through.
NDIS_STATUS NdisCommonProcessOidRequest(AdapterContext* adapter, NDIS_OID_REQUEST* request);
// The status of an OID that no table lists.
NDIS_STATUS N6PlatformOidNotRecognized();
// The port's multicast list from the OS: station and Wi-Fi Direct ports
// only (else NDIS_STATUS_INVALID_OID); 0 addresses clears it, 1 to 31 are
// kept and sent to the firmware's filter, 32 or more are refused
// (NDIS_STATUS_INVALID_LENGTH) and change nothing. The entry size is 6; the
// bytes used are count x 6 once the firmware took them.
NDIS_STATUS NdisCommonSetMulticastList(AdapterContext* adapter, PortContext* port,
                                       const uint8_t* addresses, uint32_t count,
                                       uint32_t* entrySize, uint32_t* bytesUsed);
// Hooks with nothing to do on this platform: a zero for the callers that
// ask, and the step before transmission and reception stop on the way to a
// low-power state (traced only).
uint32_t NdisCommonReturnZero();
void NdisCommonPreStopTxRxHook(AdapterContext* adapter);
// Stores the request as the port's queued OID request and queues the port's
// I/O work item, which clears it and calls the routine with the port and
// `context`.
NTSTATUS NdisCommonQueuePortWorkItem(AdapterContext* adapter, PortContext* port,
                                     NDIS_OID_REQUEST* request,
                                     void (*routine)(PortContext* port, void* context),
                                     void* context);
// Readies the count of port work items (before any is queued).
void NdisCommonInitPortWorkItems(AdapterContext* adapter);
// Returns once no port work item is queued or running. PASSIVE_LEVEL.
void NdisCommonWaitPortWorkItems(AdapterContext* adapter);
// Marks the adapter surprise-removed and completes a pending WDI task with
// its row's completion code.
void SurpriseRemovedHandler(AdapterContext* adapter);
// The port reset proper of a dot11 reset: a connected port says goodbye on
// the air and goes down (the OS told of it), the port's machines restart,
// its multicast list and keys go. PASSIVE_LEVEL (the MLME's own frames).
NTSTATUS NdisCommonInfoResetHandler(AdapterContext* adapter, PortContext* port);
