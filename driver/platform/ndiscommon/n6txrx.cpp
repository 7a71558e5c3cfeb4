#include "driver/platform/ndiscommon/n6txrx.h"

#include <algorithm>

#include "driver/Common/ap/ap_ps.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/mlme/mlmesync_mactab_rx.h"
#include "driver/Common/p2p/p2p_listen.h"
#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/n6pcitrx.h"
#include "driver/platform/ndiscommon/n6txrx_classify.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI_xmit.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wditask.h"
#include "driver/platform/wdi/wdigenerator.h"
#include "os/kernel/clock.h"
#include "os/kernel/thread.h"
#include "os/wdi/wdi.h"

// Queue 1 is the downgrade queue and queue 4 the multi-channel queue: the
// WMM access categories go to 0 (best effort), 2 (background, video) and
// 3 (voice).
const uint8_t kTidToQueue[16] = {0, 2, 2, 0, 2, 2, 3, 3, 0, 2, 2, 0, 2, 2, 3, 3};

namespace {

constexpr uint32_t kNdisVersion630 = 0x6001E;
constexpr uint32_t kAfRadioOffA = 0x80;
constexpr uint32_t kNoDrainFlags = AF_HALTING | kAfRadioOffA | AF_RADIO_OFF;
constexpr uint32_t kDequeueQuantum = 0xFFFFFFFF;
constexpr NDIS_STATUS kFrameFailed = STATUS_UNSUCCESSFUL;

TxPathContext* Tx(AdapterContext* adapter) { return adapter->TxPathContext; }

bool Recovering(const AdapterContext* adapter) {
    const uint32_t ser = adapter->SerState.load();
    const uint32_t fw = adapter->FwRecoveryState.load();
    return ser == 1 || ser == 2 || fw == 1 || fw == 2;
}

// Asks for the cache lines of [at, at + bytes) ahead of their use (for
// writing when `write`): the pool hands packets out oldest first, so a
// packet's record and buffers are cold by the time they come round, and the
// frame's first bytes were last touched by the OS.
void PrefetchLines(const void* at, size_t bytes, bool write) {
    if (at == nullptr) return;
    constexpr size_t kLine = 64;
    const uintptr_t first = reinterpret_cast<uintptr_t>(at) & ~uintptr_t{kLine - 1};
    const uintptr_t last = reinterpret_cast<uintptr_t>(at) + bytes - 1;
    for (uintptr_t line = first; line <= last; line += kLine) {
        if (write) {
            __builtin_prefetch(reinterpret_cast<const void*>(line), 1, 3);
        } else {
            __builtin_prefetch(reinterpret_cast<const void*>(line), 0, 3);
        }
    }
}

// What the send run writes of the next packet: its record and the head of
// its scatter-gather list.
void PrefetchForSend(const TxDmaqPacket* packet) {
    PrefetchLines(packet, sizeof(TxDmaqPacket), true);
    PrefetchLines(packet->SgBuffer, 64, true);
}

// What hard transmit reads and writes of the next packet of a pass: the
// frame's header and the bytes behind it the classification reads, the
// descriptor, pointer block and header copy in the packet's buffer, and the
// scatter-gather list.
void PrefetchForRing(const TxDmaqPacket* packet) {
    if (packet == nullptr) return;
    PrefetchLines(packet->Header, 64, false);
    PrefetchLines(packet->DmaBuffer, QOS_CONTROL_OFFSET + 4, true);
    PrefetchLines(packet->SgList, 64, false);
}

uint32_t CountMsdus(const NET_BUFFER_LIST* frame) {
    uint32_t n = 0;
    for (const NET_BUFFER* nb = frame->FirstNetBuffer; nb != nullptr; nb = nb->Next) ++n;
    return n;
}

// ---- parking ----

bool ParkingHasFree(PortContext* port) {
    NdisAcquireSpinLock(&port->ParkLock);
    const bool free = port->ParkingReady != 0 && port->ParkFree != nullptr;
    NdisReleaseSpinLock(&port->ParkLock);
    return free;
}

}  // namespace

// The parking records form a pool of free records and a queue of parked
// lists, both under the port's parking lock.
NblParkingEntry* NBLsParkingPoolGet(PortContext* port) {
    NdisAcquireSpinLock(&port->ParkLock);
    NblParkingEntry* r = port->ParkingReady != 0 ? port->ParkFree : nullptr;
    if (r != nullptr) {
        port->ParkFree = r->Next;
        r->Next = nullptr;
        r->List = nullptr;
    }
    NdisReleaseSpinLock(&port->ParkLock);
    return r;
}

void NBLsParkingPoolPut(PortContext* port, NblParkingEntry* entry) {
    if (entry == nullptr) return;
    NdisAcquireSpinLock(&port->ParkLock);
    entry->List = nullptr;
    entry->Next = port->ParkFree;
    port->ParkFree = entry;
    NdisReleaseSpinLock(&port->ParkLock);
}

void NBLsParkingQueueEnqueue(PortContext* port, NblParkingEntry* entry, bool atHead) {
    if (entry == nullptr) return;
    NdisAcquireSpinLock(&port->ParkLock);
    entry->Next = nullptr;
    if (atHead) {
        entry->Next = port->ParkHead;
        port->ParkHead = entry;
        if (port->ParkTail == nullptr) port->ParkTail = entry;
    } else {
        if (port->ParkTail != nullptr) port->ParkTail->Next = entry;
        port->ParkTail = entry;
        if (port->ParkHead == nullptr) port->ParkHead = entry;
    }
    ++port->ParkedLists;
    NdisReleaseSpinLock(&port->ParkLock);
}

NblParkingEntry* NBLsParkingQueueDequeue(PortContext* port) {
    NdisAcquireSpinLock(&port->ParkLock);
    NblParkingEntry* r = port->ParkHead;
    if (r != nullptr) {
        port->ParkHead = r->Next;
        if (port->ParkHead == nullptr) port->ParkTail = nullptr;
        r->Next = nullptr;
        --port->ParkedLists;
    }
    NdisReleaseSpinLock(&port->ParkLock);
    return r;
}

