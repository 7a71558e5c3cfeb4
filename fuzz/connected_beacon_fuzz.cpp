// Arbitrary bytes as a beacon or probe response heard by a connected
// station: the connected-beacon action parses it, and for the connected
// BSS follows width, protection, EDCA and channel switches. A frame that
// names neither the link's BSSID nor its SSID must change nothing: no
// firmware command, same channel. The first byte picks the subtype and the
// receive channel.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "driver/Common/mlme/mlmesync_peerbeacon.h"
#include "tests/support/connected_port_world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static connectedworld::World w;
    if (size < 1 || size - 1 > MAX_MLME_MSG_LEN) return 0;
    const uint8_t sel = data[0];
    w.Reset();
    static MlmeQueueElement e;
    e.MachineId = SYNC_STATE_MACHINE;
    e.MsgId = (sel & 1) != 0 ? SyncMsgPeerBeacon : SyncMsgPeerProbeRsp;
    e.PortIndex = 0;
    e.Rssi[0] = e.Rssi[1] = e.Rssi[2] = static_cast<int8_t>(-30 - (sel & 0x1F));
    e.RecvBand = 2;
    e.RecvChannel = static_cast<uint8_t>(sel >> 1);
    e.BodyLength = static_cast<uint32_t>(size - 1);
    std::memcpy(e.Body, data + 1, size - 1);

    const uint32_t commands = connectedworld::CommandCount().load();
    MlmeSyncPeerBeacon(w.adapter.get(), &e);

    // Neither the BSSID nor the SSID anywhere in the frame: a stranger.
    const uint8_t* begin = data + 1;
    const uint8_t* end = data + size;
    const char* ssid = connectedworld::kSsid;
    const bool namesBssid = std::search(begin, end, connectedworld::kBssid,
                                        connectedworld::kBssid + 6) != end;
    const bool namesSsid = std::search(begin, end, ssid, ssid + std::strlen(ssid)) != end;
    if (!namesBssid && !namesSsid &&
        (connectedworld::CommandCount().load() != commands ||
         w.port->Channel != connectedworld::kChannel)) {
        __builtin_trap();
    }
    if (w.adapter->ScanTab.Count > BSS_TABLE_SIZE) __builtin_trap();
    if (w.adapter->ScanTab.Count >= BSS_TABLE_SIZE) MlmeBssTableInit(&w.adapter->ScanTab);
    // Link-down paths post to the MLME ring; start it over before it fills.
    if (w.adapter->Mlme.Count >= MLME_QUEUE_SIZE / 2) {
        MlmeQueueClear(&w.adapter->Mlme);
        MlmeQueueReset(&w.adapter->Mlme);
    }
    return 0;
}
