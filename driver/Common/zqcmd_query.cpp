/*
 * Builds firmware commands for monitor mode, statistics, register access, debug and radio control,
 * each as a fixed-layout byte record that is zero wherever no field is set. Every record goes
 * through one local helper into ZqCmdSendSetQueryRequest, on port 0 unless the caller supplies a
 * port. Only the register read and the hardware WLAN information pass a response buffer; the other
 * functions return just the status of the request. Two pieces of state outlive a call: the
 * adapter's MonitorMode, changed after the sniffer command succeeded, and StaStatisticsClearFlag,
 * written before a statistics request leaves.
 */
#include "driver/Common/zqcmd_query.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/bytes.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"

namespace {

constexpr uint8_t kCmdSniffer = 0xFC;
constexpr uint8_t kCmdMib = 0xCE;
constexpr uint8_t kCmdStaInfo = 0x85;
constexpr uint8_t kCmdHwWlanInfo = 0xCD;
constexpr uint8_t kCmdIcsSniffer = 0x93;
// Offset in the caller's ICS record of the byte that picks the command form: the value 3 there
// sends extended id 4, any other value sends 0.
constexpr uint8_t kIcsTypeAt = 4;
constexpr uint8_t kIcsTypeExtended = 3;
constexpr uint8_t kExtIcsSniffer = 4;
constexpr uint8_t kCmdLinkQuality = 0x81;
constexpr uint8_t kCmdSwDbg = 0xC4;
constexpr uint8_t kCmdCsi = 0x4C;
constexpr uint8_t kCmdWowGpio = 0x4A;
constexpr uint8_t kCmdRegister = 0xC0;
constexpr uint8_t kCmdMbmc = 0x28;
// Shared id of the temperature, SER, WoW and radio switch commands; the extended id passed beside
// it tells them apart.
constexpr uint8_t kCmdExtended = 0xED;
constexpr uint8_t kExtTemperature = 44;
constexpr uint8_t kExtSer = 129;
constexpr uint8_t kExtWow = 24;
constexpr uint8_t kExtRadioSwitch = 189;

// The payload length is narrowed to 16 bits, so a payload has to stay below 65536 bytes. An empty
// span becomes a null pointer with length 0. The port is handed on unchecked, null included.
NTSTATUS Send(PortContext* port, uint8_t id, uint8_t ext, uint8_t set, uint8_t option,
              std::span<const uint8_t> payload, void* response = nullptr,
              uint32_t responseLength = 0) {
    return ZqCmdSendSetQueryRequest(port, id, FW_CMD_CLASS_NORMAL, ext, set, option,
                                    payload.empty() ? nullptr : payload.data(),
                                    static_cast<uint16_t>(payload.size()), nullptr, response,
                                    responseLength);
}

// Lets the senders without an adapter check of their own pass a null adapter: the result is then a
// null port instead of a dereference.
PortContext* Port0(AdapterContext* adapter) { return adapter != nullptr ? adapter->Ports[0] : nullptr; }

}  // namespace

// Centre channel of the 6 GHz block that holds the channel, or 0 when there is none. Blocks start
// at channel 1 and repeat every 16 numbers for 80 MHz and every 32 for 160 MHz. Channel 37 gives
// group 36 / 16 = 2 and centre 7 + 32 = 39 at 80 MHz, or group 1 and centre 47 at 160 MHz.
uint8_t GetSnifferCentralChannel6G(uint8_t width, uint8_t channel) {
    if (channel < 1 || channel > 221) return 0;
    if (width == SNIFFER_WIDTH_80) {
        const uint32_t group = (channel - 1) / 16;
        // The last 20 MHz channel of a block lies 12 above its first, so remainders 13 to 15 fall
        // in the gap between two blocks.
        if ((channel - 1) % 16 > 12) return 0;
        return static_cast<uint8_t>(7 + 16 * group);
    }
    if (width == SNIFFER_WIDTH_160) {
        const uint32_t group = (channel - 1) / 32;
        if ((channel - 1) % 32 > 28) return 0;
        return static_cast<uint8_t>(15 + 32 * group);
    }
    return 0;
}

