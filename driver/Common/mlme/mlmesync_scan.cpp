// The synchronisation machine's table, the scan start, the scan end and
// the scan time-out.
#include "driver/Common/mlme/mlmesync_scan.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/common.h"
#include "driver/Common/he/he.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlme_machines.h"
#include "driver/Common/mlme/mlme_reposit.h"
#include "driver/Common/mlme/mlmesync_beacon.h"
#include "driver/Common/mlme/mlmesync_join.h"
#include "driver/Common/mlme/mlmesync_joinbeacon.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/mlme/mlmesync_probe.h"
#include "driver/Common/mlme/mlmesync_peerbeacon.h"
#include "driver/Common/mlme/mlmesync_scanbeacon.h"
#include "driver/Common/zqcmd_scan.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommon_ctrl.h"
#include "os/wdi/oids.h"

namespace {

// RadioOff tests this bit together with AF_RADIO_OFF, so either one set refuses a scan even when
// the radio switches read on.
constexpr uint32_t kAdapterScanBlocked = 0x400000;
// The extended capabilities are 12 bytes long, so starting below 582 they end at 593 at most,
// inside the 600-byte field.
constexpr uint32_t kExtCapLimit = 582;
constexpr uint32_t kMboElementLength = 9;
constexpr uint16_t kRoamChannelDwell = 350;
constexpr uint16_t kOneChannelDwell = 350;
// Stands in when the port has no current quota, so the value put back at the scan end is never 0.
constexpr uint32_t kDefaultQuotaUs = 60000;
constexpr uint32_t kScanQuotaUs = 25000;
// Any single bit of this mask is enough for the reset action to send the machine back to idle.
constexpr uint32_t kResetStateFlags = 0x40000182;

// A range test: it relies on the P2P port types being numbered in one run from device to client. A
// new type numbered in between would count as P2P as well.
bool IsP2pPort(const PortContext* port) {
    return port->PortType >= PORT_TYPE_P2P_DEVICE && port->PortType <= PORT_TYPE_P2P_CLIENT;
}
bool Connected(const PortContext* port) {
    return (port->PortFlags.load() & PORT_FLAG_CONNECTED) != 0;
}

// The table action for messages that are accepted but not acted on: the state stays as it is and
// the sender gets no answer from here.
void Trace(AdapterContext*, MlmeQueueElement* element) {
    DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "sync: message %u ignored in this state",
             element != nullptr ? element->MsgId : 0);
}

bool RadioOff(const AdapterContext* adapter) {
    return (adapter->AdapterFlags.load() & (kAdapterScanBlocked | AF_RADIO_OFF)) != 0 ||
           adapter->Radio.Software == 0 || adapter->Radio.Hardware == 0 || adapter->RadioOn == 0;
}

// The chips and settings under which the adapter uses 6 GHz.
bool Adapter6gEnabled(const AdapterContext* adapter) {
    const uint16_t id = adapter->PciDeviceId;
    const bool chip = id == PCI_DEVICE_ID_OSPREY || id == PCI_DEVICE_ID_OSPREY_B ||
                      id == PCI_DEVICE_ID_HERON || id == PCI_DEVICE_ID_HERON_B ||
                      id == PCI_DEVICE_ID_WREN;
    // Only bit 0 of Config_6G counts: a value of 2 leaves 6 GHz off, 3 turns it on. The firmware
    // capability and the chip must agree as well.
    return chip && adapter->SingleBand == 0 && (adapter->Registry.Config_6G & 1) != 0 &&
           adapter->FwCap6Ghz != 0 && adapter->Registry.Win10dis6G == 0;
}

// Appends one built element to the request's extra elements when it fits
// whole; returns false (nothing written) otherwise.
bool AppendIfFits(ScanReqParams& req, std::span<const uint8_t> element) {
    // The size is checked before anything is copied, so the field never ends in a cut element.
    // With 588 bytes used a 12-byte element just fits (600); with 589 it is left out. The callers
    // ignore the result, so an element without room is simply missing from the scan.
    if (element.empty() || req.ExtraIeLength + element.size() > SCAN_EXTRA_IE_MAX) return false;
    std::memcpy(req.ExtraIe + req.ExtraIeLength, element.data(), element.size());
    req.ExtraIeLength = static_cast<uint16_t>(req.ExtraIeLength + element.size());
    return true;
}

