#include "driver/platform/ndis6/ndis6common_rx.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "driver/Common/bytes.h"
#include "driver/Common/recv_run.h"
#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/ndis6/ndis6common_cert.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI_types.h"

namespace {

constexpr uint32_t kNblPoolTag = os::PoolTag("0RZQ");
constexpr uint32_t kBufferTag = os::PoolTag("21ZQ");
constexpr uint32_t kRxContextHeader = 0x00300180;
constexpr uint32_t kRxFlagRawPacket = 0x1;
constexpr uint32_t kRxFlagFcsFailure = 0x2;
constexpr uint32_t kRxFlagTimeStamp = 0x4;
constexpr uint32_t kOpModeMonitor = 4;
constexpr uint8_t kDataRate = 7;
// Offsets into a frame handed to the OS: 24-byte header, then LLC/SNAP.
constexpr size_t kEtherTypeOffset = 30;
constexpr uint16_t kEtherTypeEapol = 0x888E;
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint32_t kPortTypeGo = 4;

uint16_t Be16(ByteReader& r, size_t offset) {
    const uint16_t v = r.U16(offset);
    return static_cast<uint16_t>((v >> 8) | (v << 8));
}

static_assert(std::endian::native == std::endian::little,
              "the receive context is written as little-endian words");
static_assert(RX_CONTEXT_SIZE == 48);

// The context in six 8-byte stores (each frame writes one): header and
// flags, PHY id and channel, MPDU count and RSSI, data rate, no
// media-specific information, time stamp. The caller's flags are taken as
// they are, not read back from the context; the signal is the caller's too.
void FillReceiveContext(AdapterContext* adapter, PortContext* port, uint8_t* context,
                        uint32_t callerFlags, uint64_t timeStamp, int8_t signal) {
    const RxPathContext::PortSignal& s =
        adapter->RxPathContext->Signal[port->PortNumber < MAX_PORT_NUM ? port->PortNumber : 0];
    uint32_t flags = port->CurrentOpMode == kOpModeMonitor ? (callerFlags | kRxFlagRawPacket) : 0;
    if (timeStamp != 0) flags |= kRxFlagTimeStamp;
    const uint64_t words[6] = {
        kRxContextHeader | (uint64_t{flags} << 32),
        s.PhyId | (uint64_t{port->Channel} << 32),
        1u | (uint64_t{static_cast<uint32_t>(static_cast<int32_t>(signal))} << 32),
        kDataRate,
        0,
        timeStamp,
    };
    std::memcpy(context, words, sizeof(words));
}

constexpr uint32_t kFreeSlots = NBL_RX_RECORD_COUNT;

// A record given back while it is free (or with every slot free already)
// was given back twice: it is not kept a second time.
void FreeListAppend(NblFreeList& list, NblElement* e) {
    if (e->InFreeList || list.Count >= kFreeSlots) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "receive record %u given back twice", e->Index);
        return;
    }
    e->Next = nullptr;
    e->InFreeList = true;
    list.Slots[list.Count++] = e;
}

// Up to `count` of the records given back last, copied out in one run: the
// OS's return and the return run touched them lately, so they are still in
// the cache when the next frames are wrapped in them.
uint32_t FreeListTakeRun(NblFreeList& list, NblElement** records, uint32_t count) {
    const uint32_t n = std::min(count, list.Count);
    if (n == 0) return 0;
    list.Count -= n;
    std::memcpy(records, list.Slots + list.Count, n * sizeof(NblElement*));
    for (uint32_t i = 0; i < n; ++i) records[i]->InFreeList = false;
    return n;
}

NblElement* FreeListTake(NblFreeList& list) {
    NblElement* e = nullptr;
    return FreeListTakeRun(list, &e, 1) == 1 ? e : nullptr;
}

// The copy free list, its lock held: given back at the tail, taken at the
// head. A record given back while free is not kept twice.
void CopyListAppend(NblCopyFreeList& list, NblElement* e) {
    if (e->InFreeList) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "copy record %u given back twice", e->Index);
        return;
    }
    e->Next = nullptr;
    e->InFreeList = true;
    if (list.Tail == nullptr) {
        list.Head = e;
    } else {
        list.Tail->Next = e;
    }
    list.Tail = e;
    ++list.Count;
}

