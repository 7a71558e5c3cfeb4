/*
 * Property-table handlers that take a message already turned into a parameter structure and move
 * its values into adapter or port state, or on to the routine that acts on them. The port-level
 * handlers resolve the port from the request first, then refuse a null parameter block, and touch
 * state only after both checks. The adapter configuration has no port: it is kept as raw bytes,
 * with a default patched into that copy. The filter handler also looks at the listen state of the
 * Wi-Fi Direct device port, which decides whether a new filter is sent at once.
 */
#include "driver/platform/wdi/wdiproperty.h"

#include <cstring>

#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/wdi/ndiswdi_p2p.h"
#include "driver/platform/wdi/wdicap.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/wdi/wdimain.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/p2p/p2p_types.h"
#include "os/wdi/tlv_conn.h"
#include "os/wdi/tlv_p2p.h"

NTSTATUS WdiPropertyGetAdapterCapabilities(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                           void*) {
    return WdiGeneratorGetAdapterCapabilities(adapter, request);
}

namespace {

constexpr uint32_t kConfigMacPresent = 0x1;
constexpr uint32_t kConfigTimePresent = 0x2;
constexpr uint32_t kConfigTimeDefault = 30'000'000;
// Byte offsets into the raw copy in adapter->AdapterConfiguration, not into the message the OS
// sent. They depend on the layout of WdiAdapterConfigurationParameters, so a change to that
// structure means checking both.
constexpr uint32_t kConfigTimeOffset = 12;
constexpr uint32_t kConfigFlagOffset = 76;
constexpr uint32_t kListenKeepsFilter = 1;

}  // namespace

NTSTATUS WdiPropertySetAdapterConfiguration(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                            void* parsed) {
    if (adapter == nullptr || request == nullptr) return STATUS_UNSUCCESSFUL;
    if (WdiFindPropertyRow(request->Method.Oid) < 0) return STATUS_UNSUCCESSFUL;
    if (parsed == nullptr) return NDIS_STATUS_INVALID_DATA;
    static_assert(sizeof(os::wdi::WdiAdapterConfigurationParameters) ==
                  WDI_ADAPTER_CONFIGURATION_SIZE);
    uint8_t* config = adapter->AdapterConfiguration;
    // The whole structure is copied before any field is looked at, because the default below is
    // written over this copy. Patching first would lose the default to the copy.
    std::memcpy(config, parsed, WDI_ADAPTER_CONFIGURATION_SIZE);
    const auto* p = static_cast<const os::wdi::WdiAdapterConfigurationParameters*>(parsed);
    if ((p->Presence & kConfigMacPresent) != 0) {
        // Later capability queries report the address the OS configured.
        std::memcpy(adapter->Capabilities.InterfaceAttributes.InterfaceCapabilities
                        .PermanentMacAddress,
                    p->MacAddress, 6);
    }
    // A message without the time field still leaves a usable value behind: 30,000,000 replaces
    // whatever the parser left in bytes 12 to 15. memcpy is used because the target is a plain
    // byte array.
    if ((p->Presence & kConfigTimePresent) == 0) {
        std::memcpy(config + kConfigTimeOffset, &kConfigTimeDefault, sizeof(kConfigTimeDefault));
    }
    // The flag is only raised here. A later configuration whose byte 76 is zero leaves
    // AdapterConfigurationFlag as it was.
    if (config[kConfigFlagOffset] != 0) {
        adapter->AdapterConfigurationFlag = 1;
        DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "adapter configuration flag set");
    }
    return STATUS_SUCCESS;
}

// The filter is the port's whatever the firmware hears: a listening device
// keeps its own filter until the listen ends, which then applies this one.
NTSTATUS WdiPropertySetReceivePacketFilter(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                           void* parsed) {
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    if (parsed == nullptr) return NDIS_STATUS_INVALID_DATA;
    const uint32_t filter = static_cast<const os::wdi::WdiReceivePacketFilterParameters*>(parsed)
                                ->Filter;
    // Both copies are updated before the listen check, so the early return below still leaves the
    // new filter recorded on the port.
    port->UserCfg.OsRxPacketFilter = filter;
    port->UserCfg.RxPacketFilter = filter;
    const PortContext* device =
        adapter->P2pContext != nullptr ? adapter->P2pContext->DevicePort : nullptr;
    if (device != nullptr && device->ListenStateByte == kListenKeepsFilter) return STATUS_SUCCESS;
    return ZqCmdSetCurrentPacketFilter(adapter, port, filter);
}

NTSTATUS WdiPropertySetMulticastList(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                     void* parsed) {
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    if (parsed == nullptr) return NDIS_STATUS_INVALID_DATA;
    const auto* p = static_cast<const os::wdi::WdiMulticastListParameters*>(parsed);
    // The list counts only when its presence bit is set and the array pointer is non-null.
    // Otherwise the count is forced to 0 and the address pointer to null, so a stale count is
    // never paired with a missing array.
    const bool present = (p->Presence & 0x1) != 0 && p->Addresses.Elements != nullptr;
    const uint32_t count = present ? p->Addresses.Count : 0;
    const auto* entries = present
                              ? static_cast<const os::wdi::WdiMacAddressEntry*>(p->Addresses.Elements)
                              : nullptr;
    // The entries are 6 bytes each, back to back, as the port keeps them.
    static_assert(sizeof(os::wdi::WdiMacAddressEntry) == 6);
    // The common routine reports an entry size and a byte count through these. This handler has no
    // use for them and drops both.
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
    // The result is returned unchanged, which is how a refused listen state reaches the OS.
    return NdisWdiSetP2pListenState(adapter, port, p->ListenState);
}
