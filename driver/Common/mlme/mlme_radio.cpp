#include "driver/Common/mlme/mlme_radio.h"

#include "driver/Common/common.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/platform/ndis6/n6indicate_conn.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/wdi/wditask.h"

namespace {

constexpr uint32_t kTickAfterRadioOnMs = 100;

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
