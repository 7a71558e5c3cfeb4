// Firmware command transport.
#pragma once
#include "driver/platform/ndiscommon/adapter.h"

// Sends every queued firmware command; STATUS_NOT_SUPPORTED until the
// command transport is in place.
NTSTATUS ZqCmdDequeueFWCmd(AdapterContext* adapter);

// Firmware commands not built yet: each answers STATUS_NOT_SUPPORTED.
NTSTATUS ZqCmdSwDbgCtrl(AdapterContext* adapter, uint32_t item, uint32_t value);
NTSTATUS ZqCmdSendAbortScan(AdapterContext* adapter, PortContext* port);
// Gives up the port's firmware channel grant.
NTSTATUS ZqCmdChPrivilageAbort(AdapterContext* adapter, PortContext* port);
