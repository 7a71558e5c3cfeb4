/*
 * Serves a miniport's PCI and DMA calls by finding the os::PciFunction bound to its adapter handle
 * and forwarding to it. Binding has to come first; the map behind it is shared by all threads
 * under one mutex. DMA adapter and scatter-gather handles are pool objects that keep the
 * function's pointer, so building and freeing lists bypasses the map, and the function must
 * outlive those handles. A list is built by walking a packet's descriptor chain and mapping each
 * piece of host memory for the device; freeing the list undoes those mappings.
 */
#include "os/ndis/ndis_pci.h"

#include <algorithm>
#include "os/ndis/nbl.h"

#include <map>
#include <new>
#include <mutex>

#include "os/kernel/verifier.h"

namespace {

std::mutex gBindingMutex;
std::map<NDIS_HANDLE, os::PciFunction*> gBindings;

// The lock covers the lookup alone. The pointer is used after it is released, so unbinding does
// not wait for a call in progress, and the function must stay alive until such calls return.
os::PciFunction* FunctionOf(NDIS_HANDLE handle) {
    std::lock_guard lock(gBindingMutex);
    auto it = gBindings.find(handle);
    return it == gBindings.end() ? nullptr : it->second;
}

// Handles the stand-in gives out for the DMA adapter and scatter-gather
// registration: the function itself, tagged by kind.
struct DmaHandle {
    // Copied when the handle is made: unbinding or rebinding the adapter later does not change it.
    os::PciFunction* Function;
    // False for a DMA adapter, which list allocation then refuses; true for a scatter-gather
    // registration.
    bool ScatterGather;
    // The miniport's list handler, kept untyped and cast back at the call; null means no callback.
    void* ProcessSgList = nullptr;
};

}  // namespace

void NdisBindPciFunction(NDIS_HANDLE miniportAdapterHandle, os::PciFunction* function) {
    std::lock_guard lock(gBindingMutex);
    // Binding a handle again replaces its earlier function. The map does not own either one.
    gBindings[miniportAdapterHandle] = function;
}

void NdisUnbindPciFunction(NDIS_HANDLE miniportAdapterHandle) {
    std::lock_guard lock(gBindingMutex);
    gBindings.erase(miniportAdapterHandle);
}

namespace os::ndis {
os::PciFunction* BoundPciFunction(NDIS_HANDLE miniportAdapterHandle) {
    return FunctionOf(miniportAdapterHandle);
}
}  // namespace os::ndis

uint32_t NdisMGetBusData(NDIS_HANDLE handle, uint32_t whichSpace, uint32_t offset, void* buffer,
                         uint32_t length) {
    os::PciFunction* function = FunctionOf(handle);
    // Another bus space gives the same 0 as an unbound handle, with the buffer left untouched.
    if (function == nullptr || whichSpace != PCI_WHICHSPACE_CONFIG) return 0;
    return static_cast<uint32_t>(
        function->ReadConfig(offset, {static_cast<uint8_t*>(buffer), length}));
}

uint32_t NdisMSetBusData(NDIS_HANDLE handle, uint32_t whichSpace, uint32_t offset,
                         const void* buffer, uint32_t length) {
    os::PciFunction* function = FunctionOf(handle);
    if (function == nullptr || whichSpace != PCI_WHICHSPACE_CONFIG) return 0;
    return static_cast<uint32_t>(
        function->WriteConfig(offset, {static_cast<const uint8_t*>(buffer), length}));
}

void NdisMQueryAdapterResources(NDIS_HANDLE handle, NDIS_RESOURCE_LIST* list) {
    *list = NDIS_RESOURCE_LIST{};
    os::PciFunction* function = FunctionOf(handle);
    if (function == nullptr) return;
    for (const os::PciResource& r : function->Resources()) {
        // Resources past the eighth are dropped without a report.
        if (list->Count == NDIS_MAX_RESOURCES) break;
        // Port is the fallback for whatever is neither memory nor interrupt.
        NdisResourceType type = NdisResourceType::Port;
        if (r.type == os::PciResource::Type::Memory) type = NdisResourceType::Memory;
        if (r.type == os::PciResource::Type::Interrupt) type = NdisResourceType::Interrupt;
        list->Descriptors[list->Count++] = {type, r.start, r.length, r.level, r.vector};
    }
}

void NdisMGetDeviceProperty(NDIS_HANDLE handle, void** physicalDeviceObject,
                            void** functionalDeviceObject, void** nextDeviceObject) {
    os::PciFunction* function = FunctionOf(handle);
    // The stand-in has no device stack; the function stands for all three.
    *physicalDeviceObject = function;
    *functionalDeviceObject = function;
    *nextDeviceObject = function;
}

