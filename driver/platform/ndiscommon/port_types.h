// The per-port record.
#pragma once
#include <cstdint>

struct AdapterContext;

struct PortContext {
    AdapterContext* Adapter = nullptr;
    uint32_t PortNumber = 0;
    uint8_t PortType = 0;
    uint8_t InUse = 0;
};