// For 5 GHz the blocks are not evenly spaced, hence a table instead of arithmetic. Channel 40
// gives 42 at 80 MHz and 50 at 160 MHz; channel 149 has a centre only at 80 MHz. A result of 0
// means that no such block exists.
uint8_t GetSnifferCentralChannel(uint8_t band, uint8_t width, uint8_t channel) {
    if (band == SNIFFER_BAND_6G) return GetSnifferCentralChannel6G(width, channel);
    if (band != SNIFFER_BAND_5G) return 0;
    struct Range {
        uint8_t first, last, centre;
    };
    static constexpr Range k80[] = {{36, 48, 42},     {52, 64, 58},     {100, 112, 106},
                                    {116, 128, 122},  {132, 144, 138},  {149, 161, 155}};
    static constexpr Range k160[] = {{36, 64, 50}, {100, 128, 114}};
    // Stays empty for any other width, so the loop finds nothing and the result is 0.
    std::span<const Range> table;
    if (width == SNIFFER_WIDTH_80) table = k80;
    if (width == SNIFFER_WIDTH_160) table = k160;
    for (const Range& r : table) {
        if (channel >= r.first && channel <= r.last) return r.centre;
    }
    return 0;
}

// When disabling, band, channel and width are neither checked nor sent. When enabling, a bad
// combination is refused before anything reaches the firmware, and MonitorMode keeps its value.
NTSTATUS ZqCmdSetSnifferMode(AdapterContext* adapter, uint8_t enable, uint8_t band,
                             uint8_t channel, uint8_t width) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    uint8_t record[20] = {};
    record[0] = enable != 0 ? 1 : 0;
    record[10] = 1;
    if (enable != 0) {
        if (band < SNIFFER_BAND_24G || band > SNIFFER_BAND_6G || width > SNIFFER_WIDTH_160) {
            return STATUS_INVALID_PARAMETER;
        }
        record[1] = band;
        record[2] = channel;
        if (width == 1) record[3] = 1;
        if (width >= SNIFFER_WIDTH_80) {
            // A 2.4 GHz request of 80 MHz or more also ends here, since that band has no centre
            // channel. For 5 GHz, channel 40 at 80 MHz, byte 4 becomes 1 and byte 5 becomes 42.
            const uint8_t centre = GetSnifferCentralChannel(band, width, channel);
            if (centre == 0) return STATUS_INVALID_PARAMETER;
            record[4] = width == SNIFFER_WIDTH_80 ? 1 : 2;
            record[5] = centre;
        }
    }
    const NTSTATUS status = Send(Port0(adapter), kCmdSniffer, 0, FW_CMD_SET,
                                 FW_CMD_OPTION_NO_WAIT, record);
    if (status != STATUS_SUCCESS) return status;
    // Leaving monitor mode waits before MonitorMode is cleared, so the adapter still counts as
    // monitoring during the delay.
    if (enable == 0) NdisCommonDelayUs(SNIFFER_LEAVE_WAIT_US);
    adapter->MonitorMode = enable;
    return STATUS_SUCCESS;
}

// One buffer serves both directions: the request head starts with the peer's WLAN index, and the
// answer is written behind the head. Without a peer for the port's role nothing is sent and the
// buffer stays untouched.
NTSTATUS ZqCmdGetHwWlanInfo(AdapterContext* adapter, PortContext* port,
                            std::span<uint8_t, HW_WLAN_INFO_LENGTH> buffer) {
    if (adapter == nullptr || port == nullptr || buffer.data() == nullptr) return STATUS_UNSUCCESSFUL;
    const uint8_t peer = MlmeSyncMacTabRoleTypeToWlanIdx(port, GetWlanRoleType(port));
    if (peer == MAC_NO_WLAN_INDEX) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "hardware WLAN information: port %u has no peer",
                 port->PortNumber);
        return STATUS_UNSUCCESSFUL;
    }
    buffer[0] = peer;
    std::fill(buffer.begin() + 1, buffer.begin() + HW_WLAN_INFO_HEAD, uint8_t{0});
    return Send(port, kCmdHwWlanInfo, 0, FW_CMD_SET, FW_CMD_OPTION_QUERY_WAIT, buffer,
                buffer.data() + HW_WLAN_INFO_HEAD, HW_WLAN_INFO_LENGTH - HW_WLAN_INFO_HEAD);
}

NTSTATUS ZqCmdGetMIBInfo(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    const uint8_t payload[236] = {};
    return Send(port != nullptr ? port : Port0(adapter), kCmdMib, 0, FW_CMD_SET,
                FW_CMD_OPTION_WAIT_RESPONSE, payload);
}

// Holds the requester of the latest station statistics request, one value for all adapters and
// ports.
std::atomic<uint8_t> StaStatisticsClearFlag{0};

