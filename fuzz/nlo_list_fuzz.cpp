// Arbitrary bytes as the OS's network-list offload request: the TLV parse,
// the list taken into the offload record and the firmware's record built
// from it. What is taken stays within the record's tables.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "driver/Common/zqcmd_scan.h"
#include "driver/platform/wdi/wdiproperty_nlo.h"
#include "os/wdi/tlv.h"
#include "os/wdi/tlv_nlo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    os::wdi::WdiSetNetworkListOffloadParameters record{};
    if (os::wdi::TlvParse(os::wdi::kWdiMsgSetNetworkListOffload, {data, size}, nullptr, &record,
                          sizeof(record)) != STATUS_SUCCESS) {
        return 0;
    }
    static NloOffloadRequest* request = new NloOffloadRequest{};
    if ((record.Presence & os::wdi::WDI_NLO_LIST_PRESENT) != 0 &&
        WdiNloTakeList(record.List, request)) {
        if (request->NetworkCount > NLO_MAX_NETWORKS || request->ChannelCount > SCAN_CHANNEL_MAX) {
            std::abort();
        }
        for (uint32_t n = 0; n < request->NetworkCount; ++n) {
            if (request->Networks[n].SsidLength > SCAN_SSID_MAX ||
                request->Networks[n].PairCount > NLO_MAX_AUTH_PAIRS) {
                std::abort();
            }
        }
        static uint8_t out[NLO_CONFIG_CMD_LEN];
        ZqCmdBuildNLOConfig(nullptr, *request, 1, std::span<uint8_t, NLO_CONFIG_CMD_LEN>(out));
    }
    os::wdi::TlvCleanup(os::wdi::kWdiMsgSetNetworkListOffload, &record);
    return 0;
}
