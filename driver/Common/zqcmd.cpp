/*
 * Carries commands from the host to the firmware and brings the answers back. A sender frames its
 * command into a CmdMsg and claims the next slot of a ring; the command thread sends queued slots
 * in claim order, and transmit-done reports and events then end the slot. The slot either wakes a
 * waiting caller or, when nobody waits, is ended by its answer or its deadline, with any callback
 * for an answer posted to the control thread. Slot state is shared under the table's lock, which
 * is dropped for sends, waits, frees and posts. During a recovery the gate lets through the
 * recovery's own thread alone, and generations and epochs keep late reports of older commands off
 * newer ones.
 */
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_nowait.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "driver/Common/bytes.h"
#include "os/kernel/thread.h"
#include "driver/Common/common.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/nic_uni_cmd_event.h"
#include "driver/hal/chips/zqvarna2x_dump.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wditask.h"
#include "driver/platform/wdi/wdigenerator.h"
#include "driver/platform/ndiscommon/n6txrx.h"

// ZqCmdDequeueFWCmd sends through this pointer with the slot lock dropped. Set to null, it makes
// each dequeued command end with STATUS_NOT_SUPPORTED.
FwCmdBusSendFn gFwCmdBusSend = NdisCommonHifCmdSendMsg;
// While set, it replaces the framing and the slot path for ZqCmdSendSetQueryRequest and its
// in-flight variant; the event-callback variant does not consult it. Callers load it once into a
// local, so the pointer tested is the pointer called.
std::atomic<ZqCmdSendSetQueryRequestFn> gZqCmdSendSetQueryRequest{nullptr};

namespace {

// Set while a ZqCmdNoWaitScope is open on the thread.
thread_local bool tNoWaitScope = false;

// A claim that nobody waits for: from raised IRQL, or inside a no-wait scope.
bool ClaimIsParked() { return KeGetCurrentIrql() > PASSIVE_LEVEL || tNoWaitScope; }

constexpr uint32_t kLongBufferTag = os::PoolTag("0TZQ");
constexpr uint32_t kLongRecordTag = os::PoolTag("00ZQ");
// Bytes the chip wants behind a command buffer; no chip of the family asks for any.
constexpr uint32_t kCmdTailAllowance = 0;
// ZqCmdEventWait returns this for a null adapter or event, which keeps a bad argument apart from
// STATUS_TIMEOUT, the one result that starts the time-out handling.
constexpr NTSTATUS kStatusFailCheck = MakeStatus(0xC0000229);
constexpr int64_t kSecond = os::Clock::kTicksPerSecond;
// A send is a few register writes: one that has not ended in five seconds
// has hung.
constexpr int64_t kSendDrainLimit = 5 * kSecond;
// Either flag refuses a new claim in ClaimAndWake. ZqCmdDequeueFWCmd stops on surprise removal
// alone, so commands already queued may still be sent while the adapter halts.
constexpr uint32_t kAfRefuseMask = AF_HALTING | AF_SURPRISE_REMOVED;

// Byte offsets of the command header fields within the command buffer.
constexpr size_t kHdr = CMD_TX_DESCRIPTOR_LENGTH;
constexpr size_t kHdrLength = kHdr + offsetof(CmdMsgHeader, Length);
// A unified command carries its 16-bit command id in this field, a legacy one its queue id;
// ZqCmdStoreInfo looks at the option bit before it decides which of the two it reads.
constexpr size_t kHdrQueueId = kHdr + offsetof(CmdMsgHeader, QueueId);
constexpr size_t kHdrCommandId = kHdr + offsetof(CmdMsgHeader, CommandId);
constexpr size_t kHdrPacketType = kHdr + offsetof(CmdMsgHeader, PacketType);
constexpr size_t kHdrSetQuery = kHdr + offsetof(CmdMsgHeader, SetQuery);
constexpr size_t kHdrSequence = kHdr + offsetof(CmdMsgHeader, Sequence);
constexpr size_t kHdrExtendedId = kHdr + offsetof(CmdMsgHeader, ExtendedId);
constexpr size_t kHdrOption = kHdr + offsetof(CmdMsgHeader, Option);
constexpr uint8_t kCmdPacketType = 0xA0;
// Tells the two framings apart in a finished buffer. Legacy framing does not write the option
// byte, which stays zero from the allocation, so such a buffer reads as legacy.
constexpr uint8_t kOptionUnifiedBit = 0x02;

// Also the largest total length FrameLegacyCommand accepts, 65535 bytes: a longer one would spill
// into the flag bits above the length in the same word.
constexpr uint32_t kDw0Length = 0x0000FFFF;
// Set in the download form when the command id is zero; the running form leaves it clear even for
// id 0.
constexpr uint32_t kDw0CommandIdZero = 0x00800000;
constexpr uint32_t kDw0Always = 0x01000000;
constexpr uint32_t kDw0NewerGeneration = 0x40000000;
constexpr uint32_t kDw1FirstGeneration = 0x00010000;
constexpr uint32_t kDw1NewerGeneration = 0x00004000;

// FwCmdTimedOut queues a recovery for these devices alone; for others it stops after the log entry
// and the dumps.
bool IsFamilyDeviceId(uint16_t id) {
    return ZqCmdIsFirstGenerationChip(id) || IsKestrelDeviceId(id);
}

// Spans the length asked for at allocation, not the capacity of a pooled buffer, so readers and
// writers stay within the command itself.
std::span<uint8_t> MsgBytes(CmdMsg* message) { return {message->Buffer, message->BufferLength}; }

// Ends the command held by a slot: the waiter (if any) learns the status
// from its message, both slot events wake it whichever wait it is in. A
// message the slot owned (a command queued from raised IRQL) is handed back
// for the caller to free once the lock is dropped.
CmdMsg* FinishSlotLocked(FwCmdSlotTable& table, uint32_t index, NTSTATUS status) {
    // The caller holds the table lock. Once Busy is cleared the slot is open to the next claim, so
    // anything still needed from it must be copied before the lock is dropped.
    FwCmdSlot& slot = table.Slots[index];
    slot.Status = status;
    slot.Posted = 0;
    slot.Queued = 0;
    CmdMsg* owned = nullptr;
    // Null for a parked command that has already been sent, because the command thread lets go of
    // its message right after a good send.
    if (slot.Msg != nullptr) {
        if (slot.Parked != 0) {
            owned = slot.Msg;
        } else {
            // The result is kept in the message rather than the slot: by the time the waiter
            // wakes, another command may have claimed the slot and overwritten its status.
            slot.Msg->Finished = 1;
            slot.Msg->FinalStatus = status;
        }
    }
    slot.Msg = nullptr;
    slot.Busy.store(0);
    KeSetEvent(&table.TxDoneEvents[index]);
    KeSetEvent(&table.ResponseEvents[index]);
    return owned;
}

// Generation is deliberately absent from the fields cleared here: it must go on counting from use
// to use, or a ticket from an earlier use would match the new one.
void ResetSlot(FwCmdSlot& slot) {
    slot.Busy.store(0);
    slot.Port = nullptr;
    slot.CommandId = 0;
    slot.ExpectedEvent = 0;
    slot.ExpectedExtEvent = 0;
    slot.Class = 0;
    slot.Sequence = 0;
    slot.WaitResponse = 0;
    slot.ResponseSeen = 0;
    slot.TxDone = 0;
    slot.Posted = 0;
    slot.Unified = 0;
    slot.Parked = 0;
    slot.Queued = 0;
    slot.ForRecovery = 0;
    slot.QueryTag = 0xFF;
    slot.ResponseBuffer = nullptr;
    slot.ResponseLength = 0;
    slot.Callback = nullptr;
    slot.EventCallback = nullptr;
    slot.Msg = nullptr;
    slot.Status = STATUS_UNSUCCESSFUL;
    slot.Deadline = 0;
}

// How long a command may take to leave on the ring, and then to be answered.
int64_t TxTimeout(const AdapterContext* adapter) {
    // A firmware that has just started takes precedence over closing: with both marks set the
    // limit is 7 seconds, with closing alone 1, otherwise 4.
    return adapter->FwJustStarted.load() != 0 ? 7 * kSecond
           : adapter->WdiClosing.load() != 0     ? 1 * kSecond
                                              : 4 * kSecond;
}
// Shut while an error recovery resets the device, except to the thread
// running it, which downloads and configures the firmware again.
bool CommandGateShut(const AdapterContext* adapter) {
    return adapter->RecoveryInProgress.load() != 0 &&
           adapter->RecoveryThreadId.load() != os::CurrentThreadId();
}
bool IsKeyCommand(const FwCmdSlot& slot) {
    return slot.Class == FW_CMD_CLASS_NORMAL && slot.CommandId == 7;
}
int64_t ResponseTimeout(const AdapterContext* adapter, const FwCmdSlot& slot) {
    // Closing is tested first, so even a key command then gets 1 second instead of 2.
    return adapter->WdiClosing.load() != 0 ? 1 * kSecond
           : IsKeyCommand(slot)         ? 2 * kSecond
                                        : 10 * kSecond;
}

// The record posted to the control thread for a deferred callback, followed
// by a copy of the answering event.
struct DeferredCallbackRecord {
    FwCmdCallback Completion;
    FwCmdEventCallback OnEvent;
    // Context and Argument are the slot's ResponseBuffer and ResponseLength: with a callback set,
    // those two fields are handed on to it and no answer is copied through them.
    void* Context;
    uint32_t Argument;
    uint16_t CommandId;
    // Zero when a plain completion callback is used and when the answer was too long to copy; the
    // callback is still posted in both cases.
    uint16_t EventLength;
};
constexpr uint32_t kDeferredEventRoom = INTERNAL_CMD_PAYLOAD_SIZE - sizeof(DeferredCallbackRecord);

// Filled in while the slot lock is held and posted after it is dropped. It holds copies, because
// the slot may belong to another command by the time the post is made.
struct DeferredPost {
    bool Pending = false;
    PortContext* Port = nullptr;
    uint32_t Length = 0;
    alignas(DeferredCallbackRecord) uint8_t Bytes[INTERNAL_CMD_PAYLOAD_SIZE];
};

// Called just for an answering event. A command that ends by transmit-done, failed send, time-out
// or cancellation therefore runs no callback, and its owner must not count on one.
void PrepareDeferredLocked(const FwCmdSlot& slot, std::span<const uint8_t> event,
                           DeferredPost* post) {
    if (slot.Callback == nullptr && slot.EventCallback == nullptr) return;
    DeferredCallbackRecord record{slot.Callback,       slot.EventCallback, slot.ResponseBuffer,
                                  slot.ResponseLength, slot.CommandId,     0};
    std::span<const uint8_t> copy = event;
    // An answer beyond the room left in the internal command's payload is dropped whole, not cut:
    // the event callback then runs with an empty span, which it has to accept.
    if (slot.EventCallback != nullptr && event.size() > kDeferredEventRoom) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "command 0x%x: answer of %zu bytes too long to hand on",
                 slot.CommandId, event.size());
        copy = {};
    }
    if (slot.EventCallback == nullptr) copy = {};
    record.EventLength = static_cast<uint16_t>(copy.size());
    std::memcpy(post->Bytes, &record, sizeof(record));
    if (!copy.empty()) std::memcpy(post->Bytes + sizeof(record), copy.data(), copy.size());
    post->Length = static_cast<uint32_t>(sizeof(record) + copy.size());
    post->Port = slot.Port;
    post->Pending = true;
}

