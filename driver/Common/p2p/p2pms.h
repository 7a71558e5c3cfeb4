// Wi-Fi Direct command thread.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

using P2pCmdHandlerFn = NTSTATUS (*)(PortContext* port, uint32_t commandId, uint8_t* payload,
                                     uint32_t payloadLength);
extern P2pCmdHandlerFn gP2pCmdHandler;

// Runs one Wi-Fi Direct internal command; STATUS_NOT_SUPPORTED until the
// Wi-Fi Direct command handlers are in place.
NTSTATUS P2pMsCmdHandler(PortContext* port, uint32_t commandId, uint8_t* payload,
                         uint32_t payloadLength);
void P2pMsCmdThread(void* context);

// Frees a port's Wi-Fi Direct message buffer; clears the Wi-Fi Direct
// block's references to a client port.
inline void P2pMsFreeBuffer(AdapterContext*, PortContext*) {}
inline void P2pMsClearClientPort(AdapterContext*, PortContext*) {}

// True while the port has a Wi-Fi Direct action-frame exchange under way
// (its action-frame state byte or its pending-action word is set).
inline bool P2pActionExchangeBusy(const PortContext*) { return false; }
// Whether Wi-Fi Direct lets the BSS list change now; always, until
// discovery is in place.
inline bool P2PIsScanAllowed(AdapterContext*, PortContext*) { return true; }

// A port's Wi-Fi Direct defaults and the switch of the Wi-Fi Direct task
// model; nothing to set until the Wi-Fi Direct port state exists.
inline void P2pUserConfigInit(AdapterContext*, PortContext*) {}
inline void P2pMsEnable(AdapterContext*, PortContext*) {}

// Shuts every group-owner port down; nothing runs as group owner until the
// Wi-Fi Direct roles are in place.
inline void P2pShutdownAllGo(AdapterContext*) {}

// The global operating class of a 20 MHz channel (band 1 2.4 GHz, 2 5 GHz,
// 3 6 GHz); 0 for a channel no class holds. The width argument of the
// Wi-Fi Direct channel code is not used for 20 MHz.
inline uint8_t P2pOpClassOfChannel(uint8_t channel, uint8_t band, uint8_t /*width*/) {
    if (band == 3) return (channel >= 1 && channel <= 233) ? 131 : 0;
    if (band == 1) return channel == 14 ? 82 : (channel >= 1 && channel <= 13) ? 81 : 0;
    if (channel >= 36 && channel <= 48) return 115;
    if (channel >= 52 && channel <= 64) return 118;
    if (channel >= 100 && channel <= 144) return 121;
    if (channel >= 149 && channel <= 161) return 124;
    if (channel >= 165 && channel <= 177) return 125;
    return 0;
}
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
