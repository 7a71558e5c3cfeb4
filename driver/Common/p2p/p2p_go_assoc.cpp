/*
 * Records a station that associates with a running group owner. The station's WLAN index picks its
 * slot in the owner's group record. A station without P2P elements gets one of the two NONP2P
 * states and returns early. A Wi-Fi Direct client is looked up in the group table by device
 * address, gets its state from its RSN element and WpsInProgress, and has its entry refreshed from
 * the parsed attributes.
 */
#include "driver/Common/p2p/p2p_go_assoc.h"

#include <cstring>

#include "driver/Common/mlme/mlme_types.h"
#include "driver/Common/p2p/p2p_go_channel.h"
#include "driver/Common/p2p/p2p_ie.h"
#include "driver/Common/p2p/p2p_table.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {
constexpr uint8_t kEntryDiscoverable = 0x04;
}  // namespace

void P2pMsApAssocGoBuildAssociation(AdapterContext* adapter, PortContext* port,
                                    const MacTableEntry* peer, std::span<const uint8_t> p2pElements,
                                    uint32_t rsnLength) {
    P2pGroupState* g = P2pGroupOf(adapter, port);
    if (g == nullptr || peer == nullptr) return;
    // The modulo keeps ClientIsP2p and ClientState within bounds whatever WLAN index the peer has.
    const uint32_t slot = peer->WlanIndex % P2P_GROUP_CLIENT_SLOTS;
    if (p2pElements.empty()) {
        g->ClientIsP2p[slot] = 0;
        if (rsnLength != 0 && g->WpsInProgress == 0) {
            g->ClientState[slot] = P2PSTATE_NONP2P_PSK;
            const uint8_t i = P2pGroupTabSearch(adapter, peer->Addr);
            if (i < P2P_GROUP_TAB_SIZE) P2pGroupTabDelete(adapter, i, peer->Addr);
        } else {
            g->ClientState[slot] = P2PSTATE_NONP2P_WPS;
        }
        g->HasClients = 1;
        return;
    }
    P2pParsedAttributes parsed;
    // 0xFF marks a capability the request did not carry; if it is still there after the parse, the
    // entry keeps its old value.
    parsed.DevCapability = parsed.GroupCapability = 0xFF;
    P2pParseSubElmt(adapter, p2pElements, 1, &parsed);
    uint8_t index = P2pGroupTabSearch(adapter, parsed.DeviceAddr);
    uint32_t state = P2PSTATE_CLIENT_WPS;
    if (index < P2P_GROUP_TAB_SIZE) {
        P2pGroupEntry& e = adapter->P2pContext->GroupTab[index];
        // The entry's old state is needed here, so it is overwritten only after this choice. A
        // client that comes with an RSN element while WpsInProgress is 1 counts as finished with
        // WPS only if its entry was in the WPS state.
        if (rsnLength != 0 && g->WpsInProgress == 0) {
            state = P2PSTATE_CLIENT_ASSOC;
        } else if (rsnLength != 0 && g->WpsInProgress == 1 && e.State == P2PSTATE_CLIENT_WPS) {
            // Back with its key after WPS.
            g->WpsInProgress = 0;
            state = P2PSTATE_CLIENT_ASSOC;
        }
        e.State = state;
    } else {
        state = rsnLength == 0 || g->WpsInProgress != 0 ? P2PSTATE_CLIENT_WPS : P2PSTATE_CLIENT_ASSOC;
        index = P2pGroupTabInsert(adapter, parsed.DeviceAddr, state, port->GoSsid, port->GoSsidLength);
    }
    g->ClientState[slot] = state;
    g->ClientIsP2p[slot] = 1;
    // Tested again because the index may now come from the insert. The slot in the group record is
    // filled even when there is no table entry.
    if (index < P2P_GROUP_TAB_SIZE) {
        P2pGroupEntry& e = adapter->P2pContext->GroupTab[index];
        // 0xFF has bit 0x02 set too, so without the second test a request lacking the attribute
        // would mark the device discoverable.
        if ((parsed.DevCapability & 0x02) != 0 && parsed.DevCapability != 0xFF) e.Flags |= kEntryDiscoverable;
        if (parsed.DevCapability != 0xFF) e.DevCapability = parsed.DevCapability;
        if (parsed.GroupCapability != 0xFF) e.GroupCapability = parsed.GroupCapability;
        // A missing name keeps the old one. A long name is cut to P2P_NAME_MAX, and no terminator
        // is added, so readers must go by DeviceNameLength.
        if (parsed.DeviceNameLength != 0) {
            e.DeviceNameLength = std::min<uint32_t>(parsed.DeviceNameLength, P2P_NAME_MAX);
            std::memcpy(e.DeviceName, parsed.DeviceName, e.DeviceNameLength);
        }
        std::memcpy(e.InterfaceAddr, peer->Addr, 6);
        std::memcpy(e.GoDeviceAddr, port->MacAddress, 6);
        std::memcpy(e.PrimaryDevType, parsed.PrimaryDevType, 8);
        e.NumSecondaryDevTypes = std::min<uint8_t>(parsed.NumSecondaryDevTypes, P2P_SECONDARY_TYPES_MAX);
        std::memcpy(e.SecondaryDevTypes, parsed.SecondaryDevTypes, sizeof e.SecondaryDevTypes);
        e.ConfigMethods = parsed.DevInfoConfigMethods;
    }
    if (state != 0) g->HasClients = 1;
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "group owner port %u: Wi-Fi Direct client (state %u, entry %u)",
             port->PortNumber, state, index);
}
