// PCIe side of the host interface: device register access.
//
// Register access forwards to a replaceable handler that stands for the
// mapped register window; with none installed a read answers
// STATUS_NOT_SUPPORTED and the value 0, and a write answers
// STATUS_NOT_SUPPORTED.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

using HwIoRead32Fn = NTSTATUS (*)(AdapterContext* adapter, uint32_t address, uint32_t* value);
using HwIoWrite32Fn = NTSTATUS (*)(AdapterContext* adapter, uint32_t address, uint32_t value);

extern HwIoRead32Fn gHwIoRead32;
extern HwIoWrite32Fn gHwIoWrite32;

// Reads or writes one 32-bit device register by chip address (or by
// register-window offset below the chip's direct limit). With MmioMonitorEn
// set, the chip's register-access watch sees the address first.
NTSTATUS HW_IO_READ32(AdapterContext* adapter, uint32_t address, uint32_t* value);
NTSTATUS HW_IO_WRITE32(AdapterContext* adapter, uint32_t address, uint32_t value);

// PCI configuration space, one dword at a time, through a replaceable
// handler that stands for the bus-data service; with none installed a read
// answers all ones and a write is dropped.
using PciCfgRead32Fn = uint32_t (*)(AdapterContext* adapter, uint32_t offset);
using PciCfgWrite32Fn = void (*)(AdapterContext* adapter, uint32_t offset, uint32_t value);
extern PciCfgRead32Fn gPciCfgRead32;
extern PciCfgWrite32Fn gPciCfgWrite32;
uint32_t NdisCommonHifPciCfgRead(AdapterContext* adapter, uint32_t offset);
void NdisCommonHifPciCfgWrite(AdapterContext* adapter, uint32_t offset, uint32_t value);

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
