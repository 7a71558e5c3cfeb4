// Named firmware configuration items (a name and a decimal value string in
// one command) and the modern-standby switch, which combines the screen-off
// DTIM item, the multicast list, the power control and the standby command
// when the platform enters or leaves low-power idle.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint8_t FW_ITEM_CMD_ID = 0x70;
inline constexpr uint32_t FW_ITEM_PAYLOAD_LENGTH = 284;
inline constexpr uint32_t FW_ITEM_LENGTH = 68;
inline constexpr uint32_t FW_ITEM_TEXT_MAX = 32;
inline constexpr uint8_t FW_ITEM_TYPE_MLME = 3;
inline constexpr uint8_t MODERN_STANDBY_CMD_ID = 0x58;
inline constexpr uint32_t MODERN_STANDBY_PAYLOAD_LENGTH = 68;

// Sends one item to port 0; a name or value longer than 32 characters is
// refused (STATUS_INVALID_PARAMETER) and nothing is sent.
NTSTATUS MlmeSetFwConfigItem(AdapterContext* adapter, PortContext* port, const char* name,
                             const char* value, uint8_t type);
// The screen-off DTIM item: 64 + n, n from the registry's manual setting,
// 1 without modern standby, else from the chip and the AP's beacon
// interval and DTIM period.
NTSTATUS MlmeUpdateDynamicDtimToFw(AdapterContext* adapter, PortContext* port);
// The modern-standby switch; the status of the standby command.
NTSTATUS MlmeModernStandbyEnable(AdapterContext* adapter, PortContext* port, uint8_t enable);
