#include "driver/Common/mlme/mlme_mcc.h"
#include "driver/Common/mlme/mlmecntl_link.h"

#include <atomic>
#include <algorithm>
#include <array>
#include <cstring>

#include "driver/Common/ap/ap_wps.h"
#include "driver/Common/he/twt_fsm.h"
#include "driver/Common/ap/apmain.h"
#include "driver/Common/he/cnm.h"
#include "driver/Common/he/he.h"
#include "driver/Common/he/vht.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/hal/common/biossar_rfim.h"
#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlme_roam.h"
#include "driver/Common/mlme/mlmeassoc.h"
#include "driver/Common/mlme/mlmeauth.h"
#include "driver/Common/mlme/mlme_reposit.h"
#include "driver/Common/mlme/mlme_saquery.h"
#include "driver/Common/mlme/mlmeconnect.h"
#include "driver/Common/mlme/mlme_score.h"
#include "driver/Common/mlme/mlmesync_neighbor.h"
#include "driver/Common/mlme/mlmesync_probe.h"
#include "driver/Common/zqcmd_scan.h"
#include "driver/Common/mlme/mlmeinfo.h"
#include "driver/Common/mlme/mlmeinfo_key.h"
#include "driver/Common/mlme/mlmeinfo_pwr.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/Common/p2p/p2p_action.h"
#include "driver/Common/p2p/p2p_action_tx.h"
#include "driver/Common/p2p/p2p_group.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/Common/recv_data.h"
#include "driver/Common/zqcmd_bss.h"
#include "driver/Common/zqcmd_link.h"
#include "driver/hal/common/phycfg.h"
#include "driver/platform/ndis6/ndis6common_registry.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/n6txrx_classify.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/wdi/ndiswdi_port.h"
#include "driver/platform/wdi/wdievent_platform.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wditask.h"
#include "driver/platform/wdi/wdigenerator.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "os/kernel/clock.h"

