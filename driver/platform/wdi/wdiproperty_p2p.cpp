// The OS's Wi-Fi Direct properties: what a port advertises, and whether
// WPS runs on it.
#include <cstring>

#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/Common/p2p/p2p_go_beacon.h"
#include "driver/Common/p2p/p2p_formation.h"
#include "driver/Common/p2p/p2p_listen.h"
#include "driver/Common/p2p/p2p_noa.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/wdi/ndiswdi_p2p.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/wdi/wdiproperty.h"
#include "os/wdi/tlv_p2p.h"

namespace {

// Tag the element copies are allocated under; StoreAdditionalIes is the one place here that uses
// it.
constexpr uint32_t kAdditionalIeTag = os::PoolTag("43ZQ");
// The OS's elements go into 2,048-byte frames and templates beside the
// driver's own: a buffer longer than this is refused and the old one kept.
constexpr uint32_t kAdditionalIeMax = 1024;

// Replaces one kind's stored elements with a private copy, so the port does not depend on the
// request's buffer. The new block is filled before the old one is freed: a refused length or a
// failed allocation returns early and leaves the previous elements and length as they were.
NTSTATUS StoreAdditionalIes(AdapterContext* adapter, PortContext* port, uint32_t kind,
                            const os::wdi::TlvArray& ies) {
    if (ies.Count > kAdditionalIeMax) {
        DBGPRINT(DBG_P2P, DBG_LVL_WARN, "port %u: %u additional bytes of kind %u refused",
                 port->PortNumber, ies.Count, kind);
        return NDIS_STATUS_INVALID_DATA;
    }
    uint8_t* copy = nullptr;
    // A zero count is valid and clears the kind: copy stays null, the old block is freed and the
    // stored length becomes 0.
    if (ies.Count != 0) {
        void* block = nullptr;
        const NTSTATUS status = ALLOC_MEM(adapter, &block, ies.Count, kAdditionalIeTag);
        if (status != STATUS_SUCCESS) return status;
        copy = static_cast<uint8_t*>(block);
        std::memcpy(copy, ies.Elements, ies.Count);
    }
    // The free takes the stored length as well as the pointer, so the two must change together.
    if (port->AdditionalIes[kind] != nullptr) {
        FreeMemoryWithMetaData(port->AdditionalIes[kind], port->AdditionalIeLengths[kind]);
    }
    port->AdditionalIes[kind] = copy;
    port->AdditionalIeLengths[kind] = ies.Count;
    return STATUS_SUCCESS;
}

// Spreads chosen bits of a bitmap into six 0-or-1 bytes, in the order that bits lists them. With
// bitmap 0x29 and positions {1, 3, 4, 5, 6, 7} the result is {0, 1, 0, 1, 0, 0}; bit 0 is set too
// but is not listed, so it is dropped.
void Flags(uint8_t bitmap, const uint8_t* bits, uint8_t out[6]) {
    for (uint32_t i = 0; i < 6; ++i) out[i] = (bitmap >> bits[i]) & 1;
}

}  // namespace

