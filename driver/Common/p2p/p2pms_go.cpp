#include "driver/Common/p2p/p2pms_go.h"

#include <cstring>

#include "driver/Common/ap/ap_beacon.h"
#include "driver/Common/ap/ap_ps.h"
#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlme_mcc.h"
#include "driver/Common/p2p/p2p_go_beacon.h"
#include "driver/Common/p2p/p2p_go_channel.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/mlme/mlmeinfo.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/common.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/Common/nic_uni_cmd_bss.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/rlm/rlm_country.h"
#include "driver/Common/rlm/rlm_types.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_bss.h"
#include "driver/Common/zqcmd_nowait.h"
#include "driver/Common/zqcmd_scan.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wdigenerator_p2p.h"
#include "driver/platform/wdi/wditask.h"

namespace {

constexpr uint8_t kBroadcastStaRec = 20;
constexpr uint8_t kChannelRequestGroup = 3;
constexpr uint8_t kBeaconTemplateUpdate = 1;
constexpr uint32_t kGrantWaitMs = 1000;
constexpr uint8_t kSwitchBeacons = 3;
constexpr uint8_t kSwitchDoneGraceBeacons = 3;
constexpr uint32_t kSwitchTimeoutMs = 300;
constexpr uint32_t kSwitchRetryMs = 25;
constexpr uint8_t kReasonRestart = 3;
constexpr NTSTATUS kIoTimeout = static_cast<NTSTATUS>(0xC00000B5);
constexpr NTSTATUS kPowerStateInvalid = static_cast<NTSTATUS>(0xC0232002);

bool UnifiedOnlyPm(const AdapterContext* adapter) {
    // The newest chips learn the BSS from its other commands: no separate
    // power-management notice.
    return adapter->PciDeviceId == 0x3A45 || adapter->PciDeviceId == 0x3A55;
}

uint8_t RlmBand(uint32_t band) {
    return band == BAND_6G ? RLM_BAND_6G : band == BAND_5G ? RLM_BAND_5G : 1;
}

MacTableEntry* OwnEntry(PortContext* port) {
    return MlmeSyncMacTabMatchedRoleType(port, GetWlanRoleType(port));
}

// The rates and PHY classes of the group's own entry: on 2.4 GHz the
// CCK and OFDM rates, elsewhere the eight OFDM rates with 6, 12 and
// 24 Mb/s basic; HT on 2.4 and 5 GHz, HE on 6 GHz.
void SetOwnRates(PortContext* port) {
    MacTableEntry* own = OwnEntry(port);
    if (own == nullptr) return;
    if (port->Band == BAND_24G) {
        own->RateBitmap = 0x0FFF;
        own->BasicRateBitmap = 0x000F;
        own->RateClass = MAC_RATE_CLASS_CCK | MAC_RATE_CLASS_OFDM;
        own->MaxLegacyRateIndex = 11;
    } else {
        own->RateBitmap = 0x0FF0;
        own->BasicRateBitmap = 0x0150;
        own->RateClass = MAC_RATE_CLASS_OFDM;
        own->MaxLegacyRateIndex = 11;
    }
    if (port->Band != BAND_6G && port->Cfg.HtCapable != 0) own->RateClass |= MAC_RATE_CLASS_HT;
    std::memcpy(own->Addr, port->MacAddress, 6);
}

// Takes back what a start set up before its channel request failed.
void UndoStart(AdapterContext* adapter, PortContext* port) {
    port->GoStartState = GO_START_IDLE;
    port->GoStarted.store(0);
    port->BeaconEnabled = 0;
    if (adapter->ApPort == port) adapter->ApPort = nullptr;
}

}  // namespace

