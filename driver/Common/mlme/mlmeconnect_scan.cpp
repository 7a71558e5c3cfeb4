/*
 * Carries an OS scan request from its acceptance on the task thread to the completion indicated
 * from the MLME thread. MlmeScanRequest validates the request, resets the scan state, arms the
 * time-out and posts to the control machine, where MlmeCntlOidScanProc turns the body into
 * adapter->ScanReq and posts to the synchronisation machine. The scan-done message is then handled
 * by the list or the split handler, matching the CntlMachine state set before the post. That
 * handler either starts a further scan (a neighbour-report record, the next part of a Wi-Fi Direct
 * search) or sets the machines idle and indicates the end. ScanReq is one record per adapter, so
 * set-up claims the message handler before touching it.
 */
#include "driver/Common/mlme/mlmeconnect_scan.h"

#include "driver/Common/dot11_elements.h"
#include "driver/Common/mlme/mlmeconnect_steps.h"

#include <algorithm>
#include <cstring>
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_chreq.h"
#include "driver/Common/mlme/mlme_reposit.h"
#include "driver/Common/mlme/mlme_roam.h"
#include "driver/Common/mlme/mlmeconnect.h"
#include "driver/Common/mlme/mlme_score.h"
#include "driver/Common/mlme/mlmesync_neighbor.h"
#include "driver/Common/mlme/mlmesync_probe.h"
#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/Common/zqcmd_scan.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/p2p/p2p_action_tx.h"
#include "driver/Common/p2p/p2p_port_types.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommoninit_port.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/wdi/wdigenerator.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wditask.h"
#include "os/bytes.h"
#include "os/kernel/clock.h"

namespace {

// Size of the fixed part, and also the base of the offsets inside the request: an SSID offset of 0
// means byte 56.
constexpr uint32_t kHeader = 56;
// A 4-byte length followed by 32 bytes of name. Entries have this size whatever their length says,
// so entry i starts at 36 * i.
constexpr uint32_t kSsidEntry = 36;
// Flag bit that may accompany the scan type. It is masked off before the type is compared.
constexpr uint32_t kForced = 0x80000000;
// Timestamp (8), beacon interval (2) and capability (2), which precede the elements in a beacon or
// probe response body.
constexpr uint32_t kFixedBeaconFields = 12;
constexpr uint32_t kRnrWalkLimit = 1023;
constexpr uint32_t kMgmtHeader = 24;
constexpr uint8_t kSubtypeProbeReq = 4;
constexpr uint8_t kP2pWildcard[7] = {'D', 'I', 'R', 'E', 'C', 'T', '-'};

// A range test: it relies on the P2P port types being numbered consecutively from device to
// client.
bool IsP2pPort(const PortContext* port) {
    return port->PortType >= PORT_TYPE_P2P_DEVICE && port->PortType <= PORT_TYPE_P2P_CLIENT;
}

// The fields of a DOT11_SCAN_REQUEST_V2 this side reads, with every offset
// and count checked against the request's own length.
struct ScanRequestView {
    // Ssids and Elements are windows into the request, not copies, so a view must not outlive the
    // buffer it was read from.
    uint32_t BssType = 0;
    uint32_t ScanType = 0;
    std::span<const uint8_t> Ssids;  // count x 36 bytes
    uint32_t SsidCount = 0;
    std::span<const uint8_t> Elements;
};

// Reads the fixed part in order: the reads and skips add up to exactly 56 bytes, so changing one
// shifts every field after it. On failure the view may be partly filled and must not be used.
NTSTATUS ReadScanRequest(std::span<const uint8_t> request, ScanRequestView* view) {
    if (request.size() < kHeader) return NDIS_STATUS_INVALID_LENGTH;
    os::ByteReader r(request);
    uint32_t ssidOffset = 0;
    uint32_t ieOffset = 0;
    uint32_t ieLength = 0;
    r.U32(&view->BssType);
    r.Skip(8);
    r.U32(&view->ScanType);
    r.Skip(4);
    r.U32(&ssidOffset);
    r.U32(&view->SsidCount);
    r.Skip(20);
    r.U32(&ieOffset);
    r.U32(&ieLength);
    const std::span<const uint8_t> buffer = request.subspan(kHeader);
    if (view->SsidCount > SCAN_REQUEST_MAX_SSIDS) return NDIS_STATUS_INVALID_LENGTH;
    // Summed in 64 bits, because a 32-bit sum of a huge offset and the table size could wrap to a
    // small number and pass the check. Two SSIDs at offset 0 end at 72, so at least 72 bytes must
    // follow the header. The offset is checked even when the count is 0, since subspan below still
    // uses it.
    const uint64_t ssidEnd = uint64_t{ssidOffset} + uint64_t{kSsidEntry} * view->SsidCount;
    if (ssidEnd > buffer.size()) return NDIS_STATUS_INVALID_LENGTH;
    view->Ssids = buffer.subspan(ssidOffset, kSsidEntry * view->SsidCount);
    if (ieLength > SCAN_EXTRA_IE_MAX) return NDIS_STATUS_INVALID_LENGTH;
    // With no elements the offset is ignored, so a request may leave any value there.
    if (ieLength != 0) {
        if (uint64_t{ieOffset} + ieLength > buffer.size()) return NDIS_STATUS_INVALID_LENGTH;
        view->Elements = buffer.subspan(ieOffset, ieLength);
    }
    // Every entry's length is checked here, so that later code can copy that many bytes into an
    // SSID slot without testing again.
    for (uint32_t i = 0; i < view->SsidCount; ++i) {
        uint32_t length = 0;
        os::ByteReader(view->Ssids.subspan(kSsidEntry * i, 4)).U32(&length);
        if (length > SCAN_SSID_MAX) return NDIS_STATUS_INVALID_LENGTH;
    }
    return STATUS_SUCCESS;
}

bool ValidBssType(uint32_t type) { return type >= 1 && type <= 3; }
// The forced bit does not count: 0x80000002 is accepted as type 2, while 0x80000000 alone leaves 0
// and is refused.
bool ValidScanType(uint32_t type) {
    const uint32_t base = type & ~kForced;
    return base >= 1 && base <= 3;
}

// A refusal is only logged. Callers that must undo a state change when the post fails call
// MlmeEnqueue themselves.
void PostSyncScan(AdapterContext* adapter, PortContext* port) {
    if (!MlmeEnqueue(adapter, port, SYNC_STATE_MACHINE, SyncMsgScanReq, 0, 0, nullptr)) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "scan: post to the synchronisation machine refused");
    }
}

