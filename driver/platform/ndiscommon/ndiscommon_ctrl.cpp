/*
 * Turns one internal command, given as port, id and raw payload, into a call of the routine that
 * does the work. A command passes three gates before the switch: a usable port and adapter, an
 * adapter that is not stopping, and the diagnostic capture, which may take the command for itself.
 * Some commands act on the port argument, others on a port number carried in the payload, others
 * on the adapter alone. Payload values read here are copied out after a length check.
 * STATUS_SUCCESS means the command was taken, not that its work succeeded; only a raw send hands
 * back the status of the work itself.
 */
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
#include "driver/Common/mlme/mlme_reposit.h"
#include "driver/Common/mlme/mlme_roam.h"
#include "driver/Common/mlme/mlmeconnect.h"
#include "driver/Common/mlme/mlme_score.h"
#include "driver/Common/mlme/mlmesync_neighbor.h"
#include "driver/Common/mlme/mlmesync_probe.h"
#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/Common/zqcmd_scan.h"
#include "driver/Common/mlme/mlmecntl_link.h"
#include "driver/Common/mlme/mlmeinfo.h"
#include "driver/Common/mlme/mlmeinfo_key.h"
#include "driver/Common/mlme/mlmeinfo_pwr.h"
#include "driver/Common/zqcmd.h"
#include "driver/hal/common/hal_factcal.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommon_diag.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/ndiscommon/ndiscommonhif_mcc.h"
#include "driver/platform/ndiscommon/ndiscommonhif_recovery.h"
#include "driver/platform/wdi/wdievent.h"

namespace {

// One of these bits is enough to stop dispatching: the word is tested for a non-zero AND, not for
// equality with the mask.
constexpr uint32_t kDispatchIdle = AF_HALTING | AF_REMOVED | AF_SUSPENDED;
// Reads a port number from the first four payload bytes, in host byte order; longer payloads are
// accepted and the rest is ignored. The result is null for a short payload, a number of
// MAX_PORT_NUM or more, or an empty slot in Ports, so callers test it before use.
PortContext* PortN(AdapterContext* adapter, const uint8_t* payload, uint32_t length) {
    if (payload == nullptr || length < 4) return nullptr;
    uint32_t n = 0;
    std::memcpy(&n, payload, 4);
    return n < MAX_PORT_NUM ? adapter->Ports[n] : nullptr;
}

// Three rounds with a gap of 3000 us after each keep the calling thread here for about 9 ms at the
// least when the port stays pending.
constexpr uint32_t kResendRounds = 3;
constexpr uint32_t kResendGapUs = 3000;
constexpr uint32_t kResendTokenIndex = 3;

// The payload is a whole firmware-command message, handed to the chip's
// own send operation when it has one.
NTSTATUS RawSend(AdapterContext* adapter, const uint8_t* payload, uint32_t length) {
    // The size must match exactly: a shorter payload would leave part of the message unread from
    // valid memory, and a longer one is not a single message.
    if (payload == nullptr || length != sizeof(CmdMsg)) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "raw send of %u bytes", length);
        return STATUS_INVALID_PARAMETER;
    }
    // A chip without this operation is not an error; the message is dropped and the caller sees
    // success.
    if (adapter->ChipOps.CmdSendMsg == nullptr) return STATUS_SUCCESS;
    // The payload is a plain byte pointer with no promised alignment, so the message is built in a
    // properly aligned local. The send operation gets a pointer that is valid only until this
    // function returns.
    CmdMsg message;
    std::memcpy(static_cast<void*>(&message), payload, sizeof(message));
    return adapter->ChipOps.CmdSendMsg(adapter, &message);
}

// The connection frame the adapter stored goes out again, at most three
// times, while the port still waits for its connection.
void ResendStoredFrame(AdapterContext* adapter, PortContext* port) {
    SettingsBlock* settings = adapter->SettingsBlock;
    // PendingConnect is read again before each round, so a connection that completes or is given
    // up during the gap ends the resending early.
    for (uint32_t round = 0; round < kResendRounds && port->PendingConnect == 1; ++round) {
        // Buffer and length are looked up afresh in each round. A missing settings block or buffer
        // gives length 0, which skips the send but not the delay below.
        const uint32_t length = settings != nullptr && settings->StoredFrameBuffer != nullptr
                                    ? settings->StoredFrameLength
                                    : 0;
        if (length != 0 && length <= STORED_FRAME_BUFFER_SIZE) {
            uint8_t* block = nullptr;
            if (MlmeAllocateMemoryEx(adapter, 0, &block) == STATUS_SUCCESS && block != nullptr) {
                // Each round sends its own copy, so the stored frame stays intact for the next
                // round.
                std::memcpy(block, settings->StoredFrameBuffer, length);
                // A new token is drawn for each send, so the rounds do not share one.
                const uint8_t token = NextSeqToken(adapter, kResendTokenIndex, true);
                const NTSTATUS status = NdisCommonHifMiniportMMRequest(adapter, block, length, token);
                DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "stored frame of %u bytes resent: 0x%08x",
                         length, static_cast<uint32_t>(status));
            }
        }
        // The wait also follows a round that sent nothing, for example after a failed allocation,
        // which spaces out the retries.
        NdisCommonDelayUs(kResendGapUs);
    }
}

}  // namespace

