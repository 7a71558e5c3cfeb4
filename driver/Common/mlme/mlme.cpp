/*
 * Carries management messages from their posters to the state machines of each port, through one
 * ring per adapter. MlmeEnqueue copies a message into a slot and wakes the MLME thread, where
 * MlmeHandler takes the messages in order and runs the matching action. RingLock guards the
 * indexes and the count, while a slot's Valid mark keeps it occupied until its action has
 * returned. HandlerRunning, changed under HandlerLock, lets one thread at a time work on the
 * machines, and MlmeClaimHandler takes that same mark to hold messages off. A separate pool of
 * fixed-size work buffers has its own lock and must be initialised before use.
 */
#include "driver/Common/mlme/mlme.h"

#include <cstring>

#include "driver/Common/mlme/mlmesync_chreq.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wditask.h"
#include "os/kernel/pool.h"
#include "os/kernel/thread.h"
#include "os/kernel/verifier.h"

namespace {

// The two masks differ on purpose in effect: 0x40000040 is in both, 0x100 only refuses posts, and
// 0x2 only stops the handler, so under 0x2 messages can still queue up while none runs.
constexpr uint32_t kEnqueueRefuseFlags = 0x40000140;
constexpr uint32_t kHandlerStopFlags = 0x40000042;
// 100 rounds of 5000 us make about 500 ms before a waiter logs that the handler is busy.
// MlmeClaimHandler then waits on, while MlmeWaitForMlmeHandlerStop returns.
constexpr uint32_t kWaitRounds = 100;
constexpr uint32_t kWaitRoundUs = 5000;
const uint32_t kMlmePoolTag = os::PoolTag("05ZQ");

// Wraps by comparison, not by a mask, so MLME_QUEUE_SIZE need not be a power of two.
uint32_t NextIndex(uint32_t index) {
    return index + 1 == MLME_QUEUE_SIZE ? 0 : index + 1;
}

// The release store comes last: once Valid reads 0 a poster may claim and fill the slot, so the
// caller must not touch the element after this.
void FreeSlot(MlmeQueueElement* element) {
    element->BodyLength = 0;
    element->Valid.store(0, std::memory_order_release);
}

void WakeMlmeThread(AdapterContext* adapter) {
    KeSetEvent(&adapter->MlmeThread.WorkEvent);
}

// Covers the table-driven machines only. The control and action machines have engines of their
// own, which MlmeHandler calls directly, so their ids give null here.
StateMachine* MachineOf(PortContext* port, MlmeMachineId machine) {
    switch (machine) {
        case ASSOC_STATE_MACHINE:
            return &port->AssocStateMachine;
        case AUTH_STATE_MACHINE:
            return &port->AuthMachine;
        case AUTH_RSP_STATE_MACHINE:
            return &port->AuthRspMachine;
        case SYNC_STATE_MACHINE:
            return &port->SyncMachine;
        case AP_ASSOC_STATE_MACHINE:
            return &port->ApAssocMachine;
        case AP_DEAUTH_STATE_MACHINE:
            return &port->ApDeauthMachine;
        case AP_AUTH_STATE_MACHINE:
            return &port->ApAuthMachine;
        case AP_SYNC_STATE_MACHINE:
            return &port->ApSyncMachine;
        case P2P_ACTION_STATE_MACHINE:
            return &port->P2pActionMachine;
        case SA_QUERY_STATE_MACHINE:
            return &port->SaQueryMachine;
        case TWT_STATE_MACHINE:
            return &port->TwtMachine;
        case SAE_STATE_MACHINE:
            return &port->SaeMachine;
        default:
            return nullptr;
    }
}

// Runs the cell of the message; a message outside the table (or a state the
// table does not have) is treated as an empty cell.
void RunTableMachine(AdapterContext* adapter, StateMachine* machine, MlmeQueueElement* element) {
    // Unsigned on purpose: an id below Base wraps to a huge value, so the single test against
    // NrMsg refuses ids on both sides of the range. With Base 10, id 9 becomes 0xFFFFFFFF.
    const uint32_t msg = element->MsgId - machine->Base;
    if (machine->TransFunc == nullptr || machine->CurrState >= machine->NrState ||
        msg >= machine->NrMsg) {
        Drop(adapter, element);
        return;
    }
    // The table is stored state by state: with 5 messages per state, state 2 and message offset 3
    // select cell 2 * 5 + 3 = 13.
    StateMachineFunc action = machine->TransFunc[machine->CurrState * machine->NrMsg + msg];
    (action != nullptr ? action : Drop)(adapter, element);
}

}  // namespace

