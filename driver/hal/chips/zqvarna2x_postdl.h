// Bringing freshly started firmware to the driver's configuration on the
// older register generation.
#pragma once
#include "driver/platform/ndiscommon/adapter.h"

NTSTATUS AsicVarna2xPostFwDownloadInit(AdapterContext* adapter);
// Installs the generation's start-up operations into a chip's table.
void AsicVarna2xFillStartupOps(ChipOps* ops);
