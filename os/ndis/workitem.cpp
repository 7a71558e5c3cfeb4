#include "os/ndis/workitem.h"

#include <new>

#include "os/kernel/dpc.h"
#include "os/kernel/verifier.h"

namespace {

struct IoWorkItem {
    os::WorkItem item;

    // The NDIS routine and context travel with the queued item, so that a
    // queue made after this run started cannot change what it calls.
    static void Run(void* self, os::WorkItem*) {
        const os::WorkItemClient client = os::CurrentWorkItemClient();
        reinterpret_cast<NDIS_IO_WORKITEM_ROUTINE>(client.routine)(client.context, self);
    }
};

}  // namespace

NDIS_HANDLE NdisAllocateIoWorkItem(NDIS_HANDLE) {
    if (!os::VerifyIrqlAtMost(DISPATCH_LEVEL, "work item allocated")) return nullptr;
    void* mem = os::PoolAllocate(sizeof(IoWorkItem), kNdisIoWorkItemTag);
    if (mem == nullptr) return nullptr;
    return new (mem) IoWorkItem;
}

void NdisQueueIoWorkItem(NDIS_HANDLE workItem, NDIS_IO_WORKITEM_ROUTINE routine, void* context) {
    auto* w = static_cast<IoWorkItem*>(workItem);
    if (w == nullptr || routine == nullptr) return;
    if (!os::VerifyIrqlAtMost(DISPATCH_LEVEL, "work item queued")) return;
    const os::WorkItemClient client{reinterpret_cast<void (*)()>(routine), context};
    if (!os::QueueWorkItem(&w->item, &IoWorkItem::Run, w, client)) {
        os::VerifierFail("work item %p queued while still queued", workItem);
    }
}

void NdisFreeIoWorkItem(NDIS_HANDLE workItem) {
    auto* w = static_cast<IoWorkItem*>(workItem);
    if (w == nullptr) return;
    // Still queued, the worker would run freed memory: taken out first.
    if (os::RemoveWorkItem(&w->item)) os::VerifierFail("work item freed while queued");
    w->~IoWorkItem();
    os::PoolFree(w, kNdisIoWorkItemTag, sizeof(IoWorkItem));
}
