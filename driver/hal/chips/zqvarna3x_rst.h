// Wi-Fi subsystem reset and firmware recovery on the newer register generation.
#pragma once
#include "driver/platform/ndiscommon/adapter.h"

// Installs the generation's reset and recovery operations into a chip's table.
void AsicVarna3xFillResetOps(ChipOps* ops);
