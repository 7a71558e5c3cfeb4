#include "driver/platform/ndiscommon/n6pcitrx.h"

#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"

namespace {

constexpr uint32_t kDoneWaitUs = 100;
constexpr uint32_t kDoneWaits = 101;

void WriteDescriptor(DmaRingDescriptor* d, uint64_t bus, uint32_t control) {
    *d = DmaRingDescriptor{};
    d->Sdp0 = static_cast<uint32_t>(bus);
    d->SdpHigh = static_cast<uint16_t>(bus >> 32);
    d->Control = control;
}

uint32_t SegmentControl(uint32_t length) {
    return (length & DMA_DESC_SDL0_MASK) << DMA_DESC_SDL0_SHIFT;
}

bool WaitDmaDone(const DmaRingDescriptor* d) {
    for (uint32_t wait = 0;; ++wait) {
        if ((d->Control & DMA_DESC_DDONE) != 0) return true;
        if (wait == kDoneWaits) return false;
        NdisCommonDelayUs(kDoneWaitUs);
    }
}

}  // namespace

NTSTATUS N6PciTxRingPut(HifPciContext* hif, uint32_t ring, TxDmaqPacket* packet,
                        uint32_t segmentLength, uint32_t cmdSlot, bool doorbell) {
    AdapterContext* adapter = hif->Adapter;
    if ((adapter->AdapterFlags.load(std::memory_order_relaxed) & HIF_TX_REFUSE_FLAGS) != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    if (ring >= HIF_TX_RING_COUNT || packet == nullptr || hif->TxRing[ring].Slots == nullptr ||
        segmentLength > packet->DmaBufferSize || segmentLength > DMA_DESC_SDL0_MASK) {
        return STATUS_INVALID_PARAMETER;
    }
    HifTxRing& r = hif->TxRing[ring];
    NdisAcquireSpinLock(&hif->TxRingLock[ring]);
    if (NdisCommonHifPciFreeDescriptorRequest(hif, ring, 1, false) != STATUS_SUCCESS) {
        NdisReleaseSpinLock(&hif->TxRingLock[ring]);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    HifTxSlot& slot = r.Slots[r.CpuIndex];
    slot.CmdSlot = cmdSlot;
    slot.DmaBuffer = packet->DmaBuffer;
    slot.Length = segmentLength;
    WriteDescriptor(slot.Descriptor, packet->DmaBufferBus,
                    SegmentControl(segmentLength) | DMA_DESC_LS0);
    r.CpuIndex = (r.CpuIndex + 1) % r.Size;
    ++r.InUse;
    if (doorbell) HW_IO_WRITE32(adapter, r.Regs.CpuIndex, r.CpuIndex);
    NdisReleaseSpinLock(&hif->TxRingLock[ring]);
    return STATUS_SUCCESS;
}

void N6PciTxRingKick(HifPciContext* hif, uint32_t ring) {
    if (ring >= HIF_TX_RING_COUNT) return;
    NdisAcquireSpinLock(&hif->TxRingLock[ring]);
    HW_IO_WRITE32(hif->Adapter, hif->TxRing[ring].Regs.CpuIndex, hif->TxRing[ring].CpuIndex);
    NdisReleaseSpinLock(&hif->TxRingLock[ring]);
}

uint32_t N6PciGetRxRingDoneCount(HifPciContext* hif, uint32_t ring) {
    if (ring >= HIF_RX_RING_COUNT) return 0;
    HifRxRing& r = hif->RxRing[ring];
    const uint32_t size = r.Size & HIF_RING_INDEX_MASK;
    if (size == 0) return 0;
    uint32_t cpuIndex = 0;
    uint32_t dmaIndex = 0;
    HW_IO_READ32(hif->Adapter, r.Regs.CpuIndex, &cpuIndex);
    HW_IO_READ32(hif->Adapter, r.Regs.DmaIndex, &dmaIndex);
    cpuIndex &= HIF_RING_INDEX_MASK;
    dmaIndex &= HIF_RING_INDEX_MASK;
    // Indexes read from the device are outside input: one outside the ring
    // is a device fault and is never followed.
    if (cpuIndex >= size || dmaIndex >= size) {
        hif->DeviceFaultCount.fetch_add(1, std::memory_order_relaxed);
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "RX ring %u: CPU index %u, DMA index %u of %u", ring,
                 cpuIndex, dmaIndex, size);
        return 0;
    }
    r.DmaIndex = dmaIndex;
    return NdisCommonHifPciRxDoneCount(cpuIndex, dmaIndex, size);
}

uint32_t N6PciGetRxDonePkt(HifPciContext* hif, uint32_t ring) {
    AdapterContext* adapter = hif->Adapter;
    if (adapter->HaltByte.load() != 0 || ring >= HIF_RX_RING_COUNT) return 0;
    HifRxRing& r = hif->RxRing[ring];
    const uint32_t filled = N6PciGetRxRingDoneCount(hif, ring);
    if (filled == 0) return 0;
    if (RxDmaqStat(adapter, ring) == 0) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "RX ring %u: pool empty, %u waiting", ring, filled);
        return filled;
    }
    uint32_t readIndex = r.ReadIndex;
    uint32_t cpuIndex = r.CpuIndex;
    for (uint32_t n = 0; n < filled; ++n) {
        HifRxSlot& slot = r.Slots[readIndex];
        if (!WaitDmaDone(slot.Descriptor)) {
            DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "RX ring %u: slot %u never done", ring, readIndex);
            break;
        }
        RxDmaqPacket* fresh = RxDmaqAlloc(adapter, ring);
        if (fresh == nullptr) break;
        RxDmaqPacket* received = slot.Packet;
        const uint32_t length =
            (slot.Descriptor->Control >> DMA_DESC_SDL0_SHIFT) & DMA_DESC_SDL0_MASK;
        slot.Packet = fresh;
        slot.Buffer = fresh->DmaBuffer;
        slot.BufferBus = fresh->DmaBufferBus;
        slot.BufferSize = fresh->DmaBufferSize;
        WriteDescriptor(slot.Descriptor, fresh->DmaBufferBus, SegmentControl(r.DescriptorLength));
        if (length > received->DmaBufferSize) {
            // A length the buffer cannot hold is a device fault: the data is
            // not taken.
            hif->DeviceFaultCount.fetch_add(1, std::memory_order_relaxed);
            DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "RX ring %u: %u bytes in a %u-byte buffer", ring,
                     length, received->DmaBufferSize);
            RxDmaqFree(adapter, received);
        } else {
            received->ReceivedBytes = length;
            RxProcqEnqueue(adapter, received, ring);
        }
        readIndex = (readIndex + 1) % r.Size;
        cpuIndex = (cpuIndex + 1) % r.Size;
    }
    NdisAcquireSpinLock(&hif->RxRingLock[ring]);
    r.ReadIndex = readIndex;
    r.CpuIndex = cpuIndex;
    HW_IO_WRITE32(adapter, r.Regs.CpuIndex, cpuIndex);
    NdisReleaseSpinLock(&hif->RxRingLock[ring]);
    if (adapter->Registry.TxRxThreadMode != 0) KeSetEvent(&r.RxThread.WorkEvent);
    return filled;
}

NTSTATUS N6PciRxThreadHandler(AdapterContext*, uint32_t) { return STATUS_NOT_SUPPORTED; }

namespace {
template <uint32_t Ring>
void RxThreadBody(void* context) {
    auto* adapter = static_cast<AdapterContext*>(context);
    PlatformThreadWorkLoop(adapter, &adapter->HifPciContext->RxRing[Ring].RxThread,
                           [](AdapterContext* ad) { N6PciRxThreadHandler(ad, Ring); });
}
}  // namespace

void N6PciRxThread0(void* context) { RxThreadBody<0>(context); }
void N6PciRxThread1(void* context) { RxThreadBody<1>(context); }
void N6PciRxThread2(void* context) { RxThreadBody<2>(context); }
