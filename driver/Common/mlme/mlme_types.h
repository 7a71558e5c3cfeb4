// MLME area of the adapter record.
#pragma once
#include "driver/platform/ndiscommon/ndiscommon_types.h"

struct MlmeRegion {
    ThreadRecord MlmeThread;
};
