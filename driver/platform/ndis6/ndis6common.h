// NDIS 6 adapter services: the driver's load entry and the adapter block.
#pragma once
#include "driver/platform/ndiscommon/adapter.h"
#include "os/ndis/miniport.h"
#include "os/wdi/wdi.h"

NTSTATUS DriverEntry(os::wdi::DriverObject* driver, const char16_t* registryPath);

// Allocates the adapter record and its sub-blocks, all zeroed.
NTSTATUS Ndis6CommonAllocAdapterBlock(NDIS_HANDLE miniportAdapterHandle, AdapterContext** out);
// Clears the signature and releases the sub-blocks (not the record).
void Ndis6CommonDeallocAdapterBlock(AdapterContext* adapter);
// Releases the record itself.
void Ndis6CommonFreeAdapterRecord(AdapterContext* adapter);

// Trace providers of the driver (three, told apart by role).
bool TraceProvidersRegistered();

// Frees the element copies a port in use holds (the connection's extra
// and OWE elements, HESSIDs, fast-transition elements and saved exchanges,
// the scan's extra elements), so that a deleted, re-moded or reset port
// carries none of them into its next use.
void Ndis6CommonPortFreeVariableIE(PortContext* port);

// Miniport callbacks of the adapter core.
void MPDevicePnPEventNotify(AdapterContext* adapter, const NET_DEVICE_PNP_EVENT* event);
void MPCancelOidRequest(void* miniportAdapterContext, void* requestId);
void MPCancelDirectOidRequest(void* miniportAdapterContext, void* requestId);
// WDI post-pause and post-restart: the adapter's NDIS state becomes paused
// or running. Pause completes pending sends with failure and waits up to
// about 501 ms for received frames the OS still holds.
NDIS_STATUS N6Pause(void* miniportAdapterContext);
NDIS_STATUS N6Restart(void* miniportAdapterContext);
// Asks the OS for an addressing reset.
NDIS_STATUS N6Reset(AdapterContext* adapter, BOOLEAN* addressingReset);

inline constexpr uint32_t PAUSE_RX_RETURN_WAITS = 501;
inline constexpr uint32_t NDIS_STATE_PAUSED = 1;
inline constexpr uint32_t NDIS_STATE_RUNNING = 2;

