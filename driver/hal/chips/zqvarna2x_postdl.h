// Bringing freshly started firmware to the driver's configuration on the
// older register generation.
#pragma once
#include "driver/platform/ndiscommon/adapter.h"

NTSTATUS AsicVarna2xPostFwDownloadInit(AdapterContext* adapter);
// Installs the generation's start-up operations into a chip's table.
void AsicVarna2xFillStartupOps(ChipOps* ops);

// The DMA scheduler's first queue-mapping register gets 0x10101 ORed in.
void AsicVarna2xUpdateDmaschedQueueMapping(AdapterContext* adapter);
NTSTATUS AsicVarna2xQueryChipCapability(AdapterContext* adapter);
NTSTATUS AsicVarna2xUpdateFwInitConfig(AdapterContext* adapter);
// Text settings: 0 without sending when their setting does not ask for them.
NTSTATUS AsicVarna2xSetPassiveToActiveScan(AdapterContext* adapter);
NTSTATUS AsicVarna2xSetFWChipConfig(AdapterContext* adapter);
NTSTATUS AsicVarna2xUpdateTxStreamTempConfig(AdapterContext* adapter);
