/*
 * Sets up, ends and retries block-ack agreements for the peers of a port. A firmware event names
 * its peer by station record; a receive agreement going up passes through BATableInsertEntry to
 * claim a table slot and a reorder queue, and one going down passes through BATableTearRECEntry,
 * which posts a DELBA and drains that queue. Peer and table point at each other, the peer by slot
 * number per TID and the entry by WLAN index, so an insert or delete has to change both sides
 * together, and slot number 0 means no agreement. On the originator side ORIBATimerTimeout walks
 * the records, repeats ADDBA requests and gives up after a limit.
 */
#include "driver/Common/recv_ba.h"

#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/mlme/mlmesync_mactab_rx.h"
#include "driver/Common/recv.h"
#include "driver/Common/recv_reorder.h"
#include "driver/platform/ndis6/ndis6common_rx.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"

namespace {

// Event spans start at the 12-byte header, so payload byte 0 is event byte 12.
constexpr size_t kPayload = sizeof(LegacyEventHeader);
constexpr uint16_t kDevice3A46 = 0x3A46;
constexpr uint32_t kRegTxBaFix = 0x82061000;
constexpr uint32_t kRegTxBaFixBits = 0x8206100C;
constexpr uint32_t kRegRxBaFix = 0x820F7000;
// Values compared with the port's unicast cipher when a request is to be reopened; 1, 5 and 0x101
// all take the WEP branch there.
constexpr uint32_t kCipherNone = 0;
constexpr uint32_t kCipherWep40 = 1;
constexpr uint32_t kCipherTkip = 2;
constexpr uint32_t kCipherCcmp = 4;
constexpr uint32_t kCipherWep104 = 5;
constexpr uint32_t kCipherWep = 0x101;
// Lets a reopen go ahead whatever cipher the port uses, if the none and CCMP case has not already
// taken it.
constexpr uint32_t kPeerFlagReopenAnyCipher = 1u << 13;
constexpr uint32_t kPeerFlagWepNoBa = 1u << 3;

// The range test comes before the lookup because indexes also arrive from table entries and
// callers unchecked. Callers must handle null, which covers both an index out of range and a peer
// that is not found.
MacTableEntry* Peer(PortContext* port, uint8_t wlanIndex) {
    if (wlanIndex >= MAX_LEN_OF_MAC_TABLE) return nullptr;
    return MlmeSyncMacTabMatchedWlanIdx(port, wlanIndex);
}

// The defaults put Contiguous and Highest both at 4095, the number before 0, so the TID counts
// again as having no gap.
void ResetTracker(RxTidSeqTracker* t) { *t = RxTidSeqTracker{}; }

// The first reorder queue nobody holds; BA_NO_QUEUE when all 64 are taken.
uint8_t ClaimReorderQueue(AdapterContext* adapter, PortContext* port, uint32_t slot) {
    // Stays at this value if the scan finds nothing, which the caller reads as an agreement
    // without reordering.
    uint8_t claimed = BA_NO_QUEUE;
    // The scan and the claim share one hold of the adapter-wide lock; otherwise two ports could
    // both see the same slot free and take it.
    NdisAcquireSpinLock(&adapter->ReorderSlotLock);
    for (uint32_t i = 0; i < BA_REORDER_QUEUES; ++i) {
        auto& s = adapter->ReorderQueueSlotTable[i];
        if (s.InUse != 0) continue;
        s.InUse = 1;
        s.Owner = slot;
        s.OwnerPort = port->PortNumber;
        claimed = static_cast<uint8_t>(i);
        break;
    }
    NdisReleaseSpinLock(&adapter->ReorderSlotLock);
    return claimed;
}

void ReleaseReorderQueue(AdapterContext* adapter, uint8_t queue) {
    // BA_NO_QUEUE is 255 and so ends here, which lets the tear-down call this for an agreement
    // that never got a queue.
    if (queue >= BA_REORDER_QUEUES) return;
    NdisAcquireSpinLock(&adapter->ReorderSlotLock);
    adapter->ReorderQueueSlotTable[queue] = {};
    NdisReleaseSpinLock(&adapter->ReorderSlotLock);
}

// Queues a DELBA for the action state machine. The initiator is 0 when the recipient side ends the
// agreement and 1 when the originator side does.
void PostDelBa(AdapterContext* adapter, PortContext* port, const MacTableEntry* peer, uint8_t tid,
               uint8_t initiator) {
    MlmeDelBaMsg msg{};
    msg.WlanIndex = peer->WlanIndex;
    std::memcpy(msg.PeerAddr, peer->Addr, 6);
    msg.Tid = tid;
    msg.Initiator = initiator;
    // Originator tear-down of a single TID can pass 8 to 15; those send 0 instead of indexing
    // TxSeq.
    msg.TxSeq = tid < 8 ? peer->TxSeq[tid] : 0;
    MlmeEnqueue(adapter, port, ACTION_STATE_MACHINE, MLME_MSG_DELBA, sizeof(msg), 0, &msg);
}

// Queues an ADDBA request for the action state machine. The Timeout field is not filled and stays
// 0 from the initialiser, and the buffer size is the peer's own setting, not the one in the
// originator record.
void PostAddBa(AdapterContext* adapter, PortContext* port, const MacTableEntry* peer, uint8_t tid,
               uint8_t token) {
    MlmeAddBaMsg msg{};
    msg.WlanIndex = peer->TxWlanIndex;
    std::memcpy(msg.PeerAddr, peer->Addr, 6);
    msg.BufferSize = peer->Ba.BaBufferSize;
    msg.Tid = tid;
    msg.DialogToken = token;
    MlmeEnqueue(adapter, port, ACTION_STATE_MACHINE, MLME_MSG_ADDBA, sizeof(msg), 0, &msg);
}

// Needs the port's reorder lock held by the caller, which covers the slot search as well as the
// fill. The table lock is taken only for the fill.
void InsertRecipient(AdapterContext* adapter, PortContext* port, MacTableEntry* peer,
                     uint16_t timeout, uint16_t lastSeq, uint8_t tid, uint16_t windowSize) {
    RxTidSeqTracker& tracker = peer->Ba.Tracker[tid];
    // Equal marks mean the frames seen before the agreement left no gap. This is noted even when
    // the agreement turns out to exist already.
    if (tracker.Contiguous == tracker.Highest) tracker.StartClean = 1;
    const uint8_t named = peer->Ba.RecSlot[tid];
    // A TID that already names a slot is left as it is: a second event with another window or
    // start number changes nothing until the first agreement is deleted.
    if (named != 0) {
        const BaRecEntry& existing = port->BaRecEntries[named];
        if (existing.Valid != 0) {
            DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "BA: agreement of TID %u kept (slot %u)", tid,
                     named);
        }
        return;
    }
    uint32_t slot = 0;
    // The search starts at 1 because a peer stores 0 for no agreement, so 31 slots can be used.
    for (uint32_t i = 1; i < BA_TABLE_SLOTS; ++i) {
        if (port->BaRecEntries[i].Valid == 0) {
            slot = i;
            break;
        }
    }
    if (slot == 0) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "BA: no free recipient slot for TID %u", tid);
        return;
    }
    // The queue is claimed before the table lock is taken and the slot lock is dropped again
    // inside the call, so the two locks are not nested here. Nothing after this point can fail, so
    // a claimed queue always ends up in an entry.
    const uint8_t queue = ClaimReorderQueue(adapter, port, slot);
    if (queue == BA_NO_QUEUE) {
        // Sharing another agreement's queue would mix two streams; this
        // agreement's frames pass on unordered instead.
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "BA: every reorder queue in use; TID %u unordered",
                 tid);
    }
    NdisAcquireSpinLock(BaTableLock(port));
    peer->Ba.RecSlot[tid] = static_cast<uint8_t>(slot);
    port->BaRecCount++;
    BaRecEntry& e = port->BaRecEntries[slot];
    // Clears what the slot's last agreement left, such as its A-MSDU fields, before the new values
    // go in.
    e = BaRecEntry{};
    e.ReorderQueue = queue;
    e.WindowSize = windowSize;
    e.Adapter = adapter;
    e.Timeout = timeout;
    e.WlanIndex = peer->WlanIndex;
    e.Tid = tid;
    e.Valid = 1;
    // Both marks start at the number just before the first expected frame. With a start number of
    // 100 they hold 99.
    e.LastIndicatedSeq = lastSeq;
    e.AgeoutReference = lastSeq;
    // A last number of 4095 means the agreement starts at sequence number 0, since the numbers
    // wrap at 4096.
    e.StartAtZero = lastSeq == 4095 ? 1 : 0;
    peer->Ba.RecBitmap = static_cast<uint16_t>(peer->Ba.RecBitmap | (1u << tid));
    NdisReleaseSpinLock(BaTableLock(port));
}