bool P2pGetGoBestPreferredChannel(AdapterContext* adapter, uint8_t* channel, uint8_t* phyMode) {
    if (adapter == nullptr || channel == nullptr || phyMode == nullptr) return false;
    const GoPreferredChannelList& p = adapter->GoPreferred;
    if (p.Enable == 0) return false;
    // A usable channel: in the current list, on 2.4 or 5 GHz, no radar.
    const bool locked = DomainApplyAcquire(adapter);
    auto usable = [&](uint8_t ch) {
        if ((ch >= 52 && ch <= 64) || (ch >= 100 && ch <= 144)) return false;
        for (uint32_t i = 0; i < adapter->ChannelListNum && i < CHANNEL_LIST_MAX; ++i) {
            const ChannelListEntry& e = adapter->ChannelList[i];
            if (e.ChannelNum == ch && e.Band != 3) return true;
        }
        return false;
    };
    bool found = false;
    if (p.BestChannel != 0 && usable(p.BestChannel)) {
        *channel = p.BestChannel;
        *phyMode = p.BestPhyMode;
        found = true;
    }
    for (const GoPhyList* list : {&p.List5g, &p.List2g}) {
        for (uint32_t i = 0; !found && i < list->Count; ++i) {
            const GoPhyEntry& e = list->Entries[i];
            // 165 goes last when another 5 GHz channel is named.
            if (list == &p.List5g && e.Channel == 165 && list->Count > 1 && i == 0) continue;
            if (!usable(e.Channel)) continue;
            *channel = e.Channel;
            *phyMode = e.PhyMode;
            found = true;
        }
        if (!found && list == &p.List5g && list->Count > 1 && list->Entries[0].Channel == 165 &&
            usable(165)) {
            *channel = 165;
            *phyMode = list->Entries[0].PhyMode;
            found = true;
        }
    }
    if (locked) DomainApplyRelease(adapter);
    return found;
}

NTSTATUS P2pMsStartGOReq(AdapterContext* adapter, PortContext* port) {
    return P2pMsStartGo(adapter, port, 0);
}

