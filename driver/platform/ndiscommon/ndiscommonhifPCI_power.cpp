#include "driver/platform/ndiscommon/ndiscommonhifPCI_power.h"

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_fwitem.h"
#include "driver/Common/mlme/mlme_nlo.h"
#include "driver/Common/mlme/mlme_wow.h"
#include "driver/Common/mlme/mlmeconnect.h"
#include "driver/Common/recv_wow.h"
#include "driver/Common/rlm/rlm_country.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_link.h"
#include "driver/hal/common/biossar_sensor.h"
#include "driver/hal/common/hal.h"
#include "driver/hal/common/hal_fwdl.h"
#include "driver/hal/common/hal_hwctrl.h"
#include "driver/hal/common/hal_wow.h"
#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/ndis6/ndis6common_registry.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/n6pciint.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/wdi/wditask.h"
#include "driver/platform/wdi/wdigenerator.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "driver/platform/wdi/wdievent.h"
#include "os/kernel/clock.h"

namespace {

constexpr uint32_t kBtWaitStepUs = 10'000;
constexpr int64_t kBtWaitLimit = 3'000'000'000;  // 300 s in 100 ns units
constexpr uint32_t kLeaveGapUs = 1000;
constexpr uint32_t kSettleUs = 5000;
constexpr uint32_t kPeriodicExecMs = 100;
constexpr uint16_t kReasonLeaving = 3;
constexpr uint32_t kLinkStateQueryFirst = 2;
constexpr uint32_t kLinkStateQuerySecond = 5;

constexpr uint32_t kConnectStepWaitUs = 30'000;
constexpr uint32_t kConnectStepWaits = 20;

// Waits for `done` while `started` is set without it; false when the wait
// ran out.
bool WaitConnectStep(PortContext* port, uint32_t started, uint32_t done) {
    if ((port->LinkEventBits.load() & (started | done)) != started) return true;
    for (uint32_t i = 0; i < kConnectStepWaits; ++i) {
        NdisCommonDelayUs(kConnectStepWaitUs);
        if ((port->LinkEventBits.load() & done) != 0) return true;
    }
    return false;
}

bool Flagged(const AdapterContext* adapter, uint32_t bits) {
    return (adapter->AdapterFlags.load() & bits) != 0;
}

// Ends every connected station link before a sleep that loses the
// firmware: the access point hears the goodbye, the OS the disassociation.
void LeaveConnectedPorts(AdapterContext* adapter) {
    for (uint32_t i = 0; i < MAX_PORT_NUM; ++i) {
        PortContext* port = adapter->Ports[i];
        if (port == nullptr || !MlmeCntlPortConnected(port)) continue;
        DBGPRINT(DBG_INIT, DBG_LVL_INFO, "port %u leaves its link before the sleep", i);
        DisconnectRequest(adapter, port, 1, &kReasonLeaving);
        NdisCommonDelayUs(kLeaveGapUs);
    }
}

NTSTATUS LowPowerPath(AdapterContext* adapter, PortContext* port, uint32_t state) {
    adapter->DevicePowerState.store(state);
    CheckBtL0p4RecoverState(adapter);
    ConnectStatusChk(adapter, port);
    // The firmware stays only when it has something to watch for.
    adapter->WowFwKept = HalWowWantedForSuspend(adapter) ? 1 : 0;
    // A wake packet may come up first after the return to D0, whichever
    // ring the firmware's wake-reason event is handled on.
    if (adapter->WowFwKept != 0) adapter->WowWakePending.store(1);
    SarCloseSensorObject(adapter);
    if (adapter->WowFwKept == 0 && !Flagged(adapter, AF_REMOVED)) LeaveConnectedPorts(adapter);
    PlatformIndicateRejectPendingPackets(adapter, 0);
    MlmeStopPeriodicTickForSleep(adapter);
    NdisCommonDelayUs(kSettleUs);
    if (adapter->WowFwKept == 0) MlmeRestartStateMachine(adapter, port);
    if (adapter->WowFwKept == 0 && !Flagged(adapter, AF_RADIO_OFF)) {
        NdisCommonHifStopTxRx(adapter);
    }
    if (!Flagged(adapter, AF_SURPRISE_REMOVED)) NdisCommonDelayUs(kLeaveGapUs);
    // The firmware looks for the OS's networks while the host sleeps.
    NloSwitchForSleep(adapter, port);
    if (adapter->Ports[0] != nullptr) MlmeModernStandbyEnable(adapter, adapter->Ports[0], 1);
    const NTSTATUS status = HalSuspendPCI(adapter);
    DBGPRINT(DBG_INIT, DBG_LVL_INFO, "D%u: firmware %s, suspend 0x%08x", state - 1,
             adapter->WowFwKept != 0 ? "kept" : "let go", static_cast<uint32_t>(status));
    return status;
}

// The firmware did not survive the sleep: the subsystem is reset, the
// firmware downloaded again and what the firmware held given back.
NTSTATUS ReloadAfterSleep(AdapterContext* adapter, PortContext* port) {
    ClearAdapterFlagLocked(adapter, AF_POWER_RESUME, __func__);
    adapter->WowFwKept = 0;
    if (adapter->ChipOps.ToggleWfsysRst != nullptr) {
        const NTSTATUS status = adapter->ChipOps.ToggleWfsysRst(adapter);
        if (status != STATUS_SUCCESS) return status;
    }
    NdisCommonHifDisableInterrupt(adapter->HifPciContext);
    NTSTATUS status = NdisCommonHifStartTxRx(adapter);
    if (status != STATUS_SUCCESS) return status;
    NdisCommonHifEnableInterrupt(adapter->HifPciContext);
    if (ZqCmdIsFirstGenerationChip(adapter->PciDeviceId)) N6PciSetPcieIntMask(adapter);
    status = HalDownloadPatchFirmware(adapter);
    if (status != STATUS_SUCCESS) return status;
    adapter->PowerResumeDownloads++;
    if (adapter->RadioOn != 0) MlmeArmPeriodicExecTimer(adapter, kPeriodicExecMs);
    if (MlmeCntlPortConnected(port)) {
        adapter->RoamAfterL05.store(1);
        WdiEventIndicateRoamingNeeded(adapter, port, WDI_ROAM_REASON_AFTER_RESET);
    }
    DomainConfigureDomainInfo(adapter, port);
    for (uint32_t i = 0; i < MAX_PORT_NUM; ++i) {
        PortContext* p = adapter->Ports[i];
        if (p == nullptr || adapter->PortNetworkActive[i] == 0) continue;
        adapter->PortNetworkActive[i] = 0;
        ZqCmdActivateDeactivateNetwork(adapter, p, 1);
    }
    MlmeUpdateKeepFullPwrToFw(adapter, port);
    NdisCommonDelayUs(kSettleUs);
    return STATUS_SUCCESS;
}

NTSTATUS D0Path(AdapterContext* adapter, PortContext* port) {
    SetAdapterFlagLocked(adapter, AF_POWER_RESUME, __func__);
    adapter->DevicePowerState.store(DEVICE_STATE_D0);
    // The suspended mark goes with the sleep; the removal mark never does.
    ClearAdapterFlagLocked(adapter, AF_MLME_RESTART | AF_SUSPENDED, __func__);
    const bool lowPower = adapter->LowPowerMode != 0;
    NTSTATUS owned = STATUS_SUCCESS;
    if (lowPower) owned = NdisCommonHifPmSetDriverOwn(adapter);
    const bool running =
        adapter->ChipOps.IsFwRunning != nullptr && adapter->ChipOps.IsFwRunning(adapter);
    NTSTATUS status = STATUS_SUCCESS;
    if (running) {
        const NTSTATUS resumed = HalResumePCI(adapter);
        if (resumed != STATUS_SUCCESS) {
            DBGPRINT(DBG_INIT, DBG_LVL_WARN, "resume: 0x%08x", static_cast<uint32_t>(resumed));
        }
        if (adapter->FwLostOnResume.load() != 0) {
            status = ReloadAfterSleep(adapter, port);
        } else {
            if (adapter->Ports[0] != nullptr) {
                MlmeModernStandbyEnable(adapter, adapter->Ports[0], 0);
            }
            if (adapter->RadioOn != 0) MlmeArmPeriodicExecTimer(adapter, kPeriodicExecMs);
            NloSwitchAfterWake(adapter, port);
        }
    } else {
        status = ReloadAfterSleep(adapter, port);
    }
    if (status != STATUS_SUCCESS) {
        if (lowPower) NdisCommonHifPmSetFwOwn(adapter, 0);
        return status;
    }
    // A wake without a packet the firmware reported before the return.
    WowFinishWakeAtD0(adapter);
    adapter->PowerCycles++;
    ZqCmdQueryPcieLinkStateCounter(adapter, kLinkStateQueryFirst);
    ZqCmdQueryPcieLinkStateCounter(adapter, kLinkStateQuerySecond);
    SarOpenSensorObject(adapter);
    if (lowPower) NdisCommonHifPmSetFwOwn(adapter, 0);
    return owned;
}

}  // namespace