namespace {

// Bit 27 of the port's HT configuration word: 20/40 MHz coexistence
// management.
constexpr uint32_t kHtConfigCoexistence2040 = 1u << 27;


constexpr uint32_t kPortFlagUapsd = 0x1000;
constexpr uint32_t kPortFlagCleared2000 = 0x2000;
constexpr uint32_t kPortFlag4 = 0x4;
constexpr uint32_t kFeature11n40MhzNote = 0x2;
constexpr uint32_t kAdapterNoProtectUpdate = 0x40000000;
constexpr uint32_t kWpsRegistering = 18;    // WPS state: registration under way
constexpr uint32_t kWpsResultLinkLost = 15;  // WPS result: the link went down during it
constexpr uint32_t kCertRegNoPmConnected = 0x4;
constexpr uint32_t kAuthWpaFamily = 2;  // above: WPA family
constexpr uint32_t kAuthSha256 = 8;
constexpr uint16_t kRsnMfp = 0x80;
constexpr uint32_t kMlmeMessagePoolTag = os::PoolTag("05ZQ");
constexpr uint32_t kDisassocWaitUs = 100000;
constexpr uint32_t kCallerDisconnectMode1 = 0x6E;
constexpr uint32_t kCallerDisconnectOther = 0x6F;
constexpr uint32_t kCallerAdhocMode1 = 0x70;
constexpr uint32_t kCallerAdhocOther = 0x71;
constexpr uint32_t kCallerLinkUp = 0;

bool AllZero(const uint8_t* a) {
    return std::all_of(a, a + 6, [](uint8_t b) { return b == 0; });
}

// The access points whose links run with the PCIe L1 substates off. The
// addresses are board data; these boards list none.
constexpr std::array<std::array<uint8_t, 6>, 0> kL1ssOffAccessPoints{};

bool InIotApList(const uint8_t* bssid) {
    return std::any_of(kL1ssOffAccessPoints.begin(), kL1ssOffAccessPoints.end(),
                       [&](const std::array<uint8_t, 6>& a) {
                           return std::equal(a.begin(), a.end(), bssid);
                       });
}

// An action-frame exchange of the Wi-Fi Direct group port that waits for
// its answer ends with the link: cancelling its timer alone would leave
// the machine waiting for good and the OS's send never completed, so the
// time-out the timer would have posted is posted now.
void EndGroupPortActionWait(AdapterContext* adapter) {
    if (adapter->P2pContext == nullptr || adapter->P2pContext->DevicePort == nullptr) return;
    const uint8_t n = adapter->P2pContext->DevicePort->P2pGroupPortIndex;
    PortContext* group = n < MAX_PORT_NUM ? adapter->Ports[n] : nullptr;
    if (group == nullptr || group->ActionMachine.CurrState.load() != ACTION_STATE_WAIT_RESPONSE) {
        return;
    }
    PlatformCancelTimer(&group->ActionFrameTimer, nullptr);
    MlmeEnqueue(adapter, group, ACTION_STATE_MACHINE, ACTION_MSG_TIMEOUT, 0, 0, nullptr);
}

uint16_t PeerRole(const PortContext* port) {
    if (port->PortType == PORT_TYPE_P2P_CLIENT) return WLAN_ROLE_P2P_CLIENT;
    if (port->PortType == PORT_TYPE_STATION) return GetWlanRoleType(port);
    return WLAN_ROLE_STATION;
}

uint64_t Now() {
    return static_cast<uint64_t>(os::Clock::SystemTime());
}

// The link's bandwidth code and centre channel as the peer and the chip
// allow them.
void DecideBandwidth(AdapterContext* adapter, PortContext* port, MacTableEntry* peer, uint8_t* bw,
                     uint8_t* centre) {
    const TargetBssCaps& caps = adapter->TargetBssCaps;
    const uint8_t primary = port->Channel;
    const bool ht40 = (caps.ApHtOperation[1] & 0x4) != 0;
    if (peer != nullptr && peer->He6gPresent != 0) {
        uint8_t c = primary;
        He6gCentralChannelDecision(primary, peer->He6gOpWidth, port->PortCentralChannel, &c);
        const uint8_t width = peer->He6gOpWidth == 4 ? 3 : peer->He6gOpWidth;
        *bw = std::min<uint8_t>(width, 3);
        *centre = c;
        return;
    }
    if (caps.VhtPresent != 0) {
        const uint8_t width = caps.VhtOpBody[0];
        const uint8_t seg0 = caps.VhtOpBody[1];
        const uint8_t seg1 = caps.VhtOpBody[2];
        const uint8_t capWidthSet = static_cast<uint8_t>((caps.VhtCapBody[0] >> 2) & 0x3);
        const bool chip160 = adapter->ChipInfo.MaxBandwidth == 3;
        switch (width) {
            case 3:
                *bw = 0;
                *centre = 0;
                return;
            case 2:
                *bw = 3;
                *centre = seg1;
                return;
            case 1:
                if (seg1 != 0 && chip160 && (capWidthSet != 0 || port->OperatingBw == 3)) {
                    *bw = 3;
                    *centre = seg1;
                } else {
                    *bw = 2;
                    *centre = seg0;
                }
                return;
            case 0:
                *bw = ht40 ? 1 : 0;
                *centre = ht40 ? port->PortCentralChannel : primary;
                return;
            default:
                DBGPRINT(DBG_CONNECT, DBG_LVL_WARN, "VHT width %u not known: 20 MHz", width);
                *bw = 0;
                *centre = 0;
                return;
        }
    }
    if (ht40) {
        *bw = 1;
        *centre = port->PortCentralChannel;
        return;
    }
    *bw = 0;
    *centre = primary;
}

// The peer's transmit rate word from the port's configured one.
void SetPeerRateWord(AdapterContext* adapter, PortContext* port, MacTableEntry* peer) {
    const uint32_t configured = port->TxRateWord;
    uint32_t word = peer->TxRateCurrent;
    WRITE_PHY_CFG_MODE(adapter, &word, READ_PHY_CFG_MODE(adapter, &configured));
    const uint32_t mcs = READ_PHY_CFG_MCS(adapter, &configured);
    WRITE_PHY_CFG_MCS(adapter, &word, mcs);
    WRITE_PHY_CFG_BW(adapter, &word, READ_PHY_CFG_BW(adapter, &configured));
    WRITE_PHY_CFG_SHORT_GI(adapter, &word,
                           mcs == 32 ? 0 : READ_PHY_CFG_SHORT_GI(adapter, &configured));
    const uint32_t stbcCapability = (port->HtPhyInfo >> 4) & 0xF;
    uint32_t stbc = READ_PHY_CFG_STBC(adapter, &configured) == 1 && stbcCapability >= 2 ? 1 : 0;
    if ((peer->Flags & MAC_FLAG_HE) != 0) {
        if (READ_PHY_CFG_NSS(adapter, &word) == 0) stbc = 0;
    } else if (mcs > 7) {
        stbc = 0;
    }
    WRITE_PHY_CFG_STBC(adapter, &word, stbc);
    peer->TxRateCurrent = word;
    port->TxRateWord = word;
    port->MaxTxRateWord = word;
}

}  // namespace

// ---------------------------------------------------------------- link up

