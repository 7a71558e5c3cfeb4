#include "os/ndis/workitem.h"

#include <new>

#include "os/kernel/dpc.h"
#include "os/kernel/verifier.h"

namespace {

struct IoWorkItem {
    os::WorkItem item;
    NDIS_IO_WORKITEM_ROUTINE routine = nullptr;
    void* context = nullptr;

    static void Run(void* self, os::WorkItem*) {
        auto* w = static_cast<IoWorkItem*>(self);
        w->routine(w->context, w);
    }
};

}  // namespace

NDIS_HANDLE NdisAllocateIoWorkItem(NDIS_HANDLE) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        os::VerifierFail("work item allocated at IRQL %u", KeGetCurrentIrql());
        return nullptr;
    }
    void* mem = os::PoolAllocate(sizeof(IoWorkItem), kNdisIoWorkItemTag);
    if (mem == nullptr) return nullptr;
    return new (mem) IoWorkItem;
}

void NdisQueueIoWorkItem(NDIS_HANDLE workItem, NDIS_IO_WORKITEM_ROUTINE routine, void* context) {
    auto* w = static_cast<IoWorkItem*>(workItem);
    if (w == nullptr || routine == nullptr) return;
    w->routine = routine;
    w->context = context;
    os::QueueWorkItem(&w->item, &IoWorkItem::Run, w);
}

void NdisFreeIoWorkItem(NDIS_HANDLE workItem) {
    auto* w = static_cast<IoWorkItem*>(workItem);
    if (w == nullptr) return;
    w->~IoWorkItem();
    os::PoolFree(w, kNdisIoWorkItemTag, sizeof(IoWorkItem));
}
