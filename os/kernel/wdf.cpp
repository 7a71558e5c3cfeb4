/*
 * Models the single framework driver object as process-wide globals under one mutex: creation
 * copies the caller's configuration and hands out a fixed address as the handle, and deletion
 * clears both so that a later creation can succeed.
 */
#include "os/kernel/wdf.h"

#include <mutex>

namespace os::wdf {
namespace {
std::mutex gLock;
NTSTATUS gFailNext = STATUS_SUCCESS;
DriverConfig gLast{};
bool gCreated = false;
int gObject = 0;  // the framework driver object's identity
}  // namespace

NTSTATUS DriverCreate(void* driverObject, const char16_t*, const void*, const DriverConfig* config,
                      void** driver) {
    std::lock_guard<std::mutex> hold(gLock);
    // The injected status is used up before the arguments are looked at, so it answers even a call
    // that would be refused anyway; the following call is judged normally.
    if (gFailNext != STATUS_SUCCESS) {
        const NTSTATUS status = gFailNext;
        gFailNext = STATUS_SUCCESS;
        return status;
    }
    if (driverObject == nullptr || config == nullptr || config->Size != sizeof(DriverConfig) ||
        gCreated) {
        return STATUS_INVALID_PARAMETER;
    }
    gLast = *config;
    gCreated = true;
    if (driver != nullptr) *driver = &gObject;
    return STATUS_SUCCESS;
}

void FailNextDriverCreate(NTSTATUS status) {
    std::lock_guard<std::mutex> hold(gLock);
    gFailNext = status;
}

DriverConfig LastDriverConfig() {
    std::lock_guard<std::mutex> hold(gLock);
    return gLast;
}

bool DriverCreated() {
    std::lock_guard<std::mutex> hold(gLock);
    return gCreated;
}

void DriverDelete() {
    std::lock_guard<std::mutex> hold(gLock);
    gCreated = false;
    gLast = DriverConfig{};
}

}  // namespace os::wdf
