/*
 * Puts received data frames back into sequence order for each peer and TID, then passes them
 * through the replay check to the OS. LastIndicatedSeq is the pivot: arriving frames, block-ack
 * requests and the age-out timer all compare against it and move it forward as frames leave. An
 * agreement's position in BaRecEntries is also the index of its timer, its armed mark and its busy
 * mark, so positions from BA_REORDER_QUEUES up have none of these. That state is shared by the
 * three paths and changes only with the port's reorder lock held.
 */
#include "driver/Common/recv_reorder.h"

#include <cstring>

#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/mlme/mlmesync_mactab_rx.h"
#include "driver/Common/recv_ba.h"
#include "driver/Common/recv_data.h"
#include "driver/Common/recv_security.h"
#include "driver/hal/common/hal_rx.h"
#include "driver/platform/ndis6/ndis6common_rx.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/ndiscommon.h"

namespace {

constexpr uint32_t kWlanIndexByte = 4;
constexpr uint8_t kNoWlanIndex = 255;
constexpr uint32_t kBarLength = 20;
constexpr uint32_t kPortTypeGo = 4;
// An A-MSDU part with any other value is a first or middle part, with more parts of the same
// sequence number to follow.
constexpr uint8_t kPartWhole = 0;
constexpr uint8_t kPartLast = 1;
constexpr uint32_t kAmsduDelivering = 1;
constexpr uint32_t kAmsduLastSeen = 2;

// Adding 4096 before the second remainder brings negative input into range: -1 becomes 4095, and
// 4096 becomes 0. The stored value 0xFFFF followed by Next also gives 0.
uint16_t Mod(int32_t v) { return static_cast<uint16_t>(((v % 4096) + 4096) % 4096); }
uint16_t Next(uint16_t seq) { return Mod(static_cast<int32_t>(seq) + 1); }
// seq - 1 as the agreement stores it: 0xFFFF before 0, so that the next
// in-order number is 0.
uint16_t Prev16(uint16_t seq) { return static_cast<uint16_t>(seq - 1); }

uint8_t WlanIndexOf(const RxDmaqPacket* packet) {
    return packet->RxDescriptor == nullptr ? kNoWlanIndex : packet->RxDescriptor[kWlanIndexByte];
}

uint32_t SlotOf(const PortContext* port, const BaRecEntry* agreement) {
    return static_cast<uint32_t>(agreement - port->BaRecEntries);
}

// Also leaves the chosen period in AgeoutPeriodMs. The group-owner value applies only when the
// hotspot option is set and the port is a group owner.
uint32_t AgeoutPeriod(AdapterContext* adapter, const PortContext* port) {
    uint32_t ms = adapter->Registry.Ageout;
    if (adapter->Registry.HotspotMCCTputOptimization != 0 && port->PortType == kPortTypeGo) {
        ms = adapter->Registry.GOAgeout;
    }
    adapter->AgeoutPeriodMs = ms;
    return ms;
}

bool QueueEmpty(AdapterContext* adapter, const BaRecEntry* agreement) {
    return RxReorderqStat(adapter, agreement->ReorderQueue) == 0;
}

// AgeoutReference records where the sequence stood when the wait began; the timer callback
// releases frames only if LastIndicatedSeq has not moved since.
void ArmTimer(AdapterContext* adapter, PortContext* port, BaRecEntry* agreement) {
    const uint32_t slot = SlotOf(port, agreement);
    if (slot >= BA_REORDER_QUEUES) return;
    port->ReorderTimerContext[slot] = slot;
    port->ReorderTimerArmed[slot] = 1;
    agreement->AgeoutReference = agreement->LastIndicatedSeq;
    PlatformArmTimer(port, &port->RxReorderAgeoutTimers[slot], AgeoutPeriod(adapter, port));
}

// Clearing the armed mark matters as well as the cancel: a callback that is already waiting for
// the reorder lock finds the mark at 0 and releases nothing.
void DisarmTimer(PortContext* port, BaRecEntry* agreement) {
    const uint32_t slot = SlotOf(port, agreement);
    if (slot >= BA_REORDER_QUEUES) return;
    if (port->ReorderTimerArmed[slot] != 0) {
        PlatformCancelTimer(&port->RxReorderAgeoutTimers[slot], nullptr);
    }
    port->ReorderTimerArmed[slot] = 0;
    agreement->AgeoutReference = BA_SEQ_NONE;
}

// After in-order progress: a timer armed for an older gap goes; one is armed
// again while frames still wait.
void ReevaluateTimer(AdapterContext* adapter, PortContext* port, BaRecEntry* agreement) {
    const uint32_t slot = SlotOf(port, agreement);
    if (slot >= BA_REORDER_QUEUES) return;
    // If the sequence has not moved since arming, the running timer is kept, so further arrivals
    // do not lengthen the wait for the same gap.
    if (port->ReorderTimerArmed[slot] != 0 &&
        agreement->LastIndicatedSeq != agreement->AgeoutReference) {
        DisarmTimer(port, agreement);
    }
    if (port->ReorderTimerArmed[slot] == 0 && !QueueEmpty(adapter, agreement)) {
        ArmTimer(adapter, port, agreement);
    }
}

// Old in plain 12-bit differences, as the out-of-window rules judge it.
bool IsOld(uint16_t seq, uint16_t last) {
    // With last 100, seq 50 is old (50 behind). With last 10, seq 4000 is old too, as a number
    // from before the wrap. With last 1000, seq 500 is not old, because it is 500 behind and the
    // limit is 128.
    return (seq < last && last - seq < 128) || (seq > last && seq - last > 2048);
}

bool InWindow(uint16_t seq, uint16_t last, uint16_t end) {
    // Both ends are included, and the last two cases cover a window that wraps. With last 4090 and
    // a window of 64, end is 58: 4095 and 10 are inside, 100 is not.
    return (last <= seq && seq <= end) || (end < last && last <= seq) ||
           (seq <= end && end < last);
}

MacTableEntry* PeerOf(PortContext* port, uint8_t wlanIndex) {
    if (wlanIndex >= MAX_LEN_OF_MAC_TABLE) return nullptr;
    return MlmeSyncMacTabMatchedWlanIdx(port, wlanIndex);
}

// Everything queued, in order (the reorder lock is held).
void IndicateAll(AdapterContext* adapter, PortContext* port, uint8_t tid, BaRecEntry* agreement) {
    // Gaps are skipped, so LastIndicatedSeq ends at the number of the last frame taken out and
    // frames missing before it are given up.
    while (RxDmaqPacket* p =
               RxReorderqDequeue(adapter, agreement->ReorderQueue, RX_REORDERQ_HEAD, false)) {
        agreement->LastIndicatedSeq = RxPacketSeq(p);
        RxReorderIndicate(adapter, port, p, tid);
    }
}

}  // namespace

