// The pending WDI task: start on the port's work item (inline for a direct
// OID), the control block, abort, and the list of aborted scan tasks; the
// task handlers of the task table.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/wdi/wdimain.h"
#include "os/wdi/tlv.h"

inline constexpr uint32_t WDI_TASK_MESSAGE_POOL_TAG = os::PoolTag("99ZQ");
inline constexpr uint32_t ABORT_TASK_TID_POOL_TAG = os::PoolTag("05ZQ");
inline constexpr uint32_t INTERNAL_CMD_DISCONNECT = 0x10000400;

// Locks, the idle control block and the empty aborted list of a new adapter.
void WdiInitTaskState(AdapterContext* adapter);
// Drops the control block and the aborted list (adapter release).
void WdiReleaseTaskState(AdapterContext* adapter);

NDIS_STATUS WdiProcessTaskCmd(AdapterContext* adapter, NDIS_OID_REQUEST* request);
NDIS_STATUS WdiTaskCmdSanity(AdapterContext* adapter, NDIS_OID_REQUEST* request);
// Starts the block with a copy of the request, or clears it (request null).
NTSTATUS WdiUpdateCntlBlock(AdapterContext* adapter, NDIS_OID_REQUEST* request, uint16_t row);
// Runs the pending task's handler on its port work item; `task` is the task
// the item was queued for (nothing runs once that task is no longer pending),
// null for a direct call.
void WdiProcessQueuedTask(PortContext* port, void* task);
NDIS_STATUS WdiGetPendingTaskCompletionCode(AdapterContext* adapter);
// A DOT11_RESET ends a pending scan task first.
void WdiCompletePendingScanForReset(AdapterContext* adapter);

NTSTATUS WdiPropertySetTaskAbort(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                 void* parameters);
NTSTATUS WdiTaskAbort(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                      const os::wdi::WdiCancelParameters* parameters);
NTSTATUS WdiAbortCmdSanity(AdapterContext* adapter, NDIS_OID_REQUEST* request, uint32_t taskOid);
NTSTATUS WdiTaskAbortScanRequest(AdapterContext* adapter, PortContext* port);
NTSTATUS WdiTaskAbortConnectRequest(AdapterContext* adapter, PortContext* port);
NTSTATUS WdiTaskAbortRoamRequest(AdapterContext* adapter, PortContext* port);

// Aborted scan-task list.
inline constexpr uint32_t ABORT_TID_NOT_LISTED = 0;
inline constexpr uint32_t ABORT_TID_LISTED = 1;
inline constexpr uint32_t ABORT_TID_ABORTED = 2;
void enqueueAbortTaskTID(AdapterContext* adapter, uint32_t transactionId);
void setIsAbortedTID(AdapterContext* adapter);
uint32_t checkAbortTaskTidStatus(AdapterContext* adapter, uint32_t transactionId);
void dequeueAbortTaskTID(AdapterContext* adapter, uint32_t transactionId);
void ClearAbortTaskTidList(AdapterContext* adapter);

// The scan and discovery completions: the task's header copy with the
// port's number as PortId, its request id and TransactionId; the guard lets
// one through per task.
void WdiScanComplete(AdapterContext* adapter, PortContext* port, NDIS_STATUS status);
void WdiP2pDiscoverComplete(AdapterContext* adapter, PortContext* port);
// The running task's completion (its row's code) with the port's number as
// PortId and the status: for tasks that finish after their handler returned.
void WdiCompleteRunningTask(AdapterContext* adapter, PortContext* port, NTSTATUS status);

// Task handlers. Those whose work is not built yet answer
// STATUS_NOT_SUPPORTED, or hand the task to an installed stand-in.
extern WdiTaskHandlerFn gWdiTaskStandIn;
NTSTATUS WdiTaskOpen(AdapterContext* adapter, NDIS_OID_REQUEST* request, void* parameters);
NTSTATUS WdiTaskClose(AdapterContext* adapter, NDIS_OID_REQUEST* request, void* parameters);
NTSTATUS WdiTaskP2pSendRequestActionFrame(AdapterContext*, NDIS_OID_REQUEST*, void*);
NTSTATUS WdiTaskP2pSendResponseActionFrame(AdapterContext*, NDIS_OID_REQUEST*, void*);
NTSTATUS WdiTaskSendApAssociationResponse(AdapterContext*, NDIS_OID_REQUEST*, void*);
NTSTATUS WdiTaskCreatePort(AdapterContext*, NDIS_OID_REQUEST*, void*);
NTSTATUS WdiTaskDeletePort(AdapterContext*, NDIS_OID_REQUEST*, void*);
NTSTATUS WdiTaskScan(AdapterContext*, NDIS_OID_REQUEST*, void*);
NTSTATUS WdiTaskConnect(AdapterContext*, NDIS_OID_REQUEST*, void*);
NTSTATUS WdiTaskDot11Reset(AdapterContext*, NDIS_OID_REQUEST*, void*);
NTSTATUS WdiTaskChangeOperationMode(AdapterContext*, NDIS_OID_REQUEST*, void*);
NTSTATUS WdiTaskSetRadioState(AdapterContext*, NDIS_OID_REQUEST*, void*);
NTSTATUS WdiTaskDisconnect(AdapterContext*, NDIS_OID_REQUEST*, void*);
NTSTATUS WdiTaskRoam(AdapterContext*, NDIS_OID_REQUEST*, void*);
NTSTATUS WdiTaskP2pDiscover(AdapterContext*, NDIS_OID_REQUEST*, void*);
NTSTATUS WdiTaskStartAp(AdapterContext*, NDIS_OID_REQUEST*, void*);
NTSTATUS WdiTaskStopAp(AdapterContext*, NDIS_OID_REQUEST*, void*);
NTSTATUS WdiTaskSendRequestActionFrame(AdapterContext*, NDIS_OID_REQUEST*, void*);
NTSTATUS WdiTaskSendResponseActionFrame(AdapterContext*, NDIS_OID_REQUEST*, void*);
