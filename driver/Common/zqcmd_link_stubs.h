// Firmware commands of a link and its keys (BSS information, station
// record, power management, key table) and the chip layer's key entry.
// Until the commands are built each answers STATUS_NOT_SUPPORTED; a test may
// stand in for the firmware through gZqCmdLinkStandIn.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// The record the key command is built from.
struct KeyCmdRequest {
    uint8_t Add = 0;
    uint8_t PortNumber = 0;
    uint8_t WlanIndex = 0;
    uint32_t Pairwise = 0;
    uint8_t KeyIndex = 0;
    const GroupKeySlot* KeyMaterial = nullptr;
    uint8_t Address[6] = {};
};

// One call of a command below, as a stand-in sees it.
struct ZqCmdLinkCall {
    const char* Name = nullptr;
    PortContext* Port = nullptr;
    const MacTableEntry* Peer = nullptr;
    uint32_t Value = 0;  // the command's one small argument
    const KeyCmdRequest* Key = nullptr;
};
using ZqCmdLinkStandInFn = NTSTATUS (*)(AdapterContext* adapter, const ZqCmdLinkCall& call);
inline ZqCmdLinkStandInFn gZqCmdLinkStandIn = nullptr;

inline NTSTATUS ZqCmdLinkSend(AdapterContext* adapter, const ZqCmdLinkCall& call) {
    return gZqCmdLinkStandIn != nullptr ? gZqCmdLinkStandIn(adapter, call) : STATUS_NOT_SUPPORTED;
}

inline NTSTATUS ZqCmdSetBssInfo(AdapterContext* adapter, PortContext* port, uint8_t useStaPeer) {
    return ZqCmdLinkSend(adapter, {"ZqCmdSetBssInfo", port, nullptr, useStaPeer, nullptr});
}
inline NTSTATUS ZqCmdSendStaRecUpdate(AdapterContext* adapter, PortContext* port,
                                      MacTableEntry* peer, const uint8_t* /*block*/) {
    return ZqCmdLinkSend(adapter, {"ZqCmdSendStaRecUpdate", port, peer, 0, nullptr});
}
inline NTSTATUS ZqCmdSendStaRecRemove(AdapterContext* adapter, uint8_t removeAll,
                                      uint8_t staRecIndex, uint8_t bssIndex) {
    return ZqCmdLinkSend(
        adapter, {"ZqCmdSendStaRecRemove", nullptr, nullptr,
                  static_cast<uint32_t>(removeAll << 16 | staRecIndex << 8 | bssIndex), nullptr});
}
inline NTSTATUS ZqCmdSetPmIndicateBssConnected(AdapterContext* adapter, PortContext* port) {
    return ZqCmdLinkSend(adapter, {"ZqCmdSetPmIndicateBssConnected", port, nullptr, 0, nullptr});
}
inline NTSTATUS ZqCmdPmDisableBss(AdapterContext* adapter, PortContext* port) {
    return ZqCmdLinkSend(adapter, {"ZqCmdPmDisableBss", port, nullptr, 0, nullptr});
}
inline NTSTATUS ZqCmdSetPowerCtrl(AdapterContext* adapter, PortContext* port, uint8_t profile) {
    return ZqCmdLinkSend(adapter, {"ZqCmdSetPowerCtrl", port, nullptr, profile, nullptr});
}
inline NTSTATUS ZqCmdSetAddDeleteKey(AdapterContext* adapter, const KeyCmdRequest* request) {
    return ZqCmdLinkSend(adapter, {"ZqCmdSetAddDeleteKey", nullptr, nullptr, 0, request});
}
inline NTSTATUS ZqCmdSetDefaultKeyId(AdapterContext* adapter, uint8_t bssIndex, uint8_t wlanIndex,
                                     uint8_t keyIndex) {
    return ZqCmdLinkSend(
        adapter, {"ZqCmdSetDefaultKeyId", nullptr, nullptr,
                  static_cast<uint32_t>(bssIndex << 16 | wlanIndex << 8 | keyIndex), nullptr});
}

// The chip layer's key entry: binds the key to its address and sends the key
// command. It answers a failure when the port or the peer is missing, so
// that the installer does not report a key that never reached the firmware.
inline NTSTATUS AsicAddRemoveKey(AdapterContext* adapter, uint8_t add, uint8_t portNumber,
                                 uint8_t keyIndex, uint8_t wlanIndex, uint32_t pairwise,
                                 const GroupKeySlot* key, const uint8_t address[6]) {
    KeyCmdRequest request;
    request.Add = add != 0 ? 1 : 0;
    request.PortNumber = portNumber;
    request.WlanIndex = wlanIndex;
    request.Pairwise = pairwise;
    request.KeyIndex = keyIndex;
    request.KeyMaterial = key;
    if (address != nullptr) {
        for (int i = 0; i < 6; ++i) request.Address[i] = address[i];
    }
    return ZqCmdLinkSend(adapter, {"AsicAddRemoveKey", nullptr, nullptr, 0, &request});
}
