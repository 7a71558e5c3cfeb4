/*
 * Builds small firmware commands out of driver state. The item functions turn a registry or power
 * setting into a number, SendItem prints it as decimal text, and MlmeSetFwConfigItem packs name
 * and text into a fixed payload for port 0. MlmeModernStandbyEnable sends several commands in a
 * row, with the standby command last; a failure of an earlier one is traced and does not stop the
 * rest. The set commands use no-wait options and pass no response buffer.
 */
#include "driver/Common/mlme/mlme_fwitem.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmeinfo_pwr.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/recv_data.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_link.h"
#include "driver/platform/ndiscommon/ndiscommoninit.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

constexpr uint16_t kDtimManualBit = 0x8000;
constexpr uint32_t kDtimBase = 64;
constexpr uint8_t kModernStandbyPsMode = 2;

void Traced(const char* what, NTSTATUS status) {
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "%s: 0x%08x", what, static_cast<uint32_t>(status));
    }
}

// Sixteen characters are enough for any 32-bit value: at most ten digits and the terminator. A
// failure is traced here under the item's name, so callers may ignore the status.
NTSTATUS SendItem(AdapterContext* adapter, PortContext* port, const char* name, uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "%u", value);
    const NTSTATUS status = MlmeSetFwConfigItem(adapter, port, name, text, FW_ITEM_TYPE_MLME);
    Traced(name, status);
    return status;
}

// The tests run in order of priority: the manual setting wins over everything, then the platform's
// capability, then the chip's mode, and only then the beacon timing of the access point.
uint32_t DynamicDtimLow(AdapterContext* adapter, const PortContext* port) {
    const uint16_t setting = adapter->Registry.DynamicDtimPeriod;
    // The low six bits are the manual value: a setting of 0x8005 gives 5, and the item is sent as
    // 64 + 5 = 69.
    if ((setting & kDtimManualBit) != 0) return setting & 0x3F;
    if (!GetModStdbyCapabilityLaptop(adapter)) return 1;
    const uint8_t chip = adapter->ChipInfo.DynamicDtimMode;
    if ((chip == 1 && adapter->OsPsLevel.load() == PS_LEVEL_NONE) || chip == 2) return 1;
    const uint32_t dtim = port->DtimPeriod;
    const uint32_t interval = port->BeaconInterval;
    if (interval == 100) return dtim == 1 ? 5 : 6;
    if (interval == 200 || interval == 300) return 6;
    // For other intervals the product decides: DTIM period 3 at interval 250 is 750 and gives 1,
    // while period 2 is 500 and gives 6.
    return dtim * interval >= 600 ? 1 : 6;
}

}  // namespace

// The port argument is unnamed and unused; the command goes out on port 0, so a caller may pass a
// null port.
NTSTATUS MlmeSetFwConfigItem(AdapterContext* adapter, PortContext*, const char* name,
                             const char* value, uint8_t type) {
    if (adapter == nullptr || name == nullptr || value == nullptr) return STATUS_INVALID_PARAMETER;
    const size_t nameLength = std::strlen(name);
    const size_t valueLength = std::strlen(value);
    // Exactly 32 characters are accepted. Such a text fills its field with no terminator, which is
    // why the item carries both lengths.
    if (nameLength > FW_ITEM_TEXT_MAX || valueLength > FW_ITEM_TEXT_MAX) {
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "configuration item of %zu/%zu characters refused",
                 nameLength, valueLength);
        return STATUS_INVALID_PARAMETER;
    }
    PortContext* port0 = adapter->Ports[0];
    if (port0 == nullptr) return STATUS_UNSUCCESSFUL;
    uint8_t payload[FW_ITEM_PAYLOAD_LENGTH] = {};
    ByteWriter w(payload);
    w.U32(0, 0);
    w.U32(4, 1);
    w.U8(8, 1);
    // The item length of 68 is four leading bytes plus two text fields of 32.
    w.U16(10, FW_ITEM_LENGTH);
    constexpr size_t kItem = 12;
    w.U8(kItem + 0, type);
    w.U8(kItem + 1, static_cast<uint8_t>(nameLength));
    w.U8(kItem + 2, static_cast<uint8_t>(valueLength));
    w.Bytes(kItem + 4, {reinterpret_cast<const uint8_t*>(name), nameLength});
    // The value field has a fixed place whatever the name's length: the name starts at byte 16,
    // the value at 48, and the unused bytes stay zero from the initializer.
    w.Bytes(kItem + 4 + FW_ITEM_TEXT_MAX, {reinterpret_cast<const uint8_t*>(value), valueLength});
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "configuration item %s = %s", name, value);
    return ZqCmdSendSetQueryRequest(port0, FW_ITEM_CMD_ID, FW_CMD_CLASS_NORMAL, 0, FW_CMD_SET,
                                    FW_CMD_OPTION_NO_WAIT_16, payload, sizeof(payload), nullptr,
                                    nullptr, 0);
}