// Takes a record for one TID of the peer, either as a pending request or as a note that the TID
// was declined. A TID that already names a record is left alone, whatever that record's state.
void InsertOriginator(AdapterContext* adapter, PortContext* port, MacTableEntry* peer, uint8_t tid,
                      uint16_t bufferSize, uint8_t state) {
    const uint8_t named = peer->Ba.OriSlot[tid];
    if (named != 0) {
        if (port->BaOriEntries[named].State == BA_ORI_PENDING) {
            DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "BA: request of TID %u pending", tid);
        }
        return;
    }
    uint32_t slot = 0;
    for (uint32_t i = 1; i < BA_TABLE_SLOTS; ++i) {
        const uint32_t s = port->BaOriEntries[i].State;
        // A pending request may take over a declined record as well as a free one, so remembered
        // refusals do not block new requests when the table fills. A declined note may use only a
        // free record.
        if (s == BA_ORI_FREE || (state == BA_ORI_PENDING && s == BA_ORI_DECLINED)) {
            slot = i;
            break;
        }
    }
    if (slot == 0) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "BA: no free originator slot for TID %u", tid);
        return;
    }
    NdisAcquireSpinLock(BaTableLock(port));
    BaOriEntry& e = port->BaOriEntries[slot];
    e.State = e.State == BA_ORI_DECLINED ? BA_ORI_PENDING : state;
    e.BufferSize = bufferSize;
    // From 0 the timer sends the first request with token 2, as it adds 2 before each one.
    e.RequestCounter = 0;
    e.Adapter = adapter;
    e.Tid = tid;
    e.WlanIndex = peer->WlanIndex;
    peer->Ba.OriSlot[tid] = static_cast<uint8_t>(slot);
    NdisReleaseSpinLock(BaTableLock(port));
}