// Adds the driver's own elements behind those already in the request and remembers where they
// begin and end. If the request had 40 bytes and the driver brought it to 61, the same record
// coming back with length 61 is cut to 40 first and filled again. Station ports only; a passive
// scan gets just the extended capabilities.
void AppendExtraElements(AdapterContext* adapter, PortContext* port, ScanReqParams& req) {
    // The same record sent again (the full scan after the reboot scan, a
    // restart during a scan) gets the elements once, not once more.
    if (req.ExtraIeLength == adapter->ScanOwnIeEnd) req.ExtraIeLength = adapter->ScanOwnIeStart;
    adapter->ScanOwnIeStart = req.ExtraIeLength;
    // One scratch buffer serves all the builders. It must hold the largest MBO-OCE element,
    // MBO_OCE_IE_MAX = 9 + 6 * 41 = 255 bytes.
    uint8_t element[256];
    uint32_t length = 0;
    if (port->PortType == PORT_TYPE_STATION) {
        if (req.ExtraIeLength < kExtCapLimit) {
            MlmeBuildScanExtCapIE(port, std::span<uint8_t, SCAN_EXT_CAP_IE_LENGTH>(element, SCAN_EXT_CAP_IE_LENGTH), &length);
            AppendIfFits(req, {element, length});
        }
        // The 9 bytes are only the element's base length; a channel report makes it longer, so
        // AppendIfFits still decides on the real length.
        if (req.ScanType == SCAN_TYPE_ACTIVE &&
            req.ExtraIeLength + kMboElementLength < SCAN_EXTRA_IE_MAX) {
            MboMakeMBOOceIE(adapter, port, MBO_FRAME_SCAN, element, &length);
            AppendIfFits(req, {element, length});
        }
    }
    if (port->HeEnable != 0 && Adapter6gEnabled(adapter) && port->PortType == PORT_TYPE_STATION &&
        req.ScanType == SCAN_TYPE_ACTIVE) {
        // Each HE element only when it fits whole in the field.
        length = 0;
        HeBuildCapIE(adapter, port, element, &length);
        AppendIfFits(req, {element, length});
        // Cleared so that a builder that leaves the length alone gives an empty element, which
        // AppendIfFits refuses, and not the previous element's length.
        length = 0;
        HeBuild6gBandCapIE(adapter, port, element, &length);
        AppendIfFits(req, {element, length});
    }
    adapter->ScanOwnIeEnd = req.ExtraIeLength;
}

uint8_t NextScanToken(AdapterContext* adapter) {
    return MlmeCntlGetNextScanSeqNum(adapter);
}

// Decides whether a short scan of the last connected channel goes before the full one. It needs a
// remembered channel (0 means none) that is still in the channel list, a request for all channels
// and retries left. The phase must be below REBOOT_SCAN_ONE_CHANNEL_SENT, which SendRebootScan
// sets, so the request after it takes the ordinary way.
bool RebootScanWanted(AdapterContext* adapter, PortContext* port, const ScanReqParams& req) {
    const uint8_t channel = adapter->Defaults.LastChannel;
    if (adapter->Registry.RebootScanEnhancement == 0 || IsP2pPort(port) || channel == 0) return false;
    const uint32_t mode = adapter->Defaults.LastBand == RLM_BAND_6G ? 0 : 1;
    return ChannelInListLookup(adapter, channel, mode) && req.ChannelKind == SCAN_CHANNEL_ALL &&
           adapter->RebootScanRetryCount < adapter->Registry.RebootScanRetryThreshold &&
           adapter->RebootScanPhase < REBOOT_SCAN_ONE_CHANNEL_SENT;
}

