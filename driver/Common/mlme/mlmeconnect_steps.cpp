// Connection control's waiting states for join, authentication,
// association and disassociation.
#include "driver/Common/mlme/mlmeconnect_steps.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/he/he.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmeconnect.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_bss.h"
#include "driver/platform/wdi/wdievent_platform.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/ndis6/n6indicate_conn.h"
#include "driver/Common/mlme/mlme_sae.h"
#include "driver/Common/mlme/mlmeauth.h"
#include "driver/Common/mlme/mlmecntl_link.h"
#include "driver/Common/mlme/mlmeconnect_scan.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/zqcmd_scan.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/wdi/wdigenerator.h"
#include "os/kernel/clock.h"

namespace {

// Carries a connection attempt from the join result through authentication and association to link
// up, and restarts it after a disassociation. Each waiting step takes one result element, reads
// its status and either posts the next request or gives the candidate up. The current target lives
// in adapter->ConnectAttempt, which the steps share, while port->CntlMachine.CurrState names the
// result awaited next. Giving a candidate up usually means moving CandidateIndex on and calling
// MlmeCntlIterateOnBssTab. The parameter fillers build the request bodies, and the fast transition
// check decides beforehand whether authentication may use the FT algorithm.
constexpr uint32_t kAuthSharedKeyOs = 0x80000004;
constexpr uint16_t kStatusStartRefused = 83;
constexpr uint16_t kStatusInvalidPmkid = 37;
constexpr uint16_t kStatusSaePmkid = 53;

// Reads the status as little endian from the first two body bytes, so 0x35 0x00 gives 53. A body
// shorter than two bytes yields MLME_STATUS_INVALID_REQUEST instead of being read past its end,
// and callers then handle it like other failures.
uint16_t StatusOf(const MlmeQueueElement* element) {
    if (element->BodyLength < 2) return MLME_STATUS_INVALID_REQUEST;
    return static_cast<uint16_t>(element->Body[0] | (element->Body[1] << 8));
}

// Leaves CurrState alone, so the caller has to set the state that will receive the result:
// MlmeCntlWaitJoinProc picks CntlStateWaitAuth, and MlmeCntlWaitAuthProc picks CntlStateWaitAuth2
// for its retry.
void PostAuth(AdapterContext* adapter, PortContext* port) {
    AuthReqBody body{};
    MlmeCntAuthParmFill(adapter, &body, adapter->ConnectAttempt.TargetBssid,
                        MlmeCntAuthAlgorithm(port));
    MlmeEnqueue(adapter, port, AUTH_STATE_MACHINE, AuthMsgRequest, sizeof(body), 0, &body);
}

// Unlike PostAuth, this also moves the connection control machine to its next waiting state, so
// callers return straight after it.
void PostAssoc(AdapterContext* adapter, PortContext* port) {
    AssocReqBody body{};
    MlmeCntAssocParmFill(adapter, &body);
    // RoamFlag 1 is enough for a reassociation. Another nonzero value, say 2, needs fast
    // transition in use with its second parameters both requested and received; otherwise a plain
    // association request goes out.
    const bool reassoc =
        port->RoamFlag == 1 || (port->RoamFlag != 0 && port->FtInUse != 0 &&
                                port->FtSecondParamsRequested != 0 && port->FtParamsReceived != 0);
    MlmeEnqueue(adapter, port, ASSOC_STATE_MACHINE,
                reassoc ? AssocMsgReassocRequest : AssocMsgRequest, sizeof(body), 0, &body);
    port->CntlMachine.CurrState = CntlStateWaitAssoc;
}

// Starts the SAE exchange by an event to the OS instead of a queued authentication request. The
// event carries no frame, only the target address, and the resend state is reset before it so the
// exchange starts afresh.
void RequestFullSae(AdapterContext* adapter, PortContext* port) {
    // The access point's SAE frames go to the SAE machine from now on.
    port->SaeAuth.store(1);
    MlmeSAEResendReset(adapter, port);
    WdiGeneratorEventIndicateSAE(adapter, port, nullptr, 0, adapter->ConnectAttempt.TargetBssid, 0);
}

}  // namespace