// ---------------------------------------------------------------- ring

NTSTATUS MlmeQueueReset(MlmeQueue* queue) {
    // Creates the ring lock, so this must run before any other ring call. The reset itself runs
    // unlocked and relies on no poster or handler being active yet.
    NdisAllocateSpinLock(&queue->RingLock);
    queue->Count = 0;
    queue->ReadIndex = 0;
    queue->WriteIndex = 0;
    for (MlmeQueueElement& element : queue->Entries) {
        element.BodyLength = 0;
        element.Valid.store(0);
        std::memset(element.Body, 0, sizeof(element.Body));
    }
    return STATUS_SUCCESS;
}

// Only the count and indexes go back to 0; the Valid marks are cleared by the next MlmeQueueReset.
// The lock is released for good at the end, so no ring call may follow until that reset.
void MlmeQueueClear(MlmeQueue* queue) {
    NdisAcquireSpinLock(&queue->RingLock);
    queue->Count = 0;
    queue->ReadIndex = 0;
    queue->WriteIndex = 0;
    NdisReleaseSpinLock(&queue->RingLock);
    NdisFreeSpinLock(&queue->RingLock);
}

// The answer can be out of date as soon as the lock is dropped, which is why the dequeue tests
// Count again under the lock.
bool MlmeQueueIsEmpty(MlmeQueue* queue) {
    NdisAcquireSpinLock(&queue->RingLock);
    const bool empty = queue->Count == 0;
    NdisReleaseSpinLock(&queue->RingLock);
    return empty;
}

PortContext* MlmePortOf(AdapterContext* adapter, const MlmeQueueElement* element) {
    if (adapter == nullptr || element == nullptr || element->PortIndex >= MAX_PORT_NUM) {
        return nullptr;
    }
    return adapter->Ports[element->PortIndex];
}

// The slot is already counted as queued when this returns, though it is not filled. The caller
// must fill it before letting go of the ring lock, or the handler could take a half-written
// message.
MlmeQueueElement* MlmeQueueClaimSlot(MlmeQueue* queue) {
    MlmeQueueElement* element = &queue->Entries[queue->WriteIndex];
    queue->Count++;
    queue->WriteIndex = NextIndex(queue->WriteIndex);
    return element;
}

// Count alone is not enough, because a dequeued message leaves the count while its action still
// reads the slot. In a full ring, taking one message lowers Count to size - 1, yet the write index
// stands on that very slot; its Valid mark keeps a post from overwriting it.
bool MlmeQueueIsFull(const MlmeQueue* queue) {
    return queue->Count >= MLME_QUEUE_SIZE ||
           queue->Entries[queue->WriteIndex].Valid.load(std::memory_order_acquire) != 0;
}

// Stops MLME_RECV_RESERVED_SLOTS earlier than MlmeQueueIsFull, so a burst of received frames
// cannot use up the room that MlmeEnqueue needs for the driver's own messages.
bool MlmeQueueIsFullForRecv(const MlmeQueue* queue) {
    return queue->Count >= MLME_QUEUE_SIZE - MLME_RECV_RESERVED_SLOTS ||
           queue->Entries[queue->WriteIndex].Valid.load(std::memory_order_acquire) != 0;
}