// Deletes with the reorder lock held.
void DeleteRecLocked(AdapterContext* adapter, PortContext* port, BaRecEntry* agreement) {
    MacTableEntry* peer = Peer(port, agreement->WlanIndex);
    if (peer == nullptr || agreement->Valid == 0) return;
    const auto slot = static_cast<uint32_t>(agreement - port->BaRecEntries);
    NdisAcquireSpinLock(BaTableLock(port));
    agreement->Valid = 0;
    const uint8_t tid = agreement->Tid % 8;
    // Whatever still waits goes to the OS in sequence order.
    if (agreement->ReorderQueue < BA_REORDER_QUEUES) {
        // Draining comes before the release below. In the other order another agreement could
        // claim the queue and receive this one's leftover frames.
        while (RxDmaqPacket* p =
                   RxReorderqDequeue(adapter, agreement->ReorderQueue, RX_REORDERQ_HEAD, false)) {
            RxReorderIndicate(adapter, port, p, tid);
        }
    }
    // Takes the adapter's slot lock inside the table lock, which is the nesting order the locks
    // require.
    ReleaseReorderQueue(adapter, agreement->ReorderQueue);
    // Timer n serves agreement slot n, not reorder queue n. An armed timer left running would fire
    // for a slot that may by then hold another agreement.
    if (slot < BA_REORDER_QUEUES && port->ReorderTimerArmed[slot] != 0) {
        PlatformCancelTimer(&port->RxReorderAgeoutTimers[slot], nullptr);
        port->ReorderTimerArmed[slot] = 0;
    }
    agreement->ReorderQueue = BA_NO_QUEUE;
    agreement->LastIndicatedSeq = BA_SEQ_NONE;
    agreement->AgeoutReference = BA_SEQ_NONE;
    agreement->WindowSize = 0;
    agreement->RepeatedAmsdu = 0;
    peer->Ba.RecBitmap = static_cast<uint16_t>(peer->Ba.RecBitmap & ~(1u << tid));
    // With the slot number back at 0, a later insert for this TID can make a new agreement.
    peer->Ba.RecSlot[tid] = 0;
    if (port->BaRecCount > 0) port->BaRecCount--;
    // The next agreement on this TID must judge gaps only by frames that arrive from now on.
    ResetTracker(&peer->Ba.Tracker[tid]);
    NdisReleaseSpinLock(BaTableLock(port));
}

}  // namespace

