// Pieces both register generations use to bring freshly started firmware to
// the driver's configuration: the capability query, the start-up command,
// register writes through the firmware and the text settings.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint8_t POSTDL_CMD_CAPABILITY = 0x8A;
inline constexpr uint8_t POSTDL_CMD_STARTUP = 0x02;
inline constexpr uint8_t POSTDL_CMD_REGISTER = 0xC0;
inline constexpr uint32_t POSTDL_STARTUP_LENGTH = 12;
inline constexpr uint32_t POSTDL_REGISTER_VALUE = 0x3C200;
inline constexpr uint32_t POSTDL_STALLS = 20;
inline constexpr uint32_t POSTDL_STALL_US = 50;

// Resets the command sequence counter: the next command carries sequence 1.
void HalPostDlResetSequence(AdapterContext* adapter);
NTSTATUS HalPostDlQueryCapability(AdapterContext* adapter);
NTSTATUS HalPostDlStartupConfig(AdapterContext* adapter);
// Register write through the firmware, without waiting.
NTSTATUS HalPostDlWriteRegister(AdapterContext* adapter, uint32_t address, uint32_t value);
// Sends one text setting; the text is cut so that it never passes the record.
NTSTATUS HalPostDlSendText(AdapterContext* adapter, const char* text, uint16_t lengthField);
// "name value" with the length field name length + 2.
NTSTATUS HalPostDlSendNamedValue(AdapterContext* adapter, const char* name, int value);
void HalPostDlStall(void);
