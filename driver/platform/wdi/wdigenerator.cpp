#include "driver/platform/wdi/wdigenerator.h"

void WdiGeneratorDisassociation(AdapterContext*, PortContext*, const uint8_t*, uint32_t) {}
void WdiGeneratorSetRadioState(AdapterContext*, NDIS_STATUS) {}
