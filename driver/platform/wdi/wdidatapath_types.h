// The adapter's copy of the OS's data-path entry points and the handle they
// take.
#pragma once
#include <atomic>
#include <cstdint>

#include "os/wdi/datapath.h"

struct WdiDataPathRegion {
    os::wdi::WdiDataApi WdiDataApi{};
    NDIS_HANDLE DataPathHandle = nullptr;
    std::atomic<uint8_t> DataPathReady{0};
};