// Applies the parts flagged in Presence and leaves the port's other settings alone. The parts are
// independent: elements that are refused do not keep the capabilities, device info or name after
// them from being stored.
NTSTATUS WdiPropertySetAdvertisementInfo(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                         void* parsed) {
    using namespace os::wdi;
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    if (parsed == nullptr) return NDIS_STATUS_INVALID_DATA;
    const auto* p = static_cast<const WdiAdvertisementParameters*>(parsed);
    NTSTATUS result = STATUS_SUCCESS;

    if ((p->Presence & WDI_ADVERTISE_ADDITIONAL_IES) != 0) {
        const WdiAdditionalIes& ies = p->AdditionalIes;
        const struct {
            uint32_t bit;
            const TlvArray* array;
        } kinds[P2P_ADDITIONAL_IE_KINDS] = {{WDI_ADDITIONAL_IES_BEACON, &ies.BeaconIes},
                                            {WDI_ADDITIONAL_IES_PROBE_RESPONSE, &ies.ProbeResponseIes},
                                            {WDI_ADDITIONAL_IES_PROBE_REQUEST, &ies.ProbeRequestIes}};
        for (uint32_t k = 0; k < P2P_ADDITIONAL_IE_KINDS; ++k) {
            if ((ies.Presence & kinds[k].bit) == 0) continue;
            // A count without a buffer cannot be copied; the kind is skipped and keeps its earlier
            // elements.
            if (kinds[k].array->Count != 0 && kinds[k].array->Elements == nullptr) continue;
            result = StoreAdditionalIes(adapter, port, k, *kinds[k].array);
            // Kind 0 is the beacon's. A group owner's beacon is updated only after the store
            // succeeded, when the port already holds the new elements; other kinds and port types
            // just keep the bytes.
            if (k == 0 && result == STATUS_SUCCESS && port->PortType == PORT_TYPE_P2P_GO) {
                GOUpdateBeaconFrame(adapter, port, 0);
            }
        }
    }
    if ((p->Presence & WDI_ADVERTISE_DEVICE_CAPABILITY) != 0) {
        constexpr uint8_t kBits[6] = {0, 1, 2, 3, 4, 5};
        uint8_t flags[6];
        Flags(p->DeviceCapability.DeviceCapabilityBitmap, kBits, flags);
        NdisWdiSetP2pDeviceCapability(adapter, port, flags,
                                      p->DeviceCapability.WpsVersionsEnabled);
    }
    if ((p->Presence & WDI_ADVERTISE_GO_CAPABILITY) != 0) {
        constexpr uint8_t kBits[6] = {1, 3, 4, 5, 6, 7};
        uint8_t flags[6];
        Flags(p->GroupOwnerCapability.GroupCapabilityBitmap, kBits, flags);
        NdisWdiSetP2pGroupOwnerCapability(adapter, port, flags,
                                          p->GroupOwnerCapability.MaximumGroupLimit);
    }
    if ((p->Presence & WDI_ADVERTISE_DEVICE_INFO) != 0) {
        const WdiP2pDeviceInfo& info = p->DeviceInfo;
        const PortContext* device =
            adapter->P2pContext != nullptr ? adapter->P2pContext->DevicePort : nullptr;
        // A differing address is only logged; the rest of the device info is still taken.
        if (device != nullptr && std::memcmp(device->MacAddress, info.DeviceAddress, 6) != 0) {
            DBGPRINT(DBG_P2P, DBG_LVL_INFO, "port %u: advertised address is not the device's",
                     port->PortNumber);
        }
        port->ConfigMethods = info.ConfigMethods;
        const WdiP2pDeviceType& t = info.PrimaryDeviceType;
        // The 8-byte type is stored high byte first whatever the host's byte order: category in
        // bytes 0-1, OUI in 2-5, subcategory in 6-7. A category of 0x0102 becomes 0x01, 0x02.
        port->PrimaryDevType[0] = static_cast<uint8_t>(t.Category >> 8);
        port->PrimaryDevType[1] = static_cast<uint8_t>(t.Category);
        std::memcpy(port->PrimaryDevType + 2, t.Oui, 4);
        port->PrimaryDevType[6] = static_cast<uint8_t>(t.SubCategory >> 8);
        port->PrimaryDevType[7] = static_cast<uint8_t>(t.SubCategory);
    }
    if ((p->Presence & WDI_ADVERTISE_DEVICE_NAME) != 0 && p->DeviceName.Elements != nullptr) {
        const uint32_t n = p->DeviceName.Count < P2P_NAME_MAX ? p->DeviceName.Count : P2P_NAME_MAX;
        // Clearing the whole field first keeps the tail of a longer old name from showing behind a
        // shorter new one. Names over P2P_NAME_MAX are cut.
        std::memset(port->P2pDeviceName, 0, sizeof(port->P2pDeviceName));
        std::memcpy(port->P2pDeviceName, p->DeviceName.Elements, n);
        port->P2pDeviceNameLength = n;
    }
    if ((p->Presence & WDI_ADVERTISE_SECONDARY_TYPES) != 0 &&
        p->SecondaryDeviceTypes.Elements != nullptr) {
        const NTSTATUS status = NdisWdiSetP2pSecondaryDeviceTypeList(
            adapter, port, static_cast<const uint8_t*>(p->SecondaryDeviceTypes.Elements),
            p->SecondaryDeviceTypes.Count);
        // Only a failure is taken over, so a success here does not hide an earlier error.
        if (status != STATUS_SUCCESS) result = status;
    }
    return result;
}

NTSTATUS WdiPropertySetP2pWpsEnabled(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                     void* parsed) {
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    if (parsed == nullptr) return NDIS_STATUS_INVALID_DATA;
    if (port->PortType == PORT_TYPE_STATION) return STATUS_UNSUCCESSFUL;
    const uint8_t enabled = static_cast<const os::wdi::WdiP2pWpsEnabledParameters*>(parsed)->WpsEnabled;
    port->WpsEnabled = enabled;
    if (port->PortType == PORT_TYPE_P2P_GO) {
        // Enabling moves a group owner to provisioning only from the states between idle and
        // invitation, so an exchange in another state is not disturbed. Disabling returns it to
        // idle from any state; a value other than 0 or 1 is stored but changes no state.
        if (enabled == 1 && port->P2pTaskState >= P2PMS_STATE_IDLE &&
            port->P2pTaskState <= P2PMS_STATE_INVITATION) {
            port->P2pTaskState = P2PMS_STATE_PROVISIONING;
            port->ProvisioningWord = 0;
        } else if (enabled == 0) {
            port->P2pTaskState = P2PMS_STATE_IDLE;
        }
    }
    return STATUS_SUCCESS;
}
