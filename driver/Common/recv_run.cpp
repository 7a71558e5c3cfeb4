/*
 * Collects the QoS data frames of a receive pass in a thread-local run and sends them through
 * block-ack reordering together. RxRunScope installs the run in tRxRun, RxRunDefer fills its
 * parallel arrays, and Play empties them when a frame finds the run full or the port changed, when
 * a flush asks for it, or when the scope closes. While Play holds the reorder lock, the code it
 * calls can find the run through RxRunPlaying and draw records with RxRunTakeRecord. The run has
 * no lock of its own, so it must stay on the thread that opened it.
 */
#include "driver/Common/recv_run.h"

#include <algorithm>

#include "driver/Common/recv_ba.h"
#include "driver/Common/recv_defrag.h"
#include "driver/Common/recv_reorder.h"
#include "driver/platform/ndis6/ndis6common_rx.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI_types.h"
#include "os/kernel/clock.h"

namespace {

RxRun* OpenRun(AdapterContext* adapter) {
    RxRun* run = tRxRun;
    return run != nullptr && run->Adapter == adapter ? run : nullptr;
}

void ReturnRecords(RxRun& run) {
    if (run.RecordNext == run.RecordCount) {
        run.RecordNext = run.RecordCount = 0;
        return;
    }
    RxPathContext* rx = run.Adapter->RxPathContext;
    // Records below RecordNext are already handed out and belong to their frames. With 10 taken
    // and 7 used, records 7 to 9 go back; they are reset before the lock is taken, as they are
    // still the run's own.
    for (uint32_t i = run.RecordNext; i < run.RecordCount; ++i) {
        NblElement* e = run.Records[i];
        e->RxPacket = nullptr;
        e->BatchCount = 0;
        e->Nbl->Next = nullptr;
    }
    NdisAcquireSpinLock(&rx->RxFree.Lock);
    for (uint32_t i = run.RecordNext; i < run.RecordCount; ++i) {
        NdisCommonRxRecordFreeLocked(rx, run.Records[i]);
    }
    NdisReleaseSpinLock(&rx->RxFree.Lock);
    run.RecordNext = run.RecordCount = 0;
}

void Play(RxRun& run) {
    // A flush reached from inside a play must do nothing: it would wait for the reorder lock this
    // thread already holds and never get it.
    if (run.Count == 0 || run.Playing) return;
    AdapterContext* adapter = run.Adapter;
    PortContext* port = run.Port;
    HifPciContext* hif = adapter->HifPciContext;
    const uint32_t count = run.Count;
    bool taken[RX_RUN_FRAMES];
    run.Playing = true;
    NdisAcquireSpinLock(BaReorderLock(port));
    for (uint32_t i = 0; i < count; ++i) {
        // The mark of more frames to come, as the pass set it before this
        // frame: the indication boundaries stay where they were.
        if (run.MorePending[i]) hif->RxIndicatePending.store(1, std::memory_order_relaxed);
        run.PlayRemaining = count - i;
        taken[i] = OspreyQosBADataParse(adapter, port, run.Packets[i], run.Tids[i]);
    }
    // Joined before the reorder lock is let go, so that the next holder of the lock finds this
    // run's frames in the batch ahead of its own.
    Ndis6CommonJoinRunChain(adapter, &run, false);
    NdisReleaseSpinLock(BaReorderLock(port));
    // Playing stays set during the announcements, so a frame that comes back in through them
    // cannot enter this run, whose arrays are still read below.
    for (uint32_t i = 0; i < run.AnnouncementCount; ++i) {
        N6PlatformAnnounceRecvPkt(adapter, run.Announcements[i]);
    }
    run.AnnouncementCount = 0;
    if (RecvMayHavePartialReassembly(adapter)) {
        NdisAcquireSpinLock(&adapter->FragLock);
        const bool partial = RecvAnyPartialReassemblyLocked(adapter);
        for (uint32_t i = 0; i < count && partial; ++i) {
            if (taken[i]) {
                // The mask leaves the three low bits: a Tid of 0x0D ends partial reassemblies
                // under 5.
                RecvEndPartialReassembliesLocked(adapter, port, run.Peers[i]->Addr,
                                                 run.Tids[i] & 0x7);
            }
        }
        NdisReleaseSpinLock(&adapter->FragLock);
    }
    for (uint32_t i = 0; i < count; ++i) {
        // A false result left the packet with the run, so it is freed here; a taken one is no
        // longer the run's to touch.
        if (!taken[i]) RxDmaqFree(adapter, run.Packets[i]);
    }
    ReturnRecords(run);
    run.Count = 0;
    run.PlayRemaining = 0;
    run.Playing = false;
    // The frame the pass is on set its mark before the run played.
    if (run.CurrentMorePending) hif->RxIndicatePending.store(1, std::memory_order_relaxed);
}

}  // namespace

