// NDIS-shaped services of the PCI bus: configuration-space reads and writes
// (bus data), the adapter's translated resources, mapping BAR0 as a register
// window, register reads and writes through it, a DMA adapter, shared
// (common-buffer) memory with bus addresses, and scatter-gather registration.
//
// The bus driver binds a PCI function to the miniport adapter handle; every
// service answers for the function bound to the handle it is given.
#pragma once
#include <atomic>
#include <cstdint>

#include "os/ndis/ndis.h"
#include "os/pci/pci.h"

using NDIS_REGISTER_WINDOW = os::RegisterWindow;

// The bus driver's side: which PCI function stands behind an adapter handle.
void NdisBindPciFunction(NDIS_HANDLE miniportAdapterHandle, os::PciFunction* function);
void NdisUnbindPciFunction(NDIS_HANDLE miniportAdapterHandle);

namespace os::ndis {
// The function bound to the handle (null when none is): the other NDIS
// services of the stand-in, such as interrupt registration, find the
// device through this one binding.
os::PciFunction* BoundPciFunction(NDIS_HANDLE miniportAdapterHandle);
}  // namespace os::ndis

// Configuration space; returns the bytes moved (0 with no function bound).
inline constexpr uint32_t PCI_WHICHSPACE_CONFIG = 0;
uint32_t NdisMGetBusData(NDIS_HANDLE miniportAdapterHandle, uint32_t whichSpace, uint32_t offset,
                         void* buffer, uint32_t length);
uint32_t NdisMSetBusData(NDIS_HANDLE miniportAdapterHandle, uint32_t whichSpace, uint32_t offset,
                         const void* buffer, uint32_t length);

// The translated resource list handed to the adapter at initialisation.
enum class NdisResourceType : uint8_t { Memory, Interrupt, Port };
struct NDIS_RESOURCE_DESCRIPTOR {
    NdisResourceType Type;
    uint64_t Start;   // memory: physical address
    uint32_t Length;  // memory: bytes
    uint32_t Level;   // interrupt
    uint32_t Vector;  // interrupt
};
inline constexpr uint32_t NDIS_MAX_RESOURCES = 8;
struct NDIS_RESOURCE_LIST {
    uint32_t Count = 0;
    NDIS_RESOURCE_DESCRIPTOR Descriptors[NDIS_MAX_RESOURCES] = {};
};
void NdisMQueryAdapterResources(NDIS_HANDLE miniportAdapterHandle, NDIS_RESOURCE_LIST* list);

// The device objects of the adapter; all null with no function bound.
void NdisMGetDeviceProperty(NDIS_HANDLE miniportAdapterHandle, void** physicalDeviceObject,
                            void** functionalDeviceObject, void** nextDeviceObject);

// Maps physical range of BAR0 as the register window.
NTSTATUS NdisMMapIoSpace(NDIS_REGISTER_WINDOW** window, NDIS_HANDLE miniportAdapterHandle,
                         uint64_t physicalAddress, uint32_t length);
void NdisMUnmapIoSpace(NDIS_HANDLE miniportAdapterHandle, NDIS_REGISTER_WINDOW* window);

// A full memory barrier after a register write. A locked read-modify-write
// of a private word orders like a fence and is understood by the thread
// sanitizer (a bare fence is not).
inline void KeMemoryBarrier() {
    static std::atomic<uint32_t> barrier{0};
    barrier.fetch_add(0, std::memory_order_seq_cst);
}

inline uint32_t NdisReadRegisterUlong(NDIS_REGISTER_WINDOW* window, uint32_t offset) {
    return window->Read32(offset);
}
inline void NdisWriteRegisterUlong(NDIS_REGISTER_WINDOW* window, uint32_t offset, uint32_t value) {
    window->Write32(offset, value);
}
inline uint64_t NdisReadRegisterUlonglong(NDIS_REGISTER_WINDOW* window, uint32_t offset) {
    return window->Read64(offset);
}
inline uint8_t NdisReadRegisterUchar(NDIS_REGISTER_WINDOW* window, uint32_t offset) {
    return window->Read8(offset);
}

// A DMA adapter for the function (bus master, scatter-gather, address width).
struct NDIS_DMA_DESCRIPTION {
    uint8_t Version;
    bool Master;
    bool ScatterGather;
    bool Dma64BitAddresses;
    uint32_t MaximumLength;
};
NDIS_HANDLE NdisMAllocateDmaAdapter(NDIS_HANDLE miniportAdapterHandle,
                                    const NDIS_DMA_DESCRIPTION* description);
void NdisMFreeDmaAdapter(NDIS_HANDLE dmaAdapter);

// Shared memory: host address and bus address of one common buffer; both are
// left null/0 when none could be allocated.
void NdisMAllocateSharedMemory(NDIS_HANDLE miniportAdapterHandle, uint32_t length, bool cached,
                               void** virtualAddress, uint64_t* physicalAddress);
void NdisMFreeSharedMemory(NDIS_HANDLE miniportAdapterHandle, uint32_t length, bool cached,
                           void* virtualAddress, uint64_t physicalAddress);

// Scatter-gather DMA registration; the reported list size is what each
// transmit packet reserves for its list.
struct NDIS_SG_DMA_DESCRIPTION {
    NDIS_OBJECT_HEADER Header;
    uint32_t Flags;
    uint32_t MaximumPhysicalMapping;
    void* ProcessSGListHandler;
    uint32_t ScatterGatherListSize;  // out
};
inline constexpr uint32_t NDIS_SG_LIST_SIZE = 0x100;
NTSTATUS NdisMRegisterScatterGatherDma(NDIS_HANDLE miniportAdapterHandle,
                                       NDIS_SG_DMA_DESCRIPTION* description,
                                       NDIS_HANDLE* sgDmaHandle);
void NdisMDeregisterScatterGatherDma(NDIS_HANDLE sgDmaHandle);
