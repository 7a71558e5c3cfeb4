// Key, filter, multicast, power, radio, LED, PCIe power-management and
// Bluetooth commands.
#include "driver/Common/zqcmd_link.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/mlme/mlmeinfo_pwr.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/recv_defrag.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

// Both the length a TKIP key must have and the offset in the record's Key field where its MIC keys
// begin.
constexpr size_t kTkipKeyLength = 16;

// The shared path of the commands below: normal class, no callback and no answer buffer, so a
// caller learns nothing beyond the returned status. The payload length is narrowed to 16 bits,
// which the small fixed payloads here stay well within.
NTSTATUS Send(PortContext* port, uint8_t id, uint8_t ext, uint8_t set, uint8_t option,
              std::span<const uint8_t> payload) {
    return ZqCmdSendSetQueryRequest(port, id, FW_CMD_CLASS_NORMAL, ext, set, option,
                                    payload.data(), static_cast<uint16_t>(payload.size()), nullptr,
                                    nullptr, 0);
}

// Port for commands that concern the whole adapter and not one BSS. Gives null for a null adapter,
// and Send hands that null on unchanged.
PortContext* Port0(AdapterContext* adapter) {
    return adapter != nullptr ? adapter->Ports[0] : nullptr;
}

// Bounds the caller's port number before it indexes Ports. The result can also be null for a valid
// number whose slot is empty, so callers test it.
PortContext* PortOf(AdapterContext* adapter, uint8_t number) {
    if (adapter == nullptr || number >= MAX_PORT_NUM) return nullptr;
    return adapter->Ports[number];
}

// Wipes key bytes in a way the compiler keeps.
void Wipe(void* p, size_t n) {
    volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) b[i] = 0;
}

}  // namespace

// FwCipher 0 doubles as the "unknown" mark that ZqCmdBuildKeyRecord tests, so no real entry may
// use it. Cipher 17 is known but has CopyKey false: its record carries the cipher and the length
// while the key bytes stay zero.
FwKeyCipher ZqCmdKeyCipher(uint8_t driverCipher) {
    switch (driverCipher) {
        case 1: return {1, 0, true};
        case 2: return {5, 0, true};
        case KEY_CIPHER_TKIP: return {2, 16, true};
        case 4: return {4, 0, true};
        case 6: return {6, 0, true};
        case 12: return {12, 0, true};
        case 17: return {17, 0, false};
        default: return {0, 0, false};
    }
}

