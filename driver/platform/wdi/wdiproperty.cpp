#include "driver/platform/wdi/wdiproperty.h"

#include "driver/platform/wdi/wdicap.h"

NTSTATUS WdiPropertyGetAdapterCapabilities(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                           void*) {
    return WdiGeneratorGetAdapterCapabilities(adapter, request);
}

#define WDI_UNBUILT_PROPERTY(name) \
    NTSTATUS name(AdapterContext*, NDIS_OID_REQUEST*, void*) { return STATUS_NOT_SUPPORTED; }
WDI_UNBUILT_PROPERTY(WdiPropertySetNetworkListOffload)
WDI_UNBUILT_PROPERTY(WdiPropertySetAdapterConfiguration)
WDI_UNBUILT_PROPERTY(WdiPropertySetReceivePacketFilter)
WDI_UNBUILT_PROPERTY(WdiPropertySetMulticastList)
WDI_UNBUILT_PROPERTY(WdiPropertySetAdvertisementInfo)
WDI_UNBUILT_PROPERTY(WdiPropertySetPowerState)
WDI_UNBUILT_PROPERTY(WdiPropertySetP2pListenState)
WDI_UNBUILT_PROPERTY(WdiPropertySetP2pWpsEnabled)
WDI_UNBUILT_PROPERTY(WdiPropertySetAddWolPattern)
WDI_UNBUILT_PROPERTY(WdiPropertySetRemoveWolPattern)
WDI_UNBUILT_PROPERTY(WdiPropertySetAddPmProtocolOffload)
WDI_UNBUILT_PROPERTY(WdiPropertySetRemovePmProtocolOffload)
#undef WDI_UNBUILT_PROPERTY
