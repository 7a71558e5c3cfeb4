// Ring-level transmit and receive of the PCIe data path: placing a packet's
// DMA buffer on a TX ring, the doorbell, taking filled RX descriptors and
// refilling their slots, and the receive-ring threads.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// AdapterFlags bits that stop every transmission.
inline constexpr uint32_t HIF_TX_REFUSE_FLAGS = 0x50020140;

// Places the packet's DMA buffer on TX ring `ring` at the CPU index: one
// descriptor of segmentLength bytes with the last-segment mark; the waiting
// command slot is recorded (HIF_NO_CMD_SLOT for none). With `doorbell` set
// the CPU index goes to the device at once, else a later N6PciTxRingKick
// does it. STATUS_INSUFFICIENT_RESOURCES when no descriptor is free.
NTSTATUS N6PciTxRingPut(HifPciContext* hif, uint32_t ring, TxDmaqPacket* packet,
                        uint32_t segmentLength, uint32_t cmdSlot, bool doorbell);
void N6PciTxRingKick(HifPciContext* hif, uint32_t ring);

// Filled RX descriptors the device reports (0 when an index it reports is
// not inside the ring).
uint32_t N6PciGetRxRingDoneCount(HifPciContext* hif, uint32_t ring);
// Takes the filled descriptors of RX ring `ring`: each received packet gets
// its byte count and goes to RX process queue `ring`, a fresh packet of RX
// pool `ring` takes its slot, and the slots go back to the device. Returns
// the number of filled descriptors seen.
uint32_t N6PciGetRxDonePkt(HifPciContext* hif, uint32_t ring);

// Completes the firmware commands whose descriptors host TX ring `ring`
// (2 commands, 3 firmware download) has finished. A replaceable handler
// stands for the completion; with none installed nothing is done.
using N6PciTxRingCmdDmaDoneFn = void (*)(HifPciContext* hif, uint32_t ring, bool unified);
inline N6PciTxRingCmdDmaDoneFn gN6PciTxRingCmdDmaDone = nullptr;
inline void N6PciTxRingCmdDmaDoneInterrupt(HifPciContext* hif, uint32_t ring, bool unified) {
    if (gN6PciTxRingCmdDmaDone != nullptr) gN6PciTxRingCmdDmaDone(hif, ring, unified);
}

// Processes one ring's received buffers; STATUS_NOT_SUPPORTED until the
// receive path is in place.
NTSTATUS N6PciRxThreadHandler(AdapterContext* adapter, uint32_t ring);

void N6PciRxThread0(void* context);
void N6PciRxThread1(void* context);
void N6PciRxThread2(void* context);
