// Roaming and connection-control services the SA Query machine calls.
// Their owners are not in place yet: each has the least body that lets the
// caller go on.
#pragma once

#include "driver/platform/ndiscommon/adapter.h"

// A roam instead of a plain link loss; none is started yet.
inline bool LinkDownTriggerRoam(AdapterContext*, PortContext*) {
    return false;
}

// Clears a BSSID restriction of port 0 the OS set for its connection.
inline void MlmeCntlClearBssidRestriction(AdapterContext*) {}
