// Beacons and probe responses heard while the synchronisation machine scans:
// each becomes an entry of the scan table (hidden and OWE-transition
// networks keep their names), overlapping legacy BSSs are recorded for
// 20/40 MHz coexistence, and the repository follows.
#pragma once
#include "driver/Common/mlme/mlme_types.h"

void MlmeSyncPeerBeaconAtScanAction(AdapterContext* adapter, MlmeQueueElement* element);

struct BeaconParseResult;
// Names a hidden or OWE-transition network from what is already known of it
// (the join's beacon does the same as the scan's).
void MlmeSyncNameHiddenAndOwe(AdapterContext* adapter, BeaconParseResult& parsed, bool beacon);
