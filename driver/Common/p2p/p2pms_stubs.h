// The Wi-Fi Direct listen phase that the MLME's listen state starts and
// stops; until it is in place the calls do nothing.
#pragma once
#include "driver/Common/p2p/p2p_formation.h"
#include "driver/Common/p2p/p2p_listen.h"
#include "driver/platform/ndiscommon/adapter.h"

// Grant callback of the listen channel (context: the device port).
inline void MlmeP2PListenPhaseStartCallback(void* /*devicePort*/, uint32_t /*argument*/) {}
inline void p2pStopListenPhase(AdapterContext*, PortContext*) {}

// The Wi-Fi Direct side of a connected beacon (the owner's notice of
// absence and channel switch seen by its client).
#include "driver/Common/p2p/p2p_noa.h"
struct MacTableEntry;

// Whether a Wi-Fi Direct group owner runs, and its answers to the clients
// whose device-discoverability requests are pending: no group owner runs
// until the Wi-Fi Direct roles are in place.
inline bool P2pGroupOwnerRunning(AdapterContext*) { return false; }
inline void P2pGoDiscoverabilitySweep(AdapterContext*) {}

// The listen channel, the group-formation timeout, the periodic timeout
// action, the group owner's beacon and its channel switch: none runs until
// the group-owner role is in place, so each does nothing (or answers
// STATUS_NOT_SUPPORTED).
inline void P2pDefaultListenChannel(AdapterContext*, PortContext*) {}
inline void P2pGPTimeOutHandle(AdapterContext*, PortContext*) {}