uint32_t NBLsParkingPoolStat(PortContext* port) {
    NdisAcquireSpinLock(&port->ParkLock);
    uint32_t n = 0;
    for (const NblParkingEntry* r = port->ParkFree; r != nullptr; r = r->Next) ++n;
    NdisReleaseSpinLock(&port->ParkLock);
    return n;
}

uint32_t NBLsParkingQueueStat(PortContext* port) {
    NdisAcquireSpinLock(&port->ParkLock);
    const uint32_t n = port->ParkedLists;
    NdisReleaseSpinLock(&port->ParkLock);
    return n;
}

namespace {

// Parks a list at the tail (or the head); false with no free record.
bool Park(PortContext* port, NET_BUFFER_LIST* list, bool atHead) {
    NblParkingEntry* r = NBLsParkingPoolGet(port);
    if (r == nullptr) return false;
    r->List = list;
    NBLsParkingQueueEnqueue(port, r, atHead);
    return true;
}

// The oldest parked list, its record returned to the pool; null when none.
NET_BUFFER_LIST* Unpark(PortContext* port) {
    NblParkingEntry* r = NBLsParkingQueueDequeue(port);
    if (r == nullptr) return nullptr;
    NET_BUFFER_LIST* list = r->List;
    NBLsParkingPoolPut(port, r);
    return list;
}

// The saved chain holds frames a recovery gave back, to be sent again. It is
// changed under the parking lock; the send pass looks at its head without
// the lock first, so every access to the head is atomic.
std::atomic_ref<NET_BUFFER_LIST*> SavedHead(PortContext* port) {
    return std::atomic_ref<NET_BUFFER_LIST*>(port->SavedChainHead);
}

NET_BUFFER_LIST* TakeSavedChain(PortContext* port) {
    if (SavedHead(port).load(std::memory_order_relaxed) == nullptr) return nullptr;
    NdisAcquireSpinLock(&port->ParkLock);
    NET_BUFFER_LIST* saved = SavedHead(port).exchange(nullptr);
    port->SavedChainTail = nullptr;
    NdisReleaseSpinLock(&port->ParkLock);
    return saved;
}

void PushSavedFrame(PortContext* port, NET_BUFFER_LIST* frame) {
    NdisAcquireSpinLock(&port->ParkLock);
    frame->Next = SavedHead(port).load();
    SavedHead(port).store(frame);
    if (port->SavedChainTail == nullptr) port->SavedChainTail = frame;
    NdisReleaseSpinLock(&port->ParkLock);
}

bool AnyParked(PortContext* port) {
    NdisAcquireSpinLock(&port->ParkLock);
    const bool any = port->ParkHead != nullptr;
    NdisReleaseSpinLock(&port->ParkLock);
    return any;
}

// A list that must be parked with no record free is completed instead of
// being lost.
void ParkOrFail(AdapterContext* adapter, PortContext* port, NET_BUFFER_LIST* list, bool atHead) {
    if (list == nullptr || Park(port, list, atHead)) return;
    DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "port %u: no parking record, frames failed",
             port->PortNumber);
    N6PlatformCompleteFrameChain(adapter, list, kFrameFailed);
}

// ---- frames ----

void FailFrame(NET_BUFFER_LIST* frame) { frame->MiniportReserved[0] = reinterpret_cast<void*>(1); }

// One MSDU of the frame will never be sent: the frame is completed, with a
// failure, once nothing else of it is pending.
void DropMsdu(AdapterContext* adapter, NET_BUFFER_LIST* frame) {
    FailFrame(frame);
    Tx(adapter)->DroppedMsdus.fetch_add(1, std::memory_order_relaxed);
    const uint32_t pending = TxFramePending(frame);
    if (pending != 0) TxFrameSetPending(frame, pending - 1);
    if (pending <= 1) {
        frame->Next = nullptr;
        N6PlatformIndicateXmitPktToNdis(adapter, frame, 0, kFrameFailed);
    }
}

// What one send pass pays once per run of MSDUs rather than once per MSDU:
// packets come from the pool a run at a time, the packets the OS maps wait
// in the run for their TX process queues, and the counters are added when
// the run ends. Finish (or the destructor) hands everything over.
class SendRun {
public:
    static constexpr uint32_t kPackets = 64;

    explicit SendRun(AdapterContext* adapter) : adapter_(adapter) {
        mapped_.Adapter = adapter;
        mapped_.Thread = os::CurrentThreadId();
    }
    ~SendRun() { Finish(); }
    SendRun(const SendRun&) = delete;
    SendRun& operator=(const SendRun&) = delete;

    // Packets the run holds that no MSDU has yet.
    uint32_t Cached() const { return cacheCount_ - cacheNext_; }
    // A packet of pool 0; `wanted` is how many MSDUs the run still expects,
    // the size of the next take from the pool. Null when the pool is empty.
    TxDmaqPacket* Take(uint32_t wanted) {
        if (cacheNext_ == cacheCount_) Refill(wanted);
        if (cacheNext_ == cacheCount_) return nullptr;
        TxDmaqPacket* packet = cache_[cacheNext_++];
        if (cacheNext_ < cacheCount_) PrefetchForSend(cache_[cacheNext_]);
        return packet;
    }
    // A packet taken but left as it came (its MSDU was refused before the
    // packet was filled) goes back for the next MSDU.
    void PutBack(TxDmaqPacket* packet) { cache_[--cacheNext_] = packet; }
    void CountMsdus(uint32_t m) { msdus_ += m; }
    void CountSent(uint32_t queue) {
        if (queue < 4) ++sent_[queue];
        accepted_ = true;
    }
    TxMappedRun* Mapped() { return &mapped_; }

