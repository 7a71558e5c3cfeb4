// DMA packet pools and queues of one adapter.
//
// Every queue is a circular doubly linked list under its own spin lock. Each
// insert and unlink first checks the links it relies on; a corrupt link stops
// the system through the verifier (the kernel's fail-fast for a corrupt list
// entry) and is never followed. Pools are built once when the host interface
// starts; the data path only takes and returns packets (first in, first out)
// and never allocates. A receive pool's free packets sit in a ring of
// pointers rather than a list (RxDmaqPool).
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// ---- the queue discipline, for any queue of the adapter ----
void DmaqQueueInit(DmaqQueue* queue);
bool DmaqQueueEmpty(const DmaqQueue* queue);
void DmaqAppend(DmaqQueue* queue, DmaqLink* entry);
void DmaqInsertHead(DmaqQueue* queue, DmaqLink* entry);
DmaqLink* DmaqRemoveHead(DmaqQueue* queue);
DmaqLink* DmaqRemoveTail(DmaqQueue* queue);
// Unlinks an entry of a queue whose lock the caller holds; false (after the
// verifier stopped the system) when the neighbours' links do not point at it.
bool DmaqUnlinkLocked(DmaqQueue* queue, DmaqLink* entry);
// Unlinks the first entry (from the head) the predicate accepts.
template <typename Predicate>
DmaqLink* DmaqRemoveFirst(DmaqQueue* queue, Predicate accept);

// ---- pools ----
NTSTATUS TxDmaqInit(AdapterContext* adapter, uint32_t pool, uint32_t count, uint32_t bufferSize,
                    uint32_t sgSize);
NTSTATUS RxDmaqInit(AdapterContext* adapter, uint32_t pool, uint32_t count, uint32_t bufferSize);
void TxDmaqDeinit(AdapterContext* adapter);
void RxDmaqDeinit(AdapterContext* adapter);

TxDmaqPacket* TxDmaqAlloc(AdapterContext* adapter, uint32_t pool);
// Up to `count` packets of the pool under one acquisition of its lock, in
// the order TxDmaqAlloc would give them; returns how many were taken.
uint32_t TxDmaqAllocRun(AdapterContext* adapter, uint32_t pool, TxDmaqPacket** packets,
                        uint32_t count);
// A freed packet goes to the pool's head: the next frame takes the packet
// (and the buffer and scatter-gather lines) the last one left warm, not the
// one freed longest ago.
void TxDmaqFree(AdapterContext* adapter, TxDmaqPacket* packet);
// TxDmaqFree for a run of packets: one acquisition of a pool's lock for
// the packets of that pool that follow one another, which leave the head in
// the run's order (the next run takes them back as they were).
void TxDmaqFreeRun(AdapterContext* adapter, TxDmaqPacket* const* packets, uint32_t n);
uint32_t TxDmaqStat(AdapterContext* adapter, uint32_t pool);
RxDmaqPacket* RxDmaqAlloc(AdapterContext* adapter, uint32_t pool);
void RxDmaqFree(AdapterContext* adapter, RxDmaqPacket* packet);
// RxDmaqFree for a run of packets: one acquisition of a pool's lock for the
// packets of that pool that follow one another.
void RxDmaqFreeRun(AdapterContext* adapter, RxDmaqPacket* const* packets, uint32_t n);
uint32_t RxDmaqStat(AdapterContext* adapter, uint32_t pool);

// ---- transmit queues ----
inline constexpr uint16_t TX_DONE_ID_HEAD = 0xFFFF;
inline constexpr uint16_t TX_DONE_ID_AGEOUT = 0xFFFE;

void TxProcqEnqueue(AdapterContext* adapter, TxDmaqPacket* packet, uint32_t queue, bool atHead);
// Appends the packets of `packets` whose queue index is `queue`, in order,
// under one acquisition of that queue's lock; returns how many.
uint32_t TxProcqEnqueueRun(AdapterContext* adapter, TxDmaqPacket* const* packets, uint32_t n,
                           uint32_t queue);