void PostDeferred(AdapterContext* adapter, const DeferredPost& post) {
    if (!post.Pending) return;
    // A command framed without a port is reported on the adapter's first port. If the enqueue
    // fails the callback is lost and just the log tells of it.
    PortContext* port = post.Port != nullptr ? post.Port : adapter->Ports[0];
    NTSTATUS status = ZQEnqueueInternalCmdAlways(adapter, port, INTERNAL_CMD_FW_CMD_CALLBACK,
                                                 post.Bytes, post.Length);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "completion callback not posted: 0x%08x",
                 static_cast<uint32_t>(status));
    }
}

// A command time-out: the command path stays shut until firmware recovery
// has run. A command claimed before the last reset began timed out on the
// firmware that reset replaced (its waiter may wake late, after the reset has
// opened the path again): that asks for nothing.
void FwCmdTimedOut(AdapterContext* adapter, uint32_t recoveryEpoch) {
    // While the driver closes, a time-out asks for no recovery, since the device is on its way
    // down anyway.
    if (adapter->WdiClosing.load() != 0) return;
    if (recoveryEpoch != adapter->RecoveryEpoch.load()) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "time-out of a command from before a reset ignored");
        return;
    }
    // From here on SendSetQuery refuses new commands on all threads, before the recovery itself
    // has been queued.
    adapter->CmdTimedOut.store(1);
    WriteSystemEventLog(adapter, EVENT_FW_CMD_TIMEOUT, 1, nullptr, 0);
    DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "firmware command timed out (device 0x%04x)",
             adapter->PciDeviceId);
    // What the chip looked like when the firmware stopped answering.
    const bool lowPower = adapter->LowPowerMode.load() != 0;
    // In low power the driver takes ownership of the chip for the register dump and hands it back
    // afterwards; the flag is read once so that the two steps pair up even if the power state
    // changes between them.
    if (lowPower) NdisCommonHifPmSetDriverOwn(adapter);
    HalShowHostCsrInfo(adapter);
    if (lowPower) NdisCommonHifPmSetFwOwn(adapter, 0);
    if (adapter->ChipOps.ShowDebugSopInfo != nullptr) adapter->ChipOps.ShowDebugSopInfo(adapter, 1);
    if (!IsFamilyDeviceId(adapter->PciDeviceId)) return;
    // The check asks again every 5 s for as long as the stall lasts, so that
    // a reset that failed or was refused is not the end of it.
    MlmeArmFwCmdTimeOutRcvyCheck(adapter);
    ZQEnqueueErrorRecovery(adapter, RECOVERY_TYPE_FW_CMD_TIMEOUT);
}

NTSTATUS WaitRelative(KEVENT* event, int64_t timeout100ns) {
    // Negative values are relative to now, as in kernel waits. A zero, which the kernel would take
    // as a mere poll, becomes a 30-second wait.
    int64_t timeout = timeout100ns == 0 ? -30 * kSecond : timeout100ns;
    return os::WaitForSingleObject(event, &timeout);
}

// The first slot (oldest first) that an event answers. Events carry the
// sequence number of the command they answer; 0 marks an event that does
// not, which then matches by id alone. Boot-ROM answers come without an
// event record and match by id.
bool TicketMatchesLocked(const FwCmdSlot& slot, uint32_t ticket) {
    // A ticket of generation 0 names just the slot and fits whatever use it is in. Any other must
    // be exact: a ticket from generation 5 does not match a slot claimed again as generation 6.
    const uint32_t generation = FwCmdTicketGeneration(ticket);
    return generation == 0 || generation == slot.Generation;
}

uint32_t FindAnsweredSlotLocked(FwCmdSlotTable& table, uint32_t type,
                                std::span<const uint8_t> event, bool unified) {
    ByteReader reader(event);
    // Offsets within the event record: byte 5 is the sequence number, byte 8 the extended event
    // id.
    const uint8_t sequence = reader.U8(5);
    const uint8_t extEvent = reader.U8(8);
    for (uint32_t k = 0; k < FW_CMD_SLOT_COUNT; ++k) {
        // The slot at the write index is the next to be claimed and so holds the oldest claim, if
        // any. With WriteIndex 3 the search goes 3, 4 and on to the last slot, then 0, 1, 2.
        const uint32_t i = (table.WriteIndex + k) % FW_CMD_SLOT_COUNT;
        const FwCmdSlot& slot = table.Slots[i];
        if (slot.Busy.load() == 0) continue;
        if (event.empty()) {
            // Without an event record there is no extended id to compare, so a legacy 0xED answer
            // cannot be told apart from others and matches nothing by this test.
            if (slot.ExpectedEvent == type && (unified || type != 0xED)) return i;
            // These two pairs are named here because the legacy table gives both commands the
            // no-answer value, so ExpectedEvent can't match them.
            if ((slot.CommandId == 0x11 && type == 6) || (slot.CommandId == 3 && type == 2)) {
                return i;
            }
            continue;
        }
        // The same event number can occur in both framings, so the framing must agree before the
        // id means anything.
        if ((slot.Unified != 0) != unified || slot.ExpectedEvent != type) continue;
        if (!unified && type == 0xED && slot.ExpectedExtEvent != extEvent) continue;
        if (sequence != 0 && slot.Sequence != sequence) continue;
        return i;
    }
    return FW_CMD_NO_SLOT;
}

}  // namespace

// Decides the framing in SendSetQuery: a listed device uses first-generation legacy framing
// whether or not its firmware runs, and does not reach the unified helper there.
bool ZqCmdIsFirstGenerationChip(uint16_t deviceId) {
    switch (deviceId) {
        case 0x3A41:
        case 0x3A51:
        case 0x3A42:
        case 0x3A52:
        case 0x3A43:
        case 0x3A44:
            return true;
        default:
            return false;
    }
}

// ---------------------------------------------------------------- messages

CmdMsg* ZqCmdAllocCmdMsg(AdapterContext* adapter, uint32_t size) {
    if (adapter == nullptr) return nullptr;
    const uint32_t total = size + kCmdTailAllowance;
    CmdMsg* message = nullptr;
    // Lengths below MSG_CMD_BUFFER_SIZE take a pooled buffer; a length equal to it already gets
    // its own allocation. ZqCmdFreeCmdMsg repeats this comparison on BufferLength, so that field
    // must not be moved across the limit while the message lives.
    if (total < MSG_CMD_BUFFER_SIZE) {
        message = ZqGetMsgCmdBuffer(adapter);
        if (message == nullptr) return nullptr;
        // Framing leaves some header fields unwritten and relies on their being zero, so a reused
        // buffer must be cleared.
        std::memset(message->Buffer, 0, MSG_CMD_BUFFER_SIZE);
    } else {
        uint8_t* buffer = nullptr;
        if (ALLOC_MEM(adapter, &buffer, total, kLongBufferTag) != STATUS_SUCCESS) return nullptr;
        void* record = nullptr;
        if (ALLOC_MEM(adapter, &record, sizeof(CmdMsg), kLongRecordTag) != STATUS_SUCCESS) {
            FreeMemoryWithMetaData(buffer, total);
            return nullptr;
        }
        std::memset(buffer, 0, total);
        // Raw pool memory needs its constructor run; the free path calls the destructor by hand to
        // match.
        message = new (record) CmdMsg{};
        message->Buffer = buffer;
        message->Capacity = total;
    }
    // A pooled record may still carry the values of its last use, so the fields are set again here
    // for both sources.
    message->InUse = 1;
    message->Class = 0;
    message->ExtendedId = 0;
    message->Option = 0;
    message->CallbackContext = nullptr;
    message->CallbackArgument = 0;
    message->Callback = nullptr;
    message->EventCallback = nullptr;
    message->QueueId = 0;
    message->Adapter = adapter;
    message->BufferLength = total;
    message->CommandRing = 0;
    message->Port = nullptr;
    message->SlotIndex = FW_CMD_NO_SLOT;
    message->SlotTicket = FW_CMD_NO_SLOT;
    message->QueryTag = 0xFF;
    message->Finished = 0;
    message->FinalStatus = STATUS_UNSUCCESSFUL;
    // The one reference belongs to the creator, or to the slot once a parked command is queued.
    // The command thread adds a second for the length of a send.
    message->References.store(1);
    return message;
}

