// The hardware radio switch: the firmware reports the switch's state, and
// the radio follows it unless the OS has switched the radio off itself. The
// effective state is on only while both switches are on.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// Control-thread command that applies a switch change deferred while the
// WDI task block was held or a scan ran.
inline constexpr uint32_t INTERNAL_CMD_RADIO_SWITCH = 0x10000401;

// A switch report of the firmware (0 off, 1 on), from its legacy or its
// unified event. Always records the state; turns the radio off or on now,
// or, while a WDI task or an earlier switch change holds the task block,
// leaves the change deferred.
void MlmeRadioSwitchReport(AdapterContext* adapter, uint8_t state);

// Control thread, INTERNAL_CMD_RADIO_SWITCH: applies the recorded switch
// state as a report would (deferring it again if the block is held).
void MlmeRadioSwitchApplyDeferred(AdapterContext* adapter);

// Called once the task block is given back and once a scan ends: posts a
// deferred switch change to the control thread. Never applies it in place,
// so the block's release does not re-enter the switch path.
void MlmeRadioSwitchPostDeferred(AdapterContext* adapter);

// The radio off or on after the hardware switch moved: the radio itself,
// the MLME tick, the manual radio-state indication to the OS and the end
// of the pending mark the report set. While a scan runs, the radio-off is
// deferred to the scan's end.
void MlmeRadioOffManually(AdapterContext* adapter, PortContext* port);
void MlmeRadioOnManually(AdapterContext* adapter, PortContext* port);

// The hardware switch poll (internal command 0x10000500), while
// EthernetDetection is set: asks the firmware for the switch every
// EthernetDetectionInterval ms once it runs (a failed ask stops polling),
// otherwise looks again in 2 s.
void MlmeRadioPeriodicExecPassivLevel(AdapterContext* adapter, PortContext* port);