// Works on a copy, so the dwell times, channel list and scan type set here never reach the
// adapter's record. The copy keeps the token and the extra elements of the original. It takes well
// over 1500 bytes of stack, which matters if this is called from deeper code.
NTSTATUS SendRebootScan(AdapterContext* adapter, const ScanReqParams& req) {
    // The one-channel scan on the channel of the last connection; the
    // adapter's record stays for the full scan that follows.
    ScanReqParams oneChannel = req;
    ScanReqParams* one = &oneChannel;
    const uint8_t band = adapter->Defaults.LastBand;
    one->ScanType = band == RLM_BAND_6G ? SCAN_TYPE_PASSIVE : SCAN_TYPE_ACTIVE;
    one->ChannelKind = SCAN_CHANNEL_LISTED;
    one->ChannelCount = 1;
    one->Channels[0] = ScanChannel{band, adapter->Defaults.LastChannel};
    // Drops a split window copied from the full request; a count of 0 means every listed channel,
    // here the one entry.
    one->SplitStart = 0;
    one->SplitCount = 0;
    one->MinDwellTime = static_cast<uint16_t>(adapter->Registry.CustomizeOneChMinDwellTime);
    one->DfsDwellTime = static_cast<uint16_t>(adapter->Registry.CustomizeOneChDFSTime);
    one->ChannelDwellTime = kOneChannelDwell;
    // Advanced before the send, so RebootScanWanted refuses a second one-channel scan until the
    // phase is lowered again.
    adapter->RebootScanPhase = REBOOT_SCAN_ONE_CHANNEL_SENT;
    return ZqCmdSendScanReqMsgV2(adapter, one);
}

// Picks the command format and the dwell times. The order of the tests matters: the first format
// takes the request as it is, then come roaming, the reboot scan and the first full scan, and only
// then the choice between connected and unconnected times.
NTSTATUS SendScan(AdapterContext* adapter, PortContext* port, ScanReqParams& req) {
    const auto& reg = adapter->Registry;
    if (req.UseV2 == 0) return ZqCmdSendScanReqMsg(adapter, &req);
    const bool roaming = req.ScanReason == 3 || req.ScanReason == 4 || req.ScanReason == 6;
    // Only a list of 1 to 39 channels gets the roaming times. A roaming request with 40 listed
    // channels falls through to the last branch below and is sent with the unassociated times.
    if (roaming && req.ChannelKind == SCAN_CHANNEL_LISTED && req.ChannelCount >= 1 &&
        req.ChannelCount <= 39) {
        req.MinDwellTime = static_cast<uint16_t>(reg.CustomizeRoamMinDwellTime);
        req.DfsDwellTime = static_cast<uint16_t>(reg.CustomizeRoamDFSTime);
        req.ChannelDwellTime = kRoamChannelDwell;
        req.SsidType = SCAN_SSID_ROAMING;
        ZqCmdSendDomainInfoCmd(adapter, port, 1);
        return ZqCmdSendScanReqMsgV2(adapter, &req);
    }
    if (RebootScanWanted(adapter, port, req)) return SendRebootScan(adapter, req);
    // Tested before the connection state, so the first scan uses its own times even on a connected
    // port.
    if (adapter->FirstScan == 1 &&
        (req.ChannelKind == SCAN_CHANNEL_ALL || req.ChannelKind == SCAN_CHANNEL_NEIGHBOUR)) {
        req.MinDwellTime = static_cast<uint16_t>(reg.CustomizeMinDwellTime);
        req.DfsDwellTime = static_cast<uint16_t>(reg.CustomizeDFSTime);
        ZqCmdSendDomainInfoCmd(adapter, port, 1);
    } else if (Connected(port) && (req.ScanReason == 1 || req.ScanReason == 2)) {
        req.MinDwellTime = static_cast<uint16_t>(reg.CustomizeInfraOnMinDwellTime);
        req.DfsDwellTime = static_cast<uint16_t>(reg.CustomizeInfraOnDFSTime);
    } else {
        req.MinDwellTime = static_cast<uint16_t>(reg.CustomizeUnAssocMinDwellTime);
        req.DfsDwellTime = static_cast<uint16_t>(reg.CustomizeUnAssocDFSTime);
    }
    // Saved before the quota is cut, because MlmeSyncScanComplete sends this value back to the
    // firmware. A current quota of 0 is saved as 60000.
    port->SavedMccQuotaUs = port->CurrentMccQuotaUs != 0 ? port->CurrentMccQuotaUs : kDefaultQuotaUs;
    // A connected station gives up part of its stay time, down to 25000 us, while the scan runs.
    // The cut comes before the send, so a failed send also has to reach MlmeSyncScanComplete to
    // undo it.
    if (port->PortType == PORT_TYPE_STATION && Connected(port) && req.ScanReason != 0) {
        ZQCmdUpdateStayTime(adapter, port, kScanQuotaUs);
    }
    return ZqCmdSendScanReqMsgV2(adapter, &req);
}

}  // namespace

