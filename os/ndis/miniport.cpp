#include "os/ndis/miniport.h"

#include "os/kernel/verifier.h"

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
    auto* block = static_cast<os::ndis::MiniportBlock*>(miniportAdapterHandle);
    if (block == nullptr || block->IndicateStatus == nullptr) return;
    block->IndicateStatus(block->Context, indication);
}

namespace {
void RunIoWorkItem(void* context, os::WorkItem*) {
    auto* workItem = static_cast<NDIS_IO_WORKITEM*>(context);
    workItem->Routine(workItem->Context, workItem);
}
}  // namespace

bool NdisQueueIoWorkItem(NDIS_IO_WORKITEM* workItem, NDIS_IO_WORKITEM_FUNCTION routine,
                         void* context) {
    if (workItem == nullptr || routine == nullptr) return false;
    workItem->Routine = routine;
    workItem->Context = context;
    return os::QueueWorkItem(&workItem->Item, RunIoWorkItem, workItem);
}