// Does not return null: a TID of 8 or more, or a slot number out of range, yields slot 0, which is
// never valid. Callers test Valid, not the pointer.
BaRecEntry* BaRecOf(PortContext* port, const MacTableEntry* peer, uint8_t tid) {
    const uint8_t slot = tid < BA_TID_COUNT ? peer->Ba.RecSlot[tid] : 0;
    return &port->BaRecEntries[slot < BA_TABLE_SLOTS ? slot : 0];
}

// The common entry for both kinds of agreement. A nonzero recipient picks the receive side and
// ignores originatorState; zero picks the originator side and ignores timeout and lastSeq.
void BATableInsertEntry(AdapterContext* adapter, PortContext* port, uint8_t wlanIndex,
                        uint16_t timeout, uint16_t lastSeq, uint8_t tid, uint16_t bufferSize,
                        uint8_t originatorState, uint8_t recipient) {
    if (adapter == nullptr || port == nullptr) return;
    if (wlanIndex >= MAX_LEN_OF_MAC_TABLE) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "BATableInsertEntry: WLAN index %u", wlanIndex);
        return;
    }
    if (BaMode(port) == BA_MODE_OFF) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "BATableInsertEntry: block ack off");
        return;
    }
    MacTableEntry* peer = Peer(port, wlanIndex);
    if (peer == nullptr) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "BATableInsertEntry: no peer %u", wlanIndex);
        return;
    }
    // The tracker and the recipient slots have eight TIDs; the originator
    // side has sixteen.
    if (recipient != 0) {
        if (tid >= BA_TID_COUNT) {
            DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "BATableInsertEntry: TID %u refused", tid);
            return;
        }
        // The reorder lock is taken before the table lock that InsertRecipient needs. The
        // originator path below skips it, as it touches no reorder queue.
        NdisAcquireSpinLock(BaReorderLock(port));
        // The modulo keeps the number within 12 bits; BA_SEQ_NONE, 65535, becomes 4095, the number
        // before 0.
        InsertRecipient(adapter, port, peer, timeout, lastSeq % BA_SEQ_MOD, tid, bufferSize);
        NdisReleaseSpinLock(BaReorderLock(port));
        return;
    }
    if (tid >= BA_PEER_TID_SLOTS) return;
    InsertOriginator(adapter, port, peer, tid, bufferSize, originatorState);
}

// Takes the reorder lock itself, so a caller must not hold it already: NDIS spin locks cannot be
// taken twice by one holder.
void BATableDeleteRECEntry(AdapterContext* adapter, PortContext* port, BaRecEntry* agreement) {
    if (adapter == nullptr || port == nullptr || agreement == nullptr) return;
    // The frames the tear-down releases find their peers as a receive pass
    // does: a removal waits for them before the entry is reset.
    MacTabRxSection peers(adapter);
    // What the tear-down hands on reaches the OS once the lock is free.
    RxBatchHold hold(adapter);
    // The lock is released by hand before the function ends. The two guards then end in reverse
    // order, so the batched frames go out first, while the peer section still stands.
    NdisAcquireSpinLock(BaReorderLock(port));
    DeleteRecLocked(adapter, port, agreement);
    NdisReleaseSpinLock(BaReorderLock(port));
}