// ---------------------------------------------------------------- machine

void MlmeSyncStateMachineInit(AdapterContext*, StateMachine* machine, StateMachineFunc* table) {
    if (machine == nullptr || table == nullptr) return;
    // 5 states by 11 messages, numbered from 0: SyncMsgReset (10) is the last column, so a message
    // with a higher number needs a larger count here. Pairs not set below stay with Drop.
    StateTableInit(machine, table, 5, 11, Drop, SyncStateIdle, 0);
    StateTableSetAction(machine, SyncStateIdle, SyncMsgScanReq, MlmeSyncScanReqAction);
    StateTableSetAction(machine, SyncStateIdle, SyncMsgPeerProbeReq,
                        MlmeSyncPeerProbeReqAction);
    StateTableSetAction(machine, SyncStateIdle, SyncMsgJoinReq, MlmeSyncJoinReqAction);
    StateTableSetAction(machine, SyncStateIdle, SyncMsgJoinGranted, MlmeSyncJoinGrantedAction);
    StateTableSetAction(machine, SyncStateIdle, SyncMsgPeerBeacon, MlmeSyncPeerBeacon);
    StateTableSetAction(machine, SyncStateIdle, SyncMsgPeerProbeRsp, MlmeSyncPeerBeacon);
    StateTableSetAction(machine, SyncStateJoin, SyncMsgPeerBeacon,
                        MlmeSyncPeerBeaconAtJoinAction);
    StateTableSetAction(machine, SyncStateJoin, SyncMsgPeerProbeRsp,
                        MlmeSyncPeerBeaconAtJoinAction);
    // A join is not interrupted by a scan request; in the idle, scan and split-scan states the
    // same request runs the whole scan start.
    StateTableSetAction(machine, SyncStateJoin, SyncMsgScanReq, Trace);
    StateTableSetAction(machine, SyncStateJoin, SyncMsgJoinReq, Trace);
    StateTableSetAction(machine, SyncStateJoin, SyncMsgStartReq,
                        MlmeSyncInvalidStateWhenStart);
    // The beacon time-out acts in the join state only, so one that arrives after the join has
    // ended changes nothing.
    StateTableSetAction(machine, SyncStateJoin, SyncMsgBeaconTimeout,
                        MlmeSyncBeaconTimeoutAction);
    StateTableSetAction(machine, SyncStateScan, SyncMsgScanReq, MlmeSyncScanReqAction);
    StateTableSetAction(machine, SyncStateScan, SyncMsgJoinReq, Trace);
    StateTableSetAction(machine, SyncStateScan, SyncMsgStartReq,
                        MlmeSyncInvalidStateWhenStart);
    StateTableSetAction(machine, SyncStateScan, SyncMsgPeerBeacon,
                        MlmeSyncPeerBeaconAtScanAction);
    StateTableSetAction(machine, SyncStateScan, SyncMsgPeerProbeRsp,
                        MlmeSyncPeerBeaconAtScanAction);
    StateTableSetAction(machine, SyncStateScan, 6, Trace);
    StateTableSetAction(machine, SyncStateScan, SyncMsgReset, MlmeSyncResetAction);
    StateTableSetAction(machine, SyncStateSplitScan, SyncMsgScanReq, MlmeSyncScanReqAction);
    StateTableSetAction(machine, SyncStateSplitScan, SyncMsgPeerProbeReq,
                        MlmeSyncPeerProbeReqAction);
}

