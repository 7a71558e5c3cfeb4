// Wi-Fi Direct command thread.
#pragma once
#include <cstdint>
#include <span>

#include "driver/Common/p2p/p2p_config.h"
#include "driver/Common/p2p/p2p_frames.h"
#include "driver/Common/p2p/p2p_listen.h"
#include "driver/Common/p2p/p2p_probe.h"
#include "driver/Common/p2p/p2p_table.h"
#include "driver/platform/ndiscommon/adapter.h"

// The Wi-Fi Direct command ids (the internal command word).
using P2pCmdWord = uint32_t;
inline constexpr P2pCmdWord P2P_CMD_END_SESSION_IDLE = 0x20000001;
inline constexpr P2pCmdWord P2P_CMD_RESET_CONNECT = 0x20000002;
inline constexpr P2pCmdWord P2P_CMD_PERIODIC = 0x20000003;
inline constexpr P2pCmdWord P2P_CMD_GROUP_FORMATION_TIMEOUT = 0x20000004;
inline constexpr P2pCmdWord P2P_CMD_RESET_SCAN_TICK = 0x20000005;
inline constexpr P2pCmdWord P2P_CMD_UPDATE_GO_BEACON = 0x20000006;
inline constexpr P2pCmdWord P2P_CMD_ACTION_FRAME_ACK = 0x20000007;
inline constexpr P2pCmdWord P2P_CMD_ACTION_FRAME_RECEIVED = 0x20000008;
inline constexpr P2pCmdWord P2P_CMD_ACTION_MACHINE = 0x20000009;
inline constexpr P2pCmdWord P2P_CMD_ACTION_SEND = 0x2000000A;
inline constexpr P2pCmdWord P2P_CMD_ACTION_GOT_ACK = 0x2000000B;
inline constexpr P2pCmdWord P2P_CMD_ACTION_WAIT_TIMEOUT = 0x2000000C;
inline constexpr P2pCmdWord P2P_CMD_TRACE_ONLY = 0x2000000D;
inline constexpr P2pCmdWord P2P_CMD_NOA_CHANGE = 0x2000000E;
inline constexpr P2pCmdWord P2P_CMD_RESUME_LISTEN = 0x2000000F;
inline constexpr P2pCmdWord P2P_CMD_RESTART_LISTEN = 0x20000013;
inline constexpr P2pCmdWord P2P_CMD_STOP_LISTEN = 0x20000014;
inline constexpr P2pCmdWord P2P_CMD_SEND_TASK_TIMEOUT = 0x20000015;
inline constexpr P2pCmdWord P2P_CMD_GO_BEACON_ABSENCE = 0x20000016;
inline constexpr P2pCmdWord P2P_CMD_ECSA_SWITCH = 0x20000017;
inline constexpr P2pCmdWord P2P_CMD_CLIENT_ECSA = 0x20000018;
// The group owner's start waited for its channel grant in vain.
inline constexpr P2pCmdWord P2P_CMD_GO_START_TIMEOUT = 0x20000019;
// The owner is present again: management frames held for its absence go.
inline constexpr P2pCmdWord P2P_CMD_NOA_RELEASE = 0x2000001A;

inline constexpr uint32_t P2P_LISTEN_PHASE_MS = 4000;

// Runs one Wi-Fi Direct command on the command thread; always true.
bool P2PCmdHandler(AdapterContext* adapter, PortContext* port, P2pCmdWord commandId,
                   uint8_t* payload, uint32_t payloadLength);
// The command thread: commands run one at a time in posting order, none
// while the adapter halts, is removed or is suspended (their buffers still
// go back to the pool).
void P2PCmdThread(void* context);

// Frees what a port holds of the OS's advertisement (its additional
// elements and secondary device types); clears the Wi-Fi Direct block's
// references to a client port.
void P2pMsFreeBuffer(AdapterContext* adapter, PortContext* port);
void P2pMsClearClientPort(AdapterContext* adapter, PortContext* port);

