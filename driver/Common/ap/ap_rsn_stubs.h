// The access point's RSN element, rebuilt when its unicast cipher changes;
// until the access-point security is in place nothing is rebuilt.
#pragma once
#include "driver/platform/ndiscommon/adapter.h"

inline void ApSetupRsnIe(AdapterContext*, PortContext*) {}