void MlmeCntAuthParmFill(AdapterContext*, AuthReqBody* out, const uint8_t address[6],
                         uint16_t algorithm) {
    *out = AuthReqBody{};
    std::memcpy(out->Addr, address, 6);
    out->Alg = algorithm;
    out->Timeout = AUTH_TIMEOUT_MS;
}

void MlmeCntDisassocParmFill(AdapterContext*, DisassocReqBody* out, const uint8_t address[6],
                             uint16_t reason) {
    *out = DisassocReqBody{};
    std::memcpy(out->Addr, address, 6);
    out->Reason = reason;
}

void MlmeCntSsidParmFill(PortContext*, StartReqBody* out, const uint8_t* ssid, uint32_t length) {
    *out = StartReqBody{};
    // SsidLen is clamped to 32 before it serves as the copy length, so a length of 40 copies 32
    // bytes and cannot overrun the SSID field.
    out->SsidLen = static_cast<uint8_t>(std::min<uint32_t>(length, 32));
    if (ssid != nullptr) std::memcpy(out->Ssid, ssid, out->SsidLen);
}

// Takes the address from the attempt but prefers the capability word of the current candidate
// entry.
void MlmeCntAssocParmFill(AdapterContext* adapter, AssocReqBody* out) {
    const ConnectAttempt& attempt = adapter->ConnectAttempt;
    *out = AssocReqBody{};
    std::memcpy(out->Addr, attempt.TargetBssid, 6);
    uint16_t capability = attempt.CapabilityInfo;
    // CandidateIndex is advanced on failures and can reach Count, so the entry is read only while
    // the index is in range; otherwise the attempt's own CapabilityInfo stands.
    if (attempt.CandidateIndex < attempt.CandidateTab.Count) {
        capability = attempt.CandidateTab.Entries[attempt.CandidateIndex].CapabilityInfo;
    }
    out->CapabilityInfo = capability & ASSOC_CAPABILITY_MASK;
    out->ListenInterval = adapter->ListenInterval;
    out->Timeout = ASSOC_REQ_TIMEOUT_MS;
}

// Shared key is tested first and wins over fast transition. FT is chosen only when a roam has fast
// transition in use and a mobility domain element is saved, which MlmeCntlFTCheckMdId arranges.
// The rest, SAE with a cached PMKID included, falls through to open.
uint16_t MlmeCntAuthAlgorithm(const PortContext* port) {
    const uint32_t auth = port->Cipher.AuthAlgorithm;
    if (auth == AUTH_SHARED_KEY || auth == kAuthSharedKeyOs) return AUTH_ALG_SHARED_KEY;
    if (port->RoamFlag != 0 && port->FtInUse != 0 && port->FtMdie.Data != nullptr) {
        return AUTH_ALG_FT;
    }
    return AUTH_ALG_OPEN;
}

