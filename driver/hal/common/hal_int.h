// Interrupt handling both register generations share: the service routine,
// the deferred routine with its hand-off to the interrupt-handler thread in
// low-power mode, the thread-level pass, and the register names.
#pragma once
#include <cstdint>

#include "driver/hal/common/hal.h"
#include "driver/platform/ndiscommon/adapter.h"

// Interrupt registers beside the host status (HDMA_HOST_INT_STATUS, write 1
// to clear).
inline constexpr uint32_t HOST_INT_ENABLE = 0x7C024204;
inline constexpr uint32_t HOST_INT_ENABLE_SET = 0x7C024228;
inline constexpr uint32_t HOST_INT_ENABLE_CLR = 0x7C02422C;
inline constexpr uint32_t FW_TO_HOST_STATUS = 0x7C0241F0;
inline constexpr uint32_t FW_TO_HOST_ENABLE = 0x7C0241F4;
inline constexpr uint32_t PCIE_MAC_INT_ENABLE = 0x74030188;
inline constexpr uint32_t PCIE_MAC_INT_STATUS = 0x7403018C;
inline constexpr uint32_t DEVICE_GONE = 0xFFFFFFFF;

inline constexpr uint32_t INT_SOFTWARE = 1u << 29;
inline constexpr uint32_t FW_STATUS_ERROR = 1u << 15;

// A register read for the interrupt work: DEVICE_GONE when the access failed.
uint32_t HalIntRead(AdapterContext* adapter, uint32_t address);

// The service routine of both generations: refuses when surprise removed,
// asks for driver ownership without waiting while the firmware owns the
// device in low-power mode, masks the device's interrupts and claims.
bool HalPciIsr(AdapterContext* adapter, ChipOpVoidFn disable, bool* queueDpc,
               uint32_t* targetProcessors);

// Runs the generation's enable routine under the interrupt synchronisation,
// or directly when no interrupt is registered.
void HalSyncEnableInterrupt(AdapterContext* adapter, ChipOpVoidFn enable);

// The deferred routine: the common pass of the generation and the re-enable,
// bracketed with ownership in low-power mode; moved as a whole to the
// interrupt-handler thread when the device is not awake for it.
void HalPciHandleInterrupt(AdapterContext* adapter, ChipOpStatusFn common, ChipOpVoidFn enable);
// The same pass at thread level (internal command 0x10000600).
// The passive-level interrupt pass of the adapter's generation, run on the
// interrupt-handler thread.
void HandleInterruptInternal(AdapterContext* adapter);
void HalPciHandleInterruptInternal(AdapterContext* adapter, ChipOpStatusFn common,
                                   ChipOpVoidFn enable);