// The one-SSID scan a request without SSIDs becomes: the wildcard.
void FillWildcardSsid(ScanReqParams& scan) {
    scan.ScanType = 1;
    scan.SsidCount = 1;
    scan.SsidLength[0] = 0;
    std::memset(scan.Ssid[0], 0, SCAN_SSID_MAX);
    scan.SsidType = SCAN_SSID_WILDCARD;
}

// The short-SSID list among the extra elements of a neighbour-report scan.
uint8_t ShortSsidCount(std::span<const uint8_t> elements) {
    // The body is the extension id followed by 4-byte short SSIDs: 13 bytes give (13 - 1) / 4 = 3.
    // A body below 5 bytes holds no whole entry and is passed over. The walk ends at the first
    // usable list, and the count is capped at the SSID slots.
    uint8_t count = 0;
    WalkElements(elements, 0, [&](uint8_t id, std::span<const uint8_t> body) {
        if (id != kEidExtension || body.size() < 5 || body[0] != kEidExtShortSsidList) return true;
        count = static_cast<uint8_t>(std::min<size_t>((body.size() - 1) / 4, SCAN_SSID_SLOTS));
        return false;
    });
    return count;
}

// The three fields are read under TaskLock so that they belong to the same task. The answer is a
// snapshot: an abort can still arrive once the lock is released.
bool ScanTaskPendingNotAborted(AdapterContext* adapter, uint32_t oid) {
    NdisAcquireSpinLock(&adapter->TaskLock);
    const bool yes = adapter->TaskCb.Pending == 1 && adapter->TaskCb.CurrentTaskOid == oid &&
                     adapter->TaskCb.AbortRequested == 0;
    NdisReleaseSpinLock(&adapter->TaskLock);
    return yes;
}

// Covers both the scan and the P2P discovery task, because a split scan can serve either.
bool ScanTaskAbortRequested(AdapterContext* adapter) {
    NdisAcquireSpinLock(&adapter->TaskLock);
    const uint32_t oid = adapter->TaskCb.CurrentTaskOid;
    const bool yes = adapter->TaskCb.Pending == 1 && adapter->TaskCb.AbortRequested == 1 &&
                     (oid == OID_WDI_TASK_SCAN || oid == OID_WDI_TASK_P2P_DISCOVER);
    NdisReleaseSpinLock(&adapter->TaskLock);
    return yes;
}