// On success prepares the peer entry, the channel and the firmware's station record, in that
// order, before authentication starts. On failure it leaves the candidate, or ends the attempt
// when WpsStateWord is 2 or more.
void MlmeCntlWaitJoinProc(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr || element->MsgId != CntlMsgJoinResult) return;
    ConnectAttempt& attempt = adapter->ConnectAttempt;
    const uint16_t status = StatusOf(element);
    if (status != 0) {
        if (status == kStatusStartRefused) XmitKickPortSendThread(port);
        if (port->WpsStateWord >= 2) {
            MlmeCntlPostConnectFailure(adapter, port);
            return;
        }
        // The index moves past the refused candidate before the walk over the table resumes;
        // without this the same entry would still be the current one.
        ++attempt.CandidateIndex;
        if (attempt.TargetBssType == 1) PlatformIndicateAssociationCompletion(adapter, port, 2, 51);
        MlmeCntlIterateOnBssTab(port);
        return;
    }
    // A scan still running is aborted and its flag cleared before the channel is requested for the
    // connection.
    if ((adapter->AdapterFlags.load() & AF_SCAN_RUNNING) != 0) {
        ScanResetNeighborAPInfoList(adapter);
        ZqCmdSendAbortScan(adapter, port);
        ClearAdapterFlagWithCaller(adapter, AF_SCAN_RUNNING, __func__);
    }
    // An existing peer entry for this role is reused by overwriting its address, so moving to
    // another candidate does not need a second entry. Only when there is none is one inserted.
    MacTableEntry* peer = MlmeSyncMacTabMatchedRoleType(port, GetWlanRoleType(port));
    if (peer != nullptr) {
        std::memcpy(peer->Addr, attempt.TargetBssid, 6);
    } else {
        peer = MacTableInsertEntry(adapter, port, attempt.TargetBssid, 1);
        if (peer == nullptr) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "join: no peer entry for the target");
            return;
        }
    }
    peer->PeerState = adapter->ConnectionPhase;
    // The earlier channel request is aborted before the one for this target's channel and band is
    // made.
    ZqCmdChPrivilageAbort(adapter, port);
    ZqCmdChPrivilage(adapter, port, attempt.TargetChannel, static_cast<uint8_t>(attempt.TargetBand),
                     CH_PRIVILEGE_REQUEST, CH_REQ_TYPE_CONNECT, nullptr, nullptr, 0, 0);
    ZqCmdSendStaRecUpdate(adapter, port, peer, nullptr);
    if (port->FullSae == 1) {
        RequestFullSae(adapter, port);
    } else {
        // An SAE network tried with a cached PMKID authenticates open: the
        // access point's answer belongs to the authentication machine, not
        // to the SAE machine, which would drop it.
        if (port->Cipher.AuthAlgorithm == AUTH_WPA3_SAE) port->SaeAuth.store(0);
        PostAuth(adapter, port);
    }
    port->CntlMachine.CurrState = CntlStateWaitAuth;
    adapter->JoinTime = os::Clock::SystemTime();
}

// A first failure does not cost the candidate in the ordinary case: authentication is posted once
// more to the same target and MlmeCntlWaitAuthProc2 judges the second result.
void MlmeCntlWaitAuthProc(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return;
    adapter->AuthTime = os::Clock::SystemTime();
    if (element->MsgId != CntlMsgAuthResult) return;
    if (StatusOf(element) == 0) {
        PostAssoc(adapter, port);
        return;
    }
    // A fast transition roam whose second parameters were requested but have not arrived is not
    // retried. The request mark is cleared so that it does not carry over to the next candidate.
    if (port->RoamFlag != 0 && port->FtInUse != 0 && port->FtSecondParamsRequested != 0 &&
        port->FtParamsReceived == 0) {
        port->FtSecondParamsRequested = 0;
        port->CntlMachine.CurrState = CntlStateIdle;
        ++adapter->ConnectAttempt.CandidateIndex;
        MlmeCntlIterateOnBssTab(port);
        return;
    }
    // The retry below posts an authentication request through PostAuth, which is not how a full
    // SAE exchange starts, so this case goes to the next candidate directly.
    if (port->FullSae == 1) {
        port->CntlMachine.CurrState = CntlStateIdle;
        ++adapter->ConnectAttempt.CandidateIndex;
        MlmeCntlIterateOnBssTab(port);
        return;
    }
    port->CntlMachine.CurrState = CntlStateWaitAuth2;
    PostAuth(adapter, port);
}

// Handles the result of the single retry. Success goes on to association with AssocRetry reset;
// failure now gives the candidate up, or ends the attempt when WpsStateWord is 2 or more.
void MlmeCntlWaitAuthProc2(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr || element->MsgId != CntlMsgAuthResult) return;
    if (StatusOf(element) == 0) {
        adapter->ConnectionPhase = 2;
        adapter->AssocRetry = 0;
        PostAssoc(adapter, port);
        return;
    }
    if (port->WpsStateWord >= 2) {
        MlmeCntlPostConnectFailure(adapter, port);
        return;
    }
    port->CntlMachine.CurrState = CntlStateIdle;
    ++adapter->ConnectAttempt.CandidateIndex;
    MlmeCntlIterateOnBssTab(port);
}

