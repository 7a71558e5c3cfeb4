// The lookup of the command map over any table of rows, so that its rules
// (order, disabled rows, extended keys) can be checked on a table of one's own.
#pragma once

#include <cstdint>
#include <span>

#include "driver/Common/nic_uni_cmd_event.h"

// The first row that matches the legacy command, or -1.
int nicUniCmdLookupRows(std::span<const UniCmdMapRow> rows, uint8_t commandId,
                        uint8_t extendedId);
