#include "driver/platform/ndiscommon/n6pcitrx.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <algorithm>
#include <optional>

#include "driver/Common/mlme/mlmeinfo_pwr.h"
#include "driver/Common/bytes.h"
#include "driver/Common/recv.h"
#include "driver/Common/recv_run.h"
#include "driver/Common/zqcmd.h"
#include "driver/hal/common/hal_rx.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/dmaq_rx_batch.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/mlme/mlmesync_mactab_rx.h"
#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "driver/platform/ndiscommon/n6pciinit.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI_xmit.h"
#include "driver/platform/ndiscommon/txinfo_types.h"
#include "os/kernel/clock.h"

namespace {

constexpr uint32_t kDoneWaitUs = 100;
constexpr uint32_t kDoneWaits = 101;

// The command id of a framed command: behind the 32-byte transmit descriptor,
// byte 4 of the command header.
constexpr uint32_t kCmdIdOffset = 36;
// NIC power control: it must still reach the firmware while the adapter
// halts or suspends.
constexpr uint8_t kCmdNicPowerCtrl = 4;

// A word as the device reads it from host memory: little-endian.
uint32_t LeWord(uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) return v;
    return __builtin_bswap32(v);
}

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

bool TxPutArgumentsOk(HifPciContext* hif, uint32_t ring, const TxDmaqPacket* packet,
                      uint32_t segmentLength) {
    return ring < HIF_TX_RING_COUNT && packet != nullptr && hif->TxRing[ring].Slots != nullptr &&
           segmentLength <= packet->DmaBufferSize && segmentLength <= DMA_DESC_SDL0_MASK;
}

// Fills the slot at the CPU index with one last-segment descriptor for the
// packet's buffer and advances the ring. The caller holds the ring lock and
// has found a free descriptor.
void TxPutLocked(HifTxRing& r, TxDmaqPacket* packet, uint32_t segmentLength, uint32_t cmdSlot) {
    HifTxSlot& slot = r.Slots[r.CpuIndex];
    slot.CmdSlot = cmdSlot;
    slot.DmaBuffer = packet->DmaBuffer;
    slot.Length = segmentLength;
    WriteDescriptor(slot.Descriptor, packet->DmaBufferBus,
                    SegmentControl(segmentLength) | DMA_DESC_LS0);
    r.CpuIndex = (r.CpuIndex + 1) % r.Size;
    ++r.InUse;
}

}  // namespace

NTSTATUS N6PciTxRingPut(HifPciContext* hif, uint32_t ring, TxDmaqPacket* packet,
                        uint32_t segmentLength, uint32_t cmdSlot, bool doorbell) {
    AdapterContext* adapter = hif->Adapter;
    if ((adapter->AdapterFlags.load(std::memory_order_relaxed) & HIF_TX_REFUSE_FLAGS) != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    if (!TxPutArgumentsOk(hif, ring, packet, segmentLength)) return STATUS_INVALID_PARAMETER;
    HifTxRing& r = hif->TxRing[ring];
    NdisAcquireSpinLock(&hif->TxRingLock[ring]);
    if (NdisCommonHifPciFreeDescriptorRequest(hif, ring, 1, false) != STATUS_SUCCESS) {
        NdisReleaseSpinLock(&hif->TxRingLock[ring]);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    TxPutLocked(r, packet, segmentLength, cmdSlot);
    if (doorbell) {
        HW_IO_WRITE32(adapter, r.Regs.CpuIndex, r.CpuIndex);
        r.Unrung = 0;
    } else {
        ++r.Unrung;
    }
    NdisReleaseSpinLock(&hif->TxRingLock[ring]);
    return STATUS_SUCCESS;
}

NTSTATUS N6PciTxSendCmd(HifPciContext* hif, TxDmaqPacket* packet, uint32_t ring, uint32_t cmdSlot) {
    AdapterContext* adapter = hif->Adapter;
    const uint32_t flags = adapter->AdapterFlags.load(std::memory_order_relaxed);
    if ((flags & (AF_REMOVED | AF_SURPRISE_REMOVED)) != 0) return STATUS_UNSUCCESSFUL;
    if (packet == nullptr) return STATUS_INVALID_PARAMETER;
    if ((flags & (AF_HALTING | AF_SUSPENDED)) != 0 &&
        (packet->DmaByteCount <= kCmdIdOffset ||
         packet->DmaBuffer[kCmdIdOffset] != kCmdNicPowerCtrl)) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "command refused while halting or suspended");
        return STATUS_UNSUCCESSFUL;
    }
    if (!TxPutArgumentsOk(hif, ring, packet, packet->DmaByteCount)) {
        return STATUS_INVALID_PARAMETER;
    }
    HifTxRing& r = hif->TxRing[ring];
    NdisAcquireSpinLock(&hif->TxRingLock[ring]);
    if (NdisCommonHifPciFreeDescriptorRequest(hif, ring, 1, false) != STATUS_SUCCESS) {
        NdisReleaseSpinLock(&hif->TxRingLock[ring]);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    TxDWaitqEnqueue(adapter, packet);
    TxPutLocked(r, packet, packet->DmaByteCount, cmdSlot);
    // Posted before the doorbell: the descriptor's completion may run as soon
    // as the ring lock is free, and it only counts for a posted slot.
    ZqCmdMarkSlotPosted(adapter, cmdSlot);
    HW_IO_WRITE32(adapter, r.Regs.CpuIndex, r.CpuIndex);
    r.Unrung = 0;
    NdisReleaseSpinLock(&hif->TxRingLock[ring]);
    return STATUS_SUCCESS;
}

N6PciTxRingCmdDmaDoneFn gN6PciTxRingCmdDmaDone = nullptr;

void N6PciTxRingCmdDmaDoneInterrupt(HifPciContext* hif, uint32_t ring, bool unified) {
    if (hif == nullptr || ring >= HIF_TX_RING_COUNT) return;
    if (gN6PciTxRingCmdDmaDone != nullptr) gN6PciTxRingCmdDmaDone(hif, ring, unified);
    AdapterContext* adapter = hif->Adapter;
    HifTxRing& r = hif->TxRing[ring];
    const uint32_t txDone = unified ? FW_TX_DONE_UNIFIED : FW_TX_DONE_LEGACY;
    NdisAcquireSpinLock(&hif->TxRingLock[ring]);
    uint32_t dmaIndex = 0;
    if (!NdisCommonHifPciReadTxDmaIndex(hif, ring, &dmaIndex)) {
        NdisReleaseSpinLock(&hif->TxRingLock[ring]);
        return;
    }
    uint32_t done = r.DoneIndex;
    while (done != dmaIndex) {
        HifTxSlot& slot = r.Slots[done];
        if ((slot.Descriptor->Control & DMA_DESC_DDONE) == 0) {
            DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "TX ring %u: descriptor %u not done", ring, done);
            break;
        }
        // The packet is looked up first: a descriptor whose packet is gone
        // stays where it is rather than completing a slot twice later.
        TxDmaqPacket* packet = TxDWaitqDequeue(adapter, slot.DmaBuffer);
        if (packet == nullptr) {
            DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "TX ring %u: descriptor %u has no waiting packet",
                     ring, done);
            break;
        }
        slot.Descriptor->Control &= ~DMA_DESC_DDONE;
        const uint32_t cmdSlot = slot.CmdSlot;
        slot.CmdSlot = HIF_NO_CMD_SLOT;
        slot.DmaBuffer = nullptr;
        ZqCmdEventCompleteWaitingFwCmd(adapter, txDone, {}, cmdSlot, STATUS_SUCCESS, unified);
        TxDmaqFree(adapter, packet);
        if (r.InUse != 0) --r.InUse;
        done = (done + 1) % r.Size;
    }
    r.DmaIndex = dmaIndex;
    r.DoneIndex = done;
    NdisReleaseSpinLock(&hif->TxRingLock[ring]);
}