// All conditions must hold together: a listed device id, the firmware capabilities, bit 0 of
// Config_6G, and either NDIS 0x60056 or later or Win10dis6G left at 0.
bool Is6GhzScanChip(const AdapterContext* adapter) {
    const uint16_t id = adapter->PciDeviceId;
    const bool chip =
        id == 0x3A41 || id == 0x3A51 || id == 0x3A42 || id == 0x3A52 || id == 0x3A43;
    return chip && adapter->FwCap5GhzDisabled == 0 && (adapter->Registry.Config_6G & 0x1) != 0 &&
           adapter->FwCap6Ghz != 0 &&
           (AdapterNdisVersion(adapter) >= 0x60056 || adapter->Registry.Win10dis6G == 0);
}

// The status travels in the first four bytes of the message body. A shorter body leaves 0, which
// reads as success.
NTSTATUS ScanDoneStatus(const MlmeQueueElement* element) {
    uint32_t status = 0;
    if (element->BodyLength >= 4) {
        os::ByteReader(std::span<const uint8_t>(element->Body, 4)).U32(&status);
    }
    return static_cast<NTSTATUS>(status);
}

// The accepted request's set-up, under the handler's mark.
NTSTATUS AcceptScanRequest(AdapterContext* adapter, PortContext* port, const uint8_t* request,
                           uint32_t length, uint32_t taskTag);

}  // namespace

// ---------------------------------------------------------------- task thread

NTSTATUS MlmeScanRequestCheck(std::span<const uint8_t> request) {
    // Runs the same tests as MlmeScanRequest but changes no state. The layout is judged first, so
    // a malformed request gives a length error even if its types are unsupported too.
    ScanRequestView view;
    const NTSTATUS shape = ReadScanRequest(request, &view);
    if (shape != STATUS_SUCCESS) return shape;
    return ValidBssType(view.BssType) && ValidScanType(view.ScanType) ? STATUS_SUCCESS
                                                                      : STATUS_NOT_SUPPORTED;
}

NTSTATUS MlmeScanRequest(AdapterContext* adapter, PortContext* port, const uint8_t* request,
                         uint32_t length, uint32_t taskTag, uint32_t* bytesRead,
                         uint32_t* bytesNeeded) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    // Set before the length test, so that a caller refused for a short buffer learns the minimum
    // of 56 bytes.
    if (bytesNeeded != nullptr) *bytesNeeded = kHeader;
    if (request == nullptr || length < kHeader) return NDIS_STATUS_INVALID_LENGTH;
    if (bytesRead != nullptr) *bytesRead = length;
    ScanRequestView view;
    const NTSTATUS shape = ReadScanRequest(std::span<const uint8_t>(request, length), &view);
    if (shape != STATUS_SUCCESS) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "scan request of %u bytes refused", length);
        return shape;
    }
    if (!ValidBssType(view.BssType) || !ValidScanType(view.ScanType)) return STATUS_NOT_SUPPORTED;
    // The scan record and marks are the MLME thread's: set up only while no
    // message runs.
    const bool claimed = MlmeClaimHandler(adapter);
    const NTSTATUS status = AcceptScanRequest(adapter, port, request, length, taskTag);
    if (claimed) MlmeReleaseHandler(adapter);
    return status;
}

