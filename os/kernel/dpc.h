// Deferred procedure calls (run at DISPATCH_LEVEL on the stand-in's DPC
// thread) and I/O work items (run at PASSIVE_LEVEL on a system worker).
#pragma once

namespace os {

struct KDPC;
using DpcRoutine = void (*)(KDPC* dpc, void* context, void* arg1, void* arg2);

struct KDPC {
    DpcRoutine routine = nullptr;
    void* context = nullptr;
    void* arg1 = nullptr;
    void* arg2 = nullptr;
    bool queued = false;
};

struct WorkItem;
using WorkItemRoutine = void (*)(void* context, WorkItem* item);

struct WorkItem {
    WorkItemRoutine routine = nullptr;
    void* context = nullptr;
    bool queued = false;
};

bool IsDpcThread();
// Waits until every DPC queued so far has run (the caller must be at PASSIVE_LEVEL).
void FlushQueuedDpcs();

// Returns false when the item is already queued.
bool QueueWorkItem(WorkItem* item, WorkItemRoutine routine, void* context);
// Waits until the worker has nothing queued or running.
void FlushWorkItems();

}  // namespace os

using KDPC = os::KDPC;
void KeInitializeDpc(KDPC* dpc, os::DpcRoutine routine, void* context);
// Returns false when the DPC is already queued.
bool KeInsertQueueDpc(KDPC* dpc, void* arg1, void* arg2);
bool KeRemoveQueueDpc(KDPC* dpc);
inline void KeFlushQueuedDpcs() { os::FlushQueuedDpcs(); }