void N6PciTxSlotReclaimedLocked(HifTxSlot& slot, uint32_t ring, uint32_t index) {
    if (slot.Packet == nullptr) return;
    // A packet reported done and already placed again elsewhere keeps its
    // new place.
    uint32_t place = TxRingPlace(ring, index);
    std::atomic_ref<uint32_t>(slot.Packet->RingPlace)
        .compare_exchange_strong(place, 0, std::memory_order_release, std::memory_order_relaxed);
    slot.Packet = nullptr;
}

void N6PciTxRingReclaimAllLocked(HifPciContext* hif, uint32_t ring) {
    if (hif == nullptr || ring >= HIF_TX_RING_COUNT) return;
    AdapterContext* adapter = hif->Adapter;
    HifTxRing& r = hif->TxRing[ring];
    if (r.Slots == nullptr || r.Size == 0) return;
    uint32_t reclaimed = 0;
    // Oldest first, over the whole ring: indexes of a ring under reset are
    // not to be trusted, a slot's own record is.
    for (uint32_t k = 0; k < r.Size; ++k) {
        HifTxSlot& slot = r.Slots[(r.DoneIndex + k) % r.Size];
        N6PciTxSlotReclaimedLocked(slot, ring, (r.DoneIndex + k) % r.Size);
        if (slot.DmaBuffer == nullptr) continue;
        TxDmaqPacket* packet = TxDWaitqDequeue(adapter, slot.DmaBuffer);
        const uint32_t cmdSlot = slot.CmdSlot;
        slot.CmdSlot = HIF_NO_CMD_SLOT;
        slot.DmaBuffer = nullptr;
        if (slot.Descriptor != nullptr) slot.Descriptor->Control &= ~DMA_DESC_DDONE;
        ZqCmdEventCompleteWaitingFwCmd(adapter, FW_TX_DONE_LEGACY, {}, cmdSlot, STATUS_CANCELLED,
                                       false);
        if (packet != nullptr) TxDmaqFree(adapter, packet);
        ++reclaimed;
    }
    if (reclaimed != 0) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "TX ring %u: %u descriptors reclaimed before reset",
                 ring, reclaimed);
    }
    r.InUse = 0;
}

void N6PciTxRingKick(HifPciContext* hif, uint32_t ring) {
    if (ring >= HIF_TX_RING_COUNT) return;
    NdisAcquireSpinLock(&hif->TxRingLock[ring]);
    HW_IO_WRITE32(hif->Adapter, hif->TxRing[ring].Regs.CpuIndex, hif->TxRing[ring].CpuIndex);
    hif->TxRing[ring].Unrung = 0;
    NdisReleaseSpinLock(&hif->TxRingLock[ring]);
}

void N6PciTxRingFlushDoorbell(HifPciContext* hif, uint32_t ring) {
    if (hif == nullptr || ring >= HIF_TX_RING_COUNT) return;
    HifTxRing& r = hif->TxRing[ring];
    NdisAcquireSpinLock(&hif->TxRingLock[ring]);
    if (r.Unrung != 0) {
        HW_IO_WRITE32(hif->Adapter, r.Regs.CpuIndex, r.CpuIndex);
        r.Unrung = 0;
    }
    NdisReleaseSpinLock(&hif->TxRingLock[ring]);
}

// ---------------------------------------------------------------- data frames