NblElement* CopyListTake(NblCopyFreeList& list) {
    NblElement* e = list.Head;
    if (e == nullptr) return nullptr;
    list.Head = e->Next;
    if (list.Head == nullptr) list.Tail = nullptr;
    --list.Count;
    e->Next = nullptr;
    e->InFreeList = false;
    return e;
}

void CopyRecordGiveBack(TxPathContext* tx, NblElement* e) {
    NdisAcquireSpinLock(&tx->CopyFree.Lock);
    CopyListAppend(tx->CopyFree, e);
    NdisReleaseSpinLock(&tx->CopyFree.Lock);
}

// The copy records: each with its own buffer, a descriptor over it and an
// NBL of the receive side's pool. The first failure ends the set; what was
// built of the failed record stays in it and goes at halt.
NTSTATUS BuildCopyRecords(AdapterContext* adapter) {
    TxPathContext* tx = adapter->TxPathContext;
    RxPathContext* rx = adapter->RxPathContext;
    if (tx == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    if (tx->CopyLockReady == 0) {
        NdisAllocateSpinLock(&tx->CopyFree.Lock);
        tx->CopyLockReady = 1;
    }
    NdisAcquireSpinLock(&tx->CopyFree.Lock);
    tx->CopyFree.Head = tx->CopyFree.Tail = nullptr;
    tx->CopyFree.Count = 0;
    NdisReleaseSpinLock(&tx->CopyFree.Lock);
    void* mem = nullptr;
    if (ALLOC_MEM(adapter, &mem, sizeof(NblElement) * NBL_COPY_RECORD_COUNT, kBufferTag) !=
        STATUS_SUCCESS) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    tx->CopyRecords = static_cast<NblElement*>(mem);
    for (uint32_t i = 0; i < NBL_COPY_RECORD_COUNT; ++i) new (&tx->CopyRecords[i]) NblElement();
    for (uint32_t i = 0; i < NBL_COPY_RECORD_COUNT; ++i) {
        NblElement* e = &tx->CopyRecords[i];
        e->Index = i;
        e->Index16 = static_cast<uint16_t>(i);
        if (ALLOC_MEM(adapter, &mem, NBL_COPY_BUFFER_SIZE, kBufferTag) != STATUS_SUCCESS) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        e->CopyBuffer = static_cast<uint8_t*>(mem);
        e->Mdl = NdisAllocateMdl(adapter->MiniportAdapterHandle, e->CopyBuffer, NBL_COPY_BUFFER_SIZE);
        if (e->Mdl == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        e->Nbl = NdisAllocateNetBufferAndNetBufferList(rx->NblPool, 0, 0, e->Mdl, 0,
                                                       NBL_COPY_BUFFER_SIZE);
        if (e->Nbl == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        e->NetBuffer = e->Nbl->FirstNetBuffer;
        e->Nbl->MiniportReserved[1] = e;
        ++tx->CopyRecordsBuilt;
        CopyRecordGiveBack(tx, e);
    }
    return STATUS_SUCCESS;
}

void FreeCopyRecords(AdapterContext* adapter) {
    TxPathContext* tx = adapter->TxPathContext;
    if (tx == nullptr || tx->CopyRecords == nullptr) return;
    for (uint32_t i = 0; i < NBL_COPY_RECORD_COUNT; ++i) {
        NblElement* e = &tx->CopyRecords[i];
        if (e->Mdl != nullptr) NdisFreeMdl(e->Mdl);
        if (e->Nbl != nullptr) NdisFreeNetBufferList(e->Nbl);
        if (e->CopyBuffer != nullptr) FreeMemoryWithMetaData(e->CopyBuffer, NBL_COPY_BUFFER_SIZE);
        e->~NblElement();
    }
    FreeMemoryWithMetaData(tx->CopyRecords, sizeof(NblElement) * NBL_COPY_RECORD_COUNT);
    tx->CopyRecords = nullptr;
    tx->CopyRecordsBuilt = 0;
    if (tx->CopyLockReady != 0) {
        NdisAcquireSpinLock(&tx->CopyFree.Lock);
        tx->CopyFree.Head = tx->CopyFree.Tail = nullptr;
        tx->CopyFree.Count = 0;
        NdisReleaseSpinLock(&tx->CopyFree.Lock);
    }
}

// The copy record behind a driver copy's packet, or null when the packet
// names none of the records.
NblElement* CopyRecordOf(TxPathContext* tx, const TxDmaqPacket* packet) {
    const auto* nbl = static_cast<const NET_BUFFER_LIST*>(packet->NetBufferList);
    if (tx == nullptr || tx->CopyRecords == nullptr || nbl == nullptr) return nullptr;
    auto* e = static_cast<NblElement*>(nbl->MiniportReserved[1]);
    const auto at = reinterpret_cast<uintptr_t>(e);
    const auto first = reinterpret_cast<uintptr_t>(tx->CopyRecords);
    const auto end = reinterpret_cast<uintptr_t>(tx->CopyRecords + NBL_COPY_RECORD_COUNT);
    if (at < first || at >= end || (at - first) % sizeof(NblElement) != 0 || e->Nbl != nbl) {
        return nullptr;
    }
    return e;
}

// The RTP sequence check of a group owner's watched stream. Every field is
// read only when the frame holds it.
void RtpSequenceCheck(RxPathContext* rx, PortContext* port, std::span<const uint8_t> frame) {
    if (port->PortType != kPortTypeGo || rx->RtpDstPort == 0) return;
    ByteReader r(frame);
    if (!r.Has(0, 64)) return;
    if (Be16(r, kEtherTypeOffset) != kEtherTypeIpv4 || (r.U8(32) >> 4) != 4 || r.U8(41) != 17) {
        return;
    }
    if (Be16(r, 54) != rx->RtpDstPort) return;
    const uint16_t seq = Be16(r, 62);
    const uint32_t gap = (static_cast<uint32_t>(seq) + 0x10000 - rx->RtpExpectedSeq + 0xFFFE) % 0xFFFE;
    if (gap != 0) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_INFO, "RTP seq %u expected %u gap %u", seq,
                 rx->RtpExpectedSeq, gap);
    }
    rx->RtpExpectedSeq = static_cast<uint16_t>(seq + 1);
}

void Drop(AdapterContext* adapter, RxDmaqPacket* packet, RxDropReason reason) {
    adapter->RxPathContext->Dropped[reason].fetch_add(1, std::memory_order_relaxed);
    RxDmaqFree(adapter, packet);
}

// The port's batch lock held: takes the whole batch for one indication and
// starts the next one empty.
NET_BUFFER_LIST* TakeBatchLocked(AdapterContext* adapter, RxPortBatch& batch, uint32_t* count) {
    RxPathContext* rx = adapter->RxPathContext;
    NET_BUFFER_LIST* head = batch.Head;
    *count = batch.Count;
    batch.Head = batch.Tail = nullptr;
    batch.Count = 0;
    rx->BatchTotal = 0;
    rx->ByteSum = 0;
    adapter->HifPciContext->RxIndicatePending.store(0, std::memory_order_relaxed);
    return head;
}

NTSTATUS BuildRxRecords(AdapterContext* adapter);

// The thread's open batch holds and the ports whose batch fell due under
// them (one bit a port).
struct RxBatchHoldState {
    uint32_t Depth;
    uint32_t DuePorts;
};
constinit thread_local RxBatchHoldState tRxBatchHold{};
static_assert(MAX_PORT_NUM <= 32);

// The batch size the data path chose for the port (never below one frame).
uint32_t BatchSize(const PortContext* port) {
    return std::max<uint32_t>(port->RxIndicationBatch.load(std::memory_order_relaxed), 1);
}

}  // namespace

