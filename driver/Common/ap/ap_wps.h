// The end of a port's Wi-Fi Protected Setup session.
#pragma once

#include "driver/platform/ndiscommon/adapter.h"

// Ends the WPS session of the port: its state and result go back to none,
// the session's target is forgotten, and port 0 accepts any BSSID again.
void WscStop(AdapterContext* adapter, PortContext* port);
