// Plug-and-play interface queries: a driver asks the device stack below it
// for an interface record by type GUID (a synchronous query-interface
// request). The stand-in has no bus driver; a test installs the provider
// that answers, and counts the queries.
#pragma once
#include <cstdint>

#include "os/status.h"

namespace os {

struct Guid {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
    bool operator==(const Guid&) const = default;
};

// Fills the caller's interface record of the given size and version;
// STATUS_NOT_SUPPORTED when nothing below answers the type.
using InterfaceProviderFn = NTSTATUS (*)(void* deviceObject, const Guid& type, uint16_t size,
                                         uint16_t version, void* record);
void SetInterfaceProvider(InterfaceProviderFn provider);

// The query as the driver sends it; the answer starts as
// STATUS_NOT_SUPPORTED and is whatever the provider gives.
NTSTATUS QueryInterface(void* deviceObject, const Guid& type, uint16_t size, uint16_t version,
                        void* record);
uint32_t QueryInterfaceCount();

}  // namespace os
