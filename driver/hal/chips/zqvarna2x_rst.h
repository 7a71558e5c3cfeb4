// Wi-Fi subsystem reset and firmware recovery on the older register generation.
#pragma once
#include "driver/platform/ndiscommon/adapter.h"

// Installs the generation's reset and recovery operations into a chip's table.
void AsicVarna2xFillResetOps(ChipOps* ops);