NTSTATUS NdisCommonInitAllocNBLs(AdapterContext* adapter) {
    RxPathContext* rx = adapter->RxPathContext;
    if (rx == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NdisAllocateSpinLock(&rx->RxFree.Lock);
    NdisAllocateSpinLock(&rx->PauseLock);
    for (uint32_t p = 0; p < MAX_PORT_NUM; ++p) {
        NdisAllocateSpinLock(&rx->Batch[p].Lock);
        NdisAllocateSpinLock(&rx->Queue[p].Lock);
        NdisAllocateSpinLock(&rx->Queue[p].CountLock);
    }
    rx->LocksReady = 1;

    NET_BUFFER_LIST_POOL_PARAMETERS lists{};
    lists.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                    NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
    lists.fAllocateNetBuffer = 1;
    lists.PoolTag = kNblPoolTag;
    rx->NblPool = NdisAllocateNetBufferListPool(adapter->MiniportAdapterHandle, &lists);
    if (rx->NblPool == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NET_BUFFER_POOL_PARAMETERS buffers{};
    buffers.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_POOL_PARAMETERS_REVISION_1,
                      NDIS_SIZEOF_NET_BUFFER_POOL_PARAMETERS_REVISION_1};
    buffers.PoolTag = kNblPoolTag;
    rx->NetBufferPool = NdisAllocateNetBufferPool(adapter->MiniportAdapterHandle, &buffers);
    if (rx->NetBufferPool == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    void* mem = nullptr;
    if (ALLOC_MEM(adapter, &mem, NBL_PLACEHOLDER_SIZE, kBufferTag) != STATUS_SUCCESS) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    rx->Placeholder = static_cast<uint8_t*>(mem);
    // A receive set that ends early still leaves the copy records built.
    const NTSTATUS received = BuildRxRecords(adapter);
    const NTSTATUS copies = BuildCopyRecords(adapter);
    return received != STATUS_SUCCESS ? received : copies;
}

namespace {

NTSTATUS BuildRxRecords(AdapterContext* adapter) {
    RxPathContext* rx = adapter->RxPathContext;
    void* mem = nullptr;
    if (ALLOC_MEM(adapter, &mem, sizeof(NblElement) * NBL_RX_RECORD_COUNT, kBufferTag) !=
        STATUS_SUCCESS) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    rx->RxRecords = static_cast<NblElement*>(mem);
    for (uint32_t j = 0; j < NBL_RX_RECORD_COUNT; ++j) new (&rx->RxRecords[j]) NblElement();
    for (uint32_t j = 0; j < NBL_RX_RECORD_COUNT; ++j) {
        NblElement* e = &rx->RxRecords[j];
        e->Index16 = static_cast<uint16_t>(j);
        e->Mdl = NdisAllocateMdl(adapter->MiniportAdapterHandle, rx->Placeholder,
                                 NBL_PLACEHOLDER_SIZE);
        if (e->Mdl == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        e->Nbl = NdisAllocateNetBufferAndNetBufferList(rx->NblPool, 0, 0, e->Mdl, 0,
                                                       e->Mdl->ByteCount);
        if (e->Nbl == nullptr) {
            NdisFreeMdl(e->Mdl);
            e->Mdl = nullptr;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        e->NetBuffer = e->Nbl->FirstNetBuffer;
        e->Magic = NBL_ELEMENT_MAGIC;
        e->Index = j;
        e->Nbl->MiniportReserved[1] = e;
        ++rx->RxRecordsBuilt;
        FreeListAppend(rx->RxFree, e);
    }
    return STATUS_SUCCESS;
}

}  // namespace

void NdisCommonInitFreeNBLs(AdapterContext* adapter) {
    RxPathContext* rx = adapter->RxPathContext;
    if (rx == nullptr) return;
    FreeCopyRecords(adapter);
    if (rx->RxRecords != nullptr) {
        for (uint32_t j = 0; j < NBL_RX_RECORD_COUNT; ++j) {
            NblElement* e = &rx->RxRecords[j];
            if (e->RxPacket != nullptr) {
                DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "record %u still holds a packet at halt", j);
            }
            if (e->Mdl != nullptr) NdisFreeMdl(e->Mdl);
            if (e->Nbl != nullptr) NdisFreeNetBufferList(e->Nbl);
            e->~NblElement();
        }
        FreeMemoryWithMetaData(rx->RxRecords, sizeof(NblElement) * NBL_RX_RECORD_COUNT);
        rx->RxRecords = nullptr;
    }
    rx->RxFree.Count = 0;
    for (RxPathContext::PortRecv& pr : rx->PortRx) {
        if (pr.HeldFrame != nullptr) FreeMemoryWithMetaData(pr.HeldFrame, RX_HOLD_BUFFER_SIZE);
        if (pr.EapIdFrame != nullptr) FreeMemoryWithMetaData(pr.EapIdFrame, RX_HOLD_BUFFER_SIZE);
        pr.HeldFrame = pr.EapIdFrame = nullptr;
        pr.HeldLength = pr.EapIdLength = 0;
    }
    rx->RxRecordsBuilt = 0;
    if (rx->Placeholder != nullptr) {
        FreeMemoryWithMetaData(rx->Placeholder, NBL_PLACEHOLDER_SIZE);
        rx->Placeholder = nullptr;
    }
    if (rx->NetBufferPool != nullptr) NdisFreeNetBufferPool(rx->NetBufferPool);
    rx->NetBufferPool = nullptr;
    if (rx->NblPool != nullptr) NdisFreeNetBufferListPool(rx->NblPool);
    rx->NblPool = nullptr;
}

uint32_t NdisCommonRxRecordsFree(AdapterContext* adapter) {
    RxPathContext* rx = adapter->RxPathContext;
    if (rx == nullptr || rx->LocksReady == 0) return 0;
    NdisAcquireSpinLock(&rx->RxFree.Lock);
    const uint32_t n = rx->RxFree.Count;
    NdisReleaseSpinLock(&rx->RxFree.Lock);
    return n;
}

void NdisCommonRxRecordFree(AdapterContext* adapter, NblElement* record) {
    RxPathContext* rx = adapter->RxPathContext;
    record->RxPacket = nullptr;
    record->BatchCount = 0;
    record->Nbl->Next = nullptr;
    NdisAcquireSpinLock(&rx->RxFree.Lock);
    FreeListAppend(rx->RxFree, record);
    NdisReleaseSpinLock(&rx->RxFree.Lock);
}

void NdisCommonRxRecordFreeRun(AdapterContext* adapter, NblElement* const* records, uint32_t n) {
    RxPathContext* rx = adapter->RxPathContext;
    for (uint32_t i = 0; i < n; ++i) {
        records[i]->RxPacket = nullptr;
        records[i]->BatchCount = 0;
        records[i]->Nbl->Next = nullptr;
    }
    NdisAcquireSpinLock(&rx->RxFree.Lock);
    for (uint32_t i = 0; i < n; ++i) FreeListAppend(rx->RxFree, records[i]);
    NdisReleaseSpinLock(&rx->RxFree.Lock);
}

void NdisCommonRxRecordFreeLocked(RxPathContext* rx, NblElement* record) {
    FreeListAppend(rx->RxFree, record);
}

uint32_t NdisCommonRxRecordTakeRun(AdapterContext* adapter, NblElement** records, uint32_t count) {
    RxPathContext* rx = adapter->RxPathContext;
    NdisAcquireSpinLock(&rx->RxFree.Lock);
    const uint32_t n = FreeListTakeRun(rx->RxFree, records, count);
    NdisReleaseSpinLock(&rx->RxFree.Lock);
    return n;
}

void Ndis6CommonJoinRunChain(AdapterContext* adapter, RxRun* run, bool flushAll) {
    if (run->ChainHead == nullptr && !flushAll) return;
    RxPathContext* rx = adapter->RxPathContext;
    const uint32_t portIndex = run->Port->PortNumber;
    RxPortBatch& batch = rx->Batch[portIndex];
    NdisAcquireSpinLock(&batch.Lock);
    if (run->ChainHead != nullptr) {
        if (batch.Head == nullptr) {
            batch.Head = run->ChainHead;
        } else {
            batch.Tail->Next = run->ChainHead;
        }
        batch.Tail = run->ChainTail;
        batch.Count += run->ChainCount;
        rx->BatchTotal += run->ChainCount;
        rx->ByteSum += run->ChainBytes;
    }
    run->ChainHead = run->ChainTail = nullptr;
    run->ChainCount = 0;
    run->ChainBytes = 0;
    run->ChainBaseKnown = false;
    NET_BUFFER_LIST* head = nullptr;
    uint32_t count = 0;
    if (flushAll) head = TakeBatchLocked(adapter, batch, &count);
    NdisReleaseSpinLock(&batch.Lock);
    if (head == nullptr) return;
    if (run->Playing && run->AnnouncementCount < RX_RUN_ANNOUNCEMENTS) {
        // The run holds the port's reorder lock: the batch takes its place
        // in the OS's queue now and is announced when the lock is free.
        run->Announcements[run->AnnouncementCount++] =
            N6PlatformQueueRecvPkt(adapter, head, portIndex, count);
        return;
    }
    PlatformIndicateRecvPktToNdis(adapter, head, portIndex, count);
}

void Ndis6CommonFillReceiveContext(AdapterContext* adapter, PortContext* port, uint8_t* context,
                                   uint64_t timeStamp) {
    uint32_t flags = 0;
    std::memcpy(&flags, context + 4, 4);
    const uint32_t p = port->PortNumber < MAX_PORT_NUM ? port->PortNumber : 0;
    FillReceiveContext(adapter, port, context, flags, timeStamp,
                       adapter->RxPathContext->Signal[p].LastSignal);
}

void NdisCommonReportEthFrameToLLC(AdapterContext* adapter, PortContext* port,
                                   RxDmaqPacket* packet, uint8_t userPriority, bool fcsFailure,
                                   bool indicateNow) {
    RxPathContext* rx = adapter->RxPathContext;
    if (rx->DataPathRxState.load(std::memory_order_relaxed) == DATAPATH_RX_STOPPED) {
        Drop(adapter, packet, RX_DROP_NOT_RUNNING);
        return;
    }
    Ndis6CommonReportEthFrameToLLC(adapter, port, packet, userPriority, fcsFailure, indicateNow);
}

void Ndis6CommonFlushPortBatch(AdapterContext* adapter, uint32_t portIndex) {
    RxPathContext* rx = adapter->RxPathContext;
    if (portIndex >= MAX_PORT_NUM) return;
    // Frames a receive run still holds were received before the batch's
    // last ones go.
    RxRunFlush(adapter);
    RxPortBatch& batch = rx->Batch[portIndex];
    NdisAcquireSpinLock(&batch.Lock);
    NET_BUFFER_LIST* head = batch.Head;
    const uint32_t count = batch.Count;
    batch.Head = batch.Tail = nullptr;
    batch.Count = 0;
    if (head != nullptr) {
        rx->BatchTotal = 0;
        rx->ByteSum = 0;
    }
    NdisReleaseSpinLock(&batch.Lock);
    // The chain is the caller's once detached: the OS may call back into the
    // data path from the indication, so no batch lock is held across it.
    if (head != nullptr) PlatformIndicateRecvPktToNdis(adapter, head, portIndex, count);
}

RxBatchHold::RxBatchHold(AdapterContext* adapter) : adapter_(adapter) { ++tRxBatchHold.Depth; }

RxBatchHold::~RxBatchHold() {
    if (--tRxBatchHold.Depth != 0) return;
    const uint32_t due = tRxBatchHold.DuePorts;
    tRxBatchHold.DuePorts = 0;
    for (uint32_t p = 0; p < MAX_PORT_NUM; ++p) {
        if ((due & (1u << p)) != 0) Ndis6CommonFlushPortBatch(adapter_, p);
    }
}

void Ndis6CommonReportEthFrameToLLC(AdapterContext* adapter, PortContext* port,
                                    RxDmaqPacket* packet, uint8_t userPriority, bool fcsFailure,
                                    bool indicateNow) {
    RxPathContext* rx = adapter->RxPathContext;
    if (adapter->NdisState != NDIS_STATE_RUNNING) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "receive while NDIS state %u: dropped",
                 adapter->NdisState);
        Drop(adapter, packet, RX_DROP_NOT_RUNNING);
        return;
    }
    if (packet->Header == nullptr || port->PortNumber >= MAX_PORT_NUM) {
        Drop(adapter, packet, RX_DROP_PARSE);
        return;
    }
    // Frames a receive run plays take their records from its stash and
    // collect in its chain; a frame reaching here by another way while the
    // run holds frames lets them go first.
    RxRun* run = indicateNow ? nullptr : RxRunPlaying(adapter, port);
    if (run == nullptr) RxRunFlush(adapter);
    NblElement* e = nullptr;
    if (run != nullptr) {
        e = RxRunTakeRecord(run);
    } else {
        NdisAcquireSpinLock(&rx->RxFree.Lock);
        e = FreeListTake(rx->RxFree);
        NdisReleaseSpinLock(&rx->RxFree.Lock);
    }
    if (e == nullptr) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "no free receive record: frame dropped");
        Drop(adapter, packet, RX_DROP_NO_RECORD);
        return;
    }
    const std::span<const uint8_t> frame(packet->Header, packet->FrameLength);
    e->Eapol = frame.size() >= kEtherTypeOffset + 2 &&
               frame[kEtherTypeOffset] == (kEtherTypeEapol >> 8) &&
               frame[kEtherTypeOffset + 1] == (kEtherTypeEapol & 0xFF);
    if (e->Eapol && adapter->Registry.BlockEAPStart == 1 &&
        packet->FrameLength >= CERT_TEST_MIN_INSPECTED) {
        Check_For_CAFake_Cert(adapter, port, packet);
    }
    RtpSequenceCheck(rx, port, frame);

    const uint32_t flags =
        fcsFailure && port->CurrentOpMode == kOpModeMonitor ? kRxFlagFcsFailure : 0;
    NET_BUFFER_LIST* nbl = e->Nbl;
    nbl->SourceHandle = adapter->MiniportAdapterHandle;
    // A frame that kept its own signal carries it; one the driver put
    // together (a reassembled MSDU) carries the port's last.
    FillReceiveContext(adapter, port, e->RxContext, flags, 0,
                       packet->RxSignalKept ? packet->RxSignal
                                            : rx->Signal[port->PortNumber].LastSignal);
    e->NetBuffer->DataLength = packet->FrameLength;
    // The descriptor is re-pointed at the frame in its receive buffer: the
    // frame is not copied.
    MmInitializeMdl(e->Mdl, packet->Header, packet->FrameLength);
    MmBuildMdlForNonPagedPool(e->Mdl);
    e->NetBuffer->CurrentMdl = e->Mdl;
    e->NetBuffer->MdlChain = e->Mdl;
    e->NetBuffer->CurrentMdlOffset = 0;
    e->NetBuffer->DataOffset = 0;
    nbl->MiniportReserved[1] = e;
    nbl->NetBufferListInfo[MediaSpecificInformation] = e->RxContext;
    nbl->NetBufferListInfo[Ieee8021QNetBufferListInfo] =
        reinterpret_cast<void*>(static_cast<uintptr_t>(userPriority & 7));
    nbl->Next = nullptr;
    e->RxPacket = packet;
    const uint32_t portIndex = port->PortNumber;

    if (indicateNow) {
        PlatformIndicateRecvPktToNdis(adapter, nbl, portIndex, 1);
    } else if (run != nullptr) {
        // The run's frames come while the pass marks more to follow: the
        // batch goes when it is full or an EAPOL frame is in it, joined
        // with the run's chain under one acquisition.
        if (run->ChainHead == nullptr) {
            run->ChainHead = nbl;
        } else {
            run->ChainTail->Next = nbl;
        }
        run->ChainTail = nbl;
        ++run->ChainCount;
        run->ChainBytes += packet->FrameLength > 35 ? packet->Header[35] : 0;
        bool flush =
            adapter->HifPciContext->RxIndicatePending.load(std::memory_order_relaxed) == 0 ||
            e->Eapol;
        if (!flush) {
            // What the batch already holds matters only to a chain that
            // would not go anyway: the pass's last frame (a lone frame's
            // pass) joins without reading it under the batch's lock first.
            if (!run->ChainBaseKnown) {
                NdisAcquireSpinLock(&rx->Batch[portIndex].Lock);
                run->ChainBase = rx->BatchTotal;
                NdisReleaseSpinLock(&rx->Batch[portIndex].Lock);
                run->ChainBaseKnown = true;
            }
            flush = run->ChainBase + run->ChainCount >= BatchSize(port);
        }
        if (flush) Ndis6CommonJoinRunChain(adapter, run, true);
    } else {
        // The receive pass marks that more frames of ring 0 follow.
        HifPciContext* hif = adapter->HifPciContext;
        RxPortBatch& batch = rx->Batch[portIndex];
        NdisAcquireSpinLock(&batch.Lock);
        if (batch.Head == nullptr) {
            batch.Head = batch.Tail = nbl;
            batch.Count = 1;
        } else {
            batch.Tail->Next = nbl;
            batch.Tail = nbl;
            ++batch.Count;
        }
        ++rx->BatchTotal;
        rx->ByteSum += packet->FrameLength > 35 ? packet->Header[35] : 0;
        bool flush = hif->RxIndicatePending.load(std::memory_order_relaxed) == 0 || e->Eapol ||
                     rx->BatchTotal >= BatchSize(port);
        if (flush && tRxBatchHold.Depth != 0) {
            // The caller holds the reorder lock: the batch goes when it let
            // the lock go.
            tRxBatchHold.DuePorts |= 1u << portIndex;
            flush = false;
        }
        NET_BUFFER_LIST* head = nullptr;
        uint32_t count = 0;
        if (flush) head = TakeBatchLocked(adapter, batch, &count);
        NdisReleaseSpinLock(&batch.Lock);
        if (head != nullptr) PlatformIndicateRecvPktToNdis(adapter, head, portIndex, count);
    }
    RxRunTally(adapter, RX_TALLY_HANDED_OVER, 1);
}

