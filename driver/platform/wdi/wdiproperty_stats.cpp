// The statistics query of the property table.
#include <cstring>

#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wdigenerator_stats.h"
#include "driver/platform/wdi/wdiproperty.h"

NTSTATUS WdiPropertyGetStatistics(AdapterContext* adapter, NDIS_OID_REQUEST* request, void*) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    // One block holds an entry for each PHY plus two MAC entries; the same length is needed again
    // to free it.
    const uint32_t workLength =
        WdiStatisticsPhyCount(adapter) * WDI_STATS_PHY_ENTRY_BYTES + 2 * WDI_STATS_MAC_ENTRY_BYTES;
    uint8_t* work = nullptr;
    if (ALLOC_MEM(adapter, &work, workLength, WDI_STATS_WORK_POOL_TAG) != STATUS_SUCCESS) {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "statistics: no working block");
        return STATUS_UNSUCCESSFUL;
    }
    // Cleared first, so what the generator does not fill in reads as zero instead of old pool
    // contents.
    std::memset(work, 0, workLength);
    uint8_t* reply = nullptr;
    uint32_t length = 0;
    NTSTATUS status = WdiGeneratorGetStatistics(adapter, port, {work, workLength}, &reply, &length);
    if (status == STATUS_SUCCESS) {
        status = WdiEventFillQueryReply(adapter, request, reply, length);
        // After a successful generation the reply belongs to this function and is freed whether or
        // not filling the query reply worked; the working block is freed on both paths.
        FreeMemoryWithMetaData(reply, length);
    }
    FreeMemoryWithMetaData(work, workLength);
    return status;
}
