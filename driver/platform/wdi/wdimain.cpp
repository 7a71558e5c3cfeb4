#include "driver/platform/wdi/wdimain.h"

#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/wdi/ndiswdi.h"

uint32_t gNdisVersion = 0;
bool gPoolAlreadyZeroed = false;

void DriverUnloadTrace();

namespace {

NDIS_HANDLE gMiniportDriverHandle = nullptr;

void WdiUnload(os::wdi::DriverObject*) {
    os::wdi::DeregisterMiniportDriver(gMiniportDriverHandle);
    gMiniportDriverHandle = nullptr;
    DriverUnloadTrace();
}

}  // namespace

NTSTATUS WdiRegisterMiniportDriver(os::wdi::DriverObject* driver, const char16_t* registryPath) {
    gPoolAlreadyZeroed = os::PoolZeroesAllocations();
    gNdisVersion = os::wdi::NdisGetVersion();

    os::wdi::MiniportDriverCharacteristics miniport{};
    miniport.MajorNdisVersion = 6;
    miniport.MinorNdisVersion = static_cast<uint8_t>(gNdisVersion & 0xFF);
    miniport.MajorDriverVersion = 1;
    miniport.MinorDriverVersion = 1;
    miniport.UnloadHandler = WdiUnload;

    os::wdi::WdiMiniportCharacteristics wdi{};
    wdi.WdiVersion = WDI_VERSION_DRIVER;
    wdi.AllocateAdapter = WdiAllocateAdapter;
    wdi.FreeAdapter = WdiFreeAdapter;

    return os::wdi::RegisterMiniportDriver(driver, registryPath, &miniport, &wdi,
                                           &gMiniportDriverHandle);
}

NDIS_STATUS WdiAllocateAdapter(NDIS_HANDLE miniportAdapterHandle,
                               const os::wdi::WdiInitParameters* params,
                               os::wdi::MiniportAdapterRegistrationAttributes* attributes) {
    AdapterContext* adapter = nullptr;
    NTSTATUS status = NdisWdiAllocateAdapter(miniportAdapterHandle, &adapter);
    if (status != STATUS_SUCCESS) return status;
    adapter->WdiAdapterState.fetch_or(WDI_ADAPTER_ALLOCATED);
    if (params != nullptr) {
        adapter->OsWdiInitParameters = *params;
        adapter->TlvCtx.PeerVersion = params->WdiVersion;
    }
    os::wdi::MiniportAdapterRegistrationAttributes local{};
    NdisWdiInitRegistrationAttributes(adapter, &local);
    attributes->MiniportAdapterContext = local.MiniportAdapterContext;
    attributes->AttributeFlags = local.AttributeFlags;
    attributes->CheckForHangTimeInSeconds = local.CheckForHangTimeInSeconds;
    attributes->InterfaceType = local.InterfaceType;
    return STATUS_SUCCESS;
}

void WdiFreeAdapter(void* miniportAdapterContext) {
    auto* adapter = static_cast<AdapterContext*>(miniportAdapterContext);
    DBGPRINT(DBG_INIT, DBG_LVL_INFO, "free adapter: blocks %u/%u spin locks %u/%u",
             gAllocationCounters.BlocksAllocated.load(), gAllocationCounters.BlocksFreed.load(),
             gAllocationCounters.SpinLocksInitialised.load(),
             gAllocationCounters.SpinLocksFreed.load());
    NdisWdiDeallocateAdapter(adapter);
}

void WdiFreeAttrib(AdapterContext*) {}
