// Bringing freshly started firmware to the driver's configuration on the
// newer register generation.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

NTSTATUS AsicVarna3xPostFwDownloadInit(AdapterContext* adapter);
// Installs the generation's start-up operations into a chip's table.
void AsicVarna3xFillStartupOps(ChipOps* ops);

NTSTATUS AsicVarna3xQueryChipCapability(AdapterContext* adapter);
NTSTATUS AsicVarna3xUpdateFwInitConfig(AdapterContext* adapter);
// Text settings: 0 without sending when their setting does not ask for them.
NTSTATUS AsicVarna3xSetPassiveToActiveScan(AdapterContext* adapter);
NTSTATUS AsicVarna3xSetFWChipConfig(AdapterContext* adapter);
// One record per enabled band, A first; the status of the last one sent.
NTSTATUS AsicVarna3xUpdateThermalProtConfig(AdapterContext* adapter);
NTSTATUS AsicVarna3xSetLogLevelConfig(AdapterContext* adapter);
NTSTATUS AsicVarna3xDynamic1RPDSelMode(AdapterContext* adapter, uint32_t value);
