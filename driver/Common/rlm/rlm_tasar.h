// Time-averaged SAR: the firmware keeps the transmit power within the SAR
// limit averaged over time. The host switches the mode on or off and hands
// the firmware one SAR limit per channel range, as text lines of the chip
// configuration command; the power-limit entry decides before every send
// whether it applies (SarDecideState).
#pragma once
#include <cstdint>

#include "os/status.h"

struct AdapterContext;

// Switches time-averaged SAR on and sends the ten range limits; the result
// is the on switch's failure or the last range's status.
NTSTATUS TASarUpdatePwrLimit(AdapterContext* adapter);
// Switches time-averaged SAR off.
NTSTATUS TASarTurnOff(AdapterContext* adapter);
// Sends one range's limit, taken from the SAR getter of its sample channel.
NTSTATUS TASarPwrLimitCMD(AdapterContext* adapter, uint8_t index, uint8_t band, uint8_t first,
                          uint8_t last, uint8_t sample);
// The SAR state for the next power-limit send (0 none, 1 the host caps the
// limits with the SAR tables, 2 the firmware averages), switching the
// firmware's time-averaged SAR on or off as the decision asks.
uint8_t SarDecideState(AdapterContext* adapter);
