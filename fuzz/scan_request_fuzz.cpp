// The OS's scan request from the TLV message to the request connection
// control takes: arbitrary TLVs parsed as a scan task, the DOT11 request
// built from them, then checked the way it is checked before it is queued.
// A built request is either refused with a clear status or passes the
// check; a check never reads outside the bytes it is given, whatever they
// are. Every allocation is released.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "driver/Common/mlme/mlmeconnect_scan.h"
#include "driver/platform/wdi/ndiswdi_scan.h"
#include "os/kernel/pool.h"
#include "os/wdi/tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace os::wdi;
    // The raw bytes as a request of their own.
    const NTSTATUS raw = MlmeScanRequestCheck(std::span<const uint8_t>(data, size));
    if (raw != STATUS_SUCCESS && raw != NDIS_STATUS_INVALID_LENGTH && raw != STATUS_NOT_SUPPORTED) {
        std::abort();
    }

    WdiScanParameters p{};
    if (TlvParse(kWdiMsgTaskScan, {data, size}, nullptr, &p, sizeof(p)) != STATUS_SUCCESS) {
        return 0;
    }
    const uint64_t length = NdisWdiDot11ScanRequestSize(&p);
    if (length < DOT11_SCAN_REQUEST_V2_HEADER + DOT11_SSID_SIZE) std::abort();
    if (length <= (1u << 20)) {
        std::vector<uint8_t> request(length);
        const NDIS_STATUS built = NdisWdiFillDot11ScanRequest(request, &p);
        if (built == STATUS_SUCCESS) {
            const NTSTATUS checked = MlmeScanRequestCheck(request);
            if (checked != STATUS_SUCCESS && checked != NDIS_STATUS_INVALID_LENGTH &&
                checked != STATUS_NOT_SUPPORTED) {
                std::abort();
            }
        } else if (built != NDIS_STATUS_INVALID_LENGTH) {
            std::abort();
        }
    }
    TlvCleanup(kWdiMsgTaskScan, &p);
    if (os::PoolOutstandingBlocks() != 0) std::abort();
    return 0;
}