// True while the port has a Wi-Fi Direct action-frame exchange under way:
// a sent frame still waits for its transmit status, or an OS request
// still waits for its completion.
bool P2pActionExchangeBusy(const PortContext* port);

// A port made a Wi-Fi Direct device, group owner or client: its Wi-Fi
// Direct state to the defaults, the discovery table flushed, a device port
// made the one commands act on, the listen channel placed.
void P2pMsEnable(AdapterContext* adapter, PortContext* port);
// The device port's listen channel from the settings (or port 0's channel
// taken as operating channel while port 0 is connected).
void P2PMSSyncListenChannelToPortChannel(AdapterContext* adapter, PortContext* port);
// Back on the listen channel when no link or group needs the radio.
void P2pMsDefaultListenChannel(AdapterContext* adapter, PortContext* port);
// A Wi-Fi Direct role torn down (port types 3 to 5 only); a device port is
// enabled again afterwards, its discovery and group tables empty.
void P2pMsDown(AdapterContext* adapter, PortContext* port);
// The dot11 reset of a Wi-Fi Direct port.
void P2pMsInfoResetRequest(AdapterContext* adapter, PortContext* port);
// Stores the Wi-Fi Direct operation-mode value; while the station port is
// connected the value is 1 whatever was asked.
void P2pSetOpModeUnlessStaConnected(AdapterContext* adapter, PortContext* port, uint32_t value);
// The Wi-Fi Direct part of a client port's link down: presence and the
// owner's power-save schedules end, the lost owner leaves the group table
// (flag 1 keeps it there, back in discovery), the listen channel returns,
// and a listen phase the OS asked for resumes.
void P2pMsMlmeCntLinkDown(AdapterContext* adapter, PortContext* port, uint8_t flag);
// The Wi-Fi Direct part of any other port's link down: the port's peers
// are traced, nothing changes.
void P2pMlmeCntLinkDown(AdapterContext* adapter, PortContext* port);

// Every Wi-Fi Direct role torn down at halt: each port of type 3, 4 or 5
// in use goes through P2pMsDown, so that a running group owner leaves its
// peers, its beacon and its firmware records behind it.
void P2pShutdownAllGo(AdapterContext* adapter);
// Whether this device's own group owner runs (its role flag).
bool P2pGroupOwnerRunning(AdapterContext* adapter);
// The running owner's answers to the device-discoverability requests whose
// client answered (status 0) or stayed silent for 20 ticks (status 2).
void P2pGoDiscoverabilitySweep(AdapterContext* adapter);
// One period of the software notice-of-absence schedule: the port goes
// absent or present, the next period is armed, and frames held for the
// absence go once present.
void P2pGPTimeOutHandle(AdapterContext* adapter, PortContext* port);

// The end of a Wi-Fi Direct discovery towards the OS: the devices found
// that pass the filter reported once more, then the one completion of the
// task (a second call finds nothing pending and sends nothing).
void P2pMsIndicateDiscoverComplete(AdapterContext* adapter, PortContext* port);

// One device or group owner the discovery heard (the discovery table's
// record).
struct P2pDiscoEntry;

// A beacon or probe response heard during a scan, seen by the discovery:
// 1 when it came from a Wi-Fi Direct device or group owner (the record it
// keeps in *entry; a legacy network the OS asked for answers 0 with its
// record).
uint8_t PeerP2pBeaconProbeRspAtScan(AdapterContext* adapter, PortContext* port,
                                    const MlmeQueueElement* element, uint16_t capability,
                                    uint8_t channel, P2pDiscoEntry** entry);
// The frame body (after its header) kept in the record as its beacon or
// probe-response elements, with the signal and the time; a changed length
// makes the record news to the OS again.
void P2pStoreScanElements(AdapterContext* adapter, P2pDiscoEntry* entry,
                          const MlmeQueueElement* element, int8_t rssi);

// Reports the records of the record's transmitter that pass the OS's
// filter and were not reported yet.
void P2pMsIndicateWfdDeviceDiscoveryList(AdapterContext* adapter, PortContext* port,
                                         const P2pDiscoEntry* entry);