    void Finish() {
        TxPathContext* tx = Tx(adapter_);
        if (msdus_ != 0) tx->MsduCount.fetch_add(msdus_, std::memory_order_relaxed);
        msdus_ = 0;
        for (uint32_t q = 0; q < 4; ++q) {
            if (sent_[q] != 0) tx->SentPerQueue[q].fetch_add(sent_[q], std::memory_order_relaxed);
            sent_[q] = 0;
        }
        // The time of the run's last accepted frame, read once for the run.
        if (accepted_) tx->LastTxTime.store(os::Clock::SystemTime(), std::memory_order_relaxed);
        accepted_ = false;
        TxMappedRunFlush(&mapped_);
        ReturnCache();
    }

private:
    void Refill(uint32_t wanted) {
        ReturnCache();
        const uint32_t n = std::clamp<uint32_t>(wanted, 1, kPackets);
        cacheCount_ = TxDmaqAllocRun(adapter_, 0, cache_, n);
        cacheNext_ = 0;
        // Counted in flight before any of them can be mapped, and so before
        // any can complete.
        if (cacheCount_ != 0) {
            Tx(adapter_)->FramesInFlight.fetch_add(cacheCount_, std::memory_order_relaxed);
        }
    }
    void ReturnCache() {
        const uint32_t unused = Cached();
        if (unused != 0) {
            TxDmaqFreeRun(adapter_, cache_ + cacheNext_, unused);
            Tx(adapter_)->FramesInFlight.fetch_sub(unused, std::memory_order_relaxed);
        }
        cacheNext_ = cacheCount_ = 0;
    }

    AdapterContext* adapter_;
    TxDmaqPacket* cache_[kPackets] = {};
    uint32_t cacheNext_ = 0;
    uint32_t cacheCount_ = 0;
    uint32_t msdus_ = 0;
    uint32_t sent_[4] = {};
    bool accepted_ = false;
    TxMappedRun mapped_;
};

void FailPacket(AdapterContext* adapter, TxDmaqPacket* packet, NET_BUFFER_LIST* frame) {
    if (packet->NetBufferList == nullptr) {
        TxDmaqFree(adapter, packet);
        DropMsdu(adapter, frame);
        return;
    }
    FailFrame(frame);
    Tx(adapter)->DroppedMsdus.fetch_add(1, std::memory_order_relaxed);
    PlatformIndicateXmitPktToNdis(adapter, packet, kFrameFailed);
}

NTSTATUS PrepareMsdu(AdapterContext* adapter, uint32_t portNumber, NET_BUFFER_LIST* frame,
                     NET_BUFFER* msdu, TxDmaqPacket* packet);
NTSTATUS StaSend(AdapterContext* adapter, PortContext* port, TxDmaqPacket* packet, SendRun* run);
NTSTATUS ApSend(AdapterContext* adapter, PortContext* port, TxDmaqPacket* packet, SendRun* run);
void MapPacket(AdapterContext* adapter, TxDmaqPacket* packet, TxMappedRun* run);

// Sends every MSDU of one frame; the frame is already detached. `wanted`:
// the MSDUs of the list from this frame on, the run's next take.
void SendFrame(AdapterContext* adapter, PortContext* port, NET_BUFFER_LIST* frame, uint32_t m,
               SendRun* run, uint32_t wanted) {
    TxFrameSetPending(frame, m);
    frame->MiniportReserved[0] = nullptr;
    frame->Status = 0;
    run->CountMsdus(m);
    NET_BUFFER* nb = frame->FirstNetBuffer;
    for (uint32_t i = 0; i < m && nb != nullptr; ++i, nb = nb->Next) {
        for (void*& w : nb->MiniportReserved) w = nullptr;
        TxDmaqPacket* packet = run->Take(wanted > i ? wanted - i : 1);
        if (packet == nullptr) {
            DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "port %u: no TX packet", port->PortNumber);
            DropMsdu(adapter, frame);
            continue;
        }
        if (PrepareMsdu(adapter, port->PortNumber, frame, nb, packet) != STATUS_SUCCESS) {
            DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "port %u: MSDU not prepared", port->PortNumber);
            if (packet->NetBufferList == nullptr) {
                // Refused before the packet was filled: it serves the next MSDU.
                run->PutBack(packet);
                DropMsdu(adapter, frame);
            } else {
                FailPacket(adapter, packet, frame);
            }
            continue;
        }
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        switch (port->PortType) {
            case PORT_TYPE_AP:
            case PORT_TYPE_P2P_DEVICE:
            case PORT_TYPE_P2P_GO:
                status = ApSend(adapter, port, packet, run);
                break;
            default:
                status = StaSend(adapter, port, packet, run);
                break;
        }
        if (status != STATUS_SUCCESS) {
            DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "port %u: MSDU not sent", port->PortNumber);
            FailPacket(adapter, packet, frame);
        }
    }
}

// The locks a drain pass holds across its frames: one ring's lock and,
// inside it, the process queue's. A frame leaves the queue and reaches the
// ring and the done-wait queue under both, so a drop by port or peer (which
// takes the queue's lock) finds every frame in one of the two queues, and
// the run costs one acquisition of each rather than two per frame. Placed
// frames join the done-wait queue a run at a time, published before the
// locks are let go.
class DrainLocks {
public:
    DrainLocks(HifPciContext* hif, uint32_t queue, TxPassTally* tally)
        : hif_(hif), queue_(queue), tally_(tally) {}
    ~DrainLocks() { Drop(); }
    DrainLocks(const DrainLocks&) = delete;
    DrainLocks& operator=(const DrainLocks&) = delete;