uint32_t MlmeQueueFlushPort(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return 0;
    MlmeQueue* queue = &adapter->Mlme;
    uint32_t dropped = 0;
    NdisAcquireSpinLock(&queue->RingLock);
    // Queued messages lie from the read index on; the kept ones move up to
    // close the gaps, so their order and the read index stay.
    uint32_t from = queue->ReadIndex;
    uint32_t to = queue->ReadIndex;
    const uint32_t count = queue->Count;
    // Example: slots 3, 4 and 5 hold messages of ports 0, 1 and 0, and port 1 is flushed. Slot 3
    // stays, slot 4 is counted as dropped, and slot 5 is copied to slot 4. The write index becomes
    // 5, slot 5 is freed and the count is 2.
    for (uint32_t i = 0; i < count; ++i, from = NextIndex(from)) {
        MlmeQueueElement& element = queue->Entries[from];
        if (element.PortIndex == port->PortNumber) {
            ++dropped;
            continue;
        }
        // Until the first drop both indexes are equal and the message stays where it is. After it
        // they name different slots, so the copies never overlap.
        if (to != from) {
            MlmeQueueElement& target = queue->Entries[to];
            // The fields are copied one by one because the atomic Valid rules out a plain
            // assignment. A field added to the element must be added here too, or a moved message
            // would lose it.
            target.MachineId = element.MachineId;
            target.MsgId = element.MsgId;
            target.BodyLength = element.BodyLength;
            target.PortIndex = element.PortIndex;
            std::memcpy(target.Rssi, element.Rssi, sizeof(target.Rssi));
            target.RecvBand = element.RecvBand;
            target.RecvChannel = element.RecvChannel;
            target.SenderWlanIndex = element.SenderWlanIndex;
            target.TaskTag = element.TaskTag;
            std::memcpy(target.Body, element.Body, element.BodyLength);
            target.Valid.store(1, std::memory_order_release);
        }
        to = NextIndex(to);
    }
    // Slots between the new and the old write index are free again.
    queue->WriteIndex = to;
    for (uint32_t i = 0; i < dropped; ++i, to = NextIndex(to)) FreeSlot(&queue->Entries[to]);
    queue->Count = count - dropped;
    NdisReleaseSpinLock(&queue->RingLock);
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "MlmeQueueFlushPort: port %u, %u dropped", port->PortNumber,
             dropped);
    return dropped;
}

// The body is copied into the ring, so the caller keeps its buffer and may reuse it on return. A
// message without a body is allowed: length 0 with a null pointer passes the checks.
bool MlmeEnqueue(AdapterContext* adapter, PortContext* port, MlmeMachineId machine, uint32_t msgId,
                 uint32_t length, uint32_t taskTag, const void* body) {
    if (adapter == nullptr || port == nullptr) return false;
    const uint32_t flags = adapter->AdapterFlags.load();
    if ((flags & kEnqueueRefuseFlags) != 0) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "MlmeEnqueue: refused, flags 0x%08x",
                 flags & kEnqueueRefuseFlags);
        return false;
    }
    if (length > MAX_MLME_MSG_LEN || (length != 0 && body == nullptr)) {
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "MlmeEnqueue: body of %u bytes refused", length);
        return false;
    }
    MlmeQueue* queue = &adapter->Mlme;
    NdisAcquireSpinLock(&queue->RingLock);
    if (MlmeQueueIsFull(queue)) {
        NdisReleaseSpinLock(&queue->RingLock);
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "MlmeEnqueue: ring full (machine %u msg %u)", machine,
                 msgId);
        return false;
    }
    MlmeQueueElement* element = MlmeQueueClaimSlot(queue);
    element->MachineId = machine;
    element->MsgId = msgId;
    element->BodyLength = length;
    element->PortIndex = port->PortNumber;
    // Slots are reused, so this is written even though there is no sender: an index left by an
    // earlier message would name a station.
    element->SenderWlanIndex = MLME_NO_WLAN_INDEX;
    // Tag 0 means that no abortable task stands behind the message, and the dequeue then skips the
    // abort lookup.
    element->TaskTag = adapter->Registry.AbortTaskImprovement != 0 ? taskTag : 0;
    if (length != 0) std::memcpy(element->Body, body, length);
    // Set while the ring lock is still held, so whoever dequeues the message finds the slot
    // complete and marked.
    element->Valid.store(1, std::memory_order_release);
    NdisReleaseSpinLock(&queue->RingLock);
    WakeMlmeThread(adapter);
    return true;
}

namespace {

// `abortedPort` gets the port of a message dropped for its aborted task: its
// slot is free again when this returns, and a post may already reuse it.
bool DequeueTakingAbortedPort(AdapterContext* adapter, MlmeQueue* queue,
                              MlmeQueueElement** element, uint32_t* abortedPort) {
    NdisAcquireSpinLock(&queue->RingLock);
    // An empty ring leaves `element` untouched, whereas an aborted message also returns false but
    // sets it. MlmeHandler tells the two apart by the null it stored beforehand.
    if (queue->Count == 0) {
        NdisReleaseSpinLock(&queue->RingLock);
        return false;
    }
    // The message leaves the queue here, but Valid stays 1, so the slot is not handed out again
    // before FreeSlot.
    MlmeQueueElement* taken = &queue->Entries[queue->ReadIndex];
    queue->ReadIndex = NextIndex(queue->ReadIndex);
    queue->Count--;
    NdisReleaseSpinLock(&queue->RingLock);
    *element = taken;
    if (adapter->Registry.AbortTaskImprovement != 0 && taken->TaskTag != 0) {
        const uint32_t status = checkAbortTaskTidStatus(adapter, taken->TaskTag);
        if (status != ABORT_TID_NOT_LISTED) {
            // Called for a listed tag whether or not the task was aborted; only the aborted case
            // also drops the message.
            dequeueAbortTaskTID(adapter, taken->TaskTag);
            if (status == ABORT_TID_ABORTED) {
                DBGPRINT(DBG_MLME, DBG_LVL_INFO, "MlmeDequeue: task 0x%x aborted, message dropped",
                         taken->TaskTag);
                if (abortedPort != nullptr) *abortedPort = taken->PortIndex;
                FreeSlot(taken);
                return false;
            }
        }
    }
    return true;
}

}  // namespace