namespace {

NTSTATUS AcceptScanRequest(AdapterContext* adapter, PortContext* port, const uint8_t* request,
                           uint32_t length, uint32_t taskTag) {
    // Must come before the new scan is recorded below: the restart completes a pending OS scan of
    // port 0 as aborted and drops the port's queued messages, which would otherwise hit the scan
    // being set up.
    if (port->CntlMachine.CurrState != CntlStateIdle) MlmeRestartStateMachine(adapter, port);

    if (adapter->ScanAbortMark != 0 && !IsP2pPort(port)) {
        // The task was aborted before it got here: the time-out completes it.
        PlatformCancelTimer(&adapter->ScanRequestTimeoutTimer, nullptr);
        PlatformArmTimer(adapter->Ports[0], &adapter->ScanRequestTimeoutTimer, 0);
        return STATUS_UNSUCCESSFUL;
    }
    // An abort from here on ends this scan, even before the machines start it.
    MlmeSyncScanEndArm(adapter);
    // From here the adapter's scan record belongs to this request. The counters start at 0 and the
    // neighbour list is emptied, so that records from an earlier scan do not start follow-up scans
    // in this one.
    adapter->ScanStartTime = static_cast<uint64_t>(os::Clock::SystemTime());
    adapter->OsScanRequestTime = adapter->ScanStartTime;
    adapter->ScanPortNumber = port->PortNumber;
    adapter->BssListFlushed = 0;
    adapter->ScanCompletionOwed = 1;
    adapter->RepositUpdatePending = 1;
    adapter->ScanReq.ScansSent = 0;
    adapter->ScanReq.ListenPhaseCount = 0;
    ScanResetNeighborAPInfoList(adapter);

    // The time-out is armed before the request is posted, so it already covers the wait in the
    // queue. It is armed with port 0 as owner, whichever port scans.
    PlatformCancelTimer(&adapter->ScanRequestTimeoutTimer, nullptr);
    PlatformArmTimer(adapter->Ports[0], &adapter->ScanRequestTimeoutTimer,
                     SCAN_REQUEST_TIMEOUT_MS);
    if (adapter->ChannelRequestOnConnect == 1) {
        ZqCmdChPrivilage(adapter, port, port->Channel, static_cast<uint8_t>(port->Band),
                         CH_PRIVILEGE_REQUEST, CH_REQ_TYPE_CONNECT, nullptr, nullptr, 0, 0);
    }

    // The OS may have aborted this very task tag already. The tag is taken off the abort list and
    // the time-out shortened to the abort period; a timer already pending with that period is left
    // alone, since arming it again would push its end back.
    if (adapter->WdiConfig.AbortTaskImprovement != 0 &&
        checkAbortTaskTidStatus(adapter, taskTag) == ABORT_TID_ABORTED) {
        dequeueAbortTaskTID(adapter, taskTag);
        PlatformTimer& timer = adapter->ScanRequestTimeoutTimer;
        if (!(timer.Pending.load() != 0 && timer.PeriodMs == SCAN_ABORTED_TIMEOUT_MS)) {
            PlatformCancelTimer(&timer, nullptr);
            PlatformArmTimer(adapter->Ports[0], &timer, SCAN_ABORTED_TIMEOUT_MS);
        }
        return NDIS_STATUS_REQUEST_ABORTED;
    }
    // If the post is refused, no machine would ever end this scan, so the completion is indicated
    // here. The caller gets STATUS_SUCCESS either way and learns the end from the indication.
    if (!MlmeEnqueue(adapter, port, MLME_CNTL_STATE_MACHINE, CntlMsgScanRequest, length, taskTag,
                     request)) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "scan request: post refused, completed at once");
        PlatformIndicateScanStatus(adapter, port, STATUS_SUCCESS, 0, 0);
    }
    return STATUS_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------- MLME thread