bool N6PciUpdateAppendTxD(AdapterContext*, TxDmaqPacket* packet) {
    const auto* list = static_cast<const SCATTER_GATHER_LIST*>(packet->SgList);
    if (list == nullptr) return true;
    const uint32_t n = list->NumberOfElements;
    if (n == 0 || n > APPEND_TXD_MAX_SG) return false;
    const SCATTER_GATHER_ELEMENT& sg0 = list->Elements[0];
    // The first element holds the header and at least nothing less: its
    // body part is what lies behind the 24 header bytes.
    if (sg0.Length < packet->FrameOffset + WLAN_HEADER_LENGTH) return false;
    AppendTxD a{};
    a.MsduId = static_cast<uint16_t>(packet->MsduId | APPEND_TXD_ID_VALID);
    a.Buf0 = static_cast<uint32_t>(packet->DmaBufferBus + TX_HEAD_SIZE);
    a.Len0 = static_cast<uint16_t>((packet->DmaByteCount & APPEND_TXD_LEN_MASK) - TX_HEAD_SIZE);
    a.Len1 = static_cast<uint16_t>(((sg0.Length - packet->FrameOffset) & APPEND_TXD_LEN_MASK) -
                                   WLAN_HEADER_LENGTH);
    if (n == 1) a.Len1 |= APPEND_TXD_LAST;
    a.Buf1 = static_cast<uint32_t>(sg0.Address + packet->FrameOffset + WLAN_HEADER_LENGTH);
    if (n >= 2) {
        a.Buf2 = static_cast<uint32_t>(list->Elements[1].Address);
        a.Len2 = static_cast<uint16_t>(list->Elements[1].Length & APPEND_TXD_LEN_MASK);
        if (n == 2) a.Len2 |= APPEND_TXD_LAST;
    }
    if (n == 3) {
        a.Len3 = static_cast<uint16_t>((list->Elements[2].Length & APPEND_TXD_LEN_MASK) |
                                       APPEND_TXD_LAST);
        a.Buf3 = static_cast<uint32_t>(list->Elements[2].Address);
    }
    // Built as whole little-endian words and stored one word at a time: the
    // block is the fixed 32 bytes behind the descriptor in the packet's own
    // buffer; bytes put one at a time were read back as words, and words
    // gathered on the stack were read back wider, each read stalling on the
    // narrower stores before it.
    const uint32_t words[sizeof(AppendTxD) / 4] = {
        LeWord(a.MsduId),
        0,
        LeWord(a.Buf0),
        LeWord(uint32_t{a.Len0} | uint32_t{a.Len1} << 16),
        LeWord(a.Buf1),
        LeWord(a.Buf2),
        LeWord(uint32_t{a.Len2} | uint32_t{a.Len3} << 16),
        LeWord(a.Buf3),
    };
    // (Volatile keeps the compiler from gathering the stores back into wide
    // reads of the words.)
    auto* block = reinterpret_cast<volatile uint32_t*>(packet->DmaBuffer + APPEND_TXD_OFFSET);
    for (uint32_t i = 0; i < sizeof(words) / 4; ++i) block[i] = words[i];
    return true;
}

NTSTATUS N6PciTxSendPktLocked(HifPciContext* hif, TxDmaqPacket* packet, uint32_t ring, bool force,
                              TxPassTally* tally) {
    AdapterContext* adapter = hif->Adapter;
    if ((adapter->AdapterFlags.load(std::memory_order_relaxed) & HIF_TX_REFUSE_FLAGS) != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    if (ring >= 2 || packet == nullptr || hif->TxRing[ring].Slots == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    HifTxRing& r = hif->TxRing[ring];
    if (NdisCommonHifPciFreeDescriptorRequest(hif, ring, 1, false) != STATUS_SUCCESS) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!N6PciUpdateAppendTxD(adapter, packet)) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "TX: frame layout the pointer block cannot describe");
        return STATUS_TX_FRAME_REFUSED;
    }
    ++tally->Frames;
    if (tally->DoneWaitCount == TxPassTally::kDoneWaitRun) N6PciTxPassPublish(adapter, tally);
    tally->DoneWaitRun[tally->DoneWaitCount++] = packet;
    PortContext* port = packet->Port;
    if (port != nullptr && port->PortNumber == 0) {
        tally->Port0 = port;
        ++tally->Port0Pending;
    }
    // Marked before the device can see the descriptor: until the ring
    // reclaims the slot, the device may still fetch the packet.
    r.Slots[r.CpuIndex].Packet = packet;
    std::atomic_ref<uint32_t>(packet->RingPlace)
        .store(TxRingPlace(ring, r.CpuIndex), std::memory_order_release);
    TxPutLocked(r, packet, TX_HEAD_SIZE, HIF_NO_CMD_SLOT);
    bool ring_doorbell = true;
    if (port != nullptr && !force && packet->MoreToCome != 0 &&
        port->DoorbellBatch < port->TxBudget / 2) {
        ++port->DoorbellBatch;
        ring_doorbell = false;
    }
    if (ring_doorbell) {
        if (port != nullptr) port->DoorbellBatch = 0;
        N6PciTxPassPublish(adapter, tally);
        HW_IO_WRITE32(adapter, r.Regs.CpuIndex, r.CpuIndex);
        r.Unrung = 0;
    } else {
        ++r.Unrung;
    }
    return STATUS_SUCCESS;
}

void N6PciTxPassPublish(AdapterContext* adapter, TxPassTally* tally) {
    if (tally->DoneWaitCount == 0) return;
    if (tally->Port0Pending != 0) {
        tally->Port0->PendingFrames.fetch_add(tally->Port0Pending, std::memory_order_relaxed);
        tally->Port0Pending = 0;
    }
    TxDoneWaitqEnqueueRun(adapter, tally->DoneWaitRun, tally->DoneWaitCount, tally->Now);
    tally->DoneWaitCount = 0;
}