// On true the slot stays occupied until its Valid mark is cleared. On false with `element` set,
// the message was aborted and its slot is already free, so its fields must not be read.
bool MlmeDequeue(AdapterContext* adapter, MlmeQueue* queue, MlmeQueueElement** element) {
    return DequeueTakingAbortedPort(adapter, queue, element, nullptr);
}

NTSTATUS MlmeHandler(AdapterContext* adapter) {
    MlmeQueue* queue = &adapter->Mlme;
    NdisAcquireSpinLock(&queue->HandlerLock);
    // A second caller leaves at once without draining anything, so STATUS_SUCCESS does not mean
    // that the ring is empty.
    if (queue->HandlerRunning.load() != 0) {
        NdisReleaseSpinLock(&queue->HandlerLock);
        return STATUS_SUCCESS;
    }
    queue->HandlerRunning.store(1);
    NdisReleaseSpinLock(&queue->HandlerLock);

    while (!MlmeQueueIsEmpty(queue)) {
        // The flags are read again before each message, so a stop takes effect between two actions
        // and leaves the remaining messages queued.
        const uint32_t flags = adapter->AdapterFlags.load();
        if ((flags & (kHandlerStopFlags | AF_REMOVED)) != 0) {
            DBGPRINT(DBG_MLME, DBG_LVL_INFO, "MlmeHandler: stopped, flags 0x%08x", flags);
            break;
        }
        // Another thread waits to work on the machines: it wakes the thread
        // again when it lets go.
        if (queue->HandlerClaimWaiters.load() != 0) break;
        MlmeQueueElement* element = nullptr;
        // MAX_PORT_NUM stands for no port: it fails the range test below unless the dequeue stores
        // a real index.
        uint32_t abortedPort = MAX_PORT_NUM;
        if (!DequeueTakingAbortedPort(adapter, queue, &element, &abortedPort)) {
            // With `element` still null the ring was emptied after the loop's test, and the next
            // test ends the loop.
            if (element == nullptr || adapter->Registry.AbortTaskImprovement == 0) continue;
            // The dropped message's slot may be another post's already.
            PortContext* port = abortedPort < MAX_PORT_NUM ? adapter->Ports[abortedPort] : nullptr;
            if (port == nullptr) break;
            // The dropped message runs no action, so a scan the OS still has pending is reported
            // as finished here. The pending flag alone decides this, not the kind of message
            // dropped.
            if ((adapter->AdapterFlags.load() & AF_OS_SCAN_PENDING) != 0) {
                PlatformIndicateScanStatus(adapter, port, STATUS_SUCCESS, 1, 0);
            }
            continue;
        }
        PortContext* port =
            element->PortIndex < MAX_PORT_NUM ? adapter->Ports[element->PortIndex] : nullptr;
        if (port == nullptr) {
            DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "MlmeHandler: port %u is gone", element->PortIndex);
            FreeSlot(element);
            break;
        }
        // The control and action machines are of other types than the table machines, so each gets
        // its own engine; the rest go through MachineOf.
        switch (element->MachineId) {
            case MLME_CNTL_STATE_MACHINE:
                MlmeCntlMachinePerformAction(adapter, &port->CntlMachine, element);
                break;
            case ACTION_STATE_MACHINE:
                FsmRunStateHandler(adapter, &port->ActionMachine, element);
                break;
            default: {
                StateMachine* machine = MachineOf(port, element->MachineId);
                if (machine != nullptr) {
                    RunTableMachine(adapter, machine, element);
                } else {
                    DBGPRINT(DBG_MLME, DBG_LVL_WARN, "MlmeHandler: no machine %u (msg %u)",
                             element->MachineId, element->MsgId);
                }
                break;
            }
        }
        // Freed only after the action has returned, because actions read the message in place in
        // the ring. An action that needs the body later must copy it.
        FreeSlot(element);
    }

    // Cleared under the lock under which MlmeClaimHandler tests and sets the mark, so just one
    // side can win it.
    NdisAcquireSpinLock(&queue->HandlerLock);
    queue->HandlerRunning.store(0);
    NdisReleaseSpinLock(&queue->HandlerLock);
    return STATUS_SUCCESS;
}

