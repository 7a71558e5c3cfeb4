#include "driver/platform/ndiscommon/ndiscommon_ctrl.h"

#include <cstring>

#include "driver/Common/common.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/ndiscommon/ndiscommonhif_recovery.h"
#include "driver/platform/wdi/wdievent.h"
#include "os/kernel/files.h"

namespace {

constexpr uint32_t kDispatchIdle = AF_HALTING | AF_REMOVED | AF_SUSPENDED;
constexpr uint32_t kRecordTag = os::PoolTag("19ZQ");
constexpr uint32_t kRecoveryAfterDump = 6;
constexpr char16_t kCoreDumpFile[] = u"\\SystemRoot\\System32\\drivers\\CoreDump";
constexpr char16_t kBtCoreDumpFile[] = u"\\SystemRoot\\System32\\drivers\\CoreDumpBT";
constexpr char16_t kIcsLogFile[] = u"\\SystemRoot\\System32\\drivers\\IcsLog";
constexpr char16_t kCsiLogFile[] = u"\\SystemRoot\\System32\\drivers\\CsiLog";

NTSTATUS SwitchFile(os::FileObject** file, const char16_t* path, uint8_t open) {
    if (*file != nullptr) {
        os::FileClose(*file);
        *file = nullptr;
    }
    if (open != 1) return STATUS_SUCCESS;
    return os::FileOpen(path, os::FileAccess::Overwrite, file);
}

void WriteFile(os::FileObject* file, const uint8_t* data, uint32_t length, const char* what) {
    const NTSTATUS status = file != nullptr ? os::FileWrite(file, data, length) : STATUS_UNSUCCESSFUL;
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "%s write 0x%08x", what, static_cast<uint32_t>(status));
    } else {
        DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "%s: %u bytes", what, length);
    }
}

void CloseDump(AdapterContext* adapter) {
    DBGPRINT(DBG_INIT, DBG_LVL_INFO, "core dump: %u bytes", adapter->DumpByteCount.load());
    adapter->CoreDumpInProgress.store(0);
    PlatformOpenCoreDumpFile(adapter, 0);
    adapter->CoreDumpOpen = 0;
    adapter->DumpByteCount.store(0);
}

void CoreDumpSwitch(AdapterContext* adapter, PortContext* port0, uint8_t value) {
    if (value == 1) {
        if (PlatformOpenCoreDumpFile(adapter, 1) == STATUS_SUCCESS) {
            adapter->CoreDumpOpen = 1;
        } else {
            DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "core dump file not opened");
        }
        return;
    }
    if (adapter->BtDumpInProgress.load() != 0) {
        adapter->BtDumpInProgress.store(0);
        CloseDump(adapter);
        return;
    }
    if (adapter->CoreDumpOpen != 0) {
        CloseDump(adapter);
        const uint32_t type = kRecoveryAfterDump;
        ZQEnqueueInternalCmd(adapter, port0, INTERNAL_CMD_ERROR_RECOVERY, &type, sizeof(type));
    }
}

void LogSwitch(AdapterContext* adapter, uint8_t* openFlag, bool ics, uint8_t value) {
    auto open = ics ? PlatformOpenIcsLogFile : PlatformOpenCsiLogFile;
    if (value == 1) {
        if (*openFlag != 0) return;
        if (open(adapter, 1) == STATUS_SUCCESS) {
            *openFlag = 1;
        } else {
            DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "%s log not opened", ics ? "ICS" : "CSI");
        }
        return;
    }
    if (*openFlag == 0) return;
    *openFlag = 0;
    open(adapter, 0);
}

