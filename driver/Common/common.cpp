/*
 * Passes commands to the driver's worker threads in buffers drawn from preallocated pools. An
 * enqueue routine takes a buffer, fills in id, port and payload, appends it to the queue that the
 * id's class bits select and sets the serving thread's event; the buffer must later come back
 * through the matching return routine to be used again. Pools and queues have their own spin
 * locks, and this code does not hold two of them at once. A pool has to be initialised before its
 * first use and freed after its last, because freeing also takes the records that are still handed
 * out.
 */
#include "driver/Common/common.h"

#include <cstring>

#include "driver/Common/zqcmd_types.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"

namespace {

constexpr uint32_t kCmdPoolTag = os::PoolTag("04ZQ");

// ---------------------------------------------------------------- pools

template <typename Record>
void PoolAppend(CmdBufferPool<Record>* pool, Record* record) {
    // Records are added at the tail and PoolTake removes them at the head, so a returned record is
    // the last to be reused. The caller holds the pool lock.
    record->Next = nullptr;
    if (pool->Tail == nullptr) {
        pool->Head = record;
    } else {
        pool->Tail->Next = record;
    }
    pool->Tail = record;
    pool->FreeCount++;
}

template <typename Record>
Record* PoolTake(CmdBufferPool<Record>* pool) {
    NdisAcquireSpinLock(&pool->Lock);
    Record* record = pool->Head;
    if (record != nullptr) {
        pool->Head = record->Next;
        // Tail must be cleared with the last record: PoolAppend tests Tail to recognise an empty
        // list and would otherwise link the next record behind one that has left the pool.
        if (pool->Head == nullptr) pool->Tail = nullptr;
        record->Next = nullptr;
        pool->FreeCount--;
    }
    // Copied under the lock so that the message below can be printed after its release.
    uint32_t freeCount = pool->FreeCount;
    NdisReleaseSpinLock(&pool->Lock);
    if (record == nullptr) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "command pool empty, %u free", freeCount);
    }
    return record;
}

// Once AF_HALTING is set no buffer is handed out, even if the pool still has some. Returning
// buffers keeps working during the halt.
InternalCmdBuffer* GetCmdBuffer(AdapterContext* adapter, CmdBufferPool<InternalCmdBuffer>* pool) {
    if (adapter == nullptr || (adapter->AdapterFlags.load() & AF_HALTING) != 0) return nullptr;
    return PoolTake(pool);
}

// Wipes the last command before the buffer becomes available again. This needs no lock, as the
// buffer belongs to the caller until PoolAppend links it. BufferIndex is kept because it
// identifies the record, not the command.
void ReturnCmdBuffer(CmdBufferPool<InternalCmdBuffer>* pool, InternalCmdBuffer* buffer) {
    if (buffer == nullptr) return;
    if (buffer->Payload != nullptr) std::memset(buffer->Payload, 0, INTERNAL_CMD_PAYLOAD_SIZE);
    buffer->PayloadLength = 0;
    buffer->Flags = 0;
    buffer->PortNumber = 0;
    buffer->CommandId = 0;
    NdisAcquireSpinLock(&pool->Lock);
    PoolAppend(pool, buffer);
    uint32_t freeCount = pool->FreeCount;
    NdisReleaseSpinLock(&pool->Lock);
    DBGPRINT(DBG_INIT, DBG_LVL_VERBOSE, "command buffer returned, %u free", freeCount);
}

