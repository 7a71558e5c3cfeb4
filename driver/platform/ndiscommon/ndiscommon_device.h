// The private control device of the adapter (requests from the vendor's
// tools). Registration succeeds with no device until the private control
// interface is in place.
#pragma once
#include "os/status.h"

struct AdapterContext;

inline NTSTATUS NdisCommonRegisterDevice(AdapterContext*) { return STATUS_SUCCESS; }
inline void NdisCommonDeregisterDevice(AdapterContext*) {}
