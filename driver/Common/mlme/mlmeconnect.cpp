// Connection control: the machine's dispatch by state, the reset handshake
// and the restart of a port's machines; the connect request on the OS's
// task thread and, on the MLME thread, the candidate table, the first
// candidate and the cipher choice for each one tried.
#include "driver/Common/mlme/mlmeconnect.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlme_candidate.h"
#include "driver/Common/mlme/mlme_reposit.h"
#include "driver/Common/mlme/mlme_roam.h"
#include "driver/Common/mlme/mlmeconnect_steps.h"
#include "driver/Common/mlme/mlmeconnect_scan.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_bss.h"
#include "driver/Common/zqcmd_scan.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/wdi/ndiswdi_scan.h"
#include "driver/platform/wdi/wdievent_platform.h"
#include "driver/platform/wdi/wdievent.h"
#include "os/kernel/clock.h"

namespace {

const uint32_t kSortPoolTag = os::PoolTag("06ZQ");
// Dropped by MlmeRestartStateMachine, and only when it restarts port 0 or a P2P client; a restart
// of another port leaves both bits as they are.
constexpr uint32_t kFlagsClearedAtRestart = 0x2000 | 0x8000;
// While this adapter flag is set, a disassociation result in CntlStateWaitLinkDown still returns
// the control machine to idle, but the link's teardown is skipped.
constexpr uint32_t kFlagNoLinkDown = 0x40000000;
constexpr uint32_t kAssocMsgDisassocReq = 2;
constexpr uint16_t kReasonLeaving = 3;
constexpr uint32_t kPortFlagLinkConfigured = 0x80;
constexpr uint16_t kApRole = 1;
constexpr int64_t kTicksPerSecond = os::Clock::kTicksPerSecond;

bool IsP2pClient(const PortContext* port) { return port->PortType == PORT_TYPE_P2P_CLIENT; }

// The saved length becomes the maximum, not zero, so the length cannot tell whether a name is
// saved. UseSavedSsid decides that: at 0, MlmeCntlOidConnectProc takes the name from the port's
// DesiredSsidRecord.
void ClearSavedSsid(ConnectAttempt& attempt) {
    attempt.SavedSsidLen = MAX_LEN_OF_SSID;
    std::memset(attempt.SavedSsid, 0, sizeof(attempt.SavedSsid));
    attempt.UseSavedSsid = 0;
}

// Aborts a running firmware scan and clears its mark.
void AbortRunningScan(AdapterContext* adapter, PortContext* port) {
    ScanResetNeighborAPInfoList(adapter);
    ZqCmdSendAbortScan(adapter, port);
    ClearAdapterFlagLocked(adapter, AF_SCAN_RUNNING, __func__);
}

// MlmeConnectRequest zeroes ConnectionReported, so an attempt is announced to the OS as a new
// connection until that mark is set; from then on further attempts on the same request are
// announced as roaming.
void ReportAttemptStart(AdapterContext* adapter, PortContext* port) {
    ConnectAttempt& attempt = adapter->ConnectAttempt;
    if (attempt.ConnectionReported != 0) {
        PlatformIndicateRoamingStart(port);
    } else {
        PlatformIndicateConnectionStart(adapter, port, adapter->DesiredBssType, nullptr,
                                        &port->DesiredSsidRecord, attempt.DesiredSsidLen, 1);
    }
}

// The caller lends the spare entry, which keeps a whole BssEntry off the stack and loses its
// former content. The entries are moved as raw bytes, so BssEntry has to stay trivially copyable.
void SwapEntries(BssEntry* a, BssEntry* b, BssEntry* spare) {
    std::memcpy(spare, a, sizeof(BssEntry));
    std::memcpy(a, b, sizeof(BssEntry));
    std::memcpy(b, spare, sizeof(BssEntry));
}

}  // namespace

// ---------------------------------------------------------------- machine

void MlmeCntlMachinePerformAction(AdapterContext* adapter, MlmeCntlMachine* machine,
                                  MlmeQueueElement* element) {
    if (adapter == nullptr || machine == nullptr || element == nullptr) return;
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "control: no port %u", element->PortIndex);
        return;
    }
    // Tested before the reset and the dispatch, so once the adapter is halting no message starts a
    // restart or changes a state.
    if ((adapter->AdapterFlags.load() & AF_HALTING) != 0) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "control: halting, message 0x%x dropped", element->MsgId);
        return;
    }
    // Taken ahead of the reset test and the state switch: a scan time-out is handled in whatever
    // state the machine is, and a pending reset request does not swallow it but waits for the next
    // message.
    if (element->MsgId == CntlMsgScanTimedOut) {
        MlmeSyncScanTimedOut(adapter, port);
        return;
    }
    if (machine->ResetRequest.load() != 0) {
        // The message that finds the request set is consumed by the reset.
        MlmeRestartStateMachine(adapter, port);
        // The restart resets the driver's machines but does not stop a scan the firmware is
        // running, so that is aborted separately. Without it AF_SCAN_RUNNING would stay set with
        // the port's machines already idle.
        if ((adapter->AdapterFlags.load() & AF_SCAN_RUNNING) != 0) AbortRunningScan(adapter, port);
        return;
    }
    const uint32_t state = machine->CurrState.load();
    switch (state) {
        case CntlStateIdle:
            MlmeCntlIdleProc(adapter, element);
            return;
        case CntlStateWaitDisassoc:
            MlmeCntlWaitDisassocProc(adapter, element);
            return;
        case CntlStateWaitJoin:
            MlmeCntlWaitJoinProc(adapter, element);
            return;
        case CntlStateWaitAuth:
            MlmeCntlWaitAuthProc(adapter, element);
            return;
        case CntlStateWaitAssoc:
            MlmeCntlWaitAssocProc(adapter, element);
            return;
        case CntlStateWaitAuth2:
            MlmeCntlWaitAuthProc2(adapter, element);
            return;
        case CntlStateWaitOidListScan:
            MlmeCntlWaitOidListScan(adapter, element);
            return;
        case CntlStateWaitLinkDown:
            // Only the disassociation result leaves this state; other messages are dropped without
            // a trace. The link goes down before the state turns idle, so the next request finds
            // the old link already gone.
            if (element->MsgId == CntlMsgDisassocResult) {
                if ((adapter->AdapterFlags.load() & kFlagNoLinkDown) == 0) {
                    MlmeCntLinkDown(adapter, port, 0);
                }
                machine->CurrState = CntlStateIdle;
            }
            return;
        case CntlStateWaitScanForConnect:
            MlmeCntlWaitScanForConnect(adapter, element);
            return;
        case CntlStateWaitOidSplitScan:
            MlmeCntlWaitOidSplitScan(adapter, element);
            return;
        default:  // 3, 4 and values outside the table
            DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "control state %u: message 0x%x dropped", state,
                     element->MsgId);
            return;
    }
}

