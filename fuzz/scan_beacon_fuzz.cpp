// Arbitrary bytes as a frame heard during a scan: the scan action parses
// it, files it in the scan table and merges the repository, then the scan
// ends with the merge that lets the country the access points announce be
// decided; the first byte picks the receive band, channel and signal.
// Tables fill, age and wrap.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlme_reposit.h"
#include "driver/Common/mlme/mlme_score.h"
#include "driver/Common/mlme/mlmesync_scanbeacon.h"

namespace {

struct World {
    std::unique_ptr<AdapterContext> adapter = std::make_unique<AdapterContext>();
    std::unique_ptr<PortContext> port = std::make_unique<PortContext>();
    World() {
        adapter->Registry.FWBuildScnChList = 1;
        adapter->Registry.Config_11AX = 2039;
        adapter->Registry.ScanListByRssi = 1;
        adapter->ChipInfo.MaxBandwidth = 3;
        adapter->Defaults.BssRepositAgeOutTime = 30;
        // The country heard in beacons is taken at a scan's end.
        adapter->Registry.DynamicCountryDecisionEn = 1;
        adapter->Registry.CountryDecisionNum = 1;
        port->Adapter = adapter.get();
        port->PhyMode = PHY_11HE;
        port->HtEnable = port->VhtEnable = port->HeEnable = 1;
        adapter->Ports[0] = port.get();
        MlmeRepositTableInit(adapter.get());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World w;
    if (size < 1 || size - 1 > MAX_MLME_MSG_LEN) return 0;
    const uint8_t sel = data[0];
    MlmeQueueElement e;
    e.MachineId = SYNC_STATE_MACHINE;
    e.MsgId = 3;
    e.Rssi[0] = e.Rssi[1] = static_cast<int8_t>(-30 - (sel & 0x3F));
    e.RecvBand = static_cast<uint8_t>((sel >> 6) + 1);
    e.RecvChannel = static_cast<uint8_t>(sel);
    e.BodyLength = static_cast<uint32_t>(size - 1);
    std::memcpy(e.Body, data + 1, size - 1);
    w.adapter->Registry.BandSelection = (sel & 0x40) ? 3 : 0;
    MlmeSyncPeerBeaconAtScanAction(w.adapter.get(), &e);
    MlmeUpdateRepositTabFromScanTab(w.adapter.get(), 0, 1);
    uint32_t order[BSS_TABLE_SIZE];
    const uint32_t n = BssListSortForReport(w.adapter.get(), order);
    for (uint32_t i = 0; i < n; ++i) {
        if (order[i] >= w.adapter->BssRepositTab.Count) __builtin_trap();
    }
    if (w.adapter->ScanTab.Count >= BSS_TABLE_SIZE) {
        BssTableSortByRssi(w.adapter.get(), &w.adapter->ScanTab);
        MlmeBssTableInit(&w.adapter->ScanTab);
        MlmeRepositForgetScanEntries(w.adapter.get());
    }
    return 0;
}
