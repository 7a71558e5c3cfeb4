/*
 * Keeps the registration state of a driver: two characteristics blocks are checked and copied into
 * its DriverObject, whose own address then serves as the driver handle. Two process-wide atomics
 * stand beside it, the reported NDIS version and a one-shot failure status for a coming
 * registration. Deregistration takes the same handle back and clears only the Registered flag.
 */
#include "os/wdi/wdi.h"

#include <atomic>

namespace os::wdi {
namespace {
std::atomic<uint32_t> gNdisVersion{0x00060057};  // 6.87
std::atomic<NDIS_STATUS> gRegisterFailure{STATUS_SUCCESS};
}  // namespace

NDIS_STATUS RegisterMiniportDriver(DriverObject* driver, const char16_t*, NDIS_HANDLE,
                                   const MiniportDriverCharacteristics* miniport,
                                   const WdiMiniportCharacteristics* wdi,
                                   NDIS_HANDLE* driverHandle) {
    if (driver == nullptr || miniport == nullptr || wdi == nullptr || driverHandle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (driver->Registered) return STATUS_UNSUCCESSFUL;
    // Reading and clearing in one step makes an armed failure hit a single registration; a call
    // refused above leaves it armed.
    NDIS_STATUS injected = gRegisterFailure.exchange(STATUS_SUCCESS);
    if (injected != STATUS_SUCCESS) return injected;
    const bool headersOk = miniport->Header.Type == kMiniportDriverCharacteristicsType &&
                           miniport->Header.Revision == kMiniportDriverCharacteristicsRevision &&
                           miniport->Header.Size == kMiniportDriverCharacteristicsSize &&
                           wdi->Header.Type == kWdiCharacteristicsType &&
                           wdi->Header.Revision == kWdiCharacteristicsRevision &&
                           wdi->Header.Size == kWdiCharacteristicsSize;
    // MinorNdisVersion and the remaining handlers go unchecked, so a registered block can still
    // hold null there.
    if (!headersOk || miniport->MajorNdisVersion != 6 || wdi->AllocateAdapter == nullptr ||
        wdi->FreeAdapter == nullptr || wdi->OpenAdapter == nullptr ||
        wdi->CloseAdapter == nullptr || miniport->OidRequestHandler == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Stored only after every check, so a refused call leaves the object and *driverHandle
    // untouched.
    driver->Miniport = *miniport;
    driver->Wdi = *wdi;
    driver->DriverHandle = driver;
    driver->Registered = true;
    *driverHandle = driver;
    return STATUS_SUCCESS;
}

// A null handle is ignored. The object can register again afterwards, which overwrites both
// blocks.
void DeregisterMiniportDriver(NDIS_HANDLE driverHandle) {
    auto* driver = static_cast<DriverObject*>(driverHandle);
    if (driver != nullptr) driver->Registered = false;
}

void FailNextRegistration(NDIS_STATUS status) { gRegisterFailure.store(status); }

uint32_t NdisGetVersion() { return gNdisVersion.load(); }
void SetNdisVersion(uint32_t version) { gNdisVersion.store(version); }

}  // namespace os::wdi