// The pass runs on one thread from start to end (a DPC or the ring's
// thread), as a processor's own context would hold it.
constinit thread_local RxRun* tRxRun = nullptr;

void RxRunPublishTally(AdapterContext* adapter, RxTally tally, uint64_t n) {
    RxPathContext* rx = adapter->RxPathContext;
    switch (tally) {
        case RX_TALLY_RECEIVED: rx->Received.fetch_add(n, std::memory_order_relaxed); break;
        case RX_TALLY_RECEIVED_GOOD:
            rx->ReceivedGood.fetch_add(static_cast<uint32_t>(n), std::memory_order_relaxed);
            break;
        case RX_TALLY_UNICAST_DATA:
            rx->UnicastData.fetch_add(static_cast<uint32_t>(n), std::memory_order_relaxed);
            break;
        case RX_TALLY_DATA_BYTES:
            rx->DataBytes.fetch_add(static_cast<uint32_t>(n), std::memory_order_relaxed);
            break;
        case RX_TALLY_HANDED_OVER:
            rx->FramesHandedOver.fetch_add(n, std::memory_order_relaxed);
            break;
        case RX_TALLY_AP_PACKETS: adapter->ApRxPackets.fetch_add(n, std::memory_order_relaxed); break;
        case RX_TALLY_AP_BYTES: adapter->ApRxBytes.fetch_add(n, std::memory_order_relaxed); break;
        case RX_TALLY_AP_GOOD: adapter->ApRxGood.fetch_add(n, std::memory_order_relaxed); break;
        case RX_TALLY_AP_DATA: adapter->ApRxData.fetch_add(n, std::memory_order_relaxed); break;
        default: break;
    }
}

int64_t RxRunTime(AdapterContext* adapter) {
    RxRun* run = tRxRun;
    if (run == nullptr || run->Adapter != adapter) return os::Clock::SystemTime();
    if (run->Now == 0) run->Now = os::Clock::SystemTime();
    return run->Now;
}

RxRunScope::RxRunScope(AdapterContext* adapter) : outer_(tRxRun) {
    run_.Adapter = adapter;
    tRxRun = &run_;
}

RxRunScope::~RxRunScope() {
    run_.CurrentMorePending = false;
    Play(run_);
    // Follows Play, which still has to find the run through tRxRun; the tallies go out last, as
    // played frames may add to them.
    tRxRun = outer_;
    for (uint32_t t = 0; t < RX_TALLY_COUNT; ++t) {
        if (run_.Tallies[t] != 0) {
            RxRunPublishTally(run_.Adapter, static_cast<RxTally>(t), run_.Tallies[t]);
        }
    }
}

bool RxRunDefer(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet, uint8_t tid,
                MacTableEntry* peer) {
    RxRun* run = OpenRun(adapter);
    if (run == nullptr || run->Playing || port == nullptr || peer == nullptr) return false;
    // A 65th frame finds Count at 64, plays the run and then takes slot 0, so the index stays
    // inside the arrays.
    if (run->Count != 0 && (run->Port != port || run->Count == RX_RUN_FRAMES)) Play(*run);
    const uint32_t i = run->Count++;
    run->Port = port;
    run->Packets[i] = packet;
    run->Tids[i] = tid;
    run->Peers[i] = peer;
    run->MorePending[i] = run->CurrentMorePending;
    return true;
}

void RxRunFlush(AdapterContext* adapter) {
    RxRun* run = OpenRun(adapter);
    if (run != nullptr) Play(*run);
}

RxRun* RxRunPlaying(AdapterContext* adapter, const PortContext* port) {
    RxRun* run = OpenRun(adapter);
    return run != nullptr && run->Playing && run->Port == port ? run : nullptr;
}

NblElement* RxRunTakeRecord(RxRun* run) {
    if (run->RecordNext == run->RecordCount) {
        run->RecordNext = run->RecordCount = 0;
        // On the first of 5 frames this asks for 5 records. A frame that releases queued ones can
        // use several, so the stash may run dry early; the refill is then sized by the frames
        // left, down to 1 on the last.
        const uint32_t want = std::clamp<uint32_t>(run->PlayRemaining, 1, RX_RUN_FRAMES);
        run->RecordCount = NdisCommonRxRecordTakeRun(run->Adapter, run->Records, want);
        if (run->RecordCount == 0) return nullptr;
        // Each record's list, buffer and descriptor live apart and went cold
        // since their last frame: fetched now together, not one after
        // another as each frame is wrapped.
        for (uint32_t i = 0; i < run->RecordCount; ++i) {
            const NblElement* e = run->Records[i];
            __builtin_prefetch(e->Nbl, 1);
            __builtin_prefetch(e->NetBuffer, 1);
            __builtin_prefetch(e->Mdl, 1);
        }
    }
    return run->Records[run->RecordNext++];
}
