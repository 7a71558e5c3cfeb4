// Firmware command records: the command message, the in-flight slots and the
// firmware-command region of the adapter.
#pragma once
#include <atomic>
#include <cstdint>
#include <span>

#include "os/kernel/dispatcher.h"
#include "os/ndis/ndis.h"

struct AdapterContext;
struct PortContext;

inline constexpr uint32_t FW_CMD_SLOT_COUNT = 20;
inline constexpr uint32_t FW_CMD_NO_SLOT = FW_CMD_SLOT_COUNT;
inline constexpr uint32_t MSG_CMD_BUFFER_SIZE = 256;

// Completion callback of a command that waited for its answer: runs on the
// control thread with the caller's two arguments.
using FwCmdCallback = void (*)(void* context, uint32_t argument);
// Callback that also receives the answering event (header and payload), for
// callers that read the answer themselves. The event bytes are a copy that
// lives for the duration of the call.
using FwCmdEventCallback = void (*)(AdapterContext* adapter, void* context, uintptr_t argument,
                                    std::span<const uint8_t> event);

// One firmware command: the framed buffer (transmit descriptor, command
// header, payload) and what the transport needs to complete it.
struct CmdMsg {
    uint8_t InUse = 0;
    uint8_t Class = 0;
    uint8_t ExtendedId = 0;
    uint8_t Option = 0;
    void* CallbackContext = nullptr;  // the caller's response buffer when no callback is given
    uint32_t CallbackArgument = 0;    // ... and its length
    FwCmdCallback Callback = nullptr;
    FwCmdEventCallback EventCallback = nullptr;
    uint16_t QueueId = 0;
    AdapterContext* Adapter = nullptr;
    uint8_t* Buffer = nullptr;
    uint32_t BufferLength = 0;  // framed bytes in Buffer
    uint32_t Capacity = 0;      // MSG_CMD_BUFFER_SIZE for pooled messages
    uint32_t CommandRing = 0;   // 1 command ring, 0 firmware-download ring
    PortContext* Port = nullptr;
    uint32_t SlotIndex = FW_CMD_NO_SLOT;
    // The slot index with the generation of this use of the slot: what the
    // ring hands back with the transmit-done, so that a late done of an
    // earlier use never completes the command holding the slot now.
    uint32_t SlotTicket = FW_CMD_NO_SLOT;
    uint16_t QueryTag = 0xFF;
    // The caller and a bus send in progress each hold a reference, so a
    // waiter that gives up never frees a message the bus is still reading.
    std::atomic<uint32_t> References{0};
    // Written under the slot-table lock by whoever ends the command for a
    // waiting caller (completion, failed send, flush).
    uint8_t Finished = 0;
    NTSTATUS FinalStatus = STATUS_UNSUCCESSFUL;
    uint32_t RecoveryEpoch = 0;  // the adapter's count of resets begun when claimed
    CmdMsg* Next = nullptr;  // free-list link while pooled
};

// One command in flight.
struct FwCmdSlot {
    std::atomic<uint8_t> Busy{0};  // in use; the thread stop reads it without the lock
    PortContext* Port = nullptr;
    uint16_t CommandId = 0;
    uint16_t ExpectedEvent = 0;
    uint16_t ExpectedExtEvent = 0;
    uint8_t Class = 0;
    uint8_t Sequence = 0;
    uint8_t WaitResponse = 0;
    uint8_t ResponseSeen = 0;
    uint8_t TxDone = 0;
    uint8_t Posted = 0;
    uint8_t Unified = 0;
    uint8_t Parked = 0;  // claimed above PASSIVE_LEVEL: nobody waits, the slot owns the message
    uint8_t Queued = 0;  // claimed and not yet handed to the bus
    // Claimed by an error recovery's own thread while it has the device in
    // reset: the only commands that may go to the device until it ends.
    uint8_t ForRecovery = 0;
    uint16_t QueryTag = 0xFF;
    void* ResponseBuffer = nullptr;
    uint32_t ResponseLength = 0;
    FwCmdCallback Callback = nullptr;
    FwCmdEventCallback EventCallback = nullptr;
    CmdMsg* Msg = nullptr;
    NTSTATUS Status = STATUS_UNSUCCESSFUL;
    // Counts the uses of the slot; never 0 once claimed, kept across resets.
    uint32_t Generation = 0;
    // A parked command's time limit (system time); the command thread ends
    // the slot with STATUS_TIMEOUT once it has passed. 0: none.
    int64_t Deadline = 0;
};

// Slot ticket: index in the low byte, the use's generation above it. A ticket
// of generation 0 (a plain index) names whatever use holds the slot.
inline constexpr uint32_t FwCmdSlotTicket(uint32_t index, uint32_t generation) {
    return index | (generation << 8);
}
inline constexpr uint32_t FwCmdTicketIndex(uint32_t ticket) { return ticket & 0xFF; }
inline constexpr uint32_t FwCmdTicketGeneration(uint32_t ticket) { return ticket >> 8; }

// The ring of command slots. Only the slot at the write index is ever
// claimed; the firmware-command thread sends from the read index.
struct FwCmdSlotTable {
    FwCmdSlot Slots[FW_CMD_SLOT_COUNT];
    uint8_t WriteIndex = 0;
    uint8_t ReadIndex = 0;
    // Commands claimed outside a recovery that the command thread has taken
    // and is handing to the bus (under the lock); SendsDrained is set
    // whenever there are none. A recovery waits for it before it resets the
    // device.
    uint32_t SendsOutsideRecovery = 0;
    KEVENT SendsDrained;
    NDIS_SPIN_LOCK Lock;
    KEVENT TxDoneEvents[FW_CMD_SLOT_COUNT];
    KEVENT ResponseEvents[FW_CMD_SLOT_COUNT];

    FwCmdSlot* begin() { return Slots; }
    FwCmdSlot* end() { return Slots + FW_CMD_SLOT_COUNT; }
};

// What the boot ROM answered while the firmware was being downloaded; the
// download waits for these.
struct RomEventAnswers {
    std::atomic<uint32_t> RomVersion{0};
    std::atomic<uint8_t> PatchSemaphore{0};
    std::atomic<uint8_t> BtPatchStatus{0};
    std::atomic<uint32_t> BtPatchValue{0};
};

struct FwCmdRegion {
    ::FwCmdSlotTable FwCmdSlotTable;
    // Set by a command time-out; every command is refused until firmware
    // recovery clears it.
    std::atomic<uint8_t> CmdTimedOut{0};
    std::atomic<uint32_t> UniCmdRefusedInRecovery{0};
    RomEventAnswers RomAnswers;
    uint8_t MiracastMode = 0;  // last display-streaming mode told to the firmware
    uint8_t MonitorMode = 0;   // the firmware is in monitor (sniffer) mode
    // Stay times last told to the firmware, in milliseconds.
    uint32_t MccCurrSTAStayTime = 0;
    uint32_t MccCurrGOStayTime = 0;
    uint32_t MccCurrGCStayTime = 0;
    // What unified events report on their own: the two e-fuse free-block
    // bytes, the Bluetooth state words and whether its reset is done.
    uint8_t EfuseFreeBlock[2] = {};
    uint32_t BtStateWords[6] = {};
    uint32_t BtResetDone = 0;
    // Unified event tags no handler knew, over the adapter's life.
    std::atomic<uint32_t> UniEventTagsUnhandled{0};
    // Link and power settings the firmware was given: the listen interval
    // of the power-management commands, the station's power-save profile.
    uint16_t ListenInterval = 1;
    uint8_t PowerSaveProfile = 0;
};
