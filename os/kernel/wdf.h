// The kernel-mode driver framework beneath a miniport: the one object the
// bus interface asks of it at load, the framework driver object. The
// stand-in keeps the configuration it was given (for tests to read) and can
// be told to refuse the next creation.
#pragma once
#include <cstdint>

#include "os/status.h"

namespace os::wdf {

// The framework does not take over the driver's dispatch routines: the
// miniport library keeps them.
inline constexpr uint32_t kDriverInitNoDispatchOverride = 0x2;

struct DriverConfig {
    uint32_t Size = 0;
    void* EvtDriverDeviceAdd = nullptr;
    void* EvtDriverUnload = nullptr;
    uint32_t DriverInitFlags = 0;
    uint32_t DriverPoolTag = 0;
};

// Creates the framework driver object for a driver object and its registry
// path. Refuses (STATUS_INVALID_PARAMETER) a configuration whose size is
// not the record's, a null driver object, or a second creation; answers the
// status set by FailNextDriverCreate once.
NTSTATUS DriverCreate(void* driverObject, const char16_t* registryPath, const void* attributes,
                      const DriverConfig* config, void** driver);

void FailNextDriverCreate(NTSTATUS status);
// The configuration of the last creation that succeeded; zero when none.
DriverConfig LastDriverConfig();
bool DriverCreated();
// Forgets the driver object (the driver's unload).
void DriverDelete();

}  // namespace os::wdf
