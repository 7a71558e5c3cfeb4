// Interrupt callbacks of the PCIe host interface: the enable and disable
// callbacks and the MSI deferred routine handed to NDIS at registration, and
// the receive-side entries the chip's interrupt handling calls.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

void N6PciDisableInterrupt(void* adapter);
void N6PciEnableInterrupt(void* adapter);
void N6PciDisableMSInterrupt(void* adapter, uint32_t messageId);
void N6PciEnableMSInterrupt(void* adapter, uint32_t messageId);
void N6PciHandleMSInterrupt(void* adapter, uint32_t messageId, void* dpcContext, void* reserved1,
                            void* reserved2);

// Every PCIe-side interrupt source on (resume).
inline constexpr uint32_t PCIE_SIDE_INT_MASK = 0x10188;
void N6PciSetPcieIntMask(AdapterContext* adapter);

// Software receive-interrupt coalescing of host RX rings 0 and 2: true to
// serve the ring now, false to leave its done bit for a later interrupt.
bool N6PciSwDelayIntRxProc(HifPciContext* hif, uint32_t ring);
// Whether a ring whose done bit is set (doneBit non-zero) is served in this
// pass: the coalescing test is consulted only while it is switched on and
// the ring's rate lies within its bounds.
bool N6PciRxRingDue(HifPciContext* hif, uint32_t ring, uint32_t doneBit);
// Clears the ring's coalescing counters (with coalescing on) and serves the
// ring (N6PciGetRxDonePkt); returns the filled descriptors it found.
uint32_t N6PciGetRxDonePktByRing(HifPciContext* hif, uint32_t ring);