    bool Holding() const { return ring_ != kNone; }
    // Holds `ring` (and the queue), letting go of another ring first.
    void Hold(uint32_t ring) {
        if (ring_ == ring) return;
        Drop();
        NdisAcquireSpinLock(&hif_->TxRingLock[ring]);
        TxProcqHold(hif_->Adapter, queue_);
        ring_ = ring;
    }
    void Drop() {
        if (ring_ == kNone) return;
        // The placed frames reach the done-wait queue before a drop, which
        // waits for the process queue's lock, can look there.
        N6PciTxPassPublish(hif_->Adapter, tally_);
        TxProcqUnhold(hif_->Adapter, queue_);
        NdisReleaseSpinLock(&hif_->TxRingLock[ring_]);
        ring_ = kNone;
    }
    // Puts a packet the ring did not take back in the queue.
    void Requeue(TxDmaqPacket* packet, bool atHead) {
        if (Holding()) {
            TxProcqEnqueueHeld(hif_->Adapter, packet, queue_, atHead);
        } else {
            TxProcqEnqueue(hif_->Adapter, packet, queue_, atHead);
        }
    }

private:
    static constexpr uint32_t kNone = UINT32_MAX;
    HifPciContext* hif_;
    uint32_t queue_;
    TxPassTally* tally_;
    uint32_t ring_ = kNone;
};

bool MayDrain(AdapterContext* adapter, PortContext* port, uint32_t queue) {
    if (Tx(adapter)->MultiChannel.load() == 0) return true;
    if (port->Absent != 0) return false;
    switch (port->PortType) {
        case PORT_TYPE_P2P_GO:
        case PORT_TYPE_P2P_CLIENT:
            return queue == 4;
        case PORT_TYPE_STATION:
            return queue <= 3;
        default:
            return false;
    }
}

}  // namespace

// ---------------------------------------------------------------- set-up

void TxPathInit(AdapterContext* adapter) {
    TxPathContext* tx = Tx(adapter);
    if (tx == nullptr || tx->Initialised != 0) return;
    for (auto& lock : tx->DequeueLock) NdisAllocateSpinLock(&lock);
    NdisAllocateSpinLock(&tx->PendingChainLock);
    tx->Initialised = 1;
}

NTSTATUS NBLsParkingInit(PortContext* port) {
    if (port == nullptr) return STATUS_INVALID_PARAMETER;
    if (port->Adapter != nullptr) TxPathInit(port->Adapter);
    // The lock is set up once, before the send thread that takes it starts:
    // the second set-up (the port handed to the OS) runs beside that thread.
    if (port->ParkingReady == 0) NdisAllocateSpinLock(&port->ParkLock);
    NdisAcquireSpinLock(&port->ParkLock);
    port->ParkFree = nullptr;
    for (uint32_t i = TX_PARK_RECORD_COUNT; i-- > 0;) {
        port->ParkRecords[i] = NblParkingEntry{port->ParkFree, nullptr};
        port->ParkFree = &port->ParkRecords[i];
    }
    port->ParkHead = port->ParkTail = nullptr;
    port->ParkedLists = 0;
    port->ParkingReady = 1;
    NdisReleaseSpinLock(&port->ParkLock);
    return STATUS_SUCCESS;
}

void NBLsParkingQueueFlush(PortContext* port) {
    if (port == nullptr || port->ParkingReady == 0) return;
    AdapterContext* adapter = port->Adapter;
    // Parked frames were never sent: the OS learns they failed.
    while (NET_BUFFER_LIST* list = Unpark(port)) N6PlatformCompleteFrameChain(adapter, list, kFrameFailed);
    N6PlatformCompleteFrameChain(adapter, TakeSavedChain(port), kFrameFailed);
}

void NBLsParkingFree(PortContext* port) {
    if (port == nullptr) return;
    NBLsParkingQueueFlush(port);
    port->ParkingReady = 0;
}

// ---------------------------------------------------------------- gate and entry

NTSTATUS XmitCheckHWReadyToSend(AdapterContext* adapter, PortContext* port) {
    if (port == nullptr) return STATUS_NDIS_INVALID_PORT;
    const uint32_t flags = adapter->AdapterFlags.load(std::memory_order_relaxed);
    if (os::wdi::NdisGetVersion() >= kNdisVersion630 && (flags & (AF_SUSPENDED | AF_TX_HOLD)) != 0) {
        return STATUS_NDIS_LOW_POWER_STATE;
    }
    if ((flags & (AF_REMOVED | AF_SURPRISE_REMOVED)) != 0) return STATUS_NDIS_ADAPTER_REMOVED;
    if (adapter->NdisState != 2) return STATUS_NDIS_PAUSED;
    if ((flags & AF_HALTING) != 0) return STATUS_NDIS_CLOSING;
    if ((flags & (kAfRadioOffA | AF_RADIO_OFF)) != 0) return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

void WdiTxDataSend(void* ctx, uint16_t portNumber) {
    auto* adapter = static_cast<AdapterContext*>(ctx);
    if (adapter == nullptr || Tx(adapter) == nullptr) return;
    PortContext* port = portNumber < MAX_PORT_NUM ? adapter->Ports[portNumber] : nullptr;
    const NTSTATUS ready = XmitCheckHWReadyToSend(adapter, port);
    if (ready != STATUS_SUCCESS) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "TX send on port %u refused: 0x%08x", portNumber,
                 static_cast<uint32_t>(ready));
        return;
    }
    if (!ParkingHasFree(port)) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "port %u: no free parking record", portNumber);
        WdiTxSendPauseIndication(adapter, true, TX_PAUSE_NO_PARKING);
        return;
    }
    const uint32_t free = TxDmaqStat(adapter, 0);
    const uint16_t credit =
        free >= TX_RESTART_FREE_PACKETS ? static_cast<uint16_t>(std::min<uint32_t>(free, 0xFFFF)) : 0;
    NET_BUFFER_LIST* list = nullptr;
    const os::wdi::WdiDataApi& api = adapter->WdiDataApi;
    if (adapter->DataPathReady.load() != 0 && api.TxDequeue != nullptr) {
        api.TxDequeue(adapter->DataPathHandle, kDequeueQuantum, port->TxBudget, credit, &list);
    }
    if (list == nullptr) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "port %u: nothing dequeued (credit %u)", portNumber,
                 credit);
        WdiTxSendPauseIndication(adapter, true, TX_PAUSE_NO_CREDIT);
        return;
    }
    ParkOrFail(adapter, port, list, false);
    if (adapter->Registry.TxRxThreadMode != 0) {
        KeSetEvent(&port->SendThread.WorkEvent);
    } else {
        WdiSendDataProcess(port);
    }
}

