// The hardware radio switch: the firmware reports the switch's state, and
// the radio follows it unless the OS has switched the radio off itself. The
// effective state is on only while both switches are on.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// A switch report of the firmware (0 off, 1 on), from its legacy or its
// unified event. Ignored while a WDI task or an earlier switch change is
// pending; otherwise records the state and turns the radio off or on.
void MlmeRadioSwitchReport(AdapterContext* adapter, uint8_t state);

// The radio off or on after the hardware switch moved: the radio itself,
// the MLME tick, the manual radio-state indication to the OS and the end
// of the pending mark the report set.
void MlmeRadioOffManually(AdapterContext* adapter, PortContext* port);
void MlmeRadioOnManually(AdapterContext* adapter, PortContext* port);

// The hardware switch poll (internal command 0x10000500), while
// EthernetDetection is set: asks the firmware for the switch every
// EthernetDetectionInterval ms once it runs (a failed ask stops polling),
// otherwise looks again in 2 s.
void MlmeRadioPeriodicExecPassivLevel(AdapterContext* adapter, PortContext* port);