NTSTATUS ZqCmdBuildKeyRecord(AdapterContext* adapter, const KeyCmdRequest* request,
                             KeyCmdRecord* record) {
    if (adapter == nullptr || request == nullptr || record == nullptr) return STATUS_UNSUCCESSFUL;
    // Cleared before the port lookup, so that a request for a missing port leaves a zero record
    // behind. A null argument returns earlier and leaves the record untouched.
    std::memset(record, 0, sizeof(*record));
    PortContext* port = PortOf(adapter, request->PortNumber);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    // Exactly 1 means pairwise; another non-zero value is treated as a group key and so also skips
    // the waiting in ZqCmdSetAddDeleteKey.
    const bool pairwise = request->Pairwise == 1;
    record->Add = request->Add != 0 ? 1 : 0;
    record->Pairwise = record->Pairwise2 = pairwise ? 1 : 0;
    std::memcpy(record->PeerAddress, request->Address, 6);
    record->BssIndex = port->BssIndex;
    record->KeyIndex = request->KeyIndex;
    record->WlanIndex = request->WlanIndex;
    if (request->KeyMaterial == nullptr) return STATUS_SUCCESS;  // a removal names no key

    const uint8_t* block = request->KeyMaterial;
    const uint8_t cipher = block[KEY_BLOCK_CIPHER_AT];
    const uint8_t length = block[KEY_BLOCK_LENGTH_AT];
    const FwKeyCipher fw = ZqCmdKeyCipher(cipher);
    // Answers success with address, indexes and the Add flag filled in, while cipher, length and
    // key bytes remain zero. ZqCmdSetAddDeleteKey therefore still sends this record.
    if (fw.FwCipher == 0) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "key: driver cipher %u unknown, sent without a key",
                 cipher);
        return STATUS_SUCCESS;
    }
    // The record holds 32 key bytes; TKIP's key is 16 with its MIC keys after it.
    const bool tkip = cipher == KEY_CIPHER_TKIP;
    // Has to come before the copies below: length is a byte from the caller's block and could
    // otherwise run past the 32-byte Key field. TKIP must be exactly 16, because its MIC keys go
    // to fixed offsets behind the key.
    if (length > KEY_MAX_LEN || (tkip && length != kTkipKeyLength)) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "key: cipher %u with %u key bytes refused", cipher,
                 length);
        std::memset(record, 0, sizeof(*record));
        return STATUS_INVALID_PARAMETER;
    }
    record->FwCipher = fw.FwCipher;
    // For TKIP this gives 16 + 16 = 32, key and MIC keys together; for the other ciphers LengthAdd
    // is 0 and the caller's length goes out as it is.
    record->KeyLength = static_cast<uint8_t>(length + fw.LengthAdd);
    if (fw.CopyKey) std::memcpy(record->Key, block + KEY_BLOCK_KEY_AT, length);
    if (tkip) {
        // The block keeps the MIC keys at 40 and 48, after a full 32-byte key area. The record
        // packs them directly behind the 16-byte key, transmit at Key[16..23] and receive at
        // Key[24..31].
        std::memcpy(record->Key + kTkipKeyLength, block + KEY_BLOCK_TX_MIC_AT, 8);
        std::memcpy(record->Key + kTkipKeyLength + 8, block + KEY_BLOCK_RX_MIC_AT, 8);
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZqCmdSetAddDeleteKey(AdapterContext* adapter, const KeyCmdRequest* request) {
    KeyCmdRecord record;
    NTSTATUS status = ZqCmdBuildKeyRecord(adapter, request, &record);
    // Nothing has been sent at this point. The wipe also covers a record the builder left
    // uninitialized on a null argument.
    if (status != STATUS_SUCCESS) {
        Wipe(&record, sizeof(record));
        return status;
    }
    // Installing a pairwise key is the one case that waits for the firmware's answer, and the one
    // that clears the receive fragments. Group keys and removals go out without waiting.
    const bool waits = record.Add == 1 && record.Pairwise == 1;
    if (waits) OspreyClearRxFrag(adapter, 1, 0);
    // Presence and lengths only: key bytes are never traced.
    DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE,
             "key %s: bss %u wlan %u index %u cipher %u length %u pairwise %u",
             record.Add != 0 ? "add" : "remove", record.BssIndex, record.WlanIndex,
             record.KeyIndex, record.FwCipher, record.KeyLength, record.Pairwise);
    // The request and its port can be used without another check, since the builder has already
    // refused a null request and a missing port.
    status = Send(PortOf(adapter, request->PortNumber), FW_CMD_ID_KEY, 0, FW_CMD_SET,
                  waits ? FW_CMD_OPTION_WAIT_RESPONSE : FW_CMD_OPTION_NO_WAIT,
                  {reinterpret_cast<const uint8_t*>(&record), sizeof(record)});
    Wipe(&record, sizeof(record));
    // A fragment decrypted under the old key while the firmware switched
    // keys was cached after the clear above: once the firmware has answered,
    // the new key is in place, and no fragment of the old one may be
    // completed under it.
    if (waits && status == STATUS_SUCCESS) OspreyClearRxFrag(adapter, 1, 0);
    return status;
}

// Sends indexes alone, no key bytes: of the request it reads PortNumber, KeyIndex and WlanIndex.
// The BSS index comes from the port.
NTSTATUS ZqCmdSetDefaultKeyId(AdapterContext* adapter, const KeyCmdRequest* request) {
    if (adapter == nullptr || request == nullptr) return STATUS_UNSUCCESSFUL;
    PortContext* port = PortOf(adapter, request->PortNumber);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    const uint8_t payload[4] = {port->BssIndex, request->KeyIndex, request->WlanIndex, 1};
    return Send(port, FW_CMD_ID_DEFAULT_KEY, 0, FW_CMD_SET, FW_CMD_OPTION_NO_WAIT, payload);
}