void ConnectStatusChk(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    if (!WaitConnectStep(port, LINK_EVENT_DISCONNECT_REQUESTED, LINK_EVENT_DISCONNECT_DONE)) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "port %u: the disconnect did not finish before the sleep",
                 port->PortNumber);
        return;
    }
    if (!WaitConnectStep(port, LINK_EVENT_LINK_DOWN_STARTED, LINK_EVENT_LINK_DOWN_FINISHED)) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "port %u: the link down did not finish before the sleep",
                 port->PortNumber);
    }
}

void CheckBtL0p4RecoverState(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    const int64_t start = os::Clock::SystemTime();
    while (adapter->BtL05Request.load() == 1) {
        const int64_t elapsed = os::Clock::SystemTime() - start;
        if (elapsed >= kBtWaitLimit) {
            DBGPRINT(DBG_INIT, DBG_LVL_WARN, "Bluetooth L0.5 recovery still running after %lld",
                     static_cast<long long>(elapsed));
            adapter->BtL05Request.store(0);
            break;
        }
        NdisCommonDelayUs(kBtWaitStepUs);
    }
}

NTSTATUS NdisCommonHifPciSetPowerbyPortWOWLan(PortContext* port, uint32_t state) {
    AdapterContext* adapter = port != nullptr ? port->Adapter : nullptr;
    if (adapter == nullptr || adapter->HifPciContext == nullptr) return STATUS_UNSUCCESSFUL;
    if (adapter->Registry.DmaRemappingEn == 1) Ndis6CommonUpdateDmaRemapCompatible(adapter, false);
    adapter->RequestedPowerState = state;
    if (state == DEVICE_STATE_D2) {
        adapter->DevicePowerState.store(state);
        return STATUS_SUCCESS;
    }
    if (state == DEVICE_STATE_D0) return D0Path(adapter, port);
    const NTSTATUS status = LowPowerPath(adapter, port, state);
    if (status != STATUS_SUCCESS) {
        // The device did not suspend, but the firmware may already have taken
        // the suspend notification (and, without wake on WLAN, lost its
        // power), and the links and timers are down. The way back to D0
        // undoes that, so that the OS's retry or its close meets a working
        // adapter; the OS still hears the failure.
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "D%u failed (0x%08x): back to D0", state - 1,
                 static_cast<uint32_t>(status));
        const NTSTATUS back = D0Path(adapter, port);
        if (back != STATUS_SUCCESS) {
            DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "back to D0 after the failed sleep: 0x%08x",
                     static_cast<uint32_t>(back));
        }
    }
    return status;
}

NTSTATUS NdisCommonHifSetPowerbyPortWOWLan(PortContext* port, uint32_t state) {
    return NdisCommonHifPciSetPowerbyPortWOWLan(port, state);
}