// With the radio off every message is dropped here, a connect request included; what then ends
// that request is the ConnectionStartTimer armed by MlmeConnectRequest before it posted.
void MlmeCntlIdleProc(AdapterContext* adapter, MlmeQueueElement* element) {
    if ((adapter->AdapterFlags.load() & AF_RADIO_OFF) != 0) return;
    switch (element->MsgId) {
        case CntlMsgScanRequest:
        case CntlMsgScanRequest2:
            MlmeCntlOidScanProc(adapter, element);
            return;
        case CntlMsgConnectRequest:
        case CntlMsgConnectRequest2:
            MlmeCntlOidConnectProc(adapter, element);
            return;
        case CntlMsgAssocDelayOver:
            MlmeCntlAssocDelayOverProc(adapter, element);
            return;
        default:
            DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "control idle: message 0x%x ignored", element->MsgId);
            return;
    }
}

// Only raises the request and posts nothing. It is honoured by the next control message for the
// port, in MlmeCntlMachinePerformAction, or by the next MlmeConnectRequest while the radio is on.
// MlmeCntlWaitSmResetDone is the matching wait.
void MlmeCntlSetSmReset(AdapterContext*, PortContext* port) {
    if (port == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "MlmeCntlSetSmReset: no port");
        return;
    }
    port->CntlMachine.ResetRequest = 1;
}

// Polls until MlmeRestartStateMachine clears the request, for at most CNTL_RESET_WAIT_ROUNDS
// delays of CNTL_RESET_WAIT_ROUND_US each. Giving up leaves the request set, so the reset still
// happens later. The MLME thread must not wait here: the messages that would honour the request
// are its own, and it would sit out the full time.
bool MlmeCntlWaitSmResetDone(AdapterContext*, PortContext* port) {
    if (port == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "MlmeCntlWaitSmResetDone: no port");
        return false;
    }
    for (uint32_t round = 0; port->CntlMachine.ResetRequest.load() != 0; ++round) {
        if (round == CNTL_RESET_WAIT_ROUNDS) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "port %u: reset not honoured yet", port->PortNumber);
            break;
        }
        NdisCommonDelayUs(CNTL_RESET_WAIT_ROUND_US);
    }
    return false;
}

// The all-ones BSSID is the broadcast address and stands for any access point. The address,
// AnyBssid and the port's ConnectAnyBssid express the same choice and have to change together.
// Only port 0 is affected.
void MlmeCntlClearBssidRestriction(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    PortOpState& op = adapter->PortOp[0];
    std::memset(op.DesiredBssid, 0xFF, sizeof op.DesiredBssid);
    op.AnyBssid = 1;
    if (adapter->Ports[0] != nullptr) adapter->Ports[0]->ConnectAnyBssid = 1;
}