// Builds up to count records, each with its own payload area when
// payloadSize is not 0. An allocation failure ends the build quietly: the
// pool then simply holds fewer records.
template <typename Record, typename Prepare>
void InitPool(AdapterContext* adapter, CmdBufferPool<Record>* pool, uint32_t count,
              uint8_t* Record::*payload, uint32_t payloadSize, Prepare prepare) {
    // The lock is set up before any allocation can fail, so a pool that ends up short or empty can
    // still be used and freed.
    MemAllocateSpinLockCounted(&pool->Lock);
    for (uint32_t i = 0; i < count; ++i) {
        Record* record = nullptr;
        if (ALLOC_MEM(adapter, &record, sizeof(Record), kCmdPoolTag) != STATUS_SUCCESS) return;
        new (record) Record{};
        if (payloadSize != 0) {
            if (ALLOC_MEM(adapter, &(record->*payload), payloadSize, kCmdPoolTag) !=
                STATUS_SUCCESS) {
                // The record is not in All yet, so FreePool would not find it; it has to be freed
                // here.
                FreeMemoryWithMetaData(record, sizeof(Record));
                return;
            }
            std::memset(record->*payload, 0, payloadSize);
        }
        prepare(record, i);
        NdisAcquireSpinLock(&pool->Lock);
        PoolAppend(pool, record);
        // All keeps a pointer to the record even while it is out of the free list. Built is both
        // the next slot and the number of filled ones: after three records, slots 0 to 2 are valid
        // and Built is 3. The count passed in must not exceed the size of All.
        pool->All[pool->Built++] = record;
        NdisReleaseSpinLock(&pool->Lock);
    }
}

// Frees every record the pool ever built, wherever it is now.
template <typename Record>
void FreePool(CmdBufferPool<Record>* pool, uint8_t* Record::*payload, uint32_t payloadSize) {
    // Walking All instead of the free list means that buffers still queued or in a thread's hands
    // are freed too, so their users must have stopped before this runs.
    NdisAcquireSpinLock(&pool->Lock);
    for (uint32_t i = 0; i < pool->Built; ++i) {
        Record* record = pool->All[i];
        if (record->*payload != nullptr) FreeMemoryWithMetaData(record->*payload, payloadSize);
        FreeMemoryWithMetaData(record, sizeof(Record));
        pool->All[i] = nullptr;
    }
    pool->Built = 0;
    pool->Head = pool->Tail = nullptr;
    pool->FreeCount = 0;
    NdisReleaseSpinLock(&pool->Lock);
    MemFreeSpinLockCounted(&pool->Lock);
}

void InitCmdPool(AdapterContext* adapter, CmdBufferPool<InternalCmdBuffer>* pool, uint32_t count,
                 bool withPayload) {
    InitPool(adapter, pool, count, &InternalCmdBuffer::Payload,
             withPayload ? INTERNAL_CMD_PAYLOAD_SIZE : 0,
             [](InternalCmdBuffer* b, uint32_t i) { b->BufferIndex = static_cast<uint16_t>(i); });
}

void FreeCmdPool(CmdBufferPool<InternalCmdBuffer>* pool) {
    // The payload size is right for pools built without payload areas as well, since FreePool
    // skips a null Payload.
    FreePool(pool, &InternalCmdBuffer::Payload, INTERNAL_CMD_PAYLOAD_SIZE);
}

// ---------------------------------------------------------------- enqueue

using GetFn = InternalCmdBuffer* (*)(AdapterContext*);
using ReturnFn = void (*)(AdapterContext*, InternalCmdBuffer*);

// Where a command goes: its queue and the thread whose event announces it. A null queue means that
// the id is not served, and thread is then not read.
struct Route {
    LockedCmdQueue* queue;
    ThreadRecord* thread;
};

void QueueAppend(LockedCmdQueue* queue, InternalCmdBuffer* buffer) {
    NdisAcquireSpinLock(&queue->Lock);
    buffer->Next = nullptr;
    // Count, not Tail, tells whether the queue is empty, so code that removes buffers must keep
    // Count exact under this same lock. A stale Tail does no harm while Count is 0.
    if (queue->Count == 0) {
        queue->Head = buffer;
    } else {
        queue->Tail->Next = buffer;
    }
    queue->Tail = buffer;
    queue->Count++;
    NdisReleaseSpinLock(&queue->Lock);
}