// Runs a scan request from the running mark to the new machine state. The elements and the channel
// choice go into the adapter's shared record first, then the command is sent; the scan table and
// the state change only once the send has succeeded. Each refusal goes through
// MlmeSyncScanStartFailed, so connection control is not left waiting.
void MlmeSyncScanReqAction(AdapterContext* adapter, MlmeQueueElement* element) {
    SetAdapterFlagWithCaller(adapter, AF_SCAN_RUNNING, __func__);
    // Every way out of here ends in one scan end: the firmware's, a refusal's
    // or the time-out's.
    MlmeSyncScanEndArm(adapter);
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) {
        // Without a port the scan cannot be ended at once, so even a scan the driver started goes
        // to the time-out on port 0.
        MlmeSyncScanStartFailed(adapter, nullptr);
        return;
    }
    if (RadioOff(adapter)) {
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "scan refused: radio off");
        MlmeSyncScanStartFailed(adapter, port);
        return;
    }
    ScanReqParams& req = adapter->ScanReq;
    // A request without a body keeps the message saved earlier, and a longer body is cut to
    // SCAN_SAVED_MSG_LENGTH (156) bytes.
    if (element->BodyLength != 0) {
        std::memcpy(adapter->SavedScanReqMsg, element->Body,
                    std::min<uint32_t>(element->BodyLength, SCAN_SAVED_MSG_LENGTH));
    }
    AppendExtraElements(adapter, port, req);
    // Phase 4 fixes the channel kind by itself; in the other phases the split-scan decision
    // chooses the channels.
    if (port->SplitScanPhase == 4) {
        req.ChannelKind = SCAN_CHANNEL_SPLIT_P2P;
    } else {
        MlmeSyncDecideSplitScanChList(adapter, port);
    }
    req.ScanToken = NextScanToken(adapter);
    // MlmeSyncScanTimedOut finds the scanning port again through this number.
    adapter->ScanPortNumber = port->PortNumber;
    adapter->ScanStartTime = static_cast<uint64_t>(os::Clock::SystemTime());
    PlatformCancelTimer(&port->BeaconTimer, nullptr);
    // Looked at just before the send, to catch an abort that came in during the preparation. P2P
    // scans go ahead despite the mark.
    if (adapter->ScanAbortMark.load() != 0 && !IsP2pPort(port)) {
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "scan refused: the OS aborted it");
        MlmeSyncScanStartFailed(adapter, port);
        return;
    }
    // Taken before the state changes below: it tells a follow-up scan from one that starts out of
    // idle.
    const uint32_t stateBefore = port->SyncMachine.CurrState;
    if (SendScan(adapter, port, req) != STATUS_SUCCESS) {
        MlmeSyncScanStartFailed(adapter, port);
        return;
    }
    // Counted in the adapter's record even when the copy of the reboot scan was sent. The counter
    // is 8 bits wide and wraps to 0 after 255.
    req.ScansSent = static_cast<uint8_t>(req.ScansSent + 1);
    // The old results are cleared for a new scan, but a neighbour-report scan that follows a
    // running one keeps them, since it adds to that scan. From idle the same request does clear
    // the table. P2P scans leave it alone.
    if (!IsP2pPort(port) && !(stateBefore != SyncStateIdle && IsRnrScanreq(adapter, port))) {
        // The once-a-second checks read the table under the repository lock;
        // a scan that cannot take it starts on the entries of the last one.
        if (MlmeRepositLock(adapter)) {
            MlmeBssTableInit(&adapter->ScanTab);
            MlmeRepositUnlock(adapter);
        } else {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "scan request: repository busy, table kept");
        }
    }
    // When connection control waits for this scan in order to connect, the machine goes to the
    // join state. Beacons then reach the join handlers, and further scan requests are only traced.
    port->SyncMachine.CurrState = port->CntlMachine.CurrState == CntlStateWaitScanForConnect
                                      ? SyncStateJoin
                                      : SyncStateScan;
}

void MlmeSyncScanStartFailed(AdapterContext* adapter, PortContext* port) {
    const uint32_t flags = adapter->AdapterFlags.load();
    if ((flags & AF_OS_SCAN_PENDING) == 0 && port != nullptr) {
        // The time-out acts for OS scans only: a scan the driver started
        // itself ends here, or connection control would wait for it forever.
        ClearAdapterFlagWithCaller(adapter, AF_SCAN_RUNNING, __func__);
        MlmeSyncScanComplete(adapter, port, STATUS_UNSUCCESSFUL);
        return;
    }
    PortContext* owner = adapter->Ports[0];
    if (owner == nullptr) return;
    // Cancelled first so that the 40 ms count from now, whatever period was armed before. The
    // running mark stays set on this path, so the time-out also queues a scan abort.
    PlatformCancelTimer(&adapter->ScanRequestTimeoutTimer, nullptr);
    PlatformArmTimer(owner, &adapter->ScanRequestTimeoutTimer, SCAN_START_FAIL_TIMEOUT_MS);
}