// Brings one port back to its starting point: its queued messages are flushed, its timers
// cancelled, a scan completion still owed is delivered and its machines return to their first
// state. It may run on the MLME thread or on another one; AF_MLME_RESTART is set for the whole of
// it.
void MlmeRestartStateMachine(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    MlmeQueue* queue = &adapter->Mlme;
    // On the MLME thread the running handler is this caller: waiting for its
    // mark would only stall every port, and clearing it afterwards would let
    // another thread's restart overlap the action still running.
    // Off it, the restart takes the handler's place once the message under
    // way is done.
    const bool claimed = MlmeClaimHandler(adapter);
    SetAdapterFlagLocked(adapter, AF_MLME_RESTART, __func__);

    // Sifted in place under the ring lock: this port's messages go, every
    // other port's stay in order, and nothing needs memory.
    if (!MlmeQueueIsEmpty(queue)) MlmeQueueFlushPort(adapter, port);

    // A timer left running could fire into machines that have just been reset, so all of these are
    // cancelled first, the two that bound a connect request included. A caller starting a new
    // request must therefore arm its timer after the restart, as MlmeConnectRequest does.
    if (port->PortNumber == 0 || port->PortType == PORT_TYPE_P2P_CLIENT) {
        for (PlatformTimer* timer :
             {&port->AssocTimer, &port->ReassocTimer, &port->DisassocTimer, &port->AuthTimer,
              &port->BeaconTimer, &port->SaeTimer, &port->ConnectionStartTimer,
              &port->ConnectionCompleteTimer, &port->PmfReqTimer, &port->PmfConfirmTimer}) {
            PlatformCancelTimer(timer, nullptr);
        }
        PlatformIndicateSequenceReset(adapter, port);
        if ((adapter->AdapterFlags.load() & kFlagsClearedAtRestart) != 0) {
            ClearAdapterFlagLocked(adapter, kFlagsClearedAtRestart, __func__);
        }
    }
    // The OS still waits for the end of its scan, and the flush above may have removed the message
    // that would have reported it. It is completed as aborted, and only if the scan belonged to
    // port 0.
    if (port->PortNumber == 0 && adapter->ScanCompletionOwed.load() != 0 &&
        adapter->ScanPortNumber == 0) {
        PlatformIndicateScanStatus(adapter, port, NDIS_STATUS_REQUEST_ABORTED, 1, 1);
    }

    // The state goes idle before the request is cleared, so a thread polling in
    // MlmeCntlWaitSmResetDone that sees the request gone also finds the control machine idle.
    port->CntlMachine.CurrState = CntlStateIdle;
    port->CntlMachine.ResetRequest = 0;
    for (StateMachine* m : {&port->AssocStateMachine, &port->AuthMachine, &port->AuthRspMachine,
                            &port->SaeMachine, &port->SyncMachine, &port->SaQueryMachine,
                            &port->P2pActionMachine}) {
        m->CurrState = 0;
    }
    FsmStateTransition(adapter, &port->ActionMachine, 0);
    // An OS frame whose message the restart may have dropped no longer
    // holds the port's next frame back.
    port->ActionFrameInFlight.store(0);

    ClearAdapterFlagLocked(adapter, AF_MLME_RESTART, __func__);
    // Messages of other ports may have waited for the restart.
    if (claimed) MlmeReleaseHandler(adapter);
}

// Does the same whichever timer it is attached to: the timer only supplies the name for the trace,
// and the port's outstanding OS requests are ended through PlatformIndicateResetAllStatus.
void MlmeConnectionTimeoutCallback(void*, PortContext* owner, PlatformTimer* timer, void*) {
    if (owner == nullptr || owner->Adapter == nullptr) return;
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "port %u: %s expired", owner->PortNumber,
             timer != nullptr ? timer->Name : "");
    PlatformIndicateResetAllStatus(owner->Adapter, owner);
}

// ---------------------------------------------------------------- connect request

NTSTATUS MlmeConnectRequest(AdapterContext* adapter, PortContext* port) {
    // Prepares the attempt record and posts CntlMsgConnectRequest; the connecting itself happens
    // later on the MLME thread in MlmeCntlOidConnectProc. STATUS_SUCCESS therefore means only that
    // the request was taken up, and its outcome reaches the OS through indications.
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    ConnectAttempt& attempt = adapter->ConnectAttempt;
    adapter->ConnectTiming[0] = os::Clock::ToLocalTime(os::Clock::SystemTime());
    for (uint32_t i = 1; i < 6; ++i) adapter->ConnectTiming[i] = 0;
    // Refused before the handler is claimed and before a timer is armed, so this early return has
    // nothing to undo.
    if (adapter->SnifferModeOn != 0) return STATUS_NDIS_DOT11_MEDIA_IN_USE;
    // The attempt record is the MLME thread's: set up only while no message
    // runs.
    const bool claimed = MlmeClaimHandler(adapter);

    ClearSavedSsid(attempt);
    port->LinkEventBits = 0;
    if (adapter->Registry.RebootScanEnhancement != 0) {
        adapter->RebootScanRetryCount = adapter->Registry.RebootScanRetryThreshold;
        adapter->RebootScanPhase = REBOOT_SCAN_FINISHED;
    }
    // A reset still requested (an abort whose wait gave up) is honoured
    // here: left to the next message it would swallow this request and
    // cancel its time-out, and the OS's task would never end.
    if ((port->CntlMachine.CurrState.load() != CntlStateIdle ||
         port->CntlMachine.ResetRequest.load() != 0) &&
        (adapter->AdapterFlags.load() & AF_RADIO_OFF) == 0) {
        MlmeRestartStateMachine(adapter, port);
    }
    switch (port->SecurityLevel) {
        case 4:
            port->SecurityMode = 6;
            break;
        case 3:
            port->SecurityMode = 4;
            break;
        case 1:
        case 2:
            port->SecurityMode = 0;
            break;
        default:
            port->SecurityMode = 1;
            break;
    }
    adapter->WpsConfigWord = 0;
    // FirstAttempt allows one failure report for this request: MlmeCntlWaitScanForConnect clears
    // it when it reports that no access point was found. ConnectRetryCount starts at 0 and is
    // compared there with KeepReconnectCnt.
    attempt.FirstAttempt = 1;
    attempt.ConnectRetryCount = 0;
    if (adapter->ChannelRequestOnConnect == 1) {
        ZqCmdChPrivilage(adapter, port, port->Channel, static_cast<uint8_t>(port->Band),
                         CH_PRIVILEGE_REQUEST, CH_REQ_TYPE_CONNECT, nullptr, nullptr, 0, 0);
    }
    adapter->ConnectRequested = 1;
    attempt.ConnectionReported = 0;
    adapter->ConnectingPort = port->PortNumber;
    // The timer is armed before the message is posted, and after any restart above, which would
    // have cancelled it. A refused post then still ends in the time-out, which is why that case
    // needs only a trace and the function still returns success.
    PlatformCancelTimer(&port->ConnectionStartTimer, nullptr);
    PlatformArmTimer(port, &port->ConnectionStartTimer, CONNECTION_START_TIMEOUT_MS);
    if (!MlmeEnqueue(adapter, port, MLME_CNTL_STATE_MACHINE, CntlMsgConnectRequest, 0, 0,
                     nullptr)) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "connect request: post refused, the time-out ends it");
    }
    // Set before the handler is released, so the MLME thread cannot process the posted message and
    // have its own, later state overwritten by this one.
    port->ConnectionState = CONNECT_PORT_STATE_CONNECTING;
    if (claimed) MlmeReleaseHandler(adapter);
    return STATUS_SUCCESS;
}