// The steps every enqueue routine shares; route() picks the queue for an id
// or returns a null queue when the routine does not serve it.
template <typename RouteFn>
NTSTATUS Enqueue(AdapterContext* adapter, PortContext* port, uint32_t commandId,
                 const void* payload, uint32_t payloadLength, GetFn get, ReturnFn giveBack,
                 RouteFn route) {
    // These refusals come before a buffer is taken, so there is nothing to give back. After get()
    // succeeds, each failing path has to call giveBack, or the pool would be one buffer short.
    if (adapter == nullptr || adapter->HaltByte.load() == 1 || port == nullptr) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "enqueue 0x%08x refused: adapter, halt or port",
                 commandId);
        return STATUS_UNSUCCESSFUL;
    }
    DBGPRINT(DBG_INIT, DBG_LVL_VERBOSE, "enqueue 0x%08x port %u", commandId, port->PortNumber);
    InternalCmdBuffer* buffer = get(adapter);
    if (buffer == nullptr) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "enqueue 0x%08x refused: no buffer", commandId);
        return STATUS_UNSUCCESSFUL;
    }
    buffer->CommandId = commandId;
    buffer->Flags = 0;
    buffer->PortNumber = port->PortNumber;
    if (payloadLength != 0) {
        // An oversized payload is refused as a whole, not cut to fit.
        if (payloadLength > INTERNAL_CMD_PAYLOAD_SIZE) {
            giveBack(adapter, buffer);
            DBGPRINT(DBG_INIT, DBG_LVL_WARN, "enqueue 0x%08x refused: payload %u", commandId,
                     payloadLength);
            return STATUS_UNSUCCESSFUL;
        }
        if (payload != nullptr && buffer->Payload != nullptr) {
            // The bytes are copied, so the caller may pass the address of a local variable, as
            // ZQEnqueueErrorRecovery does.
            std::memcpy(buffer->Payload, payload, payloadLength);
        }
        buffer->PayloadLength = payloadLength;
    }
    Route r = route(commandId);
    if (r.queue == nullptr) {
        // Work nobody would run must not look accepted.
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "enqueue 0x%08x: no thread serves this id", commandId);
        giveBack(adapter, buffer);
        return STATUS_INVALID_PARAMETER;
    }
    // From here on the buffer belongs to the serving thread and must not be touched: it may
    // already have been run and returned. The event is set after the append so that a woken thread
    // finds the command in the queue.
    QueueAppend(r.queue, buffer);
    KeSetEvent(&r.thread->WorkEvent);
    return STATUS_SUCCESS;
}

}  // namespace

// The control bit is tested first, so an id carrying both the control and the P2P bit goes to the
// control thread. A P2P id without a P2P context finds no queue and is refused with
// STATUS_INVALID_PARAMETER.
NTSTATUS ZQEnqueueInternalCmd(AdapterContext* adapter, PortContext* port, uint32_t commandId,
                              const void* payload, uint32_t payloadLength) {
    return Enqueue(adapter, port, commandId, payload, payloadLength, ZqGetInternalCmdBuffer,
                   ZqReturnInternalCmdBuffer, [adapter](uint32_t id) -> Route {
                       if ((id & INTERNAL_CMD_CONTROL) != 0) {
                           return {&adapter->ControlQueue, &adapter->ControlCmdThread};
                       }
                       if ((id & INTERNAL_CMD_P2P) != 0 && adapter->P2pContext != nullptr) {
                           return {&adapter->P2pContext->P2pCmdQueue,
                                   &adapter->P2pContext->P2pCmdThread};
                       }
                       return {nullptr, nullptr};
                   });
}

