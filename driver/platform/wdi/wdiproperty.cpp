#include "driver/platform/wdi/wdiproperty.h"

#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/wdi/ndiswdi_p2p.h"
#include "driver/platform/wdi/wdicap.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "os/wdi/tlv_conn.h"
#include "os/wdi/tlv_p2p.h"

NTSTATUS WdiPropertyGetAdapterCapabilities(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                           void*) {
    return WdiGeneratorGetAdapterCapabilities(adapter, request);
}

#define WDI_UNBUILT_PROPERTY(name) \
    NTSTATUS name(AdapterContext*, NDIS_OID_REQUEST*, void*) { return STATUS_NOT_SUPPORTED; }
WDI_UNBUILT_PROPERTY(WdiPropertySetAdapterConfiguration)
WDI_UNBUILT_PROPERTY(WdiPropertySetReceivePacketFilter)
#undef WDI_UNBUILT_PROPERTY

NTSTATUS WdiPropertySetMulticastList(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                     void* parsed) {
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    if (parsed == nullptr) return NDIS_STATUS_INVALID_DATA;
    const auto* p = static_cast<const os::wdi::WdiMulticastListParameters*>(parsed);
    const bool present = (p->Presence & 0x1) != 0 && p->Addresses.Elements != nullptr;
    const uint32_t count = present ? p->Addresses.Count : 0;
    const auto* entries = present
                              ? static_cast<const os::wdi::WdiMacAddressEntry*>(p->Addresses.Elements)
                              : nullptr;
    // The entries are 6 bytes each, back to back, as the port keeps them.
    static_assert(sizeof(os::wdi::WdiMacAddressEntry) == 6);
    uint32_t entrySize = 0;
    uint32_t bytesUsed = 0;
    return NdisCommonSetMulticastList(adapter, port,
                                      entries != nullptr ? entries[0].Address : nullptr, count,
                                      &entrySize, &bytesUsed);
}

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
