// The private requests that touch the device or the recovery machinery:
// register access (directly or through the firmware), the access mode, the
// coexistence and chip-configuration queries, the station refresh, the
// generation-switch check, the recovery tests, the D3cold configuration,
// the Bluetooth L0.4 recovery and the two test bytes.
//
// Register addresses come from a tool and are checked before any access: a
// direct access needs an address the chip's map places inside the mapped
// register window; one through the firmware, which bounds its own accesses,
// a whole aligned register.
#include <cstring>

#include "driver/Common/common.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_query.h"
#include "driver/platform/ndis6/ndis6common_registry.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "driver/platform/ndiscommon/ndiscommoninit.h"
#include "driver/platform/ndiscommon/ndiscommonioctl.h"
#include "driver/platform/wdi/ndiswdi_d3cold.h"
#include "driver/platform/wdi/wdievent_platform.h"
#include "os/kernel/registry.h"

namespace {

constexpr uint32_t kDirectLimitMask = 0xFFF00000;  // below 0x100000: a window offset
constexpr uint8_t kCmdRegister = 0xC0;
constexpr uint8_t kCmdCoex = 0x7C;
constexpr uint8_t kCmdChipConfig = 0xCA;
// FuncGetChip copies this many bytes of the request to its stack and sends them all as the
// command's parameters. The size check and the local array share the constant, so they cannot
// drift apart; kCoexLength does the same for FuncGetCoexInfo.
constexpr uint32_t kChipConfigLength = 328;
constexpr uint32_t kCoexLength = 464;
constexpr uint32_t kTxFreeLimitRegister = 0x820C0094;
constexpr uint32_t kRecoveryWfsys = 4;
constexpr uint32_t kRecoveryBtL0p4 = 8;
constexpr uint32_t kStallReasonTest = 1;

// Copying the bytes avoids any demand on the buffer's alignment. There is no bounds check here, so
// each handler tests the length before it reads a field.
uint32_t U32At(const uint8_t* buffer, size_t offset) {
    uint32_t v = 0;
    std::memcpy(&v, buffer + offset, sizeof(v));
    return v;
}
void PutU32(uint8_t* buffer, size_t offset, uint32_t v) { std::memcpy(buffer + offset, &v, 4); }

// Access mode 1 sends every address the direct way. In any other mode the address decides:
// 0x0000F100 has no bits under the mask and goes direct, while 0x820C0094 leaves 0x82000000 and
// goes through the firmware.
bool DirectRoute(AdapterContext* adapter, uint32_t address) {
    return adapter->RegAccessMode.load() == 1 || (address & kDirectLimitMask) == 0;
}

// Used only by FuncSetCr, to decide whether a register write also has to update the driver's own
// limit.
bool FirstGenerationChip(uint16_t id) {
    return id == 0x3A41 || id == 0x3A51 || id == 0x3A42 || id == 0x3A52 || id == 0x3A43 ||
           id == 0x3A44;
}

// Parks the request, then sends the firmware the copy of its parameters
// taken before the park (once parked the request may complete at any time).
NTSTATUS ParkAndAsk(AdapterContext* adapter, IRP* irp, uint8_t expectedEvent, uint32_t address,
                    uint8_t commandId, std::span<const uint8_t> parameters) {
    const NTSTATUS parked = NdisCommonPendIrp(adapter, irp, expectedEvent, address);
    // The command neither waits nor takes an answer buffer, because the parked request is what
    // waits for the firmware's answer.
    const NTSTATUS sent = ZqCmdSendSetQueryRequest(
        adapter->Ports[0], commandId, FW_CMD_CLASS_NORMAL, 0, FW_CMD_QUERY, FW_CMD_OPTION_NO_WAIT,
        parameters.data(), static_cast<uint16_t>(parameters.size()), nullptr, nullptr, 0);
    // A failed send is only logged. The caller still gets the park's status, since the request has
    // already been handed over and its outcome no longer belongs to this call.
    if (!NT_SUCCESS(sent)) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_WARN, "command 0x%02x for a parked request: 0x%08x",
                 commandId, static_cast<uint32_t>(sent));
    }
    return parked;
}

// Opens the key, creating it if it is missing, and sets the value to 1. The key is closed whether
// or not the value could be written, and the write's status is what the caller sees.
NTSTATUS WriteBtL0p4Trigger() {
    HANDLE key = nullptr;
    uint32_t disposition = 0;
    NTSTATUS status = ZwCreateKey(&key, KEY_SET_VALUE, kBtL0p4Key, &disposition);
    if (status != STATUS_SUCCESS) return status;
    const uint32_t one = 1;
    status = ZwSetValueKey(key, u"BTL0P4Trig", REG_DWORD, &one, sizeof(one));
    ZwClose(key);
    return status;
}

}  // namespace