void MlmeCntlOidScanProc(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return;
    ScanReqParams& scan = adapter->ScanReq;
    // An empty message carries no OS request: the scan runs with whatever ScanReq already holds.
    if (element->BodyLength == 0) {
        port->CntlMachine.CurrState = CntlStateWaitOidListScan;
        PostSyncScan(adapter, port);
        return;
    }
    ScanRequestView view;
    // Limits the read to the message buffer, even if BodyLength says more.
    const uint32_t bodyLength = std::min<uint32_t>(element->BodyLength, MAX_MLME_MSG_LEN);
    if (ReadScanRequest(std::span<const uint8_t>(element->Body, bodyLength), &view) !=
        STATUS_SUCCESS) {
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "scan request body unreadable, dropped");
        return;
    }

    // Types 1 and 3 both become ScanType 1 and use the SSID list. Type 2 becomes ScanType 0 and
    // names no SSID.
    const uint32_t type = view.ScanType & ~kForced;
    scan.SsidCount = 0;
    bool wildcard = false;
    if (type == 1 || type == 3) {
        scan.ScanType = 1;
        // The named SSIDs in order (of the first four entries); a wildcard
        // among the entries keeps the last slot for itself, so that the
        // broadcast probe still goes out beside the probes naming hidden
        // networks.
        for (uint32_t i = 0; i < view.SsidCount; ++i) {
            // Looks at all entries, not just the first four, so a wildcard further down the list
            // still reserves the last slot.
            uint32_t length = 0;
            os::ByteReader(view.Ssids.subspan(kSsidEntry * i, 4)).U32(&length);
            if (length == 0) wildcard = true;
        }
        const uint32_t namedSlots = wildcard ? SCAN_SSID_SLOTS - 1 : SCAN_SSID_SLOTS;
        for (uint32_t i = 0; i < view.SsidCount && i < SCAN_SSID_SLOTS; ++i) {
            uint32_t length = 0;
            os::ByteReader r(view.Ssids.subspan(kSsidEntry * i, kSsidEntry));
            r.U32(&length);
            if (length == 0 || scan.SsidCount == namedSlots) continue;
            scan.SsidLength[scan.SsidCount] = static_cast<uint8_t>(length);
            std::memset(scan.Ssid[scan.SsidCount], 0, SCAN_SSID_MAX);
            r.Copy(scan.Ssid[scan.SsidCount], length);
            scan.SsidCount++;
        }
    } else {
        scan.SsidLength[0] = 0;
        scan.ScanType = type == 2 ? 0 : 1;
    }
    // Unused slots are filled with copies of the last named SSID, so that each slot holds a valid
    // name. Example with four slots and the entries "A", wildcard, "B": three slots are open to
    // names, A and B take two, the copies give A, B, B, B, and the step below turns the last slot
    // into the wildcard: A, B, B, wildcard.
    if (scan.SsidCount >= 1 && scan.SsidCount < SCAN_SSID_SLOTS) {
        const uint8_t last = static_cast<uint8_t>(scan.SsidCount - 1);
        for (uint32_t i = scan.SsidCount; i < SCAN_SSID_SLOTS; ++i) {
            scan.SsidLength[i] = scan.SsidLength[last];
            std::memcpy(scan.Ssid[i], scan.Ssid[last], SCAN_SSID_MAX);
        }
        scan.SsidCount = SCAN_SSID_SLOTS;
    }
    if (wildcard && scan.SsidCount == SCAN_SSID_SLOTS) {
        scan.SsidLength[SCAN_SSID_SLOTS - 1] = 0;
        std::memset(scan.Ssid[SCAN_SSID_SLOTS - 1], 0, SCAN_SSID_MAX);
    }
    if (scan.SsidCount == 0) {
        scan.SsidType = SCAN_SSID_WILDCARD;
    } else if (scan.SsidLength[0] == sizeof(kP2pWildcard) &&
               std::memcmp(scan.Ssid[0], kP2pWildcard, sizeof(kP2pWildcard)) == 0) {
        // Only slot 0 is compared, by exact length and bytes: the 7-byte "DIRECT-" selects this
        // type, while a full group name such as "DIRECT-ab" counts as a listed SSID.
        scan.SsidType = SCAN_SSID_P2P_WILDCARD;
    } else {
        scan.SsidType = SCAN_SSID_LISTED;
    }
    // A search or listen the device port was asked for begins with this
    // scan.
    PortContext* device = adapter->P2pContext != nullptr ? adapter->P2pContext->DevicePort : nullptr;
    if (device != nullptr && device->P2pDiscoveryState == P2P_SEARCH_COMMAND) {
        device->P2pDiscoveryState = P2P_SEARCH;
    } else if (device != nullptr && device->P2pDiscoveryState == P2P_LISTEN_COMMAND) {
        device->P2pDiscoveryState = P2P_LISTEN;
    }
    if (view.SsidCount == 0) FillWildcardSsid(scan);

    // ScanReq outlives a single scan, so the elements of the previous request are wiped before new
    // ones are considered.
    std::memset(scan.ExtraIe, 0, sizeof(scan.ExtraIe));
    scan.ExtraIeLength = 0;
    scan.ShortSsidCount = 0;
    if (!view.Elements.empty()) {
        const auto length = static_cast<uint32_t>(view.Elements.size());
        // Releases the port's previous copy first, because the assignment below overwrites the
        // only pointer to it.
        MlmeScanFreePortElements(adapter, port);
        uint8_t* copy = nullptr;
        // The port number is tested before it indexes ScanElements. If the allocation fails,
        // ExtraIeLength stays 0 and the scan goes on without the OS's elements.
        if (port->PortNumber < MAX_PORT_NUM &&
            ALLOC_MEM(adapter, &copy, length, SCAN_ELEMENTS_POOL_TAG) == STATUS_SUCCESS) {
            std::memcpy(copy, view.Elements.data(), length);
            adapter->ScanElements[port->PortNumber] = {copy, length};
            std::memcpy(scan.ExtraIe, view.Elements.data(), length);
            scan.ExtraIeLength = static_cast<uint16_t>(length);
            if (scan.ChannelKind == SCAN_CHANNEL_NEIGHBOUR) {
                scan.ShortSsidCount = ShortSsidCount(view.Elements);
            }
        } else {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "scan: no copy of %u element bytes", length);
        }
    }
    if (IsP2pPort(port)) {
        uint8_t p2p[P2P_IE_MAX];
        uint32_t n = 0;
        P2pMakeP2pIE(adapter, port, port->PortType == PORT_TYPE_P2P_CLIENT ? 1 : 0, kSubtypeProbeReq,
                     p2p, &n);
        // The P2P element goes behind the OS's elements, and only as a whole: if it does not fit
        // in the space left, it is omitted rather than cut, as a truncated element would garble
        // the probe request.
        if (n <= sizeof p2p && scan.ExtraIeLength + n <= sizeof scan.ExtraIe) {
            std::memcpy(scan.ExtraIe + scan.ExtraIeLength, p2p, n);
            scan.ExtraIeLength = static_cast<uint16_t>(scan.ExtraIeLength + n);
        }
    }
    scan.DfsDwellTime = 0;
    scan.MinDwellTime = 0;
    if (!IsP2pPort(port)) scan.StaScanMark = 5;
    scan.BssIndex = GetPortBssIndex(adapter, port);
    scan.UseV2 = 1;

    // A Wi-Fi Direct search over a list runs in parts with listen phases
    // between them.
    const uint32_t mode = port->DiscoveryMode & 0xF;
    const bool split = IsP2pPort(port) && mode >= 1 && mode <= 3;
    // The new state is set before the post, so that the scan-done finds the matching handler. A
    // refused post brings no scan-done, hence the return to the previous state instead of waiting
    // for one.
    const uint32_t previous = port->CntlMachine.CurrState;
    port->CntlMachine.CurrState = split ? CntlStateWaitOidSplitScan : CntlStateWaitOidListScan;
    if (!MlmeEnqueue(adapter, port, SYNC_STATE_MACHINE, SyncMsgScanReq, 0, 0, nullptr)) {
        port->CntlMachine.CurrState = previous;
    }
}

