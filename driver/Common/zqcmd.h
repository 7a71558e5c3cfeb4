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
