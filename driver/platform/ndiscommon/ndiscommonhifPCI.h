// PCIe side of the host interface: device register access by chip address,
// the remap windows, configuration space, and the descriptor-ring index
// arithmetic and reclaim.
//
// Register access translates a chip address through the chip's address map
// into an offset of the mapped register window; addresses the map does not
// cover go through a remap window (older generation: the 512 KB window
// programmed by 0x80000504; newer generation: the L1 and L2 windows of the
// chip's RemapWindowDesc). Once the device is gone every read reports
// STATUS_DEVICE_REMOVED and counts towards the platform-level reset.
//
// A replaceable handler (gHwIoRead32 / gHwIoWrite32) takes the place of the
// backend when installed; chip-layer tests put a fake register file there.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

using HwIoRead32Fn = NTSTATUS (*)(AdapterContext* adapter, uint32_t address, uint32_t* value);
using HwIoWrite32Fn = NTSTATUS (*)(AdapterContext* adapter, uint32_t address, uint32_t value);

extern HwIoRead32Fn gHwIoRead32;
extern HwIoWrite32Fn gHwIoWrite32;

// The adapter family's PCI vendor id and the device ids the interface
// accepts (0x3A46 and 0x3A47 pass, but no chip profile serves them).
inline constexpr uint16_t PCI_VENDOR_ID_ADAPTER = 0x1F6B;

// Window remap register of the older generation and its 512 KB window.
inline constexpr uint32_t HIF_WINDOW_REMAP_REGISTER = 0x80000504;
inline constexpr uint32_t HIF_WINDOW_OFFSET = 0x80000;
inline constexpr uint32_t HIF_WINDOW_BASE_MASK = 0xFFF80000;
inline constexpr uint32_t HIF_WINDOW_OFFSET_MASK = 0x7FFFF;

// Consecutive device-removed reads that ask for a platform-level reset.
inline constexpr uint32_t HIF_REMOVED_READS_FIRST_RESET = 20;
inline constexpr uint32_t HIF_REMOVED_READS_SECOND_RESET = 1000;

// Reads or writes one 32-bit device register by chip address (or by
// register-window offset below the chip's direct limit). A read sets the
// value to 0 first.
NTSTATUS HW_IO_READ32(AdapterContext* adapter, uint32_t address, uint32_t* value);
NTSTATUS HW_IO_WRITE32(AdapterContext* adapter, uint32_t address, uint32_t value);

NTSTATUS NdisCommonHifPciRegRead(HifPciContext* hif, uint32_t address, uint32_t* value);
NTSTATUS NdisCommonHifPciRegWrite(HifPciContext* hif, uint32_t address, uint32_t value);
bool NdisCommonHifPciTranslateAddress(AdapterContext* adapter, uint32_t address,
                                      uint32_t* windowOffset);
NTSTATUS NdisCommonHifPciWindowRegRead(HifPciContext* hif, uint32_t address, uint32_t* value);
NTSTATUS NdisCommonHifPciWindowRegWrite(HifPciContext* hif, uint32_t address, uint32_t value);
void NdisCommonHifPciDevRegL1Read(HifPciContext* hif, uint32_t address, uint32_t* value);
void NdisCommonHifPciDevRegL1Write(HifPciContext* hif, uint32_t address, uint32_t value);
void NdisCommonHifPciDevRegL2Read(HifPciContext* hif, uint32_t address, uint32_t* value);
void NdisCommonHifPciDevRegL2Write(HifPciContext* hif, uint32_t address, uint32_t value);
// Copies byteCount bytes starting at a chip address through the L2 window,
// 64 KB at a time (newer generation; the firmware log area).
NTSTATUS NdisCommonHifPciReadRegRange(HifPciContext* hif, uint32_t address,
                                      std::span<uint8_t> destination);

uint32_t NdisCommonHifPciCfgRead(HifPciContext* hif, uint32_t offset);
void NdisCommonHifPciCfgWrite(HifPciContext* hif, uint32_t offset, uint32_t value);

// ---- firmware commands ----

// The chip's command-send operation: copies the framed command into a packet
// of TX pool 1 (download data without its 64-byte descriptor and header) and
// posts it on the command ring (message CommandRing 1) or the download ring
// (0). A failed post completes the waiting command slot with the failure.
NTSTATUS NdisCommonHifPciCmdSendMsg(AdapterContext* adapter, CmdMsg* message);

// ---- descriptor rings ----

// Free TX descriptors for CPU index c, done index d and ring size s.
uint32_t NdisCommonHifPciTxFreeCount(uint32_t cpuIndex, uint32_t doneIndex, uint32_t size);
// Filled RX descriptors from the CPU and DMA indexes; 0 for a size of 0.
uint32_t NdisCommonHifPciRxDoneCount(uint32_t cpuIndex, uint32_t dmaIndex, uint32_t size);

// Reads TX ring `ring`'s DMA index from the device (ring lock held); false,
// counted as a device fault, when it is not inside the ring.
bool NdisCommonHifPciReadTxDmaIndex(HifPciContext* hif, uint32_t ring, uint32_t* dmaIndex);
// Reclaims finished TX descriptors up to the device's DMA index; returns the
// free descriptor count (0 when the index the device reports is not inside
// the ring).
uint32_t NdisCommonHifPciUpdateTxRingIdx(HifPciContext* hif, uint32_t ring);
// 0 when at least `needed` descriptors are free; takes the ring lock when
// lockRing is set.
NTSTATUS NdisCommonHifPciFreeDescriptorRequest(HifPciContext* hif, uint32_t ring, uint32_t needed,
                                               bool lockRing);

// Registers the line and message-signalled interrupts with the chip's
// service routines and deferred routine; the handle goes into the
// HifPciContext. Returns the platform's status.
NDIS_STATUS NdisCommonHifPciRegisterInterrupt(HifPciContext* hif);

// Driver ownership through the chip's handshake; STATUS_UNSUCCESSFUL when
// the chip has none.
NTSTATUS NdisCommonHifPciPmSetDriverOwn(AdapterContext* adapter);
// Drops one ownership reference; the last one hands the device to the
// firmware when nothing is pending and the hand-over is allowed (skip
// flag clear). 0, or STATUS_UNSUCCESSFUL when the hand-over failed or the
// wait for a running handshake gave up.
NTSTATUS NdisCommonHifPciPmSetFwOwn(AdapterContext* adapter, uint8_t skip);

// A register address a tool may have read or written directly: the chip's
// address map covers it and its window offset lies inside the mapped
// register window.
bool NdisCommonHifPciDirectAddressValid(AdapterContext* adapter, uint32_t address);
