// Power save of an access point's clients: frames for a dozing client
// wait in its power-save queue with its bit set in the beacon's TIM; a
// PS-Poll takes one out, waking up takes them all, in order. While any
// client dozes, group frames wait for the next DTIM beacon (the TIM's group
// bit set); when the last dozing client wakes they go at once.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/dmaq.h"

enum class ApXmitVerdict : uint8_t { Refuse, Buffered, Send };
// The access point's decision for a frame the OS sends on the port: refused
// (no BSS, a unicast to no associated client, an idle client), buffered
// for a dozing client, or sent now. Stores the WLAN index in the packet.
ApXmitVerdict ApXmitClassify(AdapterContext* adapter, PortContext* port, TxDmaqPacket* packet);
// Sends a frame taken out of a power-save queue (the transmit path's
// own send step).
NTSTATUS XmitApSendBuffered(AdapterContext* adapter, TxDmaqPacket* packet);

// A client's power-management bit as its frames carry it: dozing (1) or
// awake (0). Waking sends what waited. Returns the previous state (0 when
// there is no such client).
uint8_t APPsIndicate(AdapterContext* adapter, PortContext* port, const uint8_t address[6],
                     uint8_t wlanIndex, uint64_t time, uint8_t psBit);
// A client's PS-Poll: the oldest frame waiting for it goes out.
void ApDataHandleRxPsPoll(AdapterContext* adapter, PortContext* port, const uint8_t address[6],
                          uint16_t aid, uint8_t flag);
// A client leaves: its frames fail, its TIM bit and dozing mark go.
void ApPsForget(AdapterContext* adapter, PortContext* port, MacTableEntry* entry);
// Every group frame waiting on the port's slot fails.
void APCleanBmcPsq(AdapterContext* adapter, uint32_t portSlot);
// The frames of a station's unicast power-save queue fail: all of them,
// those addressed to one address, or those of one port. The others keep
// their place and order. A station index of 20 or more changes nothing.
void APCleanUcPsq(AdapterContext* adapter, uint32_t stationIndex);
void APCleanUcPsqByAddr(AdapterContext* adapter, uint32_t stationIndex, const uint8_t address[6]);
void APCleanUcPsqByPort(AdapterContext* adapter, uint32_t stationIndex, PortContext* port);
// The control-thread command that carries the TIM's change.
inline constexpr uint32_t INTERNAL_CMD_AP_TIM_CHANGED = 0x10000014;
// The TIM changed: the beacon is built again and given to the firmware.
// Passive level (the control thread).
void ApUpdateTim(AdapterContext* adapter, PortContext* port);

// The firmware began sending the port's beacon template now: its DTIM count
// and this time give the DTIM beacons that follow.
void ApBeaconingStarted(PortContext* port);
// Milliseconds from now (system time) until just after the port's next
// DTIM beacon.
uint32_t ApMsToNextDtim(const PortContext* port, int64_t now);
// The held group frames go out, in order, More Data on all but the last;
// the TIM's group bit clears.
void ApReleaseGroupFrames(AdapterContext* adapter, PortContext* port);
// The port's DTIM timer: the DTIM beacon has left.
void ApDtimTimerCallback(void* systemSpecific1, PortContext* owner, PlatformTimer* timer,
                         void* systemSpecific3);
