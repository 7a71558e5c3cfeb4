/*
 * Writes the OS's Wi-Fi Direct settings into the port record and starts the work that depends on
 * them. The listen call stores the wanted state first and then hands the port to
 * MlmeSyncP2pSetListenState. The two capability setters turn flag bytes into a bit mask, store it
 * and then ask for a new beacon if the port is a group owner already operating. The device type
 * list is an allocated copy that the port owns and that is replaced as a whole.
 */
#include "driver/platform/wdi/ndiswdi_p2p.h"

#include <cstring>

#include "driver/Common/common.h"
#include "driver/Common/mlme/mlmesync_chreq.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/Common/p2p/p2pms_go.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/wdi/ndiswdi_p2p_types.h"
#include "os/wdi/tlv_p2p.h"

NTSTATUS NdisWdiSetP2pListenState(AdapterContext* adapter, PortContext* port, uint32_t listenState) {
    using namespace os::wdi;
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    uint8_t start = 0;
    switch (listenState) {
    case WDI_P2P_LISTEN_STATE_OFF:
        port->P2pListenWanted = 0;
        port->P2pDiscoveryState = P2P_IDLE;
        port->P2pListenCounter = 0;
        break;
    case WDI_P2P_LISTEN_STATE_RESTART:
        port->P2pListenCounter = 0;
        [[fallthrough]];
    case WDI_P2P_LISTEN_STATE_DISCOVERABLE:
    case WDI_P2P_LISTEN_STATE_AUTONOMOUS:
        port->P2pListenWanted = 1;
        port->P2pDiscoveryState = P2P_ENABLE_LISTEN_ONLY;
        start = 1;
        break;
    default:
        DBGPRINT(DBG_WDI, DBG_LVL_ERROR, "listen state %u refused", listenState);
        return NDIS_STATUS_INVALID_DATA;
    }
    port->WdiListenState = listenState;
    NTSTATUS status = MlmeSyncP2pSetListenState(adapter, port, P2P_LISTEN_DURATION_MS, start);
    // Updated only after the listen call, so while that call runs the field still holds the state
    // from before this change.
    port->P2pLastDiscoveryState = port->P2pDiscoveryState;
    // The channel grant answers later: the listen phase is under way.
    if (status == STATUS_PENDING) status = STATUS_SUCCESS;
    return status;
}

namespace {

constexpr uint32_t kGoOperating = 3;  // sub-state of a group owner sending beacons
constexpr uint32_t kSecondaryTypesTag = os::PoolTag("28ZQ");
constexpr uint32_t kMaxClients = 8;

// Does nothing unless the port is an operating group owner; the stored capability then simply
// waits in the port record. A command that cannot be posted is only logged, since both callers
// return nothing.
void RebuildRunningGoBeacon(AdapterContext* adapter, PortContext* port) {
    if (port->PortType != PORT_TYPE_P2P_GO || port->PortSubState != kGoOperating) return;
    if (ZQEnqueueInternalCmd(adapter, port, P2P_CMD_UPDATE_GO_BEACON, nullptr, 0) !=
        STATUS_SUCCESS) {
        DBGPRINT(DBG_P2P, DBG_LVL_WARN, "port %u: beacon rebuild not posted", port->PortNumber);
    }
}

}  // namespace

void NdisWdiSetP2pDeviceCapability(AdapterContext* adapter, PortContext* port,
                                   const uint8_t flags[6], uint32_t wpsVersionsEnabled) {
    if (adapter == nullptr || port == nullptr || flags == nullptr) return;
    uint8_t cap = 0;
    // Flags 1,0,1,0,0,0 give 0x05. A byte counts as set only when it is exactly 1, so a 2 leaves
    // its bit clear.
    for (uint32_t bit = 0; bit < 6; ++bit) {
        if (flags[bit] == 1) cap |= static_cast<uint8_t>(1u << bit);
    }
    port->P2pDevCapability = cap;
    // The higher version is tested first, so 0x3 gives 2. With neither bit set the port keeps the
    // version it had.
    if ((wpsVersionsEnabled & 0x2) != 0) {
        port->WpsVersion = 2;
    } else if ((wpsVersionsEnabled & 0x1) != 0) {
        port->WpsVersion = 1;
    }
    RebuildRunningGoBeacon(adapter, port);
}

