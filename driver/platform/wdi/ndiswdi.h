// The WDI adaptation steps of the adapter core: allocate, registration
// attributes, bring-up and halt, release of the adapter record, and the
// port a WDI message names.
#pragma once
#include "driver/platform/ndiscommon/adapter.h"
#include "os/ndis/miniport.h"
#include "os/wdi/wdi.h"

inline constexpr uint32_t ADAPTER_ATTRIBUTE_FLAGS = 0x140;  // bus master, no pause on suspend
inline constexpr uint32_t CHECK_FOR_HANG_SECONDS = 4;

NTSTATUS NdisWdiAllocateAdapter(NDIS_HANDLE miniportAdapterHandle, AdapterContext** out);
void NdisWdiInitRegistrationAttributes(AdapterContext* adapter,
                                       os::wdi::MiniportAdapterRegistrationAttributes* attributes);
void NdisWdiDeallocateAdapter(AdapterContext* adapter);
void NdisCommonReleaseAdapter(AdapterContext* adapter);

// Bring-up and halt run the installed routines; without a bring-up, open
// fails with STATUS_NOT_SUPPORTED. Halt always drops the WDI task state (the
// pending task without a completion, the aborted scan-task list).
using NdisWdiAdapterStepFn = NTSTATUS (*)(AdapterContext* adapter);
extern NdisWdiAdapterStepFn gNdisWdiInitFwHwSwHandler;
extern NdisWdiAdapterStepFn gNdisWdiHaltHandler;
NTSTATUS NdisWdiInitFwHwSw(AdapterContext* adapter);
NTSTATUS NdisWdiHaltAdapter(AdapterContext* adapter);

// The port of the message's PortId (port 0 for a PortId above 4); null when
// the request carries no message or the port does not exist.
PortContext* NdisWdiGetMpPortPtr(AdapterContext* adapter, const NDIS_OID_REQUEST* request);
