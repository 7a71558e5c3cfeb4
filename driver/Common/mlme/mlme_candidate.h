// Connect candidate selection: the repository filtered by SSID, BSS type,
// band, freshness, BSSID lists and the port's security settings, then
// scored and sorted, optionally with 5/6 GHz and a WPS target first; the
// OWE transition-mode pairing test and the port's SSID table.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

void BssTableSsidSort(AdapterContext* adapter, PortContext* port, BssTable* candidates,
                      const uint8_t* ssid, uint8_t ssidLength);
void BssTableABandFirst(AdapterContext* adapter, BssTable* table);
void BssTableWPSAPFirst(AdapterContext* adapter, PortContext* port, BssTable* table);
void scanSsidTabSort(AdapterContext* adapter, PortContext* port, const BssTable* source,
                     BssTable* destination);
bool CheckVaildOweSsid(const BssEntry* current, const BssEntry* candidate);
