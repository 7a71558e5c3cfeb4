// Bus-neutral host-interface layer: the control-thread and interrupt-thread
// handlers, driver/firmware ownership and the host-interface thread hooks.
//
// Each entry forwards to a replaceable handler; with none installed it
// answers STATUS_NOT_SUPPORTED (or does nothing).
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

using ControlThreadHandlerFn = NTSTATUS (*)(PortContext* port, uint32_t commandId,
                                            uint8_t* payload, uint32_t payloadLength);
using IntHandlerThreadHandlerFn = NTSTATUS (*)(PortContext* port, uint32_t commandId);

extern ControlThreadHandlerFn gControlThreadHandler;
extern IntHandlerThreadHandlerFn gIntHandlerThreadHandler;

NTSTATUS NdisCommonHifControlThreadHandler(PortContext* port, uint32_t commandId, uint8_t* payload,
                                           uint32_t payloadLength);
NTSTATUS NdisCommonHifIntHandlerThreadHandler(PortContext* port, uint32_t commandId);
// Hands one framed firmware command to the chip's command-send operation:
// the firmware command channel's bus send. STATUS_NOT_SUPPORTED when the chip
// has none.
NTSTATUS NdisCommonHifCmdSendMsg(AdapterContext* adapter, CmdMsg* message);
NTSTATUS NdisCommonHifPmSetDriverOwn(AdapterContext* adapter);
NTSTATUS NdisCommonHifPmSetFwOwn(AdapterContext* adapter, uint8_t force);
// Wakes the connectivity subsystem before a firmware download through the
// chip's SysinfraWakeup; 0 when the chip has none.
NTSTATUS NdisCommonHifWakeupChip(AdapterContext* adapter);
void NdisCommonHifCreateThreads(AdapterContext* adapter);

// Counts one register read that found the device gone (countRead set); at
// the 20th consecutive one, and again at the 1000th (the count then starts
// over), asks the control thread for a platform-level device reset.
void IoErrRecovery(AdapterContext* adapter, bool countRead);
void NdisCommonHifExitThreads(AdapterContext* adapter);

// Driver-level set-up and release of the bus layer.
NTSTATUS NdisCommonHifInterfaceDriverEntry(void* driverObject, const char16_t* registryPath);
void NdisCommonHifInterfaceDriverUnload(void* driverObject);
// The adapter's device object, the I/O object of its event-log entries; the
// miniport adapter handle stands for it until the PCIe layer keeps one.
void* NdisCommonHifGetDeviceObject(AdapterContext* adapter);