namespace {

// Marks a buffer that came from the non-paged pool rather than the
// adapter's pool of internal commands.
constexpr uint16_t kOwnBlockIndex = 0xFFFF;

InternalCmdBuffer* GetInternalCmdBufferOrOwn(AdapterContext* adapter) {
    if (InternalCmdBuffer* buffer = ZqGetInternalCmdBuffer(adapter)) return buffer;
    // A null from the pool can mean that it is empty or that the adapter is halting. Testing the
    // flag again keeps the fallback from allocating memory during a halt.
    if (adapter == nullptr || (adapter->AdapterFlags.load() & AF_HALTING) != 0) return nullptr;
    void* block = nullptr;
    if (ALLOC_MEM(adapter, &block, sizeof(InternalCmdBuffer) + INTERNAL_CMD_PAYLOAD_SIZE,
                  kCmdPoolTag) != STATUS_SUCCESS) {
        return nullptr;
    }
    auto* buffer = new (block) InternalCmdBuffer{};
    // Header and payload share one block, so the payload has no allocation of its own and one free
    // releases both.
    buffer->Payload = static_cast<uint8_t*>(block) + sizeof(InternalCmdBuffer);
    buffer->BufferIndex = kOwnBlockIndex;
    DBGPRINT(DBG_INIT, DBG_LVL_WARN, "internal command pool empty: a buffer of its own");
    return buffer;
}

}  // namespace

// For control ids an empty pool leads to a separate allocation instead of a refusal. The call can
// still fail: during a halt, with an oversized payload, when that allocation fails, or for an id
// without the control bit, which includes plain P2P ids.
NTSTATUS ZQEnqueueInternalCmdAlways(AdapterContext* adapter, PortContext* port,
                                    uint32_t commandId, const void* payload,
                                    uint32_t payloadLength) {
    return Enqueue(adapter, port, commandId, payload, payloadLength, GetInternalCmdBufferOrOwn,
                   ZqReturnInternalCmdBuffer, [adapter](uint32_t id) -> Route {
                       if ((id & INTERNAL_CMD_CONTROL) != 0) {
                           return {&adapter->ControlQueue, &adapter->ControlCmdThread};
                       }
                       return {nullptr, nullptr};
                   });
}

NTSTATUS ZQEnqueueErrorRecovery(AdapterContext* adapter, uint32_t recoveryType) {
    const bool stall = recoveryType == RECOVERY_TYPE_FW_CMD_TIMEOUT;
    // The exchange sets the mark and reads its old value in one step, so of two stalls reported at
    // the same moment one posts a command and the other is folded. Other recovery types bypass the
    // mark and are posted separately.
    if (stall && adapter->StallRequestOpen.exchange(1) != 0) {
        // The open request (queued or running) deals with this stall; a
        // stall still there after it is asked about again by the 5 s check.
        adapter->StallRequestsFolded.fetch_add(1);
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "recovery type %u folded into the open request",
                 recoveryType);
        // Success here means that an open request covers the stall, not that a new command was
        // queued.
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = ZQEnqueueInternalCmd(adapter, adapter->Ports[0],
                                                 INTERNAL_CMD_ERROR_RECOVERY, &recoveryType,
                                                 sizeof(recoveryType));
    if (!NT_SUCCESS(status)) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "recovery type %u not posted (0x%08x)", recoveryType,
                 static_cast<uint32_t>(status));
        // Nothing was queued, so the mark has to be taken back; left at 1, it would fold later
        // stalls into a request that does not exist.
        if (stall) adapter->StallRequestOpen.store(0);
    }
    return status;
}

NTSTATUS ZQEnqueueIcsCmd(AdapterContext* adapter, PortContext* port, uint32_t commandId,
                         const void* payload, uint32_t payloadLength) {
    return Enqueue(adapter, port, commandId, payload, payloadLength, ZqGetIcsCmdBuffer,
                   ZqReturnIcsCmdBuffer, [adapter](uint32_t id) -> Route {
                       if ((id & INTERNAL_CMD_ICS) != 0) {
                           return {&adapter->IcsQueue, &adapter->IcsCmdThread};
                       }
                       return {nullptr, nullptr};
                   });
}

// Ids with the ICS bit or the control bit are both served, and both go to the CSI thread. The
// thread thus depends on the routine called, not on the id alone: the same control id passed to
// ZQEnqueueInternalCmd would run on the control thread.
NTSTATUS ZQEnqueueCsiCmd(AdapterContext* adapter, PortContext* port, uint32_t commandId,
                         const void* payload, uint32_t payloadLength) {
    return Enqueue(adapter, port, commandId, payload, payloadLength, ZqGetCsiCmdBuffer,
                   ZqReturnCsiCmdBuffer, [adapter](uint32_t id) -> Route {
                       if ((id & (INTERNAL_CMD_ICS | INTERNAL_CMD_CONTROL)) != 0) {
                           return {&adapter->CsiQueue, &adapter->CsiCmdThread};
                       }
                       return {nullptr, nullptr};
                   });
}

