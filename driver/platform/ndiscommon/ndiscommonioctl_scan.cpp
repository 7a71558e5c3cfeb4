// The scan-table queries. A query owns the scanner while it runs: OS scans
// are answered at once meanwhile, a scan already running is stopped first
// (its OS task still completes, as aborted), and port 0's synchronisation
// machine is held in its scan state so that what the radio hears goes into
// the scan table the query searches.
#include "driver/platform/ndiscommon/ndiscommonioctl_scan.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlme_reposit.h"
#include "driver/Common/mlme/mlme_score.h"
#include "driver/Common/mlme/mlmeconnect_scan.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/mlme/mlmesync_neighbor.h"
#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_scan.h"
#include "driver/hal/common/hal.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "os/ndis/ndis.h"

namespace {

constexpr uint32_t kRecord = SCAN_QUERY_RECORD_LENGTH;
constexpr size_t kSsid = 4;
constexpr size_t kSsidSize = 32;
constexpr size_t kBssid = 36;
constexpr size_t kChannel = 42;
constexpr size_t kFirstValues = 43;
constexpr size_t kSecondValues = 53;
constexpr size_t kBand = 63;
constexpr size_t kSampleCount = 64;
constexpr uint32_t kMaxSamples = 10;
constexpr uint32_t kAttempts = 4;
// The whole query waits at most this many 100 ms steps for its scans.
constexpr uint32_t kWaitSteps = 100;
constexpr uint32_t kStepUs = 100 * 1000;
constexpr uint32_t kSlices = 50;
// The stop of a running scan waits for its end at most 500 ms, in short
// steps: the end comes through the firmware's answer, the interrupt and its
// deferred work, each of which needs the processor between two looks.
constexpr uint32_t kStopSteps = 500;
constexpr uint32_t kLooks = 200;
constexpr uint32_t kDrainSteps = 200;
constexpr uint32_t kDrainStepUs = 500;
constexpr uint32_t kLookUs = 1000;
constexpr uint32_t kStopStepUs = 1000;

// The SSID's length: up to its NUL, never past its 32 bytes.
uint8_t SsidLength(const uint8_t* record) {
    const uint8_t* ssid = record + kSsid;
    return static_cast<uint8_t>(std::find(ssid, ssid + kSsidSize, uint8_t{0}) - ssid);
}

bool AllZero(const uint8_t* p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// Whether the chip switches between antenna configurations: the chip has
// the three operations and the adapter the antenna-switch capability.
bool SwitchableAntennas(const AdapterContext* adapter) {
    const ChipOps& ops = adapter->ChipOps;
    return ops.AntennaSelectConfigA != nullptr && ops.AntennaSelectConfigB != nullptr &&
           ops.AntennaSelectConfigC != nullptr && (adapter->PhyFeature & 0x1) != 0;
}

void SelectAntennas(AdapterContext* adapter, AntennaSet set) {
    const NTSTATUS status = HalAntennaSelectConfig(adapter, set);
    if (status != STATUS_SUCCESS && status != STATUS_NOT_SUPPORTED) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_WARN, "scan query: antenna set %d: 0x%08x",
                 static_cast<int>(set), static_cast<uint32_t>(status));
    }
}

struct QueryScope {
    explicit QueryScope(AdapterContext* a) : adapter(a) { adapter->ScanTableQuery.store(1); }
    ~QueryScope() {
        adapter->ScanTableQuery.store(0);
        std::atomic_ref<uint8_t>(adapter->PrivateScanActive).store(0);
        PortContext* port0 = adapter->Ports[0];
        if (port0 != nullptr) {
            uint32_t scan = SyncStateScan;
            port0->SyncMachine.CurrState.compare_exchange_strong(scan, SyncStateIdle);
        }
    }
    AdapterContext* adapter;
};

}  // namespace

void PrivateStopRunningScan(AdapterContext* adapter) {
    if ((adapter->AdapterFlags.load() & AF_SCAN_RUNNING) == 0) return;
    const uint32_t n = adapter->ScanPortNumber;
    PortContext* port = n < MAX_PORT_NUM ? adapter->Ports[n] : nullptr;
    ScanResetNeighborAPInfoList(adapter);
    // The scan's end reports an aborted scan to whoever asked for it (the
    // OS's scan task among them), as the OS's own abort would.
    adapter->ScanAbortMark.store(1);
    adapter->ScanDoneReceived.store(0);
    ZqCmdSendAbortScan(adapter, port);
    if (port != nullptr) MlmeSyncScanComplete(adapter, port, STATUS_SUCCESS);
    // Both ends: the OS's (the flag) and the firmware's (its scan-done,
    // which would otherwise be taken for the end of the next scan).
    uint32_t i = 0;
    for (; i < kStopSteps; ++i) {
        if ((adapter->AdapterFlags.load() & AF_SCAN_RUNNING) == 0 &&
            adapter->ScanDoneReceived.load() != 0) {
            return;
        }
        NdisMSleep(kStopStepUs);
    }
    if ((adapter->AdapterFlags.load() & AF_SCAN_RUNNING) != 0) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_WARN, "running scan did not end; flag cleared");
        ClearAdapterFlagWithCaller(adapter, AF_SCAN_RUNNING, __func__);
    }
}

