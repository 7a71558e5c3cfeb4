// WDI state of the adapter record.
#pragma once
#include <atomic>
#include <cstdint>

#include "os/wdi/wdi.h"

inline constexpr uint32_t WDI_ADAPTER_ALLOCATED = 0x1;
inline constexpr uint32_t WDI_ADAPTER_RELEASED = 0x2;

struct TlvContext {
    void* AllocationContext = nullptr;
    uint32_t PeerVersion = 0;
};

struct WdiRegion {
    std::atomic<uint32_t> WdiAdapterState{0};
    os::wdi::WdiInitParameters OsWdiInitParameters{};
    TlvContext TlvCtx{};
};