void MlmeCntlWaitAssocProc(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "association result without a port");
        return;
    }
    // For a station the result is ignored, with no state change, unless the association machine is
    // already back in its idle state.
    if (port->PortType == PORT_TYPE_STATION && port->AssocStateMachine.CurrState != AssocStateIdle) {
        return;
    }
    if (element->MsgId != CntlMsgAssocResult) return;
    ConnectAttempt& attempt = adapter->ConnectAttempt;
    const uint16_t status = StatusOf(element);
    if (status == 0) {
        PlatformCancelTimer(&port->AssocTimer, nullptr);
        adapter->AssocRetry = 0;
        PlatformIndicateAssociationCompletion(adapter, port, 0, 64);
        MacTableEntry* peer = MlmeSyncMacTabMatchedRoleType(port, GetWlanRoleType(port));
        if (peer == nullptr) peer = MacTableInsertEntry(adapter, port, attempt.TargetBssid, 1);
        if (peer == nullptr) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "association: no peer entry");
            return;
        }
        // These are the short guard interval bits of the HT capability field for 20 and 40 MHz. A
        // first byte of 0x60 sets both peer flags, and 0x20 only the first.
        if ((port->HtCapBody[0] & 0x20) != 0) peer->Flags |= MAC_FLAG_SGI20;
        if ((port->HtCapBody[0] & 0x40) != 0) peer->Flags |= MAC_FLAG_SGI40;
        N6PlatformIndicateLinkUpHook(adapter, port);
        MlmeCntLinkUp(adapter, port, 1);
        port->CntlMachine.CurrState = CntlStateIdle;
        if (adapter->Registry.EnableSR != 0) HeSetSrEnableToFw(port, 1);
        return;
    }
    // This status ends the attempt without trying another candidate. The adapter's PMKID table and
    // the port's record are wiped first, so a later attempt cannot offer the same cached keys.
    if (status == kStatusInvalidPmkid) {
        if (adapter->PmkidCount != 0) {
            adapter->PmkidCount = 0;
            for (PmkidEntry& e : adapter->PmkidTable) e = PmkidEntry{};
            std::memset(adapter->PmkidValid, 0, sizeof(adapter->PmkidValid));
            std::memset(port->PmkidRecord, 0, sizeof(port->PmkidRecord));
        }
        PlatformIndicateAssociationCompletion(adapter, port, 2, 177);
        PlatformIndicateConnectionCompletion(adapter, port, 0, 178);
        port->CntlMachine.CurrState = CntlStateIdle;
        return;
    }
    if (port->WpsStateWord >= 2) {
        MlmeCntlPostConnectFailure(adapter, port);
        return;
    }
    // The cached PMKID was refused, so the same candidate is tried again with a full SAE exchange.
    // Setting FullSae to 1 also limits this to one fallback: a second status 53 fails the test and
    // moves on below.
    if (status == kStatusSaePmkid && port->Cipher.AuthAlgorithm == AUTH_WPA3_SAE &&
        port->FullSae == 0) {
        if (MlmeSyncMacTabMatchedRoleType(port, GetWlanRoleType(port)) != nullptr) {
            port->FullSae = 1;
            port->TryPmkid = 0;
            RequestFullSae(adapter, port);
        }
        return;
    }
    PlatformIndicateAssociationCompletion(adapter, port, 2, 66);
    // Only a station port steps to the next candidate here; for other port types the index stays
    // where it is.
    if (port->PortType == PORT_TYPE_STATION) ++attempt.CandidateIndex;
    MlmeCntlIterateOnBssTab(port);
}