NTSTATUS MlmeCntLinkUp(AdapterContext* adapter, PortContext* port, uint8_t mode) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    ConnectAttempt& attempt = adapter->ConnectAttempt;

    // Start of link up; the old link's per-link marks go.
    port->LinkEventBits.fetch_or(LINK_EVENT_LINK_UP_STARTED);
    port->DisconnectInProgress.store(0);
    std::fill(std::begin(port->LinkStatCounters), std::end(port->LinkStatCounters), 0u);
    port->LinkStatCounters[0] = port->LinkStatCounters[1] = 50;
    if (FailBssEntry* fail = GetCurrentFailBss(port, &adapter->FailBssTab); fail != nullptr) {
        fail->AssocFailCount = 0;
        fail->AuthFailCount = 0;
    }
    PlatformCancelTimer(&port->DisassocTimer, nullptr);

    // The peer.
    const uint8_t wlan = MlmeSyncMacTabRoleTypeToWlanIdx(port, PeerRole(port));
    MacTableEntry* peer =
        wlan == MAC_NO_WLAN_INDEX ? nullptr : MlmeSyncMacTabMatchedWlanIdx(port, wlan);
    if (peer == nullptr) {
        DBGPRINT(DBG_CONNECT, DBG_LVL_ERROR, "link up on port %u: no peer entry", port->PortNumber);
    }

    // An ad hoc link drops the entry of the BSS it had before.
    if (mode == LINK_MODE_ADHOC && !AllZero(port->CurrentBssid)) {
        MacTableEntry* old = MacTableLookup(adapter, port, port->CurrentBssid);
        if (old != nullptr && old != peer) {
            MacTableDeleteAndResetEntry(adapter, port, old->WlanIndex, port->CurrentBssid, 0);
        }
    }

    // The current BSS record.
    PortContext* port0 = adapter->Ports[0];
    const bool port0Connected = port0 != nullptr && MlmeCntlPortConnected(port0);
    if (port->PortNumber == 0 || !port0Connected || port->PortType == PORT_TYPE_P2P_CLIENT) {
        const uint8_t ssidLen = std::min<uint8_t>(attempt.DesiredSsidLen, sizeof(port->CurrSsid));
        std::memcpy(port->CurrSsid, attempt.DesiredSsid, ssidLen);
        port->CurrSsidLen = ssidLen;
        std::memcpy(port->CurrentBssid, attempt.TargetBssid, 6);
        port->LinkAid = adapter->AssocId;
        const TargetBssCaps& caps = adapter->TargetBssCaps;
        port->RateSets.SupRateLen = std::min<uint8_t>(caps.SupRateLen, 12);
        std::memcpy(port->RateSets.SupRate, caps.SupRate, port->RateSets.SupRateLen);
        port->RateSets.ExtRateLen = std::min<uint8_t>(caps.ExtRateLen, 8);
        std::memcpy(port->RateSets.ExtRate, caps.ExtRate, port->RateSets.ExtRateLen);
        port->LastChannel = port->Channel;
        if (port->VhtEnable == 1 && caps.VhtPresent != 0) {
            adapter->TargetBssCaps.VhtInUse = 1;
        } else {
            adapter->TargetBssCaps.VhtInUse = 0;
        }
    }
    // A Wi-Fi Direct client takes the link's settings.
    P2pCopySettingsWhenLinkup(adapter, port);
    attempt.AfterReported = 0;

    // Connected, and the link's bandwidth.
    if (mode == LINK_MODE_ADHOC) {
        port->PortFlags.fetch_or(PORT_FLAG_IBSS_JOINED);
        port->PortFlags.fetch_and(~PORT_FLAG_CONNECTED);
    } else {
        port->PortFlags.fetch_or(PORT_FLAG_CONNECTED);
        port->PortFlags.fetch_and(~PORT_FLAG_IBSS_JOINED);
        uint8_t bw = 0;
        uint8_t centre = port->Channel;
        if (peer != nullptr && adapter->TargetBssCaps.HePresent != 0 && port->HeEnable == 1) {
            HeUpdateMacTable(adapter, port, peer);
        }
        DecideBandwidth(adapter, port, peer, &bw, &centre);
        if (peer != nullptr) {
            WRITE_PHY_CFG_BW(adapter, &peer->TxRateCurrent, bw);
            peer->OpBandwidth = bw;
        }
        port->OperatingBw = bw;
        port->PortCentralChannel = centre;
        // The data path's budgets follow the width the link runs at.
        port->ChannelWidthCode = bw;
        DecideMaxTxRxProcessNumber(port);
        adapter->Defaults.Feature11n &= ~kFeature11n40MhzNote;
    }

    // EDCA and protection.
    if (peer != nullptr) peer->InUse = 1;
    AsicSetEdcaParm(adapter, port, &port->Edca, true);
    AsicUpdateProtect(adapter, port, nullptr, 63, 1);

    // 10-13. Rates, statistics, time, port state.
    MlmeUpdateTxRates(adapter, port, 1);
    if (peer != nullptr) MlmeUpdateHtVhtTxRates(adapter, port, peer->WlanIndex);
    const uint64_t now = Now();
    if (peer != nullptr && port->PortType == PORT_TYPE_P2P_CLIENT) {
        peer->LinkUpTime = now;
    } else {
        adapter->LinkUpTime = now;
    }
    if (port->PortNumber == 0) MlmeUpdatePreferSsidTab(adapter, 1);
    NdisCommonNotifyPortState(port, 255, 0);
    port->PortFlags.fetch_or(PORT_FLAG_AP_ASSOC_ACCEPTED);
    // The data paths and the unified BSS information read the link from
    // the port's connection words: the receive path takes data only on a
    // media-connected link (and checks the sender against the BSSID on an
    // infrastructure one), the send path holds frames of a port without a
    // connection state. A firmware that refuses the link below takes them
    // away again with the link.
    const uint32_t kind = mode == LINK_MODE_ADHOC ? CONN_FLAG_BEACON_TRACK : CONN_FLAG_INFRA;
    port->UserCfg.ConnectionFlags =
        (port->UserCfg.ConnectionFlags & ~(CONN_FLAG_INFRA | CONN_FLAG_BEACON_TRACK)) | kind |
        CONN_FLAG_MEDIA_CONNECTED;
    port->ConnectionWord.fetch_or(
        static_cast<uint8_t>(PORT_CONN_MEDIA_CONNECTED | (mode == LINK_MODE_ADHOC ? 2 : 1)));
    // A client-role link is up: from now on the owner's beacons (its
    // absences, its channel switches) are the client's to follow. Link down
    // clears the mark, also when the firmware refuses the link below.
    if (port->PortType == PORT_TYPE_P2P_CLIENT && adapter->P2pContext != nullptr) {
        adapter->P2pContext->RoleFlags |= P2P_ROLE_CLIENT_LINK_UP;
    }

    // The firmware's BSS information and station record: the link is
    // only up once it has taken both.
    NTSTATUS status = ZqCmdSetBssInfo(adapter, port, 0);
    if (status == STATUS_SUCCESS && peer != nullptr) {
        status = ZqCmdSendStaRecUpdate(adapter, port, peer, nullptr);
    }
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_CONNECT, DBG_LVL_ERROR,
                 "link up on port %u: firmware refused the BSS (0x%08x), link taken down",
                 port->PortNumber, static_cast<uint32_t>(status));
        MlmeCntLinkDown(adapter, port, 0);
        if (attempt.ConnectionReported != 0) {
            PlatformIndicateRoamingCompletion(adapter, port, STATUS_UNSUCCESSFUL, kCallerLinkUp);
        } else {
            PlatformIndicateConnectionCompletion(adapter, port, STATUS_UNSUCCESSFUL, kCallerLinkUp);
        }
        return status;
    }

    // Multi-channel: the stay times, and the channel held for the
    // connection released now or after the deferred switch.
    MultiChannelLinkUp(adapter, port);

    port->LinkUpDone = 1;
    port->RoamCounter = 0;  // the OS's roams count from one link up to the next

    if (peer != nullptr) {
        // The peer entry, under the table's write lock.
        LOCK_STATE_EX state{};
        NdisAcquireRWLockWrite(&adapter->MacTabLock, &state);
        std::memcpy(peer->Addr, port->CurrentBssid, 6);
        peer->InUse = 1;
        peer->PeerState = 2;
        peer->AssocState = 2;
        peer->Adapter = adapter;
        peer->BaWindow = 64;
        NdisReleaseRWLock(&adapter->MacTabLock, &state);
        if ((peer->Flags & MAC_FLAG_WMM) != 0) {
            AsicUpdateProtect(adapter, port, adapter->TargetBssCaps.ApHtOperation, 60, 0);
        }
        // The peer's transmit rate word.
        SetPeerRateWord(adapter, port, peer);
        adapter->StaPeerWlanIndex = peer->WlanIndex;
    }
    std::fill(std::begin(adapter->AdapterLinkCounters), std::end(adapter->AdapterLinkCounters), 0u);
    PlatformIndicateLinkQuality(adapter, port->PortNumber);
    PlatformIndicateNewLinkSpeed(adapter, port->PortNumber, 0, 1);
    WdiEventIndicateLinkStateChange(adapter, port);

    std::memcpy(port->PrevBssid, port->CurrentBssid, 6);
    // A 2.4 GHz QoS link to an AP that manages 20/40 MHz coexistence,
    // with the port's coexistence option: the overlapping channels are
    // marked, and the BSSs the port's scans hear there are reported.
    // The AP's extended capabilities are taken over on HT links only, and
    // an HT link is a QoS link (the peer's WMM mark comes with the first
    // beacon after link up).
    if (port->Band == 1 && peer != nullptr &&
        (adapter->ConnectAttempt.ExtCapabilities[0] & 0x01) != 0 &&
        (port->Cfg.HtConfigWord & kHtConfigCoexistence2040) != 0 &&
        (port->PortFlags.fetch_or(PORT_FLAG_COEX_2040) & PORT_FLAG_COEX_2040) == 0) {
        MlmeSyncChListMarkObssChannels(adapter);
        port->Coexist2040Byte |= COEX_BYTE_REPORTS;
    }
    adapter->PhyModeCopy = port->PhyMode;

    // Power management.
    if ((adapter->Registry.CertReg & kCertRegNoPmConnected) == 0) {
        const NTSTATUS pm = ZqCmdSetPmIndicateBssConnected(adapter, port);
        if (pm != STATUS_SUCCESS) {
            DBGPRINT(DBG_CONNECT, DBG_LVL_WARN, "BSS connected notice: 0x%08x",
                     static_cast<uint32_t>(pm));
        }
    }
    if (ZqCmdSetPowerCtrl(adapter, port, 0) == STATUS_SUCCESS) {
        MlmeInfoStartKeepActivePeriod(adapter, port);
    }

    // The link's frequency range to the platform, the last channel,
    // and the report to the OS.
    if (mode == LINK_MODE_INFRA) {
        if (adapter->Registry.RFIMEn != 0) ACPIAddWiFiRF(adapter, port, &adapter->SarTables);
        if (port->PortNumber == 0) {
            adapter->Defaults.LastChannel = port->Channel;
            adapter->Defaults.LastBand = static_cast<uint8_t>(port->Band);
            const NTSTATUS written =
                Ndis6CommonSetRegistry(adapter, REG_WRITE_LAST_CHANNEL | REG_WRITE_LAST_BAND);
            if (written != STATUS_SUCCESS) {
                DBGPRINT(DBG_CONNECT, DBG_LVL_WARN, "last channel not written: 0x%08x",
                         static_cast<uint32_t>(written));
            }
        }
        if (attempt.ConnectionReported != 0) {
            PlatformIndicateRoamingCompletion(adapter, port, STATUS_SUCCESS, kCallerLinkUp);
        } else {
            PlatformIndicateConnectionCompletion(adapter, port, STATUS_SUCCESS, kCallerLinkUp);
            attempt.ConnectionReported = 1;
            attempt.FirstAttempt = 0;
        }
        adapter->LinkUpMilestone = Now();
    }

    if (adapter->Registry.EnDefaultIotApRule != 0 && InIotApList(port->CurrentBssid)) {
        DynamicDisableL1ss(adapter, 0);
    }
    port->LinkEventBits.fetch_or(LINK_EVENT_LINK_UP_DONE);
    DBGPRINT(DBG_CONNECT, DBG_LVL_INFO, "link up on port %u: bandwidth %u, centre %u",
             port->PortNumber, port->OperatingBw, port->PortCentralChannel);
    return STATUS_SUCCESS;
}

