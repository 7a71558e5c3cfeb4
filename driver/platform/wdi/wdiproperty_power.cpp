// The power and wake-on-WLAN properties: the device power state and the
// wake patterns and protocol offloads the OS adds and removes.
#include "driver/Common/mlme/mlme_wow.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/wdi/ndiswdi_power.h"
#include "driver/platform/wdi/wdiproperty.h"
#include "os/wdi/tlv_power.h"

namespace {

constexpr uint32_t kHlkDelayedResume = 0x400;

const uint32_t* IdOf(void* parsed) {
    return parsed != nullptr ? &static_cast<const os::wdi::WdiRemoveByIdParameters*>(parsed)->Id
                             : nullptr;
}

}  // namespace

NTSTATUS WdiPropertySetPowerState(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                  void* parsed) {
    const auto* p = static_cast<const os::wdi::WdiSetPowerStateParameters*>(parsed);
    const NTSTATUS status = NdisWdiSetPowerState(adapter, request, p);
    // Back in D0, the frames held on ring 0 during the change go on.
    if (status == STATUS_SUCCESS && p != nullptr && p->PowerState == DEVICE_STATE_D0 &&
        (adapter->Registry.Hlk_feature_optional & kHlkDelayedResume) == 0 &&
        (adapter->AdapterFlags.load() & AF_POWER_RESUME) != 0) {
        WowRxRingResumeFunc(adapter);
    }
    // A sleep that failed brought the adapter back to D0 on its own: nothing
    // is left to deliver first, the held frames go on at once.
    if (status != STATUS_SUCCESS && p != nullptr && p->PowerState != DEVICE_STATE_D0 &&
        adapter->DevicePowerState.load() == DEVICE_STATE_D0 &&
        (adapter->AdapterFlags.load() & AF_POWER_RESUME) != 0) {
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