// With a 4000 and b 10 the second test gives true, since b has wrapped. With a 10 and b 4000 the
// first gives false. Numbers exactly 2048 apart are before each other in neither direction.
bool IsSeqBefore(uint16_t a, uint16_t b) {
    if (b >= a + 2048) return false;
    if (b + 2048 < a) return true;
    return a < b;
}

// Takes ownership of the packet whatever the outcome. Callers read the sequence number and A-MSDU
// part before calling, since the packet may be gone afterwards.
void RxReorderIndicate(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                       uint8_t tid) {
    const uint64_t pn = RxdPacketNumber(packet);
    if (!OspreyRecvCheckRxPktPnAllowed(adapter, port, packet, pn, tid)) {
        adapter->RxReplayDrops.fetch_add(1, std::memory_order_relaxed);
        RxDmaqFree(adapter, packet);
        return;
    }
    NdisCommonReportEthFrameToLLC(adapter, port, packet, tid, false, false);
}

// Returns whether anything left the queue; the block-ack request path re-examines its timer and
// continues from the window start only in that case.
bool OspreyReorderqIndToEndSeq(AdapterContext* adapter, PortContext* port, uint8_t tid,
                               BaRecEntry* agreement, uint16_t endSeq) {
    bool any = false;
    while (RxDmaqPacket* p = RxReorderqDequeue(adapter, agreement->ReorderQueue, endSeq, false)) {
        agreement->LastIndicatedSeq = RxPacketSeq(p);
        RxReorderIndicate(adapter, port, p, tid);
        any = true;
    }
    return any;
}