// Gives up one reference; the last one out releases the memory. Null messages are accepted, so
// callers pass the result of FinishSlotLocked straight on, even when the slot owned nothing.
void ZqCmdFreeCmdMsg(AdapterContext* adapter, CmdMsg* message) {
    if (adapter == nullptr || message == nullptr || message->InUse == 0) return;
    // fetch_sub returns the count before the subtraction: with two holders the first call sees 2
    // and leaves, the second sees 1 and frees.
    if (message->References.fetch_sub(1) != 1) return;
    message->InUse = 0;
    if (message->BufferLength < MSG_CMD_BUFFER_SIZE) {
        ZqReturnMsgCmdBuffer(adapter, message);
        return;
    }
    FreeMemoryWithMetaData(message->Buffer, message->BufferLength);
    message->~CmdMsg();
    FreeMemoryWithMetaData(message, sizeof(CmdMsg));
}

uint16_t ZqCmdGetQueueId(uint8_t commandClass) {
    return commandClass == FW_CMD_CLASS_DOWNLOAD_DATA ? 0xC000 : 0x8000;
}

bool ZqCmdMsgIsUnified(const CmdMsg* message) {
    if (message == nullptr || message->Buffer == nullptr) return false;
    ByteReader reader({message->Buffer, message->BufferLength});
    return (reader.U8(kHdrOption) & kOptionUnifiedBit) != 0;
}

// ---------------------------------------------------------------- expected answers

uint16_t ZqCmdGetEventIDForFwCmdID(AdapterContext* adapter, uint8_t commandId) {
    // Some answers depend on who is listening: command 0x07 is answered with 0x24 by running
    // firmware and with 0x01 before that, and 0x13 has no answer until the firmware runs. A null
    // adapter counts as not running.
    const bool running = adapter != nullptr && adapter->FwRunningFlag.load() == 1;
    switch (commandId) {
        case 0x07:
            return running ? 0x24 : 0x01;
        case 0x13:
            return running ? 0x0C : FW_EVENT_NONE_LEGACY;
        case 0x01:
        case 0x02:
        case 0x05:
        case 0x80:
            return 0x01;
        case 0x10:
            return 0x04;
        case 0x1C:
            return 0x10;
        case 0x7C:
            return 0x7C;
        case 0x85:
            return 0x21;
        case 0x8A:
            return 0xEC;
        case 0xC0:
            return 0x05;
        case 0xCA:
            return 0x44;
        case 0xCD:
            return 0xCD;
        case 0xCE:
            return 0xCE;
        case 0xED:
            return 0xED;
        default:
            return FW_EVENT_NONE_LEGACY;
    }
}

// Asked for a legacy 0xED command with a non-zero extended id. FW_EXT_EVENT_NONE turns a request
// for an answer into a wait for the transmission alone; command 5 gets that result without the
// trace line of an unlisted id.
uint16_t ZqCmdGetExtEventIDForExtFwCmdID(uint8_t extendedId) {
    switch (extendedId) {
        case 1:
            return 1;
        case 4:
            return 4;
        case 7:
            return 0;
        case 30:
            return 53;
        case 60:
            return 60;
        case 79:
            return 77;
        case 168:
            return 168;
        case 189:
            return 154;
        case 190:
            return 155;
        case 5:
            return FW_EXT_EVENT_NONE;
        default:
            DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "extended command %u has no answer", extendedId);
            return FW_EXT_EVENT_NONE;
    }
}

// ---------------------------------------------------------------- slots

uint32_t ZqCmdStoreInfo(AdapterContext* adapter, CmdMsg* message, FwCmdCallbacks callbacks) {
    // The command's identity is read back from the framed buffer, so header and sequence must be
    // written before the claim. Class, wait option and query tag come from the message instead.
    ByteReader reader({message->Buffer, message->BufferLength});
    const bool unified = (reader.U8(kHdrOption) & kOptionUnifiedBit) != 0;
    const uint16_t commandId = unified ? reader.U16(kHdrQueueId) : reader.U8(kHdrCommandId);
    const uint8_t sequence = reader.U8(kHdrSequence);
    const uint8_t extendedId = reader.U8(kHdrExtendedId);
    // A buffer too short to hold the header fields is refused before any slot is touched.
    if (!reader.Ok()) return FW_CMD_NO_SLOT;

    uint16_t expected;
    uint16_t expectedExt = 0;
    if (unified) {
        expected = ZqCmdGetRspEventIDForUniCmdID(adapter, commandId, MsgBytes(message),
                                                 message->QueryTag);
    } else {
        expected = ZqCmdGetEventIDForFwCmdID(adapter, static_cast<uint8_t>(commandId));
        // Extended id 0 skips the lookup and leaves 0 as the extended event expected.
        if (commandId == 0xED && extendedId != 0) {
            expectedExt = ZqCmdGetExtEventIDForExtFwCmdID(extendedId);
        }
    }
    // Waiting for an answer no event can give would only end in a time-out
    // and a recovery; such a command waits for its transmission alone.
    // The boot ROM answers a register read with event 2 and the Bluetooth
    // patch query with event 6, which the table does not list.
    const bool romAnswered = !unified && adapter->FwRunningFlag.load() == 0 &&
                             (commandId == 3 || commandId == 0x11);
    // Example: legacy command 0xED with extended id 5 expects event 0xED but has no extended
    // answer, so it is not answerable, and WaitResponse stays 0 even if the sender asked for an
    // answer.
    const bool answerable =
        romAnswered || (expected != (unified ? FW_EVENT_NONE_UNIFIED : FW_EVENT_NONE_LEGACY) &&
                        !(expected == 0xED && expectedExt == FW_EXT_EVENT_NONE));
    // Must be asked before the spin lock is taken: the lock raises the IRQL to DISPATCH_LEVEL, and
    // every claim would then look parked.
    const bool parked = ClaimIsParked();

    FwCmdSlotTable& table = adapter->FwCmdSlotTable;
    NdisAcquireSpinLock(&table.Lock);
    // Checked again under the lock: a recovery sets the mark before it
    // clears the slots, so a claim that gets past this is cleared with them.
    if (CommandGateShut(adapter)) {
        NdisReleaseSpinLock(&table.Lock);
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "command 0x%x refused: recovery in progress",
                 commandId);
        return FW_CMD_NO_SLOT;
    }
    // The slot at the write index is the one candidate. If it is busy the claim is refused
    // although others may be free, because taking one out of turn would break the claim order that
    // sending and answer matching rely on.
    const uint32_t w = table.WriteIndex;
    FwCmdSlot& slot = table.Slots[w];
    if (slot.Busy.load() != 0) {
        // One bit per busy slot, for the log: slots 0 and 2 in use show as 0x00005.
        uint32_t mask = 0;
        for (uint32_t i = 0; i < FW_CMD_SLOT_COUNT; ++i) {
            if (table.Slots[i].Busy.load() != 0) mask |= 1u << i;
        }
        NdisReleaseSpinLock(&table.Lock);
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "command 0x%x refused: slot %u busy, in use 0x%05x",
                 commandId, w, mask);
        return FW_CMD_NO_SLOT;
    }
    table.WriteIndex = static_cast<uint8_t>((w + 1) % FW_CMD_SLOT_COUNT);
    ResetSlot(slot);
    // Kept to the 24 bits a ticket can carry. After 0xFFFFFF the count goes to 1 and skips 0,
    // which TicketMatchesLocked takes as fitting any use.
    slot.Generation = (slot.Generation + 1) & 0xFFFFFF;
    if (slot.Generation == 0) slot.Generation = 1;
    slot.Busy.store(1);
    slot.Unified = unified ? 1 : 0;
    slot.Port = message->Port;
    slot.CommandId = commandId;
    slot.ExpectedEvent = expected;
    slot.ExpectedExtEvent = expectedExt;
    slot.QueryTag = unified ? message->QueryTag : 0xFF;
    slot.Class = message->Class;
    slot.Sequence = sequence;
    // Bit 0 of the option asks for an answer; it is honoured just where one can come.
    slot.WaitResponse = ((message->Option & 1) != 0 && answerable) ? 1 : 0;
    slot.Callback = callbacks.Completion;
    slot.EventCallback = callbacks.OnEvent;
    // Without a callback this is the caller's buffer, filled by ZqCmdUpdateCmdMsgBufferFromEvent;
    // with one it is the callback's context and must not be written to.
    slot.ResponseBuffer = message->CallbackContext;
    slot.ResponseLength = message->CallbackArgument;
    slot.Msg = message;
    // Marks which firmware run the command was meant for, so that a waiter waking after a reset
    // does not ask for another recovery.
    message->RecoveryEpoch = adapter->RecoveryEpoch.load();
    slot.Parked = parked ? 1 : 0;
    slot.Queued = 1;
    // The gate let this claim through: during a recovery only its own thread
    // gets here.
    slot.ForRecovery = adapter->RecoveryInProgress.load() != 0 ? 1 : 0;
    slot.Status = parked ? STATUS_PENDING : STATUS_UNSUCCESSFUL;
    // For example, a non-key command outside closing and firmware start gets 4 seconds, or 4 + 10
    // = 14 if it waits for an answer. For an unparked slot the deadline stays 0, which
    // ZqCmdExpireParkedCmds skips.
    if (parked) {
        // Nobody waits for a parked command: the command thread ends it
        // when it has neither left nor been answered in the time a waiting
        // caller would have given it.
        slot.Deadline = os::Clock::SystemTime() + TxTimeout(adapter) +
                        (slot.WaitResponse != 0 ? ResponseTimeout(adapter, slot) : 0);
    }
    message->SlotIndex = w;
    message->SlotTicket = FwCmdSlotTicket(w, slot.Generation);
    // Ending the slot's previous use left both events set; without these resets the new waiter
    // would pass its waits at once. It is done under the lock, before the command thread can see
    // the slot.
    KeResetEvent(&table.TxDoneEvents[w]);
    KeResetEvent(&table.ResponseEvents[w]);
    NdisReleaseSpinLock(&table.Lock);
    return w;
}

