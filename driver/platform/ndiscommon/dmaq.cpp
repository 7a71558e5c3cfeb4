/*
 * Keeps the DMA packets of the transmit and receive paths: builds pools of packets with
 * shared-memory buffers, lends packets out, queues them between stages and takes them back. A
 * packet is taken from its pool's free ring, linked into one queue at a time through its Link, and
 * reset when freed. Each queue is a circular list with a count, changed under its spin lock once
 * set up; the count may be read without it. Init must come first, because it builds the free rings
 * and list heads; deinit drains the queues into the pools before releasing them.
 */
#include "driver/platform/ndiscommon/dmaq.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/dmaq_rx_batch.h"
#include "driver/platform/ndiscommon/memory.h"
#include "os/kernel/verifier.h"

namespace {

constexpr uint32_t kPacketTag = os::PoolTag("50ZQ");
constexpr uint32_t kAddress1Offset = 4;
constexpr int64_t kTicksPerSecond = 10'000'000;

// HifPciContext is followed without a check, so it must be set before any queue or pool function
// that takes the adapter runs.
DmaqContext& Ctx(AdapterContext* adapter) { return adapter->HifPciContext->Dmaq; }

// Reports a list whose neighbours no longer point at each other; `what` names the check that
// failed. Callers still leave the list untouched and return failure, so they stay correct if the
// report returns. The cold attribute keeps this path out of the way of the normal one.
[[gnu::cold]] void CorruptListEntry(const char* what, const DmaqLink* entry) {
    os::VerifierFail("corrupt list entry (%s) at %p", what, static_cast<const void*>(entry));
}

template <typename Packet>
Packet* PacketOf(DmaqLink* link) {
    // The cast below works because the link is the packet's first member and so shares its
    // address. Moving Link within either packet type breaks this assertion rather than the lists.
    static_assert(offsetof(Packet, Link) == 0);
    return reinterpret_cast<Packet*>(link);
}

// Locks the queue, runs op with it held and releases it.
template <typename Op>
auto Locked(DmaqQueue* queue, Op op) {
    // The spin lock is not recursive, so op must not call a function that takes the same queue's
    // lock. The result is kept in a variable until after the release, which means op has to return
    // a value; lambdas with nothing to report return 0 for that reason.
    NdisAcquireSpinLock(&queue->Lock);
    auto result = op();
    NdisReleaseSpinLock(&queue->Lock);
    return result;
}

// A queue's count changes only under its lock (readers outside it take it
// relaxed): a plain read and store, not a locked add, per change.
void CountLocked(DmaqQueue* queue, int32_t delta) {
    // A negative delta becomes a large unsigned number and the addition wraps modulo 2^32: with a
    // count of 5 and a delta of -1, 5 + 0xFFFFFFFF gives 4.
    queue->Count.store(queue->Count.load(std::memory_order_relaxed) + static_cast<uint32_t>(delta),
                       std::memory_order_relaxed);
}

// Links the entry behind the last one; the caller holds the queue's lock. The entry must not be on
// another list, since its old links are overwritten without a look. On false nothing was written
// and the entry is not queued.
bool AppendLocked(DmaqQueue* queue, DmaqLink* entry) {
    DmaqLink* head = &queue->Head;
    DmaqLink* tail = head->Blink;
    // The head serves as both ends of the circle. In an empty queue the tail is the head itself
    // and its Flink points back at it, so the same test and the same four stores cover the empty
    // case.
    if (tail->Flink != head) {
        CorruptListEntry("tail", tail);
        return false;
    }
    entry->Flink = head;
    entry->Blink = tail;
    tail->Flink = entry;
    head->Blink = entry;
    CountLocked(queue, 1);
    return true;
}

// Mirror of AppendLocked for the front: the old first entry must point back at the head before
// anything is changed. Used to put a packet ahead of those already waiting; the lock must be held
// here too.
bool InsertHeadLocked(DmaqQueue* queue, DmaqLink* entry) {
    DmaqLink* head = &queue->Head;
    DmaqLink* first = head->Flink;
    if (first->Blink != head) {
        CorruptListEntry("head", first);
        return false;
    }
    entry->Flink = first;
    entry->Blink = head;
    first->Blink = entry;
    head->Flink = entry;
    CountLocked(queue, 1);
    return true;
}

bool MacMatches(const TxDmaqPacket* packet, const uint8_t* mac) {
    // Compares the receiver address of the 802.11 header, which follows two bytes of frame control
    // and two of duration. With six-byte addresses at least 10 mapped bytes are needed; a packet
    // with no header or fewer bytes never matches, instead of being read past its mapping.
    return packet->Header != nullptr &&
           packet->MappedLength >= kAddress1Offset + MAC_ADDRESS_LENGTH &&
           std::memcmp(packet->Header + kAddress1Offset, mac, MAC_ADDRESS_LENGTH) == 0;
}

// Declared ahead because the port searches below need it, while its definition stands in the
// unnamed namespace at the end of the file.
uint32_t PortNumberOf(const TxDmaqPacket* packet);

template <typename Packet>
Packet* TakeHead(DmaqQueue* queue) {
    // Null means either an empty queue or a first entry that failed the unlink check, so a null
    // result does not prove that the count is zero.
    DmaqLink* link = DmaqRemoveHead(queue);
    return link == nullptr ? nullptr : PacketOf<Packet>(link);
}

// Up to `count` packets from the head of the queue, under one acquisition.
// Each entry is checked as a single unlink would check it (its neighbours
// point back at it) and a corrupt one stays where it is, ending the run; the
// run then leaves the list in one splice and one count update.
template <typename Packet>
uint32_t TakeRun(DmaqQueue* queue, Packet** packets, uint32_t count) {
    return Locked(queue, [&] {
        DmaqLink* head = &queue->Head;
        DmaqLink* previous = head;
        DmaqLink* entry = head->Flink;
        uint32_t n = 0;
        while (n < count && entry != head && entry != nullptr) {
            DmaqLink* next = entry->Flink;
            // The entry's Blink is compared with the entry just accepted, not with a fresh read,
            // so the run is known to be one unbroken chain. Nothing is unlinked yet, which lets a
            // bad entry end the run without undoing earlier steps.
            if (next == nullptr || entry->Blink != previous || next->Blink != entry) {
                CorruptListEntry("unlink", entry);
                break;
            }
            packets[n++] = PacketOf<Packet>(entry);
            previous = entry;
            entry = next;
        }
        // With nothing accepted the list is left exactly as found, including a head whose first
        // entry is corrupt.
        if (n == 0) return n;
        // `entry` is the first one not taken, or the head when the run emptied the queue. With
        // five queued and a count of 3, the fourth becomes the new first; with three queued, the
        // head ends up pointing at itself in both directions. It cannot be null here, because the
        // loop steps on only to a next it has found non-null.
        head->Flink = entry;
        entry->Blink = head;
        // Cleared links mark the packets as being on no list: a later unlink of one of them is
        // refused by the null test in DmaqUnlinkLocked.
        for (uint32_t i = 0; i < n; ++i) {
            packets[i]->Link.Flink = nullptr;
            packets[i]->Link.Blink = nullptr;
        }
        CountLocked(queue, -static_cast<int32_t>(n));
        return n;
    });
}

template <typename Packet, typename Predicate>
Packet* TakeFirst(DmaqQueue* queue, Predicate accept) {
    DmaqLink* link =
        DmaqRemoveFirst(queue, [&](DmaqLink* e) { return accept(PacketOf<Packet>(e)); });
    return link == nullptr ? nullptr : PacketOf<Packet>(link);
}

TxDmaqPacket* TakeByAddr(DmaqQueue* queue, const uint8_t* mac) {
    return TakeFirst<TxDmaqPacket>(queue, [mac](TxDmaqPacket* p) { return MacMatches(p, mac); });
}

TxDmaqPacket* TakeByPort(DmaqQueue* queue, PortContext* port) {
    // PortNumberOf gives UINT32_MAX for a packet without a port, so a null port here selects
    // exactly those packets and not the packets of every port.
    const uint32_t number = port == nullptr ? UINT32_MAX : port->PortNumber;
    return TakeFirst<TxDmaqPacket>(queue,
                                   [number](TxDmaqPacket* p) { return PortNumberOf(p) == number; });
}

// ---- pool build and release ----

// The pool of firmware commands and management frames.
constexpr uint32_t kCommandPool = 1;

// Clears what one use of the packet left behind. What the build assigned stays, namely the pool
// number, MsduId, the DMA buffer with its bus address and size, and the scatter-gather buffer,
// since the packet keeps them for its whole life in the pool.
void ResetTxPacket(TxDmaqPacket* p) {
    // A command packet's bytes go with it: a key command carries the key,
    // and no copy of it may stay in the ring's buffers once the firmware
    // has taken it (the wipe is kept, not optimised away as a dead store).
    if (p->PoolNumber == kCommandPool && p->DmaBuffer != nullptr) {
        volatile uint8_t* bytes = p->DmaBuffer;
        // The byte count is capped at the buffer size so that the wipe stays inside the buffer.
        // The wipe has to come before DmaByteCount is zeroed below, or there would be nothing left
        // to tell how many bytes to clear.
        const uint32_t n = std::min(p->DmaByteCount, p->DmaBufferSize);
        for (uint32_t i = 0; i < n; ++i) bytes[i] = 0;
    }
    p->Path = TX_PKT_PATH_NONE;
    p->OsFrame = 0;
    p->Tid = 0;
    p->QueueIndex = 0;
    p->Kind = 0;
    p->FrameLength = 0;
    p->Port = nullptr;
    p->ApFlag = 0;
    p->WlanIndex = 0;
    p->MediaSpecificInfo = nullptr;
    p->Header = nullptr;
    p->Data = nullptr;
    p->MappedLength = 0;
    p->MoreToCome = 0;
    p->DmaByteCount = 0;
    p->NetBufferList = nullptr;
    p->NetBuffer = nullptr;
    p->FrameOffset = 0;
    p->SgList = nullptr;
    p->MappedRun = nullptr;
    p->EapolKey = 0;
    p->EnqueueTime = 0;
    p->AgreementFrame = 0;
    p->Flags = 0;
    // The field is a plain integer accessed through atomic_ref. While one thread uses it that way,
    // other concurrent accesses must do the same, so do not turn this into an ordinary assignment.
    std::atomic_ref<uint32_t>(p->RingPlace).store(0, std::memory_order_relaxed);
}

// Drops the pointers into the received frame and the peer it was matched to, so the next frame in
// this buffer starts without them. The pool number and the buffer itself stay, as for transmit
// packets.
void ResetRxPacket(RxDmaqPacket* p) {
    p->Link = {};  // the free ring does not link packets: no stale neighbours
    p->ReceivedBytes = 0;
    p->Header = nullptr;
    p->RxDescriptor = nullptr;
    p->RxdFieldsFrom = nullptr;
    p->RxPeer = nullptr;
    p->RxPeerPort = nullptr;
    p->RxPeerSection = 0;
    p->RxSignalKept = false;
    for (auto& group : p->RxDescriptorGroup) group = nullptr;
    p->FrameLength = 0;
    p->Flags = 0;
    p->Tid = RX_PKT_TID_FREE;
}

template <typename Packet>
void ReleasePool(AdapterContext* adapter, DmaqPoolHead* pool) {
    // Works on the list form of the pool. A pool whose free packets are in the ring has to go
    // through MoveRingToFree first, because the loop below would find an empty list and release
    // nothing.
    const bool oneBlock = (pool->Flags & DMAQ_POOL_ONE_BLOCK) != 0;
    while (DmaqLink* link = DmaqRemoveHead(&pool->Free)) {
        Packet* packet = PacketOf<Packet>(link);
        if (!oneBlock && packet->DmaBuffer != nullptr) {
            NdisMFreeSharedMemory(adapter->MiniportAdapterHandle, pool->BufferSize, true,
                                  packet->DmaBuffer, packet->DmaBufferBus);
        }
        // The packets were made with placement new inside one array, so each is destroyed by hand
        // and its memory goes with PacketBlock. What remains in Built after the loop is the number
        // of packets not in the pool.
        packet->~Packet();
        --pool->Built;
    }
    // A packet still out keeps the array alive: its holder may still touch it
    // (the pool tag then reports it at the adapter's free).
    if (pool->Built == 0 && pool->PacketBlock != nullptr) {
        FreeMemoryWithMetaData(pool->PacketBlock, pool->PacketBlockSize);
        pool->PacketBlock = nullptr;
        pool->PacketBlockSize = 0;
    }
    if (oneBlock && pool->BlockAddress != nullptr) {
        NdisMFreeSharedMemory(adapter->MiniportAdapterHandle, pool->BlockSize, true,
                              pool->BlockAddress, pool->BlockBusAddress);
    }
    if (pool->Built != 0) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "pool released with %u packets still out",
                 pool->Built);
    }
    pool->BlockAddress = nullptr;
    pool->BlockBusAddress = 0;
    pool->BlockSize = 0;
    pool->Flags = 0;
    pool->Built = 0;
    pool->PacketBlock = nullptr;
    pool->PacketBlockSize = 0;
}