void BATableDeletePortRECEntries(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    // Slot 0 names no agreement.
    for (uint32_t i = 1; i < BA_TABLE_SLOTS; ++i) {
        BATableDeleteRECEntry(adapter, port, &port->BaRecEntries[i]);
    }
}

// Frees an originator record and clears the peer's view of it. When the peer can no longer be
// found, the record stays as it is.
void BATableDeleteORIEntry(AdapterContext* adapter, PortContext* port, BaOriEntry* record) {
    if (adapter == nullptr || port == nullptr || record == nullptr) return;
    MacTableEntry* peer = Peer(port, record->WlanIndex);
    if (peer == nullptr) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "BATableDeleteORIEntry: no peer");
        return;
    }
    NdisAcquireSpinLock(BaTableLock(port));
    // Keeps the index inside the peer's 16 originator slots.
    const uint8_t tid = record->Tid % BA_PEER_TID_SLOTS;
    peer->Ba.OriBitmap = static_cast<uint16_t>(peer->Ba.OriBitmap & ~(1u << tid));
    peer->Ba.DeclinedBitmap = static_cast<uint16_t>(peer->Ba.DeclinedBitmap & ~(1u << tid));
    peer->Ba.OriSlot[tid] = 0;
    // Only a record in the done state was counted as established, so freeing a pending or declined
    // one must leave the count alone.
    if (record->State == BA_ORI_DONE && port->BaOriEstablished > 0) port->BaOriEstablished--;
    record->State = BA_ORI_FREE;
    record->RequestCounter = 1;
    NdisReleaseSpinLock(BaTableLock(port));
}

// Ends one receive agreement, or with allTids those of TIDs 0 to 7, in which case tid is ignored.
void BATableTearRECEntry(AdapterContext* adapter, PortContext* port, uint8_t tid,
                         uint8_t wlanIndex, uint8_t allTids) {
    if (adapter == nullptr || port == nullptr) return;
    // The peer found here is used to the end: a removal waits for it.
    MacTabRxSection peers(adapter);
    MacTableEntry* peer = Peer(port, wlanIndex);
    if (peer == nullptr) return;
    const uint8_t first = allTids != 0 ? 0 : tid;
    const uint8_t last = allTids != 0 ? BA_TID_COUNT - 1 : tid;
    // A single TID of 8 or more is refused here, before it can index the per-TID state.
    if (last >= BA_TID_COUNT) return;
    for (uint8_t t = first; t <= last; ++t) {
        BaRecEntry* e = BaRecOf(port, peer, t);
        // A sweep over all TIDs posts a DELBA only for live agreements. A call for one TID does
        // not ask whether the agreement is valid.
        if (allTids == 0 || e->Valid != 0) {
            const MacTableEntry* named = Peer(port, e->WlanIndex);
            if (named == nullptr) {
                DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "BATableTearRECEntry: no peer");
                break;
            }
            PostDelBa(adapter, port, peer, t, 0);
        }
        // Slot 0 carries TID 0 by default and so passes this test for TID 0, but the delete
        // returns because that entry is not valid.
        if (e->Tid == t) BATableDeleteRECEntry(adapter, port, e);
    }
}