// ---------------------------------------------------------------- send work

NTSTATUS WdiSendDataProcess(PortContext* port) {
    if (port == nullptr || port->Adapter == nullptr) return STATUS_INVALID_PARAMETER;
    AdapterContext* adapter = port->Adapter;
    if (Tx(adapter) == nullptr) return STATUS_UNSUCCESSFUL;
    // Counted before the recovery state is read: the stop step sets that
    // state and then waits for the count, so a pass either sees the
    // recovery or is waited for.
    struct PassMark {
        std::atomic<uint32_t>& running;
        explicit PassMark(std::atomic<uint32_t>& r) : running(r) { running.fetch_add(1); }
        ~PassMark() { running.fetch_sub(1); }
    } mark(Tx(adapter)->SendPassesRunning);
    if (Recovering(adapter)) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "port %u: recovery runs, nothing sent",
                 port->PortNumber);
        return STATUS_SUCCESS;
    }
    if (NET_BUFFER_LIST* saved = port->ParkingReady != 0 ? TakeSavedChain(port) : nullptr) {
        const bool connected = (port->ConnectionWord.load() & PORT_CONN_STATE_BITS) != 0 ||
                               port->PortType == PORT_TYPE_P2P_GO;
        if (adapter->HaltByte.load() != 0 || !connected) {
            N6PlatformCompleteFrameChain(adapter, saved, kFrameFailed);
            return STATUS_SUCCESS;
        }
        DBGPRINT(DBG_DATAPATH, DBG_LVL_INFO, "port %u: resending frames after recovery",
                 port->PortNumber);
        ParkOrFail(adapter, port, saved, true);
    }
    uint32_t msdus = 0;
    bool stop = false;
    {
        SendRun run(adapter);
        while (!stop) {
            NET_BUFFER_LIST* list = Unpark(port);
            if (list == nullptr) break;
            if (adapter->HaltByte.load() != 0) {
                run.Finish();
                N6PlatformCompleteFrameChain(adapter, list, kFrameFailed);
                return STATUS_SUCCESS;
            }
            uint32_t listMsdus = 0;
            for (const NET_BUFFER_LIST* f = list; f != nullptr; f = f->Next) {
                listMsdus += CountMsdus(f);
            }
            while (list != nullptr) {
                const uint32_t m = CountMsdus(list);
                // The run's own packets count as free: they are the pool's
                // until an MSDU takes them.
                if (run.Cached() + TxDmaqStat(adapter, 0) < m) {
                    DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "port %u: %u MSDUs wait for packets",
                             port->PortNumber, m);
                    ParkOrFail(adapter, port, list, true);
                    stop = true;
                    break;
                }
                NET_BUFFER_LIST* frame = list;
                list = list->Next;
                frame->Next = nullptr;
                SendFrame(adapter, port, frame, m, &run, listMsdus);
                listMsdus -= std::min(listMsdus, m);
                msdus += m;
            }
            if (msdus >= port->TxBudget) break;
        }
        // The run's packets reach their queues before the drain looks.
    }
    const uint32_t flags = adapter->AdapterFlags.load(std::memory_order_relaxed);
    if ((flags & kNoDrainFlags) == 0) {
        if ((flags & AF_TX_HOLD) != 0) DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "TX hold set");
        for (uint32_t q = 0; q < TX_PROCQ_COUNT; ++q) {
            if (TxProcqStat(adapter, q) != 0 && MayDrain(adapter, port, q)) {
                NdisCommonHifDeQueuePacketByPort(port, q);
            }
        }
    }
    if (adapter->Registry.TxRxThreadMode == 0 && AnyParked(port)) {
        KeSetEvent(&port->SendThread.WorkEvent);
    }
    return STATUS_SUCCESS;
}

NTSTATUS WdiSendDataAfterSERProcess(AdapterContext* adapter) {
    PortContext* port0 = adapter->Ports[0];
    if (port0 == nullptr) return STATUS_INVALID_PARAMETER;
    if ((port0->ConnectionWord.load() & PORT_CONN_MEDIA_CONNECTED) != 0) WdiSendDataProcess(port0);
    // The stop step paused the OS on every port: the restart does not wait
    // for port 0's link, or an access point without a station link would
    // never send again. The other ports' send threads take what they hold.
    for (uint32_t n = 1; n < MAX_PORT_NUM; ++n) XmitKickPortSendThread(adapter->Ports[n]);
    WdiTxSendPauseIndication(adapter, false, TX_PAUSE_RECOVERY);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- MSDU to packet

NTSTATUS N6XmitGetTxbufToDmaq(AdapterContext* adapter, uint32_t portNumber,
                              NET_BUFFER_LIST* frame, NET_BUFFER* msdu, TxDmaqPacket* packet) {
    const NTSTATUS status = PrepareMsdu(adapter, portNumber, frame, msdu, packet);
    if (status == STATUS_SUCCESS) {
        Tx(adapter)->LastTxTime.store(os::Clock::SystemTime(), std::memory_order_relaxed);
    }
    return status;
}

namespace {

// N6XmitGetTxbufToDmaq without the last-transmit time, which a send run
// stores once for its frames.
NTSTATUS PrepareMsdu(AdapterContext* adapter, uint32_t portNumber, NET_BUFFER_LIST* frame,
                     NET_BUFFER* msdu, TxDmaqPacket* packet) {
    if (frame == nullptr || msdu == nullptr) return STATUS_UNSUCCESSFUL;
    if (packet == nullptr || frame->Flags == 0) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "TX MSDU: no packet or frame flags 0");
        return STATUS_UNSUCCESSFUL;
    }
    if (msdu->CurrentMdl == nullptr) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "TX MSDU: no memory descriptor");
        return STATUS_UNSUCCESSFUL;
    }
    const uint32_t length = msdu->DataLength;
    if (length < TX_MIN_FRAME || length > TX_MAX_FRAME) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "TX MSDU: %u bytes", length);
        return STATUS_UNSUCCESSFUL;
    }
    PortContext* port = portNumber < MAX_PORT_NUM ? adapter->Ports[portNumber] : nullptr;
    packet->Kind = TX_PKT_KIND_OS_FRAME;
    packet->OsFrame = 1;
    packet->FrameLength = length;
    packet->Port = port;
    packet->NetBufferList = frame;
    packet->NetBuffer = msdu;
    packet->MediaSpecificInfo = frame->NetBufferListInfo[MediaSpecificInformation];
    const auto ieee8021Q = static_cast<uint32_t>(
        reinterpret_cast<uintptr_t>(frame->NetBufferListInfo[Ieee8021QNetBufferListInfo]));
    packet->Tid =
        static_cast<uint8_t>((ieee8021Q >> NBL_8021Q_PRIORITY_SHIFT) & NBL_8021Q_PRIORITY_MASK);
    packet->QueueIndex = kTidToQueue[packet->Tid];
    if (port == nullptr) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "TX MSDU: no port %u", portNumber);
        return STATUS_UNSUCCESSFUL;
    }
    MDL* mdl = msdu->CurrentMdl;
    if (msdu->CurrentMdlOffset > mdl->ByteCount) return STATUS_UNSUCCESSFUL;
    const uint32_t available = mdl->ByteCount - msdu->CurrentMdlOffset;
    if (available < WLAN_HEADER_LENGTH) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "TX MSDU: %u bytes in the first descriptor",
                 available);
        return STATUS_UNSUCCESSFUL;
    }
    uint8_t* va = MmGetSystemAddressForMdlSafe(mdl, NormalPoolPriority);
    if (va == nullptr) return STATUS_UNSUCCESSFUL;
    packet->Header = packet->Data = va + msdu->CurrentMdlOffset;
    // Only the bytes of this frame count, however large the descriptor.
    packet->MappedLength = std::min(available, length);
    packet->FrameOffset = msdu->CurrentMdlOffset;
    return STATUS_SUCCESS;
}

