// The adapter's copy of the OS's data-path entry points and the handle they
// take.
#pragma once
#include <atomic>
#include <cstdint>

#include "os/wdi/datapath.h"

struct WdiDataPathRegion {
    os::wdi::WdiDataApi WdiDataApi{};
    NDIS_HANDLE DataPathHandle = nullptr;
    // Frames of the driver's own for the OS's data path (the injected marker
    // after a peer comes or goes), from data-path initialise to deinitialise.
    NDIS_HANDLE DataPathNblPool = nullptr;
    std::atomic<uint8_t> DataPathReady{0};
};