// Ends originator agreements as above, and may leave a declined record in their place. A sweep
// covers TIDs 0 to 7, while a single call accepts up to 15.
void BATableTearORIEntry(AdapterContext* adapter, PortContext* port, uint8_t tid,
                         uint8_t wlanIndex, uint8_t keepFree, uint8_t allTids) {
    if (adapter == nullptr || port == nullptr) return;
    MacTableEntry* peer = Peer(port, wlanIndex);
    if (peer == nullptr) return;
    const uint8_t first = allTids != 0 ? 0 : tid;
    const uint8_t last = allTids != 0 ? BA_TID_COUNT - 1 : tid;
    if (last >= BA_PEER_TID_SLOTS) return;
    for (uint8_t t = first; t <= last; ++t) {
        const uint8_t slot = peer->Ba.OriSlot[t];
        BaOriEntry* e = &port->BaOriEntries[slot];
        if (allTids == 0 || e->State == BA_ORI_DONE) {
            if (Peer(port, e->WlanIndex) == nullptr) {
                DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "BATableTearORIEntry: no peer");
                break;
            }
            PostDelBa(adapter, port, peer, t, 1);
        }
        // Slot 0 is skipped because it stands for no record. This must run before the insert
        // below, which returns early while the TID still names a slot.
        if (slot != 0 && e->Tid == t) BATableDeleteORIEntry(adapter, port, e);
        // With the policy bit set, the TID is remembered as declined unless the caller passes
        // keepFree. The bit in DeclinedBitmap is set last because the delete has just cleared it.
        if ((port->BaPolicy & BA_POLICY_KEEP_DECLINED) != 0 && keepFree == 0) {
            BATableInsertEntry(adapter, port, wlanIndex, 0, 1, t, peer->Ba.BaBufferSize,
                               BA_ORI_DECLINED, 0);
            peer->Ba.DeclinedBitmap = static_cast<uint16_t>(peer->Ba.DeclinedBitmap | (1u << t));
        }
    }
}

void ORIBATimerTimeout(AdapterContext* adapter, PortContext* port) {
    XmitOriBaTimeoutHook();
    if (adapter == nullptr || port == nullptr || BaMode(port) == BA_MODE_OFF) return;
    // Sixteen records per peer bound the pass: one peer allows slots 1 to 16, two peers allow 32
    // and so all 31 slots. With no peers the loop does not run.
    const uint32_t budget = 16 * port->PeerCount;
    uint32_t visited = 0;
    for (uint32_t i = 1; i < BA_TABLE_SLOTS && visited < budget; ++i, ++visited) {
        BaOriEntry& e = port->BaOriEntries[i];
        MacTableEntry* peer = Peer(port, e.WlanIndex);
        if (peer == nullptr) break;
        const uint8_t tid = e.Tid % BA_PEER_TID_SLOTS;
        switch (e.State) {
            case BA_ORI_PENDING:
                // The counter grows by 2 per request. From 0 it reaches 26 after 13 requests,
                // carrying tokens 2 to 26, and the next pass finds it over the limit of 25 and
                // gives up.
                if (e.RequestCounter >= BA_ORI_RETRY_LIMIT) {
                    if ((port->BaPolicy & BA_POLICY_KEEP_DECLINED) != 0) {
                        e.State = BA_ORI_DECLINED;
                        peer->Ba.DeclinedBitmap =
                            static_cast<uint16_t>(peer->Ba.DeclinedBitmap | (1u << tid));
                    } else {
                        e.State = BA_ORI_FREE;
                    }
                    e.RequestCounter = 1;
                } else {
                    // The counter doubles as the dialog token, so it has to be raised before the
                    // request is posted for each retry to carry a new token.
                    e.RequestCounter = static_cast<uint8_t>(e.RequestCounter + 2);
                    PostAddBa(adapter, port, peer, tid, e.RequestCounter);
                }
                break;
            case BA_ORI_REOPEN: {
                const uint32_t cipher = port->Cipher.UnicastCipher;
                // Without encryption or with CCMP the request goes out at once with token 1. The
                // record turns pending, so later passes handle its retries.
                if (cipher == kCipherNone || cipher == kCipherCcmp) {
                    e.State = BA_ORI_PENDING;
                    PostAddBa(adapter, port, peer, tid, 1);
                } else if ((peer->Flags & kPeerFlagReopenAnyCipher) != 0) {
                    e.State = BA_ORI_PENDING;
                    e.RequestCounter = static_cast<uint8_t>(e.RequestCounter + 1);
                    PostAddBa(adapter, port, peer, tid, e.RequestCounter);
                } else if (cipher == kCipherWep40 || cipher == kCipherWep104 ||
                           cipher == kCipherWep) {
                    // Under WEP no request is sent. The record is freed and the peer marked once
                    // the peer has a receive agreement; until then it stays in the reopen state
                    // and is looked at again on each pass.
                    if (peer->Ba.RecBitmap != 0) {
                        peer->Flags |= kPeerFlagWepNoBa;
                        e.State = BA_ORI_FREE;
                    }
                } else if (cipher == kCipherTkip) {
                    // Under TKIP the record is dropped without a request.
                    e.State = BA_ORI_FREE;
                } else {
                    DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "ORIBATimerTimeout: cipher %u", cipher);
                }
                break;
            }
            default:
                break;
        }
    }
}

