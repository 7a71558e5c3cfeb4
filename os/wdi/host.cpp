#include "os/wdi/host.h"

#include "os/kernel/dpc.h"
#include "os/kernel/pool.h"
#include "os/kernel/thread.h"
#include "os/kernel/timer.h"
#include "os/kernel/verifier.h"

namespace os::wdi {

WdiHost::~WdiHost() {
    if (adapterContext_ != nullptr) FreeAdapter();
    if (driver_.Registered) Unload();
}

NTSTATUS WdiHost::Load(DriverEntryFn driverEntry) {
    driver_ = DriverObject{};
    driver_.HostContext = this;
    return driverEntry(&driver_, kDriverRegistryPath);
}

void WdiHost::Unload() {
    if (driver_.Miniport.UnloadHandler != nullptr) driver_.Miniport.UnloadHandler(&driver_);
}

NDIS_STATUS WdiHost::AllocateAdapter() {
    if (!driver_.Registered || adapterContext_ != nullptr) return STATUS_UNSUCCESSFUL;
    initParameters_ = WdiInitParameters{};
    initParameters_.WdiVersion = kOsWdiVersion;
    initParameters_.OsContext = this;
    attributes_ = MiniportAdapterRegistrationAttributes{};
    NDIS_STATUS status =
        driver_.Wdi.AllocateAdapter(MiniportAdapterHandle(), &initParameters_, &attributes_);
    if (status == STATUS_SUCCESS) adapterContext_ = attributes_.MiniportAdapterContext;
    return status;
}

bool WdiHost::FreeAdapter() {
    if (adapterContext_ == nullptr) return true;
    driver_.Wdi.FreeAdapter(adapterContext_);
    adapterContext_ = nullptr;
    FlushQueuedDpcs();
    FlushWorkItems();
    bool clean = PoolCheckNoLeaks("adapter free");
    if (ArmedTimerCount() != 0) {
        VerifierFail("adapter free: %zu timers still armed", ArmedTimerCount());
        clean = false;
    }
    if (LiveSystemThreadCount() != 0) {
        VerifierFail("adapter free: %zu driver threads still running", LiveSystemThreadCount());
        clean = false;
    }
    return clean;
}

}  // namespace os::wdi