void MlmeThreadBody(AdapterContext* adapter) {
    PlatformThreadWorkLoop(adapter, &adapter->MlmeThread,
                           [](AdapterContext* ad) { MlmeHandler(ad); });
}

void MlmeThread(void* context) {
    MlmeThreadBody(static_cast<AdapterContext*>(context));
}

// The null test matters: without it, a caller with no thread object would match an MlmeThread
// whose ThreadObject is null too.
bool MlmeOnMlmeThread(const AdapterContext* adapter) {
    const os::ThreadObject* self = os::CurrentThread();
    return self != nullptr && self == adapter->MlmeThread.ThreadObject;
}

bool MlmeClaimHandler(AdapterContext* adapter) {
    MlmeQueue* queue = &adapter->Mlme;
    const uint64_t self = os::CurrentThreadId();
    // In both cases the caller itself would have to clear the mark it waits for, so waiting would
    // never end. The false return also tells a nested caller that the release belongs to the outer
    // claim.
    if (MlmeOnMlmeThread(adapter) || queue->HandlerOwner.load() == self) return false;
    // A raised count makes MlmeHandler leave after the message under way. Without it, a steadily
    // filled ring could keep the claimant waiting.
    queue->HandlerClaimWaiters.fetch_add(1);
    for (uint32_t round = 0;; ++round) {
        NdisAcquireSpinLock(&queue->HandlerLock);
        const bool running = queue->HandlerRunning.load() != 0;
        if (!running) {
            // Test and set happen under one hold of HandlerLock, so neither the handler nor
            // another claimant can take the mark in between.
            queue->HandlerRunning.store(1);
            queue->HandlerOwner.store(self);
        }
        NdisReleaseSpinLock(&queue->HandlerLock);
        if (!running) break;
        // An empty ring says nothing here: the handler may still be inside
        // the last message it took.
        if (round == kWaitRounds) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "MlmeClaimHandler: handler still busy, waiting on");
        }
        // Sleeps outside the lock, since the handler needs that lock to clear its mark.
        NdisCommonDelayUs(kWaitRoundUs);
    }
    // Lowered only once the mark is held; lowered earlier, it would let the handler go on to
    // further messages.
    queue->HandlerClaimWaiters.fetch_sub(1);
    return true;
}

// Call only after MlmeClaimHandler returned true: the marks are cleared without a check of who set
// them.
void MlmeReleaseHandler(AdapterContext* adapter) {
    MlmeQueue* queue = &adapter->Mlme;
    NdisAcquireSpinLock(&queue->HandlerLock);
    queue->HandlerOwner.store(0);
    queue->HandlerRunning.store(0);
    NdisReleaseSpinLock(&queue->HandlerLock);
    // Messages may have waited while the handler's mark was taken.
    if (!MlmeQueueIsEmpty(queue)) WakeMlmeThread(adapter);
}

// Every path returns true, also after the last round with the handler still busy, and an empty
// ring is enough even while the last action runs. The result therefore does not prove that the
// machines are idle; a caller that depends on this needs MlmeClaimHandler.
bool MlmeWaitForMlmeHandlerStop(AdapterContext* adapter) {
    MlmeQueue* queue = &adapter->Mlme;
    if (MlmeOnMlmeThread(adapter)) return true;
    if (MlmeQueueIsEmpty(queue)) return true;
    for (uint32_t round = 0;; ++round) {
        NdisAcquireSpinLock(&queue->HandlerLock);
        const uint8_t running = queue->HandlerRunning.load();
        NdisReleaseSpinLock(&queue->HandlerLock);
        if (running == 0) return true;
        if (round == kWaitRounds) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "MlmeWaitForMlmeHandlerStop: handler still busy");
            return true;
        }
        NdisCommonDelayUs(kWaitRoundUs);
        if (MlmeQueueIsEmpty(queue)) return true;
    }
}

// ---------------------------------------------------------------- machines

