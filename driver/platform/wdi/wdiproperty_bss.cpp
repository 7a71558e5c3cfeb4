// The BSS-list query, the BSS-list flush and the next dialog token of the
// property table.
#include <algorithm>
#include <cstring>

#include "driver/Common/mlme/mlme_reposit.h"
#include "driver/Common/mlme/mlme_score.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/wdi/ndiswdi_opmode.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wdigenerator.h"
#include "driver/platform/wdi/wdiproperty.h"
#include "os/kernel/clock.h"

namespace {

bool AllZero(const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// Reports entries in the report order (or their own), skipping entries
// without a BSSID and those of a band the settings leave out.
void ReportEntries(AdapterContext* adapter, PortContext* port0, BssEntry* entries, uint32_t count) {
    uint32_t order[BSS_TABLE_SIZE];
    const uint32_t sorted =
        adapter->BssListReportSort ? BssListSortEntriesForReport(adapter, entries, count, order) : 0;
    const uint8_t bandSelection = adapter->Registry.BandSelection;
    for (uint32_t k = 0; k < count; ++k) {
        BssEntry& e = entries[sorted != 0 ? order[k] : k];
        if (AllZero(e.Bssid, 6)) {
            DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "BSS list: entry %u without a BSSID", k);
            continue;
        }
        if (bandSelection == 0 || bandSelection == e.Band) WdiGeneratorBssEntry(adapter, port0, &e);
    }
}

}  // namespace

NTSTATUS WdiPropertyGetBssEntryList(AdapterContext* adapter, NDIS_OID_REQUEST*, void*) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    PortContext* port0 = adapter->Ports[0];
    if (port0 == nullptr) return STATUS_SUCCESS;
    // The list ages while nobody scans: without a merge since, what went
    // quiet long ago would still be offered.
    MlmeRemoveAgeOutScanEntry(adapter);
    // The word is held over the sort and the report, and never taken from
    // a holder that keeps it: the OS may ask again.
    if (!MlmeRepositLock(adapter)) return STATUS_INVALID_DEVICE_STATE;
    BssRepositTable& r = adapter->BssRepositTab;
    NTSTATUS status = STATUS_SUCCESS;
    if (r.Entries != nullptr && r.Count != 0) {
        ReportEntries(adapter, port0, r.Entries, std::min<uint32_t>(r.Count, BSS_TABLE_SIZE));
    } else {
        // The scan table is reported from a copy: only the scan action
        // writes it under the word, and the report must not see another
        // writer's half-written entry.
        BssTable& scan = adapter->ScanTab;
        const uint32_t count = std::min<uint32_t>(scan.Count, BSS_TABLE_SIZE);
        BssEntry* copy = nullptr;
        if (count != 0) {
            const uint32_t bytes = count * static_cast<uint32_t>(sizeof(BssEntry));
            if (ALLOC_MEM(adapter, &copy, bytes, WDI_GENERATOR_POOL_TAG) != STATUS_SUCCESS) {
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                std::copy_n(scan.Entries, count, copy);
                ReportEntries(adapter, port0, copy, count);
                for (uint32_t i = 0; i < count; ++i) {
                    BssEntry& live = scan.Entries[i];
                    if (copy[i].Reported && std::memcmp(live.Bssid, copy[i].Bssid, 6) == 0 &&
                        live.Band == copy[i].Band)
                        live.Reported = 1;
                }
                FreeMemoryWithMetaData(copy, bytes);
            }
        }
    }
    MlmeRepositUnlock(adapter);
    port0->LastBssListReportTime = static_cast<uint64_t>(os::Clock::SystemTime());
    return status;
}

NTSTATUS WdiPropertySetFlushBssEntry(AdapterContext* adapter, NDIS_OID_REQUEST* request, void*) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == nullptr) {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "BSS flush: no port");
        return STATUS_SUCCESS;
    }
    // Access-point ports keep no BSS list.
    if (port->PortType != 0 && port->PortType != 2) NdisWdiFlushBssList(adapter, port);
    return STATUS_SUCCESS;
}

NTSTATUS WdiPropertyGetNextActionFrameDialogToken(AdapterContext* adapter,
                                                  NDIS_OID_REQUEST* request, void*) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    const os::wdi::WdiNextDialogToken record{NdisWdiGenerateActionDialogToken(port)};
    uint8_t* tlvs = nullptr;
    uint32_t length = 0;
    NTSTATUS status = os::wdi::TlvGenerate(os::wdi::kWdiMsgNextDialogToken, &record,
                                           &adapter->TlvCtx, &tlvs, &length);
    if (status != STATUS_SUCCESS) return status;
    status = WdiEventFillQueryReply(adapter, request, tlvs, length);
    os::wdi::TlvFreeGenerated(tlvs);
    return status;
}