NTSTATUS ZqCmdEventWait(AdapterContext* adapter, KEVENT* event, int64_t timeout100ns,
                        uint32_t recoveryEpoch) {
    if (adapter == nullptr || event == nullptr) return kStatusFailCheck;
    NTSTATUS status = WaitRelative(event, timeout100ns);
    // Any STATUS_TIMEOUT here starts the recovery request, so a wait whose expiry is harmless must
    // use WaitRelative instead.
    if (status == STATUS_TIMEOUT) FwCmdTimedOut(adapter, recoveryEpoch);
    return status;
}

namespace {

// Checks the command may go, claims its slot and wakes the command thread.
// STATUS_SUCCESS with the slot in *index, or why the command was refused.
NTSTATUS ClaimAndWake(AdapterContext* adapter, PortContext* port, CmdMsg* message,
                      FwCmdCallbacks callbacks, uint32_t* index) {
    if (adapter == nullptr || message == nullptr) return STATUS_UNSUCCESSFUL;
    // Refuses early, without the lock. The gate is asked again in ZqCmdStoreInfo, while the halt
    // byte, the flags and the signature are checked just here.
    if (CommandGateShut(adapter) || adapter->HaltByte.load() != 0 ||
        (adapter->AdapterFlags.load() & kAfRefuseMask) != 0 ||
        adapter->Signature != ADAPTER_SIGNATURE) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "command refused: adapter not accepting commands");
        return STATUS_UNSUCCESSFUL;
    }
    const bool hasCallback = callbacks.Completion != nullptr || callbacks.OnEvent != nullptr;
    if (ClaimIsParked() && !hasCallback && message->CallbackContext != nullptr) {
        // The call returns before the answer comes: a response buffer
        // would be written after its owner has gone.
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR,
                 "command refused: response buffer without a callback above PASSIVE_LEVEL");
        return STATUS_INVALID_PARAMETER;
    }
    // Set before the claim, because ZqCmdStoreInfo copies the port into the slot for a later
    // callback.
    message->Port = port;
    *index = ZqCmdStoreInfo(adapter, message, callbacks);
    // On a refusal the message was not taken: it still belongs to the caller, who frees it.
    if (*index == FW_CMD_NO_SLOT) return STATUS_UNSUCCESSFUL;
    // Above PASSIVE_LEVEL nobody waits: the slot now owns the message and the
    // thread sends it on its next pass, which this wakes.
    KeSetEvent(&adapter->FwCmdThread.WorkEvent);
    return STATUS_SUCCESS;
}

// The caller's wait for a command it queued at PASSIVE_LEVEL in slot
// `index`: its transmission, then its answer when it waits for one.
NTSTATUS WaitClaimed(AdapterContext* adapter, CmdMsg* message, uint32_t index) {
    // After each wait the message's Finished mark is read under the lock before the slot is looked
    // at again. Once the mark is set the slot may hold someone else's command, and the message is
    // the one place where the result can be found.
    FwCmdSlotTable& table = adapter->FwCmdSlotTable;
    FwCmdSlot& slot = table.Slots[index];
    KEVENT* wake = &adapter->FwCmdThread.WorkEvent;
    const int64_t txTimeout = TxTimeout(adapter);
    // A command waited for some time after it was queued may be over and its
    // slot already someone else's, whose claim reset the slot's events.
    NdisAcquireSpinLock(&table.Lock);
    const bool over = message->Finished != 0;
    NdisReleaseSpinLock(&table.Lock);
    NTSTATUS txStatus =
        over ? STATUS_SUCCESS : WaitRelative(&table.TxDoneEvents[index], -txTimeout);
    if (txStatus == STATUS_TIMEOUT) {
        NdisAcquireSpinLock(&table.Lock);
        // Separates a command still waiting to go out from one already posted to the ring. With a
        // 4-second limit the first is given up after 4 + 4 = 8 seconds, the second after 4.
        const bool neverLeft = !message->Finished && slot.Posted == 0 && slot.TxDone == 0;
        NdisReleaseSpinLock(&table.Lock);
        // A command the ring never took gets one more wait of the same length.
        if (neverLeft) {
            txStatus = ZqCmdEventWait(adapter, &table.TxDoneEvents[index], -txTimeout,
                                      message->RecoveryEpoch);
        } else {
            FwCmdTimedOut(adapter, message->RecoveryEpoch);
        }
    }

    NTSTATUS result;
    NdisAcquireSpinLock(&table.Lock);
    if (message->Finished) {
        result = message->FinalStatus;
        NdisReleaseSpinLock(&table.Lock);
        return result;
    }
    if (slot.WaitResponse != 0) {
        if (txStatus != STATUS_SUCCESS) {
            result = txStatus;
        } else if (slot.TxDone == 0) {
            result = STATUS_UNSUCCESSFUL;
        } else if (adapter->HaltByte.load() != 0) {
            result = STATUS_UNSUCCESSFUL;
        } else {
            // Read while the lock is still held: once it is dropped the slot may change hands, and
            // the log line below needs the answer for this command.
            const bool keyCommand = IsKeyCommand(slot);
            const int64_t rspTimeout = ResponseTimeout(adapter, slot);
            // The lock must go before the wait: a thread may not block at DISPATCH_LEVEL, and the
            // answer path needs the same lock to end the command.
            NdisReleaseSpinLock(&table.Lock);
            KeSetEvent(wake);
            NTSTATUS rspStatus =
                ZqCmdEventWait(adapter, &table.ResponseEvents[index], -rspTimeout,
                               message->RecoveryEpoch);
            NdisAcquireSpinLock(&table.Lock);
            if (message->Finished) {
                result = message->FinalStatus;
                NdisReleaseSpinLock(&table.Lock);
                return result;
            }
            // A good answer finishes the message and returns above, so a wait that ended normally
            // without that is still a failure.
            result = rspStatus != STATUS_SUCCESS ? rspStatus : STATUS_UNSUCCESSFUL;
            if (rspStatus == STATUS_TIMEOUT && keyCommand) {
                DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR,
                         "key command: no key-done answer, key not taken as installed");
            }
        }
    } else if (slot.TxDone != 0) {
        result = slot.Status;
        if (result == STATUS_SUCCESS) result = STATUS_UNSUCCESSFUL;  // success always finishes
    } else {
        result = txStatus != STATUS_SUCCESS ? txStatus : STATUS_UNSUCCESSFUL;
    }
    // The waiter ends its own slot here. An answer arriving later finds it free and no longer
    // writes to the caller's response buffer. The result is ignored because a slot that is not
    // parked gives no message back.
    FinishSlotLocked(table, index, result);
    NdisReleaseSpinLock(&table.Lock);
    return result;
}

}  // namespace

// STATUS_PENDING means the message now belongs to the slot and the command thread frees it; with
// any other status the caller still owns it and must free it.
NTSTATUS ZqCmdEnqueueFWCmd(AdapterContext* adapter, PortContext* port, CmdMsg* message,
                           FwCmdCallbacks callbacks) {
    uint32_t index = FW_CMD_NO_SLOT;
    const NTSTATUS claimed = ClaimAndWake(adapter, port, message, callbacks, &index);
    if (claimed != STATUS_SUCCESS) return claimed;
    // Gives the same reply as inside the claim, since the IRQL and the no-wait mark both belong to
    // the calling thread.
    if (ClaimIsParked()) return STATUS_PENDING;
    return WaitClaimed(adapter, message, index);
}

// The earlier value is saved so that scopes can nest: closing an inner one restores true and the
// outer one stays in force.
ZqCmdNoWaitScope::ZqCmdNoWaitScope() : previous_(tNoWaitScope) { tNoWaitScope = true; }

ZqCmdNoWaitScope::~ZqCmdNoWaitScope() { tNoWaitScope = previous_; }