// Opens the end of a new scan. Without this the claim left by the previous scan would make
// MlmeSyncScanComplete throw away every end of the new one, and connection control would never
// hear of it.
void MlmeSyncScanEndArm(AdapterContext* adapter) {
    NdisAcquireSpinLock(&adapter->ScanLock);
    adapter->ScanEndClaimed = 0;
    NdisReleaseSpinLock(&adapter->ScanLock);
}

void MlmeSyncScanComplete(AdapterContext* adapter, PortContext* port, NTSTATUS status) {
    // Comes before the claim, so a call without a port does not use up the one end the scan has.
    if (adapter == nullptr || port == nullptr) return;
    // The firmware's scan-done (event path), the OS's abort (request
    // thread), a reset and the time-out (timer) may end the same scan at
    // once: the first claims the end and the rest find it taken, so the
    // restore below runs once and connection control hears of the end once.
    NdisAcquireSpinLock(&adapter->ScanLock);
    const bool taken = adapter->ScanEndClaimed != 0;
    adapter->ScanEndClaimed = 1;
    NdisReleaseSpinLock(&adapter->ScanLock);
    if (taken) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "scan end 0x%08x: already ended",
                 static_cast<uint32_t>(status));
        return;
    }
    if ((adapter->Registry.CertReg & 1) != 0 && !IsP2pPort(port) && port->ScanExtraIe != nullptr) {
        FreeMemoryWithMetaData(port->ScanExtraIe, port->ScanExtraIeLength);
        port->ScanExtraIe = nullptr;
        port->ScanExtraIeLength = 0;
    }
    // Judged by the connection as it is now: a station that lost its access point during the scan
    // gets no quota restored.
    if (port->PortType == PORT_TYPE_STATION && Connected(port)) {
        ZQCmdUpdateStayTime(adapter, port, port->SavedMccQuotaUs);
    }
    // No element length reaches 0xFFFF (the field holds 600), so the next request is not taken for
    // a repeat and its elements are not cut.
    adapter->ScanOwnIeEnd = 0xFFFF;
    const uint32_t body = static_cast<uint32_t>(status);
    MlmeEnqueue(adapter, port, MLME_CNTL_STATE_MACHINE, CntlMsgScanDone, sizeof(body), 0, &body);
}

// Answers a start request that arrives during a join or a scan: the machine goes idle, connection
// control gets 83 as the start result, and the running mark is taken off a scan that was under
// way.
void MlmeSyncInvalidStateWhenStart(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return;
    port->SyncMachine.CurrState = SyncStateIdle;
    const uint16_t status = 83;
    MlmeEnqueue(adapter, port, MLME_CNTL_STATE_MACHINE, CntlMsgStartResult, sizeof(status), 0,
                &status);
    if ((adapter->AdapterFlags.load() & AF_SCAN_RUNNING) != 0) {
        ClearAdapterFlagWithCaller(adapter, AF_SCAN_RUNNING, __func__);
    }
}

void MlmeSyncBeaconTimeoutAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return;
    // Idle is set before the result is posted, so a new join request sent in answer finds the idle
    // row and not the join row, which would only trace it.
    port->SyncMachine.CurrState = SyncStateIdle;
    const uint16_t status = 16;
    MlmeEnqueue(adapter, port, MLME_CNTL_STATE_MACHINE, CntlMsgJoinResult, sizeof(status), 0,
                &status);
}

// Set in the table for the scan state only. With none of the mask's bits set the machine stays in
// that state.
void MlmeSyncResetAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return;
    if ((adapter->AdapterFlags.load() & kResetStateFlags) != 0) {
        port->SyncMachine.CurrState = SyncStateIdle;
    }
}

void MlmeSyncScanRequestTimeoutTimerCallback(void*, PortContext* owner, PlatformTimer*, void*) {
    if (owner == nullptr || owner->Adapter == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "scan time-out without a port");
        return;
    }
    AdapterContext* adapter = owner->Adapter;
    const uint32_t flags = adapter->AdapterFlags.load();
    // Nothing is posted for scans the driver started itself, nor once the adapter is halting or
    // gone.
    if ((flags & AF_OS_SCAN_PENDING) == 0 || (flags & (AF_HALTING | AF_SURPRISE_REMOVED)) != 0) {
        return;
    }
    // The end sets a port's connection-control state, which only the MLME
    // thread may change: an action there may be working on it right now.
    if (!MlmeEnqueue(adapter, owner, MLME_CNTL_STATE_MACHINE, CntlMsgScanTimedOut, 0, 0,
                     nullptr)) {
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "scan time-out: not posted");
    }
}

