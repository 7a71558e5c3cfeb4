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