// Queues the command and returns before it has left, so that a caller can have several under way
// and wait for them later. On STATUS_PENDING the handle holds the message until ZqCmdWaitInFlight;
// on any other status it stays with the caller.
NTSTATUS ZqCmdEnqueueFWCmdInFlight(AdapterContext* adapter, PortContext* port, CmdMsg* message,
                                   FwCmdInFlight* inFlight) {
    if (inFlight == nullptr || KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_INVALID_PARAMETER;
    uint32_t index = FW_CMD_NO_SLOT;
    const NTSTATUS claimed = ClaimAndWake(adapter, port, message, {}, &index);
    if (claimed != STATUS_SUCCESS) return claimed;
    inFlight->Adapter = adapter;
    inFlight->Msg = message;
    inFlight->Index = index;
    return STATUS_PENDING;
}

NTSTATUS ZqCmdWaitInFlight(FwCmdInFlight* inFlight) {
    if (inFlight == nullptr) return STATUS_UNSUCCESSFUL;
    // No message means the command was already over or was never in flight; the stored status is
    // returned, so a second call gives the same result as the first.
    if (inFlight->Msg == nullptr) return inFlight->Status;
    CmdMsg* message = inFlight->Msg;
    AdapterContext* adapter = inFlight->Adapter;
    inFlight->Status = WaitClaimed(adapter, message, inFlight->Index);
    inFlight->Msg = nullptr;
    inFlight->Index = FW_CMD_NO_SLOT;
    // Frees the message the handle held, and does so after the wait, which reads the result from
    // it.
    ZqCmdFreeCmdMsg(adapter, message);
    return inFlight->Status;
}

NTSTATUS ZqCmdDequeueFWCmd(AdapterContext* adapter) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    // Commands still queued at removal are left in their slots here; they end through a flush, a
    // table reset, their deadline or their waiter's time-out.
    if ((adapter->AdapterFlags.load() & AF_SURPRISE_REMOVED) != 0) return STATUS_UNSUCCESSFUL;
    FwCmdSlotTable& table = adapter->FwCmdSlotTable;
    // The caller gets the status of the last send alone, and success when nothing was sent; each
    // command's own result goes to its slot.
    NTSTATUS last = STATUS_SUCCESS;
    NdisAcquireSpinLock(&table.Lock);
    // Each round sends the oldest queued command: the first one found from
    // the read index, which then moves past it. The search restarts from
    // there, so commands queued while the lock was dropped for a send leave
    // in this pass too, and in the order they were claimed. The whole ring
    // is searched so that a full ring (write index back at the read index)
    // is sent too.
    for (;;) {
        uint32_t i = FW_CMD_NO_SLOT;
        for (uint32_t k = 0; k < FW_CMD_SLOT_COUNT; ++k) {
            const uint32_t candidate = (table.ReadIndex + k) % FW_CMD_SLOT_COUNT;
            const FwCmdSlot& slot = table.Slots[candidate];
            // A command that was sent but is still unanswered stays busy with Queued cleared, so
            // the search passes over it.
            if (slot.Busy.load() != 0 && slot.Queued != 0 && slot.Msg != nullptr) {
                i = candidate;
                break;
            }
        }
        if (i == FW_CMD_NO_SLOT) break;
        FwCmdSlot& slot = table.Slots[i];
        CmdMsg* message = slot.Msg;
        // Cleared before the lock is dropped, so that no later round sends the same command twice.
        slot.Queued = 0;
        table.ReadIndex = static_cast<uint8_t>((i + 1) % FW_CMD_SLOT_COUNT);
        const bool outsideRecovery = slot.ForRecovery == 0;
        if (outsideRecovery && adapter->RecoveryInProgress.load() != 0) {
            // Claimed before a recovery shut the gate: framed for a firmware
            // that the reset stops, it would reach the boot ROM instead.
            DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "command 0x%x in slot %u: recovery, not sent",
                     slot.CommandId, i);
            CmdMsg* owned = FinishSlotLocked(table, i, STATUS_CANCELLED);
            NdisReleaseSpinLock(&table.Lock);
            ZqCmdFreeCmdMsg(adapter, owned);
            NdisAcquireSpinLock(&table.Lock);
            continue;
        }
        // The first such send resets the drained event and the last to end sets it again. Check,
        // count and reset share one hold of the lock, which is what ZqCmdWaitSendsOutsideRecovery
        // relies on.
        if (outsideRecovery && table.SendsOutsideRecovery++ == 0) KeResetEvent(&table.SendsDrained);
        // The waiter may time out and free its message while the bus send is still reading it;
        // this reference keeps the memory until the send has returned.
        message->References.fetch_add(1);
        const bool parked = slot.Parked != 0;
        // The send runs unlocked, so that ZqCmdMarkSlotPosted and the transmit-done path can take
        // the lock while it is under way.
        NdisReleaseSpinLock(&table.Lock);

        NTSTATUS status = gFwCmdBusSend != nullptr ? gFwCmdBusSend(adapter, message)
                                                   : STATUS_NOT_SUPPORTED;
        last = status;
        CmdMsg* owned = nullptr;
        NdisAcquireSpinLock(&table.Lock);
        if (outsideRecovery && --table.SendsOutsideRecovery == 0) KeSetEvent(&table.SendsDrained);
        // During the send the command may have ended and its slot been claimed again. The
        // reference held here keeps the message's address from being reused, so an equal pointer
        // means the same command.
        if (slot.Msg == message) {
            if (status != STATUS_SUCCESS) {
                DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "command 0x%x: bus send failed 0x%08x",
                         slot.CommandId, static_cast<uint32_t>(status));
                if (parked && (slot.Callback != nullptr || slot.EventCallback != nullptr)) {
                    DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "command 0x%x: callback dropped",
                             slot.CommandId);
                }
                owned = FinishSlotLocked(table, i, status);
            } else if (parked) {
                // Nobody frees a queued message but the thread: its slot
                // waits for the answer without it.
                slot.Msg = nullptr;
                owned = message;
            }
        }
        NdisReleaseSpinLock(&table.Lock);
        // Drops the slot's reference if the slot gave its message up; the next call drops the one
        // taken for the send. For a parked command the second of the two releases the memory.
        ZqCmdFreeCmdMsg(adapter, owned);
        ZqCmdFreeCmdMsg(adapter, message);
        NdisAcquireSpinLock(&table.Lock);
    }
    NdisReleaseSpinLock(&table.Lock);
    return last;
}

// Stands in for the waiter that parked commands lack. Returns the time until the nearest remaining
// deadline, or 0 when none is left; with 3 and 9 seconds to go it returns 3 seconds.
int64_t ZqCmdExpireParkedCmds(AdapterContext* adapter) {
    if (adapter == nullptr) return 0;
    FwCmdSlotTable& table = adapter->FwCmdSlotTable;
    CmdMsg* owned[FW_CMD_SLOT_COUNT] = {};
    bool expired = false;
    int64_t next = 0;
    const int64_t now = os::Clock::SystemTime();
    NdisAcquireSpinLock(&table.Lock);
    for (uint32_t i = 0; i < FW_CMD_SLOT_COUNT; ++i) {
        FwCmdSlot& slot = table.Slots[i];
        if (slot.Busy.load() == 0 || slot.Parked == 0 || slot.Deadline == 0) continue;
        if (slot.Deadline <= now) {
            DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "command 0x%x in slot %u: no answer, timed out",
                     slot.CommandId, i);
            // Only a command meant for the running firmware counts.
            if (slot.Msg == nullptr || slot.Msg->RecoveryEpoch == adapter->RecoveryEpoch.load()) {
                // Just noted here: the time-out handling dumps registers and queues work, so it
                // runs once after the loop, with the lock dropped, however many commands expired.
                expired = true;
            }
            owned[i] = FinishSlotLocked(table, i, STATUS_TIMEOUT);
        } else if (next == 0 || slot.Deadline - now < next) {
            next = slot.Deadline - now;
        }
    }
    NdisReleaseSpinLock(&table.Lock);
    for (CmdMsg* message : owned) ZqCmdFreeCmdMsg(adapter, message);
    // The loop has already left out commands known to be from an earlier epoch, so the current
    // epoch is passed and the stale check lets this one through.
    if (expired) FwCmdTimedOut(adapter, adapter->RecoveryEpoch.load());
    return next;
}

// Must run before the command's transmit-done or answer is handled: ZqCmdEventCompleteWaitingFwCmd
// ignores a good report for a slot that is not marked posted, and the waiter would then run into
// its time-out.
void ZqCmdMarkSlotPosted(AdapterContext* adapter, uint32_t slotTicket) {
    const uint32_t slotIndex = FwCmdTicketIndex(slotTicket);
    if (adapter == nullptr || slotIndex >= FW_CMD_SLOT_COUNT) return;
    FwCmdSlotTable& table = adapter->FwCmdSlotTable;
    NdisAcquireSpinLock(&table.Lock);
    FwCmdSlot& slot = table.Slots[slotIndex];
    // The ticket check keeps a late call for an ended command from marking the slot's next user as
    // sent.
    if (slot.Busy.load() != 0 && TicketMatchesLocked(slot, slotTicket)) slot.Posted = 1;
    NdisReleaseSpinLock(&table.Lock);
}