// Settles which SSID to look for, builds the candidate table and then takes one of several ways:
// disassociate from the present link first, scan for the SSID, wait out an access point's retry
// delay, or try a candidate at once. It runs from the idle state, and each way out that waits for
// something relies on the message that will resume it.
void MlmeCntlOidConnectProc(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return;
    ConnectAttempt& attempt = adapter->ConnectAttempt;
    ZqCmdPmDisableBss(adapter, port);
    ZqCmdSetBssInfo(adapter, port, 0);

    // A saved SSID counts only when UseSavedSsid is set, and never for a P2P client, which uses
    // the name the OS gave. Both branches limit the length to MAX_LEN_OF_SSID, because it is used
    // as a copy size.
    if (attempt.UseSavedSsid == 1 && !IsP2pClient(port)) {
        const uint8_t len = std::min<uint8_t>(attempt.SavedSsidLen, MAX_LEN_OF_SSID);
        std::memcpy(attempt.DesiredSsid, attempt.SavedSsid, len);
        attempt.DesiredSsidLen = len;
    } else {
        const uint32_t len = std::min<uint32_t>(port->DesiredSsidRecord.Length, MAX_LEN_OF_SSID);
        std::memset(attempt.DesiredSsid, 0, sizeof(attempt.DesiredSsid));
        std::memcpy(attempt.DesiredSsid, port->DesiredSsidRecord.Ssid, len);
        attempt.DesiredSsidLen = static_cast<uint8_t>(len);
    }
    std::memset(attempt.TargetBssid, 0, sizeof(attempt.TargetBssid));
    attempt.TargetBssType = adapter->DesiredBssType;

    PortContext* station = adapter->Ports[0];
    PortContext* client = GetPortByType(adapter, PORT_TYPE_P2P_CLIENT);
    // True when the other one of the station and P2P client pair already has a link. The VHT
    // capability and operation bodies kept from an earlier target are then wiped before the new
    // candidates are looked at.
    const bool concurrent =
        (IsP2pClient(port) && station != nullptr && MlmeCntlPortConnected(station)) ||
        (port->PortType == PORT_TYPE_STATION && client != nullptr && client != port &&
         MlmeCntlPortConnected(client));
    if (concurrent) {
        std::memset(adapter->TargetBssCaps.VhtCapBody, 0, sizeof(adapter->TargetBssCaps.VhtCapBody));
        std::memset(adapter->TargetBssCaps.VhtOpBody, 0, sizeof(adapter->TargetBssCaps.VhtOpBody));
    }

    adapter->ConnectionPhase = 1;
    if (port->PortType == PORT_TYPE_STATION) {
        std::memcpy(attempt.SavedSsid, attempt.DesiredSsid, MAX_LEN_OF_SSID);
        attempt.SavedSsidLen = attempt.DesiredSsidLen;
    }

    BssTable* candidates = &attempt.CandidateTab;
    BssTableSsidSort(adapter, port, candidates, attempt.DesiredSsid, attempt.DesiredSsidLen);
    ReArrangeConnCandidate(adapter, candidates);

    const uint32_t flags = port->PortFlags.load();
    const bool sameSsid = port->CurrentSsidLen == attempt.DesiredSsidLen &&
                          std::memcmp(port->CurrentSsid, attempt.DesiredSsid,
                                      std::min<uint8_t>(port->CurrentSsidLen, MAX_LEN_OF_SSID)) == 0;
    // The body is the 6-byte BSSID of the present link followed by the 2-byte reason. The state
    // moves to CntlStateWaitDisassoc, so callers must return straight away: going on would start a
    // join while the old link is still being ended.
    auto disassociateFirst = [&] {
        uint8_t body[8] = {};
        std::memcpy(body, port->CurrentBssid, 6);
        std::memcpy(body + 6, &kReasonLeaving, 2);
        MlmeEnqueue(adapter, port, ASSOC_STATE_MACHINE, kAssocMsgDisassocReq, sizeof(body), 0, body);
        port->CntlMachine.CurrState = CntlStateWaitDisassoc;
    };
    // The best candidate is the very access point the port is configured for, by SSID and BSSID.
    // This is tested before the connected flag, so a configured link is disassociated even if it
    // is not marked connected.
    if ((flags & kPortFlagLinkConfigured) != 0 && candidates->Count != 0 &&
        port->CurrentSsidLen == candidates->Entries[0].SsidLen &&
        std::memcmp(port->CurrentSsid, candidates->Entries[0].Ssid,
                    std::min<uint8_t>(port->CurrentSsidLen, MAX_LEN_OF_SSID)) == 0 &&
        std::memcmp(port->CurrentBssid, candidates->Entries[0].Bssid, 6) == 0) {
        disassociateFirst();
        return;
    }
    if ((flags & PORT_FLAG_CONNECTED) != 0) {
        // KeepBssEntry is set only when the new SSID differs from the current one; a reconnect to
        // the same network leaves the mark as it was.
        if (!sameSsid) attempt.KeepBssEntry = 1;
        disassociateFirst();
        return;
    }
    // A joined IBSS is taken down on the spot with no disassociation exchange, so there is nothing
    // to wait for and the request carries on below.
    if ((flags & PORT_FLAG_IBSS_JOINED) != 0) {
        MlmeCntLinkDown(adapter, port, 0);
        port->PortFlags.fetch_and(~kPortFlagLinkConfigured);
    }

    // Type 2 goes straight to the first candidate, without the scan for a missing SSID, the start
    // report, the choice by BSSID or band and the retry delay that follow.
    if (attempt.TargetBssType == 2) {
        attempt.CandidateIndex = 0;
        MlmeCntlIterateOnBssTab(port);
        return;
    }
    // Nothing known carries this SSID, so an active scan for it comes first and
    // MlmeCntlWaitScanForConnect goes on from its result. The scan message has no body, so ScanReq
    // must be filled before it is posted. The waiting state is also set before the post, and taken
    // back if the post is refused, since no scan result would then arrive to end it.
    if (candidates->Count == 0 && adapter->Registry.AutoReconnect != 0 &&
        attempt.TargetBssType == 1 &&
        MlmeValidateSsid(attempt.DesiredSsid, attempt.DesiredSsidLen)) {
        MlmeCntlFillScanSsid(adapter, port, &adapter->ScanReq, attempt.DesiredSsid,
                             attempt.DesiredSsidLen, SCAN_TYPE_ACTIVE);
        port->CntlMachine.CurrState = CntlStateWaitScanForConnect;
        adapter->RepositUpdatePending = 1;
        if (!MlmeEnqueue(adapter, port, SYNC_STATE_MACHINE, SyncMsgScanReq, 0, 0, nullptr)) {
            port->CntlMachine.CurrState = CntlStateIdle;
        }
        attempt.ScanForConnectStartTime = static_cast<uint64_t>(os::Clock::SystemTime());
        return;
    }
    // Comes after the scan branch on purpose: that path reports the start itself once the scan has
    // found a candidate, and reporting here as well would announce the attempt twice.
    if (attempt.TargetBssType == 1) ReportAttemptStart(adapter, port);

    attempt.CandidateIndex = 0;
    // Picks a starting entry other than the best-scored one. After beacon loss with roaming, it is
    // the first entry that is not the current access point: with A current and the table A, A, B,
    // index 2 is chosen. Without beacon loss a requested BSSID comes first, then the preferred
    // band. If nothing matches, the index stays 0.
    if (candidates->Count >= 2) {
        const bool beaconLoss = port->BeaconLossMark.load() != 0;
        int chosen = BSS_NOT_FOUND;
        if (beaconLoss && port->RoamFlag.load() == 1) {
            for (uint32_t i = 0; i < candidates->Count; ++i) {
                if (std::memcmp(candidates->Entries[i].Bssid, port->CurrentBssid, 6) != 0) {
                    chosen = static_cast<int>(i);
                    break;
                }
            }
        } else if (!beaconLoss && std::any_of(std::begin(port->RequestedBssid),
                                              std::end(port->RequestedBssid),
                                              [](uint8_t b) { return b != 0; })) {
            chosen = BssTableSearchByBssidOnly(candidates, port->RequestedBssid);
        } else if (!beaconLoss && adapter->Registry.PreferredBand != 0) {
            chosen = BssTableFindPreferredBand(candidates, adapter->Registry.PreferredBand);
        }
        if (chosen != BSS_NOT_FOUND) attempt.CandidateIndex = static_cast<uint32_t>(chosen);
    }

    AssocRetryDelay& delay = port->AssocDelay;
    // Applies only to a roam with a target BSSID where the chosen candidate is the one that asked
    // for the delay; another candidate is tried without waiting.
    if (port->RoamFlag.load() == 1 && attempt.CandidateIndex < candidates->Count &&
        std::any_of(std::begin(port->RoamTargetBssid), std::end(port->RoamTargetBssid),
                    [](uint8_t b) { return b != 0; }) &&
        delay.Valid != 0 &&
        std::memcmp(delay.Bssid, candidates->Entries[attempt.CandidateIndex].Bssid, 6) == 0) {
        // Elapsed time from the low 32 bits, as the record keeps it.
        const uint32_t now = static_cast<uint32_t>(os::Clock::SystemTime());
        // Unsigned subtraction gives the right distance even if the low 32 bits wrapped between
        // the two readings.
        const uint32_t elapsed = now - static_cast<uint32_t>(delay.StartTime);
        const uint64_t wait = uint64_t{delay.DelaySeconds} * kTicksPerSecond;
        if (elapsed < wait) {
            PlatformCancelTimer(&port->MboAssocDelayTimer, nullptr);
            // Rounded down to whole seconds: with a delay of 5 s and 2.5 s gone, 2.5 s remain and
            // the timer is set to 2000 ms. With less than one second left no timer is armed and
            // the candidate is tried at once.
            const uint64_t secondsLeft = (wait - elapsed) / kTicksPerSecond;
            if (secondsLeft >= 1) {
                PlatformArmTimer(port, &port->MboAssocDelayTimer,
                                 static_cast<uint32_t>(secondsLeft * 1000));
                // The control machine stays idle during the wait, and it has to:
                // CntlMsgAssocDelayOver, which the timer posts, is accepted only by
                // MlmeCntlIdleProc.
                return;
            }
        } else {
            delay = AssocRetryDelay{};
        }
    }
    if (MlmeValidateSsid(attempt.DesiredSsid, attempt.DesiredSsidLen)) {
        MlmeCntlIterateOnBssTab(port);
    } else {
        port->CntlMachine.CurrState = CntlStateIdle;
    }
}

