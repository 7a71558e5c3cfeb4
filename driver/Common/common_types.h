// Internal command records: pooled buffers, the locked FIFOs that feed the
// command threads, and the per-adapter sequence counters.
#pragma once
#include <atomic>
#include <cstdint>

#include "os/ndis/ndis.h"

inline constexpr uint32_t INTERNAL_CMD_PAYLOAD_SIZE = 1280;
inline constexpr uint32_t INTERNAL_CMD_POOL_SIZE = 32;
inline constexpr uint32_t ICS_CMD_POOL_SIZE = 64;
inline constexpr uint32_t CSI_CMD_POOL_SIZE = 64;
inline constexpr uint32_t INT_HANDLER_CMD_POOL_SIZE = 32;
inline constexpr uint32_t MSG_CMD_POOL_SIZE = 16;
inline constexpr uint32_t MAX_CMD_POOL_SIZE = 64;

// Routing bits of an InternalCommandId.
inline constexpr uint32_t INTERNAL_CMD_CONTROL = 0x10000000;
inline constexpr uint32_t INTERNAL_CMD_P2P = 0x20000000;
inline constexpr uint32_t INTERNAL_CMD_ICS = 0x80000000;

// Error recovery runs on the control thread; its payload is a 4-byte RecoveryType.
inline constexpr uint32_t INTERNAL_CMD_ERROR_RECOVERY = 0x10000044;
inline constexpr uint32_t RECOVERY_TYPE_PCIE_ERROR = 1;
inline constexpr uint32_t RECOVERY_TYPE_FW_CMD_TIMEOUT = 2;
inline constexpr uint32_t RECOVERY_TYPE_FW_ERROR = 3;
inline constexpr uint32_t RECOVERY_TYPE_DRIVER_OWN = 4;
inline constexpr uint32_t RECOVERY_TYPE_PLATFORM_RESET = 5;
inline constexpr uint32_t RECOVERY_TYPE_CB_INFRA = 7;

// Work of the interrupt-handler thread: a whole interrupt pass, and the
// late hand-back of the device to the firmware.
inline constexpr uint32_t INTERNAL_CMD_INT_WORK = 0x10000600;
inline constexpr uint32_t INTERNAL_CMD_INT_FW_OWN = 0x10000700;

inline constexpr uint32_t SEQ_TOKEN_FW_CMD = 0;
inline constexpr uint32_t SEQ_TOKEN_CH_PRIVILEGE = 1;
inline constexpr uint32_t SEQ_TOKEN_PACKET = 3;
inline constexpr uint32_t SEQ_TOKEN_COUNT = 4;

struct InternalCmdBuffer {
    uint32_t CommandId = 0;
    uint32_t PortNumber = 0;
    uint8_t* Payload = nullptr;
    uint32_t PayloadLength = 0;
    uint16_t Flags = 0;
    uint16_t BufferIndex = 0;
    InternalCmdBuffer* Next = nullptr;  // queue link, or free-list link while pooled
};

struct LockedCmdQueue {
    uint32_t Count = 0;
    InternalCmdBuffer* Head = nullptr;
    InternalCmdBuffer* Tail = nullptr;
    NDIS_SPIN_LOCK Lock;
};

// A fixed pool: a FIFO free list under its own lock, and every record it
// ever built for the final release.
template <typename Record>
struct CmdBufferPool {
    NDIS_SPIN_LOCK Lock;
    Record* Head = nullptr;
    Record* Tail = nullptr;
    uint32_t FreeCount = 0;
    uint32_t Built = 0;
    Record* All[MAX_CMD_POOL_SIZE] = {};
};

struct CmdMsg;

struct CmdQueueRegion {
    LockedCmdQueue ControlQueue;
    LockedCmdQueue IntHandlerQueue;
    LockedCmdQueue FwLogQueue;
    LockedCmdQueue IcsQueue;
    LockedCmdQueue CsiQueue;
    CmdBufferPool<InternalCmdBuffer> InternalCmdPool;
    CmdBufferPool<InternalCmdBuffer> IntHandlerCmdPool;
    CmdBufferPool<InternalCmdBuffer> FwLogCmdPool;  // never built
    CmdBufferPool<InternalCmdBuffer> IcsCmdPool;
    CmdBufferPool<InternalCmdBuffer> CsiCmdPool;
    CmdBufferPool<CmdMsg> MsgCmdPool;
    std::atomic<uint8_t> SeqTokens[SEQ_TOKEN_COUNT] = {};
};
