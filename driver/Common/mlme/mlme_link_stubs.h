// Roaming's side of a lost link. Until roaming is in place beacon loss never
// starts a roam and the link goes down.
#pragma once

#include "driver/platform/ndiscommon/adapter.h"

inline bool LinkDownTriggerRoam(AdapterContext*, PortContext*) {
    return false;
}