void MlmeMboAssocDelayTimeoutCallback(void*, PortContext* owner, PlatformTimer*, void*) {
    // An adapter that is halting or was removed gets no further message; the timer may still
    // expire at that point.
    if (owner == nullptr || owner->Adapter == nullptr ||
        (owner->Adapter->AdapterFlags.load() & (AF_HALTING | AF_SURPRISE_REMOVED)) != 0) {
        return;
    }
    // The candidate table and the port's link settings are the MLME
    // thread's: the timer only posts.
    MlmeEnqueue(owner->Adapter, owner, MLME_CNTL_STATE_MACHINE, CntlMsgAssocDelayOver, 0, 0,
                nullptr);
}

// Resumes the connect that MlmeCntlOidConnectProc suspended, using the candidate table and
// CandidateIndex as they stand. The delay record is cleared first, so the wait just served cannot
// hold back a later request for the same access point.
void MlmeCntlAssocDelayOverProc(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return;
    port->AssocDelay = AssocRetryDelay{};
    const ConnectAttempt& attempt = adapter->ConnectAttempt;
    if (MlmeValidateSsid(attempt.DesiredSsid, attempt.DesiredSsidLen)) {
        MlmeCntlIterateOnBssTab(port);
    }
}

// Second half of a connect that had to scan first. Messages other than CntlMsgScanDone leave the
// state unchanged. The scan's status is only traced: success or not, the candidate table is
// rebuilt and its count decides what follows.
void MlmeCntlWaitScanForConnect(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr || element->MsgId != CntlMsgScanDone) return;
    ConnectAttempt& attempt = adapter->ConnectAttempt;
    uint32_t scanStatus = 0;
    if (element->BodyLength >= sizeof(scanStatus)) std::memcpy(&scanStatus, element->Body, 4);
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "scan for a connect done, status 0x%x", scanStatus);
    port->SyncMachine.CurrState = SyncStateIdle;
    PlatformIndicateScanStatus(adapter, port, STATUS_SUCCESS, 1, 0);
    MlmeUpdateRepositTabFromScanTab(adapter, 0, 1);
    XmitKickPortSendThread(port);
    // Idle has to be set before a candidate is tried, because MlmeCntlIterateOnBssTab moves the
    // machine to CntlStateWaitJoin and setting idle afterwards would lose the join's answer.
    port->CntlMachine.CurrState = CntlStateIdle;

    BssTable* candidates = &attempt.CandidateTab;
    // Unlike in MlmeCntlOidConnectProc, the table is not passed through ReArrangeConnCandidate, so
    // entry 0 is the first one BssTableSsidSort delivers and no padding copies follow.
    BssTableSsidSort(adapter, port, candidates, attempt.DesiredSsid, attempt.DesiredSsidLen);
    const uint8_t wantedType = adapter->DesiredBssType;
    if (candidates->Count != 0 && wantedType == 1 && port->PortType == PORT_TYPE_STATION) {
        attempt.CandidateIndex = 0;
        if (MlmeValidateSsid(attempt.DesiredSsid, attempt.DesiredSsidLen)) {
            ReportAttemptStart(adapter, port);
            MlmeCntlIterateOnBssTab(port);
        }
        return;
    }
    if (candidates->Count == 0 && wantedType == 1) {
        // Failure is reported once per connect request, and only when the retries are used up:
        // with KeepReconnectCnt 0 the first empty scan reports it, with 2 nothing is reported
        // while ConnectRetryCount is 0 or 1. The start is indicated just before the completion,
        // because this path has not announced the attempt yet.
        if (attempt.FirstAttempt != 0 &&
            attempt.ConnectRetryCount >= adapter->Registry.KeepReconnectCnt) {
            ClearSavedSsid(attempt);
            attempt.FirstAttempt = 0;
            PlatformIndicateConnectionStart(adapter, port, wantedType, nullptr,
                                            &port->DesiredSsidRecord, attempt.DesiredSsidLen, 2);
            PlatformIndicateConnectionCompletion(adapter, port, 6, 2);
        }
        return;
    }
    MlmeAutoReconnectLastSSID(adapter, port);
}