TxDmaqPacket* TxProcqDequeue(AdapterContext* adapter, uint32_t queue);
TxDmaqPacket* TxProcqDequeueByAddr(AdapterContext* adapter, uint32_t queue, const uint8_t* mac);
TxDmaqPacket* TxProcqDequeueByPort(AdapterContext* adapter, uint32_t queue, PortContext* port);
uint32_t TxProcqStat(AdapterContext* adapter, uint32_t queue);
// A drain pass holds a process queue's lock across its run of frames (taken
// inside the ring's lock): the Held calls take and put back packets under
// it, so a frame leaves the queue and reaches the done-wait queue while a
// drop by port or peer, which takes the queue's lock, waits.
void TxProcqHold(AdapterContext* adapter, uint32_t queue);
void TxProcqUnhold(AdapterContext* adapter, uint32_t queue);
TxDmaqPacket* TxProcqDequeueHeld(AdapterContext* adapter, uint32_t queue);
// The packet at the queue's head, left where it is (the queue held); null
// when the queue is empty.
TxDmaqPacket* TxProcqPeekHeld(AdapterContext* adapter, uint32_t queue);
void TxProcqEnqueueHeld(AdapterContext* adapter, TxDmaqPacket* packet, uint32_t queue, bool atHead);

void TxDoneWaitqEnqueue(AdapterContext* adapter, TxDmaqPacket* packet);
// Appends a run of packets, in order, under one acquisition of the lock,
// with the enqueue time the caller read once for its whole pass.
void TxDoneWaitqEnqueueRun(AdapterContext* adapter, TxDmaqPacket* const* packets, uint32_t n,
                           int64_t now);
// By MSDU id; TX_DONE_ID_HEAD takes the head, TX_DONE_ID_AGEOUT the first
// packet that waited AgeoutMsduReport seconds (none: the sweep time is kept).
TxDmaqPacket* TxDoneWaitqDequeue(AdapterContext* adapter, uint16_t id);
// TxDoneWaitqDequeue for a run of MSDU ids (a transmit-done report's),
// under one acquisition of the queue's lock for the indexed ones: out[k] is
// the packet that waited under ids[k], null when none did.
void TxDoneWaitqDequeueRun(AdapterContext* adapter, const uint16_t* ids, uint32_t n,
                           TxDmaqPacket** out);
TxDmaqPacket* TxDoneWaitqDequeueTail(AdapterContext* adapter);
TxDmaqPacket* TxDoneWaitqDequeueByAddr(AdapterContext* adapter, const uint8_t* mac);
TxDmaqPacket* TxDoneWaitqDequeueByPort(AdapterContext* adapter, PortContext* port);
// The first packet of the port (any port for nullptr) whose descriptor no
// ring holds any more.
TxDmaqPacket* TxDoneWaitqDequeueOffRing(AdapterContext* adapter, PortContext* port);
// Calls visit for each done-wait packet of the port (or to the address)
// with the queue's lock held: the packets stay queued, and visit must
// neither take the lock nor free them. Returns how many it visited.
uint32_t TxDoneWaitqVisitByPort(AdapterContext* adapter, PortContext* port,
                                void (*visit)(TxDmaqPacket*));
uint32_t TxDoneWaitqVisitByAddr(AdapterContext* adapter, const uint8_t* mac,
                                void (*visit)(TxDmaqPacket*));
uint32_t TxDoneWaitqTotal(AdapterContext* adapter);
void TxDoneWaitqStat(AdapterContext* adapter);

void TxDWaitqEnqueue(AdapterContext* adapter, TxDmaqPacket* packet);
// The packet whose DMA buffer is `buffer`, or the head for null.
TxDmaqPacket* TxDWaitqDequeue(AdapterContext* adapter, const uint8_t* buffer);
uint32_t TxDWaitqStat(AdapterContext* adapter);