NTSTATUS NdisMMapIoSpace(NDIS_REGISTER_WINDOW** window, NDIS_HANDLE handle,
                         uint64_t physicalAddress, uint32_t length) {
    *window = nullptr;
    os::PciFunction* function = FunctionOf(handle);
    if (function == nullptr) return STATUS_UNSUCCESSFUL;
    *window = function->MapRegisterWindow(physicalAddress, length);
    // A refused mapping is told apart from a missing binding, which gave STATUS_UNSUCCESSFUL
    // above.
    return *window == nullptr ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

void NdisMUnmapIoSpace(NDIS_HANDLE handle, NDIS_REGISTER_WINDOW* window) {
    os::PciFunction* function = FunctionOf(handle);
    // Windows have to be unmapped before the adapter is unbound, or the unmap ends here.
    if (function == nullptr) {
        os::VerifierFail("register window unmapped through a handle with no function");
        return;
    }
    function->UnmapRegisterWindow(window);
}

NDIS_HANDLE NdisMAllocateDmaAdapter(NDIS_HANDLE handle, const NDIS_DMA_DESCRIPTION* description) {
    os::PciFunction* function = FunctionOf(handle);
    // Of the description only Master is consulted: a function that is no bus master gets no
    // adapter.
    if (function == nullptr || description == nullptr || !description->Master) return nullptr;
    void* mem = os::PoolAllocate(sizeof(DmaHandle), os::PoolTag("DmaA"));
    if (mem == nullptr) return nullptr;
    return new (mem) DmaHandle{function, false};
}

void NdisMFreeDmaAdapter(NDIS_HANDLE dmaAdapter) {
    if (dmaAdapter == nullptr) return;
    // Tag and size repeat those of the allocation. DmaHandle is trivially destructible, so no
    // destructor call is needed.
    os::PoolFree(dmaAdapter, os::PoolTag("DmaA"), sizeof(DmaHandle));
}

void NdisMAllocateSharedMemory(NDIS_HANDLE handle, uint32_t length, bool, void** virtualAddress,
                               uint64_t* physicalAddress) {
    *virtualAddress = nullptr;
    *physicalAddress = 0;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        os::VerifierFail("shared memory allocated at IRQL %u", KeGetCurrentIrql());
        return;
    }
    os::PciFunction* function = FunctionOf(handle);
    if (function == nullptr) return;
    if (function->AllocateCommonBuffer(length, virtualAddress, physicalAddress) !=
        STATUS_SUCCESS) {
        *virtualAddress = nullptr;
        *physicalAddress = 0;
    }
}

void NdisMFreeSharedMemory(NDIS_HANDLE handle, uint32_t length, bool, void* virtualAddress,
                           uint64_t physicalAddress) {
    // Above PASSIVE_LEVEL the buffer is not freed and stays allocated.
    if (!os::VerifyIrqlAtMost(PASSIVE_LEVEL, "shared memory freed")) return;
    os::PciFunction* function = FunctionOf(handle);
    if (function == nullptr) {
        os::VerifierFail("shared memory freed through a handle with no function");
        return;
    }
    function->FreeCommonBuffer(length, virtualAddress, physicalAddress);
}

