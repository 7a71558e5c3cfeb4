// The chip layer's entry points for hardware-control initialisation at
// bring-up, the connectivity-subsystem health check before a Wi-Fi subsystem
// reset, and the device power transitions with their host-interface
// handshake with the firmware.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

// Host-interface power states.
inline constexpr uint32_t HIF_STATE_SUSPEND_ASKED = 0;
inline constexpr uint32_t HIF_STATE_SUSPEND_ACKED = 1;
inline constexpr uint32_t HIF_STATE_SUSPENDED = 3;
inline constexpr uint32_t HIF_STATE_RESUME_ACKED = 4;

inline constexpr uint8_t HIF_CTRL_CMD = 0xF6;
inline constexpr uint32_t HIF_CTRL_PAYLOAD = 36;
inline constexpr uint32_t RADIOSYS_FAULT = 2;

// Status of the chip-id read.
NTSTATUS HalInitHwCtrl(AdapterContext* adapter);
void HalInitHwCtrlVariables(AdapterContext* adapter);
// 0 healthy, nonzero a fault; 0 when the chip has no check.
uint32_t HalChekcRadiosysWell(AdapterContext* adapter);
NTSTATUS OspreyCeckRadiosysStatus(AdapterContext* adapter);
NTSTATUS HeronCeckRadiosysStatus(AdapterContext* adapter);
uint32_t HeronCheckSysInfraOffBusClock(AdapterContext* adapter);
uint32_t HeronCheckSysInfraOffBusHangIrq(AdapterContext* adapter, uint32_t clockResult);

// Suspend: STATUS_SUCCESS once suspended; STATUS_DEVICE_BUSY when DMA
// would not go idle (interrupts stay on and the low-power flag is taken back).
NTSTATUS HalSuspendPCI(AdapterContext* adapter);
// Resume: STATUS_SUCCESS when the firmware acknowledged; without an
// acknowledgement STATUS_INVALID_DEVICE_STATE when the firmware no longer
// runs (FwLostOnResume is set: it must be downloaded again), else
// STATUS_TIMEOUT.
NTSTATUS HalResumePCI(AdapterContext* adapter);
void HalUpdateHifState(HifPciContext* hif, uint32_t state);
void HalSendSuspendNotify(AdapterContext* adapter);
void HalSendResumeNotify(AdapterContext* adapter);
// Host-interface control event (0xF6), from its header on.
void ProcessHifControlEvent(AdapterContext* adapter, std::span<const uint8_t> event);
