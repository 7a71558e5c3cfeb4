// Configuration region of the adapter record: every registry-backed setting.
#pragma once
#include "driver/platform/ndiscommon/ndiscommoninit_regtable.h"

struct ConfigRegion {
    RegistrySettings Registry{};
};