// Builds `count` packets with their DMA buffers into the pool; one common
// buffer for all when the platform has one that large.
template <typename Packet, typename Setup>
NTSTATUS BuildPool(AdapterContext* adapter, DmaqPoolHead* pool, uint32_t poolNumber,
                   uint32_t count, uint32_t bufferSize, Setup setup) {
    // A pool that still holds packets, or has some lent out, is refused: initialising it again
    // would reset the list head and lose track of them.
    if (pool->Free.Count.load() != 0 || pool->Built != 0) return NDIS_STATUS_INVALID_LENGTH;
    DmaqQueueInit(&pool->Free);
    pool->BufferSize = bufferSize;
    // Buffers a whole number of pages long would all start on the same
    // cache sets: every frame's descriptor and header lines would evict one
    // another. One spare line between buffers moves each start to the next
    // set.
    const uint32_t stride = bufferSize % 4096 == 0 ? bufferSize + 64 : bufferSize;
    // Computed in 64 bits, as count times stride may exceed 32; a total too large for the
    // allocation call skips it and falls back to one buffer per packet. With a 4096-byte buffer
    // the stride is 4160, so 1000 packets need 4,160,000 bytes and buffer 2 starts at offset 8320.
    // A 2048-byte buffer keeps its own size as the stride.
    const uint64_t total = uint64_t{count} * stride;
    void* block = nullptr;
    uint64_t blockBus = 0;
    if (total != 0 && total <= UINT32_MAX) {
        NdisMAllocateSharedMemory(adapter->MiniportAdapterHandle, static_cast<uint32_t>(total), true,
                                  &block, &blockBus);
    }
    if (block != nullptr) {
        pool->BlockAddress = block;
        pool->BlockBusAddress = blockBus;
        pool->BlockSize = static_cast<uint32_t>(total);
        pool->Flags |= DMAQ_POOL_ONE_BLOCK;
    } else {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "pool %u: one buffer per packet", poolNumber);
    }
    // The packets themselves are one array: tens of thousands of blocks of
    // their own cost more to allocate and free than the rest of an open.
    const uint64_t packetBytes = uint64_t{count} * sizeof(Packet);
    void* packets = nullptr;
    // An empty pool shares this exit with a failed allocation but reports success. Built then
    // stays 0, which the allocation functions take to mean that the pool was never built.
    if (count == 0 || packetBytes > UINT32_MAX ||
        ALLOC_MEM(adapter, &packets, static_cast<uint32_t>(packetBytes), kPacketTag) !=
            STATUS_SUCCESS) {
        if (block != nullptr) {
            NdisMFreeSharedMemory(adapter->MiniportAdapterHandle, pool->BlockSize, true, block,
                                  blockBus);
            pool->BlockAddress = nullptr;
            pool->BlockBusAddress = 0;
            pool->BlockSize = 0;
            pool->Flags = 0;
        }
        return count == 0 ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    pool->PacketBlock = packets;
    pool->PacketBlockSize = static_cast<uint32_t>(packetBytes);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* buffer = nullptr;
        uint64_t bus = 0;
        if (block != nullptr) {
            buffer = static_cast<uint8_t*>(block) + size_t{i} * stride;
            bus = blockBus + uint64_t{i} * stride;
        } else {
            void* own = nullptr;
            NdisMAllocateSharedMemory(adapter->MiniportAdapterHandle, bufferSize, true, &own, &bus);
            buffer = static_cast<uint8_t*>(own);
        }
        // Reached when a separate buffer could not be had. The packets built so far are on the
        // free list, so ReleasePool can return their buffers, and with all of them back it frees
        // the packet array as well.
        if (buffer == nullptr) {
            ReleasePool<Packet>(adapter, pool);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // Packet i is built at i times the packet size within the array and gets buffer i. The
        // setup call runs before the packet is appended, and Built counts it only once it is
        // complete.
        auto* packet = new (static_cast<uint8_t*>(packets) + size_t{i} * sizeof(Packet)) Packet();
        packet->PoolNumber = poolNumber;
        packet->DmaBufferSize = bufferSize;
        packet->DmaBuffer = buffer;
        packet->DmaBufferBus = bus;
        setup(packet, i);
        ++pool->Built;
        // Appending keeps the free list in index order, which the scatter-gather loop in
        // TxDmaqInit and the first fill of the ring both follow.
        DmaqAppend(&pool->Free, &packet->Link);
    }
    return STATUS_SUCCESS;
}

NTSTATUS InitQueues(std::initializer_list<std::pair<DmaqQueue*, uint32_t>> families) {
    // All queues are checked before the first is initialised, so a refusal leaves every one of
    // them as it was, entries included.
    for (auto [queues, n] : families) {
        for (uint32_t i = 0; i < n; ++i) {
            if (queues[i].Count.load() != 0) return NDIS_STATUS_INVALID_LENGTH;
        }
    }
    for (auto [queues, n] : families) {
        for (uint32_t i = 0; i < n; ++i) DmaqQueueInit(&queues[i]);
    }
    return STATUS_SUCCESS;
}

template <typename Packet, typename Give>
void Drain(DmaqQueue* queue, const char* name, Give give) {
    // The name is traced just when there is something to drain. `give` must not put the packet
    // back on the same queue, or the loop would not end.
    if (!DmaqQueueEmpty(queue)) DBGPRINT(DBG_DATAPATH, DBG_LVL_INFO, "%s", name);
    while (Packet* p = TakeHead<Packet>(queue)) give(p);
}

// ---- a pool's ring of free packets (its Free.Lock held) ----

template <typename Pool>
using RingPacket = std::remove_pointer_t<std::remove_pointer_t<decltype(Pool::FreeRing)>>;