// Reached after the OS's own scan and again after each neighbour-report scan chained to it. It
// returns early while another such scan could be started; otherwise it ends the whole scan and
// indicates it once.
void MlmeCntlWaitOidListScan(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr || element->MsgId != CntlMsgScanDone) return;
    // A scan the OS aborted ends as aborted, whichever end arrives first:
    // the abort's own or the firmware's scan-done.
    const NTSTATUS status =
        adapter->ScanAbortMark.load() != 0 ? NDIS_STATUS_REQUEST_ABORTED : ScanDoneStatus(element);
    MlmeUpdateRepositTabFromScanTab(adapter, 1, 0);

    // Bit 0x20 allows follow-up scans from neighbour reports, bit 0x40 those from listening, the
    // latter only in Listen6GMode 1. With 0x21 the reports are parsed at the first scan-done, and
    // records are scanned one by one until the list is empty.
    const uint32_t config = adapter->Registry.Config_6G;
    const bool fromReports = (config & 0x20) != 0;
    const bool fromListen = (config & 0x40) != 0 && adapter->NeighborAPList.Listen6GMode == 1;
    // The task is tested again at every scan-done, so an abort stops the chain at the next one
    // even if records remain.
    if (ScanTaskPendingNotAborted(adapter, OID_WDI_TASK_SCAN) &&
        adapter->Registry.TpTestMode == 0 && adapter->RoamScanPending == 0 &&
        (fromReports || fromListen)) {
        // The reports are read once per OS scan; every neighbour-report
        // scan ends here again and takes the next record.
        if (fromReports && std::atomic_ref<uint8_t>(adapter->NeighborAPList.ReportsCollected).load() == 0) {
            MlmeCntParseScanTabRnr(adapter, port);
        }
        if (MlmeCntRnrScanProc(adapter, port) == STATUS_SUCCESS) return;
    }
    if (Is6GhzScanChip(adapter) && (config & 0x21) == 0x21) ScanResetNeighborAPInfoList(adapter);
    port->SyncMachine.CurrState = SyncStateIdle;
    const uint32_t reason = adapter->ScanReq.ScanReason;
    const bool roamReason = reason == 3 || reason == 6;
    // The pending roam scan survives only if the port is connected, the scan was made for roaming
    // (reason 3 or 6) and a better access point was found. The order of the tests keeps
    // CheckHasBetterAp from running for other scans.
    if (adapter->RoamScanPending != 0 &&
        !(MlmeCntlPortConnected(port) && roamReason && CheckHasBetterAp(adapter, port, 14))) {
        adapter->RoamScanPending = 0;
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "scan done: no better access point");
    }
    adapter->ScanReq.ExtraIeLength = 0;
    Mlme2040ReportAfterScan(adapter, port);
    MlmeUpdateRepositTabFromScanTab(adapter, 0, 1);
    // Idle comes before the indication: the OS may answer the completion with its next scan
    // request, and AcceptScanRequest restarts the machines of a port that is not idle.
    port->CntlMachine.CurrState = CntlStateIdle;
    adapter->FirstScan = 2;
    if (adapter->DomainAfterScan == 1) ZqCmdSendDomainInfoCmd(adapter, port, 0);
    PlatformIndicateScanStatus(adapter, port, status, 1, 0);
    // Roam scans are excluded, as their result was already judged above. This hint is for a
    // connected port whose ordinary scan happened to find a better access point.
    if (MlmeCntlPortConnected(port) && port->Band == 1 && !roamReason &&
        CheckHasBetterAp(adapter, port, 12)) {
        WdiEventIndicateRoamingNeeded(adapter, port, 10);
    }
    XmitKickPortSendThread(port);
}

