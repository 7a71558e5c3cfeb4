// PCIe interface start and stop, and building and releasing the descriptor
// rings with the adapter's packet pools.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// Gathers the adapter's resources, reads the configuration header, records
// the device id, maps the register window and obtains a DMA adapter. An
// unknown device answers 0 with nothing mapped (chip selection then fails).
NTSTATUS N6PciInterfaceStart(AdapterContext* adapter, const NDIS_RESOURCE_LIST* resources);
NTSTATUS N6PciInterfaceStop(AdapterContext* adapter);

// Transmit side: scatter-gather registration, TX pools 0 and 1, TX rings 0-3.
NTSTATUS N6PciInitTransmit(HifPciContext* hif, bool allocate);
NTSTATUS N6PciInitTxRing(HifPciContext* hif, uint32_t ring, uint32_t count, bool allocate);
// Receive side: RX pools 0-2 and RX rings 0-2 (ring 2 only on the older
// generation).
NTSTATUS N6PciInitRecv(HifPciContext* hif, bool allocate);
NTSTATUS N6PciInitRxRing(HifPciContext* hif, uint32_t ring, uint32_t count, uint32_t bufferSize,
                         bool allocate);
void N6PciFreeTransmit(HifPciContext* hif);
void N6PciFreeRecv(HifPciContext* hif);

// Whether the chip has the third receive ring (transmit-done reports).
bool N6PciHasRxRing2(uint16_t deviceId);
