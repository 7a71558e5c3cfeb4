// Firmware command records: the command message and the in-flight slots.
#pragma once
#include <atomic>
#include <cstdint>

inline constexpr uint32_t FW_CMD_SLOT_COUNT = 20;
inline constexpr uint32_t MSG_CMD_BUFFER_SIZE = 256;

struct CmdMsg {
    uint8_t InUse = 0;
    uint8_t Class = 0;
    uint8_t CommandId = 0;
    uint8_t ExtendedId = 0;
    uint8_t Option = 0;
    void (*Callback)(void* context, uint32_t argument) = nullptr;
    void* CallbackContext = nullptr;
    uint32_t CallbackArgument = 0;
    uint8_t* Buffer = nullptr;
    uint32_t Length = 0;
    uint32_t Capacity = 0;
    uint8_t CommandRing = 0;
    uint8_t Unified = 0;
    uint8_t Port = 0;
    uint8_t WaitSlot = 0;
    CmdMsg* Next = nullptr;  // free-list link while pooled
};

struct FwCmdSlot {
    std::atomic<uint8_t> Busy{0};
};

struct FwCmdRegion {
    FwCmdSlot FwCmdSlotTable[FW_CMD_SLOT_COUNT];
};