// The record holds the address in bytes 0 to 3 and the value in bytes 4 to 7. A direct read
// answers at once, while a read through the firmware parks the request and is answered later.
QVO_PRIVATE_HANDLER(FuncGetCr) {
    if (!PrivateFixedSize(length, 8, written, needed)) return STATUS_BUFFER_OVERFLOW;
    const uint32_t address = U32At(buffer, 0);
    if (DirectRoute(adapter, address)) {
        // The direct way accepts an unaligned address and reads the register that contains it:
        // 0x1003 becomes 0x1000. The map check is given the rounded address, because that is the
        // one accessed.
        const uint32_t aligned = address & ~3u;
        if (!NdisCommonHifPciDirectAddressValid(adapter, aligned)) {
            DBGPRINT(DBG_PRIVATE, DBG_LVL_ERROR, "register read of 0x%08x refused", address);
            *written = 0;
            return STATUS_INVALID_PARAMETER;
        }
        // Starts at 0 because the value is copied to the tool even when the read reports a
        // failure.
        uint32_t value = 0;
        const NTSTATUS status = HW_IO_READ32(adapter, aligned, &value);
        PutU32(buffer, 4, value);
        return status;
    }
    // Addresses for the firmware are not rounded, so an unaligned one is refused before the
    // request is parked.
    if ((address & 3u) != 0) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_ERROR, "register 0x%08x is not aligned", address);
        *written = 0;
        return STATUS_INVALID_PARAMETER;
    }
    uint8_t parameters[8];
    std::memcpy(parameters, buffer, sizeof(parameters));
    return ParkAndAsk(adapter, irp, PENDING_ANSWER_REGISTER, address, kCmdRegister, parameters);
}

// Chooses the way as FuncGetCr does and applies the matching address check. It never parks the
// request: a direct write returns its own status, and one through the firmware is sent without
// waiting.
QVO_PRIVATE_HANDLER(FuncSetCr) {
    (void)irp;
    if (!PrivateFixedSize(length, 8, written, needed)) return STATUS_BUFFER_OVERFLOW;
    const uint32_t address = U32At(buffer, 0);
    const uint32_t value = U32At(buffer, 4);
    const bool direct = DirectRoute(adapter, address);
    const bool valid = direct ? NdisCommonHifPciDirectAddressValid(adapter, address & ~3u)
                              : (address & 3u) == 0;
    if (!valid) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_ERROR, "register write of 0x%08x refused", address);
        *written = 0;
        return STATUS_INVALID_PARAMETER;
    }
    if (FirstGenerationChip(adapter->PciDeviceId) && address == kTxFreeLimitRegister) {
        // Bits 16 to 19 of the written value give the limit: 0x00030000 gives 3 * 32 + 26 = 122,
        // and the largest field, 15, gives 506.
        const uint32_t limit = ((value >> 16) & 0xF) * 32 + 26;
        // The recorded maximum only grows, so a later write with a smaller field leaves it alone.
        // It is raised before the register is written, so the driver's figure is not behind the
        // new limit.
        if (limit > adapter->TxFreeReportMaxEntries) adapter->TxFreeReportMaxEntries = limit;
    }
    if (direct) return HW_IO_WRITE32(adapter, address & ~3u, value);
    uint8_t parameters[8];
    std::memcpy(parameters, buffer, sizeof(parameters));
    // The result of the send is not passed on. Success tells the tool that the write was asked
    // for, not that the register has changed.
    ZqCmdSendSetQueryRequest(adapter->Ports[0], kCmdRegister, FW_CMD_CLASS_NORMAL, 0, FW_CMD_SET,
                             FW_CMD_OPTION_NO_WAIT, parameters, sizeof(parameters), nullptr,
                             nullptr, 0);
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncSetIoMode) {
    (void)irp;
    if (!PrivateFixedSize(length, 4, written, needed)) return STATUS_BUFFER_OVERFLOW;
    // The value is kept unchecked, but DirectRoute tests only for 1. Any other number means that
    // the address decides.
    adapter->RegAccessMode.store(U32At(buffer, 0));
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncGetCoexInfo) {
    if (!PrivateFixedSize(length, kCoexLength, written, needed)) return STATUS_BUFFER_OVERFLOW;
    uint8_t parameters[kCoexLength];
    std::memcpy(parameters, buffer, sizeof(parameters));
    // No register is involved, so the address given to the park is 0.
    return ParkAndAsk(adapter, irp, PENDING_ANSWER_COEX, 0, kCmdCoex, parameters);
}