// Up to `count` of the oldest free packets, copied out in at most two runs.
template <typename Pool, typename Packet = RingPacket<Pool>>
uint32_t RingTakeLocked(Pool& pool, Packet** packets, uint32_t count) {
    // The count bounds the request, so asking for more than is free yields a short run instead of
    // an error. Slots of `packets` beyond the returned number are not written.
    const uint32_t n = std::min(count, pool.Free.Count.load(std::memory_order_relaxed));
    if (n == 0) return 0;
    const uint32_t first = pool.FreeFirst;
    // The run may pass the end of the ring. With capacity 8, FreeFirst 6 and n = 4, two pointers
    // come from slots 6 and 7 and the second copy takes slots 0 and 1. Without a wrap the second
    // copy has length zero.
    const uint32_t toEnd = std::min(n, pool.FreeCapacity - first);
    std::memcpy(packets, pool.FreeRing + first, toEnd * sizeof(Packet*));
    std::memcpy(packets + toEnd, pool.FreeRing, (n - toEnd) * sizeof(Packet*));
    for (uint32_t i = 0; i < n; ++i) packets[i]->InFreeRing = false;
    const uint32_t next = first + n;
    // One subtraction is enough in place of a modulo, as n never exceeds the capacity. In the
    // example above next is 10 and FreeFirst becomes 2.
    pool.FreeFirst = next >= pool.FreeCapacity ? next - pool.FreeCapacity : next;
    CountLocked(&pool.Free, -static_cast<int32_t>(n));
    return n;
}

// Up to `count` of the newest free packets, newest first. Receive pools
// hand out their packets this way: a pass refills its ring with the packets
// the OS gave back last, still warm, rather than ones a whole ring's worth
// of frames went cold.
template <typename Pool, typename Packet = RingPacket<Pool>>
uint32_t RingTakeNewestLocked(Pool& pool, Packet** packets, uint32_t count) {
    const uint32_t free = pool.Free.Count.load(std::memory_order_relaxed);
    const uint32_t n = std::min(count, free);
    if (n == 0) return 0;
    // The newest packet sits at the last occupied slot. With capacity 8, FreeFirst 6 and four
    // free, 6 + 4 - 1 = 9 wraps to slot 1, and the loop then goes backwards through 0, 7 and 6.
    uint32_t slot = pool.FreeFirst + free - 1;
    if (slot >= pool.FreeCapacity) slot -= pool.FreeCapacity;
    for (uint32_t i = 0; i < n; ++i) {
        Packet* packet = pool.FreeRing[slot];
        packet->InFreeRing = false;
        packets[i] = packet;
        slot = slot == 0 ? pool.FreeCapacity - 1 : slot - 1;
    }
    // FreeFirst stays where it is. The occupied range is defined by FreeFirst and the count, so
    // lowering the count alone gives up slots at the newest end.
    CountLocked(&pool.Free, -static_cast<int32_t>(n));
    return n;
}

// Puts a packet behind the newest free one; false when it is free already
// (given back twice) or every slot is taken, and it is not kept.
template <typename Pool, typename Packet = RingPacket<Pool>>
bool RingPutLocked(Pool& pool, Packet* packet) {
    const uint32_t count = pool.Free.Count.load(std::memory_order_relaxed);
    // InFreeRing is read and set under the pool's lock, so two threads giving back the same packet
    // cannot both store it. The capacity test also refuses a packet for a pool without a ring,
    // whose capacity is 0.
    if (packet->InFreeRing || count >= pool.FreeCapacity) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "pool %u: packet %p given back while it is free",
                 packet->PoolNumber, static_cast<void*>(packet));
        return false;
    }
    // The slot behind the newest: with capacity 8, FreeFirst 6 and three free packets, 6 + 3 = 9
    // wraps to slot 1.
    uint32_t slot = pool.FreeFirst + count;
    if (slot >= pool.FreeCapacity) slot -= pool.FreeCapacity;
    pool.FreeRing[slot] = packet;
    packet->InFreeRing = true;
    CountLocked(&pool.Free, 1);
    return true;
}

// A packet back in its pool lifts that pool's starvation mark.
void ClearStarvation(DmaqContext& ctx, uint32_t pool) {
    // The plain read first spares the common case, with no pool starved, an atomic
    // read-modify-write on a shared word. With marks 0b101, a packet back in pool 2 leaves 0b001.
    if (ctx.RxStarvation.load(std::memory_order_relaxed) != 0) {
        ctx.RxStarvation.fetch_and(~(1u << pool), std::memory_order_relaxed);
    }
}

// The pool just built keeps its free packets in a ring from now on.
template <typename Pool, typename Packet = RingPacket<Pool>>
NTSTATUS MoveFreeToRing(AdapterContext* adapter, Pool& pool) {
    void* ring = nullptr;
    // One slot per packet built is enough for good: a packet can be in the ring once, so the ring
    // is full exactly when the whole pool is home.
    const uint32_t bytes = pool.Built * static_cast<uint32_t>(sizeof(Packet*));
    if (pool.Built == 0) return STATUS_SUCCESS;
    // The ring is allocated before the list is touched. On failure the packets are still on the
    // free list, and the caller can pass the pool to ReleasePool as it stands.
    if (ALLOC_MEM(adapter, &ring, bytes, kPacketTag) != STATUS_SUCCESS) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    pool.FreeRing = static_cast<Packet**>(ring);
    pool.FreeCapacity = pool.Built;
    pool.FreeFirst = 0;
    uint32_t n = 0;
    while (DmaqLink* link = DmaqRemoveHead(&pool.Free)) {
        Packet* packet = PacketOf<Packet>(link);
        packet->InFreeRing = true;
        pool.FreeRing[n++] = packet;
    }
    // Removing the packets brought the count down to 0 and left the list empty. From here on
    // Free.Count is the number of pointers in the ring, and Free.Lock guards the ring; the list
    // functions would find nothing in Free.
    pool.Free.Count.store(n, std::memory_order_relaxed);
    return STATUS_SUCCESS;
}

// Back to the list form for the release, and the ring goes.
template <typename Pool, typename Packet = RingPacket<Pool>>
void MoveRingToFree(Pool& pool) {
    if (pool.FreeRing == nullptr) return;
    Locked(&pool.Free, [&] {
        const uint32_t n = pool.Free.Count.load(std::memory_order_relaxed);
        // The count is zeroed first because AppendLocked counts each packet again as it goes back
        // on the list. Left at n, it would end at twice the number of free packets.
        pool.Free.Count.store(0, std::memory_order_relaxed);
        for (uint32_t i = 0, slot = pool.FreeFirst; i < n; ++i) {
            pool.FreeRing[slot]->InFreeRing = false;
            AppendLocked(&pool.Free, &pool.FreeRing[slot]->Link);
            if (++slot == pool.FreeCapacity) slot = 0;
        }
        return n;
    });
    FreeMemoryWithMetaData(pool.FreeRing, pool.FreeCapacity * static_cast<uint32_t>(sizeof(Packet*)));
    pool.FreeRing = nullptr;
    pool.FreeCapacity = 0;
    pool.FreeFirst = 0;
}

// Splits a run of packets given back into runs of one pool each: `single`
// takes a packet with no valid pool, `reset` each packet of a run, and
// `give(pool, first, end)` hands a run over under one acquisition.
template <typename Packet, typename Single, typename Reset, typename Give>
void FreeRunByPool(Packet* const* packets, uint32_t n, uint32_t poolCount, Single single, Reset reset,
                   Give give) {
    uint32_t i = 0;
    while (i < n) {
        Packet* first = packets[i];
        // Null pointers and pool numbers out of range are passed on one at a time, so the pool
        // array is never indexed with them.
        if (first == nullptr || first->PoolNumber >= poolCount) {
            single(first);
            ++i;
            continue;
        }
        const uint32_t pool = first->PoolNumber;
        uint32_t end = i;
        // Only neighbours of the same pool are joined. Pools 0, 0, 1, 0 make three runs: [0, 2),
        // [2, 3) and [3, 4). The first packet has already passed the test, so the loop advances
        // `end` at least once and the outer loop cannot stall. Resetting here keeps that work
        // outside the pool's lock.
        while (end < n && packets[end] != nullptr && packets[end]->PoolNumber == pool) {
            reset(packets[end]);
            ++end;
        }
        give(pool, i, end);
        i = end;
    }
}

}  // namespace

// Makes the head point at itself, which is the empty state the list functions rely on. Entries
// still linked are forgotten, so the queue must be empty or new, and no other thread may be using
// it.
void DmaqQueueInit(DmaqQueue* queue) {
    queue->Head.Flink = &queue->Head;
    queue->Head.Blink = &queue->Head;
    queue->Count.store(0, std::memory_order_relaxed);
    NdisAllocateSpinLock(&queue->Lock);
}

// A hint taken without the lock: another thread may add or remove an entry before the caller acts
// on it. Code that needs a sure answer looks at the list under the lock.
bool DmaqQueueEmpty(const DmaqQueue* queue) {
    return queue->Count.load(std::memory_order_relaxed) == 0;
}

// Takes the lock itself; code that already holds it uses AppendLocked instead.
void DmaqAppend(DmaqQueue* queue, DmaqLink* entry) {
    Locked(queue, [&] { return AppendLocked(queue, entry); });
}

void DmaqInsertHead(DmaqQueue* queue, DmaqLink* entry) {
    Locked(queue, [&] { return InsertHeadLocked(queue, entry); });
}

// Needs the queue's lock, and the entry has to belong to this very queue. The checks look at the
// neighbours alone, so an entry of another queue would pass them and the wrong count would drop.
// Null links, left by an earlier unlink, are refused.
bool DmaqUnlinkLocked(DmaqQueue* queue, DmaqLink* entry) {
    DmaqLink* next = entry->Flink;
    DmaqLink* previous = entry->Blink;
    if (next == nullptr || previous == nullptr || next->Blink != entry ||
        previous->Flink != entry) {
        CorruptListEntry("unlink", entry);
        return false;
    }
    previous->Flink = next;
    next->Blink = previous;
    entry->Flink = nullptr;
    entry->Blink = nullptr;
    CountLocked(queue, -1);
    return true;
}

