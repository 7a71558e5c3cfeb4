// Packet records, pools and queues of the DMA data path. Every pool and queue
// belongs to one adapter (a second adapter gets its own), so MSDU ids and
// packets never cross adapters.
#pragma once
#include <atomic>
#include <cstdint>

#include "driver/hal/common/rxd_fields.h"
#include "os/ndis/ndis.h"

struct PortContext;
struct MacTableEntry;

// Forward and backward links of a circular doubly linked list; an empty list
// head links to itself.
struct DmaqLink {
    DmaqLink* Flink = nullptr;
    DmaqLink* Blink = nullptr;
};

// One spin-locked queue. The IRQL saved at acquisition lives in the lock
// record; the count is read without the lock as a hint.
struct DmaqQueue {
    DmaqLink Head;
    std::atomic<uint32_t> Count{0};
    NDIS_SPIN_LOCK Lock;
};

inline constexpr uint32_t DMAQ_POOL_ONE_BLOCK = 0x1;

// A pool of pre-built packets: the free list and the DMA block behind them.
// Every pool keeps its free packets in its FreeRing instead: Free stays
// empty there and lends only its lock and count.
struct DmaqPoolHead {
    DmaqQueue Free;
    void* BlockAddress = nullptr;
    uint64_t BlockBusAddress = 0;
    uint32_t BlockSize = 0;
    uint32_t Flags = 0;
    uint32_t BufferSize = 0;
    uint32_t Built = 0;  // packets built (free or not)
    void* PacketBlock = nullptr;  // the pool's packets, one array
    uint32_t PacketBlockSize = 0;
};

struct TxDmaqPacket;

struct TxDmaqPool : DmaqPoolHead {
    uint8_t* SgBlock = nullptr;
    uint32_t SgBlockSize = 0;
    // The free packets, oldest first, as a ring of pointers under Free.Lock
    // with Free.Count: a send run takes its packets with one copy instead of
    // following each cold packet's link to the next, and the pool stays
    // first in, first out (a packet's MSDU id is its slot).
    TxDmaqPacket** FreeRing = nullptr;
    uint32_t FreeCapacity = 0;
    uint32_t FreeFirst = 0;  // the oldest free packet's slot
};

// The free packets of a receive pool, oldest first, as a ring of pointers
// under Free.Lock with Free.Count: a pass takes its fresh buffers a run at a
// time with one copy instead of following one packet's link to the next,
// and packets still come back first in, first out. One slot per packet
// built: the ring cannot overflow unless a packet is freed twice.
struct RxDmaqPool : DmaqPoolHead {
    RxDmaqPacket** FreeRing = nullptr;
    uint32_t FreeCapacity = 0;
    uint32_t FreeFirst = 0;  // the oldest free packet's slot
};

inline constexpr uint8_t TX_PKT_KIND_OS_FRAME = 1;
// A frame the driver copied to send itself: on completion its copy record
// goes back to the copy free list, nothing is completed to the OS.
inline constexpr uint8_t TX_PKT_KIND_DRIVER_COPY = 2;
inline constexpr uint8_t TX_PKT_PATH_NONE = 4;

struct TxDmaqPacket {
    DmaqLink Link;  // first: the queues link packets through it
    uint32_t PoolNumber = 0;
    uint16_t MsduId = 0;
    uint8_t Kind = 0;
    uint32_t FrameLength = 0;
    PortContext* Port = nullptr;
    uint8_t Path = TX_PKT_PATH_NONE;
    uint8_t OsFrame = 0;
    uint8_t Tid = 0;
    uint8_t QueueIndex = 0;
    uint8_t ApFlag = 0;
    uint8_t WlanIndex = 0;
    void* MediaSpecificInfo = nullptr;
    uint8_t* Header = nullptr;  // 802.11 header
    uint8_t* Data = nullptr;
    uint32_t MappedLength = 0;  // bytes available behind Header
    uint8_t MoreToCome = 0;
    uint32_t DmaBufferSize = 0;
    uint64_t DmaBufferBus = 0;
    uint8_t* DmaBuffer = nullptr;
    uint32_t DmaByteCount = 0;
    void* NetBufferList = nullptr;
    void* NetBuffer = nullptr;
    uint32_t FrameOffset = 0;
    uint32_t SgBufferSize = 0;
    uint8_t* SgBuffer = nullptr;
    void* SgList = nullptr;
    // The send run (TxMappedRun) that holds the packet once the OS mapped
    // it, while its sender asks for the mapping.
    void* MappedRun = nullptr;
    uint8_t EapolKey = 0;
    int64_t EnqueueTime = 0;
    uint8_t InDoneWaitq = 0;  // under the done-wait queue's lock
    uint8_t AgreementFrame = 0;
    // In its pool's free ring (under the pool's lock): a second give-back
    // of a free packet is refused instead of handing it out twice.
    bool InFreeRing = false;
    uint32_t Flags = 0;
    // Where the packet's descriptor waits on a transmit ring for the device
    // to fetch it (TxRingPlace), 0 once the ring reclaimed it. Set and
    // cleared under the ring's lock, read under the done-wait queue's:
    // every access is atomic (TxPacketOnRing).
    uint32_t RingPlace = 0;
};