void DynamicDisableL1ss(AdapterContext* adapter, uint8_t value) {
    if (adapter == nullptr) return;
    if (adapter->L1ssEnabled == 1 && adapter->L1ssDisabledForLink == 0) {
        adapter->L1ssEnabled = value;
        adapter->L1ssDisabledForLink = 1;
    } else if (adapter->L1ssDisabledForLink != 0) {
        adapter->L1ssEnabled = value;
        adapter->L1ssDisabledForLink = 0;
    } else {
        DBGPRINT(DBG_CONNECT, DBG_LVL_TRACE, "L1 substates unchanged (%u)", value);
        return;
    }
    if (adapter->ChipOps.PcieConfigAspmL1ss != nullptr)
        adapter->ChipOps.PcieConfigAspmL1ss(adapter);
}

// ---------------------------------------------------------------- link down

void MlmeCntLinkDown(AdapterContext* adapter, PortContext* port, uint8_t flag) {
    if (adapter == nullptr || port == nullptr) return;
    // A client's wait for its owner's channel switch ends with the link,
    // and the frames counted pending for its peers are forgotten.
    const uint8_t wlan = MlmeSyncMacTabRoleTypeToWlanIdx(port, PeerRole(port));
    if (port->PortType == PORT_TYPE_P2P_CLIENT) {
        PlatformCancelTimer(&port->P2pEcsaGcToTimer, nullptr);
        MlmeResetGCTxPendingPktCount(adapter);
    }
    // The reported frequency ranges are withdrawn.
    if (adapter->Registry.RFIMEn != 0) SarRemoveAMDWiFiRF(adapter, port, &adapter->SarTables);
    PlatformCancelTimer(&port->DisassocTimer, nullptr);
    PlatformCancelTimer(&adapter->KeepActivePwrTimer, nullptr);
    adapter->KeepActiveRunning.store(0);
    // An SA Query asks after this link only: left running, its second would
    // end the next link, and its wait state would keep the next link's
    // unprotected teardowns from starting a query of their own.
    port->SaQueryFinished.store(1);
    PlatformCancelTimer(&port->PmfReqTimer, nullptr);
    PlatformCancelTimer(&port->PmfConfirmTimer, nullptr);
    port->SaQueryMachine.CurrState = SaQueryStateIdle;
    adapter->LinkUpTime = 0;
    adapter->Defaults.Feature11n &= ~kFeature11n40MhzNote;

    // Only a connected station has a link to take down.
    if ((port->PortFlags.load() & PORT_FLAG_CONNECTED) == 0) {
        DBGPRINT(DBG_CONNECT, DBG_LVL_TRACE, "link down on port %u: not connected",
                 port->PortNumber);
        return;
    }
    MacTableEntry* peer =
        wlan == MAC_NO_WLAN_INDEX ? nullptr : MlmeSyncMacTabMatchedWlanIdx(port, wlan);
    // The current link becomes the previous one.
    if (peer != nullptr && peer->Timer != nullptr) PlatformCancelTimer(peer->Timer, nullptr);
    std::memcpy(port->PrevSsid, port->CurrSsid, sizeof(port->PrevSsid));
    port->PrevSsidLen = port->CurrSsidLen;
    std::memcpy(port->PrevBssid, port->CurrentBssid, 6);
    port->PortFlags.fetch_and(~(PORT_FLAG_CONNECTED | PORT_FLAG_AP_ASSOC_ACCEPTED));
    port->UserCfg.ConnectionFlags.fetch_and(
        ~(CONN_FLAG_INFRA | CONN_FLAG_BEACON_TRACK | CONN_FLAG_MEDIA_CONNECTED));
    port->ConnectionWord.fetch_and(
        static_cast<uint8_t>(~(PORT_CONN_MEDIA_CONNECTED | PORT_CONN_STATE_BITS)));
    if (adapter->Registry.EnDefaultIotApRule != 0 && InIotApList(port->CurrentBssid)) {
        DynamicDisableL1ss(adapter, 1);
    }
    // Forget the AP unless a disconnect asked to keep it.
    ConnectAttempt& attempt = adapter->ConnectAttempt;
    if (attempt.KeepBssEntry != 0) {
        attempt.KeepBssEntry = 0;
    } else {
        BssTableDeleteEntryEx(&adapter->ScanTab, port->CurrentBssid, port->Channel, port->CurrSsid,
                              port->CurrSsidLen);
        BssRepositTableDeleteEntryEx(adapter, port->CurrentBssid, port->Channel, port->CurrSsid,
                                     port->CurrSsidLen);
    }
    port->PortFlags.fetch_and(~(kPortFlagCleared2000 | kPortFlag4));
    MultiChannelLinkDown(adapter, port);
    NdisCommonNotifyPortState(port, 255, 1);
    std::memset(port->HeOperation, 0, sizeof(port->HeOperation));
    // Port 0's 6 GHz link is gone: its access point's power type no longer
    // picks the 6 GHz limits.
    if (port == adapter->Ports[0]) adapter->He6gFlag = 0;
    port->LinkEventBits.fetch_or(LINK_EVENT_LINK_DOWN_STARTED);

    // The firmware forgets the BSS.
    NTSTATUS status = ZqCmdPmDisableBss(adapter, port);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_CONNECT, DBG_LVL_WARN, "power management end: 0x%08x",
                 static_cast<uint32_t>(status));
    }
    status = ZqCmdSetBssInfo(adapter, port, 0);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_CONNECT, DBG_LVL_WARN, "BSS information cleared: 0x%08x",
                 static_cast<uint32_t>(status));
    }

    // Keys (before the peer entry that holds the pairwise key goes).
    const uint32_t auth = port->Cipher.AuthAlgorithm;
    const bool mfp = (port->OwnRsnCapabilities & kRsnMfp) != 0 &&
                     (port->ApRsnCapabilities & kRsnMfp) != 0 &&
                     (port->Cipher.UnicastCipher == OS_CIPHER_CCMP || auth == kAuthSha256);
    // Every WEP link, open or shared key, whether or not a group slot is
    // marked: its default keys sit in the firmware and in the adapter's
    // copies and must not outlive it.
    const uint32_t unicast = port->Cipher.UnicastCipher;
    const bool wep = (unicast == OS_CIPHER_WEP || unicast == OS_CIPHER_WEP40 ||
                      unicast == OS_CIPHER_WEP104) &&
                     port->PortType == PORT_TYPE_STATION;
    if (auth > kAuthWpaFamily || mfp || wep) {
        MlmeInfoWPARemoveAllKeys(adapter, port);
    } else {
        // No firmware key to remove, but no copy of a key outlives its link.
        for (GroupKeySlot& slot : port->GroupKeys) KeyMaterialWipe(&slot, sizeof(slot));
        for (MacTableEntry* e = port->MacTabHead; e != nullptr; e = e->Next) {
            KeyMaterialWipe(e->Key, sizeof(e->Key));
            KeyMaterialWipe(e->TxMicKey, sizeof(e->TxMicKey));
            KeyMaterialWipe(e->RxMicKey, sizeof(e->RxMicKey));
            e->KeyLength = 0;
            e->KeyValid = 0;
        }
    }

    // The old AP's entry, its target-wake-time agreements first.
    if (!AllZero(port->PrevBssid)) {
        MacTableEntry* old = MacTableLookup(adapter, port, port->PrevBssid);
        if (old != nullptr) {
            twtPlannerReset(adapter, old);
            MacTableDeleteAndResetEntry(adapter, port, old->WlanIndex, port->PrevBssid, 0);
        }
    }
    MlmeSyncMacTabPrint(port);

    // The station record.
    if (MlmeSyncMacTabMatchedRoleType(port, GetWlanRoleType(port)) != nullptr) {
        status = ZqCmdSendStaRecRemove(adapter, 1, 20, GetPortBssIndex(adapter, port));
        if (status != STATUS_SUCCESS) {
            DBGPRINT(DBG_CONNECT, DBG_LVL_WARN, "station records removed: 0x%08x",
                     static_cast<uint32_t>(status));
        }
    }

    // The link state.
    std::memset(port->CurrentBssid, 0, 6);
    std::memset(port->CurrSsid, 0, sizeof(port->CurrSsid));
    TargetBssCaps& caps = adapter->TargetBssCaps;
    std::memset(caps.ApHtOperation, 0, sizeof(caps.ApHtOperation));
    // What this AP offered must not reach the next one's request and
    // station record: its HT and HE are cleared with its VHT.
    caps.HtPresent = 0;
    caps.HePresent = 0;
    caps.He6gOpPresent = 0;
    caps.VhtPresent = 0;
    caps.VhtInUse = 0;
    std::memset(caps.VhtCapBody, 0, sizeof(caps.VhtCapBody));
    std::memset(caps.VhtOpBody, 0, sizeof(caps.VhtOpBody));
    attempt.AfterReported = 0;
    port->CurrSsidLen = 0;

    // Counters and averages.
    std::fill(std::begin(port->RssiAvg), std::end(port->RssiAvg), RSSI_FLOOR_DBM);
    port->RoamIndicationCount = 0;
    // The receive path's per-chain averages start again from the next AP's
    // first frame: carried over, the old link's signal would ask the OS to
    // roam away from a new AP it has not heard yet.
    if (adapter->RxPathContext != nullptr && port->PortNumber < MAX_PORT_NUM) {
        RxPathContext::PortSignal& signal = adapter->RxPathContext->Signal[port->PortNumber];
        for (uint32_t c = 0; c < 3; ++c) {
            std::atomic_ref<int16_t>(signal.RssiTotal[c]).store(0, std::memory_order_relaxed);
            std::atomic_ref<int8_t>(signal.RssiAverage[c]).store(0, std::memory_order_relaxed);
        }
    }
    if ((adapter->AdapterFlags.load() & kAdapterNoProtectUpdate) == 0) {
        AsicUpdateProtect(adapter, port, nullptr, 63, 1);
    }
    adapter->StaPeerWlanIndex = wlan;
    port->PortFlags.fetch_and(~kPortFlagUapsd);
    port->ConnectionState = PORT_CONNECTION_IDLE;
    if ((port->PortFlags.fetch_and(~PORT_FLAG_COEX_2040) & PORT_FLAG_COEX_2040) != 0) {
        port->Coexist2040Byte = 0;
        TriEventTableReset(adapter, port);
        MlmeSyncChListClearObssMark(adapter);
    }
    // The Wi-Fi Direct part.
    if (port->PortType == PORT_TYPE_P2P_CLIENT) {
        P2pMsMlmeCntLinkDown(adapter, port, flag);
    } else {
        P2pMlmeCntLinkDown(adapter, port);
    }
    EndGroupPortActionWait(adapter);
    // A WPS registration the link carried ends with it, as failed.
    port->LinkUpDone = 0;
    port->BeaconMissSetting = 30;
    if (port->WpsStateWord == kWpsRegistering) {
        port->WpsResult = kWpsResultLinkLost;
        port->WpsStateWord = 0;
    }
    port->LinkEventBits.fetch_or(LINK_EVENT_LINK_DOWN_FINISHED);
    DBGPRINT(DBG_CONNECT, DBG_LVL_INFO, "link down on port %u", port->PortNumber);
}