void IcsRecord(AdapterContext* adapter, const uint8_t* payload, uint32_t length) {
    if (payload == nullptr || length < 2) return;
    const uint32_t n = static_cast<uint32_t>(payload[0] | (payload[1] << 8));
    void* mem = nullptr;
    if (ALLOC_MEM(adapter, &mem, n + ICS_RECORD_HEAD_SIZE, kRecordTag) != STATUS_SUCCESS) return;
    auto* record = static_cast<uint8_t*>(mem);
    uint32_t written = 0;
    if (!BuildIcsRecord(payload, length, record, n + ICS_RECORD_HEAD_SIZE, &written)) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "ICS record of %u bytes in a %u-byte payload", n, length);
    } else if (adapter->IcsOpen != 0) {
        WriteFile(adapter->IcsFile, record, written, "ICS log");
    } else {
        DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "ICS log not open");
    }
    FreeMemoryWithMetaData(mem, n + ICS_RECORD_HEAD_SIZE);
}

PortContext* PortN(AdapterContext* adapter, const uint8_t* payload, uint32_t length) {
    if (payload == nullptr || length < 4) return nullptr;
    uint32_t n = 0;
    std::memcpy(&n, payload, 4);
    return n < MAX_PORT_NUM ? adapter->Ports[n] : nullptr;
}

}  // namespace

bool BuildIcsRecord(const uint8_t* payload, uint32_t length, uint8_t* out, uint32_t outSize,
                    uint32_t* written) {
    if (payload == nullptr || length < 2) return false;
    const uint32_t n = static_cast<uint32_t>(payload[0] | (payload[1] << 8));
    // The length word comes from the firmware: it must lie inside the payload.
    if (n < 2 || n > length || outSize < n + ICS_RECORD_HEAD_SIZE) return false;
    const uint32_t head[2] = {ICS_RECORD_MAGIC, 0};
    std::memcpy(out, head, 8);
    out[8] = ICS_RECORD_HEAD_SIZE;
    out[9] = 0;
    out[10] = static_cast<uint8_t>(n);
    out[11] = static_cast<uint8_t>(n >> 8);
    std::memcpy(out + ICS_RECORD_HEAD_SIZE, payload, n);
    *written = n + ICS_RECORD_HEAD_SIZE;
    return true;
}

NTSTATUS PlatformOpenCoreDumpFile(AdapterContext* adapter, uint8_t open) {
    return SwitchFile(&adapter->CoreDumpFile,
                      adapter->BtDumpInProgress.load() != 0 ? kBtCoreDumpFile : kCoreDumpFile, open);
}
NTSTATUS PlatformOpenIcsLogFile(AdapterContext* adapter, uint8_t open) {
    return SwitchFile(&adapter->IcsFile, kIcsLogFile, open);
}
NTSTATUS PlatformOpenCsiLogFile(AdapterContext* adapter, uint8_t open) {
    return SwitchFile(&adapter->CsiFile, kCsiLogFile, open);
}

void NdisCommonFactCalCollect(AdapterContext*) {
    DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "factory calibration collection not in place");
}

ControlThreadHandlerFn gControlThreadHandler = NdisCommonControlDispatch;