DmaqLink* DmaqRemoveHead(DmaqQueue* queue) {
    return Locked(queue, [&]() -> DmaqLink* {
        DmaqLink* first = queue->Head.Flink;
        // A null Flink belongs to a queue that was zeroed but never initialised; it is treated as
        // empty here and not reported as corrupt.
        if (first == &queue->Head || first == nullptr) return nullptr;
        return DmaqUnlinkLocked(queue, first) ? first : nullptr;
    });
}

DmaqLink* DmaqRemoveTail(DmaqQueue* queue) {
    return Locked(queue, [&]() -> DmaqLink* {
        DmaqLink* last = queue->Head.Blink;
        if (last == &queue->Head || last == nullptr) return nullptr;
        return DmaqUnlinkLocked(queue, last) ? last : nullptr;
    });
}

// ---- pools ----

NTSTATUS TxDmaqInit(AdapterContext* adapter, uint32_t pool, uint32_t count, uint32_t bufferSize,
                    uint32_t sgSize) {
    if (pool >= TX_POOL_COUNT) return STATUS_INVALID_PARAMETER;
    DmaqContext& ctx = Ctx(adapter);
    TxDmaqPool& p = ctx.TxPool[pool];
    NTSTATUS status = BuildPool<TxDmaqPacket>(
        adapter, &p, pool, count, bufferSize, [](TxDmaqPacket* packet, uint32_t index) {
            // The index doubles as the id by which a done report finds the packet. It is cut to 16
            // bits, so ids are unique within a pool of up to 65,536 packets.
            packet->MsduId = static_cast<uint16_t>(index);
            packet->Path = TX_PKT_PATH_NONE;
        });
    if (status != STATUS_SUCCESS) return status;
    if (pool == 0 && sgSize != 0) {
        void* sg = nullptr;
        // One block is cut into a piece per packet, packet i starting at i times sgSize. The
        // product is formed in 64 bits, and a total beyond 32 bits is handled like a failed
        // allocation: the pool works on without these buffers.
        const uint64_t total = uint64_t{count} * sgSize;
        if (total <= UINT32_MAX &&
            ALLOC_MEM(adapter, &sg, static_cast<uint32_t>(total), kPacketTag) == STATUS_SUCCESS) {
            p.SgBlock = static_cast<uint8_t*>(sg);
            p.SgBlockSize = static_cast<uint32_t>(total);
            uint32_t i = 0;
            // Has to run before MoveFreeToRing, while the packets are still linked in the free
            // list. None is lent out yet, so the walk reaches all of them without the lock.
            for (DmaqLink* e = p.Free.Head.Flink; e != &p.Free.Head; e = e->Flink, ++i) {
                TxDmaqPacket* packet = PacketOf<TxDmaqPacket>(e);
                packet->SgBuffer = p.SgBlock + size_t{i} * sgSize;
                packet->SgBufferSize = sgSize;
            }
        } else {
            DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "TX pool 0: no scatter-gather buffers");
        }
    }
    status = MoveFreeToRing(adapter, p);
    if (status != STATUS_SUCCESS) {
        // The free list is still intact when the ring could not be allocated, so the pool is
        // released directly. The scatter-gather block is not part of what ReleasePool frees and
        // needs its own release.
        ReleasePool<TxDmaqPacket>(adapter, &p);
        if (p.SgBlock != nullptr) {
            FreeMemoryWithMetaData(p.SgBlock, p.SgBlockSize);
            p.SgBlock = nullptr;
            p.SgBlockSize = 0;
        }
        return status;
    }
    // Pool 0 brings the data queues with it, the other pool just TxDWaitq. Deinit follows the same
    // split when it tests Built of each pool before it drains.
    if (pool == 0) {
        return InitQueues({{ctx.TxProcq, TX_PROCQ_COUNT},
                           {&ctx.TxEapolq, 1},
                           {&ctx.TxDoneWaitq, 1},
                           {&ctx.TxNblq, 1},
                           {ctx.TxBmcPsq, TX_BMC_PSQ_COUNT},
                           {ctx.TxUcPsq, TX_UC_PSQ_COUNT}});
    }
    return InitQueues({{&ctx.TxDWaitq, 1}});
}

NTSTATUS RxDmaqInit(AdapterContext* adapter, uint32_t pool, uint32_t count, uint32_t bufferSize) {
    if (pool >= RX_POOL_COUNT) return STATUS_INVALID_PARAMETER;
    DmaqContext& ctx = Ctx(adapter);
    NTSTATUS status = BuildPool<RxDmaqPacket>(
        adapter, &ctx.RxPool[pool], pool, count, bufferSize,
        [](RxDmaqPacket* packet, uint32_t) { packet->Tid = RX_PKT_TID_FREE; });
    if (status == STATUS_SUCCESS) status = MoveFreeToRing(adapter, ctx.RxPool[pool]);
    if (status != STATUS_SUCCESS) {
        if (ctx.RxPool[pool].Built != 0) ReleasePool<RxDmaqPacket>(adapter, &ctx.RxPool[pool]);
        return status;
    }
    // The queues that are not tied to one ring, RxSysWaitq and the reorder queues, come with pool
    // 0. Each pool also sets up the RxProcq of its own number.
    if (pool == 0) {
        return InitQueues({{&ctx.RxProcq[0], 1},
                           {&ctx.RxSysWaitq, 1},
                           {ctx.RxReorderq, RX_REORDERQ_COUNT}});
    }
    return InitQueues({{&ctx.RxProcq[pool], 1}});
}

void TxDmaqDeinit(AdapterContext* adapter) {
    DmaqContext& ctx = Ctx(adapter);
    auto give = [adapter](TxDmaqPacket* p) { TxDmaqFree(adapter, p); };
    // The drains must run before the rings go: TxDmaqFree puts each packet in its pool's free
    // ring, and a pool without a ring would refuse it. Built is tested because the queues are set
    // up together with their pool.
    if (ctx.TxPool[1].Built != 0) Drain<TxDmaqPacket>(&ctx.TxDWaitq, "TxDWaitqFree", give);
    if (ctx.TxPool[0].Built != 0) {
        if (!DmaqQueueEmpty(&ctx.TxDoneWaitq)) DBGPRINT(DBG_DATAPATH, DBG_LVL_INFO, "TxDoneWaitqFree");
        while (TxDmaqPacket* p = TxDoneWaitqDequeue(adapter, TX_DONE_ID_HEAD)) give(p);
        Drain<TxDmaqPacket>(&ctx.TxNblq, "TxNblqFree", give);
        for (auto& q : ctx.TxProcq) Drain<TxDmaqPacket>(&q, "TxProcqFree", give);
        Drain<TxDmaqPacket>(&ctx.TxEapolq, "TxEapolqFree", give);
        for (auto& q : ctx.TxBmcPsq) Drain<TxDmaqPacket>(&q, "TxBmcPsqFree", give);
        for (auto& q : ctx.TxUcPsq) Drain<TxDmaqPacket>(&q, "TxUcPsqFree", give);
    }
    for (TxDmaqPool& pool : ctx.TxPool) {
        MoveRingToFree(pool);
        // Skips a pool that was never built, or was built with no packets, as there is nothing to
        // release.
        if (pool.Built == 0 && pool.BlockAddress == nullptr) continue;
        ReleasePool<TxDmaqPacket>(adapter, &pool);
        if (pool.SgBlock != nullptr) {
            FreeMemoryWithMetaData(pool.SgBlock, pool.SgBlockSize);
            pool.SgBlock = nullptr;
            pool.SgBlockSize = 0;
        }
    }
}

void RxDmaqDeinit(AdapterContext* adapter) {
    DmaqContext& ctx = Ctx(adapter);
    HifPciContext* hif = adapter->HifPciContext;
    for (HifRxRing& ring : hif->RxRing) {
        if (ring.Slots == nullptr) continue;
        for (uint32_t i = 0; i < ring.Size; ++i) {
            // Packets posted on a receive ring are on no queue, so they are collected from the
            // slots first. Clearing the slot afterwards keeps a second pass from giving the same
            // packet back again.
            if (ring.Slots[i].Packet != nullptr) RxDmaqFree(adapter, ring.Slots[i].Packet);
            ring.Slots[i].Packet = nullptr;
        }
    }
    auto give = [adapter](RxDmaqPacket* p) { RxDmaqFree(adapter, p); };
    for (uint32_t n = 0; n < RX_POOL_COUNT; ++n) {
        if (ctx.RxPool[n].Built != 0) Drain<RxDmaqPacket>(&ctx.RxProcq[n], "RxProcqFree", give);
    }
    if (ctx.RxPool[0].Built != 0) {
        Drain<RxDmaqPacket>(&ctx.RxSysWaitq, "RxSysWaitqFree", give);
        for (auto& q : ctx.RxReorderq) Drain<RxDmaqPacket>(&q, "RxReorderqFree", give);
    }
    for (RxDmaqPool& pool : ctx.RxPool) {
        // All packets that can be reached are back in the rings by now. Turning each ring into a
        // list gives ReleasePool the form it works on.
        MoveRingToFree(pool);
        if (pool.Built == 0 && pool.BlockAddress == nullptr) continue;
        ReleasePool<RxDmaqPacket>(adapter, &pool);
    }
}

TxDmaqPacket* TxDmaqAlloc(AdapterContext* adapter, uint32_t pool) {
    if (pool >= TX_POOL_COUNT || Ctx(adapter).TxPool[pool].Built == 0) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "TxDmaqAlloc: pool %u", pool);
        return nullptr;
    }
    TxDmaqPool& p = Ctx(adapter).TxPool[pool];
    TxDmaqPacket* packet = nullptr;
    // Hands out the oldest free packet. `packet` stays null when the pool is empty, so the caller
    // must test the result; the lock covers just the ring, and tracing is done outside it.
    Locked(&p.Free, [&] { return RingTakeLocked(p, &packet, 1); });
    if (packet == nullptr) DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "TxDmaqAlloc: pool %u empty", pool);
    return packet;
}