uint32_t NdisCommonCopyRecordsFree(AdapterContext* adapter) {
    TxPathContext* tx = adapter->TxPathContext;
    if (tx == nullptr || tx->CopyLockReady == 0) return 0;
    NdisAcquireSpinLock(&tx->CopyFree.Lock);
    const uint32_t n = tx->CopyFree.Count;
    NdisReleaseSpinLock(&tx->CopyFree.Lock);
    return n;
}

void NdisCommonCopyRecordRelease(AdapterContext* adapter, TxDmaqPacket* packet) {
    TxPathContext* tx = adapter->TxPathContext;
    NblElement* e = CopyRecordOf(tx, packet);
    if (e == nullptr) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "driver copy without its copy record");
        return;
    }
    packet->NetBufferList = nullptr;
    packet->NetBuffer = nullptr;
    CopyRecordGiveBack(tx, e);
}

TxDmaqPacket* Ndis6CommonAllocateNdisNetBufferList(AdapterContext* adapter, PortContext* port,
                                                   const uint8_t* frame, uint32_t length) {
    TxPathContext* tx = adapter != nullptr ? adapter->TxPathContext : nullptr;
    if (tx == nullptr || port == nullptr || (frame == nullptr && length != 0)) return nullptr;
    if (length > NBL_COPY_BUFFER_SIZE) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "copy for transmission: %u bytes refused", length);
        return nullptr;
    }
    if (tx->CopyLockReady == 0) return nullptr;
    NdisAcquireSpinLock(&tx->CopyFree.Lock);
    NblElement* e = CopyListTake(tx->CopyFree);
    NdisReleaseSpinLock(&tx->CopyFree.Lock);
    if (e == nullptr) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "copy for transmission: no free copy record");
        return nullptr;
    }
    if (length != 0) std::memcpy(e->CopyBuffer, frame, length);
    NET_BUFFER_LIST* nbl = e->Nbl;
    NET_BUFFER* nb = e->NetBuffer;
    nb->DataLength = length;
    MmInitializeMdl(e->Mdl, e->CopyBuffer, length);
    MmBuildMdlForNonPagedPool(e->Mdl);
    nb->CurrentMdl = nb->MdlChain = e->Mdl;
    nb->CurrentMdlOffset = 0;
    nb->DataOffset = 0;
    nb->Next = nullptr;
    for (void*& w : nb->MiniportReserved) w = nullptr;
    nbl->Next = nullptr;
    nbl->Status = 0;
    // The transmit preparation takes only lists that carry a frame; the copy
    // goes with user priority 0 and no media-specific information.
    nbl->Flags = 1;
    nbl->MiniportReserved[0] = nullptr;
    nbl->MiniportReserved[1] = e;
    nbl->NetBufferListInfo[Ieee8021QNetBufferListInfo] = nullptr;
    nbl->NetBufferListInfo[MediaSpecificInformation] = nullptr;
    TxDmaqPacket* packet = TxDmaqAlloc(adapter, 0);
    if (packet == nullptr) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "copy for transmission: no transmit packet");
        CopyRecordGiveBack(tx, e);
        return nullptr;
    }
    if (N6XmitGetTxbufToDmaq(adapter, port->PortNumber, nbl, nb, packet) != STATUS_SUCCESS) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "copy for transmission: %u bytes not prepared",
                 length);
        CopyRecordGiveBack(tx, e);
        TxDmaqFree(adapter, packet);
        return nullptr;
    }
    packet->Kind = TX_PKT_KIND_DRIVER_COPY;
    return packet;
}

TxDmaqPacket* NdisCommonAllocateNdisNetBufferList(AdapterContext* adapter, uint32_t portNumber,
                                                  const uint8_t* frame, uint32_t length) {
    if (adapter == nullptr || portNumber >= MAX_PORT_NUM) return nullptr;
    return Ndis6CommonAllocateNdisNetBufferList(adapter, adapter->Ports[portNumber], frame, length);
}
