// NDIS I/O work items: an object allocated for a miniport adapter that runs
// one routine at PASSIVE_LEVEL on a system worker each time it is queued.
#pragma once
#include "os/ndis/ndis.h"

using NDIS_IO_WORKITEM_ROUTINE = void (*)(void* context, NDIS_HANDLE workItem);

// Pool tag of the work-item objects, so that a work item never freed shows
// up in the verifier's leak check.
inline constexpr uint32_t kNdisIoWorkItemTag = os::PoolTag("NDwi");

// Null when the object cannot be allocated.
NDIS_HANDLE NdisAllocateIoWorkItem(NDIS_HANDLE miniportAdapterHandle);
// Queues the routine. Queuing an item that is still queued is a verifier
// failure; the item is left as it is (its first routine and context run).
// DISPATCH_LEVEL at most.
void NdisQueueIoWorkItem(NDIS_HANDLE workItem, NDIS_IO_WORKITEM_ROUTINE routine, void* context);
// Frees the item; the caller makes sure it is not queued (a queued item is
// a verifier failure, taken out of the queue first). The routine may free
// its own item.
void NdisFreeIoWorkItem(NDIS_HANDLE workItem);
