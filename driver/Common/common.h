// Internal commands: the fixed buffer pools built at open, the enqueue
// routines that hand work to the command threads, and the sequence tokens.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

NTSTATUS ZQEnqueueInternalCmd(AdapterContext* adapter, PortContext* port, uint32_t commandId,
                              const void* payload, uint32_t payloadLength);
// As ZQEnqueueInternalCmd for control-thread work that must not be lost when
// the thread lags and the pool is empty (a command's completion callback,
// whose caller would otherwise never hear of its command): the buffer then
// comes from the non-paged pool and is freed when the thread is done with it.
NTSTATUS ZQEnqueueInternalCmdAlways(AdapterContext* adapter, PortContext* port,
                                    uint32_t commandId, const void* payload,
                                    uint32_t payloadLength);
NTSTATUS ZQEnqueueIcsCmd(AdapterContext* adapter, PortContext* port, uint32_t commandId,
                         const void* payload, uint32_t payloadLength);
NTSTATUS ZQEnqueueCsiCmd(AdapterContext* adapter, PortContext* port, uint32_t commandId,
                         const void* payload, uint32_t payloadLength);
NTSTATUS ZQEnqueueIntHandlerCmd(AdapterContext* adapter, PortContext* port, uint32_t commandId,
                                const void* payload, uint32_t payloadLength);
// Asks the control thread for error recovery of the given RecoveryType (on
// port 0); a refused request is traced and its status returned.
NTSTATUS ZQEnqueueErrorRecovery(AdapterContext* adapter, uint32_t recoveryType);

InternalCmdBuffer* ZqGetInternalCmdBuffer(AdapterContext* adapter);
InternalCmdBuffer* ZqGetIcsCmdBuffer(AdapterContext* adapter);
InternalCmdBuffer* ZqGetCsiCmdBuffer(AdapterContext* adapter);
InternalCmdBuffer* ZqGetIntHandlerCmdBuffer(AdapterContext* adapter);
CmdMsg* ZqGetMsgCmdBuffer(AdapterContext* adapter);

void ZqReturnInternalCmdBuffer(AdapterContext* adapter, InternalCmdBuffer* buffer);
void ZqReturnIcsCmdBuffer(AdapterContext* adapter, InternalCmdBuffer* buffer);
void ZqReturnCsiCmdBuffer(AdapterContext* adapter, InternalCmdBuffer* buffer);
void ZqReturnIntHandlerCmdBuffer(AdapterContext* adapter, InternalCmdBuffer* buffer);
void ZqReturnFWLogHandlerCmdBuffer(AdapterContext* adapter, InternalCmdBuffer* buffer);
void ZqReturnMsgCmdBuffer(AdapterContext* adapter, CmdMsg* message);

void ZQInitCmdQueue(LockedCmdQueue* queue);
void ZqInitInternalCmdPool(AdapterContext* adapter);
void ZqInitIntHandlerCmdPool(AdapterContext* adapter);
void ZqInitIcsCmdPool(AdapterContext* adapter);
void ZqInitCsiCmdPool(AdapterContext* adapter);
void ZqInitMsgCmdPool(AdapterContext* adapter);
void ZqFreeCsiCmdPool(AdapterContext* adapter);
void ZqFreeIcsCmdPool(AdapterContext* adapter);
void ZqFreeIntHandlerCmdPool(AdapterContext* adapter);
void ZqFreeInternalCmdPool(AdapterContext* adapter);
void ZqFreeMsgCmdPool(AdapterContext* adapter);

// Tokens 1..99; advance moves the counter on first.
uint8_t NextSeqToken(AdapterContext* adapter, uint32_t index, bool advance);
