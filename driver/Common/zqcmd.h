// Firmware command transport.
#pragma once
#include "driver/platform/ndiscommon/adapter.h"

// Sends every queued firmware command; STATUS_NOT_SUPPORTED until the
// command transport is in place.
NTSTATUS ZqCmdDequeueFWCmd(AdapterContext* adapter);

// Firmware command options: bit 0 set waits for the response event, clear
// waits only for the transmit completion.
inline constexpr uint8_t FW_CMD_OPTION_NO_WAIT = 8;
inline constexpr uint8_t FW_CMD_OPTION_WAIT_RESPONSE = 13;
inline constexpr uint8_t FW_CMD_SET = 1;
inline constexpr uint8_t FW_CMD_QUERY = 0;

using FwCmdCallback = void (*)(void* context, uint32_t argument);
using ZqCmdSendSetQueryRequestFn = NTSTATUS (*)(PortContext* port, uint8_t commandId,
                                                uint8_t commandClass, uint8_t extendedId,
                                                uint8_t setQuery, uint8_t option,
                                                const uint8_t* payload, uint16_t payloadLength,
                                                FwCmdCallback callback, void* callbackContext,
                                                uint32_t callbackArgument);
extern ZqCmdSendSetQueryRequestFn gZqCmdSendSetQueryRequest;

// Sends one firmware command through the replaceable sender; with none
// installed the command is not sent and STATUS_NOT_SUPPORTED is returned.
NTSTATUS ZqCmdSendSetQueryRequest(PortContext* port, uint8_t commandId, uint8_t commandClass,
                                  uint8_t extendedId, uint8_t setQuery, uint8_t option,
                                  const uint8_t* payload, uint16_t payloadLength,
                                  FwCmdCallback callback, void* callbackContext,
                                  uint32_t callbackArgument);

// Activates (1) or deactivates (0) a port's network instance in the firmware.
using ZqCmdActivateDeactivateNetworkFn = NTSTATUS (*)(AdapterContext* adapter, PortContext* port,
                                                      uint8_t activate);
inline ZqCmdActivateDeactivateNetworkFn gZqCmdActivateDeactivateNetwork = nullptr;
inline NTSTATUS ZqCmdActivateDeactivateNetwork(AdapterContext* adapter, PortContext* port,
                                               uint8_t activate) {
    if (gZqCmdActivateDeactivateNetwork == nullptr) return STATUS_NOT_SUPPORTED;
    return gZqCmdActivateDeactivateNetwork(adapter, port, activate);
}

// Sends a port's receive packet filter to the firmware.
using ZqCmdSetCurrentPacketFilterFn = NTSTATUS (*)(AdapterContext* adapter, PortContext* port,
                                                   uint32_t filter);
inline ZqCmdSetCurrentPacketFilterFn gZqCmdSetCurrentPacketFilter = nullptr;
inline NTSTATUS ZqCmdSetCurrentPacketFilter(AdapterContext* adapter, PortContext* port,
                                            uint32_t filter) {
    if (gZqCmdSetCurrentPacketFilter == nullptr) return STATUS_NOT_SUPPORTED;
    return gZqCmdSetCurrentPacketFilter(adapter, port, filter);
}

// The NIC-capability event's "2.4 GHz only" byte; 0 until that event has
// arrived (and until the event handling is in place).
using ZqCmdNicCapOnly24GFn = uint8_t (*)(AdapterContext* adapter);
inline ZqCmdNicCapOnly24GFn gZqCmdNicCapOnly24G = nullptr;
inline uint8_t ZqCmdNicCapOnly24G(AdapterContext* adapter) {
    return gZqCmdNicCapOnly24G != nullptr ? gZqCmdNicCapOnly24G(adapter) : 0;
}

// True while a firmware command slot is busy (sent and not yet completed);
// false until the command transport is in place.
bool ZqCmdQueueValidCheck(AdapterContext* adapter);