void TxEapolqEnqueue(AdapterContext* adapter, TxDmaqPacket* packet);
TxDmaqPacket* TxEapolqDequeue(AdapterContext* adapter);
uint32_t TxEapolqStat(AdapterContext* adapter);

TxDmaqPacket* TxNblqDequeue(AdapterContext* adapter);
TxDmaqPacket* TxNblqDequeueByAddr(AdapterContext* adapter, const uint8_t* mac);
TxDmaqPacket* TxNblqDequeueByPort(AdapterContext* adapter, PortContext* port);

void TxBmcPsqEnqueue(AdapterContext* adapter, TxDmaqPacket* packet, uint32_t queue);
TxDmaqPacket* TxBmcPsqDequeue(AdapterContext* adapter, uint32_t queue);
TxDmaqPacket* TxBmcPsqDequeueByAddr(AdapterContext* adapter, uint32_t queue, const uint8_t* mac);
// The first packet of port `queue` in that port's queue.
TxDmaqPacket* TxBmcPsqDequeueByPort(AdapterContext* adapter, uint32_t queue);
uint32_t TxBmcPsqStat(AdapterContext* adapter, uint32_t queue);

void TxUcPsqEnqueue(AdapterContext* adapter, TxDmaqPacket* packet, uint32_t queue);
TxDmaqPacket* TxUcPsqDequeue(AdapterContext* adapter, uint32_t queue);
TxDmaqPacket* TxUcPsqDequeueByAddr(AdapterContext* adapter, uint32_t queue, const uint8_t* mac);
TxDmaqPacket* TxUcPsqDequeueByPort(AdapterContext* adapter, uint32_t queue, PortContext* port);

// ---- receive queues ----
void RxProcqEnqueue(AdapterContext* adapter, RxDmaqPacket* packet, uint32_t ring);
RxDmaqPacket* RxProcqDequeue(AdapterContext* adapter, uint32_t ring);
uint32_t RxProcqStat(AdapterContext* adapter, uint32_t ring);
uint32_t RxReorderqStat(AdapterContext* adapter, uint32_t slot);
// Inserts a received frame into its agreement's reorder queue in circular
// sequence order; false (not queued) when the agreement has no queue, or the
// sequence number is queued already and the frame is not a further part of
// that A-MSDU (a repeated first part marks the agreement so that its further
// parts are refused too).
bool RxReorderqEnqueue(AdapterContext* adapter, RxDmaqPacket* packet, BaRecEntry* agreement);
inline constexpr uint16_t RX_REORDERQ_HEAD = 0xFFFF;
// RX_REORDERQ_HEAD: the head. Exact: the first frame numbered `seq`
// (skipping older ones). Not exact: the head when it is at or before `seq`.
RxDmaqPacket* RxReorderqDequeue(AdapterContext* adapter, uint32_t slot, uint16_t seq, bool exact);
// The 12-bit sequence number and A-MSDU part code of a queued frame.
uint16_t RxPacketSeq(const RxDmaqPacket* packet);
uint8_t RxPacketAmsduPart(const RxDmaqPacket* packet);
// The head for null, else the packet whose 802.11 header is `header`.
RxDmaqPacket* RxSysWaitqDequeue(AdapterContext* adapter, const uint8_t* header);

// A queue of a pool never built has no links at all: it holds nothing, as
// DmaqRemoveHead has it, and a search of it finds nothing (the access
// point's clean-ups search the power-save queues of an adapter whose
// transmit pools may not be built).
template <typename Predicate>
DmaqLink* DmaqRemoveFirst(DmaqQueue* queue, Predicate accept) {
    DmaqLink* found = nullptr;
    NdisAcquireSpinLock(&queue->Lock);
    for (DmaqLink* e = queue->Head.Flink; e != nullptr && e != &queue->Head; e = e->Flink) {
        if (accept(e)) {
            if (DmaqUnlinkLocked(queue, e)) found = e;
            break;
        }
    }
    NdisReleaseSpinLock(&queue->Lock);
    return found;
}