NTSTATUS N6PciTxSendPkt(HifPciContext* hif, TxDmaqPacket* packet, uint32_t ring, bool force) {
    AdapterContext* adapter = hif->Adapter;
    if ((adapter->AdapterFlags.load(std::memory_order_relaxed) & HIF_TX_REFUSE_FLAGS) != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    if (ring >= 2 || packet == nullptr || hif->TxRing[ring].Slots == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    TxPassTally tally;
    tally.Now = os::Clock::SystemTime();
    NdisAcquireSpinLock(&hif->TxRingLock[ring]);
    const NTSTATUS status = N6PciTxSendPktLocked(hif, packet, ring, force, &tally);
    N6PciTxPassPublish(adapter, &tally);
    NdisReleaseSpinLock(&hif->TxRingLock[ring]);
    N6PciTxPassFold(adapter, &tally);
    return status;
}

void N6PciTxPassFold(AdapterContext* adapter, TxPassTally* tally) {
    TxPathContext* tx = adapter->TxPathContext;
    if (tx != nullptr) {
        if (tally->Frames != 0) tx->TxFrames.fetch_add(tally->Frames);
        if (tally->Bytes != 0) tx->TxBytes.fetch_add(tally->Bytes, std::memory_order_relaxed);
        if (tally->GroupFrames != 0) {
            tx->GroupFrames.fetch_add(tally->GroupFrames, std::memory_order_relaxed);
        }
    }
    tally->Frames = 0;
    tally->Bytes = 0;
    tally->GroupFrames = 0;
}

void N6PciProcessSGList(void*, void*, SCATTER_GATHER_LIST* list, void* context) {
    auto* packet = static_cast<TxDmaqPacket*>(context);
    if (packet == nullptr || packet->Port == nullptr) return;
    AdapterContext* adapter = packet->Port->Adapter;
    packet->SgList = list;
    // Up to three elements go as they are (the pointer block describes
    // them); hard transmit refuses others and the frame is completed.
    if (TxMappedRunAdd(packet)) return;
    TxProcqEnqueue(adapter, packet, packet->QueueIndex, false);
}

namespace {

// The filled count between the two indexes; one outside the ring is a
// device fault and is never followed.
uint32_t RxFilledBetween(HifPciContext* hif, uint32_t ring, uint32_t cpuIndex, uint32_t dmaIndex,
                         uint32_t size) {
    if (cpuIndex >= size || dmaIndex >= size) {
        hif->DeviceFaultCount.fetch_add(1, std::memory_order_relaxed);
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "RX ring %u: CPU index %u, DMA index %u of %u", ring,
                 cpuIndex, dmaIndex, size);
        return 0;
    }
    hif->RxRing[ring].DmaIndex = dmaIndex;
    return NdisCommonHifPciRxDoneCount(cpuIndex, dmaIndex, size);
}

}  // namespace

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
    // Indexes read from the device are outside input.
    return RxFilledBetween(hif, ring, cpuIndex, dmaIndex, size);
}

namespace {

// Frames a receive pass handles per acquisition of its queue's lock.
constexpr uint32_t kRxRun = 64;
// Frames the ring walk moves between the ring, the pool and the queue per
// lock acquisition: each acquisition waits for the walk's stores to cold
// slot, descriptor and packet lines before it, so a walk takes fewer.
constexpr uint32_t kRxTakeRun = 128;
// How many frames ahead of the one handled its lines are fetched: far
// enough for a miss to memory to land before the frame's turn.
constexpr uint32_t kRxFetchAhead = 4;

// The filled count of a ring whose lock the caller holds. The CPU index is
// the driver's own (only a holder of the lock moves it, and it wrote the
// register with it): only the device's DMA index is read, one register
// read per pass instead of two.
uint32_t RxRingFilledLocked(HifPciContext* hif, uint32_t ring) {
    HifRxRing& r = hif->RxRing[ring];
    const uint32_t size = r.Size & HIF_RING_INDEX_MASK;
    if (size == 0) return 0;
    uint32_t dmaIndex = 0;
    HW_IO_READ32(hif->Adapter, r.Regs.DmaIndex, &dmaIndex);
    dmaIndex &= HIF_RING_INDEX_MASK;
    const uint32_t cpuIndex = r.CpuIndex & HIF_RING_INDEX_MASK;
    // The DMA index is outside input.
    return RxFilledBetween(hif, ring, cpuIndex, dmaIndex, size);
}

// The ring's taken count moves only under its lock (readers take it
// relaxed): a plain read and store, not a locked add.
void AddTakenLocked(HifPciContext* hif, uint32_t ring, uint32_t n) {
    std::atomic<uint32_t>& taken = hif->RxTakenCount[ring];
    taken.store(taken.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// Takes the ring's filled descriptors and refills them, all under the ring
// lock: two passes (a DPC and the interrupt-handler thread) never walk one
// ring at once. Returns the filled count; *taken tells whether they were
// taken (an empty pool leaves them for the next pass).
uint32_t TakeRxDone(HifPciContext* hif, uint32_t ring, bool* taken) {
    *taken = false;
    AdapterContext* adapter = hif->Adapter;
    HifRxRing& r = hif->RxRing[ring];
    NdisAcquireSpinLock(&hif->RxRingLock[ring]);
    const uint32_t filled = RxRingFilledLocked(hif, ring);
    if (filled == 0) {
        NdisReleaseSpinLock(&hif->RxRingLock[ring]);
        return 0;
    }
    if (RxDmaqStat(adapter, ring) == 0) {
        NdisReleaseSpinLock(&hif->RxRingLock[ring]);
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "RX ring %u: pool empty, %u waiting", ring, filled);
        return filled;
    }
    uint32_t readIndex = r.ReadIndex;
    uint32_t cpuIndex = r.CpuIndex;
    // Fresh buffers come from the pool and taken frames go to the queue a
    // run at a time: one lock acquisition each per run, not per frame.
    RxDmaqPacket* freshRun[kRxTakeRun];
    RxDmaqPacket* takenRun[kRxTakeRun];
    uint32_t freshCount = 0;
    uint32_t freshNext = 0;
    uint32_t takenCount = 0;
    bool poolDry = false;
    // The packets of filled slots went cold a ring's turn ago: each is
    // fetched a few slots ahead of its turn rather than stalled on.
    constexpr uint32_t kPrefetchAhead = 6;
    for (uint32_t n = 0, ahead = readIndex; n < std::min(kPrefetchAhead, filled); ++n) {
        __builtin_prefetch(r.Slots[ahead].Packet, 1);
        if (++ahead >= r.Size) ahead = 0;
    }
    uint32_t prefetchIndex = (readIndex + std::min(kPrefetchAhead, filled)) % r.Size;
    for (uint32_t n = 0; n < filled; ++n) {
        HifRxSlot& slot = r.Slots[readIndex];
        if (n + kPrefetchAhead < filled) {
            __builtin_prefetch(r.Slots[prefetchIndex].Packet, 1);
            if (++prefetchIndex >= r.Size) prefetchIndex = 0;
        }
        if (!WaitDmaDone(slot.Descriptor)) {
            DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "RX ring %u: slot %u never done", ring, readIndex);
            break;
        }
        if (freshNext == freshCount) {
            if (poolDry) break;
            const uint32_t want = std::min(kRxTakeRun, filled - n);
            freshCount = RxDmaqAllocRun(adapter, ring, freshRun, want);
            freshNext = 0;
            poolDry = freshCount < want;
            if (freshCount == 0) break;
            // The fresh packets went cold in the pool: their buffer fields
            // are fetched a few slots ahead of the slot they fill.
            for (uint32_t k = 0; k < std::min(kPrefetchAhead, freshCount); ++k) {
                __builtin_prefetch(freshRun[k]);
            }
        }
        if (freshNext + kPrefetchAhead < freshCount) {
            __builtin_prefetch(freshRun[freshNext + kPrefetchAhead]);
        }
        RxDmaqPacket* fresh = freshRun[freshNext++];
        RxDmaqPacket* received = slot.Packet;
        const uint32_t length =
            (slot.Descriptor->Control >> DMA_DESC_SDL0_SHIFT) & DMA_DESC_SDL0_MASK;
        // The slot keeps its packet's buffer size beside it: the length is
        // judged without waiting for the packet's own cold line.
        const uint32_t receivedSize = slot.BufferSize;
        slot.Packet = fresh;
        slot.Buffer = fresh->DmaBuffer;
        slot.BufferBus = fresh->DmaBufferBus;
        slot.BufferSize = fresh->DmaBufferSize;
        WriteDescriptor(slot.Descriptor, fresh->DmaBufferBus, SegmentControl(r.DescriptorLength));
        if (length > receivedSize) {
            // A length the buffer cannot hold is a device fault: the data is
            // not taken.
            hif->DeviceFaultCount.fetch_add(1, std::memory_order_relaxed);
            DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "RX ring %u: %u bytes in a %u-byte buffer", ring,
                     length, receivedSize);
            RxDmaqFree(adapter, received);
        } else {
            received->ReceivedBytes = length;
            takenRun[takenCount++] = received;
            if (takenCount == kRxTakeRun) {
                RxProcqEnqueueRun(adapter, takenRun, takenCount, ring);
                AddTakenLocked(hif, ring, takenCount);
                takenCount = 0;
            }
        }
        // Both indexes stay below the ring's size: a wrap, not a division.
        if (++readIndex >= r.Size) readIndex = 0;
        if (++cpuIndex >= r.Size) cpuIndex = 0;
    }
    RxProcqEnqueueRun(adapter, takenRun, takenCount, ring);
    AddTakenLocked(hif, ring, takenCount);
    // Buffers taken for slots a stop left unfilled go back.
    RxDmaqFreeRun(adapter, freshRun + freshNext, freshCount - freshNext);
    r.ReadIndex = readIndex;
    r.CpuIndex = cpuIndex;
    HW_IO_WRITE32(adapter, r.Regs.CpuIndex, cpuIndex);
    NdisReleaseSpinLock(&hif->RxRingLock[ring]);
    *taken = true;
    return filled;
}

}  // namespace

