// Bus-neutral host-interface layer: the routines the rest of the driver
// calls for the host interface. On PCIe each forwards to its PCIe body, runs
// a chip operation, or does nothing.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

using ControlThreadHandlerFn = NTSTATUS (*)(PortContext* port, uint32_t commandId,
                                            uint8_t* payload, uint32_t payloadLength);
// The control-thread dispatcher (the driver's own unless a test replaces
// it); with none installed commands answer STATUS_NOT_SUPPORTED.
extern ControlThreadHandlerFn gControlThreadHandler;

NTSTATUS NdisCommonHifControlThreadHandler(PortContext* port, uint32_t commandId, uint8_t* payload,
                                           uint32_t payloadLength);

// Interrupts: registration at interface start, deregistration at halt and
// surprise removal, masking through the chip, and the interrupt-handler
// thread's work (0x10000600 interrupt pass, 0x10000700 late firmware own).
NDIS_STATUS NdisCommonHifRegisterInterrupt(HifPciContext* hif);
void NdisCommonHifDeregisterInterrupt(HifPciContext* hif);
void NdisCommonHifEnableInterrupt(HifPciContext* hif);
void NdisCommonHifDisableInterrupt(HifPciContext* hif);
NTSTATUS NdisCommonHifIntHandlerThreadHandler(PortContext* port, uint32_t commandId);
// Hands one framed firmware command to the chip's command-send operation:
// the firmware command channel's bus send. STATUS_NOT_SUPPORTED when the chip
// has none.
NTSTATUS NdisCommonHifCmdSendMsg(AdapterContext* adapter, CmdMsg* message);

// Ownership brackets (low-power mode): every driver-own adds a reference,
// every firmware-own drops one; the device goes back to the firmware when
// the last one ends and nothing is pending. A failed handshake of an adapter
// that is up in low-power mode requests recovery type 4. After surprise
// removal neither touches counts or device.
NTSTATUS NdisCommonHifPmSetDriverOwn(AdapterContext* adapter);
NTSTATUS NdisCommonHifPmSetFwOwn(AdapterContext* adapter, uint8_t skip);
// Wakes the connectivity subsystem before a firmware download through the
// chip's SysinfraWakeup; 0 when the chip has none.
NTSTATUS NdisCommonHifWakeupChip(AdapterContext* adapter);

// Transmit and receive resources of the bus: rings, packet pools and their
// DMA memory (allocate set: built anew, else the existing ones reset), and
// their release.
NTSTATUS NdisCommonHifInitTransmit(AdapterContext* adapter, bool allocate);
NTSTATUS NdisCommonHifInitRecv(AdapterContext* adapter, bool allocate);
void NdisCommonHifFreeTxResource(AdapterContext* adapter);
void NdisCommonHifFreeRxResource(AdapterContext* adapter);

// Stops a running firmware before the driver lets go of the chip: the NIC
// power-control command, then up to 500 ms on the state register for "no
// code". 0 once it reads so, else the command's status. Kestrel keeps its
// firmware (0 at once).
NTSTATUS NdisCommonHifEraseFirmware(AdapterContext* adapter);
NTSTATUS NdisCommonHifPciEraseFirmware(AdapterContext* adapter);

// Starts TX and RX DMA through the chip (refused when removed); stopping
// touches no device: the chip stops its DMA in its own teardown.
NTSTATUS NdisCommonHifStartTxRx(AdapterContext* adapter);
NTSTATUS NdisCommonHifStopTxRx(AdapterContext* adapter);
NTSTATUS NdisCommonHifPciStartTxRx(AdapterContext* adapter);
NTSTATUS NdisCommonHifPciStopTxRx(AdapterContext* adapter);

// 0 when at least `needed` descriptors of the ring are free (under the
// ring's lock when lockRing is set).
NTSTATUS NdisCommonHifFreeDescriptorRequest(AdapterContext* adapter, uint32_t ring, uint32_t needed,
                                            bool lockRing);

// Counts one register read that found the device gone (countRead set); at
// the 20th consecutive one, and again at the 1000th (the count then starts
// over), asks the control thread for a platform-level device reset.
void IoErrRecovery(AdapterContext* adapter, bool countRead);

// Interface start at bring-up (resources, configuration space, device id,
// register window) and stop at halt.
NTSTATUS NdisCommonHifInterfaceStart(AdapterContext* adapter, const NDIS_RESOURCE_LIST* resources);
NTSTATUS NdisCommonHifInterfaceStop(AdapterContext* adapter);

// Driver-level set-up and release of the bus layer.
NTSTATUS NdisCommonHifInterfaceDriverEntry(void* driverObject, const char16_t* registryPath);
// Create and free the host interface's remap lock and state lock, with the
// adapter block that holds them.
void NdisCommonHifAllocateSpinLock(HifPciContext* hif);
void NdisCommonHifDeallocateSpinLock(HifPciContext* hif);
// The bus's driver-entry step: the framework driver object.
NTSTATUS NdisCommonHifPciWdfDriverCreate(void* driverObject, const char16_t* registryPath);
void NdisCommonHifInterfaceDriverUnload(void* driverObject);
// The adapter's device object, the I/O object of its event-log entries; the
// miniport adapter handle stands for it until the PCIe layer keeps one.
void* NdisCommonHifGetDeviceObject(AdapterContext* adapter);
// The device object below the adapter's, as NDIS reports it: where the
// platform firmware's ACPI evaluations go. Null without a bound device.
void* NdisCommonHifGetLowerDeviceObject(AdapterContext* adapter);

// Hooks that do nothing on PCIe.
void NdisCommonHifCreateThreads(AdapterContext* adapter);
void NdisCommonHifExitThreads(AdapterContext* adapter);
NTSTATUS NdisCommonHifStartTransmit(AdapterContext* adapter);
NTSTATUS NdisCommonHifStartRecv(AdapterContext* adapter);
NTSTATUS NdisCommonHifStopTransmit(AdapterContext* adapter);
NTSTATUS NdisCommonHifStopRecv(AdapterContext* adapter);
NTSTATUS NdisCommonHifTerminate(AdapterContext* adapter);
NTSTATUS NdisCommonHifKickTxQueue(AdapterContext* adapter);
bool NdisCommonHifSendMlmeCmdPkt(AdapterContext* adapter);
bool NdisCommonHifCheckWmmCapable(HifPciContext* hif);

// Sends a management frame the MLME built in one of its work buffers on the
// management ring, with the packet id (token) the transmit status reports.
// The block is the ring's once handed over, whatever the status: it goes
// back to the MLME pool once sent or refused, and the caller never frees it.
// A test may put the adapter's stand-in in the ring's place.
NTSTATUS NdisCommonHifMiniportMMRequest(AdapterContext* adapter, uint8_t* block, uint32_t length,
                                        uint8_t token);
