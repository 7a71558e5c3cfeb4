// The join of the synchronisation machine: channel request, probe requests
// on the granted channel, and the beacon time-out.
#include "driver/Common/mlme/mlmesync_join.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/common.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/mlme/mlmesync_probe.h"
#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/Common/zqcmd_scan.h"
#include "driver/Common/zqcmd_bss.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"

namespace {

constexpr uint32_t kJoinProbeCallerId = 0xC01001;
constexpr uint32_t kBeaconTimeoutStopFlags = AF_HALTING | AF_SURPRISE_REMOVED;

// The candidate being tried, or none when the index lies outside the table.
const BssEntry* Candidate(AdapterContext* adapter, uint32_t index) {
    const BssTable& table = adapter->ConnectAttempt.CandidateTab;
    if (index >= table.Count || index >= BSS_TABLE_SIZE) return nullptr;
    return &table.Entries[index];
}

// BSSID, SSID and BSS type of the candidate into the attempt.
void CopyTarget(ConnectAttempt& attempt, const BssEntry& c) {
    std::memcpy(attempt.TargetBssid, c.Bssid, 6);
    std::memset(attempt.DesiredSsid, 0, sizeof attempt.DesiredSsid);
    attempt.DesiredSsidLen = std::min<uint8_t>(c.SsidLen, MAX_LEN_OF_SSID);
    std::memcpy(attempt.DesiredSsid, c.Ssid, attempt.DesiredSsidLen);
    attempt.TargetBssType = c.BssType;
}

void FreeStoredProbeRequest(AdapterContext* adapter) {
    if (adapter->ProbeReqCopy != nullptr) {
        FreeMemoryWithMetaData(adapter->ProbeReqCopy, PROBE_REQ_COPY_SIZE);
    }
    adapter->ProbeReqCopy = nullptr;
    adapter->ProbeReqCopyLength = 0;
}

// The join's probe request, built before the join is queued to the MLME
// thread: once the target's beacon ends the wait, that thread updates the
// attempt and the port while the last probes may still go out.
struct JoinProbe {
    uint8_t Bytes[MAX_MLME_MSG_LEN];
    uint32_t Length = 0;
};

void BuildJoinProbe(AdapterContext* adapter, PortContext* port, JoinProbe* probe) {
    if (adapter->ProbeReqCopy != nullptr && adapter->ProbeReqCopyLength != 0 &&
        adapter->ProbeReqCopyLength <= PROBE_REQ_COPY_SIZE) {
        probe->Length = adapter->ProbeReqCopyLength;
        std::memcpy(probe->Bytes, adapter->ProbeReqCopy, probe->Length);
        return;
    }
    MgntPktConstructProbeReqFrame(port, std::span<uint8_t>(probe->Bytes), &probe->Length);
}

void SendJoinProbe(AdapterContext* adapter, const JoinProbe& probe, NTSTATUS* status) {
    if (probe.Length == 0) return;
    uint8_t* block = nullptr;
    *status = MlmeAllocateMemoryEx(adapter, kJoinProbeCallerId, &block);
    if (*status != STATUS_SUCCESS || block == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "join probe skipped: no MLME block");
        return;
    }
    std::memcpy(block, probe.Bytes, probe.Length);
    NdisCommonHifMiniportMMRequest(adapter, block, probe.Length, NextSeqToken(adapter, 3, true));
}

void JoinGrantCallback(void* context, uint32_t) {
    MlmeCntlProcPendConnectHdlr(static_cast<PortContext*>(context));
}

}  // namespace

void MlmeSyncJoinReqAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return;
    PlatformCancelTimer(&port->BeaconTimer, nullptr);
    PlatformCancelTimer(&port->SaeTimer, nullptr);
    uint32_t index = 0;
    if (element->BodyLength < sizeof index) {
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "join request of %u bytes dropped", element->BodyLength);
        return;
    }
    std::memcpy(&index, element->Body, sizeof index);
    ConnectAttempt& attempt = adapter->ConnectAttempt;
    const BssEntry* c = Candidate(adapter, index);
    if (c == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "join of candidate %u of %u dropped", index,
                 attempt.CandidateTab.Count);
        return;
    }
    CopyTarget(attempt, *c);
    attempt.TargetChannel = c->Channel;
    attempt.TargetBand = c->Band;
    attempt.TargetCentreChannel = c->CentreChannel;
    port->JoinChannel = c->Channel;

    const int ri = RepositTabSearch(adapter, port, &adapter->BssRepositTab, c->Band, c->Bssid);
    const BssEntry* known = ri != BSS_NOT_FOUND ? &adapter->BssRepositTab.Entries[ri] : nullptr;
    if (c->Band == BAND_6G) {
        attempt.Target6gWidth = known != nullptr ? (known->He6gOperation[1] & 3) : 0;
        attempt.Target6gCentre0 = known != nullptr ? known->He6gOperation[2] : 0;
        attempt.Target6gCentre1 = known != nullptr ? known->He6gOperation[3] : 0;
        attempt.Target6gOffset = known != nullptr ? known->He6gSecondaryOffset : 0;
    } else {
        attempt.TargetHtSecondaryOffset = static_cast<uint8_t>(
            attempt.TargetHtSecondaryOffset & ~3u);
        if (known != nullptr) {
            attempt.TargetHtSecondaryOffset |= known->HtOperation[1] & 3;
            std::memcpy(attempt.TargetVhtOperation, known->VhtOperation, 3);
        } else {
            std::memset(attempt.TargetVhtOperation, 0, sizeof attempt.TargetVhtOperation);
        }
    }
    if (known == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "join target not in the repository");
    }
    std::memcpy(port->CandidateBytes, c->MbssidInfo, sizeof port->CandidateBytes);
    DBGPRINT(DBG_MLME, DBG_LVL_INFO,
             "join candidate %u: channel %u, SSID of %u, %02x:%02x:%02x:%02x:%02x:%02x", index,
             c->Channel, c->SsidLen, c->Bssid[0], c->Bssid[1], c->Bssid[2], c->Bssid[3],
             c->Bssid[4], c->Bssid[5]);

    if (MlmeSyncMacTabMatchedRoleType(port, GetWlanRoleType(port)) != nullptr) {
        ZqCmdSendStaRecRemove(adapter, 1, STA_REC_INDEX_ALL, port->BssIndex);
    }
    attempt.CandidateIndex = index;
    const NTSTATUS status =
        ZqCmdChPrivilage(adapter, port, c->Channel, static_cast<uint8_t>(c->Band),
                         CH_PRIVILEGE_REQUEST, CH_REQ_TYPE_CONNECT, JoinGrantCallback, port, 0, 0);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "join channel request: 0x%08x",
                 static_cast<uint32_t>(status));
    }
}

void MlmeSyncJoinGrantedAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return;
    port->SyncMachine.CurrState = SyncStateJoin;
}

NTSTATUS MlmeCntlProcPendConnectHdlr(PortContext* port) {
    if (port == nullptr || port->Adapter == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "join grant without a port");
        return STATUS_INVALID_PARAMETER;
    }
    AdapterContext* adapter = port->Adapter;
    ConnectAttempt& attempt = adapter->ConnectAttempt;
    const BssEntry* c = Candidate(adapter, attempt.CandidateIndex);
    if (c == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "join grant: candidate %u gone", attempt.CandidateIndex);
        return STATUS_INVALID_PARAMETER;
    }
    adapter->CurrentChannel.store(c->Channel);
    adapter->CurrentBandByte = static_cast<uint8_t>(c->Band);
    // A time-out left from before is cancelled here, not by the queued grant:
    // the waits below can be over before the MLME thread gets to the grant,
    // which would then cancel the time-out that ends this join.
    PlatformCancelTimer(&port->BeaconTimer, nullptr);
    // The target, the port's channel and the probe are in place before the
    // grant is queued: from then on the MLME thread may take the target's
    // beacon and update them, and this thread reads none of them again.
    CopyTarget(attempt, *c);
    port->Channel = c->Channel;
    port->Band = c->Band;
    port->PortCentralChannel = c->CentreChannel;
    port->JoinGrantWord = 0;
    adapter->StaJoinBand = c->Band;
    FreeStoredProbeRequest(adapter);
    uint8_t target[6];
    std::memcpy(target, c->Bssid, sizeof target);
    JoinProbe probe;
    BuildJoinProbe(adapter, port, &probe);
    port->JoinWait.store(1);
    // Queued ahead of anything the target answers, so the machine is in its
    // join state when the answer is handled.
    MlmeEnqueue(adapter, port, SYNC_STATE_MACHINE, SyncMsgJoinGranted, 0, 0, nullptr);

    NTSTATUS status = STATUS_SUCCESS;
    for (uint32_t i = 0; i < JOIN_PROBE_COUNT && port->JoinWait.load() == 1; ++i) {
        SendJoinProbe(adapter, probe, &status);
        NdisCommonDelayUs(JOIN_PROBE_GAP_US);
    }
    if (port->JoinWait.load() == 1) {
        for (uint32_t step = 1; step <= JOIN_WAIT_STEPS; ++step) {
            NdisCommonDelayUs(JOIN_WAIT_STEP_US);
            if (step < JOIN_WAIT_STEPS) {
                if (port->JoinWait.load() == 0) break;
                continue;
            }
            DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "join: no answer from the target");
            ClearAdapterFlagWithCaller(adapter, AF_SCAN_RUNNING, __func__);
        }
    }
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "join wait over: %02x:%02x:%02x:%02x:%02x:%02x", target[0],
             target[1], target[2], target[3], target[4], target[5]);
    PlatformArmTimer(port, &port->BeaconTimer, 0);
    return status;
}

void MlmeSyncBeaconTimeoutTimerCallback(void*, PortContext* owner, PlatformTimer*, void*) {
    if (owner == nullptr || owner->Adapter == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "beacon time-out without a port");
        return;
    }
    AdapterContext* adapter = owner->Adapter;
    uint8_t waiting = 1;
    owner->JoinWait.compare_exchange_strong(waiting, 0);
    if ((adapter->AdapterFlags.load() & kBeaconTimeoutStopFlags) != 0) return;
    MlmeEnqueue(adapter, owner, SYNC_STATE_MACHINE, SyncMsgBeaconTimeout, 0, 0, nullptr);
}
