#include "driver/Common/ap/ap_wps.h"

#include <cstring>

#include "driver/platform/ndiscommon/dbg.h"

void WscStop(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    DBGPRINT(DBG_CONNECT, DBG_LVL_INFO, "WPS on port %u stops (state %u)", port->PortNumber,
             port->WpsStateWord);
    port->WpsStateWord = 0;
    port->WpsResult = 0;
    port->WpsDirectTake = 0;
    std::memset(port->WpsTargetBssid, 0, sizeof(port->WpsTargetBssid));
    // A WPS session narrows port 0 to the registrar it found.
    if (PortContext* port0 = adapter->Ports[0]; port0 != nullptr) {
        std::memset(port0->DesiredBssid, 0xFF, sizeof(port0->DesiredBssid));
    }
}
