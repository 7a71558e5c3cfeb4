// The synchronisation machine's action for beacons and probe responses of a
// connected port: it keeps the candidate entry of the connected BSS, the
// AP's peer entry, protection, EDCA, 20/40 MHz operation and the firmware's
// BSS information current, starts the follow-up of a channel switch, files
// same-network beacons of other BSSs into the scan table and only counts
// foreign ones. The frame comes from anyone in range; nothing of it is
// trusted beyond what the parser checked.
#pragma once
#include "driver/Common/mlme/mlme_fwitem.h"
#include "driver/Common/mlme/mlme_types.h"

void MlmeSyncPeerBeacon(AdapterContext* adapter, MlmeQueueElement* element);
