// The device power-state change of the host interface: towards a low-power
// state the links that cannot stay are ended, timers and transmission stop
// and the PCIe device is suspended, the firmware left running when wake on
// WLAN keeps it watching the air; back in D0 the device resumes, or, when
// the firmware did not survive, the Wi-Fi subsystem is reset, the firmware
// downloaded again and the networks restored.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// STATUS_UNSUCCESSFUL without port, adapter or host interface.
NTSTATUS NdisCommonHifPciSetPowerbyPortWOWLan(PortContext* port, uint32_t state);
NTSTATUS NdisCommonHifSetPowerbyPortWOWLan(PortContext* port, uint32_t state);
// Waits while a Bluetooth-side L0.5 recovery runs (at most 300 s).
void CheckBtL0p4RecoverState(AdapterContext* adapter);
// Waits (30 ms steps, at most 20 each) for a disconnect and then a link
// down that another thread started on the port to finish, so that the sleep
// never cuts one in half; a wait that runs out ends the check.
void ConnectStatusChk(AdapterContext* adapter, PortContext* port);