uint32_t TxDmaqAllocRun(AdapterContext* adapter, uint32_t pool, TxDmaqPacket** packets,
                        uint32_t count) {
    if (pool >= TX_POOL_COUNT || Ctx(adapter).TxPool[pool].Built == 0) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "TxDmaqAllocRun: pool %u", pool);
        return 0;
    }
    if (count == 0) return 0;
    TxDmaqPool& p = Ctx(adapter).TxPool[pool];
    const uint32_t taken = Locked(&p.Free, [&] { return RingTakeLocked(p, packets, count); });
    // A short run is normal under load and is still valid: the first `taken` pointers are the
    // caller's to use and free, and the rest of the array was not written.
    if (taken < count) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "TxDmaqAllocRun: pool %u gave %u of %u", pool, taken,
                 count);
    }
    return taken;
}

void TxDmaqFree(AdapterContext* adapter, TxDmaqPacket* packet) {
    if (packet == nullptr) return;
    if (packet->PoolNumber >= TX_POOL_COUNT) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "TxDmaqFree: pool %u", packet->PoolNumber);
        return;
    }
    // Reset comes before the packet enters the ring. Once it is in, another thread may take it at
    // once, and a later reset would wipe that thread's work.
    ResetTxPacket(packet);
    TxDmaqPool& pool = Ctx(adapter).TxPool[packet->PoolNumber];
    Locked(&pool.Free, [&] { return RingPutLocked(pool, packet); });
}

void TxDmaqFreeRun(AdapterContext* adapter, TxDmaqPacket* const* packets, uint32_t n) {
    // The whole stretch of one pool goes back under a single lock acquisition. Packets with a bad
    // pool number and null entries end up in TxDmaqFree, which traces the former and ignores the
    // latter.
    FreeRunByPool(
        packets, n, TX_POOL_COUNT, [&](TxDmaqPacket* p) { TxDmaqFree(adapter, p); }, ResetTxPacket,
        [&](uint32_t pool, uint32_t first, uint32_t end) {
            TxDmaqPool& p = Ctx(adapter).TxPool[pool];
            Locked(&p.Free, [&] {
                for (uint32_t k = first; k < end; ++k) RingPutLocked(p, packets[k]);
                return 0;
            });
        });
}

uint32_t TxDmaqStat(AdapterContext* adapter, uint32_t pool) {
    if (pool >= TX_POOL_COUNT) return 0;
    return Ctx(adapter).TxPool[pool].Free.Count.load(std::memory_order_relaxed);
}

RxDmaqPacket* RxDmaqAlloc(AdapterContext* adapter, uint32_t pool) {
    if (pool >= RX_POOL_COUNT) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "RxDmaqAlloc: pool %u", pool);
        return nullptr;
    }
    DmaqContext& ctx = Ctx(adapter);
    RxDmaqPacket* packet = nullptr;
    if (ctx.RxPool[pool].Built != 0) {
        RxDmaqPool& p = ctx.RxPool[pool];
        // Takes the newest packet, unlike TxDmaqAlloc, which takes the oldest.
        Locked(&p.Free, [&] { return RingTakeNewestLocked(p, &packet, 1); });
    }
    if (packet == nullptr) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "RxDmaqAlloc: pool %u empty", pool);
        ctx.RxStarvationCount.fetch_add(0x10000, std::memory_order_relaxed);
        // Bit `pool` records that this pool ran dry: pool 2 sets 0x4. The mark stays until a
        // packet returns to the same pool, when ClearStarvation drops it.
        ctx.RxStarvation.fetch_or(1u << pool, std::memory_order_relaxed);
    }
    return packet;
}

void RxDmaqFree(AdapterContext* adapter, RxDmaqPacket* packet) {
    if (packet == nullptr) return;
    if (packet->PoolNumber >= RX_POOL_COUNT) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "RxDmaqFree: pool %u", packet->PoolNumber);
        return;
    }
    ResetRxPacket(packet);
    DmaqContext& ctx = Ctx(adapter);
    RxDmaqPool& pool = ctx.RxPool[packet->PoolNumber];
    Locked(&pool.Free, [&] {
        // The starvation mark is lifted only if the ring accepted the packet. A refused one adds
        // nothing to allocate from.
        const bool kept = RingPutLocked(pool, packet);
        if (kept) ClearStarvation(ctx, packet->PoolNumber);
        return kept;
    });
}

void RxDmaqFreeRun(AdapterContext* adapter, RxDmaqPacket* const* packets, uint32_t n) {
    DmaqContext& ctx = Ctx(adapter);
    FreeRunByPool(
        packets, n, RX_POOL_COUNT, [&](RxDmaqPacket* p) { RxDmaqFree(adapter, p); }, ResetRxPacket,
        [&](uint32_t number, uint32_t first, uint32_t end) {
            RxDmaqPool& pool = ctx.RxPool[number];
            Locked(&pool.Free, [&] {
                bool kept = false;
                // Uses |= so that every packet of the run is put back, whatever came of the one
                // before; one accepted packet is enough to lift the mark.
                for (uint32_t k = first; k < end; ++k) kept |= RingPutLocked(pool, packets[k]);
                if (kept) ClearStarvation(ctx, number);
                return kept;
            });
        });
}

uint32_t RxDmaqStat(AdapterContext* adapter, uint32_t pool) {
    if (pool >= RX_POOL_COUNT) return 0;
    return Ctx(adapter).RxPool[pool].Free.Count.load(std::memory_order_relaxed);
}

// ---- transmit queues ----

void TxProcqEnqueue(AdapterContext* adapter, TxDmaqPacket* packet, uint32_t queue, bool atHead) {
    if (queue >= TX_PROCQ_COUNT) return;
    DmaqQueue* q = &Ctx(adapter).TxProcq[queue];
    if (atHead) {
        DmaqInsertHead(q, &packet->Link);
    } else {
        DmaqAppend(q, &packet->Link);
    }
}

uint32_t TxProcqEnqueueRun(AdapterContext* adapter, TxDmaqPacket* const* packets, uint32_t n,
                           uint32_t queue) {
    if (queue >= TX_PROCQ_COUNT) return 0;
    DmaqQueue* q = &Ctx(adapter).TxProcq[queue];
    return Locked(q, [&]() -> uint32_t {
        DmaqLink* head = &q->Head;
        DmaqLink* tail = head->Blink;
        // The tail is checked once for the whole run. On a mismatch 0 is returned and no packet
        // has been linked, so all of them remain with the caller.
        if (tail->Flink != head) {
            CorruptListEntry("tail", tail);
            return 0;
        }
        // The run goes behind the tail as one chain, counted once.
        uint32_t linked = 0;
        for (uint32_t i = 0; i < n; ++i) {
            // Packets meant for another queue are passed over and stay unlinked, so a caller can
            // offer one mixed array to each queue in turn. For QueueIndex 0, 1, 0 and queue 0 the
            // result is 2.
            if (packets[i]->QueueIndex != queue) continue;
            DmaqLink* entry = &packets[i]->Link;
            entry->Blink = tail;
            tail->Flink = entry;
            tail = entry;
            ++linked;
        }
        // The circle is closed after the loop; until then the chain's last entry has no valid
        // Flink, which the lock hides from others. If no packet matched, tail is still the old one
        // and both stores change nothing.
        tail->Flink = head;
        head->Blink = tail;
        CountLocked(q, static_cast<int32_t>(linked));
        return linked;
    });
}

TxDmaqPacket* TxProcqDequeue(AdapterContext* adapter, uint32_t queue) {
    if (queue >= TX_PROCQ_COUNT) return nullptr;
    return TakeHead<TxDmaqPacket>(&Ctx(adapter).TxProcq[queue]);
}

TxDmaqPacket* TxProcqDequeueByAddr(AdapterContext* adapter, uint32_t queue, const uint8_t* mac) {
    if (queue >= TX_PROCQ_COUNT) return nullptr;
    return TakeByAddr(&Ctx(adapter).TxProcq[queue], mac);
}

TxDmaqPacket* TxProcqDequeueByPort(AdapterContext* adapter, uint32_t queue, PortContext* port) {
    if (queue >= TX_PROCQ_COUNT) return nullptr;
    return TakeByPort(&Ctx(adapter).TxProcq[queue], port);
}

uint32_t TxProcqStat(AdapterContext* adapter, uint32_t queue) {
    if (queue >= TX_PROCQ_COUNT) return 0;
    return Ctx(adapter).TxProcq[queue].Count.load(std::memory_order_relaxed);
}

void TxProcqHold(AdapterContext* adapter, uint32_t queue) {
    // Leaves the lock held on return, so each hold needs an unhold for the same queue. In between,
    // use the Held functions: the others take this lock themselves and would spin forever.
    if (queue < TX_PROCQ_COUNT) NdisAcquireSpinLock(&Ctx(adapter).TxProcq[queue].Lock);
}

void TxProcqUnhold(AdapterContext* adapter, uint32_t queue) {
    if (queue < TX_PROCQ_COUNT) NdisReleaseSpinLock(&Ctx(adapter).TxProcq[queue].Lock);
}