void NdisWdiSetP2pGroupOwnerCapability(AdapterContext* adapter, PortContext* port,
                                       const uint8_t flags[6], uint32_t maximumGroupLimit) {
    if (adapter == nullptr || port == nullptr || flags == nullptr) return;
    // Persistent group, intra-BSS distribution, cross connection,
    // persistent reconnect, group formation, IP address allocation.
    constexpr uint8_t kBits[6] = {0x02, 0x08, 0x10, 0x20, 0x40, 0x80};
    uint8_t cap = 0;
    for (uint32_t i = 0; i < 6; ++i) {
        if (flags[i] == 1) cap |= kBits[i];
    }
    // In the P2P group capability, bit 2 says that the group takes no more clients, which a limit
    // of 0 amounts to.
    if (maximumGroupLimit == 0) cap |= 0x04;
    if (port->PortType == PORT_TYPE_P2P_GO) {
        // A limit of 20 becomes 8 and a limit of 5 stays 5; other port types keep their old
        // ClientLimit.
        port->ClientLimit = maximumGroupLimit < kMaxClients ? maximumGroupLimit : kMaxClients;
        cap |= 0x01;
    }
    // Stored before the rebuild is posted, because the command may run before this call returns.
    port->P2pGroupCapability = cap;
    RebuildRunningGoBeacon(adapter, port);
}

NTSTATUS NdisWdiSetP2pSecondaryDeviceTypeList(AdapterContext* adapter, PortContext* port,
                                              const uint8_t* types, uint32_t count) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    if (count != 0 && types == nullptr) return NDIS_STATUS_INVALID_DATA;
    // The list is held with a 32-bit length and goes into elements; a
    // count no frame could carry is refused before any allocation.
    if (count > 255) return NDIS_STATUS_INVALID_DATA;
    const uint32_t length = count * 8;
    // A count of 0 allocates nothing and leaves this null, which clears the port's list below.
    uint8_t* copy = nullptr;
    if (length != 0) {
        void* block = nullptr;
        if (ALLOC_MEM(adapter, &block, length, kSecondaryTypesTag) != STATUS_SUCCESS) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        copy = static_cast<uint8_t*>(block);
        // The bytes 01 00 00 50 F2 04 05 00 become 00 01 00 50 F2 04 00 05.
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* in = types + i * 8;
            uint8_t* out = copy + i * 8;
            // Category and sub-category go big-endian; the OUI unchanged.
            out[0] = in[1];
            out[1] = in[0];
            std::memcpy(out + 2, in + 2, 4);
            out[6] = in[7];
            out[7] = in[6];
        }
    }
    // The old list goes only once the new one is complete. It is freed with the length it was
    // stored with, so pointer and length must change together.
    if (port->SecondaryDevTypes != nullptr) {
        FreeMemoryWithMetaData(port->SecondaryDevTypes, port->SecondaryDevTypesLength);
    }
    port->SecondaryDevTypes = copy;
    port->SecondaryDevTypesLength = length;
    port->SecondaryDevTypeCount = count;
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "SecondaryDeviceIEs: %u types", count);
    return STATUS_SUCCESS;
}

NTSTATUS NdisWdiSetOidDot11WfdStartGoRequest(AdapterContext* adapter, NDIS_OID_REQUEST* request) {
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    if (port->PortType == PORT_TYPE_NONE || port->PortType == PORT_TYPE_AP) {
        return static_cast<NTSTATUS>(0xC0010017);
    }
    // Counted before the start: once started, the request may complete on
    // another thread.
    if (request != nullptr) request->Method.BytesRead = request->Method.InputBufferLength;
    const NTSTATUS status = P2pMsStartGOReq(adapter, port);
    // Takes the count back, so that a request that did not start reports no input as read.
    if (status != STATUS_SUCCESS && request != nullptr) request->Method.BytesRead = 0;
    return status;
}