NTSTATUS MlmeUpdateDynamicDtimToFw(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    return SendItem(adapter, port, "ScreenoffDTIMPeriod", kDtimBase + DynamicDtimLow(adapter, port));
}

NTSTATUS MlmeUpdateEnablePcieSwitchToFw(AdapterContext* adapter) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    return SendItem(adapter, adapter->Ports[0], "EnablePcieSwitch",
                    adapter->Registry.EnablePcieSwitch != 0 ? 1 : 0);
}

NTSTATUS MlmeUpdateEnableRekeyOffloadToFw(AdapterContext* adapter) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    // The registry value disables and the item enables, so the sense is turned round: a nonzero
    // DisableGTKRekey sends 0.
    return SendItem(adapter, adapter->Ports[0], "EnableRekeyOffload",
                    adapter->Registry.DisableGTKRekey != 0 ? 0 : 1);
}

NTSTATUS MlmeUpdateKeepFullPwrToFw(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    return SendItem(adapter, port, "KeepFullPwr", adapter->LowPowerMode.load() != 0 ? 0 : 1);
}

NTSTATUS MlmeModernStandbyEnable(AdapterContext* adapter, PortContext* port, uint8_t enable) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    MlmeUpdateDynamicDtimToFw(adapter, port);
    // A port number outside the table falls back to entry 0 instead of indexing past its end.
    const PortOpState& op = adapter->PortOp[port->PortNumber < MAX_PORT_NUM ? port->PortNumber : 0];
    if ((adapter->PciDeviceId == 0x3A45 || adapter->PciDeviceId == 0x3A55) &&
        op.MulticastCount != 0) {
        // The stored count is capped at the slots of the list, and the command takes a length in
        // bytes: three addresses make 3 * 6 = 18.
        const uint32_t count = std::min<uint32_t>(op.MulticastCount, OPMODE_MULTICAST_SLOTS);
        Traced("multicast list again",
               ZqCmdSetMulticastList(adapter, port, &op.MulticastList[0][0], count * 6));
    }
    // While any port is in low-latency mode the power control is not sent at all, neither on
    // entering nor on leaving standby.
    if (!IsAnyPortLowLatencyMode(adapter)) {
        Traced("standby power control",
               ZqCmdSetPowerCtrl(adapter, port, enable == 1 ? kModernStandbyPsMode : 0));
    }
    uint8_t payload[MODERN_STANDBY_PAYLOAD_LENGTH] = {};
    payload[0] = GetPortBssIndex(adapter, port);
    // The standby command carries the caller's value as it is, whereas the power control above
    // treats only 1 as entering.
    payload[1] = enable;
    return ZqCmdSendSetQueryRequest(port, MODERN_STANDBY_CMD_ID, FW_CMD_CLASS_NORMAL, 0, FW_CMD_SET,
                                    FW_CMD_OPTION_NO_WAIT, payload, sizeof(payload), nullptr,
                                    nullptr, 0);
}