QVO_PRIVATE_HANDLER(FuncGetChip) {
    if (!PrivateFixedSize(length, kChipConfigLength, written, needed)) {
        return STATUS_BUFFER_OVERFLOW;
    }
    uint8_t parameters[kChipConfigLength];
    std::memcpy(parameters, buffer, sizeof(parameters));
    return ParkAndAsk(adapter, irp, PENDING_ANSWER_CHIP_CONFIG, 0, kCmdChipConfig, parameters);
}

// Sends no command of its own and only parks the request until some firmware answer arrives. The
// sizes are filled in before the park, since the request may complete at any time after it.
QVO_PRIVATE_HANDLER(FuncWaitFwAnswer) {
    (void)buffer;
    if (!PrivateFixedSize(length, 20, written, needed)) return STATUS_BUFFER_OVERFLOW;
    *written = *needed = length;
    return NdisCommonPendIrp(adapter, irp, PENDING_ANSWER_ANY);
}

// The buffer's contents are neither read nor changed; any length but 0 will do. The tool learns
// only the status, and the refreshed figures stay in the driver.
QVO_PRIVATE_HANDLER(FuncRefreshStaStat) {
    (void)irp;
    (void)buffer;
    if (length == 0) {
        *written = 0;
        *needed = 1;
        return STATUS_BUFFER_TOO_SMALL;
    }
    *written = *needed = length;
    // The old figures are cleared before the port is tested, so they are gone even when the
    // request then fails because port 0 is missing or not connected.
    std::memset(adapter->StaStatisticsBlock[0], 0, sizeof(adapter->StaStatisticsBlock[0]));
    PortContext* port = adapter->Ports[0];
    if (port == nullptr || !MlmeCntlPortConnected(port)) return STATUS_UNSUCCESSFUL;
    uint8_t info[HW_WLAN_INFO_LENGTH] = {};
    ZqCmdGetHwWlanInfo(adapter, port, std::span<uint8_t, HW_WLAN_INFO_LENGTH>(info));
    ZqCmdGetStaInfo(adapter, port, 0);
    return STATUS_SUCCESS;
}

// The first word must be 0. Bytes 4 and 5 are only ever cleared here: byte 5 when the chip cannot
// retrain the link, byte 4 when some port is busy. On the other paths this handler leaves them as
// the tool sent them, so a tool has to preset them to notice the difference.
QVO_PRIVATE_HANDLER(FuncGenSwitchChk) {
    (void)irp;
    if (!PrivateFixedSize(length, 8, written, needed)) return STATUS_BUFFER_OVERFLOW;
    if (U32At(buffer, 0) != 0) return STATUS_INVALID_PARAMETER;
    if (adapter->ChipInfo.PcieLinkRetrainCap == 0) {
        buffer[5] = 0;
        return STATUS_SUCCESS;
    }
    // The link is retrained only with all ports idle, so this test must stay ahead of the chip's
    // operation.
    if (!IsAllPortIdle(adapter)) {
        buffer[4] = 0;
        return STATUS_UNSUCCESSFUL;
    }
    if (adapter->ChipOps.PcieLinkRetrain == nullptr) return STATUS_SUCCESS;
    return adapter->ChipOps.PcieLinkRetrain(adapter);
}

