// The table-driven MLME machines of a port: each init routine sizes its
// machine's table, fills every cell with the drop action and sets the first
// state. A machine's actions go into its cells as its frames and steps are
// put in place; until then its messages are dropped.
#pragma once
#include "driver/Common/mlme/mlme_types.h"

// Station association (machine 1): 4 states x 11 messages.
void MlmeAssocStateMachineInit(AdapterContext* adapter, StateMachine* machine,
                               StateMachineFunc* table);
// Station authentication request (machine 2): 3 x 3.
void AuthStateMachineInit(AdapterContext* adapter, StateMachine* machine, StateMachineFunc* table);
// SAE authentication (machine 20): 5 x 6.
void SaeStateMachineInit(AdapterContext* adapter, StateMachine* machine, StateMachineFunc* table);
// Authentication response and peer deauthentication (machine 3): 2 x 3;
// seeds the adapter's pseudo-random bytes with the system time.
void AuthRspStateMachineInit(AdapterContext* adapter, StateMachine* machine,
                             StateMachineFunc* table);
// Synchronisation (machine 4): 5 x 11.
void MlmeSyncStateMachineInit(AdapterContext* adapter, StateMachine* machine,
                              StateMachineFunc* table);
// Target wake time (machine 19): 1 x 10.
void TwtStateMachineInit(AdapterContext* adapter, StateMachine* machine, StateMachineFunc* table);
// SA Query (machine 18): 2 x 4.
void PmfSaQueryStateMachineInit(AdapterContext* adapter, StateMachine* machine,
                                StateMachineFunc* table);
// Wi-Fi Direct public action frames (machine 17): 1 x 12.
void P2pActionStateMachineInit(AdapterContext* adapter, StateMachine* machine,
                               StateMachineFunc* table);