// Repeats a short candidate list up to CANDIDATE_PAD_COUNT entries and sorts it by falling score,
// so that stepping through the table meets the same access point more than once. An empty table,
// or one without room for the padding, is left untouched.
void ReArrangeConnCandidate(AdapterContext* adapter, BssTable* table) {
    if (table == nullptr) return;
    uint32_t count = table->Count;
    if (count == 0 || count + CANDIDATE_PAD_COUNT > BSS_TABLE_SIZE) return;
    if (count >= CANDIDATE_PAD_COUNT) {
        std::memcpy(&table->Entries[4], &table->Entries[0], sizeof(BssEntry));
    }
    // The source index moves on with the count, so the list repeats in order: if the pad count is
    // 4, A becomes A, A, A, A and A, B becomes A, B, A, B. The source stays below the count and so
    // is an entry already filled.
    for (uint32_t from = 0; count < CANDIDATE_PAD_COUNT; ++from) {
        std::memcpy(&table->Entries[count], &table->Entries[from], sizeof(BssEntry));
        ++count;
    }
    table->Count = static_cast<uint16_t>(count);
    BssEntry* spare = nullptr;
    if (ALLOC_MEM(adapter, &spare, sizeof(BssEntry), kSortPoolTag) == STATUS_SUCCESS) {
        // Exchange sort, highest score first: 40, 70, 55 becomes 70, 40, 55 after the first pass
        // and 70, 55, 40 after the second. Entries of equal score may end up in either order.
        // Without memory for the spare entry the padded list is used unsorted.
        for (uint32_t j = 0; j + 1 < count; ++j) {
            for (uint32_t k = j + 1; k < count; ++k) {
                if (table->Entries[k].Score > table->Entries[j].Score) {
                    SwapEntries(&table->Entries[j], &table->Entries[k], spare);
                }
            }
        }
        FreeMemoryWithMetaData(spare, sizeof(BssEntry));
    } else {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "candidates: no memory to sort");
    }
    // Needed on both paths, since the padding alone has already placed entries in new positions.
    BssTableReindex(table);
}