TxDmaqPacket* TxProcqDequeueHeld(AdapterContext* adapter, uint32_t queue) {
    if (queue >= TX_PROCQ_COUNT) return nullptr;
    DmaqQueue* q = &Ctx(adapter).TxProcq[queue];
    // Runs under the lock taken by TxProcqHold. Null stands for an empty queue, a queue number out
    // of range or a failed unlink.
    DmaqLink* first = q->Head.Flink;
    if (first == &q->Head || first == nullptr || !DmaqUnlinkLocked(q, first)) return nullptr;
    return PacketOf<TxDmaqPacket>(first);
}

TxDmaqPacket* TxProcqPeekHeld(AdapterContext* adapter, uint32_t queue) {
    if (queue >= TX_PROCQ_COUNT) return nullptr;
    DmaqQueue* q = &Ctx(adapter).TxProcq[queue];
    DmaqLink* first = q->Head.Flink;
    // The packet stays queued, so the pointer is good only while the hold lasts; after that
    // another thread may dequeue and free it.
    return first == &q->Head || first == nullptr ? nullptr : PacketOf<TxDmaqPacket>(first);
}

void TxProcqEnqueueHeld(AdapterContext* adapter, TxDmaqPacket* packet, uint32_t queue, bool atHead) {
    if (queue >= TX_PROCQ_COUNT) return;
    DmaqQueue* q = &Ctx(adapter).TxProcq[queue];
    // With atHead set, a packet just dequeued can go back to its place in front under the same
    // hold, so no other thread sees the queue without it.
    if (atHead) {
        InsertHeadLocked(q, &packet->Link);
    } else {
        AppendLocked(q, &packet->Link);
    }
}

namespace {

// Done-wait queue: every removal clears the packet's mark and its id slot
// under the queue's lock, so a report and a drop never both take it.
void ForgetDoneLocked(DmaqContext& ctx, TxDmaqPacket* p) {
    p->InDoneWaitq = 0;
    // The slot is cleared only if it names this packet. The conditions match those under which
    // TxDoneWaitqEnqueueRun fills it, so no stale pointer is left for the next report with the
    // same id.
    if (p->PoolNumber == 0 && p->MsduId < TX_DONE_INDEX_SIZE && ctx.DoneWaitById[p->MsduId] == p) {
        ctx.DoneWaitById[p->MsduId] = nullptr;
    }
}

template <typename Predicate>
TxDmaqPacket* TakeDoneFirst(DmaqContext& ctx, Predicate accept) {
    DmaqQueue* q = &ctx.TxDoneWaitq;
    // The count, not the list head, says whether there is anything to look
    // at: the head changes under the lock, the count is read without it (a
    // queue never built counts nothing).
    if (DmaqQueueEmpty(q)) return nullptr;
    return Locked(q, [&]() -> TxDmaqPacket* {
        // The oldest accepted packet wins, as the walk starts at the head. `accept` runs under the
        // queue's lock and must not take it again. The walk ends at the first match, so removing
        // an entry cannot upset it.
        for (DmaqLink* e = q->Head.Flink; e != &q->Head; e = e->Flink) {
            TxDmaqPacket* p = PacketOf<TxDmaqPacket>(e);
            if (!accept(p)) continue;
            if (!DmaqUnlinkLocked(q, e)) return nullptr;
            ForgetDoneLocked(ctx, p);
            return p;
        }
        return nullptr;
    });
}

}  // namespace

void TxDoneWaitqEnqueue(AdapterContext* adapter, TxDmaqPacket* packet) {
    TxDoneWaitqEnqueueRun(adapter, &packet, 1, os::Clock::SystemTime());
}

void TxDoneWaitqEnqueueRun(AdapterContext* adapter, TxDmaqPacket* const* packets, uint32_t n,
                           int64_t now) {
    DmaqContext& ctx = Ctx(adapter);
    // The whole run gets one time stamp, set before the packets become visible to the age-out
    // search.
    for (uint32_t i = 0; i < n; ++i) packets[i]->EnqueueTime = now;
    Locked(&ctx.TxDoneWaitq, [&] {
        for (uint32_t i = 0; i < n; ++i) {
            TxDmaqPacket* packet = packets[i];
            // A packet that could not be linked gets neither mark nor index slot; otherwise a
            // report could find a packet that is not on the list.
            if (!AppendLocked(&ctx.TxDoneWaitq, &packet->Link)) continue;
            packet->InDoneWaitq = 1;
            // Ids are numbered per pool, so packet 5 of pool 0 and packet 5 of another pool share
            // an id. Indexing pool 0 alone keeps each slot unambiguous.
            if (packet->PoolNumber == 0 && packet->MsduId < TX_DONE_INDEX_SIZE) {
                ctx.DoneWaitById[packet->MsduId] = packet;
            }
        }
        return 0;
    });
}

TxDmaqPacket* TxDoneWaitqDequeue(AdapterContext* adapter, uint16_t id) {
    DmaqContext& ctx = Ctx(adapter);
    DmaqQueue* q = &ctx.TxDoneWaitq;
    if (DmaqQueueEmpty(q)) return nullptr;
    // An id within the index means a particular packet; TX_DONE_ID_HEAD and TX_DONE_ID_AGEOUT ask
    // for the oldest packet or an overdue one. The index test comes first, so both special values
    // have to lie outside its range. Other ids give null.
    if (id < TX_DONE_INDEX_SIZE) {
        TxDmaqPacket* found = Locked(q, [&]() -> TxDmaqPacket* {
            TxDmaqPacket* p = ctx.DoneWaitById[id];
            // Slot and mark are read under the lock that removals hold. If two reports name the
            // same id, the second finds the slot empty and gets nothing from it.
            if (p == nullptr || p->InDoneWaitq == 0) return nullptr;
            if (!DmaqUnlinkLocked(q, &p->Link)) return nullptr;
            ForgetDoneLocked(ctx, p);
            return p;
        });
        if (found != nullptr) return found;
        // Packets of the other pool are not indexed: they are looked for.
        return TakeDoneFirst(ctx, [id](TxDmaqPacket* e) { return e->PoolNumber != 0 && e->MsduId == id; });
    }
    if (id == TX_DONE_ID_HEAD) return TakeDoneFirst(ctx, [](TxDmaqPacket*) { return true; });
    if (id != TX_DONE_ID_AGEOUT) return nullptr;
    const int64_t now = os::Clock::SystemTime();
    // The setting is in seconds and the clock in ticks: a value of 5 makes the limit 50,000,000. A
    // packet queued exactly that long ago counts as overdue.
    const int64_t limit = int64_t{adapter->Registry.AgeoutMsduReport} * kTicksPerSecond;
    // A packet whose descriptor is still on a ring waits: the device has not
    // even fetched it.
    TxDmaqPacket* aged = TakeDoneFirst(ctx, [now, limit](TxDmaqPacket* e) {
        return now - e->EnqueueTime >= limit && !TxPacketOnRing(e);
    });
    // One overdue packet is returned per call, so the caller repeats until null. Only then is the
    // time of the sweep noted, when no further packet was found.
    if (aged == nullptr) {
        ctx.LastAgeoutSweep.store(now, std::memory_order_relaxed);
        return nullptr;
    }
    aged->EnqueueTime = 0;
    return aged;
}

void TxDoneWaitqDequeueRun(AdapterContext* adapter, const uint16_t* ids, uint32_t n,
                           TxDmaqPacket** out) {
    DmaqContext& ctx = Ctx(adapter);
    DmaqQueue* q = &ctx.TxDoneWaitq;
    bool missed = false;
    // Resolves all indexed ids under one acquisition. Each out[k] answers ids[k] and is null when
    // nothing was found. A repeated id gets its packet at the first place alone, since the index
    // slot is cleared there.
    Locked(q, [&] {
        for (uint32_t k = 0; k < n; ++k) {
            out[k] = nullptr;
            if (ids[k] >= TX_DONE_INDEX_SIZE) {
                missed = true;
                continue;
            }
            TxDmaqPacket* p = ctx.DoneWaitById[ids[k]];
            if (p == nullptr || p->InDoneWaitq == 0 || !DmaqUnlinkLocked(q, &p->Link)) {
                missed = true;
                continue;
            }
            ForgetDoneLocked(ctx, p);
            out[k] = p;
        }
        return 0;
    });
    if (!missed) return;
    // Ids the index does not hold (the other pool's, the special ones) go
    // the single way.
    for (uint32_t k = 0; k < n; ++k) {
        // Runs after the lock is released, as TxDoneWaitqDequeue takes it again. The two special
        // ids keep a null result: passed on, they would remove a packet that no report named.
        if (out[k] == nullptr && ids[k] != TX_DONE_ID_HEAD && ids[k] != TX_DONE_ID_AGEOUT) {
            out[k] = TxDoneWaitqDequeue(adapter, ids[k]);
        }
    }
}

TxDmaqPacket* TxDoneWaitqDequeueTail(AdapterContext* adapter) {
    DmaqContext& ctx = Ctx(adapter);
    DmaqQueue* q = &ctx.TxDoneWaitq;
    return Locked(q, [&]() -> TxDmaqPacket* {
        // Takes the packet queued last, where TX_DONE_ID_HEAD takes the one queued first. The mark
        // and index slot are cleared here as on the other removals.
        DmaqLink* last = q->Head.Blink;
        if (last == &q->Head || last == nullptr || !DmaqUnlinkLocked(q, last)) return nullptr;
        TxDmaqPacket* p = PacketOf<TxDmaqPacket>(last);
        ForgetDoneLocked(ctx, p);
        return p;
    });
}

TxDmaqPacket* TxDoneWaitqDequeueByAddr(AdapterContext* adapter, const uint8_t* mac) {
    return TakeDoneFirst(Ctx(adapter), [mac](TxDmaqPacket* p) { return MacMatches(p, mac); });
}

