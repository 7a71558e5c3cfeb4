// Arbitrary bytes as a frame heard while the synchronisation machine joins:
// the join action parses it, decides whether it is the target and, when it
// is, takes its rates, HT, VHT, HE and EDCA over into the connection
// attempt and the AP's peer entry. The first byte picks the receive band
// and channel, whether a scan for a connect runs (any BSS of the desired
// SSID is the target), the port's PHY switches and whether the port is a
// Wi-Fi Direct client whose group owner's beacon may hold the join.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlme_reposit.h"
#include "driver/Common/mlme/mlmesync_joinbeacon.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/Common/p2p/p2p_types.h"

namespace {

struct World {
    std::unique_ptr<AdapterContext> adapter = std::make_unique<AdapterContext>();
    std::unique_ptr<PortContext> port = std::make_unique<PortContext>();
    std::unique_ptr<PortContext> device = std::make_unique<PortContext>();
    std::unique_ptr<P2pContext> p2p = std::make_unique<P2pContext>();
    World() {
        device->Adapter = adapter.get();
        device->PortType = PORT_TYPE_P2P_DEVICE;
        device->InUse = 1;
        p2p->DevicePort = device.get();
        adapter->Registry.FWBuildScnChList = 1;
        adapter->Registry.Config_11AX = 2039;
        adapter->ChipInfo.MaxBandwidth = 3;
        port->Adapter = adapter.get();
        port->PortType = PORT_TYPE_STATION;
        adapter->Ports[0] = port.get();
        MlmeQueueReset(&adapter->Mlme);
        MlmeRepositTableInit(adapter.get());
        MlmeSyncInitMacTabPool(adapter.get());
        MlmeSyncInitMacTab(adapter.get(), port.get(), 1);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World w;
    if (size < 1 || size - 1 > MAX_MLME_MSG_LEN) return 0;
    const uint8_t sel = data[0];
    PortContext* port = w.port.get();
    port->HtEnable = port->VhtEnable = port->HeEnable = sel & 1;
    port->PhyMode = (sel & 2) != 0 ? PHY_11HE : PHY_11BG_MIXED;
    port->CntlMachine.CurrState = (sel & 4) != 0 ? CntlStateWaitScanForConnect : 0;
    port->SyncMachine.CurrState = SyncStateJoin;
    // A Wi-Fi Direct client joining the frame's BSS, which asked to hear
    // of the join and waits for its owner's formation.
    const bool client = (sel & 0x10) != 0 && size >= 1 + 22;
    w.adapter->P2pContext = client ? w.p2p.get() : nullptr;
    port->PortType = client ? PORT_TYPE_P2P_CLIENT : PORT_TYPE_STATION;
    port->InUse = client ? 1 : 0;
    port->P2pJoinIndicateConnection = 1;
    port->P2pJoinWaitFormation = (sel & 0x20) != 0 ? 1 : 0;
    if (client) std::memcpy(w.adapter->ConnectAttempt.TargetBssid, data + 1 + 16, 6);
    // Hidden targets match an empty desired SSID, so the fuzzer reaches
    // the take-over without guessing a name.
    w.adapter->ConnectAttempt.DesiredSsidLen = 0;
    MlmeQueueElement e;
    e.MachineId = SYNC_STATE_MACHINE;
    e.MsgId = (sel & 8) != 0 ? SyncMsgPeerBeacon : SyncMsgPeerProbeRsp;
    e.Rssi[0] = e.Rssi[1] = static_cast<int8_t>(-30 - (sel & 0x1F));
    e.RecvBand = static_cast<uint8_t>((sel >> 6) + 1);
    e.RecvChannel = static_cast<uint8_t>(sel >> 2);
    e.BodyLength = static_cast<uint32_t>(size - 1);
    std::memcpy(e.Body, data + 1, size - 1);
    MlmeSyncPeerBeaconAtJoinAction(w.adapter.get(), &e);
    if (w.adapter->ConnectAttempt.SupRateLen > MAX_RATE_BYTES ||
        w.adapter->ConnectAttempt.ExtRateLen > MAX_RATE_BYTES ||
        w.adapter->LastJoinBeaconLength > JOIN_BEACON_COPY_SIZE) {
        __builtin_trap();
    }
    // Join results pile up unread: start the ring over before it fills.
    if (w.adapter->Mlme.Count >= MLME_QUEUE_SIZE / 2) {
        MlmeQueueClear(&w.adapter->Mlme);
        MlmeQueueReset(&w.adapter->Mlme);
    }
    if (w.adapter->ScanTab.Count >= BSS_TABLE_SIZE) MlmeBssTableInit(&w.adapter->ScanTab);
    return 0;
}
