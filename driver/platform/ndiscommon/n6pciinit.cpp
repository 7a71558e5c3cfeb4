/*
 * Takes and gives back the PCI resources of the adapter and builds its DMA rings.
 * N6PciInterfaceStart has to run first: it maps the registers and stores the device id that later
 * decides the receive ring layout. The transmit and receive setups then create packet pools and,
 * after them, rings; receive rings are filled with buffers from those pools. All of it hangs off
 * the adapter's HifPciContext. A setup that fails midway keeps what it built, and the matching
 * free function copes with such a partial state.
 */
#include "driver/platform/ndiscommon/n6pciinit.h"
#include "driver/platform/ndiscommon/n6pcitrx.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"

namespace {

constexpr uint32_t kSlotTag = os::PoolTag("50ZQ");
// Long enough to reach the subsystem ids, the last of which ends at offset 0x30.
constexpr uint32_t kConfigHeaderSize = 64;
// Smaller memory resources are passed over when looking for the register window.
constexpr uint32_t kMinRegisterWindow = 0x10000;
constexpr uint32_t kMaxDmaTransfer = 4096;
constexpr uint32_t kMaxPhysicalMapping = 2350;

constexpr uint16_t kAcceptedDeviceIds[] = {0x3A41, 0x3A42, 0x3A43, 0x3A44, 0x3A45,
                                           0x3A46, 0x3A47, 0x3A51, 0x3A52, 0x3A55};

// Reads byte by byte, so the pointer needs no alignment: the bytes 41 3A give 0x3A41.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Gets raw memory and constructs the slots in place, because the allocator does not clear what it
// returns and the slots' default values would be missing. On failure *slots is left as it was.
template <typename Slot>
bool AllocSlots(AdapterContext* adapter, Slot** slots, uint32_t count) {
    void* mem = nullptr;
    if (ALLOC_MEM(adapter, &mem, count * sizeof(Slot), kSlotTag) != STATUS_SUCCESS) return false;
    *slots = static_cast<Slot*>(mem);
    for (uint32_t i = 0; i < count; ++i) new (&(*slots)[i]) Slot();
    return true;
}

// Needs ring->Size to still hold the slot count, since the slot memory is freed by size; callers
// clear Size afterwards. Pointers are reset, so a second call, or one on a ring that was never
// built, does nothing.
template <typename Ring>
void FreeRingMemory(AdapterContext* adapter, Ring* ring) {
    if (ring->Block != nullptr) {
        NdisMFreeSharedMemory(adapter->MiniportAdapterHandle, ring->BlockSize, true, ring->Block,
                              ring->BlockBus);
    }
    ring->Block = nullptr;
    ring->BlockBus = 0;
    ring->BlockSize = 0;
    if (ring->Slots != nullptr) {
        FreeMemoryWithMetaData(ring->Slots, ring->Size * sizeof(*ring->Slots));
        ring->Slots = nullptr;
    }
}

// One cached, zeroed common buffer of count descriptors.
template <typename Ring>
bool AllocDescriptorBlock(AdapterContext* adapter, Ring* ring, uint32_t count) {
    void* block = nullptr;
    uint64_t bus = 0;
    const uint32_t size = count * sizeof(DmaRingDescriptor);
    NdisMAllocateSharedMemory(adapter->MiniportAdapterHandle, size, true, &block, &bus);
    // The ring's fields are written only after this check, so a failed allocation leaves them
    // unchanged.
    if (block == nullptr) return false;
    std::memset(block, 0, size);
    ring->Block = static_cast<DmaRingDescriptor*>(block);
    ring->BlockBus = bus;
    ring->BlockSize = size;
    return true;
}

}  // namespace

// Devices without ring 2 still get receive pool 2; only the ring is left out in N6PciInitRecv.
bool N6PciHasRxRing2(uint16_t deviceId) { return !IsKestrelDeviceId(deviceId); }