namespace {
// During the D0 part of a power change ring-0 frames wait in their queue:
// the OS may not have restarted its data path yet.
bool RingHeldForResume(AdapterContext* adapter, uint32_t ring) {
    return ring == 0 &&
           (adapter->AdapterFlags.load(std::memory_order_relaxed) & AF_POWER_RESUME) != 0;
}
}  // namespace

uint32_t N6PciGetRxDonePkt(HifPciContext* hif, uint32_t ring) {
    AdapterContext* adapter = hif->Adapter;
    if (adapter->HaltByte.load() != 0 || ring >= HIF_RX_RING_COUNT) return 0;
    HifRxRing& r = hif->RxRing[ring];
    bool taken = false;
    const uint32_t filled = TakeRxDone(hif, ring, &taken);
    if (!taken) return filled;
    if (RingHeldForResume(adapter, ring)) return filled;
    if (adapter->Registry.TxRxThreadMode != 0) {
        KeSetEvent(&r.RxThread.WorkEvent);
    } else {
        N6PciProcRxDonePkt(hif, ring);
    }
    return filled;
}

// ---------------------------------------------------------------- receive dispatch

namespace {

bool IsFirstGenerationRxChip(uint16_t deviceId) {
    switch (deviceId) {
        case 0x3A41:
        case 0x3A42:
        case 0x3A43:
        case 0x3A44:
        case 0x3A51:
        case 0x3A52:
            return true;
        default:
            return false;
    }
}

// Returns a packet no handler acts on yet to its pool, counted by type.
void DropUnhandled(HifPciContext* hif, RxDmaqPacket* packet, uint32_t type) {
    hif->RxUnhandledByType[type & 0x1F].fetch_add(1, std::memory_order_relaxed);
    DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "RX packet type %u: no handler yet, dropped", type);
    RxDmaqFree(hif->Adapter, packet);
}

// Hands the packet to the chip's receive operation for its type.
void ToChipOp(HifPciContext* hif, RxDmaqPacket* packet, uint32_t type, ChipOpRxPacketFn op) {
    if (op != nullptr) {
        op(hif, packet);
    } else {
        DropUnhandled(hif, packet, type);
    }
}

void DropBad(HifPciContext* hif, RxDmaqPacket* packet) {
    hif->RxDroppedCount.fetch_add(1, std::memory_order_relaxed);
    RxDmaqFree(hif->Adapter, packet);
}

std::span<const uint8_t> Received(const RxDmaqPacket* packet) {
    if (packet->DmaBuffer == nullptr) return {};
    return {packet->DmaBuffer, std::min(packet->ReceivedBytes, packet->DmaBufferSize)};
}

}  // namespace

uint32_t N6PciGetRxPktType(HifPciContext* hif, const RxDmaqPacket* packet) {
    const uint16_t id = hif->Adapter->PciDeviceId;
    if (!IsFirstGenerationRxChip(id) && !IsKestrelDeviceId(id)) return RX_PKT_TYPE_NONE;
    return ospreyGetRxPktType(Received(packet));
}

void N6PciRxPacketIndicateCheck(HifPciContext* hif, uint32_t remaining, uint32_t) {
    if (remaining != 0) hif->RxIndicatePending.store(1, std::memory_order_relaxed);
}