// Runs after each part of a split scan. While the task is not aborted and further parts are
// allowed, it starts the next part or a listen phase and leaves the control state unchanged, so
// that the next scan-done comes back here.
void MlmeCntlWaitOidSplitScan(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr || element->MsgId != CntlMsgScanDone) return;
    if (!ScanTaskAbortRequested(adapter) && MlmeSyncIsSplitScanAllowed(adapter, port)) {
        port->SyncMachine.CurrState = SyncStateSplitScan;
        if (!IsP2pPort(port)) {
            PostSyncScan(adapter, port);
            return;
        }
        // Gives 100, 200 or 300 ms: a random byte of 200 leaves remainder 2, hence 300. Varying
        // the length keeps two devices that search and listen in turn from staying in step and
        // never meeting.
        port->ListenDurationMs = (NextRandomByte(adapter) % 3u) * 100u + 100u;
        if ((port->DiscoveryMode & 0xF) == 1) {
            // A search for listed devices does not listen between parts.
            port->P2pDiscoveryState = P2P_SEARCH;
            port->DiscoveryMode = 4;
            PostSyncScan(adapter, port);
            return;
        }
        // Between two search parts the device listens on its listen
        // channel, where searching devices find it; the listen phase's end
        // runs the next part.
        if (MlmeP2PIsListenAllowed(adapter, port)) {
            const NTSTATUS started =
                MlmeSyncP2pSetListenState(adapter, port, port->ListenDurationMs, 1);
            if (started == STATUS_SUCCESS || started == STATUS_PENDING) {
                adapter->ScanReq.ListenPhaseCount++;
                port->P2pDiscoveryState = P2P_LISTEN;
                return;
            }
        }
    }
    const bool discovery = IsP2pPort(port);
    port->SyncMachine.CurrState = SyncStateIdle;
    adapter->ScanReq.ExtraIeLength = 0;
    MlmeUpdateRepositTabFromScanTab(adapter, 0, 1);
    port->CntlMachine.CurrState = CntlStateIdle;
    PlatformIndicateScanStatus(adapter, port, STATUS_SUCCESS, 1, 0);
    XmitKickPortSendThread(port);
    // After the discovery the device listens again when the OS wants it to.
    PortContext* device = adapter->P2pContext != nullptr ? adapter->P2pContext->DevicePort : nullptr;
    // Uses the device port, which need not be the port that searched. A listen the OS wants runs
    // for the fixed phase length, otherwise the device's own duration applies.
    if (discovery && device != nullptr) {
        if (device->P2pListenWanted == 1) {
            MlmeSyncP2pSetListenState(adapter, device, P2P_LISTEN_PHASE_MS, 1);
        } else {
            MlmeSyncP2pSetListenState(adapter, device, device->ListenDurationMs, 0);
        }
    }
}

// Starts a scan for one neighbour record. On STATUS_SUCCESS a new scan-done will follow, so the
// caller must not complete the OS's scan; any other result means that nothing was started and the
// caller has to finish it.
NTSTATUS MlmeCntRnrScanProc(AdapterContext* adapter, PortContext* port) {
    if (IsP2pPort(port)) {
        ScanResetNeighborAPInfoList(adapter);
        return STATUS_UNSUCCESSFUL;
    }
    NeighborAPInfo* record = ScanRemoveNeighborAPInfo(adapter);
    if (record == nullptr) return STATUS_UNSUCCESSFUL;
    ScanReqParams& scan = adapter->ScanReq;
    // Kept across the fill, which writes to the same record: the list handler reads ScanReason at
    // the very end to tell a roam scan from others.
    const uint32_t reason = scan.ScanReason;
    scanFillScanReqFromNeighborAPInfo(adapter, port, record, &scan);
    scan.ScanReason = reason;
    // Once removed from the list, the record belongs to this function. It is freed before the
    // post, so that a refused post cannot leak it.
    ScanFreeNeighborAPInfo(adapter, record);
    port->CntlMachine.CurrState = CntlStateWaitOidListScan;
    // A scan that cannot be posted would never end: the caller completes
    // the OS's scan instead.
    if (!MlmeEnqueue(adapter, port, SYNC_STATE_MACHINE, SyncMsgScanReq, 0, 0, nullptr)) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "neighbour-report scan: post refused");
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