NTSTATUS P2pMsStartGo(AdapterContext* adapter, PortContext* port, uint8_t restart) {
    if (adapter == nullptr || port == nullptr || port->PortType != PORT_TYPE_P2P_GO ||
        (port->GoStartState != GO_START_IDLE && restart == 0)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if ((adapter->AdapterFlags.load() & AF_RADIO_OFF) != 0) return kPowerStateInvalid;
    bool placed = false;
    if (adapter->GoPreferred.Enable != 0 && adapter->GoPreferred.ListPresent != 0 && restart == 0) {
        uint8_t channel = 0;
        uint8_t phyMode = 0;
        if (P2pGetGoBestPreferredChannel(adapter, &channel, &phyMode)) {
            port->Channel = channel;
            adapter->GoPreferred.ChosenChannel = channel;
            adapter->GoPreferred.ChosenPhyMode = phyMode;
            placed = true;
        }
    }
    if (!placed && port->Band != BAND_6G) {
        // Only a channel of the current list without radar detection.
        port->Channel = P2pGoChooseChannel(adapter, port, restart);
    }
    if (port->Channel == 0) return STATUS_INVALID_DEVICE_STATE;
    if (port->Band != BAND_6G) port->Band = port->Channel > 14 ? BAND_5G : BAND_24G;
    std::memcpy(port->CurrentBssid, port->MacAddress, 6);
    port->PortSubState = P2P_PORT_SUBSTATE_GO;
    if (port->Band != BAND_6G) {
        P2pSetDefaultGOHt(adapter, port, restart);
    } else {
        port->PortCentralChannel = port->Channel;
        port->OperatingBw = 0;
    }
    P2pGoSwitchChannel(adapter, port);
    SetOwnRates(port);
    port->BeaconEnabled = 1;
    if (!MgntPktSendBeacon(adapter, port)) return STATUS_UNSUCCESSFUL;
    port->GoStartState = GO_START_STARTED;
    port->GoStarted.store(1);
    adapter->ApPort = port;

    const uint32_t n = port->PortNumber;
    if (n < MAX_PORT_NUM && adapter->PortNetworkActive[n] == 0 &&
        ZqCmdActivateDeactivateNetwork(adapter, port, 1) == STATUS_SUCCESS) {
        adapter->PortNetworkActive[n] = 1;
    }
    if (restart != 0) return P2pMsEcsaGoHdlr(adapter, port);
    DBGPRINT(DBG_SOFTAP, DBG_LVL_INFO, "group owner of port %u asks for channel %u", n,
             port->Channel);
    P2pGroupState* g = P2pGroupOf(adapter, port);
    if (g != nullptr) {
        g->StartPending.store(1);
        // A grant that never comes ends the start as failed.
        PlatformArmTimer(port, &port->ChannelSwitchTimer, kGrantWaitMs);
    }
    NTSTATUS status;
    {
        // The request returns without waiting for the grant: the grant's
        // callback, or the timer above when it never comes, ends the OS's
        // task. Waiting here would hold the OS's task thread for as long as
        // the firmware keeps the grant.
        ZqCmdNoWaitScope noWait;
        status = ZqCmdChPrivilage(adapter, port, port->Channel, RlmBand(port->Band),
                                  CH_PRIVILEGE_REQUEST, kChannelRequestGroup, P2pMsStartGoHdlr,
                                  port, 0, 0);
    }
    if (status == STATUS_PENDING) status = STATUS_SUCCESS;
    if (status != STATUS_SUCCESS) {
        // The request's own wait can outlast the grant's: when the time-out
        // already ended the OS's task, it is not ended twice.
        if (g != nullptr && g->StartPending.exchange(0) == 0) return STATUS_SUCCESS;
        if (g != nullptr) PlatformCancelTimer(&port->ChannelSwitchTimer, nullptr);
        UndoStart(adapter, port);
    }
    return status;
}

void P2pMsStartGoHdlr(void* context, uint32_t) {
    auto* port = static_cast<PortContext*>(context);
    if (port == nullptr || port->Adapter == nullptr) return;
    AdapterContext* adapter = port->Adapter;
    P2pGroupState* g = P2pGroupOf(adapter, port);
    if (g != nullptr && g->StartPending.load() == 0) {
        // The start already ended (its wait for the grant ran out).
        DBGPRINT(DBG_SOFTAP, DBG_LVL_WARN, "group owner of port %u: late grant ignored",
                 port->PortNumber);
        return;
    }
    NTSTATUS status = ZqCmdSetBssInfo(adapter, port, 0);
    if (status == STATUS_SUCCESS) {
        // The unified firmware names records by their peer: a broadcast
        // record that no peer holds is one it never had, nothing to remove.
        status = ZqCmdSendStaRecRemove(adapter, 0, kBroadcastStaRec, port->BssIndex);
        if (status == UNI_CMD_NO_SUCH_PEER) status = STATUS_SUCCESS;
    }
    if (status == STATUS_SUCCESS) {
        status = ZqCmdUpdateBeacon(adapter, port, port->BeaconFrame, port->BeaconLength,
                                   port->BeaconTimOffset, kBeaconTemplateUpdate);
        if (status == STATUS_SUCCESS) ApBeaconingStarted(port);
    }
    if (status == STATUS_SUCCESS && !UnifiedOnlyPm(adapter)) {
        status = ZqCmdPmIndicateBssCreated(adapter, port);
    }
    if (status == STATUS_SUCCESS) status = ZqCmdSetBssRlmParam(adapter, port, 0);
    if (status != STATUS_SUCCESS && g != nullptr && g->StartPending.load() != 0) {
        // The OS hears of the failure rather than waiting for a start that
        // never comes. The group is taken down on the command thread: the
        // grant arrives with the firmware's events, and taking the network
        // down waits for the firmware's answers.
        DBGPRINT(DBG_SOFTAP, DBG_LVL_ERROR, "group owner of port %u: firmware refused 0x%08x",
                 port->PortNumber, static_cast<uint32_t>(status));
        g->StartFailure = status;
        ZQEnqueueInternalCmd(adapter, port, P2P_CMD_GO_START_TIMEOUT, nullptr, 0);
        return;
    }
    // Only the first of the grant and the time-out ends the OS's task.
    if (g != nullptr && g->StartPending.exchange(0) == 0) return;
    PlatformCancelTimer(&port->ChannelSwitchTimer, nullptr);
    if (status != STATUS_SUCCESS) {
        ZqCmdChPrivilageAbort(adapter, port);
        P2pMsStopGo(adapter, port);
        WdiCompleteRunningTask(adapter, port, status);
        return;
    }
    adapter->ApPort = port;
    port->ApBssInfoSent = 1;
    // The group is in the firmware: the channel asked for its start is let
    // go, so that the firmware may share the radio with a station link.
    if (adapter->ChPrivilegeHeld.load() == 1) {
        ZqCmdChPrivilage(adapter, port, adapter->ChPrivilegeChannel, adapter->ChPrivilegeBand,
                         CH_PRIVILEGE_RELEASE, 0, nullptr, nullptr, 0, 0);
    }
    MultiChannelGoStarted(adapter, port);
    if (adapter->MccActive.load() != 0) MultiChannelUpdateMCCStayTime(adapter, port);
    WdiCompleteRunningTask(adapter, port, STATUS_SUCCESS);
}

void P2pMsStartGoTimeout(AdapterContext* adapter, PortContext* port) {
    P2pGroupState* g = P2pGroupOf(adapter, port);
    if (g == nullptr || g->StartPending.exchange(0) == 0) return;
    const NTSTATUS status = g->StartFailure != STATUS_SUCCESS ? g->StartFailure : kIoTimeout;
    g->StartFailure = STATUS_SUCCESS;
    DBGPRINT(DBG_SOFTAP, DBG_LVL_ERROR, "group owner of port %u: start failed 0x%08x",
             port->PortNumber, static_cast<uint32_t>(status));
    // The OS hears first: taking the group down waits for the firmware,
    // which may still hold the unanswered request.
    WdiCompleteRunningTask(adapter, port, status);
    P2pMsStopGo(adapter, port);
}

NTSTATUS P2pMsEcsaGoHdlr(AdapterContext* adapter, PortContext* port) {
    NTSTATUS status = ZqCmdSetBssInfo(adapter, port, 1);
    if (status == STATUS_SUCCESS) status = GOUpdateBeaconFrame(adapter, port, 0);
    if (status == STATUS_SUCCESS && !UnifiedOnlyPm(adapter)) {
        status = ZqCmdPmIndicateBssCreated(adapter, port);
    }
    if (status == STATUS_SUCCESS) status = ZqCmdSetBssRlmParam(adapter, port, 0);
    if (status != STATUS_SUCCESS) return status;
    adapter->AdapterFlags.fetch_and(~AF_TX_HOLD);
    return STATUS_SUCCESS;
}

void P2pMsStopGo(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr || port->PortType != PORT_TYPE_P2P_GO) return;
    port->BeaconEnabled = 0;
    port->BeaconLength = 0;
    if (adapter->ApPort == port) adapter->ApPort = nullptr;
    // The next start begins a BSS without clients.
    port->ApBssInfoSent = 0;
    port->ErpInfo = 0;
    port->ErpChanged = 0;
    port->ApShortSlot = 1;
    port->ApHtProtection = 0;
    port->NonHtPresent = port->NonGfPresent = port->Only20Present = 0;
    port->ApAssocRspIesLength = 0;
    port->GoStartState = GO_START_IDLE;
    port->GoStarted.store(0);
    port->ApBeaconStartTime = 0;
    MultiChannelGoStopped(adapter, port);
    port->PortSubState = 1;
    ZqCmdPmDisableBss(adapter, port);
    // The empty template stops the beacons before the BSS goes.
    ZqCmdUpdateBeacon(adapter, port, nullptr, 0, 0, kBeaconTemplateUpdate);
    ZqCmdSendStaRecRemove(adapter, 1, 0, port->BssIndex);
    // Frames of the port that waited for dozing clients go with the BSS.
    for (uint32_t q = 0; q < TX_UC_PSQ_COUNT; ++q) APCleanUcPsqByPort(adapter, q, port);
    const uint32_t n = port->PortNumber;
    if (n < MAX_PORT_NUM && adapter->PortNetworkActive[n] != 0 &&
        ZqCmdActivateDeactivateNetwork(adapter, port, 0) == STATUS_SUCCESS) {
        adapter->PortNetworkActive[n] = 0;
    }
    std::memset(port->CurrentBssid, 0, sizeof(port->CurrentBssid));
    std::memset(port->GoSsid, 0, sizeof(port->GoSsid));
    port->GoSsidLength = 0;
    port->ApExtraIesLength = 0;
}