uint32_t TxDoneWaitqVisitByPort(AdapterContext* adapter, PortContext* port,
                                void (*visit)(TxDmaqPacket*)) {
    DmaqQueue* q = &Ctx(adapter).TxDoneWaitq;
    if (DmaqQueueEmpty(q)) return 0;
    const uint32_t number = port == nullptr ? UINT32_MAX : port->PortNumber;
    return Locked(q, [&] {
        uint32_t n = 0;
        for (DmaqLink* e = q->Head.Flink; e != &q->Head; e = e->Flink) {
            TxDmaqPacket* p = PacketOf<TxDmaqPacket>(e);
            if (PortNumberOf(p) != number) continue;
            // Called with the queue's lock held, on a packet that stays queued. The visitor must
            // not unlink or free it, because the walk goes on from its Flink, nor call functions
            // that take this lock.
            visit(p);
            ++n;
        }
        return n;
    });
}

uint32_t TxDoneWaitqVisitByAddr(AdapterContext* adapter, const uint8_t* mac,
                                void (*visit)(TxDmaqPacket*)) {
    // Same walk and same limits on the visitor as TxDoneWaitqVisitByPort, selected by receiver
    // address. Packets without a mapped header are passed over by MacMatches.
    DmaqQueue* q = &Ctx(adapter).TxDoneWaitq;
    if (DmaqQueueEmpty(q)) return 0;
    return Locked(q, [&] {
        uint32_t n = 0;
        for (DmaqLink* e = q->Head.Flink; e != &q->Head; e = e->Flink) {
            TxDmaqPacket* p = PacketOf<TxDmaqPacket>(e);
            if (!MacMatches(p, mac)) continue;
            visit(p);
            ++n;
        }
        return n;
    });
}

TxDmaqPacket* TxDoneWaitqDequeueByPort(AdapterContext* adapter, PortContext* port) {
    const uint32_t number = port == nullptr ? UINT32_MAX : port->PortNumber;
    return TakeDoneFirst(Ctx(adapter),
                         [number](TxDmaqPacket* p) { return PortNumberOf(p) == number; });
}

TxDmaqPacket* TxDoneWaitqDequeueOffRing(AdapterContext* adapter, PortContext* port) {
    const uint32_t number = port == nullptr ? UINT32_MAX : port->PortNumber;
    return TakeDoneFirst(Ctx(adapter), [port, number](TxDmaqPacket* p) {
        // Here a null port accepts packets of every port, whereas TxDoneWaitqDequeueByPort takes
        // null to mean packets that have no port. A packet whose descriptor is still on a ring is
        // left queued.
        return (port == nullptr || PortNumberOf(p) == number) && !TxPacketOnRing(p);
    });
}

uint32_t TxDoneWaitqTotal(AdapterContext* adapter) {
    return Ctx(adapter).TxDoneWaitq.Count.load(std::memory_order_relaxed);
}

void TxDoneWaitqStat(AdapterContext* adapter) {
    uint32_t perPort[MAX_PORT_NUM] = {};
    DmaqQueue* q = &Ctx(adapter).TxDoneWaitq;
    Locked(q, [&] {
        for (DmaqLink* e = q->Head.Flink; e != &q->Head; e = e->Flink) {
            const uint32_t port = PortNumberOf(PacketOf<TxDmaqPacket>(e));
            // Packets without a port carry UINT32_MAX and are left out, so the traced numbers can
            // add up to less than TxDoneWaitqTotal.
            if (port < MAX_PORT_NUM) ++perPort[port];
        }
        return 0;
    });
    DBGPRINT(DBG_DATAPATH, DBG_LVL_INFO, "TX done-wait per port: %u %u %u %u %u", perPort[0],
             perPort[1], perPort[2], perPort[3], perPort[4]);
}

void TxDWaitqEnqueue(AdapterContext* adapter, TxDmaqPacket* packet) {
    DmaqAppend(&Ctx(adapter).TxDWaitq, &packet->Link);
}

TxDmaqPacket* TxDWaitqDequeue(AdapterContext* adapter, const uint8_t* buffer) {
    DmaqQueue* q = &Ctx(adapter).TxDWaitq;
    // A null buffer asks for the oldest packet; otherwise the one whose DMA buffer starts at that
    // address is searched for, and null is returned if none does.
    if (buffer == nullptr) return TakeHead<TxDmaqPacket>(q);
    return TakeFirst<TxDmaqPacket>(q, [buffer](TxDmaqPacket* p) { return p->DmaBuffer == buffer; });
}

uint32_t TxDWaitqStat(AdapterContext* adapter) {
    return Ctx(adapter).TxDWaitq.Count.load(std::memory_order_relaxed);
}

void TxEapolqEnqueue(AdapterContext* adapter, TxDmaqPacket* packet) {
    DmaqAppend(&Ctx(adapter).TxEapolq, &packet->Link);
}

TxDmaqPacket* TxEapolqDequeue(AdapterContext* adapter) {
    return TakeHead<TxDmaqPacket>(&Ctx(adapter).TxEapolq);
}

uint32_t TxEapolqStat(AdapterContext* adapter) {
    return Ctx(adapter).TxEapolq.Count.load(std::memory_order_relaxed);
}

TxDmaqPacket* TxNblqDequeue(AdapterContext* adapter) {
    return TakeHead<TxDmaqPacket>(&Ctx(adapter).TxNblq);
}

TxDmaqPacket* TxNblqDequeueByAddr(AdapterContext* adapter, const uint8_t* mac) {
    return TakeByAddr(&Ctx(adapter).TxNblq, mac);
}

TxDmaqPacket* TxNblqDequeueByPort(AdapterContext* adapter, PortContext* port) {
    return TakeByPort(&Ctx(adapter).TxNblq, port);
}

void TxBmcPsqEnqueue(AdapterContext* adapter, TxDmaqPacket* packet, uint32_t queue) {
    if (queue >= TX_BMC_PSQ_COUNT) return;
    DmaqAppend(&Ctx(adapter).TxBmcPsq[queue], &packet->Link);
}

TxDmaqPacket* TxBmcPsqDequeue(AdapterContext* adapter, uint32_t queue) {
    if (queue >= TX_BMC_PSQ_COUNT) return nullptr;
    return TakeHead<TxDmaqPacket>(&Ctx(adapter).TxBmcPsq[queue]);
}

TxDmaqPacket* TxBmcPsqDequeueByAddr(AdapterContext* adapter, uint32_t queue, const uint8_t* mac) {
    if (queue >= TX_BMC_PSQ_COUNT) return nullptr;
    return TakeByAddr(&Ctx(adapter).TxBmcPsq[queue], mac);
}

TxDmaqPacket* TxBmcPsqDequeueByPort(AdapterContext* adapter, uint32_t queue) {
    if (queue >= TX_BMC_PSQ_COUNT) return nullptr;
    // The queue number doubles as the port number: queue 2 yields its first packet whose port is
    // number 2, and packets of other ports stay.
    return TakeFirst<TxDmaqPacket>(&Ctx(adapter).TxBmcPsq[queue],
                                   [queue](TxDmaqPacket* p) { return PortNumberOf(p) == queue; });
}

uint32_t TxBmcPsqStat(AdapterContext* adapter, uint32_t queue) {
    if (queue >= TX_BMC_PSQ_COUNT) return 0;
    return Ctx(adapter).TxBmcPsq[queue].Count.load(std::memory_order_relaxed);
}

void TxUcPsqEnqueue(AdapterContext* adapter, TxDmaqPacket* packet, uint32_t queue) {
    if (queue >= TX_UC_PSQ_COUNT) return;
    DmaqAppend(&Ctx(adapter).TxUcPsq[queue], &packet->Link);
}

TxDmaqPacket* TxUcPsqDequeue(AdapterContext* adapter, uint32_t queue) {
    if (queue >= TX_UC_PSQ_COUNT) return nullptr;
    return TakeHead<TxDmaqPacket>(&Ctx(adapter).TxUcPsq[queue]);
}

TxDmaqPacket* TxUcPsqDequeueByAddr(AdapterContext* adapter, uint32_t queue, const uint8_t* mac) {
    if (queue >= TX_UC_PSQ_COUNT) return nullptr;
    return TakeByAddr(&Ctx(adapter).TxUcPsq[queue], mac);
}

TxDmaqPacket* TxUcPsqDequeueByPort(AdapterContext* adapter, uint32_t queue, PortContext* port) {
    if (queue >= TX_UC_PSQ_COUNT) return nullptr;
    return TakeByPort(&Ctx(adapter).TxUcPsq[queue], port);
}

// ---- receive queues ----

void RxProcqEnqueue(AdapterContext* adapter, RxDmaqPacket* packet, uint32_t ring) {
    if (adapter == nullptr || packet == nullptr || ring >= RX_PROCQ_COUNT) return;
    DmaqQueue* q = &Ctx(adapter).RxProcq[ring];
    // A bad tail here is traced and the insertion dropped rather than
    // stopping: the receive path can lose one buffer, not the system.
    NdisAcquireSpinLock(&q->Lock);
    DmaqLink* tail = q->Head.Blink;
    if (tail->Flink != &q->Head) {
        NdisReleaseSpinLock(&q->Lock);
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "RxProcqEnqueue");
        return;
    }
    // AppendLocked repeats the tail test, but under the same lock it has just passed, so this call
    // does not reach the corrupt-entry report.
    AppendLocked(q, &packet->Link);
    NdisReleaseSpinLock(&q->Lock);
}

RxDmaqPacket* RxProcqDequeue(AdapterContext* adapter, uint32_t ring) {
    if (ring >= RX_PROCQ_COUNT) return nullptr;
    return TakeHead<RxDmaqPacket>(&Ctx(adapter).RxProcq[ring]);
}