void StateTableInit(StateMachine* machine, StateMachineFunc* table, uint32_t nrState,
                    uint32_t nrMsg, StateMachineFunc defaultAction, uint32_t initState,
                    uint32_t base) {
    // The table belongs to the caller, needs room for nrState * nrMsg entries and must live as
    // long as the machine, which keeps only the pointer.
    machine->NrState = nrState;
    machine->NrMsg = nrMsg;
    machine->Base = base;
    machine->TransFunc = table;
    // Overwrites every cell, so StateTableSetAction calls must come after the init.
    for (uint32_t i = 0; i < nrState * nrMsg; ++i) table[i] = defaultAction;
    machine->CurrState = initState;
}

void StateTableSetAction(StateMachine* machine, uint32_t state, uint32_t msgId,
                         StateMachineFunc action) {
    // An id below Base wraps to a large value here as well, so the next line ignores any state or
    // message outside the table and nothing is written beyond it.
    const uint32_t msg = msgId - machine->Base;
    if (state >= machine->NrState || msg >= machine->NrMsg) return;
    machine->TransFunc[state * machine->NrMsg + msg] = action;
}

void Drop(AdapterContext*, MlmeQueueElement* element) {
    DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "Drop: port %u machine %u msg %u", element->PortIndex,
             element->MachineId, element->MsgId);
}

void ActionFsmInit(ActionFsm* fsm, PortContext* owner, const ActionFsmRow* rows,
                   uint32_t rowCount) {
    fsm->Owner = owner;
    fsm->Rows = rows;
    // Null rows force the count to 0, which makes the loops of both functions below do nothing.
    // The rows are not copied and must outlive the machine.
    fsm->RowCount = rows != nullptr ? rowCount : 0;
    fsm->CurrState = 0;
}

// The first row of the current state that has a handler wins; a row with a null handler does not
// end the search. Without a match the message is ignored.
void FsmRunStateHandler(AdapterContext* adapter, ActionFsm* fsm, MlmeQueueElement* element) {
    for (uint32_t i = 0; i < fsm->RowCount; ++i) {
        const ActionFsmRow& row = fsm->Rows[i];
        if (row.State == fsm->CurrState && row.Handler != nullptr) {
            row.Handler(adapter, element);
            return;
        }
    }
}

// Runs the old state's Exit, then the new state's Entry, and stores the state last. Both callbacks
// therefore still see the old CurrState, and a transition made inside one of them is overwritten
// by the final store. Moving to the current state runs its Exit and Entry too.
void FsmStateTransition(AdapterContext* adapter, ActionFsm* fsm, uint32_t newState) {
    for (uint32_t i = 0; i < fsm->RowCount; ++i) {
        const ActionFsmRow& row = fsm->Rows[i];
        if (row.State == fsm->CurrState && row.Exit != nullptr) {
            row.Exit(adapter, fsm->Owner);
            break;
        }
    }
    for (uint32_t i = 0; i < fsm->RowCount; ++i) {
        const ActionFsmRow& row = fsm->Rows[i];
        if (row.State == newState && row.Entry != nullptr) {
            row.Entry(adapter, fsm->Owner);
            break;
        }
    }
    fsm->CurrState = newState;
}

MlmePeerRef MlmeMakePeerRef(const MacTableEntry* entry) {
    // A null entry gives MLME_NO_WLAN_INDEX with a zero address, so the result of a failed lookup
    // can be passed in directly.
    MlmePeerRef ref{MLME_NO_WLAN_INDEX, {}};
    if (entry == nullptr) return ref;
    ref.WlanIndex = entry->WlanIndex;
    std::memcpy(ref.Addr, entry->Addr, sizeof(ref.Addr));
    return ref;
}

MacTableEntry* MlmeLookupPeerRef(AdapterContext* adapter, PortContext* port,
                                 const MlmePeerRef& ref) {
    if (adapter == nullptr || port == nullptr || ref.WlanIndex >= MAX_LEN_OF_MAC_TABLE) {
        return nullptr;
    }
    MacTableEntry* entry = MlmeSyncMacTabMatchedWlanIdx(port, ref.WlanIndex);
    // The index alone is not proof: if index 5 was given to another station after the post, the
    // entry exists but its address differs, and the message must not act on that station.
    if (entry == nullptr || std::memcmp(entry->Addr, ref.Addr, sizeof(ref.Addr)) != 0) {
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "peer %u left the port before its message ran",
                 ref.WlanIndex);
        return nullptr;
    }
    return entry;
}

// ---------------------------------------------------------------- pool

