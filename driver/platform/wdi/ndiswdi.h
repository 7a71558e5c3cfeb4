// The WDI adaptation steps of the adapter core: allocate, registration
// attributes, bring-up and halt, release of the adapter record, and the
// port a WDI message names.
#pragma once
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/ndiscommonhif_recovery.h"
#include "os/ndis/miniport.h"
#include "os/wdi/wdi.h"

inline constexpr uint32_t ADAPTER_ATTRIBUTE_FLAGS = 0x140;  // bus master, no pause on suspend
inline constexpr uint32_t CHECK_FOR_HANG_SECONDS = 4;

NTSTATUS NdisWdiAllocateAdapter(NDIS_HANDLE miniportAdapterHandle, AdapterContext** out);
void NdisWdiInitRegistrationAttributes(AdapterContext* adapter,
                                       os::wdi::MiniportAdapterRegistrationAttributes* attributes);
void NdisWdiDeallocateAdapter(AdapterContext* adapter);
void NdisCommonReleaseAdapter(AdapterContext* adapter);

// Bring-up and halt run the installed routines (the driver's own unless a
// test replaces them); with none installed, open fails with
// STATUS_NOT_SUPPORTED. Halt always drops the WDI task state (the pending
// task without a completion, the aborted scan-task list).
using NdisWdiAdapterStepFn = NTSTATUS (*)(AdapterContext* adapter);
extern NdisWdiAdapterStepFn gNdisWdiInitFwHwSwHandler;
extern NdisWdiAdapterStepFn gNdisWdiHaltHandler;
NTSTATUS NdisWdiInitFwHwSw(AdapterContext* adapter);
NTSTATUS NdisWdiHaltAdapter(AdapterContext* adapter);

// The driver's bring-up: every stage in order, each completed one marked in
// InitStageMarks; on a failing stage the halt undoes what the marks say and
// the stage's status is returned.
NTSTATUS NdisWdiInitFwHwSwDefault(AdapterContext* adapter);
// The driver's halt: the normal teardown, or after surprise removal the one
// that never touches the device. Both undo only marked stages.
NTSTATUS NdisWdiHaltAdapterDefault(AdapterContext* adapter);
NTSTATUS DeInitFwHwSw(AdapterContext* adapter);
NTSTATUS DeInitFwHwSwSurpriseRemove(AdapterContext* adapter);

// Brings the Wi-Fi subsystem to its initial state; retry 1 skips the
// driver-ownership request.
NTSTATUS WfSysRstToInitState(AdapterContext* adapter, uint32_t retry);
NTSTATUS NdisCommonInitializeSWCtrl(AdapterContext* adapter);
NTSTATUS NdisCommonPortInitandCfg(AdapterContext* adapter);
NTSTATUS NdisCommonInitAdapterSW(AdapterContext* adapter);
void NdisCommonAllocateAllSpinLock(AdapterContext* adapter);
void NdisCommonDeallocateAllSpinLock(AdapterContext* adapter);

// Wakes every caller waiting on a firmware command slot; releases the
// command messages still attached to the slots.
void FwCmdqWakeAllWaiters(AdapterContext* adapter);
void FwCmdqMsgBufferRelease(AdapterContext* adapter);
void Ndis6CommonFreePortResources(AdapterContext* adapter);
// Empties the privacy-exemption list the OS gave a port in use.
void Ndis6CommonPortFreePrivacyExemptionList(PortContext* port);

// System event-log records of the adapter's life and of error recovery.
void SysEventLogAdapterInitialized(AdapterContext* adapter);
void SysEventLogAdapterHalted(AdapterContext* adapter);
void SysEventLogSurpriseRemoved(AdapterContext* adapter);
void SysEventLogL05Recovery(AdapterContext* adapter, uint8_t count);
void SysEventLogPldrRecovery(AdapterContext* adapter, uint8_t count);
void SysEventLogChipResetRecovery(AdapterContext* adapter, uint8_t count);

// The port of the message's PortId (port 0 for a PortId above 4); null when
// the request carries no message or the port does not exist.
PortContext* NdisWdiGetMpPortPtr(AdapterContext* adapter, const NDIS_OID_REQUEST* request);

// The port's next action-frame dialog token: one more each time, from 255
// back to 1, never 0; 1 without a port.
uint8_t NdisWdiGenerateActionDialogToken(PortContext* port);
uint8_t NdisWdiGetCurrentActionDialogToken(const PortContext* port);
