#include "driver/Common/mlme/mlme_radio.h"

#include <cstring>

#include "driver/Common/common.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlmecntl_link.h"
#include "driver/Common/nic_uni_cmd_direct.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_link.h"
#include "driver/Common/zqcmd_query.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/wdi/wdievent_platform.h"
#include "driver/platform/ndis6/n6indicate_conn.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/wdi/wditask.h"

namespace {

constexpr uint32_t kTickAfterRadioOnMs = 100;
constexpr uint16_t kReasonLeavingBss = 8;
constexpr uint32_t kDisassocWaitUs = 1000;
constexpr uint32_t kRadioSettleUs = 10000;
constexpr uint32_t kRadioOffCaller = 107;
constexpr uint32_t kSwitchPollRetryMs = 2000;

bool BandGapChip(uint16_t id) { return id == 0x3A45 || id == 0x3A55; }
bool LedChip(uint16_t id) {
    switch (id) {
        case 0x3A41: case 0x3A51: case 0x3A42: case 0x3A52: case 0x3A43: case 0x3A44:
            return true;
        default:
            return false;
    }
}
bool Linked(const PortContext* port) {
    return (port->PortFlags.load() & (PORT_FLAG_CONNECTED | PORT_FLAG_IBSS_JOINED)) != 0;
}
void Traced(const char* what, NTSTATUS status) {
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "%s: 0x%08x", what, static_cast<uint32_t>(status));
    }
}

// The switch report claimed the WDI task block; the manual paths give it
// back on every road, also where they change nothing, or every later OS
// task and switch report would be refused for good.
void EndSwitchChange(AdapterContext* adapter) {
    WdiUpdateCntlBlock(adapter, nullptr, WDI_TASK_ROW_NONE);
}

// Applies the recorded switch state when the WDI task block is free; while
// a task holds it the change is marked deferred, in the same hold as the
// test, so the block's release (which clears Pending under this lock and
// then looks at the mark) cannot miss it.
void ApplySwitch(AdapterContext* adapter, bool record, uint8_t state) {
    RadioStateBytes& radio = adapter->Radio;
    NdisAcquireSpinLock(&adapter->TaskLock);
    if (record) radio.Hardware = state;
    state = radio.Hardware;
    if (adapter->TaskCb.Pending.load() != 0) {
        adapter->RadioSwitchDeferred.store(1);
        NdisReleaseSpinLock(&adapter->TaskLock);
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "radio switch %u: a task is pending, deferred", state);
        return;
    }
    enum class Turn { None, Off, On } turn = Turn::None;
    if (state == 0 && radio.Combined != 0) {
        radio.OffBySwitch = 1;
        turn = Turn::Off;
    } else if (state == 1 && radio.Combined == 0 && radio.OffBySwitch != 0) {
        radio.OffBySwitch = 0;
        turn = Turn::On;
    }
    // Claimed in the same hold as the test, so an OS task cannot slip in
    // between.
    if (turn != Turn::None) adapter->TaskCb.Pending.store(1);
    NdisReleaseSpinLock(&adapter->TaskLock);
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "radio switch %u, effective %u", state, radio.Combined);
    PortContext* port0 = adapter->Ports[0];
    if (turn == Turn::Off) MlmeRadioOffManually(adapter, port0);
    if (turn == Turn::On) MlmeRadioOnManually(adapter, port0);
}

}  // namespace

void MlmeRadioOff(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr) return;
    if (port == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "radio off without port");
        return;
    }
    const uint16_t id = adapter->PciDeviceId;
    const bool linked = Linked(port);
    uint8_t bssid[6];
    std::memcpy(bssid, port->CurrentBssid, 6);
    // Goodbye on the air while the radio still runs.
    if ((adapter->AdapterFlags.load() & AF_REMOVED) == 0 && linked) {
        MlmeSendDisassocNow(adapter, port, bssid, kReasonLeavingBss, kDisassocWaitUs);
    }
    if (LedChip(id) && adapter->Registry.OemLedMode == 1) Traced("LED off", ZqCmdLedCtrl(adapter, 0));
    if (BandGapChip(id)) {
        Traced("band-gap clock off", nicUniCmdBandGapClockReq(adapter, 0));
    } else {
        Traced("radio off", ZqCmdSetRadioOnOff(adapter, 0));
    }
    SetAdapterFlagWithCaller(adapter, AF_RADIO_OFF, "MlmeRadioOff");
    if (linked) {
        MlmeCntLinkDown(adapter, port, 0);
        PlatformIndicateDisassociation(adapter, port, bssid, DOT11_REASON_PREV_AUTH_INVALID,
                                       kRadioOffCaller);
    }
    NdisCommonDelayUs(kRadioSettleUs);
    BssTableInit(&adapter->ScanTab);
    NdisCommonHifStopTransmit(adapter);
    NdisCommonHifStopRecv(adapter);
}