// The rest of an A-MSDU whose first part was just indicated: its parts
// share the sequence number and leave together, up to the last part.
void OspreyReorderqAmsduProc(AdapterContext* adapter, PortContext* port, uint8_t tid,
                             BaRecEntry* agreement, uint16_t seq, uint8_t part) {
    while (part != kPartWhole && part != kPartLast) {
        RxDmaqPacket* more = RxReorderqDequeue(adapter, agreement->ReorderQueue, seq, true);
        // A part that has not arrived yet ends the run; when it comes, it carries the number last
        // indicated and is handled by the matching branch of OspreyQosBADataParse.
        if (more == nullptr) return;
        part = RxPacketAmsduPart(more);
        RxReorderIndicate(adapter, port, more, tid);
    }
}

// Hands on consecutive numbers until one is missing. With 101, 102 and 104 queued and a start of
// 101, it releases 101 and 102, leaves LastIndicatedSeq at 102 and keeps 104 waiting. The guard
// bounds the loop to one pass over the sequence space.
void OspreyReorderqProc(AdapterContext* adapter, PortContext* port, uint8_t tid,
                        BaRecEntry* agreement, uint16_t startSeq) {
    uint16_t n = startSeq;
    for (uint32_t guard = 0; guard < BA_SEQ_MOD; ++guard) {
        RxDmaqPacket* p = RxReorderqDequeue(adapter, agreement->ReorderQueue, n, true);
        if (p == nullptr) return;
        agreement->LastIndicatedSeq = n;
        const uint8_t part = RxPacketAmsduPart(p);
        RxReorderIndicate(adapter, port, p, tid);
        OspreyReorderqAmsduProc(adapter, port, tid, agreement, n, part);
        n = Next(n);
    }
}

void Varna3xReorderqProc(AdapterContext* adapter, PortContext* port, uint8_t tid,
                         BaRecEntry* agreement, uint16_t startSeq) {
    OspreyReorderqProc(adapter, port, tid, agreement, startSeq);
}

void RxReorderqToSys(AdapterContext* adapter, PortContext* port, uint8_t tid,
                     BaRecEntry* agreement) {
    const uint32_t slot = SlotOf(port, agreement);
    // A queue already being emptied is left to whoever set the busy mark.
    if (slot >= BA_REORDER_QUEUES || port->ReorderQueueBusy[slot] != 0) return;
    port->ReorderQueueBusy[slot] = 1;
    IndicateAll(adapter, port, tid, agreement);
    DisarmTimer(port, agreement);
    port->ReorderQueueBusy[slot] = 0;
}