// XmitStaSendPacket; with a run, the counters go to the run and the mapped
// packet waits in it for its queue.
NTSTATUS StaSend(AdapterContext* adapter, PortContext* port, TxDmaqPacket* packet, SendRun* run) {
    if (packet->FrameLength > TX_MAX_FRAME) return STATUS_UNSUCCESSFUL;
    if (packet->QueueIndex < TX_QUEUE_COUNT && port->Downgrade[packet->QueueIndex] != 0) {
        packet->QueueIndex = 1;
    }
    if (Tx(adapter)->MultiChannel.load(std::memory_order_relaxed) != 0 &&
        (port->PortType == PORT_TYPE_P2P_GO || port->PortType == PORT_TYPE_P2P_CLIENT)) {
        packet->QueueIndex = 4;
    }
    // Frames of ports that serve clients find their receiver on the way to
    // the ring; a station's go to its access point.
    packet->Path = port->PortType == PORT_TYPE_AP || port->PortType == PORT_TYPE_P2P_GO ||
                           port->PortType == PORT_TYPE_P2P_DEVICE
                       ? 1
                       : 0;
    // Certification switches: an outgoing EAP response may be rewritten.
    if ((adapter->Registry.fgCertSCV | adapter->Registry.BlockEAPStart) != 0) {
        uint8_t eapolType = 0;
        N6XmitCheckEAPFrame(adapter, packet, &eapolType);
    }
    if (run == nullptr) {
        TxPathContext* tx = Tx(adapter);
        // Only the OS's frames count in flight; a driver copy holds none.
        if (packet->Kind == TX_PKT_KIND_OS_FRAME) {
            tx->FramesInFlight.fetch_add(1, std::memory_order_relaxed);
        }
        if (packet->QueueIndex < 4) {
            tx->SentPerQueue[packet->QueueIndex].fetch_add(1, std::memory_order_relaxed);
        }
        MapPacket(adapter, packet, nullptr);
    } else {
        run->CountSent(packet->QueueIndex);
        MapPacket(adapter, packet, run->Mapped());
    }
    return STATUS_SUCCESS;
}

// A frame of a port that serves clients: one the client may have now goes
// as a station's does (within a send run, it joins the run's mapped
// packets); one held for a dozing client or for the DTIM waits in its
// power-save queue.
NTSTATUS ApSend(AdapterContext* adapter, PortContext* port, TxDmaqPacket* packet, SendRun* run) {
    switch (ApXmitClassify(adapter, port, packet)) {
        case ApXmitVerdict::Buffered:
            return STATUS_SUCCESS;
        case ApXmitVerdict::Send:
            return StaSend(adapter, port, packet, run);
        default:
            return STATUS_UNSUCCESSFUL;
    }
}

void MapPacket(AdapterContext* adapter, TxDmaqPacket* packet, TxMappedRun* run) {
    HifPciContext* hif = adapter->HifPciContext;
    NDIS_STATUS status = STATUS_UNSUCCESSFUL;
    {
        const KIRQL old = os::RaiseIrql(std::max<KIRQL>(KeGetCurrentIrql(), DISPATCH_LEVEL));
        if (hif != nullptr && hif->SgDmaHandle != nullptr && packet->SgBuffer != nullptr) {
            packet->MappedRun = run;
            status = NdisMAllocateNetBufferSGList(hif->SgDmaHandle,
                                                  static_cast<NET_BUFFER*>(packet->NetBuffer),
                                                  packet, 0, packet->SgBuffer, packet->SgBufferSize);
            packet->MappedRun = nullptr;
        }
        os::LowerIrql(old);
    }
    if (status != STATUS_SUCCESS) {
        // The OS would not map the frame: it fails rather than being lost.
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "TX MSDU: no scatter-gather list (0x%08x)",
                 static_cast<uint32_t>(status));
        auto* frame = static_cast<NET_BUFFER_LIST*>(packet->NetBufferList);
        if (frame != nullptr) FailFrame(frame);
        PlatformIndicateXmitPktToNdis(adapter, packet, kFrameFailed);
    }
}

}  // namespace