void N6PciRxPacketHandler(HifPciContext* hif, RxDmaqPacket* packet) {
    if (packet == nullptr) return;
    AdapterContext* adapter = hif->Adapter;
    ByteReader reader(Received(packet));
    const uint32_t word0 = reader.U32(0);
    const uint32_t byteCount = word0 & 0xFFFF;
    // The byte count is the device's word: it must fit what was received.
    if (!reader.Ok() || byteCount >= RX_PKT_MAX_BYTES || byteCount > packet->ReceivedBytes) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "RX packet: byte count %u of %u received dropped",
                 byteCount, packet->ReceivedBytes);
        DropBad(hif, packet);
        return;
    }
    // The type is in the word just read (N6PciGetRxPktType reads it alike).
    const uint16_t deviceId = adapter->PciDeviceId;
    const bool firstGeneration = IsFirstGenerationRxChip(deviceId);
    const uint32_t type =
        firstGeneration || IsKestrelDeviceId(deviceId) ? word0 >> 27 : RX_PKT_TYPE_NONE;
    if (firstGeneration && packet->PoolNumber == 0 &&
        type != RX_PKT_TYPE_FRAME && type != RX_PKT_TYPE_ICS && type != RX_PKT_TYPE_ICS_2) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "RX ring 0: type %u not carried there", type);
        DropBad(hif, packet);
        return;
    }
    switch (type) {
        case RX_PKT_TYPE_FRAME:
            ToChipOp(hif, packet, type, adapter->ChipOps.PciProcessRxPacket);
            break;
        case RX_PKT_TYPE_MSDU_REPORT:
            N6PciProcessMsduReport(hif, packet);
            break;
        case RX_PKT_TYPE_SW_DEFINED:
            ToChipOp(hif, packet, type, adapter->ChipOps.PciProcessRxSwDefinedPacket);
            break;
        case RX_PKT_TYPE_RX_REPORT:
            N6PciProcessRxReport(hif, packet);
            break;
        case RX_PKT_TYPE_ICS:
        case RX_PKT_TYPE_ICS_2:
            N6PciProcessRxIcsPacket(hif, packet);
            break;
        default:
            DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "RX packet type %u dropped", type);
            DropBad(hif, packet);
            break;
    }
}

namespace {

constexpr int64_t kTicksPerSecond = 10'000'000;

// Takes n from the counter, never below 0.
void DecrementBy(std::atomic<uint32_t>& counter, uint32_t n) {
    uint32_t v = counter.load(std::memory_order_relaxed);
    while (v != 0 &&
           !counter.compare_exchange_weak(v, v - std::min(v, n), std::memory_order_relaxed)) {
    }
}

// Packets that waited too long for their report go back, their frames
// completed, so that a report the device lost never holds a frame for good.
void AgeOutDoneWait(AdapterContext* adapter) {
    DmaqContext& ctx = adapter->HifPciContext->Dmaq;
    const int64_t now = os::Clock::SystemTime();
    const int64_t sweep = int64_t{adapter->Registry.Ageoutreport2} * kTicksPerSecond;
    if (now - ctx.LastAgeoutSweep.load(std::memory_order_relaxed) < sweep) return;
    // Only packets whose descriptors the device has fetched are aged: one
    // still on a ring (a stalled ring) would be read after its memory went
    // back. The rings are brought up to the device's index first.
    NdisCommonHifPciUpdateTxRingIdx(adapter->HifPciContext, 0);
    NdisCommonHifPciUpdateTxRingIdx(adapter->HifPciContext, 1);
    while (TxDmaqPacket* aged = TxDoneWaitqDequeue(adapter, TX_DONE_ID_AGEOUT)) {
        if ((aged->Kind == TX_PKT_KIND_OS_FRAME || aged->Kind == TX_PKT_KIND_DRIVER_COPY) &&
            aged->NetBufferList != nullptr) {
            // No report: whether it left the air is unknown, so it is not a success.
            PlatformIndicateXmitPktToNdis(adapter, aged, STATUS_UNSUCCESSFUL);
        } else {
            TxDmaqFree(adapter, aged);
        }
    }
    N6PlatformFlushPendingXmit(adapter);
}

uint32_t MaxReportEntries(const RxDmaqPacket* packet) {
    return packet->DmaBufferSize / 4 - 2;
}

}  // namespace