NTSTATUS ZQEnqueueIntHandlerCmd(AdapterContext* adapter, PortContext* port, uint32_t commandId,
                                const void* payload, uint32_t payloadLength) {
    return Enqueue(adapter, port, commandId, payload, payloadLength, ZqGetIntHandlerCmdBuffer,
                   ZqReturnIntHandlerCmdBuffer, [adapter](uint32_t id) -> Route {
                       if ((id & INTERNAL_CMD_CONTROL) != 0) {
                           return {&adapter->IntHandlerQueue, &adapter->IntHandlerThread};
                       }
                       return {nullptr, nullptr};
                   });
}

InternalCmdBuffer* ZqGetInternalCmdBuffer(AdapterContext* adapter) {
    return GetCmdBuffer(adapter, &adapter->InternalCmdPool);
}
InternalCmdBuffer* ZqGetIcsCmdBuffer(AdapterContext* adapter) {
    return GetCmdBuffer(adapter, &adapter->IcsCmdPool);
}
InternalCmdBuffer* ZqGetCsiCmdBuffer(AdapterContext* adapter) {
    return GetCmdBuffer(adapter, &adapter->CsiCmdPool);
}
InternalCmdBuffer* ZqGetIntHandlerCmdBuffer(AdapterContext* adapter) {
    return GetCmdBuffer(adapter, &adapter->IntHandlerCmdPool);
}

// Unlike the getters above, this one does not look at AF_HALTING, so a message can still be had
// while the adapter halts.
CmdMsg* ZqGetMsgCmdBuffer(AdapterContext* adapter) {
    if (adapter == nullptr) return nullptr;
    return PoolTake(&adapter->MsgCmdPool);
}

void ZqReturnInternalCmdBuffer(AdapterContext* adapter, InternalCmdBuffer* buffer) {
    // A buffer with this index was allocated by GetInternalCmdBufferOrOwn and is not listed in
    // All, so FreePool would not release it. It is freed here with the combined size it was
    // allocated with, and its payload goes with it.
    if (buffer != nullptr && buffer->BufferIndex == kOwnBlockIndex) {
        buffer->~InternalCmdBuffer();
        FreeMemoryWithMetaData(buffer, sizeof(InternalCmdBuffer) + INTERNAL_CMD_PAYLOAD_SIZE);
        return;
    }
    ReturnCmdBuffer(&adapter->InternalCmdPool, buffer);
}
void ZqReturnIcsCmdBuffer(AdapterContext* adapter, InternalCmdBuffer* buffer) {
    ReturnCmdBuffer(&adapter->IcsCmdPool, buffer);
}
void ZqReturnCsiCmdBuffer(AdapterContext* adapter, InternalCmdBuffer* buffer) {
    ReturnCmdBuffer(&adapter->CsiCmdPool, buffer);
}
void ZqReturnIntHandlerCmdBuffer(AdapterContext* adapter, InternalCmdBuffer* buffer) {
    ReturnCmdBuffer(&adapter->IntHandlerCmdPool, buffer);
}
// On a device id outside the Kestrel group the call does nothing and leaves the firmware-log pool
// and its lock untouched.
void ZqReturnFWLogHandlerCmdBuffer(AdapterContext* adapter, InternalCmdBuffer* buffer) {
    if (!IsKestrelDeviceId(adapter->PciDeviceId)) return;
    ReturnCmdBuffer(&adapter->FwLogCmdPool, buffer);
}

