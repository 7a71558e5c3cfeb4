// The power and wake-on-WLAN properties: the device power state and the
// wake patterns and protocol offloads the OS adds and removes.
#include "driver/Common/mlme/mlme_wow.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/wdi/ndiswdi_power.h"
#include "driver/platform/wdi/wdiproperty.h"
#include "os/wdi/tlv_power.h"

namespace {

constexpr uint32_t kHlkDelayedResume = 0x400;

bool NdisDataPathRunning(AdapterContext* adapter) {
    NdisAcquireSpinLock(&adapter->NdisStateLock);
    const bool running = adapter->NdisState == NDIS_STATE_RUNNING;
    NdisReleaseSpinLock(&adapter->NdisStateLock);
    return running;
}

const uint32_t* IdOf(void* parsed) {
    return parsed != nullptr ? &static_cast<const os::wdi::WdiRemoveByIdParameters*>(parsed)->Id
                             : nullptr;
}

}  // namespace

NTSTATUS WdiPropertySetPowerState(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                  void* parsed) {
    const auto* p = static_cast<const os::wdi::WdiSetPowerStateParameters*>(parsed);
    const NTSTATUS status = NdisWdiSetPowerState(adapter, request, p);
    // Back in D0, the frames held on ring 0 during the change go on (the
    // wake packet among them); a sleep that failed brought the adapter back
    // to D0 on its own and holds them the same way. While the OS keeps its
    // data path paused they would only be dropped: its restart lets them go.
    const bool backInD0 =
        p != nullptr &&
        ((status == STATUS_SUCCESS && p->PowerState == DEVICE_STATE_D0 &&
          (adapter->Registry.Hlk_feature_optional & kHlkDelayedResume) == 0) ||
         (status != STATUS_SUCCESS && p->PowerState != DEVICE_STATE_D0 &&
          adapter->DevicePowerState.load() == DEVICE_STATE_D0));
    if (backInD0 && (adapter->AdapterFlags.load() & AF_POWER_RESUME) != 0 &&
        NdisDataPathRunning(adapter)) {
        WowRxRingResumeFunc(adapter);
    }
    return status;
}

NTSTATUS WdiPropertySetAddWolPattern(AdapterContext* adapter, NDIS_OID_REQUEST*, void* parsed) {
    return NdisWdiSetWolPattern(adapter, nullptr,
                                static_cast<const os::wdi::WdiAddWolPatternParameters*>(parsed));
}

NTSTATUS WdiPropertySetRemoveWolPattern(AdapterContext* adapter, NDIS_OID_REQUEST*, void* parsed) {
    return NdisWdiRemoveWolPattern(adapter, nullptr, IdOf(parsed));
}

NTSTATUS WdiPropertySetAddPmProtocolOffload(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                            void* parsed) {
    return NdisWdiSetOffloadProtocol(
        adapter, request, static_cast<const os::wdi::WdiAddPmOffloadParameters*>(parsed));
}

NTSTATUS WdiPropertySetRemovePmProtocolOffload(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                               void* parsed) {
    return NdisWdiRemoveOffloadProtocol(adapter, request, IdOf(parsed));
}