void N6PciProcessMsduReport(HifPciContext* hif, RxDmaqPacket* packet) {
    AdapterContext* adapter = hif->Adapter;
    if (packet->DmaBuffer == nullptr || adapter->TxPathContext == nullptr) {
        RxDmaqFree(adapter, packet);
        return;
    }
    AgeOutDoneWait(adapter);
    // The peers whose counts the report lowers stay theirs to its end.
    MacTabRxSection peers(adapter);
    const uint32_t flushEvery = adapter->Registry.TpParameter1 != 0 ? adapter->Registry.TpParameter1 : 1;
    MsduReportWalk walk;
    TxCompletionBatch batch;
    // Consecutive entries mostly name one peer: it is looked up once.
    PortContext* lastPort = nullptr;
    uint8_t lastWlan = 0;
    MacTableEntry* lastPeer = nullptr;
    // Frames of lastPeer done so far, taken off its count at once.
    uint32_t lastPeerDone = 0;
    auto foldPeerDone = [&] {
        if (lastPeer != nullptr && lastPeerDone != 0) TxPendingCountDrop(lastPeer, lastPeerDone);
        lastPeerDone = 0;
    };
    // Counts summed over the report and added once.
    uint32_t completed = 0;
    uint32_t port0Done = 0;
    PortContext* countPort = nullptr;
    uint32_t countUnicast = 0;
    uint32_t countGroup = 0;
    auto foldPortCounts = [&] {
        if (countPort == nullptr) return;
        if (countUnicast != 0) countPort->TxUnicastFrames.fetch_add(countUnicast);
        if (countGroup != 0) countPort->TxGroupFrames.fetch_add(countGroup);
        countUnicast = countGroup = 0;
    };
    // The ids are taken from the done-wait queue a run at a time, under one
    // acquisition of its lock.
    constexpr uint32_t kRun = 32;
    uint16_t runIds[kRun];
    uint32_t runEntries[kRun];
    TxDmaqPacket* runDone[kRun];
    uint32_t runCount = 0;
    auto completeRun = [&] {
        TxDoneWaitqDequeueRun(adapter, runIds, runCount, runDone);
        for (uint32_t k = 0; k < runCount; ++k) {
            const uint32_t i = runEntries[k];
            const bool flush = i + 1 == walk.Entries || (i + 1) % flushEvery == 0;
            TxDmaqPacket* done = runDone[k];
            if (done == nullptr) {
                hif->MsduReportUnknownIds.fetch_add(1, std::memory_order_relaxed);
                DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "MSDU report: id %u not waiting", runIds[k]);
            } else if (done->Port == nullptr) {
                TxDmaqFree(adapter, done);
            } else {
                PortContext* port = done->Port;
                if (port == adapter->Ports[0]) ++port0Done;
                if (port != lastPort || done->WlanIndex != lastWlan) {
                    lastPort = port;
                    lastWlan = done->WlanIndex;
                    foldPeerDone();
                    lastPeer = MlmeSyncMacTabMatchedWlanIdx(port, done->WlanIndex);
                }
                ++lastPeerDone;
                const bool group = done->Header != nullptr && done->MappedLength >= 10 &&
                                   (done->Header[4] & 1) != 0;
                if (port != countPort) {
                    foldPortCounts();
                    countPort = port;
                }
                ++(group ? countGroup : countUnicast);
                PlatformIndicateXmitPktToBatch(adapter, done, &batch);
                ++completed;
            }
            if (flush) {
                // The OS may look at the counters once it has its frames.
                foldPortCounts();
                foldPeerDone();
                N6PlatformFlushXmitBatch(adapter, &batch);
            }
        }
        runCount = 0;
    };
    // The first generation reports in version 3 only.
    const bool firstGeneration = IsFirstGenerationRxChip(adapter->PciDeviceId);
    ByteReader head(Received(packet));
    const uint32_t version = (head.U32(4) >> 16) & 0x7;
    const bool parsed = (!firstGeneration || (head.Ok() && version >= 3)) && ParseMsduReport(
        Received(packet), MaxReportEntries(packet), &walk, [&](uint32_t i, uint16_t id) {
            runIds[runCount] = id;
            runEntries[runCount] = i;
            if (++runCount == kRun) completeRun();
        });
    if (runCount != 0) completeRun();
    foldPortCounts();
    foldPeerDone();
    if (PortContext* port0 = adapter->Ports[0]; port0 != nullptr && port0Done != 0) {
        DecrementBy(port0->PendingFrames, port0Done);
    }
    hif->MsduReportCompleted.fetch_add(completed, std::memory_order_relaxed);
    if (!parsed) {
        hif->DeviceFaultCount.fetch_add(1, std::memory_order_relaxed);
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "MSDU report dropped (version %u, %u entries)",
                 walk.Version, walk.Entries);
    }
    // Whatever the last entry left pending goes to the OS now.
    N6PlatformFlushXmitBatch(adapter, &batch);
    RxDmaqFree(adapter, packet);
    N6PlatformIndicateTxSendRestartToWdi(adapter);
}

void N6PciProcessRxReport(HifPciContext* hif, RxDmaqPacket* packet) {
    constexpr uint32_t kBaseWords = 20;
    constexpr uint32_t kGroupsPresent = 1u << 25;
    constexpr size_t kFlagOffset = 80;
    constexpr size_t kGroupsOffset = 88;
    constexpr uint32_t kFirstGroup = 1u << 16;
    constexpr uint32_t kValue = 1u << 17;
    constexpr uint32_t kSkipped = 1u << 18;
    constexpr uint32_t kLastGroup = 1u << 19;
    AdapterContext* adapter = hif->Adapter;
    ByteReader r(Received(packet));
    const uint32_t w0 = r.U32(0);
    // The flag word is part of the optional words: without them it is not
    // there to read.
    const bool groups = (w0 & kGroupsPresent) != 0;
    const uint32_t flags = groups ? r.U32(kFlagOffset) : 0;
    uint32_t words = kBaseWords;
    if (groups) {
        words += 2;
        if ((flags & kFirstGroup) != 0) words += 18;
        if ((flags & kValue) != 0) words += 2;
        if ((flags & kSkipped) != 0) words += 4;
        if ((flags & kLastGroup) != 0) words += 26;
    }
    const uint32_t byteCount = w0 & 0xFFFF;
    if (!r.Ok() || byteCount != 4 * words || !r.Has(0, byteCount) ||
        adapter->RxPathContext == nullptr) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "RX report: %u bytes, %u expected", byteCount,
                 4 * words);
        DropBad(hif, packet);
        return;
    }
    RxPathContext* rx = adapter->RxPathContext;
    size_t at = kGroupsOffset;
    uint32_t group[18] = {};
    uint64_t value = 0;
    if (groups && (flags & kFirstGroup) != 0) {
        for (uint32_t i = 0; i < 18; ++i) group[i] = r.U32(at + 4 * i);
        at += 72;
    }
    if (groups && (flags & kValue) != 0) {
        value = r.U32(at) | (static_cast<uint64_t>(r.U32(at + 4)) << 32);
        rx->RxReportWord = static_cast<uint32_t>(value);
    }
    if (groups && (flags & kFirstGroup) != 0) {
        rx->RxReportGroupWords[0] = group[0];
        rx->RxReportGroupWords[1] = group[2];
        rx->RxReportGroupWords[2] = group[6];
        RxPathContext::PortSignal& s = rx->Signal[0];
        const int8_t sample[3] = {RxdRcpiToRssi(static_cast<uint8_t>(group[6])),
                                  RxdRcpiToRssi(static_cast<uint8_t>(group[6] >> 8)), 0};
        for (uint32_t c = 0; c < 4; ++c) s.Rcpi[c] = static_cast<uint8_t>(group[6] >> (8 * c));
        UpdateRssiSampleAvg(adapter->Ports[0], sample[0], sample[1], sample[2]);
    }
    RxDmaqFree(adapter, packet);
}

void N6PciProcessRxIcsPacket(HifPciContext* hif, RxDmaqPacket* packet) {
    AdapterContext* adapter = hif->Adapter;
    if (adapter->ChipOps.RecvProcessIcsLog == nullptr) {
        DropUnhandled(hif, packet, N6PciGetRxPktType(hif, packet));
        return;
    }
    adapter->ChipOps.RecvProcessIcsLog(adapter, adapter->Ports[0], packet);
    RxDmaqFree(adapter, packet);
}