// Collects the device objects, a DMA adapter, the PCI ids and then the assigned resources. Both an
// interrupt and a mapped register window are required, so a null resource list ends in a resource
// conflict.
NTSTATUS N6PciInterfaceStart(AdapterContext* adapter, const NDIS_RESOURCE_LIST* resources) {
    HifPciContext* hif = adapter->HifPciContext;
    if (hif == nullptr) return STATUS_INVALID_PARAMETER;
    NdisMGetDeviceProperty(adapter->MiniportAdapterHandle, &hif->PhysicalDeviceObject,
                           &hif->FunctionalDeviceObject, &hif->NextDeviceObject);
    if (hif->NextDeviceObject == nullptr) return NDIS_STATUS_DEVICE_FAILED;

    const NDIS_DMA_DESCRIPTION description{2, true, true, false, kMaxDmaTransfer};
    hif->DmaAdapter = NdisMAllocateDmaAdapter(adapter->MiniportAdapterHandle, &description);
    if (hif->DmaAdapter == nullptr) return STATUS_UNSUCCESSFUL;

    uint8_t header[kConfigHeaderSize] = {};
    const uint32_t read = NdisMGetBusData(adapter->MiniportAdapterHandle, PCI_WHICHSPACE_CONFIG, 0,
                                          header, sizeof(header));
    // In PCI configuration space the vendor id is at offset 0 and the device id at 2, both
    // little-endian.
    const uint16_t vendor = Le16(header);
    const uint16_t device = Le16(header + 2);
    const bool known = std::find(std::begin(kAcceptedDeviceIds), std::end(kAcceptedDeviceIds),
                                 device) != std::end(kAcceptedDeviceIds);
    if (read < kConfigHeaderSize || vendor != PCI_VENDOR_ID_ADAPTER || !known) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR,
                 "interface start: %u configuration bytes, vendor 0x%04x device 0x%04x", read,
                 vendor, device);
        return STATUS_SUCCESS;
    }
    hif->VendorId = vendor;
    hif->DeviceId = device;
    hif->RevisionId = header[8];
    hif->SubsystemVendorId = Le16(header + 0x2C);
    hif->SubsystemId = Le16(header + 0x2E);
    // N6PciInitRecv reads this copy to choose the length for ring 1 and whether ring 2 exists, so
    // it must be set before the receive setup.
    adapter->PciDeviceId = device;

    bool interruptFound = false;
    bool windowMapped = false;
    for (uint32_t i = 0; resources != nullptr && i < resources->Count; ++i) {
        const NDIS_RESOURCE_DESCRIPTOR& r = resources->Descriptors[i];
        if (r.Type == NdisResourceType::Interrupt) {
            // With several interrupt resources the last one's level stays.
            hif->InterruptLevel = r.Level;
            interruptFound = true;
        } else if (r.Type == NdisResourceType::Memory && r.Length >= kMinRegisterWindow &&
                   !windowMapped) {
            // Stored before the mapping is tried. If that fails, the next large enough memory
            // resource overwrites both values and gets its own try; once one is mapped, later ones
            // are skipped.
            hif->RegisterPhysical = r.Start;
            hif->RegisterLength = r.Length;
            if (NdisMMapIoSpace(&hif->RegisterWindow, adapter->MiniportAdapterHandle, r.Start,
                                r.Length) == STATUS_SUCCESS) {
                windowMapped = true;
            } else {
                DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "register window of 0x%x bytes not mapped",
                         r.Length);
            }
        } else {
            DBGPRINT(DBG_INIT, DBG_LVL_INFO, "resource %u skipped", i);
        }
    }
    if (interruptFound && windowMapped) return STATUS_SUCCESS;
    // The bring-up marks this stage only on success, so the teardown would
    // never give these back.
    N6PciInterfaceStop(adapter);
    return NDIS_STATUS_RESOURCE_CONFLICT;
}

// Also serves as the undo step of a failed start, where the window may not have been mapped. The
// ids and resource values read at start are kept.
NTSTATUS N6PciInterfaceStop(AdapterContext* adapter) {
    HifPciContext* hif = adapter->HifPciContext;
    if (hif == nullptr) return STATUS_SUCCESS;
    if (hif->RegisterWindow != nullptr) {
        NdisMUnmapIoSpace(adapter->MiniportAdapterHandle, hif->RegisterWindow);
        hif->RegisterWindow = nullptr;
    }
    NdisMFreeDmaAdapter(hif->DmaAdapter);
    hif->DmaAdapter = nullptr;
    return STATUS_SUCCESS;
}

