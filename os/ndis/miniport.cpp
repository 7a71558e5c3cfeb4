/*
 * Passes a miniport's status indications to the OS-side block behind its adapter handle, queues
 * its work items for a system worker, and counts handles still open at teardown. A work item goes
 * through one trampoline, which recovers the driver's routine and context from the running item's
 * client record. Misuse is reported to the verifier and the call then returns without going
 * further.
 */
#include "os/ndis/miniport.h"

#include "os/kernel/files.h"
#include "os/kernel/registry.h"
#include "os/kernel/verifier.h"
#include "os/ndis/config.h"
#include "os/ndis/interrupt.h"

void NdisMIndicateStatusEx(NDIS_HANDLE miniportAdapterHandle,
                           const NDIS_STATUS_INDICATION* indication) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        os::VerifierFail("status indication at IRQL %u", KeGetCurrentIrql());
        return;
    }
    if (indication == nullptr ||
        indication->Header.Type != NDIS_OBJECT_TYPE_STATUS_INDICATION ||
        indication->Header.Revision != 1 ||
        indication->Header.Size != NDIS_SIZEOF_STATUS_INDICATION_REVISION_1) {
        os::VerifierFail("status indication with a bad object header");
        return;
    }
    // The handle is cast unchecked, so it must point to a MiniportBlock or be null. A null block
    // or one without a callback drops the indication with no report.
    auto* block = static_cast<os::ndis::MiniportBlock*>(miniportAdapterHandle);
    if (block == nullptr || block->IndicateStatus == nullptr) return;
    block->IndicateStatus(block->Context, indication);
}

namespace {
void RunIoWorkItem(void* context, os::WorkItem*) {
    // The worker's own context is the NDIS_IO_WORKITEM, handed to the routine as its second
    // argument; the driver's context comes from this local copy.
    const os::WorkItemClient client = os::CurrentWorkItemClient();
    reinterpret_cast<NDIS_IO_WORKITEM_FUNCTION>(client.routine)(client.context, context);
}
}  // namespace

bool NdisQueueIoWorkItem(NDIS_IO_WORKITEM* workItem, NDIS_IO_WORKITEM_FUNCTION routine,
                         void* context) {
    if (workItem == nullptr || routine == nullptr) return false;
    if (!os::VerifyIrqlAtMost(DISPATCH_LEVEL, "work item queued")) return false;
    // Routine and context go with the queued item (see RunIoWorkItem).
    return os::QueueWorkItem(&workItem->Item, RunIoWorkItem, workItem,
                             {reinterpret_cast<void (*)()>(routine), context});
}

namespace os::ndis {

bool CheckNoLeakedHandles(NDIS_HANDLE miniportAdapterHandle, const char* when) {
    const struct {
        const char* kind;
        size_t open;
    } handles[] = {
        {"registry key", Registry::OpenKeyCount()},
        {"file", OpenFileCount()},
        {"interrupt registration", RegisteredInterruptCount()},
        {"configuration", AdapterConfig(miniportAdapterHandle).OpenHandles()},
    };
    bool clean = true;
    // The loop doesn't stop at the first hit: two open files and one interrupt give two reports,
    // then false.
    for (const auto& h : handles) {
        if (h.open == 0) continue;
        VerifierFail("%s: %zu %s handle(s) still open", when, h.open, h.kind);
        clean = false;
    }
    return clean;
}

}  // namespace os::ndis