// ---- firmware events ----

namespace {

// The peer and its port named by the station-record index at payload byte 0.
MacTableEntry* EventPeer(AdapterContext* adapter, ByteReader& payload, const char* handler,
                         PortContext** port) {
    // Reads first and tests afterwards: the reader reports through Ok whether the bytes were
    // there, so an empty payload ends as a short event.
    const uint8_t staRec = payload.U8(0);
    if (!payload.Ok()) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "%s: short event", handler);
        return nullptr;
    }
    MacTableEntry* peer = MlmeSyncMacTabMatchedStaRecIdx(adapter, staRec);
    if (peer == nullptr) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "%s: no peer with station record %u", handler, staRec);
        return nullptr;
    }
    if (peer->Port == nullptr) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "%s: peer %u has no port", handler, staRec);
        return nullptr;
    }
    *port = peer->Port;
    // The port is handed out only on success; on a null return the caller's pointer is untouched.
    return peer;
}

// Shared by both receive event layouts. The extended one has a further 16-bit word at payload byte
// 8, so it needs 10 payload bytes where the other needs 8.
void RxAddBa(AdapterContext* adapter, std::span<const uint8_t> event, bool extended) {
    // An event no longer than its header gives an empty span instead of an offset past its end.
    ByteReader payload(event.size() > kPayload ? event.subspan(kPayload)
                                               : std::span<const uint8_t>{});
    PortContext* port = nullptr;
    MacTableEntry* peer = EventPeer(adapter, payload, "ProcessRxAddBA", &port);
    if (peer == nullptr) return;
    const uint16_t params = payload.U16(2);
    const uint16_t timeout = payload.U16(4);
    const uint16_t ssc = payload.U16(6);
    const uint16_t ext = extended ? payload.U16(8) : 0;
    // One test after the last read covers all the fields, before any of them is used.
    if (!payload.Ok()) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "ProcessRxAddBA: short event");
        return;
    }
    // The parameter word holds the policy in bit 1, the TID in bits 2 to 5 and the buffer size
    // from bit 6 up. For 0x1016 that gives policy 1, TID 5 and size 64.
    const uint8_t tid = (params >> 2) & 0xF;
    if (tid >= BA_TID_COUNT) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "ProcessRxAddBA: TID %u refused", tid);
        return;
    }
    // The extra word counts in units of 1024: a word of 1 with 0 in the low part gives 1024. From
    // a word of 64 on, the sum passes 16 bits and is held at 65535.
    const uint32_t size = static_cast<uint32_t>(ext) * 1024u + (params >> 6);
    const uint16_t bufferSize = static_cast<uint16_t>(size > 0xFFFF ? 0xFFFF : size);
    // The low 4 bits are the fragment number and are dropped.
    const uint16_t ssn = ssc >> 4;
    // Adding 4095 steps back by one without going negative: start number 1 gives 0, and start
    // number 0 gives 4095.
    const uint16_t lastSeq = static_cast<uint16_t>((ssn + 4095) % BA_SEQ_MOD);
    if (!extended && adapter->PciDeviceId == kDevice3A46) {
        uint32_t value = 0;
        // The register is written only after a successful read, as the new value is built from the
        // old one and keeps its other bits.
        if (HW_IO_READ32(adapter, kRegRxBaFix, &value) == STATUS_SUCCESS) {
            HW_IO_WRITE32(adapter, kRegRxBaFix, value | 0x10000);
        }
    }
    peer->Ba.LastBarSsn = lastSeq;
    peer->Ba.LastBaSsn = lastSeq;
    BATableInsertEntry(adapter, port, peer->WlanIndex, timeout, lastSeq, tid, bufferSize, 0, 1);
    DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE,
             "ProcessRxAddBA: TID %u SSN %u size %u policy %u timeout %u", tid, ssn, bufferSize,
             (params >> 1) & 1, timeout);
}

}  // namespace