// Tries exactly one candidate, the one at CandidateIndex, and does not advance the index; whoever
// handles a failed try does that and calls again. It derives the ciphers from the configured
// security and what the access point offers, then posts the join. An index past the table means
// that no candidate is left.
void MlmeCntlIterateOnBssTab(PortContext* port) {
    if (port == nullptr || port->Adapter == nullptr) return;
    AdapterContext* adapter = port->Adapter;
    ConnectAttempt& attempt = adapter->ConnectAttempt;
    // Starts again from the configured cipher for each candidate, because the previous one may
    // have replaced the pair with what its own access point offered.
    const uint32_t configured = port->Cipher.UnicastCipher;
    port->PairwiseCipher = configured;
    port->GroupCipher = configured;
    port->SecurityWord = 0;
    port->FtInUse = 0;

    const uint32_t index = attempt.CandidateIndex;
    // An index above 0 normally follows a failed candidate, whose station record must go before
    // the next join, and the channel is requested again. A first try also comes this way if the
    // choice by BSSID or band did not land on entry 0.
    if (index > 0) {
        if (MlmeSyncMacTabMatchedRoleType(port, kApRole) != nullptr) {
            ZqCmdSendStaRecRemove(adapter, 1, STA_REC_INDEX_ALL, port->BssIndex);
        }
        if (adapter->ChannelRequestOnConnect == 1) {
            ZqCmdChPrivilage(adapter, port, port->Channel, static_cast<uint8_t>(port->Band),
                             CH_PRIVILEGE_REQUEST, CH_REQ_TYPE_CONNECT, nullptr, nullptr, 0, 0);
        }
    }
    BssTable* candidates = &attempt.CandidateTab;
    if (index < candidates->Count && index < BSS_TABLE_SIZE) {
        const BssEntry& e = candidates->Entries[index];
        const uint32_t auth = port->Cipher.AuthAlgorithm;
        const uint32_t c = configured;
        // The branches are tested in order and the cipher can match as well as the authentication,
        // so RSNA-PSK with TKIP configured lands here. For the pairwise cipher, the access point's
        // first one wins if it equals the configured one, then its second if present, then TKIP:
        // WPA-PSK with CCMP configured against TKIP first and CCMP second gives CCMP.
        if (auth == AUTH_WPA || auth == AUTH_WPA_PSK || c == CIPHER_TKIP) {
            port->GroupCipher = e.WpaGroupCipher != 0 ? e.WpaGroupCipher : e.RsnGroupCipher;
            port->PairwiseCipher = e.WpaPairwiseCipher == c    ? c
                                   : e.WpaPairwiseCipher2 != 0 ? e.WpaPairwiseCipher2
                                                               : CIPHER_TKIP;
            port->SecurityWord = e.UnicastCipher;
        } else if (auth == AUTH_RSNA || auth == AUTH_RSNA_PSK || c == CIPHER_CCMP) {
            port->GroupCipher = e.RsnGroupCipher != 0 ? e.RsnGroupCipher : e.WpaGroupCipher;
            port->PairwiseCipher = e.RsnPairwiseCipher == c    ? c
                                   : e.RsnPairwiseCipher2 != 0 ? e.RsnPairwiseCipher2
                                   : c == CIPHER_CCMP          ? CIPHER_CCMP
                                                               : CIPHER_TKIP;
            port->ApRsnCapabilities = e.RsnCapabilities;
            port->RsnByte1 = static_cast<uint8_t>(e.RsnCapabilities & 0xFF);
            if (auth == AUTH_RSNA) port->RsnByte2 = e.RsnFt8021xAkm;
            port->SecurityWord = e.UnicastCipher;
        } else if (auth == 0x80000102 || auth == 0x80000103) {
            port->GroupCipher = e.WpaGroupCipher;
            port->PairwiseCipher = e.WpaPairwiseCipher == c    ? c
                                   : e.WpaPairwiseCipher2 != 0 ? e.WpaPairwiseCipher2
                                                               : 0x80000003;
        } else if (auth == AUTH_WPA3_192 || c == CIPHER_GCMP256) {
            port->GroupCipher = e.RsnGroupCipher;
            port->PairwiseCipher = e.RsnPairwiseCipher;
            port->ApRsnCapabilities = e.RsnCapabilities;
        } else {
            DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "candidate %u: ciphers kept (auth %u cipher %u)",
                     index, auth, c);
        }
        port->CipherDiffers = port->PairwiseCipher != port->GroupCipher ? 1 : 0;

        // PmfByte belongs to the adapter and outlives the candidate, so bit 0x40 set for one
        // access point has to be cleared for the next that does not need it. It is left alone if
        // the registry word has its own 0x40 bit set.
        auto pmfRule = [&] {
            if (e.PmfRequiredSingleSuite == 1 && (adapter->PmfByte & 0x80) != 0) {
                adapter->PmfByte |= 0x40;
            } else if ((adapter->Registry.Hlk_feature_optional & 0x40) == 0) {
                adapter->PmfByte &= static_cast<uint8_t>(~0x40);
            }
        };
        if (auth == AUTH_WPA3_SAE || auth == AUTH_RSNA) pmfRule();
        if (auth == AUTH_WPA3_192) pmfRule();

        // Without a PMKID for the candidate (none at all included) only a
        // full SAE can authenticate.
        if (auth == AUTH_WPA3_SAE && port->TryPmkid == 1) {
            bool listed = false;
            // The count is limited to the table's slots, so a larger PmkidCount cannot lead the
            // search past the array.
            for (uint32_t i = 0; i < std::min(adapter->PmkidCount, CONNECT_PMKID_SLOTS); ++i) {
                if (std::memcmp(adapter->PmkidTable[i].Bssid, e.Bssid, 6) == 0) listed = true;
            }
            if (!listed) {
                port->FullSae = 1;
                port->TryPmkid = 0;
            }
        }
        // The join message carries only the index, not the entry, so the candidate table must keep
        // its order while the join is under way.
        const uint32_t body = index;
        MlmeEnqueue(adapter, port, SYNC_STATE_MACHINE, SyncMsgJoinReq, sizeof(body), 0, &body);
        port->ConnectionState = CONNECT_PORT_STATE_CONNECTING;
        port->CntlMachine.CurrState = CntlStateWaitJoin;
        return;
    }
    if (port->PortSubState == 1 && (adapter->AdapterFlags.load() & AF_SCAN_RUNNING) != 0) {
        AbortRunningScan(adapter, port);
    }
    // With an empty table no timer is armed here, and the timers already running stay as they are.
    if (candidates->Count != 0) {
        // Every candidate failed: the OS's task ends with failure shortly.
        PlatformCancelTimer(&port->ConnectionCompleteTimer, nullptr);
        PlatformArmTimer(port, &port->ConnectionCompleteTimer, CONNECTION_LAST_CANDIDATE_TIMEOUT_MS);
    }
}

