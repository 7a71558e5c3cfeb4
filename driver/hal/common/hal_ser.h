// System error recovery (SER), host side, for both register generations.
// The firmware resets its own DMA and queues and walks the host through four
// steps by software interrupts (stop, DMA re-initialised, queues reset,
// resume); the host answers each step through the SER acknowledgement
// register. Kestrel's software interrupt also carries the firmware's request
// for an L0.5 recovery.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t SER_CAUSE_REGISTER = 0x7C0241F0;     // = FW_TO_HOST_STATUS
inline constexpr uint32_t SER_CAUSE_PRE_REGISTER = 0x7C0241F4;  // Kestrel, acknowledged first
inline constexpr uint32_t SER_ACK_REGISTER = 0x54000108;
inline constexpr uint32_t SER_DEBUG_REGISTER_FIRST = 0x400E00;
inline constexpr uint32_t SER_DEBUG_REGISTER_COUNT = 10;

inline constexpr uint32_t SER_CAUSE_STOP = 0x04;
inline constexpr uint32_t SER_CAUSE_DMA_REINIT = 0x08;
inline constexpr uint32_t SER_CAUSE_QUEUE_RESET = 0x10;
inline constexpr uint32_t SER_CAUSE_RESUME = 0x20;
inline constexpr uint32_t SER_CAUSE_STEPS = 0x3C;
inline constexpr uint32_t SER_CAUSE_L05_REQUEST = 0x80;  // Kestrel

inline constexpr uint32_t SER_ACK_TX_STOPPED = 1;
inline constexpr uint32_t SER_ACK_DMA_REINIT = 2;
inline constexpr uint32_t SER_ACK_QUEUE_RESET = 8;

inline constexpr uint32_t SER_STATE_NEWER = 1;
inline constexpr uint32_t SER_STATE_OLDER = 2;

// Called by the interrupt work when the host status has the software bit:
// the generation's own routine below.
void ProcessSoftwareInterrupt(AdapterContext* adapter);
void AsicVarna2xProcessSoftwareInterrupt(AdapterContext* adapter);
void AsicVarna3xProcessSoftwareInterrupt(AdapterContext* adapter);
// The step machines, run by the routines above.
void AsicVarna2xHwRecoveryFromError(AdapterContext* adapter);
void AsicVarna3xHwRecoveryFromError(AdapterContext* adapter);

void OspreySerNotifyStep(AdapterContext* adapter, uint32_t value);
void ospreyDumpSerDummyCR(AdapterContext* adapter);

// The step the machine is at (0 idle or waiting for the drain, 1 to 3).
uint32_t SerCurrentStep(const AdapterContext* adapter);
