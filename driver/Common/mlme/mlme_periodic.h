// The MLME's periodic tick: a 100 ms one-shot timer whose callback only
// posts work to the control thread, which counts the tick, runs the work
// due (every 100 ms, 200 ms, 500 ms, second and 5 s) and arms the timer
// again. The 500 ms work asks the OS to roam when the link's signal is bad
// and another AP of the network is known; the one-second work keeps the
// adapter's clock and throughput statistics and runs the traffic-driven
// adaptations.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

void MlmePeriodicExecTimerCallback(void* systemSpecific1, PortContext* owner, PlatformTimer* timer,
                                   void* systemSpecific2);
// The tick, on the control thread; the port is the timer's owner.
void MlmePeriodicExecPassivLevel(AdapterContext* adapter, PortContext* port);
// The ping wake-up control's end, the station's periodic request and the
// antenna-diversity measurement.
void MlmePeriodicExec100ms(AdapterContext* adapter);
// PCIe latency tolerance by the traffic of the last 200 ms (only while
// BatteryLifeImprove is 0).
void MlmePeriodicExec200ms(AdapterContext* adapter);
// Roaming hints.
void MlmePeriodicExec500ms(AdapterContext* adapter);
// The once-a-second housekeeping: clock, throughput statistics (Throughput),
// the station's periodic work, power save by traffic, receive accumulation,
// antenna diversity, certification workarounds, the MLME thread's wake-up
// and parked private requests.
void MlmePeriodicExec1s(AdapterContext* adapter);
// The SAR sensor's open attempts and the factory-calibration collection.
void MlmePeriodicExec5s(AdapterContext* adapter);
// A device register read (answered through the register-access event,
// which keeps the last value) or written, through the firmware.
void MlmeFwRegisterAccess(AdapterContext* adapter, uint32_t address, uint32_t value, bool write);
// The station's periodic work (internal command 0x1000001D): link quality
// (and temperature) queries and the beacon-loss grace after a channel
// switch.
void STAMlmePeriodicExec(AdapterContext* adapter);
// The group owner's answers to pending device-discoverability requests.
void GoDiscoverabilityTick(AdapterContext* adapter);

// The firmware-stall check of the 5 s "MlmeFwCmdTimeOutRcvyCheckPeriodicTimer":
// while a command has timed out or a recovery runs, error recovery for a
// firmware stall is asked for again (the chips that recover on their own
// are left out). Once armed (MlmeArmFwCmdTimeOutRcvyCheck) the callback
// re-arms it every 5 s.
void MlmeFwCheckPeriodic(AdapterContext* adapter);
void MlmeFwCheckPeriodicTimerCallback(void* systemSpecific1, PortContext* owner,
                                      PlatformTimer* timer, void* systemSpecific2);
