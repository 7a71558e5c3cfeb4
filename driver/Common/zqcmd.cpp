#include "driver/Common/zqcmd.h"

NTSTATUS ZqCmdDequeueFWCmd(AdapterContext*) { return STATUS_NOT_SUPPORTED; }
