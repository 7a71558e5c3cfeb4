// The stand-in for the OS's WDI layer: it loads a driver through its entry
// point, allocates and frees adapters the way the OS would, and runs the
// verifier's end-of-adapter checks.
#pragma once
#include <cstdint>

#include "os/wdi/wdi.h"

namespace os::wdi {

using DriverEntryFn = NTSTATUS (*)(DriverObject* driver, const char16_t* registryPath);

inline constexpr char16_t kDriverRegistryPath[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qvowlex";
inline constexpr uint32_t kOsWdiVersion = 0x0001010C;

class WdiHost {
public:
    WdiHost() = default;
    ~WdiHost();
    WdiHost(const WdiHost&) = delete;
    WdiHost& operator=(const WdiHost&) = delete;

    NTSTATUS Load(DriverEntryFn driverEntry);
    void Unload();
    bool Loaded() const { return driver_.Registered; }

    NDIS_STATUS AllocateAdapter();
    // Frees the adapter, then checks that no pool tag holds memory, no timer
    // is armed and no thread of the driver still runs. Returns false (after
    // verifier reports) when one of them does.
    bool FreeAdapter();

    void* AdapterContext() const { return adapterContext_; }
    NDIS_HANDLE MiniportAdapterHandle() { return &adapterHandleToken_; }
    const MiniportAdapterRegistrationAttributes& Attributes() const { return attributes_; }
    const DriverObject& Driver() const { return driver_; }

private:
    DriverObject driver_{};
    MiniportAdapterRegistrationAttributes attributes_{};
    WdiInitParameters initParameters_{};
    void* adapterContext_ = nullptr;
    uint8_t adapterHandleToken_ = 0;
};

}  // namespace os::wdi
