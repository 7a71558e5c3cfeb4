// Bringing freshly started firmware to the driver's configuration on the
// newer register generation.
#pragma once
#include "driver/platform/ndiscommon/adapter.h"

NTSTATUS AsicVarna3xPostFwDownloadInit(AdapterContext* adapter);
// Installs the generation's start-up operations into a chip's table.
void AsicVarna3xFillStartupOps(ChipOps* ops);
