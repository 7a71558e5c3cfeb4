// Roaming and connection-control services the SA Query machine calls.
// Their owners are not in place yet: each has the least body that lets the
// caller go on.
#pragma once

#include "driver/Common/mlme/mlme_link_stubs.h"
#include "driver/platform/ndiscommon/adapter.h"

// Clears a BSSID restriction of port 0 the OS set for its connection.
inline void MlmeCntlClearBssidRestriction(AdapterContext*) {}