// Does nothing at all while WpsStateWord is below 2, so a caller cannot count on it to bring the
// control machine back to idle in that case.
void MlmeCntlPostConnectFailure(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr || port->WpsStateWord < 2) return;
    port->WpsStateWord = 2;
    port->WpsResult = 3;
    adapter->ConnectAttempt.ConnectRetryCount = 0;
    port->CntlMachine.CurrState = CntlStateIdle;
}

// Turns the given scan parameters into a request for a single SSID and overwrites what an earlier
// scan left in them. A longer name is cut to SCAN_SSID_MAX. With a null ssid the name is all zero
// but the length is still stored, so a caller without a name should pass length 0.
void MlmeCntlFillScanSsid(AdapterContext* adapter, PortContext* port, ScanReqParams* scan,
                          const uint8_t* ssid, uint8_t ssidLength, uint8_t scanType) {
    if (adapter == nullptr || port == nullptr || scan == nullptr) return;
    if (ssidLength > SCAN_SSID_MAX) ssidLength = SCAN_SSID_MAX;
    scan->ScanType = scanType;
    scan->SsidCount = 1;
    scan->SsidType = SCAN_SSID_LISTED;
    std::memset(scan->Ssid[0], 0, SCAN_SSID_MAX);
    if (ssid != nullptr) std::memcpy(scan->Ssid[0], ssid, ssidLength);
    scan->SsidLength[0] = ssidLength;
    scan->BssIndex = GetPortBssIndex(adapter, port);
    scan->ShortSsidCount = 0;
    // What a neighbour-report scan would have left.
    scan->BssidCount = 0;
    std::memset(scan->Bssid, 0, sizeof(scan->Bssid));
    std::memset(scan->BssidChannel, 0, sizeof(scan->BssidChannel));
    std::memset(scan->ShortSsid, 0, sizeof(scan->ShortSsid));
    // A channel list from a neighbour report would confine this scan to those channels, so it is
    // widened to all of them; other channel selections are kept as they were set.
    if (scan->ChannelKind == SCAN_CHANNEL_NEIGHBOUR) {
        scan->ChannelKind = SCAN_CHANNEL_ALL;
        scan->ChannelCount = 0;
    }
}