// Initialised with a function address at load time, so the pointer is set before a thread can call
// through it.
ControlThreadHandlerFn gControlThreadHandler = NdisCommonControlDispatch;

NTSTATUS NdisCommonControlDispatch(PortContext* port, uint32_t commandId, uint8_t* payload,
                                   uint32_t payloadLength) {
    if (port == nullptr || port->Adapter == nullptr) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "control command 0x%08x without port", commandId);
        return STATUS_INVALID_PARAMETER;
    }
    AdapterContext* adapter = port->Adapter;
    // This gate comes before the capture hook and the switch, so no handler is started on a
    // halting, removed or suspended adapter. The dropped command still reports success.
    if ((adapter->AdapterFlags.load() & kDispatchIdle) != 0) {
        // A recovery request is the one command whose loss is reported: the recovery code is told
        // with the same payload, while other commands vanish silently here.
        if (commandId == INTERNAL_CMD_ERROR_RECOVERY) {
            ErrorRecoveryRequestDropped(adapter, payload, payloadLength);
        }
        return STATUS_SUCCESS;
    }
    // The capture hook sees the command before the switch does; when it answers true, the id is
    // not looked up below.
    if (DiagCaptureControlCmd(adapter, commandId, payload, payloadLength)) return STATUS_SUCCESS;
    switch (commandId) {
        case INTERNAL_CMD_ERROR_RECOVERY:
            // Recovery demands exactly four bytes, unlike the power and PHY commands below, which
            // accept four or more.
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
            // Without a running scan there is nothing to abort, so a repeated abort request ends
            // here and sends no second command to the firmware.
            if ((adapter->AdapterFlags.load() & AF_SCAN_RUNNING) == 0) return STATUS_SUCCESS;
            MlmeUpdateRepositTabFromScanTab(adapter, 1, 0);
            ScanResetNeighborAPInfoList(adapter);
            ZqCmdSendAbortScan(adapter, port);
            // The flag is cleared last, so it still reads as a running scan while the tables are
            // handled and the abort is sent. The Locked helper takes AdapterFlagLock, which this
            // level requires.
            ClearAdapterFlagLocked(adapter, AF_SCAN_RUNNING, __func__);
            return STATUS_SUCCESS;
        case INTERNAL_CMD_LINK_LOST: {
            // The affected port is the one numbered in the payload, which may differ from the port
            // the command was queued on. A number that yields no port is ignored with success.
            PortContext* target = PortN(adapter, payload, payloadLength);
            if (target != nullptr) MlmeCntLinkLost(adapter, target);
            return STATUS_SUCCESS;
        }
        case INTERNAL_CMD_DEFAULT_KEY_ID: {
            PortContext* target = PortN(adapter, payload, payloadLength);
            // The trace comes before the null test, so an unusable port number still leaves a
            // line, shown as port 255.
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
            // The level is passed on as the full 32-bit value, with no range check at this point.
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
        case INTERNAL_CMD_AP_TIM_CHANGED:
            ApUpdateTim(adapter, port);
            return STATUS_SUCCESS;
        case INTERNAL_CMD_SET_PHY_MODE: {
            if (payload == nullptr || payloadLength < sizeof(uint32_t)) {
                DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "PHY mode of %u bytes", payloadLength);
                return STATUS_INVALID_PARAMETER;
            }
            uint32_t mode = 0;
            std::memcpy(&mode, payload, sizeof(mode));
            // Only the low byte of the mode is used: a payload value of 0x10B becomes 0x0B, which
            // is 11 and is traced as PHY_11VHT. The trace names the requested mode, not the result
            // of the call.
            MlmeInfoSetPhyMode(adapter, port, static_cast<uint8_t>(mode), 1);
            DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "port %u PHY mode %s", port->PortNumber,
                     DecodePhyMode(static_cast<uint8_t>(mode)));
            return STATUS_SUCCESS;
        }
        case INTERNAL_CMD_RAW_SEND:
            return RawSend(adapter, payload, payloadLength);
        case INTERNAL_CMD_RESEND_FRAME: {
            // The connection state tested during the resend is that of the port named in the
            // payload, not of the port argument.
            PortContext* target = PortN(adapter, payload, payloadLength);
            if (target != nullptr) ResendStoredFrame(adapter, target);
            return STATUS_SUCCESS;
        }
        // Ids with no handler: the CSI record has no form in this driver.
        case 0x10000005:
        case 0x10000006:
        case 0x10000029:
        case INTERNAL_CMD_CSI_RECORD:
            // These ids are known, so they return success, whereas an id missing from the switch
            // returns STATUS_NOT_SUPPORTED.
            DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "control command 0x%08x: no work", commandId);
            return STATUS_SUCCESS;
        default:
            DBGPRINT(DBG_INIT, DBG_LVL_WARN, "control command 0x%08x unknown", commandId);
            return STATUS_NOT_SUPPORTED;
    }
}