uint32_t RxDmaqAllocRun(AdapterContext* adapter, uint32_t pool, RxDmaqPacket** packets,
                        uint32_t count) {
    if (pool >= RX_POOL_COUNT) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "RxDmaqAllocRun: pool %u", pool);
        return 0;
    }
    DmaqContext& ctx = Ctx(adapter);
    uint32_t taken = 0;
    RxDmaqPool& p = ctx.RxPool[pool];
    if (p.Built != 0 && count != 0) {
        // Newest packets first, as in RxDmaqAlloc. A partial run is kept by the caller, and the
        // starvation mark is still set below, since the pool could not fill the request.
        taken = Locked(&p.Free, [&] { return RingTakeNewestLocked(p, packets, count); });
    }
    if (taken < count) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "RxDmaqAllocRun: pool %u empty", pool);
        ctx.RxStarvationCount.fetch_add(0x10000, std::memory_order_relaxed);
        ctx.RxStarvation.fetch_or(1u << pool, std::memory_order_relaxed);
    }
    return taken;
}

void RxProcqEnqueueRun(AdapterContext* adapter, RxDmaqPacket* const* packets, uint32_t count,
                       uint32_t ring) {
    if (adapter == nullptr || ring >= RX_PROCQ_COUNT || count == 0) return;
    DmaqQueue* q = &Ctx(adapter).RxProcq[ring];
    NdisAcquireSpinLock(&q->Lock);
    DmaqLink* tail = q->Head.Blink;
    if (tail->Flink != &q->Head) {
        NdisReleaseSpinLock(&q->Lock);
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "RxProcqEnqueueRun");
        return;
    }
    // The run goes behind the tail as one chain, counted once.
    uint32_t linked = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Null entries are skipped, so a caller can pass an array with gaps. Their number is not
        // reported back.
        if (packets[i] == nullptr) continue;
        DmaqLink* entry = &packets[i]->Link;
        entry->Blink = tail;
        tail->Flink = entry;
        tail = entry;
        ++linked;
    }
    tail->Flink = &q->Head;
    q->Head.Blink = tail;
    CountLocked(q, static_cast<int32_t>(linked));
    NdisReleaseSpinLock(&q->Lock);
}

uint32_t RxProcqDequeueRun(AdapterContext* adapter, uint32_t ring, RxDmaqPacket** packets,
                           uint32_t count) {
    if (ring >= RX_PROCQ_COUNT || count == 0) return 0;
    // May return fewer than `count` when the queue is short or a corrupt entry ends the run; the
    // packets come out in queue order.
    return TakeRun(&Ctx(adapter).RxProcq[ring], packets, count);
}

uint32_t RxProcqStat(AdapterContext* adapter, uint32_t ring) {
    if (ring >= RX_PROCQ_COUNT) return 0;
    return Ctx(adapter).RxProcq[ring].Count.load(std::memory_order_relaxed);
}

uint32_t RxReorderqStat(AdapterContext* adapter, uint32_t slot) {
    if (slot >= RX_REORDERQ_COUNT) return 0;
    return Ctx(adapter).RxReorderq[slot].Count.load(std::memory_order_relaxed);
}

uint16_t RxPacketSeq(const RxDmaqPacket* packet) {
    if (packet->Header == nullptr || packet->FrameLength < 24) return 0;
    // The last two bytes of the 24-byte header hold the sequence control, low byte first, with the
    // fragment number in the low four bits. Bytes 0x34 and 0x12 form 0x1234 and give 0x123, within
    // 0 to 4095. The 0 returned for a missing or short header looks the same as a real sequence
    // number 0.
    return static_cast<uint16_t>((packet->Header[22] | (packet->Header[23] << 8)) >> 4);
}

uint8_t RxPacketAmsduPart(const RxDmaqPacket* packet) {
    // Descriptor word 4 bits 0-1 in both generations.
    return packet->RxDescriptor == nullptr ? 0 : packet->RxDescriptor[16] & 0x3;
}

bool RxReorderqEnqueue(AdapterContext* adapter, RxDmaqPacket* packet, BaRecEntry* agreement) {
    // False leaves the packet unlinked and therefore with the caller; this holds for a bad
    // agreement, a duplicate and a corrupt neighbour alike.
    if (agreement == nullptr || agreement->ReorderQueue >= RX_REORDERQ_COUNT) return false;
    DmaqQueue* q = &Ctx(adapter).RxReorderq[agreement->ReorderQueue];
    const uint32_t s = RxPacketSeq(packet);
    const uint8_t part = RxPacketAmsduPart(packet);
    NdisAcquireSpinLock(&q->Lock);
    DmaqLink* head = &q->Head;
    DmaqLink* after = head;
    // Searches from the tail, because a new frame usually belongs near the end. If no queued
    // packet precedes it, `after` remains the head and the packet goes to the front.
    for (DmaqLink* e = head->Blink; e != head; e = e->Blink) {
        const uint32_t qs = RxPacketSeq(PacketOf<RxDmaqPacket>(e));
        // True when the queued packet comes before the new one, with numbers running modulo 4096.
        // For s = 105 and qs = 100 the second part holds. For s = 10 and qs = 4090 the numbers
        // have wrapped: 10 + 2048 = 2058 is below 4090, so the first part does.
        if (s + 2048 < qs || (qs < s && s < qs + 2048)) {
            after = e;
            break;
        }
        if (qs == s) {
            // Parts 1 and 2 may share a sequence number with a packet already queued, as pieces of
            // one aggregate. They go behind the last piece, which the backward walk meets first,
            // so their arrival order is kept.
            if (agreement->RepeatedAmsdu == 0 && (part == 1 || part == 2)) {
                after = e;
                break;
            }
            // A part 3 whose number is already queued is refused and sets the mark. While the mark
            // stands, parts 1 and 2 with a queued number are refused too, so the rest of a
            // repeated aggregate is not mixed into the first copy.
            if (part == 3) agreement->RepeatedAmsdu = 1;
            NdisReleaseSpinLock(&q->Lock);
            DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "RxReorderqEnqueue: seq %u queued already", s);
            return false;
        }
    }
    DmaqLink* next = after->Flink;
    if (next->Blink != after) {
        NdisReleaseSpinLock(&q->Lock);
        CorruptListEntry("reorder", next);
        return false;
    }
    packet->Link.Flink = next;
    packet->Link.Blink = after;
    next->Blink = &packet->Link;
    after->Flink = &packet->Link;
    q->Count.fetch_add(1, std::memory_order_relaxed);
    // A packet that found its place ends the refusal of repeated pieces, and the next aggregate
    // starts fresh.
    agreement->RepeatedAmsdu = 0;
    NdisReleaseSpinLock(&q->Lock);
    return true;
}

RxDmaqPacket* RxReorderqDequeue(AdapterContext* adapter, uint32_t slot, uint16_t seq, bool exact) {
    if (slot >= RX_REORDERQ_COUNT) return nullptr;
    DmaqQueue* q = &Ctx(adapter).RxReorderq[slot];
    // The special value bypasses the sequence comparison and empties the queue from the front,
    // whatever number the first packet has.
    if (seq == RX_REORDERQ_HEAD) return TakeHead<RxDmaqPacket>(q);
    const uint32_t n = seq;
    if (exact) {
        RxDmaqPacket* found = nullptr;
        NdisAcquireSpinLock(&q->Lock);
        for (DmaqLink* e = q->Head.Flink; e != &q->Head; e = e->Flink) {
            const uint32_t qs = RxPacketSeq(PacketOf<RxDmaqPacket>(e));
            if (qs == n) {
                if (DmaqUnlinkLocked(q, e)) found = PacketOf<RxDmaqPacket>(e);
                break;
            }
            // The queue is in sequence order, so the search can stop at the first packet later
            // than n. For n = 4090 and qs = 5 the second part recognises the wrap: 5 + 2048 = 2053
            // is below 4090.
            if ((qs > n && qs < n + 2048) || qs + 2048 < n) break;
        }
        NdisReleaseSpinLock(&q->Lock);
        return found;
    }
    RxDmaqPacket* found = nullptr;
    NdisAcquireSpinLock(&q->Lock);
    DmaqLink* first = q->Head.Flink;
    if (first != &q->Head) {
        const uint32_t qs = RxPacketSeq(PacketOf<RxDmaqPacket>(first));
        // Without `exact`, the first packet is released if its number is n or earlier. For n = 10,
        // a first packet numbered 4090 qualifies, since 2058 <= 4090, while one numbered 12 stays.
        // One packet leaves per call, so a caller repeats until null to release all up to n.
        if (n + 2048 <= qs || (qs <= n && n <= qs + 2048)) {
            if (DmaqUnlinkLocked(q, first)) found = PacketOf<RxDmaqPacket>(first);
        }
    }
    NdisReleaseSpinLock(&q->Lock);
    return found;
}

RxDmaqPacket* RxSysWaitqDequeue(AdapterContext* adapter, const uint8_t* header) {
    DmaqQueue* q = &Ctx(adapter).RxSysWaitq;
    if (header == nullptr) return TakeHead<RxDmaqPacket>(q);
    // Matches the address of the header and not its contents, so the caller must pass the very
    // pointer stored in the packet.
    return TakeFirst<RxDmaqPacket>(q, [header](RxDmaqPacket* p) { return p->Header == header; });
}

namespace {
uint32_t PortNumberOf(const TxDmaqPacket* packet) {
    // UINT32_MAX stands for a packet without a port. The port searches turn a null port into the
    // same value, so the two must be changed together.
    return packet->Port == nullptr ? UINT32_MAX : packet->Port->PortNumber;
}
}  // namespace
