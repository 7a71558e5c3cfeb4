#include "driver/Common/zqcmd.h"

NTSTATUS ZqCmdDequeueFWCmd(AdapterContext*) { return STATUS_NOT_SUPPORTED; }
NTSTATUS ZqCmdSwDbgCtrl(AdapterContext*, uint32_t, uint32_t) { return STATUS_NOT_SUPPORTED; }
NTSTATUS ZqCmdSendAbortScan(AdapterContext*, PortContext*) { return STATUS_NOT_SUPPORTED; }
NTSTATUS ZqCmdChPrivilageAbort(AdapterContext*, PortContext*) { return STATUS_NOT_SUPPORTED; }
