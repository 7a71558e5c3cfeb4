// The station's power: the OS's power-saving level applied to the firmware
// with the keep-active period after link up, the power-management bit of
// transmitted frames, and the small control loops that adapt power use and
// the antenna to the traffic of a connected station: power save by
// traffic, the ping wake-up control, software antenna diversity and the
// per-chain signal average of the AP's frames.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// The OS's power-saving levels (0 none, 8 fast, 16 maximum, up to 24).
// Port flag: the firmware keeps the port in power save (the last power
// control sent for it asked for it).
inline constexpr uint32_t PORT_FLAG_POWER_SAVE_ACTIVE = 0x100000;

inline constexpr uint32_t PS_LEVEL_NONE = 0;
inline constexpr uint32_t PS_LEVEL_FAST = 8;
inline constexpr uint32_t PS_LEVEL_MAX = 16;
inline constexpr uint32_t PS_LEVEL_LIMIT = 24;
// The firmware's power-control modes.
inline constexpr uint8_t PS_MODE_ACTIVE = 0;
inline constexpr uint8_t PS_MODE_POWER_SAVE = 2;
inline constexpr uint32_t KEEP_ACTIVE_PERIOD_MS = 10000;

// Applies a level: levels 8 and 16 put the firmware in power save (and the
// listen interval to 10), 0 makes it active, any other level is only
// recorded. A forced level of a private request takes the place of the
// OS's, on port 0. While the keep-active period after link up runs, power
// save waits for its end.
void MlmeInfoPnpSetPowerMgmtMode(AdapterContext* adapter, PortContext* port, uint32_t level);
// The end of the keep-active period after link up: power save unless a
// low-latency hint or a group owner keeps the station active.
void MlmeInfoKeepActivePwrPeriodDone(AdapterContext* adapter, PortContext* port);
void MlmeInfoKeepActivePwrTimerCallback(void* systemSpecific1, PortContext* owner,
                                        PlatformTimer* timer, void* systemSpecific2);
// Starts the keep-active period (link up, after the active-mode command).
void MlmeInfoStartKeepActivePeriod(AdapterContext* adapter, PortContext* port);
// A private request's forced level (0 none, 1 or 2 power save); any other
// value ends the forcing.
void FuncSetPsMode(AdapterContext* adapter, uint32_t value);
// Whether transmitted data frames carry the power-management bit.
void MlmeSetPsmBit(AdapterContext* adapter, uint16_t value);

// Once a second while EnergyStarEnable is set: power save on when the
// last second carried at most the low threshold of bytes, off again from
// the high threshold on.
void EnergyStarSupport(AdapterContext* adapter);
// Once a second in low-power mode: a connected station whose firmware keeps
// it in power save, with at most the low threshold of bytes in the last
// second, is idle; the device goes back to the firmware until the next host
// access wakes it. Traffic above that keeps the device with the driver
// once a pass woke it, and so does an active station.
void MlmeLowPowerIdleLink(AdapterContext* adapter, PortContext* port);
// The ping wake-up control (internal command 0x10000900): awake windows
// around the moments the answer to the host's periodic ping is due.
void MlmePowerConsumptionCtrl(AdapterContext* adapter, PortContext* port);
// The transmit path tagged a ping: the control starts when it is idle.
void MlmePowerConsumptionPingTagged(AdapterContext* adapter);

// The firmware reported the antenna-diversity capability.
bool MlmeAntDvstCapable(const AdapterContext* adapter);
// Once a second: measures the receive link speed on each antenna
// configuration of a 2.4 GHz link and keeps the better one.
void SwAntDvstProc(AdapterContext* adapter, PortContext* port);
void SwAntDvstSwitch(AdapterContext* adapter, PortContext* port);

// The receive path's per-chain signal average of the AP's frames: samples
// between -99 and -20 dBm move the running average (an eighth each);
// others (absent chains) leave the chain as it was.
void UpdateRssiSampleAvg(PortContext* port, int8_t rssi0, int8_t rssi1, int8_t rssi2);