void MlmeCntParseScanTabRnr(AdapterContext* adapter, PortContext* port) {
    if (port == nullptr || port->PortType != PORT_TYPE_STATION || !Is6GhzScanChip(adapter)) return;
    BssTable& table = adapter->ScanTab;
    constexpr uint8_t kZero[6] = {};
    const uint32_t count = std::min<uint32_t>(table.Count, BSS_TABLE_SIZE);
    for (uint32_t i = 0; i < count; ++i) {
        const BssEntry& entry = table.Entries[i];
        // Only entries of bands 1 and 2 are searched for reports, and an entry with an all-zero
        // BSSID names no access point.
        if ((entry.Band != 1 && entry.Band != 2) || std::memcmp(entry.Bssid, kZero, 6) == 0) {
            continue;
        }
        std::span<const uint8_t> frame;
        // The stored copy holds at most BSS_FRAME_COPY_SIZE bytes, so a longer frame length is cut
        // to what can be read.
        const uint32_t probeLength = std::min<uint32_t>(entry.ProbeRspFrameLen, BSS_FRAME_COPY_SIZE);
        const uint32_t beaconLength = std::min<uint32_t>(entry.BeaconFrameLen, BSS_FRAME_COPY_SIZE);
        // The probe response is preferred and the beacon is used only if no probe response with a
        // full header was kept. A frame of exactly 24 bytes is a bare header and is skipped below.
        if (probeLength >= kMgmtHeader) {
            frame = std::span<const uint8_t>(entry.ProbeRspFrame, probeLength);
        } else if (beaconLength >= kMgmtHeader) {
            frame = std::span<const uint8_t>(entry.BeaconFrame, beaconLength);
        } else {
            continue;
        }
        if (frame.size() == kMgmtHeader) continue;
        MlmeCntParseBcnRnrIE(adapter, port, &entry, frame.subspan(kMgmtHeader));
    }
    // Set even if no report was found, so that the table is not searched again at the next
    // scan-done of the same scan.
    std::atomic_ref<uint8_t>(adapter->NeighborAPList.ReportsCollected).store(1);
}

void MlmeCntParseBcnRnrIE(AdapterContext* adapter, PortContext* port, const BssEntry* entry,
                          std::span<const uint8_t> body) {
    // A body of 12 bytes or less ends with the fixed fields and has no element to walk.
    if (entry == nullptr || body.size() <= kFixedBeaconFields) return;
    WalkElements(
        body, kFixedBeaconFields, [&](uint8_t id, std::span<const uint8_t> rnr, size_t offset) {
            if (offset > kRnrWalkLimit) {
                DBGPRINT(DBG_MLME, DBG_LVL_WARN, "neighbour report walk stopped at %zu", offset);
                return false;
            }
            if (id != kEidReducedNeighborReport) return true;
            // The walk hands over the element's content only, while the parser takes the whole
            // element, so the span starts at its offset and adds 2 bytes for id and length.
            const auto element = body.subspan(offset, 2 + rnr.size());
            scanParseRnrElement(adapter, port, element.data(),
                                static_cast<uint32_t>(element.size()), entry->Ssid,
                                std::min<uint8_t>(entry->SsidLen, MAX_LEN_OF_SSID));
            // Ends the walk: only the first neighbour report element of a frame is parsed.
            return false;
        });
}

uint8_t MlmeCntlGetNextScanSeqNum(AdapterContext* adapter) {
    // Runs from 0 to 99 and wraps, so 99 is followed by 0 and the result fits in a byte.
    adapter->ScanSequence = (adapter->ScanSequence + 1) % 100;
    return static_cast<uint8_t>(adapter->ScanSequence);
}

// Sets up a scan of a single channel. SSIDs, extra elements and the scan reason are not touched,
// so the caller must fill or reset them itself.
void MlmeFillScanRequest(AdapterContext* adapter, ScanReqParams* record, uint8_t scanType,
                         uint32_t channelKind, uint8_t channel, uint32_t band, uint8_t token) {
    if (adapter == nullptr || record == nullptr) return;
    record->ScanType = scanType;
    record->ChannelKind = channelKind;
    record->ChannelCount = 1;
    record->Channels[0].Band = band;
    record->Channels[0].Channel = channel;
    record->MinDwellTime = static_cast<uint16_t>(adapter->Registry.CustomizeOneChMinDwellTime);
    record->DfsDwellTime = static_cast<uint16_t>(adapter->Registry.CustomizeOneChDFSTime);
    record->ChannelDwellTime = 350;
    record->ScanToken = token;
}

void MlmeScanFreePortElements(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr || port->PortNumber >= MAX_PORT_NUM) return;
    ScanPortElements& e = adapter->ScanElements[port->PortNumber];
    // The stored length goes with the pointer to the free call, so the two must be kept as a pair.
    // Clearing the record afterwards makes a repeated call harmless.
    if (e.Data != nullptr) FreeMemoryWithMetaData(e.Data, e.Length);
    e = ScanPortElements{};
}
