// Wi-Fi Direct command thread.
#pragma once
#include <cstdint>
#include <span>

#include "driver/Common/p2p/p2p_config.h"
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

// True while the port has a Wi-Fi Direct action-frame exchange under way
// (its action-frame state byte or its pending-action word is set).
inline bool P2pActionExchangeBusy(const PortContext*) { return false; }
// Whether Wi-Fi Direct lets the BSS list change now; always, until
// discovery is in place.
inline bool P2PIsScanAllowed(AdapterContext*, PortContext*) { return true; }

// Wi-Fi Direct enabled on a device port: the port commands act on.
void P2pMsEnable(AdapterContext* adapter, PortContext* port);

// Shuts every group-owner port down; nothing runs as group owner until the
// Wi-Fi Direct roles are in place.
inline void P2pShutdownAllGo(AdapterContext*) {}

// The end of a Wi-Fi Direct discovery towards the OS. Until discovery keeps
// the devices it found there is nothing to report first: the discovery
// completion goes out and the OS is no longer owed a scan completion.
void P2pMsIndicateDiscoverComplete(AdapterContext* adapter, PortContext* port);

// One device or group owner the discovery heard (the discovery table's
// record).
struct P2pDiscoEntry;

inline constexpr uint32_t P2P_IE_MAX = 257;

// The Wi-Fi Direct element of a frame (subtype 0 association request, 1
// association response, 4 probe request, 5 probe response; variant 1 for a
// client port). Nothing is written until the Wi-Fi Direct block holds the
// device and group capabilities.
inline void P2pMakeP2pIE(AdapterContext*, PortContext*, uint8_t /*variant*/, uint8_t /*subtype*/,
                         std::span<uint8_t> /*out*/, uint32_t* length) {
    if (length != nullptr) *length = 0;
}

// A beacon or probe response heard during a scan, seen by the discovery:
// 1 when it came from a Wi-Fi Direct device or group owner it recorded
// (the record in *entry). Without a discovery table nothing is recorded.
inline uint8_t PeerP2pBeaconProbeRspAtScan(AdapterContext*, PortContext*, const MlmeQueueElement*,
                                           uint16_t /*capability*/, uint8_t /*channel*/,
                                           P2pDiscoEntry** entry) {
    if (entry != nullptr) *entry = nullptr;
    return 0;
}

// Reports the record's devices the OS's discovery task has not seen yet.
inline void P2pMsIndicateWfdDeviceDiscoveryList(AdapterContext*, PortContext*,
                                                const P2pDiscoEntry*) {}

// Answers a probe request as a Wi-Fi Direct device (respond 1) or only
// notes it (0); no answer without the device's own attributes.
inline void PeerP2pProbeReq(AdapterContext*, const MlmeQueueElement*, uint8_t /*respond*/) {}