bool TxMappedRunAdd(TxDmaqPacket* packet) {
    auto* run = static_cast<TxMappedRun*>(packet->MappedRun);
    if (run == nullptr || run->Thread != os::CurrentThreadId() ||
        packet->QueueIndex >= TX_PROCQ_COUNT) {
        return false;
    }
    if (run->Count == TxMappedRun::kMax) TxMappedRunFlush(run);
    run->Packets[run->Count++] = packet;
    run->Queues = static_cast<uint8_t>(run->Queues | 1u << packet->QueueIndex);
    return true;
}

void TxMappedRunFlush(TxMappedRun* run) {
    for (uint32_t q = 0; q < TX_PROCQ_COUNT && run->Queues != 0; ++q) {
        if ((run->Queues & (1u << q)) == 0) continue;
        TxProcqEnqueueRun(run->Adapter, run->Packets, run->Count, q);
        run->Queues = static_cast<uint8_t>(run->Queues & ~(1u << q));
    }
    run->Count = 0;
    run->Queues = 0;
}

NTSTATUS XmitSendPacket(AdapterContext* adapter, TxDmaqPacket* packet) {
    if (packet == nullptr || packet->Port == nullptr) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "XmitSendPacket: no packet or port");
        return STATUS_UNSUCCESSFUL;
    }
    switch (packet->Port->PortType) {
        case PORT_TYPE_AP:
        case PORT_TYPE_P2P_DEVICE:
        case PORT_TYPE_P2P_GO:
            return XmitApSendPacket(adapter, packet->Port, packet);
        default:
            return XmitStaSendPacket(adapter, packet->Port, packet);
    }
}

NTSTATUS XmitApSendPacket(AdapterContext* adapter, PortContext* port, TxDmaqPacket* packet) {
    if (adapter == nullptr || port == nullptr || packet == nullptr) return STATUS_UNSUCCESSFUL;
    return ApSend(adapter, port, packet, nullptr);
}

NTSTATUS XmitApSendBuffered(AdapterContext* adapter, TxDmaqPacket* packet) {
    if (adapter == nullptr || packet == nullptr || packet->Port == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    return StaSend(adapter, packet->Port, packet, nullptr);
}

NTSTATUS XmitStaSendPacket(AdapterContext* adapter, PortContext* port, TxDmaqPacket* packet) {
    return StaSend(adapter, port, packet, nullptr);
}

void XmitAllocateNetBufferSGList(AdapterContext* adapter, TxDmaqPacket* packet) {
    MapPacket(adapter, packet, nullptr);
}

// ---------------------------------------------------------------- per-port drain

void NdisCommonHifDeQueuePacketByPort(PortContext* port, uint32_t queueIndex) {
    if (port == nullptr || port->Adapter == nullptr || queueIndex >= TX_QUEUE_COUNT) return;
    AdapterContext* adapter = port->Adapter;
    TxPathContext* tx = Tx(adapter);
    HifPciContext* hif = adapter->HifPciContext;
    if (ChkTxSwStatus(adapter, port) != STATUS_SUCCESS) return;
    NdisAcquireSpinLock(&tx->DequeueLock[queueIndex]);
    if (tx->DequeueBusy[queueIndex] != 0) {
        NdisReleaseSpinLock(&tx->DequeueLock[queueIndex]);
        return;
    }
    tx->DequeueBusy[queueIndex] = 1;
    NdisReleaseSpinLock(&tx->DequeueLock[queueIndex]);

    const bool lowPower = adapter->LowPowerMode.load() != 0;
    if (lowPower) NdisCommonHifPmSetDriverOwn(adapter);
    const uint32_t ring = tx->MultiChannel.load() != 0 ? (queueIndex == 4 ? 1 : 0)
                                                        : (queueIndex == 0 || queueIndex == 2 ? 1 : 0);
    const uint32_t freeDescriptors = NdisCommonHifPciUpdateTxRingIdx(hif, ring);
    const uint32_t queued = TxProcqStat(adapter, queueIndex);
    uint32_t n = std::min({queued, static_cast<uint32_t>(port->TxBudget), freeDescriptors});
    TxPassTally tally;
    tally.Now = os::Clock::SystemTime();
    // The peers the pass finds stay theirs to its end: a removal waits for
    // the pass before the entry goes back to the pool for another peer.
    MacTabRxSection peers(adapter);
    DrainLocks locks(hif, queueIndex, &tally);
    // The peer is found once per run of frames of one port, before the ring
    // lock is taken.
    PortContext* peerPort = port;
    MacTableEntry* peer = XmitStaPeer(port);
    while (n > 0) {
        --n;
        if (!locks.Holding()) locks.Hold(ring);
        TxDmaqPacket* packet = TxProcqDequeueHeld(adapter, queueIndex);
        if (packet == nullptr) break;
        if (n > 0) {
            // The next packet's lines, and the record of the one after it
            // (whose lines the next turn asks for).
            TxDmaqPacket* next = TxProcqPeekHeld(adapter, queueIndex);
            PrefetchForRing(next);
            if (next != nullptr && n > 1) PrefetchLines(next->Link.Flink, 64, false);
        }
        // Every packet of the pass but the last defers the doorbell: the
        // device is told of the batch once (at most every half budget), not
        // once per frame.
        packet->MoreToCome = n > 0 ? 1 : 0;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        if (packet->Path == 0) {
            PortContext* owner = packet->Port;
            if (owner != peerPort) {
                locks.Drop();
                peerPort = owner;
                peer = XmitStaPeer(owner);
            }
            const uint32_t frameRing =
                owner != nullptr ? XmitRingOfQueue(adapter, owner, packet->QueueIndex) : ring;
            locks.Hold(frameRing);
            status = NdisCommonHifPciXmitHardTransmitLocked(hif, packet, peer, frameRing, &tally);
        } else if (packet->Path == 1) {
            // A client's frame goes on the ring under the locks the pass
            // holds, as a station's does. Its client is one the pass's
            // section keeps, or else is looked up with no ring lock held
            // (the lookup takes the table's lock).
            PortContext* owner = packet->Port;
            bool final = false;
            MacTableEntry* client = XmitApClient(owner, packet, true, &final);
            if (!final) {
                locks.Drop();
                client = XmitApClient(owner, packet, false, &final);
            }
            if (client != nullptr) {
                const uint32_t frameRing = XmitRingOfQueue(adapter, owner, packet->QueueIndex);
                locks.Hold(frameRing);
                status = NdisCommonHifPciXmitHardTransmitLocked(hif, packet, client, frameRing,
                                                                &tally);
            } else {
                DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE,
                         "AP transmit: no associated client for the frame");
            }
        } else {
            locks.Drop();
        }
        if (status == STATUS_SUCCESS) continue;
        if (status == STATUS_INSUFFICIENT_RESOURCES) {
            locks.Requeue(packet, true);
            // The ring is full: the rest waits for the next pass.
            break;
        }
        if (status == STATUS_NDIS_ADAPTER_NOT_READY) {
            locks.Requeue(packet, false);
            continue;
        }
        // The OS hears of the failure with no lock of the pass held.
        locks.Drop();
        if (auto* frame = static_cast<NET_BUFFER_LIST*>(packet->NetBufferList)) FailFrame(frame);
        PlatformIndicateXmitPktToNdis(adapter, packet, kFrameFailed);
        if (status == STATUS_UNSUCCESSFUL) break;
    }
    locks.Drop();
    N6PciTxPassFold(adapter, &tally);
    // A pass cut short (a full ring, a refused frame) leaves descriptors
    // whose doorbell was deferred: the device must still be told of them.
    N6PciTxRingFlushDoorbell(hif, 0);
    N6PciTxRingFlushDoorbell(hif, 1);
    if (lowPower) NdisCommonHifPmSetFwOwn(adapter, 0);
    NdisAcquireSpinLock(&tx->DequeueLock[queueIndex]);
    tx->DequeueBusy[queueIndex] = 0;
    NdisReleaseSpinLock(&tx->DequeueLock[queueIndex]);
}