void MlmeRadioOn(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    if ((adapter->AdapterFlags.load() & AF_RADIO_OFF) == 0) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "radio on: already on");
        return;
    }
    const uint16_t id = adapter->PciDeviceId;
    NdisCommonHifStartRecv(adapter);
    NdisCommonHifStartTransmit(adapter);
    NdisCommonDelayUs(kRadioSettleUs);
    ClearAdapterFlagWithCaller(adapter, AF_RADIO_OFF, "MlmeRadioOn");
    if (BandGapChip(id)) {
        Traced("band-gap clock on", nicUniCmdBandGapClockReq(adapter, 1));
    } else {
        Traced("radio on", ZqCmdSetRadioOnOff(adapter, 1));
    }
    if (LedChip(id) && adapter->Registry.OemLedMode == 1) Traced("LED on", ZqCmdLedCtrl(adapter, 1));
    // The first scans after the radio comes back behave as after start-up.
    if (adapter->Registry.RebootScanEnhancement != 0) {
        adapter->RebootScanRetryCount = 0;
        adapter->RebootScanPhase = REBOOT_SCAN_ARMED;
        adapter->FirstScan = 1;
    }
}

void MlmeRadioPeriodicExecPassivLevel(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    // The timer exists only while the switch is polled.
    if (adapter->Registry.EthernetDetection == 0) return;
    if (adapter->FwRunningFlag.load() == 1 && port->InUse == 1 && !AdapterStopping(adapter) &&
        adapter->WdiClosing.load() == 0) {
        const NTSTATUS status = ZqCmdPollRadioSwitch(adapter, 1);
        if (status != STATUS_SUCCESS) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "radio switch poll failed (0x%08x): polling stops",
                     static_cast<uint32_t>(status));
            return;
        }
        PlatformArmTimer(port, &adapter->MlmeRadioPeriodicExecTimer,
                         adapter->Registry.EthernetDetectionInterval);
        return;
    }
    PlatformArmTimer(port, &adapter->MlmeRadioPeriodicExecTimer, kSwitchPollRetryMs);
}

void MlmeRadioSwitchReport(AdapterContext* adapter, uint8_t state) {
    if (adapter == nullptr) return;
    ApplySwitch(adapter, true, state);
}

void MlmeRadioSwitchApplyDeferred(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    ApplySwitch(adapter, false, 0);
}

void MlmeRadioSwitchPostDeferred(AdapterContext* adapter) {
    if (adapter == nullptr || adapter->RadioSwitchDeferred.load() == 0) return;
    // The control queue's lock cannot be taken above DISPATCH_LEVEL; the
    // mark then stays for the next release of the block or end of a scan.
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) return;
    // A running scan posts it at its end; posted now, the change would only
    // be deferred again.
    if ((adapter->AdapterFlags.load() & AF_SCAN_RUNNING) != 0) return;
    if (adapter->RadioSwitchDeferred.exchange(0) == 0) return;
    const NTSTATUS status = ZQEnqueueInternalCmdAlways(adapter, adapter->Ports[0],
                                                       INTERNAL_CMD_RADIO_SWITCH, nullptr, 0);
    if (!NT_SUCCESS(status)) {
        // Refused only while halting or without a port: nothing to apply to.
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "deferred radio switch not posted (0x%08x)",
                 static_cast<uint32_t>(status));
    }
}

void MlmeRadioOffManually(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr) return;
    RadioStateBytes& radio = adapter->Radio;
    if (radio.Software == 1 && radio.Hardware == 1) {
        radio.Combined = 1;
    } else if (radio.Combined == 0) {
        // Already off.
    } else if ((adapter->AdapterFlags.load() & AF_SCAN_RUNNING) != 0) {
        // The switch stays recorded and the change waits for the scan's
        // end. The mark is set before the flag is looked at again (below,
        // through the block's release), and the scan's end clears the flag
        // before it looks at the mark, so one of the two posts it.
        adapter->RadioSwitchDeferred.store(1);
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "MlmeRadioOffManually: scan running, deferred");
    } else {
        radio.Combined = 0;
        MlmeRadioOff(adapter, port);
        MlmeCancelPeriodicExecTimer(adapter);
        N6PlatformIndicateRadioManually(adapter);
    }
    EndSwitchChange(adapter);
}

void MlmeRadioOnManually(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr) return;
    RadioStateBytes& radio = adapter->Radio;
    if (radio.Software == 1 && radio.Hardware == 1) {
        if (radio.Combined == 0) {
            radio.Combined = 1;
            MlmeRadioOn(adapter);
            if (port != nullptr) {
                PlatformArmTimer(port, &adapter->MlmePeriodicExecTimer, kTickAfterRadioOnMs);
            } else {
                MlmeArmPeriodicExecTimer(adapter, kTickAfterRadioOnMs);
            }
            N6PlatformIndicateRadioManually(adapter);
        }
    } else {
        radio.Combined = 0;
    }
    EndSwitchChange(adapter);
}