NTSTATUS ZqCmdSetCurrentPacketFilter(AdapterContext* adapter, PortContext* port, uint32_t filter) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    uint8_t payload[PACKET_FILTER_CMD_LEN] = {};
    // The multicast and broadcast bits are forced on in what is sent, while the port remembers the
    // caller's own value. A filter of 0x1 goes out as 0x1 | 0x2 | 0x8 = 0xB and is stored as 0x1,
    // whatever the send then answers.
    ByteWriter(payload).U32(0, filter | PACKET_FILTER_ALWAYS);
    port->UserCfg.RxPacketFilter = filter;
    return Send(port, FW_CMD_ID_PACKET_FILTER, 0, FW_CMD_SET, FW_CMD_OPTION_NO_WAIT_16, payload);
}

NTSTATUS ZqCmdSetMulticastList(AdapterContext* adapter, PortContext* port, const uint8_t* addresses,
                               uint32_t lengthBytes) {
    // A null list is accepted with length 0, which sends a command with a count of zero; a null
    // list with a length is refused.
    if (adapter == nullptr || port == nullptr || (addresses == nullptr && lengthBytes != 0)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (port->BssIndex >= 5) return STATUS_UNSUCCESSFUL;
    // Whole addresses count and a trailing partial one is dropped: 20 bytes give 3 addresses, of
    // which 18 bytes are copied.
    const uint32_t count = lengthBytes / 6;
    // At the limit of 32, the addresses fill bytes 8 to 199. One more would reach into byte 200,
    // which the longer form uses for its own field.
    if (count > MULTICAST_MAX_ADDRESSES) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "multicast list of %u addresses refused", count);
        return STATUS_INVALID_PARAMETER;
    }
    const bool v1 = ZqCmdIsFirstGenerationChip(adapter->PciDeviceId);
    // Sized for the longer form and zeroed, so unused address slots go out as zero.
    // First-generation chips get the first 200 bytes of the same layout; byte 200 is written for
    // the others alone.
    uint8_t payload[MULTICAST_CMD_LEN_V2] = {};
    ByteWriter w(payload);
    w.U32(0, count);
    w.U8(4, port->BssIndex);
    if (count != 0) w.Bytes(8, {addresses, 6 * count});
    if (!v1) w.U8(200, 0xFF);
    return Send(port, FW_CMD_ID_MULTICAST_LIST, 0, FW_CMD_SET, FW_CMD_OPTION_NO_WAIT_16,
                {payload, v1 ? MULTICAST_CMD_LEN_V1 : MULTICAST_CMD_LEN_V2});
}

NTSTATUS ZqCmdSetPowerCtrl(AdapterContext* adapter, PortContext* port, uint8_t profile) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    const uint8_t payload[4] = {GetPortBssIndex(adapter, port), profile, 0, 0};
    const NTSTATUS status =
        Send(port, FW_CMD_ID_POWER_CTRL, 0, FW_CMD_SET, FW_CMD_OPTION_NO_WAIT, payload);
    // The adapter-wide profile follows station ports alone, and profile 1 is sent without being
    // remembered. A failed send leaves the stored profile and the port flag as they were.
    if (status == STATUS_SUCCESS && port->PortType == PORT_TYPE_STATION && profile != 1) {
        adapter->PowerSaveProfile = profile;
    }
    // Whether the port sleeps: the OS's power-save requests of the
    // Wi-Fi Direct roles read it.
    if (status == STATUS_SUCCESS && profile != 1) {
        // Profile 0 clears the flag and 2 or higher sets it; profile 1 does not reach this test,
        // so the flag keeps its earlier state. The atomic operations leave the other PortFlags
        // bits alone.
        if (profile != 0) {
            port->PortFlags.fetch_or(PORT_FLAG_POWER_SAVE_ACTIVE);
        } else {
            port->PortFlags.fetch_and(~PORT_FLAG_POWER_SAVE_ACTIVE);
        }
    }
    return status;
}