namespace {

// The lists are circular with the head as a fixed member, so an empty list is a head that points
// to itself and no link on a list is null.
void ListInit(MlmeMemoryBlock* head) {
    head->Flink = head->Blink = head;
}

// Both neighbours must point back to the block. Checking before links are changed catches an
// overwritten link before it spreads to other blocks.
void CheckLinks(const MlmeMemoryBlock* block) {
    if (block->Flink->Blink != block || block->Blink->Flink != block) {
        os::VerifierFail("MLME pool: corrupt list links at %p", static_cast<const void*>(block));
    }
}

// Adds at the tail while allocation takes from the front, so a freed block is the last of the free
// ones to be handed out again.
void ListAppend(MlmeMemoryBlock* head, MlmeMemoryBlock* block) {
    CheckLinks(head);
    MlmeMemoryBlock* last = head->Blink;
    block->Flink = head;
    block->Blink = last;
    last->Flink = block;
    head->Blink = block;
}

void ListUnlink(MlmeMemoryBlock* block) {
    CheckLinks(block);
    block->Blink->Flink = block->Flink;
    block->Flink->Blink = block->Blink;
    block->Flink = block->Blink = nullptr;
}

bool ListEmpty(const MlmeMemoryBlock* head) {
    return head->Flink == head;
}

// The links are left unset; the caller must put the block on a list with ListAppend.
NTSTATUS NewBlock(AdapterContext* adapter, MlmeMemoryBlock** out) {
    void* memory = nullptr;
    NTSTATUS status = ALLOC_MEM(adapter, &memory, sizeof(MlmeMemoryBlock), kMlmePoolTag);
    if (status != STATUS_SUCCESS) return status;
    auto* block = static_cast<MlmeMemoryBlock*>(memory);
    block->Magic = MLME_MEMORY_MAGIC;
    block->CallerId = 0;
    *out = block;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS MlmeMemoryPoolInit(AdapterContext* adapter, uint32_t count) {
    MlmeMemoryPool* pool = &adapter->MlmeMemory;
    ListInit(&pool->FreeList);
    ListInit(&pool->UsedList);
    NdisAllocateSpinLock(&pool->Lock);
    pool->TotalBlocks = pool->FreeBlocks = pool->UsedBlocks = 0;
    NTSTATUS status = STATUS_SUCCESS;
    for (uint32_t i = 0; i < count; ++i) {
        MlmeMemoryBlock* block = nullptr;
        status = NewBlock(adapter, &block);
        // A failure keeps the blocks made so far. The pool is still marked ready, so they can be
        // used and MlmeFreeMemoryHandler can release them, while the caller gets the error status.
        if (status != STATUS_SUCCESS) break;
        ListAppend(&pool->FreeList, block);
        pool->TotalBlocks++;
        pool->FreeBlocks++;
    }
    pool->Ready.store(1);
    return status;
}

NTSTATUS MlmeAllocateMemoryEx(AdapterContext* adapter, uint32_t callerId, uint8_t** data) {
    MlmeMemoryPool* pool = &adapter->MlmeMemory;
    if (data == nullptr) return STATUS_INVALID_PARAMETER;
    *data = nullptr;
    // This first test has to come before the lock is touched, because the lock exists only once
    // MlmeMemoryPoolInit has created it, and Ready is set after that.
    if (pool->Ready.load() == 0) {
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "MlmeAllocateMemoryEx: pool not ready (caller 0x%08x)",
                 callerId);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_SUCCESS;
    MlmeMemoryBlock* block = nullptr;
    NdisAcquireSpinLock(&pool->Lock);
    // Checked again under the lock: a teardown may have begun since.
    if (pool->Ready.load() == 0) {
        NdisReleaseSpinLock(&pool->Lock);
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "MlmeAllocateMemoryEx: pool torn down (caller 0x%08x)",
                 callerId);
        return STATUS_UNSUCCESSFUL;
    }
    // The pool grows when it runs dry instead of refusing. With 2 initial blocks and 3 in use,
    // TotalBlocks is 3, and all 3 stay in the pool once they are freed.
    if (!ListEmpty(&pool->FreeList)) {
        block = pool->FreeList.Flink;
        ListUnlink(block);
        pool->FreeBlocks--;
    } else {
        // Runs with the spin lock held, thus at DISPATCH_LEVEL, so the allocation must be one that
        // is allowed there.
        status = NewBlock(adapter, &block);
        if (status == STATUS_SUCCESS) pool->TotalBlocks++;
    }
    if (block != nullptr) {
        // MlmeFreeMemory recognises a block only by finding it on the used list, so each block
        // handed out must be put there.
        ListAppend(&pool->UsedList, block);
        pool->UsedBlocks++;
        block->CallerId = callerId;
    }
    NdisReleaseSpinLock(&pool->Lock);
    if (block != nullptr) *data = block->Data;
    return status;
}

void MlmeFreeMemory(AdapterContext* adapter, void* data) {
    MlmeMemoryPool* pool = &adapter->MlmeMemory;
    if (data == nullptr || pool->Ready.load() == 0) return;
    NdisAcquireSpinLock(&pool->Lock);
    if (pool->Ready.load() == 0) {  // the teardown has released every block
        NdisReleaseSpinLock(&pool->Lock);
        return;
    }
    // A pointer is the pool's only when it is the data of a block on the
    // used list: stepping back from any other pointer could read outside it.
    MlmeMemoryBlock* block = nullptr;
    // The search takes time in proportion to the blocks in use. It also catches a second free: the
    // block is on the free list by then, is not found here, and the call only logs it.
    for (MlmeMemoryBlock* b = pool->UsedList.Flink; b != &pool->UsedList; b = b->Flink) {
        if (b->Data == data) {
            block = b;
            break;
        }
    }
    if (block == nullptr || block->Magic != MLME_MEMORY_MAGIC) {
        NdisReleaseSpinLock(&pool->Lock);
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "MlmeFreeMemory: %p is not a pool block", data);
        return;
    }
    ListUnlink(block);
    // The memory stays with the pool for later requests; the system gets it back in
    // MlmeFreeMemoryHandler.
    ListAppend(&pool->FreeList, block);
    block->CallerId = 0;
    pool->FreeBlocks++;
    pool->UsedBlocks--;
    NdisReleaseSpinLock(&pool->Lock);
}