namespace {

// One attempt's scan: the request built and sent with port 0 in its scan
// state. False when it could not be sent.
bool SendQueryScan(AdapterContext* adapter, PortContext* port0, const uint8_t* record,
                   uint8_t channel, bool fullScan, uint8_t band, uint8_t* token) {
    ScanReqParams req{};
    req.ScanType = SCAN_TYPE_ACTIVE;
    req.SsidType = SCAN_SSID_LISTED;
    req.SsidCount = 1;
    req.SsidLength[0] = SsidLength(record);
    std::memcpy(req.Ssid[0], record + kSsid, req.SsidLength[0]);
    req.BssIndex = GetPortBssIndex(adapter, port0);
    req.StaScanMark = 5;
    req.UseV2 = 1;
    if (fullScan) {
        // The 6 GHz selector of the firmware's command is its neighbour
        // list form, which needs BSSIDs the query does not have: a 6 GHz
        // query scans every channel.
        req.ChannelKind = band == 1   ? SCAN_CHANNEL_2G4
                          : band == 2 ? SCAN_CHANNEL_5G
                                      : SCAN_CHANNEL_ALL;
    } else {
        req.ChannelKind = SCAN_CHANNEL_LISTED;
        req.ChannelCount = 1;
        req.Channels[0] = {band, channel};
        const uint32_t extra = 0x015E012C;
        std::memcpy(req.V2Extra, &extra, sizeof extra);
        req.ChannelDwellTime = 280;
    }
    // A token of its own: the scan-done of this scan is not taken for the
    // end of the last scan connection control started.
    req.ScanToken = MlmeCntlGetNextScanSeqNum(adapter);
    *token = static_cast<uint8_t>(req.ScanToken);

    if (!MlmeRepositLock(adapter)) return false;
    BssTableInit(&adapter->ScanTab);
    MlmeRepositUnlock(adapter);
    adapter->ScanDoneReceived.store(0);
    port0->SyncMachine.CurrState.store(SyncStateScan);
    const NTSTATUS status = ZqCmdSendScanReqMsgV2(adapter, &req);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_WARN, "scan query: scan not sent: 0x%08x",
                 static_cast<uint32_t>(status));
        return false;
    }
    return true;
}

// The end of the query's own scan: a late end of an earlier scan (the
// OS's, or an attempt before) is not taken for it.
bool QueryScanEnded(AdapterContext* adapter, uint8_t token) {
    return adapter->ScanDoneReceived.load() != 0 && adapter->LastScanDoneToken.load() == token;
}

// The query's own scan, still running when the budget ran out, ends
// before the query returns: the next scan would find the firmware busy.
// The abort is the firmware's one scan abort, sent under the scan-running
// mark it belongs to.
void AbortQueryScan(AdapterContext* adapter, PortContext* port0, uint8_t token) {
    SetAdapterFlagWithCaller(adapter, AF_SCAN_RUNNING, __func__);
    ZqCmdSendAbortScan(adapter, port0);
    for (uint32_t i = 0; i < kStopSteps && !QueryScanEnded(adapter, token); ++i) {
        NdisMSleep(kStopStepUs);
    }
    ClearAdapterFlagWithCaller(adapter, AF_SCAN_RUNNING, __func__);
}

}  // namespace

int ScanAndGetTableSsid(AdapterContext* adapter, uint8_t channel, uint8_t* record, bool fullScan,
                        uint8_t band, bool withBssid) {
    PortContext* port0 = adapter->Ports[0];
    if (port0 == nullptr || record == nullptr) return -1;
    const uint8_t ssidLength = SsidLength(record);
    uint32_t stepsLeft = kWaitSteps;
    for (uint32_t attempt = 0; attempt < kAttempts; ++attempt) {
        PrivateStopRunningScan(adapter);
        uint8_t token = 0;
        if (!SendQueryScan(adapter, port0, record, channel, fullScan, band, &token)) return -1;
        while (!QueryScanEnded(adapter, token)) {
            if (stepsLeft == 0) {
                DBGPRINT(DBG_PRIVATE, DBG_LVL_WARN, "scan query: no scan done in time");
                AbortQueryScan(adapter, port0, token);
                return -1;
            }
            --stepsLeft;
            // A step in slices: the scan's end reaches this thread through
            // the interrupt and its deferred work, which get the processor
            // at each slice.
            for (uint32_t slice = 0; slice < kSlices && !QueryScanEnded(adapter, token);
                 ++slice) {
                NdisMSleep(kStepUs / kSlices);
            }
        }
        // The scan's end can overtake the last frames it heard on their
        // way to the tables: the MLME takes what is queued first, and a
        // miss looks again a few times, briefly.
        for (uint32_t i = 0; i < kDrainSteps && !MlmeQueueIsEmpty(&adapter->Mlme); ++i) {
            NdisMSleep(kDrainStepUs);
        }
        for (uint32_t look = 0; look < kLooks; ++look) {
            if (look != 0) NdisMSleep(kLookUs);
            if (!MlmeRepositLock(adapter)) continue;
            BssTableSortByRssi(adapter, &adapter->ScanTab);
            const int index =
                withBssid ? BssTableSearchBySsidBssid(&adapter->ScanTab, record + kSsid,
                                                      ssidLength, record + kBssid)
                          : BssTableSearchBySsidOnly(&adapter->ScanTab, record + kSsid, ssidLength);
            MlmeRepositUnlock(adapter);
            if (index >= 0) return index;
        }
        DBGPRINT(DBG_PRIVATE, DBG_LVL_TRACE, "scan query: attempt %u missed", attempt + 1);
    }
    return -1;
}