namespace {

// The peer whose statistics the firmware reports, or none when it has no
// usable key yet.
const MacTableEntry* StaInfoPeer(PortContext* port) {
    // A P2P port counts as a group role only once PORT_FLAG_AP_ASSOC_ACCEPTED is set; before that
    // it takes the ordinary lookup by its own role below.
    const bool groupRole = (port->PortType == PORT_TYPE_P2P_GO ||
                            port->PortType == PORT_TYPE_P2P_CLIENT) &&
                           (port->PortFlags.load() & PORT_FLAG_AP_ASSOC_ACCEPTED) != 0;
    if (groupRole) {
        const MacTableEntry* peer = MlmeSyncMacTabMatchedRoleType(port, 2);
        if (port->PortType == PORT_TYPE_P2P_GO) {
            // For a group owner the key is checked on the entry of its own role, not on the peer
            // returned. A missing own entry does not block the request.
            const MacTableEntry* own = MlmeSyncMacTabMatchedRoleType(port, GetWlanRoleType(port));
            if (own != nullptr && own->KeyValid == 0) return nullptr;
        } else if (peer != nullptr && peer->KeyValid == 0) {
            return nullptr;
        }
        return peer;
    }
    const MacTableEntry* peer = MlmeSyncMacTabMatchedRoleType(port, GetWlanRoleType(port));
    // Only station ports need a key here; other port types get their entry even while KeyValid is
    // 0.
    if (peer != nullptr && port->PortType == PORT_TYPE_STATION && peer->KeyValid == 0) {
        return nullptr;
    }
    return peer;
}

NTSTATUS SendStaInfo(AdapterContext* adapter, PortContext* port, uint8_t requester,
                     uint8_t option) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    const MacTableEntry* peer = StaInfoPeer(port);
    if (peer == nullptr) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_INFO, "station statistics: no keyed peer on port %u",
                 port->PortNumber);
        return STATUS_UNSUCCESSFUL;
    }
    uint8_t payload[28] = {};
    payload[0] = peer->StaRecIndex;
    std::memcpy(&payload[4], peer->Addr, 6);
    payload[10] = requester;
    // Stored before the send, so the value is in place by the time an answer can arrive. It also
    // remains when the send fails.
    StaStatisticsClearFlag.store(requester);
    return Send(port, kCmdStaInfo, 0, FW_CMD_SET, option, payload);
}

}  // namespace

NTSTATUS ZqCmdGetStaInfo(AdapterContext* adapter, PortContext* port, uint8_t requester) {
    return SendStaInfo(adapter, port, requester, FW_CMD_OPTION_WAIT_RESPONSE);
}

NTSTATUS ZqCmdGetStaInfoNoWait(AdapterContext* adapter, PortContext* port, uint8_t requester) {
    return SendStaInfo(adapter, port, requester, FW_CMD_OPTION_NO_WAIT);
}

// Success says only that the request went through; no temperature is handed back here.
NTSTATUS ZqCmdQueryCurrentTemperature(AdapterContext* adapter) {
    const uint8_t payload[4] = {};
    return Send(Port0(adapter), kCmdExtended, kExtTemperature, FW_CMD_SET,
                FW_CMD_OPTION_NO_WAIT_16, payload);
}

NTSTATUS ZqCmdQueryLinkQuality(AdapterContext* adapter) {
    return Send(Port0(adapter), kCmdLinkQuality, 0, FW_CMD_SET, FW_CMD_OPTION_NO_WAIT, {});
}

NTSTATUS ZqCmdSwDbgCtrl(AdapterContext* adapter, uint32_t item, uint32_t value) {
    uint8_t payload[264] = {};
    ByteWriter w(payload);
    w.U32(0, item);
    w.U32(4, value);
    return Send(Port0(adapter), kCmdSwDbg, 0, FW_CMD_SET, FW_CMD_OPTION_NO_WAIT, payload);
}

NTSTATUS ZqCmdSerControl(AdapterContext* adapter, uint8_t action, uint8_t value1, uint8_t value2) {
    const uint8_t payload[4] = {action, value1, value2, 0};
    return Send(Port0(adapter), kCmdExtended, kExtSer, FW_CMD_SET, FW_CMD_OPTION_NO_WAIT, payload);
}

NTSTATUS ZqCmdSetCSICtrl(AdapterContext* adapter, std::span<const uint8_t, 5> request) {
    return Send(Port0(adapter), kCmdCsi, 0, FW_CMD_SET, FW_CMD_OPTION_NO_WAIT, request);
}

