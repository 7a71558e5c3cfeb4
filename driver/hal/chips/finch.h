// Finch chip model: Osprey's "1a" images, address map and register watch
// with its own EEPROM image and a single power-limit file.
#pragma once
#include "driver/platform/ndiscommon/adapter.h"

void FinchChipSetup(AdapterContext* adapter);
void FinchInitChipOps(ChipOps* ops);
// Keeps the image names chosen at chip selection.
NTSTATUS FinchPreFirmwareDownloadInit(AdapterContext* adapter);