NTSTATUS ZqCmdSetWmMPSTest(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    const uint8_t* ac = port->Cfg.APSDAC;  // BE, BK, VI, VO
    // One bit for each access category with U-APSD enabled. With BE and VI on, the bitmap is 1 | 4
    // = 5.
    const uint8_t bitmap = static_cast<uint8_t>((ac[0] ? 1 : 0) | (ac[1] ? 2 : 0) |
                                                (ac[2] ? 4 : 0) | (ac[3] ? 8 : 0));
    const uint8_t payload[5] = {bitmap, 0, 1, 0, port->BssIndex};
    return Send(port, FW_CMD_ID_WMM_PS_TEST, 0, FW_CMD_SET, FW_CMD_OPTION_NO_WAIT, payload);
}

// The value goes to the firmware unchecked in the first byte, the other three being zero.
NTSTATUS ZqCmdSendNicPowerCtrl(AdapterContext* adapter, uint8_t value) {
    const uint8_t payload[4] = {value, 0, 0, 0};
    return Send(Port0(adapter), FW_CMD_ID_NIC_POWER, 0, FW_CMD_SET, FW_CMD_OPTION_NO_WAIT,
                payload);
}

NTSTATUS ZqCmdSetRadioOnOff(AdapterContext* adapter, uint8_t on) {
    uint8_t payload[32] = {};
    // Radio, LED and Bluetooth are extended commands, told apart by the ext argument. This one
    // also repeats its extended id in byte 0, so the state sits in byte 1: 2 for on, 1 for off.
    payload[0] = FW_EXT_ID_RADIO;
    payload[1] = on != 0 ? 2 : 1;
    return Send(Port0(adapter), FW_CMD_CLASS_NORMAL, FW_EXT_ID_RADIO, FW_CMD_SET,
                FW_CMD_OPTION_NO_WAIT_16, payload);
}

NTSTATUS ZqCmdLedCtrl(AdapterContext* adapter, uint8_t radioOn) {
    // Radio on sends 2 and radio off 3, in byte 0. These are not the values of ZqCmdSetRadioOnOff,
    // so the two payloads cannot be shared.
    const uint8_t payload[2] = {static_cast<uint8_t>(radioOn != 0 ? 2 : 3), 0};
    return Send(Port0(adapter), FW_CMD_CLASS_NORMAL, FW_EXT_ID_LED, FW_CMD_SET,
                FW_CMD_OPTION_NO_WAIT_16, payload);
}

NTSTATUS ZqCmdLedCtrlInit(AdapterContext* adapter, uint8_t enable) {
    // There is no command for disabling here: zero is answered as a failure without sending. Any
    // other value sends the fixed state 1, which ZqCmdLedCtrl does not use.
    if (enable == 0) return STATUS_UNSUCCESSFUL;
    const uint8_t payload[2] = {1, 0};
    return Send(Port0(adapter), FW_CMD_CLASS_NORMAL, FW_EXT_ID_LED, FW_CMD_SET,
                FW_CMD_OPTION_NO_WAIT_16, payload);
}

NTSTATUS ZqCmdSetPciePmCtrl(AdapterContext* adapter, uint32_t value) {
    uint8_t payload[4];
    ByteWriter(payload).U32(0, value);
    return Send(Port0(adapter), FW_CMD_ID_PCIE_PM, 0, FW_CMD_SET, FW_CMD_OPTION_NO_WAIT_16,
                payload);
}

// Goes out as a set without waiting and without an answer buffer, so the returned status says
// nothing about the counters' values.
NTSTATUS ZqCmdQueryPcieLinkStateCounter(AdapterContext* adapter, uint32_t value) {
    uint8_t payload[4];
    ByteWriter(payload).U32(0, value);
    return Send(Port0(adapter), FW_CMD_ID_PCIE_LINK_COUNTER, 0, FW_CMD_SET,
                FW_CMD_OPTION_NO_WAIT_16, payload);
}

// Modes above 1 are refused before anything is sent. Unlike the other commands here it goes out as
// a query, yet without waiting, so no answer comes back through this call.
NTSTATUS ZqCmdBtCtrl(AdapterContext* adapter, uint8_t mode) {
    if (mode > 1) return STATUS_UNSUCCESSFUL;
    uint8_t payload[20] = {};
    payload[0] = mode == 1 ? 1 : 0;
    return Send(Port0(adapter), FW_CMD_CLASS_NORMAL, FW_EXT_ID_BT, FW_CMD_QUERY,
                FW_CMD_OPTION_NO_WAIT, payload);
}