// Gives one transmit ring its descriptors and a slot array of the same length, slot i describing
// descriptor i. If either allocation fails the ring is left empty.
NTSTATUS N6PciInitTxRing(HifPciContext* hif, uint32_t ring, uint32_t count, bool allocate) {
    if (!allocate) return STATUS_SUCCESS;
    // The largest ring has HIF_RING_INDEX_MASK + 1 entries, so its last index still fits the mask.
    if (ring >= HIF_TX_RING_COUNT || count == 0 || count > HIF_RING_INDEX_MASK + 1) {
        return STATUS_INVALID_PARAMETER;
    }
    AdapterContext* adapter = hif->Adapter;
    HifTxRing& r = hif->TxRing[ring];
    if (!AllocDescriptorBlock(adapter, &r, count)) return STATUS_INSUFFICIENT_RESOURCES;
    // Set before the slots exist because FreeRingMemory works out their size from it.
    r.Size = count;
    if (!AllocSlots(adapter, &r.Slots, count)) {
        r.Size = 0;
        FreeRingMemory(adapter, &r);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (uint32_t i = 0; i < count; ++i) {
        HifTxSlot& slot = r.Slots[i];
        slot.Descriptor = &r.Block[i];
        // The index is widened first so that the offset is computed in 64 bits, like the bus
        // address it is added to.
        slot.DescriptorBus = r.BlockBus + uint64_t{i} * sizeof(DmaRingDescriptor);
        slot.DescriptorSize = sizeof(DmaRingDescriptor);
        // An empty TX descriptor counts as done.
        slot.Descriptor->Control = DMA_DESC_DDONE;
    }
    r.CpuIndex = 0;
    r.DoneIndex = 0;
    r.InUse = 0;
    // Reached only when both allocations succeeded. N6PciFreeTransmit relies on this: a ring with
    // memory has an initialised lock.
    NdisAllocateSpinLock(&hif->TxRingLock[ring]);
    return STATUS_SUCCESS;
}

// Registers scatter/gather DMA, then builds both packet pools, then the rings. The first error
// stops the later steps and is returned with the earlier ones still in place, for
// N6PciFreeTransmit to undo.
NTSTATUS N6PciInitTransmit(HifPciContext* hif, bool allocate) {
    if (!allocate) return STATUS_SUCCESS;
    AdapterContext* adapter = hif->Adapter;
    NDIS_SG_DMA_DESCRIPTION sg{{0x83, 1, 0x28}, 0, kMaxPhysicalMapping,
                               reinterpret_cast<void*>(&N6PciProcessSGList), 0};
    if (NdisMRegisterScatterGatherDma(adapter->MiniportAdapterHandle, &sg, &hif->SgDmaHandle) !=
        STATUS_SUCCESS) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // NDIS reports the list size at registration, and pool 0 is built with it just below, so the
    // registration cannot move behind the pools.
    hif->SgListSize = sg.ScatterGatherListSize;
    SetAdapterFlagLocked(adapter, AF_SG_DMA_REGISTERED, "N6PciInitTransmit");
    NTSTATUS status =
        TxDmaqInit(adapter, 0, TX_POOL0_COUNT, TX_POOL0_BUFFER_SIZE, hif->SgListSize);
    if (status == STATUS_SUCCESS) {
        status = TxDmaqInit(adapter, 1, TX_POOL1_COUNT, TX_POOL1_BUFFER_SIZE, 0);
    }
    constexpr uint32_t kCounts[HIF_TX_RING_COUNT] = {TX_RING0_SIZE, TX_RING1_SIZE, TX_RING2_SIZE,
                                                     TX_RING3_SIZE};
    for (uint32_t ring = 0; status == STATUS_SUCCESS && ring < HIF_TX_RING_COUNT; ++ring) {
        status = N6PciInitTxRing(hif, ring, kCounts[ring], true);
    }
    return status;
}

// The ring number is also the pool number: ring 1 is filled from receive pool 1. That pool must
// exist and hold at least count free packets, or the fill stops with an error.
NTSTATUS N6PciInitRxRing(HifPciContext* hif, uint32_t ring, uint32_t count, uint32_t bufferSize,
                         bool allocate) {
    if (!allocate) return STATUS_SUCCESS;
    if (ring >= HIF_RX_RING_COUNT || count == 0 || count > HIF_RING_INDEX_MASK + 1) {
        return STATUS_INVALID_PARAMETER;
    }
    AdapterContext* adapter = hif->Adapter;
    HifRxRing& r = hif->RxRing[ring];
    if (!AllocDescriptorBlock(adapter, &r, count)) return STATUS_INSUFFICIENT_RESOURCES;
    r.Size = count;
    if (!AllocSlots(adapter, &r.Slots, count)) {
        r.Size = 0;
        FreeRingMemory(adapter, &r);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    r.DescriptorLength = bufferSize;
    // Initialised before the fill, so a ring abandoned halfway already has the lock that
    // N6PciFreeRecv frees along with its memory.
    NdisAllocateSpinLock(&hif->RxRingLock[ring]);
    for (uint32_t i = 0; i < count; ++i) {
        RxDmaqPacket* packet = RxDmaqAlloc(adapter, ring);
        // The slots filled so far keep their packets; N6PciFreeRecv hands them back.
        if (packet == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        HifRxSlot& slot = r.Slots[i];
        slot.Descriptor = &r.Block[i];
        slot.DescriptorBus = r.BlockBus + uint64_t{i} * sizeof(DmaRingDescriptor);
        slot.DescriptorSize = sizeof(DmaRingDescriptor);
        slot.BufferSize = packet->DmaBufferSize;
        slot.Buffer = packet->DmaBuffer;
        slot.BufferBus = packet->DmaBufferBus;
        slot.Packet = packet;
        std::memset(packet->DmaBuffer, 0, packet->DmaBufferSize);
        DmaRingDescriptor& d = *slot.Descriptor;
        // The bus address is split into its low 32 bits and the next 16: 0x123456000 becomes
        // 0x23456000 and 0x1. Bits above 48 would be lost.
        d.Sdp0 = static_cast<uint32_t>(packet->DmaBufferBus);
        d.SdpHigh = static_cast<uint16_t>(packet->DmaBufferBus >> 32);
        // Writes the whole word, so bits outside the length field become zero. The length is the
        // caller's, which may differ from the packet's own buffer size.
        d.Control = (bufferSize & DMA_DESC_SDL0_MASK) << DMA_DESC_SDL0_SHIFT;
    }
    // The real buffer size comes from the pool, while DescriptorLength holds what the descriptors
    // announce.
    r.BufferSize = hif->Dmaq.RxPool[ring].BufferSize;
    return STATUS_SUCCESS;
}

// Builds all three pools before the first ring, because filling a ring draws packets from its
// pool. Each step runs only if the ones before it succeeded.
NTSTATUS N6PciInitRecv(HifPciContext* hif, bool allocate) {
    if (!allocate) return STATUS_SUCCESS;
    AdapterContext* adapter = hif->Adapter;
    NTSTATUS status = RxDmaqInit(adapter, 0, RX_POOL0_COUNT, RX_RING0_BUFFER_SIZE);
    if (status == STATUS_SUCCESS) {
        status = RxDmaqInit(adapter, 1, RX_POOL1_COUNT, RX_RING12_BUFFER_SIZE);
    }
    if (status == STATUS_SUCCESS) {
        status = RxDmaqInit(adapter, 2, RX_POOL2_COUNT, RX_RING12_BUFFER_SIZE);
    }
    if (status == STATUS_SUCCESS) {
        status = N6PciInitRxRing(hif, 0, RX_RING0_SIZE, RX_RING0_BUFFER_SIZE, true);
    }
    if (status == STATUS_SUCCESS) {
        // Only the announced length depends on the device; the buffers of pool 1 have the same
        // size either way.
        const uint32_t length = adapter->PciDeviceId == PCI_DEVICE_ID_WREN
                                    ? RX_RING1_DESC_LENGTH_WREN
                                    : RX_RING12_BUFFER_SIZE;
        status = N6PciInitRxRing(hif, 1, RX_RING1_SIZE, length, true);
    }
    if (status == STATUS_SUCCESS && N6PciHasRxRing2(adapter->PciDeviceId)) {
        status = N6PciInitRxRing(hif, 2, RX_RING2_SIZE, RX_RING12_BUFFER_SIZE, true);
    }
    return status;
}

void N6PciFreeRecv(HifPciContext* hif) {
    AdapterContext* adapter = hif->Adapter;
    // The packets go back to their pools first: the slots record them.
    RxDmaqDeinit(adapter);
    for (uint32_t ring = 0; ring < HIF_RX_RING_COUNT; ++ring) {
        HifRxRing& r = hif->RxRing[ring];
        // Slots or descriptors present means the ring setup got as far as its lock; a ring that
        // was skipped or failed to allocate has neither.
        if (r.Slots != nullptr || r.Block != nullptr) NdisFreeSpinLock(&hif->RxRingLock[ring]);
        FreeRingMemory(adapter, &r);
        r.Size = 0;
    }
}

// Works in the order rings, pools, registration. The rings come first here, unlike in
// N6PciFreeRecv, and the scatter/gather registration goes last, after the pool that was sized from
// it.
void N6PciFreeTransmit(HifPciContext* hif) {
    AdapterContext* adapter = hif->Adapter;
    for (uint32_t ring = 0; ring < HIF_TX_RING_COUNT; ++ring) {
        HifTxRing& r = hif->TxRing[ring];
        if (r.Slots != nullptr || r.Block != nullptr) NdisFreeSpinLock(&hif->TxRingLock[ring]);
        FreeRingMemory(adapter, &r);
        r.Size = 0;
    }
    TxDmaqDeinit(adapter);
    // A null handle means the registration never succeeded or was already undone, so the adapter
    // flag is cleared only together with a real deregistration.
    if (hif->SgDmaHandle != nullptr) {
        NdisMDeregisterScatterGatherDma(hif->SgDmaHandle);
        hif->SgDmaHandle = nullptr;
        ClearAdapterFlagLocked(adapter, AF_SG_DMA_REGISTERED, "N6PciFreeTransmit");
    }
}
