// The reconnect to the last SSID; until it is in place it does nothing.
#pragma once
#include "driver/Common/mlme/mlme_types.h"
#include "driver/platform/ndiscommon/dbg.h"

struct AdapterContext;
struct PortContext;

inline void MlmeAutoReconnectLastSSID(AdapterContext*, PortContext*) {}
