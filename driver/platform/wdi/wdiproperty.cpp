#include "driver/platform/wdi/wdiproperty.h"

#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/wdi/ndiswdi_p2p.h"
#include "driver/platform/wdi/wdicap.h"
#include "os/wdi/tlv_p2p.h"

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
#undef WDI_UNBUILT_PROPERTY

// The OS learns when its listen state is refused or the listen phase could
// not be started, rather than believing the device listens.
NTSTATUS WdiPropertySetP2pListenState(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                      void* parsed) {
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    if (parsed == nullptr) return NDIS_STATUS_INVALID_DATA;
    const auto* p = static_cast<const os::wdi::WdiP2pListenStateParameters*>(parsed);
    return NdisWdiSetP2pListenState(adapter, port, p->ListenState);
}