void P2pMsRestoreGoAfterReset(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr || port->PortType != PORT_TYPE_P2P_GO ||
        port->GoStarted.load() == 0 || port->GoStartState != GO_START_STARTED) {
        return;
    }
    // The owner first, so that the goodbyes leave on its channel.
    GOFlushBeaconFrame(adapter, port);
    const NTSTATUS status = P2pMsStartGo(adapter, port, 1);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_ERROR,
                 "group owner of port %u not back after the reset (0x%08x): stopped",
                 port->PortNumber, static_cast<uint32_t>(status));
        MacTableReset(adapter, port->PortNumber);
        P2pMsStopGo(adapter, port);
        WdiMessageHeader header{};
        header.PortId = static_cast<uint16_t>(port->PortNumber);
        WdiEventSendStatusIndicationEx(adapter, &header, header.PortId, nullptr,
                                       NDIS_STATUS_WDI_INDICATION_STOP_AP, 0, STATUS_SUCCESS,
                                       nullptr, 0, 1);
        return;
    }
    MacTableReset(adapter, port->PortNumber);
    // The shared radio's schedule is set up again when the other link is
    // back too.
    MultiChannelGoStarted(adapter, port);
    if (adapter->MccActive.load() != 0) MultiChannelUpdateMCCStayTime(adapter, port);
    DBGPRINT(DBG_SOFTAP, DBG_LVL_INFO, "group owner of port %u back on channel %u",
             port->PortNumber, port->Channel);
}