// Takes two kinds of report. Types below the transmit-done value are events, matched to a slot by
// id and sequence; the others name their slot through the ticket. A waiting command thus normally
// passes here twice, first for its transmission and then for its answer.
uint32_t ZqCmdEventCompleteWaitingFwCmd(AdapterContext* adapter, uint32_t type,
                                        std::span<const uint8_t> event, uint32_t slotTicket,
                                        NTSTATUS status, bool unified) {
    if (adapter == nullptr) return FW_CMD_NO_SLOT;
    const uint32_t slotIndex =
        slotTicket == FW_CMD_NO_SLOT ? FW_CMD_NO_SLOT : FwCmdTicketIndex(slotTicket);
    const uint32_t txDone = unified ? FW_TX_DONE_UNIFIED : FW_TX_DONE_LEGACY;
    // A transmit-done without a ticket names no command, so there is nothing to end.
    if (slotIndex == FW_CMD_NO_SLOT && type == txDone) return slotIndex;
    // The firmware log never answers a command.
    if ((!unified && type == 0x27) || (unified && type == 4)) return slotIndex;
    const bool isEvent = type < txDone;

    FwCmdSlotTable& table = adapter->FwCmdSlotTable;
    DeferredPost post;
    CmdMsg* owned = nullptr;
    NdisAcquireSpinLock(&table.Lock);
    const uint32_t index =
        isEvent ? FindAnsweredSlotLocked(table, type, event, unified) : slotIndex;
    if (index >= FW_CMD_SLOT_COUNT) {
        NdisReleaseSpinLock(&table.Lock);
        return FW_CMD_NO_SLOT;
    }
    FwCmdSlot& slot = table.Slots[index];
    // The command ended earlier, for instance by an answer that overtook its own transmit-done or
    // by a waiter that gave up.
    if (slot.Busy.load() == 0) {
        NdisReleaseSpinLock(&table.Lock);
        return index;
    }
    if (!isEvent && !TicketMatchesLocked(slot, slotTicket)) {
        NdisReleaseSpinLock(&table.Lock);
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "transmit-done of an earlier use of slot %u ignored",
                 index);
        return FW_CMD_NO_SLOT;
    }
    if (slot.Posted != 0) {
        if (isEvent) {
            // Only an answer a waiting slot expects says the command left.
            if (slot.WaitResponse != 0 && slot.ResponseSeen == 0) {
                // The answer may arrive before the transmit-done. It then counts as both, and
                // ending the slot sets both events, so a caller still in its first wait wakes as
                // well.
                slot.TxDone = 1;
                slot.ResponseSeen = 1;
                // Copied while the lock is held: after FinishSlotLocked and the unlock, the
                // callback fields may already be another command's.
                PrepareDeferredLocked(slot, event, &post);
                owned = FinishSlotLocked(table, index, status);
            }
        } else {
            slot.Status = status;
            if (slot.TxDone == 0) {
                slot.TxDone = 1;
                // Lets the waiter move on from its transmission wait to its response wait.
                KeSetEvent(&table.TxDoneEvents[index]);
            }
            // A failed transmission ends the command at once; a good one
            // ends it unless it still waits for its answer.
            if (status != STATUS_SUCCESS || slot.WaitResponse == 0) {
                owned = FinishSlotLocked(table, index, status);
            }
        }
    } else if (status != STATUS_SUCCESS) {
        // A failure ends even a command not yet marked posted, since the send itself may report
        // it; a good report for such a slot is ignored.
        owned = FinishSlotLocked(table, index, status);
    }
    NdisReleaseSpinLock(&table.Lock);
    // Freeing and posting wait until the lock is dropped, and both do nothing when the report
    // ended no parked command or had no callback.
    ZqCmdFreeCmdMsg(adapter, owned);
    PostDeferred(adapter, post);
    return index;
}

// Copies an answer into the buffer of a waiting caller. It has to run before the same event ends
// the slot, because an ended slot is no longer busy and is skipped.
void ZqCmdUpdateCmdMsgBufferFromEvent(AdapterContext* adapter, std::span<const uint8_t> header,
                                      bool unified, std::span<const uint8_t> payload) {
    if (adapter == nullptr) return;
    ByteReader reader(header);
    const uint8_t id = reader.U8(4);
    const uint8_t sequence = reader.U8(5);
    const uint8_t extEvent = reader.U8(8);
    if (!reader.Ok() || id >= (unified ? FW_EVENT_NONE_UNIFIED : FW_TX_DONE_LEGACY)) return;
    FwCmdSlotTable& table = adapter->FwCmdSlotTable;
    NdisAcquireSpinLock(&table.Lock);
    for (FwCmdSlot& slot : table) {
        // Slots with a callback are skipped because their ResponseBuffer is an opaque context.
        // Unlike the search for the answered slot, this requires an equal sequence even when the
        // event carries 0.
        if (slot.Busy.load() == 0 || (slot.Unified != 0) != unified || slot.ExpectedEvent != id ||
            slot.Sequence != sequence || slot.Callback != nullptr ||
            slot.EventCallback != nullptr) {
            continue;
        }
        if (!unified && id == 0xED && slot.ExpectedExtEvent != extEvent) continue;
        // The length must be exact: an 8-byte answer for a 12-byte buffer is logged and the buffer
        // left as it was, so a caller can't rely on part of an answer.
        if (slot.ResponseBuffer != nullptr && slot.ResponseLength == payload.size()) {
            // Done under the lock: a waiter that gives up must take the same lock to end its slot
            // before it returns, so its buffer still exists during the copy.
            std::memcpy(slot.ResponseBuffer, payload.data(), payload.size());
        } else if (slot.ResponseBuffer != nullptr) {
            DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "answer 0x%02x: %zu bytes for a %u-byte buffer", id,
                     payload.size(), slot.ResponseLength);
        }
        break;
    }
    NdisReleaseSpinLock(&table.Lock);
}

// Runs the callback recorded by PrepareDeferredLocked, away from the path that handled the event.
// The record is copied out first, as the payload need not be aligned for it.
void ZqCmdRunDeferredCallback(AdapterContext* adapter, const uint8_t* payload, uint32_t length) {
    if (adapter == nullptr || payload == nullptr || length < sizeof(DeferredCallbackRecord)) return;
    DeferredCallbackRecord record;
    std::memcpy(&record, payload, sizeof(record));
    // Refuses a record that claims more event bytes than follow it; the subtraction can't wrap
    // because the length was checked above.
    if (record.EventLength > length - sizeof(record)) return;
    if (record.Completion != nullptr) {
        record.Completion(record.Context, record.Argument);
    } else if (record.OnEvent != nullptr) {
        // The span points into the payload, so a callback that needs the bytes after it returns
        // must copy them.
        record.OnEvent(adapter, record.Context, record.Argument,
                       {payload + sizeof(record), record.EventLength});
    }
    DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "completion callback of command 0x%x ran", record.CommandId);
}

// Cancels whatever is in the ring and starts it again from slot 0. Generations are kept, so a
// transmit-done from before the reset does not match a slot claimed after it.
void ZqCmdInitFwCmdSlots(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    FwCmdSlotTable& table = adapter->FwCmdSlotTable;
    CmdMsg* owned[FW_CMD_SLOT_COUNT] = {};
    NdisAcquireSpinLock(&table.Lock);
    for (uint32_t i = 0; i < FW_CMD_SLOT_COUNT; ++i) {
        // Ending comes before the reset: ResetSlot clears the message pointer, and the waiter
        // would then not be told and a parked message would leak.
        if (table.Slots[i].Busy.load() != 0) owned[i] = FinishSlotLocked(table, i, STATUS_CANCELLED);
        ResetSlot(table.Slots[i]);
        table.Slots[i].CommandId = 0xFD;
        table.Slots[i].ExpectedEvent = FW_EVENT_NONE_LEGACY;
    }
    table.WriteIndex = 0;
    table.ReadIndex = 0;
    NdisReleaseSpinLock(&table.Lock);
    for (CmdMsg* message : owned) ZqCmdFreeCmdMsg(adapter, message);
}

bool ZqCmdWaitSendsOutsideRecovery(AdapterContext* adapter) {
    if (adapter == nullptr) return true;
    FwCmdSlotTable& table = adapter->FwCmdSlotTable;
    // The command thread checks the recovery mark and counts its send under
    // the lock: once the lock has been taken after the mark was set, every
    // send that missed the mark is counted, and no more are started.
    NdisAcquireSpinLock(&table.Lock);
    const bool drained = table.SendsOutsideRecovery == 0;
    NdisReleaseSpinLock(&table.Lock);
    if (drained) return true;
    // Reached with a send still running. False tells the caller that the send may yet touch the
    // bus, so the reset can't count on the bus being quiet.
    if (WaitRelative(&table.SendsDrained, -kSendDrainLimit) == STATUS_SUCCESS) return true;
    DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "a command send outside the recovery never ended");
    return false;
}

// Cancels the commands but, unlike ZqCmdInitFwCmdSlots, leaves both ring indexes where they are.
// Messages are collected under the lock and freed after it.
void ZqCmdQueueFlushCheck(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    FwCmdSlotTable& table = adapter->FwCmdSlotTable;
    CmdMsg* owned[FW_CMD_SLOT_COUNT] = {};
    NdisAcquireSpinLock(&table.Lock);
    for (uint32_t i = 0; i < FW_CMD_SLOT_COUNT; ++i) {
        if (table.Slots[i].Busy.load() == 0) continue;
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "flush: command 0x%x in slot %u cancelled",
                 table.Slots[i].CommandId, i);
        owned[i] = FinishSlotLocked(table, i, STATUS_CANCELLED);
    }
    NdisReleaseSpinLock(&table.Lock);
    for (CmdMsg* message : owned) ZqCmdFreeCmdMsg(adapter, message);
}

// True means at least one slot is still busy; an idle ring and a null adapter both give false.
bool ZqCmdQueueValidCheck(AdapterContext* adapter) {
    if (adapter == nullptr) return false;
    FwCmdSlotTable& table = adapter->FwCmdSlotTable;
    NdisAcquireSpinLock(&table.Lock);
    bool busy = false;
    for (FwCmdSlot& slot : table) busy = busy || slot.Busy.load() != 0;
    NdisReleaseSpinLock(&table.Lock);
    return busy;
}

// ---------------------------------------------------------------- legacy framing

namespace {

// Frames one legacy command: running form on the first generation once its
// firmware runs, download form otherwise (class 0xEE data goes to the
// download ring without a sequence).
NTSTATUS FrameLegacyCommand(PortContext* port, bool newerGeneration, uint8_t commandId,
                            uint8_t commandClass, uint8_t extendedId, uint8_t setQuery,
                            uint8_t option, std::span<const uint8_t> payload,
                            FwCmdCallbacks callbacks, void* callbackContext,
                            uint32_t callbackArgument, FwCmdInFlight* inFlight = nullptr) {
    if (port == nullptr || port->Adapter == nullptr) return STATUS_UNSUCCESSFUL;
    AdapterContext* adapter = port->Adapter;
    const uint32_t total = CMD_LEGACY_HEADER_LENGTH + static_cast<uint32_t>(payload.size());
    // The total has to fit the 16-bit length of the first descriptor word.
    if (total > kDw0Length) return STATUS_INVALID_PARAMETER;
    CmdMsg* message = ZqCmdAllocCmdMsg(adapter, total);
    if (message == nullptr) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "%s: no message for command 0x%02x",
                 newerGeneration ? "ZqCmdSendSetQueryCmdAdv" : "ZqCmdRequestVarna2x", commandId);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    message->Class = commandClass;
    message->ExtendedId = extendedId;
    message->QueueId = ZqCmdGetQueueId(commandClass);
    message->Option = option;
    message->Callback = callbacks.Completion;
    message->EventCallback = callbacks.OnEvent;
    message->CallbackContext = callbackContext;
    message->CallbackArgument = callbackArgument;
    message->Port = port;
    // Commands go to the command ring by default; download data switches this to 0 further down.
    message->CommandRing = 1;