inline uint32_t TxRingPlace(uint32_t ring, uint32_t slot) { return (ring << 16 | slot) + 1; }
// Whether the device may still fetch the packet's descriptor.
inline bool TxPacketOnRing(TxDmaqPacket* packet) {
    return std::atomic_ref<uint32_t>(packet->RingPlace).load(std::memory_order_acquire) != 0;
}

inline constexpr int16_t RX_PKT_TID_FREE = -1;
inline constexpr uint32_t RX_DESC_GROUP_COUNT = 4;

struct RxDmaqPacket {
    DmaqLink Link;  // first: the queues link packets through it
    uint32_t PoolNumber = 0;
    uint32_t DmaBufferSize = 0;
    uint64_t DmaBufferBus = 0;
    uint8_t* DmaBuffer = nullptr;
    uint32_t ReceivedBytes = 0;
    // In its pool's free ring (under the pool's lock): a second give-back
    // of a free packet is refused instead of handing it out twice.
    bool InFreeRing = false;
    uint8_t* Header = nullptr;
    uint32_t FrameLength = 0;
    uint8_t* RxDescriptor = nullptr;
    uint8_t* RxDescriptorGroup[RX_DESC_GROUP_COUNT] = {};
    uint8_t Flags = 0;
    int16_t Tid = RX_PKT_TID_FREE;
    // The descriptor fields the parser read, valid while RxDescriptor is
    // still RxdFieldsFrom and read with RxdFieldsLayout (RxdFieldsOf).
    const uint8_t* RxdFieldsFrom = nullptr;
    const RxdLayout* RxdFieldsLayout = nullptr;
    RxdFields RxdCached;
    // The peer the receive path found for the frame on RxPeerPort: the steps
    // of one frame look it up once (RxPacketPeer). Good only inside the
    // receive section RxPeerSection names: a frame held for reordering is
    // handled again in a later pass, after which the entry may be reset.
    MacTableEntry* RxPeer = nullptr;
    PortContext* RxPeerPort = nullptr;
    uint64_t RxPeerSection = 0;
    uint8_t RxPeerWlanIndex = 0;
    // The port's signal as the receive path stored it with this frame: a
    // frame handed to the OS later (a run, the reordering) carries its own
    // signal, not that of the frames received after it.
    int8_t RxSignal = 0;
    bool RxSignalKept = false;
};

inline constexpr uint32_t TX_POOL_COUNT = 2;
inline constexpr uint32_t RX_POOL_COUNT = 3;
inline constexpr uint32_t TX_PROCQ_COUNT = 5;
inline constexpr uint32_t TX_BMC_PSQ_COUNT = 5;
inline constexpr uint32_t TX_UC_PSQ_COUNT = 20;
inline constexpr uint32_t RX_PROCQ_COUNT = 3;
inline constexpr uint32_t RX_REORDERQ_COUNT = 64;
inline constexpr uint32_t TX_DONE_INDEX_SIZE = 16384;  // covers the MSDU ids of TX pool 0

// The adapter's pools and queues, and the per-adapter state they keep.
struct DmaqContext {
    TxDmaqPool TxPool[TX_POOL_COUNT];
    RxDmaqPool RxPool[RX_POOL_COUNT];
    DmaqQueue TxProcq[TX_PROCQ_COUNT];
    DmaqQueue TxDoneWaitq;
    DmaqQueue TxDWaitq;
    DmaqQueue TxEapolq;
    DmaqQueue TxNblq;
    DmaqQueue TxBmcPsq[TX_BMC_PSQ_COUNT];
    DmaqQueue TxUcPsq[TX_UC_PSQ_COUNT];
    DmaqQueue RxProcq[RX_PROCQ_COUNT];
    DmaqQueue RxReorderq[RX_REORDERQ_COUNT];
    DmaqQueue RxSysWaitq;
    // Bit n: RX pool n was found empty; the counter adds 0x10000 per miss.
    std::atomic<uint32_t> RxStarvation{0};
    std::atomic<uint32_t> RxStarvationCount{0};
    std::atomic<int64_t> LastAgeoutSweep{0};
    // The packet of each MSDU id while it waits in the done-wait queue, so
    // a transmit-done report finds it without walking the queue.
    TxDmaqPacket* DoneWaitById[TX_DONE_INDEX_SIZE] = {};
};
