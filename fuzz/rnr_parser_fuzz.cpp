// Arbitrary bytes as the body of a reduced neighbour report element heard
// from an access point: the parser files what it takes into the
// neighbour-AP list, which must stay within its records' fields (four
// BSSIDs, four channels, a short-SSID list element of at most 34 bytes,
// every BSSID's channel among its record's channels); each record then
// becomes a scan request. The first byte picks the SSID length.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlmesync_neighbor.h"

namespace {

struct World {
    std::unique_ptr<AdapterContext> adapter = std::make_unique<AdapterContext>();
    std::unique_ptr<PortContext> port = std::make_unique<PortContext>();
    std::unique_ptr<ScanReqParams> scan = std::make_unique<ScanReqParams>();
    World() {
        port->Adapter = adapter.get();
        adapter->Ports[0] = port.get();
        MlmeBssTableInit(&adapter->ScanTab);
        for (uint8_t c = 1; c <= 233 && adapter->ChannelListNum < CHANNEL_LIST_MAX; c += 4) {
            adapter->ChannelList[adapter->ChannelListNum++] = ChannelListEntry{c, 3};
        }
        ScanInitNeighborAPInfoList(adapter.get());
    }
};

bool HasChannel(const NeighborAPInfo& r, uint8_t channel) {
    for (uint32_t i = 0; i < r.ChannelCount; ++i)
        if (r.Channels[i].Channel == channel) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World w;
    if (size < 1 || size - 1 > 255) return 0;
    uint8_t element[257] = {ELEMENT_ID_RNR, static_cast<uint8_t>(size - 1)};
    std::memcpy(element + 2, data + 1, size - 1);
    const uint8_t ssid[32] = {'n', 'e', 't'};
    scanParseRnrElement(w.adapter.get(), w.port.get(), element, static_cast<uint32_t>(size + 1),
                        ssid, static_cast<uint8_t>(data[0] % 40));
    // Twice: what the first pass took is not taken again.
    scanParseRnrElement(w.adapter.get(), w.port.get(), element, static_cast<uint32_t>(size + 1),
                        ssid, 3);
    uint32_t count = 0;
    for (const NeighborAPInfo* r = w.adapter->NeighborAPList.First; r != nullptr; r = r->Flink) {
        ++count;
        if (r->BssidCount == 0 || r->BssidCount > 4 || r->ChannelCount > 4 ||
            r->ShortSsidCount > 4 || r->SsidCount > 4 || r->ElementLength > 34 ||
            r->ElementLength != 3 + 4 * r->ShortSsidCount) {
            __builtin_trap();
        }
        for (uint32_t i = 0; i < r->BssidCount; ++i) {
            if (!HasChannel(*r, r->BssidChannel[i])) __builtin_trap();
            if (r->BssidSsidIndex[i] != 4 && r->BssidSsidIndex[i] >= r->SsidCount) __builtin_trap();
        }
    }
    if (count != w.adapter->NeighborAPList.Count) __builtin_trap();
    while (NeighborAPInfo* r = ScanRemoveNeighborAPInfo(w.adapter.get())) {
        scanFillScanReqFromNeighborAPInfo(w.adapter.get(), w.port.get(), r, w.scan.get());
        if (w.scan->ChannelKind != SCAN_CHANNEL_NEIGHBOUR || w.scan->ExtraIeLength > 34) {
            __builtin_trap();
        }
        ScanFreeNeighborAPInfo(w.adapter.get(), r);
    }
    ScanResetNeighborAPInfoList(w.adapter.get());
    return 0;
}