// ---------------------------------------------------------------- flow control

void WdiTxSendPauseIndication(AdapterContext* adapter, bool pause, uint32_t reason) {
    if (adapter == nullptr || Tx(adapter) == nullptr) return;
    const os::wdi::WdiDataApi& api = adapter->WdiDataApi;
    if (adapter->DataPathReady.load() == 0 || api.TxSendPause == nullptr ||
        api.TxSendRestart == nullptr) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "TX %s (reason %u): no data path",
                 pause ? "pause" : "restart", reason);
        return;
    }
    if (pause) {
        api.TxSendPause(adapter->DataPathHandle, os::wdi::kWdiPortAny, os::wdi::kWdiPeerAny, 0x1F, 1);
        Tx(adapter)->TxPauseState.store(static_cast<uint8_t>(reason));
    } else {
        Tx(adapter)->TxPauseState.store(TX_PAUSE_NONE);
        api.TxSendRestart(adapter->DataPathHandle, os::wdi::kWdiPortAny, os::wdi::kWdiPeerAny, 0x1F,
                          1);
    }
}

uint32_t XmitOriBaTimeoutHook() { return 0; }

void XmitKickPortSendThread(PortContext* port) {
    if (port == nullptr || port->Adapter == nullptr) return;
    if ((port->Adapter->AdapterFlags.load() & (kNoDrainFlags | 0x100)) != 0) return;
    // A scan or an off-channel phase is over: the device port's discovery
    // is idle again.
    P2pRestoreStateAfterScan(port->Adapter, port);
    KeSetEvent(&port->SendThread.WorkEvent);
}

uint8_t WdiTxPortQueueState(PortContext* port, uint32_t* processQueueCount) {
    uint32_t queued = 0;
    if (port != nullptr && port->Adapter != nullptr && port->Adapter->HifPciContext != nullptr) {
        for (uint32_t q = 0; q < TX_PROCQ_COUNT; ++q) queued += TxProcqStat(port->Adapter, q);
    }
    if (processQueueCount != nullptr) *processQueueCount = queued;
    return port != nullptr && (queued != 0 || AnyParked(port)) ? 1 : 0;
}

uint32_t WdiTxSendPassesRunning(AdapterContext* adapter) {
    if (adapter == nullptr || adapter->TxPathContext == nullptr) return 0;
    return adapter->TxPathContext->SendPassesRunning.load();
}

uint32_t WdiTxPendingFrameCount(AdapterContext* adapter) {
    if (adapter == nullptr || adapter->HifPciContext == nullptr) return 0;
    return TxDoneWaitqTotal(adapter);
}

void TxDoneWaitQTailToTxProcessQHead(AdapterContext* adapter) {
    if (adapter == nullptr || adapter->HifPciContext == nullptr) return;
    // From the tail, so that each port's saved chain keeps the send order.
    while (TxDmaqPacket* packet = TxDoneWaitqDequeueTail(adapter)) {
        auto* frame = static_cast<NET_BUFFER_LIST*>(packet->NetBufferList);
        PortContext* port = packet->Port;
        const bool osFrame = packet->Kind == TX_PKT_KIND_OS_FRAME && frame != nullptr;
        PlatformIndicateXmitPktToNdisNoComplete(adapter, packet);
        if (!osFrame) continue;
        if (TxFramePending(frame) != 0) continue;  // another packet of it still holds it
        if (port == nullptr || frame->Flags == 0 || port->ParkingReady == 0) {
            // A frame that cannot be sent again is completed, never lost.
            frame->Next = nullptr;
            N6PlatformIndicateXmitPktToNdis(adapter, frame, 0, kFrameFailed);
            continue;
        }
        PushSavedFrame(port, frame);
    }
}
