// Generators of WDI indications: each fills the message's parameter record
// and sends the generated TLVs. Not built yet: each sends nothing.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

void WdiGeneratorDisassociation(AdapterContext* adapter, PortContext* port,
                                const uint8_t peerAddress[6], uint32_t status);
void WdiGeneratorSetRadioState(AdapterContext* adapter, NDIS_STATUS status);