// Records that the transmit agreement of a TID is up, in the peer's flag and bitmap. It leaves the
// port's originator record alone.
void ProcessTxAddBA(AdapterContext* adapter, std::span<const uint8_t> event) {
    if (adapter == nullptr) return;
    ByteReader payload(event.size() > kPayload ? event.subspan(kPayload)
                                               : std::span<const uint8_t>{});
    PortContext* port = nullptr;
    MacTableEntry* peer = EventPeer(adapter, payload, "ProcessTxAddBA", &port);
    if (peer == nullptr) return;
    // The peer was found by station record across the adapter; this confirms that its port finds
    // it by WLAN index too.
    if (MlmeSyncMacTabMatchedWlanIdx(port, peer->WlanIndex) == nullptr) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "ProcessTxAddBA: peer not on its port");
        return;
    }
    const uint8_t tid = payload.U8(1);
    const uint8_t hint = payload.U8(3);
    if (!payload.Ok() || tid >= BA_TID_COUNT) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "ProcessTxAddBA: TID %u refused", tid);
        return;
    }
    // Events of one peer can be served on two processors at once.
    NdisAcquireSpinLock(BaTableLock(port));
    peer->Ba.TxBaFlag[tid] = 1;
    // The bitmap has 8 bits, which the TID limit of 8 above matches.
    peer->TxBaOriBitmap = static_cast<uint8_t>(peer->TxBaOriBitmap | (1u << tid));
    NdisReleaseSpinLock(BaTableLock(port));
    // Done only on this device and only when payload byte 3 is nonzero. The first register is
    // overwritten whole, while the second keeps its other bits and so needs a successful read.
    if (adapter->PciDeviceId == kDevice3A46 && hint != 0) {
        HW_IO_WRITE32(adapter, kRegTxBaFix, 1);
        uint32_t value = 0;
        if (HW_IO_READ32(adapter, kRegTxBaFixBits, &value) == STATUS_SUCCESS) {
            HW_IO_WRITE32(adapter, kRegTxBaFixBits, value | 0x80);
        }
    }
    DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "ProcessTxAddBA: TID %u up", tid);
}

void ProcessRxAddBA(AdapterContext* adapter, std::span<const uint8_t> event) {
    if (adapter == nullptr) return;
    // The device decides the payload layout, so the same event leads to either reading.
    if (IsKestrelDeviceId(adapter->PciDeviceId)) {
        ProcessRxAddBAExtended(adapter, event);
        return;
    }
    RxAddBa(adapter, event, false);
}

void ProcessRxAddBAExtended(AdapterContext* adapter, std::span<const uint8_t> event) {
    if (adapter == nullptr) return;
    RxAddBa(adapter, event, true);
}

// Ends the receive agreement the firmware reports as down. The tear-down also posts a DELBA
// towards the peer and passes on the frames still waiting in the reorder queue.
void ProcessRxDelBA(AdapterContext* adapter, std::span<const uint8_t> event) {
    if (adapter == nullptr) return;
    ByteReader payload(event.size() > kPayload ? event.subspan(kPayload)
                                               : std::span<const uint8_t>{});
    PortContext* port = nullptr;
    MacTableEntry* peer = EventPeer(adapter, payload, "ProcessRxDelBA", &port);
    if (peer == nullptr) return;
    const uint8_t tid = payload.U8(1);
    if (!payload.Ok() || tid >= BA_TID_COUNT) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "ProcessRxDelBA: TID %u refused", tid);
        return;
    }
    BATableTearRECEntry(adapter, port, tid, peer->WlanIndex, 0);
}