void MlmeSyncScanTimedOut(AdapterContext* adapter, PortContext* owner) {
    if (adapter == nullptr || owner == nullptr) return;
    // Checked again: the scan may have ended while the message waited.
    const uint32_t flags = adapter->AdapterFlags.load();
    if ((flags & AF_OS_SCAN_PENDING) == 0 || (flags & (AF_HALTING | AF_SURPRISE_REMOVED)) != 0) {
        return;
    }
    adapter->ScanDoneReceived.store(0);
    if ((flags & AF_SCAN_RUNNING) != 0) {
        ZQEnqueueInternalCmd(adapter, owner, INTERNAL_CMD_SCAN_ABORT, nullptr, 0);
    }
    // The number is checked against the array size; a null port here makes MlmeSyncScanComplete
    // return without doing anything.
    PortContext* port =
        adapter->ScanPortNumber < MAX_PORT_NUM ? adapter->Ports[adapter->ScanPortNumber] : nullptr;
    // The task is copied under its lock once, and both tests below use the copy, so they cannot
    // see two different tasks.
    NdisAcquireSpinLock(&adapter->TaskLock);
    const uint32_t task = adapter->TaskCb.CurrentTaskOid;
    NdisReleaseSpinLock(&adapter->TaskLock);
    if (task == OID_WDI_TASK_P2P_DISCOVER) {
        // Discovery always ends on the P2P device port, even if the last scan was started from
        // another port.
        port = GetPortByType(adapter, PORT_TYPE_P2P_DEVICE);
        if (port == nullptr) {
            DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "scan time-out: no discovery port");
            return;
        }
        adapter->TaskCb.CompletionSent[WDI_COMPLETION_SLOT_P2P_DISCOVER].store(0);
        SetAdapterFlagWithCaller(adapter, AF_OS_SCAN_PENDING, __func__);
        if (port->PortType != PORT_TYPE_STATION) {
            port->CntlMachine.CurrState = CntlStateWaitOidListScan;
        }
    } else if (task == OID_WDI_TASK_SCAN && port != nullptr &&
               port->PortType == PORT_TYPE_STATION) {
        // Set before the scan end is posted, so that connection control handles CntlMsgScanDone in
        // the state that waits for the OS's list scan.
        port->CntlMachine.CurrState = CntlStateWaitOidListScan;
    }
    // Reported as success: the OS gets the results collected so far. If another path has already
    // claimed the end, this call does nothing.
    MlmeSyncScanComplete(adapter, port, STATUS_SUCCESS);
}

// The low four bits of StreamConfig give the number of chains; other counts than 1 to 3 return 0.
// Chains reading 0 are left out of the average, so -60 and 0 give -60 and not -30. The division
// cuts toward zero: -40 and -51 sum to -91 and give -45. A result of -127 is also returned as 0,
// no value.
int8_t RxChainRssiAverage(AdapterContext* adapter, int8_t rssi0, int8_t rssi1, int8_t rssi2) {
    const uint32_t chains = adapter->StreamConfig & 0xF;
    if (chains == 1) return (rssi0 == 0 || rssi0 == -127) ? 0 : rssi0;
    if (chains != 2 && chains != 3) return 0;
    const int8_t values[3] = {rssi0, rssi1, rssi2};
    int sum = 0;
    int count = 0;
    for (uint32_t i = 0; i < chains; ++i) {
        if (values[i] == 0) continue;
        sum += values[i];
        ++count;
    }
    if (count == 0) return 0;
    const int average = sum / count;
    return average == -127 ? 0 : static_cast<int8_t>(average);
}

// Tells a scan aimed at BSSIDs with known channels. It reads the adapter's current request, not
// one passed in, so the answer changes as soon as that record is refilled.
bool IsRnrScanreq(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr || port->PortType != PORT_TYPE_STATION) return false;
    const ScanReqParams& req = adapter->ScanReq;
    if (req.BssidCount == 0 || req.ChannelCount == 0) return false;
    // Goes over all four slots regardless of BssidCount; one channel other than 0 is enough.
    for (uint8_t channel : req.BssidChannel) {
        if (channel != 0) return true;
    }
    return false;
}