NTSTATUS ZqCmdSetIcsSniffer(AdapterContext* adapter,
                            std::span<const uint8_t, ICS_SNIFFER_RECORD_LENGTH> record) {
    const uint8_t ext = record[kIcsTypeAt] == kIcsTypeExtended ? kExtIcsSniffer : 0;
    return Send(Port0(adapter), kCmdIcsSniffer, ext, FW_CMD_SET, FW_CMD_OPTION_NO_WAIT, record);
}

NTSTATUS ZqCmdWoWCtrl(AdapterContext* adapter, std::span<const uint8_t, 176> record) {
    return Send(Port0(adapter), kCmdExtended, kExtWow, FW_CMD_SET, FW_CMD_OPTION_NO_WAIT_16,
                record);
}

// Only byte 0 depends on enable (3 or 4); the remaining fields are the same in both cases.
NTSTATUS ZqCmdWoWGPIOCfg(AdapterContext* adapter, uint8_t enable) {
    uint8_t payload[228] = {};
    ByteWriter w(payload);
    w.U8(0, enable != 0 ? 3 : 4);
    w.U8(1, 1);
    w.U16(2, 67);
    w.U8(5, 1);
    w.U8(8, 3);
    w.U8(9, 0xFF);
    w.U8(10, 3);
    return Send(Port0(adapter), kCmdWowGpio, 0, FW_CMD_SET, FW_CMD_OPTION_NO_WAIT_16, payload);
}

NTSTATUS ZqFwCmdGetCr(AdapterContext* adapter, FwRegisterRecord* record) {
    if (adapter == nullptr || record == nullptr) return STATUS_INVALID_PARAMETER;
    uint8_t request[8] = {};
    ByteWriter w(request);
    w.U32(0, record->Address);
    w.U32(4, 0);
    // The answer lands in a fresh buffer: only an answered read gives a value.
    uint8_t answer[8];
    // The 0xFF fill keeps an unwritten answer from passing for a real one: its address word then
    // reads 0xFFFFFFFF and fails the comparison below for any other address.
    std::memset(answer, 0xFF, sizeof(answer));
    const NTSTATUS status = Send(Port0(adapter), kCmdRegister, 0, FW_CMD_QUERY,
                                 FW_CMD_OPTION_QUERY_WAIT, request, answer, sizeof(answer));
    ByteReader r(answer);
    // The firmware has to echo the requested address. A successful send with a different address
    // is still reported as STATUS_UNSUCCESSFUL, with the value set to FW_REGISTER_UNKNOWN.
    if (status != STATUS_SUCCESS || r.U32(0) != record->Address) {
        record->Value = FW_REGISTER_UNKNOWN;
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "register 0x%08x through the firmware: unknown (0x%08x)",
                 record->Address, static_cast<uint32_t>(status));
        return status != STATUS_SUCCESS ? status : STATUS_UNSUCCESSFUL;
    }
    record->Value = r.U32(4);
    return STATUS_SUCCESS;
}

NTSTATUS ZqFwCmdSetCr(AdapterContext* adapter, const FwRegisterRecord* record) {
    if (adapter == nullptr || record == nullptr) return STATUS_INVALID_PARAMETER;
    uint8_t request[8] = {};
    ByteWriter w(request);
    w.U32(0, record->Address);
    w.U32(4, record->Value);
    const NTSTATUS status =
        Send(Port0(adapter), kCmdRegister, 0, FW_CMD_SET, FW_CMD_OPTION_NO_WAIT, request);
    // The write is sent without waiting for an answer, so each call pauses 1000 microseconds
    // before returning, after a failed send too.
    NdisCommonDelayUs(1000);
    return status;
}

NTSTATUS ZqCmdUpdateMbmcMode(AdapterContext* adapter, uint8_t enable) {
    uint8_t payload[36] = {};
    payload[0] = enable;
    payload[1] = enable != 0 ? 2 : 0;
    return Send(Port0(adapter), kCmdMbmc, 0, FW_CMD_SET, FW_CMD_OPTION_NO_WAIT, payload);
}

// The mode travels twice, as the set/query argument and as the 16-bit payload. Mode 1 waits for
// the firmware's answer, mode 0 does not, and larger values are refused unsent.
NTSTATUS ZqCmdPollRadioSwitch(AdapterContext* adapter, uint8_t mode) {
    if (mode > 1) return STATUS_UNSUCCESSFUL;
    uint8_t payload[2] = {};
    ByteWriter w(payload);
    w.U16(0, mode);
    return Send(Port0(adapter), kCmdExtended, kExtRadioSwitch, mode,
                mode == 1 ? FW_CMD_OPTION_QUERY_WAIT : FW_CMD_OPTION_NO_WAIT, payload);
}