bool P2pGoStartChannelSwitch(AdapterContext* adapter, uint8_t newChannel) {
    if (!P2pCheckECSARequired(adapter, newChannel)) return false;
    PortContext* go = GetPortByType(adapter, PORT_TYPE_P2P_GO);
    P2pGroupState* g = P2pGroupOf(adapter, go);
    if (go == nullptr || g == nullptr) return false;
    g->SwitchChannel = newChannel;
    g->SwitchCount = kSwitchBeacons;
    g->SwitchPending = 1;
    g->SwitchTimeoutCount = 0;
    adapter->AdapterFlags.fetch_or(AF_TX_HOLD);
    const NTSTATUS status = GOUpdateBeaconFrame(adapter, go, 1);
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "group owner port %u announces channel %u (0x%08x)",
             go->PortNumber, newChannel, static_cast<uint32_t>(status));
    // The firmware reports the switch done once its announcing beacons
    // went out. Should that report never come, transmission is not held
    // for ever: the switch completes a few beacon periods later anyway.
    const uint32_t interval = go->BeaconInterval != 0 ? go->BeaconInterval : 100;
    PlatformArmTimer(go, &go->P2pEcsaChSwitchTimer,
                     static_cast<uint32_t>(kSwitchBeacons + kSwitchDoneGraceBeacons) * interval);
    return true;
}

void P2pGoCsaDone(AdapterContext* adapter, PortContext* port) {
    P2pGroupState* g = P2pGroupOf(adapter, port);
    if (g == nullptr) return;
    if (g->EcsaDone == 1) {
        GOUpdateBeaconFrame(adapter, port, 0);
        return;
    }
    g->EcsaDone = 1;
    PlatformCancelTimer(&port->P2pEcsaChSwitchTimer, nullptr);
    g->SwitchRetryCount = 0;
    g->SwitchTimeoutCount = 0;
    PlatformCancelTimer(&port->P2pEcsaChSwitchTimeoutTimer, nullptr);
    PlatformArmTimer(port, &port->P2pEcsaChSwitchTimeoutTimer, kSwitchTimeoutMs);
    ZQEnqueueInternalCmd(adapter, port, P2P_CMD_ECSA_SWITCH, nullptr, 0);
}

void P2pEcsaSwitchTimeout(AdapterContext* adapter, PortContext* port) {
    P2pGroupState* g = P2pGroupOf(adapter, port);
    if (g == nullptr) return;
    if (g->SwitchTimeoutCount < 2 && MlmeDumpTXPendingPktbyWcid(adapter) &&
        (adapter->AdapterFlags.load() & AF_TX_HOLD) != 0) {
        ++g->SwitchTimeoutCount;
        PlatformArmTimer(port, &port->P2pEcsaChSwitchTimeoutTimer, kSwitchTimeoutMs);
        return;
    }
    adapter->AdapterFlags.fetch_and(~AF_TX_HOLD);
}

void P2pMsHandleEcsaChSwitch(AdapterContext* adapter, PortContext* port) {
    P2pGroupState* g = P2pGroupOf(adapter, port);
    if (g == nullptr || port->PortType != PORT_TYPE_P2P_GO || g->SwitchPending == 0) return;
    if (MlmeDumpTXPendingPktbyWcid(adapter) && (adapter->AdapterFlags.load() & AF_TX_HOLD) != 0) {
        // Frames still wait to be sent on the old channel.
        PlatformArmTimer(port, &port->P2pEcsaChSwitchTimer, kSwitchRetryMs);
        return;
    }
    PlatformCancelTimer(&port->P2pEcsaChSwitchTimer, nullptr);
    PlatformCancelTimer(&port->P2pEcsaChSwitchTimeoutTimer, nullptr);
    port->Channel = g->SwitchChannel;
    port->Band = port->Channel > 14 ? BAND_5G : BAND_24G;
    g->SwitchPending = 0;
    g->SwitchChannel = 0;
    g->EcsaDone = 1;
    GOFlushBeaconFrame(adapter, port);
    const NTSTATUS status = P2pMsStartGo(adapter, port, 1);
    if (status != STATUS_SUCCESS) {
        // Transmission is not held for ever on a failed restart.
        adapter->AdapterFlags.fetch_and(~AF_TX_HOLD);
    }
    WdiGeneratorGrpOpChannelParam(adapter, port, kReasonRestart);
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "group owner port %u restarted on channel %u (0x%08x)",
             port->PortNumber, port->Channel, static_cast<uint32_t>(status));
}
