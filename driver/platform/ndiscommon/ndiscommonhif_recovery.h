// Error-recovery control: requests of every recovery type are carried out on
// the control thread under the guards and counters kept here. Detecting code
// never repairs in place; it posts internal command 0x10000044 with the
// 4-byte RecoveryType and the control thread calls ErrorRecoveryProc.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t RECOVERY_TYPE_FW_STALL_CORE_DUMP = 6;
inline constexpr uint32_t RECOVERY_TYPE_WHOLE_CHIP = 7;
inline constexpr uint32_t RECOVERY_TYPE_BT_L05 = 8;

// FwStallRecovery bits: the families of recovery that may act, and the
// firmware-stalled reasons the OS is told about.
inline constexpr uint32_t FW_STALL_RECOVERY_PLDR = 0x1;   // types 5 and 7; reason 1
inline constexpr uint32_t FW_STALL_RECOVERY_WFSYS = 0x2;  // type 4; reason 2
inline constexpr uint32_t FW_STALL_RECOVERY_L05 = 0x4;    // types 1, 2, 3 and 6; reason 4

inline constexpr uint32_t FW_STALL_REASON_RESET = 1;
inline constexpr uint32_t FW_STALL_REASON_WFSYS = 2;
inline constexpr uint32_t FW_STALL_REASON_P2P_BUSY = 4;

// Windows that keep recoveries apart, in 100 ns units.
inline constexpr uint64_t RECOVERY_L05_WINDOW = 100'000'000;   // 10 s
inline constexpr uint64_t RECOVERY_HOLD_WINDOW = 200'000'000;  // 20 s
inline constexpr uint32_t RECOVERY_PLDR_WAIT_US = 1'400'000;
inline constexpr uint32_t RECOVERY_CHIP_RESET_WAIT_US = 2'400'000;

// Consecutive failed register reads that ask for a platform-level reset.
inline constexpr uint32_t IO_ERR_FIRST_RESET = 20;
inline constexpr uint32_t IO_ERR_SECOND_RESET = 1000;
// How often the halt looks whether a recovery under way has ended.
inline constexpr uint32_t RECOVERY_IDLE_POLL_US = 1000;

// The SER transmit-stop poll, and how long the firmware may take to send
// the next step of a SER before the host gives up on it.
inline constexpr uint32_t SER_TX_STOP_POLL_MS = 5;
inline constexpr uint32_t SER_STEP_TIMEOUT_MS = 2000;

void ErrorRecoveryProc(AdapterContext* adapter, uint32_t recoveryType);
bool L05InProgress(AdapterContext* adapter);
// True once the adapter is being closed or halted: a recovery under way stops
// before it brings the device back (rings, DMA, interrupts).
bool ErrorRecoveryGivesUp(AdapterContext* adapter);
// After the firmware came back from a reset: what it forgot of the links is
// given back or let go. The shared radio's schedule and the away marks go
// (the links set it up again when both are back); a running group owner
// beacons again on its channel, its clients let go. Control thread.
void ErrorRecoveryRestoreLinks(AdapterContext* adapter);
// Returns once no recovery runs any more and none can start; called by the
// halt after it set the closing mark, before it masks the device and stops
// its DMA. Every step of a recovery is bounded, so the wait is too.
void ErrorRecoveryWaitIdle(AdapterContext* adapter);
bool PldrInProgress(AdapterContext* adapter);
// 1 when no recovery of any kind ran since load.
uint8_t ErrorRecoveryCountersZero(AdapterContext* adapter);
// Called after register reads with whether the read failed.
void IoErrRecovery(AdapterContext* adapter, bool failed);
// Low byte: bit n set while port n still reports transmission pending.
uint32_t CheckAllQStop(AdapterContext* adapter);

// The private recovery request of the vendor tool: posts the type when it is
// one the tool may ask for (1 to 8; a whole-chip reset only while
// ChipResetRequestAllowed is set). STATUS_INVALID_PARAMETER otherwise.
NTSTATUS ErrorRecoveryPrivateRequest(AdapterContext* adapter, uint32_t recoveryType);

// The control thread's part of internal command 0x10000044: runs
// ErrorRecoveryProc when the payload is exactly one RecoveryType.
void ErrorRecoveryControlCmd(AdapterContext* adapter, const uint8_t* payload, uint32_t length);
// A queued recovery request thrown away without running (the adapter halts,
// stops or sleeps): what it held open is let go.
void ErrorRecoveryRequestDropped(AdapterContext* adapter, const uint8_t* payload,
                                 uint32_t length);

// The SER timers, owned by port 0: created at bring-up, released at halt.
void ErrorRecoveryInitTimers(AdapterContext* adapter);
void ErrorRecoveryReleaseTimers(AdapterContext* adapter);

// Callback of the SER transmit-stop timer: polls every 5 ms until no send
// pass runs (frames the ports hold wait for the resume), then pauses the
// OS's transmission and acknowledges the stop step.
void SerCheckTxStopTimeOut(void* systemSpecific1, PortContext* port, PlatformTimer* timer,
                           void* systemSpecific3);
// Callback of the SER watchdog: the firmware never sent the next step.
void SerWatchdogTimeOut(void* systemSpecific1, PortContext* port, PlatformTimer* timer,
                        void* systemSpecific3);
