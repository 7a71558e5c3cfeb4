// The least the formation code needs of the group owner's side: the start
// puts the beacon on the air through the group owner's own start; removing
// one client of a driver-run group is not built yet.
#include <cstring>

#include "driver/Common/p2p/p2p_group.h"
#include "driver/Common/p2p/p2pms_go.h"
#include "driver/platform/ndiscommon/dbg.h"

void P2pStartGoOnPort(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    if (port->PortType != PORT_TYPE_P2P_GO) return;
    // The group's operating channel, as the negotiation or the autonomous
    // start fixed it.
    if (port->P2pFixedChannel != 0) port->Channel = port->P2pFixedChannel;
    const NTSTATUS status = P2pMsStartGo(adapter, port, 0);
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "group owner of port %u on channel %u: 0x%08x",
             port->PortNumber, port->Channel, static_cast<unsigned>(status));
}

void GoRemoveP2pClient(AdapterContext*, PortContext*, const uint8_t*) {}
