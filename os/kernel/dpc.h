// Deferred procedure calls (run at DISPATCH_LEVEL on the stand-in's DPC
// threads, one per simulated processor) and I/O work items (run at
// PASSIVE_LEVEL on a pool of system workers).
//
// As on a multiprocessor kernel, two DPCs may run at the same time on two
// processors, and so may two work items. A DPC runs on the processor of the
// thread that queued it: a DPC thread queues to its own processor, every
// other thread to the processor it was given on its first queue.
#pragma once
#include <cstdint>

namespace os {

struct KDPC;
using DpcRoutine = void (*)(KDPC* dpc, void* context, void* arg1, void* arg2);

struct KDPC {
    DpcRoutine routine = nullptr;
    void* context = nullptr;
    void* arg1 = nullptr;
    void* arg2 = nullptr;
    bool queued = false;     // in a processor's queue; cleared when a DPC thread takes it
    uint32_t processor = 0;  // the queue it is in, while queued
    uint64_t sequence = 0;   // its place in the order of queuing, while queued
};

struct WorkItem;
using WorkItemRoutine = void (*)(void* context, WorkItem* item);

// What a layer above (NDIS) queues with the item: its own routine and
// context, stored and taken together with the item's, so that a queue
// after the run started never changes what that run calls.
struct WorkItemClient {
    void (*routine)() = nullptr;  // the client's own type, cast back by the client
    void* context = nullptr;
};

struct WorkItem {
    WorkItemRoutine routine = nullptr;
    void* context = nullptr;
    WorkItemClient client;
    bool queued = false;  // cleared when a worker takes it
};

// Simulated processors, each with its own DPC thread (at least two).
uint32_t ProcessorCount();
bool IsDpcThread();
// Waits until every DPC queued before the call has run or been removed; DPCs
// queued meanwhile (a DPC that queues itself again) are not waited for.
// PASSIVE_LEVEL only.
void FlushQueuedDpcs();
// For the clock, after it fired timers: waits until every DPC queued before
// the call to a processor other than the caller's has run, except on a
// processor held up (below), whose DPC may wait for what the caller holds.
void WaitDpcsOfOtherProcessors();
// Queues the DPC to a processor other than the calling DPC thread's (from
// any other thread, as KeInsertQueueDpc): a timer that falls due while a DPC
// stalls its processor runs on another one.
bool InsertQueueDpcElsewhere(KDPC* dpc);

// While a DPC thread waits for a lock or for other processors, the clock does
// not wait for its DPCs. Does nothing on other threads.
class ProcessorHeldUp {
public:
    ProcessorHeldUp();
    ~ProcessorHeldUp();
    ProcessorHeldUp(const ProcessorHeldUp&) = delete;
    ProcessorHeldUp& operator=(const ProcessorHeldUp&) = delete;

private:
    uint32_t processor_;
};

// Takes the DPC out of its queue and waits until no processor runs it (the
// caller's own run excepted, so that a DPC may release its own object).
// Returns true when it was queued. The caller makes sure that nothing queues
// it again.
bool RemoveDpcAndWait(KDPC* dpc);

// Returns false when the item is already queued (it is then left as it is).
bool QueueWorkItem(WorkItem* item, WorkItemRoutine routine, void* context,
                   WorkItemClient client = {});
// Inside a work item's routine: the client part queued with this run.
WorkItemClient CurrentWorkItemClient();
// Takes a queued item out of the queue; false when it was not queued.
bool RemoveWorkItem(WorkItem* item);
// Waits until the workers have nothing queued or running.
void FlushWorkItems();
// No DPC queued or running on any processor and no work item queued (unless
// held) or running: nothing the stand-in itself runs is under way.
bool DpcsAndWorkItemsIdle();
// For tests that need an item to stay queued: while held, no worker takes
// an item from the queue (items already running go on).
void HoldWorkItems(bool hold);

}  // namespace os

using KDPC = os::KDPC;
void KeInitializeDpc(KDPC* dpc, os::DpcRoutine routine, void* context);
// Returns false when the DPC is already queued.
bool KeInsertQueueDpc(KDPC* dpc, void* arg1, void* arg2);
// True only when the DPC was waiting in a queue and is now out of it; a DPC
// that a processor has already taken is not removed.
bool KeRemoveQueueDpc(KDPC* dpc);
inline void KeFlushQueuedDpcs() { os::FlushQueuedDpcs(); }