NTSTATUS NdisCommonControlDispatch(PortContext* port, uint32_t commandId, uint8_t* payload,
                                   uint32_t payloadLength) {
    if (port == nullptr || port->Adapter == nullptr) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "control command 0x%08x without port", commandId);
        return STATUS_INVALID_PARAMETER;
    }
    AdapterContext* adapter = port->Adapter;
    if ((adapter->AdapterFlags.load() & kDispatchIdle) != 0) return STATUS_SUCCESS;
    const uint8_t switchByte = payload != nullptr && payloadLength >= 1 ? payload[0] : 0;
    switch (commandId) {
        case INTERNAL_CMD_ERROR_RECOVERY:
            if (payload == nullptr || payloadLength != 4) {
                DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "recovery request of %u bytes", payloadLength);
                return STATUS_INVALID_PARAMETER;
            }
            {
                uint32_t type = 0;
                std::memcpy(&type, payload, 4);
                ErrorRecoveryProc(adapter, type);
            }
            return STATUS_SUCCESS;
        case INTERNAL_CMD_FW_CMD_CALLBACK:
            ZqCmdRunDeferredCallback(adapter, payload, payloadLength);
            return STATUS_SUCCESS;
        case INTERNAL_CMD_DRIVER_OWN:
            NdisCommonHifPmSetDriverOwn(adapter);
            return STATUS_SUCCESS;
        case INTERNAL_CMD_CORE_DUMP_SWITCH:
            CoreDumpSwitch(adapter, adapter->Ports[0] != nullptr ? adapter->Ports[0] : port,
                           switchByte);
            return STATUS_SUCCESS;
        case INTERNAL_CMD_CORE_DUMP_WRITE:
            if (adapter->CoreDumpOpen == 0) {
                DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "core dump data without a file");
            } else if (payload != nullptr) {
                WriteFile(adapter->CoreDumpFile, payload, payloadLength, "core dump");
            }
            return STATUS_SUCCESS;
        case INTERNAL_CMD_FACT_CAL_COLLECT:
            NdisCommonFactCalCollect(adapter);
            return STATUS_SUCCESS;
        case INTERNAL_CMD_ICS_LOG_SWITCH:
            LogSwitch(adapter, &adapter->IcsOpen, true, switchByte);
            return STATUS_SUCCESS;
        case INTERNAL_CMD_CSI_LOG_SWITCH:
            LogSwitch(adapter, &adapter->CsiOpen, false, switchByte);
            return STATUS_SUCCESS;
        case INTERNAL_CMD_ICS_RECORD:
            IcsRecord(adapter, payload, payloadLength);
            return STATUS_SUCCESS;
        case INTERNAL_CMD_SCAN_ABORT:
            if ((adapter->AdapterFlags.load() & AF_SCAN_RUNNING) == 0) return STATUS_SUCCESS;
            ScanResetNeighborAPInfoList(adapter);
            ZqCmdSendAbortScan(adapter, port);
            ClearAdapterFlagLocked(adapter, AF_SCAN_RUNNING, __func__);
            return STATUS_SUCCESS;
        case INTERNAL_CMD_LINK_LOST: {
            PortContext* target = PortN(adapter, payload, payloadLength);
            if (target != nullptr) MlmeCntLinkDown(adapter, target, 0);
            return STATUS_SUCCESS;
        }
        case INTERNAL_CMD_DISCONNECT:
            DisconnectRequest(adapter, port, 0);
            return STATUS_SUCCESS;
        // Rows whose work is not in place yet: the MLME periodic work, port
        // reset, keys, power management, PHY mode, frame resend, SA Query,
        // multi-channel, pre-calibration, calibration file, radio and power
        // periodic work, CSI records; and ids with no handler at all.
        case INTERNAL_CMD_PORT_RESET:
        case INTERNAL_CMD_DEFAULT_KEY_ID:
        case 0x10000005:
        case 0x10000006:
        case 0x10000014:
        case INTERNAL_CMD_POWER_MGMT:
        case INTERNAL_CMD_MLME_PERIODIC:
        case INTERNAL_CMD_SET_PHY_MODE:
        case 0x10000029:
        case INTERNAL_CMD_RAW_SEND:
        case INTERNAL_CMD_RESEND_FRAME:
        case INTERNAL_CMD_FACT_CAL_WRITE:
        case INTERNAL_CMD_SA_QUERY:
        case INTERNAL_CMD_MCC_SWITCH:
        case INTERNAL_CMD_MLME_PERIODIC_PASSIVE:
        case INTERNAL_CMD_PRE_CAL:
        case INTERNAL_CMD_RADIO_PERIODIC:
        case INTERNAL_CMD_MCC_MCAST_ABORT:
        case INTERNAL_CMD_POWER_CONSUMPTION:
        case INTERNAL_CMD_CSI_RECORD:
            DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "control command 0x%08x: no work", commandId);
            return STATUS_SUCCESS;
        default:
            DBGPRINT(DBG_INIT, DBG_LVL_WARN, "control command 0x%08x unknown", commandId);
            return STATUS_NOT_SUPPORTED;
    }
}
