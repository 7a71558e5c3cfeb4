#include "driver/Common/zqcmd.h"

NTSTATUS ZqCmdDequeueFWCmd(AdapterContext*) { return STATUS_NOT_SUPPORTED; }

ZqCmdSendSetQueryRequestFn gZqCmdSendSetQueryRequest = nullptr;

NTSTATUS ZqCmdSendSetQueryRequest(PortContext* port, uint8_t commandId, uint8_t commandClass,
                                  uint8_t extendedId, uint8_t setQuery, uint8_t option,
                                  const uint8_t* payload, uint16_t payloadLength,
                                  FwCmdCallback callback, void* callbackContext,
                                  uint32_t callbackArgument) {
    if (gZqCmdSendSetQueryRequest == nullptr) return STATUS_NOT_SUPPORTED;
    return gZqCmdSendSetQueryRequest(port, commandId, commandClass, extendedId, setQuery, option,
                                     payload, payloadLength, callback, callbackContext,
                                     callbackArgument);
}

bool ZqCmdQueueValidCheck(AdapterContext*) { return false; }