void MlmeFreeMemoryHandler(AdapterContext* adapter) {
    MlmeMemoryPool* pool = &adapter->MlmeMemory;
    // The lists are read and the pool closed under its lock: the control
    // thread's deferred command callbacks may still take a block while the
    // halt gets here.
    NdisAcquireSpinLock(&pool->Lock);
    if (pool->FreeList.Flink == nullptr) {  // never built
        NdisReleaseSpinLock(&pool->Lock);
        return;
    }
    // Cleared under the lock, so allocations and frees that passed their first test see it in
    // their second and leave the lists alone.
    pool->Ready.store(0);
    // Blocks still in use join the free list so that the one loop below releases them all.
    // Pointers held by their users are dead after this.
    while (!ListEmpty(&pool->UsedList)) {
        MlmeMemoryBlock* block = pool->UsedList.Flink;
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "MLME block of caller 0x%08x still in use at teardown",
                 block->CallerId);
        ListUnlink(block);
        ListAppend(&pool->FreeList, block);
        pool->UsedBlocks--;
        pool->FreeBlocks++;
    }
    uint32_t released = 0;
    while (!ListEmpty(&pool->FreeList)) {
        MlmeMemoryBlock* block = pool->FreeList.Flink;
        ListUnlink(block);
        pool->FreeBlocks--;
        // A changed magic means the block's header was overwritten, so its memory is not handed to
        // the release routine. It is already unlinked, which lets the loop go on.
        if (block->Magic != MLME_MEMORY_MAGIC) {
            DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "MLME block with magic 0x%08x not released",
                     block->Magic);
            continue;
        }
        FreeMemoryWithMetaData(block, sizeof(MlmeMemoryBlock));
        ++released;
    }
    // TotalBlocks counts the initial blocks and those added by growth, so a difference shows that
    // some were skipped above.
    if (released != pool->TotalBlocks) {
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "MLME pool: %u of %u blocks released", released,
                 pool->TotalBlocks);
    }
    pool->TotalBlocks = 0;
    NdisReleaseSpinLock(&pool->Lock);
    NdisFreeSpinLock(&pool->Lock);
}

// ---------------------------------------------------------------- unbuilt neighbours

NTSTATUS MlmeSyncP2pSetListenState(AdapterContext* adapter, PortContext* port, uint32_t, uint32_t,
                                   uint32_t durationMs, uint8_t start) {
    // Not a recursion: the call has four arguments and resolves to the overload without the two
    // unused values.
    return MlmeSyncP2pSetListenState(adapter, port, durationMs, start);
}
// A null port counts as not connected.
bool MlmeCntlPortConnected(const PortContext* port) {
    return port != nullptr && (port->PortFlags.load() & PORT_FLAG_CONNECTED) != 0;
}