void MlmeSendDisassocNow(AdapterContext* adapter, PortContext* port, const uint8_t bssid[6],
                         uint16_t reason, uint32_t waitUs) {
    // A shared radio may be on the other link's channel: the frame waits
    // (at most 500 ms) until it is back on this one.
    if (adapter->MccActive.load() != 0 && KeGetCurrentIrql() == PASSIVE_LEVEL) {
        MultiChannelWaitForChannelGrant(adapter, port);
    }
    void* mem = nullptr;
    if (ALLOC_MEM(adapter, &mem, sizeof(MlmeQueueElement), kMlmeMessagePoolTag) !=
            STATUS_SUCCESS ||
        mem == nullptr) {
        DBGPRINT(DBG_CONNECT, DBG_LVL_ERROR, "no memory, no disassociation sent");
        return;
    }
    auto* element = new (mem) MlmeQueueElement{};
    element->MachineId = ASSOC_STATE_MACHINE;
    element->MsgId = 2;
    element->PortIndex = port->PortNumber;
    element->BodyLength = 8;
    std::memcpy(element->Body, bssid, 6);
    element->Body[6] = static_cast<uint8_t>(reason & 0xFF);
    element->Body[7] = static_cast<uint8_t>(reason >> 8);
    MlmeDisassocReqAction(adapter, element);
    element->~MlmeQueueElement();
    FreeMemoryWithMetaData(mem, sizeof(MlmeQueueElement));
    NdisCommonDelayUs(waitUs);
}