NTSTATUS NdisMRegisterScatterGatherDma(NDIS_HANDLE handle, NDIS_SG_DMA_DESCRIPTION* description,
                                       NDIS_HANDLE* sgDmaHandle) {
    *sgDmaHandle = nullptr;
    os::PciFunction* function = FunctionOf(handle);
    if (function == nullptr || description == nullptr) return STATUS_UNSUCCESSFUL;
    void* mem = os::PoolAllocate(sizeof(DmaHandle), os::PoolTag("DmaS"));
    if (mem == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *sgDmaHandle = new (mem) DmaHandle{function, true, description->ProcessSGListHandler};
    description->ScatterGatherListSize = NDIS_SG_LIST_SIZE;
    return STATUS_SUCCESS;
}

// Lists built through this handle must be freed first, since freeing them reads the function from
// it.
void NdisMDeregisterScatterGatherDma(NDIS_HANDLE sgDmaHandle) {
    if (sgDmaHandle == nullptr) return;
    os::PoolFree(sgDmaHandle, os::PoolTag("DmaS"), sizeof(DmaHandle));
}

// ---------------------------------------------------------------- scatter-gather lists

namespace {
std::atomic<uint32_t> gFailSgLists{0};
std::atomic<uint32_t> gSgSplit{0};

// An element's Reserved word carries the mapping's handle, so that the
// unmap finds its slot without a search.
void UnmapElements(os::PciFunction* function, SCATTER_GATHER_LIST* list, uint32_t count) {
    // The count is passed in because a build that fails midway has not yet written
    // NumberOfElements.
    for (uint32_t i = 0; i < count; ++i) {
        // Reserved is 0 for a range too long for a mapping slot; the unmap then looks it up by bus
        // address.
        function->Dma().UnmapHostRange(list->Elements[i].Address, list->Elements[i].Reserved);
    }
}
}  // namespace

namespace os::ndis {
// Sets the number of failures still to come, replacing what was left; 0 cancels them.
void FailNextSgLists(uint32_t n) { gFailSgLists.store(n); }
// Caps the bytes of one element; 0 gives one element per descriptor again.
void SetSgElementSplit(uint32_t bytes) { gSgSplit.store(bytes); }
}  // namespace os::ndis

NDIS_STATUS NdisMAllocateNetBufferSGList(NDIS_HANDLE sgDmaHandle, NET_BUFFER* netBuffer,
                                         void* context, uint32_t, void* sgBuffer,
                                         uint32_t sgBufferSize) {
    auto* handle = static_cast<DmaHandle*>(sgDmaHandle);
    if (handle == nullptr || !handle->ScatterGather || netBuffer == nullptr ||
        sgBuffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Exactly DISPATCH_LEVEL is required; a lower level is refused too.
    if (KeGetCurrentIrql() != DISPATCH_LEVEL) {
        os::VerifierFail("scatter-gather list allocated at IRQL %u", KeGetCurrentIrql());
        return STATUS_INVALID_PARAMETER;
    }
    // Uses up one injected failure. A lost exchange reloads n, so with 2 set, two calls fail even
    // when several threads race, and the counter cannot drop below 0.
    for (uint32_t n = gFailSgLists.load(); n != 0;) {
        if (gFailSgLists.compare_exchange_weak(n, n - 1)) return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* list = static_cast<SCATTER_GATHER_LIST*>(sgBuffer);
    const uint32_t capacity = SgListCapacity(sgBufferSize);
    // Read once, so that a change during the walk cannot mix two sizes in one list.
    const uint32_t split = gSgSplit.load();
    uint32_t count = 0;
    // The list starts at the current descriptor's first byte: the frame
    // begins CurrentMdlOffset bytes into the first element.
    uint32_t left = netBuffer->CurrentMdlOffset + netBuffer->DataLength;
    for (MDL* mdl = netBuffer->CurrentMdl; mdl != nullptr && left != 0; mdl = mdl->Next) {
        // The last descriptor is clipped to the bytes left. With offset 14 and 1500 data bytes,
        // left is 1514; descriptors of 1000 and 2048 bytes yield 1000 and 514.
        uint32_t take = std::min(mdl->ByteCount, left);
        // A descriptor's bytes start ByteOffset into its first page.
        uint8_t* at = mdl->StartVa + mdl->ByteOffset;
        while (take != 0) {
            // With a split of 400, a take of 1000 becomes pieces of 400, 400 and 200.
            const uint32_t piece = split != 0 ? std::min(split, take) : take;
            uint64_t bus = 0;
            uint32_t mapping = 0;
            // Capacity is tested before mapping, so no mapping is made that the list has no room
            // to record.
            if (count == capacity || handle->Function->Dma().MapHostRange(
                                         at, piece, &bus, &mapping) != STATUS_SUCCESS) {
                // All or nothing: the earlier pieces are unmapped, while the one that failed has
                // no mapping to undo.
                UnmapElements(handle->Function, list, count);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            list->Elements[count++] = SCATTER_GATHER_ELEMENT{bus, piece, mapping};
            at += piece;
            take -= piece;
            left -= piece;
        }
    }
    list->NumberOfElements = count;
    list->Reserved = 0;
    // The handler runs before this call returns, at the same IRQL. Its first two arguments are
    // null, so it has only the list and the context to work from.
    if (handle->ProcessSgList != nullptr) {
        reinterpret_cast<MINIPORT_PROCESS_SG_LIST>(handle->ProcessSgList)(nullptr, nullptr, list,
                                                                          context);
    }
    return STATUS_SUCCESS;
}

void NdisMFreeNetBufferSGList(NDIS_HANDLE sgDmaHandle, SCATTER_GATHER_LIST* list, NET_BUFFER*) {
    auto* handle = static_cast<DmaHandle*>(sgDmaHandle);
    if (handle == nullptr || list == nullptr) return;
    UnmapElements(handle->Function, list, list->NumberOfElements);
    // A second free of the same list then unmaps nothing. The list's memory stays with the caller,
    // who supplied it.
    list->NumberOfElements = 0;
}
