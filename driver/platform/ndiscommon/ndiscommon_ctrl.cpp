#include "driver/platform/ndiscommon/ndiscommon_ctrl.h"

#include <cstring>

#include "driver/Common/ap/ap_ps.h"
#include "driver/Common/common.h"
#include "driver/Common/diagcapture.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_mcc.h"
#include "driver/Common/mlme/mlme_periodic.h"
#include "driver/Common/mlme/mlme_radio.h"
#include "driver/Common/mlme/mlme_saquery.h"
#include "driver/Common/mlme/mlme_scan_stubs.h"
#include "driver/Common/mlme/mlmecntl_link.h"
#include "driver/Common/mlme/mlmeinfo_key.h"
#include "driver/Common/mlme/mlmeinfo_pwr.h"
#include "driver/Common/zqcmd.h"
#include "driver/hal/common/hal_factcal.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/ndiscommon/ndiscommonhif_mcc.h"
#include "driver/platform/ndiscommon/ndiscommonhif_recovery.h"
#include "driver/platform/wdi/wdievent.h"

namespace {

constexpr uint32_t kDispatchIdle = AF_HALTING | AF_REMOVED | AF_SUSPENDED;
PortContext* PortN(AdapterContext* adapter, const uint8_t* payload, uint32_t length) {
    if (payload == nullptr || length < 4) return nullptr;
    uint32_t n = 0;
    std::memcpy(&n, payload, 4);
    return n < MAX_PORT_NUM ? adapter->Ports[n] : nullptr;
}

}  // namespace

ControlThreadHandlerFn gControlThreadHandler = NdisCommonControlDispatch;

