// Arbitrary bytes as the statistics events: both generations' station
// statistics parsers, the generic one, the WLAN information block and the
// PCIe link-state counters, and the chip's copy of a transmit descriptor
// the firmware answers with. The first byte picks the peer's port type and
// whether it is connected; the rest is the event from its header on (its
// length field included), so that lengths that lie are tried too.
#include <cstddef>
#include <cstdint>
#include <span>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/recv_stats.h"
#include "driver/hal/chips/zqvarna2x_dump.h"
#include "driver/hal/common/hal_stastats.h"
#include "fuzz/fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzDriver* driver = [] {
        auto* d = new FuzzDriver;
        MlmeSyncInitMacTabPool(d->adapter);
        d->port.InUse = 1;
        const uint8_t peer[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        MacTableEntry* e = MacTableInsertEntry(d->adapter, &d->port, peer, 1);
        if (e != nullptr) e->StaRecIndex = 9;
        return d;
    }();
    if (size < 1) return 0;
    AdapterContext* adapter = driver->adapter;
    driver->port.PortType = data[0] & 7;
    if ((data[0] & 8) != 0) {
        driver->port.UserCfg.ConnectionFlags.fetch_or(0x80);
    } else {
        driver->port.UserCfg.ConnectionFlags.fetch_and(~0x80u);
    }
    const std::span<const uint8_t> event(data + 1, size - 1);
    AsicVarna2xProcessStaStatistics(adapter, event);
    AsicVarna3xProcessStaStatistics(adapter, event);
    ProcessStaStatisticsOri(adapter, event);
    ProcessWlanInfo(adapter, event);
    ProcesPcieEnteredLinkStateCounterEvent(adapter, event);
    ProcessInitEventCmdResult(adapter, event);
    varna2x_event_dump_txd_mem(event.data(), static_cast<uint32_t>(event.size()));
    return 0;
}