bool OspreyQosBADataParse(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                          uint8_t tid) {
    if (adapter == nullptr || port == nullptr || packet == nullptr) return false;
    const uint8_t wlanIndex = WlanIndexOf(packet);
    MacTableEntry* peer =
        wlanIndex < MAX_LEN_OF_MAC_TABLE ? RxPacketPeer(port, packet, wlanIndex) : nullptr;
    if (peer == nullptr || tid >= BA_TID_COUNT) return false;
    peer->Ba.InactivityCount = 0;
    // Entry 0 stands for no agreement. An entry whose WlanIndex belongs to another peer is treated
    // the same way, so this peer's frames do not touch that agreement's numbers.
    BaRecEntry* agreement = BaRecOf(port, peer, tid);
    const uint16_t seq = RxPacketSeq(packet);
    const uint8_t part = RxPacketAmsduPart(packet);
    RxTidSeqTracker& tracker = peer->Ba.Tracker[tid];

    // Frames of a TID without an agreement pass; the tracker follows them.
    if (agreement == &port->BaRecEntries[0] || agreement->WlanIndex != peer->WlanIndex) {
        if (seq == Next(tracker.Contiguous)) tracker.Contiguous = seq;
        if (seq >= tracker.Highest) tracker.Highest = seq;
        RxReorderIndicate(adapter, port, packet, tid);
        return true;
    }
    // Frames in flight before the agreement pass until the tracker is
    // synchronised.
    uint16_t last = agreement->LastIndicatedSeq;
    // Setting the last number to one before this frame makes the frame take the in-order branch
    // below: seq 100 stores 99, and seq 0 stores 0xFFFF, whose successor is 0.
    if (tracker.StartClean != 0) {
        tracker.StartClean = 0;
        tracker.Synchronised = 1;
        agreement->LastIndicatedSeq = Prev16(seq);
    } else if (tracker.Synchronised == 0) {
        const uint16_t end = Mod(static_cast<int32_t>(last) + agreement->WindowSize);
        if (seq != last && seq < end && seq != tracker.Highest &&
            tracker.Contiguous != tracker.Highest) {
            // With Contiguous 10 and Highest 13, frame 11 moves Contiguous to 11 and passes. Frame
            // 14 then raises both to 14, they meet, and normal ordering starts from 14.
            if (seq >= Next(tracker.Contiguous)) tracker.Contiguous = seq;
            if (seq > tracker.Highest) tracker.Highest = seq;
            if (tracker.Contiguous == tracker.Highest) {
                // The frame handed on here is the in-order point: a copy of
                // it is a repeat and its successor is in order.
                tracker.Synchronised = 1;
                agreement->LastIndicatedSeq = seq;
                agreement->AmsduPartCount = 1;
                agreement->AmsduState = kAmsduDelivering;
            }
            RxReorderIndicate(adapter, port, packet, tid);
            return true;
        }
    }
    tracker.Highest = seq;
    if (agreement->Valid == 0 || agreement->ReorderQueue >= BA_REORDER_QUEUES) {
        // No agreement any more, or one without a queue of its own: frames
        // pass as they come, an immediate repeat excepted.
        if (agreement->Valid != 0 && seq == agreement->LastIndicatedSeq && part == kPartWhole) {
            // Only a whole frame counts as a repeat here, because the parts of one A-MSDU
            // legitimately share a number.
            adapter->RxRepeatDrops.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        agreement->LastIndicatedSeq = seq;
        RxReorderIndicate(adapter, port, packet, tid);
        return true;
    }
    // Read again, since the start-clean step above may have changed it.
    last = agreement->LastIndicatedSeq;
    const uint16_t end = Mod(static_cast<int32_t>(last) + agreement->WindowSize);
    // In order.
    if (seq == Next(last)) {
        agreement->LastIndicatedSeq = seq;
        agreement->AmsduPartCount = 1;
        agreement->AmsduState = kAmsduDelivering;
        RxReorderIndicate(adapter, port, packet, tid);
        // After a first part the queue stays closed: the remaining parts must leave before the
        // next number, so the drain waits for the last part in the branch below.
        if (part == kPartWhole && !QueueEmpty(adapter, agreement)) {
            OspreyReorderqProc(adapter, port, tid, agreement, Next(seq));
        }
        ReevaluateTimer(adapter, port, agreement);
        return true;
    }
    // The number just indicated: a repeat, or a further A-MSDU part.
    if (seq == last) {
        // Once the last part has been seen, the number is complete and another frame carrying it
        // is a repeat. Before that, a non-whole frame is taken as a further part.
        if (part == kPartWhole || agreement->AmsduState == kAmsduLastSeen) {
            adapter->RxRepeatDrops.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        if (part == kPartLast) agreement->AmsduState = kAmsduLastSeen;
        agreement->AmsduPartCount++;
        RxReorderIndicate(adapter, port, packet, tid);
        if (part == kPartLast && !QueueEmpty(adapter, agreement)) {
            OspreyReorderqProc(adapter, port, tid, agreement, Next(seq));
            ReevaluateTimer(adapter, port, agreement);
        }
        return true;
    }
    // Inside the window: it waits.
    if (InWindow(seq, last, end)) {
        // A refused packet was not queued and still belongs to the caller, hence false.
        if (!RxReorderqEnqueue(adapter, packet, agreement)) {
            adapter->RxReorderRefused.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        const uint32_t slot = SlotOf(port, agreement);
        // The first waiting frame starts the timer; later ones join the wait already running.
        if (slot < BA_REORDER_QUEUES && port->ReorderTimerArmed[slot] == 0) {
            ArmTimer(adapter, port, agreement);
        }
        return true;
    }
    // Outside the window.
    const bool old = IsOld(seq, last);
    if (port->PortSubState != 0 && old) return false;
    const bool multiChannel =
        adapter->TxPathContext != nullptr && adapter->TxPathContext->MultiChannel.load() != 0;
    if (!multiChannel) {
        // The distance is taken forward around the circle. With last 100, seq 400 is 300 ahead and
        // moves the window, seq 1200 is 1100 ahead and is dropped, and seq 50 comes out as 4046
        // and is dropped too.
        if (Mod(static_cast<int32_t>(seq) - static_cast<int32_t>(last)) > 1024) return false;
    } else if (old) {
        return false;
    }
    // The waiting frames leave before this one, and the new position is stored afterwards because
    // emptying the queue writes LastIndicatedSeq itself.
    RxReorderqToSys(adapter, port, tid, agreement);
    agreement->LastIndicatedSeq = seq;
    agreement->AmsduPartCount = 1;
    agreement->AmsduState = kAmsduDelivering;
    RxReorderIndicate(adapter, port, packet, tid);
    return true;
}

bool Varna3xQosBADataParse(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                           uint8_t tid) {
    return OspreyQosBADataParse(adapter, port, packet, tid);
}

bool CntlEnqueueForRecv(AdapterContext* adapter, PortContext* port, uint8_t wlanIndex,
                        uint32_t length, const uint8_t* header) {
    if (adapter == nullptr || port == nullptr || header == nullptr) return false;
    if (AdapterStopping(adapter) || length != kBarLength) return false;
    MacTableEntry* peer = nullptr;
    if (wlanIndex == kNoWlanIndex) {
        // Offset 10 is the transmitter address of the request.
        peer = MlmeSyncMacTabMatchedBssid(port, header + 10);
    } else {
        peer = PeerOf(port, wlanIndex);
    }
    if (peer == nullptr || peer->WlanIndex >= MAX_LEN_OF_MAC_TABLE) return false;
    const uint16_t control = static_cast<uint16_t>(header[16] | (header[17] << 8));
    if ((control & 0x8000) != 0) return false;
    // The start number sits in the upper 12 bits: bytes 0x40 0x06 read as 0x0640 and give 100. Bit
    // 15 of the control field was refused above, so the TID's three bits are the whole field.
    const uint16_t ssn = static_cast<uint16_t>((header[18] | (header[19] << 8)) >> 4);
    const uint8_t tid = (control >> 12) & 0x7;
    RxBatchHold hold(adapter);
    NdisAcquireSpinLock(BaReorderLock(port));
    // This only counts; the request is carried out in both cases.
    if (ssn == peer->Ba.LastBarSsn && (control & 0x0FF8) != 0 && (control & 0x4) == 0) {
        peer->Ba.IrregularBarCount++;
    } else {
        peer->Ba.LastBarSsn = ssn;
    }
    // The request names the first number still wanted, so everything before it is released or
    // given up. A start of 0 wraps to 4095.
    const uint16_t end = ssn == 0 ? 4095 : static_cast<uint16_t>(ssn - 1);
    BaRecEntry* agreement = BaRecOf(port, peer, tid);
    if (agreement->Valid != 0 && agreement->WlanIndex == peer->WlanIndex &&
        agreement->ReorderQueue < BA_REORDER_QUEUES) {
        const uint32_t slot = SlotOf(port, agreement);
        if (OspreyReorderqIndToEndSeq(adapter, port, tid, agreement, end)) {
            if (port->ReorderTimerArmed[slot] != 0 &&
                agreement->LastIndicatedSeq != agreement->AgeoutReference) {
                DisarmTimer(port, agreement);
            }
            if (!QueueEmpty(adapter, agreement)) {
                // With last 100, frames 102, 105 and 106 queued and a start of 105, the step above
                // releases 102. This one continues with 105 and 106, which leaves nothing for the
                // window move below.
                OspreyReorderqProc(adapter, port, tid, agreement, Next(end));
            }
            if (!QueueEmpty(adapter, agreement) && port->ReorderTimerArmed[slot] == 0) {
                ArmTimer(adapter, port, agreement);
            }
        }
        const uint16_t last = agreement->LastIndicatedSeq;
        // The flag covers a fresh agreement whose last number is 4095. For an end of 3000,
        // IsSeqBefore(4095, 3000) is false, yet the window must still move. The first move clears
        // the flag.
        if ((agreement->StartAtZero != 0 && last == 4095) || IsSeqBefore(last, end)) {
            agreement->LastIndicatedSeq = end;
            agreement->StartAtZero = 0;
            // What waited behind the moved window may now be in order.
            if (!QueueEmpty(adapter, agreement)) {
                OspreyReorderqProc(adapter, port, tid, agreement, Next(end));
                ReevaluateTimer(adapter, port, agreement);
            }
        } else {
            DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "BAR SSN %u behind %u", ssn, last);
        }
    }
    NdisReleaseSpinLock(BaReorderLock(port));
    // What the request released goes to the OS now.
    Ndis6CommonFlushPortBatch(adapter, port->PortNumber);
    return true;
}

void RxReorderPacketAgeoutTimerCallback(void*, PortContext* port, PlatformTimer* timer, void*) {
    if (port == nullptr || port->Adapter == nullptr || timer == nullptr) return;
    AdapterContext* adapter = port->Adapter;
    // The timer's position in the port's array tells which agreement it serves.
    const auto index = static_cast<size_t>(timer - port->RxReorderAgeoutTimers);
    if (index >= BA_REORDER_QUEUES) return;
    // The released frames find their peers as a receive pass does: a removal
    // waits for the callback before the entry is reset.
    MacTabRxSection peers(adapter);
    RxBatchHold hold(adapter);
    NdisAcquireSpinLock(BaReorderLock(port));
    const uint32_t slot = port->ReorderTimerContext[index];
    // The armed mark is cleared even when nothing is released, so the next frame that has to wait
    // can start the timer again.
    if (slot >= BA_TABLE_SLOTS || port->ReorderQueueBusy[index] != 0) {
        port->ReorderTimerArmed[index] = 0;
        NdisReleaseSpinLock(BaReorderLock(port));
        return;
    }
    port->ReorderQueueBusy[index] = 1;
    BaRecEntry* agreement = &port->BaRecEntries[slot];
    // Frames are released only if the sequence has stood still since arming. If it was armed at
    // 100 and 101 has been handed on since, that gap closed and the queue is left alone.
    if (agreement->Valid != 0 && agreement->ReorderQueue < BA_REORDER_QUEUES &&
        !QueueEmpty(adapter, agreement) && port->ReorderTimerArmed[index] != 0 &&
        agreement->LastIndicatedSeq == agreement->AgeoutReference) {
        IndicateAll(adapter, port, agreement->Tid, agreement);
    }
    port->ReorderTimerArmed[index] = 0;
    agreement->AgeoutReference = BA_SEQ_NONE;
    port->ReorderQueueBusy[index] = 0;
    NdisReleaseSpinLock(BaReorderLock(port));
    // Released frames join the port's batch behind anything collected
    // before them, and go to the OS at once.
    Ndis6CommonFlushPortBatch(adapter, port->PortNumber);
}

void UpdateLastIndSeqForDroppedFrame(AdapterContext* adapter, PortContext* port,
                                     RxDmaqPacket* packet, uint8_t tid) {
    if (adapter == nullptr || port == nullptr || packet == nullptr) return;
    const uint8_t wlanIndex = WlanIndexOf(packet);
    if (wlanIndex == kNoWlanIndex || tid >= BA_TID_COUNT) return;
    MacTableEntry* peer = PeerOf(port, wlanIndex);
    if (peer == nullptr) return;
    // The caller holds the port's reorder lock.
    BaRecEntry* agreement = BaRecOf(port, peer, tid);
    if (agreement->Valid == 0 || agreement->WlanIndex != peer->WlanIndex) return;
    const uint16_t seq = RxPacketSeq(packet);
    // Without this step the dropped number would look like a gap and later frames would wait for
    // the timer. With last 100 and 101 dropped, 102 is then in order. Nothing is drained here; a
    // drop further ahead changes nothing.
    if (seq == Next(agreement->LastIndicatedSeq)) agreement->LastIndicatedSeq = seq;
}