    // The newer generation gets the download form here whatever its firmware flag says, since its
    // running firmware is addressed through the unified helper.
    const bool running = !newerGeneration && adapter->FwRunningFlag.load() == 1;
    ByteWriter writer(MsgBytes(message));
    uint32_t dw0 = total | kDw0Always | (newerGeneration ? kDw0NewerGeneration : 0);
    if (commandId == 0 && !running) dw0 |= kDw0CommandIdZero;
    writer.U32(0, dw0);
    writer.U32(4, newerGeneration ? kDw1NewerGeneration : kDw1FirstGeneration);
    // Counts the command header and the payload but not the descriptor in front, unlike the total
    // in the first word.
    writer.U16(kHdrLength, static_cast<uint16_t>(payload.size() + sizeof(CmdMsgHeader)));
    writer.U8(kHdrPacketType, kCmdPacketType);
    if (running) {
        writer.U16(kHdrQueueId, commandClass == FW_CMD_CLASS_NORMAL ? 0x8000 : 0);
        writer.U8(kHdrCommandId, commandId);
        writer.U8(kHdrSetQuery, setQuery);
        // ZqCmdStoreInfo reads this token back from the buffer, and FindAnsweredSlotLocked
        // compares it with the one in the answer, so it must be written before the command is
        // queued.
        writer.U8(kHdrSequence, NextSeqToken(adapter, SEQ_TOKEN_FW_CMD, true));
        if (commandClass == FW_CMD_CLASS_NORMAL) writer.U8(kHdrExtendedId, extendedId);
    } else if (commandClass == FW_CMD_CLASS_DOWNLOAD_DATA) {
        // Id 0 has no entry in the answer table, so a download block waits for its transmission
        // alone, whatever its option asks, and needs no sequence.
        writer.U8(kHdrCommandId, 0);
        message->CommandRing = 0;
    } else {
        writer.U8(kHdrCommandId, commandId);
        writer.U8(kHdrSequence, NextSeqToken(adapter, SEQ_TOKEN_FW_CMD, true));
    }
    writer.Bytes(CMD_LEGACY_HEADER_LENGTH, payload);

    // Above PASSIVE_LEVEL the handle is passed over and the command is parked like any other,
    // which leaves the handle without a message.
    if (inFlight != nullptr && KeGetCurrentIrql() == PASSIVE_LEVEL) {
        const NTSTATUS status = ZqCmdEnqueueFWCmdInFlight(adapter, port, message, inFlight);
        // STATUS_PENDING leaves the message with the handle; otherwise it was not queued and is
        // freed here.
        if (status != STATUS_PENDING) ZqCmdFreeCmdMsg(adapter, message);
        return status;
    }
    NTSTATUS status = ZqCmdEnqueueFWCmd(adapter, port, message, callbacks);
    if (status != STATUS_PENDING) ZqCmdFreeCmdMsg(adapter, message);
    return status;
}

NTSTATUS SendSetQuery(PortContext* port, uint8_t commandId, uint8_t commandClass,
                      uint8_t extendedId, uint8_t setQuery, uint8_t option, const uint8_t* payload,
                      uint16_t payloadLength, FwCmdCallbacks callbacks, void* callbackContext,
                      uint32_t callbackArgument, FwCmdInFlight* inFlight = nullptr) {
    if (port == nullptr || port->Adapter == nullptr) return STATUS_UNSUCCESSFUL;
    AdapterContext* adapter = port->Adapter;
    // The time-out mark refuses even the recovery's own thread, which the gate alone would let
    // through, so it must be cleared before the recovery sends commands this way.
    if (CommandGateShut(adapter) || adapter->CmdTimedOut.load() != 0) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "command 0x%02x refused: recovery pending", commandId);
        return STATUS_UNSUCCESSFUL;
    }
    // A null payload is fine with length 0: the command then consists of its header alone.
    if (payload == nullptr && payloadLength != 0) return STATUS_INVALID_PARAMETER;
    std::span<const uint8_t> bytes;
    if (payload != nullptr) bytes = {payload, payloadLength};
    // The framing follows from chip and state: first generation always legacy, other chips the
    // unified helper once their firmware runs, and before that the newer download form if the
    // device is a Kestrel one.
    if (ZqCmdIsFirstGenerationChip(adapter->PciDeviceId)) {
        return FrameLegacyCommand(port, false, commandId, commandClass, extendedId, setQuery,
                                  option, bytes, callbacks, callbackContext, callbackArgument,
                                  inFlight);
    }
    if (adapter->FwRunningFlag.load() == 1) {
        // The in-flight handle is not passed on this path, so it stays empty and the caller takes
        // the returned status as the result.
        return ZqCmdSendSetQueryCmdHelper(port, commandId, commandClass, extendedId, setQuery,
                                          option, bytes, callbacks, callbackContext,
                                          callbackArgument);
    }
    if (!IsKestrelDeviceId(adapter->PciDeviceId)) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "device 0x%04x has no command format",
                 adapter->PciDeviceId);
        return STATUS_NOT_SUPPORTED;
    }
    return FrameLegacyCommand(port, true, commandId, commandClass, extendedId, setQuery, option,
                              bytes, callbacks, callbackContext, callbackArgument, inFlight);
}

}  // namespace

NTSTATUS ZqCmdSendSetQueryRequest(PortContext* port, uint8_t commandId, uint8_t commandClass,
                                  uint8_t extendedId, uint8_t setQuery, uint8_t option,
                                  const uint8_t* payload, uint16_t payloadLength,
                                  FwCmdCallback callback, void* callbackContext,
                                  uint32_t callbackArgument) {
    if (const ZqCmdSendSetQueryRequestFn hook = gZqCmdSendSetQueryRequest.load(); hook != nullptr) {
        return hook(port, commandId, commandClass, extendedId, setQuery,
                                         option, payload, payloadLength, callback,
                                         callbackContext, callbackArgument);
    }
    return SendSetQuery(port, commandId, commandClass, extendedId, setQuery, option, payload,
                        payloadLength, {callback, nullptr}, callbackContext, callbackArgument);
}

// Whatever is returned, the handle is left usable: it holds either the running command or the
// final status, and ZqCmdWaitInFlight gives the result in both cases. It is cleared first, so it
// must not still hold a command.
NTSTATUS ZqCmdSendSetQueryRequestInFlight(PortContext* port, uint8_t commandId,
                                          uint8_t commandClass, uint8_t extendedId,
                                          uint8_t setQuery, uint8_t option,
                                          const uint8_t* payload, uint16_t payloadLength,
                                          FwCmdInFlight* inFlight) {
    if (inFlight == nullptr) return STATUS_INVALID_PARAMETER;
    *inFlight = FwCmdInFlight{};
    NTSTATUS status;
    if (const ZqCmdSendSetQueryRequestFn hook = gZqCmdSendSetQueryRequest.load(); hook != nullptr) {
        status = hook(port, commandId, commandClass, extendedId, setQuery,
                                           option, payload, payloadLength, nullptr, nullptr, 0);
    } else {
        status = SendSetQuery(port, commandId, commandClass, extendedId, setQuery, option, payload,
                              payloadLength, {}, nullptr, 0, inFlight);
        // The one path that leaves with a command under way; the status is filled in later by
        // ZqCmdWaitInFlight.
        if (status == STATUS_PENDING && inFlight->Msg != nullptr) return status;
    }
    inFlight->Status = status;
    return status;
}

// Like ZqCmdSendSetQueryRequest, but the callback also receives the bytes of the answering event,
// or none if they were too long to hand on.
NTSTATUS ZqCmdSendSetQueryRequestEvent(PortContext* port, uint8_t commandId,
                                       uint8_t commandClass, uint8_t extendedId,
                                       uint8_t setQuery, uint8_t option, const uint8_t* payload,
                                       uint16_t payloadLength, FwCmdEventCallback callback,
                                       void* callbackContext, uint32_t callbackArgument) {
    return SendSetQuery(port, commandId, commandClass, extendedId, setQuery, option, payload,
                        payloadLength, {nullptr, callback}, callbackContext, callbackArgument);
}

// Frames directly, without the chip choice and the time-out mark check of SendSetQuery; the
// recovery gate still applies when the slot is claimed.
NTSTATUS ZqCmdRequestVarna2x(PortContext* port, uint8_t commandId, uint8_t commandClass,
                             uint8_t extendedId, uint8_t setQuery, uint8_t option,
                             std::span<const uint8_t> payload, FwCmdCallbacks callbacks,
                             void* callbackContext, uint32_t callbackArgument) {
    return FrameLegacyCommand(port, false, commandId, commandClass, extendedId, setQuery, option,
                              payload, callbacks, callbackContext, callbackArgument);
}