// The first word picks one of five tests, 0 to 4; any other number is refused before anything is
// touched.
QVO_PRIVATE_HANDLER(FuncVerifSysRcvy) {
    (void)irp;
    if (!PrivateExactSize(length, 4, written, needed)) return STATUS_BUFFER_OVERFLOW;
    switch (U32At(buffer, 0)) {
        case 0: {
            NTSTATUS status = STATUS_SUCCESS;
            // In low-power mode the driver takes ownership of the device before the two register
            // accesses. The status returned is that of this step, and the accesses do not report
            // theirs.
            if (adapter->LowPowerMode.load() != 0) status = NdisCommonHifPmSetDriverOwn(adapter);
            HW_IO_WRITE32(adapter, 0x7C009A00, 0x1002083B);
            uint32_t value = 0;
            HW_IO_READ32(adapter, 0x7C00C000, &value);
            return status;
        }
        case 1:
            QvoOidSetSer(adapter, 444);
            return STATUS_SUCCESS;
        case 2:
            // Test 2 is test 1 with 400 sent ahead of the 444.
            QvoOidSetSer(adapter, 400);
            QvoOidSetSer(adapter, 444);
            return STATUS_SUCCESS;
        case 3:
            ZQEnqueueErrorRecovery(adapter, kRecoveryWfsys);
            return STATUS_SUCCESS;
        case 4:
            // This test does not use the ScanNoApResetAsked mark, so each request sends a report,
            // unlike FuncSetScanNoAP.
            PlatformIndicateFirmwareStalled(adapter, kStallReasonTest);
            return STATUS_SUCCESS;
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

QVO_PRIVATE_HANDLER(FuncGetD3Cfg) {
    (void)irp;
    if (!PrivateExactSize(length, 24, written, needed)) return STATUS_BUFFER_OVERFLOW;
    if (U32At(buffer, 0) != 0) return STATUS_INVALID_PARAMETER;
    uint32_t bits = 0;
    GetPlatformD3Cfg(adapter, &bits);
    // Bits 0, 2 and 3 become bytes 4, 5 and 6: a configuration of 0x5 sets bytes 4 and 5. A clear
    // bit writes nothing, so the tool has to zero these bytes beforehand to read them correctly.
    if ((bits & 0x1) != 0) buffer[4] = 1;
    if ((bits & 0x4) != 0) buffer[5] = 1;
    if ((bits & 0x8) != 0) buffer[6] = 1;
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncSetD3Cfg) {
    (void)irp;
    if (!PrivateExactSize(length, 8, written, needed)) return STATUS_BUFFER_OVERFLOW;
    if (U32At(buffer, 0) != 0) return STATUS_INVALID_PARAMETER;
    // The override needs a nonzero byte 4 and exactly 3 in byte 5; byte 6 is then its value. Bytes
    // 4 to 6 of 1, 3, 1 set the override to 1, while 1, 2, 1 removes it and resets the value to 0.
    if (buffer[4] != 0 && buffer[5] == 3) {
        adapter->D3ColdOverrideFlag.store(1);
        adapter->D3ColdOverrideValue.store(buffer[6]);
    } else {
        adapter->D3ColdOverrideFlag.store(0);
        adapter->D3ColdOverrideValue.store(0);
    }
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncSetBtL0p4RecoverState) {
    (void)irp;
    if (!PrivateExactSize(length, 4, written, needed)) return STATUS_BUFFER_OVERFLOW;
    adapter->BtL0p4RecoverState.store(U32At(buffer, 0));
    return STATUS_SUCCESS;
}

// Takes no data and succeeds on every path. A device already marked as reset is left alone, with
// neither the registry value nor the request flag written.
QVO_PRIVATE_HANDLER(FuncSetBtL0p4Recovery) {
    (void)irp, (void)buffer, (void)length, (void)written, (void)needed;
    if (adapter->PldrMark.load() != 0) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_TRACE, "L0.4 recovery: the device was reset already");
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = WriteBtL0p4Trigger();
    // A failed registry write is logged but does not stop the recovery below.
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_ERROR, "BTL0P4Trig not written: 0x%08x",
                 static_cast<uint32_t>(status));
    }
    adapter->BtL0p4Requested.store(1);
    // The request flag is set in any case, but the recovery is queued only while the adapter is
    // not closing, shutting down or suspended.
    if (adapter->WdiClosing.load() == 0 && adapter->WdiShuttingDown.load() == 0 &&
        (adapter->AdapterFlags.load() & AF_SUSPENDED) == 0) {
        ZQEnqueueErrorRecovery(adapter, kRecoveryBtL0p4);
    }
    return STATUS_SUCCESS;
}

QVO_PRIVATE_HANDLER(FuncSetTestYBFlag) {
    (void)irp;
    if (!PrivateExactSize(length, 4, written, needed)) return STATUS_BUFFER_OVERFLOW;
    adapter->TestYBFlag = buffer[0];
    constexpr uint32_t kTestYBFlagValue = 0x8;
    // The call carries no value, only a selector, so the adapter's field has to be set before it.
    return Ndis6CommonSetRegistry(adapter, kTestYBFlagValue);
}

// Tearing the adapter down on the tool's thread would leave the OS calling
// an adapter that is gone; the request reports the firmware stalled instead,
// and the OS resets the adapter through its own path. The code stands in
// two tables, so one request arrives here twice: only one report is sent
// until the next bring-up.
QVO_PRIVATE_HANDLER(FuncSetScanNoAP) {
    (void)irp;
    if (!PrivateExactSize(length, 4, written, needed)) return STATUS_BUFFER_OVERFLOW;
    // The byte is stored on every request, including the repeats that send no report.
    adapter->ScanNoApTestByte.store(buffer[0]);
    // The exchange sets the mark and tests it in one step, so of two requests arriving together
    // only one finds 0 and goes on to report. The other returns success.
    if (adapter->ScanNoApResetAsked.exchange(1) != 0) return STATUS_SUCCESS;
    PlatformIndicateFirmwareStalled(adapter, kStallReasonTest);
    return STATUS_SUCCESS;
}
