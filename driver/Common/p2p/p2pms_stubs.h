// The Wi-Fi Direct listen phase that the MLME's listen state starts and
// stops; until it is in place the calls do nothing.
#pragma once
#include "driver/platform/ndiscommon/adapter.h"

// Grant callback of the listen channel (context: the device port).
inline void MlmeP2PListenPhaseStartCallback(void* /*devicePort*/, uint32_t /*argument*/) {}
inline void p2pStopListenPhase(AdapterContext*, PortContext*) {}