NTSTATUS ZqCmdSendSetQueryCmdAdv(PortContext* port, uint8_t commandId, uint8_t commandClass,
                                 uint8_t extendedId, uint8_t setQuery, uint8_t option,
                                 std::span<const uint8_t> payload, FwCmdCallbacks callbacks,
                                 void* callbackContext, uint32_t callbackArgument) {
    if (port == nullptr || port->Adapter == nullptr) return STATUS_UNSUCCESSFUL;
    // This form is framed for Kestrel devices alone. As in ZqCmdRequestVarna2x, the time-out mark
    // is not looked at.
    if (!IsKestrelDeviceId(port->Adapter->PciDeviceId)) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "device 0x%04x has no command format",
                 port->Adapter->PciDeviceId);
        return STATUS_NOT_SUPPORTED;
    }
    return FrameLegacyCommand(port, true, commandId, commandClass, extendedId, setQuery, option,
                              payload, callbacks, callbackContext, callbackArgument);
}

// ---------------------------------------------------------------- text commands

namespace {

constexpr uint8_t kChipConfigCommand = 0xCA;
// Keeps the last byte of the text free, so the zero-filled record always ends in a terminator.
constexpr size_t kChipConfigTextMax = sizeof(ChipConfigRecord::Text) - 1;

// Expects a record whose text ends in a zero, since the trace line prints it as a string; both
// callers build it in a zeroed array.
NTSTATUS SendChipConfigBytes(AdapterContext* adapter,
                             const uint8_t (&bytes)[sizeof(ChipConfigRecord)]) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    NTSTATUS status = ZqCmdSendSetQueryRequest(adapter->Ports[0], kChipConfigCommand,
                                               FW_CMD_CLASS_NORMAL, 0, FW_CMD_SET,
                                               FW_CMD_OPTION_NO_WAIT, bytes, sizeof(bytes),
                                               nullptr, nullptr, 0);
    DBGPRINT(DBG_PRIVATE, DBG_LVL_TRACE, "chip config \"%s\": 0x%08x",
             reinterpret_cast<const char*>(bytes + offsetof(ChipConfigRecord, Text)),
             static_cast<uint32_t>(status));
    return status;
}

// Sends one text line; textLength is the record's length field, which some
// lines fill with less than the line's length.
NTSTATUS SendChipConfigLine(AdapterContext* adapter, const char* line, uint16_t textLength) {
    uint8_t bytes[sizeof(ChipConfigRecord)] = {};
    ByteWriter writer(bytes);
    // A line longer than the field is cut to fit and keeps its terminator.
    const size_t length = std::min(std::strlen(line), kChipConfigTextMax);
    writer.U16(offsetof(ChipConfigRecord, TextLength), textLength);
    writer.Bytes(offsetof(ChipConfigRecord, Text),
                 {reinterpret_cast<const uint8_t*>(line), length});
    return SendChipConfigBytes(adapter, bytes);
}

NTSTATUS SendNamedValue(AdapterContext* adapter, const char* name, int value) {
    char line[sizeof(ChipConfigRecord::Text)];
    std::snprintf(line, sizeof(line), "%s %d", name, value);
    // Counts the space and one character of the value. "mira 1" gives 4 + 2 = 6, its full length,
    // while "EdccaAntGain 12" gives 14 for a line of 15; the whole text is in the record either
    // way.
    return SendChipConfigLine(adapter, line, static_cast<uint16_t>(std::strlen(name) + 2));
}

// The multi-channel lines count five characters after the name.
NTSTATUS SendMccValue(AdapterContext* adapter, const char* name, uint32_t value) {
    char line[sizeof(ChipConfigRecord::Text)];
    std::snprintf(line, sizeof(line), "%s %u", name, value);
    // The space and four digits make five: "MccStaQuotaTimeInUs 8000" gives 19 + 5 = 24, its exact
    // length, and with 20000 the field stays 24 for a line of 25.
    return SendChipConfigLine(adapter, line, static_cast<uint16_t>(std::strlen(name) + 5));
}

NTSTATUS SendFormattedLine(AdapterContext* adapter, const char* line) {
    return SendChipConfigLine(adapter, line, static_cast<uint16_t>(std::strlen(line)));
}

// Reads the byte as signed and flips the sign: 0xF6 is -10 and becomes 10, 5 becomes -5. The
// arithmetic is done in int, so 0x80 gives 128 without overflow.
int NegatedSignedByte(uint8_t value) { return -static_cast<int>(static_cast<int8_t>(value)); }

}  // namespace

// Copies the caller's record but leaves out the last text byte, so the text sent ends in a zero
// even if the caller's did not. TextLength goes out as given.
NTSTATUS ZqCmdSetChipConfig(AdapterContext* adapter, const ChipConfigRecord* record) {
    if (adapter == nullptr || record == nullptr) return STATUS_INVALID_PARAMETER;
    uint8_t bytes[sizeof(ChipConfigRecord)] = {};
    ByteWriter writer(bytes);
    writer.Bytes(0, record->Head);
    writer.U16(offsetof(ChipConfigRecord, TextLength), record->TextLength);
    writer.Bytes(offsetof(ChipConfigRecord, Reserved), record->Reserved);
    writer.Bytes(offsetof(ChipConfigRecord, Text),
                 {reinterpret_cast<const uint8_t*>(record->Text), kChipConfigTextMax});
    return SendChipConfigBytes(adapter, bytes);
}

// The length field is 5 + 2 = 7, which is the full length of the line.
NTSTATUS ZQCmdUpdate11axSigmaMode(AdapterContext* adapter, uint8_t) {
    // The certification line carries the same letter whatever the mode.
    return SendChipConfigLine(adapter, "sigma E", static_cast<uint16_t>(std::strlen("sigma") + 2));
}

NTSTATUS ZQCmdUpdateEdccaAntGain(AdapterContext* adapter, uint8_t gain) {
    return SendNamedValue(adapter, "EdccaAntGain", gain);
}

NTSTATUS ZQCmdUpdateMiracastMode(AdapterContext* adapter, uint8_t mode) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    // Recorded before the send and kept even if the command is refused.
    adapter->MiracastMode = mode;
    return SendNamedValue(adapter, "mira", mode);
}

NTSTATUS ZQCmdUpdateGoBrakeTime(AdapterContext* adapter, PortContext* port, uint32_t microseconds) {
    // The margin is sent just for a group owner's port with the stay-time switch on; a zero time
    // counts as nothing to send. Each refusal looks like a failed send to the caller.
    if (adapter == nullptr || port == nullptr || port->PortType != PORT_TYPE_P2P_GO ||
        port->Cfg.MccStayTimeEnable != 1 || microseconds == 0) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "brake time %u not sent", microseconds);
        return STATUS_UNSUCCESSFUL;
    }
    return SendMccValue(adapter, "CnmAbsenceMarginInUs", microseconds);
}

NTSTATUS ZQCmdUpdateStayTime(AdapterContext* adapter, PortContext* port, uint32_t microseconds) {
    if (adapter == nullptr || port == nullptr || port->Cfg.MccStayTimeEnable != 1 ||
        microseconds == 0) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "stay time %u not sent", microseconds);
        return STATUS_UNSUCCESSFUL;
    }
    // With the optimization on, a value equal to the last one is not sent again. The caller sees
    // STATUS_UNSUCCESSFUL, so that status does not always mean the firmware was out of reach.
    if (adapter->Registry.HotspotMCCTputOptimization != 0 &&
        port->MccLastStayTimeUs == microseconds) {
        return STATUS_UNSUCCESSFUL;
    }
    port->MccLastStayTimeUs = microseconds;
    // Rounded down for the adapter's own record, so 2500 becomes 2 and 999 becomes 0; the firmware
    // is sent the microseconds.
    const uint32_t milliseconds = microseconds / 1000;
    switch (port->PortType) {
        case PORT_TYPE_P2P_GO:
            adapter->MccCurrGOStayTime = milliseconds;
            return SendMccValue(adapter, "MccP2pGoQuotaTimeInUs", microseconds);
        case PORT_TYPE_P2P_CLIENT:
            adapter->MccCurrGCStayTime = milliseconds;
            return SendMccValue(adapter, "MccP2pGcQuotaTimeInUs", microseconds);
        // Any port that is neither group owner nor group client is treated as a station.
        default:
            adapter->MccCurrSTAStayTime = milliseconds;
            return SendMccValue(adapter, "MccStaQuotaTimeInUs", microseconds);
    }
}

NTSTATUS ZqCmdSetRxAccTimeout(AdapterContext* adapter, uint16_t value) {
    // Ample for the longest line: "RxMDPAccu 65535" takes 15 characters and its terminator.
    char line[30];
    std::snprintf(line, sizeof(line), "RxMDPAccu %d", value);
    return SendFormattedLine(adapter, line);
}

NTSTATUS ZqCmdSetVrcfCtrl(AdapterContext* adapter, uint8_t enable, uint8_t a, uint8_t b) {
    // The longest line, with 255 and two values of -127, takes 22 characters and its terminator.
    char line[30];
    std::snprintf(line, sizeof(line), "VrcfCtrl %d %d %d", enable, NegatedSignedByte(a),
                  NegatedSignedByte(b));
    return SendFormattedLine(adapter, line);
}

NTSTATUS ZqCmdSetFWLog(AdapterContext* adapter) {
    // With the switch off there is nothing to do, which counts as success, as does a null adapter.
    if (adapter == nullptr || adapter->FwLogToHostSwitch != 1) return STATUS_SUCCESS;
    constexpr uint8_t kFwLogCommand = 0xC5;
    constexpr uint8_t kLogToHost = 2;
    const uint8_t payload[4] = {kLogToHost, 0, 0, 0};
    return ZqCmdSendSetQueryRequest(adapter->Ports[0], kFwLogCommand, FW_CMD_CLASS_NORMAL, 0,
                                    FW_CMD_QUERY, FW_CMD_OPTION_NO_WAIT, payload, sizeof(payload),
                                    nullptr, nullptr, 0);
}

