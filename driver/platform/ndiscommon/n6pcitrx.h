// Receive-ring threads of the PCIe data path.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// Ring-level work the interrupt handling calls. Each forwards to a
// replaceable handler that stands for the ring code; with none installed
// nothing is done and the counts read 0.
struct N6PciRingHooks {
    uint32_t (*GetRxDonePkt)(HifPciContext* hif, uint32_t ring) = nullptr;
    void (*TxRingCmdDmaDone)(HifPciContext* hif, uint32_t ring, bool unified) = nullptr;
    uint32_t (*GetRxRingDoneCount)(HifPciContext* hif, uint32_t ring) = nullptr;
};
extern N6PciRingHooks gN6PciRingHooks;

// Takes every completed descriptor of host RX ring `ring`, refills it and
// hands the buffers on; non-zero when part of the ring stayed unserved.
uint32_t N6PciGetRxDonePkt(HifPciContext* hif, uint32_t ring);
// Completes the firmware commands whose descriptors host TX ring `ring`
// (2 commands, 3 firmware download) has finished.
void N6PciTxRingCmdDmaDoneInterrupt(HifPciContext* hif, uint32_t ring, bool unified);
// Descriptors the device has filled on host RX ring `ring` and the host has
// not taken yet.
uint32_t N6PciGetRxRingDoneCount(HifPciContext* hif, uint32_t ring);

// Processes one ring's received buffers; STATUS_NOT_SUPPORTED until the
// receive path is in place.
NTSTATUS N6PciRxThreadHandler(AdapterContext* adapter, uint32_t ring);

void N6PciRxThread0(void* context);
void N6PciRxThread1(void* context);
void N6PciRxThread2(void* context);