NTSTATUS ScanAndGetTableInfo(AdapterContext* adapter, uint8_t* record, bool withBssid,
                             uint32_t samples) {
    QueryScope scope(adapter);
    std::atomic_ref<uint8_t>(adapter->PrivateScanActive).store(1);
    samples = std::clamp<uint32_t>(samples, 1, kMaxSamples);
    int index = ScanAndGetTableSsid(adapter, 0, record, true, record[kBand], withBssid);
    if (index < 0) return STATUS_UNSUCCESSFUL;
    uint8_t band = 0;
    uint8_t channel = 0;
    auto store = [&](int at, uint32_t sample) {
        if (!MlmeRepositLock(adapter)) return false;
        const BssEntry& e = adapter->ScanTab.Entries[at];
        if (sample == 0) {
            std::memcpy(record + kBssid, e.Bssid, 6);
            record[kChannel] = e.Channel;
            channel = e.Channel;
            band = static_cast<uint8_t>(e.Band);
        }
        record[kFirstValues + sample] = static_cast<uint8_t>(e.RssiChain0);
        record[kSecondValues + sample] = static_cast<uint8_t>(e.RssiChain1);
        MlmeRepositUnlock(adapter);
        return true;
    };
    if (!store(index, 0)) return STATUS_UNSUCCESSFUL;
    for (uint32_t sample = 1; sample < samples; ++sample) {
        index = ScanAndGetTableSsid(adapter, channel, record, false, band, withBssid);
        if (index < 0 || !store(index, sample)) return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

namespace {

// One series, or two under the chip's antenna configurations (the second
// configuration's first values at offset 43, the first one's at 53).
NTSTATUS RunSeries(AdapterContext* adapter, uint8_t* record, bool withBssid, uint32_t samples) {
    if (!SwitchableAntennas(adapter)) {
        return ScanAndGetTableInfo(adapter, record, withBssid, samples);
    }
    SelectAntennas(adapter, AntennaSet::C);
    NTSTATUS status = ScanAndGetTableInfo(adapter, record, withBssid, samples);
    if (status != STATUS_SUCCESS) return status;
    uint8_t firstSeries[kMaxSamples];
    std::memcpy(firstSeries, record + kFirstValues, kMaxSamples);
    SelectAntennas(adapter, AntennaSet::B);
    status = ScanAndGetTableInfo(adapter, record, withBssid, samples);
    if (status != STATUS_SUCCESS) return status;
    std::memcpy(record + kSecondValues, firstSeries, kMaxSamples);
    SelectAntennas(adapter, AntennaSet::A);
    return STATUS_SUCCESS;
}

uint32_t WordAt(const uint8_t* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

QVO_PRIVATE_HANDLER(FuncScanSsidAntenna) {
    (void)irp;
    if (!PrivateExactSize(length, kRecord, written, needed)) return STATUS_BUFFER_OVERFLOW;
    if (WordAt(buffer) != 0) return STATUS_INVALID_PARAMETER;
    return RunSeries(adapter, buffer, false, kMaxSamples);
}

QVO_PRIVATE_HANDLER(FuncScanTableAntenna) {
    (void)irp;
    if (!PrivateExactSize(length, kRecord, written, needed)) return STATUS_BUFFER_OVERFLOW;
    if (WordAt(buffer) != 0) return STATUS_INVALID_PARAMETER;
    uint8_t work[kRecord] = {};
    CopyScanQueryInput(buffer, work);
    if (buffer[kSampleCount] == 0 || buffer[kSampleCount] > kMaxSamples) {
        buffer[kSampleCount] = kMaxSamples;
    }
    const bool withBssid = !AllZero(work + kBssid, 6);
    const NTSTATUS status = RunSeries(adapter, work, withBssid, buffer[kSampleCount]);
    if (status == STATUS_SUCCESS) FillScanQueryOutput(buffer, work);
    return status;
}