NTSTATUS NdisCommonControlDispatch(PortContext* port, uint32_t commandId, uint8_t* payload,
                                   uint32_t payloadLength) {
    if (port == nullptr || port->Adapter == nullptr) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "control command 0x%08x without port", commandId);
        return STATUS_INVALID_PARAMETER;
    }
    AdapterContext* adapter = port->Adapter;
    if ((adapter->AdapterFlags.load() & kDispatchIdle) != 0) {
        if (commandId == INTERNAL_CMD_ERROR_RECOVERY) {
            ErrorRecoveryRequestDropped(adapter, payload, payloadLength);
        }
        return STATUS_SUCCESS;
    }
    if (DiagCaptureControlCmd(adapter, commandId, payload, payloadLength)) return STATUS_SUCCESS;
    switch (commandId) {
        case INTERNAL_CMD_ERROR_RECOVERY:
            if (payload == nullptr || payloadLength != sizeof(uint32_t)) {
                DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "recovery request of %u bytes", payloadLength);
                return STATUS_INVALID_PARAMETER;
            }
            ErrorRecoveryControlCmd(adapter, payload, payloadLength);
            return STATUS_SUCCESS;
        case INTERNAL_CMD_FW_CMD_CALLBACK:
            ZqCmdRunDeferredCallback(adapter, payload, payloadLength);
            return STATUS_SUCCESS;
        case INTERNAL_CMD_DRIVER_OWN:
            NdisCommonHifPmSetDriverOwn(adapter);
            return STATUS_SUCCESS;
        case INTERNAL_CMD_FACT_CAL_COLLECT:
            factCalCollectAll(adapter);
            return STATUS_SUCCESS;
        case INTERNAL_CMD_FACT_CAL_WRITE:
            factCalWriteRequested(adapter);
            return STATUS_SUCCESS;
        case INTERNAL_CMD_SCAN_ABORT:
            if ((adapter->AdapterFlags.load() & AF_SCAN_RUNNING) == 0) return STATUS_SUCCESS;
            MlmeUpdateRepositTabFromScanTab(adapter, 1, 0);
            ScanResetNeighborAPInfoList(adapter);
            ZqCmdSendAbortScan(adapter, port);
            ClearAdapterFlagLocked(adapter, AF_SCAN_RUNNING, __func__);
            return STATUS_SUCCESS;
        case INTERNAL_CMD_LINK_LOST: {
            PortContext* target = PortN(adapter, payload, payloadLength);
            if (target != nullptr) MlmeCntLinkLost(adapter, target);
            return STATUS_SUCCESS;
        }
        case INTERNAL_CMD_DEFAULT_KEY_ID: {
            PortContext* target = PortN(adapter, payload, payloadLength);
            DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "default key id of port %u",
                     target != nullptr ? target->PortNumber : 0xFFu);
            if (target != nullptr) MlmeInfoStaOidSetWEPDefaultKeyID(target);
            return STATUS_SUCCESS;
        }
        case INTERNAL_CMD_DISCONNECT:
            DisconnectRequest(adapter, port, 0);
            return STATUS_SUCCESS;
        case INTERNAL_CMD_SA_QUERY:
            PmfSendSaQueryFrame(adapter, port, SA_QUERY_ACTION_REQUEST, 0);
            return STATUS_SUCCESS;
        case INTERNAL_CMD_RADIO_SWITCH:
            MlmeRadioSwitchApplyDeferred(adapter);
            return STATUS_SUCCESS;
        case INTERNAL_CMD_MLME_PERIODIC_PASSIVE:
            MlmePeriodicExecPassivLevel(adapter, port);
            return STATUS_SUCCESS;
        case INTERNAL_CMD_MLME_PERIODIC:
            STAMlmePeriodicExec(adapter);
            return STATUS_SUCCESS;
        case INTERNAL_CMD_POWER_MGMT: {
            if (payload == nullptr || payloadLength < sizeof(uint32_t)) {
                DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "power-saving level of %u bytes", payloadLength);
                return STATUS_INVALID_PARAMETER;
            }
            uint32_t level = 0;
            std::memcpy(&level, payload, sizeof(level));
            MlmeInfoPnpSetPowerMgmtMode(adapter, port, level);
            return STATUS_SUCCESS;
        }
        case INTERNAL_CMD_POWER_CONSUMPTION:
            MlmePowerConsumptionCtrl(adapter, port);
            return STATUS_SUCCESS;
        case INTERNAL_CMD_RADIO_PERIODIC:
            MlmeRadioPeriodicExecPassivLevel(adapter, port);
            return STATUS_SUCCESS;
        case INTERNAL_CMD_KEEP_ACTIVE_DONE:
            MlmeInfoKeepActivePwrPeriodDone(adapter, port);
            return STATUS_SUCCESS;
        case INTERNAL_CMD_MCC_SWITCH:
            MultiChannelSwitchExec(port);
            return STATUS_SUCCESS;
        case INTERNAL_CMD_PRE_CAL:
            DoPreCal(adapter, port);
            return STATUS_SUCCESS;
        case INTERNAL_CMD_MCC_MCAST_ABORT:
            MultiChannelMcastConAbortExec(port, payload);
            return STATUS_SUCCESS;
        case INTERNAL_CMD_PORT_RESET:
            if (port != nullptr) NdisCommonInfoResetHandler(adapter, port);
            return STATUS_SUCCESS;
        // Rows whose work is not in place yet: PHY mode, frame resend, CSI
        // records; and ids with no handler at all.
        case INTERNAL_CMD_AP_TIM_CHANGED:
            ApUpdateTim(adapter, port);
            return STATUS_SUCCESS;
        case 0x10000005:
        case 0x10000006:
        case INTERNAL_CMD_SET_PHY_MODE:
        case 0x10000029:
        case INTERNAL_CMD_RAW_SEND:
        case INTERNAL_CMD_RESEND_FRAME:
        case INTERNAL_CMD_CSI_RECORD:
            DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "control command 0x%08x: no work", commandId);
            return STATUS_SUCCESS;
        default:
            DBGPRINT(DBG_INIT, DBG_LVL_WARN, "control command 0x%08x unknown", commandId);
            return STATUS_NOT_SUPPORTED;
    }
}