// Clears the data area and relinks the message; its other fields keep what the last user left in
// them.
void ZqReturnMsgCmdBuffer(AdapterContext* adapter, CmdMsg* message) {
    if (adapter == nullptr || message == nullptr) return;
    if (message->Buffer != nullptr) std::memset(message->Buffer, 0, MSG_CMD_BUFFER_SIZE);
    auto* pool = &adapter->MsgCmdPool;
    NdisAcquireSpinLock(&pool->Lock);
    PoolAppend(pool, message);
    NdisReleaseSpinLock(&pool->Lock);
}

// Forgets whatever was linked without returning it to a pool, so it belongs before the first
// enqueue.
void ZQInitCmdQueue(LockedCmdQueue* queue) {
    queue->Count = 0;
    queue->Head = nullptr;
    queue->Tail = nullptr;
    MemAllocateSpinLockCounted(&queue->Lock);
}

void ZqInitInternalCmdPool(AdapterContext* adapter) {
    InitCmdPool(adapter, &adapter->InternalCmdPool, INTERNAL_CMD_POOL_SIZE, true);
}
void ZqInitIntHandlerCmdPool(AdapterContext* adapter) {
    InitCmdPool(adapter, &adapter->IntHandlerCmdPool, INT_HANDLER_CMD_POOL_SIZE, false);
}
// Sets up the ICS queue along with its pool, as the CSI variant does for its own. The internal and
// interrupt-handler variants build just the pool, so their queues need a ZQInitCmdQueue call of
// their own.
void ZqInitIcsCmdPool(AdapterContext* adapter) {
    ZQInitCmdQueue(&adapter->IcsQueue);
    InitCmdPool(adapter, &adapter->IcsCmdPool, ICS_CMD_POOL_SIZE, true);
}
void ZqInitCsiCmdPool(AdapterContext* adapter) {
    ZQInitCmdQueue(&adapter->CsiQueue);
    InitCmdPool(adapter, &adapter->CsiCmdPool, CSI_CMD_POOL_SIZE, true);
}

void ZqInitMsgCmdPool(AdapterContext* adapter) {
    InitPool(adapter, &adapter->MsgCmdPool, MSG_CMD_POOL_SIZE, &CmdMsg::Buffer, MSG_CMD_BUFFER_SIZE,
             [](CmdMsg* m, uint32_t) { m->Capacity = MSG_CMD_BUFFER_SIZE; });
}

void ZqFreeCsiCmdPool(AdapterContext* adapter) { FreeCmdPool(&adapter->CsiCmdPool); }
void ZqFreeIcsCmdPool(AdapterContext* adapter) { FreeCmdPool(&adapter->IcsCmdPool); }
void ZqFreeIntHandlerCmdPool(AdapterContext* adapter) { FreeCmdPool(&adapter->IntHandlerCmdPool); }
void ZqFreeInternalCmdPool(AdapterContext* adapter) { FreeCmdPool(&adapter->InternalCmdPool); }

void ZqFreeMsgCmdPool(AdapterContext* adapter) {
    FreePool(&adapter->MsgCmdPool, &CmdMsg::Buffer, MSG_CMD_BUFFER_SIZE);
}

// Yields a command token and never 0. With advance false it reports the token drawn last, or 1 if
// the counter is still 0, and changes nothing. A null adapter or an index out of range gives 1
// without touching a counter.
uint8_t NextSeqToken(AdapterContext* adapter, uint32_t index, bool advance) {
    if (adapter == nullptr || index >= SEQ_TOKEN_COUNT) return 1;
    std::atomic<uint8_t>& counter = adapter->SeqTokens[index];
    if (!advance) {
        uint8_t v = counter.load();
        return v == 0 ? 1 : v;
    }
    // Commands are numbered from threads and DPCs at once; an atomic step
    // keeps two of them from drawing the same token.
    uint8_t current = counter.load();
    uint8_t next;
    do {
        // Tokens run from 1 to 99: after 5 comes 6, and after 99 the remainder is 0, which becomes
        // 1. When the exchange fails it reloads current, so the next round starts from the value
        // another caller has just stored.
        next = static_cast<uint8_t>((current + 1) % 100);
        if (next == 0) next = 1;
    } while (!counter.compare_exchange_weak(current, next));
    return next;
}
