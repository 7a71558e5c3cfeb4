#include "driver/Common/mlme/mlme_radio.h"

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

}  // namespace

void MlmeRadioSwitchReport(AdapterContext* adapter, uint8_t state) {
    if (adapter == nullptr) return;
    RadioStateBytes& radio = adapter->Radio;
    NdisAcquireSpinLock(&adapter->TaskLock);
    if (adapter->TaskCb.Pending.load() != 0) {
        NdisReleaseSpinLock(&adapter->TaskLock);
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "radio switch %u: a change is pending, ignored", state);
        return;
    }
    if (state == radio.Hardware && state == radio.Combined) {
        NdisReleaseSpinLock(&adapter->TaskLock);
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
    radio.Hardware = state;
    // Claimed in the same hold as the test, so an OS task cannot slip in
    // between.
    if (turn != Turn::None) adapter->TaskCb.Pending.store(1);
    NdisReleaseSpinLock(&adapter->TaskLock);
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "radio switch %u, effective %u", state, radio.Combined);
    PortContext* port0 = adapter->Ports[0];
    if (turn == Turn::Off) MlmeRadioOffManually(adapter, port0);
    if (turn == Turn::On) MlmeRadioOnManually(adapter, port0);
}

void MlmeRadioOffManually(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr) return;
    RadioStateBytes& radio = adapter->Radio;
    if (radio.Software == 1 && radio.Hardware == 1) {
        radio.Combined = 1;
    } else if (radio.Combined == 0) {
        // Already off.
    } else if ((adapter->AdapterFlags.load() & AF_SCAN_RUNNING) != 0) {
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "MlmeRadioOffManually: scan running, left to the next report");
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