// Takes the old link down first, then either starts a network of its own or begins the candidate
// walk again from entry 0.
void MlmeCntlWaitDisassocProc(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr || element->MsgId != CntlMsgDisassocResult) return;
    uint8_t noted[6];
    std::memcpy(noted, port->CurrentBssid, 6);
    MlmeCntLinkDown(adapter, port, 0);
    (void)noted;
    ConnectAttempt& attempt = adapter->ConnectAttempt;
    // With no candidates and DesiredBssType 2 there is nothing to join, so a start request with
    // the desired SSID goes to the synchronisation machine and its result is awaited in
    // CntlStateWaitStart.
    if (attempt.CandidateTab.Count == 0 && adapter->DesiredBssType == 2) {
        StartReqBody body{};
        MlmeCntSsidParmFill(port, &body, attempt.DesiredSsid, attempt.DesiredSsidLen);
        MlmeEnqueue(adapter, port, SYNC_STATE_MACHINE, SyncMsgStartReq, sizeof(body), 0, &body);
        port->CntlMachine.CurrState = CntlStateWaitStart;
        return;
    }
    attempt.CandidateIndex = 0;
    if (port->WpsStateWord == 2) {
        MlmeCntlPostConnectFailure(adapter, port);
        return;
    }
    MlmeCntlIterateOnBssTab(port);
}

// Looks for an OS-supplied entry that matches the current candidate by BSSID and mobility domain,
// saves its elements on the port and records the outcome in FtInUse. The early returns leave
// FtInUse and the saved elements as they were.
void MlmeCntlFTCheckMdId(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr || port->FtSkip != 0) return;
    const ConnectAttempt& attempt = adapter->ConnectAttempt;
    if (attempt.CandidateIndex >= attempt.CandidateTab.Count) return;
    const BssEntry& target = attempt.CandidateTab.Entries[attempt.CandidateIndex];
    // The entry's mobility domain: a presence byte, then the domain id and
    // the capability as the element carries them.
    if (target.MobilityDomain[0] == 0) return;
    if (target.AuthAlgorithm != AUTH_RSNA || port->FtOsEntryCount == 0) return;
    bool matched = false;
    // The OS count is capped at the table size, so the loop cannot run past FtOsEntries.
    const uint32_t count = std::min<uint32_t>(port->FtOsEntryCount, FT_OS_ENTRY_COUNT);
    for (uint32_t i = 0; i < count && !matched; ++i) {
        const FtOsEntry& e = port->FtOsEntries[i];
        if (std::memcmp(e.Bssid, attempt.TargetBssid, 6) != 0 || e.First.Data == nullptr ||
            std::memcmp(e.MdId, target.MobilityDomain + 1, 2) != 0) {
            continue;
        }
        // FtInUse is read here with its value from before this check, as it is rewritten only
        // after the loop. A roam already using fast transition needs the second element too, so
        // entries lacking it are passed over.
        const bool roam = port->RoamFlag != 0 && port->FtInUse != 0;
        if (roam && e.Second.Data == nullptr) continue;
        if (!MlmeSaveBlob(adapter, &port->FtMdie,
                          std::span<const uint8_t>(e.First.Data, e.First.Length),
                          FT_ELEMENT_POOL_TAG) ||
            (roam && !MlmeSaveBlob(adapter, &port->FtIe,
                                   std::span<const uint8_t>(e.Second.Data, e.Second.Length),
                                   FT_ELEMENT_POOL_TAG))) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "fast transition: no memory for the elements");
            break;
        }
        // The saved element starts with two header bytes, so the domain id and capability occupy
        // offsets 2 to 4. That needs at least 5 bytes; a shorter element is left unpatched.
        if (port->FtMdie.Length >= 5) std::memcpy(port->FtMdie.Data + 2, e.MdId, 3);
        if (roam) std::memcpy(port->PmkR0Name, e.PmkR0Name, 16);
        matched = true;
    }
    // This also covers the memory failure above, where the first element may already be saved.
    // Freeing it keeps MlmeCntAuthAlgorithm from finding element data for a target that did not
    // match.
    if (!matched) MlmeFreeBlob(&port->FtMdie);
    port->FtInUse = matched ? 1 : 0;
}

// Asks the OS for the second set of parameters for the current target and returns without waiting.
// MlmeCntlWaitAuthProc and PostAssoc later read FtParamsReceived to see whether they came.
void MlmeCntlFT2ndAssocParamRequest(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr || port->FtSkip != 0) return;
    if (port->RoamFlag != 0 && port->FtInUse != 0 && port->FtSecondParamsRequested != 0) {
        WdiEventIndicationFtAssocParamsNeeded(adapter, port, adapter->ConnectAttempt.TargetBssid);
    }
}
