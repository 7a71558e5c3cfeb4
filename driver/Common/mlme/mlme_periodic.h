// The MLME's periodic tick: a 100 ms one-shot timer whose callback only
// posts work to the control thread, which counts the tick, runs the work
// due and arms the timer again. The 500 ms work asks the OS to roam when
// the link's signal is bad and another AP of the network is known.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

void MlmePeriodicExecTimerCallback(void* systemSpecific1, PortContext* owner, PlatformTimer* timer,
                                   void* systemSpecific2);
// The tick, on the control thread; the port is the timer's owner.
void MlmePeriodicExecPassivLevel(AdapterContext* adapter, PortContext* port);
// Roaming hints.
void MlmePeriodicExec500ms(AdapterContext* adapter);
// The 5 s routine: the SAR sensor's retry.
void MlmePeriodicExec5s(AdapterContext* adapter);

// The firmware-stall check of the 5 s "MlmeFwCmdTimeOutRcvyCheckPeriodicTimer":
// while a command has timed out or a recovery runs, error recovery for a
// firmware stall is asked for again (the chips that recover on their own
// are left out). Once armed (MlmeArmFwCmdTimeOutRcvyCheck) the callback
// re-arms it every 5 s.
void MlmeFwCheckPeriodic(AdapterContext* adapter);
void MlmeFwCheckPeriodicTimerCallback(void* systemSpecific1, PortContext* owner,
                                      PlatformTimer* timer, void* systemSpecific2);