void N6PciRxSnifferPacket(HifPciContext* hif, RxDmaqPacket* packet) {
    const uint32_t type = N6PciGetRxPktType(hif, packet);
    if (type == RX_PKT_TYPE_FRAME) {
        ToChipOp(hif, packet, type, hif->Adapter->ChipOps.PciProcessRxSnifferPacket);
        return;
    }
    DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "monitor mode: RX ring 0 packet of type %u", type);
    N6PciRxPacketHandler(hif, packet);
}

void N6PciProcRxDonePkt(HifPciContext* hif, uint32_t ring) {
    if (hif == nullptr || hif->Adapter == nullptr || ring >= HIF_RX_RING_COUNT) return;
    AdapterContext* adapter = hif->Adapter;
    // A pass woken for another reason leaves held frames where they are.
    if (RingHeldForResume(adapter, ring)) return;
    const uint32_t expectedSize = ring == 0 ? RX_RING0_BUFFER_SIZE : RX_RING12_BUFFER_SIZE;
    const uint32_t count = RxProcqStat(adapter, ring);
    // Monitor mode is read once a pass: frames of ring 0 go to the capture.
    const bool sniffing =
        ring == 0 && adapter->SnifferModeOn.load(std::memory_order_relaxed) != 0;
    RxDmaqPacket* run[kRxRun];
    uint32_t i = 0;
    // A pass woken with nothing queued opens no section and no run.
    if (count != 0) {
        // The frames' peers stay theirs to the end of the pass (the run's
        // last frames included): one receive section per pass of ring 0.
        MacTabRxSection peers(adapter, ring == 0);
        // Ring 0's data frames reach the reordering and the OS a run at a
        // time; the run's last frames go before the pass's batches do.
        std::optional<RxRunScope> frames;
        if (ring == 0) frames.emplace(adapter);
        while (i < count) {
            const uint32_t got =
                RxProcqDequeueRun(adapter, ring, run, std::min(kRxRun, count - i));
            if (got == 0) {
                DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "RX ring %u: queue ran dry at %u of %u", ring,
                         i, count);
                break;
            }
            // The device wrote the frames' descriptors and headers last, and
            // their packet records went cold since the ring walk: those lines
            // are fetched a few frames ahead of each frame's turn (the header
            // sits behind up to 176 bytes of descriptor), the run's first
            // frames as soon as the run is taken.
            const auto fetch = [](const RxDmaqPacket* ahead) {
                if (ahead->DmaBuffer == nullptr) return;
                const auto* record = reinterpret_cast<const uint8_t*>(ahead);
                for (size_t line = 0; line < sizeof(RxDmaqPacket); line += 64) {
                    __builtin_prefetch(record + line, 1);
                }
                for (size_t line = 0; line < 256; line += 64) {
                    __builtin_prefetch(ahead->DmaBuffer + line);
                }
            };
            for (uint32_t k = 0; k < std::min(kRxFetchAhead, got); ++k) fetch(run[k]);
            for (uint32_t k = 0; k < got; ++k, ++i) {
                RxDmaqPacket* packet = run[k];
                if (k + kRxFetchAhead < got) fetch(run[k + kRxFetchAhead]);
                if (packet->PoolNumber >= RX_POOL_COUNT || packet->DmaBufferSize != expectedSize) {
                    DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "RX ring %u: packet of pool %u, %u bytes",
                             ring, packet->PoolNumber, packet->DmaBufferSize);
                    DropBad(hif, packet);
                    continue;
                }
                if (sniffing) {
                    N6PciRxSnifferPacket(hif, packet);
                    continue;
                }
                if (ring == 0) {
                    N6PciRxPacketIndicateCheck(hif, count - i - 1, 0);
                    frames->Run().CurrentMorePending = count - i - 1 != 0;
                }
                N6PciRxPacketHandler(hif, packet);
            }
        }
    }
    // Read before it is cleared: a pass that left nothing marked (its last
    // frame clears the mark) writes nothing to the shared line.
    if (ring == 0 && hif->RxIndicatePending.load(std::memory_order_relaxed) != 0 &&
        hif->RxIndicatePending.exchange(0, std::memory_order_relaxed) != 0) {
        RecvFlushPendingIndication(adapter);
    }
    // Reports free ring room and packets: ports with queued frames send on.
    const bool reportRing = ring == 2 || (ring == 1 && !N6PciHasRxRing2(adapter->PciDeviceId));
    if (reportRing && adapter->Registry.TxRxThreadMode != 0 &&
        (adapter->AdapterFlags.load(std::memory_order_relaxed) & 0x200C0) == 0) {
        for (PortContext*& slot : adapter->Ports) {
            // Paired with the release that publishes a port once it is whole.
            PortContext* port = std::atomic_ref<PortContext*>(slot).load(std::memory_order_acquire);
            if (port == nullptr) continue;
            if (WdiTxPortQueueState(port, nullptr) == 1) KeSetEvent(&port->SendThread.WorkEvent);
        }
    }
}

NTSTATUS N6PciRxThreadHandler(AdapterContext* adapter, uint32_t ring) {
    HifPciContext* hif = adapter->HifPciContext;
    if (hif == nullptr || ring >= HIF_RX_RING_COUNT) return STATUS_INVALID_PARAMETER;
    // Before the interface starts there is nothing to receive.
    if (hif->Adapter == nullptr) return STATUS_SUCCESS;
    // Events and reports wake the firmware-owned device; frames never do.
    const bool takeOwnership = ring != 0 && adapter->LowPowerMode != 0;
    if (takeOwnership) NdisCommonHifPmSetDriverOwn(adapter);
    if (adapter->Registry.SwDlyIntEn != 0) {
        while (RxProcqStat(adapter, ring) != 0 && adapter->HaltByte.load() == 0 &&
               !RingHeldForResume(adapter, ring)) {
            N6PciProcRxDonePkt(hif, ring);
        }
    } else {
        N6PciProcRxDonePkt(hif, ring);
    }
    if (takeOwnership) NdisCommonHifPmSetFwOwn(adapter, 0);
    return STATUS_SUCCESS;
}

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
