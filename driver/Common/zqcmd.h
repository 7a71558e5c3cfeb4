// Firmware command transport.
#pragma once
#include "driver/platform/ndiscommon/adapter.h"

// Sends every queued firmware command; STATUS_NOT_SUPPORTED until the
// command transport is in place.
NTSTATUS ZqCmdDequeueFWCmd(AdapterContext* adapter);