void MlmeClearPktCount(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) {
        DBGPRINT(DBG_CONNECT, DBG_LVL_WARN, "packet counters: no port");
        return;
    }
    LOCK_STATE_EX state{};
    NdisAcquireRWLockWrite(&adapter->MacTabLock, &state);
    for (MacTableEntry* e = port->MacTabHead; e != nullptr; e = e->Next) {
        std::atomic_ref<uint32_t>(e->TxPendingCount).store(0, std::memory_order_relaxed);
    }
    NdisReleaseRWLock(&adapter->MacTabLock, &state);
    DBGPRINT(DBG_CONNECT, DBG_LVL_TRACE, "packet counters of port %u cleared", port->PortNumber);
}

bool MlmeCntHasGroupKey(const PortContext* port) {
    if (port == nullptr) return false;
    for (uint32_t i = 0; i < 4; ++i) {
        if (port->GroupKeys[i].Valid != 0 && port->GroupKeys[i].Address[0] != 0) return true;
    }
    return false;
}

// ---------------------------------------------------------------- disconnect

NTSTATUS DisconnectRequest(AdapterContext* adapter, PortContext* port, uint32_t mode,
                           const uint16_t* reason, uint32_t* out1, uint32_t* out2) {
    if (out1 != nullptr) *out1 = 0;
    if (out2 != nullptr) *out2 = 0;
    if (adapter == nullptr || port == nullptr) return STATUS_INVALID_DEVICE_STATE;
    // A WPS session does not outlive the OS's disconnect.
    if (port->WpsStateWord != 0) WscStop(adapter, port);
    if (port->ConnectionState != PORT_CONNECTION_ACTIVE) {
        DBGPRINT(DBG_CONNECT, DBG_LVL_WARN, "disconnect on port %u: no connection (state %u)",
                 port->PortNumber, port->ConnectionState);
        return STATUS_INVALID_DEVICE_STATE;
    }
    port->ConnectionState = PORT_CONNECTION_IDLE;
    port->ConnectionPhase = 1;
    port->LinkEventBits.fetch_or(LINK_EVENT_DISCONNECT_REQUESTED);
    const uint16_t indicated = mode == 1 ? DOT11_REASON_LEAVING : DOT11_REASON_CLASS3;
    const uint32_t flags = port->PortFlags.load();

    if ((flags & PORT_FLAG_CONNECTED) != 0) {
        adapter->ConnectAttempt.KeepBssEntry = 1;
        port->DisconnectInProgress.store(1);
        if (port->CntlMachine.CurrState != 0 || port->SaQueryMachine.CurrState != 0) {
            MlmeRestartStateMachine(adapter, port);
        }
        uint8_t bssid[6];
        std::memcpy(bssid, port->CurrentBssid, 6);
        MlmeSendDisassocNow(adapter, port, bssid,
                            reason != nullptr ? *reason : DOT11_REASON_DISASSOC_LEAVING,
                            kDisassocWaitUs);
        MlmeCntLinkDownWhileIdle(adapter, port, 0);
        port->DisconnectInProgress.store(0);
        PlatformIndicateDisassociation(adapter, port, bssid, indicated,
                                       mode == 1 ? kCallerDisconnectMode1 : kCallerDisconnectOther);
    } else if ((flags & PORT_FLAG_IBSS_JOINED) != 0) {
        for (MacTableEntry* e = port->MacTabHead; e != nullptr; e = e->Next) {
            if (e->RoleType != WLAN_ROLE_ADHOC) continue;
            MlmeDeauthRequest deauth{};
            std::memcpy(deauth.Addr, e->Addr, 6);
            deauth.Reason = DOT11_REASON_LEAVING;
            MlmeSendDeauth(adapter, port->PortNumber, deauth);
        }
        MlmeCntLinkDownWhileIdle(adapter, port, 0);
        const uint8_t none[6] = {};
        PlatformIndicateDisassociation(adapter, port, none, indicated,
                                       mode == 1 ? kCallerAdhocMode1 : kCallerAdhocOther);
        adapter->DesiredBssType = 1;
        port->PortCentralChannel = port->Channel;
    }
    if (out1 != nullptr) *out1 = 0;
    if (out2 != nullptr) *out2 = 0;
    port->LinkEventBits.fetch_or(LINK_EVENT_DISCONNECT_DONE);
    return STATUS_SUCCESS;
}

void MlmeCntLinkDownWhileIdle(AdapterContext* adapter, PortContext* port, uint8_t flag) {
    const bool claimed = MlmeClaimHandler(adapter);
    MlmeCntLinkDown(adapter, port, flag);
    if (claimed) MlmeReleaseHandler(adapter);
}

// ---------------------------------------------------------------- link lost

void MlmeCntLinkLost(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    uint8_t bssid[6];
    std::memcpy(bssid, port->CurrentBssid, 6);
    std::memcpy(port->LastBssid, bssid, 6);
    MlmeCntLinkDown(adapter, port, 0);
    if (adapter->PendingWakeIndication.exchange(0) != 0) {
        DBGPRINT(DBG_CONNECT, DBG_LVL_INFO, "wake reason left to the wake-on-WLAN code");
    }
    PlatformIndicateDisassociation(adapter, port, bssid, DOT11_REASON_PREV_AUTH_INVALID,
                                   DISASSOC_CALLER_LINK_LOST);
}
